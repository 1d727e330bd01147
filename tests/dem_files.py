"""Elevation files for the tests and the benches: a single-band GeoTIFF written a band
of rows at a time (so that a bench's 32768^2 file needs the memory of a band), the
hills a bench bakes, and where a real elevation model lies."""
import pathlib

import numpy as np

# A real elevation model: a fault zone's 344 x 403 heights in metres (Debian's
# python-matplotlib-data, which tools/ensure-deps installs).
SAMPLE_DEM = pathlib.Path("/usr/share/matplotlib/mpl-data/sample_data/jacksboro_fault_dem.npz")

UTM_33N = 'PROJCS["WGS 84 / UTM zone 33N",GEOGCS["WGS 84",DATUM["WGS_1984",SPHEROID["WGS 84",6378137,298.257223563]],PRIMEM["Greenwich",0],UNIT["degree",0.0174532925199433]],PROJECTION["Transverse_Mercator"],PARAMETER["latitude_of_origin",0],PARAMETER["central_meridian",15],PARAMETER["scale_factor",0.9996],PARAMETER["false_easting",500000],PARAMETER["false_northing",0],UNIT["metre",1],AUTHORITY["EPSG","32633"]]'  # noqa: E501


def write_geotiff(path, shape, rows, nodata=None, geotransform=(500000.0, 30.0, 0, 6600000.0, 0, -30.0),
                  projection=UTM_33N, bands=1, dtype="Float32", block=16, options=(), band_rows=None):
    """A tiled GeoTIFF of `shape` (rows, cols) whose heights `rows(top, bottom)` gives,
    a band of `band_rows` rows (default: all) at a time, into every one of `bands`."""
    from osgeo import gdal

    gdal.UseExceptions()
    height, width = shape
    ds = gdal.GetDriverByName("GTiff").Create(
        str(path), width, height, bands, gdal.GetDataTypeByName(dtype),
        options=["TILED=YES", f"BLOCKXSIZE={block}", f"BLOCKYSIZE={block}", *options])
    if geotransform:
        ds.SetGeoTransform(geotransform)
    if projection:
        ds.SetProjection(projection)
    step = band_rows or height
    for b in range(1, bands + 1):
        band = ds.GetRasterBand(b)
        if nodata is not None:
            band.SetNoDataValue(nodata)
        for top in range(0, height, step):
            band.WriteArray(rows(top, min(height, top + step)), 0, top)
    ds = None
    return path


def write_array(path, heights, **options):
    """A GeoTIFF of the array `heights`."""
    return write_geotiff(path, heights.shape, lambda top, bottom: heights[top:bottom], **options)


def hills(side):
    """rows(top, bottom) of hills of 300 to 1500 m, with a little noise, `side` wide."""
    rng = np.random.default_rng(1)
    x = np.arange(side, dtype=np.float64)

    def rows(top, bottom):
        y = np.arange(top, bottom, dtype=np.float64)[:, None]
        h = (900 + 600 * np.sin(x / 900.0) * np.cos(y / 1300.0) + 200 * np.sin(x / 97.0 + y / 131.0)
             + 40 * np.sin(x / 11.0) * np.sin(y / 13.0) + rng.normal(0, 1.5, (len(y), side)))
        return h.astype(np.float32)
    return rows


def write_hills(path, side):
    """The bench's elevation file: hills at 10 m pixels (UTM 33N) in DEFLATE-compressed
    512 x 512 blocks, as elevation data comes."""
    return write_geotiff(path, (side, side), hills(side), nodata=-9999,
                         geotransform=(500000.0, 10.0, 0, 6600000.0, 0, -10.0), block=512,
                         options=["COMPRESS=DEFLATE", "PREDICTOR=3", "ZLEVEL=1", "BIGTIFF=IF_SAFER",
                                  "NUM_THREADS=ALL_CPUS"], band_rows=512)


def sample_rows(side, path=SAMPLE_DEM):
    """rows(top, bottom) of the sample DEM mirrored at its edges (each copy the
    reflection of its neighbour, so the terrain has no seams) out to `side` x `side`."""
    sample = np.load(path)["elevation"].astype(np.float32)

    def mirrored(n, length):
        period = np.concatenate([np.arange(length), np.arange(length)[::-1]])
        return period[np.arange(n) % (2 * length)]
    columns = mirrored(side, sample.shape[1])
    rows = mirrored(side, sample.shape[0])
    return lambda top, bottom: sample[rows[top:bottom]][:, columns]


def write_sample(path, side):
    """The sample DEM mirrored to `side`^2 at 10 m pixels (UTM 33N), float32, stored as
    write_hills stores its hills."""
    return write_geotiff(path, (side, side), sample_rows(side), geotransform=(500000.0, 10.0, 0, 6600000.0, 0, -10.0),
                         block=512, options=["COMPRESS=DEFLATE", "PREDICTOR=3", "ZLEVEL=1", "BIGTIFF=IF_SAFER",
                                             "NUM_THREADS=ALL_CPUS"], band_rows=512)
