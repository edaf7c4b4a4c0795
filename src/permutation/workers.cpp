#include "permutation/workers.h"

#include <atomic>
#include <new>
#include <system_error>
#include <thread>
#include <vector>

void run_on_workers(int count, const std::function<void(int worker)>& work) {
    std::atomic<bool> out_of_memory{false};
    const auto guarded = [&](int worker) {
        try {
            work(worker);
        } catch (const std::bad_alloc&) {
            out_of_memory = true;
        }
    };
    std::vector<std::thread> started;
    try {
        for (int w = 1; w < count; ++w) started.emplace_back(guarded, w);
    } catch (const std::system_error&) {
        // fewer threads: the others share the work
    } catch (const std::bad_alloc&) {
    }
    guarded(0);
    for (auto& thread : started) thread.join();
    if (out_of_memory) throw std::bad_alloc();
}
