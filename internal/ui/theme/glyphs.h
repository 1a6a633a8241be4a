// Characters that text drew while the font atlas lacked them. Views record
// them; the shell adds them to the next atlas (from the first face that has
// them) and swaps it in, so glyphs load on demand rather than only from
// fixed ranges. A character is recorded once: one that no face has does not
// rebuild the atlas again.
#pragma once

#include <cstddef>
#include <cstdint>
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
  // Records characters asked for before (in an earlier start): every atlas
  // from now on holds them, and none is asked for because of them.
  void Restore(const std::vector<char32_t>& cps);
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

// How a character asks to be shown: by the rule for the character (emoji
// presentation for those that are pictures by default), or as a picture
// (followed by U+FE0F) or as text (followed by U+FE0E).
enum class Presentation : std::uint8_t { Default, Emoji, Text };

// The glyphs the font atlas cannot give, from a glyph cache of the window's
// own, which the shell installs (FrameAssets::Astral, the terminal's
// RenderArgs::Astral): characters above U+FFFF (emoji, CJK Extension B,
// mathematical letters), which the atlas's 16-bit characters cannot hold, and
// emoji of the Basic Multilingual Plane drawn as pictures (in colour, which
// the atlas cannot hold either). It rasterises a glyph the first time it is
// asked for and keeps it in a texture of its own.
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
  // first (`mono`) or the interface's; shown as an emoji (`p`), the colour
  // emoji face comes first. Valid until the next frame begins.
  virtual const AstralGlyph& Find(char32_t cp, float em, bool mono, Presentation p = Presentation::Default) = 0;
  // Where `font` (a font of the window's atlas) puts the baseline below the
  // top of a line, in pixels at its FontSize.
  virtual float Baseline(const ImFont* font) const = 0;
};

namespace detail {
// Unicode's Emoji_Presentation (`presentation`) or Emoji property of a
// character below U+3300, from tables made once.
bool emojiBit(char32_t cp, bool presentation);
}

// True when the Basic Multilingual Plane character `cp` is an emoji shown as
// a picture by default (Emoji_Presentation). All of them lie in
// U+2190-2BFF: a range test, then a table.
inline bool EmojiByDefault(char32_t cp) { return cp >= 0x2190 && cp <= 0x2BFF && detail::emojiBit(cp, true); }

// True when the Basic Multilingual Plane character `cp` is shown as an emoji
// when U+FE0F follows it (the Emoji property). All of them lie in
// U+00A9-3299; ASCII digits, "#" and "*" are left to keycap sequences, which
// are drawn as text.
inline bool EmojiWithSelector(char32_t cp) { return cp >= 0xA9 && cp <= 0x3299 && detail::emojiBit(cp, false); }

// The variation selector at `s[i]` (U+FE0E text, U+FE0F emoji), else 0.
inline char32_t SelectorAt(std::string_view s, std::size_t i) {
  if (i + 3 > s.size() || static_cast<unsigned char>(s[i]) != 0xEF || static_cast<unsigned char>(s[i + 1]) != 0xB8)
    return 0;
  const auto b = static_cast<unsigned char>(s[i + 2]);
  return b == 0x8E ? 0xFE0E : b == 0x8F ? 0xFE0F : 0;
}

// How the variation selector `selector` (0: none) asks its character to be
// shown.
inline Presentation PresentationOf(char32_t selector) {
  return selector == 0xFE0F ? Presentation::Emoji : selector == 0xFE0E ? Presentation::Text : Presentation::Default;
}

// Whether a character followed by the variation selector `selector` (0:
// none) is drawn as an emoji picture.
inline bool ShownAsEmoji(char32_t cp, char32_t selector) {
  if (selector == 0xFE0F) return EmojiWithSelector(cp);
  if (selector == 0xFE0E) return false;
  return EmojiByDefault(cp);
}

// One character of UTF-8 text as the text layer draws it.
struct TextPiece {
  enum Kind : std::uint8_t {
    Atlas,    // from the font atlas (a byte of broken UTF-8 included)
    Cache,    // from the glyph cache (above U+FFFF, or an emoji picture)
    Nothing,  // a variation selector: draws nothing, takes no room
  };
  Kind kind = Atlas;
  char32_t cp = 0;  // above U+10FFFF: broken, drawn as a box
  Presentation style = Presentation::Default;
  int bytes = 1;  // the bytes taken, a selector after a cache glyph included
};
TextPiece PieceAt(std::string_view s, std::size_t i);

// True when `utf8` may hold a character the glyph cache draws or a variation
// selector: a four-byte sequence, U+2190-2BFF, U+3030, U+303D, U+3297, U+3299
// or U+FE0E/FE0F. Bytes only, no decoding: false means none (text without
// them keeps the atlas's plain path).
inline bool MayDrawFromCache(std::string_view utf8) {
  const auto* u = reinterpret_cast<const unsigned char*>(utf8.data());
  const std::size_t n = utf8.size();
  for (std::size_t i = 0; i < n; i++) {
    const unsigned b = u[i];
    if (b < 0xE2) continue;
    if ((b & 0xF8) == 0xF0) return true;
    if (i + 2 >= n) continue;
    const unsigned b1 = u[i + 1], b2 = u[i + 2];
    switch (b) {
      case 0xE2:  // U+2000-2FFF: from U+2190 (E2 86 90) to U+2BFF (E2 AF BF)
        if ((b1 == 0x86 && b2 >= 0x90) || (b1 > 0x86 && b1 <= 0xAF)) return true;
        break;
      case 0xE3:  // U+3030, U+303D, U+3297, U+3299
        if ((b1 == 0x80 && (b2 == 0xB0 || b2 == 0xBD)) || (b1 == 0x8A && (b2 == 0x97 || b2 == 0x99))) return true;
        break;
      case 0xEF:  // U+FE0E, U+FE0F
        if (b1 == 0xB8 && (b2 == 0x8E || b2 == 0x8F)) return true;
        break;
      default: break;
    }
  }
  return false;
}

// Box drawing (U+2500-257F) and block elements (U+2580-259F): the terminal
// draws them as geometry filling the cell; other text takes them from a face.
inline bool IsCellGeometry(char32_t cp) { return cp >= 0x2500 && cp <= 0x259F; }

}  // namespace theme
