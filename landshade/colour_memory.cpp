// A fresh texture of a million pixels is 24 MB that the kernel hands out a page at
// a time, on first touch: in pages of 4 KiB the faults cost as much as the colouring
// and serialise the workers. Large textures are mapped and asked for in huge pages,
// and the mappings of the last few freed are kept for the next of their size
// (textures are baked one after another at one size, by one caller or by several at
// once, each needing room of its own): their pages need no faults nor zeroing.
// Under the interpreter lock, as every texture is made and freed.
#include "colour_memory.h"

#include <Python.h>

#include <algorithm>
#include <utility>

#if defined(__linux__)
#include <sys/mman.h>
#endif

namespace landshade {

namespace {

#if defined(__linux__) && defined(MADV_HUGEPAGE)
constexpr size_t huge_page = size_t{2} << 20;
constexpr size_t largest_spare = size_t{64} << 20;
constexpr size_t spare_count = 4;

// The mappings of the last large textures freed, the oldest first.
ColourMemory spares[spare_count];
size_t spares_kept = 0;

void drop_spare(size_t i) {
    for (; i + 1 < spares_kept; ++i) spares[i] = spares[i + 1];
    spares[--spares_kept] = ColourMemory{};
}

ColourMemory take_spare(size_t length) {
    for (size_t i = spares_kept; i-- > 0;) {
        if (spares[i].mapped != length) continue;
        ColourMemory kept = spares[i];
        drop_spare(i);
        return kept;
    }
    return ColourMemory{};
}

void keep_spare(const ColourMemory& memory) {
    if (spares_kept == spare_count) {
        munmap(spares[0].data, spares[0].mapped);
        drop_spare(0);
    }
    spares[spares_kept++] = memory;
}
#endif

}  // namespace

ColourMemory allocate_colours(size_t bytes) {
#if defined(__linux__) && defined(MADV_HUGEPAGE)
    if (bytes >= 2 * huge_page) {
        size_t length = (bytes + huge_page - 1) / huge_page * huge_page;
        ColourMemory kept = take_spare(length);
        if (kept.data != nullptr) return kept;
        void* p = mmap(nullptr, length, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
        if (p != MAP_FAILED) {
            madvise(p, length, MADV_HUGEPAGE);  // advice only: small pages do too
            return ColourMemory{static_cast<double*>(p), length};
        }
    }
#endif
    return ColourMemory{static_cast<double*>(PyMem_Malloc(std::max<size_t>(1, bytes))), 0};
}

void free_colours(const ColourMemory& memory) {
#if defined(__linux__) && defined(MADV_HUGEPAGE)
    if (memory.mapped != 0) {
        if (memory.mapped <= largest_spare)
            keep_spare(memory);
        else
            munmap(memory.data, memory.mapped);
        return;
    }
#endif
    PyMem_Free(memory.data);
}

}  // namespace landshade
