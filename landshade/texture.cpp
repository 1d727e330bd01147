// c_MapTexture: every pixel of a height field as c_MapPixel colours it. Where the
// call's globals and terrains are the plain ones, the pixels run natively, without
// the interpreter lock, on worker threads; otherwise, and for any pixel that the
// native evaluator leaves undecided, the statements run on objects under the lock.
#include "texture.h"

#include "colour.h"
#include "field.h"

#include "objects.h"
#include "pixel.h"
#include "texture_lanes.h"
#include "scene.h"
#include "workers.h"

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <cstring>
#include <new>
#include <vector>

#if defined(__linux__)
#include <sys/mman.h>
#endif

namespace landshade {

namespace {

const Caller caller{"landshade.c_MapTexture", " in landshade.c_MapTexture"};

// --- the result ------------------------------------------------------------------

// The colours: a float64 buffer of the heights' shape plus a last dimension of 3,
// handed out as a memoryview of it.
struct Texture {
    PyObject_HEAD
    double* data;
    size_t mapped;  // bytes mapped for data, or 0: allocated by PyMem_Malloc
    int ndim;
    Py_ssize_t shape[3];
    Py_ssize_t strides[3];
};

int texture_getbuffer(PyObject* self, Py_buffer* view, int flags) {
    Texture* t = reinterpret_cast<Texture*>(self);
    Py_ssize_t count = 1;
    for (int i = 0; i < t->ndim; ++i) count *= t->shape[i];
    view->obj = Py_NewRef(self);
    view->buf = t->data;
    view->len = count * static_cast<Py_ssize_t>(sizeof(double));
    view->itemsize = sizeof(double);
    view->readonly = 0;
    view->ndim = (flags & PyBUF_ND) == PyBUF_ND ? t->ndim : 1;
    view->format = (flags & PyBUF_FORMAT) ? const_cast<char*>("d") : nullptr;
    view->shape = (flags & PyBUF_ND) == PyBUF_ND ? t->shape : nullptr;
    view->strides = (flags & PyBUF_STRIDES) == PyBUF_STRIDES ? t->strides : nullptr;
    view->suboffsets = nullptr;
    view->internal = nullptr;
    return 0;
}

// A fresh texture of a million pixels is 24 MB that the kernel hands out a page at
// a time, on first touch: in pages of 4 KiB the faults cost as much as the colouring
// and serialise the workers. Large textures are mapped and asked for in huge pages,
// and the mapping of the last one freed is kept for the next of its size (textures
// are baked one after another at one size): its pages need no faults nor zeroing.
// Under the interpreter lock, as every texture is made and freed.
constexpr size_t huge_page = size_t{2} << 20;
constexpr size_t largest_spare = size_t{64} << 20;

struct Mapping {
    void* data = nullptr;
    size_t length = 0;
};
Mapping spare;

void allocate_data(Texture* t, size_t bytes) {
#if defined(__linux__) && defined(MADV_HUGEPAGE)
    if (bytes >= 2 * huge_page) {
        size_t length = (bytes + huge_page - 1) / huge_page * huge_page;
        if (spare.length == length) {
            t->data = static_cast<double*>(spare.data);
            t->mapped = length;
            spare = Mapping{};
            return;
        }
        void* p = mmap(nullptr, length, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
        if (p != MAP_FAILED) {
            madvise(p, length, MADV_HUGEPAGE);  // advice only: small pages do too
            t->data = static_cast<double*>(p);
            t->mapped = length;
            return;
        }
    }
#endif
    t->data = static_cast<double*>(PyMem_Malloc(std::max<size_t>(1, bytes)));
    t->mapped = 0;
}

void free_data(Texture* t) {
#if defined(__linux__) && defined(MADV_HUGEPAGE)
    if (t->mapped != 0) {
        if (spare.length != 0) munmap(spare.data, spare.length);
        spare = Mapping{};
        if (t->mapped <= largest_spare)
            spare = Mapping{t->data, t->mapped};
        else
            munmap(t->data, t->mapped);
        return;
    }
#endif
    PyMem_Free(t->data);
}

void texture_dealloc(PyObject* self) {
    PyTypeObject* type = Py_TYPE(self);
    free_data(reinterpret_cast<Texture*>(self));
    type->tp_free(self);
    Py_DECREF(type);
}

PyType_Slot texture_slots[] = {
    {Py_tp_dealloc, reinterpret_cast<void*>(texture_dealloc)},
    {Py_bf_getbuffer, reinterpret_cast<void*>(texture_getbuffer)},
    {Py_tp_doc, const_cast<char*>("The colours of a height field: float64, the heights' shape by 3.")},
    {0, nullptr},
};
PyType_Spec texture_spec = {"landshade.texture", sizeof(Texture), 0, Py_TPFLAGS_DEFAULT,
                            texture_slots};

rt::Ref new_texture(const Field& heights) {
    static PyTypeObject* type = nullptr;  // made once, kept for the process
    if (type == nullptr) type = reinterpret_cast<PyTypeObject*>(PyType_FromSpec(&texture_spec));
    if (type == nullptr) return rt::Ref();
    rt::Ref self = rt::Ref::steal(PyType_GenericAlloc(type, 0));
    if (!self) return self;
    Texture* t = reinterpret_cast<Texture*>(self.get());
    t->ndim = heights.ndim() + 1;
    for (int i = 0; i < heights.ndim(); ++i) t->shape[i] = heights.dim(i);
    t->shape[heights.ndim()] = 3;
    Py_ssize_t stride = sizeof(double);
    for (int i = t->ndim - 1; i >= 0; --i) {
        t->strides[i] = stride;
        stride *= t->shape[i];
    }
    allocate_data(t, static_cast<size_t>(heights.count()) * 3 * sizeof(double));
    if (t->data == nullptr) return rt::Ref::steal(PyErr_NoMemory());
    return self;
}

// normals has the heights' shape plus 3, or is flat with three numbers per height.
bool shapes_agree(const Field& heights, const Field& normals) {
    if (heights.ndim() < 1 || heights.ndim() > 2) {
        PyErr_Format(PyExc_ValueError, "c_MapTexture() heights must have 1 or 2 dimensions, not %d",
                     heights.ndim());
        return false;
    }
    bool same = normals.ndim() == heights.ndim() + 1 && normals.dim(heights.ndim()) == 3;
    for (int i = 0; same && i < heights.ndim(); ++i) same = normals.dim(i) == heights.dim(i);
    if (same || (normals.ndim() == 1 && normals.count() == 3 * heights.count())) return true;
    PyErr_SetString(PyExc_ValueError,
                    "c_MapTexture() normals must have the shape of heights plus a last "
                    "dimension of 3 (or be flat with 3 numbers per height)");
    return false;
}

// --- the two ways of colouring ---------------------------------------------------------

// The pixel k by the statements on objects.
bool pixel_objects(const Field& heights, const Field& normals, PyObject* dlight,
                   PyObject* terrains, Py_ssize_t k, double* out) {
    const double normal[3] = {normals.at(3 * k), normals.at(3 * k + 1), normals.at(3 * k + 2)};
    return colour_by_objects(caller, heights.at(k), normal, dlight, terrains, out);
}

// Pixels [first, last) natively; those left undecided are added to `undecided`.
// Flattened: with the statements in the loop, the pixel's values and the terrains'
// constants stay in registers and every check the native evaluator makes folds away.
template <class E, class H, class N>
__attribute__((flatten)) void pixels_native(const H* heights, const N* normals, const Scene& scene,
                                            Py_ssize_t first, Py_ssize_t last, double* out,
                                            std::vector<Py_ssize_t>& undecided) {
    E e;
    e.begin(scene.terrains.size());
    for (Py_ssize_t k = first; k < last; ++k) {
        double normal[3] = {normals[3 * k], normals[3 * k + 1], normals[3 * k + 2]};
        typename E::Pixel p{static_cast<double>(heights[k]), normal, scene.dlight, &scene.terrains};
        if (!map_pixel(e, p, out + 3 * k)) undecided.push_back(k);
    }
}

void pixels_native(const Field& heights, const Field& normals, const Scene& scene,
                   Py_ssize_t first, Py_ssize_t last, double* out,
                   std::vector<Py_ssize_t>& undecided) {
    constexpr size_t streamed_bytes = size_t{8} << 20;
    bool stream = static_cast<size_t>(heights.count()) * 3 * sizeof(double) >= streamed_bytes;
    PixelArrays pixels{heights.numbers<void>(), heights.single(), normals.numbers<void>(),
                       normals.single()};
    colour_native(pixels, scene, first, last, out, stream, undecided);
}

// All pixels natively on at most `threads` threads of the shared pool, rows shared
// out a few at a time; the interpreter lock is released meanwhile. Returns the
// undecided pixels in ascending order.
std::vector<Py_ssize_t> colour_native(const Field& heights, const Field& normals,
                                      const Scene& scene, unsigned threads, double* out) {
    Py_ssize_t count = heights.count();
    Py_ssize_t row = heights.ndim() == 2 ? heights.dim(1) : count;
    Py_ssize_t rows = row == 0 ? 0 : count / row;
    constexpr Py_ssize_t rows_per_task = 4;
    // A range's undecided pixels, kept by its first row: ranges are disjoint.
    std::vector<std::vector<Py_ssize_t>> undecided(static_cast<size_t>(rows));
    std::atomic<bool> out_of_memory{false};
    Py_BEGIN_ALLOW_THREADS
    rt::parallel_for(rows, rows_per_task, threads, [&](Py_ssize_t first, Py_ssize_t last) {
        try {
            pixels_native(heights, normals, scene, first * row, last * row, out,
                          undecided[static_cast<size_t>(first)]);
        } catch (const std::bad_alloc&) {
            out_of_memory = true;
        }
    });
    Py_END_ALLOW_THREADS
    if (out_of_memory) throw std::bad_alloc();
    std::vector<Py_ssize_t> all;
    for (auto& u : undecided) all.insert(all.end(), u.begin(), u.end());
    return all;
}

// Adds "pixel (i, j)" to the pending exception, which names the statement's line.
void note_pixel(const Field& heights, Py_ssize_t k) {
    Py_ssize_t row = heights.ndim() == 2 ? heights.dim(1) : heights.count();
    note_error(heights.ndim() == 2 ? PyUnicode_FromFormat("at pixel (%zd, %zd)", k / row, k % row)
                                   : PyUnicode_FromFormat("at pixel %zd", k));
}

const char* const texture_keywords[] = {"heights", "normals", "dlight", "terrains", "threads", nullptr};

}  // namespace

// loop(heights, normals) on the arrays' numbers, as the types they hold.
template <class Loop>
void with_numbers(const PixelArrays& p, Loop&& loop) {
    if (p.single_heights && p.single_normals)
        loop(static_cast<const float*>(p.heights), static_cast<const float*>(p.normals));
    else if (p.single_heights)
        loop(static_cast<const float*>(p.heights), static_cast<const double*>(p.normals));
    else if (p.single_normals)
        loop(static_cast<const double*>(p.heights), static_cast<const float*>(p.normals));
    else
        loop(static_cast<const double*>(p.heights), static_cast<const double*>(p.normals));
}

// On vector lanes where the processor has them, the rest one at a time; the loop
// over the terrains is unrolled for the few that a texture is usually made of.
void colour_native(const PixelArrays& pixels, const Scene& scene, Py_ssize_t first,
                   Py_ssize_t last, double* out, bool stream_out,
                   std::vector<Py_ssize_t>& undecided) {
#if defined(LANDSHADE_LANES)
    if (lanes_can_colour(scene.terrains.size())) {
        LaneJob job{pixels.heights, pixels.single_heights, pixels.normals, pixels.single_normals,
                    scene.terrains.data(), scene.terrains.size(), scene.dlight, out, stream_out,
                    [](void* to, Py_ssize_t k) { static_cast<std::vector<Py_ssize_t>*>(to)->push_back(k); },
                    &undecided};
        first = colour_on_lanes(job, first, last);
    }
#else
    (void)stream_out;
#endif
    with_numbers(pixels, [&](const auto* h, const auto* n) {
        switch (scene.terrains.size()) {
            case 1: return pixels_native<NativeEvalFor<1>>(h, n, scene, first, last, out, undecided);
            case 2: return pixels_native<NativeEvalFor<2>>(h, n, scene, first, last, out, undecided);
            case 3: return pixels_native<NativeEvalFor<3>>(h, n, scene, first, last, out, undecided);
            case 4: return pixels_native<NativeEvalFor<4>>(h, n, scene, first, last, out, undecided);
            default: return pixels_native<NativeEval>(h, n, scene, first, last, out, undecided);
        }
    });
}

bool thread_count(PyObject* o, const char* function, Py_ssize_t rows, unsigned& out) {
    long n;
    if (o == nullptr || o == Py_None) {
        n = static_cast<long>(rt::hardware_threads());
    } else {
        if (!PyLong_Check(o) || PyBool_Check(o)) {
            PyErr_Format(PyExc_TypeError, "%s() threads must be an int or None, not '%.200s'",
                         function, Py_TYPE(o)->tp_name);
            return false;
        }
        n = PyLong_AsLong(o);
        if (n == -1 && PyErr_Occurred()) return false;
        if (n < 1) {
            PyErr_Format(PyExc_ValueError, "%s() threads must be at least 1, not %ld", function, n);
            return false;
        }
    }
    out = static_cast<unsigned>(std::max<long>(1, std::min<long>({n, 1024L, static_cast<long>(rows)})));
    return true;
}

void note_error(PyObject* note) {
    rt::Ref text = rt::Ref::steal(note);
    PyObject *type, *value, *tb;
    PyErr_Fetch(&type, &value, &tb);
    PyErr_NormalizeException(&type, &value, &tb);
    if (text && value != nullptr) {
        rt::Ref done = rt::Ref::steal(PyObject_CallMethod(value, "add_note", "O", text.get()));
    }
    PyErr_Clear();
    PyErr_Restore(type, value, tb);
}

bool colour_by_objects(const Caller& caller, double h, const double normal[3],
                       PyObject* dlight, PyObject* terrains, double* out) {
    rt::Nesting nesting(caller.nesting);
    if (!nesting) return false;
    rt::Frame f(caller.dotted_name);
    rt::Ref n = rt::float_list({normal[0], normal[1], normal[2]});
    if (!n) return false;
    ObjectEval e(f);
    ObjectEval::Pixel p{rt::Num(h), n.get(), dlight, terrains};
    return map_pixel(e, p, out);
}

#if defined(LANDSHADE_LANES)
bool lanes_can_colour(size_t terrain_count) {
    static const bool avx2 = __builtin_cpu_supports("avx2");
    return avx2 && terrain_count >= 1 && terrain_count <= 4;
}
#endif

PyObject* c_MapTexture(PyObject*, PyObject* args, PyObject* kw) {
    PyObject *heights_obj, *normals_obj, *dlight, *terrains, *threads_obj = nullptr;
    if (!PyArg_ParseTupleAndKeywords(args, kw, "OOOO|$O:c_MapTexture",
                                     const_cast<char**>(texture_keywords), &heights_obj,
                                     &normals_obj, &dlight, &terrains, &threads_obj))
        return nullptr;
    Field heights, normals;
    if (!heights.get(heights_obj, "c_MapTexture", "heights") ||
        !normals.get(normals_obj, "c_MapTexture", "normals"))
        return nullptr;
    if (!shapes_agree(heights, normals)) return nullptr;
    if (PyIter_Check(terrains)) {
        PyErr_SetString(PyExc_TypeError,
                        "c_MapTexture() terrains must be a collection that can be gone through "
                        "for every pixel, not an iterator");
        return nullptr;
    }
    Py_ssize_t count = heights.count();
    Py_ssize_t row = heights.ndim() == 2 ? heights.dim(1) : count;
    unsigned threads;
    if (!thread_count(threads_obj, "c_MapTexture", row == 0 ? 1 : std::max<Py_ssize_t>(1, count / row), threads))
        return nullptr;
    rt::Ref result = new_texture(heights);
    if (!result) return nullptr;
    double* out = reinterpret_cast<Texture*>(result.get())->data;

    Scene scene;
    std::vector<Py_ssize_t> by_objects;
    try {
        if (read_scene(dlight, terrains, scene)) {
            by_objects = colour_native(heights, normals, scene, threads, out);
        } else {
            by_objects.resize(static_cast<size_t>(count));
            for (Py_ssize_t k = 0; k < count; ++k) by_objects[static_cast<size_t>(k)] = k;
        }
    } catch (const std::bad_alloc&) {
        return PyErr_NoMemory();
    }
    for (size_t i = 0; i < by_objects.size(); ++i) {
        Py_ssize_t k = by_objects[i];
        if (k % (row == 0 ? 1 : row) == 0 && PyErr_CheckSignals() < 0) return nullptr;
        if (!pixel_objects(heights, normals, dlight, terrains, k, out + 3 * k)) {
            note_pixel(heights, k);
            return nullptr;
        }
    }
    return PyMemoryView_FromObject(result.get());
}

}  // namespace landshade
