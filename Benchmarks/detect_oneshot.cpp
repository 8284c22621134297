// Times one-shot screen detection (ql_detect_json) on synthetic 12-megapixel photos (4000 × 3000,
// worked on at the default cap of 2400): the band passes on all available threads against the
// same detection with one pass thread. Usage: bench_detect_oneshot [runs]
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "Scenes.hpp"

namespace {

double secondsPerDetection(std::vector<uint8_t> const& px, int w, int h, int runs, std::string& answer) {
    double total = 0;
    for (int i = 0; i < runs; ++i) {
        auto t0 = std::chrono::steady_clock::now();
        char* text = ql_detect_json(px.data(), w, h, 0, 0, 0);
        total += std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
        answer = text ? text : "<null>";
        ql_free(text);
    }
    return total / runs;
}

}  // namespace

int main(int argc, char** argv) {
    int runs = argc > 1 ? std::max(1, std::atoi(argv[1])) : 2;
    unsetenv("QUILLORY_DETECT_MAX");
    scenes::Scene flat = scenes::phone(24, 4);
    struct Photo { char const* name; cv::Mat bgr; } const photos[] = {
        {"axis-aligned", flat.bgr}, {"perspective", scenes::perspective(flat).bgr}};
    std::printf("one-shot detection, 4000 x 3000 photos, %d run(s) each\n", runs);
    for (auto const& photo : photos) {
        std::vector<uint8_t> px = scenes::rgba(photo.bgr);
        std::string parallelAnswer, sequentialAnswer;
        unsetenv("QL_DETECT_THREADS");
        secondsPerDetection(px, photo.bgr.cols, photo.bgr.rows, 1, parallelAnswer);  // warm the pass threads
        double parallel = secondsPerDetection(px, photo.bgr.cols, photo.bgr.rows, runs, parallelAnswer);
        setenv("QL_DETECT_THREADS", "1", 1);
        double sequential = secondsPerDetection(px, photo.bgr.cols, photo.bgr.rows, runs, sequentialAnswer);
        unsetenv("QL_DETECT_THREADS");
        std::printf("%-13s all threads %.3f s   one pass thread %.3f s   ratio %.2fx   %s, %s\n", photo.name, parallel,
                    sequential, sequential / parallel, parallelAnswer == sequentialAnswer ? "same answer" : "ANSWERS DIFFER",
                    parallelAnswer.find("\"corners\"") != std::string::npos ? "found" : "not found");
    }
    return 0;
}
