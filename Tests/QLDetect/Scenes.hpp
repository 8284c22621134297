// Deterministic synthetic photos for the detection tests: a device screen in a bezel on a
// textured background, drawn with OpenCV, optionally warped into perspective.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include <opencv2/core.hpp>
#include <opencv2/imgproc.hpp>

#include "ql_detect.h"

namespace scenes {

// Coloured blocks from a fixed linear congruential sequence.
inline cv::Mat texture(int width, int height, int block = 12, uint32_t seed = 7) {
    cv::Mat bgr(height, width, CV_8UC3);
    uint32_t state = seed;
    auto next = [&] {
        state = state * 1664525u + 1013904223u;
        return state >> 24;
    };
    for (int by = 0; by < height; by += block)
        for (int bx = 0; bx < width; bx += block) {
            cv::Scalar c(60 + next() % 140, 60 + next() % 140, 60 + next() % 140);
            c[next() % 3] = 30;  // keep every block clearly coloured
            cv::rectangle(bgr, cv::Rect(bx, by, block, block), c, cv::FILLED);
        }
    return bgr;
}

inline void roundedRect(cv::Mat& img, cv::Rect2d r, double radius, cv::Scalar colour) {
    // Drawn at 1/16 px precision (shift 4) so the corners are where the numbers say.
    int const shift = 4;
    double const k = 1 << shift;
    auto P = [&](double x, double y) { return cv::Point(cvRound(x * k), cvRound(y * k)); };
    double x0 = r.x, y0 = r.y, x1 = r.x + r.width, y1 = r.y + r.height;
    std::vector<cv::Point> poly;
    auto arc = [&](double cx, double cy, double from) {
        for (int i = 0; i <= 24; ++i) {
            double a = (from + 90.0 * i / 24) * CV_PI / 180;
            poly.push_back(P(cx + radius * std::cos(a), cy + radius * std::sin(a)));
        }
    };
    arc(x1 - radius, y0 + radius, 270);
    arc(x1 - radius, y1 - radius, 0);
    arc(x0 + radius, y1 - radius, 90);
    arc(x0 + radius, y0 + radius, 180);
    cv::fillPoly(img, std::vector<std::vector<cv::Point>>{poly}, colour, cv::LINE_AA, shift);
}

struct Scene {
    cv::Mat bgr;
    std::vector<cv::Point2d> screen;  // TL, TR, BR, BL of the screen's sharp corners
};

// A dark rounded screen in a lit bezel, axis-aligned, on a 1000 × 750 photo (times scale). At
// scale 1 the screen's pixels have their centres on [350, 650] × [170, 580] (its edges are drawn
// half a pixel further out).
inline Scene phone(double radius = 24, double scale = 1) {
    Scene s;
    double k = scale;
    s.bgr = texture(cvRound(1000 * k), cvRound(750 * k), cvRound(12 * k));
    roundedRect(s.bgr, {329.5 * k, 149.5 * k, 341 * k, 451 * k}, 50 * k, cv::Scalar(205, 205, 205));
    roundedRect(s.bgr, {349.5 * k, 169.5 * k, 301 * k, 411 * k}, radius * k, cv::Scalar(14, 14, 14));
    s.screen = {{350 * k, 170 * k}, {650 * k, 170 * k}, {650 * k, 580 * k}, {350 * k, 580 * k}};
    return s;
}

// The axis-aligned scene with the middle of the screen's right side pushed in by 16 px: the
// approximated quad keeps the side's ends, the line fit follows the dent.
inline Scene dentedPhone() {
    Scene s = phone();
    cv::rectangle(s.bgr, cv::Point(635, 215), cv::Point(652, 535), cv::Scalar(205, 205, 205), cv::FILLED);
    return s;
}

// A phone filling most of a 700 × 900 photo: a bright screen (more than the one-shot ceiling of
// the frame) in a dark bezel, with a notch of bezel reaching into the top of the screen.
inline Scene notchedPhone(bool notch = true) {
    Scene s;
    s.bgr = texture(700, 900);
    roundedRect(s.bgr, {49.5, 49.5, 601, 801}, 60, cv::Scalar(25, 25, 25));
    roundedRect(s.bgr, {69.5, 69.5, 561, 761}, 40, cv::Scalar(215, 215, 215));
    if (notch) roundedRect(s.bgr, {299.5, 40, 101, 52}, 12, cv::Scalar(25, 25, 25));
    s.screen = {{70, 70}, {630, 70}, {630, 830}, {70, 830}};
    return s;
}

// The same scene seen in perspective.
inline Scene perspective(Scene const& flat) {
    float k = flat.bgr.cols / 1000.0f;
    std::vector<cv::Point2f> from{{0, 0}, {1000 * k, 0}, {1000 * k, 750 * k}, {0, 750 * k}};
    std::vector<cv::Point2f> to{{60 * k, 20 * k}, {950 * k, 70 * k}, {990 * k, 720 * k}, {20 * k, 740 * k}};
    cv::Mat H = cv::getPerspectiveTransform(from, to);
    Scene s;
    cv::warpPerspective(flat.bgr, s.bgr, H, flat.bgr.size(), cv::INTER_LINEAR, cv::BORDER_REFLECT);
    cv::perspectiveTransform(flat.screen, s.screen, H);
    return s;
}

inline std::vector<uint8_t> rgba(cv::Mat const& bgr) {
    cv::Mat out;
    cv::cvtColor(bgr, out, cv::COLOR_BGR2RGBA);
    return std::vector<uint8_t>(out.data, out.data + out.total() * 4);
}

inline std::string detect(cv::Mat const& bgr, bool click = false, double x = 0, double y = 0) {
    std::vector<uint8_t> px = rgba(bgr);
    char* text = ql_detect_json(px.data(), bgr.cols, bgr.rows, click, x, y);
    std::string out = text ? text : "<null>";
    ql_free(text);
    return out;
}

}  // namespace scenes
