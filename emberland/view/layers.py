"""The viewer's layers: rasters read through GDAL a window at a time, at any level
of a pyramid of halvings. A layer's coarse levels come from overviews that GDAL
builds into the viewer's scratch folder (the bake's files are never written), in
the background: levels a few halvings from the full size are read straight from
the raster meanwhile, coarser ones wait for the overviews, since reading them
directly would decode the whole raster for one tile."""
import math
import os
import threading

import numpy as np

TILE = 256
# Halvings a tile may be read across straight from the full raster: a 2048^2
# window, a few blocks of a tiled file.
DIRECT_HALVINGS = 3
# How long a request for a coarse level waits for its overviews.
OVERVIEW_WAIT_SECONDS = 120.0

_gdal = None


def gdal():
    global _gdal
    if _gdal is None:
        from osgeo import gdal as module

        module.UseExceptions()
        _gdal = module
    return _gdal


class NotReady(Exception):
    """A level whose overviews are still being built."""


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


class Raster:
    """A raster GDAL opens, seen through a VRT in `scratch` so that its overviews
    land there. Every thread reads through a handle of its own."""

    def __init__(self, path, scratch, name, resampling):
        self.path = os.fspath(path)
        self.vrt = os.path.join(scratch, f"{name}.vrt")
        ds = gdal().Open(self.path)
        self.width, self.height, self.bands = ds.RasterXSize, ds.RasterYSize, ds.RasterCount
        band = ds.GetRasterBand(1)
        self.nodata = band.GetNoDataValue()
        self.dtype = gdal().GetDataTypeName(band.DataType)
        self.geotransform = ds.GetGeoTransform(can_return_null=True)
        self.projection = ds.GetProjection() or None
        gdal().Translate(self.vrt, ds, format="VRT")
        ds = None
        self.resampling = resampling
        self.levels = level_count(self.width, self.height)
        self._local = threading.local()
        self._generation = 0
        self.overviews = threading.Event()
        self.overview_error = None
        if self.levels <= DIRECT_HALVINGS + 1:
            self.overviews.set()

    def build_overviews(self):
        """Writes the pyramid's levels beyond the first, then makes the readers
        reopen the raster to see them. A failure is kept for the requests."""
        if self.overviews.is_set():
            return
        try:
            factors = [1 << level for level in range(1, self.levels)]
            options = {"GDAL_NUM_THREADS": "ALL_CPUS", "COMPRESS_OVERVIEW": "ZSTD",
                       "ZSTD_LEVEL_OVERVIEW": "1", "GDAL_TIFF_OVR_BLOCKSIZE": str(TILE),
                       "INTERLEAVE_OVERVIEW": "PIXEL", "BIGTIFF_OVERVIEW": "IF_SAFER"}
            previous = {k: gdal().GetConfigOption(k) for k in options}
            for key, value in options.items():
                gdal().SetConfigOption(key, value)
            try:
                ds = gdal().Open(self.vrt)
                ds.BuildOverviews(self.resampling, factors)
                ds = None
            finally:
                for key, value in previous.items():
                    gdal().SetConfigOption(key, value)
            self._generation += 1
        except RuntimeError as err:
            self.overview_error = str(err).strip().splitlines()[0] if str(err).strip() else "GDAL failed"
        finally:
            self.overviews.set()

    def _dataset(self):
        local = self._local
        if getattr(local, "generation", None) != self._generation:
            local.dataset = gdal().Open(self.vrt)
            local.generation = self._generation
        return local.dataset

    def read(self, left, top, width, height, out_width, out_height):
        """Bands x rows x columns of the window, at `out_width` x `out_height`."""
        halvings = math.log2(max(width / out_width, height / out_height, 1))
        if halvings > DIRECT_HALVINGS + 0.5 and not self.overviews.is_set():
            if not self.overviews.wait(OVERVIEW_WAIT_SECONDS):
                raise NotReady("the raster's overviews are still being built")
        if halvings > DIRECT_HALVINGS + 0.5 and self.overview_error:
            raise RuntimeError(f"cannot make the raster's overviews: {self.overview_error}")
        values = self._dataset().ReadAsArray(left, top, width, height, buf_xsize=out_width,
                                             buf_ysize=out_height,
                                             resample_alg=gdal().GRIORA_NearestNeighbour)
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
        halvings from it, else from the coarsest level of the overviews."""
        if self._range is None:
            w, h = self.raster.width, self.raster.height
            scale = max(1, math.ceil(max(w, h) / (TILE << DIRECT_HALVINGS)))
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
