#include "internal/ui/widgets/terminal/paste.h"

#include <cstdio>
#include <vector>

#include <gtest/gtest.h>

namespace widgets {
namespace {

std::string shown(std::string_view input) {
  std::string out;
  for (unsigned char ch : input) {
    char hex[8];
    std::snprintf(hex, sizeof hex, "\\x%02x", ch);
    out += ch == 0x1b ? std::string("\\e") : (ch < 0x20 || ch >= 0x7f || ch == '\\') ? std::string(hex) : std::string(1, char(ch));
  }
  return out;
}

TEST(TerminalPaste, PastedTextKeepsOnlyTabAndLineBreaksOfTheControls) {
  struct Case {
    std::string in, want;
  };
  for (const auto& c : std::vector<Case>{
           {"a\tb\nc\r\nd\re", "a\tb\nc\r\nd\re"},
           {"ls\x03rm\x1a\x04\x0f\x7f", "lsrm"},
           {"\x1b[201~\x1bOM\x1b", "[201~OM"},
           {"\xc2\x9b" "201~\xc2\x85x", "201~x"},  // C1 controls in UTF-8 form
           {"\x9b" "2~\xff\xc3", "2~"},             // bytes that are not UTF-8
           {"中文 \xf0\x9f\x98\x80 \xef\xbf\xbd \xc2\xa0", "中文 \xf0\x9f\x98\x80 \xef\xbf\xbd \xc2\xa0"},
       }) {
    EXPECT_EQ(InertPaste(c.in), c.want) << shown(c.in);
  }
}

// Line ends become carriage returns (Return), once each; the count of
// lines leaves out the trailing ones, and a lone CR ends a line too.
TEST(TerminalPaste, LinesAndTheirEnds) {
  struct Case {
    std::string in, body;
    int lines;
    bool breaks;
  };
  for (const auto& c : std::vector<Case>{
           {"ls", "ls", 1, false},
           {"ls\n", "ls\r", 1, true},
           {"a\r\nb\nc\rd\r\n\n", "a\rb\rc\rd\r\r", 4, true},
           {"\x1b[201~\n\x03", "[201~\r", 2, true},
       }) {
    EXPECT_EQ(PasteBody(c.in), c.body) << shown(c.in);
    EXPECT_EQ(PastedLineCount(c.in), c.lines) << shown(c.in);
    EXPECT_EQ(HasLineBreak(c.in), c.breaks) << shown(c.in);
  }
}

}  // namespace
}  // namespace widgets
