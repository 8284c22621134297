// The model-assisted entry of automatic fitting: runs the M-LSD line-segment model through a LiteRT
// runtime opened at run time, then hands its outputs to the starting-fit generator. LiteRT is never
// linked, so a missing or incompatible runtime costs only the model: the caller still gets the
// classical starting fits, with the reason under "runtime_error".
#include "native-runtime/Runtime.hpp"

#include <dlfcn.h>

#include <cfenv>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <vector>

#include <opencv2/imgproc.hpp>

#include "ql_detect.h"
#include "detect/Exports.hpp"
#include "detect/Json.hpp"
#include "native-runtime/LiteRtApi.h"

namespace ql::runtime {

namespace {

// The model takes a square of 512 × 512 pixels with four floats each, 1,048,576 floats in all.
constexpr int kSide = 512;
constexpr size_t kInputFloats = size_t(kSide) * kSide * 4;
constexpr size_t kPoints = 200 * 2;            // int32 (row, column) pairs
constexpr size_t kScores = 200;                // float
constexpr size_t kLineMap = 256 * 256 * 4;     // float
constexpr char kLibraryName[] = "libLiteRt.so";

// A failure of the model path; its message becomes "runtime_error".
struct Failure : std::runtime_error {
    using std::runtime_error::runtime_error;
};

// The functions in lookup order.
#define QL_LITERT_FUNCTIONS(X)                          \
    X(LiteRtCreateCompiledModel)                        \
    X(LiteRtCreateEnvironment)                          \
    X(LiteRtCreateManagedTensorBufferFromRequirements)  \
    X(LiteRtCreateModelFromFile)                        \
    X(LiteRtCreateOptions)                              \
    X(LiteRtDestroyCompiledModel)                       \
    X(LiteRtDestroyEnvironment)                         \
    X(LiteRtDestroyModel)                               \
    X(LiteRtDestroyOptions)                             \
    X(LiteRtDestroyTensorBuffer)                        \
    X(LiteRtGetCompiledModelInputBufferRequirements)    \
    X(LiteRtGetCompiledModelOutputBufferRequirements)   \
    X(LiteRtGetModelSubgraph)                           \
    X(LiteRtGetRankedTensorType)                        \
    X(LiteRtGetSubgraphInput)                           \
    X(LiteRtGetSubgraphOutput)                          \
    X(LiteRtLockTensorBuffer)                           \
    X(LiteRtRunCompiledModel)                           \
    X(LiteRtSetOptionsHardwareAccelerators)             \
    X(LiteRtUnlockTensorBuffer)

// The opened LiteRT library.
struct Api {
    void* handle = nullptr;
// Each field takes its pointer type from the declaration in LiteRtApi.h, so a call with wrong
// arguments fails to compile. decltype doesn't evaluate its operand, so no link-time reference to
// LiteRT arises.
#define QL_FIELD(name) decltype(&::name) name = nullptr;
    QL_LITERT_FUNCTIONS(QL_FIELD)
#undef QL_FIELD

    Api() = default;
    // A copy would close the same handle twice.
    Api(Api const&) = delete;
    Api& operator=(Api const&) = delete;
    // Opened with RTLD_NODELETE, so closing never unmaps code a LiteRT thread may still run.
    ~Api() {
        if (handle) dlclose(handle);
    }
};

// Opens the library and fills every function pointer, or throws. On a throw the half-filled Api is
// destroyed by its unique_ptr, which also closes the handle.
std::unique_ptr<Api> openApi(std::string const& path) {
    auto api = std::make_unique<Api>();
    // RTLD_NOW makes an unresolved function symbol fail here instead of in the middle of a later
    // call. RTLD_LOCAL keeps the library's symbols from serving other libraries' lookups.
    api->handle = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL | RTLD_NODELETE);
    if (!api->handle) throw Failure("bundled LiteRT runtime is unavailable");
// The first function that can't be found is named in the message, as in "incompatible LiteRT
// runtime: LiteRtCreateOptions".
#define QL_LOOKUP(name)                                                              \
    api->name = reinterpret_cast<decltype(&::name)>(dlsym(api->handle, #name));      \
    if (!api->name) throw Failure("incompatible LiteRT runtime: " #name);
    QL_LITERT_FUNCTIONS(QL_LOOKUP)
#undef QL_LOOKUP
    return api;
}

// Turns every status other than 0 into a Failure, so callers can chain LiteRT calls without
// testing each one.
void check(LiteRtStatus status) {
    if (status != kLiteRtStatusOk) throw Failure("LiteRT CPU status " + std::to_string(status));
}

// One loaded model.
struct Runtime {
    // Members are destroyed after the destructor's body has run, so the function pointers used
    // there still belong to an open library.
    std::unique_ptr<Api> api;
    LiteRtEnvironment environment = nullptr;
    LiteRtModel modelHandle = nullptr;
    LiteRtOptions options = nullptr;
    LiteRtCompiledModel compiledModel = nullptr;
    LiteRtTensorBuffer inputBuffer = nullptr;
    LiteRtTensorBuffer outputBuffers[3] = {nullptr, nullptr, nullptr};

    explicit Runtime(std::unique_ptr<Api> a) : api(std::move(a)) {}
    Runtime(Runtime const&) = delete;
    Runtime& operator=(Runtime const&) = delete;
    // Releases the handles in reverse order of creation, the environment last. The null tests
    // matter because loadRuntime can throw halfway and leave only some of them set.
    ~Runtime() {
        for (LiteRtTensorBuffer b : outputBuffers)
            if (b) api->LiteRtDestroyTensorBuffer(b);
        if (inputBuffer) api->LiteRtDestroyTensorBuffer(inputBuffer);
        if (compiledModel) api->LiteRtDestroyCompiledModel(compiledModel);
        if (options) api->LiteRtDestroyOptions(options);
        if (modelHandle) api->LiteRtDestroyModel(modelHandle);
        if (environment) api->LiteRtDestroyEnvironment(environment);
    }
};

// What a tensor must look like. Only the first `rank` entries of dims count; bytes is the length
// that runModel copies to or from the locked buffer.
struct TensorSpec {
    LiteRtElementType type;
    unsigned rank;
    int32_t dims[4];
    size_t bytes;
};

constexpr TensorSpec kInput{kLiteRtElementTypeFloat32, 4, {1, kSide, kSide, 4}, kInputFloats * 4};
// The order is that of the model's outputs and must agree with HostOutputs::at, which uses the
// same index.
constexpr TensorSpec kOutputs[3] = {
    {kLiteRtElementTypeInt32, 3, {1, 200, 2}, kPoints * 4},
    {kLiteRtElementTypeFloat32, 2, {1, 200}, kScores * 4},
    {kLiteRtElementTypeFloat32, 4, {1, 256, 256, 4}, kLineMap * 4},
};

// The copies in runModel use fixed lengths, so a model with other shapes has to be refused before
// its buffers are used. Type and rank come first, since the rank decides how many dimensions are
// compared.
void checkTensor(LiteRtRankedTensorType const& t, TensorSpec const& want) {
    if (t.element_type != want.type || t.layout.rank != want.rank) throw Failure("unexpected M-LSD tensor schema");
    for (unsigned k = 0; k < want.rank; ++k)
        if (t.layout.dimensions[k] != want.dims[k]) throw Failure("unexpected M-LSD tensor dimensions");
}

// Every handle is written straight into the Runtime as soon as LiteRT returns it, so an exception
// at a later step releases all the earlier ones.
std::unique_ptr<Runtime> loadRuntime(std::string const& modelPath) {
    auto rt = std::make_unique<Runtime>(openApi(liteRtLibraryPath(std::getenv("QL_LITERT_LIBRARY_PATH"), modelPath)));
    Api& api = *rt->api;
    check(api.LiteRtCreateEnvironment(0, nullptr, &rt->environment));
    check(api.LiteRtCreateModelFromFile(rt->environment, modelPath.c_str(), &rt->modelHandle));
    check(api.LiteRtCreateOptions(&rt->options));
    // The accelerator has to be chosen before compiling, because the compiled model is created
    // from these options.
    check(api.LiteRtSetOptionsHardwareAccelerators(rt->options, kLiteRtHwAcceleratorCpu));
    check(api.LiteRtCreateCompiledModel(rt->environment, rt->modelHandle, rt->options, &rt->compiledModel));
    LiteRtSubgraph subgraph = nullptr;
    check(api.LiteRtGetModelSubgraph(rt->modelHandle, 0, &subgraph));
    // Round 0 handles the input, rounds 1 to 3 handle outputs 0 to 2; k = 2, for instance, is
    // output 1, the scores.
    for (size_t k = 0; k < 4; ++k) {
        bool input = k == 0;
        LiteRtParamIndex index = input ? 0 : k - 1;
        LiteRtTensor tensor = nullptr;
        LiteRtTensorBufferRequirements requirements = nullptr;
        LiteRtRankedTensorType type{};
        if (input) {
            check(api.LiteRtGetSubgraphInput(subgraph, index, &tensor));
            check(api.LiteRtGetCompiledModelInputBufferRequirements(rt->compiledModel, 0, index, &requirements));
        } else {
            check(api.LiteRtGetSubgraphOutput(subgraph, index, &tensor));
            check(api.LiteRtGetCompiledModelOutputBufferRequirements(rt->compiledModel, 0, index, &requirements));
        }
        check(api.LiteRtGetRankedTensorType(tensor, &type));
        checkTensor(type, input ? kInput : kOutputs[index]);
        // A reference into the Runtime, so the new buffer is owned by it from the moment it
        // exists.
        LiteRtTensorBuffer& buffer = input ? rt->inputBuffer : rt->outputBuffers[index];
        check(api.LiteRtCreateManagedTensorBufferFromRequirements(rt->environment, &type, requirements, &buffer));
    }
    return rt;
}

// Created on first use and never destroyed: at exit the runtime's own teardown may already have
// run, so our handles stay as they are and the library stays loaded.
struct State {
    // Guards the two fields below and also the runtime's tensor buffers, which every call reuses;
    // it is therefore held for the whole model run.
    std::mutex mutex;
    std::unique_ptr<Runtime> loadedRuntime;
    std::string loadedModelPath;
};

// The initialisation of a local static is thread-safe, so two first calls still share one State.
// Only the pointer is static, so no destructor runs at exit.
State& state() {
    static State* s = new State;
    return *s;
}

// The model's three outputs, copied out of the runtime so the generator can run without the lock.
struct HostOutputs {
    // All three arrays get their full size up front, so the copies out of the runtime never have
    // to allocate while a buffer is locked.
    std::vector<int32_t> points = std::vector<int32_t>(kPoints);
    std::vector<float> scores = std::vector<float>(kScores);
    std::vector<float> lineMap = std::vector<float>(kLineMap);

    // Destination for output k, untyped because the points are integers and the other two arrays
    // floats.
    void* at(size_t k) {
        return k == 0 ? static_cast<void*>(points.data())
                      : k == 1 ? static_cast<void*>(scores.data()) : static_cast<void*>(lineMap.data());
    }
};

struct InputFree {
    void operator()(float* p) const { ql_free(p); }
};

// Steps run under the lock: the cached runtime is loaded if needed, given the photo and run.
void runModel(State& s, uint32_t epoch, uint8_t const* rgba, int width, int height, char const* modelPath,
              HostOutputs& out) {
    // Compares the current cancel epoch with the one read at the start of the call. It is tested
    // between steps only, so a cancellation during inference takes effect once that has finished.
    auto checkEpoch = [&] {
        if (ql_mvp_cancel_epoch() != epoch) throw Failure("automatic fitting cancelled");
    };
    checkEpoch();
    // Each side is limited as well as the area: 30000 × 3000 is accepted, 30000 × 4000 is over 100
    // million pixels. The product is taken in 64 bits so that it can't overflow.
    if (!rgba || width < 2 || width > 30000 || height < 2 || height > 30000 ||
        uint64_t(width) * uint64_t(height) > 100000000u)
        throw Failure("invalid photo dimensions");
    if (!modelPath || !*modelPath) throw Failure("bundled model is unavailable");
    // The runtime is kept between calls and is replaced only when another model path is given.
    if (!s.loadedRuntime || s.loadedModelPath != modelPath) {
        // The old runtime goes first, so two models are never held at once. If loading then
        // throws, the pointer stays null and the next call tries again, whatever path is still
        // recorded.
        s.loadedRuntime.reset();
        s.loadedRuntime = loadRuntime(modelPath);
        s.loadedModelPath = modelPath;
    }
    Runtime& rt = *s.loadedRuntime;
    Api& api = *rt.api;
    checkEpoch();
    std::unique_ptr<float, InputFree> input(ql_mvp_input(rgba, width, height));
    if (!input) throw Failure("invalid image or insufficient memory");
    checkEpoch();

    void* address = nullptr;
    // The address belongs to the lock, so the copy has to happen before the unlock, and the unlock
    // before the run.
    check(api.LiteRtLockTensorBuffer(rt.inputBuffer, &address, kLiteRtTensorBufferLockModeWrite));
    std::memcpy(address, input.get(), kInput.bytes);
    check(api.LiteRtUnlockTensorBuffer(rt.inputBuffer));
    // Runs signature 0 with one input and three outputs, using the buffers created by loadRuntime.
    check(api.LiteRtRunCompiledModel(rt.compiledModel, 0, 1, &rt.inputBuffer, 3, rt.outputBuffers));
    // The next run writes into the same buffers, so the results are copied while the mutex is
    // still held.
    for (size_t k = 0; k < 3; ++k) {
        void* from = nullptr;
        check(api.LiteRtLockTensorBuffer(rt.outputBuffers[k], &from, kLiteRtTensorBufferLockModeRead));
        std::memcpy(out.at(k), from, kOutputs[k].bytes);
        check(api.LiteRtUnlockTensorBuffer(rt.outputBuffers[k]));
    }
    checkEpoch();
}

// The generator's answer with "runtime_error" as its first member. A text that is not an object
// (or a failed allocation) is passed on as it is.
char* withRuntimeError(char* text, std::string const& message) noexcept {
    // Takes over the text: it is either returned as it is or freed after the new one is complete,
    // never both.
    if (!text || text[0] != '{') return text;
    try {
        std::string member = "\"runtime_error\":" + J(message).dump();
        size_t length = std::strlen(text);
        // An empty object needs no comma: {} becomes {"runtime_error":"..."}, while {"a":1}
        // becomes {"runtime_error":"...","a":1}.
        if (text[1] != '}') member += ',';
        // One byte for the new brace, the member, and `length` bytes for the old text without its
        // brace but with its NUL. For {} and a member of 20 bytes that is 1 + 20 + 2 = 23.
        char* out = static_cast<char*>(std::malloc(length + member.size() + 1));
        if (!out) return text;
        out[0] = '{';
        std::memcpy(out + 1, member.data(), member.size());
        std::memcpy(out + 1 + member.size(), text + 1, length);   // the rest with its NUL
        ql_free(text);
        return out;
    } catch (...) {
        return text;
    }
}

char* detectCandidates(uint8_t const* rgba, int width, int height, char const* modelPath, int hasClick,
                       int diagnostics, double x, double y, double budgetMs) {
    // Read before waiting for the lock, so a cancellation that arrives while another call holds
    // the model still counts for this one.
    uint32_t epoch = ql_mvp_cancel_epoch();
    HostOutputs out;
    std::string failure;
    State& s = state();
    {
        // The lock ends with this block. The candidate search below works on the copied outputs,
        // so another call can use the model meanwhile.
        std::lock_guard lock(s.mutex);
        try {
            runModel(s, epoch, rgba, width, height, modelPath, out);
        } catch (std::exception const& e) {
            failure = e.what();
            // An empty string stands for success further down, so a failure must never leave it
            // empty.
            if (failure.empty()) failure = "unknown error";
        } catch (...) {
            failure = "unknown error";
        }
    }
    if (failure.empty())
        return ql_mvp_candidates_json_with_epoch(rgba, width, height, out.points.data(), out.scores.data(),
                                                 out.lineMap.data(), hasClick, diagnostics, x, y, budgetMs, epoch);
    // Null outputs make the generator work without the model. It gets the same epoch, so a
    // cancellation that stopped the model is visible to it too.
    char* text = ql_mvp_candidates_json_with_epoch(rgba, width, height, nullptr, nullptr, nullptr, hasClick,
                                                   diagnostics, x, y, budgetMs, epoch);
    return withRuntimeError(text, failure);
}

float* modelInput(uint8_t const* rgba, int width, int height) {
    if (!rgba || width < 2 || height < 2 || uint64_t(width) * uint64_t(height) > 100000000u) return nullptr;
    // The rounding mode belongs to the thread and can change how pixel values are rounded; setting
    // it makes the input independent of the mode the caller had.
    std::fesetround(FE_TONEAREST);
    // Wraps the caller's pixels without copying them. The const_cast is needed because cv::Mat
    // takes a mutable pointer; the pixels are only read.
    cv::Mat photo(height, width, CV_8UC4, const_cast<uint8_t*>(rgba));
    cv::Mat bgr, small;
    cv::cvtColor(photo, bgr, cv::COLOR_RGBA2BGR);
    // Width and height are scaled separately, so the aspect ratio is lost: a 4000 × 3000 photo
    // shrinks by 0.128 across and 0.171 down. Positions in the outputs have to be scaled back per
    // axis.
    cv::resize(bgr, small, cv::Size(kSide, kSide), 0, 0, cv::INTER_AREA);
    float* out = static_cast<float*>(std::malloc(kInputFloats * sizeof(float)));
    if (!out) return nullptr;
    for (int yy = 0; yy < kSide; ++yy) {
        uint8_t const* row = small.ptr<uint8_t>(yy);
        float* o = out + size_t(yy) * kSide * 4;
        for (int xx = 0; xx < kSide; ++xx) {
            // Blue, green and red keep their 0 to 255 range as floats, and the fourth channel is a
            // constant 1.
            o[xx * 4 + 0] = row[xx * 3 + 0];
            o[xx * 4 + 1] = row[xx * 3 + 1];
            o[xx * 4 + 2] = row[xx * 3 + 2];
            o[xx * 4 + 3] = 1.0f;
        }
    }
    return out;
}

}  // namespace

// Picks the library in three steps: a non-empty override, then the Frameworks folder beside the
// model's Resources folder, then the bare name. For example, /x/App/Resources/m.tflite leads to
// /x/App/Frameworks/libLiteRt.so. A bare name leaves the search to dlopen.
std::string liteRtLibraryPath(char const* override, std::string_view modelPath) {
    if (override && *override) return override;
    size_t at = modelPath.find("/Resources/");
    if (at != std::string_view::npos) return std::string(modelPath.substr(0, at)) + "/Frameworks/" + kLibraryName;
    return kLibraryName;
}

}  // namespace ql::runtime

extern "C" {

// No C++ exception may pass through a C function. Failures of the model are already handled
// inside; what reaches the catch comes from elsewhere, such as the allocation of the output
// arrays.
char* ql_detect_candidates_native(const uint8_t* rgba, int width, int height, const char* modelPath, int hasClick,
                                  int diagnostics, double x, double y, double budgetMs) {
    try {
        return ql::runtime::detectCandidates(rgba, width, height, modelPath, hasClick, diagnostics, x, y, budgetMs);
    } catch (...) {
        return ql::currentErrorText();
    }
}

// Null stands for both unusable arguments and an exception, such as an OpenCV error. A non-null
// result belongs to the caller, who releases it with ql_free.
float* ql_mvp_input(const uint8_t* rgba, int width, int height) {
    try {
        return ql::runtime::modelInput(rgba, width, height);
    } catch (...) {
        return nullptr;
    }
}

}
