// Where a group of lanes lies against a terrain, decided from the group's extremes
// before any lane's arithmetic: every lane well above or below the terrain's band of
// heights (each would leave the terrain's statements at its first tests), every lane
// well inside the band and the slope window (no test of the terrain's can hold, so
// each keeps the weight 1), or neither (the lanes go through the statements; their
// slope tests still can be skipped where every slope lies in the window).
//
// Only the height tests need a margin. A lane's top and bottom are the terrain's
// moved by skew * facing, and a facing is at most sqrt(cos² + sin²) of the terrain's
// skew angle (the normal's horizontal part is scaled to unit length in single
// precision, which the margin covers), so the tests' computed sides lie between the
// same sums with skew * facing at its bound: rounding is monotone. The slope tests
// compare the lanes' own slopes with the terrain's values, and a lane's slope is its
// normal's y rounded to single precision, also monotone: those extremes are exact.
//
// Built only with the lanes (AVX2).
#pragma once
#include "native.h"
#include "pixel.h"

#include <immintrin.h>

#include <cmath>
#include <limits>
#include <new>

namespace landshade {
namespace lanes {

// A group's heights and slopes at their extremes. Not usable when a height is NaN
// (such a lane leaves no terrain) or a normal's x or z is NaN or huge: below 1e18
// the square of the horizontal part is a finite single, so its square root cannot
// fail and a facing is a number.
struct GroupRange {
    double h_min, h_max, slope_min, slope_max;
    bool usable;
};

// The lowest and highest of a vector's lanes (never NaN here: see group_range).
inline double lowest(__m256d v) {
    __m128d m = _mm_min_pd(_mm256_castpd256_pd128(v), _mm256_extractf128_pd(v, 1));
    return _mm_cvtsd_f64(_mm_min_sd(m, _mm_unpackhi_pd(m, m)));
}
inline double highest(__m256d v) {
    __m128d m = _mm_max_pd(_mm256_castpd256_pd128(v), _mm256_extractf128_pd(v, 1));
    return _mm_cvtsd_f64(_mm_max_sd(m, _mm_unpackhi_pd(m, m)));
}

// From the group's heights and normals (x, y, z), K vectors of each.
template <int K>
GroupRange group_range(const __m256d* h, const __m256d* x, const __m256d* y, const __m256d* z) {
    const double inf = std::numeric_limits<double>::infinity();
    const __m256d magnitude = _mm256_castsi256_pd(_mm256_set1_epi64x(0x7fffffffffffffffLL));
    __m256d h_min = _mm256_set1_pd(inf), h_max = _mm256_set1_pd(-inf);
    __m256d y_min = h_min, y_max = h_max;
    __m256d fine = _mm256_castsi256_pd(_mm256_set1_epi64x(-1));
    for (int j = 0; j < K; ++j) {
        // The first operand is dropped when NaN, so the extremes stay numbers.
        h_min = _mm256_min_pd(h[j], h_min);
        h_max = _mm256_max_pd(h[j], h_max);
        y_min = _mm256_min_pd(y[j], y_min);
        y_max = _mm256_max_pd(y[j], y_max);
        __m256d sideways = _mm256_add_pd(_mm256_and_pd(x[j], magnitude), _mm256_and_pd(z[j], magnitude));
        fine = _mm256_and_pd(fine, _mm256_cmp_pd(sideways, _mm256_set1_pd(1e18), _CMP_LE_OQ));
        fine = _mm256_and_pd(fine, _mm256_cmp_pd(h[j], h[j], _CMP_ORD_Q));
    }
    GroupRange g;
    g.usable = _mm256_movemask_pd(fine) == 0xf;
    g.h_min = lowest(h_min);
    g.h_max = highest(h_max);
    g.slope_min = static_cast<float>(lowest(y_min));
    g.slope_max = static_cast<float>(highest(y_max));
    return g;
}

// A terrain's thresholds for group_range's extremes.
struct TerrainBounds {
    bool usable = false;  // its height band values and skew angle are finite
    double leave_above = 0, leave_below = 0;   // past these every lane leaves
    double inside_top = 0, inside_bottom = 0;  // between these no height test holds
    double slope_low = 0, slope_high = 0;      // between these no slope test holds

    TerrainBounds() = default;
    explicit TerrainBounds(const TerrainConst& t) {
        const double* v = t.value;
        double cos_az = t.derived[0], sin_az = t.derived[1], fade = v[n_release];
        double top = v[n_elv_max], bottom = v[n_elv_min], skew = v[n_skew];
        usable = std::isfinite(top) && std::isfinite(bottom) && std::isfinite(skew) &&
                 std::isfinite(fade) && std::isfinite(cos_az) && std::isfinite(sin_az);
        // The lanes' skew * facing lies within +-moved.
        double moved = std::fabs(skew) * (std::sqrt(cos_az * cos_az + sin_az * sin_az) * (1.0 + 1e-5));
        leave_above = (top + moved) + fade;
        leave_below = (bottom - moved) - fade;
        inside_top = std::fmin(top - moved, (top - moved) + fade);
        inside_bottom = std::fmax(bottom + moved, (bottom + moved) - fade);
        // After the swap that puts the lower slope first. A NaN bound is a test that
        // never holds, so it bounds nothing: fmax and fmin pass it over.
        double slope_fade = t.derived[2], lower = t.derived[3], upper = t.derived[4];
        if (lower > upper) std::swap(lower, upper);
        slope_low = std::fmax(lower - slope_fade, lower);
        slope_high = std::fmin(upper + slope_fade, upper);
    }
};

// No slope test of the terrain's holds on any of the group's lanes (exact: a NaN
// slope is between any limits, as no test holds on it).
inline bool slopes_inside(const GroupRange& g, const TerrainBounds& t) {
    return !(g.slope_min < t.slope_low) && !(g.slope_max > t.slope_high);
}

enum class Place { mixed, outside, inside };

// `slopes` is slopes_inside(g, t).
inline Place place(const GroupRange& g, const TerrainBounds& t, bool slopes) {
    if (!g.usable || !t.usable) return Place::mixed;
    if (g.h_min > t.leave_above || g.h_max < t.leave_below) return Place::outside;
    if (g.h_max <= t.inside_top && g.h_min >= t.inside_bottom && slopes) return Place::inside;
    return Place::mixed;
}

// The blend of the terrains' colours that the lanes of a group share when each lies
// alike in every terrain (LanesEval::alike).
struct AlikeBlend {
    bool found = false, usable = false;
    float total = 0.0f, red = 0.0f, green = 0.0f, blue = 0.0f;  // the weights' total, the blend
};

// The blend for pixels inside the terrains of `inside_set` (a bit for each) with the
// weight 1 and past all others, by the statements that blend, on plain numbers.
inline AlikeBlend blend_inside(const TerrainConst* terrains, size_t count, unsigned inside_set) {
    AlikeBlend b;
    b.found = true;
    try {
        NativeSteps e;  // the statements' copies here are landshade::avx2's (pixel.h)
        e.begin(count);
        auto contributions = e.contribution_list();
        float total = 0.0f;
        for (size_t k = 0; k < count; ++k)
            if (inside_set & (1u << k)) contribute(e, terrains[k], Flagged(1.0), contributions, total);
        blend(e, contributions, total, b.red, b.green, b.blue);
        b.total = total;
        b.usable = e.decided();
    } catch (const std::bad_alloc&) {
        b.usable = false;  // the statements on the lanes will do
    }
    return b;
}

}  // namespace lanes
}  // namespace landshade
