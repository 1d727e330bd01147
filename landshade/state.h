// What landshade keeps from call to call, in one object beside runtime/'s
// (rt::ModuleState), under the same lock contract: read and written by the thread
// that holds the interpreter lock, never by the worker threads. Its parts hold plain
// pointers, so that nothing of it is released after the interpreter has ended.
#pragma once
#include "attributes.h"
#include "scene.h"

namespace landshade {

// The attributes the pixel statements read of a terrain.
constexpr NameId terrain_attributes[] = {n_elv_max, n_elv_min, n_skewAzimuth, n_skew,
                                         n_release, n_sloperelease, n_slopeMin, n_slopeMax,
                                         n_r, n_g, n_b};
constexpr size_t attribute_count = sizeof terrain_attributes / sizeof terrain_attributes[0];

// The attributes of one instance's dictionary as last read (scene.cpp): good while
// the dictionary keeps its mark, and again where a new read finds the very same objects.
struct Remembered {
    PyObject* dict = nullptr;  // one reference held, so the address stays its own
    rt::DictMark mark;
    PyObject* found[attribute_count] = {};  // held, so an identical object is the same number
    bool plain = false;
    TerrainConst values;
    // Where the instance last read held `found`, when it held them in its values.
    rt::ValuePlaces<attribute_count> at;
};

// The working state of a c_MapPixel call on plain numbers (landshade.cpp), kept for
// the next call so that its room is made once. A call that starts while another one
// is using it (nested through script code the other ran) makes its own.
struct PixelWork {
    Scene scene;
    NativeEval e;
    bool busy = false;
};

struct LandshadeState {
    PyObject* terrain_class = nullptr;  // the class made at start-up, one reference held
    // scene.cpp: the verdict on the terrain class last asked about, while its version
    // tag stands; the globals' verdict, while the two dictionaries' marks stand.
    PyTypeObject* judged_class = nullptr;  // compared by address only: tags are unique
    unsigned int judged_version = 0;
    bool class_plain = false;
    rt::DictMark globals_marks[2];
    bool globals_standard = false;
    // scene.cpp: the terrains' attributes where the instances hold them plainly, and
    // the terrains by their position in the sequence, so that the terrains of one
    // sequence, passed pixel after pixel, never push each other out.
    rt::InstanceAttributes<name_count> held;
    Remembered remembered[16];
    PixelWork pixel_work;
    PyTypeObject* texture_type = nullptr;  // texture_type.cpp: made once, kept
};
extern __attribute__((visibility("hidden"))) LandshadeState kept;  // reached directly

}  // namespace landshade
