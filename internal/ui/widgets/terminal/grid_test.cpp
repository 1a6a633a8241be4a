#include "internal/ui/widgets/terminal/grid.h"

#include <string>

#include <gtest/gtest.h>

namespace widgets {
namespace {

// Writes `text` (printable ASCII) at the start of row `r`.
void put(Grid& g, int r, std::string_view text) { g.WriteText(r, 0, text, true, Pen{}, false); }

// Every absolute line from the first kept to the end, "|"-joined.
std::string lines(const Grid& g) {
  std::string out;
  for (long l = g.FirstLine(); l < g.EndLine(); l++) {
    if (l > g.FirstLine()) out += '|';
    out += LineText(g.LineAt(l));
  }
  return out;
}

// A grid of `rows` rows holding "r0".."rN" with a scrollback of `sb` lines.
Grid numbered(int rows, std::size_t sb) {
  Grid g(10, rows, sb);
  for (int r = 0; r < rows; r++) put(g, r, "r" + std::to_string(r));
  return g;
}

TEST(TerminalGrid, ScrollingTheWholeScreenFillsTheRingAndDropsItsOldestLines) {
  Grid g = numbered(3, 2);
  g.Scroll(0, 3, 0, 10, 1, 0, Pen{});
  EXPECT_EQ(lines(g), "r0|r1|r2|");
  EXPECT_EQ(g.ScrollbackLines(), 1u);
  // Once the scrollback is full each further line drops the oldest, and
  // the lines keep their numbers as the ring's start wraps round.
  for (int i = 0; i < 7; i++) {
    put(g, 2, "n" + std::to_string(i));
    g.Scroll(0, 3, 0, 10, 1, 0, Pen{});
  }
  EXPECT_EQ(g.ScrollbackLines(), 2u);
  EXPECT_EQ(g.FirstLine(), 6);
  EXPECT_EQ(lines(g), "n3|n4|n5|n6|");
  EXPECT_EQ(LineText(g.LineAt(5)), "");  // dropped
  EXPECT_EQ(LineText(g.LineAt(7)), "n4");
  // No scrollback: lines scrolled off are gone.
  Grid none = numbered(2, 0);
  none.Scroll(0, 2, 0, 10, 1, 0, Pen{});
  EXPECT_EQ(lines(none), "r1|");
  EXPECT_EQ(none.FirstLine(), 1);
}

TEST(TerminalGrid, RegionsAndSidewaysScrollsMoveOnlyTheirCells) {
  struct Case {
    const char* what;
    int r0, r1, c0, c1, down, right;
    const char* want;
  };
  const Case cases[] = {
      {"a region below the top stays off the scrollback", 1, 3, 0, 10, 1, 0, "r0|r2||r3"},
      {"a region scrolled down", 0, 3, 0, 10, -1, 0, "|r0|r1|r3"},
      {"the top rows of the screen go to the scrollback", 0, 2, 0, 10, 1, 0, "r0|r1||r2|r3"},
      {"part of the width moves its cells", 0, 4, 1, 10, 1, 0, "r1|r2|r3|r"},
      {"sideways, to the left", 0, 4, 0, 10, 0, 1, "0|1|2|3"},
      {"further than the region is tall blanks it", 1, 3, 0, 10, 5, 0, "r0|||r3"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Grid g = numbered(4, 5);
    g.Scroll(c.r0, c.r1, c.c0, c.c1, c.down, c.right, Pen{});
    EXPECT_EQ(lines(g), c.want);
  }
}

TEST(TerminalGrid, ErasingInAColourKeepsColouredBlanksAndSelectiveEraseKeepsProtectedCells) {
  Grid g(6, 2, 0);
  put(g, 0, "abcdef");
  Pen blue;
  blue.bg = ScreenLine::kIndexed | 4;
  g.Erase(0, 1, 2, 6, blue, false);
  EXPECT_EQ(LineText(g.Row(0)), "ab");
  EXPECT_EQ(CellOf(g.Row(0), 5).Bg, (CellColor{CellColor::Kind::Indexed, 4, 0, 0, 0}));
  g.WriteText(1, 0, "xyz", true, Pen{}, true);
  put(g, 1, "x");  // unprotected over protected
  g.Erase(1, 2, 0, 6, Pen{}, true);
  EXPECT_EQ(LineText(g.Row(1)), " yz");
}

TEST(TerminalGrid, WritingOverHalfOfAWideCharacterBlanksTheOtherHalf) {
  Grid g(6, 1, 0);
  const std::uint32_t wide[ScreenLine::kMaxChars + 1] = {0x4E2D};
  g.PutGlyph(wide, 2, 0, 1, Pen{}, false);
  g.PutGlyph(wide, 2, 0, 3, Pen{}, false);
  EXPECT_EQ(LineText(g.Row(0)), " 中中");
  put(g, 0, "ab");  // over the first one's left half
  EXPECT_EQ(LineText(g.Row(0)), "ab 中");
  const std::uint32_t marked[ScreenLine::kMaxChars + 1] = {'e', 0x301};
  g.PutGlyph(marked, 1, 0, 4, Pen{}, false);  // over the second one's right half
  EXPECT_EQ(LineText(g.Row(0)), "ab  e\u0301");
  EXPECT_EQ(CellOf(g.Row(0), 4).Text, "e\u0301");
}

TEST(TerminalGrid, ResizingMovesRowsAboveTheCursorToTheScrollbackAndBringsThemBack) {
  Grid g = numbered(4, 10);
  // Fewer rows with the cursor on the last: the top rows go to the
  // scrollback and the cursor moves up with its row.
  EXPECT_EQ(g.Resize(10, 2, 3, Pen{}), -2);
  EXPECT_EQ(lines(g), "r0|r1|r2|r3");
  EXPECT_EQ(g.ScrollbackLines(), 2u);
  // Blank rows below the cursor are dropped first.
  Grid blank(10, 4, 10);
  put(blank, 0, "top");
  EXPECT_EQ(blank.Resize(10, 2, 0, Pen{}), 0);
  EXPECT_EQ(lines(blank), "top|");
  // More rows bring lines back from the scrollback, the cursor moving down.
  EXPECT_EQ(g.Resize(10, 3, 1, Pen{}), 1);
  EXPECT_EQ(g.ScrollbackLines(), 1u);
  EXPECT_EQ(LineText(g.Row(0)), "r1");
  // Narrower lines are cut, and a wide character cut in half is blanked.
  const std::uint32_t wide[ScreenLine::kMaxChars + 1] = {0x4E2D};
  g.PutGlyph(wide, 2, 2, 4, Pen{}, false);
  g.Resize(5, 3, 2, Pen{});
  EXPECT_EQ(LineText(g.Row(2)), "r3");
  EXPECT_EQ(CellOf(g.Row(2), 4).Text, "");
  // The scrollback view never points past the scrollback.
  g.ScrollBy(100);
  EXPECT_EQ(g.ScrollOffset(), 1);
}

TEST(TerminalGrid, TheViewFollowsTheScrollbackAndTheAlternateScreen) {
  Grid g = numbered(2, 5);
  g.Scroll(0, 2, 0, 10, 1, 0, Pen{});
  g.Scroll(0, 2, 0, 10, 1, 0, Pen{});
  put(g, 0, "a");
  put(g, 1, "b");
  g.ScrollBy(1);
  EXPECT_EQ(g.ViewTop(), 1);
  // A line scrolled into the scrollback keeps the view on the same lines.
  g.Scroll(0, 2, 0, 10, 1, 0, Pen{});
  EXPECT_EQ(g.ScrollOffset(), 2);
  EXPECT_EQ(g.ViewTop(), 1);
  g.ShowLine(4);
  EXPECT_EQ(g.ScrollOffset(), 0);
  g.ShowLine(0);
  EXPECT_EQ(g.ViewTop(), 0);
  // The alternate screen has no scrollback and leaves the primary's alone.
  g.SetAltScreen(true);
  EXPECT_EQ(g.ScrollOffset(), 0);
  g.ScrollBy(2);
  EXPECT_EQ(g.ScrollOffset(), 0);
  put(g, 0, "alt");
  g.Scroll(0, 2, 0, 10, 1, 0, Pen{});
  EXPECT_EQ(g.ScrollbackLines(), 3u);
  g.SetAltScreen(false);
  EXPECT_EQ(lines(g), "r0|r1|a|b|");
  g.SetAltScreen(true);
  put(g, 0, "x");
  g.BlankAltScreen();
  EXPECT_EQ(LineText(g.Row(0)), "");
  // Clearing the scrollback keeps the numbers of the lines after it.
  g.SetAltScreen(false);
  EXPECT_TRUE(g.ClearScrollback());
  EXPECT_EQ(g.FirstLine(), 3);
  EXPECT_EQ(lines(g), "b|");
}

}  // namespace
}  // namespace widgets
