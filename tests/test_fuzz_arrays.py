"""Hostile-input properties of emberfx's array functions: any buffers a script holds
give the object functions' results bit for bit or an ordinary exception with the
function's traceback entry, and a failing call leaves every buffer as it was."""

import pytest
from hypothesis import given, strategies as st

import emberfx
import fuzzing
import hostile
from fuzzing import Draws, check_outcome, invoke, refcounts, values
from hostile import Particle

np = pytest.importorskip("numpy")

EFFECTS = ["Fire", "Smoke", "Explosion", "Blood"]
RADIAL = {"Explosion", "Blood"}
effects = pytest.mark.parametrize("effect", EFFECTS)
MAIN = (0.5, -0.25, 1.0)


def functions(effect):
    fn = getattr(emberfx, f"c_particleArray{effect}_recalc", None)
    if fn is None:
        pytest.skip(f"c_particleArray{effect}_recalc is not built yet")
    return fn, getattr(emberfx, f"c_particleSys{effect}_recalc")


def check_any_line(outcome, dotted):
    check_outcome(outcome, dotted, range(1, 10**6))


floats32 = st.floats(width=32, allow_nan=True, allow_infinity=True)
fields = st.one_of(st.floats(-1e3, 1e3, width=32), floats32)


@st.composite
def particle_fields(draw, max_n=40):
    small = st.integers(0, max_n)
    n = draw(st.one_of(small, small, small, st.sampled_from([999, 1000, 1001, 2100])))
    def column(shape, strategy=fields):
        if n > max_n:  # long runs: plain values, not drawn one by one
            return np.linspace(-3, 3, int(np.prod(shape))).reshape(shape).astype(np.float32) + 7
        return np.array(draw(st.lists(strategy, min_size=int(np.prod(shape)),
                                      max_size=int(np.prod(shape)))),
                        dtype=np.float32).reshape(shape)
    lifetime = st.one_of(st.floats(0.5, 10, width=32), fields)
    return dict(pos=column((n, 3)), speed=column((n,)), lifetime=np.abs(column((n,), lifetime)) + 0.5,
                createtime=column((n,)), size=column((n,)))


def as_particles(f):
    return [Particle(pos=tuple(float(v) for v in f["pos"][i]), speed=float(f["speed"][i]),
                     lifetime=float(f["lifetime"][i]), createtime=float(f["createtime"][i]),
                     size=float(f["size"][i]))
            for i in range(len(f["speed"]))]


@effects
@given(data=st.data())
def test_arrays_equal_the_object_functions(effect, data):
    fn, objects = functions(effect)
    f = data.draw(particle_fields(), label="fields")
    pfrin = data.draw(st.one_of(st.floats(-2, 2), fuzzing.floats), label="pfrin")
    seed = data.draw(st.integers(0, 2**32), label="seed")
    with_buffer = data.draw(st.booleans(), label="draws as a buffer")
    extra = (MAIN,) if effect in RADIAL else ()
    if data.draw(st.booleans(), label="unaligned"):
        f = {k: unaligned(v) for k, v in f.items()}
    ps = as_particles(f)
    n = len(ps)
    before = {k: v.copy() for k, v in f.items()}

    with hostile.rebound(emberfx, time=hostile.Clock(lambda: 1000.25)):
        with hostile.rebound(emberfx, random=Draws(seed)):
            want = invoke(objects, ps, pfrin, *extra)
        draws = Draws(seed)
        if with_buffer:
            table = np.array([draws() for _ in range(3 * n)], dtype=np.float64).reshape(n, 3)
            got = invoke(fn, f["pos"], f["speed"], f["lifetime"], f["createtime"], f["size"],
                         pfrin, *extra, draws=table)
        else:
            with hostile.rebound(emberfx, random=draws):
                got = invoke(fn, f["pos"], f["speed"], f["lifetime"], f["createtime"], f["size"],
                             pfrin, *extra)

    check_any_line(got, f"emberfx.c_particleArray{effect}_recalc")
    assert got.error is want.error, (got, want)
    if got.error is not None:
        for k in f:
            assert np.array_equal(f[k], before[k], equal_nan=True), k
        return
    assert got.result is None
    want_pos = np.array([p.posV for p in ps], dtype=np.float64).reshape(n, 3)
    want_size = np.array([p.size for p in ps], dtype=np.float64)
    assert np.array_equal(f["pos"].astype(np.float64), want_pos, equal_nan=True)
    assert np.array_equal(f["size"].astype(np.float64), want_size, equal_nan=True)


def unaligned(a):
    """The same values at an address that is no multiple of the item size."""
    raw = np.zeros(a.nbytes + 1, np.uint8)
    out = raw[1:].view(a.dtype).reshape(a.shape)
    out[...] = a
    return out


def _buffers(n=4):
    base = np.arange(3 * n, dtype=np.float32).reshape(n, 3) + 1
    return st.sampled_from([
        unaligned(base), unaligned(base[:, 0]), unaligned(base.astype(np.float64)),
        base, base[:, 0], base.copy(), base[::2], base.T, np.asfortranarray(base),
        base.astype(np.float64), base.astype(">f4"), base.astype(np.int32), base[:0],
        base[:, :2], base.reshape(-1), base.reshape(1, n, 3), np.full(n, np.nan, np.float32),
        np.zeros((n + 1, 3), np.float32), np.zeros(n, np.float32), np.zeros(n - 1, np.float32),
        memoryview(base.tobytes()).cast("f", (n, 3)),  # read-only
        bytearray(12 * n), b"", None, [1.0, 2.0], 3.0, "pos",
        np.zeros((n, 3), np.float64), np.zeros(n, np.float64)[::2], np.array(1.0, np.float32),
    ])


@effects
@given(pos=_buffers(), speed=_buffers(), lifetime=_buffers(), createtime=_buffers(),
       size=_buffers(), pfrin=values, mainpos=st.one_of(st.just(MAIN), st.lists(values, max_size=3)),
       draws=st.one_of(st.none(), _buffers()))
def test_hostile_buffers(effect, pos, speed, lifetime, createtime, size, pfrin, mainpos, draws):
    fn, _ = functions(effect)
    pfrin = fuzzing.fresh(pfrin)
    extra = (mainpos,) if effect in RADIAL else ()
    args = [pos, speed, lifetime, createtime, size, pfrin, *extra]
    watched = fuzzing.watchable(args + [draws])
    before = refcounts(watched)
    with hostile.rebound(emberfx, time=hostile.Clock(lambda: 1000.25)):
        outcome = invoke(fn, *args, draws=draws)
    check_any_line(outcome, f"emberfx.c_particleArray{effect}_recalc")
    outcome.result = None
    assert refcounts(watched) == before


@effects
@given(n=st.integers(1, 6), odd=st.lists(values, min_size=1, max_size=3),
       action=st.sampled_from(["raise", "del random", "del time", "write pos", "none"]))
def test_hostile_random_in_array_calls(effect, n, odd, action):
    """`random` may raise, return odd objects, or change the very buffers mid-call."""
    fn, _ = functions(effect)
    f = {k: np.ones((n, 3) if k == "pos" else n, np.float32) * (i + 2) for i, k in
         enumerate(["pos", "speed", "lifetime", "createtime", "size"])}
    count = [0]

    def draw():
        count[0] += 1
        if count[0] == 2:
            if action == "raise":
                raise hostile.Boom()
            if action == "del random":
                emberfx.__dict__.pop("random", None)
            if action == "del time":
                emberfx.__dict__.pop("time", None)
            if action == "write pos":
                f["pos"][:] = np.nan
        return odd[count[0] % len(odd)]

    extra = (MAIN,) if effect in RADIAL else ()
    with hostile.rebound(emberfx, random=draw, time=hostile.Clock(lambda: 1000.25)):
        outcome = invoke(fn, f["pos"], f["speed"], f["lifetime"], f["createtime"], f["size"],
                         1.0, *extra)
    check_any_line(outcome, f"emberfx.c_particleArray{effect}_recalc")
