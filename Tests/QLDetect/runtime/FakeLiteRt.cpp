// A stand-in for the LiteRT runtime, for tests only: no LiteRT can run on these machines. It
// exports the twenty functions the line-segment model runtime looks up, with our own declarations,
// and answers canned output tensors read from the "model file", a small text fixture. It proves the
// runtime's plumbing (lookup, creation order, tensor checks, buffer copies, clean-up, caching) and
// nothing about agreement with a real LiteRT release.
//
// Variants, one shared library each, from this source:
//   QL_FAKE_OMIT_UNLOCK       LiteRtUnlockTensorBuffer is not exported
//   QL_FAKE_INPUT_SIDE=n      the input tensor is 1 × n × n × 4
//   QL_FAKE_INPUT_TYPE=t      the input tensor's element type is t
//   QL_FAKE_RUN_STATUS=s      running the model answers status s
//   QL_FAKE_CANCEL_IN_RUN     running the model cancels automatic fitting (ql_mvp_cancel)
#include <algorithm>
#include <atomic>
#include <charconv>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "native-runtime/LiteRtApi.h"
#ifdef QL_FAKE_CANCEL_IN_RUN
#include "ql_detect.h"
#endif

#ifndef QL_FAKE_INPUT_SIDE
// With the default side of 512 the input holds 1 × 512 × 512 × 4 = 1,048,576 elements, which
// tensor() turns into 4,194,304 bytes.
#define QL_FAKE_INPUT_SIDE 512
#endif
#ifndef QL_FAKE_INPUT_TYPE
#define QL_FAKE_INPUT_TYPE kLiteRtElementTypeFloat32
#endif
#ifndef QL_FAKE_RUN_STATUS
#define QL_FAKE_RUN_STATUS 0
#endif

// C linkage keeps the plain function name, without which a lookup by name would miss it; the
// visibility attribute keeps the symbol exported even in a build that hides symbols by default.
#define FAKE_EXPORT extern "C" __attribute__((visibility("default")))

// Statuses of our own, so a test failure says which check tripped.
enum : LiteRtStatus {
    kBadArgument = 101,    // a null or unknown handle, or a wrong index
    kNoFixture = 102,      // the model file is missing or unreadable
    kBadLock = 103,        // wrong lock mode, double lock, or use while locked
    kBadInput = 104,       // the input tensor does not look like the model input of the photo
};

namespace {

// These belong to the loaded library, not to a model or environment. liveHandles goes up and down
// with the handles, while the other two only grow, so a test compares counts before and after
// rather than expecting a reset.
std::atomic<int> liveHandles{0}, modelsCreated{0}, runs{0};

// Base of the types that callers create and destroy, so a leaked handle shows as a live count that
// does not come back. Copying is deleted because a default copy would skip the increment and still
// run the decrement. The destructor is not virtual: delete a handle through its own type, as the
// destroy functions do.
struct Handle {
    Handle() { ++liveHandles; }
    ~Handle() { --liveHandles; }
    Handle(Handle const&) = delete;
};

struct Tensor {
    LiteRtRankedTensorType type{};
    size_t bytes = 0;
};

// Builds a shape and its byte size together so that the two cannot disagree. For {1, 200, 2} the
// rank is 3, n ends at 400 and bytes at 1600. The caller must not pass more dimensions than the
// layout's array holds.
Tensor tensor(LiteRtElementType type, std::vector<int32_t> dims) {
    Tensor t;
    t.type.element_type = type;
    t.type.layout.rank = unsigned(dims.size());
    size_t n = 1;
    for (size_t k = 0; k < dims.size(); ++k) {
        t.type.layout.dimensions[k] = dims[k];
        n *= size_t(dims[k]);
    }
    // Four bytes per element whatever the type, so QL_FAKE_INPUT_TYPE changes the type that is
    // reported but not the buffer size.
    t.bytes = n * 4;
    return t;
}

}  // namespace

struct LiteRtEnvironmentT : Handle {};
struct LiteRtOptionsT : Handle {
    LiteRtHwAcceleratorSet accelerators = 0;
};
// Tensors and subgraphs are not counted handles: they sit inside the model, are handed out as
// plain pointers, and end with it.
struct LiteRtTensorT {
    Tensor t;
};
struct LiteRtSubgraphT {
    LiteRtTensorT input;
    LiteRtTensorT outputs[3];
};
// The arrays start at zero, so a fixture names only the cells that differ. Their lengths must
// match the output shapes set in LiteRtCreateModelFromFile, because a run copies as many bytes as
// the output buffer holds: 400 and 200 elements, then 262,144 for the map.
struct LiteRtModelT : Handle {
    LiteRtSubgraphT subgraph;
    std::vector<int32_t> points = std::vector<int32_t>(400);
    std::vector<float> scores = std::vector<float>(200);
    std::vector<float> lineMap = std::vector<float>(256 * 256 * 4);
};
struct LiteRtTensorBufferRequirementsT {
    size_t bytes = 0;
};
struct LiteRtCompiledModelT : Handle {
    // Borrowed, not owned: a run reads the canned arrays through it, so the model must outlive the
    // compiled model.
    LiteRtModelT* model = nullptr;
    LiteRtTensorBufferRequirementsT input, outputs[3];
};
struct LiteRtTensorBufferT : Handle {
    std::vector<unsigned char> bytes;
    bool locked = false;
    // Keeps the mode of the latest lock even after unlocking. It starts as read, so an input
    // buffer that was never locked for writing is refused by the run.
    LiteRtTensorBufferLockMode mode = kLiteRtTensorBufferLockModeRead;
};

namespace {

// Accepts a word only if the number uses it up: "12" passes, while "12x" stops at the x and fails.
// The result does not depend on the locale.
bool parse(std::string const& word, double& v) {
    auto [end, ec] = std::from_chars(word.data(), word.data() + word.size(), v);
    return ec == std::errc() && end == word.data() + word.size();
}

// "point index row col score" and "map row col m0 m1 m2 m3" lines; '#' starts a comment.
bool readFixture(char const* path, LiteRtModelT& m) {
    std::ifstream in(path);
    if (!in) return false;
    std::string line;
    while (std::getline(in, line)) {
        std::istringstream words(line);
        std::string kind, w;
        // Blank lines are skipped here. A '#' counts only at the start of the first word; later in
        // a data line it fails to parse and the fixture is refused.
        if (!(words >> kind) || kind[0] == '#') continue;
        std::vector<double> v;
        while (words >> w) {
            double d;
            if (!parse(w, d)) return false;
            v.push_back(d);
        }
        // The range check comes before the cast to an index, so a negative number or NaN never
        // reaches the arrays. A fraction is cut off, and a repeated index overwrites the earlier
        // point.
        if (kind == "point" && v.size() == 4 && v[0] >= 0 && v[0] < 200) {
            size_t i = size_t(v[0]);
            m.points[2 * i] = int32_t(v[1]);
            m.points[2 * i + 1] = int32_t(v[2]);
            m.scores[i] = float(v[3]);
        } else if (kind == "map" && v.size() == 6 && v[0] >= 0 && v[0] < 256 && v[1] >= 0 && v[1] < 256) {
            // Row-major with four values per cell: row 2, column 3 starts at (2 × 256 + 3) × 4 =
            // 2060.
            float* cell = &m.lineMap[(size_t(v[0]) * 256 + size_t(v[1])) * 4];
            for (int k = 0; k < 4; ++k) cell[k] = float(v[2 + k]);
        } else {
            // An unknown kind, a wrong count of numbers or an index out of range refuses the whole
            // fixture, so a typing slip cannot pass as a zero result. The model may be half filled
            // by then; the caller discards it.
            return false;
        }
    }
    return true;
}

}  // namespace

FAKE_EXPORT LiteRtStatus LiteRtCreateEnvironment(int optionCount, const LiteRtEnvOption* options,
                                                 LiteRtEnvironment* environment) {
    if (optionCount != 0 || options || !environment) return kBadArgument;
    *environment = new LiteRtEnvironmentT;
    return kLiteRtStatusOk;
}

FAKE_EXPORT void LiteRtDestroyEnvironment(LiteRtEnvironment environment) { delete environment; }

FAKE_EXPORT LiteRtStatus LiteRtCreateModelFromFile(LiteRtEnvironment environment, const char* path,
                                                   LiteRtModel* model) {
    if (!environment || !path || !model) return kBadArgument;
    auto* m = new LiteRtModelT;
    // On failure the half-built model is deleted, which brings the live count back, and the
    // caller's pointer stays untouched.
    if (!readFixture(path, *m)) {
        delete m;
        return kNoFixture;
    }
    m->subgraph.input.t = tensor(LiteRtElementType(QL_FAKE_INPUT_TYPE), {1, QL_FAKE_INPUT_SIDE, QL_FAKE_INPUT_SIDE, 4});
    m->subgraph.outputs[0].t = tensor(kLiteRtElementTypeInt32, {1, 200, 2});
    m->subgraph.outputs[1].t = tensor(kLiteRtElementTypeFloat32, {1, 200});
    m->subgraph.outputs[2].t = tensor(kLiteRtElementTypeFloat32, {1, 256, 256, 4});
    // Counted only once the fixture has been read, so a failed load does not look like a created
    // model.
    ++modelsCreated;
    *model = m;
    return kLiteRtStatusOk;
}

FAKE_EXPORT void LiteRtDestroyModel(LiteRtModel model) { delete model; }

FAKE_EXPORT LiteRtStatus LiteRtCreateOptions(LiteRtOptions* options) {
    if (!options) return kBadArgument;
    *options = new LiteRtOptionsT;
    return kLiteRtStatusOk;
}

FAKE_EXPORT void LiteRtDestroyOptions(LiteRtOptions options) { delete options; }

FAKE_EXPORT LiteRtStatus LiteRtSetOptionsHardwareAccelerators(LiteRtOptions options,
                                                              LiteRtHwAcceleratorSet accelerators) {
    // The set must equal the CPU flag exactly; CPU combined with another accelerator is refused
    // too.
    if (!options || accelerators != kLiteRtHwAcceleratorCpu) return kBadArgument;
    options->accelerators = accelerators;
    return kLiteRtStatusOk;
}

FAKE_EXPORT LiteRtStatus LiteRtCreateCompiledModel(LiteRtEnvironment environment, LiteRtModel model,
                                                   LiteRtOptions options, LiteRtCompiledModel* compiledModel) {
    // Fresh options hold accelerators 0, so LiteRtSetOptionsHardwareAccelerators has to succeed
    // before this call can.
    if (!environment || !model || !options || options->accelerators != kLiteRtHwAcceleratorCpu || !compiledModel)
        return kBadArgument;
    auto* c = new LiteRtCompiledModelT;
    c->model = model;
    c->input.bytes = model->subgraph.input.t.bytes;
    for (int k = 0; k < 3; ++k) c->outputs[k].bytes = model->subgraph.outputs[k].t.bytes;
    *compiledModel = c;
    return kLiteRtStatusOk;
}

FAKE_EXPORT void LiteRtDestroyCompiledModel(LiteRtCompiledModel compiledModel) { delete compiledModel; }

FAKE_EXPORT LiteRtStatus LiteRtGetModelSubgraph(LiteRtModel model, LiteRtParamIndex index, LiteRtSubgraph* subgraph) {
    if (!model || index != 0 || !subgraph) return kBadArgument;
    *subgraph = &model->subgraph;
    return kLiteRtStatusOk;
}

FAKE_EXPORT LiteRtStatus LiteRtGetSubgraphInput(LiteRtSubgraph subgraph, LiteRtParamIndex index, LiteRtTensor* t) {
    if (!subgraph || index != 0 || !t) return kBadArgument;
    *t = &subgraph->input;
    return kLiteRtStatusOk;
}

FAKE_EXPORT LiteRtStatus LiteRtGetSubgraphOutput(LiteRtSubgraph subgraph, LiteRtParamIndex index, LiteRtTensor* t) {
    if (!subgraph || index > 2 || !t) return kBadArgument;
    *t = &subgraph->outputs[index];
    return kLiteRtStatusOk;
}

FAKE_EXPORT LiteRtStatus LiteRtGetRankedTensorType(LiteRtTensor t, LiteRtRankedTensorType* type) {
    if (!t || !type) return kBadArgument;
    *type = t->t.type;
    return kLiteRtStatusOk;
}

FAKE_EXPORT LiteRtStatus LiteRtGetCompiledModelInputBufferRequirements(LiteRtCompiledModel c,
                                                                        LiteRtParamIndex signature,
                                                                        LiteRtParamIndex input,
                                                                        LiteRtTensorBufferRequirements* r) {
    // The answer points into the compiled model, so the caller must not free it or use it after
    // LiteRtDestroyCompiledModel.
    if (!c || signature != 0 || input != 0 || !r) return kBadArgument;
    *r = &c->input;
    return kLiteRtStatusOk;
}

FAKE_EXPORT LiteRtStatus LiteRtGetCompiledModelOutputBufferRequirements(LiteRtCompiledModel c,
                                                                         LiteRtParamIndex signature,
                                                                         LiteRtParamIndex output,
                                                                         LiteRtTensorBufferRequirements* r) {
    if (!c || signature != 0 || output > 2 || !r) return kBadArgument;
    *r = &c->outputs[output];
    return kLiteRtStatusOk;
}

FAKE_EXPORT LiteRtStatus LiteRtCreateManagedTensorBufferFromRequirements(LiteRtEnvironment environment,
                                                                         const LiteRtRankedTensorType* type,
                                                                         LiteRtTensorBufferRequirements r,
                                                                         LiteRtTensorBuffer* buffer) {
    // The buffer's size comes from the requirements alone; the type only has to be present.
    if (!environment || !type || !r || !buffer) return kBadArgument;
    auto* b = new LiteRtTensorBufferT;
    b->bytes.assign(r->bytes, 0xA5);   // not zero: a missed copy shows
    *buffer = b;
    return kLiteRtStatusOk;
}

FAKE_EXPORT void LiteRtDestroyTensorBuffer(LiteRtTensorBuffer buffer) { delete buffer; }

FAKE_EXPORT LiteRtStatus LiteRtLockTensorBuffer(LiteRtTensorBuffer buffer, void** address,
                                                LiteRtTensorBufferLockMode mode) {
    if (!buffer || !address) return kBadArgument;
    // A second lock is refused even in the same mode, and the first lock's mode and state stay as
    // they were.
    if (buffer->locked) return kBadLock;
    buffer->locked = true;
    buffer->mode = mode;
    *address = buffer->bytes.data();
    return kLiteRtStatusOk;
}

#ifndef QL_FAKE_OMIT_UNLOCK
FAKE_EXPORT LiteRtStatus LiteRtUnlockTensorBuffer(LiteRtTensorBuffer buffer) {
    if (!buffer) return kBadArgument;
    if (!buffer->locked) return kBadLock;
    buffer->locked = false;
    return kLiteRtStatusOk;
}
#endif

FAKE_EXPORT LiteRtStatus LiteRtRunCompiledModel(LiteRtCompiledModel c, LiteRtParamIndex signature, size_t inputCount,
                                                LiteRtTensorBuffer* inputs, size_t outputCount,
                                                LiteRtTensorBuffer* outputs) {
    if (!c || signature != 0 || inputCount != 1 || outputCount != 3 || !inputs || !outputs) return kBadArgument;
    LiteRtTensorBufferT* in = inputs[0];
    // The input must be unlocked and its latest lock must have been for writing: locking it again
    // to read it back before the run gives kBadLock. A buffer of the wrong size gets the same
    // status.
    if (!in || in->locked || in->mode != kLiteRtTensorBufferLockModeWrite || in->bytes.size() != c->input.bytes)
        return kBadLock;
    for (int k = 0; k < 3; ++k)
        if (!outputs[k] || outputs[k]->locked || outputs[k]->bytes.size() != c->outputs[k].bytes) return kBadArgument;
    // The model's input: B, G, R on the 0..255 scale and a constant 1 per pixel.
    std::vector<float> px(in->bytes.size() / 4);
    // Copying into real floats avoids reading the byte storage through a float pointer, which the
    // language's aliasing rules forbid.
    std::memcpy(px.data(), in->bytes.data(), in->bytes.size());
    // Steps one pixel at a time. The end pointer &px[i + 3] is exclusive, so the range test sees
    // three colours and not the constant: {0, 128, 255, 1} passes, {0, 128, 256, 1} gives
    // kBadInput.
    for (size_t i = 0; i < px.size(); i += 4)
        if (px[i + 3] != 1.0f || *std::min_element(&px[i], &px[i + 3]) < 0 || *std::max_element(&px[i], &px[i + 3]) > 255)
            return kBadInput;
    // Counts runs whose arguments and input passed, including those that then answer a failing
    // status; a refused call adds nothing.
    ++runs;
#ifdef QL_FAKE_CANCEL_IN_RUN
    ql_mvp_cancel();
#endif
    // Leaves before the copies, so after a failing run the output buffers still hold what they
    // held before.
    if (QL_FAKE_RUN_STATUS != 0) return QL_FAKE_RUN_STATUS;
    std::memcpy(outputs[0]->bytes.data(), c->model->points.data(), outputs[0]->bytes.size());
    std::memcpy(outputs[1]->bytes.data(), c->model->scores.data(), outputs[1]->bytes.size());
    std::memcpy(outputs[2]->bytes.data(), c->model->lineMap.data(), outputs[2]->bytes.size());
    return kLiteRtStatusOk;
}

// For the tests: how many handles are alive, models were created and runs were made.
FAKE_EXPORT int ql_fake_litert_count(const char* what) {
    // A null or unknown word answers -1, which no real count can be after balanced creates and
    // destroys.
    std::string w = what ? what : "";
    return w == "live" ? liveHandles.load() : w == "models" ? modelsCreated.load() : w == "runs" ? runs.load() : -1;
}
