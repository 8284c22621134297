/*
 * Counts detached job threads so that a shutdown can wait for them. start raises the count before
 * the thread exists, and the thread lowers it as its last step and wakes waitAll. stopJobs sets
 * the cancel flags first and then waits, up to its bound.
 */
#include "QLCore/Workbench/Jobs.hpp"

#include <thread>

#include "QLCore/Workbench/Backend.hpp"

namespace qlcore {

void JobThreads::start(std::function<void()> work) {
    {
        std::lock_guard guard(lock_);
        ++running_;
    }
    try {
        std::thread([this, work = std::move(work)]() mutable {
            try {
                work();
            } catch (...) {
                // A job reports its own failures in its record; nothing may escape the thread.
            }
            // Destroys the captures before the count drops, because waitAll may return as soon as
            // it reaches 0.
            work = nullptr;
            std::lock_guard guard(lock_);
            --running_;
            // Notified while the lock is held, so a waiter cannot return and destroy this object
            // before the call is done.
            idle_.notify_all();
        }).detach();
    } catch (...) {
        // No thread was started, so the count is taken back; otherwise waitAll would wait for a
        // job that does not exist.
        std::lock_guard guard(lock_);
        --running_;
        throw;
    }
}

bool JobThreads::waitAll(std::chrono::milliseconds bound) {
    std::unique_lock guard(lock_);
    return idle_.wait_for(guard, bound, [this] { return running_ == 0; });
}

int JobThreads::running() const {
    std::lock_guard guard(lock_);
    return running_;
}

bool Backend::stopJobs(std::chrono::milliseconds bound) {
    {
        // Released before the wait, so a job that needs this lock can still finish.
        std::lock_guard guard(lock_);
        cancelFlag_ = true;
        exportCancelled_ = true;
    }
    return jobs_.waitAll(bound);
}

}  // namespace qlcore
