// Element-wise arithmetic over short arrays, two lanes at a time where the machine
// has SSE2. Each lane is the IEEE operation on one value, correctly rounded as the
// scalar one is, so the results are those of the plain loops, only fewer divider
// and square-root passes.
#pragma once
#include <cmath>
#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace rt {

// out[i] = sqrt(x[i]) (NaN for a negative x, as the scalar sqrt).
inline void square_roots(const double* x, double* out, int n) {
    int i = 0;
#if defined(__SSE2__)
    for (; i + 2 <= n; i += 2) _mm_storeu_pd(out + i, _mm_sqrt_pd(_mm_loadu_pd(x + i)));
#endif
    for (; i < n; ++i) out[i] = std::sqrt(x[i]);
}

// x[i] = float(double(x[i]) / by[i]).
inline void divide_singles(float* x, const double* by, int n) {
    int i = 0;
#if defined(__SSE2__)
    for (; i + 2 <= n; i += 2) {
        // Two floats moved as one 64-bit lane: __m128i may alias them.
        __m128i* pair = reinterpret_cast<__m128i*>(x + i);
        __m128d widened = _mm_cvtps_pd(_mm_castsi128_ps(_mm_loadl_epi64(pair)));
        __m128 q = _mm_cvtpd_ps(_mm_div_pd(widened, _mm_loadu_pd(by + i)));
        _mm_storel_epi64(pair, _mm_castps_si128(q));
    }
#endif
    for (; i < n; ++i) x[i] = float(double(x[i]) / by[i]);
}

}  // namespace rt
