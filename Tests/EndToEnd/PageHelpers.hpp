// Helpers of the end-to-end tests that drive the workbench page: synthetic sources, a drop of files
// on a page element, the menu bar's state, and work opened on the workbench as its user would.
#pragma once

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "QLCore/Compositing/Imaging/Image.hpp"
#include "QLCore/Support/Clips.hpp"
#include "Support/AppDriver.hpp"

namespace e2e {

using nlohmann::json;
using qltest::AppDriver;
namespace fs = std::filesystem;

// An image whose every pixel is pixel(x, y, rgb).
template <typename F>
inline qlcore::RGBAImage paint(std::int64_t w, std::int64_t h, F pixel) {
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

// The phone's screen in the photo, in photo pixels.
constexpr double kScreenLeft = 446, kScreenTop = 110, kScreenRight = 754, kScreenBottom = 790;

// A dark phone on a warm, shaded background; its screen a shade lighter than the body.
inline qlcore::RGBAImage makePhoto() {
    return paint(1200, 900, [](std::int64_t x, std::int64_t y, std::uint8_t* p) {
        int shade = 150 - int(y * 60 / 900);
        bool body = x >= 430 && x < 770 && y >= 90 && y < 810;
        bool screen = x >= kScreenLeft && x < kScreenRight && y >= kScreenTop && y < kScreenBottom;
        int v = screen ? 34 : body ? 12 : shade;
        p[0] = std::uint8_t(body ? v : v + 12);
        p[1] = std::uint8_t(body ? v : v + 4);
        p[2] = std::uint8_t(v);
    });
}

// A bright gradient, the screenshot.
inline qlcore::RGBAImage makeScreen() {
    return paint(300, 650, [](std::int64_t x, std::int64_t y, std::uint8_t* p) {
        p[0] = std::uint8_t(250 - y * 160 / 650);
        p[1] = std::uint8_t(90 + x * 60 / 300);
        p[2] = std::uint8_t(80 + y * 170 / 650);
    });
}

// A screen recording of 150 × 324 at 24 fps, three seconds unless told.
inline void makeRecording(const std::string& path, int frames = 72) {
    qltest::ClipSpec shape;
    shape.width = 150;
    shape.height = 324;
    shape.fps = 24;
    shape.frames = frames;
    qltest::makeClip(path, shape);
}

// The script a drop of these files on a page element runs: File objects of the same names and
// sizes, the way the window hands a drop to the page.
inline std::string dropScript(const std::vector<std::string>& paths, const std::string& target) {
    json files = json::array();
    for (const auto& p : paths) {
        const bool folder = fs::is_directory(p);
        files.push_back({fs::path(p).filename().string(), folder ? 0 : fs::file_size(p), folder});
    }
    return "const files = " + files.dump() + R"JS(.map(([n, s, folder]) => new File([new Uint8Array(s)], n, { type: folder ? 'inode/directory' : n.endsWith('.mp4') ? 'video/mp4' : 'image/png' }));
const dt = new DataTransfer();
for (const f of files) dt.items.add(f);
const to = document.getElementById(')JS" + target + R"JS(');
for (const type of ['dragenter', 'dragover', 'drop']) to.dispatchEvent(new DragEvent(type, { bubbles: true, cancelable: true, dataTransfer: dt }));
return files.length;)JS";
}

// Whether the menu bar (at any depth) shows this command enabled; nothing when it has no such item.
inline std::optional<bool> menuEnabled(const json& items, const std::string& id) {
    for (const json& item : items) {
        if (item.value("id", "") == id) return item.value("enabled", false);
        if (auto found = menuEnabled(item.value("children", json::array()), id)) return found;
    }
    return std::nullopt;
}
inline std::optional<bool> menuEnabled(AppDriver& app, const std::string& id) {
    json reply = app.menus();
    return menuEnabled(reply.is_object() ? reply.value("value", json::array()) : json::array(), id);
}

// Whether check() comes true within the timeout, asked every 100 ms.
template <class Check>
bool soon(Check check, std::chrono::milliseconds timeout) {
    auto deadline = std::chrono::steady_clock::now() + timeout;
    while (std::chrono::steady_clock::now() < deadline) {
        if (check()) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    return false;
}

// Polls the menu bar for up to 10 s: the page's state reaches the native menus a moment later.
template <class Check>
bool menuSoon(Check check) {
    return soon(check, std::chrono::seconds(10));
}

// A member of an endpoint answer, or the fallback when there is no such answer (the program gone).
template <class T>
T member(const json& object, const char* key, T fallback) {
    if (!object.is_object()) return fallback;
    auto it = object.find(key);
    if (it == object.end() || it->is_null()) return fallback;
    try {
        return it->get<T>();
    } catch (const json::exception&) {
        return fallback;
    }
}

// The value of a page expression; null (and the error on standard error) when it failed.
inline json page(AppDriver& app, const std::string& expression) {
    json value = app.evalValue("return " + expression);
    if (value.is_null() && !app.lastError().empty())
        std::fprintf(stderr, "evaluation failed: %s\n  of: %s\n", app.lastError().c_str(), expression.substr(0, 160).c_str());
    return value;
}
inline std::string text(AppDriver& app, const std::string& id) {
    json v = page(app, "document.getElementById('" + id + "').textContent");
    return v.is_string() ? v.get<std::string>() : "";
}
inline bool waitFor(AppDriver& app, const std::string& expression, std::chrono::milliseconds timeout = std::chrono::seconds(30)) {
    return app.waitFor("return " + expression, timeout);
}
// Until the page has drawn what its last change asked for.
inline void settle(AppDriver& app) {
    app.evalValue("return await new Promise((r) => setTimeout(() => requestAnimationFrame(() => r(1)), 30))");
}
// A menu command by id, as the menu bar runs it.
inline bool run(AppDriver& app, const std::string& id) {
    bool ok = app.menu(id);
    settle(app);
    return ok;
}
inline void dropFiles(AppDriver& app, const std::vector<std::string>& paths, const std::string& target) {
    ASSERT_EQ(member(app.drop(paths), "ok", false), true);
    ASSERT_EQ(page(app, "(() => {" + dropScript(paths, target) + "})()"), int(paths.size())) << app.lastError();
}
// A request of the page's own to the backend: [status, body].
inline json api(AppDriver& app, const std::string& path, const std::string& method = "GET", const std::string& body = "") {
    json message = {{"path", path}, {"method", method}};
    if (!body.empty()) message["body"] = body;
    return page(app, "(async () => { const r = await window.webkit.messageHandlers.ql.postMessage(" + message.dump() +
                         "); return [r.status, JSON.parse(r.body || '{}')]; })()");
}

struct OpenedWork {
    std::string photo, clip;   // the sources' paths
};

// The tests' builds' "/idle": the backend idle for a little longer than the page waits before it
// asks for a preview after a change.
inline bool backendIdle(AppDriver& app, std::chrono::seconds timeout = std::chrono::seconds(60)) {
    auto deadline = std::chrono::steady_clock::now() + timeout;
    auto since = std::chrono::steady_clock::now();
    while (std::chrono::steady_clock::now() < deadline) {
        if (!member(app.post("/idle", "{}").json, "value", false)) since = std::chrono::steady_clock::now();
        else if (std::chrono::steady_clock::now() - since > std::chrono::milliseconds(600)) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return false;
}

// A photo, a screen recording of `frames` frames and an outline on the workbench, the fitting frame
// moved to 36; the sources are written into folder.
inline void openWork(AppDriver& app, const std::string& folder, OpenedWork& work, int frames = 72) {
    fs::create_directories(folder);
    work.photo = folder + "/desk photo.png";
    work.clip = folder + "/screen recording.mp4";
    qlcore::saveImage(makePhoto(), work.photo, 0.9);
    makeRecording(work.clip, frames);
    dropFiles(app, {work.photo}, "src-photo");
    dropFiles(app, {work.clip}, "src-screen");
    ASSERT_TRUE(waitFor(app, "document.getElementById('src-photo-name').textContent === 'desk photo.png' && "
                             "document.getElementById('src-screen-name').textContent === 'screen recording.mp4'"))
        << text(app, "status-text");
    ASSERT_TRUE(waitFor(app, "document.getElementById('busy').hidden"));
    if (!page(app, "window.QLCommands.snapshot().items.corner0.enabled").get<bool>()) {
        ASSERT_TRUE(menuSoon([&] { return menuEnabled(app, "manual") == true; }));
        ASSERT_TRUE(run(app, "manual"));
    }
    ASSERT_TRUE(waitFor(app, "window.QLCommands.snapshot().items.corner0.enabled"));
    app.evalValue("const f = document.getElementById('fit-frame'); f.value = '36'; f.dispatchEvent(new Event('input'))");
    settle(app);
    ASSERT_EQ(text(app, "fit-frame-out"), "36 · 0:01.50");
    // The page hands the frame to the backend a moment later and then asks for a preview; a quit for
    // an update before both are done is rightly deferred, which is not what these tests are about.
    ASSERT_TRUE(waitFor(app, "(async () => { const r = await window.webkit.messageHandlers.ql.postMessage("
                             "{path: '/api/state', method: 'GET'}); return JSON.parse(r.body).fit_frame === 36; })()"));
    ASSERT_TRUE(backendIdle(app));
}

// The four corners as the fit readout shows them, one after the other.
inline std::vector<std::string> corners(AppDriver& app) {
    std::vector<std::string> out;
    for (int i = 0; i < 4; ++i) {
        run(app, "corner" + std::to_string(i));
        out.push_back(text(app, "fit-readout"));
    }
    return out;
}

// The work that openWork() opened, as the page holds it after a restore: nothing pending any more,
// the same sources, fitting frame and corners, and the page takes changes again.
inline void expectRestoredWork(AppDriver& app, const std::vector<std::string>& cornersBefore) {
    json state = api(app, "/api/state");
    ASSERT_TRUE(state.is_array()) << app.lastError();
    EXPECT_EQ(state[0], 200);
    EXPECT_FALSE(state[1].contains("workbench_restore_pending")) << state.dump();
    EXPECT_EQ(text(app, "src-photo-name"), "desk photo.png");
    EXPECT_EQ(text(app, "src-screen-name"), "screen recording.mp4");
    EXPECT_EQ(text(app, "fit-frame-out"), "36 · 0:01.50");
    EXPECT_EQ(corners(app), cornersBefore);
    json cleared = api(app, "/api/clear", "POST", R"({"role": "screenshot"})");
    EXPECT_EQ(cleared[0], 200) << "the page takes changes again: " << cleared.dump();
}

// The tests' builds' routes "/sheet" (the main window's sheets) and "/dialog" (the update
// framework's dialogs): what is on screen now, or null.
inline json showing(AppDriver& app, const std::string& route) { return member(app.post(route, "{}").json, "value", json()); }
// What is on screen once its `key` reads `value`; null when that did not come in time.
inline json waitForShowing(AppDriver& app, const std::string& route, const char* key, const std::string& value,
                           std::chrono::seconds timeout = std::chrono::seconds(60)) {
    auto deadline = std::chrono::steady_clock::now() + timeout;
    while (std::chrono::steady_clock::now() < deadline) {
        json s = showing(app, route);
        if (s.is_object() && s.value(key, "") == value) return s;
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    return nullptr;
}
// Presses a button of what is on screen by its label; whether there was one.
inline bool press(AppDriver& app, const std::string& route, const std::string& button) {
    return member(app.post(route, json{{"press", button}}.dump()).json, "ok", false);
}

}  // namespace e2e
