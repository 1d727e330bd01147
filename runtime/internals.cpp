// The public-API paths of internals.h that are more than a line.
#include "internals.h"

#include "runtime.h"

namespace rt {

#ifdef RT_DICT_WATCHERS
namespace internals {

namespace {

// Changes seen in the dictionaries watched, by any of them (RuntimeCaches).
constexpr uint64_t watched_bit = uint64_t{1} << 63;

int count_change(PyDict_WatchEvent, PyObject*, PyObject*, PyObject*) {
    ++state().caches.dict_changes;
    return 0;
}

// The module's watcher, added at the first use; -1 when the interpreter had none left.
int watcher() {
    int& id = state().caches.dict_watcher;
    if (id == -2) {
        id = PyDict_AddWatcher(count_change);
        if (id < 0) PyErr_Clear();
    }
    return id;
}

}  // namespace

DictMark watched_mark(PyObject* dict) {
    int id = watcher();
    if (id < 0 || PyDict_Watch(id, dict) < 0) {
        PyErr_Clear();
        return DictMark{};
    }
    return DictMark{state().caches.dict_changes | watched_bit, true};
}

}  // namespace internals
#endif

bool type_defines(PyTypeObject* type, PyObject* name) {
#ifdef RT_TYPE_LOOKUP
    return _PyType_Lookup(type, name) != nullptr;
#else
    // As the lookup does it: each class of the order in turn, by its own dictionary.
    PyObject* mro = type->tp_mro;
    if (mro == nullptr || !PyTuple_Check(mro)) return true;
    for (Py_ssize_t i = 0; i < PyTuple_GET_SIZE(mro); ++i) {
        PyObject* base = PyTuple_GET_ITEM(mro, i);
        if (!PyType_Check(base)) return true;
#if PY_VERSION_HEX >= 0x030C0000
        Ref dict = Ref::steal(PyType_GetDict(reinterpret_cast<PyTypeObject*>(base)));
#else
        Ref dict = Ref::borrow(reinterpret_cast<PyTypeObject*>(base)->tp_dict);
#endif
        if (!dict) {
            PyErr_Clear();
            return true;
        }
        if (PyDict_GetItemWithError(dict.get(), name) != nullptr) return true;
        if (PyErr_Occurred()) {
            PyErr_Clear();
            return true;
        }
    }
    return false;
#endif
}

}  // namespace rt
