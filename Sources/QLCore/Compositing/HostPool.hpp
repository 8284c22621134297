// Large host vectors kept across plans for reuse. glibc gives a freed allocation of this size
// back to the system at once, so the next plan's vector of the same size would pay again for the
// first touch of every page, which costs more than the work that fills it; the device keeps its
// buffers the same way (GPUPool). Kept up to a total: beyond it the oldest are freed.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <list>
#include <memory>
#include <mutex>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

namespace qlcore {

class HostPool {
public:
    static constexpr std::size_t kSmallest = std::size_t(1) << 20;   // smaller ones are cheap to make
    static constexpr std::size_t kMaxBytes = std::size_t(256) << 20;

    // A vector of n elements whose values are unspecified (a kept vector's old contents, or zeros).
    template <class T>
    static std::vector<T> take(std::size_t n) {
        std::vector<T> v;
        if (n * sizeof(T) >= kSmallest) {
            State& s = state();
            std::lock_guard<std::mutex> hold(s.lock);
            auto best = s.kept.end();
            // The closest of those holding at least n and at most a quarter more.
            for (auto e = s.kept.begin(); e != s.kept.end(); ++e)
                if (const auto* k = std::get_if<std::vector<T>>(&*e);
                    k && k->capacity() >= n && k->capacity() - n <= n / 4 &&
                    (best == s.kept.end() || k->capacity() < std::get<std::vector<T>>(*best).capacity()))
                    best = e;
            if (best != s.kept.end()) {
                v = std::move(std::get<std::vector<T>>(*best));
                s.kept.erase(best);
                s.total -= v.capacity() * sizeof(T);
            }
        }
        v.resize(n);
        return v;
    }

    // Keeps v for a later take (a small or huge one is simply freed).
    template <class T>
    static void give(std::vector<T>&& v) {
        const std::size_t bytes = v.capacity() * sizeof(T);
        if (bytes < kSmallest || bytes > kMaxBytes) return;
        std::list<Kept> gone;   // freed outside the lock
        State& s = state();
        std::lock_guard<std::mutex> hold(s.lock);
        s.kept.emplace_back(std::move(v));
        s.total += bytes;
        while (s.total > kMaxBytes) {
            s.total -= std::visit([](const auto& k) { return k.capacity() * sizeof(k[0]); }, s.kept.front());
            gone.splice(gone.end(), s.kept, s.kept.begin());
        }
    }

    // v shared, given back when its last owner lets go.
    template <class T>
    static std::shared_ptr<std::vector<T>> shared(std::vector<T> v) {
        return std::shared_ptr<std::vector<T>>(new std::vector<T>(std::move(v)), [](std::vector<T>* p) {
            give(std::move(*p));
            delete p;
        });
    }

    // Frees everything kept (a job that makes no more stills leaves the memory to its own work).
    static void clear() {
        std::list<Kept> gone;   // freed outside the lock
        State& s = state();
        std::lock_guard<std::mutex> hold(s.lock);
        gone.swap(s.kept);
        s.total = 0;
    }

    // Every kept vector's bytes set to `byte` (tests: a reader that counted on fresh zeros shows).
    static void fillKept(unsigned char byte) {
        State& s = state();
        std::lock_guard<std::mutex> hold(s.lock);
        for (Kept& k : s.kept)
            std::visit([&](auto& v) { std::memset(static_cast<void*>(v.data()), byte, v.size() * sizeof(v[0])); }, k);
    }
    static std::size_t keptBytes() {
        State& s = state();
        std::lock_guard<std::mutex> hold(s.lock);
        return s.total;
    }

private:
    using Kept = std::variant<std::vector<std::uint8_t>, std::vector<float>, std::vector<std::int32_t>>;
    struct State {
        std::mutex lock;
        std::list<Kept> kept;   // oldest first
        std::size_t total = 0;
    };
    // Never destroyed: a vector may come back from a static owner at exit.
    static State& state() {
        static State* s = new State;
        return *s;
    }
};

}  // namespace qlcore
