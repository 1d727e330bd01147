// The type of c_MapTexture's result: float64 colours of a height field's shape plus
// a last dimension of 3, exported as a buffer.
#pragma once
#include "runtime.h"

namespace landshade {

// A new texture for heights of `ndim` (1 or 2) dimensions of these extents; null
// with MemoryError when there is no room for its colours.
rt::Ref new_texture(int ndim, const Py_ssize_t* shape);
// Its colours: three a pixel, in the pixels' order.
double* texture_colours(PyObject* texture);

}  // namespace landshade
