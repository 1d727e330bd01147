// Every use of the interpreter's internals, in one place. Each is written for the
// interpreter versions it was checked on, with a path through the public API beside it
// that gives the same results; any other version, or a build with RT_PUBLIC_API_ONLY
// (CMake: -DPUBLIC_API_ONLY=ON), takes the public path. Code elsewhere goes through
// the functions below and never reads an interpreter structure itself.
#pragma once
#include "ref.h"

#include <cstdint>

// Checked on 3.11, 3.12 and 3.13: a dictionary's ma_version_tag changes at every
// insertion, replacement and deletion, and no two dictionaries share one; 3.14 drops
// the field. 3.13 makes an exception that no interface shows: a store into an
// attribute of an object whose materialised __dict__ shares the object's inline
// values (a split dictionary) changes neither the tag nor tells the dictionary's
// watchers.
#if !defined(RT_PUBLIC_API_ONLY) && PY_VERSION_HEX >= 0x030B0000 && PY_VERSION_HEX < 0x030E0000
#define RT_DICT_VERSION_TAGS 1
#endif
// _PyType_Lookup: the attribute found in a type's method resolution order, borrowed,
// null when there is none (errors are cleared). Checked on 3.11 to 3.13.
#if !defined(RT_PUBLIC_API_ONLY) && PY_VERSION_HEX >= 0x030B0000 && PY_VERSION_HEX < 0x030E0000
#define RT_TYPE_LOOKUP 1
#endif
// Public from 3.12: dictionary watchers, and the pending exception as one object.
#if PY_VERSION_HEX >= 0x030C0000
#define RT_DICT_WATCHERS 1
#define RT_RAISED_EXCEPTION 1
#endif

namespace rt {

// --- what a dictionary held ---------------------------------------------------------

// A mark of a dictionary's contents: a cache made when a dictionary had a mark is good
// while the same dictionary has the same mark. With version tags the mark is the tag;
// with watchers it is a count of the changes to every dictionary this module watches,
// kept apart from tags by its top bit. Where neither can be trusted there is no mark,
// and a cache must look again (or hold what it found and compare identities).
struct DictMark {
    uint64_t value = 0;
    bool valid = false;
    bool same(const DictMark& other) const { return valid && other.valid && value == other.value; }
};

namespace internals {
#ifdef RT_DICT_VERSION_TAGS
inline DictMark version_tag(PyObject* dict) {
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wdeprecated-declarations"
    return DictMark{reinterpret_cast<PyDictObject*>(dict)->ma_version_tag, true};
#pragma GCC diagnostic pop
}
#endif
#ifdef RT_DICT_WATCHERS
// Watches `dict` and returns the count of changes; no mark when no watcher could be had.
DictMark watched_mark(PyObject* dict);
#endif
}  // namespace internals

// The marks of exact dictionaries, taken before the reads they are to vouch for.
// A module's dictionary (never one that shares an object's values):
inline DictMark module_dict_mark(PyObject* dict) {
#if defined(RT_DICT_VERSION_TAGS)
    return internals::version_tag(dict);
#elif defined(RT_DICT_WATCHERS)
    return internals::watched_mark(dict);
#else
    (void)dict;
    return DictMark{};
#endif
}
// An instance's __dict__:
inline DictMark instance_dict_mark(PyObject* dict) {
#if defined(RT_DICT_VERSION_TAGS) && PY_VERSION_HEX >= 0x030D0000
    if (reinterpret_cast<PyDictObject*>(dict)->ma_values != nullptr) return DictMark{};
    return internals::version_tag(dict);
#elif defined(RT_DICT_VERSION_TAGS)
    return internals::version_tag(dict);
#elif defined(RT_DICT_WATCHERS) && PY_VERSION_HEX < 0x030D0000
    return internals::watched_mark(dict);
#else
    (void)dict;  // from 3.13 a split dictionary cannot be told by the public API
    return DictMark{};
#endif
}

// --- a type's attributes ------------------------------------------------------------

// True when a class in the method resolution order of `type` defines `name` (an exact
// str), or when that cannot be told without an error (cleared): the caller must then
// take the attribute protocol's path.
bool type_defines(PyTypeObject* type, PyObject* name);

// --- the pending exception ----------------------------------------------------------

// Takes the pending exception (if any) out of the way, and puts it back when it goes,
// in place of whatever was raised meanwhile: for work that must run with no exception
// pending, such as making a traceback entry or a note for the pending one.
class SavedError {
public:
    SavedError() {
#ifdef RT_RAISED_EXCEPTION
        value_ = PyErr_GetRaisedException();
#else
        PyErr_Fetch(&type_, &value_, &traceback_);
#endif
    }
    SavedError(const SavedError&) = delete;
    SavedError& operator=(const SavedError&) = delete;
    ~SavedError() {
        PyErr_Clear();
#ifdef RT_RAISED_EXCEPTION
        PyErr_SetRaisedException(value_);
#else
        PyErr_Restore(type_, value_, traceback_);
#endif
    }
    // The exception instance (borrowed), null when none was pending.
    PyObject* value() {
#ifndef RT_RAISED_EXCEPTION
        if (type_ != nullptr) PyErr_NormalizeException(&type_, &value_, &traceback_);
#endif
        return value_;
    }
    // Its exact type (borrowed), null when none was pending.
    PyObject* type() {
        PyObject* v = value();
        return v == nullptr ? nullptr : reinterpret_cast<PyObject*>(Py_TYPE(v));
    }

private:
#ifndef RT_RAISED_EXCEPTION
    PyObject* type_ = nullptr;
    PyObject* traceback_ = nullptr;
#endif
    PyObject* value_ = nullptr;
};

}  // namespace rt
