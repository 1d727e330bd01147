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

#include "buffers.h"
#include "effects.h"
#include "internals.h"
#include "without_lock.h"
#include "workers.h"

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

// Source lines of an array function's own statements; the shared ones (pfrin,
// mainpos, the clock call, the radial gather and the update rule) report the lines
// of the effect's object function. The array functions have no statements of their
// own in the functions replaced, so theirs lie past the end of that file (lines 301
// on), ten to a function in the order fire, smoke, explosion, blood: 301 + 10 k is
// the pos check, then one line each, in ArrayLines' order. Part of the traceback
// contract as the object functions' lines are (particles.h).
struct ArrayLines {
    int pos, speed, lifetime, createtime, size, draws;  // the buffer checks
    int storage;                                        // the call's working storage
    int interrupted;  // the particles' loop, where a signal's exception ends the call
};

template <class Effect>
struct Array;

template <>
struct Array<Fire> {
    static constexpr const char* name = "c_particleArrayFire_recalc";
    static constexpr const char* dotted = "emberfx.c_particleArrayFire_recalc";
    static constexpr const char* format = "OOOOOO|O:c_particleArrayFire_recalc";
    static constexpr ArrayLines lines = {301, 302, 303, 304, 305, 306, 307, 308};
    static constexpr bool writes_size = true;
};

template <>
struct Array<Smoke> {
    static constexpr const char* name = "c_particleArraySmoke_recalc";
    static constexpr const char* dotted = "emberfx.c_particleArraySmoke_recalc";
    static constexpr const char* format = "OOOOOO|O:c_particleArraySmoke_recalc";
    static constexpr ArrayLines lines = {311, 312, 313, 314, 315, 316, 317, 318};
    static constexpr bool writes_size = true;
};

template <>
struct Array<Explosion> {
    static constexpr const char* name = "c_particleArrayExplosion_recalc";
    static constexpr const char* dotted = "emberfx.c_particleArrayExplosion_recalc";
    static constexpr const char* format = "OOOOOOO|O:c_particleArrayExplosion_recalc";
    static constexpr ArrayLines lines = {321, 322, 323, 324, 325, 326, 327, 328};
    static constexpr bool writes_size = true;
};

template <>
struct Array<Blood> {
    static constexpr const char* name = "c_particleArrayBlood_recalc";
    static constexpr const char* dotted = "emberfx.c_particleArrayBlood_recalc";
    static constexpr const char* format = "OOOOOOO|O:c_particleArrayBlood_recalc";
    static constexpr ArrayLines lines = {331, 332, 333, 334, 335, 336, 337, 338};
    static constexpr bool writes_size = false;  // blood keeps the sizes
};

template <class Effect>
constexpr bool is_radial = std::is_same_v<typename Effect::Gather, RadialGather>;

const char* const plain_keywords[] = {"pos",  "speed", "lifetime", "createtime",
                                      "size", "pfrin", "draws",    nullptr};
const char* const radial_keywords[] = {"pos",   "speed",   "lifetime", "createtime", "size",
                                       "pfrin", "mainpos", "draws",    nullptr};

// --- buffers -------------------------------------------------------------------

// The spec of one field's buffer: C-contiguous float32 items, one a particle (or,
// with `last` 3, three), as many rows as pos; read by the loops wherever they lie.
constexpr rt::BufferSpec field(const char* fn, const char* what, unsigned kind = rt::float32,
                               Py_ssize_t last = 0) {
    return rt::BufferSpec{fn, what}
        .holding(kind)
        .shaped(last == 0 ? "(n,)" : "(n, 3)", last)
        .rows_of("'pos'")
        .when_misaligned(rt::Misaligned::read_in_place);
}

// The buffers of one call; draws holds nothing when the argument is None.
struct Fields {
    rt::Buffer pos, speed, lifetime, createtime, size, draws;
    Py_ssize_t n = -1;

    bool take_all(rt::Frame& f, const ArrayLines& l, const char* fn, bool writes_size,
                  PyObject* const* obj, PyObject* draws_obj) {
        constexpr auto write = rt::Access::write;
        const rt::BufferSpec size_spec = field(fn, "argument 'size'");
        return f.ok(l.pos, rt::take_buffer(field(fn, "argument 'pos'", rt::float32, 3).written(write),
                                           obj[0], pos, &n)) &&
               f.ok(l.speed, rt::take_buffer(field(fn, "argument 'speed'"), obj[1], speed, &n)) &&
               f.ok(l.lifetime,
                    rt::take_buffer(field(fn, "argument 'lifetime'"), obj[2], lifetime, &n)) &&
               f.ok(l.createtime,
                    rt::take_buffer(field(fn, "argument 'createtime'"), obj[3], createtime, &n)) &&
               f.ok(l.size, rt::take_buffer(writes_size ? size_spec.written(write) : size_spec,
                                            obj[4], size, &n)) &&
               (draws_obj == Py_None ||
                f.ok(l.draws, rt::take_buffer(field(fn, "argument 'draws'", rt::float64, 3),
                                              draws_obj, draws, &n)));
    }
};

// --- the passes -------------------------------------------------------------------

// The buffers' memory for the loops, which need not be aligned for the items.
struct Columns {
    char* pos;
    const char *speed, *lifetime, *createtime;
    char* size;
    Py_ssize_t n;

    explicit Columns(const Fields& b)
        : pos(b.pos.data<char>()), speed(b.speed.data<char>()),
          lifetime(b.lifetime.data<char>()), createtime(b.createtime.data<char>()),
          size(b.size.data<char>()), n(b.n) {}
};

template <class T>
T load(const char* data, Py_ssize_t i) {
    T v;
    std::memcpy(&v, data + i * Py_ssize_t(sizeof(T)), sizeof(T));
    return v;
}

template <class T>
void store(char* data, Py_ssize_t i, T v) {
    std::memcpy(data + i * Py_ssize_t(sizeof(T)), &v, sizeof(T));
}

// Particle k's fields as the gather loops leave them, before the unit direction: for
// explosion and blood `dir` holds the offset from the main position, the difference
// of the two values in double brought to single precision.
inline Particle read(const Columns& c, const float (&main)[3], bool radial, Py_ssize_t k) {
    Particle p;
    p.pos = {load<float>(c.pos, 3 * k), load<float>(c.pos, 3 * k + 1),
             load<float>(c.pos, 3 * k + 2)};
    p.speed = load<float>(c.speed, k);
    p.lifetime = load<float>(c.lifetime, k);
    p.createtime = load<float>(c.createtime, k);
    p.size = load<float>(c.size, k);
    p.dir = {0.0f, 0.0f, 0.0f};
    if (radial)
        p.dir = {float(double(p.pos.x) - main[0]), float(double(p.pos.y) - main[1]),
                 float(double(p.pos.z) - main[2])};
    return p;
}

inline void write(const Columns& c, bool writes_size, Py_ssize_t k, const Moved& m) {
    store(c.pos, 3 * k, m.pos.x);
    store(c.pos, 3 * k + 1, m.pos.y);
    store(c.pos, 3 * k + 2, m.pos.z);
    if (writes_size) store(c.size, k, m.size);
}

// Whether a radial particle can take the rules' generic path, which needs the
// interpreter: a zero lifetime (division by zero in the age), or a sum of squares
// that is zero, not a number or infinite (the power and the division of the unit
// direction). Every other statement of the rules is native on native operands.
bool needs_interpreter(const Particle& p) {
    double squares = sum_of_squares(p.dir);
    return (p.lifetime == 0.0f) | !((squares > 0.0) & (squares <= DBL_MAX));
}

// Whether what is written (pos, and size where the effect changes it) shares memory
// with anything read: then every particle must be read before the first write.
bool aliased(const Fields& b, bool writes_size) {
    using rt::overlap;
    const rt::Buffer* read[] = {&b.speed, &b.lifetime, &b.createtime, &b.draws,
                                writes_size ? nullptr : &b.size};
    for (const rt::Buffer* r : read)
        if (r != nullptr && overlap(b.pos, *r)) return true;
    return writes_size && (overlap(b.size, b.pos) || overlap(b.size, b.speed) ||
                           overlap(b.size, b.lifetime) || overlap(b.size, b.createtime) ||
                           overlap(b.size, b.draws));
}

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

// ... on a path where every operand is a plain float and nothing can fail.
struct PlainFloatType {
    using Number = rt::PlainFloat;
    rt::PlainFloat builtin_float(rt::PlainFloat x) const { return x; }
};

// random() values from the draws buffer, three per particle.
template <class Float>
struct Drawn : Float {
    using Number = typename Float::Number;
    const char* draws;
    Py_ssize_t next;
    void seek(Py_ssize_t k) { next = 3 * k; }
    Number operator()() { return load<double>(draws, next++); }
};

void seek(CallRandom&, Py_ssize_t) {}
template <class Float>
void seek(Drawn<Float>& d, Py_ssize_t k) {
    d.seek(k);
}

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
bool move(Step<Draw>& s, Py_ssize_t n, Particle* in, Moved* out, int interrupted_line) {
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
        if (!Effect::update(s, in[k], out[k])) return name_particle(k);
    }
    return true;
}

// The clock of a rule that does not read it (fire and smoke): a rule that did would
// not compile on it.
struct Unread {};

// What runs without the interpreter lock: the rules on plain floats only, which can
// neither fail nor call the interpreter.
template <class Clock>
using LockFree = Step<Drawn<PlainFloatType>, Clock>;

// Particles are moved in place a block at a time, each statement of the radial
// gather's unit direction worked over the block: the sums of squares, their roots
// (the few that need pow then do not hold up the rest) and the divisions, two lanes
// at a time. Each value is the one unit_direction gives on plain floats.
constexpr int block = rt::half_powers_block;

// The unit directions of particles [first, first + count), count <= block, into
// `out`: true when one of the particles needs the interpreter (its values are then
// of no use).
bool unit_directions(const Columns& c, const float (&main)[3], Py_ssize_t first, int count,
                     Vec3* out) {
    float x[block], y[block], z[block];
    double squares[block], distances[block];
    bool needs = false;
    for (int i = 0; i < count; ++i) {
        Particle p = read(c, main, true, first + i);
        needs |= needs_interpreter(p);
        x[i] = p.dir.x;
        y[i] = p.dir.y;
        z[i] = p.dir.z;
        squares[i] = sum_of_squares(p.dir);
    }
    rt::power_half_each(squares, distances, count);
    rt::divide_singles(x, distances, count);
    rt::divide_singles(y, distances, count);
    rt::divide_singles(z, distances, count);
    for (int i = 0; i < count; ++i) out[i] = {x[i], y[i], z[i]};
    return needs;
}

// The update rule on particles [first, first + count), straight from the buffers
// into them, where no particle can fail and nothing written is read by another
// particle; `units` holds the radial effects' unit directions.
template <class Effect, class Clock>
void update_in_place(LockFree<Clock>& s, const Columns& c, Py_ssize_t first, Py_ssize_t count,
                     const Vec3* units) {
    constexpr float none[3] = {0.0f, 0.0f, 0.0f};
    for (Py_ssize_t i = 0; i < count; ++i) {
        Py_ssize_t k = first + i;
        Particle p = read(c, none, false, k);
        if constexpr (is_radial<Effect>) p.dir = units[i];
        Moved m{};
        seek(s.draw, k);
        Effect::update(s, p, m);
        write(c, Array<Effect>::writes_size, k, m);
    }
}

// Particles [first, last), with a draw of their own, so that workers can share the
// call. Flattened: a particle's values stay in registers.
template <class Effect, class Clock>
__attribute__((flatten)) void move_in_place(const LockFree<Clock>& shared, const Columns c,
                                            const float (&main)[3], Py_ssize_t first,
                                            Py_ssize_t last) {
    Drawn<PlainFloatType> draw = shared.draw;
    LockFree<Clock> s{shared.frame, shared.interval, shared.clock, draw};
    Vec3 units[block];
    for (Py_ssize_t start = first; start < last; start += block) {
        int count = int(std::min<Py_ssize_t>(block, last - start));
        if constexpr (is_radial<Effect>) unit_directions(c, main, start, count, units);
        update_in_place<Effect>(s, c, start, count, units);
    }
}

// Large arrays are shared out to worker threads: each particle's numbers depend on
// its own fields and draws only, so the split cannot change them. Ranges are small
// so that a worker that starts late, or runs slowly, holds the call up little.
constexpr Py_ssize_t parallel_from = 16384;
constexpr Py_ssize_t particles_per_range = 2048;

void for_ranges(Py_ssize_t n, const std::function<void(Py_ssize_t, Py_ssize_t)>& body) {
    if (n < parallel_from) return body(0, n);
    rt::parallel_for(n, particles_per_range, rt::hardware_threads(), body);
}

template <class Effect, class Clock>
void move_in_place(const LockFree<Clock>& s, const Columns& c, const float (&main)[3]) {
    for_ranges(c.n, [&](Py_ssize_t first, Py_ssize_t last) {
        move_in_place<Effect>(s, c, main, first, last);
    });
}

// Whether any radial particle needs the interpreter (see needs_interpreter): a
// block at a time, without a branch per particle.
bool any_needs_interpreter(const Columns& c, const float (&main)[3]) {
    std::atomic<bool> found{false};
    for_ranges(c.n, [&](Py_ssize_t first, Py_ssize_t last) {
        for (Py_ssize_t start = first; start < last && !found.load(std::memory_order_relaxed);
             start += block) {
            bool any = false;
            for (Py_ssize_t k = start; k < std::min(last, start + block); ++k)
                any |= needs_interpreter(read(c, main, true, k));
            if (any) found.store(true);
        }
    });
    return found.load();
}

// A radial effect on every particle in place, unless one needs the interpreter
// (false, nothing written). What one thread does, it does with one pass over the
// buffers less: the unit directions of all particles first, kept, which tells on
// the way whether any needs the interpreter, then the updates.
template <class Effect>
__attribute__((flatten)) bool move_radial_in_place(const LockFree<rt::PlainFloat>& shared,
                                                   const Columns& c, const float (&main)[3]) {
    std::unique_ptr<Vec3[]> units;
    if (c.n < parallel_from) units.reset(new (std::nothrow) Vec3[c.n]);
    if (!units) {  // many particles, or no memory for them: checked first
        if (any_needs_interpreter(c, main)) return false;
        move_in_place<Effect>(shared, c, main);
        return true;
    }
    bool needs = false;
    for (Py_ssize_t start = 0; start < c.n; start += block)
        needs |= unit_directions(c, main, start, int(std::min<Py_ssize_t>(block, c.n - start)),
                                 units.get() + start);
    if (needs) return false;
    Drawn<PlainFloatType> draw = shared.draw;
    LockFree<rt::PlainFloat> s{shared.frame, shared.interval, shared.clock, draw};
    update_in_place<Effect>(s, c, 0, c.n, units.get());
    return true;
}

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
bool run(Step<Draw>& s, const Fields& b, const float (&main)[3], const ArrayLines& lines) {
    constexpr bool radial = is_radial<Effect>;
    constexpr bool writes_size = Array<Effect>::writes_size;
    const Columns c(b);
    if constexpr (std::is_same_v<Draw, Drawn<FloatType>>) {
        if (!aliased(b, writes_size)) {
            // Where no particle can fail, with a plain clock, the rules need not check.
            Drawn<PlainFloatType> draw{{}, s.draw.draws, 0};
            bool moved = false;
            double clock;
            if constexpr (!radial) {
                Unread unread;
                LockFree<Unread> plain{s.frame, s.interval, unread, draw};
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
    for (Py_ssize_t k = 0; k < b.n; ++k) in[k] = read(c, main, radial, k);
    if (!move<Effect>(s, b.n, in.get(), out.get(), lines.interrupted)) return false;
    for (Py_ssize_t k = 0; k < b.n; ++k) write(c, writes_size, k, out[k]);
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

    Fields b;
    if (!b.take_all(f, A::lines, A::name, A::writes_size, obj, draws)) return nullptr;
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
        done = run<Effect>(s, b, main, A::lines);
    } else {
        rt::Num native;  // the clock value, where it is a double
        if (!radial || (float_is_the_type() && native_clock(clock, native))) {
            Drawn<FloatType> draw{{}, b.draws.data<char>(), 0};
            Step<Drawn<FloatType>> s{f, interval, radial ? native : clock, draw};
            done = run<Effect>(s, b, main, A::lines);
        } else {
            Drawn<LookupFloat> draw{{}, b.draws.data<char>(), 0};
            Step<Drawn<LookupFloat>> s{f, interval, clock, draw};
            done = run<Effect>(s, b, main, A::lines);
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
