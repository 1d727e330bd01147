"""Height maps read a window at a time: elevation rasters through GDAL, greyscale
images, .npy arrays and the fractal generator. Each source gives the heights of a
window (NaN where there is no data), the factor that turns them into the terrain
kinds' elevation units, the ground distance between pixels in those units, and the
georeferencing that outputs carry on.

Sources pickle without their open files: each process of a distributed bake opens
its own handle on first use."""
import math
import os
import threading

import numpy as np

from . import heightmap
from .cli import CommandError

# Metres in a degree of latitude, and of longitude at the equator.
METRES_PER_DEGREE = 111320.0
# GDAL's block cache: room for the rows of blocks that the windows being read touch
# (halo reads across block boundaries must not thrash it), and this much beside.
BLOCK_CACHE_BYTES = 16 << 20
MOST_CACHE_BYTES = 128 << 20

_gdal = None


def gdal():
    """The GDAL bindings, with exceptions on and the block cache bounded."""
    global _gdal
    if _gdal is None:
        try:
            from osgeo import gdal as module
        except ImportError as err:
            raise CommandError(f"cannot read elevation rasters: GDAL's Python bindings are missing "
                               f"({err}); install python3-gdal") from None
        module.UseExceptions()
        module.SetCacheMax(BLOCK_CACHE_BYTES)
        _gdal = module
    return _gdal


def _cannot_read(path, reason):
    return CommandError(f"cannot read height map {path}: {reason}")


class Source:
    """What every source has: `shape` (rows, cols), `scale` (elevation units per
    height unit), `spacing` (ground distance between columns and between rows, in
    elevation units), `geotransform` and `projection` (None without), and
    `window(top, bottom, left, right)`: float32 or float64 heights, NaN for no data."""

    geotransform = None
    projection = None
    scale = 1.0

    def reads_across(self, columns, block_rows=2):
        """How windows will be read (GdalRaster sizes its block cache by it)."""

    def __getstate__(self):
        state = dict(self.__dict__)
        for handle in ("_dataset", "_lock"):
            state.pop(handle, None)
        return state

    def __setstate__(self, state):
        self.__dict__.update(state)
        if "_cache_bytes" in state:  # a raster read through GDAL
            self._dataset, self._lock = None, threading.Lock()


class GdalRaster(Source):
    """Any single-band raster GDAL opens, heights in metres (or the vertical units
    the file gives): `metres_per_unit` metres make one elevation unit."""

    def __init__(self, path, metres_per_unit, pixel_size=None):
        self.path = os.fspath(path)
        if not os.path.exists(self.path):
            raise _cannot_read(self.path, "no such file")
        try:
            ds = gdal().Open(self.path)
        except RuntimeError as err:
            raise _cannot_read(self.path, _gdal_message(err)) from None
        if ds is None:
            raise _cannot_read(self.path, "not a raster GDAL can read")
        if ds.RasterCount != 1:
            raise _cannot_read(self.path, f"it has {ds.RasterCount} bands; a height map has one")
        band = ds.GetRasterBand(1)
        kind = gdal().GetDataTypeName(band.DataType)
        if kind not in _HEIGHT_TYPES:
            raise _cannot_read(self.path, f"unsupported pixel type {kind}")
        self.shape = (ds.RasterYSize, ds.RasterXSize)
        self.nodata = band.GetNoDataValue()
        self._float = _HEIGHT_TYPES[kind]
        self.scale = 1.0 / metres_per_unit
        gt = ds.GetGeoTransform(can_return_null=True)
        self.geotransform = tuple(gt) if gt is not None else None
        self.projection = ds.GetProjection() or None
        if pixel_size is not None:
            metres = (pixel_size, pixel_size)
        else:
            metres = _pixel_metres(self.geotransform, ds.GetSpatialRef(), self.shape)
        self.spacing = (metres[0] * self.scale, metres[1] * self.scale)
        if not all(0 < s < math.inf for s in self.spacing):
            raise _cannot_read(self.path, "its pixel size is not a positive distance")
        self._dataset, self._lock = None, threading.Lock()
        self._block_row_bytes = band.GetBlockSize()[1] * gdal().GetDataTypeSize(band.DataType) // 8
        self._cache_bytes = BLOCK_CACHE_BYTES

    def reads_across(self, columns, block_rows=2):
        """Windows will be read band after band of `columns` columns, top to bottom,
        each touching at most `block_rows` rows of blocks with its halo: the block
        cache is sized for those, and the blocks being written beside them."""
        self._cache_bytes = min(MOST_CACHE_BYTES,
                                block_rows * self._block_row_bytes * columns + BLOCK_CACHE_BYTES)

    def _band(self):
        """The band of the one handle this process reads through: every thread shares
        its block cache, so that no block is decoded twice; GDAL decodes the blocks
        of one read on every core."""
        if self._dataset is None:
            gdal().SetCacheMax(self._cache_bytes)
            self._dataset = gdal().OpenEx(self.path, gdal().OF_RASTER | gdal().OF_READONLY,
                                          open_options=["NUM_THREADS=ALL_CPUS"])
        return self._dataset.GetRasterBand(1)

    def window(self, top, bottom, left, right):
        try:
            with self._lock:
                values = self._band().ReadAsArray(left, top, right - left, bottom - top)
        except RuntimeError as err:
            raise _cannot_read(self.path, _gdal_message(err)) from None
        missing = None
        if self.nodata is not None and not math.isnan(self.nodata):
            missing = values == self.nodata
        heights = values.astype(self._float, copy=False)
        if missing is not None:
            if heights is values:
                heights = heights.copy()
            heights[missing] = np.nan
        return heights


# Heights of these types are exact in the float type given.
_HEIGHT_TYPES = {"Byte": np.float32, "Int8": np.float32, "UInt16": np.float32, "Int16": np.float32,
                 "UInt32": np.float64, "Int32": np.float64, "Float32": np.float32,
                 "Float64": np.float64, "Int64": np.float64, "UInt64": np.float64}


def _gdal_message(err):
    text = str(err).strip()
    return text.splitlines()[0] if text else "GDAL cannot read it"


def _pixel_metres(gt, srs, shape):
    """Ground distance between columns and between rows: the geotransform's pixel
    size in the projection's linear units, or for degrees, metres at the raster's
    middle latitude; 1 and 1 without a geotransform."""
    if gt is None:
        return 1.0, 1.0
    along_x, along_z = math.hypot(gt[1], gt[4]), math.hypot(gt[2], gt[5])
    if srs is not None and srs.IsGeographic():
        rows, cols = shape
        latitude = gt[3] + gt[4] * cols / 2 + gt[5] * rows / 2
        along_x *= METRES_PER_DEGREE * math.cos(math.radians(max(-90.0, min(90.0, latitude))))
        along_z *= METRES_PER_DEGREE
    elif srs is not None and srs.IsProjected():
        along_x *= srs.GetLinearUnits()
        along_z *= srs.GetLinearUnits()
    return along_x, along_z


class Levels(Source):
    """A greyscale image: black height 0, white `height_scale` elevation units,
    `pixel_size` units apart. Images have no random access, so its pixels are held
    as they are stored (one or two bytes each) and made heights a window at a time."""

    def __init__(self, path, height_scale, pixel_size):
        self.levels, self.full_scale = heightmap.load_levels(path)
        self.shape = self.levels.shape
        self.height_scale = height_scale
        self.spacing = (pixel_size, pixel_size)

    def window(self, top, bottom, left, right):
        grey = self.levels[top:bottom, left:right].astype(np.float64) / self.full_scale
        return grey * self.height_scale


class Array(Source):
    """A 2-D .npy array of heights in metres, memory-mapped."""

    def __init__(self, path, metres_per_unit, pixel_size):
        self.path = os.fspath(path)
        try:
            heights = np.load(self.path, mmap_mode="r", allow_pickle=False)
        except FileNotFoundError:
            raise _cannot_read(self.path, "no such file") from None
        except (OSError, ValueError) as err:
            raise _cannot_read(self.path, getattr(err, "strerror", None) or err) from None
        if heights.ndim != 2 or heights.dtype.kind not in "uif" or 0 in heights.shape:
            raise _cannot_read(self.path, f"a height map is a 2-D array of numbers, not {heights.dtype} "
                                          f"of shape {heights.shape}")
        self.shape = heights.shape
        self._float = np.float32 if heights.dtype.itemsize <= 2 or heights.dtype == np.float32 else np.float64
        self.scale = 1.0 / metres_per_unit
        self.spacing = (pixel_size * self.scale, pixel_size * self.scale)

    def window(self, top, bottom, left, right):
        if getattr(self, "_heights", None) is None:
            self._heights = np.load(self.path, mmap_mode="r", allow_pickle=False)
        return np.array(self._heights[top:bottom, left:right], dtype=self._float)

    def __getstate__(self):
        state = super().__getstate__()
        state.pop("_heights", None)
        return state


class Generated(Source):
    """The fractal height field of `seed`, `height_scale` units high."""

    def __init__(self, width, height, seed, height_scale, pixel_size):
        self.shape = (height, width)
        self.field = heightmap.Fractal(height, width, seed)
        self.height_scale = height_scale
        self.spacing = (pixel_size, pixel_size)

    def window(self, top, bottom, left, right):
        return self.field.window(top, bottom, left, right) * self.height_scale


def open_source(path, args):
    """The source for a command's options: `path` None for the fractal generator."""
    if path is None:
        width, height = args.size
        return Generated(width, height, args.seed, args.height_scale, args.pixel_size)
    lower = os.fspath(path).lower()
    if lower.endswith(".png"):
        return Levels(path, args.height_scale, args.pixel_size)
    if lower.endswith(".npy"):
        return Array(path, args.metres_per_unit, args.pixel_size)
    if os.path.isdir(path):
        raise _cannot_read(path, "is a directory")
    return GdalRaster(path, args.metres_per_unit, args.pixel_size_given)
