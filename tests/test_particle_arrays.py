"""The four effects on particle fields held in buffers, against the object functions."""
import array
import builtins
import functools
import itertools
import operator
import random
import traceback
import types
from fractions import Fraction

import pytest

np = pytest.importorskip("numpy")

import emberfx  # noqa: E402
from conftest import stops_at_a_pending_ctrl_c  # noqa: E402
from particle_model import Particle, builtin_float  # noqa: E402

FILE = "emberfx.cpp"
MAIN = [0.5, -0.25, 1.0]  # exact in single precision, so a particle can sit on it
FRAME = 1.0 / 30.0
REAL_FLOAT = builtins.float  # the tests replace builtins.float


class Effect:
    def __init__(self, key, pfrin, main, clock, checks, zero_distance=None,
                 zero_lifetime=None, float_line=None, draw_lines=None, writes_size=True):
        self.key, self.title = key, key.capitalize()
        self.radial = main is not None
        self.pfrin, self.main, self.clock = pfrin, main, clock
        self.checks = dict(zip(("pos", "speed", "lifetime", "createtime", "size", "draws"),
                               checks))
        self.zero_distance, self.zero_lifetime = zero_distance, zero_lifetime
        self.float_line, self.draw_lines = float_line, draw_lines
        self.writes_size = writes_size
        self.dotted = "emberfx.c_particleArray%s_recalc" % self.title

    def __repr__(self):
        return self.key

    def arrays(self, f, pfrin=FRAME, mainpos=MAIN, **kw):
        fn = getattr(emberfx, "c_particleArray%s_recalc" % self.title)
        extra = (mainpos,) if self.radial else ()
        return fn(f.pos, f.speed, f.lifetime, f.createtime, f.size, pfrin, *extra, **kw)

    def objects(self, ps, pfrin=FRAME, mainpos=MAIN):
        fn = getattr(emberfx, "c_particleSys%s_recalc" % self.title)
        extra = (mainpos,) if self.radial else ()
        return fn(ps, pfrin, *extra)

    def at(self, line):
        return (FILE, line, self.dotted)


FIRE = Effect("fire", 24, None, 44, range(301, 307), draw_lines=(56, 57, 58))
SMOKE = Effect("smoke", 235, None, 255, range(311, 317), draw_lines=(267, 268, 269))
EXPLOSION = Effect("explosion", 78, (81, 82, 83), 103, range(321, 327), 115, 130, 114,
                   (136, 137, 138))
BLOOD = Effect("blood", 158, (161, 162, 163), 183, range(331, 337), 195, 210, 194,
               (213, 214, 215), writes_size=False)
EFFECTS = [FIRE, SMOKE, EXPLOSION, BLOOD]
RADIAL = [EXPLOSION, BLOOD]
every = pytest.mark.parametrize("effect", EFFECTS, ids=repr)
radial = pytest.mark.parametrize("effect", RADIAL, ids=repr)


class Fields:
    """The particle fields as numpy arrays, and the same particles as objects."""

    NAMES = ("pos", "speed", "lifetime", "createtime", "size")

    def __init__(self, pos, speed, lifetime, createtime, size):
        self.pos, self.speed, self.lifetime = pos, speed, lifetime
        self.createtime, self.size = createtime, size

    @classmethod
    def random(cls, n, seed):
        """Positions far from MAIN, speeds, ages below and above 0.5 at clock 3.0,
        sizes around 1 (below, at and above it, some negative)."""
        rng = np.random.default_rng(seed)
        f32 = np.float32
        size = rng.uniform(-1.0, 2.0, n)
        pick = rng.random(n)
        size[pick < 0.2] = 0.999
        size[pick > 0.9] = 1.0
        return cls(rng.uniform(-50.0, 50.0, (n, 3)).astype(f32),
                   rng.uniform(0.0, 4.0, n).astype(f32),
                   rng.uniform(0.5, 4.0, n).astype(f32),
                   rng.uniform(0.0, 6.0, n).astype(f32), size.astype(f32))

    def copy(self):
        return Fields(*(getattr(self, name).copy() for name in self.NAMES))

    def particles(self, index=None):
        index = range(len(self.speed)) if index is None else index
        return [Particle([float(v) for v in self.pos[k]], float(self.speed[k]),
                         float(self.lifetime[k]), float(self.createtime[k]),
                         float(self.size[k])) for k in index]

    def snapshot(self):
        return [snapshot(getattr(self, name)) for name in self.NAMES]


def snapshot(value):
    return value.tobytes() if hasattr(value, "tobytes") else repr(value)


def bits(values):
    """float32 values as their bit patterns (NaNs compare too)."""
    return np.asarray(values, dtype=np.float32).view(np.uint32)


def assert_same(f, ps, index=None):
    """pos and size of `f` (at `index`) hold the objects' posV and size, bit for bit."""
    index = slice(None) if index is None else index
    assert np.array_equal(bits(f.pos[index]), bits([p.posV for p in ps]).reshape(-1, 3))
    assert np.array_equal(bits(f.size[index]), bits([p.size for p in ps]))


def draws_for(seed, n):
    random.seed(seed)
    return np.array([random.random() for _ in range(3 * n)]).reshape(n, 3)


def entry(excinfo):
    tb = traceback.extract_tb(excinfo.value.__traceback__)
    ours = [e for e in tb if e.filename == FILE]
    assert len(ours) == 1
    return ours[0].filename, ours[0].lineno, ours[0].name


@pytest.fixture(autouse=True)
def _fixed_clock(set_clock):
    return set_clock(3.0)


# --- the same numbers ----------------------------------------------------------------


class TestSameNumbers:
    @every
    @pytest.mark.parametrize("n", [0, 1, 2, 1000, 1001])
    def test_random_draws_as_the_object_function(self, effect, n):
        f = Fields.random(n, seed=n)
        ps = f.particles()
        random.seed(7)
        effect.objects(ps)
        after_objects = random.getstate()
        random.seed(7)
        assert effect.arrays(f) is None
        assert random.getstate() == after_objects
        assert_same(f, ps)

    @every
    @pytest.mark.parametrize("n", [0, 1, 1000, 1001])
    def test_draws_buffer_as_the_object_function(self, effect, n, set_random):
        f = Fields.random(n, seed=n + 1)
        ps = f.particles()
        draws = draws_for(11, n)
        random.seed(11)
        effect.objects(ps)
        counter = set_random(0.5)
        effect.arrays(f, draws=draws)
        assert counter.calls == 0
        assert_same(f, ps)

    @every
    def test_100000_particles(self, effect, set_random):
        """Both draw modes agree on every particle, and a sample of the particles
        against the object function with the sample's own draws."""
        n = 100000
        start = Fields.random(n, seed=5)
        drawn, called = start.copy(), start.copy()
        random.seed(3)
        effect.arrays(called)
        after = random.getstate()
        draws = draws_for(3, n)
        assert random.getstate() == after
        effect.arrays(drawn, draws=draws)
        assert drawn.snapshot() == called.snapshot()

        sample = np.sort(np.random.default_rng(1).choice(n, 2000, replace=False))
        sample[-1] = n - 1
        ps = start.particles(sample)
        set_random(list(draws[sample].ravel()))
        effect.objects(ps)
        assert_same(drawn, ps, sample)

    @every
    @pytest.mark.parametrize("draws", [False, True], ids=["random", "buffer"])
    def test_values_the_interpreter_handles_generically(self, effect, draws):
        """NaN and infinite fields, offsets whose squares overflow single precision or
        vanish, a lifetime of NaN: the same bits as the object function."""
        f = Fields.random(8, seed=2)
        big = np.float32(3e38)
        f.pos[0] = [np.nan, 1.0, 2.0]
        f.pos[1] = [big, -big, big]            # far enough that the offset is infinite
        f.pos[2] = [-big, big, -big]
        f.pos[3] = [0.5 + 2 ** -23, -0.25, 1.0]  # one step from MAIN
        f.pos[4] = [np.inf, 0.0, 0.0]
        f.lifetime[5] = np.nan
        f.speed[6] = np.inf
        f.size[7] = np.nan
        ps = f.particles()
        random.seed(4)
        effect.objects(ps)
        random.seed(4)
        effect.arrays(f, draws=draws_for(4, 8) if draws else None)
        assert_same(f, ps)

    @every
    @pytest.mark.parametrize("clock", [3, Fraction(7, 2), 2 ** 60 + 1, -4.75],
                             ids=["int", "fraction", "big int", "negative"])
    @pytest.mark.parametrize("draws", [False, True], ids=["random", "buffer"])
    def test_clock_values(self, effect, set_clock, clock, draws):
        f = Fields.random(50, seed=9)
        ps = f.particles()
        set_clock(clock)
        random.seed(5)
        effect.objects(ps)
        random.seed(5)
        effect.arrays(f, draws=draws_for(5, 50) if draws else None)
        assert_same(f, ps)

    @radial
    @pytest.mark.parametrize("draws", [False, True], ids=["random", "buffer"])
    def test_float_replaced_is_called_as_by_the_object_function(self, effect, draws):
        class Counting:
            def __init__(self):
                self.args = []

            def __call__(self, x):
                self.args.append(x)
                return REAL_FLOAT(x) * 1.25  # visible in the results

        f = Fields.random(40, seed=6)
        ps = f.particles()
        by_objects, by_arrays = Counting(), Counting()
        random.seed(6)
        with builtin_float(by_objects):
            effect.objects(ps)
        random.seed(6)
        with builtin_float(by_arrays):
            effect.arrays(f, draws=draws_for(6, 40) if draws else None)
        assert_same(f, ps)
        assert by_arrays.args == by_objects.args and len(by_objects.args) >= 40

    @pytest.mark.parametrize("effect", [FIRE, SMOKE], ids=repr)
    def test_fire_and_smoke_need_no_float(self, effect):
        f = Fields.random(10, seed=8)
        ps = f.particles()
        draws = draws_for(8, 10)
        random.seed(8)
        with builtin_float(None):
            effect.objects(ps)
            effect.arrays(f, draws=draws)
        assert_same(f, ps)

    @every
    def test_shared_buffers_are_read_before_written(self, effect):
        f = Fields.random(30, seed=13)
        # size[k] is speed[k + 1]: written (but by blood) before particle k + 1 reads it
        shared = np.append(f.speed, np.float32(0.75))
        f.speed, f.size = shared[:-1], shared[1:]
        f.createtime = f.lifetime
        ps = f.particles()
        draws = draws_for(13, 30)
        random.seed(13)
        effect.objects(ps)
        effect.arrays(f, draws=draws)
        assert_same(f, ps)

    @every
    def test_other_buffer_exporters(self, effect):
        """array.array and memoryview give the same results as numpy arrays."""
        f = Fields.random(6, seed=12)
        want = f.copy()
        draws = draws_for(12, 6)
        effect.arrays(want, draws=draws)
        pos = bytearray(f.pos.tobytes())
        size = array.array("f", f.size.tobytes())
        plain = Fields(memoryview(pos).cast("f", (6, 3)), array.array("f", f.speed.tobytes()),
                       memoryview(f.lifetime.tobytes()).cast("f"),
                       array.array("f", f.createtime.tobytes()), size)
        effect.arrays(plain, draws=memoryview(draws.tobytes()).cast("d", (6, 3)))
        assert bytes(pos) == want.pos.tobytes() and size.tobytes() == want.size.tobytes()

    @every
    def test_unaligned_buffers(self, effect):
        f = Fields.random(7, seed=14)
        want = f.copy()
        draws = draws_for(14, 7)
        effect.arrays(want, draws=draws)

        def unaligned(a):
            raw = bytearray(a.nbytes + 1)
            out = np.frombuffer(raw, dtype=a.dtype, offset=1).reshape(a.shape)
            out[...] = a
            assert not out.flags.aligned
            return out

        odd = Fields(*(unaligned(getattr(f, name)) for name in Fields.NAMES))
        effect.arrays(odd, draws=unaligned(draws))
        assert odd.snapshot() == want.snapshot()

    @every
    def test_keywords_and_returns_none(self, effect):
        f, g = Fields.random(3, seed=1), Fields.random(3, seed=1)
        draws = draws_for(1, 3)
        fn = getattr(emberfx, "c_particleArray%s_recalc" % effect.title)
        kw = dict(pos=g.pos, speed=g.speed, lifetime=g.lifetime, createtime=g.createtime,
                  size=g.size, pfrin=FRAME, draws=draws)
        if effect.radial:
            kw["mainpos"] = MAIN
        assert fn(**kw) is None
        effect.arrays(f, draws=draws)
        assert f.snapshot() == g.snapshot()

    def test_blood_keeps_a_read_only_size(self):
        f = Fields.random(5, seed=3)
        before = f.size.tobytes()
        f.size.setflags(write=False)
        BLOOD.arrays(f, draws=draws_for(3, 5))
        assert f.size.tobytes() == before

    @every
    def test_calls_clock_once_and_random_three_times_per_particle(self, effect, set_random,
                                                                 set_clock):
        for n, draws in [(0, None), (4, None), (0, np.zeros((0, 3))), (4, np.zeros((4, 3)))]:
            clock = set_clock(3.0)
            counter = set_random(0.25)
            effect.arrays(Fields.random(n, seed=n), draws=draws)
            assert clock.calls == 1
            assert counter.calls == (3 * n if draws is None else 0)


# --- buffers that do not fit ---------------------------------------------------------


def read_only(a):
    a = a.copy()
    a.setflags(write=False)
    return a


def strided(a):
    return np.repeat(a, 2, axis=0)[::2]


BAD = [  # argument, what, replacement made from the good array, error, words in message
    ("pos", "list", lambda a: a.tolist(), TypeError, "must be a buffer of float32, not list"),
    ("pos", "float64", lambda a: a.astype(np.float64), TypeError, "float32 items"),
    ("pos", "int32", lambda a: a.astype(np.int32), TypeError, "float32 items"),
    ("pos", "big-endian", lambda a: a.astype(">f4"), TypeError, "float32 items"),
    ("pos", "bytes", lambda a: a.tobytes(), TypeError, "float32 items"),
    ("pos", "flat", lambda a: a.ravel(), ValueError, "shape (n, 3), not (12,)"),
    ("pos", "n x 2", lambda a: a[:, :2].copy(), ValueError, "shape (n, 3), not (4, 2)"),
    ("pos", "n x 3 x 1", lambda a: a.reshape(4, 3, 1), ValueError, "shape (n, 3)"),
    ("pos", "strided", strided, ValueError, "C-contiguous"),
    ("pos", "Fortran order", np.asfortranarray, ValueError, "C-contiguous"),
    ("pos", "read-only", read_only, TypeError, "writable"),
    ("speed", "short", lambda a: a[:-1].copy(), ValueError, "4 rows"),
    ("speed", "n x 1", lambda a: a.reshape(-1, 1), ValueError, "shape (n,), not (4, 1)"),
    ("speed", "float64", lambda a: a.astype(np.float64), TypeError, "float32 items"),
    ("speed", "strided", strided, ValueError, "C-contiguous"),
    ("speed", "number", lambda a: 1.0, TypeError, "must be a buffer of float32, not float"),
    ("lifetime", "long", lambda a: np.append(a, a[:1]), ValueError, "4 rows"),
    ("lifetime", "float16", lambda a: a.astype(np.float16), TypeError, "float32 items"),
    ("createtime", "empty", lambda a: a[:0].copy(), ValueError, "4 rows"),
    ("createtime", "strided", strided, ValueError, "C-contiguous"),
    ("size", "long", lambda a: np.append(a, a), ValueError, "4 rows"),
    ("size", "int32", lambda a: a.astype(np.int32), TypeError, "float32 items"),
    ("draws", "float32", lambda d: d.astype(np.float32), TypeError, "float64 items"),
    ("draws", "list", lambda d: d.tolist(), TypeError, "must be a buffer of float64, not list"),
    ("draws", "flat", lambda d: d.ravel(), ValueError, "shape (n, 3), not (12,)"),
    ("draws", "short", lambda d: d[:-1].copy(), ValueError, "4 rows"),
    ("draws", "Fortran order", np.asfortranarray, ValueError, "C-contiguous"),
]


class TestBadBuffers:
    @every
    @pytest.mark.parametrize("arg, what, make, error, words", BAD,
                             ids=["%s %s" % (b[0], b[1]) for b in BAD])
    def test_named_and_nothing_changes(self, effect, set_random, set_clock, arg, what, make,
                                       error, words):
        f = Fields.random(4, seed=4)
        draws = draws_for(4, 4)
        if arg == "draws":
            draws = make(draws)
            bad = draws
        else:
            bad = make(getattr(f, arg))
            setattr(f, arg, bad)
        before = f.snapshot()
        bad_before = snapshot(bad)
        clock, counter = set_clock(3.0), set_random(0.5)
        with pytest.raises(error) as excinfo:
            effect.arrays(f, draws=draws)
        message = str(excinfo.value)
        assert "c_particleArray%s_recalc() argument '%s'" % (effect.title, arg) in message
        assert words in message
        assert entry(excinfo) == effect.at(effect.checks[arg])
        assert f.snapshot() == before
        assert snapshot(bad) == bad_before
        assert clock.calls == 0 and counter.calls == 0

    @pytest.mark.parametrize("effect", [FIRE, SMOKE, EXPLOSION], ids=repr)
    def test_read_only_size_where_the_effect_changes_it(self, effect):
        f = Fields.random(4, seed=4)
        f.size = read_only(f.size)
        before = f.snapshot()
        with pytest.raises(TypeError, match="argument 'size' must be a writable buffer"):
            effect.arrays(f, draws=draws_for(4, 4))
        assert f.snapshot() == before

    @every
    def test_first_bad_argument_is_named(self, effect):
        f = Fields.random(4, seed=4)
        f.speed, f.size = f.speed[:2].copy(), [1.0]
        with pytest.raises(ValueError, match="argument 'speed'"):
            effect.arrays(f)

    @every
    def test_argument_errors_of_the_parser(self, effect):
        fn = getattr(emberfx, "c_particleArray%s_recalc" % effect.title)
        with pytest.raises(TypeError) as excinfo:
            fn(np.zeros((1, 3), np.float32))
        assert all(e.filename != FILE for e in traceback.extract_tb(excinfo.tb))


# --- the effects' own errors -----------------------------------------------------------


DRAW_MODES = pytest.mark.parametrize("mode", ["random", "buffer", "buffer, float replaced"])


def run_mode(effect, f, mode, seed=0):
    draws = None if mode == "random" else draws_for(seed, len(f.speed))
    if mode == "buffer, float replaced":
        with builtin_float(lambda x: REAL_FLOAT(x)):
            return effect.arrays(f, draws=draws)
    return effect.arrays(f, draws=draws)


class TestEffectErrors:
    @radial
    @DRAW_MODES
    @pytest.mark.parametrize("what", ["distance", "lifetime", "negative zero lifetime"])
    @pytest.mark.parametrize("n, k", [(1500, 1234), (20000, 19734)], ids=["1500", "20000"])
    def test_zero_division_names_the_particle(self, effect, set_random, mode, what, n, k):
        f = Fields.random(n, seed=10)
        if what == "distance":
            f.pos[k] = MAIN
        else:
            f.lifetime[k] = 0.0 if what == "lifetime" else -0.0
        ps = f.particles()
        counter = set_random(0.5)
        with pytest.raises(ZeroDivisionError) as by_objects:
            effect.objects(ps)
        object_draws = counter.calls
        before = f.snapshot()
        counter = set_random(0.5)
        with pytest.raises(ZeroDivisionError) as excinfo:
            run_mode(effect, f, mode)
        line = effect.zero_distance if what == "distance" else effect.zero_lifetime
        assert entry(excinfo) == effect.at(line)
        assert entry(by_objects)[1] == line
        assert str(excinfo.value) == "particle %d: float division by zero" % k
        assert f.snapshot() == before
        # The object function works in batches of 1000 (and has changed the first
        # batch); the arrays are one batch: every unit direction before any update.
        assert object_draws == (3 * (k // 1000 * 1000) if what == "distance" else 3 * k)
        if mode == "random":
            assert counter.calls == (0 if what == "distance" else 3 * k)

    @every
    @pytest.mark.parametrize("call", [1, 5, 9])
    def test_failing_random_notes_the_particle(self, effect, set_random, call):
        def rnd():
            if counter.calls == call:
                raise RuntimeError("no more")
            return 0.5

        f = Fields.random(4, seed=1)
        before = f.snapshot()
        counter = set_random(rnd)
        with pytest.raises(RuntimeError, match="no more") as excinfo:
            effect.arrays(f)
        k, axis = divmod(call - 1, 3)
        assert excinfo.value.__notes__ == ["particle %d" % k]
        assert entry(excinfo) == effect.at(effect.draw_lines[axis])
        assert f.snapshot() == before

    @radial
    @pytest.mark.parametrize("mode", ["random", "buffer"])
    def test_clock_too_large_for_a_float(self, effect, set_clock, mode):
        set_clock(10 ** 400)
        f = Fields.random(3, seed=1)
        before = f.snapshot()
        with pytest.raises(OverflowError) as excinfo:
            run_mode(effect, f, mode)
        assert entry(excinfo) == effect.at(effect.zero_lifetime)
        assert str(excinfo.value).startswith("particle 0: ")
        assert f.snapshot() == before

    @radial
    def test_missing_float(self, effect):
        f = Fields.random(3, seed=1)
        before = f.snapshot()
        draws = draws_for(1, 3)
        with builtin_float(None):
            with pytest.raises(NameError) as excinfo:
                effect.arrays(f, draws=draws)
        assert entry(excinfo) == effect.at(effect.float_line)
        assert excinfo.value.__notes__ == ["particle 0"]
        assert f.snapshot() == before

    @every
    def test_a_pending_ctrl_c_ends_the_call_before_any_particle_moves(self, effect, monkeypatch):
        n = 2000  # the loops look at signals every 1000 particles
        # The clock and random() made in C: no bytecode runs that would see the signal.
        monkeypatch.setattr(emberfx, "time", types.SimpleNamespace(clock=itertools.repeat(3.0).__next__))
        draws = iter([0.5] * (3 * n))
        monkeypatch.setattr(emberfx, "random", draws.__next__)
        f = Fields.random(n, seed=1)
        before = f.snapshot()
        fn = getattr(emberfx, "c_particleArray%s_recalc" % effect.title)
        extra = (MAIN,) if effect.radial else ()
        assert stops_at_a_pending_ctrl_c(functools.partial(
            fn, f.pos, f.speed, f.lifetime, f.createtime, f.size, FRAME, *extra))
        assert operator.length_hint(draws) == 3 * n
        assert f.snapshot() == before

    @every
    def test_statements_shared_with_the_object_function(self, effect, monkeypatch):
        f = Fields.random(2, seed=1)
        before = f.snapshot()
        with pytest.raises(TypeError) as excinfo:
            effect.arrays(f, pfrin="fast")
        assert entry(excinfo) == effect.at(effect.pfrin)
        if effect.radial:
            with pytest.raises(IndexError) as excinfo:
                effect.arrays(f, mainpos=[0.0, 1.0])
            assert entry(excinfo) == effect.at(effect.main[2])
        monkeypatch.delattr(emberfx, "time")
        with pytest.raises(NameError) as excinfo:
            effect.arrays(f)
        assert entry(excinfo) == effect.at(effect.clock)
        assert f.snapshot() == before
