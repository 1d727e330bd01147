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

// Pixels [first, last) as colour_native colours them, with their layers (layers.h): the
// blend before the light times 255 into `albedo` (three numbers a pixel) and each of
// the scene's kinds' share of it into `shares` (a number a kind a pixel), both from
// `first` on. Needs no interpreter lock; may throw std::bad_alloc.
void colour_native_layers(const PixelArrays& pixels, const Scene& scene, Py_ssize_t first,
                          Py_ssize_t last, double* out, double* albedo, double* shares,
                          std::vector<Py_ssize_t>& undecided);

struct TileRows;  // tile_rows.h

// A texture row of a tile (its padded rows of heights, tile_rows.h) natively on vector
// lanes, where the processor has them and the scene's terrains are few, its heights
// and normals made on the lanes as normals_of_row makes them, from the row's first
// pixel up to the last whole group of lanes: the colours into `out` (three numbers a
// pixel) or, where `bytes` is not null, there as 8-bit channels (channels_of_row),
// the normals into `normals` where not null, the layers as
// colour_native_layers keeps them where `albedo` is not null (`shares` then too);
// missing[j] marks the pixels without a height, whose count is added to `nodata`.
// Returns the first pixel left (0 where the lanes do not run).
Py_ssize_t colour_tile_row_on_lanes_if_any(const TileRows& rows, const Scene& scene, double* out,
                                           unsigned char* bytes, double* normals, char* missing, double* albedo, double* shares,
                                           std::vector<Py_ssize_t>& undecided, Py_ssize_t& nodata);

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
// The same with its layers, as colour_native_layers keeps them, the shares of `kinds`
// kinds where `shares` is not null: false then with ValueError where the terrains
// give more kinds, or TypeError where a weight is not a float.
bool colour_by_objects_layers(const Caller& caller, double h, const double normal[3],
                              PyObject* dlight, PyObject* terrains, double* out, double* albedo,
                              double* shares, size_t kinds);

// false with the function's TypeError where `terrains` is an iterator: the objects'
// path goes through them for every pixel.
bool terrains_reusable(PyObject* terrains, const char* function);

// Whether this processor runs the loops built for AVX2 (texture_lanes.cpp,
// tile_rows_avx2.cpp), asked of it once; false where they are not built.
bool processor_has_avx2();

}  // namespace landshade
