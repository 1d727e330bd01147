"""landshade-bake --layers: an engine's terrain set from a real elevation model (a
fault zone's 344 x 403 DEM), every file read back as an importer would, through the
manifest, and held against the DEM, the normals and c_MapTile's own layers."""
import json
import math
import pathlib
import re

import pytest

from conftest import import_gdal

np = pytest.importorskip("numpy")
Image = pytest.importorskip("PIL.Image")
landshade = pytest.importorskip("landshade")

from bake_model import normals as reference_normals  # noqa: E402
from dem_files import SAMPLE_DEM as SAMPLE  # noqa: E402
from emberland import kinds, layers, plan, tasks, writers  # noqa: E402
from emberland.commands import bake  # noqa: E402

PIXEL_METRES = 12.0
METRES_PER_UNIT = 100.0
# Five kinds, so that the weights need a second splat map; bands across the DEM's
# 236 to 1076 m and slopes that its steeper flanks reach.
KINDS = ["elv=0:4,slope=0:25:10,rgb=0.3:0.5:0.2,name=meadow", "elv=3:7,rgb=0.5:0.4:0.3,name=scree",
         "elv=0:20,slope=20:90:10,rgb=0.4:0.4:0.45,name=cliff", "elv=6:30,rgb=0.9:0.9:0.95,name=ice", "rock"]
LIGHT = [1 / math.sqrt(3), -1 / math.sqrt(3), 1 / math.sqrt(3)]


@pytest.fixture(scope="module")
def dem(tmp_path_factory):
    if not SAMPLE.exists():
        pytest.skip(f"{SAMPLE} (Debian's python-matplotlib-data) is missing")
    heights = np.load(SAMPLE)["elevation"].astype(np.float32)
    path = tmp_path_factory.mktemp("dem") / "fault.npy"
    np.save(path, heights)
    return path, heights


@pytest.fixture(scope="module")
def native(dem):
    """c_MapTile's albedo, shares and normals of the whole DEM, as the bake asks for them."""
    _, heights = dem
    terrains = [kinds.parse(k).terrain() for k in KINDS]
    scale = 1 / METRES_PER_UNIT
    rows, cols = heights.shape
    shares, albedo = np.empty((rows, cols, len(KINDS))), np.empty((rows, cols, 3), np.uint8)
    normals = np.empty((rows, cols, 3), np.float32)
    landshade.c_MapTile(heights, LIGHT, terrains, np.empty((rows, cols, 3), np.uint8), halo=(0, 0, 0, 0),
                        spacing=PIXEL_METRES * scale, scale=scale, undefined=(0, 0, 0), albedo=albedo,
                        weights=shares, normals=normals)
    return albedo, shares, normals


def bake_ok(argv, capsys):
    assert bake.main(argv) == 0, capsys.readouterr().err


def common(dem_path, output, *extra):
    argv = [str(dem_path), "-o", str(output), "--pixel-size", str(PIXEL_METRES), "-q",
            "--metres-per-unit", str(METRES_PER_UNIT), "--light", ",".join(map(str, LIGHT))]
    for k in KINDS:
        argv += ["--terrain", k]
    return argv + list(extra)


def read(path, fmt, width, height):
    if fmt == "r16":
        return np.fromfile(path, "<u2").reshape(height, width)
    image = Image.open(path)
    assert image.size == (width, height)
    if fmt == "png-grey16":
        header = path.read_bytes()[16:26]  # IHDR: width, height, bit depth, colour type
        assert (header[8], header[9]) == (16, 0)
        return np.asarray(image).astype(np.uint16)
    return np.asarray(image)


def assembled(manifest, directory, rows="north-first"):
    """Each file key's pixels over the whole terrain (its rows in the order `rows`,
    the source's), from its tiles, each turned the source's way up where its rows
    run the other way; tiles that share a border must agree on it."""
    whole = {}
    for f in manifest["files"]:
        pixels = read(directory / f["path"], f["format"], f["width"], f["height"])
        if f["row_order"] != rows:
            pixels = pixels[::-1]
        canvas = whole.setdefault(f["key"], np.full((manifest["height"], manifest["width"]) + pixels.shape[2:], -1,
                                                    np.int64))
        area = canvas[f["top"]:f["top"] + f["height"], f["left"]:f["left"] + f["width"]]
        seen = (area != -1).reshape(area.shape[:2] + (-1,)).all(axis=-1)
        assert (area[seen] == pixels[seen]).all(), f"{f['path']} differs from its neighbour on their border"
        area[...] = pixels
    return whole


def engine_normals(heights):
    n = reference_normals(heights.astype(np.float64) / METRES_PER_UNIT, PIXEL_METRES / METRES_PER_UNIT)
    return np.stack([n[..., 0], -n[..., 2], n[..., 1]], axis=-1)  # east, north, up


def test_every_layer_of_a_tiled_bake_as_an_engine_reads_it(dem, native, tmp_path, capsys):
    path, heights = dem
    bake_ok(common(path, tmp_path / "land.png", "--layers", "colour,albedo,height,normals,weights",
                   "--tiles", "3", "--shared-border"), capsys)
    manifest = json.loads((tmp_path / "land.json").read_text())
    rows, cols = heights.shape
    assert (manifest["height"], manifest["width"]) == (rows, cols)
    assert manifest["row_order"] == "north-first"
    assert manifest["pixel_size_metres"] == [PIXEL_METRES, PIXEL_METRES]
    assert {f["key"] for f in manifest["files"]} == {"colour", "albedo", "height", "normals", "splat0", "splat1"}
    assert len(manifest["files"]) == 6 * 9
    written = sorted(p.name for p in tmp_path.iterdir())
    assert written == sorted([pathlib.Path(f["path"]).name for f in manifest["files"]] + ["land.json", "land.vrt"])
    whole = assembled(manifest, tmp_path)

    mapping = manifest["height_mapping"]
    assert (mapping["min"], mapping["max"], mapping["units"]) == (heights.min(), heights.max(), "metres")
    step = (mapping["max"] - mapping["min"]) / 65535
    decoded = mapping["min"] + whole["height"] * step
    assert np.abs(decoded - heights).max() <= step

    want = engine_normals(heights)
    assert np.abs(whole["normals"] / 255 * 2 - 1 - want).max() <= 1 / 127

    names = [k["name"] for k in manifest["kinds"]]
    assert names == ["meadow", "scree", "cliff", "ice", "rock"]
    channels = [whole[k["weights"]["key"]][..., "RGBA".index(k["weights"]["channel"])] for k in manifest["kinds"]]
    weights = np.stack(channels, axis=-1)
    assert (whole["splat1"][..., 1:] == 0).all()  # one kind in the second map
    totals = weights.sum(axis=-1)
    assert set(np.unique(totals)) <= {0, 255} and (totals == 255).mean() > 0.99

    # The albedo is the kinds' colours in their shares, the colour that lit, where no
    # kind's share is below 0 (one that lies in both its margins: an engine's weights
    # cannot be negative, and the map gives it none).
    colours = np.array([k["colour"] for k in manifest["kinds"]])
    covered = (totals == 255) & (native[1] >= 0).all(axis=-1)
    assert covered.mean() > 0.95
    mixed = weights @ colours  # the shares on 0..255 times colours on 0..1
    assert np.abs(whole["albedo"][covered] - mixed[covered]).max() <= len(KINDS) + 1
    n = engine_normals(heights)
    opengl_light = [LIGHT[0], -LIGHT[2], LIGHT[1]]
    light = np.clip(-(n @ opengl_light), 0, 1) + 0.1
    assert np.abs(whole["albedo"] * light[..., None] - whole["colour"])[covered].max() <= 1.5

    # The colour layer is the colour-only bake's, tile for tile.
    (tmp_path / "only").mkdir()
    bake_ok(common(path, tmp_path / "only" / "land.png", "--tiles", "3", "--shared-border"), capsys)
    for f in manifest["files"]:
        if f["layer"] == "colour":
            assert (tmp_path / f["path"]).read_bytes() == (tmp_path / "only" / f["path"]).read_bytes()


def test_the_layers_are_c_maptiles_own(dem, native, tmp_path, capsys, monkeypatch):
    # Per-kind grey weight maps, RAW heights on a scale of one's own, y down; the rows
    # coloured a window of columns at a time.
    monkeypatch.setattr(tasks, "TILE_PIXELS", 5000)
    path, heights = dem
    bake_ok(common(path, tmp_path / "set.png", "--layers", "weights,normals,height,albedo",
                   "--weights", "per-kind", "--height-format", "r16", "--height-range", "0:2000",
                   "--normals", "directx"), capsys)
    manifest = json.loads((tmp_path / "set.json").read_text())
    whole = assembled(manifest, tmp_path)
    assert not (tmp_path / "set.png").exists()
    assert (tmp_path / "set_height.r16").stat().st_size == heights.size * 2
    assert np.array_equal(whole["height"], layers.heights16(heights, 0, 2000))

    albedo, shares, normals = native
    assert np.array_equal(whole["albedo"], albedo)
    assert np.array_equal(whole["normals"], layers.normals8(normals, "directx"))
    per_kind = np.stack([whole[name] for name in ["meadow", "scree", "cliff", "ice", "rock"]], axis=-1)
    assert np.array_equal(per_kind, layers.weights8(shares))
    flipped = whole["normals"].astype(int)
    flipped[..., 1] = 255 - flipped[..., 1]
    assert np.abs(flipped / 255 * 2 - 1 - engine_normals(heights)).max() <= 1 / 127


@pytest.mark.parametrize("shares, want", [
    ([1 / 3, 1 / 3, 1 / 3], [85, 85, 85]),
    ([0.5, 0.5, 0.0], [128, 127, 0]),           # the first of equal remainders
    ([0.2, 0.3, 0.5, 0.0, 0.0], [51, 77, 127, 0, 0]),
    ([1.25, -0.25, 0.0], [255, 0, 0]),          # a negative share counts as none
    ([0.0, 0.0, 0.0], [0, 0, 0]),               # uncovered
    ([0.999, 0.001, 0.0], [255, 0, 0]),
])
def test_weights_add_up_to_255_by_largest_remainder(shares, want):
    got = layers.weights8(np.array([[shares]]))[0, 0]
    assert got.tolist() == want
    rng = np.random.default_rng(3)
    many = rng.dirichlet(np.ones(6), size=(50, 40)) * rng.choice([1.0, 0.0], size=(50, 40, 1), p=[0.9, 0.1])
    w = layers.weights8(many).astype(int)
    assert set(np.unique(w.sum(-1))) == {0, 255}
    assert np.abs(w - many * 255).max() < 1


def test_the_default_is_todays_colour_alone(dem, tmp_path, capsys):
    path, _ = dem
    (tmp_path / "a").mkdir()
    (tmp_path / "b").mkdir()
    bake_ok(common(path, tmp_path / "a" / "t.png"), capsys)
    bake_ok(common(path, tmp_path / "b" / "t.png", "--layers", "colour"), capsys)
    assert sorted(p.name for p in (tmp_path / "b").iterdir()) == ["t.png"]
    assert (tmp_path / "a" / "t.png").read_bytes() == (tmp_path / "b" / "t.png").read_bytes()


@pytest.mark.parametrize("extra, output, message", [
    (["--layers", "colour,shadow"], "t.png", "layers are a comma-separated list"),
    (["--height-range", "5:1"], "t.png", "height range must be LO:HI"),
    (["--layers", "albedo"], "t.tif", "written as PNGs"),
    (["--layers", "weights", "--terrain", "elv=0:1,rgb=1:1:1,name=a/b"], "t.png", "a name is letters"),
])
def test_bad_layer_options_are_refused_before_anything_is_written(dem, tmp_path, capsys, extra, output, message):
    path, _ = dem
    assert bake.main([str(path), "-o", str(tmp_path / output), "-q"] + extra) != 0
    assert message in capsys.readouterr().err
    assert list(tmp_path.iterdir()) == []


@pytest.mark.parametrize("engine, size, tiles, names, formats", [
    ("unity", 129, 2, ["t_height_x0_z0.raw", "t_splat0_x1_z1.png", "t_albedo_x0_z1.png"], {"r16", "png-rgba8"}),
    ("unreal", 253, None, ["t_height.png", "t_grass.png", "t_snow.png", "t_normals.png"], {"png-grey16", "png-grey8"}),
    ("godot", 2048, 2, ["t_height_x1_y0.r16", "t_x0_y1.png", "t_splat0_x1_y1.png"], {"r16", "png-rgb8"}),
])
def test_an_engine_preset_writes_the_set_it_imports(tmp_path, capsys, engine, size, tiles, names, formats):
    bake_ok(["--size", f"{size}x{size}", "-o", str(tmp_path / "t.png"), "-q", "--engine", engine]
            + (["--tiles", str(tiles)] if tiles else []), capsys)
    manifest = json.loads((tmp_path / "t.json").read_text())
    assert manifest["engine"] == engine
    written = {f["path"] for f in manifest["files"]}
    assert set(names) <= written and formats <= {f["format"] for f in manifest["files"]}
    sides = {(f["width"], f["height"]) for f in manifest["files"]}
    assert sides == ({(1024, 1024)} if engine == "godot" else {((size - 1) // (tiles or 1) + 1,) * 2})
    whole = assembled(manifest, tmp_path)  # shared edges agree
    assert whole["height"].max() == 65535 and whole["height"].min() == 0


@pytest.mark.parametrize("engine, side, extra, raw_rows", [
    ("unity", 257, [], "south-first"),  # the terrain's heights[0] is its south edge
    ("unreal", 253, ["--height-format", "r16"], "north-first"),
])
@pytest.mark.parametrize("bottom_up", [False, True])
def test_an_engines_raw_heights_run_as_its_importer_reads_them(dem, tmp_path, capsys, monkeypatch, engine, side, extra,
                                                               raw_rows, bottom_up):
    import_gdal()
    from dem_files import write_array

    monkeypatch.setattr(plan, "STRIPE_PIXELS", side * 7)  # stripes that do not divide the rows

    _, heights = dem
    cut = heights[:side, :side]  # north up
    gt = (500000.0, 30.0, 0, 6600000.0 - 30 * side, 0, 30.0) if bottom_up else (500000.0, 30.0, 0, 6600000.0, 0, -30.0)
    src = write_array(tmp_path / "dem.tif", cut[::-1] if bottom_up else cut, geotransform=gt)
    out = tmp_path / "set"
    out.mkdir()
    bake_ok([str(src), "-o", str(out / "t.png"), "-q", "--engine", engine, *extra], capsys)
    manifest = json.loads((out / "t.json").read_text())
    images = "north-first"  # as engines import images, whatever the raster's row order
    assert manifest["row_order"] == raw_rows
    assert {(f["layer"], f["row_order"]) for f in manifest["files"]} == {
        (layer, raw_rows if layer == "height" else images) for layer in ("albedo", "height", "normals", "weights")}
    [f] = [f for f in manifest["files"] if f["layer"] == "height"]
    stored = np.fromfile(out / f["path"], "<u2").reshape(side, side)
    north_up = stored[::-1] if raw_rows == "south-first" else stored
    mapping = manifest["height_mapping"]
    step = (mapping["max"] - mapping["min"]) / 65535
    assert np.abs(mapping["min"] + north_up * step - cut).max() <= step
    assembled(manifest, out, images)  # the other layers where the heights are


@pytest.fixture
def gdal_module():
    import_gdal()
    from emberland import sources

    return sources.gdal()


def test_float_heights_without_gdals_exr_driver_are_refused_in_one_line(dem, gdal_module, tmp_path, capsys,
                                                                         monkeypatch):
    real = gdal_module.GetDriverByName
    monkeypatch.setattr(gdal_module, "GetDriverByName", lambda name: None if name == "EXR" else real(name))
    path, _ = dem
    assert bake.main(common(path, tmp_path / "t.png", "--layers", "height", "--height-format", "exr")) == 2
    err = capsys.readouterr().err
    assert err.count("\n") == 1 and "--height-format exr needs GDAL's EXR driver, which the GDAL here has not" in err
    assert list(tmp_path.iterdir()) == []


def test_float_heights_are_the_dems_own(dem, gdal_module, tmp_path, capsys, monkeypatch):
    """Through the EXR driver where GDAL has it; here GDAL's GeoTIFF driver stands in
    where it has not, so that the stripes, their order and their floats are tested."""
    if gdal_module.GetDriverByName("EXR") is None:
        monkeypatch.setitem(writers.FLOAT_HEIGHTS, "exr", ("GTiff", []))
    monkeypatch.setattr(plan, "STRIPE_PIXELS", 403 * 7)  # stripes that do not divide the rows
    path, heights = dem
    with_holes = heights.copy()
    with_holes[5:9, 100:140] = np.nan
    np.save(tmp_path / "holes.npy", with_holes)
    bake_ok(common(tmp_path / "holes.npy", tmp_path / "t.png", "--layers", "height,normals", "--height-format", "exr"),
            capsys)
    manifest = json.loads((tmp_path / "t.json").read_text())
    [f] = [f for f in manifest["files"] if f["layer"] == "height"]
    assert (f["path"], f["format"], f["row_order"]) == ("t_height.exr", "exr-float32", "north-first")
    got = gdal_module.Open(str(tmp_path / f["path"])).ReadAsArray()
    assert got.dtype == np.float32 and got.shape == heights.shape
    assert np.array_equal(got, with_holes, equal_nan=True)


def test_float_heights_a_driver_cannot_write_fail_in_one_line(dem, gdal_module, tmp_path, capsys, monkeypatch):
    monkeypatch.setitem(writers.FLOAT_HEIGHTS, "exr", ("PNG", []))  # it makes copies only
    monkeypatch.setattr(gdal_module, "GetDriverByName", lambda name, real=gdal_module.GetDriverByName: real(
        "PNG" if name == "EXR" else name))
    path, _ = dem
    assert bake.main(common(path, tmp_path / "t.png", "--layers", "height,albedo", "--height-format", "exr")) == 1
    err = capsys.readouterr().err
    assert err.count("\n") == 1 and f"cannot write {tmp_path}/t_height.exr: " in err, err
    assert list(tmp_path.iterdir()) == []


def test_an_engine_refuses_a_size_it_does_not_take(tmp_path, capsys):
    assert bake.main(["--size", "1000x1000", "-o", str(tmp_path / "t.png"), "-q", "--engine", "unity",
                      "--tiles", "2"]) != 0
    assert "resample the input to 513x513 or 1025x1025" in capsys.readouterr().err
    assert list(tmp_path.iterdir()) == []


def test_unreal_gets_its_scale_from_the_relief(dem, tmp_path, capsys):
    path, heights = dem
    cut = tmp_path / "cut.npy"
    np.save(cut, heights[:253, :253])
    bake_ok([str(cut), "-o", str(tmp_path / "t.png"), "-q", "--engine", "unreal", "--pixel-size", "10"], capsys)
    manifest = json.loads((tmp_path / "t.json").read_text())
    relief = float(heights[:253, :253].max() - heights[:253, :253].min())
    assert manifest["engine_scale"] == {"x": 1000.0, "y": 1000.0, "z": relief * 100 / 512}


@pytest.fixture
def raster(tmp_path):
    import_gdal()
    from dem_files import write_array

    rows, cols = np.mgrid[0:300, 0:410]
    heights = (400 + 300 * np.sin(cols / 40.0) * np.cos(rows / 55.0)).astype(np.float32)
    return write_array(tmp_path / "dem.tif", heights), heights


@pytest.mark.parametrize("extra, side, pixel", [
    (["--engine", "unity", "--tiles", "2"], 513, (30 * 410 / 513, 30 * 300 / 513)),  # the nearest size
    (["--engine", "unreal", "--engine-size", "127", "--tiles", "2"], 253, (30 * 410 / 253, 30 * 300 / 253)),
    (["--engine", "unity", "--tiles", "2", "--pixel-size", "10"], 513, (10 * 410 / 513, 10 * 300 / 513)),
])
def test_an_engine_set_from_a_raster_of_another_size_is_resampled_as_it_is_read(
        raster, tmp_path, capsys, extra, side, pixel):
    path, heights = raster
    out = tmp_path / "set"
    out.mkdir()
    bake_ok([str(path), "-o", str(out / "t.png"), "--resample", "bilinear", *extra], capsys)
    assert f"({side:,}x{side:,}): {side * side:,} pixels baked" in capsys.readouterr().out  # the size baked
    manifest = json.loads((out / "t.json").read_text())
    assert (manifest["width"], manifest["height"]) == (side, side)
    assert manifest["pixel_size_metres"] == pytest.approx(pixel)
    mapping = manifest["height_mapping"]
    assert heights.min() - 1 < mapping["min"] < heights.min() + 20
    assert heights.max() - 20 < mapping["max"] < heights.max() + 1
    assembled(manifest, out)  # every file there, shared edges alike
    assert sorted(p.name for p in out.iterdir()) == sorted(
        [pathlib.Path(f["path"]).name for f in manifest["files"]] + ["t.json"])


@pytest.mark.parametrize("extra, message", [
    (["--engine", "unreal", "--engine-size", "250"], "unreal takes heightmaps of 127, 253"),
    (["--engine-size", "253"], "--engine-size needs --engine"),
    (["--engine", "unity", "--t-srs", "EPSG:999999"], "SRS failed"),
])
def test_bad_resampling_is_refused(raster, tmp_path, capsys, extra, message):
    path, _ = raster
    assert bake.main([str(path), "-o", str(tmp_path / "o" / "t.png"), "-q", *extra]) != 0
    assert message in capsys.readouterr().err


def test_a_resampled_raster_reads_alike_in_a_process_that_did_not_resample_it(raster, tmp_path, monkeypatch):
    # A cluster's worker gets the source pickled: it sees the input, but no file in the
    # client's own temporary folder (where a warped VRT once lay).
    import os
    import pickle
    import shutil
    import subprocess
    import sys
    import tempfile

    from conftest import ROOT, module_dir
    from emberland import sources

    path, _ = raster
    client = tmp_path / "client"
    client.mkdir()
    monkeypatch.setattr(tempfile, "tempdir", str(client))
    args = bake.parse_args([str(path), "-o", str(tmp_path / "t.png"), "--engine", "unity", "--t-srs", "EPSG:32632"])
    warped = bake._warped(args, sources.open_source(str(path)))
    here = warped.window(0, 513, 0, 513)
    (tmp_path / "source.pickle").write_bytes(pickle.dumps(warped))
    shutil.rmtree(client)
    script = ("import pickle, numpy; source = pickle.load(open('source.pickle', 'rb')); "
              "numpy.save('there.npy', source.window(0, 513, 0, 513))")
    env = dict(os.environ, PYTHONPATH=os.pathsep.join([module_dir(), str(ROOT)]))
    ran = subprocess.run([sys.executable, "-c", script], cwd=tmp_path, env=env, capture_output=True, text=True,
                         timeout=60)
    assert ran.returncode == 0, ran.stderr
    assert warped.shape == (513, 513) and np.isfinite(here).any()
    np.testing.assert_array_equal(np.load(tmp_path / "there.npy"), here)


def test_the_report_names_the_files_a_set_of_layers_wrote(tmp_path, capsys):
    """An engine's set has no colour tiles: the report names the files there are."""
    bake_ok(["--size", "129x129", "--tiles", "2", "--engine", "unity", "-o", str(tmp_path / "u.png")], capsys)
    report = capsys.readouterr().out
    found = re.search(r"wrote ([\d,]+) files of ([a-z, ]+), (\S+) to (\S+), (\S+) \(", report)
    assert found, report
    count, first, last, manifest = int(found[1].replace(",", "")), found[3], found[4], found[5]
    listed = json.loads(pathlib.Path(manifest).read_text())["files"]
    assert count == len(listed) and found[2] == ", ".join(dict.fromkeys(f["layer"] for f in listed))
    assert pathlib.Path(first).exists() and (tmp_path / last).exists()


def test_an_engines_size_is_the_nearest_to_the_reprojected_rasters(tmp_path):
    """Reprojected from UTM 33N into zone 34, a raster of 360^2 at 30 m turns by about
    six degrees and spans 391^2: Unreal's nearest is 505 (the source's own, 253)."""
    import_gdal()
    from dem_files import write_geotiff
    from emberland import sources

    side = 360
    heights = (np.add.outer(np.arange(side), np.arange(side)) % 50).astype(np.float32) + 200
    path = write_geotiff(tmp_path / "dem.tif", (side, side), lambda top, bottom: heights[top:bottom],
                         geotransform=(800000.0, 30.0, 0, 6600000.0, 0, -30.0))
    args = bake.parse_args([str(path), "-o", str(tmp_path / "t.png"), "--engine", "unreal", "--t-srs", "EPSG:32634"])
    assert bake._warped(args, sources.open_source(str(path))).shape == (505, 505)
