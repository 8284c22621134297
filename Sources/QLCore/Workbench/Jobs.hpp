// Threads of long jobs (exports, video previews and renders), tracked so that quitting can cancel
// them and wait for them before the process's static objects are destroyed.
#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>

namespace qlcore {

class JobThreads {
public:
    JobThreads() = default;
    JobThreads(const JobThreads&) = delete;
    JobThreads& operator=(const JobThreads&) = delete;

    // Runs work on a thread of its own; the thread counts as running until work has returned and
    // everything it captured is destroyed.
    void start(std::function<void()> work);
    // Waits until no job runs or the bound has passed; whether none runs.
    bool waitAll(std::chrono::milliseconds bound);
    int running() const;

private:
    mutable std::mutex lock_;
    std::condition_variable idle_;
    int running_ = 0;
};

}  // namespace qlcore
