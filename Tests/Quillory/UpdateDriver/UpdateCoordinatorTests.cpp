// The update transaction driver with stand-ins for the backend, the page and the main loop: each
// backend step, page answer and watchdog is released by the test, so that answers can come late,
// twice or never.
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "Quillory/Update/UpdateCoordinator.hpp"

using nlohmann::json;
using quillory::UpdateCoordinator;
using quillory::UpdateLeaseResult;
using quillory::UpdateWorkbenchLease;
using Reply = UpdateCoordinator::TerminateReply;

namespace {

// The backend: every call is logged; a step named in `failing` throws.
struct FakeBackend : quillory::UpdateBackendSteps {
    // The defaults let an attempt succeed; a test flips the one flag whose refusal it wants to
    // see.
    bool configured = true, rendering = false, captureCurrent = true, refuseClaim = false;
    std::optional<qlcore::UpdateSavedCheckpoint> pending;
    std::map<std::string, int> failing;   // step → how many more calls fail
    std::vector<std::string> calls;

    // The step is logged before it may throw, so a failed call still shows in `calls`. The count
    // goes down with each failure: a step set to 1 fails once and passes when it is retried.
    void maybeFail(const std::string& step) {
        calls.push_back(step);
        if (auto it = failing.find(step); it != failing.end() && it->second > 0) {
            --it->second;
            throw qlcore::QLError::message(step + " failed");
        }
    }
    // The token comes back in the log as "release TOKEN", which is how the tests recognise that
    // the capture was given back.
    qlcore::UpdateCaptureInventory inventory() const {
        return {"TOKEN", "REVISION", json{{"photo", nullptr}, {"screenshot", nullptr}}, {}};
    }

    bool updateRecoveryConfigured() const override { return configured; }
    bool isRendering() const override { return rendering; }
    std::optional<qlcore::UpdateSavedCheckpoint> pendingUpdateRecovery() const override { return pending; }
    qlcore::UpdateCaptureInventory beginUpdateCapture() override {
        maybeFail("capture");
        return inventory();
    }
    qlcore::UpdateCaptureInventory beginRestoreCapture(const std::string& id) override {
        maybeFail("restoreCapture " + id);
        return inventory();
    }
    // A failure throws before the identifier is returned, so after a refused save the coordinator
    // has no checkpoint to cancel.
    qlcore::UpdateSavedCheckpoint saveUpdateCheckpoint(const std::string& model, const qlcore::UpdateCaptureInventory&,
                                                       const std::vector<double>& frame) override {
        maybeFail("save");
        return {"CHECKPOINT", model, frame};
    }
    // The identifier is part of the logged name, so the tests also see that the checkpoint just
    // saved is the one being verified.
    qlcore::UpdateCheckpointVerification verifyUpdateCheckpoint(const std::string& id) override {
        maybeFail("verify " + id);
        return {"POINTER", id};
    }
    bool updateCaptureCurrent(const std::string&) const override { return captureCurrent; }
    // A null permit is the refusal. Otherwise the permit comes from the coordinator's own gate for
    // the generation it passed, so that real check takes part in the test.
    std::shared_ptr<qlcore::UpdateInstallGeneration::Permit> claimUpdateInstall(
        const qlcore::UpdateCaptureInventory&, const qlcore::UpdateCheckpointVerification&,
        qlcore::UpdateInstallGeneration& gate, const std::string& generation) override {
        calls.push_back("claim");
        return refuseClaim ? nullptr : gate.claim(generation);
    }
    void cancelUpdateCheckpoint(const std::string& id) override { maybeFail("cancel " + id); }
    // Logged without maybeFail: releasing the capture cannot fail in these tests, unlike
    // cancelling a checkpoint.
    void releaseUpdateCapture(const std::string& token) override { calls.push_back("release " + token); }
    // Only the syntax is checked, so any well-formed JSON passes as a model.
    void validateUpdateModel(const std::string& model) const override {
        if (!json::accept(model)) throw qlcore::QLError::message("invalid model");
    }
    void acknowledgeUpdateRecovery(const std::string& id) override { maybeFail("acknowledge " + id); }
};

// The page: every call waits for the test's answer.
struct FakeBridge : quillory::UpdateWorkbenchBridge {
    // One record serves all four page calls. Acquire and restore fill `lease`, isCurrent and
    // release fill `flag`, and the other completion stays empty.
    struct Call {
        std::string kind;   // acquire, restore, isCurrent, release
        std::string model;
        LeaseCompletion lease;
        FlagCompletion flag;
    };
    // Holds the calls still waiting for an answer; takeCall removes them from the front. `kinds`
    // keeps every call in order, answered or not.
    std::deque<Call> calls;
    std::vector<std::string> kinds;

    void acquire(const qlcore::UpdateCaptureInventory&, LeaseCompletion completion) override {
        kinds.push_back("acquire");
        calls.push_back({"acquire", "", std::move(completion), {}});
    }
    void restore(const std::string& model, const qlcore::UpdateCaptureInventory&, LeaseCompletion completion) override {
        kinds.push_back("restore");
        calls.push_back({"restore", model, std::move(completion), {}});
    }
    void isCurrent(const UpdateWorkbenchLease&, FlagCompletion completion) override {
        kinds.push_back("isCurrent");
        calls.push_back({"isCurrent", "", {}, std::move(completion)});
    }
    void release(const UpdateWorkbenchLease&, FlagCompletion completion) override {
        kinds.push_back("release");
        calls.push_back({"release", "", {}, std::move(completion)});
    }
};

// Its sourceRevision equals the revision the fake inventory hands out, and its compositionRevision
// equals the 4 in leaseOf.
const std::string kModel = R"({"compositionRevision":4,"schemaVersion":1,"sourceRevision":"REVISION","view":{"scale":1}})";

// The 4 stays the same whatever model is passed, also for the restored model below whose
// compositionRevision is 9.
UpdateWorkbenchLease leaseOf(const std::string& model) { return {"lease-0001", 4, model}; }

// Public: the cases of a table drive it through a reference.
class Coordinator : public ::testing::Test {
public:
    // Shared with the coordinator, so a test can change a flag or read the log in the middle of an
    // attempt.
    std::shared_ptr<FakeBackend> backend = std::make_shared<FakeBackend>();
    std::shared_ptr<FakeBridge> bridge = std::make_shared<FakeBridge>();
    // Backend steps the coordinator has handed over and the test has not yet run.
    std::deque<UpdateCoordinator::Step> steps;
    // `cancelled` is set only through the function handed back to the coordinator, so a test can
    // tell whether the coordinator has called off its timer.
    struct Watchdog {
        double seconds;
        std::function<void()> action;
        bool cancelled = false;
    };
    std::vector<std::shared_ptr<Watchdog>> watchdogs;
    // The window's current frame. Changing it between two steps is how a test moves or resizes the
    // window during an attempt.
    std::vector<double> frame{10, 20, 1200, 800};
    std::vector<std::string> reports;
    std::vector<bool> replies;
    std::shared_ptr<UpdateCoordinator> coordinator;

    void SetUp() override { reset(); }

    // A fresh coordinator over fresh stand-ins, for each case of a table.
    void reset() {
        backend = std::make_shared<FakeBackend>();
        bridge = std::make_shared<FakeBridge>();
        steps.clear();
        watchdogs.clear();
        frame = {10, 20, 1200, 800};
        reports.clear();
        replies.clear();
        UpdateCoordinator::Dependencies deps;
        deps.backend = backend;
        deps.bridge = bridge;
        // Reads the member each time it is called, so the coordinator sees changes made after this
        // point.
        deps.windowFrame = [this] { return frame; };
        deps.report = [this](const std::string& text) { reports.push_back(text); };
        // The list and the cancel function share one record, so a cancellation by the coordinator
        // is visible in `watchdogs`. No real timer runs; fireWatchdog plays the part of the time
        // running out.
        deps.scheduleWatchdog = [this](double seconds, std::function<void()> action) {
            auto dog = std::make_shared<Watchdog>(Watchdog{seconds, std::move(action)});
            watchdogs.push_back(dog);
            return std::function<void()>([dog] { dog->cancelled = true; });
        };
        // Steps are queued and not run, which leaves the test room to act between any two of them.
        deps.runStep = [this](UpdateCoordinator::Step step) { steps.push_back(std::move(step)); };
        coordinator = UpdateCoordinator::make(std::move(deps));
    }

    std::function<void(bool)> recordReply() {
        return [this](bool value) { replies.push_back(value); };
    }
    Reply quit() {
        // Without this flag the request would be an ordinary quit, answered with now and starting
        // no attempt.
        coordinator->updateRequested = true;
        return coordinator->requestTermination(recordReply());
    }
    // Runs the oldest waiting backend step and hands its outcome back.
    bool runStep() {
        if (steps.empty()) return false;
        // The step is taken off the queue before it runs, because its outcome may put the next
        // step on the same queue.
        auto step = std::move(steps.front());
        steps.pop_front();
        // The first call does the backend work and returns a function; the second call runs that
        // function, which gives the outcome to the coordinator.
        step()();
        return true;
    }
    // Also runs steps added on the way, and so stops when the coordinator waits for the page or
    // has nothing left to do.
    void runSteps() {
        while (runStep()) {
        }
    }
    FakeBridge::Call takeCall(const std::string& kind) {
        // An ASSERT cannot be used in a function that returns a value. The empty call returned
        // instead has no completions, which the callers test for before they answer.
        EXPECT_FALSE(bridge->calls.empty()) << "no page call waits; expected " << kind;
        if (bridge->calls.empty()) return {};
        auto call = std::move(bridge->calls.front());
        bridge->calls.pop_front();
        EXPECT_EQ(call.kind, kind);
        return call;
    }
    // Takes whichever kind of call is waiting, so the same helper answers an acquire on the update
    // road and a restore on the other.
    void answerLease(UpdateLeaseResult result = leaseOf(kModel)) {
        auto call = takeCall(bridge->calls.empty() ? "acquire" : bridge->calls.front().kind);
        if (call.lease) call.lease(std::move(result));
    }
    void answerFlag(const std::string& kind, bool value) {
        auto call = takeCall(kind);
        if (call.flag) call.flag(value);
    }
    // Fires the newest watchdog and, like a real timer, does nothing once it has been cancelled.
    void fireWatchdog() {
        ASSERT_FALSE(watchdogs.empty());
        auto dog = watchdogs.back();
        if (!dog->cancelled && dog->action) dog->action();
    }
    // Drives the update road up to its commit.
    void commitUpdate() {
        // The answer is later because the outcome comes through the recorded reply once the
        // attempt has been decided.
        ASSERT_EQ(quit(), Reply::later);
        runStep();            // capture
        answerLease();        // acquire
        runSteps();           // save, verify
        // This last answer lets the coordinator claim the install and reply true without another
        // queued step.
        answerFlag("isCurrent", true);
    }
    // Matches the whole logged text, identifier included: "cancel" alone would not find "cancel
    // CHECKPOINT".
    bool has(const std::string& call) const {
        return std::find(backend->calls.begin(), backend->calls.end(), call) != backend->calls.end();
    }
};

TEST_F(Coordinator, AQuitForAnUpdateSavesVerifiesAndCommitsThenLetsEveryQuitThrough) {
    commitUpdate();
    // The order matters: the checkpoint is saved and verified before the install is claimed, so
    // nothing is installed before the work can be brought back.
    EXPECT_EQ(backend->calls, (std::vector<std::string>{"capture", "save", "verify CHECKPOINT", "claim"}));
    EXPECT_EQ(bridge->kinds, (std::vector<std::string>{"acquire", "isCurrent"}));
    // Exactly one true. The quit itself was answered with later, and this reply is what lets it go
    // on.
    EXPECT_EQ(replies, std::vector<bool>{true});
    EXPECT_TRUE(reports.empty());
    // One watchdog of 30 seconds covers the whole attempt rather than each step, and the commit
    // calls it off.
    EXPECT_EQ(watchdogs.size(), 1u);
    EXPECT_EQ(watchdogs[0]->seconds, 30);
    EXPECT_TRUE(watchdogs[0]->cancelled);
    // Committed: nothing released, every later quit goes through, an abort changes nothing.
    EXPECT_TRUE(coordinator->hasActiveAttempt());
    // The attempt still counts as active, yet the answer is now and not cancel, because it has
    // been committed.
    EXPECT_EQ(coordinator->requestTermination(recordReply()), Reply::now);
    coordinator->denyActiveAttempt();
    EXPECT_TRUE(reports.empty());
    // The same four calls as before: neither the further quit nor the abort cancelled the
    // checkpoint or released the capture.
    EXPECT_EQ(backend->calls.size(), 4u);
    EXPECT_TRUE(bridge->calls.empty());
}

TEST_F(Coordinator, TheQuitDecisionBeforeAnAttempt) {
    // The three cases cover the order of the questions. Without a requested update the quit goes
    // through even while an export runs. With one, a missing recovery or a running export refuses
    // the quit, each with its own report.
    struct Case {
        const char* name;
        bool requested, configured, rendering;
        Reply answer;
        std::vector<std::string> reports;
    } cases[] = {
        {"no update requested", false, false, true, Reply::now, {}},
        {"recovery not configured", true, false, false, Reply::cancel, {UpdateCoordinator::reportUnavailable}},
        {"an export running", true, true, true, Reply::cancel, {UpdateCoordinator::reportRendering}},
    };
    for (const auto& c : cases) {
        reset();
        backend->configured = c.configured;
        backend->rendering = c.rendering;
        coordinator->updateRequested = c.requested;
        EXPECT_EQ(coordinator->requestTermination(recordReply()), c.answer) << c.name;
        EXPECT_EQ(reports, c.reports) << c.name;
        // The questions about configuration and rendering are not logged, so an empty log means
        // that no capture was begun.
        EXPECT_TRUE(backend->calls.empty()) << c.name;
        EXPECT_FALSE(coordinator->hasActiveAttempt()) << c.name;
    }
    // While an attempt runs a further quit is refused and changes nothing.
    reset();
    ASSERT_EQ(quit(), Reply::later);
    EXPECT_EQ(coordinator->requestTermination(recordReply()), Reply::cancel);
    // The one step waiting is still the first attempt's capture; the refused quit queued none of
    // its own.
    EXPECT_EQ(steps.size(), 1u);
}

// Each failure cancels the quit at once with report C, and the unwind gives back exactly what the
// attempt held: the saved checkpoint, the capture and the page's lease.
TEST_F(Coordinator, EveryFailureOnTheUpdateRoadUnwindsWhatTheAttemptHeld) {
    // The flags tell what the attempt had gained before it failed. The capture is released in
    // every case except the one where capturing itself fails, so that flag is true unless a case
    // says otherwise.
    struct Case {
        const char* name;
        std::function<void(Coordinator&)> drive;   // from the quit to the failure
        bool cancelsCheckpoint, releasesLease, releasesCapture = true;
    } cases[] = {
        {"capture refused", [](Coordinator& t) { t.backend->failing["capture"] = 1; t.runStep(); }, false, false, false},
        {"lease refused",
         [](Coordinator& t) {
             // With an error in place of a lease there is nothing to return to the page, but the
             // capture is already held and must still be released.
             t.runStep();
             t.answerLease(qlcore::QLError::message("The workbench snapshot is invalid."));
         },
         false, false},
        {"save refused",
         [](Coordinator& t) { t.backend->failing["save"] = 1; t.runStep(); t.answerLease(); t.runStep(); }, false, true},
        {"verify refused",
         [](Coordinator& t) { t.backend->failing["verify CHECKPOINT"] = 1; t.runStep(); t.answerLease(); t.runSteps(); },
         true, true},
        {"page lease no longer current",
         [](Coordinator& t) { t.runStep(); t.answerLease(); t.runSteps(); t.answerFlag("isCurrent", false); }, true, true},
        {"capture no longer current",
         [](Coordinator& t) {
             t.runStep(); t.answerLease(); t.runSteps();
             // Goes stale after the checkpoint was verified. The page then answers that its lease
             // is current, so only the backend's own check can stop the commit.
             t.backend->captureCurrent = false;
             t.answerFlag("isCurrent", true);
         },
         true, true},
        {"window moved",
         [](Coordinator& t) { t.runStep(); t.answerLease(); t.frame[0] += 1; t.runSteps(); t.answerFlag("isCurrent", true); },
         true, true},
        {"window resized",
         [](Coordinator& t) { t.runStep(); t.answerLease(); t.runSteps(); t.frame[3] -= 1; t.answerFlag("isCurrent", true); },
         true, true},
        {"claim refused",
         [](Coordinator& t) { t.backend->refuseClaim = true; t.runStep(); t.answerLease(); t.runSteps(); t.answerFlag("isCurrent", true); },
         true, true},
        {"framework abort while saving",
         [](Coordinator& t) { t.runStep(); t.answerLease(); t.coordinator->denyActiveAttempt(); t.runStep(); }, true, true},
    };
    // The two window cases change the frame at different moments, before the save and after the
    // verification, and both must be noticed. In the abort case the save is already queued when
    // the abort comes; it still runs, and the checkpoint it makes has to be cancelled.
    for (const auto& c : cases) {
        reset();
        ASSERT_EQ(quit(), Reply::later) << c.name;
        c.drive(*this);
        // Checked before the unwind is finished: the quit is refused at once and does not wait for
        // the cleanup.
        EXPECT_EQ(replies, std::vector<bool>{false}) << c.name;
        EXPECT_EQ(reports, std::vector<std::string>{UpdateCoordinator::reportDeferred}) << c.name;
        runSteps();   // the checkpoint's cancel, when there is one
        // The page's release is answered last, since the coordinator cancels the checkpoint before
        // it asks the page. Without this answer the attempt would stay active.
        if (c.releasesLease) answerFlag("release", true);
        // Comparing for equality also catches the opposite mistake, a cancel or release of
        // something the attempt never held.
        EXPECT_EQ(has("cancel CHECKPOINT"), c.cancelsCheckpoint) << c.name;
        EXPECT_EQ(has("release TOKEN"), c.releasesCapture) << c.name;
        EXPECT_TRUE(bridge->calls.empty()) << c.name;
        EXPECT_FALSE(coordinator->hasActiveAttempt()) << c.name;
        EXPECT_TRUE(watchdogs[0]->cancelled) << c.name;
        // The unwind must not send a second reply after the false above.
        EXPECT_EQ(replies.size(), 1u) << c.name;
        // A deferred update stays requested: the next quit starts a new attempt.
        EXPECT_EQ(coordinator->requestTermination(recordReply()), Reply::later) << c.name;
    }
}

TEST_F(Coordinator, LateAndRepeatedAnswersAreIgnored) {
    ASSERT_EQ(quit(), Reply::later);
    runStep();
    // The call is kept after it has been answered, so that its completion can be used again at the
    // wrong time.
    FakeBridge::Call acquire = takeCall("acquire");
    acquire.lease(leaseOf(kModel));
    acquire.lease(leaseOf(kModel));   // the same token again: ignored
    EXPECT_EQ(steps.size(), 1u) << "one save, not two";
    // A failed save leaves no checkpoint, so the page's release is the only answer still needed to
    // end the attempt.
    backend->failing["save"] = 1;
    runStep();
    FakeBridge::Call release = takeCall("release");
    release.flag(true);
    ASSERT_FALSE(coordinator->hasActiveAttempt());
    release.flag(true);   // after the attempt finished

    // A second attempt is not disturbed by answers of the first.
    replies.clear();
    // updateRequested is still set from the first quit, so a second attempt starts without setting
    // it again.
    ASSERT_EQ(coordinator->requestTermination(recordReply()), Reply::later);
    runStep();
    // The second attempt is now waiting for its own lease, which is the moment when an old answer
    // could most easily be taken for it.
    acquire.lease(leaseOf(kModel));
    // Had this counted for the second attempt, it would have refused or unwound it; the empty
    // replies show that it did not.
    release.flag(false);
    EXPECT_TRUE(replies.empty());
    // The second attempt's own answers still work and carry it to its commit.
    answerLease();
    runSteps();
    answerFlag("isCurrent", true);
    EXPECT_EQ(replies, std::vector<bool>{true});
}

TEST_F(Coordinator, TheWatchdogOnBothRoads) {
    // Update road, a page that never answers: C, then D; the unwind waits for the answer.
    ASSERT_EQ(quit(), Reply::later);
    // After the capture the page's acquire is waiting, and it is left unanswered on purpose.
    runStep();
    fireWatchdog();
    // The quit is refused as soon as the time is up, although the page has not answered.
    EXPECT_EQ(replies, std::vector<bool>{false});
    EXPECT_EQ(reports, (std::vector<std::string>{UpdateCoordinator::reportDeferred, UpdateCoordinator::reportTimedOut}));
    // The attempt has to stay active because the page may still grant its lease, and someone must
    // then give it back. Until that is settled the capture stays held and further quits are
    // refused.
    EXPECT_TRUE(coordinator->hasActiveAttempt());
    EXPECT_FALSE(has("release TOKEN"));
    EXPECT_EQ(coordinator->requestTermination(recordReply()), Reply::cancel);
    fireWatchdog();   // at most once
    EXPECT_EQ(reports.size(), 2u);
    answerLease();    // the page settles at last: its lease is returned, the capture released
    EXPECT_TRUE(has("release TOKEN"));
    answerFlag("release", true);
    EXPECT_FALSE(coordinator->hasActiveAttempt());
    // The late lease was used for the cleanup alone; it did not make the attempt go on to its
    // save.
    EXPECT_FALSE(has("save"));

    // Restore road: the restore fails at once and only D is reported.
    reset();
    // The saved checkpoint has an empty frame, which a restore accepts.
    backend->pending = qlcore::UpdateSavedCheckpoint{"SAVED", kModel, {}};
    coordinator->restore(backend->pending, recordReply());
    runStep();
    fireWatchdog();
    EXPECT_EQ(replies, std::vector<bool>{false});
    // A timeout on the update road gives two reports; here the deferred one is missing, because no
    // update was put off.
    EXPECT_EQ(reports, std::vector<std::string>{UpdateCoordinator::reportTimedOut});
}

TEST_F(Coordinator, RetryCleanupResumesAnUnwindThatStopped) {
    coordinator->retryCleanup();   // nothing is aborting: nothing happens
    EXPECT_TRUE(backend->calls.empty());

    // Set to fail once, so the first unwind stops at this step and the retry gets past it.
    backend->failing["cancel CHECKPOINT"] = 1;
    ASSERT_EQ(quit(), Reply::later);
    runStep();
    answerLease();
    runSteps();
    // By now the checkpoint is saved and verified, so refusing here gives the unwind a checkpoint,
    // a capture and a lease to give back.
    answerFlag("isCurrent", false);
    runSteps();
    EXPECT_EQ(reports.back(), UpdateCoordinator::reportCancelFailed);
    // A failed cancel leaves the attempt active, with what it holds remembered for the retry. New
    // quits are refused meanwhile, so no second attempt starts on top of it.
    EXPECT_TRUE(coordinator->hasActiveAttempt());
    EXPECT_EQ(coordinator->requestTermination(recordReply()), Reply::cancel);

    coordinator->retryCleanup();
    // The second cancel passes, the capture is released, and the page is asked for its lease back.
    runSteps();
    answerFlag("release", false);   // the page keeps its lock
    EXPECT_EQ(reports.back(), UpdateCoordinator::reportReleaseFailed);
    EXPECT_TRUE(coordinator->hasActiveAttempt());

    // Only the page's release is left, so the coordinator asks the page again directly and no
    // backend step has to be run.
    coordinator->retryCleanup();
    answerFlag("release", true);
    EXPECT_FALSE(coordinator->hasActiveAttempt());
    // Once for the failure and once for the success. The second retry goes on where the unwind
    // stopped and does not begin again.
    EXPECT_EQ(std::count(backend->calls.begin(), backend->calls.end(), "cancel CHECKPOINT"), 2) << "not cancelled again";
    EXPECT_EQ(std::count(backend->calls.begin(), backend->calls.end(), "release TOKEN"), 1) << "not released twice";
    // Neither the failures nor the retries send another reply: the quit was answered once, when
    // the attempt was refused.
    EXPECT_EQ(replies, std::vector<bool>{false});
}

TEST_F(Coordinator, TheRestoreRoadPutsTheSavedWorkBackAndAcknowledgesIt) {
    coordinator->restore(std::nullopt, recordReply());   // nothing pending
    // With nothing to put back the restore succeeds at once, without a capture or a call to the
    // page.
    EXPECT_EQ(replies, std::vector<bool>{true});
    replies.clear();

    backend->pending = qlcore::UpdateSavedCheckpoint{"SAVED", kModel, {}};
    coordinator->restore(backend->pending, recordReply());
    coordinator->restore(backend->pending, recordReply());   // while one runs
    // This false belongs to the second request, which is refused while the first goes on
    // undisturbed.
    EXPECT_EQ(replies, std::vector<bool>{false});
    replies.clear();
    runStep();
    // The page receives the saved model text exactly as it was stored.
    EXPECT_EQ(bridge->calls.front().model, kModel);
    // The page answers with other revisions and view scale: still the same work.
    answerLease(leaseOf(R"({"compositionRevision":9,"schemaVersion":1,"sourceRevision":"X","view":{"scale":2}})"));
    // Compares the model the page returned with the saved one; a difference that is not allowed
    // would end the restore here.
    runStep();
    frame[0] += 50;   // the window moving does not matter on this road
    answerFlag("isCurrent", true);
    // The acknowledgement comes after the page has confirmed its lease, so the saved checkpoint is
    // not given up while the restored work is still in doubt.
    runStep();
    EXPECT_TRUE(has("acknowledge SAVED"));
    // The capture is released before the page has answered for its lease, just as on the update
    // road.
    EXPECT_TRUE(has("release TOKEN"));
    answerFlag("release", true);
    EXPECT_EQ(replies, std::vector<bool>{true});
    EXPECT_TRUE(reports.empty());
    EXPECT_FALSE(coordinator->hasActiveAttempt());
}

TEST_F(Coordinator, ARestoreThatFailsKeepsTheCheckpointAndReportsFalse) {
    struct Case {
        const char* name;
        std::function<void(Coordinator&)> drive;
        bool releasesLease;
    } cases[] = {
        {"capture refused", [](Coordinator& t) { t.backend->failing["restoreCapture SAVED"] = 1; t.runStep(); }, false},
        {"the page differs",
         [](Coordinator& t) {
             t.runStep();
             // The saved model has no video entry. That is not one of the differences a restore
             // may have, so the comparison in the next step refuses it.
             t.answerLease(leaseOf(R"({"compositionRevision":4,"schemaVersion":1,"view":{},"video":{"fitFrame":1}})"));
             t.runStep();
         },
         true},
        {"acknowledge refused",
         [](Coordinator& t) {
             // Everything before this step succeeds, so the restore fails at its last backend
             // step.
             t.backend->failing["acknowledge SAVED"] = 1;
             t.runStep(); t.answerLease(); t.runStep(); t.answerFlag("isCurrent", true); t.runStep();
         },
         true},
    };
    for (const auto& c : cases) {
        reset();
        backend->pending = qlcore::UpdateSavedCheckpoint{"SAVED", kModel, {}};
        coordinator->restore(backend->pending, recordReply());
        c.drive(*this);
        // A capture that was refused never reached the page, so there is no lease to return in
        // that case.
        if (c.releasesLease) answerFlag("release", true);
        EXPECT_EQ(replies, std::vector<bool>{false}) << c.name;
        // Unlike the update road, a failing restore shows no report of its own; the caller learns
        // of it through the false reply.
        EXPECT_TRUE(reports.empty()) << c.name;
        EXPECT_FALSE(coordinator->hasActiveAttempt()) << c.name;
    }
}

TEST(RestoredModel, DiffersOnlyWhereARestoreMayDiffer) {
    // Used only as the check's backend. Its model validation looks at the syntax alone, so the
    // table's refusals come from the comparison.
    FakeBackend backend;
    const json saved = json::parse(R"({"schemaVersion":1,"compositionRevision":3,"sourceRevision":"A",
        "sources":{"photo":{"ref":"r1","size":[4,3],"kind":"image"},"screenshot":null},
        "fit":{"corners":[[0,0],[1,0],[1,1],[0,1]],"frac":0.1,"type":"phone"},"video":{"fitFrame":0},
        "view":{"scale":1,"scroll":[0,0],"center":[2,2],"viewport":[10,10],"edge":false}})");
    // Both revisions, the schema version and the view's scale, scroll, center and viewport may
    // change or partly be missing. Everything else must be equal, including other view settings
    // such as edge. Numbers compare by value, so a corner written as 1.0 equals the saved 1.
    struct Case {
        const char* name;
        std::function<void(json&)> change;
        bool passes;
    } cases[] = {
        {"unchanged", [](json&) {}, true},
        {"revisions and schema", [](json& m) { m["compositionRevision"] = 7; m["sourceRevision"] = "B"; m.erase("schemaVersion"); }, true},
        {"view placement", [](json& m) { m["view"]["scale"] = 2; m["view"]["scroll"] = {5, 5}; m["view"].erase("center"); m["view"]["viewport"] = nullptr; }, true},
        {"a number written as a float", [](json& m) { m["fit"]["corners"][1][0] = 1.0; }, true},
        {"a corner moved", [](json& m) { m["fit"]["corners"][1][0] = 1.5; }, false},
        {"the fitting frame", [](json& m) { m["video"]["fitFrame"] = 1; }, false},
        {"another view setting", [](json& m) { m["view"]["edge"] = true; }, false},
        {"a source dropped", [](json& m) { m["sources"]["photo"] = nullptr; }, false},
        {"a key added", [](json& m) { m["extra"] = 1; }, false},
    };
    for (const auto& c : cases) {
        // Changed as parsed JSON and written out again, so the two texts differ only by the case's
        // change.
        json restored = saved;
        c.change(restored);
        bool passed = true;
        try {
            quillory::checkRestoredModel(backend, saved.dump(), restored.dump());
        } catch (const qlcore::QLError& error) {
            passed = false;
            EXPECT_EQ(error.errorDescription(), "The saved work did not roundtrip exactly.") << c.name;
        }
        EXPECT_EQ(passed, c.passes) << c.name;
    }
    // Text that cannot be parsed must come out as a QLError too, not as an exception of the JSON
    // library.
    EXPECT_THROW(quillory::checkRestoredModel(backend, saved.dump(), "{broken"), qlcore::QLError);
}

TEST(RecoveryWindowFrame, ClampsTheSavedFrameOntoAScreen) {
    using Frame = std::vector<double>;
    // Frames are x, y, width, height. The second screen stands to the right of the first and
    // covers x from 1600 to 2880 and y from 0 to 1024.
    const std::vector<Frame> screens{{0, 0, 1600, 1000}, {1600, 0, 1280, 1024}};
    // Lies inside the first screen, so it comes back unchanged whenever a broken hint is replaced
    // by it.
    const Frame fallback{100, 100, 1200, 800};
    // The first screen the frame meets is used, even if more of the frame is on another: at x 1500
    // with width 1000 only 100 lie on the first, yet the result is 1600 - 1000 = 600. On the
    // second screen, 2880 - 400 = 2480 and 1024 - 300 = 724. A frame meeting no screen goes to the
    // first. Without a hint the fallback is clamped too, from 1200 by 800 to 1000 by 700. Empty or
    // infinite screens are skipped, and with none left the fallback is returned as it is.
    struct Case {
        const char* name;
        std::optional<Frame> hint;
        std::vector<Frame> screens;
        Frame expected;
    } cases[] = {
        {"inside the first screen", Frame{10, 20, 1200, 800}, screens, {10, 20, 1200, 800}},
        {"on the second screen", Frame{2000, 100, 800, 600}, screens, {2000, 100, 800, 600}},
        {"sticking out to the right", Frame{1500, 0, 1000, 700}, screens, {600, 0, 1000, 700}},
        {"past the last screen's edge", Frame{2800, 900, 400, 300}, screens, {2480, 724, 400, 300}},
        {"larger than its screen", Frame{-50, -50, 2000, 1200}, screens, {0, 0, 1600, 1000}},
        {"meeting no screen", Frame{-5000, -5000, 300, 200}, screens, {0, 0, 300, 200}},
        {"three numbers", Frame{10, 20, 30}, screens, fallback},
        {"zero width", Frame{10, 20, 0, 800}, screens, fallback},
        {"not finite", Frame{NAN, 20, 1200, 800}, screens, fallback},
        {"none", std::nullopt, {{0, 0, 1000, 700}}, {0, 0, 1000, 700}},
        {"no usable screen", Frame{10, 20, 1200, 800}, {{0, 0, 0, 900}, {INFINITY, 0, 10, 10}}, fallback},
    };
    for (const auto& c : cases)
        EXPECT_EQ(UpdateCoordinator::recoveryWindowFrame(c.hint, c.screens, fallback), c.expected) << c.name;
}

}  // namespace
