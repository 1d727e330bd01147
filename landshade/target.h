// The namespace that names each target's copy of shared code. Headers whose inline
// functions and templates are built both by plain files and by the files built for
// AVX2 (avx2_begin.h) put them in landshade::LANDSHADE_TARGET, an inline namespace:
// the AVX2 copies are then other functions by name, and no linker can take one for
// the copy that plain code calls.
#pragma once
#ifndef LANDSHADE_TARGET
#define LANDSHADE_TARGET any_processor
#endif
