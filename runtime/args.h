// Arguments of a function called through vectorcall (METH_FASTCALL | METH_KEYWORDS).
//
// A call that simply names every argument once, by position or by an exact str
// keyword, is taken as it stands: no tuple, no dictionary. Every other call (a
// missing, extra, repeated or unknown argument, a keyword of a str subclass) is
// handed to the interpreter's own parser on the tuple and dictionary that the
// interpreter would have made for a METH_VARARGS function, so what it accepts and
// every error message are the interpreter's.
#pragma once
#include "ref.h"

#include <cstring>

namespace rt {

using FastFunction = PyObject* (*)(PyObject*, PyObject* const*, Py_ssize_t, PyObject*);

// A function with positional and keyword arguments through vectorcall, as a method
// table takes it (with METH_FASTCALL | METH_KEYWORDS).
inline PyCFunction fast_with_keywords(FastFunction fn) {
    return reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(fn));
}

namespace args_detail {

inline bool same_name(PyObject* key, const char* keyword) {
    if (!PyUnicode_CheckExact(key) || !PyUnicode_IS_COMPACT_ASCII(key)) return false;
    size_t length = static_cast<size_t>(PyUnicode_GET_LENGTH(key));
    return std::strlen(keyword) == length && std::memcmp(PyUnicode_DATA(key), keyword, length) == 0;
}

// out[i] = the argument for keywords[i], borrowed from the call; false (with nothing
// reported) unless every one of the n arguments is given exactly once, the first
// `positional` of them at most by position.
inline bool match(PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames,
                  const char* const* keywords, PyObject** out, Py_ssize_t n, Py_ssize_t positional) {
    if (nargs > positional) return false;
    for (Py_ssize_t i = 0; i < n; ++i) out[i] = i < nargs ? args[i] : nullptr;
    Py_ssize_t nkw = kwnames == nullptr ? 0 : PyTuple_GET_SIZE(kwnames);
    if (nargs + nkw != n) return false;
    for (Py_ssize_t k = 0; k < nkw; ++k) {
        PyObject* key = PyTuple_GET_ITEM(kwnames, k);
        Py_ssize_t i = 0;
        while (i < n && !same_name(key, keywords[i])) ++i;
        if (i == n || out[i] != nullptr) return false;
        out[i] = args[nargs + k];
    }
    return true;
}

// The n arguments as doubles when the call gives every one by position as an exact
// float (false otherwise, nothing reported): such a call runs no script code, so the
// function may take the values without holding them or counting a nesting level.
inline bool exact_floats(PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames,
                         double* out, Py_ssize_t n) {
    if (nargs != n || (kwnames != nullptr && PyTuple_GET_SIZE(kwnames) != 0)) return false;
    for (Py_ssize_t i = 0; i < n; ++i) {
        if (!PyFloat_CheckExact(args[i])) return false;
        out[i] = PyFloat_AS_DOUBLE(args[i]);
    }
    return true;
}

// The positional tuple and keyword dictionary of the call (no dictionary without
// keywords), as the interpreter makes them for a METH_VARARGS function.
inline bool pack(PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames, Ref& tuple,
                 Ref& dict) {
    tuple = Ref::steal(PyTuple_New(nargs));
    if (!tuple) return false;
    for (Py_ssize_t i = 0; i < nargs; ++i) PyTuple_SET_ITEM(tuple.get(), i, Py_NewRef(args[i]));
    Py_ssize_t nkw = kwnames == nullptr ? 0 : PyTuple_GET_SIZE(kwnames);
    if (nkw == 0) return true;
    dict = Ref::steal(PyDict_New());
    if (!dict) return false;
    for (Py_ssize_t k = 0; k < nkw; ++k)
        if (PyDict_SetItem(dict.get(), PyTuple_GET_ITEM(kwnames, k), args[nargs + k]) < 0)
            return false;
    return true;
}

}  // namespace args_detail
}  // namespace rt
