// A fresh texture of a million pixels is 24 MB that the kernel hands out a page at
// a time, on first touch: in pages of 4 KiB the faults cost as much as the colouring
// and serialise the workers. Large textures are mapped and asked for in huge pages,
// and the mapping of the last one freed is kept for the next of its size (textures
// are baked one after another at one size): its pages need no faults nor zeroing.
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

// The mapping of the last large texture freed, or none.
ColourMemory spare;
#endif

}  // namespace

ColourMemory allocate_colours(size_t bytes) {
#if defined(__linux__) && defined(MADV_HUGEPAGE)
    if (bytes >= 2 * huge_page) {
        size_t length = (bytes + huge_page - 1) / huge_page * huge_page;
        if (spare.mapped == length) return std::exchange(spare, ColourMemory{});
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
        if (spare.mapped != 0) munmap(spare.data, spare.mapped);
        spare = ColourMemory{};
        if (memory.mapped <= largest_spare)
            spare = memory;
        else
            munmap(memory.data, memory.mapped);
        return;
    }
#endif
    PyMem_Free(memory.data);
}

}  // namespace landshade
