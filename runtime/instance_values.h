// Where an instance of a plain class keeps its attributes: the values array that
// the interpreter lays out beside the object, indexed like the class's shared keys.
// Each layout below was read from that interpreter's own headers; on any other
// interpreter (and in the public-API build) `instance_values_known` is false and
// the attribute protocol is used instead.
#pragma once
#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <cstdint>

#if !defined(RT_PUBLIC_API_ONLY) && !defined(Py_GIL_DISABLED) && \
    PY_VERSION_HEX >= 0x030B0000 && PY_VERSION_HEX < 0x030E0000
#define RT_INSTANCE_VALUES 1
#else
#define RT_INSTANCE_VALUES 0
#endif

namespace rt::internals {

constexpr bool instance_values_known = RT_INSTANCE_VALUES != 0;

#if RT_INSTANCE_VALUES

// The shared keys of a class (3.11 to 3.13 alike): a header, the hash index of
// 2**dk_log2_index_bytes bytes, then dk_nentries entries of (key, unused value).
struct SharedKeys {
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

inline SharedKeys* shared_keys(PyTypeObject* type) {
    return reinterpret_cast<SharedKeys*>(reinterpret_cast<PyHeapTypeObject*>(type)->ht_cached_keys);
}

// Number of keys the class's instances may hold in their values (-1: none).
inline Py_ssize_t shared_key_count(PyTypeObject* type) {
    SharedKeys* keys = shared_keys(type);
    if (keys == nullptr || keys->dk_kind != split_keys_kind) return -1;
    return keys->dk_nentries;
}

// The entries of keys: (key, value) pairs, or (hash, key, value) for keys of any type.
inline PyObject** entry_key(SharedKeys* keys, Py_ssize_t i) {
    char* entries = keys->dk_indices + (size_t(1) << keys->dk_log2_index_bytes);
    if (keys->dk_kind == 0) return reinterpret_cast<PyObject**>(entries) + 3 * i + 1;
    return reinterpret_cast<PyObject**>(entries) + 2 * i;
}

// Index of `name` (an exact str) among the class's shared keys, -1 if absent.
// Comparing two exact strs runs no script code.
inline Py_ssize_t shared_key_index(PyTypeObject* type, PyObject* name) {
    SharedKeys* keys = shared_keys(type);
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
    SharedKeys* keys = reinterpret_cast<SharedKeys*>(d->ma_keys);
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
    SharedKeys* keys = reinterpret_cast<SharedKeys*>(reinterpret_cast<PyDictObject*>(dict)->ma_keys);
    if (keys->dk_nentries > 64) return -1;
    for (Py_ssize_t i = 0; i < keys->dk_nentries; ++i)
        if (*entry_key(keys, i) == name) return i;
    return -1;
}

#endif  // RT_INSTANCE_VALUES

}  // namespace rt::internals
