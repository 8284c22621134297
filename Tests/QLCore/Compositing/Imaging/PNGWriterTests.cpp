// The PNG writer deflates bands of rows on several threads: its file must hold the rows libpng
// itself would filter, in one valid zlib stream, and the header chunks libpng writes.
#include <csetjmp>
#include <cstring>
#include <string>

#include <gtest/gtest.h>
#include <png.h>
#include <zlib.h>

#include "ImageTestSupport.hpp"
#include "QLCore/Compositing/Imaging/ImageCodecs.hpp"

using namespace qlcore;
using namespace qltest;

namespace {

void appendBytes(png_structp png, png_bytep data, png_size_t n) {
    auto* out = static_cast<Bytes*>(png_get_io_ptr(png));
    out->insert(out->end(), data, data + n);
}

// The file libpng writes with its default filtering and compression, as the program once did.
Bytes libpngFile(const RGBAImage& img) {
    Bytes out;
    png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
    png_infop info = png_create_info_struct(png);
    if (setjmp(png_jmpbuf(png))) {
        png_destroy_write_struct(&png, &info);
        ADD_FAILURE() << "libpng failed";
        return {};
    }
    png_set_write_fn(png, &out, appendBytes, nullptr);
    png_set_IHDR(png, info, png_uint_32(img.width), png_uint_32(img.height), 8, PNG_COLOR_TYPE_RGB, PNG_INTERLACE_NONE,
                 PNG_COMPRESSION_TYPE_DEFAULT, PNG_FILTER_TYPE_DEFAULT);
    const Bytes& icc = img.colorSpace->icc;
    if (!icc.empty()) png_set_iCCP(png, info, "ICC profile", PNG_COMPRESSION_TYPE_BASE, icc.data(), png_uint_32(icc.size()));
    else png_set_sRGB(png, info, PNG_sRGB_INTENT_PERCEPTUAL);
    png_write_info(png, info);
    png_set_filler(png, 0, PNG_FILLER_AFTER);
    for (std::int64_t y = 0; y < img.height; ++y) png_write_row(png, const_cast<png_bytep>(img.data() + y * img.width * 4));
    png_write_end(png, info);
    png_destroy_write_struct(&png, &info);
    return out;
}

struct Parts {
    Bytes head;       // the signature and every chunk before the first IDAT
    Bytes filtered;   // the IDAT stream inflated (its Adler-32 checked by zlib)
    std::string order;
};

// Splits a file into its parts, checking every chunk's CRC; IDAT chunks must be consecutive.
Parts parts(const Bytes& file) {
    Parts p;
    Bytes stream;
    std::size_t at = 8;
    bool idat = false, idatEnded = false;
    while (at + 12 <= file.size()) {
        const std::uint32_t n = std::uint32_t(file[at]) << 24 | file[at + 1] << 16 | file[at + 2] << 8 | file[at + 3];
        const std::string type(reinterpret_cast<const char*>(&file[at + 4]), 4);
        if (at + 12 + n > file.size()) break;
        const std::uint32_t crc = std::uint32_t(file[at + 8 + n]) << 24 | file[at + 9 + n] << 16 |
                                  file[at + 10 + n] << 8 | file[at + 11 + n];
        EXPECT_EQ(crc, std::uint32_t(crc32(0, &file[at + 4], n + 4))) << type;
        if (type == "IDAT") {
            EXPECT_FALSE(idatEnded) << "IDAT chunks apart";
            if (!idat) p.head.assign(file.begin(), file.begin() + std::ptrdiff_t(at));
            idat = true;
            stream.insert(stream.end(), file.begin() + std::ptrdiff_t(at + 8), file.begin() + std::ptrdiff_t(at + 8 + n));
        } else {
            idatEnded = idat;
            p.order += (p.order.empty() ? "" : " ") + type;
        }
        at += 12 + n;
    }
    EXPECT_EQ(at, file.size());
    z_stream z{};
    inflateInit(&z);
    z.next_in = stream.data();
    z.avail_in = uInt(stream.size());
    Bytes buf(1 << 16);
    int r = Z_OK;
    while (r == Z_OK) {
        z.next_out = buf.data();
        z.avail_out = uInt(buf.size());
        r = inflate(&z, Z_NO_FLUSH);
        p.filtered.insert(p.filtered.end(), buf.begin(), buf.end() - z.avail_out);
    }
    EXPECT_EQ(r, Z_STREAM_END) << "the IDAT stream is not one valid zlib stream";
    EXPECT_EQ(z.avail_in, 0u) << "bytes after the stream's end";
    inflateEnd(&z);
    return p;
}

// Regions where each filter wins: noise, rows of steps, columns of steps, smooth slopes, and
// black rows between bright ones (None ties with Sub there and, being first, is chosen).
RGBAImage mixedImage(std::int64_t w, std::int64_t h) {
    RGBAImage img(w, h, 0);
    std::uint8_t* px = img.mutableData();
    std::uint32_t seed = 7;
    for (std::int64_t y = 0; y < h; ++y)
        for (std::int64_t x = 0; x < w; ++x) {
            std::uint8_t* p = px + (y * w + x) * 4;
            seed = seed * 1664525u + 1013904223u;
            const std::int64_t zone = y * 10 / h % 5;   // stripes of rows, so each row's filter is its zone's
            for (int c = 0; c < 3; ++c)
                p[c] = zone == 0   ? std::uint8_t(seed >> (8 * c))
                       : zone == 1 ? std::uint8_t(x * (c + 3))
                       : zone == 2 ? std::uint8_t(y * (c + 2))
                       : zone == 3 ? std::uint8_t((x * 3 + y * 2) / (c + 1) + (seed >> 30))
                                   : std::uint8_t(y % 2 ? 0 : 200);
        }
    return img;
}

// Bytes that do not compress: the compressor may store them as they are.
RGBAImage noiseImage(std::int64_t w, std::int64_t h) {
    RGBAImage img(w, h, 0);
    std::uint8_t* px = img.mutableData();
    std::uint32_t seed = 11;
    for (std::size_t i = 0; i < img.byteCount(); ++i) {
        seed = seed * 1664525u + 1013904223u;
        if (i % 4 != 3) px[i] = std::uint8_t(seed >> 24);
    }
    return img;
}

}  // namespace

TEST(PNGWriter, WritesLibpngsRowsInOneValidStream) {
    struct Case {
        const char* name;
        RGBAImage image;
        // A flat image deflates to a few bytes a band, so the bands' own few bytes outweigh 5 %.
        bool sizeLikeLibpngs = true;
    };
    RGBAImage p3 = mixedImage(300, 200);
    p3.colorSpace = std::make_shared<const ColorSpace>(ColorSpace{"Test P3", displayP3Profile()});
    const Case cases[] = {
        {"one pixel", mixedImage(1, 1)},
        {"two pixels wide, one row", mixedImage(2, 1)},
        {"odd and small", mixedImage(7, 3)},
        {"rows of one part-filled 16-byte block", mixedImage(5, 9)},
        {"rows of whole 16-byte blocks", mixedImage(64, 40)},
        {"one column of many rows", mixedImage(1, 5000)},
        {"many bands of short rows", mixedImage(300, 3000)},
        {"many bands of long rows", mixedImage(1800, 1000)},
        {"many bands of noise", noiseImage(600, 1000)},
        {"many bands of one colour", RGBAImage(2000, 1000, 30), false},
        {"with a profile", p3},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Bytes ours;
        ASSERT_TRUE(codec::encodePNG(c.image, ours));
        const Bytes reference = libpngFile(c.image);
        const Parts a = parts(ours), b = parts(reference);
        EXPECT_EQ(a.head, b.head);
        EXPECT_EQ(a.order, b.order);
        EXPECT_EQ(a.filtered.size(), b.filtered.size());
        const std::size_t stride = std::size_t(c.image.width) * 3 + 1;
        for (std::size_t i = 0; i < std::min(a.filtered.size(), b.filtered.size()); ++i)
            if (a.filtered[i] != b.filtered[i]) {
                ADD_FAILURE() << "the filtered rows differ from libpng's from row " << i / stride << ", byte " << i % stride
                              << ": filters " << int(a.filtered[i / stride * stride]) << " and " << int(b.filtered[i / stride * stride]);
                break;
            }
        if (c.sizeLikeLibpngs) {
            EXPECT_LE(double(ours.size()), double(reference.size()) * 1.05);
        }
        const auto decoded = codec::decodePNG(ours);
        ASSERT_TRUE(decoded);
        EXPECT_TRUE(decoded->image.rgba == c.image.pixels());
    }
    // The large image makes libpng choose every one of the five filters.
    const Parts big = parts(libpngFile(mixedImage(1800, 1000)));
    bool used[5] = {};
    for (std::size_t row = 0; row < 1000; ++row) used[std::min<int>(big.filtered[row * (1800 * 3 + 1)], 4)] = true;
    for (int f = 0; f < 5; ++f) EXPECT_TRUE(used[f]) << "filter " << f << " never chosen";
}
