// Independent per-item work of the starting-fit search on the library's pass threads.
#pragma once

#include <cstddef>

#include "detect/Parallel.hpp"

namespace ql_mvp {

// Calls work(i) for every i in [0, n); an exception of the earliest failing item is rethrown on
// the calling thread once all have ended (an image-library error must reach the caller).
template <typename F>
void forEachPass(size_t n, F work) {
    ql::runPasses<char>(n, [&](size_t i) {
        work(i);
        return char(1);
    });
}

}  // namespace ql_mvp
