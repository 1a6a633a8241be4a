// A paragraph of wrapped text at a fixed line height.
#pragma once

#include <string_view>

#include "internal/ui/kit/frame.h"
#include "internal/ui/kit/primitives.h"

namespace workspace {

// `text` wrapped to `width` from `pos`, each line `lineHeight` times the size
// below the one before; returns the height used.
inline float renderParagraph(Frame& f, std::string_view text, float size, theme::Color c, ImVec2 pos, float width,
                             float lineHeight, bool mono = false, int weight = 400) {
  float y = pos.y;
  for (const auto& line : wrapLines(f, text, size, width, mono)) {
    f.Text(ImVec2(pos.x, y), line, size, c, mono, weight);
    y += size * lineHeight;
  }
  return y - pos.y;
}

}  // namespace workspace
