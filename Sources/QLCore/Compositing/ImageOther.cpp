/*
 * Answers each HEIF, WebP and TIFF probe or decode with nothing, whatever the bytes, so these
 * formats yield neither size nor pixels here.
 */
#include "QLCore/Compositing/ImageCodecs.hpp"
namespace qlcore::codec {
std::optional<Header> probeHEIF(Bytes) { return std::nullopt; }
std::optional<Decoded> decodeHEIF(Bytes) { return std::nullopt; }
std::optional<Header> probeWebP(Bytes) { return std::nullopt; }
std::optional<Decoded> decodeWebP(Bytes) { return std::nullopt; }
std::optional<Header> probeTIFF(Bytes) { return std::nullopt; }
std::optional<Decoded> decodeTIFF(Bytes) { return std::nullopt; }
}
