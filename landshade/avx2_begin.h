// Everything defined from here to avx2_end.h is built for AVX2, and must be entered
// only where the processor has it. Included after every shared header that does not
// name its target (target.h), so that none of their inline functions gets an AVX2
// copy the linker might keep; the headers that do, included after it, make copies in
// landshade::avx2. No include guard: each file that builds for AVX2 opens and closes
// the switch.
#include "target.h"
#undef LANDSHADE_TARGET
#define LANDSHADE_TARGET avx2
#if defined(__clang__)
#pragma clang attribute push(__attribute__((target("avx2"))), apply_to = function)
#else
#pragma GCC push_options
#pragma GCC target("avx2")
#endif
