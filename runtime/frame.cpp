// The error exit of a statement and the traceback entry it adds.
#include "runtime.h"

#include <frameobject.h>

#include <map>
#include <utility>

namespace rt {

bool Frame::single_generic(int line, float& out, const Num& value) {
    double d;
    if (!to_double(value, d)) return fail(line);
    out = static_cast<float>(d);
    return true;
}

bool Frame::test(int line, bool& out, int truth) {
    if (truth < 0) return fail(line);
    out = truth != 0;
    return true;
}

bool Frame::fail(int line) {
    ModuleState& st = state();
    st.current_file = st.source_file;
    st.current_line = line;
    add_traceback(dotted_);
    return false;
}

namespace {

// Code objects carry the entry's file, name and line; one per (function, line)
// is made once and kept, since making it is most of the cost of an entry.
PyCodeObject* code_for(const char* dotted_name, const char* file, int line) {
    static std::map<std::pair<const char*, int>, PyCodeObject*> cache;
    auto key = std::make_pair(dotted_name, line);
    auto it = cache.find(key);
    if (it != cache.end()) return it->second;
    PyCodeObject* code = PyCode_NewEmpty(file, dotted_name, line);
    if (code != nullptr) cache.emplace(key, code);
    return code;
}

}  // namespace

void add_traceback(const char* dotted_name) {
    ModuleState& st = state();
    if (st.module == nullptr) return;
    PyObject* globals = PyModule_GetDict(st.module);
    PyObject *type, *value, *tb;
    // Making the frame fails silently while an exception is pending.
    PyErr_Fetch(&type, &value, &tb);
    PyCodeObject* code = code_for(dotted_name, st.current_file, st.current_line);
    PyFrameObject* frame =
        code == nullptr ? nullptr : PyFrame_New(PyThreadState_Get(), code, globals, nullptr);
    // Whatever failed while making the entry gives way to the call's own exception.
    PyErr_Clear();
    PyErr_Restore(type, value, tb);
    if (frame == nullptr) return;
    PyTraceBack_Here(frame);
    Py_DECREF(frame);
}

}  // namespace rt
