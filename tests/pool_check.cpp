// The shared pool of worker threads under callers of its own (its code calls no
// Python). Each mode prints one line for tests/test_pool.py and exits with 1 where
// the pool is wrong:
//   items          three threads call parallel_for over and over with every worker
//                  count, now back to back, now after a pause long enough for the
//                  helpers to fall asleep: prints the items not done exactly once.
//   throws         bodies that throw on one range: prints the calls whose exception
//                  did not reach their caller or that returned before every range
//                  under way had ended, then checks that the pool still works.
//   shared         while one call's helpers are held up, a second caller on another
//                  thread: prints the threads that worked on the second call.
//   cgroup ROOT    prints cgroup_processors(ROOT).
//   threads        prints hardware_threads() and the threads that a call wanting
//                  them all runs on, its caller's counted.
#include "workers.h"

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <mutex>
#include <set>
#include <stdexcept>
#include <thread>
#include <vector>

namespace {

using namespace std::chrono_literals;

long items_done_wrongly() {
    std::atomic<long> wrong{0};
    auto caller = [&wrong](int seed) {
        std::vector<int> done(5000);
        for (int round = 0; round < 2000; ++round) {
            Py_ssize_t count = 100 + (seed * 7919 + round * 104729) % 4900;
            std::fill(done.begin(), done.end(), 0);
            rt::parallel_for(count, 16, 1 + round % 16, [&done](Py_ssize_t first, Py_ssize_t last) {
                for (Py_ssize_t i = first; i < last; ++i) done[i] += 1;
            });
            for (Py_ssize_t i = 0; i < count; ++i)
                if (done[i] != 1) ++wrong;
            if (round % 200 == 0) std::this_thread::sleep_for(std::chrono::microseconds(300 * (seed + 1)));
        }
    };
    std::vector<std::thread> callers;
    for (int seed = 0; seed < 3; ++seed) callers.emplace_back(caller, seed);
    for (auto& t : callers) t.join();
    return wrong.load();
}

long throws_mishandled() {
    long wrong = 0;
    for (int round = 0; round < 300; ++round) {
        // Ranges that are still running when the thrower throws must end before the
        // call does: they write into this frame.
        std::atomic<int> running{0};
        std::atomic<int> ended_late{0};
        bool caught = false;
        try {
            rt::parallel_for(64, 1, 8, [&, round](Py_ssize_t first, Py_ssize_t) {
                running.fetch_add(1);
                if (first == round % 64) {
                    running.fetch_sub(1);
                    throw std::runtime_error("range failed");
                }
                std::this_thread::sleep_for(20us);
                running.fetch_sub(1);
            });
        } catch (const std::runtime_error& e) {
            caught = std::strcmp(e.what(), "range failed") == 0;
            if (running.load() != 0) ended_late.fetch_add(1);
        }
        if (!caught || ended_late.load() != 0) ++wrong;
    }
    return wrong + (items_done_wrongly() != 0);
}

size_t threads_on_second_call() {
    // The first call's three threads stay in their ranges until the second is done.
    std::atomic<int> holding{0};
    std::atomic<bool> release{false};
    std::thread first([&] {
        rt::parallel_for(3, 1, 3, [&](Py_ssize_t, Py_ssize_t) {
            holding.fetch_add(1);
            while (!release.load()) std::this_thread::sleep_for(100us);
        });
    });
    for (auto until = std::chrono::steady_clock::now() + 5s;
         holding.load() < 3 && std::chrono::steady_clock::now() < until;)
        std::this_thread::sleep_for(100us);
    std::mutex mutex;
    std::set<std::thread::id> workers;
    rt::parallel_for(64, 1, 4, [&](Py_ssize_t, Py_ssize_t) {
        {
            std::lock_guard<std::mutex> lock(mutex);
            workers.insert(std::this_thread::get_id());
        }
        std::this_thread::sleep_for(1ms);
    });
    release = true;
    first.join();
    return workers.size();
}

}  // namespace

int main(int argc, char** argv) {
    const char* mode = argc > 1 ? argv[1] : "items";
    if (std::strcmp(mode, "items") == 0 || std::strcmp(mode, "throws") == 0) {
        long wrong = *mode == 'i' ? items_done_wrongly() : throws_mishandled();
        std::printf("%ld\n", wrong);
        return wrong == 0 ? 0 : 1;
    }
    if (std::strcmp(mode, "shared") == 0) {
        std::printf("%zu\n", threads_on_second_call());
        return 0;
    }
    if (std::strcmp(mode, "cgroup") == 0 && argc > 2) {
        std::printf("%u\n", rt::cgroup_processors(argv[2]));
        return 0;
    }
    if (std::strcmp(mode, "threads") == 0) {
        unsigned budget = rt::hardware_threads();
        rt::parallel_for(1024, 1, 1024, [](Py_ssize_t, Py_ssize_t) { std::this_thread::sleep_for(100us); });
        size_t helpers = 0;
        for (const auto& task : std::filesystem::directory_iterator("/proc/self/task")) {
            std::ifstream comm(task.path() / "comm");
            std::string name;
            helpers += std::getline(comm, name) && name == rt::thread_name;
        }
        std::printf("%u %zu\n", budget, 1 + helpers);
        return 0;
    }
    std::fprintf(stderr, "pool_check: unknown mode\n");
    return 2;
}
