"""Hostile-input properties of emberfx: whatever a script passes, a call either works or
raises an ordinary exception with the function's own traceback entry; it never
crashes, never changes a reference count it does not own, and a failure while writing
back leaves exactly the particles before it written."""

import copy
import itertools

import pytest
from hypothesis import given, strategies as st

import emberfx
import fuzzing
import hostile
from fuzzing import Draws, check_outcome, invoke, refcounts, same_float, values
from hostile import Particle


def _lines(*ranges):
    return frozenset(itertools.chain.from_iterable(range(a, b + 1) for a, b in ranges))


class Effect:
    def __init__(self, name, lines, writes, mainpos):
        self.name = name
        self.dotted = "emberfx." + name
        self.lines = lines
        self.writes = writes  # lines of the stores posV[0], posV[1], posV[2], size
        self.mainpos = mainpos

    @property
    def fn(self):
        fn = getattr(emberfx, self.name, None)
        if fn is None:
            pytest.skip(f"{self.name} is not built yet")
        return fn

    def args(self, ps, pfrin, mainpos=(0.5, -0.25, 2.0)):
        return (ps, pfrin, mainpos) if self.mainpos else (ps, pfrin)

    def __repr__(self):
        return self.name


EFFECTS = [
    Effect("c_particleSysFire_recalc", _lines((24, 24), (44, 52), (56, 58), (69, 72)),
           (69, 70, 71, 72), False),
    Effect("c_particleSysExplosion_recalc",
           _lines((78, 78), (81, 83), (103, 117), (122, 125), (130, 130), (133, 133),
                  (136, 138), (149, 152)), (149, 150, 151, 152), True),
    Effect("c_particleSysBlood_recalc",
           _lines((158, 158), (161, 163), (183, 197), (202, 205), (210, 210), (212, 215),
                  (226, 229)), (226, 227, 228, 229), True),
    Effect("c_particleSysSmoke_recalc", _lines((235, 235), (255, 263), (267, 269), (283, 286)),
           (283, 284, 285, 286), False),
]
effects = pytest.mark.parametrize("effect", EFFECTS, ids=repr)

VECTOR = "emberfx.c_multyVectorToPoint"


@pytest.fixture
def fixed_clock():
    """The module's clock fixed, so that copies of a call compute the same."""
    with hostile.rebound(emberfx, time=hostile.Clock(lambda: 1000.25)):
        yield


def with_random(draws):
    return hostile.rebound(emberfx, random=draws)


# --- strategies ------------------------------------------------------------------

finite = st.floats(-1e3, 1e3, allow_nan=False)
positions = st.tuples(finite, finite, finite)


@st.composite
def plain_particles(draw, max_size=8, min_size=0):
    """Particles every effect can move: no zero distance, no zero lifetime."""
    n = draw(st.integers(min_size, max_size))
    return [Particle(pos=(i + 7.0 + draw(finite), draw(finite), draw(finite)),
                     speed=draw(finite), lifetime=draw(st.floats(0.5, 10)),
                     createtime=draw(finite), size=draw(finite))
            for i in range(n)]


posv_kinds = st.one_of(
    st.lists(values, min_size=3, max_size=4),
    st.lists(values, max_size=2),
    st.tuples(values, values, values),
    st.builds(lambda v, g, s: hostile.FailingList(v, g, s),
              st.lists(values, min_size=3, max_size=3),
              st.sets(st.integers(0, 2)), st.sets(st.integers(0, 2))),
    st.dictionaries(st.integers(0, 2), values),
    st.sampled_from([None, "abc", 5, hostile.AttributeTrap(raises=True)]),
)


@st.composite
def hostile_particle(draw):
    kind = draw(st.integers(0, 4))
    if kind == 0:
        return draw(st.sampled_from([None, 3, "particle", object(),
                                     hostile.AttributeTrap(raises=True)]))
    if kind == 1:
        return hostile.AttributeTrap(reply=draw(values))
    p = (hostile.SizeLocked if kind == 2 else Particle)(
        speed=draw(values), lifetime=draw(values), createtime=draw(values), size=draw(values))
    p.posV = draw(posv_kinds)
    for name in draw(st.sets(st.sampled_from(["posV", "speed", "lifetime", "createtime", "size"]),
                             max_size=1)):
        delattr(p, name)
    return p


def _gen(items):
    # No local holds the item last yielded, whose count the test watches.
    for i in range(len(items)):
        yield items[i]


class ListSub(list):
    pass


containers = st.sampled_from([list, tuple, _gen, ListSub, iter,
                              lambda ps: {i: p for i, p in enumerate(ps)},
                              lambda ps: "x" * len(ps)])

mainpos_kinds = st.one_of(st.lists(values, min_size=3, max_size=3), st.tuples(values, values, values),
                          st.lists(values, max_size=2), st.sampled_from([None, "xyz", {0: 1.0}]))


def _owned(ps):
    """The objects whose reference counts a call must leave alone."""
    objects = []
    for p in ps:
        objects.append(p)
        pos = getattr(p, "__dict__", {}).get("posV")
        if pos is not None:
            objects.append(pos)
    return objects


# --- the properties --------------------------------------------------------------

@effects
@given(data=st.data())
def test_hostile_particles(effect, data):
    fn = effect.fn
    items = data.draw(st.lists(st.one_of(hostile_particle(), plain_particles(1, 1).map(lambda l: l[0])),
                               max_size=5), label="particles")
    ps = data.draw(containers, label="container")(items)
    pfrin = fuzzing.fresh(data.draw(values, label="pfrin"))
    extra = (data.draw(mainpos_kinds, label="mainpos"),) if effect.mainpos else ()
    watched = fuzzing.watchable([ps, pfrin, *extra, *_owned(items)])
    before = refcounts(watched)
    outcome = invoke(fn, ps, pfrin, *extra)
    check_outcome(outcome, effect.dotted, effect.lines)
    if outcome.error is None:
        assert outcome.result is ps
    outcome.result = None
    assert refcounts(watched) == before


@effects
@given(data=st.data())
def test_hostile_random_and_clock(effect, data):
    """`random` and `time.clock` replaced by script callables that raise, return odd
    objects, change ps, or delete module globals part-way."""
    fn = effect.fn
    ps = data.draw(plain_particles(6), label="particles")
    pfrin = fuzzing.fresh(data.draw(finite, label="pfrin"))
    odd = data.draw(st.lists(st.one_of(st.floats(0, 1), values), min_size=1, max_size=4),
                    label="random results")
    when = data.draw(st.integers(1, 20), label="at draw")
    action = data.draw(st.sampled_from(["raise", "clear", "append", "replace", "reverse",
                                        "del random", "del time", "rebind random", "reenter",
                                        "reenter failing", "none"]),
                       label="action")
    in_clock = data.draw(st.booleans(), label="in the clock")
    clock_value = data.draw(st.one_of(st.floats(0, 1e4), values), label="clock value")
    count = [0]

    def act():
        count[0] += 1
        if count[0] != when and not in_clock:
            return
        if action == "raise":
            raise hostile.Boom()
        if action == "clear":
            ps.clear()
        elif action == "append":
            ps.append(Particle())
        elif action == "replace":
            ps[:] = [Particle(pos=(1.0, 2.0, 3.0)) for _ in ps]
        elif action == "reverse":
            ps.reverse()
        elif action == "del random":
            emberfx.__dict__.pop("random", None)
        elif action == "del time":
            emberfx.__dict__.pop("time", None)
        elif action == "rebind random":
            emberfx.random = lambda: "odd"
        elif action == "reenter":
            fn(*effect.args([Particle(pos=(5.0, 6.0, 7.0))], 0.5))
        elif action == "reenter failing":
            try:
                fn(*effect.args([Particle(), object()], 0.5))
            except AttributeError:
                pass

    def draw():
        if not in_clock:
            act()
        return odd[count[0] % len(odd)]

    def clock():
        if in_clock:
            act()
        return clock_value

    args = effect.args(ps, pfrin)
    watched = fuzzing.watchable([ps, pfrin, *args[2:]])
    before = refcounts(watched)
    with hostile.rebound(emberfx, random=draw, time=hostile.Clock(clock)):
        outcome = invoke(fn, *args)
    check_outcome(outcome, effect.dotted, effect.lines, nested=action.startswith("reenter"))
    outcome.result = None
    assert refcounts(watched) == before


@effects
@given(data=st.data())
def test_write_back_failure_leaves_earlier_particles_written(effect, data):
    """A store failing at particle k: every particle before k fully written, particle
    k written up to the failing store, the later ones untouched."""
    fn = effect.fn
    ps = data.draw(plain_particles(7, 1), label="particles")
    if data.draw(st.booleans(), label="past the first batch of 1000"):
        template = ps[0]
        ps = [copy.deepcopy(template) for _ in range(data.draw(st.integers(1001, 1004), label="n"))]
        for i, p in enumerate(ps):
            p.posV[0] += i
    k = data.draw(st.integers(max(0, len(ps) - 8), len(ps) - 1), label="failing particle")
    store = data.draw(st.integers(0, 3), label="failing store")
    pfrin = data.draw(finite, label="pfrin")
    seed = data.draw(st.integers(0, 2**32), label="seed")

    expected = copy.deepcopy(ps)
    with hostile.rebound(emberfx, time=hostile.Clock(lambda: 1000.25)):
        with with_random(Draws(seed)):
            assert fn(*effect.args(expected, pfrin)) is expected

        if store < 3:
            ps[k].posV = hostile.FailingList(ps[k].posV, set_fails={store})
        else:
            locked = hostile.SizeLocked()
            locked.__dict__.update(ps[k].__dict__)
            ps[k] = locked
        before = [p.fields() for p in ps]
        with with_random(Draws(seed)):
            outcome = invoke(fn, *effect.args(ps, pfrin))

    assert outcome.error is hostile.Boom, outcome
    check_outcome(outcome, effect.dotted, {effect.writes[store]})
    for j, (p, e, old) in enumerate(zip(ps, expected, before)):
        now = p.fields()
        want = e.fields()
        stores = range(4) if j < k else range(store) if j == k else ()
        for s in range(4):
            got = now[0][s] if s < 3 else now[1]
            if s in stores:
                assert same_float(got, want[0][s] if s < 3 else want[1]), (j, s)
            else:
                assert got is (old[0][s] if s < 3 else old[1]), (j, s)


@effects
@fuzzing.heavy
@given(data=st.data())
def test_gather_failure_past_the_first_batch(effect, data, fixed_clock):
    """Batches of 1000 are finished in order: a particle that fails to gather in a later
    batch leaves the batches before it written and its own batch untouched."""
    fn = effect.fn
    template = data.draw(plain_particles(1, 1), label="template")[0]
    n = data.draw(st.integers(1001, 1200), label="n")
    ps = [Particle(pos=(template.posV[0] + i, *template.posV[1:]), speed=template.speed,
                   lifetime=template.lifetime, createtime=template.createtime, size=template.size)
          for i in range(n)]
    k = data.draw(st.integers(1000, n - 1), label="failing particle")
    seed = data.draw(st.integers(0, 2**32), label="seed")
    expected = copy.deepcopy(ps)
    with with_random(Draws(seed)):
        fn(*effect.args(expected, 0.25))
    del ps[k].speed
    before = [p.fields() for p in ps]
    with with_random(Draws(seed)):
        outcome = invoke(fn, *effect.args(ps, 0.25))
    assert outcome.error is AttributeError, outcome
    done = k // 1000 * 1000
    for j in range(n):
        if j < done:
            assert ps[j].fields() == expected[j].fields(), j
        else:
            assert all(a is b for a, b in zip(ps[j].fields()[0], before[j][0])), j
            assert ps[j].size is before[j][1], j


@effects
@fuzzing.heavy
@given(data=st.data())
def test_any_split_of_ps_gives_the_same_particles(effect, data, fixed_clock):
    """Particles move independently, in order, drawing three values each: one call on
    ps equals two calls on its halves, however long ps is (the arrays hold 1000)."""
    fn = effect.fn
    n = data.draw(st.sampled_from([0, 1, 2, 999, 1000, 1001, 2001, 2500]) | st.integers(0, 30),
                  label="particles")
    template = data.draw(plain_particles(1, 1), label="template")[0]
    ps = [copy.deepcopy(template) for _ in range(n)]
    for i, p in enumerate(ps):
        p.posV[0] += i
    split = data.draw(st.integers(0, n), label="split")
    pfrin = data.draw(finite, label="pfrin")
    seed = data.draw(st.integers(0, 2**32), label="seed")
    halves = copy.deepcopy(ps)

    whole_draws = Draws(seed)
    with with_random(whole_draws):
        fuzzing.calls[fn.__qualname__] += 1
        assert fn(*effect.args(ps, pfrin)) is ps
    half_draws = Draws(seed)
    with with_random(half_draws):
        first, second = halves[:split], halves[split:]
        fn(*effect.args(first, pfrin))
        fn(*effect.args(second, pfrin))
    assert whole_draws.count == half_draws.count == 3 * n
    for p, q in zip(ps, halves):
        a, b = p.fields(), q.fields()
        assert all(same_float(x, y) for x, y in zip(a[0] + (a[1],), b[0] + (b[1],)))


@effects
@given(data=st.data())
def test_float_and_int_subclasses_give_the_same_results(effect, data, fixed_clock):
    """What no fast path may take for an exact float or int must come out the same
    through the generic protocol, NaNs, infinities and huge ints included."""
    fn = effect.fn
    numbers = st.one_of(fuzzing.plain_numbers, finite)
    fields = [data.draw(st.tuples(numbers, numbers, numbers, numbers, numbers, numbers, numbers),
                        label="fields") for _ in range(data.draw(st.integers(1, 3), label="n"))]
    pfrin = data.draw(numbers, label="pfrin")
    mainpos = data.draw(st.tuples(numbers, numbers, numbers), label="mainpos")
    wrap = data.draw(st.sets(st.integers(0, 7)), label="wrapped fields")

    def build(hostile_types):
        conv = fuzzing.as_hostile_type if hostile_types else (lambda v: v)
        return [Particle(pos=tuple(conv(v) if i in wrap else v for i, v in enumerate(f[:3])),
                         **{k: conv(v) if i + 3 in wrap else v for i, (k, v) in
                            enumerate(zip(("speed", "lifetime", "createtime", "size"), f[3:]))})
                for f in fields]

    plain, subclassed = build(False), build(True)
    p_main = mainpos
    h_main = tuple(map(fuzzing.as_hostile_type, mainpos)) if 7 in wrap else mainpos
    seed = data.draw(st.integers(0, 2**32), label="seed")
    with with_random(Draws(seed)):
        a = invoke(fn, *effect.args(plain, pfrin, p_main))
    with with_random(Draws(seed)):
        b = invoke(fn, *effect.args(subclassed, pfrin if 7 not in wrap else
                                    fuzzing.as_hostile_type(pfrin), h_main))
    check_outcome(a, effect.dotted, effect.lines)
    check_outcome(b, effect.dotted, effect.lines)
    assert (a.error, a.entries[:1]) == (b.error, b.entries[:1]), (a, b)
    if a.error is None:
        for p, q in zip(plain, subclassed):
            x, y = p.fields(), q.fields()
            assert all(same_float(u, v) for u, v in zip(x[0] + (x[1],), y[0] + (y[1],))), (x, y)


@given(args=st.lists(values, min_size=7, max_size=7))
def test_vector_with_hostile_numbers(args):
    watched = fuzzing.watchable(args)
    before = refcounts(watched)
    outcome = invoke(emberfx.c_multyVectorToPoint, *args)
    check_outcome(outcome, VECTOR, {11, 12, 13, 14})
    if outcome.error is None:
        assert type(outcome.result) is list and len(outcome.result) == 3
        assert all(type(v) is float for v in outcome.result)
    outcome.result = None
    assert refcounts(watched) == before


@given(args=st.lists(st.one_of(fuzzing.plain_numbers, finite), min_size=7, max_size=7),
       wrap=st.sets(st.integers(0, 6)))
def test_vector_subclasses_give_the_same_results(args, wrap):
    a = invoke(emberfx.c_multyVectorToPoint, *args)
    b = invoke(emberfx.c_multyVectorToPoint,
               *[fuzzing.as_hostile_type(v) if i in wrap else v for i, v in enumerate(args)])
    assert (a.error, a.entries[:1]) == (b.error, b.entries[:1]), (a, b)
    if a.error is None:
        assert all(same_float(u, v) for u, v in zip(a.result, b.result)), (a, b)
