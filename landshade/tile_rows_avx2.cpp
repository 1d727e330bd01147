// tile_rows.h's loops on 256-bit vectors, four pixels at a time, for processors with
// AVX2 (entered only where tile.cpp finds it), by the four-lane rule of tile_lanes.h;
// the pixels left over at a row's end take the scalar loop. Everything after the
// switch is this file's own: the headers' functions are built here in
// landshade::avx2 (target.h).
#include <immintrin.h>

#include <cfloat>
#include <cmath>
#include <cstddef>

#include "avx2_begin.h"

#include "tile_lanes.h"
#include "tile_rows.h"

namespace landshade {

namespace {

template <bool Multiply>
ptrdiff_t normals_of_row_on_lanes(const TileRows& r, const rows4::RowRuns& runs, double* heights,
                                  double* normals, char* missing) {
    ptrdiff_t count = 0, j = 0;
    for (; j + 4 <= r.cols; j += 4) {
        rows4::Four f = rows4::normals<Multiply>(r, j, runs);
        _mm256_storeu_pd(heights + j, f.h);
        lanes::store_three(f.x, f.y, f.z, normals + 3 * j);
        count += rows4::mark_missing(f, missing + j);
    }
    if (j < r.cols) {
        TileRows rest{r.up + j, r.mid + j, r.down + j, r.cols - j, r.spacing_x, r.spacing_z};
        count += normals_of_row(rest, heights + j, normals + 3 * j, missing + j);
    }
    return count;
}

}  // namespace

ptrdiff_t normals_of_row_avx2(const TileRows& r, double* heights, double* normals, char* missing) {
    rows4::RowRuns runs = rows4::row_runs(r);
    if (runs.multiply) return normals_of_row_on_lanes<true>(r, runs, heights, normals, missing);
    return normals_of_row_on_lanes<false>(r, runs, heights, normals, missing);
}

// Sixteen numbers at a time. A conversion to whole numbers rounds as the processor
// does (to nearest, ties to even, by default): for a clamped v that is what the scalar
// loop's adding and taking away of 2^52 gives, in any rounding mode.
void channels_of_row_avx2(const double* colours, ptrdiff_t n, unsigned char* out) {
    const __m256d top = _mm256_set1_pd(255.0), zero = _mm256_setzero_pd();
    auto whole = [&](const double* at) {
        __m256d v = _mm256_loadu_pd(at);
        v = _mm256_max_pd(v, zero);  // v > 0 ? v : 0, NaN too
        v = _mm256_min_pd(v, top);   // v < 255 ? v : 255
        return _mm256_cvtpd_epi32(v);
    };
    ptrdiff_t m = 0;
    for (; m + 16 <= n; m += 16) {
        __m128i low = _mm_packus_epi32(whole(colours + m), whole(colours + m + 4));
        __m128i high = _mm_packus_epi32(whole(colours + m + 8), whole(colours + m + 12));
        _mm_storeu_si128(reinterpret_cast<__m128i*>(out + m), _mm_packus_epi16(low, high));
    }
    channels_of_row(colours + m, n - m, out + m);
}

}  // namespace landshade

#include "avx2_end.h"
