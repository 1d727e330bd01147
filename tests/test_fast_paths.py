"""The shortcuts the modules take for plain interpreter types must be invisible.

Each fast path is checked from both sides: the interpreter types it is taken for give
bit-identical results to types that force the generic protocol, and script-level
types (subclasses, __float__, __getitem__, properties, __getattr__, a rebound
function) see exactly the calls the rules describe.
"""
import builtins
import ctypes
import importlib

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
    mod = importlib.import_module(module) if module != "landshade" or landshade else None
    if mod is None or not hasattr(mod, fn):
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
                 size=1.0):
        self.posV = list(pos)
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
