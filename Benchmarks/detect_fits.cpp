// Times starting fits (ql_mvp_candidates_json_with_epoch) without the line-segment model and with
// no time budget, on synthetic 12-megapixel photos (4000 × 3000): the passes on all available
// threads against the same search with one pass thread. The goal is under 3 s on 8 cores.
// Usage: bench_detect_fits [runs]
#include <cmath>

#include "DetectBench.hpp"

int main(int argc, char** argv) {
    detectbench::Options options{"starting fits without the model, no budget", "\"found\":true", 3};
    // The answer without its timing member, for comparing two runs.
    options.comparable = [](std::string s) {
        size_t at = s.find("\"elapsed_ms\":");
        if (at != std::string::npos) s.erase(at, s.find(',', at) - at);
        return s;
    };
    return detectbench::run(
        argc, argv,
        [](std::vector<uint8_t> const& px, int w, int h) {
            return ql_mvp_candidates_json_with_epoch(px.data(), w, h, nullptr, nullptr, nullptr, 0, 0, 0, 0, INFINITY,
                                                     ql_mvp_cancel_epoch());
        },
        options);
}
