/*
 * Finds which blocks of a frame changed and answers rectangle queries with four table lookups.
 * between() compares two frames into one mark per block, and the constructor turns marks into a
 * table of running counts. any() subtracts entries of that table, and changedRows() asks any()
 * about one row of blocks at a time. The table is filled once, in the constructor, and the queries
 * only read it.
 */
#include "QLCore/Compositing/Video/FrameChanges.hpp"

#include <algorithm>
#include <cstring>
#include <stdexcept>

namespace qlcore {

FrameChanges::FrameChanges(std::int64_t width, std::int64_t height, int bw, int bh, const std::vector<std::uint8_t>& marks)
    : width_(width), height_(height), cols_((width + bw - 1) / bw), rows_((height + bh - 1) / bh), bw_(bw), bh_(bh) {
    if (width < 1 || height < 1 || bw < 1 || bh < 1 || marks.size() != std::size_t(cols_ * rows_))
        throw std::invalid_argument("the change marks do not fit the frame");
    // The extra top row and left column stay 0, so neither the sums nor the queries need a special
    // case at the frame's edge.
    sums_.assign(std::size_t((cols_ + 1) * (rows_ + 1)), 0);
    // Each entry adds its own mark to the counts above and to the left, less the corner both
    // contain; row order makes those three ready. Marks 1 0 over 1 1 give 1 + 1 + 2 - 1 = 3 in the
    // last entry. Testing against 0 counts a mark of any non-zero value once.
    for (std::int64_t r = 0; r < rows_; ++r)
        for (std::int64_t c = 0; c < cols_; ++c)
            sums_[std::size_t((r + 1) * (cols_ + 1) + c + 1)] = (marks[std::size_t(r * cols_ + c)] != 0) +
                                                                 sums_[std::size_t(r * (cols_ + 1) + c + 1)] +
                                                                 sums_[std::size_t((r + 1) * (cols_ + 1) + c)] -
                                                                 sums_[std::size_t(r * (cols_ + 1) + c)];
}

namespace {

// Whether n bytes differ, in words the compiler vectorises: a library call per block costs more
// than the comparison of its 64 bytes.
bool differ(const std::uint8_t* a, const std::uint8_t* b, std::size_t n) {
    std::uint64_t acc = 0;
    std::size_t i = 0;
    for (; i + 8 <= n; i += 8) {
        std::uint64_t x, y;
        std::memcpy(&x, a + i, 8);
        std::memcpy(&y, b + i, 8);
        acc |= x ^ y;
    }
    // The tail is needed at the right edge: a block one pixel wide has only 4 bytes.
    for (; i < n; ++i) acc |= std::uint64_t(a[i] ^ b[i]);
    return acc != 0;
}

}  // namespace

FrameChanges FrameChanges::between(const RGBAImage& before, const RGBAImage& after) {
    if (before.width != after.width || before.height != after.height)
        throw std::invalid_argument("frames of different sizes");
    const std::int64_t w = after.width, h = after.height, cols = (w + kBlock - 1) / kBlock;
    std::vector<std::uint8_t> marks(std::size_t(cols * ((h + kBlock - 1) / kBlock)), 0);
    const std::uint8_t* a = before.data();
    const std::uint8_t* b = after.data();
    // Two images on the same buffer cannot differ, so the marks stay 0 without reading a pixel.
    if (a != b)
        for (std::int64_t y = 0; y < h; ++y) {
            std::uint8_t* row = marks.data() + (y / kBlock) * cols;
            const std::uint8_t* pa = a + y * w * 4;
            const std::uint8_t* pb = b + y * w * 4;
            for (std::int64_t c = 0; c < cols; ++c) {
                if (row[c]) continue;   // one difference is enough
                // The last column may be narrower: in a frame 20 wide, block 1 starts at x = 16
                // and compares 16 bytes per row.
                const std::int64_t x0 = c * kBlock, n = (std::min(w, x0 + kBlock) - x0) * 4;
                row[c] = differ(pa + x0 * 4, pb + x0 * 4, std::size_t(n));
            }
        }
    return FrameChanges(w, h, kBlock, kBlock, marks);
}

bool FrameChanges::any(std::int64_t x0, std::int64_t y0, std::int64_t x1, std::int64_t y1) const {
    x0 = std::max<std::int64_t>(x0, 0);
    y0 = std::max<std::int64_t>(y0, 0);
    x1 = std::min(x1, width_ - 1);
    y1 = std::min(y1, height_ - 1);
    if (x0 > x1 || y0 > y1) return false;
    // c1 and r1 are exclusive: with blocks 16 wide, pixels 10 to 20 give c0 = 0 and c1 = 2.
    const std::int64_t c0 = x0 / bw_, c1 = x1 / bw_ + 1, r0 = y0 / bh_, r1 = y1 / bh_ + 1, s = cols_ + 1;
    return sums_[std::size_t(r1 * s + c1)] - sums_[std::size_t(r0 * s + c1)] - sums_[std::size_t(r1 * s + c0)] +
               sums_[std::size_t(r0 * s + c0)] > 0;
}

std::vector<std::array<std::int64_t, 2>> FrameChanges::changedRows(std::int64_t join) const {
    std::vector<std::array<std::int64_t, 2>> runs;
    for (std::int64_t r = 0; r < rows_; ++r) {
        if (!any(0, r * bh_, width_ - 1, r * bh_ + bh_ - 1)) continue;
        const std::int64_t y1 = std::min(height_, (r + 1) * bh_);
        // The floor of 1 joins touching rows even when join is 0. With 16-pixel blocks and only
        // rows 0 and 2 changed, the gap is 16, so join 16 keeps two runs and join 17 makes one.
        if (!runs.empty() && r * bh_ - runs.back()[1] < std::max<std::int64_t>(join, 1)) runs.back()[1] = y1;
        else runs.push_back({r * bh_, y1});
    }
    return runs;
}

}  // namespace qlcore
