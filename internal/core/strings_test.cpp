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
    std::string out = "x";
    AppendUTF8(out, c.cp);
    EXPECT_EQ(out, std::string("x") + c.want) << std::hex << std::uint32_t(c.cp);
  }
}

}  // namespace
}  // namespace core
