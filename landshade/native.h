// Runs the pixel statements on plain numbers, without the interpreter: for a call
// whose globals are the standard functions and whose terrain attributes are plain
// ints and floats, read once. A step that the interpreter could refuse (a division by
// zero, the math module's error cases) is not decided here: the pixel fails and is
// left to the object evaluator, which reports it as the script would see it.
#pragma once
#include "calls.h"
#include "names.h"

#include <vector>

namespace landshade {

// A double that can be failed, as rt::Num is, so the statements read the same.
struct Plain {
    double v = 0.0;
    bool failed = false;
    Plain() = default;
    Plain(double x) : v(x) {}  // NOLINT: constants read naturally in formulas
    bool ok() const { return !failed; }
    static Plain fail() {
        Plain p;
        p.failed = true;
        return p;
    }
};

// Failure is carried along without branching: the arithmetic itself cannot trap.
inline Plain with_failure(double v, bool failed) {
    Plain p(v);
    p.failed = failed;
    return p;
}
inline Plain operator+(Plain a, Plain b) { return with_failure(a.v + b.v, a.failed | b.failed); }
inline Plain operator-(Plain a, Plain b) { return with_failure(a.v - b.v, a.failed | b.failed); }
inline Plain operator*(Plain a, Plain b) { return with_failure(a.v * b.v, a.failed | b.failed); }
// A zero divisor fails, as the interpreter's float division raises.
inline Plain operator/(Plain a, Plain b) {
    return with_failure(a.v / b.v, a.failed | b.failed | (b.v == 0.0));
}
inline Plain operator-(Plain a) { return with_failure(-a.v, a.failed); }
inline int less(Plain a, Plain b) { return a.failed || b.failed ? -1 : a.v < b.v; }
inline int greater(Plain a, Plain b) { return a.failed || b.failed ? -1 : a.v > b.v; }

// A terrain's attributes, by name.
struct TerrainConst {
    double value[name_count];
};

class NativeEval {
public:
    using Value = Plain;
    struct Pixel {
        Plain h;
        const double* normal;
        const double* dlight;
        const std::vector<TerrainConst>* terrains;
    };
    using Fn = NameId;
    struct Contribution {
        Plain r, g, b, weight;
    };
    // As kept: every part of a contribution is a value that did not fail.
    struct Kept {
        double r, g, b, weight;
    };
    using Contributions = std::vector<Kept>*;

    bool ok(int, const Plain& v) const { return v.ok(); }
    bool ok(int, Fn) const { return true; }
    bool ok(int, Contributions) const { return true; }
    bool ok(int, const Kept&) const { return true; }
    bool single(int, float& out, const Plain& v) const {
        out = static_cast<float>(v.v);
        return v.ok();
    }
    bool test(int, bool& out, int truth) const {
        out = truth > 0;
        return truth >= 0;
    }

    Plain item(const double* seq, int i) const { return seq[i]; }
    bool write_back(int, const double*, int) const { return true; }
    Plain attr(const TerrainConst& t, NameId id) const { return t.value[id]; }
    Plain integer(long v) const { return static_cast<double>(v); }

    Fn global(NameId id) const { return id; }
    Fn builtin(NameId id) const { return id; }
    Plain call(Fn fn, Plain x) const {
        if (!x.ok() || fn == n_float) return x;
        double out;
        rt::MathFn which = fn == n_cos ? rt::MathFn::cos : fn == n_sin ? rt::MathFn::sin : rt::MathFn::sqrt;
        return rt::math_native(which, x.v, out) ? Plain(out) : Plain::fail();
    }
    // The terrains are the same at every pixel of a call, and so is what is made of
    // their attributes alone: computed at the first pixel that needs it.
    template <class Step>
    Plain of_terrain(int slot, Step&& step) {
        Known& k = known_[current_ * terrain_slots + slot];
        if (!k.known) k = Known{true, step()};
        return k.value;
    }
    Plain dot(Fn, const Plain* a, const Plain* b) const { return rt::inner_product(a, b, 3); }

    // Starts a call with these terrains.
    void begin(size_t terrain_count) { known_.assign(terrain_count * terrain_slots, Known{}); }

    template <class Body>
    bool each_terrain(int, const std::vector<TerrainConst>* terrains, Body&& body) {
        for (current_ = 0; current_ < terrains->size(); ++current_)
            if (!body((*terrains)[current_])) return false;
        return true;
    }

    Contributions contribution_list() {
        contributions_.clear();
        return &contributions_;
    }
    Kept contribution(Plain r, Plain g, Plain b, Plain weight) const {
        return Kept{r.v, g.v, b.v, weight.v};
    }
    bool append(int, Contributions list, const Kept& c) const {
        list->push_back(c);
        return true;
    }
    template <class Body>
    bool each_contribution(int, Contributions list, Body&& body) const {
        for (const Kept& c : *list)
            if (!body(Contribution{c.r, c.g, c.b, c.weight})) return false;
        return true;
    }

private:
    static constexpr size_t terrain_slots = 6;
    struct Known {
        bool known = false;
        Plain value;
    };
    std::vector<Known> known_;  // terrain_slots per terrain
    size_t current_ = 0;        // the terrain being gone through
    std::vector<Kept> contributions_;  // reused from pixel to pixel
};

}  // namespace landshade
