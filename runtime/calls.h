// Calls of standard callables that a module looks up by name at every use.
//
// Where the object found is the standard one and the argument a plain number, the
// call is computed here: the standard function would run no script code and return
// the very same double. Anything else (a rebound name, a subclass, an odd argument)
// is called, so script-level objects see exactly the calls they would.
#pragma once
#include "number.h"

#include <cstddef>
#include <cstdint>

namespace rt {

// Functions of the interpreter's C math module.
enum class MathFn { cos, sin, sqrt };

// True when `fn` is that function itself (a built-in of the math module, recognised by
// its method definition), not anything standing in for it.
bool is_math(MathFn which, PyObject* fn);
// The function's value where it is plain C arithmetic: a finite argument (and a
// non-negative one for sqrt). False where the math module raises or may: the caller
// must call then.
bool math_native(MathFn which, double x, double& out);
// fn(x), computed natively when fn is `which` and x an exact float or native.
Num call_math(MathFn which, PyObject* fn, const Num& x);

class GlobalName;

// Calls of the module global `random` (looked up at every call) in a run of draws.
// Where it is the `random` method of the standard generator (a random.Random or any
// instance of its C base class) bound to its instance, its C function is called
// directly, which is all the method call does, recursion check included; that check
// is made at the first such draw of a run and its level held until end(), since
// nothing runs between the draws of a run (a caller that runs anything else ends the
// run first), so every later check would find the same level. Anything else is
// called as it is, at the caller's own level.
class RandomCalls {
public:
    RandomCalls() = default;
    RandomCalls(const RandomCalls&) = delete;
    RandomCalls& operator=(const RandomCalls&) = delete;
    ~RandomCalls() { end(); }

    Num operator()(GlobalName& random);
    void end() {
        if (!held_) return;
        held_ = false;
        if (!thread_ending()) Py_LeaveRecursiveCall();
    }

private:
    Num from_generator(PyObject* fn);
    bool held_ = false;
};

// The state of the project's Numeric module, by which it tells its dot from any other
// module's function of that name: `mark` first, then the C function that is its dot.
struct NumericMark {
    uint64_t mark;
    PyCFunction dot;
};
constexpr uint64_t numeric_mark = 0x4e756d6572696364;  // no other module's state begins so
// True when `fn` is the project's Numeric.dot.
bool is_project_dot(PyObject* fn);

// a(0)*b(0) + a(1)*b(1) + ... (n >= 1) with the arithmetic of V, left to right, the
// items taken as they are needed: the one formula of Numeric.dot, also run on plain
// doubles where no objects are involved. V is Num or a type like it: a failed step
// ends the sum.
template <class V, class ItemA, class ItemB>
V inner_product(size_t n, ItemA&& a, ItemB&& b) {
    V first = a(0);
    if (!first.ok()) return first;
    V sum = first * b(0);
    for (size_t i = 1; i < n && sum.ok(); ++i) {
        V x = a(i);
        if (!x.ok()) return x;
        V term = x * b(i);
        if (!term.ok()) return term;
        sum = sum + term;
    }
    return sum;
}
template <class V>
V inner_product(const V* a, const V* b, size_t n) {
    return inner_product<V>(n, [a](size_t i) { return a[i]; }, [b](size_t i) { return b[i]; });
}

// fn(list(a), list(b)) for the n items of a and of b: the project's dot is computed
// in place (it would compute just this on the two new lists); anything else is called
// with two new lists.
Num call_dot(PyObject* fn, const Num* a, const Num* b, size_t n);

}  // namespace rt
