// The array functions' arguments: what each function is (its names, format and
// source lines, derived from its effect), and its buffers as it takes them.
#pragma once
#include "buffers.h"
#include "effects.h"

#include <type_traits>

namespace emberfx {
namespace arrays {

// Source lines of an array function's own statements; the shared ones (pfrin,
// mainpos, the clock call, the radial gather and the update rule) report the lines
// of the effect's object function. The array functions have no statements of their
// own in the functions replaced, so theirs lie past the end of that file (lines 301
// on), ten to a function in the order fire, smoke, explosion, blood: 301 + 10 k is
// the pos check, then one line each, in ArrayLines' order. Part of the traceback
// contract as the object functions' lines are (particles.h).
struct ArrayLines {
    int pos, speed, lifetime, createtime, size, draws;  // the buffer checks
    int storage;                                        // the call's working storage
    int interrupted;  // the particles' loop, where a signal's exception ends the call
};

// What an array function is, derived from its effect's object function: its names
// ("c_particleSysFire_recalc" becomes "c_particleArrayFire_recalc"), its format and
// its lines.
template <size_t N>
struct Text {
    char c[N] = {};
};

constexpr size_t text_length(const char* s) {
    size_t n = 0;
    while (s[n] != '\0') ++n;
    return n;
}

// `before`, then the effect's object function name after "c_particleSys".
template <class Effect>
constexpr Text<96> array_text(const char* before) {
    constexpr size_t skipped = text_length("emberfx.c_particleSys");
    Text<96> t;
    size_t k = 0;
    for (const char* p = before; *p != '\0'; ++p) t.c[k++] = *p;
    for (const char* p = Effect::dotted + skipped; *p != '\0'; ++p) t.c[k++] = *p;
    return t;
}

template <class Effect>
constexpr bool is_radial = std::is_same_v<typename Effect::Gather, RadialGather>;

// The place of the effect's function among the array functions' lines.
template <class Effect>
constexpr int line_order = std::is_same_v<Effect, Fire>        ? 0
                           : std::is_same_v<Effect, Smoke>     ? 1
                           : std::is_same_v<Effect, Explosion> ? 2
                                                               : 3;

template <class Effect>
struct Array {
    static constexpr Text<96> dotted_text = array_text<Effect>("emberfx.c_particleArray");
    static constexpr Text<96> format_text =
        array_text<Effect>(is_radial<Effect> ? "OOOOOOO|O:c_particleArray" : "OOOOOO|O:c_particleArray");
    static constexpr const char* dotted = dotted_text.c;
    static constexpr const char* name = dotted_text.c + text_length("emberfx.");
    static constexpr const char* format = format_text.c;
    static constexpr bool writes_size = !std::is_same_v<Effect, Blood>;  // blood keeps the sizes
    static constexpr int l = 301 + 10 * line_order<Effect>;
    static constexpr ArrayLines lines = {l, l + 1, l + 2, l + 3, l + 4, l + 5, l + 6, l + 7};
};

const char* const plain_keywords[] = {"pos",  "speed", "lifetime", "createtime",
                                      "size", "pfrin", "draws",    nullptr};
const char* const radial_keywords[] = {"pos",   "speed",   "lifetime", "createtime", "size",
                                       "pfrin", "mainpos", "draws",    nullptr};

// --- buffers -------------------------------------------------------------------

// The terms of one field's buffer: C-contiguous float32 items, one a particle (or,
// with `last` 3, three), as many rows as pos; read by the loops wherever they lie.
constexpr rt::BufferTerms field(const char* fn, const char* what, unsigned kind = rt::float32,
                                Py_ssize_t last = 0) {
    return rt::BufferTerms{fn, what}
        .holding(kind)
        .shaped(last == 0 ? "(n,)" : "(n, 3)", last)
        .rows_of("'pos'")
        .when_misaligned(rt::Misaligned::read_in_place);
}

// The buffers of one call; draws holds nothing when the argument is None.
struct ArrayBuffers {
    rt::Buffer pos, speed, lifetime, createtime, size, draws;
    Py_ssize_t n = -1;

    bool take(rt::Frame& f, const ArrayLines& l, const char* fn, bool writes_size,
                  PyObject* const* obj, PyObject* draws_obj) {
        constexpr auto write = rt::Access::write;
        const rt::BufferTerms size_terms = field(fn, "argument 'size'");
        return f.ok(l.pos, rt::take_buffer(field(fn, "argument 'pos'", rt::float32, 3).written(write),
                                           obj[0], pos, &n)) &&
               f.ok(l.speed, rt::take_buffer(field(fn, "argument 'speed'"), obj[1], speed, &n)) &&
               f.ok(l.lifetime,
                    rt::take_buffer(field(fn, "argument 'lifetime'"), obj[2], lifetime, &n)) &&
               f.ok(l.createtime,
                    rt::take_buffer(field(fn, "argument 'createtime'"), obj[3], createtime, &n)) &&
               f.ok(l.size, rt::take_buffer(writes_size ? size_terms.written(write) : size_terms,
                                            obj[4], size, &n)) &&
               (draws_obj == Py_None ||
                f.ok(l.draws, rt::take_buffer(field(fn, "argument 'draws'", rt::float64, 3),
                                              draws_obj, draws, &n)));
    }
};

// Whether what is written (pos, and size where the effect changes it) shares memory
// with anything read: then every particle must be read before the first write.
bool aliased(const ArrayBuffers& b, bool writes_size) {
    using rt::overlap;
    const rt::Buffer* read[] = {&b.speed, &b.lifetime, &b.createtime, &b.draws,
                                writes_size ? nullptr : &b.size};
    for (const rt::Buffer* r : read)
        if (r != nullptr && overlap(b.pos, *r)) return true;
    return writes_size && (overlap(b.size, b.pos) || overlap(b.size, b.speed) ||
                           overlap(b.size, b.lifetime) || overlap(b.size, b.createtime) ||
                           overlap(b.size, b.draws));
}

}  // namespace arrays
}  // namespace emberfx
