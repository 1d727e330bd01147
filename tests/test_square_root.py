"""x ** 0.5 on native numbers is a square root where that is provably pow's answer:
it must be, bit for bit, the interpreter's float power on every positive double."""
import pathlib
import subprocess
from fractions import Fraction

import pytest

from conftest import module_dir

np = pytest.importorskip("numpy")


def check_program():
    path = pathlib.Path(module_dir()).parent / "checks" / "square_root_check"
    if not path.exists():
        pytest.skip("the square root check is not built")
    return path


def near_roots(rng, count, offsets):
    """RN(t * t) for t a random double s moved by `offsets` of its ULP (0.5: the
    rounding midpoint, 0.44: the shortcut's limit), and the doubles beside it."""
    s = rng.uniform(1.0, 2.0, count) * np.exp2(rng.integers(-470, 470, count)).astype(float)
    ulp = np.spacing(s)
    values = []
    for si, ui in zip(s.tolist(), ulp.tolist()):
        for offset in offsets:
            t = Fraction(si) + Fraction(ui) * offset
            values.append(float(t * t))
    x = np.array(values)
    return np.concatenate([x + 0.0] + [x := np.nextafter(x, np.inf) for _ in range(2)] +
                          [np.nextafter(np.nextafter(x, 0), 0)])


def cases(name, rng):
    if name == "random bits":  # every exponent, subnormals included
        bits = rng.integers(1, 0x7FF0000000000000, 3_000_000, dtype=np.uint64)
        return bits.view(np.float64)
    if name == "around one":
        return rng.uniform(0.0, 4.0, 1_000_000)[1:]
    if name == "midpoints and limits":
        offsets = [Fraction(s, 1000) * sign for s in (500, 499, 450, 441, 440, 439, 400, 375, 300)
                   for sign in (1, -1)]
        return near_roots(rng, 3000, offsets)
    if name == "exact squares and edges":
        m = rng.integers(1, 2**26, 100_000).astype(float) * np.exp2(rng.integers(-400, 400, 100_000))
        edges = [2.0 ** k for k in range(-1074, 1024)]
        edges += [np.nextafter(2.0 ** k, d) for k in (-960, 960) for d in (0, np.inf)]
        edges += [5e-324, 2.2250738585072014e-308, 1.7976931348623157e308]
        return np.concatenate([m * m, np.array(edges)])
    raise AssertionError(name)


@pytest.mark.parametrize("name", ["random bits", "around one", "midpoints and limits",
                                  "exact squares and edges"])
def test_square_root_is_the_interpreters_power(name):
    x = cases(name, np.random.default_rng(sum(map(ord, name))))
    x = x[np.isfinite(x) & (x > 0)]
    done = subprocess.run([check_program()], input=x.tobytes(), capture_output=True,
                          check=True, timeout=120)
    theirs = np.array([v ** 0.5 for v in x.tolist()])
    results = np.frombuffer(done.stdout, dtype=np.float64)
    assert len(results) == 2 * len(x)
    for ours in (results[:len(x)], results[len(x):]):  # one at a time, in blocks
        wrong = np.flatnonzero(ours.view(np.uint64) != theirs.view(np.uint64))
        assert [(x[i], ours[i], theirs[i]) for i in wrong[:5]] == []
