"""A slope's division by its run is made a multiplication only where the two give
the same double for every dividend: the run a normal power of two (tile_rows.h)."""
import pathlib
import subprocess

import pytest

from conftest import module_dir

np = pytest.importorskip("numpy")


def reciprocals(d):
    path = pathlib.Path(module_dir()).parent / "checks" / "reciprocal_check"
    if not path.exists():
        pytest.skip("the reciprocal check is not built")
    done = subprocess.run([path], input=d.tobytes(), capture_output=True, check=True, timeout=60)
    return np.frombuffer(done.stdout, dtype=np.float64)


def test_only_normal_powers_of_two_are_taken_and_their_products_are_the_quotients():
    rng = np.random.default_rng(28)
    powers = np.exp2(np.arange(-1074, 1024, dtype=float))
    powers = np.concatenate([powers, -powers])
    specials = np.array([0.0, -0.0, np.inf, -np.inf, np.nan, 5e-324, 2.2250738585072014e-308,
                         1.7976931348623157e308, 0.1, 3.0, 10.0])
    divisors = np.concatenate([powers, np.nextafter(powers, 0), np.nextafter(powers, np.inf),
                               rng.integers(0, 2**64, 200_000, dtype=np.uint64).view(np.float64),
                               specials])
    r = reciprocals(divisors)
    taken = r != 0
    mantissa, field = divisors.view(np.uint64) & (2**52 - 1), (divisors.view(np.uint64) >> 52) & 0x7FF
    assert (taken == ((mantissa == 0) & (field >= 1) & (field <= 2046))).all()
    assert np.unique(divisors[taken]).size == 2 * 2046  # every one of them

    # Dividends of every exponent and sign, subnormals, zeros, infinities and NaN.
    with np.errstate(all="ignore"):
        x = np.concatenate([rng.integers(0, 2**64, 20_000, dtype=np.uint64).view(np.float64),
                            specials, -specials, np.nextafter(specials, np.inf)])
        for d, inverse in zip(divisors[taken].tolist(), r[taken].tolist()):
            product, quotient = x * inverse, x / d
            same = (product.view(np.uint64) == quotient.view(np.uint64)) | \
                   (np.isnan(product) & np.isnan(quotient))
            assert same.all(), (d, x[~same][:3])
