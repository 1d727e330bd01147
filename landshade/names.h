// The Python names landshade uses, interned once at start-up.
#pragma once
#include "runtime.h"

namespace landshade {

// Every name once, in ascending byte order of the texts (checked where the table is
// defined): the enum and the table of texts are both made from this list.
#define LANDSHADE_NAMES(X) \
    X(Numeric) \
    X(__builtin__) \
    X(__init__) \
    X(b) \
    X(c_MapPixel) \
    X(c_MapTexture) \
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

enum NameId {
#define LANDSHADE_NAMES_ID(text) n_##text,
    LANDSHADE_NAMES(LANDSHADE_NAMES_ID)
#undef LANDSHADE_NAMES_ID
    name_count
};

extern rt::Name names[name_count + 1];
inline PyObject* name(NameId id) { return names[id].obj; }

}  // namespace landshade
