"""Script objects that change what a call is reading while it reads it: each call
must end with its own result or a clean error, never read freed or foreign memory."""

import array
import contextlib
import copy
import gc
import math
import random
import threading

import pytest

import landshade

LIGHT = [0, -1, 0]


def doubles(values, shape):
    """A new float64 buffer of these values and shape (numpy is not on every interpreter)."""
    return memoryview(array.array("d", values)).cast("B").cast("d", shape)


def tile_heights():
    rng = random.Random(29)
    heights = [rng.uniform(0.0, 3.0) for _ in range(36)]
    heights[15] = math.nan
    return doubles(heights, (6, 6))


@pytest.mark.parametrize("keyword, count", [("nodata", 3), ("undefined", 3), ("halo", 4),
                                            ("spacing", 2)])
def test_a_number_that_shortens_its_own_list(keyword, count):
    class Shrinker:
        def __float__(self):
            del values[1:]
            return 1.0

    # Floats made at run time, so that the items deleted are freed.
    values = [Shrinker()] + [float("1") for _ in range(count - 1)]
    out, want = doubles([0.0] * 48, (4, 4, 3)), doubles([0.0] * 48, (4, 4, 3))
    got = landshade.c_MapTile(tile_heights(), LIGHT, [landshade.grass], out, **{keyword: values})
    assert values == values[:1]
    assert got == landshade.c_MapTile(tile_heights(), LIGHT, [landshade.grass], want,
                                      **{keyword: [1.0] * count})
    assert out.tobytes() == want.tobytes()


def internal_objects():
    texture = landshade.c_MapTexture(doubles([0.0], (1,)), doubles([0.0] * 3, (3,)), LIGHT, []).obj
    return {"texture": texture, "unbound method": landshade.terrain.__init__}


@pytest.mark.parametrize("kind", sorted(internal_objects()))
@pytest.mark.parametrize("make", [lambda o: type(o)(), lambda o: object.__new__(type(o)),
                                  lambda o: copy.copy(o)],
                         ids=["called", "object.__new__", "copied"])
def test_the_modules_own_types_cannot_be_instantiated_by_scripts(kind, make):
    obj = internal_objects()[kind]
    with pytest.raises(TypeError):
        make(obj)  # it would read null fields: a texture's colours, a method's class


class Appending(float):
    """A colour channel that, multiplied, finds every list holding a list of four that
    holds it (as a script can, through the collector) and appends an empty list to it."""

    def __mul__(self, other):
        lists = [e for e in gc.get_referrers(self) if type(e) is list and len(e) == 4]
        for entry in lists:
            for holder in gc.get_referrers(entry):
                if type(holder) is list and holder is not lists:
                    holder.append([])
        return float(self) * other


def test_the_blend_reads_only_contributions_it_made():
    def grass(r):
        return landshade.terrain([0, 0.5], [0.0, 0.0], [0, 90, 10], 0.0, [r, 0.75, 0.25])

    args = (0.25, [0.0, 1.0, 0.0], [0.0, -1.0, 0.0])
    assert landshade.c_MapPixel(*args, [grass(Appending(0.5))]) == \
        landshade.c_MapPixel(*args, [grass(0.5)])


# --- the terrains' cache -------------------------------------------------------------

def flat_colour(function, t):
    """The colour of a flat pixel at height 0.25 under light from above, by `function`."""
    if function == "c_MapPixel":
        return landshade.c_MapPixel(0.25, [0.0, 1.0, 0.0], LIGHT, [t])
    if function == "c_MapTexture":
        return landshade.c_MapTexture(doubles([0.25], (1,)), doubles([0.0, 1.0, 0.0], (3,)), LIGHT,
                                      [t]).tolist()
    out = doubles([0.0] * 3, (1, 1, 3))
    landshade.c_MapTile(doubles([0.25] * 9, (3, 3)), LIGHT, [t], out)
    return out.tolist()


def coloured(rgb):
    return landshade.terrain([-100, 100], [0, 0], [0, 90, 10], 1, rgb)


class Released(float):
    """A number that calls `on_release` when it is released."""

    on_release = None

    def __del__(self):
        Released.on_release()


@contextlib.contextmanager
def in_this_thread(call):
    yield call


@contextlib.contextmanager
def in_another_thread(call):
    """A function that waits, the interpreter lock given up, while another thread
    makes the call."""
    asked, answered, stopping = threading.Event(), threading.Event(), []

    def answer():
        while asked.wait(60) and not stopping:
            asked.clear()
            call()
            answered.set()

    def wait_for_it():
        asked.set()
        assert answered.wait(60)
        answered.clear()

    thread = threading.Thread(target=answer)
    thread.start()
    try:
        yield wait_for_it
    finally:
        stopping.append(True)
        asked.set()
        thread.join()


@pytest.mark.parametrize("function", ["c_MapPixel", "c_MapTexture", "c_MapTile"])
@pytest.mark.parametrize("meanwhile", [in_this_thread, in_another_thread])
def test_a_terrain_replaced_in_the_cache_as_it_is_read_keeps_its_own_colour(function, meanwhile):
    red, blue = coloured([1.0, 0.0, 0.0]), coloured([0.0, 0.0, 1.0])
    want = flat_colour(function, red)
    with meanwhile(lambda: flat_colour("c_MapPixel", blue)) as on_release:
        Released.on_release = on_release
        for _ in range(3):
            red.r = Released(1.0)
            flat_colour(function, red)  # remembered with the number, then replaced
            red.r = 1.0
            assert flat_colour(function, red) == want


def test_terrains_that_grow_as_they_are_gone_through_overflow_no_layer():
    class Growing(list):  # not an exact list: gone through on objects, pixel by pixel
        def __iter__(self):
            self.append(landshade.grass)
            return super().__iter__()

    with pytest.raises(ValueError, match="room for 1 kinds") as excinfo:
        landshade.c_MapTile(doubles([0.25] * 36, (6, 6)), LIGHT, Growing([landshade.grass]),
                            doubles([0.0] * 48, (4, 4, 3)), weights=doubles([7.0] * 16, (4, 4, 1)))
    assert "at pixel (0, 0)" in excinfo.value.__notes__


def test_a_layer_seen_through_a_view_of_its_own_is_still_the_same_memory():
    memory = array.array("d", [9.0] * 48)
    out = memoryview(memory).cast("B").cast("d", (4, 4, 3))
    normals = memoryview(memory).cast("B").cast("d", (4, 4, 3))
    with pytest.raises(ValueError, match="out and normals share memory"):
        landshade.c_MapTile(tile_heights(), LIGHT, [landshade.grass], out, normals=normals)
    assert set(memory) == {9.0}
