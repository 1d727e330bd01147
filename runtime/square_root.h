// x ** 0.5 as the interpreter's float power computes it, without calling pow.
//
// The C library's pow is not correctly rounded, but its error stays below 0.55 ULP;
// sqrt is correctly rounded. Where the square root s lies within 0.45 ULP of the true
// root t, every other double lies more than 0.55 ULP from t, so pow cannot return
// anything but s. s - t follows from the residual s*s - x, which is exact (Dekker's
// product: no dependence on a fused multiply-add, which the build keeps off). Near a
// rounding midpoint, and wherever the residual could underflow or overflow, pow
// decides as before.
#pragma once
#include "lanes.h"

#include <cmath>
#include <cstdint>
#include <cstring>

namespace rt {

// Exactly s*s - x for s the correctly rounded root of x (such a residual is always
// a double); s*s is split into hi + lo, and hi - x is exact by Sterbenz's lemma.
inline double square_residual(double s, double x) {
    double hi = s * s;
    double big = s * 134217729.0;  // 2^27 + 1: Veltkamp's split of s into 26 + 27 bits
    double s_hi = big - (big - s);
    double s_lo = s - s_hi;
    double lo = ((s_hi * s_hi - hi) + 2.0 * s_hi * s_lo) + s_lo * s_lo;
    return (hi - x) + lo;
}

// Whether pow(x, 0.5) is s, the correctly rounded root of x, by the argument above;
// false leaves it to pow. Without branches, so that a loop over many values keeps
// going where they fall either way.
inline bool root_is_sqrt(double x, double s) {
    std::uint64_t bits;
    std::memcpy(&bits, &s, sizeof bits);
    constexpr std::uint64_t mantissa = (std::uint64_t(1) << 52) - 1;
    std::uint64_t binade_bits = bits & ~mantissa;
    double binade;  // 2^e for s in [2^e, 2^(e+1))
    std::memcpy(&binade, &binade_bits, sizeof binade);
    double ulp = binade * 0x1p-52;
    // |s - t| = |r| / (s + t) <= |r| / (2s - ulp/2): |r| <= 0.88 ulp s keeps it below 0.441 ULP.
    double r = square_residual(s, x);
    bool in_range = (x >= 0x1p-960) & (x <= 0x1p960);
    // A power of two has a narrower gap below than above: left to pow.
    bool power_of_two = (bits & mantissa) == 0;
    return in_range & !power_of_two & (std::fabs(r) <= 0.88 * ulp * s);
}

// pow(x, 0.5) for any x (the caller has the interpreter's rules for the others).
inline double power_half(double x) {
    double s = std::sqrt(x);
    return root_is_sqrt(x, s) ? s : std::pow(x, 0.5);
}

// power_half of x[0..n) into out[0..n), n <= half_powers_block: the square roots
// first, then pow for those that need it. A loop with a call in it keeps its values
// in memory, and a branch taken by one value in four is mispredicted often; the
// roots' loop has neither.
constexpr int half_powers_block = 256;

inline void power_half_each(const double* x, double* out, int n) {
    square_roots(x, out, n);
    int hard[half_powers_block];
    int count = 0;
    for (int i = 0; i < n; ++i) {
        hard[count] = i;
        count += !root_is_sqrt(x[i], out[i]);
    }
    for (int j = 0; j < count; ++j) out[hard[j]] = std::pow(x[hard[j]], 0.5);
}

}  // namespace rt
