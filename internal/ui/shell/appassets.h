// The program's logo and the icons rendered from it.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "internal/core/error.h"

namespace workspace {

// The 512-unit logo drawing.
const std::string& LogoSVG();
// The logo as 256×256 straight RGBA (rendered on first use).
core::Result<std::vector<std::uint8_t>> AppIconRGBA();
// The logo as a 256×256 and a 32×32 PNG; an encoding failure stops the program.
const std::string& AppIconPNG();
const std::string& TrayIconPNG();

}  // namespace workspace
