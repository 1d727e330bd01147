// Start-up, the name table, imports and global-name lookup.
#include "runtime.h"

#include "internals.h"

namespace rt {

__thread bool lock_detail::ending = false;

ModuleState module_state;

namespace {

int fill_names(Name* names) {
    // The table ends at the entry whose text is null. A failure part way returns -1 and leaves the
    // entries before it filled, which the next attempt replaces.
    for (Name* n = names; n->text != nullptr; ++n) {
        PyObject* s = PyUnicode_InternFromString(n->text);
        if (s == nullptr) return -1;
        Py_XSETREF(n->obj, s);  // a repeated start-up after a failed one
    }
    return 0;
}

}  // namespace

// Returns false with an exception set on failure. Only started() sets the flag tested here, so an
// attempt that failed in between may be made again.
bool start_module(PyModuleDef* def, Name* names, const char* source_file, Ref& module) {
    ModuleState& st = state();
    // Tested before anything is written to the state, so a refused second start leaves the first
    // module's names and pointers as they were.
    if (st.started) {
        PyErr_Format(PyExc_ImportError,
                     "%s cannot be initialised twice in one process: its functions read the "
                     "globals of the module made first", def->m_name);
        return false;
    }
    st.source_file = source_file;
    st.names = names;
    module = Ref::steal(PyModule_Create(def));
    // A borrowed pointer: `module` owns the reference until started() passes it on.
    st.module = module.get();
    if (!module) return false;

    // The old host's name for the builtins module, so `import __builtin__` still
    // works; written straight into sys.modules, since nothing may go through
    // __import__ behind the module's own import statements.
    PyObject* builtins = PyImport_AddModule("builtins");
    if (builtins == nullptr) return false;
    PyObject* modules = PyImport_GetModuleDict();
    if (PyDict_GetItemString(modules, "__builtin__") == nullptr &&
        PyDict_SetItemString(modules, "__builtin__", builtins) < 0)
        return false;

    // Read back from sys.modules, so an entry that was already there under this name is the one
    // used. The reference is borrowed; sys.modules keeps the module alive.
    st.builtins = PyImport_AddModule("__builtin__");
    if (st.builtins == nullptr) return false;
    if (PyObject_SetAttrString(module.get(), "__builtins__", st.builtins) < 0) return false;
    return fill_names(names) == 0;
}

// Closes start-up: from here start_module refuses to run again, and the reference held by `module`
// passes to the caller.
PyObject* started(Ref& module) {
    state().started = true;
    return module.release();
}

// Fetches `__import__` anew at each call, so a replacement installed by a script is honoured. No
// level is passed, which for the standard function means an absolute import.
Ref import(PyObject* name, PyObject* fromlist) {
    ModuleState& st = state();
    Ref import_fn = Ref::steal(PyObject_GetAttrString(st.builtins, "__import__"));
    if (!import_fn) return Ref();
    Ref empty_list;
    if (fromlist == nullptr) {
        empty_list = Ref::steal(PyList_New(0));
        if (!empty_list) return Ref();
        fromlist = empty_list.get();
    }
    PyObject* globals = PyModule_GetDict(st.module);
    if (globals == nullptr) return Ref();
    Ref locals = Ref::steal(PyDict_New());
    if (!locals) return Ref();
    return Ref::steal(
        PyObject_CallFunction(import_fn.get(), "OOOO", name, globals, locals.get(), fromlist));
}

bool import_module(PyObject* module) {
    Ref m = import(module, nullptr);
    return m && PyObject_SetAttr(state().module, module, m.get()) == 0;
}

// Imports the module once, then binds the names in order; if one fails, those before it stay
// bound.
bool import_names(PyObject* module, std::initializer_list<PyObject*> names) {
    Ref fromlist = Ref::steal(PyList_New(0));
    if (!fromlist) return false;
    for (PyObject* n : names)
        if (PyList_Append(fromlist.get(), n) < 0) return false;
    Ref m = import(module, fromlist.get());
    fromlist.reset();
    if (!m) return false;
    for (PyObject* n : names) {
        Ref value = Ref::steal(PyObject_GetAttr(m.get(), n));
        if (!value || PyObject_SetAttr(state().module, n, value.get()) < 0) return false;
    }
    return true;
}

// Needs `time_name` bound in the module already. The alias is set on the time module itself, so
// all code in the process that uses that module sees it; an existing attribute is left alone.
bool ensure_clock(PyObject* time_name, PyObject* clock_name) {
    Ref time_module = Ref::steal(PyObject_GetAttr(state().module, time_name));
    if (!time_module) return false;
    if (PyObject_HasAttr(time_module.get(), clock_name)) return true;
    Ref perf = Ref::steal(PyObject_GetAttrString(time_module.get(), "perf_counter"));
    return perf && PyObject_SetAttr(time_module.get(), clock_name, perf.get()) == 0;
}

Ref float_list(std::initializer_list<double> values) {
    Ref list = Ref::steal(PyList_New(static_cast<Py_ssize_t>(values.size())));
    if (!list) return list;
    Py_ssize_t i = 0;
    for (double v : values) {
        PyObject* item = PyFloat_FromDouble(v);
        if (item == nullptr) return Ref();
        // The list takes over the item's reference. Slots not yet filled are null, which the
        // list's release copes with if a later float cannot be made.
        PyList_SET_ITEM(list.get(), i++, item);
    }
    return list;
}

Ref lookup(PyObject* ns, PyObject* name) {
    Ref value = Ref::steal(PyObject_GetAttr(ns, name));
    if (!value) PyErr_SetObject(PyExc_NameError, name);
    return value;
}

namespace {


// A plain module's attribute is its dictionary entry unless the module has a
// module-level __getattr__ or a changed class; the attribute protocol decides then.
Ref module_attribute(PyObject* module, PyObject* name) {
    if (Py_IS_TYPE(module, &PyModule_Type)) {
        PyObject* dict = PyModule_GetDict(module);
        // Taken before the read: a change made during it then leaves an outdated mark, and the
        // entry is not reused.
        DictMark mark = module_dict_mark(dict);
        // One slot per name, chosen by address: 0x1230 and 0x1330 both give slot 3, so the later
        // one evicts the earlier.
        FoundGlobal& last = state().caches.globals[(reinterpret_cast<uintptr_t>(name) >> 4) % 16];
        // global() and builtin() share these slots, hence the test of the dictionary as well as
        // the name. The value is held without a reference; an unchanged mark means the dictionary
        // still holds it. Invalid marks never compare the same, so without marks each call reads
        // the dictionary.
        if (last.name == name && last.dict == dict && last.mark.same(mark))
            return Ref::borrow(last.value);
        PyObject* value = PyDict_GetItemWithError(dict, name);
        if (value != nullptr) {
            last = {name, dict, mark, value};
            return Ref::borrow(value);
        }
        if (PyErr_Occurred()) return Ref();
    }
    return lookup(module, name);
}

}  // namespace

// Does not fall back to the builtins: a name the module cannot supply ends in NameError.
Ref global(PyObject* name) { return module_attribute(state().module, name); }

Ref GlobalName::get() {
    PyObject* module = state().module;
    if (dict_ != nullptr && Py_IS_TYPE(module, &PyModule_Type) &&
        module_dict_mark(dict_).same(mark_))
        return Ref::borrow(value_);
    // Emptied first, so that a failed lookup or one without a valid mark leaves nothing cached;
    // `value_` is not read while `dict_` is null.
    dict_ = nullptr;
    if (Py_IS_TYPE(module, &PyModule_Type)) {
        PyObject* dict = PyModule_GetDict(module);
        DictMark mark = module_dict_mark(dict);
        PyObject* value = PyDict_GetItemWithError(dict, name_);
        if (value != nullptr) {
            if (mark.valid) {
                dict_ = dict;
                mark_ = mark;
                value_ = value;
            }
            return Ref::borrow(value);
        }
        if (PyErr_Occurred()) return Ref();
    }
    return lookup(module, name_);
}
Ref builtin(PyObject* name) { return module_attribute(state().builtins, name); }

}  // namespace rt
