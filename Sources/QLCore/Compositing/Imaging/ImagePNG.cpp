// PNG through libpng. libpng reports errors by longjmp, so every call that can fail runs in a
// plain function whose frame holds nothing with a destructor; buffers are sized and owned by the
// C++ callers between those calls.
#include <csetjmp>
#include <cstring>

#include <png.h>

#include "QLCore/Compositing/Imaging/ImageCodecs.hpp"

namespace qlcore::codec {

namespace {

struct PngSource {
    const std::uint8_t* data;
    std::size_t size;
    std::size_t pos;
};

void pngRead(png_structp png, png_bytep out, png_size_t n) {
    auto* s = static_cast<PngSource*>(png_get_io_ptr(png));
    if (s->size - s->pos < n) png_error(png, "truncated");
    std::memcpy(out, s->data + s->pos, n);
    s->pos += n;
}

void pngFail(png_structp png, png_const_charp) { png_longjmp(png, 1); }
void pngQuiet(png_structp, png_const_charp) {}

struct PngHeader {
    png_uint_32 width, height;
    int colorType;
    bool sRGBChunk;
    png_bytep icc;
    png_uint_32 iccLength;
    png_bytep exif;
    png_uint_32 exifLength;
};

bool pngReadHeader(png_structp png, png_infop info, PngSource* src, PngHeader* h) {
    if (setjmp(png_jmpbuf(png))) return false;
    png_set_read_fn(png, src, pngRead);
    png_read_info(png, info);
    int depth = 0, interlace = 0;
    png_get_IHDR(png, info, &h->width, &h->height, &depth, &h->colorType, &interlace, nullptr, nullptr);
    int intent = 0;
    h->sRGBChunk = png_get_sRGB(png, info, &intent) != 0;
    png_charp name = nullptr;
    int compression = 0;
    if (!png_get_iCCP(png, info, &name, &compression, &h->icc, &h->iccLength)) h->icc = nullptr, h->iccLength = 0;
    if (!png_get_eXIf_1(png, info, &h->exifLength, &h->exif)) h->exif = nullptr, h->exifLength = 0;
    return true;
}

bool pngReadPixels(png_structp png, png_infop info, png_bytepp rows, png_size_t rowBytes) {
    if (setjmp(png_jmpbuf(png))) return false;
    png_set_expand(png);
    png_set_scale_16(png);
    png_set_gray_to_rgb(png);
    png_set_add_alpha(png, 0xff, PNG_FILLER_AFTER);
    png_set_interlace_handling(png);
    png_read_update_info(png, info);
    if (png_get_rowbytes(png, info) != rowBytes) return false;
    png_read_image(png, rows);
    return true;
}

struct PngReader {
    png_structp png = nullptr;
    png_infop info = nullptr;
    PngSource src;
    PngHeader header{};

    explicit PngReader(Bytes file) : src{file.data(), file.size(), 0} {
        png = png_create_read_struct(PNG_LIBPNG_VER_STRING, nullptr, pngFail, pngQuiet);
        if (png) info = png_create_info_struct(png);
    }
    ~PngReader() { png_destroy_read_struct(png ? &png : nullptr, info ? &info : nullptr, nullptr); }
    bool readHeader() { return png && info && pngReadHeader(png, info, &src, &header); }
    int orientation() const {
        return header.exif ? exifPayloadOrientation(Bytes(header.exif, header.exifLength)) : 1;
    }
};

}  // namespace

std::optional<Header> probePNG(Bytes file) {
    PngReader r(file);
    if (!r.readHeader()) return std::nullopt;
    return Header{r.header.width, r.header.height, r.orientation()};
}

std::optional<Decoded> decodePNG(Bytes file) {
    PngReader r(file);
    if (!r.readHeader() || !checkPixelLimit(r.header.width, r.header.height)) return std::nullopt;
    const PngHeader& h = r.header;
    Decoded out;
    out.orientation = r.orientation();
    out.image.width = h.width;
    out.image.height = h.height;
    out.image.rgba.resize(std::size_t(h.width) * h.height * 4);
    std::vector<png_bytep> rows(h.height);
    for (png_uint_32 y = 0; y < h.height; ++y) rows[y] = out.image.rgba.data() + std::size_t(y) * h.width * 4;
    if (!pngReadPixels(r.png, r.info, rows.data(), png_size_t(h.width) * 4)) return std::nullopt;

    Bytes icc(h.icc, h.iccLength);
    bool gray = !(h.colorType & PNG_COLOR_MASK_COLOR);
    out.image.colorSpace = sRGB();
    if (gray) grayToSRGB(out.image.rgba.data(), std::size_t(h.width) * h.height, icc);
    else if (!h.sRGBChunk && !icc.empty()) out.image.colorSpace = rgbSpaceFromICC(icc);
    return out;
}

namespace {

struct PngSink {
    std::vector<std::uint8_t>* out;
};

void pngWrite(png_structp png, png_bytep data, png_size_t n) {
    auto* sink = static_cast<PngSink*>(png_get_io_ptr(png));
    bool failed = false;
    try {
        sink->out->insert(sink->out->end(), data, data + n);
    } catch (...) {
        failed = true;
    }
    if (failed) png_error(png, "out of memory");
}
void pngFlush(png_structp) {}

bool pngWriteAll(png_structp png, png_infop info, PngSink* sink, png_uint_32 width, png_uint_32 height,
                 const std::uint8_t* pixels, const std::uint8_t* icc, png_uint_32 iccLength) {
    if (setjmp(png_jmpbuf(png))) return false;
    png_set_write_fn(png, sink, pngWrite, pngFlush);
    // A profile that libpng finds fault with is left out rather than failing the save.
    png_set_benign_errors(png, 1);
    png_set_IHDR(png, info, width, height, 8, PNG_COLOR_TYPE_RGB, PNG_INTERLACE_NONE, PNG_COMPRESSION_TYPE_DEFAULT,
                 PNG_FILTER_TYPE_DEFAULT);
    if (icc) png_set_iCCP(png, info, "ICC profile", PNG_COMPRESSION_TYPE_BASE, icc, iccLength);
    else png_set_sRGB(png, info, PNG_sRGB_INTENT_PERCEPTUAL);
    png_write_info(png, info);
    // The fourth byte of each pixel is opaque alpha: the file holds RGB only.
    png_set_filler(png, 0, PNG_FILLER_AFTER);
    for (png_uint_32 y = 0; y < height; ++y)
        png_write_row(png, const_cast<png_bytep>(pixels + std::size_t(y) * width * 4));
    png_write_end(png, info);
    return true;
}

}  // namespace

bool encodePNG(const RGBAImage& image, std::vector<std::uint8_t>& out) {
    png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, nullptr, pngFail, pngQuiet);
    png_infop info = png ? png_create_info_struct(png) : nullptr;
    PngSink sink{&out};
    const auto& icc = image.colorSpace->icc;
    bool ok = png && info &&
              pngWriteAll(png, info, &sink, png_uint_32(image.width), png_uint_32(image.height), image.data(),
                          icc.empty() ? nullptr : icc.data(), png_uint_32(icc.size()));
    png_destroy_write_struct(png ? &png : nullptr, info ? &info : nullptr);
    return ok;
}

}  // namespace qlcore::codec
