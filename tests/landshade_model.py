"""An independent model of landshade.c_MapPixel's arithmetic in plain Python: the
interpreter's own arithmetic on the same objects, single precision where the pixel
holds a value in single precision (y up, x at azimuth 0, z at azimuth 90)."""

import math
import struct


def f32(x):
    """x rounded to single precision, as a float."""
    return struct.unpack("f", struct.pack("f", x))[0]


PI = f32(math.pi)


def map_pixel(h, normal, dlight, terrains, cos=math.cos, sin=math.sin, sqrt=math.sqrt):
    (red, green, blue), _ = blend(h, normal, terrains, cos, sin, sqrt)
    light = -(normal[0] * dlight[0] + normal[1] * dlight[1] + normal[2] * dlight[2])
    if light < 0:
        light = 0
    if light > 1:
        light = 1
    light = light + 0.1
    return [f32(red * light) * 255, f32(green * light) * 255, f32(blue * light) * 255]


def blend(h, normal, terrains, cos=math.cos, sin=math.sin, sqrt=math.sqrt):
    """The kinds' colours blended before the light, and each kind's share of the blend
    (0 for a kind that does not contribute). ZeroDivisionError where contributing
    kinds' weights add up to zero."""
    slope = f32(normal[1])
    horizontal = f32(normal[0] * normal[0] + normal[2] * normal[2])
    if horizontal > 0.00001:
        horizontal = f32(1.0 / sqrt(horizontal))
    total = 0.0
    contributions = []
    for index, t in enumerate(terrains):
        weight = 1.0
        top, bottom = t.elv_max, t.elv_min
        az_cos = cos(t.skewAzimuth * PI / 180.0)
        az_sin = sin(t.skewAzimuth * PI / 180.0)
        facing = (normal[0] * az_cos + normal[2] * az_sin) * horizontal
        top = top + t.skew * facing
        bottom = bottom + t.skew * facing
        fade = t.release
        if top + fade < h or bottom - fade > h:
            continue
        if top < h:
            weight = 1 - (h - top) / float(fade)
        if bottom > h:
            weight = 1 - (bottom - h) / float(fade)
        slope_fade = cos(PI / 2.0 - t.sloperelease * PI / 180.0)
        lower = cos(t.slopeMin * PI / 180.0)
        upper = cos(t.slopeMax * PI / 180.0)
        if lower > upper:
            lower, upper = upper, lower
        if slope < lower - slope_fade or slope > upper + slope_fade:
            continue
        if slope > upper:
            weight = weight - (slope - upper) / float(slope_fade)
        if slope < lower:
            weight = weight - (lower - slope) / float(slope_fade)
        contributions.append((index, t.r, t.g, t.b, weight))
        total = f32(total + weight)
    red = green = blue = 0.0
    shares = [0.0] * len(terrains)
    for index, r, g, b, weight in contributions:
        share = weight / total
        shares[index] = share
        red = f32(red + r * share)
        green = f32(green + g * share)
        blue = f32(blue + b * share)
    return (red, green, blue), shares


class Kind:
    """A terrain lookalike: plain attributes, as the constructor would set them."""

    def __init__(self, elv, skew, slope, rgb, release=1):
        self.elv_min, self.elv_max = elv
        self.skewAzimuth, self.skew = skew
        self.slopeMin, self.slopeMax, self.sloperelease = slope
        self.release = release
        self.r, self.g, self.b = rgb


def random_kind(rng):
    """A terrain kind with random bands and fades, ints and floats mixed."""
    def number(lo, hi):
        return rng.randint(lo, hi) if rng.random() < 0.3 else rng.uniform(lo, hi)

    low = number(-5, 20)
    return Kind([low, low + number(0, 15)], [number(0, 360), number(-2, 2)],
                [number(0, 90), number(0, 180), number(1, 30)],
                [rng.random(), rng.random(), number(0, 1)], release=number(1, 4))


def random_normal(rng, tilt=1.0):
    """A unit normal pointing upwards, tilted up to `tilt` (1: any upward direction)."""
    x, z = rng.uniform(-tilt, tilt), rng.uniform(-tilt, tilt)
    y = rng.uniform(0.05, 1.0)
    n = math.sqrt(x * x + y * y + z * z)
    return [x / n, y / n, z / n]
