// A pixel's layers beside its colour, taken from the very evaluation that colours
// it: each terrain kind's share of the blend (its weight over the weight total, the
// division the blend makes) and the blend before the light. An evaluator of pixel.h
// becomes one that keeps them by Keeping<E>, which takes the records the statements
// make (one_lane.h: weighed, blended); one pixel at a time, by the native evaluator
// or on objects.
#pragma once
#include "native.h"
#include "number.h"

#include <algorithm>
#include <cstddef>
#include <utility>
#include <vector>

namespace landshade {

// A weight as the double the blend divides: a native one as it is, an object only
// when it is an exact float (no script code may run to read it).
inline bool weight_value(const Flagged& w, double& out) {
    out = w.v;
    return true;
}
inline bool weight_value(const rt::Num& w, double& out) { return w.exact_double(out); }

// What a kept pixel went wrong in, beyond what its evaluator reports.
enum class KeptFault : unsigned char { none, weight_not_a_float, more_kinds_than_room };

template <class E>
class Keeping : public E {
public:
    using E::E;

    // Room for this many kinds' shares.
    void keep_kinds(size_t kinds) {
        weight_.resize(kinds);
        in_.resize(kinds);
    }
    // A native evaluator's start: as many kinds as terrains.
    void begin(size_t terrain_count) {
        E::begin(terrain_count);
        keep_kinds(terrain_count);
    }

    template <class Terrains, class Body>
    bool each_terrain(int line, Terrains&& terrains, Body&& body) {
        position_ = 0;
        fault_ = KeptFault::none;
        std::fill(in_.begin(), in_.end(), 0);
        return E::each_terrain(line, std::forward<Terrains>(terrains), [&](const auto& t) {
            bool done = body(t);
            ++position_;
            return done;
        });
    }
    template <class T, class V>
    void weighed(const T&, const V& weight) {
        if (position_ >= weight_.size()) {
            fault_ = KeptFault::more_kinds_than_room;
            return;
        }
        if (!weight_value(weight, weight_[position_])) fault_ = KeptFault::weight_not_a_float;
        in_[position_] = 1;
    }
    template <class S>
    void blended(const S& total, const S& red, const S& green, const S& blue) {
        total_ = total;
        unlit_[0] = red;
        unlit_[1] = green;
        unlit_[2] = blue;
    }

    KeptFault fault() const { return fault_; }
    // The blend times 255, as the colour is put.
    void albedo(double* out) const {
        for (int c = 0; c < 3; ++c) out[c] = static_cast<double>(unlit_[c]) * 255.0;
    }
    // Each kind's share, 0 for a kind that did not contribute.
    void shares(double* out) const {
        for (size_t k = 0; k < weight_.size(); ++k)
            out[k] = in_[k] ? weight_[k] / static_cast<double>(total_) : 0.0;
    }

private:
    std::vector<double> weight_;
    std::vector<char> in_;
    size_t position_ = 0;
    KeptFault fault_ = KeptFault::none;
    float total_ = 0.0f;
    float unlit_[3] = {0.0f, 0.0f, 0.0f};
};

}  // namespace landshade
