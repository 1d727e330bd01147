// The array functions' passes without the interpreter lock: the update rules on
// plain floats only, which can neither fail nor call the interpreter, straight from
// the buffers into them, a block of particles at a time, large arrays on the worker
// threads.
#pragma once
#include "array_arguments.h"
#include "workers.h"

#include <algorithm>
#include <atomic>
#include <cfloat>
#include <cstring>
#include <functional>
#include <memory>
#include <new>

namespace emberfx {
namespace arrays {

// The buffers' memory for the loops, which need not be aligned for the items.
struct FieldMemory {
    char* pos;
    const char *speed, *lifetime, *createtime;
    char* size;
    Py_ssize_t n;

    explicit FieldMemory(const ArrayBuffers& b)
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
inline Particle read_particle(const FieldMemory& c, const float (&main)[3], bool radial, Py_ssize_t k) {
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

inline void write_particle(const FieldMemory& c, bool writes_size, Py_ssize_t k, const Moved& m) {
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
bool unit_directions(const FieldMemory& c, const float (&main)[3], Py_ssize_t first, int count,
                     Vec3* out) {
    float x[block], y[block], z[block];
    double squares[block], distances[block];
    bool needs = false;
    for (int i = 0; i < count; ++i) {
        Particle p = read_particle(c, main, true, first + i);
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
void update_in_place(LockFree<Clock>& s, const FieldMemory& c, Py_ssize_t first, Py_ssize_t count,
                     const Vec3* units) {
    constexpr float none[3] = {0.0f, 0.0f, 0.0f};
    for (Py_ssize_t i = 0; i < count; ++i) {
        Py_ssize_t k = first + i;
        Particle p = read_particle(c, none, false, k);
        if constexpr (is_radial<Effect>) p.dir = units[i];
        Moved m{};
        s.draw.seek(k);
        Effect::update(s, p, m);
        write_particle(c, Array<Effect>::writes_size, k, m);
    }
}

// Particles [first, last), with a draw of their own, so that workers can share the
// call. Flattened: a particle's values stay in registers.
template <class Effect, class Clock>
__attribute__((flatten)) void move_in_place(const LockFree<Clock>& shared, const FieldMemory c,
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
void move_in_place(const LockFree<Clock>& s, const FieldMemory& c, const float (&main)[3]) {
    for_ranges(c.n, [&](Py_ssize_t first, Py_ssize_t last) {
        move_in_place<Effect>(s, c, main, first, last);
    });
}

// Whether any radial particle needs the interpreter (see needs_interpreter): a
// block at a time, without a branch per particle.
bool any_needs_interpreter(const FieldMemory& c, const float (&main)[3]) {
    std::atomic<bool> found{false};
    for_ranges(c.n, [&](Py_ssize_t first, Py_ssize_t last) {
        for (Py_ssize_t start = first; start < last && !found.load(std::memory_order_relaxed);
             start += block) {
            bool any = false;
            for (Py_ssize_t k = start; k < std::min(last, start + block); ++k)
                any |= needs_interpreter(read_particle(c, main, true, k));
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
                                                   const FieldMemory& c, const float (&main)[3]) {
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

}  // namespace arrays
}  // namespace emberfx
