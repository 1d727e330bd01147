// The four particle effects: each its fields, its source lines and
// its update rule, plugged into the recalculation frame of particles.h.
//
// Update rules: one statement per line. Numbers that the rule makes into float
// objects are of the draw's number type N (rt::Num: native until an operand needs
// the generic protocol; rt::PlainFloat where nothing can fail), the rest is native
// arithmetic in double precision, rounded to single where stored.
#pragma once
#include "particles.h"

namespace emberfx {

// Supplies the parts in which the four effects differ, as stateless types handed as template
// arguments to the object functions' recalc and the array functions' recalc_arrays. The caller
// gathers a Particle, with a unit direction in dir where Gather is RadialGather, and update turns
// it into a Moved for the caller to write back. Each successful update takes exactly three draws,
// in x, y, z order, matching the three values a particle has in a draws buffer. A failing
// statement returns false before Moved is touched, reported under the source line given to single.
struct Fire {
    // The array functions build their names by skipping the length of "emberfx.c_particleSys"
    // without comparing it, so each effect's dotted name must begin with exactly that text.
    static constexpr const char* dotted = "emberfx.c_particleSysFire_recalc";
    static constexpr const char* format = "OO:c_particleSysFire_recalc";
    static constexpr const char* const keywords[] = {"ps", "pfrin", nullptr};
    static constexpr Lines lines = {24, 44, 45, {69, 70, 71, 72}};
    using Gather = UndirectedGather;
    static constexpr Gather::Lines gather = {{46, 47, 48}, 49, 50, 51, 52};

    static constexpr Vec3 drift = {0.3f, 1.0f, 0.0f};

    // Must use neither s.clock nor s.builtin_float: with a draws buffer the array functions run
    // this rule on an empty clock type, and skip the check that the builtin float is the float
    // type.
    template <class Draw, class Clock>
    static bool update(Step<Draw, Clock>& s, const Particle& p, Moved& m) {
        using N = typename Draw::Number;
        rt::Frame& f = s.frame;
        float jx, jy, jz;
        // A draw of 0.75 gives 0.1 + 0.25 * 0.2 = 0.15. The factor is the single 0.2f widened to
        // double, about 0.200000003; a plain 0.2 could change the result's last bits.
        if (!f.single(56, jx, N(0.1) + (s.draw() - 0.5) * double(0.2f))) return false;
        if (!f.single(57, jy, N(0.1) + (s.draw() - 0.5) * double(0.2f))) return false;
        if (!f.single(58, jz, N(0.1) + (s.draw() - 0.5) * double(0.2f))) return false;
        m.pos = advance(p, s.interval, drift, {jx, jy, jz});
        m.size = float((1.0 - s.interval * double(0.7f)) * p.size);
        return true;
    }
};

struct Smoke {
    static constexpr const char* dotted = "emberfx.c_particleSysSmoke_recalc";
    static constexpr const char* format = "OO:c_particleSysSmoke_recalc";
    static constexpr const char* const keywords[] = {"ps", "pfrin", nullptr};
    static constexpr Lines lines = {235, 255, 256, {283, 284, 285, 286}};
    using Gather = UndirectedGather;
    static constexpr Gather::Lines gather = {{257, 258, 259}, 260, 261, 262, 263};

    static constexpr Vec3 drift = {0.0f, 1.0f, 0.0f};

    template <class Draw, class Clock>
    static bool update(Step<Draw, Clock>& s, const Particle& p, Moved& m) {
        using N = typename Draw::Number;
        rt::Frame& f = s.frame;
        float jx, jy, jz;
        // Twice fire's spread around the same 0.1, so the jitter can be negative: a draw of 0
        // gives 0.1 - 0.5 * 0.4 = -0.1.
        if (!f.single(267, jx, N(0.1) + (s.draw() - 0.5) * double(0.4f))) return false;
        if (!f.single(268, jy, N(0.1) + (s.draw() - 0.5) * double(0.4f))) return false;
        if (!f.single(269, jz, N(0.1) + (s.draw() - 0.5) * double(0.4f))) return false;
        m.pos = advance(p, s.interval, drift, {jx, jy, jz});
        // Growth is per call, whatever the interval: 0.8 becomes 0.804. The last step may pass
        // 1.0, as 0.999 becomes about 1.004, and from then on the size stays put.
        m.size = p.size < 1.0 ? float(p.size * 1.005) : p.size;
        return true;
    }
};

// Explosion and blood: the same gather loop (RadialGather) and write-back.
struct Explosion {
    static constexpr const char* dotted = "emberfx.c_particleSysExplosion_recalc";
    static constexpr const char* format = "OOO:c_particleSysExplosion_recalc";
    static constexpr const char* const keywords[] = {"ps", "pfrin", "mainpos", nullptr};
    static constexpr Lines lines = {78, 103, 104, {149, 150, 151, 152}};
    using Gather = RadialGather;
    static constexpr Gather::Lines gather = {
        {81, 82, 83},                                   // mainpos
        {105, 106, 107}, 108, 109,                      // position, lifetime, createtime
        {110, 111, 112}, 113, 114, {115, 116, 117},     // direction, distance, unit
        122, 123, 124, 125};                            // speed .. size

    // The array path without the interpreter lock ignores the returned bool, so a new statement
    // that can fail on plain floats also needs its case in needs_interpreter.
    template <class Draw, class Clock>
    static bool update(Step<Draw, Clock>& s, const Particle& p, Moved& m) {
        using N = typename Draw::Number;
        rt::Frame& f = s.frame;
        float age;
        if (!f.single(130, age, (s.clock - double(p.createtime)) / double(p.lifetime)))
            return false;
        float drift_y = 0.0f;
        // With clock 13, createtime 10 and lifetime 4 the age is 0.75, and a speed of 2 gives a
        // drift_y of -1.5. At exactly 0.5 it is still zero.
        if (age > 0.5) {
            if (!f.single(133, drift_y, s.builtin_float(-p.speed * double(age)))) return false;
        }
        float px, py, pz;
        if (!f.single(136, px, N(p.dir.x * 3.5) * s.draw())) return false;
        if (!f.single(137, py, N(p.dir.y * 3.5) * s.draw())) return false;
        if (!f.single(138, pz, N(p.dir.z * 3.5) * s.draw())) return false;
        m.pos = advance(p, s.interval, {0.0f, drift_y, 0.0f}, {px, py, pz});
        m.size = float((1.0 - s.interval * double(0.7f)) * p.size);
        return true;
    }
};

struct Blood {
    static constexpr const char* dotted = "emberfx.c_particleSysBlood_recalc";
    static constexpr const char* format = "OOO:c_particleSysBlood_recalc";
    static constexpr const char* const keywords[] = {"ps", "pfrin", "mainpos", nullptr};
    static constexpr Lines lines = {158, 183, 184, {226, 227, 228, 229}};
    using Gather = RadialGather;
    static constexpr Gather::Lines gather = {
        {161, 162, 163},                                // mainpos
        {185, 186, 187}, 188, 189,                      // position, lifetime, createtime
        {190, 191, 192}, 193, 194, {195, 196, 197},     // direction, distance, unit
        202, 203, 204, 205};                            // speed .. size

    template <class Draw, class Clock>
    static bool update(Step<Draw, Clock>& s, const Particle& p, Moved& m) {
        using N = typename Draw::Number;
        rt::Frame& f = s.frame;
        float age;
        if (!f.single(210, age, (s.clock - double(p.createtime)) / double(p.lifetime)))
            return false;
        float drift_y;
        // Applies from the start, without explosion's age threshold, and ignores the speed: an age
        // of 0.75 gives -3.75.
        if (!f.single(212, drift_y, s.builtin_float(age * -5.0))) return false;
        float px, py, pz;
        if (!f.single(213, px, N(0.5 * p.dir.x) * s.draw())) return false;
        // The y factor is 0.25, half that of x and z, so the spread is flatter along y.
        if (!f.single(214, py, N(0.5 * 0.5 * p.dir.y) * s.draw())) return false;
        if (!f.single(215, pz, N(0.5 * p.dir.z) * s.draw())) return false;
        m.pos = advance(p, s.interval, {0.0f, drift_y, 0.0f}, {px, py, pz});
        // Keeps Moved complete; the array functions don't store this value, as writes_size is
        // false for blood.
        m.size = p.size;
        return true;
    }
};

// The module functions, for the method table.
PyObject* c_particleSysFire_recalc(PyObject* self, PyObject* const* args, Py_ssize_t nargs,
                                   PyObject* kwnames);
PyObject* c_particleSysExplosion_recalc(PyObject* self, PyObject* const* args, Py_ssize_t nargs,
                                        PyObject* kwnames);
PyObject* c_particleSysBlood_recalc(PyObject* self, PyObject* const* args, Py_ssize_t nargs,
                                    PyObject* kwnames);
PyObject* c_particleSysSmoke_recalc(PyObject* self, PyObject* const* args, Py_ssize_t nargs,
                                    PyObject* kwnames);

}  // namespace emberfx
