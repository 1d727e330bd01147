"""The baker's outputs, written as the tiles come: one PNG of any size, a tiled
compressed GeoTIFF, and a grid of PNG tiles with a manifest and a VRT mosaic.

A PNG is one zlib stream, compressed in independent stripes on many threads: each
stripe of rows is a raw deflate stream ended by a sync flush (so that the next one
may follow), its Adler-32 checksum combined into the stream's. Its first row is
filtered by the left neighbours ("sub"), the others by the row above ("up"), so a
stripe needs nothing of the one before. Decoders see one standard stream."""
import json
import os
import struct
import threading
import zlib

import numpy as np

# Each stripe deflated twice, by run-length matching and at level 1, and the smaller
# kept: on "up"-filtered rows the one suits smooth textures, the other rough ones,
# and either way the file is within 15% of zlib level 6's with adaptive filters, at
# twice level 1's cost (a tenth of level 6's).
DEFAULT_PNG_LEVEL = "auto"
PNG_LEVELS = ["auto", "rle"] + [str(n) for n in range(1, 10)]

_ADLER_BASE = 65521


def adler32_combine(first, second, second_length):
    """The Adler-32 of two byte strings one after the other, from theirs."""
    low = ((first & 0xFFFF) + (second & 0xFFFF) - 1) % _ADLER_BASE
    high = ((first >> 16) + (second >> 16) + second_length * ((first & 0xFFFF) - 1)) % _ADLER_BASE
    return (high << 16) | low


class Stripe:
    """A stripe of PNG rows compressed on its own: (deflate bytes, adler32, raw length)."""
    __slots__ = ("data", "adler", "length")

    def __init__(self, data, adler, length):
        self.data, self.adler, self.length = data, adler, length


def compress_rows(rgb, level=DEFAULT_PNG_LEVEL, last=False):
    """The rows of an H x W x 3 uint8 block, filtered and deflated as one stripe of a
    PNG stream (ended with a sync flush, or finished when `last`)."""
    rows = rgb.reshape(rgb.shape[0], -1)
    filtered = np.empty((rows.shape[0], rows.shape[1] + 1), np.uint8)
    filtered[0, 0] = 1  # sub: each byte less the one of the pixel to its left
    filtered[0, 1:4] = rows[0, :3]
    np.subtract(rows[0, 3:], rows[0, :-3], out=filtered[0, 4:])
    filtered[1:, 0] = 2  # up: each byte less the one above
    np.subtract(rows[1:], rows[:-1], out=filtered[1:, 1:])
    raw = memoryview(filtered).cast("B")
    end = zlib.Z_FINISH if last else zlib.Z_SYNC_FLUSH

    def deflate(*how):
        compressor = zlib.compressobj(*how)
        return compressor.compress(raw) + compressor.flush(end)

    run_length, level_1 = (6, zlib.DEFLATED, -15, 9, zlib.Z_RLE), (1, zlib.DEFLATED, -15, 9)
    if level == "auto":
        data = min(deflate(*run_length), deflate(*level_1), key=len)
    elif level == "rle":
        data = deflate(*run_length)
    else:
        data = deflate(int(level), zlib.DEFLATED, -15, 9)
    return Stripe(data, zlib.adler32(raw), len(raw))


def _chunk(kind, data):
    body = kind + data
    return struct.pack(">I", len(data)) + body + struct.pack(">I", zlib.crc32(body))


class PngWriter:
    """A PNG of `width` x `height` RGB pixels, written to the open file `out` as its
    stripes are appended in order; `close()` ends it."""

    def __init__(self, out, width, height):
        self.out, self.width, self.height = out, width, height
        self._adler, self._rows = 1, 0
        out.write(b"\x89PNG\r\n\x1a\n")
        out.write(_chunk(b"IHDR", struct.pack(">IIBBBBB", width, height, 8, 2, 0, 0, 0)))
        out.write(_chunk(b"IDAT", b"\x78\x01"))  # the zlib header: deflate, 32 KiB window

    def append(self, stripe, rows):
        if stripe.data:
            self.out.write(_chunk(b"IDAT", stripe.data))
        self._adler = adler32_combine(self._adler, stripe.adler, stripe.length)
        self._rows += rows

    def close(self):
        if self._rows != self.height:
            raise ValueError(f"PNG of {self.height} rows given {self._rows}")
        self.out.write(_chunk(b"IDAT", struct.pack(">I", self._adler)))
        self.out.write(_chunk(b"IEND", b""))


class TiffWriter:
    """A tiled, compressed RGB GeoTIFF written block by block, through one handle
    behind a lock; GDAL compresses the blocks on every core."""

    BLOCK = 512

    def __init__(self, gdal, path, width, height, geotransform, projection):
        options = ["TILED=YES", f"BLOCKXSIZE={self.BLOCK}", f"BLOCKYSIZE={self.BLOCK}",
                   "COMPRESS=DEFLATE", "ZLEVEL=1", "PREDICTOR=2", "INTERLEAVE=PIXEL",
                   "BIGTIFF=IF_SAFER", "NUM_THREADS=ALL_CPUS", "PHOTOMETRIC=RGB"]
        driver = gdal.GetDriverByName("GTiff")
        self._ds = driver.Create(path, width, height, 3, gdal.GDT_Byte, options=options)
        if geotransform is not None:
            self._ds.SetGeoTransform(geotransform)
        if projection:
            self._ds.SetProjection(projection)
        self._lock = threading.Lock()

    def write(self, rgb, top, left):
        rows, cols = rgb.shape[:2]
        data = np.ascontiguousarray(rgb)
        with self._lock:
            self._ds.WriteRaster(left, top, cols, rows, data.tobytes(), cols, rows,
                                 band_list=[1, 2, 3], buf_pixel_space=3,
                                 buf_line_space=3 * cols, buf_band_space=1)

    def close(self):
        ds, self._ds = self._ds, None
        if ds is not None:
            ds.FlushCache()
            ds = None

    def abandon(self):
        self._ds = None


def grid_bounds(size, count, shared):
    """Where `count` tiles along a side of `size` pixels start and end: with
    `shared`, neighbours share their border pixel (engines' 2^n + 1 tiles)."""
    if shared:
        cuts = [round(i * (size - 1) / count) for i in range(count + 1)]
        return [(cuts[i], cuts[i + 1] + 1) for i in range(count)]
    cuts = [round(i * size / count) for i in range(count + 1)]
    return [(cuts[i], cuts[i + 1]) for i in range(count)]


def tile_name(stem, i, j):
    """Tile i (column) and j (row) of the grid, as engines name them."""
    return f"{stem}_x{i}_y{j}.png"


def manifest(names, columns, rows, source, shared, height_range, vrt_name):
    """The grid's JSON description."""
    tiles = [{"file": names[(i, j)], "x": i, "y": j, "left": columns[i][0], "top": rows[j][0],
              "width": columns[i][1] - columns[i][0], "height": rows[j][1] - rows[j][0]}
             for j in range(len(rows)) for i in range(len(columns))]
    return json.dumps({
        "columns": len(columns), "rows": len(rows),
        "width": columns[-1][1], "height": rows[-1][1],
        "shared_border": shared,
        "pixel_size": list(source.spacing), "pixel_size_units": "elevation units",
        "metres_per_unit": None if source.scale == 1.0 and source.geotransform is None else 1 / source.scale,
        "geotransform": list(source.geotransform) if source.geotransform else None,
        "projection": source.projection,
        "height_range": list(height_range) if height_range else None,
        "mosaic": vrt_name,
        "tiles": tiles,
    }, indent=2) + "\n"


def vrt(names, columns, rows, width, height, geotransform, projection):
    """A GDAL VRT that mosaics the tiles (beside it) into one RGB raster."""
    from xml.sax.saxutils import escape

    lines = [f'<VRTDataset rasterXSize="{width}" rasterYSize="{height}">']
    if projection:
        lines.append(f"  <SRS>{escape(projection)}</SRS>")
    if geotransform:
        lines.append("  <GeoTransform>" + ", ".join(repr(float(v)) for v in geotransform) + "</GeoTransform>")
    for band, colour in enumerate(("Red", "Green", "Blue"), start=1):
        lines.append(f'  <VRTRasterBand dataType="Byte" band="{band}">')
        lines.append(f"    <ColorInterp>{colour}</ColorInterp>")
        for j, (top, bottom) in enumerate(rows):
            for i, (left, right) in enumerate(columns):
                w, h = right - left, bottom - top
                lines += [
                    "    <SimpleSource>",
                    f'      <SourceFilename relativeToVRT="1">{escape(names[(i, j)])}</SourceFilename>',
                    f"      <SourceBand>{band}</SourceBand>",
                    f'      <SrcRect xOff="0" yOff="0" xSize="{w}" ySize="{h}"/>',
                    f'      <DstRect xOff="{left}" yOff="{top}" xSize="{w}" ySize="{h}"/>',
                    "    </SimpleSource>"]
        lines.append("  </VRTRasterBand>")
    lines.append("</VRTDataset>")
    return "\n".join(lines) + "\n"


def free_bytes(path):
    """Free space on the file system that `path` is written to, or None if unknown."""
    try:
        st = os.statvfs(os.path.dirname(os.path.abspath(path)) or ".")
    except OSError:
        return None
    return st.f_bavail * st.f_frsize
