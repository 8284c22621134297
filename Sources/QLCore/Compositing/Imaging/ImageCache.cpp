/*
 * Looks images up in a map and keeps their age in a list; each map entry holds its position in
 * that list. Map, list and byte total change together under the one lock.
 */
#include "QLCore/Compositing/Imaging/ImageCache.hpp"

namespace qlcore {

namespace {
std::int64_t pixelBytes(const RGBAImage& image) { return 4 * image.width * image.height; }
}  // namespace

std::optional<RGBAImage> ImageCache::get(const std::string& key, double mtime) {
    std::lock_guard<std::mutex> guard(lock_);
    auto it = entries_.find(key);
    if (it == entries_.end() || it->second.mtime != mtime) return std::nullopt;
    order_.splice(order_.end(), order_, it->second.position);
    return it->second.image;
}

void ImageCache::insert(const RGBAImage& image, const std::string& key, double mtime) {
    std::lock_guard<std::mutex> guard(lock_);
    // The old entry goes first, so its bytes don't count against the new image and emplace finds
    // the key free.
    remove(key);
    const std::int64_t bytes = pixelBytes(image);
    if (bytes > byteLimit) return;
    while (!order_.empty() &&
           (byteCount_ + bytes > byteLimit || std::int64_t(order_.size()) >= entryLimit)) {
        // A copy is needed: remove still uses the key after erasing the list node that a reference
        // would point into.
        std::string oldest = order_.front();
        remove(oldest);
    }
    auto position = order_.insert(order_.end(), key);
    entries_.emplace(key, Entry{mtime, image, position});
    byteCount_ += bytes;
}

void ImageCache::remove(const std::string& key) {
    auto it = entries_.find(key);
    if (it == entries_.end()) return;
    byteCount_ -= pixelBytes(it->second.image);
    order_.erase(it->second.position);
    entries_.erase(it);
}

std::int64_t ImageCache::byteCount() const {
    std::lock_guard<std::mutex> guard(lock_);
    return byteCount_;
}

std::size_t ImageCache::size() const {
    std::lock_guard<std::mutex> guard(lock_);
    return entries_.size();
}

}  // namespace qlcore
