// Characters that text drew while the font atlas lacked them. Views record
// them; the shell adds them to the next atlas (from the first face that has
// them) and swaps it in, so glyphs load on demand rather than only from
// fixed ranges. A character is recorded once: one that no face has does not
// rebuild the atlas again.
#pragma once

#include <mutex>
#include <set>
#include <string_view>
#include <vector>

struct ImFont;

namespace theme {

class GlyphWants {
 public:
  static GlyphWants& Shared();
  // Records a character the atlas lacks (beyond 16 bits: never, the atlas
  // holds only the Basic Multilingual Plane).
  void Want(char32_t cp);
  // Records every character of `utf8` that `font` lacks.
  void WantMissing(const ImFont* font, std::string_view utf8);
  // True when characters were recorded since the last TakeNew.
  bool HasNew() const;
  // Clears the new mark; returns every character recorded so far, sorted.
  std::vector<char32_t> TakeNew();
  std::vector<char32_t> All() const;

 private:
  mutable std::mutex mu_;
  std::set<char32_t> all_;
  bool fresh_ = false;
};

// Characters above U+FFFF (emoji, CJK Extension B, mathematical letters):
// the font atlas holds 16-bit characters only, so these come from a glyph
// cache of the window's own, which the shell installs (FrameAssets::Astral,
// the terminal's RenderArgs::Astral). It rasterises a glyph the first time it
// is asked for and keeps it in a texture of its own.
struct AstralGlyph {
  // Null when no face holds the character (or, for this frame, no room is
  // left): draw a box of `Advance` instead.
  void* Texture = nullptr;  // an ImTextureID
  float U0 = 0, V0 = 0, U1 = 0, V1 = 0;
  // The quad from the pen on the baseline, y down, and the advance, in
  // pixels at the em size `Em` it was rasterised at: scale by em / Em.
  float X0 = 0, Y0 = 0, X1 = 0, Y1 = 0;
  float Advance = 0;
  float Em = 1;
  // A colour glyph (emoji) keeps its own colours; only the text's opacity
  // applies. Other glyphs are white coverage, tinted by the text's colour.
  bool Colour = false;
};

class AstralGlyphs {
 public:
  virtual ~AstralGlyphs() = default;
  // The glyph of `cp` at the em size `em` in pixels from the monospace faces
  // first (`mono`) or the interface's. Valid until the next frame begins.
  virtual const AstralGlyph& Find(char32_t cp, float em, bool mono) = 0;
  // Where `font` (a font of the window's atlas) puts the baseline below the
  // top of a line, in pixels at its FontSize.
  virtual float Baseline(const ImFont* font) const = 0;
};

// True when `utf8` holds a character above U+FFFF (a four-byte sequence).
inline bool HasAstral(std::string_view utf8) {
  for (char ch : utf8) {
    if ((static_cast<unsigned char>(ch) & 0xF8) == 0xF0) return true;
  }
  return false;
}

// Box drawing (U+2500-257F) and block elements (U+2580-259F): the terminal
// draws them as geometry filling the cell; other text takes them from a face.
inline bool IsCellGeometry(char32_t cp) { return cp >= 0x2500 && cp <= 0x259F; }

}  // namespace theme
