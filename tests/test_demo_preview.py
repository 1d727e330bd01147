"""The effect preview: frames as requested, the same pictures for the same seed,
and the emberfx globals it borrows given back."""
import io

import pytest

np = pytest.importorskip("numpy")
Image = pytest.importorskip("PIL.Image")
ImageSequence = pytest.importorskip("PIL.ImageSequence")

emberfx = pytest.importorskip("emberfx")

from emberland import render, writers  # noqa: E402
from emberland.commands import preview  # noqa: E402
from emberland.effects import EFFECTS  # noqa: E402

SMALL = ["--particles", "12", "--panel", "64"]


def run_preview(directory, capsys, *options):
    directory.mkdir(exist_ok=True)
    gif, sheet = directory / "e.gif", directory / "s.png"
    code = preview.main(["--gif", str(gif), "--sheet", str(sheet)] + SMALL + list(options))
    assert code == 0, capsys.readouterr().err
    return gif, sheet


@pytest.mark.parametrize("frames, columns, large", [(1, 6, 0), (7, 3, 0), (30, 6, 0), (4, 2, 6000)])
def test_gif_has_the_requested_frames(tmp_path, capsys, frames, columns, large):
    gif, sheet = run_preview(tmp_path, capsys, "--frames", str(frames), "--columns", str(columns),
                             "--large", str(large))
    panels = len(EFFECTS) + (1 if large else 0)
    with Image.open(gif) as animation:
        assert animation.n_frames == frames
        assert animation.width == 64 * panels
    with Image.open(sheet) as contact:
        assert contact.size == (64 * min(frames, columns), panels * (64 + 12))


def test_same_seed_same_pictures_and_globals_restored(tmp_path, capsys):
    time_before, random_before = emberfx.time, emberfx.random
    first, second = ([p.read_bytes() for p in run_preview(tmp_path / run, capsys, "--seed", "3")]
                     for run in ("a", "b"))
    assert first == second
    assert emberfx.time is time_before and emberfx.random is random_before


def test_particles_move_and_come_back_as_floats():
    from emberland.effects import Run
    for effect in EFFECTS:
        run = Run(emberfx, effect, 5, 0.04, seed=2)
        before = [list(p.posV) for p in run.particles]
        run.step()
        assert all(p.posV != old for p, old in zip(run.particles, before)), effect.name
        assert all(isinstance(p.posV[0], float) and isinstance(p.size, float) for p in run.particles)


@pytest.mark.parametrize("argv, message", [
    (["--frames", "0"], "argument --frames: expected a whole number from 1 to 2000"),
    (["--interval", "-0.1"], "argument --interval"),
    (["--particles", "many"], "argument --particles"),
    (["--gif", "{d}/no/dir/e.gif"], "cannot write {d}/no/dir/e.gif"),
    (["--sheet", "{d}"], "cannot write {d}: is a directory"),
    (["--gif", "{d}/x", "--sheet", "{d}/x"], "cannot write {d}/x: it is also the output {d}/x"),
])
def test_bad_input_fails_in_one_line_and_leaves_no_file(tmp_path, capsys, argv, message):
    argv = [a.format(d=tmp_path) for a in argv]
    defaults = ["--gif", str(tmp_path / "e.gif"), "--sheet", str(tmp_path / "s.png")]
    assert preview.main(defaults + SMALL + argv) != 0
    err = capsys.readouterr().err
    assert err.count("\n") == 1 and err.startswith("emberfx-preview: error: ")
    assert message.format(d=tmp_path) in err
    assert list(tmp_path.iterdir()) == []


def test_a_failed_sheet_write_keeps_both_old_files(tmp_path, capsys, monkeypatch):
    gif, sheet = tmp_path / "e.gif", tmp_path / "s.png"
    gif.write_bytes(b"old gif")
    sheet.write_bytes(b"old sheet")
    save = Image.Image.save

    def full_disk(image, fp, format=None, **options):
        if format == "PNG":
            raise OSError(28, "No space left on device")
        return save(image, fp, format, **options)

    monkeypatch.setattr(Image.Image, "save", full_disk)
    assert preview.main(["--gif", str(gif), "--sheet", str(sheet), "--frames", "3"] + SMALL) == 1
    assert capsys.readouterr().err == f"emberfx-preview: error: cannot write {sheet}: No space left on device\n"
    assert (gif.read_bytes(), sheet.read_bytes()) == (b"old gif", b"old sheet")
    assert sorted(p.name for p in tmp_path.iterdir()) == ["e.gif", "s.png"]


def palette_frame(pixels, palette):
    image = Image.fromarray(np.asarray(pixels, dtype=np.uint8), "P")
    image.putpalette(palette)
    return image


def frame_runs():
    """Frames that move in a corner, stand still, change palette, and stand still
    longer than one GIF delay can say."""
    rng = np.random.default_rng(1)
    first = rng.integers(0, 20, (40, 50))
    moved = first.copy()
    moved[5:9, 30:33] = 7
    repainted = moved.copy()
    repainted[20:, :10] = 3
    ours, reversed_ = render.palette(), render.palette()[::-1]
    return {
        "moves": ([palette_frame(first, ours), palette_frame(moved, ours), palette_frame(moved, ours),
                   palette_frame(repainted, ours)], 0.04),
        "new palette": ([palette_frame(first, ours), palette_frame(moved, reversed_),
                         palette_frame(moved, reversed_), palette_frame(repainted, ours)], 0.04),
        "long still": ([palette_frame(first[:2, :3], ours)] * 700 + [palette_frame(moved[:2, :3], ours)], 1.0),
    }


@pytest.mark.parametrize("name", list(frame_runs()))
def test_streamed_gif_shows_every_frame_for_its_time(name):
    frames, interval = frame_runs()[name]
    out = io.BytesIO()
    writer = writers.GifWriter(out, interval)
    for frame in frames:
        writer.add(frame)
    writer.close()
    step = round(interval * 1000)
    with Image.open(io.BytesIO(out.getvalue())) as animation:
        assert animation.info["loop"] == 0
        shown = [still.convert("RGB").tobytes()
                 for frame in ImageSequence.Iterator(animation)
                 for still in [frame] * (frame.info["duration"] // step)]
    assert shown == [frame.convert("RGB").tobytes() for frame in frames]
