import os
import pathlib
import subprocess
import sys

import pytest

ROOT = pathlib.Path(__file__).resolve().parent.parent
# `make test` puts the built modules on PYTHONPATH; a bare `pytest` finds the default build.
if not os.environ.get("PYTHONPATH"):
    sys.path.insert(0, str(ROOT / "build" / "python"))


def module_dir():
    import emberfx

    return os.path.dirname(emberfx.__file__)


def innermost(exc_info):
    """(file name, line, function name) of the innermost traceback entry."""
    import traceback

    entry = traceback.extract_tb(exc_info.tb)[-1]
    return entry.filename, entry.lineno, entry.name


@pytest.fixture
def run_fresh(tmp_path):
    """Runs a script in a fresh interpreter with the built modules and `tmp_path`
    on its path; returns the completed process."""

    def run(script):
        env = dict(os.environ)
        env["PYTHONPATH"] = os.pathsep.join([str(tmp_path), module_dir()])
        return subprocess.run([sys.executable, "-c", script], env=env, cwd=tmp_path,
                              capture_output=True, text=True, timeout=60)

    return run
