"""Script callbacks (time.clock, random, cos, dot) that call the modules again: a nested
call works, and nesting without end is the interpreter's RecursionError, as it would be
in plain Python, never a crash of the interpreter. Each case runs in a fresh
interpreter, so that a crash fails the case instead of the whole run."""

import pytest

PARTICLE = """
class P:
    def __init__(self):
        self.posV, self.speed, self.lifetime, self.createtime, self.size = [1.0, 2.0, 3.0], 1.0, 2.0, 0.0, 1.0
"""

# (function, module global the callback replaces, call expression)
CASES = [
    ("c_particleSys%s_recalc" % effect, glob, "emberfx.c_particleSys%s_recalc([P()], 0.5%s)"
     % (effect, ", [0.0, 0.0, 0.0]" if effect in ("Explosion", "Blood") else ""))
    for effect in ("Fire", "Smoke", "Explosion", "Blood") for glob in ("time", "random")
] + [
    ("c_particleArray%s_recalc" % effect, "random",
     "emberfx.c_particleArray%s_recalc(field(3), field(1), field(1, 2.0), field(1, 0.0), field(1), 0.5%s)"
     % (effect, ", [0.0, 0.0, 0.0]" if effect in ("Explosion", "Blood") else ""))
    for effect in ("Fire", "Smoke", "Explosion", "Blood")
] + [
    ("c_MapPixel", "cos", "landshade.c_MapPixel(3.0, [0.6, 0.8, 0.0], [0.0, -1.0, 0.0], [landshade.rock])"),
    ("c_MapPixel", "dot", "landshade.c_MapPixel(3.0, [0.6, 0.8, 0.0], [0.0, -1.0, 0.0], [])"),
    ("c_MapTexture", "cos", "landshade.c_MapTexture(field(2, 3.0, 'd', (1, 2)), "
     "field(6, 0.5, 'd', (1, 2, 3)), [0.0, -1.0, 0.0], [landshade.rock])"),
]

SCRIPT = """
import array, sys
import emberfx, landshade
%(particle)s
def field(n, value=1.0, fmt='f', shape=None):
    view = memoryview(array.array(fmt, [value] * n)).cast('B')
    return view.cast(fmt, shape or ((n // 3, 3) if n %% 3 == 0 and n > 1 else (n,)))

function, glob, depth_limit = %(function)r, %(glob)r, %(depth_limit)r
module = landshade if glob in ('cos', 'dot') else emberfx
if not hasattr(module, function):
    print('absent'); sys.exit(0)
real = getattr(module, glob)
depth = 0

def again(*args):
    global depth
    depth += 1
    if depth_limit < 0 or depth <= depth_limit:
        %(call)s
    return real(*args) if glob != 'time' else 0.0

setattr(module, glob, type('Clock', (), {'clock': staticmethod(again)})() if glob == 'time' else again)

def main():
    try:
        %(call)s
    except RecursionError:
        print('RecursionError', depth)
    else:
        print('done', depth)

stack = %(stack)r
if stack:
    import threading
    threading.stack_size(stack)
    worker = threading.Thread(target=main)
    worker.start()
    worker.join()
else:
    main()
"""


def run(run_fresh, function, glob, call, depth_limit, stack=0):
    return run_fresh(SCRIPT % dict(particle=PARTICLE, function=function, glob=glob,
                                   depth_limit=depth_limit, call=call, stack=stack))


@pytest.mark.parametrize("function, glob, call", CASES, ids=[f"{f}-{g}" for f, g, _ in CASES])
def test_nested_calls_work(run_fresh, function, glob, call):
    out = run(run_fresh, function, glob, call, 3)
    assert out.returncode == 0, out.stderr
    assert out.stdout.split()[0] in ("done", "absent"), out.stdout


@pytest.mark.parametrize("function, glob, call", CASES, ids=[f"{f}-{g}" for f, g, _ in CASES])
def test_endless_nesting_is_a_recursion_error(run_fresh, function, glob, call):
    out = run(run_fresh, function, glob, call, -1)
    assert out.returncode == 0, f"the interpreter died ({out.returncode}): {out.stderr[-2000:]}"
    assert out.stdout.split()[0] in ("RecursionError", "absent"), out.stdout


SMALL_STACK_CASES = [c for c in CASES if f"{c[0]}-{c[1]}" in (
    "c_particleSysExplosion_recalc-random", "c_particleArrayBlood_recalc-random",
    "c_MapPixel-cos", "c_MapTexture-cos")]


@pytest.mark.parametrize("function, glob, call", SMALL_STACK_CASES,
                         ids=[f"{f}-{g}" for f, g, _ in SMALL_STACK_CASES])
def test_endless_nesting_on_a_small_stack_is_a_recursion_error(run_fresh, function, glob, call):
    """A thread's stack of 512 KiB runs out long before the recursion limit is reached:
    the nesting ends where the stack nearly does."""
    out = run(run_fresh, function, glob, call, -1, stack=512 * 1024)
    assert out.returncode == 0, f"the interpreter died ({out.returncode}): {out.stderr[-2000:]}"
    assert out.stdout.split()[0] in ("RecursionError", "absent"), out.stdout


class CallingKey(str):
    """An attribute name whose comparison runs `inner()`: looking the same name up in a
    dictionary that holds this key runs script code in the middle of the lookup."""

    __hash__ = str.__hash__

    def __eq__(self, other):
        self.inner()
        return str.__eq__(self, other)


@pytest.fixture
def terrain_calling_back():
    """(terrain, calls): a red terrain whose attribute `r` is held under a CallingKey
    that calls c_MapPixel with 200 other terrains, each call's result kept in `calls`."""
    import landshade

    crowd = [landshade.terrain([0, 30], [0.0, 0.0], [0, 90, 10], 1, [k / 200, 0.5, 1.0])
             for k in range(200)]
    calls = []
    key = CallingKey("r")
    key.inner = lambda: calls.append(landshade.c_MapPixel(15, [0.0, 1.0, 0.0], [0.0, -1.0, 0.0], crowd))
    t = landshade.terrain([0, 30], [0.0, 0.0], [0, 90, 10], 1, [1.0, 0.0, 0.0])
    t.__dict__ = {key if k == "r" else k: v for k, v in vars(t).items()}
    alone = landshade.c_MapPixel(15, [0.0, 1.0, 0.0], [0.0, -1.0, 0.0], crowd)
    return t, calls, alone


@pytest.mark.parametrize("shape", [None, (1, 2)], ids=["c_MapPixel", "c_MapTexture"])
def test_a_call_nested_in_reading_a_terrain_leaves_the_outer_call_whole(terrain_calling_back, shape):
    """Each call works on state of its own: the nested calls neither change the outer
    call's colour nor see its terrains, and the outer call reads the terrain as the
    script would (each read runs the key's comparison)."""
    import array

    import landshade
    from landshade_model import map_pixel as model

    t, calls, alone = terrain_calling_back
    terrains = [t, landshade.snow]
    expected = model(15, (0.0, 1.0, 0.0), (0.0, -1.0, 0.0), terrains)
    reads = len(calls)
    if shape is None:
        result = landshade.c_MapPixel(15, [0.0, 1.0, 0.0], [0.0, -1.0, 0.0], terrains)
        assert result == expected
    else:
        heights = memoryview(array.array("d", [15.0, 15.0])).cast("B").cast("d", shape)
        normals = memoryview(array.array("d", [0.0, 1.0, 0.0] * 2)).cast("B").cast("d", shape + (3,))
        result = landshade.c_MapTexture(heights, normals, [0.0, -1.0, 0.0], terrains, threads=1)
        assert result.tolist() == [[expected, expected]]
    pixels = 1 if shape is None else 2
    assert len(calls) == reads * (1 + pixels)  # the model's reads, then the call's
    assert calls and all(c == alone for c in calls)
