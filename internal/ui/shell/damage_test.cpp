#include "internal/ui/shell/damage.h"

#include <gtest/gtest.h>
#include <imgui.h>

#include "tests/support/headless_ui.h"

namespace workspace {
namespace {

// The commands of one headless frame: a panel, then a box in a clip
// rectangle of its own (as a terminal draws its cells), then a label over
// everything.
struct Scene {
  ImVec2 box{40, 40};
  int panelRects = 1;
  bool label = true;
  float labelY = 20;
};

std::vector<DrawnCommand> commandsOf(testsupport::HeadlessUI& ui, const Scene& s) {
  ui.Frame([&](Frame& f) {
    ImDrawList* dl = f.DL();
    for (int i = 0; i < s.panelRects; i++) dl->AddRectFilled(ImVec2(10, 10 + 5 * float(i)), ImVec2(30, 14 + 5 * float(i)), IM_COL32(0, 200, 0, 255));
    dl->PushClipRect(ImVec2(100, 100), ImVec2(300, 300), true);
    dl->AddRectFilled(ImVec2(100 + s.box.x, 100 + s.box.y), ImVec2(120 + s.box.x, 120 + s.box.y), IM_COL32(255, 0, 0, 255));
    dl->PopClipRect();
    if (s.label) dl->AddRectFilled(ImVec2(600, s.labelY), ImVec2(640, s.labelY + 20), IM_COL32(0, 0, 255, 255));
  });
  return DrawnCommands(ImGui::GetDrawData());
}

bool contains(const ImVec4& outer, const ImVec4& inner) {
  return outer.x <= inner.x && outer.y <= inner.y && outer.z >= inner.z && outer.w >= inner.w;
}

TEST(Damage, OnlyWhatChangedIsRedrawn) {
  testsupport::HeadlessUI ui(800, 600);
  const auto base = commandsOf(ui, {});
  ASSERT_FALSE(base.empty());
  // The same picture: nothing to draw.
  EXPECT_TRUE(EmptyRect(DamageBetween(base, commandsOf(ui, {}))));

  // The box moves inside its clip rectangle: both places, nothing of the
  // panel or the label, and never outside the clip rectangle.
  const ImVec4 moved = DamageBetween(base, commandsOf(ui, {{80, 120}}));
  EXPECT_TRUE(contains(moved, ImVec4(140, 140, 160, 160)));
  EXPECT_TRUE(contains(moved, ImVec4(180, 220, 200, 240)));
  EXPECT_TRUE(contains(ImVec4(100, 100, 300, 300), moved));

  // A command before the box grows (its vertices move along in the
  // buffers): the panel is redrawn, the unchanged box and label are not.
  const ImVec4 grown = DamageBetween(base, commandsOf(ui, {{40, 40}, 3}));
  EXPECT_TRUE(contains(grown, ImVec4(10, 10, 30, 24)));
  EXPECT_LT(grown.z, 100);
  EXPECT_LT(grown.w, 100);

  // Something gone is redrawn where it was.
  const ImVec4 gone = DamageBetween(base, commandsOf(ui, {{40, 40}, 1, false}));
  EXPECT_TRUE(contains(gone, ImVec4(600, 20, 640, 40)));
  EXPECT_GE(gone.x, 590);

  // The first and the last command change, the box between them does not:
  // both changes are redrawn, the box is not.
  const ImVec4 ends = DamageBetween(base, commandsOf(ui, {{40, 40}, 3, true, 60}));
  EXPECT_TRUE(contains(ends, ImVec4(10, 10, 30, 24)));
  EXPECT_TRUE(contains(ends, ImVec4(600, 20, 640, 80)));
  EXPECT_LT(ends.w, 140);
}

TEST(Damage, Rectangles) {
  EXPECT_TRUE(EmptyRect(ImVec4(0, 0, 0, 0)));
  EXPECT_TRUE(EmptyRect(Intersect(ImVec4(0, 0, 10, 10), ImVec4(20, 20, 30, 30))));
  const ImVec4 u = Unite(ImVec4(0, 0, 0, 0), ImVec4(1, 2, 3, 4));
  EXPECT_EQ(u.x, 1);
  EXPECT_EQ(u.w, 4);
  const ImVec4 both = Unite(ImVec4(0, 0, 10, 10), ImVec4(5, -5, 20, 8));
  EXPECT_EQ(both.y, -5);
  EXPECT_EQ(both.z, 20);
}

}  // namespace
}  // namespace workspace
