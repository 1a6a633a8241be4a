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
  Fonts fonts;
  MemoryPage page;
  AstralGlyphCache cache(page.Ops());
  cache.SetFonts(fonts.b);
  FrameAssets assets;
  assets.UI = fonts.b.UI;
  assets.UIEm = fonts.b.UIEm;
  assets.UISmall = fonts.b.UISmall;
  assets.Mono = fonts.b.Mono;
  assets.Astral = &cache;
  testsupport::HeadlessUI ui;
  ui.frame.Assets = &assets;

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

// A terminal cell holding U+1F680 (a wide cell) is drawn from the cache, in
// its own colours, inside its two cells.
TEST(AstralGlyphs, TerminalCellDrawsFromTheCache) {
  if (!haveFaces()) GTEST_SKIP() << "the emoji face is not installed (scripts/setup)";
  MemoryPage page;
  AstralGlyphCache cache(page.Ops());
  cache.SetFonts(FontAtlasBuild{});
  auto term = widgets::Terminal::NewDetached(widgets::TerminalOptions{});
  term->Feed("a\xF0\x9F\x9A\x80z");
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
    const auto quads = quadsOf(f.DL(), &page);
    ASSERT_EQ(quads.size(), 1u);
    const float cellW = ImGui::GetFont()->CalcTextSizeA(term->EffectiveFontSize(), FLT_MAX, 0, "M").x;
    const float left = 18 + cellW;  // the view's padding, then the first cell
    EXPECT_GE(quads[0].min.x, left - 0.5f);
    EXPECT_LE(quads[0].max.x, left + 2 * cellW + 0.5f);
    EXPECT_EQ(quads[0].col, IM_COL32(255, 255, 255, 255));
  });
}

}  // namespace
}  // namespace workspace
