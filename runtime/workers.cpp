#include "workers.h"

#include <pthread.h>
#include <sched.h>
#include <signal.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <exception>
#include <fstream>
#include <mutex>
#include <new>
#include <sstream>
#include <thread>

namespace rt {

const char thread_name[] = "pool-worker";

namespace {

using Body = std::function<void(Py_ssize_t, Py_ssize_t)>;

// One call's ranges, claimed one at a time by whoever is free: a worker that wakes
// late finds them taken instead of holding the call up.
struct Job {
    const Body& body;
    Py_ssize_t count, pieces;
    std::atomic<Py_ssize_t> next{0};
    std::atomic<bool> failed{false};
    std::exception_ptr error{};  // the first body's that threw; read once all have ended

    void work() noexcept {
        for (Py_ssize_t i; (i = next.fetch_add(1, std::memory_order_relaxed)) < pieces;) {
            try {
                body(i * count / pieces, (i + 1) * count / pieces);
            } catch (...) {
                if (!failed.exchange(true)) error = std::current_exception();
                next.store(pieces, std::memory_order_relaxed);  // the rest are not started
            }
        }
    }
};

// Where a call offers its job to the helpers. The slot, not the job (which lives on
// the caller's stack), is what a helper touches after its last range.
struct Slot {
    std::atomic<bool> taken{false};
    std::atomic<Job*> job{nullptr};
    std::atomic<unsigned> wanted{0};  // helpers still to join the job
    std::atomic<unsigned> busy{0};    // helpers in the middle of joining or working on it
    std::atomic<bool> waiting{false};  // the caller sleeps until busy is 0
};

class Pool {
public:
    explicit Pool(unsigned helpers) {
        for (; size_ < helpers; ++size_) {
            try {
                // Named by its maker, so the name is there before the thread first runs.
                std::thread helper(&Pool::serve, this, size_);
                pthread_setname_np(helper.native_handle(), thread_name);
                helper.detach();
            } catch (...) {
                break;  // fewer helpers
            }
        }
    }

    // False when there are no helpers or every slot is in use: the caller then works
    // alone.
    bool run(Job& job, unsigned helpers) {
        if (size_ == 0) return false;
        Slot* slot = take_slot();
        if (slot == nullptr) return false;
        unsigned wanted = std::min(helpers, size_);
        {
            std::lock_guard<std::mutex> lock(mutex_);
            pending_.fetch_add(int(wanted));
            slot->job.store(&job);
            slot->wanted.store(wanted);
        }
        // Waking is the kernel's work per thread woken (on a virtual machine, an
        // interrupt to each processor): a few helpers wanted, a few woken.
        if (wanted == size_)
            wake_.notify_all();
        else
            for (unsigned i = 0; i < wanted; ++i) wake_.notify_one();
        job.work();
        // The ranges are all taken: helpers not yet in stay out.
        unsigned left = slot->wanted.exchange(0);
        if (left > 0) pending_.fetch_sub(int(left));
        slot->job.store(nullptr);
        // The helpers' last ranges end soon after the caller's: waiting for them
        // asleep would add a wake-up (tens to hundreds of microseconds) to the call.
        watch([slot] { return slot->busy.load(std::memory_order_relaxed) == 0; });
        if (slot->busy.load() != 0) {
            std::unique_lock<std::mutex> lock(mutex_);
            slot->waiting.store(true);
            finished_.wait(lock, [slot] { return slot->busy.load() == 0; });
            slot->waiting.store(false);
        }
        slot->taken.store(false, std::memory_order_release);
        return true;
    }

private:
    static constexpr unsigned slot_count = 16;  // calls that can have helpers at once

    Slot* take_slot() {
        for (Slot& s : slots_) {
            bool free = false;
            if (!s.taken.load(std::memory_order_relaxed) && s.taken.compare_exchange_strong(free, true))
                return &s;
        }
        return nullptr;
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

    // Joins the slot's job if it still wants a helper, without the mutex: helpers
    // that see a job at once would otherwise queue on it one after the other. Counted
    // busy before looking, so the caller cannot return (and the job end) while a
    // claim is under way; a job seen before its caller let it go cannot want helpers.
    bool join(Slot& s) {
        s.busy.fetch_add(1);
        Job* job = s.job.load();
        unsigned wanted = job == nullptr ? 0 : s.wanted.load();
        while (wanted > 0 && !s.wanted.compare_exchange_weak(wanted, wanted - 1)) {
        }
        if (wanted > 0) {
            pending_.fetch_sub(1);
            job->work();
        }
        if (s.busy.fetch_sub(1) == 1 && s.waiting.load()) {
            std::lock_guard<std::mutex> lock(mutex_);
            finished_.notify_all();
        }
        return wanted > 0;
    }

    // Any job that wants a helper, from this helper's own slot on, so that helpers
    // spread over the calls under way.
    bool join_any(unsigned id) {
        for (unsigned i = 0; i < slot_count; ++i) {
            Slot& s = slots_[(id + i) % slot_count];
            if (s.wanted.load(std::memory_order_relaxed) > 0 && join(s)) return true;
        }
        return false;
    }

    void serve(unsigned id) {
        // Signals are the interpreter's main thread's to handle.
        sigset_t all;
        sigfillset(&all);
        pthread_sigmask(SIG_BLOCK, &all, nullptr);
        for (;;) {
            if (join_any(id)) continue;
            // Calls tend to come in runs (a frame's effects, one after the other): a
            // helper that has just finished watches for the next job a little while
            // before it sleeps, since waking a sleeping thread takes longer than a
            // small job.
            watch([this] { return pending_.load(std::memory_order_relaxed) > 0; });
            if (pending_.load() <= 0) {
                std::unique_lock<std::mutex> lock(mutex_);
                wake_.wait(lock, [this] { return pending_.load() > 0; });
            }
        }
    }

    Slot slots_[slot_count];
    std::mutex mutex_;  // for sleeping and waking only
    std::condition_variable wake_, finished_;
    std::atomic<int> pending_{0};  // helpers wanted over all slots
    unsigned size_ = 0;
};

// Made on first use and never destroyed: helpers may be waiting on it while the
// process exits. A child of fork has none of the parent's threads, so it forgets
// the parent's pool (kept reachable, not freed: its locks may be held) and makes
// its own. A fork waits for a pool being made, so that `making` is free in the child.
std::atomic<Pool*> current{nullptr};
Pool* forgotten = nullptr;
std::mutex making;

void hold_making() { making.lock(); }
void free_making() { making.unlock(); }
void forget_pool_in_child() {
    forgotten = current.load();
    current.store(nullptr);
    making.unlock();
}
// As the library loads: no thread can be making a pool yet.
const bool fork_handlers = pthread_atfork(hold_making, free_making, forget_pool_in_child) == 0;

Pool* pool() {
    Pool* p = current.load(std::memory_order_acquire);
    if (p != nullptr) return p;
    std::lock_guard<std::mutex> lock(making);
    p = current.load();
    if (p == nullptr) {
        p = new (std::nothrow) Pool(std::min(hardware_threads(), 64u) - 1);
        current.store(p, std::memory_order_release);
    }
    return p;
}

}  // namespace

unsigned cgroup_processors(const std::string& root) {
    std::ifstream groups(root + "/proc/self/cgroup");
    unsigned limit = 0;
    auto consider = [&limit](double quota, double period) {
        if (quota > 0 && period > 0) {
            double n = quota / period;
            unsigned cpus = n >= 4096 ? 4096u : std::max(1u, unsigned(n + 0.999999));
            limit = limit == 0 ? cpus : std::min(limit, cpus);
        }
    };
    // The group and each ancestor up to the hierarchy's root; a group's own quota
    // is no wider than its parent's in effect.
    auto each_level = [](std::string path, auto&& at) {
        for (;;) {
            at(path);
            if (path.empty() || path == "/") return;
            size_t cut = path.find_last_of('/');
            path.resize(cut == 0 ? 1 : cut);
        }
    };
    for (std::string line; std::getline(groups, line);) {
        // "hierarchy-ID:controllers:path"; v2's line has no controllers.
        size_t first = line.find(':'), second = line.find(':', first + 1);
        if (first == std::string::npos || second == std::string::npos) continue;
        std::string controllers = line.substr(first + 1, second - first - 1);
        std::string path = line.substr(second + 1);
        if (controllers.empty()) {
            each_level(path, [&](const std::string& at) {
                std::ifstream f(root + "/sys/fs/cgroup" + (at == "/" ? "" : at) + "/cpu.max");
                std::string quota;
                double period = 0;
                if (f >> quota >> period && quota != "max") consider(std::atof(quota.c_str()), period);
            });
            continue;
        }
        std::stringstream names(controllers);
        for (std::string name; std::getline(names, name, ',');) {
            if (name != "cpu") continue;
            each_level(path, [&](const std::string& at) {
                std::string dir = root + "/sys/fs/cgroup/" + controllers + (at == "/" ? "" : at);
                std::ifstream q(dir + "/cpu.cfs_quota_us"), p(dir + "/cpu.cfs_period_us");
                double quota = -1, period = 0;
                if (q >> quota && p >> period) consider(quota, period);
            });
        }
    }
    return limit;
}

unsigned hardware_threads() {
    // Asked once: the answers are read from the file system.
    static const unsigned count = [] {
        unsigned n = std::max(1u, std::thread::hardware_concurrency());
        cpu_set_t allowed;
        if (sched_getaffinity(0, sizeof allowed, &allowed) == 0)
            n = std::min(n, unsigned(std::max(1, CPU_COUNT(&allowed))));
        if (unsigned quota = cgroup_processors(""); quota > 0) n = std::min(n, quota);
        // As numeric libraries take theirs: a positive integer caps, anything else
        // is not a number of threads and is ignored.
        if (const char* cap = std::getenv("EMBERLAND_NUM_THREADS")) {
            char* end = nullptr;
            long wanted = std::strtol(cap, &end, 10);
            if (end != cap && *end == '\0' && wanted >= 1) n = std::min<unsigned long>(n, wanted);
        }
        return n;
    }();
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
    if (job.error) std::rethrow_exception(job.error);
}

}  // namespace rt
