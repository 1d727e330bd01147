#include "buffers.h"

#include <algorithm>
#include <cstdint>

namespace rt {

bool holds(const Py_buffer& view, char kind) {
    const char* format = format_text(view);
    if (view.itemsize != (kind == 'B' ? 1 : kind == 'f' ? 4 : 8)) return false;
    if (*format == '@' || *format == '=' || *format == (PY_LITTLE_ENDIAN ? '<' : '>')) ++format;
    return format[0] == kind && format[1] == '\0';
}

Py_ssize_t row_step(const Py_buffer& v, Py_ssize_t row_items) {
    if (v.ndim < 1 || v.strides == nullptr) return PyBuffer_IsContiguous(&v, 'C') ? row_items : -1;
    Py_ssize_t step = v.strides[0];
    if (v.shape[0] > 1 && (step < row_items * v.itemsize || step % v.itemsize != 0)) return -1;
    Py_ssize_t inner = v.itemsize;
    for (int i = v.ndim - 1; i >= 1; --i) {
        if (v.shape[i] > 1 && v.strides[i] != inner) return -1;
        inner *= v.shape[i];
    }
    return v.shape[0] > 1 ? step / v.itemsize : row_items;
}

namespace {

// The bytes [first, end) from the view's first byte to its last; none without items.
void span(const Py_buffer& v, uintptr_t& first, uintptr_t& end) {
    first = end = reinterpret_cast<uintptr_t>(v.buf);
    if (v.len == 0) return;
    if (v.strides == nullptr) {
        end += static_cast<uintptr_t>(v.len);
        return;
    }
    for (int i = 0; i < v.ndim; ++i) {
        Py_ssize_t reach = (v.shape[i] - 1) * v.strides[i];
        if (reach < 0)
            first -= static_cast<uintptr_t>(-reach);
        else
            end += static_cast<uintptr_t>(reach);
    }
    end += static_cast<uintptr_t>(v.itemsize);
}

}  // namespace

bool may_overlap(const Py_buffer& a, const Py_buffer& b) {
    uintptr_t a_first, a_end, b_first, b_end;
    span(a, a_first, a_end);
    span(b, b_first, b_end);
    return a_first < b_end && b_first < a_end;
}

bool Numbers::get(PyObject* o, const char* function, const char* what, bool rows_apart) {
    if (!PyObject_CheckBuffer(o)) {
        PyErr_Format(PyExc_TypeError,
                     "%s() %s must be a buffer of float32 or float64 numbers, not '%.200s'",
                     function, what, Py_TYPE(o)->tp_name);
        return false;
    }
    if (!view_.get(o, PyBUF_RECORDS_RO)) return false;
    const Py_buffer& v = view_.view();
    if (holds(v, 'f')) {
        single_ = true;
    } else if (holds(v, 'd')) {
        single_ = false;
    } else {
        PyErr_Format(PyExc_TypeError, "%s() %s must hold float32 or float64 numbers, not format '%s'",
                     function, what, format_text(v));
        return false;
    }
    step_ = rows_apart ? row_step(v, row_items()) : PyBuffer_IsContiguous(&v, 'C') ? row_items() : -1;
    if (step_ < 0) {
        PyErr_Format(PyExc_ValueError,
                     rows_apart ? "%s() %s must have each row C-contiguous" : "%s() %s must be C-contiguous",
                     function, what);
        return false;
    }
    numbers_ = v.buf;
    if (reinterpret_cast<uintptr_t>(v.buf) % static_cast<uintptr_t>(v.itemsize) != 0) return copy();
    return true;
}

bool Numbers::copy() {
    if (copy_ != nullptr) return true;
    const Py_buffer& v = view_.view();
    copy_ = PyMem_Malloc(static_cast<size_t>(std::max<Py_ssize_t>(1, v.len)));
    if (copy_ == nullptr) {
        PyErr_NoMemory();
        return false;
    }
    if (PyBuffer_ToContiguous(copy_, &v, v.len, 'C') < 0) return false;
    numbers_ = copy_;
    step_ = row_items();
    return true;
}

bool OutNumbers::get(PyObject* o, const char* function, const char* what) {
    if (!PyObject_CheckBuffer(o)) {
        PyErr_Format(PyExc_TypeError,
                     "%s() %s must be a writable buffer of uint8 or float64 numbers, not '%.200s'",
                     function, what, Py_TYPE(o)->tp_name);
        return false;
    }
    if (!view_.get(o, PyBUF_RECORDS)) return false;
    const Py_buffer& v = view_.view();
    if (holds(v, 'B')) {
        bytes_ = true;
    } else if (holds(v, 'd')) {
        bytes_ = false;
    } else {
        PyErr_Format(PyExc_TypeError, "%s() %s must hold uint8 or float64 numbers, not format '%s'",
                     function, what, format_text(v));
        return false;
    }
    Py_ssize_t items = v.len / v.itemsize;
    step_ = rt::row_step(v, v.ndim < 1 || v.shape[0] == 0 ? 0 : items / v.shape[0]);
    if (step_ < 0 || reinterpret_cast<uintptr_t>(v.buf) % static_cast<uintptr_t>(v.itemsize) != 0) {
        PyErr_Format(PyExc_ValueError, "%s() %s must have each row C-contiguous and aligned",
                     function, what);
        return false;
    }
    return true;
}

}  // namespace rt
