"""Game engines' terrain imports as data: which layers each wants, in which formats,
at which sizes and under which names, over the bake's own writers. Pure layout."""
import dataclasses

from .errors import BadRequest


@dataclasses.dataclass(frozen=True)
class Engine:
    """`sizes`: the heightmap sides (of one tile of a grid) the engine takes; `square`
    whether a heightmap must be square; `shared_border` whether neighbouring tiles
    share their edge pixels; `tile_name` the tiles' names (`{stem}`, the column `{i}`,
    the row `{j}` from the north and `{z}` from the south); `raw_rows` the order its
    importer reads a RAW heightmap's rows in (its images' first row is the north)."""
    name: str
    sizes: tuple
    square: bool
    shared_border: bool
    layers: tuple
    height_format: str
    weights: str
    normals: str
    tile_name: str
    raw_rows: str = "north-first"


ENGINES = {
    "unity": Engine("unity", tuple(2 ** n + 1 for n in range(5, 13)), True, True,
                    ("albedo", "height", "normals", "weights"), "raw", "splat", "opengl", "{stem}_x{i}_z{z}",
                    # its terrain's heights[0] is the row at z = 0, the south edge, as a RAW's first
                    "south-first"),
    "unreal": Engine("unreal", (127, 253, 505, 1009, 2017, 4033, 8129), False, True,
                     ("albedo", "height", "normals", "weights"), "png", "per-kind", "directx", "{stem}_x{i}_y{j}"),
    "godot": Engine("godot", (1024,), True, False,
                    ("colour", "height", "normals", "weights"), "r16", "splat", "opengl", "{stem}_x{i}_y{j}"),
}


def tile_side(size, tiles, shared):
    """The side of each of `tiles` tiles along `size` pixels, where they are alike."""
    if shared:
        return (size - 1) // tiles + 1 if (size - 1) % tiles == 0 else None
    return size // tiles if size % tiles == 0 else None


def fits(engine, shape, tiles):
    """Whether `engine` takes a terrain of `shape` (rows, cols) in tiles x tiles."""
    count = tiles or 1
    sides = [tile_side(n, count, engine.shared_border) for n in shape]
    return all(s in engine.sizes for s in sides) and not (engine.square and sides[0] != sides[1])


def check_size(engine, shape, tiles):
    """A terrain of `shape` (rows, cols) cut into tiles x tiles that `engine` takes:
    BadRequest naming the nearest sizes it does take otherwise (a source that is not an
    elevation raster is not resampled)."""
    rows, cols = shape
    count = tiles or 1
    if fits(engine, shape, tiles):
        return
    whole = [(s - 1) * count + 1 if engine.shared_border else s * count for s in engine.sizes]
    near = sorted(whole, key=lambda n: abs(n - max(rows, cols)))[:2]
    shape_text = "square, " if engine.square else ""
    raise BadRequest(
        f"{engine.name} takes {'tiles' if tiles else 'heightmaps'} of "
        f"{', '.join(map(str, engine.sizes))} pixels a side ({shape_text}"
        f"{'neighbours sharing their edges' if engine.shared_border else 'edges apart'}): "
        f"{cols}x{rows} in {count}x{count} is none of them; resample the input to "
        f"{' or '.join(f'{n}x{n}' for n in sorted(near))} first")


def nearest_shape(engine, shape, tiles, side=None):
    """The (rows, cols) nearest `shape` that `engine` takes in tiles x tiles, each tile
    `side` pixels a side where given (one of its sizes)."""
    count = tiles or 1

    def whole(s):
        return (s - 1) * count + 1 if engine.shared_border else s * count

    if side is not None:
        if side not in engine.sizes:
            raise BadRequest(f"{engine.name} takes heightmaps of {', '.join(map(str, engine.sizes))} "
                             f"pixels a side, not {side}")
        return whole(side), whole(side)
    rows, cols = shape
    nearest = [min((whole(s) for s in engine.sizes), key=lambda n, m=m: (abs(n - m), n))
               for m in ((max(rows, cols),) * 2 if engine.square else (rows, cols))]
    return tuple(nearest)


def scale_figures(engine, pixel_metres, low, high):
    """What an importer sets beside the files: Unreal's landscape scale in centimetres
    (X and Y the pixel size; Z such that the 16-bit range spans the relief)."""
    if engine.name != "unreal" or pixel_metres is None:
        return None
    return {"x": pixel_metres[0] * 100, "y": pixel_metres[1] * 100, "z": (high - low) * 100 / 512}
