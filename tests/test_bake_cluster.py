"""The bake's tasks on a Dask cluster started here: two worker processes on loopback."""
import operator
import os
import signal
import socket
import time

import pytest

distributed = pytest.importorskip("distributed", reason="Dask's distributed scheduler is not installed")

from emberland import cluster  # noqa: E402
from emberland.cli import CommandError  # noqa: E402


@pytest.fixture(scope="module")
def scheduler():
    import logging

    with distributed.LocalCluster(n_workers=2, threads_per_worker=2, processes=True, host="127.0.0.1",
                                  scheduler_port=0, dashboard_address=None,
                                  silence_logs=logging.CRITICAL) as local:
        yield local.scheduler_address


@pytest.fixture
def watcher(scheduler):
    """A client of the test's own, to look at and kill the workers."""
    with distributed.Client(scheduler, set_as_default=False) as client:
        client.wait_for_workers(2)
        yield client
        client.wait_for_workers(2)  # the nanny brings a killed worker back for the next test


def kill_a_worker(client):
    """SIGKILL to the worker holding the most results (or, failing that, any)."""
    pids = client.run(os.getpid)
    held = client.has_what()
    victim = max(pids, key=lambda w: len(held.get(w, ())))
    os.kill(pids[victim], signal.SIGKILL)


def eventually(condition, seconds=10):
    """The scheduler forgets cancelled tasks a moment after it is told."""
    deadline = time.monotonic() + seconds
    while not condition():
        if time.monotonic() > deadline:
            return False
        time.sleep(0.05)
    return True


def unused_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


@pytest.mark.parametrize("text, ok", [
    ("local:2", True), ("tcp://127.0.0.1:8786", True), ("tcp://scheduler.example:8786", True),
    ("tcp://[::1]:8786", True), ("local:0", False), ("local:x", False), ("local:", False),
    ("tcp://host", False), ("tcp://host:0", False), ("tcp://host:70000", False),
    ("http://host:8786", False), ("host:8786", False), ("", False)])
def test_scheduler_option(text, ok):
    if ok:
        assert cluster.scheduler_option(text) == text
    else:
        with pytest.raises(Exception, match="scheduler must be|local:N needs"):
            cluster.scheduler_option(text)


class TestRun:
    def test_results_in_order_though_a_worker_dies(self, scheduler, watcher):
        items = [(i,) for i in range(200)]
        seen = []

        def consume(value):
            seen.append(value)
            if len(seen) == 10:
                kill_a_worker(watcher)

        with cluster.Cluster(scheduler) as c:
            c.run(operator.getitem, list(range(1000, 1200)), items, consume, per_task=3, in_flight=20)
        assert seen == list(range(1000, 1200))

    def test_a_failing_task_raises_its_error_and_cancels_the_rest(self, scheduler, watcher):
        seen = []
        with cluster.Cluster(scheduler) as c, pytest.raises(IndexError):
            c.run(operator.getitem, [0] * 50, [(i,) for i in range(100)], seen.append, per_task=5)
        assert seen == [0] * 50
        assert eventually(lambda: not any(watcher.has_what().values()))

    def test_a_scheduler_nothing_listens_on(self):
        address = f"tcp://127.0.0.1:{unused_port()}"
        with pytest.raises(CommandError, match=f"cannot reach the scheduler at {address}: "):
            cluster.Cluster(address).__enter__()
