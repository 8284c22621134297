// The core's image value, its error type and the operations that move images between files and
// memory.
#pragma once

#include <cstdint>
#include <exception>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace qlcore {

// A colour space travels as the ICC profile of the file it came from. The built-in sRGB space
// has an empty profile; encoders embed a real sRGB profile only when asked to.
struct ColorSpace {
    std::string name;                 // a short label for diagnostics ("sRGB", the profile's description)
    std::vector<std::uint8_t> icc;    // the ICC profile's bytes; empty for the built-in sRGB
    bool isSRGB() const { return icc.empty(); }
};
using ColorSpaceRef = std::shared_ptr<const ColorSpace>;

// The module-wide sRGB colour space, created once.
ColorSpaceRef sRGB();

// 8-bit RGBA pixels, rows top to bottom, alpha 255 everywhere, upright, never premultiplied.
// Copies share the pixel bytes: a cache hit or a pass through several layers never copies a
// large photograph. Writers go through mutablePixels(), which detaches a shared buffer first.
class RGBAImage {
public:
    std::int64_t width = 0;
    std::int64_t height = 0;
    ColorSpaceRef colorSpace;

    RGBAImage() : colorSpace(sRGB()), pixels_(std::make_shared<std::vector<std::uint8_t>>()) {}
    // Stores what it is given and checks nothing; the caller keeps the invariants.
    RGBAImage(std::int64_t width, std::int64_t height, std::vector<std::uint8_t> pixels, ColorSpaceRef colorSpace);
    // The same with pixels already shared (a kept buffer that goes back to its pool).
    static RGBAImage sharing(std::int64_t width, std::int64_t height, std::shared_ptr<std::vector<std::uint8_t>> pixels,
                             ColorSpaceRef colorSpace);
    // Every byte set to fill, then every alpha to 255; sRGB.
    RGBAImage(std::int64_t width, std::int64_t height, std::uint8_t fill);

    const std::vector<std::uint8_t>& pixels() const { return *pixels_; }
    const std::uint8_t* data() const { return pixels_->data(); }
    std::size_t byteCount() const { return pixels_->size(); }
    // The bytes for writing; unshares them first when another image holds them too.
    std::vector<std::uint8_t>& mutablePixels();
    std::uint8_t* mutableData() { return mutablePixels().data(); }
    bool sharesPixelsWith(const RGBAImage& other) const { return pixels_ == other.pixels_; }

private:
    std::shared_ptr<std::vector<std::uint8_t>> pixels_;
};

// The core's single error type. what() is the user-facing description: the case's first string.
class QLError : public std::exception {
public:
    enum class Kind { message, pathed, busy };

    static QLError message(std::string text) { return QLError(Kind::message, std::move(text), {}); }
    static QLError pathed(std::string text, std::string path) {
        return QLError(Kind::pathed, std::move(text), std::move(path));
    }
    static QLError busy(std::string text) { return QLError(Kind::busy, std::move(text), {}); }

    Kind kind() const { return kind_; }
    const std::string& errorDescription() const { return text_; }
    // The file concerned, for pathed errors only.
    std::optional<std::string> path() const {
        return kind_ == Kind::pathed ? std::optional<std::string>(path_) : std::nullopt;
    }
    const char* what() const noexcept override { return text_.c_str(); }

    bool operator==(const QLError& o) const { return kind_ == o.kind_ && text_ == o.text_ && path_ == o.path_; }

private:
    QLError(Kind kind, std::string text, std::string path)
        : kind_(kind), text_(std::move(text)), path_(std::move(path)) {}
    Kind kind_;
    std::string text_;
    std::string path_;
};

// A decoded, not yet upright image: the decoder's 8-bit RGBA output (straight alpha) with the
// file's colour space. draw() makes it upright and opaque.
struct DecodedImage {
    std::int64_t width = 0;
    std::int64_t height = 0;
    std::vector<std::uint8_t> rgba;   // 4 × width × height, straight (not premultiplied) alpha
    ColorSpaceRef colorSpace;         // the file's RGB space; sRGB for grey, CMYK, Lab, untagged
};

// loadImage refuses images beyond this many pixels, read from the file's header before any pixel
// buffer is allocated.
inline constexpr std::int64_t kMaxImagePixels = std::int64_t(1) << 28;   // 268 megapixels, 1 GiB of RGBA

RGBAImage loadImage(const std::string& path);
RGBAImage draw(const DecodedImage& image, int orientation);
// The same, reusing the decoded buffer where the orientation allows it (1, or any value outside 2 to 8).
RGBAImage draw(DecodedImage&& image, int orientation);
bool saveImage(const RGBAImage& image, const std::string& path, double jpegQuality);
std::optional<std::pair<std::int64_t, std::int64_t>> imageSize(const std::string& path);
RGBAImage resizeFast(const RGBAImage& image, std::int64_t width, std::int64_t height);
RGBAImage resizeArea(const RGBAImage& image, std::int64_t width, std::int64_t height);

}  // namespace qlcore
