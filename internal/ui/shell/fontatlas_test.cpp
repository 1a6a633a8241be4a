#include "internal/ui/shell/fontatlas.h"

#include <cmath>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <tuple>

#include <gtest/gtest.h>
#include <imgui.h>
#include <imgui_internal.h>

#include "internal/ui/kit/frame.h"
#include "internal/ui/theme/glyphs.h"
#include "internal/ui/workspace/controller.h"
#include "tests/support/tempdir.h"

namespace workspace {
namespace {

const char* kJetBrains = "/usr/share/fonts/truetype/jetbrains-mono/JetBrainsMono-Regular.ttf";

struct Atlas {
  FontAtlasBuild b;
  explicit Atlas(bool full) : b(buildFontAtlas(full, false)) {}
  ~Atlas() { IM_DELETE(b.atlas); }
};

// Sizes given to the monospace font are em sizes: JetBrains Mono's cell is
// 0.6 em, 7.5 px at the terminal's default 12.5.
TEST(FontAtlas, MonospaceSizesAreEmSizes) {
  if (!std::filesystem::exists(kJetBrains)) GTEST_SKIP() << "JetBrains Mono is not installed (scripts/setup)";
  RegisterFonts();
  Atlas a(false);
  ASSERT_NE(a.b.Mono, nullptr);
  EXPECT_FLOAT_EQ(a.b.Mono->FontSize, kMonoEm);
  EXPECT_NEAR(a.b.Mono->CalcTextSizeA(12.5f, FLT_MAX, 0, "M").x, 7.5f, 0.01f);
  EXPECT_NEAR(a.b.Mono->CalcTextSizeA(25, FLT_MAX, 0, "ls -la").x, 6 * 15.0f, 0.05f);
  // The hyphen has ink at the chips' 11 px.
  const ImFontGlyph* dash = a.b.Mono->FindGlyphNoFallback('-');
  ASSERT_NE(dash, nullptr);
  EXPECT_TRUE(dash->Visible);
  EXPECT_GE((dash->X1 - dash->X0) * 11 / kMonoEm, 3.0f);
  // Its quad keeps a clear texel above and below the stroke, so drawn at
  // 11.5 px it is still taller than a pixel (a one-texel stroke alone would
  // shrink below a pixel and could miss every pixel centre).
  EXPECT_GE((dash->Y1 - dash->Y0) * 11.5f / kMonoEm, 2.0f);
  unsigned char* px = nullptr;
  int w = 0, h = 0;
  a.b.atlas->GetTexDataAsAlpha8(&px, &w, &h);
  ASSERT_NE(px, nullptr);
  const int top = int(std::lround(dash->V0 * h)), bottom = int(std::lround(dash->V1 * h)) - 1;
  for (int x = int(std::lround(dash->U0 * w)); x < int(std::lround(dash->U1 * w)); x++) {
    EXPECT_EQ(px[std::size_t(top) * w + x], 0) << "x " << x;
    EXPECT_EQ(px[std::size_t(bottom) * w + x], 0) << "x " << x;
  }
  // Filtering at a quad's edge reads the texels just outside it: for every
  // glyph of every face they are clear, never a neighbour's ink.
  auto clear = [&](int x, int y) { return x < 0 || y < 0 || x >= w || y >= h || px[std::size_t(y) * w + x] == 0; };
  int inked = 0;
  for (ImFont* font : a.b.atlas->Fonts) {
    for (const ImFontGlyph& g : font->Glyphs) {
      if (!g.Visible) continue;
      const int x0 = int(std::lround(g.U0 * w)) - 1, x1 = int(std::lround(g.U1 * w));
      const int y0 = int(std::lround(g.V0 * h)) - 1, y1 = int(std::lround(g.V1 * h));
      bool ok = true;
      for (int x = x0; x <= x1; x++) ok = ok && clear(x, y0) && clear(x, y1);
      for (int y = y0; y <= y1; y++) ok = ok && clear(x0, y) && clear(x1, y);
      if (!ok) inked++;
    }
  }
  EXPECT_EQ(inked, 0);
}

// Greek, Cyrillic and symbols come from the fallback faces; a character
// asked for later (a rare CJK one) is in the next atlas.
TEST(FontAtlas, FallbackFacesAndCharactersAskedFor) {
  RegisterFonts();
  Atlas first(false);
  ASSERT_NE(first.b.Mono, nullptr);
  // The first atlas holds what a first frame draws (Latin, the interface's
  // own characters); other alphabets and the symbol blocks come with the
  // full one.
  EXPECT_NE(first.b.Mono->FindGlyphNoFallback('A'), nullptr);
  EXPECT_NE(first.b.UI->FindGlyphNoFallback(0x4E3B), nullptr);  // 主, an interface character
  for (ImWchar cp : {ImWchar(0x03B1), ImWchar(0x041F), ImWchar(0x28FF)}) {
    EXPECT_EQ(first.b.Mono->FindGlyphNoFallback(cp), nullptr) << std::hex << cp;
  }
  {
    Atlas full(true);
    for (ImWchar cp : {ImWchar(0x03B1), ImWchar(0x041F), ImWchar(0x2713), ImWchar(0x28FF)}) {
      EXPECT_NE(full.b.Mono->FindGlyphNoFallback(cp), nullptr) << std::hex << cp;
    }
    for (ImWchar cp : {ImWchar(0x03B1), ImWchar(0x041F)}) EXPECT_NE(full.b.UI->FindGlyphNoFallback(cp), nullptr);
  }
  const ImWchar rare = 0x946B;  // 鑫, outside the common simplified set
  EXPECT_EQ(first.b.UI->FindGlyphNoFallback(rare), nullptr);
  theme::GlyphWants::Shared().WantMissing(first.b.UI, "鑫淼犇 機房 測試 東京 ✓");
  EXPECT_TRUE(theme::GlyphWants::Shared().HasNew());
  (void)theme::GlyphWants::Shared().TakeNew();
  Atlas next(true);
  for (ImWchar cp :
       {rare, ImWchar(0x6DFC), ImWchar(0x7287), ImWchar(0x6A5F), ImWchar(0x6E2C), ImWchar(0x6771), ImWchar(0x2713)}) {
    EXPECT_NE(next.b.UI->FindGlyphNoFallback(cp), nullptr) << std::hex << cp;
  }
  // A character asked for after that reaches the atlas built after it too
  // (each build has ranges of its own).
  const ImWchar later = 0x9F98;  // 龘, rarer still
  ASSERT_EQ(next.b.UI->FindGlyphNoFallback(later), nullptr);
  {
    theme::GlyphWants::Shared().WantMissing(next.b.UI, "龘");
    (void)theme::GlyphWants::Shared().TakeNew();
  }
  Atlas third(true);
  EXPECT_NE(third.b.UI->FindGlyphNoFallback(later), nullptr);
  EXPECT_NE(third.b.UI->FindGlyphNoFallback(rare), nullptr);
  EXPECT_NE(third.b.Mono->FindGlyphNoFallback(rare), nullptr);
  // Asked once: a character no face has does not ask again.
  theme::GlyphWants::Shared().Want(0xE7FF);
  (void)theme::GlyphWants::Shared().TakeNew();
  theme::GlyphWants::Shared().Want(0xE7FF);
  EXPECT_FALSE(theme::GlyphWants::Shared().HasNew());
  // Kana and Hangul asked for by monospace text reach the monospace face, so
  // a snippet line holding them keeps its face once the atlas has them.
  const ImWchar kanaHangul[] = {0x30C7, 0x30D7, 0x3053, 0xBC30, 0xD3EC};  // デプこ 배포
  for (ImWchar cp : kanaHangul) ASSERT_EQ(third.b.Mono->FindGlyphNoFallback(cp), nullptr) << std::hex << cp;
  theme::GlyphWants::Shared().WantMissing(third.b.Mono, "デプロイこんにちは 배포 완료");
  (void)theme::GlyphWants::Shared().TakeNew();
  {
    Atlas fourth(true);
    for (ImWchar cp : kanaHangul) EXPECT_NE(fourth.b.Mono->FindGlyphNoFallback(cp), nullptr) << std::hex << cp;
  }
  // Box drawing and blocks are in both faces of the full atlas, so a
  // snippet or file name holding them keeps its face.
  for (ImWchar cp : {ImWchar(0x2500), ImWchar(0x2554), ImWchar(0x2588), ImWchar(0x259F)}) {
    EXPECT_NE(third.b.UI->FindGlyphNoFallback(cp), nullptr) << std::hex << cp;
    EXPECT_NE(third.b.Mono->FindGlyphNoFallback(cp), nullptr) << std::hex << cp;
  }
}

// Interface text sizes are em sizes, as for the monospace face: an ideograph
// is one em wide. Small text whose characters the small face holds is drawn
// from that face near the size it was rasterised at; text with a character
// only the large face holds, and larger text, use the large face.
TEST(FontAtlas, InterfaceSizesAreEmSizesAndSmallTextHasItsOwnFace) {
  RegisterFonts();
  Atlas a(true);
  ASSERT_NE(a.b.UI, nullptr);
  ASSERT_NE(a.b.UISmall, nullptr);
  FrameAssets assets;
  assets.UI = a.b.UI;
  assets.UISmall = a.b.UISmall;
  assets.UIEm = a.b.UIEm;
  assets.Mono = a.b.Mono;
  Frame f;
  f.Assets = &assets;
  EXPECT_GT(a.b.UIEm, 1.0f);
  for (float size : {11.0f, 12.0f, 16.0f, 20.0f}) EXPECT_NEAR(f.Measure("中", size).x, size, 0.6f) << size;

  const auto small = f.FaceFor("名称", 11, false);
  EXPECT_EQ(small.font, a.b.UISmall);
  EXPECT_NEAR(small.px / small.font->FontSize, 1.0f, 0.1f);
  EXPECT_EQ(f.FaceFor("名称", 14, false).font, a.b.UI);
  EXPECT_EQ(f.FaceFor("ls -la", 11, true).font, a.b.Mono);

  ImWchar onlyLarge = 0;
  for (const ImFontGlyph& g : a.b.UI->Glyphs) {
    if (g.Codepoint >= 0x4E00 && a.b.UISmall->FindGlyphNoFallback(ImWchar(g.Codepoint)) == nullptr) {
      onlyLarge = ImWchar(g.Codepoint);
      break;
    }
  }
  ASSERT_NE(onlyLarge, 0);
  char utf8[8] = {};
  ImTextStrToUtf8(utf8, sizeof utf8, &onlyLarge, &onlyLarge + 1);
  EXPECT_EQ(f.FaceFor(std::string("名称") + utf8, 11, false).font, a.b.UI);
}


// An environment variable set for one scope.
struct ScopedEnv {
  std::string name;
  std::optional<std::string> was;
  ScopedEnv(const char* n, const char* value) : name(n) {
    if (const char* v = std::getenv(n)) was = v;
    if (value)
      ::setenv(n, value, 1);
    else
      ::unsetenv(n);
  }
  ~ScopedEnv() {
    if (was)
      ::setenv(name.c_str(), was->c_str(), 1);
    else
      ::unsetenv(name.c_str());
  }
};

// Everything a frame reads of an atlas is the same in both.
void expectSameAtlas(const FontAtlasBuild& a, const FontAtlasBuild& b) {
  unsigned char *pa = nullptr, *pb = nullptr;
  int wa = 0, ha = 0, wb = 0, hb = 0;
  a.atlas->GetTexDataAsAlpha8(&pa, &wa, &ha);
  b.atlas->GetTexDataAsAlpha8(&pb, &wb, &hb);
  ASSERT_EQ(wa, wb);
  ASSERT_EQ(ha, hb);
  EXPECT_EQ(std::memcmp(pa, pb, std::size_t(wa) * std::size_t(ha)), 0) << "the pixels differ";
  EXPECT_EQ(a.atlas->TexUvWhitePixel.x, b.atlas->TexUvWhitePixel.x);
  EXPECT_EQ(a.atlas->TexUvWhitePixel.y, b.atlas->TexUvWhitePixel.y);
  EXPECT_EQ(std::memcmp(a.atlas->TexUvLines, b.atlas->TexUvLines, sizeof a.atlas->TexUvLines), 0);
  EXPECT_EQ(a.UIEm, b.UIEm);
  EXPECT_EQ(a.monoOffsetY, b.monoOffsetY);
  const ImFont* fa[] = {a.UI, a.UISmall, a.Mono};
  const ImFont* fb[] = {b.UI, b.UISmall, b.Mono};
  for (int i = 0; i < 3; i++) {
    SCOPED_TRACE("font " + std::to_string(i));
    ASSERT_TRUE(fa[i] && fb[i]);
    EXPECT_EQ(fa[i]->FontSize, fb[i]->FontSize);
    EXPECT_EQ(fa[i]->Ascent, fb[i]->Ascent);
    EXPECT_EQ(fa[i]->Descent, fb[i]->Descent);
    EXPECT_EQ(fa[i]->FallbackChar, fb[i]->FallbackChar);
    EXPECT_EQ(fa[i]->EllipsisChar, fb[i]->EllipsisChar);
    EXPECT_EQ(fa[i]->FallbackAdvanceX, fb[i]->FallbackAdvanceX);
    ASSERT_EQ(fa[i]->Glyphs.Size, fb[i]->Glyphs.Size);
    EXPECT_EQ(std::memcmp(fa[i]->Glyphs.Data, fb[i]->Glyphs.Data, std::size_t(fa[i]->Glyphs.Size) * sizeof(ImFontGlyph)), 0);
    ASSERT_EQ(fa[i]->IndexLookup.Size, fb[i]->IndexLookup.Size);
    EXPECT_EQ(std::memcmp(fa[i]->IndexLookup.Data, fb[i]->IndexLookup.Data, std::size_t(fa[i]->IndexLookup.Size) * sizeof(ImWchar)), 0);
    ASSERT_EQ(fa[i]->IndexAdvanceX.Size, fb[i]->IndexAdvanceX.Size);
    EXPECT_EQ(std::memcmp(fa[i]->IndexAdvanceX.Data, fb[i]->IndexAdvanceX.Data, std::size_t(fa[i]->IndexAdvanceX.Size) * sizeof(float)), 0);
    const char* text = "ls -la 主机 αβ ─│ …";
    EXPECT_EQ(fa[i]->CalcTextSizeA(14, FLT_MAX, 0, text).x, fb[i]->CalcTextSizeA(14, FLT_MAX, 0, text).x);
  }
}

std::vector<std::filesystem::path> keptAtlases(const std::filesystem::path& dir) {
  std::vector<std::filesystem::path> out;
  std::error_code ec;
  for (const auto& e : std::filesystem::directory_iterator(dir / "velmora", ec)) {
    if (e.path().filename().string().starts_with("atlas-")) out.push_back(e.path());
  }
  return out;
}

// The full atlas is kept between starts: the one read back is the one that
// was built, and a kept file that does not read whole is built again.
TEST(FontAtlas, AKeptAtlasIsTheOneBuiltAndABrokenOneIsBuiltAgain) {
  RegisterFonts();
  testsupport::TempDir cache("velmora-atlas-cache");
  ScopedEnv home("XDG_CACHE_HOME", cache.path().c_str());
  std::optional<Atlas> fresh;
  {
    ScopedEnv off("VELMORA_NO_RASTER_CACHE", "1");
    fresh.emplace(true);
  }
  ASSERT_TRUE(keptAtlases(cache.path()).empty());
  ScopedEnv on("VELMORA_NO_RASTER_CACHE", nullptr);
  {
    Atlas built(true);  // builds and keeps it
    expectSameAtlas(fresh->b, built.b);
  }
  const auto kept = keptAtlases(cache.path());
  ASSERT_EQ(kept.size(), 1u);
  const std::uintmax_t size = std::filesystem::file_size(kept[0]);
  {
    Atlas read(true);
    expectSameAtlas(fresh->b, read.b);
  }
  // The last texel of the atlas is the file's last byte: a mark put there
  // shows that the atlas was read, not built.
  {
    std::fstream f(kept[0], std::ios::in | std::ios::out | std::ios::binary);
    f.seekp(std::streamoff(size - 1));
    f.put(char(0x5A));
  }
  {
    Atlas read(true);
    unsigned char* px = nullptr;
    int w = 0, h = 0;
    read.b.atlas->GetTexDataAsAlpha8(&px, &w, &h);
    EXPECT_EQ(px[std::size_t(w) * std::size_t(h) - 1], 0x5A) << "the kept atlas was not read";
  }
  // Cut short, or garbage: built afresh, and kept whole again.
  for (const char* damage : {"short", "garbage"}) {
    SCOPED_TRACE(damage);
    if (std::string(damage) == "short") {
      std::filesystem::resize_file(kept[0], size / 2);
    } else {
      std::ofstream(kept[0], std::ios::binary | std::ios::trunc) << "VMATLAS1\xff\xff\xff\xff";
    }
    Atlas again(true);
    expectSameAtlas(fresh->b, again.b);
    EXPECT_EQ(std::filesystem::file_size(kept[0]), size);
  }
}

// A start's first atlas is the full one kept by an earlier start, for that
// start's fonts and the characters its text asked for: the first frame has
// them all, and no atlas is built after it. Without a kept atlas (or with a
// record that does not read) it is the quick first atlas.
TEST(FontAtlas, AStartTakesTheFullAtlasKeptForTheLastFontsAndCharacters) {
  RegisterFonts();
  testsupport::TempDir cache("velmora-atlas-start");
  ScopedEnv home("XDG_CACHE_HOME", cache.path().c_str());
  ScopedEnv on("VELMORA_NO_RASTER_CACHE", nullptr);
  const std::filesystem::path record = cache.path() / "velmora" / "last-atlas-inputs";
  auto startAtlas = [] {
    FontAtlasBuild b = buildStartAtlas();
    const bool full = b.full;
    const bool rare = b.UI != nullptr && b.UI->FindGlyphNoFallback(0x9A6B) != nullptr;  // 驫
    const std::string mono = b.monoStack;
    IM_DELETE(b.atlas);
    return std::tuple{full, rare, mono};
  };
  EXPECT_FALSE(std::get<0>(startAtlas())) << "nothing kept yet";

  theme::GlyphWants::Shared().Want(0x9A6B);
  (void)theme::GlyphWants::Shared().TakeNew();
  const std::string mono = std::string(theme::kTerminalStack);
  {
    FontAtlasBuild full = buildFontAtlas(true, false, std::string(theme::kDefaultUIStack), mono);
    IM_DELETE(full.atlas);
  }
  ASSERT_TRUE(std::filesystem::exists(record));
  const auto [full, rare, stack] = startAtlas();
  EXPECT_TRUE(full);
  EXPECT_TRUE(rare);
  EXPECT_EQ(stack, mono);
  EXPECT_FALSE(theme::GlyphWants::Shared().HasNew()) << "characters taken back are not asked for again";

  // A record that does not read, or one whose atlas is gone: the first atlas.
  std::ofstream(record, std::ios::binary | std::ios::trunc) << "sans\nmono\n\xff\xfe\n";
  EXPECT_FALSE(std::get<0>(startAtlas()));
  {
    FontAtlasBuild again = buildFontAtlas(true, false, std::string(theme::kDefaultUIStack), mono);
    IM_DELETE(again.atlas);
  }
  EXPECT_TRUE(std::get<0>(startAtlas()));
  for (const auto& f : keptAtlases(cache.path())) {
    if (f.extension() == ".bin") std::filesystem::remove(f);
  }
  EXPECT_FALSE(std::get<0>(startAtlas()));
}

}  // namespace
}  // namespace workspace
