// Large host vectors kept across plans for reuse. glibc gives a freed allocation of this size
// back to the system at once, so the next plan's vector of the same size would pay again for the
// first touch of every page, which costs more than the work that fills it; the device keeps its
// buffers the same way (GPUPool), with the same limits of time and total.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <utility>
#include <variant>
#include <vector>

#include "QLCore/Compositing/KeptPool.hpp"

namespace qlcore {

class HostPool {
public:
    // A vector of n elements whose values are unspecified (a kept vector's old contents, or zeros).
    template <class T>
    static std::vector<T> take(std::size_t n) {
        std::vector<T> v;
        if (auto kept = pool().take(n * sizeof(T), [](const Kept& k) { return std::holds_alternative<std::vector<T>>(k); }))
            v = std::move(std::get<std::vector<T>>(kept->first));
        v.resize(n);
        return v;
    }

    // Keeps v for a later take (a small or huge one is simply freed).
    template <class T>
    static void give(std::vector<T>&& v) {
        const std::size_t bytes = v.capacity() * sizeof(T);
        Kept k(std::move(v));
        pool().keep(k, bytes);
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
    static void clear() { pool().clear(); }

    // Every kept vector's bytes set to `byte` (tests: a reader that counted on fresh zeros shows).
    static void fillKept(unsigned char byte) {
        pool().forEach([&](Kept& k) {
            std::visit([&](auto& v) { std::memset(static_cast<void*>(v.data()), byte, v.size() * sizeof(v[0])); }, k);
        });
    }
    static std::size_t keptBytes() { return pool().keptBytes(); }

private:
    using Kept = std::variant<std::vector<std::uint8_t>, std::vector<float>, std::vector<std::int32_t>>;
    struct Free {
        void operator()(Kept& k) const { k = Kept(); }
    };
    // Never destroyed: a vector may come back from a static owner at exit.
    static KeptPool<Kept, Free>& pool() {
        static auto* p = new KeptPool<Kept, Free>({std::size_t(1) << 20, std::size_t(256) << 20, std::chrono::seconds(30)});
        return *p;
    }
};

}  // namespace qlcore
