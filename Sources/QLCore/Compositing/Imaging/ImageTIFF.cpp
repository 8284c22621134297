// TIFF through libtiff's RGBA interface, reading from memory. The orientation tag is applied by
// draw() like every other format's, so libtiff is told to leave the rows as stored.
#include <algorithm>
#include <bit>
#include <cstring>
#include <memory>

#include <tiffio.h>

#include "QLCore/Compositing/Imaging/ImageCodecs.hpp"

namespace qlcore::codec {

namespace {

// A read position over bytes that belong to the caller, who must keep them alive while the TIFF is
// open. `pos` may lie beyond `size` after a seek.
struct MemoryFile {
    const std::uint8_t* data;
    toff_t size;
    toff_t pos;
};

tmsize_t memRead(thandle_t h, void* buf, tmsize_t n) {
    auto* f = static_cast<MemoryFile*>(h);
    // Testing the position first keeps the unsigned subtraction below from wrapping. At the end 0
    // is returned, and near it a short count: size 100, pos 90 and n = 20 give 10.
    if (n < 0 || f->pos >= f->size) return 0;
    tmsize_t take = tmsize_t(std::min<toff_t>(toff_t(n), f->size - f->pos));
    std::memcpy(buf, f->data + f->pos, std::size_t(take));
    f->pos += toff_t(take);
    return take;
}
tmsize_t memWrite(thandle_t, void*, tmsize_t) { return -1; }
toff_t memSeek(thandle_t h, toff_t off, int whence) {
    auto* f = static_cast<MemoryFile*>(h);
    toff_t base = whence == SEEK_CUR ? f->pos : whence == SEEK_END ? f->size : 0;
    // A sum that would wrap is refused and the position kept. Seeking past the end is allowed;
    // memRead then returns nothing.
    if (off > ~toff_t(0) - base) return toff_t(-1);
    f->pos = base + off;
    return f->pos;
}
int memClose(thandle_t) { return 0; }
toff_t memSize(thandle_t h) { return static_cast<MemoryFile*>(h)->size; }
int memMap(thandle_t h, void** base, toff_t* size) {
    auto* f = static_cast<MemoryFile*>(h);
    *base = const_cast<std::uint8_t*>(f->data);
    *size = f->size;
    return 1;
}
void memUnmap(thandle_t, void*, toff_t) {}
// A nonzero result tells libtiff the message is dealt with, so its global handlers, which may
// print, aren't called.
int quiet(TIFF*, void*, const char*, const char*, va_list) { return 1; }

struct TiffCloser {
    void operator()(TIFF* t) const { TIFFClose(t); }
};

// An open TIFF with the fields the decoder needs; a null `tif` means opening failed. libtiff holds
// the address of `mem`, so an open TiffFile must stay where it is. `mem` is declared before `tif`
// so that it is still there when TIFFClose runs.
struct TiffFile {
    MemoryFile mem;
    std::unique_ptr<TIFF, TiffCloser> tif;
    std::uint32_t width = 0, height = 0;
    std::uint16_t orientation = 1, photometric = 0;

    explicit TiffFile(Bytes file) : mem{file.data(), file.size(), 0} {
        TIFFOpenOptions* opts = TIFFOpenOptionsAlloc();
        if (!opts) return;
        TIFFOpenOptionsSetErrorHandlerExtR(opts, quiet, nullptr);
        TIFFOpenOptionsSetWarningHandlerExtR(opts, quiet, nullptr);
        // A strip or tile that claims more than a full-size image is refused by libtiff itself.
        TIFFOpenOptionsSetMaxSingleMemAlloc(opts, tmsize_t(kMaxImagePixels) * 8);
        // The "m" in the mode turns memory mapping off, so libtiff fetches data through memSeek
        // and memRead.
        tif.reset(TIFFClientOpenExt("image", "rm", &mem, memRead, memWrite, memSeek, memClose, memSize, memMap,
                                    memUnmap, opts));
        TIFFOpenOptionsFree(opts);
        if (!tif) return;
        // Nothing can be decoded without both dimensions, so a file lacking either counts as not
        // opened.
        if (!TIFFGetField(tif.get(), TIFFTAG_IMAGEWIDTH, &width) || !TIFFGetField(tif.get(), TIFFTAG_IMAGELENGTH, &height)) {
            tif.reset();
            return;
        }
        TIFFGetFieldDefaulted(tif.get(), TIFFTAG_ORIENTATION, &orientation);
        TIFFGetFieldDefaulted(tif.get(), TIFFTAG_PHOTOMETRIC, &photometric);
    }
};

}  // namespace

std::optional<Header> probeTIFF(Bytes file) {
    TiffFile f(file);
    if (!f.tif) return std::nullopt;
    return Header{f.width, f.height, f.orientation};
}

std::optional<Decoded> decodeTIFF(Bytes file) {
    TiffFile f(file);
    // The limit is checked before the pixel buffer is sized from dimensions the file merely
    // claims.
    if (!f.tif || !checkPixelLimit(f.width, f.height)) return std::nullopt;
    char message[1024] = {0};
    TIFFRGBAImage reader{};
    // The argument 1 makes libtiff stop at the first decoding error, so a damaged image fails
    // instead of coming back partly filled.
    if (!TIFFRGBAImageOK(f.tif.get(), message) || !TIFFRGBAImageBegin(&reader, f.tif.get(), 1, message))
        return std::nullopt;
    // Declared after `f`, so the reader is released before the TIFF it refers to is closed.
    std::unique_ptr<TIFFRGBAImage, void (*)(TIFFRGBAImage*)> end(&reader, TIFFRGBAImageEnd);
    // Begin fills in both fields, so they are set after it. Being equal, they make libtiff flip
    // nothing; otherwise a bottom-left image would be flipped here and turned again when its
    // orientation is applied.
    reader.req_orientation = ORIENTATION_TOPLEFT;
    reader.orientation = ORIENTATION_TOPLEFT;

    Decoded out;
    out.orientation = f.orientation;
    out.image.width = f.width;
    out.image.height = f.height;
    out.image.rgba.resize(std::size_t(f.width) * f.height * 4);
    // Each pixel comes as one 32-bit word with red in the low byte: R, G, B, A in memory on this
    // little-endian target.
    static_assert(std::endian::native == std::endian::little);
    auto* raster = reinterpret_cast<std::uint32_t*>(out.image.rgba.data());
    if (!TIFFRGBAImageGet(&reader, raster, f.width, f.height)) return std::nullopt;
    // libtiff hands out premultiplied colour, which is already the image over black.
    const std::size_t count = std::size_t(f.width) * f.height;
    for (std::size_t i = 0; i < count; ++i) out.image.rgba[4 * i + 3] = 255;

    std::uint32_t iccLength = 0;
    void* iccData = nullptr;
    Bytes icc;
    // The profile's memory belongs to libtiff and `icc` only views it, so it must be used while
    // `f` is open.
    if (TIFFGetField(f.tif.get(), TIFFTAG_ICCPROFILE, &iccLength, &iccData) && iccData)
        icc = Bytes(static_cast<const std::uint8_t*>(iccData), iccLength);
    out.image.colorSpace = sRGB();
    // Grey pixels are converted to sRGB itself, while RGB, YCbCr and palette images keep their
    // values and take on the profile. For other kinds, such as CMYK, libtiff has already made RGB
    // that the embedded profile doesn't describe, so sRGB stands.
    if (f.photometric == PHOTOMETRIC_MINISBLACK || f.photometric == PHOTOMETRIC_MINISWHITE)
        grayToSRGB(out.image.rgba.data(), count, icc);
    else if (f.photometric == PHOTOMETRIC_RGB || f.photometric == PHOTOMETRIC_YCBCR || f.photometric == PHOTOMETRIC_PALETTE)
        out.image.colorSpace = rgbSpaceFromICC(icc);
    return out;
}

}  // namespace qlcore::codec
