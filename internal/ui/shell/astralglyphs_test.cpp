#include "internal/ui/shell/astralglyphs.h"

#include <cstring>
#include <filesystem>
#include <map>

#include <gtest/gtest.h>
#include <imgui.h>

#include "internal/ui/kit/frame.h"
#include "internal/ui/widgets/terminal/terminal.h"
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

bool haveFaces() {
  return std::filesystem::exists("/usr/share/fonts/truetype/noto/NotoColorEmoji.ttf") &&
         std::filesystem::exists("/usr/share/fonts/opentype/noto/NotoSansCJK-Regular.ttc");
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
