// Helpers for the image-file tests: a scratch folder, file bytes, and ICC profiles made with lcms.
#pragma once

#include <array>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <lcms2.h>

#include "QLCore/Compositing/Imaging/Image.hpp"
#include "QLCore/Compositing/Imaging/ImageCodecs.hpp"

namespace qltest {

using Bytes = std::vector<std::uint8_t>;

class ScratchDir {
public:
    ScratchDir() {
        std::string tmpl = (std::filesystem::temp_directory_path() / "qlimg-XXXXXX").string();
        path_ = ::mkdtemp(tmpl.data()) ? tmpl : std::string();
    }
    ~ScratchDir() {
        std::error_code ec;
        std::filesystem::remove_all(path_, ec);
    }
    std::string operator/(const std::string& name) const { return path_ + "/" + name; }
    const std::string& path() const { return path_; }
    std::vector<std::string> names() const {
        std::vector<std::string> out;
        for (auto& e : std::filesystem::directory_iterator(path_)) out.push_back(e.path().filename().string());
        return out;
    }

private:
    std::string path_;
};

inline Bytes readBytes(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return Bytes(std::istreambuf_iterator<char>(in), {});
}

inline void writeBytes(const std::string& path, const Bytes& bytes) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(bytes.data()), std::streamsize(bytes.size()));
}

inline Bytes saveProfile(cmsHPROFILE profile) {
    cmsUInt32Number size = 0;
    cmsSaveProfileToMem(profile, nullptr, &size);
    Bytes out(size);
    cmsSaveProfileToMem(profile, out.data(), &size);
    cmsCloseProfile(profile);
    return out;
}

// An RGB profile with Display P3's primaries and the sRGB tone curve.
inline Bytes displayP3Profile() {
    return qlcore::codec::rgbSpaceFromPrimaries({0.680, 0.320, 0.265, 0.690, 0.150, 0.060, 0.3127, 0.3290}, "Test P3")->icc;
}

// A grey profile whose tone curve is a plain gamma.
inline Bytes grayProfile(double gamma) {
    cmsToneCurve* curve = cmsBuildGamma(nullptr, gamma);
    cmsHPROFILE p = cmsCreateGrayProfile(cmsD50_xyY(), curve);
    cmsFreeToneCurve(curve);
    return saveProfile(p);
}

inline const std::uint8_t* pixelAt(const qlcore::RGBAImage& img, std::int64_t x, std::int64_t y) {
    return img.data() + 4 * (y * img.width + x);
}

// An image of solid rectangular blocks, one colour per block, so that lossy codecs keep each
// block's colour near its centre.
inline qlcore::RGBAImage blockImage(int cols, int rows, int block, const std::vector<std::array<std::uint8_t, 3>>& colours) {
    qlcore::RGBAImage img(cols * block, rows * block, 0);
    std::uint8_t* p = img.mutableData();
    for (int y = 0; y < rows * block; ++y)
        for (int x = 0; x < cols * block; ++x) {
            const auto& c = colours[std::size_t((y / block) * cols + x / block)];
            std::uint8_t* d = p + 4 * (std::size_t(y) * img.width + x);
            d[0] = c[0], d[1] = c[1], d[2] = c[2];
        }
    return img;
}

}  // namespace qltest
