"""What the bake makes where: the files, the windows its tasks colour, how the
source will be read, and how the CPU budget is split. Pure layout: nothing here
reads or writes."""
import dataclasses
import os
from typing import Optional

from .errors import BadRequest
from .writers import DEFAULT_TIFF_COMPRESSION, TiffWriter

# Pixels a stripe of PNG rows: enough to keep the kernel and zlib busy, few enough
# that the stripes in flight on every core stay within a few tens of megabytes.
STRIPE_PIXELS = 1 << 18
# Stripes of rows wider than STRIPE_PIXELS may hold this many times the pixels in
# flight that narrower ones do: their pixels, filtered rows and compressed bytes.
WIDE_ALLOWANCE = 4
# GeoTIFF blocks a band of tiles is wide.
TIFF_BAND_BLOCKS = 4


def grid_bounds(size, count, shared):
    """Where `count` tiles along a side of `size` pixels start and end: with
    `shared`, neighbours share their border pixel (engines' 2^n + 1 tiles)."""
    if shared:
        cuts = [round(i * (size - 1) / count) for i in range(count + 1)]
        return [(cuts[i], cuts[i + 1] + 1) for i in range(count)]
    cuts = [round(i * size / count) for i in range(count + 1)]
    return [(cuts[i], cuts[i + 1]) for i in range(count)]


# The default names' numbers are zero-padded to the width of the largest, so that
# names sort in grid order; an engine's names are as it imports them.
TILE_NAME = "{stem}_x{i:0{width}d}_y{j:0{width}d}"


def tile_name(stem, i, j, rows=1, pattern=TILE_NAME):
    """Tile i (column) and j (row, from the top) of a grid of `rows` x `rows`, named by
    `pattern` (`{stem}`, `{i}`, `{j}`, `{z}`, the row counted from the bottom, and
    `{width}`, the digits of the largest number)."""
    return pattern.format(stem=stem, i=i, j=j, z=rows - 1 - j, width=len(str(rows - 1))) + ".png"


def world_file_paths(png):
    """The world file and the GDAL side file that place a PNG on the ground."""
    return os.path.splitext(png)[0] + ".pgw", png + ".aux.xml"


@dataclasses.dataclass(frozen=True)
class Grid:
    names: dict    # (i, j): the tile's file name
    columns: list  # (left, right) of each column of tiles
    bands: list    # (top, bottom) of each row of tiles
    shared_border: bool

    @property
    def count(self):
        return len(self.columns) * len(self.bands)

    def areas(self):
        """(top, bottom, left, right) of each tile, row by row."""
        return [(*self.bands[j], *self.columns[i]) for j in range(len(self.bands))
                for i in range(len(self.columns))]


@dataclasses.dataclass(frozen=True)
class Plan:
    """`kind` "png", "tiff" (or another format GDAL writes from one) or "grid"; `paths` the files written (a grid's tiles, then
    its manifest and its mosaic); `shape` the terrain's (rows, cols)."""
    kind: str
    paths: list
    shape: tuple
    grid: Optional[Grid] = None
    # A "tiff" plan's GDAL driver that the GeoTIFF is copied into at the end (JPEG,
    # WEBP), or None: the GeoTIFF is the output.
    driver: Optional[str] = None
    # Each PNG's world file and side file come last in `paths`, two a PNG.
    world_files: bool = False
    # A GeoTIFF's compression (writers.TIFF_COMPRESSIONS), its COG's too.
    compression: str = DEFAULT_TIFF_COMPRESSION

    @property
    def world_file_paths(self):
        """(PNG, world file, side file) of each PNG written."""
        if not self.world_files:
            return []
        pngs = self.paths[:len(self.png_areas())]
        sides = self.paths[len(self.paths) - 2 * len(pngs):]
        return [(png, sides[2 * k], sides[2 * k + 1]) for k, png in enumerate(pngs)]

    @property
    def pixels(self):
        return self.shape[0] * self.shape[1]

    def png_areas(self):
        """The areas written as PNGs: the terrain, or each tile of the grid."""
        rows, cols = self.shape
        return self.grid.areas() if self.grid else [(0, rows, 0, cols)]

    def png_items(self, level):
        """(level, last stripe of its PNG, *window) of every stripe, in file order."""
        items = []
        for area in self.png_areas():
            stripes = list(_stripes(*area, STRIPE_PIXELS))
            items += [(level, window is stripes[-1], *window) for window in stripes]
        return items

    def tiff_windows(self):
        """The GeoTIFF's blocks in bands a few blocks wide, each top to bottom: what is
        read at once stays within a few rows of blocks of the band, however wide the
        raster (the block cache is sized for it)."""
        rows, cols = self.shape
        block, band = TiffWriter.BLOCK, TIFF_BAND_BLOCKS * TiffWriter.BLOCK
        return [(r, min(rows, r + block), c, min(cols, c + block))
                for b in range(0, cols, band) for r in range(0, rows, block)
                for c in range(b, min(cols, b + band), block)]

    @property
    def item_pixels(self):
        """Pixels a task's item colours at most: a GeoTIFF block, or a stripe of whole
        rows (one row at least, however wide)."""
        if self.kind == "tiff":
            return TiffWriter.BLOCK ** 2
        return max(min(bottom - top, max(1, STRIPE_PIXELS // max(1, right - left))) * (right - left)
                   for top, bottom, left, right in self.png_areas())

    def reads(self):
        """(areas, block rows) the reads span: see Source.reads_across."""
        rows, cols = self.shape
        if self.kind == "tiff":  # a block's halo reaches into the rows of blocks above and below
            band = TIFF_BAND_BLOCKS * TiffWriter.BLOCK
            return [(0, rows, left, min(cols, left + band)) for left in range(0, cols, band)], 3
        return self.png_areas(), 2  # stripes of whole rows, of the image or of each tile


def _stripes(top, bottom, left, right, stripe_pixels):
    height = max(1, stripe_pixels // max(1, right - left))
    for r in range(top, bottom, height):
        yield r, min(bottom, r + height), left, right


# Formats by extension: the plan's kind, and the GDAL driver of a copy of its GeoTIFF
# with the longest side it takes.
FORMATS = {".png": ("png", None), ".tif": ("tiff", None), ".tiff": ("tiff", None),
           ".jpg": ("tiff", "JPEG"), ".jpeg": ("tiff", "JPEG"), ".webp": ("tiff", "WEBP")}
LONGEST_SIDE = {"JPEG": 65500, "WEBP": 16383}


def output_format(output, tiles=None, cog=False, compression=None):
    """The kind and driver of the output named `output`, picked by its extension; a
    GeoTIFF's `cog` copied into a Cloud-Optimised GeoTIFF by GDAL's COG driver.
    `cog` and `compression` are refused for any other output."""
    extension = os.path.splitext(output)[1].lower()
    if tiles:
        if extension != ".png":
            raise BadRequest(f"with --tiles the tiles are PNGs: -o NAME.png names them, not {output!r}")
        kind, driver = "grid", None
    else:
        kind, driver = _by_extension(output, extension)
    if (cog or compression) and (kind, driver) != ("tiff", None):
        what = "a grid of PNG tiles" if kind == "grid" else repr(output)
        raise BadRequest(f"{'--cog' if cog else '--compress'} is for GeoTIFF output (-o NAME.tif), not {what}")
    return (kind, "COG") if cog else (kind, driver)


def _by_extension(output, extension):
    if extension not in FORMATS:
        if os.path.exists(output) and not os.path.isfile(output) and not os.path.isdir(output):
            return "png", None  # a device or a pipe, written in place: a PNG as ever
        raise BadRequest(f"cannot tell the format of {output!r} from its extension: .png, .tif, .tiff, "
                         ".jpg, .jpeg or .webp")
    return FORMATS[extension]


def plan_bake(shape, output, tiles=None, shared_border=False, georeferenced=False, tile_pattern=TILE_NAME,
              cog=False, compression=None):
    """The plan of a bake of a terrain of `shape` into `output`: a PNG, a GeoTIFF
    (.tif, .tiff; `compression` one of writers.TIFF_COMPRESSIONS, a COG where `cog`),
    a JPEG or WebP copied from one by GDAL, or, with `tiles`, a grid of tiles x tiles
    PNGs named after it (`tile_pattern`: see tile_name); a `georeferenced` terrain's
    PNGs each with their world file and side file."""
    made = _plan_files(shape, output, tiles, shared_border, tile_pattern, cog, compression)
    if not georeferenced or made.kind == "tiff":
        return made
    sides = [p for png in made.paths[:len(made.png_areas())] for p in world_file_paths(png)]
    return dataclasses.replace(made, paths=made.paths + sides, world_files=True)


def _plan_files(shape, output, tiles, shared_border, tile_pattern, cog, compression):
    stem = os.path.splitext(output)[0]
    kind, driver = output_format(output, tiles, cog, compression)
    if driver in LONGEST_SIDE and max(shape) > LONGEST_SIDE[driver]:
        raise BadRequest(f"{driver} holds at most {LONGEST_SIDE[driver]:,} pixels a side, not "
                         f"{max(shape):,}: write .png or .tif")
    if tiles:
        rows, cols = shape
        if tiles > min(rows, cols) - (1 if shared_border else 0):
            raise BadRequest(f"cannot cut {cols}x{rows} pixels into {tiles}x{tiles} tiles")
        columns = grid_bounds(cols, tiles, shared_border)
        bands = grid_bounds(rows, tiles, shared_border)
        base, directory = os.path.basename(stem), os.path.dirname(output)
        order = [(i, j) for j in range(len(bands)) for i in range(len(columns))]
        names = {at: tile_name(base, *at, len(bands), tile_pattern) for at in order}
        paths = [os.path.join(directory, names[at]) for at in order]
        return Plan("grid", paths + [stem + ".json", stem + ".vrt"], shape,
                    Grid(names, columns, bands, shared_border))
    return Plan(kind, [output], shape, driver=driver, compression=compression or DEFAULT_TIFF_COMPRESSION)


@dataclasses.dataclass(frozen=True)
class Threads:
    """A CPU budget split once: `tiles` coloured at once (by that many threads), each
    on `native` threads of the landshade module; `read` threads for one read of the
    source (GDAL's decoding, the fractal's range), `write` GDAL's threads compressing
    a GeoTIFF (one: in the writing thread). Their busy threads add up to no more than
    the budget."""
    budget: int
    tiles: int
    native: int
    read: int
    write: int
    in_flight: int  # tasks submitted beyond the one consumed next


def split_budget(budget, plan, items, gdal_source):
    """How a local bake of `items` tasks spends `budget` threads. GDAL's threads get
    half: a GeoTIFF's compression takes about as long as the colouring, and decoding
    a GDAL source holds up every reader until it is done (measured: a quarter was 15%
    slower), the reading thread waiting meanwhile. The fractal's range is found by the
    first read, every other reader waiting: it may take the whole budget."""
    gdal = max(1, budget // 2)
    if plan.kind == "tiff":
        tiles = max(1, budget - gdal)
    elif gdal_source:
        tiles = max(1, budget - gdal + 1)
    else:
        tiles = budget
    # Rows wider than a stripe's pixels are held fewer at once (a stripe is one row at
    # least): what is in flight stays within WIDE_ALLOWANCE times what it is for any
    # other shape (the kernel's temporaries do not grow with them: see tasks.bake_tile).
    in_flight = max(1, min(tiles + 2, WIDE_ALLOWANCE * (tiles + 2) * STRIPE_PIXELS // plan.item_pixels))
    native, held = 1, min(items, in_flight)
    if 0 < held < tiles:  # fewer tiles than threads: each coloured on several
        native, tiles = tiles // held, held
    return Threads(budget, tiles, native, read=gdal if gdal_source else budget, write=gdal, in_flight=in_flight)
