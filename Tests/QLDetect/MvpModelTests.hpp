// Synthetic line-segment model outputs: one junction per segment, at its midpoint cell.
#pragma once

#include <cstdint>
#include <vector>

struct ModelOutputs {
    std::vector<int32_t> points = std::vector<int32_t>(400, 0);
    std::vector<float> scores = std::vector<float>(200, 0.0f);
    std::vector<float> lineMap = std::vector<float>(256 * 256 * 4, 0.0f);
    int used = 0;

    // A segment from (x1, y1) to (x2, y2) in grid units, whole numbers with an even sum per axis.
    void segment(int x1, int y1, int x2, int y2, float score = 0.5f) {
        int r = (y1 + y2) / 2, c = (x1 + x2) / 2;
        points[2 * used] = r;
        points[2 * used + 1] = c;
        scores[used] = score;
        float* m = &lineMap[(static_cast<size_t>(r) * 256 + c) * 4];
        m[0] = static_cast<float>(x1 - c);
        m[1] = static_cast<float>(y1 - r);
        m[2] = static_cast<float>(x2 - c);
        m[3] = static_cast<float>(y2 - r);
        ++used;
    }

    // The four sides of the grid rectangle [x0, x1] × [y0, y1].
    void rectangle(int x0, int y0, int x1, int y1, float score = 0.5f) {
        segment(x0, y0, x1, y0, score);
        segment(x1, y0, x1, y1, score);
        segment(x0, y1, x1, y1, score);
        segment(x0, y0, x0, y1, score);
    }
};
