"""What this machine lets the bake use: processors, memory, disk space, and the
built modules."""
import ctypes
import importlib
import math
import os

from .errors import Error, MissingExtension

def _levels(path):
    """A control group's path and each of its ancestors up to the hierarchy's root."""
    while True:
        yield path
        if path in ("", "/"):
            return
        path = path.rsplit("/", 1)[0] or "/"


def _group_dirs(controller, root=""):
    """The folders of this process's control group and its ancestors that hold
    `controller`'s files: (version, folder) for v2's group and v1's `controller` one.
    `root` is where the file system is (a test's tree)."""
    for line in _read_lines(root + "/proc/self/cgroup") or []:
        parts = line.split(":", 2)
        if len(parts) != 3:
            continue
        _, controllers, path = parts
        if not controllers:
            base, version = root + "/sys/fs/cgroup", 2
        elif controller in controllers.split(","):
            base, version = root + "/sys/fs/cgroup/" + controllers, 1
        else:
            continue
        for at in _levels(path):
            yield version, base + ("" if at == "/" else at)


def _read_lines(path):
    try:
        with open(path) as f:
            return f.read().splitlines()
    except OSError:
        return None


def _read_numbers(path):
    lines = _read_lines(path)
    return lines[0].split() if lines else None


def cgroup_processors(root=""):
    """Processors the control group's quota allows (rounded up), the tightest of the
    group's and its ancestors'; None without a quota. As the native modules find it."""
    limit = None
    for version, folder in _group_dirs("cpu", root):
        if version == 2:
            fields = _read_numbers(os.path.join(folder, "cpu.max"))
            quota, period = (fields + [None, None])[:2] if fields else (None, None)
        else:
            quota = (_read_numbers(os.path.join(folder, "cpu.cfs_quota_us")) or [None])[0]
            period = (_read_numbers(os.path.join(folder, "cpu.cfs_period_us")) or [None])[0]
        try:
            quota, period = float(quota), float(period)
        except (TypeError, ValueError):  # "max", or no such file
            continue
        if quota > 0 and period > 0:
            cpus = max(1, math.ceil(quota / period - 1e-6))
            limit = cpus if limit is None else min(limit, cpus)
    return limit


def cpu_budget(threads=None):
    """Threads the bake may keep busy at once, at least 1: the processors the affinity
    mask allows, no more than the control group's quota, than EMBERLAND_NUM_THREADS (a
    positive integer; anything else is ignored, as the native modules ignore it) and
    than `threads` (the command's --threads) where given."""
    n = os.cpu_count() or 1
    if hasattr(os, "sched_getaffinity"):
        n = min(n, max(1, len(os.sched_getaffinity(0))))
    quota = cgroup_processors()
    if quota:
        n = min(n, quota)
    cap = os.environ.get("EMBERLAND_NUM_THREADS", "")
    if cap.isdigit() and int(cap) >= 1:
        n = min(n, int(cap))
    if threads:
        n = min(n, threads)
    return max(1, n)


def available_memory():
    """Bytes that can still be allocated without swapping, as the system tells (the
    smallest of the machine's available memory and the headroom of the control group
    and of each of its ancestors); None where it does not tell."""
    figures = []
    for line in (_read_lines("/proc/meminfo") or []):
        if line.startswith("MemAvailable:"):
            try:
                figures.append(int(line.split()[1]) * 1024)
            except (ValueError, IndexError):
                pass
    for version, folder in _group_dirs("memory"):
        names = ("memory.max", "memory.current") if version == 2 else (
            "memory.limit_in_bytes", "memory.usage_in_bytes")
        limit, used = (_read_numbers(os.path.join(folder, n)) for n in names)
        try:
            figures.append(int(limit[0]) - int(used[0]))
        except (TypeError, ValueError, IndexError):  # "max", or no such file
            pass
    return min(figures, default=None)


def require_memory(needed, what):
    """Refuses up front work whose memory is not there to have."""
    available = available_memory()
    if available is not None and needed > available:
        raise Error(f"{what} needs about {needed / 1e9:.1f} GB of memory, and "
                    f"{max(available, 0) / 1e9:.1f} GB is available")


def free_bytes(path):
    """Free space on the file system that `path` is written to, or None if unknown."""
    try:
        st = os.statvfs(os.path.dirname(os.path.abspath(path)) or ".")
    except OSError:
        return None
    return st.f_bavail * st.f_frsize


def few_malloc_arenas():
    """glibc gives each thread that allocates its own arena, and keeps what the tiles'
    arrays freed in each: on 15 threads that was a third of the bake's peak memory.
    Two arenas hold it flat, and the threads wait no longer for them (measured)."""
    try:
        libc = ctypes.CDLL("libc.so.6", use_errno=True)
        libc.mallopt(ctypes.c_int(-8), ctypes.c_int(2))  # M_ARENA_MAX
    except (OSError, AttributeError):
        pass  # not glibc: its allocator is its own business


def release_freed_memory():
    """Hands back to the system what the heap keeps of memory freed (the tiles' arrays
    of a bake done), before a step that needs its own."""
    try:
        ctypes.CDLL("libc.so.6").malloc_trim(ctypes.c_size_t(0))
    except (OSError, AttributeError):
        pass


# Bytes from which glibc maps an allocation on its own, and free bytes it keeps at the
# top of its heap: the ceilings its own adaptive thresholds reach.
MMAP_BYTES = 32 << 20
KEPT_FREE_BYTES = 2 * MMAP_BYTES
_freed_memory_kept = False


def keep_freed_memory():
    """glibc left to reuse what a task's arrays free for the next ones, once in this
    process. A Dask worker's nanny starts it with MALLOC_TRIM_THRESHOLD_ at 64 KiB,
    which fixes its thresholds there: every array of a stripe was paged in afresh (6
    million page faults, 40% of a bake of layers' time on local:4, measured)."""
    global _freed_memory_kept
    if _freed_memory_kept:
        return
    _freed_memory_kept = True
    try:
        libc = ctypes.CDLL("libc.so.6", use_errno=True)
        libc.mallopt(ctypes.c_int(-3), ctypes.c_int(MMAP_BYTES))  # M_MMAP_THRESHOLD
        libc.mallopt(ctypes.c_int(-1), ctypes.c_int(KEPT_FREE_BYTES))  # M_TRIM_THRESHOLD
    except (OSError, AttributeError):
        pass  # not glibc: its allocator is its own business


def import_extension(name, needed):
    """The built module `name`; a missing one (or a bare source directory of that
    name found instead) is a MissingExtension."""
    try:
        module = importlib.import_module(name)
    except ImportError as err:
        module, reason = None, str(err)
    else:
        reason = f"the {name} found has no {needed}"
    if module is None or not hasattr(module, needed):
        raise MissingExtension(f"cannot use {name}: {reason} (build it with make and put "
                               "build/python on PYTHONPATH, or pip install the project)")
    return module


def process_seconds():
    """Seconds since this process started (the interpreter's start-up included), from
    the kernel's clock ticks; None where that cannot be read."""
    try:
        with open("/proc/self/stat") as f:
            started = int(f.read().rpartition(")")[2].split()[19])
        with open("/proc/uptime") as f:
            uptime = float(f.read().split()[0])
        return max(0.0, uptime - started / os.sysconf("SC_CLK_TCK"))
    except (OSError, ValueError, IndexError):
        return None
