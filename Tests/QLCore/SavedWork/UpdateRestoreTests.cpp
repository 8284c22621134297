/*
 * Drives saved work through the update-resume store and into a new backend that shares the same
 * data folder. Checkpoints come either from a live backend's capture or from publish(), which
 * writes through the store directly. Tests then start a second backend and compare its state,
 * source copies and errors with what was saved. relaunch() restores during construction and keeps
 * a failure inside the backend, while bare() leaves configureUpdateRecovery() to the test so that
 * the exact error comes out. A successful restore stays pending until it is acknowledged with its
 * own id.
 */
#include "QLCore/SavedWork/ResumeFixture.hpp"
#include "QLCore/SavedWork/SessionValidator.hpp"
#include "QLCore/Support/Clips.hpp"

using nlohmann::json;
using qlcore::BackendProbe;
using qlcore::UpdateCaptureInventory;

namespace qltest {

namespace {
// Expected both for a wrong id and for a second acknowledgement with the right one.
const char* kStaleRestore = "The restored checkpoint is stale.";
const char* kRevision = "0123456789ABCDEF0123456789ABCDEF";


// The compositionRevision of 9 matches the revision that publish() hands to the store, so change
// the two together. The sourceRevision is a fixed value, which a test using a real capture must
// replace.
json model(const json& sources, const json& fit, std::int64_t fitFrame) {
    return {{"schemaVersion", 1}, {"compositionRevision", 9}, {"sourceRevision", kRevision}, {"sources", sources},
            {"fit", fit},         {"video", {{"fitFrame", fitFrame}}}, {"view", {{"scale", 2}}}};
}
json source(const char* ref, int w, int h, const char* kind) { return {{"ref", ref}, {"size", {w, h}}, {"kind", kind}}; }
// The keys are present with null values, so the document keeps its full shape when no fit was
// chosen.
const json kNoFit = {{"corners", nullptr}, {"frac", nullptr}, {"type", nullptr}};
}  // namespace

class UpdateRestoreTest : public WorkbenchTest {
protected:
    // The photo is 40x30 and the still 12x20. Saved sizes in the tests must match these, because
    // restore compares them with the files.
    std::string photo, still;

    void SetUp() override {
        WorkbenchTest::SetUp();
        photo = root + "/photo.png";
        still = root + "/still.png";
        ASSERT_TRUE(qlcore::saveImage(qlcore::RGBAImage(40, 30, 90), photo, 0.9));
        ASSERT_TRUE(qlcore::saveImage(qlcore::RGBAImage(12, 20, 200), still, 0.9));
    }
    // Publishes a checkpoint through the real store, as an earlier launch would have.
    std::string publish(const json& m, const std::map<std::string, std::string>& sources,
                        std::optional<std::vector<double>> window = std::nullopt) {
        qlcore::WorkbenchSessionValidator validator(shippedFolder());
        // The callback holds the validator by reference, so the validator is declared first and
        // outlives the store.
        qlcore::UpdateResumeStore store(data + "/update-resume", [&](const std::string& text) { validator.validate(text); });
        return store.save(m.dump(), 9, sources, window).id;
    }
    // A restore error does not escape from this constructor; read it with updateRecoveryError().
    std::shared_ptr<qlcore::Backend> relaunch() { return std::make_shared<qlcore::Backend>("1.2.3", shippedFolder()); }
    // A backend that is not configured, for calling the restore itself and seeing its error.
    std::shared_ptr<qlcore::Backend> bare() { return std::make_shared<qlcore::Backend>("1.2.3"); }
};

TEST_F(UpdateRestoreTest, AnUpdateCheckpointIsRestoredAtTheNextLaunch) {
    std::string savedRef, id;
    {
        // This backend is scoped to the block, so it is released before the next one opens the
        // same data folder.
        auto before = relaunch();
        ASSERT_FALSE(before->pendingUpdateRecovery());
        savedRef = before->adopt("photo", photo, false)["ref"];
        before->adopt("screenshot", still, false);
        // Taken after both adoptions, so the inventory holds the references and the source
        // revision that the document below has to repeat.
        const UpdateCaptureInventory inventory = before->beginUpdateCapture();
        json m = model({{"photo", source(savedRef.c_str(), 40, 30, "image")},
                        {"screenshot", {{"ref", inventory.bindings["screenshot"]["ref"]}, {"size", {12, 20}}, {"kind", "image"}}}},
                       {{"corners", {{1, 2}, {30, 2}, {30, 25}, {1, 25}}}, {"frac", 0.1}, {"type", "phone"}}, 0);
        // Replaces the fixed revision from model() with the one this capture reported.
        m["sourceRevision"] = inventory.sourceRevision;
        id = before->saveUpdateCheckpoint(m.dump(), inventory, std::vector<double>{10, 20, 1200, 800}).id;
    }
    auto backend = relaunch();
    ASSERT_TRUE(backend->updateRecoveryConfigured());
    const auto pending = backend->pendingUpdateRecovery();
    ASSERT_TRUE(pending);
    EXPECT_EQ(pending->id, id);
    EXPECT_EQ(backend->updateRecoveryWindow(), (std::vector<double>{10, 20, 1200, 800}));

    // The copies are the sources now, byte for byte, with the saved references and the fit.
    const std::string copy = backend->stateValue("photo")->get<std::string>();
    // The restored path lies inside the checkpoint's own folder, so the work no longer depends on
    // the file the user first picked.
    EXPECT_TRUE(copy.starts_with(data + "/update-resume/" + id + "/")) << copy;
    EXPECT_EQ(readFile(copy), readFile(photo));
    EXPECT_EQ(readFile(backend->stateValue("screenshot")->get<std::string>()), readFile(still));
    // The saved fit comes back under other names: type becomes device, and frac becomes
    // radius_frac.
    EXPECT_EQ(*backend->stateValue("device"), "phone");
    EXPECT_EQ(*backend->stateValue("radius_frac"), 0.1);
    EXPECT_EQ(backend->stateValue("corners")->size(), 4u);
    json state = backend->get("/api/state", {}).json;
    EXPECT_EQ(state["workbench_restore_pending"], true);
    EXPECT_EQ(state["workbench_sources"]["photo"]["ref"], savedRef);

    // Nothing changes the workbench until the page has acknowledged the restore.
    const auto use = backend->handle("POST", "/api/use", {}, json{{"role", "photo"}, {"path", photo}}.dump());
    EXPECT_EQ(use.status, 409);
    EXPECT_EQ(use.json["error"], "Wait for update preparation or saved-work restoration to finish.");
    // A pending restore counts as busy work. An ordinary capture is refused, and so is a restore
    // capture that names another id.
    EXPECT_QLERROR(backend->beginUpdateCapture(), "Wait for the current import, preview or export to finish.");
    EXPECT_QLERROR(backend->beginRestoreCapture("another"), "Wait for the current import, preview or export to finish.");

    // The matching id is what opens the capture. Its files point at the checkpoint's copies, while
    // its references are still the saved ones.
    const UpdateCaptureInventory inventory = backend->beginRestoreCapture(id);
    EXPECT_EQ(inventory.bindings["photo"]["ref"], savedRef);
    EXPECT_EQ(inventory.files.at("photo"), copy);
    // A wrong id leaves the pending restore untouched, which the successful call right after it
    // shows.
    EXPECT_QLERROR(backend->acknowledgeUpdateRecovery("another"), kStaleRestore);
    backend->acknowledgeUpdateRecovery(id);
    EXPECT_QLERROR(backend->acknowledgeUpdateRecovery(id), kStaleRestore);
    EXPECT_FALSE(backend->pendingUpdateRecovery());
    EXPECT_FALSE(backend->updateRecoveryWindow());
    // The capture outlives the acknowledgement and is released by its token; the gate is checked
    // after both steps.
    backend->releaseUpdateCapture(inventory.token);
    state = backend->get("/api/state", {}).json;
    EXPECT_FALSE(state.contains("workbench_restore_pending"));
    EXPECT_FALSE(state.contains("workbench_sources"));
    // Past the gate now (the original file was never granted to this launch).
    EXPECT_EQ(backend->handle("POST", "/api/use", {}, json{{"role", "photo"}, {"path", photo}}.dump()).status, 403);

    // Acknowledged work is not restored again.
    EXPECT_FALSE(relaunch()->pendingUpdateRecovery());
}

// No copies are published, since a null source must not have one. A null in the fit restores as an
// absent state value, and a checkpoint saved without a window gives none back.
TEST_F(UpdateRestoreTest, NullSourcesRestoreTheFitAlone) {
    const std::string id = publish(model({{"photo", nullptr}, {"screenshot", nullptr}}, {{"corners", nullptr}, {"frac", 0.2}, {"type", nullptr}}, 0), {});
    auto backend = relaunch();
    ASSERT_TRUE(backend->pendingUpdateRecovery());
    EXPECT_EQ(backend->pendingUpdateRecovery()->id, id);
    EXPECT_FALSE(backend->stateValue("photo"));
    EXPECT_FALSE(backend->stateValue("device"));   // null
    EXPECT_EQ(*backend->stateValue("radius_frac"), 0.2);
    EXPECT_FALSE(backend->updateRecoveryWindow());
}

TEST_F(UpdateRestoreTest, AVideoScreenSourceGetsItsFittingFrameBack) {
    // Frame numbers start at 0. A clip of 12 frames ends at frame 11, so fitting frame 12 is
    // missing; with 13 frames it is the last one.
    for (int frames : {12, 13}) {
        SCOPED_TRACE(frames);
        const std::string clip = root + "/clip" + std::to_string(frames) + ".mp4";
        ClipSpec shape;
        shape.frames = frames;
        makeClip(clip, shape);
        publish(model({{"photo", nullptr}, {"screenshot", source("clip", 64, 48, "video")}}, kNoFit, 12), {{"screenshot", clip}});
        auto backend = bare();
        if (frames == 12) {
            EXPECT_QLERROR(backend->configureUpdateRecovery(shippedFolder()), "Saved fitting frame is unavailable.");
            EXPECT_FALSE(backend->pendingUpdateRecovery());
            continue;
        }
        backend->configureUpdateRecovery(shippedFolder());
        EXPECT_EQ(*backend->stateValue("fit_frame"), 12);
        // The poster and the reference are read from the backend's internal records, through the
        // probe.
        const json record = BackendProbe::sourceBookkeeping(*backend)["metadata"]["screenshot"];
        const std::string poster = backend->sessionDir() + "/restored-fitting-frame.jpg";
        EXPECT_EQ(record["poster"], poster);
        EXPECT_EQ(record["fit_frame"], 12);
        EXPECT_EQ(record["ref"], "clip");
        const qlcore::RGBAImage frame = qlcore::loadImage(poster);
        // Samples x 48, y 24 of the 64x48 poster, byte offset (24 * 64 + 48) * 4 = 6336. That is
        // clear of the corner marker, which ends at x 16 and y 12, so the colour gives the frame
        // number.
        EXPECT_EQ(colourIndex(frame.data() + (24 * frame.width + 48) * 4), 12);
        EXPECT_TRUE(backend->pendingUpdateRecovery());
    }
}

TEST_F(UpdateRestoreTest, RestoreRefusesACheckpointThatDoesNotFitItsSources) {
    struct Case {
        const char* name;
        json sources;
        // Only the roles count here; the loop below fills in the paths of the fixture's files.
        std::map<std::string, std::string> copies;
        std::int64_t fitFrame;
        const char* error;
    };
    // Each case breaks one rule: copies and non-null sources must pair up, size and kind must
    // match the file (41 against a real width of 40), and a still must not carry a fitting frame.
    const Case cases[] = {
        {"copy for a null source", {{"photo", nullptr}, {"screenshot", nullptr}}, {{"photo", ""}}, 0, "Saved source binding mismatch."},
        {"source without a copy", {{"photo", source("p", 40, 30, "image")}, {"screenshot", nullptr}}, {}, 0,
         "Saved source binding mismatch."},
        {"other size", {{"photo", source("p", 41, 30, "image")}, {"screenshot", nullptr}}, {{"photo", ""}}, 0,
         "Saved source metadata changed."},
        {"still saved as a video", {{"photo", nullptr}, {"screenshot", source("s", 12, 20, "video")}}, {{"screenshot", ""}}, 0,
         "Saved source metadata changed."},
        {"still with a fitting frame", {{"photo", nullptr}, {"screenshot", source("s", 12, 20, "image")}}, {{"screenshot", ""}}, 3,
         "Saved fitting frame is invalid."},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::map<std::string, std::string> copies;
        for (const auto& [role, ignored] : c.copies) copies[role] = role == "photo" ? photo : still;
        // Earlier checkpoints were not acknowledged, so each round relies on the newest one being
        // restored.
        publish(model(c.sources, kNoFit, c.fitFrame), copies);
        // The unconfigured backend lets the specific error through; relaunch() would show a
        // general message instead.
        EXPECT_QLERROR(bare()->configureUpdateRecovery(shippedFolder()), c.error);
    }
}

TEST_F(UpdateRestoreTest, AFailedRestoreKeepsTheCheckpointAndTheOlderSessions) {
    // The temporary backend is gone after this statement, but its session folder has to survive
    // the failed restore.
    const std::string older = bare()->sessionDir();
    // Fitting frame 3 on a still image makes the restore fail.
    const std::string id = publish(model({{"photo", nullptr}, {"screenshot", source("s", 12, 20, "image")}}, kNoFit, 3), {{"screenshot", still}});
    auto backend = relaunch();
    EXPECT_FALSE(backend->updateRecoveryConfigured());
    EXPECT_EQ(backend->updateRecoveryError(),
              "Saved work could not be restored. It remains available; quit and reopen to retry.");
    EXPECT_FALSE(backend->pendingUpdateRecovery());
    EXPECT_TRUE(fs::exists(older));
    // The pending record still names this checkpoint, so a later launch can try again.
    EXPECT_EQ(readJSON(data + "/update-resume/pending.json")["transaction"], id);
}

}  // namespace qltest
