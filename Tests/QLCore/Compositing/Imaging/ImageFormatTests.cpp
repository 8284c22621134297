// The formats beyond the program's own PNG and JPEG, and colour models other than RGB. Each file
// is written here with the format's own library.
#include <cstdio>
#include <cstring>
#include <functional>

#include <gtest/gtest.h>
#include <jpeglib.h>
#include <libheif/heif.h>
#include <tiffio.h>
#include <webp/encode.h>

#if defined(__SANITIZE_ADDRESS__)
#include <sanitizer/lsan_interface.h>
#endif

#include "ImageTestSupport.hpp"
#include "QLCore/Compositing/Imaging/Image.hpp"

using namespace qlcore;
using namespace qltest;

namespace {

const std::vector<std::array<std::uint8_t, 3>> kFour = {{230, 20, 20}, {20, 230, 20}, {20, 20, 230}, {230, 230, 20}};

// Two rows of two 16-pixel blocks.
RGBAImage fourBlocks() { return blockImage(2, 2, 16, kFour); }

// Samples the centre of a 16-pixel block, where lossy formats are least affected by the
// neighbouring colours. Alpha is not compared.
void expectBlock(const RGBAImage& img, int bx, int by, const std::array<std::uint8_t, 3>& want, int tolerance) {
    const std::uint8_t* p = pixelAt(img, bx * 16 + 8, by * 16 + 8);
    for (int c = 0; c < 3; ++c) EXPECT_NEAR(p[c], want[size_t(c)], tolerance) << "block " << bx << "," << by;
}

using Size = std::optional<std::pair<std::int64_t, std::int64_t>>;

// Writes a RIFF chunk: four-letter code, 32-bit little-endian size, body. A body of odd length is
// followed by a padding byte that the size does not count, so that the next chunk starts at an
// even offset.
void appendChunk(Bytes& out, const char* fourcc, const Bytes& body) {
    out.insert(out.end(), fourcc, fourcc + 4);
    for (int i = 0; i < 4; ++i) out.push_back(std::uint8_t(body.size() >> (8 * i)));
    out.insert(out.end(), body.begin(), body.end());
    if (body.size() % 2) out.push_back(0);
}

// An extended WebP: VP8X header, ICC profile, lossless image, EXIF with the orientation.
Bytes extendedWebP(const RGBAImage& img, const Bytes& alphaPixels, const Bytes& icc, int orientation) {
    std::uint8_t* encoded = nullptr;
    // The pixels come from alphaPixels and only the dimensions from img, so a caller can pass
    // altered alpha values. The buffer belongs to libwebp and has to go back through WebPFree.
    std::size_t n = WebPEncodeLosslessRGBA(alphaPixels.data(), int(img.width), int(img.height), int(img.width * 4), &encoded);
    EXPECT_GT(n, 12u);
    Bytes image(encoded + 12, encoded + n);   // the VP8L chunk, after the simple file's RIFF header
    WebPFree(encoded);
    Bytes vp8x(10, 0);
    vp8x[0] = 0x20 | 0x10 | 0x08;   // ICC, alpha, EXIF
    // The canvas size is stored as width - 1 and height - 1 in 24 little-endian bits each; 32
    // pixels are written as 31.
    for (int i = 0; i < 3; ++i) vp8x[size_t(4 + i)] = std::uint8_t((img.width - 1) >> (8 * i));
    for (int i = 0; i < 3; ++i) vp8x[size_t(7 + i)] = std::uint8_t((img.height - 1) >> (8 * i));
    // A WebP EXIF chunk can hold the bare TIFF block, without the signature used in JPEG. This one
    // is little-endian with the single tag 0x0112, the orientation.
    Bytes exif = {'I', 'I', 42, 0, 8, 0, 0, 0, 1, 0, 0x12, 0x01, 3, 0, 1, 0, 0, 0, std::uint8_t(orientation), 0, 0, 0, 0, 0, 0, 0};
    // The RIFF size counts everything after the size field, including these four letters, so they
    // are part of body.
    Bytes body = {'W', 'E', 'B', 'P'};
    appendChunk(body, "VP8X", vp8x);
    appendChunk(body, "ICCP", icc);
    // Already a complete chunk with its own code, size and padding, so it is copied as it is. The
    // profile has to stand before the image data.
    body.insert(body.end(), image.begin(), image.end());
    appendChunk(body, "EXIF", exif);
    Bytes file = {'R', 'I', 'F', 'F'};
    for (int i = 0; i < 4; ++i) file.push_back(std::uint8_t(body.size() >> (8 * i)));
    file.insert(file.end(), body.begin(), body.end());
    return file;
}

}  // namespace

TEST(ImageFormats, WebPWithProfileOrientationAndAlpha) {
    ScratchDir dir;
    RGBAImage img = fourBlocks();
    Bytes rgba = img.pixels();
    // Byte 3 is the alpha of the first pixel.
    rgba[3] = 0;   // the top-left pixel fully transparent
    const Bytes p3 = displayP3Profile();
    const std::string path = dir / "photo.png";   // a WebP under a PNG name
    writeBytes(path, extendedWebP(img, rgba, p3, 6));
    RGBAImage back = loadImage(path);
    // The image is square, so its size does not tell whether the turn was applied; the block
    // colours below do.
    ASSERT_EQ(back.width, 32);
    EXPECT_EQ(imageSize(path), Size(std::pair(32, 32)));
    EXPECT_EQ(back.colorSpace->icc, p3);
    // Orientation 6: the first output row is the first source column read upwards.
    expectBlock(back, 0, 0, kFour[2], 0);
    expectBlock(back, 1, 0, kFour[0], 0);
    expectBlock(back, 0, 1, kFour[3], 0);
    // The clockwise turn moves the transparent stored corner to the top right, where it must
    // appear as opaque black.
    EXPECT_EQ(std::vector<std::uint8_t>(pixelAt(back, 31, 0), pixelAt(back, 31, 0) + 4), (Bytes{0, 0, 0, 255}));
}

namespace {

// Writes an uncompressed-layout row by row from tightly packed 8-bit samples. The fatal assertion
// on the open file needs a void function and leaves only this helper, not the calling test.
void writeTIFF(const std::string& path, std::uint32_t w, std::uint32_t h, std::uint16_t samples, std::uint16_t photometric,
               const Bytes& pixels, const std::function<void(TIFF*)>& moreTags) {
    TIFF* t = TIFFOpen(path.c_str(), "w");
    ASSERT_TRUE(t);
    TIFFSetField(t, TIFFTAG_IMAGEWIDTH, w);
    TIFFSetField(t, TIFFTAG_IMAGELENGTH, h);
    TIFFSetField(t, TIFFTAG_SAMPLESPERPIXEL, samples);
    TIFFSetField(t, TIFFTAG_BITSPERSAMPLE, 8);
    TIFFSetField(t, TIFFTAG_PHOTOMETRIC, photometric);
    TIFFSetField(t, TIFFTAG_PLANARCONFIG, PLANARCONFIG_CONTIG);
    // The caller's tags have to be set before the first scanline, because libtiff fixes the layout
    // of the file when pixel data starts.
    moreTags(t);
    for (std::uint32_t y = 0; y < h; ++y)
        TIFFWriteScanline(t, const_cast<std::uint8_t*>(pixels.data()) + std::size_t(y) * w * samples, y, 0);
    TIFFClose(t);
}

}  // namespace

TEST(ImageFormats, TIFFWithProfileOrientationAndGrey) {
    ScratchDir dir;
    const Bytes p3 = displayP3Profile();
    RGBAImage img = fourBlocks();
    const std::string path = dir / "scan.tif";
    Bytes px = img.pixels();
    px[3] = 128;   // the first stored pixel half transparent
    writeTIFF(path, 32, 32, 4, PHOTOMETRIC_RGB, px, [&](TIFF* t) {
        std::uint16_t extra = EXTRASAMPLE_UNASSALPHA;
        // RGB accounts for three of the four samples; the fourth has to be declared. Unassociated
        // alpha means that the colours are not yet multiplied by it.
        TIFFSetField(t, TIFFTAG_EXTRASAMPLES, 1, &extra);
        TIFFSetField(t, TIFFTAG_ORIENTATION, ORIENTATION_BOTRIGHT);   // 3: upside down
        // The count is passed through a variable argument list, where nothing converts it, so the
        // cast has to give the exact 32-bit type libtiff reads.
        TIFFSetField(t, TIFFTAG_ICCPROFILE, std::uint32_t(p3.size()), p3.data());
    });
    RGBAImage back = loadImage(path);
    ASSERT_EQ(back.width, 32);
    EXPECT_EQ(back.colorSpace->icc, p3);
    expectBlock(back, 0, 0, kFour[3], 0);
    expectBlock(back, 1, 1, kFour[0], 0);
    // Turned upside down, the first stored pixel ends up last.
    const std::uint8_t* last = pixelAt(back, 31, 31);
    EXPECT_NEAR(last[0], 115, 1);   // 230 over black at alpha 128
    EXPECT_EQ(last[3], 255);

    const std::string grey = dir / "grey.tif";
    writeTIFF(grey, 2, 1, 1, PHOTOMETRIC_MINISBLACK, {0, 200}, [](TIFF*) {});
    RGBAImage g = loadImage(grey);
    EXPECT_EQ(g.pixels(), (Bytes{0, 0, 0, 255, 200, 200, 200, 255}));
    EXPECT_TRUE(g.colorSpace->isSRGB());
}

namespace {

// A HEIC of the image stored with a quarter turn clockwise as the file's rotation and the colour
// primaries as code points; false when libheif has no HEVC encoder here.
bool writeRotatedHEIC(const RGBAImage& img, const std::string& path,
                      heif_color_primaries primaries = heif_color_primaries_ITU_R_BT_709_5) {
#if defined(__SANITIZE_ADDRESS__)
    // The HEVC encoder keeps one allocation past its release; the decoder under test is not involved.
    __lsan::ScopedDisabler encoderLeak;
#endif
    heif_context* ctx = heif_context_alloc();
    heif_encoder* encoder = nullptr;
    // Without an encoder the context is released and the caller is told to skip. Failures after
    // this point are reported as test failures instead.
    if (heif_context_get_encoder_for_format(ctx, heif_compression_HEVC, &encoder).code != heif_error_Ok) {
        heif_context_free(ctx);
        return false;
    }
    heif_encoder_set_lossy_quality(encoder, 95);
    const int w = int(img.width), h = int(img.height);
    heif_image* frame = nullptr;
    heif_image_create(w, h, heif_colorspace_RGB, heif_chroma_interleaved_RGB, &frame);
    heif_image_add_plane(frame, heif_channel_interleaved, w, h, 8);
    int stride = 0;
    std::uint8_t* plane = heif_image_get_plane(frame, heif_channel_interleaved, &stride);
    // Rows are addressed through stride, which may be larger than 3 × w because libheif can pad
    // them. Only three bytes per pixel are copied; alpha is dropped.
    for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x) std::memcpy(plane + y * stride + x * 3, pixelAt(img, x, y), 3);
    heif_color_profile_nclx* nclx = heif_nclx_color_profile_alloc();
    heif_nclx_color_profile_set_color_primaries(nclx, primaries);
    heif_nclx_color_profile_set_transfer_characteristics(nclx, heif_transfer_characteristic_IEC_61966_2_1);
    heif_image_set_nclx_color_profile(frame, nclx);
    heif_encoding_options* options = heif_encoding_options_alloc();
    // The options keep a pointer to nclx, so it may be freed only after encoding.
    options->output_nclx_profile = nclx;
    options->macOS_compatibility_workaround_no_nclx_profile = 0;
    // The encoder records the turn as a property of the file, and the decoder has to apply it: a
    // 32 × 16 frame is read back as 16 × 32.
    options->image_orientation = heif_orientation_rotate_90_cw;
    heif_image_handle* handle = nullptr;
    // The file is written only when encoding succeeded, because && stops at the first failure.
    bool ok = heif_context_encode_image(ctx, frame, encoder, options, &handle).code == heif_error_Ok &&
              heif_context_write_to_file(ctx, path.c_str()).code == heif_error_Ok;
    heif_encoding_options_free(options);
    heif_nclx_color_profile_free(nclx);
    heif_image_handle_release(handle);
    heif_image_release(frame);
    heif_encoder_release(encoder);
    heif_context_free(ctx);
    // A failed encode is recorded here, and true is still returned: false is kept for the absent
    // encoder.
    EXPECT_TRUE(ok);
    return true;
}

}  // namespace

TEST(ImageFormats, HEICAppliesItsOwnRotationAndKeepsItsPrimaries) {
    ScratchDir dir;
    // 32 × 16: red, blue.
    const RGBAImage img = blockImage(2, 1, 16, {kFour[0], kFour[2]});
    for (auto primaries : {heif_color_primaries_ITU_R_BT_709_5, heif_color_primaries_SMPTE_EG_432_1}) {
        const bool p3 = primaries == heif_color_primaries_SMPTE_EG_432_1;
        SCOPED_TRACE(p3 ? "P3" : "BT.709");
        const std::string path = dir / "photo.heic";
        // The skip also ends the test, so the second set of primaries is not tried.
        if (!writeRotatedHEIC(img, path, primaries)) GTEST_SKIP() << "no HEVC encoder";
        RGBAImage back = loadImage(path);
        ASSERT_EQ(back.width, 16);
        ASSERT_EQ(back.height, 32);
        EXPECT_EQ(imageSize(path), Size(std::pair(16, 32)));
        // Turned a quarter clockwise: red on top, blue below.
        for (auto [y, want] : {std::pair{8, kFour[0]}, std::pair{24, kFour[2]}})
            for (int c = 0; c < 3; ++c) EXPECT_NEAR(pixelAt(back, 8, y)[c], want[size_t(c)], 24);
        // BT.709 primaries with the sRGB transfer curve are sRGB; the other primaries must keep a
        // colour space of their own.
        EXPECT_EQ(back.colorSpace->isSRGB(), !p3);
        if (p3) {
            EXPECT_EQ(back.colorSpace->name, "Display P3");
        }
    }
}

namespace {

// A JPEG in a colour model other than YCbCr, written with libjpeg.
Bytes jpegOf(int w, int h, J_COLOR_SPACE space, int components, const Bytes& samples, const Bytes& icc) {
    jpeg_compress_struct c{};
    jpeg_error_mgr err{};
    c.err = jpeg_std_error(&err);
    jpeg_create_compress(&c);
    unsigned char* buf = nullptr;
    unsigned long size = 0;
    // With a null buffer libjpeg allocates the memory itself, and the caller must release it with
    // free, as is done at the end.
    jpeg_mem_dest(&c, &buf, &size);
    c.image_width = JDIMENSION(w), c.image_height = JDIMENSION(h);
    c.input_components = components, c.in_color_space = space;
    // The defaults depend on the input colour space, so that is set first; the quality comes
    // afterwards or it would be overwritten.
    jpeg_set_defaults(&c);
    jpeg_set_quality(&c, 100, TRUE);
    jpeg_start_compress(&c, TRUE);
    // Markers such as the profile may be written only between the start of compression and the
    // first scanline.
    if (!icc.empty()) jpeg_write_icc_profile(&c, icc.data(), unsigned(icc.size()));
    while (c.next_scanline < c.image_height) {
        JSAMPROW row = const_cast<JSAMPROW>(samples.data() + c.next_scanline * JDIMENSION(w * components));
        jpeg_write_scanlines(&c, &row, 1);
    }
    // Finishing flushes the last data and sets buf and size, so both are read only after it.
    jpeg_finish_compress(&c);
    jpeg_destroy_compress(&c);
    Bytes out(buf, buf + size);
    std::free(buf);
    return out;
}

}  // namespace

TEST(ImageFormats, GreyAndCMYKBecomeSRGB) {
    ScratchDir dir;
    const int w = 16, h = 16;
    struct Case {
        const char* name;
        Bytes file;
        std::array<std::uint8_t, 3> want;
        int tolerance;
    };
    // libjpeg writes CMYK with Adobe's marker, whose convention is inverted: 255 is no ink.
    Bytes cyan;
    // In C, M, Y, K order and inverted, this is full cyan and no other ink, which is red 0, green
    // 255 and blue 255.
    for (int i = 0; i < w * h; ++i) cyan.insert(cyan.end(), {0, 255, 255, 255});
    const Case cases[] = {
        {"untagged grey", jpegOf(w, h, JCS_GRAYSCALE, 1, Bytes(w * h, 128), {}), {128, 128, 128}, 1},
        // Linear light 50 % is about 188 in sRGB: the grey profile was applied.
        {"linear grey", jpegOf(w, h, JCS_GRAYSCALE, 1, Bytes(w * h, 128), grayProfile(1.0)), {188, 188, 188}, 3},
        {"cmyk cyan", jpegOf(w, h, JCS_CMYK, 4, cyan, {}), {0, 255, 255}, 2},
    };
    for (const auto& c : cases) {
        const std::string path = dir / "model.jpg";
        writeBytes(path, c.file);
        RGBAImage img = loadImage(path);
        // Holds for the linear grey too: its profile is used to convert the pixels and is not kept
        // on the image.
        EXPECT_TRUE(img.colorSpace->isSRGB()) << c.name;
        for (int ch = 0; ch < 3; ++ch) EXPECT_NEAR(pixelAt(img, 8, 8)[ch], c.want[size_t(ch)], c.tolerance) << c.name;
        EXPECT_EQ(pixelAt(img, 8, 8)[3], 255);
    }
}

// Damaged files of every format, cut short at many lengths and with bytes overwritten: each loads
// or fails with the image error, and the sanitizer build sees no stray access.
TEST(ImageFormats, DamagedFilesNeverCrash) {
    ScratchDir dir;
    const RGBAImage img = fourBlocks();
    ASSERT_TRUE(saveImage(img, dir / "a.png", 0));
    ASSERT_TRUE(saveImage(img, dir / "a.jpg", 0.8));
    writeBytes(dir / "a.webp", extendedWebP(img, img.pixels(), displayP3Profile(), 6));
    writeTIFF(dir / "a.tif", 32, 32, 4, PHOTOMETRIC_RGB, img.pixels(), [](TIFF* t) {
        // Every pixel here is opaque, so declaring the colours as premultiplied changes no value.
        std::uint16_t extra = EXTRASAMPLE_ASSOCALPHA;
        TIFFSetField(t, TIFFTAG_EXTRASAMPLES, 1, &extra);
    });
    std::vector<std::string> names = {"a.png", "a.jpg", "a.webp", "a.tif"};
    if (writeRotatedHEIC(img, dir / "a.heic")) names.push_back("a.heic");
    // A fixed seed makes the damage repeatable, so a failure can be reproduced. The arithmetic is
    // unsigned and wraps at 32 bits.
    std::uint32_t seed = 12345;
    auto next = [&] { return seed = seed * 1664525u + 1013904223u; };
    for (const auto& name : names) {
        const Bytes good = readBytes(dir / name);
        // The intact file must load first; otherwise each damaged copy might fail for an unrelated
        // reason and prove nothing.
        ASSERT_NO_THROW(loadImage(dir / name)) << name;
        std::vector<Bytes> damaged;
        // Takes prefixes from the empty file upwards, at most 40 of them. For 1000 bytes the step
        // is 1 + 25 = 26, giving the lengths 0, 26, 52 and so on up to 988.
        for (std::size_t n = 0; n < good.size(); n += 1 + good.size() / 40) damaged.emplace_back(good.begin(), good.begin() + std::ptrdiff_t(n));
        for (int i = 0; i < 40; ++i) {
            Bytes b = good;
            // The value uses the top byte because the low bits of such a generator repeat quickly.
            // A position may come up twice, so up to four bytes change.
            for (int k = 0; k < 4; ++k) b[next() % b.size()] = std::uint8_t(next() >> 24);
            damaged.push_back(std::move(b));
        }
        for (const Bytes& bytes : damaged) {
            const std::string path = dir / "damaged";
            writeBytes(path, bytes);
            try {
                RGBAImage out = loadImage(path);
                // Damaged pixels may load with wrong colours, but the buffer must still match the
                // stated dimensions.
                EXPECT_EQ(out.byteCount(), std::size_t(out.width * out.height * 4));
            } catch (const QLError& e) {
                // Only QLError is caught; an exception of another type fails the test.
                EXPECT_EQ(e.path(), std::optional<std::string>(path));
            }
            // The answer does not matter here, since a damaged header may or may not give a size;
            // the call only has to return.
            imageSize(path);
        }
    }
}
