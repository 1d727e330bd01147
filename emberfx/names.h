// The Python names emberfx uses, interned once at start-up.
#pragma once
#include "runtime.h"

namespace emberfx {

// Every name once, in ascending byte order of the texts (checked where the table is
// defined): the enum and the table of texts are both made from this list.
#define EMBERFX_NAMES(X) \
    X(__builtin__) \
    X(c_multyVectorToPoint) \
    X(c_particleSysBlood_recalc) \
    X(c_particleSysExplosion_recalc) \
    X(c_particleSysFire_recalc) \
    X(c_particleSysSmoke_recalc) \
    X(clock) \
    X(createtime) \
    X(float) \
    X(lifetime) \
    X(posV) \
    X(random) \
    X(size) \
    X(speed) \
    X(sys) \
    X(time)

enum NameId {
#define EMBERFX_NAMES_ID(text) n_##text,
    EMBERFX_NAMES(EMBERFX_NAMES_ID)
#undef EMBERFX_NAMES_ID
    name_count
};

extern rt::Name names[name_count + 1];
inline PyObject* name(NameId id) { return names[id].obj; }

}  // namespace emberfx
