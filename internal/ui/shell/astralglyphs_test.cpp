#include "internal/ui/shell/astralglyphs.h"

#include <cstring>
#include <filesystem>
#include <map>

#include <gtest/gtest.h>
#include <imgui.h>

#include "internal/ui/kit/frame.h"
#include "internal/ui/kit/primitives.h"
#include "internal/ui/widgets/terminal/terminal.h"
#include "internal/ui/workspace/controller.h"
#include "tests/support/headless_ui.h"

namespace workspace {
namespace {

// The cache's page kept in memory: the texture the window would upload.
struct MemoryPage {
  int w = 0, h = 0;
  std::vector<std::uint8_t> rgba;
  int created = 0;
  AstralGlyphCache::TextureOps Ops() {
    AstralGlyphCache::TextureOps ops;
    ops.create = [this](int tw, int th) -> void* {
      w = tw;
      h = th;
      rgba.assign(std::size_t(tw) * th * 4, 0);
      created++;
      return this;
    };
    ops.update = [this](void*, int x, int y, int rw, int rh, const std::uint8_t* px) {
      for (int r = 0; r < rh; r++) {
        std::memcpy(&rgba[(std::size_t(y + r) * w + x) * 4], px + std::size_t(r) * rw * 4, std::size_t(rw) * 4);
      }
    };
    ops.destroy = [](void*) {};
    return ops;
  }
  // Whether the texels under a glyph's quad hold a colour other than grey.
  bool Coloured(const theme::AstralGlyph& g) const {
    for (int y = int(g.V0 * h); y < int(g.V1 * h); y++) {
      for (int x = int(g.U0 * w); x < int(g.U1 * w); x++) {
        const std::uint8_t* p = &rgba[(std::size_t(y) * w + x) * 4];
        if (p[3] > 128 && (p[0] != p[1] || p[1] != p[2])) return true;
      }
    }
    return false;
  }
};

struct Quad {
  ImVec2 min, max;
  ImU32 col;
};

// The quads drawn from `texture` into `dl`.
std::vector<Quad> quadsOf(const ImDrawList* dl, void* texture) {
  std::vector<Quad> out;
  for (const ImDrawCmd& cmd : dl->CmdBuffer) {
    if (cmd.TextureId != texture) continue;
    for (unsigned i = 0; i + 6 <= cmd.ElemCount; i += 6) {
      Quad q{ImVec2(FLT_MAX, FLT_MAX), ImVec2(-FLT_MAX, -FLT_MAX), 0};
      for (unsigned k = 0; k < 6; k++) {
        const ImDrawVert& v = dl->VtxBuffer[int(cmd.VtxOffset + dl->IdxBuffer[int(cmd.IdxOffset + i + k)])];
        q.min = ImVec2(std::min(q.min.x, v.pos.x), std::min(q.min.y, v.pos.y));
        q.max = ImVec2(std::max(q.max.x, v.pos.x), std::max(q.max.y, v.pos.y));
        q.col = v.col;
      }
      out.push_back(q);
    }
  }
  return out;
}

struct Fonts {
  FontAtlasBuild b;
  Fonts() {
    RegisterFonts();
    b = buildFontAtlas(false, false);
  }
  ~Fonts() { IM_DELETE(b.atlas); }
};

// The interface's text drawn through a cache whose page is kept in memory.
struct InterfaceText {
  Fonts fonts;
  MemoryPage page;
  AstralGlyphCache cache{page.Ops()};
  FrameAssets assets;
  testsupport::HeadlessUI ui;
  InterfaceText() {
    cache.SetFonts(fonts.b);
    assets.UI = fonts.b.UI;
    assets.UIEm = fonts.b.UIEm;
    assets.UISmall = fonts.b.UISmall;
    assets.Mono = fonts.b.Mono;
    assets.Astral = &cache;
    ui.frame.Assets = &assets;
  }
};

bool haveFaces() {
  return std::filesystem::exists("/usr/share/fonts/truetype/noto/NotoColorEmoji.ttf") &&
         std::filesystem::exists("/usr/share/fonts/opentype/noto/NotoSansCJK-Regular.ttc");
}

// A mathematical letter, an emoji and a CJK Extension B character between
// spaces: the interface's text measures them with the cache's advances,
// draws each as a quad of the cache's page where it measured it (the emoji
// in its own colours, the others tinted), and wraps and cuts by the same
// widths.
TEST(AstralGlyphs, InterfaceTextMeasuresAndDrawsFromTheCache) {
  if (!haveFaces()) GTEST_SKIP() << "the emoji and CJK faces are not installed (scripts/setup)";
  InterfaceText t;
  auto& [fonts, page, cache, assets, ui] = t;

  const std::string text = "\U0001D518 \U0001F680 \U0002000B";  // 𝔘 🚀 𠀋
  const float size = 13;
  ui.Frame([&](Frame& f) {
    cache.BeginFrame();
    const char32_t cps[] = {0x1D518, 0x1F680, 0x2000B};
    float expect = 0;
    std::vector<float> advances;
    for (char32_t cp : cps) {
      const theme::AstralGlyph& g = cache.Find(cp, size * f.Zoom, false);
      ASSERT_NE(g.Texture, nullptr) << "no face drew U+" << std::hex << std::uint32_t(cp);
      advances.push_back(g.Advance * size * f.Zoom / g.Em);
      expect += advances.back();
    }
    EXPECT_TRUE(cache.Find(0x1F680, size * f.Zoom, false).Colour);
    EXPECT_FALSE(cache.Find(0x1D518, size * f.Zoom, false).Colour);
    EXPECT_TRUE(page.Coloured(cache.Find(0x1F680, size * f.Zoom, false)));
    const float space = f.Measure(" ", size).x;
    expect += 2 * space;
    EXPECT_NEAR(f.Measure(text, size).x, expect, 0.01f);

    ImDrawList* dl = f.DL();
    const ImVec2 pos(40, 60);
    const theme::Color ink{200, 30, 40, 255};
    f.Text(pos, text, size, ink);
    const auto quads = quadsOf(dl, &page);
    ASSERT_EQ(quads.size(), 3u);
    float pen = pos.x;
    for (std::size_t i = 0; i < 3; i++) {
      // Each quad lies within the advance measured for it (a glyph's ink may
      // stand a pixel outside its advance).
      EXPECT_GE(quads[i].min.x, pen - 1.5f) << i;
      EXPECT_LE(quads[i].max.x, pen + advances[i] + 1.5f) << i;
      EXPECT_GT(quads[i].max.y, pos.y) << i;
      EXPECT_LT(quads[i].min.y, pos.y + f.Measure(text, size).y + 2) << i;
      pen += advances[i] + space;
    }
    EXPECT_EQ(quads[0].col, Col(ink));
    EXPECT_EQ(quads[1].col, IM_COL32(255, 255, 255, 255));

    // Wrapping and the ellipsis use the same widths.
    const float twoRockets = f.Measure("\U0001F680\U0001F680", size).x;
    const auto lines = wrapLines(f, "\U0001F680\U0001F680\U0001F680\U0001F680", size, twoRockets + 0.5f);
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_EQ(lines[0], "\U0001F680\U0001F680");
    const std::string cut = ellipsizeMiddle(f, text, size, f.Measure(text, size).x - 1);
    EXPECT_NE(cut, text);
    EXPECT_LE(f.Measure(cut, size).x, f.Measure(text, size).x - 1);
  });
  // Glyphs are kept: asked again, nothing is rasterised or made anew.
  const std::size_t held = cache.GlyphCount();
  ui.Frame([&](Frame& f) {
    cache.BeginFrame();
    f.Text(ImVec2(0, 0), text, size, theme::Color{0, 0, 0, 255});
  });
  EXPECT_EQ(cache.GlyphCount(), held);
  EXPECT_EQ(page.created, 1);
}

// Emoji of the Basic Multilingual Plane: shown as pictures (by default or
// with U+FE0F) they are colour quads of the cache with the cache's advance;
// with U+FE0E, alone when text by default, or without the Emoji property
// they stay the atlas's text, and the selector draws nothing and takes no
// room. Cutting with an ellipsis never parts a character from its selector.
TEST(AstralGlyphs, EmojiOfTheBasicPlaneAreColourPictures) {
  if (!haveFaces()) GTEST_SKIP() << "the emoji and CJK faces are not installed (scripts/setup)";
  InterfaceText t;
  auto& [fonts, page, cache, assets, ui] = t;

  struct Case {
    const char* text;
    const char* base;  // the character without its selector
    char32_t cp;
    bool picture;
  };
  const Case cases[] = {
      {"\xE2\x9C\x85", "\xE2\x9C\x85", 0x2705, true},                // ✅
      {"\xE2\xAD\x90", "\xE2\xAD\x90", 0x2B50, true},                // ⭐
      {"\xE2\x9D\xA4\xEF\xB8\x8F", "\xE2\x9D\xA4", 0x2764, true},     // ❤️
      {"\xE2\x9D\xA4", "\xE2\x9D\xA4", 0x2764, false},               // ❤
      {"\xE2\x9D\xA4\xEF\xB8\x8E", "\xE2\x9D\xA4", 0x2764, false},    // ❤︎
      {"\xE2\x86\x92", "\xE2\x86\x92", 0x2192, false},               // →
      {"\xE2\x86\x92\xEF\xB8\x8F", "\xE2\x86\x92", 0x2192, false},    // →️: no emoji
  };
  const float size = 13;
  const theme::Color ink{200, 30, 40, 255};
  for (const Case& c : cases) {
    ui.Frame([&](Frame& f) {
      cache.BeginFrame();
      const float em = size * f.Zoom;
      const std::string text = std::string("a") + c.text + "b";
      ImDrawList* dl = f.DL();
      const int vertices = dl->VtxBuffer.Size;
      f.Text(ImVec2(40, 60), text, size, ink);
      const auto quads = quadsOf(dl, &page);
      const auto [font, px] = f.FaceFor(text, size, false);
      const float ab = font->CalcTextSizeA(px, FLT_MAX, 0, "ab").x;
      if (c.picture) {
        const theme::AstralGlyph& g = cache.Find(c.cp, em, false, theme::Presentation::Emoji);
        ASSERT_NE(g.Texture, nullptr) << c.text;
        EXPECT_TRUE(g.Colour) << c.text;
        EXPECT_TRUE(page.Coloured(g)) << c.text;
        ASSERT_EQ(quads.size(), 1u) << c.text;
        EXPECT_EQ(quads[0].col, IM_COL32(255, 255, 255, 255)) << c.text;
        // The cache's advance, wider than the text face's glyph.
        const float adv = g.Advance * em / g.Em;
        EXPECT_GT(adv, font->CalcTextSizeA(px, FLT_MAX, 0, c.base).x) << c.text;
        EXPECT_NEAR(f.Measure(text, size).x, ab + adv, 0.01f) << c.text;
        EXPECT_GE(quads[0].min.x, 40 + font->CalcTextSizeA(px, FLT_MAX, 0, "a").x - 1.5f) << c.text;
      } else {
        EXPECT_TRUE(quads.empty()) << c.text;
        // The base character's text glyph, and nothing for a selector.
        const std::string plain = std::string("a") + c.base + "b";
        EXPECT_NEAR(f.Measure(text, size).x, font->CalcTextSizeA(px, FLT_MAX, 0, plain.c_str()).x, 0.01f) << c.text;
        const int drawn = dl->VtxBuffer.Size - vertices;
        f.Text(ImVec2(40, 90), plain, size, ink);
        EXPECT_EQ(drawn, dl->VtxBuffer.Size - vertices - drawn) << c.text;
      }
    });
  }
  ui.Frame([&](Frame& f) {
    cache.BeginFrame();
    const std::string hearts = "\xE2\x9C\x85\xE2\x9D\xA4\xEF\xB8\x8F\xE2\x9D\xA4\xEF\xB8\x8F\xE2\x9D\xA4\xEF\xB8\x8F\xE2\xAD\x90";
    const float whole = f.Measure(hearts, 13).x;
    for (float w = whole - 1; w > 30; w -= 5) {
      const std::string cut = ellipsizeMiddle(f, hearts, 13, w);
      EXPECT_LE(f.Measure(cut, 13).x, w);
      EXPECT_EQ(cut.find("\xE2\x9D\xA4\xE2\x80\xA6"), std::string::npos) << w;  // "❤…": parted
      EXPECT_EQ(cut.find("\xE2\x80\xA6\xEF\xB8\x8F"), std::string::npos) << w;  // "…️": parted
    }
    const float twoChecks = f.Measure("\xE2\x9C\x85\xE2\x9C\x85", 13).x;
    const auto lines = wrapLines(f, "\xE2\x9C\x85\xE2\x9C\x85\xE2\x9C\x85\xE2\x9C\x85", 13, twoChecks + 0.5f);
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_EQ(lines[0], "\xE2\x9C\x85\xE2\x9C\x85");
  });
}

// A full page draws the glyph that found no room as a box, asks for another
// frame, and starts a larger page at the next frame.
TEST(AstralGlyphs, FullPageGrowsAtTheNextFrame) {
  if (!haveFaces()) GTEST_SKIP() << "the emoji face is not installed (scripts/setup)";
  MemoryPage page;
  AstralGlyphCache cache(page.Ops(), 64);
  cache.SetFonts(FontAtlasBuild{});
  int boxes = 0;
  for (char32_t cp = 0x1F600; cp < 0x1F610; cp++) {
    if (cache.Find(cp, 24, false).Texture == nullptr) boxes++;
  }
  EXPECT_GT(boxes, 0);
  EXPECT_TRUE(cache.Missed());
  cache.BeginFrame();
  EXPECT_FALSE(cache.Missed());
  EXPECT_EQ(cache.PageSize(), 128);
  EXPECT_EQ(cache.GlyphCount(), 0u);
  EXPECT_NE(cache.Find(0x1F600, 24, false).Texture, nullptr);
}

// Terminal cells holding U+1F680 and U+2705 (wide cells) and U+2764 with
// U+FE0F (one cell) are drawn from the cache, in their own colours, inside
// their cells; U+2764 alone and U+2192 stay text.
TEST(AstralGlyphs, TerminalCellDrawsFromTheCache) {
  if (!haveFaces()) GTEST_SKIP() << "the emoji face is not installed (scripts/setup)";
  MemoryPage page;
  AstralGlyphCache cache(page.Ops());
  cache.SetFonts(FontAtlasBuild{});
  auto term = widgets::Terminal::NewDetached(widgets::TerminalOptions{});
  // a 🚀 z ✅ ❤️ ❤ →
  term->Feed("a\xF0\x9F\x9A\x80z\xE2\x9C\x85\xE2\x9D\xA4\xEF\xB8\x8F\xE2\x9D\xA4\xE2\x86\x92");
  testsupport::HeadlessUI ui;
  ui.Frame([&](Frame& f) {
    widgets::RenderArgs ra;
    ra.DL = f.DL();
    ra.Min = ImVec2(0, 0);
    ra.Max = ImVec2(800, 400);
    ra.Font = ImGui::GetFont();
    ra.Astral = &cache;
    term->Render(ra);
    EXPECT_EQ(term->CellAt(0, 1).Width, 2);
    EXPECT_EQ(term->CellAt(0, 4).Width, 2);
    EXPECT_EQ(term->CellAt(0, 6).Width, 1);
    const auto quads = quadsOf(f.DL(), &page);
    ASSERT_EQ(quads.size(), 3u);
    const float cellW = ImGui::GetFont()->CalcTextSizeA(term->EffectiveFontSize(), FLT_MAX, 0, "M").x;
    // The view's padding, then the cells: 🚀 at 1-2, ✅ at 4-5, ❤️ at 6.
    const struct {
      int col, span;
    } at[] = {{1, 2}, {4, 2}, {6, 1}};
    for (std::size_t i = 0; i < 3; i++) {
      const float left = 18 + cellW * float(at[i].col);
      EXPECT_GE(quads[i].min.x, left - 0.5f) << i;
      EXPECT_LE(quads[i].max.x, left + float(at[i].span) * cellW + 0.5f) << i;
      EXPECT_EQ(quads[i].col, IM_COL32(255, 255, 255, 255)) << i;
    }
    EXPECT_TRUE(page.Coloured(cache.Find(0x2705, term->EffectiveFontSize(), true, theme::Presentation::Emoji)));
  });
}

}  // namespace
}  // namespace workspace
