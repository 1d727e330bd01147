"""The bake's tasks on a Dask cluster: `--scheduler tcp://HOST:PORT` joins a running
scheduler, `--scheduler local:N` starts one on this machine with N worker processes
(loopback only, no dashboard) for the length of the bake.

Each task runs the same tile function as the local bake, on a few consecutive items
at once so that a task is large against the scheduler's cost of one (about a
millisecond); its results come back to the client, which hands them on in the
order of the items whatever order the tasks finish in. A worker that dies takes
its tasks and the results it held with it; the scheduler runs them again
elsewhere, and as every task is a pure function of its items the bytes written do
not change."""
import argparse
import contextlib
import logging
import os
import pickle
import re
import tempfile

from .cli import CommandError

LOCAL = "local:"
# Connecting to a scheduler, or to a worker, that is not there gives up after this long.
CONNECT_SECONDS = 5
# A scheduler without workers is waited for this long before the bake gives up.
WORKER_SECONDS = 10
# A value the tasks share goes in each task's message up to this size (see share).
INLINE_BYTES = 64 << 10
_ADDRESS = re.compile(r"(tcp|tls)://(\[[0-9A-Fa-f:.]+\]|[A-Za-z0-9.-]+):([0-9]{1,5})")


def scheduler_option(text):
    """`--scheduler`'s value, checked: local:N (1..256) or tcp://HOST:PORT."""
    if text.startswith(LOCAL):
        count = text[len(LOCAL):]
        if not count.isdigit() or not 1 <= int(count) <= 256:
            raise argparse.ArgumentTypeError(
                f"local:N needs N worker processes from 1 to 256, not {text!r}")
        return text
    match = _ADDRESS.fullmatch(text)
    if not match or not 1 <= int(match.group(3)) <= 65535:
        raise argparse.ArgumentTypeError(
            f"scheduler must be tcp://HOST:PORT or local:N, not {text!r}")
    return text


def _call(fn, shared, items):
    return [fn(shared, *item) for item in items]


def _same(value):
    return value


def _quiet_logs():
    """The scheduler's and the client's chatter (a worker lost, a task re-run, the
    scheduler gone) kept off the terminal; the bake reports what matters itself.
    For the rest of the process: the client's event loop logs on after it closes."""
    # Dask's configuration gives its loggers levels of their own; the event loop's
    # errors (the scheduler gone, say) are the run's failure, raised in its thread.
    for name in ["distributed", "asyncio"] + list(logging.root.manager.loggerDict):
        if name.split(".")[0] in ("distributed", "asyncio"):
            logging.getLogger(name).setLevel(logging.CRITICAL)


class Cluster:
    """`with Cluster(scheduler) as cluster:` connects (or starts the local cluster);
    `cluster.run(...)` runs tasks on it; leaving the block disconnects (and stops
    what it started)."""

    def __init__(self, scheduler):
        self.scheduler = scheduler
        self.client = self.address = None
        self._local = None
        self._stack = contextlib.ExitStack()

    def __enter__(self):
        try:
            import distributed
        except ImportError as err:
            raise CommandError(f"--scheduler needs Dask's distributed scheduler ({err}); "
                               "install python3-distributed") from None
        _quiet_logs()
        try:
            self._connect(distributed)
        except BaseException:
            self._stack.close()
            raise
        return self

    def _connect(self, distributed):
        import dask

        # A connection to a worker that has just died is refused until the scheduler
        # hears of it, and retried until this timeout: the default half minute stalled
        # a bake that lost a worker for all of it. (Local workers take it too.)
        self._stack.enter_context(dask.config.set({"distributed.comm.timeouts.connect": f"{CONNECT_SECONDS}s"}))
        if self.scheduler.startswith(LOCAL):
            workers = int(self.scheduler[len(LOCAL):])
            cores = len(os.sched_getaffinity(0)) if hasattr(os, "sched_getaffinity") else os.cpu_count()
            # The workers' scratch space is the bake's own, removed after it (a shared
            # one collects what killed workers leave, and notes about it on stderr).
            scratch = self._stack.enter_context(tempfile.TemporaryDirectory(prefix="landshade-bake-"))
            self._local = distributed.LocalCluster(
                n_workers=workers, threads_per_worker=max(1, (cores or 1) // workers),
                local_directory=scratch,
                processes=True, host="127.0.0.1", scheduler_port=0, dashboard_address=None,
                # Every process's HTTP routes (health, metrics) on a free loopback port:
                # left alone, the scheduler's takes 8787 and the workers' every interface.
                # (A worker's dashboard would need bokeh, which is not installed.)
                scheduler_kwargs={"dashboard_address": "127.0.0.1:0"},
                worker_dashboard_address="127.0.0.1:0",
                silence_logs=logging.CRITICAL)
            self._stack.callback(self._local.close)
            address = self._local.scheduler_address
        else:
            address = self.scheduler
        self.address = address
        try:
            self.client = distributed.Client(address, timeout=CONNECT_SECONDS, set_as_default=False)
        except (OSError, TimeoutError) as err:
            raise CommandError(f"cannot reach the scheduler at {address}: {_first_line(err)}") from None
        self._stack.callback(self.client.close)
        try:
            self.client.wait_for_workers(1, timeout=WORKER_SECONDS)
        except (OSError, TimeoutError):
            raise CommandError(f"the scheduler at {address} has no workers (start some with "
                               f"dask worker {address})") from None

    def __exit__(self, *exc):
        self._stack.close()
        return False

    def threads(self):
        """Threads the workers have between them."""
        return max(1, sum(self.client.nthreads().values()))

    def run(self, fn, shared, items, consume, per_task=1, in_flight=None):
        """Calls `fn(shared, *item)` for every item of `items` on the workers,
        `per_task` consecutive items a task, and hands the results to `consume` in
        the order of the items. Results are fetched as their tasks finish, while
        others run; at most `in_flight` tasks (default: two for every worker
        thread) are submitted beyond the one consumed next, so the results waiting
        stay bounded in number. The first failing task cancels the others and its
        error is raised. `shared` reaches the tasks as `share` has it do; it may be
        what `share` returned."""
        from distributed import Future, KilledWorker, as_completed

        items = list(items)
        batches = [items[i:i + per_task] for i in range(0, len(items), per_task)]
        in_flight = in_flight or 2 * self.threads()
        common = shared if isinstance(shared, Future) else self.share(shared)
        running = {}  # future key: its batch's index and the future
        arrived = {}  # batch index: results not yet consumed
        finished = as_completed([], loop=self.client.loop, with_results=True)
        submitted = consumed = 0

        def submit():
            nonlocal submitted
            future = self.client.submit(_call, fn, common, batches[submitted], pure=False)
            running[future.key] = submitted, future
            finished.add(future)
            submitted += 1

        try:
            while submitted < min(len(batches), in_flight):
                submit()
            for future, results in self._fetched(finished):
                arrived[running.pop(future.key)[0]] = results
                while consumed in arrived:
                    for result in arrived.pop(consumed):
                        consume(result)
                    consumed += 1
                    if submitted < len(batches):
                        submit()
        except KilledWorker as err:
            raise CommandError(f"a tile's task ended every worker that ran it ({_first_line(err)})") from None
        except ImportError as err:  # raised where a worker unpickled the task
            raise CommandError(f"a worker cannot run the bake: {_first_line(err)} (every worker needs "
                               "this package and its built modules)") from None
        finally:
            if self.client.status == "running":
                self.client.cancel([f for _, f in running.values()] + ([] if common is shared else [common]))

    def _fetched(self, finished):
        """The results as they come; losing the scheduler on the way is a failure of
        its own, not of the task or of the output being written."""
        from concurrent.futures import CancelledError

        results = iter(finished)
        while True:
            try:
                future, result = next(results)
                if future.status == "cancelled":  # by the client, as it lost the scheduler
                    raise CancelledError(f"task {future.key} cancelled")
            except StopIteration:
                return
            except (OSError, CancelledError) as err:
                if self.client.status == "running" and not isinstance(err, CancelledError):
                    raise
                raise CommandError(f"lost the scheduler at {self.address} during the bake") from None
            yield future, result

    def share(self, value):
        """`value` as the tasks of several runs take it. A small one (a bake's job is a
        few hundred bytes) travels in every task's own message, so that a task needs
        nothing another worker holds: held by one worker, its death left the others
        trying that worker's address for the connect timeout, and at times waiting
        without end. A large one (the levels of an image) is a task of its own, copied
        to every worker before any task needs it; if every worker holding it dies,
        the scheduler makes it again."""
        if len(pickle.dumps(value)) <= INLINE_BYTES:
            return value
        future = self.client.submit(_same, value, pure=False)
        self.client.replicate([future])
        return future


def _first_line(err):
    text = str(err).strip().splitlines()
    return text[0] if text else type(err).__name__
