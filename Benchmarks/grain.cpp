// Times the per-plan CPU work of a 12-megapixel still: the grain field over a large screen window
// and a smoothed-corner mask of a large screen picture. Prints milliseconds; not a test.
#include <chrono>
#include <cstdio>

#include "QLCore/Compositing/Grade.hpp"
#include "QLCore/Compositing/Masks.hpp"

using namespace qlcore;

template <class F>
static double millis(F&& f) {
    const auto t0 = std::chrono::steady_clock::now();
    f();
    return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count();
}

int main() {
    const std::int64_t pw = 4000, ph = 3000;
    // A screen covering the middle of the photo, the render window a little larger.
    MaskView mask{800, 400, 2400, 2200, std::vector<float>(std::size_t(2400) * 2200, 255.0f)};
    const Win win{797, 397, 2407, 2207};
    std::size_t sink = 0;
    for (int run = 0; run < 3; ++run) {
        const double ms = millis([&] { sink += grainField(mask, pw, ph, win, 1.3)->size(); });
        std::printf("grain field, %lld x %lld photo, %lld x %lld window: %.1f ms\n", (long long)pw, (long long)ph,
                    (long long)win.w, (long long)win.h, ms);
    }
    const Win whole{0, 0, pw, ph};
    MaskView all{0, 0, pw, ph, std::vector<float>(std::size_t(pw * ph), 255.0f)};
    std::printf("grain field, whole 12 MP photo as window: %.1f ms\n",
                millis([&] { sink += grainField(all, pw, ph, whole, 1.3)->size(); }));
    std::printf("smoothed mask 3000 x 4000, radius 400: %.1f ms\n",
                millis([&] { sink += roundedMask(3000, 4000, 400, 0.6).size(); }));
    std::printf("smoothed mask 16384 x 16384, radius 8192 (4x corner): %.1f ms\n",
                millis([&] { sink += roundedMask(16384, 16384, 8192, 0.6).size(); }));
    return sink == 0;
}
