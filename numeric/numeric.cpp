// Numeric: the stand-in for the numerical-array package, offering only dot().
#include "calls.h"
#include "runtime.h"


namespace {

// The length of a sequence argument; -1 with TypeError for anything else.
Py_ssize_t sequence_length(PyObject* seq, int position) {
    if (!PySequence_Check(seq)) {
        PyErr_Format(PyExc_TypeError, "dot() argument %d must be a sequence, not '%.200s'",
                     position, Py_TYPE(seq)->tp_name);
        return -1;
    }
    return PySequence_Size(seq);
}

PyObject* dot(PyObject*, PyObject* const* args, Py_ssize_t nargs) {
    if (nargs != 2) {
        PyErr_Format(PyExc_TypeError, "dot() takes exactly 2 arguments (%zd given)", nargs);
        return nullptr;
    }
    rt::Nesting nesting("Numeric.dot");
    if (!nesting) return nullptr;
    PyObject *a = args[0], *b = args[1];
    Py_ssize_t n = sequence_length(a, 1);
    if (n < 0) return nullptr;
    Py_ssize_t m = sequence_length(b, 2);
    if (m < 0) return nullptr;
    if (n != m) {
        PyErr_Format(PyExc_ValueError, "dot() arguments must have the same length, not %zd and %zd",
                     n, m);
        return nullptr;
    }
    if (n == 0) return PyLong_FromLong(0);
    // Items of sequences made in C run no bytecode, so no signal's handler would run
    // during the loop otherwise: a pending one ends it, looked at every few thousand items.
    auto item = [](PyObject* seq, bool watch_signals) {
        return [seq, watch_signals](size_t i) {
            if (watch_signals && i % 4096 == 0 && i > 0 && PyErr_CheckSignals() < 0)
                return rt::Num::failed();
            return rt::Num::steal(PySequence_GetItem(seq, static_cast<Py_ssize_t>(i)));
        };
    };
    return rt::inner_product<rt::Num>(static_cast<size_t>(n), item(a, true), item(b, false)).box();
}

PyCFunction dot_function = reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(dot));

PyMethodDef methods[] = {
    {"dot", dot_function, METH_FASTCALL,
     "dot(a, b)\n--\n\n"
     "The inner product a[0]*b[0] + a[1]*b[1] + ... of two sequences of equal length,\n"
     "with the interpreter's arithmetic; 0 for two empty sequences."},
    {nullptr, nullptr, 0, nullptr},
};

// The state says which function is dot (rt::is_project_dot), which landshade then
// computes in place.
PyModuleDef module_def = {PyModuleDef_HEAD_INIT, "Numeric", nullptr, sizeof(rt::NumericMark),
                          methods, nullptr, nullptr, nullptr, nullptr};

}  // namespace

PyMODINIT_FUNC PyInit_Numeric() {
    PyObject* module = PyModule_Create(&module_def);
    if (module == nullptr) return nullptr;
    *static_cast<rt::NumericMark*>(PyModule_GetState(module)) = {rt::numeric_mark, dot_function};
    return module;
}
