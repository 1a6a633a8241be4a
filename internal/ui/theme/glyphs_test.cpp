#include "internal/ui/theme/glyphs.h"

#include <string>

#include <gtest/gtest.h>
#include <unicode/uchar.h>

#include "internal/core/strings.h"

namespace theme {
namespace {

std::string utf8(char32_t cp) {
  std::string s;
  core::AppendUTF8(s, cp);
  return s;
}

// The tables and the byte test against ICU over the whole Basic Multilingual
// Plane: every emoji picture is found, by default or with U+FE0F, and text
// without one (Chinese punctuation, the ellipsis, arrows' neighbours) keeps
// the plain path.
TEST(EmojiPresentation, TablesAndByteTestCoverEveryEmojiOfThePlane) {
  const std::string vs16 = "\xEF\xB8\x8F";
  for (char32_t cp = 0xA0; cp < 0x10000; cp++) {
    if (cp >= 0xD800 && cp < 0xE000) continue;
    const bool byDefault = u_hasBinaryProperty(UChar32(cp), UCHAR_EMOJI_PRESENTATION);
    const bool emoji = u_hasBinaryProperty(UChar32(cp), UCHAR_EMOJI);
    ASSERT_EQ(EmojiByDefault(cp), byDefault) << std::hex << std::uint32_t(cp);
    ASSERT_EQ(EmojiWithSelector(cp), emoji && cp >= 0xA9) << std::hex << std::uint32_t(cp);
    if (byDefault) {
      ASSERT_TRUE(MayDrawFromCache("x" + utf8(cp) + "y")) << std::hex << std::uint32_t(cp);
    }
    if (emoji) {
      ASSERT_TRUE(MayDrawFromCache(utf8(cp) + vs16)) << std::hex << std::uint32_t(cp);
    }
  }
  EXPECT_TRUE(MayDrawFromCache("\xF0\x9F\x9A\x80"));  // 🚀
  EXPECT_TRUE(MayDrawFromCache("a\xEF\xB8\x8E"));     // U+FE0E
  for (const char* plain : {"主机 web-01，已连接。「好」", "名称…", "• 第一项 — 说明", "€ © ™ ½", "abc", "\xE2\x86",
                            "\xE2\x86\x8F"}) {
    EXPECT_FALSE(MayDrawFromCache(plain)) << plain;
  }
}

// How text is cut into pieces: what the cache draws (with the selector that
// chose it), what the atlas draws, and selectors that draw nothing.
TEST(EmojiPresentation, PiecesOfText) {
  using K = TextPiece::Kind;
  struct Case {
    const char* text;
    K kind;
    char32_t cp;
    Presentation style;
    int bytes;
  };
  const Case cases[] = {
      {"\xE2\x9C\x85", K::Cache, 0x2705, Presentation::Emoji, 3},                   // ✅
      {"\xE2\xAD\x90x", K::Cache, 0x2B50, Presentation::Emoji, 3},                  // ⭐
      {"\xE2\x9D\xA4\xEF\xB8\x8F", K::Cache, 0x2764, Presentation::Emoji, 6},       // ❤️
      {"\xC2\xA9\xEF\xB8\x8F", K::Cache, 0xA9, Presentation::Emoji, 5},             // ©️
      {"\xE2\x9D\xA4", K::Atlas, 0x2764, Presentation::Default, 3},                 // ❤ alone: text
      {"\xE2\x9D\xA4\xEF\xB8\x8E", K::Atlas, 0x2764, Presentation::Default, 3},     // ❤︎
      {"\xE2\xAD\x90\xEF\xB8\x8E", K::Atlas, 0x2B50, Presentation::Default, 3},     // ⭐︎
      {"\xE2\x86\x92\xEF\xB8\x8F", K::Atlas, 0x2192, Presentation::Default, 3},     // → has no emoji
      {"1\xEF\xB8\x8F", K::Atlas, '1', Presentation::Default, 1},                   // keycap base: text
      {"\xEF\xB8\x8F", K::Nothing, 0xFE0F, Presentation::Default, 3},               // the selector alone
      {"\xF0\x9F\x9A\x80", K::Cache, 0x1F680, Presentation::Default, 4},            // 🚀
      {"\xF0\x9F\x8C\xA1\xEF\xB8\x8F", K::Cache, 0x1F321, Presentation::Emoji, 7},  // 🌡️
      {"\xF0\x9F\x9A\x80\xEF\xB8\x8E", K::Cache, 0x1F680, Presentation::Text, 7},   // 🚀︎
      {"\xF0\x9F\x9A", K::Atlas, 0xF0, Presentation::Default, 1},                   // cut short
      {"\xE2\x9C", K::Atlas, 0xE2, Presentation::Default, 1},                       // broken
  };
  for (const Case& c : cases) {
    const TextPiece p = PieceAt(c.text, 0);
    EXPECT_EQ(p.kind, c.kind) << c.text;
    EXPECT_EQ(p.cp, c.cp) << c.text;
    EXPECT_EQ(p.style, c.style) << c.text;
    EXPECT_EQ(p.bytes, c.bytes) << c.text;
  }
}

}  // namespace
}  // namespace theme
