// Previews and saves through Backend::handle, composited on the real OpenCL device.
#include <cmath>

#include "QLCore/Compositing/Imaging/Image.hpp"
#include "QLCore/Workbench/Fits.hpp"
#include "QLCore/Workbench/WorkbenchFixture.hpp"

using nlohmann::json;
using qlcore::Reply;

namespace qltest {

namespace {

// A smooth scene with some texture, so the grade has a surround to measure.
qlcore::RGBAImage scene(std::int64_t w, std::int64_t h, int seed) {
    // Four bytes per pixel, with the product formed in 64 bits before the conversion to a size.
    std::vector<std::uint8_t> px(std::size_t(w * h) * 4);
    for (std::int64_t y = 0; y < h; ++y)
        for (std::int64_t x = 0; x < w; ++x) {
            std::uint8_t* p = &px[std::size_t(y * w + x) * 4];
            // Red stays within 60 to 180, green within 50 to 150 and blue below 200, so no
            // conversion to a byte wraps.
            p[0] = std::uint8_t(120 + 60 * std::sin(double(x + seed) * 0.05));
            p[1] = std::uint8_t(100 + 50 * std::cos(double(y) * 0.04));
            // The seed shifts the pattern, so pictures made with different seeds have different
            // pixels.
            p[2] = std::uint8_t((x * 7 + y * 3 + seed) % 200);
            p[3] = 255;
        }
    return qlcore::RGBAImage(w, h, std::move(px), qlcore::sRGB());
}

// Corners of a 100 × 200 screen in the 320 × 240 photo; 10.125 shows the fit file's rounding.
const json kCorners = {{10.125, 20}, {110.125, 20}, {110.125, 220}, {10.125, 220}};

}  // namespace

// Adds real picture files and a project output folder to the shared fixture, so a test can run
// from opening the sources to reading the saved result.
class StillTest : public WorkbenchTest {
protected:
    void SetUp() override {
        WorkbenchTest::SetUp();
        // Points project saves at a folder inside the test's root, where a test can also check
        // that nothing was written.
        setInfo({{"QLReviewOutputRoot", root + "/out"}});
        backend = makeBackend();
    }
    Reply post(const std::string& path, const json& body) { return backend->handle("POST", path, {}, body.dump()); }
    std::string write(const std::string& name, std::int64_t w, std::int64_t h, int seed) {
        std::string p = root + "/files/" + name;
        fs::create_directories(fs::path(p).parent_path());
        EXPECT_TRUE(qlcore::saveImage(scene(w, h, seed), p, 0.95));
        return p;
    }
    // Opens both sources through "/api/use", as the page does after Open….
    void useSources(const std::string& photo, const std::string& screen) {
        // The paths are granted first because the use route is given plain paths, as if a chooser
        // had returned them.
        backend->access().grant(std::vector<std::string>{photo, screen});
        // A failed ASSERT leaves only this helper. The calling test carries on, and its own status
        // checks then fail as well.
        ASSERT_EQ(post("/api/use", {{"role", "photo"}, {"path", photo}}).status, 200);
        ASSERT_EQ(post("/api/use", {{"role", "screenshot"}, {"path", screen}}).status, 200);
    }
    std::shared_ptr<qlcore::Backend> backend;
};

TEST_F(StillTest, SaveWritesTheMockupItsFitAndItsRecord) {
    std::string photo = write("desk/a.jpg", 320, 240, 1);
    std::string screen = write("shots/b.png", 64, 128, 2);
    useSources(photo, screen);
    std::string chosen = root + "/chosen";
    fs::create_directories(chosen);
    // The custom folder lies apart from both sources, so the test can tell where the mockup goes
    // from where the fit goes.
    qlcore::Prefs::set({{"save_mode", "custom"}, {"save_dir", chosen}});

    // 0.19140625 of the 64-pixel-wide picture is a 12.25-pixel radius.
    json body = {{"corners", kCorners}, {"radius_frac", 0.19140625}, {"device", "phone-x"}, {"output_edge", 0}};
    Reply r = post("/api/save", body);
    ASSERT_EQ(r.status, 200) << r.json.dump();
    const json& record = r.json;
    // The name joins the stems of the photo and the screenshot with two underscores.
    std::string output = chosen + "/a__b.png";
    // The fit is written beside the photo and not beside the mockup, which is where a later
    // opening of the photo looks for it.
    std::string fitFile = root + "/files/desk/a.fit.json";
    EXPECT_EQ(record.at("output"), output);
    EXPECT_EQ(record.at("photo"), photo);
    EXPECT_EQ(record.at("screenshot"), screen);
    EXPECT_EQ(record.at("corners"), kCorners);
    EXPECT_EQ(record.at("radius_frac"), 0.19140625);
    EXPECT_EQ(record.at("device"), "phone-x");
    EXPECT_EQ(record.at("engine"), "opencl");
    EXPECT_EQ(record.at("app_version"), "1.2.3");
    EXPECT_EQ(record.at("output_size"), json({320, 240}));   // output_edge 0: the photo's own size
    EXPECT_EQ(record.at("radius_px"), 12.25);
    EXPECT_EQ(record.at("fit_file"), fitFile);
    EXPECT_TRUE(record.at("saved").is_number_float());
    // The request sends none of these settings, yet the record must hold them, so that it
    // describes the whole result.
    for (const char* key : {"corner_radii_frac", "corner_smoothing", "grade", "grain", "reflection", "dof_strength"})
        EXPECT_TRUE(record.contains(key)) << key;

    qlcore::RGBAImage written = qlcore::loadImage(output);
    EXPECT_EQ(written.width, 320);
    // The session keeps the very record that the route answered.
    EXPECT_EQ(readJSON(backend->sessionDir() + "/result.json"), record);
    EXPECT_EQ(readJSON(backend->sessionDir() + "/state.json").at("output"), output);
    EXPECT_EQ(backend->stateValue("device"), json("phone-x"));

    // Computed from the decoded JPEG, since compression changes the pixels and a key of the
    // generated scene would differ.
    std::string key = qlcore::Fits::key(qlcore::loadImage(photo));
    json fit = readJSON(fitFile);
    EXPECT_EQ(fit.at("kind"), "quillory-fit");
    EXPECT_EQ(fit.at("version"), 1);
    // The fit file keeps two decimals and rounds the exact half 10.125 up to 10.13, while the
    // record above keeps the corners as sent.
    EXPECT_EQ(fit.at("corners")[0], json({10.13, 20.0}));
    EXPECT_EQ(fit.at("photo"), json({{"name", "a.jpg"}, {"size", {320, 240}}, {"key", key}}));
    EXPECT_EQ(readJSON(qlcore::Paths::file("fits.json")).at("fits").at(key).at("device"), "phone-x");
    // Both written files become servable, though neither was granted by the test.
    EXPECT_TRUE(backend->mayServe(output));
    EXPECT_TRUE(backend->mayServe(fitFile));

    // Never overwrites: the second save is numbered; a requested edge shrinks it.
    body["output_edge"] = 160;
    // An edge of 160 halves the 320-pixel side, so 240 becomes 120. The sources, and so the base
    // name, are unchanged, which forces the "-2".
    Reply second = post("/api/save", body);
    ASSERT_EQ(second.status, 200) << second.json.dump();
    EXPECT_EQ(second.json.at("output"), chosen + "/a__b-2.png");
    EXPECT_EQ(second.json.at("output_size"), json({160, 120}));

    // Opening the photograph again finds the fit written beside it.
    Reply reopened = post("/api/use", {{"role", "photo"}, {"path", photo}});
    // An exact match shows that the key written into the fit file equals the one computed on
    // reopening.
    EXPECT_EQ(reopened.json.at("remembered").at("match"), "exact");
    EXPECT_EQ(reopened.json.at("remembered").at("device"), "phone-x");
}

TEST_F(StillTest, PreviewsAreNumberedAndOnlyTheLastThreeKept) {
    std::string photo = write("big.png", 2000, 1000, 3);
    std::string screen = write("s.png", 300, 600, 4);
    useSources(photo, screen);
    json body = {{"corners", {{900, 100}, {1200, 100}, {1200, 700}, {900, 700}}}, {"output_edge", 0}};
    std::string session = backend->sessionDir();
    // Four rounds are one more than are kept, so exactly the first file must be gone afterwards.
    for (int n = 1; n <= 4; ++n) {
        std::uint64_t before = backend->compositionRevision();
        Reply r = post("/api/preview", body);
        ASSERT_EQ(r.status, 200) << r.json.dump();
        EXPECT_EQ(r.json.at("path"), session + "/preview-" + std::to_string(n) + ".png");
        // The body names no radius, which here means square corners.
        EXPECT_EQ(r.json.at("radius_px"), 0.0);
        // A preview stores its corners and still counts as a single change.
        EXPECT_EQ(backend->compositionRevision(), before + 1);
    }
    EXPECT_FALSE(fs::exists(session + "/preview-1.png"));
    for (int n : {2, 3, 4}) EXPECT_TRUE(fs::exists(session + "/preview-" + std::to_string(n) + ".png")) << n;
    qlcore::RGBAImage last = qlcore::loadImage(session + "/preview-4.png");
    // The factor is 1600 / 2000 = 0.8, which takes the height from 1000 to 800.
    EXPECT_EQ(last.width, 1600);   // previews are fitted to 1600 whatever the requested edge
    EXPECT_EQ(last.height, 800);
    EXPECT_EQ(backend->stateValue("corners"), body["corners"]);
    // A preview is not a save, so it must not set an output.
    EXPECT_FALSE(backend->stateValue("output"));
}

TEST_F(StillTest, RefusalsChangeNothing) {
    EXPECT_EQ(post("/api/save", json::object()).json, json({{"error", "choose a photo and a screenshot first"}}));
    std::string photo = write("p.png", 320, 240, 5);
    std::string screen = write("s.png", 64, 128, 6);
    // Sets the state directly instead of using the route, so that one source can be present
    // without the other.
    backend->update({{"screenshot", screen}});
    EXPECT_EQ(post("/api/preview", json::object()).json, json({{"error", "choose a photo first"}}));
    // A null removes the screenshot in the same update that sets the photo, leaving just the
    // opposite source missing.
    backend->update({{"screenshot", nullptr}, {"photo", photo}});
    EXPECT_EQ(post("/api/preview", json::object()).json, json({{"error", "choose a screenshot first"}}));
    backend->update({{"screenshot", screen}});

    // Read once both sources are set, so the updates above are not counted against the refused
    // requests.
    std::uint64_t revision = backend->compositionRevision();
    // The edge must be a whole number, so both "large" and 1.5 are refused. The last row puts all
    // four corners on the line y = 0, which encloses no area.
    struct Case {
        const char* path;
        json body;
        std::string error;
    } cases[] = {
        {"/api/preview", json::object(), "corners must be four [x, y] pairs"},
        {"/api/preview", {{"corners", kCorners}, {"output_edge", "large"}}, "Choose a valid output size."},
        {"/api/save", {{"corners", kCorners}, {"output_edge", 1.5}}, "Choose a valid output size."},
        {"/api/save", {{"corners", {{0, 0}, {10, 0}, {20, 0}, {30, 0}}}},
         "degenerate quad (near-zero area) \u2014 check corner order TL,TR,BR,BL"},
    };
    for (const auto& c : cases) {
        Reply r = post(c.path, c.body);
        EXPECT_EQ(r.status, 400) << c.body.dump();
        EXPECT_EQ(r.json.at("error"), c.error) << c.body.dump();
    }
    EXPECT_EQ(backend->compositionRevision(), revision);
    // Not even the folder may be created, so a request has to be checked before the output is
    // prepared.
    EXPECT_FALSE(fs::exists(root + "/out"));
}

TEST_F(StillTest, SaveTargetFallsBackWithAReason) {
    std::string photo = write("desk/p.png", 8, 8, 7);
    std::string aFile = write("plain.png", 8, 8, 8);
    // Never written to disk: the path lies in the data folder, and that alone marks the photo as
    // dropped in.
    std::string upload = qlcore::Paths::root() + "/sessions/x/photo-1-p.png";
    std::string out = root + "/out";
    const std::string fallback = " \u2014 saving to the Quillory folder";
    // The note is null when the folder follows from the mode, and otherwise gives the reason for
    // falling back to the project folder. An unknown mode counts as "project" without a note,
    // while a failed "photo" or "custom" keeps its mode name.
    struct Case {
        json prefs;
        json photo;
        std::string mode, dir;
        json note;
    } cases[] = {
        {json::object(), nullptr, "project", out, nullptr},
        {{{"save_mode", "elsewhere"}}, photo, "project", out, nullptr},
        {{{"save_mode", "photo"}}, photo, "photo", root + "/files/desk", nullptr},
        {{{"save_mode", "photo"}}, upload, "photo", out, "the photo was dropped in, so its folder is unknown" + fallback},
        {{{"save_mode", "photo"}}, nullptr, "photo", out, "the photo was dropped in, so its folder is unknown" + fallback},
        {{{"save_mode", "photo"}}, root + "/gone/p.png", "photo", out, "the photo's folder cannot be written to" + fallback},
        {{{"save_mode", "custom"}, {"save_dir", root + "/files"}}, nullptr, "custom", root + "/files", nullptr},
        {{{"save_mode", "custom"}, {"save_dir", aFile}}, nullptr, "custom", out, "the chosen folder cannot be written to" + fallback},
        {{{"save_mode", "custom"}, {"save_dir", root + "/none"}}, nullptr, "custom", out, "the chosen folder no longer exists" + fallback},
        {{{"save_mode", "custom"}, {"save_dir", 5}}, nullptr, "custom", out, "the chosen folder no longer exists" + fallback},
    };
    for (const auto& c : cases) {
        // Each row starts without a preferences file, so a save_dir set by an earlier row cannot
        // leak into this one.
        fs::remove(qlcore::Paths::file("prefs.json"));
        qlcore::Prefs::set(c.prefs);
        // A null photo clears the one from the row before.
        backend->update({{"photo", c.photo}});
        json target = backend->saveTarget();
        // The chosen folder is echoed as it was stored, even when it is unusable, such as the
        // number 5.
        json custom = c.prefs.contains("save_dir") ? c.prefs["save_dir"] : json(nullptr);
        EXPECT_EQ(target, json({{"mode", c.mode}, {"dir", c.dir}, {"project", out}, {"note", c.note},
                                {"custom", custom}, {"outside_project", false}}))
            << c.prefs.dump() << " " << c.photo.dump();
    }
    // The page sees the same record in the state.
    EXPECT_EQ(backend->handle("GET", "/api/state", {}, {}).json.at("save_to"), backend->saveTarget());
}

}  // namespace qltest
