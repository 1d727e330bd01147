// An owned reference: released when it goes out of scope, so no early exit leaks.
#pragma once
#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <utility>

namespace rt {

namespace lock_detail {
// Set on a thread whose wait for the interpreter lock the interpreter ended as it
// shut down (see without_lock.h); the thread's frames are being unwound.
extern __thread bool ending __attribute__((tls_model("initial-exec")));
}  // namespace lock_detail

// True while the interpreter unwinds the thread without its lock: owned objects are
// then left alone, as the interpreter itself leaves its ending threads' objects.
inline bool thread_ending() { return lock_detail::ending; }

class Ref {
public:
    Ref() = default;
    // Takes over a new reference (may be null: a failed call).
    static Ref steal(PyObject* o) { return Ref(o); }
    // Takes a reference of its own to a borrowed object.
    static Ref borrow(PyObject* o) { Py_XINCREF(o); return Ref(o); }

    Ref(const Ref&) = delete;
    Ref& operator=(const Ref&) = delete;
    Ref(Ref&& other) noexcept : obj_(other.obj_) { other.obj_ = nullptr; }
    // Swaps: the object held before is released with the moved-from Ref, when that
    // goes (or is reset), not here. Code whose release must happen at a given point
    // (script code a release may run: __del__) resets first.
    Ref& operator=(Ref&& other) noexcept {
        std::swap(obj_, other.obj_);
        return *this;
    }
    ~Ref() {
        if (obj_ != nullptr && !thread_ending()) Py_DECREF(obj_);
    }

    PyObject* get() const { return obj_; }
    explicit operator bool() const { return obj_ != nullptr; }
    // Hands the reference to the caller (a function result).
    PyObject* release() { return std::exchange(obj_, nullptr); }
    void reset() { Py_CLEAR(obj_); }

private:
    explicit Ref(PyObject* o) : obj_(o) {}
    PyObject* obj_ = nullptr;
};

}  // namespace rt
