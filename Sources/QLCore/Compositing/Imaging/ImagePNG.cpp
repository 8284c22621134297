// PNG through libpng, except the image data of a written file, which is filtered as libpng would
// and deflated in bands on several threads. libpng reports errors by longjmp, so every call that
// can fail runs in a plain function whose frame holds nothing with a destructor; buffers are sized
// and owned by the C++ callers between those calls.
#include <algorithm>
#include <csetjmp>
#include <cstring>
#include <memory>
#include <optional>
#include <utility>

#include <libdeflate.h>
#include <png.h>
#include <zlib.h>

#include <emmintrin.h>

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

// The CRC of a chunk of the given type holding data (libdeflate's CRC-32 and Adler-32 are zlib's,
// several times faster).
std::uint32_t chunkCRC(const char* type, const std::uint8_t* data, std::size_t n) {
    const std::uint32_t crc = libdeflate_crc32(0, type, 4);
    // libdeflate answers the initial value for a null buffer, whatever the crc so far.
    return n ? libdeflate_crc32(crc, data, n) : crc;
}

// The row of RGBA pixels as RGB.
void rgbRow(const std::uint8_t* rgba, std::int64_t w, std::uint8_t* rgb) {
    for (std::int64_t x = 0; x < w; ++x) {
        rgb[3 * x] = rgba[4 * x];
        rgb[3 * x + 1] = rgba[4 * x + 1];
        rgb[3 * x + 2] = rgba[4 * x + 2];
    }
}

// An RGB row as the filter reads it: 16 zero bytes before it, so the left neighbours of the first
// pixel are zeros, and room after it for a whole last block of 16 bytes.
class FilterRow {
public:
    explicit FilterRow(std::size_t n) : bytes_(kLead + (n + 15) / 16 * 16, 0) {}
    std::uint8_t* data() { return bytes_.data() + kLead; }
    const std::uint8_t* data() const { return bytes_.data() + kLead; }

private:
    static constexpr std::size_t kLead = 16;
    std::vector<std::uint8_t> bytes_;
};

// One filtered row (its filter type first) of the RGB row `row` under `prev` (zeros above the
// first row). The filter is the one libpng chooses by default: the least total cost among None,
// Sub, Up, Average and Paeth, a byte costing its magnitude as a signed byte, the first of them on a
// tie. Like libpng, an image one row high leaves out the filters that look up, and one a pixel wide
// those that look left. All five filtered forms are made 16 bytes at a time into `scratch` (five
// FilterRows), and the cheapest is copied out.
void filterRow(const FilterRow& row, const FilterRow& prev, std::size_t n, bool oneRow, bool oneColumn,
               FilterRow* scratch, std::uint8_t* out) {
    constexpr std::size_t bpp = 3;
    const std::uint8_t* x8 = row.data();
    const std::uint8_t* b8 = prev.data();
    const __m128i zero = _mm_setzero_si128(), one = _mm_set1_epi8(1);
    // Each filter's cost so far, as two 64-bit sums.
    __m128i sums[5] = {zero, zero, zero, zero, zero};
    // 16 bytes of ones then 16 of zeros: loaded at 16 − k, the mask of a block's first k bytes.
    alignas(16) static constexpr std::uint8_t kMask[32] = {0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff,
                                                           0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff};
    // Paeth's predictor in 16-bit lanes: a, b or c, whichever is nearest to a + b − c.
    auto paeth16 = [](__m128i a, __m128i b, __m128i c) {
        const __m128i p = _mm_sub_epi16(b, c), q = _mm_sub_epi16(a, c), pq = _mm_add_epi16(p, q);
        const __m128i pa = _mm_max_epi16(p, _mm_sub_epi16(_mm_setzero_si128(), p));
        const __m128i pb = _mm_max_epi16(q, _mm_sub_epi16(_mm_setzero_si128(), q));
        const __m128i pc = _mm_max_epi16(pq, _mm_sub_epi16(_mm_setzero_si128(), pq));
        const __m128i notA = _mm_or_si128(_mm_cmpgt_epi16(pa, pb), _mm_cmpgt_epi16(pa, pc));
        const __m128i notB = _mm_cmpgt_epi16(pb, pc);
        const __m128i bc = _mm_or_si128(_mm_andnot_si128(notB, b), _mm_and_si128(notB, c));
        return _mm_or_si128(_mm_andnot_si128(notA, a), _mm_and_si128(notA, bc));
    };
    for (std::size_t i = 0; i < n; i += 16) {
        const __m128i x = _mm_load_si128(reinterpret_cast<const __m128i*>(x8 + i));
        const __m128i a = _mm_loadu_si128(reinterpret_cast<const __m128i*>(x8 + i - bpp));
        const __m128i b = _mm_load_si128(reinterpret_cast<const __m128i*>(b8 + i));
        const __m128i c = _mm_loadu_si128(reinterpret_cast<const __m128i*>(b8 + i - bpp));
        // The average rounded down: the rounded-up average less the halves' lost bit.
        const __m128i average = _mm_sub_epi8(_mm_avg_epu8(a, b), _mm_and_si128(_mm_xor_si128(a, b), one));
        const __m128i paeth = _mm_packus_epi16(
            paeth16(_mm_unpacklo_epi8(a, zero), _mm_unpacklo_epi8(b, zero), _mm_unpacklo_epi8(c, zero)),
            paeth16(_mm_unpackhi_epi8(a, zero), _mm_unpackhi_epi8(b, zero), _mm_unpackhi_epi8(c, zero)));
        const __m128i filtered[5] = {x, _mm_sub_epi8(x, a), _mm_sub_epi8(x, b), _mm_sub_epi8(x, average),
                                     _mm_sub_epi8(x, paeth)};
        const __m128i mask =
            n - i >= 16 ? _mm_set1_epi8(-1) : _mm_loadu_si128(reinterpret_cast<const __m128i*>(kMask + 16 - (n - i)));
        for (int f = 0; f < 5; ++f) {
            _mm_store_si128(reinterpret_cast<__m128i*>(scratch[f].data() + i), filtered[f]);
            // |v| of a signed byte v, read unsigned, is the lesser of v and −v.
            const __m128i cost = _mm_min_epu8(filtered[f], _mm_sub_epi8(zero, filtered[f]));
            sums[f] = _mm_add_epi64(sums[f], _mm_sad_epu8(_mm_and_si128(cost, mask), zero));
        }
    }
    std::uint64_t total[5];
    for (int f = 0; f < 5; ++f)
        total[f] = std::uint64_t(_mm_cvtsi128_si64(sums[f])) + std::uint64_t(_mm_cvtsi128_si64(_mm_unpackhi_epi64(sums[f], sums[f])));
    const bool allowed[5] = {true, !oneColumn, !oneRow, !oneRow && !oneColumn, !oneRow && !oneColumn};
    int best = 0;
    for (int f = 1; f < 5; ++f)
        if (allowed[f] && total[f] < total[best]) best = f;
    out[0] = std::uint8_t(best);
    std::memcpy(out + 1, scratch[best].data(), n);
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

// libdeflate's level 5 takes two thirds of the time of level 6 (zlib's default) for files about 2 %
// larger; level 4 saves a little more time but comes near 4 % larger.
constexpr int kDeflateLevel = 5;

// One band of rows j0 … j1 − 1 filtered and deflated on its own; all but the last band's stream is
// made to go on, so the bands join into one stream.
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
    FilterRow prev(n), cur(n);
    FilterRow scratch[5] = {FilterRow(n), FilterRow(n), FilterRow(n), FilterRow(n), FilterRow(n)};
    // Buffers left uninitialised: every filtered byte is written, and of the compressor's room
    // only the part it fills is touched.
    const std::size_t length = std::size_t(j1 - j0) * stride;
    const auto filtered = std::make_unique_for_overwrite<std::uint8_t[]>(length);
    auto rgbOf = [&](std::int64_t y, FilterRow& to) { rgbRow(image.data() + std::size_t(y) * std::size_t(w) * 4, w, to.data()); };
    if (j0 > 0) rgbOf(j0 - 1, prev);
    for (std::int64_t y = j0; y < j1; ++y) {
        rgbOf(y, cur);
        filterRow(cur, prev, n, oneRow, oneColumn, scratch, filtered.get() + std::size_t(y - j0) * stride);
        std::swap(prev, cur);
    }
    band.length = length;
    band.adler = libdeflate_adler32(1, filtered.get(), length);

    const std::unique_ptr<libdeflate_compressor, void (*)(libdeflate_compressor*)> c(libdeflate_alloc_compressor(kDeflateLevel),
                                                                                    libdeflate_free_compressor);
    if (!c) return;
    const std::size_t bound = libdeflate_deflate_compress_bound(c.get(), length);
    const auto room = std::make_unique_for_overwrite<std::uint8_t[]>(bound);
    const std::size_t size = libdeflate_deflate_compress(c.get(), filtered.get(), length, room.get(), bound);
    if (size == 0) return;
    band.deflated.assign(room.get(), room.get() + size);
    if (!last && !continueStream(band.deflated)) return;
    band.crc = libdeflate_crc32(chunkCRC("IDAT", lead, leadLength), band.deflated.data(), band.deflated.size());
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
    // Deflate with a 32 KiB window; the level field says "fast", as zlib marks its levels 2 to 5.
    static constexpr std::uint8_t kHeader[2] = {0x78, 0x5e};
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
        putU32(crc, last ? libdeflate_crc32(band.crc, trailer, 4) : band.crc);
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
