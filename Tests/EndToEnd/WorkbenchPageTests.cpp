// The workbench page in the real program under Xvfb, driven only through the automation endpoint:
// files reported with "/drop" and then dropped on the page as a user would, pointer and key events
// on the page, and the menu bar's commands through "/menu". What the program wrote is read back
// from its folders. Set QL_E2E_SHOTS to a folder to keep "/snapshot" pictures of the main states.
//
// Each test starts its own program (CTest runs every test in a process of its own), with the
// stand-in line-segment runtime and its model, so that Other Fits runs the model path too.
#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include <zlib.h>

#include <gtest/gtest.h>

#include "QLCore/Compositing/Imaging/Image.hpp"
#include "QLCore/Support/Clips.hpp"
#include "PageHelpers.hpp"
#include "Support/AppDriver.hpp"

using nlohmann::json;
using qltest::AppDriver;
namespace fs = std::filesystem;

namespace {

using namespace e2e;

// A plain wall: nothing that looks like a screen.
qlcore::RGBAImage makeWall() {
    return paint(800, 600, [](std::int64_t x, std::int64_t, std::uint8_t* p) {
        p[0] = std::uint8_t(120 + x * 20 / 800);
        p[1] = 118;
        p[2] = 112;
    });
}

std::string number(double v) {
    char text[32];
    return std::string(text, std::to_chars(text, text + sizeof text, v).ptr);
}

// A number as the page writes it (never read under the test's comma-decimal locale).
double decimal(const std::string& text) {
    std::size_t start = text.find_first_not_of(' ');
    double v = NAN;
    if (start != std::string::npos) std::from_chars(text.data() + start, text.data() + text.size(), v);
    return v;
}

std::string pointer(const char* type, double x, double y) {
    return "{ const s = document.getElementById('stage'); const r = s.getBoundingClientRect(); s.dispatchEvent(new PointerEvent('" +
           std::string(type) + "', { bubbles: true, cancelable: true, pointerId: 1, isPrimary: true, button: 0, buttons: 1, clientX: r.left + " +
           number(x) + ", clientY: r.top + " + number(y) + " })); }";
}

// The newest file below a folder with this name, or empty.
std::string findFile(const std::string& folder, const std::string& name) {
    std::string found;
    std::error_code ec;
    for (auto it = fs::recursive_directory_iterator(folder, ec); it != fs::recursive_directory_iterator(); it.increment(ec)) {
        if (it->path().filename() == name) found = it->path().string();
    }
    return found;
}

class WorkbenchPage : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        AppDriver::Options options;
        options.env = {{"QL_LITERT_LIBRARY_PATH", QL_TEST_FAKE_LITERT_DIR "/libLiteRt-full.so"},
                       {"QL_DETECTION_MODEL", QL_TEST_MLSD_FIXTURE}};
        if (const char* theme = std::getenv("QL_E2E_THEME")) options.env["GTK_THEME"] = theme;
        app_ = std::make_unique<AppDriver>(options);
        if (!app_->started()) return;
        folder_ = app_->folder() + "/files";
        fs::create_directories(folder_);
        qlcore::saveImage(makePhoto(), folder_ + "/desk photo.png", 0.9);
        qlcore::saveImage(makeScreen(), folder_ + "/app screen.png", 0.9);
        qlcore::saveImage(makeWall(), folder_ + "/wall.png", 0.9);
    }
    static void TearDownTestSuite() { app_.reset(); }

    void SetUp() override { ASSERT_TRUE(app_->started()) << app_->log(); }

    AppDriver& app() { return *app_; }
    // The expression's value; a failed evaluation says why on the test's output.
    json page(const std::string& expression) {
        json value = app_->evalValue("return " + expression);
        if (value.is_null() && !app_->lastError().empty())
            std::fprintf(stderr, "evaluation failed: %s\n  of: %s\n", app_->lastError().c_str(), expression.substr(0, 160).c_str());
        return value;
    }
    std::string text(const std::string& id) {
        json v = page("document.getElementById('" + id + "').textContent");
        return v.is_string() ? v.get<std::string>() : "";
    }
    bool visible(const std::string& id) { return page("document.getElementById('" + id + "').getClientRects().length > 0") == true; }
    void click(const std::string& id) {
        app_->evalValue("document.getElementById('" + id + "').click()");
        settle();
    }
    bool waitFor(const std::string& expression, std::chrono::milliseconds timeout = std::chrono::seconds(20)) {
        return app_->waitFor("return " + expression, timeout);
    }
    json items() { return page("window.QLCommands.snapshot().items"); }
    // The page redraws its readouts on the next animation frame after a change.
    void settle() { app_->evalValue("return await new Promise((r) => setTimeout(() => requestAnimationFrame(() => r(1)), 30))"); }
    // A menu command; the page carries it out asynchronously, so one more round trip through the
    // page lets it finish before the test looks.
    bool run(const std::string& id) {
        bool ok = app_->menu(id);
        settle();
        return ok;
    }

    void shot(const std::string& name) {
        const char* dir = std::getenv("QL_E2E_SHOTS");
        if (!dir) return;
        std::string png = app_->snapshotPNG();
        std::ofstream(std::string(dir) + "/" + name + ".png", std::ios::binary) << png;
    }

    // Files as a user drops them on the window: reported to the backend, then dropped on the page.
    void dropFiles(const std::vector<std::string>& paths, const std::string& target = "stage") {
        ASSERT_EQ(app().drop(paths).value("ok", false), true);
        ASSERT_EQ(page("(() => {" + dropScript(paths, target) + "})()"), int(paths.size())) << app().lastError();
    }

    // Both sources on the workbench, and the first search for the screen over.
    void dropSources() {
        dropFiles({folder_ + "/desk photo.png"}, "src-photo");
        dropFiles({folder_ + "/app screen.png"}, "src-screen");
        ASSERT_TRUE(waitFor("document.getElementById('src-photo-name').textContent === 'desk photo.png' && "
                            "document.getElementById('src-screen-name').textContent === 'app screen.png'"))
            << text("status-text");
        ASSERT_TRUE(waitFor("document.getElementById('busy').hidden")) << text("busy-text");
    }

    // An outline to work on: the one found, or one placed by hand. The page's state reaches the
    // native menus a moment after the page has it, so Start Manually waits until they show it.
    void placeOutline() {
        if (!items()["corner0"]["enabled"].get<bool>()) {
            ASSERT_TRUE(menuSoon([&] { return menuEnabled(app(), "manual") == true; }));
            ASSERT_TRUE(run("manual"));
        }
        ASSERT_TRUE(waitFor("window.QLCommands.snapshot().items.corner0.enabled"));
    }

    // Sources in and an outline to work on.
    void withOutline() {
        dropSources();
        placeOutline();
    }

    // The photo point under a stage point, as the status line reports it under the pointer.
    std::pair<double, double> photoAt(double x, double y) {
        app().evalValue(pointer("pointermove", x, y));
        std::string pos = text("status-pos");
        auto comma = pos.find(',');
        if (comma == std::string::npos) return {NAN, NAN};
        return {decimal(pos.substr(0, comma)), decimal(pos.substr(comma + 1))};
    }

    // The selected corner's photo coordinates from the fit readout ("Top Left · 123.4, 56.7").
    std::pair<double, double> selectedCorner() {
        settle();
        std::string r = text("fit-readout");
        auto dot = r.find("· ");
        auto comma = r.find(',', dot);
        if (dot == std::string::npos || comma == std::string::npos) return {NAN, NAN};
        return {decimal(r.substr(dot + 3)), decimal(r.substr(comma + 1))};
    }
    std::pair<double, double> corner(int i) {
        run("corner" + std::to_string(i));
        return selectedCorner();
    }

    static std::unique_ptr<AppDriver> app_;
    static std::string folder_;
};

std::unique_ptr<AppDriver> WorkbenchPage::app_;
std::string WorkbenchPage::folder_;

TEST_F(WorkbenchPage, StartsEmptyWithTheCommandsThatNeedNothing) {
    json it = items();
    ASSERT_TRUE(it.is_object()) << app().lastError();
    EXPECT_EQ(it["openPhoto"]["enabled"], true);
    EXPECT_EQ(it["find"]["enabled"], false);
    EXPECT_EQ(it["save"]["enabled"], false);
    EXPECT_EQ(it["figma"]["enabled"], false);
    EXPECT_EQ(page("document.documentElement.classList.contains('mac-titlebar')"), true);
    EXPECT_TRUE(visible("empty"));
    // The menu bar got the same state: Open Photo… enabled, Find Screen not.
    EXPECT_FALSE(run("find"));
    EXPECT_FALSE(run("figma"));
    shot("1-empty");
}

TEST_F(WorkbenchPage, DroppedPhotoAndScreenComeOnTheWorkbenchAndTheScreenIsFound) {
    dropSources();
    EXPECT_EQ(text("src-photo-meta"), "1200 × 900");
    EXPECT_EQ(text("src-screen-meta"), "300 × 650");
    EXPECT_FALSE(visible("empty"));
    // The photo's thumbnail is read through the page's own file URL.
    EXPECT_EQ(page("document.querySelector('#src-photo-thumb img')?.getAttribute('src')?.startsWith('/file?path=')"), true);
    json it = items();
    EXPECT_EQ(it["manual"]["enabled"], true);
    EXPECT_EQ(it["zoomIn"]["enabled"], true);

    // A photo opened without a fit is searched at once; Find Screen searches again.
    ASSERT_TRUE(run("find"));
    ASSERT_TRUE(waitFor("document.getElementById('busy').hidden"));
    ASSERT_EQ(items()["corner0"]["enabled"], true) << text("status-text");
    const double expected[4][2] = {{kScreenLeft, kScreenTop}, {kScreenRight, kScreenTop}, {kScreenRight, kScreenBottom}, {kScreenLeft, kScreenBottom}};
    for (int i = 0; i < 4; ++i) {
        auto [x, y] = corner(i);
        EXPECT_NEAR(x, expected[i][0], 6) << "corner " << i;
        EXPECT_NEAR(y, expected[i][1], 6) << "corner " << i;
    }
    EXPECT_NE(text("status-text").find("Drag a corner"), std::string::npos) << text("status-text");
    // The composite preview replaces the page's own quick drawing once it arrives.
    EXPECT_TRUE(waitFor("window.QLCommands.snapshot().items.save.enabled"));
    shot("2-fit-found");
}

TEST_F(WorkbenchPage, APhotoWithoutAScreenSaysSoAndOffersTheWaysOn) {
    dropFiles({folder_ + "/wall.png"}, "src-photo");
    ASSERT_TRUE(waitFor("document.getElementById('src-photo-name').textContent === 'wall.png'"));
    ASSERT_TRUE(waitFor("document.getElementById('busy').hidden"));
    EXPECT_EQ(items()["corner0"]["enabled"], false);
    EXPECT_TRUE(visible("toast"));
    // The finder's reason, and the ways on from here.
    std::string said = text("toast-text");
    EXPECT_NE(said.find("Start Manually"), std::string::npos) << said;
    EXPECT_EQ(said, text("status-text"));
    EXPECT_NE(page("document.getElementById('status-text').className"), "error") << said;
    shot("3-nothing-found");
}

TEST_F(WorkbenchPage, OtherFitsAreOutlinesToPickFrom) {
    dropSources();
    ASSERT_TRUE(run("other"));
    ASSERT_TRUE(waitFor("window.QLCommands.snapshot().items.other.checked")) << text("status-text");
    ASSERT_TRUE(waitFor("document.getElementById('busy').hidden"));
    waitFor("document.querySelectorAll('#mode-choices button').length > 0");
    int choices = page("document.querySelectorAll('#mode-choices button').length").get<int>();
    ASSERT_GE(choices, 1) << text("mode-text") << " / " << text("status-text") << " / " << text("toast-text");
    EXPECT_LE(choices, 3);
    shot("4-other-fits");
    app().evalValue("document.querySelector('#mode-choices button').click()");
    EXPECT_EQ(items()["other"]["checked"], false);
    EXPECT_NE(text("status-text").find("Using fit 1"), std::string::npos) << text("status-text");
    auto [x, y] = corner(0);
    EXPECT_NEAR(x, kScreenLeft, 20);
    EXPECT_NEAR(y, kScreenTop, 20);
}

TEST_F(WorkbenchPage, ACornerDraggedWithThePointerMovesAndUndoes) {
    withOutline();
    ASSERT_TRUE(run("corner0"));
    auto [cx, cy] = selectedCorner();
    ASSERT_FALSE(std::isnan(cx)) << text("fit-readout");

    // The stage-to-photo mapping, from what the page reports under the pointer.
    auto a = photoAt(100, 100), b = photoAt(500, 400);
    double scale = 400.0 / (b.first - a.first);
    ASSERT_GT(scale, 0.05);
    double sx = 100 + (cx - a.first) * scale, sy = 100 + (cy - a.second) * scale;

    app().evalValue(pointer("pointerdown", sx, sy));
    app().evalValue(pointer("pointermove", sx + 20, sy + 10));
    app().evalValue(pointer("pointermove", sx + 60, sy + 30));
    app().evalValue(pointer("pointerup", sx + 60, sy + 30));
    auto [mx, my] = selectedCorner();
    EXPECT_NEAR(mx - cx, 60 / scale, 2.0);
    EXPECT_NEAR(my - cy, 30 / scale, 2.0);

    // One drag is one step of Undo Fit Change, from the menu bar.
    ASSERT_TRUE(run("undo"));
    auto [ux, uy] = selectedCorner();
    EXPECT_NEAR(ux, cx, 1e-6);
    EXPECT_NEAR(uy, cy, 1e-6);
    ASSERT_TRUE(run("redo"));
    EXPECT_NEAR(selectedCorner().first, mx, 1e-6);
    EXPECT_FALSE(run("redo")) << "nothing left to redo";
}

TEST_F(WorkbenchPage, KeysAndMenuMovesNudgeTheSelection) {
    withOutline();
    ASSERT_TRUE(run("corner2"));
    auto [x0, y0] = selectedCorner();
    struct Move {
        const char* id;
        double dx, dy;
    };
    const Move moves[] = {{"moveLeft1", -1, 0}, {"moveRight1", 1, 0}, {"moveUp1", 0, -1}, {"moveDown1", 0, 1},
                          {"moveLeft10", -10, 0}, {"moveRight10", 10, 0}, {"moveUp10", 0, -10}, {"moveDown10", 0, 10}};
    for (const Move& m : moves) {
        auto [bx, by] = selectedCorner();
        ASSERT_TRUE(run(m.id)) << m.id;
        auto [ax, ay] = selectedCorner();
        EXPECT_NEAR(ax - bx, m.dx, 1e-6) << m.id;
        EXPECT_NEAR(ay - by, m.dy, 1e-6) << m.id;
    }
    auto [x1, y1] = selectedCorner();
    EXPECT_NEAR(x1 - x0, 0, 1e-6);
    EXPECT_NEAR(y1 - y0, 0, 1e-6);
    // The page's own keys: an arrow moves 1 pixel, with Shift 10. Selecting the corner again starts
    // a new step; nudges of one corner in quick succession are then one step back.
    ASSERT_TRUE(run("corner2"));
    app().evalValue("document.getElementById('stage').focus(); window.dispatchEvent(new KeyboardEvent('keydown', { key: 'ArrowDown', shiftKey: true })); "
                    "window.dispatchEvent(new KeyboardEvent('keydown', { key: 'ArrowLeft' }))");
    auto [x2, y2] = selectedCorner();
    EXPECT_NEAR(x2 - x1, -1, 1e-6);
    EXPECT_NEAR(y2 - y1, 10, 1e-6);
    ASSERT_TRUE(run("undo"));
    EXPECT_NEAR(selectedCorner().first, x1, 1e-6);
    EXPECT_NEAR(selectedCorner().second, y1, 1e-6);

    // With an edge selected, a move shifts both of its corners.
    ASSERT_TRUE(run("nextEdge"));
    EXPECT_EQ(text("fit-readout").rfind("Top Edge", 0), 0u) << text("fit-readout");
    auto before = corner(1);
    ASSERT_TRUE(run("nextEdge"));
    ASSERT_TRUE(run("nextEdge"));   // the right edge
    EXPECT_EQ(text("fit-readout").rfind("Right Edge", 0), 0u) << text("fit-readout");
    ASSERT_TRUE(run("moveRight10"));
    EXPECT_NEAR(corner(1).first - before.first, 10, 1e-6);
}

// A setting changed in the sidebar goes into the saved mockup, its fit file and its record.
TEST_F(WorkbenchPage, SavesTheMockupWithItsSettingsFitAndRecord) {
    withOutline();
    // Choosing a device sets its corner radius.
    json r = page("(() => { const s = document.getElementById('device'); s.value = 'phone-iphone-17pro'; s.dispatchEvent(new Event('change')); "
                  "return document.getElementById('radius').value; })()");
    ASSERT_TRUE(r.is_string()) << app().lastError();
    EXPECT_NEAR(decimal(r.get<std::string>()), 0.154, 1e-9);
    // A switch in the page and the same command from the menu bar agree.
    bool before = page("document.getElementById('t-emissive').checked") == true;
    click("t-emissive");
    EXPECT_EQ(page("document.getElementById('t-emissive').checked"), !before);
    EXPECT_EQ(items()["emissive"]["checked"], !before);
    ASSERT_TRUE(run("emissive"));
    EXPECT_EQ(page("document.getElementById('t-emissive').checked"), before);
    EXPECT_EQ(items()["reveal"]["enabled"], false);

    std::vector<std::pair<double, double>> quad;
    for (int i = 0; i < 4; ++i) quad.push_back(corner(i));
    click("b-save");
    ASSERT_TRUE(waitFor("!document.getElementById('out-note').hidden", std::chrono::seconds(60))) << text("status-text");
    EXPECT_EQ(text("status-text"), "Saved desk photo__app screen.png (1200 × 900).");
    EXPECT_EQ(items()["reveal"]["enabled"], true);
    EXPECT_TRUE(run("reveal"));
    EXPECT_NE(page("document.getElementById('status-text').className"), "error") << text("status-text");
    shot("5-saved");

    std::string output = app().outDir() + "/desk photo__app screen.png";
    ASSERT_TRUE(fs::exists(output)) << text("out-note");
    qlcore::RGBAImage saved = qlcore::loadImage(output);
    ASSERT_EQ(saved.width, 1200);
    ASSERT_EQ(saved.height, 900);
    auto at = [&](int x, int y) { return saved.data() + (std::int64_t(y) * saved.width + x) * 4; };
    // Outside the screen the photo is untouched; inside it shows the bright screenshot.
    const std::uint8_t* wall = at(100, 450);
    EXPECT_EQ(int(wall[0]), 150 - 450 * 60 / 900 + 12);
    EXPECT_EQ(int(wall[2]), 150 - 450 * 60 / 900);
    const std::uint8_t* inside = at(600, 450);
    EXPECT_GT(int(inside[0]) + inside[1] + inside[2], 3 * 90) << "the screen shows the screenshot";

    std::string recordPath = findFile(app().dataDir(), "result.json");
    ASSERT_FALSE(recordPath.empty());
    json record = json::parse(std::ifstream(recordPath), nullptr, false);
    EXPECT_EQ(record["output"], output);
    EXPECT_EQ(record["photo"], folder_ + "/desk photo.png");
    EXPECT_EQ(record["screenshot"], folder_ + "/app screen.png");
    EXPECT_EQ(record["device"], "phone-iphone-17pro");
    EXPECT_EQ(record["radius_frac"], 0.154);
    EXPECT_EQ(record["output_size"], json::array({1200, 900}));
    ASSERT_EQ(record["corners"].size(), 4u);
    for (int i = 0; i < 4; ++i) {
        EXPECT_NEAR(record["corners"][i][0].get<double>(), quad[i].first, 0.051) << i;
        EXPECT_NEAR(record["corners"][i][1].get<double>(), quad[i].second, 0.051) << i;
    }
    ASSERT_TRUE(record["fit_file"].is_string());
    json fit = json::parse(std::ifstream(record["fit_file"].get<std::string>()), nullptr, false);
    EXPECT_EQ(fit["kind"], "quillory-fit");
    EXPECT_EQ(fit["device"], "phone-iphone-17pro");
    EXPECT_EQ(fit["photo"]["name"], "desk photo.png");
}

// A recording as the screen: the fitting frame, live play, a rendered preview, and the full render
// to the save folder with its progress.
TEST_F(WorkbenchPage, AScreenRecordingRendersToDoneWithItsProgress) {
    std::string clip = folder_ + "/screen recording.mp4";
    makeRecording(clip);
    dropFiles({folder_ + "/desk photo.png"}, "src-photo");
    dropFiles({clip});
    ASSERT_TRUE(waitFor("document.getElementById('src-screen-name').textContent === 'screen recording.mp4'")) << text("status-text");
    ASSERT_TRUE(waitFor("document.getElementById('busy').hidden"));
    EXPECT_EQ(text("src-screen-meta"), "150 × 324 · 72 frames · 24 fps");
    EXPECT_TRUE(visible("frame-field"));
    placeOutline();

    // The fitting frame follows the slider.
    app().evalValue("const f = document.getElementById('fit-frame'); f.value = '36'; f.dispatchEvent(new Event('input'))");
    settle();
    EXPECT_EQ(text("fit-frame-out"), "36 · 0:01.50");
    ASSERT_TRUE(run("live"));
    EXPECT_EQ(items()["live"]["title"], "Pause Live Video");
    ASSERT_TRUE(run("live"));
    EXPECT_EQ(items()["live"]["title"], "Play Live Video");

    // Every value the progress bar takes, as the page sets it.
    app().evalValue("window.__progress = []; const p = document.getElementById('job-progress'); "
                    "new MutationObserver(() => window.__progress.push([p.value, document.getElementById('job-text').textContent]))"
                    ".observe(p, { attributes: true, attributeFilter: ['value'] })");
    ASSERT_TRUE(run("preview"));
    ASSERT_TRUE(waitFor("document.getElementById('dlg-video').open", std::chrono::seconds(60))) << text("status-text");
    EXPECT_EQ(page("document.getElementById('preview-video').getAttribute('src').startsWith('/file?path=')"), true);
    app().evalValue("document.getElementById('dlg-video').close(); window.__progress = []");

    click("b-save");
    ASSERT_TRUE(waitFor("!document.getElementById('job').hidden"));
    shot("6-render-running");
    ASSERT_TRUE(waitFor("!document.getElementById('out-note').hidden", std::chrono::seconds(120))) << text("status-text");
    EXPECT_EQ(text("status-text"), "Saved desk photo__screen recording.mp4.");
    EXPECT_FALSE(visible("job"));
    json seen = page("window.__progress");
    ASSERT_TRUE(seen.is_array());
    // The bar moved: it took values strictly between empty and full, never going back.
    int between = 0;
    double last = 0;
    for (const json& s : seen) {
        double v = s[0].get<double>();
        EXPECT_GE(v, last - 1e-9) << s;
        last = v;
        if (v > 0 && v < 1) {
            ++between;
            EXPECT_NE(s[1].get<std::string>().find(" of 72 frames"), std::string::npos) << s;
        }
    }
    EXPECT_GE(between, 1) << seen;

    std::string output = app().outDir() + "/desk photo__screen recording.mp4";
    ASSERT_TRUE(fs::exists(output));
    json record = json::parse(std::ifstream(findFile(app().dataDir(), "result.json")), nullptr, false);
    EXPECT_EQ(record["output"], output);
    EXPECT_EQ(record["video"], true);
    EXPECT_EQ(record["fit_frame"], 36);
    EXPECT_EQ(record["frames"], 72);
    json probe = qltest::ffprobe(output);
    ASSERT_FALSE(probe["streams"].empty());
    EXPECT_EQ(probe["streams"][0]["width"], 1200);
    EXPECT_EQ(probe["streams"][0]["height"], 900);
}

// Every command the menu bar can reach does what its title says. Each row runs the command, checks
// what it changed, and puts things back when a later row needs them. The rows are split over a few
// programs so that none runs for long: a long run of page commands in one window can still stop its
// process in a JavaScriptCore collection (the main thread waits for heap access while the collector
// waits to suspend a thread), after which every request times out.
struct CommandCase {
    const char* id;
    const char* check;   // true after the command
    const char* undo;    // a command that puts things back, or null
};

class MenuCommands : public WorkbenchPage {
protected:
    void runTable(std::initializer_list<CommandCase> cases) {
        withOutline();
        ASSERT_TRUE(run("corner0"));
        for (const CommandCase& c : cases) {
            app().evalValue("window.__z = document.getElementById('b-zoom').textContent; window.__r = document.getElementById('fit-readout').textContent; "
                            "window.__fit = window.__fit || window.__z; window.__t = Object.fromEntries(['radius', 'realism', 'emissive', 'dof'].map((t) => "
                            "[t, document.getElementById('t-' + t).checked])); document.querySelectorAll('dialog[open]').forEach((d) => d.close()); "
                            "document.querySelectorAll('.panel.flash').forEach((p) => p.classList.remove('flash'))");
            // The native menus show the page's state a moment after the page has it.
            ASSERT_TRUE(menuSoon([&] { return menuEnabled(app(), c.id) == true; })) << c.id;
            ASSERT_TRUE(run(c.id)) << c.id;
            EXPECT_TRUE(waitFor(c.check, std::chrono::seconds(3))) << c.id;
            shot(std::string("cmd-") + c.id);
            if (c.undo) {
                ASSERT_TRUE(run(c.undo)) << c.undo;
            }
        }
        app().evalValue("document.querySelectorAll('dialog[open]').forEach((d) => d.close())");
    }
};

TEST_F(MenuCommands, ViewZoomSidebarAndEdgeView) {
    runTable({
        {"zoomIn", "parseInt(document.getElementById('b-zoom').textContent) > parseInt(window.__z)", nullptr},
        {"fitView", "document.getElementById('b-zoom').textContent === window.__fit", nullptr},
        {"zoomOut", "parseInt(document.getElementById('b-zoom').textContent) < parseInt(window.__z)", "fitView"},
        {"actualSize", "document.getElementById('b-zoom').textContent === '100%'", "fitView"},
        {"sidebar", "document.getElementById('app').classList.contains('sidebar-hidden') && "
                    "window.QLCommands.snapshot().items.sidebar.title === 'Show Settings Sidebar'", "sidebar"},
        {"edgeFloat", "!document.getElementById('edge-float').hidden && window.QLCommands.snapshot().items.edgeFloat.checked", nullptr},
        {"edgeIn", "document.getElementById('edge-zoom').textContent === '8×'", "edgeOut"},
        {"edgeOut", "document.getElementById('edge-zoom').textContent === '2×'", "edgeIn"},
        {"contrast", "window.QLCommands.snapshot().items.contrast.checked", "contrast"},
        {"edgeDock", "!document.getElementById('edge-dock').hidden && document.getElementById('edge-float').hidden", "edgeDock"},
        {"edgeFloat", "document.getElementById('edge-float').hidden && document.getElementById('edge-dock').hidden", nullptr},
    });
}

TEST_F(MenuCommands, FitToolsSelectionAndRotation) {
    runTable({
        {"point", "document.getElementById('stage').classList.contains('point') && !document.getElementById('mode-bar').hidden", "point"},
        {"measure", "document.getElementById('stage').classList.contains('measure')", "measure"},
        {"nextEdge", "document.getElementById('fit-readout').textContent.startsWith('Top Edge')", nullptr},
        {"corner0", "document.getElementById('fit-readout').textContent.startsWith('Top Left')", nullptr},
        {"corner1", "document.getElementById('fit-readout').textContent.startsWith('Top Right')", nullptr},
        {"corner2", "document.getElementById('fit-readout').textContent.startsWith('Bottom Right')", nullptr},
        {"corner3", "document.getElementById('fit-readout').textContent.startsWith('Bottom Left')", nullptr},
        {"rotateCW", "document.getElementById('fit-readout').textContent !== window.__r && window.QLCommands.snapshot().items.undo.enabled", "rotateCCW"},
        {"rotateCCW", "document.getElementById('fit-readout').textContent !== window.__r", "rotateCW"},
        {"manual", "document.getElementById('fit-readout').textContent.startsWith('Top Left')", "undo"},
    });
    // Cancel is possible only while a search runs; a still screen has no video to play.
    for (const char* id : {"cancelSearch", "figma", "live", "preview"}) EXPECT_FALSE(run(id)) << id;
}

TEST_F(MenuCommands, LookSwitchesSettingsAndHelp) {
    runTable({
        {"radius", "document.getElementById('t-radius').checked !== window.__t.radius", "radius"},
        {"realism", "document.getElementById('t-realism').checked !== window.__t.realism", "realism"},
        {"emissive", "document.getElementById('t-emissive').checked !== window.__t.emissive", "emissive"},
        {"dof", "document.getElementById('t-dof').checked !== window.__t.dof", "dof"},
        {"radiusSettings", "document.getElementById('p-radius').classList.contains('flash')", nullptr},
        {"realismSettings", "document.getElementById('p-realism').classList.contains('flash')", nullptr},
        {"emissiveSettings", "document.getElementById('p-emissive').classList.contains('flash')", nullptr},
        {"dofSettings", "document.getElementById('p-dof').classList.contains('flash')", nullptr},
        {"shortcuts", "document.getElementById('dlg-shortcuts').open && document.querySelectorAll('#shortcut-table tr').length > 5", nullptr},
        {"help", "document.getElementById('dlg-help').open", nullptr},
        {"support", "document.getElementById('dlg-support').open && document.getElementById('support-details').value.includes('Session folder: /')", nullptr},
    });
}

// Recent files bring a source back after it was removed.
TEST_F(MenuCommands, RecentFilesBringASourceBack) {
    dropSources();
    click("src-photo-clear");
    ASSERT_TRUE(waitFor("document.getElementById('src-photo-name').textContent === 'No photo'"));
    ASSERT_TRUE(menuSoon([&] { return menuEnabled(app(), "recent.photo.0") == true; }));
    ASSERT_TRUE(run("recent.photo.0"));
    EXPECT_TRUE(waitFor("document.getElementById('src-photo-name').textContent === 'desk photo.png'"));
    click("src-screen-clear");
    ASSERT_TRUE(waitFor("document.getElementById('src-screen-name').textContent === 'No screen'"));
    ASSERT_TRUE(menuSoon([&] { return menuEnabled(app(), "recent.screenshot.0") == true; }));
    ASSERT_TRUE(run("recent.screenshot.0"));
    EXPECT_TRUE(waitFor("document.getElementById('src-screen-name').textContent === 'app screen.png'"));
    EXPECT_FALSE(run("recent.photo.7")) << "no such recent photo";
}

bool panelUp(AppDriver& app) {
    return menuSoon([&] { return menuEnabled(app, "openPhoto") == false; });
}

// The commands that open a native panel: while it is up the menu bar disables every page command,
// though the page itself still offers them. The panel cannot be answered from here, so each runs in
// a program of its own.
TEST(WorkbenchPanels, OpenCommandsRaiseTheirPanel) {
    for (const char* id : {"openPhoto", "openScreen"}) {
        AppDriver app;
        ASSERT_TRUE(app.started()) << app.log();
        ASSERT_TRUE(app.menu(id)) << id;
        EXPECT_TRUE(panelUp(app)) << id << ": the panel did not come up";
        EXPECT_EQ(app.evalValue("return window.QLCommands.snapshot().items.openPhoto.enabled"), true) << id;
    }
}

TEST_F(WorkbenchPage, ExportAsksWhereToWrite) {
    withOutline();
    ASSERT_TRUE(run("save"));
    EXPECT_TRUE(panelUp(app())) << text("status-text");
    EXPECT_EQ(text("busy-text"), "Choose where to export…");
    EXPECT_EQ(text("status-text"), "Exporting…") << "the last job's words are gone";
    EXPECT_TRUE(visible("job"));
    EXPECT_EQ(items()["save"]["enabled"], false) << "one export at a time";
}


// Save writes a PNG whatever the export format says, says so on its button, and a second click
// while it runs writes nothing more.
TEST_F(WorkbenchPage, SaveWritesWhatItSaysOnceWhateverTheExportFormat) {
    withOutline();
    ASSERT_TRUE(waitFor("window.QLCommands.snapshot().items.save.enabled"));
    EXPECT_EQ(page("document.querySelector('#b-save .lbl').textContent"), "Save PNG");
    EXPECT_EQ(text("b-save2"), "Save PNG");
    EXPECT_NE(text("save-what").find("Save writes a PNG"), std::string::npos) << text("save-what");
    app().evalValue("const f = document.getElementById('format'); f.value = 'image:jpeg'; f.dispatchEvent(new Event('change'))");
    ASSERT_EQ(page("document.getElementById('format').value"), "image:jpeg");

    ASSERT_TRUE(waitFor("!document.getElementById('b-save').disabled"));
    json offAtOnce = page("(() => { const b = document.getElementById('b-save'); b.click(); const off = b.disabled && "
                          "document.getElementById('b-save2').disabled; b.click(); document.getElementById('b-save2').click(); return off; })()");
    EXPECT_EQ(offAtOnce, true);
    ASSERT_TRUE(waitFor("!document.getElementById('out-note').hidden", std::chrono::seconds(60))) << text("status-text");
    EXPECT_EQ(text("status-text"), "Saved desk photo__app screen.png (1200 × 900).");
    ASSERT_TRUE(waitFor("!document.getElementById('b-save').disabled"));
    std::vector<std::string> written;
    for (const auto& e : fs::directory_iterator(app().outDir())) written.push_back(e.path().filename().string());
    EXPECT_EQ(written, std::vector<std::string>{"desk photo__app screen.png"});
}

// A PNG header that claims a size and ends there.
std::string pngClaiming(std::uint32_t w, std::uint32_t h) {
    auto be = [](std::string& out, std::uint32_t v) {
        for (int shift = 24; shift >= 0; shift -= 8) out.push_back(char((v >> shift) & 0xff));
    };
    std::string body = "IHDR";
    be(body, w);
    be(body, h);
    body += std::string("\x08\x06\x00\x00\x00", 5);
    std::string png = "\x89PNG\r\n\x1a\n";
    be(png, 13);
    png += body;
    be(png, std::uint32_t(crc32(0, reinterpret_cast<const Bytef*>(body.data()), uInt(body.size()))));
    // An empty data chunk: decoders read the header up to the first one.
    std::string data = "IDAT";
    be(png, 0);
    png += data;
    be(png, std::uint32_t(crc32(0, reinterpret_cast<const Bytef*>(data.data()), uInt(data.size()))));
    std::string end = "IEND";
    be(png, 0);
    png += end;
    be(png, std::uint32_t(crc32(0, reinterpret_cast<const Bytef*>(end.data()), uInt(end.size()))));
    return png;
}

// Files the program cannot use, dropped as a user would: each says what is wrong and what can be
// used instead, as an alert and on the status line.
TEST_F(WorkbenchPage, BadFilesSayWhatCanBeUsed) {
    const std::string dir = app().folder() + "/bad";
    fs::create_directories(dir + "/holiday shots");
    std::ofstream(dir + "/empty.mp4", std::ios::binary).flush();
    {
        std::ofstream broken(dir + "/broken.mov", std::ios::binary);
        for (int i = 0; i < 5000; ++i) broken.put(char((i * 7919) & 0xff));
    }
    std::ofstream(dir + "/notes.png", std::ios::binary) << "not a picture at all";
    std::ofstream(dir + "/huge.png", std::ios::binary) << pngClaiming(60000, 60000);
    const std::string video = "That file can’t be read as a video. Choose an MP4, MOV, Matroska, WebM or AVI file.";
    struct Case {
        std::string file, target, said;
    } cases[] = {
        {"empty.mp4", "src-screen", video},
        {"broken.mov", "src-screen", video},
        {"holiday shots", "stage",
         "“holiday shots” is a folder, and Quillory can’t use a folder. Drop the photo or the screen’s file itself."},
        {"notes.png", "src-photo", "That file can’t be read as an image. Choose a PNG, JPEG, HEIC, AVIF, WebP or TIFF file."},
        {"huge.png", "src-photo",
         "This image is too large: 60,000 × 60,000 pixels is more than the 268,435,456 pixels Quillory supports. Scale it down and open it again."},
    };
    for (const Case& c : cases) {
        app().evalValue("document.getElementById('toast').hidden = true; document.getElementById('status-text').textContent = ''");
        dropFiles({dir + "/" + c.file}, c.target);
        EXPECT_TRUE(waitFor("!document.getElementById('toast').hidden && document.getElementById('busy').hidden")) << c.file;
        EXPECT_EQ(text("toast-text"), c.said) << c.file;
        EXPECT_EQ(text("status-text"), c.said) << c.file;
        EXPECT_EQ(page("document.getElementById('status-text').className"), "error") << c.file;
    }
    EXPECT_EQ(text("src-photo-name"), "No photo");
    EXPECT_EQ(text("src-screen-name"), "No screen");
}

// Overwrites the bytes of the audio packets in the middle of a clip (from ffprobe's list of them).
void damageAudioMidFile(const std::string& path) {
    std::string command = "ffprobe -v error -select_streams a -show_entries packet=pos,size -of default=nw=1 '" + path + "'";
    std::vector<std::pair<long, long>> packets;   // (position, size)
    if (FILE* out = ::popen(command.c_str(), "r")) {
        char line[128];
        long size = -1;
        while (std::fgets(line, sizeof line, out)) {
            long value = 0;
            if (std::sscanf(line, "size=%ld", &value) == 1) size = value;
            else if (std::sscanf(line, "pos=%ld", &value) == 1 && size > 0) packets.emplace_back(value, size);
        }
        ::pclose(out);
    }
    ASSERT_GT(packets.size(), 30u) << command;
    std::fstream file(path, std::ios::in | std::ios::out | std::ios::binary);
    for (std::size_t i = packets.size() / 3; i < packets.size() * 2 / 3; ++i) {
        file.seekp(packets[i].first);
        for (long k = 0; k < packets[i].second; ++k) file.put(char(0xff));
    }
}

// Two renders in a row: the second one's progress replaces the first one's words, and a render
// that stops on damaged audio is shown as every failure is, not just on the status line.
TEST_F(WorkbenchPage, ARenderThatFailsSaysSoAndNoOldWordsStay) {
    qltest::ClipSpec shape;
    shape.width = 150;
    shape.height = 324;
    shape.frames = 96;
    shape.audio = true;
    const std::string good = folder_ + "/with sound.mp4", bad = folder_ + "/damaged sound.mp4";
    qltest::makeClip(good, shape);
    qltest::makeClip(bad, shape);
    damageAudioMidFile(bad);
    dropFiles({folder_ + "/desk photo.png"}, "src-photo");
    ASSERT_TRUE(waitFor("document.getElementById('src-photo-name').textContent === 'desk photo.png' && document.getElementById('busy').hidden"));
    placeOutline();
    dropFiles({good});
    ASSERT_TRUE(waitFor("document.getElementById('src-screen-name').textContent === 'with sound.mp4' && document.getElementById('busy').hidden"))
        << text("src-screen-name") << " / " << text("busy-text") << " / " << text("status-text");
    EXPECT_EQ(page("document.querySelector('#b-save .lbl').textContent"), "Save MP4");
    click("b-save");
    ASSERT_TRUE(waitFor("!document.getElementById('out-note').hidden", std::chrono::seconds(120))) << text("status-text");
    EXPECT_EQ(text("status-text"), "Saved desk photo__with sound.mp4.");

    dropFiles({bad});
    ASSERT_TRUE(waitFor("document.getElementById('src-screen-name').textContent === 'damaged sound.mp4' && document.getElementById('busy').hidden"));
    app().evalValue("window.__said = []; const s = document.getElementById('status-text'); "
                    "new MutationObserver(() => window.__said.push(s.textContent)).observe(s, { childList: true, characterData: true, subtree: true })");
    click("b-save");
    ASSERT_TRUE(waitFor("document.getElementById('job').hidden && !document.getElementById('b-save').disabled", std::chrono::seconds(120)))
        << text("status-text");
    json said = page("window.__said");
    ASSERT_TRUE(said.is_array() && !said.empty());
    EXPECT_EQ(said[0], "Rendering video…") << said;
    EXPECT_EQ(page("document.getElementById('status-text').className"), "error") << text("status-text");
    EXPECT_TRUE(visible("toast")) << text("status-text");
    EXPECT_EQ(text("toast-text"), text("status-text"));
    EXPECT_EQ(text("toast-text"), "The recording’s sound can’t be read part of the way through, so the render stopped. "
                                  "Repair or export the recording again, then render it.");
    EXPECT_FALSE(fs::exists(app().outDir() + "/desk photo__damaged sound.mp4"));
}

// A recording chosen from the recent files is drawn into the outline at once, from its first
// frame, while its composite preview is still to come (the page's video element may never manage
// to decode the clip).
TEST_F(WorkbenchPage, ARecentRecordingIsDrawnAtOnce) {
    qltest::ClipSpec shape;
    shape.width = 150;
    shape.height = 324;
    shape.frames = 24;
    const std::string clip = folder_ + "/recent clip.mp4";
    qltest::makeClip(clip, shape);
    withOutline();
    dropFiles({clip});
    ASSERT_TRUE(waitFor("document.getElementById('src-screen-name').textContent === 'recent clip.mp4' && document.getElementById('busy').hidden"));
    click("src-screen-clear");
    ASSERT_TRUE(waitFor("document.getElementById('src-screen-name').textContent === 'No screen'"));
    ASSERT_TRUE(menuSoon([&] { return menuEnabled(app(), "recent.screenshot.0") == true; }));
    ASSERT_TRUE(run("recent.screenshot.0"));
    ASSERT_TRUE(waitFor("document.getElementById('src-screen-name').textContent === 'recent clip.mp4'"));
    ASSERT_TRUE(waitFor("document.getElementById('live-img').dataset.ready === '1'")) << "no stand-in picture";

    // The page's own drawing shows while a corner is held: the outline's middle shows frame 0.
    std::pair<double, double> q[4];
    for (int i = 0; i < 4; ++i) q[i] = corner(i);
    const double mx = (q[0].first + q[1].first + q[2].first + q[3].first) / 4, my = (q[0].second + q[1].second + q[2].second + q[3].second) / 4;
    auto a = photoAt(100, 100), b = photoAt(500, 400);
    const double scale = 400.0 / (b.first - a.first);
    const double sx = 100 + (mx - a.first) * scale, sy = 100 + (my - a.second) * scale;
    const double cx = 100 + (q[2].first - a.first) * scale, cy = 100 + (q[2].second - a.second) * scale;
    app().evalValue(pointer("pointerdown", cx, cy));
    app().evalValue(pointer("pointermove", cx + 1, cy + 1));
    settle();
    json rgb = page("(() => { const c = document.getElementById('photo-canvas'); const d = window.devicePixelRatio || 1; "
                    "const r = c.getBoundingClientRect(), s = document.getElementById('stage').getBoundingClientRect(); "
                    "return [...c.getContext('2d').getImageData(Math.round((s.left - r.left + " + number(sx) + ") * d), Math.round((s.top - r.top + " +
                    number(sy) + ") * d), 1, 1).data].slice(0, 3); })()");
    app().evalValue(pointer("pointerup", cx + 1, cy + 1));
    ASSERT_TRUE(rgb.is_array()) << app().lastError();
    const auto want = qltest::indexColour(0);
    for (int k = 0; k < 3; ++k) EXPECT_NEAR(rgb[k].get<int>(), int(want[k]), 24) << rgb << " channel " << k;
}

}  // namespace
