"""landshade-bake: colour a terrain texture from a height map with landshade."""
import argparse
import contextlib
import dataclasses
import math
import os
import resource
import sys
import tempfile
import time

from .. import (cluster, engines, executors, gdal_messages, kinds, layers, pipeline, plan, resample, sources,
               system, tasks, vertical, writers)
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


def _percentiles(text):
    low, high = parse_numbers(text.replace(":", ","), 2, "--fit LOW:HIGH percentiles")
    if not 0 <= low < high <= 100:
        raise argparse.ArgumentTypeError(f"--fit needs percentiles 0 <= LOW < HIGH <= 100, not {text!r}")
    return low, high


def _band(text):
    if not text.isdigit() or int(text) < 1:
        raise argparse.ArgumentTypeError(f"band must be a whole number of 1 or more, not {text!r}")
    return int(text)


def _finite(text):
    return parse_numbers(text, 1, "--nodata")[0]


def _seed(text):
    if not text.isdigit():
        raise argparse.ArgumentTypeError(f"seed must be a whole number of 0 or more, not {text!r}")
    return int(text)


def _sun(text):
    """The light of a sun at AZIMUTH (degrees clockwise from north) and ALTITUDE (above
    the horizon), as the --light that it is: x east, y up, z south."""
    azimuth, altitude = parse_numbers(text, 2, "--sun AZIMUTH,ALTITUDE")
    if not 0 <= altitude <= 90:
        raise argparse.ArgumentTypeError(f"the sun's altitude is 0 to 90 degrees, not {altitude:g}")
    a, h = math.radians(azimuth), math.radians(altitude)
    return _light(",".join(repr(v) for v in (-math.sin(a) * math.cos(h), -math.sin(h), math.cos(a) * math.cos(h))))


def _threads(text):
    if not text.isdigit() or not 1 <= int(text) <= MAX_THREADS:
        raise argparse.ArgumentTypeError(f"threads must be a whole number from 1 to {MAX_THREADS}, not {text!r}")
    return int(text)


def _colour(text):
    if text == "none":
        return None
    values = parse_numbers(text, 3, "colour")
    if not all(0 <= v <= 255 for v in values):
        raise argparse.ArgumentTypeError(f"colour needs 3 numbers from 0 to 255, not {text!r}")
    return values


def _tile_count(text):
    if not text.isdigit() or not 1 <= int(text) <= 256:
        raise argparse.ArgumentTypeError(f"tiles must be a whole number from 1 to 256, not {text!r}")
    return int(text)


def _layers(text):
    try:
        return layers.parse_layers(text)
    except ValueError as err:
        raise argparse.ArgumentTypeError(str(err)) from None


def _height_range(text):
    try:
        return layers.parse_height_range(text)
    except ValueError as err:
        raise argparse.ArgumentTypeError(str(err)) from None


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
        "elevation raster GDAL reads (GeoTIFF float32/int16/uint16 with nodata or a mask, "
        "SRTM .hgt, ...; heights in metres or feet as its band or vertical CRS says, after its "
        "scale and offset), a 2-D .npy array of heights in metres, or an 8- or 16-bit "
        "greyscale PNG (black lowest, white --height-scale; colour images are converted to "
        "grey); without it a fractal height map is generated from --seed"))
    p.add_argument("-o", "--output", default="terrain.png", help=(
        "file to write, its format by its extension: .png, .tif or .tiff (GeoTIFF: tiled, "
        "compressed, with the input's georeferencing), .jpg or .jpeg (JPEG, quality 90, at "
        "most 65,500 pixels a side) or .webp (WebP, quality 90, at most 16,383 a side), these "
        "two lossy, without georeferencing, where GDAL has their driver; with --tiles, the name the tiles, manifest and mosaic are named after "
        "(default: %(default)s)"))
    p.add_argument("--size", type=_size, metavar="WxH",
                   help="size of a generated height map (default: 256x256)")
    p.add_argument("--seed", type=_seed, help="seed of a generated height map, 0 or more (default: 2)")
    p.add_argument("--height-scale", type=_positive, metavar="H", help=(
        "height of a white pixel of a PNG or of the generated map's highest point, in the "
        "terrain kinds' elevation units (default: 8; grass lies below 0.5, rock "
        "from 0.5 to 5, snow from 5 to 30)"))
    p.add_argument("--metres-per-unit", type=_positive, default=100.0, metavar="M", help=(
        "metres of an elevation raster or .npy array that make one elevation unit (default: "
        "%(default)s: grass below 50 m, rock to 500 m, snow above)"))
    p.add_argument("--z-units", choices=sorted(vertical.UNITS), help=(
        "what an elevation raster's or array's heights are in: metres, feet or US survey feet "
        "(default: the raster's band unit or vertical CRS, metres where it names neither; "
        "a raster in any other unit is refused without this)"))
    p.add_argument("--band", type=_band, metavar="N", help=(
        "the band of an elevation raster that holds the heights (default: its one band, or "
        "the one beside its alpha band)"))
    p.add_argument("--nodata", type=_finite, metavar="V", help=(
        "the stored value of an elevation raster's pixels without data, in place of its own "
        "(a mask band or alpha band still counts)"))
    p.add_argument("--allow-any-source", action="store_true", help=(
        "read the input with any GDAL driver, over the network, and through a VRT to files "
        "outside the VRT's folder (by default only the raster formats elevation models come "
        "in, local files, and VRTs whose sources lie in their own folder)"))
    p.add_argument("--pixel-size", type=_positive, default=None, metavar="D", help=(
        "ground distance between neighbouring pixels: for a PNG or generated map in "
        "elevation units (default: 0.4), for an elevation raster in metres (default: from "
        "its geotransform, degrees of longitude converted at each row's latitude), for .npy in metres "
        "(default: 1)"))
    light = p.add_mutually_exclusive_group()
    light.add_argument("--light", type=_light, default=_light("1,-1,1"), metavar="X,Y,Z", help=(
        "direction the light travels, from the light to the ground; x runs along the "
        "image's columns, z down its rows (south on the ground for a georeferenced raster, "
        "whichever way its rows are stored), y up (default: 1,-1,1, from the upper left: "
        "--sun 315,35.26)"))
    light.add_argument("--sun", type=_sun, dest="light", metavar="AZIMUTH,ALTITUDE", help=(
        "the light of a sun at AZIMUTH degrees clockwise from north (the image's up) and "
        "ALTITUDE degrees above the horizon, the same as the --light pointing from it"))
    p.add_argument("--terrain", dest="terrains", action="append", metavar="KIND", help=(
        "a terrain kind, repeatable, in blending order: grass, rock, snow, or "
        "elv=MIN:MAX[,skew=AZIMUTH:AMOUNT][,slope=MIN:MAX:FADE],rgb=R:G:B. elv is the band of "
        "heights (elevation units, MIN <= MAX) where the kind has its full weight; beyond it "
        "the weight fades to 0 over one unit (the fade width, landshade's 'release', is 1 for "
        "every kind and cannot be set). skew shifts the band up by AMOUNT units on ground "
        "facing AZIMUTH (degrees: 0 along the image's x, 90 along z, down the rows) and down "
        "as much on ground facing away, in proportion to the facing's cosine (default 0:0). "
        "slope is the band of slopes (degrees, 0 flat, 90 a wall) with FADE degrees of fading "
        "beyond it (default 0:90:10). rgb is the colour, each 0..1. Default: grass, rock, snow "
        "as the bake copies them, grass open below and snow open above"))
    p.add_argument("--fit", type=_percentiles, nargs="?", const=(0.0, 100.0), metavar="LOW:HIGH", help=(
        "map the heights onto the terrain kinds' span (the lowest band's bottom to the highest "
        "band's top), the lowest at its bottom and the highest at its top, or the heights at the "
        "percentiles LOW and HIGH there; slopes stay as on the ground"))
    p.add_argument("--nodata-colour", type=_colour, default=tasks.NODATA_RGB, metavar="R,G,B",
                   help="colour of pixels without a height, 0..255 (default: 0,0,0), or none: "
                        "transparent, the texture RGBA (PNG, GeoTIFF with an alpha band, WebP)")
    p.add_argument("--tiles", type=_tile_count, metavar="N", help=(
        "write an N x N grid of PNG tiles NAME_x{i}_y{j}.png (i the column, j the row, "
        "zero-padded to the width of N - 1), "
        "NAME.json describing the grid and NAME.vrt mosaicking it for GIS tools"))
    p.add_argument("--shared-border", action="store_true",
                   help="with --tiles: neighbouring tiles share their border pixels")
    p.add_argument("--layers", type=_layers, metavar="LIST", help=(
        "what to write, comma-separated: colour (the lit texture, NAME.png), albedo (the "
        "kinds' colours before the light, NAME_albedo.png), height (16-bit, NAME_height.png "
        "or .r16), normals (NAME_normals.png), weights (the kinds' shares: NAME_splat0.png, "
        "... RGBA, four kinds each); beside anything but colour alone, NAME.json lists "
        "every file (default: colour)"))
    p.add_argument("--height-range", type=_height_range, metavar="LO:HI", help=(
        "heights mapped onto 0..65535, in the input's units (metres for rasters and .npy), "
        "so that terrains baked apart share one scale (default: the input's lowest to highest)"))
    p.add_argument("--height-format", choices=layers.HEIGHT_FORMATS, help=(
        "16-bit heights as greyscale PNG, or little-endian RAW .r16 or .raw; or exr: the heights "
        "themselves as 32-bit floats, where GDAL has its EXR driver (default: png)"))
    p.add_argument("--normals", choices=layers.NORMAL_CONVENTIONS, help=(
        "normal map with y north (opengl) or south (directx); x east, z up (default: opengl)"))
    p.add_argument("--weights", choices=layers.WEIGHT_MAPS, help=(
        "weight maps as RGBA splat maps of four kinds each, or one grey map per kind named "
        "after it (a preset's name, or the name= of a --terrain kind) (default: splat)"))
    p.add_argument("--engine", choices=sorted(engines.ENGINES), help=(
        "write the set a game engine imports: its layers, formats, tile names and sizes "
        "(the input must have one of them; see the README); --layers and the layer "
        "options above still choose where given"))
    p.add_argument("--engine-size", type=int, metavar="N", help=(
        "with --engine: the heightmap side of each tile (one the engine takes); an elevation "
        "raster is resampled to it (default: the nearest size the engine takes, where the "
        "raster has none)"))
    p.add_argument("--resample", choices=resample.ALGORITHMS, default="cubic", help=(
        "how an elevation raster is resampled to an engine's size or reprojected (default: %(default)s)"))
    p.add_argument("--t-srs", metavar="SRS", help=(
        "reproject an elevation raster to this coordinate system first (EPSG:32633, WKT, PROJ)"))
    p.add_argument("--cog", action="store_true", help=(
        "with -o NAME.tif: a Cloud-Optimised GeoTIFF, with overviews, made by GDAL's COG driver "
        "from the baked GeoTIFF (a second pass over it)"))
    p.add_argument("--compress", choices=sorted(writers.TIFF_COMPRESSIONS), help=(
        "with -o NAME.tif: the GeoTIFF's compression, each with the horizontal predictor "
        f"(default: {writers.DEFAULT_TIFF_COMPRESSION})"))
    p.add_argument("--png-level", choices=writers.PNG_LEVELS, default=writers.DEFAULT_PNG_LEVEL,
                   help="PNG compression: zlib level 1-9, or rle (default: %(default)s, about "
                        "level 6's size at level 1's speed)")
    p.add_argument("--threads", type=_threads, help=(
        "threads the bake keeps busy at most (default: every processor it may use; with "
        "--scheduler the workers have their own)"))
    p.add_argument("--scheduler", type=_scheduler, metavar="ADDRESS", help=(
        "bake on a Dask cluster: tcp://HOST:PORT of its scheduler (every worker needs this "
        "package and the input at the same path, and for --tiles the output's folder, where "
        "the workers write the tiles), or local:N to start one of N worker processes on "
        "this machine; the outputs are the same bytes as without"))
    p.add_argument("--worker-wait", type=_positive, default=cluster.WORKER_SECONDS, metavar="SECONDS", help=(
        "with --scheduler: how long the bake waits for a worker when the cluster has none, "
        "on connecting or at any time during the bake, before it fails (default: %(default)s)"))
    p.add_argument("--yes", action="store_true", help=(
        f"bake a terrain of more than {MOST_PIXELS:.0e} pixels (days of work, terabytes of output)"))
    p.add_argument("--force", action="store_true", help=(
        "replace outputs that exist and are read-only to you (refused otherwise, as cp would)"))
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
    from tqdm import tqdm  # only where shown: a tenth of the command's imports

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


# The layer options' defaults without --engine (an engine has its own).
LAYER_DEFAULTS = {"layers": ("colour",), "height_format": "png", "weights": "splat", "normals": "opengl"}


def _warped(args, source):
    """The source resampled to the --engine's size (or --engine-size) and reprojected
    to --t-srs, as it is read, where asked or where an elevation raster has no size the
    engine takes."""
    engine = engines.ENGINES[args.engine] if args.engine else None
    shape = None
    if engine is not None and (args.engine_size or args.t_srs or not engines.fits(engine, source.shape, args.tiles)):
        natural = source.shape
        if args.t_srs and not args.engine_size and isinstance(source, sources.GdalRaster):
            # The engine's size nearest the reprojected raster's, not the source's.
            natural = resample.shape_of(resample.warped(source, None, args.resample, args.t_srs))
        shape = engines.nearest_shape(engine, natural, args.tiles, args.engine_size)
    elif args.engine_size:
        raise BadRequest("--engine-size needs --engine")
    algorithm = args.resample
    if (engine is not None and shape is None and not args.t_srs
            and isinstance(source, sources.GdalRaster) and source.rows_run_north):
        # Engines import images north-up; the same grid warped nearest is an exact flip.
        shape, algorithm = source.shape, "nearest"
    if shape is None and not args.t_srs:
        return source
    if not isinstance(source, sources.GdalRaster):
        if args.engine_size or args.t_srs:
            raise BadRequest("--engine-size and --t-srs resample an elevation raster GDAL reads, "
                             "and the input is not one")
        return source  # a size the engine does not take is refused with the nearest ones
    path = resample.warped(source, shape, algorithm, args.t_srs)
    # The warped VRT is the bake's own, over the source already checked; its values
    # are the source's, made metres as the source's are.
    warped = sources.GdalRaster(path, args.metres_per_unit, allow_any_source=True, metres=source.metres)
    warped.path = source.path  # what messages name it
    if args.pixel_size is not None:  # the source's pixels', not the warped ones'
        (rows, cols), (warped_rows, warped_cols) = source.shape, warped.shape
        warped.spacing = (source.spacing[0] * cols / warped_cols, source.spacing[1] * rows / warped_rows)
    return warped


def _engine(args, shape):
    """The --engine preset, its choices made the options' defaults, the terrain's size
    checked against it; None without."""
    engine = engines.ENGINES[args.engine] if args.engine else None
    if engine is not None:
        engines.check_size(engine, shape, args.tiles)
        args.shared_border = args.shared_border or engine.shared_border
    chosen = LAYER_DEFAULTS if engine is None else dataclasses.asdict(engine)
    for option in LAYER_DEFAULTS:
        if getattr(args, option) is None:
            setattr(args, option, chosen[option])
    return engine


def _layer_options(args, kind_texts):
    return layers.Options(args.layers, layers.kind_names(kind_texts), args.height_range, args.height_format,
                          args.normals, args.weights, args.engine)


def _layer_plan(args, kind_texts, the_plan):
    """The files of a bake of layers; None for today's colour alone."""
    if args.layers == ("colour",):
        return None
    if args.nodata_colour is None:
        raise BadRequest("--nodata-colour none makes the colour texture alone transparent, not a set of layers")
    return layers.plan_layers(the_plan, args.output, _layer_options(args, kind_texts))


def _layered_job(args, chosen, kind_texts, source, layer_plan, split, executor, stack, warped):
    height_range = args.height_range
    if height_range is None and any(f.layer == "height" for f in layer_plan.files):
        if warped and not executor.remote:  # read twice here: warped once
            source.keep_heights(stack.enter_context(tempfile.TemporaryDirectory(prefix="landshade-bake-")))
        height_range = pipeline.height_extremes(source, executor) or (0.0, 0.0)
    return tasks.LayeredJob(source, chosen, args.light, layer_plan.files, _layer_options(args, kind_texts),
                            height_range or (0.0, 0.0), args.nodata_colour, threads=split.native)


def bake(args):
    started = time.perf_counter()
    chosen = [kinds.parse(k) for k in args.terrains] if args.terrains else kinds.defaults()
    kind_texts = list(args.terrains or kinds.PRESETS)  # what the weight maps are named after
    Outputs(args.output, inputs=[args.heightmap], force=args.force)  # refused before the input is read
    plan.output_format(args.output, args.tiles, args.cog, args.compress)  # and a format not known
    source = sources.open_source(args.heightmap, size=args.size, seed=args.seed,
                                 height_scale=args.height_scale, metres_per_unit=args.metres_per_unit,
                                 pixel_size=args.pixel_size, z_units=args.z_units, band=args.band,
                                 nodata=args.nodata, allow_any_source=args.allow_any_source)
    unwarped = source
    source = _warped(args, source)
    rows, cols = source.shape  # as baked: resampled to an engine's size
    engine = _engine(args, source.shape)
    # World files beside the colour's PNGs; a set of layers has its manifest instead.
    the_plan = plan.plan_bake(source.shape, args.output, args.tiles, args.shared_border,
                              georeferenced=source.geotransform is not None and args.layers == ("colour",),
                              tile_pattern=engine.tile_name if engine else plan.TILE_NAME,
                              cog=args.cog, compression=args.compress)
    layer_plan = _layer_plan(args, kind_texts, the_plan)
    budget = system.cpu_budget(args.threads)
    _announce(the_plan, budget, args)
    if args.fit:
        span = kinds.span(chosen)
        found = sources.fit(source, args.fit, span)
        if found and not args.quiet:
            note(PROG, f"--fit: heights {found[0]:,.6g} to {found[1]:,.6g} {source.unit} baked as "
                       f"{span[0]:g} to {span[1]:g} elevation units")
    with contextlib.ExitStack() as stack:
        executor, split = _executor(args, the_plan, source, budget, stack)
        source.threads = split.read
        source.reads_across(*the_plan.reads())
        if layer_plan is None:
            job = tasks.Job(source, chosen, args.light, args.nodata_colour, threads=split.native)
        else:
            job = _layered_job(args, chosen, kind_texts, source, layer_plan, split, executor, stack,
                               source is not unwarped)
        paths = the_plan.paths if layer_plan is None else layer_plan.paths
        outputs = stack.enter_context(Outputs(*paths, inputs=[args.heightmap], force=args.force))
        pipeline.check_room(outputs[0], rows * cols)
        with _progress(rows * cols, args.quiet) as bar:
            totals = pipeline.Totals(bar.update)
            if layer_plan is None:
                pipeline.bake(the_plan, job, executor, outputs, totals, args.png_level, split.write)
            else:
                pipeline.bake_layers(the_plan, layer_plan, job, executor, outputs, totals, args.png_level)
        outputs.commit()
    _warn_uncovered(totals, source)
    for warning in gdal_messages.warnings():
        note(PROG, f"GDAL: {warning}")
    if totals.undefined:
        note(PROG, f"{totals.undefined:,} pixels lie where the terrain kinds' weights add up "
                   "to zero; they have no colour and are black")
    if not args.quiet:
        seconds = time.perf_counter() - started
        pixels = rows * cols
        rate = pixels / seconds if seconds > 0 else math.inf
        peak = resource.getrusage(resource.RUSAGE_SELF).ru_maxrss / 1024
        where = f" on {args.scheduler}" if args.scheduler else ""
        since = system.process_seconds()
        whole = f" ({since:.2f} s since the command started)" if since is not None else ""
        written = _written(the_plan) if layer_plan is None else _written_layers(layer_plan)
        print(f"{PROG}: wrote {written} ({cols:,}x{rows:,}): {pixels:,} pixels baked in "
              f"{seconds:.2f} s{whole}, {rate:,.0f} pixels/s with c_MapTile{where}; peak memory "
              f"{peak:,.0f} MiB; {totals.nodata:,} pixels without data; {totals.uncovered:,} pixels "
              f"({_share(totals.uncovered, pixels)}) at heights no terrain kind covers")


def _written(the_plan):
    """The files a plan wrote, as the user named them."""
    sides = ", each with its world file (.pgw) and .aux.xml" if the_plan.world_files else ""
    if the_plan.kind != "grid":
        if the_plan.world_files:
            return f"{the_plan.paths[0]} with its world file and .aux.xml"
        return the_plan.paths[0]
    count = len(the_plan.png_areas())
    tiles, (manifest, mosaic) = the_plan.paths[:count], the_plan.paths[count:count + 2]
    if len(tiles) == 1:
        return f"{tiles[0]}, {manifest} and {mosaic}{sides}"
    return f"{len(tiles):,} tiles {tiles[0]} to {os.path.basename(tiles[-1])}{sides}, {manifest} and {mosaic}"


def _written_layers(layer_plan):
    """The files a set of layers wrote: its layers' files, its manifest (and mosaic)."""
    files = [p for f in layer_plan.files for p in f.paths]
    layers_written = ", ".join(dict.fromkeys(f.layer for f in layer_plan.files))
    mosaic = f" and {layer_plan.mosaic}" if layer_plan.mosaic else ""
    first = files[0] if len(files) == 1 else f"{len(files):,} files of {layers_written}, {files[0]} to " \
                                             f"{os.path.basename(files[-1])}"
    return f"{first}, {layer_plan.manifest}{mosaic}"


# More of the texture than this black where no kind covers the heights is a warning.
UNCOVERED_WARNING = 1e-4


def _share(count, pixels):
    return f"{100 * count / pixels:.2g} %" if count else "0 %"


def _warn_uncovered(totals, source):
    pixels = source.shape[0] * source.shape[1]
    if totals.uncovered > UNCOVERED_WARNING * pixels:
        print(f"{PROG}: warning: {totals.uncovered:,} pixels ({_share(totals.uncovered, pixels)}) have "
              f"heights that no terrain kind covers, {totals.uncovered_low:,.6g} to "
              f"{totals.uncovered_high:,.6g} {source.unit}; they are black (give kinds that cover "
              "them, or --fit)", file=sys.stderr)


# Options that only some inputs use, and their defaults.
GENERATED_ONLY = {"size": (256, 256), "seed": 2}
LEVELS_ONLY = {"height_scale": 8.0}


def parse_args(argv):
    args = parser().parse_args(attach_values(argv, {"--light", "--nodata-colour", "--size", "--seed", "--sun",
                                                        "--nodata"}))
    _refuse_unused(args)
    for name, value in {**GENERATED_ONLY, **LEVELS_ONLY}.items():
        if getattr(args, name) is None:
            setattr(args, name, value)
    return args


def _option(name):
    return "--" + name.replace("_", "-")


def _refuse_unused(args):
    """Options the input at hand would silently ignore are refused."""
    source = args.heightmap
    kind = "generated" if source is None else "levels" if source.lower().endswith(".png") else "elevation"
    used = {"generated": {**GENERATED_ONLY, **LEVELS_ONLY}, "levels": LEVELS_ONLY, "elevation": {}}[kind]
    for name in (*GENERATED_ONLY, *LEVELS_ONLY):
        if getattr(args, name) is not None and name not in used:
            what = "a PNG height map" if kind == "levels" else "an elevation raster or array"
            raise BadRequest(f"{_option(name)} has no use with {what} ({source})")
    raster = kind == "elevation" and not source.lower().endswith(".npy")
    for name in ("band", "nodata"):
        if getattr(args, name) is not None and not raster:
            raise BadRequest(f"{_option(name)} is for elevation rasters GDAL reads")
    if args.z_units and kind != "elevation":
        raise BadRequest("--z-units is for elevation rasters and arrays, whose heights are in metres or feet")
    if args.nodata_colour is None and args.output.lower().endswith((".jpg", ".jpeg")):
        raise BadRequest("--nodata-colour none needs transparency, which JPEG has not: write .png, .tif or .webp")
    if args.shared_border and not args.tiles:
        raise BadRequest("--shared-border needs --tiles: it is how the tiles of a grid meet")


def _bake_and_view(argv):
    args = parse_args(argv)
    bake(args)
    if args.view:
        from .view import view_bake

        view_bake(args)


def main(argv=None):
    system.few_malloc_arenas()
    return run(PROG, _bake_and_view, sys.argv[1:] if argv is None else argv)
