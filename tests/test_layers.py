"""emberland in layers: a library that knows nothing of the commands, tasks that a
worker imports without the commands' packages, and one CPU budget that bounds the
bake's busy threads however it is given."""
import ast
import json
import os
import pickle
import subprocess
import sys
import textwrap

import pytest

from conftest import ROOT

PACKAGE = ROOT / "emberland"
# `python -m emberland.bake`, `emberland.preview` and `emberland.view`: the commands'
# own entry points.
ENTRY_POINTS = {"bake.py", "preview.py", "__main__.py"}
LIBRARY = sorted(p for p in [*PACKAGE.glob("*.py"), *(PACKAGE / "view").glob("*.py")] if p.name not in ENTRY_POINTS)
COMMAND_ONLY = {"argparse", "tqdm"}


def imports(path):
    """(module named, level) of every import statement in `path`."""
    for node in ast.walk(ast.parse(path.read_text())):
        if isinstance(node, ast.Import):
            yield from ((alias.name, 0) for alias in node.names)
        elif isinstance(node, ast.ImportFrom):
            yield from ((f"{node.module or ''}.{alias.name}".strip("."), node.level) for alias in node.names)


@pytest.mark.parametrize("path", LIBRARY, ids=lambda p: str(p.relative_to(PACKAGE)))
def test_no_library_module_imports_the_commands(path):
    for name, level in imports(path):
        top = name.split(".")[0]
        assert not (top == "commands" and level) and not name.startswith("emberland.commands"), name
        assert top not in COMMAND_ONLY or level, name


def test_a_worker_imports_the_library_alone(tmp_path):
    """What a worker of a cluster does: unpickle a task's job and run the task."""
    pytest.importorskip("numpy")
    pytest.importorskip("landshade")
    from emberland import kinds, sources, tasks

    job = tasks.Job(sources.Generated(40, 30, 3, 8.0), kinds.open_ends([kinds.preset("grass"), kinds.preset("rock")]),
                    [0.6, -0.6, 0.52])
    (tmp_path / "job.pickle").write_bytes(pickle.dumps(job))
    script = textwrap.dedent(f"""
        import pickle, sys
        import emberland.tasks as tasks
        with open({str(tmp_path / "job.pickle")!r}, "rb") as f:
            job = pickle.load(f)
        window, tile, stripe = tasks.png_stripe(job, "auto", True, 0, 30, 0, 40)
        assert tile.nodata == 0 and stripe.length == 30 * 121
        print(sorted(m for m in ("argparse", "tqdm", "PIL", "distributed", "emberland.commands")
                     if m in sys.modules))
        """)
    env = dict(os.environ, PYTHONPATH=os.pathsep.join([str(ROOT)] + sys.path))
    ran = subprocess.run([sys.executable, "-c", script], env=env, capture_output=True, text=True,
                         timeout=120)
    assert ran.returncode == 0, ran.stderr
    assert ran.stdout.split("\n")[0] == "[]"


# The bake in a process of its own, its threads' CPU time read at every tile written
# (while the tile threads live) and around the bake.
BUSY_PROBE = """
import json, os, resource, sys, time
from emberland import pipeline
from emberland.commands import bake

def threads():
    ticks = {}
    for tid in os.listdir("/proc/self/task"):
        try:
            with open(f"/proc/self/task/{tid}/stat") as f:
                fields = f.read().rsplit(")", 1)[1].split()
        except OSError:
            continue  # ended meanwhile
        ticks[tid] = int(fields[11]) + int(fields[12])  # utime, stime
    return ticks

before, seen = threads(), {}
add = pipeline.Totals.add
def add_and_look(totals, tile, window):
    add(totals, tile, window)
    seen.update(threads())
pipeline.Totals.add = add_and_look
usage, started = resource.getrusage(resource.RUSAGE_SELF), time.perf_counter()
code = bake.main(sys.argv[1:])
wall = time.perf_counter() - started
after = resource.getrusage(resource.RUSAGE_SELF)
seen.update(threads())
cpu = after.ru_utime + after.ru_stime - usage.ru_utime - usage.ru_stime
hz = os.sysconf("SC_CLK_TCK")
spent = sorted((seen[t] - before.get(t, 0)) / hz for t in seen)
print(json.dumps({"code": code, "wall": wall, "cpu": cpu, "threads": spent}))
"""


@pytest.fixture(scope="module")
def big_dem(tmp_path_factory):
    """A float32 GeoTIFF, DEFLATE-compressed in blocks, as elevation data comes: GDAL
    decodes it and, for a GeoTIFF texture, compresses again."""
    np = pytest.importorskip("numpy")
    from conftest import import_gdal
    from dem_files import write_geotiff

    import_gdal()
    path = tmp_path_factory.mktemp("dem") / "dem.tif"
    side = 3072
    x = np.arange(side)[None, :]

    def rows(top, bottom):
        z = np.arange(top, bottom)[:, None]
        return (900 + 600 * np.sin(x / 300) * np.cos(z / 410)
                + 40 * np.sin(x / 3.1) * np.sin(z / 2.3)).astype(np.float32)

    write_geotiff(path, (side, side), rows, geotransform=(500000.0, 10.0, 0, 6600000.0, 0, -10.0),
                  block=256, options=["COMPRESS=DEFLATE", "PREDICTOR=3"], band_rows=256)
    return path


@pytest.mark.parametrize("budget, how", [
    (1, {"argv": ["--threads", "1"]}),
    (2, {"env": {"EMBERLAND_NUM_THREADS": "2"}}),
    (2, {"prefix": ["taskset", "-c", "0,1"]}),
], ids=["--threads 1", "EMBERLAND_NUM_THREADS=2", "taskset -c 0,1"])
@pytest.mark.parametrize("output", ["t.tif", "t.png"])
def test_the_cpu_budget_bounds_the_busy_threads(tmp_path, big_dem, budget, how, output):
    landshade = pytest.importorskip("landshade")
    if len(os.sched_getaffinity(0)) < 2 * budget + 2:
        pytest.skip("too few processors to tell a bound from the machine's own")
    if how.get("prefix") and subprocess.run(["taskset", "-c", "0,1", "true"]).returncode != 0:
        pytest.skip("taskset cannot pin to processors 0 and 1 here")
    env = dict(os.environ, **how.get("env", {}))
    env["PYTHONPATH"] = os.pathsep.join([str(ROOT), os.path.dirname(landshade.__file__)])
    ran = subprocess.run([*how.get("prefix", []), sys.executable, "-c", BUSY_PROBE, str(big_dem),
                          "-o", str(tmp_path / output), "-q", *how.get("argv", [])],
                         env=env, capture_output=True, text=True, timeout=300)
    assert ran.returncode == 0, ran.stderr
    figures = json.loads(ran.stdout)
    assert figures["code"] == 0
    # A thread that worked for a twentieth of the bake counts, however the machine's
    # load shares the processors out; the thread that reads and writes may work
    # besides the budget's while they wait for it.
    worked = [t for t in figures["threads"] if t > max(0.02, figures["wall"] / 20)]
    assert len(worked) <= budget + 1, figures
    assert figures["cpu"] / figures["wall"] <= budget * 1.25 + 0.25, figures
