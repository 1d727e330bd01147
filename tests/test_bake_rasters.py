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
from dem_files import write_array as write_tiff  # noqa: E402
from emberland import errors, pipeline, plan, sources, tasks, writers  # noqa: E402
from emberland.commands import bake  # noqa: E402

gdal.UseExceptions()
WGS_84 = 'GEOGCS["WGS 84",DATUM["WGS_1984",SPHEROID["WGS 84",6378137,298.257223563]],PRIMEM["Greenwich",0],UNIT["degree",0.0174532925199433]]'  # noqa: E501


def dem(rows, cols, seed=1):
    """Metres of hills from 0 to about 1500, rough enough for every preset."""
    return (sources.Fractal(rows, cols, seed).window(0, rows, 0, cols) * 1500 + 3).astype(np.float32)


def in_memory(heights, spacing, metres_per_unit=100.0, light=None, nodata_rgb=(0, 0, 0)):
    """The whole raster baked at once: the reference the tiles must equal."""
    scaled = heights.astype(np.float64) * (1.0 / metres_per_unit)
    return bake_model.bake(scaled, spacing, light or LIGHT, nodata=nodata_rgb)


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

    def test_geographic_degrees_become_metres_at_the_middle_latitude(self, tmp_path, capsys, small_stripes):
        heights = dem(24, 30)
        step = 1 / 3600
        src = write_tiff(tmp_path / "dem.tif", heights, geotransform=(10.0, step, 0, 60.0 + 24 * step, 0, -step),
                         projection=WGS_84)
        source = sources.open_source(str(src))
        along_x = step * sources.METRES_PER_DEGREE * math.cos(math.radians(60.0 + 12 * step)) / 100
        assert source.spacing == pytest.approx((along_x, step * sources.METRES_PER_DEGREE / 100), rel=1e-12)
        run_bake([str(src), "-o", str(tmp_path / "t.tif")], capsys)
        assert read_rgb(tmp_path / "t.tif")[0].tobytes() == in_memory(heights, source.spacing).tobytes()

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
        run_bake(argv + (["--shared-border"] if shared else []), capsys)
        want = in_memory(np.where(heights == -9999, np.nan, heights), (0.3, 0.3))
        manifest = json.loads((tmp_path / "out" / "land.json").read_text())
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
        right_edges = sorted({t["left"] + t["width"] for t in manifest["tiles"]})
        lefts = sorted({t["left"] for t in manifest["tiles"]})[1:]
        assert [e - (1 if shared else 0) for e in right_edges[:-1]] == lefts
        mosaic, ds = read_rgb(tmp_path / "out" / "land.vrt")
        assert mosaic.tobytes() == want.tobytes()
        assert ds.GetGeoTransform() == (500000.0, 30.0, 0, 6600000.0, 0, -30.0)
        assert sorted(p.name for p in (tmp_path / "out").iterdir()) == sorted(
            [f"land_x{i}_y{j}.png" for i in range(3) for j in range(3)] + ["land.json", "land.vrt"])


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

    @pytest.mark.parametrize("output", ["old.png", "t.tif", "grid.png"])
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
        argv = [str(workdir / "dem.tif"), "-o", str(workdir / output)] + (["--tiles", "2"] if output == "grid.png" else [])
        if fault == "tile fails":
            with pytest.raises(ValueError, match="bad tile"):
                bake.main(argv)
        else:
            code = run_bake(argv, capsys, code={"disk full": 1, "interrupted": 130}[fault])
            assert ("No space left on device" in code.err) == (fault == "disk full")
        self.assert_untouched(workdir, before)

    @pytest.mark.parametrize("argv, message, code", [
        (["{d}/rgb.tif"], "cannot read height map {d}/rgb.tif: it has 3 bands; a height map has one", 1),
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
