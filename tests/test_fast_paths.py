"""The shortcuts the modules take for plain interpreter types must be invisible.

Each fast path is checked from both sides: the interpreter types it is taken for give
bit-identical results to types that force the generic protocol, and script-level
types (subclasses, __float__, __getitem__, properties, __getattr__, a rebound
function) see exactly the calls the rules describe.
"""
import builtins
import ctypes
import math
import random
import struct
import types

import pytest

import emberfx

try:
    import landshade
except ImportError:
    landshade = None


# --- argument parsing ---------------------------------------------------------------

def interpreter_parse(fname, keywords, args, kwargs):
    """What the interpreter's tuple-and-dictionary parser says to a call: the
    TypeError message, or None when it accepts it."""
    fmt = ("O" * len(keywords) + ":" + fname).encode()
    kwlist = (ctypes.c_char_p * (len(keywords) + 1))(*[k.encode() for k in keywords], None)
    outs = [ctypes.c_void_p() for _ in keywords]
    parse = ctypes.pythonapi.PyArg_ParseTupleAndKeywords
    parse.restype = ctypes.c_int
    try:
        parse(ctypes.py_object(tuple(args)), ctypes.py_object(kwargs) if kwargs else None,
              ctypes.c_char_p(fmt), kwlist, *[ctypes.byref(o) for o in outs])
    except TypeError as e:
        return str(e)
    return None


class Key(str):
    """A keyword of a str subclass: matched by the dictionary's rules, not by text."""


# (module, function, keywords, fresh valid arguments)
SIGNATURES = [
    ("emberfx", "c_multyVectorToPoint", ["px", "py", "pz", "ax", "ay", "az", "X"],
     lambda: [1, 2, 3, 0.5, 0, -1, 2]),
    ("emberfx", "c_particleSysFire_recalc", ["ps", "pfrin"], lambda: [[], 1]),
    ("emberfx", "c_particleSysSmoke_recalc", ["ps", "pfrin"], lambda: [[], 1]),
    ("emberfx", "c_particleSysExplosion_recalc", ["ps", "pfrin", "mainpos"],
     lambda: [[], 1, [0, 0, 0]]),
    ("emberfx", "c_particleSysBlood_recalc", ["ps", "pfrin", "mainpos"],
     lambda: [[], 1, [0, 0, 0]]),
    ("landshade", "c_MapPixel", ["h", "normal", "dlight", "terrains"],
     lambda: [1.0, [0.0, 1.0, 0.0], [0.0, -1.0, 0.0], []]),
]


def call_shapes(keywords, values):
    """(label, positional, keyword dict) for every kind of call a script can make."""
    n = len(keywords)
    named = dict(zip(keywords, values))
    half = n // 2
    yield "positional", values, {}
    yield "by keyword, reversed", [], dict(reversed(list(named.items())))
    yield "mixed", values[:half], dict(list(named.items())[half:])
    yield "str-subclass keywords", values[:half], {Key(k): v for k, v in list(named.items())[half:]}
    yield "none", [], {}
    yield "one missing at the end", values[:-1], {}
    yield "first missing, rest by keyword", [], dict(list(named.items())[1:])
    yield "one too many", values + [0], {}
    yield "extra keyword", values, {"zz": 0}
    yield "unknown keyword instead of the last", values[:-1], {"zz": 0}
    yield "unknown keyword only", [], {"zz": 0}
    yield "given twice", values, {keywords[0]: values[0]}
    yield "given twice, one missing", values[:-1], {keywords[0]: values[0]}
    yield "all by keyword plus one", [], {**named, "zz": 0}
    yield "non-ASCII keyword", values[:-1], {"\u00e9": 0}
    yield "keyword with a NUL", values[:-1], {keywords[-1] + "\0": 0}
    yield "keyword of the wrong case", values[:-1], {keywords[-1].upper() + "_": 0}


def signature_cases():
    for module, fn, keywords, values in SIGNATURES:
        for label, args, kwargs in call_shapes(keywords, values()):
            yield pytest.param(module, fn, keywords, values, args, kwargs,
                               id=f"{fn}-{label}")


@pytest.mark.parametrize("module, fn, keywords, values, args, kwargs", list(signature_cases()))
def test_arguments_are_parsed_as_the_interpreter_parses_them(module, fn, keywords, values,
                                                             args, kwargs):
    mod = emberfx if module == "emberfx" else landshade
    if not hasattr(mod, fn):
        pytest.skip(f"{module}.{fn} is not built")
    function = getattr(mod, fn)
    expected = interpreter_parse(fn, keywords, args, kwargs)
    if expected is None:
        assert function(*args, **kwargs) == function(*values())
        return
    with pytest.raises(TypeError) as e:
        function(*args, **kwargs)
    assert str(e.value) == expected
    assert all(entry.name != f"{module}.{fn}" for entry in e.traceback)


def test_a_keyword_with_its_own_equality_is_asked_as_the_interpreter_asks_it():
    asked = []

    class Odd(str):
        def __eq__(self, other):
            asked.append(other)
            return str.__eq__(self, other)

        __hash__ = str.__hash__

    result = emberfx.c_multyVectorToPoint(1, 2, 3, 0.5, 0, -1, **{Odd("X"): 2})
    assert result == [2.0, 2.0, 1.0]
    assert asked  # the dictionary lookup of the interpreter's parser compared it


# --- module globals and builtins ------------------------------------------------------

class Particle:
    def __init__(self, pos=(0.0, 0.0, 0.0), speed=1.0, lifetime=1.0, createtime=0.0,
                 size=1.0, pos_type=list):
        self.posV = pos_type(pos)
        self.speed, self.lifetime, self.createtime, self.size = (
            speed, lifetime, createtime, size)


def effect(name):
    fn = getattr(emberfx, f"c_particleSys{name}_recalc", None)
    if fn is None:
        pytest.skip(f"c_particleSys{name}_recalc is not built")
    return fn


class TestGlobalLookup:
    """Globals are read from the module's dictionary, and a remembered lookup is only
    reused while the dictionary is unchanged."""

    def test_a_global_rebound_during_a_call_is_used_from_the_next_draw(self, monkeypatch):
        fire = effect("Fire")
        calls = []

        def second():
            calls.append("second")
            return 0.5

        def first():
            calls.append("first")
            emberfx.random = second
            return 0.5

        monkeypatch.setattr(emberfx, "random", first)
        fire([Particle(), Particle()], 1.0)
        assert calls == ["first"] + ["second"] * 5

    def test_rebinding_deleting_and_restoring_between_calls(self, monkeypatch):
        fire = effect("Fire")
        seen = []
        draws = {name: (lambda name=name: seen.append(name) or 0.5) for name in "abc"}
        monkeypatch.setattr(emberfx, "random", draws["a"])
        fire([Particle()], 1.0)
        emberfx.unrelated = 1  # another change to the same dictionary
        fire([Particle()], 1.0)
        emberfx.random = draws["b"]
        fire([Particle()], 1.0)
        del emberfx.random
        with pytest.raises(NameError) as e:
            fire([Particle()], 1.0)
        assert e.value.args == ("random",)
        emberfx.random = draws["c"]
        fire([Particle()], 1.0)
        emberfx.random = draws["a"]
        fire([Particle()], 1.0)
        del emberfx.unrelated
        assert "".join(seen) == "aaa" "aaa" "bbb" "ccc" "aaa"

    def test_a_module_of_another_class_is_asked_through_the_attribute_protocol(
            self, monkeypatch):
        fire = effect("Fire")
        asked = []

        class Module(type(emberfx)):
            def __getattribute__(self, name):
                asked.append(name)
                return super().__getattribute__(name)

        monkeypatch.setattr(emberfx, "random", lambda: 0.5)
        monkeypatch.setattr(emberfx, "__class__", Module)
        fire([Particle()], 1.0)
        monkeypatch.undo()
        assert asked.count("random") == 3 and asked.count("time") == 1

    def test_the_builtin_float_is_looked_up_at_every_use(self, monkeypatch):
        explosion = effect("Explosion")
        calls = []
        real = builtins.float

        def counting(x):
            calls.append(type(x))
            return real(x)

        ps = [Particle((1.0, 0.0, 0.0), createtime=-10.0), Particle((0.0, 1.0, 0.0))]
        monkeypatch.setattr(emberfx, "time", type("T", (), {"clock": staticmethod(lambda: 0.0)}))
        monkeypatch.setattr(builtins, "float", counting)
        explosion(ps, 1.0, [0, 0, 0])
        monkeypatch.undo()
        # Once per particle for the distance, once more for the older one's fall.
        assert calls == [real, real, real]


# --- particle effects: plain types against types that take the generic protocol --------

F02, F04 = struct.unpack("ff", struct.pack("ff", 0.2, 0.4))
EFFECTS = ["Fire", "Smoke", "Explosion", "Blood"]
CENTRED = {"Explosion", "Blood"}
MAINPOS = [0.05, -0.1, 0.02]


def bits(x):
    return struct.pack("d", x)


def starting_values(n, seed=5):
    rng = random.Random(seed)
    return [([rng.uniform(-1, 1), rng.uniform(0, 2), rng.uniform(-1, 1)],
             rng.uniform(0.5, 2.0), rng.uniform(1.0, 3.0), rng.uniform(-3.0, 0.0),
             rng.uniform(0.2, 1.5)) for _ in range(n)]


def build(values, cls=Particle, pos_type=list, number=float):
    return [cls([number(v) for v in pos], number(speed), number(lifetime), number(created),
                number(size), pos_type=pos_type)
            for pos, speed, lifetime, created, size in values]


def run_effect(monkeypatch, name, ps, draws, clock=0.0, log=None):
    """One call of the effect with `random` returning `draws()` values in turn and the
    clock standing still; the state of every particle afterwards, bit for bit. `log`,
    a list, is emptied before the call and cut back to what the call recorded."""
    monkeypatch.setattr(emberfx, "random", draws)
    monkeypatch.setattr(emberfx, "time", types.SimpleNamespace(clock=lambda: clock))
    args = (ps, 1 / 30, MAINPOS) if name in CENTRED else (ps, 1 / 30)
    if log is not None:
        log.clear()
    assert effect(name)(*args) is ps
    recorded = len(log) if log is not None else 0
    state = [[bits(v) for v in list(p.posV) + [p.size]] for p in ps]
    if log is not None:
        del log[recorded:]
    return state


def draw_from(values, wrap=lambda v: v):
    it = iter(values)
    return lambda: wrap(next(it))


class Recorded(float):
    """A float that records the arithmetic done with it and passes the results on as
    Recorded, so a whole expression can be followed."""
    log = []

    def _op(name):
        real = getattr(float, f"__{name}__")

        def op(self, other):
            Recorded.log.append((name, float(other)))
            return Recorded(real(self, other))
        return op

    for _name in ("add", "radd", "sub", "rsub", "mul", "rmul", "truediv", "rtruediv"):
        locals()[f"__{_name}__"] = _op(_name)
    del _name


class FloatSub(float):
    pass


class IntSub(int):
    pass


@pytest.mark.parametrize("name", EFFECTS)
@pytest.mark.parametrize("draw_type", [FloatSub, Recorded, lambda v: v])
def test_draws_of_other_float_types_give_the_same_bits(monkeypatch, name, draw_type):
    values = starting_values(7)
    draws = [random.random() for _ in range(21)]
    expected = run_effect(monkeypatch, name, build(values), draw_from(draws))
    assert run_effect(monkeypatch, name, build(values), draw_from(draws, draw_type)) == expected


@pytest.mark.parametrize("name", EFFECTS)
def test_int_draws_take_the_same_route_as_an_int_subclass(monkeypatch, name):
    values = starting_values(4)
    draws = [0, 1, 1, 0, 1, 0, 0, 0, 1, 1, 1, 1]
    expected = run_effect(monkeypatch, name, build(values), draw_from(draws, IntSub))
    assert run_effect(monkeypatch, name, build(values), draw_from(draws)) == expected


@pytest.mark.parametrize("name, per_draw", [
    ("Fire", [("sub", 0.5), ("mul", F02), ("radd", 0.1)]),
    ("Smoke", [("sub", 0.5), ("mul", F04), ("radd", 0.1)]),
])
def test_a_draw_of_a_float_subclass_sees_the_jitter_expression(monkeypatch, name, per_draw):
    run_effect(monkeypatch, name, build(starting_values(2)), lambda: Recorded(0.25),
               log=Recorded.log)
    assert Recorded.log == per_draw * 6


def f32(x):
    return struct.unpack("f", struct.pack("f", x))[0]


@pytest.mark.parametrize("name, factors", [
    ("Explosion", (3.5, 3.5, 3.5)),
    ("Blood", (0.5, 0.25, 0.5)),
])
def test_a_draw_of_a_float_subclass_is_multiplied_by_the_boxed_push(monkeypatch, name, factors):
    values = starting_values(2)
    run_effect(monkeypatch, name, build(values), lambda: Recorded(0.25), log=Recorded.log)
    expected = []
    for pos, *_ in values:
        d = [f32(p - f32(m)) for p, m in zip(pos, MAINPOS)]
        distance = float((d[0] ** 2.0 + d[1] ** 2.0 + d[2] ** 2.0) ** 0.5)
        # The subclass's reflected method runs first: the boxed push is its operand.
        expected += [("rmul", k * f32(c / distance)) for k, c in zip(factors, d)]
    assert Recorded.log == expected


class RecordedList(list):
    log = []

    def __getitem__(self, i):
        RecordedList.log.append(("get", i))
        return list.__getitem__(self, i)

    def __setitem__(self, i, v):
        RecordedList.log.append(("set", i))
        list.__setitem__(self, i, v)


class Converted:
    """A number that is not a float: converted through __float__, counted."""
    calls = 0

    def __init__(self, v):
        self.v = v

    def __float__(self):
        Converted.calls += 1
        return self.v

    def __sub__(self, other):  # explosion and blood subtract the main position
        return self.v - other


FIELDS = ["posV", "speed", "lifetime", "createtime", "size"]


class ByProperty:
    """Every field a property over a private dictionary; reads and writes recorded."""
    log = []

    def __init__(self, pos, speed, lifetime, createtime, size, pos_type=list):
        self._f = dict(zip(FIELDS, [pos_type(pos), speed, lifetime, createtime, size]))

    def _field(name):
        def get(self):
            ByProperty.log.append(name)
            return self._f[name]

        def put(self, v):
            ByProperty.log.append("set " + name)
            self._f[name] = v
        return property(get, put)

    for _name in FIELDS:
        locals()[_name] = _field(_name)
    del _name


class ByGetattr:
    """Every field served by __getattr__ (the instance has none of them)."""
    log = []

    def __init__(self, pos, speed, lifetime, createtime, size, pos_type=list):
        object.__setattr__(self, "_f", dict(zip(FIELDS, [pos_type(pos), speed, lifetime,
                                                         createtime, size])))

    def __getattr__(self, name):
        ByGetattr.log.append(name)
        return self._f[name]

    def __setattr__(self, name, v):
        ByGetattr.log.append("set " + name)
        self._f[name] = v


GATHER = {
    "plain": ["posV"] * 3 + ["speed", "lifetime", "createtime", "size"],
    "radial": ["posV"] * 3 + ["lifetime", "createtime"] + ["posV"] * 3 +
              ["speed", "lifetime", "createtime", "size"],
}
WRITE_BACK = ["posV"] * 3 + ["set size"]


@pytest.mark.parametrize("name", EFFECTS)
@pytest.mark.parametrize("cls", [ByProperty, ByGetattr])
def test_particles_with_properties_or_getattr_see_every_access(monkeypatch, name, cls):
    values = starting_values(3)
    draws = [random.random() for _ in range(9)]
    expected = run_effect(monkeypatch, name, build(values), draw_from(draws))
    got = run_effect(monkeypatch, name, build(values, cls), draw_from(draws), log=cls.log)
    assert got == expected
    gather = GATHER["radial" if name in CENTRED else "plain"]
    assert cls.log == gather * 3 + WRITE_BACK * 3


@pytest.mark.parametrize("name", EFFECTS)
def test_a_list_subclass_as_posv_sees_every_item_access(monkeypatch, name):
    values = starting_values(3)
    draws = [random.random() for _ in range(9)]
    expected = run_effect(monkeypatch, name, build(values), draw_from(draws))
    ps = build(values, pos_type=RecordedList)
    assert run_effect(monkeypatch, name, ps, draw_from(draws), log=RecordedList.log) == expected
    reads = [("get", i) for i in (0, 1, 2)] * (2 if name in CENTRED else 1)
    writes = [("set", i) for i in (0, 1, 2)]
    assert RecordedList.log == reads * 3 + writes * 3


@pytest.mark.parametrize("name", EFFECTS)
@pytest.mark.parametrize("container", [RecordedList, tuple])
def test_ps_of_another_sequence_type_is_indexed_as_the_rules_say(monkeypatch, name, container):
    values = starting_values(3)
    draws = [random.random() for _ in range(9)]
    expected = run_effect(monkeypatch, name, build(values), draw_from(draws))
    ps = container(build(values))
    assert run_effect(monkeypatch, name, ps, draw_from(draws), log=RecordedList.log) == expected
    if container is RecordedList:
        # Iterated by the list's own iterator, then item j fetched for each of 4 stores.
        assert RecordedList.log == [("get", j) for j in range(3) for _ in range(4)]


@pytest.mark.parametrize("name", EFFECTS)
def test_numbers_with_float_are_converted_once_per_read(monkeypatch, name):
    values = starting_values(2)
    draws = [random.random() for _ in range(6)]
    expected = run_effect(monkeypatch, name, build(values), draw_from(draws))
    ps = build(values, number=Converted)
    Converted.calls = 0
    assert run_effect(monkeypatch, name, ps, draw_from(draws)) == expected
    # Per particle: three posV items and four fields; explosion and blood read
    # lifetime and createtime twice, and subtract (not convert) the posV items again.
    assert Converted.calls == 2 * (9 if name in CENTRED else 7)


# --- particle attributes: where plain instances keep them, and classes that refuse ----
#
# The attributes of plain instances are read where the interpreter keeps them; every
# class below must get the bits, and see the accesses, of the attribute protocol.

def plain_class(**class_attributes):
    """A fresh plain class (a version tag and shared keys of its own) with Particle's
    constructor."""
    return type("Plain", (), {"__init__": Particle.__init__, **class_attributes})


class Slotted:
    __slots__ = FIELDS
    __init__ = Particle.__init__


class SlottedWithDict(Slotted):
    __slots__ = ("__dict__",)


class DictSub(dict):
    pass


def attributes_set_later(values):
    """Instances made long before their attributes are set, which an interpreter may
    then keep in a dictionary of each instance's own."""
    cls = plain_class()
    ps = [cls.__new__(cls) for _ in range(64)][:len(values)]
    for p, (pos, speed, lifetime, createtime, size) in zip(ps, values):
        p.posV, p.speed, p.lifetime, p.createtime, p.size = list(pos), speed, lifetime, createtime, size
    return ps


def dict_read(values):
    ps = build(values, plain_class())
    for p in ps:
        vars(p)
    return ps


def dict_replaced(make_dict):
    def build_them(values):
        ps = build(values, plain_class())
        for p in ps:
            p.__dict__ = make_dict(vars(p))
        return ps
    return build_them


LAYOUTS = {
    "values": lambda values: build(values, plain_class()),
    "attributes set later": attributes_set_later,
    "__dict__ read": dict_read,
    "__dict__ replaced": dict_replaced(dict),
    "__dict__ a dict subclass": dict_replaced(DictSub),
    "class defaults": lambda values: build(values, plain_class(speed=9.0, size=9, posV=None)),
    "__slots__": lambda values: build(values, Slotted),
    "__slots__ and __dict__": lambda values: build(values, SlottedWithDict),
}


@pytest.mark.parametrize("name", EFFECTS)
@pytest.mark.parametrize("layout", list(LAYOUTS))
def test_every_layout_of_plain_instances_gives_the_bits_of_the_protocol(monkeypatch, name,
                                                                        layout):
    values = starting_values(4)
    draws = [random.random() for _ in range(12)]
    expected = run_effect(monkeypatch, name, build(values, ByProperty), draw_from(draws))
    ps = LAYOUTS[layout](values)
    assert run_effect(monkeypatch, name, ps, draw_from(draws)) == expected
    # Instances of a class already seen: what was remembered of it is used.
    again = build(values, type(ps[0])) if layout == "values" else LAYOUTS[layout](values)
    assert run_effect(monkeypatch, name, again, draw_from(draws)) == expected


def shared_floats(ps):
    """Floats that more than one place holds: an item twice in one posV, one float in
    two particles, and the floats of one particle also held by the caller."""
    ps[0].posV[1] = ps[0].posV[0]
    ps[1].size = ps[2].posV[2] = ps[3].speed = 0.75
    return [ps[4].size, ps[4].posV[0], ps[4].posV[2]]


@pytest.mark.parametrize("name", EFFECTS)
@pytest.mark.parametrize("layout", ["values", "attributes set later", "__dict__ read"])
def test_floats_held_elsewhere_keep_their_values(monkeypatch, name, layout):
    """A float only its particle holds may be given its new value in place; one held
    anywhere else must not change, and each place still gets its own new value."""
    values = starting_values(5)
    draws = [random.random() for _ in range(15)]
    reference = build(values, ByProperty)
    shared_floats(reference)
    expected = run_effect(monkeypatch, name, reference, draw_from(draws))
    for _ in range(2):  # the second time with what was learnt of the class
        ps = LAYOUTS[layout](values)
        held = shared_floats(ps)
        was = [bits(v) for v in held]
        assert run_effect(monkeypatch, name, ps, draw_from(draws)) == expected
        assert [bits(v) for v in held] == was
        assert ps[0].posV[0] is not ps[0].posV[1] and ps[1].size is not ps[2].posV[2]


@pytest.mark.parametrize("name", EFFECTS)
@pytest.mark.parametrize("layout", ["attributes set later", "__dict__ read"])
def test_sizes_at_other_entries_of_their_dictionaries(monkeypatch, name, layout):
    """Where each instance keeps a dictionary of its own, the entry where one held its
    size says nothing of the next: a size moved to another entry (deleted and set
    again after another attribute) is found and stored there."""
    values = starting_values(6)
    draws = [random.random() for _ in range(18)]
    expected = run_effect(monkeypatch, name, build(values, ByProperty), draw_from(draws))
    for _ in range(2):  # the second time with what was learnt of the class
        ps = LAYOUTS[layout](values)
        for p in ps[1::2]:
            size = p.size
            del p.size
            p.extra = None
            p.size = size
        assert run_effect(monkeypatch, name, ps, draw_from(draws)) == expected


def headroom():
    """How many more Python calls the recursion limit allows here."""
    def down(n):
        try:
            return down(n + 1)
        except RecursionError:
            return n
    return down(0)


class MeasuredSize(Particle):
    """A particle whose size setter records the recursion headroom it is called with."""
    seen = []

    @property
    def size(self):
        return self._size

    @size.setter
    def size(self, value):
        MeasuredSize.seen.append(headroom())
        self._size = value


@pytest.mark.parametrize("name", EFFECTS)
def test_draws_leave_the_recursion_level_as_they_found_it(monkeypatch, name):
    """The standard generator's draws check the recursion limit once for all the draws
    of a particle: script code called between particles (the builtin float of
    explosion and blood), in the write-back and after the call sees the level that a
    random of plain Python, called draw by draw, leaves."""
    real = builtins.float

    def measuring(x):
        MeasuredSize.seen.append(headroom())
        return real(x)

    def seen_with(draw):
        values = [(pos, speed, lifetime, -10.0, size)  # explosion's fall: float between draws
                  for pos, speed, lifetime, _, size in starting_values(4)]
        ps = build(values, MeasuredSize)
        MeasuredSize.seen = []
        monkeypatch.setattr(emberfx, "random", draw)
        monkeypatch.setattr(emberfx, "time", types.SimpleNamespace(clock=lambda: 0.0))
        monkeypatch.setattr(builtins, "float", measuring)
        args = (ps, 1 / 30, MAINPOS) if name in CENTRED else (ps, 1 / 30)
        effect(name)(*args)
        monkeypatch.setattr(builtins, "float", real)
        return MeasuredSize.seen + [headroom()]

    generator = random.Random(3)
    assert seen_with(generator.random) == seen_with(lambda: generator.random())


class Eq(str):
    """A key equal to an attribute name but not the interned name itself: a dictionary
    asks its __eq__ at every lookup of the name."""
    log = []

    def __eq__(self, other):
        Eq.log.append(str(self))
        return str.__eq__(self, other)

    __hash__ = str.__hash__


@pytest.mark.parametrize("name", EFFECTS)
def test_a_dict_with_odd_keys_is_asked_at_every_read_and_store(monkeypatch, name):
    values = starting_values(2)
    draws = [random.random() for _ in range(6)]
    expected = run_effect(monkeypatch, name, build(values), draw_from(draws))
    cls = plain_class()
    run_effect(monkeypatch, name, build(values, cls), draw_from(draws))  # cls is known now
    ps = build(values, cls)
    for p in ps:
        p.__dict__ = {(Eq(k) if k in ("speed", "size") else k): v for k, v in vars(p).items()}
    assert run_effect(monkeypatch, name, ps, draw_from(draws), log=Eq.log) == expected
    # Per particle: speed and size read once each, then size stored.
    assert Eq.log == ["speed", "size"] * 2 + ["size"] * 2


class Getter:
    """A descriptor with only __get__, of a class that can still gain a __set__."""

    def __get__(self, obj, owner=None):
        return 2.0


def gathered(name):
    return GATHER["radial" if name in CENTRED else "plain"]


def add_property(cls, ps, log, name):
    cls.size = property(lambda p: log.append("size") or 0.5, lambda p, v: log.append("set size"))
    return ["size"] * 3 + ["set size"] * 3


def add_getattribute(cls, ps, log, name):
    cls.__getattribute__ = lambda p, attr: log.append(attr) or object.__getattribute__(p, attr)
    return gathered(name) * 3 + ["posV"] * 9


def add_getattr_and_setattr(cls, ps, log, name):
    for p in ps:
        del p.lifetime
    cls.__getattr__ = lambda p, attr: log.append(attr) or 1.5
    cls.__setattr__ = lambda p, attr, v: log.append("set " + attr)
    return [a for a in gathered(name) if a == "lifetime"] * 3 + ["set size"] * 3


def make_getter_a_data_descriptor(cls, ps, log, name):
    Getter.__set__ = lambda self, obj, v: log.append("set speed")
    Getter.__get__ = lambda self, obj, owner=None: log.append("speed") or 2.0
    return ["speed"] * 3


def add_float_class_attribute(cls, ps, log, name):
    cls.size = 7.0  # the instances' own values still win
    return []


def change_class_of_instances(cls, ps, log, name):
    class Other(cls):
        def __setattr__(self, attr, v):
            log.append("set " + attr)

    for p in ps:
        p.__class__ = Other
    return ["set size"] * 3


@pytest.mark.parametrize("name", EFFECTS)
@pytest.mark.parametrize("change", [add_property, add_getattribute, add_getattr_and_setattr,
                                    make_getter_a_data_descriptor, add_float_class_attribute,
                                    change_class_of_instances])
def test_a_class_changed_between_calls_is_seen_at_the_next_call(monkeypatch, name, change):
    values = starting_values(3)
    draws = [random.random() for _ in range(9)]
    cls = plain_class(speed=Getter())  # hidden by the instances' own speed
    ps = build(values, cls)
    run_effect(monkeypatch, name, ps, draw_from(draws))
    log = []
    monkeypatch.setattr(Getter, "__get__", Getter.__get__)
    want = change(cls, ps, log, name)
    try:
        run_effect(monkeypatch, name, ps, draw_from(draws), log=log)
    finally:
        if "__set__" in vars(Getter):
            del Getter.__set__
    assert log == want


@pytest.mark.parametrize("name", EFFECTS)
def test_attributes_deleted_by_random_during_a_call(monkeypatch, name):
    values = starting_values(3)
    cls = plain_class()
    run_effect(monkeypatch, name, build(values, cls), draw_from([0.5] * 9))
    ps = build(values, cls)
    draws = [0.5] * 9

    def draw():
        if len(draws) == 9:
            del ps[1].size  # stored anew by the write-back
            del ps[2].posV  # the write-back fails there
        return draws.pop()

    with pytest.raises(AttributeError, match="posV"):
        run_effect(monkeypatch, name, ps, draw)
    assert type(ps[1].size) is float and ps[1].posV != values[1][0]
    assert not hasattr(ps[2], "posV") and ps[2].size == values[2][4]


# --- the standard generator's random, called through its C function -----------------

class OwnRandom(random.Random):
    """A generator of its own class that keeps the standard method."""


class CountedRandom(random.Random):
    calls = 0

    def random(self):
        CountedRandom.calls += 1
        return super().random()


@pytest.mark.parametrize("name", EFFECTS)
@pytest.mark.parametrize("generator", [random.Random, OwnRandom, CountedRandom,
                                       random.Random.__mro__[1]])
def test_a_generator_s_random_draws_as_the_method_call_does(monkeypatch, name, generator):
    values = starting_values(5)
    reference = random.Random(11)
    expected = run_effect(monkeypatch, name, build(values), lambda: reference.random())
    gen = generator(11)
    CountedRandom.calls = 0
    assert run_effect(monkeypatch, name, build(values), gen.random) == expected
    assert gen.random() == reference.random()  # the generator left where the calls leave it
    assert CountedRandom.calls == (16 if generator is CountedRandom else 0)


GENERATOR_SCRIPT = """
import builtins, random, emberfx
class P:
    def __init__(self):
        self.posV, self.speed, self.lifetime, self.createtime, self.size = [0.5, 1.0, -0.5], 1.5, 2.0, 0.0, 0.8
seen, real = [], builtins.__import__
def spy(name, *args, **kwargs):
    seen.append(name)
    return real(name, *args, **kwargs)
reference = random.Random(5)
emberfx.random = lambda: reference.random()
expected = emberfx.c_particleSysFire_recalc([P()], 0.5)[0]
builtins.__import__ = spy
emberfx.random = random.Random(5).random  # held by the module alone
got = emberfx.c_particleSysFire_recalc([P()], 0.5)[0]
builtins.__import__ = real
print(seen, [got.posV, got.size] == [expected.posV, expected.size])
"""


def test_the_generator_is_recognised_without_an_import(run_fresh):
    """Recognising the standard generator's method imports nothing through
    __import__: a script's hook sees only the imports the rules make."""
    out = run_fresh(GENERATOR_SCRIPT)
    assert out.returncode == 0, out.stderr
    assert out.stdout.split() == ["[]", "True"]


# --- c_MapPixel: the standard functions against stand-ins ------------------------------

PI = struct.unpack("f", struct.pack("f", math.pi))[0]
TILTED = [0.3, 0.9, -0.2]
LIGHT = [-0.4, -0.8, 0.3]


@pytest.fixture
def mappixel():
    if not hasattr(landshade, "c_MapPixel"):
        pytest.skip("landshade is not built")
    return landshade.c_MapPixel


def pixel_bits(mappixel, h, normal, terrains):
    return [bits(v) for v in mappixel(h, list(normal), list(LIGHT), terrains)]


def presets():
    return [landshade.grass, landshade.rock, landshade.snow]


HEIGHTS = [0.25, 0.6, 3.0, 5.5, 15.0, 29.5]


def standard_pixels(mappixel):
    return [pixel_bits(mappixel, h, n, presets()) for h in HEIGHTS for n in ([0, 1, 0], TILTED)]


@pytest.mark.parametrize("global_name, wrap", [
    ("cos", lambda f: lambda x: f(x)),
    ("sin", lambda f: lambda x: f(x)),
    ("sqrt", lambda f: lambda x: f(x)),
    ("dot", lambda f: lambda a, b: a[0] * b[0] + a[1] * b[1] + a[2] * b[2]),
])
def test_stand_ins_for_the_standard_functions_give_the_same_bits(mappixel, monkeypatch,
                                                                  global_name, wrap):
    expected = standard_pixels(mappixel)
    monkeypatch.setattr(landshade, global_name, wrap(getattr(landshade, global_name)))
    assert standard_pixels(mappixel) == expected


def test_a_stand_in_for_the_builtin_float_gives_the_same_bits(mappixel, monkeypatch):
    expected = standard_pixels(mappixel)
    real = builtins.float
    monkeypatch.setattr(builtins, "float", lambda x: real(x))
    got = standard_pixels(mappixel)
    monkeypatch.undo()
    assert got == expected


def test_a_rebound_cos_and_sin_see_every_call_with_its_argument(mappixel, monkeypatch):
    calls = []
    for fn in ("cos", "sin"):
        real = getattr(math, fn)
        monkeypatch.setattr(landshade, fn,
                            lambda x, fn=fn, real=real: calls.append((fn, type(x), x)) or real(x))
    mappixel(15, [0.0, 1.0, 0.0], [0.0, -1.0, 0.0], [landshade.snow])
    degrees = lambda a: a * PI / 180.0  # noqa: E731
    assert calls == [
        ("cos", float, degrees(90.0)), ("sin", float, degrees(90.0)),
        ("cos", float, PI / 2.0 - degrees(10)),
        ("cos", float, degrees(0)), ("cos", float, degrees(180)),
    ]


@pytest.mark.parametrize("attribute, value", [
    ("r", FloatSub(0.7764705)), ("elv_max", FloatSub(0.5)), ("skew", FloatSub(0.0)),
    ("elv_min", IntSub(0)), ("slopeMax", FloatSub(90.0)), ("sloperelease", IntSub(10)),
])
def test_terrain_numbers_of_subclasses_give_the_same_bits(mappixel, monkeypatch, attribute,
                                                           value):
    expected = standard_pixels(mappixel)
    monkeypatch.setattr(landshade.grass, attribute, value)
    assert standard_pixels(mappixel) == expected


def test_a_list_subclass_as_normal_sees_every_item_access(mappixel):
    expected = pixel_bits(mappixel, 0.25, TILTED, presets())
    normal = RecordedList(TILTED)
    RecordedList.log = []
    got = [bits(v) for v in mappixel(0.25, normal, list(LIGHT), presets())]
    assert got == expected
    write_back = [("get", 0), ("set", 0), ("get", 1), ("set", 1), ("get", 2), ("set", 2)]
    horizontal = [("get", 0), ("get", 0), ("get", 2), ("get", 2)]
    # grass and rock reach the facing factor, snow too (its band test comes after it).
    facing = [("get", 0), ("get", 2)] * 3
    assert RecordedList.log == (write_back + [("get", 1)] + horizontal + facing +
                                [("get", 0), ("get", 1), ("get", 2)])
def test_keywords_must_be_strings_as_for_any_call():
    with pytest.raises(TypeError, match="keywords must be strings"):
        emberfx.c_multyVectorToPoint(1, 2, 3, 4, 5, 6, **{1: 7})




@pytest.mark.parametrize("attribute, value, seen", [
    ("r", property(lambda t: 0.0), "r"),
    ("__getattribute__", lambda t, a: object.__getattribute__(t, a), "r"),
    ("elv_max", 100.0, None),  # a class default under the instances' own values
])
def test_a_change_to_the_terrain_class_between_calls_is_seen(mappixel, monkeypatch, attribute,
                                                             value, seen):
    expected = standard_pixels(mappixel)
    log = []
    if seen is not None:
        wrapped = value.fget if isinstance(value, property) else value

        def logged(*args):
            log.append(seen)
            return wrapped(*args)
        value = property(logged) if isinstance(value, property) else logged
    monkeypatch.setattr(landshade.terrain, attribute, value, raising=False)
    changed = standard_pixels(mappixel)
    assert bool(log) == (seen is not None)
    assert (changed != expected) == (attribute == "r")
    monkeypatch.undo()
    assert standard_pixels(mappixel) == expected
