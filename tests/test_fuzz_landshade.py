"""Hostile-input properties of landshade: the terrain constructor, c_MapPixel and
c_MapTexture either work or raise an ordinary exception with the function's own
traceback entry; they never crash and never change a reference count they do not own."""

import math
import types

import pytest
from hypothesis import given, strategies as st

import fuzzing
import hostile
from fuzzing import check_outcome, invoke, refcounts, same_float, values

landshade = pytest.importorskip("landshade")

PIXEL = "landshade.c_MapPixel"
PIXEL_LINES = frozenset([26, 27, 28, 31, 34, 35, 36, 47, 51, 56, 65, 71, 78, 82, 84, 90, 92,
                         96, 99, 100, 103, 106, 108, 111, 113, 114, 116, 122, 126, 128, 131,
                         138, 140, 144, 145, 146, 147, 150, 151, 152, 154, 157, 160, 164, 165,
                         166, 167, 168, 170, 177, 179, 180, 181, 182, 184, 185, 186, 188])
INIT = "landshade.terrain.__init__"
INIT_LINES = frozenset(range(7, 18))
# The constructor's rows: attribute, argument, item; `release` is always 1.
ROWS = [("elv_max", 0, 1), ("elv_min", 0, 0), ("skewAzimuth", 1, 0), ("skew", 1, 1),
        ("sloperelease", 2, 2), ("slopeMin", 2, 0), ("slopeMax", 2, 1), ("release", None, None),
        ("r", 4, 0), ("g", 4, 1), ("b", 4, 2)]
ATTRIBUTES = [name for name, _, _ in ROWS]

finite = st.floats(-1e3, 1e3, allow_nan=False)
numbers = st.one_of(fuzzing.plain_numbers, finite, finite)

item_sources = st.one_of(
    st.lists(values, max_size=4),
    st.lists(values, min_size=3, max_size=4),
    st.lists(values, min_size=3, max_size=3).map(tuple),
    st.dictionaries(st.integers(0, 3), values, max_size=4),
    st.builds(hostile.FailingList, st.lists(values, min_size=3, max_size=3),
              st.sets(st.integers(0, 2)), st.sets(st.integers(0, 2))),
    st.sampled_from([None, "ab", 3, hostile.AttributeTrap(raises=True)]),
)


def terrain_of(attrs):
    t = landshade.terrain.__new__(landshade.terrain)
    t.__dict__.update(attrs)
    return t


@st.composite
def terrain_records(draw, field=numbers):
    """A terrain instance, or any other object with (some of) the attributes."""
    attrs = {name: draw(field) for name in ATTRIBUTES}
    kind = draw(st.integers(0, 3))
    if kind == 0:
        return terrain_of(attrs)
    if kind == 1:
        return types.SimpleNamespace(**attrs)
    if kind == 2:
        return draw(st.sampled_from([landshade.grass, landshade.rock, landshade.snow]))
    for name in draw(st.sets(st.sampled_from(ATTRIBUTES), max_size=2)):
        del attrs[name]
    return types.SimpleNamespace(**attrs)


hostile_terrains = st.one_of(
    terrain_records(), terrain_records(values),
    st.sampled_from([None, 7, "grass", hostile.AttributeTrap(raises=True)]),
    st.builds(hostile.AttributeTrap, values),
)


def _gen(items):
    for i in range(len(items)):
        yield items[i]


containers = st.sampled_from([list, tuple, _gen, iter, lambda ts: {i: t for i, t in enumerate(ts)},
                              lambda ts: "x" * len(ts), lambda ts: 7])
vectors = st.one_of(st.lists(values, min_size=3, max_size=4), st.lists(numbers, min_size=3, max_size=3),
                    item_sources)


@given(h=values, normal=vectors, dlight=vectors,
       items=st.lists(hostile_terrains, max_size=4), container=containers)
def test_pixel_with_hostile_arguments(h, normal, dlight, items, container):
    h = fuzzing.fresh(h)
    terrains = container(items)
    watched = fuzzing.watchable([h, normal, dlight, terrains, *items])
    before = refcounts(watched)
    outcome = invoke(landshade.c_MapPixel, h, normal, dlight, terrains)
    check_outcome(outcome, PIXEL, PIXEL_LINES)
    if outcome.error is None:
        assert type(outcome.result) is list and len(outcome.result) == 3
        assert all(type(v) is float for v in outcome.result)
    outcome.result = None
    assert refcounts(watched) == before


@given(h=numbers, normal=st.tuples(numbers, numbers, numbers), dlight=st.tuples(numbers, numbers, numbers),
       records=st.lists(st.dictionaries(st.sampled_from(ATTRIBUTES), numbers, min_size=len(ATTRIBUTES)),
                        max_size=3),
       wrap=st.sets(st.integers(0, 6 + 11 * 3)))
def test_pixel_subclasses_give_the_same_results(h, normal, dlight, records, wrap):
    """No fast path may tell a float or int subclass from its value."""
    def conv(i, v):
        return fuzzing.as_hostile_type(v) if i in wrap else v

    def args(hostile_types):
        c = conv if hostile_types else (lambda i, v: v)
        ts = [terrain_of({name: c(7 + 11 * k + j, rec[name]) for j, name in enumerate(ATTRIBUTES)})
              for k, rec in enumerate(records)]
        return (c(0, h), [c(1 + i, v) for i, v in enumerate(normal)],
                [c(4 + i, v) for i, v in enumerate(dlight)], ts)

    a = invoke(landshade.c_MapPixel, *args(False))
    b = invoke(landshade.c_MapPixel, *args(True))
    check_outcome(a, PIXEL, PIXEL_LINES)
    check_outcome(b, PIXEL, PIXEL_LINES)
    assert (a.error, a.entries[:1]) == (b.error, b.entries[:1]), (a, b)
    if a.error is None:
        assert all(same_float(x, y) for x, y in zip(a.result, b.result)), (a, b)


@given(name=st.sampled_from(["cos", "sin", "sqrt", "dot"]),
       action=st.sampled_from(["raise", "odd", "delete globals", "clear terrains", "none"]),
       reply=values, h=numbers, texture_call=st.booleans())
def test_pixel_with_hostile_module_globals(name, action, reply, h, texture_call):
    """cos, sin, sqrt or dot replaced by script code that raises, answers oddly, deletes
    module globals or empties the terrains while the call runs."""
    terrains = [landshade.grass, landshade.rock, landshade.snow]
    real = getattr(landshade, name)

    def replacement(*args):
        if action == "raise":
            raise hostile.Boom()
        if action == "odd":
            return reply
        if action == "delete globals":
            for g in ("cos", "sin", "sqrt", "dot"):
                landshade.__dict__.pop(g, None)
        if action == "clear terrains":
            terrains.clear()
        return real(*args)

    normal = [0.6, 0.8, 0.0]
    originals = {g: getattr(landshade, g) for g in ("cos", "sin", "sqrt", "dot")}
    with hostile.rebound(landshade, **{**originals, name: replacement}):
        if texture_call and hasattr(landshade, "c_MapTexture"):
            outcome = invoke(landshade.c_MapTexture, buffer([h if type(h) is float else 1.0] * 2, "d", (1, 2)),
                             buffer(normal * 2, "d", (1, 2, 3)), [0.0, -1.0, 0.0], terrains)
            dotted = "landshade.c_MapTexture"
            lines = range(1, 10**6)
        else:
            outcome = invoke(landshade.c_MapPixel, h, list(normal), [0.0, -1.0, 0.0], terrains)
            dotted, lines = PIXEL, PIXEL_LINES
    check_outcome(outcome, dotted, lines)


@given(elv=item_sources, skew=item_sources, slope=item_sources, release=values, rgb=item_sources)
def test_terrain_constructor_with_hostile_arguments(elv, skew, slope, release, rgb):
    """Attributes are set row by row: a failure leaves exactly the rows before it set."""
    args = [elv, skew, slope, release, rgb]
    t = landshade.terrain.__new__(landshade.terrain)
    watched = fuzzing.watchable(args)
    before = refcounts(watched)
    outcome = invoke(landshade.terrain.__init__, t, *args)
    check_outcome(outcome, INIT, INIT_LINES)
    set_rows = [name for name in ATTRIBUTES if name in t.__dict__]
    assert set_rows == ATTRIBUTES[:len(set_rows)]
    if outcome.error is None:
        assert set_rows == ATTRIBUTES and t.release == 1
    else:
        assert outcome.entries[0][1] == 7 + len(set_rows), outcome
    del t
    assert refcounts(watched) == before


# --- the texture: many pixels at once, on buffers --------------------------------

def texture():
    fn = getattr(landshade, "c_MapTexture", None)
    if fn is None:
        pytest.skip("c_MapTexture is not built yet")
    return fn


# Module globals a script may rebind: the texture must then compute as c_MapPixel does.
REBINDINGS = {
    "cos": math.sin,
    "sin": lambda x: hostile.FloatSub(math.cos(x)),
    "sqrt": lambda x: 2.0,
    "dot": lambda a, b: -1,
}


def buffer(values, fmt, shape):
    import array

    data = array.array(fmt, values)
    return memoryview(data).cast("B").cast(fmt, shape)


@given(data=st.data())
def test_texture_equals_pixel_by_pixel(data):
    fn = texture()
    # Rows of more than 16 pixels reach the pixels coloured many at a time.
    rows, cols = data.draw(st.integers(1, 4), label="rows"), data.draw(st.integers(1, 24), label="cols")
    fmt = data.draw(st.sampled_from("fd"), label="format")
    heights = data.draw(st.lists(st.one_of(finite, fuzzing.floats), min_size=rows * cols,
                                 max_size=rows * cols), label="heights")
    normals = data.draw(st.lists(st.one_of(st.floats(-1, 1), fuzzing.floats), min_size=3 * rows * cols,
                                 max_size=3 * rows * cols), label="normals")
    dlight = data.draw(st.lists(st.floats(-1, 1), min_size=3, max_size=3), label="dlight")
    records = terrain_records(st.one_of(numbers, numbers.map(fuzzing.as_hostile_type)))
    terrains = data.draw(st.lists(st.one_of(terrain_records(), records), max_size=3), label="terrains")
    threads = data.draw(st.integers(1, 4), label="threads")
    rebound = data.draw(st.dictionaries(st.sampled_from(sorted(REBINDINGS)), st.just(None)),
                        label="module globals rebound")
    hb, nb = buffer(heights, fmt, (rows, cols)), buffer(normals, fmt, (rows, cols, 3))
    with hostile.rebound(landshade, **{name: REBINDINGS[name] for name in rebound}):
        got = invoke(fn, hb, nb, list(dlight), terrains, threads=threads)
        hl, nl = hb.tolist(), nb.tolist()
        want = [invoke(landshade.c_MapPixel, hl[r][c], list(nl[r][c]), list(dlight), terrains)
                for r in range(rows) for c in range(cols)]
    failed = [w for w in want if w.error is not None]
    if failed:
        assert got.error in {w.error for w in failed}, (got, failed[0])
        return
    assert got.error is None, got
    out = memoryview(got.result)
    assert out.format == "d" and out.shape == (rows, cols, 3)
    flat = out.tolist()
    for i, w in enumerate(want):
        assert all(same_float(x, y) for x, y in zip(flat[i // cols][i % cols], w.result)), (i, w)


@pytest.mark.parametrize("shape", [(0, 0), (0, 3), (3, 0)])
def test_texture_of_no_pixels(shape):
    np = pytest.importorskip("numpy")
    out = texture()(np.zeros(shape), np.zeros(shape + (3,)), [0.0, -1.0, 0.0], [landshade.grass], threads=2)
    assert memoryview(out).shape == shape + (3,)


def _numpy_buffers():
    try:
        import numpy as np
    except ImportError:
        return st.nothing()
    base = np.arange(48, dtype=np.float64).reshape(4, 4, 3) / 7
    def unaligned(a):
        raw = np.zeros(a.nbytes + 1, np.uint8)
        out = raw[1:].view(a.dtype).reshape(a.shape)
        out[...] = a
        return out

    return st.sampled_from([
        unaligned(base[:, :, 0]), unaligned(base), unaligned(base.astype(np.float32)),
        base[:, :, 0], base, base[::2], base[:, ::2], base.transpose(1, 0, 2), base[:, :, 0].T,
        np.asfortranarray(base), base.astype(">f8"), base.astype(np.float32)[1:], base.astype(np.int32),
        base.astype(np.float16), base[:0], base[:, :0], base.reshape(2, 2, 4, 3), base[..., :2],
        np.full((4, 4), np.nan), np.full((4, 4, 3), np.inf), base[..., :2].copy().view(np.complex128),
        np.array(1.0), np.array([1.0]),
    ])


def test_large_textures_never_share_their_memory():
    """Large textures keep the memory of the last one freed for the next of their size:
    a texture still held must never be handed out again."""
    np = pytest.importorskip("numpy")
    fn = texture()
    rows, cols = 300, 400  # more than 2 MB of colours
    heights = np.linspace(0, 8, rows * cols).reshape(rows, cols)
    normals = np.zeros((rows, cols, 3))
    normals[..., 1] = 1.0
    args = ([0.0, -1.0, 0.0], [landshade.grass, landshade.rock, landshade.snow])
    first = bytes(fn(heights, normals, *args, threads=2))
    held = fn(heights[::-1].copy(), normals, *args, threads=2)
    held_bytes = bytes(held)
    again = fn(heights, normals, *args, threads=1)
    assert bytes(again) == first
    assert bytes(held) == held_bytes
    del again
    assert bytes(fn(heights, normals, *args)) == first
    assert bytes(held) == held_bytes


texture_buffers = st.one_of(
    st.builds(lambda fmt, shape: buffer([1] * 12 if fmt in "il" else [0.5] * 12, fmt, shape),
              st.sampled_from("fdil"),
              st.sampled_from([(12,), (2, 6), (3, 4), (2, 2, 3), (1, 4, 3), (4, 3, 1)])),
    st.sampled_from([None, 1.5, b"", bytearray(8), "heights", [[0.5, 0.5]], memoryview(b"\0" * 24)]),
    _numpy_buffers(),
)


@given(heights=texture_buffers, normals=texture_buffers, dlight=vectors,
       terrains=st.lists(hostile_terrains, max_size=3),
       threads=st.one_of(st.integers(-2, 8), values))
def test_texture_with_hostile_arguments(heights, normals, dlight, terrains, threads):
    fn = texture()
    threads = fuzzing.fresh(threads)
    watched = fuzzing.watchable([heights, normals, dlight, terrains, threads, *terrains])
    before = refcounts(watched)
    outcome = invoke(fn, heights, normals, dlight, terrains, threads=threads)
    if outcome.error is not None:
        assert issubclass(outcome.error, Exception), outcome
        assert not issubclass(outcome.error, SystemError), outcome
    outcome.result = None
    assert refcounts(watched) == before
