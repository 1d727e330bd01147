// How the pixel statements branch when they colour one pixel at a time: a condition
// is a bool, a branch is taken or not, and a value is assigned outright. The
// evaluator that colours several pixels at once (lanes.h) gives the same hooks their
// meaning for a set of pixels.
#pragma once
#include <utility>

namespace landshade {

struct OneLane {
    using Truth = bool;
    using Single = float;

    // A branch entered when its condition holds.
    struct When {
        bool taken;
        explicit operator bool() const { return taken; }
    };
    static When when(bool truth) { return When{truth}; }
    // The pixel leaves the terrain's statements when `beyond` holds.
    static bool leaves(bool beyond) { return beyond; }
    // An assignment inside a branch.
    template <class V>
    static void set(V& out, V v) { out = std::move(v); }
    template <class V>
    static void swap(V& a, V& b) { std::swap(a, b); }
    // Nothing is known of a pixel before its tests.
    template <class T>
    static constexpr bool plainly_inside(const T&) {
        return false;
    }
    template <class T>
    static constexpr bool slopes_plainly_inside(const T&) {
        return false;
    }
    template <class V>
    static V divide(const V& a, const V& b) { return a / b; }
    static void put(double* colour, float red, float green, float blue) {
        colour[0] = static_cast<double>(red) * 255.0;
        colour[1] = static_cast<double>(green) * 255.0;
        colour[2] = static_cast<double>(blue) * 255.0;
    }
};

inline bool above(float x, double limit) { return x > limit; }

}  // namespace landshade
