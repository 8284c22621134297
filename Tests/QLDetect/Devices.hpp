// Device photographs drawn by code with known screen corners, for measuring how often detection
// finds the screen: phones, tablets and laptops in perspective on textured desks with clutter,
// light and dark bodies and screens, content cards, notches and islands, blur and JPEG. Every
// scene is a pure function of its family and index, so a table of answers can be compared run to
// run.
#pragma once

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <opencv2/core.hpp>
#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>

#include <nlohmann/json.hpp>

#include "ql_detect.h"

namespace devices {

enum class Family {
    darkOnDark,    // dark screen in a dark body, thin bezel
    lightOnLight,  // light screen in a light body
    colour,        // colourful wallpaper and icons
    photoLike,     // a photograph shown full screen
    contentCard,   // a large card drawn inside the screen's content
    notchIsland,   // phones with a notch or an island
    tablet,
    laptop,        // an open laptop: lid and keyboard
    deskObject,    // a flat rectangle or circle on the desk beside the device
    steep,         // perspective of 25 to 35 degrees
    blurJpeg,      // defocus blur and JPEG compression
};

inline constexpr std::array<Family, 11> kFamilies{
    Family::darkOnDark, Family::lightOnLight, Family::colour,  Family::photoLike, Family::contentCard, Family::notchIsland,
    Family::tablet,     Family::laptop,       Family::deskObject, Family::steep,   Family::blurJpeg};

inline char const* name(Family f) {
    switch (f) {
        case Family::darkOnDark: return "dark on dark";
        case Family::lightOnLight: return "light on light";
        case Family::colour: return "colour screen";
        case Family::photoLike: return "photo-like screen";
        case Family::contentCard: return "card in content";
        case Family::notchIsland: return "notch or island";
        case Family::tablet: return "tablet";
        case Family::laptop: return "laptop";
        case Family::deskObject: return "desk object";
        case Family::steep: return "perspective 25-35";
        case Family::blurJpeg: return "blur and JPEG";
    }
    return "?";
}

struct Scene {
    cv::Mat bgr;
    std::array<cv::Point2d, 4> screen;  // the screen's sharp corners: TL, TR, BR, BL
    std::string about;                  // what was drawn, for reading a miss
};

// A fixed sequence of uniform numbers (a 64-bit LCG), the same on every platform.
class Rng {
public:
    explicit Rng(uint64_t seed) : s_(seed * 6364136223846793005ull + 1442695040888963407ull) { next(); }
    double next() {
        s_ = s_ * 6364136223846793005ull + 1442695040888963407ull;
        return static_cast<double>(s_ >> 11) / 9007199254740992.0;
    }
    double in(double lo, double hi) { return lo + (hi - lo) * next(); }
    int pick(int n) { return std::min(n - 1, static_cast<int>(next() * n)); }
    bool chance(double p) { return next() < p; }
    cv::Scalar colour(double lo = 20, double hi = 235) { return {in(lo, hi), in(lo, hi), in(lo, hi)}; }

private:
    uint64_t s_;
};

namespace detail {

inline cv::Scalar grey(double v) { return {v, v, v}; }

// A filled rounded rectangle drawn at 1/16 px precision, so its edges are where the numbers say.
inline void roundedRect(cv::Mat& img, cv::Rect2d r, double radius, cv::Scalar colour) {
    int const shift = 4;
    double const k = 1 << shift;
    radius = std::min({radius, r.width / 2, r.height / 2});
    std::vector<cv::Point> poly;
    auto arc = [&](double cx, double cy, double from) {
        for (int i = 0; i <= 16; ++i) {
            double a = (from + 90.0 * i / 16) * CV_PI / 180;
            poly.emplace_back(cvRound((cx + radius * std::cos(a)) * k), cvRound((cy + radius * std::sin(a)) * k));
        }
    };
    double x0 = r.x, y0 = r.y, x1 = r.x + r.width, y1 = r.y + r.height;
    arc(x1 - radius, y0 + radius, 270);
    arc(x1 - radius, y1 - radius, 0);
    arc(x0 + radius, y1 - radius, 90);
    arc(x0 + radius, y0 + radius, 180);
    cv::fillPoly(img, std::vector<std::vector<cv::Point>>{poly}, colour, cv::LINE_AA, shift);
}

// Smooth coloured noise: random colours on a coarse grid, enlarged with cubic interpolation.
inline cv::Mat smoothNoise(Rng& rng, cv::Size size, int cells, double lo, double hi) {
    cv::Mat small(std::max(2, cells * size.height / std::max(size.width, 1)), cells, CV_8UC3);
    for (int y = 0; y < small.rows; ++y)
        for (int x = 0; x < small.cols; ++x) {
            cv::Scalar c = rng.colour(lo, hi);
            small.at<cv::Vec3b>(y, x) = cv::Vec3b(cv::saturate_cast<uint8_t>(c[0]), cv::saturate_cast<uint8_t>(c[1]),
                                                  cv::saturate_cast<uint8_t>(c[2]));
        }
    cv::Mat out;
    cv::resize(small, out, size, 0, 0, cv::INTER_CUBIC);
    return out;
}

// Sensor noise; OpenCV's generator is seeded from the scene so the photo stays reproducible.
inline void addGrain(cv::Mat& img, Rng& rng, double sigma) {
    cv::Mat noise(img.size(), CV_16SC3);
    cv::RNG cvRng(static_cast<uint64_t>(rng.next() * 4294967296.0) + 1);
    cvRng.fill(noise, cv::RNG::NORMAL, cv::Scalar::all(0), cv::Scalar::all(sigma));
    cv::Mat wide;
    img.convertTo(wide, CV_16SC3);
    wide += noise;
    wide.convertTo(img, CV_8UC3);
}

// A desk: wood grain, fabric or a plain mat, under a soft light gradient.
inline cv::Mat desk(Rng& rng, cv::Size size) {
    int kind = rng.pick(3);
    cv::Scalar base = kind == 0 ? cv::Scalar(rng.in(40, 90), rng.in(70, 120), rng.in(110, 170))
                                : rng.colour(kind == 1 ? 60 : 30, kind == 1 ? 200 : 230);
    cv::Mat out(size, CV_8UC3, base);
    if (kind == 0) {  // grain: stripes of varying width along x
        double f = rng.in(0.01, 0.03), phase = rng.in(0, 6.28);
        for (int y = 0; y < size.height; ++y) {
            cv::Vec3b* row = out.ptr<cv::Vec3b>(y);
            double wobble = 8 * std::sin(y * 0.004 + phase);
            for (int x = 0; x < size.width; ++x) {
                double v = 0.82 + 0.18 * std::sin((x + wobble) * f + 3 * std::sin(x * 0.002));
                for (int c = 0; c < 3; ++c) row[x][c] = cv::saturate_cast<uint8_t>(base[c] * v);
            }
        }
    }
    cv::Mat blotch = smoothNoise(rng, size, 9, 0, 50);
    cv::Mat wide, b16;
    out.convertTo(wide, CV_16SC3);
    blotch.convertTo(b16, CV_16SC3, 1, -25);
    cv::Mat light(size, CV_16SC3);
    double gx = rng.in(-40, 40), gy = rng.in(-40, 40);
    for (int y = 0; y < size.height; ++y)
        for (int x = 0; x < size.width; ++x) {
            int v = static_cast<int>(gx * (x / double(size.width) - 0.5) + gy * (y / double(size.height) - 0.5));
            light.at<cv::Vec3s>(y, x) = cv::Vec3s(v, v, v);
        }
    wide += b16 + light;
    wide.convertTo(out, CV_8UC3);
    addGrain(out, rng, kind == 1 ? 7 : 3);
    return out;
}

// What a screen shows, drawn into w × h pixels.
inline cv::Mat content(Rng& rng, int kind, int w, int h, bool card) {
    cv::Mat img;
    cv::Size size(w, h);
    double u = std::min(w, h) / 100.0;  // one content unit
    switch (kind) {
        case 0: {  // dark: near-black with dim clock and icons
            img = cv::Mat(size, CV_8UC3, grey(rng.in(4, 18)));
            cv::putText(img, "9:41", {int(w * 0.2), int(h * 0.3)}, cv::FONT_HERSHEY_SIMPLEX, u * 0.35,
                        grey(rng.in(40, 110)), std::max(1, int(u)), cv::LINE_AA);
            for (int i = 0; i < 6; ++i)
                roundedRect(img, {w * (0.12 + 0.14 * i), h * 0.75, 9 * u, 9 * u}, 2 * u, rng.colour(15, 60));
            break;
        }
        case 1: {  // light: a document or chat
            img = cv::Mat(size, CV_8UC3, grey(rng.in(228, 252)));
            cv::rectangle(img, cv::Rect(0, 0, w, int(h * 0.08)), rng.colour(150, 245), cv::FILLED);
            for (double y = h * 0.14; y < h * 0.92; y += 6 * u)
                cv::rectangle(img, cv::Rect(int(w * 0.08), int(y), int(w * rng.in(0.3, 0.84)), int(2 * u)),
                              grey(rng.in(90, 170)), cv::FILLED);
            break;
        }
        case 2: {  // colour: gradient wallpaper with an icon grid
            cv::Scalar a = rng.colour(30, 250), b = rng.colour(30, 250);
            img = cv::Mat(size, CV_8UC3);
            for (int y = 0; y < h; ++y) {
                double t = y / double(h);
                img.row(y).setTo(a * (1 - t) + b * t);
            }
            double icon = std::min(w * 0.16, h * 0.1);
            for (int r = 0; r < 5; ++r)
                for (int c = 0; c < 4; ++c)
                    roundedRect(img, {w * (0.08 + 0.225 * c), h * (0.1 + 0.15 * r), icon, icon}, icon / 4,
                                rng.colour(20, 250));
            break;
        }
        default: {  // photo-like: shapes and texture at several scales
            img = smoothNoise(rng, size, 6, 20, 240);
            cv::Mat detail = smoothNoise(rng, size, 40, 0, 60);
            cv::addWeighted(img, 1, detail, 0.6, -18, img);
            for (int i = 0; i < 5; ++i)
                cv::circle(img, {int(rng.in(0, w)), int(rng.in(0, h))}, int(rng.in(5, 25) * u), rng.colour(),
                           cv::FILLED, cv::LINE_AA);
            break;
        }
    }
    if (card) {  // a card or a video player: a rectangle well inside the screen
        double cw = rng.in(0.6, 0.86), ch = rng.in(0.3, 0.6);
        double cx = (1 - cw) / 2, cy = rng.in(0.12, 0.9 - ch);
        cv::Scalar c = kind == 1 ? rng.colour(10, 120) : rng.chance(0.5) ? grey(rng.in(235, 250)) : grey(rng.in(5, 30));
        roundedRect(img, {w * cx, h * cy, w * cw, h * ch}, rng.in(0, 4) * u, c);
    }
    return img;
}

// Corners of a w × h plane tilted by yaw and pitch (degrees), rolled in its plane, seen by a
// pinhole camera and centred on the origin; the plane's long side spans about `span` pixels.
inline std::array<cv::Point2d, 4> tilt(double w, double h, double yaw, double pitch, double roll, double span) {
    double cy = std::cos(yaw * CV_PI / 180), sy = std::sin(yaw * CV_PI / 180);
    double cp = std::cos(pitch * CV_PI / 180), sp = std::sin(pitch * CV_PI / 180);
    double cr = std::cos(roll * CV_PI / 180), sr = std::sin(roll * CV_PI / 180);
    double const f = 2.2, D = 2.2;  // focal length and distance in plane units: a normal lens
    double s = std::max(w, h);
    std::array<cv::Point2d, 4> out;
    double const xs[4] = {-0.5, 0.5, 0.5, -0.5}, ys[4] = {-0.5, -0.5, 0.5, 0.5};
    for (int i = 0; i < 4; ++i) {
        double x = xs[i] * w / s, y = ys[i] * h / s, z = 0;
        double x1 = cr * x - sr * y, y1 = sr * x + cr * y;           // roll
        double x2 = cy * x1 + sy * z, z2 = -sy * x1 + cy * z;        // yaw
        double y3 = cp * y1 - sp * z2, z3 = sp * y1 + cp * z2;       // pitch
        double depth = D + z3;
        out[i] = {f * x2 / depth * span / (f / D), f * y3 / depth * span / (f / D)};
    }
    return out;
}

inline std::vector<cv::Point2f> asF(std::array<cv::Point2d, 4> const& q, cv::Point2d shift = {}) {
    std::vector<cv::Point2f> v;
    for (auto const& p : q) v.emplace_back(float(p.x + shift.x), float(p.y + shift.y));
    return v;
}

// Draws layer (with its coverage, 0..255) through the homography H into photo.
inline void composite(cv::Mat& photo, cv::Mat const& layer, cv::Mat const& coverage, cv::Mat const& H) {
    cv::Mat warped, mask;
    cv::warpPerspective(layer, warped, H, photo.size(), cv::INTER_LINEAR, cv::BORDER_CONSTANT);
    cv::warpPerspective(coverage, mask, H, photo.size(), cv::INTER_LINEAR, cv::BORDER_CONSTANT);
    for (int y = 0; y < photo.rows; ++y) {
        cv::Vec3b* p = photo.ptr<cv::Vec3b>(y);
        cv::Vec3b const* l = warped.ptr<cv::Vec3b>(y);
        uint8_t const* m = mask.ptr<uint8_t>(y);
        for (int x = 0; x < photo.cols; ++x) {
            if (!m[x]) continue;
            int a = m[x];
            for (int c = 0; c < 3; ++c) p[x][c] = uint8_t((l[x][c] * a + p[x][c] * (255 - a) + 127) / 255);
        }
    }
}

inline void shadow(cv::Mat& photo, std::vector<cv::Point2f> const& outline, cv::Point2f offset, double softness,
                   double strength) {
    cv::Mat m(photo.size(), CV_8U, cv::Scalar(0));
    std::vector<cv::Point> pts;
    for (auto const& p : outline) pts.emplace_back(cvRound((p.x + offset.x) * 16), cvRound((p.y + offset.y) * 16));
    cv::fillPoly(m, std::vector<std::vector<cv::Point>>{pts}, cv::Scalar(255), cv::LINE_AA, 4);
    int k = std::max(3, int(softness) | 1);
    cv::GaussianBlur(m, m, cv::Size(k, k), softness / 3);
    for (int y = 0; y < photo.rows; ++y) {
        cv::Vec3b* p = photo.ptr<cv::Vec3b>(y);
        uint8_t const* s = m.ptr<uint8_t>(y);
        for (int x = 0; x < photo.cols; ++x)
            if (s[x])
                for (int c = 0; c < 3; ++c) p[x][c] = uint8_t(p[x][c] * (1 - strength * s[x] / 255.0));
    }
}

// A flat object on the desk: paper, a notebook, a coaster; a rectangle or a circle.
// A big one is placed beside the device (outside `avoid`) where there is room.
inline void deskThing(cv::Mat& photo, Rng& rng, double size, bool big, cv::Rect2d avoid = {}) {
    cv::Point2d c(rng.in(0.1, 0.9) * photo.cols, rng.in(0.1, 0.9) * photo.rows);
    for (int tries = 0; big && tries < 40; ++tries) {
        double reach = size * 0.45;
        cv::Rect2d box(c.x - reach, c.y - reach, 2 * reach, 2 * reach);
        if ((box & avoid).area() <= 0) break;
        c = {rng.in(0.1, 0.9) * photo.cols, rng.in(0.1, 0.9) * photo.rows};
    }
    cv::Scalar colour = rng.chance(0.4) ? grey(rng.chance(0.5) ? rng.in(225, 250) : rng.in(10, 40)) : rng.colour(20, 240);
    if (rng.chance(big ? 0.7 : 0.5)) {
        double w = size * rng.in(big ? 0.5 : 0.08, big ? 0.9 : 0.3), h = w * rng.in(0.6, 1.5);
        cv::RotatedRect r(cv::Point2f(float(c.x), float(c.y)), cv::Size2f(float(w), float(h)), float(rng.in(-30, 30)));
        cv::Point2f p[4];
        r.points(p);
        std::vector<cv::Point2f> outline(p, p + 4);
        shadow(photo, outline, {float(size * 0.01), float(size * 0.015)}, size * 0.02, 0.25);
        std::vector<cv::Point> pts;
        for (auto const& q : outline) pts.emplace_back(cvRound(q.x * 16), cvRound(q.y * 16));
        cv::fillPoly(photo, std::vector<std::vector<cv::Point>>{pts}, colour, cv::LINE_AA, 4);
    } else {
        double r = size * rng.in(big ? 0.25 : 0.04, big ? 0.4 : 0.12);
        cv::circle(photo, cv::Point(cvRound(c.x), cvRound(c.y)), cvRound(r), colour, cv::FILLED, cv::LINE_AA);
    }
}

// Where the device goes: its corners (centred on the origin) shrunk to fit inside the photo with
// the margin (a fraction of each side) and room below them (a fraction of their height, for a
// laptop's keyboard), then moved to a random place there. Answers the shift and the device's
// bounds in the photo, the room not included.
inline std::pair<cv::Point2d, cv::Rect2d> place(std::array<cv::Point2d, 4>& corners, cv::Size photo, double margin,
                                                double room, Rng& rng) {
    double minX = 1e9, maxX = -1e9, minY = 1e9, maxY = -1e9;
    for (auto const& p : corners)
        minX = std::min(minX, p.x), maxX = std::max(maxX, p.x), minY = std::min(minY, p.y), maxY = std::max(maxY, p.y);
    double mx = photo.width * margin, my = photo.height * margin;
    double fitW = photo.width - 2 * mx, fitH = (photo.height - 2 * my) / (1 + room);
    double shrink = std::min({1.0, fitW / (maxX - minX), fitH / (maxY - minY)});
    for (auto& p : corners) p *= shrink;
    minX *= shrink, maxX *= shrink, minY *= shrink, maxY *= shrink;
    double ox = rng.in(mx - minX, photo.width - mx - maxX);
    double oy = rng.in(my - minY, photo.height - my - maxY - (maxY - minY) * room);
    return {{ox, oy}, {minX + ox, minY + oy, maxX - minX, maxY - minY}};
}

// The corners of r: TL, TR, BR, BL.
inline std::vector<cv::Point2f> cornersOf(cv::Rect2d r) {
    return {{float(r.x), float(r.y)},
            {float(r.x + r.width), float(r.y)},
            {float(r.x + r.width), float(r.y + r.height)},
            {float(r.x), float(r.y + r.height)}};
}

// The corners of r through the homography H.
inline std::array<cv::Point2d, 4> mapped(cv::Rect2d r, cv::Mat const& H) {
    std::vector<cv::Point2f> to;
    cv::perspectiveTransform(cornersOf(r), to, H);
    std::array<cv::Point2d, 4> out;
    for (int i = 0; i < 4; ++i) out[i] = cv::Point2d(to[i].x, to[i].y);
    return out;
}

// Defocus (always for the blur family, else by chance) and JPEG compression (always for the blur
// family at a low quality, else by chance at the quality range given). Answers the text for the
// scene's description.
inline std::string blurAndJpeg(cv::Mat& photo, Rng& rng, Family family, double jpegChance, double jpegLow) {
    std::string about;
    if (family == Family::blurJpeg || rng.chance(0.1)) {
        double sigma = rng.in(0.8, family == Family::blurJpeg ? 2.2 : 1.2) * photo.cols / 2000;
        cv::GaussianBlur(photo, photo, cv::Size(0, 0), sigma);
        about = ", blurred";
    }
    int quality = family == Family::blurJpeg ? int(rng.in(55, 80)) : rng.chance(jpegChance) ? int(rng.in(jpegLow, 92)) : 0;
    if (quality) {
        std::vector<uint8_t> bytes;
        cv::imencode(".jpg", photo, bytes, {cv::IMWRITE_JPEG_QUALITY, quality});
        photo = cv::imdecode(bytes, cv::IMREAD_COLOR);
        about += ", JPEG " + std::to_string(quality);
    }
    return about;
}

}  // namespace detail

// Scene `index` of `family`: its photo and the screen's true corners.
inline Scene make(Family family, int index) {
    using namespace detail;
    Rng rng(static_cast<uint64_t>(family) * 1000003ull + static_cast<uint64_t>(index) * 7919ull + 17);

    // The device and what it shows.
    int kind = family == Family::tablet ? 1 : family == Family::laptop ? 2 : family == Family::notchIsland ? 0
               : rng.pick(10) < 6 ? 0 : rng.pick(2) ? 1 : 2;  // 0 phone, 1 tablet, 2 laptop
    int shows = family == Family::darkOnDark ? 0 : family == Family::lightOnLight ? 1 : family == Family::colour ? 2
                : family == Family::photoLike ? 3 : rng.pick(4);
    bool darkBody = family == Family::darkOnDark ? true : family == Family::lightOnLight ? false : rng.chance(0.5);
    bool card = family == Family::contentCard || (family != Family::darkOnDark && rng.chance(0.12));
    bool portraitPhoto = kind == 0 && rng.chance(0.35);
    static int const sizes[4][2] = {{1600, 1200}, {2400, 1800}, {3264, 2448}, {4032, 3024}};
    int sz = rng.pick(10);
    sz = sz < 4 ? 0 : sz < 7 ? 1 : sz < 9 ? 2 : 3;
    cv::Size photoSize = portraitPhoto ? cv::Size(sizes[sz][1], sizes[sz][0]) : cv::Size(sizes[sz][0], sizes[sz][1]);

    // Device proportions in device pixels (long side 1000).
    double bodyW, bodyH, bezel, bodyR, screenR;
    if (kind == 0) {
        bodyW = 470, bodyH = 1000;
        bezel = family == Family::darkOnDark ? rng.in(7, 12) : rng.in(9, 24);
        bodyR = rng.in(45, 80), screenR = std::max(0.0, bodyR - bezel * rng.in(0.6, 1.2));
    } else if (kind == 1) {
        bodyW = 1000, bodyH = rng.in(690, 760);
        bezel = family == Family::darkOnDark ? rng.in(10, 16) : rng.in(16, 42);
        bodyR = rng.in(25, 55), screenR = std::max(0.0, bodyR - bezel * rng.in(0.6, 1.1));
    } else {
        bodyW = 1000, bodyH = 650;
        bezel = family == Family::darkOnDark ? rng.in(8, 14) : rng.in(12, 30);
        bodyR = rng.in(8, 22), screenR = rng.in(0, 10);
    }
    bool landscapeTablet = kind == 1 && rng.chance(0.4) ? false : true;
    if (kind == 1 && !landscapeTablet) std::swap(bodyW, bodyH);
    double chin = kind == 2 ? bezel * rng.in(1.2, 2.5) : bezel;  // laptops have a deeper bottom bezel
    double sw = bodyW - 2 * bezel, sh = bodyH - bezel - chin;

    // The device drawn flat, with margin for anti-aliasing, at a resolution near its final size.
    double span = (portraitPhoto ? photoSize.height : photoSize.width) *
                  (kind == 0 ? rng.in(0.32, 0.55) : kind == 1 ? rng.in(0.45, 0.7) : rng.in(0.5, 0.72));
    if (kind == 0 && !portraitPhoto) span = photoSize.height * rng.in(0.55, 0.82);
    double k = span / 1000;  // device pixels to layer pixels
    int margin = 4;
    cv::Size layerSize(int(std::ceil(bodyW * k)) + 2 * margin, int(std::ceil(bodyH * k)) + 2 * margin);
    cv::Scalar bodyColour = darkBody ? grey(rng.in(14, 48)) : grey(rng.in(185, 238));
    if (!darkBody && rng.chance(0.3)) bodyColour = cv::Scalar(rng.in(170, 235), rng.in(170, 235), rng.in(170, 235));
    cv::Mat layer(layerSize, CV_8UC3, bodyColour), coverage(layerSize, CV_8U, cv::Scalar(0));
    roundedRect(coverage, {double(margin), double(margin), bodyW * k, bodyH * k}, bodyR * k, cv::Scalar(255));
    // A slight sheen on the body, brighter toward one edge.
    for (int y = 0; y < layer.rows; ++y) layer.row(y) += grey(10.0 * y / layer.rows);
    cv::Rect2d screenRect(margin + bezel * k, margin + bezel * k, sw * k, sh * k);
    {
        cv::Mat shown = content(rng, shows, std::max(8, int(std::round(screenRect.width))),
                                std::max(8, int(std::round(screenRect.height))), card);
        cv::Mat screenMask(layerSize, CV_8U, cv::Scalar(0));
        roundedRect(screenMask, screenRect, screenR * k, cv::Scalar(255));
        cv::Mat placed(layerSize, CV_8UC3, cv::Scalar(0, 0, 0));
        cv::resize(shown, shown, cv::Size(int(std::ceil(screenRect.width)) + 2, int(std::ceil(screenRect.height)) + 2));
        shown.copyTo(placed(cv::Rect(int(screenRect.x) - 1, int(screenRect.y) - 1, shown.cols, shown.rows) &
                            cv::Rect(0, 0, layerSize.width, layerSize.height)));
        for (int y = 0; y < layer.rows; ++y)
            for (int x = 0; x < layer.cols; ++x) {
                int a = screenMask.at<uint8_t>(y, x);
                if (!a) continue;
                cv::Vec3b& d = layer.at<cv::Vec3b>(y, x);
                cv::Vec3b s = placed.at<cv::Vec3b>(y, x);
                for (int c = 0; c < 3; ++c) d[c] = uint8_t((s[c] * a + d[c] * (255 - a) + 127) / 255);
            }
    }
    std::string extra;
    if (family == Family::notchIsland) {
        cv::Scalar ink = grey(std::min(bodyColour[0], 20.0));
        if (rng.chance(0.5)) {
            double nw = sw * rng.in(0.3, 0.42), nd = sh * rng.in(0.028, 0.045);
            roundedRect(layer, {screenRect.x + (sw - nw) / 2 * k, screenRect.y - 2 * k, nw * k, (nd + 2) * k},
                        nd * 0.45 * k, bodyColour);
            extra = " notch";
        } else {
            double iw = sw * rng.in(0.26, 0.36), ih = sh * rng.in(0.028, 0.036);
            roundedRect(layer, {screenRect.x + (sw - iw) / 2 * k, screenRect.y + sh * 0.012 * k, iw * k, ih * k},
                        ih / 2 * k, ink);
            extra = " island";
        }
    }

    // Pose: mild for most families, steep for one.
    bool steep = family == Family::steep;
    double yaw = steep ? (rng.chance(0.5) ? 1 : -1) * rng.in(25, 35) : rng.in(-14, 14);
    double pitch = steep ? rng.in(-12, 12) : rng.in(-14, 14);
    if (steep && rng.chance(0.35)) std::swap(yaw, pitch);
    double roll = rng.in(-9, 9);
    std::array<cv::Point2d, 4> body = tilt(bodyW * k, bodyH * k, yaw, pitch, roll, span * std::max(bodyW, bodyH) / 1000);

    cv::Mat photo = desk(rng, photoSize);
    double room = kind == 2 ? 0.36 : 0;  // a laptop needs room below its lid for the keyboard
    auto [shift, bounds] = place(body, photoSize, 0.04, room, rng);

    std::vector<cv::Point2f> from{{float(margin), float(margin)},
                                  {float(margin + bodyW * k), float(margin)},
                                  {float(margin + bodyW * k), float(margin + bodyH * k)},
                                  {float(margin), float(margin + bodyH * k)}};
    std::vector<cv::Point2f> to = asF(body, shift);
    cv::Mat H = cv::getPerspectiveTransform(from, to);

    // Clutter first (under the device), then the keyboard, the shadow and the device.
    double deviceSize = std::max(bounds.width, bounds.height);
    int small = rng.pick(4);
    for (int i = 0; i < small; ++i) deskThing(photo, rng, deviceSize, false);
    cv::Rect2d deviceBox(bounds.x, bounds.y, bounds.width, bounds.height * (1 + room));
    if (family == Family::deskObject) deskThing(photo, rng, deviceSize, true, deviceBox);
    if (kind == 2) {
        cv::Point2d bl = body[3] + shift, br = body[2] + shift;
        cv::Point2d down(0, bounds.height * rng.in(0.22, 0.34)), out((br - bl) * rng.in(0.04, 0.1));
        std::vector<cv::Point2f> base{cv::Point2f(bl), cv::Point2f(br), cv::Point2f(br + down + out),
                                      cv::Point2f(bl + down - out)};
        cv::Size bs(1000, 400);
        cv::Mat deck(bs, CV_8UC3, bodyColour * (darkBody ? 1.1 : 0.93)), deckCover(bs, CV_8U, cv::Scalar(255));
        cv::Scalar keyColour = darkBody ? grey(rng.in(5, 20)) : grey(rng.in(20, 60));
        for (int r = 0; r < 5; ++r)
            for (int c = 0; c < 14; ++c)
                roundedRect(deck, {70 + c * 62.0, 30 + r * 46.0, 52, 38}, 6, keyColour);
        roundedRect(deck, {330, 265, 340, 120}, 12, bodyColour * 0.85);
        std::vector<cv::Point2f> deckFrom{{0, 0}, {1000, 0}, {1000, 400}, {0, 400}};
        shadow(photo, base, {0, float(deviceSize * 0.01)}, deviceSize * 0.02, 0.3);
        composite(photo, deck, deckCover, cv::getPerspectiveTransform(deckFrom, base));
    }
    shadow(photo, to, {float(deviceSize * rng.in(-0.01, 0.02)), float(deviceSize * rng.in(0.01, 0.03))},
           deviceSize * 0.04, rng.in(0.2, 0.45));
    composite(photo, layer, coverage, H);

    Scene s;
    s.screen = mapped(screenRect, H);

    // Light, lens and file.
    addGrain(photo, rng, 2.5);
    std::string lens = blurAndJpeg(photo, rng, family, 0.3, 75);
    s.bgr = photo;
    char const* kinds[3] = {"phone", "tablet", "laptop"};
    char const* showsName[4] = {"dark", "light", "colour", "photo"};
    s.about = std::string(kinds[kind]) + " " + (darkBody ? "dark" : "light") + " body, " + showsName[shows] +
              " screen" + (card ? " with card" : "") + extra + ", " + std::to_string(photoSize.width) + "x" +
              std::to_string(photoSize.height) + ", yaw " + std::to_string(int(yaw)) + " pitch " +
              std::to_string(int(pitch)) + lens;
    return s;
}

// Largest corner distance between an answer and the true screen, over the four cyclic shifts
// (a steep pose may start the answer at another corner), as a fraction of the screen's diagonal.
inline double cornerError(std::array<cv::Point2d, 4> const& answer, std::array<cv::Point2d, 4> const& truth) {
    double best = 1e20;
    for (int s = 0; s < 4; ++s) {
        double m = 0;
        for (int i = 0; i < 4; ++i) m = std::max(m, cv::norm(answer[(i + s) % 4] - truth[i]));
        best = std::min(best, m);
    }
    double diagonal = (cv::norm(truth[2] - truth[0]) + cv::norm(truth[3] - truth[1])) / 2;
    return best / diagonal;
}

// The four corners of an answer's "corners" member, when it holds them.
inline std::optional<std::array<cv::Point2d, 4>> quadOf(nlohmann::json const& corners) {
    if (!corners.is_array() || corners.size() != 4) return std::nullopt;
    std::array<cv::Point2d, 4> q;
    for (int k = 0; k < 4; ++k) q[k] = {corners[k][0].get<double>(), corners[k][1].get<double>()};
    return q;
}

// A library answer as a string, released.
inline std::string take(char* text) {
    std::string s = text ? text : "{}";
    ql_free(text);
    return s;
}

}  // namespace devices
