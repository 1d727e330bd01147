// tile_rows.h's normal rule on 256-bit vectors, four pixels at a time, for the files
// built for AVX2 (included after their switch, avx2_begin.h): each step is the scalar
// loop's, in its order and on doubles, so the numbers are the same to the bit. A
// division by a run that is a normal power of two is the multiplication by its
// reciprocal, which gives the very same double (exact_reciprocal).
#pragma once
#include "three_lanes.h"
#include "tile_rows.h"

#include <immintrin.h>

#include <cfloat>
#include <cstddef>
#include <cstdint>

namespace landshade {
namespace rows4 {

LANES_INLINE __m256d finite(__m256d v) {
    const __m256d magnitude = _mm256_castsi256_pd(_mm256_set1_epi64x(0x7fffffffffffffff));
    return _mm256_cmp_pd(_mm256_and_pd(v, magnitude), _mm256_set1_pd(DBL_MAX), _CMP_LE_OQ);
}

// if a: x, else y.
LANES_INLINE __m256d pick(__m256d a, __m256d x, __m256d y) { return _mm256_blendv_pd(y, x, a); }

// The runs of a slope along one axis: spacing apart and twice that.
struct Runs {
    __m256d spacing, twice;
};

// A row's runs, or their reciprocals where dividing by each of the four is
// multiplying by its reciprocal (exact_reciprocal): then `multiply`.
struct RowRuns {
    Runs x, z;
    bool multiply;
};

LANES_INLINE RowRuns row_runs(const TileRows& r) {
    const double sx = r.spacing_x, sz = r.spacing_z;
    double by[4] = {exact_reciprocal(sx), exact_reciprocal(2.0 * sx), exact_reciprocal(sz),
                    exact_reciprocal(2.0 * sz)};
    if (by[0] != 0.0 && by[1] != 0.0 && by[2] != 0.0 && by[3] != 0.0)
        return RowRuns{Runs{_mm256_set1_pd(by[0]), _mm256_set1_pd(by[1])},
                       Runs{_mm256_set1_pd(by[2]), _mm256_set1_pd(by[3])}, true};
    return RowRuns{Runs{_mm256_set1_pd(sx), _mm256_set1_pd(2.0 * sx)},
                   Runs{_mm256_set1_pd(sz), _mm256_set1_pd(2.0 * sz)}, false};
}

// slope() of tile_rows.h; `multiply` as RowRuns has it.
LANES_INLINE __m256d slope(__m256d before, __m256d centre, __m256d after, const Runs& runs, bool multiply) {
    __m256d b = finite(before), a = finite(after);
    __m256d both = _mm256_and_pd(a, b), either = _mm256_or_pd(a, b);
    __m256d rise = pick(both, _mm256_sub_pd(after, before),
                        pick(a, _mm256_sub_pd(after, centre),
                             pick(b, _mm256_sub_pd(centre, before), _mm256_setzero_pd())));
    __m256d run = pick(both, runs.twice, pick(either, runs.spacing, _mm256_set1_pd(1.0)));
    if (multiply) return _mm256_mul_pd(rise, run);
    return _mm256_div_pd(rise, run);
}

// Pixels j to j + 3 of a row: their heights and normals as normals_of_row gives them
// (0 and (0, 1, 0) where there is no height), and the lanes that have a height
// (`whole`: all four).
struct Four {
    __m256d h, x, y, z, present;
    bool whole;
};

// The unit normal (-dx, 1, -dz) / length, as normals_of_row divides it.
LANES_INLINE void unit(__m256d dx, __m256d dz, Four& f) {
    const __m256d one = _mm256_set1_pd(1.0), sign = _mm256_set1_pd(-0.0);
    __m256d length =
        _mm256_sqrt_pd(_mm256_add_pd(_mm256_add_pd(_mm256_mul_pd(dx, dx), one), _mm256_mul_pd(dz, dz)));
    f.x = _mm256_div_pd(_mm256_xor_pd(dx, sign), length);
    f.y = _mm256_div_pd(one, length);
    f.z = _mm256_div_pd(_mm256_xor_pd(dz, sign), length);
}

// Multiply is runs.multiply, known when compiling: the other branch is folded away.
// Where the pixels and their four neighbours all have heights (the sum of the five
// is finite only then), each slope is the central difference, and the tests that
// pick the one-sided ones, or the normals of pixels without a height, are skipped.
template <bool Multiply>
LANES_INLINE Four normals(const TileRows& r, ptrdiff_t j, const RowRuns& runs) {
    __m256d h = _mm256_loadu_pd(r.mid + j + 1);
    __m256d left = _mm256_loadu_pd(r.mid + j), right = _mm256_loadu_pd(r.mid + j + 2);
    __m256d up = _mm256_loadu_pd(r.up + j + 1), down = _mm256_loadu_pd(r.down + j + 1);
    __m256d sum = _mm256_add_pd(_mm256_add_pd(_mm256_add_pd(left, right), _mm256_add_pd(up, down)), h);
    Four f;
    if (_mm256_movemask_pd(finite(sum)) == 0xf) {
        __m256d rise_x = _mm256_sub_pd(right, left), rise_z = _mm256_sub_pd(down, up);
        __m256d dx = Multiply ? _mm256_mul_pd(rise_x, runs.x.twice) : _mm256_div_pd(rise_x, runs.x.twice);
        __m256d dz = Multiply ? _mm256_mul_pd(rise_z, runs.z.twice) : _mm256_div_pd(rise_z, runs.z.twice);
        unit(dx, dz, f);
        f.h = h;
        f.present = _mm256_castsi256_pd(_mm256_set1_epi64x(-1));
        f.whole = true;
        return f;
    }
    const __m256d one = _mm256_set1_pd(1.0), zero = _mm256_setzero_pd();
    unit(slope(left, h, right, runs.x, Multiply), slope(up, h, down, runs.z, Multiply), f);
    f.present = finite(h);
    f.whole = false;
    f.h = pick(f.present, h, zero);
    f.x = pick(f.present, f.x, zero);
    f.y = pick(f.present, f.y, one);
    f.z = pick(f.present, f.z, zero);
    return f;
}

// The missing marks of four pixels (1 where there is no height) at `to`; how many.
LANES_INLINE int mark_missing(const Four& f, char* to) {
    unsigned absent = f.whole ? 0u : ~static_cast<unsigned>(_mm256_movemask_pd(f.present)) & 0xfu;
    // Bit l to byte l.
    std::uint32_t marks = (absent & 1u) | ((absent & 2u) << 7) | ((absent & 4u) << 14) | ((absent & 8u) << 21);
    __builtin_memcpy(to, &marks, 4);
    return __builtin_popcount(absent);
}

}  // namespace rows4
}  // namespace landshade
