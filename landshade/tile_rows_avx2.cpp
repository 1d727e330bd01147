// tile_rows.h's loops on 256-bit vectors, four pixels at a time, for processors with
// AVX2 (entered only where tile.cpp finds it). Each step is the scalar loop's, in its
// order and on doubles (a division by a run that is a power of two made the
// multiplication that gives its very result), so the numbers are the same to the
// bit; the pixels left
// over at a row's end take the scalar loop. Everything after the switch is this
// file's own: the header's functions are built here in landshade::avx2 (target.h).
#include <immintrin.h>

#include <cfloat>
#include <cmath>
#include <cstddef>

#include "avx2_begin.h"

#include "tile_rows.h"

namespace landshade {

namespace {

inline __m256d finite4(__m256d v) {
    const __m256d magnitude = _mm256_castsi256_pd(_mm256_set1_epi64x(0x7fffffffffffffff));
    return _mm256_cmp_pd(_mm256_and_pd(v, magnitude), _mm256_set1_pd(DBL_MAX), _CMP_LE_OQ);
}

// if a: x, else y.
inline __m256d pick(__m256d a, __m256d x, __m256d y) { return _mm256_blendv_pd(y, x, a); }

// The runs of a slope (spacing apart, twice that), or their reciprocals where
// dividing by them is multiplying by those (exact_reciprocal).
struct Runs {
    __m256d spacing, twice;
};

// rise / run, or rise * (1 / run) where Multiply (the same to the bit).
template <bool Multiply>
inline __m256d slope4(__m256d before, __m256d centre, __m256d after, Runs runs) {
    __m256d b = finite4(before), a = finite4(after);
    __m256d both = _mm256_and_pd(a, b), either = _mm256_or_pd(a, b);
    __m256d rise = pick(both, _mm256_sub_pd(after, before),
                        pick(a, _mm256_sub_pd(after, centre),
                             pick(b, _mm256_sub_pd(centre, before), _mm256_setzero_pd())));
    __m256d run = pick(both, runs.twice, pick(either, runs.spacing, _mm256_set1_pd(1.0)));
    return Multiply ? _mm256_mul_pd(rise, run) : _mm256_div_pd(rise, run);
}

template <bool Multiply>
ptrdiff_t normals_of_row_on_lanes(const TileRows& r, Runs x, Runs z, double* heights,
                                  double* normals, char* missing) {
    const __m256d one = _mm256_set1_pd(1.0), zero = _mm256_setzero_pd();
    const __m256d sign = _mm256_set1_pd(-0.0);
    ptrdiff_t count = 0, j = 0;
    for (; j + 4 <= r.cols; j += 4) {
        __m256d h = _mm256_loadu_pd(r.mid + j + 1);
        __m256d dx = slope4<Multiply>(_mm256_loadu_pd(r.mid + j), h, _mm256_loadu_pd(r.mid + j + 2), x);
        __m256d dz = slope4<Multiply>(_mm256_loadu_pd(r.up + j + 1), h, _mm256_loadu_pd(r.down + j + 1), z);
        __m256d length = _mm256_sqrt_pd(
            _mm256_add_pd(_mm256_add_pd(_mm256_mul_pd(dx, dx), one), _mm256_mul_pd(dz, dz)));
        __m256d present = finite4(h);
        __m256d n[3] = {pick(present, _mm256_div_pd(_mm256_xor_pd(dx, sign), length), zero),
                        pick(present, _mm256_div_pd(one, length), one),
                        pick(present, _mm256_div_pd(_mm256_xor_pd(dz, sign), length), zero)};
        _mm256_storeu_pd(heights + j, pick(present, h, zero));
        alignas(32) double lanes[3][4];
        for (int c = 0; c < 3; ++c) _mm256_store_pd(lanes[c], n[c]);
        for (int l = 0; l < 4; ++l)
            for (int c = 0; c < 3; ++c) normals[3 * (j + l) + c] = lanes[c][l];
        int here = _mm256_movemask_pd(present);
        for (int l = 0; l < 4; ++l) missing[j + l] = !((here >> l) & 1);
        count += 4 - __builtin_popcount(static_cast<unsigned>(here));
    }
    if (j < r.cols) {
        TileRows rest{r.up + j, r.mid + j, r.down + j, r.cols - j, r.spacing_x, r.spacing_z};
        count += normals_of_row(rest, heights + j, normals + 3 * j, missing + j);
    }
    return count;
}

}  // namespace

ptrdiff_t normals_of_row_avx2(const TileRows& r, double* heights, double* normals, char* missing) {
    const double sx = r.spacing_x, sz = r.spacing_z;
    double by[4] = {exact_reciprocal(sx), exact_reciprocal(2.0 * sx), exact_reciprocal(sz),
                    exact_reciprocal(2.0 * sz)};
    if (by[0] != 0.0 && by[1] != 0.0 && by[2] != 0.0 && by[3] != 0.0)
        return normals_of_row_on_lanes<true>(r, Runs{_mm256_set1_pd(by[0]), _mm256_set1_pd(by[1])},
                                             Runs{_mm256_set1_pd(by[2]), _mm256_set1_pd(by[3])},
                                             heights, normals, missing);
    return normals_of_row_on_lanes<false>(r, Runs{_mm256_set1_pd(sx), _mm256_set1_pd(2.0 * sx)},
                                          Runs{_mm256_set1_pd(sz), _mm256_set1_pd(2.0 * sz)},
                                          heights, normals, missing);
}

void channels_of_row_avx2(const double* colours, ptrdiff_t n, unsigned char* out) {
    const __m256d top = _mm256_set1_pd(255.0), shift = _mm256_set1_pd(4503599627370496.0);
    const __m256d zero = _mm256_setzero_pd();
    ptrdiff_t m = 0;
    for (; m + 4 <= n; m += 4) {
        __m256d v = _mm256_loadu_pd(colours + m);
        v = _mm256_max_pd(v, zero);  // v > 0 ? v : 0, NaN too
        v = _mm256_min_pd(v, top);   // v < 255 ? v : 255
        v = _mm256_sub_pd(_mm256_add_pd(v, shift), shift);
        __m128i whole = _mm256_cvttpd_epi32(v);
        __m128i bytes = _mm_packus_epi16(_mm_packus_epi32(whole, whole), _mm_setzero_si128());
        int four = _mm_cvtsi128_si32(bytes);
        __builtin_memcpy(out + m, &four, 4);
    }
    channels_of_row(colours + m, n - m, out + m);
}

}  // namespace landshade

#include "avx2_end.h"
