// PNG encoding of RGBA pixels (window captures, generated images).
#pragma once

#include <cstdint>
#include <string>

#include "internal/core/error.h"

namespace theme {

// Encodes `width` × `height` RGBA pixels (rows top to bottom) as a PNG file.
core::Result<std::string> EncodePNG(const std::uint8_t* rgba, int width, int height);

}  // namespace theme
