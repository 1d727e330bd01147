// The particle effects on arrays. A call checks every buffer, converts pfrin and
// mainpos, calls time.clock() once, and then treats all n particles as one batch of
// the object functions: the radial gather (unit directions) for every particle, then
// the effect's update rule for every particle. The buffers are written only once no
// particle can fail any more, so a failing particle leaves every buffer as it was.
//
// random() values come from the module global `random` (draws None), called as the
// object functions call it, or from the draws buffer. With a draws buffer the rules'
// arithmetic is native wherever the builtin `float` is the float type and the clock
// value a float or int: the interpreter lock is then released and, unless a particle
// needs the interpreter after all (needs_interpreter), the particles go straight from
// the buffers into them, large arrays on worker threads.
#include "arrays.h"

#include "array_arguments.h"
#include "array_passes.h"
#include "internals.h"
#include "without_lock.h"

#include <algorithm>
#include <atomic>
#include <cfloat>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <functional>
#include <memory>
#include <new>
#include <type_traits>
#include <utility>

namespace emberfx {

namespace {

using namespace arrays;

// The index of the failing particle, added to the pending exception: in the message
// of the rules' arithmetic errors (a zero distance or lifetime), as a note on others.
bool name_particle(Py_ssize_t k) {
    PyObject* type = PyErr_Occurred();
    if (type == PyExc_ZeroDivisionError || type == PyExc_OverflowError)
        rt::prefix_message("particle %zd", k);
    else
        rt::add_note("particle %zd", k);
    return false;
}

// The builtin `float` known to be the float type: float() of a double is the double,
// in line where the rules' operands are native; anything else as rt::call does it.
struct FloatType {
    using Number = rt::Num;
    rt::Num builtin_float(const rt::Num& x) const {
        double v;
        if (x.exact_double(v)) return v;
        return rt::call(reinterpret_cast<PyObject*>(&PyFloat_Type), x);
    }
};

void seek(CallRandom&, Py_ssize_t) {}
template <class Float>
void seek(Drawn<Float>& d, Py_ssize_t k) {
    d.seek(k);
}
void end_draws(CallRandom& d) { d.end_draws(); }
template <class Float>
void end_draws(Drawn<Float>&) {}

// Whether a signal's handler raised, checked a batch of the object functions at a
// time: the interpreter lock is held for the whole loop, so Ctrl-C is seen nowhere else.
bool interrupted(rt::Frame& f, int line, Py_ssize_t k) {
    if (k == 0 || k % batch_capacity != 0 || PyErr_CheckSignals() == 0) return false;
    f.fail(line);
    return true;
}

// The radial gather's unit directions, then the update rule, for every particle of
// `in`, into `out`, under the interpreter lock.
template <class Effect, class Draw>
bool move_under_lock(Step<Draw>& s, Py_ssize_t n, Particle* in, Moved* out, int interrupted_line) {
    if constexpr (is_radial<Effect>) {
        rt::Num distance;  // the gather's object local
        for (Py_ssize_t k = 0; k < n; ++k) {
            if (interrupted(s.frame, interrupted_line, k)) return false;
            if (!unit_direction(s.frame, Effect::gather, s.draw, in[k].dir, distance))
                return name_particle(k);
        }
    }
    for (Py_ssize_t k = 0; k < n; ++k) {
        if (interrupted(s.frame, interrupted_line, k)) return false;
        seek(s.draw, k);
        bool updated = Effect::update(s, in[k], out[k]);
        end_draws(s.draw);
        if (!updated) return name_particle(k);
    }
    return true;
}

// The clock of a rule that does not read it (fire and smoke): a rule that did would
// not compile on it.
struct UnreadClock {};

// The clock value as a double where the rules' arithmetic on it is native anyway: an
// exact float, or an exact int that converts (the same conversion as the arithmetic's).
bool native_clock(const rt::Num& clock, rt::Num& out) {
    double x;
    if (clock.exact_double(x)) {
        out = x;
        return true;
    }
    if (!PyLong_CheckExact(clock.object())) return false;
    x = PyLong_AsDouble(clock.object());
    if (x == -1.0 && PyErr_Occurred()) {
        PyErr_Clear();  // the rule reports it, under its own line
        return false;
    }
    out = x;
    return true;
}

bool float_is_the_type() {
    rt::Ref float_fn = rt::builtin(name(n_float));
    if (!float_fn) PyErr_Clear();  // the rule reports a missing float where it needs one
    return float_fn.get() == reinterpret_cast<PyObject*>(&PyFloat_Type);
}

// The effect on every particle with the rules reading random() values from `draw`.
// With draws from the buffer and the float type, without the interpreter lock where
// no particle needs the interpreter; otherwise into storage of the call, committed
// once every particle has succeeded.
template <class Effect, class Draw>
bool recalc_all(Step<Draw>& s, const ArrayBuffers& b, const float (&main)[3], const ArrayLines& lines) {
    constexpr bool radial = is_radial<Effect>;
    constexpr bool writes_size = Array<Effect>::writes_size;
    const FieldMemory c(b);
    if constexpr (std::is_same_v<Draw, Drawn<FloatType>>) {
        if (!aliased(b, writes_size)) {
            // Where no particle can fail, with a plain clock, the rules need not check.
            Drawn<PlainFloatType> draw{{}, s.draw.draws, 0};
            bool moved = false;
            double clock;
            if constexpr (!radial) {
                UnreadClock unread;
                LockFree<UnreadClock> plain{s.frame, s.interval, unread, draw};
                if (!rt::without_lock([&] { move_in_place<Effect>(plain, c, main); }))
                    return s.frame.fail(lines.storage);
                return true;
            } else if (s.clock.exact_double(clock)) {
                rt::PlainFloat plain_clock = clock;
                LockFree<rt::PlainFloat> plain{s.frame, s.interval, plain_clock, draw};
                if (!rt::without_lock([&] { moved = move_radial_in_place<Effect>(plain, c, main); }))
                    return s.frame.fail(lines.storage);
                if (moved) return true;
            }
        }
    }
    std::unique_ptr<Particle[]> in(new (std::nothrow) Particle[b.n]);
    std::unique_ptr<Moved[]> out(new (std::nothrow) Moved[b.n]);
    if (!in || !out) {
        PyErr_NoMemory();
        return s.frame.fail(lines.storage);
    }
    // Copying many particles takes a while too (the storage's pages are touched first
    // here): a pending signal ends the call before anything is written.
    for (Py_ssize_t k = 0; k < b.n; ++k) {
        if (interrupted(s.frame, lines.interrupted, k)) return false;
        in[k] = read_particle(c, main, radial, k);
    }
    if (!move_under_lock<Effect>(s, b.n, in.get(), out.get(), lines.interrupted)) return false;
    for (Py_ssize_t k = 0; k < b.n; ++k) write_particle(c, writes_size, k, out[k]);
    return true;
}

template <class Effect>
PyObject* recalc_arrays(PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    using A = Array<Effect>;
    constexpr bool radial = is_radial<Effect>;
    constexpr size_t count = radial ? 8 : 7;
    rt::Args<count> a;
    if (!a.parse(args, nargs, kwnames, A::format, radial ? radial_keywords : plain_keywords))
        return nullptr;
    PyObject* obj[count];
    for (size_t i = 0; i < count; ++i) obj[i] = a[i].object();
    rt::Nesting nesting(A::dotted);
    if (!nesting) return nullptr;
    rt::Frame f(A::dotted);
    PyObject* draws = obj[count - 1] == nullptr ? Py_None : obj[count - 1];

    ArrayBuffers b;
    if (!b.take(f, A::lines, A::name, A::writes_size, obj, draws)) return nullptr;
    float interval;
    if (!f.single(Effect::lines.pfrin, interval, a[5])) return nullptr;
    float main[3] = {0.0f, 0.0f, 0.0f};
    if constexpr (radial)
        if (!convert_main(f, Effect::gather.main, obj[6], main)) return nullptr;
    rt::Num clock = clock_value();
    if (!f.ok(Effect::lines.clock, clock)) return nullptr;

    bool done;
    if (draws == Py_None) {
        CallRandom draw;
        Step<CallRandom> s{f, interval, clock, draw};
        done = recalc_all<Effect>(s, b, main, A::lines);
    } else {
        rt::Num native;  // the clock value, where it is a double
        if (!radial || (float_is_the_type() && native_clock(clock, native))) {
            Drawn<FloatType> draw{{}, b.draws.data<char>(), 0};
            Step<Drawn<FloatType>> s{f, interval, radial ? native : clock, draw};
            done = recalc_all<Effect>(s, b, main, A::lines);
        } else {
            Drawn<LookupFloat> draw{{}, b.draws.data<char>(), 0};
            Step<Drawn<LookupFloat>> s{f, interval, clock, draw};
            done = recalc_all<Effect>(s, b, main, A::lines);
        }
    }
    if (!done) return nullptr;
    Py_RETURN_NONE;
}

}  // namespace

PyObject* c_particleArrayFire_recalc(PyObject*, PyObject* const* args, Py_ssize_t nargs,
                                    PyObject* kwnames) {
    return recalc_arrays<Fire>(args, nargs, kwnames);
}

PyObject* c_particleArraySmoke_recalc(PyObject*, PyObject* const* args, Py_ssize_t nargs,
                                    PyObject* kwnames) {
    return recalc_arrays<Smoke>(args, nargs, kwnames);
}

PyObject* c_particleArrayExplosion_recalc(PyObject*, PyObject* const* args, Py_ssize_t nargs,
                                    PyObject* kwnames) {
    return recalc_arrays<Explosion>(args, nargs, kwnames);
}

PyObject* c_particleArrayBlood_recalc(PyObject*, PyObject* const* args, Py_ssize_t nargs,
                                    PyObject* kwnames) {
    return recalc_arrays<Blood>(args, nargs, kwnames);
}

}  // namespace emberfx
