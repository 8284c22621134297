// Times starting fits (ql_mvp_candidates_json_with_epoch) without the line-segment model and with
// no time budget, on synthetic 12-megapixel photos (4000 × 3000): the passes on all available
// threads against the same search with one pass thread. The goal is under 3 s on 8 cores.
// Usage: bench_detect_fits [runs]
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "Scenes.hpp"

namespace {

double secondsPerSearch(std::vector<uint8_t> const& px, int w, int h, int runs, std::string& answer) {
    double total = 0;
    for (int i = 0; i < runs; ++i) {
        auto t0 = std::chrono::steady_clock::now();
        char* text = ql_mvp_candidates_json_with_epoch(px.data(), w, h, nullptr, nullptr, nullptr, 0, 0, 0, 0,
                                                       INFINITY, ql_mvp_cancel_epoch());
        total += std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
        answer = text ? text : "<null>";
        ql_free(text);
    }
    return total / runs;
}

// The answer without its timing member, for comparing two runs.
std::string withoutElapsed(std::string s) {
    size_t at = s.find("\"elapsed_ms\":");
    if (at != std::string::npos) s.erase(at, s.find(',', at) - at);
    return s;
}

}  // namespace

int main(int argc, char** argv) {
    int runs = argc > 1 ? std::max(1, std::atoi(argv[1])) : 2;
    unsetenv("QUILLORY_DETECT_MAX");
    scenes::Scene flat = scenes::phone(24, 4);
    struct Photo { char const* name; cv::Mat bgr; } const photos[] = {
        {"axis-aligned", flat.bgr}, {"perspective", scenes::perspective(flat).bgr}};
    std::printf("starting fits without the model, no budget, 4000 x 3000 photos, %d run(s) each (goal < 3 s)\n", runs);
    for (auto const& photo : photos) {
        std::vector<uint8_t> px = scenes::rgba(photo.bgr);
        std::string parallelAnswer, sequentialAnswer;
        unsetenv("QL_DETECT_THREADS");
        secondsPerSearch(px, photo.bgr.cols, photo.bgr.rows, 1, parallelAnswer);  // warm the pass threads
        double parallel = secondsPerSearch(px, photo.bgr.cols, photo.bgr.rows, runs, parallelAnswer);
        setenv("QL_DETECT_THREADS", "1", 1);
        double sequential = secondsPerSearch(px, photo.bgr.cols, photo.bgr.rows, runs, sequentialAnswer);
        unsetenv("QL_DETECT_THREADS");
        bool same = withoutElapsed(parallelAnswer) == withoutElapsed(sequentialAnswer);
        std::printf("%-13s all threads %.3f s (%s)   one pass thread %.3f s   ratio %.2fx   %s, %s\n", photo.name,
                    parallel, parallel < 3 ? "meets the goal" : "MISSES THE GOAL", sequential, sequential / parallel,
                    same ? "same answer" : "ANSWERS DIFFER",
                    parallelAnswer.find("\"found\":true") != std::string::npos ? "found" : "not found");
    }
    return 0;
}
