"""What the viewer shows, found from the path it is given: a bake's manifest, its
texture (PNG, GeoTIFF, mosaic), or a height map baked here and now into the
viewer's scratch folder. This is the one place that knows the bake's outputs and
runs the bake; the rest of the viewer sees a Bake: its folder and own files, its
layers, the light it was baked with and its georeferencing."""
import json
import math
import os

from ..cli import CommandError
from .layers import Layer, Raster, gdal

MANIFEST_BYTES = 16 << 20
HEIGHT_TYPES = {"Byte", "Int8", "UInt16", "Int16", "UInt32", "Int32", "Float32", "Float64"}


class Bake:
    """`folder` and `files` (names relative to it) are all the server may hand out
    as they are; `layers` in the order the page offers them."""

    def __init__(self, folder, files, layers, light, title, metres_per_pixel=(1.0, 1.0)):
        self.folder = os.path.realpath(folder)
        self.files = set(files)
        self.layers = layers
        self.light = list(light)
        self.title = title
        self.metres_per_pixel = tuple(metres_per_pixel)
        colour = layers[0].raster
        self.width, self.height = colour.width, colour.height
        self.geotransform = colour.geotransform
        self.projection = colour.projection

    def layer(self, kind):
        return next((layer for layer in self.layers if layer.kind == kind), None)

    def rasters(self):
        """Every raster once (the heights and where they have no data share one)."""
        return list({id(layer.raster): layer.raster for layer in self.layers}.values())


def _inside(folder, name):
    """`name` (from a manifest) as a path inside `folder`, or a one-line error."""
    if not isinstance(name, str) or not name or os.path.isabs(name) or ".." in name.replace("\\", "/").split("/"):
        raise CommandError(f"cannot view {folder}: the manifest names a file outside its folder: {name!r}")
    path = os.path.realpath(os.path.join(folder, name))
    if os.path.commonpath([path, os.path.realpath(folder)]) != os.path.realpath(folder):
        raise CommandError(f"cannot view {folder}: {name} leads out of the folder")
    return path


def _read_manifest(path):
    try:
        with open(path, "rb") as f:
            text = f.read(MANIFEST_BYTES + 1)
    except OSError as err:
        raise CommandError(f"cannot read {path}: {err.strerror or err}") from None
    if len(text) > MANIFEST_BYTES:
        raise CommandError(f"cannot view {path}: the manifest is larger than {MANIFEST_BYTES >> 20} MB")
    try:
        manifest = json.loads(text)
        tiles = manifest["tiles"]
        width, height = int(manifest["width"]), int(manifest["height"])
        grid = [(t["file"], int(t["x"]), int(t["y"]), int(t["left"]), int(t["top"]),
                 int(t["width"]), int(t["height"])) for t in tiles]
    except (ValueError, KeyError, TypeError) as err:
        raise CommandError(f"cannot view {path}: not a bake's manifest ({err})") from None
    return manifest, width, height, grid


def _grid_mosaic(path, scratch):
    """A mosaic of a grid's tiles in the scratch folder, from the manifest alone
    (the bake's own mosaic file could name any file)."""
    from .. import encode

    folder = os.path.dirname(os.path.abspath(path))
    manifest, width, height, grid = _read_manifest(path)
    names, columns, rows = {}, {}, {}
    for file, i, j, left, top, w, h in grid:
        names[(i, j)] = os.path.relpath(_inside(folder, file), scratch)
        columns[i], rows[j] = (left, left + w), (top, top + h)
    try:
        columns = [columns[i] for i in range(len(columns))]
        rows = [rows[j] for j in range(len(rows))]
    except KeyError:
        raise CommandError(f"cannot view {path}: its grid has gaps") from None
    text = encode.vrt(names, columns, rows, width, height, manifest.get("geotransform"),
                      manifest.get("projection"))
    mosaic = os.path.join(scratch, "grid.vrt")
    with open(mosaic, "w") as f:
        f.write(text)
    own = [file for file, *_ in grid] + [os.path.basename(path)]
    if isinstance(manifest.get("mosaic"), str):
        own.append(manifest["mosaic"])
    extra = []
    for entry in manifest.get("layers") or []:  # layers a bake may list beside the colour
        try:
            name, kind, file = entry["name"], entry["kind"], entry["file"]
        except (KeyError, TypeError):
            continue
        extra.append((str(name), str(kind), _inside(folder, file)))
        own.append(file)
    return folder, own, mosaic, extra, (max(w for *_, w, h in grid), max(h for *_, h in grid))


def _open(path):
    try:
        return gdal().Open(path)
    except RuntimeError:
        return None


def _is_texture(ds):
    return ds is not None and ds.RasterCount >= 3 and \
        gdal().GetDataTypeName(ds.GetRasterBand(1).DataType) == "Byte"


def _is_heights(ds):
    return ds is not None and ds.RasterCount == 1 and \
        gdal().GetDataTypeName(ds.GetRasterBand(1).DataType) in HEIGHT_TYPES


def _bake_here(path, bake_args, scratch):
    """The texture of the height map `path` baked with the bake's options into the
    scratch folder."""
    from .. import bake as bake_command

    folder = os.path.join(scratch, "bake")
    os.makedirs(folder, exist_ok=True)
    output = os.path.join(folder, "texture.tif")
    args = bake_command.parse_args(([path] if path else []) + ["-o", output, "-q"] + bake_args)
    bake_command.bake(args)
    return folder, output, args


def _heights_layer(path, args, scratch):
    """Heights in metres from the bake's input: GDAL's own reading of an elevation
    raster, or (a PNG, an array, the generated terrain) the heights written once
    into the scratch folder."""
    from .. import rasters

    source = rasters.open_source(path, args)
    metres_per_pixel = (source.spacing[0] * args.metres_per_unit, source.spacing[1] * args.metres_per_unit)
    ds = _open(path) if path else None
    if not _is_heights(ds) or path.lower().endswith((".png", ".npy")):
        ds = None
        path = _write_heights(source, args.metres_per_unit, os.path.join(scratch, "heights.tif"))
    ds = None
    raster = Raster(path, scratch, "heights")
    return [Layer("heights", "height", raster, "heights (grey)"), Layer("nodata", "mask", raster, "no data")], \
        metres_per_pixel


def _write_heights(source, metres_per_unit, target):
    rows, cols = source.shape
    ds = gdal().GetDriverByName("GTiff").Create(target, cols, rows, 1, gdal().GDT_Float32, options=[
        "TILED=YES", "COMPRESS=ZSTD", "ZSTD_LEVEL=1", "BIGTIFF=IF_SAFER"])
    band = ds.GetRasterBand(1)
    band.SetNoDataValue(math.nan)
    factor = source.scale * metres_per_unit
    step = max(1, (1 << 22) // cols)
    for top in range(0, rows, step):
        bottom = min(rows, top + step)
        band.WriteArray((source.window(top, bottom, 0, cols) * factor).astype("float32"), 0, top)
    ds = None
    return target


# `heights` of a bake whose input was the generated terrain.
GENERATED = "<generated>"


def open_bake(path, bake_args, scratch, heights=None, baked=None):
    """The Bake to show for `path`; `bake_args` are the bake's options (the light,
    the terrain kinds, the scales), used when `path` is a height map to bake;
    `heights` the height map a texture was baked from, GENERATED for the generated
    terrain, whose options `baked` (the bake's parsed options) then give."""
    from .. import bake as bake_command

    if path is not None and not os.path.exists(path):
        raise CommandError(f"cannot view {path}: no such file")
    if path is not None and os.path.isdir(path):
        raise CommandError(f"cannot view {path}: is a directory")
    layers, extra, chunk = [], [], None
    title = os.path.basename(path) if path else "generated terrain"
    if path is not None and path.lower().endswith(".json"):
        folder, own, colour, extra, chunk = _grid_mosaic(path, scratch)
        args = baked or bake_command.parse_args(["-q"] + bake_args)
    else:
        ds = _open(path) if path else None
        if _is_texture(ds):
            folder, own, colour = os.path.dirname(os.path.abspath(path)), [os.path.basename(path)], path
            args = baked or bake_command.parse_args(["-q"] + bake_args)
        else:
            ds = None
            heights = path if path else GENERATED
            folder, colour, args = _bake_here(path, bake_args, scratch)
            own = [os.path.basename(colour)]
        ds = None
    layers.append(Layer("colour", "colour", Raster(colour, scratch, "colour", chunk), "colour"))
    for name, kind, file in extra:
        layers.append(Layer(name, kind, Raster(file, scratch, name, chunk)))
    metres_per_pixel = (1.0, 1.0)
    if heights is not None:
        found, metres_per_pixel = _heights_layer(None if heights == GENERATED else heights, args, scratch)
        layers += found
    size = (layers[0].raster.width, layers[0].raster.height)
    for layer in layers[1:]:
        if (layer.raster.width, layer.raster.height) != size:
            raise CommandError(f"cannot view {path}: its {layer.name} are {layer.raster.width}x"
                               f"{layer.raster.height} pixels, its colour {size[0]}x{size[1]}")
    return Bake(folder, own, layers, args.light, title, metres_per_pixel)


def view_args(args):
    """What the bake's --view shows: its manifest or texture, and its input's heights."""
    stem = os.path.splitext(args.output)[0]
    return (stem + ".json" if args.tiles else args.output), args.heightmap or GENERATED
