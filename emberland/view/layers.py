"""The viewer's layers: rasters read through GDAL a window at a time, at any level
of a pyramid of halvings. Levels a few halvings from the full size are read
straight from the raster (a tile of them decodes a few blocks). The coarser ones
come from one image of the whole raster at the first of them, the mean of each
cell of pixels, made in the background on every core, each window read through a
handle of its own; a request for them waits for it. A raster without
random access (a PNG, a mosaic of PNGs) is also copied into a tiled GeoTIFF in
the viewer's scratch folder. The bake's files are never written."""
import concurrent.futures
import math
import os
import threading

import numpy as np

TILE = 256
# The coarse image is the whole raster in cells of 8 x 8 pixels (a tile of it
# decodes at most 1024^2 pixels), or of as many more as keep it within
# COARSE_CELLS cells; the levels between are read straight from the raster.
SMALLEST_FACTOR = 8
COARSE_CELLS = 1 << 24
# The windows the coarse image is made of, each read on a thread of its own, a
# band of at most READ_PIXELS at a time (a grid's PNG tile of 2048^2 at once:
# read in bands through the mosaic, it would be decoded again for every band).
CHUNK = (2048, 512)
READ_PIXELS = 1 << 22
# How long a request for a coarse level waits for the coarse image.
COARSE_WAIT_SECONDS = 120.0

_gdal = None


def gdal():
    global _gdal
    if _gdal is None:
        from osgeo import gdal as module

        module.UseExceptions()
        _gdal = module
    return _gdal


class NotReady(Exception):
    """A coarse level still being made."""


def level_count(width, height):
    """Levels of the pyramid: level 0 the full size, each next one half of it,
    the last the first that fits in one tile."""
    return 1 + max(0, math.ceil(math.log2(max(width, height) / TILE)))


def tile_window(width, height, level, x, y):
    """The raster window (left, top, width, height) of tile (x, y) of `level` and
    the tile's size in pixels at that level; ValueError outside the pyramid."""
    if not 0 <= level < level_count(width, height):
        raise ValueError(f"no level {level}")
    span = TILE << level
    if not (0 <= x < math.ceil(width / span) and 0 <= y < math.ceil(height / span)):
        raise ValueError(f"no tile {x},{y} at level {level}")
    left, top = x * span, y * span
    w, h = min(span, width - left), min(span, height - top)
    return (left, top, w, h), (max(1, math.ceil(w / (1 << level))), max(1, math.ceil(h / (1 << level))))


def coarse_factor(width, height):
    factor = SMALLEST_FACTOR
    while -(-width // factor) * -(-height // factor) > COARSE_CELLS:
        factor *= 2
    return factor


def cell_means(values, factor, nodata=None):
    """Means of `values` (bands x rows x columns) over cells of factor x factor,
    the last row and column of cells over what there is of them: 8-bit values
    rounded, others as float32 with no data (NaN, `nodata`) left out and NaN for
    a cell without any."""
    bands, rows, cols = values.shape
    cell_rows, cell_cols = -(-rows // factor), -(-cols // factor)
    cells = (bands, cell_rows, factor, cell_cols, factor)
    whole = rows % factor == 0 and cols % factor == 0
    if values.dtype == np.uint8 and whole and nodata is None:
        sums = values.reshape(cells).sum(axis=(2, 4), dtype=np.uint32)
        return ((sums + factor * factor // 2) // (factor * factor)).astype(np.uint8)
    data = np.zeros((bands, cell_rows * factor, cell_cols * factor), np.float32)
    valid = np.zeros(data.shape, bool)
    data[:, :rows, :cols] = values
    valid[:, :rows, :cols] = np.isfinite(data[:, :rows, :cols])
    if nodata is not None:
        valid[:, :rows, :cols] &= values != nodata
    data[~valid] = 0
    with np.errstate(invalid="ignore", divide="ignore"):
        means = data.reshape(cells).sum(axis=(2, 4), dtype=np.float64) / valid.reshape(cells).sum(axis=(2, 4))
    if values.dtype == np.uint8:
        return np.rint(means).astype(np.uint8)
    return means.astype(np.float32)


def _threads():
    return max(1, len(os.sched_getaffinity(0)) if hasattr(os, "sched_getaffinity") else os.cpu_count() or 1)


class Raster:
    """A raster GDAL opens. Every thread reads through a handle of its own;
    `build()` (on a thread of its own) makes the coarse image and, for a raster
    without random access, the tiled copy."""

    def __init__(self, path, scratch, name, chunk=None):
        self.path = os.fspath(path)
        self.copy = os.path.join(scratch, f"{name}.tif")
        ds = gdal().Open(self.path)
        self.width, self.height, self.bands = ds.RasterXSize, ds.RasterYSize, ds.RasterCount
        band = ds.GetRasterBand(1)
        self.nodata = band.GetNoDataValue()
        self.geotransform = ds.GetGeoTransform(can_return_null=True)
        self.projection = ds.GetProjection() or None
        driver = ds.GetDriver().ShortName
        block_width, _ = band.GetBlockSize()
        self.tiled = driver == "GTiff" and (block_width < self.width or self.width <= TILE)
        ds = None
        self.levels = level_count(self.width, self.height)
        self.factor = coarse_factor(self.width, self.height)
        # The windows the coarse image is read in, each on a thread: a grid's tiles
        # (`chunk`: their columns and rows), so that each is decoded once; a PNG
        # whole, since each window of it would decode every row above it.
        columns, rows = chunk or CHUNK
        if driver == "PNG":
            columns, rows = self.width, self.height
        self.chunk = tuple(-(-n // self.factor) * self.factor for n in (columns, rows))
        self.reading = self.path
        self._local = threading.local()
        self._generation = 0
        self.coarse = None
        self.ready = threading.Event()
        self.error = None
        if self.levels <= self.factor.bit_length() - 1:  # no level as coarse as the image
            self.ready.set()

    def _dataset(self):
        local = self._local
        if getattr(local, "generation", None) != self._generation:
            local.dataset = gdal().Open(self.reading)
            local.generation = self._generation
        return local.dataset

    def _read_chunk(self, corner):
        """The window of the chunk at `corner` (left, top) as cells of the coarse
        image, read top to bottom a band of rows at a time."""
        left, top = corner
        right, bottom = min(self.width, left + self.chunk[0]), min(self.height, top + self.chunk[1])
        f = self.factor
        step = max(f, READ_PIXELS // (right - left) // f * f)
        ds = self._dataset()
        parts = [cell_means(ds.ReadAsArray(left, r, right - left, min(bottom, r + step) - r)
                            .reshape(self.bands, min(bottom, r + step) - r, right - left), f, self.nodata)
                 for r in range(top, bottom, step)]
        return top // f, left // f, np.concatenate(parts, axis=1)

    def build(self):
        """The coarse image, then the tiled copy where one is wanted; a failure is
        kept for the requests that need them."""
        if self.ready.is_set():
            return
        try:
            f = self.factor
            corners = [(left, top) for top in range(0, self.height, self.chunk[1])
                       for left in range(0, self.width, self.chunk[0])]
            first = None
            with concurrent.futures.ThreadPoolExecutor(_threads()) as pool:
                for row, column, values in pool.map(self._read_chunk, corners):
                    if first is None:
                        first = np.empty((self.bands, -(-self.height // f), -(-self.width // f)), values.dtype)
                    first[:, row:row + values.shape[1], column:column + values.shape[2]] = values
            self.coarse = first
        except Exception as err:  # on its own thread: kept for the requests that wait on it
            self.error = str(err).strip().splitlines()[0] if str(err).strip() else type(err).__name__
        finally:
            self.ready.set()
        if not self.tiled and self.error is None:
            self._copy()

    def _copy(self):
        try:
            gdal().Translate(self.copy + ".part", self.path, format="GTiff", creationOptions=[
                "TILED=YES", f"BLOCKXSIZE={TILE}", f"BLOCKYSIZE={TILE}", "COMPRESS=ZSTD", "ZSTD_LEVEL=1",
                "BIGTIFF=IF_SAFER", "NUM_THREADS=ALL_CPUS"])
            os.replace(self.copy + ".part", self.copy)
        except (RuntimeError, OSError):
            return  # reads go on through the raster itself
        self.reading = self.copy
        self._generation += 1

    def _coarse_dataset(self):
        local = self._local
        if getattr(local, "coarse", None) is None:
            from osgeo import gdal_array

            local.coarse = gdal_array.OpenArray(self.coarse)
            if self.coarse.dtype.kind == "f":
                for b in range(self.bands):
                    local.coarse.GetRasterBand(b + 1).SetNoDataValue(math.nan)
        return local.coarse

    def read(self, left, top, width, height, out_width, out_height):
        """Bands x rows x columns of the window, at `out_width` x `out_height`."""
        halvings = math.log2(max(width / out_width, height / out_height, 1))
        if halvings < math.log2(self.factor) - 0.5:
            values = self._dataset().ReadAsArray(left, top, width, height, buf_xsize=out_width,
                                                 buf_ysize=out_height,
                                                 resample_alg=gdal().GRIORA_NearestNeighbour)
            return values.reshape(self.bands, out_height, out_width)
        if not self.ready.wait(COARSE_WAIT_SECONDS):
            raise NotReady("the raster's coarse levels are still being made")
        if self.error:
            raise RuntimeError(f"cannot make the raster's coarse levels: {self.error}")
        rows, cols = self.coarse.shape[1:]
        f = self.factor
        c0, r0 = left // f, top // f
        c1, r1 = min(cols, -(-(left + width) // f)), min(rows, -(-(top + height) // f))
        values = self._coarse_dataset().ReadAsArray(c0, r0, c1 - c0, r1 - r0, buf_xsize=out_width,
                                                    buf_ysize=out_height, resample_alg=gdal().GRIORA_Average)
        return values.reshape(self.bands, out_height, out_width)


class Layer:
    """One layer of the page: `name`, `kind` ("colour": RGB; "height": metres,
    shown as grey from the lowest to the highest; "mask": where the heights
    have no data), and the raster it comes from."""

    def __init__(self, name, kind, raster, label=None):
        self.name, self.kind, self.raster = name, kind, raster
        self.label = label or name
        self._range = None

    def describe(self):
        return {"name": self.name, "kind": self.kind, "label": self.label}

    def heights(self, left, top, width, height, out_width=None, out_height=None):
        """Heights of a window in metres, NaN where there are none."""
        values = self.raster.read(left, top, width, height, out_width or width,
                                  out_height or height)[0].astype(np.float64)
        nodata = self.raster.nodata
        if nodata is not None and not math.isnan(nodata):
            values[values == nodata] = np.nan
        values[~np.isfinite(values)] = np.nan
        return values

    def height_range(self):
        """Lowest and highest height: exact where the raster is one tile or a few
        halvings from it, else from the coarse image."""
        if self._range is None:
            w, h = self.raster.width, self.raster.height
            scale = max(1, math.ceil(max(w, h) / (TILE * self.raster.factor // 2)))
            values = self.heights(0, 0, w, h, max(1, math.ceil(w / scale)), max(1, math.ceil(h / scale)))
            finite = values[np.isfinite(values)]
            self._range = (float(finite.min()), float(finite.max())) if finite.size else (0.0, 0.0)
        return self._range

    def pixels(self, left, top, width, height, out_width, out_height):
        """The window as 8-bit RGB, as the page shows it."""
        if self.kind == "colour":
            values = self.raster.read(left, top, width, height, out_width, out_height)
            return np.ascontiguousarray(np.moveaxis(values[:3], 0, -1).astype(np.uint8))
        heights = self.heights(left, top, width, height, out_width, out_height)
        if self.kind == "mask":
            grey = np.where(np.isnan(heights), 255, 0).astype(np.uint8)
        else:
            grey = grey_levels(heights, *self.height_range())
        return np.repeat(grey[..., None], 3, axis=-1)

    def value_at(self, x, y):
        """What the cursor readout shows of this layer at pixel (x, y)."""
        if self.kind == "colour":
            return [int(v) for v in self.raster.read(x, y, 1, 1, 1, 1)[:3, 0, 0]]
        height = self.heights(x, y, 1, 1)[0, 0]
        if self.kind == "mask":
            return bool(np.isnan(height))
        return None if np.isnan(height) else float(height)


def grey_levels(heights, low, high):
    """Heights as grey: `low` black, `high` white, rounded; no data black."""
    span = high - low
    grey = np.zeros(heights.shape, np.float64) if span <= 0 else (heights - low) * (255.0 / span)
    return np.nan_to_num(np.clip(np.rint(grey), 0, 255), nan=0.0).astype(np.uint8)
