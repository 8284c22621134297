/*
 * Checks the pure rules that decide what the web view may load, how page messages become requests,
 * and which content types, ports and window sizes are used. Each test feeds literal inputs to free
 * functions and compares the results, so no window or server is started and no state passes
 * between tests. Functions that can refuse their input return an empty optional, which is tested
 * before the value is read.
 */
#include <gtest/gtest.h>

#include "Quillory/WebHostRules.hpp"

using namespace quillory;

TEST(NavigationPolicy, SchemesDecideExactly) {
    struct Case {
        const char* uri;
        Navigation expected;
    };
    const Case cases[] = {
        {nullptr, Navigation::cancel},
        {"", Navigation::cancel},
        {"ql://app/", Navigation::allow},
        {"ql://app/js/app.js", Navigation::allow},
        {"about:blank", Navigation::allow},
        {"blob:ql://app/1234", Navigation::allow},
        {"https://example.com/", Navigation::openOutside},
        {"http://example.com/", Navigation::openOutside},
        {"mailto:someone@example.com", Navigation::openOutside},
        {"file:///etc/passwd", Navigation::cancel},
        {"data:text/html,hi", Navigation::cancel},
        {"javascript:alert(1)", Navigation::cancel},
        {"HTTPS://example.com/", Navigation::cancel},   // scheme names compare exactly
        {"/relative/path", Navigation::cancel},
    };
    // Expectations here don't stop the loop, so one run reports each wrong case by its URI; the
    // null entry has no text to print and gets a label.
    for (const auto& c : cases) EXPECT_EQ(navigationPolicy(c.uri), c.expected) << (c.uri ? c.uri : "(none)");

    EXPECT_TRUE(opensOutsideFromNewWindow("http://example.com/"));
    EXPECT_TRUE(opensOutsideFromNewWindow("https://example.com/"));
    // A new window is stricter than navigation: a mailto address gives openOutside above but is
    // refused here.
    for (const char* uri : {"ql://app/", "mailto:a@b.c", "about:blank"}) EXPECT_FALSE(opensOutsideFromNewWindow(uri)) << uri;
}

TEST(BridgeMessage, ShapeMethodBodyAndRouteSplitting) {
    using nlohmann::json;
    // A message without a path string is refused whole, whether it isn't an object, lacks the path
    // or holds a number there.
    for (const json& bad : {json("text"), json(5), json::array({"/api/state"}), json{{"path", 5}},
                            json{{"method", "GET"}}, json(nullptr)})
        EXPECT_FALSE(decodeBridgeMessage(bad)) << bad.dump();

    auto plain = decodeBridgeMessage({{"path", "/api/state"}});
    ASSERT_TRUE(plain);
    EXPECT_EQ(plain->method, "GET");
    EXPECT_EQ(plain->route, "/api/state");
    EXPECT_TRUE(plain->query.empty());
    EXPECT_FALSE(plain->body);

    // When a query key repeats, the first value wins: id=a&id=b leaves only id = a.
    auto job = decodeBridgeMessage({{"path", "/api/job?id=a&id=b"}, {"method", "POST"}, {"body", "{}"}});
    ASSERT_TRUE(job);
    EXPECT_EQ(job->method, "POST");
    EXPECT_EQ(job->route, "/api/job");
    EXPECT_EQ(job->query, (qlcore::Query{{"id", "a"}}));
    EXPECT_EQ(job->body, "{}");

    // Only a bad path refuses the message. A method of the wrong type falls back to GET, a body
    // that isn't a string is dropped, and %20 in the path is decoded to a space.
    auto odd = decodeBridgeMessage({{"path", "/api/a%20b"}, {"method", 7}, {"body", json::object()}});
    ASSERT_TRUE(odd);
    EXPECT_EQ(odd->method, "GET");
    EXPECT_EQ(odd->route, "/api/a b");
    EXPECT_FALSE(odd->body);

    // Text that is not a URL stays the route as given, without a query.
    auto unsplit = decodeBridgeMessage({{"path", "/api/a b?x=1"}});
    ASSERT_TRUE(unsplit);
    EXPECT_EQ(unsplit->route, "/api/a b?x=1");
    EXPECT_TRUE(unsplit->query.empty());
}

TEST(WebHostRules, ContentTypesPortsAndWindowSize) {
    EXPECT_EQ(mimeType("/w/index.html"), "text/html; charset=utf-8");
    // The extension matches in any letter case.
    EXPECT_EQ(mimeType("/w/js/APP.JS"), "text/javascript");
    EXPECT_EQ(mimeType("a.css"), "text/css");
    EXPECT_EQ(mimeType("f.woff2"), "font/woff2");
    EXPECT_EQ(mimeType("m.json"), "application/json");
    EXPECT_EQ(mimeType("photo.png"), "image/png");
    EXPECT_EQ(mimeType("clip.mp4"), "video/mp4");
    EXPECT_EQ(mimeType("noextension"), "application/octet-stream");
    EXPECT_EQ(mimeType("x.qlunknownext"), "application/octet-stream");

    EXPECT_EQ(automationPort("8123"), 8123);
    EXPECT_EQ(automationPort("65535"), 65535);
    // Zero is a valid result, distinct from no result, so callers must test the optional and not
    // the number.
    EXPECT_EQ(automationPort("0"), 0);
    EXPECT_EQ(automationPort("+80"), 80);
    // The whole text must be a decimal number up to 65535: surrounding spaces, a minus sign, a hex
    // prefix or 65536 give nothing.
    for (const char* bad : {"70000", "-1", "word", "", " 80", "80 ", "65536", "0x50"})
        EXPECT_FALSE(automationPort(bad)) << bad;
    EXPECT_FALSE(automationPort(nullptr));

    // Nine tenths of the screen, with the width capped at 1600: 1920 * 0.9 = 1728 becomes 1600,
    // while 1055 * 0.9 = 949.5 stands.
    auto big = initialContentSize(Size{1920, 1055});
    EXPECT_DOUBLE_EQ(big.width, 1600);
    EXPECT_DOUBLE_EQ(big.height, 949.5);
    auto small = initialContentSize(Size{1280, 775});
    EXPECT_DOUBLE_EQ(small.width, 1152);
    EXPECT_DOUBLE_EQ(small.height, 697.5);
    // With no screen size known, a fixed 1296 by 810 is used.
    auto none = initialContentSize(std::nullopt);
    EXPECT_DOUBLE_EQ(none.width, 1296);
    EXPECT_DOUBLE_EQ(none.height, 810);
}
