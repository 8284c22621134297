// A system activity: while one lives, the desktop should not idle-sleep. The shell installs the
// inhibitor (over D-Bus where the desktop offers one); without it an activity does nothing.
#pragma once

#include <functional>
#include <mutex>
#include <string>

namespace qlcore {

class Activity {
public:
    // Begins the inhibition for reason and answers what ends it.
    using Inhibitor = std::function<std::function<void()>(const std::string& reason)>;

    explicit Activity(const std::string& reason) {
        Inhibitor begin = inhibitor();
        if (begin) {
            try {
                end_ = begin(reason);
            } catch (...) {
                // Staying awake is a courtesy; the job runs without it.
            }
        }
    }
    ~Activity() {
        if (end_) end_();
    }
    Activity(const Activity&) = delete;
    Activity& operator=(const Activity&) = delete;

    static void setInhibitor(Inhibitor inhibitor) {
        std::lock_guard guard(lock());
        slot() = std::move(inhibitor);
    }

private:
    static Inhibitor inhibitor() {
        std::lock_guard guard(lock());
        return slot();
    }
    static std::mutex& lock() {
        static std::mutex m;
        return m;
    }
    static Inhibitor& slot() {
        static Inhibitor i;
        return i;
    }
    std::function<void()> end_;
};

}  // namespace qlcore
