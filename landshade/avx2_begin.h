// Everything defined from here to avx2_end.h is built for AVX2, and must be entered
// only where the processor has it. Included after every shared header, so that no
// inline function of the rest of the module gets an AVX2 copy the linker might keep.
// No include guard: each file that builds for AVX2 opens and closes the switch.
#if defined(__clang__)
#pragma clang attribute push(__attribute__((target("avx2"))), apply_to = function)
#else
#pragma GCC push_options
#pragma GCC target("avx2")
#endif
