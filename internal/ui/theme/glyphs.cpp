#include "internal/ui/theme/glyphs.h"

#include <bitset>

#include <imgui.h>
#include <imgui_internal.h>
#include <unicode/uchar.h>

namespace theme {

GlyphWants& GlyphWants::Shared() {
  static GlyphWants w;
  return w;
}

void GlyphWants::Want(char32_t cp) {
  if (cp < 0x20 || cp > 0xFFFF) return;
  std::lock_guard l(mu_);
  if (all_.insert(cp).second) fresh_ = true;
}

void GlyphWants::Restore(const std::vector<char32_t>& cps) {
  std::lock_guard l(mu_);
  for (char32_t cp : cps) {
    if (cp >= 0x20 && cp <= 0xFFFF) all_.insert(cp);
  }
}

void GlyphWants::WantMissing(const ImFont* font, std::string_view utf8) {
  if (font == nullptr) return;
  for (std::size_t i = 0; i < utf8.size();) {
    if (static_cast<unsigned char>(utf8[i]) < 0x80) {
      i++;
      continue;
    }
    const TextPiece piece = PieceAt(utf8, i);
    i += std::size_t(piece.bytes);
    // Characters the window's glyph cache draws are never the atlas's, nor
    // are the variation selectors, which draw nothing.
    if (piece.kind == TextPiece::Atlas && piece.cp >= 0x80 && piece.cp <= 0xFFFF &&
        font->FindGlyphNoFallback(static_cast<ImWchar>(piece.cp)) == nullptr) {
      Want(piece.cp);
    }
  }
}

bool GlyphWants::HasNew() const {
  std::lock_guard l(mu_);
  return fresh_;
}

std::vector<char32_t> GlyphWants::TakeNew() {
  std::lock_guard l(mu_);
  fresh_ = false;
  return {all_.begin(), all_.end()};
}

std::vector<char32_t> GlyphWants::All() const {
  std::lock_guard l(mu_);
  return {all_.begin(), all_.end()};
}

namespace detail {

bool emojiBit(char32_t cp, bool presentation) {
  constexpr std::size_t kEnd = 0x3300;
  struct tables {
    std::bitset<kEnd> presentation, emoji;
  };
  static const tables t = [] {
    tables m;
    for (UChar32 c = 0; c < UChar32(kEnd); c++) {
      m.presentation[std::size_t(c)] = u_hasBinaryProperty(c, UCHAR_EMOJI_PRESENTATION);
      m.emoji[std::size_t(c)] = u_hasBinaryProperty(c, UCHAR_EMOJI);
    }
    return m;
  }();
  if (cp >= kEnd) return false;
  return presentation ? t.presentation[cp] : t.emoji[cp];
}

}  // namespace detail

TextPiece PieceAt(std::string_view s, std::size_t i) {
  TextPiece t;
  const auto* u = reinterpret_cast<const unsigned char*>(s.data());
  const std::size_t n = s.size();
  const unsigned b = u[i];
  t.cp = b;
  auto cont = [&](std::size_t k) { return i + k < n && (u[i + k] & 0xC0) == 0x80; };
  if ((b & 0xF8) == 0xF0) {
    // Above U+FFFF: always the cache's (a broken sequence as a box). Four
    // bytes short of the end, it is left to the atlas as any broken byte.
    if (n - i < 4) return t;
    t.kind = TextPiece::Cache;
    t.bytes = 4;
    t.cp = cont(1) && cont(2) && cont(3) ? (char32_t(b & 0x07) << 18) | (char32_t(u[i + 1] & 0x3F) << 12) |
                                               (char32_t(u[i + 2] & 0x3F) << 6) | char32_t(u[i + 3] & 0x3F)
                                         : 0x110000;
    const char32_t sel = SelectorAt(s, i + 4);
    if (sel != 0) t.bytes += 3;
    t.style = PresentationOf(sel);
    return t;
  }
  if (b >= 0xC2 && b < 0xE0 && cont(1)) {
    t.cp = (char32_t(b & 0x1F) << 6) | char32_t(u[i + 1] & 0x3F);
    t.bytes = 2;
  } else if (b >= 0xE0 && b < 0xF0 && cont(1) && cont(2)) {
    t.cp = (char32_t(b & 0x0F) << 12) | (char32_t(u[i + 1] & 0x3F) << 6) | char32_t(u[i + 2] & 0x3F);
    t.bytes = 3;
    if (t.cp == 0xFE0E || t.cp == 0xFE0F) {
      t.kind = TextPiece::Nothing;
      return t;
    }
  } else {
    return t;  // ASCII, or a broken byte
  }
  if (t.cp < 0xA9 || t.cp > 0x3299) return t;
  const char32_t sel = SelectorAt(s, i + std::size_t(t.bytes));
  // A text glyph keeps its selector as a piece of its own (drawing nothing).
  if (!ShownAsEmoji(t.cp, sel)) return t;
  t.kind = TextPiece::Cache;
  t.style = Presentation::Emoji;
  if (sel != 0) t.bytes += 3;
  return t;
}

}  // namespace theme
