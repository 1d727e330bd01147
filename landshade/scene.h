// What a call reads of its light and terrains, taken where no script code can see
// the reading: then the pixel statements can run on plain numbers (native.h).
#pragma once
#include "native.h"

#include <vector>

namespace landshade {

struct Scene {
    double dlight[3];
    std::vector<TerrainConst> terrains;
};

// o as a double when it is a plain number for the native evaluator: an exact float,
// or an exact int small enough that the interpreter's integer arithmetic on such
// ints (squares and sums of products) gives the same value as doubles would.
bool plain_number(PyObject* o, double& out);
// The items 0 to 2 of an exact list of plain numbers.
bool plain_vector(PyObject* o, double out[3]);

// True when the module globals cos, sin, sqrt, dot and the builtin float are the
// standard ones and can be looked up without running script code.
bool standard_globals();

// Fills `scene` when the pixels of a call may run natively: standard globals, dlight
// a plain vector, terrains an exact list or tuple of `terrain` instances whose class
// defines none of the attributes, whose dictionaries have exact str keys alone (a
// lookup among other keys can run their __eq__) and whose attributes are plain
// numbers. False otherwise (the scene is then of no use): the statements must then
// run on the objects. The scene is the caller's own, its room reused from call to call: releasing what a cache replaced can run script code,
// which may call the module again.
bool read_scene(PyObject* dlight, PyObject* terrains, Scene& scene);

}  // namespace landshade
