// The process's one GPU: device, queue, the kernel program built once, the kernel cache and the
// Lanczos table; device buffers, RGBA8 "textures" and batches of kernel calls. No OpenCL type
// appears here, so includers stay free of the OpenCL headers.
//
// Kernel arguments, in order (records are the structs of KernelRecords.h; textures are RGBA8
// buffers without row padding):
//   area_resize_rgba  src texture, dst texture, Dims                        grid dw x dh
//   area_resize_f1    src floats, dst floats, Dims                          grid dw x dh
//   warp_lanczos      src texture, dst float4, Warp, gpu.lanczos()          grid dw x dh
//   warp_linear_f1    src floats, dst floats, Warp                          grid dw x dh
//   mask_coverage4    the same, sampled 4x finer, area-reduced 4:1 and rounded; then the source's
//                     counts (int2 per corner, (sw + 1) x (sh + 1)) and mask_classes' floats
//                                                                           grid dw x dh
//   mask_classes      counts, out floats (one per MASK_BLOCK² block of the window), Warp (dw x dh
//                     the window)                                grid ⌈dw / MASK_BLOCK⌉ x ⌈dh / MASK_BLOCK⌉
//   colour_bytes      colour float4, out texture, Count                     line n
//   srgb_table        out 256 floats (linear light of each 8-bit value), Count {256}   line 256
//   srgb_thresholds   out SRGB_TABLE floats (gpu.srgbThresholds()), Count {SRGB_TABLE}   line SRGB_TABLE
//   grade_apply       colour float4 (in place), Grade, srgb_table's floats,
//                     gpu.srgbThresholds()                                  line ⌈n / 16⌉
//   blur_h            src float4, dst float4, BlurBox, 2r + 1 float taps, spans (int2 per row)
//                                                                           grid runs by y1 - y0
//   blur_v_accum      src float4, acc float4, BlurBox, taps, t floats, spans   grid runs by y1 - y0
//                     (runs: ⌈(x1 − x0) / 16⌉)
//   dof_premul        colour float4, coverage floats, out float4 (the coverage in w), acc float4,
//                     t floats, Accum {0, n, 1, levels}                     line n
//   dof_accum         acc float4, level float4, t floats, Accum {k, n, first, levels}   line n
//   dof_resolve       acc float4, out alpha floats (acc's w), colour float4, Count   line n
//   composite_buf     photo texture, colour float4, alpha, grain, Comp, out texture (ow x oh)
//   composite_tex     the same; the last argument is the video target texture
//   composite_region  the same as composite_tex, eight pixels per item      grid ceil(ow / 8) x oh
//   area_resize_rgba_tiles, warp_lanczos_tiles, grade_tiles, composite_region_tiles
//                     the same over some tiles of the output only: the arguments above (for
//                     area_resize_rgba_tiles a TileDims), then the tiles (int4 x, y, w, h), their
//                     count in the record's n
//                     line 64 n; warp_lanczos_tiles grid 64 x 16 n; composite_region_tiles line 144 n
#pragma once

#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <exception>
#include <functional>
#include <initializer_list>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <string_view>
#include <type_traits>
#include <unordered_map>
#include <variant>
#include <vector>

#include "QLCore/Compositing/GPU/KernelRecords.h"
#include "QLCore/Compositing/Imaging/Image.hpp"

namespace qlcore {

class GPU;
struct GPUMemory;    // a device allocation (defined where OpenCL is included)
struct GPUPipe;      // one cached kernel with its lock and fixed work-group size
struct GPUDevice;    // context, device and queue
struct GPUPool;      // released allocations kept for reuse

// The program did not build: carries the compiler's log unchanged.
class GPUBuildError : public std::runtime_error {
public:
    explicit GPUBuildError(const std::string& log) : std::runtime_error(log) {}
    const char* log() const noexcept { return what(); }
};

// A device buffer. Copies share the allocation, which lives until the last copy and the last
// batch using it are gone.
class GPUBuffer {
public:
    GPUBuffer() = default;
    std::size_t size() const;
    explicit operator bool() const { return bool(mem_); }
    // Changes whenever the contents may have changed through a batch (a write, or a kernel call
    // that takes the buffer); never the same for two allocations. 0 for no buffer.
    std::uint64_t version() const;

private:
    friend class GPU;
    friend class GPUBatch;
    explicit GPUBuffer(std::shared_ptr<GPUMemory> mem) : mem_(std::move(mem)) {}
    std::shared_ptr<GPUMemory> mem_;
};

// An 8-bit RGBA image on the device: width × height × 4 bytes, rows without padding.
struct GPUTexture {
    GPUBuffer pixels;
    int width = 0;
    int height = 0;
    std::uint64_t version() const { return pixels.version(); }
};

class GPUCall;

// A kernel's argument record as the kernel takes it: a struct of 4-byte fields, a whole number
// of 16-byte blocks (the records of KernelRecords.h, or a test's own).
template <class R>
concept GPURecord = std::is_trivially_copyable_v<R> && std::is_standard_layout_v<R> && sizeof(R) % 16 == 0 &&
                    sizeof(R) <= 64;

// One kernel call being prepared: its name and its arguments by index.
class GPUCall {
public:
    explicit GPUCall(std::string kernel) : kernel_(std::move(kernel)) {}
    void set(int index, const GPUBuffer& buffer);
    void set(int index, const GPUTexture& texture) { set(index, texture.pixels); }
    void setBytes(int index, const void* bytes, std::size_t length);
    template <GPURecord R>
    void set(int index, const R& record) { setBytes(index, &record, sizeof record); }
    const std::string& kernel() const { return kernel_; }

private:
    friend class GPUBatch;
    using Arg = std::variant<std::monostate, GPUBuffer, std::vector<std::uint8_t>>;
    std::string kernel_;
    std::vector<Arg> args_;
};

// An argument of GPUBatch::run: a buffer, a texture or a record.
struct GPUArg {
    GPUArg(const GPUBuffer& b) : value(b) {}
    GPUArg(const GPUTexture& t) : value(t.pixels) {}
    template <GPURecord R>
    GPUArg(const R& record) : value(Bytes{}) {
        Bytes& bytes = std::get<Bytes>(value);
        std::memcpy(bytes.data.data(), &record, sizeof record);
        bytes.size = sizeof record;
    }
    struct Bytes {
        std::array<std::uint8_t, 64> data;
        std::size_t size;
    };
    std::variant<GPUBuffer, Bytes> value;
};

// The launch shape: a plane of width × height work items or a line of n.
struct GPUGrid {
    std::size_t width = 0, height = 1;
    bool line = false;
    static GPUGrid plane(std::size_t w, std::size_t h) { return {w, h, false}; }
    static GPUGrid ofLength(std::size_t n) { return {n, 1, true}; }
};

// One operation's work: kernels enqueued in order on the shared in-order queue (so each pass sees
// the previous one's results), waited for through the batch's own events only. Another thread's
// batches may run in between. A batch is used by one thread.
class GPUBatch {
public:
    explicit GPUBatch(GPU& gpu) : gpu_(&gpu) {}
    GPUBatch(GPUBatch&&) noexcept;
    GPUBatch& operator=(GPUBatch&&) noexcept;
    // Waits for work that was never waited for (pending copies use host memory), ignoring errors.
    ~GPUBatch();

    // Enqueues the call over the grid; an empty grid enqueues nothing. Throws QLError "could not
    // start GPU work (" the OpenCL error's name ")" when the device refuses the call, as every
    // refused copy does.
    void dispatch(const GPUCall& call, GPUGrid grid);
    void run(std::string_view kernel, GPUGrid grid, std::initializer_list<GPUArg> args);
    // Copies into a device buffer from host memory the batch keeps alive until it completes.
    void write(const GPUBuffer& buffer, std::vector<float> values);
    void write(const GPUBuffer& buffer, std::vector<std::int32_t> values);
    // A new buffer holding the values, their copy enqueued here: the host goes on while the
    // device copies. Throws like GPU::buffer.
    GPUBuffer upload(std::vector<float> values);
    GPUBuffer upload(std::vector<std::int32_t> values);
    void write(const GPUTexture& texture, const RGBAImage& image);
    // Only the rows [y0, y1) of an image of the texture's size.
    void writeRows(const GPUTexture& texture, const RGBAImage& image, std::int64_t y0, std::int64_t y1);
    // Only the w × h pixels of the image from (x0, y0), as rows without padding.
    void writeRect(const GPUBuffer& buffer, const RGBAImage& image, std::int64_t x0, std::int64_t y0, std::int64_t w,
                   std::int64_t h);
    // Copies bytes out of a device buffer; `out` must stay valid until wait() returns.
    void read(const GPUBuffer& buffer, void* out, std::size_t bytes);
    // Waits for the batch's work, then answers the buffer's first `bytes` in new host memory
    // without filling it first. Throws like wait().
    std::vector<std::uint8_t> readBytes(const GPUBuffer& buffer, std::size_t bytes);
    // Waits for the batch's work, then hands the buffer's first `bytes` (at least one), mapped
    // for reading, to `use`, which must not keep the pointer. Throws like wait(), or what `use` threw.
    void readMapped(const GPUBuffer& buffer, std::size_t bytes, const std::function<void(const std::uint8_t*)>& use);
    // Starts the enqueued work without waiting for it.
    void commit();
    // Waits for every command of this batch; throws QLError "GPU error: " and the error's name
    // when one failed. Waiting again returns at once.
    void wait();
    bool empty() const { return events_.empty(); }

private:
    void add(void* event);
    void write(const GPUBuffer& buffer, const void* bytes, std::size_t length, std::shared_ptr<const void> owner,
               std::size_t offset = 0);
    template <class T>
    void writeValues(const GPUBuffer& buffer, std::vector<T> values);
    template <class T>
    GPUBuffer uploadValues(std::vector<T> values);
    int settle();   // waits, releases the events, answers the first failure code
    void release();
    GPU* gpu_;
    std::vector<void*> events_;                       // cl_event
    std::vector<std::shared_ptr<const void>> keep_;   // host memory of pending writes
    std::vector<GPUBuffer> used_;                     // buffers of pending commands
};

class GPU {
public:
    // The process-wide GPU, created on first use. A failed creation is remembered: every later
    // call throws the same error without trying again.
    static GPU& shared();
    // Creates the GPU once on the calling thread and compiles every kernel at its work-group
    // size, so no render pays for compilation. Failures are left for the next shared() to report.
    static void warmUp() noexcept;
    // Loads the OpenCL runtime and its devices, once per process, without building anything. The
    // window calls it on the main thread before it draws or WebKit starts: the runtime brings LLVM,
    // whose global set-up (its target registry) is not safe beside another LLVM user such as the GL
    // driver, and which takes over signal handlers that are put back here (see GPU.cpp).
    static void openRuntime() noexcept;
    // A separate GPU built from other kernel source (tests and tools; the program uses shared()).
    static std::unique_ptr<GPU> create(const std::string& source);
    // The kernel source held by the program.
    static const char* kernelSource();

    // The largest texture side a device with these image2d limits takes: 32768 or 16384.
    static int textureLimit(std::size_t image2dMaxWidth, std::size_t image2dMaxHeight);
    // Throws QLError "This image is too large ..." unless 0 < width, height <= limit.
    static void validateTextureSize(std::int64_t width, std::int64_t height, int limit);
    // The same with the process GPU's limit (16384 when there is no GPU).
    static void validateTextureSize(std::int64_t width, std::int64_t height);
    static constexpr std::size_t kKernelCount = 22;
    static const std::array<const char*, kKernelCount>& kernelNames();

    // 32 phases × 8 taps of normalised Lanczos-4 weights.
    static std::array<float, 256> lanczosTable();

    ~GPU();
    GPU(const GPU&) = delete;
    GPU& operator=(const GPU&) = delete;

    // The cached kernel of that name, created once under `lock`. An unknown name is a programming
    // error and stops the process.
    GPUPipe& pipe(std::string_view name);
    // How many kernels have been created so far (the cache only grows).
    std::size_t pipeCreations() const { return pipeCreations_.load(); }

    int textureLimit() const { return textureLimit_; }
    std::size_t maxAllocation() const { return maxAlloc_; }
    const std::string& deviceName() const { return deviceName_; }

    // Device allocations: at least 4 bytes each; a size beyond the device's largest allocation,
    // or a refused one, throws QLError "Not enough GPU memory to render this image. ...". The
    // contents of one made without data are undefined: released allocations are reused.
    GPUBuffer buffer(std::size_t bytes);
    GPUBuffer buffer(const void* bytes, std::size_t length);
    GPUBuffer buffer(const std::vector<float>& values) { return buffer(values.data(), values.size() * sizeof(float)); }
    // A fresh allocation made holding a copy of the bytes: no command on the queue and no wait
    // for the work queued before it (a reused allocation is filled through the queue). For small
    // inputs made anew for each batch, where each queued copy would cost more than the bytes.
    GPUBuffer freshBuffer(const void* bytes, std::size_t length);
    GPUTexture texture(int width, int height);
    // The image's pixels uploaded; a refused allocation throws "Not enough GPU memory for this
    // image. Choose a smaller image and try again.".
    GPUTexture texture(const RGBAImage& image);
    // Blocking copies back to the host.
    std::vector<float> readFloats(const GPUBuffer& buffer, std::size_t count);
    RGBAImage readImage(const GPUTexture& texture, ColorSpaceRef colorSpace);
    const GPUBuffer& lanczos() const { return lanczos_; }
    // srgb_thresholds' table, made on first use; throws QLError like a batch when that fails.
    static constexpr std::size_t kSrgbTable = records::SRGB_TABLE;
    const GPUBuffer& srgbThresholds();

private:
    friend class GPUBatch;
    explicit GPU(const std::string& source);
    void warmKernels();
    GPUBuffer allocate(std::size_t bytes, const void* init, const char* failure, bool fresh = false);

    std::unique_ptr<GPUDevice> device_;
    std::shared_ptr<GPUPool> pool_;
    void* program_ = nullptr;   // cl_program, built once
    std::unordered_map<std::string, std::unique_ptr<GPUPipe>> pipes_;
    std::mutex lock_;           // guards pipes_ only
    std::atomic<std::size_t> pipeCreations_{0};
    GPUBuffer lanczos_;
    std::mutex thresholdsLock_;
    GPUBuffer thresholds_;   // empty until made
    int textureLimit_ = 16384;
    std::size_t maxAlloc_ = 0;
    std::string deviceName_;
};

// Runs a creation once for every caller: the first call makes it, later calls get the same
// object or the same remembered error. Thread-safe.
template <class T>
class OnceShared {
public:
    template <class Make>
    T& get(Make&& make) {
        std::lock_guard<std::mutex> hold(lock_);
        if (value_) return *value_;
        if (error_) std::rethrow_exception(error_);
        try {
            value_ = make();
        } catch (...) {
            error_ = std::current_exception();
            throw;
        }
        return *value_;
    }

private:
    std::mutex lock_;
    std::unique_ptr<T> value_;
    std::exception_ptr error_;
};

}  // namespace qlcore
