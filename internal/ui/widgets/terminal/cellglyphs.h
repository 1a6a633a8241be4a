// Box drawing (U+2500-257F) and block elements (U+2580-259F) drawn as
// geometry that fills the cell, so frames and bars join at cell edges
// whatever the font: a face's glyphs for them are sized to its own em and
// leave gaps in a taller cell. The scan lines and control pictures of the
// DEC special graphics (U+23BA-23BD; U+2409-240D and U+2424), which few
// faces have, are drawn too, as xterm draws them.
#pragma once

#include <imgui.h>

namespace widgets {

// Whether `cp` is one of these.
bool IsCellGeometry(char32_t cp);

// Draws `cp` into the cell [min, max); false when `cp` is not one of these.
bool DrawCellGeometry(ImDrawList* dl, char32_t cp, ImVec2 min, ImVec2 max, ImU32 col);

}  // namespace widgets
