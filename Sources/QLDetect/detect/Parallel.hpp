// Runs independent, pure passes of a detector on several threads and hands their answers back in
// pass order, so the merged result is the same as a sequential run's.
#pragma once

#include <cstddef>
#include <exception>
#include <functional>
#include <vector>

namespace ql {

// Threads for the passes, the calling one included: QL_DETECT_THREADS when set to a positive
// number (1 runs the passes in order on the calling thread), otherwise the number of processors
// the process may use, at most 8.
unsigned passThreads();

// Calls task(i) for every i in [0, n) on the calling thread and on the library's pass threads,
// and returns when all have ended. Tasks must not touch the detection's thread-local slots.
void runTasks(size_t n, std::function<void(size_t)> const& task);

// results[i] = pass(i); an exception of the earliest failing pass is rethrown on the calling
// thread after every pass has ended.
template <typename R, typename F>
std::vector<R> runPasses(size_t n, F pass) {
    std::vector<R> results(n);
    std::vector<std::exception_ptr> errors(n);
    runTasks(n, [&](size_t i) {
        try {
            results[i] = pass(i);
        } catch (...) {
            errors[i] = std::current_exception();
        }
    });
    for (auto& e : errors)
        if (e) std::rethrow_exception(e);
    return results;
}

}  // namespace ql
