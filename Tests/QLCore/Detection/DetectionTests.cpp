/*
 * Runs screen detection and automatic fitting on drawn scenes and compares the JSON answers or
 * error texts. A scene goes from a BGR matrix through photo into detectScreen or
 * detectStartingFits; the functions that shape the library's text are also fed hand-written JSON,
 * to reach answers no scene here gives. The model and the runtime library are chosen through
 * environment variables that EnvScope sets for the length of a scope. Those variables, the bundle
 * root and the cancellation counter are shared by the whole process, so tests that change settings
 * put them back or compare relative values.
 */
#include <unistd.h>

#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <limits>
#include <optional>
#include <string>

#include <gtest/gtest.h>

#include "QLCore/Detection/Detection.hpp"
#include "QLCore/Support/Bundle.hpp"
#include "QLDetect/Scenes.hpp"
#include "QLDetect/runtime/StandIn.hpp"
#include "Support/EnvScope.hpp"

using qlcore::QLError;
using nlohmann::json;

namespace {

// OpenCV scenes are in BGR order and are turned to RGBA first. The columns are the width and the
// rows the height.
qlcore::RGBAImage photo(const cv::Mat& bgr) {
    return qlcore::RGBAImage(bgr.cols, bgr.rows, scenes::rgba(bgr), qlcore::sRGB());
}

// Catches QLError alone, so another exception, such as a JSON parse error, leaves the function and
// fails the test. The text for no exception is one that no expected message equals.
template <class F>
std::string thrown(F&& f) {
    try {
        f();
    } catch (const QLError& e) {
        return e.errorDescription();
    }
    return "<nothing thrown>";
}

}  // namespace

TEST(DetectScreen, ClickOutsideThePhotoIsRefused) {
    qlcore::RGBAImage p = photo(scenes::phone().bgr);   // 1000 × 750
    double nan = std::numeric_limits<double>::quiet_NaN();
    // The photo covers 0 up to, but not including, its width and height, so 1000 and 750 are
    // already outside. NaN is listed because each ordering comparison with it is false, and a test
    // such as x < 0 || x >= width would let it in.
    for (auto [x, y] : {std::pair{1000.0, 10.0}, std::pair{10.0, -0.5}, std::pair{10.0, 750.0}, std::pair{nan, 10.0},
                        std::pair{10.0, nan}}) {
        EXPECT_EQ(thrown([&] { qlcore::detectScreen(p, std::pair{x, y}); }), "the click is outside the photograph")
            << x << ", " << y;
    }
}

TEST(DetectScreen, FoundScreenGetsTheApplicationKeys) {
    scenes::Scene s = scenes::phone();
    json r = qlcore::detectScreen(photo(s.bgr), std::nullopt);
    EXPECT_EQ(r["found"], true);
    EXPECT_EQ(r["method"], "tone");
    EXPECT_EQ(r["confidence"], "corroborated");   // tone and edge agree on this scene
    EXPECT_EQ(r["type_guess"], "tablet");         // 410 / 300 = 1.37
    EXPECT_EQ(r["engine"], "tessel-detect (qldetect-opencv)");
    // The library wraps its answer in "result"; the reply has those members at the top level
    // without the wrapper.
    EXPECT_FALSE(r.contains("result"));
    // A click at the corner pixel (0, 0) is inside the photo.
    EXPECT_NO_THROW(qlcore::detectScreen(photo(s.bgr), std::pair{0.0, 0.0}));
}

TEST(DetectScreen, VisibleNotchAnswerIsUnconfirmed) {
    json r = qlcore::detectScreen(photo(scenes::notchedPhone().bgr), std::nullopt);
    EXPECT_EQ(r["found"], true);
    // A screen can be found and still be unconfirmed: confidence is separate from found.
    EXPECT_EQ(r["method"], "notch-edge");
    EXPECT_EQ(r["confidence"], "unconfirmed");
    EXPECT_EQ(r["type_guess"], "tablet");   // 760 / 560 = 1.36
}

TEST(DetectScreen, NothingFoundAndAbstained) {
    // An even grey has no difference in tone and no edge, which leaves both detectors without a
    // candidate.
    cv::Mat grey(300, 400, CV_8UC3, cv::Scalar(128, 128, 128));
    EXPECT_EQ(qlcore::detectScreen(photo(grey), std::nullopt),
              json({{"found", false},
                    {"clicked", false},
                    {"message", "Neither detector could find a screen here (nothing separable by tone, no "
                                "screen-shaped boundary). Place the four corners by hand."}}));
    // The same picture with a click gets different advice, because the user can then try another
    // point.
    EXPECT_EQ(qlcore::detectScreen(photo(grey), std::pair{200.0, 150.0}),
              json({{"found", false},
                    {"clicked", true},
                    {"message", "Nothing screen-shaped was found around that point — try clicking nearer the "
                                "middle of the screen."}}));
    // The dented screen's refined outline leaves this click outside: the library abstains.
    json r = qlcore::detectScreen(photo(scenes::dentedPhone().bgr), std::pair{640.0, 375.0});
    // An abstention has just found, abstained, message and inspect, so no method or confidence can
    // make it look like a result.
    EXPECT_EQ(r.size(), 4u) << r;
    EXPECT_EQ(r["found"], false);
    EXPECT_EQ(r["abstained"], true);
    EXPECT_EQ(r["message"], "The suggested outline moved away from your click. Try nearer the middle of the screen "
                            "or adjust the edges manually.");
    // The outline that was turned down still comes along, with its four corners, for the user to
    // look at.
    EXPECT_EQ(r["inspect"].size(), 4u);
}

TEST(DetectScreen, LibraryErrorsAndUnreadableAnswers) {
    qlcore::RGBAImage empty;   // zero width: the library answers its error object
    std::string message = thrown([&] { qlcore::detectScreen(empty, std::nullopt); });
    EXPECT_EQ(message.rfind("detection failed: ", 0), 0u) << message;
    // The prefix is 18 characters long, so a longer message proves that the library's own reason
    // follows it.
    EXPECT_GT(message.size(), 18u);

    EXPECT_EQ(thrown([] { qlcore::screenAnswer(nullptr, false); }), "detection returned nothing readable");
    // Valid JSON that is not an object counts as unreadable, just like no text at all.
    EXPECT_EQ(thrown([] { qlcore::screenAnswer("[1]", false); }), "detection returned nothing readable");
    // Text that breaks off gives the parser's own exception and not a QLError, so thrown cannot be
    // used here.
    EXPECT_THROW(qlcore::screenAnswer("{\"result\":", false), json::parse_error);
    EXPECT_EQ(thrown([] { qlcore::startingFitsAnswer(nullptr); }), "automatic fitting returned nothing readable");
    EXPECT_EQ(thrown([] { qlcore::startingFitsAnswer("\"x\""); }), "automatic fitting returned nothing readable");
    // When both members are present, the plain error is the one reported.
    EXPECT_EQ(thrown([] { qlcore::startingFitsAnswer("{\"runtime_error\":\"a\",\"error\":\"b\"}"); }), "b");
    EXPECT_THROW(qlcore::startingFitsAnswer("{"), json::parse_error);
    // An "error" that is not text is no error.
    EXPECT_EQ(qlcore::startingFitsAnswer("{\"error\":3,\"found\":false}"), json({{"error", 3}, {"found", false}}));
    // A null error is no error, and a null result means that nothing was found.
    EXPECT_EQ(qlcore::screenAnswer("{\"error\":null,\"result\":null}", false)["found"], false);
}

TEST(DetectScreen, AnswerShaping) {
    struct Case {
        std::string result;
        json expected;   // members checked in the reply (null: must be absent)
    };
    // The sides are 1000 and 2000, a ratio of 2, which is tall enough for a phone.
    const char* four = "[[0,0],[1000,0],[1000,2000],[0,2000]]";
    // Wraps a result as the library does and puts "other" beside it, which must not reach the
    // reply.
    auto text = [](std::string result) { return "{\"result\":" + result + ",\"other\":1}"; };
    // Flags count only as real booleans: "yes" does not abstain, and neither "true" nor 1
    // corroborates. A missing reason becomes empty text, while a reason of 7 is passed on as it
    // is. Four equal corners have no size, so the guess is null.
    Case cases[] = {
        {"{\"abstained\":true}", {{"message", ""}, {"inspect", json(nullptr)}, {"abstained", true}}},
        {"{\"abstained\":true,\"abstain_reason\":7,\"corners\":[1]}", {{"message", 7}, {"inspect", {1}}}},
        {"{\"abstained\":\"yes\",\"agreement\":{\"agree\":\"true\"}}", {{"found", true}, {"confidence", "unconfirmed"}}},
        {"{\"agreement\":{\"agree\":1}}", {{"confidence", "unconfirmed"}}},
        {"{\"agreement\":true}", {{"confidence", "unconfirmed"}}},
        {"{\"agreement\":{\"agree\":true}}", {{"confidence", "corroborated"}}},
        {std::string("{\"corners\":") + four + "}", {{"type_guess", "phone"}}},
        {"{\"corners\":[[5,5],[5,5],[5,5],[5,5]]}", {{"type_guess", json(nullptr)}}},
    };
    for (const Case& c : cases) {
        json r = qlcore::screenAnswer(text(c.result).c_str(), false);
        // Indexing adds a null for a key that is not there, so an expected null accepts both a
        // missing member and one that is null.
        for (auto& [key, value] : c.expected.items()) EXPECT_EQ(r[key], value) << c.result << " " << key;
        EXPECT_FALSE(r.contains("other")) << c.result;
    }
    // Corners that are not four number pairs give no guess at all.
    for (const char* corners : {"[[0,0],[1,0],[1,1]]", "[[0,0],[1,0],[1,1],[0,\"1\"]]", "[[0,0],[1,0],[1,1],[0]]"}) {
        // Here the key itself has to be missing, which needs contains: indexing could not tell an
        // absent guess from a null one.
        json r = qlcore::screenAnswer(text(std::string("{\"corners\":") + corners + "}").c_str(), false);
        EXPECT_FALSE(r.contains("type_guess")) << corners;
    }
}

TEST(GuessType, RatioThresholds) {
    // The corners go round from the top left by way of the top right and bottom right, so
    // neighbours in the list share a side.
    auto rect = [](double w, double h) {
        return std::array<std::array<double, 2>, 4>{{{0, 0}, {w, 0}, {w, h}, {0, h}}};
    };
    // The ratio is height over width. 1.601 is a phone but exactly 1.6 a tablet; 1.101 is a tablet
    // but exactly 1.1 a laptop, so each limit belongs to the flatter type. A side of zero length
    // gives no guess.
    struct Case {
        double w, h;
        std::optional<std::string> guess;
    } cases[] = {
        {1000, 2000, "phone"}, {1000, 1601, "phone"}, {1000, 1600, "tablet"}, {1000, 1101, "tablet"},
        {1000, 1100, "laptop"}, {500, 500, "laptop"}, {1000, 500, "desktop"}, {1000, 200, "desktop"},
        {0, 0, std::nullopt}, {1000, 0, std::nullopt},
    };
    for (const Case& c : cases) EXPECT_EQ(qlcore::guessType(rect(c.w, c.h)), c.guess) << c.w << " × " << c.h;
    // The sides are averaged: a trapezoid with top 800 and bottom 1200 is 1000 wide.
    EXPECT_EQ(qlcore::guessType({{{100, 0}, {900, 0}, {1200, 1700}, {0, 1700}}}), "phone");
}

TEST(DetectStartingFits, ModelPath) {
    // The process number in the name keeps test runs at the same time out of each other's folder.
    std::filesystem::path dir = std::filesystem::temp_directory_path() / ("ql-bundle-" + std::to_string(getpid()));
    std::filesystem::create_directories(dir);
    qlcore::bundle::setRoot(dir.string());
    {
        // Without an override in the environment, the path is worked out from the bundle root set
        // above.
        EnvScope model("QL_DETECTION_MODEL", nullptr);
        EXPECT_EQ(qlcore::detectionModelPath(), "");   // no resource folder
        std::filesystem::create_directories(dir / "Resources");
        // Just the folder has been created, so the path is given without checking that the model
        // file exists.
        EXPECT_EQ(qlcore::detectionModelPath(), (dir / "Resources/detection/mlsd-512-tiny-fp32.tflite").string());
    }
    // The Resources folder exists by now, yet the variable wins. Empty text is an override too,
    // which is how the next test runs without a model.
    for (const char* value : {"", "/elsewhere/m.tflite"}) {
        EnvScope model("QL_DETECTION_MODEL", value);
        EXPECT_EQ(qlcore::detectionModelPath(), value);
    }
    // The root is reset before the folder goes, so later tests do not look for resources in a
    // deleted place.
    qlcore::bundle::setRoot(std::nullopt);
    std::filesystem::remove_all(dir);
}

TEST(DetectStartingFits, WithoutTheModel) {
    EnvScope model("QL_DETECTION_MODEL", "");
    // The click at x = 500 further down is outside this smaller scene, though it would be inside
    // the default one, which is 1000 wide.
    scenes::Scene s = scenes::phone(24, 0.5);
    json r = qlcore::detectStartingFits(photo(s.bgr), std::nullopt, false);
    // A missing model is reported beside the answer and does not replace it: the classical
    // detector still finds the screen, and detectStartingFits does not throw.
    EXPECT_EQ(r["runtime_error"], "bundled model is unavailable");
    EXPECT_EQ(r["engine"], "ma126-b-mvp-classical-v1");
    EXPECT_EQ(r["found"], true);
    EXPECT_FALSE(r.contains("pool"));
    // The library's own refusals come through unchanged.
    EXPECT_EQ(thrown([&] { qlcore::detectStartingFits(photo(s.bgr), std::pair{500.0, 10.0}, false); }),
              "the click is outside the photograph");
    EXPECT_EQ(thrown([] { qlcore::detectStartingFits(qlcore::RGBAImage(), std::nullopt, false); }),
              "invalid photo dimensions");
}

TEST(DetectStartingFits, WithTheStandInModel) {
    // Both variables must be in place before the call, since one selects the runtime library and
    // the other the model it runs.
    EnvScope lib("QL_LITERT_LIBRARY_PATH", standin::library("full").c_str());
    EnvScope model("QL_DETECTION_MODEL", standin::modelCopy("starting-fits").c_str());
    json r = qlcore::detectStartingFits(photo(scenes::phone(24, 0.5).bgr), std::nullopt, true);
    EXPECT_FALSE(r.contains("runtime_error")) << r;
    // The engine name differs from the classical one in the test above, which shows that the model
    // took part.
    EXPECT_EQ(r["engine"], "ma126-b-mvp-v1");
    EXPECT_TRUE(r["pool"].is_array());
}

// The stand-in cancels automatic fitting while the model runs.
TEST(DetectStartingFits, CancelledDuringTheRun) {
    EnvScope lib("QL_LITERT_LIBRARY_PATH", standin::library("cancel_in_run").c_str());
    std::string modelPath = standin::modelCopy("cancelled");
    EnvScope model("QL_DETECTION_MODEL", modelPath.c_str());
    scenes::Scene s = scenes::phone(24, 0.5);
    std::vector<uint8_t> px = scenes::rgba(s.bgr);
    // Calls the C function directly to see its raw text, which detectStartingFits would turn into
    // an exception.
    char* text = ql_detect_candidates_native(px.data(), s.bgr.cols, s.bgr.rows, modelPath.c_str(), 0, 0, 0, 0, 0);
    ASSERT_NE(text, nullptr);
    EXPECT_STREQ(text, "{\"runtime_error\":\"automatic fitting cancelled\",\"error\":\"automatic fitting cancelled\"}");
    // The text belongs to the caller and has to go back through the library's own release
    // function.
    ql_free(text);
    // The same cancellation seen through the wrapper: the "error" member becomes a QLError, so a
    // cancelled run cannot pass for one that found nothing.
    EXPECT_EQ(thrown([&] { qlcore::detectStartingFits(photo(s.bgr), std::nullopt, false); }),
              "automatic fitting cancelled");
}

TEST(DetectStartingFits, CancelAdvancesTheEpoch) {
    // Other tests in the process may have moved the counter, so the change is checked and not an
    // absolute value.
    uint32_t before = ql_mvp_cancel_epoch();
    qlcore::cancelStartingFits();
    EXPECT_EQ(ql_mvp_cancel_epoch(), before + 1);
}
