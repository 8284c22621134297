/*
 * Builds scaled working images of a photo and measures candidate quads on them. prepare comes
 * first; features and sidesRunOn read its result, and both first move the quad from photo pixels
 * to working pixels. Each then samples grey, saturation or gradient values at points placed
 * relative to the quad's sides, using inwardNormal to tell inside from outside. features stores
 * its numbers in a fixed order that seedScore reads by index, so the two must change together.
 */
#include "detect/mvp/Features.hpp"

#include <algorithm>
#include <cmath>
#include <string>

#include <opencv2/imgproc.hpp>

#include "detect/mvp/Passes.hpp"

namespace ql_mvp {

void blurredGradients(cv::Mat const& bgr, cv::Mat& blurred, cv::Mat& gx, cv::Mat& gy) {
    // In bands of rows on the pass threads: the filters read the rows beyond a band from the
    // whole image (a band is a view into it), so the result is that of one pass over the image.
    int rows = bgr.rows;
    // Below 512 rows a single band is used. Above that a band has at least 128 rows: 1000 rows
    // allow at most 7 bands, however many threads there are.
    size_t bands = rows >= 512 ? std::min<size_t>(ql::passThreads() * 2, static_cast<size_t>(rows / 128)) : 1;
    auto range = [&](size_t i) {
        // One band's end is the next one's start by the same formula, so no row is missed or
        // written twice. With 1000 rows and 7 bands the first two are 0..142 and 142..285.
        return cv::Range(static_cast<int>(rows * i / bands), static_cast<int>(rows * (i + 1) / bands));
    };
    cv::Mat grey(bgr.size(), CV_32F);
    // Allocated before the bands run, because each band writes through a row view. A view of
    // another size or type would be reallocated by the filter and its result would never reach the
    // full image.
    blurred.create(bgr.size(), CV_32F);
    forEachPass(bands, [&](size_t i) {
        cv::Mat grey8, out = grey.rowRange(range(i));
        cv::cvtColor(bgr.rowRange(range(i)), grey8, cv::COLOR_BGR2GRAY);
        grey8.convertTo(out, CV_32F);
    });
    // A separate pass, since the 3 × 3 blur reads one row of grey beyond its band. The grey of the
    // neighbouring bands has to be finished by then; the derivatives below depend on blurred in
    // the same way.
    forEachPass(bands, [&](size_t i) {
        cv::Mat out = blurred.rowRange(range(i));
        cv::GaussianBlur(grey.rowRange(range(i)), out, cv::Size(3, 3), 0.7, 0);
    });
    grey.release();  // a full-resolution photo's float images are large: hold at most three
    gx.create(bgr.size(), CV_32F);
    gy.create(bgr.size(), CV_32F);
    forEachPass(bands, [&](size_t i) {
        cv::Mat in = blurred.rowRange(range(i)), x = gx.rowRange(range(i)), y = gy.rowRange(range(i));
        cv::Sobel(in, x, CV_32F, 1, 0, 3, 1, 0);
        cv::Sobel(in, y, CV_32F, 0, 1, 3, 1, 0);
        // The 3 × 3 Sobel kernel answers 8 to a ramp of one grey level per pixel, so an eighth
        // turns the result into grey levels per pixel. The threshold in sidesRunOn is in that
        // unit.
        x *= 0.125;
        y *= 0.125;
    });
}

Prepared prepare(cv::Mat const& photo) {
    Prepared p;
    p.size = cv::Size(photo.cols, photo.rows);
    // The longer side is brought down to 1400 and a smaller photo is never enlarged: 4000 × 3000
    // gives 0.35 and an image of 1400 × 1050.
    p.scale = std::min(1400.0 / std::max(photo.cols, photo.rows), 1.0);
    // At scale 1 the image shares its pixels with photo instead of copying them, so the photo's
    // pixels must not change while the Prepared is in use.
    if (p.scale < 1) cv::resize(photo, p.image, cv::Size(), p.scale, p.scale, cv::INTER_AREA);
    else p.image = photo;
    blurredGradients(p.image, p.blurred, p.gx, p.gy);
    cv::Mat hsv, s8;
    cv::cvtColor(p.image, hsv, cv::COLOR_BGR2HSV);
    cv::extractChannel(hsv, s8, 1);
    s8.convertTo(p.saturation, CV_32F);
    return p;
}

// Sorts its own copy and reads the position (n − 1) / 2. For 1, 2, 4, 10 that is 1.5, halfway
// between 2 and 4, so 3; an odd count gives the middle value itself. The values must not include
// NaN, which std::sort cannot order.
double median(std::vector<double> v) {
    if (v.empty()) return 0;
    std::sort(v.begin(), v.end());
    double p = (static_cast<double>(v.size()) - 1) * 0.5;
    size_t i = static_cast<size_t>(std::floor(p));
    size_t j = std::min(i + 1, v.size() - 1);
    double f = p - static_cast<double>(i);
    return f < 0.5 ? v[i] + (v[j] - v[i]) * f : v[j] - (v[j] - v[i]) * (1 - f);
}

namespace {

// cv::remap's bilinear sampling (with its 1/32-pixel quantisation) of the points, as a 1 × n row.
cv::Mat remapped(cv::Mat const& img, std::vector<Point> const& coords) {
    int n = static_cast<int>(coords.size());
    cv::Mat mx(1, n, CV_32F), my(1, n, CV_32F);
    for (int i = 0; i < n; ++i) {
        mx.at<float>(0, i) = static_cast<float>(coords[i].x);
        my.at<float>(0, i) = static_cast<float>(coords[i].y);
    }
    cv::Mat out;
    // Points beyond the image take the nearest border pixel, so a quad whose side lies on the
    // photo's edge still yields a value for every sample.
    cv::remap(img, out, mx, my, cv::INTER_LINEAR, cv::BORDER_REPLICATE);
    return out;
}

}  // namespace

std::vector<double> sample(cv::Mat const& img, std::vector<Point> const& coords) {
    std::vector<double> out(coords.size());
    // cv::remap asserts on an empty map, so an empty list has to return before it.
    if (coords.empty()) return out;
    cv::Mat s = remapped(img, coords);
    // remap keeps the type of its source, and the element type read here must match it. Any depth
    // other than CV_32F is read as 8-bit.
    bool isFloat = img.depth() == CV_32F;
    for (size_t i = 0; i < coords.size(); ++i)
        out[i] = isFloat ? s.at<float>(0, static_cast<int>(i)) : s.at<uint8_t>(0, static_cast<int>(i));
    return out;
}

std::vector<std::array<double, 3>> colorSample(cv::Mat const& img, std::vector<Point> const& coords) {
    std::vector<std::array<double, 3>> out(coords.size());
    if (coords.empty()) return out;
    cv::Mat s = remapped(img, coords);
    for (size_t i = 0; i < coords.size(); ++i) {
        cv::Vec3b v = s.at<cv::Vec3b>(0, static_cast<int>(i));
        out[i] = {v[0] / 255.0, v[1] / 255.0, v[2] / 255.0};
    }
    return out;
}

cv::Mat rectified(cv::Mat const& img, Quad const& quad, int w, int h, cv::Mat* H) {
    std::vector<cv::Point2f> src = ql::f32(quad);
    // The quad's corners land on the centres of the view's corner pixels, hence the −1: in a 96 ×
    // 64 view the third corner maps to (95, 63). The first corner always becomes the top left one.
    std::vector<cv::Point2f> dst{{0, 0},
                                 {static_cast<float>(w - 1), 0},
                                 {static_cast<float>(w - 1), static_cast<float>(h - 1)},
                                 {0, static_cast<float>(h - 1)}};
    cv::Mat M = cv::getPerspectiveTransform(src, dst, cv::DECOMP_LU);
    cv::Mat view;
    // Parts of the quad outside img come out black, and features then counts them as dark content.
    cv::warpPerspective(img, view, M, cv::Size(w, h), cv::INTER_LINEAR, cv::BORDER_CONSTANT, cv::Scalar(0));
    if (H) *H = M;
    return view;
}

// A negative depth means outside. The quads' own pixels are the unit of slack, which are photo
// pixels when features calls this.
bool encloses(Quad const& a, Quad const& b, double slack) { return ql::depthInside(b, a) >= -slack; }

Point centre(Quad const& q) {
    Point c(0, 0);
    for (auto const& p : q) c += Point(p.x * 0.25, p.y * 0.25);
    return c;
}

// Takes the perpendicular of P→Q and flips it if it points away from c, so the winding of the quad
// does not matter. For (0, 0)→(10, 0) with c at (5, 5) the result is (0, 1), and the reversed side
// gives the same. P and Q must differ, as the length divides.
Point inwardNormal(Point P, Point Q, Point c) {
    double L = std::hypot(Q.x - P.x, Q.y - P.y);
    Point t((Q.x - P.x) / L, (Q.y - P.y) / L);
    Point n(-t.y, t.x);
    Point m((P.x + Q.x) / 2, (P.y + Q.y) / 2);
    if (n.x * (c.x - m.x) + n.y * (c.y - m.y) < 0) n = -n;
    return n;
}

std::array<double, 4> sideLengths(Quad const& q) {
    std::array<double, 4> s;
    for (int k = 0; k < 4; ++k) s[k] = std::hypot(q[(k + 1) % 4].x - q[k].x, q[(k + 1) % 4].y - q[k].y);
    return s;
}

double seedScore(std::vector<double> const& f) {
    // The weakest side's edge cover counts on its own and again within the mean, so one missing
    // side costs more than the same loss spread over four.
    double s = f[3];
    s = std::fma(2, f[4], s);
    s = std::fma(1.5, f[6], s);
    s = std::fma(0.65, f[13], s);
    s = std::fma(0.3, f[14], s);
    s = std::fma(0.35, f[8], s);
    // The gain from area stops at 30 % of the photo: a share of 0.15 adds 0.225, and 0.3 or more
    // adds 0.45.
    s = std::fma(0.45, std::min(f[0] / 0.3, 1.0), s);
    s = std::fma(-0.18, f[1], s);
    s = std::fma(-0.45, f[2], s);
    // Of two nested quads close in size this favours the inner one: having an enclosing quad adds
    // 0.2, while enclosing another takes off 0.12.
    s = std::fma(0.2, f[29], s);
    s = std::fma(-0.12, f[28], s);
    return s;
}

namespace {

struct Sides {
    std::array<double, 4> v{};
    double least() const { return *std::min_element(v.begin(), v.end()); }
    double greatest() const { return *std::max_element(v.begin(), v.end()); }
    double mean() const { return (((v[0] + v[1]) + v[2]) + v[3]) / 4; }
};

bool hasTag(Candidate const& c, char const* tag) {
    return std::find(c.sources.begin(), c.sources.end(), tag) != c.sources.end();
}

}  // namespace

void features(Prepared const& prepared, Candidate& candidate, std::vector<Candidate> const& all) {
    Quad const& quad = candidate.quad;
    double W = prepared.size.width, H = prepared.size.height;
    std::array<double, 4> s = sideLengths(quad);
    double sMin = *std::min_element(s.begin(), s.end()), sMax = *std::max_element(s.begin(), s.end());

    Quad q;
    // From here q is in working pixels, while the side lengths in s and the areas below stay in
    // photo pixels.
    for (int k = 0; k < 4; ++k) q[k] = quad[k] * prepared.scale;
    Point C = centre(q);
    // Samples sit 0.6 % of the shortest side away from the line, held within 1.5 to 4 working
    // pixels: a 500-pixel side gives 3, a 200-pixel side would give 1.2 and is raised to 1.5.
    double d = std::max(std::min(sMin * prepared.scale * 0.006, 4.0), 1.5);

    Sides cover, contrast, polarity, outside, inside, dark, neutral;
    std::vector<Point> in(80), out(80);
    for (int side = 0; side < 4; ++side) {
        Point P = q[side], Q = q[(side + 1) % 4];
        Point n = inwardNormal(P, Q, C);
        for (int k = 0; k < 80; ++k) {
            // Runs from 0.12 to 0.88 of the side, which keeps the samples clear of the corners,
            // where the adjoining side's edge would mix in.
            double u = k * 0.76 / 79 + 0.12;
            Point X = P + (Q - P) * u;
            in[k] = X + n * d;
            out[k] = X - n * d;
        }
        std::vector<double> A = sample(prepared.blurred, in), B = sample(prepared.blurred, out);
        std::vector<double> Z = sample(prepared.saturation, out);
        int strong = 0, pos = 0, neg = 0, darkCount = 0, greyCount = 0;
        std::vector<double> diff(80);
        for (int k = 0; k < 80; ++k) {
            double delta = A[k] - B[k];
            diff[k] = std::abs(delta);
            if (diff[k] > 8) ++strong;
            if (delta > 0) ++pos;
            if (delta < 0) ++neg;
            // The dark and neutral counts use the outer samples alone, so they describe what
            // surrounds the quad and not its content.
            if (B[k] < 65) ++darkCount;
            if (Z[k] < 50) ++greyCount;
        }
        cover.v[side] = strong / 80.0;
        contrast.v[side] = median(diff) / 255;
        // 1 when the step goes the same way along the whole side, 0 when both directions are
        // equally frequent; 60 against 20 gives 0.5. Which way it goes is lost on purpose of the
        // absolute value, so bright and dark surrounds rate alike.
        polarity.v[side] = std::abs(pos - neg) / 80.0;
        outside.v[side] = median(B) / 255;
        inside.v[side] = median(A) / 255;
        dark.v[side] = darkCount / 80.0;
        neutral.v[side] = greyCount / 80.0;
    }

    // A view of fixed size makes the content measures comparable between quads of different size
    // and shape.
    cv::Mat view = rectified(prepared.image, q, 96, 64);
    cv::Mat viewGrey, viewHsv, viewSat;
    cv::cvtColor(view, viewGrey, cv::COLOR_BGR2GRAY);
    cv::cvtColor(view, viewHsv, cv::COLOR_BGR2HSV);
    cv::extractChannel(viewHsv, viewSat, 1);
    // Leaves out 5 pixels on each side of the 96 × 64 view, so a quad that is slightly too large
    // does not bring its border into the content measures.
    cv::Rect window(5, 5, 86, 54);
    cv::Mat g, sat;
    viewGrey(window).copyTo(g);
    viewSat(window).copyTo(sat);
    g.convertTo(g, CV_64F, 1 / 255.0);
    sat.convertTo(sat, CV_64F, 1 / 255.0);
    cv::Scalar mGrey, sdGrey;
    cv::meanStdDev(g, mGrey, sdGrey);
    double mSat = cv::mean(sat)[0];
    double pixels = static_cast<double>(g.total());
    double darkFraction = cv::countNonZero(g < 0.18) / pixels;
    double brightFraction = cv::countNonZero(g > 0.8) / pixels;
    cv::Mat g32, lap;
    g.convertTo(g32, CV_32F);
    cv::Laplacian(g32, lap, CV_32F, 1, 1, 0);
    // The Laplacian is signed, and without the absolute value bright and dark detail would cancel
    // out in the mean.
    double texture = cv::mean(cv::abs(lap))[0];

    double photoArea = W * H;
    double a = area(quad) / photoArea;
    bool anyIn = false, anyOut = false;
    double greatestIn = 0;
    for (auto const& other : all) {
        if (&other == &candidate) continue;
        double a2 = area(other.quad) / photoArea;
        // Counts only quads clearly different yet similar in size. Against an area of 0.40, one of
        // 0.30 counts with ratio 0.75; one of 0.399 is taken as the same outline, and one of 0.20
        // is too small.
        if (a2 < a && 0.55 < a2 / a && a2 / a < 0.995 && encloses(quad, other.quad)) {
            greatestIn = anyIn ? std::max(greatestIn, a2 / a) : a2 / a;
            anyIn = true;
        }
        if (a2 > a && 0.55 < a / a2 && a / a2 < 0.995 && encloses(other.quad, quad)) anyOut = true;
    }

    bool classical = false;
    std::vector<std::string> families;
    for (auto const& tag : candidate.sources) {
        if (tag.rfind("tone", 0) == 0 || tag.rfind("edge", 0) == 0 || tag.rfind("saturation", 0) == 0)
            classical = true;
        // The family is the tag up to its first dash, or the whole tag when it has none, so
        // several variants of one detector add a single family to the last feature.
        std::string family = tag.substr(0, tag.find('-'));
        if (std::find(families.begin(), families.end(), family) == families.end()) families.push_back(family);
    }

    // Ends as the smallest distance of a corner from a photo border, as a share of the width or
    // height; it is negative when a corner lies outside the photo.
    double margin = 1e300;
    for (auto const& c : quad)
        for (double v : {c.x / W, c.y / H, (W - c.x) / W, (H - c.y) / H}) margin = std::min(margin, v);
    Point mid = centre(quad);
    double offset = std::hypot(mid.x / W - 0.5, mid.y / H - 0.5);

    // Each ratio is taken both ways round, so the largest is at least 1 and its logarithm at least
    // 0: opposite sides of 100 and 80 give 1.25.
    double opposite = std::max({s[0] / s[2], s[2] / s[0], s[1] / s[3], s[3] / s[1]});
    // The position of each value is its meaning. Inserting or moving one shifts the indices
    // seedScore uses.
    std::vector<double> f{a,
                          std::log(std::max(sMax / sMin, 1.0)),
                          std::log(opposite),
                          cover.least(),
                          cover.mean(),
                          contrast.least(),
                          contrast.mean(),
                          polarity.least(),
                          polarity.mean(),
                          outside.mean(),
                          outside.greatest(),
                          inside.mean(),
                          dark.least(),
                          dark.mean(),
                          neutral.mean(),
                          mGrey[0],
                          sdGrey[0],
                          mSat,
                          darkFraction,
                          brightFraction,
                          texture,
                          margin,
                          offset,
                          hasTag(candidate, "mlsd") ? 1.0 : 0.0,
                          classical ? 1.0 : 0.0,
                          hasTag(candidate, "baseline") ? 1.0 : 0.0,
                          hasTag(candidate, "coarse") ? 1.0 : 0.0,
                          hasTag(candidate, "fine") ? 1.0 : 0.0,
                          anyIn ? 1.0 : 0.0,
                          anyOut ? 1.0 : 0.0,
                          greatestIn,
                          sMin / std::min(W, H),
                          sMax / std::max(W, H),
                          0.25 * static_cast<double>(families.size())};
    // Has to come before the move, which leaves f without its values.
    candidate.seedScore = seedScore(f);
    candidate.features = std::move(f);
}

double sidesRunOn(Prepared const& prepared, Quad const& quad) {
    Quad q;
    for (int k = 0; k < 4; ++k) q[k] = quad[k] * prepared.scale;
    Point C = centre(q);
    int constexpr kAlong = 24, kSpan = 3;
    std::vector<Point> pts(kAlong * (2 * kSpan + 1));
    // Projects the gradient on the side's inward normal: positive where the image gets brighter
    // towards the inside.
    auto normalGradient = [&](std::vector<Point> const& at, Point n) {
        std::vector<double> gx = sample(prepared.gx, at), gy = sample(prepared.gy, at), out(at.size());
        for (size_t k = 0; k < at.size(); ++k) out[k] = gx[k] * n.x + gy[k] * n.y;
        return out;
    };
    int runs = 0;
    for (int side = 0; side < 4; ++side) {
        Point P = q[side], Q = q[(side + 1) % 4];
        double L = std::hypot(Q.x - P.x, Q.y - P.y);
        // A side skipped here or for its weak edge below still counts in the eight stretches, so
        // it lowers the result.
        if (L < 8) continue;
        Point t = (Q - P) * (1 / L), n = inwardNormal(P, Q, C);
        // The side's own edge, its middle, sets the polarity and the strength to look for.
        std::vector<Point> mid(kAlong);
        for (int k = 0; k < kAlong; ++k) mid[k] = P + (Q - P) * (0.2 + 0.6 * k / (kAlong - 1));
        double own = median(normalGradient(mid, n));
        if (std::abs(own) < 2) continue;
        double sign = own > 0 ? 1 : -1, wanted = 0.5 * std::abs(own);
        // Past each end, from clear of a rounded corner to a fifth of the side beyond it; the edge
        // may sit a pixel or two off the side's line.
        for (int end = 0; end < 2; ++end) {
            // For a side of 200 working pixels the stretch starts 8 pixels past the corner and
            // ends at 40.
            Point from = end ? Q : P, out = end ? t : -t;
            for (int k = 0; k < kAlong; ++k)
                for (int e = -kSpan; e <= kSpan; ++e)
                    pts[k * (2 * kSpan + 1) + (e + kSpan)] =
                        from + out * (std::max(3.0, 0.04 * L) + 0.16 * L * k / (kAlong - 1)) + n * (0.5 * e);
            std::vector<double> g = normalGradient(pts, n);
            int carried = 0;
            for (int k = 0; k < kAlong; ++k) {
                double best = 0;
                // Starting from 0 and applying the sign means an edge of the opposite polarity
                // never counts as carried on.
                for (int e = 0; e <= 2 * kSpan; ++e) best = std::max(best, sign * g[k * (2 * kSpan + 1) + e]);
                if (best >= wanted) ++carried;
            }
            // At least 18 of the 24 stations must carry an edge of half the side's own strength.
            if (carried >= 0.75 * kAlong) ++runs;
        }
    }
    return runs / 8.0;
}

}  // namespace ql_mvp
