"""The unit of the bake: one tile of the terrain, read with its one-pixel halo from
the source, coloured by landshade.c_MapTile into 8-bit RGB. The same function serves
the local pipeline of threads and a task of a distributed bake: a Job holds only
plain values (the source reopens its file where it runs; terrain kinds are given as
the command's text and made into landshade objects there)."""
import concurrent.futures
import math
import os

import numpy as np

from . import heightmap

# Black: where the terrain has no height, and where its kinds' weights add up to zero.
NODATA_RGB = (0, 0, 0)
UNDEFINED_RGB = (0, 0, 0)


class Job:
    """Everything a tile needs but its window."""

    def __init__(self, source, kinds, light, nodata_rgb=NODATA_RGB, method=None):
        self.source = source
        self.kinds = list(kinds)
        self.light = list(light)
        self.nodata_rgb = tuple(float(c) for c in nodata_rgb)
        self.method = method  # None: the best the landshade module found offers
        self._terrains = None

    def __getstate__(self):
        state = dict(self.__dict__)
        state["_terrains"] = None
        return state

    def terrains(self):
        if self._terrains is None:
            from .texture import terrain_kind

            self._terrains = [terrain_kind(k) for k in self.kinds]
        return self._terrains


class Tile:
    """A tile's pixels, what was counted in them, and the range of its heights (as
    the source gives them; None where it has none)."""
    __slots__ = ("rgb", "nodata", "undefined", "low", "high")

    def __init__(self, rgb, nodata, undefined, heights=None):
        self.rgb, self.nodata, self.undefined = rgb, nodata, undefined
        self.low = self.high = None
        if heights is not None and nodata < heights.size:
            low, high = np.fmin.reduce(heights, axis=None), np.fmax.reduce(heights, axis=None)
            if not (math.isfinite(low) and math.isfinite(high)):  # infinities: no data either
                finite = heights[np.isfinite(heights)]
                low, high = finite.min(), finite.max()
            self.low, self.high = float(low), float(high)


def halo_window(shape, top, bottom, left, right):
    """The window to read for a tile (with a pixel more on each side where the terrain
    goes on) and the halo sides (top, bottom, left, right) that it has."""
    rows, cols = shape
    r0, r1, c0, c1 = max(0, top - 1), min(rows, bottom + 1), max(0, left - 1), min(cols, right + 1)
    return (r0, r1, c0, c1), (top - r0, r1 - bottom, left - c0, c1 - right)


def bake_tile(job, top, bottom, left, right):
    """The texture of rows [top, bottom) and columns [left, right) as a Tile."""
    (r0, r1, c0, c1), halo = halo_window(job.source.shape, top, bottom, left, right)
    heights = job.source.window(r0, r1, c0, c1)
    inner = heights[top - r0:heights.shape[0] - (r1 - bottom), left - c0:heights.shape[1] - (c1 - right)]
    rgb = np.empty((bottom - top, right - left, 3), np.uint8)
    method = job.method or _best_method()
    if method == "c_MapTile":
        from .texture import landshade

        nodata, undefined = landshade.c_MapTile(
            heights, job.light, job.terrains(), rgb, spacing=job.source.spacing, halo=halo,
            scale=job.source.scale, nodata=job.nodata_rgb, undefined=UNDEFINED_RGB, threads=1)
        return Tile(rgb, nodata, undefined, inner)
    tile = _bake_in_numpy(job, heights, halo, rgb)
    return Tile(tile.rgb, tile.nodata, tile.undefined, inner)


def _best_method():
    from .texture import landshade

    return "c_MapTile" if hasattr(landshade, "c_MapTile") else "numpy"


def _bake_in_numpy(job, heights, halo, rgb):
    """The tile as the baker made textures before the tile kernel: normals in numpy,
    then texture.Colouring (c_MapTexture, or c_MapPixel one pixel at a time)."""
    from .texture import Colouring, to_rgb8

    scaled = heights.astype(np.float64) * job.source.scale
    normals = heightmap.normals(scaled, job.source.spacing)
    top, bottom, left, right = halo
    inner = (slice(top, scaled.shape[0] - bottom), slice(left, scaled.shape[1] - right))
    scaled, normals = scaled[inner], normals[inner]
    missing = ~np.isfinite(scaled)
    colouring = Colouring(job.light, job.terrains(), threads=1)
    colours = colouring(np.where(missing, 0.0, scaled), np.where(missing[..., None], 0.0, normals),
                        progress=False)
    rgb[...] = to_rgb8(colours)
    rgb[missing] = np.array(job.nodata_rgb).round().clip(0, 255).astype(np.uint8)
    return Tile(rgb, int(missing.sum()), colouring.undefined)


def method_name(job):
    """What colours the pixels, for the report."""
    from .texture import landshade

    method = job.method or _best_method()
    if method == "c_MapTile":
        return "c_MapTile"
    return "c_MapTexture" if hasattr(landshade, "c_MapTexture") else "c_MapPixel"


def run_local(tasks, consume, threads=None, in_flight=None, progress=None):
    """Runs `tasks` (functions of no arguments) on a pool of threads, a few more
    queued than there are threads, and hands each result to `consume` in the order
    of the tasks. The first failure cancels what has not started and is raised."""
    threads = threads or os.cpu_count() or 1
    in_flight = in_flight or threads + 2
    tasks = iter(tasks)
    pending = []
    with concurrent.futures.ThreadPoolExecutor(max_workers=threads) as pool:
        try:
            for task in tasks:
                pending.append(pool.submit(task))
                if len(pending) >= in_flight:
                    consume(pending.pop(0).result())
                    if progress:
                        progress()
            while pending:
                consume(pending.pop(0).result())
                if progress:
                    progress()
        except BaseException:
            for future in pending:
                future.cancel()
            raise
