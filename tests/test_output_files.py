"""Output files of the commands: written beside the target and renamed over it, so a
target is either the old file or the whole new one; several outputs are committed
together; the temporaries go on every failure, Ctrl-C and SIGTERM."""
import os
import signal
import socket
import subprocess
import sys
import time

import pytest

from conftest import ROOT
from emberland import output
from emberland.errors import OutputError


def listing(directory):
    return sorted(p.name for p in directory.iterdir())


def write_all(outputs, contents):
    for out, data in zip(outputs, contents):
        out.write(lambda f, data=data: f.write(data))


def test_symlink_target_is_written_and_modes_are_kept(tmp_path):
    real, link, private, new = (tmp_path / n for n in ("real", "link", "private", "new"))
    real.write_bytes(b"old")
    link.symlink_to("real")
    private.write_bytes(b"old")
    private.chmod(0o600)
    mask = os.umask(0o027)
    try:
        with output.Outputs(link, private, new) as outputs:
            write_all(outputs, [b"one", b"two", b"three"])
            outputs.commit()
    finally:
        os.umask(mask)
    assert link.is_symlink() and real.read_bytes() == b"one"
    assert private.read_bytes() == b"two" and private.stat().st_mode & 0o777 == 0o600
    assert new.read_bytes() == b"three" and new.stat().st_mode & 0o777 == 0o640
    assert listing(tmp_path) == ["link", "new", "private", "real"]


@pytest.mark.parametrize("outputs, inputs, message", [
    (["map.png"], ["map.png"], "cannot write {d}/map.png: it is the input {d}/map.png"),
    (["to-map"], ["map.png"], "cannot write {d}/to-map: it is the input {d}/map.png"),
    (["hard-map"], ["map.png"], "it is the input"),
    (["./map.png"], ["map.png"], "it is the input"),
    (["a.gif", "a.gif"], [], "cannot write {d}/a.gif: it is also the output {d}/a.gif"),
    (["new.png", "to-new"], [], "cannot write {d}/to-new: it is also the output {d}/new.png"),
    (["a.png", "map.png", "b.png", "hard-map"], [], "cannot write {d}/hard-map: it is also the output {d}/map.png"),
    (["a.png", "b.png", "./a.png"], ["other.png"], "cannot write {d}/./a.png: it is also the output {d}/a.png"),
    (["loop"], [], "too many levels of symbolic links"),
])
def test_an_output_that_is_an_input_or_another_output_is_refused(tmp_path, outputs, inputs, message):
    (tmp_path / "map.png").write_bytes(b"heights")
    (tmp_path / "to-map").symlink_to("map.png")
    os.link(tmp_path / "map.png", tmp_path / "hard-map")
    (tmp_path / "to-new").symlink_to("new.png")
    (tmp_path / "loop").symlink_to("loop")
    before = listing(tmp_path)
    with pytest.raises(OutputError) as err:
        output.Outputs(*(f"{tmp_path}/{p}" for p in outputs), inputs=[f"{tmp_path}/{p}" for p in inputs])
    assert message.format(d=tmp_path) in str(err.value)
    assert listing(tmp_path) == before
    assert (tmp_path / "map.png").read_bytes() == b"heights"


@pytest.mark.parametrize("existing", [True, False])
def test_a_failed_rename_puts_back_what_was_there(tmp_path, monkeypatch, existing):
    first, second = tmp_path / "first", tmp_path / "second"
    if existing:
        first.write_bytes(b"old first")
        second.write_bytes(b"old second")
    replace = os.replace

    def failing_replace(src, dst):
        if str(dst) == str(second):
            raise OSError(28, "No space left on device")
        replace(src, dst)

    monkeypatch.setattr(output.os, "replace", failing_replace)
    with pytest.raises(OutputError, match=f"cannot write {second}: No space left on device"):
        with output.Outputs(first, second) as outputs:
            write_all(outputs, [b"new first", b"new second"])
            outputs.commit()
    if existing:
        assert (first.read_bytes(), second.read_bytes()) == (b"old first", b"old second")
        assert listing(tmp_path) == ["first", "second"]
    else:
        assert listing(tmp_path) == []


def test_leaving_without_commit_removes_temporaries_and_restores_sigterm(tmp_path):
    target = tmp_path / "t.png"
    target.write_bytes(b"old")
    previous = signal.getsignal(signal.SIGTERM)
    with pytest.raises(KeyboardInterrupt):
        with output.Outputs(target) as outputs:
            assert signal.getsignal(signal.SIGTERM) is not previous
            with outputs[0].writing() as f:
                f.write(b"half")
                raise KeyboardInterrupt
    assert signal.getsignal(signal.SIGTERM) is previous
    assert listing(tmp_path) == ["t.png"] and target.read_bytes() == b"old"


@pytest.mark.parametrize("signum, code, message", [
    (signal.SIGTERM, 143, "landshade-bake: terminated"),
    (signal.SIGINT, 130, "landshade-bake: interrupted"),
])
def test_a_signalled_bake_leaves_no_temporary(tmp_path, signum, code, message):
    landshade = pytest.importorskip("landshade")
    for needed in ("numpy", "PIL"):  # the bake's, in its own process
        pytest.importorskip(needed)
    target = tmp_path / "t.png"
    target.write_bytes(b"old")
    env = dict(os.environ, PYTHONPATH=os.pathsep.join([str(ROOT), os.path.dirname(landshade.__file__)]))
    bake = subprocess.Popen([sys.executable, "-m", "emberland.bake", "--size", "4096x4096",
                             "-q", "-o", str(target)], cwd=tmp_path, env=env,
                            stderr=subprocess.PIPE, text=True)
    try:
        deadline = time.monotonic() + 60
        while len(listing(tmp_path)) < 2 and bake.poll() is None and time.monotonic() < deadline:
            time.sleep(0.01)
        assert bake.poll() is None, bake.stderr.read()
        bake.send_signal(signum)
        _, err = bake.communicate(timeout=60)
    finally:
        bake.kill()
        bake.wait()
    assert (bake.returncode, err.strip()) == (code, message)
    assert listing(tmp_path) == ["t.png"] and target.read_bytes() == b"old"


def test_a_bake_killed_outright_leaves_temporaries_the_next_one_sweeps(tmp_path):
    """SIGKILL gives no chance to clean up: the next bake to the same output removes
    what a dead process left, and nothing of a live one's or of another output's."""
    landshade = pytest.importorskip("landshade")
    for needed in ("numpy", "PIL"):
        pytest.importorskip(needed)
    env = dict(os.environ, PYTHONPATH=os.pathsep.join([str(ROOT), os.path.dirname(landshade.__file__)]))
    grid = ["-m", "emberland.bake", "--size", "4096x4096", "--tiles", "2", "-q", "-o", str(tmp_path / "t.png")]
    killed = subprocess.Popen([sys.executable, *grid], cwd=tmp_path, env=env, stderr=subprocess.PIPE)
    try:
        deadline = time.monotonic() + 60
        while len(listing(tmp_path)) < 6 and killed.poll() is None and time.monotonic() < deadline:
            time.sleep(0.01)
        assert killed.poll() is None, killed.stderr.read()
    finally:
        killed.kill()
        killed.wait()
    left = listing(tmp_path)
    assert len(left) == 6 and all(name.endswith(".part") for name in left)
    live = f".t_x0_y0.png.{os.getpid()}@{socket.gethostname()}.abcdefgh.part"
    (tmp_path / live).write_bytes(b"")
    (tmp_path / ".other.png.1@elsewhere.abcdefgh.part").write_bytes(b"")
    small = grid[:3] + ["16x16"] + grid[4:]
    subprocess.run([sys.executable, *small], cwd=tmp_path, env=env, check=True, timeout=60)
    assert listing(tmp_path) == sorted([".other.png.1@elsewhere.abcdefgh.part", live, "t.json", "t.vrt"]
                                       + [f"t_x{i}_y{j}.png" for i in range(2) for j in range(2)])


def test_a_read_only_output_is_replaced_only_with_force(tmp_path, monkeypatch, capsys):
    pytest.importorskip("numpy")
    pytest.importorskip("landshade")
    from emberland.commands import bake

    old = tmp_path / "t.png"
    old.write_bytes(b"root's texture")
    old.chmod(0o444)
    # As an unprivileged user sees a file of root's (root itself may write anything).
    monkeypatch.setattr(output, "_writable", lambda path: os.path.realpath(path) != str(old))
    argv = ["--size", "9x7", "-o", str(old)]
    assert bake.main(argv) == 1
    err = capsys.readouterr().err
    assert err.count("\n") == 1 and f"cannot write {old}: it is read-only to you" in err and "--force" in err
    assert old.read_bytes() == b"root's texture" and sorted(p.name for p in tmp_path.iterdir()) == ["t.png"]
    assert bake.main(argv + ["--force", "-q"]) == 0
    assert old.read_bytes().startswith(b"\x89PNG") and (old.stat().st_mode & 0o777) == 0o444


def _as_worker(out, name=None, folder=None):
    """output.temporary_writing as a cluster's worker calls it for `out`."""
    here, temporary = os.path.split(out.name)
    return output.temporary_writing(folder or here, name or temporary, out.path)


class TestWorkerWriting:
    """A cluster's worker writes only into a temporary the client made."""

    def test_it_writes_the_temporary_that_the_commit_renames(self, tmp_path):
        (tmp_path / "t.png").write_bytes(b"old")
        with output.Outputs(tmp_path / "t.png") as outputs:
            with _as_worker(outputs[0]) as f:
                f.write(b"new")
            assert (tmp_path / "t.png").read_bytes() == b"old"  # replaced by the commit alone
            outputs.commit()
        assert listing(tmp_path) == ["t.png"] and (tmp_path / "t.png").read_bytes() == b"new"

    @pytest.mark.parametrize("name, message", [
        ("t.png", "'t.png' is not a temporary of the bake"),
        ("../.t.png.x.part", "is not a temporary of the bake"),
        ("sub/.t.png.x.part", "is not a temporary of the bake"),
        (".t.png.gone.part", "a worker finds no "),
    ])
    def test_it_opens_no_other_file_and_makes_none(self, tmp_path, name, message):
        (tmp_path / "t.png").write_bytes(b"old")
        with output.Outputs(tmp_path / "u.png") as outputs:
            before = listing(tmp_path)
            with pytest.raises(OutputError, match=f"cannot write {tmp_path / 'u.png'}: .*{message}"):
                with _as_worker(outputs[0], name) as f:
                    f.write(b"new")
            assert listing(tmp_path) == before and (tmp_path / "t.png").read_bytes() == b"old"

    @pytest.mark.parametrize("kind", ["link", "pipe", "folder"])
    def test_a_temporary_replaced_by_another_kind_of_file_is_refused(self, tmp_path, kind):
        (tmp_path / "elsewhere").write_bytes(b"old")
        with output.Outputs(tmp_path / "t.png") as outputs:
            os.unlink(outputs[0].name)
            {"link": lambda p: os.symlink(tmp_path / "elsewhere", p), "pipe": os.mkfifo,
             "folder": os.mkdir}[kind](outputs[0].name)
            with pytest.raises(OutputError, match="a worker cannot open|no longer a plain file"):
                with _as_worker(outputs[0]) as f:
                    f.write(b"new")  # a pipe without a reader: refused, not waited on
            assert (tmp_path / "elsewhere").read_bytes() == b"old"
            if kind == "folder":
                os.rmdir(outputs[0].name)
