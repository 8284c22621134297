#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <stdexcept>
#include <thread>

#include "QLCore/Compositing/Bands.hpp"

using namespace qlcore;

TEST(Beside, JoinWaitsAndRethrowsOnceAndADroppedOneStillWaits) {
    std::atomic<int> done{0};
    const auto slow = [&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));   // the work, not a wait for it
        done = 1;
    };
    {
        Beside b(slow);
        b.join();
        EXPECT_EQ(done, 1);
    }
    done = 0;
    Beside failing([&] {
        slow();
        throw std::runtime_error("measured nothing");
    });
    EXPECT_THROW(failing.join(), std::runtime_error);
    EXPECT_EQ(done, 1);
    EXPECT_NO_THROW(failing.join());   // reported once
    // A caller that throws before joining leaves no thread running past its scope.
    done = 0;
    try {
        Beside b(slow);
        throw std::logic_error("the caller failed first");
    } catch (const std::logic_error&) {
        EXPECT_EQ(done, 1);
    }
}
