// Attribute reads and stores of a module's names on instances of plain classes,
// done as the interpreter's own specialised instructions do them: for the class last
// seen, while its version tag is unchanged, a name the class does not define is read
// from (or replaced in) the instance's values at the index its shared keys gave, or
// from the instance's own dictionary at the entry whose key is that very name.
//
// A class qualifies for a name when it uses the generic attribute protocol (no
// __getattribute__, __getattr__ or __setattr__ of its own) and no class of its method
// resolution order defines the name (no property, no slot, no default). Any change to
// the class or its bases gives it a new version tag, so a remembered verdict never
// outlives what it was made of. For one instance the attribute must be where it is
// looked for (not deleted, not moved by a replaced __dict__, a dict subclass's
// dictionary is the protocol's). Whatever fails takes the attribute protocol, so a
// script sees no difference; without the layouts (internals.h) everything does.
#pragma once
#include "internals.h"
#include "ref.h"

#include <cstddef>
#include <cstdint>

namespace rt {

// Where the instances of one class hold K of their attributes: made by
// InstanceAttributes::places, for that class while its version tag stands.
template <std::size_t K>
struct ValuePlaces {
    PyTypeObject* type = nullptr;  // compared by address only: the tag is unique
    unsigned int version = 0;
    int32_t key[K] = {};
    int32_t top = 0;  // the largest key
};

// The attribute protocol's answer without asking it, where that is certain: Slots
// are the caller's numbering of its names (0 to N-1), each always asked for with
// the same interned name.
template <std::size_t N>
class InstanceAttributes {
public:
    // o.name, a new reference; null with the exception set on failure.
    __attribute__((always_inline)) Ref get(PyObject* o, std::size_t slot, PyObject* name) {
#ifdef RT_INSTANCE_VALUES
        Slot& s = read_[slot];
        if (known(o, s))
            if (PyObject* v = held(o, s, name)) return Ref::borrow(v);
        return get_slowly(o, s, name);
#else
        (void)slot;
        return Ref::steal(PyObject_GetAttr(o, name));
#endif
    }

    // o.name where the class is known plain and the instance holds it, borrowed, read
    // without the protocol; null where only the protocol can tell (nothing is asked
    // then, and nothing raised).
    __attribute__((always_inline)) PyObject* peek(PyObject* o, std::size_t slot, PyObject* name) {
#ifdef RT_INSTANCE_VALUES
        const Slot& s = read_[slot];
        return known(o, s) ? held(o, s, name) : nullptr;
#else
        (void)o, (void)slot, (void)name;
        return nullptr;
#endif
    }

    // peek for several names at once, false unless every one is found: the class is
    // asked about once, and where the instance keeps a dictionary, it is found once.
    template <std::size_t K>
    __attribute__((always_inline)) bool peek_all(PyObject* o, const std::size_t (&slots)[K],
                                                 PyObject* const (&names)[K], PyObject* (&out)[K]) {
#ifdef RT_INSTANCE_VALUES
        PyTypeObject* type = Py_TYPE(o);
        if (type != type_ || type_version(type) != version_) return false;
        for (std::size_t i = 0; i < K; ++i) {
            const Slot& s = read_[slots[i]];
            if (s.verdict != Verdict::plain || (out[i] = held(o, s, names[i])) == nullptr) return false;
        }
        return true;
#else
        (void)o, (void)slots, (void)names, (void)out;
        return false;
#endif
    }

    // The same, the class judged first where it was not yet: by lookups in the class,
    // as the protocol's own would make them. Those lookups compare the name with the
    // classes' keys, and a key of a str subclass answers with script code: find() can
    // run script code (which may change or free anything the caller holds borrowed).
    PyObject* find(PyObject* o, std::size_t slot, PyObject* name) {
#ifdef RT_INSTANCE_VALUES
        Slot& s = read_[slot];
        if (known(o, s))
            if (PyObject* v = held(o, s, name)) return v;
        return find_slowly(o, s, name);
#else
        (void)o, (void)slot, (void)name;
        return nullptr;
#endif
    }

    // The indices among the values of the class adopted of the names of `slots`, each
    // settled plain by find and one of the class's shared keys, where o, of that class,
    // holds its attributes in its values; false otherwise (the places are then of no
    // class).
    template <class SlotId, std::size_t K>
    bool places(PyObject* o, const SlotId (&slots)[K], ValuePlaces<K>& out) const {
        out.type = nullptr;
#ifdef RT_INSTANCE_VALUES
        if (type_ == nullptr || Py_TYPE(o) != type_) return false;
        out.top = 0;
        for (std::size_t i = 0; i < K; ++i) {
            const Slot& s = read_[static_cast<std::size_t>(slots[i])];
            if (s.verdict != Verdict::plain || s.key < 0) return false;
            out.key[i] = s.key;
            if (s.key > out.top) out.top = s.key;
        }
        if (internals::values_for_read(o, out.top) == nullptr) return false;
        out.type = type_;
        out.version = version_;
        return true;
#else
        (void)o;
        return false;
#endif
    }

    // True when o, of the class and version the places were found for, holds exactly
    // expected[i] at each place: the protocol would read those very objects, so a cache
    // holding the objects it found is still good, also where a store into the values
    // marks no dictionary (internals.h). False where that cannot be told so.
    template <std::size_t K>
    static bool holds(PyObject* o, const ValuePlaces<K>& at, PyObject* const* expected) {
#ifdef RT_INSTANCE_VALUES
        PyTypeObject* type = Py_TYPE(o);
        if (type != at.type || type_version(type) != at.version) return false;
        PyObject** values = internals::values_for_read(o, at.top);
        if (values == nullptr) return false;
        bool same = true;
        for (std::size_t i = 0; i < K; ++i) same &= values[at.key[i]] == expected[i];
        return same;
#else
        (void)o, (void)at, (void)expected;
        return false;
#endif
    }

    // o.name = value; false with the exception set on failure.
    __attribute__((always_inline)) bool set(PyObject* o, std::size_t slot, PyObject* name,
                                            PyObject* value) {
#ifdef RT_INSTANCE_VALUES
        Slot& s = write_[slot];
        if (known(o, s))
            if (int done = store_held(o, s, name, value)) return done > 0;
        return set_slowly(o, s, name, value);
#else
        (void)slot;
        return PyObject_SetAttr(o, name, value) == 0;
#endif
    }

    // o.name = a new float of value v, made by giving that value to the float o holds
    // as o.name where nothing else holds it (rt::refill_float): the store the
    // protocol would make, as the class is known to leave stores to the protocol.
    // False where that cannot be done so (nothing done then; the caller stores).
    __attribute__((always_inline)) bool refill_float(PyObject* o, std::size_t slot, PyObject* name,
                                                     double v) {
#ifdef RT_INSTANCE_VALUES
        const Slot& s = write_[slot];
        if (!known(o, s)) return false;
        PyObject* held_value = held(o, s, name);
        return held_value != nullptr && rt::refill_float(held_value, v);
#else
        (void)o, (void)slot, (void)name, (void)v;
        return false;
#endif
    }

private:
#ifdef RT_INSTANCE_VALUES
    // Per slot and direction, for the class adopted: whether the name qualifies, its
    // index among the shared keys (-1: not one of them yet), and the entry where
    // instances' own dictionaries last held it.
    enum class Verdict : uint8_t { unknown, generic, plain };
    struct Slot {
        Verdict verdict = Verdict::unknown;
        int32_t key = -1;
        Py_ssize_t keys_seen = 0;  // the shared keys' count when `key` was sought
        Py_ssize_t hint = 0;
    };

    // The common case, in line: the class adopted, unchanged, and the name plain.
    bool known(PyObject* o, const Slot& s) const {
        PyTypeObject* type = Py_TYPE(o);
        return type == type_ && type_version(type) == version_ && s.verdict == Verdict::plain;
    }

    // The value held in the instance's values or its own dictionary, borrowed; null
    // when it is in neither (the protocol decides then).
    static PyObject* held(PyObject* o, const Slot& s, PyObject* name) {
        if (s.key >= 0) {
            PyObject** values = internals::values_for_read(o, s.key);
            if (values != nullptr && values[s.key] != nullptr) return values[s.key];
        }
        PyObject* dict = internals::managed_dict(o);
        if (dict == nullptr || !PyDict_CheckExact(dict)) return nullptr;
        return internals::dict_value_at(dict, s.hint, name);
    }

    // Replaces the value held in the instance's values (not a new key: that would
    // also have to enter the insertion order, which the protocol keeps).
    static bool replace(PyObject* o, const Slot& s, PyObject* value) {
        if (s.key < 0) return false;
        PyObject** values = internals::values_for_store(o, s.key);
        if (values == nullptr || values[s.key] == nullptr) return false;
        PyObject* old = values[s.key];
        values[s.key] = Py_NewRef(value);
        Py_DECREF(old);  // last, as the protocol does: a finaliser sees the new value
        return true;
    }

    // The store where the instance holds its attributes: its values, or its own
    // dictionary, into which the protocol would store just so. 1 done, -1 failed
    // (the exception set), 0 where neither holds the name.
    static int store_held(PyObject* o, const Slot& s, PyObject* name, PyObject* value) {
        if (replace(o, s, value)) return 1;
        PyObject* dict = internals::managed_dict(o);
        if (dict == nullptr || !PyDict_CheckExact(dict)) return 0;
        return PyDict_SetItem(dict, name, value) == 0 ? 1 : -1;
    }

    Ref __attribute__((noinline)) get_slowly(PyObject* o, Slot& s, PyObject* name) {
        if (PyObject* v = find_slowly(o, s, name)) return Ref::borrow(v);
        return Ref::steal(PyObject_GetAttr(o, name));
    }

    PyObject* find_slowly(PyObject* o, Slot& s, PyObject* name) {
        if (!qualifies(o, s, name, false)) return nullptr;
        if (PyObject* v = held(o, s, name)) return v;
        // Held in the instance's own dictionary at another entry, perhaps.
        PyObject* dict = internals::managed_dict(o);
        if (dict != nullptr && PyDict_CheckExact(dict)) {
            s.hint = internals::dict_hint(dict, name);
            if (PyObject* v = internals::dict_value_at(dict, s.hint, name)) return v;
        }
        recheck_key(Py_TYPE(o), s, name);
        return nullptr;
    }

    bool __attribute__((noinline)) set_slowly(PyObject* o, Slot& s, PyObject* name, PyObject* value) {
        if (qualifies(o, s, name, true)) {
            // Where the instance's own dictionary holds the name: its entry, so that
            // refill_float finds the value there.
            PyObject* dict = internals::managed_dict(o);
            if (dict != nullptr && PyDict_CheckExact(dict) &&
                internals::dict_value_at(dict, s.hint, name) == nullptr)
                s.hint = internals::dict_hint(dict, name);
            if (int done = store_held(o, s, name, value)) return done > 0;
            recheck_key(Py_TYPE(o), s, name);
        }
        return PyObject_SetAttr(o, name, value) == 0;
    }

    bool qualifies(PyObject* o, Slot& s, PyObject* name, bool store) {
        PyTypeObject* type = Py_TYPE(o);
        if ((type != type_ || type_version(type) != version_) && !adopt(type, name)) return false;
        if (s.verdict == Verdict::unknown) settle(type, s, name, store);
        return s.verdict == Verdict::plain;
    }

    // Instances may add keys to the shared keys later: sought again once they grew.
    static void recheck_key(PyTypeObject* type, Slot& s, PyObject* name) {
        if (s.key < 0 && internals::shared_key_count(type) != s.keys_seen) find_key(type, s, name);
    }

    // A new class, or a changed one: every verdict is made again as it is needed.
    bool adopt(PyTypeObject* type, PyObject* name) {
        type_ = nullptr;
        version_ = 0;
        for (std::size_t i = 0; i < N; ++i) read_[i] = write_[i] = Slot{};
        if (!internals::has_values_layout(type)) return false;
        // A lookup in the class gives it a version tag where it has none.
        if (type_version(type) == 0) (void)type_defines(type, name);
        if (type_version(type) == 0) return false;
        type_ = type;
        version_ = type_version(type);
        return true;
    }

    void settle(PyTypeObject* type, Slot& s, PyObject* name, bool store) {
        s.verdict = Verdict::generic;
        bool generic_protocol = store ? type->tp_setattro == PyObject_GenericSetAttr
                                      : type->tp_getattro == PyObject_GenericGetAttr;
        if (!generic_protocol || !PyUnicode_CheckExact(name)) return;
        // A class attribute of the name leaves it to the protocol, as the interpreter's
        // specialised reads do: its type may be given a __set__ later, which would not
        // change this class's version tag. The lookup compares the name with the keys of
        // the classes' dictionaries, which a key of a str subclass may answer with
        // script code: a class changed meanwhile is not trusted.
        bool defined = type_defines(type, name);
        if (type_version(type) != version_) {
            type_ = nullptr;
            version_ = 0;
            return;
        }
        if (defined) return;
        s.verdict = Verdict::plain;
        find_key(type, s, name);
    }

    static void find_key(PyTypeObject* type, Slot& s, PyObject* name) {
        Py_ssize_t index = internals::shared_key_index(type, name);
        s.key = index >= 0 && index <= INT32_MAX ? static_cast<int32_t>(index) : -1;
        s.keys_seen = internals::shared_key_count(type);
    }

    PyTypeObject* type_ = nullptr;  // compared by address only: the tag is unique
    unsigned int version_ = 0;
    Slot read_[N], write_[N];
#endif
};

}  // namespace rt
