#include "internal/ui/shell/fontatlas.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <deque>
#include <filesystem>
#include <fstream>
#include <limits>
#include <mutex>
#include <optional>
#include <string>
#include <type_traits>

#include <imgui_freetype.h>

#include <ft2build.h>
#include FT_FREETYPE_H
#include FT_ADVANCES_H
#include <fontconfig/fontconfig.h>

#include "internal/core/atomicfile.h"
#include "internal/core/strings.h"
#include "internal/ui/shell/app.h"
#include "internal/ui/shell/appassets.h"
#include "internal/ui/theme/fonts.h"
#include "internal/ui/theme/glyphs.h"
#include "internal/ui/theme/icons.h"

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

// ---- the atlas kept between starts ----------------------------------------
//
// Rasterising the full atlas (the common Chinese set in two faces) is most of
// the desktop's start-up work. A built atlas is kept in the user's cache
// folder: its pixels, every font's glyphs and metrics. It is taken again only
// for exactly the same input: the same face files (path, size, time, inode),
// sizes, characters, toolkit and FreeType; anything else builds afresh.

constexpr char kAtlasMagic[8] = {'V', 'M', 'A', 'T', 'L', 'A', 'S', '1'};
constexpr std::size_t kMaxAtlasFile = std::size_t(256) << 20;
constexpr int kKeptAtlases = 6;

void appendRanges(std::string& key, const ImWchar* r) {
  for (; r != nullptr && *r != 0; r++) key += std::to_string(unsigned(*r)) + ",";
  key += "\n";
}

// What the atlas is built from, as text; empty when a face file cannot be
// looked at (no cache then).
std::string atlasKey(bool full, const std::vector<std::string>& uiFaces, const std::vector<std::string>& monoFaces,
                     const ImWchar* uiRanges, const ImWchar* smallRanges, const ImWchar* monoRanges) {
  char head[256];
  std::snprintf(head, sizeof head, "atlas 1 imgui %d glyph %zu font %zu freetype %d.%d.%d full %d ui %a small %a mono %a\n",
                IMGUI_VERSION_NUM, sizeof(ImFontGlyph), sizeof(ImFont), FREETYPE_MAJOR, FREETYPE_MINOR, FREETYPE_PATCH,
                full ? 1 : 0, double(kUIPx), double(kSmallUIPx), double(kMonoEm));
  std::string key = head;
  for (const auto* faces : {&uiFaces, &monoFaces}) {
    for (const auto& path : *faces) {
      struct stat st {};
      if (::stat(path.c_str(), &st) != 0) return {};
      key += path + " " + std::to_string(st.st_size) + " " + std::to_string(st.st_mtim.tv_sec) + "." +
             std::to_string(st.st_mtim.tv_nsec) + " " + std::to_string(st.st_ino) + "\n";
    }
    key += "--\n";
  }
  appendRanges(key, uiRanges);
  appendRanges(key, smallRanges);
  appendRanges(key, monoRanges);
  return key;
}

std::string atlasFile(const std::string& dir, const std::string& key) {
  char name[48];
  std::snprintf(name, sizeof name, "/atlas-%016llx.bin", static_cast<unsigned long long>(theme::Fnv1a(key)));
  return dir + name;
}

// The whole of a file of at most `max` bytes; empty when it is missing,
// empty, larger or does not read whole.
std::string readWhole(const std::string& path, std::size_t max) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return {};
  in.seekg(0, std::ios::end);
  const auto size = in.tellg();
  if (size <= 0 || std::size_t(size) > max) return {};
  std::string data(std::size_t(size), '\0');
  in.seekg(0);
  if (!in.read(data.data(), std::streamsize(data.size()))) return {};
  return data;
}

template <typename T>
void put(std::string& out, const T& v) {
  static_assert(std::is_trivially_copyable_v<T>);
  out.append(reinterpret_cast<const char*>(&v), sizeof v);
}

struct reader {
  std::string_view in;
  bool ok = true;
  template <typename T>
  T get() {
    static_assert(std::is_trivially_copyable_v<T>);
    T v{};
    if (!ok || in.size() < sizeof v) {
      ok = false;
      return v;
    }
    std::memcpy(&v, in.data(), sizeof v);
    in.remove_prefix(sizeof v);
    return v;
  }
  std::string_view bytes(std::size_t n) {
    if (!ok || in.size() < n) {
      ok = false;
      return {};
    }
    std::string_view b = in.substr(0, n);
    in.remove_prefix(n);
    return b;
  }
};

// Keeps the most recently used few: characters asked for change the key
// (a start may build the first atlas and two full ones as text brings new
// characters), and each atlas is megabytes.
void pruneAtlases(const std::string& dir) {
  std::vector<std::pair<std::filesystem::file_time_type, std::filesystem::path>> found;
  std::error_code ec;
  for (const auto& e : std::filesystem::directory_iterator(dir, ec)) {
    const std::string name = e.path().filename().string();
    if (!name.starts_with("atlas-") || !name.ends_with(".bin")) continue;
    const auto t = e.last_write_time(ec);
    if (!ec) found.emplace_back(t, e.path());
  }
  if (int(found.size()) <= kKeptAtlases) return;
  std::sort(found.begin(), found.end(), [](const auto& a, const auto& b) { return a.first > b.first; });
  for (std::size_t i = kKeptAtlases; i < found.size(); i++) std::filesystem::remove(found[i].second, ec);
}

// Stores the finished atlas of `b` (its fonts UI, UISmall, Mono in that
// order); best effort.
void saveAtlas(const std::string& dir, const std::string& key, const FontAtlasBuild& b) {
  ImFontAtlas* atlas = b.atlas;
  if (atlas->TexPixelsAlpha8 == nullptr || atlas->Fonts.Size != 3) return;
  if (atlas->Fonts[0] != b.UI || atlas->Fonts[1] != b.UISmall || atlas->Fonts[2] != b.Mono) return;
  std::string out;
  const std::size_t texels = std::size_t(atlas->TexWidth) * std::size_t(atlas->TexHeight);
  out.reserve(texels + 1024 + key.size());
  out.append(kAtlasMagic, sizeof kAtlasMagic);
  put(out, std::uint32_t(key.size()));
  out += key;
  put(out, b.UIEm);
  put(out, b.monoOffsetY);
  put(out, atlas->Flags);
  put(out, atlas->TexWidth);
  put(out, atlas->TexHeight);
  put(out, atlas->TexUvScale);
  put(out, atlas->TexUvWhitePixel);
  for (const ImVec4& uv : atlas->TexUvLines) put(out, uv);
  put(out, atlas->PackIdMouseCursors);
  put(out, atlas->PackIdLines);
  put(out, std::int32_t(atlas->CustomRects.Size));
  for (const ImFontAtlasCustomRect& r : atlas->CustomRects) {
    ImFontAtlasCustomRect copy = r;
    copy.Font = nullptr;  // no custom glyphs here
    put(out, copy);
  }
  for (const ImFont* f : atlas->Fonts) {
    put(out, f->FontSize);
    put(out, f->Scale);
    put(out, f->Ascent);
    put(out, f->Descent);
    put(out, f->FallbackChar);
    put(out, f->EllipsisChar);
    put(out, f->MetricsTotalSurface);
    put(out, std::int32_t(f->Glyphs.Size));
    out.append(reinterpret_cast<const char*>(f->Glyphs.Data), std::size_t(f->Glyphs.Size) * sizeof(ImFontGlyph));
  }
  out.append(reinterpret_cast<const char*>(atlas->TexPixelsAlpha8), texels);
  if (!theme::MakeRasterCacheDir(dir)) return;
  if (core::WriteFileAtomic(atlasFile(dir, key), out)) pruneAtlases(dir);
}

// Fills `out` from the atlas stored for `key` into a fresh atlas; false (and
// `out` untouched) when there is none or it does not read whole.
bool loadAtlas(const std::string& dir, const std::string& key, ImFontAtlas* atlas, FontAtlasBuild& out) {
  const std::string file = atlasFile(dir, key);
  const std::string data = readWhole(file, kMaxAtlasFile);
  if (data.empty()) return false;
  reader r{data};
  if (r.bytes(sizeof kAtlasMagic) != std::string_view(kAtlasMagic, sizeof kAtlasMagic)) return false;
  const auto keyLen = r.get<std::uint32_t>();
  if (r.bytes(keyLen) != key || !r.ok) return false;
  const auto uiEm = r.get<float>();
  const auto monoOffsetY = r.get<float>();
  const auto flags = r.get<ImFontAtlasFlags>();
  const auto w = r.get<int>(), h = r.get<int>();
  const auto uvScale = r.get<ImVec2>(), white = r.get<ImVec2>();
  ImVec4 lines[IM_DRAWLIST_TEX_LINES_WIDTH_MAX + 1];
  for (ImVec4& uv : lines) uv = r.get<ImVec4>();
  const auto packCursors = r.get<int>(), packLines = r.get<int>();
  const auto rects = r.get<std::int32_t>();
  if (!r.ok || w <= 0 || h <= 0 || w > 16384 || h > 16384 || rects < 0 || rects > 4096) return false;
  std::vector<ImFontAtlasCustomRect> customRects(static_cast<std::size_t>(rects));
  for (auto& rect : customRects) rect = r.get<ImFontAtlasCustomRect>();
  struct fontData {
    float size, scale, ascent, descent;
    ImWchar fallback, ellipsis;
    int surface;
    std::string_view glyphs;
  };
  fontData fonts[3];
  for (fontData& f : fonts) {
    f.size = r.get<float>();
    f.scale = r.get<float>();
    f.ascent = r.get<float>();
    f.descent = r.get<float>();
    f.fallback = r.get<ImWchar>();
    f.ellipsis = r.get<ImWchar>();
    f.surface = r.get<int>();
    const auto n = r.get<std::int32_t>();
    if (!r.ok || n <= 0 || n >= 0xFFFF) return false;
    f.glyphs = r.bytes(std::size_t(n) * sizeof(ImFontGlyph));
  }
  const std::string_view pixels = r.bytes(std::size_t(w) * std::size_t(h));
  if (!r.ok || !r.in.empty()) return false;

  atlas->Flags = flags;
  atlas->TexWidth = w;
  atlas->TexHeight = h;
  atlas->TexUvScale = uvScale;
  atlas->TexUvWhitePixel = white;
  std::copy(std::begin(lines), std::end(lines), std::begin(atlas->TexUvLines));
  atlas->PackIdMouseCursors = packCursors;
  atlas->PackIdLines = packLines;
  atlas->CustomRects.resize(rects);
  if (rects > 0) std::memcpy(atlas->CustomRects.Data, customRects.data(), customRects.size() * sizeof(ImFontAtlasCustomRect));
  atlas->TexPixelsAlpha8 = static_cast<unsigned char*>(IM_ALLOC(pixels.size()));
  std::memcpy(atlas->TexPixelsAlpha8, pixels.data(), pixels.size());
  for (const fontData& f : fonts) {
    ImFont* font = IM_NEW(ImFont)();
    font->ContainerAtlas = atlas;
    font->FontSize = f.size;
    font->Scale = f.scale;
    font->Ascent = f.ascent;
    font->Descent = f.descent;
    font->FallbackChar = f.fallback;
    font->EllipsisChar = f.ellipsis;
    font->MetricsTotalSurface = f.surface;
    font->Glyphs.resize(int(f.glyphs.size() / sizeof(ImFontGlyph)));
    std::memcpy(font->Glyphs.Data, f.glyphs.data(), f.glyphs.size());
    font->BuildLookupTable();
    atlas->Fonts.push_back(font);
  }
  atlas->TexReady = true;
  out.UI = atlas->Fonts[0];
  out.UISmall = atlas->Fonts[1];
  out.Mono = atlas->Fonts[2];
  out.UIEm = uiEm;
  out.monoOffsetY = monoOffsetY;
  // Recently used: kept when older ones are pruned.
  ::utimensat(AT_FDCWD, file.c_str(), nullptr, 0);
  return true;
}

// What the last full atlas was built for is kept beside the atlases: its
// font stacks and the characters text asked for beyond its own ranges. A
// start builds its first atlas for the same (the full one kept for them, when
// there is one), so the first frame has every character it had last time,
// instead of a new atlas (and a redraw of the whole window) each time a
// label shows one the first atlas lacks. The file holds the two stacks and the
// characters as UTF-8, a line each; a larger set of characters is not kept.
constexpr std::size_t kMaxKeptWants = 2048;
constexpr std::size_t kMaxKeptFile = kMaxKeptWants * 3 + 4096;

struct keptInputs {
  std::string uiStack, monoStack;
  std::vector<char32_t> wanted;
};

std::string keptFile(const std::string& dir) { return dir + "/last-atlas-inputs"; }

std::string keptText(const std::string& uiStack, const std::string& monoStack, const std::vector<char32_t>& wanted) {
  std::string text = uiStack + "\n" + monoStack + "\n";
  for (char32_t cp : wanted) {
    // ASCII is in every atlas.
    if (cp >= 0x80 && cp <= 0xFFFF && (cp < 0xD800 || cp > 0xDFFF)) core::AppendUTF8(text, cp);
  }
  return text + "\n";
}

// Nothing when the file is missing or is not such a record.
std::optional<keptInputs> readKept(const std::string& dir) {
  const std::string text = readWhole(keptFile(dir), kMaxKeptFile);
  const std::size_t a = text.find('\n');
  const std::size_t b = a == std::string::npos ? a : text.find('\n', a + 1);
  if (b == std::string::npos || text.back() != '\n' || text.find('\n', b + 1) != text.size() - 1) return std::nullopt;
  keptInputs k{text.substr(0, a), text.substr(a + 1, b - a - 1), {}};
  const std::string_view chars = std::string_view(text).substr(b + 1, text.size() - b - 2);
  for (std::size_t i = 0; i < chars.size();) {
    std::size_t len = 0;
    const char32_t cp = core::DecodeUTF8At(chars, i, &len);
    if (len < 2 || cp > 0xFFFF) return std::nullopt;
    k.wanted.push_back(cp);
    i += len;
  }
  if (k.uiStack.empty() || k.monoStack.empty() || k.wanted.size() > kMaxKeptWants) return std::nullopt;
  return k;
}

void keepInputs(const std::string& dir, const std::string& uiStack, const std::string& monoStack,
                const std::vector<char32_t>& wanted) {
  if (dir.empty() || wanted.size() > kMaxKeptWants || uiStack.find('\n') != std::string::npos ||
      monoStack.find('\n') != std::string::npos) {
    return;
  }
  const std::string text = keptText(uiStack, monoStack, wanted);
  if (readWhole(keptFile(dir), kMaxKeptFile) == text) return;
  // Best effort, as the atlases.
  if (theme::MakeRasterCacheDir(dir)) (void)core::WriteFileAtomic(keptFile(dir), text);
}

}  // namespace

FontFaceRef FindFaceHolding(const char* pattern, char32_t cp) { return fontconfigFace(pattern, cp, true); }

FontAtlasBuild buildFontAtlas(bool full, bool icons, std::string uiStack, std::string monoStack, bool keptOnly) {
  FontAtlasBuild out;
  out.full = full;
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
  // Small text: the first atlas's characters only (the full Chinese set
  // stays in the large face, where text with other characters is drawn).
  const ImWchar* smallRanges = withWanted(glyphRanges(atlas, false));
  // Latin first; the full atlas adds punctuation, arrows, Greek, Cyrillic,
  // box drawing and the symbol blocks terminals use; anything else loads on
  // demand.
  static const ImWchar monoFirst[] = {0x0020, 0x024F, 0xFFFD, 0xFFFD, 0};
  static const ImWchar monoFull[] = {0x0020, 0x024F, 0x0370, 0x04FF, 0x2000, 0x23FF, 0x2460, 0x27BF,
                                     0x2800, 0x28FF, 0xE0A0, 0xE0D4, 0xFFFD, 0xFFFD, 0};
  const ImWchar* monoRanges = withWanted(full ? monoFull : monoFirst);
  const std::string cacheDir = uiFaces.empty() || mono.empty() ? std::string() : theme::RasterCacheDir();
  const std::string key =
      cacheDir.empty() ? std::string() : atlasKey(full, uiFaces, monoFaces, uiRanges, smallRanges, monoRanges);
  const bool cached = !key.empty() && loadAtlas(cacheDir, key, atlas, out);
  if (keptOnly && !cached) {
    IM_DELETE(atlas);
    return FontAtlasBuild{};
  }
  // A start that took the kept atlas read these inputs from the record.
  if (full && !keptOnly) keepInputs(cacheDir, uiStack, monoStack, wanted);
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
  if (!cached && !uiFaces.empty()) {
    // The interface face is rasterised at its ascender-to-descender height
    // kUIPx (the views scale em sizes by UIEm); the fallback faces are
    // matched to its em.
    out.UIEm = metricsOf(uiFaces.front()).heightPerEm;
    out.UI = addChain(uiFaces, kUIPx / out.UIEm, 0, uiRanges);
    out.UISmall = addChain(uiFaces, kSmallUIPx / out.UIEm, 0, smallRanges);
  }
  if (!cached && !mono.empty()) {
    // The font's size is its em (set below); glyphs are raised so that the
    // ascender-to-descender box is centred on the em box.
    const faceMetrics m = metricsOf(mono);
    const float offsetY = -kMonoEm * (m.heightPerEm - 1) / 2;
    out.Mono = addChain(monoFaces, kMonoEm, offsetY, monoRanges);
    out.monoOffsetY = offsetY;
  }
  out.atlas = atlas;
  if (!cached) {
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
    if (!key.empty()) saveAtlas(cacheDir, key, out);
  }
  if (icons) {
    rasterizeIcons(out);
    const int n = out.logoSize;
    auto logo = theme::CachedRaster("logo-" + std::to_string(n), LogoSVG(), n, n,
                                    [n] { return theme::RasterizeSVG(LogoSVG(), n, n); });
    if (logo) out.logoPixels = std::move(*logo);
  }
  return out;
}

FontAtlasBuild buildStartAtlas() {
  const std::string dir = theme::RasterCacheDir();
  if (auto kept = dir.empty() ? std::nullopt : readKept(dir)) {
    theme::GlyphWants::Shared().Restore(kept->wanted);
    FontAtlasBuild full = buildFontAtlas(true, true, kept->uiStack, kept->monoStack, true);
    if (full.atlas != nullptr) return full;
  }
  return buildFontAtlas(false, true);
}

}  // namespace workspace
