// The glyph cache of one window for characters above U+FFFF (emoji, CJK
// Extension B, mathematical letters), which Debian's Dear ImGui cannot hold
// in its atlas (16-bit characters), and for emoji of the Basic Multilingual
// Plane drawn in colour. FreeType rasterises a glyph the first time a frame
// asks for it, at the em size asked (rounded to a pixel), from the faces the
// window's atlas was built from, else from the face fontconfig finds for the
// character; characters shown as emoji (by default, or asked for so) come
// from the colour emoji face first. Glyphs are packed into one page of RGBA texels
// the window keeps as a texture: coverage as white with alpha (tinted by the
// text's colour), colour glyphs as they are (a bitmap font's fixed strike is
// scaled down to the size asked).
//
// Bounded: a page that fills up is emptied at the start of the next frame,
// twice as large each time up to kMaxPage texels square, and glyphs still
// in use are rasterised again. Called on the UI thread only.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <unordered_map>
#include <vector>

#include "internal/ui/shell/fontatlas.h"
#include "internal/ui/theme/glyphs.h"

namespace workspace {

class AstralGlyphCache final : public theme::AstralGlyphs {
 public:
  static constexpr int kMaxPage = 2048;

  // The page's texture: `create` makes one of w×h RGBA texels, all clear,
  // and returns its id; `update` copies a rectangle of RGBA texels into it;
  // `destroy` frees it.
  struct TextureOps {
    std::function<void*(int w, int h)> create;
    std::function<void(void* texture, int x, int y, int w, int h, const std::uint8_t* rgba)> update;
    std::function<void(void* texture)> destroy;
  };
  explicit AstralGlyphCache(TextureOps ops, int pageSize = 512);
  ~AstralGlyphCache() override;
  AstralGlyphCache(const AstralGlyphCache&) = delete;
  AstralGlyphCache& operator=(const AstralGlyphCache&) = delete;

  // The faces of the window's atlas, asked before any other (a change
  // empties the cache), and its monospace font, whose glyphs were moved.
  void SetFonts(const FontAtlasBuild& build);
  // Before each frame: empties a page that filled up during the last one.
  void BeginFrame();
  // The last frame lacked room for a glyph, which it drew as a box: draw
  // another.
  bool Missed() const { return full_; }

  const theme::AstralGlyph& Find(char32_t cp, float em, bool mono,
                                 theme::Presentation p = theme::Presentation::Default) override;
  float Baseline(const ImFont* font) const override;

  std::size_t GlyphCount() const { return glyphs_.size(); }
  int PageSize() const { return pageSize_; }

 private:
  struct faceSlot;
  struct raster;
  faceSlot* faceOf(const std::string& path, int index);
  faceSlot* faceFor(char32_t cp, bool mono, theme::Presentation p);
  bool rasterize(faceSlot& face, char32_t cp, int em, raster& out);
  bool place(int w, int h, int* x, int* y);
  void clear();

  TextureOps ops_;
  int pageSize_;
  void* texture_ = nullptr;
  // The shelf being filled: its top, height and the next free column.
  int shelfY_ = 0, shelfH_ = 0, shelfX_ = 0;
  bool full_ = false;
  std::unordered_map<std::uint64_t, theme::AstralGlyph> glyphs_;
  theme::AstralGlyph noRoom_;
  struct ftLibrary;
  std::unique_ptr<ftLibrary> ft_;
  std::vector<std::unique_ptr<faceSlot>> faces_;
  // The face chosen for a character, by character, stack and presentation
  // (null: none).
  std::unordered_map<std::uint64_t, faceSlot*> chosen_;
  std::vector<std::string> uiFaces_, monoFaces_;
  const ImFont* mono_ = nullptr;
  float monoOffsetY_ = 0;
  std::vector<std::uint8_t> scratch_;
};

}  // namespace workspace
