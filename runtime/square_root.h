// x ** 0.5 as the interpreter's float power computes it, without calling pow.
//
// The C library's pow is not correctly rounded, but its error stays below 0.55 ULP;
// sqrt is correctly rounded. Where the square root s lies within 0.4 ULP of the true
// root t, every other double lies more than 0.6 ULP from t, so pow cannot return
// anything but s. s - t follows from the residual s*s - x, which is exact (Dekker's
// product: no dependence on a fused multiply-add, which the build keeps off). Near a
// rounding midpoint, and wherever the residual could underflow or overflow, pow
// decides as before.
#pragma once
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

// pow(x, 0.5) for any x (the caller has the interpreter's rules for the others).
inline double power_half(double x) {
    if (!(x >= 0x1p-960 && x <= 0x1p960)) return std::pow(x, 0.5);
    double s = std::sqrt(x);
    std::uint64_t bits;
    std::memcpy(&bits, &s, sizeof bits);
    constexpr std::uint64_t mantissa = (std::uint64_t(1) << 52) - 1;
    // A power of two has a narrower gap below than above: left to pow.
    if ((bits & mantissa) == 0) return std::pow(x, 0.5);
    std::uint64_t binade_bits = bits & ~mantissa;
    double binade;  // 2^e for s in [2^e, 2^(e+1))
    std::memcpy(&binade, &binade_bits, sizeof binade);
    double ulp = binade * 0x1p-52;
    // |s - t| = |r| / (s + t) <= |r| / (2s - ulp/2): |r| <= 0.75 ulp s keeps it below 0.38 ULP.
    double r = square_residual(s, x);
    if (std::fabs(r) <= 0.75 * ulp * s) return s;
    return std::pow(x, 0.5);
}

}  // namespace rt
