"""landshade-bake: colour a terrain texture from a height map with landshade."""
import argparse
import contextlib
import ctypes
import functools
import math
import os
import resource
import sys
import time

from tqdm import tqdm

from . import cluster, encode, rasters, tiles
from .cli import ArgumentParser, CommandError, attach_values, note, parse_numbers, run
from .output import Outputs

PROG = "landshade-bake"
MAX_SIDE = 1 << 16
# Pixels a stripe of PNG rows: enough to keep the kernel and zlib busy, few enough
# that the stripes in flight on every core stay within a few tens of megabytes.
STRIPE_PIXELS = 1 << 18
# Pixels a task of a bake on a cluster covers at most (consecutive stripes or blocks):
# the scheduler's cost of a task, about a millisecond, is then small against its
# work; fewer where that would leave the cluster's threads with less than a few
# tasks each.
TASK_PIXELS = 1 << 22
TASKS_PER_THREAD = 4
# GeoTIFF blocks a band of tiles is wide.
TIFF_BAND_BLOCKS = 4


def _size(text):
    width, sep, height = text.lower().partition("x")
    if not (sep and width.isdigit() and height.isdigit()) or not (
            1 <= int(width) <= MAX_SIDE and 1 <= int(height) <= MAX_SIDE):
        raise argparse.ArgumentTypeError(f"size must be WIDTHxHEIGHT, each 1..{MAX_SIDE}, not {text!r}")
    return int(width), int(height)


def _positive(text):
    try:
        value = float(text)
    except ValueError:
        value = math.nan
    if not (0 < value < math.inf):
        raise argparse.ArgumentTypeError(f"expected a positive number, not {text!r}")
    return value


def _light(text):
    x, y, z = parse_numbers(text, 3, "light direction")
    length = math.sqrt(x * x + y * y + z * z)
    if length == 0:
        raise argparse.ArgumentTypeError("light direction must not be zero")
    return [x / length, y / length, z / length]


def _threads(text):
    if not text.isdigit() or int(text) < 1:
        raise argparse.ArgumentTypeError(f"threads must be a whole number of at least 1, not {text!r}")
    return int(text)


def _colour(text):
    values = parse_numbers(text, 3, "colour")
    if not all(0 <= v <= 255 for v in values):
        raise argparse.ArgumentTypeError(f"colour needs 3 numbers from 0 to 255, not {text!r}")
    return values


def _tile_count(text):
    if not text.isdigit() or not 1 <= int(text) <= 256:
        raise argparse.ArgumentTypeError(f"tiles must be a whole number from 1 to 256, not {text!r}")
    return int(text)


def parser():
    p = ArgumentParser(prog=PROG, description=(
        "Colour a terrain texture with landshade: every pixel's height and surface normal "
        "(y up) go through c_MapPixel with the given terrain kinds; the PNG written has "
        "each channel rounded to the nearest integer and clamped to 0..255."))
    p.add_argument("heightmap", nargs="?", help=(
        "elevation raster GDAL reads (GeoTIFF float32/int16/uint16 with nodata, SRTM .hgt, ...; "
        "heights in metres), a 2-D .npy array of heights in metres, or an 8- or 16-bit "
        "greyscale PNG (black lowest, white --height-scale; colour images are converted to "
        "grey); without it a fractal height map is generated from --seed"))
    p.add_argument("-o", "--output", default="terrain.png", help=(
        "PNG, or GeoTIFF (.tif, .tiff: tiled, compressed, with the input's georeferencing) "
        "to write; with --tiles, the name the tiles, manifest and mosaic are named after "
        "(default: %(default)s)"))
    p.add_argument("--size", type=_size, default=(256, 256), metavar="WxH",
                   help="size of a generated height map (default: 256x256)")
    p.add_argument("--seed", type=int, default=2, help="seed of a generated height map (default: %(default)s)")
    p.add_argument("--height-scale", type=_positive, default=8.0, metavar="H", help=(
        "height of a white pixel of a PNG or of the generated map's highest point, in the "
        "terrain kinds' elevation units (default: %(default)s; grass lies below 0.5, rock "
        "from 0.5 to 5, snow from 5 to 30)"))
    p.add_argument("--metres-per-unit", type=_positive, default=100.0, metavar="M", help=(
        "metres of an elevation raster or .npy array that make one elevation unit (default: "
        "%(default)s: grass below 50 m, rock to 500 m, snow above)"))
    p.add_argument("--pixel-size", type=_positive, default=None, metavar="D", help=(
        "ground distance between neighbouring pixels: for a PNG or generated map in "
        "elevation units (default: 0.4), for an elevation raster in metres (default: from "
        "its geotransform, degrees converted at its middle latitude), for .npy in metres "
        "(default: 1)"))
    p.add_argument("--light", type=_light, default=_light("1,-1,1"), metavar="X,Y,Z", help=(
        "direction the light travels, from the light to the ground; x runs along the "
        "image's columns, z down its rows, y up (default: 1,-1,1, from the upper left)"))
    p.add_argument("--terrain", dest="terrains", action="append", metavar="KIND", help=(
        "a terrain kind, repeatable, in blending order: grass, rock, snow, or "
        "elv=MIN:MAX[,skew=AZIMUTH:AMOUNT][,slope=MIN:MAX:FADE],rgb=R:G:B "
        "(degrees, colour 0..1; default: grass, rock, snow)"))
    p.add_argument("--nodata-colour", type=_colour, default=tiles.NODATA_RGB, metavar="R,G,B",
                   help="colour of pixels without a height, 0..255 (default: 0,0,0)")
    p.add_argument("--tiles", type=_tile_count, metavar="N", help=(
        "write an N x N grid of PNG tiles NAME_x{i}_y{j}.png (i the column, j the row), "
        "NAME.json describing the grid and NAME.vrt mosaicking it for GIS tools"))
    p.add_argument("--shared-border", action="store_true",
                   help="with --tiles: neighbouring tiles share their border pixels")
    p.add_argument("--png-level", choices=encode.PNG_LEVELS, default=encode.DEFAULT_PNG_LEVEL,
                   help="PNG compression: zlib level 1-9, or rle (default: %(default)s, about "
                        "level 6's size at level 1's speed)")
    p.add_argument("--threads", type=_threads, help=(
        "worker threads (default: all cores; with --scheduler the workers have their own)"))
    p.add_argument("--scheduler", type=cluster.scheduler_option, metavar="ADDRESS", help=(
        "bake on a Dask cluster: tcp://HOST:PORT of its scheduler (every worker needs this "
        "package and the input at the same path), or local:N to start one of N worker "
        "processes on this machine; the outputs are the same bytes as without"))
    p.add_argument("-q", "--quiet", action="store_true", help="no progress bar and no report")
    p.add_argument("--view", action="store_true", help=(
        "then show the outputs in the browser (landshade-view) until Ctrl-C"))
    p.add_argument("--no-browser", action="store_true",
                   help="with --view: print the viewer's URL, do not open the browser")
    return p


def _outputs_for(args, source):
    """The files the bake writes, by kind: ("png", [path]), ("tiff", [path]) or
    ("grid", [tile paths..., manifest, vrt]) with the grid's layout."""
    path = args.output
    stem, extension = os.path.splitext(path)
    if args.tiles:
        rows, cols = source.shape
        if args.tiles > min(rows, cols) - (1 if args.shared_border else 0):
            raise CommandError(f"cannot cut {cols}x{rows} pixels into {args.tiles}x{args.tiles} tiles",
                               exit_code=2)
        columns = encode.grid_bounds(cols, args.tiles, args.shared_border)
        bands = encode.grid_bounds(rows, args.tiles, args.shared_border)
        base = os.path.basename(stem)
        names = {(i, j): encode.tile_name(base, i, j)
                 for j in range(len(bands)) for i in range(len(columns))}
        directory = os.path.dirname(path)
        paths = [os.path.join(directory, names[(i, j)])
                 for j in range(len(bands)) for i in range(len(columns))]
        return "grid", paths + [stem + ".json", stem + ".vrt"], (names, columns, bands)
    if extension.lower() in (".tif", ".tiff"):
        return "tiff", [path], None
    return "png", [path], None


def _check_room(output, pixels):
    """A texture deflate cannot squeeze into the free space is refused before the
    bake: no stream comes out smaller than a thousandth of its bytes."""
    free = encode.free_bytes(output.name)
    least = pixels * 3 // 1032
    if free is not None and free < least:
        raise CommandError(f"cannot write {output.path}: the texture needs at least {least:,} bytes "
                           f"and {free:,} are free")


def _stripes(top, bottom, left, right, stripe_pixels):
    height = max(1, stripe_pixels // max(1, right - left))
    for r in range(top, bottom, height):
        yield r, min(bottom, r + height), left, right


def _png_stripe(job, level, last, *window):
    """A stripe of PNG rows baked and compressed. Only the compressed rows go back to
    the writer (from a worker of a cluster, over the network), not the pixels."""
    tile = tiles.bake_tile(job, *window)
    stripe = encode.compress_rows(tile.rgb, level, last=last)
    tile.rgb = None
    return window, tile, stripe


def _tiff_block(job, *window):
    return window, tiles.bake_tile(job, *window)


class _Local:
    """Runs a bake's items on this process's threads."""

    def __init__(self, job, threads):
        self.job, self.threads = job, threads

    def __call__(self, fn, items, consume, item_pixels):
        tiles.run_local([functools.partial(fn, self.job, *item) for item in items], consume, self.threads)


class _OnCluster:
    """Runs a bake's items on a cluster, a few consecutive ones a task: the same
    items, results consumed in the same order, so the same bytes as _Local."""

    def __init__(self, job, connection):
        # A generated terrain's range is found here, once, not by every worker.
        job.source.window(0, 1, 0, 1)
        self.connection = connection
        self.job = connection.share(job)
        self.threads = connection.threads()

    def __call__(self, fn, items, consume, item_pixels):
        per_task = min(TASK_PIXELS // item_pixels, len(items) // (TASKS_PER_THREAD * self.threads))
        self.connection.run(fn, self.job, items, consume, per_task=max(1, per_task))


def _bake_pngs(runner, outputs, areas, totals, level):
    """One PNG for each area (top, bottom, left, right) of the terrain, written to
    each of `outputs` in turn as its stripes come back from `runner`."""
    items = []
    for area in areas:
        stripes = list(_stripes(*area, STRIPE_PIXELS))
        items += [(level, window is stripes[-1], *window) for window in stripes]
    files = iter(zip(outputs, areas))
    now = {"output": outputs[0], "writer": None}
    with contextlib.ExitStack() as file:

        def consume(result):
            window, tile, stripe = result
            totals.add(tile, window)
            if now["writer"] is None:
                now["output"], (top, bottom, left, right) = next(files)
                out = file.enter_context(now["output"].writing())
                now["writer"] = encode.PngWriter(out, right - left, bottom - top)
                now["rows"] = bottom - top
            now["writer"].append(stripe, window[1] - window[0])
            now["rows"] -= window[1] - window[0]
            if now["rows"] == 0:
                now["writer"].close()
                now["writer"] = None
                file.close()

        try:
            runner(_png_stripe, items, consume, STRIPE_PIXELS)
        except OSError as err:
            raise CommandError(f"cannot write {now['output'].path}: {err.strerror or err}") from None


def _tiff_windows(rows, cols):
    """The GeoTIFF's blocks in bands a few blocks wide, each top to bottom: what is
    read at once stays within a few rows of blocks of the band, however wide the
    raster (the block cache is sized for it)."""
    block, band = encode.TiffWriter.BLOCK, TIFF_BAND_BLOCKS * encode.TiffWriter.BLOCK
    return [(r, min(rows, r + block), c, min(cols, c + block))
            for b in range(0, cols, band) for r in range(0, rows, block)
            for c in range(b, min(cols, b + band), block)]


def _bake_tiff(runner, job, output, totals):
    rows, cols = job.source.shape
    gdal = rasters.gdal()
    try:
        writer = encode.TiffWriter(gdal, output.name, cols, rows, job.source.geotransform,
                                   job.source.projection)
    except RuntimeError as err:
        raise _gdal_failure(output.path, err) from None
    windows = _tiff_windows(rows, cols)

    def consume(result):
        window, tile = result
        totals.add(tile, window)
        writer.write(tile.rgb, window[0], window[2])

    try:
        runner(_tiff_block, windows, consume, encode.TiffWriter.BLOCK ** 2)
        writer.close()
    except RuntimeError as err:
        writer.abandon()
        raise _gdal_failure(output.path, err) from None
    except OSError as err:
        writer.abandon()
        raise CommandError(f"cannot write {output.path}: {err.strerror or err}") from None
    except BaseException:
        writer.abandon()
        raise


def _bake_grid(runner, job, outputs, grid, totals, args):
    names, columns, bands = grid
    rows, cols = job.source.shape
    count = len(columns) * len(bands)
    areas = [(*bands[j], *columns[i]) for j in range(len(bands)) for i in range(len(columns))]
    _bake_pngs(runner, outputs[:count], areas, totals, args.png_level)
    height_range = None if totals.low is None else (totals.low, totals.high)
    vrt_name = os.path.basename(outputs[count + 1].path)
    text = encode.manifest(names, columns, bands, job.source, args.shared_border, height_range, vrt_name)
    outputs[count].write(lambda f: f.write(text.encode()))
    mosaic = encode.vrt(names, columns, bands, cols, rows, job.source.geotransform, job.source.projection)
    outputs[count + 1].write(lambda f: f.write(mosaic.encode()))


class _NoProgress:
    def __enter__(self):
        return self

    def __exit__(self, *exc):
        return False

    def update(self, n):
        pass


def _progress(pixels, quiet):
    """tqdm over the pixels baked, on stderr where it is a terminal (none with -q)."""
    if quiet:
        return _NoProgress()
    return tqdm(total=pixels, unit="px", unit_scale=True, disable=None, delay=0.5, leave=False)


class Totals:
    def __init__(self, bar):
        self.nodata = self.undefined = self.pixels = 0
        self.low = self.high = None
        self.bar = bar

    def add(self, tile, window):
        self.nodata += tile.nodata
        self.undefined += tile.undefined
        if tile.low is not None:
            self.low = tile.low if self.low is None else min(self.low, tile.low)
            self.high = tile.high if self.high is None else max(self.high, tile.high)
        pixels = (window[1] - window[0]) * (window[3] - window[2])
        self.pixels += pixels
        self.bar.update(pixels)


def _gdal_failure(path, err):
    text = str(err).strip().splitlines()
    return CommandError(f"cannot write {path}: {text[0] if text else 'GDAL failed'}")


def bake(args):
    started = time.perf_counter()
    # Imported here so that a module that fails to import is reported like any other error.
    from . import texture

    try:
        kinds = list(args.terrains or texture.PRESETS)
        for k in kinds:
            texture.terrain_kind(k)
    except ValueError as err:
        raise CommandError(str(err), exit_code=2) from None
    Outputs(args.output, inputs=[args.heightmap])  # refused as the input before reading it
    source = rasters.open_source(args.heightmap, args)
    rows, cols = source.shape
    job = tiles.Job(source, kinds, args.light, args.nodata_colour)
    kind, paths, grid = _outputs_for(args, source)
    if kind == "tiff":  # a block's halo reaches into the rows of blocks above and below
        source.reads_across(min(cols, TIFF_BAND_BLOCKS * encode.TiffWriter.BLOCK), block_rows=3)
    else:  # stripes of whole rows, of the image or of a tile
        source.reads_across(cols if kind == "png" else max(r - l for l, r in grid[1]))
    with contextlib.ExitStack() as stack:
        if args.scheduler:
            runner = _OnCluster(job, stack.enter_context(cluster.Cluster(args.scheduler)))
        else:
            runner = _Local(job, args.threads or os.cpu_count() or 1)
        outputs = stack.enter_context(Outputs(*paths, inputs=[args.heightmap]))
        _check_room(outputs[0], rows * cols)
        with _progress(rows * cols, args.quiet) as bar:
            totals = Totals(bar)
            if kind == "png":
                _bake_pngs(runner, outputs, [(0, rows, 0, cols)], totals, args.png_level)
            elif kind == "tiff":
                _bake_tiff(runner, job, outputs[0], totals)
            else:
                _bake_grid(runner, job, outputs, grid, totals, args)
        outputs.commit()
    if totals.undefined:
        note(PROG, f"{totals.undefined} pixels lie where the terrain kinds' weights add up "
                   "to zero; they have no colour and are black")
    if not args.quiet:
        seconds = time.perf_counter() - started
        pixels = rows * cols
        rate = pixels / seconds if seconds > 0 else math.inf
        peak = resource.getrusage(resource.RUSAGE_SELF).ru_maxrss / 1024
        where = f" on {args.scheduler}" if args.scheduler else ""
        print(f"{PROG}: wrote {args.output} ({cols}x{rows}): {pixels} pixels in {seconds:.2f} s "
              f"end to end, {rate:,.0f} pixels/s with {tiles.method_name(job)}{where}; peak memory "
              f"{peak:.0f} MB; {totals.nodata} pixels without data")


def parse_args(argv):
    args = parser().parse_args(attach_values(argv, {"--light", "--nodata-colour"}))
    args.pixel_size_given = args.pixel_size
    if args.pixel_size is None:
        args.pixel_size = 1.0 if (args.heightmap or "").lower().endswith(".npy") else 0.4
    return args


def _few_malloc_arenas():
    """glibc gives each thread that allocates its own arena, and keeps what the tiles'
    arrays freed in each: on 15 threads that was a third of the bake's peak memory.
    Two arenas hold it flat, and the threads wait no longer for them (measured)."""
    try:
        libc = ctypes.CDLL("libc.so.6", use_errno=True)
        libc.mallopt(ctypes.c_int(-8), ctypes.c_int(2))  # M_ARENA_MAX
    except (OSError, AttributeError):
        pass  # not glibc: its allocator is its own business


def _bake_and_view(argv):
    args = parse_args(argv)
    bake(args)
    if args.view:
        from .view.command import view_bake

        view_bake(args)


def main(argv=None):
    _few_malloc_arenas()
    return run(PROG, _bake_and_view, sys.argv[1:] if argv is None else argv)


if __name__ == "__main__":
    sys.exit(main())
