// Deciding, without running script code, whether a call can run natively.
#include "scene.h"

#include "state.h"

#include "attributes.h"
#include "internals.h"
#include "pixel.h"

#include <cmath>
#include <new>

namespace landshade {

namespace {

bool is_value(PyObject* dict, NameId id, bool (*test)(PyObject*)) {
    PyObject* v = PyDict_GetItemWithError(dict, name(id));
    return v != nullptr && test(v);
}

bool find_standard_globals() {
    PyObject* module = rt::state().module;
    PyObject* builtins = rt::state().builtins;
    if (!Py_IS_TYPE(module, &PyModule_Type) || !Py_IS_TYPE(builtins, &PyModule_Type)) return false;
    PyObject* globals = PyModule_GetDict(module);
    PyObject* builtin_names = PyModule_GetDict(builtins);
    return is_value(globals, n_cos, [](PyObject* f) { return rt::is_math(rt::MathFn::cos, f); }) &&
           is_value(globals, n_sin, [](PyObject* f) { return rt::is_math(rt::MathFn::sin, f); }) &&
           is_value(globals, n_sqrt, [](PyObject* f) { return rt::is_math(rt::MathFn::sqrt, f); }) &&
           is_value(globals, n_dot, rt::is_project_dot) &&
           is_value(builtin_names, n_float, [](PyObject* f) {
               return f == reinterpret_cast<PyObject*>(&PyFloat_Type);
           });
}

// True when reading these attributes of an instance of `type` is a plain lookup in the
// instance's dictionary: the generic attribute protocol and no class in the method
// resolution order defining one of the names (no descriptor can be involved). The
// verdict on the class last asked about holds while its version tag is unchanged
// (the same before and after the lookups, which may run script code).
bool plain_attributes(PyTypeObject* type) {
    unsigned int version = rt::type_version(type);
    if (version != 0 && type == kept.judged_class && version == kept.judged_version)
        return kept.class_plain;
    bool plain = type->tp_getattro == PyObject_GenericGetAttr;
    for (size_t i = 0; plain && i < sizeof terrain_attributes / sizeof terrain_attributes[0]; ++i)
        plain = !rt::type_defines(type, name(terrain_attributes[i]));
    if (rt::type_version(type) != version) version = 0;
    kept.judged_class = version != 0 ? type : nullptr;
    kept.judged_version = version;
    kept.class_plain = plain;
    return plain;
}


// Looking up a name runs script code where a key of the dictionary is not an exact
// str (a subclass's __eq__); no reading may run any, so such a dictionary is the
// objects' to read.
bool str_keys_only(PyObject* dict) {
    Py_ssize_t pos = 0;
    PyObject *key, *value;
    while (PyDict_Next(dict, &pos, &key, &value))
        if (!PyUnicode_CheckExact(key)) return false;
    return true;
}

bool held_attributes(PyObject* t, PyObject* (&found)[attribute_count]) {
    for (size_t i = 0; i < attribute_count; ++i) {
        NameId id = terrain_attributes[i];
        found[i] = kept.held.find(t, id, name(id));  // by the names themselves: no key's __eq__ runs
        if (found[i] == nullptr) return false;
    }
    return true;
}

// The statements for one terrain, every condition false; what of_terrain makes is kept.
class TerrainPriming : public NativeSteps {
public:
    struct Pixel {
        Flagged h;
        const double* normal;
        const double* dlight;
        TerrainConst* terrains;  // the one being primed
    };

    bool test(int, bool& out, int) {
        out = false;
        return true;
    }
    template <class Step>
    Flagged of_terrain(int slot, Step&& step) {
        Flagged v = step();
        if (slot < 0 || slot >= terrain_slots || !v.ok()) {
            unprimed_ = true;
        } else {
            terrain_->derived[slot] = v.v;
            primed_ |= 1u << slot;
        }
        return v;
    }
    template <class Body>
    bool each_terrain(int, TerrainConst* terrain, Body&& body) {
        terrain_ = terrain;
        return body(*terrain);
    }
    bool primed() const { return !unprimed_ && primed_ == (1u << terrain_slots) - 1; }

private:
    TerrainConst* terrain_ = nullptr;
    unsigned primed_ = 0;  // a bit for each slot found
    bool unprimed_ = false;
};

// terrain_values where `r` does not hold the terrain `t` as its dictionary stands: `r`
// made again of it and of its dictionary (handed over to `r`, the one it replaces
// left in `dict` for the caller to release). What is replaced is released only as
// this returns, once `out` holds the values: a release can run script code, which
// may call the module again and put another terrain into `r`, and must find the
// objects read no longer in use. (The cache's hits hold nothing to release.)
bool read_again(PyObject* t, rt::Ref& dict, const rt::DictMark& mark, Remembered& r,
                TerrainConst& out) {
    rt::Ref held[attribute_count];
    PyObject* found[attribute_count];
    if (held_attributes(t, found)) {
        kept.held.places(t, terrain_attributes, r.at);
    } else {
        r.at.type = nullptr;
        if (!str_keys_only(dict.get())) return false;
        for (size_t i = 0; i < attribute_count; ++i) {
            found[i] = PyDict_GetItemWithError(dict.get(), name(terrain_attributes[i]));
            if (found[i] == nullptr) return false;
        }
    }
    bool same_objects = true;
    for (size_t i = 0; i < attribute_count; ++i) same_objects &= found[i] == r.found[i];
    if (!same_objects) {
        TerrainConst values;
        bool plain = true;
        for (size_t i = 0; i < attribute_count && plain; ++i)
            plain = plain_number(found[i], values.value[terrain_attributes[i]]);
        plain = plain && prime_terrain(values);
        for (size_t i = 0; i < attribute_count; ++i) {
            held[i] = rt::Ref::steal(r.found[i]);
            r.found[i] = Py_NewRef(found[i]);
        }
        r.values = values;
        r.plain = plain;
    }
    if (r.dict != dict.get()) {
        PyObject* replaced = r.dict;
        r.dict = dict.release();
        dict = rt::Ref::steal(replaced);
    }
    r.mark = mark;
    if (r.plain) out = r.values;
    return r.plain;
}

// The terrain at `position` of the sequence: remembered by position, so that the
// terrains of one sequence, passed pixel after pixel, never push each other out.
bool terrain_values(PyObject* t, Py_ssize_t position, TerrainConst& out) {
    Remembered& r = kept.remembered[position % 16];
    // The objects last found, still where the instance holds them: from 3.13 the
    // values a materialised __dict__ shares change without its mark.
    if (rt::InstanceAttributes<name_count>::holds(t, r.at, r.found)) {
        if (r.plain) out = r.values;
        return r.plain;
    }
    PyObject* existing = rt::existing_dict(t);
    rt::Ref dict = existing != nullptr ? rt::Ref::borrow(existing)
                                       : rt::Ref::steal(PyObject_GenericGetDict(t, nullptr));
    if (!dict || !PyDict_CheckExact(dict.get())) return false;
    rt::DictMark mark = rt::instance_dict_mark(dict.get());
    bool same_dict = r.dict == dict.get();
    if (!(same_dict && r.mark.same(mark))) return read_again(t, dict, mark, r, out);
    if (r.plain) out = r.values;
    return r.plain;
}

}  // namespace

bool prime_terrain(TerrainConst& t) {
    static const double nowhere[3] = {0.0, 0.0, 0.0};
    TerrainPriming e;
    try {
        e.begin(1);
    } catch (const std::bad_alloc&) {
        return false;  // unprimed: the objects will do
    }
    double colour[3];
    map_pixel(e, TerrainPriming::Pixel{0.0, nowhere, nowhere, &t}, colour);
    return e.primed();
}

bool plain_number(PyObject* o, double& out) {
    if (PyFloat_CheckExact(o)) {
        out = PyFloat_AS_DOUBLE(o);
        return true;
    }
    if (!PyLong_CheckExact(o)) return false;
    int overflow;
    long v = PyLong_AsLongAndOverflow(o, &overflow);
    constexpr long limit = 1L << 20;
    if (overflow != 0 || v < -limit || v > limit) return false;
    out = static_cast<double>(v);
    return true;
}

bool plain_vector(PyObject* o, double out[3]) {
    if (!PyList_CheckExact(o) || PyList_GET_SIZE(o) < 3) return false;
    for (Py_ssize_t i = 0; i < 3; ++i)
        if (!plain_number(PyList_GET_ITEM(o, i), out[i])) return false;
    return true;
}

bool standard_globals() {
    PyObject* module = rt::state().module;
    PyObject* builtins = rt::state().builtins;
    if (!PyModule_CheckExact(module) || !PyModule_CheckExact(builtins)) return false;
    rt::DictMark now[2] = {rt::module_dict_mark(PyModule_GetDict(module)),
                           rt::module_dict_mark(PyModule_GetDict(builtins))};
    rt::DictMark* marks = kept.globals_marks;
    if (!now[0].same(marks[0]) || !now[1].same(marks[1])) {
        bool found = find_standard_globals();
        if (PyErr_Occurred()) PyErr_Clear();  // a failed lookup is no verdict; the objects decide
        kept.globals_standard = found;
        marks[0] = now[0];
        marks[1] = now[1];
    }
    return kept.globals_standard;
}

bool read_scene(PyObject* dlight, PyObject* terrains, Scene& scene) {
    if (!standard_globals() || !plain_vector(dlight, scene.dlight)) return false;
    if (!PyList_CheckExact(terrains) && !PyTuple_CheckExact(terrains)) return false;
    if (PySequence_Fast_GET_SIZE(terrains) > 0 &&
        !plain_attributes(reinterpret_cast<PyTypeObject*>(kept.terrain_class)))
        return false;
    // Releasing what a cache replaced can run script code: the sequence is read afresh
    // at each step, and the terrain held.
    // The room of the last call is written over, not made again.
    size_t count = 0;
    for (Py_ssize_t k = 0; k < PySequence_Fast_GET_SIZE(terrains); ++k) {
        rt::Ref t = rt::Ref::borrow(PySequence_Fast_GET_ITEM(terrains, k));
        if (reinterpret_cast<PyObject*>(Py_TYPE(t.get())) != kept.terrain_class) return false;
        if (count == scene.terrains.size()) scene.terrains.emplace_back();
        if (!terrain_values(t.get(), k, scene.terrains[count++])) {
            if (PyErr_Occurred()) PyErr_Clear();
            return false;
        }
    }
    scene.terrains.resize(count);
    return true;
}

}  // namespace landshade
