#include "internal/core/quote.h"

#include <gtest/gtest.h>

namespace core {
namespace {

TEST(Quote, EscapesWhatCannotBeSeen) {
  struct Case {
    std::string in, want;
  } cases[] = {
      {"", R"("")"},
      {"plain name.txt", R"("plain name.txt")"},
      {"a\"b\\c", R"("a\"b\\c")"},
      {"\a\b\f\n\r\t\v", R"("\a\b\f\n\r\t\v")"},
      {std::string("\x00\x01\x1f\x7f", 4), R"("\x00\x01\x1f\x7f")"},
      {"é中文😀", "\"é中文😀\""},
      // Bytes that are not UTF-8 are escaped one by one, valid neighbours kept.
      {"a\xff"
       "b",
       R"("a\xffb")"},
      {"\xc3", R"("\xc3")"},
      {"\xe4\xb8", R"("\xe4\xb8")"},
      {"\xed\xa0\x80", R"("\xed\xa0\x80")"},  // a surrogate
      {"x\xc3\xa9\x80", R"("xé\x80")"},
      // Invisible characters.
      {"a\u00a0b", R"("a\u00a0b")"},
      {"\u200b", R"("\u200b")"},
      {"\u2028", R"("\u2028")"},
      {"\U000e0001", R"("\U000e0001")"},
  };
  for (const auto& c : cases) EXPECT_EQ(Quote(c.in), c.want) << c.want;
}

}  // namespace
}  // namespace core
