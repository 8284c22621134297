/*
 * Moves an update attempt from preparing through armed to claimed, or back to cancelled, under one
 * lock. The continuation stored by arm travels through claim into a permit, whose invoke runs it.
 * Claimed is final here: cancel refuses it and begin needs cancelled.
 */
#include "QLCore/SavedWork/InstallGeneration.hpp"

#include "QLCore/Compositing/Imaging/Image.hpp"
#include "QLCore/Support/Uuid.hpp"

namespace qlcore {

bool UpdateInstallGeneration::Permit::invoke() {
    std::function<void()> action;
    {
        // The action is swapped out under the lock and run after it, so a second caller finds it
        // empty and the action may itself use the permit without deadlock.
        std::lock_guard guard(lock_);
        action.swap(action_);
    }
    if (!action) return false;
    action();
    return true;
}

std::string UpdateInstallGeneration::begin() {
    std::function<void()> dropped;   // destroyed after the lock is released
    std::lock_guard guard(lock_);
    if (phase_ != Phase::cancelled) throw QLError::busy("An update transaction is already pending.");
    id_ = newUUID();
    phase_ = Phase::preparing;
    dropped.swap(continuation_);
    return *id_;
}

void UpdateInstallGeneration::arm(const std::string& id, std::function<void()> continuation) {
    std::lock_guard guard(lock_);
    if (!matches(id) || phase_ != Phase::preparing) throw QLError::busy("That update transaction is no longer preparing.");
    continuation_.swap(continuation);
    phase_ = Phase::armed;
}

bool UpdateInstallGeneration::cancel(const std::string& id) {
    std::function<void()> dropped;
    std::lock_guard guard(lock_);
    if (!matches(id) || (phase_ != Phase::preparing && phase_ != Phase::armed)) return false;
    phase_ = Phase::cancelled;
    dropped.swap(continuation_);
    return true;
}

std::shared_ptr<UpdateInstallGeneration::Permit> UpdateInstallGeneration::claim(const std::string& id) {
    std::lock_guard guard(lock_);
    // An armed generation with an empty continuation gives no permit and stays armed.
    if (!matches(id) || phase_ != Phase::armed || !continuation_) return nullptr;
    phase_ = Phase::claimed;
    auto permit = std::make_shared<Permit>(std::move(continuation_));
    // A moved-from std::function has no specified content, so it is emptied explicitly.
    continuation_ = nullptr;
    return permit;
}

UpdateInstallGeneration::Phase UpdateInstallGeneration::phase() const {
    std::lock_guard guard(lock_);
    return phase_;
}

std::optional<std::string> UpdateInstallGeneration::id() const {
    std::lock_guard guard(lock_);
    return id_;
}

}  // namespace qlcore
