"""c_MapTile: a tile's heights with their halo become its texture, bit for bit what
c_MapPixel gives on the bake model's normals (bake_model.normals) and, in 8 bits,
what bake_model.to_rgb8 makes of it."""
import math

import pytest
from hypothesis import given, strategies as st

import fuzzing  # noqa: F401  (the examples' budget)
import landshade
from conftest import module_entry

np = pytest.importorskip("numpy")

from bake_model import colours, normals as normals_model, to_rgb8  # noqa: E402
from landshade_model import blend as blend_model, f32  # noqa: E402

PRESETS = [landshade.grass, landshade.rock, landshade.snow]
LIGHT = [0.5773502691896258, -0.5773502691896258, 0.5773502691896258]
NODATA = [10.0, 20.0, 30.0]
UNDEFINED = [40.0, 50.0, 60.0]


def rugged(rows, cols, seed, dtype=np.float32):
    """Heights across every preset's band, rough enough for steep slopes."""
    rng = np.random.default_rng(seed)
    base = np.linspace(-1.0, 34.0, rows * cols).reshape(rows, cols)
    return (base + rng.uniform(-1.5, 1.5, (rows, cols))).astype(dtype)


def expected(heights, spacing=1.0, scale=1.0, terrains=PRESETS, dlight=LIGHT, undefined=None):
    """c_MapPixel pixel by pixel on the model's normals; pixels without a height get
    NODATA, and with `undefined`, pixels whose weights add up to zero get that."""
    return colours(heights.astype(np.float64) * scale, spacing, dlight, terrains, NODATA, undefined)


def tiled(heights, tile_rows, tile_cols, out, **kw):
    """The texture made tile by tile, each tile's heights read with its halo."""
    rows, cols = heights.shape
    counts = np.zeros(2, int)
    for top in range(0, rows, tile_rows):
        for left in range(0, cols, tile_cols):
            bottom, right = min(rows, top + tile_rows), min(cols, left + tile_cols)
            r0, r1, c0, c1 = max(0, top - 1), min(rows, bottom + 1), max(0, left - 1), min(cols, right + 1)
            window = heights[r0:r1, c0:c1]
            counts += landshade.c_MapTile(window, LIGHT, PRESETS, out[top:bottom, left:right],
                                          halo=(top - r0, r1 - bottom, left - c0, c1 - right),
                                          nodata=NODATA, **kw)
    return tuple(counts)


def with_holes(heights):
    """No data in a pixel, a row, a column and a corner, and heights that are not finite."""
    h = heights.astype(np.float32 if heights.dtype == np.float32 else np.float64).copy()
    h[2, 3] = np.nan
    h[5, :] = np.nan
    h[:, 7] = np.nan
    h[-2:, -2:] = np.nan
    h[0, 0], h[-1, 0] = np.inf, -np.inf
    return h


class TestSameAsPixelByPixel:
    @pytest.mark.parametrize("shape, tile", [
        ((1, 1), (1, 1)), ((1, 9), (1, 4)), ((9, 1), (4, 1)), ((2, 2), (1, 1)),
        ((13, 17), (13, 17)), ((13, 17), (5, 6)), ((13, 17), (1, 17)), ((13, 17), (13, 1))])
    @pytest.mark.parametrize("dtype", [np.float32, np.float64])
    def test_whole_and_in_tiles_that_do_not_divide_the_raster(self, shape, tile, dtype):
        heights = rugged(*shape, seed=shape[0] * 31 + shape[1], dtype=dtype)
        want = expected(heights, spacing=(0.4, 0.7), scale=1.5)
        colours = np.full(shape + (3,), -1.0)
        assert tiled(heights, *tile, colours, spacing=(0.4, 0.7), scale=1.5) == (0, 0)
        assert colours.tobytes() == want.tobytes()
        rgb = np.zeros(shape + (3,), np.uint8)
        tiled(heights, *tile, rgb, spacing=(0.4, 0.7), scale=1.5, threads=2)
        assert rgb.tobytes() == to_rgb8(want).tobytes()

    # Runs that are powers of two, large or small, are multiplied by their
    # reciprocals; the others are divided by.
    @pytest.mark.parametrize("spacing", [(0.5, 4.0), (2.0, 0.3), (2.0 ** -20, 2.0 ** 12)])
    def test_spacings_of_powers_of_two_and_not(self, spacing):
        heights = rugged(9, 23, seed=4)
        want = expected(heights, spacing=spacing)
        colours = np.full((9, 23, 3), -1.0)
        assert tiled(heights, 9, 23, colours, spacing=spacing) == (0, 0)
        assert colours.tobytes() == want.tobytes()

    # Rows of 40 pixels whole: groups of lanes where the processor has them, their
    # normals made as they colour them, beside holes and after them.
    @pytest.mark.parametrize("tile", [(16, 40), (5, 17), (4, 5), (1, 3)])
    @pytest.mark.parametrize("spacing", [0.3, (0.5, 4.0)])
    def test_pixels_without_a_height(self, tile, spacing):
        heights = with_holes(rugged(11, 40, seed=4))
        heights[8, 20:24] = np.nan
        want = expected(heights, spacing=spacing)
        holes = int((~np.isfinite(heights)).sum())
        colours = np.zeros((11, 40, 3))
        assert tiled(heights, *tile, colours, spacing=spacing) == (holes, 0)
        assert colours.tobytes() == want.tobytes()
        rgb = np.zeros((11, 40, 3), np.uint8)
        tiled(heights, *tile, rgb, spacing=spacing)
        assert rgb.tobytes() == to_rgb8(want).tobytes()

    def test_a_terrain_with_no_height_anywhere(self):
        heights = np.full((3, 4), np.nan, np.float32)
        rgb = np.zeros((3, 4, 3), np.uint8)
        assert landshade.c_MapTile(heights, LIGHT, PRESETS, rgb, halo=(0, 0, 0, 0), nodata=NODATA) == (12, 0)
        assert (rgb == [10, 20, 30]).all()

    def test_channels_rounded_half_to_even_clamped_and_nan_black(self):
        # One flat terrain kind whose colour times the light lands on halves, past 255
        # and below 0; a kind with a NaN colour gives NaN channels.
        flat = np.zeros((1, 6), np.float64)
        down = [0.0, -1.0, 0.0]
        for rgb_kind in ([2.5 / 255 / 1.1, 3.5 / 255 / 1.1, 2.0], [-0.5, math.nan, 0.5 / 255 / 1.1]):
            kind = landshade.terrain([-1, 1], [0, 0], [0, 90, 10], 1, rgb_kind)
            colours, rgb = np.zeros((1, 6, 3)), np.zeros((1, 6, 3), np.uint8)
            landshade.c_MapTile(flat, down, [kind], colours, halo=(0, 0, 0, 0))
            landshade.c_MapTile(flat, down, [kind], rgb, halo=(0, 0, 0, 0))
            assert rgb.tobytes() == to_rgb8(colours).tobytes()
        assert rgb[0, 0].tolist() == [0, 0, 0]

    @pytest.mark.parametrize("change", ["rebound cos", "lookalike terrain"])
    def test_on_objects_where_scripts_can_see_the_statements(self, monkeypatch, change):
        heights = with_holes(rugged(8, 9, seed=2))
        want = expected(heights)
        terrains = list(PRESETS)
        if change == "rebound cos":
            monkeypatch.setattr(landshade, "cos", lambda x: math.cos(x))
        else:
            class Kind:
                pass
            copy = Kind()
            copy.__dict__.update(vars(landshade.rock))
            terrains[1] = copy
        colours = np.zeros((8, 9, 3))
        counts = landshade.c_MapTile(heights, LIGHT, terrains, colours, halo=(0, 0, 0, 0), nodata=NODATA)
        assert counts == (int((~np.isfinite(heights)).sum()), 0)
        assert colours.tobytes() == want.tobytes()


@given(data=st.data())
def test_any_heights_in_any_tiles(data):
    rows, cols = data.draw(st.integers(1, 6), label="rows"), data.draw(st.integers(1, 20), label="cols")
    odd = st.sampled_from([np.nan, np.inf, -np.inf, 1e300, -1e300, 3e38, 0.0, 31.0])
    values = data.draw(st.lists(st.one_of(st.floats(-5, 35), odd), min_size=rows * cols,
                                max_size=rows * cols), label="heights")
    dtype = data.draw(st.sampled_from([np.float32, np.float64]), label="dtype")
    with np.errstate(over="ignore"):
        heights = np.array(values, dtype).reshape(rows, cols)
    tile = data.draw(st.integers(1, rows), label="tile rows"), data.draw(st.integers(1, cols), label="tile cols")
    spacing = data.draw(st.sampled_from([1.0, 0.01, (0.3, 2.5)]), label="spacing")
    with np.errstate(all="ignore"):
        want = expected(heights, spacing=spacing, undefined=UNDEFINED)
    rgb = np.zeros((rows, cols, 3), np.uint8)
    counts = tiled(heights, *tile, rgb, spacing=spacing, undefined=UNDEFINED)
    assert rgb.tobytes() == to_rgb8(want).tobytes()
    assert counts[0] == int((~np.isfinite(heights)).sum())


class TestPixelsWithoutAColour:
    # Flat snow at band top + fade: the weights add up to zero.
    heights = np.full((3, 5), 31.0)

    @pytest.mark.parametrize("native", [True, False])
    def test_raise_as_c_mappixel_or_get_the_colour_given(self, monkeypatch, native):
        if not native:
            monkeypatch.setattr(landshade, "sqrt", lambda x: math.sqrt(x))
        rgb = np.zeros((3, 5, 3), np.uint8)
        with pytest.raises(ZeroDivisionError) as excinfo:
            landshade.c_MapTile(self.heights, LIGHT, [landshade.snow], rgb, halo=(0, 0, 0, 0))
        assert module_entry(excinfo, "landshade.cpp")[1:] == (179, "landshade.c_MapTile")
        assert "at pixel (0, 0)" in excinfo.value.__notes__
        counts = landshade.c_MapTile(self.heights, LIGHT, [landshade.snow], rgb, halo=(0, 0, 0, 0),
                                     undefined=[1, 2, 3])
        assert counts == (0, 15) and (rgb == [1, 2, 3]).all()

    def test_other_errors_are_raised_with_the_pixel(self, monkeypatch):
        def broken(x):
            raise RuntimeError("cos")
        monkeypatch.setattr(landshade, "cos", broken)
        with pytest.raises(RuntimeError) as excinfo:
            landshade.c_MapTile(np.zeros((2, 2)), LIGHT, PRESETS, np.zeros((2, 2, 3)),
                                halo=(0, 0, 0, 0), undefined=[0, 0, 0])
        assert "at pixel (0, 0)" in excinfo.value.__notes__


class TestBuffers:
    def test_rows_of_larger_arrays_are_read_and_written_in_place(self):
        heights = rugged(10, 12, seed=9)
        whole = np.zeros((10, 12, 3), np.uint8)
        landshade.c_MapTile(heights, LIGHT, PRESETS, whole, halo=(0, 0, 0, 0))
        stripe = np.full((10, 20, 3), 7, np.uint8)
        landshade.c_MapTile(heights[:, :7], LIGHT, PRESETS, stripe[:, 2:8], halo=(0, 0, 0, 1))
        assert stripe[:, 2:8].tobytes() == whole[:, :6].tobytes()
        assert (stripe[:, :2] == 7).all() and (stripe[:, 8:] == 7).all()

    @pytest.mark.parametrize("kwargs, error, message", [
        (dict(heights=np.zeros((3, 3), np.int32)), TypeError, "heights must hold float32 or float64"),
        (dict(heights=[[1.0]]), TypeError, "heights must be a buffer"),
        (dict(heights=np.zeros(9)), ValueError, "heights must have 2 dimensions"),
        (dict(heights=np.zeros((3, 6))[:, ::2]), ValueError, "each row C-contiguous"),
        (dict(heights=np.zeros((2, 3))), ValueError, "leave no pixel inside the halo"),
        (dict(out=np.full((1, 1, 3), 9, np.float32)), TypeError, "out must hold uint8 or float64"),
        (dict(out=np.full((2, 1, 3), 9, np.uint8)), ValueError, "out must be 1 x 1 x 3"),
        (dict(out=np.full((1, 1, 6), 9, np.uint8)[..., ::2]), ValueError, "each row C-contiguous"),
        (dict(halo=(1, 1, 1)), TypeError, "halo must be a sequence of 4 numbers"),
        (dict(halo=(1, 1, 2, 1)), ValueError, "halo must be four 0s or 1s"),
        (dict(spacing=0), ValueError, "spacing must be positive and finite"),
        (dict(spacing=(1.0, math.inf)), ValueError, "spacing must be positive and finite"),
        (dict(spacing="1"), TypeError, "spacing must be a sequence of 2 numbers or a number"),
        (dict(scale=math.nan), ValueError, "scale must be finite"),
        (dict(nodata=(0, 0)), TypeError, "nodata must be a sequence of 3 numbers"),
        (dict(undefined=(0, "a", 0)), TypeError, "undefined must hold numbers"),
        (dict(terrains=iter(PRESETS)), TypeError, "not an iterator"),
        (dict(threads=0), ValueError, "threads must be at least 1"),
    ])
    def test_bad_arguments_are_refused_before_anything_is_written(self, kwargs, error, message):
        args = dict(heights=np.zeros((3, 3)), dlight=LIGHT, terrains=PRESETS,
                    out=np.full((1, 1, 3), 9, np.uint8))
        args.update(kwargs)
        out = args["out"]
        with pytest.raises(error, match=message):
            landshade.c_MapTile(**args)
        assert (np.asarray(out) == 9).all()

    def test_keyword_only_arguments_given_by_position_are_refused(self):
        # Every argument given once is the fast path of the call; it must not take
        # the options by position.
        out = np.full((1, 1, 3), 9, np.uint8)
        with pytest.raises(TypeError, match="positional"):
            landshade.c_MapTile(np.zeros((3, 3)), LIGHT, PRESETS, out, 1.0, (1, 1, 1, 1), 1.0,
                                (0, 0, 0), None, 1)
        assert (out == 9).all()
        counts = landshade.c_MapTile(heights=np.zeros((3, 3)), dlight=LIGHT, terrains=PRESETS,
                                     out=out, spacing=1.0, halo=(1, 1, 1, 1), scale=1.0,
                                     nodata=(0, 0, 0), undefined=None, threads=1)
        assert counts == (0, 0) and (out != 9).any()
    @pytest.mark.parametrize("height_type, out_type, out_at", [
        (np.float64, np.float64, 0),     # from the heights' first byte
        (np.float64, np.float64, 800),   # over the heights' later rows
        (np.float32, np.uint8, 256),     # channels inside the heights
    ])
    @pytest.mark.parametrize("threads", [1, 4])
    def test_out_over_the_heights_gets_the_texture_of_the_heights_given(self, height_type,
                                                                         out_type, out_at, threads):
        heights = with_holes(rugged(18, 18, seed=7, dtype=height_type))
        want = np.zeros((16, 16, 3), out_type)
        want_counts = landshade.c_MapTile(heights.copy(), LIGHT, PRESETS, want, nodata=NODATA)
        memory = np.zeros(20000, np.uint8)
        start = 7000
        shared = memory[start:start + heights.nbytes].view(height_type).reshape(heights.shape)
        shared[...] = heights
        at = start + out_at
        out = memory[at:at + want.nbytes].view(out_type).reshape(want.shape)
        assert np.shares_memory(shared, out)
        counts = landshade.c_MapTile(shared, LIGHT, PRESETS, out, nodata=NODATA, threads=threads)
        assert counts == want_counts
        assert out.tobytes() == want.tobytes()

    def test_a_read_only_output_is_refused(self):
        out = np.zeros((1, 1, 3), np.uint8)
        out.flags.writeable = False
        with pytest.raises((BufferError, ValueError)):
            landshade.c_MapTile(np.zeros((3, 3)), LIGHT, PRESETS, out)


def layered(heights, terrains=PRESETS, out_type=np.float64, albedo_type=np.float64,
            weights_type=np.float64, normals_type=np.float64, **kw):
    """c_MapTile on the whole of `heights` (no halo) with every layer asked for."""
    shape = heights.shape
    out = np.full(shape + (3,), -1, out_type)
    albedo = np.full(shape + (3,), -1, albedo_type)
    weights = np.full(shape + (len(terrains),), -1, weights_type)
    normals = np.full(shape + (3,), -1, normals_type)
    counts = landshade.c_MapTile(heights, LIGHT, terrains, out, halo=(0, 0, 0, 0), nodata=NODATA,
                                 albedo=albedo, weights=weights, normals=normals, **kw)
    return counts, out, albedo, weights, normals


def lit(albedo, normals, dlight=LIGHT):
    """The colour c_MapPixel makes of an unlit blend (albedo, the blend times 255) on
    these normals: its light factor, clamped, the ambient light added, each product
    rounded to single precision."""
    light = -(normals[..., 0] * dlight[0] + normals[..., 1] * dlight[1] + normals[..., 2] * dlight[2])
    light = np.clip(light, 0, 1) + 0.1
    blend = (albedo / 255).astype(np.float32).astype(np.float64)
    return (blend * light[..., None]).astype(np.float32).astype(np.float64) * 255


class TestLayers:
    """albedo=, weights= and normals=: the blend before the light, each kind's share of
    it and the normal, from the evaluation that gives the pixel's colour."""

    # Rows of 45 pixels: groups of lanes where the processor has them and single
    # pixels after them. Gentle slopes put whole groups inside the same kinds (their
    # blend found once), rugged ones mix them; two kinds put the pixels of a band of
    # heights on no kind at all.
    @pytest.mark.parametrize("change", [None, "rebound cos", "five kinds", "gentle", "gentle, two kinds"])
    @pytest.mark.parametrize("threads", [1, 3])
    def test_the_layers_are_those_the_colour_is_made_of(self, monkeypatch, change, threads):
        heights = with_holes(rugged(9, 45, seed=5)).astype(np.float64)
        terrains = list(PRESETS)
        if change == "rebound cos":  # every pixel on objects
            monkeypatch.setattr(landshade, "cos", lambda x: math.cos(x))
        elif change == "five kinds":  # the native evaluator for any number of kinds
            terrains += [landshade.terrain([2, 9], [45, 3], [10, 50, 10], 1, [0.3, 0.6, 0.1]), landshade.rock]
        elif change is not None:
            heights = with_holes(np.linspace(-1.5, 33.0, 9 * 45).reshape(9, 45) +
                                 np.random.default_rng(5).uniform(-0.01, 0.01, (9, 45)))
            if change == "gentle, two kinds":
                terrains = [landshade.snow, landshade.grass]
        counts, out, albedo, weights, normals = layered(heights, terrains, threads=threads,
                                                        undefined=UNDEFINED)
        want = colours(heights, 1.0, LIGHT, terrains, NODATA, UNDEFINED)
        assert out.tobytes() == want.tobytes()
        missing = ~np.isfinite(heights)
        reference = normals_model(heights, 1.0)
        reference[missing] = [0.0, 1.0, 0.0]
        assert normals.tobytes() == reference.tobytes()
        blended = np.empty_like(albedo)
        shares = np.zeros_like(weights)
        undefined = np.zeros(heights.shape, bool)
        for (i, j), h in np.ndenumerate(heights):
            if missing[i, j]:
                blended[i, j] = NODATA
                continue
            try:
                rgb, shares[i, j] = blend_model(h, normals[i, j].tolist(), terrains)
            except ZeroDivisionError:
                blended[i, j], undefined[i, j] = UNDEFINED, True
                continue
            blended[i, j] = [f32(c) * 255 for c in rgb]
        assert counts == (int(missing.sum()), int(undefined.sum()))
        assert albedo.tobytes() == blended.tobytes()
        assert weights.tobytes() == shares.tobytes()
        blended_here = ~missing & ~undefined
        assert lit(albedo, normals)[blended_here].tobytes() == out[blended_here].tobytes()

    def test_in_tiles_and_in_8_and_32_bits_as_whole_in_doubles(self):
        heights = rugged(14, 15, seed=8)
        _, out, albedo, weights, normals = layered(heights)
        parts = [np.zeros((14, 15, 3), np.uint8), np.zeros((14, 15, 3), np.uint8),
                 np.zeros((14, 15, 3), np.float32), np.zeros((14, 15, 3), np.float32)]
        for top, left in [(0, 0), (0, 8), (6, 0), (6, 8)]:
            window = heights[max(0, top - 1):top + 9, max(0, left - 1):left + 9]
            halo = (int(top > 0), int(top + 8 < 14), int(left > 0), int(left + 8 < 15))
            rows, cols = slice(top, top + 8), slice(left, left + 8)
            landshade.c_MapTile(window, LIGHT, PRESETS, parts[0][rows, cols], halo=halo,
                                albedo=parts[1][rows, cols], weights=parts[2][rows, cols],
                                normals=parts[3][rows, cols])
        assert parts[0].tobytes() == to_rgb8(out).tobytes()
        assert parts[1].tobytes() == to_rgb8(albedo).tobytes()
        assert parts[2].tobytes() == weights.astype(np.float32).tobytes()
        assert parts[3].tobytes() == normals.astype(np.float32).tobytes()

    def test_the_colour_alone_is_the_colour_with_its_layers(self):
        heights = with_holes(rugged(12, 40, seed=3))
        for out_type in (np.uint8, np.float64):
            _, out, *_ = layered(heights, out_type=out_type)
            alone = np.zeros_like(out)
            landshade.c_MapTile(heights, LIGHT, PRESETS, alone, halo=(0, 0, 0, 0), nodata=NODATA)
            assert out.tobytes() == alone.tobytes()

    def test_any_layer_alone(self):
        heights = rugged(5, 6, seed=1)
        _, _, albedo, weights, normals = layered(heights)
        for name, want in [("albedo", albedo), ("weights", weights), ("normals", normals)]:
            got = np.zeros_like(want)
            landshade.c_MapTile(heights, LIGHT, PRESETS, np.zeros((5, 6, 3)), halo=(0, 0, 0, 0),
                                nodata=NODATA, **{name: got})
            assert got.tobytes() == want.tobytes(), name

    @pytest.mark.parametrize("layer, buffer, error, message", [
        ("albedo", np.zeros((1, 1, 3), np.float32), TypeError, "albedo must hold uint8 or float64"),
        ("albedo", np.zeros((1, 2, 3)), ValueError, "albedo must be 1 x 1 x 3"),
        ("weights", np.zeros((1, 1, 3), np.uint8), TypeError, "weights must hold float32 or float64"),
        ("weights", np.zeros((1, 1, 2)), ValueError, "weights must be 1 x 1 x 3"),
        ("weights", np.zeros((1, 1, 6))[..., ::2], ValueError, "each row C-contiguous"),
        ("normals", np.zeros((1, 1)), ValueError, "normals must be 1 x 1 x 3"),
        ("normals", bytearray(3), TypeError, "normals must hold float32 or float64"),
        ("normals", "out", ValueError, "out and normals share memory"),
    ])
    def test_bad_layers_are_refused_before_anything_is_written(self, layer, buffer, error, message):
        out = np.full((1, 1, 3), 9, np.float64)
        if isinstance(buffer, str):
            buffer = out[:, :, :]
        with pytest.raises(error, match=message):
            landshade.c_MapTile(np.zeros((3, 3)), LIGHT, PRESETS, out, **{layer: buffer})
        assert (out == 9).all()

    def test_layers_sharing_memory_with_each_other_or_read_only_are_refused(self):
        memory = np.full(64, 9.0)
        albedo, weights = memory[:3].reshape(1, 1, 3), memory[2:5].reshape(1, 1, 3)
        with pytest.raises(ValueError, match="albedo and weights share memory"):
            landshade.c_MapTile(np.zeros((3, 3)), LIGHT, PRESETS, np.zeros((1, 1, 3)),
                                albedo=albedo, weights=weights)
        locked = np.zeros((1, 1, 3))
        locked.flags.writeable = False
        with pytest.raises((BufferError, ValueError)):
            landshade.c_MapTile(np.zeros((3, 3)), LIGHT, PRESETS, np.zeros((1, 1, 3)), normals=locked)
        assert (memory == 9).all()

    def test_layers_over_the_heights_get_the_layers_of_the_heights_given(self):
        heights = rugged(6, 6, seed=2, dtype=np.float64)
        _, out, _, _, normals = layered(heights)
        memory = np.zeros(6 * 6 * 3)
        memory[:36] = heights.reshape(-1)
        got = np.zeros_like(out)
        landshade.c_MapTile(memory[:36].reshape(6, 6), LIGHT, PRESETS, got, halo=(0, 0, 0, 0),
                            nodata=NODATA, normals=memory.reshape(6, 6, 3))
        assert memory.tobytes() == normals.tobytes()
        assert got.tobytes() == out.tobytes()

    def test_terrains_that_give_more_kinds_than_their_length_are_refused(self):
        class Lying:
            def __len__(self):
                return 2

            def __iter__(self):
                return iter([landshade.grass] * 3)

        heights = np.full((3, 3), 0.25)
        with pytest.raises(ValueError, match="room for 2 kinds"):
            landshade.c_MapTile(heights, LIGHT, Lying(), np.zeros((1, 1, 3)), weights=np.zeros((1, 1, 2)))
        albedo = np.zeros((1, 1, 3))  # without weights nothing is asked of the kinds' count
        landshade.c_MapTile(heights, LIGHT, Lying(), np.zeros((1, 1, 3)), albedo=albedo)
        assert albedo.any()
        with pytest.raises(TypeError):
            landshade.c_MapTile(heights, LIGHT, (t for t in PRESETS), np.zeros((1, 1, 3)),
                                weights=np.zeros((1, 1, 3)))
