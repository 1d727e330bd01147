"""The texture baker: the PNG it writes is c_MapPixel's colours, rounded and
clamped; bad input is one line on stderr, a non-zero exit and no output file."""
import math
import pathlib
import struct
import subprocess
import sys
import warnings
import zlib

import pytest

np = pytest.importorskip("numpy")
Image = pytest.importorskip("PIL.Image")

landshade = pytest.importorskip("landshade")

from conftest import ROOT  # noqa: E402
from emberland import sources, system, tasks  # noqa: E402
from emberland.commands import bake  # noqa: E402


def expected_pixel(heights, i, j, pixel_size, dlight, terrains):
    """c_MapPixel at an inner pixel, its normal from central differences (y up,
    x along columns, z along rows), rounded and clamped as the baker documents."""
    dx = (heights[i, j + 1] - heights[i, j - 1]) / (2 * pixel_size)
    dz = (heights[i + 1, j] - heights[i - 1, j]) / (2 * pixel_size)
    length = math.sqrt(dx * dx + 1.0 + dz * dz)
    normal = [-dx / length, 1.0 / length, -dz / length]
    rgb = landshade.c_MapPixel(float(heights[i, j]), normal, list(dlight), terrains)
    return [min(max(round(c), 0), 255) for c in rgb]


def unit(v):
    length = math.sqrt(sum(c * c for c in v))
    return [c / length for c in v]


def bake_ok(argv, capsys):
    assert bake.main(argv) == 0, capsys.readouterr().err
    return capsys.readouterr()


def assert_matches_c_mappixel(png, heights, pixel_size, light, terrains):
    pixels = np.asarray(Image.open(png))
    assert pixels.shape == heights.shape + (3,)
    rows, cols = heights.shape
    for i in range(1, rows - 1, 3):
        for j in range(1, cols - 1, 4):
            assert list(pixels[i, j]) == expected_pixel(heights, i, j, pixel_size, unit(light),
                                                        terrains), (i, j)


CUSTOM_KIND = "elv=-1:0.3,skew=45:0.2,slope=10:60:5,rgb=0.2:0.4:0.9"


@pytest.mark.parametrize("options, light, kinds", [
    ([], [1, -1, 1], ["grass", "rock", "snow"]),
    (["--height-scale", "24", "--pixel-size", "0.02", "--light", "-0.3,-1,2", "--threads", "2"],
     [-0.3, -1, 2],
     ["grass", "rock", "snow"]),
    (["--terrain", "rock", "--terrain", CUSTOM_KIND, "--light", "0,-1,0"], [0, -1, 0],
     ["rock", CUSTOM_KIND]),
])
def test_generated_map_is_coloured_by_c_mappixel(tmp_path, capsys, options, light, kinds):
    out = tmp_path / "t.png"
    argv = ["--size", "23x17", "--seed", "5", "-o", str(out)] + options
    report = bake_ok(argv, capsys)
    assert "pixels/s with c_MapTile" in report.out
    args = bake.parse_args(argv)
    heights = sources.Fractal(17, 23, 5).window(0, 17, 0, 23) * args.height_scale
    assert_matches_c_mappixel(out, heights, args.pixel_size or sources.DEFAULT_PIXEL_SIZE, light,
                              [tasks.terrain_kind(k) for k in kinds])


def test_sixteen_bit_map_is_read_at_full_precision(tmp_path, capsys):
    levels = np.arange(65536, dtype=np.uint16).reshape(256, 256)
    every_level = tmp_path / "levels.png"
    Image.fromarray(levels, "I;16").save(every_level)
    assert sources.Levels(every_level, 1.0).window(0, 256, 0, 256).tolist() == (levels / 65535.0).tolist()

    # A gentle ramp through the grass-to-rock fade: an 8-bit reading would flatten
    # it into steps and change both the heights and the normals.
    i, j = np.mgrid[0:12, 0:15]
    ramp = (3000 + 41 * i + 17 * j).astype(np.uint16)
    src, out = tmp_path / "ramp.png", tmp_path / "t.png"
    Image.fromarray(ramp, "I;16").save(src)
    bake_ok([str(src), "-o", str(out), "--height-scale", "20", "--pixel-size", "0.01"], capsys)
    assert_matches_c_mappixel(out, ramp / 65535.0 * 20, 0.01, [1, -1, 1],
                              [landshade.grass, landshade.rock, landshade.snow])


def test_eight_bit_map_spans_zero_to_height_scale(tmp_path):
    src = tmp_path / "grey.png"
    Image.fromarray(np.array([[0, 51, 255]], dtype=np.uint8), "L").save(src)
    assert sources.Levels(src, 5.0).window(0, 1, 0, 3).tolist() == [[0.0, 1.0, 5.0]]


def test_pixels_without_a_colour_are_black_and_reported(tmp_path, capsys):
    # Flat snow at exactly band top + fade: the weights add up to zero.
    src, out = tmp_path / "white.png", tmp_path / "t.png"
    Image.fromarray(np.full((4, 5), 255, dtype=np.uint8), "L").save(src)
    with pytest.raises(ZeroDivisionError):
        landshade.c_MapPixel(31.0, [0.0, 1.0, 0.0], [0.0, -1.0, 0.0], [landshade.snow])
    report = bake_ok([str(src), "-o", str(out), "--height-scale", "31", "--terrain", "snow"], capsys)
    assert "20 pixels" in report.err
    assert not np.asarray(Image.open(out)).any()


def png_chunk(kind, data):
    return struct.pack(">I", len(data)) + kind + data + struct.pack(">I", zlib.crc32(kind + data))


def grey_png(width, height, idat):
    return (b"\x89PNG\r\n\x1a\n" + png_chunk(b"IHDR", struct.pack(">IIBBBBB", width, height, 8, 0, 0, 0, 0))
            + png_chunk(b"IDAT", idat) + png_chunk(b"IEND", b""))


@pytest.fixture
def bad_files(tmp_path):
    (tmp_path / "text.png").write_text("not an image")
    # A properly finished image stream with 10 of the 1000 rows the header promises.
    (tmp_path / "short.png").write_bytes(grey_png(20, 1000, zlib.compress((b"\0" + b"d" * 20) * 10)))
    (tmp_path / "truncated.png").write_bytes(b"\x89PNG\r\n\x1a\n\0\0\0\rIHDR")
    (tmp_path / "folder").mkdir()
    return tmp_path


@pytest.mark.parametrize("argv, message, code", [
    (["{d}/missing.png"], "cannot read height map {d}/missing.png: no such file", 1),
    (["{d}/text.png"], "cannot read height map {d}/text.png", 1),
    (["{d}/truncated.png"], "cannot read height map {d}/truncated.png", 1),
    (["{d}/short.png"], "cannot read height map {d}/short.png: its image data ends after 10 of its 1000 rows", 1),
    (["{d}/folder"], "cannot read height map {d}/folder", 1),
    (["-o", "{d}/no/such/dir/t.png"], "cannot write {d}/no/such/dir/t.png", 1),
    (["-o", "{d}/folder"], "cannot write {d}/folder: is a directory", 1),
    (["{d}/t.png"], "cannot write {d}/t.png: it is the input {d}/t.png", 1),
    (["--light", "0,0,0"], "light direction must not be zero", 2),
    (["--light", "1,2"], "light direction needs 3 numbers", 2),
    (["--light", "-1,-1"], "light direction needs 3 numbers", 2),
    (["--size", "0x4"], "size must be WIDTHxHEIGHT", 2),
    (["--height-scale", "-1"], "expected a positive number", 2),
    (["--pixel-size", "nan"], "expected a positive number", 2),
    (["--terrain", "lava"], "terrain kind 'lava'", 2),
    (["--terrain", "elv=0:1,rgb=1:1"], "rgb needs 3 numbers", 2),
    (["--terrain", "slope=0:90:10"], "elv= is required", 2),
    (["--frobnicate"], "unrecognized arguments: --frobnicate", 2),
    (["--threads", "0"], "threads must be a whole number from 1 to 4096", 2),
    (["--threads", "4097"], "threads must be a whole number from 1 to 4096", 2),
])
def test_bad_input_fails_in_one_line_and_leaves_no_file(bad_files, capsys, argv, message, code):
    d = bad_files
    old = d / "t.png"
    old.write_bytes(b"previous texture")
    before = sorted(p.name for p in d.iterdir())
    argv = [a.format(d=d) for a in argv]
    if "-o" not in argv:
        argv += ["-o", str(old)]
    assert bake.main(argv + ["--size", "8x8"] if "--size" not in argv else argv) == code
    err = capsys.readouterr().err
    assert err.count("\n") == 1 and err.startswith("landshade-bake: error: ")
    assert message.format(d=d) in err
    assert sorted(p.name for p in d.iterdir()) == before
    assert old.read_bytes() == b"previous texture"


def png_header_only(path, width, height):
    """A PNG that says it is width x height but holds one compressed byte: what a
    reader that decodes before looking at the size would blow up."""
    path.write_bytes(grey_png(width, height, zlib.compress(b"\0")))


def test_a_map_too_large_for_memory_is_refused_up_front(tmp_path, capsys, monkeypatch):
    monkeypatch.setattr(system, "available_memory", lambda: 10**9)
    png_header_only(tmp_path / "huge.png", 12000, 12000)
    with warnings.catch_warnings():
        warnings.simplefilter("error")  # Pillow's multi-line size warning is not the error
        code = bake.main([str(tmp_path / "huge.png"), "-o", str(tmp_path / "t.png")])
    # An image has no random access: its levels are held, ten bytes a pixel while read.
    assert (code, capsys.readouterr().err) == (
        1, f"landshade-bake: error: cannot read height map {tmp_path}/huge.png: a 12000x12000 image "
           "needs about 1.4 GB of memory, and 1.0 GB is available\n")
    assert sorted(p.name for p in tmp_path.iterdir()) == ["huge.png"]


def test_a_generated_map_streams_whatever_its_size(tmp_path, capsys, monkeypatch):
    # Generated a window at a time, a map larger than the memory starts baking.
    def interrupt(job, *window):
        assert window[1] - window[0] < 16, window  # a stripe of rows, not the map
        raise KeyboardInterrupt

    monkeypatch.setattr(system, "available_memory", lambda: 10**9)
    monkeypatch.setattr(tasks, "bake_tile", interrupt)
    assert bake.main(["--size", "65536x65536", "-o", str(tmp_path / "t.png")]) == 130
    assert capsys.readouterr().err.splitlines()[-1] == "landshade-bake: interrupted"
    assert list(tmp_path.iterdir()) == []


def test_output_to_a_device_is_written_in_place(capsys):
    bake_ok(["--size", "8x8", "-o", "/dev/null"], capsys)
    assert pathlib.Path("/dev/null").is_char_device()


def test_command_line_failure_shows_no_traceback(tmp_path):
    result = subprocess.run([sys.executable, "-m", "emberland.bake", str(tmp_path / "none.png"),
                             "-o", str(tmp_path / "t.png")], capture_output=True, text=True,
                            cwd=ROOT, timeout=60)
    assert result.returncode == 1
    assert result.stderr.splitlines() == [
        f"landshade-bake: error: cannot read height map {tmp_path}/none.png: no such file"]
    assert list(tmp_path.iterdir()) == []


@pytest.mark.parametrize("argv, code, err", [
    (["--threads", "2"], 2, "landshade-bake: error: 40x30 is 1,200 pixels, more than 1,000 (about 0 s on 2 threads): "
                            "add --yes to bake it\n"),
    (["--threads", "2", "--yes"], 0, "landshade-bake: note: 40x30: 1,200 pixels, about 0 s on 2 threads; "
                                     "the texture takes 0 MB to 0 MB\n"),
    (["--yes", "-q"], 0, ""),
])
def test_a_huge_bake_is_announced_and_needs_yes(tmp_path, capsys, monkeypatch, argv, code, err):
    """What a sparse file of 10^12 pixels would be, in small."""
    monkeypatch.setattr(bake, "MOST_PIXELS", 1000)
    monkeypatch.setattr(bake, "ANNOUNCED_PIXELS", 1000)
    assert bake.main(["--size", "40x30", "-o", str(tmp_path / "t.png")] + argv) == code
    assert capsys.readouterr().err == err
    assert [p.name for p in tmp_path.iterdir()] == (["t.png"] if code == 0 else [])
