/*
 * Feeds text to small Screen instances with no PTY or window, then checks search counts and
 * wrapping, the scrollback limit, and the copied selection. Link extraction is tested apart from
 * any screen, on plain strings with a byte offset. Expected values depend on the sizes passed to
 * opts and its fixed 100 lines of scrollback.
 */
#include <gtest/gtest.h>

#include "internal/ui/widgets/terminal/screen.h"

namespace widgets {
namespace {

ScreenOptions opts(int cols = 20, int rows = 6) {
  ScreenOptions o;
  o.Cols = cols;
  o.Rows = rows;
  o.ScrollbackLines = 100;
  return o;
}

TEST(TerminalSelection, SearchCountsMatchesInScrollbackAndScreen) {
  Screen t(opts(30, 5));
  for (int i = 0; i < 20; i++) t.Feed("line " + std::to_string(i) + " Error error\r\n");
  auto st = t.Search("error");
  EXPECT_EQ(st.Total, 40);
  EXPECT_EQ(st.Selected, 40);
  EXPECT_EQ(t.SearchNext().Selected, 1);  // wraps
  EXPECT_GT(t.ScrollOffset(), 0);         // the match in the scrollback was brought into view
  EXPECT_EQ(t.SearchPrev().Selected, 40);
  EXPECT_EQ(t.ScrollOffset(), 0);
  EXPECT_EQ(t.SearchPrev().Selected, 39);
  EXPECT_EQ(t.Matches().size(), 40u);
  // The index counts from 0 while the status counts from 1, so the 39th match is 38.
  EXPECT_EQ(t.SelectedMatch(), 38);
  EXPECT_EQ(t.Search("line 1").Total, 11);  // 1, 10..19
  EXPECT_EQ(t.Search("中").Total, 0);
  t.Feed("中文中\r\n");
  EXPECT_EQ(t.Search("中").Total, 2);
  t.ClearSearch();
  EXPECT_TRUE(t.Matches().empty());
  EXPECT_EQ(t.SelectedMatch(), -1);
}

TEST(TerminalSelection, ScrollbackIsBoundedAndSelectionCopiesText) {
  Screen t(opts(10, 3));  // 100 lines of scrollback
  for (int i = 0; i < 500; i++) t.Feed("n" + std::to_string(i) + "\r\n");
  EXPECT_EQ(t.ScrollbackLines(), 100u);
  // The final line break leaves the cursor on an empty third row, so only two lines of text show.
  EXPECT_EQ(t.TextSnapshot(), "n498\nn499");
  Screen t2(opts(10, 3));
  t2.Feed("hello 中x\r\nsecond");
  // Column 6 is the wide character after "hello "; the inclusive end at column 2 takes "sec".
  t2.Select(0, 6, 1, 2);
  EXPECT_EQ(t2.SelectionText(), "中x\nsec");
}

TEST(TerminalSelection, LinksAreFoundUnderTheClick) {
  struct Case {
    std::string line;
    std::size_t at;
    std::string want;
  };
  for (const auto& c : std::vector<Case>{
           {"see https://example.com/a?b=1. next", 8, "https://example.com/a?b=1"},
           {"error in src/main.cpp:42:7 here", 12, "src/main.cpp:42:7"},
           {"(MAILTO:x@y.z)", 3, "MAILTO:x@y.z"},
           {"plain words only", 2, ""},
           {"file notes.txt:3", 7, "notes.txt:3"},
       }) {
    EXPECT_EQ(ExtractLink(c.line, c.at), c.want) << c.line;
  }
}

}  // namespace
}  // namespace widgets
