# Particle effects, one frame per call. A particle is any object with the
# attributes below; the functions write new floats into posV and size and return
# the very sequence they were given. The module globals `time` (for time.clock)
# and `random` are looked up at every call, so a script may rebind them.
import builtins as __builtin__
import sys as sys
import time as time
from random import random as random
from typing import Any, Protocol, Sequence, SupportsFloat, TypeAlias, TypeVar


# Buffers (numpy arrays, array.array, memoryview): the protocol has a name only
# from 3.12 on.
if sys.version_info >= (3, 12):
    from collections.abc import Buffer as _Buffer
else:
    _Buffer: TypeAlias = Any

class _Particle(Protocol):
    @property
    def posV(self) -> Any: ...  # three items, read and assigned by index
    @property
    def speed(self) -> SupportsFloat: ...
    @property
    def lifetime(self) -> SupportsFloat: ...
    @property
    def createtime(self) -> SupportsFloat: ...
    @property
    def size(self) -> SupportsFloat: ...  # assigned a float

_PS = TypeVar("_PS", bound=Sequence[_Particle])

class _Point(Protocol):
    def __getitem__(self, index: int, /) -> SupportsFloat: ...

def c_multyVectorToPoint(px: Any, py: Any, pz: Any, ax: Any, ay: Any, az: Any, X: Any) -> list[float]:
    """
    add 3d vektor a to 3d point p X times
    """

def c_particleSysFire_recalc(ps: _PS, pfrin: SupportsFloat) -> _PS: ...
def c_particleSysExplosion_recalc(ps: _PS, pfrin: SupportsFloat, mainpos: _Point) -> _PS: ...
def c_particleSysBlood_recalc(ps: _PS, pfrin: SupportsFloat, mainpos: _Point) -> _PS: ...
def c_particleSysSmoke_recalc(ps: _PS, pfrin: SupportsFloat) -> _PS: ...

# The same effects on particle fields held in arrays (C-contiguous buffers):
# `pos` float32 n x 3 and, where the effect changes it, `size` float32 n are
# written in place; `draws` is None (random() is called 3 n times, in the order of
# the functions above) or a float64 n x 3 buffer of the values random() would
# have returned. New positions and sizes equal the functions above bit for bit.
def c_particleArrayFire_recalc(pos: _Buffer, speed: _Buffer, lifetime: _Buffer, createtime: _Buffer,
                               size: _Buffer, pfrin: SupportsFloat, draws: _Buffer | None = None) -> None: ...
def c_particleArraySmoke_recalc(pos: _Buffer, speed: _Buffer, lifetime: _Buffer, createtime: _Buffer,
                                size: _Buffer, pfrin: SupportsFloat, draws: _Buffer | None = None) -> None: ...
def c_particleArrayExplosion_recalc(pos: _Buffer, speed: _Buffer, lifetime: _Buffer, createtime: _Buffer,
                                    size: _Buffer, pfrin: SupportsFloat, mainpos: _Point,
                                    draws: _Buffer | None = None) -> None: ...
def c_particleArrayBlood_recalc(pos: _Buffer, speed: _Buffer, lifetime: _Buffer, createtime: _Buffer,
                                size: _Buffer, pfrin: SupportsFloat, mainpos: _Point,
                                draws: _Buffer | None = None) -> None: ...
