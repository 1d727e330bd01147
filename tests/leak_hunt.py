"""Reference-leak hunt in the manner of the interpreter's own `regrtest -R`.

Every public function is called on its success path and on each kind of failure,
first in a warm-up loop, then in measured rounds; the interpreter's total reference
count and its count of allocated memory blocks must not drift. Start-up failures
run in fresh interpreters, since a module starts up only until it once succeeds.

    PYTHONPATH=build-dbg/python python3.11-dbg tests/leak_hunt.py [name-filter]

Needs the debug interpreter (sys.gettotalrefcount) and modules built for it.
"""

import builtins
import faulthandler
import gc
import os
import subprocess
import sys
import types

import hostile  # beside this script, on its path
from hostile import Boom, Particle

WARMUP = 8  # rounds: enough for the interpreter's free lists to fill
ROUNDS = 4
CALLS = 25


def _rounds(once):
    for _ in range(WARMUP * CALLS):
        once()
    deltas = []
    for _ in range(ROUNDS):
        gc.collect()
        refs, blocks = sys.gettotalrefcount(), sys.getallocatedblocks()
        for _ in range(CALLS):
            once()
        gc.collect()
        deltas.append((sys.gettotalrefcount() - refs, sys.getallocatedblocks() - blocks))
    return deltas


_baseline = None


def measure(once):
    """Per round: (change of the total reference count, of the allocated blocks),
    less what the measuring itself adds (an empty call's changes)."""
    global _baseline
    if _baseline is None:
        _baseline = _rounds(lambda: None)
    return [(r - r0, b - b0) for (r, b), (r0, b0) in zip(_rounds(once), _baseline)]


def drifts(values, at_least=1):
    # As regrtest: a change in every round is a leak; a one-off is the interpreter's
    # own caches settling. A steady loss is an extra release.
    return all(v >= at_least for v in values) or all(v <= -at_least for v in values)


def expecting(call, error):
    """One call that must succeed (error None) or raise `error`."""

    def once():
        try:
            call()
        except Exception as e:  # noqa: BLE001 - checked right here
            if error is None or not isinstance(e, error):
                raise AssertionError(f"unexpected {type(e).__name__}: {e}") from e
        else:
            if error is not None:
                raise AssertionError(f"expected {error.__name__}, the call succeeded")

    return once


# --- the cases ---------------------------------------------------------------------
# Each case: (function, failure kind, zero-argument call, expected exception or None).

def particles(n=3, pos=None, **fields):
    return [Particle(pos=pos or (i + 1.0, 2.0 * i, 3), **fields) for i in range(n)]


def gen(items):
    return (p for p in items)


def emberfx_cases():
    import emberfx

    def vector(*args, **kw):
        return lambda: emberfx.c_multyVectorToPoint(*args, **kw)

    f = "c_multyVectorToPoint"
    yield f, "success", vector(1, 2, 3, 0.5, 0, -1, 2), None
    yield f, "success, generic arithmetic", vector(hostile.FloatSub(1), 2**70, 3, 0.5, 0, -1, 2), None
    yield f, "argument error", vector(1, 2, 3, 0.5, 0, -1), TypeError
    yield f, "argument error, keyword", vector(1, 2, 3, 0.5, 0, -1, Y=2), TypeError
    yield f, "conversion failure", vector([0], 0, 0, [1], 0, 0, 2), TypeError
    yield f, "conversion failure, overflow", vector(10**400, 0, 0, 0, 0, 0, 0), OverflowError
    yield f, "conversion failure, __float__ raises", vector(0, hostile.RaisingFloat(), 0, 0, 0, 0, 0), TypeError
    yield f, "arithmetic error", vector(None, 0, 0, 1, 0, 0, 2), TypeError
    yield f, "ZeroDivisionError", vector(0, 0, hostile.RaisingArithmetic(1), 0, 0, 0, 0), Boom

    yield from array_cases(emberfx)

    mains = {"c_particleSysFire_recalc": (), "c_particleSysSmoke_recalc": (),
             "c_particleSysExplosion_recalc": ([10.0, 10.0, 10.0],),
             "c_particleSysBlood_recalc": ([10.0, 10.0, 10.0],)}
    for f, extra in mains.items():
        fn = getattr(emberfx, f, None)
        if fn is None:
            continue

        def call(make, pfrin=0.25, fn=fn, extra=extra, **kw):
            """A call on fresh particles from `make`, or on `make` itself."""
            return lambda: fn(make() if callable(make) else make, pfrin, *extra, **kw)

        ps = particles()
        yield f, "success", call(ps), None
        yield f, "success, empty", call([]), None
        yield f, "success, tuple", call(tuple(particles())), None
        yield f, "success, more than 1000", call(particles(2100)), None
        yield f, "success, generic arithmetic", call(
            particles(pos=(hostile.FloatSub(1), 2**40, hostile.IntSub(3)), speed=hostile.FloatSub(2)),
            pfrin=hostile.IndexOnly(1)), None
        yield f, "argument error", lambda fn=fn: fn(ps), TypeError
        yield f, "argument error, keyword", call(ps, bogus=1), TypeError
        yield f, "conversion failure, pfrin", call(ps, pfrin="x"), TypeError
        yield f, "conversion failure, __float__ raises", call(particles(speed=hostile.RaisingFloat())), Boom
        yield f, "conversion failure, __float__ returns a string", call(
            particles(size=hostile.WrongFloat("x"))), TypeError
        yield f, "conversion failure, posV item", call([Particle(pos=(0, None, 0))]), TypeError
        yield f, "missing attribute", call([Particle(), types.SimpleNamespace(posV=[0, 0, 0])]), AttributeError
        yield f, "missing posV item", call([Particle(pos=(1, 2))]), IndexError
        yield f, "not iterable", call(5), TypeError
        yield f, "iteration raises", call(lambda: map(raise_at(1), particles())), Boom
        yield f, "write-back failure, tuple posV", call([Particle(), tuple_posv()]), TypeError
        yield f, "write-back failure, size", call(particles() + [hostile.SizeLocked()]), Boom
        yield f, "write-back failure, generator", call(lambda: gen(particles())), TypeError
        yield f, "write-back failure, ps shrinks", call(lambda: Shrinking(particles())), IndexError
        with_globals = globals_case(emberfx, fn, extra)
        yield f, "missing module global time", with_globals(time=None), NameError
        yield f, "missing module global random", with_globals(random=None), NameError
        yield f, "clock raises", with_globals(time=hostile.Clock(hostile.boom)), Boom
        yield f, "clock missing", with_globals(time=types.SimpleNamespace()), AttributeError
        yield f, "random raises", with_globals(random=hostile.boom), Boom
        yield f, "random returns a string", with_globals(random=lambda: "odd"), TypeError
        yield f, "random deletes itself", with_globals(random=self_deleting(emberfx)), NameError
        if extra:
            yield f, "conversion failure, mainpos", lambda fn=fn: fn(ps, 0.25, [0, None, 0]), TypeError
            yield f, "missing mainpos item", lambda fn=fn: fn(ps, 0.25, [0, 0]), IndexError
            yield f, "ZeroDivisionError, on the main position", lambda fn=fn: fn(
                [Particle(pos=(10.0, 10.0, 10.0))], 0.25, [10, 10, 10]), ZeroDivisionError
            yield f, "ZeroDivisionError, lifetime 0", call(particles(lifetime=0)), ZeroDivisionError
            yield f, "missing builtin float", builtin_float_missing(fn, extra), NameError
        else:
            yield f, "ZeroDivisionError from the script", with_globals(
                random=lambda: hostile.RaisingArithmetic(0.5)), Boom


def array_cases(emberfx):
    for effect, radial in (("Fire", False), ("Smoke", False), ("Explosion", True), ("Blood", True)):
        fn = getattr(emberfx, f"c_particleArray{effect}_recalc", None)
        if fn is None:
            continue
        f = fn.__name__
        extra = ([10.0, 10.0, 10.0],) if radial else ()

        def fields(n=3, lifetime=2.0, fmt="f", pos=None):
            return [field(pos or [1.0 + i for i in range(3 * n)], fmt, (n, 3)), field([1.0] * n, "f", (n,)),
                    field([lifetime] * n, "f", (n,)), field([0.0] * n, "f", (n,)), field([0.5] * n, "f", (n,))]

        def call(*args, fn=fn, extra=extra, pfrin=0.25, **kw):
            b = fields(*args) if not args or not isinstance(args[0], list) else args[0]
            return lambda: fn(*b, pfrin, *extra, **kw)

        draws = field([0.5] * 9, "d", (3, 3))
        yield f, "success", call(), None
        yield f, "success, draws", call(draws=draws), None
        yield f, "success, more than 1000", call(1500), None
        yield f, "argument error", lambda fn=fn: fn(*fields()), TypeError
        yield f, "conversion failure, pfrin", call(pfrin="x"), TypeError
        yield f, "conversion failure, format", call(3, 2.0, "d"), TypeError
        yield f, "not a buffer", call([[1.0, 2.0, 3.0]] + fields()[1:]), TypeError
        yield f, "read-only buffer", call([memoryview(bytes(12)).cast("f", (1, 3))] + fields(1)[1:]), TypeError
        yield f, "rows differ", call(fields(3)[:4] + [field([0.5] * 2, "f", (2,))]), ValueError
        yield f, "draws of the wrong shape", call(draws=field([0.5] * 6, "d", (2, 3))), ValueError
        yield f, "random raises", globals_case(emberfx, lambda ps, pfrin, *e, fn=fn: fn(*fields(), pfrin, *e),
                                               extra)(random=hostile.boom), Boom
        yield f, "missing module global time", globals_case(
            emberfx, lambda ps, pfrin, *e, fn=fn: fn(*fields(), pfrin, *e), extra)(time=None), NameError
        if radial:
            yield f, "ZeroDivisionError", call(1, 2.0, "f", [10.0, 10.0, 10.0]), ZeroDivisionError
            yield f, "ZeroDivisionError, lifetime 0", call(3, 0.0), ZeroDivisionError


def raise_at(k):
    """A map function raising at item k, as a failing iterator of particles."""
    def step(p, seen=[0]):  # noqa: B006 - reset below
        seen[0] += 1
        if seen[0] > k:
            seen[0] = 0
            raise Boom()
        return p
    return step


def tuple_posv():
    p = Particle()
    p.posV = (0.0, 0.0, 0.0)
    return p


class Shrinking(list):
    """Gives up its items once iterated, as a script's callback might clear ps."""

    def __iter__(self):
        items = list(super().__iter__())
        self.clear()
        return iter(items)


def globals_case(module, fn, extra):
    def with_globals(**names):
        def call():
            with hostile.rebound(module, **names):
                fn(particles(), 0.25, *extra)
        return call
    return with_globals


def builtin_float_missing(fn, extra):
    def call():
        saved = builtins.float
        del builtins.float
        try:
            fn(particles(), 0.25, *extra)
        finally:
            builtins.float = saved
    return call


def self_deleting(module):
    real = module.random

    def random():
        module.__dict__.pop("random", None)
        return real()
    return random


def landshade_cases():
    import landshade

    up, down = [0.0, 1.0, 0.0], [0.0, -1.0, 0.0]
    tilted = [0.6, 0.8, 0.0]

    def pixel(h, normal=up, dlight=down, terrains=None, **kw):
        ts = [landshade.grass, landshade.rock, landshade.snow] if terrains is None else terrains
        return lambda: landshade.c_MapPixel(h, list(normal), list(dlight), ts, **kw)

    f = "c_MapPixel"
    yield f, "success", pixel(0.25), None
    yield f, "success, tilted", pixel(3, normal=tilted), None
    yield f, "success, empty", pixel(1, terrains=[]), None
    yield f, "success, generator of terrains", lambda: landshade.c_MapPixel(
        0.25, list(up), list(down), (t for t in [landshade.grass, landshade.rock])), None
    yield f, "argument error", lambda: landshade.c_MapPixel(1, up, down), TypeError
    yield f, "argument error, keyword", pixel(1, bogus=1), TypeError
    yield f, "write-back failure, dlight tuple", lambda: landshade.c_MapPixel(
        1, list(up), tuple(down), []), TypeError
    yield f, "write-back failure, normal short", lambda: landshade.c_MapPixel(
        1, [0.0, 1.0], list(down), []), IndexError
    yield f, "conversion failure, normal", pixel(1, normal=[0.0, None, 0.0]), TypeError
    yield f, "conversion failure, __float__ raises", pixel(
        1, normal=[0.0, hostile.RaisingFloat(), 0.0]), Boom
    yield f, "missing attribute", pixel(1, terrains=[types.SimpleNamespace(elv_max=3)]), AttributeError
    yield f, "not a terrain", pixel(1, terrains=[landshade.grass, 7]), AttributeError
    yield f, "not iterable", pixel(1, terrains=7), TypeError
    yield f, "attribute raises", pixel(1, terrains=[hostile.AttributeTrap(raises=True)]), Boom
    yield f, "ZeroDivisionError", pixel(31, terrains=[landshade.snow]), ZeroDivisionError
    for name in ("dot", "cos", "sin", "sqrt"):
        def missing(name=name):
            with hostile.rebound(landshade, **{name: None}):
                landshade.c_MapPixel(3, list(tilted), list(down), [landshade.rock])
        yield f, f"missing module global {name}", missing, NameError
    yield f, "dot raises", lambda: call_rebound(landshade, dot=hostile.boom), Boom

    texture = getattr(landshade, "c_MapTexture", None)
    if texture is not None:
        f = "c_MapTexture"
        hs, ns = field([0.25, 3.0, 15.0, 31.0], "d", (2, 2)), field([0.0, 1.0, 0.0] * 4, "d", (2, 2, 3))
        presets = [landshade.grass, landshade.rock]

        def tex(heights=hs, normals=ns, terrains=presets, dlight=down, **kw):
            return lambda: texture(heights, normals, list(dlight), terrains, **kw)

        yield f, "success", tex(threads=1), None
        yield f, "success, threads", tex(threads=3), None
        yield f, "success, float32", tex(field([1.0] * 4, "f", (2, 2)), field([0.0, 1.0, 0.0] * 4, "f", (2, 2, 3))), None
        yield f, "success, by objects", tex(terrains=[types.SimpleNamespace(**vars(landshade.grass))]), None
        yield f, "argument error", lambda: texture(hs, ns, down), TypeError
        yield f, "argument error, threads", tex(threads=0), ValueError
        yield f, "conversion failure, not a buffer", tex(heights=[1.0]), TypeError
        yield f, "conversion failure, format", tex(heights=field([1] * 4, "i", (2, 2))), TypeError
        yield f, "shape mismatch", tex(normals=field([0.0] * 6, "d", (2, 3))), ValueError
        yield f, "missing attribute", tex(terrains=[types.SimpleNamespace(elv_max=3)]), AttributeError
        yield f, "ZeroDivisionError", tex(terrains=[landshade.snow]), ZeroDivisionError
        yield f, "attribute raises", tex(terrains=[hostile.AttributeTrap(raises=True)]), Boom

        def missing_dot(hs=hs, ns=ns):
            with hostile.rebound(landshade, dot=None):
                texture(hs, ns, list(down), presets)
        yield f, "missing module global dot", missing_dot, NameError

    tile_fn = getattr(landshade, "c_MapTile", None)
    if tile_fn is not None:
        f = "c_MapTile"
        hs = field([0.25, 3.0, 15.0, float("nan"), 31.0, 2.0], "d", (2, 3))
        presets = [landshade.grass, landshade.rock]

        def tile(heights=hs, terrains=presets, out_fmt="B", **kw):
            return lambda: tile_fn(heights, list(down), terrains, field([0] * 18, out_fmt, (2, 3, 3)),
                                   halo=(0, 0, 0, 0), **kw)

        yield f, "success", tile(threads=1), None
        yield f, "success, float64 out, threads", tile(out_fmt="d", threads=2), None
        yield f, "success, by objects", tile(terrains=[types.SimpleNamespace(**vars(landshade.grass))]), None
        yield f, "success, undefined painted", tile(terrains=[landshade.snow], undefined=[1, 2, 3]), None
        yield f, "argument error, spacing", tile(spacing="x"), TypeError
        yield f, "conversion failure, format", tile(heights=field([1] * 6, "i", (2, 3))), TypeError
        # Flat, so that every pixel's normal is vertical as in c_MapPixel's case.
        yield f, "ZeroDivisionError", tile(heights=field([31.0] * 6, "d", (2, 3)),
                                           terrains=[landshade.snow]), ZeroDivisionError
        yield f, "attribute raises", tile(terrains=[hostile.AttributeTrap(raises=True)]), Boom

    T = landshade.terrain
    f = "terrain"
    yield f, "success", lambda: T([1, 2], [3, 4], [5, 6, 7], 99, [8, 9, 10]), None
    yield f, "success, mappings", lambda: T({0: 1, 1: 2}, (3, 4), [5, 6, 7], None, (8, 9, 10)), None
    yield f, "argument error", lambda: T([1, 2], [3, 4], [5, 6, 7], 99), TypeError
    yield f, "item error", lambda: T([1, 2], [3, 4], [5, 6], 99, [8, 9, 10]), IndexError
    yield f, "item error, mapping", lambda: T({0: 1}, [3, 4], [5, 6, 7], 99, [8, 9, 10]), KeyError
    yield f, "item raises", lambda: T([1, 2], hostile.FailingList([3, 4], get_fails=[1]),
                                      [5, 6, 7], 99, [8, 9, 10]), Boom
    yield f, "unbound call with a non-terrain", lambda: T.__init__(
        object(), [1, 2], [3, 4], [5, 6, 7], 99, [8, 9, 10]), TypeError

    class Locked(T):
        def __setattr__(self, name, value):
            if name == "skew":
                raise Boom()
            super().__setattr__(name, value)

    yield f, "attribute set fails", lambda: Locked([1, 2], [3, 4], [5, 6, 7], 99, [8, 9, 10]), Boom


def field(values, fmt, shape):
    import array

    return memoryview(array.array(fmt, values)).cast("B").cast(fmt, shape)


def call_rebound(module, **names):
    with hostile.rebound(module, **names):
        module.c_MapPixel(1, [0.0, 1.0, 0.0], [0.0, -1.0, 0.0], [])


def numeric_cases():
    import Numeric

    f = "dot"
    yield f, "success", lambda: Numeric.dot([1.0, 2.0, 3.0], [4.0, 5.0, 6.0]), None
    yield f, "success, generic", lambda: Numeric.dot((2**70, hostile.FloatSub(2)), [3, 4]), None
    yield f, "argument error", lambda: Numeric.dot([1.0]), TypeError
    yield f, "length mismatch", lambda: Numeric.dot([1.0, 2.0], [1.0]), ValueError
    yield f, "not a sequence", lambda: Numeric.dot(1, 2), TypeError
    yield f, "arithmetic error", lambda: Numeric.dot([None], [1]), TypeError
    yield f, "item raises", lambda: Numeric.dot(hostile.FailingList([1, 2], get_fails=[1]), [1, 2]), Boom


SUITES = {"emberfx": emberfx_cases, "landshade": landshade_cases, "Numeric": numeric_cases}


# --- start-up failures, each in a fresh interpreter ------------------------------------

def _hook(failing, error=ImportError):
    real = builtins.__import__

    def hooked(name, *args, **kw):
        if name == failing:
            raise error(name)
        return real(name, *args, **kw)
    return hooked


def _without(module, *names):
    fake = types.ModuleType(module)
    real = __import__(module)
    for k, v in vars(real).items():
        if k not in names and not k.startswith("__"):
            setattr(fake, k, v)
    return fake


# module -> kind -> (sabotage applied before importing, expected exception)
STARTUP = {
    "emberfx": {
        "sys import fails": (lambda: setattr(builtins, "__import__", _hook("sys", Boom)), Boom),
        "random has no random": (lambda: sys.modules.update(random=_without("random", "random")),
                                 AttributeError),
        "time import fails": (lambda: setattr(builtins, "__import__", _hook("time")), ImportError),
        "time has no clock": (lambda: sys.modules.update(time=_without("time", "clock", "perf_counter")),
                              AttributeError),
    },
    "landshade": {
        "Numeric missing": (lambda: sys.modules.update(Numeric=None), ImportError),
        "math has no cos": (lambda: sys.modules.update(math=_without("math", "cos")), AttributeError),
        "sys import fails": (lambda: setattr(builtins, "__import__", _hook("sys", Boom)), Boom),
    },
}


def startup_child(module, kind):
    """Runs in the fresh interpreter: repeated failing imports, then a good one."""
    saved_import, saved_modules = builtins.__import__, dict(sys.modules)
    sabotage, error = STARTUP[module][kind]
    sabotage()

    def once():
        try:
            __import__(module)
        except error:
            pass
        else:
            raise AssertionError("the import succeeded")
        assert module not in sys.modules

    deltas = measure(once)
    builtins.__import__ = saved_import
    for name in set(sys.modules) - set(saved_modules):
        del sys.modules[name]
    sys.modules.update(saved_modules)
    __import__(module)  # a failed start-up leaves nothing that breaks the next one
    print(repr(deltas))


def startup_cases():
    for module, kinds in STARTUP.items():
        for kind in kinds:
            def run(module=module, kind=kind):
                out = subprocess.run([sys.executable, os.path.abspath(__file__), "--startup", module, kind],
                                     capture_output=True, text=True, timeout=600)
                if out.returncode != 0:
                    raise AssertionError(out.stdout + out.stderr)
                return eval(out.stdout.strip().splitlines()[-1])
            yield module, f"start-up: {kind}", run


# --- the runner ----------------------------------------------------------------------

def main(argv):
    if not hasattr(sys, "gettotalrefcount"):
        sys.exit("leak_hunt: needs the debug interpreter (python3.11-dbg)")
    if argv[:1] == ["--startup"]:
        # The import machinery's own caches take a thousand failed imports to settle.
        global WARMUP, ROUNDS
        WARMUP, ROUNDS = 200, 6
        startup_child(argv[1], argv[2])
        return 0
    faulthandler.enable()  # a crash shows the case it happened in
    pattern = argv[0] if argv else ""
    failures, checked = [], 0
    for module, suite in SUITES.items():
        try:
            cases = list(suite())
        except ImportError as e:
            print(f"{module}: not built ({e}); skipped")
            continue
        for function, kind, call, error in cases:
            label = f"{module}.{function}: {kind}"
            if pattern not in label:
                continue
            checked += 1
            if sys.stdout.isatty():
                print(f"...  {label}", end="\r", flush=True)
            once = expecting(call, error)
            try:
                deltas = measure(once)
            except AssertionError as e:
                failures.append(f"{label}: {e}")
                print(f"FAIL {label}: {e}")
                continue
            report(label, deltas, failures, again=lambda: measure(once))
    for module, kind, run in startup_cases():
        label = f"{module}: {kind}"
        if pattern not in label:
            continue
        try:
            __import__(module)
        except ImportError:
            continue
        checked += 1
        try:
            # A failed import leaves the import machinery's caches a few blocks larger
            # for thousands of imports, pure-Python modules alike; a start-up that
            # leaks leaks at every attempt.
            report(label, run(), failures, block_noise=CALLS, again=run)
        except AssertionError as e:
            failures.append(f"{label}: {e}")
            print(f"FAIL {label}: {e}")
    print(f"leak hunt: {checked} cases, {len(failures)} failing")
    return 1 if failures or not checked else 0


# Memory blocks move by one now and then with the interpreter's free lists and caches
# (a thread's, too); a block leaked per call moves them by CALLS in every round.
BLOCK_NOISE = CALLS // 5


def leaks(deltas, block_noise):
    return (drifts([r for r, _ in deltas]) or
            drifts([b for _, b in deltas], block_noise))


def report(label, deltas, failures, block_noise=BLOCK_NOISE, again=None):
    """`again` measures once more: a drift must show twice to count, as regrtest
    re-runs a test that leaked."""
    bad = leaks(deltas, block_noise)
    if bad and again is not None:
        deltas = again()
        bad = leaks(deltas, block_noise)
    refs = [r for r, _ in deltas]
    blocks = [b for _, b in deltas]
    print(f"{'LEAK' if bad else 'ok  '} {label}: refs {refs} blocks {blocks}")
    if bad:
        failures.append(label)


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
