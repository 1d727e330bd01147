// The Python names emberfx uses, interned once at start-up.
#pragma once
#include "runtime.h"

namespace emberfx {

// In the byte order of the texts, as the table in emberfx.cpp lists them.
enum NameId {
    n___builtin__,
    n_c_multyVectorToPoint,
    n_c_particleSysBlood_recalc,
    n_c_particleSysExplosion_recalc,
    n_c_particleSysFire_recalc,
    n_c_particleSysSmoke_recalc,
    n_clock,
    n_createtime,
    n_float,
    n_lifetime,
    n_posV,
    n_random,
    n_size,
    n_speed,
    n_sys,
    n_time,
    name_count
};

extern rt::Name names[name_count + 1];
inline PyObject* name(NameId id) { return names[id].obj; }

}  // namespace emberfx
