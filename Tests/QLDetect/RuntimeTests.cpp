// The line-segment model runtime against the stand-in LiteRT libraries (runtime/FakeLiteRt.cpp).
#include <dlfcn.h>

#include <cstdlib>
#include <string>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "Scenes.hpp"
#include "Support/EnvScope.hpp"
#include "native-runtime/Runtime.hpp"
#include "runtime/StandIn.hpp"

using nlohmann::json;

namespace {

// The stand-in's counters ("live" handles, "models" created, "runs"); -1 when it is not loaded.
int fakeCount(std::string const& variant, char const* what) {
    void* lib = dlopen(standin::library(variant).c_str(), RTLD_NOW | RTLD_NOLOAD);
    if (!lib) return -1;
    auto count = reinterpret_cast<int (*)(char const*)>(dlsym(lib, "ql_fake_litert_count"));
    int n = count ? count(what) : -1;
    dlclose(lib);
    return n;
}

struct Photo {
    explicit Photo(double scale = 0.5) : scene(scenes::phone(24, scale)), px(scenes::rgba(scene.bgr)) {}
    scenes::Scene scene;   // by default 500 × 375, quick to search
    std::vector<uint8_t> px;
};

std::string candidates(Photo const& p, char const* model, double budgetMs = 0, bool diagnostics = false) {
    char* text = ql_detect_candidates_native(p.px.data(), p.scene.bgr.cols, p.scene.bgr.rows, model, 0,
                                             diagnostics, 0, 0, budgetMs);
    std::string out = text ? text : "<null>";
    ql_free(text);
    return out;
}

double maxGap(json const& corners, std::vector<cv::Point2d> const& truth) {
    double m = 0;
    for (size_t k = 0; k < 4; ++k)
        m = std::max(m, std::hypot(corners[k][0].get<double>() - truth[k].x, corners[k][1].get<double>() - truth[k].y));
    return m;
}

// The answer without its timing, which differs from call to call.
json timeless(std::string const& text) {
    json r = json::parse(text);
    r.erase("elapsed_ms");
    return r;
}

std::string runtimeErrorPrefix(std::string const& message) { return "{\"runtime_error\":\"" + message + "\","; }

}  // namespace

TEST(LiteRtRuntime, LibraryPath) {
    struct Case {
        char const* override;
        char const* model;
        char const* path;
    } cases[] = {
        {"/opt/lt/libLiteRt.so", "/b/Resources/detection/m.tflite", "/opt/lt/libLiteRt.so"},
        {"", "/b/Quillory/Resources/detection/m.tflite", "/b/Quillory/Frameworks/libLiteRt.so"},
        {nullptr, "/x/Resources/a/Resources/m.tflite", "/x/Frameworks/libLiteRt.so"},   // the first occurrence
        {nullptr, "/home/u/models/m.tflite", "libLiteRt.so"},
        {nullptr, "Resources/m.tflite", "libLiteRt.so"},   // no folder before the resources
        {nullptr, "", "libLiteRt.so"},
    };
    for (Case const& c : cases)
        EXPECT_EQ(ql::runtime::liteRtLibraryPath(c.override, c.model), c.path) << c.model;
}

TEST(LiteRtRuntime, ModelInput) {
    // A 2 × 2 photo is stretched to 512 × 512: B, G, R on the 0..255 scale, then 1.
    uint8_t px[16] = {10, 20, 30, 255, 40, 50, 60, 255, 70, 80, 90, 0, 100, 110, 120, 255};
    float* in = ql_mvp_input(px, 2, 2);
    ASSERT_NE(in, nullptr);
    auto at = [&](int x, int y, int k) { return in[(size_t(y) * 512 + x) * 4 + k]; };
    EXPECT_EQ(at(0, 0, 0), 30);
    EXPECT_EQ(at(0, 0, 1), 20);
    EXPECT_EQ(at(0, 0, 2), 10);
    EXPECT_EQ(at(511, 511, 0), 120);
    EXPECT_EQ(at(511, 0, 2), 40);
    for (int y = 0; y < 512; y += 37)
        for (int x = 0; x < 512; x += 41) EXPECT_EQ(at(x, y, 3), 1.0f);
    ql_free(in);
    // Refused without reading the pixels.
    EXPECT_EQ(ql_mvp_input(nullptr, 10, 10), nullptr);
    EXPECT_EQ(ql_mvp_input(px, 1, 2), nullptr);
    EXPECT_EQ(ql_mvp_input(px, 2, -2), nullptr);
    EXPECT_EQ(ql_mvp_input(px, 10001, 10000), nullptr);
}

// No runtime: the classical starting fits, with the reason first.
TEST(LiteRtRuntime, MissingRuntimeGivesClassicalFits) {
    EnvScope lib("QL_LITERT_LIBRARY_PATH", "/nonexistent/libLiteRt.so");
    Photo p(1);
    std::string text = candidates(p, standin::modelCopy("missing-runtime").c_str());
    ASSERT_EQ(text.rfind(runtimeErrorPrefix("bundled LiteRT runtime is unavailable") + "\"version\":1,", 0), 0u)
        << text;
    json r = json::parse(text);
    EXPECT_EQ(r["engine"], "ma126-b-mvp-classical-v1");
    EXPECT_EQ(r["model_available"], false);
    EXPECT_EQ(r["found"], true);
    EXPECT_LE(maxGap(r["corners"], p.scene.screen), 3) << text;
}

TEST(LiteRtRuntime, RequestFailuresBeforeLoading) {
    Photo p;
    for (char const* model : {"", static_cast<char const*>(nullptr)})
        EXPECT_EQ(candidates(p, model).rfind(runtimeErrorPrefix("bundled model is unavailable") + "\"version\":1,", 0),
                  0u);
    uint8_t px[16] = {};
    char* text = ql_detect_candidates_native(px, 30001, 100, "/m.tflite", 0, 0, 0, 0, 0);
    ASSERT_NE(text, nullptr);
    EXPECT_STREQ(text, "{\"runtime_error\":\"invalid photo dimensions\",\"error\":\"invalid photo dimensions\"}");
    ql_free(text);
}

TEST(LiteRtRuntime, StandInModelProposesTheScreen) {
    EnvScope lib("QL_LITERT_LIBRARY_PATH", standin::library("full").c_str());
    Photo p;
    std::string model = standin::modelCopy("full");
    int models = std::max(fakeCount("full", "models"), 0);
    std::string first = candidates(p, model.c_str(), 0, true);
    json r = json::parse(first);
    EXPECT_FALSE(r.contains("runtime_error")) << first;
    EXPECT_EQ(r["engine"], "ma126-b-mvp-v1");
    EXPECT_EQ(r["model_available"], true);
    bool proposed = false;
    for (json const& c : r["pool"]) {
        bool mlsd = false;
        for (json const& s : c["sources"]) mlsd |= s == "mlsd";
        if (mlsd) proposed |= maxGap(c["corners"], p.scene.screen) <= 3;
    }
    EXPECT_TRUE(proposed) << first;
    // Loaded once for both calls, and the same answer again.
    EXPECT_EQ(timeless(candidates(p, model.c_str(), 0, true)), timeless(first));
    EXPECT_EQ(fakeCount("full", "models"), models + 1);
    EXPECT_EQ(fakeCount("full", "live"), 8);   // environment, model, options, compiled model, four buffers
}

TEST(LiteRtRuntime, AlternatingModelsReloadEachTime) {
    EnvScope lib("QL_LITERT_LIBRARY_PATH", standin::library("full").c_str());
    Photo p;
    std::string a = standin::modelCopy("alternate-a"), b = standin::modelCopy("alternate-b");
    candidates(p, a.c_str());
    int models = fakeCount("full", "models");
    for (std::string const* m : {&b, &a, &b}) {
        EXPECT_EQ(json::parse(candidates(p, m->c_str()))["engine"], "ma126-b-mvp-v1");
    }
    EXPECT_EQ(fakeCount("full", "models"), models + 3);
    EXPECT_EQ(fakeCount("full", "live"), 8);   // the replaced runtimes were destroyed
}

// Each broken runtime costs the model only; a failed load leaves nothing behind and is tried again.
TEST(LiteRtRuntime, BrokenRuntimes) {
    struct Case {
        char const* variant;
        char const* message;
        int liveAfter;      // handles the stand-in still holds after the calls
        int modelsPerCall;  // models created by the second call
    } cases[] = {
        {"no_unlock", "incompatible LiteRT runtime: LiteRtUnlockTensorBuffer", 0, 0},
        {"input_320", "unexpected M-LSD tensor dimensions", 0, 1},
        {"input_int8", "unexpected M-LSD tensor schema", 0, 1},
        {"run_status", "LiteRT CPU status 3", 8, 0},   // loaded once, kept, fails on each run
    };
    Photo p;
    for (Case const& c : cases) {
        EnvScope lib("QL_LITERT_LIBRARY_PATH", standin::library(c.variant).c_str());
        std::string model = standin::modelCopy(std::string("broken-") + c.variant);
        std::string text = candidates(p, model.c_str());
        EXPECT_EQ(text.rfind(runtimeErrorPrefix(c.message) + "\"version\":1,\"engine\":\"ma126-b-mvp-classical-v1\"",
                             0),
                  0u)
            << c.variant << ": " << text;
        int models = fakeCount(c.variant, "models");
        EXPECT_EQ(timeless(candidates(p, model.c_str())), timeless(text)) << c.variant;
        EXPECT_EQ(fakeCount(c.variant, "models"), models + c.modelsPerCall) << c.variant;
        EXPECT_EQ(fakeCount(c.variant, "live"), c.liveAfter) << c.variant;
    }
    // A model file the runtime cannot read is a LiteRT status like any other.
    EnvScope lib("QL_LITERT_LIBRARY_PATH", standin::library("full").c_str());
    EXPECT_EQ(candidates(p, "/nonexistent/model.tflite").rfind(runtimeErrorPrefix("LiteRT CPU status 102"), 0), 0u);
}

// The epoch is read when a call starts: an earlier cancel does not stop a later search.
TEST(LiteRtRuntime, EarlierCancelDoesNotStopALaterCall) {
    EnvScope lib("QL_LITERT_LIBRARY_PATH", standin::library("full").c_str());
    Photo p;
    ql_mvp_cancel();
    EXPECT_NE(candidates(p, standin::modelCopy("cancel").c_str()).find("\"model_available\":true"), std::string::npos);
}
