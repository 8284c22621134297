/*
 * Drives a backend through the life of an update checkpoint: begin a capture, save the page's
 * model against it, verify what was saved, then claim the install through an armed gate. The
 * capture's token ties the steps together: while it is held a second capture is refused, and a
 * change of state makes it stale. modelFor builds a model that matches a capture, and the refusal
 * tests edit it. acceptEveryModel takes the schema out of play so that the backend's own
 * comparisons answer.
 */
#include <utime.h>

#include "QLCore/SavedWork/ResumeFixture.hpp"
#include "QLCore/SavedWork/SessionValidator.hpp"

using nlohmann::json;
using qlcore::BackendProbe;
using qlcore::UpdateCaptureInventory;
using qlcore::UpdateInstallGeneration;

namespace qltest {

namespace {
const char* kBusy = "Wait for the current import, preview or export to finish.";
const char* kChanged = "The composition changed before it could be saved.";
const char* kSourceChanged = "The selected source changed. Open it again before updating.";
const char* kStale = "The source capture is stale.";


// The page's model for a capture: its source revision and sources as the page is given them.
json modelFor(const UpdateCaptureInventory& inventory, std::int64_t fitFrame = 0) {
    // A binding also holds the file's path, which is left out here because a source with an extra
    // key is refused. An unbound role becomes null and keeps its key, since a missing role is
    // refused as well. at is used because operator[] on a const json is undefined for a missing
    // key.
    json sources = json::object();
    for (const char* role : {"photo", "screenshot"}) {
        const json& binding = inventory.bindings.at(role);
        sources[role] = binding.is_null() ? json(nullptr)
                                          : json{{"ref", binding["ref"]}, {"size", binding["size"]}, {"kind", binding["kind"]}};
    }
    return {{"schemaVersion", 1},
            {"compositionRevision", 5},
            {"sourceRevision", inventory.sourceRevision},
            {"sources", sources},
            {"fit", {{"corners", nullptr}, {"frac", nullptr}, {"type", nullptr}}},
            {"video", {{"fitFrame", fitFrame}}},
            {"view", json::object()}};
}
}  // namespace

class UpdateCheckpointTest : public WorkbenchTest {
protected:
    std::shared_ptr<qlcore::Backend> backend;
    std::string photo, shot;

    void SetUp() override {
        WorkbenchTest::SetUp();
        backend = std::make_shared<qlcore::Backend>("1.2.3", shippedFolder());
        // The tests save through this backend, so a failure here stops SetUp and the test body
        // does not run.
        ASSERT_TRUE(backend->updateRecoveryConfigured());
        photo = root + "/photo.png";
        shot = root + "/shot.png";
        // The two images differ in size, 40 x 30 and 12 x 20, so a mix-up of the roles would show
        // in the bindings.
        ASSERT_TRUE(qlcore::saveImage(qlcore::RGBAImage(40, 30, 90), photo, 0.9));
        ASSERT_TRUE(qlcore::saveImage(qlcore::RGBAImage(12, 20, 200), shot, 0.9));
    }
    void adoptBoth() {
        backend->adopt("photo", photo, false);
        backend->adopt("screenshot", shot, false);
    }
    std::string pending() const { return readFile(data + "/update-resume/pending.json"); }
    // Lets any model through, so that the backend's own checks are the ones seen.
    void acceptEveryModel() {
        const std::string folder = root + "/accept";
        const std::string script = "var QLWorkbenchSessionSchema={validateJSON:function(){return {valid:true,schemaVersion:1}}};";
        writeFile(folder + "/QLWorkbenchSessionSchema.v1.js", script);
        writeFile(folder + "/manifest.json", json{{"sha256", qlcore::sha256Hex(script)}}.dump());
        // The digest has to be passed along, as this script is not the one whose digest is built
        // in.
        BackendProbe::setRecoveryValidator(*backend, std::make_shared<qlcore::WorkbenchSessionValidator>(folder, qlcore::sha256Hex(script)));
    }
};

TEST_F(UpdateCheckpointTest, CaptureSaveVerifyAndClaim) {
    adoptBoth();
    const UpdateCaptureInventory inventory = backend->beginUpdateCapture();
    // The source revision is the token without its hyphens: a 36-character UUID less 4 hyphens
    // gives the 32 characters checked below.
    std::string expectedRevision = inventory.token;
    std::erase(expectedRevision, '-');
    EXPECT_EQ(inventory.sourceRevision, expectedRevision);
    EXPECT_EQ(inventory.sourceRevision.size(), 32u);
    const json metadata = BackendProbe::sourceBookkeeping(*backend)["metadata"];
    EXPECT_EQ(inventory.bindings["photo"],
              (json{{"ref", metadata["photo"]["ref"]}, {"path", photo}, {"size", {40, 30}}, {"kind", "image"}}));
    EXPECT_EQ(inventory.bindings["screenshot"]["size"], json({12, 20}));
    EXPECT_EQ(inventory.files, (std::map<std::string, std::string>{{"photo", photo}, {"screenshot", shot}}));

    // The held token closes the changing routes.
    EXPECT_EQ(backend->handle("POST", "/api/use", {}, json{{"role", "photo"}, {"path", photo}}.dump()).status, 409);

    const json model = modelFor(inventory);
    const auto saved = backend->saveUpdateCheckpoint(model.dump(), inventory, std::vector<double>{10, 20, 1200, 800});
    EXPECT_EQ(saved.windowFrame, (std::vector<double>{10, 20, 1200, 800}));
    // Compared as parsed JSON, so the order of keys and the spacing of the stored text do not
    // matter.
    EXPECT_EQ(json::parse(saved.model), model);
    const auto verification = backend->verifyUpdateCheckpoint(saved.id);
    // The verification carries the full text of pending.json, which the claim later holds against
    // the stored one; a single added space makes it fail in ClaimRefusals.
    EXPECT_EQ(verification.pointer, pending());
    EXPECT_TRUE(backend->updateCaptureCurrent(inventory.token));

    // The gate needs its calls in this order: begin gives a generation, arm attaches the action to
    // it, and the claim turns both into a permit. ran is 1 after invoke, so claim and invoke
    // together run the action once.
    UpdateInstallGeneration gate;
    const std::string generation = gate.begin();
    int ran = 0;
    gate.arm(generation, [&] { ++ran; });
    auto permit = backend->claimUpdateInstall(inventory, verification, gate, generation);
    ASSERT_TRUE(permit);
    EXPECT_TRUE(permit->invoke());
    EXPECT_EQ(ran, 1);
    // A second claim of the same generation gets nothing.
    EXPECT_FALSE(backend->claimUpdateInstall(inventory, verification, gate, generation));
}

TEST_F(UpdateCheckpointTest, AnEmptyWorkbenchSavesNullSources) {
    const UpdateCaptureInventory inventory = backend->beginUpdateCapture();
    // An unbound role is null in bindings but absent from files, so the two must not be expected
    // to have the same keys.
    EXPECT_EQ(inventory.bindings, (json{{"photo", nullptr}, {"screenshot", nullptr}}));
    EXPECT_TRUE(inventory.files.empty());
    const auto saved = backend->saveUpdateCheckpoint(modelFor(inventory).dump(), inventory, std::nullopt);
    EXPECT_FALSE(saved.windowFrame);
    EXPECT_NO_THROW(backend->verifyUpdateCheckpoint(saved.id));
}

TEST_F(UpdateCheckpointTest, ReservationRules) {
    const UpdateCaptureInventory first = backend->beginUpdateCapture();
    EXPECT_QLERROR(backend->beginUpdateCapture(), kBusy);
    // Releasing a token that is not the held one must leave the reservation alone, so a late
    // release cannot end another capture.
    backend->releaseUpdateCapture("00000000-0000-4000-8000-000000000000");
    EXPECT_TRUE(backend->updateCaptureCurrent(first.token));
    backend->releaseUpdateCapture(first.token);
    EXPECT_FALSE(backend->updateCaptureCurrent(first.token));

    // Not idle: a running render, an active export.
    BackendProbe::setRender(*backend, {{"state", "running"}, {"kind", "preview"}});
    EXPECT_QLERROR(backend->beginUpdateCapture(), kBusy);
    // A state that is not text does not count as running, and it also ends the running render set
    // above, so the reservation succeeds.
    BackendProbe::setRender(*backend, {{"state", 7}});
    const std::string token = backend->reserveUpdateCheckpoint(std::nullopt);
    BackendProbe::setExportState(*backend, "rendering");
    // An export that starts after the reservation makes the token stale, not just a new
    // reservation impossible.
    EXPECT_FALSE(backend->updateCheckpointIsCurrent(token));
    BackendProbe::setExportState(*backend, "idle");
    // Without this release the refusals below would come from the held token and prove nothing
    // about the pending restore.
    backend->releaseUpdateCheckpoint(token);

    // A restored checkpoint awaiting acknowledgement: only its own id reserves, and no update saves.
    BackendProbe::setPendingRestore(*backend, true);
    EXPECT_QLERROR(backend->beginUpdateCapture(), kBusy);
    EXPECT_QLERROR(backend->reserveUpdateCheckpoint(std::string("other")), kBusy);
    const std::string restoring = backend->reserveUpdateCheckpoint(std::string());
    // Put together by hand, because beginUpdateCapture refuses in this state. Holding a valid
    // token is still not enough to save.
    UpdateCaptureInventory inventory{restoring, "", {{"photo", nullptr}, {"screenshot", nullptr}}, {}};
    EXPECT_QLERROR(backend->saveUpdateCheckpoint("{}", inventory, std::nullopt), "Saved-work recovery is not configured.");
}

TEST_F(UpdateCheckpointTest, CaptureRefusesChangedSources) {
    adoptBoth();
    acceptEveryModel();
    {
        // The token is taken before the update and used after it, so the save meets a changed
        // state; the accepting validator lets "{}" get that far. The release at the end matters,
        // as the captures below would otherwise fail with kBusy.
        const std::string token = backend->reserveUpdateCheckpoint(std::nullopt);
        backend->update({{"fit_frame", 0}});   // any state change makes the token stale
        EXPECT_QLERROR(backend->saveUpdateCheckpoint("{}", {token, "", {}, {}}, std::nullopt), kChanged);
        backend->releaseUpdateCheckpoint(token);
    }
    // A new modification time, then a folder in the file's place.
    struct utimbuf times {1000000000, 1000000000};
    // Sets only the file times, to a fixed moment in the past. The bytes stay as they were, so the
    // capture is refused without any change of content.
    ASSERT_EQ(::utime(shot.c_str(), &times), 0);
    EXPECT_QLERROR(backend->beginUpdateCapture(), kSourceChanged);
    fs::remove(shot);
    fs::create_directory(shot);
    EXPECT_QLERROR(backend->beginUpdateCapture(), "A source is no longer available for updating.");
    // The failed captures gave their tokens back.
    EXPECT_NO_THROW(backend->releaseUpdateCheckpoint(backend->reserveUpdateCheckpoint(std::nullopt)));
}

TEST_F(UpdateCheckpointTest, SaveRefusesModelsThatDoNotMatchTheCapture) {
    // Only the photo is bound, which leaves screenshot null for the case that supplies a source to
    // an unbound role.
    backend->adopt("photo", photo, false);
    const UpdateCaptureInventory inventory = backend->beginUpdateCapture();
    // The shipped validator's refusal passes through.
    json noRevision = modelFor(inventory);
    // The same edit returns as the first case below. With the shipped schema the validator refuses
    // it first; with every model accepted, the backend's own check answers kStale.
    noRevision.erase("sourceRevision");
    EXPECT_QLERROR(backend->saveUpdateCheckpoint(noRevision.dump(), inventory, std::nullopt),
                   "The saved work is not supported by this build.");

    acceptEveryModel();
    struct Case {
        const char* name;
        std::function<void(json&)> edit;
        const char* error;
    };
    const Case cases[] = {
        {"no sourceRevision", [](json& m) { m.erase("sourceRevision"); }, kStale},
        {"other sourceRevision", [](json& m) { m["sourceRevision"] = std::string(32, 'A'); }, kStale},
        {"not an object", [](json& m) { m = json::array(); }, kStale},
        {"no compositionRevision", [](json& m) { m.erase("compositionRevision"); }, kStale},
        {"extra source key", [](json& m) { m["sources"]["photo"]["path"] = "/x"; }, kStale},
        {"other ref", [](json& m) { m["sources"]["photo"]["ref"] = "elsewhere"; }, kStale},
        {"source for an unbound role", [](json& m) { m["sources"]["screenshot"] = m["sources"]["photo"]; }, kStale},
        {"missing role", [](json& m) { m["sources"].erase("screenshot"); }, kStale},
        {"no fitting frame", [](json& m) { m["video"] = json::object(); }, "The fitting frame capture is invalid."},
        {"fitting frame 1 without a video", [](json& m) { m["video"]["fitFrame"] = 1; },
         "The fitting frame changed before it could be saved."},
    };
    // One capture serves all cases: a refused save neither uses up nor releases the token, as the
    // successful save at the end confirms.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        json model = modelFor(inventory);
        c.edit(model);
        EXPECT_QLERROR(backend->saveUpdateCheckpoint(model.dump(), inventory, std::nullopt), c.error);
    }
    // Checked before the successful save, which is the first one allowed to write the pointer
    // file.
    EXPECT_FALSE(fs::exists(data + "/update-resume/pending.json"));
    // Sizes compare by value: 40.0 is 40.
    json model = modelFor(inventory);
    // 40.0 is stored as a floating-point number and 40 as an integer; nlohmann::json compares
    // numbers of different kinds by value, so they are equal, though their dumped text differs.
    model["sources"]["photo"]["size"] = {40.0, 30};
    EXPECT_NO_THROW(backend->saveUpdateCheckpoint(model.dump(), inventory, std::nullopt));
}

TEST_F(UpdateCheckpointTest, AChangeWhileSavingWithdrawsTheCheckpoint) {
    adoptBoth();
    // The backend is given the store and the store holds this lambda, so a shared_ptr captured
    // here could keep all three alive in a cycle. lock() succeeds because the fixture still owns
    // the backend during the save.
    std::weak_ptr<qlcore::Backend> weak = backend;
    auto store = std::make_shared<qlcore::UpdateResumeStore>(
        data + "/update-resume", [](const std::string&) {},
        [weak](qlcore::UpdateResumeStore::Stage stage) {
            // Changes the state from inside the save, once the new pointer is in place. A check
            // made only at the start of the save would miss it.
            if (stage == qlcore::UpdateResumeStore::Stage::pointerRenamed) weak.lock()->update({{"grade", "warm"}});
        });
    BackendProbe::setRecoveryStore(*backend, store);
    const UpdateCaptureInventory inventory = backend->beginUpdateCapture();
    EXPECT_QLERROR(backend->saveUpdateCheckpoint(modelFor(inventory).dump(), inventory, std::nullopt), kChanged);
    // The pointer had already been renamed when the change came, so an empty load shows that the
    // failed save took it back.
    EXPECT_FALSE(store->load());
}

TEST_F(UpdateCheckpointTest, ClaimRefusals) {
    adoptBoth();
    // act spoils one condition between arming and claiming; it gets the verification by reference
    // so that it can alter it. undo restores what the next case needs, and is empty where a new
    // capture and checkpoint are enough.
    struct Case {
        const char* name;
        std::function<void(qlcore::UpdateCheckpointVerification&, const std::string& id)> act;
        std::function<void()> undo;
    };
    const Case cases[] = {
        {"cancelled", [&](auto&, const std::string& id) { backend->cancelUpdateCheckpoint(id); }, [] {}},
        {"other pointer", [&](auto& v, const std::string&) { v.pointer += " "; }, [] {}},
        {"render running", [&](auto&, const std::string&) { BackendProbe::setRender(*backend, {{"state", "running"}}); },
         [&] { BackendProbe::setRender(*backend, {{"state", "idle"}}); }},
        {"source touched",
         [&](auto&, const std::string&) {
             // Only the times change. Adopting the photo again in undo binds it with its new time,
             // so a later capture would accept it.
             struct utimbuf times {1000000000, 1000000000};
             ::utime(photo.c_str(), &times);
         },
         [&] { backend->adopt("photo", photo, false); }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const UpdateCaptureInventory inventory = backend->beginUpdateCapture();
        const auto saved = backend->saveUpdateCheckpoint(modelFor(inventory).dump(), inventory, std::nullopt);
        auto verification = backend->verifyUpdateCheckpoint(saved.id);
        UpdateInstallGeneration gate;
        const std::string generation = gate.begin();
        gate.arm(generation, [] {});
        c.act(verification, saved.id);
        EXPECT_FALSE(backend->claimUpdateInstall(inventory, verification, gate, generation));
        // A refused claim returns an empty permit instead of throwing and leaves the gate armed,
        // so the generation is not spent, unlike after a successful claim.
        EXPECT_EQ(gate.phase(), UpdateInstallGeneration::Phase::armed);
        // In the "cancelled" case this is the second cancel of the same id, which must pass
        // without an error.
        backend->cancelUpdateCheckpoint(saved.id);
        // Frees the token, or the next case's beginUpdateCapture would fail with kBusy. undo
        // follows it so that the photo is adopted with no capture held.
        backend->releaseUpdateCapture(inventory.token);
        c.undo();
    }
}

}  // namespace qltest
