// The error exit of a statement and the traceback entry it adds.
#include "runtime.h"

#include "internals.h"

#include <frameobject.h>
#include <pthread.h>

#include <algorithm>
#include <cstdarg>
#include <cstdint>
#include <map>
#include <new>
#include <utility>

namespace rt {

namespace {

// The lowest address a module function may start at on this thread: the stack's end
// plus room for what a RecursionError and its unwinding take. 0 where the thread's
// stack cannot be told.
uintptr_t stack_floor() {
    thread_local uintptr_t floor = 1;
    if (floor == 1) {
        floor = 0;
        pthread_attr_t attr;
        if (pthread_getattr_np(pthread_self(), &attr) == 0) {
            void* base;
            size_t size;
            if (pthread_attr_getstack(&attr, &base, &size) == 0)
                floor = reinterpret_cast<uintptr_t>(base) + std::min<size_t>(size / 4, 256 * 1024);
            pthread_attr_destroy(&attr);
        }
    }
    return floor;
}

}  // namespace

bool Nesting::enter(const char* dotted) {
    bool entered = reinterpret_cast<uintptr_t>(__builtin_frame_address(0)) >= stack_floor() &&
                   Py_EnterRecursiveCall("") == 0;
    if (!entered) PyErr_Format(PyExc_RecursionError, "maximum recursion depth exceeded in %s", dotted);
    return entered;
}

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
// is made once and kept, since making it is most of the cost of an entry. One the
// cache has no room for serves its entry alone.
Ref code_for(const char* dotted_name, const char* file, int line) {
    auto& cache = state().caches.code;
    auto key = std::make_pair(dotted_name, line);
    auto it = cache.find(key);
    if (it != cache.end()) return Ref::borrow(reinterpret_cast<PyObject*>(it->second));
    Ref code = Ref::steal(reinterpret_cast<PyObject*>(PyCode_NewEmpty(file, dotted_name, line)));
    if (!code) return code;
    try {
        cache.emplace(key, reinterpret_cast<PyCodeObject*>(code.get()));
        Py_INCREF(code.get());  // the cache's own
    } catch (const std::bad_alloc&) {
    }
    return code;
}

}  // namespace

void add_traceback(const char* dotted_name) {
    ModuleState& st = state();
    if (st.module == nullptr) return;
    PyObject* globals = PyModule_GetDict(st.module);
    PyFrameObject* frame;
    {
        // Making the frame fails silently while an exception is pending; whatever
        // failed while making the entry gives way to the call's own exception.
        SavedError pending;
        Ref code = code_for(dotted_name, st.current_file, st.current_line);
        frame = !code ? nullptr
                      : PyFrame_New(PyThreadState_Get(), reinterpret_cast<PyCodeObject*>(code.get()),
                                    globals, nullptr);
    }
    if (frame == nullptr) return;
    PyTraceBack_Here(frame);
    Py_DECREF(frame);
}

namespace {

// The text put on the pending exception: as a note, or (in_message) before its
// message, which then reads "text: message". Failing to annotate gives way to the
// exception itself.
void annotate(bool in_message, const char* format, va_list arguments) {
    SavedError pending;
    PyObject* value = pending.value();
    Ref text = Ref::steal(PyUnicode_FromFormatV(format, arguments));
    if (!text || value == nullptr) return;
    if (!in_message) {
        Ref done = Ref::steal(PyObject_CallMethod(value, "add_note", "O", text.get()));
        return;
    }
    Ref message = Ref::steal(PyUnicode_FromFormat("%U: %S", text.get(), value));
    Ref args = Ref::steal(message ? PyTuple_Pack(1, message.get()) : nullptr);
    if (args) PyObject_SetAttrString(value, "args", args.get());
}

}  // namespace

void add_note(const char* format, ...) {
    va_list arguments;
    va_start(arguments, format);
    annotate(false, format, arguments);
    va_end(arguments);
}

void prefix_message(const char* format, ...) {
    va_list arguments;
    va_start(arguments, format);
    annotate(true, format, arguments);
    va_end(arguments);
}

}  // namespace rt
