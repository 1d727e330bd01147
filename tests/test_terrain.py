import builtins
import sys
import textwrap
import traceback

import pytest

import landshade
from conftest import innermost

T = landshade.terrain
INIT = "landshade.terrain.__init__"
ARGS = ([1, 2], [3, 4], [5, 6, 7], 99, [8, 9, 10])


def table(t):
    return {k: v for k, v in vars(t).items()}


class TestClass:
    def test_module_bases_and_constructor(self):
        assert T.__module__ == "landshade" and T.__bases__ == (object,)
        assert T.__name__ == "terrain" and set(vars(T)) >= {"__module__", "__init__"}
        assert landshade.__doc__ is None and landshade.c_MapPixel.__doc__ is None

    def test_module_attributes(self):
        import math
        import Numeric

        assert landshade.dot is Numeric.dot
        assert (landshade.sqrt, landshade.cos, landshade.sin) == (math.sqrt, math.cos, math.sin)
        assert landshade.__builtin__ is builtins and landshade.sys is sys
        assert landshade.__builtins__ is builtins

    def test_attributes_hold_the_very_items(self):
        items = [object() for _ in range(10)]
        elv, skew, slope, rgb = items[0:2], items[2:4], items[4:7], items[7:10]
        t = T(elv, skew, slope, "ignored", rgb)
        assert list(vars(t)) == ["elv_max", "elv_min", "skewAzimuth", "skew", "sloperelease",
                                 "slopeMin", "slopeMax", "release", "r", "g", "b"]
        got = [t.elv_min, t.elv_max, t.skewAzimuth, t.skew, t.slopeMin, t.slopeMax,
               t.sloperelease, t.r, t.g, t.b]
        assert all(a is b for a, b in zip(got, items))

    def test_attribute_table(self):
        t = T(*ARGS)
        assert table(t) == dict(elv_min=1, elv_max=2, skewAzimuth=3, skew=4, slopeMin=5,
                                slopeMax=6, sloperelease=7, release=1, r=8, g=9, b=10)
        assert all(type(v) is int for v in table(t).values())

    @pytest.mark.parametrize("release", [99, "text", None, 2.0])
    def test_release_argument_is_ignored(self, release):
        assert T([1, 2], [3, 4], [5, 6, 7], release, [8, 9, 10]).release == 1

    def test_all_arguments_required_and_keywords_in_any_order(self):
        with pytest.raises(TypeError):
            T([1, 2], [3, 4], [5, 6, 7], [8, 9, 10])
        t = T(rgb=[8, 9, 10], release=0, slope=[5, 6, 7], skew=[3, 4], elv=[1, 2])
        assert table(t) == table(T(*ARGS))

    def test_tuples_mappings_and_longer_sequences(self):
        t = T((1, 2, 0), {0: 3, 1: 4}, (5, 6, 7, 8), None, {2: 10, 1: 9, 0: 8})
        assert table(t) == table(T(*ARGS))


class TestFailures:
    @pytest.mark.parametrize("args, line, error, set_before", [
        (([1], [3, 4], [5, 6, 7], 0, [8, 9, 10]), 7, IndexError, []),
        (({0: 1}, [3, 4], [5, 6, 7], 0, [8, 9, 10]), 7, KeyError, []),
        (([1, 2], [3], [5, 6, 7], 0, [8, 9, 10]), 10, IndexError, ["elv_max", "elv_min", "skewAzimuth"]),
        (([1, 2], [3, 4], [5, 6], 0, [8, 9, 10]), 11, IndexError,
         ["elv_max", "elv_min", "skewAzimuth", "skew"]),
        (([1, 2], [3, 4], [5, 6, 7], 0, [8, 9]), 17, IndexError,
         ["elv_max", "elv_min", "skewAzimuth", "skew", "sloperelease", "slopeMin", "slopeMax",
          "release", "r", "g"]),
        ((7, [3, 4], [5, 6, 7], 0, [8, 9, 10]), 7, TypeError, []),
    ])
    def test_stops_at_the_failing_row(self, args, line, error, set_before):
        t = T.__new__(T)
        with pytest.raises(error) as exc:
            T.__init__(t, *args)
        assert innermost(exc) == ("landshade.cpp", line, INIT)
        assert list(vars(t)) == set_before

    def test_unbound_call_refuses_another_first_argument_before_running(self):
        class Watched(list):
            def __getitem__(self, i):
                raise AssertionError("the constructor ran")

        watched = Watched([1, 2])
        for first in (object(), 5, None):
            with pytest.raises(TypeError, match="terrain instance"):
                T.__init__(first, watched, [3, 4], [5, 6, 7], 0, [8, 9, 10])
        with pytest.raises(TypeError, match="got nothing"):
            T.__init__(elv=watched)

    def test_rerunning_on_an_instance_sets_everything_again(self):
        t = T(*ARGS)
        assert T.__init__(t, [10, 20], [30, 40], [50, 60, 70], 0, [80, 90, 100]) is None
        assert table(t) == dict(elv_min=10, elv_max=20, skewAzimuth=30, skew=40, slopeMin=50,
                                slopeMax=60, sloperelease=70, release=1, r=80, g=90, b=100)
        t.__init__(*ARGS)
        assert table(t) == table(T(*ARGS))

    def test_subclass_instances_are_accepted(self):
        class Sub(T):
            pass

        s = Sub.__new__(Sub)
        T.__init__(s, *ARGS)
        assert table(s) == table(T(*ARGS))


class TestPresets:
    @pytest.mark.parametrize("preset, expected", [
        ("snow", [5, 30, 90.0, 0.1, 0, 180, 10, 1, 1.0, 1.0, 1.0]),
        ("grass", [0, 0.5, 0.0, 0.0, 0, 90, 10, 1, 0.7764705, 0.76862745, 0.2705882]),
        ("rock", [0.5, 5, 90.0, 0.1, 0, 180, 10, 1, 0.6, 0.6, 0.6]),
    ])
    def test_values_and_types(self, preset, expected):
        t = getattr(landshade, preset)
        assert type(t) is T
        names = ["elv_min", "elv_max", "skewAzimuth", "skew", "slopeMin", "slopeMax",
                 "sloperelease", "release", "r", "g", "b"]
        got = [getattr(t, n) for n in names]
        assert got == expected
        assert [type(v) for v in got] == [type(v) for v in expected]


def fresh_import(run_fresh, setup):
    script = "import sys, traceback\n" + textwrap.dedent(setup) + textwrap.dedent("""
        try:
            import landshade
        except BaseException as e:
            entry = [t for t in traceback.extract_tb(e.__traceback__)
                     if t.filename == "landshade.cpp"][-1]
            kind = "ImportError" if isinstance(e, ImportError) else type(e).__name__
            print(kind, entry.filename, entry.lineno, entry.name)
            import sys
            print("landshade" in sys.modules)
        else:
            print("imported")
    """)
    proc = run_fresh(script)
    assert proc.returncode == 0, proc.stderr
    return proc.stdout.split()


@pytest.mark.parametrize("setup, expected", [
    ("import sys; sys.modules['Numeric'] = None", ["ImportError", "landshade.cpp", "1", "landshade"]),
    ("open('Numeric.py', 'w').write('')", ["AttributeError", "landshade.cpp", "1", "landshade"]),
    ("import sys, types; sys.modules['math'] = types.ModuleType('math')",
     ["AttributeError", "landshade.cpp", "2", "landshade"]),
    ("""
        import builtins
        real = builtins.__import__
        def hook(name, *args, **kwargs):
            if name == 'sys' and args and (args[0] or {}).get('__name__') == 'landshade':
                raise ImportError(name)
            return real(name, *args, **kwargs)
        builtins.__import__ = hook
     """, ["ImportError", "landshade.cpp", "4", "landshade"]),
])
def test_failed_start_up(run_fresh, setup, expected):
    out = fresh_import(run_fresh, setup)
    assert out == expected + ["False"]


def test_start_up_imports_through_the_import_hook(run_fresh):
    out = fresh_import(run_fresh, """
        import builtins
        real = builtins.__import__
        seen = []
        def hook(name, globals=None, locals=None, fromlist=(), level=0):
            if globals is not None and globals.get('__name__') == 'landshade':
                seen.append((name, list(fromlist), type(locals).__name__, len(locals)))
            return real(name, globals, locals, fromlist, level)
        builtins.__import__ = hook
        import atexit
        atexit.register(lambda: print(seen))
    """)
    assert out[0] == "imported"
    assert " ".join(out[1:]) == ("[('Numeric', ['dot'], 'dict', 0), ('math', ['sqrt', 'cos', 'sin'], "
                                 "'dict', 0), ('__builtin__', [], 'dict', 0), ('sys', [], 'dict', 0)]")
