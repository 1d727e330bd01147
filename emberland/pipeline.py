"""A planned bake run: its tasks mapped on an executor, their results written in
order as they come, what they counted summed up."""
import os

from . import executors, sources, tasks, writers
from .errors import OutputError, first_line
from .system import free_bytes


class Totals:
    """What the tiles counted, summed; `on_pixels(n)` told of every tile's pixels."""

    def __init__(self, on_pixels=None):
        self.nodata = self.undefined = self.pixels = 0
        self.low = self.high = None
        self.on_pixels = on_pixels

    def add(self, tile, window):
        self.nodata += tile.nodata
        self.undefined += tile.undefined
        if tile.low is not None:
            self.low = tile.low if self.low is None else min(self.low, tile.low)
            self.high = tile.high if self.high is None else max(self.high, tile.high)
        pixels = (window[1] - window[0]) * (window[3] - window[2])
        self.pixels += pixels
        if self.on_pixels:
            self.on_pixels(pixels)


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
    if plan.kind == "tiff":
        _bake_tiff(plan, job, executor, outputs[0], totals, gdal_threads)
        return
    count = len(plan.png_areas())
    _bake_pngs(plan, job, executor, outputs[:count], totals, png_level)
    if plan.kind == "grid":
        _grid_files(plan, job, outputs[count], outputs[count + 1], totals)


def _bake_pngs(plan, job, executor, outputs, totals, level):
    with writers.PngSequence(outputs, plan.png_areas()) as pngs:

        def consume(result):
            window, tile, stripe = result
            totals.add(tile, window)
            pngs.add(stripe, window[1] - window[0])

        try:
            executors.ordered_map(executor, tasks.png_stripe, job, plan.png_items(level), consume,
                                  item_pixels=plan.item_pixels)
        except OSError as err:
            raise OutputError(pngs.output.path, err.strerror or err) from None


def _bake_tiff(plan, job, executor, output, totals, gdal_threads):
    rows, cols = plan.shape
    try:
        writer = writers.TiffWriter(sources.gdal(), output.name, cols, rows, job.source.geotransform,
                                    job.source.projection, sources.gdal_threads(gdal_threads))
    except RuntimeError as err:
        raise OutputError(output.path, first_line(err, "GDAL failed")) from None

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
        raise OutputError(output.path, first_line(err, "GDAL failed")) from None
    except OSError as err:
        writer.abandon()
        raise OutputError(output.path, err.strerror or err) from None
    except BaseException:
        writer.abandon()
        raise


def _grid_files(plan, job, manifest, mosaic, totals):
    grid, (rows, cols) = plan.grid, plan.shape
    height_range = None if totals.low is None else (totals.low, totals.high)
    text = writers.manifest(grid.names, grid.columns, grid.bands, job.source, grid.shared_border,
                            height_range, os.path.basename(mosaic.path))
    manifest.write(lambda f: f.write(text.encode()))
    vrt = writers.vrt(grid.names, grid.columns, grid.bands, cols, rows, job.source.geotransform,
                      job.source.projection)
    mosaic.write(lambda f: f.write(vrt.encode()))
