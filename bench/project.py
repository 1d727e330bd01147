"""Where the benches find the project: its sources, its default build and the
tests' elevation files, on the path of this interpreter and of the processes it
starts."""
import os
import sys

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
BUILD = os.path.join(ROOT, "build", "python")
# `make bench` puts the build on PYTHONPATH; a bench run by hand finds the default one.
PATH = [ROOT, os.path.join(ROOT, "tests")] + ([] if os.environ.get("PYTHONPATH") else [BUILD])
for entry in PATH:
    if entry not in sys.path:
        sys.path.append(entry)


def env():
    """The environment of a process that runs the project's code."""
    given = [p for p in os.environ.get("PYTHONPATH", "").split(os.pathsep) if p]
    return dict(os.environ, PYTHONPATH=os.pathsep.join([os.path.abspath(p) for p in given] + PATH))
