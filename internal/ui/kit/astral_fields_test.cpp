#include "internal/ui/kit/astral_fields.h"

#include <gtest/gtest.h>
#include <imgui.h>

#include <cstring>

#include "internal/core/strings.h"
#include "internal/ui/kit/primitives.h"
#include "tests/support/headless_ui.h"

namespace workspace {
namespace {

// `n` different characters above U+FFFF from `first`.
std::string distinctAstral(char32_t first, int n) {
  std::string s;
  for (char32_t cp = first; cp < first + char32_t(n); cp++) core::AppendUTF8(s, cp);
  return s;
}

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
  // One stand-in per character, the same every time: the 32 noncharacters
  // first, then private-use points the text does not hold.
  AstralStandIns t;
  std::string a, b;
  ASSERT_TRUE(t.Encode("🚀", &a));
  ASSERT_TRUE(t.Encode("x🚀", &b));
  EXPECT_EQ(a, "\xef\xb7\x90");
  EXPECT_EQ(b, "x" + a);
  const std::string many = distinctAstral(0x1F600, 40);
  const std::string text = "\xee\x80\x80 " + many;  // U+E000 is the user's own
  ASSERT_TRUE(t.Encode(text, &a));
  EXPECT_FALSE(HasAstral(a));
  EXPECT_EQ(a.find("\xee\x80\x80", 1), std::string::npos) << "U+E000 was given as a stand-in";
  EXPECT_EQ(t.Decode(a), text);
  EXPECT_EQ(t.Decode(a + "\xee\x80\x80"), text + "\xee\x80\x80");
  // A private-use character met once is never given later either.
  AstralStandIns u;
  const std::string own = "\xee\x80\x89";  // U+E009
  ASSERT_TRUE(u.Encode(own + distinctAstral(0x1F600, 32), &a));
  ASSERT_TRUE(u.Encode(distinctAstral(0x1F680, 12), &b));
  EXPECT_EQ(b.find(own), std::string::npos);
  EXPECT_EQ(u.Decode(a + b), own + distinctAstral(0x1F600, 32) + distinctAstral(0x1F680, 12));
  // A private-use character the table gave away cannot come back in.
  std::string c;
  const std::string given = a.substr(a.size() - 3);
  EXPECT_FALSE(t.Encode("😀" + given, &c));
}

// Clicks into the field drawn at (20, 50) and moves to the end of its text.
void editAtEnd(testsupport::HeadlessUI& ui, const testsupport::HeadlessUI::DrawFn& draw) {
  ui.Frames(2, draw);
  ui.ClickAt(ImVec2(100, 50), draw);
  ui.Press(ImGuiKey_End, draw);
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
  editAtEnd(ui, draw);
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

// A field with more different characters above U+FFFF than there are
// noncharacters keeps every one of them when a letter is typed into it.
TEST(AstralFields, FortyDifferentEmojiSurviveATypedLetter) {
  testsupport::HeadlessUI ui(600, 200);
  const theme::Palette p = theme::WorkspacePalette(true, "jade");
  const std::string emoji = distinctAstral(0x1F600, 40);
  std::string value = emoji;
  auto draw = [&](Frame& f) { renderBareInput(f, "name", "", &value, false, 13, 20, 50, 560, p, 0); };
  editAtEnd(ui, draw);
  ImGui::GetIO().AddInputCharactersUTF8("x");
  ui.Frames(2, draw);
  EXPECT_EQ(value, emoji + "x");
  EXPECT_EQ(value.find('\0'), std::string::npos);
}

// A field that answers Enter hands every keystroke on all the same: a button
// next to it acts on what it shows.
TEST(AstralFields, AFieldThatAnswersEnterFollowsEveryKeystroke) {
  testsupport::HeadlessUI ui(600, 200);
  const theme::Palette p = theme::WorkspacePalette(true, "jade");
  for (const std::string start : {"", "web 🚀 "}) {
    SCOPED_TRACE(start);
    std::string value = start;
    bool entered = false;
    auto draw = [&](Frame& f) {
      entered |= renderBareInput(f, "q", "", &value, false, 13, 20, 50, 300, p, ImGuiInputTextFlags_EnterReturnsTrue);
    };
    editAtEnd(ui, draw);
    ImGui::GetIO().AddInputCharactersUTF8("db01");
    ui.Frames(2, draw);
    EXPECT_EQ(value, start + "db01");
    EXPECT_FALSE(entered);
    ui.Press(ImGuiKey_Enter, draw);
    EXPECT_TRUE(entered);
    EXPECT_EQ(value, start + "db01");
    ui.Frames(2, draw);
  }
}

}  // namespace
}  // namespace workspace
