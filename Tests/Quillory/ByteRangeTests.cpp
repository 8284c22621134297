/*
 * Checks how a Range header becomes first and last byte, both inclusive, and a flag for a partial
 * answer, with odd headers giving either the whole file or a lenient reading.
 */
#include <gtest/gtest.h>

#include "Quillory/ByteRange.hpp"

using quillory::ByteRange;
using quillory::parseByteRange;

TEST(ByteRange, HeaderFormsOnAThousandByteFile) {
    struct Case {
        const char* header;   // nullptr: no header
        ByteRange expected;
    };
    // A suffix counts from the end: "-100" starts at 1000 - 100 = 900. An unreadable first number
    // also selects that form, so "x-5" means the last five bytes, from 995.
    const ByteRange whole{0, 999, false};
    const Case cases[] = {
        {nullptr, whole},
        {"bytes=0-99", {0, 99, true}},
        {"bytes=500-", {500, 999, true}},
        {"bytes=-100", {900, 999, true}},
        {"bytes=-2000", {0, 999, true}},
        {"bytes=990-2000", {990, 999, true}},
        {"bytes=1000-", whole},
        {"bytes=5-3", whole},
        {"bytes=0-1,5-6", whole},
        {"bytes=x-5", {995, 999, true}},
        {"bytes=5-x", {5, 999, true}},
        {"bytes=-", {0, 999, true}},
        {"bytes=-x", {0, 999, true}},
        {"bytes=1-2-3", whole},
        {"items=0-5", whole},
        {"Bytes=0-5", whole},
        {"bytes=+5-+9", {5, 9, true}},
        {"bytes= 5-9", {991, 999, true}},   // a blank makes the first piece unparsable: suffix form
        {"bytes=99999999999999999999-", {0, 999, true}},
        {"bytes=0-99999999999999999999", {0, 999, true}},
    };
    for (const auto& c : cases) {
        // A string_view must not be built from a null pointer, so a missing header becomes
        // nullopt.
        auto header = c.header ? std::optional<std::string_view>(c.header) : std::nullopt;
        EXPECT_EQ(parseByteRange(header, 1000), c.expected) << (c.header ? c.header : "(none)");
    }
}

TEST(ByteRange, EmptyFileIsWholeAndEmpty) {
    auto range = parseByteRange(std::string_view("bytes=0-"), 0);
    EXPECT_FALSE(range.partial);
    EXPECT_EQ(range.length(), 0);
}
