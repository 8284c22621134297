// The exported one-shot detection.
#include <cfenv>
#include <cmath>
#include <exception>
#include <string>

#include <opencv2/imgproc.hpp>

#include "ql_detect.h"
#include "detect/Bezel.hpp"
#include "detect/Content.hpp"
#include "detect/Detectors.hpp"
#include "detect/Exports.hpp"
#include "detect/Numbers.hpp"
#include "detect/Working.hpp"

namespace ql {

namespace {

// Coordinates mapped from working to photo pixels, to one decimal.
double toPhoto(double v, double k) { return roundTo(v * k, 10); }

// Builds a new array of points with each coordinate multiplied by k, leaving the input untouched
// so the caller can assign the result over it.
J mapCorners(J const& corners, double k) {
    J out = J::array();
    for (auto const& pt : corners.arr) {
        J p = J::array();
        for (auto const& v : pt.arr) p.arr.emplace_back(toPhoto(v.num, k));
        out.arr.push_back(std::move(p));
    }
    return out;
}

// Runs the three detectors on the reduced working images, settles on one answer, and converts it
// to photo pixels before the click test and the output. The click arrives in photo pixels and is
// scaled only for the detectors.
char* detectOnce(uint8_t const* rgba, int width, int height, bool hasClick, double x, double y) {
    // The rounding helpers use rint, which obeys the current rounding mode, so the mode is set
    // before anything is rounded.
    std::fesetround(FE_TONEAREST);
    // The click is the caller's to check (the app refuses one outside the photo); here it only
    // steers the detectors and the final click test.
    checkPhoto(rgba, width, height, false, 0, 0);
    WorkingImages images = prepareWorking(rgba, width, height);
    cv::Mat const& workGrey = images.workGrey;
    double const s = images.scale;
    std::optional<cv::Point_<double>> click;
    if (hasClick) click = cv::Point_<double>(x * s, y * s);

    std::vector<Result> results;
    if (auto r = detectTone(workGrey, click)) results.push_back(std::move(*r));
    if (auto r = detectEdges(workGrey, click)) results.push_back(std::move(*r));
    if (auto r = detectSaturation(images.workBgr, click)) results.push_back(std::move(*r));

    // A band of the screen's content a detector took (a landscape below its horizon) is that screen.
    for (auto& r : results) setOnItsScreen(r, workGrey, images.workBgr);
    setBarsOnScreen(results, std::hypot(static_cast<double>(workGrey.cols), static_cast<double>(workGrey.rows)));

    J root = J::object();
    bool abstained = false;
    if (results.empty()) {
        root.set("result", J());
    } else {
        Result answer = arbitrateOnScreens(results, workGrey, click, &images.workBgr);
        J& o = answer.json;
        // Read before the click test below, which may set the JSON flag without changing this
        // variable; that case has a click, so the fallback is not tried anyway.
        if (J const* a = o.find("abstained")) abstained = a->type == 1 && a->b;
        o.set("work_scale", round4(s));
        // At full scale the values are already photo pixels and stay as they are. At s = 0.25, k
        // is 4 and a working coordinate of 100.3 becomes 401.2.
        if (s < 1) {
            double k = 1 / s;
            if (J* c = o.find("corners")) *c = mapCorners(*c, k);
            if (J* radius = o.find("corner_radius")) {
                if (J* px = radius->find("photo_px")) *px = J(toPhoto(px->num, k));
                if (J* per = radius->find("per_corner_px")) {
                    J mapped = J::array();
                    for (auto const& v : per->arr) mapped.arr.emplace_back(toPhoto(v.num, k));
                    *per = std::move(mapped);
                }
            }
            if (J* other = o.find("other"))
                for (auto& entry : other->arr)
                    if (J* c = entry.find("corners")) *c = mapCorners(*c, k);
        }
        if (hasClick && !abstained) {
            std::vector<cv::Point2f> outline;
            if (J const* c = o.find("corners"))
                for (auto const& pt : c->arr)
                    outline.emplace_back(static_cast<float>(pt.arr[0].num), static_cast<float>(pt.arr[1].num));
            // The outline is in photo pixels by now, as is the click. The distance is negative
            // outside it, and multiplying by s gives working pixels: at s = 0.5 a click 1.8 photo
            // pixels outside gives -0.9 and passes, while 3 pixels gives -1.5 and abstains.
            double distance = cv::pointPolygonTest(outline, cv::Point2f(static_cast<float>(x), static_cast<float>(y)), true);
            if (s * distance < -1) {
                o.set("abstained", true);
                o.set("abstain_reason",
                      "The suggested outline moved away from your click. Try nearer the middle of the screen or "
                      "adjust the edges manually.");
            }
        }
        // Moves the JSON out of answer, so every change through o has to come before this.
        root.set("result", std::move(o));
    }

    if (!hasClick && (results.empty() || abstained)) {
        try {
            // Both branches above have set "result", so find returns a member to overwrite;
            // without a fallback answer, the null or abstained result stays.
            if (auto found = notchFallback(images)) *root.find("result") = std::move(*found);
        } catch (std::exception const&) {
            // The fallback is a bonus: its failure leaves the classical answer standing.
        }
    }
    return answerText(root.dump());
}

}  // namespace

}  // namespace ql

extern "C" {

// The C entry point: x and y are used only when hasClick is nonzero. Every exception is caught
// here and turned into text, because none may cross into a C caller.
char* ql_detect_json(const uint8_t* rgba, int width, int height, int hasClick, double x, double y) {
    try {
        return ql::detectOnce(rgba, width, height, hasClick != 0, x, y);
    } catch (...) {
        return ql::currentErrorText();
    }
}

}
