// Closes the switch of avx2_begin.h. No include guard, as there.
#if defined(__clang__)
#pragma clang attribute pop
#else
#pragma GCC pop_options
#endif
#undef LANDSHADE_TARGET
#define LANDSHADE_TARGET any_processor
