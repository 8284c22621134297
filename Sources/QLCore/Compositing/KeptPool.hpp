// Released allocations kept for reuse. A fresh allocation pays for the first touch of each of its
// pages, which on a CPU device costs more than the work that fills it, so a buffer made again for
// every still is cheaper taken from here. Kept for a while (an idle program gives them back) and up
// to a total, oldest out first. `Release` frees an item; it runs outside the pool's lock.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <mutex>
#include <optional>
#include <thread>
#include <utility>
#include <vector>

namespace qlcore {

template <class Item, class Release>
class KeptPool {
public:
    struct Limits {
        std::size_t smallest;   // smaller ones are cheap to make
        std::size_t maxBytes;
        std::chrono::milliseconds keep;
    };

    explicit KeptPool(Limits limits) : limits_(limits) {}
    ~KeptPool() { close(); }
    KeptPool(const KeptPool&) = delete;
    KeptPool& operator=(const KeptPool&) = delete;

    // The closest kept item that `fits` of at least `bytes` and at most a quarter more, with its
    // capacity in bytes.
    template <class Fits = bool (*)(const Item&)>
    std::optional<std::pair<Item, std::size_t>> take(std::size_t bytes, Fits&& fits = [](const Item&) { return true; }) {
        if (bytes < limits_.smallest) return std::nullopt;
        std::vector<Item> expired;
        std::optional<std::pair<Item, std::size_t>> found;
        {
            std::lock_guard<std::mutex> hold(lock_);
            trim(expired);
            auto best = entries_.end();
            for (auto e = entries_.begin(); e != entries_.end(); ++e)
                if (e->capacity >= bytes && e->capacity - bytes <= bytes / 4 && fits(e->item) &&
                    (best == entries_.end() || e->capacity < best->capacity))
                    best = e;
            if (best != entries_.end()) {
                found.emplace(std::move(best->item), best->capacity);
                total_ -= best->capacity;
                entries_.erase(best);
            }
        }
        release(expired);
        return found;
    }

    // Keeps `item` for reuse; false (and `item` untouched) when the caller is to free it instead.
    bool keep(Item& item, std::size_t capacity) {
        if (capacity < limits_.smallest || capacity > limits_.maxBytes) return false;
        std::vector<Item> expired;
        {
            std::lock_guard<std::mutex> hold(lock_);
            if (closed_) return false;
            entries_.push_back({std::move(item), capacity, std::chrono::steady_clock::now()});
            total_ += capacity;
            trim(expired);
            if (!reaper_.joinable()) reaper_ = std::thread([this] { reap(); });
            wake_.notify_one();
        }
        release(expired);
        return true;
    }

    // Frees everything kept; the pool stays open.
    void clear() {
        std::vector<Item> all = takeAll();
        release(all);
    }

    // Frees everything kept and keeps nothing more.
    void close() {
        {
            std::lock_guard<std::mutex> hold(lock_);
            closed_ = true;
            wake_.notify_one();
        }
        if (reaper_.joinable()) reaper_.join();
        clear();
    }

    template <class F>
    void forEach(F&& f) {
        std::lock_guard<std::mutex> hold(lock_);
        for (Entry& e : entries_) f(e.item);
    }

    std::size_t keptBytes() {
        std::lock_guard<std::mutex> hold(lock_);
        return total_;
    }

private:
    struct Entry {
        Item item;
        std::size_t capacity;
        std::chrono::steady_clock::time_point released;
    };

    std::vector<Item> takeAll() {
        std::vector<Item> all;
        std::lock_guard<std::mutex> hold(lock_);
        for (Entry& e : entries_) all.push_back(std::move(e.item));
        entries_.clear();
        total_ = 0;
        return all;
    }

    // Wakes when the oldest entry expires.
    void reap() {
        std::unique_lock<std::mutex> hold(lock_);
        while (!closed_) {
            if (entries_.empty())
                wake_.wait(hold);
            else
                wake_.wait_until(hold, entries_.front().released + limits_.keep);
            std::vector<Item> expired;
            trim(expired);
            if (expired.empty()) continue;
            hold.unlock();
            release(expired);
            hold.lock();
        }
    }

    // Drops the entries kept too long and, oldest first, those beyond the total. Under the lock.
    void trim(std::vector<Item>& out) {
        const auto now = std::chrono::steady_clock::now();
        while (!entries_.empty() && (total_ > limits_.maxBytes || now - entries_.front().released > limits_.keep)) {
            out.push_back(std::move(entries_.front().item));
            total_ -= entries_.front().capacity;
            entries_.erase(entries_.begin());
        }
    }

    static void release(std::vector<Item>& items) {
        for (Item& i : items) Release{}(i);
        items.clear();
    }

    const Limits limits_;
    std::mutex lock_;
    std::condition_variable wake_;
    std::thread reaper_;
    std::vector<Entry> entries_;   // oldest first
    std::size_t total_ = 0;
    bool closed_ = false;
};

}  // namespace qlcore
