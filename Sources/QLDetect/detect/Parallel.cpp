#include "detect/Parallel.hpp"

#include <algorithm>
#include <chrono>
#include <atomic>
#include <condition_variable>
#include <cstdlib>
#include <deque>
#include <memory>
#include <mutex>
#include <thread>

#include <sched.h>

#include "detect/Morphology.hpp"

namespace ql {

unsigned passThreads() {
    if (char const* env = std::getenv("QL_DETECT_THREADS"); env && *env) {
        int n = std::atoi(env);
        if (n >= 1) return static_cast<unsigned>(std::min(n, 64));
    }
    // The processors this process may run on (taskset, cpusets), not all the machine has.
    unsigned available = std::thread::hardware_concurrency();
    cpu_set_t set;
    if (sched_getaffinity(0, sizeof set, &set) == 0) available = static_cast<unsigned>(CPU_COUNT(&set));
    return std::clamp(available, 1u, 8u);
}

namespace {

// One call of runTasks: its indices are claimed by whichever threads take part.
struct Batch {
    std::function<void(size_t)> const* task;
    size_t n;
    std::atomic<size_t> next{0};
    std::atomic<size_t> done{0};
    std::mutex m;
    std::condition_variable finished;

    void work() {
        for (size_t i; (i = next.fetch_add(1)) < n;) {
            (*task)(i);
            if (done.fetch_add(1) + 1 == n) {
                std::lock_guard lock(m);
                finished.notify_all();
            }
        }
    }
};

// Long-lived pass threads, so that their per-thread scratch images outlive one detector's passes
// (an idle thread releases them after two seconds). The
// pool is never destroyed (its threads wait for work until the process ends); the library is
// linked not to be unloaded.
class Pool {
public:
    static Pool& shared() {
        static Pool* pool = new Pool;
        return *pool;
    }

    // Offers the batch to up to `helpers` pool threads.
    void offer(std::shared_ptr<Batch> const& batch, unsigned helpers) {
        std::lock_guard lock(m_);
        while (threads_ < helpers) {
            try {
                std::thread([this] { loop(); }).detach();
                ++threads_;
            } catch (...) {
                break;  // no more threads: fewer helpers
            }
        }
        for (unsigned k = 0; k < helpers; ++k) queue_.push_back(batch);
        wake_.notify_all();
    }

private:
    void loop() {
        for (;;) {
            std::shared_ptr<Batch> batch;
            {
                std::unique_lock lock(m_);
                auto ready = [&] { return !queue_.empty(); };
                if (!wake_.wait_for(lock, std::chrono::seconds(2), ready)) {
                    // Idle: give back this thread's scratch images until work comes again.
                    lock.unlock();
                    releasePassScratch();
                    lock.lock();
                    wake_.wait(lock, ready);
                }
                batch = std::move(queue_.front());
                queue_.pop_front();
            }
            batch->work();
        }
    }

    std::mutex m_;
    std::condition_variable wake_;
    std::deque<std::shared_ptr<Batch>> queue_;
    unsigned threads_ = 0;
};

}  // namespace

void runTasks(size_t n, std::function<void(size_t)> const& task) {
    unsigned threads = static_cast<unsigned>(std::min<size_t>(passThreads(), n));
    if (threads <= 1) {
        for (size_t i = 0; i < n; ++i) task(i);
        return;
    }
    auto batch = std::make_shared<Batch>();
    batch->task = &task;
    batch->n = n;
    Pool::shared().offer(batch, threads - 1);
    batch->work();  // the caller takes part, so the batch ends even when every pool thread is busy
    std::unique_lock lock(batch->m);
    batch->finished.wait(lock, [&] { return batch->done.load() == n; });
}

}  // namespace ql
