// Test clips made with libavcodec: frames whose colour encodes their index (with a marker block in
// the stored top-left corner, so rotation shows), an optional tone, a rotation tag and start
// offsets; and the second opinions the tests compare against (a plain decode, ffprobe).
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "QLCore/Compositing/Imaging/Image.hpp"

namespace qltest {

struct ClipSpec {
    int width = 64;             // stored size (even)
    int height = 48;
    int fps = 24;
    int frames = 48;            // 0 writes a video track without frames
    bool video = true;          // false: audio only
    int videoStartMs = 0;       // presentation time of the first frame
    int rotation = 0;           // clockwise display rotation in degrees (0, 90, 180, 270)
    bool audio = false;
    int audioStartMs = 0;       // presentation time of the first audio sample
    int sampleRate = 44100;
    int channels = 2;
    std::string codec = "libx264";
    int resizeAt = -1;          // from this frame on the pictures are 16 pixels larger each way
                                // (for codecs whose frames stand alone, such as "mjpeg")
};

// Writes the clip; the container follows the extension (.mp4, .mov, .mkv). Fails the test on error.
void makeClip(const std::string& path, const ClipSpec& clipShape);

// The colour of frame i (up to 124) and the index a decoded colour stands for (−1: none).
std::array<std::uint8_t, 3> indexColour(int i);
int colourIndex(const std::uint8_t* rgb);
// The marker block's colour, in the stored top-left quarter of every frame.
inline constexpr std::array<std::uint8_t, 3> kMarker{250, 10, 250};
bool isMarker(const std::uint8_t* rgb);

struct DecodedClip {
    std::vector<qlcore::RGBAImage> frames;   // as stored (no rotation applied)
    std::vector<double> times;               // presentation times in seconds
};
// Every video frame of a file, decoded independently of the code under test.
DecodedClip decodeAll(const std::string& path);

// ffprobe's JSON of streams, format and (when packets) video packets.
nlohmann::json ffprobe(const std::string& path, bool packets = false);
double number(const nlohmann::json& text);   // one of ffprobe's numbers-as-strings

}  // namespace qltest
