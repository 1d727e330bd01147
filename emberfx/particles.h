// The recalculation frame that the four particle effects share: argument
// conversion, the clock call, the gather loop, the update loop and the write-back
// loop, in batches of at most 1000 particles, the batch size of the functions these
// replace.
//
// An effect plugs in a traits struct:
//   dotted, format, keywords  its dotted name and argument parsing
//   lines                   Lines: the frame's own statements
//   Gather, gather          how a particle object becomes a Particle, with its lines
//   update(step, p, out)    the update rule: a function of one Particle, the frame
//                           interval, the clock value and the random() draws, so that
//                           other callers (arrays of particles) reuse it unchanged
#pragma once
#include "calls.h"
#include "names.h"

#include <cstddef>
#include <memory>

namespace emberfx {

// Capacity of the working arrays: particles per batch.
constexpr int batch_capacity = 1000;

struct Vec3 {
    float x, y, z;
};

// One particle's working values, as the gather loop leaves them (single precision).
struct Particle {
    Vec3 pos;  // old position
    float speed, lifetime, createtime, size;
    Vec3 dir;  // unit vector from the main position (explosion and blood only)
};

// What the update rule makes of a particle: the new position and size.
struct Moved {
    Vec3 pos;
    float size;
};

// The move every effect makes, per axis: (drift + offset) × speed × frame interval
// + old position, left to right in double precision, stored in single precision.
inline Vec3 advance(const Particle& p, float interval, Vec3 drift, Vec3 offset) {
    auto axis = [&](float d, float o, float old) {
        return float((double(d) + o) * p.speed * interval + old);
    };
    return {axis(drift.x, offset.x, p.pos.x), axis(drift.y, offset.y, p.pos.y),
            axis(drift.z, offset.z, p.pos.z)};
}

// Where an update rule works: the error exits of its statements, the frame interval,
// the clock value (an object, used as the clock call returned it) and the source of
// random() results: `draw()` gives the next one as a Num, failed on error. The same
// source calls the builtin `float`, so that arrays of particles can do both natively.
template <class Draw, class Clock = typename Draw::Number>
struct Step {
    using Number = typename Draw::Number;
    rt::Frame& frame;
    float interval;
    const Clock& clock;
    Draw& draw;

    Number builtin_float(const Number& x) const { return draw.builtin_float(x); }
};

// The builtin `float` as the object functions call it: looked up at every use.
struct LookupFloat {
    using Number = rt::Num;
    rt::Num builtin_float(const rt::Num& x) const;
};

// The object functions' draw: look the module global `random` up and call it. The
// draws of one particle's update are a run (rt::RandomCalls): the frame ends it after
// each update, and the builtin `float` ends it before it is called.
struct CallRandom : LookupFloat {
    rt::Num operator()() { return calls_(random_); }
    rt::Num builtin_float(const rt::Num& x) const {
        calls_.end();
        return LookupFloat::builtin_float(x);
    }
    void end_draws() { calls_.end(); }

private:
    rt::GlobalName random_{name(n_random)};
    mutable rt::RandomCalls calls_;  // ended by builtin_float, which is const as Step's
};

// Source lines of the frame's own statements. These numbers, with each effect's in
// effects.h, are the traceback contract: a failing statement's traceback entry is
// emberfx.cpp at the line of the statement it stands for in the functions these
// replace, which scripts and tests compare; they never change with this code.
struct Lines {
    int pfrin;     // conversion of the frame interval
    int clock;     // time.clock()
    int iterate;   // getting the iterator of ps, and an error while iterating
    int store[4];  // write-back: posV items 0, 1, 2, then size
};

// --- gather loops ---------------------------------------------------------------

// Fire and smoke: posV items 0, 1, 2, speed, lifetime, createtime, size, each
// converted, in this order.
struct UndirectedGather {
    static constexpr std::size_t arg_count = 2;  // ps, pfrin
    struct Lines {
        int pos[3], speed, lifetime, createtime, size;
    };

    explicit UndirectedGather(const Lines& lines) : lines_(lines) {}
    bool setup(rt::Frame&, const rt::Num*) { return true; }
    bool operator()(rt::Frame& f, PyObject* particle, Particle& out);

private:
    const Lines& lines_;
};

// Explosion and blood (step for step the same): the main position
// converted once; per particle the position, lifetime and createtime, the direction
// from the main position made a unit vector through the builtin `float` and generic
// power and division, then speed, lifetime, createtime (read again) and size.
struct RadialGather {
    static constexpr std::size_t arg_count = 3;  // ps, pfrin, mainpos
    struct Lines {
        int main[3];
        int pos[3], lifetime, createtime;
        int diff[3];
        int squares;  // the sum of squares: native, it cannot fail (no float object yet)
        int root, unit[3];
        int speed, lifetime_again, createtime_again, size;
    };

    explicit RadialGather(const Lines& lines) : lines_(lines) {}
    bool setup(rt::Frame& f, const rt::Num* args);  // converts args[2], mainpos
    bool operator()(rt::Frame& f, PyObject* particle, Particle& out);

private:
    const Lines& lines_;
    float main_[3] = {0.0f, 0.0f, 0.0f};
    rt::Num distance_;  // the object local `distance`, an object local, as the rule keeps it
};

// mainpos items 0, 1, 2, each converted at its line.
bool convert_main(rt::Frame& f, const int (&lines)[3], PyObject* mainpos, float (&main)[3]);

// Each component of the offset d widened and squared (exact in double), summed left
// to right.
inline double sum_of_squares(const Vec3& d) {
    return double(d.x) * d.x + double(d.y) * d.y + double(d.z) * d.z;
}

// The unit vector of the radial gather: distance = float(squares ** 0.5), then d
// divided by it. `calls` provides the builtin `float`; `distance` is the object local.
template <class Calls, class N>
bool unit_direction(rt::Frame& f, const RadialGather::Lines& l, const Calls& calls, Vec3& d,
                    N& distance) {
    distance = sum_of_squares(d);
    distance = calls.builtin_float(rt::power(distance, N(0.5)));
    if (!f.ok(l.root, distance)) return false;
    return f.single(l.unit[0], d.x, N(double(d.x)) / distance) &&
           f.single(l.unit[1], d.y, N(double(d.y)) / distance) &&
           f.single(l.unit[2], d.z, N(double(d.z)) / distance);
}

// --- the frame's interpreter steps --------------------------------------------------

// time.clock(): the module global `time`, its attribute `clock`, called with nothing.
rt::Num clock_value();
// The four write-back statements for the particle ps[index].
bool write_back(rt::Frame& f, const int (&lines)[4], PyObject* ps, Py_ssize_t index,
                const Moved& m);

// The working arrays of one call. They are tens of kilobytes, and a script's clock or
// random may call an effect again, nesting calls as deep as the interpreter's
// recursion limit allows: on the C stack that would overflow it long before the
// limit. So a call borrows them from a small per-thread pool instead, which in steady
// state hands them out without allocating. Two blocks, so that a sanitizer sees an
// index past either array's end.
class WorkingArrays {
public:
    WorkingArrays();  // ok() false with MemoryError set when none could be made
    ~WorkingArrays();
    WorkingArrays(const WorkingArrays&) = delete;
    WorkingArrays& operator=(const WorkingArrays&) = delete;

    bool ok() const { return in != nullptr && out != nullptr; }
    std::unique_ptr<Particle[]> in;
    std::unique_ptr<Moved[]> out;
};

// --- the frame ------------------------------------------------------------------------

template <class Effect>
PyObject* recalc(PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    using Gather = typename Effect::Gather;
    constexpr const Lines& lines = Effect::lines;

    rt::Args<Gather::arg_count> a;
    if (!a.parse(args, nargs, kwnames, Effect::format, Effect::keywords)) return nullptr;
    rt::Nesting nesting(Effect::dotted);
    if (!nesting) return nullptr;
    rt::Frame f(Effect::dotted);
    PyObject* ps = a[0].object();
    // The working arrays: storage of the call, filled from index 0 for each batch.
    // Running out of memory for them is reported under the call's first statement.
    WorkingArrays arrays;
    if (!arrays.ok()) {
        f.fail(lines.pfrin);
        return nullptr;
    }
    Particle* in = arrays.in.get();
    Moved* out = arrays.out.get();

    float interval;
    if (!f.single(lines.pfrin, interval, a[1])) return nullptr;
    Gather gather(Effect::gather);
    if (!gather.setup(f, a.v)) return nullptr;
    rt::Num clock = clock_value();
    if (!f.ok(lines.clock, clock)) return nullptr;

    CallRandom draw;
    Step<CallRandom> step{f, interval, clock, draw};

    // Update loop and write-back loop of a batch of n particles, the first of which
    // is item `first` of ps.
    auto finish_batch = [&](Py_ssize_t first, int n) {
        for (int j = 0; j <= n - 1; ++j) {
            bool updated = Effect::update(step, in[j], out[j]);
            draw.end_draws();
            if (!updated) return false;
        }
        for (int j = 0; j <= n - 1; ++j)
            if (!write_back(f, lines.store, ps, first + j, out[j])) return false;
        return true;
    };

    rt::Ref iterator = rt::Ref::steal(PyObject_GetIter(ps));
    if (!f.ok(lines.iterate, iterator)) return nullptr;
    rt::Ref particle;  // the current particle
    Py_ssize_t first = 0;
    int n = 0;
    // A full batch is finished only once the next particle exists, so that up to
    // 1000 particles everything happens exactly as with one set of arrays.
    while ((particle = rt::Ref::steal(PyIter_Next(iterator.get())))) {
        if (n == batch_capacity) {
            // The lock is held throughout: a signal's handler runs between batches.
            if (PyErr_CheckSignals() < 0) {
                f.fail(lines.iterate);
                return nullptr;
            }
            if (!finish_batch(first, n)) return nullptr;
            first += n;
            n = 0;
        }
        if (!gather(f, particle.get(), in[n])) return nullptr;
        ++n;
    }
    if (PyErr_Occurred()) {
        f.fail(lines.iterate);
        return nullptr;
    }
    iterator.reset();
    if (!finish_batch(first, n)) return nullptr;
    return Py_NewRef(ps);
}

}  // namespace emberfx
