/*
 * Checks the exact text that J values serialise to. Values are built from scalars, or filled
 * through set and the arr vector, then the output of dump is compared whole, so number format,
 * escapes and member order are all fixed here.
 */
#include <cmath>
#include <limits>

#include <gtest/gtest.h>

#include "detect/Json.hpp"

using ql::J;

// The fewest digits that restore the double also decide the notation: 100 needs one digit and
// becomes 1e+02, while 1234 needs four and stays plain. JSON has no NaN or infinity, so both
// become null.
TEST(DetectJson, NumbersTakeTheShortestExactGeneralForm) {
    struct Case { double v; char const* text; } const cases[] = {
        {100.0, "1e+02"}, {2400, "2.4e+03"}, {640, "6.4e+02"}, {10, "1e+01"}, {1234, "1234"}, {3, "3"},
        {0.0, "0"}, {-0.0, "-0"}, {123.4, "123.4"}, {0.5, "0.5"}, {1.0 / 3, "0.3333333333333333"},
        {0.0001, "0.0001"}, {0.00001, "1e-05"}, {0.1 + 0.2, "0.30000000000000004"}, {-2.5e-300, "-2.5e-300"},
        {std::nan(""), "null"}, {std::numeric_limits<double>::infinity(), "null"},
        {-std::numeric_limits<double>::infinity(), "null"},
    };
    for (auto const& c : cases) EXPECT_EQ(J(c.v).dump(), c.text) << c.v;
}

TEST(DetectJson, StringsEscapeOnlyWhatJsonNeeds) {
    EXPECT_EQ(J("a\tb\rc\nd").dump(), "\"a\\u0009b\\u000dc\\nd\"");
    EXPECT_EQ(J("q\"b\\s/").dump(), "\"q\\\"b\\\\s/\"");
    EXPECT_EQ(J(std::string("\x01\x1f\x7f", 3)).dump(), "\"\\u0001\\u001f\x7f\"");
    // The explicit length keeps the embedded NUL, at which a plain literal would end.
    EXPECT_EQ(J(std::string("nul\0x", 5)).dump(), "\"nul\\u0000x\"");
    EXPECT_EQ(J("a — b").dump(), "\"a — b\"");  // raw UTF-8 bytes
    J o = J::object();
    o.set("k\"ey", 1);
    EXPECT_EQ(o.dump(), "{\"k\\\"ey\":1}");
}

TEST(DetectJson, ContainersAndSet) {
    J o = J::object();
    o.set("a", J::array()).set("b", J::object());
    EXPECT_EQ(o.dump(), "{\"a\":[],\"b\":{}}");
    o.set("n", 1).set("s", "x").set("t", true).set("z", nullptr);
    J inner = J::object();
    inner.set("x", false);
    o.set("n", std::move(inner));  // replaced in place, keeps its position
    o.set("a", 2.5);
    EXPECT_EQ(o.dump(), "{\"a\":2.5,\"b\":{},\"n\":{\"x\":false},\"s\":\"x\",\"t\":true,\"z\":null}");
    J arr = J::array();
    arr.arr.push_back(o);
    arr.arr.emplace_back(7);
    EXPECT_EQ(arr.dump(), "[" + o.dump() + ",7]");
    std::string appended = "x";
    J(5).write(appended);
    EXPECT_EQ(appended, "x5");
    J moved = std::move(o);
    // A moved-from value must read as null, not as an object without its contents.
    EXPECT_EQ(o.type, 0);
    EXPECT_EQ(o.dump(), "null");
}
