// Colouring pixels whose heights and normals lie in plain arrays: the two ways that
// c_MapTexture and c_MapTile share, native (schedule.cpp) and on objects
// (by_objects.cpp).
#pragma once
#include "scene.h"

#include <vector>

namespace landshade {

// Heights and normals (three numbers a pixel) as float32 or float64 arrays.
struct PixelArrays {
    const void* heights;
    bool single_heights;
    const void* normals;
    bool single_normals;
};

// Pixels [first, last) natively, on vector lanes where the processor has them; those
// left undecided are added to `undecided` in ascending order. `stream_out` writes the
// colours past the caches. Needs no interpreter lock; may throw std::bad_alloc.
void colour_native(const PixelArrays& pixels, const Scene& scene, Py_ssize_t first,
                   Py_ssize_t last, double* out, bool stream_out,
                   std::vector<Py_ssize_t>& undecided);

// Pixels [0, count) natively on at most `threads` threads of the worker pool, a few
// thousand at a time, with the interpreter lock released meanwhile. Fills `undecided`
// with the pixels left to the objects, in ascending order; false with MemoryError
// when there was no room for them.
bool colour_all(const PixelArrays& pixels, const Scene& scene, Py_ssize_t count, unsigned threads,
                double* out, bool stream_out, std::vector<Py_ssize_t>& undecided);

// The function a pixel is coloured for, as its traceback entries name it. (Its
// nesting is counted once, as the function starts: rt::Nesting.)
struct Caller {
    const char* dotted_name;  // "landshade.c_MapTexture"
};

// One pixel by the statements on objects: h a new float, the normal a new list.
// Under the interpreter lock.
bool colour_by_objects(const Caller& caller, double h, const double normal[3],
                       PyObject* dlight, PyObject* terrains, double* out);

// threads=None: every thread the process may use; otherwise a positive int. At most
// `most` (the units of work there are).
bool thread_count(PyObject* o, const char* function, Py_ssize_t most, unsigned& out);

}  // namespace landshade
