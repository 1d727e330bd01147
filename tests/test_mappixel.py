import builtins
import cmath
import math
import random
import sys
import traceback
import types
from fractions import Fraction

import pytest

import landshade
from conftest import innermost
from landshade_model import PI, Kind, f32, map_pixel as model, random_kind, random_normal

F = "landshade.c_MapPixel"
UP, DOWN = (0.0, 1.0, 0.0), (0.0, -1.0, 0.0)
TILTED = (0.6, 0.8, 0.0)
snow, grass, rock = landshade.snow, landshade.grass, landshade.rock


def pixel(h, normal=UP, dlight=DOWN, terrains=(), **kw):
    return landshade.c_MapPixel(h, list(normal), list(dlight), terrains, **kw)


class Boom(Exception):
    pass


def fails_at(line, error, call, *args):
    """Calls, expecting `error` with the module's entry at `line` (innermost, unless
    the error came from script code that the function called)."""
    with pytest.raises(error) as exc:
        call(*args)
    entries = [e for e in traceback.extract_tb(exc.tb) if e.filename == "landshade.cpp"]
    assert [(e.lineno, e.name) for e in entries] == [(line, F)]
    if exc.type is not Boom:
        assert innermost(exc) == ("landshade.cpp", line, F)
    return exc.value


class TestResults:
    @pytest.mark.parametrize("h, dlight, light", [
        (15, DOWN, 1.1),              # dot -1: not clamped, 1 + 0.1
        (15, UP, 0.1),                # light from below: clamped to 0
        (15, (0, -2, 0), 1.1),        # dot -2: clamped to 1
        (15, (0.0, 0.5, 0.0), 0.1),   # dot 0.5: clamped to 0
        (31 - 1e-9, DOWN, 1.1),       # just inside the fade margin
    ])
    def test_snow_alone_is_white_times_the_light(self, h, dlight, light):
        result = pixel(h, dlight=dlight, terrains=[snow])
        assert all(type(v) is float for v in result)
        if h == 15:
            assert result == [255 * f32(light)] * 3
        assert result == model(h, UP, dlight, [snow])

    def test_presets_blend_by_weight(self):
        # grass weight 1.0, rock 0.75 (its band bottom 0.5 lies above h), snow skipped
        result = pixel(0.25, terrains=[grass, rock, snow])
        shares = 1.0 / 1.75, 0.75 / 1.75
        expected = [f32(f32(f32(g * shares[0]) + r * shares[1]) * 1.1) * 255
                    for g, r in zip((0.7764705, 0.76862745, 0.2705882), (0.6, 0.6, 0.6))]
        assert result == expected
        assert 196 < result[0] < 197 and 195 < result[1] < 196 and 115 < result[2] < 116

    @pytest.mark.parametrize("terrains, h", [
        ([], 1), ([snow], 31.5), ([snow], 4 - 1e-9), ([grass], -1.5), ([grass, rock, snow], 40)])
    def test_nothing_contributes(self, terrains, h):
        assert pixel(h, terrains=terrains) == [0.0, 0.0, 0.0]

    def test_zero_weight_total_divides_by_zero(self):
        # 31 is band top plus fade: snow contributes with weight 0.0
        fails_at(179, ZeroDivisionError, pixel, 31, UP, DOWN, [snow])

    def test_a_terrain_listed_twice_gives_its_colour_once(self):
        assert pixel(15, terrains=[snow, snow]) == pixel(15, terrains=[snow])

    def test_slope_band_in_either_order(self):
        normal = [math.sin(0.7), math.cos(0.7), 0.0]   # 40 degrees
        ends = [Kind([0, 10], [0, 0], s, [0.2, 0.5, 0.9]) for s in ([30, 45, 10], [45, 30, 10])]
        results = [pixel(5, normal, DOWN, [k]) for k in ends]
        assert results[0] == results[1] != [0.0, 0.0, 0.0]

    def test_horizontal_length_on_the_threshold_takes_no_root(self, monkeypatch):
        x = math.sqrt(0.00001)
        assert f32(x * x) == 9.999999747378752e-06
        monkeypatch.delattr(landshade, "sqrt")
        normal = [x, 1.0, 0.0]
        assert pixel(5, normal, DOWN, [rock, snow]) == model(5, normal, DOWN, [rock, snow])
        fails_at(65, NameError, pixel, 5, TILTED, DOWN, [rock])

    def test_ints_fractions_and_float_subclasses_use_the_generic_arithmetic(self):
        class F64(float):
            pass

        rng = random.Random(5)
        for _ in range(40):
            kinds = [random_kind(rng) for _ in range(3)]
            for k in kinds:
                k.skew, k.elv_max, k.r = Fraction(k.skew), Fraction(k.elv_max), F64(k.r)
            normal = [F64(v) for v in random_normal(rng, 0.5)]
            h = Fraction(rng.randint(-20, 140), 4)
            try:
                expected = model(h, normal, DOWN, kinds)
            except ZeroDivisionError:
                continue
            assert pixel(h, normal, DOWN, kinds) == expected


def random_cases(count, seed):
    rng = random.Random(seed)
    for _ in range(count):
        kinds = [rng.choice([grass, rock, snow, random_kind(rng)]) for _ in range(rng.randint(1, 4))]
        h = rng.choice([rng.uniform(-3, 35), rng.randint(-3, 35), rng.uniform(-0.5, 1.5)])
        yield h, random_normal(rng), random_normal(rng), kinds


def outcome(fn, *args, **kw):
    try:
        return fn(*args, **kw)
    except ZeroDivisionError:
        return ZeroDivisionError


def python_cos(x):
    return math.cos(x)


def python_dot(a, b):
    return a[0] * b[0] + a[1] * b[1] + a[2] * b[2]


class TestAgainstTheModel:
    @pytest.mark.parametrize("rebind", [
        {},
        {"cos": python_cos, "sin": lambda x: math.sin(x), "sqrt": lambda x: math.sqrt(x)},
        {"dot": python_dot},
    ], ids=["standard", "python math", "python dot"])
    def test_random_pixels(self, monkeypatch, rebind):
        for name, fn in rebind.items():
            monkeypatch.setattr(landshade, name, fn)
        for h, normal, dlight, kinds in random_cases(300, 11):
            assert outcome(landshade.c_MapPixel, h, list(normal), dlight, kinds) == \
                outcome(model, h, normal, dlight, kinds)

    def test_a_rebound_builtin_is_called_not_recognised(self, monkeypatch):
        monkeypatch.setattr(landshade, "cos", math.sin)
        for h, normal, dlight, kinds in random_cases(50, 12):
            assert outcome(landshade.c_MapPixel, h, list(normal), dlight, kinds) == \
                outcome(model, h, normal, dlight, kinds, cos=math.sin)
        monkeypatch.setattr(landshade, "cos", cmath.cos)   # a complex cosine
        fails_at(106, TypeError, pixel, 5, TILTED, DOWN, [rock])


class Recorder:
    """A terrain kind that records every attribute read."""

    def __init__(self, kind, log):
        for name, value in vars(kind).items():
            object.__setattr__(self, name, value)
        object.__setattr__(self, "log", log)

    def __getattribute__(self, name):
        object.__getattribute__(self, "log").append(name)
        return object.__getattribute__(self, name)


class LoggingList(list):
    def __init__(self, items, log, tag):
        super().__init__(items)
        self.log, self.tag = log, tag

    def __getitem__(self, i):
        self.log.append((self.tag, "get", i))
        return super().__getitem__(i)

    def __setitem__(self, i, v):
        self.log.append((self.tag, "set", i))
        super().__setitem__(i, v)


class TestWhatScriptsSee:
    def test_attribute_reads_of_a_contributing_and_a_skipped_terrain(self):
        log = []
        pixel(0.25, terrains=[Recorder(grass, log), Recorder(snow, log)])
        assert log == ["elv_max", "elv_min", "skewAzimuth", "skewAzimuth", "skew", "skew",
                       "release", "sloperelease", "slopeMin", "slopeMax", "r", "g", "b",
                       "elv_max", "elv_min", "skewAzimuth", "skewAzimuth", "skew", "skew",
                       "release"]

    @pytest.mark.parametrize("h", [5, -5])   # skipped at line 106, at line 108
    def test_a_skipped_terrain_needs_no_slope_or_colour(self, h):
        partial = types.SimpleNamespace(elv_max=1, elv_min=0, skewAzimuth=0, skew=0, release=1)
        assert pixel(h, terrains=[partial]) == [0.0, 0.0, 0.0]

    def test_item_reads_and_write_backs(self):
        log = []
        normal, dlight = LoggingList(TILTED, log, "n"), LoggingList(DOWN, log, "l")
        landshade.c_MapPixel(3, normal, dlight, [rock, Kind([90, 91], [0, 0], [0, 90, 10], [1, 1, 1])])
        ops = [(t, op, i) for t in "ln" for op, i in [("get", 0), ("set", 0), ("get", 1),
                                                    ("set", 1), ("get", 2), ("set", 2)]]
        per_terrain = [("n", "get", 0), ("n", "get", 2)]
        assert log == (ops + [("n", "get", 1)] + [("n", "get", 0)] * 2 + [("n", "get", 2)] * 2
                       + per_terrain * 2 + [("n", "get", i) for i in range(3)]
                       + [("l", "get", i) for i in range(3)])

    def test_items_are_stored_back_unchanged(self):
        normal, dlight = [0, 1.0, Fraction(0)], [0, -1, 0.0]
        before = [id(v) for v in normal + dlight]
        landshade.c_MapPixel(15, normal, dlight, [snow])
        assert [id(v) for v in normal + dlight] == before

    def test_calls_of_the_globals_and_float(self, monkeypatch):
        calls = []

        def recording(name, fn):
            def call(*args):
                calls.append((name, args))
                return fn(*args)
            return call

        for name in ("cos", "sin", "sqrt", "dot"):
            monkeypatch.setattr(landshade, name, recording(name, getattr(landshade, name)))
        monkeypatch.setattr(builtins, "float", recording("float", float))
        normal = [0.0, 1.0, 0.0]
        result = landshade.c_MapPixel(0.25, normal, list(DOWN), [grass])
        monkeypatch.undo()
        assert [name for name, _ in calls] == ["cos", "sin", "float", "cos", "cos", "cos",
                                               "dot", "float"]
        assert calls[0] == ("cos", (0.0,)) and calls[2] == ("float", (2,))
        assert type(calls[2][1][0]) is int
        assert calls[3] == ("cos", (PI / 2.0 - 10 * PI / 180.0,))
        assert calls[6] == ("dot", (normal, list(DOWN)))
        assert result == model(0.25, normal, DOWN, [grass])

    def test_changes_to_terrains_take_effect_at_the_next_call(self, monkeypatch):
        t = landshade.terrain([0, 30], [0.0, 0.0], [0, 90, 10], 1, [0.5, 0.5, 0.5])
        first = pixel(15, terrains=[t])
        t.r = 0.25
        assert pixel(15, terrains=[t]) == [first[0] / 2] + first[1:]
        t.__dict__ = dict(vars(t), g=0.0)
        assert pixel(15, terrains=[t])[1] == 0.0
        monkeypatch.setattr(landshade.terrain, "b", property(lambda self: 0.0), raising=False)
        assert pixel(15, terrains=[t]) == [first[0] / 2, 0.0, 0.0]
        monkeypatch.undo()
        t.__class__ = type("Other", (landshade.terrain,), {"r": property(lambda self: 1.0)})
        assert pixel(15, terrains=[t])[0] == 2 * first[0]

    # Where the terrain keeps its attributes when it is changed: the caches of the last
    # call must see every change, however the attributes are held.
    LAYOUTS = {
        "as made": lambda t: t,
        "__dict__ read": lambda t: (vars(t), t)[1],
        "__dict__ replaced": lambda t: (setattr(t, "__dict__", dict(vars(t))), t)[1],
    }
    CHANGES = {
        "attribute store": lambda t: setattr(t, "r", 0.25),
        "in a loop": lambda t: [setattr(t, "r", v) for v in (0.125, 0.25)],
        "object.__setattr__": lambda t: object.__setattr__(t, "r", 0.25),
        "__dict__ item": lambda t: vars(t).__setitem__("r", 0.25),
        "__dict__ update": lambda t: vars(t).update(r=0.25),
        "deleted and set again": lambda t: (delattr(t, "r"), setattr(t, "r", 0.25)),
        "__dict__ replaced": lambda t: setattr(t, "__dict__", dict(vars(t), r=0.25)),
        "a new attribute first": lambda t: (setattr(t, "extra", 1), setattr(t, "r", 0.25)),
    }

    @pytest.mark.parametrize("layout", LAYOUTS)
    @pytest.mark.parametrize("change", CHANGES)
    def test_every_change_to_an_attribute_is_seen_at_the_next_call(self, layout, change):
        def made():
            return landshade.terrain([0, 30], [0.0, 0.0], [0, 90, 10], 1, [0.5, 0.5, 0.5])
        t = self.LAYOUTS[layout](made())
        for _ in range(3):  # the caches filled, and the instructions specialised
            first = pixel(15, terrains=[t, grass])
        self.CHANGES[change](t)
        expected = made()
        expected.r = 0.25
        assert first != pixel(15, terrains=[expected, grass])
        assert pixel(15, terrains=[t, grass]) == pixel(15, terrains=[expected, grass])

    @pytest.mark.parametrize("layout", LAYOUTS)
    def test_a_deleted_attribute_is_missed_at_the_next_call(self, layout):
        t = self.LAYOUTS[layout](landshade.terrain([0, 30], [0.0, 0.0], [0, 90, 10], 1, [0.5] * 3))
        pixel(15, terrains=[t])
        del t.g
        with pytest.raises(AttributeError):
            pixel(15, terrains=[t])

    def test_another_terrain_of_the_same_values_in_its_place(self):
        a = landshade.terrain([0, 30], [0.0, 0.0], [0, 90, 10], 1, [0.5, 0.5, 0.5])
        b = landshade.terrain([0, 30], [0.0, 0.0], [0, 90, 10], 1, [0.5, 0.5, 0.5])
        for name in vars(a):
            setattr(b, name, getattr(a, name))  # the very same objects
        assert pixel(15, terrains=[a]) == pixel(15, terrains=[b])
        b.b = 0.0
        assert pixel(15, terrains=[a]) != pixel(15, terrains=[b])
        assert pixel(15, terrains=[b])[2] == 0.0

    def test_empty_terrains_still_call_dot(self, monkeypatch):
        seen = []
        monkeypatch.setattr(landshade, "dot", lambda a, b: seen.append((a, b)) or -1)
        assert pixel(1, terrains=[]) == [0.0, 0.0, 0.0]
        assert seen == [([0.0, 1.0, 0.0], [0.0, -1.0, 0.0])]
        monkeypatch.delattr(landshade, "dot")
        assert str(fails_at(164, NameError, pixel, 1)) == "dot"

    def test_without_a_horizontal_part_sqrt_is_never_looked_up(self, monkeypatch):
        monkeypatch.delattr(landshade, "sqrt")
        assert pixel(15, terrains=[snow]) == [255 * f32(1.1)] * 3
        assert str(fails_at(65, NameError, pixel, 15, TILTED, DOWN, [snow])) == "sqrt"


def raising_terrains():
    yield landshade.grass
    raise Boom()


@pytest.mark.parametrize("args, line, error", [
    ((1, list(UP), tuple(DOWN), []), 26, TypeError),
    ((1, tuple(UP), tuple(DOWN), []), 26, TypeError),
    ((1, list(UP), [0.0, -1.0], []), 28, IndexError),
    ((1, tuple(UP), list(DOWN), []), 34, TypeError),
    ((1, [0.0, 1.0], list(DOWN), []), 36, IndexError),
    ((1, [0.0, "up", 0.0], list(DOWN), []), 51, TypeError),
    ((1, ["x", 1.0, 0.0], list(DOWN), []), 56, TypeError),
    ((1, list(UP), list(DOWN), 7), 71, TypeError),
    ((1, list(UP), list(DOWN), raising_terrains()), 71, Boom),
    ((1, list(UP), list(DOWN), [object()]), 82, AttributeError),
    ((1, list(UP), list(DOWN), [types.SimpleNamespace(elv_max=1)]), 84, AttributeError),
    ((1, list(UP), list(DOWN), [Kind(["a", "b"], [0, 0], [0, 90, 10], [1, 1, 1])]), 99, TypeError),
    ((1, list(UP), list(DOWN), [Kind([0, 5], [0, 0], [0, 90, 10], [1, 1, 1], release="x")]), 106,
     TypeError),
    ((1, list(UP), list(DOWN), [Kind([0, 5], [0, 0], [0, 90, None], [1, 1, 1])]), 122, TypeError),
    ((1, list(UP), list(DOWN), [Kind([0, 5], [0, 0], [0, 90, 10], ["r", 1, 1])]), 180, TypeError),
    ((1, list(UP), [0.0, None, 0.0], []), 164, TypeError),
])
def test_failures_report_their_line(args, line, error):
    fails_at(line, error, landshade.c_MapPixel, *args)


@pytest.mark.parametrize("missing, line", [("cos", 90), ("sin", 92)])
def test_missing_globals(monkeypatch, missing, line):
    monkeypatch.delattr(landshade, missing)
    assert str(fails_at(line, NameError, pixel, 3, TILTED, DOWN, [rock])) == missing


def test_argument_errors_add_no_entry():
    with pytest.raises(TypeError) as exc:
        landshade.c_MapPixel(1, [0, 1, 0], [0, -1, 0])
    assert innermost(exc)[2] != F
    assert pixel(h=0.25, terrains=[grass], normal=UP, dlight=DOWN) == pixel(0.25, UP, DOWN, [grass])


@pytest.mark.parametrize("h, normal, dlight, terrains", [
    (0.25, [0.0, 1.0, 0.0], [0.0, -1.0, 0.0], [grass, rock, snow]),
    (31.0, [0.0, 1.0, 0.0], [0.0, -1.0, 0.0], [snow]),          # fails at 179
    (1.0, [0.0, 1.0, 0.0], (0.0, -1.0, 0.0), [snow]),           # fails at 26
    (3.0, [0.6, 0.8, 0.0], [0.0, -1.0, 0.0], [rock, object()]),  # fails at 82
])
def test_reference_counts_unchanged(h, normal, dlight, terrains):
    args = (h, normal, dlight, terrains)
    items = normal + list(dlight) + terrains
    for _ in range(3):   # settle caches
        outcome_or_error(args)
    before = [sys.getrefcount(o) for o in args + tuple(items)]
    for _ in range(10):
        outcome_or_error(args)
    assert [sys.getrefcount(o) for o in args + tuple(items)] == before


def outcome_or_error(args):
    try:
        landshade.c_MapPixel(*args)
    except Exception:
        pass
