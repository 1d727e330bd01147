"""The effects the page animates: each stepped by emberfx once a frame and sent as
binary frames. Few particles are plain objects moved by the object functions, as
a game script keeps them; many are arrays moved by the array functions, with the
draws passed in."""
import math
import struct
import threading
import time

import numpy as np

from .. import effects

EFFECT_NAMES = tuple(e.name for e in effects.EFFECTS)
# Above this many particles the arrays and the array functions are used.
OBJECT_LIMIT = 2000
MOST_PARTICLES = 1 << 20
# Each frame: magic, frame number, particle count, step time (ms), simulated time,
# then x, y, z for every particle, every size and every age (0 new, 1 at its end).
FRAME_MAGIC = 0x58464D45  # b"EMFX"
HEADER = struct.Struct("<IIIff")

# Where each effect's particles are born (a square's half side, or a burst's
# radius about its centre) and the ranges of their speed, lifetime and size.
SPAWNS = {
    "fire": (effects.FIRE_BASE[1], effects.FIRE_SPEED, effects.FIRE_LIFETIME, effects.FIRE_SIZE),
    "smoke": (effects.SMOKE_BASE[1], effects.SMOKE_SPEED, effects.SMOKE_LIFETIME, effects.SMOKE_SIZE),
    "explosion": (effects.EXPLOSION_RADIUS, effects.EXPLOSION_SPEED, effects.EXPLOSION_LIFETIME,
                  effects.EXPLOSION_SIZE),
    "blood": (effects.BLOOD_RADIUS, effects.BLOOD_SPEED, effects.BLOOD_LIFETIME, effects.BLOOD_SIZE),
}

# emberfx reads its globals `time` and `random` at every call, and each run binds
# them to its own clock and draws while it steps: one run steps at a time.
_stepping = threading.Lock()


class ArrayRun:
    """One effect's particles in numpy arrays, moved by the array function; the
    spawn rules are those of the object effects (emberland.effects)."""

    def __init__(self, emberfx, effect, count, interval, seed):
        self.emberfx, self.effect, self.interval = emberfx, effect, interval
        self.function = getattr(emberfx, effect.function.replace("particleSys", "particleArray"))
        self.rng = np.random.default_rng(seed)
        self.clock = effects.SimulatedClock()
        self.pos = np.zeros((count, 3), np.float32)
        self.speed, self.lifetime, self.createtime, self.size = (np.zeros(count, np.float32) for _ in range(4))
        self._spawn(np.ones(count, bool))
        if effect.continuous:
            self.createtime -= self.rng.uniform(0.0, self.lifetime).astype(np.float32)

    def _spawn(self, which):
        n, rng, now = int(which.sum()), self.rng, self.clock.now
        if n == 0:
            return
        name = self.effect.name
        reach, speed, life, size = SPAWNS[name]
        if self.effect.mainpos is None:  # on the ground's square
            self.pos[which] = np.column_stack([rng.uniform(-reach, reach, n), np.zeros(n),
                                               rng.uniform(-reach, reach, n)])
        else:  # a burst around the centre, never on it: emberfx divides by the distance
            direction = rng.normal(size=(n, 3))
            direction /= np.maximum(np.linalg.norm(direction, axis=1, keepdims=True), 1e-9)
            radius = reach * rng.uniform(effects.BURST_INNER, 1.0, (n, 1))
            self.pos[which] = np.asarray(self.effect.mainpos) + radius * direction
        self.speed[which] = rng.uniform(*speed, n)
        self.lifetime[which] = rng.uniform(*life, n)
        self.size[which] = rng.uniform(*size, n)
        self.createtime[which] = now + (rng.uniform(*effects.BLOOD_DELAY, n) if name == "blood" else 0.0)

    def step(self):
        now = self.clock.now
        if self.effect.continuous:
            self._spawn(now - self.createtime > self.lifetime)
        elif np.all(now - self.createtime > self.lifetime):  # the burst is over: another
            self._spawn(np.ones(len(self.size), bool))
        args = [self.pos, self.speed, self.lifetime, self.createtime, self.size, self.interval]
        if self.effect.mainpos is not None:
            args.append(self.effect.mainpos)
        draws = self.rng.random((len(self.size), 3))
        saved = self.emberfx.time
        self.emberfx.time = self.clock
        try:
            self.function(*args, draws)
        finally:
            self.emberfx.time = saved
        self.clock.now = now + self.interval

    def frame_arrays(self):
        age = (self.clock.now - self.createtime) / self.lifetime
        return self.pos, self.size, age.astype(np.float32)


class ObjectRun:
    """A few particles as a script keeps them (emberland.effects.Run); a burst
    that is over starts again."""

    def __init__(self, emberfx, effect, count, interval, seed):
        self.args = (emberfx, effect, count, interval)
        self.seed = seed
        self.run = effects.Run(emberfx, effect, count, interval, seed)
        self.interval = interval

    @property
    def clock(self):
        return self.run.clock

    def step(self):
        run = self.run
        if not run.effect.continuous and all(
                run.clock.now - p.createtime > p.lifetime for p in run.particles):
            self.seed += 1
            self.run = run = effects.Run(*self.args, self.seed)
        run.step()

    def frame_arrays(self):
        x, y, z, size, age = self.run.snapshot()
        return (np.column_stack([x, y, z]).astype(np.float32), size.astype(np.float32),
                age.astype(np.float32))


def make_run(emberfx, name, count, interval, seed=1):
    effect = next((e for e in effects.EFFECTS if e.name == name), None)
    if effect is None:
        raise ValueError(f"no effect {name!r}; the effects are {', '.join(EFFECT_NAMES)}")
    if not 1 <= count <= MOST_PARTICLES:
        raise ValueError(f"particles must be from 1 to {MOST_PARTICLES}")
    if not (0.001 <= interval <= 1.0 and math.isfinite(interval)):
        raise ValueError("the interval must be from 0.001 to 1 second")
    kind = ObjectRun if count <= OBJECT_LIMIT else ArrayRun
    with _stepping:
        return kind(emberfx, effect, count, interval, seed)


def frames(run, realtime=True, limit=None):
    """Frames of `run` as bytes, each prefixed by its length: one a frame interval
    of wall time when `realtime`, else as fast as they are taken."""
    number = 0
    next_at = time.monotonic()
    while limit is None or number < limit:
        started = time.perf_counter()
        with _stepping:
            run.step()
        step_ms = (time.perf_counter() - started) * 1000.0
        pos, size, age = run.frame_arrays()
        body = b"".join((HEADER.pack(FRAME_MAGIC, number, len(size), step_ms, run.clock.now),
                         np.ascontiguousarray(pos, "<f4").tobytes(),
                         np.ascontiguousarray(size, "<f4").tobytes(),
                         np.ascontiguousarray(age, "<f4").tobytes()))
        yield struct.pack("<I", len(body)) + body
        number += 1
        if realtime:
            next_at += run.interval
            delay = next_at - time.monotonic()
            if delay > 0:
                time.sleep(delay)
            else:
                next_at = time.monotonic()

