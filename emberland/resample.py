"""A raster resampled (and reprojected) by GDAL's warper as it is read: a warped VRT,
which the bake reads a window at a time as it reads any raster, so the resampling
streams with the bake and its memory stays flat. The VRT is held in GDAL's memory
(/vsimem/), not in a folder of this machine's, and travels with the source to the
workers of a cluster (sources.GdalRaster), which warp the input they read alike."""
import hashlib
import os

from . import sources
from .errors import SourceError, first_line

ALGORITHMS = ("nearest", "bilinear", "cubic", "cubicspline", "lanczos", "average")
FOLDER = "/vsimem/landshade-bake"


def warped(path, shape=None, algorithm="cubic", srs=None):
    """The name of a warped VRT of the raster at `path` (by its absolute name, which
    the VRT holds): `shape` (rows, cols) or, with None, the warper's own; `srs` the
    coordinate system to reproject to (anything GDAL takes: EPSG:32633, a WKT or PROJ
    string), None for the raster's. Named after its content, so that one name is
    one VRT in every process."""
    gdal = sources.gdal()
    draft = f"{FOLDER}/warping-{os.getpid()}.vrt"
    rows, cols = shape or (0, 0)
    try:
        ds = gdal.Warp(draft, os.path.abspath(path), format="VRT", width=cols, height=rows,
                       resampleAlg=algorithm, dstSRS=srs)
    except RuntimeError as err:
        raise SourceError(path, first_line(err, "GDAL cannot warp it")) from None
    if ds is None:
        raise SourceError(path, "GDAL cannot warp it")
    ds = None  # written out as it closes
    text = sources.memory_file(draft)
    gdal.Unlink(draft)
    name = f"{FOLDER}/warped-{hashlib.sha256(text).hexdigest()[:24]}.vrt"
    sources.hold_memory_file(name, text)
    return name
