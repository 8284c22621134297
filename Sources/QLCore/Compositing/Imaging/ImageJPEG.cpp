// JPEG through libjpeg-turbo. Its error exit longjmps, so each step that can fail runs in a plain
// function whose frame holds nothing with a destructor; the C++ callers own the buffers.
#include <algorithm>
#include <cmath>
#include <csetjmp>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include <jpeglib.h>
#include <jerror.h>

#include "QLCore/Compositing/Imaging/ImageCodecs.hpp"

namespace qlcore::codec {

namespace {

// libjpeg knows only the embedded jpeg_error_mgr. pub must stay the first member because the
// callbacks cast c->err back to JpegError.
struct JpegError {
    jpeg_error_mgr pub;
    std::jmp_buf jump;
    bool truncated;
};

// error_exit must not return to libjpeg. The jump lands in the setjmp of the step now running,
// whose frame must still be active.
void jpegFail(j_common_ptr c) { std::longjmp(reinterpret_cast<JpegError*>(c->err)->jump, 1); }
// level is -1 for a warning and 0 or above for trace output. Other warnings are dropped and
// decoding goes on.
void jpegMessage(j_common_ptr c, int level) {
    // A file that ends early decodes as grey below the cut; it counts as unreadable, not as a photo.
    if (level < 0 && c->err->msg_code == JWRN_JPEG_EOF) reinterpret_cast<JpegError*>(c->err)->truncated = true;
}
void jpegQuiet(j_common_ptr) {}

void initError(JpegError* e) {
    jpeg_std_error(&e->pub);
    e->pub.error_exit = jpegFail;
    e->pub.emit_message = jpegMessage;
    e->pub.output_message = jpegQuiet;
    e->truncated = false;
}

struct JpegHeader {
    JDIMENSION width, height;
    J_COLOR_SPACE space;
    bool adobe;
    JOCTET* icc;   // malloc'd by libjpeg
    unsigned iccLength;
};

bool jpegReadHeader(jpeg_decompress_struct* c, JpegError* e, const std::uint8_t* data, std::size_t size, JpegHeader* h) {
    if (setjmp(e->jump)) return false;
    jpeg_create_decompress(c);
    jpeg_mem_src(c, data, static_cast<unsigned long>(size));
    // Markers are discarded unless saving is requested before the header is read. APP1 carries
    // EXIF, APP2 the ICC profile; 0xffff keeps them at full length.
    jpeg_save_markers(c, JPEG_APP0 + 1, 0xffff);
    jpeg_save_markers(c, JPEG_APP0 + 2, 0xffff);
    if (jpeg_read_header(c, TRUE) != JPEG_HEADER_OK) return false;
    h->width = c->image_width;
    h->height = c->image_height;
    h->space = c->jpeg_color_space;
    h->adobe = c->saw_Adobe_marker;
    if (!jpeg_read_icc_profile(c, &h->icc, &h->iccLength)) h->icc = nullptr, h->iccLength = 0;
    return true;
}

bool jpegReadPixels(jpeg_decompress_struct* c, JpegError* e, J_COLOR_SPACE out, std::uint8_t* pixels, JpegHeader* h) {
    if (setjmp(e->jump)) return false;
    c->out_color_space = out;
    jpeg_start_decompress(c);
    if (c->output_width != h->width || c->output_height != h->height || c->output_components != 4) return false;
    while (c->output_scanline < c->output_height) {
        JSAMPROW row = pixels + std::size_t(c->output_scanline) * h->width * 4;
        if (jpeg_read_scanlines(c, &row, 1) != 1) return false;
        // libjpeg makes up an end marker for a short file and goes on delivering rows, so the flag
        // is tested after each one.
        if (e->truncated) return false;
    }
    return !e->truncated;
}

// Owns the decompressor from header to destruction. c starts zeroed, so destroying it is valid
// even when creation failed. c.err points at the e beside it, so a reader must not be copied or
// moved.
struct JpegReader {
    jpeg_decompress_struct c{};
    JpegError e{};
    JpegHeader h{};
    bool ok;

    explicit JpegReader(Bytes file) {
        initError(&e);
        c.err = &e.pub;
        ok = jpegReadHeader(&c, &e, file.data(), file.size(), &h);
    }
    ~JpegReader() {
        std::free(h.icc);
        jpeg_destroy_decompress(&c);
    }
    Bytes icc() const { return Bytes(h.icc, h.iccLength); }
    int orientation() const {
        for (jpeg_saved_marker_ptr m = c.marker_list; m; m = m->next) {
            Bytes payload(m->data, m->data_length);
            // APP1 also carries other data such as XMP, so the prefix decides, and the first EXIF
            // block wins. The size test keeps memcmp within the payload.
            if (m->marker == JPEG_APP0 + 1 && payload.size() >= 6 && std::memcmp(m->data, "Exif\0\0", 6) == 0)
                return exifPayloadOrientation(payload);
        }
        return 1;
    }
};

}  // namespace

std::optional<Header> probeJPEG(Bytes file) {
    JpegReader r(file);
    if (!r.ok) return std::nullopt;
    return Header{r.h.width, r.h.height, r.orientation()};
}

std::optional<Decoded> decodeJPEG(Bytes file) {
    JpegReader r(file);
    if (!r.ok || !checkPixelLimit(r.h.width, r.h.height)) return std::nullopt;
    std::size_t count = std::size_t(r.h.width) * r.h.height;
    Decoded out;
    out.orientation = r.orientation();
    out.image.width = r.h.width;
    out.image.height = r.h.height;
    out.image.rgba.resize(count * 4);
    out.image.colorSpace = sRGB();
    bool cmyk = r.h.space == JCS_CMYK || r.h.space == JCS_YCCK;
    if (cmyk) {
        std::vector<std::uint8_t> inks(count * 4);
        // libjpeg turns YCCK into CMYK but goes no further to RGB, hence the separate ink buffer.
        // The Adobe marker is taken to mean inverted inks.
        if (!jpegReadPixels(&r.c, &r.e, JCS_CMYK, inks.data(), &r.h)) return std::nullopt;
        cmykToSRGB(inks.data(), out.image.rgba.data(), count, r.h.adobe, r.icc());
        return out;
    }
    if (!jpegReadPixels(&r.c, &r.e, JCS_EXT_RGBA, out.image.rgba.data(), &r.h)) return std::nullopt;
    // Grey arrives as R = G = B and is converted in place, so the sRGB set above holds; other
    // images take the space of their own profile.
    if (r.h.space == JCS_GRAYSCALE) grayToSRGB(out.image.rgba.data(), count, r.icc());
    else out.image.colorSpace = rgbSpaceFromICC(r.icc());
    return out;
}

namespace {

struct JpegOutput {
    unsigned char* buffer;   // malloc'd by libjpeg
    unsigned long size;
};

bool jpegWriteAll(jpeg_compress_struct* c, JpegError* e, JpegOutput* out, const RGBAImage* image, int quality) {
    if (setjmp(e->jump)) return false;
    jpeg_create_compress(c);
    jpeg_mem_dest(c, &out->buffer, &out->size);
    c->image_width = JDIMENSION(image->width);
    c->image_height = JDIMENSION(image->height);
    // The fourth byte of each pixel is skipped.
    c->input_components = 4;
    c->in_color_space = JCS_EXT_RGBX;
    // The defaults depend on in_color_space and reset the quantisation tables, so this call
    // belongs after the one and before the quality.
    jpeg_set_defaults(c);
    jpeg_set_quality(c, quality, TRUE);
    jpeg_start_compress(c, TRUE);
    const auto& icc = image->colorSpace->icc;
    // libjpeg accepts the profile's APP2 markers only between jpeg_start_compress and the first
    // scanline.
    if (!icc.empty()) jpeg_write_icc_profile(c, icc.data(), unsigned(icc.size()));
    const std::uint8_t* pixels = image->data();
    while (c->next_scanline < c->image_height) {
        JSAMPROW row = const_cast<JSAMPROW>(pixels + std::size_t(c->next_scanline) * image->width * 4);
        jpeg_write_scanlines(c, &row, 1);
    }
    jpeg_finish_compress(c);
    return true;
}

}  // namespace

bool encodeJPEG(const RGBAImage& image, double quality, std::vector<std::uint8_t>& out) {
    if (image.width > JPEG_MAX_DIMENSION || image.height > JPEG_MAX_DIMENSION) return false;
    jpeg_compress_struct c{};
    JpegError e{};
    initError(&e);
    c.err = &e.pub;
    JpegOutput buffer{nullptr, 0};
    // NaN is replaced first, since clamp would pass it on and lround has no defined result for it.
    // 0.85 gives 85 and 1.7 gives 100; 0.004 rounds to 0 and is raised to 1 below.
    int q = int(std::lround(std::clamp(std::isnan(quality) ? 0.0 : quality, 0.0, 1.0) * 100));
    bool ok = jpegWriteAll(&c, &e, &buffer, &image, std::max(q, 1));
    if (ok) out.assign(buffer.buffer, buffer.buffer + buffer.size);
    jpeg_destroy_compress(&c);
    std::free(buffer.buffer);
    return ok;
}

}  // namespace qlcore::codec
