"""emberland in layers: a library that knows nothing of the commands, tasks that a
worker imports without the commands' packages, and one CPU budget that bounds the
bake's busy threads however it is given."""
import ast
import os
import pickle
import resource
import subprocess
import sys
import textwrap

import pytest

from conftest import ROOT

PACKAGE = ROOT / "emberland"
# `python -m emberland.bake` and `emberland.preview`: the commands' own entry points.
ENTRY_POINTS = {"bake.py", "preview.py"}
COMMAND_ONLY = {"argparse", "tqdm"}


def imports(path):
    """(module named, level) of every import statement in `path`."""
    for node in ast.walk(ast.parse(path.read_text())):
        if isinstance(node, ast.Import):
            yield from ((alias.name, 0) for alias in node.names)
        elif isinstance(node, ast.ImportFrom):
            yield from ((f"{node.module or ''}.{alias.name}".strip("."), node.level) for alias in node.names)


@pytest.mark.parametrize("path", sorted(p for p in PACKAGE.glob("*.py") if p.name not in ENTRY_POINTS),
                         ids=lambda p: p.name)
def test_no_library_module_imports_the_commands(path):
    for name, level in imports(path):
        top = name.split(".")[0]
        assert not (top == "commands" and level == 1) and not name.startswith("emberland.commands"), name
        assert top not in COMMAND_ONLY or level, name


def test_a_worker_imports_the_library_alone(tmp_path):
    """What a worker of a cluster does: unpickle a task's job and run the task."""
    pytest.importorskip("numpy")
    pytest.importorskip("landshade")
    from emberland import sources, tasks

    job = tasks.Job(sources.Generated(40, 30, 3, 8.0), ["grass", "rock"], [0.6, -0.6, 0.52])
    (tmp_path / "job.pickle").write_bytes(pickle.dumps(job))
    script = textwrap.dedent(f"""
        import pickle, sys
        import emberland.tasks as tasks
        with open({str(tmp_path / "job.pickle")!r}, "rb") as f:
            job = pickle.load(f)
        window, tile, stripe = tasks.png_stripe(job, "auto", True, 0, 30, 0, 40)
        assert tile.nodata == 0 and stripe.length == 30 * 121
        print(sorted(m for m in ("argparse", "tqdm", "PIL", "distributed", "emberland.commands")
                     if m in sys.modules))
        """)
    env = dict(os.environ, PYTHONPATH=os.pathsep.join([str(ROOT)] + sys.path))
    ran = subprocess.run([sys.executable, "-c", script], env=env, capture_output=True, text=True,
                         timeout=120)
    assert ran.returncode == 0, ran.stderr
    assert ran.stdout.split("\n")[0] == "[]"
