"""The streamed bake: elevation rasters in, PNG / GeoTIFF / tile grid out, tile by
tile, byte for byte what the in-memory model (bake_model) makes of the whole raster;
georeferencing carried over; no output at all when anything fails."""
import hashlib
import json
import math
import pickle
import struct
import zlib

import pytest

from conftest import import_gdal

np = pytest.importorskip("numpy")
gdal = import_gdal()
landshade = pytest.importorskip("landshade")

from PIL import Image  # noqa: E402

import bake_model  # noqa: E402
from dem_files import write_array as write_tiff, write_geotiff  # noqa: E402
from emberland import errors, gdal_messages, pipeline, plan, sources, tasks, writers  # noqa: E402
from emberland.commands import bake  # noqa: E402

gdal.UseExceptions()
WGS_84 = 'GEOGCS["WGS 84",DATUM["WGS_1984",SPHEROID["WGS 84",6378137,298.257223563]],PRIMEM["Greenwich",0],UNIT["degree",0.0174532925199433]]'  # noqa: E501


def dem(rows, cols, seed=1):
    """Metres of hills from 0 to about 1500, rough enough for every preset."""
    return (sources.Fractal(rows, cols, seed).window(0, rows, 0, cols) * 1500 + 3).astype(np.float32)


def in_memory(heights, spacing, metres_per_unit=100.0, light=None, nodata_rgb=(0, 0, 0)):
    """The whole raster baked at once with the bake's default kinds: the reference
    the tiles must equal."""
    scaled = heights.astype(np.float64) * (1.0 / metres_per_unit)
    return bake_model.bake(scaled, spacing, light or LIGHT, open_presets(), nodata=nodata_rgb)


LIGHT = [1 / math.sqrt(3), -1 / math.sqrt(3), 1 / math.sqrt(3)]


def read_rgb(path):
    ds = gdal.Open(str(path))
    return np.dstack([ds.GetRasterBand(b).ReadAsArray() for b in (1, 2, 3)]), ds


def run_bake(argv, capsys, code=0):
    assert bake.main(argv) == code, capsys.readouterr().err
    return capsys.readouterr()


@pytest.fixture
def small_stripes(monkeypatch):
    """Stripes and GeoTIFF blocks far smaller than a small raster, so that it is
    baked in many tiles that do not divide it."""
    monkeypatch.setattr(plan, "STRIPE_PIXELS", 150)
    monkeypatch.setattr(writers.TiffWriter, "BLOCK", 16)


@pytest.fixture
def holes_tiff(tmp_path):
    heights = dem(45, 37)
    heights[3:6, 10:14] = -9999
    heights[:, 20] = -9999
    heights[40, 2] = np.nan
    return write_tiff(tmp_path / "dem.tif", heights, nodata=-9999), heights


class TestSameAsInMemory:
    @pytest.mark.parametrize("extension", [".png", ".tif"])
    def test_a_geotiff_with_nodata(self, tmp_path, capsys, small_stripes, holes_tiff, extension):
        src, heights = holes_tiff
        out = tmp_path / f"t{extension}"
        report = run_bake([str(src), "-o", str(out), "--nodata-colour", "1,2,3", "--threads", "3"], capsys)
        expected_heights = np.where(heights == -9999, np.nan, heights)
        want = in_memory(expected_heights, (30 / 100, 30 / 100), nodata_rgb=(1, 2, 3))
        got, ds = read_rgb(out)
        assert got.tobytes() == want.tobytes()
        missing = int((~np.isfinite(expected_heights)).sum())
        assert f"; {missing} pixels without data" in report.out
        if extension == ".tif":
            assert ds.GetGeoTransform() == (500000.0, 30.0, 0, 6600000.0, 0, -30.0)
            assert "UTM zone 33N" in ds.GetProjection()
            assert ds.GetMetadata("IMAGE_STRUCTURE")["COMPRESSION"] == "DEFLATE"
            assert ds.GetRasterBand(1).GetBlockSize() == [16, 16]

    @pytest.mark.parametrize("dtype, gdal_type, nodata", [
        (np.int16, "Int16", -32768), (np.uint16, "UInt16", 0), (np.float64, "Float64", None)])
    def test_integer_and_double_rasters(self, tmp_path, capsys, small_stripes, dtype, gdal_type, nodata):
        heights = dem(20, 21).astype(dtype)
        if nodata is not None:
            heights[5, 5] = nodata
        src = write_tiff(tmp_path / "dem.tif", heights, nodata=nodata, dtype=gdal_type)
        run_bake([str(src), "-o", str(tmp_path / "t.png"), "--metres-per-unit", "60"], capsys)
        reference = heights.astype(np.float64)
        if nodata is not None:
            reference[heights == nodata] = np.nan
        want = in_memory(reference, (0.5, 0.5), metres_per_unit=60)
        assert np.asarray(Image.open(tmp_path / "t.png")).tobytes() == want.tobytes()

    @pytest.mark.parametrize("layout", ["C", "Fortran"])  # a transposed array is stored in Fortran order
    def test_a_memory_mapped_array(self, tmp_path, capsys, small_stripes, layout):
        heights = dem(19, 23).astype(np.float64)
        heights[0, :3] = np.inf
        stored = heights if layout == "C" else np.asfortranarray(heights)
        np.save(tmp_path / "dem.npy", stored)
        run_bake([str(tmp_path / "dem.npy"), "-o", str(tmp_path / "t.png"), "--pixel-size", "20"], capsys)
        want = in_memory(np.where(np.isfinite(heights), heights, np.nan), (0.2, 0.2))
        assert np.asarray(Image.open(tmp_path / "t.png")).tobytes() == want.tobytes()

    @pytest.mark.parametrize("extension", [".png", ".tif"])
    def test_geographic_degrees_become_metres_at_each_rows_latitude(self, tmp_path, capsys, small_stripes,
                                                                    extension):
        heights = dem(40, 30) * 200    # steep enough that each row's spacing shows
        heights[7, 4:9] = -9999
        step = 0.02
        src = write_tiff(tmp_path / "dem.tif", heights, geotransform=(10.0, step, 0, 80.0, 0, -step),
                         projection=WGS_84, nodata=-9999)
        source = sources.open_source(str(src))
        along_z = step * sources.METRES_PER_DEGREE / 100
        middle = step * sources.METRES_PER_DEGREE * math.cos(math.radians(80.0 - 20 * step)) / 100
        assert source.spacing == pytest.approx((middle, along_z), rel=1e-12)
        run_bake([str(src), "-o", str(tmp_path / f"t{extension}")], capsys)
        units = np.where(heights == -9999, np.nan, heights) / 100
        want = np.empty(heights.shape + (3,), np.uint8)
        for r in range(heights.shape[0]):
            along_x = step * sources.METRES_PER_DEGREE * math.cos(math.radians(80.0 - (r + 0.5) * step)) / 100
            rows = slice(max(0, r - 1), r + 2)
            want[r] = bake_model.bake(units[rows], (along_x, along_z), LIGHT, open_presets())[min(r, 1)]
        got = read_rgb(tmp_path / f"t{extension}")[0]
        assert got.tobytes() == want.tobytes()
        assert got.tobytes() != bake_model.bake(units, source.spacing, LIGHT, open_presets()).tobytes()

    @pytest.mark.parametrize("shape", [(1, 1), (1, 9), (7, 1)])
    def test_rasters_one_pixel_across(self, tmp_path, capsys, shape):
        heights = dem(*shape)
        src = write_tiff(tmp_path / "dem.tif", heights)
        run_bake([str(src), "-o", str(tmp_path / "t.png")], capsys)
        assert np.asarray(Image.open(tmp_path / "t.png")).reshape(shape + (3,)).tobytes() == \
            in_memory(heights, (0.3, 0.3)).tobytes()

    def test_no_height_anywhere(self, tmp_path, capsys):
        src = write_tiff(tmp_path / "dem.tif", np.full((5, 6), -1.0, np.float32), nodata=-1)
        report = run_bake([str(src), "-o", str(tmp_path / "t.png"), "--nodata-colour", "9,9,9"], capsys)
        assert "30 pixels without data" in report.out
        assert (np.asarray(Image.open(tmp_path / "t.png")) == 9).all()


class TestFractal:
    @pytest.mark.parametrize("shape, digest", [
        ((64, 48, 7), "b0f1d68b1eaba35f43f75276a721d37eb14696537b8ae0b9ad504cad8131835f"),
        ((1, 5, 3), "23f50cad9539cb3022c7843c2d2b310962316c2a142dd45213dca19a93fd192b"),
        ((33, 1, 2), "e5c8f506188f6395c13ff04107f7bd31d7cd0d3f6a3b3294c5e24858f67f6a07")])
    def test_windows_have_the_whole_fields_values(self, shape, digest):
        # The digests are of the whole-field generator before it went by windows.
        rows, cols, seed = shape
        field = sources.Fractal(rows, cols, seed, rows_at_once=5)
        assert hashlib.sha256(field.window(0, rows, 0, cols).tobytes()).hexdigest() == digest
        stitched = np.vstack([np.hstack([field.window(r, min(rows, r + 7), c, min(cols, c + 4))
                                         for c in range(0, cols, 4)]) for r in range(0, rows, 7)])
        assert hashlib.sha256(stitched.tobytes()).hexdigest() == digest


class TestPng:
    def test_stripes_make_one_valid_zlib_stream(self, tmp_path, capsys, small_stripes):
        run_bake(["--size", "40x31", "-o", str(tmp_path / "t.png")], capsys)
        data = (tmp_path / "t.png").read_bytes()
        idat, at = b"", 8
        while at < len(data):
            length, kind = struct.unpack(">I4s", data[at:at + 8])
            body = data[at + 8:at + 8 + length]
            assert zlib.crc32(kind + body) == struct.unpack(">I", data[at + 8 + length:at + 12 + length])[0]
            idat += body if kind == b"IDAT" else b""
            at += 12 + length
        raw = zlib.decompress(idat)  # checks the combined Adler-32 too
        assert len(raw) == 31 * (1 + 40 * 3)
        heights = sources.Fractal(31, 40, 2).window(0, 31, 0, 40) * 8.0
        want = bake_model.bake(heights, 0.4, LIGHT)
        assert np.asarray(Image.open(tmp_path / "t.png")).tobytes() == want.tobytes()

    @pytest.mark.parametrize("level", writers.PNG_LEVELS[:4] + ["9"])
    def test_every_level_gives_the_same_pixels(self, tmp_path, capsys, level):
        run_bake(["--size", "20x9", "-o", str(tmp_path / "a.png")], capsys)
        run_bake(["--size", "20x9", "-o", str(tmp_path / "b.png"), "--png-level", level], capsys)
        assert np.array_equal(np.asarray(Image.open(tmp_path / "a.png")), np.asarray(Image.open(tmp_path / "b.png")))

    def test_adler32_combined(self):
        a, b = b"terrain " * 999, bytes(range(256)) * 300
        assert writers.adler32_combine(zlib.adler32(a), zlib.adler32(b), len(b)) == zlib.adler32(a + b)


class TestGrid:
    @pytest.mark.parametrize("shared", [False, True])
    def test_tiles_manifest_and_mosaic(self, tmp_path, capsys, small_stripes, holes_tiff, shared):
        src, heights = holes_tiff
        argv = [str(src), "-o", str(tmp_path / "out" / "land.png"), "--tiles", "3"]
        (tmp_path / "out").mkdir()
        report = run_bake(argv + (["--shared-border"] if shared else []), capsys)
        out = tmp_path / "out"
        assert report.out.startswith(f"landshade-bake: wrote 9 tiles {out}/land_x0_y0.png to land_x2_y2.png, "
                                     "each with its world file (.pgw) and .aux.xml, "
                                     f"{out}/land.json and {out}/land.vrt (37x45): ")
        missing = int(((heights == -9999) | ~np.isfinite(heights)).sum())  # each pixel once, shared or not
        assert f"; {missing} pixels without data" in report.out
        want = in_memory(np.where(heights == -9999, np.nan, heights), (0.3, 0.3))
        manifest = json.loads((tmp_path / "out" / "land.json").read_text())
        assert manifest["height_unit"] == "m"
        assert (manifest["columns"], manifest["rows"], manifest["shared_border"]) == (3, 3, shared)
        assert manifest["geotransform"] == [500000.0, 30.0, 0, 6600000.0, 0, -30.0]
        assert "UTM zone 33N" in manifest["projection"]
        present = heights[(heights != -9999) & np.isfinite(heights)]
        assert manifest["height_range"] == [float(present.min()), float(present.max())]
        for t in manifest["tiles"]:
            path = tmp_path / "out" / f"land_x{t['x']}_y{t['y']}.png"
            assert t["file"] == path.name
            tile = np.asarray(Image.open(path))
            assert tile.tobytes() == want[t["top"]:t["top"] + t["height"], t["left"]:t["left"] + t["width"]].tobytes()
            placed = gdal.Open(str(path))   # GIS tools place each tile on its own
            assert placed.GetGeoTransform() == pytest.approx(
                (500000.0 + 30 * t["left"], 30.0, 0, 6600000.0 - 30 * t["top"], 0, -30.0), abs=1e-6)
            assert "UTM zone 33N" in placed.GetProjection()
        right_edges = sorted({t["left"] + t["width"] for t in manifest["tiles"]})
        lefts = sorted({t["left"] for t in manifest["tiles"]})[1:]
        assert [e - (1 if shared else 0) for e in right_edges[:-1]] == lefts
        mosaic, ds = read_rgb(tmp_path / "out" / "land.vrt")
        assert mosaic.tobytes() == want.tobytes()
        assert ds.GetGeoTransform() == (500000.0, 30.0, 0, 6600000.0, 0, -30.0)
        assert sorted(p.name for p in (tmp_path / "out").iterdir()) == sorted(
            [f"land_x{i}_y{j}{e}" for i in range(3) for j in range(3) for e in (".png", ".pgw", ".png.aux.xml")]
            + ["land.json", "land.vrt"])

    @pytest.mark.parametrize("layers", [[], ["--layers", "colour,albedo"]])
    def test_shared_border_pixels_are_counted_once(self, tmp_path, capsys, small_stripes, layers):
        # One kind over 0 to 1 m, fading out by 2 m: a height of 2 m has its weight
        # alone, 0, and 3 m is no kind's.
        heights = np.random.default_rng(5).integers(0, 4, (31, 29)).astype(np.float32)
        heights[7:9, :] = heights[:, 19] = -9999
        src = write_tiff(tmp_path / "dem.tif", heights, nodata=-9999)
        argv = [str(src), "-o", str(tmp_path / "land.png"), "--terrain", "elv=0:1,rgb=1:1:1", "--metres-per-unit",
                "1", "--tiles", "3", "--shared-border"]
        report = run_bake(argv + layers, capsys)
        missing, undefined, uncovered = (int((heights == h).sum()) for h in (-9999, 2, 3))
        assert f"; {missing} pixels without data; {uncovered} pixels (" in report.out
        assert f"warning: {uncovered} pixels" in report.err
        assert f"note: {undefined} pixels lie where the terrain kinds' weights add up to zero" in report.err

    def test_names_sort_in_grid_order(self):
        made = plan.plan_bake((40, 40), "g.png", 11)
        assert made.paths[:3] == ["g_x00_y00.png", "g_x01_y00.png", "g_x02_y00.png"]
        assert made.paths[120] == "g_x10_y10.png"
        assert plan.plan_bake((40, 40), "g.png", 10).paths[99] == "g_x9_y9.png"

    def test_a_png_is_placed_by_its_world_file(self, tmp_path, capsys, holes_tiff):
        src, _ = holes_tiff
        run_bake([str(src), "-o", str(tmp_path / "t.png")], capsys)
        placed = gdal.Open(str(tmp_path / "t.png"))
        assert placed.GetGeoTransform() == pytest.approx((500000.0, 30.0, 0, 6600000.0, 0, -30.0), abs=1e-6)
        assert "UTM zone 33N" in placed.GetProjection()
        assert (tmp_path / "t.pgw").read_text().split() == ["30.0", "0.0", "0.0", "-30.0", "500015.0", "6599985.0"]


class TestFaults:
    @pytest.fixture
    def workdir(self, tmp_path):
        write_tiff(tmp_path / "dem.tif", dem(40, 40))
        write_tiff(tmp_path / "rgb.tif", dem(8, 8), bands=3)
        np.save(tmp_path / "dem.npy", dem(8, 8))
        (tmp_path / "old.png").write_bytes(b"previous texture")
        return tmp_path

    def assert_untouched(self, d, before):
        assert sorted(p.name for p in d.iterdir()) == before
        assert (d / "old.png").read_bytes() == b"previous texture"

    @pytest.mark.parametrize("output", ["old.png", "t.tif", "cog.tif", "grid.png"])
    @pytest.mark.parametrize("fault", ["tile fails", "disk full", "interrupted"])
    def test_a_failure_leaves_no_output(self, workdir, capsys, small_stripes, monkeypatch, output, fault):
        before = sorted(p.name for p in workdir.iterdir())
        real, calls = tasks.bake_tile, []

        def failing(job, *window):
            calls.append(window)
            if len(calls) == 7:
                raise {"tile fails": ValueError("bad tile"), "disk full": OSError(28, "No space left on device"),
                       "interrupted": KeyboardInterrupt()}[fault]
            return real(job, *window)

        monkeypatch.setattr(tasks, "bake_tile", failing)
        argv = [str(workdir / "dem.tif"), "-o", str(workdir / output)] + (
            {"grid.png": ["--tiles", "2"], "cog.tif": ["--cog"]}.get(output, []))
        if fault == "tile fails":
            with pytest.raises(ValueError, match="bad tile"):
                bake.main(argv)
        else:
            code = run_bake(argv, capsys, code={"disk full": 1, "interrupted": 130}[fault])
            assert ("No space left on device" in code.err) == (fault == "disk full")
        self.assert_untouched(workdir, before)

    @pytest.mark.parametrize("argv, message, code", [
        (["{d}/rgb.tif"], "cannot read height map {d}/rgb.tif: it has 3 bands; --band N says which holds the heights", 1),
        (["{d}/old.png", "-o", "{d}/t.png"], "cannot read height map {d}/old.png", 1),
        (["{d}/nothing.tif"], "cannot read height map {d}/nothing.tif: no such file", 1),
        (["{d}/dem.tif", "--tiles", "41"], "cannot cut 40x40 pixels into 41x41 tiles", 2),
        (["{d}/dem.tif", "--tiles", "0"], "tiles must be a whole number", 2),
        (["{d}/dem.tif", "--nodata-colour", "0,0,256"], "colour needs 3 numbers from 0 to 255", 2),
        (["{d}/dem.tif", "--png-level", "0"], "invalid choice", 2),
        (["{d}/dem.tif", "--metres-per-unit", "0"], "expected a positive number", 2),
        (["{d}/dem.tif", "--metres-per-unit", "1e-320"], "{d}/dem.tif: its pixel size is not a positive distance", 1),
        (["{d}/dem.npy", "--metres-per-unit", "1e-320"], "{d}/dem.npy: its pixel size is not a positive distance", 1),
        (["{d}/dem.tif", "-o", "{d}/dem.tif"], "cannot write {d}/dem.tif: it is the input", 1),
    ])
    def test_bad_input_is_one_line(self, workdir, capsys, argv, message, code):
        before = sorted(p.name for p in workdir.iterdir())
        argv = [a.format(d=workdir) for a in argv]
        if "-o" not in argv:
            argv += ["-o", str(workdir / "old.png")]
        err = run_bake(argv, capsys, code=code).err
        assert err.count("\n") == 1 and message.format(d=workdir) in err, err
        self.assert_untouched(workdir, before)

    def test_a_texture_that_cannot_fit_is_refused_up_front(self, workdir, capsys, monkeypatch):
        before = sorted(p.name for p in workdir.iterdir())
        monkeypatch.setattr(pipeline, "free_bytes", lambda path: 3)
        monkeypatch.setattr(tasks, "bake_tile", lambda *a: pytest.fail("baked before the check"))
        err = run_bake([str(workdir / "dem.tif"), "-o", str(workdir / "t.tif")], capsys, code=1).err
        assert f"cannot write {workdir}/t.tif: the texture needs at least 4 bytes and 3 are free" in err
        self.assert_untouched(workdir, before)


class TestWhereAWorkerReads:
    """A source as a worker of a cluster gets it: pickled by the client, opened where
    the worker runs (another folder, another machine)."""

    @pytest.fixture(params=["dem.tif", "dem.npy"])
    def two_folders(self, tmp_path, request):
        name = request.param
        heights = {"client": dem(12, 10), "worker": dem(12, 10, seed=2) + 500}
        for folder, values in heights.items():
            (tmp_path / folder).mkdir()
            if name.endswith(".npy"):
                np.save(tmp_path / folder / name, values)
            else:
                write_tiff(tmp_path / folder / name, values)
        return tmp_path, name, heights

    def test_a_relative_path_names_the_clients_file(self, two_folders, monkeypatch):
        root, name, heights = two_folders
        monkeypatch.chdir(root / "client")
        sent = pickle.dumps(sources.open_source(name))
        monkeypatch.chdir(root / "worker")
        assert np.array_equal(pickle.loads(sent).window(0, 12, 0, 10), heights["client"])

    def test_another_file_at_the_same_path_fails_in_one_line(self, two_folders):
        root, name, heights = two_folders
        client, worker = root / "client" / name, root / "worker" / name
        sent = pickle.dumps(sources.open_source(str(client)))
        if name.endswith(".npy"):
            np.save(client, np.vstack([heights["worker"], heights["worker"]]))
        else:
            write_tiff(client, heights["worker"], geotransform=(0.0, 1.0, 0, 0.0, 0, -1.0))
        with pytest.raises(errors.SourceError, match=f"cannot read height map {client}: the file this process "
                                                     "opened is not the one the bake was planned on"):
            pickle.loads(sent).window(0, 12, 0, 10)


GRASS_RGB = [0.7764705, 0.76862745, 0.2705882]


def open_presets():
    """The presets with grass open below and snow open above, built here."""
    inf = math.inf
    return [landshade.terrain([-inf, 0.5], [0.0, 0.0], [0, 90, 10], 1, GRASS_RGB), landshade.rock,
            landshade.terrain([5, inf], [90.0, 0.1], [0, 180, 10], 1, [1.0, 1.0, 1.0])]


def white(kind):
    return landshade.terrain([kind.elv_min, kind.elv_max], [kind.skewAzimuth, kind.skew],
                             [kind.slopeMin, kind.slopeMax, kind.sloperelease], 1, [1, 1, 1])


class TestEveryHeightCovered:
    def test_the_defaults_cover_every_height_and_leave_the_presets_alone(self, tmp_path, capsys, small_stripes):
        heights = dem(30, 40) * (5000 / 1503) - 200   # -200 m to 4800 m
        src = write_tiff(tmp_path / "dem.tif", heights)
        report = run_bake([str(src), "-o", str(tmp_path / "t.png")], capsys)
        want = bake_model.bake(heights.astype(np.float64) / 100, (0.3, 0.3), LIGHT, open_presets())
        got = np.asarray(Image.open(tmp_path / "t.png"))
        assert got.tobytes() == want.tobytes() and got.any(axis=-1).all()
        assert "; 0 pixels (0 %) at heights no terrain kind covers" in report.out
        assert "warning" not in report.err
        assert (landshade.grass.elv_min, landshade.snow.elv_max) == (0, 30)

    @pytest.mark.parametrize("kind", [
        "elv=1:2,rgb=1:1:1",                        # the heights above its band: a warning
        "elv=0:3,rgb=0:0:0",                        # black where it covers: not counted
        "elv=0:20,slope=0:5:0,rgb=1:0:0",           # steep pixels no kind covers
        "elv=-5:20,rgb=0.5:0.5:0.5",                # everything covered
    ])
    def test_uncovered_pixels_are_counted_with_their_heights(self, tmp_path, capsys, small_stripes, kind):
        heights = dem(30, 40)
        src = write_tiff(tmp_path / "dem.tif", heights)
        report = run_bake([str(src), "-o", str(tmp_path / "t.png"), "--terrain", kind], capsys)
        made = bake.kinds.parse(kind).terrain()
        units = heights.astype(np.float64) / 100
        uncovered = ~bake_model.colours(units, (0.3, 0.3), LIGHT, [white(made)]).any(axis=-1)
        count = int(uncovered.sum())
        assert f"; {count:,} pixels (" in report.out
        got = np.asarray(Image.open(tmp_path / "t.png"))
        assert got.tobytes() == bake_model.bake(units, (0.3, 0.3), LIGHT, [made]).tobytes()
        if count > 0:
            low, high = heights[uncovered].min(), heights[uncovered].max()
            assert f"warning: {count:,} pixels" in report.err
            assert f"{float(low):,.6g} to {float(high):,.6g} m" in report.err
        else:
            assert "warning" not in report.err

    @pytest.mark.parametrize("percentiles", [None, (5.0, 90.0)])
    def test_fit_maps_the_heights_onto_the_kinds_span(self, tmp_path, capsys, small_stripes, percentiles):
        heights = dem(30, 40) * 0.2   # 0 to 300 m: grey rock all over with the presets' bands
        src = write_tiff(tmp_path / "dem.tif", heights)
        kinds = ["elv=0:1,rgb=0.2:0.6:0.1", "elv=1:2,skew=90:0.3,rgb=0.5:0.4:0.3", "elv=2:3,rgb=1:1:1"]
        argv = [str(src), "-o", str(tmp_path / "t.png"), "--fit"]
        argv += [f"{percentiles[0]}:{percentiles[1]}"] if percentiles else []
        report = run_bake(argv + [a for k in kinds for a in ("--terrain", k)], capsys)
        finite = heights.astype(np.float64)
        low, high = np.percentile(finite, percentiles) if percentiles else (finite.min(), finite.max())
        source = sources.open_source(str(src))
        found = sources.fit(source, percentiles or (0.0, 100.0), (0.0, 3.0))
        assert found == pytest.approx((low, high), abs=(high - low) / 30000)
        scale = 3.0 / (found[1] - found[0])
        assert source.spacing == pytest.approx((30 * scale, 30 * scale), rel=1e-12)
        units = finite * scale + (0.0 - found[0] * scale)
        made = [bake.kinds.parse(k).terrain() for k in kinds]
        got = np.asarray(Image.open(tmp_path / "t.png"))
        assert got.tobytes() == bake_model.bake(units, source.spacing, LIGHT, made).tobytes()
        # Every kind shows; with percentiles the ends lie beyond the span, uncovered.
        assert len({tuple(p) for p in got.reshape(-1, 3)}) > 50
        assert ("; 0 pixels (0 %)" in report.out) == (percentiles is None)
        assert f"note: --fit: heights {found[0]:,.6g} to {found[1]:,.6g} m baked as 0 to 3 elevation units" \
            in report.err


def srs_wkt(text):
    from osgeo import osr
    srs = osr.SpatialReference()
    srs.SetFromUserInput(text)
    return srs.ExportToWkt()


def alter(path, change):
    """The raster at `path` after `change(dataset)`."""
    ds = gdal.Open(str(path), gdal.GA_Update)
    change(ds)
    ds = None
    return path


def with_unit(path, unit):
    return alter(path, lambda ds: ds.GetRasterBand(1).SetUnitType(unit))


class TestVerticalUnits:
    @pytest.mark.parametrize("unit, crs, metres", [
        ("ft", "EPSG:32633", 0.3048),
        ("US survey foot", "EPSG:32633", 1200 / 3937),
        ("metre", "EPSG:32633", 1.0),
        ("", "EPSG:32633+6360", 1200 / 3937),      # NAVD88 height (ftUS)
        ("", "EPSG:32633+5773", 1.0),              # EGM96 height, metres
        ("foot", "EPSG:32633+8228", 0.3048),       # NAVD88 height (ft)
    ])
    def test_heights_in_feet_bake_as_the_same_terrain_in_metres(self, tmp_path, capsys, small_stripes,
                                                               unit, crs, metres):
        heights = dem(20, 24)
        stored = (heights / metres).astype(np.float32)
        src = with_unit(write_tiff(tmp_path / "dem.tif", stored, projection=srs_wkt(crs)), unit)
        run_bake([str(src), "-o", str(tmp_path / "t.png")], capsys)
        want = in_memory(stored.astype(np.float64) * metres if metres != 1 else stored, (0.3, 0.3))
        assert np.asarray(Image.open(tmp_path / "t.png")).tobytes() == want.tobytes()

    @pytest.mark.parametrize("unit, crs, message", [
        ("furlong", "EPSG:32633", "its heights are in 'furlong', not metres or feet; --z-units"),
        ("ft", "EPSG:32633+5773", "its band's unit (ft) and its vertical CRS's (metre) differ; --z-units"),
    ])
    def test_other_units_are_refused_unless_given(self, tmp_path, capsys, unit, crs, message):
        src = with_unit(write_tiff(tmp_path / "dem.tif", dem(6, 7), projection=srs_wkt(crs)), unit)
        out = tmp_path / "t.png"
        err = run_bake([str(src), "-o", str(out)], capsys, code=1).err
        assert err.count("\n") == 1 and message in err, err
        assert not out.exists()
        run_bake([str(src), "-o", str(out), "--z-units", "ft"], capsys)
        want = in_memory(dem(6, 7).astype(np.float64) * 0.3048, (0.3, 0.3))
        assert np.asarray(Image.open(out)).tobytes() == want.tobytes()

    def test_an_array_in_feet(self, tmp_path, capsys):
        heights = dem(9, 8).astype(np.float64)
        np.save(tmp_path / "dem.npy", heights)
        run_bake([str(tmp_path / "dem.npy"), "-o", str(tmp_path / "t.png"), "--z-units", "us-ft"], capsys)
        want = in_memory(heights * (1200 / 3937), (0.01, 0.01))
        assert np.asarray(Image.open(tmp_path / "t.png")).tobytes() == want.tobytes()


@pytest.mark.parametrize("scale, offset, unit", [(0.1, -100.0, ""), (1.0, 250.0, ""), (0.5, None, "ft"),
                                                 (None, 20.0, "")])
def test_band_scale_and_offset_make_the_heights(tmp_path, capsys, small_stripes, scale, offset, unit):
    counts = (dem(21, 19) * 10 + 1000).astype(np.uint16)
    counts[4, 4] = 0
    src = write_tiff(tmp_path / "dem.tif", counts, dtype="UInt16", nodata=0)
    ds = gdal.Open(str(src), gdal.GA_Update)
    band = ds.GetRasterBand(1)
    if scale is not None:
        band.SetScale(scale)
    if offset is not None:
        band.SetOffset(offset)
    band.SetUnitType(unit)
    ds = None
    run_bake([str(src), "-o", str(tmp_path / "t.png")], capsys)
    feet = 0.3048 if unit else 1.0
    metres = counts.astype(np.float64) * ((scale or 1.0) * feet) + (offset or 0.0) * feet
    metres[4, 4] = np.nan
    assert np.asarray(Image.open(tmp_path / "t.png")).tobytes() == in_memory(metres, (0.3, 0.3)).tobytes()


def masked_tiff(path, heights, valid, how):
    """A GeoTIFF whose `valid` pixels its mask band (of the `dataset` or of the `band`)
    or its `alpha` band tells, the others height 0."""
    stored = np.where(valid, heights, 0).astype(np.float32)
    path = write_tiff(path, stored, bands=2 if how == "alpha" else 1, options=["ALPHA=YES"] if how == "alpha" else [])
    ds = gdal.Open(str(path), gdal.GA_Update)
    if how == "alpha":
        ds.GetRasterBand(2).WriteArray(np.where(valid, 255, 0).astype(np.float32))
    else:
        owner = ds if how == "dataset" else ds.GetRasterBand(1)
        owner.CreateMaskBand(gdal.GMF_PER_DATASET if how == "dataset" else 0)
        ds.GetRasterBand(1).GetMaskBand().WriteArray(np.where(valid, 255, 0).astype(np.uint8))
    ds = None
    return path


class TestMaskBands:
    @pytest.fixture
    def collar(self):
        heights = dem(26, 22)
        valid = np.ones(heights.shape, bool)
        valid[:4, :] = valid[:, -3:] = False
        valid[10:13, 5:9] = False
        return heights, valid

    @pytest.mark.parametrize("how", ["dataset", "band", "alpha"])
    def test_what_the_mask_leaves_out_has_no_data(self, tmp_path, capsys, small_stripes, collar, how):
        heights, valid = collar
        src = masked_tiff(tmp_path / "dem.tif", heights, valid, how)
        report = run_bake([str(src), "-o", str(tmp_path / "t.png"), "--nodata-colour", "5,6,7"], capsys)
        assert f"; {int((~valid).sum())} pixels without data" in report.out
        want = in_memory(np.where(valid, heights, np.nan), (0.3, 0.3), nodata_rgb=(5, 6, 7))
        assert np.asarray(Image.open(tmp_path / "t.png")).tobytes() == want.tobytes()


@pytest.mark.parametrize("extension", [".png", ".tif"])
def test_a_bottom_up_raster_is_lit_as_on_the_ground(tmp_path, capsys, small_stripes, extension):
    heights = dem(27, 31)
    heights[5:8, 3:6] = -9999
    north_up = write_tiff(tmp_path / "north.tif", heights, nodata=-9999)
    rows = heights.shape[0]
    bottom_up = write_tiff(tmp_path / "south.tif", heights[::-1].copy(), nodata=-9999,
                           geotransform=(500000.0, 30.0, 0, 6600000.0 - rows * 30, 0, 30.0))
    kinds = ["--terrain", "rock", "--terrain", "elv=0:8,skew=30:3,slope=0:50:10,rgb=0.3:0.7:0.2",
             "--terrain", "elv=6:20,skew=-100:2,rgb=0.9:0.9:1", "--light", "0.3,-0.8,0.6"]
    for src, name in ((north_up, "n"), (bottom_up, "s")):
        run_bake([str(src), "-o", str(tmp_path / f"{name}{extension}")] + kinds, capsys)
    want, _ = read_rgb(tmp_path / f"n{extension}")
    got, ds = read_rgb(tmp_path / f"s{extension}")
    assert got[::-1].tobytes() == want.tobytes()
    if extension == ".tif":
        assert ds.GetGeoTransform() == (500000.0, 30.0, 0, 6600000.0 - rows * 30, 0, 30.0)


class TestOutputFormats:
    @pytest.mark.parametrize("name, driver", [("t.jpg", "JPEG"), ("t.JPEG", "JPEG"), ("t.webp", "WEBP")])
    def test_jpeg_and_webp_through_gdal(self, tmp_path, capsys, small_stripes, holes_tiff, name, driver):
        if gdal.GetDriverByName(driver) is None:
            pytest.skip(f"GDAL has no {driver} driver here")
        src, heights = holes_tiff
        run_bake([str(src), "-o", str(tmp_path / name)], capsys)
        assert sorted(p.name for p in tmp_path.iterdir()) == sorted(["dem.tif", name])
        image = Image.open(tmp_path / name)
        assert image.format == {"JPEG": "JPEG", "WEBP": "WEBP"}[driver]
        want = in_memory(np.where(heights == -9999, np.nan, heights), (0.3, 0.3))
        got = np.asarray(image.convert("RGB")).astype(int)
        assert got.shape == want.shape and np.abs(got - want).mean() < 8

    @pytest.mark.parametrize("name, tiles, message", [
        ("t.bmp", None, "cannot tell the format of '{d}/t.bmp' from its extension"),
        ("texture", None, "cannot tell the format of '{d}/texture' from its extension"),
        ("land.tif", "2", "with --tiles the tiles are PNGs: -o NAME.png names them, not '{d}/land.tif'"),
    ])
    def test_other_extensions_are_refused(self, tmp_path, capsys, holes_tiff, name, tiles, message):
        src, _ = holes_tiff
        argv = [str(src), "-o", str(tmp_path / name)] + (["--tiles", tiles] if tiles else [])
        err = run_bake(argv, capsys, code=2).err
        assert err.count("\n") == 1 and message.format(d=tmp_path) in err, err
        assert sorted(p.name for p in tmp_path.iterdir()) == ["dem.tif"]

    @pytest.mark.parametrize("compress", [None, "deflate", "zstd", "lzw"])
    @pytest.mark.parametrize("cog", [False, True])
    def test_geotiff_compressions_and_cogs(self, tmp_path, capsys, monkeypatch, compress, cog):
        monkeypatch.setattr(writers.TiffWriter, "BLOCK", 128)  # the least a COG's blocks may be
        heights = dem(320, 256)
        heights[3:9, 10:14] = -9999
        src = write_tiff(tmp_path / "dem.tif", heights, nodata=-9999)
        out = tmp_path / "t.tif"
        options = ["--cog"] * cog + (["--compress", compress] if compress else [])
        assert run_bake([str(src), "-o", str(out), "--threads", "3", "-q", *options], capsys).err == ""
        assert sorted(p.name for p in tmp_path.iterdir()) == ["dem.tif", "t.tif"]
        got, ds = read_rgb(out)
        want = in_memory(np.where(heights == -9999, np.nan, heights), (0.3, 0.3))
        assert got.tobytes() == want.tobytes()
        assert ds.GetGeoTransform() == (500000.0, 30.0, 0, 6600000.0, 0, -30.0) and "UTM zone 33N" in ds.GetProjection()
        structure = ds.GetMetadata("IMAGE_STRUCTURE")
        assert structure["COMPRESSION"] == (compress or "deflate").upper() and structure["PREDICTOR"] == "2"
        band = ds.GetRasterBand(1)
        assert band.GetBlockSize() == [128, 128]
        assert (structure.get("LAYOUT") == "COG") == cog
        if cog:  # halved until within a block, each level the mean of the one above
            assert [(band.GetOverview(k).XSize, band.GetOverview(k).YSize) for k in range(band.GetOverviewCount())] \
                == [(128, 160), (64, 80)]
            half = np.dstack([ds.GetRasterBand(b).GetOverview(0).ReadAsArray() for b in (1, 2, 3)]).astype(float)
            assert np.abs(half - want.reshape(160, 2, 128, 2, 3).mean(axis=(1, 3))).max() <= 1
        else:
            assert band.GetOverviewCount() == 0

    @pytest.mark.parametrize("options, output, message", [
        (["--cog"], "t.png", "--cog is for GeoTIFF output (-o NAME.tif), not '{d}/t.png'"),
        (["--compress", "zstd"], "t.jpg", "--compress is for GeoTIFF output (-o NAME.tif), not '{d}/t.jpg'"),
        (["--cog", "--compress", "lzw"], "t.webp", "--cog is for GeoTIFF output (-o NAME.tif), not '{d}/t.webp'"),
        (["--cog", "--tiles", "2"], "g.png", "--cog is for GeoTIFF output (-o NAME.tif), not a grid of PNG tiles"),
        (["--compress", "lzw", "--layers", "colour,height"], "t.tif", "layers other than colour are written as PNGs"),
        (["--compress", "lzma"], "t.tif", "argument --compress: invalid choice: 'lzma'"),
    ])
    def test_tiff_options_elsewhere_are_refused_in_one_line(self, tmp_path, capsys, holes_tiff, options, output,
                                                           message):
        src, _ = holes_tiff
        err = run_bake([str(src), "-o", str(tmp_path / output), *options], capsys, code=2).err
        assert err.count("\n") == 1 and message.format(d=tmp_path) in err, err
        assert sorted(p.name for p in tmp_path.iterdir()) == ["dem.tif"]

    def test_a_jpeg_too_wide_is_refused_before_the_bake(self):
        with pytest.raises(errors.BadRequest, match="JPEG holds at most 65,500 pixels a side, not 70,000"):
            plan.plan_bake((10, 70000), "wide.jpg")


def virtual(tmp_path, src, how):
    """A name GDAL opens for the file `src`: inside a zip, gzipped, a subdataset, a VRT."""
    import gzip
    import zipfile
    if how == "vsizip":
        with zipfile.ZipFile(tmp_path / "dem.zip", "w") as z:
            z.write(src, "inner/dem.tif")
        return f"/vsizip/{tmp_path}/dem.zip/inner/dem.tif"
    if how == "vsigzip":
        (tmp_path / "dem.tif.gz").write_bytes(gzip.compress(src.read_bytes()))
        return f"/vsigzip/{tmp_path}/dem.tif.gz"
    if how == "subdataset":
        first = write_tiff(tmp_path / "pages.tif", np.zeros((5, 5), np.float32))
        gdal.Translate(str(first), str(src), creationOptions=["APPEND_SUBDATASET=YES"])
        return f"GTIFF_DIR:2:{first}"
    if how == "vrt":
        gdal.Translate(str(tmp_path / "dem.vrt"), str(src), format="VRT")
        return str(tmp_path / "dem.vrt")


class TestInputsGdalOpens:
    @pytest.fixture
    def plain(self, tmp_path):
        heights = dem(23, 19)
        src = write_tiff(tmp_path / "dem.tif", heights)
        assert bake.main([str(src), "-o", str(tmp_path / "plain.png"), "-q"]) == 0
        return src, heights, (tmp_path / "plain.png").read_bytes()

    @pytest.mark.parametrize("how", ["vsizip", "vsigzip", "subdataset", "vrt"])
    def test_virtual_paths_subdatasets_and_mosaics(self, tmp_path, capfd, plain, how):
        src, heights, want = plain
        capfd.readouterr()
        report = run_bake([virtual(tmp_path, src, how), "-o", str(tmp_path / "t.png")], capfd)
        assert (tmp_path / "t.png").read_bytes() == want
        assert report.err == ""   # no GDAL warning about open options VRT does not take

    def test_band_picks_the_heights(self, tmp_path, capsys, plain):
        src, heights, want = plain
        three = write_geotiff(tmp_path / "three.tif", heights.shape,
                              lambda top, bottom: heights[top:bottom], bands=3)
        ds = gdal.Open(str(three), gdal.GA_Update)
        ds.GetRasterBand(1).Fill(0)
        ds.GetRasterBand(3).Fill(7)
        ds = None
        run_bake([str(three), "-o", str(tmp_path / "t.png"), "--band", "2"], capsys)
        assert (tmp_path / "t.png").read_bytes() == want
        err = run_bake([str(three), "-o", str(tmp_path / "t.png"), "--band", "4"], capsys, code=1).err
        assert f"cannot read height map {three}: it has no band 4, only 1 to 3" in err

    @pytest.mark.parametrize("own", [None, -1.0])
    def test_nodata_given_supplies_or_overrides_the_files(self, tmp_path, capsys, own):
        heights = dem(17, 15)
        heights[3:5, 2:9] = -500
        heights[10, 10] = -1.0
        src = write_tiff(tmp_path / "dem.tif", heights, nodata=own)
        report = run_bake([str(src), "-o", str(tmp_path / "t.png"), "--nodata", "-500"], capsys)
        assert "; 14 pixels without data" in report.out
        want = in_memory(np.where(heights == -500, np.nan, heights), (0.3, 0.3))
        assert np.asarray(Image.open(tmp_path / "t.png")).tobytes() == want.tobytes()


@pytest.fixture(scope="module")
def real_terrain():
    """A crop of the real elevation model raised to high relief (-200 to 4800 m: below
    the lowest kind's band and above the highest), and where it has data (all but a
    collar and a hole)."""
    from dem_files import SAMPLE_DEM
    if not SAMPLE_DEM.exists():
        pytest.skip(f"{SAMPLE_DEM} (Debian's python-matplotlib-data) is missing")
    crop = np.load(SAMPLE_DEM)["elevation"][100:160, 150:220].astype(np.float64)
    heights = ((crop - crop.min()) * (5000 / np.ptp(crop)) - 200).astype(np.float32)
    valid = np.ones(heights.shape, bool)
    valid[:3] = valid[20:24, 30:36] = False
    return heights, valid


def plain_metres(path, heights, valid):
    return write_tiff(path, np.where(valid, heights, -9999).astype(np.float32), nodata=-9999)


def masked(how):
    return lambda path, heights, valid: (masked_tiff(path, heights, valid, how), [])


def in_feet(foot, unit="", crs="EPSG:32633", given=()):
    def write(path, heights, valid):
        feet = np.where(valid, heights.astype(np.float64) / foot, -9999).astype(np.float32)
        src = write_tiff(path, feet, nodata=-9999, projection=srs_wkt(crs))
        decoded = np.where(valid, feet.astype(np.float64) * foot, np.nan)
        # Single precision rounds the feet to 2^-24 of their value.
        near = float(np.abs(heights).max()) * 2.0 ** -24 * 1.001
        return with_unit(src, unit), list(given), decoded, near
    return write


def counted(path, heights, valid):
    """UInt16 counts of 0.1 m from -300 m, 0 for no data."""
    counts = np.where(valid, np.round((heights.astype(np.float64) + 300) * 10), 0).astype(np.uint16)
    src = write_tiff(path, counts, nodata=0, dtype="UInt16")

    def scaled(ds):
        ds.GetRasterBand(1).SetScale(0.1)
        ds.GetRasterBand(1).SetOffset(-300)
    return alter(src, scaled), [], np.where(valid, counts * 0.1 - 300, np.nan), 0.05 + 1e-9


def bottom_up(path, heights, valid):
    rows = heights.shape[0]
    stored = np.where(valid, heights, -9999).astype(np.float32)[::-1].copy()
    return write_tiff(path, stored, nodata=-9999, geotransform=(500000.0, 30.0, 0, 6600000.0 - rows * 30, 0, 30.0)), []


def inside(how):
    return lambda path, heights, valid: (virtual(path.parent, plain_metres(path, heights, valid), how), [])


def second_of_three(path, heights, valid):
    stored = np.where(valid, heights, -9999).astype(np.float32)
    src = write_geotiff(path, stored.shape, lambda top, bottom: stored[top:bottom], bands=3, nodata=-9999)

    def others(ds):
        ds.GetRasterBand(1).Fill(0)
        ds.GetRasterBand(3).Fill(4000)
    return alter(src, others), ["--band", "2"]


def nodata_given(path, heights, valid):
    return write_tiff(path, np.where(valid, heights, -500).astype(np.float32), nodata=-1), ["--nodata", "-500"]


class TestRealFiles:
    """The real terrain as files come: each bakes to the plain metres bake of it, byte
    for byte where the file holds the same heights. Where the file rounds them (feet in
    single precision, counts of 0.1 m) it bakes byte for byte as the plain bake of the
    heights it holds, which lie within half its step of the plain ones, and so within
    a level of the plain bake. Warped by GDAL's warper onto the same grid (nearest
    neighbour), each bakes as it does read directly."""

    @pytest.mark.parametrize("variant", [
        pytest.param(bottom_up, id="bottom-up"),
        pytest.param(inside("vsizip"), id="vsizip"),
        pytest.param(inside("vsigzip"), id="vsigzip"),
        pytest.param(masked("dataset"), id="dataset-mask"),
        pytest.param(masked("band"), id="band-mask"),
        pytest.param(masked("alpha"), id="alpha-band"),
        pytest.param(second_of_three, id="band-2"),
        pytest.param(nodata_given, id="nodata-given"),
        pytest.param(in_feet(0.3048, unit="ft"), id="feet"),
        pytest.param(in_feet(1200 / 3937, crs="EPSG:32633+6360"), id="us-feet-vertical-crs"),
        pytest.param(in_feet(0.3048, given=["--z-units", "ft"]), id="z-units-ft"),
        pytest.param(counted, id="scale-offset"),
    ])
    def test_each_bakes_to_the_plain_metres_bake(self, tmp_path, capsys, small_stripes, real_terrain, variant):
        heights, valid = real_terrain
        plain = tmp_path / "plain.png"
        report = run_bake([str(plain_metres(tmp_path / "plain.tif", heights, valid)), "-o", str(plain)], capsys)
        want = np.asarray(Image.open(plain))
        assert (want[valid] != 0).any(axis=-1).all()   # every kind's height shows, none black
        assert "; 0 pixels (0 %) at heights no terrain kind covers" in report.out
        src, extra, *rounded = variant(tmp_path / "fault.tif", heights, valid)

        def baked(name, *more):
            report = run_bake([str(src), "-o", str(tmp_path / name), *extra, *more], capsys)
            assert f"; {int((~valid).sum())} pixels without data" in report.out
            return np.asarray(Image.open(tmp_path / name))

        got = baked("t.png")
        if variant is bottom_up:
            got = got[::-1]
        if rounded:
            decoded, near = rounded
            rows, cols = heights.shape
            read = sources.open_source(src, z_units=extra[-1] if extra else None).window(0, rows, 0, cols)
            assert np.array_equal(np.isnan(read), ~valid)
            assert np.abs(read - heights)[valid].max() <= near
            plain = tmp_path / "decoded.png"
            run_bake([str(write_tiff(tmp_path / "decoded.tif", decoded, dtype="Float64")), "-o", str(plain)], capsys)
            assert got.tobytes() == np.asarray(Image.open(plain)).tobytes()
            # Heights half a step apart light a pixel alike to well under a level: a
            # channel whose rounding lay that close to a half turns by one.
            assert np.abs(got.astype(int) - want).max() <= 1
        else:
            assert got.tobytes() == want.tobytes()
        warped = baked("w.png", "--t-srs", "EPSG:32633", "--resample", "nearest")
        assert warped.tobytes() == got.tobytes()


@pytest.mark.parametrize("threads", ["1", "3"])
def test_a_damaged_block_is_one_line_with_gdals_reason(tmp_path, capsys, small_stripes, threads):
    src = write_tiff(tmp_path / "dem.tif", dem(64, 64), options=["COMPRESS=DEFLATE"])
    ds = gdal.Open(str(src))
    offset = int(ds.GetRasterBand(1).GetMetadataItem("BLOCK_OFFSET_1_1", "TIFF"))
    ds = None
    data = bytearray(src.read_bytes())
    data[offset:offset + 40] = b"\xff" * 40
    src.write_bytes(bytes(data))
    err = run_bake([str(src), "-o", str(tmp_path / "t.png"), "--threads", threads], capsys, code=1).err
    assert err.count("\n") == 1 and f"cannot read height map {src}: ZIPDecode:Decoding error" in err, err
    assert not (tmp_path / "t.png").exists()


def test_gdals_reason_without_the_path_said_before_it():
    gdal_messages.forget_errors()
    assert gdal_messages.reason(RuntimeError("u.tif: Permission denied"), "?", "/d/u.tif", "u.tif") == \
        "Permission denied"


@pytest.mark.parametrize("output", ["t.png", "t.tif", "g.png"])
def test_transparent_nodata(tmp_path, capsys, small_stripes, holes_tiff, output):
    src, heights = holes_tiff
    grid = ["--tiles", "2"] if output == "g.png" else []
    run_bake([str(src), "-o", str(tmp_path / output), "--nodata-colour", "none"] + grid, capsys)
    read = tmp_path / ("g.vrt" if grid else output)
    ds = gdal.Open(str(read))
    assert ds.RasterCount == 4 and ds.GetRasterBand(4).GetColorInterpretation() == gdal.GCI_AlphaBand
    rgba = np.dstack([ds.GetRasterBand(b).ReadAsArray() for b in (1, 2, 3, 4)])
    missing = (heights == -9999) | ~np.isfinite(heights)
    assert rgba[..., :3].tobytes() == in_memory(np.where(missing, np.nan, heights), (0.3, 0.3)).tobytes()
    assert (rgba[..., 3] == np.where(missing, 0, 255)).all()
    err = run_bake([str(src), "-o", str(tmp_path / "t.jpg"), "--nodata-colour", "none"], capsys, code=2).err
    assert "--nodata-colour none needs transparency, which JPEG has not" in err


class TestWideRows:
    @pytest.mark.parametrize("shape", [(8, 4_000_000), (2, 40_000_000), (4096, 4096), (4_000_000, 8), (3, 300)],
                             ids=str)
    @pytest.mark.parametrize("budget", [1, 2, 15])
    def test_what_is_in_flight_stays_flat_for_every_shape(self, shape, budget):
        """A stripe is a row at least: rows wider than a stripe are held fewer at once,
        each on more threads, within the same budget."""
        the_plan = plan.plan_bake(shape, "t.png")
        split = plan.split_budget(budget, the_plan, len(the_plan.png_items("auto")), gdal_source=True)
        assert split.in_flight == 1 or (split.in_flight * the_plan.item_pixels
                                        <= plan.WIDE_ALLOWANCE * (budget + 2) * plan.STRIPE_PIXELS)
        assert split.tiles * split.native + split.read - 1 <= budget

    @pytest.mark.parametrize("output", ["t.png", "t.tif"])
    def test_rows_wider_than_a_stripe_coloured_a_window_of_columns_at_a_time(self, tmp_path, capsys, monkeypatch,
                                                                              output):
        monkeypatch.setattr(plan, "STRIPE_PIXELS", 100)
        monkeypatch.setattr(tasks, "TILE_PIXELS", 70)
        monkeypatch.setattr(writers.TiffWriter, "BLOCK", 32)
        heights = dem(5, 700).astype(np.float64)
        heights[2, 69:72] = np.nan  # no data across a seam between windows
        np.save(tmp_path / "dem.npy", heights)
        report = run_bake([str(tmp_path / "dem.npy"), "-o", str(tmp_path / output), "--threads", "3"], capsys)
        assert read_rgb(tmp_path / output)[0].tobytes() == in_memory(heights, (0.01, 0.01)).tobytes()
        assert "; 3 pixels without data" in report.out


@pytest.mark.parametrize("room", [0.25, "all but the end"])
def test_a_geotiff_that_runs_out_of_room_is_one_line(tmp_path, room):
    """The file may grow to a limit (as a disk fills): GDAL's reason in one line, no
    file, and no error of GDAL's printed as the dataset is closed."""
    import os
    import resource
    import signal
    import subprocess
    import sys

    from conftest import ROOT
    argv = [sys.executable, "-m", "emberland.bake", "--size", "600x600", "-q", "-o"]
    env = {**os.environ, "PYTHONPATH": os.pathsep.join([os.environ.get("PYTHONPATH", ""), str(ROOT)])}
    whole = subprocess.run(argv + [str(tmp_path / "whole.tif")], env=env, capture_output=True, timeout=120)
    assert whole.returncode == 0, whole.stderr
    size = (tmp_path / "whole.tif").stat().st_size
    limit = int(size * room) if room != "all but the end" else size - 64

    def limited():
        signal.signal(signal.SIGXFSZ, signal.SIG_IGN)
        resource.setrlimit(resource.RLIMIT_FSIZE, (limit, limit))

    (tmp_path / "out").mkdir()
    ran = subprocess.run(argv + [str(tmp_path / "out" / "t.tif")], env=env, capture_output=True, text=True,
                         timeout=120, preexec_fn=limited)
    assert ran.returncode == 1
    assert ran.stderr.count("\n") == 1 and f"cannot write {tmp_path}/out/t.tif: _tiff" in ran.stderr, ran.stderr
    assert list((tmp_path / "out").iterdir()) == []
