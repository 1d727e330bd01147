// The Python names emberfx uses, interned once at start-up.
#pragma once
#include "runtime.h"

namespace emberfx {

// Every name once, in ascending byte order of the texts (checked where the table is
// defined), each one the module's code uses.
#define EMBERFX_NAMES(X) \
    X(__builtin__) \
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

RT_NAME_IDS(EMBERFX_NAMES)

}  // namespace emberfx
