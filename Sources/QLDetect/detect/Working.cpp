/*
 * Gates a photo, turns it into matching full-size and working-size images, and runs the notch
 * recovery on them. checkPhoto must pass first, because prepareWorking wraps the raw pointer with
 * no checks of its own. The scale chosen there travels with the images, and notchFallback passes
 * it on unless it picks its own.
 */
#include "detect/Working.hpp"

#include <algorithm>
#include <cmath>
#include <stdexcept>

#include <opencv2/imgproc.hpp>

#include "detect/Exports.hpp"
#include "detect/Notch.hpp"

namespace ql {

void checkPhoto(uint8_t const* rgba, int width, int height, bool hasClick, double x, double y) {
    if (width < 2 || width > 30000 || height < 2 || height > 30000 || !rgba ||
        static_cast<uint64_t>(width) * static_cast<uint64_t>(height) > 100000000ull)
        throw std::runtime_error("invalid photo dimensions");
    if (hasClick && !(std::isfinite(x) && std::isfinite(y) && x >= 0 && y >= 0 && x < width && y < height))
        throw std::runtime_error("the click is outside the photograph");
}

WorkingImages prepareWorking(uint8_t const* rgba, int width, int height) {
    WorkingImages w;
    // Wraps the caller's pixels without copying; the conversion below writes to a separate buffer,
    // so the result does not depend on rgba after return.
    cv::Mat photo(height, width, CV_8UC4, const_cast<uint8_t*>(rgba));
    cv::cvtColor(photo, w.bgr, cv::COLOR_RGBA2BGR);
    cv::cvtColor(w.bgr, w.grey, cv::COLOR_BGR2GRAY);
    int shortSide = std::min(width, height);
    double cap = detectionCap();
    // The 10 % margin skips marginal shrinking: with a cap of 1000, a short side of 1050 keeps
    // scale 1 and 2000 gives 0.5. A cap below 1 turns shrinking off.
    w.scale = cap >= 1 && shortSide > cap * 1.1 ? cap / shortSide : 1;
    w.workGrey = w.grey;
    w.workBgr = w.bgr;
    if (w.scale < 1) {
        cv::resize(w.grey, w.workGrey, cv::Size(), w.scale, w.scale, cv::INTER_AREA);
        cv::resize(w.bgr, w.workBgr, cv::Size(), w.scale, w.scale, cv::INTER_AREA);
    }
    return w;
}

std::optional<J> notchFallback(WorkingImages const& images) {
    cv::Mat grey = images.workGrey, bgr = images.workBgr;
    double n = images.scale;
    int shortSide = std::min(images.bgr.cols, images.bgr.rows);
    if (shortSide >= 1001) {
        n = 1000.0 / shortSide;
        cv::resize(images.bgr, bgr, cv::Size(), n, n, cv::INTER_AREA);
        cv::cvtColor(bgr, grey, cv::COLOR_BGR2GRAY);
    }
    return recoverVisibleNotch(images.bgr, grey, bgr, n);
}

}  // namespace ql
