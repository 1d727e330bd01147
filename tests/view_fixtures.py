"""A small georeferenced bake and a viewer serving it on a thread, for the
viewer's tests."""
import contextlib
import threading
import urllib.error
import urllib.request

import numpy as np

from dem_files import write_array

PIXEL_METRES = 10.0
NODATA = -9999.0
# The terrain: a hill on the left half with its summit at HILL; on the right two
# flat terraces, the upper one LOW metres high (grass), the lower one HIGH (snow);
# a corner without data.
HILL = (24, 32)
LOW, HIGH = 20.0, 900.0
SHAPE = (64, 96)
LOW_PIXEL, HIGH_PIXEL, NODATA_PIXEL = (72, 16), (72, 48), (92, 60)


def terrain_heights():
    rows, cols = SHAPE
    y, x = np.mgrid[0:rows, 0:cols].astype(np.float64)
    hill = np.maximum(0.0, 600.0 - 25.0 * np.hypot(x - HILL[0], y - HILL[1]))
    heights = np.where(x < 48, hill, np.where(y < 32, LOW, HIGH)).astype(np.float32)
    heights[56:, 88:] = NODATA
    return heights


def write_dem(path, heights):
    """`heights` as a GeoTIFF of PIXEL_METRES pixels in UTM zone 33N (EPSG:32633)."""
    return write_array(path, heights, nodata=NODATA,
                       geotransform=(500000.0, PIXEL_METRES, 0, 6600000.0, 0, -PIXEL_METRES))


def read_rgb(path):
    from osgeo import gdal

    ds = gdal.Open(str(path))
    return np.dstack([ds.GetRasterBand(b).ReadAsArray() for b in (1, 2, 3)])


def prepare(path, bake_args, scratch, heights=None):
    """What landshade-view shows for `path` (a height map is baked first)."""
    from emberland.commands.view import prepare

    return prepare(([] if path is None else [str(path)]) + bake_args, str(scratch),
                   None if heights is None else str(heights))


@contextlib.contextmanager
def serving(bake, emberfx=None):
    """A ViewServer over `bake` on a thread, its coarse levels made first."""
    from emberland.view.server import ViewServer

    for raster in bake.rasters():
        raster.build()
    server = ViewServer(bake, emberfx=emberfx)
    thread = threading.Thread(target=server.serve_forever, daemon=True)
    thread.start()
    try:
        yield server
    finally:
        server.shutdown()
        server.server_close()
        thread.join(10)


def fetch(url, timeout=30):
    """(status, body) of a GET; errors are statuses too."""
    try:
        with urllib.request.urlopen(url, timeout=timeout) as response:
            return response.status, response.read()
    except urllib.error.HTTPError as err:
        return err.code, err.read()
