/*
 * Drives the POST routes that bring files into the window and those around them, such as clear,
 * frame, reveal and save_to. A request goes through post() to handle(), and the tests compare the
 * reply, the state values and the calls that reached PickingUI, which takes the place of the
 * shell. Access runs through all of it: a path must be granted or recent before /api/use adopts
 * it, and a dropped name must match a noted drop. Refused requests must leave the composition
 * revision alone.
 */
#include <limits>
#include <mutex>
#include <regex>

#include "QLCore/Compositing/Imaging/Image.hpp"
#include "QLCore/Support/Base64.hpp"
#include "QLCore/Workbench/WorkbenchFixture.hpp"

using nlohmann::json;
using qlcore::BackendProbe;
using qlcore::Reply;

namespace qltest {

namespace {

// Answers every open panel with a chosen path (or a cancel) and records what it was asked.
struct PickingUI : RecordingUI {
    // Empty means the user cancels, and each test starts that way.
    std::optional<std::string> answer;
    std::vector<std::pair<std::string, std::optional<std::string>>> asked;
    std::optional<std::string> pick(const std::string& kind, const std::optional<std::string>& startIn) override {
        asked.emplace_back(kind, startIn);
        return answer;
    }
};

// Packs three bytes at a time into 24 bits and emits four characters of 6 bits each. A short last
// group is padded with =: the "lo" of "hello" becomes "bG8=".
std::string encodeBase64(const std::string& bytes) {
    static const char* alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::string out;
    for (std::size_t i = 0; i < bytes.size(); i += 3) {
        std::uint32_t n = std::uint32_t(std::uint8_t(bytes[i])) << 16;
        // The cast to uint8_t comes first because char may be signed: a byte from 0x80 up would
        // sign-extend, and its ones would overwrite the byte already placed above it.
        if (i + 1 < bytes.size()) n |= std::uint32_t(std::uint8_t(bytes[i + 1])) << 8;
        if (i + 2 < bytes.size()) n |= std::uint8_t(bytes[i + 2]);
        out += alphabet[(n >> 18) & 63];
        out += alphabet[(n >> 12) & 63];
        out += i + 1 < bytes.size() ? alphabet[(n >> 6) & 63] : '=';
        out += i + 2 < bytes.size() ? alphabet[n & 63] : '=';
    }
    return out;
}

}  // namespace

class SourceRoutesTest : public WorkbenchTest {
protected:
    // The picker replaces the shell once the backend exists. The fixture keeps its own pointer to
    // it, so a test can set the answer and read the recorded calls.
    void SetUp() override {
        WorkbenchTest::SetUp();
        backend = makeBackend();
        picker = std::make_shared<PickingUI>();
        backend->setUI(picker);
    }
    Reply post(const std::string& path, const json& body) { return backend->handle("POST", path, {}, body.dump()); }
    // Makes a real, decodable picture under root/files but neither grants nor records it, so a
    // test has to arrange access itself.
    std::string png(const std::string& name, int w = 4, int h = 3) {
        std::string p = root + "/files/" + name;
        fs::create_directories(fs::path(p).parent_path());
        // EXPECT and not ASSERT, since ASSERT needs a function that returns void.
        EXPECT_TRUE(qlcore::saveImage(qlcore::RGBAImage(w, h, 80), p, 0.9));
        return p;
    }
    std::shared_ptr<qlcore::Backend> backend;
    std::shared_ptr<PickingUI> picker;
};

TEST_F(SourceRoutesTest, RefusalTexts) {
    // Both files exist, so the 403 replies below come from missing access; lying in the session
    // folder does not let a path through /api/use.
    std::string loose = png("loose.png");
    std::string inSession = backend->sessionDir() + "/photo-x.png";
    writeFile(inSession, "x");
    const char* uploadMissing = "role, name and data are required";
    // The upload rows that share one text fail for different reasons: no data, base64 without its
    // padding, a line break inside it, and a NUL in the name. That name is built with its length
    // of 7, since a plain literal would end at the NUL. For /api/reveal a missing file gives 400,
    // and an existing one without access gives 403.
    struct Case {
        const char* path;
        json body;
        int status;
        json reply;
    } cases[] = {
        {"/api/use", {{"role", "photo"}}, 400, {{"error", "role and path are required"}}},
        {"/api/use", {{"role", "photo"}, {"path", 7}}, 400, {{"error", "role and path are required"}}},
        {"/api/use", {{"role", "photo"}, {"path", loose}}, 403,
         {{"error", "open that file with Open\u2026 or drop it on the window first"}, {"path", loose}}},
        {"/api/use", {{"role", "photo"}, {"path", inSession}}, 403,
         {{"error", "open that file with Open\u2026 or drop it on the window first"}, {"path", inSession}}},
        {"/api/drop", {{"name", "a.png"}}, 400, {{"error", "role and name are required"}}},
        {"/api/drop", {{"role", "photo"}, {"name", "never.png"}}, 200, {{"matched", false}}},
        {"/api/upload_b64", {{"role", "photo"}, {"name", "a.png"}}, 400, {{"error", uploadMissing}}},
        {"/api/upload_b64", {{"role", "photo"}, {"name", "a.png"}, {"data", "aGVsbG8"}}, 400, {{"error", uploadMissing}}},
        {"/api/upload_b64", {{"role", "photo"}, {"name", "a.png"}, {"data", "aGVs\nbG8="}}, 400, {{"error", uploadMissing}}},
        {"/api/upload_b64", {{"role", "photo"}, {"name", std::string("a\0b.png", 7)}, {"data", "aGVs"}}, 400,
         {{"error", uploadMissing}}},
        {"/api/upload_b64", {{"role", "fit"}, {"name", "a.png"}, {"data", "aGVs"}}, 400,
         {{"error", "role must be one of photo, screenshot"}}},
        {"/api/pick", {{"kind", "movie"}}, 400, {{"error", "unknown kind"}}},
        {"/api/pick", json::object(), 400, {{"error", "unknown kind"}}},
        {"/api/save_to", {{"mode", "desktop"}}, 400, {{"error", "mode must be one of project, photo, custom"}}},
        {"/api/save_to", {{"mode", "custom"}}, 400, {{"error", "choose a folder first"}}},
        {"/api/clear", {{"role", "fit"}}, 400, {{"error", "role must be one of photo, screenshot"}}},
        {"/api/reveal", {{"path", root + "/gone.png"}}, 400, {{"error", "that file no longer exists"}}},
        {"/api/reveal", json::object(), 400, {{"error", "that file no longer exists"}}},
        {"/api/reveal", {{"path", loose}}, 403, {{"error", "not a file this window opened or saved"}}},
        {"/api/frame", {{"index", 3}}, 400, {{"error", "the screen source is not a video"}}},
        {"/api/photo_info", json::object(), 400, {{"error", "choose a photo first"}}},
        {"/api/render_cancel", json::object(), 200, {{"stopping", false}}},
        {"/api/import", json::object(), 501, {{"error", "not available in the Linux app yet"}}},
        {"/api/nothing", json::object(), 404, {{"error", "no such route"}}},
    };
    for (const auto& c : cases) {
        Reply r = post(c.path, c.body);
        EXPECT_EQ(r.status, c.status) << c.path << " " << c.body.dump();
        EXPECT_EQ(r.json, c.reply) << c.path << " " << c.body.dump();
    }
    // A refusal must come before any side effect: no panel opened, no file shown, no source change
    // counted and the revision still 0.
    EXPECT_TRUE(picker->asked.empty());
    EXPECT_TRUE(picker->revealed.empty());
    EXPECT_EQ(backend->sourceMutationCount(), 0);
    EXPECT_EQ(backend->compositionRevision(), 0u);
}

TEST_F(SourceRoutesTest, RunningRenderOrPreviewBlocksClearAndCanBeStopped) {
    backend->update({{"photo", "/p.png"}, {"corners", {{0, 0}, {1, 0}, {1, 1}, {0, 1}}}, {"output", "/o.png"}});
    for (const char* kind : {"render", "preview"}) {
        // Only the record says that something runs, and that is enough to refuse the clear and to
        // accept a cancel.
        BackendProbe::setRender(*backend, {{"state", "running"}, {"kind", kind}});
        Reply r = post("/api/clear", {{"role", "photo"}});
        EXPECT_EQ(r.status, 409) << kind;
        EXPECT_EQ(r.json, json({{"error", "a render is running \u2014 wait for it, then remove the source"}}));
        EXPECT_EQ(backend->stateValue("photo"), json("/p.png"));
        EXPECT_EQ(post("/api/render_cancel", json::object()).json, json({{"stopping", true}}));
        EXPECT_TRUE(BackendProbe::cancelFlag(*backend));
    }
    BackendProbe::setRender(*backend, {{"state", "done"}, {"kind", "render"}});
    std::uint64_t before = backend->compositionRevision();
    EXPECT_EQ(post("/api/clear", {{"role", "photo"}}).json, json({{"cleared", "photo"}}));
    // Corners and output depend on the removed photo, so they go with it.
    EXPECT_FALSE(backend->stateValue("photo") || backend->stateValue("corners") || backend->stateValue("output"));
    EXPECT_EQ(backend->compositionRevision(), before + 1);   // one update per clear

    // Clearing the screen source drops the output too, and sets fit_frame back to the number 0
    // instead of leaving it empty.
    backend->update({{"screenshot", "/s.mov"}, {"fit_frame", 9}, {"output", "/o.mp4"}});
    EXPECT_EQ(post("/api/clear", {{"role", "screenshot"}}).json, json({{"cleared", "screenshot"}}));
    EXPECT_FALSE(backend->stateValue("screenshot") || backend->stateValue("output"));
    EXPECT_EQ(backend->stateValue("fit_frame"), json(0));
    EXPECT_TRUE(readJSON(backend->sessionDir() + "/state.json")["screenshot"].is_null());
}

// The index is cut to a whole number and held between 0 and the largest int64: 2.9 gives 2, -3
// gives 0, and 9.3e18 gives the maximum because it lies just above it, at about 9.22e18. Numeric
// text and true are converted too; null, an array, "abc" and "nan" give 0.
TEST_F(SourceRoutesTest, FrameIndexIsClampedToAWholeNumber) {
    // No such file is written: the ending of the name, in capitals here, is enough to count as a
    // video.
    backend->update({{"screenshot", root + "/clip.MOV"}});
    const auto most = std::numeric_limits<std::int64_t>::max();
    struct Case {
        json body;
        std::int64_t index;
    } cases[] = {
        {{{"index", 12}}, 12},      {{{"index", 2.9}}, 2},       {{{"index", -3}}, 0},
        {{{"index", -0.5}}, 0},     {{{"index", "7"}}, 7},       {{{"index", "abc"}}, 0},
        {json::object(), 0},        {{{"index", nullptr}}, 0},   {{{"index", true}}, 1},
        {{{"index", 1e300}}, most}, {{{"index", -1e300}}, 0},    {{{"index", "nan"}}, 0},
        {{{"index", "inf"}}, most}, {{{"index", 9.3e18}}, most}, {{{"index", {1}}}, 0},
    };
    for (const auto& c : cases) {
        Reply r = post("/api/frame", c.body);
        EXPECT_EQ(r.status, 200) << c.body.dump();
        EXPECT_EQ(r.json, json({{"index", c.index}})) << c.body.dump();
        EXPECT_EQ(backend->stateValue("fit_frame"), json(c.index)) << c.body.dump();
    }
    backend->update({{"screenshot", root + "/shot.png"}});
    EXPECT_EQ(post("/api/frame", {{"index", 1}}).status, 400);
}

TEST_F(SourceRoutesTest, RevealReachesTheShellForFilesOfThisWindow) {
    // This file is not granted; being the current output is what allows it to be shown, where the
    // loose file in RefusalTexts gets 403.
    std::string output = png("out.png");
    backend->update({{"output", output}});
    EXPECT_EQ(post("/api/reveal", {{"path", output}}).json, json({{"ok", true}}));
    EXPECT_EQ(picker->revealed, std::vector<std::string>{output});

    std::string session = backend->sessionDir() + "/preview-1.png";
    writeFile(session, "x");
    backend->setUI(nullptr);
    EXPECT_EQ(post("/api/reveal", {{"path", session}}).json, json({{"ok", true}}));   // also without a shell
    EXPECT_EQ(picker->revealed.size(), 1u);
}

TEST_F(SourceRoutesTest, PickWithoutAShellOrCancelled) {
    backend->setUI(nullptr);
    EXPECT_EQ(post("/api/pick", {{"kind", "nope"}}).status, 400);   // the kind is checked first
    Reply none = post("/api/pick", {{"kind", "photo"}});
    EXPECT_EQ(none.status, 501);
    EXPECT_EQ(none.json, json({{"error", "no native file dialog here"}, {"unsupported", true}}));

    backend->setUI(picker);
    // The picker has no answer set, so this is a cancel: status 200, no path and nothing adopted.
    Reply cancelled = post("/api/pick", {{"kind", "photo"}});
    EXPECT_EQ(cancelled.status, 200);
    EXPECT_EQ(cancelled.json, json({{"cancelled", true}}));
    EXPECT_EQ(backend->compositionRevision(), 0u);
}

// The current photo's folder wins over the recent files, even for a screenshot: once desk/p.png is
// set, that panel starts in desk and no longer in files/shots. A photo inside the sessions folder
// does not count, so the panel falls back to the recent photo's folder. A fit starts where the
// recent photo is, and a folder panel in the default output folder.
TEST_F(SourceRoutesTest, PickStartsWhereTheWorkIs) {
    std::string recentPhoto = png("recent/p.png");
    std::string recentShot = png("shots/s.png");
    qlcore::Recents::record("photo", recentPhoto);
    qlcore::Recents::record("screenshot", recentShot);
    for (const char* kind : {"photo", "fit", "screenshot"}) post("/api/pick", {{"kind", kind}});

    backend->update({{"photo", qlcore::Paths::root() + "/sessions/x/photo-1-a.png"}});   // an upload: no folder
    post("/api/pick", {{"kind", "photo"}});
    backend->update({{"photo", root + "/desk/p.png"}});
    post("/api/pick", {{"kind", "screenshot"}});
    post("/api/pick", {{"kind", "folder"}});

    using Asked = std::vector<std::pair<std::string, std::optional<std::string>>>;
    EXPECT_EQ(picker->asked, (Asked{{"photo", root + "/files/recent"},
                                    {"fit", root + "/files/recent"},
                                    {"screenshot", root + "/files/shots"},
                                    {"photo", root + "/files/recent"},
                                    {"screenshot", root + "/desk"},
                                    {"folder", qlcore::Paths::defaultOut()}}));
}

TEST_F(SourceRoutesTest, PickedFolderAndFitAreGranted) {
    std::string folder = root + "/saves";
    fs::create_directories(folder);
    picker->answer = folder;
    // One pick has three effects: the folder becomes the custom save target, it is stored in the
    // preferences, and files below it are granted, even ones not yet written.
    Reply r = post("/api/pick", {{"kind", "folder"}});
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.json.at("path"), folder);
    EXPECT_EQ(r.json.at("save_to").at("mode"), "custom");
    EXPECT_EQ(r.json.at("save_to").at("dir"), folder);
    EXPECT_EQ(backend->handle("GET", "/api/state", {}, {}).json.at("save_to"), r.json.at("save_to"));
    json prefs = qlcore::Prefs::get();
    EXPECT_EQ(prefs.at("save_mode"), "custom");
    EXPECT_EQ(prefs.at("save_dir"), folder);
    EXPECT_TRUE(backend->access().isGranted(folder + "/any.png"));
    // With a folder chosen once, custom mode is accepted.
    EXPECT_EQ(post("/api/save_to", {{"mode", "custom"}}).status, 200);
    EXPECT_EQ(post("/api/save_to", {{"mode", "photo"}}).json.at("save_to").at("mode"), "photo");
    EXPECT_EQ(qlcore::Prefs::get().at("save_mode"), "photo");

    std::string fit = root + "/elsewhere/p.fit.json";
    writeFile(fit, "{}");
    picker->answer = fit;
    // A fit is granted and its path returned, but the composition does not change: the revision
    // stays 0.
    EXPECT_EQ(post("/api/pick", {{"kind", "fit"}}).json, json({{"path", fit}}));
    EXPECT_TRUE(backend->access().isGranted(fit));
    EXPECT_EQ(backend->compositionRevision(), 0u);
}

TEST_F(SourceRoutesTest, UploadsLandInTheSessionFolderUnderFreshNames) {
    auto uploads = [&] {
        std::vector<std::string> names;
        for (const auto& entry : fs::directory_iterator(backend->sessionDir()))
            if (entry.path().filename().string().starts_with("photo-")) names.push_back(entry.path().filename().string());
        std::sort(names.begin(), names.end());
        return names;
    };
    // Folders in the name are dropped and the same name twice gives two files.
    for (int i = 0; i < 2; ++i) post("/api/upload_b64", {{"role", "photo"}, {"name", "a/b/c.png"}, {"data", "aGVsbG8="}});
    auto names = uploads();
    ASSERT_EQ(names.size(), 2u);
    for (const auto& name : names) {
        // An uppercase UUID stands between the role and the name, which keeps two uploads of the
        // same name apart.
        EXPECT_TRUE(std::regex_match(name, std::regex("photo-[0-9A-F]{8}-[0-9A-F]{4}-[0-9A-F]{4}-[0-9A-F]{4}-[0-9A-F]{12}-c\\.png")))
            << name;
        // The bytes are no picture, yet the file holds them exactly as sent.
        EXPECT_EQ(readFile(backend->sessionDir() + "/" + name), "hello");
    }
    EXPECT_NE(names[0], names[1]);
}

// The routes that make a file the photograph or the screen source.

TEST_F(SourceRoutesTest, UseTakesGrantedAndRecentFiles) {
    std::string photo = png("a/photo.png", 6, 4);
    // png() gives no access by itself; this grant is what lets the next request through.
    backend->access().grant(photo);
    Reply r = post("/api/use", {{"role", "photo"}, {"path", photo}});
    ASSERT_EQ(r.status, 200) << r.json.dump();
    EXPECT_EQ(r.json.at("path"), photo);
    EXPECT_EQ(r.json.at("size"), json({6, 4}));
    EXPECT_TRUE(r.json.at("ref").get<std::string>().starts_with("source-"));
    EXPECT_EQ(backend->stateValue("photo"), json(photo));

    // A later launch may open it again from the recent files without a new grant.
    auto next = std::make_shared<qlcore::Backend>("1.2.3");
    EXPECT_EQ(next->handle("POST", "/api/use", {}, json({{"role", "photo"}, {"path", photo}}).dump()).status, 200);
    // The role is the adopting operation's to refuse.
    Reply role = post("/api/use", {{"role", "fit"}, {"path", photo}});
    EXPECT_EQ(role.status, 400);
    EXPECT_EQ(role.json, json({{"error", "role must be one of photo, screenshot"}}));
}

TEST_F(SourceRoutesTest, DropsMatchByNameNewestFirstAndBySize) {
    std::string older = png("older/shot.png", 8, 8);
    std::string newer = png("newer/shot.png", 2, 2);
    std::string other = png("newer/other.png", 3, 3);
    // shot.png from this second call is the newer one. other.png arrives with it and must not be
    // taken for it.
    backend->noteDrops({older});
    backend->noteDrops({newer, other});
    auto bytes = [](const std::string& p) { return std::int64_t(fs::file_size(p)); };
    // The size rows can tell the two files apart only if their lengths differ.
    ASSERT_NE(bytes(older), bytes(newer));
    struct Case {
        json size;   // null: no "size" key
        // Empty where no drop may match. A size of 0 is compared like a real one and fits neither
        // file, while -1 counts as no size given.
        std::optional<std::string> adopted;
    } cases[] = {
        {nullptr, newer},
        {-1, newer},
        {bytes(older), older},
        {std::to_string(bytes(older)), older},   // a numeric text counts
        {double(bytes(newer)) + 0.7, newer},     // the whole part counts
        {bytes(older) + 1000, std::nullopt},
        {0, std::nullopt},
        {"many", newer},                         // not a number: by name alone
    };
    // The same noted drops serve each row, so a match does not use them up.
    for (const auto& c : cases) {
        json body = {{"role", "screenshot"}, {"name", "shot.png"}};
        if (!c.size.is_null()) body["size"] = c.size;
        Reply r = post("/api/drop", body);
        ASSERT_EQ(r.status, 200) << body.dump() << r.json.dump();
        if (!c.adopted) {
            EXPECT_EQ(r.json, json({{"matched", false}})) << body.dump();
            continue;
        }
        EXPECT_EQ(r.json.at("matched"), true);
        EXPECT_EQ(r.json.at("name"), "shot.png");
        EXPECT_EQ(r.json.at("path"), *c.adopted) << body.dump();
        EXPECT_EQ(backend->stateValue("screenshot"), json(*c.adopted));
    }
}

TEST_F(SourceRoutesTest, UploadIsStoredAndAdopted) {
    std::string local = png("upload/source.png", 5, 7);
    std::string data = encodeBase64(readFile(local));
    // Checks the test's encoder against the library's decoder first, so a later mismatch points at
    // the route.
    ASSERT_EQ(qlcore::decodeBase64(data), readFile(local));
    Reply r = post("/api/upload_b64", {{"role", "photo"}, {"name", "a/b/c.png"}, {"data", data}});
    ASSERT_EQ(r.status, 200) << r.json.dump();
    EXPECT_EQ(r.json.at("name"), "c.png");
    EXPECT_EQ(r.json.at("size"), json({5, 7}));
    std::string stored = r.json.at("path");
    EXPECT_TRUE(stored.starts_with(backend->sessionDir() + "/photo-")) << stored;
    EXPECT_TRUE(stored.ends_with("-c.png")) << stored;
    EXPECT_EQ(readFile(stored), readFile(local));
    EXPECT_EQ(backend->stateValue("photo"), json(stored));
    // Recorded as a recent file, so it stays usable although the session folder is not granted.
    EXPECT_TRUE(backend->access().isGranted(stored));

    Reply again = post("/api/upload_b64", {{"role", "photo"}, {"name", "c.png"}, {"data", data}});
    ASSERT_EQ(again.status, 200);
    EXPECT_NE(again.json.at("path"), stored);   // the same name never overwrites an upload
    EXPECT_EQ(readFile(stored), readFile(local));
}

TEST_F(SourceRoutesTest, PickedSourceIsGrantedAndAdopted) {
    std::string shot = png("chosen/screen.png", 9, 3);
    // Unlike a fit, a picked screenshot is adopted as well as granted, so no separate /api/use has
    // to follow.
    picker->answer = shot;
    Reply r = post("/api/pick", {{"kind", "screenshot"}});
    ASSERT_EQ(r.status, 200) << r.json.dump();
    EXPECT_EQ(r.json.at("path"), shot);
    EXPECT_EQ(r.json.at("video"), false);
    EXPECT_EQ(backend->stateValue("screenshot"), json(shot));
    EXPECT_TRUE(backend->access().isGranted(shot));
}

}  // namespace qltest
