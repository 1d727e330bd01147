/*
 * Turns Python arguments into C doubles or a thread count, with each rejection worded to name the
 * function called. A single number and the items of a sequence go through the same two steps,
 * conversion and then the range check. Failure is false with an exception pending, and the output
 * may by then hold some converted values.
 */
#include "converters.h"

#include "workers.h"

#include <algorithm>
#include <cmath>

namespace rt {

namespace {

// Range::any lets NaN and infinities through; finite_positive refuses 0.0 as well as negatives.
bool in_range(double v, const char* function, const char* what, Range range) {
    if (range == Range::any || (std::isfinite(v) && (range == Range::finite || v > 0.0)))
        return true;
    PyErr_Format(PyExc_ValueError, "%s() %s must be %s", function, what,
                 range == Range::finite ? "finite" : "positive and finite");
    return false;
}

bool item(PyObject* o, const char* function, const char* what, double& out) {
    out = PyFloat_AsDouble(o);
    // -1.0 is both a legal value and the error mark, so the pending exception decides. Other
    // exceptions than TypeError stay as raised, such as the OverflowError of an int too large for
    // a double.
    if (out != -1.0 || !PyErr_Occurred()) return true;
    if (PyErr_ExceptionMatches(PyExc_TypeError)) {
        PyErr_Clear();
        PyErr_Format(PyExc_TypeError, "%s() %s must hold numbers, not '%.200s'", function, what,
                     Py_TYPE(o)->tp_name);
    }
    return false;
}

}  // namespace

bool number(PyObject* o, const char* function, const char* what, Range range, double& out) {
    return item(o, function, what, out) && in_range(out, function, what, range);
}

bool numbers(PyObject* o, const char* function, const char* what, Py_ssize_t count,
             bool number_for_all, Range range, double* out) {
    // `count` must be at least 1 here. With count 3, 2.5 gives 2.5, 2.5, 2.5; a bool passes as an
    // int.
    if (number_for_all && (PyFloat_Check(o) || PyLong_Check(o))) {
        if (!number(o, function, what, range, out[0])) return false;
        std::fill(out + 1, out + count, out[0]);
        return true;
    }
    Ref items = Ref::steal(PySequence_Tuple(o));
    if (!items && !PyErr_ExceptionMatches(PyExc_TypeError)) return false;
    if (!items || PyTuple_GET_SIZE(items.get()) != count) {
        PyErr_Clear();
        PyErr_Format(PyExc_TypeError, "%s() %s must be a sequence of %zd numbers%s, not '%.200s'",
                     function, what, count, number_for_all ? " or a number" : "",
                     Py_TYPE(o)->tp_name);
        return false;
    }
    // Every item is converted before a range is checked, so under Range::finite (nan, 'x') gives
    // the TypeError, not the ValueError. A string of the right length fails here, at its first
    // character.
    for (Py_ssize_t k = 0; k < count; ++k)
        if (!item(PyTuple_GET_ITEM(items.get(), k), function, what, out[k])) return false;
    for (Py_ssize_t k = 0; k < count; ++k)
        if (!in_range(out[k], function, what, range)) return false;
    return true;
}

bool thread_count(PyObject* o, const char* function, Py_ssize_t most, unsigned& out) {
    long n;
    if (o == nullptr || o == Py_None) {
        n = static_cast<long>(hardware_threads());
    } else {
        // bool is a subclass of int, so True needs its own refusal or it would mean 1 thread.
        if (!PyLong_Check(o) || PyBool_Check(o)) {
            PyErr_Format(PyExc_TypeError, "%s() threads must be an int or None, not '%.200s'",
                         function, Py_TYPE(o)->tp_name);
            return false;
        }
        n = PyLong_AsLong(o);
        if (n == -1 && PyErr_Occurred()) return false;
        if (n < 1) {
            PyErr_Format(PyExc_ValueError, "%s() threads must be at least 1, not %ld", function, n);
            return false;
        }
    }
    // The lower bound wins over `most`: 5000 with most 12 gives 12, but with most 0 it gives 1.
    out = static_cast<unsigned>(std::max<long>(1, std::min<long>({n, 1024L, static_cast<long>(most)})));
    return true;
}

}  // namespace rt
