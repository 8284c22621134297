// Decoded source images kept in memory while their file is unchanged.
#pragma once

#include <cstdint>
#include <list>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>

#include "QLCore/Compositing/Imaging/Image.hpp"

namespace qlcore {

// Keyed by path (a video frame by path + "#frame" + index) and valid only for the file's recorded
// modification time. Bounded by pixel bytes and by entries; the least recently used entry goes
// first. Images share their pixels, so a hit copies nothing. The lock is innermost: callers
// decode outside it, between a missed get() and their insert().
class ImageCache {
public:
    static constexpr std::int64_t kDefaultByteLimit = 134217728;   // 128 MiB
    static constexpr std::int64_t kDefaultEntryLimit = 6;

    explicit ImageCache(std::int64_t byteLimit = kDefaultByteLimit, std::int64_t entryLimit = kDefaultEntryLimit)
        : byteLimit(byteLimit), entryLimit(entryLimit) {}

    // The image cached under key with exactly this mtime, which becomes the most recently used.
    // An entry with another mtime stays in place until it is replaced or evicted.
    std::optional<RGBAImage> get(const std::string& key, double mtime);
    // Stores or replaces the entry; an image above the byte limit is not cached, and any older
    // entry under the key is dropped all the same.
    void insert(const RGBAImage& image, const std::string& key, double mtime);

    const std::int64_t byteLimit;
    const std::int64_t entryLimit;

    // For tests and diagnostics.
    std::int64_t byteCount() const;
    std::size_t size() const;

private:
    struct Entry {
        double mtime;
        RGBAImage image;
        std::list<std::string>::iterator position;
    };
    void remove(const std::string& key);   // with the lock held

    mutable std::mutex lock_;
    std::unordered_map<std::string, Entry> entries_;
    std::list<std::string> order_;   // least recently used first
    std::int64_t byteCount_ = 0;
};

}  // namespace qlcore
