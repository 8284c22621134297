/*
 * Checks that waiting for background jobs gives up at its time limit and that running() counts the
 * jobs that have not ended. One job spins until release is set and the other throws, so the count
 * settles at 1 before the release and reaches 0 after it.
 */
#include <atomic>
#include <chrono>
#include <thread>

#include <gtest/gtest.h>

#include "QLCore/Workbench/Jobs.hpp"

using namespace std::chrono_literals;

TEST(JobThreads, WaitAllIsBoundedAndSeesTheLastJobEnd) {
    qlcore::JobThreads jobs;
    std::atomic<bool> release{false};
    std::atomic<bool> captureDestroyed{false};
    struct Flag {
        std::atomic<bool>* flag;
        ~Flag() { if (flag) flag->store(true); }
    };
    auto capture = std::make_shared<Flag>(Flag{&captureDestroyed});
    jobs.start([&release, capture] {
        while (!release) std::this_thread::sleep_for(1ms);
    });
    capture.reset();
    jobs.start([] { throw std::runtime_error("a failing job still counts as ended"); });

    auto before = std::chrono::steady_clock::now();
    // The first job still spins on release, so this wait can end only by its limit.
    EXPECT_FALSE(jobs.waitAll(50ms));
    EXPECT_GE(std::chrono::steady_clock::now() - before, 50ms);
    // The failing job ends on its own; on a busy machine its thread may not have run yet.
    for (auto until = std::chrono::steady_clock::now() + 5s;
         jobs.running() > 1 && std::chrono::steady_clock::now() < until;)
        std::this_thread::sleep_for(1ms);
    EXPECT_EQ(jobs.running(), 1);

    release = true;
    EXPECT_TRUE(jobs.waitAll(5s));
    EXPECT_TRUE(captureDestroyed) << "the job's captures are gone before it counts as ended";
    EXPECT_EQ(jobs.running(), 0);
}
