"""The bake's tasks on a Dask cluster started here (two worker processes, loopback
only): the same bytes as the local bake for every output kind, a worker killed
mid-bake, a tile that fails on bad data, a scheduler that is not there or goes.
Every fault is brought about at an event (a result consumed, a task's file saying
it runs), never after a time."""
import importlib
import json
import operator
import os
import re
import signal
import socket
import threading
import time

import pytest

from conftest import import_gdal

distributed = pytest.importorskip("distributed", reason="Dask's distributed scheduler is not installed")
gdal = import_gdal()
np = pytest.importorskip("numpy")
pytest.importorskip("landshade")

from test_bake_rasters import dem, run_bake, small_stripes, write_tiff  # noqa: E402, F401

import cluster_faults  # noqa: E402
from emberland import cluster, executors, pipeline, system  # noqa: E402
from emberland.errors import ClusterError, WorkerError  # noqa: E402


@pytest.fixture(scope="module")
def scheduler():
    with cluster.Cluster("local:2") as local:
        yield local.client.scheduler.address


@pytest.fixture
def watcher():
    """A cluster of the test's own (two workers, which it may kill; the scheduler at
    watcher.scheduler.address) and a client to look at them. Not the module's: once
    in many runs a nanny did not bring its killed worker back, and the next test
    waited for it without end."""
    with cluster.Cluster("local:2") as own, distributed.Client(own.address, set_as_default=False) as client:
        client.wait_for_workers(2)
        yield client


def kill_a_worker(client):
    """SIGKILL to the worker holding the most results (or, failing that, any)."""
    pids = client.run(os.getpid)
    held = client.has_what()
    victim = max(pids, key=lambda w: len(held.get(w, ())))
    os.kill(pids[victim], signal.SIGKILL)


def eventually(condition, seconds=60):
    """The scheduler forgets cancelled tasks a moment after it is told (the deadline
    a guard only)."""
    deadline = time.monotonic() + seconds
    while not condition():
        if time.monotonic() > deadline:
            return False
        time.sleep(0.05)
    return True


@pytest.fixture
def doomed(tmp_path):
    """A cluster of one worker of the test's own, to lose the scheduler of; a task the
    test holds (cluster_faults) is let go at the end."""
    import dask

    connect = "distributed.comm.timeouts.connect"
    with dask.config.set({connect: dask.config.get(connect)}), cluster.Cluster("local:1") as local:
        yield local
        (tmp_path / "go").touch()
        # Closing, the cluster asks its lost scheduler for its workers until this timeout.
        dask.config.set({connect: "0.1s"})


@pytest.fixture
def tls_settings():
    """Dask's TLS settings for a client in its configuration, as a user gives them:
    the certificates' text in place of their files'."""
    import dask

    pytest.importorskip("cryptography", reason="the certificates are made with cryptography")
    security = distributed.Security.temporary()
    tls = "distributed.comm.tls."
    with dask.config.set({tls + "ca-file": security.tls_ca_file, tls + "client.cert": security.tls_client_cert,
                          tls + "client.key": security.tls_client_key}):
        yield security


def lose_scheduler(doomed):
    """The scheduler closed under the client, its workers left to themselves."""
    doomed._local.sync(doomed._local.scheduler.close)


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
        assert cluster.check_scheduler(text) == text
    else:
        with pytest.raises(ValueError, match="scheduler must be|local:N needs"):
            cluster.check_scheduler(text)


class TestRun:
    def test_results_in_order_though_a_worker_dies(self, watcher):
        items = [(i,) for i in range(200)]
        seen = []

        def consume(value):
            seen.append(value)
            if len(seen) == 10:
                kill_a_worker(watcher)

        with cluster.Cluster(watcher.scheduler.address) as c:
            executors.ordered_map(executors.Dask(c), operator.getitem, list(range(1000, 1200)), items, consume,
                                  per_task=3, in_flight=20)
        assert seen == list(range(1000, 1200))

    def test_a_failing_task_raises_its_workers_error_and_cancels_the_rest(self, watcher):
        seen = []
        with cluster.Cluster(watcher.scheduler.address) as c, pytest.raises(WorkerError) as failed:
            executors.ordered_map(executors.Dask(c), operator.getitem, list(range(50)), [(i,) for i in range(100)],
                                  seen.append, per_task=5)
        worker = re.fullmatch(r"on the worker at (\S+): IndexError: list index out of range", str(failed.value))
        assert worker and worker[1] in watcher.scheduler_info()["workers"], failed.value
        assert seen == list(range(len(seen))) and len(seen) <= 50  # in order, none after the failure
        assert eventually(lambda: not any(watcher.has_what().values()))

    @pytest.mark.parametrize("fn, shared, reason", [
        # An OSError on a worker is not the client's (a write that failed).
        (open, "/no/such/file", "FileNotFoundError: [Errno 2] No such file or directory: '/no/such/file'"),
        (importlib.import_module, "no_such_package", "cannot run the bake: No module named 'no_such_package' "
                                                     "(every worker needs this package and its built modules)"),
    ], ids=["an OSError", "an ImportError"])
    def test_a_task_failing_on_its_worker(self, watcher, fn, shared, reason):
        with cluster.Cluster(watcher.scheduler.address) as c, pytest.raises(WorkerError) as failed:
            executors.ordered_map(executors.Dask(c), fn, shared, [()], print)
        worker = re.fullmatch(r"on the worker at (\S+): (.*)", str(failed.value))
        assert worker and worker[1] in watcher.scheduler_info()["workers"] and worker[2] == reason, failed.value

    def test_a_worker_without_the_package(self, scheduler):
        """The task is refused as the worker unpickles it, before it runs."""
        with cluster.Cluster(scheduler) as c, pytest.raises(WorkerError, match=re.escape(
                "on a worker: cannot run the bake: No module named 'no_such_package' (every worker needs")):
            executors.ordered_map(executors.Dask(c), operator.getitem, _Unloadable(), [()], print)

    @pytest.mark.parametrize("moment", ["submitting", "waiting", "fetching", "consuming"])
    def test_the_scheduler_lost(self, tmp_path, monkeypatch, doomed, moment):
        fn, shared, items, consume = operator.getitem, list(range(40)), [(i,) for i in range(40)], None
        if moment == "submitting":
            submit, submitted = executors.Dask.submit, []

            def submit_then_lose(executor, *args):
                submitted.append(submit(executor, *args))
                if len(submitted) == 3:
                    lose_scheduler(doomed)
                return submitted[-1]

            monkeypatch.setattr(executors.Dask, "submit", submit_then_lose)
        elif moment == "consuming":
            def consume(value):
                if value == 0:
                    lose_scheduler(doomed)
        else:  # the one task held running, or held as its result is sent, until the scheduler is lost
            fn = {"waiting": cluster_faults.held_running, "fetching": cluster_faults.held_sending}[moment]
            shared, items = str(tmp_path), [(7,)]
            mark = tmp_path / {"waiting": "running", "fetching": "sending"}[moment]
            threading.Thread(target=lambda: eventually(mark.exists) and lose_scheduler(doomed), daemon=True).start()
        with pytest.raises(ClusterError) as failed:
            executors.ordered_map(executors.Dask(doomed), fn, shared, items, consume or (lambda value: None),
                                  per_task=1, in_flight=4)
        assert str(failed.value) == f"lost the scheduler at {doomed.address} during the bake"


    def test_the_scheduler_started_again_at_its_address(self, tmp_path, doomed):
        """The client reconnects to it, its tasks forgotten, the one whose result was
        being fetched among them."""
        port = int(doomed.address.rsplit(":", 1)[1])
        again = []

        def lose_and_start_again():
            if eventually((tmp_path / "sending").exists):
                lose_scheduler(doomed)
                again.append(distributed.LocalCluster(n_workers=0, processes=False, host="127.0.0.1",
                                                      scheduler_port=port, dashboard_address=None))

        restart = threading.Thread(target=lose_and_start_again, daemon=True)
        restart.start()
        try:
            with pytest.raises(ClusterError) as failed:
                executors.ordered_map(executors.Dask(doomed), cluster_faults.held_sending, str(tmp_path), [(7,)],
                                      lambda value: None, per_task=1)
            assert str(failed.value) == f"lost the scheduler at {doomed.address} during the bake"
        finally:
            restart.join()
            for local in again:
                local.close()


class _Unloadable:
    """Pickles; unpickled, imports a package that no worker has."""

    def __reduce__(self):
        return importlib.import_module, ("no_such_package",)


OUTPUTS = {"png": ["t.png"], "tiff": ["t.tif"], "grid": ["t.png", "--tiles", "3"],
           "layers": ["t.png", "--tiles", "2", "--shared-border", "--layers", "colour,albedo,height,normals,weights"],
           "engine resampled": ["t.png", "--tiles", "2", "--engine", "unreal"],
           "transparent grid": ["t.png", "--tiles", "2", "--nodata-colour", "none"],
           "one tile": ["t.png", "--tiles", "1", "--layers", "colour,height"]}  # fewer tiles than workers


@pytest.fixture
def holes_tiff(tmp_path):
    heights = dem(53, 61)
    heights[5:9, 10:30] = -9999
    return write_tiff(tmp_path / "dem.tif", heights, nodata=-9999)


def after_tiles(monkeypatch, count, action):
    """`action()` once the bake has added up `count` tiles (results consumed, in
    order); the tiles' windows as they are added."""
    add, added = pipeline.Totals.add, []

    def add_then_act(totals, tile, window):
        add(totals, tile, window)
        added.append(window)
        if len(added) == count:
            action()

    monkeypatch.setattr(pipeline.Totals, "add", add_then_act)
    return added


def bake_into(directory, source, output, capsys, *more):
    """The files a bake writes into `directory`, by name, with their bytes."""
    directory.mkdir()
    name, *options = OUTPUTS[output]
    run_bake([str(source), "-o", str(directory / name), "-q", *options, *more], capsys)
    return {p.name: p.read_bytes() for p in directory.iterdir()}


class TestBake:
    @pytest.mark.parametrize("output", OUTPUTS)
    @pytest.mark.parametrize("task_pixels", [1, 1 << 22], ids=["an item a task", "items grouped"])
    def test_the_same_bytes_as_the_local_bake(self, tmp_path, capsys, small_stripes, monkeypatch,
                                              scheduler, holes_tiff, output, task_pixels):
        monkeypatch.setattr(executors, "TASK_PIXELS", task_pixels)
        local = bake_into(tmp_path / "local", holes_tiff, output, capsys)
        assert local == bake_into(tmp_path / "cluster", holes_tiff, output, capsys, "--scheduler", scheduler)

    @pytest.mark.parametrize("output", OUTPUTS)
    def test_a_worker_killed_mid_bake(self, tmp_path, capsys, small_stripes, monkeypatch, watcher, holes_tiff,
                                      output):
        monkeypatch.setattr(executors, "TASK_PIXELS", 1)
        local = bake_into(tmp_path / "local", holes_tiff, output, capsys)
        count = after_tiles(monkeypatch, 5, lambda: kill_a_worker(watcher))
        assert local == bake_into(tmp_path / "cluster", holes_tiff, output, capsys, "--scheduler",
                                  watcher.scheduler.address)
        assert len(count) > 5

    @pytest.mark.parametrize("output", OUTPUTS)
    def test_a_tile_that_fails_on_bad_data(self, tmp_path, capsys, small_stripes, scheduler, output):
        source = tmp_path / "dem.tif"
        heights = dem(64, 64)
        write_tiff(source, heights, options=["COMPRESS=DEFLATE"])
        ds = gdal.Open(str(source))
        band = ds.GetRasterBand(1)
        offset = int(band.GetMetadataItem("BLOCK_OFFSET_2_2", "TIFF"))
        size = int(band.GetMetadataItem("BLOCK_SIZE_2_2", "TIFF"))
        ds = None
        with open(source, "r+b") as f:  # the deflate stream of one block in the middle garbled
            f.seek(offset)
            f.write(bytes(range(256)) * (size // 256) + bytes(size % 256))
        out = tmp_path / "out"
        out.mkdir()
        name, *options = OUTPUTS[output]
        err = run_bake([str(source), "-o", str(out / name), "--scheduler", scheduler, *options], capsys,
                       code=1).err
        # The layers' height range is found by the workers too.
        where = r"on the worker at tcp://127\.0\.0\.1:\d+: "
        assert re.match(rf"landshade-bake: error: {where}cannot read height map {re.escape(str(source))}: \S",
                        err) and err.count("\n") == 1, err
        assert list(out.iterdir()) == []

    @pytest.mark.parametrize("workers, processors, memory, message, code", [
        (3, "2", None, "local:3 asks for more worker processes than the 2 processors the bake may use", 2),
        (2, "2", 150 << 20, "local:2 (2 worker processes) needs about 0.2 GB of memory, and 0.2 GB is available", 1),
    ])
    def test_a_local_cluster_beyond_the_budget(self, tmp_path, capsys, monkeypatch, holes_tiff, workers,
                                               processors, memory, message, code):
        if len(os.sched_getaffinity(0)) < int(processors):
            pytest.skip("fewer processors than the budget asked for")
        monkeypatch.setenv("EMBERLAND_NUM_THREADS", processors)
        if memory:
            monkeypatch.setattr(system, "available_memory", lambda: memory)
        err = run_bake([str(holes_tiff), "-o", str(tmp_path / "t.tif"), "--scheduler", f"local:{workers}"],
                       capsys, code=code).err
        assert err == f"landshade-bake: error: {message}\n"
        assert sorted(p.name for p in tmp_path.iterdir()) == ["dem.tif"]

    @pytest.mark.parametrize("scheduler, reason", [
        ("tcp://127.0.0.1:{port}", "nothing listens at 127.0.0.1:{port} (connection refused)"),
        ("tcp://no-such-host.invalid:8786", "the host name no-such-host.invalid does not resolve ("),
    ], ids=["refused", "unknown host"])
    def test_a_scheduler_that_is_not_there(self, tmp_path, capsys, holes_tiff, scheduler, reason):
        port = unused_port()
        address, reason = scheduler.format(port=port), reason.format(port=port)
        err = run_bake([str(holes_tiff), "-o", str(tmp_path / "t.tif"), "--scheduler", address], capsys,
                       code=1).err
        assert err.startswith(f"landshade-bake: error: cannot reach the scheduler at {address}: {reason}")
        assert err.count("\n") == 1, err
        assert sorted(p.name for p in tmp_path.iterdir()) == ["dem.tif"]

    def test_tls_without_its_settings(self, tmp_path, capsys, holes_tiff):
        """Refused before any connection is made."""
        import dask

        with dask.config.set({"distributed.comm.tls.ca-file": None, "distributed.comm.tls.client.cert": None}), \
                socket.socket() as listening:
            listening.bind(("127.0.0.1", 0))
            listening.listen()
            address = f"tls://127.0.0.1:{listening.getsockname()[1]}"
            err = run_bake([str(holes_tiff), "-o", str(tmp_path / "t.tif"), "--scheduler", address], capsys,
                           code=1).err
            listening.setblocking(False)
            with pytest.raises(BlockingIOError):
                listening.accept()
        assert err.startswith(f"landshade-bake: error: {address} needs Dask's TLS settings, and its "
                              "configuration has none: distributed.comm.tls.ca-file and ")
        assert err.count("\n") == 1, err

    def test_tls_with_its_settings(self, tmp_path, capsys, holes_tiff, tls_settings):
        local = bake_into(tmp_path / "local", holes_tiff, "png", capsys)
        with distributed.LocalCluster(n_workers=1, processes=False, protocol="tls", host="127.0.0.1",
                                      security=tls_settings, dashboard_address=None) as tls:
            assert local == bake_into(tmp_path / "cluster", holes_tiff, "png", capsys, "--scheduler",
                                      tls.scheduler_address)

    def test_tls_to_a_scheduler_without_it(self, tmp_path, capsys, holes_tiff, tls_settings, scheduler):
        address = scheduler.replace("tcp://", "tls://")
        err = run_bake([str(holes_tiff), "-o", str(tmp_path / "t.tif"), "--scheduler", address], capsys,
                       code=1).err
        host_port = address[len("tls://"):]
        assert err.startswith(f"landshade-bake: error: cannot reach the scheduler at {address}: the TLS handshake "
                              f"with {host_port} failed (") and err.count("\n") == 1, err

    @pytest.mark.parametrize("output", OUTPUTS)
    def test_the_scheduler_lost_mid_bake(self, tmp_path, capsys, small_stripes, monkeypatch, doomed, output):
        # Lost before the bake's second task is submitted, which no worker can then
        # run, though its first tasks may all be done (a grid's tiles are few, and the
        # workers' tasks, each a tile, may all be in flight at once).
        source = write_tiff(tmp_path / "dem.tif", dem(300, 300))
        submit, submitted = executors.Dask.submit, []

        def lose_then_submit(executor, *args):
            if len(submitted) == 1:
                lose_scheduler(doomed)
            submitted.append(submit(executor, *args))
            return submitted[-1]

        monkeypatch.setattr(executors.Dask, "submit", lose_then_submit)
        out = tmp_path / "out"
        out.mkdir()
        name, *options = OUTPUTS[output]
        err = run_bake([str(source), "-o", str(out / name), "--scheduler", doomed.address, *options], capsys,
                       code=1).err
        assert err == f"landshade-bake: error: lost the scheduler at {doomed.address} during the bake\n"
        assert list(out.iterdir()) == []

    def test_the_last_worker_gone_mid_bake(self, tmp_path, capsys, small_stripes, monkeypatch):
        # More stripes than are ever in flight: some wait for a worker that never comes.
        source = write_tiff(tmp_path / "dem.tif", dem(300, 300))
        with cluster.Cluster("local:1") as lonely:
            after_tiles(monkeypatch, 3, lambda: lonely._local.scale(0))
            err = run_bake([str(source), "-o", str(tmp_path / "t.png"), "--scheduler", lonely.address,
                            "--worker-wait", "1"], capsys, code=1).err
        assert err == (f"landshade-bake: error: the scheduler at {lonely.address} has had no workers for 1 s "
                       f"(start some with dask worker {lonely.address})\n")
        assert sorted(p.name for p in tmp_path.iterdir()) == ["dem.tif"]


class TestTilesWrittenByTheWorkers:
    """A grid's tiles are written where they are baked, into temporaries that the
    client made and renames when every tile is done."""

    def test_the_client_reads_no_height_and_writes_no_tile_but_the_manifest(self, tmp_path, capsys, small_stripes,
                                                                             monkeypatch, scheduler, holes_tiff):
        from emberland import sources, writers

        read = []
        window = sources.GdalRaster.window
        monkeypatch.setattr(sources.GdalRaster, "window", lambda self, *at: read.append(at) or window(self, *at))
        appended = []
        for writer in (writers.PngWriter, writers.RawWriter):
            def append(self, stripe, rows, original=writer.append):
                appended.append(type(self))
                original(self, stripe, rows)

            monkeypatch.setattr(writer, "append", append)
        files = bake_into(tmp_path / "grid", holes_tiff, "layers", capsys, "--scheduler", scheduler)
        assert appended == [] and read == []  # the heights' range too found by the workers
        manifest = json.loads(files["t.json"])
        assert sorted(files) == sorted([f["path"] for f in manifest["files"]] + ["t.json", manifest["mosaic"]])
        for written_here in ("png", "one tile"):  # a whole output, a grid of fewer tiles than workers
            appended.clear()
            bake_into(tmp_path / written_here, holes_tiff, written_here, capsys, "--scheduler", scheduler)
            assert appended

    @pytest.mark.parametrize("interrupted", [False, True], ids=["done", "Ctrl-C"])
    def test_an_existing_tile_is_replaced_by_the_commit_alone(self, tmp_path, capsys, small_stripes, monkeypatch,
                                                              watcher, holes_tiff, interrupted):
        out = tmp_path / "out"
        out.mkdir()
        old = out / "t_x0_y0.png"
        old.write_bytes(b"old")
        add, seen = pipeline.Totals.add, []

        def add_then_look(totals, tile, window):
            add(totals, tile, window)
            seen.append(old.read_bytes())
            if interrupted and len(seen) == 3:
                raise KeyboardInterrupt

        monkeypatch.setattr(pipeline.Totals, "add", add_then_look)
        run_bake([str(holes_tiff), "-o", str(out / "t.png"), "-q", "--tiles", "3", "--scheduler",
                  watcher.scheduler.address], capsys, code=130 if interrupted else 0)
        assert set(seen) == {b"old"}
        if interrupted:
            # The tasks still running end writing into temporaries that are gone.
            assert eventually(lambda: not any(watcher.processing().values()))
            assert sorted(p.name for p in out.iterdir()) == ["t_x0_y0.png"] and old.read_bytes() == b"old"
        else:
            # 9 tiles with their world and side files, the manifest and the mosaic
            assert old.read_bytes().startswith(b"\x89PNG") and len(list(out.iterdir())) == 9 * 3 + 2
