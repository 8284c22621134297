// Times one-shot screen detection (ql_detect_json) on synthetic 12-megapixel photos (4000 × 3000,
// worked on at the default cap of 2400): the band passes on all available threads against the
// same detection with one pass thread. Usage: bench_detect_oneshot [runs]
#include "DetectBench.hpp"

int main(int argc, char** argv) {
    return detectbench::run(
        argc, argv,
        [](std::vector<uint8_t> const& px, int w, int h) { return ql_detect_json(px.data(), w, h, 0, 0, 0); },
        {"one-shot detection", "\"corners\""});
}
