// A row of a tile's heights made the heights and unit normals that the pixel
// statements take (tile.cpp), the objects' path's pixels too (as rows of one pixel):
// the normal rule written once, built twice, for any processor and for AVX2
// (tile_rows_avx2.cpp), each copy in its target's namespace (target.h); its steps on
// four pixels at a time are tile_lanes.h's.
//
// The rows are padded with NaN where the terrain ends: a neighbour that is missing
// and one without a finite height are alike, and the loop has no branch.
#pragma once
#include "target.h"

#include <cfloat>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstring>

namespace landshade {

// Three padded rows of scaled heights: pixel j of the texture row has its height at
// mid[j + 1], its neighbours at mid[j], mid[j + 2], up[j + 1] and down[j + 1].
struct TileRows {
    const double* up;
    const double* mid;
    const double* down;
    ptrdiff_t cols;
    double spacing_x, spacing_z;
};

inline namespace LANDSHADE_TARGET {

inline bool finite(double v) { return std::fabs(v) <= DBL_MAX; }

// numpy.gradient's difference where both neighbours have a height, its one-sided
// one where only one has, 0 where neither has (0 / 1: the same +0.0).
inline double slope(double before, double centre, double after, double spacing, double twice) {
    bool b = finite(before), a = finite(after);
    double rise = b && a ? after - before : a ? after - centre : b ? centre - before : 0.0;
    double run = b && a ? twice : a || b ? spacing : 1.0;
    return rise / run;
}

// 1 / d where multiplying by it is dividing by d, to the bit, for every dividend;
// 0 where it is not shown to be. For d = ±2^k a normal double (k from -1022 to 1023),
// 1 / d = ±2^-k is a double too (2^-1023, a subnormal, included), so x * (1 / d) and
// x / d are the one real number x * 2^-k, rounded by the one rule: the same double
// for every finite x, and the same zero, infinity or NaN where x is one. Any other
// d: left to the division (1 / d is then inexact, or overflows).
// Always made part of its callers: both AVX2 files call it, and a copy that an
// unoptimised build emits would be a weak symbol the linker could share between targets.
__attribute__((always_inline)) inline double exact_reciprocal(double d) {
    std::uint64_t bits;
    std::memcpy(&bits, &d, sizeof bits);
    std::uint64_t field = (bits >> 52) & 0x7ff;
    bool power_of_two = (bits & ((std::uint64_t(1) << 52) - 1)) == 0;
    return power_of_two && field >= 1 && field <= 2046 ? 1.0 / d : 0.0;
}

// Heights (0 where there is none) and normals ((0, 1, 0) there) of the row's pixels;
// missing[j] marks the pixels without a height. Returns how many.
inline ptrdiff_t normals_of_row(const TileRows& r, double* heights, double* normals, char* missing) {
    const double twice_x = 2.0 * r.spacing_x, twice_z = 2.0 * r.spacing_z;
    ptrdiff_t count = 0;
    for (ptrdiff_t j = 0; j < r.cols; ++j) {
        double h = r.mid[j + 1];
        double dx = slope(r.mid[j], h, r.mid[j + 2], r.spacing_x, twice_x);
        double dz = slope(r.up[j + 1], h, r.down[j + 1], r.spacing_z, twice_z);
        double length = std::sqrt((dx * dx + 1.0) + dz * dz);
        bool present = finite(h);
        heights[j] = present ? h : 0.0;
        normals[3 * j] = present ? -dx / length : 0.0;
        normals[3 * j + 1] = present ? 1.0 / length : 1.0;
        normals[3 * j + 2] = present ? -dz / length : 0.0;
        missing[j] = !present;
        count += !present;
    }
    return count;
}

// Colours on 0..255 as 8-bit channels: rounded half to even, clamped, NaN 0. The
// clamp comes first (it commutes with rounding to whole numbers), so adding and
// taking away 2^52 rounds as the processor does by default.
inline void channels_of_row(const double* colours, ptrdiff_t n, unsigned char* out) {
    const double shift = 4503599627370496.0;  // 2^52
    for (ptrdiff_t m = 0; m < n; ++m) {
        double v = colours[m];
        v = v > 0.0 ? v : 0.0;  // NaN too
        v = v < 255.0 ? v : 255.0;
        out[m] = static_cast<unsigned char>(static_cast<int>((v + shift) - shift));
    }
}

}  // namespace LANDSHADE_TARGET

// The same, built for AVX2 (tile_rows_avx2.cpp); only where the processor has it.
ptrdiff_t normals_of_row_avx2(const TileRows& r, double* heights, double* normals, char* missing);
void channels_of_row_avx2(const double* colours, ptrdiff_t n, unsigned char* out);

}  // namespace landshade
