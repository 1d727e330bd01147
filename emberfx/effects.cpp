// The four particle-system functions: the recalculation frame with each effect.
#include "effects.h"

namespace emberfx {

PyObject* c_particleSysFire_recalc(PyObject*, PyObject* args, PyObject* kw) {
    return recalc<Fire>(args, kw);
}

PyObject* c_particleSysExplosion_recalc(PyObject*, PyObject* args, PyObject* kw) {
    return recalc<Explosion>(args, kw);
}

PyObject* c_particleSysBlood_recalc(PyObject*, PyObject* args, PyObject* kw) {
    return recalc<Blood>(args, kw);
}

PyObject* c_particleSysSmoke_recalc(PyObject*, PyObject* args, PyObject* kw) {
    return recalc<Smoke>(args, kw);
}

}  // namespace emberfx
