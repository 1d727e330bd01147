"""Hostile-input properties of Numeric.dot: the interpreter's own arithmetic on the
items, or an ordinary exception; never a crash, never a changed reference count."""

import operator

import pytest
from hypothesis import given, strategies as st

import fuzzing
import hostile
from fuzzing import invoke, refcounts, values

Numeric = pytest.importorskip("Numeric")


def python_dot(a, b):
    """The inner product as a script would write it."""
    if len(a) != len(b):
        raise ValueError
    if not len(a):
        return 0
    total = a[0] * b[0]
    for i in range(1, len(a)):
        total = total + a[i] * b[i]
    return total


class LyingLength:
    """A sequence whose length claims far more items than it has."""

    def __init__(self, claimed):
        self.claimed = claimed

    def __len__(self):
        return self.claimed

    def __getitem__(self, i):
        if i >= 2:
            raise IndexError(i)
        return 1.0


class ListSub(list):
    pass


sequences = st.one_of(
    st.lists(values, max_size=5),
    st.lists(values, max_size=5).map(tuple),
    st.lists(values, max_size=5).map(ListSub),
    st.builds(hostile.FailingList, st.lists(values, min_size=1, max_size=4),
              st.sets(st.integers(0, 3))),
    st.builds(LyingLength, st.sampled_from([3, 2**31, 2**40, 2**62, 2**63 - 1])),
    st.text(max_size=3), st.binary(max_size=3),
    st.sampled_from([None, 5, 2.5, {0: 1.0}, iter([1.0]), range(3), object()]),
)


@given(a=sequences, b=sequences)
def test_hostile_sequences(a, b):
    watched = fuzzing.watchable([a, b])
    before = refcounts(watched)
    outcome = invoke(Numeric.dot, a, b)
    assert outcome.error is None or (issubclass(outcome.error, Exception) and
                                     not issubclass(outcome.error, SystemError)), outcome
    outcome.result = None
    assert refcounts(watched) == before


@given(pairs=st.lists(st.tuples(st.one_of(fuzzing.plain_numbers, fuzzing.floats),
                                st.one_of(fuzzing.plain_numbers, fuzzing.floats)), max_size=5),
       wrap=st.sets(st.integers(0, 9)))
def test_results_are_the_interpreters_arithmetic(pairs, wrap):
    a = [x for x, _ in pairs]
    b = [fuzzing.as_hostile_type(y) if i in wrap else y for i, (_, y) in enumerate(pairs)]
    got = invoke(Numeric.dot, a, b)
    want = invoke(python_dot, a, b)
    assert got.error is want.error, (got, want)
    if got.error is None:
        assert type(got.result) is type(want.result)
        if type(want.result) is float:
            assert fuzzing.same_float(float(got.result), want.result)
        else:
            assert got.result == want.result


@pytest.mark.parametrize("a, b", [
    ([1, 2], [3, 4, 5]),
    ([], [1]),
], ids=["longer second", "empty first"])
def test_lengths_must_agree(a, b):
    with pytest.raises(ValueError):
        Numeric.dot(a, b)


@pytest.mark.parametrize("claimed", [2**40, 2**62, 2**63 - 1])
def test_a_length_claiming_too_many_items_is_an_ordinary_error(claimed):
    # The length a sequence reports is not a promise of memory to set aside.
    with pytest.raises((IndexError, MemoryError, OverflowError)):
        Numeric.dot(LyingLength(claimed), LyingLength(claimed))


def test_dot_of_floats_is_their_inner_product():
    assert Numeric.dot([1.0, 2.0, 3.0], (4.0, 5.0, 6.0)) == 32.0
    assert Numeric.dot([2**70], [3]) == 3 * 2**70
    assert operator.index(Numeric.dot([], [])) == 0
