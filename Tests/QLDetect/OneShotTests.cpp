#include <dlfcn.h>

#include <cstdlib>
#include <limits>
#include <optional>
#include <string>

#include <gtest/gtest.h>

#include "Scenes.hpp"
#include "Support/EnvScope.hpp"

namespace {

// The corners of an answer's "result" (photo pixels), read back from the text.
std::vector<cv::Point2d> corners(std::string const& text) {
    std::vector<cv::Point2d> out;
    size_t at = text.find("\"corners\":[[");
    if (at == std::string::npos) return out;
    char const* p = text.c_str() + at + 12;
    for (int k = 0; k < 4; ++k) {
        char* end;
        double x = std::strtod(p, &end);  // the number text is locale-free; parse under "C" below
        double y = std::strtod(end + 1, &end);
        out.emplace_back(x, y);
        p = end + 3;
    }
    return out;
}

double maxGap(std::vector<cv::Point2d> const& a, std::vector<cv::Point2d> const& b) {
    double m = 0;
    for (size_t k = 0; k < 4; ++k) m = std::max(m, cv::norm(a[k] - b[k]));
    return m;
}

struct CLocale {
    std::string saved = std::setlocale(LC_NUMERIC, nullptr);
    CLocale() { std::setlocale(LC_NUMERIC, "C"); }
    ~CLocale() { std::setlocale(LC_NUMERIC, saved.c_str()); }
};

}  // namespace

// Reviewed once: the tone band 8–15 finds the screen, the edge detector agrees within 0.2 % of
// the diagonal, and the saturation detector's bezel outline is listed under "other".
TEST(DetectOneShot, AxisAlignedSceneGolden) {
    EnvScope cap("QUILLORY_DETECT_MAX", nullptr);
    scenes::Scene s = scenes::phone();
    std::string text = scenes::detect(s.bgr);
    EXPECT_EQ(text,
              "{\"result\":{\"corners\":[[3.5e+02,1.7e+02],[6.5e+02,1.7e+02],[6.5e+02,5.8e+02],[3.5e+02,5.8e+02]],"
              "\"score\":1.18921,\"edge_refined\":true,\"corner_radius\":{\"photo_px\":23.9,\"frac_of_width\":0.0797,"
              "\"per_corner_px\":[23.9,23.9,23.9,23.9],\"confident\":true,\"note\":\"Median of four per-corner "
              "estimates; spread 0%. Good agreement.\"},\"rejected\":[],\"method\":\"tone\",\"band\":[8,15],"
              "\"agreement\":{\"both_found\":true,\"max_corner_gap_frac_of_diagonal\":0.0018,\"agree\":true,"
              "\"agrees_with\":\"edge\",\"note\":\"The tone and edge detectors independently landed on the same quad "
              "— that is real evidence, not one algorithm's opinion.\",\"chosen_because\":\"the tone quad sits inside "
              "the edge quad at 99% of its area — a screen inside a device body\",\"credible_peer_gap\":0.0232},"
              "\"other\":[{\"method\":\"edge\",\"corners\":[[349,169],[651,169],[651,582],[349,582]]},"
              "{\"method\":\"saturation\",\"corners\":[[3.3e+02,1.5e+02],[6.7e+02,1.5e+02],[6.7e+02,601],"
              "[3.3e+02,601]]}],\"abstained\":false,\"work_scale\":1}}");
    CLocale c;
    EXPECT_LE(maxGap(corners(text), s.screen), 0.5);
}

TEST(DetectOneShot, PerspectiveScene) {
    EnvScope cap("QUILLORY_DETECT_MAX", nullptr);
    scenes::Scene s = scenes::perspective(scenes::phone());
    std::string text = scenes::detect(s.bgr);
    EXPECT_NE(text.find("\"abstained\":false"), std::string::npos) << text;
    EXPECT_NE(text.find("\"confident\":true"), std::string::npos) << text;
    CLocale c;
    EXPECT_LE(maxGap(corners(text), s.screen), 1.5) << text;
}

// Working at a scale below 1 reports photo pixels with one decimal.
TEST(DetectOneShot, WorkingScaleAndPhotoCoordinates) {
    EnvScope cap("QUILLORY_DETECT_MAX", "400");
    scenes::Scene s = scenes::phone();
    std::string text = scenes::detect(s.bgr);
    EXPECT_NE(text.find("\"work_scale\":0.5333}"), std::string::npos) << text;
    CLocale c;
    EXPECT_LE(maxGap(corners(text), s.screen), 3) << text;  // 1.6 working pixels
    // Not shrunk: the cap switched off, and a short side within 1.1 times the cap.
    for (char const* value : {"0", "-5", "abc", "700"}) {
        EnvScope off("QUILLORY_DETECT_MAX", value);
        EXPECT_NE(scenes::detect(s.bgr).find("\"work_scale\":1}"), std::string::npos) << value;
    }
}

TEST(DetectOneShot, NothingFoundAndErrors) {
    cv::Mat grey(300, 400, CV_8UC3, cv::Scalar(128, 128, 128));
    EXPECT_EQ(scenes::detect(grey), "{\"result\":null}");
    // The photo is checked as the starting fits check it; the click is the caller's to check.
    std::vector<uint8_t> px(4 * 64 * 48, 128);
    double const nan = std::numeric_limits<double>::quiet_NaN();
    struct Row {
        char const* what;
        uint8_t const* rgba;
        int w, h;
        bool click;
        double x, y;
        char const* answer;
    } const rows[] = {
        {"zero width", px.data(), 0, 10, false, 0, 0, "{\"error\":\"invalid photo dimensions\"}"},
        {"negative width", px.data(), -3, 10, false, 0, 0, "{\"error\":\"invalid photo dimensions\"}"},
        {"height 1", px.data(), 64, 1, false, 0, 0, "{\"error\":\"invalid photo dimensions\"}"},
        {"10000 x 10001", px.data(), 10000, 10001, false, 0, 0, "{\"error\":\"invalid photo dimensions\"}"},
        {"no pixels", nullptr, 64, 48, false, 0, 0, "{\"error\":\"invalid photo dimensions\"}"},
        {"click at x = width", px.data(), 64, 48, true, 64, 1, "{\"result\":null}"},
        {"NaN click", px.data(), 64, 48, true, nan, 1, "{\"result\":null}"},
        {"no click: its coordinates unread", px.data(), 64, 48, false, nan, -5, "{\"result\":null}"},
    };
    for (auto const& r : rows) {
        char* text = ql_detect_json(r.rgba, r.w, r.h, r.click, r.x, r.y);
        ASSERT_NE(text, nullptr);
        EXPECT_STREQ(text, r.answer) << r.what;
        ql_free(text);
    }
    ql_free(nullptr);
}

TEST(DetectOneShot, Clicks) {
    EnvScope cap("QUILLORY_DETECT_MAX", nullptr);
    scenes::Scene s = scenes::phone();
    std::string inside = scenes::detect(s.bgr, true, 500, 375);
    EXPECT_NE(inside.find("\"method\":\"tone\""), std::string::npos) << inside;
    EXPECT_NE(inside.find("\"abstained\":false"), std::string::npos) << inside;
    // The click lies inside the detector's approximated quad but 6 px outside the refined one.
    std::string moved = scenes::detect(scenes::dentedPhone().bgr, true, 640, 375);
    EXPECT_NE(moved.find("\"corners\":[[3.5e+02,1.7e+02],[634,"), std::string::npos) << moved;
    EXPECT_NE(moved.find("\"abstained\":true,\"work_scale\":1,\"abstain_reason\":\"The suggested outline moved "
                         "away from your click. Try nearer the middle of the screen or adjust the edges manually.\"}}"),
              std::string::npos)
        << moved;
    // Without the click the same quad is offered.
    EXPECT_NE(scenes::detect(scenes::dentedPhone().bgr).find("\"abstained\":false"), std::string::npos);
}

// The notched phone's screen is beyond the one-shot ceiling, so the detectors find nothing; the
// visible-notch recovery finds it. Without the notch, nothing is found at all.
TEST(DetectOneShot, VisibleNotchFallback) {
    scenes::Scene s = scenes::notchedPhone();
    std::string text = scenes::detect(s.bgr);
    EXPECT_NE(text.find("\"method\":\"notch-edge\""), std::string::npos) << text;
    EXPECT_NE(text.find(",\"work_scale\":1,\"recovery\":\"visible-notch\"}}"), std::string::npos) << text;
    {
        CLocale c;
        EXPECT_LE(maxGap(corners(text), s.screen), 1.5) << text;
    }
    EXPECT_EQ(scenes::detect(scenes::notchedPhone(false).bgr), "{\"result\":null}");
    // A click turns the fallback off.
    EXPECT_EQ(scenes::detect(s.bgr, true, 350, 450), "{\"result\":null}");
}

// The band passes run on several threads; the answer is the sequential one, byte for byte.
TEST(DetectOneShot, ParallelPassesGiveTheSequentialAnswer) {
    scenes::Scene s = scenes::perspective(scenes::phone());
    std::string sequential, parallel;
    {
        EnvScope one("QL_DETECT_THREADS", "1");
        sequential = scenes::detect(s.bgr);
    }
    {
        EnvScope eight("QL_DETECT_THREADS", "8");
        parallel = scenes::detect(s.bgr);
    }
    EXPECT_EQ(sequential, parallel);
}

// The shared library exports the C functions and nothing of its internals.
TEST(DetectLibrary, ExportsOnlyTheCInterface) {
    void* lib = dlopen(QL_TEST_DETECT_LIBRARY, RTLD_NOW | RTLD_LOCAL);
    ASSERT_NE(lib, nullptr) << dlerror();
    for (char const* name : {"ql_detect_json", "ql_detect_candidates_native", "ql_mvp_candidates_json_with_epoch",
                             "ql_mvp_input", "ql_mvp_cancel_epoch", "ql_mvp_cancel", "ql_free"})
        EXPECT_NE(dlsym(lib, name), nullptr) << name;
    EXPECT_EQ(dlsym(lib, "_ZN2ql10numberTextB5cxx11Ed"), nullptr);
    EXPECT_EQ(dlsym(lib, "_ZN2ql9arbitrateESt6vectorINS_6ResultESaIS1_EEN2cv5Size_IiEERKSt8optionalINS4_6Point_IdEEE"),
              nullptr);

    using Detect = char* (*)(uint8_t const*, int, int, int, double, double);
    using Free = void (*)(void*);
    auto detect = reinterpret_cast<Detect>(dlsym(lib, "ql_detect_json"));
    auto release = reinterpret_cast<Free>(dlsym(lib, "ql_free"));
    std::vector<uint8_t> px = scenes::rgba(scenes::phone().bgr);
    char* text = detect(px.data(), 1000, 750, 0, 0, 0);
    ASSERT_NE(text, nullptr);
    EXPECT_EQ(std::string(text).substr(0, 53), "{\"result\":{\"corners\":[[3.5e+02,1.7e+02],[6.5e+02,1.7e");
    release(text);

    // Without a model the starting fits are the classical ones, with the reason first.
    using Fits = char* (*)(uint8_t const*, int, int, char const*, int, int, double, double, double);
    auto fits = reinterpret_cast<Fits>(dlsym(lib, "ql_detect_candidates_native"));
    char* classical = fits(px.data(), 1000, 750, "", 0, 0, 0, 0, 0);
    ASSERT_NE(classical, nullptr);
    EXPECT_EQ(std::string(classical).rfind("{\"runtime_error\":\"bundled model is unavailable\",\"version\":1,", 0), 0u)
        << classical;
    release(classical);
    dlclose(lib);
}

TEST(DetectLibrary, CancelEpochAdvances) {
    uint32_t before = ql_mvp_cancel_epoch();
    ql_mvp_cancel();
    EXPECT_EQ(ql_mvp_cancel_epoch(), before + 1);
}
