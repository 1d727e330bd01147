"""The same rules as the native functions, written the way a game script did before
the modules existed: ordinary floats, the particle objects' own attributes, three
random() draws per particle and one clock call per call. These are what the native
functions have to beat; they are not meant to reproduce the single-precision results.
"""
import time
from math import cos, sin, sqrt
from random import random


def multyVectorToPoint(px, py, pz, ax, ay, az, X):
    return [px + ax * X, py + ay * X, pz + az * X]


def particleSysFire_recalc(ps, pfrin):
    time.clock()
    shrink = 1.0 - pfrin * 0.7
    for p in ps:
        jx = 0.1 + (random() - 0.5) * 0.2
        jy = 0.1 + (random() - 0.5) * 0.2
        jz = 0.1 + (random() - 0.5) * 0.2
        step = p.speed * pfrin
        pos = p.posV
        pos[0] = (0.3 + jx) * step + pos[0]
        pos[1] = (1.0 + jy) * step + pos[1]
        pos[2] = jz * step + pos[2]
        p.size = shrink * p.size
    return ps


def particleSysSmoke_recalc(ps, pfrin):
    time.clock()
    for p in ps:
        jx = 0.1 + (random() - 0.5) * 0.4
        jy = 0.1 + (random() - 0.5) * 0.4
        jz = 0.1 + (random() - 0.5) * 0.4
        step = p.speed * pfrin
        pos = p.posV
        pos[0] = jx * step + pos[0]
        pos[1] = (1.0 + jy) * step + pos[1]
        pos[2] = jz * step + pos[2]
        if p.size < 1.0:
            p.size = p.size * 1.005
    return ps


def _outward(p, mainpos):
    pos = p.posV
    dx = pos[0] - mainpos[0]
    dy = pos[1] - mainpos[1]
    dz = pos[2] - mainpos[2]
    dist = sqrt(dx * dx + dy * dy + dz * dz)
    return pos, dx / dist, dy / dist, dz / dist


def particleSysExplosion_recalc(ps, pfrin, mainpos):
    now = time.clock()
    shrink = 1.0 - pfrin * 0.7
    for p in ps:
        pos, dx, dy, dz = _outward(p, mainpos)
        age = (now - p.createtime) / p.lifetime
        fall = -p.speed * age if age > 0.5 else 0.0
        step = p.speed * pfrin
        pos[0] = dx * 3.5 * random() * step + pos[0]
        pos[1] = (fall + dy * 3.5 * random()) * step + pos[1]
        pos[2] = dz * 3.5 * random() * step + pos[2]
        p.size = shrink * p.size
    return ps


def particleSysBlood_recalc(ps, pfrin, mainpos):
    now = time.clock()
    for p in ps:
        pos, dx, dy, dz = _outward(p, mainpos)
        age = (now - p.createtime) / p.lifetime
        step = p.speed * pfrin
        pos[0] = 0.5 * dx * random() * step + pos[0]
        pos[1] = (age * -5.0 + 0.25 * dy * random()) * step + pos[1]
        pos[2] = 0.5 * dz * random() * step + pos[2]
    return ps


def dot(a, b):
    return a[0] * b[0] + a[1] * b[1] + a[2] * b[2]


_DEG = 3.1415927 / 180.0


def MapPixel(h, normal, dlight, terrains):
    """y is up; x is the horizontal axis at azimuth 0, z the one at azimuth 90."""
    nx, slope, nz = normal[0], normal[1], normal[2]
    horizontal = nx * nx + nz * nz
    if horizontal > 0.00001:
        horizontal = 1.0 / sqrt(horizontal)
    contributions = []
    total = 0.0
    for t in terrains:
        weight = 1.0
        azimuth = t.skewAzimuth * _DEG
        facing = (nx * cos(azimuth) + nz * sin(azimuth)) * horizontal
        top = t.elv_max + t.skew * facing
        bottom = t.elv_min + t.skew * facing
        fade = t.release
        if top + fade < h or bottom - fade > h:
            continue
        if top < h:
            weight = 1 - (h - top) / float(fade)
        if bottom > h:
            weight = 1 - (bottom - h) / float(fade)
        slope_fade = sin(t.sloperelease * _DEG)
        lower = cos(t.slopeMin * _DEG)
        upper = cos(t.slopeMax * _DEG)
        if lower > upper:
            lower, upper = upper, lower
        if slope < lower - slope_fade or slope > upper + slope_fade:
            continue
        if slope > upper:
            weight = weight - (slope - upper) / slope_fade
        if slope < lower:
            weight = weight - (lower - slope) / slope_fade
        contributions.append((t.r, t.g, t.b, weight))
        total = total + weight
    light = -dot(normal, dlight)
    if light < 0:
        light = 0
    if light > 1:
        light = 1
    light = light + 0.1
    red = green = blue = 0.0
    for r, g, b, weight in contributions:
        share = weight / total
        red = red + r * share
        green = green + g * share
        blue = blue + b * share
    return [red * light * 255, green * light * 255, blue * light * 255]
