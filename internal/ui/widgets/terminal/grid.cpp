// The grid of cells (see grid.h). The primary screen and its scrollback live
// in one ring of lines, so scrolling the whole screen by a line moves the
// ring's start and never copies cells; a scroll region moves only its own
// lines. Each line carries a version that changes with its content, which
// lets the view copy only the rows that did.
#include "internal/ui/widgets/terminal/grid.h"

#include <algorithm>
#include <bit>
#include <climits>
#include <cstring>

#include "internal/core/strings.h"
#include "internal/ui/widgets/terminal/textrun.h"

namespace widgets {

namespace {

constexpr std::uint32_t kContinuation = ScreenLine::kContinuation;
constexpr std::uint8_t kBold = ScreenLine::kBold, kUnderline = ScreenLine::kUnderline, kItalic = ScreenLine::kItalic,
                       kReverse = ScreenLine::kReverse, kStrike = ScreenLine::kStrike,
                       kProtected = ScreenLine::kProtected;

void removeExtras(ScreenLine& l, int c0, int c1) {
  if (l.extra.empty()) return;
  std::erase_if(l.extra, [&](const auto& e) { return e.first >= c0 && e.first < c1; });
}

// Lines are reused round the ring: the first growth takes a whole row.
void reserveRow(ScreenLine& l, int n, int cols) {
  if (l.cells.capacity() < std::size_t(n)) l.cells.reserve(std::size_t(std::max(n, cols)));
}

void ensureCells(ScreenLine& l, int n, int cols) {
  if (l.cells.size() < std::size_t(n)) {
    reserveRow(l, n, cols);
    l.cells.resize(std::size_t(n));
  }
}

// A cell as its three words: the head (code point, attributes and width)
// and the two colours. The loops that write runs of text build whole words
// in registers and store them: assigning a cell and then one of its
// bit-fields stores the head, reads it back at another width and stalls on
// store forwarding at every cell.
struct CellWords {
  std::uint32_t head, fg, bg;
};
static_assert(sizeof(CellWords) == sizeof(ScreenLine::C));
constexpr CellWords wordsOf(const ScreenLine::C& c) { return std::bit_cast<CellWords>(c); }
// The code point is the head's low 24 bits and the width its top two
// (checked where the compiler can bit_cast bit-fields in a constant
// expression; clang cannot yet).
#if !defined(__clang__)
static_assert(wordsOf(ScreenLine::C{0x10FFFF, 0, 0, 0, 1}).head == (0x10FFFFu | (1u << 30)));
static_assert(wordsOf(ScreenLine::C{0, 7, 9, ScreenLine::kStrike, 2}).head == ((16u << 24) | (2u << 30)));
#endif
constexpr std::uint32_t kHeadWidthMask = 3u << 30;
inline void storeCell(ScreenLine::C* at, CellWords w) { std::memcpy(static_cast<void*>(at), &w, sizeof w); }

// Writes the cells of `n` printable ASCII characters in one pen (`proto`
// with no character) to `out`, as words straight into the line (a cell
// built aside and copied goes through memory twice).
void fillASCII(ScreenLine::C* out, const unsigned char* p, std::size_t n, CellWords proto) {
  auto* w = reinterpret_cast<unsigned char*>(out);
  for (std::size_t i = 0; i < n; i++, w += sizeof(CellWords)) {
    const std::uint32_t head = proto.head | p[i];
    std::memcpy(w, &head, 4);
    std::memcpy(w + 4, &proto.fg, 4);
    std::memcpy(w + 8, &proto.bg, 4);
  }
}

// Blanks the half of a wide character that a write to [c0, c1) leaves.
void splitWide(ScreenLine& l, int c0, int c1) {
  auto& cells = l.cells;
  const int size = int(cells.size());
  auto blank = [&](int c) {
    cells[std::size_t(c)] = ScreenLine::C{0, cells[std::size_t(c)].fg, cells[std::size_t(c)].bg, 0, 1};
    removeExtras(l, c, c + 1);
  };
  if (c0 > 0 && c0 < size && cells[std::size_t(c0)].ch == kContinuation) blank(c0 - 1);
  if (c1 < size && cells[std::size_t(c1)].ch == kContinuation) blank(c1);
}

// Blanks the halves of wide characters that lost their other half (after
// cells moved sideways).
void repairWide(ScreenLine& l) {
  auto& cells = l.cells;
  for (std::size_t i = 0; i < cells.size(); i++) {
    auto& c = cells[i];
    const bool orphanRight = c.ch == kContinuation && (i == 0 || cells[i - 1].width < 2);
    const bool orphanLeft = c.width > 1 && (i + 1 >= cells.size() || cells[i + 1].ch != kContinuation);
    if (orphanRight || orphanLeft) {
      c = ScreenLine::C{0, c.fg, c.bg, 0, 1};
      removeExtras(l, int(i), int(i) + 1);
    }
  }
}

const ScreenLine& emptyLine() {
  static const ScreenLine l;
  return l;
}

}  // namespace

Grid::Grid(int cols, int rows, std::size_t scrollbackLines)
    : rows_(std::max(1, rows)), cols_(std::max(2, cols)), sbMax_(scrollbackLines) {
  ring_.resize(sbMax_ + std::size_t(rows_));
  alt_.resize(std::size_t(rows_));
}

void Grid::SetAltScreen(bool on) {
  altScreen_ = on;
  if (on) scrollOffset_ = 0;
}

void Grid::BlankAltScreen() {
  for (auto& l : alt_) {
    l.cells.clear();
    l.extra.clear();
    touch(l);
  }
}

void Grid::ScrollBy(int lines) {
  if (altScreen_) return;
  scrollOffset_ = std::clamp(scrollOffset_ + lines, 0, int(sbCount_));
}

void Grid::ShowLine(long abs) {
  const long top = ViewTop();
  if (abs < top || abs >= top + rows_) {
    const long liveTop = dropped_ + long(sbCount_);
    scrollOffset_ = int(std::clamp<long>(liveTop - abs, 0, long(sbCount_)));
  }
}

bool Grid::ClearScrollback() {
  if (altScreen_ && sbCount_ == 0) return false;
  dropped_ += long(sbCount_);
  base_ += sbCount_;
  if (base_ >= ring_.size()) base_ -= ring_.size();
  sbCount_ = 0;
  scrollOffset_ = 0;
  return true;
}

void Grid::PutGlyph(const std::uint32_t* chars, int width, int r, int c, const Pen& pen, bool protect) {
  if (r < 0 || r >= rows_ || c < 0 || c >= cols_) return;
  Line& l = Row(r);
  width = std::clamp(width, 1, cols_ - c);
  const int end = c + width;
  // Overwriting half of a wide character blanks the other half.
  splitWide(l, c, end);
  ensureCells(l, end, cols_);
  auto& cells = l.cells;
  const std::uint8_t attrs = std::uint8_t(pen.attrs | (protect ? kProtected : 0));
  cells[std::size_t(c)] = Line::C{chars[0], pen.fg, pen.bg, attrs, width};
  for (int i = c + 1; i < end; i++) cells[std::size_t(i)] = Line::C{kContinuation, pen.fg, pen.bg, attrs, 1};
  removeExtras(l, c, end);
  if (chars[0] != 0 && chars[1] != 0) {
    std::u32string ex;
    for (int k = 1; k < ScreenLine::kMaxChars && chars[k]; k++) ex += char32_t(chars[k]);
    auto at = std::lower_bound(l.extra.begin(), l.extra.end(), c, [](const auto& e, int col) { return e.first < col; });
    l.extra.emplace(at, c, std::move(ex));
  }
  touch(l);
}

void Grid::WriteText(int r, int c, std::string_view text, bool ascii, const Pen& pen, bool protect) {
  Line& l = Row(r);
  auto& cells = l.cells;
  // The pen's cell with no character and width 1; each character ORs its
  // code point into the head.
  const CellWords proto =
      wordsOf(Line::C{0, pen.fg, pen.bg, std::uint8_t(pen.attrs | (protect ? kProtected : 0)), 1});
  // Most runs are printable ASCII, one cell per byte: the cells are sized
  // once and written in a single pass.
  if (ascii) {
    const int end = c + int(text.size());
    const int old = int(cells.size());
    const auto* p = reinterpret_cast<const unsigned char*>(text.data());
    // Only cells that existed can hold a wide character to split.
    const int over = std::clamp(old - c, 0, int(text.size()));
    if (over > 0) {
      splitWide(l, c, c + over);
      fillASCII(cells.data() + c, p, std::size_t(over), proto);
    }
    if (over < int(text.size())) {
      // Past the line's end the line grows (in the room it keeps) and the
      // cells are written in place.
      reserveRow(l, end, cols_);
      if (old < c) cells.resize(std::size_t(c));
      cells.resize(std::size_t(end));
      fillASCII(cells.data() + c + over, p + over, text.size() - std::size_t(over), proto);
    }
    removeExtras(l, c, end);
    touch(l);
    return;
  }
  std::uint32_t cp = 0;
  int w = 1;
  int col = c;
  for (std::size_t i = 0; i < text.size();) {
    int len = textrun::Char(text, i, cp, w);
    i += std::size_t(len);
    CellWords cw = proto;
    cw.head |= cp & 0xFFFFFF;
    if (w == 1) {
      if (std::size_t(col) < cells.size()) {
        if (cells[std::size_t(col)].ch == kContinuation || cells[std::size_t(col)].width > 1)
          splitWide(l, col, col + 1);
        storeCell(&cells[std::size_t(col)], cw);
      } else {
        if (cells.size() < std::size_t(col)) cells.resize(std::size_t(col));
        reserveRow(l, col + 1, cols_);
        cells.emplace_back();
        storeCell(&cells.back(), cw);
      }
      col++;
    } else {
      splitWide(l, col, col + w);
      ensureCells(l, col + w, cols_);
      cw.head = (cw.head & ~kHeadWidthMask) | (std::uint32_t(w & 3) << 30);
      storeCell(&cells[std::size_t(col)], cw);
      CellWords cont = proto;
      cont.head |= kContinuation;
      storeCell(&cells[std::size_t(col + 1)], cont);
      col += w;
    }
  }
  removeExtras(l, c, col);
  touch(l);
}

void Grid::Erase(int r0, int r1, int c0, int c1, const Pen& pen, bool selective) {
  r0 = std::max(r0, 0);
  r1 = std::min(r1, rows_);
  c0 = std::max(c0, 0);
  c1 = std::min(c1, cols_);
  if (c0 >= c1) return;
  const Line::C blank{0, pen.fg, pen.bg, 0, 1};
  // Blank cells in the default background need no storage at the end of a line.
  const bool plainBlank = pen.bg == 0;
  for (int r = r0; r < r1; r++) {
    Line& l = Row(r);
    auto& cells = l.cells;
    splitWide(l, c0, c1);
    const int size = int(cells.size());
    if (selective) {
      for (int c = c0; c < std::min(c1, size); c++) {
        if (!(cells[std::size_t(c)].attrs & kProtected)) cells[std::size_t(c)] = blank;
      }
      std::erase_if(l.extra, [&](const auto& e) {
        return e.first >= c0 && e.first < c1 && !(cells[std::size_t(e.first)].attrs & kProtected);
      });
    } else {
      if (plainBlank && c1 >= size) {
        if (c0 < size) cells.resize(std::size_t(c0));
      } else {
        if (!plainBlank) ensureCells(l, c1, cols_);
        std::fill(cells.begin() + c0, cells.begin() + std::min(c1, int(cells.size())), blank);
      }
      removeExtras(l, c0, c1);
    }
    touch(l);
  }
}

void Grid::Move(int dr0, int dr1, int dc0, int dc1, int sr0, int sc0) {
  const int h = dr1 - dr0, w = dc1 - dc0;
  if (h <= 0 || w <= 0) return;
  struct Mark {
    int r, c;
    std::u32string s;
  };
  std::vector<Mark> marks;
  for (int i = 0; i < h; i++) {
    for (const auto& [c, s] : Row(sr0 + i).extra) {
      if (c >= sc0 && c < sc0 + w) marks.push_back({dr0 + i, c - sc0 + dc0, s});
    }
  }
  const bool down = dr0 > sr0;
  for (int k = 0; k < h; k++) {
    int i = down ? h - 1 - k : k;
    Line& srcLine = Row(sr0 + i);
    ensureCells(srcLine, cols_, cols_);
    auto& src = srcLine.cells;
    Line& dst = Row(dr0 + i);
    ensureCells(dst, cols_, cols_);
    std::memmove(dst.cells.data() + dc0, src.data() + sc0, std::size_t(w) * sizeof(Line::C));
    removeExtras(dst, dc0, dc1);
    touch(dst);
  }
  for (int i = 0; i < h; i++) repairWide(Row(dr0 + i));
  for (auto& m : marks) {
    auto& ex = Row(m.r).extra;
    auto at = std::lower_bound(ex.begin(), ex.end(), m.c, [](const auto& e, int col) { return e.first < col; });
    ex.emplace(at, m.c, std::move(m.s));
  }
}

// Row 0 of the primary screen goes to the scrollback (or is dropped when
// there is none) and a new row is added at the bottom.
void Grid::pushTop() {
  Line& top = Row(0);
  int last = int(top.cells.size()) - 1;
  const int lastMark = top.extra.empty() ? -1 : top.extra.back().first;  // a space may carry a mark
  while (last > lastMark) {
    const auto& c = top.cells[std::size_t(last)];
    if (!((c.ch == 0 || c.ch == ' ') && c.bg == 0 && !(c.attrs & kReverse))) break;
    last--;
  }
  top.cells.resize(std::size_t(last + 1));
  if (sbCount_ < sbMax_) {
    sbCount_++;
  } else {
    if (++base_ == ring_.size()) base_ = 0;
    dropped_++;
  }
  Line& bottom = Row(rows_ - 1);
  bottom.cells.clear();
  bottom.extra.clear();
  touch(bottom);
  if (scrollOffset_ > 0) scrollOffset_ = std::min<int>(scrollOffset_ + 1, int(sbCount_));
  if (sbCount_ == sbMax_ && sbMax_ > 1) {
    // Once the scrollback is full, each scroll reuses its oldest line, long
    // out of the cache: the next one's cells (and the line after it) are
    // fetched now, while this line is written, rather than waited for then.
    // Only as much as the line just pushed held (and a little more): most
    // output is shorter than the screen is wide, and fetching cells that
    // are never written only holds up the ones that are.
    const Line& next = ringAt(0);
    const auto* cells = reinterpret_cast<const char*>(next.cells.data());
    const std::size_t expect = std::min<std::size_t>(std::size_t(last + 1) + 16, std::size_t(cols_));
    const std::size_t bytes = std::min<std::size_t>(next.cells.capacity(), expect) * sizeof(Line::C);
    for (std::size_t off = 0; off < bytes; off += 64) __builtin_prefetch(cells + off, 1);
    __builtin_prefetch(&ringAt(1), 1);
  }
}

void Grid::Scroll(int r0, int r1, int c0, int c1, int down, int right, const Pen& pen) {
  r0 = std::max(r0, 0);
  r1 = std::min(r1, rows_);
  c0 = std::max(c0, 0);
  c1 = std::min(c1, cols_);
  const int h = r1 - r0, w = c1 - c0;
  if (h <= 0 || w <= 0) return;
  if (std::abs(down) >= h || std::abs(right) >= w) {
    Erase(r0, r1, c0, c1, pen, false);
    return;
  }
  if (right == 0 && c0 == 0 && c1 == cols_) {
    // Whole lines move.
    if (down > 0 && r0 == 0 && !altScreen_) {
      for (int n = 0; n < down; n++) {
        pushTop();
        // Rows below the region stay where they were.
        for (int r = rows_ - 1; r >= r1; r--) std::swap(Row(r), Row(r - 1));
      }
    } else {
      scratch_.clear();
      for (int r = r0; r < r1; r++) scratch_.push_back(std::move(Row(r)));
      for (int r = r0; r < r1; r++) {
        int from = ((r - r0 + down) % h + h) % h;
        Row(r) = std::move(scratch_[std::size_t(from)]);
      }
      scratch_.clear();
    }
    if (down > 0)
      Erase(r1 - down, r1, c0, c1, pen, false);
    else
      Erase(r0, r0 - down, c0, c1, pen, false);
    return;
  }
  // Part of the width (or sideways): the cells move.
  int dr0 = r0, dr1 = r1, sr0 = r0, dc0 = c0, dc1 = c1, sc0 = c0;
  if (down > 0) {
    dr1 = r1 - down;
    sr0 = r0 + down;
  } else if (down < 0) {
    dr0 = r0 - down;
  }
  if (right > 0) {
    dc1 = c1 - right;
    sc0 = c0 + right;
  } else if (right < 0) {
    dc0 = c0 - right;
  }
  Move(dr0, dr1, dc0, dc1, sr0, sc0);
  int er0 = r0, er1 = r1, ec0 = c0, ec1 = c1;
  if (down > 0)
    er0 = r1 - down;
  else if (down < 0)
    er1 = r0 - down;
  if (right > 0)
    ec0 = c1 - right;
  else if (right < 0)
    ec1 = c0 - right;
  Erase(er0, er1, ec0, ec1, pen, false);
}

int Grid::Resize(int cols, int rows, int curRow, const Pen& pen) {
  int deltaRow = 0;
  const int oldRows = rows_;
  if (!altScreen_ && rows < oldRows) {
    int r = oldRows - 1;
    for (; r >= rows; r--) {
      const Line& l = Row(r);
      bool blank = std::all_of(l.cells.begin(), l.cells.end(), [](const Line::C& c) { return c.ch == 0; });
      if (!blank || r == curRow) break;
    }
    int push = r + 1 - rows;
    if (push > 0) {
      Scroll(0, oldRows, 0, cols_, push, 0, pen);
      deltaRow -= push;
    }
  }
  auto fit = [&](Line& l) {
    if (int(l.cells.size()) > cols) {
      l.cells.resize(std::size_t(cols));
      if (l.cells.back().width > 1) l.cells.back() = Line::C{0, l.cells.back().fg, l.cells.back().bg, 0, 1};
      removeExtras(l, cols, INT32_MAX);
    }
    touch(l);
  };
  // The primary buffer, laid out again from ring index 0.
  int pop = 0;
  if (!altScreen_ && rows > oldRows) pop = int(std::min<std::size_t>(sbCount_, std::size_t(rows - oldRows)));
  std::vector<Line> ring(sbMax_ + std::size_t(rows));
  std::size_t n = 0;
  const std::size_t keepSb = sbCount_ - std::size_t(pop);
  for (std::size_t i = 0; i < keepSb; i++) ring[n++] = std::move(ringAt(i));
  for (int i = 0; i < pop; i++) {
    ring[n] = std::move(ringAt(keepSb + std::size_t(i)));
    fit(ring[n++]);
  }
  for (int r = 0; r < std::min(oldRows, rows - pop); r++) {
    ring[n] = std::move(ringAt(sbCount_ + std::size_t(r)));
    fit(ring[n++]);
  }
  while (n < keepSb + std::size_t(rows)) {
    ring[n].cells.clear();
    ring[n].extra.clear();
    touch(ring[n++]);
  }
  ring_ = std::move(ring);
  base_ = 0;
  sbCount_ = keepSb;
  deltaRow += pop;
  alt_.resize(std::size_t(rows));
  for (auto& l : alt_) fit(l);
  rows_ = rows;
  cols_ = cols;
  scrollOffset_ = std::min<int>(scrollOffset_, int(sbCount_));
  return deltaRow;
}

const ScreenLine& Grid::LineAt(long abs) const {
  if (abs < dropped_) return emptyLine();
  long i = abs - dropped_;
  if (i < long(sbCount_)) return const_cast<Grid*>(this)->ringAt(std::size_t(i));
  i -= long(sbCount_);
  if (i < rows_) return Row(int(i));
  return emptyLine();
}

std::string LineText(const ScreenLine& l, std::vector<int>* colOfByte) {
  std::string out;
  std::size_t extraIdx = 0;
  for (std::size_t col = 0; col < l.cells.size(); col++) {
    const auto& c = l.cells[col];
    if (c.ch == kContinuation) continue;
    if (c.ch == 0)
      out += ' ';
    else
      core::AppendUTF8(out, c.ch);
    while (extraIdx < l.extra.size() && l.extra[extraIdx].first < int(col)) extraIdx++;
    if (extraIdx < l.extra.size() && l.extra[extraIdx].first == int(col)) {
      for (char32_t e : l.extra[extraIdx].second) core::AppendUTF8(out, e);
    }
    if (colOfByte) colOfByte->resize(out.size(), int(col));
  }
  auto end = out.find_last_not_of(' ');
  out.resize(end == std::string::npos ? 0 : end + 1);
  if (colOfByte) colOfByte->resize(out.size());
  return out;
}


ScreenCell CellOf(const ScreenLine& l, int col) {
  ScreenCell v;
  if (col < 0 || std::size_t(col) >= l.cells.size()) return v;
  const auto& c = l.cells[std::size_t(col)];
  v.Fg = DecodeColor(c.fg);
  v.Bg = DecodeColor(c.bg);
  v.Bold = (c.attrs & kBold) != 0;
  v.Underline = (c.attrs & kUnderline) != 0;
  v.Italic = (c.attrs & kItalic) != 0;
  v.Reverse = (c.attrs & kReverse) != 0;
  v.Strike = (c.attrs & kStrike) != 0;
  v.Dim = (c.fg & ScreenLine::kDim) != 0;
  v.Conceal = (c.fg & ScreenLine::kConceal) != 0;
  v.Blink = (c.fg & ScreenLine::kBlink) != 0;
  v.Width = int(c.width);
  if (c.ch != 0 && c.ch != kContinuation) {
    core::AppendUTF8(v.Text, c.ch);
    for (const auto& [ec, ex] : l.extra) {
      if (ec == col)
        for (char32_t e : ex) core::AppendUTF8(v.Text, e);
    }
  }
  return v;
}

}  // namespace widgets
