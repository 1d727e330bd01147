// Item access with integer keys.
#include "runtime.h"

namespace rt {

Ref item(PyObject* o, Py_ssize_t i) {
    if (PyList_CheckExact(o) && i >= 0 && i < PyList_GET_SIZE(o))
        return Ref::borrow(PyList_GET_ITEM(o, i));
    if (PyTuple_CheckExact(o) && i >= 0 && i < PyTuple_GET_SIZE(o))
        return Ref::borrow(PyTuple_GET_ITEM(o, i));
    Ref key = Ref::steal(PyLong_FromSsize_t(i));
    if (!key) return key;
    return Ref::steal(PyObject_GetItem(o, key.get()));
}

bool set_item(PyObject* o, Py_ssize_t i, PyObject* value) {
    if (PyList_CheckExact(o) && i >= 0 && i < PyList_GET_SIZE(o)) {
        // The list's own item assignment: the old item is released after the store.
        Py_INCREF(value);
        PyObject* old = PyList_GET_ITEM(o, i);
        PyList_SET_ITEM(o, i, value);
        Py_DECREF(old);
        return true;
    }
    Ref key = Ref::steal(PyLong_FromSsize_t(i));
    return key && PyObject_SetItem(o, key.get(), value) == 0;
}

}  // namespace rt
