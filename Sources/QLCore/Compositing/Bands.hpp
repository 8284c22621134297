// Host-side work split into consecutive bands of rows (or of any index range) run on several
// threads at once.
#pragma once

#include <algorithm>
#include <cstdint>
#include <exception>
#include <thread>
#include <utility>
#include <vector>

namespace qlcore {

// How many threads one band split uses at most: the machine's cores, capped at 16.
inline std::int64_t bandThreads() {
    return std::clamp<std::int64_t>(std::int64_t(std::thread::hardware_concurrency()), 1, 16);
}

// The number of bands bandsOf splits n items into when each band should hold at least `least`.
inline std::int64_t bandCount(std::int64_t n, std::int64_t least = 1) {
    return std::clamp<std::int64_t>(n / std::max<std::int64_t>(least, 1), 1, bandThreads());
}

// Runs work(b, lo, hi) for the consecutive bands b = 0 … bands − 1 of 0 … n − 1, band 0 on the
// calling thread and each other on a thread of its own; an exception thrown in a band (out of
// memory) is rethrown on the caller's thread once every band has ended.
template <class Work>
void bandsOf(std::int64_t n, std::int64_t bands, Work&& work) {
    const std::size_t count = std::size_t(std::max<std::int64_t>(bands, 1));
    std::vector<std::exception_ptr> failed(count);
    auto band = [&](std::size_t k) {
        try {
            work(k, n * std::int64_t(k) / std::int64_t(count), n * std::int64_t(k + 1) / std::int64_t(count));
        } catch (...) {
            failed[k] = std::current_exception();
        }
    };
    std::vector<std::thread> threads;
    threads.reserve(count - 1);
    try {
        for (std::size_t k = 1; k < count; ++k) threads.emplace_back(band, k);
    } catch (...) {
        // No thread to be had: the bands not started run here.
        for (std::size_t k = threads.size() + 1; k < count; ++k) band(k);
    }
    band(0);
    for (auto& t : threads) t.join();
    for (const auto& e : failed)
        if (e) std::rethrow_exception(e);
}

// Work run on a thread of its own beside the caller's. join() waits for it and rethrows what it
// threw; the destructor waits too, so a throw on the caller's side never leaves it running.
class Beside {
public:
    Beside() = default;
    template <class Work>
    explicit Beside(Work&& work)
        : thread_([this, work = std::forward<Work>(work)]() mutable {
              try {
                  work();
              } catch (...) {
                  failed_ = std::current_exception();
              }
          }) {}
    Beside(const Beside&) = delete;
    Beside& operator=(const Beside&) = delete;
    void join() {
        if (thread_.joinable()) thread_.join();
        if (failed_) std::rethrow_exception(std::exchange(failed_, nullptr));
    }

private:
    std::exception_ptr failed_;
    std::jthread thread_;   // last: joined before failed_ goes
};

// work(lo, hi) over bands of 0 … n − 1, each of at least `least` items where n allows.
template <class Work>
void inBands(std::int64_t n, Work&& work, std::int64_t least = 1) {
    if (n <= 0) return;
    bandsOf(n, bandCount(n, least), [&](std::size_t, std::int64_t lo, std::int64_t hi) { work(lo, hi); });
}

}  // namespace qlcore
