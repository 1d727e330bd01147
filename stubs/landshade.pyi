# Terrain texture colouring. `terrain` records describe kinds of ground; c_MapPixel
# blends the kinds whose bands hold a pixel and lights the blend. The module
# globals `dot`, `sqrt`, `cos` and `sin` are looked up at every call.
import builtins as __builtin__
import sys as sys
from math import cos as cos, sin as sin, sqrt as sqrt
from typing import Any, Iterable, Protocol, TypeAlias

from Numeric import dot as dot

# Buffers (numpy arrays, array.array, memoryview): the protocol has a name only
# from 3.12 on.
if sys.version_info >= (3, 12):
    from collections.abc import Buffer as _Buffer
else:
    _Buffer: TypeAlias = Any

class _Vector(Protocol):
    # Three numeric items, read and assigned back by index (a list, not a tuple).
    def __getitem__(self, index: int, /) -> Any: ...
    def __setitem__(self, index: int, value: Any, /) -> None: ...

class terrain:
    elv_min: Any
    elv_max: Any
    skewAzimuth: Any
    skew: Any
    slopeMin: Any
    slopeMax: Any
    sloperelease: Any
    release: int
    r: Any
    g: Any
    b: Any
    def __init__(self, elv: Any, skew: Any, slope: Any, release: Any, rgb: Any) -> None:
        """elv = [min, max]; skew = [azimuth, amount]; slope = [min, max, fade] in
        degrees; rgb = [r, g, b] on 0..1; `release` is ignored (the fade is 1)."""

snow: terrain
grass: terrain
rock: terrain

def c_MapPixel(h: Any, normal: _Vector, dlight: _Vector, terrains: Iterable[Any]) -> list[float]:
    """[r, g, b] on 0..255, unclamped; `normal` has y up, `dlight` points from the light."""

class _Texture:
    # The result type of c_MapTexture (named "texture", not a module attribute):
    # an H x W x 3 buffer of float64, e.g. for numpy.asarray.
    def __buffer__(self, flags: int, /) -> memoryview: ...

def c_MapTexture(heights: _Buffer, normals: _Buffer, dlight: _Vector, terrains: Iterable[Any],
                 *, threads: int | None = None) -> _Texture:
    """c_MapPixel for every pixel of an H x W height buffer and its H x W x 3 normals
    (C-contiguous float32 or float64), equal to it bit for bit; computed on up to
    `threads` threads (default: every core; never more threads than cores)."""

def c_MapTile(heights: _Buffer, dlight: _Vector, terrains: Iterable[Any], out: _Buffer, *,
              spacing: float | tuple[float, float] = 1.0,
              halo: tuple[int, int, int, int] = (1, 1, 1, 1), scale: float = 1.0,
              nodata: tuple[float, float, float] = (0, 0, 0),
              undefined: tuple[float, float, float] | None = None,
              threads: int | None = None, albedo: _Buffer | None = None,
              weights: _Buffer | None = None, normals: _Buffer | None = None) -> tuple[int, int]:
    """One tile's texture into `out` (rows x cols x 3, uint8 or float64; rows may lie
    apart), from its float32/float64 heights times `scale` with a halo row or column
    on each side marked 1 in `halo` (top, bottom, left, right; 0: the terrain's edge).
    Normals from central differences `spacing` (along columns, along rows) apart,
    one-sided at the terrain's edges and beside heights that are not finite; colours
    as c_MapPixel gives them, in uint8 rounded half to even, clamped, NaN 0. Pixels
    without a finite height get `nodata`; pixels whose weights add up to zero raise
    ZeroDivisionError, or get `undefined` if given. Returns (nodata, undefined) counts.
    The same pass fills the layers given (each a buffer of its own, rows x cols x n):
    `albedo` (x 3, uint8 or float64) the kinds' blend before the light, put as the
    colour is; `weights` (x len(terrains), float32 or float64) each kind's weight over
    the weight total, 0 where it does not contribute; `normals` (x 3, float32 or
    float64) the unit normal the colour is lit with (x along columns, y up, z down the
    rows). Pixels without a height get `nodata` as albedo, no weight and the normal
    (0, 1, 0); pixels with `undefined` get it as albedo and no weight."""
