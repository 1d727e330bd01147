// Native work with the interpreter lock released, written once for every module
// function that does it.
//
// When the interpreter shuts down while a daemon thread works without the lock, it
// ends the thread as the thread asks for the lock again (PyEval_RestoreThread calls
// pthread_exit), which unwinds the thread's C++ frames. The guard lets that unwinding
// through (a destructor that is implicitly noexcept would abort the process) and
// marks the thread as ending first, so that the owned references and buffer views
// of the frames unwound are not touched without the lock (Ref, Num, View).
#pragma once
#include "ref.h"

#include <cxxabi.h>

#include <cstring>
#include <exception>
#include <new>

namespace rt {

// The interpreter lock released for the scope.
class WithoutLock {
public:
    WithoutLock() : saved_(PyEval_SaveThread()) {}
    WithoutLock(const WithoutLock&) = delete;
    WithoutLock& operator=(const WithoutLock&) = delete;
    ~WithoutLock() noexcept(false) {
        try {
            PyEval_RestoreThread(saved_);
        } catch (abi::__forced_unwind&) {
            lock_detail::ending = true;
            throw;
        }
    }

private:
    PyThreadState* saved_;
};

// Runs work() without the interpreter lock; work must not touch the interpreter. An
// exception work throws is caught before the lock is taken again and reported with
// the lock held: false with MemoryError (std::bad_alloc) or SystemError set.
template <class Work>
bool without_lock(Work&& work) {
    enum { done, no_memory, failed } outcome = done;
    char what[160] = "";
    {
        WithoutLock unlocked;
        try {
            work();
        } catch (const std::bad_alloc&) {
            outcome = no_memory;
        } catch (const std::exception& e) {
            outcome = failed;
            std::strncpy(what, e.what(), sizeof what - 1);
        }
    }
    if (outcome == no_memory) PyErr_NoMemory();
    if (outcome == failed) PyErr_SetString(PyExc_SystemError, what);
    return outcome == done;
}

}  // namespace rt
