#include "internal/ui/shell/fontatlas.h"

#include <cmath>
#include <filesystem>

#include <gtest/gtest.h>
#include <imgui.h>
#include <imgui_internal.h>

#include "internal/ui/kit/frame.h"
#include "internal/ui/theme/glyphs.h"
#include "internal/ui/workspace/controller.h"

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

}  // namespace
}  // namespace workspace
