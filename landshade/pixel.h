// The colour of one pixel, written once for the two evaluators that run it:
// objects.h on interpreter objects (every read, lookup and call as the script sees
// them) and native.h on plain numbers (a whole texture without the interpreter).
// Both do the same arithmetic in the same order, so their results cannot differ.
// What the statements ask of an evaluator is written with the hooks' defaults, in
// one_lane.h.
//
// Each step names the source line that its failure reports. Every step that a
// script could observe (item and attribute reads, lookups, calls, arithmetic on
// objects) is its own checked step, so nothing runs after the first failure.
// e.of_terrain(slot, step) marks a value that depends on the terrain's attributes
// only: the object evaluator runs the step each time, the native one once per terrain.
// The native evaluators, on which nothing can be seen, run on past a failed step and
// give their verdict on the pixel at the end (decided()). Division, the one operation
// that can fail on plain numbers, is the evaluator's: e.divide(a, b).
//
// map_pixel is the statements in order. A terrain's contribution (contribute) and the
// steps after the terrains (light_on, blend, shade) are functions of their own, so
// that the lanes can blend a set of terrains once for pixels that lie alike in them
// and shade those pixels with the light's statements alone (shade_blended).
//
// Built for any processor and for AVX2 (texture_lanes.cpp): each target's copy in
// its own namespace (target.h).
#pragma once
#include "names.h"
#include "one_lane.h"
#include "target.h"

namespace landshade {
inline namespace LANDSHADE_TARGET {

// An evaluator that gathers its failures decides the pixel once its statements ran.
template <class E>
auto verdict(E& e, int) -> decltype(e.decided()) {
    return e.decided();
}
// Every failure has already ended the statements.
template <class E>
bool verdict(E&, long) {
    return true;
}

// π in single precision, as every conversion from degrees uses it.
constexpr double pi_single = static_cast<float>(3.14159265358979323846);

// The light on the pixel's normal, the ambient light (line 31's constant) added.
template <class E>
bool light_on(E& e, const typename E::Pixel& p, typename E::Value& light) {
    using V = typename E::Value;
    using Truth = typename E::Truth;
    const V ambient = 0.1;                                                       // 31
    auto dot_fn = e.global(n_dot);             if (!e.ok(164, dot_fn)) return false;
    V n[3], l[3];
    for (int i = 0; i < 3; ++i) {
        n[i] = e.item(p.normal, i);            if (!e.ok(164, n[i])) return false;
    }
    for (int i = 0; i < 3; ++i) {
        l[i] = e.item(p.dlight, i);            if (!e.ok(164, l[i])) return false;
    }
    light = -e.dot(dot_fn, n, l);              if (!e.ok(164, light)) return false;
    Truth clamp;
    if (!e.test(165, clamp, less(light, e.integer(0)))) return false;
    if (auto branch = e.when(clamp)) e.set(light, e.integer(0));                 // 166
    if (!e.test(167, clamp, greater(light, e.integer(1)))) return false;
    if (auto branch = e.when(clamp)) e.set(light, e.integer(1));                 // 168
    light = light + ambient;                   if (!e.ok(170, light)) return false;
    return true;
}

// The terrains' colours blended by their share of the total weight.
template <class E, class List>
bool blend(E& e, List& contributions, const typename E::Single& total, typename E::Single& red,
           typename E::Single& green, typename E::Single& blue) {
    using V = typename E::Value;
    return e.each_contribution(177, contributions, [&](const auto& c) {
        auto float_fn = e.builtin(n_float);    if (!e.ok(179, float_fn)) return false;
        V share = e.divide(c.weight, e.call(float_fn, V(total)));  if (!e.ok(179, share)) return false;
        if (!e.single(180, red, V(red) + c.r * share)) return false;
        if (!e.single(181, green, V(green) + c.g * share)) return false;
        return e.single(182, blue, V(blue) + c.b * share);
    });
}

// The blend shaded by the light, and the verdict on the pixel.
template <class E>
bool shade(E& e, const typename E::Value& light, typename E::Single red, typename E::Single green,
           typename E::Single blue, double* colour) {
    using V = typename E::Value;
    if (!e.single(184, red, V(red) * light)) return false;
    if (!e.single(185, green, V(green) * light)) return false;
    if (!e.single(186, blue, V(blue) * light)) return false;
    e.put(colour, red, green, blue);                                             // 188
    return verdict(e, 0);
}

// A terrain's colour and weight put on the list, the weight added to the total.
template <class E, class T, class List>
bool contribute(E& e, const T& t, const typename E::Value& weight, List& contributions,
                typename E::Single& total) {
    using V = typename E::Value;
    V r = e.attr(t, n_r);                  if (!e.ok(150, r)) return false;
    V g = e.attr(t, n_g);                  if (!e.ok(151, g)) return false;
    V b = e.attr(t, n_b);                  if (!e.ok(152, b)) return false;
    auto contribution = e.contribution(r, g, b, weight);
    if (!e.ok(154, contribution)) return false;
    if (!e.append(157, contributions, contribution)) return false;
    e.weighed(t, weight);
    return e.single(160, total, V(total) + weight);
}

template <class E>
bool map_pixel(E& e, const typename E::Pixel& p, double* colour) {
    using V = typename E::Value;
    using Single = typename E::Single;
    using Truth = typename E::Truth;
    const V pi = pi_single;
    for (int i = 0; i < 3; ++i)
        if (!e.write_back(26 + i, p.dlight, i)) return false;
    for (int i = 0; i < 3; ++i)
        if (!e.write_back(34 + i, p.normal, i)) return false;
    Single total = 0.0f;
    auto contributions = e.contribution_list();
    if (!e.ok(47, contributions)) return false;

    Single slope, horizontal;
    if (!e.single(51, slope, e.item(p.normal, 1))) return false;
    V x0 = e.item(p.normal, 0);   if (!e.ok(56, x0)) return false;
    V x1 = e.item(p.normal, 0);   if (!e.ok(56, x1)) return false;
    V xx = x0 * x1;               if (!e.ok(56, xx)) return false;
    V z0 = e.item(p.normal, 2);   if (!e.ok(56, z0)) return false;
    V z1 = e.item(p.normal, 2);   if (!e.ok(56, z1)) return false;
    V zz = z0 * z1;               if (!e.ok(56, zz)) return false;
    if (!e.single(56, horizontal, xx + zz)) return false;
    if (auto branch = e.when(above(horizontal, 0.00001))) {
        auto sqrt_fn = e.global(n_sqrt);  if (!e.ok(65, sqrt_fn)) return false;
        if (!e.single(65, horizontal, e.divide(V(1.0), e.call(sqrt_fn, V(horizontal))))) return false;
    }

    bool done = e.each_terrain(71, p.terrains, [&](const auto& t) {
        Truth beyond;
        V weight = 1.0;                                                          // 78
        // Skipped where the evaluator knows that none of the tests below holds on
        // any of its pixels: the weight stays 1.
        if (!e.plainly_inside(t)) {
            V top = e.attr(t, n_elv_max);          if (!e.ok(82, top)) return false;
            V bottom = e.attr(t, n_elv_min);       if (!e.ok(84, bottom)) return false;

            auto cos_fn = e.global(n_cos);         if (!e.ok(90, cos_fn)) return false;
            V azimuth = e.attr(t, n_skewAzimuth);  if (!e.ok(90, azimuth)) return false;
            V az_cos = e.of_terrain(0, [&] { return e.call(cos_fn, e.divide(azimuth * pi, V(180.0))); });
            if (!e.ok(90, az_cos)) return false;
            auto sin_fn = e.global(n_sin);         if (!e.ok(92, sin_fn)) return false;
            azimuth = e.attr(t, n_skewAzimuth);    if (!e.ok(92, azimuth)) return false;
            V az_sin = e.of_terrain(1, [&] { return e.call(sin_fn, e.divide(azimuth * pi, V(180.0))); });
            if (!e.ok(92, az_sin)) return false;

            V along0 = e.item(p.normal, 0);        if (!e.ok(96, along0)) return false;
            along0 = along0 * az_cos;              if (!e.ok(96, along0)) return false;
            V along90 = e.item(p.normal, 2);       if (!e.ok(96, along90)) return false;
            along90 = along90 * az_sin;            if (!e.ok(96, along90)) return false;
            V facing = (along0 + along90) * V(horizontal);  if (!e.ok(96, facing)) return false;
            V skew = e.attr(t, n_skew);            if (!e.ok(99, skew)) return false;
            top = top + skew * facing;             if (!e.ok(99, top)) return false;
            skew = e.attr(t, n_skew);              if (!e.ok(100, skew)) return false;
            bottom = bottom + skew * facing;       if (!e.ok(100, bottom)) return false;
            V fade = e.attr(t, n_release);         if (!e.ok(103, fade)) return false;

            if (!e.test(106, beyond, less(top + fade, p.h))) return false;
            if (e.leaves(beyond)) return true;
            if (!e.test(108, beyond, greater(bottom - fade, p.h))) return false;
            if (e.leaves(beyond)) return true;
            if (!e.test(111, beyond, less(top, p.h))) return false;
            if (auto branch = e.when(beyond)) {
                V over = p.h - top;                if (!e.ok(113, over)) return false;
                auto float_fn = e.builtin(n_float);  if (!e.ok(113, float_fn)) return false;
                V faded = e.integer(1) - e.divide(over, e.call(float_fn, fade));
                if (!e.ok(113, faded)) return false;
                e.set(weight, faded);
            }
            if (!e.test(114, beyond, greater(bottom, p.h))) return false;
            if (auto branch = e.when(beyond)) {
                V under = bottom - p.h;            if (!e.ok(116, under)) return false;
                auto float_fn = e.builtin(n_float);  if (!e.ok(116, float_fn)) return false;
                V faded = e.integer(1) - e.divide(under, e.call(float_fn, fade));
                if (!e.ok(116, faded)) return false;
                e.set(weight, faded);
            }

            // Skipped where the evaluator knows that every pixel's slope lies between
            // the terrain's slope limits: no test below can hold.
            if (!e.slopes_plainly_inside(t)) {
                cos_fn = e.global(n_cos);              if (!e.ok(122, cos_fn)) return false;
                auto float_fn = e.builtin(n_float);    if (!e.ok(122, float_fn)) return false;
                V half_pi = e.of_terrain(5, [&] { return e.divide(pi, e.call(float_fn, e.integer(2))); });
                if (!e.ok(122, half_pi)) return false;
                V release = e.attr(t, n_sloperelease); if (!e.ok(122, release)) return false;
                V slope_fade = e.of_terrain(2, [&] {
                    return e.call(cos_fn, half_pi - e.divide(release * pi, V(180.0)));
                });
                if (!e.ok(122, slope_fade)) return false;
                cos_fn = e.global(n_cos);              if (!e.ok(126, cos_fn)) return false;
                V angle = e.attr(t, n_slopeMin);       if (!e.ok(126, angle)) return false;
                V lower = e.of_terrain(3, [&] { return e.call(cos_fn, e.divide(angle * pi, V(180.0))); });
                if (!e.ok(126, lower)) return false;
                cos_fn = e.global(n_cos);              if (!e.ok(128, cos_fn)) return false;
                angle = e.attr(t, n_slopeMax);         if (!e.ok(128, angle)) return false;
                V upper = e.of_terrain(4, [&] { return e.call(cos_fn, e.divide(angle * pi, V(180.0))); });
                if (!e.ok(128, upper)) return false;
                if (!e.test(131, beyond, greater(lower, upper))) return false;
                if (auto branch = e.when(beyond)) e.swap(lower, upper);

                if (!e.test(138, beyond, less(V(slope), lower - slope_fade))) return false;
                if (e.leaves(beyond)) return true;
                if (!e.test(140, beyond, greater(V(slope), upper + slope_fade))) return false;
                if (e.leaves(beyond)) return true;
                if (!e.test(144, beyond, greater(V(slope), upper))) return false;
                if (auto branch = e.when(beyond)) {
                    V over = V(slope) - upper;         if (!e.ok(145, over)) return false;
                    float_fn = e.builtin(n_float);     if (!e.ok(145, float_fn)) return false;
                    V faded = weight - e.divide(over, e.call(float_fn, slope_fade));
                    if (!e.ok(145, faded)) return false;
                    e.set(weight, faded);
                }
                if (!e.test(146, beyond, less(V(slope), lower))) return false;
                if (auto branch = e.when(beyond)) {
                    V under = lower - V(slope);        if (!e.ok(147, under)) return false;
                    float_fn = e.builtin(n_float);     if (!e.ok(147, float_fn)) return false;
                    V faded = weight - e.divide(under, e.call(float_fn, slope_fade));
                    if (!e.ok(147, faded)) return false;
                    e.set(weight, faded);
                }
            }
        }

        return contribute(e, t, weight, contributions, total);
    });
    if (!done) return false;

    V light;
    if (!light_on(e, p, light)) return false;
    Single red = 0.0f, green = 0.0f, blue = 0.0f;
    if (!blend(e, contributions, total, red, green, blue)) return false;
    e.blended(total, red, green, blue);
    return shade(e, light, red, green, blue, colour);
}

// The colour of a pixel whose blend of the terrains' colours is known already: the
// light's statements and the shading, as map_pixel ends.
template <class E>
bool shade_blended(E& e, const typename E::Pixel& p, const typename E::Single& red,
                   const typename E::Single& green, const typename E::Single& blue, double* colour) {
    typename E::Value light;
    if (!light_on(e, p, light)) return false;
    return shade(e, light, red, green, blue, colour);
}

}  // namespace LANDSHADE_TARGET
}  // namespace landshade
