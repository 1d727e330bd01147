import array
import functools
from fractions import Fraction

import pytest

import Numeric
from conftest import stops_at_a_pending_ctrl_c


@pytest.mark.parametrize("a, b, expected", [
    ([1, 2, 3], [4, 5, 6], 32),
    ((0.5, 0.25), [2, 4], 2.0),
    (array.array("d", [1.5, 2.0]), (2, 0.5), 4.0),
    ([Fraction(1, 3), 1], [3, Fraction(1, 2)], Fraction(3, 2)),
    ([], [], 0),
    ([0.1, 0.2, 0.3], [0.3, 0.2, 0.1], 0.1 * 0.3 + 0.2 * 0.2 + 0.3 * 0.1),
])
def test_inner_product(a, b, expected):
    result = Numeric.dot(a, b)
    assert result == expected and type(result) is type(expected)


def test_products_and_sums_in_order():
    log = []

    class N:
        def __init__(self, v):
            self.v = v

        def __mul__(self, o):
            log.append(("mul", self.v, o.v))
            return N(self.v * o.v)

        def __add__(self, o):
            log.append(("add", self.v, o.v))
            return N(self.v + o.v)

    r = Numeric.dot([N(1), N(2), N(3)], [N(4), N(5), N(6)])
    assert r.v == 32
    assert log == [("mul", 1, 4), ("mul", 2, 5), ("add", 4, 10), ("mul", 3, 6), ("add", 14, 18)]


@pytest.mark.parametrize("args, error, message", [
    (([1, 2], [1]), ValueError, "same length"),
    ((5, [1]), TypeError, "argument 1 must be a sequence"),
    (([1], {0: 1}), TypeError, "argument 2 must be a sequence"),
    (([1],), TypeError, "exactly 2 arguments"),
    ((["a"], ["b"]), TypeError, "can't multiply"),
])
def test_errors(args, error, message):
    with pytest.raises(error, match=message):
        Numeric.dot(*args)


def test_ctrl_c_ends_a_long_product_of_sequences_made_in_c():
    # Their items run no bytecode: only the loop itself can see the signal.
    n = 10 ** 6
    assert stops_at_a_pending_ctrl_c(functools.partial(Numeric.dot, range(n), range(n)))


def test_offers_only_dot():
    assert [n for n in vars(Numeric) if not n.startswith("__")] == ["dot"]
