// The four particle effects on particle fields held in arrays (buffers): the same
// update rules as the particle-object functions, so the numbers are the same bits.
#pragma once
#include "runtime.h"

namespace emberfx {

// The module functions, for the method table.
PyObject* c_particleArrayFire_recalc(PyObject* self, PyObject* const* args, Py_ssize_t nargs,
                                    PyObject* kwnames);
PyObject* c_particleArraySmoke_recalc(PyObject* self, PyObject* const* args, Py_ssize_t nargs,
                                    PyObject* kwnames);
PyObject* c_particleArrayExplosion_recalc(PyObject* self, PyObject* const* args, Py_ssize_t nargs,
                                    PyObject* kwnames);
PyObject* c_particleArrayBlood_recalc(PyObject* self, PyObject* const* args, Py_ssize_t nargs,
                                    PyObject* kwnames);

}  // namespace emberfx
