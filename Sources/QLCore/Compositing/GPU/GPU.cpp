/*
 * Runs the compute kernels through OpenCL: it picks a device, builds the kernel source, hands out
 * memory and queues work. A batch enqueues kernels and copies without blocking, and keeps their
 * events, buffers and host memory until it settles, which is when failures are reported. Commands
 * carry no wait lists, so their order rests on the in-order queue. Buffers share ownership of
 * device memory, and the last owner offers it to a pool for reuse. Kernel objects are made on
 * first use, cached by name, and locked while their arguments are set and the call is enqueued.
 */
#include "QLCore/Compositing/GPU/GPU.hpp"
#include "QLCore/Compositing/HostPool.hpp"
#include "QLCore/Compositing/KeptPool.hpp"

#include <CL/cl.h>
#include <signal.h>
#include <sys/mman.h>

#include <chrono>
#include <tuple>
#include <cmath>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <thread>

#include "QLCore/Support/Debug.hpp"

namespace qlcore {

namespace embedded {
extern const char* const kernelsSource;
}

// Released device allocations kept for reuse: a window-sized buffer made again for every still is
// cheaper taken from here.
struct ReleaseMem {
    void operator()(cl_mem m) const { clReleaseMemObject(m); }
};
struct GPUPool : KeptPool<cl_mem, ReleaseMem> {
    GPUPool() : KeptPool({std::size_t(1) << 16, std::size_t(1) << 30, std::chrono::seconds(30)}) {}
};

namespace {
// Versions are unique across buffers, so one number names a buffer and a state of its contents.
std::uint64_t nextVersion() {
    // Relaxed order is enough, since only uniqueness matters. Counting starts at 1, so the 0 that
    // an empty buffer reports never matches a real state.
    static std::atomic<std::uint64_t> next{1};
    return next.fetch_add(1, std::memory_order_relaxed);
}
}  // namespace

// The shared state behind a GPUBuffer. Copies are checked against size, while capacity goes back
// to the pool with the handle, because a reused allocation can be larger than what was asked for.
struct GPUMemory {
    cl_mem mem = nullptr;
    std::size_t size = 0;       // as asked for (at least 4)
    std::size_t capacity = 0;   // as allocated
    std::atomic<std::uint64_t> version{nextVersion()};
    // Shared, so a buffer that outlives its GPU object still has a pool to ask when it goes.
    std::shared_ptr<GPUPool> pool;
    ~GPUMemory() {
        // Batches hold their buffers until their commands are done, so nothing queued uses it.
        if (mem && !(pool && pool->keep(mem, capacity))) clReleaseMemObject(mem);
    }
};

// The handles start null and are released only if set, so a GPU constructor that throws halfway
// frees exactly what it had made. The queue goes before the context it belongs to.
struct GPUDevice {
    cl_context context = nullptr;
    cl_device_id device = nullptr;
    cl_command_queue queue = nullptr;
    ~GPUDevice() {
        if (queue) clReleaseCommandQueue(queue);
        if (context) clReleaseContext(context);
    }
};

// A kernel object with what dispatch needs to launch it: the argument count it checks a call
// against and the group sizes it rounds grids up to. Filled once in GPU::pipe.
struct GPUPipe {
    cl_kernel kernel = nullptr;
    cl_uint argCount = 0;
    // Fixed per kernel: the runtime may compile a kernel again for every new work-group size.
    std::size_t local2D[2] = {1, 1};
    std::size_t local1D = 1;
    std::mutex use;   // a cl_kernel's arguments are shared state: held from setting them to enqueueing
    ~GPUPipe() {
        if (kernel) clReleaseKernel(kernel);
    }
};

namespace {

// validateTextureSize completes this sentence with the limit in pixels.
const char* const kTooLargeLead = "This image is too large for this computer\u2019s GPU (maximum ";
// Used for working buffers and empty textures; the next one is for a texture made from an image's
// pixels.
const char* const kRenderMemory = "Not enough GPU memory to render this image. Choose a smaller image and try again.";
const char* const kImageMemory = "Not enough GPU memory for this image. Choose a smaller image and try again.";
const char* const kStartFailure = "could not start GPU work";

std::string errorName(cl_int code) {
    switch (code) {
// Makes a case that returns the constant's own spelling, so the name cannot drift from the code. A
// code not listed falls to the default and is shown as a number.
#define QL_CL_ERROR(name) case name: return #name;
        QL_CL_ERROR(CL_DEVICE_NOT_FOUND) QL_CL_ERROR(CL_DEVICE_NOT_AVAILABLE)
        QL_CL_ERROR(CL_COMPILER_NOT_AVAILABLE) QL_CL_ERROR(CL_MEM_OBJECT_ALLOCATION_FAILURE)
        QL_CL_ERROR(CL_OUT_OF_RESOURCES) QL_CL_ERROR(CL_OUT_OF_HOST_MEMORY)
        QL_CL_ERROR(CL_PROFILING_INFO_NOT_AVAILABLE) QL_CL_ERROR(CL_MEM_COPY_OVERLAP)
        QL_CL_ERROR(CL_IMAGE_FORMAT_MISMATCH) QL_CL_ERROR(CL_IMAGE_FORMAT_NOT_SUPPORTED)
        QL_CL_ERROR(CL_BUILD_PROGRAM_FAILURE) QL_CL_ERROR(CL_MAP_FAILURE)
        QL_CL_ERROR(CL_MISALIGNED_SUB_BUFFER_OFFSET) QL_CL_ERROR(CL_EXEC_STATUS_ERROR_FOR_EVENTS_IN_WAIT_LIST)
        QL_CL_ERROR(CL_INVALID_VALUE) QL_CL_ERROR(CL_INVALID_DEVICE) QL_CL_ERROR(CL_INVALID_CONTEXT)
        QL_CL_ERROR(CL_INVALID_COMMAND_QUEUE) QL_CL_ERROR(CL_INVALID_MEM_OBJECT)
        QL_CL_ERROR(CL_INVALID_PROGRAM) QL_CL_ERROR(CL_INVALID_KERNEL) QL_CL_ERROR(CL_INVALID_KERNEL_ARGS)
        QL_CL_ERROR(CL_INVALID_ARG_INDEX) QL_CL_ERROR(CL_INVALID_ARG_VALUE) QL_CL_ERROR(CL_INVALID_ARG_SIZE)
        QL_CL_ERROR(CL_INVALID_WORK_DIMENSION) QL_CL_ERROR(CL_INVALID_WORK_GROUP_SIZE)
        QL_CL_ERROR(CL_INVALID_WORK_ITEM_SIZE) QL_CL_ERROR(CL_INVALID_GLOBAL_OFFSET)
        QL_CL_ERROR(CL_INVALID_EVENT_WAIT_LIST) QL_CL_ERROR(CL_INVALID_EVENT) QL_CL_ERROR(CL_INVALID_OPERATION)
        QL_CL_ERROR(CL_INVALID_BUFFER_SIZE) QL_CL_ERROR(CL_INVALID_GLOBAL_WORK_SIZE)
        QL_CL_ERROR(CL_COMPILE_PROGRAM_FAILURE) QL_CL_ERROR(CL_LINKER_NOT_AVAILABLE)
        QL_CL_ERROR(CL_LINK_PROGRAM_FAILURE) QL_CL_ERROR(CL_DEVICE_PARTITION_FAILED)
        QL_CL_ERROR(CL_KERNEL_ARG_INFO_NOT_AVAILABLE) QL_CL_ERROR(CL_INVALID_PLATFORM)
        QL_CL_ERROR(CL_INVALID_DEVICE_TYPE) QL_CL_ERROR(CL_INVALID_QUEUE_PROPERTIES)
        QL_CL_ERROR(CL_INVALID_HOST_PTR) QL_CL_ERROR(CL_INVALID_IMAGE_FORMAT_DESCRIPTOR)
        QL_CL_ERROR(CL_INVALID_IMAGE_SIZE) QL_CL_ERROR(CL_INVALID_SAMPLER) QL_CL_ERROR(CL_INVALID_BINARY)
        QL_CL_ERROR(CL_INVALID_BUILD_OPTIONS) QL_CL_ERROR(CL_INVALID_PROGRAM_EXECUTABLE)
        QL_CL_ERROR(CL_INVALID_KERNEL_NAME) QL_CL_ERROR(CL_INVALID_KERNEL_DEFINITION)
        QL_CL_ERROR(CL_INVALID_GL_OBJECT) QL_CL_ERROR(CL_INVALID_MIP_LEVEL) QL_CL_ERROR(CL_INVALID_PROPERTY)
        QL_CL_ERROR(CL_INVALID_IMAGE_DESCRIPTOR) QL_CL_ERROR(CL_INVALID_COMPILER_OPTIONS)
        QL_CL_ERROR(CL_INVALID_LINKER_OPTIONS) QL_CL_ERROR(CL_INVALID_DEVICE_PARTITION_COUNT)
#undef QL_CL_ERROR
        default: return "OpenCL error " + std::to_string(code);
    }
}

// QL_DEBUG=opencl: the line is made only when it is printed.
template <class Line>
void debugCL(Line&& line) {
    if (debugging("opencl")) debugLine("opencl", line());
}

// For a command the device accepted and then failed to finish, found when a batch settles. A
// command refused on enqueueing goes through startFailure instead.
QLError gpuError(cl_int code) {
    debugCL([&] { return "a command failed: " + errorName(code); });
    return QLError::message("GPU error: " + errorName(code));
}

// The device refused to take work: what was refused, for QL_DEBUG, and the error's name.
QLError startFailure(std::string_view what, cl_int code) {
    debugCL([&] { return "could not enqueue " + std::string(what) + ": " + errorName(code); });
    return QLError::message(std::string(kStartFailure) + " (" + errorName(code) + ")");
}

// Asks twice: first for the length, then for the text. The length counts the closing NUL, which is
// trimmed so that it does not end up inside messages.
std::string deviceString(cl_device_id device, cl_device_info what) {
    std::size_t n = 0;
    if (clGetDeviceInfo(device, what, 0, nullptr, &n) != CL_SUCCESS || n == 0) return {};
    std::string s(n, '\0');
    clGetDeviceInfo(device, what, n, s.data(), nullptr);
    while (!s.empty() && s.back() == '\0') s.pop_back();
    return s;
}

// A failed query gives zero, and the callers can live with that: a largest allocation of 0
// switches the size check off, and an image width of 0 leads to the lower texture limit.
template <class T>
T deviceValue(cl_device_id device, cl_device_info what) {
    T v{};
    if (clGetDeviceInfo(device, what, sizeof v, &v, nullptr) != CL_SUCCESS) return T{};
    return v;
}

// Runs `open` and then puts back every signal disposition it changed, but SIGFPE. Opening PoCL's
// devices initialises LLVM, which installs a command-line tool's handlers for a dozen signals: its
// SIGUSR1 handler swallows the signal WebKit's collector suspends threads with (the collection,
// and with it the window, then waits forever), and the others replace GLib's and a test's own.
// PoCL's SIGFPE handler stays: it steps kernels over integer division faults.
template <typename F>
void keepingSignalHandlers(F open) {
    struct sigaction before[NSIG];
    bool known[NSIG] = {};   // the C library keeps a few signals to itself
    // With no new action given, sigaction only reads the current one. A signal that cannot be read
    // is left out of the restoring below.
    for (int sig = 1; sig < NSIG; ++sig) known[sig] = ::sigaction(sig, nullptr, &before[sig]) == 0;
    open();
    for (int sig = 1; sig < NSIG; ++sig) {
        // SIGKILL and SIGSTOP can never be given a handler, so there is nothing to put back.
        if (!known[sig] || sig == SIGFPE || sig == SIGKILL || sig == SIGSTOP) continue;
        struct sigaction now;
        if (::sigaction(sig, nullptr, &now) != 0) continue;
        // The flags are compared first because they tell which of the two handler fields is in
        // use; reading the other would compare the wrong kind of pointer.
        bool same = now.sa_flags == before[sig].sa_flags &&
                    (now.sa_flags & SA_SIGINFO ? now.sa_sigaction == before[sig].sa_sigaction
                                               : now.sa_handler == before[sig].sa_handler);
        if (!same) ::sigaction(sig, &before[sig], nullptr);
    }
}

// A GPU device first, else any device, on any platform.
cl_device_id pickDevice() {
    // Must come before the other OpenCL calls here, so that the runtime's first start happens
    // while the signal handlers are being kept.
    GPU::openRuntime();
    cl_uint count = 0;
    if (clGetPlatformIDs(0, nullptr, &count) != CL_SUCCESS || count == 0) return nullptr;
    std::vector<cl_platform_id> platforms(count);
    if (clGetPlatformIDs(count, platforms.data(), nullptr) != CL_SUCCESS) return nullptr;
    // The type is the outer loop, so a GPU on the last platform is preferred to a CPU on the
    // first.
    for (cl_device_type type : {cl_device_type(CL_DEVICE_TYPE_GPU), cl_device_type(CL_DEVICE_TYPE_ALL)}) {
        for (cl_platform_id platform : platforms) {
            cl_device_id device = nullptr;
            cl_uint n = 0;
            if (clGetDeviceIDs(platform, type, 1, &device, &n) == CL_SUCCESS && n > 0) {
                if (type != CL_DEVICE_TYPE_GPU)
                    debugCL([] { return std::string("no GPU device: falling back to the first device of any kind"); });
                return device;
            }
        }
    }
    debugCL([] { return std::string("no OpenCL device"); });
    return nullptr;
}

// The kernels with the argument index and size of their record, and whether they run over a
// line of n items (else a plane).
struct KernelShape {
    const char* name;
    int recordIndex;
    std::size_t recordBytes;
    bool line;
};
using namespace records;
// recordIndex counts from 0 and must match the kernel's signature: dof_accum takes its Accum as
// the fourth argument, hence 3. warmKernels depends on the index, the size and the line flag, and
// kernelNames gives the names in this order.
constexpr KernelShape kKernels[GPU::kKernelCount] = {
    {"area_resize_rgba", 2, sizeof(Dims), false},
    {"area_resize_f1", 2, sizeof(Dims), false},
    {"warp_lanczos", 2, sizeof(Warp), false},
    {"warp_linear_f1", 2, sizeof(Warp), false},
    {"grade_apply", 1, sizeof(Grade), true},
    {"blur_h", 2, sizeof(BlurBox), false},
    {"blur_v_accum", 2, sizeof(BlurBox), false},
    {"dof_premul", 5, sizeof(Accum), true},
    {"dof_accum", 3, sizeof(Accum), true},
    {"dof_resolve", 3, sizeof(Count), true},
    {"composite_buf", 4, sizeof(Comp), false},
    {"composite_tex", 4, sizeof(Comp), false},
    {"mask_coverage4", 2, sizeof(Warp), false},
    {"srgb_table", 1, sizeof(Count), true},
    {"colour_bytes", 2, sizeof(Count), true},
    {"srgb_thresholds", 1, sizeof(Count), true},
    {"composite_region", 4, sizeof(Comp), false},
    {"area_resize_rgba_tiles", 2, sizeof(TileDims), true},
    {"warp_lanczos_tiles", 2, sizeof(Warp), false},
    {"grade_tiles", 1, sizeof(Grade), true},
    {"composite_region_tiles", 4, sizeof(Comp), true},
    {"mask_classes", 2, sizeof(Warp), false},
};

// The next multiple of step, which must not be 0: 1000 with a step of 64 becomes 1024, and 1024
// stays as it is.
std::size_t roundUp(std::size_t n, std::size_t step) { return (n + step - 1) / step * step; }

OnceShared<GPU>& sharedSlot() {
    // Never destroyed: the OpenCL runtime may already be gone when static objects are torn down.
    static OnceShared<GPU>* slot = new OnceShared<GPU>();
    return *slot;
}

}  // namespace

// ---------------------------------------------------------------- calls

void GPUCall::set(int index, const GPUBuffer& buffer) {
    // Grows the list as needed, so arguments can be set in whatever order the caller likes.
    // Setting an index again replaces what was there, as warmKernels does with the record.
    if (index >= int(args_.size())) args_.resize(std::size_t(index) + 1);
    args_[std::size_t(index)] = buffer;
}

// The bytes are copied into the call, so the caller's record may go out of scope before dispatch.
void GPUCall::setBytes(int index, const void* bytes, std::size_t length) {
    if (index >= int(args_.size())) args_.resize(std::size_t(index) + 1);
    const auto* b = static_cast<const std::uint8_t*>(bytes);
    args_[std::size_t(index)] = std::vector<std::uint8_t>(b, b + length);
}

std::size_t GPUBuffer::size() const { return mem_ ? mem_->size : 0; }

std::uint64_t GPUBuffer::version() const { return mem_ ? mem_->version.load(std::memory_order_relaxed) : 0; }

// ---------------------------------------------------------------- batches

GPUBatch::GPUBatch(GPUBatch&& o) noexcept
    : gpu_(o.gpu_), events_(std::move(o.events_)), keep_(std::move(o.keep_)), used_(std::move(o.used_)) {
    // The events now belong to the new batch. Emptying the old list makes sure its destructor
    // neither waits for them nor releases them a second time.
    o.events_.clear();
}

GPUBatch& GPUBatch::operator=(GPUBatch&& o) noexcept {
    if (this != &o) {
        // Finishes this batch's own commands before their events and host memory are replaced.
        release();
        gpu_ = o.gpu_;
        events_ = std::move(o.events_);
        keep_ = std::move(o.keep_);
        used_ = std::move(o.used_);
        o.events_.clear();
    }
    return *this;
}

GPUBatch::~GPUBatch() { release(); }

// The status is dropped here, since a destructor must not throw. A caller that needs to know of a
// failure has to call wait() first.
void GPUBatch::release() {
    // Host memory of pending copies must outlive them, so an unwaited batch waits here.
    settle();
}

// Waits for the batch's commands, returns the first failure among them and leaves the batch empty,
// so it can be filled again. It reports by return value, which lets the destructor share it with
// wait().
int GPUBatch::settle() {
    if (events_.empty()) return CL_SUCCESS;
    cl_int waited = clWaitForEvents(cl_uint(events_.size()), reinterpret_cast<const cl_event*>(events_.data()));
    cl_int failure = CL_SUCCESS;
    for (void* e : events_) {
        // The wait itself only tells that some command failed, so each event is asked for its own
        // status. A negative status is that command's error code.
        cl_int status = CL_COMPLETE;
        if (clGetEventInfo(static_cast<cl_event>(e), CL_EVENT_COMMAND_EXECUTION_STATUS, sizeof status, &status,
                           nullptr) != CL_SUCCESS)
            status = CL_INVALID_EVENT;
        if (status < 0 && failure == CL_SUCCESS) failure = status;
    }
    // Covers a wait that failed although no single event shows an error.
    if (failure == CL_SUCCESS && waited != CL_SUCCESS) failure = waited;
    for (void* e : events_) clReleaseEvent(static_cast<cl_event>(e));
    events_.clear();
    // Released only after the wait: until then the device may still read the host memory or use
    // the buffers.
    keep_.clear();
    used_.clear();
    return failure;
}

void GPUBatch::add(void* event) { events_.push_back(event); }

// Checks the call against the kernel, rounds the grid up to whole work groups, sets the arguments
// and enqueues. It returns without waiting, and a failure while the kernel runs appears when the
// batch settles.
void GPUBatch::dispatch(const GPUCall& call, GPUGrid grid) {
    if (grid.width == 0 || grid.height == 0) return;
    GPUPipe& pipe = gpu_->pipe(call.kernel());
    // A missing or surplus argument is reported with both counts before the kernel object is
    // touched.
    if (call.args_.size() != pipe.argCount)
        throw startFailure(call.kernel() + " (" + std::to_string(call.args_.size()) + " of " +
                               std::to_string(pipe.argCount) + " arguments)",
                           CL_INVALID_KERNEL_ARGS);
    std::size_t global[2], local[2];
    cl_uint dims;
    if (grid.line) {
        dims = 1;
        local[0] = pipe.local1D;
        // The global size must be a multiple of the group size, so items past the grid run too and
        // a kernel has to stop at the sizes in its record. With groups of 64 × 4, a plane of 3000
        // × 2000 runs as 3008 × 2000.
        global[0] = roundUp(grid.width, local[0]);
    } else {
        dims = 2;
        local[0] = pipe.local2D[0];
        local[1] = pipe.local2D[1];
        global[0] = roundUp(grid.width, local[0]);
        global[1] = roundUp(grid.height, local[1]);
    }
    cl_event event = nullptr;
    {
        // Arguments live in the kernel object, which other threads share. Without the lock another
        // batch could replace them between the setting and the enqueueing.
        std::lock_guard<std::mutex> hold(pipe.use);
        for (std::size_t i = 0; i < call.args_.size(); ++i) {
            const auto& arg = call.args_[i];
            // Stays an error for an argument that is neither a live buffer nor bytes, so an empty
            // GPUBuffer is refused here.
            cl_int err = CL_INVALID_ARG_VALUE;
            if (const auto* b = std::get_if<GPUBuffer>(&arg)) {
                // OpenCL takes a buffer argument as the address of its handle, not as the handle
                // itself.
                if (b->mem_) err = clSetKernelArg(pipe.kernel, cl_uint(i), sizeof(cl_mem), &b->mem_->mem);
            } else if (const auto* bytes = std::get_if<std::vector<std::uint8_t>>(&arg)) {
                err = clSetKernelArg(pipe.kernel, cl_uint(i), bytes->size(), bytes->data());
            }
            if (err != CL_SUCCESS) throw startFailure(call.kernel() + " argument " + std::to_string(i), err);
        }
        cl_int err = clEnqueueNDRangeKernel(gpu_->device_->queue, pipe.kernel, dims, nullptr, global, local, 0,
                                            nullptr, &event);
        if (err != CL_SUCCESS) throw startFailure(call.kernel(), err);
    }
    add(event);
    for (const auto& arg : call.args_)
        if (const auto* b = std::get_if<GPUBuffer>(&arg)) {
            b->mem_->version = nextVersion();   // the kernel may have written it
            // Holding the buffer keeps its memory from going back to the pool, and so to another
            // user, while the kernel is still queued.
            used_.push_back(*b);
        }
}

// The position in the list is the argument index, so the order must be that of the kernel's
// parameters. Records are copied into the call.
void GPUBatch::run(std::string_view kernel, GPUGrid grid, std::initializer_list<GPUArg> args) {
    GPUCall call{std::string(kernel)};
    int index = 0;
    for (const auto& a : args) {
        if (const auto* b = std::get_if<GPUBuffer>(&a.value)) call.set(index, *b);
        else {
            const auto& record = std::get<GPUArg::Bytes>(a.value);
            call.setBytes(index, record.data.data(), record.size);
        }
        ++index;
    }
    dispatch(call, grid);
}

namespace {
// An empty buffer is refused even for 0 bytes. This throws std::invalid_argument, not a QLError,
// since it marks a mistake of the caller and not of the device.
void checkCopy(const GPUBuffer& buffer, std::size_t bytes) {
    if (!buffer || bytes > buffer.size()) throw std::invalid_argument("GPU copy beyond the end of the buffer");
}
}  // namespace

// The copy does not block, so `bytes` must stay valid until the batch settles; `owner` is what
// keeps it alive, and the batch holds on to it. The offset shifts the target in the buffer only,
// not the source.
void GPUBatch::write(const GPUBuffer& buffer, const void* bytes, std::size_t length, std::shared_ptr<const void> owner,
                     std::size_t offset) {
    checkCopy(buffer, offset + length);
    if (length == 0) return;
    cl_event event = nullptr;
    if (cl_int err = clEnqueueWriteBuffer(gpu_->device_->queue, buffer.mem_->mem, CL_FALSE, offset, length, bytes, 0,
                                          nullptr, &event);
        err != CL_SUCCESS)
        throw startFailure("a write of " + std::to_string(length) + " bytes", err);
    add(event);
    buffer.mem_->version = nextVersion();
    keep_.push_back(std::move(owner));
    used_.push_back(buffer);
}

template <class T>
void GPUBatch::writeValues(const GPUBuffer& buffer, std::vector<T> values) {
    // The values go back to the host pool once copied.
    std::shared_ptr<const std::vector<T>> data = HostPool::shared(std::move(values));
    // The same pointer serves as source and as owner, so the vector lives exactly as long as the
    // batch needs it.
    write(buffer, data->data(), data->size() * sizeof(T), data);
}

void GPUBatch::write(const GPUBuffer& buffer, std::vector<float> values) { writeValues(buffer, std::move(values)); }

template <class T>
GPUBuffer GPUBatch::uploadValues(std::vector<T> values) {
    // The buffer can be handed to later commands at once, since the in-order queue runs the copy
    // first. An empty vector still gives a valid buffer, with nothing copied into it.
    GPUBuffer b = gpu_->buffer(values.size() * sizeof(T));
    writeValues(b, std::move(values));
    return b;
}

GPUBuffer GPUBatch::upload(std::vector<float> values) { return uploadValues(std::move(values)); }

GPUBuffer GPUBatch::upload(std::vector<std::int32_t> values) { return uploadValues(std::move(values)); }

void GPUBatch::write(const GPUBuffer& buffer, std::vector<std::int32_t> values) { writeValues(buffer, std::move(values)); }

void GPUBatch::write(const GPUTexture& texture, const RGBAImage& image) { writeRows(texture, image, 0, image.height); }

// Replaces rows y0 up to but not including y1, leaving the others as they are. Image and texture
// must have the same size; for a width of 2000 a row is 8000 bytes, so rows 100 to 110 copy 80000
// bytes at offset 800000 on both sides.
void GPUBatch::writeRows(const GPUTexture& texture, const RGBAImage& image, std::int64_t y0, std::int64_t y1) {
    if (image.width != texture.width || image.height != texture.height ||
        image.byteCount() != std::size_t(texture.width) * std::size_t(texture.height) * 4 || y0 < 0 || y1 > image.height ||
        y0 > y1)
        throw std::invalid_argument("GPU texture and image sizes differ");
    auto held = std::make_shared<const RGBAImage>(image);   // shares the pixels, keeps them alive
    const std::size_t row = std::size_t(image.width) * 4;
    write(texture.pixels, held->data() + std::size_t(y0) * row, std::size_t(y1 - y0) * row, held, std::size_t(y0) * row);
}

// Copies a rectangle of the image tightly packed to the start of the buffer. For 500 columns of an
// image 3000 wide, rows are 12000 bytes apart in the image and 2000 bytes apart in the buffer.
void GPUBatch::writeRect(const GPUBuffer& buffer, const RGBAImage& image, std::int64_t x0, std::int64_t y0,
                         std::int64_t w, std::int64_t h) {
    if (x0 < 0 || y0 < 0 || w < 0 || h < 0 || x0 + w > image.width || y0 + h > image.height ||
        image.byteCount() != std::size_t(image.width) * std::size_t(image.height) * 4)
        throw std::invalid_argument("GPU copy of a rectangle outside the image");
    const std::size_t row = std::size_t(w) * 4;
    checkCopy(buffer, row * std::size_t(h));
    if (w == 0 || h == 0) return;
    auto held = std::make_shared<const RGBAImage>(image);   // shares the pixels, keeps them alive
    // The first origin value counts bytes and the second rows, which is why only x0 is multiplied
    // by 4.
    const std::size_t bufferOrigin[3] = {0, 0, 0}, hostOrigin[3] = {std::size_t(x0) * 4, std::size_t(y0), 0};
    const std::size_t region[3] = {row, std::size_t(h), 1};
    cl_event event = nullptr;
    if (cl_int err = clEnqueueWriteBufferRect(gpu_->device_->queue, buffer.mem_->mem, CL_FALSE, bufferOrigin, hostOrigin,
                                              region, row, 0, std::size_t(image.width) * 4, 0, held->data(), 0, nullptr,
                                              &event);
        err != CL_SUCCESS)
        throw startFailure("a write of " + std::to_string(row * std::size_t(h)) + " bytes", err);
    add(event);
    buffer.mem_->version = nextVersion();
    keep_.push_back(std::move(held));
    used_.push_back(buffer);
}

// The batch does not keep `out` alive. The caller must leave it in place until wait() returns, and
// its contents count only after that.
void GPUBatch::read(const GPUBuffer& buffer, void* out, std::size_t bytes) {
    checkCopy(buffer, bytes);
    if (bytes == 0) return;
    cl_event event = nullptr;
    if (cl_int err = clEnqueueReadBuffer(gpu_->device_->queue, buffer.mem_->mem, CL_FALSE, 0, bytes, out, 0, nullptr,
                                         &event);
        err != CL_SUCCESS)
        throw startFailure("a read of " + std::to_string(bytes) + " bytes", err);
    add(event);
    used_.push_back(buffer);
}

namespace {
// On some machines (virtual ones above all) the first touch of each small page of a large host
// copy costs more than the copy; where the kernel gives huge pages on request, ask for them.
void adviseHugePages(const void* p, std::size_t bytes) {
#ifdef MADV_HUGEPAGE
    constexpr std::uintptr_t huge = std::uintptr_t(2) << 20;
    // The start is rounded up and the end down, so the advice covers only whole 2 MiB pages inside
    // the block. Below 16 MiB nothing is asked for, and a refusal is ignored because it costs only
    // time.
    const std::uintptr_t b = (std::uintptr_t(p) + huge - 1) & ~(huge - 1);
    const std::uintptr_t e = (std::uintptr_t(p) + bytes) & ~(huge - 1);
    if (bytes >= 8 * huge && e > b) madvise(reinterpret_cast<void*>(b), e - b, MADV_HUGEPAGE);
#else
    (void)p;
    (void)bytes;
#endif
}
}  // namespace

// Finishes the whole batch, not just this read, and returns the bytes. They are copied once, from
// the mapped buffer straight into the reserved vector.
std::vector<std::uint8_t> GPUBatch::readBytes(const GPUBuffer& buffer, std::size_t bytes) {
    checkCopy(buffer, bytes);
    std::vector<std::uint8_t> out;
    out.reserve(bytes);   // not touched yet: filled once, by the copy
    adviseHugePages(out.data(), bytes);
    if (bytes == 0) {
        // Nothing to copy, but the batch is still finished and its failures reported, as for other
        // sizes.
        wait();
        return out;
    }
    readMapped(buffer, bytes, [&](const std::uint8_t* p) { out.assign(p, p + bytes); });
    return out;
}

// Lets `use` read the buffer in place. The pointer is good only during the call, since the buffer
// is unmapped right after it. The batch's earlier commands are finished on the way.
void GPUBatch::readMapped(const GPUBuffer& buffer, std::size_t bytes,
                          const std::function<void(const std::uint8_t*)>& use) {
    checkCopy(buffer, bytes);
    if (bytes == 0) throw std::invalid_argument("nothing to map");
    cl_command_queue queue = gpu_->device_->queue;
    cl_int err = CL_SUCCESS;
    cl_event event = nullptr;
    void* mapped = clEnqueueMapBuffer(queue, buffer.mem_->mem, CL_FALSE, CL_MAP_READ, 0, bytes, 0, nullptr, &event, &err);
    // A null pointer without an error code is still a failure and is reported as CL_MAP_FAILURE.
    if (!mapped || err != CL_SUCCESS)
        throw startFailure("a map of " + std::to_string(bytes) + " bytes", err != CL_SUCCESS ? err : CL_MAP_FAILURE);
    add(event);
    used_.push_back(buffer);
    // The map was enqueued without blocking, so the bytes may be read only after this wait. When a
    // command failed, `use` is not called.
    cl_int failure = settle();
    std::exception_ptr thrown;
    if (failure == CL_SUCCESS) {
        try {
            use(static_cast<const std::uint8_t*>(mapped));
        } catch (...) {
            // Held back so that the buffer is unmapped first; otherwise a throwing callback would
            // leave it mapped.
            thrown = std::current_exception();
        }
    }
    event = nullptr;
    if (clEnqueueUnmapMemObject(queue, buffer.mem_->mem, mapped, 0, nullptr, &event) == CL_SUCCESS) {
        add(event);
        // The first settle() let go of the buffer, so it is held again until the unmap is done.
        used_.push_back(buffer);
    }
    // The earlier failure wins, because it is nearer the cause. An exception from `use` is passed
    // on ahead of a device error.
    if (cl_int unmapped = settle(); failure == CL_SUCCESS) failure = unmapped;
    if (thrown) std::rethrow_exception(thrown);
    if (failure != CL_SUCCESS) throw gpuError(failure);
}

// Hands the queued commands to the device without waiting, so that it can begin while the host
// goes on. The events stay with the batch.
void GPUBatch::commit() {
    if (!events_.empty()) clFlush(gpu_->device_->queue);
}

// The batch is already empty when this throws, so the error is reported once.
void GPUBatch::wait() {
    if (cl_int failure = settle(); failure != CL_SUCCESS) throw gpuError(failure);
}

// ---------------------------------------------------------------- GPU

const char* GPU::kernelSource() { return embedded::kernelsSource; }

const std::array<const char*, GPU::kKernelCount>& GPU::kernelNames() {
    static const std::array<const char*, kKernelCount> names = [] {
        std::array<const char*, kKernelCount> n{};
        for (std::size_t i = 0; i < kKernelCount; ++i) n[i] = kKernels[i].name;
        return n;
    }();
    return names;
}

// Eight weights for each of 32 positions between two pixels. Entry p * 8 + i is the weight of tap
// i at fraction p / 32, with tap 3 on the pixel at or before the position. At p = 0 tap 3 gets
// practically the whole weight; at p = 16 taps 3 and 4 are equally large.
std::array<float, 256> GPU::lanczosTable() {
    const double pi = 3.141592653589793;
    auto L = [pi](double d) {
        // The formula is 0 / 0 at the centre, where its limit is 1.
        if (d == 0) return 1.0;
        if (std::fabs(d) >= 4) return 0.0;
        return (std::sin(pi * d) / (pi * d)) * (std::sin(pi * d / 4) / (pi * d / 4));
    };
    std::array<float, 256> table{};
    for (int p = 0; p < 32; ++p) {
        double f = p / 32.0, w[8], sum = 0;
        for (int i = 0; i < 8; ++i) sum += (w[i] = L(f + 3 - i));
        // Dividing by the sum makes the eight weights add up to 1, so a flat area keeps its
        // brightness at each fraction.
        for (int i = 0; i < 8; ++i) table[std::size_t(p * 8 + i)] = float(w[i] / sum);
    }
    return table;
}

// The higher limit needs both sides, so a device with 32768 × 16384 gets 16384.
int GPU::textureLimit(std::size_t image2dMaxWidth, std::size_t image2dMaxHeight) {
    return image2dMaxWidth >= 32768 && image2dMaxHeight >= 32768 ? 32768 : 16384;
}

// A side equal to the limit is accepted.
void GPU::validateTextureSize(std::int64_t width, std::int64_t height, int limit) {
    if (width > 0 && height > 0 && width <= limit && height <= limit) return;
    throw QLError::message(std::string(kTooLargeLead) + std::to_string(limit) +
                           " pixels per side). Choose a smaller image.");
}

void GPU::validateTextureSize(std::int64_t width, std::int64_t height) {
    // Kept when shared() throws.
    int limit = 16384;
    try {
        limit = shared().textureLimit();
    } catch (...) {
        // No GPU: the size check still answers; the render reports the missing GPU.
        debugCL([] { return std::string("no GPU: image sizes are checked against 16384"); });
    }
    validateTextureSize(width, height, limit);
}

GPU& GPU::shared() {
    return sharedSlot().get([] { return std::unique_ptr<GPU>(new GPU(kernelSource())); });
}

void GPU::warmUp() noexcept {
    try {
        shared().warmKernels();
    } catch (...) {
        // Remembered by shared(); the next render reports it.
    }
}

// Starts the OpenCL runtime once per process. Threads that call this meanwhile wait in call_once,
// so none goes on before the signal handlers have been put back.
void GPU::openRuntime() noexcept {
    static std::once_flag once;
    std::call_once(once, [] {
        keepingSignalHandlers([] {
            cl_uint count = 0;
            if (clGetPlatformIDs(0, nullptr, &count) != CL_SUCCESS || count == 0) return;
            std::vector<cl_platform_id> platforms(count);
            if (clGetPlatformIDs(count, platforms.data(), nullptr) != CL_SUCCESS) return;
            // PoCL sets up LLVM's targets and options on its first context: done here, once.
            for (cl_platform_id platform : platforms) {
                cl_uint n = 0;
                if (clGetDeviceIDs(platform, CL_DEVICE_TYPE_ALL, 0, nullptr, &n) != CL_SUCCESS || n == 0) continue;
                std::vector<cl_device_id> devices(n);
                if (clGetDeviceIDs(platform, CL_DEVICE_TYPE_ALL, n, devices.data(), nullptr) != CL_SUCCESS) continue;
                cl_int err = CL_SUCCESS;
                // Made only for what its creation sets up, and released at once. A platform that
                // fails here is passed over, since pickDevice looks for itself later.
                cl_context context = clCreateContext(nullptr, n, devices.data(), nullptr, nullptr, &err);
                if (context) clReleaseContext(context);
            }
        });
    });
}

// A GPU of its own beside the shared one, built from the given source. It throws GPUBuildError
// when that source does not build.
std::unique_ptr<GPU> GPU::create(const std::string& source) { return std::unique_ptr<GPU>(new GPU(source)); }

// Goes from device to context, queue, limits, program and table, each step needing those before
// it. A throw on the way leaves context and queue to device_, which is already a complete member.
GPU::GPU(const std::string& source) : device_(std::make_unique<GPUDevice>()), pool_(std::make_shared<GPUPool>()) {
    cl_device_id device = pickDevice();
    if (!device) throw QLError::message("this computer has no OpenCL GPU");
    cl_int err = CL_SUCCESS;
    device_->device = device;
    device_->context = clCreateContext(nullptr, 1, &device, nullptr, nullptr, &err);
    if (!device_->context || err != CL_SUCCESS) {
        debugCL([&] { return "no context on the device: " + errorName(err); });
        throw QLError::message("this computer has no OpenCL GPU");
    }
    // No properties are set, so commands run in the order they were enqueued. Batches depend on
    // it: an out-of-order queue would need events between the passes.
    device_->queue = clCreateCommandQueue(device_->context, device, 0, &err);   // in order
    if (!device_->queue || err != CL_SUCCESS) {
        debugCL([&] { return "no command queue: " + errorName(err); });
        throw QLError::message("could not create an OpenCL command queue");
    }

    deviceName_ = deviceString(device, CL_DEVICE_NAME);
    maxAlloc_ = std::size_t(deviceValue<cl_ulong>(device, CL_DEVICE_MAX_MEM_ALLOC_SIZE));
    textureLimit_ = textureLimit(deviceValue<std::size_t>(device, CL_DEVICE_IMAGE2D_MAX_WIDTH),
                                 deviceValue<std::size_t>(device, CL_DEVICE_IMAGE2D_MAX_HEIGHT));

    // Never relaxed maths; correctly rounded division and square roots where the device offers them.
    std::string options;
    // The option may be given only to a device that reports this ability.
    if (deviceValue<cl_device_fp_config>(device, CL_DEVICE_SINGLE_FP_CONFIG) & CL_FP_CORRECTLY_ROUNDED_DIVIDE_SQRT)
        options = "-cl-fp32-correctly-rounded-divide-sqrt";
    else
        debugCL([] { return std::string("the device does not offer correctly rounded division and square roots"); });
    const char* text = source.c_str();
    std::size_t length = source.size();
    cl_program program = clCreateProgramWithSource(device_->context, 1, &text, &length, &err);
    if (!program || err != CL_SUCCESS) {
        debugCL([&] { return "the kernel source was refused: " + errorName(err); });
        throw GPUBuildError("the kernel source was refused (" + errorName(err) + ")");
    }
    program_ = program;
    const auto started = std::chrono::steady_clock::now();
    if (cl_int built = clBuildProgram(program, 1, &device, options.c_str(), nullptr, nullptr); built != CL_SUCCESS) {
        std::size_t n = 0;
        // The log must be fetched before the program is released. It becomes the text of the
        // exception.
        clGetProgramBuildInfo(program, device, CL_PROGRAM_BUILD_LOG, 0, nullptr, &n);
        std::string log(n, '\0');
        if (n) clGetProgramBuildInfo(program, device, CL_PROGRAM_BUILD_LOG, n, log.data(), nullptr);
        while (!log.empty() && log.back() == '\0') log.pop_back();
        // Released by hand, because the destructor does not run for a constructor that throws.
        clReleaseProgram(program);
        program_ = nullptr;
        debugCL([&] { return "the build for " + deviceName_ + " failed: " + errorName(built) + "\n" + log; });
        throw GPUBuildError(log);
    }
    debugCL([&] {
        const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - started);
        return "built " + std::to_string(source.size()) + " bytes of kernel source for " + deviceName_ + " (" +
               deviceString(device, CL_DEVICE_VERSION) + ") in " + std::to_string(ms.count()) + " ms, options \"" +
               options + "\"";
    });
    // Comes last, as making a buffer needs the context, the allocation limit and the pool.
    auto table = lanczosTable();
    lanczos_ = buffer(table.data(), sizeof table);
}

// Kernels go before their program, and the buffers held here before the pool is closed. The
// context goes afterwards with device_, so it outlives them.
GPU::~GPU() {
    pipes_.clear();
    lanczos_ = GPUBuffer();
    thresholds_ = GPUBuffer();
    pool_->close();
    if (program_) clReleaseProgram(static_cast<cl_program>(program_));
}

// Finds the kernel or makes it on first use. The lock covers the map only; dispatch uses the
// returned reference after it is released, which works because entries stay in place until the GPU
// is destroyed.
GPUPipe& GPU::pipe(std::string_view name) {
    std::lock_guard<std::mutex> hold(lock_);
    auto it = pipes_.find(std::string(name));
    if (it != pipes_.end()) return *it->second;
    std::string key(name);
    cl_int err = CL_SUCCESS;
    cl_kernel kernel = clCreateKernel(static_cast<cl_program>(program_), key.c_str(), &err);
    if (!kernel || err != CL_SUCCESS) {
        debugCL([&] { return "no kernel " + key + ": " + errorName(err); });
        std::fprintf(stderr, "OpenCL kernel %s missing \u2014 Kernels and the caller disagree\n", key.c_str());
        // A kernel that cannot be created is treated as a programming error, so the process stops
        // instead of throwing.
        std::abort();
    }
    auto p = std::make_unique<GPUPipe>();
    p->kernel = kernel;
    clGetKernelInfo(kernel, CL_KERNEL_NUM_ARGS, sizeof p->argCount, &p->argCount, nullptr);
    std::size_t most = 0;
    if (clGetKernelWorkGroupInfo(kernel, device_->device, CL_KERNEL_WORK_GROUP_SIZE, sizeof most, &most, nullptr) !=
            CL_SUCCESS ||
        most == 0) {
        debugCL([&] { return "kernel " + key + ": work-group size unknown, running groups of 1"; });
        most = 1;
    }
    // Rows are contiguous, so groups are wide and short.
    p->local2D[0] = std::min<std::size_t>(most, 64);
    // At most 256 items in a group. A limit of 4096 gives 64 × 4 for planes and 256 for lines; a
    // limit of 32 gives 32 × 1 and 32.
    p->local2D[1] = std::max<std::size_t>(1, std::min<std::size_t>(most, 256) / p->local2D[0]);
    p->local1D = std::min<std::size_t>(most, 256);
    // A kernel that fixes its group size in the source must be dispatched with exactly that.
    std::size_t fixed[3] = {0, 0, 0};
    if (clGetKernelWorkGroupInfo(kernel, device_->device, CL_KERNEL_COMPILE_WORK_GROUP_SIZE, sizeof fixed, fixed,
                                 nullptr) == CL_SUCCESS &&
        fixed[0] > 0) {
        // The value stays 0 for a kernel that leaves its group size open, and then the sizes
        // chosen above hold.
        p->local2D[0] = fixed[0];
        p->local2D[1] = std::max<std::size_t>(fixed[1], 1);
        p->local1D = fixed[0];
    }
    debugCL([&] {
        return "kernel " + key + ": groups of " + std::to_string(p->local2D[0]) + " x " + std::to_string(p->local2D[1]) +
               " or " + std::to_string(p->local1D);
    });
    // Counts kernels made, not lookups, so it stands still once each one in use is cached.
    ++pipeCreations_;
    return *pipes_.emplace(std::move(key), std::move(p)).first->second;
}

void GPU::warmKernels() {
    // Zero-sized records: every work item returns at once, but each kernel is compiled for its
    // work-group size.
    GPUBuffer scratch = buffer(64);
    GPUBatch batch(*this);
    for (const KernelShape& k : kKernels) {
        GPUPipe& p = pipe(k.name);
        GPUCall call(k.name);
        // Binds the small buffer everywhere first; the record's slot is then overwritten with
        // bytes.
        for (cl_uint i = 0; i < p.argCount; ++i) call.set(int(i), scratch);
        // Must be at least as long as the largest record in kKernels, since recordBytes are copied
        // from it.
        const std::array<std::uint8_t, 64> zeros{};
        call.setBytes(k.recordIndex, zeros.data(), k.recordBytes);
        // One item is rounded up to a full group, so the size compiled for is the one real runs
        // use.
        batch.dispatch(call, k.line ? GPUGrid::ofLength(1) : GPUGrid::plane(1, 1));
    }
    batch.wait();
    // Fills the table now, so that the first render need not wait for it.
    srgbThresholds();
}

// The one place where device memory is obtained, from the pool or new. `failure` is the message
// the user sees, so callers choose the wording. When init is given it must hold `bytes` bytes,
// which are copied before this returns.
GPUBuffer GPU::allocate(std::size_t bytes, const void* init, const char* failure, bool fresh) {
    // OpenCL refuses buffers of size 0, so an empty request still gets 4 bytes.
    std::size_t size = std::max<std::size_t>(bytes, 4);
    if (maxAlloc_ && size > maxAlloc_) {
        debugCL([&] {
            return "an allocation of " + std::to_string(size) + " bytes is beyond the device's largest, " +
                   std::to_string(maxAlloc_);
        });
        throw QLError::message(failure);
    }
    std::vector<std::uint8_t> small;
    if (init && size != bytes) {   // a short copy into the 4-byte minimum
        // Three bytes, for example, are padded with a zero to four, so the copy of `size` bytes
        // does not read past the caller's data.
        small.assign(size, 0);
        std::memcpy(small.data(), init, bytes);
        init = small.data();
    }
    auto m = std::make_shared<GPUMemory>();
    m->size = size;
    m->pool = pool_;
    // With `fresh` the pool is not asked and new memory is made. Reused memory is not cleared
    // here, so without init it may hold what its last user left.
    if (auto kept = fresh ? std::nullopt : pool_->take(size)) {
        std::tie(m->mem, m->capacity) = *kept;
        // A reused allocation: the copy waits for the work queued before it, as creation would.
        if (cl_int err = init ? clEnqueueWriteBuffer(device_->queue, m->mem, CL_TRUE, 0, size, init, 0, nullptr, nullptr)
                              : CL_SUCCESS;
            err != CL_SUCCESS) {
            debugCL([&] { return "could not enqueue a write of " + std::to_string(size) + " bytes: " + errorName(err); });
            throw QLError::message(failure);
        }
        return GPUBuffer(std::move(m));
    }
    cl_int err = CL_SUCCESS;
    // The flag makes OpenCL copy the data while creating the buffer, so init may go once this
    // returns.
    m->mem = clCreateBuffer(device_->context, CL_MEM_READ_WRITE | (init ? CL_MEM_COPY_HOST_PTR : 0), size,
                            const_cast<void*>(init), &err);
    if (!m->mem || err != CL_SUCCESS) {
        m->mem = nullptr;
        debugCL([&] { return "an allocation of " + std::to_string(size) + " bytes was refused: " + errorName(err); });
        throw QLError::message(failure);
    }
    m->capacity = size;
    return GPUBuffer(std::move(m));
}

// The contents are undefined until something is written, so a kernel must not read them before
// that.
GPUBuffer GPU::buffer(std::size_t bytes) { return allocate(bytes, nullptr, kRenderMemory); }

GPUBuffer GPU::freshBuffer(const void* bytes, std::size_t length) {
    // A length of 0 passes no data on, whatever the pointer is.
    return allocate(length, length ? bytes : nullptr, kRenderMemory, true);
}

GPUBuffer GPU::buffer(const void* bytes, std::size_t length) {
    return allocate(length, length ? bytes : nullptr, kRenderMemory);
}

// A texture here is an ordinary buffer of 4 bytes per pixel with its size beside it. Negative
// sides count as 0 for the allocation.
GPUTexture GPU::texture(int width, int height) {
    return {allocate(std::size_t(std::max(width, 0)) * std::size_t(std::max(height, 0)) * 4, nullptr, kRenderMemory),
            width, height};
}

GPUTexture GPU::texture(const RGBAImage& image) {
    std::size_t bytes = std::size_t(image.width) * std::size_t(image.height) * 4;
    // The allocation copies exactly width × height × 4 bytes, so a shorter image would be read
    // past its end. Surplus bytes are ignored.
    if (image.byteCount() < bytes) throw std::invalid_argument("image pixels shorter than its size");
    return {allocate(bytes, bytes ? image.data() : nullptr, kImageMemory), int(image.width), int(image.height)};
}

// Made by the device on the first call and kept. The lock is held throughout, so a second caller
// waits for the table instead of making another.
const GPUBuffer& GPU::srgbThresholds() {
    std::lock_guard<std::mutex> hold(thresholdsLock_);
    if (!thresholds_) {
        GPUBuffer table = buffer(kSrgbTable * sizeof(float));
        GPUBatch batch(*this);
        batch.run("srgb_thresholds", GPUGrid::ofLength(kSrgbTable), {table, Count{.n = SRGB_TABLE}});
        batch.wait();
        // Set only after the wait has succeeded, so after a failure the next call tries again.
        thresholds_ = table;
    }
    return thresholds_;
}

// Waits for its own copy, so the caller may use the values at once. Work queued earlier by other
// batches runs first, as the queue is in order.
std::vector<float> GPU::readFloats(const GPUBuffer& buffer, std::size_t count) {
    std::vector<float> out(count);
    GPUBatch batch(*this);
    batch.read(buffer, out.data(), count * sizeof(float));
    batch.wait();
    return out;
}

// readBytes waits as well, so the image is complete when returned. The pixels carry no colour
// space of their own, so the caller names it.
RGBAImage GPU::readImage(const GPUTexture& texture, ColorSpaceRef colorSpace) {
    GPUBatch batch(*this);
    std::vector<std::uint8_t> px =
        batch.readBytes(texture.pixels, std::size_t(texture.width) * std::size_t(texture.height) * 4);
    return RGBAImage(texture.width, texture.height, std::move(px), std::move(colorSpace));
}

}  // namespace qlcore
