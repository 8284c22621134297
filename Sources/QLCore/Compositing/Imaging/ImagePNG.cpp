// PNG through libpng, except the image data of a written file, which is filtered as libpng would
// and deflated in bands on several threads. libpng reports errors by longjmp, so every call that
// can fail runs in a plain function whose frame holds nothing with a destructor; buffers are sized
// and owned by the C++ callers between those calls.
#include <algorithm>
#include <csetjmp>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <optional>
#include <utility>

#include <libdeflate.h>
#include <png.h>
#include <zlib.h>

#include "QLCore/Compositing/Bands.hpp"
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

// The signature and the chunks before the image data, as libpng writes them (it checks the
// profile); the image data is written by writeImageData.
bool pngWriteHeader(png_structp png, png_infop info, PngSink* sink, png_uint_32 width, png_uint_32 height,
                    const std::uint8_t* icc, png_uint_32 iccLength) {
    if (setjmp(png_jmpbuf(png))) return false;
    png_set_write_fn(png, sink, pngWrite, pngFlush);
    // A profile that libpng finds fault with is left out rather than failing the save.
    png_set_benign_errors(png, 1);
    png_set_IHDR(png, info, width, height, 8, PNG_COLOR_TYPE_RGB, PNG_INTERLACE_NONE, PNG_COMPRESSION_TYPE_DEFAULT,
                 PNG_FILTER_TYPE_DEFAULT);
    if (icc) png_set_iCCP(png, info, "ICC profile", PNG_COMPRESSION_TYPE_BASE, icc, iccLength);
    else png_set_sRGB(png, info, PNG_sRGB_INTENT_PERCEPTUAL);
    png_write_info(png, info);
    return true;
}

void putU32(std::uint8_t* p, std::uint32_t v) {
    p[0] = std::uint8_t(v >> 24), p[1] = std::uint8_t(v >> 16), p[2] = std::uint8_t(v >> 8), p[3] = std::uint8_t(v);
}

// The CRC of a chunk of the given type holding data.
std::uint32_t chunkCRC(const char* type, const std::uint8_t* data, std::size_t n) {
    const uLong crc = crc32(crc32(0, nullptr, 0), reinterpret_cast<const Bytef*>(type), 4);
    // zlib answers its initial value for a null buffer, whatever the crc so far.
    return n ? std::uint32_t(crc32_z(crc, data, n)) : std::uint32_t(crc);
}

// The row of RGBA pixels as RGB.
void rgbRow(const std::uint8_t* rgba, std::int64_t w, std::uint8_t* rgb) {
    for (std::int64_t x = 0; x < w; ++x) {
        rgb[3 * x] = rgba[4 * x];
        rgb[3 * x + 1] = rgba[4 * x + 1];
        rgb[3 * x + 2] = rgba[4 * x + 2];
    }
}

// Written without branches, so the compiler can run the sums over many bytes at once.
int paeth(int a, int b, int c) {
    const int p = b - c, q = a - c;
    const int pa = std::abs(p), pb = std::abs(q), pc = std::abs(p + q);
    const int bc = pb <= pc ? b : c;
    return pa <= pb && pa <= pc ? a : bc;
}

// A filtered byte's cost as libpng weighs it: its magnitude as a signed byte.
int cost(int v) { return std::abs(int(std::int8_t(std::uint8_t(v)))); }

// One filtered row (its filter type first) of the RGB row `row` under `prev` (zeros above the
// first row). The filter is the one libpng chooses by default: the least total cost among None,
// Sub, Up, Average and Paeth, the first of them on a tie. Like libpng, an image one row high
// leaves out the filters that look up, and one a pixel wide those that look left.
void filterRow(const std::uint8_t* row, const std::uint8_t* prev, std::size_t n, bool oneRow, bool oneColumn,
               std::uint8_t* out) {
    constexpr std::size_t bpp = 3;
    // The left neighbours of the first pixel are zeros.
    auto left = [&](const std::uint8_t* r, std::size_t i) { return i >= bpp ? int(r[i - bpp]) : 0; };
    std::size_t sums[5] = {};
    for (std::size_t i = 0; i < std::min(n, bpp); ++i) {
        const int x = row[i], b = prev[i];
        sums[0] += std::size_t(cost(x)), sums[1] += std::size_t(cost(x));
        sums[2] += std::size_t(cost(x - b)), sums[3] += std::size_t(cost(x - b / 2)), sums[4] += std::size_t(cost(x - b));
    }
    // Row sums fit 32 bits for rows of up to 2^24 bytes; longer rows add in pieces.
    for (std::size_t i0 = bpp; i0 < n; i0 += std::size_t(1) << 24) {
        const std::size_t i1 = std::min(n, i0 + (std::size_t(1) << 24));
        std::uint32_t s0 = 0, s1 = 0, s2 = 0, s3 = 0, s4 = 0;
        for (std::size_t i = i0; i < i1; ++i) {
            const int x = row[i], a = row[i - bpp], b = prev[i], c = prev[i - bpp];
            s0 += std::uint32_t(cost(x));
            s1 += std::uint32_t(cost(x - a));
            s2 += std::uint32_t(cost(x - b));
            s3 += std::uint32_t(cost(x - ((a + b) >> 1)));
            s4 += std::uint32_t(cost(x - paeth(a, b, c)));
        }
        sums[0] += s0, sums[1] += s1, sums[2] += s2, sums[3] += s3, sums[4] += s4;
    }
    const bool allowed[5] = {true, !oneColumn, !oneRow, !oneRow && !oneColumn, !oneRow && !oneColumn};
    int best = 0;
    for (int f = 1; f < 5; ++f)
        if (allowed[f] && sums[f] < sums[best]) best = f;
    out[0] = std::uint8_t(best);
    std::uint8_t* o = out + 1;
    switch (best) {
        case 0: std::memcpy(o, row, n); break;
        case 1: for (std::size_t i = 0; i < n; ++i) o[i] = std::uint8_t(row[i] - left(row, i)); break;
        case 2: for (std::size_t i = 0; i < n; ++i) o[i] = std::uint8_t(row[i] - prev[i]); break;
        case 3: for (std::size_t i = 0; i < n; ++i) o[i] = std::uint8_t(row[i] - (left(row, i) + prev[i]) / 2); break;
        default:
            for (std::size_t i = 0; i < n; ++i) o[i] = std::uint8_t(row[i] - paeth(left(row, i), prev[i], left(prev, i)));
    }
}

// Where the final block of a raw deflate stream starts and where it ends, in bits, found by
// inflating the stream a block at a time; nothing when it is not one valid stream.
std::optional<std::pair<std::uint64_t, std::uint64_t>> finalBlock(const std::uint8_t* data, std::size_t n) {
    z_stream z{};
    if (inflateInit2(&z, -15) != Z_OK) return std::nullopt;
    std::vector<std::uint8_t> sink(std::size_t(1) << 16);
    z.next_in = const_cast<Bytef*>(data);
    z.avail_in = uInt(n);
    std::uint64_t start = 0;
    std::optional<std::pair<std::uint64_t, std::uint64_t>> found;
    for (;;) {
        z.next_out = sink.data();
        z.avail_out = uInt(sink.size());
        const int r = inflate(&z, Z_BLOCK);
        if (r != Z_OK && r != Z_STREAM_END) break;
        // At a block's end: data_type holds the bits still unread (below 64), 64 when the block
        // that ended was the final one, and 128.
        if (z.data_type & 128) {
            const std::uint64_t at = 8 * std::uint64_t(z.total_in) - std::uint64_t(z.data_type & 63);
            if (z.data_type & 64) {
                found = std::pair{start, at};
                break;
            }
            start = at;
        }
        if (r == Z_STREAM_END) break;
    }
    inflateEnd(&z);
    return found;
}

// Makes a complete raw deflate stream one that goes on: its final block no longer final, then an
// empty stored block (as zlib's sync flush writes), so the next stream starts on a byte.
bool continueStream(std::vector<std::uint8_t>& stream) {
    const auto block = finalBlock(stream.data(), stream.size());
    if (!block) return false;
    const auto [start, end] = *block;
    stream[std::size_t(start / 8)] &= std::uint8_t(~(1u << (start % 8)));
    stream.resize(std::size_t((end + 7) / 8));
    if (end % 8) stream.back() &= std::uint8_t((1u << (end % 8)) - 1);
    // The empty block's three header bits are zeros: in the last byte's padding when they fit.
    if ((8 - end % 8) % 8 < 3) stream.push_back(0);
    for (std::uint8_t b : {0x00, 0x00, 0xff, 0xff}) stream.push_back(b);
    return true;
}

// One band of rows j0 … j1 − 1 filtered and deflated on its own (libdeflate at zlib's default
// level); all but the last band's stream is made to go on, so the bands join into one stream.
struct Band {
    std::vector<std::uint8_t> deflated;
    std::uint32_t adler = 1;   // of the filtered bytes
    std::size_t length = 0;    // filtered bytes
    std::uint32_t crc = 0;     // of an IDAT chunk holding `deflated`, after `lead`
    bool ok = false;
};

void deflateBand(const RGBAImage& image, std::int64_t j0, std::int64_t j1, bool last, Band& band,
                 const std::uint8_t* lead, std::size_t leadLength) {
    const std::int64_t w = image.width;
    const std::size_t n = std::size_t(w) * 3, stride = n + 1;
    const bool oneRow = image.height == 1, oneColumn = w == 1;
    std::vector<std::uint8_t> prev(n, 0), cur(n), filtered(std::size_t(j1 - j0) * stride);
    auto rgbOf = [&](std::int64_t y, std::uint8_t* to) { rgbRow(image.data() + std::size_t(y) * std::size_t(w) * 4, w, to); };
    if (j0 > 0) rgbOf(j0 - 1, prev.data());
    for (std::int64_t y = j0; y < j1; ++y) {
        rgbOf(y, cur.data());
        filterRow(cur.data(), prev.data(), n, oneRow, oneColumn, filtered.data() + std::size_t(y - j0) * stride);
        std::swap(prev, cur);
    }
    band.length = filtered.size();
    band.adler = std::uint32_t(adler32_z(1, filtered.data(), filtered.size()));

    const std::unique_ptr<libdeflate_compressor, void (*)(libdeflate_compressor*)> c(libdeflate_alloc_compressor(6),
                                                                                    libdeflate_free_compressor);
    if (!c) return;
    band.deflated.resize(libdeflate_deflate_compress_bound(c.get(), filtered.size()));
    const std::size_t size = libdeflate_deflate_compress(c.get(), filtered.data(), filtered.size(),
                                                         band.deflated.data(), band.deflated.size());
    if (size == 0) return;
    band.deflated.resize(size);
    if (!last && !continueStream(band.deflated)) return;
    const uLong crc = chunkCRC("IDAT", lead, leadLength);
    band.crc = std::uint32_t(crc32_z(crc, band.deflated.data(), band.deflated.size()));
    band.ok = true;
}

// The image data: bands of rows deflated on several threads, joined into one zlib stream (its
// header, the bands' streams, the Adler-32 of all filtered bytes combined from the bands'), each
// band's part in an IDAT chunk of its own.
bool writeImageData(const RGBAImage& image, std::vector<std::uint8_t>& out) {
    const std::int64_t h = image.height;
    const std::size_t stride = std::size_t(image.width) * 3 + 1;
    // At least 256 KiB of filtered bytes a band; twice as many bands as threads, so a band that
    // compresses slowly holds up less.
    const std::int64_t byBytes = std::int64_t(std::size_t(h) * stride / (std::size_t(1) << 18));
    const std::int64_t count = std::clamp<std::int64_t>(std::min(byBytes, h), 1, 2 * bandThreads());
    std::vector<Band> bands(static_cast<std::size_t>(count));
    static constexpr std::uint8_t kHeader[2] = {0x78, 0x9c};   // deflate, 32 KiB window, default level
    bandsOf(h, count, [&](std::size_t b, std::int64_t j0, std::int64_t j1) {
        deflateBand(image, j0, j1, b + 1 == bands.size(), bands[b], kHeader, b == 0 ? sizeof kHeader : 0);
    });
    std::uint32_t adler = 1;
    std::size_t total = 0;
    for (const Band& band : bands) {
        if (!band.ok) return false;
        adler = std::uint32_t(adler32_combine(adler, band.adler, z_off_t(band.length)));
        total += band.deflated.size() + 12;
    }
    out.reserve(out.size() + total + 2 + 4 + 12);
    std::uint8_t trailer[4];
    putU32(trailer, adler);
    for (std::size_t b = 0; b < bands.size(); ++b) {
        const Band& band = bands[b];
        const bool first = b == 0, last = b + 1 == bands.size();
        std::uint8_t head[8], crc[4];
        putU32(head, std::uint32_t(band.deflated.size() + (first ? 2 : 0) + (last ? 4 : 0)));
        std::memcpy(head + 4, "IDAT", 4);
        putU32(crc, last ? std::uint32_t(crc32(band.crc, trailer, 4)) : band.crc);
        out.insert(out.end(), head, head + 8);
        if (first) out.insert(out.end(), kHeader, kHeader + 2);
        out.insert(out.end(), band.deflated.begin(), band.deflated.end());
        if (last) out.insert(out.end(), trailer, trailer + 4);
        out.insert(out.end(), crc, crc + 4);
    }
    static constexpr std::uint8_t kEnd[12] = {0, 0, 0, 0, 'I', 'E', 'N', 'D', 0xae, 0x42, 0x60, 0x82};
    out.insert(out.end(), kEnd, kEnd + 12);
    return true;
}

}  // namespace

bool encodePNG(const RGBAImage& image, std::vector<std::uint8_t>& out) {
    png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, nullptr, pngFail, pngQuiet);
    png_infop info = png ? png_create_info_struct(png) : nullptr;
    PngSink sink{&out};
    const auto& icc = image.colorSpace->icc;
    bool ok = png && info &&
              pngWriteHeader(png, info, &sink, png_uint_32(image.width), png_uint_32(image.height),
                             icc.empty() ? nullptr : icc.data(), png_uint_32(icc.size()));
    png_destroy_write_struct(png ? &png : nullptr, info ? &info : nullptr);
    try {
        return ok && writeImageData(image, out);
    } catch (...) {
        return false;
    }
}

}  // namespace qlcore::codec
