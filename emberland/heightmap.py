"""Height maps for the baker: read from a greyscale image or grown from a seed,
and the unit surface normal of every pixel."""
import concurrent.futures
import contextlib
import os
import threading

import numpy as np
from PIL import Image

from .cli import CommandError, require_memory

# Full scale of the integer pixel formats a greyscale PNG can hold.
_FULL_SCALE = {"1": 1, "L": 255, "I;16": 65535, "I;16L": 65535, "I;16B": 65535, "I;16N": 65535,
               # Pillow opens 16-bit greyscale PNGs as 32-bit "I".
               "I": 65535}
_COLOUR_MODES = {"LA", "P", "PA", "RGB", "RGBA", "RGBX", "CMYK", "YCbCr", "La"}


# What reading one pixel holds at most: the decoded image, its array and the heights;
# for the levels alone, the decoded image, its array and the levels kept.
LOAD_BYTES_PER_PIXEL = 16
LEVELS_BYTES_PER_PIXEL = 10


@contextlib.contextmanager
def _sized_by_caller():
    """Pillow's own bound on an image's size (a warning, then an error) is replaced
    by the caller's, which knows what the pixels will need."""
    limit = Image.MAX_IMAGE_PIXELS
    Image.MAX_IMAGE_PIXELS = None
    try:
        yield
    finally:
        Image.MAX_IMAGE_PIXELS = limit


def load(path, bytes_per_pixel=LOAD_BYTES_PER_PIXEL):
    """The image at `path` as heights in 0..1 (float64), at the file's full precision.
    An image too large for `bytes_per_pixel` (what the caller holds per pixel, at
    least the reading's own) in the memory available is refused from its header,
    before it is decoded."""
    pixels, full_scale = load_levels(path, max(bytes_per_pixel, LOAD_BYTES_PER_PIXEL))
    return pixels.astype(np.float64) / full_scale


def load_levels(path, bytes_per_pixel=LEVELS_BYTES_PER_PIXEL):
    """The image at `path` as its grey levels as stored (8 or 16 bits; colour images
    made grey) and the level of white, refused from its header as load() does."""
    try:
        with _sized_by_caller(), Image.open(path) as image:
            width, height = image.size
            require_memory(width * height * max(bytes_per_pixel, LEVELS_BYTES_PER_PIXEL),
                           f"cannot read height map {path}: a {width}x{height} image")
            image.load()
            if image.mode in _COLOUR_MODES:
                image = image.convert("L")
            if image.mode not in _FULL_SCALE:
                raise CommandError(f"cannot read height map {path}: unsupported pixel format {image.mode}")
            full_scale = _FULL_SCALE[image.mode]
            pixels = np.asarray(image)
    except FileNotFoundError:
        raise CommandError(f"cannot read height map {path}: no such file") from None
    except CommandError:
        raise
    except OSError as err:
        raise CommandError(f"cannot read height map {path}: {err.strerror or err}") from None
    except (SyntaxError, ValueError, EOFError, Image.DecompressionBombError) as err:
        raise CommandError(f"cannot read height map {path}: {err}") from None
    if pixels.min(initial=0) < 0 or pixels.max(initial=0) > full_scale:
        raise CommandError(f"cannot read height map {path}: values outside 0..{full_scale}")
    if pixels.dtype == np.int32:  # how Pillow holds 16-bit grey: two bytes are enough
        pixels = pixels.astype(np.uint16)
    return pixels, full_scale


def fractal(height, width, seed):
    """A deterministic height field in 0..1: octaves of smoothly interpolated random
    grids, each twice as fine and a little under half as strong as the one before,
    squared so that valleys are wide and peaks narrow."""
    field = Fractal(height, width, seed)
    return field.window(0, height, 0, width)


class Fractal:
    """The fractal height field, computed a window at a time: each window has the
    values of the whole field there. The grids' random numbers are drawn where the
    window needs them (the generator jumps ahead to them), and the range the field is
    scaled by is found once, over every window, when first needed."""

    def __init__(self, height, width, seed, rows_at_once=None):
        self.shape = (height, width)
        self.seed = seed
        # The range is found in parts of about 128K pixels: a few MB of temporaries each.
        self._rows_at_once = rows_at_once or max(1, (1 << 17) // width)
        self._range = None
        self._lock = threading.Lock()
        self.octaves = _octaves(height, width)

    def _total(self, top, bottom, left, right):
        total = np.zeros((bottom - top, right - left))
        for grid_rows, grid_cols, amplitude, drawn, (r, tr), (c, tc) in self.octaves:
            r, tr, c, tc = r[top:bottom], tr[top:bottom], c[left:right], tc[left:right]
            first, last = int(r.min()), int(r.max()) + 2
            bits = np.random.PCG64(self.seed)
            bits.advance(drawn + first * grid_cols)
            grid = np.random.Generator(bits).random((last - first, grid_cols))
            total += amplitude * _upsample(grid, r - first, tr, c, tc)
        return total

    def range(self):
        """The lowest and highest value of the unscaled field (found on every core)."""
        with self._lock:
            if self._range is None:
                height, width = self.shape

                def extremes(top):
                    part = self._total(top, min(height, top + self._rows_at_once), 0, width)
                    return part.min(), part.max()

                with concurrent.futures.ThreadPoolExecutor(os.cpu_count() or 1) as pool:
                    parts = list(pool.map(extremes, range(0, height, self._rows_at_once)))
                self._range = (min(p[0] for p in parts), max(p[1] for p in parts))
        return self._range

    def __getstate__(self):
        # The octaves' axes are megabytes for a large field, and every task of a bake on
        # a cluster carries its source: they are made again where it is unpickled.
        state = dict(self.__dict__)
        del state["_lock"], state["octaves"]
        return state

    def __setstate__(self, state):
        self.__dict__.update(state)
        self._lock = threading.Lock()
        self.octaves = _octaves(*self.shape)

    def window(self, top, bottom, left, right):
        """Heights in 0..1 of rows [top, bottom) and columns [left, right)."""
        low, high = self.range()
        total = self._total(top, bottom, left, right)
        return ((total - low) / (high - low)) ** 2 if high > low else np.zeros_like(total)


def _octaves(height, width):
    """(grid rows, grid cols, amplitude, first draw, row axis, col axis) of each octave."""
    octaves = []
    longest = max(height, width)
    cells, amplitude, drawn = 2, 1.0, 0
    while True:
        rows = max(1, round(cells * height / longest))
        cols = max(1, round(cells * width / longest))
        octaves.append((rows + 1, cols + 1, amplitude, drawn, _axis(rows, height), _axis(cols, width)))
        drawn += (rows + 1) * (cols + 1)
        if cells >= longest / 2:
            return octaves
        cells, amplitude = cells * 2, amplitude * 0.4


def _axis(n_cells, n_pixels):
    position = np.linspace(0.0, n_cells, n_pixels, endpoint=False) + 0.5 * n_cells / n_pixels
    index = np.minimum(position.astype(int), n_cells - 1)
    t = position - index
    return index, t * t * (3.0 - 2.0 * t)


def _upsample(grid, r, tr, c, tc):
    tr, tc = tr[:, None], tc[None, :]
    top = grid[r][:, c] * (1 - tc) + grid[r][:, c + 1] * tc
    bottom = grid[r + 1][:, c] * (1 - tc) + grid[r + 1][:, c + 1] * tc
    return top * (1 - tr) + bottom * tr


def normals(heights, pixel_size):
    """Unit normals (H x W x 3, y up) of the surface y = heights, with columns along
    x and rows along z, `pixel_size` apart (a number, or the distances along columns
    and along rows). A height that is not finite is no data: beside it the slope is
    taken on the other side, as at the edges."""
    along_x, along_z = (pixel_size, pixel_size) if np.ndim(pixel_size) == 0 else pixel_size
    dz = _slope(heights, 0, along_z)
    dx = _slope(heights, 1, along_x)
    n = np.stack([-dx, np.ones_like(heights), -dz], axis=-1)
    with np.errstate(invalid="ignore"):  # no normal where there is no height
        n /= np.linalg.norm(n, axis=-1, keepdims=True)
    return n


def _slope(heights, axis, spacing):
    if np.isfinite(heights).all():
        if heights.shape[axis] < 2:
            return np.zeros_like(heights)
        return np.gradient(heights, spacing, axis=axis)
    # numpy.gradient's differences, each taken where its heights exist.
    h = np.moveaxis(heights, axis, 0)
    none = np.full_like(h[:1], np.nan)
    before, after = np.concatenate([none, h[:-1]]), np.concatenate([h[1:], none])
    has_before, has_after = np.isfinite(before), np.isfinite(after)
    with np.errstate(invalid="ignore"):
        slope = np.where(has_before & has_after, (after - before) / (2.0 * spacing),
                         np.where(has_after, (after - h) / spacing,
                                  np.where(has_before, (h - before) / spacing, 0.0)))
    return np.moveaxis(slope, 0, axis)
