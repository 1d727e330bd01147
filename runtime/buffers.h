// Buffer arguments: what a function asks of each (BufferTerms), one take_buffer() that
// checks it and holds the view for the call, and whether two buffers share memory.
// Every message names the function and the argument the same way, in the order the
// checks run: a buffer at all, its items, writable, its shape, its rows' layout.
#pragma once
#include "ref.h"

namespace rt {

// The kinds of item a buffer may hold, in this machine's byte order.
enum ItemKind : unsigned { float32 = 1u << 0, float64 = 1u << 1, uint8 = 1u << 2 };

// How a writable buffer is written: through a view the exporter gave for reading and
// says is writable (a read-only one is a TypeError of the function's), or through a
// view asked of the exporter for writing (its refusal is the exporter's exception).
enum class Access : unsigned char { read, write, write_asked };

// Items off their natural alignment: read in place by the caller (byte-wise loads),
// read from an aligned copy of the buffer (rows then together), or refused (a buffer
// written in place, never through a copy).
enum class Misaligned : unsigned char { read_in_place, copied, refused };

// What a function asks of one buffer argument. Built by its setters, e.g.
//     BufferTerms{"c_MapTile", "heights"}.holding(float32 | float64).dimensions(2).rows_apart()
struct BufferTerms {
    const char* function;          // as messages name it: "c_MapTile"
    const char* what;              // the argument as messages name it: "heights", "argument 'pos'"
    unsigned kinds = float32 | float64;
    int least_ndim = 0, most_ndim = 64;
    const char* pattern = nullptr;  // the shape as messages show it, where extents are fixed
    Py_ssize_t last = 0;            // the last dimension's extent, 0 for any
    const char* rows_as = nullptr;  // the argument whose rows this one must have as many of
    bool apart = false;             // rows each C-contiguous but possibly apart (a window)
    Access access = Access::read;
    Misaligned misaligned = Misaligned::copied;

    constexpr BufferTerms holding(unsigned k) const { BufferTerms s = *this; s.kinds = k; return s; }
    constexpr BufferTerms dimensions(int least, int most) const {
        BufferTerms s = *this;
        s.least_ndim = least;
        s.most_ndim = most;
        return s;
    }
    constexpr BufferTerms dimensions(int n) const { return dimensions(n, n); }
    // Shape (n, last) or, with last 0, (n,): `text` as messages show it.
    constexpr BufferTerms shaped(const char* text, Py_ssize_t last_extent) const {
        BufferTerms s = dimensions(last_extent == 0 ? 1 : 2);
        s.pattern = text;
        s.last = last_extent;
        return s;
    }
    constexpr BufferTerms rows_of(const char* other) const { BufferTerms s = *this; s.rows_as = other; return s; }
    constexpr BufferTerms rows_apart() const { BufferTerms s = *this; s.apart = true; return s; }
    constexpr BufferTerms written(Access a) const { BufferTerms s = *this; s.access = a; return s; }
    constexpr BufferTerms when_misaligned(Misaligned m) const {
        BufferTerms s = *this;
        s.misaligned = m;
        return s;
    }
};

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

private:
    Py_buffer view_{};
    bool held_ = false;
};

// A buffer argument taken by take_buffer, its view held until the holder goes.
class Buffer {
public:
    Buffer() = default;
    Buffer(const Buffer&) = delete;
    Buffer& operator=(const Buffer&) = delete;
    ~Buffer();

    bool held() const { return view_.held(); }
    int ndim() const { return view().ndim; }
    Py_ssize_t dim(int i) const { return view().shape[i]; }
    Py_ssize_t count() const { return view().len / view().itemsize; }
    ItemKind kind() const { return kind_; }
    bool single() const { return kind_ == float32; }
    bool bytes() const { return kind_ == uint8; }
    // The items (from the aligned copy where one was made).
    template <class T>
    T* data() const {
        return static_cast<T*>(items_);
    }
    // Items from one row to the next.
    Py_ssize_t row_step() const { return step_; }
    // Number k, or item j of row r, of a float32 or float64 buffer read on its alignment.
    double at(Py_ssize_t k) const {
        return single() ? static_cast<const float*>(items_)[k] : static_cast<const double*>(items_)[k];
    }
    double at(Py_ssize_t r, Py_ssize_t j) const { return at(r * step_ + j); }

    // From now on the items are read from a copy of their own, rows together: for a
    // buffer that the call also writes; false with MemoryError.
    bool copy();

private:
    friend bool take_buffer(const BufferTerms&, PyObject*, Buffer&, Py_ssize_t*);
    friend bool overlap(const Buffer&, const Buffer&);
    const Py_buffer& view() const { return view_.view(); }
    View view_;
    ItemKind kind_ = uint8;
    Py_ssize_t step_ = 0;
    void* items_ = nullptr;
    void* copy_ = nullptr;
};

// Takes `o` as `terms` asks into `out`: false with the function's TypeError or
// ValueError (or the exporter's exception, noted with the argument). `rows`, where
// given: the rows that `terms.rows_as` has, or -1 to take them from this buffer.
bool take_buffer(const BufferTerms& terms, PyObject* o, Buffer& out, Py_ssize_t* rows = nullptr);

// Whether two buffers may share bytes: the spans from each one's first byte to its
// last (whatever its strides) meet; false where either is not held.
bool overlap(const Buffer& a, const Buffer& b);

}  // namespace rt
