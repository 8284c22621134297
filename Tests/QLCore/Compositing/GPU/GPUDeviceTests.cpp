// The GPU object: records, the Lanczos table, the size guard, once-only creation, the kernel
// cache, its diagnostics and batches used from several threads at once, on the machine's real
// OpenCL device.
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <bit>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <numeric>
#include <optional>
#include <stdexcept>
#include <thread>

#include "QLCore/Compositing/GPU/GPU.hpp"
#include "Support/EnvScope.hpp"

using namespace qlcore;

namespace {

// Turns the guard's outcome into text a test can compare: an empty string when the size passes,
// otherwise the error's message. Any other exception type escapes and fails the calling test.
std::string guardError(std::int64_t w, std::int64_t h, int limit) {
    try {
        GPU::validateTextureSize(w, h, limit);
    } catch (const QLError& e) {
        return e.what();
    }
    return "";
}

// The limit is part of the text, so comparing messages also checks which limit was applied.
std::string tooLarge(int limit) {
    return "This image is too large for this computer\u2019s GPU (maximum " + std::to_string(limit) +
           " pixels per side). Choose a smaller image.";
}

}  // namespace

// The device reads every field of every record where the host put it: each probe writes the
// record's size, then its fields by name in the order declared. The host sends words that differ
// (normal floats, so no device flushes them), and each must come back in its own place.
TEST(GPURecords, TheDeviceReadsEveryFieldWhereTheHostPutIt) {
    auto probe = GPU::create(std::string(GPU::kernelSource()) + R"(
#define F(v) o[j++] = as_uint(v)
#define I(v) o[j++] = (uint)(v)
#define F3(a) F(a[0]); F(a[1]); F(a[2])
#define PROBE(T, FIELDS) __kernel void probe_##T(__global uint* o, const T r) { int j = 0; I(sizeof(T)); FIELDS; }
PROBE(Dims, I(r.sw); I(r.sh); I(r.dw); I(r.dh))
PROBE(TileDims, I(r.sw); I(r.sh); I(r.dw); I(r.dh); I(r.n); I(r.pad0_); I(r.pad1_); I(r.pad2_))
PROBE(Warp, F3(r.hi); F3((r.hi + 3)); F3((r.hi + 6)); I(r.sw); I(r.sh); I(r.dw); I(r.dh); I(r.border);
      F(r.borderValue); I(r.n))
PROBE(Grade, F3(r.mIn); F3(r.sIn); F3(r.mOut); F3(r.sOut); F(r.colour); F(r.dL); I(r.n); I(r.w))
PROBE(Comp, I(r.pw); I(r.ph); I(r.ow); I(r.oh); I(r.x0); I(r.y0); I(r.w); I(r.h); I(r.emissive);
      F(r.reflection); I(r.grain); I(r.n))
PROBE(BlurBox, I(r.w); I(r.h); I(r.r); I(r.k); I(r.x0); I(r.y0); I(r.x1); I(r.y1); I(r.levels); I(r.pad0_);
      I(r.pad1_); I(r.pad2_))
PROBE(Count, I(r.n); I(r.pad0_); I(r.pad1_); I(r.pad2_))
PROBE(Accum, I(r.k); I(r.n); I(r.first); I(r.levels))
)");
    // The name must be the record's name in the kernel source, because it selects the probe_
    // kernel. R is deduced from the empty record passed in, whose contents are replaced before
    // use.
    auto check = [&]<class R>(const char* name, R record) {
        // bit_cast needs both sides to be the same size, so a record whose size is not a multiple
        // of 4 bytes stops the build here.
        std::array<std::uint32_t, sizeof(R) / 4> sent{};
        // 0x3f800000 is 1.0f, and adding i gives the floats just above it. Word 3 is 0x3f800003,
        // so two swapped fields can't look alike.
        for (std::size_t i = 0; i < sent.size(); ++i) sent[i] = 0x3f800000u + std::uint32_t(i);
        record = std::bit_cast<R>(sent);
        // One word more than the record, for the size the probe writes first.
        GPUBuffer out = probe->buffer(sizeof(R) + 4);
        GPUBatch batch(*probe);
        batch.run(std::string("probe_") + name, GPUGrid::ofLength(1), {out, record});
        const std::vector<float> back = probe->readFloats(out, sent.size() + 1);
        std::vector<std::uint32_t> got(back.size());
        // Copying bytes keeps the exact bit patterns; a numeric conversion from float would turn
        // the words into small integers.
        std::memcpy(got.data(), back.data(), got.size() * 4);
        // The device's sizeof must equal the host's, which also catches padding added at the end
        // of a record, where no field would move.
        EXPECT_EQ(got[0], sizeof(R)) << name;
        for (std::size_t i = 0; i < sent.size(); ++i) EXPECT_EQ(got[i + 1], sent[i]) << name << " word " << i;
    };
    check("Dims", records::Dims{});
    check("TileDims", records::TileDims{});
    check("Warp", records::Warp{});
    check("Grade", records::Grade{});
    check("Comp", records::Comp{});
    check("BlurBox", records::BlurBox{});
    check("Count", records::Count{});
    check("Accum", records::Accum{});
}

TEST(GPULanczos, RowsAreNormalisedIdentityAtZeroAndSymmetricAtHalf) {
    // The table holds 32 phases of 8 weights, with row p starting at index p * 8.
    auto t = GPU::lanczosTable();
    for (int p = 0; p < 32; ++p) {
        double sum = 0;
        for (int i = 0; i < 8; ++i) sum += t[std::size_t(p * 8 + i)];
        EXPECT_NEAR(sum, 1.0, 1e-6) << "row " << p;
    }
    // At phase 0 the whole weight sits on tap 3, so sampling exactly on a pixel returns that
    // pixel.
    for (int i = 0; i < 8; ++i) EXPECT_NEAR(t[std::size_t(i)], i == 3 ? 1.0 : 0.0, 1e-7) << i;
    // Row 16 is the half-way phase, 16/32, which lies between taps 3 and 4, so those two share the
    // largest weight.
    const float half[8] = {-0.01263f, 0.059764f, -0.166011f, 0.618877f, 0.618877f, -0.166011f, 0.059764f, -0.01263f};
    for (int i = 0; i < 8; ++i) {
        EXPECT_NEAR(t[std::size_t(16 * 8 + i)], half[i], 2e-6) << i;
        // Exact equality on purpose: the mirrored weights must be the same floats, not merely
        // close ones.
        EXPECT_EQ(t[std::size_t(16 * 8 + i)], t[std::size_t(16 * 8 + 7 - i)]) << i;
    }
    // Phase p and 32 − p are mirror images.
    for (int i = 0; i < 8; ++i) EXPECT_NEAR(t[std::size_t(8 + i)], t[std::size_t(31 * 8 + 7 - i)], 1e-6);
}

// The limit is the smaller of the two image dimensions, capped at 32768: 32768 by 16384 gives
// 16384, and 65536 by 65536 gives 32768.
TEST(GPUSizeGuard, LimitFollowsTheDeviceImageLimits) {
    EXPECT_EQ(GPU::textureLimit(16384, 16384), 16384);
    EXPECT_EQ(GPU::textureLimit(32768, 16384), 16384);
    EXPECT_EQ(GPU::textureLimit(32768, 32768), 32768);
    EXPECT_EQ(GPU::textureLimit(65536, 65536), 32768);

    struct Case { std::int64_t w, h; int limit; bool passes; };
    // The limit applies to each side, not to the area: 16385 by 1 fails at 16384 but passes at
    // 32768. Zero and negative sides are refused with the same message as sides that are too long.
    const Case cases[] = {
        {16384, 16384, 16384, true}, {16385, 1, 16384, false}, {1, 16385, 16384, false},
        {16385, 1, 32768, true},     {32768, 32768, 32768, true}, {32769, 1, 32768, false},
        {0, 100, 16384, false},      {100, -1, 16384, false},     {0, 100, 32768, false},
    };
    for (const Case& c : cases)
        EXPECT_EQ(guardError(c.w, c.h, c.limit), c.passes ? "" : tooLarge(c.limit)) << c.w << "x" << c.h;
    // The process GPU applies its own device's limit.
    int limit = GPU::shared().textureLimit();
    EXPECT_EQ(guardError(limit, limit, limit), "");
    try {
        // With no limit argument the guard uses the shared GPU's own, so one pixel more must fail
        // with that number in its message.
        GPU::validateTextureSize(limit + 1, 1);
        ADD_FAILURE() << "passed";
    } catch (const QLError& e) {
        EXPECT_EQ(e.what(), tooLarge(limit));
    }
}

TEST(GPUOnce, ConcurrentFirstUseCreatesOnceAndFailureIsRemembered) {
    {
        OnceShared<int> slot;
        std::atomic<int> made{0};
        // Sized before the threads start, so each thread writes its own element without a lock and
        // nothing reallocates.
        std::vector<int*> seen(8);
        std::vector<std::thread> threads;
        for (int t = 0; t < 8; ++t)
            threads.emplace_back([&, t] {
                seen[std::size_t(t)] = &slot.get([&] {
                    ++made;
                    // Holds the first creation open long enough for the other threads to arrive
                    // while it is still running, which is the case under test.
                    std::this_thread::sleep_for(std::chrono::milliseconds(20));
                    return std::make_unique<int>(7);
                });
            });
        for (auto& th : threads) th.join();
        EXPECT_EQ(made.load(), 1);
        for (int* p : seen) EXPECT_EQ(p, seen[0]);
    }
    {
        OnceShared<int> slot;
        int attempts = 0;
        auto failing = [&]() -> std::unique_ptr<int> {
            ++attempts;
            throw QLError::message("no device");
        };
        // Kept for its address alone; it is compared in later rounds and not dereferenced.
        const QLError* first = nullptr;
        for (int i = 0; i < 3; ++i) {
            try {
                slot.get(failing);
                ADD_FAILURE() << "created";
            } catch (const QLError& e) {
                EXPECT_STREQ(e.what(), "no device");
                if (!first) first = &e;
                else EXPECT_EQ(&e, first);   // the same error object, rethrown
            }
        }
        // Three requests, one attempt: a failed creation is not tried again.
        EXPECT_EQ(attempts, 1);
    }
}

// The OpenCL runtime's LLVM installs handlers of its own for a dozen signals on first use; one of
// them swallowed the signal WebKit's collector suspends threads with, and the window stalled.
TEST(GPURuntime, OpeningItKeepsTheProcessSignalHandlers) {
    // A handler that is neither the default nor "ignore", so a runtime that replaces or resets
    // SIGUSR1 shows up in the comparison.
    struct sigaction marker{};
    marker.sa_handler = +[](int) {};
    sigemptyset(&marker.sa_mask);
    struct sigaction previous;
    ASSERT_EQ(::sigaction(SIGUSR1, &marker, &previous), 0);
    // Indexed by signal number, so entry 0 stays unused and the loops start at 1.
    struct sigaction before[NSIG];
    bool known[NSIG] = {};
    // A null new action only queries the handler. Some numbers are refused, such as those glibc
    // keeps for its threads, and known leaves them out of the comparison.
    for (int sig = 1; sig < NSIG; ++sig) known[sig] = ::sigaction(sig, nullptr, &before[sig]) == 0;
    // This must come after the snapshot, or the handlers installed here would be taken for the
    // process's own.
    GPU::openRuntime();
    GPU::shared();   // and the kernels built on top of it
    for (int sig = 1; sig < NSIG; ++sig) {
        if (!known[sig] || sig == SIGFPE) continue;   // SIGFPE: the runtime's, for kernels' division faults
        struct sigaction now;
        ASSERT_EQ(::sigaction(sig, nullptr, &now), 0);
        // On Linux sa_handler shares its storage with sa_sigaction, so this comparison also
        // notices a changed three-argument handler.
        EXPECT_EQ(reinterpret_cast<void*>(now.sa_handler), reinterpret_cast<void*>(before[sig].sa_handler)) << "signal " << sig;
    }
    ::sigaction(SIGUSR1, &previous, nullptr);
}

TEST(GPUShared, IsOneObjectAndReportsItsDevice) {
    GPU& a = GPU::shared();
    GPU* b = nullptr;
    // Asked from another thread to show that the object belongs to the process and not to a
    // thread. The join makes b readable afterwards.
    std::thread([&] { b = &GPU::shared(); }).join();
    EXPECT_EQ(&a, b);
    EXPECT_FALSE(a.deviceName().empty());
    EXPECT_GT(a.maxAllocation(), 0u);
    // 32 phases of 8 floats of 4 bytes.
    EXPECT_EQ(a.lanczos().size(), 1024u);
}

TEST(GPUBatch, WritesRowsOfATextureAndLeavesTheOthers) {
    GPU& gpu = GPU::shared();
    const RGBAImage a(5, 9, std::uint8_t(10)), b(5, 9, std::uint8_t(200));
    const GPUTexture t = gpu.texture(a);
    GPUBatch batch(gpu);
    // The range is half open: rows 3 to 6 change and row 7 keeps its value.
    batch.writeRows(t, b, 3, 7);
    batch.writeRows(t, b, 9, 9);   // nothing
    // End row 10 lies past the image's 9 rows.
    EXPECT_THROW(batch.writeRows(t, b, 6, 10), std::invalid_argument);
    batch.wait();
    const RGBAImage back = gpu.readImage(t, sRGB());
    for (std::int64_t y = 0; y < 9; ++y)
        EXPECT_EQ(back.data()[std::size_t(y * 5 + 4) * 4], y >= 3 && y < 7 ? 200 : 10) << "row " << y;
}

TEST(GPUBatch, WritesARectangleOfAnImageAsUnpaddedRows) {
    GPU& gpu = GPU::shared();
    RGBAImage img(7, 5, 0);
    // The image has 7 * 5 * 4 = 140 bytes, so no value repeats and a byte read from the wrong
    // place is noticed.
    for (std::size_t k = 0; k < img.byteCount(); ++k) img.mutableData()[k] = std::uint8_t(k);
    const GPUBuffer out = gpu.buffer(3 * 2 * 4);
    GPUBatch batch(gpu);
    batch.writeRect(out, img, 4, 3, 3, 2);   // up to the image's last column and row
    // Columns 5 to 7 would be needed, but the last column is 6.
    EXPECT_THROW(batch.writeRect(out, img, 5, 3, 3, 2), std::invalid_argument);
    EXPECT_THROW(batch.writeRect(out, img, 0, 0, 4, 2), std::invalid_argument);   // longer than the buffer
    const std::vector<std::uint8_t> back = batch.readBytes(out, 24);
    // Source rows are 28 bytes apart and the output rows 12. The rectangle's rows start at source
    // bytes 100 and 128 and must land at 0 and 12.
    for (std::size_t j = 0; j < 2; ++j)
        for (std::size_t b = 0; b < 12; ++b) EXPECT_EQ(back[j * 12 + b], img.data()[((3 + j) * 7 + 4) * 4 + b]) << j << "," << b;
}

// Runs in the child process of the next test, where the loader sees no OpenCL platform.
TEST(GPUNoPlatform, ChildRemembersTheCreationError) {
    // The parent test sets this variable. In an ordinary run a platform may exist, so the checks
    // below would not apply.
    if (!std::getenv("QL_TEST_EXPECT_NO_GPU")) GTEST_SKIP() << "runs only as the child of RemembersTheCreationError";
    GPU::warmUp();   // swallows the failure, but the failure is remembered
    const QLError* first = nullptr;
    for (int i = 0; i < 3; ++i) {
        try {
            GPU::shared();
            FAIL() << "a GPU was created";
        } catch (const QLError& e) {
            EXPECT_STREQ(e.what(), "this computer has no OpenCL GPU");
            if (!first) first = &e;
            else EXPECT_EQ(&e, first);
        }
    }
    // With an explicit limit the guard works without a device.
    EXPECT_EQ(guardError(16385, 1, 16384), tooLarge(16384));
    try {
        // With no GPU to ask, the limit falls back to 16384, and the caller sees the size message
        // instead of the creation error.
        GPU::validateTextureSize(16385, 1);
        FAIL() << "passed";
    } catch (const QLError& e) {
        EXPECT_EQ(e.what(), tooLarge(16384));
    }
}

// Repeats the creation checks in a new process, because this one may already have loaded OpenCL.
// The child finds an empty vendor directory, and its exit status carries the result back.
TEST(GPUNoPlatform, RemembersTheCreationError) {
    namespace fs = std::filesystem;
    // The process id keeps runs going on at the same time out of each other's directory.
    fs::path empty = fs::temp_directory_path() / ("ql-no-icd-" + std::to_string(getpid()));
    fs::create_directories(empty);
    pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        // Set after the fork, so the parent's environment, and with it the later tests, stay as
        // they were.
        setenv("OCL_ICD_VENDORS", empty.c_str(), 1);
        setenv("QL_TEST_EXPECT_NO_GPU", "1", 1);
        // Starts this same test binary again with a filter that selects the child test.
        execl("/proc/self/exe", "qlcore_tests", "--gtest_filter=GPUNoPlatform.ChildRemembersTheCreationError",
              static_cast<char*>(nullptr));
        // Reached when exec fails. _exit skips the exit handlers and buffered output copied from
        // the parent, and 127 fails the status check below.
        _exit(127);
    }
    int status = 0;
    // The directory must exist until the child has finished, so the wait comes before the removal.
    waitpid(pid, &status, 0);
    fs::remove_all(empty);
    // A child killed by a signal has no exit status, so this must hold before WEXITSTATUS means
    // anything.
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0) << "the child's checks failed (its output is above)";
}

TEST(GPUBuild, FailureCarriesTheCompilerLog) {
    try {
        GPU::create("__kernel void broken(__global float* x) { x[0] = undefined_name_42; }");
        FAIL() << "built";
    } catch (const GPUBuildError& e) {
        // The log must name the undeclared identifier, which shows that it is the compiler's own
        // text.
        EXPECT_NE(std::string(e.log()).find("undefined_name_42"), std::string::npos) << e.log();
    }
}

// QL_DEBUG=opencl prints each build, refused enqueue and fallback on standard error; without it
// the same events print nothing.
TEST(GPUDebug, OpenCLPrintsBuildsAndRefusedWorkOnlyWhenAsked) {
    // Runs the same successful build, failed build, refused enqueue and refused allocation under
    // one setting, and returns what they wrote to standard error.
    auto events = [](const char* setting) {
        EnvScope debug("QL_DEBUG", setting);
        testing::internal::CaptureStderr();
        GPU::create(GPU::kernelSource());
        EXPECT_THROW(GPU::create("__kernel void broken(__global float* x) { x[0] = undefined_name_42; }"),
                     GPUBuildError);
        GPU& gpu = GPU::shared();
        GPUBatch batch(gpu);
        GPUCall call("area_resize_f1");
        // The kernel takes three arguments and one is set, which gives the "1 of 3" expected
        // below.
        call.set(0, gpu.buffer(64));
        EXPECT_THROW(batch.dispatch(call, GPUGrid::plane(1, 1)), QLError);
        EXPECT_THROW(gpu.buffer(gpu.maxAllocation() + 1), QLError);
        return testing::internal::GetCapturedStderr();
    };
    // The setting is a comma-separated list. The word must match whole: "openclx" further down
    // switches nothing on.
    const std::string on = events("video,opencl");
    for (const char* line : {"[opencl] built ", "[opencl] the build for ", "CL_BUILD_PROGRAM_FAILURE",
                             "undefined_name_42",
                             "[opencl] could not enqueue area_resize_f1 (1 of 3 arguments): CL_INVALID_KERNEL_ARGS\n",
                             "[opencl] an allocation of "})
        EXPECT_NE(on.find(line), std::string::npos) << line << " in:\n" << on;
    EXPECT_EQ(events(nullptr).find("[opencl]"), std::string::npos);
    EXPECT_EQ(events("openclx").find("[opencl]"), std::string::npos);
}

TEST(GPUPipes, ConcurrentFirstRequestsCompileEachKernelOnce) {
    // A GPU of its own, so that pipeCreations counts the requests made here and not those of other
    // tests.
    auto gpu = GPU::create(GPU::kernelSource());
    const auto& names = GPU::kernelNames();
    std::vector<std::vector<GPUPipe*>> got(8, std::vector<GPUPipe*>(names.size()));
    std::vector<std::thread> threads;
    for (std::size_t t = 0; t < got.size(); ++t)
        threads.emplace_back([&, t] {
            for (std::size_t k = 0; k < names.size(); ++k) {
                // Thread 3 starts at the fourth kernel and wraps round, so different kernels are
                // being requested for the first time at once.
                std::size_t n = (k + t) % names.size();   // different orders in every thread
                // Stored under the kernel's index and not the order of request, so that the rows
                // can be compared directly.
                got[t][n] = &gpu->pipe(names[n]);
            }
        });
    for (auto& th : threads) th.join();
    EXPECT_EQ(gpu->pipeCreations(), names.size());
    // These are pointers: every thread must have received the same pipe objects.
    for (const auto& row : got) EXPECT_EQ(row, got[0]);
}

TEST(GPUPipesDeathTest, UnknownKernelStopsTheProcess) {
    // This style runs the test binary again for the death check instead of relying on a bare fork,
    // which is unreliable once the process has other threads.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_DEATH(GPU::shared().pipe("no_such_kernel"),
                 "OpenCL kernel no_such_kernel missing \u2014 Kernels and the caller disagree");
}

// Released allocations are handed out again: one taken for new data holds that data, and a
// slightly larger one taken for a smaller request reports the size asked for.
TEST(GPUMemory, ReusedAllocationsTakeNewDataAndKeepTheAskedSize) {
    // A separate GPU, so allocations released by other tests don't decide which one is reused
    // here.
    auto gpu = GPU::create(GPU::kernelSource());
    const std::size_t n = 40000;   // 160 000 bytes: large enough to be kept
    { GPUBuffer first = gpu->buffer(std::vector<float>(n, 1.0f)); }
    // The first buffer was released at the end of its block. If its allocation came back without
    // the new data, this would read 1.0.
    const GPUBuffer again = gpu->buffer(std::vector<float>(n, 2.0f));
    EXPECT_EQ(gpu->readFloats(again, n), std::vector<float>(n, 2.0f));
    { GPUBuffer held = gpu->buffer(n * 4); }
    // Asks for 144 000 bytes while a 160 000-byte allocation is waiting.
    const GPUBuffer smaller = gpu->buffer(std::vector<float>(n - 4000, 3.0f));
    EXPECT_EQ(smaller.size(), (n - 4000) * 4);
    EXPECT_EQ(gpu->readFloats(smaller, n - 4000), std::vector<float>(n - 4000, 3.0f));
    // Reads are checked against the size asked for, even when the allocation behind the buffer is
    // larger.
    EXPECT_THROW(gpu->readFloats(smaller, n), std::invalid_argument);
    // A fresh buffer holds its bytes even where a kept allocation of its size is waiting.
    { GPUBuffer kept = gpu->buffer(n * 4); }
    const std::vector<float> fours(n, 4.0f);
    const GPUBuffer fresh = gpu->freshBuffer(fours.data(), n * 4);
    EXPECT_EQ(gpu->readFloats(fresh, n), fours);
}

TEST(GPUMemory, AllocationsAreCheckedAndNeverEmpty) {
    GPU& gpu = GPU::shared();
    // OpenCL refuses buffers of zero bytes, so an empty request is given 4.
    EXPECT_EQ(gpu.buffer(0).size(), 4u);
    EXPECT_EQ(gpu.buffer(std::vector<float>{}).size(), 4u);
    try {
        gpu.buffer(gpu.maxAllocation() + 1);
        FAIL() << "allocated beyond the device limit";
    } catch (const QLError& e) {
        EXPECT_STREQ(e.what(), "Not enough GPU memory to render this image. Choose a smaller image and try again.");
    }
    RGBAImage img(3, 2, std::uint8_t(9));
    // Byte 5 is the green of the second pixel; it breaks the uniform fill, so misplaced bytes
    // show.
    img.mutablePixels()[5] = 200;
    GPUTexture tex = gpu.texture(img);
    EXPECT_EQ(tex.pixels.size(), 24u);
    EXPECT_EQ(gpu.readImage(tex, img.colorSpace).pixels(), img.pixels());

    // Copies queued in a batch: the batch keeps their host memory alive until it completes.
    GPUTexture frame = gpu.texture(3, 2);
    GPUBuffer floats = gpu.buffer(3 * sizeof(float));
    std::vector<std::uint8_t> back(24);
    {
        GPUBatch batch(gpu);
        // Both sources are temporaries that die at the end of their statements, before the wait,
        // so the copies can't depend on the caller's memory.
        batch.write(frame, RGBAImage(img));
        batch.write(floats, std::vector<float>{1.5f, -2, 3});
        batch.read(frame.pixels, back.data(), back.size());
        batch.wait();
    }
    EXPECT_EQ(back, img.pixels());
    EXPECT_EQ(gpu.readFloats(floats, 3), (std::vector<float>{1.5f, -2, 3}));
    GPUBatch batch(gpu);
    // 2 by 3 has the same 24 bytes as the 3 by 2 frame, so the dimensions themselves must be
    // compared.
    EXPECT_THROW(batch.write(frame, RGBAImage(2, 3, std::uint8_t(0))), std::invalid_argument);
    // The buffer holds 12 bytes, so 13 is one too many.
    EXPECT_THROW(batch.read(floats, back.data(), 13), std::invalid_argument);
}

TEST(GPUBatches, RefuseIncompleteCallsAndSkipEmptyGrids) {
    GPU& gpu = GPU::shared();
    GPUBatch batch(gpu);
    GPUBuffer b = gpu.buffer(64);
    GPUCall call("area_resize_f1");
    call.set(0, b);   // the destination and the record are missing
    try {
        batch.dispatch(call, GPUGrid::plane(1, 1));
        FAIL() << "enqueued";
    } catch (const QLError& e) {
        EXPECT_STREQ(e.what(), "could not start GPU work (CL_INVALID_KERNEL_ARGS)");
    }
    // All arguments are present but the grid has no columns, so nothing is enqueued and no error
    // is raised.
    batch.run("area_resize_f1", GPUGrid::plane(0, 5), {b, b, records::Dims{.sw = 1, .sh = 1, .dw = 0, .dh = 5}});
    // Neither the refused call nor the empty grid may count as queued work; waiting on such a
    // batch must still return.
    EXPECT_TRUE(batch.empty());
    batch.wait();
}

// Stills on request threads and a video job on its own thread share the queue and the kernels.
TEST(GPUBatches, ThreadsSharingTheQueueEachGetTheirOwnResults) {
    GPU& gpu = GPU::shared();
    GPU::warmUp();
    // Repeats one resize 16 times and returns whether every round gave the same result and its
    // first pixel is right. It returns a bool so that the main thread does the asserting.
    auto job = [&gpu](int seed, bool pipelined) {
        // The width depends on the seed, so the jobs have different sources, and a result taken
        // from another thread is unlikely to match.
        const int sw = 40 + seed, sh = 30, dw = 13, dh = 10;
        std::vector<float> src(std::size_t(sw * sh));
        for (std::size_t i = 0; i < src.size(); ++i) src[i] = float((i * 7 + std::size_t(seed) * 13) % 256);
        GPUBuffer in = gpu.buffer(src), out = gpu.buffer(std::size_t(dw * dh) * 4);
        std::vector<float> first;
        std::vector<std::vector<float>> got(2, std::vector<float>(std::size_t(dw * dh)));
        // Declared after got and so destroyed before it: on an early return, the memory a pending
        // batch reads into outlives that batch.
        std::optional<GPUBatch> pending;
        int pendingSlot = 0;
        // The first result becomes the reference, and later ones must equal it exactly, since the
        // same input runs through the same kernel.
        auto check = [&](const std::vector<float>& v) {
            if (first.empty()) first = v;
            return v == first;
        };
        for (int round = 0; round < 16; ++round) {
            // Two slots take turns. In round 1 slot 1 is being filled while slot 0 may still be;
            // round 0 is waited for before round 2 writes slot 0 again.
            int slot = round % 2;
            GPUBatch batch(gpu);
            batch.run("area_resize_f1", GPUGrid::plane(dw, dh), {in, out, records::Dims{.sw = sw, .sh = sh, .dw = dw, .dh = dh}});
            batch.read(out, got[std::size_t(slot)].data(), got[0].size() * 4);
            if (pipelined) {
                // The video job's pattern: start this frame, then finish the one before.
                batch.commit();
                if (pending) {
                    pending->wait();
                    if (!check(got[std::size_t(pendingSlot)])) return false;
                }
                // The previous batch has been waited for above, so replacing it here drops
                // finished work.
                pending.emplace(std::move(batch));
                pendingSlot = slot;
            } else {
                batch.wait();
                if (!check(got[std::size_t(slot)])) return false;
            }
        }
        // The loop leaves its last frame unfinished, so round 15 is collected and checked here.
        if (pending) {
            pending->wait();
            if (!check(got[std::size_t(pendingSlot)])) return false;
        }
        // Column 0, row 0 averages a 40/13 × 3 block: compare with a direct sum.
        double sx = double(sw) / dw, sum = 0, total = 0;
        // Three rows exactly, as 30 / 10 = 3, so only the columns need fractional weights.
        for (int y = 0; y < 3; ++y)
            for (int x = 0; x < int(std::ceil(sx)); ++x) {
                // The part of source column x that the block covers. For seed 0 the block is 3.077
                // wide: columns 0 to 2 weigh 1 and column 3 weighs 0.077.
                double wgt = std::min(sx, x + 1.0) - x;
                sum += wgt * src[std::size_t(y * sw + x)];
                total += wgt;
            }
        return std::fabs(first[0] - sum / total) < 1e-3;
    };
    std::vector<std::thread> threads;
    std::atomic<int> ok{0};
    // Even threads run the pipelined pattern and odd ones wait each round, three of each, so both
    // kinds meet on the queue.
    for (int t = 0; t < 6; ++t)
        threads.emplace_back([&, t] { ok += job(t, t % 2 == 0) ? 1 : 0; });
    for (auto& th : threads) th.join();
    EXPECT_EQ(ok.load(), 6);
}
