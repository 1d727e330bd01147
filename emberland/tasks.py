"""What a worker runs: one tile of the terrain, read with its one-pixel halo from the
source and coloured by landshade.c_MapTile into 8-bit RGB, then made a stripe of PNG
rows or handed back as a GeoTIFF block. The same functions serve the threads of a
local bake and the tasks of a bake on a cluster: a Job holds only plain values (the
source reopens its file where it runs; terrain kinds are given as the command's text
and made into landshade objects there). Imports the library alone."""
import math

import numpy as np

from . import writers
from .errors import BadRequest
from .system import import_extension

# Black: where the terrain has no height, and where its kinds' weights add up to zero.
NODATA_RGB = (0, 0, 0)
UNDEFINED_RGB = (0, 0, 0)
PRESETS = ("grass", "rock", "snow")
# Pixels c_MapTile colours at once at most (a GeoTIFF block, a PNG stripe of rows up
# to this wide).
TILE_PIXELS = 1 << 18


def landshade():
    return import_extension("landshade", "c_MapTile")


def terrain_kind(text):
    """A preset name, or `elv=MIN:MAX[,skew=AZIMUTH:AMOUNT][,slope=MIN:MAX:FADE],rgb=R:G:B`
    (angles in degrees, colour 0..1) for a kind of one's own."""
    module = landshade()
    if text in PRESETS:
        return getattr(module, text)
    fields = {"skew": [0.0, 0.0], "slope": [0.0, 90.0, 10.0]}
    counts = {"elv": 2, "skew": 2, "slope": 3, "rgb": 3}
    for item in text.split(","):
        key, _, value = item.partition("=")
        key = key.strip()
        if key not in counts:
            raise BadRequest(f"terrain kind {text!r}: expected a preset ({', '.join(PRESETS)}) "
                             "or elv=MIN:MAX,skew=AZ:AMOUNT,slope=MIN:MAX:FADE,rgb=R:G:B")
        try:
            numbers = [float(v) for v in value.split(":")]
        except ValueError:
            numbers = []
        if len(numbers) != counts[key] or not all(math.isfinite(n) for n in numbers):
            raise BadRequest(f"terrain kind {text!r}: {key} needs {counts[key]} numbers separated by ':'")
        fields[key] = numbers
    for key in ("elv", "rgb"):
        if key not in fields:
            raise BadRequest(f"terrain kind {text!r}: {key}= is required")
    return module.terrain(fields["elv"], fields["skew"], fields["slope"], 1, fields["rgb"])


class Job:
    """Everything a tile needs but its window; `threads` the native threads that
    colour one tile."""

    def __init__(self, source, kinds, light, nodata_rgb=NODATA_RGB, threads=1):
        self.source = source
        self.kinds = list(kinds)
        self.light = list(light)
        self.nodata_rgb = tuple(float(c) for c in nodata_rgb)
        self.threads = threads
        self._terrains = None

    def __getstate__(self):
        state = dict(self.__dict__)
        state["_terrains"] = None
        return state

    def terrains(self):
        if self._terrains is None:
            self._terrains = [terrain_kind(k) for k in self.kinds]
        return self._terrains


class Tile:
    """A tile's pixels, what was counted in them, and the range of its heights (as
    the source gives them; None where it has none)."""
    __slots__ = ("rgb", "nodata", "undefined", "low", "high")

    def __init__(self, rgb):
        self.rgb, self.nodata, self.undefined = rgb, 0, 0
        self.low = self.high = None

    def count(self, nodata, undefined, heights):
        """Adds what c_MapTile counted in a part of the tile and that part's heights."""
        self.nodata += nodata
        self.undefined += undefined
        if nodata < heights.size:
            low, high = np.fmin.reduce(heights, axis=None), np.fmax.reduce(heights, axis=None)
            if not (math.isfinite(low) and math.isfinite(high)):  # infinities: no data either
                finite = heights[np.isfinite(heights)]
                low, high = finite.min(), finite.max()
            low, high = float(low), float(high)
            self.low = low if self.low is None else min(self.low, low)
            self.high = high if self.high is None else max(self.high, high)


def halo_window(shape, top, bottom, left, right):
    """The window to read for a tile (with a pixel more on each side where the terrain
    goes on) and the halo sides (top, bottom, left, right) that it has."""
    rows, cols = shape
    r0, r1, c0, c1 = max(0, top - 1), min(rows, bottom + 1), max(0, left - 1), min(cols, right + 1)
    return (r0, r1, c0, c1), (top - r0, r1 - bottom, left - c0, c1 - right)


def bake_tile(job, top, bottom, left, right):
    """The texture of rows [top, bottom) and columns [left, right) as a Tile. Rows
    wider than TILE_PIXELS are coloured a window of columns at a time: the kernel's
    temporaries grow with what it colours at once."""
    rgb = np.empty((bottom - top, right - left, 3), np.uint8)
    tile = Tile(rgb)
    step = max(1, TILE_PIXELS // (bottom - top))
    for c in range(left, right, step):
        _colour(job, tile, top, bottom, c, min(right, c + step), rgb[:, c - left:min(right, c + step) - left])
    return tile


def _colour(job, tile, top, bottom, left, right, rgb):
    (r0, r1, c0, c1), halo = halo_window(job.source.shape, top, bottom, left, right)
    heights = job.source.window(r0, r1, c0, c1)
    inner = heights[top - r0:heights.shape[0] - (r1 - bottom), left - c0:heights.shape[1] - (c1 - right)]
    nodata, undefined = landshade().c_MapTile(
        heights, job.light, job.terrains(), rgb, spacing=job.source.spacing, halo=halo,
        scale=job.source.scale, nodata=job.nodata_rgb, undefined=UNDEFINED_RGB, threads=job.threads)
    tile.count(nodata, undefined, inner)


def png_stripe(job, level, last, *window):
    """A stripe of PNG rows baked and compressed. Only the compressed rows go back to
    the writer (from a worker of a cluster, over the network), not the pixels."""
    tile = bake_tile(job, *window)
    stripe = writers.compress_rows(tile.rgb, level, last=last)
    tile.rgb = None
    return window, tile, stripe


def tiff_block(job, *window):
    return window, bake_tile(job, *window)
