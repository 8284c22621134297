// Runs independent, pure passes of a detector on several threads and hands their answers back in
// pass order, so the merged result is the same as a sequential run's.
#pragma once

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <exception>
#include <thread>
#include <vector>

namespace ql {

// Worker threads for the passes: QL_DETECT_THREADS when set to a positive number (1 runs the
// passes in order on the calling thread), otherwise the hardware's thread count, at most 8.
inline unsigned passThreads() {
    if (char const* env = std::getenv("QL_DETECT_THREADS"); env && *env) {
        int n = std::atoi(env);
        if (n >= 1) return static_cast<unsigned>(std::min(n, 64));
    }
    return std::clamp(std::thread::hardware_concurrency(), 1u, 8u);
}

// results[i] = pass(i) for i in [0, n). The passes must not touch thread-local state; an exception
// of the earliest failing pass is rethrown on the calling thread after all threads have stopped.
template <typename R, typename F>
std::vector<R> runPasses(size_t n, F pass) {
    std::vector<R> results(n);
    unsigned threads = static_cast<unsigned>(std::min<size_t>(passThreads(), n));
    if (threads <= 1) {
        for (size_t i = 0; i < n; ++i) results[i] = pass(i);
        return results;
    }
    std::vector<std::exception_ptr> errors(n);
    std::atomic<size_t> next{0};
    auto work = [&] {
        for (size_t i; (i = next.fetch_add(1)) < n;) {
            try {
                results[i] = pass(i);
            } catch (...) {
                errors[i] = std::current_exception();
            }
        }
    };
    std::vector<std::thread> pool;
    pool.reserve(threads - 1);
    try {
        for (unsigned t = 1; t < threads; ++t) pool.emplace_back(work);
    } catch (...) {
        // No more threads available: the calling thread does the rest.
    }
    work();
    for (auto& t : pool) t.join();
    for (auto& e : errors)
        if (e) std::rethrow_exception(e);
    return results;
}

}  // namespace ql
