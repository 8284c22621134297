// A 10 s, 1080 × 2340, 30 fps screen recording with audio composited into a photo at "web", at
// three output sizes (1920 × 1080, 3000 × 2000, 3840 × 2160), against the ffmpeg command line:
// (a) the encoder alone: the same x264 settings encoding the same frames, read raw (yuv420p) from
//     memory (a tmpfs file holding our movie's frames, decoded beforehand and untimed), so that it
//     decodes nothing while the job decodes the recording; and
// (b) a filter graph that warps the recording in perspective and lays it over the photo; and
// (c) the work every job must do here even when compositing were free: in one ffmpeg process,
//     the recording decoded (video and audio) while those same raw frames are encoded with the
//     recording's audio, so decoding and encoding share the cores as they do in the job.
// Prints frames per second, the ratios (goals: job / (a) at least 0.9, job / (b) above 1; job / (c)
// shows what compositing itself costs), the peak resident memory of each side's process (goal:
// the job's at most the graph's), the job's start-up (from the call to its first appended frame)
// and the processor seconds (user + system) of the job, (a) and (c): with every core busy, a side's
// time is bound by its processor seconds over the core count.
//
// Each side runs in a process of its own, so each pays for its own memory and its peak is its
// own: the job in a child of this program (the photo made and the device warmed up before the
// clock starts, as in a running program), ffmpeg as itself. The three run in turn, three rounds
// per size, and each side's median counts. Each job and each encode starts right after another
// run: on a virtual machine that hands freed memory back to its host, the first touch of fresh
// memory is slow (x264 alone clears about 1.6 GB at 3000 × 2000), so a run after an idle spell is
// one to two seconds slower than one right after another run. Back to back, both pay alike.
#include <algorithm>
#include <charconv>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include <fcntl.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include "QLCore/Compositing/GPU/GPU.hpp"
#include "QLCore/Compositing/Imaging/Image.hpp"
#include "QLCore/Compositing/Video/VideoJob.hpp"

extern char** environ;

using namespace qlcore;

namespace {

double now() { return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count(); }

double cpuSeconds(const rusage& u) {
    return double(u.ru_utime.tv_sec + u.ru_stime.tv_sec) + double(u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}

double cpuNow() {
    rusage u{};
    ::getrusage(RUSAGE_SELF, &u);
    return cpuSeconds(u);
}

struct Run {
    double seconds = 0;
    double peakGB = 0;   // the process's peak resident memory
    double cpu = 0;      // its processor seconds, user and system
    std::string out;     // what it printed
};

// Runs argv (fixed words and scratch paths, no user input) in a child process and times it; exits
// on failure.
Run spawn(const std::vector<std::string>& args, bool quiet) {
    std::vector<char*> argv;
    for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    int out[2];
    if (::pipe(out) != 0) std::exit(1);
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_adddup2(&fa, out[1], 1);
    if (quiet) posix_spawn_file_actions_addopen(&fa, 2, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addclose(&fa, out[0]);
    const double t0 = now();
    pid_t pid = 0;
    if (posix_spawnp(&pid, argv[0], &fa, nullptr, argv.data(), environ) != 0) {
        std::fprintf(stderr, "could not start %s\n", argv[0]);
        std::exit(1);
    }
    posix_spawn_file_actions_destroy(&fa);
    ::close(out[1]);
    Run r;
    char buf[4096];
    for (ssize_t n; (n = ::read(out[0], buf, sizeof buf)) > 0;) r.out.append(buf, std::size_t(n));
    ::close(out[0]);
    int status = 0;
    rusage use{};
    ::wait4(pid, &status, 0, &use);
    r.seconds = now() - t0;
    r.peakGB = double(use.ru_maxrss) / (1024.0 * 1024.0);
    r.cpu = cpuSeconds(use);
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
        std::string cmd;
        for (const auto& a : args) cmd += a + " ";
        std::fprintf(stderr, "failed: %s\n", cmd.c_str());
        std::exit(1);
    }
    return r;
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

struct Size {
    int w, h;
};

// The screen's quad of the 3000 × 2000 photo, scaled to the size.
std::vector<Point> quadFor(Size s) {
    const double sx = s.w / 3000.0, sy = s.h / 2000.0;
    return {{1100 * sx, 80 * sy}, {1950 * sx, 140 * sy}, {1900 * sx, 1900 * sy}, {1050 * sx, 1850 * sy}};
}

std::string number(double v) {
    char text[32];
    *std::to_chars(text, text + sizeof text - 1, v).ptr = 0;
    return text;
}

// The child: one job, timed from the call; prints its seconds, its start-up and its processor
// seconds (the job's alone: not the photo's making nor the warm-up).
int jobChild(char** argv) {
    const Size size{std::atoi(argv[2]), std::atoi(argv[3])};
    const std::string rec = argv[4], out = argv[5];
    const RGBAImage image = photo(size.w, size.h);
    ComposeParams params;
    params.radiusFrac = 0.1;
    params.emissive = true;
    GPU::warmUp();
    const VideoJob job(image, rec, quadFor(size), params, out, VideoPreset::web, 0, 0, std::nullopt,
                       VideoOutputFPS::source);
    const double t0 = now(), c0 = cpuNow();
    double first = 0;
    job.run([&](std::int64_t done, std::int64_t) {
                if (done == 1 && first == 0) first = now() - t0;
            },
            [] { return false; });
    const double seconds = now() - t0;
    std::printf("%.4f %.4f %.4f\n", seconds, first, cpuNow() - c0);
    return 0;
}

// The machine's one-minute load average: on a shared machine both sides run under it.
double load() {
    double l[1] = {0};
    return ::getloadavg(l, 1) == 1 ? l[0] : -1;
}

double median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
}

}  // namespace

int main(int argc, char** argv) {
    if (argc > 1 && std::strcmp(argv[1], "--job") == 0) return jobChild(argv);
    // Optional arguments: the clip's length in seconds, and the rounds per size, for quick looks.
    const int seconds = argc > 1 ? std::max(1, std::atoi(argv[1])) : 10;
    const int rounds = argc > 2 ? std::max(1, std::atoi(argv[2])) : 3;
    const std::string self = std::filesystem::read_symlink("/proc/self/exe");
    const std::string dir = std::filesystem::temp_directory_path() / ("ql-bench-video-" + std::to_string(::getpid()));
    // The encoder's raw input lives in memory; tmpfs when there is one.
    const std::string rawDir =
        (std::filesystem::is_directory("/dev/shm") ? std::string("/dev/shm") : dir) + "/ql-bench-raw-" + std::to_string(::getpid());
    std::filesystem::create_directories(dir);
    std::filesystem::create_directories(rawDir);
    const std::string rec = dir + "/recording.mp4";
    const int frames = 30 * seconds;
    std::printf("making a %d s 1080x2340 30 fps recording with audio ...\n", seconds);
    spawn({"ffmpeg", "-y", "-f", "lavfi", "-i", "testsrc2=size=1080x2340:rate=30", "-f", "lavfi", "-i",
           "sine=frequency=440:sample_rate=48000", "-t", std::to_string(seconds), "-c:v", "libx264", "-preset",
           "veryfast", "-pix_fmt", "yuv420p", "-c:a", "aac", "-shortest", rec},
          true);
    std::printf("encoder alone: x264 on raw yuv420p frames read from memory (%s), decoded from our movie beforehand\n",
                rawDir.c_str());

    // The same x264 settings as the job: preset medium, CRF from the default quality, High profile,
    // a key frame every 2 s, BT.709.
    const std::vector<std::string> x264 = {"-c:v", "libx264", "-preset", "medium", "-crf", number(51.0 - 36.0 * videoQuality()),
                                           "-profile:v", "high", "-pix_fmt", "yuv420p", "-g", "60", "-colorspace", "bt709",
                                           "-color_primaries", "bt709", "-color_trc", "bt709"};
    const auto with = [](std::vector<std::string> a, const std::vector<std::string>& b) {
        a.insert(a.end(), b.begin(), b.end());
        return a;
    };

    struct Result {
        Size size;
        double job, encode, graph, both, toEncode, toGraph, toBoth, jobGB, encodeGB, graphGB, startUp, jobCPU, encodeCPU, bothCPU;
    };
    std::vector<Result> results;
    for (const Size size : {Size{1920, 1080}, Size{3000, 2000}, Size{3840, 2160}}) {
        const std::string tag = std::to_string(size.w) + "x" + std::to_string(size.h);
        const std::string still = dir + "/photo.png", ours = dir + "/ours.mp4", raw = rawDir + "/frames.yuv";
        saveImage(photo(size.w, size.h), still, 0.9);
        const std::vector<Point> q = quadFor(size);
        char persp[256];
        std::snprintf(persp, sizeof persp, "x0=%g:y0=%g:x1=%g:y1=%g:x2=%g:y2=%g:x3=%g:y3=%g", q[0][0], q[0][1], q[1][0],
                      q[1][1], q[3][0], q[3][1], q[2][0], q[2][1]);
        const std::string graph = "[1:v]scale=" + std::to_string(size.w - 2) + ":" + std::to_string(size.h - 2) +
                                  ",format=rgba,pad=" + std::to_string(size.w) + ":" + std::to_string(size.h) +
                                  ":1:1:color=black@0,perspective=" + persp +
                                  ":sense=destination[w];[0:v][w]overlay=shortest=1,format=yuv420p[v]";
        const std::vector<std::string> overlay =
            with(with({"ffmpeg", "-y", "-loop", "1", "-framerate", "30", "-i", still, "-i", rec, "-filter_complex", graph,
                       "-map", "[v]", "-map", "1:a", "-frames:v", std::to_string(frames)},
                      x264),
                 {"-c:a", "aac", "-b:a", "192k", "-ar", "48000", "-ac", "2", dir + "/graph.mp4"});
        const std::vector<std::string> encode =
            with({"ffmpeg", "-y", "-f", "rawvideo", "-pix_fmt", "yuv420p", "-s", tag, "-framerate", "30", "-i", raw, "-an"},
                 x264);
        // (c): the raw frames encoded with the recording's audio into one file while the recording
        // is decoded into nothing.
        const std::vector<std::string> decodeAndEncode = with(
            with({"ffmpeg", "-y", "-f", "rawvideo", "-pix_fmt", "yuv420p", "-s", tag, "-framerate", "30", "-i", raw, "-i", rec,
                  "-map", "0:v", "-map", "1:a"},
                 x264),
            {"-c:a", "aac", "-b:a", "192k", "-ar", "48000", "-ac", "2", dir + "/both.mp4", "-map", "1:v", "-map", "1:a", "-f",
             "null", "-"});
        std::vector<double> tJob, tEncode, tGraph, tBoth, gJob, gEncode, gGraph, startUp, cJob, cEncode, cBoth;
        std::vector<double> rEncode, rGraph, rBoth;   // each round's ratios: job / (a), (b), (c)
        for (int round = 1; round <= rounds; ++round) {
            const Run g = spawn(overlay, true);   // the first one follows the making of the inputs
            std::filesystem::remove(ours);
            const Run j = spawn({self, "--job", std::to_string(size.w), std::to_string(size.h), rec, ours}, false);
            double jobSeconds = 0, first = 0, jobCPU = 0;
            std::sscanf(j.out.c_str(), "%lf %lf %lf", &jobSeconds, &first, &jobCPU);
            if (round == 1)   // untimed; each encode still follows a run
                spawn({"ffmpeg", "-y", "-i", ours, "-f", "rawvideo", "-pix_fmt", "yuv420p", raw}, true);
            const Run e = spawn(with(encode, {dir + "/encode.mp4"}), true);
            const Run b = spawn(decodeAndEncode, true);
            tGraph.push_back(g.seconds), gGraph.push_back(g.peakGB);
            tJob.push_back(jobSeconds), gJob.push_back(j.peakGB), startUp.push_back(first), cJob.push_back(jobCPU);
            tEncode.push_back(e.seconds), gEncode.push_back(e.peakGB), cEncode.push_back(e.cpu);
            tBoth.push_back(b.seconds), cBoth.push_back(b.cpu);
            rEncode.push_back(e.seconds / jobSeconds), rGraph.push_back(g.seconds / jobSeconds), rBoth.push_back(b.seconds / jobSeconds);
            std::printf("%s round %d: filter graph %.2f s, job %.2f s (first frame %.2f s, %.1f processor s), encode alone "
                        "%.2f s (%.1f processor s), decode + encode %.2f s (%.1f processor s); "
                        "peak GB graph %.2f, job %.2f, encode %.2f; job / (a) %.2f, job / (c) %.2f; load %.1f\n",
                        tag.c_str(), round, g.seconds, jobSeconds, first, jobCPU, e.seconds, e.cpu, b.seconds, b.cpu,
                        g.peakGB, j.peakGB, e.peakGB, e.seconds / jobSeconds, b.seconds / jobSeconds, load());
            std::fflush(stdout);
        }
        std::filesystem::remove(raw);
        results.push_back({size, median(tJob), median(tEncode), median(tGraph), median(tBoth), median(rEncode),
                           median(rGraph), median(rBoth), median(gJob),
                           median(gEncode), median(gGraph), median(startUp), median(cJob), median(cEncode), median(cBoth)});
    }

    std::printf("\nmedians of %d rounds, %d frames each (fps; peak resident GB); load average now %.1f on %u cores\n",
                rounds, frames, load(), std::thread::hardware_concurrency());
    std::printf("%-10s %8s %8s %8s %8s %8s %8s %8s %7s %7s %7s %9s %7s %7s %7s\n", "size", "job", "(a)enc", "(b)graph",
                "(c)both", "job/(a)", "job/(b)", "job/(c)", "GB job", "GB (a)", "GB (b)", "start-up", "cpu job", "cpu (a)",
                "cpu (c)");
    for (const Result& r : results)
        std::printf("%4dx%-5d %8.2f %8.2f %8.2f %8.2f %8.2f %8.2f %8.2f %7.2f %7.2f %7.2f %8.2fs %6.1fs %6.1fs %6.1fs\n",
                    r.size.w, r.size.h, frames / r.job, frames / r.encode, frames / r.graph, frames / r.both,
                    r.toEncode, r.toGraph, r.toBoth, r.jobGB, r.encodeGB, r.graphGB, r.startUp, r.jobCPU,
                    r.encodeCPU, r.bothCPU);
    std::printf("each ratio: the median of the rounds' ratios, each from one round's runs\n");
    std::printf("goals: job / (a) >= 0.90 at every size; job / (b) > 1; GB job <= GB (b)\n");
    std::filesystem::remove_all(rawDir);
    std::filesystem::remove_all(dir);
    return 0;
}
