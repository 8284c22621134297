// The compute kernels, run on the real OpenCL device and compared with the OpenCV operations
// whose rules they follow, plus hand-made cases for the exact rounding rules.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>

#include <opencv2/core.hpp>
#include <opencv2/imgproc.hpp>

#include "QLCore/Compositing/GPU/GPU.hpp"

using namespace qlcore;

namespace {

GPU& gpu() { return GPU::shared(); }

cv::Mat randomRGBA(int w, int h, std::uint64_t seed) {
    cv::Mat m(h, w, CV_8UC4);
    cv::RNG rng(seed);
    rng.fill(m, cv::RNG::UNIFORM, 0, 256);
    return m;
}

// A smooth picture: neighbouring pixels differ by a few levels only.
cv::Mat smoothRGBA(int w, int h) {
    cv::Mat m(h, w, CV_8UC4);
    for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x)
            m.at<cv::Vec4b>(y, x) = {cv::saturate_cast<uchar>(128 + 100 * std::sin(x * 0.11 + y * 0.05)),
                                     cv::saturate_cast<uchar>(128 + 90 * std::cos(y * 0.13)),
                                     cv::saturate_cast<uchar>(3 * x + 2 * y), 255};
    return m;
}

GPUTexture upload(const cv::Mat& rgba) {
    std::vector<std::uint8_t> px(rgba.total() * 4);
    std::memcpy(px.data(), rgba.data, px.size());
    return gpu().texture(RGBAImage(rgba.cols, rgba.rows, std::move(px), sRGB()));
}

cv::Mat download(const GPUTexture& t) {
    RGBAImage img = gpu().readImage(t, sRGB());
    cv::Mat m(t.height, t.width, CV_8UC4);
    std::memcpy(m.data, img.data(), img.byteCount());
    return m;
}

cv::Mat downloadFloats(const GPUBuffer& b, int w, int h, int channels) {
    auto v = gpu().readFloats(b, std::size_t(w) * std::size_t(h) * std::size_t(channels));
    cv::Mat m(h, w, CV_32FC(channels));
    std::memcpy(m.data, v.data(), v.size() * 4);
    return m;
}

GPUBuffer uploadFloats(const cv::Mat& m) {
    cv::Mat c = m.isContinuous() ? m : m.clone();
    return gpu().buffer(c.data, c.total() * c.elemSize());
}

records::Dims dims(int sw, int sh, int dw, int dh) { return {.sw = sw, .sh = sh, .dw = dw, .dh = dh}; }

records::Warp warpArgs(const cv::Matx33d& hi, int sw, int sh, int dw, int dh, int border, float borderValue) {
    records::Warp w{.sw = sw, .sh = sh, .dw = dw, .dh = dh, .border = border, .borderValue = borderValue};
    for (int i = 0; i < 9; ++i) w.hi[i] = float(hi.val[i]);
    return w;
}

cv::Mat areaRGBA(const cv::Mat& src, int dw, int dh) {
    GPUTexture in = upload(src), out = gpu().texture(dw, dh);
    GPUBatch b(gpu());
    b.run("area_resize_rgba", GPUGrid::plane(dw, dh), {in, out, dims(src.cols, src.rows, dw, dh)});
    b.wait();
    return download(out);
}

cv::Mat areaF1(const cv::Mat& src, int dw, int dh) {
    GPUBuffer in = uploadFloats(src), out = gpu().buffer(std::size_t(dw * dh) * 4);
    GPUBatch b(gpu());
    b.run("area_resize_f1", GPUGrid::plane(dw, dh), {in, out, dims(src.cols, src.rows, dw, dh)});
    b.wait();
    return downloadFloats(out, dw, dh, 1);
}

// The Lanczos warp's float4 result as 8-bit RGB.
cv::Mat lanczos(const cv::Mat& src, const cv::Matx33d& hi, int dw, int dh) {
    GPUTexture in = upload(src);
    GPUBuffer out = gpu().buffer(std::size_t(dw * dh) * 16);
    GPUBatch b(gpu());
    b.run("warp_lanczos", GPUGrid::plane(dw, dh),
          {in, out, warpArgs(hi, src.cols, src.rows, dw, dh, 1, 0), gpu().lanczos()});
    b.wait();
    cv::Mat f = downloadFloats(out, dw, dh, 4), rgb;
    for (int i = 0; i < f.rows * f.cols * 4; ++i) {
        float v = reinterpret_cast<float*>(f.data)[i];
        EXPECT_EQ(v, std::floor(v)) << "not a whole number";
        if (i % 4 == 3) {
            EXPECT_EQ(v, 0.0f);
        }
    }
    f.convertTo(rgb, CV_8UC4);
    return rgb;
}

cv::Mat linearF1(const cv::Mat& src, const cv::Matx33d& hi, int dw, int dh, int border, float value) {
    GPUBuffer in = uploadFloats(src), out = gpu().buffer(std::size_t(dw * dh) * 4);
    GPUBatch b(gpu());
    b.run("warp_linear_f1", GPUGrid::plane(dw, dh), {in, out, warpArgs(hi, src.cols, src.rows, dw, dh, border, value)});
    b.wait();
    return downloadFloats(out, dw, dh, 1);
}

// Largest difference over the first three channels of two 8-bit RGBA images.
int maxRGBDiff(const cv::Mat& a, const cv::Mat& b, double* exactShare = nullptr) {
    int worst = 0;
    std::size_t exact = 0, n = 0;
    for (int y = 0; y < a.rows; ++y)
        for (int x = 0; x < a.cols; ++x)
            for (int c = 0; c < 3; ++c) {
                int d = std::abs(int(a.at<cv::Vec4b>(y, x)[c]) - int(b.at<cv::Vec4b>(y, x)[c]));
                worst = std::max(worst, d);
                exact += d == 0;
                ++n;
            }
    if (exactShare) *exactShare = double(exact) / double(n);
    return worst;
}

double maxDiff(const cv::Mat& a, const cv::Mat& b) { return cv::norm(a, b, cv::NORM_INF); }

}  // namespace

TEST(GPUAreaResize, RGBAMatchesOpenCVAreaInterpolation) {
    struct Case { int sw, sh, dw, dh; bool exact; };
    // Whole-number factors follow the same integer rule as OpenCV; others may differ by one level.
    const Case cases[] = {{21, 15, 7, 5, true}, {2, 1, 1, 1, true}, {16, 9, 8, 3, true}, {37, 23, 16, 11, false},
                          {5, 7, 3, 2, false},  {101, 3, 10, 1, false}};
    for (const Case& c : cases) {
        cv::Mat src = randomRGBA(c.sw, c.sh, std::uint64_t(c.sw * 31 + c.sh)), ref;
        cv::resize(src, ref, cv::Size(c.dw, c.dh), 0, 0, cv::INTER_AREA);
        cv::Mat got = areaRGBA(src, c.dw, c.dh);
        EXPECT_LE(maxRGBDiff(got, ref), 1) << c.sw << "x" << c.sh << " -> " << c.dw << "x" << c.dh;
        if (c.exact) {
            // Whole-number factors: the exact block average rounded half up. OpenCV rounds its
            // ties to even, so it may be one lower exactly there and nowhere else.
            int fx = c.sw / c.dw, fy = c.sh / c.dh;
            for (int y = 0; y < c.dh; ++y)
                for (int x = 0; x < c.dw; ++x)
                    for (int ch = 0; ch < 3; ++ch) {
                        int sum = 0;
                        for (int j = 0; j < fy; ++j)
                            for (int i = 0; i < fx; ++i) sum += src.at<cv::Vec4b>(y * fy + j, x * fx + i)[ch];
                        int want = (2 * sum + fx * fy) / (2 * fx * fy);
                        EXPECT_EQ(got.at<cv::Vec4b>(y, x)[ch], want) << x << "," << y;
                        if (2 * sum % (2 * fx * fy) != fx * fy) {
                            EXPECT_EQ(ref.at<cv::Vec4b>(y, x)[ch], want);
                        }
                    }
        }
        for (int i = 0; i < c.dw * c.dh; ++i) EXPECT_EQ(got.data[i * 4 + 3], 255);
    }
}

TEST(GPUAreaResize, RoundsHalvesUpAndKeepsEqualSizes) {
    cv::Mat pair(1, 2, CV_8UC4);
    pair.at<cv::Vec4b>(0, 0) = {10, 10, 10, 3};
    pair.at<cv::Vec4b>(0, 1) = {11, 11, 11, 3};
    EXPECT_EQ(areaRGBA(pair, 1, 1).at<cv::Vec4b>(0, 0), cv::Vec4b(11, 11, 11, 255));

    cv::Mat src = randomRGBA(9, 5, 4);
    cv::Mat same = areaRGBA(src, 9, 5);
    EXPECT_EQ(maxRGBDiff(same, src), 0);
}

TEST(GPUAreaResize, FloatMatchesOpenCVAndIsNotRounded) {
    cv::Mat halves(4, 4, CV_32F, cv::Scalar(0));
    halves(cv::Rect(0, 0, 2, 4)) = 255;
    EXPECT_EQ(areaF1(halves, 1, 1).at<float>(0, 0), 127.5f);

    for (cv::Size d : {cv::Size(13, 9), cv::Size(5, 3), cv::Size(40, 1)}) {
        cv::Mat src(29, 41, CV_32F), ref;
        cv::RNG(7).fill(src, cv::RNG::UNIFORM, 0, 255);
        cv::resize(src, ref, d, 0, 0, cv::INTER_AREA);
        EXPECT_LT(maxDiff(areaF1(src, d.width, d.height), ref), 1e-3) << d;
    }
}

// The RGBA resize works on sixteen outputs at a time over a fixed count of taps; the float resize
// keeps the plain loop. Each channel must be the float result rounded, bit for bit: the same
// sums in the same order. Sizes cover whole and fractional factors, equal sizes, enlargements,
// a scale just off a whole number and rows that are not a multiple of sixteen.
TEST(GPUAreaResize, RGBAIsTheRoundedFloatAverageOfEachChannel) {
    const int cases[][4] = {{1080, 2340, 820, 1780}, {64, 48, 64, 48},  {9, 5, 9, 5},     {7, 5, 3, 2},
                            {40, 30, 20, 15},       {23, 17, 41, 29}, {1, 1, 9, 3},     {1000, 4, 999, 3},
                            {300, 7, 151, 2},       {3000, 5, 7, 1},  {17, 190, 5, 57}, {13, 11, 1, 1}};
    for (const auto& c : cases) {
        const int sw = c[0], sh = c[1], dw = c[2], dh = c[3];
        cv::Mat src = randomRGBA(sw, sh, std::uint64_t(sw * 7 + sh));
        cv::Mat got = areaRGBA(src, dw, dh);
        std::vector<cv::Mat> planes;
        cv::split(src, planes);
        int wrong = 0;
        for (int ch = 0; ch < 3; ++ch) {
            cv::Mat f;
            planes[std::size_t(ch)].convertTo(f, CV_32F);
            cv::Mat avg = areaF1(f, dw, dh);
            for (int y = 0; y < dh; ++y)
                for (int x = 0; x < dw; ++x) {
                    const float want = std::clamp(std::round(avg.at<float>(y, x)), 0.0f, 255.0f);
                    wrong += got.at<cv::Vec4b>(y, x)[ch] != std::uint8_t(want);
                }
        }
        for (int i = 0; i < dw * dh; ++i) wrong += got.data[i * 4 + 3] != 255;
        EXPECT_EQ(wrong, 0) << sw << "x" << sh << " -> " << dw << "x" << dh;
    }
}

TEST(GPUWarpLanczos, MatchesOpenCVLanczos4WithReplicatedBorder) {
    struct Case { const char* what; cv::Matx33d hi; int dw, dh; bool noise; };
    const Case cases[] = {
        // Positions on quarter pixels: float and double agree, so noise is fine.
        {"scale and shift", {0.75, 0, -2.25, 0, 1.25, 1.5, 0, 0, 1}, 45, 31, true},
        {"identity, border", {1, 0, -3, 0, 1, -4, 0, 0, 1}, 43, 33, true},
        {"perspective", {0.9, 0.12, -3.3, -0.05, 1.1, 2.7, 0.0011, -0.0023, 1.02}, 47, 29, false},
        {"rotation up", {0.31, -0.38, 12.2, 0.38, 0.31, -4.7, 0, 0, 1}, 61, 53, false},
    };
    for (const Case& c : cases) {
        cv::Mat src = c.noise ? randomRGBA(37, 23, 11) : smoothRGBA(37, 23), ref;
        cv::warpPerspective(src, ref, cv::Mat(c.hi), cv::Size(c.dw, c.dh), cv::INTER_LANCZOS4 | cv::WARP_INVERSE_MAP,
                            cv::BORDER_REPLICATE);
        double exact = 0;
        EXPECT_LE(maxRGBDiff(lanczos(src, c.hi, c.dw, c.dh), ref, &exact), 1) << c.what;
        EXPECT_GT(exact, 0.97) << c.what;
    }
}

TEST(GPUWarpLanczos, IdentityNextPixelPhaseAndEdges) {
    cv::Mat src = randomRGBA(19, 11, 5);
    EXPECT_EQ(maxRGBDiff(lanczos(src, cv::Matx33d::eye(), 19, 11), src), 0);

    // 0.99 rounds to phase 32/32: phase 0 of the next pixel, which is that pixel exactly.
    cv::Mat next = lanczos(src, {1, 0, 0.99, 0, 1, 0, 0, 0, 1}, 18, 11);
    EXPECT_EQ(maxRGBDiff(next, src(cv::Rect(1, 0, 18, 11))), 0);

    // Far to the left and above: every tap repeats the corner pixel.
    cv::Mat far = lanczos(src, {1, 0, -40, 0, 1, -30, 0, 0, 1}, 3, 3);
    cv::Mat corner(3, 3, CV_8UC4, cv::Scalar(src.at<cv::Vec4b>(0, 0)));
    EXPECT_EQ(maxRGBDiff(far, corner), 0);
}

// The Lanczos warp's arithmetic on the host in float, step for step: position, phase, row sums
// columns first, then the rows. The kernel must agree exactly, whatever it does to run fast.
cv::Mat lanczosReference(const cv::Mat& src, const cv::Matx33d& hi, int dw, int dh) {
    const auto table = GPU::lanczosTable();
    float h[9];
    for (int i = 0; i < 9; ++i) h[i] = float(hi.val[i]);
    auto safe = [](float v, int n) { return std::isnan(v) ? -8.0f : std::clamp(v, -8.0f, float(n) + 8.0f); };
    cv::Mat out(dh, dw, CV_8UC4);
    for (int y = 0; y < dh; ++y)
        for (int x = 0; x < dw; ++x) {
            float fx = float(x), fy = float(y);
            float den = h[6] * fx + h[7] * fy + h[8];
            float X = safe((h[0] * fx + h[1] * fy + h[2]) / den, src.cols);
            float Y = safe((h[3] * fx + h[4] * fy + h[5]) / den, src.rows);
            float fx0 = std::floor(X), fy0 = std::floor(Y);
            int ax = int(std::round((X - fx0) * 32.0f)), ay = int(std::round((Y - fy0) * 32.0f));
            int tx = ax == 32 ? 0 : ax, bx = int(fx0) + (ax == 32);
            int ty = ay == 32 ? 0 : ay, by = int(fy0) + (ay == 32);
            float acc[3] = {0, 0, 0};
            for (int j = 0; j < 8; ++j) {
                int yy = std::clamp(by - 3 + j, 0, src.rows - 1);
                float row[3] = {0, 0, 0};
                for (int i = 0; i < 8; ++i) {
                    const cv::Vec4b& s = src.at<cv::Vec4b>(yy, std::clamp(bx - 3 + i, 0, src.cols - 1));
                    for (int c = 0; c < 3; ++c) {
                        float t = table[std::size_t(tx * 8 + i)] * float(s[c]);
                        row[c] = i == 0 ? t : row[c] + t;
                    }
                }
                for (int c = 0; c < 3; ++c) acc[c] += table[std::size_t(ty * 8 + j)] * row[c];
            }
            cv::Vec4b& o = out.at<cv::Vec4b>(y, x);
            for (int c = 0; c < 3; ++c) o[c] = cv::saturate_cast<uchar>(std::clamp(std::round(acc[c]), 0.0f, 255.0f));
            o[3] = 0;
        }
    return out;
}

TEST(GPUWarpLanczos, EqualsTheFloatArithmeticExactly) {
    struct Case { const char* what; cv::Matx33d hi; int sw, sh, dw, dh; };
    const Case cases[] = {
        {"mild perspective", {0.93, 0.04, -2.5, -0.03, 0.97, 1.25, 1.1e-4, -2.0e-4, 1.0}, 300, 220, 320, 240},
        {"rotation, most taps off the edge", {0.31, -0.38, 12.2, 0.38, 0.31, -4.7, 0, 0, 1}, 23, 17, 71, 59},
        {"upscale with phases near 32", {0.2499, 0, -0.01, 0, 0.3333, 0.49, 0, 0, 1}, 13, 9, 57, 31},
        {"strong perspective and infinity", {0.25, 0, -1, 0, 0.5, 0, 0.25, 0, -5}, 16, 12, 40, 24},
        {"one pixel source", {1, 0, 0.3, 0, 1, -0.6, 0, 0, 1}, 1, 1, 5, 3},
    };
    for (const Case& c : cases) {
        cv::Mat src = randomRGBA(c.sw, c.sh, std::uint64_t(c.sw * 7 + c.dw));
        EXPECT_EQ(maxRGBDiff(lanczos(src, c.hi, c.dw, c.dh), lanczosReference(src, c.hi, c.dw, c.dh)), 0) << c.what;
    }
}

// Taps that are all one colour are not weighed: the weighted sum of one colour rounds back to
// it for every phase and value, and the kernel still equals the full arithmetic on pictures of
// flat blocks, next to edges and noise.
TEST(GPUWarpLanczos, FlatTapsGiveTheirColourExactly) {
    const auto table = GPU::lanczosTable();
    int wrong = 0;
    for (int tx = 0; tx < 32; ++tx)
        for (int ty = 0; ty < 32; ++ty)
            for (int v = 0; v < 256; ++v) {
                float acc = 0;
                for (int j = 0; j < 8; ++j) {
                    float row = 0;
                    for (int i = 0; i < 8; ++i) {
                        const float t = table[std::size_t(tx * 8 + i)] * float(v);
                        row = i == 0 ? t : row + t;
                    }
                    acc += table[std::size_t(ty * 8 + j)] * row;
                }
                wrong += std::clamp(std::round(acc), 0.0f, 255.0f) != float(v);
            }
    EXPECT_EQ(wrong, 0);

    cv::Mat src = randomRGBA(120, 90, 21);
    const cv::Scalar colours[] = {{0, 0, 0, 255}, {255, 255, 255, 255}, {12, 200, 99, 255}, {255, 0, 128, 255}};
    for (int b = 0; b < 12; ++b)
        src(cv::Rect(b % 4 * 30, b / 4 * 30, 27, 26)).setTo(colours[b % 4]);
    for (const cv::Matx33d& hi : {cv::Matx33d(0.93, 0.04, -2.5, -0.03, 0.97, 1.25, 1.1e-4, -2.0e-4, 1.0),
                                  cv::Matx33d(0.77, 0.01, 3.3, 0.02, 0.81, -1.7, 0, 0, 1)}) {
        EXPECT_EQ(maxRGBDiff(lanczos(src, hi, 130, 100), lanczosReference(src, hi, 130, 100)), 0);
    }
}

// A homography whose denominator crosses zero inside the destination sends pixels to infinity
// (and 0/0 to NaN); those pixels must read in bounds and come out as border pixels.
TEST(GPUWarps, PositionsAtInfinityStayInBoundsAndTakeTheBorder) {
    const int sw = 16, sh = 12, dw = 40, dh = 24;
    cv::Mat src = randomRGBA(sw, sh, 9);
    src.row(0).setTo(cv::Scalar(77, 77, 77, 255));
    src.row(sh - 1).setTo(cv::Scalar(77, 77, 77, 255));
    src.col(0).setTo(cv::Scalar(77, 77, 77, 255));
    src.col(sw - 1).setTo(cv::Scalar(77, 77, 77, 255));
    // den = (x − 20)/4 is zero on column 20; X = 4 at x = 20, y = 0 gives 0/0.
    const cv::Matx33d hi(0.25, 0, -1, 0, 0.5, 0, 0.25, 0, -5);
    cv::Mat got = lanczos(src, hi, dw, dh);
    cv::Mat red, f1;
    cv::extractChannel(src, red, 0);
    red.convertTo(f1, CV_32F);
    cv::Mat rep = linearF1(f1, hi, dw, dh, 1, 0), cst = linearF1(f1, hi, dw, dh, 0, -3);
    int farPixels = 0;
    for (int y = 0; y < dh; ++y)
        for (int x = 0; x < dw; ++x) {
            double den = 0.25 * x - 5, X = (0.25 * x - 1) / den, Y = 0.5 * y / den;
            bool far = !(std::isfinite(X) && std::isfinite(Y)) || std::fabs(X) > 100 || std::fabs(Y) > 100;
            if (!far) continue;
            ++farPixels;
            EXPECT_EQ(got.at<cv::Vec4b>(y, x), cv::Vec4b(77, 77, 77, 0)) << x << "," << y;
            EXPECT_EQ(rep.at<float>(y, x), 77.0f) << x << "," << y;
            EXPECT_EQ(cst.at<float>(y, x), -3.0f) << x << "," << y;
        }
    EXPECT_GT(farPixels, 0);
}

TEST(GPUWarpLinear, MatchesOpenCVBilinearForBothBorders) {
    cv::Mat src(17, 23, CV_32F);
    cv::RNG(3).fill(src, cv::RNG::UNIFORM, 0, 255);
    // Positions on 1/32 steps, where OpenCV's quantised weights are exact.
    const cv::Matx33d hi(0.75, 0.125, -2.5, -0.0625, 1.25, -1.96875, 0, 0, 1);
    for (int border : {0, 1}) {
        cv::Mat ref;
        cv::warpPerspective(src, ref, cv::Mat(hi), cv::Size(35, 19), cv::INTER_LINEAR | cv::WARP_INVERSE_MAP,
                            border == 1 ? cv::BORDER_REPLICATE : cv::BORDER_CONSTANT, cv::Scalar(0));
        EXPECT_LT(maxDiff(linearF1(src, hi, 35, 19, border, 0), ref), 1e-3) << "border " << border;
    }
}

TEST(GPUWarpLinear, ConstantAndReplicatedEdgeCases) {
    cv::Mat src(5, 2, CV_32F, cv::Scalar(255));
    // Destination pixel (0, 0) maps to (−0.5, 3), pixel (1, 0) to (−1.5, 3).
    const cv::Matx33d hi(-1, 0, -0.5, 0, 1, 3, 0, 0, 1);
    cv::Mat cst = linearF1(src, hi, 2, 1, 0, 0), rep = linearF1(src, hi, 2, 1, 1, 0);
    EXPECT_EQ(cst.at<float>(0, 0), 127.5f);
    EXPECT_EQ(cst.at<float>(0, 1), 0.0f);
    EXPECT_EQ(rep.at<float>(0, 0), 255.0f);
    EXPECT_EQ(rep.at<float>(0, 1), 255.0f);
}

TEST(GPUBlur, SeparablePassesMatchOpenCVGaussianWithReplicatedBorder) {
    struct Case { int w, h, r; double sigma; };
    for (Case c : {Case{13, 9, 3, 1.2}, Case{3, 17, 5, 2.0}, Case{1, 1, 2, 0.8}, Case{31, 4, 1, 0.4}}) {
        cv::Mat src(c.h, c.w, CV_32FC4), ref;
        cv::RNG(c.w).fill(src, cv::RNG::UNIFORM, 0, 255);
        cv::Mat taps = cv::getGaussianKernel(2 * c.r + 1, c.sigma, CV_32F);
        cv::GaussianBlur(src, ref, cv::Size(2 * c.r + 1, 2 * c.r + 1), c.sigma, c.sigma, cv::BORDER_REPLICATE);
        std::size_t n = std::size_t(c.w * c.h);
        // Accumulated with weight 1 (level 4 of 5 at t = 1) onto zeros: the blur itself.
        GPUBuffer in = uploadFloats(src), tmp = gpu().buffer(n * 16), out = gpu().buffer(std::vector<float>(n * 4, 0.0f));
        GPUBuffer k = uploadFloats(taps), t = gpu().buffer(std::vector<float>(n, 1.0f));
        const auto rec = records::BlurBox{.w = c.w, .h = c.h, .r = c.r, .k = 4, .x0 = 0, .y0 = 0, .x1 = c.w, .y1 = c.h, .levels = 5};
        std::vector<std::int32_t> whole(std::size_t(2 * c.h), c.w);
        for (int y = 0; y < c.h; ++y) whole[std::size_t(2 * y)] = 0;
        GPUBuffer spans = gpu().buffer(whole.data(), whole.size() * 4);
        GPUBatch b(gpu());
        b.run("blur_h", GPUGrid::plane(c.w, c.h), {in, tmp, rec, k, spans});
        b.run("blur_v_accum", GPUGrid::plane(c.w, c.h), {tmp, out, rec, k, t, spans});
        b.wait();
        EXPECT_LT(maxDiff(downloadFloats(out, c.w, c.h, 4), ref), 2e-3) << c.w << "x" << c.h << " r " << c.r;
    }
}

// Both passes equal, bit for bit, the host's single-precision steps in the kernels' order, over
// boxes that take whole runs, runs cut by the box's end and taps clamped at every edge; within a
// box they draw the items of sixteen pixels that meet their row's span and leave the others.
TEST(GPUBlur, PassesEqualTheScalarStepsInOrder) {
    const int w = 53, h = 29, r = 7, n = w * h, k = 2, levels = 5;
    std::vector<float> src(std::size_t(n) * 4), t(static_cast<std::size_t>(n)), taps(2 * r + 1);
    std::uint32_t seed = 99;
    for (float& v : src) v = float((seed = seed * 1664525u + 1013904223u) >> 8) / 65536.0f;
    for (int i = 0; i < n; ++i) t[std::size_t(i)] = float(i % 23) / 22.0f;
    for (int i = 0; i <= 2 * r; ++i) taps[std::size_t(i)] = std::exp(-float((i - r) * (i - r)) / 20.0f) / 5.6f;
    auto weight = [&](float tv) {   // level_weight
        const float pos = tv * float(levels - 1), lo = std::clamp(std::floor(pos), 0.0f, float(levels - 2)), f = pos - lo;
        return k == int(lo) ? 1.0f - f : (k == int(lo) + 1 ? f : 0.0f);
    };
    struct Box { int x0, y0, x1, y1; };
    const int channels = 4;
    for (Box b : {Box{0, 0, w, h}, Box{6, 8, 41, 20}, Box{2, 0, 52, 6}, Box{30, 22, 53, 29}}) {
        // The horizontal pass over the box's columns and every row; then the vertical one.
        std::vector<float> in(std::size_t(n) * channels), mid(in.size()), acc(in.size());
        for (int i = 0; i < n; ++i)
            for (int c = 0; c < channels; ++c) in[std::size_t(i * channels + c)] = src[std::size_t(i * 4 + c)];
        for (std::size_t i = 0; i < acc.size(); ++i) acc[i] = float(i % 7);
        for (std::size_t i = 0; i < mid.size(); ++i) mid[i] = float(i % 5);
        std::vector<float> wantMid = mid, wantAcc = acc;
        // Spans that start and end inside runs, miss some rows and cover others whole; the
        // horizontal pass's are wider, as the ones the host makes.
        std::vector<std::int32_t> vspans(std::size_t(2 * h), 0), hspans(vspans.size(), 0);
        for (int y = 0; y < h; ++y) {
            if (y % 7 == 3) continue;
            vspans[std::size_t(2 * y)] = b.x0 + (y * 5) % 11;
            vspans[std::size_t(2 * y + 1)] = y % 4 == 0 ? w : b.x0 + 9 + (y * 3) % 17;
            hspans[std::size_t(2 * y)] = std::max(0, vspans[std::size_t(2 * y)] - 6);
            hspans[std::size_t(2 * y + 1)] = y % 4 == 0 ? w : std::min(w, vspans[std::size_t(2 * y + 1)] + 5);
        }
        const auto meets = [&](const std::vector<std::int32_t>& spans, int x, int y) {
            const int item = b.x0 + (x - b.x0) / 16 * 16;
            return item + 16 > spans[std::size_t(2 * y)] && item < spans[std::size_t(2 * y + 1)];
        };
        // Where the vertical pass reads, the horizontal one writes.
        for (int y = b.y0; y < b.y1; ++y)
            for (int x = b.x0; x < b.x1; ++x)
                for (int i = -r; i <= r && meets(vspans, x, y); ++i) {
                    const int yy = std::clamp(y + i, 0, h - 1);
                    if (!meets(hspans, x, yy)) hspans[std::size_t(2 * yy)] = b.x0, hspans[std::size_t(2 * yy + 1)] = b.x1;
                }
        for (int y = 0; y < h; ++y)
            for (int x = b.x0; x < b.x1; ++x)
                for (int c = 0; c < channels && meets(hspans, x, y); ++c) {
                    auto px = [&](int xx) { return in[std::size_t((y * w + std::clamp(xx, 0, w - 1)) * channels + c)]; };
                    float v = taps[r] * px(x);
                    for (int i = 1; i <= r; ++i) v += taps[std::size_t(r + i)] * (px(x - i) + px(x + i));
                    wantMid[std::size_t((y * w + x) * channels + c)] = v;
                }
        for (int y = b.y0; y < b.y1; ++y)
            for (int x = b.x0; x < b.x1; ++x)
                for (int c = 0; c < channels && meets(vspans, x, y); ++c) {
                    auto px = [&](int yy) { return wantMid[std::size_t((std::clamp(yy, 0, h - 1) * w + x) * channels + c)]; };
                    float v = taps[r] * px(y);
                    for (int i = 1; i <= r; ++i) v += taps[std::size_t(r + i)] * (px(y - i) + px(y + i));
                    float& a = wantAcc[std::size_t((y * w + x) * channels + c)];
                    a = a + weight(t[std::size_t(y * w + x)]) * v;
                }
        GPUBuffer inB = gpu().buffer(in), midB = gpu().buffer(mid), accB = gpu().buffer(acc);
        GPUBuffer kB = gpu().buffer(taps), tB = gpu().buffer(t);
        GPUBuffer vB = gpu().buffer(vspans.data(), vspans.size() * 4), hB = gpu().buffer(hspans.data(), hspans.size() * 4);
        const auto hbox = records::BlurBox{.w = w, .h = h, .r = r, .k = k, .x0 = b.x0, .y0 = 0, .x1 = b.x1, .y1 = h, .levels = levels};
        const auto vbox = records::BlurBox{.w = w, .h = h, .r = r, .k = k, .x0 = b.x0, .y0 = b.y0, .x1 = b.x1, .y1 = b.y1, .levels = levels};
        const std::size_t runs = std::size_t(b.x1 - b.x0 + 15) / 16;
        GPUBatch batch(gpu());
        batch.run("blur_h", GPUGrid::plane(runs, h), {inB, midB, hbox, kB, hB});
        batch.run("blur_v_accum", GPUGrid::plane(runs, std::size_t(b.y1 - b.y0)), {midB, accB, vbox, kB, tB, vB});
        batch.wait();
        const auto gotMid = gpu().readFloats(midB, mid.size()), gotAcc = gpu().readFloats(accB, acc.size());
        for (int y = 0; y < h; ++y)
            for (int x = b.x0; x < b.x1; ++x)
                ASSERT_EQ(0, std::memcmp(&gotMid[std::size_t((y * w + x) * channels)], &wantMid[std::size_t((y * w + x) * channels)],
                                         std::size_t(channels) * 4))
                    << "horizontal, " << x << "," << y;
        ASSERT_EQ(0, std::memcmp(gotAcc.data(), wantAcc.data(), acc.size() * 4)) << "vertical";
    }
}

// rgb2lab8 and lab2rgb8 reached through a probe kernel added to the program's own source.
class GPULab : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        probe_ = GPU::create(std::string(GPU::kernelSource()) + R"(
__kernel void lab_probe(__global const float4* in, __global float4* lab, __global float4* rgb, const Count c,
                        __global const float* enc) {
    int i = get_global_id(0);
    if (i >= c.n) return;
    lab[i] = (float4)(rgb2lab8(in[i].xyz), 0.0f);
    rgb[i] = (float4)(lab2rgb8(in[i].xyz, enc), 0.0f);
})").release();
    }
    static void TearDownTestSuite() {
        delete probe_;
        probe_ = nullptr;
    }
    // Both conversions of each triple (0-255 scale).
    static std::pair<cv::Mat, cv::Mat> convert(const cv::Mat& triples8u3) {
        cv::Mat f4(triples8u3.rows, triples8u3.cols, CV_32FC4, cv::Scalar(0));
        cv::Mat f3;
        triples8u3.convertTo(f3, CV_32F);
        cv::mixChannels(f3, f4, {0, 0, 1, 1, 2, 2});
        int n = int(f4.total());
        GPUBuffer in = probe_->buffer(f4.data, f4.total() * 16), lab = probe_->buffer(f4.total() * 16),
                  rgb = probe_->buffer(f4.total() * 16);
        GPUBatch b(*probe_);
        b.run("lab_probe", GPUGrid::ofLength(std::size_t(n)), {in, lab, rgb, records::Count{.n = int(n)}, probe_->srgbThresholds()});
        b.wait();
        auto back = [&](const GPUBuffer& buf) {
            auto v = probe_->readFloats(buf, std::size_t(n) * 4);
            cv::Mat m(triples8u3.rows, triples8u3.cols, CV_8UC3);
            for (int i = 0; i < n; ++i)
                for (int c = 0; c < 3; ++c) {
                    EXPECT_EQ(v[std::size_t(i * 4 + c)], std::floor(v[std::size_t(i * 4 + c)]));
                    m.data[i * 3 + c] = cv::saturate_cast<uchar>(v[std::size_t(i * 4 + c)]);
                }
            return m;
        };
        return {back(lab), back(rgb)};
    }
    static GPU* probe_;
};
GPU* GPULab::probe_ = nullptr;

TEST_F(GPULab, ConversionsMatchOpenCVEightBitLab) {
    cv::Mat grid(1, 16 * 16 * 16, CV_8UC3);
    for (int i = 0; i < int(grid.total()); ++i)
        grid.at<cv::Vec3b>(0, i) = {uchar((i & 15) * 17), uchar(((i >> 4) & 15) * 17), uchar((i >> 8) * 17)};
    cv::Mat rnd(1, 3000, CV_8UC3);
    cv::RNG(1).fill(rnd, cv::RNG::UNIFORM, 0, 256);
    cv::Mat all;
    cv::hconcat(grid, rnd, all);

    auto [lab, rgb] = convert(all);
    cv::Mat refLab, refRgb;
    cv::cvtColor(all, refLab, cv::COLOR_RGB2Lab);
    cv::cvtColor(all, refRgb, cv::COLOR_Lab2RGB);   // the same bytes read as Lab triples
    // OpenCV's 8-bit path uses fixed-point tables that stray by 2 on a few dark colours; its
    // float path follows the formulas, and there the bytes agree within 1.
    cv::Mat f, refFloat;
    all.convertTo(f, CV_32F, 1.0 / 255);
    cv::cvtColor(f, refFloat, cv::COLOR_RGB2Lab);
    refFloat.forEach<cv::Vec3f>([](cv::Vec3f& v, const int*) { v = {v[0] * 255 / 100, v[1] + 128, v[2] + 128}; });
    cv::Mat lab32;
    lab.convertTo(lab32, CV_32F);
    EXPECT_LE(maxDiff(lab32, refFloat), 1.0);
    EXPECT_LE(maxDiff(lab, refLab), 2);
    cv::Mat diff;
    cv::absdiff(lab, refLab, diff);
    EXPECT_LT(cv::countNonZero(diff.reshape(1) > 1), 20);
    EXPECT_LE(maxDiff(rgb, refRgb), 1);
}

TEST_F(GPULab, GradeShiftsLightnessAndMovesChroma) {
    cv::Mat colours(1, 6, CV_8UC3);
    const cv::Vec3b samples[6] = {{0, 0, 0}, {255, 255, 255}, {200, 30, 40}, {12, 140, 220}, {128, 128, 128}, {250, 250, 3}};
    for (int i = 0; i < 6; ++i) colours.at<cv::Vec3b>(0, i) = samples[i];
    cv::Mat f4(1, 6, CV_32FC4, cv::Scalar(0)), f3;
    colours.convertTo(f3, CV_32F);
    cv::mixChannels(f3, f4, {0, 0, 1, 1, 2, 2});
    const GPUBuffer table = gpu().buffer(256 * sizeof(float));
    auto grade = [&](float colourShare, float dL, float meanShift) {
        GPUBuffer buf = gpu().buffer(f4.data, 6 * 16);
        const records::Grade g{.mIn = {0, 128, 128}, .sIn = {1, 10, 10}, .mOut = {0, 128 + meanShift, 128 - meanShift},
                               .sOut = {1, 10, 10}, .colour = colourShare, .dL = dL, .n = 6};
        GPUBatch b(gpu());
        b.run("srgb_table", GPUGrid::ofLength(256), {table, records::Count{.n = 256}});
        b.run("grade_apply", GPUGrid::ofLength(6), {buf, g, table, gpu().srgbThresholds()});
        b.wait();
        cv::Mat out;
        downloadFloats(buf, 6, 1, 4).convertTo(out, CV_8UC4);
        cv::Mat rgb(1, 6, CV_8UC3);
        cv::mixChannels(out, rgb, {0, 0, 1, 1, 2, 2});
        return rgb;
    };
    auto [lab, roundTrip] = convert(colours);
    cv::Mat labOfLab = convert(lab).second;   // lab2rgb8(rgb2lab8(c))
    // No colour share and no shift: the 8-bit Lab round trip, not always the identical RGB.
    EXPECT_EQ(maxDiff(grade(0, 0, 0), labOfLab), 0);
    // dL 5 raises L by 5 before the truncation; white saturates.
    cv::Mat lighter = convert(grade(0, 5, 0)).first;
    for (int i = 0; i < 6; ++i) {
        int want = std::min(255, lab.at<cv::Vec3b>(0, i)[0] + 5);
        EXPECT_NEAR(lighter.at<cv::Vec3b>(0, i)[0], want, 1) << i;
    }
    EXPECT_EQ(grade(0, 5, 0).at<cv::Vec3b>(0, 1), cv::Vec3b(255, 255, 255));
    // Full colour share with equal spreads moves a and b by the difference of the means.
    cv::Mat moved = convert(grade(1, 0, 6)).first;
    cv::Vec3b grey = moved.at<cv::Vec3b>(0, 4);
    EXPECT_NEAR(grey[1], lab.at<cv::Vec3b>(0, 4)[1] + 6, 1);
    EXPECT_NEAR(grey[2], lab.at<cv::Vec3b>(0, 4)[2] - 6, 1);
}

// Runs of sixteen whole colours are graded side by side, others one by one: both give the same
// bytes. A non-whole colour in a run sends the whole run one by one.
TEST(GPUGrade, RunsSideBySideEqualOneByOne) {
    const int n = 35;
    std::vector<float> whole(std::size_t(n) * 4, 0.0f);
    for (int i = 0; i < n; ++i)
        for (int c = 0; c < 3; ++c) whole[std::size_t(i * 4 + c)] = float((i * 53 + c * 101 + i * i * c) % 256);
    std::vector<float> mixed = whole;
    mixed[3 * 4 + 1] = 100.5f;
    mixed[20 * 4 + 2] = -3.0f;
    const GPUBuffer table = gpu().buffer(256 * sizeof(float));
    const records::Grade g{.mIn = {120, 131, 119}, .sIn = {30, 9, 14}, .mOut = {104, 136, 111}, .sOut = {24, 12, 7},
                           .colour = 0.8f, .dL = -4.5f, .n = n};
    GPUBuffer a = gpu().buffer(whole), b = gpu().buffer(mixed);
    GPUBatch batch(gpu());
    batch.run("srgb_table", GPUGrid::ofLength(256), {table, records::Count{.n = 256}});
    batch.run("grade_apply", GPUGrid::ofLength((n + 15) / 16), {a, g, table, gpu().srgbThresholds()});
    batch.run("grade_apply", GPUGrid::ofLength((n + 15) / 16), {b, g, table, gpu().srgbThresholds()});
    batch.wait();
    const auto ga = gpu().readFloats(a, whole.size()), gb = gpu().readFloats(b, whole.size());
    for (int i = 0; i < n; ++i) {
        if (i == 3 || i == 20) continue;
        for (int c = 0; c < 4; ++c) ASSERT_EQ(ga[std::size_t(i * 4 + c)], gb[std::size_t(i * 4 + c)]) << i << " " << c;
    }
    EXPECT_NE(0, std::memcmp(ga.data(), whole.data(), whole.size() * 4));   // the grade changed something
}

// The colour conversions call pow on three channels at once; their results are the scalar
// formulas' only if every lane of the vector pow gives the scalar pow's bits. Checked on a
// stride through each exponent's input range (the full ranges agree too, but take minutes).
TEST(GPUPow, VectorLanesEqualScalarCalls) {
    auto probe = GPU::create(std::string(GPU::kernelSource()) + R"(
__kernel void pow_lanes(__global uint* bad, const uint4 r) {
    uint b0 = r.x + 3 * r.w * get_global_id(0);
    if (b0 > r.y) return;
    float e = as_float(r.z);
    float3 v = (float3)(as_float(b0), as_float(b0 + r.w), as_float(b0 + 2 * r.w));
    float3 p = pow(v, (float3)(e));
    if (as_uint(p.x) != as_uint(pow(v.x, e)) || as_uint(p.y) != as_uint(pow(v.y, e)) ||
        as_uint(p.z) != as_uint(pow(v.z, e)))
        atomic_inc(bad);
})");
    auto bits = [](float f) { std::uint32_t u; std::memcpy(&u, &f, 4); return u; };
    struct Range { float lo, hi, e; };
    // sRGB decoding (srgb_table), sRGB encoding (srgb_thresholds).
    for (Range c : {Range{0.09f, 1.0001f, 2.4f}, Range{0.0031308f, 1.0f, 1.0f / 2.4f}}) {
        const std::uint32_t lo = bits(c.lo), hi = bits(c.hi), stride = 61;
        GPUBuffer bad = probe->buffer(std::vector<float>(1, 0.0f));
        GPUBatch b(*probe);
        b.run("pow_lanes", GPUGrid::ofLength((hi - lo) / (3 * stride) + 1),
              {bad, std::array<std::uint32_t, 4>{lo, hi, bits(c.e), stride}});
        b.wait();
        EXPECT_EQ(bits(probe->readFloats(bad, 1)[0]), 0u) << "exponent " << c.e;
    }
}

// The Lab cube root is the correctly rounded one (the host's extended-precision root rounded to
// float), through a stride over the range the grade uses, in both the scalar and the 16-lane form.
TEST(GPUPow, CubeRootIsCorrectlyRounded) {
    auto probe = GPU::create(std::string(GPU::kernelSource()) + R"(
__kernel void roots(__global float* one, __global float* lanes, const uint4 r) {
    // The grid is rounded up to whole work-groups: items past the buffers' end must not write.
    if (get_global_id(0) >= r.z) return;
    uint b = r.x + 16 * r.w * get_global_id(0);
    float16 v = as_float16((uint16)(b) + (uint16)(0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15) * r.w);
    vstore16(cube_root_16(v), get_global_id(0), lanes);
    for (int j = 0; j < 16; ++j) one[16 * get_global_id(0) + j] = cube_root_1(as_float(b + j * r.w));
})");
    auto bits = [](float f) { std::uint32_t u; std::memcpy(&u, &f, 4); return u; };
    const std::uint32_t lo = bits(0.008856f), hi = bits(1.0002f), stride = 97;
    const std::size_t items = (hi - lo) / (16 * stride);   // every value stays inside [lo, hi]
    GPUBuffer one = probe->buffer(items * 64), lanes = probe->buffer(items * 64);
    GPUBatch b(*probe);
    b.run("roots", GPUGrid::ofLength(items), {one, lanes, std::array<std::uint32_t, 4>{lo, hi, std::uint32_t(items), stride}});
    b.wait();
    const auto a = probe->readFloats(one, items * 16), v = probe->readFloats(lanes, items * 16);
    int wrong = 0;
    for (std::size_t i = 0; i < items * 16; ++i) {
        const std::uint32_t u = lo + std::uint32_t(i / 16 * 16 + i % 16) * stride;
        float t;
        std::memcpy(&t, &u, 4);
        const float want = float(std::cbrt(static_cast<long double>(t)));
        ASSERT_EQ(bits(a[i]), bits(v[i])) << t;
        wrong += bits(a[i]) != bits(want);
    }
    EXPECT_EQ(wrong, 0);
}

// lab2rgb8 finds l2s's bytes in srgb_thresholds' table instead of rounding l2s: each threshold is
// the first float of its byte, no bucket spans more than two bytes, and through a stride over
// every float in [0, 1] (and −0) the table gives the rounded formula's byte.
TEST(GPUPow, EncodingThresholdsGiveTheFormulasBytes) {
    auto probe = GPU::create(std::string(GPU::kernelSource()) + R"(
__kernel void edges(__global const float* T, __global float2* out) {
    int k = get_global_id(0) + 1;
    if (k > 255) return;
    out[k - 1] = (float2)(l2s_byte_direct(T[k]), l2s_byte_direct(as_float(as_uint(T[k]) - 1u)));
}
__kernel void spans(__global const float* T, __global float* out) {
    int j = get_global_id(0);
    if (j > 0x700) return;
    uint top = min(((0x3880u + (uint)j) << 16) | 0xffffu, 0x3f800000u);
    out[j] = l2s_byte_direct(as_float(top)) - T[SRGB_BUCKETS + j];
}
__kernel void sweep(__global uint* bad, __global const float* T, const uint4 r) {
    uint b = r.w * get_global_id(0);
    if (b > r.y) return;
    if (l2s_byte_direct(as_float(b)) != l2s_byte_1(as_float(b), T)) atomic_inc(bad);
    if (b == 0 && l2s_byte_1(-0.0f, T) != 0.0f) atomic_inc(bad);
})");
    const GPUBuffer& T = probe->srgbThresholds();
    GPUBuffer edges = probe->buffer(255 * 8), spans = probe->buffer(0x701 * 4), bad = probe->buffer(std::vector<float>(1, 0.0f));
    const std::uint32_t one = 0x3f800000u, stride = 37;
    GPUBatch b(*probe);
    b.run("edges", GPUGrid::ofLength(255), {T, edges});
    b.run("spans", GPUGrid::ofLength(0x701), {T, spans});
    b.run("sweep", GPUGrid::ofLength(one / stride + 1), {bad, T, std::array<std::uint32_t, 4>{0, one, 0, stride}});
    b.wait();
    const auto e = probe->readFloats(edges, 255 * 2);
    for (int k = 1; k <= 255; ++k) {
        EXPECT_EQ(e[std::size_t(k - 1) * 2], float(k)) << k;
        EXPECT_EQ(e[std::size_t(k - 1) * 2 + 1], float(k - 1)) << k;
    }
    for (float span : probe->readFloats(spans, 0x701)) ASSERT_TRUE(span == 0.0f || span == 1.0f) << span;
    std::uint32_t n;
    const float f = probe->readFloats(bad, 1)[0];
    std::memcpy(&n, &f, 4);
    EXPECT_EQ(n, 0u);
}

// The grade looks whole channel values up in srgb_table: every entry is s2l's own result, and a
// whole value gives the same grade through the table as through the formula.
TEST_F(GPULab, DecodingTableEqualsTheFormulaForEveryByte) {
    auto probe = GPU::create(std::string(GPU::kernelSource()) + R"(
__kernel void table_probe(__global const float* table, __global const float4* in, __global float4* out, const Count c) {
    int i = get_global_id(0);
    if (i >= c.n) return;
    float3 v = in[i].xyz;
    out[i] = (float4)(s2l(v).x - table[(int)v.x], rgb2lab8(v) - linear2lab8((float3)(table[(int)v.x], table[(int)v.y], table[(int)v.z])));
})");
    std::vector<float> in(256 * 4);
    for (int i = 0; i < 256; ++i) {
        in[std::size_t(i) * 4] = float(i);
        in[std::size_t(i) * 4 + 1] = float((i * 7) % 256);
        in[std::size_t(i) * 4 + 2] = float(255 - i);
    }
    GPUBuffer table = probe->buffer(256 * 4), src = probe->buffer(in), out = probe->buffer(256 * 16);
    GPUBatch b(*probe);
    b.run("srgb_table", GPUGrid::ofLength(256), {table, records::Count{.n = 256}});
    b.run("table_probe", GPUGrid::ofLength(256), {table, src, out, records::Count{.n = 256}});
    b.wait();
    for (float d : probe->readFloats(out, 256 * 4)) ASSERT_EQ(d, 0.0f);
}

TEST(GPUDepthOfField, PremultiplyAccumulateAndResolve) {
    const int n = 5;
    const float ts[n] = {0, 0.3f, 0.5f, 1, 0.875f};
    std::vector<float> colour(n * 4), cov4(n * 4, 0), cov(n), t(ts, ts + n);
    for (int i = 0; i < n; ++i) {
        for (int c = 0; c < 4; ++c) colour[std::size_t(i * 4 + c)] = float(10 * i + c);
        cov4[std::size_t(i * 4)] = cov[std::size_t(i)] = i == 2 ? 1e-4f : 0.5f;
    }
    GPUBuffer col = gpu().buffer(colour), pm = gpu().buffer(n * 16), acc = gpu().buffer(n * 16);
    GPUBuffer tb = gpu().buffer(t), alpha = gpu().buffer(cov);
    GPUBatch b(gpu());
    b.run("dof_premul", GPUGrid::ofLength(n), {col, alpha, pm, acc, tb, records::Accum{.k = 0, .n = int(n), .first = 1, .levels = 5}});
    b.wait();
    auto p = gpu().readFloats(pm, n * 4), a0 = gpu().readFloats(acc, n * 4);
    // Level k ≥ 1 is the constant image k + 1 and level 0 the premultiplied colour.
    std::vector<GPUBuffer> levels;
    for (int k = 1; k < 5; ++k) levels.push_back(gpu().buffer(std::vector<float>(n * 4, float(k + 1))));
    for (int k = 1; k < 5; ++k)
        b.run("dof_accum", GPUGrid::ofLength(n), {acc, levels[std::size_t(k - 1)], tb, records::Accum{.k = k, .n = int(n), .first = 0, .levels = 5}});
    b.wait();
    auto a = gpu().readFloats(acc, n * 4);
    for (int i = 0; i < n; ++i) {
        const float premul = colour[std::size_t(i * 4 + 1)] * cov4[std::size_t(i * 4)];
        EXPECT_EQ(p[std::size_t(i * 4 + 1)], premul);
        EXPECT_EQ(p[std::size_t(i * 4 + 3)], cov[std::size_t(i)]);   // a colour of 1 in the fourth lane
        // The weights sum to 1 and weigh the levels' k + 1 to 1 + t·4.
        const float w0 = std::max(0.0f, 1 - ts[i] * 4);
        EXPECT_EQ(a0[std::size_t(i * 4 + 1)], w0 * premul) << i;
        EXPECT_NEAR(a[std::size_t(i * 4 + 1)], w0 * premul + 1 + ts[i] * 4 - w0, 1e-4) << i;
    }
    // The resolve takes the blurred coverage from the fourth lane: 0.5, or 1e-4 (left alone).
    std::vector<float> blurred(a);
    for (int i = 0; i < n; ++i) blurred[std::size_t(i * 4 + 3)] = cov[std::size_t(i)];
    GPUBuffer sums = gpu().buffer(blurred), out = gpu().buffer(std::size_t(n) * 4);
    GPUBatch r(gpu());
    r.run("dof_resolve", GPUGrid::ofLength(n), {sums, out, col, records::Count{.n = int(n)}});
    r.wait();
    const auto resolved = gpu().readFloats(col, n * 4), alphaOut = gpu().readFloats(out, n);
    for (int i = 0; i < n; ++i) {
        EXPECT_EQ(alphaOut[std::size_t(i)], cov[std::size_t(i)]) << i;
        for (int c = 0; c < 3; ++c) {
            const float want = i == 2 ? colour[std::size_t(i * 4 + c)] : a[std::size_t(i * 4 + c)] / 0.5f;
            EXPECT_EQ(resolved[std::size_t(i * 4 + c)], want) << i << "," << c;
        }
    }
}

TEST(GPUComposite, BlendRulesPaddingAndGrain) {
    // Photo 4 × 3; window 2 × 2 at (1, 1); output padded to 5 × 4.
    const int pw = 4, ph = 3, ow = 5, oh = 4;
    cv::Mat photo = randomRGBA(pw, ph, 21);
    GPUTexture ph8 = upload(photo);
    // Window pixels: U, alpha, grain.
    const float U[4][3] = {{100.7f, 20.2f, 0.9f}, {0, 0, 0}, {250, 250, 250}, {30, 60, 90}};
    const float A[4] = {1, 1, 0.25f, 0};
    const float G[4] = {0, 0, 10.5f, -300};
    std::vector<float> colour, alpha(A, A + 4), grain(G, G + 4);
    for (auto& u : U) colour.insert(colour.end(), {u[0], u[1], u[2], 0});
    GPUBuffer cb = gpu().buffer(colour), ab = gpu().buffer(alpha), gb = gpu().buffer(grain);
    auto run = [&](const char* kernel, int emissive, float reflection, int useGrain) {
        GPUTexture out = gpu().texture(ow, oh);
        const records::Comp comp{.pw = pw, .ph = ph, .ow = ow, .oh = oh, .x0 = 1, .y0 = 1, .w = 2, .h = 2,
                                 .emissive = emissive, .reflection = reflection, .grain = useGrain};
        GPUBatch b(gpu());
        b.run(kernel, GPUGrid::plane(ow, oh), {ph8, cb, ab, gb, comp, out});
        b.wait();
        return download(out);
    };
    cv::Mat plain = run("composite_buf", 0, 0, 0);
    auto P = [&](int x, int y) { return photo.at<cv::Vec4b>(std::min(y, ph - 1), std::min(x, pw - 1)); };
    for (int y = 0; y < oh; ++y)
        for (int x = 0; x < ow; ++x) {
            bool inside = x >= 1 && x < 3 && y >= 1 && y < 3;
            cv::Vec4b want = P(x, y);
            want[3] = 255;
            if (x >= pw || y >= ph) {   // padding repeats the last composited column and row
                EXPECT_EQ(plain.at<cv::Vec4b>(y, x), plain.at<cv::Vec4b>(std::min(y, ph - 1), std::min(x, pw - 1)));
            } else if (!inside) {
                EXPECT_EQ(plain.at<cv::Vec4b>(y, x), want) << x << "," << y;
            }
        }
    EXPECT_EQ(plain.at<cv::Vec4b>(1, 1), cv::Vec4b(100, 20, 0, 255));   // alpha 1: floor of the screen
    cv::Vec4b mix = plain.at<cv::Vec4b>(2, 1), p = P(1, 2);
    for (int c = 0; c < 3; ++c) EXPECT_EQ(mix[c], int(std::floor(p[c] * 0.75f + 250 * 0.25f))) << c;
    EXPECT_EQ(maxRGBDiff(plain(cv::Rect(2, 2, 1, 1)), photo(cv::Rect(2, 2, 1, 1))), 0);   // alpha 0

    cv::Mat emissive = run("composite_buf", 1, 0, 0);
    EXPECT_EQ(emissive.at<cv::Vec4b>(1, 2), cv::Vec4b(0, 0, 0, 255));   // black screen, no reflection

    cv::Mat grained = run("composite_buf", 0, 0, 1);
    for (int c = 0; c < 3; ++c) {
        EXPECT_EQ(grained.at<cv::Vec4b>(2, 1)[c], std::min(255, mix[c] + 10)) << c;
        EXPECT_EQ(grained.at<cv::Vec4b>(2, 2)[c], 0) << c;   // clipped at 0
    }
    EXPECT_EQ(maxRGBDiff(run("composite_tex", 1, 0.4f, 1), run("composite_buf", 1, 0.4f, 1)), 0);
}
