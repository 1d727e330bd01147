// The Python names landshade uses, interned once at start-up.
#pragma once
#include "runtime.h"

namespace landshade {

// Every name once, in ascending byte order of the texts (checked where the table is
// defined), each one the module's code uses.
#define LANDSHADE_NAMES(X) \
    X(Numeric) \
    X(__builtin__) \
    X(__init__) \
    X(b) \
    X(cos) \
    X(dot) \
    X(elv_max) \
    X(elv_min) \
    X(float) \
    X(g) \
    X(grass) \
    X(math) \
    X(r) \
    X(release) \
    X(rock) \
    X(sin) \
    X(skew) \
    X(skewAzimuth) \
    X(slopeMax) \
    X(slopeMin) \
    X(sloperelease) \
    X(snow) \
    X(sqrt) \
    X(sys) \
    X(terrain)

RT_NAME_IDS(LANDSHADE_NAMES)

}  // namespace landshade
