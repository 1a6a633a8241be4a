// The first font atlas must hold every character the interface's own texts
// use, or a label shows boxes until the full atlas arrives (and forever for
// a character outside the common set).
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <sstream>
#include <string>

#include <gtest/gtest.h>
#include <imgui.h>
#include <imgui_internal.h>

#include "internal/ui/shell/app.h"
#include "internal/ui/shell/fontatlas.h"
#include "internal/ui/theme/fonts.h"
#include "internal/ui/theme/glyphs.h"
#include "internal/ui/workspace/controller.h"

namespace {

namespace fs = std::filesystem;

// The characters of `s` at or above `from` that the atlas draws: those
// beyond U+FFFF and emoji shown as pictures come from the window's glyph
// cache, and variation selectors draw nothing.
std::set<unsigned int> codePoints(const std::string& s, unsigned int from) {
  std::set<unsigned int> out;
  for (std::size_t i = 0; i < s.size();) {
    const theme::TextPiece piece = theme::PieceAt(s, i);
    i += std::size_t(piece.bytes);
    if (piece.kind == theme::TextPiece::Atlas && piece.cp >= from && piece.cp <= 0xFFFF) out.insert(piece.cp);
  }
  return out;
}

// Every character at or above `from` in the views' sources (tests left
// out), each with the name of a file that uses it.
std::map<unsigned int, std::string> sourceCharacters(unsigned int from) {
  std::map<unsigned int, std::string> out;
  const char* src = std::getenv("VELMORA_SOURCE_DIR");
  if (src == nullptr) return out;
  for (const auto& e : fs::recursive_directory_iterator(fs::path(src) / "internal" / "ui")) {
    const std::string name = e.path().filename().string();
    if (!e.is_regular_file() || name.ends_with("_test.cpp")) continue;
    if (!name.ends_with(".cpp") && !name.ends_with(".h")) continue;
    std::ifstream in(e.path());
    std::stringstream ss;
    ss << in.rdbuf();
    for (unsigned int cp : codePoints(ss.str(), from)) out.try_emplace(cp, name);
  }
  return out;
}

std::string utf8(unsigned int cp) {
  char ch[5] = {};
  ImTextCharToUtf8(ch, cp);
  return ch;
}

TEST(InterfaceCharacters, CoverEveryCJKCharacterOfTheViews) {
  ASSERT_NE(std::getenv("VELMORA_SOURCE_DIR"), nullptr);
  const auto have = codePoints(workspace::InterfaceCharacters(), 0x80);
  std::string missing;
  for (const auto& [cp, name] : sourceCharacters(0x2E80)) {
    if (have.count(cp) == 0) missing += " " + utf8(cp) + " (" + name + ")";
  }
  EXPECT_TRUE(missing.empty()) << "add these to InterfaceCharacters():" << missing;
}

// Whatever face the interface is given (the default stack, the built-in
// "代码等宽" whose first family is a Latin monospace face, or an imported
// Latin-only sans), every character of the interface's own texts is in the
// first atlas's interface faces: the chosen face first, the stack's other
// families and the CJK face after it.
TEST(InterfaceCharacters, AreInTheFirstAtlasWhateverTheInterfaceFace) {
  ASSERT_NE(std::getenv("VELMORA_SOURCE_DIR"), nullptr);
  workspace::RegisterFonts();
  const char* latinOnly = "/usr/share/fonts/opentype/cantarell/Cantarell-Regular.otf";
  std::vector<std::string> stacks = {std::string(theme::kDefaultUIStack), std::string(theme::kCodeUIStack)};
  if (fs::exists(latinOnly)) {
    theme::FontRegistry::Shared().Register("Velmora Test Latin Sans", latinOnly);
    stacks.push_back("Velmora Test Latin Sans, " + std::string(theme::kDefaultUIStack));
  }
  const auto chars = sourceCharacters(0x80);
  ASSERT_GT(chars.size(), 500u);
  for (const auto& stack : stacks) {
    workspace::FontAtlasBuild b = workspace::buildFontAtlas(false, false, stack);
    ASSERT_NE(b.UI, nullptr) << stack;
    ASSERT_NE(b.UISmall, nullptr) << stack;
    std::string missing;
    for (const auto& [cp, name] : chars) {
      if (b.UI->FindGlyphNoFallback(ImWchar(cp)) == nullptr || b.UISmall->FindGlyphNoFallback(ImWchar(cp)) == nullptr) {
        missing += " " + utf8(cp) + " (" + name + ")";
      }
    }
    EXPECT_TRUE(missing.empty()) << stack << " lacks:" << missing;
    IM_DELETE(b.atlas);
  }
}

}  // namespace
