// Buffers a call reads or writes: the view held for the call, the item type in this
// machine's byte order, the rows' layout, and numbers read on their natural alignment.
#pragma once
#include "ref.h"

namespace rt {

// Whether the view holds float32 (kind 'f'), float64 ('d') or uint8 ('B') items in
// this machine's byte order: the format bare or after '@', '=' or the machine's own
// order ('<' here, '>' on a big-endian machine); a view without a format holds uint8.
bool holds(const Py_buffer& view, char kind);

// The view's format as an error message shows it.
inline const char* format_text(const Py_buffer& view) {
    return view.format == nullptr ? "B" : view.format;
}

// The step between rows, in items, of a buffer whose rows each lie together (its
// later dimensions C-contiguous, `row_items` items a row) but may lie apart; -1 when
// its layout is other.
Py_ssize_t row_step(const Py_buffer& view, Py_ssize_t row_items);

// Whether two views may share bytes: the spans from each one's first byte to its last
// meet.
bool may_overlap(const Py_buffer& a, const Py_buffer& b);

// A buffer view, held until the holder goes.
class View {
public:
    View() = default;
    View(const View&) = delete;
    View& operator=(const View&) = delete;
    ~View() {
        if (held_ && !thread_ending()) PyBuffer_Release(&view_);
    }

    // PyObject_GetBuffer with these flags; false with its exception.
    bool get(PyObject* o, int flags) {
        held_ = PyObject_GetBuffer(o, &view_, flags) == 0;
        return held_;
    }
    bool held() const { return held_; }
    const Py_buffer& view() const { return view_; }
    // The first byte, or null without a view.
    template <class T>
    T* data() const {
        return held_ ? static_cast<T*>(view_.buf) : nullptr;
    }

private:
    Py_buffer view_{};
    bool held_ = false;
};

// A buffer of float32 or float64 numbers to be read: C-contiguous, or with
// `rows_apart`, one whose rows may lie apart (a window of a larger array). Numbers
// off their natural alignment are read from an aligned copy, rows together.
class Numbers {
public:
    Numbers() = default;
    Numbers(const Numbers&) = delete;
    Numbers& operator=(const Numbers&) = delete;
    ~Numbers() {
        if (!thread_ending()) PyMem_Free(copy_);
    }

    // false with TypeError / ValueError naming the function and `what`.
    bool get(PyObject* o, const char* function, const char* what, bool rows_apart = false);
    // From now on the numbers are read from a copy of their own, rows together: for a
    // buffer that the call also writes; false with MemoryError.
    bool copy();
    const Py_buffer& view() const { return view_.view(); }

    int ndim() const { return view_.view().ndim; }
    Py_ssize_t dim(int i) const { return view_.view().shape[i]; }
    Py_ssize_t count() const { return view_.view().len / view_.view().itemsize; }
    double at(Py_ssize_t k) const {
        return single_ ? static_cast<const float*>(numbers_)[k]
                       : static_cast<const double*>(numbers_)[k];
    }
    // Item j of row r, for a buffer taken with its rows apart.
    double at(Py_ssize_t r, Py_ssize_t j) const { return at(r * step_ + j); }
    Py_ssize_t rows_apart() const { return step_; }  // items from a row to the next
    bool single() const { return single_; }
    template <class T>
    const T* numbers() const {
        return static_cast<const T*>(numbers_);
    }

private:
    Py_ssize_t row_items() const {
        return ndim() < 1 || dim(0) == 0 ? 0 : count() / dim(0);
    }

    View view_;
    bool single_ = false;
    Py_ssize_t step_ = 0;
    const void* numbers_ = nullptr;
    void* copy_ = nullptr;
};

// A writable buffer of 8-bit channels (uint8) or of float64 numbers, the latter on
// their natural alignment, its rows each C-contiguous: written in place, never
// through a copy.
class OutNumbers {
public:
    // false with TypeError / ValueError naming the function and `what`.
    bool get(PyObject* o, const char* function, const char* what);

    int ndim() const { return view_.view().ndim; }
    Py_ssize_t dim(int i) const { return view_.view().shape[i]; }
    bool bytes() const { return bytes_; }
    void* data() const { return view_.view().buf; }
    const Py_buffer& view() const { return view_.view(); }
    Py_ssize_t row_step() const { return step_; }  // in items

private:
    View view_;
    bool bytes_ = false;
    Py_ssize_t step_ = 0;
};

}  // namespace rt
