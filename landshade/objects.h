// Runs the pixel statements on interpreter objects, inside a function frame: every
// item and attribute read, lookup and call happens as the statements say, and the
// arithmetic is the generic arithmetic (native where only plain floats meet).
#pragma once
#include "calls.h"
#include "names.h"
#include "one_lane.h"

#include <new>
#include <vector>

namespace landshade {

class ObjectEval : public OneLane {
public:
    using Value = rt::Num;
    struct Pixel {
        rt::Num h;
        PyObject* normal;
        PyObject* dlight;
        PyObject* terrains;
    };
    // A looked-up callable and the name it was found under.
    struct Fn {
        rt::Ref obj;
        NameId id;
    };
    struct Contribution {
        rt::Num r, g, b, weight;
    };

    explicit ObjectEval(rt::Frame& f) : f_(f) {}

    bool ok(int line, const rt::Num& v) { return f_.ok(line, v); }
    bool ok(int line, const rt::Ref& r) { return f_.ok(line, r); }
    bool ok(int line, const Fn& fn) { return f_.ok(line, fn.obj); }
    bool single(int line, float& out, const rt::Num& v) { return f_.single(line, out, v); }
    bool test(int line, bool& out, int truth) { return f_.test(line, out, truth); }

    rt::Num item(PyObject* seq, Py_ssize_t i) { return rt::Num::steal(rt::item(seq, i)); }
    // seq[i] = seq[i]: the very object read is stored back.
    bool write_back(int line, PyObject* seq, Py_ssize_t i) {
        rt::Ref x = rt::item(seq, i);
        return f_.ok(line, x) && f_.ok(line, rt::set_item(seq, i, x.get()));
    }
    rt::Num attr(PyObject* t, NameId id) { return rt::Num::steal(PyObject_GetAttr(t, name(id))); }
    rt::Num integer(long v) { return rt::Num::steal(PyLong_FromLong(v)); }

    Fn global(NameId id) { return Fn{rt::global(name(id)), id}; }
    Fn builtin(NameId id) { return Fn{rt::builtin(name(id)), id}; }
    rt::Num call(const Fn& fn, const rt::Num& x) {
        switch (fn.id) {
            case n_cos: return rt::call_math(rt::MathFn::cos, fn.obj.get(), x);
            case n_sin: return rt::call_math(rt::MathFn::sin, fn.obj.get(), x);
            case n_sqrt: return rt::call_math(rt::MathFn::sqrt, fn.obj.get(), x);
            default: return rt::call(fn.obj.get(), x);
        }
    }
    template <class Step>
    rt::Num of_terrain(int, Step&& step) { return step(); }
    rt::Num dot(const Fn& fn, const rt::Num* a, const rt::Num* b) {
        return rt::call_dot(fn.obj.get(), a, b, 3);
    }

    // Iterates `terrains`; body(t) returns false on a failure it has reported.
    template <class Body>
    bool each_terrain(int line, PyObject* terrains, Body&& body) {
        rt::Ref it = rt::Ref::steal(PyObject_GetIter(terrains));
        if (!f_.ok(line, it)) return false;
        for (;;) {
            rt::Ref t = rt::Ref::steal(PyIter_Next(it.get()));
            if (!t) return !PyErr_Occurred() || f_.fail(line);
            if (!body(t.get())) return false;
        }
    }

    // The list of contributions is the function's own and nothing else refers to it,
    // so it is held here: an interpreter list would be within script code's reach
    // (through the collector), which could change it while it is gone through.
    using Contributions = std::vector<Contribution>;
    Contributions contribution_list() { return Contributions(); }
    bool ok(int, const Contributions&) { return true; }
    Contribution contribution(const rt::Num& r, const rt::Num& g, const rt::Num& b,
                              const rt::Num& weight) {
        return Contribution{r, g, b, weight};
    }
    bool ok(int, const Contribution&) { return true; }
    bool append(int line, Contributions& list, const Contribution& c) {
        try {
            list.push_back(c);
        } catch (const std::bad_alloc&) {
            PyErr_NoMemory();
            return f_.fail(line);
        }
        return true;
    }
    template <class Body>
    bool each_contribution(int, const Contributions& list, Body&& body) {
        for (const Contribution& c : list)
            if (!body(c)) return false;
        return true;
    }

private:
    rt::Frame& f_;
};

// c_MapPixel's statements on these arguments, reported under the frame's name.
PyObject* map_pixel_objects(rt::Frame& f, ObjectEval::Pixel& p);

}  // namespace landshade
