// The class-creation routine and the unbound method the old host's classes had.
#include "classes.h"

#include "runtime.h"

#include <structmember.h>

namespace rt {

// `dict` is changed in place and keeps the `__module__` entry. The entry is set first because
// type() would otherwise take the module name from the globals of the running Python frame. An
// empty result leaves the exception pending.
Ref make_class(PyObject* bases, PyObject* dict, PyObject* name, const char* module_name) {
    Ref module = Ref::steal(PyUnicode_FromString(module_name));
    if (!module || PyDict_SetItemString(dict, "__module__", module.get()) < 0) return Ref();
    return Ref::steal(PyObject_CallFunctionObjArgs(reinterpret_cast<PyObject*>(&PyType_Type),
                                                   name, bases, dict, nullptr));
}

namespace {

// Owns references to `func` and `cls`. Stored as an attribute of `cls`, it forms a cycle with the
// class, which is why its type takes part in garbage collection.
struct UnboundMethod {
    PyObject_HEAD
    PyObject* func;
    PyObject* cls;
    // Borrowed: the text is not copied, so it must outlive the object, as a string literal does.
    const char* name;
};

UnboundMethod* as_unbound(PyObject* o) { return reinterpret_cast<UnboundMethod*>(o); }

PyObject* unbound_call(PyObject* self, PyObject* args, PyObject* kw) {
    UnboundMethod* m = as_unbound(self);
    PyObject* first = PyTuple_GET_SIZE(args) > 0 ? PyTuple_GET_ITEM(args, 0) : nullptr;
    // 1, 0 or -1: an `__instancecheck__` may run here and raise, and its exception is passed on.
    // Without a positional argument it is 0, even if the instance came by keyword.
    int is_instance = first == nullptr ? 0 : PyObject_IsInstance(first, m->cls);
    if (is_instance < 0) return nullptr;
    if (is_instance == 0) {
        // For f of class C, f(3) ends in "(got int instance instead)" and f() in "(got nothing
        // instead)". Reading tp_name requires `cls` to be a type object.
        PyErr_Format(PyExc_TypeError,
                     "unbound method %s() must be called with %s instance as first argument "
                     "(got %s%s instead)",
                     m->name, reinterpret_cast<PyTypeObject*>(m->cls)->tp_name,
                     first == nullptr ? "nothing" : Py_TYPE(first)->tp_name,
                     first == nullptr ? "" : " instance");
        return nullptr;
    }
    return PyObject_Call(m->func, args, kw);
}

// Through an instance: the function bound to it; through the class: itself.
PyObject* unbound_get(PyObject* self, PyObject* instance, PyObject*) {
    if (instance == nullptr || instance == Py_None) return Py_NewRef(self);
    return PyMethod_New(as_unbound(self)->func, instance);
}

PyObject* unbound_repr(PyObject* self) {
    UnboundMethod* m = as_unbound(self);
    return PyUnicode_FromFormat("<unbound method %s.%s>",
                                reinterpret_cast<PyTypeObject*>(m->cls)->tp_name, m->name);
}

int unbound_traverse(PyObject* self, visitproc visit, void* arg) {
    // The instance owns a reference to its heap type, so the collector must be told of it, or a
    // cycle through the type could not be freed.
    Py_VISIT(Py_TYPE(self));
    Py_VISIT(as_unbound(self)->func);
    Py_VISIT(as_unbound(self)->cls);
    return 0;
}

int unbound_clear(PyObject* self) {
    Py_CLEAR(as_unbound(self)->func);
    Py_CLEAR(as_unbound(self)->cls);
    return 0;
}

void unbound_dealloc(PyObject* self) {
    PyTypeObject* type = Py_TYPE(self);
    // Untracked before the fields go, so that a collection started by a release does not visit a
    // half-cleared object.
    PyObject_GC_UnTrack(self);
    unbound_clear(self);
    type->tp_free(self);
    Py_DECREF(type);  // instances of a heap type hold a reference to it
}

PyMemberDef unbound_members[] = {
    {"__func__", T_OBJECT, offsetof(UnboundMethod, func), READONLY, nullptr},
    {nullptr, 0, 0, 0, nullptr},
};

PyType_Slot unbound_slots[] = {
    {Py_tp_dealloc, reinterpret_cast<void*>(unbound_dealloc)},
    {Py_tp_repr, reinterpret_cast<void*>(unbound_repr)},
    {Py_tp_call, reinterpret_cast<void*>(unbound_call)},
    {Py_tp_traverse, reinterpret_cast<void*>(unbound_traverse)},
    {Py_tp_clear, reinterpret_cast<void*>(unbound_clear)},
    {Py_tp_members, unbound_members},
    {Py_tp_descr_get, reinterpret_cast<void*>(unbound_get)},
    {0, nullptr},
};

// Made only here: an instance a script made would have no function and no class.
PyType_Spec unbound_spec = {"builtins.unbound_method", sizeof(UnboundMethod), 0,
                            Py_TPFLAGS_DEFAULT | Py_TPFLAGS_HAVE_GC |
                                Py_TPFLAGS_DISALLOW_INSTANTIATION,
                            unbound_slots};

}  // namespace

Ref unbound_method(PyObject* func, PyObject* cls, const char* name) {
    PyTypeObject*& type = state().caches.unbound_method_type;
    // Made on the first call and then kept; after a failure it stays null, so the next call tries
    // again.
    if (type == nullptr)
        type = reinterpret_cast<PyTypeObject*>(PyType_FromSpec(&unbound_spec));
    if (type == nullptr) return Ref();
    UnboundMethod* m = PyObject_GC_New(UnboundMethod, type);
    if (m == nullptr) return Ref();
    // The allocation leaves these fields uninitialised, so they are filled before tracking lets
    // the collector visit them.
    m->func = Py_NewRef(func);
    m->cls = Py_NewRef(cls);
    m->name = name;
    PyObject_GC_Track(m);
    return Ref::steal(reinterpret_cast<PyObject*>(m));
}

}  // namespace rt
