import builtins
import importlib
import random
import shutil
import subprocess
import sys
import textwrap
import time

import pytest

import emberfx
from conftest import MODULES, innermost

VECTOR = "emberfx.c_multyVectorToPoint"


class TestModule:
    def test_bindings(self):
        assert emberfx.__builtins__ is builtins
        assert emberfx.__builtin__ is builtins
        assert sys.modules["__builtin__"] is builtins
        assert emberfx.sys is sys
        assert emberfx.random is random.random
        assert emberfx.time is time
        assert emberfx.__doc__ is None

    def test_clock_is_provided_by_the_time_module(self):
        assert time.clock is time.perf_counter

    def test_vector_doc(self):
        assert emberfx.c_multyVectorToPoint.__doc__ == (
            "\n    add 3d vektor a to 3d point p X times\n    ")


@pytest.mark.parametrize("args, expected", [
    ((1, 2, 3, 0.5, 0, -1, 2), [2.0, 2.0, 1.0]),
    ((2**24 + 1, 0, 0, 0, 0, 0, 0), [16777216.0, 0.0, 0.0]),   # held in single precision
    ((0.1, 0, 0, 0, 0, 0, 0), [0.10000000149011612, 0.0, 0.0]),
    ((1, 0, 0, 3, 0, 0, 2), [7.0, 0.0, 0.0]),
    # Integers combine exactly before the one conversion: no overflow on the way.
    ((10**400, 0, 0, -1, 0, 0, 10**400), [0.0, 0.0, 0.0]),
    ((0.0, 0.0, 1e-46, 1.0, -1.0, 0.0, 1e39), [float("inf"), float("-inf"), 0.0]),
])
def test_vector_results(args, expected):
    result = emberfx.c_multyVectorToPoint(*args)
    assert type(result) is list and all(type(v) is float for v in result)
    assert result == expected


def test_vector_by_keyword_in_any_order():
    assert emberfx.c_multyVectorToPoint(X=2, px=0, py=0, pz=0, ax=1, ay=1, az=1) == [2.0, 2.0, 2.0]


def test_vector_returns_a_new_list_each_call():
    first = emberfx.c_multyVectorToPoint(1, 2, 3, 0, 0, 0, 0)
    second = emberfx.c_multyVectorToPoint(1, 2, 3, 0, 0, 0, 0)
    assert first == second and first is not second


@pytest.mark.parametrize("args, line, error", [
    ((None, 0, 0, 1, 0, 0, 2), 11, TypeError),
    ((0, None, 0, 0, 1, 0, 2), 12, TypeError),
    ((0, 0, 0, 0, 0, None, 2), 13, TypeError),
    (([0], 0, 0, [1], 0, 0, 2), 11, TypeError),      # the sum [0, 1, 1] does not convert
    ((10**400, 0, 0, 0, 0, 0, 0), 11, OverflowError),
    ((0, 1.0, 0, 0, 1.0, 0, 10**400), 12, OverflowError),
])
def test_vector_failures_report_their_line(args, line, error):
    with pytest.raises(error) as e:
        emberfx.c_multyVectorToPoint(*args)
    assert innermost(e) == ("emberfx.cpp", line, VECTOR)
    assert len(e.traceback) == 2  # the caller's entry and exactly one of the module's


def test_two_failures_in_a_row_report_their_own_lines():
    lines = []
    for args in [(0, 0, None, 0, 0, 1, 1), (None, 0, 0, 1, 0, 0, 1)]:
        with pytest.raises(TypeError) as e:
            emberfx.c_multyVectorToPoint(*args)
        lines.append(innermost(e)[1])
    assert lines == [13, 11]


@pytest.mark.parametrize("call", [
    lambda f: f(1, 2, 3, 4, 5, 6),
    lambda f: f(1, 2, 3, 4, 5, 6, 7, 8),
    lambda f: f(1, 2, 3, 4, 5, 6, X=7, Y=8),
    lambda f: f(1, 2, 3, 4, 5, 6, 7, px=1),
])
def test_argument_errors_have_no_module_entry(call):
    with pytest.raises(TypeError) as e:
        call(emberfx.c_multyVectorToPoint)
    assert all(entry.name != VECTOR for entry in e.traceback)


def test_reference_counts_unchanged_after_success_and_failure():
    args = [float(i) + 0.5 for i in range(6)] + [object()]
    good = args[:6] + [2.0]
    before = [sys.getrefcount(a) for a in args + good[-1:]]
    for _ in range(1000):
        emberfx.c_multyVectorToPoint(*good)
        with pytest.raises(TypeError):
            emberfx.c_multyVectorToPoint(*args)
    assert [sys.getrefcount(a) for a in args + good[-1:]] == before


class TestStartUp:
    def test_each_import_statement_calls_the_builtin_import_with_four_arguments(self, run_fresh):
        script = textwrap.dedent("""
            import builtins
            calls = []
            real = builtins.__import__
            def spy(*args, **kwargs):
                glob = args[1] if len(args) > 1 else kwargs.get("globals")
                if glob and glob.get("__name__") == "emberfx":
                    calls.append((args, kwargs))
                return real(*args, **kwargs)
            builtins.__import__ = spy
            import emberfx
            builtins.__import__ = real
            for args, kwargs in calls:
                name, glob, loc, fromlist = args
                assert glob is emberfx.__dict__ and loc == {} and kwargs == {}
                print(name, fromlist)
        """)
        result = run_fresh(script)
        assert result.returncode == 0, result.stderr
        assert result.stdout.split("\n")[:-1] == [
            "__builtin__ []", "sys []", "random ['random']", "time []"]

    def test_a_random_module_without_random_fails_the_import(self, run_fresh, tmp_path):
        (tmp_path / "random.py").write_text("seed = None\n")
        script = textwrap.dedent("""
            import sys, traceback
            try:
                import emberfx
            except AttributeError as e:
                entry = traceback.extract_tb(e.__traceback__)[-1]
                print(entry.filename, entry.lineno, entry.name, "emberfx" in sys.modules)
        """)
        result = run_fresh(script)
        assert result.returncode == 0, result.stderr
        assert result.stdout.strip() == "emberfx.cpp 3 emberfx False"

    # The functions read the globals of the module that start-up made: a second one
    # (after `del sys.modules[name]`) is refused. Numeric keeps no state and reads no
    # globals, so a new copy of it is as good as the first.
    @pytest.mark.parametrize("name, outcome", [
        ("emberfx", "refused emberfx.cpp 1 emberfx False; the first kept"),
        ("landshade", "refused landshade.cpp 1 landshade False; the first kept"),
        ("Numeric", "imported again; the first kept"),
    ])
    def test_a_second_import_after_removal_from_sys_modules(self, run_fresh, name, outcome):
        script = textwrap.dedent(f"""
            import importlib, sys, traceback
            first = importlib.import_module("{name}")
            del sys.modules["{name}"]
            try:
                second = importlib.import_module("{name}")
                print("imported again", end="")
                assert second.dot([2], [3]) == 6
            except ImportError as e:
                entry = traceback.extract_tb(e.__traceback__)[-1]
                print("refused", entry.filename, entry.lineno, entry.name, "{name}" in sys.modules,
                      end="")
            sys.modules["{name}"] = first
            assert importlib.reload(first) is first
            print("; the first kept")
        """)
        result = run_fresh(script)
        assert result.returncode == 0, result.stderr
        assert result.stdout.strip() == outcome


@pytest.mark.skipif(shutil.which("nm") is None, reason="needs nm (binutils)")
def test_each_module_exports_only_its_entry_point():
    for module in MODULES:
        path = importlib.import_module(module).__file__
        listing = subprocess.run(["nm", "-D", "--defined-only", path], capture_output=True,
                                 text=True, check=True).stdout
        assert [line.split()[-1] for line in listing.splitlines()] == ["PyInit_" + module]
