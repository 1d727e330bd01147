// What emberfx keeps from call to call, in one object beside runtime/'s
// (rt::ModuleState), under the same lock contract: read and written by the thread
// that holds the interpreter lock, never by the worker threads. (The working arrays
// that particles.cpp keeps for the next call are each thread's own.)
#pragma once
#include "attributes.h"
#include "names.h"

namespace emberfx {

struct EmberfxState {
    // The particles' attributes, read and stored as the attribute protocol would.
    rt::InstanceAttributes<name_count> particle_attributes;
};
// The one instance is particles.cpp's, the only file that uses it, of internal
// linkage there: no call out of the file can change it, so the compiler keeps its
// parts in registers across the interpreter calls of a particle's loop.

}  // namespace emberfx
