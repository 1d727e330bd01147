// What both modules share. Each module links its own copy, so every piece of
// module-wide state below exists once per module.
#pragma once
#include "args.h"
#include "internals.h"
#include "number.h"
#include "ref.h"

#include <initializer_list>
#include <map>
#include <utility>

namespace rt {

// One entry per Python name the module uses, in ascending byte order, ended by an
// entry without text. Slots hold their interned string for the life of the process.
struct Name {
    PyObject* obj;
    const char* text;
};

// Whether `count` texts ascend strictly, byte by byte (a name table's order).
constexpr bool ascending(const char* const* texts, size_t count) {
    for (size_t k = 1; k < count; ++k) {
        const char* a = texts[k - 1];
        const char* b = texts[k];
        while (*a != '\0' && *a == *b) ++a, ++b;
        if (static_cast<unsigned char>(*a) >= static_cast<unsigned char>(*b)) return false;
    }
    return true;
}

// A module's names: LIST(X) calls X(text) for every name, in ascending byte order.
// RT_NAME_IDS(LIST) in the module's names.h declares NameId (n_<text>, ..., name_count),
// the table and name(id); RT_NAME_TABLE(LIST) in one of its files defines the table,
// its order checked when compiling.
#define RT_NAME_ID(text) n_##text,
#define RT_NAME_ENTRY(text) {nullptr, #text},
#define RT_NAME_TEXT(text) #text,
#define RT_NAME_IDS(LIST)                                        \
    enum NameId { LIST(RT_NAME_ID) name_count };                 \
    extern rt::Name names[name_count + 1];                       \
    inline PyObject* name(NameId id) { return names[id].obj; }
#define RT_NAME_TABLE(LIST)                                                  \
    rt::Name names[name_count + 1] = {LIST(RT_NAME_ENTRY){nullptr, nullptr}}; \
    constexpr const char* name_texts[] = {LIST(RT_NAME_TEXT)};                \
    static_assert(rt::ascending(name_texts, name_count), "the name table's texts must ascend")

// The last value found for a name in a dictionary (module.cpp), good while the
// dictionary's mark is unchanged (internals.h), so a hit is what a lookup would find.
struct FoundGlobal {
    PyObject* name = nullptr;
    PyObject* dict = nullptr;
    DictMark mark;
    PyObject* value = nullptr;  // borrowed: the unchanged dictionary holds it
};

// What runtime/ keeps from call to call, each part good while what it was made of
// stands (see where each is used).
struct RuntimeCaches {
    PyCFunction math[3] = {};               // calls.cpp: cos, sin, sqrt once recognised
    PyCFunction dot = nullptr;              // calls.cpp: the project's Numeric.dot
    PyTypeObject* generator_type = nullptr;   // calls.cpp: one reference held
    PyCFunction generator_random = nullptr;   //   its `random` method's function
    PyTypeObject* generator_seen = nullptr;   //   the last class seen, one reference held
    PyObject* generator_method = nullptr;     //   the last bound method, one reference held
    FoundGlobal globals[16];                  // module.cpp: by the name's address
    // frame.cpp: the code object of each (function, line) entry, one reference held.
    std::map<std::pair<const char*, int>, PyCodeObject*> code;
    uint64_t dict_changes = 0;  // internals.cpp: changes to the dictionaries watched
    int dict_watcher = -2;      //   the watcher, -1 when none could be had
    PyTypeObject* unbound_method_type = nullptr;  // classes.cpp: made once, kept
};

// Everything a module keeps from call to call: this, the module's own state object
// beside it (LandshadeState, EmberfxState) and the worker pool (workers.h, which
// keeps its own lock). One a process: a module starts once a process (start_module
// refuses a second), so the module's state and the process's are one.
//
// The lock contract: every field is read and written by the thread that holds the
// interpreter lock, and by no worker thread (they run without it and touch none of
// it). So the modules need an interpreter with that lock (not a free-threaded build,
// Py_GIL_DISABLED), and one interpreter a process: the objects held are that
// interpreter's (no subinterpreters).
struct ModuleState {
    PyObject* module = nullptr;    // owned by the module registry; never released
    PyObject* builtins = nullptr;  // borrowed from the module registry
    Name* names = nullptr;
    const char* source_file = "";  // file name shown in traceback entries
    // Current source position: written by an error exit, read straight after.
    const char* current_file = "";
    int current_line = 0;
    bool started = false;  // a start-up succeeded: the module is made once a process
    RuntimeCaches caches;
};
// Hidden: the modules reach it directly, not through the global offset table.
extern __attribute__((visibility("hidden"))) ModuleState module_state;
inline ModuleState& state() { return module_state; }

// --- start-up ---------------------------------------------------------------

// The common part of start-up, reported under line 1 by the caller: creates the
// module (held in `module`, null when creation failed), binds __builtins__ and
// fills the name table. Also puts the builtins module into sys.modules as
// "__builtin__" when that name is missing, so the old import statement works.
// ImportError once a start-up has succeeded (see started): the functions read the
// globals of the first module, and a second one would not be what they read.
bool start_module(PyModuleDef* def, Name* names, const char* source_file, Ref& module);
// The module of a start-up that succeeded, handed over to the interpreter.
PyObject* started(Ref& module);

// Plain import of `module`, bound under the same name.
bool import_module(PyObject* module);
// Import of `names` from `module`, each bound under its own name.
bool import_names(PyObject* module, std::initializer_list<PyObject*> names);
// The import routine: builtins.__import__(name, globals, {}, fromlist).
Ref import(PyObject* name, PyObject* fromlist);
// `clock` of the module bound as the global `time_name`, which this interpreter
// dropped: bound to that module's perf_counter when missing.
bool ensure_clock(PyObject* time_name, PyObject* clock_name);

// --- names --------------------------------------------------------------------

// Global-name lookup in a namespace object; a missing name raises NameError(name).
Ref lookup(PyObject* ns, PyObject* name);
// The same in the module and in the builtins module, reading their dictionaries
// directly where the attribute protocol would give the same answer.
Ref global(PyObject* name);
Ref builtin(PyObject* name);

// A module global that one call looks up at every use, as its statement does: the
// value found is remembered while the module's dictionary keeps its mark, so a lookup
// that a statement repeats is a comparison.
class GlobalName {
public:
    explicit GlobalName(PyObject* name) : name_(name) {}
    GlobalName(const GlobalName&) = delete;
    GlobalName& operator=(const GlobalName&) = delete;
    Ref get();
    // The value get() would give, borrowed, where the one remembered still stands;
    // null where get() has to look. Good until script code next runs.
    PyObject* peek() const {
        return dict_ != nullptr && Py_IS_TYPE(state().module, &PyModule_Type) &&
                       module_dict_mark(dict_).same(mark_)
                   ? value_
                   : nullptr;
    }

private:
    PyObject* name_;
    PyObject* dict_ = nullptr;  // the module's dictionary when the value was found there
    DictMark mark_;
    PyObject* value_ = nullptr;  // borrowed: the unchanged dictionary holds it
};

// A new list of floats.
Ref float_list(std::initializer_list<double> values);

// --- item access with an integer key ------------------------------------------

// o[i] and o[i] = value as the generic item protocol does them with the int i
// (PyObject_GetItem / PyObject_SetItem); an exact list or tuple with i in range is
// read or written directly, which is what the protocol would do there.
Ref item(PyObject* o, Py_ssize_t i);
bool set_item(PyObject* o, Py_ssize_t i, PyObject* value);

// A function with positional and keyword arguments, as a method table takes it.
inline PyCFunction with_keywords(PyObject* (*fn)(PyObject*, PyObject*, PyObject*)) {
    return reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(fn));
}

// --- the function frame ---------------------------------------------------------

// A module function running script code that may call it again counts as a level of
// the interpreter's recursion limit, as a Python function does: nesting without end
// is a RecursionError, raised as the nested call starts. The limit alone does not keep
// the C stack from running out (from 3.12 a Python function called from C counts as
// one level against many C frames, and the module's frames per level are the larger
// ones, sanitized builds' most of all), so a call that finds the thread's stack nearly
// used up is a RecursionError too. Every module function starts with one.
class Nesting {
public:
    // `dotted`: the function's name as its traceback entries show it.
    explicit Nesting(const char* dotted) : entered_(enter(dotted)) {}
    Nesting(const Nesting&) = delete;
    Nesting& operator=(const Nesting&) = delete;
    ~Nesting() {
        if (entered_ && !thread_ending()) Py_LeaveRecursiveCall();
    }
    explicit operator bool() const { return entered_; }

private:
    static bool enter(const char* dotted);
    bool entered_;
};

// A call of one module function, named as its traceback entries show it. Each
// statement reports its source line: the checks below take the error exit of that
// line (current position, traceback entry) and return false on failure.
class Frame {
public:
    explicit Frame(const char* dotted_name) : dotted_(dotted_name) {}

    bool ok(int line, bool success) { return success || fail(line); }
    bool ok(int line, const Num& v) { return v.ok() || fail(line); }
    bool ok(int line, const Ref& r) { return r || fail(line); }
    // A C status: 0 or more succeeds, less fails with the exception set.
    bool status(int line, int result) { return result >= 0 || fail(line); }
    bool ok(int line, int status) = delete;  // true means success here: see status()
    // out = value converted and held in single precision. A double is converted in
    // line: the statement's values then stay in registers.
    bool single(int line, float& out, const Num& value) {
        double d;
        if (!value.exact_double(d)) return single_generic(line, out, value);
        out = static_cast<float>(d);
        return true;
    }
    bool single_generic(int line, float& out, const Num& value);
    bool ok(int, PlainFloat) { return true; }
    bool single(int, float& out, PlainFloat value) {
        out = static_cast<float>(value.v);
        return true;
    }
    // out = the value of a condition a < b / a > b (see less, greater).
    bool test(int line, bool& out, int truth);

    // The error exit of `line`; returns false.
    bool fail(int line);

private:
    const char* dotted_;
};

// Adds a traceback entry for `dotted_name` at the current source position.
void add_traceback(const char* dotted_name);

// Adds a note (PyUnicode_FromFormat of the arguments) to the pending exception,
// whose message stays its own. Failing to make the note gives way to the exception.
void add_note(const char* format, ...);
// Puts the same text before the pending exception's message instead ("text: message"),
// for an exception whose message alone would not say where it arose.
void prefix_message(const char* format, ...);

// The positional-and-keyword arguments of a call, each held as an owned Num.
template <size_t N>
struct Args {
    Num v[N];
    // Parses with one "O" per argument; false with the interpreter's argument error.
    // An optional argument not given is held as a null object.
    bool parse(PyObject* args, PyObject* kw, const char* format, const char* const* keywords) {
        PyObject* raw[N] = {};
        if (!parse_into(args, kw, format, keywords, raw, std::make_index_sequence<N>{}))
            return false;
        for (size_t i = 0; i < N; ++i) v[i] = Num::of(raw[i]);
        return true;
    }
    // The same for a call through vectorcall (see args.h): the interpreter's parser
    // runs only for a call that does not simply give every argument once. `positional`:
    // how many may be given by position (those before the format's '$').
    bool parse(PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames, const char* format,
               const char* const* keywords, Py_ssize_t positional = N) {
        PyObject* raw[N];
        if (!args_detail::match(args, nargs, kwnames, keywords, raw, N, positional)) {
            Ref tuple, dict;
            return args_detail::pack(args, nargs, kwnames, tuple, dict) &&
                   parse(tuple.get(), dict.get(), format, keywords);
        }
        for (size_t i = 0; i < N; ++i) v[i] = Num::of(raw[i]);
        return true;
    }
    Num& operator[](size_t i) { return v[i]; }

private:
    template <size_t... I>
    static bool parse_into(PyObject* args, PyObject* kw, const char* format,
                           const char* const* keywords, PyObject** raw,
                           std::index_sequence<I...>) {
        return PyArg_ParseTupleAndKeywords(args, kw, format, const_cast<char**>(keywords),
                                           &raw[I]...) != 0;
    }
};

}  // namespace rt
