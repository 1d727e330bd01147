#include "workers.h"

#include <pthread.h>
#include <signal.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <new>
#include <thread>

namespace rt {

namespace {

using Body = std::function<void(Py_ssize_t, Py_ssize_t)>;

// One call's ranges, claimed one at a time by whoever is free: a worker that wakes
// late finds them taken instead of holding the call up.
struct Job {
    const Body& body;
    Py_ssize_t count, pieces;
    std::atomic<Py_ssize_t> next{0};

    void work() {
        for (Py_ssize_t i; (i = next.fetch_add(1, std::memory_order_relaxed)) < pieces;)
            body(i * count / pieces, (i + 1) * count / pieces);
    }
};

class Pool {
public:
    explicit Pool(unsigned helpers) {
        for (; size_ < helpers; ++size_) {
            try {
                std::thread(&Pool::serve, this).detach();
            } catch (...) {
                break;  // fewer helpers
            }
        }
    }

    // False when another call has the helpers: the caller then works alone.
    bool run(Job& job, unsigned helpers) {
        std::unique_lock<std::mutex> call(calls_, std::try_to_lock);
        if (!call.owns_lock() || size_ == 0) return false;
        unsigned wanted = std::min(helpers, size_);
        {
            std::lock_guard<std::mutex> lock(mutex_);
            job_.store(&job);
            wanted_.store(wanted);
        }
        // Waking is the kernel's work per thread woken (on a virtual machine, an
        // interrupt to each processor): a few helpers wanted, a few woken.
        if (wanted == size_)
            wake_.notify_all();
        else
            for (unsigned i = 0; i < wanted; ++i) wake_.notify_one();
        job.work();
        wanted_.store(0);  // the ranges are all taken: helpers not yet in stay out
        // The helpers' last ranges end soon after the caller's: waiting for them
        // asleep would add a wake-up (tens to hundreds of microseconds) to the call.
        watch([this] { return busy_.load(std::memory_order_relaxed) == 0; });
        std::unique_lock<std::mutex> lock(mutex_);
        finished_.wait(lock, [this] { return busy_.load() == 0; });
        job_.store(nullptr);
        return true;
    }

private:
    // Calls tend to come in runs (a frame's effects, one after the other): a helper
    // that has just finished watches for the next job a little while before it
    // sleeps, since waking a sleeping thread takes longer than a small job.
    void watch_for_job() const {
        watch([this] { return wanted_.load(std::memory_order_relaxed) > 0; });
    }

    // Spins until seen() or for 200 microseconds.
    template <class Seen>
    static void watch(Seen seen) {
        auto until = std::chrono::steady_clock::now() + std::chrono::microseconds(200);
        do {
            for (int i = 0; i < 256; ++i) {
                if (seen()) return;
                pause();
            }
        } while (std::chrono::steady_clock::now() < until);
    }

    static void pause() {
#if defined(__x86_64__) || defined(__i386__)
        __builtin_ia32_pause();
#endif
    }

    // Joins the current job if it still wants a helper, without the mutex: helpers
    // that see a job at once would otherwise queue on it one after the other. Counted
    // busy before claiming, so the caller cannot return while a claim is under way.
    void join() {
        busy_.fetch_add(1);
        unsigned wanted = wanted_.load();
        while (wanted > 0 && !wanted_.compare_exchange_weak(wanted, wanted - 1)) {
        }
        if (wanted > 0) job_.load()->work();
        if (busy_.fetch_sub(1) == 1) {
            std::lock_guard<std::mutex> lock(mutex_);
            finished_.notify_one();
        }
    }

    void serve() {
        // Signals are the interpreter's main thread's to handle.
        sigset_t all;
        sigfillset(&all);
        pthread_sigmask(SIG_BLOCK, &all, nullptr);
        for (;;) {
            watch_for_job();
            if (wanted_.load() == 0) {
                std::unique_lock<std::mutex> lock(mutex_);
                wake_.wait(lock, [this] { return wanted_.load() > 0; });
            }
            join();
        }
    }

    std::mutex calls_;  // held by the one call using the helpers
    std::mutex mutex_;  // for sleeping and waking only
    std::condition_variable wake_, finished_;
    std::atomic<Job*> job_{nullptr};
    std::atomic<unsigned> wanted_{0};  // helpers still to join the current job
    std::atomic<unsigned> busy_{0};    // helpers in the middle of joining or working on it
    unsigned size_ = 0;
};

// Made on first use and never destroyed: helpers may be waiting on it while the
// process exits. A child of fork has none of the parent's threads, so it forgets
// the parent's pool (kept reachable, not freed: its locks may be held) and makes
// its own.
std::atomic<Pool*> current{nullptr};
Pool* forgotten = nullptr;
std::mutex making;

void forget_pool_in_child() {
    forgotten = current.load();
    current.store(nullptr);
}

Pool* pool() {
    Pool* p = current.load(std::memory_order_acquire);
    if (p != nullptr) return p;
    std::lock_guard<std::mutex> lock(making);
    p = current.load();
    if (p == nullptr) {
        static bool registered = pthread_atfork(nullptr, nullptr, forget_pool_in_child) == 0;
        (void)registered;
        p = new (std::nothrow) Pool(std::min(hardware_threads(), 64u) - 1);
        current.store(p, std::memory_order_release);
    }
    return p;
}

}  // namespace

unsigned hardware_threads() {
    // Asked once: the count is read from the file system at every question.
    static const unsigned count = std::max(1u, std::thread::hardware_concurrency());
    return count;
}

void parallel_for(Py_ssize_t count, Py_ssize_t grain, unsigned max_workers, const Body& body) {
    Py_ssize_t pieces = std::min<Py_ssize_t>(count / std::max<Py_ssize_t>(grain, 1), 1024);
    if (pieces < 2 || max_workers < 2) {
        if (count > 0) body(0, count);
        return;
    }
    Job job{body, count, pieces};
    unsigned helpers = unsigned(std::min<Py_ssize_t>(max_workers, pieces) - 1);
    Pool* p = pool();
    if (p == nullptr || !p->run(job, helpers)) job.work();
}

}  // namespace rt
