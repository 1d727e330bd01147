"""A planned bake run: its tasks mapped on an executor, their results written in
order as they come, what they counted summed up."""
import contextlib
import json
import os
import tempfile

import numpy as np

from . import engines, executors, gdal_messages, layers, sources, tasks, writers
from .errors import OutputError
from .system import free_bytes, release_freed_memory


class Totals:
    """What the tiles counted, summed; `on_pixels(n)` told of every tile's pixels."""

    def __init__(self, on_pixels=None):
        self.nodata = self.undefined = self.uncovered = self.pixels = 0
        self.low = self.high = None  # of the heights, and of those no kind covers
        self.uncovered_low = self.uncovered_high = None
        self.on_pixels = on_pixels

    def add(self, tile, window):
        self.nodata += tile.nodata
        self.undefined += tile.undefined
        self.uncovered += tile.uncovered
        self.low, self.high = _widened(self.low, self.high, tile.low, tile.high)
        self.uncovered_low, self.uncovered_high = _widened(
            self.uncovered_low, self.uncovered_high, tile.uncovered_low, tile.uncovered_high)
        pixels = (window[1] - window[0]) * (window[3] - window[2])
        self.pixels += pixels
        if self.on_pixels:
            self.on_pixels(pixels)

    def shared(self, tile, row, column):
        """The tile just added has its first row or column in a tile added before:
        what was counted in them is not counted twice."""
        self.nodata -= _on_shared_edges(tile.edge_nodata, row, column)
        self.uncovered -= _on_shared_edges(tile.edge_uncovered, row, column)
        self.undefined -= _on_shared_edges(tile.edge_undefined, row, column)


def _on_shared_edges(counted, row, column):
    first_row, first_column, corner = counted
    return (first_row if row else 0) + (first_column if column else 0) - (corner if row and column else 0)


def _widened(low, high, more_low, more_high):
    if more_low is None:
        return low, high
    if low is None:
        return more_low, more_high
    return min(low, more_low), max(high, more_high)


def check_room(output, pixels):
    """A texture deflate cannot squeeze into the free space is refused before the
    bake: no stream comes out smaller than a thousandth of its bytes."""
    free = free_bytes(output.name)
    least = pixels * 3 // 1032
    if free is not None and free < least:
        raise OutputError(output.path, f"the texture needs at least {least:,} bytes and {free:,} are free")


def bake(plan, job, executor, outputs, totals, png_level=writers.DEFAULT_PNG_LEVEL, gdal_threads=1):
    """Writes `plan`'s files to `outputs` (output.Outputs, not committed here) from
    the tiles of `job` run on `executor`."""
    if plan.kind == "tiff" and plan.driver:
        _bake_copied(plan, job, executor, outputs[0], totals, gdal_threads)
        return
    if plan.kind == "tiff":
        _bake_tiff(plan, job, executor, outputs[0], totals, gdal_threads)
        return
    count = len(plan.png_areas())
    _bake_pngs(plan, job, executor, outputs[:count], totals, png_level)
    if plan.kind == "grid":
        _grid_files(plan, job, outputs[count], outputs[count + 1], totals)
    if plan.world_files:
        _world_files(plan, job.source, list(outputs)[-2 * count:])


def _bake_pngs(plan, job, executor, outputs, totals, level):
    if _written_where_baked(plan, executor, outputs):
        _bake_tiles_remotely(plan, job, executor, [("colour", ("png-rgb8" if job.channels == 3 else "png-rgba8",
                                                                False), outputs)], totals, level)
        return
    colour = writers.RGB if job.channels == 3 else writers.RGBA
    with writers.PngSequence(outputs, plan.png_areas(),
                             lambda out, width, height: writers.PngWriter(out, width, height, colour=colour)) as pngs:

        items = plan.png_items(level)
        # Whether each stripe, in order, starts with a row or a column of pixels that
        # a tile before it in a grid of shared borders has counted too.
        shared = iter(_shared_edges(plan, items))

        def consume(result):
            window, tile, stripe = result
            totals.add(tile, window)
            totals.shared(tile, *next(shared))
            pngs.add(stripe, window[1] - window[0])

        try:
            executors.ordered_map(executor, tasks.png_stripe, job, items, consume, item_pixels=plan.item_pixels)
        except OSError as err:
            raise OutputError(pngs.output.path, err.strerror or err) from None


def _written_where_baked(plan, executor, outputs):
    """Whether the workers of a cluster write a grid's tiles themselves, into the
    temporaries made here: every tile of every file has one (none is a device), and
    there are tiles for every worker (a tile is written by one: fewer would leave
    workers idle, and are written here as whole outputs are)."""
    return (plan.kind == "grid" and executor.remote and plan.grid.count >= executor.workers
            and not any(out.in_place for out in outputs))


def _bake_tiles_remotely(plan, job, executor, files, totals, level):
    """A grid's tiles baked and written by the workers, a tile a task: `files` are
    (key, (format, flipped), the outputs of its tiles in plan.png_areas' order) of each file of a
    tile. The workers write into the outputs' temporaries, which the commit renames;
    what comes back is what the stripes counted."""
    items = plan.png_items(level)
    shared = iter(_shared_edges(plan, items))
    tiles, stripes = [], []
    for item in items:
        stripes.append(item)
        if item[1]:  # the last stripe of its tile
            k = len(tiles)
            named = tuple((key, file_format, *os.path.split(outs[k].name), outs[k].path)
                          for key, file_format, outs in files)
            tiles.append((named, stripes))
            stripes = []

    def consume(counted):
        for window, tile in counted:
            totals.add(tile, window)
            totals.shared(tile, *next(shared))

    pixels = max((b - t) * (r - l) for t, b, l, r in plan.png_areas())
    executors.ordered_map(executor, tasks.write_tile, tasks.TileWriting(job, executor.worker_threads), tiles,
                          consume, item_pixels=pixels)


def _shared_edges(plan, items):
    if plan.grid is None or not plan.grid.shared_border:
        return [(False, False)] * len(items)
    edges, areas = [], iter(plan.png_areas())
    for level, last, top, bottom, left, right in items:
        if not edges or edges[-1][2]:  # a tile's first stripe
            area = next(areas)
            first = True
        edges.append((first and area[0] > 0, area[2] > 0, last))
        first = False
    return [edge[:2] for edge in edges]


def _bake_tiff(plan, job, executor, output, totals, gdal_threads):
    rows, cols = plan.shape
    gdal_messages.forget_errors()
    try:
        writer = writers.TiffWriter(sources.gdal(), output.name, cols, rows, job.source.geotransform,
                                    job.source.projection, sources.gdal_threads(gdal_threads), job.channels,
                                    plan.compression)
    except RuntimeError as err:
        raise OutputError(output.path, gdal_messages.reason(err, "GDAL failed", output.name)) from None

    def consume(result):
        window, tile = result
        totals.add(tile, window)
        writer.write(tile.rgb, window[0], window[2])

    try:
        executors.ordered_map(executor, tasks.tiff_block, job, plan.tiff_windows(), consume,
                              item_pixels=plan.item_pixels)
        writer.close()
    except RuntimeError as err:
        writer.abandon()
        raise OutputError(output.path, gdal_messages.reason(err, "GDAL failed", output.name)) from None
    except OSError as err:
        writer.abandon()
        raise OutputError(output.path, err.strerror or err) from None
    except BaseException:
        writer.abandon()
        raise


class _Scratch:
    """A file of the bake's own beside the output, named in messages as the output."""

    def __init__(self, name, path):
        self.name, self.path = name, path


def _bake_copied(plan, job, executor, output, totals, gdal_threads):
    """A GeoTIFF baked into a scratch folder beside the output, then copied into the
    plan's format by GDAL (without the side files GDAL would add for its
    georeferencing): a COG's overviews are made from it, a second pass."""
    gdal = sources.gdal()
    if gdal.GetDriverByName(plan.driver) is None:
        raise OutputError(output.path, f"the GDAL here has no {plan.driver} driver: write .png or .tif")
    with tempfile.TemporaryDirectory(prefix=".landshade-bake.", dir=os.path.dirname(output.target)) as scratch:
        tiff = _Scratch(os.path.join(scratch, "texture.tif"), output.path)
        _bake_tiff(plan, job, executor, tiff, totals, gdal_threads)
        pam = gdal.GetConfigOption("GDAL_PAM_ENABLED")
        gdal.SetConfigOption("GDAL_PAM_ENABLED", "NO")
        try:
            options = (writers.cog_options(plan.compression, gdal_threads)
                       if plan.driver == "COG" else ["QUALITY=90"])
            sources.gdal_threads(1)  # a COG's overviews: more threads, little faster, hold more blocks
            release_freed_memory()
            gdal.Translate(output.name, tiff.name, format=plan.driver, creationOptions=options)
        except RuntimeError as err:
            raise OutputError(output.path, gdal_messages.reason(err, "GDAL failed", output.name)) from None
        finally:
            gdal.SetConfigOption("GDAL_PAM_ENABLED", pam)


def _world_files(plan, source, outputs):
    """Beside each PNG, a world file placing its pixels and a side file giving GDAL
    its coordinate system, so GIS tools place every one of them."""
    for k, (top, bottom, left, right) in enumerate(plan.png_areas()):
        world, side = outputs[2 * k], outputs[2 * k + 1]
        text = writers.world_file(source.geotransform, left, top)
        world.write(lambda f: f.write(text.encode()))
        aux = writers.side_file(source.projection)
        side.write(lambda f: f.write(aux.encode()))


def _grid_files(plan, job, manifest, mosaic, totals):
    grid, (rows, cols) = plan.grid, plan.shape
    height_range = None if totals.low is None else (totals.low, totals.high)
    text = writers.manifest(grid.names, grid.columns, grid.bands, job.source, grid.shared_border,
                            height_range, os.path.basename(mosaic.path))
    manifest.write(lambda f: f.write(text.encode()))
    vrt = writers.vrt(grid.names, grid.columns, grid.bands, cols, rows, job.source.geotransform,
                      job.source.projection, job.channels)
    mosaic.write(lambda f: f.write(vrt.encode()))


def height_extremes(source, executor=None, pixels_at_once=1 << 22):
    """The lowest and highest finite height of `source`, read a stripe of rows at a
    time; None where it has none. The 16-bit heights' scale must be known before their
    first stripe is written. On a cluster (a remote `executor`) the workers read the
    stripes; here they are read one after another, which keeps memory flat (and a
    source keeping its heights keeps them as they are read)."""
    if executor is None or not executor.remote:
        found = [None, None]
        for _, h in source.stripes():
            extremes = tasks.finite_range(np.asarray(h))
            if extremes is not None:
                found[:] = _widened(*found, *extremes)
        return None if found[0] is None else tuple(found)
    rows, cols = source.shape
    step = max(1, pixels_at_once // cols)
    found = [None, None]

    def consume(extremes):
        if extremes is not None:
            found[:] = _widened(*found, *extremes)

    executors.ordered_map(executor, tasks.height_extremes, source, [(top, min(rows, top + step), 0, cols)
                                                                    for top in range(0, rows, step)],
                          consume, item_pixels=step * cols)
    return None if found[0] is None else tuple(found)


def bake_layers(plan, layer_plan, job, executor, outputs, totals, png_level=writers.DEFAULT_PNG_LEVEL):
    """Writes the files of `layer_plan` (layers.LayerPlan, outputs in its `paths`
    order) from the stripes of `job` (tasks.LayeredJob) run on `executor`."""
    files, at = [], 0
    north = job.source.rows_run_north
    for f in layer_plan.files:
        flipped = layers.row_order(f, job.options, north) != layers.source_row_order(north)
        files.append((f.key, (f.format, flipped), outputs[at:at + len(f.paths)]))
        at += len(f.paths)
    # Float heights are written by GDAL, which makes its file afresh: here, not by a worker.
    if _written_where_baked(plan, executor, outputs[:at]) and not any(f.float_heights for f in layer_plan.files):
        _bake_tiles_remotely(plan, job, executor, files, totals, png_level)
    else:
        _bake_layer_pngs(plan, job, executor, files, outputs, totals, png_level)
    manifest, mosaic = outputs[at], outputs[at + 1] if layer_plan.mosaic else None
    text = _layers_manifest(plan, layer_plan, job, totals, manifest, mosaic)
    manifest.write(lambda f: f.write(text.encode()))
    if mosaic is not None:
        grid, (rows, cols) = plan.grid, plan.shape
        vrt = writers.vrt(grid.names, grid.columns, grid.bands, cols, rows, job.source.geotransform,
                          job.source.projection)
        mosaic.write(lambda f: f.write(vrt.encode()))


def _bake_layer_pngs(plan, job, executor, files, outputs, totals, level):
    """The files of a bake of layers written here, from the stripes of every file."""
    items = plan.png_items(level)
    shared = iter(_shared_edges(plan, items))
    with contextlib.ExitStack() as stack:
        sequences = {key: stack.enter_context(writers.PngSequence(own, plan.png_areas(), layers.writer_of(*how)))
                     for key, how, own in files}
        writing = list(sequences.values())[:1]  # the one a failure to write names

        def consume(result):
            window, tile, stripes = result
            totals.add(tile, window)
            totals.shared(tile, *next(shared))
            for key, stripe in stripes.items():
                writing[:] = [sequences[key]]
                sequences[key].add(stripe, window[1] - window[0])

        try:
            executors.ordered_map(executor, tasks.layered_stripe, job, items, consume, item_pixels=plan.item_pixels)
        except OSError as err:
            failed = writing[0].output if writing else outputs[0]
            raise OutputError(failed.path, err.strerror or err) from None


def _layers_manifest(plan, layer_plan, job, totals, manifest, mosaic):
    """NAME.json of a bake of layers: every file written, the height mapping, the pixel
    size, the kinds in their weight channels and the row order; a grid's own
    description beside them."""
    here = os.path.dirname(manifest.path)
    places = _area_places(plan)
    source, options = job.source, job.options
    files, orders = [], {}
    for f in layer_plan.files:
        orders[f.layer] = layers.row_order(f, options, source.rows_run_north)
        for path, (column, row, (top, bottom, left, right)) in zip(f.paths, places):
            files.append({"path": os.path.relpath(path, here or "."), "layer": f.layer, "key": f.key,
                          "column": column, "row": row, "left": left, "top": top,
                          "width": right - left, "height": bottom - top, "format": f.format,
                          "row_order": orders[f.layer]})
    metric = isinstance(source, (sources.GdalRaster, sources.NpyHeights))
    low, high = job.height_range
    channels = {}
    for f in layer_plan.files:
        for c, k in enumerate(f.kinds):
            channels[k] = {"key": f.key, "channel": "RGBA"[c] if f.format == "png-rgba8" else "grey"}
    terrains = job.terrains()
    kinds = [{"name": name, "weights": channels.get(k), "colour": [terrains[k].r, terrains[k].g, terrains[k].b]}
             for k, name in enumerate(options.kind_names)]
    pixel_metres = [s / source.scale for s in source.spacing] if metric else None
    engine = engines.ENGINES.get(options.engine)
    layered = {
        "layers": list(options.layers),
        "files": files,
        "height_mapping": {"min": low, "max": high, "units": "metres" if metric else "elevation units",
                           "steps": layers.TOP},
        "pixel_size_metres": pixel_metres,
        "kinds": kinds,
        "normals": options.normals,
        # The heights' (an engine's RAW heights may run the other way from its images).
        "row_order": orders.get("height", layers.source_row_order(source.rows_run_north)),
        "engine": options.engine,
        "engine_scale": engine and engines.scale_figures(engine, pixel_metres, low, high),
    }
    if plan.kind != "grid":
        rows, cols = plan.shape
        return json.dumps({"width": cols, "height": rows, **layered}, indent=2) + "\n"
    grid = plan.grid
    height_range = None if totals.low is None else (totals.low, totals.high)
    return writers.manifest(grid.names, grid.columns, grid.bands, source, grid.shared_border, height_range,
                            os.path.basename(mosaic.path) if mosaic else None, layered)


def _area_places(plan):
    """(column, row, area) of each area the PNGs are written for, in their order."""
    if plan.kind != "grid":
        return [(0, 0, plan.png_areas()[0])]
    return [(i, j, (*plan.grid.bands[j], *plan.grid.columns[i]))
            for j in range(len(plan.grid.bands)) for i in range(len(plan.grid.columns))]
