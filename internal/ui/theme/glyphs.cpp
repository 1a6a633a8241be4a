#include "internal/ui/theme/glyphs.h"

#include <imgui.h>
#include <imgui_internal.h>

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

void GlyphWants::WantMissing(const ImFont* font, std::string_view utf8) {
  if (font == nullptr) return;
  const char* p = utf8.data();
  const char* end = p + utf8.size();
  while (p < end) {
    if (static_cast<unsigned char>(*p) < 0x80) {
      p++;
      continue;
    }
    unsigned int cp = 0;
    int n = ImTextCharFromUtf8(&cp, p, end);
    if (n <= 0) break;
    // Beyond U+FFFF (a four-byte sequence, decoded as U+FFFD here): never the
    // atlas's; the window's glyph cache draws it.
    const bool astral = (static_cast<unsigned char>(*p) & 0xF8) == 0xF0;
    p += n;
    if (!astral && cp <= 0xFFFF && font->FindGlyphNoFallback(static_cast<ImWchar>(cp)) == nullptr) Want(cp);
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

}  // namespace theme
