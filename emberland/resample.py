"""A raster resampled (and reprojected) by GDAL's warper as it is read: a warped VRT,
which the bake reads a window at a time as it reads any raster, so the resampling
streams with the bake and its memory stays flat. The VRT, and the VRT of the heights
it warps, are held in GDAL's memory (/vsimem/), not in a folder of this machine's,
and travel with the source to the workers of a cluster (sources.GdalRaster), which
warp the input they read alike."""
import hashlib
import math
import os
from xml.sax.saxutils import escape

from . import sources
from .errors import SourceError, first_line

ALGORITHMS = ("nearest", "bilinear", "cubic", "cubicspline", "lanczos", "average")
FOLDER = "/vsimem/landshade-bake"


def warped(source, shape=None, algorithm="cubic", srs=None):
    """The name of a warped VRT of the heights of `source` (sources.GdalRaster):
    `shape` (rows, cols) or, with None, the warper's own; `srs` the coordinate system
    to reproject to (anything GDAL takes: EPSG:32633, a WKT or PROJ string), None for
    the raster's. Its values are the source's stored values (the source's `metres`
    make them metres), NaN where the source has no data. Named after its content, so
    that one name is one VRT in every process."""
    gdal = sources.gdal()
    rows, cols = shape or (0, 0)
    draft = f"{FOLDER}/warping-{os.getpid()}.vrt"
    try:
        heights = _held(_heights(gdal, source, f"{FOLDER}/heights-{os.getpid()}.vrt"), "heights")
        ds = gdal.Warp(draft, heights, format="VRT", width=cols, height=rows, resampleAlg=algorithm, dstSRS=srs,
                       dstNodata=float("nan"))
    except RuntimeError as err:
        raise SourceError(source.path, first_line(err, "GDAL cannot warp it")) from None
    if ds is None:
        raise SourceError(source.path, "GDAL cannot warp it")
    ds = None  # written out as it closes
    return _held(draft, "warped")


def shape_of(name):
    """The (rows, cols) of the warped VRT `name`."""
    ds = sources.gdal().Open(name)
    return ds.RasterYSize, ds.RasterXSize


def _held(draft, what):
    """The file `draft` of GDAL's memory held under a name made of its content."""
    text = sources.memory_file(draft)
    sources.gdal().Unlink(draft)
    name = f"{FOLDER}/{what}-{hashlib.sha256(text).hexdigest()[:24]}.vrt"
    sources.hold_memory_file(name, text)
    return name


def _heights(gdal, source, path):
    """A VRT of the source's band of heights alone, read as doubles, NaN for its
    nodata value, in its coordinate system without the vertical part; beside it, as
    an alpha band, what the source's mask or alpha band says. The warper heeds an
    alpha band and a nodata value together (a mask band it ignores beside a nodata
    value, and a mask of one band always) and interpolates between heights only."""
    rows, cols = source.shape
    ds = source.dataset()
    vrt = gdal.GetDriverByName("VRT").Create(path, cols, rows, 0)
    if source.geotransform is not None:
        vrt.SetGeoTransform(source.geotransform)
    if source.projection:
        # The heights' vertical CRS is the source's to read (its unit is in its
        # `metres`): the warper would convert the heights to its own units too.
        srs = ds.GetSpatialRef().Clone()
        srs.StripVertical()
        vrt.SetSpatialRef(srs)
    if ds.GetGCPCount():
        vrt.SetGCPs(ds.GetGCPs(), ds.GetGCPProjection())
    name = escape(source.file)
    nodata = source.nodata
    skipped = "" if nodata is None or math.isnan(nodata) else f"<NODATA>{nodata!r}</NODATA>"
    vrt.AddBand(gdal.GDT_Float64)
    band = vrt.GetRasterBand(1)
    band.SetNoDataValue(float("nan"))
    band.SetMetadataItem("source_0", f"<ComplexSource><SourceFilename>{name}</SourceFilename>"
                                     f"<SourceBand>{source.band}</SourceBand>{skipped}</ComplexSource>",
                         "new_vrt_sources")
    validity = source.validity_band()
    if validity is not None:
        vrt.AddBand(gdal.GDT_Byte)
        alpha = vrt.GetRasterBand(2)
        alpha.SetColorInterpretation(gdal.GCI_AlphaBand)
        alpha.SetMetadataItem("source_0", f"<SimpleSource><SourceFilename>{name}</SourceFilename>"
                                          f"<SourceBand>{validity}</SourceBand></SimpleSource>", "new_vrt_sources")
    vrt = None  # written out as it closes
    return path
