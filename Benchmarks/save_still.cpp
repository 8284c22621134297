// Times the end-to-end PNG save of a still through the backend's own routes ("/api/use" for the
// photo and the screen, then "/api/save"), from a JPEG photo and a PNG screenshot on disk to the
// PNG file on disk, against ImageMagick's one command from the same files to a PNG file:
// (a) ours in a fresh process, started like the program (the device warmed on a thread meanwhile),
//     as ImageMagick's command is one fresh process;
// (b) ours in a running program, a new workbench for each save, so both files are decoded again.
// Plain (rounded corners only) and with every effect on. Also times the PNG writing alone.
// Usage: bench_save_still [photo width photo height] (default 4032 3024).
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>

#include <sys/stat.h>
#include <time.h>

#include "QLCore/Compositing/GPU/GPU.hpp"
#include "QLCore/Compositing/Imaging/ImageCodecs.hpp"
#include "QLCore/Compositing/Plan.hpp"
#include "QLCore/Workbench/Backend.hpp"
#include "StillBench.hpp"

using namespace qlcore;
using namespace stillbench;
using nlohmann::json;

namespace {

json saveBody(const Scene& s, bool effects) {
    json body = effectsBody(effects);
    json corners = json::array();
    for (const Point& p : s.quad) corners.push_back({p[0], p[1]});
    body["corners"] = corners;
    return body;
}

// "/api/use" twice and "/api/save"; the milliseconds of each, or nothing when a route failed.
std::optional<std::array<double, 3>> saveThroughRoutes(const Scene& s, const std::string& photo,
                                                        const std::string& screen, bool effects) {
    auto backend = std::make_shared<Backend>("bench");
    backend->noteDrops({photo, screen});
    std::array<double, 3> ms{};
    const json calls[3][2] = {{"/api/use", {{"role", "photo"}, {"path", photo}}},
                              {"/api/use", {{"role", "screenshot"}, {"path", screen}}},
                              {"/api/save", saveBody(s, effects)}};
    for (std::size_t i = 0; i < 3; ++i) {
        const auto t0 = Clock::now();
        const Reply r = backend->post(calls[i][0].get<std::string>(), calls[i][1]);
        ms[i] = msSince(t0);
        if (r.status != 200) {
            std::fprintf(stderr, "%s: %s\n", calls[i][0].get<std::string>().c_str(), r.json.dump().c_str());
            return std::nullopt;
        }
    }
    return ms;
}

// The child: a fresh program's save. Prints its phases for the parent.
int child(const Scene& s, const std::string& photo, const std::string& screen, bool effects) {
    std::thread warm([] { GPU::warmUp(); });
    const auto ms = saveThroughRoutes(s, photo, screen, effects);
    warm.join();
    if (!ms) return 1;
    std::printf("%.1f %.1f %.1f\n", (*ms)[0], (*ms)[1], (*ms)[2]);
    return 0;
}

void clearFolder(const std::string& dir) { std::system(("rm -rf " + dir + " && mkdir -p " + dir).c_str()); }

std::int64_t fileSize(const std::string& path) {
    struct stat info {};
    return ::stat(path.c_str(), &info) == 0 ? std::int64_t(info.st_size) : -1;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc == 7 && std::strcmp(argv[1], "--child") == 0)
        return child(Scene(std::atoll(argv[2]), std::atoll(argv[3])), argv[4], argv[5], std::strcmp(argv[6], "1") == 0);
    const Scene s = argc == 3 ? Scene(std::atoll(argv[1]), std::atoll(argv[2])) : Scene();

    // The data and save folders of every save, ours in process and in the child alike.
    const std::string dir = tempFolder("save"), out = dir + "/out", data = dir + "/data";
    setenv("QL_DATA_DIR", data.c_str(), 1);
    setenv("QL_OUT_DIR", out.c_str(), 1);
    const std::string photo = dir + "/photo.jpg", screen = dir + "/screen.png";
    if (!saveImage(photoPixels(s.pw, s.ph), photo, 0.92) || !saveImage(screenPixels(s.sw, s.sh), screen, 0.85)) {
        std::fprintf(stderr, "could not write the inputs\n");
        return 1;
    }
    const std::string imOut = dir + "/magick.png";
    const std::string cmd = magickCommand(s, photo, screen, imOut);
    const bool haveIM = std::system((cmd + " 2>/dev/null").c_str()) == 0;
    const std::string self = std::filesystem::read_symlink("/proc/self/exe").string();

    GPU::warmUp();
    std::printf("PNG save, %lldx%lld JPEG photo + %lldx%lld PNG screen -> PNG, files to files; ", (long long)s.pw,
                (long long)s.ph, (long long)s.sw, (long long)s.sh);
    printLoad();
    for (bool effects : {false, true}) {
        std::vector<double> tim, tfresh, trun, tsave;
        std::int64_t oursBytes = -1;
        // Alternating rounds; the first in-process save pays for the kernels' first use at this size.
        (void)saveThroughRoutes(s, photo, screen, effects);
        for (int round = 0; round < 3; ++round) {
            if (haveIM) {
                const auto t0 = Clock::now();
                (void)std::system(cmd.c_str());
                tim.push_back(msSince(t0));
            }
            clearFolder(out);
            const std::string childCmd = self + " --child " + std::to_string(s.pw) + " " + std::to_string(s.ph) + " " +
                                         photo + " " + screen + (effects ? " 1" : " 0");
            const auto t0 = Clock::now();
            std::FILE* pipe = popen(childCmd.c_str(), "r");
            char line[256] = {};
            const bool read = pipe && std::fgets(line, sizeof line, pipe);
            const int status = pipe ? pclose(pipe) : -1;
            if (read && status == 0) tfresh.push_back(msSince(t0));
            clearFolder(out);
            if (const auto ms = saveThroughRoutes(s, photo, screen, effects)) {
                trun.push_back((*ms)[0] + (*ms)[1] + (*ms)[2]);
                tsave.push_back((*ms)[2]);
            }
            for (const auto& e : std::filesystem::directory_iterator(out)) oursBytes = fileSize(e.path().string());
        }
        std::printf("%s\n", effects ? "every effect on" : "plain (rounded corners)");
        const double im = median(tim);
        auto line = [&](const char* what, const std::vector<double>& t) {
            if (t.empty()) return std::printf("  %s: failed\n", what), void();
            std::printf("  %-58s %7.1f ms", what, median(t));
            if (haveIM) std::printf("   ratio %.2f", im / median(t));
            std::printf("\n");
        };
        line("ours, fresh process (use, use, save)", tfresh);
        line("ours, running program, new workbench (use, use, save)", trun);
        std::printf("  %-58s %7.1f ms\n", "  of which /api/save", median(tsave));
        if (haveIM) std::printf("  %-58s %7.1f ms\n", "ImageMagick distort + flatten, one command", im);
        else std::printf("  ImageMagick: failed or not available (its resource limits?)\n");
        std::printf("  files: ours %lld bytes, ImageMagick's %lld bytes\n", (long long)oursBytes,
                    (long long)fileSize(imOut));
    }

    // The PNG writing alone, of the plain composite.
    const Composed c = compose(loadImage(photo), loadImage(screen), s.quad, ComposeParams(effectsBody(false)));
    // The processor time too: on a machine that others load, wall time says little of the cores' work.
    auto cpuMs = [] {
        timespec t{};
        clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &t);
        return double(t.tv_sec) * 1e3 + double(t.tv_nsec) / 1e6;
    };
    std::vector<double> tpng, cpng;
    std::size_t bytes = 0;
    for (int i = 0; i < 5; ++i) {
        std::vector<std::uint8_t> encoded;
        const auto t0 = Clock::now();
        const double c0 = cpuMs();
        if (!codec::encodePNG(c.image, encoded)) return 1;
        tpng.push_back(msSince(t0));
        cpng.push_back(cpuMs() - c0);
        bytes = encoded.size();
    }
    std::printf("PNG writing alone, %lldx%lld composite: %.1f ms (%.1f ms of processor time), %zu bytes\n",
                (long long)c.image.width, (long long)c.image.height, median(tpng), median(cpng), bytes);
    std::system(("rm -rf " + dir).c_str());
    return 0;
}
