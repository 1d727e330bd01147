"""Installing the project as a Python package, and the type stubs beside it."""
import ast
import importlib
import os
import shutil
import subprocess
import sys

import pytest

from conftest import MODULES, ROOT


def built_module(name):
    try:
        module = importlib.import_module(name)
    except ImportError:
        return None
    return module if getattr(module, "__file__", None) else None  # not a bare source directory


def stub_names(name):
    tree = ast.parse((ROOT / "stubs" / f"{name}.pyi").read_text())
    names = set()
    for node in tree.body:
        if isinstance(node, (ast.FunctionDef, ast.ClassDef)):
            names.add(node.name)
        elif isinstance(node, ast.AnnAssign):
            names.add(node.target.id)
        elif isinstance(node, (ast.Import, ast.ImportFrom)):
            names.update(a.asname for a in node.names if a.asname)
    return {n for n in names if not n.startswith("_") or n == "__builtin__"}


@pytest.mark.parametrize("name", MODULES)
def test_stub_names_what_the_module_has(name):
    module = built_module(name)
    if module is None:
        pytest.skip(f"{name} is not built yet")
    public = {n for n in vars(module) if not n.startswith("_") or n == "__builtin__"}
    stubbed = stub_names(name)
    assert public - stubbed == set(), "missing from the stub"
    not_landed = stubbed - public
    if not_landed:
        pytest.skip(f"stubbed but not in {name} yet: {', '.join(sorted(not_landed))}")


def test_stubs_agree_with_the_modules():
    """Signatures too: the type checker's own comparison of stubs and modules."""
    pytest.importorskip("mypy.stubtest")
    missing = [m for m in MODULES if built_module(m) is None]
    not_landed = sorted(n for m in MODULES if m not in missing
                        for n in stub_names(m) - set(vars(built_module(m))))
    if missing or not_landed:
        pytest.skip(f"not built yet: {', '.join(missing + not_landed)}")
    env = dict(os.environ, MYPYPATH=str(ROOT / "stubs"),
               PYTHONPATH=os.path.dirname(built_module("emberfx").__file__))
    result = subprocess.run([sys.executable, "-m", "mypy.stubtest", *MODULES], env=env,
                            capture_output=True, text=True, cwd=ROOT / "stubs")
    assert result.returncode == 0, result.stdout + result.stderr


def test_pip_install_into_a_fresh_venv(tmp_path):
    missing = [m for m in MODULES if built_module(m) is None]
    if missing:
        pytest.skip(f"not built yet: {', '.join(missing)}")
    source = tmp_path / "source"
    shutil.copytree(ROOT, source, ignore=shutil.ignore_patterns(
        ".git", "build", "build-*", "out", "__pycache__", "*.egg-info", ".pytest_cache", ".hypothesis"))
    for needed in ("setuptools", "wheel"):  # pip's build of the wheel
        pytest.importorskip(needed, reason=f"this interpreter has no {needed} to build with")
    venv = tmp_path / "venv"
    subprocess.run([sys.executable, "-m", "venv", "--system-site-packages", "--without-pip", str(venv)],
                   check=True)
    python = venv / "bin" / "python"
    env = {k: v for k, v in os.environ.items() if k != "PYTHONPATH"}
    install = subprocess.run([python, "-m", "pip", "install", "--no-build-isolation", "--no-index",
                              "--quiet", str(source)], env=env, capture_output=True, text=True)
    assert install.returncode == 0, install.stdout + install.stderr

    elsewhere = tmp_path / "elsewhere"
    elsewhere.mkdir()
    check = subprocess.run(
        [python, "-c", "import emberfx, landshade, Numeric, pathlib\n"
                       "for m in (emberfx, landshade, Numeric):\n"
                       "    p = pathlib.Path(m.__file__)\n"
                       "    print(p.parent, p.with_name(m.__name__ + '.pyi').exists())\n"
                       "print(landshade.c_MapPixel(0.25, [0, 1, 0], [0, -1, 0], [landshade.grass]))"],
        env=env, cwd=elsewhere, capture_output=True, text=True)
    assert check.returncode == 0, check.stderr
    lines = check.stdout.splitlines()
    site = {line.rsplit(" ", 1)[0] for line in lines[:3]}
    assert len(site) == 1 and site.pop().startswith(str(venv))
    assert all(line.endswith(" True") for line in lines[:3])

    for command in (["landshade-bake", "--size", "9x7", "-o", "t.png"],
                    ["emberfx-preview", "--frames", "2", "--particles", "3", "--panel", "64"],
                    ["landshade-view", "--help"]):
        ran = subprocess.run([venv / "bin" / command[0]] + command[1:], env=env, cwd=elsewhere,
                             capture_output=True, text=True)
        assert ran.returncode == 0, ran.stderr
    assert sorted(p.name for p in elsewhere.iterdir()) == ["effects-sheet.png", "effects.gif", "t.png"]
    page = subprocess.run([python, "-c", "import emberland.view.server as s, os; print(os.listdir(s.PAGE))"],
                          env=env, cwd=elsewhere, capture_output=True, text=True)
    assert "index.html" in page.stdout, page.stderr
