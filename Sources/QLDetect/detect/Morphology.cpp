#include "detect/Morphology.hpp"

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstring>
#include <vector>

#include <emmintrin.h>

#include <opencv2/imgproc.hpp>

namespace ql {

namespace {

thread_local cv::Mat maskScratch;
thread_local cv::Mat morphScratch;

// The first index from i on whose byte differs from v (n when none), sixteen bytes at a time
// (SSE2, part of every x86-64 processor).
int runEnd(uint8_t const* p, int i, int n, uint8_t v) {
    __m128i const pattern = _mm_set1_epi8(static_cast<char>(v));
    while (i + 16 <= n) {
        __m128i block = _mm_loadu_si128(reinterpret_cast<__m128i const*>(p + i));
        int same = _mm_movemask_epi8(_mm_cmpeq_epi8(block, pattern));
        if (same != 0xFFFF) return i + __builtin_ctz(~same & 0xFFFF);
        i += 16;
    }
    while (i < n && p[i] == v) ++i;
    return i;
}

// The reach (plus one) of a pixel by its horizontal distance d to the nearest target pixel, and
// the same table laid out for the windows at the two ends of a gap between targets.
struct ReachTable {
    std::array<uint8_t, 256> byDistance{};  // 0: reaches no row, not even its own
    std::array<uint8_t, 256> leftEnd{};     // leftEnd[k] = byDistance[k + 1]
    std::array<uint8_t, 256> rightEnd{};    // rightEnd[t] = byDistance[widest − t]
    int widest = 0;

    explicit ReachTable(std::vector<int> const& halfWidth) {
        int const anchor = static_cast<int>(halfWidth.size()) / 2;
        widest = halfWidth[anchor];
        for (int m = 0; m < 256; ++m)
            for (int dy = anchor; dy >= 0; --dy)
                if (halfWidth[anchor + dy] >= m) {
                    byDistance[m] = static_cast<uint8_t>(dy + 1);
                    break;
                }
        for (int k = 0; k < widest; ++k) leftEnd[k] = byDistance[k + 1];
        for (int t = 0; t < widest; ++t) rightEnd[t] = byDistance[widest - t];
    }
};

// The reach of each pixel of a source row. Row by runs: target pixels reach farthest; in a gap
// between targets only the pixels within the widest half-width of an end reach at all, the
// nearer end deciding (the reach falls with the distance).
void reachRow(uint8_t const* s, uint8_t* r, int cols, uint8_t target, ReachTable const& table) {
    int const widest = table.widest;
    for (int x = 0; x < cols;) {
        if (s[x] == target) {
            int e = runEnd(s, x, cols, target);
            std::memset(r + x, table.byDistance[0], static_cast<size_t>(e - x));
            x = e;
            continue;
        }
        // Masks hold only 0 and 255; a stray value counts as a non-target pixel.
        int e = std::max(runEnd(s, x, cols, static_cast<uint8_t>(255 - target)), x + 1);
        int n = std::min(e - x, widest);
        std::memset(r + x, 0, static_cast<size_t>(e - x));
        if (x > 0) std::memcpy(r + x, table.leftEnd.data(), static_cast<size_t>(n));
        if (e < cols) {
            uint8_t* out = r + (e - n);
            uint8_t const* from = table.rightEnd.data() + (widest - n);
            for (int j = 0; j < n; ++j) out[j] = std::max(out[j], from[j]);
        }
        x = e;
    }
}

// Dilation (max filter) of a 0/255 mask by a kernel given as one centred horizontal span per row
// (half-widths symmetric about the anchor row, widest there, never wider further out): a pixel is
// set when some kernel row r has a set source pixel within halfWidth[r] columns in source row
// y + r − anchor. Pixels outside the image never count (the neutral border). With invert, the
// same is done for the zero pixels, which is erosion.
//
// A source pixel at horizontal distance m from the nearest target pixel of its row reaches
// reach(m) rows up and down (the largest |dy| whose half-width is at least m), so the question is
// whether some source row's reach covers the output row: a forward and a backward sweep per
// column, independent of the kernel's size.
void spanFilter(cv::Mat const& src, cv::Mat& dst, std::vector<int> const& halfWidth, bool invert) {
    int const rows = src.rows, cols = src.cols;
    uint8_t const target = invert ? 0 : 255;
    ReachTable const table(halfWidth);
    std::vector<uint8_t> reachBuf(cols);
    uint8_t* r = reachBuf.data();
    dst.create(rows, cols, CV_8U);
    uint8_t const on = invert ? 0 : 255, off = invert ? 255 : 0;
    std::vector<uint8_t> down(cols, 0), up(cols, 0);
    uint8_t* dn = down.data();
    uint8_t* u = up.data();
    // Downward sweep: remaining reach from rows above; marks covered pixels 1 in dst for now.
    for (int y = 0; y < rows; ++y) {
        reachRow(src.ptr<uint8_t>(y), r, cols, target, table);
        uint8_t* d = dst.ptr<uint8_t>(y);
        for (int x = 0; x < cols; ++x) {
            uint8_t left = dn[x] ? static_cast<uint8_t>(dn[x] - 1) : 0;
            dn[x] = std::max(left, r[x]);
            d[x] = dn[x] ? 1 : 0;
        }
    }
    // Upward sweep: reach from rows below, then the final values.
    for (int y = rows - 1; y >= 0; --y) {
        reachRow(src.ptr<uint8_t>(y), r, cols, target, table);
        uint8_t* d = dst.ptr<uint8_t>(y);
        for (int x = 0; x < cols; ++x) {
            uint8_t left = u[x] ? static_cast<uint8_t>(u[x] - 1) : 0;
            u[x] = std::max(left, r[x]);
            d[x] = (d[x] | u[x]) ? on : off;
        }
    }
}

}  // namespace

cv::Mat& passMask() { return maskScratch; }

void releasePassScratch() {
    maskScratch.release();
    morphScratch.release();
}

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
    for (int dy = 1; dy <= anchor && spans; ++dy)
        if (halfWidth[anchor + dy] != halfWidth[anchor - dy] || halfWidth[anchor + dy] > halfWidth[anchor + dy - 1])
            spans = false;
    if (!spans) {
        cv::morphologyEx(mask, mask, op, element);
        return;
    }
    cv::Mat& tmp = morphScratch;
    if (op == cv::MORPH_CLOSE) {
        spanFilter(mask, tmp, halfWidth, false);
        spanFilter(tmp, mask, halfWidth, true);
    } else {
        spanFilter(mask, tmp, halfWidth, true);
        spanFilter(tmp, mask, halfWidth, false);
    }
}

}  // namespace ql
