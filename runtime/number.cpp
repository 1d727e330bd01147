/*
 * Does arithmetic, ordering and calls on Num operands, each of which holds a double, a Python
 * object or a failure. Operations work on plain doubles where that gives the interpreter's own
 * result, and otherwise box the operands and go through the object protocol. A failure travels as
 * a value: a failed operand makes the result failed, -1 or false at once, so a chain of operations
 * can be checked at its end.
 */
#include "number.h"

#include <cmath>

namespace rt {

// Returns a new reference: the held object itself, or a float made for the double. Null for a
// failed Num, with no exception set here.
PyObject* Num::box() const {
    if (failed_) return nullptr;
    if (obj_ != nullptr) {
        Py_INCREF(obj_);
        return obj_;
    }
    return PyFloat_FromDouble(val_);
}

namespace number_detail {
namespace {

// Both operands as doubles, when the interpreter would take them as such without
// running script code: floats, or an exact int against a float (which the float
// operation converts itself, failing the same way on an int too large).
// Returns 1 with both set, 0 when the generic protocol must decide, -1 on error.
int native_operands(const Num& a, const Num& b, double& x, double& y) {
    // Both are evaluated up front, because the mixed cases below rely on the float side being
    // filled in already.
    bool xa = a.exact_double(x), yb = b.exact_double(y);
    if (xa && yb) return 1;
    if (xa && b.is_object() && PyLong_CheckExact(b.object())) {
        y = PyLong_AsDouble(b.object());
        // -1.0 is also a proper result: the int -1 gives 1 here, while 10**400 leaves an
        // OverflowError and gives -1.
        return (y == -1.0 && PyErr_Occurred()) ? -1 : 1;
    }
    if (yb && a.is_object() && PyLong_CheckExact(a.object())) {
        x = PyLong_AsDouble(a.object());
        return (x == -1.0 && PyErr_Occurred()) ? -1 : 1;
    }
    // Two ints end here too, since 7 + 2 must stay an int.
    return 0;
}

PyObject* generic(Op op, PyObject* x, PyObject* y) {
    switch (op) {
        case Op::add: return PyNumber_Add(x, y);
        case Op::sub: return PyNumber_Subtract(x, y);
        case Op::mul: return PyNumber_Multiply(x, y);
        case Op::div: return PyNumber_TrueDivide(x, y);
        case Op::pow: return PyNumber_Power(x, y, Py_None);
    }
    return nullptr;
}

}  // namespace

Num binary(Op op, const Num& a, const Num& b) {
    if (!a.ok() || !b.ok()) return Num::failed();
    double x, y;
    switch (native_operands(a, b, x, y)) {
        case -1:
            return Num::failed();
        case 1:
            switch (op) {
                case Op::add: return x + y;
                case Op::sub: return x - y;
                case Op::mul: return x * y;
                case Op::div:
                    // C++ would yield an infinity or NaN where Python raises. The test also
                    // catches -0.0.
                    if (y == 0.0) {
                        PyErr_SetString(PyExc_ZeroDivisionError, "float division by zero");
                        return Num::failed();
                    }
                    return x / y;
                case Op::pow: {
                    double r;
                    // When float_power returns false, the boxed operands go to PyNumber_Power
                    // below, which may give a complex number or raise.
                    if (float_power(x, y, r)) return r;
                    break;
                }
            }
            break;
        default:
            break;
    }
    Ref bx = Ref::steal(a.box());
    if (!bx) return Num::failed();
    Ref by = Ref::steal(b.box());
    if (!by) return Num::failed();
    return Num::steal(generic(op, bx.get(), by.get()));
}

namespace {

// Returns 1, 0 or -1 on error. `op` must be Py_LT or Py_GT, as the float path treats anything but
// Py_LT as greater; NaN gives 0 either way. Converting ints would lose exactness: 9007199254740993
// would round to 9007199254740992.0 and no longer compare greater than it.
int compare(const Num& a, const Num& b, int op) {
    if (!a.ok() || !b.ok()) return -1;
    double x, y;
    // Int against float compares exactly in the interpreter, so only floats here.
    if (a.exact_double(x) && b.exact_double(y)) return op == Py_LT ? x < y : x > y;
    Ref bx = Ref::steal(a.box());
    if (!bx) return -1;
    Ref by = Ref::steal(b.box());
    if (!by) return -1;
    return PyObject_RichCompareBool(bx.get(), by.get(), op);
}

}  // namespace
}  // namespace number_detail

using number_detail::compare;

Num operator-(const Num& a) {
    double x;
    if (a.exact_double(x)) return -x;
    if (!a.ok()) return Num::failed();
    return Num::steal(PyNumber_Negative(a.object()));
}

// Test for -1 before using the result as a condition, where an error would count as true.
int less(const Num& a, const Num& b) { return compare(a, b, Py_LT); }
int greater(const Num& a, const Num& b) { return compare(a, b, Py_GT); }

bool to_double_generic(const Num& v, double& out) {
    if (!v.ok()) return false;
    out = PyFloat_AsDouble(v.object());
    // Any pending exception counts as failure, so none may be pending on entry.
    return !PyErr_Occurred();
}

// A null callable gives a failed result, so a failed lookup can be passed straight in.
Num call(PyObject* callable, const Num& arg) {
    if (callable == nullptr || !arg.ok()) return Num::failed();
    if (callable == reinterpret_cast<PyObject*>(&PyFloat_Type)) {
        double x;
        if (arg.exact_double(x)) return x;
        // Only exact ints take the shortcut; strings, bools and other objects go through the real
        // call to float.
        if (PyLong_CheckExact(arg.object())) {
            x = PyLong_AsDouble(arg.object());
            if (x == -1.0 && PyErr_Occurred()) return Num::failed();
            return x;
        }
    }
    Ref boxed = Ref::steal(arg.box());
    if (!boxed) return Num::failed();
    return Num::steal(PyObject_CallOneArg(callable, boxed.get()));
}

Num call(PyObject* callable) {
    if (callable == nullptr) return Num::failed();
    return Num::steal(PyObject_CallNoArgs(callable));
}

}  // namespace rt
