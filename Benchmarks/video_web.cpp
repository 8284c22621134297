// A 10 s, 1080 × 2340, 30 fps screen recording with audio composited into a 3000 × 2000 photo at
// "web", against the ffmpeg command line: (a) the same x264 settings encoding the same 3000 × 2000
// stream alone (the floor: our composited movie decoded and encoded again), and (b) a filter graph
// that warps the recording in perspective and lays it over the photo. Prints frames per second and
// the ratios; goals: at least 0.8 × (a) and faster than (b).
//
// The three run in turn, three rounds, and each side's median counts. Each job and each encode
// starts right after another run: on a virtual machine that hands freed memory back to its host,
// the first touch of fresh memory is slow (x264 alone clears about 1.6 GB), so a run after an idle
// spell is one to two seconds slower than one right after another run. Back to back, both pay alike.
#include <algorithm>
#include <charconv>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include <unistd.h>

#include "QLCore/Compositing/GPU/GPU.hpp"
#include "QLCore/Compositing/Imaging/Image.hpp"
#include "QLCore/Compositing/Video/VideoJob.hpp"

using namespace qlcore;

namespace {

double now() { return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count(); }

// Runs a command line of fixed words and scratch paths (no user input); false on failure.
bool sh(const std::string& cmd) { return std::system((cmd + " </dev/null >/dev/null 2>&1").c_str()) == 0; }

double timed(const std::string& cmd) {
    const double t0 = now();
    if (!sh(cmd)) {
        std::fprintf(stderr, "failed: %s\n", cmd.c_str());
        std::exit(1);
    }
    return now() - t0;
}

RGBAImage photo(std::int64_t w, std::int64_t h) {
    std::vector<std::uint8_t> px(std::size_t(w * h) * 4);
    std::uint32_t s = 7;
    for (std::int64_t y = 0; y < h; ++y)
        for (std::int64_t x = 0; x < w; ++x) {
            s = s * 1664525u + 1013904223u;
            std::uint8_t* p = &px[std::size_t(y * w + x) * 4];
            const int n = int(s >> 29) - 4;
            p[0] = std::uint8_t(std::clamp(int(110 + 50 * std::sin(x * 0.004)) + n, 0, 255));
            p[1] = std::uint8_t(std::clamp(int(100 + 40 * std::cos(y * 0.005)) + n, 0, 255));
            p[2] = std::uint8_t(std::clamp(int(90 + (x + y) / 80 % 50) + n, 0, 255));
            p[3] = 255;
        }
    return RGBAImage(w, h, std::move(px), sRGB());
}

}  // namespace

int main(int argc, char** argv) {
    // An optional argument shortens the clip (seconds) for quick looks.
    const int seconds = argc > 1 ? std::max(1, std::atoi(argv[1])) : 10;
    const std::string dir = std::filesystem::temp_directory_path() / ("ql-bench-video-" + std::to_string(::getpid()));
    std::filesystem::create_directories(dir);
    const std::string rec = dir + "/recording.mp4", still = dir + "/photo.png";
    const int frames = 30 * seconds;
    std::printf("making a %d s 1080x2340 30 fps recording with audio ...\n", seconds);
    if (!sh("ffmpeg -y -f lavfi -i testsrc2=size=1080x2340:rate=30 -f lavfi -i sine=frequency=440:sample_rate=48000 "
            "-t " + std::to_string(seconds) + " -c:v libx264 -preset veryfast -pix_fmt yuv420p -c:a aac -shortest " + rec)) {
        std::fprintf(stderr, "could not make the recording (is ffmpeg installed?)\n");
        return 1;
    }
    const RGBAImage image = photo(3000, 2000);
    saveImage(image, still, 0.9);
    const std::vector<Point> quad{{1100, 80}, {1950, 140}, {1900, 1900}, {1050, 1850}};
    ComposeParams params;
    params.radiusFrac = 0.1;
    params.emissive = true;

    GPU::warmUp();
    const std::string ours = dir + "/ours.mp4";
    const VideoJob job(image, rec, quad, params, ours, VideoPreset::web, 0, 0, std::nullopt, VideoOutputFPS::source);

    // The same x264 settings as the job: preset medium, CRF from the default quality, High profile,
    // a key frame every 2 s, BT.709.
    const double crf = 51.0 - 36.0 * videoQuality();
    char crfText[32];
    *std::to_chars(crfText, crfText + sizeof crfText - 1, crf).ptr = 0;
    const std::string x264 = std::string("-c:v libx264 -preset medium -crf ") + crfText +
                             " -profile:v high -pix_fmt yuv420p -g 60 -colorspace bt709 -color_primaries bt709"
                             " -color_trc bt709";
    const std::string encode = "ffmpeg -y -i " + ours + " -an " + x264 + " " + dir + "/encode.mp4";
    const std::string graph =
        "[1:v]scale=2998:1998,format=rgba,pad=3000:2000:1:1:color=black@0,"
        "perspective=x0=1100:y0=80:x1=1950:y1=140:x2=1050:y2=1850:x3=1900:y3=1900:sense=destination[w];"
        "[0:v][w]overlay=shortest=1,format=yuv420p[v]";
    const std::string overlay = "ffmpeg -y -loop 1 -framerate 30 -i " + still + " -i " + rec + " -filter_complex \"" +
                                graph + "\" -map \"[v]\" -map 1:a -frames:v " + std::to_string(frames) + " " + x264 +
                                " -c:a aac -b:a 192k -ar 48000 -ac 2 " + dir + "/graph.mp4";

    constexpr int kRounds = 3;
    std::vector<double> tOurs, tEncode, tGraph;
    std::int64_t written = 0;
    for (int round = 1; round <= kRounds; ++round) {
        tGraph.push_back(timed(overlay));   // the first one follows the making of the inputs
        const double t0 = now();
        written = job.run([](std::int64_t, std::int64_t) {}, [] { return false; })["frames"].get<std::int64_t>();
        tOurs.push_back(now() - t0);
        tEncode.push_back(timed(encode));
        std::printf("round %d: filter graph %.2f s, job %.2f s, encode alone %.2f s\n", round, tGraph.back(),
                    tOurs.back(), tEncode.back());
    }
    const auto median = [](std::vector<double> v) {
        std::sort(v.begin(), v.end());
        return v[v.size() / 2];
    };
    const double fOurs = frames / median(tOurs), fEncode = frames / median(tEncode), fGraph = frames / median(tGraph);
    std::printf("frames written                    %lld\n", (long long)written);
    std::printf("medians of %d rounds:\n", kRounds);
    std::printf("video job (composite + encode)    %7.2f fps  (%.1f s)\n", fOurs, median(tOurs));
    std::printf("(a) ffmpeg x264 encode alone      %7.2f fps  (%.1f s)\n", fEncode, median(tEncode));
    std::printf("(b) ffmpeg perspective + overlay  %7.2f fps  (%.1f s)\n", fGraph, median(tGraph));
    std::printf("job / encode alone                %7.2f   (goal >= 0.80)\n", fOurs / fEncode);
    std::printf("job / filter graph                %7.2f   (goal > 1)\n", fOurs / fGraph);
    std::filesystem::remove_all(dir);
    return 0;
}
