// HEIC, HEIF and AVIF through libheif, which applies the file's rotation, mirroring and crop
// itself: the decoded pixels are upright and the orientation is always 1.
#include <algorithm>
#include <memory>
#include <string>

#include <libheif/heif.h>

#include "QLCore/Compositing/Imaging/ImageCodecs.hpp"

namespace qlcore::codec {

namespace {

struct HeifDeleter {
    void operator()(heif_context* p) const { heif_context_free(p); }
    void operator()(heif_image_handle* p) const { heif_image_handle_release(p); }
    void operator()(heif_image* p) const { heif_image_release(p); }
};
template <class T> using HeifPtr = std::unique_ptr<T, HeifDeleter>;

// Opens a file as far as its primary image. primary stays null after any failure, so callers test
// only that; declared after context, it is released first.
struct HeifFile {
    HeifPtr<heif_context> context;
    HeifPtr<heif_image_handle> primary;

    explicit HeifFile(Bytes file) {
        // The function-local static runs heif_init once, even with several threads. A failed
        // result is kept, so later files are then unreadable too.
        static const bool initialised = heif_init(nullptr).code == heif_error_Ok;
        if (!initialised) return;
        context.reset(heif_context_alloc());
        if (!context) return;
        heif_image_handle* handle = nullptr;
        // The context reads the caller's bytes in place, so they must outlive this object.
        if (heif_context_read_from_memory_without_copy(context.get(), file.data(), file.size(), nullptr).code !=
                heif_error_Ok ||
            heif_context_get_primary_image_handle(context.get(), &handle).code != heif_error_Ok)
            return;
        primary.reset(handle);
    }
};

// A profile given as ICC bytes travels as it is. Colour given as code points (nclx) with other
// primaries than sRGB's becomes a profile of those primaries; sRGB's or unspecified ones are sRGB.
ColorSpaceRef colorSpaceOf(heif_image_handle* h) {
    auto type = heif_image_handle_get_color_profile_type(h);
    if (type == heif_color_profile_type_prof || type == heif_color_profile_type_rICC) {
        // libheif copies the profile into a buffer the caller supplies, so its size is asked for
        // first. An empty or unreadable profile gives sRGB without trying the nclx colour.
        std::vector<std::uint8_t> icc(heif_image_handle_get_raw_color_profile_size(h));
        if (!icc.empty() && heif_image_handle_get_raw_color_profile(h, icc.data()).code == heif_error_Ok)
            return rgbSpaceFromICC(icc);
        return sRGB();
    }
    heif_color_profile_nclx* nclx = nullptr;
    if (heif_image_handle_get_nclx_color_profile(h, &nclx).code != heif_error_Ok || !nclx) return sRGB();
    // libheif allocated nclx; owning it here frees it on each return below.
    std::unique_ptr<heif_color_profile_nclx, void (*)(heif_color_profile_nclx*)> owned(nclx, heif_nclx_color_profile_free);
    const auto primaries = nclx->color_primaries;
    if (primaries == heif_color_primaries_ITU_R_BT_709_5 || primaries == heif_color_primaries_unspecified) return sRGB();
    const std::string name = primaries == heif_color_primaries_SMPTE_EG_432_1
                                 ? "Display P3"
                                 : "HEIF primaries " + std::to_string(int(primaries));
    return rgbSpaceFromPrimaries({nclx->color_primary_red_x, nclx->color_primary_red_y, nclx->color_primary_green_x,
                                  nclx->color_primary_green_y, nclx->color_primary_blue_x, nclx->color_primary_blue_y,
                                  nclx->color_primary_white_x, nclx->color_primary_white_y},
                                 name);
}

}  // namespace

// Opens the container without decoding pixels. The handle's size is the one after rotation and
// crop, which matches orientation 1.
std::optional<Header> probeHEIF(Bytes file) {
    HeifFile f(file);
    if (!f.primary) return std::nullopt;
    return Header{heif_image_handle_get_width(f.primary.get()), heif_image_handle_get_height(f.primary.get()), 1};
}

std::optional<Decoded> decodeHEIF(Bytes file) {
    HeifFile f(file);
    if (!f.primary) return std::nullopt;
    heif_image_handle* h = f.primary.get();
    // ispe is the size before rotation, mirroring and crop, the handle's size the one after. Both
    // are tested before decoding, since a small crop can come from a huge coded image. Too many
    // pixels throw TooLarge; zero or negative sides return nothing.
    if (!checkPixelLimit(heif_image_handle_get_ispe_width(h), heif_image_handle_get_ispe_height(h)) ||
        !checkPixelLimit(heif_image_handle_get_width(h), heif_image_handle_get_height(h)))
        return std::nullopt;
    heif_image* decodedRaw = nullptr;
    if (heif_decode_image(h, &decodedRaw, heif_colorspace_RGB, heif_chroma_interleaved_RGBA, nullptr).code !=
        heif_error_Ok)
        return std::nullopt;
    HeifPtr<heif_image> decoded(decodedRaw);
    const int w = heif_image_get_width(decoded.get(), heif_channel_interleaved);
    const int ht = heif_image_get_height(decoded.get(), heif_channel_interleaved);
    int stride = 0;
    const std::uint8_t* plane = heif_image_get_plane_readonly(decoded.get(), heif_channel_interleaved, &stride);
    // The limit test must precede the multiplication: at most 2^28 pixels with positive sides keep
    // 4 * w within 2^30, which fits an int.
    if (!plane || !checkPixelLimit(w, ht) || stride < 4 * w) return std::nullopt;

    Decoded out;
    out.image.width = w;
    out.image.height = ht;
    out.image.rgba.resize(std::size_t(w) * ht * 4);
    // Rows may be padded, so they are copied one by one: with w = 3 and a stride of 16, 12 bytes
    // are taken and 4 skipped.
    for (int y = 0; y < ht; ++y)
        std::copy_n(plane + std::size_t(y) * stride, std::size_t(w) * 4, out.image.rgba.data() + std::size_t(y) * w * 4);
    out.image.colorSpace = colorSpaceOf(h);
    return out;
}

}  // namespace qlcore::codec
