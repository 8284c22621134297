// Device photographs drawn a third way, kept apart from tuning: nothing in detection is adjusted
// to these scenes, so their rates say how detection does on photos it has never been fitted to.
// Modern fronts (a thin metal frame round black or white glass, the screen inside the glass), a
// case round some phones, a hand holding some phones, monitors on a stand before a wall, home
// screens, web pages, code, maps and spreadsheets as content, a window's reflection on the glass,
// plank tables, concrete, checked cloth and bokeh under the device, notebooks, keyboards and a
// switched-off phone beside it, motion blur, colour fringes, under- and over-exposure. The same
// families and the same truth: the screen's sharp corners.
#pragma once

#include "DevicesSecond.hpp"

namespace devices {

namespace third {

using detail::grey;
using detail::roundedRect;
using second::fillPolygon;
using second::mix;

// A surface under the device, or for a monitor a wall behind a desk.
inline cv::Mat surface(Rng& rng, cv::Size size, bool wall, std::string& about) {
    // A monitor gets the wall without a draw from rng; every other device draws one of the four
    // surfaces it can lie on. The number also picks the name that the caller puts in the scene's
    // description, so names and branches must keep the same order.
    int kind = wall ? 4 : rng.pick(4);
    char const* names[5] = {"planks", "concrete", "checked cloth", "bokeh", "wall and desk"};
    about = names[kind];
    cv::Mat out;
    if (kind == 0) {  // a table of planks: long straight gaps, grain along them
        // Channels are in BGR order, so the low first range and the high last one give browns.
        cv::Scalar base{rng.in(60, 120), rng.in(90, 150), rng.in(130, 200)};
        out = cv::Mat(size, CV_8UC3, base);
        // Both board directions take their width from the photo's height: at 1080 a plank is about
        // 130 to 270 pixels. f is the grain's frequency in radians per pixel.
        double plank = size.height * rng.in(0.12, 0.25), f = rng.in(0.02, 0.06);
        bool across = rng.chance(0.5);
        int n = across ? size.height : size.width;
        for (int i = 0; i < n; ++i) {
            // The slow inner sine shifts the phase of the fast one, so the grain bands come at
            // uneven distances. The factor stays between 0.7 and 1.
            double v = 0.85 + 0.15 * std::sin(i * f + 4 * std::sin(i * 0.01));
            // The first 3% of each plank is its dark gap, and at least 2 pixels so that it stays
            // visible on narrow planks. A plank of 200 pixels gets a gap of 6.
            if (std::fmod(i, plank) < std::max(2.0, plank * 0.03)) v = 0.45;
            cv::Scalar c = base * v;
            // One colour fills a whole row or column, which makes grain and gaps run the full
            // length of the boards.
            if (across) out.row(i).setTo(c); else out.col(i).setTo(c);
        }
    } else if (kind == 1) {  // concrete: grey with blotches and pits
        out = cv::Mat(size, CV_8UC3, grey(rng.in(110, 190)));
        cv::Mat blotch = detail::smoothNoise(rng, size, 14, 0, 60);
        cv::Mat g;
        // Going to grey and back takes the colour out of the noise but keeps three channels, which
        // addWeighted needs to match out.
        cv::cvtColor(blotch, g, cv::COLOR_BGR2GRAY);
        cv::cvtColor(g, blotch, cv::COLOR_GRAY2BGR);
        // The -21 balances the 0.7 weight at a noise value of 30, since 0.7 * 30 - 21 = 0. Noise
        // of 0 darkens the concrete by 21 and noise of 60 brightens it by 21.
        cv::addWeighted(out, 1, blotch, 0.7, -21, out);
        for (int i = 0; i < 300; ++i) {
            cv::Point at{int(rng.in(0, size.width)), int(rng.in(0, size.height))};
            int r = int(rng.in(1, 4));
            cv::circle(out, at, r, grey(rng.in(50, 100)), cv::FILLED, cv::LINE_AA);
        }
    } else if (kind == 2) {  // checked cloth, slightly rotated
        cv::Scalar a = rng.colour(120, 250), b = rng.colour(20, 140);
        // The photo is 8 to 20 checks wide, whatever its resolution. The angle is in radians, so
        // 0.3 is about 17 degrees.
        double cell = size.width / rng.in(8, 20), angle = rng.in(-0.3, 0.3);
        double ca = std::cos(angle), sa = std::sin(angle);
        out = cv::Mat(size, CV_8UC3);
        for (int y = 0; y < size.height; ++y) {
            cv::Vec3b* row = out.ptr<cv::Vec3b>(y);
            for (int x = 0; x < size.width; ++x) {
                // The pixel is turned into the cloth's own axes and then divided into cells. floor
                // is needed because the turned coordinates can be negative: a plain cast would
                // send both -0.5 and 0.5 to cell 0 and make the check at the origin twice as wide.
                int u = int(std::floor((x * ca + y * sa) / cell)), v = int(std::floor((y * ca - x * sa) / cell));
                // Two sets of stripes cross, so there are three tones: 0 where both cell numbers
                // are even, 0.5 where one is odd and 1 where both are.
                double t = ((u & 1) + (v & 1)) / 2.0;
                cv::Scalar c = mix(a, b, t);
                row[x] = cv::Vec3b(cv::saturate_cast<uint8_t>(c[0]), cv::saturate_cast<uint8_t>(c[1]),
                                   cv::saturate_cast<uint8_t>(c[2]));
            }
        }
    } else if (kind == 3) {  // bokeh: a dim room out of focus with soft discs of light
        out = detail::smoothNoise(rng, size, 5, 10, 90);
        for (int i = 0; i < 40; ++i) {
            // Each disc is drawn on its own black image and then added, so overlapping lights grow
            // brighter, up to 255. Drawn straight into out, a later disc would replace the earlier
            // one.
            cv::Mat disc(size, CV_8UC3, cv::Scalar(0, 0, 0));
            int r = int(size.width * rng.in(0.01, 0.05));
            cv::Point at{int(rng.in(0, size.width)), int(rng.in(0, size.height))};
            cv::circle(disc, at, r, rng.colour(40, 160), cv::FILLED, cv::LINE_AA);
            out += disc;
        }
        // A zero kernel size lets OpenCV derive it from sigma, which follows the photo's width:
        // about 5.4 pixels at 3264. This takes the hard rim off the discs.
        cv::GaussianBlur(out, out, cv::Size(0, 0), size.width / 600.0);
    } else {  // a painted wall above a desk's edge
        out = cv::Mat(size, CV_8UC3, rng.colour(150, 240));
        int edge = int(size.height * rng.in(0.72, 0.85));
        cv::Scalar top = rng.colour(40, 180);
        fillPolygon(out, {{0, float(edge)}, {float(size.width), float(edge)}, {float(size.width), float(size.height)},
                          {0, float(size.height)}},
                    top);
        // The strip along the edge is 1.3 times as bright as the desk top, so the border between
        // wall and desk reads as a lit edge.
        cv::line(out, {0, edge}, {size.width, edge}, top * 1.3, std::max(2, size.height / 300), cv::LINE_AA);
    }
    // Window light from one side.
    double gx = rng.in(-0.35, 0.35), gy = rng.in(-0.2, 0.2);
    // The light is applied before the device is drawn, so it shades the surface and leaves the
    // device's colours alone. At the extremes the factor runs from 0.725 to 1.275, and
    // saturate_cast clips what passes 255.
    for (int y = 0; y < size.height; ++y) {
        cv::Vec3b* row = out.ptr<cv::Vec3b>(y);
        for (int x = 0; x < size.width; ++x) {
            double v = 1 + gx * (x / double(size.width) - 0.5) + gy * (y / double(size.height) - 0.5);
            for (int c = 0; c < 3; ++c) row[x][c] = cv::saturate_cast<uint8_t>(row[x][c] * v);
        }
    }
    return out;
}

// What the screen shows: 0 code on a dark editor, 1 a web page or a spreadsheet, 2 a home screen,
// 3 a photograph of a person against a soft background, 4 a map.
inline cv::Mat shown(Rng& rng, int shows, int device, int w, int h, bool card) {
    cv::Size size(w, h);
    // One unit is a hundredth of the shorter side. Text, icons and strokes are sized in it, so the
    // content keeps its proportions at any screen size.
    double u = std::min(w, h) / 100.0;
    cv::Mat img;
    switch (shows) {
        case 0: {
            img = cv::Mat(size, CV_8UC3, grey(rng.in(8, 30)));
            // Laptops and monitors get a file panel at the left, and the code below then starts at
            // 21% of the width instead of 5%.
            if (device >= 2) cv::rectangle(img, cv::Rect(0, 0, int(w * 0.18), h), grey(rng.in(20, 40)), cv::FILLED);
            for (double y = h * 0.06; y < h * 0.95; y += 3.2 * u) {
                // The indent is 0, 3, 6 or 9 units, drawn anew for each line.
                double x = w * (device >= 2 ? 0.21 : 0.05) + 3 * u * rng.pick(4);
                for (int t = 0; t < 4 && x < w * 0.95; ++t) {
                    double len = u * rng.in(3, 14);
                    // The height is held to at least one pixel: with a shorter side of 50, u is
                    // 0.5 and 1.4 * u would round down to nothing. A word that starts before 95%
                    // of the width may run past the edge, where drawing clips it.
                    cv::rectangle(img, cv::Rect(int(x), int(y), int(len), std::max(1, int(1.4 * u))),
                                  rng.colour(70, 230), cv::FILLED);
                    x += len + 1.5 * u;
                }
            }
            break;
        }
        case 1: {
            img = cv::Mat(size, CV_8UC3, grey(rng.in(240, 255)));
            if (rng.chance(0.5)) {  // a spreadsheet: a grid of thin lines, a header row
                cv::rectangle(img, cv::Rect(0, 0, w, int(6 * u)), grey(rng.in(215, 235)), cv::FILLED);
                // The row lines begin at the bottom of the header. On a 400 by 800 screen u is 4,
                // so rows are 16 pixels high and columns 56 wide.
                for (double y = 6 * u; y < h; y += 4 * u) cv::line(img, {0, int(y)}, {w, int(y)}, grey(205), 1);
                for (double x = 0; x < w; x += 14 * u) cv::line(img, {int(x), 0}, {int(x), h}, grey(205), 1);
            } else {  // a web page: a banner image, headings and text
                cv::rectangle(img, cv::Rect(0, 0, w, int(7 * u)), rng.colour(60, 250), cv::FILLED);
                cv::Mat banner = detail::smoothNoise(rng, cv::Size(int(w * 0.9), int(h * 0.22)), 4, 40, 230);
                // The target rectangle must lie inside img or OpenCV throws. It does: 5% plus 90%
                // of the width fits, and 10 * u is at most a tenth of the height, so the banner
                // ends by about 32% of it.
                banner.copyTo(img(cv::Rect(int(w * 0.05), int(10 * u), banner.cols, banner.rows)));
                // Text starts two units below the banner, whose top is at 10 * u and whose height
                // is 22% of the screen.
                for (double y = 12 * u + h * 0.22; y < h * 0.95; y += 3.5 * u) {
                    int len = int(w * rng.in(0.5, 0.9));
                    cv::rectangle(img, cv::Rect(int(w * 0.05), int(y), len, int(1.5 * u)), grey(rng.in(60, 140)),
                                  cv::FILLED);
                }
            }
            break;
        }
        case 2: {
            cv::Scalar a = rng.colour(20, 255), b = rng.colour(20, 255);
            img = cv::Mat(size, CV_8UC3);
            for (int y = 0; y < h; ++y)
                for (int x = 0; x < w; ++x) {
                    // The weight is the mean of the two relative positions, so the gradient runs
                    // along the diagonal, from 0 at the top left to just under 1 at the bottom
                    // right.
                    cv::Scalar c = mix(a, b, 0.5 * (x / double(w) + y / double(h)));
                    img.at<cv::Vec3b>(y, x) = cv::Vec3b(cv::saturate_cast<uint8_t>(c[0]), cv::saturate_cast<uint8_t>(c[1]),
                                                        cv::saturate_cast<uint8_t>(c[2]));
                }
            int cols = device == 0 ? 4 : 6, rows = device == 0 ? 6 : 4;
            // The icon takes the tighter of the two directions. On a 400 by 800 phone the width
            // gives 400 / 6.4 = 62.5 and the height 800 / 10.8 = 74, so icons are 62.5 pixels,
            // with columns 100 apart and rows about 106.
            double icon = std::min(w / (cols * 1.6), h / (rows * 1.8));
            for (int r = 0; r < rows; ++r)
                for (int c = 0; c < cols; ++c)
                    roundedRect(img, {w * (c + 0.5) / cols - icon / 2, h * 0.06 + r * icon * 1.7, icon, icon},
                                icon * 0.23, rng.colour(0, 255));
            // The dock's colour is the middle of the gradient moved 40% towards white, which looks
            // like frosted glass over the wallpaper.
            roundedRect(img, {w * 0.04, h - icon * 1.4, w * 0.92, icon * 1.25}, icon * 0.35,
                        mix(mix(a, b, 0.5), grey(255), 0.4));
            break;
        }
        case 3: {
            img = detail::smoothNoise(rng, size, 3, 40, 220);
            cv::GaussianBlur(img, img, cv::Size(0, 0), 3 * u);
            cv::Scalar skin{rng.in(60, 150), rng.in(100, 180), rng.in(140, 230)};
            cv::Point centre{int(w * rng.in(0.35, 0.65)), int(h * rng.in(0.35, 0.5))};
            int head = int(std::min(w, h) * rng.in(0.14, 0.22));
            // Angles 180 to 360 draw the upper half of an ellipse, as y grows downwards. Its
            // centre is 2.6 heads below the face and it is 1.6 heads high, so the shoulders begin
            // one head below the centre, right at the chin.
            cv::ellipse(img, centre + cv::Point(0, int(head * 2.6)), cv::Size(int(head * 2), int(head * 1.6)), 0, 180, 360,
                        rng.colour(10, 200), cv::FILLED, cv::LINE_AA);
            cv::ellipse(img, centre, cv::Size(int(head * 0.8), head), 0, 0, 360, skin, cv::FILLED, cv::LINE_AA);
            // The hair is a half ellipse drawn last, over the forehead. It reaches 0.45 + 0.65 =
            // 1.1 head heights above the centre, just over the top of the head, and is slightly
            // wider than the face.
            cv::ellipse(img, centre - cv::Point(0, int(head * 0.45)), cv::Size(int(head * 0.85), int(head * 0.65)), 0, 180,
                        360, rng.colour(5, 90), cv::FILLED, cv::LINE_AA);
            break;
        }
        default: {
            img = cv::Mat(size, CV_8UC3, cv::Scalar{rng.in(200, 225), rng.in(225, 240), rng.in(232, 245)});
            for (int i = 0; i < 6; ++i) {  // parks and water
                cv::Point c{int(rng.in(0, w)), int(rng.in(0, h))};
                cv::Size axes{int(rng.in(5, 25) * u), int(rng.in(5, 25) * u)};
                double angle = rng.in(0, 180);
                cv::Scalar fill = rng.chance(0.5) ? cv::Scalar(170, 220, 180) : cv::Scalar(235, 205, 160);
                cv::ellipse(img, c, axes, angle, 0, 360, fill, cv::FILLED, cv::LINE_AA);
            }
            for (int i = 0; i < 14; ++i) {  // roads
                // Road ends may lie up to 20% outside the screen, so roads can run off the edges
                // instead of all stopping in view.
                cv::Point a{int(rng.in(-0.2, 1.2) * w), int(rng.in(-0.2, 1.2) * h)};
                cv::Point b{int(rng.in(-0.2, 1.2) * w), int(rng.in(-0.2, 1.2) * h)};
                bool major = rng.chance(0.3);
                cv::line(img, a, b, major ? cv::Scalar(120, 200, 250) : grey(255), std::max(1, int(u * (major ? 1.6 : 0.9))),
                         cv::LINE_AA);
            }
            cv::circle(img, {w / 2, h / 2}, int(2 * u), cv::Scalar(230, 120, 40), cv::FILLED, cv::LINE_AA);
        }
    }
    if (card) {  // a sheet or a dialog over the content
        double cw = rng.in(0.55, 0.92), ch = rng.in(0.2, 0.5);
        // The top is drawn from 10% of the height up to 90% less the card's own height, so the
        // card ends no lower than 90%. A card half the screen high starts between 10% and 40%.
        cv::Rect2d r{w * (1 - cw) / 2, h * rng.in(0.1, 0.9 - ch), w * cw, h * ch};
        // The card's colour depends on what it covers: a lighter grey over dark code, a colour
        // over a white page and near white over the rest.
        cv::Scalar c = shows == 0 ? grey(rng.in(40, 70)) : shows == 1 ? rng.colour(20, 160) : grey(rng.in(240, 252));
        roundedRect(img, r, rng.in(1, 5) * u, c);
    }
    if (device <= 1) {  // a status bar's clock and battery
        // Pages and maps are light and need dark ink; the other contents get light ink. The bar is
        // drawn after the card, so it stays on top.
        cv::Scalar ink = shows == 1 || shows == 4 ? grey(15) : grey(245);
        cv::putText(img, "12:30", {int(w * 0.06), int(h * 0.03)}, cv::FONT_HERSHEY_SIMPLEX, u * 0.08, ink,
                    std::max(1, int(u * 0.35)), cv::LINE_AA);
        cv::rectangle(img, cv::Rect(int(w * 0.85), int(h * 0.014), int(w * 0.07), int(h * 0.013)), ink, cv::FILLED);
    }
    return img;
}

// A hand holding the device from below one long side: a palm beyond the device and four fingers
// reaching onto its frame, drawn into a coverage mask of the photo.
inline void hand(cv::Mat& cover, Rng& rng, std::array<cv::Point2d, 4> const& body, double reach) {
    // body runs top left, top right, bottom right, bottom left. A different order would put the
    // hand across the device instead of at its side.
    bool left = rng.chance(0.5);
    cv::Point2d a = left ? body[0] : body[1], b = left ? body[3] : body[2];  // the held side, top to bottom
    // The unit vector needs the two corners to be apart, as the side's length is the divisor.
    cv::Point2d along = (b - a) * (1.0 / cv::norm(b - a));
    // This is the normal pointing away from the device. On an upright device along is (0, 1),
    // which gives (-1, 0) for the left side and (1, 0) for the right.
    cv::Point2d out = left ? cv::Point2d(-along.y, along.x) : cv::Point2d(along.y, -along.x);
    cv::Point2d palm = a + (b - a) * rng.in(0.55, 0.75) + out * reach * 1.3;
    // The sizes are half axes. The centre lies 1.3 reach outside and the palm is 1.6 reach deep
    // from there, so it laps 0.3 reach over the device's edge and leaves no gap beside it.
    cv::ellipse(cover, palm, cv::Size2d(reach * 2.6, reach * 1.6), std::atan2(along.y, along.x) * 180 / CV_PI, 0, 360,
                cv::Scalar(255), cv::FILLED, cv::LINE_AA);
    for (int i = 0; i < 4; ++i) {
        // Fingers leave the held side at 30, 41, 52 and 63% of its length. They start within the
        // palm's depth and end a varying 0.05 to 0.3 reach inside the device.
        cv::Point2d base = a + (b - a) * (0.3 + 0.11 * i) + out * reach * 1.5;
        cv::Point2d tip = a + (b - a) * (0.3 + 0.11 * i) - out * reach * rng.in(0.05, 0.3);
        cv::line(cover, base, tip, cv::Scalar(255), std::max(3, int(reach * 0.45)), cv::LINE_AA);
        // The radius is about half the finger's thickness, so the circle rounds off the tip.
        cv::circle(cover, tip, std::max(2, int(reach * 0.22)), cv::Scalar(255), cv::FILLED, cv::LINE_AA);
    }
}

// A big thing beside the device: a ruled notebook, a keyboard, or a phone lying face up and off.
inline void besides(cv::Mat& photo, Rng& rng, double size, cv::Rect2d avoid, std::string& about) {
    cv::Point2d c{rng.in(0.1, 0.9) * photo.cols, rng.in(0.1, 0.9) * photo.rows};
    // A new centre is drawn until the box clears the device's area. After 40 failures the last
    // centre is used anyway; makeThird draws the device later, so it covers the object where they
    // meet.
    for (int tries = 0; tries < 40; ++tries) {
        cv::Rect2d box(c.x - size * 0.45, c.y - size * 0.45, size * 0.9, size * 0.9);
        if ((box & avoid).area() <= 0) break;
        c = {rng.in(0.1, 0.9) * photo.cols, rng.in(0.1, 0.9) * photo.rows};
    }
    int kind = rng.pick(3);
    double s = size * rng.in(0.5, 0.85);
    float angle = float(rng.in(-40, 40));
    auto rotated = [&](double w, double h) {
        cv::Point2f p[4];
        cv::RotatedRect(cv::Point2f(float(c.x), float(c.y)), cv::Size2f(float(w), float(h)), angle).points(p);
        return std::vector<cv::Point2f>(p, p + 4);  // BL, TL, TR, BR
    };
    // s is the longer side: a keyboard lies wide at 1 to 0.38, while the notebook and phone stand
    // tall with widths of 0.72 and 0.47.
    double w = kind == 1 ? s : s * (kind == 0 ? 0.72 : 0.47), h = kind == 1 ? s * 0.38 : s;
    auto outline = rotated(w, h);
    // The shadow comes before the object, which then hides the part of it that falls underneath.
    detail::shadow(photo, outline, {float(size * 0.01), float(size * 0.015)}, size * 0.03, 0.3);
    // Four spare pixels on each side leave room for the soft edge of the cover. The layer's own
    // colour fills them too, so blending at the rim picks up no foreign colour.
    cv::Size ls(int(w) + 8, int(h) + 8);
    cv::Mat layer(ls, CV_8UC3), cover(ls, CV_8U, cv::Scalar(0));
    if (kind == 0) {
        about = "notebook";
        layer.setTo(grey(rng.in(228, 250)));
        roundedRect(cover, {4, 4, w, h}, w * 0.02, cv::Scalar(255));
        for (double y = h * 0.12; y < h; y += h * 0.045) cv::line(layer, {4, int(4 + y)}, {ls.width, int(4 + y)}, cv::Scalar(200, 170, 150), 1);
        for (double y = h * 0.05; y < h; y += h * 0.08) cv::circle(layer, {int(4 + w * 0.04), int(4 + y)}, std::max(1, int(w * 0.012)), grey(90), cv::FILLED);
    } else if (kind == 1) {
        about = "keyboard";
        cv::Scalar frame = rng.chance(0.5) ? grey(rng.in(20, 50)) : grey(rng.in(200, 235));
        layer.setTo(frame);
        roundedRect(cover, {4, 4, w, h}, h * 0.06, cv::Scalar(255));
        // Fifteen keys starting half a key in leave half a key free at the right, which makes 16
        // key widths.
        double key = w / 16;
        // Keys are lighter than a dark frame and darker than a light one, so they show on both.
        for (int r = 0; r < 5; ++r)
            for (int k = 0; k < 15; ++k)
                roundedRect(layer, {4 + key * (0.5 + k), 4 + h * 0.08 + r * key, key * 0.85, key * 0.85}, key * 0.12,
                            frame[0] < 100 ? grey(frame[0] + 25) : grey(frame[0] - 15));
    } else {
        about = "phone face up, off";
        layer.setTo(grey(rng.in(120, 200)));
        roundedRect(cover, {4, 4, w, h}, w * 0.14, cv::Scalar(255));
        roundedRect(layer, {4 + w * 0.03, 4 + w * 0.03, w * 0.94, h - w * 0.06}, w * 0.12, grey(rng.in(4, 16)));
    }
    std::vector<cv::Point2f> from{{4, 4}, {float(4 + w), 4}, {float(4 + w), float(4 + h)}, {4, float(4 + h)}};
    // The outline starts at the bottom left, while from starts at the top left. Reading it as 1,
    // 2, 3, 0 pairs equal corners; another order would turn or mirror the object.
    std::vector<cv::Point2f> to{outline[1], outline[2], outline[3], outline[0]};
    detail::composite(photo, layer, cover, cv::getPerspectiveTransform(from, to));
}

}  // namespace third

// Scene `index` of `family`, drawn the third way: its photo and the screen's true corners.
inline Scene makeThird(Family family, int index) {
    using namespace third;
    // The seed depends on family and index alone, and all randomness comes from this one
    // generator, so a scene can be drawn again exactly. Draws are taken in code order: adding,
    // removing or moving one changes everything drawn after it in the scene, and so the rates
    // measured on it.
    Rng rng(static_cast<uint64_t>(family) * 3266489917ull + static_cast<uint64_t>(index) * 668265263ull + 374761393);

    // 0 phone, 1 tablet, 2 laptop, 3 monitor.
    int device = family == Family::tablet ? 1 : family == Family::notchIsland ? 0
                 : family == Family::laptop ? (rng.chance(0.6) ? 2 : 3)
                 : rng.pick(10) < 6 ? 0 : rng.pick(3) == 0 ? 1 : rng.chance(0.5) ? 2 : 3;
    // Five families fix the content that makes their case, such as code for dark on dark or a
    // white page for light on light; the others draw any of the five.
    int shows = family == Family::darkOnDark ? 0 : family == Family::lightOnLight ? 1 : family == Family::colour ? 2
                : family == Family::photoLike ? 3 : rng.pick(5);
    // The glass round the screen is black on most devices, white on some light ones.
    bool whiteGlass = family == Family::lightOnLight ? rng.chance(0.7) : family == Family::darkOnDark ? false : rng.chance(0.15);
    // The card family has a card every time. Dark on dark has none, and the rest get one in about
    // 12% of scenes.
    bool card = family == Family::contentCard || (family != Family::darkOnDark && rng.chance(0.12));
    bool portraitPhoto = device == 0 && rng.chance(0.4);
    static int const sizes[5][2] = {{1920, 1080}, {2560, 1920}, {3264, 2448}, {4000, 3000}, {3840, 2160}};
    int sz = rng.pick(5);
    // Portrait swaps the sides of the same size, so 4000 by 3000 becomes 3000 by 4000.
    cv::Size photoSize = portraitPhoto ? cv::Size(sizes[sz][1], sizes[sz][0]) : cv::Size(sizes[sz][0], sizes[sz][1]);

    // Proportions in device units (long side 1000): the frame, then the glass's border, then the screen.
    double bodyW, bodyH, frame, border, bodyR, screenR, chin;
    if (device == 0) {
        bodyW = rng.in(460, 500), bodyH = 1000, frame = rng.in(3, 8);
        border = family == Family::darkOnDark ? rng.in(5, 10) : rng.in(6, 22);
        // A corner concentric with the body would have bodyR less the inset; the factor varies
        // round that.
        bodyR = rng.in(55, 95), screenR = std::max(0.0, bodyR - (frame + border) * rng.in(0.7, 1.2));
    } else if (device == 1) {
        bodyW = 1000, bodyH = rng.in(690, 760), frame = rng.in(3, 7), border = rng.in(12, 34);
        // The clamp matters here: a radius of 25 with frame 7, border 34 and factor 1.2 would give
        // 25 - 49.2, which becomes a square corner.
        bodyR = rng.in(25, 60), screenR = std::max(0.0, bodyR - (frame + border) * rng.in(0.6, 1.2));
    } else {
        bodyW = 1000, bodyH = rng.in(600, 660), frame = rng.in(2, 6), border = rng.in(6, 22);
        bodyR = rng.in(4, 18), screenR = rng.in(0, 8);
    }
    // The chin is the border below the screen, wider than the others on laptops and on most
    // monitors.
    chin = device == 2 ? border * rng.in(1.5, 3) : device == 3 ? border * rng.in(1, 2.5) : border;
    bool portraitTablet = device == 1 && rng.chance(0.4);
    // The swap must come before the screen's size is worked out from the body's.
    if (portraitTablet) std::swap(bodyW, bodyH);
    double inset = frame + border;
    // With a body of 1000 by 620, frame 5, border 15 and chin 30, the inset is 20 and the screen
    // is 960 by 565.
    double sw = bodyW - 2 * inset, sh = bodyH - inset - (frame + chin);

    double span = (portraitPhoto ? photoSize.height : photoSize.width) *
                  (device == 0 ? rng.in(0.28, 0.5) : device == 1 ? rng.in(0.4, 0.66) : rng.in(0.42, 0.66));
    // A phone stands upright, so in a landscape photo its long side is measured against the
    // photo's height instead of its width.
    if (device == 0 && !portraitPhoto) span = photoSize.height * rng.in(0.48, 0.8);
    // k turns device units into pixels: a span of 1500 pixels gives 1.5 pixels per unit. Radii and
    // borders must be multiplied by it when drawn.
    double k = span / 1000;
    int margin = 4;
    cv::Size layerSize(int(std::ceil(bodyW * k)) + 2 * margin, int(std::ceil(bodyH * k)) + 2 * margin);
    // The frame: dark, silver, gold, or a colour; brighter along one edge as polished metal is.
    int metal = family == Family::darkOnDark ? 0 : rng.pick(4);
    cv::Scalar frameColour = metal == 0 ? grey(rng.in(25, 60)) : metal == 1 ? grey(rng.in(170, 215))
                             : metal == 2 ? cv::Scalar{rng.in(120, 160), rng.in(170, 200), rng.in(200, 230)}
                                          : rng.colour(40, 200);
    cv::Scalar glass = whiteGlass ? grey(rng.in(225, 245)) : grey(rng.in(3, 14));
    // The layer starts as solid frame colour, and glass and screen are painted on top, so the
    // frame is whatever stays uncovered. The coverage mask cuts the rounded body out of it when it
    // is laid on the photo.
    cv::Mat layer(layerSize, CV_8UC3, frameColour), coverage(layerSize, CV_8U, cv::Scalar(0));
    cv::Rect2d bodyRect(margin, margin, bodyW * k, bodyH * k);
    roundedRect(coverage, bodyRect, bodyR * k, cv::Scalar(255));
    double sheen = rng.in(-40, 40);
    // The shift runs from minus half the sheen at the left to nearly plus half at the right. It
    // comes before the glass is drawn, so it shows on the frame alone.
    for (int x = 0; x < layer.cols; ++x) layer.col(x) += grey(sheen * (x / double(layer.cols) - 0.5));
    cv::Rect2d glassRect(margin + frame * k, margin + frame * k, (bodyW - 2 * frame) * k, (bodyH - 2 * frame) * k);
    // Reducing the radius by the frame's width keeps the metal ring equally wide round the
    // corners.
    roundedRect(layer, glassRect, std::max(0.0, bodyR - frame) * k, glass);
    cv::Rect2d screenRect(margin + inset * k, margin + inset * k, sw * k, sh * k);
    {
        cv::Mat picture = shown(rng, shows, device, std::max(8, int(std::round(screenRect.width))),
                                std::max(8, int(std::round(screenRect.height))), card);
        double exposure = rng.chance(0.25) ? rng.in(0.6, 1.35) : 1;  // a screen dimmed, or brighter than the room
        picture.convertTo(picture, CV_8UC3, exposure);
        // The screen's position is fractional, so the picture is made a little larger and placed a
        // pixel early. A screen from 24.6 to 524.9 gets a picture from 23 to 526, with no empty
        // line at its edges.
        cv::resize(picture, picture, cv::Size(int(std::ceil(screenRect.width)) + 2, int(std::ceil(screenRect.height)) + 2));
        cv::Mat placed(layerSize, CV_8UC3, cv::Scalar(0, 0, 0)), mask(layerSize, CV_8U, cv::Scalar(0));
        picture.copyTo(placed(cv::Rect(int(screenRect.x) - 1, int(screenRect.y) - 1, picture.cols, picture.rows) &
                              cv::Rect(0, 0, layerSize.width, layerSize.height)));
        roundedRect(mask, screenRect, screenR * k, cv::Scalar(255));
        // Copying through the mask rounds the picture's corners and leaves frame and glass as they
        // were round it.
        placed.copyTo(layer, mask);
    }
    std::string extra;
    if (family == Family::notchIsland) {
        extra = second::notchOrIsland(layer, rng, screenRect, sw, sh, k, glass);
    } else if (border >= 10) {  // a camera in the border
        // The camera sits in the middle of the top border, half a border below the frame. With
        // border 20 and k 1.5 its radius is 5 pixels.
        cv::circle(layer, cv::Point2d(margin + bodyW * k / 2, margin + (frame + border / 2) * k),
                   std::max(1, int(border * k * 0.18)), whiteGlass ? grey(40) : grey(28), cv::FILLED, cv::LINE_AA);
    }
    // A window's reflection on the glass: a soft bright quadrilateral.
    bool reflection = rng.chance(0.35);
    if (reflection) {
        cv::Mat soft(layerSize, CV_8U, cv::Scalar(0));
        double x0 = rng.in(0.1, 0.6) * layerSize.width, y0 = rng.in(0.05, 0.5) * layerSize.height;
        double ww = rng.in(0.2, 0.5) * layerSize.width, hh = rng.in(0.2, 0.5) * layerSize.height, lean = rng.in(-0.3, 0.3) * ww;
        fillPolygon(soft, {{float(x0 + lean), float(y0)}, {float(x0 + lean + ww), float(y0)}, {float(x0 + ww), float(y0 + hh)},
                           {float(x0), float(y0 + hh)}},
                    cv::Scalar(255));
        cv::GaussianBlur(soft, soft, cv::Size(0, 0), layerSize.width * 0.02);
        cv::Mat glassMask(layerSize, CV_8U, cv::Scalar(0));
        // The light is limited to the glass, so the metal frame stays unlit, while border and
        // screen are veiled alike.
        roundedRect(glassMask, glassRect, std::max(0.0, bodyR - frame) * k, cv::Scalar(255));
        double strength = rng.in(0.08, 0.25);
        for (int y = 0; y < layer.rows; ++y)
            for (int x = 0; x < layer.cols; ++x)
                if (glassMask.at<uint8_t>(y, x)) {
                    double t = strength * soft.at<uint8_t>(y, x) / 255.0;
                    cv::Vec3b& p = layer.at<cv::Vec3b>(y, x);
                    // Each channel moves a share of the way to white, so it cannot pass 255: 100
                    // with t = 0.2 becomes 131.
                    for (int c = 0; c < 3; ++c) p[c] = cv::saturate_cast<uint8_t>(p[c] + (255 - p[c]) * t);
                }
    }
    // A case round some phones: a band wider than the frame, in its own colour.
    bool inCase = device == 0 && rng.chance(0.3);

    bool steep = family == Family::steep;
    // Steep scenes turn 25 to 35 degrees to either side, while others stay within 15. The swap
    // below moves the strong turn to the pitch in about a third of steep scenes.
    double yaw = steep ? (rng.chance(0.5) ? 1 : -1) * rng.in(25, 35) : rng.in(-15, 15);
    double pitch = steep ? rng.in(-10, 10) : rng.in(-15, 15);
    if (steep && rng.chance(0.35)) std::swap(yaw, pitch);
    double roll = device == 3 ? rng.in(-3, 3) : device == 0 && !steep ? rng.in(-25, 25) : rng.in(-10, 10);
    // The longer side is 1000 units on every device, so the last argument comes out as span. The
    // corners are used below as top left, top right, bottom right, bottom left.
    std::array<cv::Point2d, 4> corners =
        detail::tilt(bodyW * k, bodyH * k, yaw, pitch, roll, span * std::max(bodyW, bodyH) / 1000);

    std::string on;
    cv::Mat photo = surface(rng, photoSize, device == 3, on);
    // This is the share of the device's height kept free below it, for a laptop's deck or a
    // monitor's stand.
    double room = device == 2 ? 0.38 : device == 3 ? 0.3 : 0;
    auto [shift, bounds] = detail::place(corners, photoSize, 0.06, room, rng);
    std::vector<cv::Point2f> to = detail::asF(corners, shift);
    // H starts from the body's rectangle, not the whole layer, since the margin lies outside the
    // device. Case, layer and true corners all go through this one transform, which keeps them
    // aligned.
    cv::Mat H = cv::getPerspectiveTransform(detail::cornersOf(bodyRect), to);
    double deviceSize = std::max(bounds.width, bounds.height);

    // Small things: earbuds' case, keys, a cable across the surface.
    int few = rng.pick(4);
    // These are drawn before the device, so it lies on top of any that it meets.
    for (int i = 0; i < few; ++i) {
        cv::Point c{int(rng.in(0.05, 0.95) * photoSize.width), int(rng.in(0.05, 0.95) * photoSize.height)};
        int what = rng.pick(3);
        double s = deviceSize * rng.in(0.06, 0.14);
        if (what == 0) {
            roundedRect(photo, {c.x - s / 2, c.y - s * 0.4, s, s * 0.8}, s * 0.35, grey(rng.in(225, 250)));
        } else if (what == 1) {
            cv::circle(photo, c, int(s * 0.3), grey(rng.in(120, 180)), std::max(2, int(s * 0.06)), cv::LINE_AA);
            cv::line(photo, c, c + cv::Point(int(s * 0.9), int(s * 0.3)), grey(rng.in(140, 200)), std::max(2, int(s * 0.12)),
                     cv::LINE_AA);
        } else {
            std::vector<cv::Point> cable;
            double phase = rng.in(0, 6), lean = rng.in(-0.5, 0.5);
            // The cable crosses the whole photo in 41 points. At the middle the lean adds nothing
            // and it passes within s of c; at full lean it has moved a quarter of the photo's
            // width up or down by either end.
            for (int t = 0; t <= 40; ++t)
                cable.emplace_back(int(photoSize.width * t / 40.0),
                                   int(c.y + lean * photoSize.width * (t / 40.0 - 0.5) + s * std::sin(t * 0.3 + phase)));
            cv::polylines(photo, cable, false, rng.chance(0.5) ? grey(240) : grey(25), std::max(2, int(deviceSize * 0.008)),
                          cv::LINE_AA);
        }
    }
    // The box includes the room below, so the object beside also avoids the deck or stand: a
    // height of 600 with room 0.38 counts as 828.
    cv::Rect2d deviceBox(bounds.x, bounds.y, bounds.width, bounds.height * (1 + room));
    std::string beside;
    if (family == Family::deskObject) besides(photo, rng, deviceSize, deviceBox, beside);

    std::vector<cv::Point2f> face;
    cv::perspectiveTransform(second::roundedOutline(bodyRect, bodyR * k), face, H);
    if (device == 2) {  // the keyboard deck below the lid
        cv::Point2d bl = corners[3] + shift, br = corners[2] + shift;
        // The deck's front edge lies straight down in the photo and is 3 to 8% wider at each end
        // than the hinge, as the nearer edge looks longer.
        cv::Point2d down(0, bounds.height * rng.in(0.2, 0.34)), out((br - bl) * rng.in(0.03, 0.08));
        std::vector<cv::Point2f> base{cv::Point2f(bl), cv::Point2f(br), cv::Point2f(br + down + out),
                                      cv::Point2f(bl + down - out)};
        cv::Size bs(1000, 400);
        cv::Mat deck(bs, CV_8UC3, frameColour * 0.95), cover(bs, CV_8U, cv::Scalar(255));
        // The deck is drawn flat on 1000 by 400 and then warped. The last row of keys ends at 246,
        // which leaves space for the touchpad from 268.
        for (int r = 0; r < 6; ++r)
            for (int c = 0; c < 14; ++c) roundedRect(deck, {60 + c * 63.0, 25 + r * 38.0, 54, 31}, 5, grey(rng.in(5, 30)));
        roundedRect(deck, {330, 268, 340, 112}, 10, frameColour * 0.88);
        std::vector<cv::Point2f> deckFrom{{0, 0}, {1000, 0}, {1000, 400}, {0, 400}};
        detail::shadow(photo, base, {0, float(deviceSize * 0.01)}, deviceSize * 0.02, 0.3);
        detail::composite(photo, deck, cover, cv::getPerspectiveTransform(deckFrom, base));
    } else if (device == 3) {  // a stand: a neck below the middle of the panel and a foot
        cv::Point2d bottom = (corners[2] + corners[3]) * 0.5 + shift;
        double neck = bounds.width * rng.in(0.08, 0.14), tall = bounds.height * rng.in(0.2, 0.28);
        cv::Scalar stand = frameColour * 0.9;
        // The neck starts a fifth of the device's height above the panel's bottom. The panel is
        // drawn over that part later, so no gap opens when it is tilted.
        fillPolygon(photo, {cv::Point2f(bottom + cv::Point2d(-neck / 2, -bounds.height * 0.2)),
                            cv::Point2f(bottom + cv::Point2d(neck / 2, -bounds.height * 0.2)),
                            cv::Point2f(bottom + cv::Point2d(neck / 2, tall)), cv::Point2f(bottom + cv::Point2d(-neck / 2, tall))},
                    stand);
        cv::ellipse(photo, bottom + cv::Point2d(0, tall), cv::Size2d(bounds.width * 0.2, bounds.height * 0.04), 0, 0, 360,
                    stand * 0.9, cv::FILLED, cv::LINE_AA);
    }
    // A monitor stands away from its wall, so it gets no shadow of a device lying on a surface.
    if (device != 3) {
        cv::Point2f offset{float(deviceSize * rng.in(-0.02, 0.02)), float(deviceSize * rng.in(0.01, 0.04))};
        double softness = deviceSize * rng.in(0.02, 0.08), strength = rng.in(0.2, 0.55);
        detail::shadow(photo, to, offset, softness, strength);
    }
    if (inCase) {
        std::vector<cv::Point2f> around;
        double band = rng.in(10, 22);
        // The case grows by the same band on each side, and its radius by as much, so it stays
        // concentric with the body. The device is drawn over it next, which leaves just the band
        // in view.
        cv::Rect2d caseRect(bodyRect.x - band * k, bodyRect.y - band * k, bodyRect.width + 2 * band * k,
                            bodyRect.height + 2 * band * k);
        cv::perspectiveTransform(second::roundedOutline(caseRect, (bodyR + band) * k), around, H);
        fillPolygon(photo, around, rng.colour(15, 230));
    }
    detail::composite(photo, layer, coverage, H);
    Scene s;
    // The truth is the plain rectangle's corners, whatever rounding or notch was drawn. The lens
    // effects below do not move the screen as a whole, so these corners hold to the end.
    s.screen = detail::mapped(screenRect, H);

    bool held = device == 0 && !steep && !inCase && rng.chance(0.3);
    if (held) {  // skin over the photo, kept off the screen itself
        cv::Mat cover(photoSize, CV_8U, cv::Scalar(0));
        std::array<cv::Point2d, 4> body;
        for (int i = 0; i < 4; ++i) body[i] = corners[i] + shift;
        hand(cover, rng, body, deviceSize * rng.in(0.05, 0.08));
        std::vector<cv::Point2f> screenPoly;
        for (auto const& p : s.screen) screenPoly.emplace_back(float(p.x), float(p.y));
        cv::Mat keep(photoSize, CV_8U, cv::Scalar(0));
        fillPolygon(keep, screenPoly, cv::Scalar(255));
        // The 9 by 9 element widens the screen by 4 pixels all round. Cutting this from the hand
        // keeps skin off the screen and off its edge, which detection has to find.
        cv::dilate(keep, keep, cv::getStructuringElement(cv::MORPH_ELLIPSE, cv::Size(9, 9)));
        cover.setTo(0, keep);
        cv::Scalar skin{rng.in(60, 150), rng.in(100, 180), rng.in(150, 235)};
        cv::Mat flesh(photoSize, CV_8UC3, skin);
        // Skin and cover are already in photo coordinates, so the identity is used to blend
        // without moving anything.
        cv::Mat eye = cv::Mat::eye(3, 3, CV_64F);
        detail::composite(photo, flesh, cover, eye);
    }

    // Lens and file: exposure, colour fringes, motion or focus blur, noise, JPEG.
    std::string lens;
    if (rng.chance(0.3)) {
        double gain = rng.chance(0.5) ? rng.in(0.55, 0.8) : rng.in(1.15, 1.4);
        // Values are clipped at 255, so a gain of 1.4 turns 200 into pure white and loses detail,
        // as over-exposure does.
        photo.convertTo(photo, CV_8UC3, gain);
        lens += gain < 1 ? ", dark" : ", bright";
    }
    if (rng.chance(0.3)) {  // lateral colour: red a little larger than blue about the centre
        double e = rng.in(0.0008, 0.002);
        std::vector<cv::Mat> planes;
        cv::split(photo, planes);
        cv::Point2f centre(photoSize.width / 2.0f, photoSize.height / 2.0f);
        // Plane 2 is red and plane 0 blue. Green is left alone, so the true corners still fit it.
        // The fringe grows from the centre outwards: with e = 0.002, red is 4 pixels off at a
        // distance of 2000.
        for (int c : {0, 2}) {
            cv::Mat A = cv::getRotationMatrix2D(centre, 0, c == 2 ? 1 + e : 1 - e);
            cv::warpAffine(planes[c], planes[c], A, photoSize, cv::INTER_LINEAR, cv::BORDER_REPLICATE);
        }
        cv::merge(planes, photo);
        lens += ", colour fringes";
    }
    if (family == Family::blurJpeg && rng.chance(0.6)) {  // the camera moved
        // The length follows the photo's width, and the final bit makes it odd so that the kernel
        // has a middle pixel: 10 becomes 11.
        int len = std::max(3, int(rng.in(3, 9) * photoSize.width / 2000)) | 1;
        double angle = rng.in(0, CV_PI);
        cv::Mat kernel(len, len, CV_32F, cv::Scalar(0));
        cv::line(kernel, cv::Point2d(len / 2.0 - std::cos(angle) * len / 2, len / 2.0 - std::sin(angle) * len / 2),
                 cv::Point2d(len / 2.0 + std::cos(angle) * len / 2, len / 2.0 + std::sin(angle) * len / 2), cv::Scalar(1), 1,
                 cv::LINE_AA);
        // Weights that add up to 1 keep the photo's brightness unchanged.
        kernel /= cv::sum(kernel)[0];
        cv::filter2D(photo, photo, -1, kernel);
        lens += ", motion blur";
    } else if (family == Family::blurJpeg || rng.chance(0.1)) {
        cv::GaussianBlur(photo, photo, cv::Size(0, 0), rng.in(0.8, 2) * photoSize.width / 2000);
        lens += ", blurred";
    }
    // Grain follows the blur, which would otherwise smooth it away, and comes before JPEG, so the
    // compression works on a noisy photo.
    detail::addGrain(photo, rng, rng.in(1.5, 5));
    // Zero means no JPEG step. The blur family is compressed every time, and harder than the
    // others.
    int quality = family == Family::blurJpeg ? int(rng.in(50, 78)) : rng.chance(0.5) ? int(rng.in(65, 93)) : 0;
    if (quality) {
        std::vector<uint8_t> bytes;
        // The photo is encoded and decoded in memory, so it picks up real compression marks
        // without a file being written.
        cv::imencode(".jpg", photo, bytes, {cv::IMWRITE_JPEG_QUALITY, quality});
        photo = cv::imdecode(bytes, cv::IMREAD_COLOR);
        lens += ", JPEG " + std::to_string(quality);
    }
    s.bgr = photo;
    // These lists are read by the numbers drawn above for device, metal and content, so their
    // order must follow those codes.
    char const* devices[4] = {"phone", "tablet", "laptop", "monitor"};
    char const* metals[4] = {"dark", "silver", "gold", "coloured"};
    char const* showsName[5] = {"code", "page", "home screen", "portrait", "map"};
    // The line reads like "phone dark frame, black glass, code on planks, 1920x1080, yaw -7 pitch
    // 3, dark". Angles are cut towards zero, so -7.9 shows as -7.
    s.about = std::string(devices[device]) + " " + metals[metal] + " frame, " + (whiteGlass ? "white" : "black") +
              " glass, " + showsName[shows] + (card ? " with card" : "") + extra + (reflection ? ", reflection" : "") +
              (inCase ? ", in a case" : "") + (held ? ", held" : "") + " on " + on +
              (beside.empty() ? "" : " beside a " + beside) + ", " + std::to_string(photoSize.width) + "x" +
              std::to_string(photoSize.height) + ", yaw " + std::to_string(int(yaw)) + " pitch " +
              std::to_string(int(pitch)) + lens;
    return s;
}

}  // namespace devices
