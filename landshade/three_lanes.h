// Four pixels' three numbers each (a normal's x, y and z; a colour's red, green and
// blue) between the order memory keeps them in (a0 b0 c0 a1 b1 ...) and a vector for
// each of the three, for the files built for AVX2 (after their switch, avx2_begin.h).
#pragma once
#include <immintrin.h>

// The AVX2 files' shared helpers (these and tile_lanes.h's) are made part of their
// callers: a copy of one emitted by a file is a weak symbol, which the linker could
// hand to a caller of another file's copy, and none is to be found beside plain code.
#define LANES_INLINE __attribute__((always_inline)) inline

namespace landshade {
namespace lanes {

// Four numbers from memory, widened.
LANES_INLINE __m256d four(const float* p) { return _mm256_cvtps_pd(_mm_loadu_ps(p)); }
LANES_INLINE __m256d four(const double* p) { return _mm256_loadu_pd(p); }

// The x, y and z of four normals stored one after another (a, b, c as loaded).
template <class N>
LANES_INLINE void four_normals(const N* p, __m256d out[3]) {
    __m256d a = four(p), b = four(p + 4), c = four(p + 8);
    __m256d x = _mm256_blend_pd(_mm256_blend_pd(a, b, 0b0100), c, 0b0010);  // a0 c1 b2 a3
    __m256d y = _mm256_blend_pd(_mm256_blend_pd(a, b, 0b1001), c, 0b0100);  // b0 a1 c2 b3
    __m256d z = _mm256_blend_pd(_mm256_blend_pd(c, b, 0b0010), a, 0b0100);  // c0 b1 a2 c3
    out[0] = _mm256_permute4x64_pd(x, _MM_SHUFFLE(1, 2, 3, 0));            // a0 a3 b2 c1
    out[1] = _mm256_permute4x64_pd(y, _MM_SHUFFLE(2, 3, 0, 1));            // a1 b0 b3 c2
    out[2] = _mm256_permute4x64_pd(z, _MM_SHUFFLE(3, 0, 1, 2));            // a2 b1 c0 c3
}

// Four pixels' a, b and c, one vector each, stored one pixel after another (a0 b0 c0
// a1 ...): the inverse of four_normals().
LANES_INLINE void interleave_three(__m256d a, __m256d b, __m256d c, __m256d out[3]) {
    __m256d x = _mm256_permute4x64_pd(a, _MM_SHUFFLE(1, 2, 3, 0));
    __m256d y = _mm256_permute4x64_pd(b, _MM_SHUFFLE(2, 3, 0, 1));
    __m256d z = _mm256_permute4x64_pd(c, _MM_SHUFFLE(3, 0, 1, 2));
    out[0] = _mm256_blend_pd(_mm256_blend_pd(x, y, 0b0010), z, 0b0100);
    out[1] = _mm256_blend_pd(_mm256_blend_pd(y, z, 0b0010), x, 0b0100);
    out[2] = _mm256_blend_pd(_mm256_blend_pd(z, x, 0b0010), y, 0b0100);
}

// The three vectors of four pixels' numbers, one pixel after another at `to`.
LANES_INLINE void store_three(__m256d a, __m256d b, __m256d c, double* to) {
    __m256d three[3];
    interleave_three(a, b, c, three);
    for (int i = 0; i < 3; ++i) _mm256_storeu_pd(to + 4 * i, three[i]);
}

}  // namespace lanes
}  // namespace landshade
