// Times a full still composite (plan creation, grade measurement and render) of a 1290 × 2796
// screen into a 4032 × 3024 photo on a tilted quad covering about a third of it, with grade,
// grain, emissive reflection and depth of field on, against (a) OpenCV's warpPerspective with
// Lanczos-4 plus an alpha blend of the same quad and (b) ImageMagick's perspective distort and
// composite of the same inputs. Prints median times and ratios.
#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <unistd.h>

#include <opencv2/core.hpp>
#include <opencv2/imgproc.hpp>

#include "QLCore/Compositing/Plan.hpp"

using namespace qlcore;
using Clock = std::chrono::steady_clock;

namespace {

template <class F>
double medianMs(int runs, F&& f) {
    std::vector<double> t;
    for (int i = 0; i < runs; ++i) {
        auto t0 = Clock::now();
        f();
        t.push_back(std::chrono::duration<double, std::milli>(Clock::now() - t0).count());
    }
    std::sort(t.begin(), t.end());
    return t[t.size() / 2];
}

cv::Mat photoMat(int w, int h) {
    cv::Mat m(h, w, CV_8UC4);
    cv::RNG rng(3);
    for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x)
            m.at<cv::Vec4b>(y, x) = {cv::saturate_cast<uchar>(120 + 60 * std::sin(x * 0.002) + rng.uniform(-3, 4)),
                                     cv::saturate_cast<uchar>(100 + 50 * std::cos(y * 0.003) + rng.uniform(-3, 4)),
                                     cv::saturate_cast<uchar>(80 + (x + y) / 100 + rng.uniform(-3, 4)), 255};
    return m;
}

RGBAImage toImage(const cv::Mat& m) {
    std::vector<std::uint8_t> px(m.total() * 4);
    std::memcpy(px.data(), m.data, px.size());
    return RGBAImage(m.cols, m.rows, std::move(px), sRGB());
}

void writePPM(const cv::Mat& rgba, const std::string& path) {
    std::ofstream out(path, std::ios::binary);
    out << "P6\n" << rgba.cols << " " << rgba.rows << "\n255\n";
    for (int y = 0; y < rgba.rows; ++y)
        for (int x = 0; x < rgba.cols; ++x) out.write(reinterpret_cast<const char*>(&rgba.at<cv::Vec4b>(y, x)[0]), 3);
}

}  // namespace

int main() {
    const int pw = 4032, ph = 3024, sw = 1290, sh = 2796;
    const cv::Mat photo = photoMat(pw, ph);
    cv::Mat screen(sh, sw, CV_8UC4);
    cv::RNG(1).fill(screen, cv::RNG::UNIFORM, 0, 256);
    screen.forEach<cv::Vec4b>([](cv::Vec4b& p, const int*) { p[3] = 255; });
    const std::vector<Point> quad{{1320, 90}, {2700, 170}, {2640, 2950}, {1250, 2890}};
    ComposeParams params;
    params.radiusFrac = 0.12;
    params.smoothing = 0.6;
    params.grade = 0.8;
    params.grain = true;
    params.emissive = true;
    params.reflection = 0.3;
    params.dofStrength = 0.5;
    params.dofAngle = 80;
    params.dofStart = 0.3;

    GPU::warmUp();
    const RGBAImage photoImg = toImage(photo), screenImg = toImage(screen);
    // One run: plan creation with the frame's upload, grade measurement, render, release. The
    // first run pays for each kernel's first use at its size and is not counted.
    std::vector<double> tAll, tInit, tGrade, tRender, tRelease;
    auto ms = [](Clock::time_point a, Clock::time_point b) { return std::chrono::duration<double, std::milli>(b - a).count(); };
    for (int i = 0; i < 10; ++i) {
        auto t0 = Clock::now();
        auto plan = std::make_unique<Plan>(photoImg, std::array<std::int64_t, 2>{sw, sh}, quad, params);
        auto frame = std::make_unique<GPUTexture>(plan->upload(screenImg));
        auto t1 = Clock::now();
        plan->bindGrade(*frame);
        auto t2 = Clock::now();
        (void)plan->render(*frame);
        auto t3 = Clock::now();
        frame.reset();
        plan.reset();
        auto t4 = Clock::now();
        if (i == 0) continue;
        tAll.push_back(ms(t0, t4));
        tInit.push_back(ms(t0, t1));
        tGrade.push_back(ms(t1, t2));
        tRender.push_back(ms(t2, t3));
        tRelease.push_back(ms(t3, t4));
        if (std::getenv("QL_BENCH_VERBOSE")) std::printf("  run %d: %.1f ms\n", i, tAll.back());
    }
    auto median = [](std::vector<double> v) { std::sort(v.begin(), v.end()); return v[v.size() / 2]; };
    const double oursMs = median(tAll);

    // OpenCV: warp the screen and a full-coverage mask into the quad's bounding box, then blend.
    cv::setNumThreads(int(std::thread::hardware_concurrency()));
    std::vector<cv::Point2f> from{{0, 0}, {float(sw), 0}, {float(sw), float(sh)}, {0, float(sh)}}, to;
    float x0 = 1e9f, y0 = 1e9f, x1 = 0, y1 = 0;
    for (const Point& p : quad) {
        x0 = std::min(x0, float(p[0])), y0 = std::min(y0, float(p[1]));
        x1 = std::max(x1, float(p[0])), y1 = std::max(y1, float(p[1]));
    }
    const cv::Rect box(int(x0), int(y0), int(std::ceil(x1)) - int(x0) + 1, int(std::ceil(y1)) - int(y0) + 1);
    for (const Point& p : quad) to.emplace_back(float(p[0]) - float(box.x), float(p[1]) - float(box.y));
    const cv::Mat M = cv::getPerspectiveTransform(from, to);
    const cv::Mat ones(sh, sw, CV_8UC1, cv::Scalar(255));
    cv::Mat result;
    auto opencv = [&] {
        cv::Mat warped, alpha, out = photo.clone();
        cv::warpPerspective(screen, warped, M, box.size(), cv::INTER_LANCZOS4, cv::BORDER_CONSTANT);
        cv::warpPerspective(ones, alpha, M, box.size(), cv::INTER_LINEAR, cv::BORDER_CONSTANT);
        cv::Mat roi = out(box), a4, wf, rf;
        cv::cvtColor(alpha, a4, cv::COLOR_GRAY2BGRA);
        a4.convertTo(a4, CV_32F, 1.0 / 255);
        warped.convertTo(wf, CV_32F);
        roi.convertTo(rf, CV_32F);
        cv::Mat blended = rf + (wf - rf).mul(a4);
        blended.convertTo(roi, CV_8U);
        result = out;
    };
    opencv();
    const double cvMs = medianMs(5, opencv);

    // ImageMagick on the same inputs (PPM in, no output encoding), timed as a whole command.
    const std::string dir = "/tmp/ql_bench_plan_" + std::to_string(getpid());
    std::system(("mkdir -p " + dir).c_str());
    writePPM(photo, dir + "/photo.ppm");
    writePPM(screen, dir + "/screen.ppm");
    std::string pts;
    for (int i = 0; i < 4; ++i) {
        char buf[128];
        const cv::Point2f f = from[std::size_t(i)];
        std::snprintf(buf, sizeof buf, "%s%g,%g %g,%g", i ? " " : "", f.x, f.y, quad[std::size_t(i)][0],
                      quad[std::size_t(i)][1]);
        pts += buf;
    }
    const char* im = access("/usr/bin/convert-im6.q16", X_OK) == 0 ? "/usr/bin/convert-im6.q16" : "convert";
    const std::string cmd = std::string(im) + " " + dir + "/photo.ppm \\( " + dir +
                            "/screen.ppm -alpha set -virtual-pixel transparent -filter Lanczos +distort Perspective '" +
                            pts + "' \\) -layers flatten " + dir + "/out.ppm";
    double imMs = -1;
    if (std::system((cmd + " 2>/dev/null").c_str()) == 0) imMs = medianMs(3, [&] { (void)std::system(cmd.c_str()); });
    std::system(("rm -rf " + dir).c_str());

    double load[1] = {-1};
    getloadavg(load, 1);   // the machine may be shared: read the ratios with the load in mind
    std::printf("still composite %dx%d photo, %dx%d screen, every effect on (load average %.1f on %u cores)\n", pw, ph,
                sw, sh, load[0], std::thread::hardware_concurrency());
    std::printf("  plan (init + bindGrade + render): %8.1f ms   (init %.1f, bindGrade %.1f, render %.1f, release %.1f)\n",
                oursMs, median(tInit), median(tGrade), median(tRender), median(tRelease));
    std::printf("  OpenCV warpPerspective + blend:   %8.1f ms   ratio %.2f\n", cvMs, cvMs / oursMs);
    if (imMs > 0)
        std::printf("  ImageMagick distort + composite:  %8.1f ms   ratio %.2f\n", imMs, imMs / oursMs);
    else
        std::printf("  ImageMagick: not available\n");
    return 0;
}
