// c_MapTexture: every pixel of a height field as c_MapPixel colours it. Where the
// call's globals and terrains are the plain ones, the pixels run natively, without
// the interpreter lock, on worker threads; otherwise, and for any pixel that the
// native evaluator leaves undecided, the statements run on objects under the lock.
#include "texture.h"

#include "buffers.h"
#include "colour.h"
#include "converters.h"
#include "texture_type.h"

#include <algorithm>
#include <new>
#include <vector>

namespace landshade {

namespace {

constexpr const char* function = "c_MapTexture";
const Caller caller{"landshade.c_MapTexture"};

constexpr rt::BufferTerms heights_terms = rt::BufferTerms{function, "heights"}.dimensions(1, 2);
constexpr rt::BufferTerms normals_terms{function, "normals"};

// normals has the heights' shape plus 3, or is flat with three numbers per height.
bool shapes_agree(const rt::Buffer& heights, const rt::Buffer& normals) {
    bool same = normals.ndim() == heights.ndim() + 1 && normals.dim(heights.ndim()) == 3;
    for (int i = 0; same && i < heights.ndim(); ++i) same = normals.dim(i) == heights.dim(i);
    if (same || (normals.ndim() == 1 && normals.count() == 3 * heights.count())) return true;
    PyErr_SetString(PyExc_ValueError,
                    "c_MapTexture() normals must have the shape of heights plus a last "
                    "dimension of 3 (or be flat with 3 numbers per height)");
    return false;
}

// Pixels `pixels` (ascending) by the statements on objects, signals checked at every
// row; a failing pixel's exception is noted with the pixel.
bool colour_pixels_by_objects(const rt::Buffer& heights, const rt::Buffer& normals,
                              PyObject* dlight, PyObject* terrains,
                              const std::vector<Py_ssize_t>& pixels, double* out) {
    Py_ssize_t row = heights.ndim() == 2 ? heights.dim(1) : heights.count();
    for (Py_ssize_t k : pixels) {
        if (k % (row == 0 ? 1 : row) == 0 && PyErr_CheckSignals() < 0) return false;
        const double normal[3] = {normals.at(3 * k), normals.at(3 * k + 1), normals.at(3 * k + 2)};
        if (!colour_by_objects(caller, heights.at(k), normal, dlight, terrains, out + 3 * k)) {
            if (heights.ndim() == 2)
                rt::add_note("at pixel (%zd, %zd)", k / row, k % row);
            else
                rt::add_note("at pixel %zd", k);
            return false;
        }
    }
    return true;
}

const char* const texture_keywords[] = {"heights", "normals", "dlight", "terrains", "threads", nullptr};

}  // namespace

PyObject* c_MapTexture(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    rt::Args<5> a;
    if (!a.parse(args, nargs, kwnames, "OOOO|$O:c_MapTexture", texture_keywords, 4)) return nullptr;
    rt::Nesting nesting(caller.dotted_name);
    if (!nesting) return nullptr;
    PyObject *dlight = a[2].object(), *terrains = a[3].object();
    rt::Buffer heights, normals;
    if (!rt::take_buffer(heights_terms, a[0].object(), heights) ||
        !rt::take_buffer(normals_terms, a[1].object(), normals))
        return nullptr;
    if (!shapes_agree(heights, normals)) return nullptr;
    if (!terrains_reusable(terrains, function)) return nullptr;
    Py_ssize_t count = heights.count();
    unsigned threads;
    if (!rt::thread_count(a[4].object(), function, std::max<Py_ssize_t>(1, count), threads))
        return nullptr;
    Py_ssize_t shape[2] = {heights.dim(0), heights.ndim() == 2 ? heights.dim(1) : 0};
    rt::Ref result = new_texture(heights.ndim(), shape);
    if (!result) return nullptr;
    double* out = texture_colours(result.get());

    Scene scene;
    std::vector<Py_ssize_t> by_objects;
    try {
        if (read_scene(dlight, terrains, scene)) {
            constexpr size_t streamed_bytes = size_t{8} << 20;
            bool stream = static_cast<size_t>(count) * 3 * sizeof(double) >= streamed_bytes;
            PixelArrays pixels{heights.data<const void>(), heights.single(), normals.data<const void>(),
                               normals.single()};
            if (!colour_all(pixels, scene, count, threads, out, stream, by_objects))
                return nullptr;
        } else {
            by_objects.resize(static_cast<size_t>(count));
            for (Py_ssize_t k = 0; k < count; ++k) by_objects[static_cast<size_t>(k)] = k;
        }
    } catch (const std::bad_alloc&) {
        return PyErr_NoMemory();
    }
    if (!colour_pixels_by_objects(heights, normals, dlight, terrains, by_objects, out)) return nullptr;
    return PyMemoryView_FromObject(result.get());
}

}  // namespace landshade
