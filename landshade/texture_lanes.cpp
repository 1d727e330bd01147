// The lanes' code, for AVX2 and entered only where lanes_can_colour() says so. Only
// what is defined after the switch below is built for AVX2. The headers before it
// hold inline functions of the rest of the module, which the linker may take from any
// file that emits them: every copy of theirs built here must run anywhere. The pixel
// statements (pixel.h) come after it: their copies built here are landshade::avx2's
// (target.h), whatever evaluator they are instantiated for.
#include "texture_lanes.h"

#include "names.h"
#include "native.h"
#include "one_lane.h"

#include <immintrin.h>

#include <cfloat>
#include <cmath>
#include <cstdint>
#include <limits>
#include <new>

#include "avx2_begin.h"
#define LANDSHADE_LANES_FOR_AVX2

#include "group_bounds.h"
#include "pixel.h"
#include "pixel_lanes.h"
#include "tile_lanes.h"

namespace landshade {

namespace {

// Vectors side by side in a group, so that each one's chain of dependent steps hides
// behind the others': four measured fastest (with more, the compiler's code falls apart).
constexpr int vectors = 4;

// A group's heights and normals from the call's arrays of them.
template <class H, class N>
struct FromArrays {
    const H* heights;
    const N* normals;

    // Vector j of the group at pixel k.
    void operator()(Py_ssize_t k, int j, __m256d& h, __m256d n[3]) {
        h = lanes::four(heights + k + 4 * j);
        lanes::four_normals(normals + 3 * (k + 4 * j), n);
    }
};

// A group's heights and normals made from a tile's padded rows on the lanes
// (tile_lanes.h), its pixels without a height marked, its normals kept where asked.
template <bool Multiply>
struct FromTileRows {
    const TileRows& rows;
    rows4::RowRuns runs;
    char* missing;
    double* normals;  // null unless kept
    Py_ssize_t nodata = 0;

    void operator()(Py_ssize_t k, int j, __m256d& h, __m256d n[3]) {
        ptrdiff_t at = k + 4 * j;
        rows4::Four f = rows4::normals<Multiply>(rows, at, runs);
        h = f.h;
        n[0] = f.x;
        n[1] = f.y;
        n[2] = f.z;
        nodata += rows4::mark_missing(f, missing + at);
        if (normals != nullptr) lanes::store_three(f.x, f.y, f.z, normals + 3 * at);
    }
};

template <int K, size_t Count, bool Keep, class Source>
__attribute__((flatten)) Py_ssize_t colour(Source& load, const LaneJob& job, Py_ssize_t first,
                                           Py_ssize_t last) {
    using E = lanes::LanesEval<K, Count, Keep>;
    using V = typename E::Value;
    constexpr int width = E::width;
    // A group's colours are 384 bytes: aligned at the first, aligned at every one.
    E e(job.terrains, job.stream_out && reinterpret_cast<uintptr_t>(job.out + 3 * first) % 32 == 0);
    const V dlight[3] = {job.dlight[0], job.dlight[1], job.dlight[2]};
    // A group's heights and normals are taken while the group before it is coloured,
    // so that making them (the divisions of a tile's normals) overlaps that work.
    struct Group {
        V h, normal[3];
    } groups[2];
    auto take = [&](Py_ssize_t at, Group& g) {
        for (int j = 0; j < K; ++j) {
            __m256d four_h, n[3];
            load(at, j, four_h, n);
            g.h.v.part[j] = reinterpret_cast<lanes::Four>(four_h);
            for (int c = 0; c < 3; ++c) g.normal[c].v.part[j] = reinterpret_cast<lanes::Four>(n[c]);
        }
    };
    alignas(32) double group_colours[3 * width];  // on their way to job.bytes
    Py_ssize_t k = first;
    if (k + width <= last) take(k, groups[0]);
    for (int at = 0; k + width <= last; k += width, at ^= 1) {
        if (k + 2 * width <= last) take(k + width, groups[at ^ 1]);
        const V& h = groups[at].h;
        const V* normal = groups[at].normal;
        e.begin(h, normal);
        typename E::Pixel pixel{h, normal, dlight, job.terrains};
        double* out = job.bytes != nullptr ? group_colours : job.out + 3 * k;
        bool done;
        if (const lanes::AlikeBlend* b = e.alike()) {
            if constexpr (Keep) e.blended_alike(*b);
            done = shade_blended(e, pixel, b->red, b->green, b->blue, out);
        } else {
            done = map_pixel(e, pixel, out);
        }
        if constexpr (Keep) {
            size_t at_layers = static_cast<size_t>(k - job.layers_first);
            e.layers(job.albedo + 3 * at_layers, job.shares + Count * at_layers);
        }
        if (job.bytes != nullptr) channels_of_row_avx2(group_colours, 3 * width, job.bytes + 3 * (k - first));
        if (done) continue;
        for (int i = 0; i < width; ++i)
            if (e.failed_lanes().on(i)) job.undecided(job.context, k + i);
    }
    _mm_sfence();  // the streamed colours are out before the range is reported done
    return k;
}

template <size_t Count, class Source>
Py_ssize_t colour_kept_or_not(Source& load, const LaneJob& job, Py_ssize_t first, Py_ssize_t last) {
    if (job.albedo != nullptr) return colour<vectors, Count, true>(load, job, first, last);
    return colour<vectors, Count, false>(load, job, first, last);
}

template <class Source>
Py_ssize_t colour_from(Source& load, const LaneJob& job, Py_ssize_t first, Py_ssize_t last) {
    switch (job.terrain_count) {
        case 1: return colour_kept_or_not<1>(load, job, first, last);
        case 2: return colour_kept_or_not<2>(load, job, first, last);
        case 3: return colour_kept_or_not<3>(load, job, first, last);
        case 4: return colour_kept_or_not<4>(load, job, first, last);
        default: return first;
    }
}

template <class H, class N>
Py_ssize_t colour_typed(const LaneJob& job, Py_ssize_t first, Py_ssize_t last) {
    FromArrays<H, N> load{static_cast<const H*>(job.heights), static_cast<const N*>(job.normals)};
    return colour_from(load, job, first, last);
}

template <bool Multiply>
Py_ssize_t colour_tile_row(const TileRowJob& job, Py_ssize_t& nodata) {
    FromTileRows<Multiply> load{*job.rows, rows4::row_runs(*job.rows), job.missing, job.normals};
    Py_ssize_t done = colour_from(load, job.colours, 0, job.rows->cols);
    nodata += load.nodata;
    return done;
}

}  // namespace

Py_ssize_t colour_on_lanes(const LaneJob& job, Py_ssize_t first, Py_ssize_t last) {
    if (job.single_heights && job.single_normals) return colour_typed<float, float>(job, first, last);
    if (job.single_heights) return colour_typed<float, double>(job, first, last);
    if (job.single_normals) return colour_typed<double, float>(job, first, last);
    return colour_typed<double, double>(job, first, last);
}

Py_ssize_t colour_tile_row_on_lanes(const TileRowJob& job, Py_ssize_t& nodata) {
    if (rows4::row_runs(*job.rows).multiply) return colour_tile_row<true>(job, nodata);
    return colour_tile_row<false>(job, nodata);
}

}  // namespace landshade

#include "avx2_end.h"
