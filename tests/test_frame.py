"""The recalculation frame that the four particle effects share: the clock called once,
random() three times a particle, batches of 1000 gathered, updated and stored in turn,
and what a failure at the iteration or at a store leaves behind."""
import random

import pytest

from conftest import innermost, module_entry
from particle_model import Particle, expected, random_particles
from test_explosion_blood import BLOOD, EXPLOSION
from test_fire_smoke import FIRE, SMOKE

FILE = "emberfx.cpp"
MAIN = (0.5, -1, 2)  # no particle of these tests lies on it
every = pytest.mark.parametrize("effect", [FIRE, SMOKE, EXPLOSION, BLOOD], ids=repr)


def radial(effect):
    return effect in (EXPLOSION, BLOOD)


def recalc(effect, ps, pfrin):
    return effect(ps, pfrin, MAIN) if radial(effect) else effect(ps, pfrin)


def states(ps):
    return [p.state() for p in ps]


def modelled(effect, ps, pfrin, draws, clock):
    """The particles' states after the call, by the independent model."""
    model = [p.copy() for p in ps]
    return [(list(pos), size) for pos, size in expected(effect.key, model, pfrin, draws, MAIN, clock)]


class RaisingAtEnd(list):
    """Indexable like a list; its iteration raises after the last item."""

    def __iter__(self):
        yield from self.items()
        raise RuntimeError("end")

    def items(self):
        return list.__iter__(self)


class TestAccounting:
    @every
    @pytest.mark.parametrize("n", [0, 1, 5, 7, 999, 1000, 1001, 2500])
    def test_draws_and_clock(self, effect, set_random, set_clock, n):
        rng = random.Random(n)
        draws = [rng.random() for _ in range(3 * n)]
        counter = set_random(list(draws))
        clock = set_clock(2.5)
        ps = random_particles(rng, n)
        # x, y, z of particle i are draws 3i, 3i + 1, 3i + 2 (the model's order)
        want = modelled(effect, ps, 0.25, draws, 2.5)
        assert recalc(effect, ps, 0.25) is ps
        assert counter.calls == 3 * n and clock.calls == 1
        assert states(ps) == want

    @every
    def test_2500_plain_particles(self, effect, set_clock):
        set_clock(1.0)
        ps = [Particle((i, 0.5 * i, -i), speed=1.0, createtime=0.0, lifetime=1e9, size=0.5)
              for i in range(1, 2501)]
        before = states(ps)
        recalc(effect, ps, 1 / 30)
        assert all(after != was for after, was in zip(states(ps), before))


class TestFailures:
    @every
    @pytest.mark.parametrize("n", [1, 1000])
    def test_iteration_error_up_to_1000_changes_nothing(self, effect, set_random, set_clock, n):
        set_clock(0.0)
        counter = set_random(0.5)
        ps = RaisingAtEnd(Particle() for _ in range(n))
        with pytest.raises(RuntimeError) as e:
            recalc(effect, ps, 1)
        assert module_entry(e, FILE) == effect.at(effect.iterate)
        assert counter.calls == 0
        assert all(p.state() == ([0.0, 0.0, 0.0], 1.0) for p in ps.items())

    @every
    def test_iteration_error_after_a_full_batch(self, effect, set_random, set_clock):
        """Past 1000 particles, each batch is finished before the next is gathered."""
        set_clock(0.0)
        counter = set_random(0.5)
        ps = RaisingAtEnd(Particle() for _ in range(1001))
        with pytest.raises(RuntimeError) as e:
            recalc(effect, ps, 1)
        assert module_entry(e, FILE) == effect.at(effect.iterate)
        assert counter.calls == 3000
        assert all(p.state() != ([0.0, 0.0, 0.0], 1.0) for p in ps[:1000])
        assert ps[1000].state() == ([0.0, 0.0, 0.0], 1.0)

    @every
    def test_generator_past_1000_fails_at_the_first_store(self, effect, set_random, set_clock):
        set_clock(0.0)
        counter = set_random(0.5)
        gen = (Particle() for _ in range(1500))
        with pytest.raises(TypeError) as e:
            recalc(effect, gen, 1)
        assert innermost(e) == effect.at(effect.store[0])
        assert counter.calls == 3000

    @every
    def test_generator_fails_at_first_store_after_all_updated(self, effect, set_random,
                                                              set_clock):
        set_clock(1.0)
        counter = set_random(0.5)
        ps = [Particle((1, 2, 3)) for _ in range(4)]
        before = states(ps)
        gen = (p for p in ps)
        with pytest.raises(TypeError, match="not subscriptable") as e:
            recalc(effect, gen, 1)
        assert innermost(e) == effect.at(effect.store[0])
        assert counter.calls == 12  # every particle gathered and updated
        assert next(gen, None) is None
        assert states(ps) == before

    @every
    def test_tuple_posv_fails_after_earlier_particles_written(self, effect, set_random,
                                                              set_clock):
        set_clock(1.0)
        counter = set_random(0.5)
        ps = [Particle((1, 2, 3), size=0.5), Particle((4, 5, 6), size=0.5),
              Particle((7, 8, 9), size=0.5), Particle((1, 1, 1), size=0.5)]
        ps[2].posV = (7, 8, 9)
        want = modelled(effect, ps[:2], 1, [0.5] * 6, 1.0)
        with pytest.raises(TypeError) as e:
            recalc(effect, ps, 1)
        assert innermost(e) == effect.at(effect.store[0])
        assert innermost(e)[1] == {FIRE: 69, SMOKE: 283, EXPLOSION: 149, BLOOD: 226}[effect]
        assert counter.calls == 12
        assert states(ps[:2]) == want
        assert states(ps[2:]) == [([7, 8, 9], 0.5), ([1, 1, 1], 0.5)]
        assert ps[2].posV == (7, 8, 9)
