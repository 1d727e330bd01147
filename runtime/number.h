// A number as the interpreter's generic arithmetic sees it: either a native double
// (standing for an exact float object that need not exist yet) or an object.
//
// An operation whose operands are both native or exact floats (or an exact int
// against a float) runs natively: the interpreter's float arithmetic would run no
// script code and give the same double. Anything else goes through the number
// protocol on the objects, so script-level types see exactly the calls they would.
//
// A failed operation yields a failed Num and leaves the exception set; operations
// on a failed Num do nothing and stay failed, so a statement can be written as one
// expression and checked once.
#pragma once
#include "ref.h"
#include "square_root.h"

#include <cmath>

namespace rt {

class Num {
public:
    Num() = default;
    Num(double v) : val_(v) {}  // NOLINT: constants read naturally in formulas
    // A reference of its own to a borrowed object.
    static Num of(PyObject* o) { Py_XINCREF(o); return Num(o, o == nullptr); }
    // Takes over a new reference; null (a failed call) gives a failed Num.
    static Num steal(PyObject* o) { return Num(o, o == nullptr); }
    static Num steal(Ref r) { return steal(r.release()); }
    static Num failed() { return Num(nullptr, true); }

    Num(const Num& o) : obj_(o.obj_), val_(o.val_), failed_(o.failed_) { Py_XINCREF(obj_); }
    Num(Num&& o) noexcept : obj_(o.obj_), val_(o.val_), failed_(o.failed_) { o.obj_ = nullptr; }
    Num& operator=(Num o) noexcept {
        std::swap(obj_, o.obj_);
        val_ = o.val_;
        failed_ = o.failed_;
        return *this;
    }
    ~Num() {
        if (obj_ != nullptr && !thread_ending()) Py_DECREF(obj_);
    }

    bool ok() const { return !failed_; }
    bool is_object() const { return obj_ != nullptr; }
    PyObject* object() const { return obj_; }  // borrowed; null unless is_object()
    // The value as a double when no script code can be involved: native, or an
    // exact float object.
    bool exact_double(double& out) const {
        if (obj_ == nullptr) {
            out = val_;
            return !failed_;
        }
        if (!PyFloat_CheckExact(obj_)) return false;
        out = PyFloat_AS_DOUBLE(obj_);
        return true;
    }
    // A new reference to the value as an object (a new float for a native).
    PyObject* box() const;

private:
    Num(PyObject* o, bool failed) : obj_(o), failed_(failed) {}
    PyObject* obj_ = nullptr;
    double val_ = 0.0;
    bool failed_ = false;
};

namespace number_detail {
enum class Op { add, sub, mul, div, pow };
// Everything but two doubles: an int against a float, the generic protocol, errors.
Num binary(Op op, const Num& a, const Num& b);
}  // namespace number_detail

// Two doubles are added, subtracted, multiplied, divided (by a nonzero) and raised to
// a power (see float_power) in line: the common case.
inline Num operator+(const Num& a, const Num& b) {
    double x, y;
    if (a.exact_double(x) && b.exact_double(y)) return x + y;
    return number_detail::binary(number_detail::Op::add, a, b);
}
inline Num operator-(const Num& a, const Num& b) {
    double x, y;
    if (a.exact_double(x) && b.exact_double(y)) return x - y;
    return number_detail::binary(number_detail::Op::sub, a, b);
}
inline Num operator*(const Num& a, const Num& b) {
    double x, y;
    if (a.exact_double(x) && b.exact_double(y)) return x * y;
    return number_detail::binary(number_detail::Op::mul, a, b);
}
inline Num operator/(const Num& a, const Num& b) {
    double x, y;
    if (a.exact_double(x) && b.exact_double(y) && y != 0.0) return x / y;
    return number_detail::binary(number_detail::Op::div, a, b);
}
// The interpreter's float power where it is plain pow() with no error: a positive
// finite base, a finite exponent and a finite result (false otherwise).
inline bool float_power(double x, double y, double& out) {
    if (!(x > 0.0 && std::isfinite(x) && std::isfinite(y))) return false;
    out = y == 0.5 ? power_half(x) : std::pow(x, y);
    return std::isfinite(out);
}
inline Num power(const Num& a, const Num& b) {
    double x, y, r;
    if (a.exact_double(x) && b.exact_double(y) && float_power(x, y, r)) return r;
    return number_detail::binary(number_detail::Op::pow, a, b);
}
Num operator-(const Num& a);

// "Plain", throughout the modules: of the exact built-in type (float, int, list, a
// class's own attribute), so that reading or computing it runs no script code.
//
// The value of a float object on a path where every operand is known to be a plain
// float and no operation can fail (the caller has ruled out zero divisors and powers
// that raise): the arithmetic of Num's native case, with nothing left to check.
struct PlainFloat {
    double v;
    PlainFloat(double x) : v(x) {}  // NOLINT: constants read naturally in formulas
    bool ok() const { return true; }
};
inline PlainFloat operator+(PlainFloat a, PlainFloat b) { return a.v + b.v; }
inline PlainFloat operator-(PlainFloat a, PlainFloat b) { return a.v - b.v; }
inline PlainFloat operator*(PlainFloat a, PlainFloat b) { return a.v * b.v; }
inline PlainFloat operator/(PlainFloat a, PlainFloat b) { return a.v / b.v; }
inline PlainFloat operator-(PlainFloat a) { return -a.v; }
inline PlainFloat power(PlainFloat a, PlainFloat b) {
    return b.v == 0.5 ? power_half(a.v) : std::pow(a.v, b.v);
}

// a < b and a > b as the interpreter's rich comparison: 1 true, 0 false, -1 error.
int less(const Num& a, const Num& b);
int greater(const Num& a, const Num& b);

// The interpreter's float conversion; false with the exception set on failure.
bool to_double_generic(const Num& v, double& out);
inline bool to_double(const Num& v, double& out) {
    return v.exact_double(out) || to_double_generic(v, out);
}

// `callable(arg)` / `callable()` through vectorcall. The builtin `float` type called
// on an exact float or int is done natively: the interpreter would run no script code
// and return the same value (an exact float comes back as itself).
Num call(PyObject* callable, const Num& arg);
Num call(PyObject* callable);

}  // namespace rt
