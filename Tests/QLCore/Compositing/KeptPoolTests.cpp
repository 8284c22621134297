#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "QLCore/Compositing/KeptPool.hpp"

using namespace qlcore;

namespace {

int released = 0;
struct Count {
    void operator()(int& item) const {
        ++released;
        item = -1;
    }
};
using Pool = KeptPool<int, Count>;
auto any = [](const int&) { return true; };

}  // namespace

// The closest fit within a quarter more is taken; a size it cannot serve gets nothing; beyond the
// total the oldest are freed.
TEST(KeptPool, TakesTheClosestFitAndFreesTheOldestBeyondItsTotal) {
    released = 0;
    Pool pool({100, 1000, std::chrono::minutes(10)});
    for (auto [item, bytes] : {std::pair{1, 500}, {2, 120}, {3, 110}}) ASSERT_TRUE(pool.keep(item, std::size_t(bytes)));
    int tiny = 9;
    EXPECT_FALSE(pool.keep(tiny, 99));     // too small to keep
    EXPECT_FALSE(pool.take(99, any));
    EXPECT_FALSE(pool.take(300, any));     // 500 is more than a quarter over
    auto got = pool.take(100, any);
    ASSERT_TRUE(got);
    EXPECT_EQ(got->first, 3);
    EXPECT_EQ(got->second, 110u);
    EXPECT_FALSE(pool.take(100, [](const int& i) { return i == 1; }));
    int big = 4;
    ASSERT_TRUE(pool.keep(big, 450));      // 500 + 120 + 450 is over 1000: item 1 goes
    EXPECT_EQ(released, 1);
    EXPECT_EQ(pool.keptBytes(), 570u);
    pool.close();
    EXPECT_EQ(released, 3);
    int late = 5;
    EXPECT_FALSE(pool.keep(late, 200));    // a closed pool keeps nothing more
}

// An idle pool gives its items back once they have been kept for its time.
TEST(KeptPool, AnIdlePoolFreesWhatItKept) {
    released = 0;
    Pool pool({1, 1000, std::chrono::milliseconds(50)});
    int item = 1;
    ASSERT_TRUE(pool.keep(item, 10));
    for (int i = 0; i < 500 && pool.keptBytes() != 0; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    EXPECT_EQ(pool.keptBytes(), 0u);
    pool.close();
    EXPECT_EQ(released, 1);
}
