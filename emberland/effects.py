"""The four effects as a game script drives them: particles are plain objects with
the attributes emberfx reads and writes, spawned and respawned by script rules,
and moved once per frame by the emberfx function of the effect."""
import contextlib
import math
import random
from dataclasses import dataclass, replace
from typing import Callable, Optional, Tuple

import numpy as np


class Particle:
    """One particle as emberfx sees it."""

    def __init__(self, posV, speed, lifetime, createtime, size):
        self.posV = posV
        self.speed = speed
        self.lifetime = lifetime
        self.createtime = createtime
        self.size = size


@dataclass(frozen=True)
class Effect:
    name: str
    function: str              # emberfx function that moves it one frame
    mainpos: Optional[list]    # centre of explosion and blood, passed on every call
    spawn: Callable            # spawn(rng, now) -> Particle
    continuous: bool           # respawn each particle when its lifetime is over
    view: Tuple[float, float, float, float]  # x0, y0, x1, y1 of the panel, world units
    dot_scale: float           # dot radius in pixels per unit of size


def _unit_vector(rng):
    z = rng.uniform(-1.0, 1.0)
    a = rng.uniform(0.0, 2 * math.pi)
    r = math.sqrt(1.0 - z * z)
    return r * math.cos(a), r * math.sin(a), z


# Fire and smoke are born on a square of the ground this far either side of the
# centre, explosion and blood around their centre at up to their radius; each with
# a speed, a lifetime and a size drawn from these ranges (for objects and arrays
# alike), blood a little later than now.
FIRE_BASE = (-0.25, 0.25)
FIRE_SPEED = (0.8, 1.4)
FIRE_LIFETIME = (0.6, 1.1)
FIRE_SIZE = (0.9, 1.3)
SMOKE_BASE = (-0.3, 0.3)
SMOKE_SPEED = (0.5, 0.9)
SMOKE_LIFETIME = (2.0, 3.2)
SMOKE_SIZE = (0.35, 0.6)
EXPLOSION_RADIUS = 0.15
EXPLOSION_SPEED = (0.5, 1.1)
EXPLOSION_LIFETIME = (1.0, 1.6)
EXPLOSION_SIZE = (0.8, 1.5)
BLOOD_RADIUS = 0.1
BLOOD_SPEED = (1.5, 3.0)
BLOOD_LIFETIME = (5.0, 8.0)
BLOOD_SIZE = (0.5, 0.9)
BLOOD_DELAY = (0.0, 0.7)
# The nearest a burst's particle is born to its centre, as a part of the radius.
BURST_INNER = 0.2


def _fire(rng, now):
    return Particle([rng.uniform(*FIRE_BASE), 0.0, rng.uniform(*FIRE_BASE)],
                    speed=rng.uniform(*FIRE_SPEED), lifetime=rng.uniform(*FIRE_LIFETIME),
                    createtime=now, size=rng.uniform(*FIRE_SIZE))


def _smoke(rng, now):
    return Particle([rng.uniform(*SMOKE_BASE), 0.0, rng.uniform(*SMOKE_BASE)],
                    speed=rng.uniform(*SMOKE_SPEED), lifetime=rng.uniform(*SMOKE_LIFETIME),
                    createtime=now, size=rng.uniform(*SMOKE_SIZE))


def _burst(centre, radius):
    # Never exactly on the centre: emberfx divides by the distance to it.
    def offset(rng):
        x, y, z = _unit_vector(rng)
        r = radius * rng.uniform(BURST_INNER, 1.0)
        return [centre[0] + r * x, centre[1] + r * y, centre[2] + r * z]
    return offset


EXPLOSION_CENTRE = [0.0, 0.0, 0.0]
BLOOD_CENTRE = [0.0, 0.6, 0.0]
_explosion_offset = _burst(EXPLOSION_CENTRE, EXPLOSION_RADIUS)
_blood_offset = _burst(BLOOD_CENTRE, BLOOD_RADIUS)


def _explosion(rng, now):
    return Particle(_explosion_offset(rng), speed=rng.uniform(*EXPLOSION_SPEED),
                    lifetime=rng.uniform(*EXPLOSION_LIFETIME), createtime=now,
                    size=rng.uniform(*EXPLOSION_SIZE))


def _blood(rng, now):
    # A createtime still to come gives a negative age, which lifts the drop before
    # it falls: the spray leaves in an arc.
    return Particle(_blood_offset(rng), speed=rng.uniform(*BLOOD_SPEED),
                    lifetime=rng.uniform(*BLOOD_LIFETIME), createtime=now + rng.uniform(*BLOOD_DELAY),
                    size=rng.uniform(*BLOOD_SIZE))


EFFECTS = (
    Effect("fire", "c_particleSysFire_recalc", None, _fire, True, (-1.0, -0.3, 1.6, 2.3), 5.0),
    Effect("smoke", "c_particleSysSmoke_recalc", None, _smoke, True, (-1.2, -0.3, 2.4, 3.3), 6.0),
    Effect("explosion", "c_particleSysExplosion_recalc", EXPLOSION_CENTRE, _explosion, False,
           (-3.0, -3.0, 3.0, 3.0), 4.0),
    Effect("blood", "c_particleSysBlood_recalc", BLOOD_CENTRE, _blood, False,
           (-1.8, -2.2, 1.8, 1.4), 3.0),
)


class SimulatedClock:
    """Stands in for the `time` module that emberfx reads `clock` from: frames are
    simulated faster than real time, and the ages must follow the simulation."""

    def __init__(self):
        self.now = 0.0

    def clock(self):
        return self.now


class Run:
    """One effect advanced frame by frame with a given emberfx module.

    emberfx looks its globals `time` and `random` up at every call, so the run binds
    them to the simulated clock and to a seeded generator while it steps, which
    makes the frames the same on every run with the same seed."""

    def __init__(self, emberfx, effect, count, interval, seed):
        self.emberfx = emberfx
        self.effect = effect
        self.interval = interval
        self.step_function = getattr(emberfx, effect.function)
        self.rng = random.Random(seed)
        self.draws = random.Random(seed + 1).random
        self.clock = SimulatedClock()
        self.particles = [effect.spawn(self.rng, 0.0) for _ in range(count)]
        if effect.continuous:
            # Spread the ages, then run until every particle has been respawned once,
            # so that the first frame shows the effect in its steady state.
            for p in self.particles:
                p.createtime = -self.rng.uniform(0.0, p.lifetime)
            for _ in range(math.ceil(max(p.lifetime for p in self.particles) / interval)):
                self.step()

    def step(self):
        """Respawns what has lived its life (continuous effects), then moves one frame."""
        now = self.clock.now
        if self.effect.continuous:
            for i, p in enumerate(self.particles):
                if now - p.createtime > p.lifetime:
                    self.particles[i] = self.effect.spawn(self.rng, now)
        args = (self.particles, self.interval)
        if self.effect.mainpos is not None:
            args += (self.effect.mainpos,)
        with _borrowed_globals(self.emberfx, self.clock, self.draws):
            self.step_function(*args)
        self.clock.now = now + self.interval

    def snapshot(self):
        """Arrays of x, y, z, size and age (as a fraction of the lifetime)."""
        now = self.clock.now
        x, y, z, size, born, life = np.array(
            [(*p.posV, p.size, p.createtime, p.lifetime) for p in self.particles]).T
        return x, y, z, size, (now - born) / life


@contextlib.contextmanager
def _borrowed_globals(emberfx, clock, draws):
    saved = emberfx.time, emberfx.random
    emberfx.time, emberfx.random = clock, draws
    try:
        yield
    finally:
        emberfx.time, emberfx.random = saved


class ArrayFireRun:
    """Fire as a game with many particles keeps it: fields in numpy arrays, moved by
    c_particleArrayFire_recalc with the draws of a seeded generator passed in."""

    function = "c_particleArrayFire_recalc"

    def __init__(self, emberfx, count, interval, seed):
        self.effect = replace(EFFECTS[0], name=f"fire x{count}", function=self.function)
        self.emberfx = emberfx
        self.interval = interval
        self.rng = np.random.default_rng(seed)
        self.clock = SimulatedClock()
        self.pos = np.zeros((count, 3), np.float32)
        self.speed, self.lifetime, self.createtime, self.size = (
            np.zeros(count, np.float32) for _ in range(4))
        self._spawn(np.ones(count, bool))
        self.createtime -= self.rng.uniform(0.0, self.lifetime).astype(np.float32)
        for _ in range(math.ceil(self.lifetime.max() / interval)):
            self.step()

    def _spawn(self, which):
        n = int(which.sum())
        self.pos[which] = np.column_stack([self.rng.uniform(*FIRE_BASE, n), np.zeros(n),
                                           self.rng.uniform(*FIRE_BASE, n)])
        self.speed[which] = self.rng.uniform(*FIRE_SPEED, n)
        self.lifetime[which] = self.rng.uniform(*FIRE_LIFETIME, n)
        self.createtime[which] = self.clock.now
        self.size[which] = self.rng.uniform(*FIRE_SIZE, n)

    def step(self):
        self._spawn(self.clock.now - self.createtime > self.lifetime)
        draws = self.rng.random((len(self.size), 3))
        with _borrowed_globals(self.emberfx, self.clock, None):
            getattr(self.emberfx, self.function)(self.pos, self.speed, self.lifetime,
                                                 self.createtime, self.size, self.interval, draws)
        self.clock.now += self.interval

    def snapshot(self):
        x, y, z = self.pos.T.astype(np.float64)
        return x, y, z, self.size.astype(np.float64), (self.clock.now - self.createtime) / self.lifetime
