// The shared run of the detection benchmarks: each synthetic 4000 × 3000 photo searched with the
// passes on all available threads and again with one pass thread, with both answers compared.
#pragma once

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <string>
#include <vector>

#include "Scenes.hpp"

namespace detectbench {

// search: one call of the library on RGBA pixels, returning its text (freed here with ql_free).
using Search = std::function<char*(std::vector<uint8_t> const& px, int w, int h)>;

inline double secondsPerSearch(Search const& search, std::vector<uint8_t> const& px, int w, int h, int runs,
                               std::string& answer) {
    double total = 0;
    for (int i = 0; i < runs; ++i) {
        auto t0 = std::chrono::steady_clock::now();
        char* text = search(px, w, h);
        total += std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
        answer = text ? text : "<null>";
        ql_free(text);
    }
    return total / runs;
}

struct Options {
    const char* title;
    const char* foundMarker;                                // text present in an answer that found a screen
    double goalSeconds = 0;                                 // 0: no goal printed
    std::function<std::string(std::string)> comparable = [](std::string s) { return s; };
};

inline int run(int argc, char** argv, Search const& search, Options const& o) {
    int runs = argc > 1 ? std::max(1, std::atoi(argv[1])) : 2;
    unsetenv("QUILLORY_DETECT_MAX");
    scenes::Scene flat = scenes::phone(24, 4);
    struct Photo { char const* name; cv::Mat bgr; } const photos[] = {
        {"axis-aligned", flat.bgr}, {"perspective", scenes::perspective(flat).bgr}};
    std::printf("%s, 4000 x 3000 photos, %d run(s) each", o.title, runs);
    if (o.goalSeconds > 0) std::printf(" (goal < %g s)", o.goalSeconds);
    std::printf("\n");
    for (auto const& photo : photos) {
        std::vector<uint8_t> px = scenes::rgba(photo.bgr);
        std::string parallelAnswer, sequentialAnswer;
        const int w = photo.bgr.cols, h = photo.bgr.rows;
        unsetenv("QL_DETECT_THREADS");
        secondsPerSearch(search, px, w, h, 1, parallelAnswer);   // warm the pass threads
        double parallel = secondsPerSearch(search, px, w, h, runs, parallelAnswer);
        setenv("QL_DETECT_THREADS", "1", 1);
        double sequential = secondsPerSearch(search, px, w, h, runs, sequentialAnswer);
        unsetenv("QL_DETECT_THREADS");
        bool same = o.comparable(parallelAnswer) == o.comparable(sequentialAnswer);
        std::printf("%-13s all threads %.3f s", photo.name, parallel);
        if (o.goalSeconds > 0) std::printf(" (%s)", parallel < o.goalSeconds ? "meets the goal" : "MISSES THE GOAL");
        std::printf("   one pass thread %.3f s   ratio %.2fx   %s, %s\n", sequential, sequential / parallel,
                    same ? "same answer" : "ANSWERS DIFFER",
                    parallelAnswer.find(o.foundMarker) != std::string::npos ? "found" : "not found");
    }
    return 0;
}

}  // namespace detectbench
