#include "detect/Morphology.hpp"

#include <algorithm>
#include <vector>

#include <opencv2/imgproc.hpp>

namespace ql {

namespace {

// Dilation (max filter) of a 0/255 mask by a kernel given as one centred horizontal span per row:
// a pixel is set when some kernel row r has a set source pixel within halfWidth[r] columns in the
// source row y + r − anchor. Pixels outside the image never count (the neutral border).
// With invert, the same is done for the zero pixels, which is erosion.
void spanFilter(cv::Mat const& src, cv::Mat& dst, std::vector<int> const& halfWidth, bool invert) {
    int const rows = src.rows, cols = src.cols, k = static_cast<int>(halfWidth.size()), anchor = k / 2;
    uint8_t const target = invert ? 0 : 255;
    // Horizontal distance of each pixel to the nearest target pixel of its row, capped at 255.
    cv::Mat hd(rows, cols, CV_8U);
    for (int y = 0; y < rows; ++y) {
        uint8_t const* s = src.ptr<uint8_t>(y);
        uint8_t* h = hd.ptr<uint8_t>(y);
        int last = -100000;
        for (int x = 0; x < cols; ++x) {
            if (s[x] == target) last = x;
            h[x] = static_cast<uint8_t>(std::min(x - last, 255));
        }
        last = 100000 + cols;
        for (int x = cols - 1; x >= 0; --x) {
            if (s[x] == target) last = x;
            h[x] = static_cast<uint8_t>(std::min<int>(h[x], std::min(last - x, 255)));
        }
    }
    dst.create(rows, cols, CV_8U);
    std::vector<uint8_t> hit(cols);
    for (int y = 0; y < rows; ++y) {
        std::fill(hit.begin(), hit.end(), 0);
        uint8_t* acc = hit.data();
        for (int r = 0; r < k; ++r) {
            int sy = y + r - anchor;
            if (sy < 0 || sy >= rows || halfWidth[r] < 0) continue;
            uint8_t const* h = hd.ptr<uint8_t>(sy);
            uint8_t const w = static_cast<uint8_t>(halfWidth[r]);
            for (int x = 0; x < cols; ++x) acc[x] |= static_cast<uint8_t>(h[x] <= w);
        }
        uint8_t* d = dst.ptr<uint8_t>(y);
        uint8_t const on = invert ? 0 : 255, off = invert ? 255 : 0;
        for (int x = 0; x < cols; ++x) d[x] = acc[x] ? on : off;
    }
}

}  // namespace

void binaryEllipseMorph(cv::Mat& mask, int op, int size) {
    cv::Mat element = cv::getStructuringElement(cv::MORPH_ELLIPSE, cv::Size(size, size));
    // Each element row must be one span centred on the anchor column; otherwise (never for odd
    // sizes) or for spans too wide for the byte distances, use OpenCV's own filter.
    int const anchor = size / 2;
    std::vector<int> halfWidth(size, -1);
    bool spans = size % 2 == 1 && size <= 501;
    for (int r = 0; r < size && spans; ++r) {
        uint8_t const* e = element.ptr<uint8_t>(r);
        int first = -1, last = -1, count = 0;
        for (int c = 0; c < size; ++c)
            if (e[c]) {
                if (first < 0) first = c;
                last = c;
                ++count;
            }
        if (count == 0) continue;
        if (count != last - first + 1 || anchor - first != last - anchor || last - anchor > 250) spans = false;
        halfWidth[r] = last - anchor;
    }
    if (!spans) {
        cv::morphologyEx(mask, mask, op, element);
        return;
    }
    cv::Mat tmp;
    if (op == cv::MORPH_CLOSE) {
        spanFilter(mask, tmp, halfWidth, false);
        spanFilter(tmp, mask, halfWidth, true);
    } else {
        spanFilter(mask, tmp, halfWidth, true);
        spanFilter(tmp, mask, halfWidth, false);
    }
}

}  // namespace ql
