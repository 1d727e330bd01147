// c_MapTile: the texture of one tile of a terrain from its heights, in one pass.
#pragma once
#include "runtime.h"

namespace landshade {

PyObject* c_MapTile(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames);

}  // namespace landshade
