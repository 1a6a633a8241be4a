#include "internal/ui/kit/astral_fields.h"

#include <gtest/gtest.h>
#include <imgui.h>

#include <cstring>

#include "internal/ui/kit/primitives.h"
#include "tests/support/headless_ui.h"

namespace workspace {
namespace {

TEST(AstralFields, StandInsGoThereAndBack) {
  const struct {
    const char* text;
    bool guarded;  // false: the text already holds a stand-in's character
  } cases[] = {
      {"", true},
      {"plain ascii", true},
      {"日志 中文 — BMP only", true},
      {"web 🚀 01", true},
      {"𠀋𝔘🚀🚀 mixed 中文 and 😀", true},
      {"\xf0\x9f\x9a cut off", true},  // a cut-off sequence stays as it is
      {"odd \xef\xb7\x90 text", false},  // U+FDD0 itself
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    AstralStandIns t;
    std::string shown = "untouched";
    ASSERT_EQ(t.Encode(c.text, &shown), c.guarded);
    if (!c.guarded) {
      EXPECT_EQ(shown, "untouched");
      continue;
    }
    EXPECT_EQ(shown.find("\xf0\x9f\x9a\x80"), std::string::npos) << "an emoji reached the field";
    EXPECT_EQ(t.Decode(shown), c.text);
  }
  // One stand-in per character, the same every time; 32 at most.
  AstralStandIns t;
  std::string a, b;
  ASSERT_TRUE(t.Encode("🚀", &a));
  ASSERT_TRUE(t.Encode("x🚀", &b));
  EXPECT_EQ(a, "\xef\xb7\x90");
  EXPECT_EQ(b, "x" + a);
  std::string many;
  for (char32_t cp = 0x1F600; cp < 0x1F600 + 31; cp++) {  // 😀 onwards, four bytes each
    many += {char(0xF0 | (cp >> 18)), char(0x80 | ((cp >> 12) & 0x3F)), char(0x80 | ((cp >> 6) & 0x3F)),
             char(0x80 | (cp & 0x3F))};
  }
  EXPECT_TRUE(t.Encode(many, &a));       // 1 + 31 characters
  EXPECT_FALSE(t.Encode("🎉", &a));      // the 33rd
}

// A field holding an emoji, edited from the keyboard: the emoji stays, and
// one typed (as the window's event pump hands typed text on) arrives whole.
TEST(AstralFields, EditingAFieldKeepsAndTakesCharactersAboveFFFF) {
  testsupport::HeadlessUI ui(600, 200);
  const theme::Palette p = theme::WorkspacePalette(true, "jade");
  std::string value = "web 🚀 01";
  bool changed = false;
  auto draw = [&](Frame& f) {
    changed |= renderBareInput(f, "name", "", &value, false, 13, 20, 50, 300, p, 0);
  };
  ui.Frames(2, draw);
  ui.ClickAt(ImVec2(100, 50), draw);
  ui.Press(ImGuiKey_End, draw);
  auto type = [&](const char* text) {
    char buf[32];
    std::snprintf(buf, sizeof buf, "%s", text);
    EncodeTypedText(buf);
    ImGui::GetIO().AddInputCharactersUTF8(buf);
    ui.Frames(2, draw);
  };
  type("x");
  EXPECT_TRUE(changed);
  EXPECT_EQ(value, "web 🚀 01x");
  type("😀");
  EXPECT_EQ(value, "web 🚀 01x😀");
  ui.Press(ImGuiKey_Backspace, draw);
  ui.Frames(2, draw);
  EXPECT_EQ(value, "web 🚀 01x");
}

}  // namespace
}  // namespace workspace
