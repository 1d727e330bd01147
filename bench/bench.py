"""Native functions against the plain Python they replace, in one process.

Each case runs its two sides in alternation (A B, B A, A B, ...) on freshly reset
inputs, so drift in the machine's speed hits both alike; the table shows the median
time per unit (a particle, a pixel, a call) and the ratio plain / native.

    make bench                         # the table
    bench.py --json out.json           # also write the figures
    bench.py --compare old.json        # flag cases slower than old.json beyond noise
"""
import argparse
import gc
import json
import math
import os
import platform
import random
import statistics
import sys
import time
from itertools import repeat

import emberfx  # binds time.clock on this interpreter, which plain.py relies on

import plain  # beside this script, on its path

try:
    import landshade
except ImportError as exc:  # reported per case
    landshade = None
    landshade_error = str(exc)

FRAME = 1.0 / 30.0
SAMPLE_SECONDS = 0.01  # each timed sample of the slower side lasts about this long


class Case:
    """One comparison: `native(k)` and `plain(k)` each do their unit of work k times
    (the loop is theirs, so no wrapper call is timed); `reset` (if any) restores the
    inputs before every sample."""

    def __init__(self, name, units, native, plain, reset=None, unit="particle"):
        self.name, self.units, self.unit = name, units, unit
        self.native, self.plain, self.reset = native, plain, reset


class Skip:
    def __init__(self, name, why):
        self.name, self.why = name, why


# --- inputs -------------------------------------------------------------------


class Particle:
    pass


def particles(n, seed):
    """Plain instances with a list posV and float fields, and a reset that puts the
    same starting values back, so repeated samples stay finite and comparable."""
    rng = random.Random(seed)
    start = []
    for _ in range(n):
        lifetime = rng.uniform(1.0, 3.0)
        start.append((
            [rng.uniform(-1, 1), rng.uniform(0, 2), rng.uniform(-1, 1)],
            rng.uniform(0.5, 2.0), lifetime, rng.uniform(0.0, 1.2) * lifetime,
            rng.uniform(0.2, 1.5)))

    def put(p, values, now):
        pos, speed, lifetime, age, size = values
        p.posV = list(pos)
        p.speed = speed
        p.lifetime = lifetime
        p.createtime = now - age
        p.size = size

    # Each particle gets its attributes as it is made, as a constructor gives them: a
    # thousand bare instances made first would make 3.12 and later keep every
    # instance's attributes in a dictionary of its own, for both sides alike, and the
    # figures would depend on which case made the class's first instances.
    now = time.clock()
    ps = []
    for values in start:
        p = Particle()
        put(p, values, now)
        ps.append(p)

    def reset():
        now = time.clock()
        for p, values in zip(ps, start):
            put(p, values, now)
        random.seed(seed)

    reset()
    return ps, reset


def effect_cases():
    mainpos = [0.05, -0.1, 0.02]
    effects = [
        ("fire", False), ("smoke", False), ("explosion", True), ("blood", True),
    ]
    for effect, centred in effects:
        title = effect.capitalize()
        native_fn = getattr(emberfx, f"c_particleSys{title}_recalc", None)
        plain_fn = getattr(plain, f"particleSys{title}_recalc")
        for n in (10, 100, 1000, 5000):
            name = f"{effect} {n}"
            if native_fn is None:
                yield Skip(name, f"emberfx.c_particleSys{title}_recalc not built yet")
                continue
            ps, reset = particles(n, seed=n)
            args = (ps, FRAME, mainpos) if centred else (ps, FRAME)
            yield Case(name, n, looped(native_fn, args), looped(plain_fn, args), reset)


def looped(fn, args):
    """fn(*args) k times; the call is spelled out so that it is an ordinary call."""
    if len(args) == 2:
        a, b = args

        def run(k):
            for _ in repeat(None, k):
                fn(a, b)
    else:
        a, b, c = args

        def run(k):
            for _ in repeat(None, k):
                fn(a, b, c)
    return run


def vector_cases():
    native, py = emberfx.c_multyVectorToPoint, plain.multyVectorToPoint

    def run_native(k):
        for _ in repeat(None, k):
            native(1.5, 2.25, -3.0, 0.5, 0.25, -1.0, 2.0)

    def run_plain(k):
        for _ in repeat(None, k):
            py(1.5, 2.25, -3.0, 0.5, 0.25, -1.0, 2.0)

    yield Case("multyVectorToPoint", 1, run_native, run_plain, unit="call")


def height_grid(size, seed):
    """Heights across every preset's band and unit normals tilted up to 55 degrees."""
    rng = random.Random(seed)
    heights, normals = [], []
    for i in range(size):
        for j in range(size):
            h = 16.0 + 16.0 * math.sin(i * 0.05) * math.cos(j * 0.07) + rng.uniform(-1, 1)
            tilt, azimuth = rng.uniform(0, math.radians(55)), rng.uniform(0, 2 * math.pi)
            heights.append(h)
            normals.append([math.sin(tilt) * math.cos(azimuth), math.cos(tilt),
                            math.sin(tilt) * math.sin(azimuth)])
    return heights, normals


def light():
    x, y, z = 0.4, -0.8, 0.3
    k = 1.0 / math.sqrt(x * x + y * y + z * z)
    return [x * k, y * k, z * k]


def pixel_cases():
    name = "MapPixel 128x128"
    if landshade is None or not hasattr(landshade, "c_MapPixel"):
        yield Skip(name, "landshade.c_MapPixel not built yet" if landshade else landshade_error)
        return
    heights, normals = height_grid(128, seed=9)
    pixels = list(zip(heights, normals))
    dlight = light()
    terrains = [landshade.grass, landshade.rock, landshade.snow]
    native, py = landshade.c_MapPixel, plain.MapPixel

    def run_native(k):
        for _ in repeat(None, k):
            for h, n in pixels:
                native(h, n, dlight, terrains)

    def run_plain(k):
        for _ in repeat(None, k):
            for h, n in pixels:
                py(h, n, dlight, terrains)

    yield Case(name, len(pixels), run_native, run_plain, unit="pixel")


def numpy_or_none():
    try:
        import numpy
    except ImportError:
        return None
    return numpy


def texture_cases():
    name = "MapTexture 1024x1024"
    if landshade is None or not hasattr(landshade, "c_MapTexture"):
        yield Skip(name, "landshade.c_MapTexture not built yet")
        return
    np = numpy_or_none()
    if np is None:
        yield Skip(name, "numpy is not importable by this interpreter")
        return
    size = 1024
    heights, normals = height_grid(size, seed=10)
    h = np.array(heights, dtype=np.float32).reshape(size, size)
    nrm = np.array(normals, dtype=np.float32).reshape(size, size, 3)
    dlight = light()
    terrains = [landshade.grass, landshade.rock, landshade.snow]
    # The loop it replaces, on a band of rows of the same field (per pixel).
    rows = 32
    band = [(float(h[i, j]), nrm[i, j].tolist()) for i in range(rows) for j in range(size)]
    pixel, texture = landshade.c_MapPixel, landshade.c_MapTexture

    def loop(k):
        for _ in repeat(None, k):
            for hh, n in band:
                pixel(hh, n, dlight, terrains)

    def textures(threads):
        def run(k):
            for _ in repeat(None, k):
                texture(h, nrm, dlight, terrains, threads=threads)
        return run

    yield PerUnitCase(f"MapTexture {size}x{size} threads=1", size * size, textures(1), len(band), loop,
                      unit="pixel", plain_label="c_MapPixel loop")
    # Scaling against one thread, the two timed in alternation as every case's sides
    # are: this machine's speed drifts by a third from minute to minute, so one thread
    # timed a minute before would decide the ratio as much as the threads do.
    cores = len(os.sched_getaffinity(0))
    for threads in sorted({2, 4, cores}):
        if 1 < threads <= cores:
            yield PerUnitCase(f"MapTexture {size}x{size} threads={threads}", size * size, textures(threads),
                              size * size, textures(1), unit="pixel", plain_label="1 thread")
    # The same pixels in one row, which the workers share as they share a square's.
    row_h, row_n = h.reshape(1, -1), nrm.reshape(1, -1, 3)

    def one_row(k):
        for _ in repeat(None, k):
            texture(row_h, row_n, dlight, terrains)
    yield PerUnitCase(f"MapTexture 1x{size * size}", size * size, one_row, size * size,
                      textures(None), unit="pixel", plain_label=f"{size}x{size}")
    yield callers_case(f"MapTexture {size}x{size}", size * size,
                       lambda: texture(h, nrm, dlight, terrains), "pixel")


def callers_case(name, units, call, unit):
    """12 calls from 3 Python threads at once against the same 12 one after another:
    the workers are shared among concurrent calls. The threads are made once, before
    any sample, and released for each: starting and joining three threads takes about
    half a millisecond here, a twentieth of the 12 calls, which is not what is compared."""
    import threading

    def calls(n):
        for _ in repeat(None, n):
            call()  # each result dropped at once, as on the serial side

    start, done = threading.Barrier(4), threading.Barrier(4)
    share, failures = [0], []

    def caller():
        while True:
            start.wait()
            try:
                calls(share[0])
            except BaseException as exc:  # the sample fails in the main thread
                failures.append(exc)
            done.wait()

    for _ in range(3):
        threading.Thread(target=caller, daemon=True).start()

    def concurrent(k):
        share[0] = 4 * k
        start.wait()
        done.wait()
        if failures:
            raise failures.pop()

    def serial(k):
        for _ in repeat(None, 12 * k):
            call()
    return PerUnitCase(f"{name} 12 calls over 3 threads", 12 * units, concurrent, 12 * units, serial,
                       unit=unit, plain_label="serial")


def array_cases():
    """The effects on buffers against the object functions on plain particles."""
    effects = [("Fire", False), ("Smoke", False), ("Explosion", True), ("Blood", True)]
    if not hasattr(emberfx, "c_particleArrayFire_recalc"):
        yield Skip("particleArray*", "emberfx.c_particleArray*_recalc not built yet")
        return
    np = numpy_or_none()
    if np is None:
        yield Skip("particleArray*", "numpy is not importable by this interpreter")
        return
    mainpos = [0.05, -0.1, 0.02]
    for effect, centred in effects:
        array_fn = getattr(emberfx, f"c_particleArray{effect}_recalc")
        object_fn = getattr(emberfx, f"c_particleSys{effect}_recalc")
        for n in (1000, 100000):
            ps, reset_objects = particles(n, seed=n)
            fields = {
                "pos": np.array([p.posV for p in ps], dtype=np.float32),
                "speed": np.array([p.speed for p in ps], dtype=np.float32),
                "lifetime": np.array([p.lifetime for p in ps], dtype=np.float32),
                "createtime": np.array([p.createtime for p in ps], dtype=np.float32),
                "size": np.array([p.size for p in ps], dtype=np.float32),
            }
            start = {k: v.copy() for k, v in fields.items()}
            draws = np.random.default_rng(n).random((n, 3))
            extra = (mainpos,) if centred else ()

            def reset(start=start, fields=fields, reset_objects=reset_objects):
                for k, v in fields.items():
                    np.copyto(v, start[k])
                reset_objects()

            def on_arrays(k, f=array_fn, a=fields, extra=extra, draws=draws):
                for _ in repeat(None, k):
                    f(a["pos"], a["speed"], a["lifetime"], a["createtime"], a["size"], FRAME,
                      *extra, draws)

            objects = looped(object_fn, (ps, FRAME) + extra)
            label = f"particleArray{effect} {n} draws"
            yield PerUnitCase(label, n, on_arrays, n, objects, unit="particle",
                              plain_label="object function", reset=reset)


class PerUnitCase(Case):
    """Sides that work on different amounts: compared per unit."""

    def __init__(self, name, units, native, plain_units, plain, unit, plain_label, reset=None):
        super().__init__(name, units, native, plain, reset=reset, unit=unit)
        self.plain_units, self.plain_label = plain_units, plain_label


# --- timing -------------------------------------------------------------------


def sample(fn, inner, reset):
    # Collected before the reset: a collection walks every object of the process and
    # leaves the caches cold, a cost of its own that would weigh on a short sample.
    gc.collect()
    gc.disable()
    try:
        if reset is not None:
            reset()
        start = time.perf_counter_ns()
        fn(inner)
        return (time.perf_counter_ns() - start) * 1e-9
    finally:
        gc.enable()


def calibrate(fn, reset):
    """Repetitions per sample so that it takes about SAMPLE_SECONDS: each side its
    own, so that what a sample costs beyond its repetitions (the cold caches after the
    collection) weighs alike on both. From the quickest of three single runs: the
    first run of a process also pays what is paid once (worker threads started,
    memory mapped), and a side timed from it alone would get a single repetition."""
    once = min(sample(fn, 1, reset) for _ in range(3))
    return max(1, min(100000, round(SAMPLE_SECONDS / max(once, 1e-7))))


def spread(values):
    """Relative half-width of the middle half of the samples: the noise estimate."""
    if len(values) < 4:
        return 0.0
    q = statistics.quantiles(values, n=4)
    return (q[2] - q[0]) / 2 / statistics.median(values)


def measure(case, reps):
    native_inner, plain_inner = calibrate(case.native, case.reset), calibrate(case.plain, case.reset)
    a, b = [], []
    for rep in range(reps):
        order = [(case.native, native_inner, a), (case.plain, plain_inner, b)]
        if rep % 2:
            order.reverse()
        for fn, inner, out in order:
            out.append(sample(fn, inner, case.reset))
    plain_units = getattr(case, "plain_units", case.units)
    native = statistics.median(a) / native_inner / case.units
    py = statistics.median(b) / plain_inner / plain_units
    return {
        "unit": case.unit, "units": case.units, "inner": native_inner, "plain_inner": plain_inner,
        "native": native, "plain": py, "ratio": py / native,
        "native_spread": spread(a), "plain_spread": spread(b),
        "plain_label": getattr(case, "plain_label", "plain Python"),
    }


# --- report -------------------------------------------------------------------


def fmt_time(seconds):
    for unit, scale in (("s", 1.0), ("ms", 1e-3), ("us", 1e-6), ("ns", 1e-9)):
        if seconds >= scale:
            return f"{seconds / scale:7.2f} {unit}"
    return f"{seconds / 1e-9:7.2f} ns"


def print_table(results, skips):
    print(f"{'case':36} {'native':>12} {'plain':>12} {'ratio':>8}  noise  per")
    for name, r in results.items():
        noise = max(r["native_spread"], r["plain_spread"]) * 100
        label = "" if r["plain_label"] == "plain Python" else f"  (vs {r['plain_label']})"
        print(f"{name:36} {fmt_time(r['native']):>12} {fmt_time(r['plain']):>12} "
              f"{r['ratio']:7.2f}x {noise:4.1f}%  {r['unit']}{label}")
    for s in skips:
        print(f"{s.name:36} skipped: {s.why}")


def targets(results):
    """Every target the figures have: (label, value, met, case[, note]), case the name
    of the case whose ratio is the value (None for a figure made of several)."""
    checks = []

    def at_least(name, need, against="plain"):
        r = results.get(name)
        if r:
            checks.append((f"{name} >= {need:g}x {against}", r["ratio"], r["ratio"] >= need, name))

    for effect in ("fire", "smoke", "explosion", "blood"):
        at_least(f"{effect} 1000", 2.0)
        small, large = results.get(f"{effect} 100"), results.get(f"{effect} 5000")
        if small and large:
            growth = large["native"] / small["native"]
            # The same objects cost the interpreter more too once they outgrow the caches.
            plain_growth = large["plain"] / small["plain"]
            checks.append((f"{effect} per particle 5000 / 100 <= 1.1", growth, growth <= 1.1,
                           None, f"plain {plain_growth:.2f}"))
    at_least("multyVectorToPoint", 1.2)
    at_least("MapPixel 128x128", 8.0)
    for name in results:
        if name.startswith("particleArray"):
            at_least(name, 50 if " 100000 " in name else 20, "object function")
    textures = {name: r for name, r in results.items()
                if name.startswith("MapTexture") and "threads=" in name}
    for name, r in textures.items():
        threads = int(name.rsplit("=", 1)[1])
        if threads == 1:
            at_least(name, 50, "c_MapPixel loop")
        else:
            scaling = r["ratio"] / threads
            checks.append((f"MapTexture scaling at {threads} threads (1 = linear)",
                           scaling, scaling >= 0.8, None))
    for name in results:
        if name.startswith("MapTexture 1x"):
            at_least(name, 0.8, "the square's speed")
        if name.endswith("12 calls over 3 threads"):
            at_least(name, 1.0, "serial")
    return checks


def print_targets(checks):
    if not checks:
        return
    print("\ntargets")
    for label, value, met, *rest in checks:
        note = f"  ({rest[1]})" if len(rest) > 1 else ""
        print(f"  {'met ' if met else 'MISS'}  {label:46} {value:6.2f}{note}")


def compare(results, old_path):
    """Ratios are compared rather than raw times: a busier machine slows both sides."""
    with open(old_path) as f:
        old = json.load(f)["cases"]
    regressions = 0
    print(f"\nagainst {old_path}")
    for name, r in results.items():
        o = old.get(name)
        if o is None:
            print(f"  {name:36} new")
            continue
        noise = max(0.05, 2 * math.hypot(max(o["native_spread"], o["plain_spread"]),
                                         max(r["native_spread"], r["plain_spread"])))
        change = r["ratio"] / o["ratio"] - 1
        verdict = "REGRESSION" if change < -noise else ("faster" if change > noise else "same")
        regressions += verdict == "REGRESSION"
        print(f"  {name:36} {o['ratio']:7.2f}x -> {r['ratio']:7.2f}x  "
              f"{change * 100:+6.1f}% (noise {noise * 100:.0f}%)  {verdict}")
    return regressions


def main(argv=None):
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("--json", metavar="OUT", help="write the figures to OUT")
    ap.add_argument("--compare", metavar="OLD", help="flag regressions against OLD.json")
    ap.add_argument("--report-only", action="store_true",
                    help="with --compare: show the changes without failing on a regression")
    ap.add_argument("--reps", type=int, default=9, help="samples per side (default 9)")
    ap.add_argument("-k", metavar="TEXT", help="only cases whose name contains TEXT")
    args = ap.parse_args(argv)

    started = time.perf_counter()
    results, skips = {}, []
    for group in (vector_cases, effect_cases, pixel_cases, texture_cases, array_cases):
        for case in group():
            if args.k and args.k not in case.name:
                continue
            if isinstance(case, Skip):
                skips.append(case)
                continue
            results[case.name] = measure(case, args.reps)
            print(f"  measured {case.name}", file=sys.stderr, flush=True)
    print_table(results, skips)
    checks = targets(results)
    print_targets(checks)
    print(f"\n{sys.version.split()[0]} on {platform.machine()}, {args.reps} samples per side, "
          f"{time.perf_counter() - started:.0f} s")
    if args.json:
        with open(args.json, "w") as f:
            json.dump({"python": sys.version, "reps": args.reps, "cases": results,
                       "skipped": {s.name: s.why for s in skips}, "targets": checks}, f,
                      indent=1)
    if args.compare:
        return 1 if compare(results, args.compare) and not args.report_only else 0
    return 0


if __name__ == "__main__":
    sys.exit(main())
