/*
 * Runs one callable on several threads, worker 0 on the calling thread, and hands the caller a
 * single exception once all have joined: a memory shortage in any worker outranks everything else,
 * then the first other exception caught.
 */
#include "permutation/workers.h"

#include <atomic>
#include <exception>
#include <mutex>
#include <new>
#include <system_error>
#include <thread>
#include <vector>

void run_on_workers(int count, const std::function<void(int worker)>& work) {
    std::atomic<bool> out_of_memory{false};
    std::mutex failure_lock;
    std::exception_ptr failure;
    const auto guarded = [&](int worker) {
        try {
            work(worker);
        } catch (const std::bad_alloc&) {
            out_of_memory = true;
        } catch (...) {
            const std::lock_guard<std::mutex> hold(failure_lock);
            if (!failure) failure = std::current_exception();
        }
    };
    std::vector<std::thread> started;
    try {
        // A failed start ends the loop early; the threads already started still run and are
        // joined.
        for (int w = 1; w < count; ++w) started.emplace_back(guarded, w);
    } catch (const std::system_error&) {
        // fewer threads: the others share the work
    } catch (const std::bad_alloc&) {
    }
    guarded(0);
    for (auto& thread : started) thread.join();
    if (out_of_memory) throw std::bad_alloc();
    if (failure) std::rethrow_exception(failure);
}
