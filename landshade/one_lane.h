// How the pixel statements branch when they colour one pixel at a time: a condition
// is a bool, a branch is taken or not, and a value is assigned outright. The
// evaluator that colours several pixels at once (pixel_lanes.h) gives the same hooks
// their meaning for a set of pixels.
//
// The hooks of an evaluator, as pixel.h's statements rely on them (every evaluator
// declares them: objects.h, native.h, pixel_lanes.h, and the defaults below):
//
// Types. Value: a number of the statements, with + - * and unary -, made from a
//   double; less(a, b) / greater(a, b) give 1, 0 or -1 (a failed comparison), or the
//   evaluator's Truth. Single: a single-precision working value, widened exactly by
//   Value(s). Truth: a condition's outcome. Pixel: the call's h, normal, dlight and
//   terrains. Fn: a looked-up callable.
// Reads make a Value (or Fn, list, contribution) that may have failed, and nothing
//   else that the script could not see in the statement itself: item(seq, i),
//   attr(t, id), integer(v), global(id), builtin(id), call(fn, x), dot(fn, a, b),
//   contribution_list(), contribution(r, g, b, weight). divide(a, b) is a / b with a
//   zero divisor failing, as the interpreter's float division raises.
//   of_terrain(slot, step) is step(), a value of the terrain's attributes alone,
//   which an evaluator may make once per terrain and hand out after.
// Checks name the statement's source line: ok(line, x), single(line, out, x) (out =
//   x rounded to single precision), test(line, out, truth), write_back(line, seq, i)
//   (seq[i] = seq[i]) and append(line, list, c) return false only after the error
//   exit of `line`; then the statements stop at once and return false. An evaluator
//   on which nothing can be seen may instead note the failure, return true and give
//   its verdict at the end: decided(), false when a step failed (see verdict()).
// Loops: each_terrain(line, terrains, body) and each_contribution(line, list, body)
//   run body on each item in order; body returns false after reporting, and so does
//   the loop (each_terrain reports a failing iteration under `line` itself).
// Branches: when(truth) guards a branch, true when any pixel takes it; set(out, v)
//   and swap(a, b) assign inside it, for those pixels only; leaves(beyond) takes the
//   pixels for which `beyond` holds out of the terrain's statements, true when none
//   is left. plainly_inside(t) and slopes_plainly_inside(t) may be true only where
//   no test that they skip could hold on any of the evaluator's pixels.
// put(colour, red, green, blue) stores the colour, each channel times 255 in double.
// Records: weighed(t, weight) as terrain t's contribution is appended, and
//   blended(total, red, green, blue) once its blend is made, before the light: an
//   evaluator that keeps a pixel's layers (layers.h) takes them there; the others
//   ignore them.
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
    template <class T, class V>
    static void weighed(const T&, const V&) {}
    template <class S>
    static void blended(const S&, const S&, const S&, const S&) {}
    static void put(double* colour, float red, float green, float blue) {
        colour[0] = static_cast<double>(red) * 255.0;
        colour[1] = static_cast<double>(green) * 255.0;
        colour[2] = static_cast<double>(blue) * 255.0;
    }
};

inline bool above(float x, double limit) { return x > limit; }

}  // namespace landshade
