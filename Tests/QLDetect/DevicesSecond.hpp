// Device photographs drawn a second way, to check that detection holds beyond the choices of the
// first drawing (Devices.hpp) that it was tuned on: the device's side seen in perspective and a
// bright rim round its face, glare across the glass, a camera in the bezel, status and home bars
// and a laptop's menu bar and dock, coloured bodies, tiled, marble, two-tone and fabric surfaces
// with paper, books, mugs, pens and a phone lying face down, the background out of focus,
// vignetting and a colour cast. The same families and the same truth: the screen's sharp corners.
#pragma once

#include "Devices.hpp"

namespace devices {

namespace second {

using detail::grey;
using detail::roundedRect;

inline cv::Scalar mix(cv::Scalar a, cv::Scalar b, double t) { return a * (1 - t) + b * t; }

// The outline of a rounded rectangle as a polygon, for mapping through a homography.
inline std::vector<cv::Point2f> roundedOutline(cv::Rect2d r, double radius) {
    radius = std::min({radius, r.width / 2, r.height / 2});
    std::vector<cv::Point2f> poly;
    double x0 = r.x, y0 = r.y, x1 = r.x + r.width, y1 = r.y + r.height;
    double const cx[4] = {x1 - radius, x1 - radius, x0 + radius, x0 + radius};
    double const cy[4] = {y0 + radius, y1 - radius, y1 - radius, y0 + radius};
    for (int k = 0; k < 4; ++k)
        for (int i = 0; i <= 12; ++i) {
            double a = (270 + 90 * k + 90.0 * i / 12) * CV_PI / 180;
            poly.emplace_back(float(cx[k] + radius * std::cos(a)), float(cy[k] + radius * std::sin(a)));
        }
    return poly;
}

inline void fillPolygon(cv::Mat& img, std::vector<cv::Point2f> const& poly, cv::Scalar colour) {
    std::vector<cv::Point> pts;
    for (auto const& p : poly) pts.emplace_back(cvRound(p.x * 16), cvRound(p.y * 16));
    cv::fillPoly(img, std::vector<std::vector<cv::Point>>{pts}, colour, cv::LINE_AA, 4);
}

// A surface under the device: tiles in perspective, marble, a desk before a wall, fabric or dark
// wood, under uneven light.
inline cv::Mat surface(Rng& rng, cv::Size size, std::string& about) {
    int kind = rng.pick(5);
    char const* names[5] = {"tiles", "marble", "desk and wall", "fabric", "dark wood"};
    about = names[kind];
    cv::Mat out;
    if (kind == 0) {  // tiles with grout lines, seen in perspective so the lines converge
        int tile = int(size.width / rng.in(5, 12));
        cv::Size flat(size.width + 2 * tile, size.height + 2 * tile);
        cv::Scalar base = rng.colour(90, 235), grout = base * rng.in(0.55, 0.8);
        out = cv::Mat(flat, CV_8UC3, grout);
        int g = std::max(2, tile / 40);
        for (int y = 0; y < flat.height; y += tile)
            for (int x = 0; x < flat.width; x += tile)
                cv::rectangle(out, cv::Rect(x + g, y + g, tile - 2 * g, tile - 2 * g), base + grey(rng.in(-10, 10)),
                              cv::FILLED);
        float w = float(flat.width), h = float(flat.height), lean = float(rng.in(0.05, 0.2) * w);
        std::vector<cv::Point2f> from{{0, 0}, {w, 0}, {w, h}, {0, h}};
        std::vector<cv::Point2f> to{{lean, 0}, {w - lean, 0}, {w, h}, {0, h}};
        cv::Mat H = cv::getPerspectiveTransform(from, to);
        H = cv::Mat(cv::Matx33d(1, 0, -tile, 0, 1, -tile, 0, 0, 1)) * H;
        cv::warpPerspective(out, out, H, size, cv::INTER_LINEAR, cv::BORDER_REFLECT);
    } else if (kind == 1) {  // marble: a light stone with thin wandering veins
        cv::Scalar base = grey(rng.in(200, 240)) + cv::Scalar(rng.in(-8, 8), rng.in(-8, 8), rng.in(-8, 8));
        out = cv::Mat(size, CV_8UC3, base);
        cv::Mat warp = detail::smoothNoise(rng, size, 5, 0, 255);
        double f = rng.in(0.004, 0.01), angle = rng.in(0, CV_PI);
        double ca = std::cos(angle), sa = std::sin(angle);
        for (int y = 0; y < size.height; ++y) {
            cv::Vec3b* row = out.ptr<cv::Vec3b>(y);
            cv::Vec3b const* n = warp.ptr<cv::Vec3b>(y);
            for (int x = 0; x < size.width; ++x) {
                double t = std::abs(std::sin((x * ca + y * sa) * f + n[x][0] * 0.05 + n[x][1] * 0.02));
                double vein = std::max(0.0, 1 - t * 14) * 90;
                for (int c = 0; c < 3; ++c) row[x][c] = cv::saturate_cast<uint8_t>(row[x][c] - vein);
            }
        }
    } else if (kind == 2) {  // a desk before a wall: one long straight line across the photo
        out = cv::Mat(size, CV_8UC3, rng.colour(60, 230));
        int horizon = int(size.height * rng.in(0.08, 0.3));
        cv::Point2f a(0, float(horizon)), b(float(size.width), float(horizon + rng.in(-0.05, 0.05) * size.height));
        fillPolygon(out, {a, b, {float(size.width), 0}, {0, 0}}, rng.colour(120, 245));
    } else if (kind == 3) {  // fabric: a fine weave over soft folds
        cv::Scalar base = rng.colour(40, 200);
        out = cv::Mat(size, CV_8UC3, base);
        double p = rng.in(3, 7);
        for (int y = 0; y < size.height; ++y) {
            cv::Vec3b* row = out.ptr<cv::Vec3b>(y);
            for (int x = 0; x < size.width; ++x) {
                double v = 1 + 0.07 * std::sin(x * CV_PI / p) * std::sin(y * CV_PI / p);
                for (int c = 0; c < 3; ++c) row[x][c] = cv::saturate_cast<uint8_t>(base[c] * v);
            }
        }
        cv::Mat folds = detail::smoothNoise(rng, size, 4, 0, 70);
        cv::Mat g;
        cv::cvtColor(folds, g, cv::COLOR_BGR2GRAY);
        cv::cvtColor(g, folds, cv::COLOR_GRAY2BGR);
        cv::addWeighted(out, 1, folds, 0.8, -28, out);
    } else {  // dark wood, grain along y
        cv::Scalar base(rng.in(20, 45), rng.in(30, 60), rng.in(45, 90));
        out = cv::Mat(size, CV_8UC3, base);
        double f = rng.in(0.05, 0.12);
        for (int y = 0; y < size.height; ++y) {
            cv::Vec3b* row = out.ptr<cv::Vec3b>(y);
            for (int x = 0; x < size.width; ++x) {
                double v = 0.9 + 0.1 * std::sin((y + 12 * std::sin(x * 0.003)) * f + 2 * std::sin(y * 0.001));
                for (int c = 0; c < 3; ++c) row[x][c] = cv::saturate_cast<uint8_t>(base[c] * v);
            }
        }
    }
    // Light falling off from a lamp on one side.
    cv::Point2d lamp(rng.in(-0.3, 1.3) * size.width, rng.in(-0.3, 0.6) * size.height);
    double reach = std::hypot(size.width, size.height), depth = rng.in(0.15, 0.4);
    for (int y = 0; y < size.height; ++y) {
        cv::Vec3b* row = out.ptr<cv::Vec3b>(y);
        for (int x = 0; x < size.width; ++x) {
            double v = 1 + depth * (0.5 - std::hypot(x - lamp.x, y - lamp.y) / reach);
            for (int c = 0; c < 3; ++c) row[x][c] = cv::saturate_cast<uint8_t>(row[x][c] * v);
        }
    }
    return out;
}

// A thing on the surface, its shadow first. size is the device's size in the photo; a big one
// is placed beside the device (outside avoid) where there is room.
inline void thing(cv::Mat& photo, Rng& rng, double size, bool big, cv::Rect2d avoid = {}) {
    cv::Point2d c(rng.in(0.08, 0.92) * photo.cols, rng.in(0.08, 0.92) * photo.rows);
    for (int tries = 0; big && tries < 40; ++tries) {
        cv::Rect2d box(c.x - size * 0.45, c.y - size * 0.45, size * 0.9, size * 0.9);
        if ((box & avoid).area() <= 0) break;
        c = {rng.in(0.08, 0.92) * photo.cols, rng.in(0.08, 0.92) * photo.rows};
    }
    int kind = rng.pick(6);
    double s = size * (big ? rng.in(0.5, 0.85) : rng.in(0.1, 0.3));
    float angle = float(rng.in(-35, 35));
    auto rotated = [&](double w, double h) {
        cv::Point2f p[4];
        cv::RotatedRect(cv::Point2f(float(c.x), float(c.y)), cv::Size2f(float(w), float(h)), angle).points(p);
        return std::vector<cv::Point2f>(p, p + 4);
    };
    auto shade = [&](std::vector<cv::Point2f> const& outline) {
        detail::shadow(photo, outline, {float(size * 0.01), float(size * 0.015)}, size * 0.03, 0.3);
    };
    switch (kind) {
        case 0: {  // a sheet of paper with lines of print
            double w = s * 0.75, h = s;
            auto sheet = rotated(w, h);
            shade(sheet);
            fillPolygon(photo, sheet, grey(rng.in(225, 250)));
            cv::Point2f o = sheet[1], right = (sheet[2] - sheet[1]) * (1.0f / float(w)),
                        down = (sheet[0] - sheet[1]) * (1.0f / float(h));
            for (double y = h * 0.1; y < h * 0.9; y += h * 0.05)
                cv::line(photo, o + right * float(w * 0.1) + down * float(y),
                         o + right * float(w * rng.in(0.5, 0.9)) + down * float(y), grey(rng.in(80, 150)),
                         std::max(1, int(h * 0.008)), cv::LINE_AA);
            break;
        }
        case 1: {  // a closed book: its cover and the pages' edge along one side
            double w = s * 0.7, h = s;
            auto pages = rotated(w * 1.04, h * 1.02);
            shade(pages);
            fillPolygon(photo, pages, cv::Scalar(200, 225, 235));
            fillPolygon(photo, rotated(w, h), rng.colour(20, 200));
            break;
        }
        case 2: {  // a mug seen from above: rim, coffee and handle
            double r = s * 0.3;
            cv::Point centre(cvRound(c.x), cvRound(c.y));
            cv::circle(photo, centre + cv::Point(int(r * 0.15), int(r * 0.2)), int(r * 1.1), grey(30), cv::FILLED,
                       cv::LINE_AA);
            cv::Scalar body = rng.colour(30, 240);
            cv::ellipse(photo, centre + cv::Point(int(r * 1.05), 0), cv::Size(int(r * 0.4), int(r * 0.25)), 0, 0, 360,
                        body, std::max(2, int(r * 0.12)), cv::LINE_AA);
            cv::circle(photo, centre, int(r), body, cv::FILLED, cv::LINE_AA);
            cv::circle(photo, centre, int(r * 0.82), cv::Scalar(20, 40, 70), cv::FILLED, cv::LINE_AA);
            break;
        }
        case 3: {  // a pen
            auto pen = rotated(s * 0.05, s * 1.1);
            shade(pen);
            fillPolygon(photo, pen, rng.colour(10, 230));
            break;
        }
        case 4: {  // a phone lying face down: a plain back with a camera
            double w = s * 0.48, h = s;
            cv::Mat layer(cv::Size(int(w) + 8, int(h) + 8), CV_8UC3, grey(rng.chance(0.5) ? rng.in(15, 45) : rng.in(180, 230)));
            cv::Mat cover(layer.size(), CV_8U, cv::Scalar(0));
            roundedRect(cover, {4, 4, w, h}, w * 0.12, cv::Scalar(255));
            cv::Scalar bump = layer.at<cv::Vec3b>(0, 0)[0] < 100 ? grey(60) : grey(150);
            roundedRect(layer, {4 + w * 0.08, 4 + h * 0.05, w * 0.38, w * 0.38}, w * 0.08, bump);
            cv::circle(layer, {int(4 + w * 0.18), int(4 + h * 0.05 + w * 0.1)}, int(w * 0.06), grey(5), cv::FILLED,
                       cv::LINE_AA);
            auto outline = rotated(w, h);
            shade(outline);
            std::vector<cv::Point2f> from{{4, 4}, {float(4 + w), 4}, {float(4 + w), float(4 + h)}, {4, float(4 + h)}};
            std::vector<cv::Point2f> to{outline[1], outline[2], outline[3], outline[0]};
            detail::composite(photo, layer, cover, cv::getPerspectiveTransform(from, to));
            break;
        }
        default: {  // a sticky note or a coaster
            if (rng.chance(0.5)) {
                auto note = rotated(s * 0.5, s * 0.5);
                shade(note);
                fillPolygon(photo, note, cv::Scalar(rng.in(60, 160), rng.in(200, 250), rng.in(220, 255)));
            } else {
                cv::circle(photo, cv::Point(cvRound(c.x), cvRound(c.y)), int(s * 0.35), rng.colour(20, 220),
                           cv::FILLED, cv::LINE_AA);
            }
        }
    }
}

// What a screen shows, with the bars a device draws: a status bar and a home indicator on phones
// and tablets, a menu bar and a dock on a laptop, and sometimes a window over its desktop.
inline cv::Mat shown(Rng& rng, int shows, int device, int w, int h, bool card) {
    cv::Mat img;
    cv::Size size(w, h);
    double u = std::min(w, h) / 100.0;
    bool darkMode = shows == 0;
    switch (shows) {
        case 0: {  // dark mode: a list of rows on near-black
            img = cv::Mat(size, CV_8UC3, grey(rng.in(0, 14)));
            for (double y = h * 0.15; y < h * 0.9; y += 11 * u) {
                cv::rectangle(img, cv::Rect(int(w * 0.06), int(y), int(7 * u), int(7 * u)), rng.colour(20, 90), cv::FILLED);
                cv::rectangle(img, cv::Rect(int(w * 0.06 + 10 * u), int(y + 2 * u), int(w * rng.in(0.2, 0.6)), int(2 * u)),
                              grey(rng.in(60, 130)), cv::FILLED);
                cv::line(img, {int(w * 0.06), int(y + 9 * u)}, {w, int(y + 9 * u)}, grey(28), std::max(1, int(u * 0.2)));
            }
            break;
        }
        case 1: {  // light: chat bubbles
            img = cv::Mat(size, CV_8UC3, grey(rng.in(236, 255)));
            cv::Scalar mine = rng.colour(120, 250);
            for (double y = h * 0.12; y < h * 0.88; y += 13 * u) {
                bool right = rng.chance(0.5);
                double bw = w * rng.in(0.3, 0.65);
                roundedRect(img, {right ? w * 0.95 - bw : w * 0.05, y, bw, 9 * u}, 4 * u,
                            right ? mine : grey(rng.in(215, 232)));
            }
            break;
        }
        case 2: {  // a wallpaper of soft colour blobs with icons
            img = detail::smoothNoise(rng, size, 3, 30, 250);
            double icon = std::min(w * 0.15, h * 0.09);
            for (int r = 0; r < 5; ++r)
                for (int c = 0; c < 4; ++c)
                    if (rng.chance(0.85))
                        roundedRect(img, {w * (0.09 + 0.225 * c), h * (0.12 + 0.14 * r), icon, icon}, icon * 0.22,
                                    rng.colour(10, 255));
            break;
        }
        default: {  // a landscape photograph: sky, hills, a sun
            img = cv::Mat(size, CV_8UC3);
            cv::Scalar sky0 = rng.colour(120, 255), sky1 = rng.colour(60, 220), land = rng.colour(10, 150);
            double horizon = rng.in(0.35, 0.7);
            for (int y = 0; y < h; ++y)
                img.row(y).setTo(y < h * horizon ? mix(sky0, sky1, y / (h * horizon)) : land * (0.7 + 0.3 * y / h));
            cv::Mat hills = detail::smoothNoise(rng, size, 12, 0, 80);
            cv::addWeighted(img, 1, hills, 0.5, -20, img);
            cv::circle(img, {int(rng.in(0.1, 0.9) * w), int(h * horizon * rng.in(0.2, 0.7))}, int(rng.in(4, 12) * u),
                       grey(rng.in(220, 255)), cv::FILLED, cv::LINE_AA);
            break;
        }
    }
    cv::Scalar ink = darkMode || shows == 3 ? grey(235) : grey(20);
    if (device == 2) {  // a laptop: a window, a menu bar, a dock
        if (rng.chance(0.4) || card) {
            cv::Rect2d win(w * rng.in(0.08, 0.3), h * rng.in(0.1, 0.3), w * rng.in(0.4, 0.6), h * rng.in(0.4, 0.6));
            roundedRect(img, win, 1.2 * u, darkMode ? grey(38) : grey(246));
            cv::rectangle(img, cv::Rect(int(win.x), int(win.y), int(win.width), int(4 * u)), darkMode ? grey(55) : grey(225),
                          cv::FILLED);
        }
        cv::rectangle(img, cv::Rect(0, 0, w, int(std::max(3.0, 3.2 * u))), darkMode ? grey(30) : grey(225), cv::FILLED);
        double dw = w * rng.in(0.4, 0.7);
        roundedRect(img, {(w - dw) / 2, h - 11 * u, dw, 9 * u}, 2.5 * u, darkMode ? grey(50) : grey(215));
    } else {
        if (card) {
            double cw = rng.in(0.6, 0.9), ch = rng.in(0.25, 0.55);
            roundedRect(img, {w * (1 - cw) / 2, h * rng.in(0.12, 0.88 - ch), w * cw, h * ch}, rng.in(1, 4) * u,
                        shows == 1 ? rng.colour(20, 150) : rng.chance(0.5) ? grey(rng.in(238, 252)) : grey(rng.in(10, 35)));
        }
        cv::putText(img, "9:41", {int(w * 0.07), int(h * 0.035)}, cv::FONT_HERSHEY_SIMPLEX, u * 0.09, ink,
                    std::max(1, int(u * 0.4)), cv::LINE_AA);
        cv::rectangle(img, cv::Rect(int(w * 0.84), int(h * 0.018), int(w * 0.08), int(h * 0.014)), ink,
                      std::max(1, int(u * 0.3)));
        if (device == 0)
            roundedRect(img, {w * 0.35, h * 0.975, w * 0.3, h * 0.007}, h * 0.004, ink);
    }
    // The panel is a little brighter toward one edge.
    double tilt = rng.in(-0.12, 0.12);
    for (int y = 0; y < h; ++y) img.row(y) *= 1 + tilt * (y / double(h) - 0.5);
    return img;
}

// A notch in the bezel's colour cut into the top of the screen, or an island floating below
// its top edge. The screen rectangle is in layer pixels; sw × sh is its size in device units, k
// layer pixels to a unit.
inline std::string notchOrIsland(cv::Mat& layer, Rng& rng, cv::Rect2d screen, double sw, double sh, double k,
                                 cv::Scalar bezel) {
    if (rng.chance(0.5)) {
        double nw = sw * rng.in(0.28, 0.4), nd = sh * rng.in(0.026, 0.042);
        roundedRect(layer, {screen.x + (sw - nw) / 2 * k, screen.y - 2 * k, nw * k, (nd + 2) * k}, nd * 0.45 * k, bezel);
        return " notch";
    }
    double iw = sw * rng.in(0.25, 0.34), ih = sh * rng.in(0.027, 0.035);
    roundedRect(layer, {screen.x + (sw - iw) / 2 * k, screen.y + sh * 0.011 * k, iw * k, ih * k}, ih / 2 * k, grey(3));
    return " island";
}

}  // namespace second

// Scene `index` of `family`, drawn the second way: its photo and the screen's true corners.
inline Scene makeSecond(Family family, int index) {
    using namespace second;
    Rng rng(static_cast<uint64_t>(family) * 2654435761ull + static_cast<uint64_t>(index) * 40503ull + 99991);

    int device = family == Family::tablet ? 1 : family == Family::laptop ? 2 : family == Family::notchIsland ? 0
                 : rng.pick(10) < 6 ? 0 : rng.pick(2) ? 1 : 2;  // 0 phone, 1 tablet, 2 laptop
    int shows = family == Family::darkOnDark ? 0 : family == Family::lightOnLight ? 1 : family == Family::colour ? 2
                : family == Family::photoLike ? 3 : rng.pick(4);
    int body = family == Family::darkOnDark ? 0 : family == Family::lightOnLight ? 1 : rng.pick(4) == 0 ? 2 : rng.pick(2);
    bool card = family == Family::contentCard || (family != Family::darkOnDark && rng.chance(0.12));
    bool portraitPhoto = device == 0 && rng.chance(0.35);
    static int const sizes[4][2] = {{1600, 1200}, {2048, 1536}, {3000, 2000}, {4032, 3024}};
    int sz = rng.pick(4);
    cv::Size photoSize = portraitPhoto ? cv::Size(sizes[sz][1], sizes[sz][0]) : cv::Size(sizes[sz][0], sizes[sz][1]);

    // Proportions in device units (long side 1000): thinner bezels than the first drawing's.
    double bodyW, bodyH, bezel, bodyR, screenR;
    if (device == 0) {
        bodyW = rng.in(455, 490), bodyH = 1000;
        bezel = family == Family::darkOnDark ? rng.in(6, 11) : rng.in(8, 20);
        bodyR = rng.in(50, 90), screenR = std::max(0.0, bodyR - bezel * rng.in(0.7, 1.3));
    } else if (device == 1) {
        bodyW = 1000, bodyH = rng.in(680, 770);
        bezel = family == Family::darkOnDark ? rng.in(9, 15) : rng.in(14, 36);
        bodyR = rng.in(20, 60), screenR = std::max(0.0, bodyR - bezel * rng.in(0.6, 1.2));
    } else {
        bodyW = 1000, bodyH = rng.in(630, 680);
        bezel = family == Family::darkOnDark ? rng.in(8, 13) : rng.in(10, 26);
        bodyR = rng.in(6, 24), screenR = rng.in(0, 12);
    }
    if (device == 1 && rng.chance(0.4)) std::swap(bodyW, bodyH);
    double chin = device == 2 ? bezel * rng.in(1.3, 2.8) : bezel;
    double sw = bodyW - 2 * bezel, sh = bodyH - bezel - chin;

    double span = (portraitPhoto ? photoSize.height : photoSize.width) *
                  (device == 0 ? rng.in(0.3, 0.52) : device == 1 ? rng.in(0.42, 0.68) : rng.in(0.48, 0.7));
    if (device == 0 && !portraitPhoto) span = photoSize.height * rng.in(0.5, 0.8);
    double k = span / 1000;
    int margin = 4;
    cv::Size layerSize(int(std::ceil(bodyW * k)) + 2 * margin, int(std::ceil(bodyH * k)) + 2 * margin);
    cv::Scalar bodyColour = body == 0 ? grey(rng.in(10, 45)) : body == 1 ? grey(rng.in(190, 240))
                                                            : cv::Scalar(rng.in(40, 200), rng.in(40, 200), rng.in(40, 200));
    cv::Mat layer(layerSize, CV_8UC3, bodyColour), coverage(layerSize, CV_8U, cv::Scalar(0));
    cv::Rect2d bodyRect(margin, margin, bodyW * k, bodyH * k);
    roundedRect(coverage, bodyRect, bodyR * k, cv::Scalar(255));
    cv::Rect2d screenRect(margin + bezel * k, margin + bezel * k, sw * k, sh * k);
    {
        cv::Mat picture = shown(rng, shows, device, std::max(8, int(std::round(screenRect.width))),
                                std::max(8, int(std::round(screenRect.height))), card);
        cv::resize(picture, picture, cv::Size(int(std::ceil(screenRect.width)) + 2, int(std::ceil(screenRect.height)) + 2));
        cv::Mat placed(layerSize, CV_8UC3, cv::Scalar(0, 0, 0)), screenMask(layerSize, CV_8U, cv::Scalar(0));
        picture.copyTo(placed(cv::Rect(int(screenRect.x) - 1, int(screenRect.y) - 1, picture.cols, picture.rows) &
                              cv::Rect(0, 0, layerSize.width, layerSize.height)));
        roundedRect(screenMask, screenRect, screenR * k, cv::Scalar(255));
        cv::Mat alpha;
        cv::cvtColor(screenMask, alpha, cv::COLOR_GRAY2BGR);
        cv::Mat wide, p16, a16;
        layer.convertTo(wide, CV_32FC3);
        placed.convertTo(p16, CV_32FC3);
        alpha.convertTo(a16, CV_32FC3, 1 / 255.0);
        wide = wide.mul(cv::Scalar::all(1) - a16) + p16.mul(a16);
        wide.convertTo(layer, CV_8UC3);
    }
    std::string extra = family == Family::notchIsland ? notchOrIsland(layer, rng, screenRect, sw, sh, k, bodyColour) : "";
    // A camera in a bezel wide enough for one, and a speaker slot above a phone's screen.
    if (bezel >= 11 && family != Family::notchIsland) {
        cv::Point2d at(margin + bodyW * k / 2, margin + bezel * k / 2);
        cv::circle(layer, at, std::max(1, int(bezel * k * 0.22)), grey(5), cv::FILLED, cv::LINE_AA);
        if (device == 0)
            roundedRect(layer, {at.x - sw * k * 0.08, at.y - bezel * k * 0.1, sw * k * 0.16, bezel * k * 0.2},
                        bezel * k * 0.1, bodyColour * 0.6);
    }
    // Glare: a soft bright band across the glass, screen and bezel alike.
    bool glare = rng.chance(0.45);
    if (glare) {
        double angle = rng.in(0, CV_PI), ca = std::cos(angle), sa = std::sin(angle);
        double at = rng.in(0.2, 0.8), width = rng.in(0.08, 0.3) * std::max(layerSize.width, layerSize.height);
        double strength = rng.in(25, 70);
        cv::Point2d centre(layerSize.width * at, layerSize.height * rng.in(0.2, 0.8));
        for (int y = 0; y < layer.rows; ++y) {
            cv::Vec3b* row = layer.ptr<cv::Vec3b>(y);
            for (int x = 0; x < layer.cols; ++x) {
                double d = ((x - centre.x) * ca + (y - centre.y) * sa) / width;
                double add = strength * std::exp(-d * d * 2);
                for (int c = 0; c < 3; ++c) row[x][c] = cv::saturate_cast<uint8_t>(row[x][c] + add);
            }
        }
    }

    bool steep = family == Family::steep;
    double yaw = steep ? (rng.chance(0.5) ? 1 : -1) * rng.in(25, 35) : rng.in(-16, 16);
    double pitch = steep ? rng.in(-12, 12) : rng.in(-16, 16);
    if (steep && rng.chance(0.35)) std::swap(yaw, pitch);
    double roll = rng.in(-12, 12);
    std::array<cv::Point2d, 4> corners =
        detail::tilt(bodyW * k, bodyH * k, yaw, pitch, roll, span * std::max(bodyW, bodyH) / 1000);

    std::string on;
    cv::Mat photo = surface(rng, photoSize, on);
    double room = device == 2 ? 0.38 : 0;
    auto [shift, bounds] = detail::place(corners, photoSize, 0.05, room, rng);
    std::vector<cv::Point2f> to = detail::asF(corners, shift);
    cv::Mat H = cv::getPerspectiveTransform(detail::cornersOf(bodyRect), to);

    double deviceSize = std::max(bounds.width, bounds.height);
    int few = rng.pick(5);
    for (int i = 0; i < few; ++i) thing(photo, rng, deviceSize, false);
    cv::Rect2d deviceBox(bounds.x, bounds.y, bounds.width, bounds.height * (1 + room));
    if (family == Family::deskObject) thing(photo, rng, deviceSize, true, deviceBox);
    // Part of the photo out of focus: the surface and its things, not the device.
    if (rng.chance(0.35)) cv::GaussianBlur(photo, photo, cv::Size(0, 0), rng.in(1.5, 5) * photoSize.width / 2000);

    std::vector<cv::Point2f> face;
    cv::perspectiveTransform(roundedOutline(bodyRect, bodyR * k), face, H);
    if (device == 2) {  // the keyboard deck below the lid, with a dark hinge between
        cv::Point2d bl = corners[3] + shift, br = corners[2] + shift;
        cv::Point2d down(0, bounds.height * rng.in(0.22, 0.36)), out((br - bl) * rng.in(0.03, 0.1));
        std::vector<cv::Point2f> base{cv::Point2f(bl), cv::Point2f(br), cv::Point2f(br + down + out),
                                      cv::Point2f(bl + down - out)};
        cv::Size bs(1000, 400);
        cv::Mat deck(bs, CV_8UC3, bodyColour * (body == 0 ? 1.15 : 0.92)), cover(bs, CV_8U, cv::Scalar(255));
        cv::Scalar keys = body == 0 ? grey(rng.in(3, 18)) : body == 1 ? grey(rng.in(200, 235)) : bodyColour * 0.5;
        for (int r = 0; r < 6; ++r)
            for (int c = 0; c < 14; ++c) roundedRect(deck, {60 + c * 63.0, 25 + r * 38.0, 54, 31}, 5, keys);
        roundedRect(deck, {320, 265, 360, 115}, 10, bodyColour * 0.8);
        cv::rectangle(deck, cv::Rect(0, 0, 1000, 12), grey(12), cv::FILLED);
        std::vector<cv::Point2f> deckFrom{{0, 0}, {1000, 0}, {1000, 400}, {0, 400}};
        detail::shadow(photo, base, {0, float(deviceSize * 0.01)}, deviceSize * 0.02, 0.3);
        detail::composite(photo, deck, cover, cv::getPerspectiveTransform(deckFrom, base));
    }
    detail::shadow(photo, to, {float(deviceSize * rng.in(-0.015, 0.02)), float(deviceSize * rng.in(0.01, 0.035))},
                   deviceSize * 0.05, rng.in(0.25, 0.5));
    // The device's side, seen below and to one side of its face: the face's outline swept along
    // the side's depth, in the frame's colour.
    if (device != 2 || rng.chance(0.5)) {
        double depth = deviceSize * (device == 0 ? rng.in(0.012, 0.03) : rng.in(0.006, 0.018));
        double towards = rng.in(40, 140) * CV_PI / 180;
        cv::Point2f step(float(depth * std::cos(towards)), float(depth * std::sin(towards)));
        std::vector<cv::Point2f> swept(face);
        for (auto const& p : face) swept.push_back(p + step);
        std::vector<cv::Point2f> hull;
        cv::convexHull(swept, hull);
        cv::Scalar frame = body == 1 ? grey(rng.in(120, 200)) : rng.chance(0.5) ? bodyColour * 0.6 : grey(rng.in(90, 170));
        fillPolygon(photo, hull, frame);
    }
    detail::composite(photo, layer, coverage, H);
    if (rng.chance(0.5)) {  // a polished rim round the face
        std::vector<cv::Point> rim;
        for (auto const& p : face) rim.emplace_back(cvRound(p.x * 16), cvRound(p.y * 16));
        cv::polylines(photo, std::vector<std::vector<cv::Point>>{rim}, true,
                      body == 0 ? grey(rng.in(80, 150)) : grey(rng.in(240, 255)),
                      std::max(1, int(deviceSize * 0.002)), cv::LINE_AA, 4);
    }

    Scene s;
    s.screen = detail::mapped(screenRect, H);

    // Lens and light: vignetting, a colour cast, sensor noise, then blur and JPEG.
    double vignette = rng.in(0.1, 0.35);
    cv::Scalar cast(rng.in(0.92, 1.06), rng.in(0.96, 1.03), rng.in(0.94, 1.1));
    double cx = photo.cols / 2.0, cy = photo.rows / 2.0, r2 = cx * cx + cy * cy;
    for (int y = 0; y < photo.rows; ++y) {
        cv::Vec3b* row = photo.ptr<cv::Vec3b>(y);
        for (int x = 0; x < photo.cols; ++x) {
            double v = 1 - vignette * ((x - cx) * (x - cx) + (y - cy) * (y - cy)) / r2;
            for (int c = 0; c < 3; ++c) row[x][c] = cv::saturate_cast<uint8_t>(row[x][c] * v * cast[c]);
        }
    }
    detail::addGrain(photo, rng, rng.in(1.5, 4));
    std::string lens = detail::blurAndJpeg(photo, rng, family, 0.4, 72);
    s.bgr = photo;
    char const* devices[3] = {"phone", "tablet", "laptop"};
    char const* bodies[3] = {"dark", "light", "coloured"};
    char const* showsName[4] = {"dark", "light", "colour", "photo"};
    s.about = std::string(devices[device]) + " " + bodies[body] + " body, " + showsName[shows] + " screen" +
              (card ? " with card" : "") + extra + (glare ? ", glare" : "") + " on " + on + ", " + std::to_string(photoSize.width) +
              "x" + std::to_string(photoSize.height) + ", yaw " + std::to_string(int(yaw)) + " pitch " +
              std::to_string(int(pitch)) + lens;
    return s;
}

}  // namespace devices
