/*
 * Rasterises characters with FreeType on first request and packs them into a texture page,
 * answering with texture coordinates and a quad relative to the pen. A request goes through the
 * glyph table, then the choice of a face, rasterising, a place on the page and the upload. When
 * the page has no room a flag is raised, and the next BeginFrame starts a larger or equally large
 * page, so it has to run before each frame's lookups. SetFonts supplies the faces that are tried
 * first and drops cached results when they change.
 */
#include "internal/ui/shell/astralglyphs.h"

#include <algorithm>
#include <cmath>
#include <cstring>

#include <imgui.h>
#include <unicode/uchar.h>

#include <ft2build.h>
#include FT_FREETYPE_H

namespace workspace {

// Declared in the class before the list of faces, so it is destroyed after them; FT_Done_Face
// needs the library still alive.
struct AstralGlyphCache::ftLibrary {
  FT_Library lib = nullptr;
  ftLibrary() {
    if (FT_Init_FreeType(&lib) != 0) lib = nullptr;
  }
  ~ftLibrary() {
    if (lib != nullptr) FT_Done_FreeType(lib);
  }
};

struct AstralGlyphCache::faceSlot {
  std::string path;
  int index = 0;
  FT_Face face = nullptr;  // null: the file could not be opened
  ~faceSlot() {
    if (face != nullptr) FT_Done_Face(face);
  }
  // FreeType returns index 0 for a character the face has no glyph for.
  bool holds(char32_t cp) const { return face != nullptr && FT_Get_Char_Index(face, FT_ULong(cp)) != 0; }
};

// A rasterised glyph: straight RGBA texels, and its place from the pen on
// the baseline (y up, as FreeType gives it) at the em size asked.
struct AstralGlyphCache::raster {
  std::vector<std::uint8_t> rgba;
  int w = 0, h = 0;
  float left = 0, top = 0, advance = 0;
  bool colour = false;
};

namespace {

// Packs the request into separate bit ranges: the code point below bit 21 (0x10FFFF fits), the
// size from bit 21, mono at bit 40, the presentation from 41. U+1F600 at 16 pixels adds 16 << 21
// to 0x1F600, giving 0x201F600 before the upper fields.
std::uint64_t glyphKey(char32_t cp, int em, bool mono, theme::Presentation p) {
  return (std::uint64_t(p) << 41) | (std::uint64_t(mono) << 40) | (std::uint64_t(em) << 21) | std::uint64_t(cp);
}

// `src` (premultiplied RGBA, sw×sh) scaled to dw×dh: each texel the average
// of the source area it covers.
void resample(const std::vector<float>& src, int sw, int sh, std::vector<float>& dst, int dw, int dh) {
  dst.assign(std::size_t(dw) * dh * 4, 0);
  const float fx = float(sw) / float(dw), fy = float(sh) / float(dh);
  for (int ty = 0; ty < dh; ty++) {
    const float y0 = float(ty) * fy, y1 = y0 + fy;
    for (int tx = 0; tx < dw; tx++) {
      const float x0 = float(tx) * fx, x1 = x0 + fx;
      float acc[4] = {0, 0, 0, 0}, total = 0;
      // Weights are the overlap of source texel and target area. From 3 texels to 2, the first
      // target covers 0 to 1.5: texel 0 counts 1, texel 1 counts 0.5, and the sum is divided by
      // 1.5. Premultiplied input keeps clear texels from tinting the edges.
      for (int sy = int(y0); sy < sh && float(sy) < y1; sy++) {
        const float wy = std::min(y1, float(sy + 1)) - std::max(y0, float(sy));
        for (int sx = int(x0); sx < sw && float(sx) < x1; sx++) {
          const float w = wy * (std::min(x1, float(sx + 1)) - std::max(x0, float(sx)));
          const float* p = &src[(std::size_t(sy) * sw + sx) * 4];
          for (int k = 0; k < 4; k++) acc[k] += p[k] * w;
          total += w;
        }
      }
      float* q = &dst[(std::size_t(ty) * dw + tx) * 4];
      for (int k = 0; k < 4; k++) q[k] = total > 0 ? acc[k] / total : 0;
    }
  }
}

}  // namespace

AstralGlyphCache::AstralGlyphCache(TextureOps ops, int pageSize)
    : ops_(std::move(ops)), pageSize_(std::clamp(pageSize, 64, kMaxPage)), ft_(std::make_unique<ftLibrary>()) {}

AstralGlyphCache::~AstralGlyphCache() {
  if (texture_ != nullptr && ops_.destroy) ops_.destroy(texture_);
}

void AstralGlyphCache::SetFonts(const FontAtlasBuild& build) {
  mono_ = build.Mono;
  monoOffsetY_ = build.monoOffsetY;
  // The font pointer and offset above are refreshed even when the faces are the same, as Baseline
  // compares against the current font.
  if (build.uiFaces == uiFaces_ && build.monoFaces == monoFaces_) return;
  uiFaces_ = build.uiFaces;
  monoFaces_ = build.monoFaces;
  chosen_.clear();
  clear();
}

// The texture keeps its old texels; later uploads overwrite their own rectangle, border included.
// References and coordinates handed out earlier are void after this.
void AstralGlyphCache::clear() {
  glyphs_.clear();
  shelfX_ = shelfY_ = shelfH_ = 0;
}

void AstralGlyphCache::BeginFrame() {
  if (!full_) return;
  full_ = false;
  // The glyphs of the last frame were drawn: the page can start again, larger.
  if (texture_ != nullptr && ops_.destroy) ops_.destroy(texture_);
  // Null makes the next Find create a texture of the new size. From 512 the page grows to 1024,
  // then 2048, where it is only replaced by an empty one.
  texture_ = nullptr;
  pageSize_ = std::min(pageSize_ * 2, kMaxPage);
  clear();
}

float AstralGlyphCache::Baseline(const ImFont* font) const {
  float b = std::round(font->Ascent);
  if (font == mono_) b += monoOffsetY_;
  return b;
}

// A file that fails to open gets a slot too, so it is not tried again. Slots are held by pointer
// and are not removed here, which keeps the pointers in chosen_ valid as the list grows.
AstralGlyphCache::faceSlot* AstralGlyphCache::faceOf(const std::string& path, int index) {
  for (auto& f : faces_) {
    if (f->path == path && f->index == index) return f.get();
  }
  auto slot = std::make_unique<faceSlot>();
  slot->path = path;
  slot->index = index;
  if (ft_->lib == nullptr || FT_New_Face(ft_->lib, path.c_str(), index, &slot->face) != 0) slot->face = nullptr;
  faces_.push_back(std::move(slot));
  return faces_.back().get();
}

AstralGlyphCache::faceSlot* AstralGlyphCache::faceFor(char32_t cp, bool mono, theme::Presentation p) {
  // Emoji shown as pictures (by default, or followed by U+FE0F): the colour
  // face first.
  const bool emoji = p == theme::Presentation::Emoji ||
                     (p == theme::Presentation::Default && u_hasBinaryProperty(UChar32(cp), UCHAR_EMOJI_PRESENTATION));
  // Keyed by the resolved emoji choice rather than by the presentation, so a default emoji and one
  // asked for explicitly share an entry.
  const std::uint64_t key = std::uint64_t(cp) | (std::uint64_t(mono) << 32) | (std::uint64_t(emoji) << 33);
  if (auto it = chosen_.find(key); it != chosen_.end()) return it->second;
  faceSlot* pick = nullptr;
  auto found = [&](const FontFaceRef& ref) {
    if (ref.path.empty()) return false;
    faceSlot* f = faceOf(ref.path, ref.index);
    if (!f->holds(cp)) return false;
    pick = f;
    return true;
  };
  if (!emoji || !found(FindFaceHolding("emoji", cp))) {
    for (const auto& path : mono ? monoFaces_ : uiFaces_) {
      if (found(FontFaceRef{path, 0})) break;
    }
    if (pick == nullptr) found(FindFaceHolding(mono ? "monospace" : "sans-serif", cp));
  }
  // Null is remembered as well, which spares a character no face holds a new font search each
  // time.
  chosen_[key] = pick;
  return pick;
}

bool AstralGlyphCache::rasterize(faceSlot& slot, char32_t cp, int em, raster& out) {
  FT_Face f = slot.face;
  const FT_UInt gi = FT_Get_Char_Index(f, FT_ULong(cp));
  if (gi == 0) return false;
  float scale = 1;
  const bool scalable = FT_IS_SCALABLE(f);
  if (scalable) {
    if (FT_Set_Pixel_Sizes(f, 0, FT_UInt(em)) != 0) return false;
  } else if (f->num_fixed_sizes > 0) {
    // A bitmap font (colour emoji): the smallest strike at least as large,
    // else the largest, scaled to the size asked.
    int best = 0;
    auto ppemOf = [&](int i) { return float(f->available_sizes[i].y_ppem) / 64; };
    for (int i = 1; i < f->num_fixed_sizes; i++) {
      const bool large = ppemOf(i) >= float(em), bestLarge = ppemOf(best) >= float(em);
      // Strikes of 32, 64 and 128 with 48 asked: 64 replaces 32 as the first large enough, 128 is
      // not smaller than 64, so 64 stays and scale becomes 0.75.
      if (large ? (!bestLarge || ppemOf(i) < ppemOf(best)) : (!bestLarge && ppemOf(i) > ppemOf(best))) best = i;
    }
    if (FT_Select_Size(f, best) != 0) return false;
    const float ppem = ppemOf(best);
    if (ppem <= 0) return false;
    scale = float(em) / ppem;
  } else {
    return false;
  }
  if (FT_Load_Glyph(f, gi, FT_LOAD_COLOR | (scalable ? FT_LOAD_TARGET_LIGHT : 0)) != 0) return false;
  FT_GlyphSlot g = f->glyph;
  if (g->format != FT_GLYPH_FORMAT_BITMAP && FT_Render_Glyph(g, FT_RENDER_MODE_NORMAL) != 0) return false;
  const FT_Bitmap& bm = g->bitmap;
  // The copy below reads rows from the top downwards, which a negative pitch would break.
  if (bm.pitch < 0) return false;
  const int sw = int(bm.width), sh = int(bm.rows);
  out.colour = bm.pixel_mode == FT_PIXEL_MODE_BGRA;
  // FreeType gives the advance in 64ths of a pixel.
  out.advance = float(g->advance.x) / 64 * scale;
  out.left = float(g->bitmap_left) * scale;
  out.top = float(g->bitmap_top) * scale;
  // A blank glyph such as a space succeeds with zero size; its advance still counts and Find
  // places nothing.
  if (sw <= 0 || sh <= 0) return true;
  // Premultiplied RGBA at the rasterised size.
  std::vector<float> px(std::size_t(sw) * sh * 4, 0);
  for (int y = 0; y < sh; y++) {
    const unsigned char* row = bm.buffer + std::ptrdiff_t(y) * bm.pitch;
    for (int x = 0; x < sw; x++) {
      float* p = &px[(std::size_t(y) * sw + x) * 4];
      switch (bm.pixel_mode) {
        case FT_PIXEL_MODE_GRAY: p[0] = p[1] = p[2] = p[3] = float(row[x]); break;
        // One bit per pixel, highest bit first: x = 10 reads byte 1 with mask 0x20.
        case FT_PIXEL_MODE_MONO: p[0] = p[1] = p[2] = p[3] = (row[x / 8] & (0x80 >> (x % 8))) ? 255.0f : 0.0f; break;
        case FT_PIXEL_MODE_BGRA:
          p[0] = float(row[x * 4 + 2]);
          p[1] = float(row[x * 4 + 1]);
          p[2] = float(row[x * 4 + 0]);
          p[3] = float(row[x * 4 + 3]);
          break;
        default: return false;
      }
    }
  }
  int dw = sw, dh = sh;
  if (scale != 1) {
    dw = std::max(1, int(std::lround(float(sw) * scale)));
    dh = std::max(1, int(std::lround(float(sh) * scale)));
    std::vector<float> scaled;
    resample(px, sw, sh, scaled, dw, dh);
    px.swap(scaled);
  }
  out.w = dw;
  out.h = dh;
  out.rgba.resize(std::size_t(dw) * dh * 4);
  for (std::size_t i = 0; i < std::size_t(dw) * dh; i++) {
    const float* p = &px[i * 4];
    std::uint8_t* q = &out.rgba[i * 4];
    // Dividing by alpha undoes the premultiplication: red 64 at alpha 128 becomes 127.5, stored as
    // 128. Zero alpha is handled apart to avoid dividing by it.
    const float a = std::clamp(p[3], 0.0f, 255.0f);
    q[3] = std::uint8_t(std::lround(a));
    for (int k = 0; k < 3; k++) {
      // Coverage is white; colour is made straight (the renderer blends
      // straight alpha).
      const float v = !out.colour ? 255.0f : a > 0 ? p[k] * 255.0f / a : 0.0f;
      q[k] = std::uint8_t(std::lround(std::clamp(v, 0.0f, 255.0f)));
    }
  }
  return true;
}

// Fills shelves from left to right, each as high as its tallest glyph. With a 512 page and the
// next column at 500, a width of 18 does not fit, so a new shelf opens below; the rest of the old
// one stays unused.
bool AstralGlyphCache::place(int w, int h, int* x, int* y) {
  if (w > pageSize_ || h > pageSize_) return false;
  if (shelfX_ + w > pageSize_) {
    shelfY_ += shelfH_;
    shelfX_ = shelfH_ = 0;
  }
  if (shelfY_ + h > pageSize_) return false;
  *x = shelfX_;
  *y = shelfY_;
  shelfX_ += w;
  shelfH_ = std::max(shelfH_, h);
  return true;
}

const theme::AstralGlyph& AstralGlyphCache::Find(char32_t cp, float em, bool mono, theme::Presentation p) {
  // Sizes share entries after rounding: 14.6 is drawn at 15, and 300 is limited to 256. Em reports
  // the size really used.
  const int px = std::clamp(int(std::lround(em)), 4, 256);
  const std::uint64_t key = glyphKey(cp, px, mono, p);
  if (auto it = glyphs_.find(key); it != glyphs_.end()) return it->second;
  if (texture_ == nullptr && ops_.create) texture_ = ops_.create(pageSize_, pageSize_);
  theme::AstralGlyph g;
  g.Em = float(px);
  g.Advance = float(px) * 0.6f;  // a box, unless a face holds it
  raster r;
  if (cp <= 0x10FFFF && u_hasBinaryProperty(UChar32(cp), UCHAR_DEFAULT_IGNORABLE_CODE_POINT)) {
    // Tags and variation selectors: nothing to draw, no room taken.
    g.Texture = texture_;
    g.Advance = 0;
  } else if (faceSlot* f = cp <= 0x10FFFF ? faceFor(cp, mono, p) : nullptr; f != nullptr && rasterize(*f, cp, px, r)) {
    g.Advance = r.advance;
    g.Colour = r.colour;
    g.Texture = texture_;
    if (r.w > 0 && r.h > 0) {
      // One clear texel around each glyph, so that filtering never reads a
      // neighbour.
      int x = 0, y = 0;
      if (!place(r.w + 2, r.h + 2, &x, &y)) {
        // The result is not entered in the table, so the glyph is tried again once BeginFrame has
        // made room. It keeps its real advance, and the next failure overwrites it.
        full_ = true;
        noRoom_ = g;
        noRoom_.Texture = nullptr;
        return noRoom_;
      }
      const int pw = r.w + 2, ph = r.h + 2;
      // Starting from zeros clears the border, including texels left by a glyph from before a
      // clear().
      scratch_.assign(std::size_t(pw) * ph * 4, 0);
      for (int row = 0; row < r.h; row++) {
        std::memcpy(&scratch_[(std::size_t(row + 1) * pw + 1) * 4], &r.rgba[std::size_t(row) * r.w * 4],
                    std::size_t(r.w) * 4);
      }
      if (texture_ != nullptr && ops_.update) ops_.update(texture_, x, y, pw, ph, scratch_.data());
      const float inv = 1.0f / float(pageSize_);
      // The coordinates leave out the border: a glyph 10 wide placed at x = 0 on a 512 page spans
      // 1/512 to 11/512.
      g.U0 = float(x + 1) * inv;
      g.V0 = float(y + 1) * inv;
      g.U1 = float(x + 1 + r.w) * inv;
      g.V1 = float(y + 1 + r.h) * inv;
      g.X0 = r.left;
      // FreeType's top counts upwards while the quad's y grows downwards: top 12 and height 15
      // give -12 to 3.
      g.Y0 = -r.top;
      g.X1 = r.left + float(r.w);
      g.Y1 = -r.top + float(r.h);
    }
  }
  // Boxes for characters without a usable face are stored too. The reference survives later
  // insertions, since unordered_map does not move its elements, but not a clear().
  return glyphs_.emplace(key, g).first->second;
}

}  // namespace workspace
