// The terminal's cells: the primary screen with its bounded scrollback in
// one ring of lines, and the alternate screen. The grid stores and scrolls;
// what is written where is the screen's business (see screen.h).
//
// Not thread-safe: the owner serialises every call.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace widgets {

// One line of cells as the grid stores it.
struct ScreenLine {
  // 12 bytes: the code point, attributes and width share a word.
  struct C {
    std::uint32_t ch : 24;
    std::uint32_t attrs : 6;
    std::uint32_t width : 2;
    std::uint32_t fg, bg;
    constexpr C() : ch(0), attrs(0), width(1), fg(0), bg(0) {}
    constexpr C(std::uint32_t c, std::uint32_t f, std::uint32_t b, std::uint32_t a, int w)
        : ch(c & 0xFFFFFF), attrs(a & 0x3F), width(std::uint32_t(w) & 3), fg(f), bg(b) {}
  };
  static_assert(sizeof(C) == 12);
  // `ch` of the right half of a wide character.
  static constexpr std::uint32_t kContinuation = 0xFFFFFF;
  // `fg` and `bg`: 0 is the theme's default colour, kIndexed | n the indexed
  // colour n, kRGB | 0xRRGGBB a direct colour.
  static constexpr std::uint32_t kIndexed = 1u << 24, kRGB = 2u << 24;
  // Flags kept in the top bits of `fg`: faint (SGR 2), concealed (SGR 8)
  // and blinking (SGR 5).
  static constexpr std::uint32_t kDim = 1u << 30, kConceal = 1u << 29, kBlink = 1u << 31, kColourBits = 0x03FFFFFFu;
  // `attrs` bits; kProtected marks cells a selective erase keeps (DECSCA).
  static constexpr std::uint8_t kBold = 1, kUnderline = 2, kItalic = 4, kReverse = 8, kStrike = 16, kProtected = 32;
  // A cell holds its character and at most this many more (combining marks).
  static constexpr int kMaxChars = 6;

  // Cells past the end are blank in the default colours; a line is only as
  // long as what was written to it.
  std::vector<C> cells;
  std::vector<std::pair<int, std::u32string>> extra;  // combining marks by column
  // Changes whenever the line's content does (unique across lines), so a
  // reader can tell whether its copy is current.
  std::uint64_t ver = 0;
};

// A cell's colour as the application chose it; the view's theme resolves it.
struct CellColor {
  enum class Kind : std::uint8_t { Default, Indexed, RGB };
  Kind Type = Kind::Default;
  std::uint8_t Index = 0;            // of Indexed: 0-255
  std::uint8_t R = 0, G = 0, B = 0;  // of RGB
  bool operator==(const CellColor&) const = default;
};

inline CellColor DecodeColor(std::uint32_t enc) {
  enc &= ScreenLine::kColourBits;
  if (enc == 0) return {};
  if ((enc & 0xFF000000u) == ScreenLine::kIndexed) return {CellColor::Kind::Indexed, std::uint8_t(enc), 0, 0, 0};
  return {CellColor::Kind::RGB, 0, std::uint8_t(enc >> 16), std::uint8_t(enc >> 8), std::uint8_t(enc)};
}

// One cell: text, width, attributes and the colours as set (a reversed
// cell's colours are not swapped here).
struct ScreenCell {
  std::string Text;  // UTF-8, with combining marks; empty for a blank cell
  int Width = 1;
  CellColor Fg, Bg;
  bool Bold = false, Underline = false, Italic = false, Reverse = false, Strike = false;
  bool Dim = false, Conceal = false, Blink = false;
};

// Cell `col` of a line (a blank default cell past its end).
ScreenCell CellOf(const ScreenLine& l, int col);

// A line's text: a space for each blank cell, combining marks after their
// base, trailing blanks removed. With `colOfByte`, the column of each byte.
std::string LineText(const ScreenLine& l, std::vector<int>* colOfByte = nullptr);

// What new cells are written with: the colours (with the flags kept in
// `fg`) and the attributes.
struct Pen {
  std::uint32_t fg = 0, bg = 0;
  std::uint8_t attrs = 0;
};

class Grid {
 public:
  // At least 2 columns and 1 row.
  Grid(int cols, int rows, std::size_t scrollbackLines);

  int Cols() const { return cols_; }
  int Rows() const { return rows_; }
  // Changes whenever any line's content does.
  std::uint64_t Version() const { return verSeq_; }

  // ---- The screens ----
  // Rows are those of the screen shown: the alternate one while it is on.
  bool AltScreen() const { return altScreen_; }
  // Switching to the alternate screen brings the view to the bottom.
  void SetAltScreen(bool on);
  void BlankAltScreen();
  ScreenLine& Row(int r) {
    if (altScreen_) return alt_[std::size_t(r)];
    return ringAt(sbCount_ + std::size_t(r));
  }
  const ScreenLine& Row(int r) const { return const_cast<Grid*>(this)->Row(r); }

  // ---- Absolute lines: scrollback first, then the screen rows; lines
  // dropped off the top keep their numbers ----
  // Blank outside [FirstLine(), EndLine()).
  const ScreenLine& LineAt(long abs) const;
  long FirstLine() const { return dropped_; }
  long EndLine() const { return dropped_ + long(sbCount_) + rows_; }
  std::size_t ScrollbackLines() const { return sbCount_; }

  // ---- The view: lines above the live screen (0 = at the bottom) ----
  int ScrollOffset() const { return scrollOffset_; }
  long ViewTop() const { return dropped_ + long(sbCount_) - scrollOffset_; }
  // No scrolling back on the alternate screen.
  void ScrollBy(int lines);
  void ScrollToBottom() { scrollOffset_ = 0; }
  // Scrolls so that absolute line `abs` is in view (no move when it is).
  void ShowLine(long abs);

  // ---- Writing (rows and columns of the screen shown; out of range is
  // clipped) ----
  // A glyph of `width` columns: its character and marks (0-terminated, at
  // most ScreenLine::kMaxChars). Overwriting half of a wide character
  // blanks the other half.
  void PutGlyph(const std::uint32_t* chars, int width, int r, int c, const Pen& pen, bool protect);
  // A run of text that fits on row `r` from column `c`: characters whose
  // width is known (see textrun.h); `ascii` when all of it is printable ASCII.
  void WriteText(int r, int c, std::string_view text, bool ascii, const Pen& pen, bool protect);
  // Blanks rows [r0, r1) x columns [c0, c1) in the pen's colours; a
  // selective erase keeps protected cells.
  void Erase(int r0, int r1, int c0, int c1, const Pen& pen, bool selective);
  // Copies the cells of the rectangle at (sr0, sc0) to rows [dr0, dr1) and
  // columns [dc0, dc1); the two may overlap.
  void Move(int dr0, int dr1, int dc0, int dc1, int sr0, int sc0);
  // Moves the rectangle's content `down` rows up (negative: down) and
  // `right` columns left, blanking what it leaves. The whole primary screen
  // scrolling up sends its top rows to the scrollback.
  void Scroll(int r0, int r1, int c0, int c1, int down, int right, const Pen& pen);
  // A new size keeps the top rows and truncates or pads every line. On the
  // primary screen, rows that no longer fit above the cursor row go to the
  // scrollback, and added rows come back from it. Returns how many rows the
  // cursor moves down.
  int Resize(int cols, int rows, int cursorRow, const Pen& pen);
  // The scrollback is gone, the screen stays; its lines count as dropped.
  // False when there is nothing to clear.
  bool ClearScrollback();

 private:
  using Line = ScreenLine;
  Line& ringAt(std::size_t i) {
    // base_ and i are both below the ring's size, so one subtraction wraps
    // the index (a division here costs more than a glyph's placement).
    std::size_t k = base_ + i;
    if (k >= ring_.size()) k -= ring_.size();
    return ring_[k];
  }
  void touch(Line& l) { l.ver = ++verSeq_; }
  void pushTop();

  int rows_, cols_;
  bool altScreen_ = false;
  // The primary screen and its scrollback share one ring of lines: sbCount_
  // scrollback lines from ring index base_, then rows_ screen rows.
  std::vector<Line> ring_;
  std::size_t base_ = 0, sbCount_ = 0, sbMax_ = 0;
  std::vector<Line> alt_;  // the alternate screen
  std::vector<Line> scratch_;
  long dropped_ = 0;  // scrollback lines dropped off the top for good
  std::uint64_t verSeq_ = 0;
  int scrollOffset_ = 0;
};

}  // namespace widgets
