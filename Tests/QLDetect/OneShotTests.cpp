#include <gtest/gtest.h>

#include "Scenes.hpp"

TEST(DetectOneShot, Explore) {
    auto s = scenes::phone();
    std::printf("%s\n", scenes::detect(s.bgr).c_str());
    auto n = scenes::notchedPhone();
    std::printf("%s\n", scenes::detect(n.bgr).c_str());
    auto m = scenes::notchedPhone(false);
    std::printf("%s\n", scenes::detect(m.bgr).c_str());
}
