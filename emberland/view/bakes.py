"""What the viewer shows of a bake, found from its manifest or its texture (PNG,
GeoTIFF, mosaic) and the height map it was baked from. This is the one place that
knows the bake's outputs and reads its height maps; the rest of the viewer sees a
Bake: its folder and own files, its layers, the light it was baked with and its
georeferencing."""
import json
import math
import os

from ..errors import Error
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
        raise Error(f"cannot view {folder}: the manifest names a file outside its folder: {name!r}")
    path = os.path.realpath(os.path.join(folder, name))
    if os.path.commonpath([path, os.path.realpath(folder)]) != os.path.realpath(folder):
        raise Error(f"cannot view {folder}: {name} leads out of the folder")
    return path


def _load_manifest(path):
    try:
        with open(path, "rb") as f:
            text = f.read(MANIFEST_BYTES + 1)
    except OSError as err:
        raise Error(f"cannot read {path}: {err.strerror or err}") from None
    if len(text) > MANIFEST_BYTES:
        raise Error(f"cannot view {path}: the manifest is larger than {MANIFEST_BYTES >> 20} MB")
    try:
        return json.loads(text)
    except ValueError as err:
        raise Error(f"cannot view {path}: not a bake's manifest ({err})") from None


def _read_manifest(path):
    manifest = _load_manifest(path)
    try:
        tiles = manifest["tiles"]
        width, height = int(manifest["width"]), int(manifest["height"])
        grid = [(t["file"], int(t["x"]), int(t["y"]), int(t["left"]), int(t["top"]),
                 int(t["width"]), int(t["height"])) for t in tiles]
    except (ValueError, KeyError, TypeError) as err:
        raise Error(f"cannot view {path}: not a bake's manifest ({err})") from None
    return manifest, width, height, grid


def _write_mosaic(path, tiles, size, manifest, mosaic, what, bands=3):
    """A VRT at `mosaic` of the `tiles` (file, column, row, left, top, width, height)
    that the manifest at `path` names, made from the manifest alone (the bake's own
    mosaic file could name any file)."""
    from .. import writers

    folder, scratch = os.path.dirname(os.path.abspath(path)), os.path.dirname(mosaic)
    names, columns, rows = {}, {}, {}
    for file, i, j, left, top, w, h in tiles:
        names[(i, j)] = os.path.relpath(_inside(folder, file), scratch)
        columns[i], rows[j] = (left, left + w), (top, top + h)
    try:
        columns = [columns[i] for i in range(len(columns))]
        rows = [rows[j] for j in range(len(rows))]
    except KeyError:
        raise Error(f"cannot view {path}: its {what} has gaps") from None
    with open(mosaic, "w") as f:
        f.write(writers.vrt(names, columns, rows, *size, manifest.get("geotransform"), manifest.get("projection"),
                            bands))
    return mosaic


def _grid_mosaic(path, scratch):
    """A mosaic of a grid's tiles in the scratch folder, from the manifest alone
    (the bake's own mosaic file could name any file)."""
    folder = os.path.dirname(os.path.abspath(path))
    manifest, width, height, grid = _read_manifest(path)
    mosaic = _write_mosaic(path, grid, (width, height), manifest, os.path.join(scratch, "grid.vrt"), "grid")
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


# How the page shows each format of a set of layers' files (RAW heights GDAL cannot
# open without a header: not shown), and the bands of a grid's mosaic of them.
LAYER_FORMATS = {"png-rgb8": ("colour", 3), "png-rgba8": ("colour", 4), "png-grey8": ("weight", 1),
                 "png-grey16": ("weight", None)}


def _layered(path, manifest, scratch):
    """The rasters of a set of layers' manifest (its `files`): the colour and each
    other layer's, one file or a mosaic of its tiles made in the scratch folder from
    the manifest alone."""
    folder = os.path.dirname(os.path.abspath(path))
    keys = {}
    try:
        for f in manifest["files"]:
            entry = (str(f["path"]), int(f["column"]), int(f["row"]), int(f["left"]), int(f["top"]),
                     int(f["width"]), int(f["height"]))
            keys.setdefault(str(f["key"]), (str(f["layer"]), str(f["format"]), []))[2].append(entry)
        width, height = int(manifest["width"]), int(manifest["height"])
    except (KeyError, TypeError, ValueError) as err:
        raise Error(f"cannot view {path}: not a bake's manifest ({err})") from None
    if "colour" not in keys:
        raise Error(f"cannot view {path}: its bake wrote no colour layer")
    own, rasters, chunk = [os.path.basename(path)], [], None
    for key, (layer, form, files) in keys.items():
        own += [file for file, *_ in files]
        kind, bands = LAYER_FORMATS.get(form, (None, None))
        if kind is None or (len(files) > 1 and bands is None):
            continue
        if len(files) == 1:
            rasters.append((key, kind, _inside(folder, files[0][0])))
            continue
        mosaic = _write_mosaic(path, files, (width, height), manifest, os.path.join(scratch, f"{key}.vrt"),
                               f"{key} grid", bands)
        rasters.append((key, kind, mosaic))
        chunk = (max(w for *_, w, h in files), max(h for *_, h in files))
    if isinstance(manifest.get("mosaic"), str):
        own.append(manifest["mosaic"])
    colour = next(file for key, _, file in rasters if key == "colour")
    return folder, own, colour, [r for r in rasters if r[0] != "colour"], chunk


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


def _heights_source(path, options):
    """The bake's source of heights for `path` (None: the generated terrain), as the
    bake's `options` read it."""
    from .. import sources

    return sources.open_source(path, size=options.size, seed=options.seed, height_scale=options.height_scale,
                               metres_per_unit=options.metres_per_unit, pixel_size=options.pixel_size,
                               allow_any_source=getattr(options, "allow_any_source", False))


def _heights_layer(path, options, scratch):
    """Heights in metres from the bake's input: GDAL's own reading of an elevation
    raster, or (a PNG, an array, the generated terrain) the heights written once
    into the scratch folder."""
    source = _heights_source(path, options)
    mpu = options.metres_per_unit
    metres_per_pixel = (source.spacing[0] * mpu, source.spacing[1] * mpu)
    ds = _open(path) if path else None
    if not _is_heights(ds) or path.lower().endswith((".png", ".npy")):
        ds = None
        path = _write_heights(source, mpu, os.path.join(scratch, "heights.tif"))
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


def _exists(path):
    if not os.path.exists(path):
        raise Error(f"cannot view {path}: no such file")
    if os.path.isdir(path):
        raise Error(f"cannot view {path}: is a directory")


def is_bake(path):
    """Whether `path` is a bake's manifest or texture (else: a height map to bake)."""
    if path is None:
        return False
    _exists(path)
    return path.lower().endswith(".json") or _is_texture(_open(path))


def open_bake(path, scratch, options, heights=None, title=None):
    """The Bake to show for `path`, a bake's manifest or texture: `heights` the
    height map it was baked from (GENERATED: the generated terrain), `options` the
    bake's (the light; what its height map is, as the bake reads it)."""
    _exists(path)
    extra, chunk = [], None
    manifest = _load_manifest(path) if path.lower().endswith(".json") else None
    if isinstance(manifest, dict) and isinstance(manifest.get("files"), list):
        folder, own, colour, extra, chunk = _layered(path, manifest, scratch)
    elif manifest is not None:
        folder, own, colour, extra, chunk = _grid_mosaic(path, scratch)
    else:
        folder, own, colour = os.path.dirname(os.path.abspath(path)), [os.path.basename(path)], path
    layers = [Layer("colour", "colour", Raster(colour, scratch, "colour", chunk), "colour")]
    for name, kind, file in extra:
        layers.append(Layer(name, kind, Raster(file, scratch, name, chunk)))
    metres_per_pixel = (1.0, 1.0)
    if heights is not None:
        found, metres_per_pixel = _heights_layer(None if heights == GENERATED else heights, options, scratch)
        layers += found
    size = (layers[0].raster.width, layers[0].raster.height)
    for layer in layers[1:]:
        if (layer.raster.width, layer.raster.height) != size:
            raise Error(f"cannot view {path}: its {layer.name} are {layer.raster.width}x"
                        f"{layer.raster.height} pixels, its colour {size[0]}x{size[1]}")
    return Bake(folder, own, layers, options.light, title or os.path.basename(path), metres_per_pixel)


def view_args(args):
    """What the bake's --view shows: its manifest or texture, and its input's heights."""
    stem = os.path.splitext(args.output)[0]
    manifest = args.tiles or tuple(getattr(args, "layers", None) or ("colour",)) != ("colour",)
    return (stem + ".json" if manifest else args.output), args.heightmap or GENERATED
