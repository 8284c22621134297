// WebP through libwebp: the first frame of the file, its ICC profile and its EXIF orientation.
#include <cstring>
#include <memory>

#include <webp/decode.h>
#include <webp/demux.h>

#include "QLCore/Compositing/Imaging/ImageCodecs.hpp"

namespace qlcore::codec {

namespace {

struct DemuxDeleter {
    void operator()(WebPDemuxer* d) const { WebPDemuxDelete(d); }
};

// Keeps a demuxer over the file's bytes. libwebp does not copy them, so the buffer behind `file`
// must outlive this object.
struct WebPFile {
    std::unique_ptr<WebPDemuxer, DemuxDeleter> demux;
    bool complete = false;

    explicit WebPFile(Bytes file) {
        WebPData data{file.data(), file.size()};
        WebPDemuxState state = WEBP_DEMUX_PARSE_ERROR;
        demux.reset(WebPDemuxPartial(&data, &state));
        // The demuxer states are ordered. Below a parsed header there is no canvas size and there
        // are no flags to ask for, so callers only test `demux` for null.
        if (demux && state < WEBP_DEMUX_PARSED_HEADER) demux.reset();
        complete = state == WEBP_DEMUX_DONE;
    }
    std::uint32_t get(WebPFormatFeature f) const { return WebPDemuxGetI(demux.get(), f); }
    std::vector<std::uint8_t> chunk(const char* fourcc) const {
        std::vector<std::uint8_t> out;
        WebPChunkIterator it;
        // Chunk numbers start at 1. The payload is copied because the iterator points into the
        // file, and an absent chunk gives an empty vector.
        if (WebPDemuxGetChunk(demux.get(), fourcc, 1, &it)) out.assign(it.chunk.bytes, it.chunk.bytes + it.chunk.size);
        WebPDemuxReleaseChunkIterator(&it);
        return out;
    }
    int orientation() const {
        // 1 is the EXIF value for an upright picture.
        if (!(get(WEBP_FF_FORMAT_FLAGS) & EXIF_FLAG)) return 1;
        return exifPayloadOrientation(chunk("EXIF"));
    }
};

}  // namespace

std::optional<Header> probeWebP(Bytes file) {
    WebPFile f(file);
    // The EXIF chunk usually follows the image data; without it the orientation is unknown.
    if (!f.demux || (!f.complete && (f.get(WEBP_FF_FORMAT_FLAGS) & EXIF_FLAG))) return std::nullopt;
    return Header{f.get(WEBP_FF_CANVAS_WIDTH), f.get(WEBP_FF_CANVAS_HEIGHT), f.orientation()};
}

std::optional<Decoded> decodeWebP(Bytes file) {
    WebPFile f(file);
    if (!f.demux || !f.complete) return std::nullopt;
    const std::int64_t w = f.get(WEBP_FF_CANVAS_WIDTH), h = f.get(WEBP_FF_CANVAS_HEIGHT);
    // Checked before the canvas is allocated, since its w * h * 4 bytes follow from numbers in the
    // file.
    if (!checkPixelLimit(w, h)) return std::nullopt;
    WebPIterator frame;
    if (!WebPDemuxGetFrame(f.demux.get(), 1, &frame)) return std::nullopt;
    std::unique_ptr<WebPIterator, void (*)(WebPIterator*)> release(&frame, WebPDemuxReleaseIterator);
    // The pointer arithmetic below relies on the frame lying wholly inside the canvas.
    if (frame.x_offset < 0 || frame.y_offset < 0 || frame.width <= 0 || frame.height <= 0 ||
        frame.x_offset + frame.width > w || frame.y_offset + frame.height > h)
        return std::nullopt;

    Decoded out;
    out.orientation = f.orientation();
    out.image.width = w;
    out.image.height = h;
    // The first frame of an animation may cover part of the canvas; the rest stays transparent.
    out.image.rgba.assign(std::size_t(w * h * 4), 0);
    const std::size_t stride = std::size_t(w) * 4;
    // The frame's top-left pixel in the canvas: at width 100, offset (10, 2) is byte 2 * 400 + 10
    // * 4 = 840. Passing the canvas stride puts each decoded row on its own canvas row.
    std::uint8_t* at = out.image.rgba.data() + std::size_t(frame.y_offset) * stride + std::size_t(frame.x_offset) * 4;
    const std::size_t room = out.image.rgba.size() - std::size_t(at - out.image.rgba.data());
    if (!WebPDecodeRGBAInto(frame.fragment.bytes, frame.fragment.size, at, room, int(stride))) return std::nullopt;
    out.image.colorSpace = (f.get(WEBP_FF_FORMAT_FLAGS) & ICCP_FLAG) ? rgbSpaceFromICC(f.chunk("ICCP")) : sRGB();
    return out;
}

}  // namespace qlcore::codec
