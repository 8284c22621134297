/*
 * Drives the workbench backend mostly through handle(), which takes a method, a path, a query and
 * a body and returns a status with JSON. BackendProbe adds routes and sets internal state, so the
 * gates can be tested without running a real export or update. Requests that change the sources
 * are refused with 409 while an export or an update holds them, and are counted while they run.
 * The remaining tests cover the saved state, dropped files, the render flag, photo access and
 * start-up.
 */
#include <regex>
#include <stdexcept>

#include "QLCore/Support/Path.hpp"
#include "QLCore/Workbench/WorkbenchFixture.hpp"

using nlohmann::json;
using qlcore::Backend;
using qlcore::BackendProbe;
using qlcore::QLError;
using qlcore::Reply;

namespace fixture {
// Has a namespace of its own so that the error reply can show the type name without it.
struct DiskOnFire : std::runtime_error {
    using std::runtime_error::runtime_error;
};
}  // namespace fixture

namespace qltest {

class BackendTest : public WorkbenchTest {};

// Paths match exactly, so a trailing slash is another route. The Figma switch is the exception: it
// covers "/api/figma" and what lies below it, for GET and POST alike, but not "/api/figmax".
TEST_F(BackendTest, RoutesByMethodAndExactPath) {
    auto b = makeBackend();
    const json noRoute = {{"error", "no such route"}};
    const json notHere = {{"error", "not available in the Linux app yet"}};
    const json figmaOff = {{"error", "Figma connection coming soon"}};
    struct Case {
        const char* method;
        const char* path;
        int status;
        json body;
    } cases[] = {
        {"GET", "/api/nothing", 404, noRoute},
        {"GET", "/api/import", 404, noRoute},    // GET never reaches POST routes
        {"POST", "/api/import", 501, notHere},
        {"get", "/api/job/cancel", 501, notHere},  // anything but "GET" is a POST
        {"DELETE", "/api/job/adopt", 501, notHere},
        {"POST", "/api/figma", 400, figmaOff},
        {"POST", "/api/figma/status", 400, figmaOff},
        {"POST", "/api/figmax", 404, noRoute},
        {"GET", "/api/figma/recent", 400, figmaOff},
        {"POST", "/api/import/", 404, noRoute},
    };
    for (const auto& c : cases) {
        Reply r = b->handle(c.method, c.path, {}, "{}");
        EXPECT_EQ(r.status, c.status) << c.method << " " << c.path;
        EXPECT_EQ(r.json, c.body) << c.method << " " << c.path;
    }
}

TEST_F(BackendTest, BodyThatIsNotAnObjectReadsAsEmpty) {
    auto b = makeBackend();
    BackendProbe::addPost(*b, "/echo", [](Backend&, const json& body) { return Reply{200, body}; });
    // A missing body, an array, a number, broken JSON and empty text all reach the handler as an
    // empty object, so handlers can look up keys without checking the type first.
    for (std::optional<std::string> body : {std::optional<std::string>(), std::optional<std::string>("[1, 2]"),
                                            std::optional<std::string>("42"), std::optional<std::string>("{broken"),
                                            std::optional<std::string>("")})
        EXPECT_EQ(b->handle("POST", "/echo", {}, body).json, json::object()) << body.value_or("(none)");
    EXPECT_EQ(b->handle("POST", "/echo", {}, R"({"a": [1]})").json, json({{"a", {1}}}));
}

// Errors thrown by a handler become replies here: 400 for a message, with the path added if the
// error has one, 409 for busy, and 500 for anything else.
TEST_F(BackendTest, ErrorsBecomeStatuses) {
    auto b = makeBackend();
    BackendProbe::addPost(*b, "/message", [](Backend&, const json&) -> Reply { throw QLError::message("bad corner"); });
    BackendProbe::addPost(*b, "/pathed", [](Backend&, const json&) -> Reply {
        throw QLError::pathed("that file no longer exists", "/x/y.png");
    });
    BackendProbe::addPost(*b, "/busy", [](Backend&, const json&) -> Reply { throw QLError::busy("stopped after 3 frames"); });
    BackendProbe::addPost(*b, "/other", [](Backend&, const json&) -> Reply { throw fixture::DiskOnFire("the disk is on fire"); });
    // An int is no std::exception, so it has no text; the reply falls back to the type's name and
    // "unknown error".
    BackendProbe::addPost(*b, "/thrown-int", [](Backend&, const json&) -> Reply { throw 7; });

    EXPECT_EQ(b->handle("POST", "/message", {}, {}).status, 400);
    EXPECT_EQ(b->handle("POST", "/message", {}, {}).json, json({{"error", "bad corner"}}));
    Reply pathed = b->handle("POST", "/pathed", {}, {});
    EXPECT_EQ(pathed.status, 400);
    EXPECT_EQ(pathed.json, json({{"error", "that file no longer exists"}, {"path", "/x/y.png"}}));
    Reply busy = b->handle("POST", "/busy", {}, {});
    EXPECT_EQ(busy.status, 409);
    EXPECT_EQ(busy.json, json({{"error", "stopped after 3 frames"}}));
    Reply other = b->handle("POST", "/other", {}, {});
    EXPECT_EQ(other.status, 500);
    EXPECT_EQ(other.json, json({{"error", "DiskOnFire: the disk is on fire"}}));
    Reply odd = b->handle("POST", "/thrown-int", {}, {});
    EXPECT_EQ(odd.status, 500);
    EXPECT_EQ(odd.json["error"], "int: unknown error");
}

TEST_F(BackendTest, ExportGateRefusesSourceMutationsOnly) {
    auto b = makeBackend();
    // Starts at −1, which no count can be, so a handler that never ran is told apart from one that
    // saw 0.
    std::int64_t seen = -1;
    for (const char* p : {"/api/use", "/api/save_to"})
        BackendProbe::addPost(*b, p, [&seen](Backend& self, const json&) {
            // Read inside the handler, because the count is back to 0 by the time handle()
            // returns.
            seen = self.sourceMutationCount();
            return Reply{200, {{"ok", true}}};
        });
    for (const char* state : {"choosing", "preparing", "rendering", "cancelling", "finalizing"}) {
        BackendProbe::setExportState(*b, state);
        Reply r = b->handle("POST", "/api/use", {}, R"({"role": "photo", "path": "/x"})");
        EXPECT_EQ(r.status, 409) << state;
        EXPECT_EQ(r.json, json({{"error", "Wait for this export to finish."}})) << state;
        // A refused request must not be counted, or the count would never return to 0.
        EXPECT_EQ(b->sourceMutationCount(), 0);
        // The Figma switch answers before the export gate.
        EXPECT_EQ(b->handle("POST", "/api/figma/adopt", {}, {}).status, 400) << state;
    }
    // The export is still "finalizing" from the loop's last pass. Choosing a save folder is
    // allowed then, though it is counted like the other source mutations.
    Reply saveTo = b->handle("POST", "/api/save_to", {}, {});
    EXPECT_EQ(saveTo.status, 200);
    EXPECT_EQ(seen, 1);   // counted while it ran
    // Cancelling has to get past the gate during an export. The 501 shows that the request reached
    // its route.
    EXPECT_EQ(b->handle("POST", "/api/job/cancel", {}, {}).status, 501);

    for (const char* state : {"idle", "done", "failed"}) {
        BackendProbe::setExportState(*b, state);
        // Cleared each time, so the 1 left by an earlier request cannot pass for this one.
        seen = -1;
        EXPECT_EQ(b->handle("POST", "/api/use", {}, {}).status, 200) << state;
        EXPECT_EQ(seen, 1);
    }
    EXPECT_EQ(b->sourceMutationCount(), 0);
}

// The count must go down on the way out of a throwing handler too; a count left at 1 would look
// like a source change that never ends.
TEST_F(BackendTest, UpdateGateAndCountGivenBackOnThrow) {
    auto b = makeBackend();
    BackendProbe::addPost(*b, "/api/use", [](Backend& self, const json&) -> Reply {
        EXPECT_EQ(self.sourceMutationCount(), 1);
        throw QLError::message("role and path are required");
    });
    // Stands for a route that changes no source, so the update gate must let it through.
    BackendProbe::addPost(*b, "/api/reveal", [](Backend&, const json&) { return Reply{200, {{"ok", true}}}; });
    EXPECT_EQ(b->handle("POST", "/api/use", {}, {}).status, 400);
    EXPECT_EQ(b->sourceMutationCount(), 0);

    // The token stays held to the end of the test, which is harmless because the backend belongs
    // to this test alone.
    BackendProbe::holdCheckpointToken(*b, true);
    const json wait = {{"error", "Wait for update preparation or saved-work restoration to finish."}};
    for (const char* p : {"/api/clear", "/api/use", "/api/save_to"}) {
        Reply r = b->handle("POST", p, {}, {});
        EXPECT_EQ(r.status, 409) << p;
        EXPECT_EQ(r.json, wait) << p;
    }
    EXPECT_EQ(b->handle("POST", "/api/reveal", {}, {}).status, 200);
    EXPECT_EQ(b->sourceMutationCount(), 0);
}

// The real route table: every source mutation carries its gate where it is registered.
TEST_F(BackendTest, EverySourceMutationRouteIsGated) {
    auto b = makeBackend();
    // "/api/save_to" is missing here because it may run during an export; it joins the list for
    // the update gate below.
    const std::vector<std::string> exportGated = {"/api/use", "/api/drop", "/api/upload_b64", "/api/pick",
                                                  "/api/clear", "/api/fit", "/api/frame", "/api/preview",
                                                  "/api/save", "/api/render", "/api/preview_video", "/api/detect"};
    const json waitExport = {{"error", "Wait for this export to finish."}};
    const json waitUpdate = {{"error", "Wait for update preparation or saved-work restoration to finish."}};

    BackendProbe::setExportState(*b, "rendering");
    // The requests carry no body. The gate must answer before the handler looks at its input, or
    // the reply would be about missing fields instead.
    for (const auto& p : exportGated) {
        Reply r = b->handle("POST", p, {}, {});
        EXPECT_EQ(r.status, 409) << p;
        EXPECT_EQ(r.json, waitExport) << p;
    }
    // Back to idle first, so that the refusals below can come from the update gate alone.
    BackendProbe::setExportState(*b, "idle");

    BackendProbe::holdCheckpointToken(*b, true);
    std::vector<std::string> updateGated = exportGated;
    updateGated.push_back("/api/save_to");
    for (const auto& p : updateGated) {
        Reply r = b->handle("POST", p, {}, {});
        EXPECT_EQ(r.status, 409) << p;
        EXPECT_EQ(r.json, waitUpdate) << p;
    }
    // What these routes answer does not matter, as long as it is not the update gate's refusal.
    for (const char* p : {"/api/photo_info", "/api/render_cancel", "/api/detect_cancel", "/api/export/cancel"})
        EXPECT_NE(b->handle("POST", p, {}, {}).json, waitUpdate) << p;
    EXPECT_EQ(b->sourceMutationCount(), 0);
}

TEST_F(BackendTest, UpdateRewritesStateFileAndRaisesRevision) {
    auto b = makeBackend();
    std::string stateFile = b->sessionDir() + "/state.json";
    // Creating the backend writes no state file; the first update does.
    EXPECT_FALSE(fs::exists(stateFile));
    EXPECT_EQ(b->stateValue("fit_frame"), json(0));
    // A key holding null reads as absent, while "fit_frame" has the default 0.
    EXPECT_FALSE(b->stateValue("photo").has_value());

    b->update({{"photo", "/a/b.png"}, {"corners", {{0, 0}, {1, 0}, {1, 1}, {0, 1}}}});
    // One call raises the revision by one, however many keys it sets.
    EXPECT_EQ(b->compositionRevision(), 1u);
    json onDisk = readJSON(stateFile);
    EXPECT_EQ(onDisk["photo"], "/a/b.png");
    EXPECT_EQ(onDisk["fit_frame"], 0);
    EXPECT_TRUE(onDisk["screenshot"].is_null());
    // The whole state is written, not just the changed keys: untouched ones such as "screenshot"
    // appear as null.
    EXPECT_EQ(onDisk.size(), 8u);

    b->update({{"photo", "/a/b.png"}});   // no change still counts
    b->update({{"photo", nullptr}});
    // One from the first update and one from each of the two above, including the one that changed
    // nothing.
    EXPECT_EQ(b->compositionRevision(), 3u);
    EXPECT_FALSE(b->stateValue("photo").has_value());
    EXPECT_TRUE(readJSON(stateFile)["photo"].is_null());
}

TEST_F(BackendTest, DropsKeepTwentyNewestFirstAndAreGranted) {
    auto b = makeBackend();
    std::vector<std::string> many;
    // Five more than the list keeps. A batch stays in its own order, so 0 to 19 remain and 20 to
    // 24 fall off.
    for (int i = 0; i < 25; ++i) many.push_back(root + "/drop" + std::to_string(i) + ".png");
    b->noteDrops(many);
    auto drops = BackendProbe::drops(*b);
    ASSERT_EQ(drops.size(), 20u);
    EXPECT_EQ(drops.front(), many[0]);
    EXPECT_EQ(drops.back(), many[19]);
    EXPECT_TRUE(b->access().isGranted(many[24]));   // granted even beyond the twenty recorded

    // A file dropped again moves to the front instead of appearing twice: the order becomes 5, 0,
    // 1 and so on, still twenty long.
    b->noteDrops({many[5]});
    drops = BackendProbe::drops(*b);
    EXPECT_EQ(drops.size(), 20u);
    EXPECT_EQ(drops[0], many[5]);
    EXPECT_EQ(std::count(drops.begin(), drops.end(), many[5]), 1);
    EXPECT_EQ(drops[1], many[0]);
}

TEST_F(BackendTest, IsRenderingOnlyForRendersAndActiveExports) {
    auto b = makeBackend();
    EXPECT_FALSE(b->isRendering());
    struct Case {
        // The last case holds a boolean where a string is expected; it must read as not rendering
        // rather than throw.
        json render;
        bool rendering;
    } cases[] = {
        {{{"state", "running"}, {"kind", "render"}}, true},
        {{{"state", "running"}, {"kind", "preview"}}, false},
        {{{"state", "running"}}, false},
        {{{"state", "done"}, {"kind", "render"}}, false},
        {{{"state", true}, {"kind", "render"}}, false},
    };
    for (const auto& c : cases) {
        BackendProbe::setRender(*b, c.render);
        EXPECT_EQ(b->isRendering(), c.rendering) << c.render.dump();
    }
    // The render record left by the loop does not count as rendering, so the export state alone
    // makes this true.
    BackendProbe::setExportState(*b, "finalizing");
    EXPECT_TRUE(b->isRendering());
}

TEST_F(BackendTest, ReplyDataSurvivesTextThatIsNotUTF8) {
    Reply odd{200, {{"items", {{{"path", std::string("/p/caf\xE9.png")}}, {{"path", "/p/ok.png"}}}}}};
    json back = json::parse(odd.data());
    EXPECT_EQ(back["items"].size(), 2u);
    // The lone byte E9 is not valid UTF-8 and becomes U+FFFD (EF BF BD). One bad name therefore
    // costs one character, not the whole reply.
    EXPECT_EQ(back["items"][0]["path"], "/p/caf\xEF\xBF\xBD.png");
    EXPECT_EQ(back["items"][1]["path"], "/p/ok.png");
    EXPECT_EQ(Reply({200, "text"}).data(), "\"text\"");
}

TEST_F(BackendTest, RawPhotoServesOnlyTheCurrentPhotograph) {
    auto b = makeBackend();
    std::string photo = root + "/photo.png";
    ASSERT_TRUE(qlcore::saveImage(qlcore::RGBAImage(3, 2, 40), photo, 0.9));
    // Same bytes under another path: the check goes by the file's place, not its content. The link
    // below leads to the photo itself and is accepted.
    fs::copy_file(photo, root + "/copy.png");
    fs::create_symlink(photo, root + "/link.png");
    // True just for the expected refusal; a photo that is served, or a different QLError, gives
    // false.
    auto refused = [&](const std::string& p) {
        try {
            b->rawPhoto(p);
            return false;
        } catch (const QLError& e) {
            return e.errorDescription() == "only the current photo can be read";
        }
    };
    EXPECT_TRUE(refused(photo));   // no photograph yet
    b->update({{"photo", photo}});
    qlcore::RGBAImage raw = b->rawPhoto(root + "/link.png");
    EXPECT_EQ(raw.width, 3);
    EXPECT_EQ(raw.height, 2);
    // 3 × 2 pixels of 4 bytes each.
    EXPECT_EQ(raw.byteCount(), 24u);
    EXPECT_TRUE(refused(root + "/copy.png"));
    EXPECT_TRUE(refused(photo + std::string("\0", 1)));

    fs::remove(photo);
    // The file was read a moment ago and is still the photo in the state, yet its absence must be
    // reported, with the path.
    try {
        b->image(photo);
        FAIL() << "expected a missing file";
    } catch (const QLError& e) {
        EXPECT_EQ(e.path(), photo);
        EXPECT_EQ(e.errorDescription(), "that file no longer exists");
    }
}

TEST_F(BackendTest, StartUpMakesSessionFolderAndGrantsSaveFolder) {
    std::string saves = root + "/saves";
    fs::create_directories(saves);
    // Set before the backend is made, because the save folder is granted during start-up.
    qlcore::Prefs::set({{"save_dir", saves}, {"save_mode", "custom"}});
    auto b = makeBackend();
    std::string name = qlcore::path::lastComponent(b->sessionDir());
    // Date, time and eight upper-case hex digits, matched against the whole name.
    EXPECT_TRUE(std::regex_match(name, std::regex("[0-9]{8}-[0-9]{6}-[0-9A-F]{8}"))) << name;
    EXPECT_EQ(qlcore::path::deletingLastComponent(b->sessionDir()), data + "/sessions");
    EXPECT_TRUE(fs::is_directory(b->sessionDir() + "/thumbs"));
    // mockup.png does not exist; the grant covers the folder, so files still to be saved there
    // count too.
    EXPECT_TRUE(b->access().isGranted(saves + "/mockup.png"));
    EXPECT_TRUE(b->mayServe(b->sessionDir() + "/preview-1.png"));
    EXPECT_FALSE(b->mayServe(root + "/elsewhere.png"));
}

}  // namespace qltest
