"""One ordered, bounded map, and where its tasks run: on this thread, on a pool of
this process's threads, or on a Dask cluster.

`ordered_map` calls `fn(shared, *item)` for every item, a batch of consecutive items
a task, and hands the results to `consume` in the order of the items whatever order
the tasks finish in. At most `in_flight` tasks are submitted beyond the one consumed
next, so the results waiting stay bounded in number. The first task to fail cancels
what has not started and its error is raised."""
import collections
import concurrent.futures
import contextlib
import queue
import time

from . import system
from .errors import ClusterError, WorkerError, first_line, one_line


def _call(fn, shared, items):
    return [fn(shared, *item) for item in items]


def ordered_map(executor, fn, shared, items, consume, item_pixels=1, per_task=None, in_flight=None):
    """Runs the items on `executor` (Inline, Threads or Dask); `item_pixels`, what an
    item costs, lets it choose how many items make a task unless `per_task` says."""
    items = list(items)
    per_task = per_task or executor.per_task(len(items), item_pixels)
    batches = [items[i:i + per_task] for i in range(0, len(items), per_task)]
    in_flight = in_flight or executor.in_flight
    common = executor.share(shared)
    running = {}  # a task's handle: its batch's index
    arrived = {}  # batch index: results not yet consumed
    submitted = consumed = 0

    def submit():
        nonlocal submitted
        running[executor.submit(_call, fn, common, batches[submitted])] = submitted
        submitted += 1

    try:
        while submitted < min(len(batches), in_flight):
            submit()
        while consumed < len(batches):
            handle, results = executor.next_done()
            arrived[running.pop(handle)] = results
            while consumed in arrived:
                for result in arrived.pop(consumed):
                    consume(result)
                consumed += 1
                if submitted < len(batches):
                    submit()
    finally:
        executor.cancel(list(running), common if common is not shared else None)


class _InProcess:
    """Tasks in this process: one item a task, the shared value as it is."""

    remote = False  # whether the tasks run in other processes (which write files of their own)

    def per_task(self, count, item_pixels):
        return 1

    def share(self, value):
        return value


class Inline(_InProcess):
    """Every task run on the calling thread as it is submitted: a budget of one
    thread keeps one thread busy, the consumer's."""

    in_flight = 1

    def __init__(self):
        self._done = collections.deque()
        self._count = 0

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        return False

    def submit(self, fn, *args):
        self._count += 1
        self._done.append((self._count, fn(*args)))
        return self._count

    def next_done(self):
        return self._done.popleft()

    def cancel(self, handles, shared=None):
        self._done.clear()


class Threads(_InProcess):
    """A pool of `threads` threads of this process, a few tasks queued beyond them
    (or `in_flight` in all)."""

    def __init__(self, threads, in_flight=None):
        self.threads = threads
        self.in_flight = in_flight or threads + 2
        self._pool = None
        self._done = queue.SimpleQueue()

    def __enter__(self):
        self._pool = concurrent.futures.ThreadPoolExecutor(max_workers=self.threads)
        return self

    def __exit__(self, *exc):
        self._pool.shutdown(wait=True)
        return False

    def submit(self, fn, *args):
        future = self._pool.submit(fn, *args)
        future.add_done_callback(self._done.put)
        return future

    def next_done(self):
        future = self._done.get()
        return future, future.result()

    def cancel(self, handles, shared=None):
        for future in handles:
            future.cancel()


# How often a bake on a cluster that waits for a result asks whether it still has workers.
CHECK_SECONDS = 1.0
# Pixels a task of a bake on a cluster covers at most: the scheduler's cost of a task,
# about a millisecond, is then small against its work; fewer where that would leave
# the cluster's threads with less than a few tasks each.
TASK_PIXELS = 1 << 22
TASKS_PER_THREAD = 4


def _on_worker(fn, *args):
    """`fn(*args)` as a cluster's task: its failure comes back naming the worker, and
    as no OSError or RuntimeError, which the client would take for its own (a write
    that failed)."""
    try:
        system.keep_freed_memory()
        return fn(*args)
    except Exception as err:
        from distributed import get_worker

        raise _worker_error(get_worker().address, err) from None


def _worker_error(worker, err):
    if isinstance(err, ImportError):
        return WorkerError(worker, f"cannot run the bake: {first_line(err)} (every worker needs this "
                                   "package and its built modules)")
    return WorkerError(worker, one_line(err))


def _task_failure(err):
    """The error of a task whose future erred: raised by the task (a WorkerError), by
    its worker before it ran (unpickling it: which worker is not known), or by the
    scheduler."""
    from distributed import KilledWorker

    if isinstance(err, WorkerError):
        return err
    if isinstance(err, KilledWorker):
        return ClusterError(f"a tile's task ended every worker that ran it ({first_line(err)})")
    return _worker_error(None, err)


class Dask:
    """The workers of a cluster.Cluster. Results are fetched as their tasks finish,
    while others run: two tasks in flight for every worker thread."""

    remote = True

    def __init__(self, cluster):
        self.cluster = cluster
        self.threads = cluster.threads()
        per_worker = cluster.client.nthreads()
        self.workers = max(1, len(per_worker))
        # What one task may keep busy: the threads of the largest worker.
        self.worker_threads = max(per_worker.values(), default=1)
        self.in_flight = 2 * self.threads
        self._finished = None
        self._running = {}  # key: future

    def per_task(self, count, item_pixels):
        return max(1, min(TASK_PIXELS // item_pixels, count // (TASKS_PER_THREAD * self.threads)))

    @contextlib.contextmanager
    def _scheduler_calls(self):
        """Around every call to the scheduler: a connection that fails at any moment
        (submitting, waiting, fetching a result) is the scheduler lost. A task's own
        failure never comes as one: it is its future's error (see next_done)."""
        if self.cluster.client.status != "running":  # reconnecting or closed: every task cancelled
            raise self.cluster.lost()
        try:
            yield
        except (OSError, concurrent.futures.CancelledError):
            raise self.cluster.lost() from None

    def share(self, value):
        with self._scheduler_calls():
            return self.cluster.share(value)

    def submit(self, fn, *args):
        from distributed import as_completed

        with self._scheduler_calls():
            if self._finished is None:
                self._finished = as_completed([], loop=self.cluster.client.loop, with_results=True,
                                              raise_errors=False)
            future = self.cluster.client.submit(_on_worker, fn, *args, pure=False)
        self._finished.add(future)
        self._running[future.key] = future
        return future.key

    def next_done(self):
        """The next result to come; a task's failure, a worker that cannot run the bake
        or the scheduler lost on the way are raised as ClusterError."""
        with self._scheduler_calls():
            self._wait()
            future, result = next(self._finished)
        self._running.pop(future.key, None)
        # Its state now, not when its result came: one fetched may since have been
        # reset (its worker died) or even erred (run again), and that result stands.
        if future.status == "error" and isinstance(result, tuple) and len(result) == 3 \
                and isinstance(result[1], BaseException):
            raise _task_failure(result[1])  # (type, error, traceback), as it erred
        if future.status == "cancelled":  # by the client, as it lost the scheduler
            raise self.cluster.lost()
        return future.key, result

    def _wait(self):
        """Until a result is there, the workers looked for every CHECK_SECONDS; the
        scheduler lost while waiting is raised (a result whose fetch failed with it
        never comes)."""
        finished, checked = self._finished, time.monotonic()
        while not finished.has_ready():
            with finished.thread_condition:  # what as_completed's own iteration waits on
                finished.thread_condition.wait(timeout=0.1)
            # Reconnected (to a scheduler started again at the address) the client
            # has cancelled every task, also those whose fetch the loss cut short.
            if self.cluster.client.status != "running" or any(
                    f.status == "cancelled" for f in self._running.values()):
                raise self.cluster.lost()
            if time.monotonic() - checked >= CHECK_SECONDS:
                self.cluster.check_workers()
                checked = time.monotonic()

    def cancel(self, handles, shared=None):
        """The tasks not yet done cancelled, unless the scheduler is gone (and they
        with it): the error that ends the run is then already on its way."""
        from distributed import Future

        futures = [self._running.pop(key) for key in handles if key in self._running]
        futures += [shared] if isinstance(shared, Future) else []
        self._finished = None
        if futures and self.cluster.client.status == "running":
            with contextlib.suppress(OSError):
                self.cluster.client.cancel(futures)
