"""Explosion and blood in the shared recalculation frame."""
import builtins
import random
import sys
import traceback

import pytest

import emberfx
from conftest import EffectCase, innermost, module_entry
from recording import Loud, LoudList, loud_particle
from particle_model import F07, Particle, builtin_float, expected, f32, next_f32, \
    random_particles

FILE = "emberfx.cpp"
GATHER = ("x", "y", "z", "lifetime", "createtime", "dx", "dy", "dz", "squares", "root",
          "ux", "uy", "uz", "speed", "lifetime2", "createtime2", "size")


class Effect(EffectCase):
    def __init__(self, key, pfrin, main, clock, iterate, gather, age, fall, draws, store):
        super().__init__(key)
        self.pfrin, self.main, self.clock, self.iterate = pfrin, main, clock, iterate
        self.gather = dict(zip(GATHER, gather))
        self.age, self.fall, self.draws, self.store = age, fall, draws, store


EXPLOSION = Effect("explosion", 78, (81, 82, 83), 103, 104,
                   list(range(105, 118)) + list(range(122, 126)),
                   130, 133, (136, 137, 138), (149, 150, 151, 152))
BLOOD = Effect("blood", 158, (161, 162, 163), 183, 184,
               list(range(185, 198)) + list(range(202, 206)),
               210, 212, (213, 214, 215), (226, 227, 228, 229))
both = pytest.mark.parametrize("effect", [EXPLOSION, BLOOD], ids=repr)


def entry(excinfo):
    return module_entry(excinfo, FILE)


def states(ps):
    return [p.state() for p in ps]


def run(effect, ps, pfrin, mainpos, clock, draws):
    """Calls the effect and checks every particle against the independent model."""
    model = [p.copy() for p in ps]
    assert effect(ps, pfrin, mainpos) is ps
    want = expected(effect.key, model, pfrin, draws, mainpos, clock)
    assert states(ps) == [(list(pos), size) for pos, size in want]


class CountingFloat:
    """Stands in for builtins.float, recording what it is called with."""

    def __init__(self, real):
        self.real, self.args = real, []

    def __call__(self, x):
        self.args.append(x)
        return self.real(x)


@pytest.fixture(autouse=True)
def _fixed_clock(set_clock):
    return set_clock(1.0)


# --- values ---------------------------------------------------------------------------


class TestValues:
    @both
    def test_empty_ps_converts_arguments_and_calls_only_the_clock(self, effect, set_random,
                                                                  set_clock):
        log = []

        class Value:
            def __init__(self, v):
                self.v = v

            def __float__(self):
                log.append(("float", self.v))
                return self.v

        class Main:
            def __getitem__(self, i):
                log.append(("item", i))
                return Value(i + 0.0)

        counter = set_random(0.5)
        clock = set_clock(0.0)
        counting = CountingFloat(builtins.float)
        ps = []
        with builtin_float(counting):
            assert effect(ps, Value(0.5), Main()) is ps
        assert ps == []
        assert log == [("float", 0.5), ("item", 0), ("float", 0.0), ("item", 1),
                       ("float", 1.0), ("item", 2), ("float", 2.0)]
        assert clock.calls == 1 and counter.calls == 0 and counting.args == []

    @pytest.mark.parametrize("clock, falls", [
        (1.0, False),               # age 0.5 exactly
        (next_f32(0.5), True),      # the next single above 0.5
        (0.25, False),
        (2.0, True),
    ])
    def test_explosion_fall_starts_above_half(self, set_random, set_clock, clock, falls):
        set_random(0.0)
        set_clock(clock)
        p = Particle((1, 2, 3), speed=2.0, lifetime=1.0 if clock != 1.0 else 2.0,
                     createtime=0.0, size=1.0)
        age = f32(clock / p.lifetime)
        assert (age > 0.5) is falls
        EXPLOSION([p], 1.0, (0, 0, 0))
        fall = f32(-2.0 * age) if falls else 0.0
        assert p.posV == [1.0, f32(fall * 2.0 * 1.0 + 2.0), 3.0]
        assert (p.posV[1] < 2.0) is falls

    @both
    @pytest.mark.parametrize("zero", [0.0, 0])
    def test_random_zero_leaves_only_fall_and_size(self, effect, set_random, zero):
        set_random(zero)
        ps = [Particle((0.1, -2, 3.3), speed=1.5, lifetime=4.0, createtime=0.5, size=0.1),
              Particle((5, 5, 5), speed=0.5, lifetime=10.0, createtime=-1.0, size=2)]
        run(effect, ps, 1.0, (1, 1, 1), 1.0, [zero] * 6)
        assert [p.posV[0] for p in ps] == [f32(0.1), 5.0]
        assert [p.posV[2] for p in ps] == [f32(3.3), 5.0]
        if effect is EXPLOSION:  # ages 0.125 and 0.2: no fall
            assert [p.posV[1] for p in ps] == [-2.0, 5.0]
            assert [p.size for p in ps] == [f32(f32(0.1) * f32(1 - F07)), f32(2 * f32(1 - F07))]
        else:
            assert ps[0].posV[1] == f32(f32(0.125 * -5.0) * 1.5 + -2)
            assert [p.size for p in ps] == [0.10000000149011612, 2.0]

    @pytest.mark.parametrize("pfrin, factor", [(1.0, 0.30000001192092896),
                                               (2.0, f32(1 - 2 * F07)),
                                               (0, 1.0), (0.25, f32(1 - 0.25 * F07))])
    def test_explosion_sizes(self, set_random, pfrin, factor):
        set_random(0.5)
        ps = [Particle((1, 0, 0), size=1.0), Particle((1, 0, 0), size=-0.5)]
        EXPLOSION(ps, pfrin, (0, 0, 0))
        assert ps[0].size == factor
        assert ps[1].size == f32(-0.5 * f32((1 - f32(pfrin) * F07)))
        if pfrin == 2.0:
            assert -0.4 < ps[0].size < -0.39

    @pytest.mark.parametrize("size, want", [(0.1, 0.10000000149011612), (2, 2.0),
                                            (-3.3, f32(-3.3)), (True, 1.0)])
    def test_blood_size_unchanged(self, set_random, size, want):
        set_random(0.5)
        p = Particle((1, 0, 0), size=size)
        BLOOD([p], 2.0, (0, 0, 0))
        assert p.size == want and type(p.size) is float

    @both
    def test_large_createtime_rounding_becomes_the_age(self, effect, set_random, set_clock):
        """The createtime is held in single precision, the clock value is not."""
        big = 100000.3
        set_clock(big)
        set_random(0.0)
        age = f32((big - f32(big)) / 2.0)
        assert age != 0
        p = Particle((0, 7, 0), speed=1.0, lifetime=2.0, createtime=big)
        effect([p], 1.0, (0, 0, 0))
        if effect is BLOOD:
            assert p.posV == [0.0, f32(f32(age * -5.0) + 7), 0.0] and p.posV[1] < 7
        else:
            assert p.posV == [0.0, 7.0, 0.0]  # age below 0.5
            # a lifetime short enough makes the same rounding error an age above 0.5
            set_clock(big)
            p = Particle((0, 7, 0), speed=1.0, lifetime=0.004, createtime=big)
            age = f32((big - f32(big)) / f32(0.004))
            assert age > 0.5
            effect([p], 1.0, (0, 0, 0))
            assert p.posV == [0.0, f32(f32(-age) + 7), 0.0]

    @both
    def test_second_reads_of_lifetime_and_createtime_count(self, effect, set_random,
                                                          set_clock):
        """Lifetime and createtime are read twice; the second reads enter the age."""
        set_random(0.0)
        set_clock(4.0)

        class Shifting(Particle):
            reads = 0

            @property
            def lifetime(self):
                self.reads += 1
                return [1e9, 2.0][self.reads % 2 == 0]

            @lifetime.setter
            def lifetime(self, value):
                pass

        p = Shifting((0, 5, 0), speed=1.0, createtime=0.0)
        effect([p], 1.0, (0, 0, 0))
        assert p.reads == 2
        fall = f32(-1.0 * 2.0) if effect is EXPLOSION else f32(2.0 * -5.0)
        assert p.posV == [0.0, f32(fall + 5), 0.0]

    @both
    def test_direction_from_the_item_as_held(self, effect, set_random):
        """The difference is taken from the item, not from its single-precision value:
        1 + 2**-25 is 1.0 in single precision, but its difference from 1 is not 0."""
        set_random(1.0)
        p = Particle((1 + 2 ** -25, 0, 0), speed=1.0)
        assert f32(p.posV[0]) == 1.0
        effect([p], 1.0, (1, 0, 0))
        push = 3.5 if effect is EXPLOSION else 0.5
        assert p.posV[0] == f32(push + 1.0)

    @both
    def test_int_items(self, effect, set_random):
        set_random(0.25)
        ps = [Particle((2 ** 24 + 1, -3, 4), speed=2, lifetime=3, createtime=-1, size=1)]
        run(effect, ps, 1, (1, 2, 3), 1.0, [0.25] * 3)
        assert all(type(v) is float for v in ps[0].posV)

    @both
    def test_returns_ps_itself_and_tuple_ps(self, effect, set_random):
        set_random(0.5)
        ps = (Particle((1, 2, 3)), Particle((4, 5, 6)))
        run(effect, ps, 0.5, [0, 0, 0], 1.0, [0.5] * 6)
        ps = [Particle((1, 2, 3))]
        posv = ps[0].posV
        assert effect(mainpos=(0, 0, 0), ps=ps, pfrin=1) is ps and ps[0].posV is posv

    @both
    @pytest.mark.parametrize("seed", [11, 12, 13])
    def test_random_particles_against_model(self, effect, set_random, set_clock, seed):
        rng = random.Random(seed)
        ps = random_particles(rng, 300)
        draws = [rng.random() for _ in range(900)]
        mainpos = rng.choice([(0, 0, 0), [1.5, -2.25, 60.0], (rng.uniform(-9, 9), 3, 0.1)])
        pfrin = rng.choice([1 / 30, 0.25, 1.0, 2.0])
        clock = rng.uniform(0.0, 10.0)
        set_clock(clock)
        counter = set_random(list(draws))
        run(effect, ps, pfrin, mainpos, clock, draws)
        assert counter.calls == 900

    @both
    def test_float_is_the_builtin_at_every_use(self, effect, set_random, set_clock,
                                               monkeypatch):
        set_random(0.5)
        set_clock(3.0)
        # ages 3, 0.3, 0.5, -1: explosion's fall for the first only
        ps = [Particle((1, 2, 3), speed=1.1, lifetime=1.0, createtime=0.0),
              Particle((-1, 2, 0), speed=2.5, lifetime=10.0, createtime=0.0),
              Particle((0, 0, 1), lifetime=6.0, createtime=0.0),
              Particle((0, 1, 0), lifetime=1.0, createtime=4.0)]
        counting = CountingFloat(builtins.float)
        monkeypatch.setattr(emberfx, "float", lambda x: 1 / 0, raising=False)
        model = [p.copy() for p in ps]
        with builtin_float(counting):
            effect(ps, 1.0, (0, 0, 0))
        want = expected(effect.key, model, 1.0, [0.5] * 12, (0, 0, 0), 3.0)
        assert states(ps) == [(list(pos), size) for pos, size in want]
        roots = [(1 + 4 + 9) ** 0.5, (1 + 4) ** 0.5, 1.0, 1.0]
        ages = [3.0, f32(0.3), 0.5, -1.0]
        if effect is EXPLOSION:
            # the fall's argument: -speed × age formed natively in double, not rounded
            assert counting.args == roots + [-f32(1.1) * 3.0]
            assert f32(-f32(1.1) * 3.0) != -f32(1.1) * 3.0
        else:
            # the fall's argument: age × -5.0 formed natively, for every particle
            assert counting.args == roots + [age * -5.0 for age in ages]


# --- the protocol, as odd objects see it --------------------------------------------------


@both
def test_call_order_with_script_objects(effect, monkeypatch):
    """Each statement makes its interpreter calls in the documented order: the position
    items, the clock value and the random() results are objects of the script's."""
    log = []
    draws = iter([0.2, 0.6, 0.9])

    def rand():
        log.append(("random",))
        return Loud(next(draws), log)

    def logging_float(x):
        log.append(("builtin float", x))
        return real_float(x)

    class Time:
        @staticmethod
        def clock():
            log.append(("clock",))
            return Loud(4.0, log)

    real_float = builtins.float
    monkeypatch.setattr(emberfx, "random", rand)
    monkeypatch.setattr(emberfx, "time", Time)
    items = [1.0, 2.0, -2.0]
    p = loud_particle(log, dict(posV=LoudList([Loud(v, log) for v in items], log, "posV"),
                                speed=2.0, lifetime=3.0, createtime=1.0, size=0.5))
    ps = LoudList([p], log, "ps")
    with builtin_float(logging_float):
        assert effect(ps, 0.5, (0.5, 0, 0)) is ps

    model = Particle(items, speed=2.0, lifetime=3.0, createtime=1.0, size=0.5)
    (pos, size), = expected(effect.key, [model], 0.5, [0.2, 0.6, 0.9], (0.5, 0, 0), 4.0)
    diff = [0.5, 2.0, -2.0]
    root = (0.25 + 4.0 + 4.0) ** 0.5
    unit = [f32(d / root) for d in diff]
    want = [("clock",)]
    for i in range(3):
        want += [("get", "posV"), ("posV", i), ("float",)]
    want += [("get", "lifetime"), ("get", "createtime")]
    for i, main in enumerate((0.5, 0.0, 0.0)):
        want += [("get", "posV"), ("posV", i), ("sub", main), ("float",)]
    want += [("builtin float", root)]
    want += [("get", a) for a in ("speed", "lifetime", "createtime", "size")]
    want += [("sub", 1.0), ("truediv", 3.0), ("float",)]  # age 1.0: both effects fall
    if effect is EXPLOSION:
        want += [("builtin float", -2.0 * 1.0)]
        factors = [unit[0] * 3.5, unit[1] * 3.5, unit[2] * 3.5]
    else:
        want += [("builtin float", 1.0 * -5.0)]
        factors = [0.5 * unit[0], 0.25 * unit[1], 0.5 * unit[2]]
    for factor in factors:
        want += [("random",), ("rmul", factor), ("float",)]
    for i in range(3):
        want += [("ps", 0), ("get", "posV"), ("posV set", i, pos[i])]
    want += [("ps", 0), ("setattr", "size", size)]
    # the clock call comes first: it is before the gather loop
    assert log == want


# --- failures ---------------------------------------------------------------------------


class TestFailures:
    @both
    @pytest.mark.parametrize("on_main, mainpos", [
        ((1.5, 2, 3), [1.5, 2.0, 3.0]),
        ((1e-50, 0, -1e-46), (0, 0, 0)),  # differences that are 0 in single precision
    ])
    def test_particle_on_mainpos(self, effect, set_random, on_main, mainpos):
        counter = set_random(0.5)
        ps = [Particle((1, 2, 3)), Particle(on_main), Particle((9, 9, 9))]
        before = states(ps)
        with pytest.raises(ZeroDivisionError) as e:
            effect(ps, 1, mainpos)
        assert innermost(e) == effect.at(effect.gather["ux"])
        assert innermost(e)[1] == {EXPLOSION: 115, BLOOD: 195}[effect]
        assert states(ps) == before and counter.calls == 0

    @both
    @pytest.mark.parametrize("lifetime", [0, 0.0, 1e-50])
    def test_zero_lifetime(self, effect, set_random, lifetime):
        counter = set_random(0.5)
        ps = [Particle((1, 2, 3)), Particle((4, 5, 6), lifetime=lifetime), Particle((7, 8, 9))]
        before = states(ps)
        with pytest.raises(ZeroDivisionError) as e:
            effect(ps, 1, [0, 0, 0])
        assert innermost(e) == effect.at(effect.age)
        assert innermost(e)[1] == {EXPLOSION: 130, BLOOD: 210}[effect]
        assert states(ps) == before
        assert counter.calls == 3  # the first particle's update ran

    @both
    @pytest.mark.parametrize("mainpos, line, error", [
        ([0, 0], 2, IndexError),
        ((), 0, IndexError),
        ([0, "1", 0], 1, TypeError),
        (None, 0, TypeError),
        ({0: 1, 1: 2, 2: 3}, None, None),
    ])
    def test_mainpos(self, effect, set_clock, mainpos, line, error):
        clock = set_clock(0.0)
        if error is None:
            assert effect([], 1, mainpos) == []
            return
        with pytest.raises(error) as e:
            effect([Particle()], 1, mainpos)
        assert innermost(e) == effect.at(effect.main[line])
        assert clock.calls == 0

    def test_mainpos_with_two_items_lines(self):
        for effect, line in ((EXPLOSION, 83), (BLOOD, 163)):
            with pytest.raises(IndexError) as e:
                effect([], 1, (1, 2))
            assert innermost(e) == effect.at(line)

    @both
    def test_missing_builtin_float(self, effect, set_random):
        counter = set_random(0.5)
        ps = [Particle((1, 2, 3))]
        with builtin_float(None):
            assert effect([], 1, (0, 0, 0)) == []
            with pytest.raises(NameError) as e:
                effect(ps, 1, (0, 0, 0))
        assert e.value.args == ("float",)
        assert innermost(e) == effect.at(effect.gather["root"])
        assert innermost(e)[1] == {EXPLOSION: 114, BLOOD: 194}[effect]
        assert ps[0].state() == ([1, 2, 3], 1.0) and counter.calls == 0

    @both
    def test_builtin_float_removed_during_the_update(self, effect, set_random, set_clock):
        """random() removes builtins.float: the next particle's fall term fails."""
        set_clock(5.0)  # every age above 0.5

        def values():
            builtins.__dict__.pop("float", None)
            return 0.5

        counter = set_random(values)
        ps = [Particle((1, 2, 3)), Particle((4, 5, 6))]
        before = states(ps)
        with builtin_float(builtins.float):
            with pytest.raises(NameError) as e:
                effect(ps, 1, (0, 0, 0))
        assert e.value.args == ("float",)
        assert innermost(e) == effect.at(effect.fall)
        assert counter.calls == 3 and states(ps) == before

    @both
    @pytest.mark.parametrize("field, value, error", [
        ("posV", None, AttributeError),
        ("x", "1", TypeError),
        ("z", [1, 2], IndexError),
        ("lifetime", None, AttributeError),
        ("createtime", "0", TypeError),
        ("dy", 1j, TypeError),
        ("speed", None, AttributeError),
        ("speed", "fast", TypeError),
        ("size", None, AttributeError),
    ])
    def test_gather_failures_change_nothing(self, effect, set_random, field, value, error):
        counter = set_random(0.5)
        ps = [Particle((1, 2, 3)), Particle((4, 5, 6)), Particle((7, 8, 9))]
        bad = ps[1]
        if field == "z":
            bad.posV = value
        elif field == "x":
            bad.posV[0] = value
        elif field == "dy":
            bad.posV[1] = value  # converts nowhere: fails at the first conversion
            field = "y"
        elif value is None:
            delattr(bad, field)
        else:
            setattr(bad, field, value)
        before = states([ps[0], ps[2]])
        with pytest.raises(error) as e:
            effect(ps, 1, (0, 0, 0))
        assert innermost(e) == effect.at(effect.gather["x" if field == "posV" else field])
        assert states([ps[0], ps[2]]) == before and counter.calls == 0

    @both
    def test_difference_that_does_not_convert(self, effect):
        class Item(float):
            """Converts, but its difference from the main position does not."""

            def __sub__(self, other):
                return "far"

        ps = [Particle((1, Item(2), 3))]
        with pytest.raises(TypeError) as e:
            effect(ps, 1, (0, 0, 0))
        assert innermost(e) == effect.at(effect.gather["dy"])

    @both
    def test_deleted_time_and_random(self, effect, monkeypatch, set_random):
        monkeypatch.delattr(emberfx, "time")
        for ps in ([], [Particle((1, 2, 3))]):
            with pytest.raises(NameError) as e:
                effect(ps, 1, (0, 0, 0))
            assert e.value.args == ("time",)
            assert innermost(e) == effect.at(effect.clock)
        monkeypatch.undo()
        monkeypatch.delattr(emberfx, "random")
        with pytest.raises(NameError) as e:
            effect([Particle((1, 2, 3))], 1, (0, 0, 0))
        assert e.value.args == ("random",)
        assert innermost(e) == effect.at(effect.draws[0])

    @both
    @pytest.mark.parametrize("call", [1, 2, 3, 4])
    def test_random_failures_report_their_axis(self, effect, set_random, call):
        def values():
            if counter.calls == call:
                return "x"
            return 0.5

        counter = set_random(values)
        ps = [Particle((1, 2, 3)), Particle((4, 5, 6))]
        before = states(ps)
        with pytest.raises(TypeError) as e:
            effect(ps, 1, (0, 0, 0))
        assert innermost(e) == effect.at(effect.draws[(call - 1) % 3])
        assert states(ps) == before and counter.calls == call

    @both
    def test_clock_value_that_cannot_subtract(self, effect, set_clock):
        set_clock("later")
        assert effect([], 1, (0, 0, 0)) == []
        with pytest.raises(TypeError) as e:
            effect([Particle((1, 2, 3))], 1, (0, 0, 0))
        assert innermost(e) == effect.at(effect.age)

    @both
    def test_pfrin_and_ps(self, effect, set_clock):
        clock = set_clock(0.0)
        with pytest.raises(TypeError) as e:
            effect([], "1", (0, 0, 0))
        assert innermost(e) == effect.at(effect.pfrin) and clock.calls == 0
        with pytest.raises(TypeError) as e:
            effect(None, 1, (0, 0, 0))
        assert innermost(e) == effect.at(effect.iterate) and clock.calls == 1

    @both
    def test_argument_errors_have_no_entry(self, effect):
        with pytest.raises(TypeError) as e:
            effect([], 1)
        assert all(t.filename != FILE for t in traceback.extract_tb(e.value.__traceback__))
        with pytest.raises(TypeError):
            effect([], 1, (0, 0, 0), 4)


# --- reference counts -------------------------------------------------------------------------


@both
def test_reference_counts(effect, set_random):
    set_random(0.5)
    speed = float("1.25")
    items = [float("1.5"), float("2.5"), float("3.5")]
    good = [Particle(items, speed=speed) for _ in range(3)]
    pfrin = float("0.125")
    mainpos = [float("0.5"), float("0"), float("-1")]
    on_main = [Particle((0.5, 0, -1))]
    zero_life = [Particle((1, 1, 1), lifetime=0.0)]
    bad_store = [Particle((1.0, 2.0, 3.0))]
    bad_store[0].posV = (1.0, 2.0, 3.0)
    objects = ([good, pfrin, speed, mainpos, on_main, zero_life, bad_store] + good
               + items + mainpos)
    failing = ((on_main, pfrin, mainpos), (zero_life, pfrin, mainpos),
               (bad_store, pfrin, mainpos), (good, pfrin, mainpos[:2]), (good, "x", mainpos))

    def reset():
        for particle in good:
            particle.posV = list(items)

    counts = [sys.getrefcount(o) for o in objects]
    for _ in range(1000):
        reset()
        effect(good, pfrin, mainpos)
        for args in failing:
            with pytest.raises((TypeError, ZeroDivisionError, IndexError)):
                effect(*args)
    # what the last successful call stored is held by the particles alone
    stored = [[sys.getrefcount(good[k].posV[i]) for i in range(3)]
              + [sys.getrefcount(good[k].size)] for k in range(len(good))]
    assert stored == [[2, 2, 2, 2]] * len(good)
    reset()
    del args
    assert [sys.getrefcount(o) for o in objects] == counts
