// Helpers of the end-to-end tests that drive the workbench page: synthetic sources, a drop of files
// on a page element and the menu bar's state.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <thread>
#include <vector>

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

// A screen recording of 72 frames of 150 × 324 at 24 fps (three seconds).
inline void makeRecording(const std::string& path) {
    qltest::ClipSpec shape;
    shape.width = 150;
    shape.height = 324;
    shape.fps = 24;
    shape.frames = 72;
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

// Polls the menu bar for up to 10 s: the page's state reaches the native menus a moment later.
template <class Check>
bool menuSoon(Check check) {
    for (int i = 0; i < 100; ++i) {
        if (check()) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    return false;
}

}  // namespace e2e
