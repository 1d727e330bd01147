"""A raster resampled (and reprojected) by GDAL's warper as it is read: a warped VRT,
which the bake reads a window at a time as it reads any raster, so the resampling
streams with the bake and its memory stays flat."""
import os

from . import sources
from .errors import SourceError, first_line

ALGORITHMS = ("nearest", "bilinear", "cubic", "cubicspline", "lanczos", "average")


def warped(path, directory, shape=None, algorithm="cubic", srs=None):
    """The path of a warped VRT in `directory` of the raster at `path`: `shape` (rows,
    cols) or, with None, the warper's own; `srs` the coordinate system to reproject to
    (anything GDAL takes: EPSG:32633, a WKT or PROJ string), None for the raster's."""
    gdal = sources.gdal()
    out = os.path.join(directory, "warped.vrt")
    rows, cols = shape or (0, 0)
    try:
        ds = gdal.Warp(out, os.path.abspath(path), format="VRT", width=cols, height=rows,
                       resampleAlg=algorithm, dstSRS=srs)
    except RuntimeError as err:
        raise SourceError(path, first_line(err, "GDAL cannot warp it")) from None
    if ds is None:
        raise SourceError(path, "GDAL cannot warp it")
    ds = None  # written out as it closes
    return out
