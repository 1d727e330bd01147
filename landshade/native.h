// Runs the pixel statements on plain numbers, without the interpreter: for a call
// whose globals are the standard functions and whose terrain attributes are plain
// ints and floats, read once. A step that the interpreter could refuse (a division by
// zero, the math module's error cases) is not decided here: the pixel fails and is
// left to the object evaluator, which reports it as the script would see it.
//
// Nothing these evaluators run can be seen, so a failed step need not stop the
// statements: the rest run on numbers nobody uses, every check folds to a constant,
// and the failures gathered are looked at once per pixel (decided()). Only division
// and the math functions can fail; the values made of terrain attributes alone are
// found once per terrain (prime_terrain), so a pixel is straight double arithmetic.
#pragma once
#include "calls.h"
#include "names.h"
#include "one_lane.h"

#include <cfloat>
#include <cmath>
#include <vector>

namespace landshade {

// A double flagged where a step failed, as rt::Num can fail, so the statements read
// the same.
struct Flagged {
    double v = 0.0;
    bool failed = false;
    Flagged() = default;
    Flagged(double x) : v(x) {}  // NOLINT: constants read naturally in formulas
    bool ok() const { return !failed; }
    static Flagged fail() {
        Flagged p;
        p.failed = true;
        return p;
    }
};

// Failure is carried along without branching: the arithmetic itself cannot trap.
inline Flagged with_failure(double v, bool failed) {
    Flagged p(v);
    p.failed = failed;
    return p;
}
inline Flagged operator+(Flagged a, Flagged b) { return with_failure(a.v + b.v, a.failed | b.failed); }
inline Flagged operator-(Flagged a, Flagged b) { return with_failure(a.v - b.v, a.failed | b.failed); }
inline Flagged operator*(Flagged a, Flagged b) { return with_failure(a.v * b.v, a.failed | b.failed); }
// A zero divisor fails, as the interpreter's float division raises.
inline Flagged operator/(Flagged a, Flagged b) {
    return with_failure(a.v / b.v, a.failed | b.failed | (b.v == 0.0));
}
inline Flagged operator-(Flagged a) { return with_failure(-a.v, a.failed); }
inline int less(Flagged a, Flagged b) { return a.failed || b.failed ? -1 : a.v < b.v; }
inline int greater(Flagged a, Flagged b) { return a.failed || b.failed ? -1 : a.v > b.v; }

// The values the statements make of a terrain's attributes alone (e.of_terrain).
constexpr int terrain_slots = 6;

// A terrain's attributes, by name, and what is made of them alone.
struct TerrainConst {
    double value[name_count];
    double derived[terrain_slots];  // by slot, as prime_terrain found them
};

// The steps both native evaluators take alike.
class NativeSteps : public OneLane {
public:
    using Value = Flagged;
    using Fn = NameId;
    struct Contribution {
        Flagged r, g, b, weight;
    };
    // As kept: the parts of a contribution as numbers.
    struct Kept {
        double r, g, b, weight;
    };
    using Contributions = Kept*;

    bool ok(int, const Flagged& v) {
        failed_ |= v.failed;
        return true;
    }
    bool ok(int, Fn) { return true; }
    bool ok(int, Contributions) { return true; }
    bool ok(int, const Kept&) { return true; }
    bool single(int, float& out, const Flagged& v) {
        out = static_cast<float>(v.v);
        failed_ |= v.failed;
        return true;
    }

    Flagged item(const double* seq, int i) const { return seq[i]; }
    bool write_back(int, const double*, int) const { return true; }
    Flagged attr(const TerrainConst& t, NameId id) const { return t.value[id]; }
    Flagged integer(long v) const { return static_cast<double>(v); }

    Fn global(NameId id) const { return id; }
    Fn builtin(NameId id) const { return id; }
    Flagged call(Fn fn, Flagged x) const {
        if (!x.ok() || fn == n_float) return x;
        if (fn == n_sqrt)  // in line: the one call every pixel makes
            return x.v >= 0.0 && x.v <= DBL_MAX ? Flagged(std::sqrt(x.v)) : Flagged::fail();
        double out;
        return rt::math_native(fn == n_cos ? rt::MathFn::cos : rt::MathFn::sin, x.v, out)
                   ? Flagged(out)
                   : Flagged::fail();
    }
    Flagged dot(Fn, const Flagged* a, const Flagged* b) const { return rt::inner_product(a, b, 3); }

    // Starts a call with this many terrains: room for a contribution of each, kept
    // from pixel to pixel.
    void begin(size_t terrain_count) {
        if (kept_.size() < terrain_count) kept_.resize(terrain_count);
        failed_ = false;
    }
    Contributions contribution_list() {
        kept_count_ = 0;
        return kept_.data();
    }
    Kept contribution(Flagged r, Flagged g, Flagged b, Flagged weight) {
        failed_ |= r.failed | g.failed | b.failed | weight.failed;
        return Kept{r.v, g.v, b.v, weight.v};
    }
    // Past the room that begin() made, the pixel is left undecided.
    bool append(int, Contributions list, const Kept& c) {
        if (kept_count_ < kept_.size())
            list[kept_count_++] = c;
        else
            failed_ = true;
        return true;
    }
    template <class Body>
    bool each_contribution(int, Contributions list, Body&& body) {
        for (size_t k = 0; k < kept_count_; ++k) {
            const Kept& c = list[k];
            if (!body(Contribution{c.r, c.g, c.b, c.weight})) return false;
        }
        return true;
    }

    // True when no step of the pixel failed; the next pixel starts afresh.
    bool decided() {
        bool decided = !failed_;
        failed_ = false;
        return decided;
    }

protected:
    bool failed_ = false;

private:
    std::vector<Kept> kept_;
    size_t kept_count_ = 0;
};

// The statements on the pixels of a call, its terrains primed. Given the number of
// terrains when compiling, the loop over them is unrolled (0: any number).
template <size_t Count>
class NativeEvalFor : public NativeSteps {
public:
    struct Pixel {
        Flagged h;
        const double* normal;
        const double* dlight;
        const std::vector<TerrainConst>* terrains;  // Count of them, unless 0
    };

    bool test(int, bool& out, int truth) {
        out = truth > 0;
        failed_ |= truth < 0;
        return true;
    }
    template <class Step>
    Flagged of_terrain(int slot, Step&&) const {
        return current_->derived[slot];
    }
    template <class Body>
    bool each_terrain(int, const std::vector<TerrainConst>* terrains, Body&& body) {
        const TerrainConst* t = terrains->data();
        size_t count = Count == 0 ? terrains->size() : Count;
#pragma GCC unroll 8
        for (size_t k = 0; k < count; ++k) {
            current_ = &t[k];
            if (!body(t[k])) return false;
        }
        return true;
    }

private:
    const TerrainConst* current_ = nullptr;
};

using NativeEval = NativeEvalFor<0>;

// Goes through the statements for one terrain with every condition false, so that no
// step is skipped, and keeps what of_terrain makes: false when one of those values
// fails (a non-finite angle), or a slot is not reached.
bool prime_terrain(TerrainConst& t);

}  // namespace landshade
