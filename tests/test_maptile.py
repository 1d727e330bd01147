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

from bake_model import colours, to_rgb8  # noqa: E402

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

    @pytest.mark.parametrize("tile", [(16, 16), (4, 5), (1, 3)])
    def test_pixels_without_a_height(self, tile):
        heights = with_holes(rugged(11, 12, seed=4))
        want = expected(heights, spacing=0.3)
        holes = int((~np.isfinite(heights)).sum())
        colours = np.zeros((11, 12, 3))
        assert tiled(heights, *tile, colours, spacing=0.3) == (holes, 0)
        assert colours.tobytes() == want.tobytes()
        rgb = np.zeros((11, 12, 3), np.uint8)
        tiled(heights, *tile, rgb, spacing=0.3)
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

    def test_a_read_only_output_is_refused(self):
        out = np.zeros((1, 1, 3), np.uint8)
        out.flags.writeable = False
        with pytest.raises((BufferError, ValueError)):
            landshade.c_MapTile(np.zeros((3, 3)), LIGHT, PRESETS, out)
