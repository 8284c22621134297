/*
 * Exercises ImageCache through insert, get, size and byteCount. An entry is found only by its path
 * together with the exact modification time it was stored with, and a second insert under the same
 * path replaces the first. Past six entries the least recently used one goes, and a separate limit
 * of 134,217,728 bytes also forces entries out. Each test builds its own cache, so the order of
 * calls inside a test decides what is evicted.
 */
#include <gtest/gtest.h>

#include "QLCore/Compositing/Imaging/ImageCache.hpp"

using namespace qlcore;

namespace {
RGBAImage tiny() { return RGBAImage(2, 2, 0); }
}  // namespace

TEST(ImageCache, HitsOnlyForTheRecordedMtimeAndSharesPixels) {
    ImageCache cache;
    RGBAImage img(8, 8, 3);
    cache.insert(img, "/a.png", 1700000000.25);
    auto hit = cache.get("/a.png", 1700000000.25);
    ASSERT_TRUE(hit);
    EXPECT_TRUE(hit->sharesPixelsWith(img));
    // Less than a millisecond apart is another file version.
    EXPECT_FALSE(cache.get("/a.png", 1700000000.2501));
    EXPECT_FALSE(cache.get("/b.png", 1700000000.25));
    EXPECT_TRUE(cache.get("/a.png", 1700000000.25)) << "a stale lookup leaves the entry in place";
}

TEST(ImageCache, SeventhEntryEvictsTheLeastRecentlyUsed) {
    for (bool touchOldest : {false, true}) {
        ImageCache cache;
        for (int i = 0; i < 6; ++i) cache.insert(tiny(), "k" + std::to_string(i), 1);
        if (touchOldest) {
            ASSERT_TRUE(cache.get("k0", 1));
        }
        cache.insert(tiny(), "k6", 1);
        EXPECT_EQ(cache.size(), 6u);
        EXPECT_EQ(cache.get("k0", 1).has_value(), touchOldest);
        // A get counts as a use: with k0 read before k6 arrives, k1 has become the oldest and is
        // the one evicted.
        EXPECT_EQ(cache.get("k1", 1).has_value(), !touchOldest);
        EXPECT_TRUE(cache.get("k6", 1));
    }
}

TEST(ImageCache, ByteLimit) {
    ImageCache cache;
    cache.insert(tiny(), "big", 1);
    cache.insert(tiny(), "other", 1);
    // 6000 × 6000 is 144,000,000 bytes: not cached, and the older entry under its key is gone.
    cache.insert(RGBAImage(6000, 6000, 0), "big", 2);
    EXPECT_FALSE(cache.get("big", 1));
    EXPECT_FALSE(cache.get("big", 2));
    EXPECT_TRUE(cache.get("other", 1));
    EXPECT_EQ(cache.byteCount(), 16);
    // Exactly the limit fits, and everything else goes to make room.
    cache.insert(RGBAImage(8192, 4096, 0), "full", 1);
    EXPECT_TRUE(cache.get("full", 1));
    EXPECT_EQ(cache.size(), 1u);
    EXPECT_EQ(cache.byteCount(), 134217728);
    cache.insert(tiny(), "next", 1);
    EXPECT_FALSE(cache.get("full", 1));
    EXPECT_EQ(cache.byteCount(), 16);
}

TEST(ImageCache, ReinsertingAKeyCountsItsBytesOnce) {
    ImageCache cache;
    cache.insert(RGBAImage(4, 4, 0), "k", 1);
    cache.insert(RGBAImage(4, 4, 0), "k", 2);
    cache.insert(RGBAImage(2, 4, 0), "k", 3);
    EXPECT_EQ(cache.size(), 1u);
    // The last image takes 2 × 4 × 4 = 32 bytes; if replaced entries were not subtracted, the
    // total would read 64 + 64 + 32 = 160.
    EXPECT_EQ(cache.byteCount(), 32);
    EXPECT_FALSE(cache.get("k", 2));
    EXPECT_TRUE(cache.get("k", 3));
}
