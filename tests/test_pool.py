"""The worker pool that the array effects and c_MapTexture share, driven by callers of
its own: every range done exactly once before its call returns, whoever calls; a
failing range's exception reaches its caller; concurrent callers share the helpers;
the pool is no larger than the processors the process may use. Textures of any shape
are shared out to it."""
import os
import pathlib
import subprocess
import sys

import pytest

from conftest import module_dir


def pool_check(*args, env=None, preexec_fn=None):
    path = pathlib.Path(module_dir()).parent / "checks" / "pool_check"
    if not path.exists():
        pytest.skip("the pool check is not built")
    out = subprocess.run([str(path), *args], capture_output=True, text=True, timeout=300,
                         env=env, preexec_fn=preexec_fn)
    assert out.returncode == 0, (out.stdout, out.stderr)
    return out.stdout.split()


def budget(**env):
    threads, tasks = pool_check("threads", env={**os.environ, **env})
    return int(threads), int(tasks)


@pytest.mark.parametrize("mode", ["items", "throws"])
def test_every_range_done_once_and_every_exception_delivered(mode):
    assert pool_check(mode) == ["0"]


def test_a_second_concurrent_caller_gets_helpers():
    if budget()[0] < 6:
        pytest.skip("fewer than 6 processors for the two calls")
    assert int(pool_check("shared")[0]) > 1


def test_pool_size_follows_the_affinity_mask_and_the_cap():
    cpus = sorted(os.sched_getaffinity(0))
    if len(cpus) < 3:
        pytest.skip("fewer than 3 processors")
    whole, _ = budget()
    assert budget(EMBERLAND_NUM_THREADS="2") == (2, 2)
    # Not a positive integer: no cap.
    for ignored in ("0", "-3", "two", "2x", ""):
        assert budget(EMBERLAND_NUM_THREADS=ignored)[0] == whole
    pinned = pool_check("threads", preexec_fn=lambda: os.sched_setaffinity(0, cpus[:2]))
    assert pinned == ["2", "2"]


def write_tree(root, files):
    for name, text in files.items():
        path = root / name.lstrip("/")
        path.parent.mkdir(parents=True, exist_ok=True)
        path.write_text(text)


@pytest.mark.parametrize("files, processors", [
    ({"/proc/self/cgroup": "0::/\n"}, 0),
    ({"/proc/self/cgroup": "0::/a/b\n", "/sys/fs/cgroup/a/b/cpu.max": "max 100000\n"}, 0),
    ({"/proc/self/cgroup": "0::/a/b\n", "/sys/fs/cgroup/a/b/cpu.max": "150000 100000\n"}, 2),
    # A parent's quota bounds its children.
    ({"/proc/self/cgroup": "0::/a/b\n", "/sys/fs/cgroup/a/b/cpu.max": "max 100000\n",
      "/sys/fs/cgroup/a/cpu.max": "300000 100000\n"}, 3),
    ({"/proc/self/cgroup": "0::/a\n", "/sys/fs/cgroup/a/cpu.max": "1000 100000\n"}, 1),
    ({"/proc/self/cgroup": "4:cpu,cpuacct:/c\n1:memory:/c\n",
      "/sys/fs/cgroup/cpu,cpuacct/c/cpu.cfs_quota_us": "-1\n",
      "/sys/fs/cgroup/cpu,cpuacct/c/cpu.cfs_period_us": "100000\n"}, 0),
    ({"/proc/self/cgroup": "4:cpu,cpuacct:/c\n",
      "/sys/fs/cgroup/cpu,cpuacct/c/cpu.cfs_quota_us": "400000\n",
      "/sys/fs/cgroup/cpu,cpuacct/c/cpu.cfs_period_us": "100000\n"}, 4),
    ({}, 0),
])
def test_cgroup_quota(tmp_path, files, processors):
    """The native pool and the commands' CPU budget read the quota alike."""
    from emberland import system

    write_tree(tmp_path, files)
    assert (system.cgroup_processors(str(tmp_path)) or 0) == processors
    assert pool_check("cgroup", str(tmp_path)) == [str(processors)]


TEXTURE = r"""
import array, os, resource, sys
import landshade
shape = tuple(int(n) for n in sys.argv[1:])
count = shape[0] * (shape[1] if len(shape) > 1 else 1)
h = memoryview(array.array("f", bytes(4 * count))).cast("B").cast("f", shape)
n = array.array("f", [0.0, 1.0, 0.0]) * count
n = memoryview(n).cast("B").cast("f", shape + (3,))
before = resource.getrusage(resource.RUSAGE_SELF).ru_maxrss
threads = None if os.environ.get("EMBERLAND_NUM_THREADS") else 1
landshade.c_MapTexture(h, n, [0, -1, 0], [landshade.grass], threads=threads)
grown = resource.getrusage(resource.RUSAGE_SELF).ru_maxrss - before
def named(task):
    with open("/proc/self/task/%s/comm" % task) as comm:
        return comm.read().strip() == "pool-worker"
print(1 + sum(map(named, os.listdir("/proc/self/task"))), grown * 1024 // count)
"""


def texture_run(shape, **env):
    out = subprocess.run([sys.executable, "-c", TEXTURE, *map(str, shape)], capture_output=True,
                         text=True, timeout=120,
                         env={**os.environ, "PYTHONPATH": module_dir(), **env})
    assert out.returncode == 0, out.stderr
    threads, bytes_a_pixel = map(int, out.stdout.split())
    return threads, bytes_a_pixel


SHAPES = [(1 << 16,), (1, 1 << 16), (1 << 16, 1), (256, 256)]


@pytest.mark.parametrize("shape", SHAPES, ids=str)
def test_every_shape_of_texture_is_shared_out(shape):
    if budget()[0] < 2:
        pytest.skip("one processor")
    assert texture_run(shape, EMBERLAND_NUM_THREADS="2")[0] == 2


def test_a_column_texture_needs_its_colours_and_little_more():
    # The colours are 24 bytes a pixel; nothing else may grow with the pixels.
    assert texture_run((1 << 21, 1))[1] < 28
