"""Height maps read a window at a time: elevation rasters through GDAL, greyscale
images, .npy arrays and the fractal generator. Each source gives the heights of a
window (NaN where there is no data), the factor that turns them into the terrain
kinds' elevation units, the ground distance between pixels in those units, and the
georeferencing that outputs carry on.

Sources pickle without their open files: each process of a distributed bake opens
its own handle on first use. What a source finds once for the whole terrain (the
fractal's range) it finds before it is pickled, so that no worker finds it again."""
import contextlib
import math
import os
import struct
import threading
import zlib

import numpy as np

from . import executors
from .errors import Error, SourceError, first_line
from .system import require_memory

# Metres in a degree of latitude, and of longitude at the equator.
METRES_PER_DEGREE = 111320.0
# GDAL's block cache: room for the rows of blocks that the windows being read touch
# (halo reads across block boundaries must not thrash it), and this much beside.
BLOCK_CACHE_BYTES = 16 << 20
MOST_CACHE_BYTES = 128 << 20
# A generated or PNG map's pixel size in elevation units, a .npy array's in metres.
DEFAULT_PIXEL_SIZE = 0.4
DEFAULT_NPY_PIXEL_SIZE = 1.0

_gdal = None


def gdal():
    """The GDAL bindings, with exceptions on and the block cache bounded."""
    global _gdal
    if _gdal is None:
        try:
            from osgeo import gdal as module
        except ImportError as err:
            raise Error(f"cannot read elevation rasters: GDAL's Python bindings are missing "
                        f"({err}); install python3-gdal") from None
        module.UseExceptions()
        module.SetCacheMax(BLOCK_CACHE_BYTES)
        _gdal = module
    return _gdal


def gdal_threads(threads):
    """GDAL's own threads (its decoding and compressing pool, and what reads NUM_THREADS
    from the configuration) held to `threads`; the value for its NUM_THREADS options."""
    gdal().SetConfigOption("GDAL_NUM_THREADS", str(threads))
    return str(threads)


class Source:
    """What every source has: `shape` (rows, cols), `scale` (elevation units per
    height unit), `spacing` (ground distance between columns and between rows, in
    elevation units), `geotransform` and `projection` (None without), and
    `window(top, bottom, left, right)`: float32 or float64 heights, NaN for no data.
    `threads` is how many threads one read may keep busy in this process."""

    geotransform = None
    projection = None
    scale = 1.0
    threads = 1

    def reads_across(self, columns, block_rows=2):
        """How windows will be read (GdalRaster sizes its block cache by it)."""

    def __getstate__(self):
        state = dict(self.__dict__)
        for handle in ("_dataset", "_lock", "threads"):
            state.pop(handle, None)
        return state

    def __setstate__(self, state):
        self.__dict__.update(state)
        if "_cache_bytes" in state:  # a raster read through GDAL
            self._dataset, self._lock = None, threading.Lock()


class GdalRaster(Source):
    """Any single-band raster GDAL opens, heights in metres (or the vertical units
    the file gives): `metres_per_unit` metres make one elevation unit; `pixel_size`
    metres between pixels, or None for the geotransform's."""

    def __init__(self, path, metres_per_unit, pixel_size=None):
        self.path = os.fspath(path)
        # Opened by its absolute name: a worker of a cluster reads the client's file, not
        # one of the same name in its own folder.
        self.file = os.path.abspath(self.path)
        if not os.path.exists(self.file):
            raise SourceError(self.path, "no such file")
        try:
            ds = gdal().Open(self.file)
        except RuntimeError as err:
            raise SourceError(self.path, first_line(err, "GDAL cannot read it")) from None
        if ds is None:
            raise SourceError(self.path, "not a raster GDAL can read")
        if ds.RasterCount != 1:
            raise SourceError(self.path, f"it has {ds.RasterCount} bands; a height map has one")
        band = ds.GetRasterBand(1)
        kind = gdal().GetDataTypeName(band.DataType)
        if kind not in _HEIGHT_TYPES:
            raise SourceError(self.path, f"unsupported pixel type {kind}")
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
        self.spacing = _spacing(self.path, metres, self.scale)
        self._identity = self._identity_of(ds)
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
        of one read on `threads` threads."""
        if self._dataset is None:
            gdal().SetCacheMax(self._cache_bytes)
            dataset = gdal().OpenEx(self.file, gdal().OF_RASTER | gdal().OF_READONLY,
                                    open_options=[f"NUM_THREADS={gdal_threads(self.threads)}"])
            if self._identity_of(dataset) != self._identity:
                raise SourceError(self.path, _NOT_THE_SAME)
            self._dataset = dataset
        return self._dataset.GetRasterBand(1)

    def _identity_of(self, ds):
        """What tells this file from another of the same name: its size, shape, pixel
        type and georeferencing."""
        return (os.stat(self.file).st_size, ds.RasterXSize, ds.RasterYSize, ds.GetRasterBand(1).DataType,
                ds.GetGeoTransform(can_return_null=True))

    def window(self, top, bottom, left, right):
        try:
            with self._lock:
                values = self._band().ReadAsArray(left, top, right - left, bottom - top)
        except RuntimeError as err:
            raise SourceError(self.path, first_line(err, "GDAL cannot read it")) from None
        missing = None
        if self.nodata is not None and not math.isnan(self.nodata):
            missing = values == self.nodata
        heights = values.astype(self._float, copy=False)
        if missing is not None:
            if heights is values:
                heights = heights.copy()
            heights[missing] = np.nan
        return heights


_NOT_THE_SAME = "the file this process opened is not the one the bake was planned on (its size, shape or "\
    "georeferencing differ: on a cluster, every worker needs the same file at the same path)"


def _spacing(path, metres, scale):
    """The distances between pixels in elevation units, refused where they are not
    positive distances (a pixel size or a metres-per-unit that is not one)."""
    spacing = (metres[0] * scale, metres[1] * scale)
    if not all(0 < s < math.inf for s in spacing):
        raise SourceError(path, "its pixel size is not a positive distance")
    return spacing


# Heights of these types are exact in the float type given.
_HEIGHT_TYPES = {"Byte": np.float32, "Int8": np.float32, "UInt16": np.float32, "Int16": np.float32,
                 "UInt32": np.float64, "Int32": np.float64, "Float32": np.float32,
                 "Float64": np.float64, "Int64": np.float64, "UInt64": np.float64}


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


# Full scale of the integer pixel formats a greyscale PNG can hold.
_FULL_SCALE = {"1": 1, "L": 255, "I;16": 65535, "I;16L": 65535, "I;16B": 65535, "I;16N": 65535,
               # Pillow opens 16-bit greyscale PNGs as 32-bit "I".
               "I": 65535}
_COLOUR_MODES = {"LA", "P", "PA", "RGB", "RGBA", "RGBX", "CMYK", "YCbCr", "La"}
# What reading one pixel of an image holds at most: the decoded image, its array and
# the levels kept.
LEVELS_BYTES_PER_PIXEL = 10


@contextlib.contextmanager
def _sized_by_caller(image_module):
    """Pillow's own bound on an image's size (a warning, then an error) is replaced
    by the caller's, which knows what the pixels will need."""
    limit = image_module.MAX_IMAGE_PIXELS
    image_module.MAX_IMAGE_PIXELS = None
    try:
        yield
    finally:
        image_module.MAX_IMAGE_PIXELS = limit


def load_levels(path):
    """The image at `path` as its grey levels as stored (8 or 16 bits; colour images
    made grey) and the level of white. An image too large for the memory available
    is refused from its header, before it is decoded."""
    from PIL import Image  # a worker of a bake never reads an image

    try:
        with _sized_by_caller(Image), Image.open(path) as image:
            width, height = image.size
            try:
                require_memory(width * height * LEVELS_BYTES_PER_PIXEL, f"a {width}x{height} image")
            except Error as err:
                raise SourceError(path, str(err)) from None
            image.load()
            if image.mode in _COLOUR_MODES:
                image = image.convert("L")
            if image.mode not in _FULL_SCALE:
                raise SourceError(path, f"unsupported pixel format {image.mode}")
            full_scale = _FULL_SCALE[image.mode]
            pixels = np.asarray(image)
    except FileNotFoundError:
        raise SourceError(path, "no such file") from None
    except SourceError:
        raise
    except OSError as err:
        raise SourceError(path, err.strerror or err) from None
    except (SyntaxError, ValueError, EOFError, Image.DecompressionBombError) as err:
        raise SourceError(path, err) from None
    short = _png_rows_missing(path, pixels.shape[0])
    if short:
        raise SourceError(path, short)
    if pixels.min(initial=0) < 0 or pixels.max(initial=0) > full_scale:
        raise SourceError(path, f"values outside 0..{full_scale}")
    if pixels.dtype == np.int32:  # how Pillow holds 16-bit grey: two bytes are enough
        pixels = pixels.astype(np.uint16)
    return pixels, full_scale


_PNG_SIGNATURE = b"\x89PNG\r\n\x1a\n"
_PNG_CHANNELS = {0: 1, 2: 3, 3: 1, 4: 2, 6: 4}
_ADAM7 = [(0, 0, 8, 8), (4, 0, 8, 8), (0, 4, 4, 8), (2, 0, 4, 4), (0, 2, 2, 4), (1, 0, 2, 2), (0, 1, 1, 2)]


def _png_rows_missing(path, height):
    """Why a PNG's image data is shorter than its header says (Pillow fills the rows
    a finished stream lacks with zeros, without a word), or None. Files that are not
    PNGs, or whose chunks Pillow read without complaint but this cannot follow, are
    left to Pillow."""
    try:
        with open(path, "rb") as f:
            if f.read(8) != _PNG_SIGNATURE:
                return None
            inflate, have, expected, row_bytes = zlib.decompressobj(), 0, None, None
            while True:
                head = f.read(8)
                if len(head) < 8:
                    break
                length, kind = struct.unpack(">I4s", head)
                data = f.read(length)
                f.seek(4, os.SEEK_CUR)  # the CRC, which Pillow checked
                if kind == b"IHDR":
                    width, rows, depth, colour, _, _, interlace = struct.unpack(">IIBBBBB", data[:13])
                    bits = _PNG_CHANNELS.get(colour, 1) * depth
                    passes = _ADAM7 if interlace else [(0, 0, 1, 1)]
                    sizes = [(-(-(rows - y) // dy), -(-(width - x) // dx)) for x, y, dx, dy in passes]
                    expected = sum(h * (1 + (w * bits + 7) // 8) for h, w in sizes if h > 0 and w > 0)
                    row_bytes = None if interlace else 1 + (width * bits + 7) // 8
                elif kind == b"IDAT":
                    have += len(inflate.decompress(data))
                elif kind == b"IEND":
                    break
    except (OSError, struct.error, zlib.error):
        return None
    if expected is None or have >= expected:
        return None
    if row_bytes:
        return f"its image data ends after {have // row_bytes} of its {height} rows"
    return "its image data ends before its last row"


class Levels(Source):
    """A greyscale image: black height 0, white `height_scale` elevation units,
    `pixel_size` units apart. Images have no random access, so its pixels are held
    as they are stored (one or two bytes each) and made heights a window at a time."""

    def __init__(self, path, height_scale, pixel_size=DEFAULT_PIXEL_SIZE):
        self.levels, self.full_scale = load_levels(path)
        self.shape = self.levels.shape
        self.height_scale = height_scale
        self.spacing = (pixel_size, pixel_size)

    def window(self, top, bottom, left, right):
        grey = self.levels[top:bottom, left:right].astype(np.float64) / self.full_scale
        return grey * self.height_scale


class NpyHeights(Source):
    """A 2-D .npy array of heights in metres, memory-mapped."""

    def __init__(self, path, metres_per_unit, pixel_size=DEFAULT_NPY_PIXEL_SIZE):
        self.path = os.fspath(path)
        self.file = os.path.abspath(self.path)  # as GdalRaster's
        try:
            heights = np.load(self.file, mmap_mode="r", allow_pickle=False)
        except FileNotFoundError:
            raise SourceError(self.path, "no such file") from None
        except (OSError, ValueError) as err:
            raise SourceError(self.path, getattr(err, "strerror", None) or err) from None
        if heights.ndim != 2 or heights.dtype.kind not in "uif" or 0 in heights.shape:
            raise SourceError(self.path, f"a height map is a 2-D array of numbers, not {heights.dtype} "
                                         f"of shape {heights.shape}")
        self.shape = heights.shape
        self._identity = self._identity_of(heights)
        self._float = np.float32 if heights.dtype.itemsize <= 2 or heights.dtype == np.float32 else np.float64
        self.scale = 1.0 / metres_per_unit
        self.spacing = _spacing(self.path, (pixel_size, pixel_size), self.scale)

    def window(self, top, bottom, left, right):
        if getattr(self, "_heights", None) is None:
            try:
                heights = np.load(self.file, mmap_mode="r", allow_pickle=False)
            except (OSError, ValueError) as err:
                raise SourceError(self.path, getattr(err, "strerror", None) or err) from None
            if self._identity_of(heights) != self._identity:
                raise SourceError(self.path, _NOT_THE_SAME)
            self._heights = heights
        # Rows in order whatever the file's (a Fortran-ordered or transposed array).
        return np.array(self._heights[top:bottom, left:right], dtype=self._float, order="C")

    def _identity_of(self, heights):
        """What tells this file from another of the same name: its size, shape and type."""
        return os.stat(self.file).st_size, heights.shape, heights.dtype.str

    def __getstate__(self):
        state = super().__getstate__()
        state.pop("_heights", None)
        return state


class Fractal:
    """A deterministic height field in 0..1, computed a window at a time: octaves of
    smoothly interpolated random grids, each twice as fine and a little under half as
    strong as the one before, squared so that valleys are wide and peaks narrow. Each
    window has the values of the whole field there: the grids' random numbers are drawn
    where the window needs them (the generator jumps ahead to them), and the range the
    field is scaled by is found once, over every window, when first needed."""

    def __init__(self, height, width, seed, rows_at_once=None):
        self.shape = (height, width)
        self.seed = seed
        self.threads = 1  # the threads that find the range
        # The range is found in parts of about 128K pixels: a few MB of temporaries each.
        self._rows_at_once = rows_at_once or max(1, (1 << 17) // width)
        self._range = None
        self._lock = threading.Lock()
        self.octaves = _octaves(height, width)

    def _total(self, top, bottom, left, right):
        total = np.zeros((bottom - top, right - left))
        for grid_rows, grid_cols, amplitude, drawn, (r, tr), (c, tc) in self.octaves:
            r, tr, c, tc = r[top:bottom], tr[top:bottom], c[left:right], tc[left:right]
            first, last = int(r.min()), int(r.max()) + 2
            bits = np.random.PCG64(self.seed)
            bits.advance(drawn + first * grid_cols)
            grid = np.random.Generator(bits).random((last - first, grid_cols))
            total += amplitude * _upsample(grid, r - first, tr, c, tc)
        return total

    def _extremes(self, top):
        height, width = self.shape
        part = self._total(top, min(height, top + self._rows_at_once), 0, width)
        return part.min(), part.max()

    def range(self):
        """The lowest and highest value of the unscaled field."""
        with self._lock:
            if self._range is None:
                parts = []
                executor = executors.Threads(self.threads) if self.threads > 1 else executors.Inline()
                with executor:
                    executors.ordered_map(executor, Fractal._extremes, self,
                                          [(top,) for top in range(0, self.shape[0], self._rows_at_once)],
                                          parts.append)
                self._range = (min(p[0] for p in parts), max(p[1] for p in parts))
        return self._range

    def __getstate__(self):
        # The range is found here, once, not by every process the field is sent to. The
        # octaves' axes are megabytes for a large field, and every task of a bake on a
        # cluster carries its source: they are made again where it is unpickled.
        self.range()
        state = dict(self.__dict__)
        del state["_lock"], state["octaves"], state["threads"]
        return state

    def __setstate__(self, state):
        self.__dict__.update(state)
        self._lock = threading.Lock()
        self.threads = 1
        self.octaves = _octaves(*self.shape)

    def window(self, top, bottom, left, right):
        """Heights in 0..1 of rows [top, bottom) and columns [left, right)."""
        low, high = self.range()
        total = self._total(top, bottom, left, right)
        return ((total - low) / (high - low)) ** 2 if high > low else np.zeros_like(total)


def _octaves(height, width):
    """(grid rows, grid cols, amplitude, first draw, row axis, col axis) of each octave."""
    octaves = []
    longest = max(height, width)
    cells, amplitude, drawn = 2, 1.0, 0
    while True:
        rows = max(1, round(cells * height / longest))
        cols = max(1, round(cells * width / longest))
        octaves.append((rows + 1, cols + 1, amplitude, drawn, _axis(rows, height), _axis(cols, width)))
        drawn += (rows + 1) * (cols + 1)
        if cells >= longest / 2:
            return octaves
        cells, amplitude = cells * 2, amplitude * 0.4


def _axis(n_cells, n_pixels):
    position = np.linspace(0.0, n_cells, n_pixels, endpoint=False) + 0.5 * n_cells / n_pixels
    index = np.minimum(position.astype(int), n_cells - 1)
    t = position - index
    return index, t * t * (3.0 - 2.0 * t)


def _upsample(grid, r, tr, c, tc):
    tr, tc = tr[:, None], tc[None, :]
    top = grid[r][:, c] * (1 - tc) + grid[r][:, c + 1] * tc
    bottom = grid[r + 1][:, c] * (1 - tc) + grid[r + 1][:, c + 1] * tc
    return top * (1 - tr) + bottom * tr


class Generated(Source):
    """The fractal height field of `seed`, `height_scale` units high."""

    def __init__(self, width, height, seed, height_scale, pixel_size=DEFAULT_PIXEL_SIZE):
        self.shape = (height, width)
        self.field = Fractal(height, width, seed)
        self.height_scale = height_scale
        self.spacing = (pixel_size, pixel_size)

    @property
    def threads(self):
        return self.field.threads

    @threads.setter
    def threads(self, count):
        self.field.threads = count

    def window(self, top, bottom, left, right):
        return self.field.window(top, bottom, left, right) * self.height_scale


def open_source(path, *, size=(256, 256), seed=2, height_scale=8.0, metres_per_unit=100.0, pixel_size=None):
    """The source of `path` (None: the fractal generator, `size` (width, height) from
    `seed`); `pixel_size` None is each kind's own default."""
    given = {} if pixel_size is None else {"pixel_size": pixel_size}
    if path is None:
        return Generated(*size, seed, height_scale, **given)
    lower = os.fspath(path).lower()
    if lower.endswith(".png"):
        return Levels(path, height_scale, **given)
    if lower.endswith(".npy"):
        return NpyHeights(path, metres_per_unit, **given)
    if os.path.isdir(path):
        raise SourceError(path, "is a directory")
    return GdalRaster(path, metres_per_unit, pixel_size)
