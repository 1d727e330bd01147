import os
import pathlib
import subprocess
import sys

import pytest

ROOT = pathlib.Path(__file__).resolve().parent.parent
# `make test` puts the built modules on PYTHONPATH; a bare `pytest` finds the default build.
if not os.environ.get("PYTHONPATH"):
    sys.path.insert(0, str(ROOT / "build" / "python"))
# The commands' package, from the sources beside the tests.
if str(ROOT) not in sys.path:
    sys.path.append(str(ROOT))


def import_gdal():
    """GDAL's bindings, or the calling test module skipped: Debian builds them for the
    release interpreter only, and the debug one aborts in their first type lookup."""
    if hasattr(sys, "gettotalrefcount"):
        pytest.skip("GDAL's Python bindings are built for the release interpreter",
                    allow_module_level=True)
    return pytest.importorskip("osgeo.gdal", reason="GDAL's Python bindings are not installed")


def module_dir():
    import emberfx

    return os.path.dirname(emberfx.__file__)


def innermost(exc_info):
    """(file name, line, function name) of the innermost traceback entry."""
    import traceback

    entry = traceback.extract_tb(exc_info.tb)[-1]
    return entry.filename, entry.lineno, entry.name


def module_entry(excinfo, filename):
    """(file name, line, function name) of the one traceback entry from `filename`:
    the innermost, unless script code the module called raised the exception (its
    entries then lie below the module's)."""
    import traceback

    tb = traceback.extract_tb(excinfo.value.__traceback__)
    ours = [e for e in tb if e.filename == filename]
    assert len(ours) == 1
    return ours[0].filename, ours[0].lineno, ours[0].name


class EffectCase:
    """One object effect under test: `key` ("fire"), called like the function, with the
    traceback entry `at(line)` that a failure of its statement at `line` carries."""

    def __init__(self, key):
        self.key = key
        self.title = key.capitalize()
        self.dotted = "emberfx.c_particleSys%s_recalc" % self.title

    def __call__(self, *args, **kw):
        import emberfx

        return getattr(emberfx, "c_particleSys%s_recalc" % self.title)(*args, **kw)

    def __repr__(self):
        return self.key

    def at(self, line):
        return ("emberfx.cpp", line, self.dotted)


@pytest.fixture
def run_fresh(tmp_path):
    """Runs a script in a fresh interpreter with the built modules and `tmp_path`
    on its path; returns the completed process."""

    def run(script, env=None):
        env = dict(os.environ, **(env or {}))
        env["PYTHONPATH"] = os.pathsep.join([str(tmp_path), module_dir()])
        return subprocess.run([sys.executable, "-c", script], env=env, cwd=tmp_path,
                              capture_output=True, text=True, timeout=60)

    return run


# --- particle functions: stand-ins for the module globals `random` and `time` ---------

class CountingRandom:
    """A stand-in for `random`: returns `values` (a number is returned every time, a
    list item by item, a callable is called), counting the calls."""

    def __init__(self, values):
        self.values = values
        self.calls = 0

    def __call__(self):
        self.calls += 1
        if callable(self.values):
            return self.values()
        if isinstance(self.values, (list, tuple)):
            return self.values[self.calls - 1]
        return self.values


class FakeTime:
    """A stand-in for the module global `time`: `clock()` returns `value`, counted."""

    def __init__(self, value=0.0):
        self.value = value
        self.calls = 0

    def clock(self):
        self.calls += 1
        return self.value


@pytest.fixture
def set_random(monkeypatch):
    """set_random(values) installs a CountingRandom as emberfx.random and returns it."""
    import emberfx

    def install(values):
        counter = CountingRandom(values)
        monkeypatch.setattr(emberfx, "random", counter)
        return counter

    return install


@pytest.fixture
def set_clock(monkeypatch):
    """set_clock(value) installs a FakeTime as emberfx.time and returns it."""
    import emberfx

    def install(value=0.0):
        fake = FakeTime(value)
        monkeypatch.setattr(emberfx, "time", fake)
        return fake

    return install
