/*
 * Checks loading, saving, orienting and resizing of images. The file tests build or damage PNG and
 * JPEG bytes in a ScratchDir, pass them through saveImage, loadImage and imageSize, and compare
 * pixels, sizes, colour profiles and errors. Many inputs come from saveImage itself, so a fault
 * there shows up in the loading tests as well. The Draw and Resize tests work in memory on small
 * images whose channel values number the pixels, which makes each expected result countable by
 * hand.
 */
#include <algorithm>
#include <cstring>
#include <thread>

#include <gtest/gtest.h>
#include <png.h>

#include "ImageTestSupport.hpp"
#include "QLCore/Compositing/Imaging/Image.hpp"

using namespace qlcore;
using namespace qltest;

namespace {

// Read row by row as a grid three wide and two high. Each channel is either 20 or 230, so two
// colours differ by 210 in at least one channel and the JPEG tolerances below cannot confuse them.
const std::vector<std::array<std::uint8_t, 3>> kSix = {
    {230, 20, 20}, {20, 230, 20}, {20, 20, 230}, {230, 230, 20}, {20, 230, 230}, {230, 20, 230}};

// An APP1 segment whose IFD0 holds one orientation entry.
Bytes exifSegment(int orientation, bool little) {
    auto u16 = [&](Bytes& b, unsigned v) {
        if (little) b.insert(b.end(), {std::uint8_t(v), std::uint8_t(v >> 8)});
        else b.insert(b.end(), {std::uint8_t(v >> 8), std::uint8_t(v)});
    };
    // A 32-bit value is two 16-bit halves in the chosen byte order: low half first for
    // little-endian, high half first for big-endian.
    auto u32 = [&](Bytes& b, unsigned v) {
        if (little) u16(b, v & 0xffff), u16(b, v >> 16);
        else u16(b, v >> 16), u16(b, v & 0xffff);
    };
    Bytes tiff = little ? Bytes{'I', 'I', 42, 0} : Bytes{'M', 'M', 0, 42};
    // The directory starts at offset 8, right behind the 8-byte header, and holds one entry.
    u32(tiff, 8);
    u16(tiff, 1);
    // Tag 0x0112 is the orientation, type 3 a 16-bit value, count 1. The value sits at the start
    // of a 4-byte field in either byte order, so two zero bytes must follow it.
    u16(tiff, 0x0112), u16(tiff, 3), u32(tiff, 1), u16(tiff, unsigned(orientation)), u16(tiff, 0);
    // Zero as the offset of the next directory ends the chain. The TIFF block is now 8 + 2 + 12 +
    // 4 = 26 bytes.
    u32(tiff, 0);
    Bytes seg = {0xff, 0xe1, 0, 0, 'E', 'x', 'i', 'f', 0, 0};
    seg.insert(seg.end(), tiff.begin(), tiff.end());
    // A JPEG segment length counts its own two bytes but not the marker, and is big-endian
    // whatever the TIFF block uses. Here the segment is 10 + 26 = 36 bytes, so the length is 34.
    seg[2] = std::uint8_t((seg.size() - 2) >> 8), seg[3] = std::uint8_t(seg.size() - 2);
    return seg;
}

// The start-of-image marker takes the first two bytes and must stay first, so the segment goes in
// at offset 2, ahead of the segments the encoder wrote.
Bytes withSegmentAfterSOI(Bytes jpeg, const Bytes& segment) {
    jpeg.insert(jpeg.begin() + 2, segment.begin(), segment.end());
    return jpeg;
}

// Goes through a file because saveImage writes only to a path. The file enc.jpg stays in the
// scratch folder, and a second call with the same folder overwrites it.
Bytes encodedJPEG(const ScratchDir& dir, const RGBAImage& img, double quality = 1.0) {
    std::string p = dir / "enc.jpg";
    EXPECT_TRUE(saveImage(img, p, quality));
    return readBytes(p);
}

// A PNG with an alpha channel (or grey), written with libpng's simplified interface.
Bytes pngFromPixels(int w, int h, std::uint32_t format, const Bytes& pixels) {
    png_image image{};
    image.version = PNG_IMAGE_VERSION;
    image.width = png_uint_32(w), image.height = png_uint_32(h), image.format = format;
    png_alloc_size_t size = 0;
    // With a null buffer libpng only reports the size needed; the second call does the writing.
    // The row stride of 0 means tightly packed rows.
    EXPECT_TRUE(png_image_write_to_memory(&image, nullptr, &size, 0, pixels.data(), 0, nullptr));
    Bytes out(size);
    EXPECT_TRUE(png_image_write_to_memory(&image, out.data(), &size, 0, pixels.data(), 0, nullptr));
    // The second call stores the number of bytes really written in size, so the buffer is trimmed
    // to it.
    out.resize(size);
    return out;
}

// The CRC-32 that PNG chunks carry, computed bit by bit: the register starts as all ones and is
// inverted at the end. Edited chunks need a matching value, or the decoder would reject them for
// the checksum.
std::uint32_t pngCrc(const std::uint8_t* p, std::size_t n) {
    std::uint32_t c = 0xffffffffu;
    for (std::size_t i = 0; i < n; ++i) {
        c ^= p[i];
        // 0u - (c & 1) is all ones when the low bit is set and zero otherwise, so the polynomial
        // is mixed in only for a set bit, without a branch.
        for (int k = 0; k < 8; ++k) c = (c >> 1) ^ (0xedb88320u & (0u - (c & 1)));
    }
    return ~c;
}

// Compares the three colour channels only; alpha is left to the caller.
void expectNear(const std::uint8_t* px, const std::array<std::uint8_t, 3>& want, int tolerance, const std::string& what) {
    for (int c = 0; c < 3; ++c) EXPECT_NEAR(px[c], want[size_t(c)], tolerance) << what << " channel " << c;
}

}  // namespace

// Every orientation code, from a JPEG whose EXIF segment the test writes; both byte orders.
TEST(LoadImage, AppliesEveryExifOrientation) {
    ScratchDir dir;
    // Blocks of 16 pixels line up with JPEG's 8 × 8 transform grid, even with chroma at half
    // resolution, so no transform block mixes two colours.
    const int block = 16, W = 3, H = 2;
    const Bytes plain = encodedJPEG(dir, blockImage(W, H, block, kSix));
    // Codes 0 and 9 lie outside the defined range 1 to 8 and must leave the image as stored.
    for (int o = 0; o <= 9; ++o) {
        for (bool little : {true, false}) {
            SCOPED_TRACE("orientation " + std::to_string(o) + (little ? " II" : " MM"));
            std::string path = dir / "o.jpg";
            writeBytes(path, withSegmentAfterSOI(plain, exifSegment(o, little)));
            RGBAImage img = loadImage(path);
            // Codes 5 to 8 include a quarter turn or a diagonal flip, so width and height change
            // places: 48 × 32 becomes 32 × 48.
            const bool swap = o >= 5 && o <= 8;
            ASSERT_EQ(img.width, (swap ? H : W) * block);
            ASSERT_EQ(img.height, (swap ? W : H) * block);
            EXPECT_EQ(imageSize(path), std::make_optional(std::pair<std::int64_t, std::int64_t>(img.width, img.height)));
            for (int r = 0; r < H; ++r)
                for (int c = 0; c < W; ++c) {
                    // Maps the stored block (r, c) to its place in the output. For code 6 the
                    // stored top-left block (0, 0) lands in row 0, column H - 1 - 0 = 1, the top
                    // right, which is a clockwise quarter turn. Codes without a case keep the
                    // stored place.
                    int orow = r, ocol = c;
                    switch (o) {
                        case 2: ocol = W - 1 - c; break;
                        case 3: orow = H - 1 - r, ocol = W - 1 - c; break;
                        case 4: orow = H - 1 - r; break;
                        case 5: orow = c, ocol = r; break;
                        case 6: orow = c, ocol = H - 1 - r; break;
                        case 7: orow = W - 1 - c, ocol = H - 1 - r; break;
                        case 8: orow = W - 1 - c, ocol = r; break;
                    }
                    // The sample is taken in the middle of the block, away from edges where JPEG
                    // blurs neighbouring colours.
                    expectNear(pixelAt(img, ocol * block + block / 2, orow * block + block / 2), kSix[size_t(r * W + c)], 24,
                               "block " + std::to_string(r) + "," + std::to_string(c));
                }
        }
    }
}

TEST(LoadImage, ReadsOrientationFromPNGExif) {
    ScratchDir dir;
    const std::string path = dir / "tagged.png";
    ASSERT_TRUE(saveImage(blockImage(3, 2, 1, kSix), path, 0));
    Bytes png = readBytes(path);
    // An eXIf chunk (orientation 8) right after IHDR, with the TIFF block of the JPEG segment.
    const Bytes seg = exifSegment(8, true);
    // The first 10 bytes of the segment (marker, length and the Exif signature) belong to JPEG
    // only and are dropped. The remaining 26 bytes fit in the last byte of the big-endian chunk
    // length.
    Bytes chunk = {0, 0, 0, std::uint8_t(seg.size() - 10), 'e', 'X', 'I', 'f'};
    chunk.insert(chunk.end(), seg.begin() + 10, seg.end());
    // A PNG chunk's CRC covers the type and data but not the 4 length bytes; it is appended
    // highest byte first.
    const std::uint32_t crc = pngCrc(chunk.data() + 4, chunk.size() - 4);
    for (int i = 0; i < 4; ++i) chunk.push_back(std::uint8_t(crc >> (24 - 8 * i)));
    // Offset 33 is the 8-byte signature plus the IHDR chunk of 4 + 4 + 13 + 4 = 25 bytes. IHDR has
    // to remain the first chunk.
    png.insert(png.begin() + 33, chunk.begin(), chunk.end());
    writeBytes(path, png);
    RGBAImage img = loadImage(path);
    ASSERT_EQ(img.width, 2);
    ASSERT_EQ(img.height, 3);
    EXPECT_EQ(imageSize(path), std::make_optional(std::pair<std::int64_t, std::int64_t>(2, 3)));
    // Orientation 8: the first output row is the last source column read downwards.
    EXPECT_EQ(Bytes(pixelAt(img, 0, 0), pixelAt(img, 0, 0) + 3), Bytes(kSix[2].begin(), kSix[2].end()));
    EXPECT_EQ(Bytes(pixelAt(img, 1, 0), pixelAt(img, 1, 0) + 3), Bytes(kSix[5].begin(), kSix[5].end()));
}

TEST(LoadImage, ExifOutsideItsSegmentLeavesPixelsAsStored) {
    ScratchDir dir;
    const Bytes plain = encodedJPEG(dir, blockImage(3, 2, 8, kSix));
    Bytes farIfd = exifSegment(6, false);
    farIfd[14 + 4] = 0xff, farIfd[14 + 5] = 0xff, farIfd[14 + 6] = 0xff, farIfd[14 + 7] = 0xf0;  // IFD offset
    Bytes hugeCount = exifSegment(6, true);
    hugeCount[14 + 8] = 0xff, hugeCount[14 + 9] = 0xff;   // 65535 entries in a 26-byte block
    // The length 12 is 2 + 6 + 4: the TIFF block stops after its byte order mark and the number
    // 42, before any directory offset.
    Bytes headerOnly = {0xff, 0xe1, 0, 12, 'E', 'x', 'i', 'f', 0, 0, 'M', 'M', 0, 42};
    for (const Bytes& seg : {farIfd, hugeCount, headerOnly}) {
        std::string path = dir / "bad-exif.jpg";
        writeBytes(path, withSegmentAfterSOI(plain, seg));
        RGBAImage img = loadImage(path);
        // Orientation 6 in the first two segments would turn the image to 16 × 24 if it were
        // applied, so the stored 24 × 16 shows that it was not.
        EXPECT_EQ(img.width, 24);
        EXPECT_EQ(img.height, 16);
        EXPECT_EQ(imageSize(path), std::make_optional(std::pair<std::int64_t, std::int64_t>(24, 16)));
    }
}

TEST(LoadImage, FlattensTransparencyOverBlack) {
    ScratchDir dir;
    std::string path = dir / "alpha.png";
    writeBytes(path, pngFromPixels(3, 1, PNG_FORMAT_RGBA, {255, 0, 0, 128, 0, 200, 0, 0, 10, 20, 30, 255}));
    RGBAImage img = loadImage(path);
    ASSERT_EQ(img.byteCount(), 12u);
    // Each colour is scaled by alpha / 255 and alpha then becomes 255: 255 × 128 / 255 = 128, 200
    // × 0 = 0, and the opaque third pixel stays the same.
    EXPECT_EQ(img.pixels(), (Bytes{128, 0, 0, 255, 0, 0, 0, 255, 10, 20, 30, 255}));
    EXPECT_TRUE(img.colorSpace->isSRGB());
}

TEST(LoadImage, GreyBecomesSRGB) {
    ScratchDir dir;
    std::string path = dir / "grey.png";
    // Two bytes per pixel, grey then alpha, both pixels opaque. Loading has to repeat the grey
    // value in all three colour channels.
    writeBytes(path, pngFromPixels(2, 1, PNG_FORMAT_GA, {0, 255, 200, 255}));
    RGBAImage img = loadImage(path);
    EXPECT_EQ(img.pixels(), (Bytes{0, 0, 0, 255, 200, 200, 200, 255}));
    EXPECT_TRUE(img.colorSpace->isSRGB());
}

TEST(SaveImage, PNGRoundTripKeepsValuesAndProfile) {
    ScratchDir dir;
    RGBAImage img(5, 3, 0);
    std::uint8_t* p = img.mutableData();
    // Gives neighbouring bytes different values, wrapping at 256: byte 8 is 8 × 37 + 11 = 307,
    // stored as 51. Every fourth byte is alpha and is skipped, since transparency would be
    // flattened on loading and spoil the exact comparison.
    for (std::size_t i = 0; i < img.byteCount(); ++i) if (i % 4 != 3) p[i] = std::uint8_t(i * 37 + 11);
    for (bool p3 : {false, true}) {
        SCOPED_TRACE(p3 ? "Display P3" : "sRGB");
        // The first pass must run with the colour space the constructor gave; this one replaces it
        // for the second pass.
        if (p3) img.colorSpace = std::make_shared<const ColorSpace>(ColorSpace{"Test P3", displayP3Profile()});
        std::string path = dir / "rt.png";
        // The quality of 0.5 must have no effect on a PNG, whose pixels come back exactly.
        ASSERT_TRUE(saveImage(img, path, 0.5));
        RGBAImage back = loadImage(path);
        EXPECT_EQ(back.pixels(), img.pixels());
        EXPECT_EQ(back.colorSpace->icc, img.colorSpace->icc);
        if (p3) {
            EXPECT_EQ(back.colorSpace->name, "Test P3");
        }
    }
}

TEST(SaveImage, JPEGRoundTripKeepsProfile) {
    ScratchDir dir;
    RGBAImage img = blockImage(3, 2, 16, kSix);
    img.colorSpace = std::make_shared<const ColorSpace>(ColorSpace{"Test P3", displayP3Profile()});
    std::string path = dir / "rt.jpg";
    ASSERT_TRUE(saveImage(img, path, 0.95));
    RGBAImage back = loadImage(path);
    ASSERT_EQ(back.width, 48);
    EXPECT_EQ(back.colorSpace->icc, img.colorSpace->icc);
    // Block b sits at column b % 3 and row b / 3; block 4, for example, is sampled at (24, 24).
    for (int b = 0; b < 6; ++b) expectNear(pixelAt(back, (b % 3) * 16 + 8, (b / 3) * 16 + 8), kSix[size_t(b)], 16, "block");
}

TEST(SaveImage, FormatFollowsTheExtension) {
    ScratchDir dir;
    const RGBAImage img(4, 4, 90);
    const struct { const char* name; bool jpeg; } cases[] = {
        {"shot.JPG", true}, {"shot.jpeg", true}, {"shot.webp", false}, {"shot.tif", false}, {"shot", false}, {"a.jpg.png", false}};
    for (const auto& c : cases) {
        ASSERT_TRUE(saveImage(img, dir / c.name, 0.85)) << c.name;
        Bytes head = readBytes(dir / c.name);
        ASSERT_GE(head.size(), 4u);
        // A JPEG starts with 0xff and a PNG with 0x89. The cases show that only the last extension
        // counts, that its case does not matter, and that unknown or absent extensions give a PNG.
        EXPECT_EQ(head[0], c.jpeg ? 0xff : 0x89) << c.name;
    }
}

TEST(SaveImage, ReplacesAtomicallyAndLeavesNoTemporary) {
    ScratchDir dir;
    const std::string path = dir / "out.png";
    writeBytes(path, {'o', 'l', 'd'});
    ASSERT_TRUE(saveImage(RGBAImage(2, 2, 7), path, 0));
    EXPECT_EQ(loadImage(path).width, 2);
    EXPECT_EQ(dir.names(), std::vector<std::string>{"out.png"});

    // Concurrent saves to one destination each get their own temporary and all land whole.
    std::vector<std::thread> threads;
    // Atomic because all eight threads add to it. Each thread captures t by value, since the loop
    // goes on changing t while the threads run.
    std::atomic<int> saved{0};
    for (int t = 0; t < 8; ++t)
        threads.emplace_back([&, t] { saved += saveImage(RGBAImage(64, 64, std::uint8_t(t)), path, 0); });
    for (auto& t : threads) t.join();
    EXPECT_EQ(saved, 8);
    // Which thread finishes last is open, so the test checks only that a whole 64 × 64 image is
    // there, not its fill value.
    EXPECT_EQ(loadImage(path).width, 64);
    EXPECT_EQ(dir.names(), std::vector<std::string>{"out.png"});
}

TEST(SaveImage, FailuresKeepTheDestinationAndLeaveNothing) {
    ScratchDir dir;
    // The parent folder does not exist, and saving must fail without creating it.
    EXPECT_FALSE(saveImage(RGBAImage(2, 2, 0), dir / "missing/out.png", 0));
    EXPECT_FALSE(std::filesystem::exists(dir / "missing"));

    // A folder in the destination's place: the rename fails and the temporary goes.
    std::filesystem::create_directory(dir / "taken.png");
    EXPECT_FALSE(saveImage(RGBAImage(2, 2, 0), dir / "taken.png", 0));
    EXPECT_EQ(dir.names(), std::vector<std::string>{"taken.png"});

    // An image that breaks the invariants is refused before anything is written.
    writeBytes(dir / "keep.png", {'k'});
    // A 3 × 3 image needs 36 bytes but this one carries 5.
    EXPECT_FALSE(saveImage(RGBAImage(3, 3, Bytes(5), sRGB()), dir / "keep.png", 0));
    EXPECT_EQ(readBytes(dir / "keep.png"), Bytes{'k'});
}

TEST(LoadImage, ChoosesTheDecoderByContent) {
    ScratchDir dir;
    ASSERT_TRUE(saveImage(RGBAImage(3, 2, 40), dir / "real.png", 0));
    std::filesystem::rename(dir / "real.png", dir / "named.jpg");
    // The file holds PNG data under a JPEG name. The exact fill value 40 comes back only if the
    // content, not the name, picks the decoder.
    RGBAImage img = loadImage(dir / "named.jpg");
    EXPECT_EQ(img.width, 3);
    EXPECT_EQ(img.data()[0], 40);
}

TEST(LoadImage, BadFilesFailWithThePathedError) {
    ScratchDir dir;
    ASSERT_TRUE(saveImage(blockImage(3, 2, 16, kSix), dir / "good.png", 0));
    ASSERT_TRUE(saveImage(blockImage(3, 2, 16, kSix), dir / "good.jpg", 0.9));
    const Bytes png = readBytes(dir / "good.png"), jpeg = readBytes(dir / "good.jpg");
    Bytes corruptPng = png;
    // Offset 60 lies past the signature and IHDR, which end at 33, and the last 12 bytes are the
    // IEND chunk. Size and end marker therefore survive while the data between them is spoiled.
    for (std::size_t i = 60; i < corruptPng.size() - 12; ++i) corruptPng[i] ^= 0x5a;
    // Cut and spoil the JPEG inside its entropy-coded data, after the start-of-scan header.
    std::size_t sos = 2;
    while (sos + 1 < jpeg.size() && !(jpeg[sos] == 0xff && jpeg[sos + 1] == 0xda)) ++sos;
    // Halfway between the start-of-scan marker and the end: with the marker at 600 in a file of
    // 1000 bytes, the cut is at 800. The frame header with the dimensions comes before the scan
    // and stays whole.
    const std::size_t cut = sos + (jpeg.size() - sos) / 2;
    Bytes corruptJpeg = jpeg;
    for (std::size_t i = cut; i < jpeg.size(); ++i) corruptJpeg[i] = 0xff;
    // `sized`: the header is intact, so imageSize still answers though the pixels cannot be read.
    const struct { const char* name; Bytes bytes; bool sized = false; } cases[] = {
        {"empty.png", {}},
        {"text.png", Bytes{'h', 'e', 'l', 'l', 'o', '\n'}},
        {"magic-only.png", Bytes(png.begin(), png.begin() + 8)},
        {"truncated.png", Bytes(png.begin(), png.begin() + std::ptrdiff_t(png.size() / 2)), true},
        {"corrupt.png", corruptPng, true},
        {"magic-only.jpg", Bytes(jpeg.begin(), jpeg.begin() + 3)},
        {"truncated.jpg", Bytes(jpeg.begin(), jpeg.begin() + std::ptrdiff_t(cut)), true},
        {"corrupt.jpg", corruptJpeg, true},
        {"riff.webp", Bytes{'R', 'I', 'F', 'F', 4, 0, 0, 0, 'W', 'E', 'B', 'P'}},
        {"ftyp.heic", Bytes{0, 0, 0, 16, 'f', 't', 'y', 'p', 'h', 'e', 'i', 'c', 0, 0, 0, 0}},
        {"header.tif", Bytes{'I', 'I', 42, 0, 8, 0, 0, 0}},
    };
    for (const auto& c : cases) {
        const std::string path = dir / c.name;
        writeBytes(path, c.bytes);
        try {
            loadImage(path);
            ADD_FAILURE() << c.name << " loaded";
        } catch (const QLError& e) {
            // The error must be equal as a whole, message and path, so every kind of damage is
            // reported in the same way.
            EXPECT_EQ(e, QLError::pathed("could not read image", path)) << c.name << ": " << e.what();
        }
        EXPECT_EQ(imageSize(path).has_value(), c.sized) << c.name;
    }
    // A path that does not exist, and the scratch folder itself in place of a file.
    for (const std::string& path : {dir / "absent.png", dir.path()}) {
        EXPECT_THROW(loadImage(path), QLError);
        EXPECT_EQ(imageSize(path), std::nullopt);
    }
}

// Headers that declare 60000 × 60000 pixels are refused before anything that size is allocated.
TEST(LoadImage, RefusesAbsurdDimensionsFromTheHeader) {
    ScratchDir dir;
    ASSERT_TRUE(saveImage(RGBAImage(2, 2, 0), dir / "small.png", 0));
    ASSERT_TRUE(saveImage(RGBAImage(2, 2, 0), dir / "small.jpg", 0.9));
    Bytes png = readBytes(dir / "small.png");
    // IHDR's width and height, then its CRC over type and data.
    for (int i : {16, 20}) png[size_t(i)] = 0, png[size_t(i + 1)] = 0, png[size_t(i + 2)] = 0xea, png[size_t(i + 3)] = 0x60;
    // The type starts at offset 12 and covers 4 bytes, the data 13 more, so 17 bytes are summed
    // and the result goes to offset 29. With a stale CRC the file would fail for that reason and
    // never reach the size check.
    std::uint32_t crc = pngCrc(png.data() + 12, 17);
    for (int i = 0; i < 4; ++i) png[size_t(29 + i)] = std::uint8_t(crc >> (24 - 8 * i));
    Bytes jpeg = readBytes(dir / "small.jpg");
    for (std::size_t i = 2; i + 9 < jpeg.size(); ++i)
        if (jpeg[i] == 0xff && jpeg[i + 1] == 0xc0) {
            // After the two marker bytes come a 2-byte length and a 1-byte precision, so the
            // height is at i + 5 and the width at i + 7. Both are 16-bit big-endian, and 60000
            // still fits.
            jpeg[i + 5] = 0xea, jpeg[i + 6] = 0x60, jpeg[i + 7] = 0xea, jpeg[i + 8] = 0x60;
            break;
        }
    for (const auto& [name, bytes] : {std::pair{"huge.png", png}, std::pair{"huge.jpg", jpeg}}) {
        const std::string path = dir / name;
        writeBytes(path, bytes);
        try {
            loadImage(path);
            ADD_FAILURE() << name << " loaded";
        } catch (const QLError& e) {
            EXPECT_EQ(e.path(), std::optional<std::string>(path));
            // Finding the dimensions in the message shows that the size check refused the file and
            // not some other decoding error.
            EXPECT_NE(std::string(e.what()).find("60000 × 60000"), std::string::npos) << e.what();
        }
        EXPECT_EQ(imageSize(path), std::make_optional(std::pair<std::int64_t, std::int64_t>(60000, 60000))) << name;
    }
}

// Pixel-exact placement of a 3 × 2 image whose reds number its pixels 0 to 5.
TEST(Draw, PlacesEveryPixelForEachOrientation) {
    DecodedImage src{3, 2, {}, sRGB()};
    for (std::uint8_t i = 0; i < 6; ++i) src.rgba.insert(src.rgba.end(), {i, 0, 0, 255});
    // w is the expected output width; the height follows as 6 / w. For orientation 6 the rows 0 1
    // 2 and 3 4 5 become 3 0, 4 1 and 5 2. Codes 0 and 9 act like 1.
    const struct { int orientation; std::int64_t w; Bytes reds; } cases[] = {
        {1, 3, {0, 1, 2, 3, 4, 5}}, {2, 3, {2, 1, 0, 5, 4, 3}}, {3, 3, {5, 4, 3, 2, 1, 0}},
        {4, 3, {3, 4, 5, 0, 1, 2}}, {5, 2, {0, 3, 1, 4, 2, 5}}, {6, 2, {3, 0, 4, 1, 5, 2}},
        {7, 2, {5, 2, 4, 1, 3, 0}}, {8, 2, {2, 5, 1, 4, 0, 3}}, {0, 3, {0, 1, 2, 3, 4, 5}},
        {9, 3, {0, 1, 2, 3, 4, 5}}};
    for (const auto& c : cases) {
        for (bool moved : {false, true}) {
            // A fresh copy for each call, because a moved-from image could not be used again.
            // Passing an lvalue and an rvalue must give the same pixels.
            DecodedImage copy = src;
            RGBAImage out = moved ? draw(std::move(copy), c.orientation) : draw(copy, c.orientation);
            ASSERT_EQ(out.width, c.w) << c.orientation;
            ASSERT_EQ(out.height, 6 / c.w);
            Bytes reds;
            for (int i = 0; i < 6; ++i) reds.push_back(out.data()[4 * i]);
            EXPECT_EQ(reds, c.reds) << "orientation " << c.orientation;
        }
    }
}

TEST(Draw, RejectsABufferOfTheWrongSize) {
    // Four RGBA pixels need 16 bytes, so this buffer is one byte short.
    DecodedImage bad{2, 2, Bytes(15), sRGB()};
    EXPECT_THROW(draw(bad, 1), QLError);
    try {
        draw(std::move(bad), 6);
    } catch (const QLError& e) {
        EXPECT_EQ(e, QLError::message("could not decode the image (unsupported pixel format)"));
    }
}

TEST(ResizeArea, WeighsPartlyCoveredPixels) {
    // Builds an image one row high with the given values in red, so that only horizontal weighting
    // is at work.
    auto reds = [](std::initializer_list<std::uint8_t> values) {
        RGBAImage img(std::int64_t(values.size()), 1, 0);
        std::size_t i = 0;
        for (auto v : values) img.mutableData()[4 * i++] = v;
        return img;
    };
    auto redsOf = [](const RGBAImage& img) {
        Bytes out;
        for (std::int64_t i = 0; i < img.width * img.height; ++i) out.push_back(img.data()[4 * i]);
        return out;
    };
    // Traced for the first case: each output pixel covers 1.5 source pixels, giving (10 + 0.5 ×
    // 20) / 1.5 = 13.3 and (0.5 × 20 + 31) / 1.5 = 27.3, rounded to 13 and 27.
    const struct { std::initializer_list<std::uint8_t> src; int w; Bytes want; } cases[] = {
        {{10, 20, 31}, 2, {13, 27}},       // weights 1 and 0.5, then 0.5 and 1
        {{10, 11}, 1, {11}},               // 10.5 rounds away from zero
        {{0, 255}, 4, {0, 0, 255, 255}},   // enlarging repeats the covered source pixel
        {{10, 20, 30}, 1, {20}},
    };
    for (const auto& c : cases) {
        RGBAImage out = resizeArea(reds(c.src), c.w, 1);
        EXPECT_EQ(redsOf(out), c.want);
        for (std::int64_t i = 0; i < out.width; ++i) EXPECT_EQ(out.data()[4 * i + 3], 255);
    }
    // A 2 × 2 block averaged down to one pixel in both directions.
    RGBAImage square(2, 2, 0);
    // Green holds 0, 10, 20 and 30, whose mean is 15.
    for (int i = 0; i < 4; ++i) square.mutableData()[4 * i + 1] = std::uint8_t(i * 10);
    EXPECT_EQ(resizeArea(square, 1, 1).data()[1], 15);
}

TEST(Resize, SameSizeReturnsTheSamePixelsAndBothKeepTheColourSpace) {
    RGBAImage img = blockImage(3, 2, 4, kSix);
    img.colorSpace = std::make_shared<const ColorSpace>(ColorSpace{"P3", displayP3Profile()});
    for (auto resize : {resizeArea, resizeFast}) {
        RGBAImage same = resize(img, img.width, img.height);
        EXPECT_TRUE(same.sharesPixelsWith(img));
        // This compares the shared pointers, so the result must refer to the same colour space
        // object and not to an equal one.
        EXPECT_EQ(same.colorSpace, img.colorSpace);
        // The source is 12 × 8: the sizes halve it, double it, and shrink the width unevenly while
        // enlarging the height.
        for (auto [w, h] : {std::pair{6, 4}, std::pair{24, 16}, std::pair{5, 30}}) {
            RGBAImage out = resize(img, w, h);
            ASSERT_EQ(out.width, w);
            ASSERT_EQ(out.height, h);
            ASSERT_EQ(out.byteCount(), std::size_t(w * h * 4));
            EXPECT_EQ(out.colorSpace, img.colorSpace);
            for (std::size_t i = 3; i < out.byteCount(); i += 4) ASSERT_EQ(out.data()[i], 255);
        }
    }
    // Shrinking blocks by their own size leaves one pixel of each colour.
    RGBAImage small = resizeFast(img, 3, 2);
    for (int b = 0; b < 6; ++b) expectNear(pixelAt(small, b % 3, b / 3), kSix[size_t(b)], 1, "block");
}
