// Test entry point. Takes the C library's locale from the environment, as the GTK application does,
// so that number formatting and parsing are exercised under the locale the tests run in
// (tools/test runs them under a comma-decimal locale).
#include <clocale>

#include <gtest/gtest.h>

int main(int argc, char** argv) {
    std::setlocale(LC_ALL, "");
    ::testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
