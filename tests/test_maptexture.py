import array
import math
import random
import sys
import traceback
from fractions import Fraction

import pytest

import landshade
from landshade_model import Kind, random_kind, random_normal

np = pytest.importorskip("numpy")

F = "landshade.c_MapTexture"
DOWN = [0.0, -1.0, 0.0]
PRESETS = [landshade.grass, landshade.rock, landshade.snow]


def field(rows, cols, seed, dtype=np.float32, low=-2.0, high=33.0):
    """Random heights and tilted unit normals (y up), some of them vertical."""
    rng = random.Random(seed)
    heights = np.array([[rng.uniform(low, high) for _ in range(cols)] for _ in range(rows)], dtype)
    normals = np.array([[random_normal(rng) if rng.random() < 0.8 else [0.0, 1.0, 0.0]
                         for _ in range(cols)] for _ in range(rows)], dtype)
    return heights, normals


def smooth_field(rows, cols, seed, dtype=np.float32, low=-6.0, high=40.0):
    """Heights that rise slowly pixel after pixel and normals that turn slowly from
    steep to flat: neighbours lie alike against most band edges and slope limits,
    and every edge is crossed somewhere."""
    rng = random.Random(seed)
    count = rows * cols
    heights, normals = [], []
    for k in range(count):
        heights.append(low + (high - low) * k / count + rng.uniform(-0.02, 0.02))
        tilt, azimuth = 0.75 + 0.7 * math.sin(k / 97.0), k / 7.0
        normals.append([math.sin(tilt) * math.cos(azimuth), math.cos(tilt),
                        math.sin(tilt) * math.sin(azimuth)])
    return (np.array(heights, dtype).reshape(rows, cols),
            np.array(normals, dtype).reshape(rows, cols, 3))


def terrain_kind(rng):
    """A real terrain with random bands: plain ints and floats."""
    k = random_kind(rng)
    return landshade.terrain([k.elv_min, k.elv_max], [k.skewAzimuth, k.skew],
                             [k.slopeMin, k.slopeMax, k.sloperelease], 1, [k.r, k.g, k.b])


def pixel_by_pixel(heights, normals, dlight, terrains):
    hs, ns = heights.tolist(), normals.tolist()
    return [[landshade.c_MapPixel(h, n, dlight, terrains) for h, n in zip(hr, nr)]
            for hr, nr in zip(hs, ns)]


def texture(*args, **kw):
    result = landshade.c_MapTexture(*args, **kw)
    assert type(result) is memoryview and result.format == "d"
    return np.asarray(result)


def python_cos(x):
    return math.cos(x)


class TestSameAsPixelByPixel:
    @pytest.mark.parametrize("dtype", [np.float32, np.float64])
    @pytest.mark.parametrize("threads", [1, 3])
    def test_presets_and_random_terrains(self, dtype, threads):
        rng = random.Random(3)
        for seed in range(4):
            terrains = PRESETS + [terrain_kind(rng) for _ in range(seed)]
            heights, normals = field(9, 11, seed, dtype)
            dlight = random_normal(rng)
            dlight[1] = -dlight[1]
            out = texture(heights, normals, dlight, terrains, threads=threads)
            assert out.shape == (9, 11, 3)
            assert out.tolist() == pixel_by_pixel(heights, normals, dlight, terrains)

    @pytest.mark.parametrize("dtype", [np.float32, np.float64])
    @pytest.mark.parametrize("threads", [1, 3])
    def test_smooth_fields(self, dtype, threads):
        rng = random.Random(11)
        for seed in range(3):
            kind = terrain_kind(rng)
            kind.release = rng.uniform(0.5, 4)
            # Negative releases narrow the band and the slope window instead of widening them.
            narrow_band = landshade.terrain([4, 18], [45.0, 0.0], [0, 90, 5], 1, [0.2, 0.4, 0.6])
            narrow_band.release = -0.75
            narrow_slopes = landshade.terrain([8, 30], [0.0, 0.3], [0, 80, -5], 1, [0.7, 0.1, 0.3])
            terrains = [PRESETS[seed], kind, narrow_band, narrow_slopes]
            heights, normals = smooth_field(24, 80, seed, dtype)
            dlight = [0.4, -0.8, 0.3]
            out = texture(heights, normals, dlight, terrains, threads=threads)
            assert out.tolist() == pixel_by_pixel(heights, normals, dlight, terrains)

    @pytest.mark.parametrize("skew", [1.0, -1.0])
    def test_heights_near_edges_that_the_tilt_moves(self, skew):
        # Rows of one height each, a little past or inside an edge of the band (5, 10)
        # widened by the release 1, and normals turning round: the skew moves each
        # pixel's edge by up to 1, over the row's height on some pixels only.
        t = landshade.terrain([5, 10], [30.0, skew], [0, 90, 10], 1, [0.3, 0.6, 0.9])
        rows = [3.7, 4.3, 5.3, 9.7, 10.7, 11.3]
        heights = np.array([[h] * 64 for h in rows])
        normals = np.array([[[math.sin(0.8) * math.cos(j / 5.0), math.cos(0.8),
                              math.sin(0.8) * math.sin(j / 5.0)] for j in range(64)] for _ in rows])
        out = texture(heights, normals, DOWN, [t, landshade.snow])
        assert out.tolist() == pixel_by_pixel(heights, normals, DOWN, [t, landshade.snow])

    @pytest.mark.parametrize("threads", [1, 3])
    def test_a_texture_larger_than_the_caches(self, threads):
        # 12 MB of colours, which go past the caches; bands of 16 rows are small enough not to.
        heights, normals = smooth_field(1024, 512, 4, np.float32, low=-6.0, high=40.0)
        heights[::7, ::5] = 31.0   # a pixel in a fade here and there
        terrains = PRESETS + [terrain_kind(random.Random(4))]
        whole = texture(heights, normals, DOWN, terrains, threads=threads)
        bands = [texture(heights[i:i + 16], normals[i:i + 16], DOWN, terrains) for i in range(0, 1024, 16)]
        assert whole.tobytes() == np.concatenate(bands).tobytes()
        assert whole[-3:].tolist() == pixel_by_pixel(heights[-3:], normals[-3:], DOWN, terrains)

    @pytest.mark.parametrize("height, normal", [
        (math.nan, None), (math.inf, None), (-math.inf, None),
        (None, [1e19, 1.0, 0.0]), (None, [1e200, 1.0, 0.5]), (None, [math.nan, 1.0, 0.0]),
        (None, [0.0, math.nan, 0.0]), (None, [0.0, 1.0, math.inf])])
    def test_an_odd_pixel_among_alike_neighbours(self, height, normal):
        heights, normals = smooth_field(4, 64, 1, np.float64, low=10.0, high=12.0)
        for at in [(0, 0), (1, 37), (3, 63)]:
            if height is not None:
                heights[at] = height
            if normal is not None:
                normals[at] = normal
        out = texture(heights, normals, DOWN, PRESETS)
        expected = np.array(pixel_by_pixel(heights, normals, DOWN, PRESETS))
        assert out.tobytes() == expected.tobytes()  # NaNs too, bit for bit

    @pytest.mark.parametrize("change", ["rebound cos", "lookalike terrains", "fraction attribute",
                                        "int light", "tuple of terrains"])
    def test_every_route_gives_the_same_bits(self, monkeypatch, change):
        heights, normals = field(7, 8, 5)
        terrains, dlight = list(PRESETS), [0.3, -0.9, 0.1]
        native = texture(heights, normals, dlight, terrains)
        if change == "rebound cos":
            monkeypatch.setattr(landshade, "cos", python_cos)
        elif change == "lookalike terrains":
            terrains = [Kind([t.elv_min, t.elv_max], [t.skewAzimuth, t.skew],
                             [t.slopeMin, t.slopeMax, t.sloperelease], [t.r, t.g, t.b]) for t in terrains]
        elif change == "fraction attribute":
            terrains[1] = landshade.terrain([0.5, 5], [90.0, 0.1], [0, 180, Fraction(10)], 2.0,
                                            [0.6, 0.6, 0.6])
        elif change == "tuple of terrains":
            terrains = tuple(terrains)
        if change == "int light":
            dlight = [0, -1, 0]
            native = np.array(pixel_by_pixel(heights, normals, dlight, terrains))
        assert texture(heights, normals, dlight, terrains).tolist() == native.tolist()
        assert native.tolist() == pixel_by_pixel(heights, normals, dlight, terrains)

    def test_changes_to_terrains_take_effect_at_the_next_call(self, monkeypatch):
        heights, normals = field(4, 5, 6, low=0.0, high=0.5)
        grass = landshade.terrain([0, 0.5], [0.0, 0.0], [0, 90, 10], 0, [0.5, 0.5, 0.5])
        first = texture(heights, normals, DOWN, [grass])
        grass.r = 0.25
        second = texture(heights, normals, DOWN, [grass])
        assert (second[..., 0] != first[..., 0]).any() and (second[..., 1:] == first[..., 1:]).all()
        assert second.tolist() == pixel_by_pixel(heights, normals, DOWN, [grass])
        monkeypatch.setattr(landshade.terrain, "g", property(lambda self: 0.0), raising=False)
        third = texture(heights, normals, DOWN, [grass])
        assert (third[..., 1] == 0).all()
        assert third.tolist() == pixel_by_pixel(heights, normals, DOWN, [grass])

    def test_flat_buffers_and_memoryviews(self):
        heights, normals = field(1, 6, 7, np.float64)
        flat_h = array.array("d", heights.ravel().tolist())
        flat_n = array.array("d", normals.ravel().tolist())
        out = texture(flat_h, flat_n, DOWN, PRESETS)
        assert out.shape == (6, 3)
        assert out.tolist() == pixel_by_pixel(heights, normals, DOWN, PRESETS)[0]
        view = texture(memoryview(heights), memoryview(normals), DOWN, PRESETS)
        assert view.tolist() == pixel_by_pixel(heights, normals, DOWN, PRESETS)

    @pytest.mark.parametrize("dtype", [np.float32, np.float64])
    def test_buffers_off_their_alignment(self, dtype):
        heights, normals = field(5, 7, 8, dtype)

        def unaligned(a):
            out = np.zeros(a.nbytes + 1, np.uint8)[1:].view(a.dtype).reshape(a.shape)
            out[...] = a
            assert not out.flags.aligned
            return out

        out = texture(unaligned(heights), unaligned(normals), DOWN, PRESETS, threads=2)
        assert out.tolist() == pixel_by_pixel(heights, normals, DOWN, PRESETS)

    @pytest.mark.parametrize("shape", [(0, 0), (0, 4), (4, 0)])
    def test_no_pixels(self, shape):
        out = landshade.c_MapTexture(np.zeros(shape), np.zeros(shape + (3,)), DOWN, PRESETS)
        assert out.shape == shape + (3,) and np.asarray(out).size == 0


class TestUndefinedPixels:
    def test_no_contribution_gives_zeros(self):
        heights = np.array([[40.0, -5.0], [31.5, 3.0]])
        normals = np.tile([0.0, 1.0, 0.0], (2, 2, 1))
        out = texture(heights, normals, DOWN, [landshade.snow])
        assert out[0].tolist() == [[0.0] * 3] * 2 and out[1, 0].tolist() == [0.0] * 3
        assert out[1, 1].tolist() == [0.0] * 3   # 3 lies below snow's band less its fade
        assert texture(heights, normals, DOWN, []).tolist() == [[[0.0] * 3] * 2] * 2

    def test_a_large_texture_after_another_holds_only_its_own_colours(self):
        heights, normals = np.full((512, 512), 15.0), np.tile([0.0, 1.0, 0.0], (512, 512, 1))
        first = texture(heights, normals, DOWN, [landshade.snow])
        assert (first == first[0, 0]).all() and first[0, 0].tolist() != [0.0] * 3
        del first   # its memory may well be the next one's
        assert not texture(heights, normals, DOWN, []).any()

    def test_large_textures_alive_together_hold_their_own_colours(self):
        """More large textures alive at once than the memory kept for reuse, of two
        sizes, freed out of order (as several callers make and drop them): a new one
        holds only its own colours, and no living one is written by another."""
        normals = {n: np.tile([0.0, 1.0, 0.0], (n, n, 1)) for n in (512, 600)}
        lit = texture(np.full((1, 1), 15.0), normals[512][:1, :1], DOWN, [landshade.snow])[0, 0]

        def make(n, snow):
            return texture(np.full((n, n), 15.0), normals[n], DOWN, [landshade.snow] if snow else [])

        rng = random.Random(5)
        alive = []
        for _ in range(40):
            if alive and rng.random() < 0.45:
                del alive[rng.randrange(len(alive))]
            else:
                snow = rng.random() < 0.5
                alive.append((make(rng.choice([512, 600]), snow), snow))
            for out, snow in alive:
                assert (out == (lit if snow else 0.0)).all()

    @pytest.mark.parametrize("rebind", [False, True])
    @pytest.mark.parametrize("threads", [1, 4])
    def test_zero_weight_total_is_reported_at_the_first_such_pixel(self, monkeypatch, rebind, threads):
        if rebind:
            monkeypatch.setattr(landshade, "cos", python_cos)
        heights = np.full((6, 5), 15.0)
        heights[4, 1] = heights[2, 3] = 31.0     # band top plus fade: weight 0.0
        normals = np.tile([0.0, 1.0, 0.0], (6, 5, 1))
        with pytest.raises(ZeroDivisionError) as exc:
            landshade.c_MapTexture(heights, normals, DOWN, [landshade.snow], threads=threads)
        entries = [(e.filename, e.lineno, e.name) for e in traceback.extract_tb(exc.tb)]
        assert entries[-1] == ("landshade.cpp", 179, F)
        assert exc.value.__notes__ == ["at pixel (2, 3)"]

    def test_failures_of_the_pixel_statements_name_their_line(self):
        heights, normals = field(2, 2, 8)
        for dlight, line, error in [((0.0, -1.0, 0.0), 26, TypeError), ([0.0, -1.0], 28, IndexError),
                                    ([0.0, None, 0.0], 164, TypeError)]:
            with pytest.raises(error) as exc:
                landshade.c_MapTexture(heights, normals, dlight, PRESETS)
            last = traceback.extract_tb(exc.tb)[-1]
            assert (last.filename, last.lineno, last.name) == ("landshade.cpp", line, F)
            assert exc.value.__notes__ == ["at pixel (0, 0)"]


@pytest.mark.parametrize("args, kw, error, message", [
    (([[1.0]], np.zeros((1, 1, 3))), {}, TypeError, "heights must be a buffer"),
    ((np.zeros((2, 2), np.int32), np.zeros((2, 2, 3))), {}, TypeError, "float32 or float64"),
    ((np.zeros((2, 2), ">f8"), np.zeros((2, 2, 3))), {}, TypeError, "float32 or float64"),
    ((np.zeros((2, 4))[:, ::2], np.zeros((2, 2, 3))), {}, ValueError, "C-contiguous"),
    ((np.zeros((2, 2)), np.zeros((2, 3, 3))), {}, ValueError, "shape of heights"),
    ((np.zeros((2, 2)), np.zeros((2, 2, 2))), {}, ValueError, "shape of heights"),
    ((np.zeros((2, 2, 1)), np.zeros((2, 2, 1, 3))), {}, ValueError, "1 or 2 dimensions"),
    ((np.zeros((2, 2)), np.zeros((2, 2, 3))), {"threads": 0}, ValueError, "at least 1"),
    ((np.zeros((2, 2)), np.zeros((2, 2, 3))), {"threads": 2.0}, TypeError, "int or None"),
])
def test_bad_buffers_and_threads_are_refused_before_any_work(args, kw, error, message):
    class Watched:
        def __getattr__(self, name):
            raise AssertionError("a terrain was read")

    with pytest.raises(error, match=message):
        landshade.c_MapTexture(*args, DOWN, [Watched()], **kw)


def test_threads_given_by_position_is_refused():
    heights, normals = field(2, 2, 9)
    with pytest.raises(TypeError, match="positional"):
        landshade.c_MapTexture(heights, normals, DOWN, PRESETS, 1)
    by_keyword = landshade.c_MapTexture(heights=heights, normals=normals, dlight=DOWN,
                                        terrains=PRESETS, threads=1)
    assert bytes(by_keyword) == bytes(landshade.c_MapTexture(heights, normals, DOWN, PRESETS))


def test_an_iterator_of_terrains_is_refused():
    heights, normals = field(2, 2, 9)
    with pytest.raises(TypeError, match="not an iterator"):
        landshade.c_MapTexture(heights, normals, DOWN, iter(PRESETS))


def test_reference_counts_unchanged():
    heights, normals = field(3, 3, 10)
    heights[1, 1] = np.nan
    dlight, terrains = list(DOWN), list(PRESETS)
    watched = [heights, normals, dlight, terrains, *terrains]

    def run():
        for ts in (terrains, [Kind([0, 1], [0, 0], [0, 90, 10], [1, 1, 1])], [landshade.snow]):
            try:
                landshade.c_MapTexture(heights, normals, dlight, ts)
            except ZeroDivisionError:
                pass

    run()
    before = [sys.getrefcount(o) for o in watched]
    for _ in range(5):
        run()
    assert [sys.getrefcount(o) for o in watched] == before


def hard_field(rows, cols, seed, terrains, edges_share=0.3):
    """Heights and normals that reach every branch: band edges exactly (this share of
    the heights, a third of them off by a little), fade zones, ints, vertical, non-unit
    and non-finite normals, non-finite heights."""
    rng = random.Random(seed)
    edges = []
    for t in terrains:
        for base in (t.elv_min, t.elv_max):
            edges += [base, base + t.release, base - t.release, base + 0.5 * t.release]
    special = [math.inf, -math.inf, math.nan, 1e300]

    def height():
        roll = rng.random()
        if roll < edges_share:
            return rng.choice(edges) + (rng.choice([0.0, 1e-7, -1e-7]) if roll < edges_share * 2 / 3 else 0.0)
        return rng.choice(special) if roll < edges_share + 0.002 else rng.uniform(-8.0, 40.0)

    def normal():
        roll = rng.random()
        if roll < 0.1:
            return [0.0, 1.0, 0.0]
        if roll < 0.102:
            return [rng.choice(special), rng.uniform(-1, 1), rng.choice([0.0, math.nan])]
        n = random_normal(rng)
        return [c * rng.choice([1.0, 1.0, 0.5, 3.0]) for c in n] if roll < 0.2 else n

    heights = np.array([[height() for _ in range(cols)] for _ in range(rows)])
    normals = np.array([[normal() for _ in range(cols)] for _ in range(rows)])
    return heights, normals


def bits(colours):
    """The bits of the colours, every NaN alike: which NaN an operation on NaNs gives
    is the compiler's choice of operand order, not the arithmetic's."""
    colours = np.array(colours, dtype=np.float64)
    colours[np.isnan(colours)] = math.nan
    return colours.tobytes()


def outcome(heights, normals, dlight, terrains):
    """The colours, or the error and where it was reported."""
    try:
        return bits(texture(heights, normals, dlight, terrains, threads=2))
    except ZeroDivisionError as e:
        return type(e), str(e), traceback.extract_tb(e.__traceback__)[-1].lineno, e.__notes__


def paths_agree(monkeypatch, rng, terrains, rows, cols, seed, edges_share=0.3):
    """The native path, c_MapPixel's own on a sample of the pixels and the object path
    (a rebound cos) give the same bits; rows whose pixels fail are compared by their
    errors."""
    dlight = random_normal(rng)
    dlight[1] = -dlight[1]
    heights, normals = hard_field(rows, cols, seed, terrains, edges_share)
    native = [outcome(heights, normals, dlight, terrains)]
    if not isinstance(native[0], bytes):
        native = [outcome(heights[i:i + 1], normals[i:i + 1], dlight, terrains) for i in range(rows)]
    assert sum(isinstance(o, bytes) for o in native) > len(native) // 2
    for i, j in [(rng.randrange(rows), rng.randrange(cols)) for _ in range(300)]:
        try:
            colour = bits(landshade.c_MapPixel(float(heights[i, j]), normals[i, j].tolist(),
                                               dlight, terrains))
        except ZeroDivisionError:
            colour = ZeroDivisionError
        one = outcome(heights[i:i + 1, j:j + 1], normals[i:i + 1, j:j + 1], dlight, terrains)
        assert colour == (one if isinstance(one, bytes) else one[0])
    monkeypatch.setattr(landshade, "cos", python_cos)
    if len(native) == 1:
        assert outcome(heights, normals, dlight, terrains) == native[0]
    else:
        assert [outcome(heights[i:i + 1], normals[i:i + 1], dlight, terrains)
                for i in range(rows)] == native


@pytest.mark.parametrize("seed", range(3))
def test_native_and_object_paths_agree_bit_for_bit_on_many_random_pixels(monkeypatch, seed):
    """Some 20000 pixels a seed, on random kinds with zero and int fades."""
    rng = random.Random(100 + seed)
    terrains = PRESETS + [terrain_kind(rng) for _ in range(2 + seed)]
    for t in terrains[3:][::2]:
        t.release = rng.choice([0, 0.0, 1, 2.5])
    paths_agree(monkeypatch, rng, terrains, 160, 128, seed)


@pytest.mark.parametrize("count", [1, 2, 3, 4])
def test_the_few_terrains_of_most_textures_agree_bit_for_bit(monkeypatch, count):
    """One to four terrains, whose pixels go many at a time where the processor can:
    groups of pixels that part at every branch, fail on some pixels only, and end
    mid-row."""
    rng = random.Random(200 + count)
    kinds = [terrain_kind(rng) for _ in range(count - 1)]
    for t in kinds[::2]:
        t.release = rng.choice([0, 0.0, 1, 2.5])
    terrains = kinds + [rng.choice(PRESETS)]
    rng.shuffle(terrains)
    paths_agree(monkeypatch, rng, terrains, 61, 67, count, edges_share=0.02)
