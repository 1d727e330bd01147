"""A raster read ahead of the bake's windows (whole rows of blocks, area after area,
on threads and handles of their own) gives every window exactly what one direct
read of it gives, in the bake's order or late; its heights kept in a scratch file
after one scan give them again."""
import pytest

from conftest import import_gdal

np = pytest.importorskip("numpy")
gdal = import_gdal()

from dem_files import write_geotiff  # noqa: E402
from emberland import pipeline, plan, resample, sources, tasks  # noqa: E402

ROWS, COLS = 301, 257


def heights(top, bottom):
    """Rough hills, with cells without data (-9999) scattered over them."""
    y = np.arange(top, bottom)[:, None]
    x = np.arange(COLS)[None, :]
    h = (500 + 300 * np.sin(x / 17.0) * np.cos(y / 23.0) + 7 * np.sin(x * 1.3 + y * 0.7)).astype(np.float32)
    h[(x * 7 + y * 13) % 97 == 0] = -9999
    return h


@pytest.fixture(scope="module", params=[16, 64, None], ids=["blocks of 16", "blocks of 64", "stripes"])
def dem(request, tmp_path_factory):
    path = tmp_path_factory.mktemp("dem") / "dem.tif"
    block = request.param
    options = ["COMPRESS=DEFLATE"] if block else ["TILED=NO", "BLOCKYSIZE=5", "COMPRESS=DEFLATE"]
    if block:
        write_geotiff(path, (ROWS, COLS), heights, nodata=-9999, block=block, options=options)
    else:  # striped: write_geotiff tiles, so made here
        ds = gdal.GetDriverByName("GTiff").Create(str(path), COLS, ROWS, 1, gdal.GDT_Float32, options=options)
        ds.SetGeoTransform((500000.0, 30.0, 0, 6600000.0, 0, -30.0))
        ds.GetRasterBand(1).SetNoDataValue(-9999)
        ds.GetRasterBand(1).WriteArray(heights(0, ROWS))
        ds = None
    return path


def windows(the_plan):
    """The windows the bake reads for `the_plan`, halo included, in its order."""
    if the_plan.kind == "tiff":
        areas = the_plan.tiff_windows()
    else:
        areas = [tuple(item[2:]) for item in the_plan.png_items("auto")]
    return [tasks.halo_window(the_plan.shape, *w)[0] for w in areas]


def plans():
    shape = (ROWS, COLS)
    return {"GeoTIFF": plan.plan_bake(shape, "t.tif"), "PNG": plan.plan_bake(shape, "t.png"),
            "grid": plan.plan_bake(shape, "g.png", tiles=3),
            "grid sharing borders": plan.plan_bake(shape, "g.png", tiles=4, shared_border=True)}


def same(a, b):
    return a.dtype == b.dtype and np.array_equal(a, b, equal_nan=True)


@pytest.mark.parametrize("kind", list(plans()))
@pytest.mark.parametrize("threads", [2, 5])
def test_windows_read_ahead_are_those_read_directly(dem, kind, threads, monkeypatch):
    monkeypatch.setattr(sources, "AHEAD_PIXELS", 1 << 12)  # groups of a few rows of blocks
    the_plan = plans()[kind]
    direct = sources.GdalRaster(dem, 100.0)
    ahead = sources.GdalRaster(dem, 100.0)
    ahead.threads = threads
    ahead.reads_across(*the_plan.reads())
    order = windows(the_plan)
    # The bake's order, then windows left far behind (read directly again) and the
    # whole raster, which lies in no area of a grid.
    for w in order + order[:3] + [(0, ROWS, 0, COLS)]:
        assert same(ahead.window(*w), direct.window(*w)), w
    assert ahead._ahead is not None


@pytest.mark.parametrize("threads", [1, 4])
def test_heights_kept_from_one_scan_are_the_rasters(dem, tmp_path, threads, monkeypatch):
    direct = sources.GdalRaster(dem, 100.0)
    kept = sources.GdalRaster(dem, 100.0)
    kept.threads = threads
    kept.keep_heights(str(tmp_path))
    assert pipeline.height_extremes(kept) == pipeline.height_extremes(direct)
    assert (tmp_path / "heights.raw").stat().st_size == ROWS * COLS * 4
    monkeypatch.setattr(kept, "_read", None)  # GDAL no longer read
    for w in [(0, ROWS, 0, COLS), (0, 1, 0, 1), (17, 90, 3, 200), (ROWS - 2, ROWS, COLS - 9, COLS)]:
        assert same(kept.window(*w), direct.window(*w)), w


def test_heights_are_not_kept_without_the_room(dem, tmp_path, monkeypatch):
    monkeypatch.setattr(sources, "free_bytes", lambda path: 1000)
    source = sources.GdalRaster(dem, 100.0)
    source.keep_heights(str(tmp_path))
    pipeline.height_extremes(source)
    assert not (tmp_path / "heights.raw").exists()
    assert same(source.window(5, 60, 0, COLS), sources.GdalRaster(dem, 100.0).window(5, 60, 0, COLS))


def test_a_warped_raster_is_read_ahead_on_several_handles(tmp_path, monkeypatch):
    """A VRT's reads are the reading thread's own work: several read at once, each
    through a handle of its own, and give what one handle gives."""
    monkeypatch.setattr(sources, "AHEAD_PIXELS", 1 << 12)
    path = tmp_path / "dem.tif"
    write_geotiff(path, (ROWS, COLS), heights, nodata=-9999, block=32)
    vrt = resample.warped(sources.GdalRaster(str(path), 100.0), (200, 180), "cubic")
    the_plan = plan.plan_bake((200, 180), "g.png", tiles=2)
    direct = sources.GdalRaster(vrt, 100.0, allow_any_source=True)
    ahead = sources.GdalRaster(vrt, 100.0, allow_any_source=True)
    ahead.threads = 4
    ahead.reads_across(*the_plan.reads())
    assert ahead._readers == 4 and direct._readers == 1
    for w in windows(the_plan):
        assert same(ahead.window(*w), direct.window(*w)), w
