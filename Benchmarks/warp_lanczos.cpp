// Times the warp_lanczos kernel over a 3000 × 2000 window against cv::warpPerspective with
// INTER_LANCZOS4 and a replicated border on all cores, and prints both times and the ratio.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <thread>
#include <vector>

#include <sys/resource.h>

#include <opencv2/core.hpp>
#include <opencv2/imgproc.hpp>

#include "QLCore/Compositing/GPU/GPU.hpp"

using namespace qlcore;
using Clock = std::chrono::steady_clock;

namespace {
double cpuMs() {
    rusage u{};
    getrusage(RUSAGE_SELF, &u);
    return (double(u.ru_utime.tv_sec + u.ru_stime.tv_sec) * 1e3) + double(u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e3;
}

// The best wall time and the best CPU time (all threads of the process) of one call over rounds.
struct Best {
    double wall = 1e300, cpu = 1e300;
    template <class F>
    void time(F&& f) {
        double c0 = cpuMs();
        auto t0 = Clock::now();
        f();
        wall = std::min(wall, std::chrono::duration<double, std::milli>(Clock::now() - t0).count());
        cpu = std::min(cpu, cpuMs() - c0);
    }
};
}  // namespace

int main() {
    const int sw = 2800, sh = 1900, dw = 3000, dh = 2000;
    cv::Mat src(sh, sw, CV_8UC4);
    cv::RNG(1).fill(src, cv::RNG::UNIFORM, 0, 256);
    // A mild perspective from the window back into the screen picture.
    const cv::Matx33d hi(0.93, 0.04, -20.5, -0.03, 0.97, 12.25, 1.1e-5, -2.0e-5, 1.0);

    cv::setNumThreads(int(std::thread::hardware_concurrency()));
    cv::Mat ref;
    auto cvRun = [&] {
        cv::warpPerspective(src, ref, cv::Mat(hi), cv::Size(dw, dh), cv::INTER_LANCZOS4 | cv::WARP_INVERSE_MAP,
                            cv::BORDER_REPLICATE);
    };

    GPU::warmUp();
    GPU& gpu = GPU::shared();
    std::vector<std::uint8_t> px(src.total() * 4);
    std::memcpy(px.data(), src.data, px.size());
    GPUTexture tex = gpu.texture(RGBAImage(sw, sh, std::move(px), sRGB()));
    GPUBuffer out = gpu.buffer(std::size_t(dw) * dh * 16);
    records::Warp warp{.sw = sw, .sh = sh, .dw = dw, .dh = dh, .border = 1};
    for (int i = 0; i < 9; ++i) warp.hi[i] = float(hi.val[i]);
    auto gpuRun = [&] {
        GPUBatch batch(gpu);
        batch.run("warp_lanczos", GPUGrid::plane(dw, dh), {tex, out, warp, gpu.lanczos()});
        batch.wait();
    };
    cvRun();
    gpuRun();
    // Alternating rounds, best of each: other load on the machine hits both sides alike. The CPU
    // times sum the work of every thread and vary less with that load than wall times.
    Best cv, kernel;
    for (int round = 0; round < 9; ++round) {
        cv.time(cvRun);
        kernel.time(gpuRun);
    }

    std::printf("warp_lanczos %dx%d on %s: kernel %.1f ms, OpenCV warpPerspective LANCZOS4 (%d threads) %.1f ms, "
                "OpenCV/kernel %.2f\n",
                dw, dh, gpu.deviceName().c_str(), kernel.wall, cv::getNumThreads(), cv.wall, cv.wall / kernel.wall);
    std::printf("CPU time: kernel %.0f ms, OpenCV %.0f ms, OpenCV/kernel %.2f\n", kernel.cpu, cv.cpu,
                cv.cpu / kernel.cpu);
    return 0;
}
