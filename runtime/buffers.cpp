/*
 * Checks that a Python object's buffer has the item kind, access, shape and layout a caller asks
 * for, and exposes its memory for direct loops. take_buffer acquires the view first, since each
 * later check reads it, and the first check to fail ends the call with false. Success leaves the
 * Buffer with an item kind, an item pointer and a row step counted in items. Buffer::copy
 * redirects the pointer and step to a private contiguous copy, while overlap still compares the
 * exporters' own memory.
 */
#include "buffers.h"

#include "runtime.h"

#include <algorithm>
#include <cstdint>

namespace rt {

namespace {

// The kind of item the view holds: its format bare or after '@', '=' or this
// machine's order ('<' here, '>' on a big-endian machine); a view without a format
// holds uint8. 0 for any other.
unsigned kind_of(const Py_buffer& v) {
    const char* format = v.format == nullptr ? "B" : v.format;
    if (*format == '@' || *format == '=' || *format == (PY_LITTLE_ENDIAN ? '<' : '>')) ++format;
    // The test for an empty format must come first, as it keeps format[1] within the string.
    // Exactly one character may remain, so on a little-endian machine "<d" passes as 'd' while
    // "2d" gives 0.
    if (format[0] == '\0' || format[1] != '\0') return 0;
    switch (format[0]) {
        case 'f': return v.itemsize == 4 ? unsigned{float32} : 0u;
        case 'd': return v.itemsize == 8 ? unsigned{float64} : 0u;
        case 'B': return v.itemsize == 1 ? unsigned{uint8} : 0u;
        default: return 0;
    }
}

// "float32 or float64" for a set of kinds.
const char* kinds_text(unsigned kinds) {
    switch (kinds) {
        case float32: return "float32";
        case float64: return "float64";
        case uint8: return "uint8";
        case float32 | float64: return "float32 or float64";
        case uint8 | float64: return "uint8 or float64";
        default: return "float32, float64 or uint8";
    }
}

// "(a, b)" for the shape of a view.
Ref shape_text(const Py_buffer& v) {
    Ref parts = Ref::steal(PyTuple_New(v.ndim));
    if (!parts) return parts;
    for (int i = 0; i < v.ndim; ++i) {
        PyObject* extent = PyLong_FromSsize_t(v.shape[i]);
        if (extent == nullptr) return Ref();
        // The tuple takes over the reference to extent, so dropping parts on an early return frees
        // the extents stored so far.
        PyTuple_SET_ITEM(parts.get(), i, extent);
    }
    return Ref::steal(PyObject_Repr(parts.get()));
}

// The step between rows, in items, of a view whose rows each lie together (its later
// dimensions C-contiguous, `row_items` items a row) and, unless `apart`, one after
// the other; -1 when its layout is other.
Py_ssize_t row_step(const Py_buffer& v, Py_ssize_t row_items, bool apart) {
    if (!apart || v.ndim < 1 || v.strides == nullptr)
        return PyBuffer_IsContiguous(&v, 'C') ? row_items : -1;
    Py_ssize_t step = v.strides[0];
    // Rows may have gaps but may not overlap or run backwards. Rows of 3 float64 items with a
    // stride of 32 bytes pass (32 >= 24, a multiple of 8) and give a step of 4 items.
    if (v.shape[0] > 1 && (step < row_items * v.itemsize || step % v.itemsize != 0)) return -1;
    Py_ssize_t inner = v.itemsize;
    for (int i = v.ndim - 1; i >= 1; --i) {
        // A dimension of extent 1 is never stepped along, so its stride may hold any value.
        if (v.shape[i] > 1 && v.strides[i] != inner) return -1;
        inner *= v.shape[i];
    }
    return v.shape[0] > 1 ? step / v.itemsize : row_items;
}

bool shape_fits(const BufferTerms& terms, const Py_buffer& v) {
    if (v.ndim < terms.least_ndim || v.ndim > terms.most_ndim) return false;
    return terms.last == 0 || v.shape[v.ndim - 1] == terms.last;
}

// Always returns false with an exception set, so that take_buffer can return its result directly.
// A negative rows means the shape itself was wrong; otherwise it is the row count required.
bool shape_refused(const BufferTerms& terms, const Py_buffer& v, Py_ssize_t rows) {
    if (terms.pattern == nullptr && rows < 0) {
        if (terms.least_ndim == terms.most_ndim)
            PyErr_Format(PyExc_ValueError, "%s() %s must have %d dimensions, not %d", terms.function,
                         terms.what, terms.least_ndim, v.ndim);
        else
            PyErr_Format(PyExc_ValueError, "%s() %s must have %d or %d dimensions, not %d",
                         terms.function, terms.what, terms.least_ndim, terms.most_ndim, v.ndim);
        return false;
    }
    Ref got = shape_text(v);
    if (!got) return false;
    if (rows < 0)
        PyErr_Format(PyExc_ValueError, "%s() %s must have shape %s, not %U", terms.function,
                     terms.what, terms.pattern, got.get());
    else
        PyErr_Format(PyExc_ValueError, "%s() %s must have %zd rows, as many as %s, not %U",
                     terms.function, terms.what, rows, terms.rows_as, got.get());
    return false;
}

}  // namespace

Buffer::~Buffer() {
    if (!thread_ending()) PyMem_Free(copy_);
}

bool take_buffer(const BufferTerms& terms, PyObject* o, Buffer& out, Py_ssize_t* rows) {
    const char* kinds = kinds_text(terms.kinds);
    if (!PyObject_CheckBuffer(o)) {
        PyErr_Format(PyExc_TypeError, "%s() %s must be a buffer of %s, not %.200s", terms.function,
                     terms.what, kinds, Py_TYPE(o)->tp_name);
        return false;
    }
    // With write_asked the exporter itself must grant a writable view. Access::write takes a
    // read-only view too, and the readonly test below then refuses it with this function's own
    // message.
    int flags = terms.access == Access::write_asked ? PyBUF_RECORDS : PyBUF_RECORDS_RO;
    if (!out.view_.get(o, flags)) {
        add_note("%s() %s", terms.function, terms.what);
        return false;
    }
    const Py_buffer& v = out.view();
    unsigned kind = kind_of(v);
    if ((kind & terms.kinds) == 0) {
        PyErr_Format(PyExc_TypeError, "%s() %s must hold %s items, not format '%s'", terms.function,
                     terms.what, kinds, v.format == nullptr ? "B" : v.format);
        return false;
    }
    out.kind_ = static_cast<ItemKind>(kind);
    if (terms.access == Access::write && v.readonly) {
        PyErr_Format(PyExc_TypeError, "%s() %s must be a writable buffer, not read-only",
                     terms.function, terms.what);
        return false;
    }
    if (!shape_fits(terms, v)) return shape_refused(terms, v, -1);
    if (rows != nullptr) {
        // A negative *rows on entry accepts any count and receives this one, so one variable
        // passed through several calls holds later buffers to the first one's rows. It is set even
        // if the layout check then fails.
        if (*rows >= 0 && v.shape[0] != *rows) return shape_refused(terms, v, *rows);
        *rows = v.shape[0];
    }
    Py_ssize_t row_items = v.ndim < 1 || v.shape[0] == 0 ? 0 : out.count() / v.shape[0];
    out.step_ = row_step(v, row_items, terms.apart);
    // Testing the first byte is enough, because the strides row_step accepts keep later items at
    // multiples of the item size.
    bool aligned = reinterpret_cast<uintptr_t>(v.buf) % static_cast<uintptr_t>(v.itemsize) == 0;
    bool refused = terms.misaligned == Misaligned::refused;
    if (out.step_ < 0 || (refused && !aligned)) {
        PyErr_Format(PyExc_ValueError, "%s() %s must %s%s", terms.function, terms.what,
                     terms.apart ? "have each row C-contiguous" : "be C-contiguous",
                     refused ? " and aligned" : "");
        return false;
    }
    out.items_ = v.buf;
    if (!aligned && terms.misaligned == Misaligned::copied) return out.copy();
    return true;
}

bool Buffer::copy() {
    if (copy_ != nullptr) return true;
    const Py_buffer& v = view();
    copy_ = PyMem_Malloc(static_cast<size_t>(std::max<Py_ssize_t>(1, v.len)));
    if (copy_ == nullptr) {
        PyErr_NoMemory();
        return false;
    }
    if (PyBuffer_ToContiguous(copy_, &v, v.len, 'C') < 0) return false;
    items_ = copy_;
    // The copy has no gaps between rows, so a step of 4 for rows of 3 items becomes 3.
    step_ = v.ndim < 1 || v.shape[0] == 0 ? 0 : count() / v.shape[0];
    return true;
}

namespace {

// The bytes [first, end) from the view's first byte to its last; none without items.
// Addresses as integers: pointers into unrelated objects have no order.
void span(const Py_buffer& v, uintptr_t& first, uintptr_t& end) {
    first = end = reinterpret_cast<uintptr_t>(v.buf);
    // Without this return an extent of 0 would give a reach of minus one stride.
    if (v.len == 0) return;
    if (v.strides == nullptr) {
        end += static_cast<uintptr_t>(v.len);
        return;
    }
    // A negative stride extends the range downwards from buf. Three 8-byte items with stride -8
    // and buf at 1016 have a reach of -16, giving [1000, 1024).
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

bool overlap(const Buffer& a, const Buffer& b) {
    if (!a.held() || !b.held()) return false;
    uintptr_t a_first, a_end, b_first, b_end;
    span(a.view(), a_first, a_end);
    span(b.view(), b_first, b_end);
    // Ranges that only touch do not overlap, but interleaved views, such as two columns of one
    // array, count as overlapping even though they share no byte.
    return a_first < b_end && b_first < a_end;
}

}  // namespace rt
