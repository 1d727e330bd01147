// Worker threads made once per module and kept: starting a thread costs tens of
// microseconds, as much as a large call's share of the work.
#pragma once
#include <Python.h>

#include <functional>

namespace rt {

// body(first, last) over consecutive ranges covering [0, count), each of about
// `grain` items or more, on at most max_workers threads counting the caller's, which
// works too and returns once every range is done. The body must neither throw nor
// touch the interpreter (the caller has released its lock). Without spare workers
// (all busy with another call, none could be started), the caller does it all.
void parallel_for(Py_ssize_t count, Py_ssize_t grain, unsigned max_workers,
                  const std::function<void(Py_ssize_t, Py_ssize_t)>& body);

// Threads the machine runs at once (at least 1).
unsigned hardware_threads();

}  // namespace rt
