/*
 * Takes one attempt at a time along one of two roads. Before an installing quit, the page's work
 * is captured, leased, saved and verified, and the install is claimed; on a restore, the saved
 * work goes into the page, is compared and then acknowledged. Steps run through work() or wait for
 * a bridge answer, and each completion starts the next step. A failed step goes to deny(), which
 * lets outstanding answers arrive and then undoes in a fixed order: cancel the saved checkpoint,
 * release the capture, release the page's lease. The shared state is the active Attempt.
 */
#include "Quillory/Update/UpdateCoordinator.hpp"

#include <algorithm>
#include <cmath>
#include <thread>

#include <glib.h>

#include "QLCore/Support/Uuid.hpp"
#include "QLCore/Workbench/Backend.hpp"
#include "Quillory/MainThread.hpp"

namespace quillory {

using qlcore::QLError;
using qlcore::UpdateCaptureInventory;
using qlcore::UpdateCheckpointVerification;
using qlcore::UpdateSavedCheckpoint;

namespace {

// Passes each call to the backend unchanged, so the coordinator depends on the UpdateBackendSteps
// interface alone. The shared pointer keeps the backend alive as long as this object.
class BackendSteps final : public UpdateBackendSteps {
public:
    explicit BackendSteps(std::shared_ptr<qlcore::Backend> backend) : backend_(std::move(backend)) {}
    bool updateRecoveryConfigured() const override { return backend_->updateRecoveryConfigured(); }
    bool isRendering() const override { return backend_->isRendering(); }
    std::optional<UpdateSavedCheckpoint> pendingUpdateRecovery() const override {
        return backend_->pendingUpdateRecovery();
    }
    UpdateCaptureInventory beginUpdateCapture() override { return backend_->beginUpdateCapture(); }
    UpdateCaptureInventory beginRestoreCapture(const std::string& id) override {
        return backend_->beginRestoreCapture(id);
    }
    UpdateSavedCheckpoint saveUpdateCheckpoint(const std::string& model, const UpdateCaptureInventory& inventory,
                                               const std::vector<double>& windowFrame) override {
        return backend_->saveUpdateCheckpoint(model, inventory, windowFrame);
    }
    UpdateCheckpointVerification verifyUpdateCheckpoint(const std::string& id) override {
        return backend_->verifyUpdateCheckpoint(id);
    }
    bool updateCaptureCurrent(const std::string& token) const override { return backend_->updateCaptureCurrent(token); }
    std::shared_ptr<qlcore::UpdateInstallGeneration::Permit> claimUpdateInstall(
        const UpdateCaptureInventory& inventory, const UpdateCheckpointVerification& verification,
        qlcore::UpdateInstallGeneration& gate, const std::string& generation) override {
        return backend_->claimUpdateInstall(inventory, verification, gate, generation);
    }
    void cancelUpdateCheckpoint(const std::string& id) override { backend_->cancelUpdateCheckpoint(id); }
    void releaseUpdateCapture(const std::string& token) override { backend_->releaseUpdateCapture(token); }
    void validateUpdateModel(const std::string& model) const override { backend_->validateUpdateModel(model); }
    void acknowledgeUpdateRecovery(const std::string& id) override { backend_->acknowledgeUpdateRecovery(id); }

private:
    std::shared_ptr<qlcore::Backend> backend_;
};

// A step's outcome: its value, or the error it raised.
template <class Value>
struct Outcome {
    std::optional<Value> value;
    // Filled from what() when the step threw; the completions here decide by whether value is set
    // and do not read this text.
    std::string error;
};

// One GLib timeout whose cancel may come before or after it fired, any number of times.
struct Timeout {
    std::function<void()> action;
    // The GLib source id while the timeout waits, and 0 once it has fired or was cancelled. The
    // cancel function relies on this to remove a source at most once.
    guint source = 0;
};

std::function<void()> scheduleOnMainLoop(double seconds, std::function<void()> action) {
    auto timeout = std::make_shared<Timeout>();
    timeout->action = std::move(action);
    // GLib takes a plain pointer, so the source owns a heap copy of the shared pointer. The
    // destroy function given below frees it both after firing and after g_source_remove.
    auto* held = new std::shared_ptr<Timeout>(timeout);
    // GLib counts in whole milliseconds: 0.25 seconds become 250, and a negative time becomes 0.
    timeout->source = g_timeout_add_full(
        G_PRIORITY_DEFAULT, guint(std::max(0.0, seconds * 1000)),
        [](gpointer data) -> gboolean {
            auto& timeout = *static_cast<std::shared_ptr<Timeout>*>(data);
            // Cleared before the action runs, because the action may cancel this very timeout, as
            // the watchdog does through deny(). The cancel then finds 0 and leaves the source to
            // G_SOURCE_REMOVE.
            timeout->source = 0;
            // Moved into a local so that a cancel from inside the action, which empties
            // timeout->action, does not destroy the function while it is running.
            auto action = std::move(timeout->action);
            timeout->action = nullptr;
            if (action) action();
            return G_SOURCE_REMOVE;
        },
        held, [](gpointer data) { delete static_cast<std::shared_ptr<Timeout>*>(data); });
    return [timeout] {
        timeout->action = nullptr;
        if (timeout->source) g_source_remove(std::exchange(timeout->source, 0));
    };
}

void runOnOwnThread(UpdateCoordinator::Step step) {
    // step() runs on the new thread and returns its completion; only that completion is handed to
    // the main thread. The attempt's state is therefore changed there and needs no lock.
    std::thread([step = std::move(step)] { onMain(step()); }).detach();
}

// The model with the keys that a restore may change removed; the model itself when it is no object.
nlohmann::json comparable(nlohmann::json model) {
    if (!model.is_object()) return model;
    for (const char* key : {"schemaVersion", "compositionRevision", "sourceRevision"}) model.erase(key);
    // Only the four placement keys leave the view, and the rest still has to match: a view with
    // "scale" 2 and "tab" 1 is compared as one with "tab" 1. A view that is no object stays whole.
    auto view = model.find("view");
    if (view != model.end() && view->is_object()) {
        for (const char* key : {"scale", "scroll", "center", "viewport"}) view->erase(key);
    }
    return model;
}

// Deep equality with numbers compared by value (1 equals 1.0).
bool sameValue(const nlohmann::json& a, const nlohmann::json& b) {
    // Numbers come before the type test below because the library gives 1 and 1.0 different types,
    // and signed and unsigned integers too.
    if (a.is_number() && b.is_number()) {
        if (a.is_number_float() || b.is_number_float()) return a.get<double>() == b.get<double>();
        if (a.is_number_unsigned() && b.is_number_unsigned()) return a.get<std::uint64_t>() == b.get<std::uint64_t>();
        if (a.is_number_unsigned() || b.is_number_unsigned()) {
            const auto& u = a.is_number_unsigned() ? a : b;
            const auto& s = a.is_number_unsigned() ? b : a;
            // The sign is tested before the cast: -1 cast to 64 unsigned bits would equal
            // 18446744073709551615.
            return s.get<std::int64_t>() >= 0 && std::uint64_t(s.get<std::int64_t>()) == u.get<std::uint64_t>();
        }
        return a.get<std::int64_t>() == b.get<std::int64_t>();
    }
    if (a.type() != b.type()) return false;
    if (a.is_object()) {
        // With equal sizes, finding each key of a in b is enough; b can then hold no extra key.
        if (a.size() != b.size()) return false;
        for (auto it = a.begin(); it != a.end(); ++it) {
            auto other = b.find(it.key());
            if (other == b.end() || !sameValue(*it, *other)) return false;
        }
        return true;
    }
    if (a.is_array()) {
        if (a.size() != b.size()) return false;
        for (std::size_t i = 0; i < a.size(); ++i)
            if (!sameValue(a[i], b[i])) return false;
        return true;
    }
    // What is left here are values without children, such as strings, booleans and null, so the
    // library's own comparison is enough.
    return a == b;
}

}  // namespace

std::shared_ptr<UpdateBackendSteps> backendUpdateSteps(std::shared_ptr<qlcore::Backend> backend) {
    return std::make_shared<BackendSteps>(std::move(backend));
}

void checkRestoredModel(const UpdateBackendSteps& backend, const std::string& saved, const std::string& restored) {
    // Both texts go through the backend's validation before they are parsed. A difference is
    // reported by throwing, as parse() does for broken text, and work() turns the exception into
    // an outcome without a value, which makes checkRestore() deny the attempt.
    backend.validateUpdateModel(saved);
    backend.validateUpdateModel(restored);
    nlohmann::json a = nlohmann::json::parse(saved);
    nlohmann::json b = nlohmann::json::parse(restored);
    if (!sameValue(comparable(std::move(a)), comparable(std::move(b))))
        throw QLError::message("The saved work did not roundtrip exactly.");
}

// The whole state of one run along either road. Completions hold it weakly and check that it is
// still the active one before they touch it.
struct UpdateCoordinator::Attempt {
    std::string id = qlcore::newUUID();
    // Set on the restore road and empty on the quit road; the shared steps choose their branch by
    // it.
    std::optional<UpdateSavedCheckpoint> restoring;
    std::function<void(bool)> reply;
    qlcore::UpdateInstallGeneration gate;
    // The gate's name for this attempt, needed again to arm, claim and cancel it.
    std::string generation;
    // Kept from the first step until unlock() gives its token back to the backend.
    std::optional<UpdateCaptureInventory> inventory;
    std::optional<UpdateWorkbenchLease> lease;
    // Set once a checkpoint is stored and cleared once it is cancelled, so a repeated cleanup does
    // not cancel it twice.
    std::optional<UpdateSavedCheckpoint> saved;
    std::optional<UpdateCheckpointVerification> verification;
    // The window's frame at the start. On the quit road it is saved with the work and must still
    // be the same at the commit.
    std::vector<double> window;
    // Steps and bridge answers still outstanding. While it is above 0, neither cleanup() nor
    // unlock() goes ahead, so nothing is released under a running step.
    int pending = 0;
    std::set<std::string> uiCallbacks;
    // Set by the first deny(). From then on, completions store what must be given back and turn to
    // cleanup() instead of the next step.
    bool aborting = false;
    // An unwind is under way. It goes back to false when a cancel or a release fails, which lets
    // cleanup() start again.
    bool cleaning = false;
    bool replied = false;
    // The install is claimed and the quit granted; deny() has no effect after this.
    bool committed = false;
    // The restore was acknowledged: an unwind after that (a release the page refused) still ends
    // in success, since the saved work is in the page and the checkpoint is consumed.
    bool acknowledged = false;
    std::function<void()> cancelWatchdog;
    bool watchdogArmed = false;
};

std::shared_ptr<UpdateCoordinator> UpdateCoordinator::make(Dependencies dependencies) {
    return std::shared_ptr<UpdateCoordinator>(new UpdateCoordinator(std::move(dependencies)));
}

UpdateCoordinator::UpdateCoordinator(Dependencies dependencies) : deps_(std::move(dependencies)) {
    if (!deps_.scheduleWatchdog) deps_.scheduleWatchdog = scheduleOnMainLoop;
    if (!deps_.runStep) deps_.runStep = runOnOwnThread;
    // Without a window source each frame is an empty list, so the comparisons of the window's
    // place hold.
    if (!deps_.windowFrame) deps_.windowFrame = [] { return std::vector<double>{}; };
    if (!deps_.report) deps_.report = [](const std::string&) {};
}

UpdateCoordinator::AttemptPtr UpdateCoordinator::makeAttempt(std::optional<UpdateSavedCheckpoint> restoring,
                                                              std::function<void(bool)> reply) {
    auto attempt = std::make_shared<Attempt>();
    attempt->restoring = std::move(restoring);
    attempt->reply = std::move(reply);
    attempt->generation = attempt->gate.begin();   // a fresh gate: throws only if that ever changes
    return attempt;
}

// MARK: The two roads' entries

UpdateCoordinator::TerminateReply UpdateCoordinator::requestTermination(std::function<void(bool)> reply) {
    // A committed attempt stays active, so a further quit request goes through at once. While an
    // attempt is still under way, a second request is refused and its reply function is not kept.
    if (active_) return active_->committed ? TerminateReply::now : TerminateReply::cancel;
    // A quit with no update waiting needs no checkpoint and is not delayed.
    if (!updateRequested) return TerminateReply::now;
    if (!deps_.backend->updateRecoveryConfigured()) {
        deps_.report(reportUnavailable);
        return TerminateReply::cancel;
    }
    if (deps_.backend->isRendering()) {
        deps_.report(reportRendering);
        return TerminateReply::cancel;
    }
    AttemptPtr attempt;
    try {
        attempt = makeAttempt(std::nullopt, std::move(reply));
    } catch (const std::exception&) {
        return TerminateReply::cancel;
    }
    // Set before the first step starts, because completions and the watchdog ignore an attempt
    // that is not the active one.
    active_ = attempt;
    attempt->window = deps_.windowFrame();
    startWatchdog(attempt);
    begin(attempt);
    return TerminateReply::later;
}

void UpdateCoordinator::restore(const std::optional<UpdateSavedCheckpoint>&, std::function<void(bool)> reply) {
    if (active_) return reply(false);
    std::optional<UpdateSavedCheckpoint> pending = deps_.backend->pendingUpdateRecovery();
    // Nothing waiting to be restored counts as success.
    if (!pending) return reply(true);
    AttemptPtr attempt;
    try {
        // The reply is copied, not moved, since the catch below still has to call it.
        attempt = makeAttempt(std::move(pending), reply);
    } catch (const std::exception&) {
        return reply(false);
    }
    active_ = attempt;
    attempt->window = deps_.windowFrame();
    startWatchdog(attempt);
    begin(attempt);
}

void UpdateCoordinator::retryCleanup() {
    if (active_ && active_->aborting) cleanup(active_);
}

void UpdateCoordinator::denyActiveAttempt() {
    if (active_ && !active_->committed) deny(active_);
}

// MARK: Watchdog

void UpdateCoordinator::startWatchdog(const AttemptPtr& attempt) {
    attempt->watchdogArmed = true;
    // The timer holds both objects weakly, so a waiting timeout keeps neither the coordinator nor
    // a finished attempt alive.
    std::weak_ptr<UpdateCoordinator> weakSelf = weak_from_this();
    std::weak_ptr<Attempt> weakAttempt = attempt;
    attempt->cancelWatchdog = deps_.scheduleWatchdog(deps_.watchdogInterval, [weakSelf, weakAttempt] {
        auto self = weakSelf.lock();
        auto attempt = weakAttempt.lock();
        if (!self || !self->isActive(attempt) || !attempt->watchdogArmed || attempt->committed || attempt->aborting) return;
        self->deny(attempt);
        // On the restore road deny() leaves the reply to finish(), which may have to wait for a
        // step that hangs. The caller gets its answer here instead, and the later reply is dropped
        // by replyOnce().
        if (attempt->restoring) self->replyOnce(*attempt, false);
        self->deps_.report(reportTimedOut);
    });
}

void UpdateCoordinator::disarmWatchdog(Attempt& attempt) {
    attempt.watchdogArmed = false;
    // The cancel function is taken out before it is called, so a second disarm finds none.
    // commit(), deny() and finish() can thus all disarm without asking who came first.
    if (auto cancel = std::move(attempt.cancelWatchdog)) {
        attempt.cancelWatchdog = nullptr;
        cancel();
    }
}

// MARK: Steps

template <class Value, class Completion>
void UpdateCoordinator::work(const AttemptPtr& attempt, std::function<Value()> step, Completion completion) {
    // Counted before the step is handed over, so a deny() that arrives meanwhile sees it as
    // outstanding and leaves the cleanup to this step's completion.
    attempt->pending += 1;
    std::weak_ptr<UpdateCoordinator> weakSelf = weak_from_this();
    std::weak_ptr<Attempt> weakAttempt = attempt;
    deps_.runStep([step = std::move(step), completion = std::move(completion), weakSelf, weakAttempt]() -> std::function<void()> {
        auto outcome = std::make_shared<Outcome<Value>>();
        try {
            outcome->value = step();
        } catch (const std::exception& error) {
            outcome->error = error.what();
        }
        // This part is the completion. Step and completion share the outcome through a pointer
        // because the step returns before the completion is called.
        return [outcome, completion, weakSelf, weakAttempt] {
            auto self = weakSelf.lock();
            auto attempt = weakAttempt.lock();
            if (!self || !self->isActive(attempt)) return;
            // Lowered before the completion runs: the completion may go straight to cleanup() or
            // unlock(), and both stop while anything is pending.
            attempt->pending -= 1;
            completion(*self, attempt, std::move(*outcome));
        };
    });
}

std::string UpdateCoordinator::newUICallback(Attempt& attempt) {
    std::string token = qlcore::newUUID();
    // The token makes a bridge answer count once. A repeated answer finds no token in
    // consumeUICallback() and is dropped, so pending cannot be lowered twice for one request.
    attempt.uiCallbacks.insert(token);
    attempt.pending += 1;
    return token;
}

bool UpdateCoordinator::consumeUICallback(const AttemptPtr& attempt, const std::string& token) {
    if (!isActive(attempt) || attempt->uiCallbacks.erase(token) == 0) return false;
    attempt->pending -= 1;
    return true;
}

void UpdateCoordinator::begin(const AttemptPtr& attempt) {
    auto backend = deps_.backend;
    std::function<UpdateCaptureInventory()> step;
    if (attempt->restoring) {
        step = [backend, id = attempt->restoring->id] { return backend->beginRestoreCapture(id); };
    } else {
        step = [backend] { return backend->beginUpdateCapture(); };
    }
    work(attempt, std::move(step), [](UpdateCoordinator& self, const AttemptPtr& attempt, Outcome<UpdateCaptureInventory> outcome) {
        // This also serves an attempt that is already aborting, since deny() then skips its first
        // part and goes on to cleanup().
        if (!outcome.value) return self.deny(attempt);
        // Stored before aborting is looked at: the capture now exists in the backend, and unlock()
        // can release only what is recorded here.
        attempt->inventory = std::move(*outcome.value);
        if (attempt->aborting) return self.cleanup(attempt);
        self.lease(attempt);
    });
}

void UpdateCoordinator::lease(const AttemptPtr& attempt) {
    std::weak_ptr<UpdateCoordinator> weakSelf = weak_from_this();
    std::weak_ptr<Attempt> weakAttempt = attempt;
    std::string token = newUICallback(*attempt);
    auto answer = [weakSelf, weakAttempt, token](UpdateLeaseResult result) {
        auto self = weakSelf.lock();
        auto attempt = weakAttempt.lock();
        if (!self || !self->consumeUICallback(attempt, token)) return;
        auto* lease = std::get_if<UpdateWorkbenchLease>(&result);
        if (!lease) return self->deny(attempt);
        // Kept even when the attempt is aborting, so that cleanup reaches the release of the page.
        attempt->lease = std::move(*lease);
        if (attempt->aborting) return self->cleanup(attempt);
        if (attempt->restoring) return self->checkRestore(attempt);
        self->save(attempt);
    };
    if (attempt->restoring) {
        deps_.bridge->restore(attempt->restoring->model, *attempt->inventory, answer);
    } else {
        deps_.bridge->acquire(*attempt->inventory, answer);
    }
}

void UpdateCoordinator::save(const AttemptPtr& attempt) {
    if (!attempt->inventory || !attempt->lease) return deny(attempt);
    // The step gets copies of the model, the inventory and the frame, because it runs apart from
    // the attempt and must not read it from another thread.
    std::function<UpdateSavedCheckpoint()> step = [backend = deps_.backend, model = attempt->lease->model,
                                                   inventory = *attempt->inventory, window = attempt->window] {
        return backend->saveUpdateCheckpoint(model, inventory, window);
    };
    work(attempt, std::move(step), [](UpdateCoordinator& self, const AttemptPtr& attempt, Outcome<UpdateSavedCheckpoint> outcome) {
        if (!outcome.value) return self.deny(attempt);
        // Recorded first even when aborting, for cleanup() needs the id to cancel the checkpoint
        // that was just stored.
        attempt->saved = std::move(*outcome.value);
        if (attempt->aborting) return self.cleanup(attempt);
        self.verify(attempt);
    });
}

void UpdateCoordinator::verify(const AttemptPtr& attempt) {
    if (!attempt->saved) return deny(attempt);
    std::function<UpdateCheckpointVerification()> step = [backend = deps_.backend, id = attempt->saved->id] {
        return backend->verifyUpdateCheckpoint(id);
    };
    work(attempt, std::move(step),
         [](UpdateCoordinator& self, const AttemptPtr& attempt, Outcome<UpdateCheckpointVerification> outcome) {
             // A late verification is dropped here, unlike a capture, lease or checkpoint, because
             // it leaves nothing to give back.
             if (attempt->aborting) return self.cleanup(attempt);
             if (!outcome.value) return self.deny(attempt);
             attempt->verification = std::move(*outcome.value);
             self.current(attempt, &UpdateCoordinator::commit);
         });
}

// The last test before a step that cannot be taken back; next is commit() on the quit road and
// acknowledge() on the restore road.
void UpdateCoordinator::current(const AttemptPtr& attempt, void (UpdateCoordinator::*next)(const AttemptPtr&)) {
    if (!attempt->lease || !attempt->inventory) return deny(attempt);
    std::weak_ptr<UpdateCoordinator> weakSelf = weak_from_this();
    std::weak_ptr<Attempt> weakAttempt = attempt;
    std::string token = newUICallback(*attempt);
    deps_.bridge->isCurrent(*attempt->lease, [weakSelf, weakAttempt, token, next](bool pageCurrent) {
        auto self = weakSelf.lock();
        auto attempt = weakAttempt.lock();
        if (!self || !self->consumeUICallback(attempt, token)) return;
        if (attempt->aborting) return self->cleanup(attempt);
        // The page, the backend's capture and, on the quit road, the window must all be as they
        // were. A window moved from x 100 to 101 since the request is enough to deny. A restore
        // does not compare the window.
        bool current = pageCurrent && attempt->inventory && self->deps_.backend->updateCaptureCurrent(attempt->inventory->token) &&
                       (attempt->restoring || self->deps_.windowFrame() == attempt->window);
        if (!current) return self->deny(attempt);
        (self.get()->*next)(attempt);
    });
}

void UpdateCoordinator::commit(const AttemptPtr& attempt) {
    if (!attempt->inventory || !attempt->verification) return deny(attempt);
    if (deps_.windowFrame() != attempt->window) return deny(attempt);
    try {
        // The armed action is empty because the go-ahead is the reply at the end of this method.
        attempt->gate.arm(attempt->generation, [] {});
    } catch (const std::exception&) {
        return deny(attempt);
    }
    auto permit = deps_.backend->claimUpdateInstall(*attempt->inventory, *attempt->verification, attempt->gate,
                                                    attempt->generation);
    // A missing permit and one whose invoke() fails are treated alike: the quit is refused and the
    // checkpoint cancelled.
    if (!permit || !permit->invoke()) return deny(attempt);
    disarmWatchdog(*attempt);
    // Set before the reply, which may lead straight back into requestTermination() and must find
    // the quit granted there. Neither the capture nor the lease is released on this path, so the
    // saved work is not followed by new edits through this coordinator.
    attempt->committed = true;
    replyOnce(*attempt, true);
}

void UpdateCoordinator::checkRestore(const AttemptPtr& attempt) {
    if (!attempt->lease) return deny(attempt);
    std::function<bool()> step = [backend = deps_.backend, saved = attempt->restoring->model,
                                  restored = attempt->lease->model] {
        checkRestoredModel(*backend, saved, restored);
        return true;
    };
    work(attempt, std::move(step), [](UpdateCoordinator& self, const AttemptPtr& attempt, Outcome<bool> outcome) {
        if (attempt->aborting) return self.cleanup(attempt);
        if (!outcome.value) return self.deny(attempt);
        self.current(attempt, &UpdateCoordinator::acknowledge);
    });
}

void UpdateCoordinator::acknowledge(const AttemptPtr& attempt) {
    // Disarmed before the checkpoint is consumed. A timeout during or after that would answer that
    // the restore failed although the work is already in the page.
    disarmWatchdog(*attempt);
    std::function<bool()> step = [backend = deps_.backend, id = attempt->restoring->id] {
        backend->acknowledgeUpdateRecovery(id);
        return true;
    };
    work(attempt, std::move(step), [](UpdateCoordinator& self, const AttemptPtr& attempt, Outcome<bool> outcome) {
        if (!outcome.value) return self.deny(attempt);
        // Recorded before the abort test, so an attempt denied during this step still reports
        // success when cleanup() passes the flag on.
        attempt->acknowledged = true;
        if (attempt->aborting) return self.cleanup(attempt);
        self.unlock(attempt, true);
    });
}

// MARK: Unwinding

void UpdateCoordinator::replyOnce(Attempt& attempt, bool value) {
    // The watchdog, deny(), commit() and finish() may each want to answer; the first one wins.
    if (attempt.replied) return;
    attempt.replied = true;
    if (attempt.reply) attempt.reply(value);
}

void UpdateCoordinator::deny(const AttemptPtr& attempt) {
    if (!isActive(attempt) || attempt->committed) return;
    disarmWatchdog(*attempt);
    // The gate, the early reply and the report belong to the first denial only. Later calls merely
    // try the cleanup again.
    if (!attempt->aborting) {
        attempt->aborting = true;
        attempt->gate.cancel(attempt->generation);
        if (!attempt->restoring) {
            // A refused quit is answered at once, before the unwind is complete. A restore is
            // answered by finish() or by the watchdog.
            replyOnce(*attempt, false);
            deps_.report(reportDeferred);
        }
    }
    cleanup(attempt);
}

void UpdateCoordinator::cleanup(const AttemptPtr& attempt) {
    // With an answer outstanding this returns without doing anything, and the completion of that
    // answer calls it again. The cleaning flag keeps a second call from starting the same unwind
    // twice.
    if (!isActive(attempt) || !attempt->aborting || attempt->cleaning || attempt->pending != 0) return;
    attempt->cleaning = true;
    // Only a quit attempt cancels its checkpoint. On a failed restore this leaves the backend's
    // checkpoint alone.
    if (!attempt->restoring && attempt->saved) {
        std::function<bool()> step = [backend = deps_.backend, id = attempt->saved->id] {
            backend->cancelUpdateCheckpoint(id);
            return true;
        };
        work(attempt, std::move(step), [](UpdateCoordinator& self, const AttemptPtr& attempt, Outcome<bool> outcome) {
            if (!outcome.value) {
                // Checkpoint, capture and lease all stay recorded, and the attempt stays active.
                // New quit requests are refused until a repeated cleanup gets through.
                attempt->cleaning = false;
                self.deps_.report(reportCancelFailed);
                return;
            }
            attempt->saved.reset();
            self.unlock(attempt, false);
        });
        return;
    }
    unlock(attempt, attempt->acknowledged);
}

void UpdateCoordinator::unlock(const AttemptPtr& attempt, bool success) {
    if (!isActive(attempt) || attempt->pending != 0) return;
    if (attempt->inventory) {
        deps_.backend->releaseUpdateCapture(attempt->inventory->token);
        // Cleared so that a second pass, after the page refused its release, does not give the
        // same token back again.
        attempt->inventory.reset();
    }
    // With no lease, as when the capture failed or the page refused one, there is no page to
    // release.
    if (!attempt->lease) return finish(attempt, success);
    std::weak_ptr<UpdateCoordinator> weakSelf = weak_from_this();
    std::weak_ptr<Attempt> weakAttempt = attempt;
    std::string token = newUICallback(*attempt);
    deps_.bridge->release(*attempt->lease, [weakSelf, weakAttempt, token, success](bool released) {
        auto self = weakSelf.lock();
        auto attempt = weakAttempt.lock();
        if (!self || !self->consumeUICallback(attempt, token)) return;
        if (released) {
            attempt->lease.reset();
            return self->finish(attempt, success);
        }
        attempt->cleaning = false;
        // On the successful restore road this was still false. cleanup() acts only on aborting
        // attempts, so without it the release could not be tried again.
        attempt->aborting = true;
        self->deps_.report(reportReleaseFailed);
    });
}

void UpdateCoordinator::finish(const AttemptPtr& attempt, bool success) {
    if (!isActive(attempt)) return;
    disarmWatchdog(*attempt);
    attempt->gate.cancel(attempt->generation);
    active_.reset();
    replyOnce(*attempt, success);
}

// MARK: Window placement

std::vector<double> UpdateCoordinator::recoveryWindowFrame(const std::optional<std::vector<double>>& hint,
                                                           const std::vector<std::vector<double>>& visibleFrames,
                                                           const std::vector<double>& fallback) {
    auto finite = [](const std::vector<double>& frame) {
        return std::all_of(frame.begin(), frame.end(), [](double v) { return std::isfinite(v); });
    };
    // Frames are x, y, width, height. Another length, an infinite or NaN value, or an empty area
    // makes a frame unusable.
    auto usable = [&](const std::vector<double>& frame) {
        return frame.size() == 4 && finite(frame) && frame[2] > 0 && frame[3] > 0;
    };
    const std::vector<double>& candidate = hint && usable(*hint) ? *hint : fallback;
    std::vector<std::vector<double>> screens;
    for (const auto& screen : visibleFrames)
        if (usable(screen)) screens.push_back(screen);
    // With no usable screen there is nothing to fit into, so the fallback is returned as given,
    // even when the hint was usable.
    if (screens.empty() || candidate.size() != 4) return fallback;

    auto intersects = [&](const std::vector<double>& s) {
        // The comparisons are strict, so touching edges do not count: a window at x 1920 does not
        // meet a screen that spans 0 to 1920.
        return candidate[0] < s[0] + s[2] && s[0] < candidate[0] + candidate[2] && candidate[1] < s[1] + s[3] &&
               s[1] < candidate[1] + candidate[3];
    };
    // The first screen that meets the window is taken, not the one with the largest overlap; a
    // window off all screens goes to the first usable one.
    auto target = std::find_if(screens.begin(), screens.end(), intersects);
    const std::vector<double>& screen = target != screens.end() ? *target : screens.front();
    double width = std::min(screen[2], candidate[2]);
    double height = std::min(screen[3], candidate[3]);
    // The inner min pulls the far edge in and the outer max then keeps the near edge. On a screen
    // {0, 0, 1920, 1080}, the frame {1800, -50, 800, 600} gets x = max(0, min(1120, 1800)) = 1120
    // and y = max(0, min(480, -50)) = 0. Since the size was cut to the screen first, both edges
    // fit.
    double x = std::max(screen[0], std::min(screen[0] + screen[2] - width, candidate[0]));
    double y = std::max(screen[1], std::min(screen[1] + screen[3] - height, candidate[1]));
    return {x, y, width, height};
}

}  // namespace quillory
