/*
 * Sends GET requests straight to the backend's handle() and checks the status and JSON of each
 * Reply. The state, fixed-answer, export, render and recent-file routes are covered. BackendProbe
 * puts a pending restore, an export state or a render record in place, and the next GET must show
 * it. ReadRoutesTest supplies the backend, and RecentRouteTest adds a history of recorded photos
 * to it.
 */
#include <algorithm>

#include "QLCore/Compositing/Imaging/Image.hpp"
#include "QLCore/Workbench/WorkbenchFixture.hpp"

using nlohmann::json;
using qlcore::BackendProbe;
using qlcore::Reply;

namespace qltest {

namespace {

// The device presets as the page receives them, key-sorted compact JSON, one record a line.
const char* const kPresetRecords[] = {
    R"j({"frac":0.154,"full":"iPhone 17 Pro, iPhone 17, iPhone 16 Pro — 62pt over 402pt","id":"phone-iphone-17pro","label":"iPhone 17 Pro / 17 / 16 Pro","smoothing":0.6,"type":"phone"})j",
    R"j({"frac":0.148,"full":"iPhone Air — 62pt over 420pt","id":"phone-iphone-air","label":"iPhone Air","smoothing":0.6,"type":"phone"})j",
    R"j({"frac":0.141,"full":"iPhone 17 Pro Max, iPhone 16 Pro Max — 62pt over 440pt","id":"phone-iphone-17promax","label":"iPhone 17 Pro Max / 16 Pro Max","smoothing":0.6,"type":"phone"})j",
    R"j({"frac":0.14,"full":"iPhone 16, 15, 15 Pro, 14 Pro — 55pt over 393pt","id":"phone-iphone","label":"iPhone 16 / 15 / 15 Pro / 14 Pro","smoothing":0.6,"type":"phone"})j",
    R"j({"frac":0.128,"full":"iPhone 16 Plus, 15 Plus, 15 Pro Max, 14 Pro Max — 55pt over 430pt","id":"phone-iphone-max","label":"iPhone 15–16 Plus, 14–15 Pro Max","smoothing":0.6,"type":"phone"})j",
    R"j({"frac":0.125,"full":"iPhone 14 Plus, 13 Pro Max, 12 Pro Max — 53.33pt over 428pt","id":"phone-iphone-14plus","label":"iPhone 14 Plus / 12–13 Pro Max","smoothing":0.6,"type":"phone"})j",
    R"j({"frac":0.121,"full":"iPhone 14, 13, 13 Pro, 12, 12 Pro, 16e — 47.33pt over 390pt. The plain 13 is inferred: it shares the 390pt display with the 13 Pro.","id":"phone-iphone-12","label":"iPhone 12–14 / 12–13 Pro / 16e","smoothing":0.6,"type":"phone"})j",
    R"j({"frac":0.117,"full":"iPhone 13 mini, 12 mini — 44pt over 375pt","id":"phone-iphone-mini","label":"iPhone 13 mini / 12 mini","smoothing":0.6,"type":"phone"})j",
    R"j({"frac":0.104,"full":"iPhone 11 Pro, XS, X — 39pt over 375pt","id":"phone-iphone-x","label":"iPhone 11 Pro / XS / X","smoothing":0.6,"type":"phone"})j",
    R"j({"frac":0.1,"full":"iPhone 11, XR — 41.5pt over 414pt","id":"phone-iphone-xr","label":"iPhone 11 / XR","smoothing":0.6,"type":"phone"})j",
    R"j({"frac":0.094,"full":"iPhone 11 Pro Max, XS Max — 39pt over 414pt","id":"phone-iphone-xsmax","label":"iPhone 11 Pro Max / XS Max","smoothing":0.6,"type":"phone"})j",
    R"j({"frac":0,"full":"iPhone SE (2nd/3rd gen), 8, 7 — square display corners, no radius","id":"phone-iphone-se","label":"iPhone SE / 8 / 7","type":"phone"})j",
    R"j({"frac":0.09,"id":"phone-android","label":"Android (typical)","type":"phone"})j",
    R"j({"frac":0.022,"id":"tablet-ipad-pro-11","label":"iPad Pro 11 / Air","smoothing":0.6,"type":"tablet"})j",
    R"j({"frac":0.018,"id":"tablet-ipad-pro-13","label":"iPad Pro 13","smoothing":0.6,"type":"tablet"})j",
    R"j({"frac":0.024,"id":"tablet-ipad-mini","label":"iPad mini","smoothing":0.6,"type":"tablet"})j",
    R"j({"frac":0.008,"id":"laptop-macbook","label":"MacBook Air / Pro","smoothing":0.6,"type":"laptop"})j",
    R"j({"frac":0,"id":"laptop-other","label":"Other laptop (square)","type":"laptop"})j",
    R"j({"frac":0,"id":"desktop","label":"Desktop monitor (square)","type":"desktop"})j",
};

std::string presetsText() {
    std::string text = "[";
    // The text starts as the single character [, so a size above 1 means a record is already there
    // and a comma is due.
    for (const char* record : kPresetRecords) text += std::string(text.size() > 1 ? "," : "") + record;
    return text + "]";
}

// The search moves on by one after each hit, so overlapping hits count too: "aa" occurs twice in
// "aaa".
std::size_t count(const std::string& haystack, const std::string& needle) {
    std::size_t n = 0;
    for (auto at = haystack.find(needle); at != std::string::npos; at = haystack.find(needle, at + 1)) ++n;
    return n;
}

}  // namespace

class ReadRoutesTest : public WorkbenchTest {
protected:
    // The query travels as its own argument and is not parsed from the path, which is why
    // "/api/ping?x=1" in a later test finds no route.
    Reply get(const std::string& path, const qlcore::Query& query = {}) { return backend->handle("GET", path, query, {}); }
    void SetUp() override {
        WorkbenchTest::SetUp();
        backend = makeBackend();
    }
    std::shared_ptr<qlcore::Backend> backend;
};

TEST_F(ReadRoutesTest, StateAfterStartUp) {
    Reply r = get("/api/state");
    ASSERT_EQ(r.status, 200);
    // Unset values are sent as null, not left out; at() throws on a missing key, so presence is
    // checked too.
    for (const char* key : {"photo", "screenshot", "corners", "radius_frac", "device", "output", "grade"})
        EXPECT_TRUE(r.json.at(key).is_null()) << key;
    EXPECT_EQ(r.json.at("fit_frame"), 0);
    EXPECT_EQ(r.json.at("build"), "");
    EXPECT_EQ(r.json.at("host"), "linux");
    EXPECT_EQ(r.json.at("native_pick"), true);
    EXPECT_EQ(r.json.at("version"), "1.2.3");
    EXPECT_EQ(r.json.at("session"), backend->sessionDir());
    EXPECT_EQ(r.json.at("out_dir"), qlcore::Paths::defaultOut());
    EXPECT_EQ(r.json.at("home"), qlcore::Paths::home());
    EXPECT_EQ(r.json.at("save_to").at("project"), qlcore::Paths::defaultOut());
    EXPECT_FALSE(r.json.contains("workbench_restore_pending"));
    EXPECT_FALSE(r.json.contains("workbench_sources"));
    // Eight are the seven nulls above and fit_frame; nine are build, host, native_pick, version,
    // session, out_dir, home, save_to and presets. An extra key fails here, so adding one to the
    // state means changing this sum.
    EXPECT_EQ(r.json.size(), 8u + 9u);

    // The wire text, byte for byte: square corners are the number 0, ranges use the en dash and
    // the point sizes follow an em dash.
    std::string wire = r.data();
    // Compared as text because json equality takes 0 and 0.0 for the same number and cannot see
    // spacing.
    std::string presets = presetsText();
    EXPECT_NE(wire.find("\"presets\":" + presets + ","), std::string::npos) << wire;
    // Two en dashes each in the labels of phone-iphone-max and phone-iphone-12, and one in
    // phone-iphone-14plus. The twelve em dashes are one for each record with a "full" text.
    EXPECT_EQ(count(presets, "\u2013"), 5u);
    EXPECT_EQ(count(presets, "\u2014"), 12u);
    // The comma in the needle keeps fractions such as 0.154 out; the hits are the iPhone SE, the
    // other laptop and the desktop.
    EXPECT_EQ(count(presets, "\"frac\":0,"), 3u);
    EXPECT_EQ(r.json.at("presets").size(), 19u);
}

TEST_F(ReadRoutesTest, RestoreKeysOnlyWhileACheckpointAwaitsAcknowledgement) {
    const json sources = {{"photo", {{"ref", "source-1"}, {"path", "/p.png"}}}};
    BackendProbe::setPendingRestore(*backend, true, sources);
    Reply r = get("/api/state");
    EXPECT_EQ(r.json.at("workbench_restore_pending"), true);
    EXPECT_EQ(r.json.at("workbench_sources"), sources);

    // The sources are still handed over here, so the flag alone decides whether the reply carries
    // the two keys.
    BackendProbe::setPendingRestore(*backend, false, sources);
    r = get("/api/state");
    EXPECT_FALSE(r.json.contains("workbench_restore_pending"));
    EXPECT_FALSE(r.json.contains("workbench_sources"));
}

// Compares whole bodies, so an extra key fails as well as a wrong value. Paths must match exactly:
// a capital letter, a trailing slash or an attached query each lead to 404.
TEST_F(ReadRoutesTest, FixedAnswersAndExactPaths) {
    const json none = {{"status", "none"}};
    const json noRoute = {{"error", "no such route"}};
    struct Case {
        const char* path;
        int status;
        json body;
    } cases[] = {
        {"/api/ping", 200, {{"ok", true}, {"version", "1.2.3"}}},
        {"/api/export/capabilities", 200,
         {{"host", "linux"}, {"images", {"png", "jpeg"}}, {"video", {"h264", "hevc", "prores"}}, {"native_destination", true}}},
        {"/api/job", 200, none},
        {"/api/job/wait", 200, none},
        {"/api/export/status", 200, {{"state", "idle"}, {"cancellable", false}}},
        {"/api/render_status", 200,
         {{"state", "idle"}, {"done", 0}, {"total", 0}, {"output", nullptr}, {"message", nullptr}, {"kind", "render"}}},
        {"/api/State", 404, noRoute},
        {"/api/state/", 404, noRoute},
        {"/api/ping?x=1", 404, noRoute},
    };
    for (const auto& c : cases) {
        Reply r = get(c.path);
        EXPECT_EQ(r.status, c.status) << c.path;
        EXPECT_EQ(r.json, c.body) << c.path;
    }
    // GET routes never read a body.
    EXPECT_EQ(backend->handle("GET", "/api/job", {}, R"({"status": "x"})").json, none);
}

TEST_F(ReadRoutesTest, ExportStatusById) {
    // Without an id the reply describes the current export; the unknown id "old" gets a 400 and
    // not that export's state.
    BackendProbe::setExportState(*backend, "rendering");
    EXPECT_EQ(get("/api/export/status").json.at("state"), "rendering");
    Reply stale = get("/api/export/status", {{"id", "old"}});
    EXPECT_EQ(stale.status, 400);
    EXPECT_EQ(stale.json, json({{"error", "That export is no longer available."}}));
}

TEST_F(ReadRoutesTest, RenderStatusIsACopyOfTheRecord) {
    // The record has no output or message, unlike the idle reply with its six keys, and the route
    // must not fill them in.
    const json running = {{"state", "running"}, {"done", 3}, {"total", 9}, {"kind", "preview"}};
    BackendProbe::setRender(*backend, running);
    EXPECT_EQ(get("/api/render_status").json, running);
}

// Adds 45 small pictures, p0.png to p44.png, to the history. photos keeps them in recording order,
// so photos.back() is the newest.
class RecentRouteTest : public ReadRoutesTest {
protected:
    std::vector<std::string> photos;
    void SetUp() override {
        ReadRoutesTest::SetUp();
        // 45 photos, the last recorded newest; more than the default limit of 40.
        for (int i = 0; i < 45; ++i) {
            std::string p = root + "/pics/p" + std::to_string(i) + ".png";
            fs::create_directories(root + "/pics");
            ASSERT_TRUE(qlcore::saveImage(qlcore::RGBAImage(4, 3, std::uint8_t(i)), p, 0.9));
            qlcore::Recents::record("photo", p);
            photos.push_back(p);
        }
    }
};

// An optional sign followed by digits is read as a number and raised to at least 1, so "0" and
// "-5" both give one item. Other text, such as "1.5" or a number with a space, falls back to 40.
// Numbers beyond 64 bits, of either sign, also give 40 and are not clamped, while "300" gives the
// 45 that exist.
TEST_F(RecentRouteTest, LimitReadsASignAndDigitsOnly) {
    struct Case {
        std::optional<std::string> limit;
        std::size_t items;
    } cases[] = {
        {std::nullopt, 40}, {"", 40},  {"abc", 40},  {"2", 2},   {"+2", 2},   {"002", 2},   {"0", 1},
        {"-5", 1},          {"1.5", 40}, {" 3", 40}, {"3 ", 40}, {"+-3", 40}, {"-", 40},    {"0x3", 40},
        {"300", 45},        {"99999999999999999999", 40}, {"-99999999999999999999", 40},
    };
    for (const auto& c : cases) {
        qlcore::Query query;
        if (c.limit) query["limit"] = *c.limit;
        Reply r = get("/api/recent", query);
        EXPECT_EQ(r.status, 200);
        EXPECT_EQ(r.json.at("items").size(), c.items) << c.limit.value_or("(none)");
        EXPECT_EQ(r.json.at("role"), "photo");
    }
}

TEST_F(RecentRouteTest, ItemsCarryThumbnailsNewestFirst) {
    writeFile(root + "/pics/broken.png", "not an image");
    qlcore::Recents::record("photo", root + "/pics/broken.png");
    Reply r = get("/api/recent", {{"limit", "2"}});
    const json& items = r.json.at("items");
    ASSERT_EQ(items.size(), 2u);
    EXPECT_EQ(items[0].at("path"), root + "/pics/broken.png");
    // A file that cannot be decoded keeps its place in the list and only lacks a thumbnail.
    EXPECT_TRUE(items[0].at("thumb").is_null());
    EXPECT_EQ(items[1].at("path"), photos.back());
    std::string thumb = items[1].at("thumb").get<std::string>();
    EXPECT_TRUE(thumb.starts_with(backend->sessionDir() + "/thumbs/")) << thumb;
    // The source is 4 pixels wide, so the thumbnail was not enlarged.
    EXPECT_EQ(qlcore::loadImage(thumb).width, 4);
    for (const char* key : {"name", "used", "mtime", "bytes", "ext", "folder"}) EXPECT_TRUE(items[1].contains(key)) << key;
}

// SetUp has already recorded 45 photos, so a single item in the screenshot reply shows that they
// do not leak into it.
TEST_F(RecentRouteTest, RolesAreKeptApart) {
    std::string screen = root + "/pics/screen.png";
    ASSERT_TRUE(qlcore::saveImage(qlcore::RGBAImage(5, 5, 9), screen, 0.9));
    qlcore::Recents::record("screenshot", screen);
    Reply shots = get("/api/recent", {{"role", "screenshot"}});
    ASSERT_EQ(shots.json.at("items").size(), 1u);
    EXPECT_EQ(shots.json.at("items")[0].at("path"), screen);
    EXPECT_EQ(shots.json.at("role"), "screenshot");
    // A role without records is no error: the list is empty and the role is echoed.
    Reply other = get("/api/recent", {{"role", "figma"}});
    EXPECT_EQ(other.status, 200);
    EXPECT_EQ(other.json, json({{"items", json::array()}, {"role", "figma"}}));
}

}  // namespace qltest
