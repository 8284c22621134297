// The EXIF orientation reader and the colour-profile handling shared by the decoders.
#include <algorithm>
#include <cstring>
#include <memory>

#include <lcms2.h>

#include "QLCore/Compositing/Imaging/ImageCodecs.hpp"

namespace qlcore::codec {

namespace {

// Reads integers from a TIFF-structured block in its byte order; every read is bounds-checked.
struct TiffReader {
    Bytes b;
    bool little = true;

    // Reads two bytes at `at` into `v` and returns false, leaving `v` alone, when they don't both
    // fit. The first test has to come before the subtraction: sizes are unsigned, so an offset
    // past the end would otherwise wrap to a huge remainder and pass.
    bool u16(std::size_t at, std::uint32_t& v) const {
        if (at > b.size() || b.size() - at < 2) return false;
        v = little ? (b[at] | b[at + 1] << 8) : (b[at] << 8 | b[at + 1]);
        return true;
    }
    bool u32(std::size_t at, std::uint32_t& v) const {
        if (at > b.size() || b.size() - at < 4) return false;
        std::uint32_t x = 0;
        // Byte i lands at bit 8·i in little-endian order and at 8·(3 − i) in big-endian. The cast
        // comes before the shift so that a byte of 0x80 or more never reaches the sign bit of an
        // int.
        for (int i = 0; i < 4; ++i) x |= std::uint32_t(b[at + i]) << (little ? 8 * i : 8 * (3 - i));
        v = x;
        return true;
    }
};

}  // namespace

// Walks the first directory of the TIFF block for the orientation tag. A missing tag or a
// malformed block gives 1, the upright orientation, so callers need no error path.
int exifOrientation(Bytes tiff) {
    if (tiff.size() < 8) return 1;
    TiffReader r{tiff};
    if (tiff[0] == 'I' && tiff[1] == 'I') r.little = true;
    else if (tiff[0] == 'M' && tiff[1] == 'M') r.little = false;
    else return 1;
    std::uint32_t magic = 0, ifd = 0, count = 0;
    if (!r.u16(2, magic) || magic != 42 || !r.u32(4, ifd) || !r.u16(ifd, count)) return 1;
    for (std::uint32_t i = 0; i < count; ++i) {
        // A directory is a two-byte count followed by 12-byte entries: with ifd = 8, entry 1
        // starts at 8 + 2 + 12 = 22. The count may claim more entries than the block holds; the
        // first read past the end then stops the loop.
        std::size_t entry = std::size_t(ifd) + 2 + 12 * std::size_t(i);
        std::uint32_t tag = 0, type = 0, n = 0, value = 0;
        if (!r.u16(entry, tag) || !r.u16(entry + 2, type) || !r.u32(entry + 4, n)) return 1;
        if (tag != 0x0112) continue;
        // SHORT is what the standard says; a LONG is read too rather than ignored.
        if (n < 1) return 1;
        // A SHORT sits in the first two bytes of the four-byte value field in either byte order,
        // so it is read at the field's start and not as a 32-bit number.
        if (type == 3 && r.u16(entry + 8, value)) return int(value);
        // A single LONG fills the field; with more than one, the field would hold an offset
        // instead of the value.
        if (type == 4 && n == 1 && r.u32(entry + 8, value)) return value <= 0xffff ? int(value) : 1;
        return 1;
    }
    return 1;
}

// Accepts the block with or without the "Exif" marker and its two zero bytes. TIFF offsets count
// from the byte-order mark, so the marker must be cut off before parsing.
int exifPayloadOrientation(Bytes payload) {
    static const std::uint8_t prefix[6] = {'E', 'x', 'i', 'f', 0, 0};
    if (payload.size() >= 6 && std::memcmp(payload.data(), prefix, 6) == 0) payload = payload.subspan(6);
    return exifOrientation(payload);
}

IccModel iccModel(Bytes icc) {
    // The header is 128 bytes and declares the profile's own size; the colour space is at 16.
    if (icc.size() < 132) return IccModel::invalid;
    std::uint32_t declared = std::uint32_t(icc[0]) << 24 | icc[1] << 16 | icc[2] << 8 | icc[3];
    // Bytes after the declared size are tolerated, but a profile cut short is not. The minimum of
    // 132 is the header plus the four-byte tag count.
    if (declared > icc.size() || declared < 132 || std::memcmp(icc.data() + 36, "acsp", 4) != 0) return IccModel::invalid;
    const char* space = reinterpret_cast<const char*>(icc.data() + 16);
    if (std::memcmp(space, "RGB ", 4) == 0) return IccModel::rgb;
    if (std::memcmp(space, "GRAY", 4) == 0) return IccModel::gray;
    if (std::memcmp(space, "CMYK", 4) == 0) return IccModel::cmyk;
    return IccModel::other;
}

namespace {

struct ProfileCloser {
    void operator()(void* p) const { if (p) cmsCloseProfile(p); }
};
using Profile = std::unique_ptr<void, ProfileCloser>;
struct TransformDeleter {
    void operator()(void* t) const { if (t) cmsDeleteTransform(t); }
};
using Transform = std::unique_ptr<void, TransformDeleter>;

// Gives null for an empty block, a profile of another colour model or one lcms rejects. The model
// check matters because callers pass lcms a fixed pixel layout that has to match the profile's
// channels.
Profile openProfile(Bytes icc, IccModel want) {
    if (icc.empty() || iccModel(icc) != want) return nullptr;
    return Profile(cmsOpenProfileFromMem(icc.data(), cmsUInt32Number(icc.size())));
}

}  // namespace

ColorSpaceRef rgbSpaceFromICC(Bytes icc) {
    Profile profile = openProfile(icc, IccModel::rgb);
    if (!profile) return sRGB();
    char description[256] = {0};
    cmsGetProfileInfoASCII(profile.get(), cmsInfoDescription, "en", "US", description, sizeof description);
    description[sizeof description - 1] = 0;
    // The profile's bytes are copied, so the result outlives the caller's buffer, and encodePNG
    // can embed them again unchanged.
    return std::make_shared<const ColorSpace>(
        ColorSpace{description[0] ? description : "ICC profile", std::vector<std::uint8_t>(icc.begin(), icc.end())});
}

ColorSpaceRef rgbSpaceFromPrimaries(const Primaries& p, const std::string& name) {
    cmsCIExyY white = {p.wx, p.wy, 1.0};
    cmsCIExyYTRIPLE primaries = {{p.rx, p.ry, 1.0}, {p.gx, p.gy, 1.0}, {p.bx, p.by, 1.0}};
    // IEC 61966-2-1: the sRGB curve as lcms's parametric type 4.
    const cmsFloat64Number params[5] = {2.4, 1 / 1.055, 0.055 / 1.055, 1 / 12.92, 0.04045};
    // The parameters are g, a, b, c, d: from d upwards the curve is (a·x + b)^g, below it c·x. At
    // x = 0.04045 both sides give about 0.0031, so they meet without a visible step.
    cmsToneCurve* curve = cmsBuildParametricToneCurve(nullptr, 4, params);
    if (!curve) return sRGB();
    cmsToneCurve* curves[3] = {curve, curve, curve};
    Profile profile(cmsCreateRGBProfile(&white, &primaries, curves));
    // The profile keeps its own copies of the curve, so it is freed here, once although three
    // channels share it, and before the null check so that a failure doesn't leak it.
    cmsFreeToneCurve(curve);
    if (!profile) return sRGB();
    if (cmsMLU* description = cmsMLUalloc(nullptr, 1)) {
        cmsMLUsetASCII(description, "en", "US", name.c_str());
        cmsWriteTag(profile.get(), cmsSigProfileDescriptionTag, description);
        cmsMLUfree(description);
    }
    cmsUInt32Number size = 0;
    // Saving to a null buffer only reports the size needed; the second call fills a buffer of that
    // size.
    if (!cmsSaveProfileToMem(profile.get(), nullptr, &size) || size == 0) return sRGB();
    std::vector<std::uint8_t> icc(size);
    if (!cmsSaveProfileToMem(profile.get(), icc.data(), &size)) return sRGB();
    return std::make_shared<const ColorSpace>(ColorSpace{name, std::move(icc)});
}

// Converts grey pixels, already expanded to RGBA with equal colour channels, in place and leaves
// alpha alone. Without a usable grey profile the pixels stay as they are.
void grayToSRGB(std::uint8_t* rgba, std::size_t pixelCount, Bytes grayIcc) {
    Profile gray = openProfile(grayIcc, IccModel::gray);
    if (!gray) return;
    Profile srgb(cmsCreate_sRGBProfile());
    Transform t(cmsCreateTransform(gray.get(), TYPE_GRAY_8, srgb.get(), TYPE_RGB_8, INTENT_PERCEPTUAL, 0));
    if (!t) return;
    // 256 grey levels cover every pixel: convert them once and look the rest up.
    std::uint8_t levels[256], lut[256 * 3];
    for (int i = 0; i < 256; ++i) levels[i] = std::uint8_t(i);
    cmsDoTransform(t.get(), levels, lut, 256);
    for (std::size_t i = 0; i < pixelCount; ++i) {
        std::uint8_t* p = rgba + 4 * i;
        // Green stands for the grey level, as the three channels are equal: level 200 finds its
        // RGB at lut + 600.
        const std::uint8_t* m = lut + 3 * p[1];
        p[0] = m[0], p[1] = m[1], p[2] = m[2];
    }
}

// Writes opaque RGBA, through the profile when it yields a transform and by plain arithmetic
// otherwise. `inverted` means 255 stands for no ink rather than full ink.
void cmykToSRGB(const std::uint8_t* cmyk, std::uint8_t* rgba, std::size_t pixelCount, bool inverted, Bytes cmykIcc) {
    Profile profile = openProfile(cmykIcc, IccModel::cmyk);
    Transform t;
    if (profile) {
        // lcms transforms don't need their profiles once created, so this one may close at the end
        // of the block while `t` lives on.
        Profile srgb(cmsCreate_sRGBProfile());
        t.reset(cmsCreateTransform(profile.get(), inverted ? TYPE_CMYK_8_REV : TYPE_CMYK_8, srgb.get(), TYPE_RGBA_8,
                                   INTENT_PERCEPTUAL, 0));
    }
    if (t) {
        cmsDoTransform(t.get(), cmyk, rgba, cmsUInt32Number(pixelCount));
        // lcms leaves the extra fourth channel unwritten here, so alpha has to be filled in.
        for (std::size_t i = 0; i < pixelCount; ++i) rgba[4 * i + 3] = 255;
        return;
    }
    for (std::size_t i = 0; i < pixelCount; ++i) {
        const std::uint8_t* s = cmyk + 4 * i;
        std::uint8_t* d = rgba + 4 * i;
        // Both `k` and `ink` hold the light that is let through, not the ink laid down. Uninverted
        // C = 55 and K = 155 give 200 and 100, so red is (200·100 + 127) / 255 = 78; the 127
        // rounds to nearest.
        int k = inverted ? s[3] : 255 - s[3];
        for (int c = 0; c < 3; ++c) {
            int ink = inverted ? s[c] : 255 - s[c];
            d[c] = std::uint8_t((ink * k + 127) / 255);
        }
        d[3] = 255;
    }
}

}  // namespace qlcore::codec
