"""The worker pool that the array effects and c_MapTexture share, driven by callers of
its own: every range done exactly once before its call returns, whoever calls."""
import pathlib
import subprocess

import pytest

from conftest import module_dir


def test_concurrent_callers_get_every_item_done_once():
    path = pathlib.Path(module_dir()).parent / "checks" / "pool_check"
    if not path.exists():
        pytest.skip("the pool check is not built")
    out = subprocess.run([str(path)], capture_output=True, text=True, timeout=300)
    assert (out.returncode, out.stdout.strip()) == (0, "0"), out.stderr
