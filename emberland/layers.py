"""The layers a bake writes for a game engine to build a terrain from, beside (or
instead of) the lit colour: the unlit colour (albedo), 16-bit heights, a normal map
and the kinds' weight maps. What each file is called and holds (pure layout), and
how each layer is encoded from what one c_MapTile pass gives a tile: its albedo,
its kinds' shares of the blend and its normals, and the tile's heights."""
import dataclasses
import os
import re
from typing import Optional

import numpy as np

from . import engines, writers
from .errors import BadRequest

LAYERS = ("colour", "albedo", "height", "normals", "weights")
HEIGHT_FORMATS = ("png", "r16", "raw", "exr")
NORMAL_CONVENTIONS = ("opengl", "directx")
WEIGHT_MAPS = ("splat", "per-kind")
TOP = 65535  # the highest 16-bit height
RAW = "r16"  # the format of headerless 16-bit heights


@dataclasses.dataclass(frozen=True)
class Options:
    """What a bake of layers writes: `layers` a subset of LAYERS in their order;
    `height_range` (low, high) in the source's height units or None for its own
    lowest and highest; `kind_names` one a kind, in the kinds' order."""
    layers: tuple
    kind_names: tuple
    height_range: Optional[tuple] = None
    height_format: str = "png"
    normals: str = "opengl"
    weights: str = "splat"
    engine: Optional[str] = None  # the engines.ENGINES preset the set is for


def parse_layers(text):
    """`--layers`: a comma-separated subset of LAYERS, in LAYERS' order."""
    names = [n.strip() for n in text.split(",") if n.strip()]
    unknown = [n for n in names if n not in LAYERS]
    if unknown or not names:
        raise ValueError(f"layers are a comma-separated list of {', '.join(LAYERS)}, not {text!r}")
    return tuple(n for n in LAYERS if n in names)


def parse_height_range(text):
    """`--height-range LO:HI`, LO below HI."""
    low, sep, high = text.partition(":")
    try:
        low, high = float(low), float(high)
    except ValueError:
        sep = ""
    if not sep or not (np.isfinite(low) and np.isfinite(high) and low < high):
        raise ValueError(f"height range must be LO:HI, two finite numbers with LO below HI, not {text!r}")
    return low, high


@dataclasses.dataclass(frozen=True)
class LayerFiles:
    """One file of a layer for each area of the plan. `key` names the file in its
    layer ("splat0", "grass"); `kinds` the kinds it holds, one a channel."""
    layer: str
    key: str
    format: str
    paths: tuple
    kinds: tuple = ()

    @property
    def raw(self):
        return self.format == RAW

    @property
    def float_heights(self):
        return self.format == "exr-float32"


@dataclasses.dataclass(frozen=True)
class LayerPlan:
    files: tuple        # LayerFiles, in the order of LAYERS
    manifest: str
    mosaic: Optional[str]  # a grid's VRT of its colour tiles

    @property
    def paths(self):
        extra = [self.manifest] + ([self.mosaic] if self.mosaic else [])
        return [p for f in self.files for p in f.paths] + extra


def _named(path, key, extension, stem):
    """`path` of the colour layer (NAME.png, NAME_x1_y2.png) as the file `key` of
    another layer: NAME_KEY.EXT, NAME_KEY_x1_y2.EXT."""
    directory, name = os.path.split(path)
    base = os.path.basename(stem)
    return os.path.join(directory, base + "_" + key + name[len(base):-len(".png")] + extension)


def plan_layers(the_plan, output, options):
    """The files of a bake of layers: a PNG's or a grid's (no GeoTIFF)."""
    if the_plan.kind == "tiff":
        raise BadRequest("layers other than colour are written as PNGs (or RAW heights): "
                         "give -o NAME.png, with or without --tiles")
    stem = os.path.splitext(output)[0]
    colour_paths = tuple(the_plan.paths[:len(the_plan.png_areas())])
    files = []
    for layer in options.layers:
        if layer == "colour":
            files.append(LayerFiles("colour", "colour", "png-rgb8", colour_paths))
        elif layer == "albedo":
            files.append(LayerFiles("albedo", "albedo", "png-rgb8", _paths(colour_paths, "albedo", ".png", stem)))
        elif layer == "normals":
            files.append(LayerFiles("normals", "normals", "png-rgb8", _paths(colour_paths, "normals", ".png", stem)))
        elif layer == "height":
            fmt = options.height_format
            fmt = "png-grey16" if fmt == "png" else _float_heights(fmt) if fmt in writers.FLOAT_HEIGHTS else RAW
            files.append(LayerFiles("height", "height", fmt,
                                    _paths(colour_paths, "height", "." + options.height_format, stem)))
        elif options.weights == "per-kind":
            for k, name in enumerate(options.kind_names):
                files.append(LayerFiles("weights", name, "png-grey8",
                                        _paths(colour_paths, name, ".png", stem), (k,)))
        else:
            for first in range(0, len(options.kind_names), 4):
                key = f"splat{first // 4}"
                files.append(LayerFiles("weights", key, "png-rgba8", _paths(colour_paths, key, ".png", stem),
                                        tuple(range(first, min(first + 4, len(options.kind_names))))))
    grid = the_plan.kind == "grid"
    mosaic = the_plan.paths[-1] if grid and "colour" in options.layers else None
    return LayerPlan(tuple(files), stem + ".json", mosaic)


def _float_heights(height_format):
    """The format of 32-bit float heights, where GDAL has the driver that writes them."""
    from .sources import gdal

    driver = writers.FLOAT_HEIGHTS[height_format][0]
    if gdal().GetDriverByName(driver) is None:
        raise BadRequest(f"--height-format {height_format} needs GDAL's {driver} driver, which the GDAL here "
                         "has not: write --height-format r16 or png")
    return f"{height_format}-float32"


def _paths(colour_paths, key, extension, stem):
    return tuple(_named(p, key, extension, stem) for p in colour_paths)


def kind_names(kinds):
    """Each kind's name, as the weight maps name it: a preset's own, or the `name=` of
    a kind of one's own (`kind1`, `kind2`, ... without), made unique by its position."""
    names = []
    for position, text in enumerate(kinds, start=1):
        name = text if re.fullmatch(r"[a-z]+", text) else None
        for item in text.split(","):
            key, _, value = item.partition("=")
            if key.strip() == "name":
                name = value.strip()
        name = name or f"kind{position}"
        if not re.fullmatch(r"[A-Za-z0-9][A-Za-z0-9_-]*", name):
            raise BadRequest(f"terrain kind {text!r}: a name is letters, digits, '_' and '-', not {name!r}")
        if name in names or name in LAYERS or re.fullmatch(r"splat\d+", name):
            name = f"{name}{position}"
        names.append(name)
    return tuple(names)


# --- encoding ---------------------------------------------------------------------

def heights16(heights, low, high):
    """Heights onto 0..65535, `low` to `high` (rounded, clamped); no height is 0."""
    if high > low:
        scaled = (np.asarray(heights, np.float64) - low) * (TOP / (high - low))
    else:
        scaled = np.zeros(np.shape(heights))
    return np.clip(np.rint(np.nan_to_num(scaled, nan=0.0, posinf=TOP, neginf=0.0)), 0, TOP).astype(np.uint16)


def normals8(normals, convention="opengl"):
    """Unit normals (x along the columns, y up, z down the rows) as an 8-bit normal
    map: x east, y north (south for `directx`), z up, each (n + 1) / 2 * 255."""
    x, up, down = normals[..., 0], normals[..., 1], normals[..., 2]
    north = down if convention == "directx" else -down
    engine = np.stack([x, north, up], axis=-1).astype(np.float64)
    return np.clip(np.rint((engine + 1.0) * 127.5), 0, 255).astype(np.uint8)


def weights8(shares):
    """The kinds' shares (H x W x K) as 8-bit weights adding up to exactly 255 at every
    covered pixel (one where a kind has a share above 0), by largest remainder: each
    share's floor, then one more to the largest remainders (the first kind of equal
    ones) until 255. A negative share (a kind inside one margin and past the other,
    c_MapPixel's weights allow it) counts as none; the rest are scaled to add up to 1."""
    exact = np.nan_to_num(np.asarray(shares, np.float64), nan=0.0)  # a copy of its own
    np.clip(exact, 0.0, None, out=exact)
    kinds = exact.shape[-1]
    total = _kinds_sum(exact)
    covered = total > 0
    np.multiply(exact, 255.0, out=exact)
    np.divide(exact, total[..., None], out=exact, where=covered[..., None])
    exact[~covered] = 0.0
    floors = np.floor(exact)
    np.subtract(exact, floors, out=exact)  # the remainders
    weights = floors.astype(np.uint8)
    short = 255 - _kinds_sum(weights, np.int16)
    short[~covered] = 0
    # A kind's rank among the remainders, the first of equal ones first: one more for
    # each of the `short` first. Compared pairwise: kinds are few.
    rank = np.empty(exact.shape[:-1], np.uint8)
    for k in range(kinds):
        rank[...] = 0
        for j in range(kinds):
            if j != k:
                np.add(rank, (exact[..., j] > exact[..., k]) if j > k else (exact[..., j] >= exact[..., k]), out=rank)
        weights[..., k] += rank < short
    return weights


def _kinds_sum(values, dtype=None):
    """The sum over the last axis, added kind after kind as numpy adds fewer than eight
    (its pairwise sum takes blocks of eight), without its reduction's stride."""
    kinds = values.shape[-1]
    if kinds >= 8:
        return values.sum(axis=-1, dtype=dtype)
    total = values[..., 0].astype(dtype or values.dtype)
    for k in range(1, kinds):
        total += values[..., k]
    return total


def encode(files, rgb, made, level, last):
    """The stripe of each file of `files` for one area of rows: a PNG stripe, or the
    rows' bytes of a RAW file; `made` the rows' other layers by name ("albedo",
    "weights", "normals" in 8 bits, "height" in 16)."""
    made = dict(made, colour=rgb)
    stripes = {}
    for f in files:
        block = made[f.layer]
        if f.float_heights:
            stripes[f.key] = writers.Stripe(np.asarray(block, "<f4").tobytes(), 0, 0)
            continue
        if f.layer == "height":
            if f.raw:
                stripes[f.key] = writers.Stripe(block.astype("<u2").tobytes(), 0, 0)
                continue
            block = block.astype(">u2").view(np.uint8).reshape(block.shape + (2,))
        elif f.layer == "weights":
            block = block[..., list(f.kinds)]
            if f.format == "png-rgba8" and block.shape[-1] < 4:
                block = np.concatenate([block, np.zeros(block.shape[:2] + (4 - block.shape[-1],), np.uint8)], -1)
        stripes[f.key] = writers.compress_rows(np.ascontiguousarray(block), level, last=last)
    return stripes


NORTH_FIRST, SOUTH_FIRST = "north-first", "south-first"


def source_row_order(rows_run_north):
    return SOUTH_FIRST if rows_run_north else NORTH_FIRST


def row_order(f, options, rows_run_north):
    """The order the rows of `f`'s files are written in: an engine's RAW heights in
    the order its importer reads them, every other file in the source's."""
    engine = engines.ENGINES.get(options.engine)
    if f.raw and engine is not None:
        return engine.raw_rows
    return source_row_order(rows_run_north)


def writer_of(file_format, flipped=False):
    """What writes a file of `file_format` (a LayerFiles' format; writers.PngSequence's
    `make`); `flipped`: its rows the other way up from the source's (RAW files only)."""
    if file_format == RAW:
        return lambda out, width, height: writers.RawWriter(out, width, height, flipped)
    if flipped:
        raise ValueError(f"{file_format} files are written in the source's row order")
    if file_format.startswith("exr-"):
        from .sources import gdal

        return lambda out, width, height: writers.FloatRowsWriter(gdal(), file_format.partition("-")[0], out,
                                                                  width, height)
    depth, colour = {"png-rgb8": (8, writers.RGB), "png-rgba8": (8, writers.RGBA),
                     "png-grey8": (8, writers.GREY), "png-grey16": (16, writers.GREY)}[file_format]
    return lambda out, width, height: writers.PngWriter(out, width, height, depth, colour)
