// The pixel statements on several pixels at once, one pixel to a lane, four lanes to
// a 256-bit vector of doubles and K vectors side by side (so that the latency of one
// vector's chain hides behind the others'). Every lane goes through every statement:
// a condition is a mask of the lanes where it holds, a branch runs when it holds on
// some lane and its assignments take effect on those lanes only, and a pixel that
// leaves a terrain's statements drops out of them. Each lane's arithmetic is the IEEE
// operation of the one-pixel evaluators, so every lane's colour is theirs.
//
// As in native.h, the terrains' own values are read once, and a step that the
// interpreter could refuse leaves the pixel undecided (failed_lanes()).
//
// A group's lanes often lie alike against a terrain (group_bounds.h): all well past
// its bands (the terrain's statements are skipped, as every lane would leave them at
// once), all well inside them (its tests are skipped, as none would hold), or all
// between its slope limits (its slope tests are skipped). Where they lie alike against
// every terrain, they share the blend of the terrains' colours, found once for that
// set of terrains, and only the light's statements run per lane.
//
// Keep: the evaluator also keeps each lane's layers (layers.h), as Keeping does one
// pixel at a time: each kind's weight where the lane appended it, and the blend
// before the light; layers() gives them as Keeping's albedo() and shares() would.
//
// Built only into texture_lanes.cpp, after its switch to AVX2, and run only where the
// processor has it.
#pragma once
#if !defined(LANDSHADE_LANES_FOR_AVX2)
#error "pixel_lanes.h is for texture_lanes.cpp's AVX2 code alone"
#endif
#include "group_bounds.h"
#include "native.h"
#include "three_lanes.h"

#include <immintrin.h>

#include <cfloat>

namespace landshade {
namespace lanes {

typedef double Four __attribute__((vector_size(32)));
typedef long long FourMask __attribute__((vector_size(32)));  // all ones where true

template <int K>
struct Mask {
    FourMask part[K];

    static Mask all(bool on) {
        Mask m;
        for (int j = 0; j < K; ++j) m.part[j] = FourMask{} - (on ? 1 : 0);
        return m;
    }
    bool none() const {
        __m256i any = reinterpret_cast<__m256i>(part[0]);
        for (int j = 1; j < K; ++j) any = _mm256_or_si256(any, reinterpret_cast<__m256i>(part[j]));
        return _mm256_testz_si256(any, any) != 0;
    }
    bool on(int i) const { return part[i / 4][i % 4] != 0; }
    friend Mask operator&(const Mask& a, const Mask& b) {
        Mask m;
        for (int j = 0; j < K; ++j) m.part[j] = a.part[j] & b.part[j];
        return m;
    }
    friend Mask operator|(const Mask& a, const Mask& b) {
        Mask m;
        for (int j = 0; j < K; ++j) m.part[j] = a.part[j] | b.part[j];
        return m;
    }
    friend Mask operator~(const Mask& a) {
        Mask m;
        for (int j = 0; j < K; ++j) m.part[j] = ~a.part[j];
        return m;
    }
    Mask& operator&=(const Mask& b) { return *this = *this & b; }
    Mask& operator|=(const Mask& b) { return *this = *this | b; }
};

template <int K>
struct Doubles {
    Four part[K];

    static Doubles of(double x) {
        Doubles d;
        for (int j = 0; j < K; ++j) d.part[j] = reinterpret_cast<Four>(_mm256_set1_pd(x));
        return d;
    }
    double& operator[](int i) { return reinterpret_cast<double*>(part)[i]; }
    double operator[](int i) const { return part[i / 4][i % 4]; }
};

// The operation on each four lanes.
template <int K, class Op>
Doubles<K> each(const Doubles<K>& a, const Doubles<K>& b, Op op) {
    Doubles<K> r;
    for (int j = 0; j < K; ++j) r.part[j] = op(a.part[j], b.part[j]);
    return r;
}
template <int K, class Op>
Mask<K> each_test(const Doubles<K>& a, const Doubles<K>& b, Op op) {
    Mask<K> r;
    for (int j = 0; j < K; ++j) r.part[j] = reinterpret_cast<FourMask>(op(a.part[j], b.part[j]));
    return r;
}
// a where m holds, b elsewhere.
template <int K>
Doubles<K> pick(const Mask<K>& m, const Doubles<K>& a, const Doubles<K>& b) {
    Doubles<K> r;
    for (int j = 0; j < K; ++j)
        r.part[j] = reinterpret_cast<Four>(_mm256_blendv_pd(reinterpret_cast<__m256d>(b.part[j]),
                                                            reinterpret_cast<__m256d>(a.part[j]),
                                                            reinterpret_cast<__m256d>(m.part[j])));
    return r;
}
// Each lane rounded to single precision and widened back.
template <int K>
Doubles<K> to_single(const Doubles<K>& x) {
    Doubles<K> r;
    for (int j = 0; j < K; ++j)
        r.part[j] = reinterpret_cast<Four>(_mm256_cvtps_pd(_mm256_cvtpd_ps(reinterpret_cast<__m256d>(x.part[j]))));
    return r;
}
template <int K>
Doubles<K> square_root(const Doubles<K>& x) {
    Doubles<K> r;
    for (int j = 0; j < K; ++j)
        r.part[j] = reinterpret_cast<Four>(_mm256_sqrt_pd(reinterpret_cast<__m256d>(x.part[j])));
    return r;
}

// A number on every lane. Only the evaluator's steps can fail (a division, a call),
// and it marks the lanes they fail on as it takes them, so a value is just numbers.
template <int K>
struct Lanes {
    Doubles<K> v;

    Lanes() : v(Doubles<K>::of(0.0)) {}
    Lanes(double x) : v(Doubles<K>::of(x)) {}  // NOLINT: constants read naturally
    explicit Lanes(const Doubles<K>& x) : v(x) {}
    // A value never ends the statements: the evaluator gathers the failures.
    bool ok() const { return true; }

    friend Lanes operator+(const Lanes& a, const Lanes& b) {
        return Lanes(each(a.v, b.v, [](Four x, Four y) { return x + y; }));
    }
    friend Lanes operator-(const Lanes& a, const Lanes& b) {
        return Lanes(each(a.v, b.v, [](Four x, Four y) { return x - y; }));
    }
    friend Lanes operator*(const Lanes& a, const Lanes& b) {
        return Lanes(each(a.v, b.v, [](Four x, Four y) { return x * y; }));
    }
    friend Lanes operator-(const Lanes& a) {
        return Lanes(each(a.v, a.v, [](Four x, Four) { return -x; }));
    }
};

template <int K>
Mask<K> less(const Lanes<K>& a, const Lanes<K>& b) {
    return each_test(a.v, b.v, [](Four x, Four y) { return x < y; });
}
template <int K>
Mask<K> greater(const Lanes<K>& a, const Lanes<K>& b) {
    return each_test(a.v, b.v, [](Four x, Four y) { return x > y; });
}

// A single-precision number on every lane, held as the double it widens to.
template <int K>
struct Singles {
    Doubles<K> v;
    Singles() : v(Doubles<K>::of(0.0)) {}
    Singles(float x) : v(Doubles<K>::of(x)) {}  // NOLINT: constants read naturally
    operator Lanes<K>() const { return Lanes<K>(v); }  // NOLINT
};
template <int K>
Mask<K> above(const Singles<K>& x, double limit) {
    return each_test(x.v, Doubles<K>::of(limit), [](Four a, Four b) { return a > b; });
}

template <int K, size_t Count, bool Keep = false>
class LanesEval {
public:
    static constexpr int width = 4 * K;
    using Value = Lanes<K>;
    using Single = Singles<K>;
    using Truth = Mask<K>;
    using Fn = NameId;

    struct Pixel {
        Value h;
        const Value* normal;  // x, y and z of the lanes' normals
        const Value* dlight;  // the light on every lane
        const TerrainConst* terrains;  // Count of them
    };
    struct Contribution {
        Value r, g, b, weight;
    };
    struct Kept {
        Doubles<K> r, g, b, weight;
        Mask<K> lanes;  // the lanes that appended it
    };
    using Contributions = Kept*;

    // The lanes a branch narrows the statements to, until it ends.
    class Branch {
    public:
        Branch(LanesEval& e, const Mask<K>& truth) : e_(e), outer_(e.active_) {
            e.active_ = outer_ & truth;
            taken_ = !e.active_.none();
        }
        Branch(const Branch&) = delete;
        Branch& operator=(const Branch&) = delete;
        ~Branch() { e_.active_ = outer_; }
        explicit operator bool() const { return taken_; }

    private:
        LanesEval& e_;
        Mask<K> outer_;
        bool taken_;
    };

    // The terrains' bounds for group_range's extremes, once for the pixels it colours.
    LanesEval(const TerrainConst* terrains, bool stream_out) : terrains_(terrains), stream_out_(stream_out) {
        for (size_t k = 0; k < Count; ++k) bounds_[k] = TerrainBounds(terrains[k]);
    }

    // Starts a group of pixels: where they lie against each terrain, from their extremes.
    void begin(const Value& h, const Value* normal) {
        auto vectors = [](const Value& v) { return reinterpret_cast<const __m256d*>(v.v.part); };
        GroupRange range =
            group_range<K>(vectors(h), vectors(normal[0]), vectors(normal[1]), vectors(normal[2]));
        active_ = Mask<K>::all(true);
        failed_ = Mask<K>::all(false);
        alike_ = true;
        inside_set_ = 0;
        if constexpr (Keep)
            for (size_t k = 0; k < Count; ++k) in_[k] = Mask<K>::all(false);
        for (size_t k = 0; k < Count; ++k) {
            slopes_inside_[k] = slopes_inside(range, bounds_[k]);
            places_[k] = place(range, bounds_[k], slopes_inside_[k]);
            alike_ &= places_[k] != Place::mixed;
            if (places_[k] == Place::inside) inside_set_ |= 1u << k;
        }
    }
    // When every lane lies alike in every terrain (well inside or well past it), the
    // lanes' blend of the terrains' colours is one and the same: the one of a pixel
    // inside just those terrains, with the weight 1 in each. Found once for each such
    // set of terrains, on plain numbers, by the statements that blend them.
    const AlikeBlend* alike() {
        if (!alike_) return nullptr;
        AlikeBlend& b = blends_[inside_set_];
        if (!b.found) b = blend_inside(terrains_, Count, inside_set_);
        return b.usable ? &b : nullptr;
    }
    // The lanes whose pixel a step failed on: the objects must decide them.
    const Mask<K>& failed_lanes() const { return failed_; }
    bool decided() const { return failed_.none(); }

    bool ok(int, const Value&) { return true; }
    bool ok(int, Fn) { return true; }
    bool ok(int, Contributions) { return true; }
    bool single(int, Single& out, const Value& v) {
        out.v = pick(active_, to_single(v.v), out.v);
        return true;
    }
    bool test(int, Truth& out, const Mask<K>& holds) {
        out = holds;
        return true;
    }

    Branch when(const Mask<K>& truth) { return Branch(*this, truth); }
    bool leaves(const Mask<K>& beyond) {
        active_ &= ~beyond;
        return active_.none();
    }
    void set(Value& out, const Value& v) { out.v = pick(active_, v.v, out.v); }
    void swap(Value& a, Value& b) {
        Value was = a;
        set(a, b);
        set(b, was);
    }
    // The colours of the lanes' pixels, one after another: four pixels' red, green
    // and blue interleaved into three vectors.
    void put(double* colour, const Single& red, const Single& green, const Single& blue) const {
        put_times_255(colour, red, green, blue, stream_out_);
    }

    Value item(const Value* seq, int i) const { return seq[i]; }
    bool write_back(int, const Value*, int) const { return true; }
    Value attr(const TerrainConst& t, NameId id) const { return t.value[id]; }
    Value integer(long v) const { return static_cast<double>(v); }
    Fn global(NameId id) const { return id; }
    Fn builtin(NameId id) const { return id; }
    // A zero divisor fails, as the interpreter's float division raises.
    Value divide(const Value& a, const Value& b) {
        failed_ |= each_test(b.v, b.v, [](Four y, Four) { return y == 0.0; }) & active_;
        return Value(each(a.v, b.v, [](Four x, Four y) { return x / y; }));
    }
    Value call(Fn fn, const Value& x) {
        if (fn == n_float) return x;
        if (fn == n_sqrt) {
            Mask<K> domain = each_test(x.v, x.v, [](Four a, Four) { return a >= 0.0; }) &
                             each_test(x.v, x.v, [](Four a, Four) { return a <= DBL_MAX; });
            failed_ |= ~domain & active_;
            return Value(square_root(x.v));
        }
        Value out = x;  // cos and sin are of terrain values alone: not reached per pixel
        Mask<K> failed = Mask<K>::all(false);
        for (int i = 0; i < width; ++i) {
            double y = 0.0;
            bool done = rt::math_native(fn == n_cos ? rt::MathFn::cos : rt::MathFn::sin, x.v[i], y);
            out.v[i] = y;
            if (!done) failed.part[i / 4][i % 4] = -1;
        }
        failed_ |= failed & active_;
        return out;
    }
    // The records of the layers (one_lane.h), kept where Keep.
    void weighed(const TerrainConst& t, const Value& weight) {
        if constexpr (Keep) {
            size_t k = static_cast<size_t>(&t - terrains_);
            weight_[k] = pick(active_, weight.v, weight_[k]);
            in_[k] |= active_;
        }
    }
    void blended(const Single& total, const Single& red, const Single& green, const Single& blue) {
        if constexpr (Keep) {
            total_ = total;
            unlit_[0] = red;
            unlit_[1] = green;
            unlit_[2] = blue;
        }
    }
    // The records of lanes that share alike()'s blend: the weight 1 in each terrain
    // they lie inside, none in the others.
    void blended_alike(const AlikeBlend& b) {
        if constexpr (Keep) {
            for (size_t k = 0; k < Count; ++k) {
                bool inside = (inside_set_ >> k) & 1u;
                weight_[k] = Doubles<K>::of(inside ? 1.0 : 0.0);
                in_[k] = Mask<K>::all(inside);
            }
            blended(Single(b.total), Single(b.red), Single(b.green), Single(b.blue));
        }
    }
    // The lanes' layers, pixel after pixel: the blend times 255 (three numbers a
    // pixel) and each kind's share of the weight total (Count a pixel), 0 for a kind
    // the lane did not append.
    void layers(double* albedo, double* shares) const {
        static_assert(Keep, "the layers are kept by LanesEval<K, Count, true>");
        put_times_255(albedo, unlit_[0], unlit_[1], unlit_[2], false);
        Doubles<K> share[Count];
        for (size_t k = 0; k < Count; ++k)
            share[k] = pick(in_[k], each(weight_[k], total_.v, [](Four w, Four t) { return w / t; }),
                            Doubles<K>::of(0.0));
        if constexpr (Count == 3) {
            for (int j = 0; j < K; ++j)
                store_three(reinterpret_cast<__m256d>(share[0].part[j]), reinterpret_cast<__m256d>(share[1].part[j]),
                            reinterpret_cast<__m256d>(share[2].part[j]), shares + 12 * j);
        } else {
            for (int i = 0; i < width; ++i)
                for (size_t k = 0; k < Count; ++k) shares[Count * static_cast<size_t>(i) + k] = share[k][i];
        }
    }
    bool plainly_inside(const TerrainConst&) const { return inside_; }
    bool slopes_plainly_inside(const TerrainConst&) const { return slopes_inside_now_; }
    template <class Step>
    Value of_terrain(int slot, Step&&) const {
        return current_->derived[slot];
    }
    Value dot(Fn, const Value* a, const Value* b) const { return rt::inner_product(a, b, 3); }

    template <class Body>
    bool each_terrain(int, const TerrainConst* terrains, Body&& body) {
#pragma GCC unroll 8
        for (size_t k = 0; k < Count; ++k) {
            Place where = places_[k];
            if (where == Place::outside) continue;  // as if every lane left at once
            current_ = &terrains[k];
            active_ = Mask<K>::all(true);
            inside_ = where == Place::inside;
            slopes_inside_now_ = slopes_inside_[k];
            bool done = body(terrains[k]);
            active_ = Mask<K>::all(true);
            if (!done) return false;
        }
        return true;
    }

    // A contribution is made in its place on the list, appended by counting it.
    struct Slot {
        size_t index;
    };
    bool ok(int, Slot) { return true; }
    Contributions contribution_list() {
        kept_count_ = 0;
        return kept_;
    }
    Slot contribution(const Value& r, const Value& g, const Value& b, const Value& weight) {
        Kept& c = kept_[kept_count_ < Count ? kept_count_ : Count - 1];
        c.r = r.v;
        c.g = g.v;
        c.b = b.v;
        c.weight = weight.v;
        c.lanes = active_;
        return Slot{kept_count_};
    }
    bool append(int, Contributions, Slot c) {
        if (c.index < Count)
            kept_count_ = c.index + 1;
        else
            failed_ |= active_;
        return true;
    }
    template <class Body>
    bool each_contribution(int, Contributions list, Body&& body) {
#pragma GCC unroll 8
        for (size_t k = 0; k < Count; ++k) {
            if (k == kept_count_) break;
            const Kept& c = list[k];
            active_ = c.lanes;
            bool done = body(Contribution{Value(c.r), Value(c.g), Value(c.b), Value(c.weight)});
            active_ = Mask<K>::all(true);
            if (!done) return false;
        }
        return true;
    }

private:
    static void put_times_255(double* colour, const Single& red, const Single& green, const Single& blue,
                              bool stream) {
        Value scale = 255.0;
        Value r = Value(red) * scale, g = Value(green) * scale, b = Value(blue) * scale;
        for (int j = 0; j < K; ++j) {
            __m256d three[3];
            interleave_three(reinterpret_cast<__m256d>(r.v.part[j]), reinterpret_cast<__m256d>(g.v.part[j]),
                             reinterpret_cast<__m256d>(b.v.part[j]), three);
            double* at = colour + 12 * j;
            for (int i = 0; i < 3; ++i) {
                if (stream)
                    _mm256_stream_pd(at + 4 * i, three[i]);
                else
                    _mm256_storeu_pd(at + 4 * i, three[i]);
            }
        }
    }

    Mask<K> active_ = Mask<K>::all(true);
    Mask<K> failed_ = Mask<K>::all(false);
    const TerrainConst* current_ = nullptr;
    const TerrainConst* terrains_;
    bool stream_out_;
    TerrainBounds bounds_[Count];
    Place places_[Count] = {};
    bool slopes_inside_[Count] = {};
    bool alike_ = false;
    unsigned inside_set_ = 0;
    AlikeBlend blends_[1u << Count];
    bool inside_ = false, slopes_inside_now_ = false;  // of the terrain at hand
    Kept kept_[Count];
    size_t kept_count_ = 0;
    // The layers' records (Keep).
    Doubles<K> weight_[Count] = {};
    Mask<K> in_[Count] = {};
    Single total_, unlit_[3];
};

}  // namespace lanes
}  // namespace landshade
