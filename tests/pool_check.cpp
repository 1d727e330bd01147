// The shared pool of worker threads under callers of its own: three threads call
// parallel_for over and over with every worker count, now back to back, now after a
// pause long enough for the helpers to fall asleep. Every item must be done exactly
// once by the time its call returns. Prints the number of items done wrongly; exits
// with 1 when there are any.
#include "workers.h"

#include <atomic>
#include <chrono>
#include <cstdio>
#include <thread>
#include <vector>

int main() {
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
    std::printf("%ld\n", wrong.load());
    return wrong == 0 ? 0 : 1;
}
