"""landshade-bake: colour a terrain texture from a height map with landshade."""
import argparse
import contextlib
import math
import resource
import sys
import time

from tqdm import tqdm

from .. import cluster, executors, pipeline, plan, sources, system, tasks, writers
from ..errors import BadRequest
from ..output import Outputs
from .cli import ArgumentParser, attach_values, note, parse_numbers, run

PROG = "landshade-bake"
MAX_SIDE = 1 << 16
# A bake this large is announced with its estimated time and size; one larger than
# MOST_PIXELS needs --yes. The estimate is a thread's measured pace on a GeoTIFF.
ANNOUNCED_PIXELS = 1 << 30
MOST_PIXELS = 10 ** 11
PIXELS_PER_THREAD_SECOND = 5e6
MAX_THREADS = 4096  # the most processors a cgroup quota is read as, here and by the native pool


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
    if not text.isdigit() or not 1 <= int(text) <= MAX_THREADS:
        raise argparse.ArgumentTypeError(f"threads must be a whole number from 1 to {MAX_THREADS}, not {text!r}")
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


def _scheduler(text):
    try:
        return cluster.check_scheduler(text)
    except ValueError as err:
        raise argparse.ArgumentTypeError(str(err)) from None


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
    p.add_argument("--nodata-colour", type=_colour, default=tasks.NODATA_RGB, metavar="R,G,B",
                   help="colour of pixels without a height, 0..255 (default: 0,0,0)")
    p.add_argument("--tiles", type=_tile_count, metavar="N", help=(
        "write an N x N grid of PNG tiles NAME_x{i}_y{j}.png (i the column, j the row), "
        "NAME.json describing the grid and NAME.vrt mosaicking it for GIS tools"))
    p.add_argument("--shared-border", action="store_true",
                   help="with --tiles: neighbouring tiles share their border pixels")
    p.add_argument("--png-level", choices=writers.PNG_LEVELS, default=writers.DEFAULT_PNG_LEVEL,
                   help="PNG compression: zlib level 1-9, or rle (default: %(default)s, about "
                        "level 6's size at level 1's speed)")
    p.add_argument("--threads", type=_threads, help=(
        "threads the bake keeps busy at most (default: every processor it may use; with "
        "--scheduler the workers have their own)"))
    p.add_argument("--scheduler", type=_scheduler, metavar="ADDRESS", help=(
        "bake on a Dask cluster: tcp://HOST:PORT of its scheduler (every worker needs this "
        "package and the input at the same path), or local:N to start one of N worker "
        "processes on this machine; the outputs are the same bytes as without"))
    p.add_argument("--worker-wait", type=_positive, default=cluster.WORKER_SECONDS, metavar="SECONDS", help=(
        "with --scheduler: how long the bake waits for a worker when the cluster has none, "
        "on connecting or at any time during the bake, before it fails (default: %(default)s)"))
    p.add_argument("--yes", action="store_true", help=(
        f"bake a terrain of more than {MOST_PIXELS:.0e} pixels (days of work, terabytes of output)"))
    p.add_argument("-q", "--quiet", action="store_true", help="no progress bar and no report")
    p.add_argument("--view", action="store_true", help=(
        "then show the outputs in the browser (landshade-view) until Ctrl-C"))
    p.add_argument("--no-browser", action="store_true",
                   help="with --view: print the viewer's URL, do not open the browser")
    return p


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


def _announce(the_plan, budget, args):
    """A large bake says what it will take before it starts; one past MOST_PIXELS (a
    sparse file can claim any size) only starts when asked with --yes."""
    pixels, (rows, cols) = the_plan.pixels, the_plan.shape
    estimate = ("on the cluster's workers" if args.scheduler else
                f"about {_duration(pixels / (PIXELS_PER_THREAD_SECOND * budget))} on {budget} threads")
    if pixels > MOST_PIXELS and not args.yes:
        raise BadRequest(f"{cols}x{rows} is {pixels:,} pixels, more than {MOST_PIXELS:,} ({estimate}): "
                         "add --yes to bake it")
    if pixels >= ANNOUNCED_PIXELS and not args.quiet:
        note(PROG, f"{cols}x{rows}: {pixels:,} pixels, {estimate}; the texture takes "
                   f"{_bytes(pixels * 3 // 1032)} to {_bytes(pixels * 3)}")


def _duration(seconds):
    for unit, length in (("h", 3600), ("min", 60)):
        if seconds >= length:
            return f"{seconds / length:.1f} {unit}"
    return f"{seconds:.0f} s"


def _bytes(count):
    for unit, size in (("TB", 1e12), ("GB", 1e9)):
        if count >= size:
            return f"{count / size:.1f} {unit}"
    return f"{count / 1e6:.0f} MB"


def _executor(args, the_plan, source, budget, stack):
    """Where the tiles run, and how the budget is split: the cluster's workers bring
    their own threads, and this process writes with all of its budget."""
    gdal_source = isinstance(source, sources.GdalRaster)
    if args.scheduler:
        connection = stack.enter_context(cluster.Cluster(args.scheduler, args.worker_wait))
        return executors.Dask(connection), plan.Threads(budget, connection.threads(), 1, budget, budget, None)
    items = len(the_plan.tiff_windows() if the_plan.kind == "tiff" else the_plan.png_items(args.png_level))
    split = plan.split_budget(budget, the_plan, items, gdal_source)
    if budget == 1:
        return executors.Inline(), split
    return stack.enter_context(executors.Threads(split.tiles, split.in_flight)), split


def bake(args):
    started = time.perf_counter()
    kinds = list(args.terrains or tasks.PRESETS)
    for k in kinds:
        tasks.terrain_kind(k)
    Outputs(args.output, inputs=[args.heightmap])  # refused as the input before reading it
    source = sources.open_source(args.heightmap, size=args.size, seed=args.seed,
                                 height_scale=args.height_scale, metres_per_unit=args.metres_per_unit,
                                 pixel_size=args.pixel_size)
    rows, cols = source.shape
    the_plan = plan.plan_bake(source.shape, args.output, args.tiles, args.shared_border)
    source.reads_across(*the_plan.reads())
    budget = system.cpu_budget(args.threads)
    _announce(the_plan, budget, args)
    with contextlib.ExitStack() as stack:
        executor, split = _executor(args, the_plan, source, budget, stack)
        source.threads = split.read
        job = tasks.Job(source, kinds, args.light, args.nodata_colour, threads=split.native)
        outputs = stack.enter_context(Outputs(*the_plan.paths, inputs=[args.heightmap]))
        pipeline.check_room(outputs[0], rows * cols)
        with _progress(rows * cols, args.quiet) as bar:
            totals = pipeline.Totals(bar.update)
            pipeline.bake(the_plan, job, executor, outputs, totals, args.png_level, split.write)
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
              f"end to end, {rate:,.0f} pixels/s with c_MapTile{where}; peak memory "
              f"{peak:.0f} MB; {totals.nodata} pixels without data")


def parse_args(argv):
    return parser().parse_args(attach_values(argv, {"--light", "--nodata-colour"}))


def _bake_and_view(argv):
    args = parse_args(argv)
    bake(args)
    if args.view:
        from .view import view_bake

        view_bake(args)


def main(argv=None):
    system.few_malloc_arenas()
    return run(PROG, _bake_and_view, sys.argv[1:] if argv is None else argv)
