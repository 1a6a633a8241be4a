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

// Box drawing (U+2500-257F) and block elements (U+2580-259F): the terminal
// draws them as geometry filling the cell; other text takes them from a face.
inline bool IsCellGeometry(char32_t cp) { return cp >= 0x2500 && cp <= 0x259F; }

}  // namespace theme
