// Standard callables computed in place. Built without the compiler's own idea of
// cos and sin (CMakeLists.txt), so each is the C library's function the math module
// calls, never folded, fused into sincos or replaced.
#include "calls.h"

#include "runtime.h"

#include <cmath>
#include <cstring>

namespace rt {

namespace {

const char* const math_names[] = {"cos", "sin", "sqrt"};

// True when the str attribute `attribute` of a built-in function is `text`: read by
// the attribute protocol of the exact built-in type, which runs no script code.
bool has_text(PyObject* fn, const char* attribute, const char* text) {
    Ref value = Ref::steal(PyObject_GetAttrString(fn, attribute));
    if (!value || !PyUnicode_Check(value.get())) {
        PyErr_Clear();
        return false;
    }
    return PyUnicode_CompareWithASCIIString(value.get(), text) == 0;
}

// A built-in function object of the C module `module` named `function`.
bool is_builtin_of(PyObject* fn, const char* module, const char* function) {
    if (!PyCFunction_CheckExact(fn)) return false;
    PyObject* self = PyCFunction_GET_SELF(fn);
    if (self == nullptr || !PyModule_CheckExact(self)) return false;
    PyModuleDef* def = PyModule_GetDef(self);
    if (def == nullptr || def->m_name == nullptr || std::strcmp(def->m_name, module) != 0)
        return false;
    return has_text(fn, "__name__", function);
}

// The C function behind a built-in, which tells one built-in from every other.
PyCFunction c_function(PyObject* fn) { return PyCFunction_GetFunction(fn); }

}  // namespace

bool is_math(MathFn which, PyObject* fn) {
    // The function, once recognised; every instance of the module shares it.
    PyCFunction& c = state().caches.math[static_cast<int>(which)];
    if (!PyCFunction_CheckExact(fn)) return false;
    if (c != nullptr) return c_function(fn) == c;
    if (!(PyCFunction_GetFlags(fn) & METH_O) ||
        !is_builtin_of(fn, "math", math_names[static_cast<int>(which)]))
        return false;
    c = c_function(fn);
    return true;
}

bool math_native(MathFn which, double x, double& out) {
    if (!std::isfinite(x)) return false;
    switch (which) {
        case MathFn::cos: out = std::cos(x); return true;
        case MathFn::sin: out = std::sin(x); return true;
        case MathFn::sqrt:
            if (x < 0.0) return false;
            out = std::sqrt(x);
            return true;
    }
    return false;
}

Num call_math(MathFn which, PyObject* fn, const Num& x) {
    if (fn == nullptr || !x.ok()) return Num::failed();
    double in, out;
    if (x.exact_double(in) && is_math(which, fn) && math_native(which, in, out)) return out;
    return call(fn, x);
}

namespace {

// The C base class of the standard generator and its `random` method, once recognised,
// the class of the last generator seen (random.Random, usually) and the bound method
// last recognised: while it lives, the same object is the same method of the same
// generator (RuntimeCaches).
RuntimeCaches& caches() { return state().caches; }

bool is_generator(PyObject* self) {
    RuntimeCaches& c = caches();
    if (Py_TYPE(self) == c.generator_seen) return true;
    if (!PyObject_TypeCheck(self, c.generator_type)) return false;
    Py_XSETREF(c.generator_seen, reinterpret_cast<PyTypeObject*>(Py_NewRef(Py_TYPE(self))));
    return true;
}

bool recognise_generator_random(PyObject* fn);

bool is_generator_random(PyObject* fn) {
    if (fn == caches().generator_method) return true;
    if (!recognise_generator_random(fn)) return false;
    Py_XSETREF(caches().generator_method, Py_NewRef(fn));
    return true;
}

// The C class of the standard generator, as the random module's own import found it:
// read from sys.modules, not imported, so that a script's __import__ sees only the
// imports of the rules (a generator exists only once _random was imported).
Ref generator_class() {
    Ref name = Ref::steal(PyUnicode_FromString("_random"));
    Ref module = Ref::steal(name ? PyImport_GetModule(name.get()) : nullptr);
    Ref type = Ref::steal(module ? PyObject_GetAttrString(module.get(), "Random") : nullptr);
    if (!type || !PyType_Check(type.get())) {
        PyErr_Clear();
        return Ref();
    }
    return type;
}

bool recognise_generator_random(PyObject* fn) {
    if (!PyCFunction_CheckExact(fn) || PyCFunction_GET_FLAGS(fn) != METH_NOARGS) return false;
    PyObject* self = PyCFunction_GET_SELF(fn);
    if (self == nullptr) return false;
    if (caches().generator_type != nullptr)
        return PyCFunction_GET_FUNCTION(fn) == caches().generator_random && is_generator(self);
    Ref type = generator_class();
    if (!type || !PyObject_TypeCheck(self, reinterpret_cast<PyTypeObject*>(type.get()))) return false;
    // The method as the C class defines it, bound to this instance: the bound one
    // found must run the same function. Binding a method descriptor runs no script code.
    Ref method = Ref::steal(PyObject_GetAttrString(type.get(), "random"));
    if (!method || !Py_IS_TYPE(method.get(), &PyMethodDescr_Type)) {
        PyErr_Clear();
        return false;
    }
    Ref bound = Ref::steal(PyObject_CallMethod(method.get(), "__get__", "OO", self, type.get()));
    if (!bound || !PyCFunction_CheckExact(bound.get())) {
        PyErr_Clear();
        return false;
    }
    if (PyCFunction_GET_FUNCTION(bound.get()) != PyCFunction_GET_FUNCTION(fn) ||
        PyCFunction_GET_FLAGS(bound.get()) != METH_NOARGS)
        return false;
    caches().generator_type = reinterpret_cast<PyTypeObject*>(type.release());
    caches().generator_random = PyCFunction_GET_FUNCTION(fn);
    return true;
}

}  // namespace

Num RandomCalls::operator()(GlobalName& random) {
    // The method already recognised, borrowed: the generator's function runs no script
    // code, so the dictionary keeps what it holds. (Recognising one may import.)
    PyObject* known = random.peek();
    if (known != nullptr && known == caches().generator_method) return from_generator(known);
    end();
    Ref fn = random.get();
    if (!fn) return Num::failed();
    if (is_generator_random(fn.get())) return from_generator(fn.get());
    return call(fn.get());
}

Num RandomCalls::from_generator(PyObject* fn) {
    // The call's recursion check is kept, so that a call at the limit fails as it would.
    if (!held_) {
        if (Py_EnterRecursiveCall(" while calling a Python object")) return Num::failed();
        held_ = true;
    }
    PyObject* result = PyCFunction_GET_FUNCTION(fn)(PyCFunction_GET_SELF(fn), nullptr);
    if (result == nullptr) end();
    return Num::steal(result);
}

bool is_project_dot(PyObject* fn) {
    PyCFunction& known = state().caches.dot;
    if (!PyCFunction_CheckExact(fn)) return false;
    if (known != nullptr) return c_function(fn) == known;
    if (!is_builtin_of(fn, "Numeric", "dot")) return false;
    // The module says which function is its dot, in a state of the mark's size.
    PyObject* module = PyCFunction_GET_SELF(fn);
    PyModuleDef* def = PyModule_GetDef(module);
    if (def->m_size != static_cast<Py_ssize_t>(sizeof(NumericMark))) return false;
    auto* mark = static_cast<const NumericMark*>(PyModule_GetState(module));
    if (mark == nullptr || mark->mark != numeric_mark || mark->dot != c_function(fn)) return false;
    known = c_function(fn);
    return true;
}

Num call_dot(PyObject* fn, const Num* a, const Num* b, size_t n) {
    if (fn == nullptr) return Num::failed();
    for (size_t i = 0; i < n; ++i)
        if (!a[i].ok() || !b[i].ok()) return Num::failed();
    if (is_project_dot(fn)) {
        if (n == 0) return Num::steal(PyLong_FromLong(0));
        return inner_product(a, b, n);
    }
    Ref lists[2] = {Ref::steal(PyList_New(static_cast<Py_ssize_t>(n))),
                    Ref::steal(PyList_New(static_cast<Py_ssize_t>(n)))};
    for (int k = 0; k < 2; ++k) {
        if (!lists[k]) return Num::failed();
        const Num* items = k == 0 ? a : b;
        for (size_t i = 0; i < n; ++i) {
            PyObject* item = items[i].box();
            if (item == nullptr) return Num::failed();
            PyList_SET_ITEM(lists[k].get(), static_cast<Py_ssize_t>(i), item);
        }
    }
    return Num::steal(PyObject_CallFunctionObjArgs(fn, lists[0].get(), lists[1].get(), nullptr));
}

}  // namespace rt
