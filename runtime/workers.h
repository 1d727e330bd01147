// Worker threads made once per module and kept: starting a thread costs tens of
// microseconds, as much as a large call's share of the work.
#pragma once
#include <Python.h>

#include <functional>
#include <string>

namespace rt {

// The name of the helpers, as ps and /proc/PID/task/TID/comm show it.
extern const char thread_name[];

// body(first, last) over consecutive ranges covering [0, count), each of about
// `grain` items or more, on at most max_workers threads counting the caller's, which
// works too and returns once every range is done. Callers on several threads share
// the helpers. The body must not touch the interpreter (the caller has released its
// lock). When a body throws, no more ranges are handed out, and the first exception
// is rethrown here once every range under way has ended. Without spare workers (none
// could be started), the caller does it all.
void parallel_for(Py_ssize_t count, Py_ssize_t grain, unsigned max_workers,
                  const std::function<void(Py_ssize_t, Py_ssize_t)>& body);

// Threads this process may keep busy at once, at least 1: the processors its affinity
// mask allows, no more than its cgroup's processor quota, and no more than the
// environment variable EMBERLAND_NUM_THREADS (a positive integer) where it is set.
// Read once, at the first question.
unsigned hardware_threads();

// The processors a cgroup quota of this process allows (rounded up), 0 for none:
// cgroup v2's cpu.max or v1's cfs quota of the process's group and its ancestors.
// `root` is prepended to /proc and /sys paths (empty but for tests).
unsigned cgroup_processors(const std::string& root);

}  // namespace rt
