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
// Where an instance of a plain class keeps its attributes (the layout its specialised
// instructions read): values beside the object indexed like the class's shared keys,
// or a dictionary of its own. Read from each interpreter's headers: 3.11, 3.12 and
// 3.13 lay them out differently. Without it, attributes take the protocol's path.
#if !defined(RT_PUBLIC_API_ONLY) && !defined(Py_GIL_DISABLED) && \
    PY_VERSION_HEX >= 0x030B0000 && PY_VERSION_HEX < 0x030E0000
#define RT_INSTANCE_VALUES 1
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

// --- a float that nothing else holds ------------------------------------------------

// Gives `held`, an object that a container's slot holds, the value v in place of a new
// float put into that slot, where that is the same to everything but the allocator:
// an exact float whose one reference is the slot's. No other reference exists, so no
// code can see the object change; the store would have released it at once, and the
// next float made would have been given its memory (any pointer kept to it without a
// reference already had to expect that). Floats have no finaliser, hash cache, weak
// references or watchers that the replaced object could have told. False (nothing
// done) otherwise, and always in a public-API-only or free-threaded build (whose
// counts are split between threads).
inline bool refill_float(PyObject* held, double v) {
#if defined(RT_PUBLIC_API_ONLY) || defined(Py_GIL_DISABLED)
    (void)held, (void)v;
    return false;
#else
    if (!PyFloat_CheckExact(held) || Py_REFCNT(held) != 1) return false;
    reinterpret_cast<PyFloatObject*>(held)->ob_fval = v;
    return true;
#endif
}

// --- a type's attributes ------------------------------------------------------------

// A tag that every change to `type` or to a class of its method resolution order
// replaces (the interpreter resets it and later gives out one never used before): a
// verdict made of the type's attributes holds while its tag is the same. 0: no tag,
// the type must be looked at again. Checked on 3.11 to 3.13.
inline unsigned int type_version(PyTypeObject* type) {
#ifdef RT_TYPE_LOOKUP
    return type->tp_version_tag;
#else
    (void)type;
    return 0;
#endif
}

// True when a class in the method resolution order of `type` defines `name` (an exact
// str), or when that cannot be told without an error (cleared): the caller must then
// take the attribute protocol's path.
bool type_defines(PyTypeObject* type, PyObject* name);

// --- where an instance keeps its attributes ------------------------------------------

namespace internals {
#ifdef RT_INSTANCE_VALUES

// A dictionary's keys (3.11 to 3.13 alike): a header, the hash index of
// 2**dk_log2_index_bytes bytes, then dk_nentries entries: (key, value) pairs, or
// (hash, key, value) where keys may be of any type. A class's shared keys are of the
// split kind, their values unused.
struct DictKeys {
    Py_ssize_t dk_refcnt;
    uint8_t dk_log2_size;
    uint8_t dk_log2_index_bytes;
    uint8_t dk_kind;
    uint32_t dk_version;
    Py_ssize_t dk_usable;
    Py_ssize_t dk_nentries;
    char dk_indices[1];
};
constexpr uint8_t split_keys_kind = 2;

inline bool has_values_layout(PyTypeObject* type) {
    unsigned long need = Py_TPFLAGS_MANAGED_DICT | Py_TPFLAGS_HEAPTYPE;
#if PY_VERSION_HEX >= 0x030D0000
    need |= Py_TPFLAGS_INLINE_VALUES;
#endif
    return (PyType_GetFlags(type) & need) == need;
}

inline DictKeys* shared_keys(PyTypeObject* type) {
    return reinterpret_cast<DictKeys*>(reinterpret_cast<PyHeapTypeObject*>(type)->ht_cached_keys);
}

// Number of keys the class's instances may hold in their values (-1: none).
inline Py_ssize_t shared_key_count(PyTypeObject* type) {
    DictKeys* keys = shared_keys(type);
    if (keys == nullptr || keys->dk_kind != split_keys_kind) return -1;
    return keys->dk_nentries;
}

// The key of entry i; the value follows it.
inline PyObject** entry_key(DictKeys* keys, Py_ssize_t i) {
    char* entries = keys->dk_indices + (size_t(1) << keys->dk_log2_index_bytes);
    if (keys->dk_kind == 0) return reinterpret_cast<PyObject**>(entries) + 3 * i + 1;
    return reinterpret_cast<PyObject**>(entries) + 2 * i;
}

// Index of `name` (an exact str) among the class's shared keys, -1 if absent.
// Comparing two exact strs runs no script code.
inline Py_ssize_t shared_key_index(PyTypeObject* type, PyObject* name) {
    DictKeys* keys = shared_keys(type);
    if (keys == nullptr || keys->dk_kind != split_keys_kind) return -1;
    for (Py_ssize_t i = 0; i < keys->dk_nentries; ++i) {
        PyObject* key = *entry_key(keys, i);
        if (key == name) return i;
        if (key != nullptr && PyUnicode_CheckExact(key) && PyUnicode_Compare(key, name) == 0)
            return i;
    }
    return -1;
}

#if PY_VERSION_HEX >= 0x030D0000
// 3.13: the values follow the object's header, valid until a replaced __dict__ or a
// key the shared keys lack moves them into a dictionary; a dictionary made of them
// (obj.__dict__ read) shares them. The managed dictionary pointer is 3 words before.
struct InlineValues {
    uint8_t capacity, size, embedded, valid;
    PyObject* values[1];
};
inline InlineValues* inline_values(PyObject* o) {
    return reinterpret_cast<InlineValues*>(reinterpret_cast<char*>(o) + sizeof(PyObject));
}
inline PyObject** values_for_read(PyObject* o, Py_ssize_t index) {
    InlineValues* v = inline_values(o);
    return v->valid && index < v->capacity ? v->values : nullptr;
}
// A store next to a dictionary made of the values would have to tell the
// dictionary's watchers: only values without one are written in place.
inline PyObject** values_for_store(PyObject* o, Py_ssize_t index) {
    if (reinterpret_cast<PyObject**>(o)[-3] != nullptr) return nullptr;
    return values_for_read(o, index);
}
#elif PY_VERSION_HEX >= 0x030C0000
// 3.12: 3 words before the object, either a dictionary or the values pointer less
// one byte (its lowest bit set); never both.
inline PyObject** values_for_read(PyObject* o, Py_ssize_t) {
    char* dorv = reinterpret_cast<char**>(o)[-3];
    if (!(reinterpret_cast<uintptr_t>(dorv) & 1)) return nullptr;
    return reinterpret_cast<PyObject**>(dorv + 1);
}
inline PyObject** values_for_store(PyObject* o, Py_ssize_t index) {
    return values_for_read(o, index);
}
#else
// 3.11: the values pointer 4 words before the object (the dictionary's 3 words
// before); null once a dictionary was made of them or replaced them.
inline PyObject** values_for_read(PyObject* o, Py_ssize_t) {
    return reinterpret_cast<PyObject***>(o)[-4];
}
inline PyObject** values_for_store(PyObject* o, Py_ssize_t index) {
    return values_for_read(o, index);
}
#endif

// The instance's own dictionary where it has one instead of valid values (null
// otherwise).
inline PyObject* managed_dict(PyObject* o) {
#if PY_VERSION_HEX >= 0x030C0000 && PY_VERSION_HEX < 0x030D0000
    char* dorv = reinterpret_cast<char**>(o)[-3];
    return reinterpret_cast<uintptr_t>(dorv) & 1 ? nullptr : reinterpret_cast<PyObject*>(dorv);
#else
    return reinterpret_cast<PyObject**>(o)[-3];
#endif
}

// The value of the entry `hint` of an exact dict when its key is `name` itself: no
// comparison is made, so no script code can run. Null when it is not.
inline PyObject* dict_value_at(PyObject* dict, Py_ssize_t hint, PyObject* name) {
    PyDictObject* d = reinterpret_cast<PyDictObject*>(dict);
    DictKeys* keys = reinterpret_cast<DictKeys*>(d->ma_keys);
    if (hint < 0 || hint >= keys->dk_nentries) return nullptr;
    PyObject** entry = entry_key(keys, hint);
    if (*entry != name) return nullptr;
    if (d->ma_values == nullptr) return entry[1];
#if PY_VERSION_HEX >= 0x030D0000
    return reinterpret_cast<InlineValues*>(d->ma_values)->values[hint];
#else
    return reinterpret_cast<PyObject**>(d->ma_values)[hint];
#endif
}

// The entry of an exact dict whose key is `name` itself, -1 if none (or if the
// dictionary is too large to be an object's attributes worth the search).
inline Py_ssize_t dict_hint(PyObject* dict, PyObject* name) {
    DictKeys* keys = reinterpret_cast<DictKeys*>(reinterpret_cast<PyDictObject*>(dict)->ma_keys);
    if (keys->dk_nentries > 64) return -1;
    for (Py_ssize_t i = 0; i < keys->dk_nentries; ++i)
        if (*entry_key(keys, i) == name) return i;
    return -1;
}

#endif  // RT_INSTANCE_VALUES
}  // namespace internals

// The __dict__ an instance already has (borrowed), as PyObject_GenericGetDict would
// return it; null where it has none yet or that cannot be told (the caller asks then).
inline PyObject* existing_dict(PyObject* o) {
#ifdef RT_INSTANCE_VALUES
    if (PyType_GetFlags(Py_TYPE(o)) & Py_TPFLAGS_MANAGED_DICT) return internals::managed_dict(o);
#else
    (void)o;
#endif
    return nullptr;
}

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
