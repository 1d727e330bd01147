// c_MapTile: a tile of a terrain, its heights given with a halo of one pixel where
// the terrain goes on, becomes its texture in one pass: each pixel's unit normal from
// its neighbours' heights, its colour as c_MapPixel gives it on that normal and, for
// an 8-bit buffer, the channels rounded and clamped. Rows go to the worker threads
// without the interpreter lock wherever c_MapTexture's would; the rest, and pixels
// the native evaluator leaves undecided, run on objects under the lock.
//
// The same pass gives the pixel's layers where the call asks for them: its normal,
// the kinds' blend before the light (albedo, put as the colour is) and each kind's
// share of the blend, from the evaluation that gives its colour (layers.h).
//
// The normals are the baker's: central differences as numpy.gradient takes them,
// one-sided where the terrain ends (at its outer edges and beside a pixel without a
// height), none across a terrain one pixel wide; the vector (-dx, 1, -dz) divided by
// its length. Each is the same double that numpy computes, step for step.
#include "tile.h"

#include "buffers.h"
#include "colour.h"
#include "converters.h"
#include "tile_rows.h"
#include "without_lock.h"
#include "workers.h"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdint>
#include <new>
#include <vector>

namespace landshade {

namespace {

constexpr const char* function = "c_MapTile";
const Caller caller{"landshade.c_MapTile"};

// Heights and texture may be windows of larger arrays; the texture is written in
// place, so it must lie on its items' alignment.
constexpr rt::BufferTerms heights_terms =
    rt::BufferTerms{function, "heights"}.dimensions(2).rows_apart();
constexpr rt::BufferTerms written_terms(const char* what, unsigned kinds) {
    return rt::BufferTerms{function, what}
        .holding(kinds)
        .rows_apart()
        .written(rt::Access::write_asked)
        .when_misaligned(rt::Misaligned::refused);
}
constexpr rt::BufferTerms out_terms = written_terms("out", rt::uint8 | rt::float64);
constexpr rt::BufferTerms albedo_terms = written_terms("albedo", rt::uint8 | rt::float64);
constexpr rt::BufferTerms weights_terms = written_terms("weights", rt::float32 | rt::float64);
constexpr rt::BufferTerms normals_terms = written_terms("normals", rt::float32 | rt::float64);

// The tile: heights with their halo, and where the texture lies among them.
struct Tile {
    const rt::Buffer* heights;
    Py_ssize_t height_rows, height_cols;  // halo included
    Py_ssize_t rows, cols;                // of the texture
    Py_ssize_t top, left;                 // halo rows above it, columns left of it
    double scale;
    double spacing_x, spacing_z;          // between columns, between rows

};

// Where the colours go, and the colours of pixels that have none of their own.
struct Canvas {
    void* data;
    bool bytes;       // 8-bit channels, else float64
    Py_ssize_t cols;  // pixels a row
    Py_ssize_t step;  // items from one row to the next
    double nodata[3];
    bool paint_undefined;
    double undefined[3];

    Py_ssize_t at(Py_ssize_t k) const { return k / cols * step + 3 * (k % cols); }
    double* row(Py_ssize_t i) const { return static_cast<double*>(data) + i * step; }
    // Colours of pixels [k, k + n) of one row, given as doubles.
    void put(Py_ssize_t k, const double* colour, Py_ssize_t n) const {
        if (bytes) {
            channels_of_row(colour, 3 * n, static_cast<unsigned char*>(data) + at(k));
        } else {
            double* to = static_cast<double*>(data) + at(k);
            if (to != colour) std::copy(colour, colour + 3 * n, to);
        }
    }
};

// A layer beside the colour: `depth` numbers a pixel, in the items its buffer holds
// (8-bit ones rounded and clamped as the colour's channels are).
struct Layer {
    void* data = nullptr;  // null where the call does not ask for it
    rt::ItemKind kind = rt::float64;
    Py_ssize_t cols = 0, depth = 0, step = 0;

    Layer() = default;
    Layer(const rt::Buffer& b, Py_ssize_t pixels_a_row)
        : data(b.held() ? b.data<void>() : nullptr), kind(b.kind()), cols(pixels_a_row),
          depth(b.held() ? b.dim(2) : 0), step(b.held() ? b.row_step() : 0) {}
    explicit operator bool() const { return data != nullptr; }
    Py_ssize_t at(Py_ssize_t k) const { return k / cols * step + depth * (k % cols); }
    // Where pixel k's numbers lie for a buffer of doubles, to be made there in place;
    // else `room`.
    double* in_place(Py_ssize_t k, double* room) const {
        return data != nullptr && kind == rt::float64 ? static_cast<double*>(data) + at(k) : room;
    }
    // The numbers of pixels [k, k + n) of one row (already there where made in place).
    void put(Py_ssize_t k, const double* v, Py_ssize_t n, bool avx2 = false) const {
        if (data == nullptr) return;
        Py_ssize_t count = depth * n, at = this->at(k);
        switch (kind) {
            case rt::uint8:
                if (avx2)
                    channels_of_row_avx2(v, count, static_cast<unsigned char*>(data) + at);
                else
                    channels_of_row(v, count, static_cast<unsigned char*>(data) + at);
                return;
            case rt::float32:
                std::transform(v, v + count, static_cast<float*>(data) + at,
                               [](double x) { return static_cast<float>(x); });
                return;
            case rt::float64:
                if (v != static_cast<double*>(data) + at) std::copy(v, v + count, static_cast<double*>(data) + at);
                return;
        }
    }
};

// The layers a call asks for, and what a pixel without a blend has in them.
struct Layers {
    Layer albedo, weights, normals;
    size_t kinds = 0;               // the shares a native blend keeps: the scene's terrains
    std::vector<double> no_shares;  // zeros, one a kind of weights

    bool blend() const { return bool(albedo) || bool(weights); }
    // Pixel k without a blend of its own: `colour` as its albedo, no kind's share.
    void unblended(Py_ssize_t k, const double* colour) const {
        albedo.put(k, colour, 1);
        weights.put(k, no_shares.data(), 1);
    }
};

// What the rows coloured without the lock leave to it.
struct RowsLeft {
    std::vector<std::vector<Py_ssize_t>> undecided;  // by the first row of a range
    std::atomic<Py_ssize_t> nodata{0};
    std::atomic<bool> out_of_memory{false};
};

// Heights row r of the tile, scaled, columns [left + j - 1, left + j + n] (texture
// columns j - 1 to j + n) into `to`, NaN where the terrain ends (a missing row is NaN
// throughout): the padded row of tile_rows.h.
template <class H>
void padded_row(const Tile& tile, const H* numbers, Py_ssize_t r, Py_ssize_t j, Py_ssize_t n,
                double* to) {
    Py_ssize_t width = n + 2;
    if (r < 0 || r >= tile.height_rows) {
        std::fill(to, to + width, NAN);
        return;
    }
    const H* row = numbers + r * tile.heights->row_step();
    Py_ssize_t first = tile.left + j - 1;
    // The columns the heights have, in a loop of their own without a test (the
    // compiler's vectors), NaN on either side of them.
    Py_ssize_t from = std::min(width, std::max<Py_ssize_t>(0, -first));
    Py_ssize_t to_end = std::max(from, std::min(width, tile.height_cols - first));
    std::fill(to, to + from, NAN);
    const H* in = row + first;
    const double scale = tile.scale;
    for (Py_ssize_t k = from; k < to_end; ++k) to[k] = static_cast<double>(in[k]) * scale;
    std::fill(to + to_end, to + width, NAN);
}

void padded_row(const Tile& tile, Py_ssize_t r, Py_ssize_t j, Py_ssize_t n, double* to) {
    if (tile.heights->single())
        padded_row(tile, tile.heights->data<const float>(), r, j, n, to);
    else
        padded_row(tile, tile.heights->data<const double>(), r, j, n, to);
}

// The height and unit normal of texture pixel (i, j), for the objects' path: a row of
// one pixel; false where it has no height.
bool pixel_normal(const Tile& tile, Py_ssize_t i, Py_ssize_t j, double& h, double normal[3]) {
    double padded[3][3];
    for (int k = 0; k < 3; ++k) padded_row(tile, i + tile.top + k - 1, j, 1, padded[k]);
    char missing;
    normals_of_row(TileRows{padded[0], padded[1], padded[2], 1, tile.spacing_x, tile.spacing_z}, &h,
                   normal, &missing);
    return !missing;
}

// Texture rows [first, last) natively.
void rows_native(const Tile& tile, const Canvas& canvas, const Layers& layers, const Scene& scene,
                 Py_ssize_t first, Py_ssize_t last, RowsLeft& left) {
    const bool avx2 = processor_has_avx2();
    size_t cols = static_cast<size_t>(tile.cols), width = cols + 2;
    // Three padded rows that move down the tile: the row above, the row, the row below.
    std::vector<double> padded(3 * width);
    double* rows[3] = {padded.data(), padded.data() + width, padded.data() + 2 * width};
    std::vector<double> heights(cols), normals(3 * cols), scratch(canvas.bytes ? 3 * cols : 0);
    const bool blend = layers.blend();
    std::vector<double> albedo(blend ? 3 * cols : 0), shares(blend ? layers.kinds * cols : 0);
    std::vector<char> missing(cols);
    std::vector<Py_ssize_t> row_undecided;
    std::vector<Py_ssize_t>& undecided = left.undecided[static_cast<size_t>(first)];
    Py_ssize_t nodata = 0;
    unsigned char nodata_bytes[3];
    channels_of_row(canvas.nodata, 3, nodata_bytes);
    padded_row(tile, first + tile.top - 1, 0, tile.cols, rows[0]);
    padded_row(tile, first + tile.top, 0, tile.cols, rows[1]);
    for (Py_ssize_t i = first; i < last; ++i) {
        padded_row(tile, i + tile.top + 1, 0, tile.cols, rows[2]);
        // Layers of doubles are made in place, the others in the row's own room.
        const Py_ssize_t row = i * tile.cols;
        double* row_albedo = layers.albedo.in_place(row, albedo.data());
        double* row_shares = layers.weights.in_place(row, shares.data());
        double* row_normals = layers.normals.in_place(row, normals.data());
        TileRows r{rows[0], rows[1], rows[2], tile.cols, tile.spacing_x, tile.spacing_z};
        double* colours = canvas.bytes ? scratch.data() : canvas.row(i);
        unsigned char* bytes =
            canvas.bytes ? static_cast<unsigned char*>(canvas.data) + canvas.at(i * tile.cols) : nullptr;
        row_undecided.clear();
        // The lanes make their pixels' normals as they colour them, and put their
        // channels; the pixels after their last group get their normals first, and
        // their channels at the end.
        Py_ssize_t row_nodata = 0;
        Py_ssize_t done = colour_tile_row_on_lanes_if_any(
            r, scene, colours, bytes, layers.normals ? row_normals : nullptr, missing.data(),
            blend ? row_albedo : nullptr, blend ? row_shares : nullptr, row_undecided, row_nodata);
        if (done < tile.cols) {
            TileRows rest{r.up + done, r.mid + done, r.down + done, tile.cols - done, r.spacing_x, r.spacing_z};
            double *h = heights.data() + done, *n = row_normals + 3 * done;
            char* m = missing.data() + done;
            row_nodata += avx2 ? normals_of_row_avx2(rest, h, n, m) : normals_of_row(rest, h, n, m);
            PixelArrays pixels{heights.data(), false, row_normals, false};
            if (blend)
                colour_native_layers(pixels, scene, done, tile.cols, colours, row_albedo + 3 * done,
                                     row_shares + layers.kinds * static_cast<size_t>(done), row_undecided);
            else
                colour_native(pixels, scene, done, tile.cols, colours, false, row_undecided);
        }
        nodata += row_nodata;
        std::rotate(rows, rows + 1, rows + 3);
        for (Py_ssize_t j : row_undecided)
            if (!missing[static_cast<size_t>(j)]) undecided.push_back(i * tile.cols + j);
        for (size_t j = 0; row_nodata > 0 && j < cols; ++j) {
            if (!missing[j]) continue;
            if (bytes != nullptr && static_cast<Py_ssize_t>(j) < done)
                std::copy(nodata_bytes, nodata_bytes + 3, bytes + 3 * j);
            else
                std::copy(canvas.nodata, canvas.nodata + 3, colours + 3 * j);
            if (!blend) continue;
            std::copy(canvas.nodata, canvas.nodata + 3, row_albedo + 3 * j);
            std::fill_n(row_shares + layers.kinds * j, layers.kinds, 0.0);
        }
        layers.albedo.put(row, row_albedo, tile.cols, avx2);
        layers.weights.put(row, row_shares, tile.cols, avx2);
        layers.normals.put(row, row_normals, tile.cols, avx2);
        if (bytes != nullptr) {
            Py_ssize_t n = 3 * (tile.cols - done);
            if (avx2)
                channels_of_row_avx2(colours + 3 * done, n, bytes + 3 * done);
            else
                channels_of_row(colours + 3 * done, n, bytes + 3 * done);
        }
    }
    left.nodata += nodata;
}

// Pixel k by the statements on objects; a pixel whose weights add up to zero gets
// the undefined colour where the call gave one.
// `shares` is room for the shares of weights' kinds, null without weights.
bool pixel_by_objects(const Tile& tile, const Canvas& canvas, const Layers& layers, PyObject* dlight,
                      PyObject* terrains, Py_ssize_t k, double* shares, Py_ssize_t& undefined) {
    double h, normal[3], colour[3], albedo[3];
    Py_ssize_t i = k / tile.cols, j = k % tile.cols;
    bool present = pixel_normal(tile, i, j, h, normal);
    layers.normals.put(k, normal, 1);
    if (!present) {
        canvas.put(k, canvas.nodata, 1);
        layers.unblended(k, canvas.nodata);
        return true;
    }
    bool done = layers.blend() ? colour_by_objects_layers(caller, h, normal, dlight, terrains, colour,
                                                          albedo, shares, layers.no_shares.size())
                               : colour_by_objects(caller, h, normal, dlight, terrains, colour);
    if (!done) {
        if (!canvas.paint_undefined || !PyErr_ExceptionMatches(PyExc_ZeroDivisionError)) {
            rt::add_note("at pixel (%zd, %zd)", i, j);
            return false;
        }
        PyErr_Clear();
        std::copy(canvas.undefined, canvas.undefined + 3, colour);
        canvas.put(k, colour, 1);
        layers.unblended(k, colour);
        ++undefined;
        return true;
    }
    canvas.put(k, colour, 1);
    layers.albedo.put(k, albedo, 1);
    if (shares != nullptr) layers.weights.put(k, shares, 1);
    return true;
}

// A buffer for one of the tile's layers: its pixels, `depth` numbers each.
bool shaped_as_tile(const rt::Buffer& b, const char* what, const Tile& tile, Py_ssize_t depth) {
    if (b.ndim() == 3 && b.dim(0) == tile.rows && b.dim(1) == tile.cols && b.dim(2) == depth) return true;
    PyErr_Format(PyExc_ValueError, "%s() %s must be %zd x %zd x %zd: the heights without their halo",
                 function, what, tile.rows, tile.cols, depth);
    return false;
}

// Asked for where given and not None.
bool take_layer(const rt::BufferTerms& terms, PyObject* o, rt::Buffer& out) {
    return o == nullptr || o == Py_None || rt::take_buffer(terms, o, out);
}

// --- the arguments -------------------------------------------------------------------

bool halo_sides(PyObject* o, Py_ssize_t side[4]) {
    double v[4] = {1.0, 1.0, 1.0, 1.0};
    if (o != nullptr && !rt::numbers(o, function, "halo", 4, false, rt::Range::any, v)) return false;
    for (int k = 0; k < 4; ++k) {
        if (v[k] != 0.0 && v[k] != 1.0) {
            PyErr_Format(PyExc_ValueError,
                         "%s() halo must be four 0s or 1s (top, bottom, left, right), not %R", function, o);
            return false;
        }
        side[k] = static_cast<Py_ssize_t>(v[k]);
    }
    return true;
}

const char* const keywords[] = {"heights", "dlight",  "terrains", "out",     "spacing",
                                "halo",    "scale",   "nodata",   "undefined", "threads",
                                "albedo",  "weights", "normals",  nullptr};

}  // namespace

PyObject* c_MapTile(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    rt::Args<13> a;
    if (!a.parse(args, nargs, kwnames, "OOOO|$OOOOOOOOO:c_MapTile", keywords, 4)) return nullptr;
    PyObject *heights_obj = a[0].object(), *dlight = a[1].object(), *terrains = a[2].object(),
             *out_obj = a[3].object();
    PyObject *spacing_obj = a[4].object(), *halo_obj = a[5].object(), *scale_obj = a[6].object(),
             *nodata_obj = a[7].object(), *undefined_obj = a[8].object(), *threads_obj = a[9].object();
    PyObject *albedo_obj = a[10].object(), *weights_obj = a[11].object(), *normals_obj = a[12].object();
    rt::Nesting nesting(caller.dotted_name);
    if (!nesting) return nullptr;
    rt::Buffer heights, out, albedo, weights, normals;
    if (!rt::take_buffer(heights_terms, heights_obj, heights) ||
        !rt::take_buffer(out_terms, out_obj, out) || !take_layer(albedo_terms, albedo_obj, albedo) ||
        !take_layer(weights_terms, weights_obj, weights) || !take_layer(normals_terms, normals_obj, normals))
        return nullptr;
    Py_ssize_t side[4];  // top, bottom, left, right
    if (!halo_sides(halo_obj, side)) return nullptr;
    Tile tile{&heights, heights.dim(0), heights.dim(1), heights.dim(0) - side[0] - side[1],
              heights.dim(1) - side[2] - side[3], side[0], side[2], 1.0, 1.0, 1.0};
    if (tile.rows < 1 || tile.cols < 1) {
        PyErr_Format(PyExc_ValueError, "%s() heights of %zd x %zd leave no pixel inside the halo",
                     function, heights.dim(0), heights.dim(1));
        return nullptr;
    }
    if (!shaped_as_tile(out, "out", tile, 3) || (albedo.held() && !shaped_as_tile(albedo, "albedo", tile, 3)) ||
        (normals.held() && !shaped_as_tile(normals, "normals", tile, 3)))
        return nullptr;
    double spacing[2] = {1.0, 1.0};
    if (spacing_obj != nullptr &&
        !rt::numbers(spacing_obj, function, "spacing", 2, true, rt::Range::finite_positive, spacing))
        return nullptr;
    tile.spacing_x = spacing[0];
    tile.spacing_z = spacing[1];
    if (scale_obj != nullptr && !rt::number(scale_obj, function, "scale", rt::Range::finite, tile.scale))
        return nullptr;
    Canvas canvas{out.data<void>(), out.bytes(), tile.cols, out.row_step(), {0.0, 0.0, 0.0}, false, {0.0, 0.0, 0.0}};
    if (nodata_obj != nullptr &&
        !rt::numbers(nodata_obj, function, "nodata", 3, false, rt::Range::any, canvas.nodata))
        return nullptr;
    if (undefined_obj != nullptr && undefined_obj != Py_None) {
        if (!rt::numbers(undefined_obj, function, "undefined", 3, false, rt::Range::any, canvas.undefined))
            return nullptr;
        canvas.paint_undefined = true;
    }
    if (!terrains_reusable(terrains, function)) return nullptr;
    Py_ssize_t kinds = 0;
    if (weights.held()) {
        kinds = PyObject_Length(terrains);
        if (kinds < 0) return nullptr;
        if (!shaped_as_tile(weights, "weights", tile, kinds)) return nullptr;
    }
    // Each layer is written as its pixels come: two sharing memory would be each
    // other's garbage.
    const struct {
        const rt::Buffer* buffer;
        const char* name;
    } written[] = {{&out, "out"}, {&albedo, "albedo"}, {&weights, "weights"}, {&normals, "normals"}};
    for (size_t m = 0; m < 4; ++m)
        for (size_t n = m + 1; n < 4; ++n)
            if (rt::overlap(*written[m].buffer, *written[n].buffer)) {
                PyErr_Format(PyExc_ValueError, "%s() %s and %s share memory: each layer needs a buffer of its own",
                             function, written[m].name, written[n].name);
                return nullptr;
            }
    unsigned threads;
    if (!rt::thread_count(threads_obj, function, tile.rows, threads)) return nullptr;

    // Rows of out written over heights still to be read would change them: the
    // heights are read from a copy then.
    bool over_heights = false;
    for (const auto& w : written) over_heights |= rt::overlap(heights, *w.buffer);
    if (over_heights && !heights.copy()) return nullptr;

    Py_ssize_t count = tile.rows * tile.cols, nodata = 0, undefined = 0;
    Scene scene;
    Layers layers;
    layers.albedo = Layer(albedo, tile.cols);
    layers.weights = Layer(weights, tile.cols);
    layers.normals = Layer(normals, tile.cols);
    layers.kinds = static_cast<size_t>(kinds);
    std::vector<Py_ssize_t> by_objects;
    std::vector<double> shares;
    try {
        layers.no_shares.assign(static_cast<size_t>(kinds), 0.0);
        shares.resize(static_cast<size_t>(kinds));
        if (read_scene(dlight, terrains, scene)) {
            layers.kinds = scene.terrains.size();
            if (weights.held() && layers.kinds != static_cast<size_t>(kinds)) {
                PyErr_Format(PyExc_ValueError, "%s() terrains changed their length while being read",
                             function);
                return nullptr;
            }
            RowsLeft left;
            left.undecided.resize(static_cast<size_t>(tile.rows));
            // Ranges of a few thousand pixels: enough to hide the handing out.
            Py_ssize_t grain = std::max<Py_ssize_t>(1, 4096 / tile.cols);
            bool done = rt::without_lock([&] {
                rt::parallel_for(tile.rows, grain, threads, [&](Py_ssize_t first, Py_ssize_t last) {
                    try {
                        rows_native(tile, canvas, layers, scene, first, last, left);
                    } catch (const std::bad_alloc&) {
                        left.out_of_memory = true;
                    }
                });
            });
            if (!done) return nullptr;
            if (left.out_of_memory) return PyErr_NoMemory();
            nodata = left.nodata;
            for (auto& u : left.undecided) by_objects.insert(by_objects.end(), u.begin(), u.end());
        } else {
            by_objects.reserve(static_cast<size_t>(count));
            for (Py_ssize_t k = 0; k < count; ++k) {
                double h, normal[3];
                if (pixel_normal(tile, k / tile.cols, k % tile.cols, h, normal)) {
                    by_objects.push_back(k);
                } else {
                    canvas.put(k, canvas.nodata, 1);
                    layers.normals.put(k, normal, 1);
                    layers.unblended(k, canvas.nodata);
                    ++nodata;
                }
            }
        }
    } catch (const std::bad_alloc&) {
        return PyErr_NoMemory();
    }
    for (size_t m = 0; m < by_objects.size(); ++m) {
        Py_ssize_t k = by_objects[m];
        if (static_cast<Py_ssize_t>(m) % tile.cols == 0 && PyErr_CheckSignals() < 0) return nullptr;
        if (!pixel_by_objects(tile, canvas, layers, dlight, terrains, k, weights.held() ? shares.data() : nullptr,
                              undefined))
            return nullptr;
    }
    return Py_BuildValue("(nn)", nodata, undefined);
}

}  // namespace landshade
