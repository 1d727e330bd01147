"""Several Python threads calling c_MapTexture and the array effects at once, each
call large enough for the worker pool: every result is the one the same call gives
alone. (make check-tsan runs this under ThreadSanitizer.)"""
import threading
import types

import pytest

import emberfx
import landshade

np = pytest.importorskip("numpy")

DOWN = [0.3, -1.0, 0.2]
TERRAINS = [landshade.grass, landshade.rock, landshade.snow]


def texture_call(shape, terrains, seed):
    rng = np.random.default_rng(seed)
    heights = rng.uniform(-2.0, 33.0, shape).astype(np.float32)
    normals = rng.normal(size=shape + (3,)).astype(np.float32)
    normals[..., 1] = np.abs(normals[..., 1]) + 0.1
    return lambda: bytes(memoryview(landshade.c_MapTexture(heights, normals, DOWN, terrains)))


def array_call(name, n, seed):
    rng = np.random.default_rng(seed)
    fields = [rng.uniform(-5, 5, (n, 3)).astype(np.float32)] + [
        rng.uniform(lo, hi, n).astype(np.float32) for lo, hi in ((0.5, 2), (1, 3), (0, 1), (0.5, 1.5))]
    draws = rng.random((n, 3))
    extra = ([0.5, 0.5, 0.5],) if name in ("Explosion", "Blood") else ()
    fn = getattr(emberfx, "c_particleArray%s_recalc" % name)

    def call():
        own = [f.copy() for f in fields]
        fn(*own, 1 / 30, *extra, draws=draws)
        return own[0].tobytes() + own[4].tobytes()
    return call


@pytest.fixture
def fixed_clock(monkeypatch):
    monkeypatch.setattr(emberfx, "time", types.SimpleNamespace(clock=lambda: 2.0))


def test_concurrent_callers_get_the_results_of_lone_calls(fixed_clock):
    calls = [texture_call((128, 160), TERRAINS, 1), texture_call((1, 30000), TERRAINS[:2], 2),
             texture_call((20000,), TERRAINS * 2, 3),  # more terrains than the lanes take
             array_call("Fire", 40000, 4), array_call("Smoke", 30000, 5),
             array_call("Explosion", 40000, 6), array_call("Blood", 30000, 7)]
    alone = [call() for call in calls]
    failures = []

    def caller(offset):
        for round in range(3):
            for k in range(len(calls)):
                i = (k + offset + round) % len(calls)
                if calls[i]() != alone[i]:
                    failures.append((offset, round, i))

    threads = [threading.Thread(target=caller, args=(offset,)) for offset in range(4)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    assert failures == []
