/*
 * Turns image files into opaque 8-bit RGBA images and back, and resizes them. Loading reads the
 * file, picks a codec from its leading bytes, decodes, and then draws, which applies the
 * orientation and flattens alpha over black. Asking for a size takes the same path but stops at
 * the header. Saving encodes in memory first and then swaps the finished file into place. Images
 * can share one pixel buffer, which is separated before a write. A failed load throws, while a
 * failed size query returns nothing and a failed save returns false.
 */
#include "QLCore/Compositing/Imaging/Image.hpp"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <new>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <opencv2/core.hpp>
#include <opencv2/imgproc.hpp>

#include "QLCore/Compositing/Imaging/ImageCodecs.hpp"

namespace qlcore {

// Built on first use, which C++ makes thread-safe for a local static; later calls hand out the
// same pointer.
ColorSpaceRef sRGB() {
    static const ColorSpaceRef space = std::make_shared<const ColorSpace>(ColorSpace{"sRGB", {}});
    return space;
}

// A null colour space becomes sRGB. The caller sees to it that px holds w × h × 4 bytes; saveImage
// compares the two before it encodes.
RGBAImage::RGBAImage(std::int64_t w, std::int64_t h, std::vector<std::uint8_t> px, ColorSpaceRef cs)
    : width(w), height(h), colorSpace(cs ? std::move(cs) : sRGB()),
      pixels_(std::make_shared<std::vector<std::uint8_t>>(std::move(px))) {}

RGBAImage RGBAImage::sharing(std::int64_t w, std::int64_t h, std::shared_ptr<std::vector<std::uint8_t>> px,
                             ColorSpaceRef cs) {
    // Starts with an empty vector and then swaps in the caller's pointer, so no pixels are copied.
    // While the caller keeps its pointer it counts as an owner, and mutablePixels will copy before
    // a write.
    RGBAImage image(w, h, std::vector<std::uint8_t>{}, std::move(cs));
    image.pixels_ = std::move(px);
    return image;
}

RGBAImage::RGBAImage(std::int64_t w, std::int64_t h, std::uint8_t fill)
    : width(w), height(h), colorSpace(sRGB()),
      pixels_(std::make_shared<std::vector<std::uint8_t>>(std::size_t(w * h * 4), fill)) {
    auto& px = *pixels_;
    for (std::size_t i = 3; i < px.size(); i += 4) px[i] = 255;
}

// Copy on write: with a second owner, this image moves to its own copy, so the other owner never
// sees the change. A pointer taken before the call may still refer to the old buffer, so fetch it
// again afterwards.
std::vector<std::uint8_t>& RGBAImage::mutablePixels() {
    if (pixels_.use_count() > 1) pixels_ = std::make_shared<std::vector<std::uint8_t>>(*pixels_);
    return *pixels_;
}

namespace codec {

// Judges the format by content alone; the file's name plays no part. A file too short for a
// signature simply fails that test, because the length is checked before memcmp reads.
Format sniff(Bytes f) {
    auto starts = [&](const char* magic, std::size_t n, std::size_t at = 0) {
        return f.size() >= at + n && std::memcmp(f.data() + at, magic, n) == 0;
    };
    if (starts("\x89PNG\r\n\x1a\n", 8)) return Format::png;
    if (starts("\xff\xd8\xff", 3)) return Format::jpeg;
    // II marks little-endian and MM big-endian TIFF; '*' is version 42, the classic format, and
    // '+' is 43, BigTIFF.
    if (starts("II*\0", 4) || starts("MM\0*", 4) || starts("II+\0", 4) || starts("MM\0+", 4)) return Format::tiff;
    // Bytes 4 to 7 hold the RIFF chunk size, so the WEBP tag is looked for at offset 8.
    if (starts("RIFF", 4) && starts("WEBP", 4, 8)) return Format::webp;
    // Other ISO media files, such as MP4, also carry ftyp here, so this answer only selects the
    // decoder to try.
    if (starts("ftyp", 4, 4)) return Format::heif;
    return Format::unknown;
}

bool checkPixelLimit(std::int64_t width, std::int64_t height) {
    if (width <= 0 || height <= 0) return false;
    // Dividing avoids the overflow that width × height could cause. With a limit of 100 and a
    // height of 7, 100 / 7 is 14, so a width of 14 (98 pixels) passes and 15 (105 pixels) throws.
    if (width > kMaxImagePixels / height) throw TooLarge{width, height};
    return true;
}

}  // namespace codec

namespace {

using codec::Bytes;
using codec::Format;

// No image within the pixel limit needs a larger file (16-bit RGBA, uncompressed); anything bigger
// is refused rather than read into memory.
constexpr std::uint64_t kMaxFileBytes = std::uint64_t(kMaxImagePixels) * 8;

// Reads up to limit bytes of a regular file; nothing when it cannot be opened or read, or is
// beyond kMaxFileBytes.
std::optional<std::vector<std::uint8_t>> readFile(const std::string& path, std::size_t limit = SIZE_MAX) {
    // Non-blocking, so that a FIFO under an image's name cannot hang the open.
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0) return std::nullopt;
    struct stat st {};
    std::optional<std::vector<std::uint8_t>> out;
    // The checks use the open descriptor, not the path, so they describe the very file that is
    // read even if the path is replaced meanwhile.
    if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && std::uint64_t(st.st_size) <= kMaxFileBytes) {
        std::vector<std::uint8_t> bytes(std::min<std::size_t>(std::size_t(st.st_size), limit));
        std::size_t got = 0;
        while (got < bytes.size()) {
            ssize_t n = ::read(fd, bytes.data() + got, bytes.size() - got);
            // A signal interrupted the read before any byte arrived, so it is tried again.
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) break;
            got += std::size_t(n);
        }
        // The file may end sooner than fstat said; the buffer is cut to the bytes that arrived.
        bytes.resize(got);
        out = std::move(bytes);
    }
    ::close(fd);
    return out;
}

struct Codec {
    std::optional<codec::Header> (*probe)(Bytes);
    std::optional<codec::Decoded> (*decode)(Bytes);
};

// Null for an unknown signature, which decode and probe turn into an empty result.
const Codec* codecFor(Bytes file) {
    static const Codec png{codec::probePNG, codec::decodePNG}, jpeg{codec::probeJPEG, codec::decodeJPEG},
        heif{codec::probeHEIF, codec::decodeHEIF}, webp{codec::probeWebP, codec::decodeWebP},
        tiff{codec::probeTIFF, codec::decodeTIFF};
    switch (codec::sniff(file)) {
        case Format::png: return &png;
        case Format::jpeg: return &jpeg;
        case Format::heif: return &heif;
        case Format::webp: return &webp;
        case Format::tiff: return &tiff;
        case Format::unknown: break;
    }
    return nullptr;
}

std::optional<codec::Decoded> decode(Bytes file) {
    const Codec* c = codecFor(file);
    return c ? c->decode(file) : std::nullopt;
}

std::optional<codec::Header> probe(Bytes file) {
    const Codec* c = codecFor(file);
    return c ? c->probe(file) : std::nullopt;
}

// These orientations exchange rows and columns, so width and height trade places.
bool transposes(int orientation) { return orientation >= 5 && orientation <= 8; }

// Premultiplying by alpha and then declaring the pixel opaque is compositing over black.
inline std::uint8_t overBlack(std::uint8_t value, std::uint8_t alpha) {
    // Adding 127 makes the division round to nearest: 200 at alpha 128 gives (25600 + 127) / 255 =
    // 100. Alpha 255 returns the value unchanged and alpha 0 gives 0.
    return std::uint8_t((unsigned(value) * alpha + 127) / 255);
}

// Both draw overloads rely on this before they index the buffer. The pixel limit is tested by
// division first, so the product in the size test cannot overflow.
void checkDrawable(const DecodedImage& image) {
    if (image.width <= 0 || image.height <= 0 || image.width > kMaxImagePixels / image.height ||
        image.rgba.size() != std::size_t(image.width * image.height * 4))
        throw QLError::message("could not decode the image (unsupported pixel format)");
}

// Only the label is chosen here; the pixel values stay as decoded.
ColorSpaceRef rgbSpace(const DecodedImage& image) {
    // Only an RGB profile describes RGB values; anything else was converted to sRGB by the decoder.
    if (!image.colorSpace || image.colorSpace->isSRGB()) return sRGB();
    return codec::iccModel(image.colorSpace->icc) == codec::IccModel::rgb ? image.colorSpace : sRGB();
}

}  // namespace

RGBAImage draw(const DecodedImage& image, int orientation) {
    checkDrawable(image);
    const std::int64_t W = image.width, H = image.height;
    const bool swap = transposes(orientation);
    const std::int64_t outW = swap ? H : W;
    // Where source pixel (r, c) lands, as an output pixel index: start + r × rowStep + c × colStep.
    std::int64_t start = 0, rowStep = outW, colStep = 1;
    // Take W = 3, H = 2 and orientation 6: start 1, rowStep -1, colStep 2, output 2 wide. Source
    // (0, 0) lands at index 1, the top right, and (1, 2) at 1 - 1 + 4 = 4, the bottom left: a
    // clockwise quarter turn. A value outside 2 to 8 keeps the order as it is.
    switch (orientation) {
        case 2: start = W - 1, rowStep = W, colStep = -1; break;
        case 3: start = H * W - 1, rowStep = -W, colStep = -1; break;
        case 4: start = (H - 1) * W, rowStep = -W, colStep = 1; break;
        case 5: start = 0, rowStep = 1, colStep = H; break;
        case 6: start = H - 1, rowStep = -1, colStep = H; break;
        case 7: start = W * H - 1, rowStep = -1, colStep = -H; break;
        case 8: start = (W - 1) * H, rowStep = 1, colStep = -H; break;
        default: break;
    }
    // Each source pixel fills exactly one output pixel, so the byte count stays the same in every
    // orientation.
    std::vector<std::uint8_t> out(image.rgba.size());
    const std::uint8_t* s = image.rgba.data();
    for (std::int64_t r = 0; r < H; ++r) {
        std::int64_t at = start + r * rowStep;
        for (std::int64_t c = 0; c < W; ++c, s += 4, at += colStep) {
            std::uint8_t* d = out.data() + 4 * at;
            d[0] = overBlack(s[0], s[3]);
            d[1] = overBlack(s[1], s[3]);
            d[2] = overBlack(s[2], s[3]);
            d[3] = 255;
        }
    }
    return RGBAImage(outW, swap ? W : H, std::move(out), rgbSpace(image));
}

// Without a reordering the decoded buffer can be flattened in place and moved into the result,
// which saves a second full-size allocation. Orientations 2 to 8 need a separate output, so they
// go to the copying overload.
RGBAImage draw(DecodedImage&& image, int orientation) {
    if (orientation >= 2 && orientation <= 8) return draw(static_cast<const DecodedImage&>(image), orientation);
    checkDrawable(image);
    std::uint8_t* p = image.rgba.data();
    for (std::size_t i = 0, n = image.rgba.size(); i < n; i += 4) {
        std::uint8_t a = p[i + 3];
        if (a == 255) continue;
        p[i] = overBlack(p[i], a), p[i + 1] = overBlack(p[i + 1], a), p[i + 2] = overBlack(p[i + 2], a);
        p[i + 3] = 255;
    }
    ColorSpaceRef space = rgbSpace(image);
    return RGBAImage(image.width, image.height, std::move(image.rgba), std::move(space));
}

RGBAImage loadImage(const std::string& path) {
    const auto unreadable = [&] { return QLError::pathed("could not read image", path); };
    // Declared outside the try block so that the encoded file's bytes are freed before draw runs.
    std::optional<codec::Decoded> decoded;
    try {
        auto file = readFile(path);
        if (!file) throw unreadable();
        decoded = decode(*file);
    } catch (const codec::TooLarge& big) {
        throw QLError::pathed("image too large: " + std::to_string(big.width) + " × " + std::to_string(big.height) +
                                  " pixels is more than the " + std::to_string(kMaxImagePixels) + " supported",
                              path);
    } catch (const std::bad_alloc&) {
        // Running out of memory while reading or decoding is reported as an unreadable image.
        throw unreadable();
    }
    if (!decoded) throw unreadable();
    return draw(std::move(decoded->image), decoded->orientation);
}

std::optional<std::pair<std::int64_t, std::int64_t>> imageSize(const std::string& path) {
    // Headers sit at the start of nearly every file; read the rest only when the start is not enough.
    constexpr std::size_t prefix = 1 << 20;
    try {
        auto file = readFile(path, prefix);
        if (!file) return std::nullopt;
        auto header = probe(*file);
        // A shorter result was already the whole file, so a second read could add nothing. At
        // exactly the prefix length the file has probably been cut off.
        if (!header && file->size() == prefix) {
            file = readFile(path);
            if (file) header = probe(*file);
        }
        if (!header || header->width <= 0 || header->height <= 0) return std::nullopt;
        // Gives the size as draw would produce it, after the orientation is applied.
        if (transposes(header->orientation)) return std::pair(header->height, header->width);
        return std::pair(header->width, header->height);
    } catch (...) {
        // An image over the pixel limit can also end here, as nothing, where loadImage would name
        // its size.
        return std::nullopt;
    }
}

namespace {

bool isJPEGPath(const std::string& path) {
    auto slash = path.find_last_of('/');
    auto dot = path.find_last_of('.');
    // A dot before the last slash belongs to a directory: "a.jpg/photo" has no extension and is
    // saved as PNG.
    if (dot == std::string::npos || (slash != std::string::npos && dot < slash)) return false;
    std::string ext = path.substr(dot + 1);
    // tolower is undefined for negative values, which a plain char can hold for non-ASCII bytes.
    for (char& ch : ext) ch = char(std::tolower(static_cast<unsigned char>(ch)));
    return ext == "jpg" || ext == "jpeg";
}

// A single write may take only part of the bytes, so the loop goes on from where it stopped. A
// result of 0 counts as failure, since retrying could loop forever.
bool writeAll(int fd, const std::vector<std::uint8_t>& bytes) {
    std::size_t done = 0;
    while (done < bytes.size()) {
        ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        done += std::size_t(n);
    }
    return true;
}

}  // namespace

bool saveImage(const RGBAImage& image, const std::string& path, double jpegQuality) {
    try {
        // Encoders get only images whose buffer matches their dimensions; the division keeps the
        // product from overflowing.
        if (image.width <= 0 || image.height <= 0 || !image.colorSpace ||
            image.width > kMaxImagePixels / image.height || image.byteCount() != std::size_t(image.width * image.height * 4))
            return false;
        std::vector<std::uint8_t> encoded;
        bool ok = isJPEGPath(path) ? codec::encodeJPEG(image, jpegQuality, encoded) : codec::encodePNG(image, encoded);
        if (!ok) return false;

        // The temporary name is unique per call (two threads may save the same path), is created
        // fresh so that a planted file or link cannot redirect the write, and replaces the
        // destination in one rename, so a failure never loses the file that was there.
        static std::atomic<std::uint64_t> counter{0};
        // The temporary file lies beside the destination because rename works only within one
        // filesystem.
        std::string tmp = path + ".tmp-" + std::to_string(::getpid()) + "-" + std::to_string(++counter);
        int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666);
        if (fd < 0) return false;
        // The data is flushed before the rename; otherwise a crash could leave the final name on
        // an incomplete file.
        ok = writeAll(fd, encoded) && ::fsync(fd) == 0;
        // close stands on the left of && so that the descriptor is released even after a failed
        // write.
        ok = ::close(fd) == 0 && ok;
        if (ok && ::rename(tmp.c_str(), path.c_str()) == 0) return true;
        ::unlink(tmp.c_str());
        return false;
    } catch (...) {
        return false;
    }
}

// Each output pixel is the mean of the source area it covers, weighted by overlap. The weights are
// separable, so rows and columns are worked out once and multiplied per pixel.
RGBAImage resizeArea(const RGBAImage& image, std::int64_t w, std::int64_t h) {
    if (w == image.width && h == image.height) return image;
    const std::int64_t W = image.width, H = image.height;
    // This fill sets alpha to 255, and the loops below write only the three colour bytes.
    RGBAImage out(w, h, 0);
    out.colorSpace = image.colorSpace;
    if (W <= 0 || H <= 0 || w <= 0 || h <= 0) return out;

    struct Span {
        std::int64_t first;
        std::vector<double> weights;
    };
    // The source rows or columns that output index i covers, each with its overlap.
    auto spans = [](std::int64_t from, std::int64_t to) {
        // From 5 to 2, s is 2.5. Output 0 covers 0 to 2.5 with weights 1, 1, 0.5 from source 0;
        // output 1 covers 2.5 to 5 with weights 0.5, 1, 1 from source 2.
        const double s = double(from) / double(to);
        std::vector<Span> result(static_cast<std::size_t>(to));
        for (std::int64_t i = 0; i < to; ++i) {
            const double a = s * double(i), b = s * double(i + 1);
            const std::int64_t k0 = std::int64_t(std::floor(a));
            // The min keeps the last index inside the source when rounding pushes b slightly past
            // the end.
            const std::int64_t k1 = std::min(std::int64_t(std::ceil(b)) - 1, from - 1);
            Span& span = result[std::size_t(i)];
            span.first = k0;
            for (std::int64_t k = k0; k <= k1; ++k)
                span.weights.push_back(std::min(b, double(k + 1)) - std::max(double(k), a));
        }
        return result;
    };
    const auto rows = spans(H, h), cols = spans(W, w);
    const std::uint8_t* src = image.data();
    std::uint8_t* dst = out.mutableData();
    for (std::int64_t i = 0; i < h; ++i) {
        const Span& rs = rows[std::size_t(i)];
        for (std::int64_t j = 0; j < w; ++j) {
            const Span& cs = cols[std::size_t(j)];
            double sum[3] = {0, 0, 0}, total = 0;
            for (std::size_t a = 0; a < rs.weights.size(); ++a) {
                const double wr = rs.weights[a];
                // Overlaps this thin come from floating-point rounding, not from real coverage.
                if (wr <= 1e-9) continue;
                const std::uint8_t* row = src + 4 * (rs.first + std::int64_t(a)) * W;
                for (std::size_t b = 0; b < cs.weights.size(); ++b) {
                    const double wc = cs.weights[b];
                    if (wc <= 1e-9) continue;
                    const double weight = wr * wc;
                    const std::uint8_t* p = row + 4 * (cs.first + std::int64_t(b));
                    sum[0] += weight * p[0], sum[1] += weight * p[1], sum[2] += weight * p[2];
                    total += weight;
                }
            }
            std::uint8_t* d = dst + 4 * (i * w + j);
            // The weights add up to the covered area, not to 1 (2.5 × 2.5 = 6.25 for 5 to 2 on
            // both sides), hence the division.
            if (total > 0)
                for (int c = 0; c < 3; ++c) d[c] = std::uint8_t(std::min(255.0, std::round(sum[c] / total)));
        }
    }
    return out;
}

// Resizes through OpenCV and falls back to resizeArea when the sizes do not suit it or anything
// throws. The two methods need not give identical pixels.
RGBAImage resizeFast(const RGBAImage& image, std::int64_t w, std::int64_t h) {
    if (w == image.width && h == image.height) return image;
    try {
        constexpr std::int64_t maxSide = 1 << 30;
        // OpenCV takes its dimensions as int, so larger sides must not reach the casts below.
        if (w <= 0 || h <= 0 || image.width <= 0 || image.height <= 0 || w > maxSide || h > maxSide ||
            image.width > maxSide || image.height > maxSide)
            return resizeArea(image, w, h);
        RGBAImage out(w, h, 0);
        out.colorSpace = image.colorSpace;
        // Both Mats wrap the existing buffers without copying. Mat's constructor wants a non-const
        // pointer, but the source is only read.
        const cv::Mat src(int(image.height), int(image.width), CV_8UC4, const_cast<std::uint8_t*>(image.data()));
        cv::Mat dst(int(h), int(w), CV_8UC4, out.mutableData());
        // Area averaging is used only if neither side grows; one growing side is enough to select
        // Lanczos.
        const bool shrinking = w <= image.width && h <= image.height;
        cv::resize(src, dst, dst.size(), 0, 0, shrinking ? cv::INTER_AREA : cv::INTER_LANCZOS4);
        // OpenCV reallocates a destination whose size or type does not match; the result would
        // then lie outside out.
        if (dst.data != out.data()) return resizeArea(image, w, h);
        // Lanczos can ring on the alpha channel's edge; the invariant is alpha 255.
        std::uint8_t* p = out.mutableData();
        for (std::size_t i = 3; i < out.byteCount(); i += 4) p[i] = 255;
        return out;
    } catch (...) {
        return resizeArea(image, w, h);
    }
}

}  // namespace qlcore
