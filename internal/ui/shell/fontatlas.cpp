#include "internal/ui/shell/fontatlas.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <deque>
#include <filesystem>
#include <fstream>
#include <limits>
#include <mutex>
#include <string>

#include <imgui_freetype.h>

#include <ft2build.h>
#include FT_FREETYPE_H
#include FT_ADVANCES_H
#include <fontconfig/fontconfig.h>

#include "internal/ui/shell/app.h"
#include "internal/ui/shell/appassets.h"
#include "internal/ui/theme/fonts.h"
#include "internal/ui/theme/glyphs.h"

namespace workspace {

namespace {

// The first atlas holds what a first frame draws: Latin and the interface's
// own characters (its punctuation and symbols among them), which is quick to
// build; the full one, built after the first frame and swapped in, adds the
// other alphabets and symbol blocks and the common Chinese set that names and
// paths may use. A character the first frame draws without a glyph joins the
// full atlas too (theme::GlyphWants).
const ImWchar* glyphRanges(ImFontAtlas* atlas, bool full) {
  static ImVector<ImWchar> rangesFirst, rangesFull;
  ImVector<ImWchar>& ranges = full ? rangesFull : rangesFirst;
  if (ranges.empty()) {
    ImFontGlyphRangesBuilder b;
    static const ImWchar latin[] = {0x0020, 0x024F, 0};
    b.AddRanges(latin);
    if (full) {
      b.AddRanges(atlas->GetGlyphRangesChineseSimplifiedCommon());
      static const ImWchar extra[] = {0x0370, 0x04FF, 0x2000, 0x206F, 0x2190, 0x21FF, 0x2200, 0x22FF,
                                      0x2500, 0x27BF, 0x3000, 0x303F, 0xFF00, 0xFFEF, 0};
      b.AddRanges(extra);
    }
    b.AddText("…•·×—“”‘’");
    // The interface's own texts, some of whose characters lie outside the
    // common set (编辑, 凭据, ...).
    b.AddText(InterfaceCharacters());
    b.BuildRanges(&ranges);
  }
  return ranges.Data;
}

void rasterizeIcons(FontAtlasBuild& out) {
  const auto& icons = theme::AllIcons();
  const int cell = out.cell, cols = out.cols;
  out.rows = int((icons.size() + cols - 1) / cols);
  const int sheetW = cell * cols, sheetH = cell * out.rows;
  // The sheet is drawn once per user and read from the cache afterwards; its
  // key is a digest of every document, so a cached sheet is one whose
  // documents parsed.
  std::string source;
  for (const auto* icon : icons) source += icon->Document;
  auto sheet = theme::CachedRaster("icons", source, sheetW, sheetH, [&]() -> core::Result<std::vector<std::uint8_t>> {
    theme::ParseIconsOrAbort();
    std::vector<std::uint8_t> px(std::size_t(sheetW) * sheetH * 4, 0);
    for (std::size_t i = 0; i < icons.size(); i++) {
      auto r = theme::RasterizeIcon(*icons[i], cell);
      if (!r) continue;
      int cx = int(i) % cols, cy = int(i) / cols;
      for (int y = 0; y < cell; y++) {
        std::memcpy(&px[(std::size_t(cy * cell + y) * sheetW + cx * cell) * 4], &(*r)[std::size_t(y) * cell * 4],
                    std::size_t(cell) * 4);
      }
    }
    return px;
  });
  out.iconPixels = sheet ? std::move(*sheet) : std::vector<std::uint8_t>(std::size_t(sheetW) * sheetH * 4, 0);
  for (std::size_t i = 0; i < icons.size(); i++) out.iconIndex[icons[i]] = int(i);
}

// What the atlas needs of a face: its ascender-to-descender height per em
// (ImGui's FreeType builder takes that height as the size, so a face asked for
// at `em` px must be asked for at em * heightPerEm) and the unhinted advance
// of "M" per em (the terminal's cell).
struct faceMetrics {
  bool usable = false;  // a scalable face FreeType opens
  float heightPerEm = 1;
  float advanceMPerEm = 0.6f;
};

// The faces the atlas has looked at, kept open to answer which characters
// they hold.
class FaceCatalog {
 public:
  static FaceCatalog& Shared() {
    static FaceCatalog c;
    return c;
  }
  faceMetrics metrics(const std::string& path) {
    std::lock_guard l(mu_);
    return entry(path).m;
  }
  bool holds(const std::string& path, char32_t cp) {
    std::lock_guard l(mu_);
    const Entry& e = entry(path);
    return e.face != nullptr && FT_Get_Char_Index(e.face, FT_ULong(cp)) != 0;
  }

 private:
  struct Entry {
    FT_Face face = nullptr;
    faceMetrics m;
  };
  FaceCatalog() { (void)FT_Init_FreeType(&lib_); }
  Entry& entry(const std::string& path) {
    auto [it, fresh] = faces_.try_emplace(path);
    if (!fresh || lib_ == nullptr) return it->second;
    Entry& e = it->second;
    if (FT_New_Face(lib_, path.c_str(), 0, &e.face) != 0) {
      e.face = nullptr;
      return e;
    }
    FT_Face face = e.face;
    if (FT_IS_SCALABLE(face) && face->units_per_EM > 0 && face->ascender - face->descender > 0) {
      e.m.usable = true;
      e.m.heightPerEm = float(face->ascender - face->descender) / float(face->units_per_EM);
      FT_Fixed adv = 0;
      FT_UInt gi = FT_Get_Char_Index(face, 'M');
      if (gi != 0 && FT_Get_Advance(face, gi, FT_LOAD_NO_SCALE, &adv) == 0 && adv > 0) {
        e.m.advanceMPerEm = float(adv) / float(face->units_per_EM);
      }
    }
    return e;
  }
  std::mutex mu_;
  FT_Library lib_ = nullptr;
  std::map<std::string, Entry> faces_;
};

faceMetrics metricsOf(const std::string& path) { return FaceCatalog::Shared().metrics(path); }

std::string existingFile(std::initializer_list<const char*> paths) {
  for (const char* p : paths) {
    if (std::filesystem::exists(p)) return p;
  }
  return {};
}

// The face fontconfig matches for the pattern `name` and, when `cp` is
// given, only a face that holds that character. Faces other than a file's
// first are taken only with `anyIndex` (the atlas reads a file's first face).
FontFaceRef fontconfigFace(const char* name, char32_t cp, bool anyIndex) {
  static std::mutex mu;
  std::lock_guard l(mu);
  static const bool ready = FcInit() == FcTrue;
  if (!ready) return {};
  FcPattern* pat = FcNameParse(reinterpret_cast<const FcChar8*>(name));
  if (pat == nullptr) return {};
  FcCharSet* want = nullptr;
  if (cp != 0) {
    want = FcCharSetCreate();
    FcCharSetAddChar(want, FcChar32(cp));
    FcPatternAddCharSet(pat, FC_CHARSET, want);
  }
  FcConfigSubstitute(nullptr, pat, FcMatchPattern);
  FcDefaultSubstitute(pat);
  FcResult res = FcResultNoMatch;
  FontFaceRef out;
  if (FcPattern* m = FcFontMatch(nullptr, pat, &res); m != nullptr) {
    FcChar8* file = nullptr;
    FcCharSet* has = nullptr;
    int index = 0;
    if (FcPatternGetString(m, FC_FILE, 0, &file) == FcResultMatch &&
        (FcPatternGetInteger(m, FC_INDEX, 0, &index) != FcResultMatch || index == 0 || anyIndex) &&
        (cp == 0 || (FcPatternGetCharSet(m, FC_CHARSET, 0, &has) == FcResultMatch && FcCharSetHasChar(has, cp)))) {
      out.path = reinterpret_cast<const char*>(file);
      out.index = index;
    }
    FcPatternDestroy(m);
  }
  if (want != nullptr) FcCharSetDestroy(want);
  FcPatternDestroy(pat);
  return out;
}

std::string fontconfigMatch(const char* name, char32_t cp = 0) { return fontconfigFace(name, cp, false).path; }

// The face for Chinese text when the chosen stack has none: fontconfig's
// choice for Simplified Chinese, else a face the packages install.
const std::string& cjkFace() {
  static const std::string path = [] {
    std::string p = existingFile(
        {"/usr/share/fonts/truetype/wqy/wqy-microhei.ttc", "/usr/share/fonts/opentype/noto/NotoSansCJK-Regular.ttc"});
    if (p.empty()) p = fontconfigMatch("sans-serif:lang=zh-cn", 0x4E2D);
    return p;
  }();
  return path;
}

// A face that holds `cp`, asked of fontconfig once per character.
std::string faceHolding(char32_t cp) {
  static std::mutex mu;
  static std::map<char32_t, std::string> found;
  {
    std::lock_guard l(mu);
    if (auto it = found.find(cp); it != found.end()) return it->second;
  }
  std::string path = fontconfigMatch("sans-serif", cp);
  if (!path.empty() && !metricsOf(path).usable) path.clear();
  std::lock_guard l(mu);
  found[cp] = path;
  return path;
}

// Symbols, Greek, Cyrillic, box drawing and the like for characters the
// chosen faces lack.
std::vector<std::string> symbolFaces(bool mono) {
  std::vector<std::string> out;
  if (mono) {
    if (auto p = existingFile({"/usr/share/fonts/truetype/dejavu/DejaVuSansMono.ttf"}); !p.empty()) out.push_back(p);
  }
  if (auto p = existingFile({"/usr/share/fonts/truetype/dejavu/DejaVuSans.ttf"}); !p.empty()) out.push_back(p);
  if (auto p = existingFile({"/usr/share/fonts/truetype/noto/NotoSansSymbols2-Regular.ttf",
                             "/usr/share/fonts/truetype/ancient-scripts/Symbola_hint.ttf"});
      !p.empty()) {
    out.push_back(p);
  }
  return out;
}

// The faces one font of the atlas is built from, in the order they are asked
// for a character: the chosen stack's families (the first draws), then
// `after` (symbol faces, another stack), the CJK face, and, for characters
// text asked for that none of those holds, a face fontconfig finds for each
// (a few at most per build).
std::vector<std::string> faceChain(const std::string& stack, const std::vector<std::string>& after,
                                   const std::vector<char32_t>& wanted) {
  std::vector<std::string> out;
  auto add = [&](const std::string& p) {
    if (!p.empty() && std::find(out.begin(), out.end(), p) == out.end() && metricsOf(p).usable) out.push_back(p);
  };
  for (const auto& p : theme::FontRegistry::Shared().ResolveAll(stack)) add(p);
  if (out.empty()) return out;
  for (const auto& p : after) add(p);
  add(cjkFace());
  constexpr std::size_t kMaxFound = 8;
  std::size_t found = 0;
  for (char32_t cp : wanted) {
    if (found == kMaxFound) break;
    if (std::any_of(out.begin(), out.end(), [&](const std::string& p) { return FaceCatalog::Shared().holds(p, cp); })) {
      continue;
    }
    const std::string p = faceHolding(cp);
    if (!p.empty() && std::find(out.begin(), out.end(), p) == out.end()) {
      out.push_back(p);
      found++;
    }
  }
  return out;
}

// The font files of one build, each read once: a CJK collection is several
// megabytes and serves three faces. The atlas reads them only while it is
// built (its input data is dropped right after), so they live as long as the
// build.
class FaceFiles {
 public:
  // The bytes of `path`, or null when it cannot be read.
  std::string* get(const std::string& path) {
    auto [it, fresh] = files_.try_emplace(path);
    if (fresh) {
      std::error_code ec;
      const auto size = std::filesystem::file_size(path, ec);
      if (ec || size == 0 || size > std::uintmax_t(std::numeric_limits<int>::max())) return nullptr;
      std::string bytes(std::size_t(size), '\0');
      std::ifstream in(path, std::ios::binary);
      if (!in.read(bytes.data(), std::streamsize(size))) return nullptr;
      it->second = std::move(bytes);
    }
    return it->second.empty() ? nullptr : &it->second;
  }

 private:
  std::map<std::string, std::string> files_;
};

// Adds `path` at `em` px (merged into the font made before when `merge`).
ImFont* addFace(ImFontAtlas* atlas, FaceFiles& files, const std::string& path, float em, float offsetY, bool merge,
                const ImWchar* ranges) {
  std::string* bytes = files.get(path);
  if (bytes == nullptr) return nullptr;
  ImFontConfig cfg;
  cfg.FontDataOwnedByAtlas = false;
  cfg.OversampleH = cfg.OversampleV = 1;
  cfg.MergeMode = merge;
  cfg.GlyphOffset.y = offsetY;
  return atlas->AddFontFromMemoryTTF(bytes->data(), int(bytes->size()), em * metricsOf(path).heightPerEm, &cfg, ranges);
}

// Grows every glyph's quad by the transparent texel around it in the atlas.
// Text drawn below the size it was rasterised at shrinks its quads, and a
// stroke one texel thin (a hyphen, an underscore) then makes a quad thinner
// than a pixel that can miss every pixel centre and vanish; with a texel of
// clear margin on each side the quad stays wider than a pixel, and filtering
// draws the stroke faint instead of not at all. At the rasterised size the
// margin samples clear texels and changes nothing. A side is grown only when
// the two texels outside it lie inside the texture and are all clear: filtered
// sampling near the grown edge reaches into the second one, which must not
// belong to a neighbouring glyph (the atlas packs glyphs two texels apart).
void padGlyphQuads(ImFontAtlas* atlas, const unsigned char* alpha, int w, int h) {
  if (alpha == nullptr || w <= 0 || h <= 0) return;
  auto clear = [&](int x, int y) { return alpha[std::size_t(y) * w + x] == 0; };
  auto clearRow = [&](int y, int x0, int x1) {
    if (y < 0 || y >= h) return false;
    for (int x = std::max(0, x0); x < std::min(w, x1); x++) {
      if (!clear(x, y)) return false;
    }
    return true;
  };
  auto clearCol = [&](int x, int y0, int y1) {
    if (x < 0 || x >= w) return false;
    for (int y = std::max(0, y0); y < std::min(h, y1); y++) {
      if (!clear(x, y)) return false;
    }
    return true;
  };
  for (ImFont* font : atlas->Fonts) {
    for (ImFontGlyph& g : font->Glyphs) {
      if (!g.Visible || g.Colored) continue;
      const int tx0 = int(std::lround(g.U0 * w)), tx1 = int(std::lround(g.U1 * w));
      const int ty0 = int(std::lround(g.V0 * h)), ty1 = int(std::lround(g.V1 * h));
      if (tx1 <= tx0 || ty1 <= ty0) continue;
      // Quad pixels per texel (1 unless the face was oversampled).
      const float sx = (g.X1 - g.X0) / float(tx1 - tx0), sy = (g.Y1 - g.Y0) / float(ty1 - ty0);
      const float du = 1.0f / float(w), dv = 1.0f / float(h);
      const bool top = clearRow(ty0 - 1, tx0 - 2, tx1 + 2) && clearRow(ty0 - 2, tx0 - 2, tx1 + 2);
      const bool bottom = clearRow(ty1, tx0 - 2, tx1 + 2) && clearRow(ty1 + 1, tx0 - 2, tx1 + 2);
      const bool left = clearCol(tx0 - 1, ty0 - 2, ty1 + 2) && clearCol(tx0 - 2, ty0 - 2, ty1 + 2);
      const bool right = clearCol(tx1, ty0 - 2, ty1 + 2) && clearCol(tx1 + 1, ty0 - 2, ty1 + 2);
      if (top) g.Y0 -= sy, g.V0 -= dv;
      if (bottom) g.Y1 += sy, g.V1 += dv;
      if (left) g.X0 -= sx, g.U0 -= du;
      if (right) g.X1 += sx, g.U1 += du;
    }
  }
}

}  // namespace

FontFaceRef FindFaceHolding(const char* pattern, char32_t cp) { return fontconfigFace(pattern, cp, true); }

FontAtlasBuild buildFontAtlas(bool full, bool icons, std::string uiStack, std::string monoStack) {
  FontAtlasBuild out;
  out.uiStack = uiStack;
  out.monoStack = monoStack;
  auto* atlas = IM_NEW(ImFontAtlas)();
  atlas->FontBuilderIO = ImGuiFreeType::GetBuilderForFreeType();
  atlas->FontBuilderFlags = ImGuiFreeTypeBuilderFlags_LightHinting;
  // Two clear texels between glyphs, so quads can be grown by one (see
  // padGlyphQuads).
  atlas->TexGlyphPadding = 2;
  // Characters text asked for since start-up join every face's ranges.
  const auto wanted = theme::GlyphWants::Shared().All();
  const std::vector<std::string> uiFaces = faceChain(uiStack, symbolFaces(false), wanted);
  std::vector<std::string> monoAfter = symbolFaces(true);
  monoAfter.insert(monoAfter.end(), uiFaces.begin(), uiFaces.end());
  const std::vector<std::string> monoFaces = faceChain(monoStack, monoAfter, wanted);
  const std::string mono = monoFaces.empty() ? std::string() : monoFaces.front();
  out.uiFaces = uiFaces;
  out.monoFaces = monoFaces;
  // The atlas reads its faces' ranges when it is built (and again should it
  // be rebuilt), so each build gets ranges of its own that live as long as
  // the build's atlas.
  auto ranges = std::make_shared<std::deque<ImVector<ImWchar>>>();
  out.ranges = ranges;
  auto withWanted = [&](const ImWchar* base) {
    ImFontGlyphRangesBuilder b;
    b.AddRanges(base);
    for (char32_t cp : wanted) {
      if (cp <= IM_UNICODE_CODEPOINT_MAX) b.AddChar(ImWchar(cp));
    }
    ImVector<ImWchar>& into = ranges->emplace_back();
    b.BuildRanges(&into);
    return into.Data;
  };
  static std::mutex rangesMu;
  std::lock_guard rangesLock(rangesMu);
  const ImWchar* uiRanges = withWanted(glyphRanges(atlas, full));
  FaceFiles files;
  // One font from a chain of faces: the first at `em`, the others merged
  // into it for the characters it lacks.
  auto addChain = [&](const std::vector<std::string>& chain, float em, float offsetY, const ImWchar* r) {
    ImFont* font = nullptr;
    for (const auto& path : chain) {
      ImFont* f = addFace(atlas, files, path, em, offsetY, font != nullptr, r);
      if (font == nullptr) font = f;
    }
    return font;
  };
  if (!uiFaces.empty()) {
    // The interface face is rasterised at its ascender-to-descender height
    // kUIPx (the views scale em sizes by UIEm); the fallback faces are
    // matched to its em.
    out.UIEm = metricsOf(uiFaces.front()).heightPerEm;
    out.UI = addChain(uiFaces, kUIPx / out.UIEm, 0, uiRanges);
    // Small text: the first atlas's characters only (the full Chinese set
    // stays in the large face, where text with other characters is drawn).
    out.UISmall = addChain(uiFaces, kSmallUIPx / out.UIEm, 0, withWanted(glyphRanges(atlas, false)));
  }
  if (!mono.empty()) {
    // Latin first; the full atlas adds punctuation, arrows, Greek, Cyrillic,
    // box drawing and the symbol blocks terminals use; anything else loads on
    // demand.
    static const ImWchar monoFirst[] = {0x0020, 0x024F, 0xFFFD, 0xFFFD, 0};
    static const ImWchar monoFull[] = {0x0020, 0x024F, 0x0370, 0x04FF, 0x2000, 0x23FF, 0x2460, 0x27BF,
                                       0x2800, 0x28FF, 0xE0A0, 0xE0D4, 0xFFFD, 0xFFFD, 0};
    const ImWchar* monoRanges = withWanted(full ? monoFull : monoFirst);
    // The font's size is its em (set below); glyphs are raised so that the
    // ascender-to-descender box is centred on the em box.
    const faceMetrics m = metricsOf(mono);
    const float offsetY = -kMonoEm * (m.heightPerEm - 1) / 2;
    out.Mono = addChain(monoFaces, kMonoEm, offsetY, monoRanges);
    out.monoOffsetY = offsetY;
  }
  if (out.UI == nullptr) out.UI = atlas->AddFontDefault();
  if (out.Mono == nullptr) out.Mono = out.UI;
  // One byte of coverage per texel: the window uploads it as a one-channel
  // texture read as white, a quarter of RGBA's memory.
  unsigned char* px = nullptr;
  int w = 0, h = 0;
  atlas->GetTexDataAsAlpha8(&px, &w, &h);
  padGlyphQuads(atlas, px, w, h);
  if (!mono.empty() && out.Mono != out.UI) {
    // Sizes given to the monospace font are em sizes, and its cell is the
    // face's own advance (the builder rounds advances up to whole pixels).
    const faceMetrics m = metricsOf(mono);
    if (const ImFontGlyph* g = out.Mono->FindGlyphNoFallback('M')) {
      const float hinted = g->AdvanceX, exact = m.advanceMPerEm * kMonoEm;
      for (auto& glyph : out.Mono->Glyphs) {
        if (std::abs(glyph.AdvanceX - hinted) < 0.01f) glyph.AdvanceX = exact;
      }
    }
    out.Mono->FontSize = kMonoEm;
    out.Mono->BuildLookupTable();
  }
  // The faces' bytes go with `files`; the atlas must never be rebuilt from
  // them (each change of glyphs builds a new atlas).
  atlas->ClearInputData();
  out.atlas = atlas;
  if (icons) {
    rasterizeIcons(out);
    const int n = out.logoSize;
    auto logo = theme::CachedRaster("logo-" + std::to_string(n), LogoSVG(), n, n,
                                    [n] { return theme::RasterizeSVG(LogoSVG(), n, n); });
    if (logo) out.logoPixels = std::move(*logo);
  }
  return out;
}

}  // namespace workspace
