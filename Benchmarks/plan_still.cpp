// Times a full still composite (plan creation, upload, grade measurement, render and read-back)
// of a 1290 × 2796 screen into a 4032 × 3024 photo, plain (rounded corners only) and with every
// effect on, against
// (a) OpenCV's warpPerspective with Lanczos-4 plus an alpha blend of the same quad, in memory,
//     with its buffers kept across runs as ours are (the device's buffer pool and the host's
//     kept buffers, HostPool);
// (b) ImageMagick's perspective distort and composite as one command from PPM files to a PPM
//     file, against ours with the same file reads and write.
// Prints median times and ratios (peer time / ours).
#include <cstdio>
#include <memory>
#include <string>

#include <opencv2/core.hpp>
#include <opencv2/imgproc.hpp>

#include "QLCore/Compositing/Plan.hpp"
#include "StillBench.hpp"

using namespace qlcore;
using namespace stillbench;

namespace {

struct Phases {
    double all, init, grade, render, release;
};

// One run: plan creation with the frame's upload, grade measurement, render with read-back,
// release. The first run pays for each kernel's first use at its size and is not counted.
Phases timeOurs(const Scene& s, const RGBAImage& photo, const RGBAImage& screen, const ComposeParams& params) {
    std::vector<double> tAll, tInit, tGrade, tRender, tRelease;
    for (int i = 0; i < 10; ++i) {
        auto t0 = Clock::now();
        auto plan = std::make_unique<Plan>(photo, std::array<std::int64_t, 2>{s.sw, s.sh}, s.quad, params);
        auto frame = std::make_unique<GPUTexture>(plan->upload(screen));
        auto t1 = Clock::now();
        plan->bindGrade(*frame);
        auto t2 = Clock::now();
        (void)plan->render(*frame);
        auto t3 = Clock::now();
        frame.reset();
        plan.reset();
        auto t4 = Clock::now();
        if (i == 0) continue;
        auto ms = [](Clock::time_point a, Clock::time_point b) { return std::chrono::duration<double, std::milli>(b - a).count(); };
        tAll.push_back(ms(t0, t4));
        tInit.push_back(ms(t0, t1));
        tGrade.push_back(ms(t1, t2));
        tRender.push_back(ms(t2, t3));
        tRelease.push_back(ms(t3, t4));
        if (std::getenv("QL_BENCH_VERBOSE")) std::printf("  run %d: %.1f ms\n", i, tAll.back());
    }
    return {median(tAll), median(tInit), median(tGrade), median(tRender), median(tRelease)};
}

// FNV-1a over the composite's RGBA bytes: a faster form of any pass must leave it unchanged.
unsigned long long outputFingerprint(const Scene& s, const RGBAImage& photo, const RGBAImage& screen,
                                     const ComposeParams& params) {
    const Composed c = compose(photo, screen, s.quad, params);
    std::uint64_t h = 1469598103934665603ull;
    for (std::size_t i = 0; i < c.image.byteCount(); ++i) h = (h ^ c.image.data()[i]) * 1099511628211ull;
    return h;
}

cv::Mat asMat(const RGBAImage& img) {
    return cv::Mat(int(img.height), int(img.width), CV_8UC4, const_cast<std::uint8_t*>(img.data()));
}

}  // namespace

int main() {
    const Scene s;
    const RGBAImage photoImg = photoPixels(s.pw, s.ph), screenImg = screenPixels(s.sw, s.sh);
    const ComposeParams plain(effectsBody(false)), effects(effectsBody(true));

    GPU::warmUp();
    const Phases p = timeOurs(s, photoImg, screenImg, plain), e = timeOurs(s, photoImg, screenImg, effects);

    // OpenCV: warp the screen and a full-coverage mask into the quad's bounding box, then blend
    // into a copy of the photo. Every Mat lives across runs, so no run touches fresh memory.
    cv::setNumThreads(int(std::thread::hardware_concurrency()));
    const cv::Mat photo = asMat(photoImg), screen = asMat(screenImg);
    std::vector<cv::Point2f> from{{0, 0}, {float(s.sw), 0}, {float(s.sw), float(s.sh)}, {0, float(s.sh)}}, to;
    float x0 = 1e9f, y0 = 1e9f, x1 = 0, y1 = 0;
    for (const Point& q : s.quad) {
        x0 = std::min(x0, float(q[0])), y0 = std::min(y0, float(q[1]));
        x1 = std::max(x1, float(q[0])), y1 = std::max(y1, float(q[1]));
    }
    const cv::Rect box(int(x0), int(y0), int(std::ceil(x1)) - int(x0) + 1, int(std::ceil(y1)) - int(y0) + 1);
    for (const Point& q : s.quad) to.emplace_back(float(q[0]) - float(box.x), float(q[1]) - float(box.y));
    const cv::Mat M = cv::getPerspectiveTransform(from, to);
    const cv::Mat ones(int(s.sh), int(s.sw), CV_8UC1, cv::Scalar(255));
    cv::Mat warped, alpha, out, a4, a4f, wf, rf, diff;
    auto opencv = [&] {
        photo.copyTo(out);
        cv::warpPerspective(screen, warped, M, box.size(), cv::INTER_LANCZOS4, cv::BORDER_CONSTANT);
        cv::warpPerspective(ones, alpha, M, box.size(), cv::INTER_LINEAR, cv::BORDER_CONSTANT);
        cv::Mat roi = out(box);
        cv::cvtColor(alpha, a4, cv::COLOR_GRAY2BGRA);
        a4.convertTo(a4f, CV_32F, 1.0 / 255);
        warped.convertTo(wf, CV_32F);
        roi.convertTo(rf, CV_32F);
        cv::subtract(wf, rf, diff);
        cv::multiply(diff, a4f, diff);
        cv::add(rf, diff, diff);
        diff.convertTo(roi, CV_8U);
    };
    opencv();
    std::vector<double> tcv;
    for (int i = 0; i < 9; ++i) {
        auto t0 = Clock::now();
        opencv();
        tcv.push_back(msSince(t0));
    }
    const double cvMs = median(tcv);

    // Files: ImageMagick's one command against ours reading the same PPMs and writing a PPM, in
    // alternating rounds.
    const std::string dir = tempFolder("plan");
    writePPM(photoImg, dir + "/photo.ppm");
    writePPM(screenImg, dir + "/screen.ppm");
    const std::string cmd = magickCommand(s, dir + "/photo.ppm", dir + "/screen.ppm", dir + "/out.ppm");
    const bool haveIM = std::system((cmd + " 2>/dev/null").c_str()) == 0;
    auto oursFiles = [&](const ComposeParams& params) {
        const auto t0 = Clock::now();
        const RGBAImage ph = readPPM(dir + "/photo.ppm"), sc = readPPM(dir + "/screen.ppm");
        const Composed c = compose(ph, sc, s.quad, params);
        writePPM(c.image, dir + "/ours.ppm");
        return msSince(t0);
    };
    std::vector<double> tim, tfp, tfe;
    for (int i = 0; i < 3; ++i) {
        if (haveIM) {
            const auto t0 = Clock::now();
            (void)std::system(cmd.c_str());
            tim.push_back(msSince(t0));
        }
        tfp.push_back(oursFiles(plain));
        tfe.push_back(oursFiles(effects));
    }
    std::system(("rm -rf " + dir).c_str());

    std::printf("still composite %lldx%lld photo, %lldx%lld screen; ", (long long)s.pw, (long long)s.ph,
                (long long)s.sw, (long long)s.sh);
    printLoad();
    std::printf("in memory, buffers kept across runs on both sides (ours: the device's pool and the host's kept buffers, the read-back image's too)\n");
    for (const auto& [name, t] : {std::pair{"plain", p}, {"every effect", e}})
        std::printf("  ours, %-12s (plan + upload + bindGrade + render + read-back): %7.1f ms   (init %.1f, bindGrade %.1f, "
                    "render %.1f, release %.1f)\n",
                    name, t.all, t.init, t.grade, t.render, t.release);
    std::printf("  OpenCV warpPerspective + blend: %7.1f ms   ratio to ours plain %.2f, every effect %.2f\n", cvMs,
                cvMs / p.all, cvMs / e.all);
    std::printf("  output fingerprint: plain %016llx, every effect %016llx\n", outputFingerprint(s, photoImg, screenImg, plain),
                outputFingerprint(s, photoImg, screenImg, effects));
    std::printf("files to files (PPM in, PPM out; ours in this process, ImageMagick as one command)\n");
    std::printf("  ours plain %.1f ms, every effect %.1f ms\n", median(tfp), median(tfe));
    if (haveIM)
        std::printf("  ImageMagick distort + composite: %7.1f ms   ratio to ours plain %.2f, every effect %.2f\n",
                    median(tim), median(tim) / median(tfp), median(tim) / median(tfe));
    else
        std::printf("  ImageMagick: not available\n");
    return 0;
}
