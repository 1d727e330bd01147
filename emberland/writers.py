"""The commands' outputs, written as their parts come: one PNG of any size (or one
for each area of a grid), a tiled compressed GeoTIFF, a grid's manifest and VRT
mosaic, and an animated GIF frame by frame.

A PNG is one zlib stream, compressed in independent stripes on many threads: each
stripe of rows is a raw deflate stream ended by a sync flush (so that the next one
may follow), its Adler-32 checksum combined into the stream's. Its first row is
filtered by the left neighbours ("sub"), the others by the row above ("up"), so a
stripe needs nothing of the one before. Decoders see one standard stream."""
import contextlib
import io
import json
import struct
import threading
import zlib

import numpy as np

from . import gdal_messages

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


def compress_rows(pixels, level=DEFAULT_PNG_LEVEL, last=False):
    """The rows of an H x W x C uint8 block (C bytes a pixel: 3 for RGB, 4 for RGBA,
    1 for grey, 2 for 16-bit grey stored high byte first), filtered and deflated as
    one stripe of a PNG stream (ended with a sync flush, or finished when `last`)."""
    step = pixels.shape[2] if pixels.ndim == 3 else 1
    rows = pixels.reshape(pixels.shape[0], -1)
    filtered = np.empty((rows.shape[0], rows.shape[1] + 1), np.uint8)
    filtered[0, 0] = 1  # sub: each byte less the one of the pixel to its left
    filtered[0, 1:1 + step] = rows[0, :step]
    np.subtract(rows[0, step:], rows[0, :-step], out=filtered[0, 1 + step:])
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


# PNG colour types
GREY, RGB, RGBA = 0, 2, 6


class PngWriter:
    """A PNG of `width` x `height` pixels (`depth` bits a channel, colour type
    `colour`), written to the open file `out` as its stripes are appended in order;
    `close()` ends it."""

    def __init__(self, out, width, height, depth=8, colour=RGB):
        self.out, self.width, self.height = out, width, height
        self._adler, self._rows = 1, 0
        out.write(b"\x89PNG\r\n\x1a\n")
        out.write(_chunk(b"IHDR", struct.pack(">IIBBBBB", width, height, depth, colour, 0, 0, 0)))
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


# A GeoTIFF's compressions: GDAL's codec, the creation option of its level, the
# level. Each with the horizontal predictor, at about one cost: GDAL's DEFLATE is
# libdeflate's, whose levels 2 to 4 take what its level 1 takes (a greedier parser
# of its own) and make a texture a quarter to a third smaller; ZSTD at 4 and LZW
# come out a few per cent larger than DEFLATE at 3.
TIFF_COMPRESSIONS = {"deflate": ("DEFLATE", "ZLEVEL", 3), "zstd": ("ZSTD", "ZSTD_LEVEL", 4),
                     "lzw": ("LZW", None, None)}
DEFAULT_TIFF_COMPRESSION = "deflate"
# GDAL's COG driver makes the overviews from the baked GeoTIFF, read back, and
# compresses it all again: beyond a few threads that is little faster, and each
# thread holds blocks of its own (on 8192^2, 4 threads 1.6 s and 170 MB, 15 threads
# 1.4 s and 340 MB).
COG_THREADS = 4


def _compression_options(compression, level_option):
    codec, level_name, level = TIFF_COMPRESSIONS[compression]
    options = [f"COMPRESS={codec}"]
    if level_name:
        options.append(f"{level_option or level_name}={level}")
    return options


def cog_options(compression, threads):
    """GDAL's COG creation options for a texture compressed with `compression`: its
    blocks and overviews (colours averaged) as TiffWriter's."""
    return _compression_options(compression, "LEVEL") + [
        "PREDICTOR=YES", f"BLOCKSIZE={TiffWriter.BLOCK}", "OVERVIEW_RESAMPLING=AVERAGE", "BIGTIFF=IF_SAFER",
        f"NUM_THREADS={min(COG_THREADS, int(threads))}"]


class _GdalFile:
    """A dataset being written; its failures raised afresh, its close checked."""

    def __init__(self, gdal, dataset):
        self._gdal, self._ds = gdal, dataset

    def _call(self, method, *args, **options):
        """A method of the dataset; its failure raised afresh, so that the traceback
        holds no reference to the dataset (whose last one, dropped later, would
        close it with exceptions on)."""
        try:
            getattr(self._ds, method)(*args, **options)
            return
        except RuntimeError as err:
            failure = str(err)
        raise RuntimeError(failure)

    def close(self):
        """Writes what is left; a failure (the disk full at the last block or at the
        directory) is raised, not lost in the dataset's destructor."""
        if self._ds is not None:
            self._call("FlushCache")
            failure = self._release()
            if failure:
                raise RuntimeError(failure)

    def abandon(self):
        self._release()

    def _release(self):
        """Closes the dataset; GDAL's error on closing it, or None. The bindings raise
        an error of a destructor where no one can catch it (it is printed instead),
        so exceptions are off while it runs and its error is read back."""
        ds, self._ds = self._ds, None
        if ds is None:
            return None
        self._gdal.DontUseExceptions()
        self._gdal.PushErrorHandler("CPLQuietErrorHandler")  # read back, not printed
        try:
            self._gdal.ErrorReset()
            del ds
            failed = self._gdal.GetLastErrorType() >= self._gdal.CE_Failure
            return self._gdal.GetLastErrorMsg() or "GDAL failed" if failed else None
        finally:
            self._gdal.PopErrorHandler()
            gdal_messages.exceptions_on(self._gdal)


class TiffWriter(_GdalFile):
    """A tiled, compressed RGB GeoTIFF written block by block, through one handle
    behind a lock; GDAL compresses the blocks (`compression` one of
    TIFF_COMPRESSIONS) on `threads` threads (one: in the writing thread)."""

    BLOCK = 512

    def __init__(self, gdal, path, width, height, geotransform, projection, threads, channels=3,
                 compression=DEFAULT_TIFF_COMPRESSION):
        options = ["TILED=YES", f"BLOCKXSIZE={self.BLOCK}", f"BLOCKYSIZE={self.BLOCK}",
                   *_compression_options(compression, None), "PREDICTOR=2", "INTERLEAVE=PIXEL",
                   "BIGTIFF=IF_SAFER", f"NUM_THREADS={threads}", "PHOTOMETRIC=RGB"]
        if channels == 4:
            options.append("ALPHA=YES")
        self.channels = channels
        driver = gdal.GetDriverByName("GTiff")
        super().__init__(gdal, driver.Create(path, width, height, channels, gdal.GDT_Byte, options=options))
        if geotransform is not None:
            self._ds.SetGeoTransform(geotransform)
        if projection:
            self._ds.SetProjection(projection)
        self._lock = threading.Lock()

    def write(self, rgb, top, left):
        rows, cols = rgb.shape[:2]
        data = np.ascontiguousarray(rgb)
        with self._lock:
            self._call("WriteRaster", left, top, cols, rows, data, cols, rows,  # the array's buffer, no copy
                       band_list=list(range(1, self.channels + 1)), buf_pixel_space=self.channels,
                       buf_line_space=self.channels * cols, buf_band_space=1)


# 32-bit float heights: the format's GDAL driver and its creation options.
FLOAT_HEIGHTS = {"exr": ("EXR", ["PIXEL_TYPE=FLOAT", "COMPRESSION=ZIP"])}


class FloatRowsWriter(_GdalFile):
    """A one-band 32-bit float raster of `driver` (a key of FLOAT_HEIGHTS), written
    by GDAL as the stripes of its rows are appended in order, top to bottom; the
    stripes' `data` are the rows' little-endian floats. Where the file `out` is open,
    GDAL writes it afresh by its name. GDAL's failures are raised as OSError, as a
    file's are."""

    def __init__(self, gdal, driver, out, width, height):
        name, options = FLOAT_HEIGHTS[driver]
        try:
            dataset = gdal.GetDriverByName(name).Create(out.name, width, height, 1, gdal.GDT_Float32,
                                                        options=options)
        except RuntimeError as err:
            dataset, failure = None, str(err)
        else:
            failure = f"GDAL's {name} driver cannot write it"
        if dataset is None:
            raise OSError(failure)
        super().__init__(gdal, dataset)
        self.width, self.height, self._rows = width, height, 0

    def append(self, stripe, rows):
        try:
            self._call("WriteRaster", 0, self._rows, self.width, rows, stripe.data,
                       buf_type=self._gdal.GDT_Float32)
        except RuntimeError as err:
            self.abandon()
            raise OSError(str(err)) from None
        self._rows += rows

    def close(self):
        if self._rows != self.height:
            self.abandon()
            raise ValueError(f"raster of {self.height} rows given {self._rows}")
        try:
            super().close()
        except RuntimeError as err:
            raise OSError(str(err)) from None


class RawWriter:
    """A headerless file of rows (a 16-bit height map's .r16), written as the stripes
    of its rows are appended in order; the stripes' `data` are the rows' bytes.
    `flipped`: the rows stored last first, each stripe reversed into its place from
    the end of the file (`out` seekable)."""

    def __init__(self, out, width, height, flipped=False):
        self.out, self.height, self._rows = out, height, 0
        self._flipped = flipped

    def append(self, stripe, rows):
        if self._flipped and rows:
            row_bytes = len(stripe.data) // rows
            self.out.seek((self.height - self._rows - rows) * row_bytes)
            self.out.write(np.frombuffer(stripe.data, np.uint8).reshape(rows, row_bytes)[::-1].tobytes())
        else:
            self.out.write(stripe.data)
        self._rows += rows

    def close(self):
        if self._rows != self.height:
            raise ValueError(f"raw image of {self.height} rows given {self._rows}")


class PngSequence:
    """One PNG for each area (top, bottom, left, right) of the terrain, in turn, each
    written to its output as the stripes of its rows are added in order; `make`
    starts each file's writer (PNG, RGB 8-bit by default)."""

    def __init__(self, outputs, areas, make=PngWriter):
        self._make = make
        self._files = iter(zip(outputs, areas))
        self.output = outputs[0]  # the one being written
        self._writer = None
        self._rows = 0
        self._file = contextlib.ExitStack()

    def add(self, stripe, rows):
        if self._writer is None:
            self.output, (top, bottom, left, right) = next(self._files)
            out = self._file.enter_context(self.output.writing())
            self._writer = self._make(out, right - left, bottom - top)
            self._rows = bottom - top
        self._writer.append(stripe, rows)
        self._rows -= rows
        if self._rows == 0:
            self._writer.close()
            self._writer = None
            self._file.close()

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self._file.close()
        return False


def manifest(names, columns, rows, source, shared, height_range, vrt_name, layers=None):
    """The grid's JSON description; `layers` what a bake of layers adds to it."""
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
        "height_unit": source.unit,
        "mosaic": vrt_name,
        "tiles": tiles,
        **(layers or {}),
    }, indent=2) + "\n"


def world_file(geotransform, left=0, top=0):
    """The world file of the pixels from column `left` and row `top` of a raster with
    `geotransform`: the pixel's steps, then the centre of its first pixel."""
    x0, dx, rx, y0, ry, dy = geotransform
    x = x0 + (left + 0.5) * dx + (top + 0.5) * rx
    y = y0 + (left + 0.5) * ry + (top + 0.5) * dy
    return "".join(f"{v!r}\n" for v in (float(dx), float(ry), float(rx), float(dy), x, y))


def side_file(projection):
    """GDAL's side file (.aux.xml) with a raster's coordinate system."""
    from xml.sax.saxutils import escape

    srs = f"  <SRS>{escape(projection)}</SRS>\n" if projection else ""
    return f"<PAMDataset>\n{srs}</PAMDataset>\n"


def vrt(names, columns, rows, width, height, geotransform, projection, channels=3):
    """A GDAL VRT that mosaics the tiles (beside it) into one RGB (or RGBA) raster."""
    from xml.sax.saxutils import escape

    lines = [f'<VRTDataset rasterXSize="{width}" rasterYSize="{height}">']
    if projection:
        lines.append(f"  <SRS>{escape(projection)}</SRS>")
    if geotransform:
        lines.append("  <GeoTransform>" + ", ".join(repr(float(v)) for v in geotransform) + "</GeoTransform>")
    for band, colour in enumerate(("Red", "Green", "Blue", "Alpha")[:channels], start=1):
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


class GifWriter:
    """An animated GIF written frame by frame, so that an animation of any length
    needs the memory of two frames (Pillow's own writer holds every frame until
    the end). Frames are palette images of one size and palette; each frame
    after the first keeps only the box where it differs from the one before, and
    a frame equal to the one before lengthens that one's delay instead, as
    Pillow's writer does. Each frame is encoded by Pillow as a GIF of its own,
    whose blocks are joined here: the first one's header and palette serve all."""

    # A frame's delay is 16 bits of hundredths of a second.
    _LONGEST = 0xFFFF * 10

    def __init__(self, out, interval):
        self._out = out
        # GIF delays are counted in hundredths of a second.
        self._duration = max(20, round(interval * 100) * 10)
        # [frame, (pixels, palette), delay]: waits to see if the next frame is the same
        self._pending = None
        self._shown = None  # (pixels, palette) of the last frame written
        self._palette = None

    def add(self, frame):
        shown = (np.asarray(frame), frame.getpalette())
        if self._pending:
            if (np.array_equal(shown[0], self._pending[1][0]) and shown[1] == self._pending[1][1]
                    and self._pending[2] + self._duration <= self._LONGEST):
                self._pending[2] += self._duration
                return
            self._write(*self._pending)
        self._pending = [frame, shown, self._duration]

    def close(self):
        """Writes the last frame and the trailer; the file object stays open."""
        if self._pending:
            self._write(*self._pending)
            self._pending = None
        if self._shown is not None:
            self._out.write(b";")

    def _write(self, frame, shown, delay):
        if self._shown is None:
            data = _encode_gif(frame, duration=delay, loop=0)
            self._palette = _global_palette(data)
            self._out.write(data[:-1])  # all but the trailer
        else:
            if shown[1] == self._shown[1]:
                changed = shown[0] != self._shown[0]
                rows, cols = np.flatnonzero(changed.any(axis=1)), np.flatnonzero(changed.any(axis=0))
            else:  # new colours for every pixel
                rows, cols = np.arange(frame.height), np.arange(frame.width)
            # Nothing changed only where a delay overflowed: one pixel carries the rest.
            box = (int(cols[0]), int(rows[0]), int(cols[-1]) + 1, int(rows[-1]) + 1) if rows.size else (0, 0, 1, 1)
            data = _encode_gif(frame.crop(box), duration=delay)
            palette = _global_palette(data)
            blocks = bytearray(data[13 + len(palette):-1])
            image = _image_block(blocks)
            blocks[image + 1:image + 5] = struct.pack("<HH", *box[:2])
            if palette != self._palette:  # carried as the frame's own colour table
                blocks[image + 9] |= 0x80 | (data[10] & 7)
                blocks[image + 10:image + 10] = palette
            self._out.write(blocks)
        self._shown = shown


def _encode_gif(image, **options):
    buffer = io.BytesIO()
    image.save(buffer, format="GIF", optimize=False, interlace=False, **options)
    data = buffer.getvalue()
    if not (data[:6] == b"GIF89a" and data[-1:] == b";" and data[10] & 0x80):
        raise ValueError("unexpected GIF layout from Pillow")
    return data


def _global_palette(data):
    return data[13:13 + 3 * (2 << (data[10] & 7))]


def _image_block(blocks):
    """Where the image descriptor starts among `blocks` (extensions before it)."""
    pos = 0
    while blocks[pos] == 0x21:  # extension: introducer, label, sub-blocks
        pos += 2
        while blocks[pos]:
            pos += blocks[pos] + 1
        pos += 1
    if blocks[pos] != 0x2C:
        raise ValueError("unexpected GIF layout from Pillow")
    return pos
