/*
 * Pins down the Base64 codec with fixed text and byte pairs and a round trip, where malformed text
 * must give no value at all instead of a partial result.
 */
#include <gtest/gtest.h>

#include "QLCore/Support/Base64.hpp"

namespace {

TEST(Base64, DecodesStrictlyOrNotAtAll) {
    // An empty optional means refused. Empty text is valid and decodes to an empty string, so the
    // two results must stay distinct.
    struct Case {
        const char* text;
        std::optional<std::string> bytes;
    } cases[] = {
        {"", std::string()},
        {"aGVsbG8=", std::string("hello")},
        {"aGVsbA==", std::string("hell")},
        {"aGVs", std::string("hel")},
        {"+/8A", std::string("\xfb\xff\x00", 3)},
        {"aGVsbG8", std::nullopt},      // padding missing
        {"aGVsbA=", std::nullopt},
        {"aGVsbA===", std::nullopt},
        {"aGVs\nbG8=", std::nullopt},   // line break
        {"aGVs bG8=", std::nullopt},
        {"aG=sbG8=", std::nullopt},     // padding inside
        {"aGVsbG8=aGVs", std::nullopt},
        {"-_8A", std::nullopt},         // the URL alphabet is another format
        {"====", std::nullopt},
    };
    for (const auto& c : cases) EXPECT_EQ(qlcore::decodeBase64(c.text), c.bytes) << c.text;
}

TEST(Base64, EncodesWithPaddingAndDecodesBack) {
    EXPECT_EQ(qlcore::encodeBase64(""), "");
    EXPECT_EQ(qlcore::encodeBase64("hell"), "aGVsbA==");
    EXPECT_EQ(qlcore::encodeBase64("hello"), "aGVsbG8=");
    // The explicit length keeps the zero byte, which would otherwise end the string. The 6-bit
    // groups are 62, 63, 60 and 0, so both special characters appear.
    EXPECT_EQ(qlcore::encodeBase64(std::string("\xfb\xff\x00", 3)), "+/8A");
    std::string all;
    for (int i = 0; i < 256; ++i) all += char(i);
    // Lengths 0, 37, 74 up to 222 leave remainders 0, 1 and 2 when divided by 3, which covers each
    // padding form.
    for (std::size_t n = 0; n <= all.size(); n += 37)
        EXPECT_EQ(qlcore::decodeBase64(qlcore::encodeBase64(all.substr(0, n))), all.substr(0, n));
}

}  // namespace
