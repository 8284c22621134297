// What the still benchmarks share: the scene (a 4032 × 3024 photo, a 1290 × 2796 screen on a
// tilted quad covering about a third of it), the two effect settings, timing, PPM files and the
// ImageMagick command that does the same composite.
#pragma once

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include <unistd.h>

#include "QLCore/Compositing/Imaging/Image.hpp"
#include "QLCore/Compositing/Params.hpp"

namespace stillbench {

using Clock = std::chrono::steady_clock;

inline double msSince(Clock::time_point t0) {
    return std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
}

inline double median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v.empty() ? 0 : v[v.size() / 2];
}

// The scene scaled to a photo of w × h (the default is 4032 × 3024).
struct Scene {
    std::int64_t pw = 4032, ph = 3024, sw = 1290, sh = 2796;
    std::vector<qlcore::Point> quad;

    explicit Scene(std::int64_t w = 4032, std::int64_t h = 3024) : pw(w), ph(h) {
        const double sx = double(w) / 4032, sy = double(h) / 3024;
        for (const auto& [x, y] : {std::array{1320.0, 90.0}, {2700.0, 170.0}, {2640.0, 2950.0}, {1250.0, 2890.0}})
            quad.push_back({std::round(x * sx), std::round(y * sy)});
    }
};

// Rounded corners only, or every effect on (grade, grain, emissive reflection, depth of field);
// a reflection value turns the emissive blend on.
inline nlohmann::json effectsBody(bool all) {
    nlohmann::json body = {{"radius_frac", 0.12}, {"smoothing", 0.6}};
    if (all) {
        body.update({{"grade", 0.8}, {"grain", true}, {"reflection", 0.3},
                     {"dof_strength", 0.5}, {"dof_angle", 80}, {"dof_start", 0.3}});
    }
    return body;
}

// A photograph's worth of content: smooth light with a little sensor noise.
inline qlcore::RGBAImage photoPixels(std::int64_t w, std::int64_t h) {
    qlcore::RGBAImage img(w, h, 0);
    std::uint32_t seed = 3;
    auto noise = [&] {
        seed = seed * 1664525u + 1013904223u;
        return int(seed >> 29) - 3;
    };
    auto byte = [](double v) { return std::uint8_t(std::clamp(v, 0.0, 255.0)); };
    std::uint8_t* px = img.mutableData();
    for (std::int64_t y = 0; y < h; ++y)
        for (std::int64_t x = 0; x < w; ++x) {
            std::uint8_t* p = px + (y * w + x) * 4;
            p[0] = byte(120 + 60 * std::sin(double(x) * 0.002) + noise());
            p[1] = byte(100 + 50 * std::cos(double(y) * 0.003) + noise());
            p[2] = byte(80 + double(x + y) / 100 + noise());
            p[3] = 255;
        }
    return img;
}

// A screenshot's worth of content: flat panels, bars of "text" and a gradient band.
inline qlcore::RGBAImage screenPixels(std::int64_t w, std::int64_t h) {
    qlcore::RGBAImage img(w, h, 0);
    std::uint8_t* px = img.mutableData();
    for (std::int64_t y = 0; y < h; ++y)
        for (std::int64_t x = 0; x < w; ++x) {
            std::uint8_t* p = px + (y * w + x) * 4;
            const std::int64_t row = y / 40, col = x / 9;
            const bool text = y % 40 < 22 && x > 60 && x < w - 60 && (col * 7 + row * 3) % 11 > 2;
            std::uint8_t v = text ? 40 : y < h / 5 ? std::uint8_t(60 + y * 120 / (h / 5)) : 245;
            p[0] = v;
            p[1] = text ? 40 : std::uint8_t(std::min<std::int64_t>(255, v + (row % 5 == 0 ? 0 : 5)));
            p[2] = text ? 60 : 250;
            p[3] = 255;
        }
    return img;
}

inline bool writePPM(const qlcore::RGBAImage& img, const std::string& path) {
    std::FILE* f = std::fopen(path.c_str(), "wb");
    if (!f) return false;
    std::fprintf(f, "P6\n%lld %lld\n255\n", (long long)img.width, (long long)img.height);
    std::vector<std::uint8_t> row(std::size_t(img.width) * 3);
    bool ok = true;
    for (std::int64_t y = 0; y < img.height && ok; ++y) {
        const std::uint8_t* p = img.data() + y * img.width * 4;
        for (std::int64_t x = 0; x < img.width; ++x)
            for (int c = 0; c < 3; ++c) row[std::size_t(x * 3 + c)] = p[x * 4 + c];
        ok = std::fwrite(row.data(), 1, row.size(), f) == row.size();
    }
    return std::fclose(f) == 0 && ok;
}

// The binary PPMs writePPM makes (no comments), as opaque sRGB.
inline qlcore::RGBAImage readPPM(const std::string& path) {
    std::FILE* f = std::fopen(path.c_str(), "rb");
    long long w = 0, h = 0;
    int max = 0;
    if (!f || std::fscanf(f, "P6 %lld %lld %d", &w, &h, &max) != 3 || max != 255 || std::fgetc(f) == EOF) {
        if (f) std::fclose(f);
        return qlcore::RGBAImage(0, 0, 0);
    }
    qlcore::RGBAImage img(w, h, 0);
    std::vector<std::uint8_t> row(std::size_t(w) * 3);
    std::uint8_t* px = img.mutableData();
    for (long long y = 0; y < h && std::fread(row.data(), 1, row.size(), f) == row.size(); ++y) {
        std::uint8_t* p = px + y * w * 4;
        for (long long x = 0; x < w; ++x) {
            for (int c = 0; c < 3; ++c) p[x * 4 + c] = row[std::size_t(x * 3 + c)];
            p[x * 4 + 3] = 255;
        }
    }
    std::fclose(f);
    return img;
}

// ImageMagick's perspective distort of the screen onto the photo, flattened: one command from
// the photo file and the screen file to the output file.
inline std::string magickCommand(const Scene& s, const std::string& photo, const std::string& screen,
                                 const std::string& out) {
    const double from[4][2] = {{0, 0}, {double(s.sw), 0}, {double(s.sw), double(s.sh)}, {0, double(s.sh)}};
    std::string pts;
    for (std::size_t i = 0; i < 4; ++i) {
        char buf[128];
        std::snprintf(buf, sizeof buf, "%s%g,%g %g,%g", i ? " " : "", from[i][0], from[i][1], s.quad[i][0], s.quad[i][1]);
        pts += buf;
    }
    const char* im = access("/usr/bin/convert-im6.q16", X_OK) == 0 ? "/usr/bin/convert-im6.q16" : "convert";
    return std::string(im) + " " + photo + " \\( " + screen +
           " -alpha set -virtual-pixel transparent -filter Lanczos +distort Perspective '" + pts +
           "' \\) -layers flatten " + out;
}

inline std::string tempFolder(const char* label) {
    std::string dir = "/tmp/ql_bench_" + std::string(label) + "_" + std::to_string(getpid());
    std::system(("mkdir -p " + dir).c_str());
    return dir;
}

// The machine may be shared: the ratios are read with the load in mind.
inline void printLoad() {
    double load[1] = {-1};
    getloadavg(load, 1);
    std::printf("load average %.1f on %u cores\n", load[0], std::thread::hardware_concurrency());
}

}  // namespace stillbench
