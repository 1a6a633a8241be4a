// Image files from outside the program: the header read alone (format name
// and size, so limits are checked before anything is decoded) and decoding
// of PNG, JPEG, GIF (first frame) and WebP with the maintained decoders into
// premultiplied 8-bit RGBA.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "internal/core/error.h"

namespace theme {

// 8-bit RGBA with premultiplied alpha, top row first, origin (0, 0).
struct RGBAImage {
  int Width = 0, Height = 0;
  std::vector<std::uint8_t> Pixels;
};

struct ImageHeader {
  std::string Format;  // "png", "jpeg", "gif", "webp", "bmp"
  int Width = 0, Height = 0;
};

// The format and size from the header alone. Unknown data gives
// "image: unknown format"; a recognised but damaged header its own error.
core::Result<ImageHeader> ReadImageHeader(std::string_view bytes);

// Decodes a whole PNG, JPEG, GIF (first frame) or WebP image. The caller
// checks the header's size against its limits first; `maxPixels` is checked
// again here against what the decoder itself reads.
core::Result<RGBAImage> DecodeImage(std::string_view bytes, std::uint64_t maxPixels);

}  // namespace theme
