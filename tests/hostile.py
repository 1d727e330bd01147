"""Hostile objects for the hardening checks: what a buggy or malicious game script
can hand the modules. Shared by the property tests and the leak hunt, so it needs
nothing beyond the standard library."""

import contextlib


class Boom(Exception):
    """Raised by hostile objects: an error of the script's own making, which the
    modules must pass on unchanged."""


def boom(*_args):
    raise Boom()


class Particle:
    """A well-behaved particle, as game scripts make them."""

    def __init__(self, pos=(0.0, 0.0, 0.0), speed=1.0, lifetime=2.0, createtime=0.0, size=1.0):
        self.posV = list(pos)
        self.speed = speed
        self.lifetime = lifetime
        self.createtime = createtime
        self.size = size

    def fields(self):
        """What the particle functions write, as (item objects of posV, size object)."""
        return (tuple(self.posV), self.size)


# --- numbers ------------------------------------------------------------------

class FloatSub(float):
    """Behaves as its float value, but no fast path may take it for a float."""


class IntSub(int):
    pass


class IndexOnly:
    """Converts through __index__ only, as the float conversion allows."""

    def __init__(self, value):
        self.value = value

    def __index__(self):
        return self.value


class RaisingIndex:
    def __index__(self):
        raise Boom()


class RaisingFloat:
    def __float__(self):
        raise Boom()


class WrongFloat:
    """__float__ returning something that is not a float."""

    def __init__(self, result):
        self.result = result

    def __float__(self):
        return self.result


class RaisingArithmetic(float):
    """A float whose every arithmetic operation and comparison raises."""

    __add__ = __radd__ = __sub__ = __rsub__ = __mul__ = __rmul__ = boom
    __truediv__ = __rtruediv__ = __pow__ = __rpow__ = __neg__ = boom
    __lt__ = __gt__ = __le__ = __ge__ = boom


class OddArithmetic(float):
    """A float whose arithmetic answers with objects that are not numbers."""

    def _odd(self, *_args):
        return "odd"

    __add__ = __radd__ = __sub__ = __rsub__ = __mul__ = __rmul__ = _odd
    __truediv__ = __rtruediv__ = __pow__ = __rpow__ = __neg__ = _odd


# --- sequences and attribute records ---------------------------------------------

class FailingList(list):
    """A list whose item access or assignment raises at the chosen indexes."""

    def __init__(self, items, get_fails=(), set_fails=()):
        super().__init__(items)
        self.get_fails = set(get_fails)
        self.set_fails = set(set_fails)

    def __getitem__(self, i):
        if i in self.get_fails:
            raise Boom()
        return super().__getitem__(i)

    def __setitem__(self, i, v):
        if i in self.set_fails:
            raise Boom()
        super().__setitem__(i, v)


class AttributeTrap:
    """Answers every attribute with the same reply: a value, or a raise."""

    def __init__(self, reply=None, raises=False):
        object.__setattr__(self, "_reply", reply)
        object.__setattr__(self, "_raises", raises)

    def __getattr__(self, name):
        if self._raises:
            raise Boom()
        return self._reply

    def __setattr__(self, name, value):
        if self._raises:
            raise Boom()


class SizeLocked(Particle):
    """A particle whose size cannot be set."""

    def __setattr__(self, name, value):
        if name == "size" and "size" in self.__dict__:
            raise Boom()
        super().__setattr__(name, value)


# --- replacing module globals --------------------------------------------------------

_MISSING = object()


@contextlib.contextmanager
def rebound(module, **names):
    """Rebinds module globals for the duration; a value of None deletes the name."""
    saved = {name: module.__dict__.get(name, _MISSING) for name in names}
    try:
        for name, value in names.items():
            if value is None:
                module.__dict__.pop(name, None)
            else:
                setattr(module, name, value)
        yield
    finally:
        for name, value in saved.items():
            if value is _MISSING:
                module.__dict__.pop(name, None)
            else:
                setattr(module, name, value)


class Clock:
    """A stand-in for the time module: `clock` is the given callable."""

    def __init__(self, clock):
        self.clock = clock
