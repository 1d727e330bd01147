// The four particle-system functions: the recalculation frame with each effect.
#include "effects.h"

namespace emberfx {

// Instantiates the recalc template once per effect and gives each instance the vectorcall
// signature with keyword names that a method table can hold. The unused self is dropped; the
// argument array, its count and the keyword names go through unchanged, as does the result.
PyObject* c_particleSysFire_recalc(PyObject*, PyObject* const* args, Py_ssize_t nargs,
                                   PyObject* kwnames) {
    return recalc<Fire>(args, nargs, kwnames);
}

PyObject* c_particleSysExplosion_recalc(PyObject*, PyObject* const* args, Py_ssize_t nargs,
                                        PyObject* kwnames) {
    return recalc<Explosion>(args, nargs, kwnames);
}

PyObject* c_particleSysBlood_recalc(PyObject*, PyObject* const* args, Py_ssize_t nargs,
                                    PyObject* kwnames) {
    return recalc<Blood>(args, nargs, kwnames);
}

PyObject* c_particleSysSmoke_recalc(PyObject*, PyObject* const* args, Py_ssize_t nargs,
                                    PyObject* kwnames) {
    return recalc<Smoke>(args, nargs, kwnames);
}

}  // namespace emberfx
