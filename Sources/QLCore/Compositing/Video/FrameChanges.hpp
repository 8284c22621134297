// Which blocks of a movie frame differ from the frame before it. A movie redraws only what its
// changed blocks can reach; the counts answer "does anything change in this rectangle" at once.
#pragma once

#include <algorithm>
#include <array>
#include <cstdint>
#include <vector>

#include "QLCore/Compositing/Imaging/Image.hpp"

namespace qlcore {

class FrameChanges {
public:
    static constexpr int kBlock = 16;   // the block side of between()

    // The kBlock × kBlock blocks in which two frames of one size differ (a pixel's four bytes).
    static FrameChanges between(const RGBAImage& before, const RGBAImage& after);
    // Blocks of bw × bh over a width × height frame, `marks` row-major (non-zero: changed).
    FrameChanges(std::int64_t width, std::int64_t height, int bw, int bh, const std::vector<std::uint8_t>& marks);

    // Whether any changed block meets the pixels [x0, x1] × [y0, y1] (inclusive; clipped to the frame).
    bool any(std::int64_t x0, std::int64_t y0, std::int64_t x1, std::int64_t y1) const;
    bool none() const { return sums_.back() == 0; }
    // The runs [y0, y1) of whole rows of blocks with a change, top to bottom; runs fewer than
    // `join` unchanged rows apart are one run.
    std::vector<std::array<std::int64_t, 2>> changedRows(std::int64_t join = 0) const;
    std::int64_t width() const { return width_; }
    std::int64_t height() const { return height_; }

private:
    std::int64_t width_, height_, cols_, rows_;
    int bw_, bh_;
    std::vector<std::int32_t> sums_;   // (cols + 1) × (rows + 1) counts of changed blocks above and left
};

// Calls visit(x0, y0, x1, y1) for the tiles of a w × h space, tw × th each and clipped at its
// edges (inclusive pixel bounds), in row order.
template <class Visit>
void forEachTile(std::int64_t w, std::int64_t h, int tw, int th, Visit&& visit) {
    for (std::int64_t y = 0; y < h; y += th)
        for (std::int64_t x = 0; x < w; x += tw) visit(x, y, std::min(w, x + tw) - 1, std::min(h, y + th) - 1);
}

// The bw × bh blocks of a w × h space marked where changed(x0, y0, x1, y1) holds (inclusive
// pixel bounds, clipped at the space's edges): the changes of a frame made from another.
template <class Changed>
FrameChanges changesWhere(std::int64_t w, std::int64_t h, int bw, int bh, Changed&& changed) {
    std::vector<std::uint8_t> marks;
    marks.reserve(std::size_t(((w + bw - 1) / bw) * ((h + bh - 1) / bh)));
    forEachTile(w, h, bw, bh, [&](auto x0, auto y0, auto x1, auto y1) { marks.push_back(changed(x0, y0, x1, y1)); });
    return FrameChanges(w, h, bw, bh, marks);
}

// The tiles of a w × h space, tw × th each and clipped at its edges, for which changed(x0, y0, x1, y1)
// holds (inclusive pixel bounds), as x, y, w, h quadruples in row order.
template <class Changed>
std::vector<std::int32_t> tilesWhere(std::int64_t w, std::int64_t h, int tw, int th, Changed&& changed) {
    std::vector<std::int32_t> tiles;
    forEachTile(w, h, tw, th, [&](auto x0, auto y0, auto x1, auto y1) {
        if (changed(x0, y0, x1, y1))
            tiles.insert(tiles.end(), {std::int32_t(x0), std::int32_t(y0), std::int32_t(x1 - x0 + 1), std::int32_t(y1 - y0 + 1)});
    });
    return tiles;
}

}  // namespace qlcore
