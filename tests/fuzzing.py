"""Property-based fuzzing support: budgets, the call harness and hostile values.

The budget is a hypothesis profile chosen by FUZZ_PROFILE: `quick` (the default, for
`make test`) or `check` (for `make check-asan`, with many more examples). Every
property test counts its calls, so a run can report how much each function was fuzzed
(FUZZ_REPORT=path appends one line per test).
"""

import atexit
import collections
import math
import os
import struct
import sys
import traceback

from hypothesis import HealthCheck, settings, strategies as st

import hostile

# No deadline: timing is not a property, and the checked builds are slow.
_common = dict(deadline=None, suppress_health_check=[HealthCheck.too_slow,
                                                     HealthCheck.data_too_large,
                                                     HealthCheck.filter_too_much,
                                                     HealthCheck.function_scoped_fixture])
settings.register_profile("quick", max_examples=25, **_common)
settings.register_profile("check", max_examples=200, **_common)
settings.load_profile(os.environ.get("FUZZ_PROFILE", "quick"))
# For properties that move thousands of particles per example.
heavy = settings(max_examples=max(5, settings.default.max_examples // 5))

calls = collections.Counter()


@atexit.register
def _report():
    path = os.environ.get("FUZZ_REPORT")
    if path and calls:
        with open(path, "a") as out:
            for name, n in sorted(calls.items()):
                out.write(f"{name} {n}\n")


class Outcome:
    """What a call did, with no reference kept to the exception or its frames (they
    hold the arguments, which would spoil the reference counts)."""

    def __init__(self, result=None, error=None, message="", entries=()):
        self.result = result
        self.error = error
        self.message = message
        self.entries = entries  # (file, line, function) below the caller, outermost first

    def __repr__(self):
        if self.error is None:
            return f"Outcome(result={self.result!r})"
        return f"Outcome({self.error.__name__}: {self.message}, entries={self.entries})"


def invoke(fn, *args, **kwargs):
    calls[getattr(fn, "__qualname__", repr(fn))] += 1
    try:
        result = fn(*args, **kwargs)
    except BaseException as e:  # noqa: BLE001 - judged by check_outcome
        entries = tuple((f.filename, f.lineno, f.name)
                        for f in traceback.extract_tb(e.__traceback__)[1:])
        return Outcome(error=type(e), message=str(e)[:200], entries=entries)
    return Outcome(result=result)


def check_outcome(outcome, dotted, lines, nested=False):
    """Only an ordinary exception, and its traceback entry just below the caller is the
    function's own, at one of its statements' lines. `nested`: the script's callbacks
    called the function again, so its entries may recur further down."""
    if outcome.error is None:
        return
    assert issubclass(outcome.error, Exception), outcome
    assert not issubclass(outcome.error, SystemError), outcome
    assert outcome.entries, f"no traceback entry: {outcome}"
    file, line, name = outcome.entries[0]
    assert name == dotted, outcome
    assert line in lines, outcome
    # Whatever ran below it is script code of the test's own making.
    assert nested or all(entry[2] != dotted for entry in outcome.entries[1:]), outcome


def refcounts(objects):
    return [sys.getrefcount(o) for o in objects]


def fresh(v):
    """An equal number that no other object refers to: the write-back replaces
    attributes that may hold the very number a test watches."""
    if type(v) is float:
        return struct.unpack("d", struct.pack("d", v))[0]
    if type(v) is int:
        return int.from_bytes(v.to_bytes((v.bit_length() + 8) // 8, "little", signed=True),
                              "little", signed=True)
    return v


def watchable(objects):
    """The objects whose reference counts only the call under test could change: not
    the singletons, small ints and short strings that any code shares."""
    def shared(o):
        return (o is None or type(o) in (bool, type) or (type(o) is tuple and not o) or
                (type(o) is int and -5 <= o <= 256) or (type(o) in (str, bytes) and len(o) <= 1))
    return [o for o in objects if not shared(o)]


def same_float(a, b):
    """Bit for bit, NaNs of any payload alike."""
    if type(a) is not float or type(b) is not float:
        return False
    if math.isnan(a) and math.isnan(b):
        return True
    return struct.pack("d", a) == struct.pack("d", b)


# --- hostile values ---------------------------------------------------------------

special_floats = st.sampled_from([0.0, -0.0, 0.5, 1.0, -1.0, 1e-45, 3.4028235e38, 3.5e38,
                                  1e300, -1e300, math.inf, -math.inf, math.nan, 2.0**24 + 1])
floats = st.one_of(st.floats(allow_nan=True, allow_infinity=True), special_floats,
                   st.floats(-1e4, 1e4))
huge_ints = st.sampled_from([10**400, -10**400, 2**1024, 2**1023, 2**53 + 1, -2**63])
ints = st.one_of(st.integers(-10**6, 10**6), huge_ints, st.integers())
plain_numbers = st.one_of(floats, ints)

wrong_float_results = st.sampled_from(["1.5", 1, None, [], 2**80, hostile.FloatSub(2.0)])

hostile_numbers = st.one_of(
    floats.map(hostile.FloatSub),
    ints.map(hostile.IntSub),
    ints.map(hostile.IndexOnly),
    st.builds(hostile.RaisingFloat),
    st.builds(hostile.RaisingIndex),
    wrong_float_results.map(hostile.WrongFloat),
    floats.map(hostile.RaisingArithmetic),
    floats.map(hostile.OddArithmetic),
    st.sampled_from([None, "1.5", b"2", [], (), {}, 1j, True, object()]),
)

# Mostly numbers the functions can use, sometimes anything a script might hold.
values = st.one_of(plain_numbers, plain_numbers, hostile_numbers)


def as_hostile_type(v):
    """An equal number of a subclass, which no fast path may take for an exact float
    or int."""
    if type(v) is float:
        return hostile.FloatSub(v)
    if type(v) is int:
        return hostile.IntSub(v)
    return v


class Draws:
    """A stand-in for `random`: the same seeded sequence for every copy."""

    def __init__(self, seed, values=None):
        import random

        self.gen = random.Random(seed)
        self.values = values  # optional strategy-made cycle of odd results
        self.count = 0

    def __call__(self):
        self.count += 1
        if self.values:
            return self.values[(self.count - 1) % len(self.values)]
        return self.gen.random()
