"""What a worker runs: one tile of the terrain, read with its one-pixel halo from the
source and coloured by landshade.c_MapTile into 8-bit RGB, then made a stripe of PNG
rows or handed back as a GeoTIFF block; on a cluster, the tiles of a grid written
whole by the worker that bakes them. The same functions serve the threads of a
local bake and the tasks of a bake on a cluster: a Job holds only plain values (the
source reopens its file where it runs; terrain kinds are given as numbers and made
into landshade objects there). Imports the library alone."""
import contextlib
import math

import numpy as np

from . import executors
from . import kinds as terrain_kinds
from . import layers, output, writers
from .errors import OutputError
from .system import import_extension

# Black: where the terrain has no height, and where its kinds' weights add up to zero.
NODATA_RGB = (0, 0, 0)
UNDEFINED_RGB = (0, 0, 0)
# Pixels c_MapTile colours at once at most (a GeoTIFF block, a PNG stripe of rows up
# to this wide), and with layers, whose buffers of floats are made 8-bit at once.
TILE_PIXELS = 1 << 18
LAYER_PIXELS = 1 << 16


def landshade():
    return import_extension("landshade", "c_MapTile")


class Job:
    """Everything a tile needs but its window: `kinds` (kinds.Kind), the light;
    `threads` the native threads that colour one tile."""

    def __init__(self, source, kinds, light, nodata_rgb=NODATA_RGB, threads=1):
        # None: pixels without data are transparent, the texture RGBA.
        self.channels = 3 if nodata_rgb is not None else 4
        nodata_rgb = NODATA_RGB if nodata_rgb is None else nodata_rgb
        self.source = source
        self.kinds = list(kinds)
        self.light = list(light)
        if source.rows_run_north:
            # Lit as the same terrain stored north up, each pixel's normal mirrored
            # along the rows (z), so the light and the skew directions are too.
            self.light[2] = -self.light[2]
            self.kinds = terrain_kinds.mirrored_rows(self.kinds)
        self.nodata_rgb = tuple(float(c) for c in nodata_rgb)
        self.threads = threads
        self.sure_cover = terrain_kinds.sure_cover(self.kinds)
        self._terrains = self._white = None

    def __getstate__(self):
        state = dict(self.__dict__)
        state["_terrains"] = state["_white"] = None
        return state

    def terrains(self):
        if self._terrains is None:
            self._terrains = [k.terrain() for k in self.kinds]
        return self._terrains

    def white_terrains(self):
        if self._white is None:
            self._white = [k.terrain() for k in terrain_kinds.white(self.kinds)]
        return self._white

    def surely_covered(self, low, high):
        """True when heights from `low` to `high` (as the source gives them) lie where
        the kinds cover every slope."""
        scale, offset = self.source.scale, self.source.offset
        low, high = low * scale + offset, high * scale + offset
        return any(a <= low and high <= b for a, b in self.sure_cover)


class Tile:
    """A tile's pixels, what was counted in them, and the range of its heights (as
    the source gives them; None where it has none); `uncovered` pixels had a height
    that no kind covers, from `uncovered_low` to `uncovered_high`."""
    __slots__ = ("rgb", "nodata", "undefined", "low", "high", "uncovered", "uncovered_low", "uncovered_high",
                 "edge_nodata", "edge_uncovered", "edge_undefined")

    def __init__(self, rgb):
        self.rgb, self.nodata, self.undefined = rgb, 0, 0
        self.low = self.high = None
        self.uncovered, self.uncovered_low, self.uncovered_high = 0, None, None
        # Pixels without data, pixels no kind covers and pixels whose weights add up
        # to zero, in the first row, the first column and the corner: what a grid's
        # tiles that share their borders have counted already.
        self.edge_nodata = self.edge_uncovered = self.edge_undefined = (0, 0, 0)

    def count(self, nodata, undefined, heights, found, first_column):
        """Adds what c_MapTile counted in a part of the tile (the part at its left
        edge where `first_column`), that part's heights and their range `found`
        (None: it has none)."""
        self.nodata += nodata
        self.undefined += undefined
        if found is not None:
            self.low, self.high = _widened(self.low, self.high, *found)
        if nodata:
            self.edge_nodata = _edges(self.edge_nodata, ~np.isfinite(heights), first_column)

    def count_uncovered(self, heights, uncovered, first_column):
        """Adds the pixels of a part of the tile (as count's) that no kind covers."""
        found = int(np.count_nonzero(uncovered))
        self.uncovered += found
        if found:
            self.uncovered_low, self.uncovered_high = _widened(
                self.uncovered_low, self.uncovered_high, *finite_range(heights[uncovered]))
            self.edge_uncovered = _edges(self.edge_uncovered, uncovered, first_column)


def _edges(counted, found, first_column):
    """`counted` (first row, first column, corner) with the pixels `found` in a part
    of a tile added: its first row always, its first column where it is the tile's."""
    row, column, corner = counted
    row += int(np.count_nonzero(found[0]))
    if first_column:
        column, corner = int(np.count_nonzero(found[:, 0])), int(found[0, 0])
    return row, column, corner


def _widened(low, high, more_low, more_high):
    return (more_low, more_high) if low is None else (min(low, more_low), max(high, more_high))


def finite_range(heights):
    """The lowest and highest finite height (floats), None where there is none."""
    low, high = np.fmin.reduce(heights, axis=None), np.fmax.reduce(heights, axis=None)
    if not (math.isfinite(low) and math.isfinite(high)):  # infinities: no data either
        finite = heights[np.isfinite(heights)]
        if not finite.size:
            return None
        low, high = finite.min(), finite.max()
    return float(low), float(high)


def halo_window(shape, top, bottom, left, right):
    """The window to read for a tile (with a pixel more on each side where the terrain
    goes on) and the halo sides (top, bottom, left, right) that it has."""
    rows, cols = shape
    r0, r1, c0, c1 = max(0, top - 1), min(rows, bottom + 1), max(0, left - 1), min(cols, right + 1)
    return (r0, r1, c0, c1), (top - r0, r1 - bottom, left - c0, c1 - right)


def bake_tile(job, top, bottom, left, right, layers_of=None):
    """The texture of rows [top, bottom) and columns [left, right) as a Tile. Rows
    wider than TILE_PIXELS are coloured a window of columns at a time: the kernel's
    temporaries grow with what it colours at once. `layers_of` (a LayerRows), where
    given, has c_MapTile fill its layer buffers in the same pass, a window of
    columns at a time, and takes them and the window's heights."""
    rgb = np.empty((bottom - top, right - left, 3), np.uint8)
    tile = Tile(rgb)
    alpha = np.empty(rgb.shape[:2], np.uint8) if job.channels == 4 else None
    step = max(1, (TILE_PIXELS if layers_of is None else LAYER_PIXELS) // (bottom - top))
    for c in range(left, right, step):
        end = min(right, c + step)
        columns = slice(c - left, end - left)
        kept = {} if layers_of is None else layers_of.buffers(end - c)
        inner = _colour_part(job, tile, top, bottom, c, end, rgb[:, columns],
                             None if alpha is None else alpha[:, columns], c == left, kept)
        if layers_of is not None:
            layers_of.take(columns, kept, inner)
    if alpha is not None:
        tile.rgb = np.dstack([rgb, alpha])
    return tile


def _colour_part(job, tile, top, bottom, left, right, rgb, alpha, first_column, kept):
    (r0, r1, c0, c1), halo = halo_window(job.source.shape, top, bottom, left, right)
    heights = job.source.window(r0, r1, c0, c1)
    inner = heights[top - r0:heights.shape[0] - (r1 - bottom), left - c0:heights.shape[1] - (c1 - right)]
    units, scale = _elevation_units(job.source, heights)
    nodata, undefined = _colour(job, units, scale, halo, top, job.terrains(), rgb, job.nodata_rgb, UNDEFINED_RGB,
                                kept)
    found = finite_range(inner) if nodata < inner.size else None
    tile.count(nodata, undefined, inner, found, first_column)
    if found is not None and (undefined or not job.surely_covered(*found)):
        # Where no kind contributes c_MapPixel's colour is black, as a black kind's
        # would be: white kinds tell the two apart (their colour is never 0), and
        # tell where the weights add up to zero (the weights are the colours' own).
        white = np.empty(rgb.shape)
        _colour(job, units, scale, halo, top, job.white_terrains(), white, (1.0,) * 3, (-1.0,) * 3)
        tile.count_uncovered(inner, ~white.any(axis=-1), first_column)
        if undefined:
            tile.edge_undefined = _edges(tile.edge_undefined, white[..., 0] < 0, first_column)
    if alpha is not None:
        alpha[...] = np.where(np.isfinite(inner), 255, 0)
    return inner


def _elevation_units(source, heights):
    """The heights to colour and the scale c_MapTile is to apply: the source's own
    with its scale, or made elevation units here where the source has an offset."""
    if not source.offset:
        return heights, source.scale
    return heights.astype(np.float64) * source.scale + source.offset, 1.0


def _colour(job, heights, scale, halo, top, terrains, out, nodata, undefined, kept=None):
    """c_MapTile over the tile whose first row is `top`: in one call, or one for each
    row where rows have spacings of their own (a pixel's colour needs only the rows
    beside it, so the rows come out as one call would make them). `kept`: the layer
    buffers filled in the same pass, by keyword."""
    kept = kept or {}

    def colour(rows, spacing, sides, into, layers_into):
        return landshade().c_MapTile(
            rows, job.light, terrains, into, spacing=spacing, halo=sides, scale=scale,
            nodata=nodata, undefined=undefined, threads=job.threads, **layers_into)

    spacings = job.source.row_spacing(top, top + out.shape[0])
    if spacings is None:
        return colour(heights, job.source.spacing, halo, out, kept)
    counts = [0, 0]
    for i, spacing in enumerate(spacings):
        at = i + halo[0]
        above, below = (1 if at > 0 else 0), (1 if at + 1 < heights.shape[0] else 0)
        found = colour(heights[at - above:at + 1 + below], spacing, (above, below, halo[2], halo[3]),
                       out[i:i + 1], {name: buffer[i:i + 1] for name, buffer in kept.items()})
        counts = [counts[0] + found[0], counts[1] + found[1]]
    return tuple(counts)


def png_stripe(job, level, last, *window):
    """A stripe of PNG rows baked and compressed. Only the compressed rows go back to
    the writer (from a worker of a cluster, over the network), not the pixels."""
    tile = bake_tile(job, *window)
    stripe = writers.compress_rows(tile.rgb, level, last=last)
    tile.rgb = None
    return window, tile, stripe


def tiff_block(job, *window):
    return window, bake_tile(job, *window)


def height_extremes(source, *window):
    """The lowest and highest finite height of a window of `source`; None without."""
    heights = np.asarray(source.window(*window))
    finite = heights[np.isfinite(heights)]
    return (float(finite.min()), float(finite.max())) if finite.size else None


class LayeredJob(Job):
    """A Job that writes `files` (layers.LayerFiles) of layers.Options `options`, the
    heights mapped from `height_range` (low, high) in the source's units."""

    def __init__(self, source, kinds, light, files, options, height_range, nodata_rgb=NODATA_RGB, threads=1):
        super().__init__(source, kinds, light, nodata_rgb, threads)
        self.files, self.options, self.height_range = tuple(files), options, height_range


class LayerRows:
    """The layers of a stripe that `job` asks for, in their own 8 or 16 bits: c_MapTile's
    buffers of floats for each window of columns (`buffers`), made so as they are
    taken (`take`), so that only a window's floats are held at once."""

    def __init__(self, job, shape):
        self._job, self.made = job, {}
        asked = {f.layer for f in job.files}
        self._asked = asked & {"albedo", "weights", "normals"}
        if "albedo" in asked:
            self.made["albedo"] = np.empty(shape + (3,), np.uint8)
        if "weights" in asked:
            self.made["weights"] = np.empty(shape + (len(job.kinds),), np.uint8)
        if "normals" in asked:
            self.made["normals"] = np.empty(shape + (3,), np.uint8)
        if "height" in asked:
            floats = any(f.float_heights for f in job.files)
            self.made["height"] = np.empty(shape, np.float32 if floats else np.uint16)
        self._rows = shape[0]

    def buffers(self, width):
        shape = (self._rows, width)
        kinds = {"albedo": (shape + (3,), np.uint8), "weights": (shape + (len(self._job.kinds),), np.float64),
                 "normals": (shape + (3,), np.float32)}
        return {name: np.empty(*kinds[name]) for name in self._asked}

    def take(self, columns, buffers, heights):
        made, options = self.made, self._job.options
        if "albedo" in buffers:
            made["albedo"][:, columns] = buffers["albedo"]
        if "weights" in buffers:
            made["weights"][:, columns] = layers.weights8(buffers["weights"])
        if "normals" in buffers:
            made["normals"][:, columns] = layers.normals8(buffers["normals"], options.normals)
        if "height" in made:
            if made["height"].dtype == np.float32:  # the heights themselves, in the source's units
                made["height"][:, columns] = heights
            else:
                made["height"][:, columns] = layers.heights16(heights, *self._job.height_range)


def layered_stripe(job, level, last, *window):
    """A stripe of rows of every file of the job, from one c_MapTile pass over it: the
    PNG stripes (or RAW rows) by file key. As png_stripe, no pixels go back."""
    top, bottom, left, right = window
    rows = LayerRows(job, (bottom - top, right - left))
    tile = bake_tile(job, *window, rows)
    stripes = layers.encode(job.files, tile.rgb, rows.made, level, last)
    tile.rgb = None
    return window, tile, stripes


class TileWriting:
    """What a worker of a cluster needs to write a grid's tiles where it bakes them,
    beside each tile's files and stripes: the tiles' `job` (a Job or LayeredJob) and
    the `threads` that one tile's stripes are baked on."""

    def __init__(self, job, threads):
        self.job, self.threads = job, threads


def write_tile(writing, files, items):
    """The files of one tile of a grid baked from its stripes `items` (Plan.png_items'
    of the tile, in order) and written here, into the temporaries the client made:
    `files` are (key, (format, flipped), folder, temporary's name, path) of each
    (layers.writer_of's arguments). Only (window, Tile without pixels) of each stripe go back."""
    job = writing.job
    stripe = layered_stripe if isinstance(job, LayeredJob) else png_stripe
    top, left, bottom, right = items[0][2], items[0][4], items[-1][3], items[-1][5]
    counted = []
    with contextlib.ExitStack() as stack:
        into = {}
        for key, file_format, folder, name, path in files:
            out = stack.enter_context(output.temporary_writing(folder, name, path))
            into[key] = (layers.writer_of(*file_format)(out, right - left, bottom - top), path)

        def consume(result):
            window, tile, stripes = result
            for key, part in (stripes.items() if isinstance(stripes, dict) else [("colour", stripes)]):
                writer, path = into[key]
                try:
                    writer.append(part, window[1] - window[0])
                except OSError as err:
                    raise OutputError(path, err.strerror or err) from None
            counted.append((window, tile))

        threads = min(writing.threads, len(items))
        with (executors.Threads(threads) if threads > 1 else executors.Inline()) as executor:
            executors.ordered_map(executor, stripe, job, items, consume)
        for writer, path in into.values():
            try:
                writer.close()
            except OSError as err:
                raise OutputError(path, err.strerror or err) from None
    return counted
