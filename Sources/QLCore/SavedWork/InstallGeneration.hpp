// The one-shot install permit of an update attempt: a small lock-guarded state machine that hands
// out a permit only for an armed, unclaimed generation, and only once.
#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

namespace qlcore {

class UpdateInstallGeneration {
public:
    enum class Phase { preparing, armed, claimed, cancelled };

    // Runs the action handed over with the claim, at most once over all its callers.
    class Permit {
    public:
        explicit Permit(std::function<void()> action) : action_(std::move(action)) {}
        Permit(const Permit&) = delete;
        Permit& operator=(const Permit&) = delete;
        // Whether the action ran on this call.
        bool invoke();

    private:
        std::mutex lock_;
        std::function<void()> action_;
    };

    // Idle: no identifier, phase cancelled, no continuation.
    UpdateInstallGeneration() = default;
    UpdateInstallGeneration(const UpdateInstallGeneration&) = delete;
    UpdateInstallGeneration& operator=(const UpdateInstallGeneration&) = delete;

    // A new generation from cancelled; throws QLError::busy otherwise.
    std::string begin();
    // Stores the continuation of a preparing generation; throws QLError::busy otherwise.
    void arm(const std::string& id, std::function<void()> continuation);
    // Cancels a preparing or armed generation, dropping its continuation unrun.
    bool cancel(const std::string& id);
    // The permit of an armed generation; nothing otherwise.
    std::shared_ptr<Permit> claim(const std::string& id);

    Phase phase() const;
    std::optional<std::string> id() const;

private:
    bool matches(const std::string& id) const { return id_ && *id_ == id; }

    mutable std::mutex lock_;
    std::optional<std::string> id_;
    Phase phase_ = Phase::cancelled;
    std::function<void()> continuation_;
};

}  // namespace qlcore
