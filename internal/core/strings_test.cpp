/*
 * Table-driven checks of the UTF-8 encoder and decoder. Rows sit where the sequence length changes
 * or validity ends, such as U+07FF (two bytes) and U+10FFFF (the last code point), and compare
 * exact bytes, or the code point together with its length.
 */
#include "internal/core/strings.h"

#include <gtest/gtest.h>

namespace core {
namespace {

TEST(AppendUTF8, EncodesEveryLengthAndReplacesWhatIsNoCharacter) {
  const struct {
    char32_t cp;
    const char* want;
  } cases[] = {
      {U'A', "A"},           {0x7F, "\x7F"},         {0xE9, "\xC3\xA9"},          {0x7FF, "\xDF\xBF"},
      {0x4E2D, "\xE4\xB8\xAD"}, {0xFFFF, "\xEF\xBF\xBF"}, {0x1F680, "\xF0\x9F\x9A\x80"}, {0x10FFFF, "\xF4\x8F\xBF\xBF"},
      {0xD800, "\xEF\xBF\xBD"}, {0xDFFF, "\xEF\xBF\xBD"}, {0x110000, "\xEF\xBF\xBD"},
  };
  for (const auto& c : cases) {
    // The leading "x" shows that AppendUTF8 keeps what the string already holds.
    std::string out = "x";
    AppendUTF8(out, c.cp);
    EXPECT_EQ(out, std::string("x") + c.want) << std::hex << std::uint32_t(c.cp);
  }
}

TEST(DecodeUTF8At, DecodesEachLengthAndTakesOneByteOfWhatIsNotUTF8) {
  const struct {
    const char* text;
    char32_t cp;
    std::size_t len;
  } cases[] = {
      {"A", U'A', 1},
      {"\xC3\xA9", 0xE9, 2},
      {"\xE4\xB8\xAD", 0x4E2D, 3},
      {"\xF0\x9F\x9A\x80", 0x1F680, 4},
      {"\xC0\xAF", 0xFFFD, 1},          // overlong
      {"\xED\xA0\x80", 0xFFFD, 1},     // a surrogate
      {"\xF0\x8F\xB7\x90", 0xFFFD, 1},  // U+FDD0, overlong
      {"\xF4\x90\x80\x80", 0xFFFD, 1},  // above U+10FFFF
      {"\xF0\x9F\x9A", 0xFFFD, 1},      // cut short
      {"\x80", 0xFFFD, 1},
  };
  for (const auto& c : cases) {
    // No row expects length 0, so a decoder that left `len` unwritten would fail here.
    std::size_t len = 0;
    EXPECT_EQ(DecodeUTF8At(c.text, 0, &len), c.cp) << c.text;
    EXPECT_EQ(len, c.len) << c.text;
  }
}

}  // namespace
}  // namespace core
