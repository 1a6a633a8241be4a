// The font atlas: the interface face, the monospace face, their fallback
// faces (symbols, Greek, Cyrillic, CJK) and the characters text asked for
// since start-up, rasterised by FreeType; and the icon sheet beside it.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include <imgui.h>

#include "internal/ui/theme/fonts.h"
#include "internal/ui/theme/icons.h"

namespace workspace {

// The monospace stack of the atlas unless the theme names another.
inline constexpr std::string_view kAtlasMonoStack = "JetBrains Mono, monospace";

struct FontAtlasBuild {
  ImFontAtlas* atlas = nullptr;
  // The glyph ranges the atlas's faces were given: keep them as long as the
  // atlas.
  std::shared_ptr<const void> ranges;
  ImFont* UI = nullptr;
  // The interface face's ascender-to-descender height per em (text sizes are
  // em sizes: see FrameAssets::UIEm).
  float UIEm = 1;
  // The interface face at kSmallUIPx, holding the first atlas's characters.
  ImFont* UISmall = nullptr;
  // Sizes given to this font are em sizes; its advances are the face's own.
  ImFont* Mono = nullptr;
  // The font stacks the UI and monospace faces were chosen from, and the
  // font files each font was built from, in the order they are asked for a
  // character (the glyph cache of characters above U+FFFF asks them too).
  std::string uiStack, monoStack;
  std::vector<std::string> uiFaces, monoFaces;
  // How far the monospace glyphs were moved down (negative: up), in pixels.
  float monoOffsetY = 0;
  // The icon atlas pixels (every icon rasterised once, white, tinted when drawn).
  std::vector<std::uint8_t> iconPixels;
  int cell = 32, cols = 8, rows = 0;
  std::map<const theme::Icon*, int> iconIndex;
  // The product's logo, straight RGBA, logoSize pixels square (empty when it
  // could not be drawn).
  std::vector<std::uint8_t> logoPixels;
  int logoSize = 54;
  // The full atlas (see buildFontAtlas).
  bool full = false;
};

// A face of a font file: the file and the face's index in it (a collection
// holds several). An empty path: none.
struct FontFaceRef {
  std::string path;
  int index = 0;
};
// The face fontconfig chooses for the pattern `pattern` ("sans-serif",
// "emoji") among those that hold `cp`.
FontFaceRef FindFaceHolding(const char* pattern, char32_t cp);

// The first atlas (`full` false) holds what a first frame draws, Latin and
// the interface's own characters, which is quick to build; the full one adds
// other alphabets, the symbol blocks terminals use and the common Chinese set
// that names and paths may use. Both add every character
// recorded in theme::GlyphWants. The caller owns `atlas` (IM_DELETE).
// `keptOnly`: only an atlas kept from an earlier build is taken; when there
// is none, nothing is built (`atlas` is null).
FontAtlasBuild buildFontAtlas(bool full, bool icons, std::string uiStack = std::string(theme::kDefaultUIStack),
                              std::string monoStack = std::string(kAtlasMonoStack), bool keptOnly = false);

// The main window's first atlas, with the icons: the full atlas kept from
// an earlier start, for the fonts and the characters text asked for then
// (which are asked for again), else the first atlas.
FontAtlasBuild buildStartAtlas();

// The em size the monospace face is rasterised at (the terminal's default).
inline constexpr float kMonoEm = 12.5f;
// The heights (ascender to descender) the interface face is rasterised at:
// most text, and small text (labels, hints, table cells).
inline constexpr float kUIPx = 15;
inline constexpr float kSmallUIPx = 13;

}  // namespace workspace
