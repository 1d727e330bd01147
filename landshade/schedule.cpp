// The native colouring of pixels: a range of them on one thread, and all of a
// texture's shared out to the worker pool.
#include "colour.h"

#include "layers.h"
#include "pixel.h"
#include "texture_lanes.h"
#include "without_lock.h"
#include "workers.h"

#include <algorithm>
#include <new>

namespace landshade {

namespace {

// Pixels [first, last) natively; those left undecided are added to `undecided`,
// `decided(e, k)` is called for the others. Flattened: with the statements in the
// loop, the pixel's values and the terrains' constants stay in registers and every
// check the native evaluator makes folds away.
template <class E, class H, class N, class Decided>
__attribute__((flatten)) void pixels_native(const H* heights, const N* normals, const Scene& scene,
                                            Py_ssize_t first, Py_ssize_t last, double* out,
                                            std::vector<Py_ssize_t>& undecided, Decided&& decided) {
    E e;
    e.begin(scene.terrains.size());
    for (Py_ssize_t k = first; k < last; ++k) {
        double normal[3] = {normals[3 * k], normals[3 * k + 1], normals[3 * k + 2]};
        typename E::Pixel p{static_cast<double>(heights[k]), normal, scene.dlight, &scene.terrains};
        if (map_pixel(e, p, out + 3 * k))
            decided(e, k);
        else
            undecided.push_back(k);
    }
}

// pixels_native on an evaluator built for the number of the scene's terrains when
// they are few; Make<evaluator>::type is the one that runs the statements.
template <template <class> class Make, class H, class N, class Decided>
void pixels_for_count(const H* h, const N* n, const Scene& scene, Py_ssize_t first, Py_ssize_t last,
                      double* out, std::vector<Py_ssize_t>& undecided, Decided&& decided) {
    switch (scene.terrains.size()) {
        case 1: return pixels_native<typename Make<NativeEvalFor<1>>::type>(h, n, scene, first, last, out, undecided, decided);
        case 2: return pixels_native<typename Make<NativeEvalFor<2>>::type>(h, n, scene, first, last, out, undecided, decided);
        case 3: return pixels_native<typename Make<NativeEvalFor<3>>::type>(h, n, scene, first, last, out, undecided, decided);
        case 4: return pixels_native<typename Make<NativeEvalFor<4>>::type>(h, n, scene, first, last, out, undecided, decided);
        default: return pixels_native<typename Make<NativeEval>::type>(h, n, scene, first, last, out, undecided, decided);
    }
}

template <class E>
struct Plain {
    using type = E;
};
template <class E>
struct Kept {
    using type = Keeping<E>;
};

// loop(heights, normals) on the arrays' numbers, as the types they hold.
template <class Loop>
void with_numbers(const PixelArrays& p, Loop&& loop) {
    if (p.single_heights && p.single_normals)
        loop(static_cast<const float*>(p.heights), static_cast<const float*>(p.normals));
    else if (p.single_heights)
        loop(static_cast<const float*>(p.heights), static_cast<const double*>(p.normals));
    else if (p.single_normals)
        loop(static_cast<const double*>(p.heights), static_cast<const float*>(p.normals));
    else
        loop(static_cast<const double*>(p.heights), static_cast<const double*>(p.normals));
}

// Pixels [first, last) on vector lanes where the processor has them and the scene's
// terrains are few, from `first` on, as the lanes go; returns the first pixel left.
// The layers too where `albedo` is not null (LaneJob).
Py_ssize_t colour_on_lanes_if_any(const PixelArrays& pixels, const Scene& scene, Py_ssize_t first,
                                  Py_ssize_t last, double* out, bool stream_out, double* albedo,
                                  double* shares, std::vector<Py_ssize_t>& undecided) {
#if defined(LANDSHADE_LANES)
    if (!lanes_can_colour(scene.terrains.size())) return first;
    LaneJob job{pixels.heights, pixels.single_heights, pixels.normals, pixels.single_normals,
                scene.terrains.data(), scene.terrains.size(), scene.dlight, out, stream_out,
                [](void* to, Py_ssize_t k) { static_cast<std::vector<Py_ssize_t>*>(to)->push_back(k); },
                &undecided, albedo, shares, first};
    return colour_on_lanes(job, first, last);
#else
    (void)pixels, (void)scene, (void)last, (void)out, (void)stream_out, (void)albedo, (void)shares,
        (void)undecided;
    return first;
#endif
}

}  // namespace

// On vector lanes where the processor has them, the rest one at a time; the loop
// over the terrains is unrolled for the few that a texture is usually made of.
void colour_native(const PixelArrays& pixels, const Scene& scene, Py_ssize_t first,
                   Py_ssize_t last, double* out, bool stream_out,
                   std::vector<Py_ssize_t>& undecided) {
    first = colour_on_lanes_if_any(pixels, scene, first, last, out, stream_out, nullptr, nullptr, undecided);
    with_numbers(pixels, [&](const auto* h, const auto* n) {
        pixels_for_count<Plain>(h, n, scene, first, last, out, undecided, [](const auto&, Py_ssize_t) {});
    });
}

// The same, each pixel's layers kept as it is coloured.
void colour_native_layers(const PixelArrays& pixels, const Scene& scene, Py_ssize_t first,
                          Py_ssize_t last, double* out, double* albedo, double* shares,
                          std::vector<Py_ssize_t>& undecided) {
    const size_t kinds = scene.terrains.size();
    const Py_ssize_t start = first;
    first = colour_on_lanes_if_any(pixels, scene, first, last, out, false, albedo, shares, undecided);
    with_numbers(pixels, [&](const auto* h, const auto* n) {
        pixels_for_count<Kept>(h, n, scene, first, last, out, undecided, [&](auto& e, Py_ssize_t k) {
            e.albedo(albedo + 3 * (k - start));
            e.shares(shares + kinds * static_cast<size_t>(k - start));
        });
    });
}

Py_ssize_t colour_tile_row_on_lanes_if_any(const TileRows& rows, const Scene& scene, double* out,
                                           unsigned char* bytes, double* normals, char* missing, double* albedo, double* shares,
                                           std::vector<Py_ssize_t>& undecided, Py_ssize_t& nodata) {
#if defined(LANDSHADE_LANES)
    if (!lanes_can_colour(scene.terrains.size())) return 0;
    TileRowJob job{&rows,
                   LaneJob{nullptr, false, nullptr, false, scene.terrains.data(), scene.terrains.size(),
                           scene.dlight, out, false,
                           [](void* to, Py_ssize_t k) { static_cast<std::vector<Py_ssize_t>*>(to)->push_back(k); },
                           &undecided, albedo, shares, 0, bytes},
                   normals, missing};
    return colour_tile_row_on_lanes(job, nodata);
#else
    (void)rows, (void)scene, (void)out, (void)bytes, (void)normals, (void)missing, (void)albedo, (void)shares, (void)undecided,
        (void)nodata;
    return 0;
#endif
}

bool colour_all(const PixelArrays& pixels, const Scene& scene, Py_ssize_t count, unsigned threads,
                double* out, bool stream_out, std::vector<Py_ssize_t>& undecided) {
    // Pixels, not rows, are shared out, so that a texture of one row or one column
    // uses the threads as a square one does. Ranges of a few thousand pixels hide the
    // handing out; they start on whole groups of lanes, and there are at most a
    // thousand of them, each with its own list of undecided pixels.
    constexpr Py_ssize_t group = 64, least = 4096, most_ranges = 1024;
    Py_ssize_t size = std::max(least, (count + most_ranges - 1) / most_ranges);
    size = (size + group - 1) / group * group;
    Py_ssize_t ranges = (count + size - 1) / size;
    std::vector<std::vector<Py_ssize_t>> by_range;
    return rt::without_lock([&] {
        by_range.resize(static_cast<size_t>(ranges));
        rt::parallel_for(ranges, 1, threads, [&](Py_ssize_t first, Py_ssize_t last) {
            for (Py_ssize_t r = first; r < last; ++r)
                colour_native(pixels, scene, r * size, std::min(count, (r + 1) * size), out,
                              stream_out, by_range[static_cast<size_t>(r)]);
        });
        undecided.clear();
        for (auto& u : by_range) undecided.insert(undecided.end(), u.begin(), u.end());
    });
}

bool processor_has_avx2() {
#if defined(LANDSHADE_LANES)
    static const bool avx2 = __builtin_cpu_supports("avx2");
    return avx2;
#else
    return false;
#endif
}

#if defined(LANDSHADE_LANES)
bool lanes_can_colour(size_t terrain_count) {
    return processor_has_avx2() && terrain_count >= 1 && terrain_count <= 4;
}
#endif

}  // namespace landshade
