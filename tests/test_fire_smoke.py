"""Fire and smoke in the shared recalculation frame."""
import random
import sys

import pytest

import emberfx
from conftest import EffectCase, innermost, module_entry
from recording import Loud, LoudList, loud_particle
from particle_model import F02, F03, F07, Particle, expected, f32, random_particles

FILE = "emberfx.cpp"


class Effect(EffectCase):
    def __init__(self, key, pfrin, clock, iterate, gather, draws, store):
        super().__init__(key)
        self.pfrin, self.clock, self.iterate = pfrin, clock, iterate
        # posV 0, 1, 2, speed, lifetime, createtime, size
        self.gather = dict(zip(("x", "y", "z", "speed", "lifetime", "createtime", "size"),
                               gather))
        self.draws = draws
        self.store = store


FIRE = Effect("fire", 24, 44, 45, range(46, 53), (56, 57, 58), (69, 70, 71, 72))
SMOKE = Effect("smoke", 235, 255, 256, range(257, 264), (267, 268, 269), (283, 284, 285, 286))
both = pytest.mark.parametrize("effect", [FIRE, SMOKE], ids=repr)


def entry(excinfo):
    return module_entry(excinfo, FILE)


def run(effect, ps, pfrin, draws):
    """Calls the effect and checks every particle against the independent model."""
    model = [p.copy() for p in ps]
    assert effect(ps, pfrin) is ps
    want = expected(effect.key, model, pfrin, draws)
    assert [p.state() for p in ps] == [(list(pos), size) for pos, size in want]


@pytest.fixture(autouse=True)
def _fixed_clock(set_clock):
    return set_clock(0.0)


# --- values ---------------------------------------------------------------------------


class TestValues:
    def test_fire_random_half(self, set_random):
        set_random(0.5)
        p = Particle((0, 0, 0), speed=1, size=1)
        FIRE([p], 1)
        assert p.posV == [0.4000000059604645, f32(1.1), 0.10000000149011612]
        assert p.posV[1] == f32(1 + 0.10000000149011612)
        assert p.size == 0.30000001192092896 == f32(1 - F07)

    def test_smoke_random_half(self, set_random):
        set_random(0.5)
        p = Particle((0, 0, 0), speed=1, size=1)
        SMOKE([p], 1)
        assert p.posV == [0.10000000149011612, f32(1.1), 0.10000000149011612]
        assert p.size == 1.0

    def test_fire_random_zero_jitter_is_slightly_negative(self, set_random):
        set_random(0.0)
        jitter = f32(0.1 - 0.5 * F02)
        assert -1e-8 < jitter < 0
        p = Particle((0, 0, 0), speed=1, size=1)
        FIRE([p], 1)
        assert p.posV == [f32(F03 + jitter), f32(1.0 + jitter), jitter]

    @both
    @pytest.mark.parametrize("u", [0.5, 0.0, 0.999, 0, 1])
    @pytest.mark.parametrize("pfrin", [0, 0.25, 1, 2.0, 1 / 30])
    def test_intervals_and_draws(self, effect, set_random, u, pfrin):
        set_random(u)
        ps = [Particle((0.1, 2, -3.7), speed=1.5, size=s) for s in (2.0, 1.0, 0.5, -1.0)]
        run(effect, ps, pfrin, [u] * 12)

    @both
    def test_interval_zero_keeps_positions(self, effect, set_random):
        counter = set_random(0.3)
        ps = [Particle((0.1, 2, 3), speed=2.0, size=0.5), Particle((1, 2, 3), size=3.0)]
        effect(ps, 0)
        assert [p.posV for p in ps] == [[0.10000000149011612, 2.0, 3.0], [1.0, 2.0, 3.0]]
        assert counter.calls == 6
        if effect is FIRE:
            assert [p.size for p in ps] == [0.5, 3.0]
        else:
            assert [p.size for p in ps] == [f32(0.5 * 1.005), 3.0]

    @pytest.mark.parametrize("pfrin, size, want", [
        (2, 1, f32(1 - 2 * F07)),
        (0.25, 2, f32((1 - 0.25 * F07) * 2)),
        (1, 1, 0.30000001192092896),
        (1 / F07, 1, f32((1 - f32(1 / F07) * F07) * 1)),
    ])
    def test_fire_shrinking(self, set_random, pfrin, size, want):
        set_random(0.5)
        p = Particle(size=size)
        FIRE([p], pfrin)
        assert p.size == want
        if pfrin == 2:
            assert -0.4 < p.size < -0.39
        if pfrin == 0.25:
            assert 1.64 < p.size < 1.65

    @pytest.mark.parametrize("size, want", [
        (0.5, f32(0.5 * 1.005)),
        (0.999, f32(f32(0.999) * 1.005)),
        (1.0, 1.0),
        (2.0, 2.0),
        (-1.0, f32(-1.005)),
        (2, 2.0),
        (float("nan"), None),
    ])
    def test_smoke_size_growth(self, set_random, size, want):
        set_random(0.5)
        p = Particle(size=size)
        SMOKE([p], 1)
        if want is None:
            assert p.size != p.size
        else:
            assert p.size == want and type(p.size) is float

    def test_smoke_size_just_below_one_passes_one_and_stays(self, set_random):
        set_random(0.5)
        size = 0.999
        assert 1 / 1.005 < size < 1
        p = Particle(size=size)
        SMOKE([p], 1)
        assert p.size == f32(f32(size) * 1.005) > 1
        first = p.size
        SMOKE([p], 1)
        assert p.size == first

    @both
    def test_int_posv_comes_back_as_floats(self, effect, set_random):
        set_random(0.5)
        p = Particle((1, 2, 3), speed=0, size=1)
        effect([p], 1)
        assert p.posV == [1.0, 2.0, 3.0]
        assert all(type(v) is float for v in p.posV) and type(p.size) is float

    @both
    def test_speed_zero_keeps_position(self, effect, set_random):
        set_random(0.7)
        p = Particle((0.1, 2, 3), speed=0)
        effect([p], 1)
        assert p.posV == [0.10000000149011612, 2.0, 3.0]

    @both
    def test_integer_pfrin(self, effect, set_random):
        set_random(0.25)
        a, b = Particle((1, 2, 3), speed=2, size=0.5), Particle((1, 2, 3), speed=2, size=0.5)
        effect([a], 1)
        effect([b], 1.0)
        assert a.state() == b.state()

    @both
    def test_returns_ps_itself_with_new_floats(self, effect, set_random):
        set_random(0.5)
        old = [1.5, 2.5, 3.5]
        p = Particle(list(old), speed=0, size=0.5)
        posv = p.posV
        items = list(p.posV)
        size = p.size
        ps = [p]
        assert effect(ps, 0) is ps
        assert ps == [p] and p.posV is posv
        assert p.posV == old
        assert all(new is not was for new, was in zip(p.posV, items))
        assert p.size is not size

    @both
    def test_tuple_ps(self, effect, set_random):
        set_random(0.5)
        ps = (Particle((1, 2, 3)), Particle((4, 5, 6)))
        run(effect, ps, 0.5, [0.5] * 6)
        assert ps[0].posV != [1, 2, 3] and ps[1].posV != [4, 5, 6]

    @both
    def test_keywords(self, effect, set_random):
        set_random(0.5)
        ps = [Particle()]
        assert effect(pfrin=1, ps=ps) is ps

    @both
    @pytest.mark.parametrize("seed", [1, 2, 3])
    def test_random_particles_against_model(self, effect, set_random, seed):
        rng = random.Random(seed)
        ps = random_particles(rng, 300)
        copies = random_particles(random.Random(seed), 300)
        draws = [rng.random() for _ in range(900)]
        pfrin = rng.choice([1 / 30, 0.25, 1.0, 2.0])
        counter = set_random(list(draws))
        effect(ps, pfrin)
        assert counter.calls == 900
        want = expected(effect.key, copies, pfrin, draws)
        assert [p.state() for p in ps] == [(list(pos), size) for pos, size in want]


# --- the protocol, as odd objects see it --------------------------------------------------


@both
def test_call_order_with_script_objects(effect, monkeypatch):
    """Each statement makes its interpreter calls in the documented order."""
    log = []
    draws = iter([0.2, 0.6, 0.9])

    def rand():
        log.append(("random",))
        return Loud(next(draws), log)

    monkeypatch.setattr(emberfx, "random", rand)
    p = loud_particle(log, dict(posV=LoudList([1, 2, 3], log, "posV"), speed=2.0,
                                lifetime=1.0, createtime=0.0, size=0.5))
    ps = LoudList([p], log, "ps")
    assert effect(ps, 0.5) is ps
    scale = F02 if effect is FIRE else f32(0.4)
    gather = []
    for i in range(3):
        gather += [("get", "posV"), ("posV", i)]
    gather += [("get", a) for a in ("speed", "lifetime", "createtime", "size")]
    update = []
    for _ in range(3):
        update += [("random",), ("sub", 0.5), ("mul", scale), ("radd", 0.1), ("float",)]
    model = Particle((1, 2, 3), speed=2.0, size=0.5)
    (pos, size), = expected(effect.key, [model], 0.5, [0.2, 0.6, 0.9])
    store = []
    for i in range(3):
        store += [("ps", 0), ("get", "posV"), ("posV set", i, pos[i])]
    store += [("ps", 0), ("setattr", "size", size)]
    assert log == gather + update + store


# --- failures ---------------------------------------------------------------------------


def states(ps):
    return [p.state() for p in ps]


class TestFailures:
    @both
    @pytest.mark.parametrize("field, value, error", [
        ("posV", None, AttributeError),
        ("x", "1", TypeError),
        ("z", [1, 2], IndexError),
        ("speed", None, AttributeError),
        ("speed", "fast", TypeError),
        ("lifetime", None, AttributeError),
        ("createtime", [], TypeError),
        ("size", None, AttributeError),
    ])
    def test_gather_failures_change_nothing(self, effect, set_random, field, value, error):
        counter = set_random(0.5)
        ps = [Particle((1, 2, 3)), Particle((4, 5, 6)), Particle()]
        bad = ps[1]
        if field == "z":
            bad.posV = value
        elif field == "x":
            bad.posV[0] = value
        elif value is None:
            delattr(bad, field)
        else:
            setattr(bad, field, value)
        before = states([ps[0], ps[2]])
        with pytest.raises(error) as e:
            effect(ps, 1)
        assert innermost(e) == effect.at(effect.gather["x" if field == "posV" else field])
        assert states([ps[0], ps[2]]) == before
        assert counter.calls == 0

    @both
    def test_missing_lifetime(self, effect, set_random):
        set_random(0.5)
        ps = [Particle(), Particle()]
        del ps[1].lifetime
        with pytest.raises(AttributeError) as e:
            effect(ps, 1)
        assert innermost(e) == effect.at(effect.gather["lifetime"])
        assert innermost(e)[1] == {FIRE: 50, SMOKE: 261}[effect]
        assert states(ps) == [([0.0, 0.0, 0.0], 1.0)] * 2

    @both
    def test_size_that_cannot_be_set(self, effect, set_random):
        set_random(0.5)

        class Frozen(Particle):
            def __setattr__(self, name, value):
                if name == "size" and hasattr(self, "size"):
                    raise AttributeError("frozen")
                super().__setattr__(name, value)

        ps = [Particle((1, 2, 3)), Frozen((4, 5, 6)), Particle((7, 8, 9))]
        with pytest.raises(AttributeError, match="frozen") as e:
            effect(ps, 1)
        assert entry(e) == effect.at(effect.store[3])
        assert ps[1].posV != [4, 5, 6] and ps[1].size == 1.0  # posV written, size not
        assert ps[2].state() == ([7, 8, 9], 1.0)

    @both
    @pytest.mark.parametrize("value", ["0.5", None, {0.5}])
    def test_random_not_a_number(self, effect, set_random, value):
        counter = set_random(value)
        ps = [Particle((1, 2, 3)), Particle()]
        with pytest.raises(TypeError) as e:
            effect(ps, 1)
        assert innermost(e) == effect.at(effect.draws[0])
        assert counter.calls == 1
        assert states(ps) == [([1, 2, 3], 1.0), ([0.0, 0.0, 0.0], 1.0)]

    @both
    @pytest.mark.parametrize("call", [1, 2, 3, 5])
    def test_random_raising_reports_its_axis(self, effect, set_random, call):
        def values():
            if counter.calls == call:
                raise KeyError("draw")
            return 0.5

        counter = set_random(values)
        ps = [Particle(), Particle()]
        with pytest.raises(KeyError) as e:
            effect(ps, 1)
        assert entry(e) == effect.at(effect.draws[(call - 1) % 3])
        assert counter.calls == call
        assert states(ps) == [([0.0, 0.0, 0.0], 1.0)] * 2

    @both
    @pytest.mark.parametrize("ps", [[], [Particle()]])
    def test_deleted_time(self, effect, monkeypatch, set_random, ps):
        counter = set_random(0.5)
        monkeypatch.delattr(emberfx, "time")
        with pytest.raises(NameError) as e:
            effect(ps, 1)
        assert e.value.args == ("time",)
        assert innermost(e) == effect.at(effect.clock)
        assert counter.calls == 0
        monkeypatch.undo()
        assert effect(ps, 1) is ps

    @both
    def test_time_without_clock(self, effect, monkeypatch):
        monkeypatch.setattr(emberfx, "time", object())
        with pytest.raises(AttributeError) as e:
            effect([], 1)
        assert innermost(e) == effect.at(effect.clock)

    @both
    def test_deleted_random(self, effect, monkeypatch):
        monkeypatch.delattr(emberfx, "random")
        ps = [Particle()]
        assert effect([], 1) == []
        with pytest.raises(NameError) as e:
            effect(ps, 1)
        assert e.value.args == ("random",)
        assert innermost(e) == effect.at(effect.draws[0])
        assert innermost(e)[1] == {FIRE: 56, SMOKE: 267}[effect]

    @both
    @pytest.mark.parametrize("pfrin", ["1", None, [1]])
    def test_pfrin_fails_before_the_clock(self, effect, set_clock, pfrin):
        clock = set_clock(0.0)
        with pytest.raises(TypeError) as e:
            effect([Particle()], pfrin)
        assert innermost(e) == effect.at(effect.pfrin)
        assert clock.calls == 0

    @both
    def test_ps_not_iterable(self, effect, set_clock):
        clock = set_clock()
        with pytest.raises(TypeError) as e:
            effect(5, 1)
        assert innermost(e) == effect.at(effect.iterate)
        assert clock.calls == 1

    @both
    def test_missing_argument_has_no_entry(self, effect):
        with pytest.raises(TypeError) as e:
            effect([])
        assert all(entry.filename != FILE
                   for entry in __import__("traceback").extract_tb(e.value.__traceback__))


# --- reference counts -------------------------------------------------------------------------


@both
def test_reference_counts(effect, set_random):
    set_random(0.5)
    speed = float("1.25")
    items = [float("1.5"), float("2.5"), float("3.5")]
    good = [Particle(items, speed=speed) for _ in range(3)]
    pfrin = float("0.125")
    bad_field = [Particle(), Particle(speed="x")]
    bad_store = [Particle()]
    bad_store[0].posV = (1.0, 2.0, 3.0)
    gen_items = [Particle()]
    objects = [good, pfrin, speed, bad_field, bad_store, gen_items] + good + items

    def reset():
        for particle in good:
            particle.posV = list(items)

    counts = [sys.getrefcount(o) for o in objects]
    for _ in range(1000):
        reset()
        effect(good, pfrin)
        for ps in (bad_field, bad_store, iter(gen_items), 7):
            with pytest.raises((TypeError, AttributeError)):
                effect(ps, pfrin)
        with pytest.raises(TypeError):
            effect(good, "x")
    # what the last successful call stored is held by the particles alone
    stored = [[sys.getrefcount(good[k].posV[i]) for i in range(3)]
              + [sys.getrefcount(good[k].size)] for k in range(len(good))]
    assert stored == [[2, 2, 2, 2]] * len(good)
    reset()
    del ps
    assert [sys.getrefcount(o) for o in objects] == counts
