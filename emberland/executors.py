"""One ordered, bounded map, and where its tasks run: on this thread, on a pool of
this process's threads, or on a Dask cluster.

`ordered_map` calls `fn(shared, *item)` for every item, a batch of consecutive items
a task, and hands the results to `consume` in the order of the items whatever order
the tasks finish in. At most `in_flight` tasks are submitted beyond the one consumed
next, so the results waiting stay bounded in number. The first task to fail cancels
what has not started and its error is raised."""
import collections
import concurrent.futures
import queue
import time

from . import system
from .errors import ClusterError, first_line


def _call(fn, shared, items):
    return [fn(shared, *item) for item in items]


def _on_a_worker(fn, *args):
    system.keep_freed_memory()
    return fn(*args)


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

    def share(self, value):
        return self.cluster.share(value)

    def submit(self, fn, *args):
        from distributed import as_completed

        if self._finished is None:
            self._finished = as_completed([], loop=self.cluster.client.loop, with_results=True)
        future = self.cluster.client.submit(_on_a_worker, fn, *args, pure=False)
        self._finished.add(future)
        self._running[future.key] = future
        return future.key

    def next_done(self):
        """The next result to come; a task's failure, a worker that cannot run the bake
        or the scheduler lost on the way are raised."""
        from concurrent.futures import CancelledError

        from distributed import KilledWorker

        try:
            self._wait()
            future, result = next(self._finished)
            self._running.pop(future.key, None)
            if future.status == "cancelled":  # by the client, as it lost the scheduler
                raise CancelledError(f"task {future.key} cancelled")
        except KilledWorker as err:
            raise ClusterError(f"a tile's task ended every worker that ran it ({first_line(err)})") from None
        except ImportError as err:  # raised where a worker unpickled the task
            raise ClusterError(f"a worker cannot run the bake: {first_line(err)} (every worker needs "
                               "this package and its built modules)") from None
        except (OSError, CancelledError) as err:
            if self.cluster.client.status == "running" and not isinstance(err, CancelledError):
                raise
            raise ClusterError(f"lost the scheduler at {self.cluster.address} during the bake") from None
        return future.key, result

    def _wait(self):
        """Until a result is there, the workers looked for every CHECK_SECONDS."""
        finished, checked = self._finished, time.monotonic()
        while not finished.has_ready():
            with finished.thread_condition:  # what as_completed's own iteration waits on
                finished.thread_condition.wait(timeout=0.1)
            if time.monotonic() - checked >= CHECK_SECONDS and self.cluster.client.status == "running":
                self.cluster.check_workers()
                checked = time.monotonic()

    def cancel(self, handles, shared=None):
        from distributed import Future

        futures = [self._running.pop(key) for key in handles if key in self._running]
        self._finished = None
        if self.cluster.client.status == "running":
            self.cluster.client.cancel(futures + ([shared] if isinstance(shared, Future) else []))
