// Internal to the image-file code: the decoders and encoders behind loadImage, imageSize and
// saveImage, the EXIF orientation reader and the colour conversions they share.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "QLCore/Compositing/Imaging/Image.hpp"

namespace qlcore::codec {

using Bytes = std::span<const std::uint8_t>;

enum class Format { unknown, png, jpeg, heif, webp, tiff };

// The decoder is chosen by the file's first bytes, never by its name.
Format sniff(Bytes file);

// What a header tells without decoding: the stored size and the EXIF orientation (1 when absent).
struct Header {
    std::int64_t width = 0;
    std::int64_t height = 0;
    int orientation = 1;
};

// A decoded file: straight-alpha RGBA in the file's RGB space (or sRGB) and its orientation.
struct Decoded {
    DecodedImage image;
    int orientation = 1;
};

// Thrown by a decoder whose header declares more than kMaxImagePixels, before it allocates.
struct TooLarge {
    std::int64_t width;
    std::int64_t height;
};
// Throws TooLarge beyond the limit; false for sizes no image can have (zero or negative sides).
bool checkPixelLimit(std::int64_t width, std::int64_t height);

// Decoders and header probes answer nothing for a file they cannot read.
std::optional<Header> probePNG(Bytes file);
std::optional<Decoded> decodePNG(Bytes file);
std::optional<Header> probeJPEG(Bytes file);
std::optional<Decoded> decodeJPEG(Bytes file);
std::optional<Header> probeHEIF(Bytes file);
std::optional<Decoded> decodeHEIF(Bytes file);
std::optional<Header> probeWebP(Bytes file);
std::optional<Decoded> decodeWebP(Bytes file);
std::optional<Header> probeTIFF(Bytes file);
std::optional<Decoded> decodeTIFF(Bytes file);

// Encoders write a whole file into memory; false when the encoder fails.
bool encodePNG(const RGBAImage& image, std::vector<std::uint8_t>& out);
bool encodeJPEG(const RGBAImage& image, double quality, std::vector<std::uint8_t>& out);

// The orientation tag (0x0112) of IFD0 of a TIFF-structured block (the body of an EXIF segment,
// or a whole TIFF file); 1 when the block is malformed or holds none. Every offset is checked
// against the block.
int exifOrientation(Bytes tiff);
// The same for an EXIF payload that may start with "Exif\0\0".
int exifPayloadOrientation(Bytes payload);

// The colour model named by an ICC profile's header.
enum class IccModel { invalid, rgb, gray, cmyk, other };
IccModel iccModel(Bytes icc);

// An RGB profile as a colour space; sRGB when the profile is not a usable RGB one.
ColorSpaceRef rgbSpaceFromICC(Bytes icc);

// An RGB space given by its primaries and white point (CIE xy) with the sRGB tone curve, as an
// ICC profile of its own: how colour described by code points rather than a profile travels.
struct Primaries {
    double rx, ry, gx, gy, bx, by, wx, wy;
};
ColorSpaceRef rgbSpaceFromPrimaries(const Primaries& p, const std::string& name);

// Rewrites grey RGBA pixels (R = G = B) from a grey profile to sRGB. Leaves them as they are
// when the profile cannot be used: untagged grey is read as sRGB's tone curve.
void grayToSRGB(std::uint8_t* rgba, std::size_t pixelCount, Bytes grayIcc);

// Converts 8-bit CMYK (inverted: 255 is no ink, as Adobe writes it) to sRGB RGBA with alpha 255,
// through the given CMYK profile, or a plain ink model when there is none or it is unusable.
void cmykToSRGB(const std::uint8_t* cmyk, std::uint8_t* rgba, std::size_t pixelCount, bool inverted, Bytes cmykIcc);

}  // namespace qlcore::codec
