// Where a texture's colours live.
#pragma once
#include <cstddef>

namespace landshade {

struct ColourMemory {
    double* data = nullptr;  // null: no memory
    size_t mapped = 0;       // bytes mapped for data, or 0: allocated by PyMem_Malloc
};

// Room for `bytes` of colours, and its return. Under the interpreter lock.
ColourMemory allocate_colours(size_t bytes);
void free_colours(const ColourMemory& memory);

}  // namespace landshade
