// The Python names landshade uses, interned once at start-up.
#pragma once
#include "runtime.h"

namespace landshade {

// In the byte order of the texts, as the table in landshade.cpp lists them.
enum NameId {
    n_Numeric,
    n___builtin__,
    n___init__,
    n_append,
    n_b,
    n_c_MapPixel,
    n_c_MapTexture,
    n_cos,
    n_dot,
    n_elv_max,
    n_elv_min,
    n_float,
    n_g,
    n_grass,
    n_math,
    n_r,
    n_release,
    n_rock,
    n_sin,
    n_skew,
    n_skewAzimuth,
    n_slopeMax,
    n_slopeMin,
    n_sloperelease,
    n_snow,
    n_sqrt,
    n_sys,
    n_terrain,
    name_count
};

extern rt::Name names[name_count + 1];
inline PyObject* name(NameId id) { return names[id].obj; }

}  // namespace landshade
