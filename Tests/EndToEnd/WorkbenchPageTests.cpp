// The workbench page in the real program under Xvfb, driven only through the automation endpoint:
// files reported with "/drop" and then dropped on the page as a user would, pointer and key events
// on the page, and the menu bar's commands through "/menu". Set QL_E2E_SHOTS to a folder to keep
// "/snapshot" pictures of the main states.
//
// The tests that drive the page through several commands are disabled for now: after a few page
// commands the window's process stops in a JavaScriptCore collection (its main thread waits for
// heap access while the collector waits to suspend a thread), so every later request times out.
// Run them with --gtest_also_run_disabled_tests once the shell no longer stalls.
#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>

#include <gtest/gtest.h>

#include "QLCore/Compositing/Image.hpp"
#include "Support/AppDriver.hpp"

using nlohmann::json;
using qltest::AppDriver;

namespace {

// An image whose every pixel is pixel(x, y, rgb).
template <typename F>
qlcore::RGBAImage paint(std::int64_t w, std::int64_t h, F pixel) {
    qlcore::RGBAImage img(w, h, 0);
    std::uint8_t* px = img.mutableData();
    for (std::int64_t y = 0; y < h; ++y) {
        for (std::int64_t x = 0; x < w; ++x) {
            std::uint8_t* p = px + (y * w + x) * 4;
            pixel(x, y, p);
            p[3] = 255;
        }
    }
    return img;
}

// A dark phone on a warm, shaded background; its screen a shade lighter than the body.
qlcore::RGBAImage makePhoto() {
    return paint(1200, 900, [](std::int64_t x, std::int64_t y, std::uint8_t* p) {
        int shade = 150 - int(y * 60 / 900);
        bool body = x >= 430 && x < 770 && y >= 90 && y < 810;
        bool screen = x >= 446 && x < 754 && y >= 110 && y < 790;
        int v = screen ? 34 : body ? 12 : shade;
        p[0] = std::uint8_t(body ? v : v + 12);
        p[1] = std::uint8_t(body ? v : v + 4);
        p[2] = std::uint8_t(v);
    });
}

// A bright gradient, the screenshot.
qlcore::RGBAImage makeScreen() {
    return paint(300, 650, [](std::int64_t x, std::int64_t y, std::uint8_t* p) {
        p[0] = std::uint8_t(250 - y * 160 / 650);
        p[1] = std::uint8_t(90 + x * 60 / 300);
        p[2] = std::uint8_t(80 + y * 170 / 650);
    });
}

// The script a drop of these files on the stage runs in the page: File objects of the same names
// and sizes, the way the window hands a drop to the page.
std::string dropScript(const std::vector<std::string>& paths) {
    json files = json::array();
    for (const auto& p : paths) files.push_back({std::filesystem::path(p).filename().string(), std::filesystem::file_size(p)});
    return "const files = " + files.dump() + R"JS(.map(([n, s]) => new File([new Uint8Array(s)], n, { type: 'image/png' }));
const dt = new DataTransfer();
for (const f of files) dt.items.add(f);
const stage = document.getElementById('stage');
for (const type of ['dragenter', 'dragover', 'drop']) stage.dispatchEvent(new DragEvent(type, { bubbles: true, cancelable: true, dataTransfer: dt }));
return files.length;)JS";
}

std::string pointer(const char* type, double x, double y) {
    return "{ const r = document.getElementById('stage').getBoundingClientRect(); document.getElementById('stage').dispatchEvent(new PointerEvent('" +
           std::string(type) + "', { bubbles: true, cancelable: true, pointerId: 1, isPrimary: true, button: 0, buttons: 1, clientX: r.left + " +
           std::to_string(x) + ", clientY: r.top + " + std::to_string(y) + " })); }";
}

class WorkbenchPage : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        app_ = std::make_unique<AppDriver>();
        if (!app_->started()) return;
        folder_ = app_->folder() + "/files";
        std::filesystem::create_directories(folder_);
        qlcore::saveImage(makePhoto(), folder_ + "/desk photo.png", 0.9);
        qlcore::saveImage(makeScreen(), folder_ + "/app screen.png", 0.9);
    }
    static void TearDownTestSuite() { app_.reset(); }

    void SetUp() override { ASSERT_TRUE(app_->started()) << app_->log(); }

    AppDriver& app() { return *app_; }
    json page(const std::string& expression) { return app_->evalValue("return " + expression); }
    std::string text(const std::string& id) {
        json v = page("document.getElementById('" + id + "').textContent");
        return v.is_string() ? v.get<std::string>() : "";
    }
    json items() { return page("window.QLCommands.snapshot().items"); }
    // A menu command; the page carries it out asynchronously, so one more round trip through the
    // page lets it finish before the test looks.
    bool run(const std::string& id) {
        bool ok = app_->menu(id);
        app_->evalValue("return await new Promise((r) => setTimeout(() => r(1), 30))");
        return ok;
    }

    void shot(const std::string& name) {
        const char* dir = std::getenv("QL_E2E_SHOTS");
        if (!dir) return;
        std::string png = app_->snapshotPNG();
        std::ofstream(std::string(dir) + "/" + name + ".png", std::ios::binary) << png;
    }

    // Both sources on the workbench, as a user drops them on the window.
    void dropSources() {
        if (text("src-photo-name") == "desk photo.png" && text("src-screen-name") == "app screen.png") return;
        std::vector<std::string> paths{folder_ + "/desk photo.png", folder_ + "/app screen.png"};
        ASSERT_EQ(app().drop(paths).value("ok", false), true);
        ASSERT_EQ(page("(() => {" + dropScript(paths) + "})()"), 2) << app().lastError();
        ASSERT_TRUE(app().waitFor("return document.getElementById('src-photo-name').textContent === 'desk photo.png' && "
                                  "document.getElementById('src-screen-name').textContent === 'app screen.png'"))
            << text("status-text");
    }

    // The photo point under a stage point, as the status line reports it under the pointer.
    std::pair<double, double> photoAt(double x, double y) {
        app().evalValue(pointer("pointermove", x, y));
        std::string pos = text("status-pos");
        auto comma = pos.find(',');
        if (comma == std::string::npos) return {NAN, NAN};
        return {std::stod(pos.substr(0, comma)), std::stod(pos.substr(comma + 1))};
    }

    // The selected corner's photo coordinates from the fit readout ("Top Left · 123.4, 56.7").
    std::pair<double, double> selectedCorner() {
        std::string r = text("fit-readout");
        auto dot = r.find("· ");
        auto comma = r.find(',', dot);
        if (dot == std::string::npos || comma == std::string::npos) return {NAN, NAN};
        return {std::stod(r.substr(dot + 3)), std::stod(r.substr(comma + 1))};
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
    // The menu bar got the same state: Open Photo… enabled, Find Screen not.
    EXPECT_FALSE(run("find"));
    shot("1-empty");
}

TEST_F(WorkbenchPage, DISABLED_DroppedPhotoAndScreenComeOnTheWorkbench) {
    dropSources();
    EXPECT_EQ(text("src-photo-meta"), "1200 × 900");
    EXPECT_EQ(text("src-screen-meta"), "300 × 650");
    EXPECT_EQ(page("document.getElementById('app').classList.contains('no-photo')"), false);
    // The photo's thumbnail is read through the page's own file URL.
    EXPECT_EQ(page("document.querySelector('#src-photo-thumb img')?.getAttribute('src')?.startsWith('/file?path=')"), true);
    json it = items();
    EXPECT_EQ(it["manual"]["enabled"], true);
    EXPECT_EQ(it["zoomIn"]["enabled"], true);
    shot("2-sources");
}

TEST_F(WorkbenchPage, DISABLED_ACornerDraggedWithThePointerMovesAndUndoes) {
    dropSources();
    ASSERT_TRUE(run("manual"));
    ASSERT_TRUE(app().waitFor("return window.QLCommands.snapshot().items.corner0.enabled"));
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
    shot("3-dragged");

    // One drag is one step of Undo Fit Change, from the menu bar.
    ASSERT_TRUE(run("undo"));
    auto [ux, uy] = selectedCorner();
    EXPECT_NEAR(ux, cx, 1e-6);
    EXPECT_NEAR(uy, cy, 1e-6);
    ASSERT_TRUE(run("redo"));
    EXPECT_NEAR(selectedCorner().first, mx, 1e-6);
}

TEST_F(WorkbenchPage, DISABLED_KeysAndMenuMovesNudgeTheSelectedCorner) {
    dropSources();
    ASSERT_TRUE(run("manual"));
    ASSERT_TRUE(app().waitFor("return window.QLCommands.snapshot().items.corner2.enabled"));
    ASSERT_TRUE(run("corner2"));
    auto [x0, y0] = selectedCorner();
    ASSERT_TRUE(run("moveRight10"));
    ASSERT_TRUE(run("moveUp1"));
    app().evalValue("document.getElementById('stage').focus(); window.dispatchEvent(new KeyboardEvent('keydown', { key: 'ArrowDown', shiftKey: true }))");
    auto [x1, y1] = selectedCorner();
    EXPECT_NEAR(x1 - x0, 10, 1e-6);
    EXPECT_NEAR(y1 - y0, 9, 1e-6);
    // Three nudges of one corner in quick succession are one step back.
    ASSERT_TRUE(run("undo"));
    EXPECT_NEAR(selectedCorner().first, x0, 1e-6);
}

TEST_F(WorkbenchPage, DISABLED_SettingsFollowPresetsAndTheirSwitches) {
    dropSources();
    // Choosing a device sets its corner radius.
    json r = page("(() => { const s = document.getElementById('device'); s.value = 'phone-iphone-17pro'; s.dispatchEvent(new Event('change')); "
                  "return document.getElementById('radius').value; })()");
    ASSERT_TRUE(r.is_string()) << app().lastError();
    EXPECT_NEAR(std::stod(r.get<std::string>()), 0.154, 1e-9);
    bool before = page("document.getElementById('t-emissive').checked") == true;
    ASSERT_TRUE(run("emissive"));
    EXPECT_EQ(page("document.getElementById('t-emissive').checked"), !before);
    EXPECT_EQ(items()["emissive"]["checked"], !before);
    ASSERT_TRUE(run("emissive"));
}

// Every command the menu bar can reach does what its title says.
TEST_F(WorkbenchPage, MenuCommandsChangeWhatTheySay) {
    dropSources();
    ASSERT_TRUE(run("manual"));
    ASSERT_TRUE(app().waitFor("return window.QLCommands.snapshot().items.corner0.enabled"));
    struct Case {
        const char* id;
        const char* check;   // true after the command
        const char* undo;    // a command that puts things back, or null
    };
    const Case cases[] = {
        {"zoomIn", "document.getElementById('b-zoom').textContent !== window.__z", "fitView"},
        {"sidebar", "document.getElementById('app').classList.contains('sidebar-hidden')", "sidebar"},
        {"edgeFloat", "!document.getElementById('edge-float').hidden", "edgeFloat"},
        {"point", "document.getElementById('stage').classList.contains('point')", "point"},
        {"measure", "document.getElementById('stage').classList.contains('measure')", "measure"},
        {"dofSettings", "document.getElementById('p-dof').classList.contains('flash')", nullptr},
        {"rotateCW", "window.QLCommands.snapshot().items.undo.enabled", "rotateCCW"},
        {"nextEdge", "document.getElementById('fit-readout').textContent.startsWith('Top Edge')", nullptr},
        {"shortcuts", "document.getElementById('dlg-shortcuts').open", nullptr},
    };
    for (const Case& c : cases) {
        app().evalValue("window.__z = document.getElementById('b-zoom').textContent; document.querySelectorAll('dialog[open]').forEach((d) => d.close())");
        ASSERT_TRUE(run(c.id)) << c.id;
        EXPECT_TRUE(app().waitFor(std::string("return ") + c.check, std::chrono::seconds(3))) << c.id;
        if (c.id == std::string("sidebar")) {
            shot("4-sidebar-hidden");
        }
        if (c.undo) {
            ASSERT_TRUE(run(c.undo)) << c.undo;
        }
    }
    app().evalValue("document.querySelectorAll('dialog[open]').forEach((d) => d.close())");
    EXPECT_FALSE(run("figma"));
    EXPECT_FALSE(run("cancelSearch"));
}

}  // namespace
