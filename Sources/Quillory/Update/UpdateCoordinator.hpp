// Turns a quit for an update into a transaction that cannot lose open work: the sources are
// captured, the page's model is leased and saved with them as a verified checkpoint, and only then
// is the install permit taken and the quit let through. After the relaunch the same steps run the
// other way and put the saved work back into the page. Any failure unwinds the whole attempt.
//
// Everything here belongs to the main thread (the GLib main loop). Backend steps run on worker
// threads and hand their outcome back to it; a late outcome for an attempt that is no longer
// active is dropped.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "QLCore/SavedWork/InstallGeneration.hpp"
#include "QLCore/SavedWork/UpdateCheckpoint.hpp"
#include "Quillory/Update/UpdateWorkbenchBridge.hpp"

namespace qlcore {
class Backend;
}

namespace quillory {

// The backend's update operations, as the coordinator uses them (a seam for the tests' stand-ins).
class UpdateBackendSteps {
public:
    virtual ~UpdateBackendSteps() = default;
    virtual bool updateRecoveryConfigured() const = 0;
    virtual bool isRendering() const = 0;
    virtual std::optional<qlcore::UpdateSavedCheckpoint> pendingUpdateRecovery() const = 0;
    virtual qlcore::UpdateCaptureInventory beginUpdateCapture() = 0;
    virtual qlcore::UpdateCaptureInventory beginRestoreCapture(const std::string& id) = 0;
    virtual qlcore::UpdateSavedCheckpoint saveUpdateCheckpoint(const std::string& model,
                                                               const qlcore::UpdateCaptureInventory& inventory,
                                                               const std::vector<double>& windowFrame) = 0;
    virtual qlcore::UpdateCheckpointVerification verifyUpdateCheckpoint(const std::string& id) = 0;
    virtual bool updateCaptureCurrent(const std::string& token) const = 0;
    virtual std::shared_ptr<qlcore::UpdateInstallGeneration::Permit> claimUpdateInstall(
        const qlcore::UpdateCaptureInventory& inventory, const qlcore::UpdateCheckpointVerification& verification,
        qlcore::UpdateInstallGeneration& gate, const std::string& generation) = 0;
    virtual void cancelUpdateCheckpoint(const std::string& id) = 0;
    virtual void releaseUpdateCapture(const std::string& token) = 0;
    virtual void validateUpdateModel(const std::string& model) const = 0;
    virtual void acknowledgeUpdateRecovery(const std::string& id) = 0;
};

// The steps on the real backend.
std::shared_ptr<UpdateBackendSteps> backendUpdateSteps(std::shared_ptr<qlcore::Backend> backend);

class UpdateCoordinator : public std::enable_shared_from_this<UpdateCoordinator> {
public:
    enum class TerminateReply { now, cancel, later };

    // A backend step to run off the main thread; it answers the continuation that must then run on
    // the main thread.
    using Step = std::function<std::function<void()>()>;

    struct Dependencies {
        std::shared_ptr<UpdateBackendSteps> backend;
        std::shared_ptr<UpdateWorkbenchBridge> bridge;
        // The main window's frame as [x, y, width, height]; empty when there is no window.
        std::function<std::vector<double>()> windowFrame;
        // Shows an "Update deferred" sheet with the text.
        std::function<void(const std::string&)> report;
        double watchdogInterval = 30;
        // Runs the action once on the main thread after the delay unless the answered function is
        // called first. Empty: a GLib timeout.
        std::function<std::function<void()>(double seconds, std::function<void()> action)> scheduleWatchdog;
        // Runs a step on a worker thread and its continuation on the main thread. Empty: a thread of
        // its own per step, handed back with g_main_context_invoke.
        std::function<void(Step)> runStep;
    };

    static std::shared_ptr<UpdateCoordinator> make(Dependencies dependencies);
    UpdateCoordinator(const UpdateCoordinator&) = delete;
    UpdateCoordinator& operator=(const UpdateCoordinator&) = delete;

    // The quit decision while an update is requested or an attempt is active. reply receives the
    // deferred decision when the answer is later (true: the application may terminate).
    TerminateReply requestTermination(std::function<void(bool)> reply);
    // Restores the checkpoint that the backend has pending (the argument is what the caller found);
    // reply receives whether it was restored and acknowledged.
    void restore(const std::optional<qlcore::UpdateSavedCheckpoint>& checkpoint, std::function<void(bool)> reply);
    bool hasActiveAttempt() const { return active_ != nullptr; }
    // Runs the unwind of an attempt that stopped part-way again; nothing otherwise.
    void retryCleanup();
    // Unwinds an active attempt that is not committed (the framework aborted or its download was
    // cancelled).
    void denyActiveAttempt();

    // Set by the updater host when the framework announces an install; never cleared.
    bool updateRequested = false;

    // Where the window goes while a checkpoint is pending: the saved hint clamped onto a screen, or
    // the fallback; frames are [x, y, width, height].
    static std::vector<double> recoveryWindowFrame(const std::optional<std::vector<double>>& hint,
                                                   const std::vector<std::vector<double>>& visibleFrames,
                                                   const std::vector<double>& fallback);

    // The reports the coordinator gives.
    static constexpr const char* reportUnavailable = "Saved-work recovery is unavailable. The update was deferred.";
    static constexpr const char* reportRendering = "Finish the current export before updating. Your work is unchanged.";
    static constexpr const char* reportDeferred = "The update was deferred. Your work is kept open.";
    static constexpr const char* reportTimedOut =
        "Saved-work preparation timed out. The update is deferred; unfinished work remains held until it settles.";
    static constexpr const char* reportCancelFailed =
        "The saved update could not be reset. Work remains held; retry cleanup before continuing.";
    static constexpr const char* reportReleaseFailed = "The workbench remains held. Retry cleanup before continuing.";

private:
    struct Attempt;
    using AttemptPtr = std::shared_ptr<Attempt>;

    explicit UpdateCoordinator(Dependencies dependencies);

    std::shared_ptr<Attempt> makeAttempt(std::optional<qlcore::UpdateSavedCheckpoint> restoring,
                                         std::function<void(bool)> reply);
    bool isActive(const AttemptPtr& attempt) const { return attempt && active_ == attempt; }
    void startWatchdog(const AttemptPtr& attempt);
    void disarmWatchdog(Attempt& attempt);
    void begin(const AttemptPtr& attempt);
    void lease(const AttemptPtr& attempt);
    template <class Value, class Completion>
    void work(const AttemptPtr& attempt, std::function<Value()> step, Completion completion);
    std::string newUICallback(Attempt& attempt);
    bool consumeUICallback(const AttemptPtr& attempt, const std::string& token);
    void save(const AttemptPtr& attempt);
    void verify(const AttemptPtr& attempt);
    void current(const AttemptPtr& attempt, void (UpdateCoordinator::*next)(const AttemptPtr&));
    void commit(const AttemptPtr& attempt);
    void checkRestore(const AttemptPtr& attempt);
    void acknowledge(const AttemptPtr& attempt);
    void deny(const AttemptPtr& attempt);
    void cleanup(const AttemptPtr& attempt);
    void unlock(const AttemptPtr& attempt, bool success);
    void finish(const AttemptPtr& attempt, bool success);
    void replyOnce(Attempt& attempt, bool value);

    Dependencies deps_;
    AttemptPtr active_;
};

// The restore road's model check: both models valid, and equal once the keys a restore may change
// are set aside (the revisions, the schema version and the view's scale, scroll, centre and
// viewport). Throws "The saved work did not roundtrip exactly." when they differ.
void checkRestoredModel(const UpdateBackendSteps& backend, const std::string& saved, const std::string& restored);

}  // namespace quillory
