/*
 * Checks how a URL is cut into host, path and query, and how a query becomes a map of values. The
 * path comes back percent-decoded while the query stays encoded, because decoding it early would
 * blur its separators; firstQueryValues decodes after splitting.
 */
#include <gtest/gtest.h>

#include "QLCore/Support/URL.hpp"

using namespace qlcore;

TEST(URLSplit, PathsAndQueries) {
    struct Case {
        const char* text;
        const char* path;
        const char* query;   // nullptr: no "?"
        const char* host;    // nullptr: no authority
    };
    const Case cases[] = {
        {"ql://app/", "/", nullptr, "app"},
        {"ql://app", "", nullptr, "app"},
        {"ql://app/file?path=%2Ftmp%2Fa%20b.png", "/file", "path=%2Ftmp%2Fa%20b.png", "app"},
        {"ql://app/api/a%20b", "/api/a b", nullptr, "app"},
        {"ql://app/js/app.js#top", "/js/app.js", nullptr, "app"},
        {"ql://other:8080/x?", "/x", "", "other"},
        {"quillory://user@figma/cb", "/cb", nullptr, "figma"},
        {"quillory:figma", "figma", nullptr, nullptr},
        {"/api/job?id=a&id=b", "/api/job", "id=a&id=b", nullptr},
    };
    for (const auto& c : cases) {
        auto parts = url::split(c.text);
        ASSERT_TRUE(parts) << c.text;
        EXPECT_EQ(parts->path, c.path) << c.text;
        EXPECT_EQ(parts->query.has_value(), c.query != nullptr) << c.text;
        // The presence check above does not end the test, so both sides are tested before either
        // is read. An empty query ("/x?") differs from none.
        if (c.query && parts->query) {
            EXPECT_EQ(*parts->query, c.query) << c.text;
        }
        EXPECT_EQ(parts->host.has_value(), c.host != nullptr) << c.text;
        if (c.host && parts->host) {
            EXPECT_EQ(*parts->host, c.host) << c.text;
        }
    }
    // Refused: a raw space, broken percent escapes, bytes outside ASCII, and braces.
    for (const char* bad : {"ql://app/a b", "ql://app/%zz", "ql://app/%4", "ql://app/\xc3\xa9", "ql://app/{x}"})
        EXPECT_FALSE(url::split(bad)) << bad;
}

TEST(URLSplit, QueryItemsFirstOccurrenceWins) {
    auto values = url::firstQueryValues("path=a&path=b&flag&x=1%2B1&y=a+b&&z=");
    EXPECT_EQ(values["path"], "a");
    EXPECT_EQ(values["flag"], "");
    EXPECT_EQ(values["x"], "1+1");
    EXPECT_EQ(values["y"], "a+b");
    EXPECT_EQ(values["z"], "");
    // The empty piece in "&&" adds no entry, and "path" counts once: path, flag, x, y, z.
    EXPECT_EQ(values.size(), 5u);
}
