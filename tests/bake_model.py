"""An in-memory model of the bake, apart from its code: the whole height field at
once, unit normals by numpy's central differences, every pixel coloured by
landshade.c_MapPixel, then rounded and clamped to 8 bits."""
import math

import numpy as np

import landshade

PRESETS = [landshade.grass, landshade.rock, landshade.snow]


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


def to_rgb8(texture):
    """Colours on 0..255 as 8-bit channels: rounded to the nearest integer (halves to
    even), then clamped to 0..255; a NaN becomes 0."""
    return np.clip(np.rint(np.nan_to_num(texture)), 0, 255).astype(np.uint8)


def colours(heights, spacing, light, terrains=PRESETS, nodata=(0, 0, 0), undefined=(0, 0, 0)):
    """c_MapPixel's colours (H x W x 3 float64) of `heights` (elevation units): `nodata`
    where a height is not finite, `undefined` where the kinds' weights add up to zero
    (None: c_MapPixel's ZeroDivisionError raised)."""
    h = np.asarray(heights, np.float64)
    n = normals(h, spacing)
    out = np.empty(h.shape + (3,))
    for (i, j), v in np.ndenumerate(h):
        if not math.isfinite(v):
            out[i, j] = nodata
            continue
        try:
            out[i, j] = landshade.c_MapPixel(float(v), n[i, j].tolist(), list(light), terrains)
        except ZeroDivisionError:
            if undefined is None:
                raise
            out[i, j] = undefined
    return out


def bake(heights, spacing, light, terrains=PRESETS, nodata=(0, 0, 0)):
    """The texture the bake writes of `heights`: 8-bit RGB."""
    return to_rgb8(colours(heights, spacing, light, terrains, nodata))
