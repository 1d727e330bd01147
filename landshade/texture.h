// c_MapTexture: the colours of a whole height field in one call.
#pragma once
#include "runtime.h"

namespace landshade {

PyObject* c_MapTexture(PyObject* self, PyObject* const* args, Py_ssize_t nargs,
                       PyObject* kwnames);

}  // namespace landshade
