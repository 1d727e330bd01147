"""The four effects as a game script drives them: particles are plain objects with
the attributes emberfx reads and writes, spawned and respawned by script rules,
and moved once per frame by the emberfx function of the effect."""
import math
import random
from dataclasses import dataclass
from typing import Callable, Optional, Tuple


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


def _fire(rng, now):
    return Particle([rng.uniform(-0.25, 0.25), 0.0, rng.uniform(-0.25, 0.25)],
                    speed=rng.uniform(0.8, 1.4), lifetime=rng.uniform(0.6, 1.1),
                    createtime=now, size=rng.uniform(0.9, 1.3))


def _smoke(rng, now):
    return Particle([rng.uniform(-0.3, 0.3), 0.0, rng.uniform(-0.3, 0.3)],
                    speed=rng.uniform(0.5, 0.9), lifetime=rng.uniform(2.0, 3.2),
                    createtime=now, size=rng.uniform(0.35, 0.6))


def _burst(centre, radius):
    # Never exactly on the centre: emberfx divides by the distance to it.
    def offset(rng):
        x, y, z = _unit_vector(rng)
        r = radius * rng.uniform(0.2, 1.0)
        return [centre[0] + r * x, centre[1] + r * y, centre[2] + r * z]
    return offset


EXPLOSION_CENTRE = [0.0, 0.0, 0.0]
BLOOD_CENTRE = [0.0, 0.6, 0.0]
_explosion_offset = _burst(EXPLOSION_CENTRE, 0.15)
_blood_offset = _burst(BLOOD_CENTRE, 0.1)


def _explosion(rng, now):
    return Particle(_explosion_offset(rng), speed=rng.uniform(0.5, 1.1),
                    lifetime=rng.uniform(1.0, 1.6), createtime=now, size=rng.uniform(0.8, 1.5))


def _blood(rng, now):
    # A createtime still to come gives a negative age, which lifts the drop before
    # it falls: the spray leaves in an arc.
    return Particle(_blood_offset(rng), speed=rng.uniform(1.5, 3.0),
                    lifetime=rng.uniform(5.0, 8.0), createtime=now + rng.uniform(0.0, 0.7),
                    size=rng.uniform(0.5, 0.9))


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
        saved = self.emberfx.time, self.emberfx.random
        self.emberfx.time, self.emberfx.random = self.clock, self.draws
        try:
            self.step_function(*args)
        finally:
            self.emberfx.time, self.emberfx.random = saved
        self.clock.now = now + self.interval

    def snapshot(self):
        """(x, y, z, size, age as a fraction of the lifetime) of every particle."""
        now = self.clock.now
        return [(p.posV[0], p.posV[1], p.posV[2], p.size,
                 (now - p.createtime) / p.lifetime) for p in self.particles]
