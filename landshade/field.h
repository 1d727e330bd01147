// The buffers the array functions take: numbers read from a caller's buffer, and a
// caller's buffer that colours are written into. Each holds its view until it goes.
#pragma once
#include <Python.h>

#include <algorithm>
#include <cstdint>
#include <cstring>

namespace landshade {

namespace field_detail {

// The format without a byte-order prefix that means this machine's order.
inline const char* native_format(const Py_buffer& view) {
    const char* format = view.format == nullptr ? "B" : view.format;
    if (*format == '@' || *format == '=' || *format == '<') ++format;
    return format;
}

}  // namespace field_detail

// The step between rows, in items, of a buffer whose rows each lie together (its
// later dimensions C-contiguous, `row_items` items a row) but may lie apart; -1 when
// its layout is other.
inline Py_ssize_t row_step(const Py_buffer& v, Py_ssize_t row_items) {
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

// A C-contiguous buffer of float32 or float64 numbers, or with `rows_apart`, one whose
// rows may lie apart (a window of a larger array).
class Field {
public:
    Field() = default;
    Field(const Field&) = delete;
    Field& operator=(const Field&) = delete;
    ~Field() {
        PyMem_Free(copy_);
        if (held_) PyBuffer_Release(&view_);
    }

    // false with TypeError / ValueError naming the function and `what`.
    bool get(PyObject* o, const char* function, const char* what, bool rows_apart = false) {
        if (!PyObject_CheckBuffer(o)) {
            PyErr_Format(PyExc_TypeError,
                         "%s() %s must be a buffer of float32 or float64 numbers, not '%.200s'",
                         function, what, Py_TYPE(o)->tp_name);
            return false;
        }
        if (PyObject_GetBuffer(o, &view_, PyBUF_RECORDS_RO) < 0) return false;
        held_ = true;
        const char* format = field_detail::native_format(view_);
        if (std::strcmp(format, "f") == 0 && view_.itemsize == 4) {
            single_ = true;
        } else if (std::strcmp(format, "d") == 0 && view_.itemsize == 8) {
            single_ = false;
        } else {
            PyErr_Format(PyExc_TypeError, "%s() %s must hold float32 or float64 numbers, not format '%s'",
                         function, what, view_.format == nullptr ? "B" : view_.format);
            return false;
        }
        Py_ssize_t row_items = view_.ndim < 1 || view_.shape[0] == 0 ? 0 : count() / view_.shape[0];
        step_ = rows_apart ? row_step(view_, row_items) : PyBuffer_IsContiguous(&view_, 'C') ? row_items : -1;
        if (step_ < 0) {
            PyErr_Format(PyExc_ValueError, rows_apart ? "%s() %s must have each row C-contiguous"
                                                      : "%s() %s must be C-contiguous",
                         function, what);
            return false;
        }
        numbers_ = view_.buf;
        // Numbers off their natural alignment are read from an aligned copy, rows together.
        if (reinterpret_cast<uintptr_t>(view_.buf) % static_cast<uintptr_t>(view_.itemsize) != 0) {
            copy_ = PyMem_Malloc(static_cast<size_t>(std::max<Py_ssize_t>(1, view_.len)));
            if (copy_ == nullptr) {
                PyErr_NoMemory();
                return false;
            }
            if (PyBuffer_ToContiguous(copy_, &view_, view_.len, 'C') < 0) return false;
            numbers_ = copy_;
            step_ = row_items;
        }
        return true;
    }

    int ndim() const { return view_.ndim; }
    Py_ssize_t dim(int i) const { return view_.shape[i]; }
    Py_ssize_t count() const { return view_.len / view_.itemsize; }
    double at(Py_ssize_t k) const {
        return single_ ? static_cast<const float*>(numbers_)[k] : static_cast<const double*>(numbers_)[k];
    }
    // Item j of row r, for a buffer taken with its rows apart.
    double at(Py_ssize_t r, Py_ssize_t j) const { return at(r * step_ + j); }
    bool single() const { return single_; }
    template <class T>
    const T* numbers() const {
        return static_cast<const T*>(numbers_);
    }

private:
    Py_buffer view_{};
    bool held_ = false;
    bool single_ = false;
    Py_ssize_t step_ = 0;
    const void* numbers_ = nullptr;
    void* copy_ = nullptr;
};

// A writable buffer of 8-bit channels (uint8) or of float64 numbers, the latter on
// their natural alignment, its rows each C-contiguous: written in place, never
// through a copy.
class OutField {
public:
    OutField() = default;
    OutField(const OutField&) = delete;
    OutField& operator=(const OutField&) = delete;
    ~OutField() {
        if (held_) PyBuffer_Release(&view_);
    }

    bool get(PyObject* o, const char* function, const char* what) {
        if (!PyObject_CheckBuffer(o)) {
            PyErr_Format(PyExc_TypeError,
                         "%s() %s must be a writable buffer of uint8 or float64 numbers, not '%.200s'",
                         function, what, Py_TYPE(o)->tp_name);
            return false;
        }
        if (PyObject_GetBuffer(o, &view_, PyBUF_RECORDS) < 0) return false;
        held_ = true;
        const char* format = field_detail::native_format(view_);
        if (std::strcmp(format, "B") == 0 && view_.itemsize == 1) {
            bytes_ = true;
        } else if (std::strcmp(format, "d") == 0 && view_.itemsize == 8) {
            bytes_ = false;
        } else {
            PyErr_Format(PyExc_TypeError, "%s() %s must hold uint8 or float64 numbers, not format '%s'",
                         function, what, view_.format == nullptr ? "B" : view_.format);
            return false;
        }
        Py_ssize_t items = view_.len / view_.itemsize;
        step_ = landshade::row_step(view_, view_.ndim < 1 || view_.shape[0] == 0 ? 0 : items / view_.shape[0]);
        if (step_ < 0 || reinterpret_cast<uintptr_t>(view_.buf) % static_cast<uintptr_t>(view_.itemsize) != 0) {
            PyErr_Format(PyExc_ValueError, "%s() %s must have each row C-contiguous and aligned",
                         function, what);
            return false;
        }
        return true;
    }

    int ndim() const { return view_.ndim; }
    Py_ssize_t dim(int i) const { return view_.shape[i]; }
    bool bytes() const { return bytes_; }
    void* data() const { return view_.buf; }
    Py_ssize_t row_step() const { return step_; }  // in items

private:
    Py_buffer view_{};
    bool held_ = false;
    bool bytes_ = false;
    Py_ssize_t step_ = 0;
};

}  // namespace landshade
