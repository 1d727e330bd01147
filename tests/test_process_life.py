"""The modules across the process's own events: the interpreter ending while a daemon
thread works without the lock, a fork while another thread starts the worker pool,
and a signal during a long call that holds the lock. Each runs in a fresh interpreter."""
import textwrap

import pytest

# Buffers of n particles or pixels from the array module (no numpy on every interpreter).
BUFFERS = """
import array, os, signal, sys, threading, time, traceback
import emberfx, landshade

def buffer(code, values, n, *shape):
    return memoryview(array.array(code, values) * n).cast("B").cast(code, (n,) + shape)

def particles(n, draws=True):
    return [buffer("f", [0.0, 0.0, 0.0], n, 3), buffer("f", [1.0], n), buffer("f", [1.0], n),
            buffer("f", [1.0], n), buffer("f", [1.0], n), 0.1] + (
            [buffer("d", [0.5, 0.5, 0.5], n, 3)] if draws else [])

def field(side):
    return buffer("d", [1.0] * side, side, side), buffer("d", [0.0, 1.0, 0.0] * side, side, side, 3)
"""


def script(body):
    return BUFFERS + textwrap.dedent(body)


# What a daemon thread calls over and over: made once, then called.
WORK_AT_EXIT = {
    "arrays": ("args = particles(200000)", "emberfx.c_particleArrayFire_recalc(*args)"),
    "radial arrays": ("args = particles(200000)",
                      "emberfx.c_particleArrayExplosion_recalc(*args[:6], [1, 1, 1], args[6])"),
    "texture": ("args = field(400)",
                "landshade.c_MapTexture(*args, [0.0, -1.0, 0.0], [landshade.grass, landshade.rock])"),
    # The thread ends inside c_MapTexture, which a terrain's attribute called: the
    # unwinding passes c_MapPixel's frames too.
    "texture under c_MapPixel": ("""
        args = field(100)
        class Calling:
            def __getattr__(self, name):
                landshade.c_MapTexture(*args, [0.0, -1.0, 0.0], [landshade.grass])
                return getattr(landshade.grass, name)
        """, "landshade.c_MapPixel(1.0, [0.0, 1.0, 0.0], [0.0, -1.0, 0.0], [Calling()])"),
    "tile": ("heights, out = field(400)[0], buffer('B', [0] * 3 * 400, 400, 400, 3)",
             "landshade.c_MapTile(heights, [0.0, -1.0, 0.0], [landshade.grass], out, halo=(0, 0, 0, 0))"),
}

AT_EXIT = """
started = threading.Event()
def work():
%s
    started.set()
    while True:
        %s
threading.Thread(target=work, daemon=True).start()
started.wait()
time.sleep(0.05)
"""


@pytest.mark.parametrize("work", WORK_AT_EXIT)
def test_interpreter_ends_while_a_daemon_thread_works_without_the_lock(run_fresh, work):
    # The interpreter ends such a thread as it asks for the lock back; what the call
    # holds must then be left alone (the debug allocator aborts on a free without it).
    setup, call = WORK_AT_EXIT[work]
    body = AT_EXIT % (textwrap.indent(textwrap.dedent(setup).strip(), "    "), call)
    for _ in range(3):
        result = run_fresh(script(body), env={"PYTHONMALLOC": "malloc_debug"})
        assert (result.returncode, result.stderr) == (0, "")


def test_fork_while_another_thread_makes_the_worker_pool(run_fresh):
    # Each generation forks while its own thread makes its first pool; its child must
    # be able to make one of its own.
    body = """
        heights, normals = field(64)
        def colour():
            landshade.c_MapTexture(heights, normals, [0.0, -1.0, 0.0], [landshade.grass], threads=4)
        for level in range(20):
            maker = threading.Thread(target=colour)
            maker.start()
            pid = os.fork()
            if pid:
                maker.join()
                deadline = time.monotonic() + 20
                while not os.waitpid(pid, os.WNOHANG)[0]:
                    if time.monotonic() > deadline:
                        os.kill(pid, signal.SIGKILL)
                        print("a child hangs", flush=True)
                        os._exit(3)
                    time.sleep(0.005)
                os._exit(0)
            colour()
        os._exit(0)
    """
    result = run_fresh(script(body))
    assert (result.returncode, result.stdout) == (0, "")


# A call of a million particles (or a few hundred batches of objects) with a timer that
# interrupts it a few milliseconds in. The call must end with the interruption under its
# own traceback entry and leave what its error rule says; a timer that went off before
# the call began is tried again.
INTERRUPTED = """
def interrupt(*_):
    raise KeyboardInterrupt
signal.signal(signal.SIGALRM, interrupt)
for attempt in range(5):
    signal.setitimer(signal.ITIMER_REAL, 0.002)
    try:
        call()
    except KeyboardInterrupt as e:
        ours = [entry for entry in traceback.extract_tb(e.__traceback__) if entry.filename == "emberfx.cpp"]
        if ours:
            print(*[(entry.name, entry.lineno) for entry in ours], left_as_the_rule_says())
            break
    signal.setitimer(signal.ITIMER_REAL, 0)
"""

# Nothing written: the buffers are written once no particle can fail any more.
ARRAYS = """
args = particles(1000000, draws=False) + MAINPOS
before = bytes(args[0]), bytes(args[4])
call = lambda: emberfx.c_particleArrayEFFECT_recalc(*args)
left_as_the_rule_says = lambda: (bytes(args[0]), bytes(args[4])) == before
"""

# Whole batches written, the rest as they were.
OBJECTS = """
class P:
    def __init__(self):
        self.posV, self.speed, self.lifetime, self.createtime, self.size = [0.0] * 3, 1, 1, 1, 1.0
ps = [P() for _ in range(300000)]
call = lambda: emberfx.c_particleSysEFFECT_recalc(ps, 0.1, *MAINPOS)
def left_as_the_rule_says():
    written = [p.posV != [0.0] * 3 for p in ps]
    k = written.index(False)
    return k % 1000 == 0 and not any(written[k:]) and all(p.size == 1.0 for p in ps[k:])
"""


@pytest.mark.parametrize("kind, effect, line", [
    ("Array", "Fire", 308),
    ("Array", "Explosion", 328),
    ("Sys", "Fire", 45),
    ("Sys", "Blood", 184),
])
def test_a_signal_interrupts_a_long_call_under_the_lock(run_fresh, kind, effect, line):
    mainpos = "MAINPOS = %s\n" % ("[[1.0, 1.0, 1.0]]" if effect in ("Explosion", "Blood") else "[]")
    setup = (ARRAYS if kind == "Array" else OBJECTS).replace("EFFECT", effect)
    result = run_fresh(script(mainpos + setup + INTERRUPTED))
    assert result.stderr == ""
    assert result.stdout == "('emberfx.c_particle%s%s_recalc', %d) True\n" % (kind, effect, line)
