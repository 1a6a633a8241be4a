#include "internal/ui/widgets/terminal/terminal.h"

#include <spawn.h>
#include <sys/wait.h>

#include <SDL.h>
#include <vterm.h>

#include <algorithm>
#include <cfloat>
#include <cmath>
#include <cstring>
#include <map>

#include "internal/core/encoding.h"
#include "internal/platform/localpty.h"
#include "internal/ssh/pty.h"

extern char** environ;

namespace widgets {

// ---- Sources ----

namespace {

class PTYSource : public TermSource {
 public:
  explicit PTYSource(std::shared_ptr<ssh::PTYConn> p) : pty_(std::move(p)) {}
  core::Result<std::size_t> Read(std::span<char> buf) override { return pty_->Read(buf); }
  core::Status Write(std::span<const char> data) override {
    auto r = pty_->Write(data);
    if (!r) return core::Fail(r.error());
    return core::Ok();
  }
  core::Status Resize(int cols, int rows) override { return pty_->Resize(cols, rows); }
  core::Status Close() override { return pty_->Close(); }

 private:
  std::shared_ptr<ssh::PTYConn> pty_;
};

class LocalSource : public TermSource {
 public:
  explicit LocalSource(std::shared_ptr<platform::LocalPTY> p) : pty_(std::move(p)) {}
  core::Result<std::size_t> Read(std::span<char> buf) override { return pty_->Read(buf); }
  std::size_t ReadAvailable(std::span<char> buf) override {
    auto r = pty_->ReadFor(buf, 0);
    return r && r->has_value() ? **r : 0;
  }
  core::Status Write(std::span<const char> data) override {
    auto r = pty_->Write(data);
    if (!r) return core::Fail(r.error());
    return core::Ok();
  }
  core::Status Resize(int cols, int rows) override { return pty_->Resize(cols, rows); }
  core::Status Close() override { return pty_->Close(); }

 private:
  std::shared_ptr<platform::LocalPTY> pty_;
};

constexpr std::uint32_t kContinuation = 0xFFFFFF;  // the right half of a wide character
constexpr std::uint32_t kIndexed = 1u << 24, kRGB = 2u << 24;
enum : std::uint8_t { kBold = 1, kUnderline = 2, kItalic = 4, kReverse = 8, kStrike = 16 };
constexpr std::size_t kMaxOSC = 1 << 20;

std::uint32_t encodeColor(const VTermColor& c, bool fg) {
  if (fg ? VTERM_COLOR_IS_DEFAULT_FG(&c) : VTERM_COLOR_IS_DEFAULT_BG(&c)) return 0;
  if (VTERM_COLOR_IS_INDEXED(&c)) return kIndexed | c.indexed.idx;
  return kRGB | (std::uint32_t(c.rgb.red) << 16) | (std::uint32_t(c.rgb.green) << 8) | c.rgb.blue;
}

Color xterm256(int idx) {
  if (idx < 232) {
    static const int lv[6] = {0, 95, 135, 175, 215, 255};
    int i = idx - 16;
    return Color{std::uint8_t(lv[i / 36]), std::uint8_t(lv[(i / 6) % 6]), std::uint8_t(lv[i % 6]), 255};
  }
  auto g = std::uint8_t(8 + 10 * (idx - 232));
  return Color{g, g, g, 255};
}

void appendUTF8(std::string& out, std::uint32_t cp) {
  if (cp < 0x80) {
    out += char(cp);
  } else if (cp < 0x800) {
    out += char(0xC0 | (cp >> 6));
    out += char(0x80 | (cp & 0x3F));
  } else if (cp < 0x10000) {
    out += char(0xE0 | (cp >> 12));
    out += char(0x80 | ((cp >> 6) & 0x3F));
    out += char(0x80 | (cp & 0x3F));
  } else if (cp <= 0x10FFFF) {
    out += char(0xF0 | (cp >> 18));
    out += char(0x80 | ((cp >> 12) & 0x3F));
    out += char(0x80 | ((cp >> 6) & 0x3F));
    out += char(0x80 | (cp & 0x3F));
  }
}

// Position just past the terminator of an OSC string that starts before
// `from`, or npos. BEL and ESC \ end it; CAN and SUB abort it.
std::size_t findOSCEnd(std::string_view s, std::size_t from) {
  for (std::size_t i = from; i < s.size(); i++) {
    char c = s[i];
    if (c == '\a' || c == '\x18' || c == '\x1a') return i + 1;
    if (c == '\x1b' && i + 1 < s.size() && s[i + 1] == '\\') return i + 2;
  }
  return std::string_view::npos;
}

std::string percentDecode(std::string_view s) {
  auto hex = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  };
  std::string out;
  for (std::size_t i = 0; i < s.size(); i++) {
    if (s[i] == '%' && i + 2 < s.size()) {
      int h = hex(s[i + 1]), l = hex(s[i + 2]);
      if (h >= 0 && l >= 0) {
        out += char(h * 16 + l);
        i += 2;
        continue;
      }
    }
    out += s[i];
  }
  return out;
}

// Text typed or dropped into the window, taken by the focused view.
struct InputQueue {
  std::mutex mu;
  std::string text;
  int textFrame = 0;
  std::vector<std::string> drops;
  int dropFrame = 0;
};
InputQueue& inputQueue() {
  static InputQueue q;
  return q;
}
std::atomic<int> g_frame{0};

int textWatch(void*, SDL_Event* e) {
  auto& q = inputQueue();
  if (e->type == SDL_TEXTINPUT) {
    std::lock_guard l(q.mu);
    if (q.textFrame != g_frame) q.text.clear();
    q.textFrame = g_frame;
    q.text += e->text.text;
  } else if (e->type == SDL_DROPFILE && e->drop.file != nullptr) {
    std::lock_guard l(q.mu);
    if (q.dropFrame != g_frame) q.drops.clear();
    q.dropFrame = g_frame;
    q.drops.emplace_back(e->drop.file);
  }
  return 1;
}

std::string shellQuote(std::string_view s) {
  std::string out = "'";
  for (char c : s) {
    if (c == '\'') out += "'\\''";
    else out += c;
  }
  return out + "'";
}

}  // namespace

std::shared_ptr<TermSource> SourceFromPTY(std::shared_ptr<ssh::PTYConn> pty) {
  return std::make_shared<PTYSource>(std::move(pty));
}
std::shared_ptr<TermSource> SourceFromLocal(std::shared_ptr<platform::LocalPTY> pty) {
  return std::make_shared<LocalSource>(std::move(pty));
}

void ClipboardRequest::Allow() {
  if (answered_) return;
  answered_ = true;
  if (answer_) answer_(true);
}
void ClipboardRequest::Deny() {
  if (answered_) return;
  answered_ = true;
  if (answer_) answer_(false);
}

namespace {
enum : std::uint8_t { kScanGround, kScanEsc, kScanEscInter, kScanCSI, kScanString, kScanStringEsc };
constexpr std::size_t kMinFastRun = 8;

// Widths of BMP characters as libvterm placed them (0: not seen yet). Only
// characters libvterm has placed on their own are taken by the fast path, so
// its width rules (and which characters combine) stay the only ones.
std::atomic<std::int8_t> g_widths[0x10000];

void learnWidth(std::uint32_t cp, int width) {
  if (cp < 0x10000 && (width == 1 || width == 2)) g_widths[cp].store(std::int8_t(width), std::memory_order_relaxed);
}

// The text character at s[i] that the fast path may place: printable ASCII,
// or a well-formed UTF-8 BMP character of known width. Returns its length in
// bytes (0 when there is none) with its code point and width.
int fastCharSlow(std::string_view s, std::size_t i, std::uint32_t& cp, int& width);

inline int fastChar(std::string_view s, std::size_t i, std::uint32_t& cp, int& width) {
  const auto b = static_cast<unsigned char>(s[i]);
  if (b >= 0x20 && b < 0x7f) [[likely]] {
    cp = b;
    width = 1;
    return 1;
  }
  return fastCharSlow(s, i, cp, width);
}

int fastCharSlow(std::string_view s, std::size_t i, std::uint32_t& cp, int& width) {
  const auto b = static_cast<unsigned char>(s[i]);
  int len;
  if (b >= 0xc2 && b < 0xe0) {
    len = 2;
    cp = b & 0x1fu;
  } else if (b >= 0xe0 && b < 0xf0) {
    len = 3;
    cp = b & 0x0fu;
  } else {
    return 0;
  }
  if (i + std::size_t(len) > s.size()) return 0;
  for (int k = 1; k < len; k++) {
    const auto c = static_cast<unsigned char>(s[i + std::size_t(k)]);
    if ((c & 0xc0) != 0x80) return 0;
    cp = (cp << 6) | (c & 0x3fu);
  }
  if (cp < 0xa0 || (len == 3 && cp < 0x800) || (cp >= 0xd800 && cp < 0xe000)) return 0;
  width = g_widths[cp].load(std::memory_order_relaxed);
  return width == 1 || width == 2 ? len : 0;
}

int csiMove(char* out, int n, char final) {
  char digits[12];
  int nd = 0;
  do {
    digits[nd++] = char('0' + n % 10);
    n /= 10;
  } while (n > 0);
  int len = 0;
  out[len++] = '\x1b';
  out[len++] = '[';
  while (nd > 0) out[len++] = digits[--nd];
  out[len++] = final;
  return len;
}
}  // namespace

struct Terminal::Line {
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
  // Cells past the end are blank in the default colours; a line is only as
  // long as what was written to it.
  std::vector<C> cells;
  std::vector<std::pair<int, std::u32string>> extra;  // combining marks by column
  // Changes whenever the line's content does (unique across lines), so a
  // reader can tell whether its copy is current.
  std::uint64_t ver = 0;
};

namespace {

constexpr std::uint8_t kProtected = 32;  // DECSCA: kept by a selective erase

void removeExtras(Terminal::Line& l, int c0, int c1) {
  if (l.extra.empty()) return;
  std::erase_if(l.extra, [&](const auto& e) { return e.first >= c0 && e.first < c1; });
}

// Lines are reused round the ring: the first growth takes a whole row.
void reserveRow(Terminal::Line& l, int n, int cols) {
  if (l.cells.capacity() < std::size_t(n)) l.cells.reserve(std::size_t(std::max(n, cols)));
}

void ensureCells(Terminal::Line& l, int n, int cols) {
  if (l.cells.size() < std::size_t(n)) {
    reserveRow(l, n, cols);
    l.cells.resize(std::size_t(n));
  }
}

// Blanks the half of a wide character that a write to [c0, c1) leaves.
void splitWide(Terminal::Line& l, int c0, int c1) {
  auto& cells = l.cells;
  const int size = int(cells.size());
  auto blank = [&](int c) {
    cells[std::size_t(c)] = Terminal::Line::C{0, cells[std::size_t(c)].fg, cells[std::size_t(c)].bg, 0, 1};
    removeExtras(l, c, c + 1);
  };
  if (c0 > 0 && c0 < size && cells[std::size_t(c0)].ch == kContinuation) blank(c0 - 1);
  if (c1 < size && cells[std::size_t(c1)].ch == kContinuation) blank(c1);
}

// Blanks the halves of wide characters that lost their other half (after
// cells moved sideways).
void repairWide(Terminal::Line& l) {
  auto& cells = l.cells;
  for (std::size_t i = 0; i < cells.size(); i++) {
    auto& c = cells[i];
    const bool orphanRight = c.ch == kContinuation && (i == 0 || cells[i - 1].width < 2);
    const bool orphanLeft = c.width > 1 && (i + 1 >= cells.size() || cells[i + 1].ch != kContinuation);
    if (orphanRight || orphanLeft) {
      c = Terminal::Line::C{0, c.fg, c.bg, 0, 1};
      removeExtras(l, int(i), int(i) + 1);
    }
  }
}

const Terminal::Line& emptyLine() {
  static const Terminal::Line l;
  return l;
}

}  // namespace

// ---- Screen buffer ----
//
// libvterm's state layer interprets the escape sequences and reports what
// changes (glyphs, erases, scrolls, pen, modes); the lines are ours. The
// primary screen and its scrollback live in one ring of lines, so scrolling
// the whole screen by a line moves the ring's start and never copies cells;
// a scroll region moves only its own lines. Each line carries a version that
// changes with its content, which lets Render copy only the rows that did.

Terminal::Line& Terminal::ringAt(std::size_t i) { return ring_[(base_ + i) % ring_.size()]; }

Terminal::Line& Terminal::row(int r) {
  if (altScreen_) return alt_[std::size_t(r)];
  return ringAt(sbCount_ + std::size_t(r));
}
const Terminal::Line& Terminal::row(int r) const { return const_cast<Terminal*>(this)->row(r); }

void Terminal::touch(Line& l) { l.ver = ++verSeq_; }

void Terminal::blankLine(Line& l, int) const {
  l.cells.clear();
  l.extra.clear();
}

void Terminal::putGlyph(const std::uint32_t* chars, int width, int r, int c, bool protect) {
  if (r < 0 || r >= rows_ || c < 0 || c >= cols_) return;
  Line& l = row(r);
  width = std::clamp(width, 1, cols_ - c);
  const int end = c + width;
  // Overwriting half of a wide character blanks the other half.
  splitWide(l, c, end);
  ensureCells(l, end, cols_);
  auto& cells = l.cells;
  const std::uint8_t attrs = std::uint8_t(pen_.attrs | (protect ? kProtected : 0));
  cells[std::size_t(c)] = Line::C{chars[0], pen_.fg, pen_.bg, attrs, width};
  for (int i = c + 1; i < end; i++) cells[std::size_t(i)] = Line::C{kContinuation, pen_.fg, pen_.bg, attrs, 1};
  removeExtras(l, c, end);
  if (chars[0] != 0 && chars[1] != 0) {
    std::u32string ex;
    for (int k = 1; k < VTERM_MAX_CHARS_PER_CELL && chars[k]; k++) ex += char32_t(chars[k]);
    auto at = std::lower_bound(l.extra.begin(), l.extra.end(), c, [](const auto& e, int col) { return e.first < col; });
    l.extra.emplace(at, c, std::move(ex));
  }
  touch(l);
}

// Writes a run of text the fast path vetted (see fastText) at (r, c).
void Terminal::writeText(int r, int c, std::string_view text, bool protect) {
  Line& l = row(r);
  auto& cells = l.cells;
  const Line::C proto{0, pen_.fg, pen_.bg, std::uint8_t(pen_.attrs | (protect ? kProtected : 0)), 1};
  std::uint32_t cp;
  int w;
  int col = c;
  for (std::size_t i = 0; i < text.size();) {
    int len = fastChar(text, i, cp, w);
    i += std::size_t(len);
    if (w == 1) {
      // Most of it: single-width characters appended or written over.
      Line::C cell = proto;
      cell.ch = cp & 0xFFFFFF;
      if (std::size_t(col) < cells.size()) {
        if (cells[std::size_t(col)].ch == kContinuation || cells[std::size_t(col)].width > 1) splitWide(l, col, col + 1);
        cells[std::size_t(col)] = cell;
      } else {
        if (cells.size() < std::size_t(col)) cells.resize(std::size_t(col));
        reserveRow(l, col + 1, cols_);
        cells.push_back(cell);
      }
      col++;
    } else {
      splitWide(l, col, col + w);
      ensureCells(l, col + w, cols_);
      cells[std::size_t(col)] = proto;
      cells[std::size_t(col)].ch = cp & 0xFFFFFF;
      cells[std::size_t(col)].width = std::uint32_t(w) & 3;
      cells[std::size_t(col + 1)] = proto;
      cells[std::size_t(col + 1)].ch = kContinuation;
      col += w;
    }
  }
  removeExtras(l, c, col);
  touch(l);
}

void Terminal::eraseRect(int r0, int r1, int c0, int c1, bool selective) {
  r0 = std::max(r0, 0);
  r1 = std::min(r1, rows_);
  c0 = std::max(c0, 0);
  c1 = std::min(c1, cols_);
  if (c0 >= c1) return;
  const Line::C blank{0, pen_.fg, pen_.bg, 0, 1};
  // Blank cells in the default background need no storage at the end of a line.
  const bool plainBlank = pen_.bg == 0;
  for (int r = r0; r < r1; r++) {
    Line& l = row(r);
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

// Copies the cells of the rectangle at (sr0, sc0) to rows [dr0, dr1) and
// columns [dc0, dc1); the two may overlap.
void Terminal::moveRect(int dr0, int dr1, int dc0, int dc1, int sr0, int sc0) {
  const int h = dr1 - dr0, w = dc1 - dc0;
  if (h <= 0 || w <= 0) return;
  struct Mark {
    int r, c;
    std::u32string s;
  };
  std::vector<Mark> marks;
  for (int i = 0; i < h; i++) {
    for (const auto& [c, s] : row(sr0 + i).extra) {
      if (c >= sc0 && c < sc0 + w) marks.push_back({dr0 + i, c - sc0 + dc0, s});
    }
  }
  const bool down = dr0 > sr0;
  for (int k = 0; k < h; k++) {
    int i = down ? h - 1 - k : k;
    Line& srcLine = row(sr0 + i);
    ensureCells(srcLine, cols_, cols_);
    auto& src = srcLine.cells;
    Line& dst = row(dr0 + i);
    ensureCells(dst, cols_, cols_);
    std::memmove(dst.cells.data() + dc0, src.data() + sc0, std::size_t(w) * sizeof(Line::C));
    removeExtras(dst, dc0, dc1);
    touch(dst);
  }
  for (int i = 0; i < h; i++) repairWide(row(dr0 + i));
  for (auto& m : marks) {
    auto& ex = row(m.r).extra;
    auto at = std::lower_bound(ex.begin(), ex.end(), m.c, [](const auto& e, int col) { return e.first < col; });
    ex.emplace(at, m.c, std::move(m.s));
  }
}

// Row 0 of the primary screen goes to the scrollback (or is dropped when
// there is none) and a new row is added at the bottom.
void Terminal::pushTop() {
  Line& top = row(0);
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
    base_ = (base_ + 1) % ring_.size();
    dropped_++;
  }
  Line& bottom = row(rows_ - 1);
  blankLine(bottom, cols_);
  touch(bottom);
  // The line the next scroll reuses has not been touched for a long while:
  // start bringing it into the cache now.
  const Line& next = sbCount_ < sbMax_ ? ringAt(sbCount_ + std::size_t(rows_)) : ringAt(0);
  const char* mem = reinterpret_cast<const char*>(next.cells.data());
  const std::size_t bytes = next.cells.capacity() * sizeof(Line::C);
  for (std::size_t off = 0; mem && off < bytes; off += 64) __builtin_prefetch(mem + off, 1, 0);
  if (scrollOffset_ > 0) scrollOffset_ = std::min<int>(scrollOffset_ + 1, int(sbCount_));
}

void Terminal::scrollRect(int r0, int r1, int c0, int c1, int down, int right) {
  r0 = std::max(r0, 0);
  r1 = std::min(r1, rows_);
  c0 = std::max(c0, 0);
  c1 = std::min(c1, cols_);
  const int h = r1 - r0, w = c1 - c0;
  if (h <= 0 || w <= 0) return;
  if (std::abs(down) >= h || std::abs(right) >= w) {
    eraseRect(r0, r1, c0, c1, false);
    return;
  }
  if (right == 0 && c0 == 0 && c1 == cols_) {
    // Whole lines move.
    if (down > 0 && r0 == 0 && !altScreen_) {
      for (int n = 0; n < down; n++) {
        pushTop();
        // Rows below the region stay where they were.
        for (int r = rows_ - 1; r >= r1; r--) std::swap(row(r), row(r - 1));
      }
    } else {
      scratch_.clear();
      for (int r = r0; r < r1; r++) scratch_.push_back(std::move(row(r)));
      for (int r = r0; r < r1; r++) {
        int from = ((r - r0 + down) % h + h) % h;
        row(r) = std::move(scratch_[std::size_t(from)]);
      }
      scratch_.clear();
    }
    if (down > 0) eraseRect(r1 - down, r1, c0, c1, false);
    else eraseRect(r0, r0 - down, c0, c1, false);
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
  moveRect(dr0, dr1, dc0, dc1, sr0, sc0);
  int er0 = r0, er1 = r1, ec0 = c0, ec1 = c1;
  if (down > 0) er0 = r1 - down;
  else if (down < 0) er1 = r0 - down;
  if (right > 0) ec0 = c1 - right;
  else if (right < 0) ec1 = c0 - right;
  eraseRect(er0, er1, ec0, ec1, false);
}

// A new size keeps the top rows and truncates or pads every line. On the
// primary screen, rows that no longer fit above the cursor go to the
// scrollback, and added rows come back from it.
void Terminal::resizeScreen(int rows, int cols, int* deltaRow) {
  const int oldRows = rows_;
  if (!altScreen_ && rows < oldRows) {
    int curRow = 0;
    {
      VTermPos p;
      vterm_state_get_cursorpos(state_, &p);
      curRow = p.row;
    }
    int r = oldRows - 1;
    for (; r >= rows; r--) {
      const Line& l = row(r);
      bool blank = std::all_of(l.cells.begin(), l.cells.end(), [](const Line::C& c) { return c.ch == 0; });
      if (!blank || r == curRow) break;
    }
    int push = r + 1 - rows;
    if (push > 0) {
      scrollRect(0, oldRows, 0, cols_, push, 0);
      *deltaRow -= push;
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
    blankLine(ring[n], cols);
    touch(ring[n++]);
  }
  ring_ = std::move(ring);
  base_ = 0;
  sbCount_ = keepSb;
  *deltaRow += pop;
  alt_.resize(std::size_t(rows));
  for (auto& l : alt_) fit(l);
  rows_ = rows;
  cols_ = cols;
  scrollOffset_ = std::min<int>(scrollOffset_, int(sbCount_));
}

// ---- libvterm callbacks ----

struct TerminalCallbacks {
  static Terminal* T(void* user) { return static_cast<Terminal*>(user); }
  static int putglyph(VTermGlyphInfo* info, VTermPos pos, void* user) {
    auto* t = T(user);
    t->putGlyph(info->chars, info->width, pos.row, pos.col, info->protected_cell);
    t->glyph_.serial++;
    t->glyph_.ch = info->chars[0];
    t->glyph_.row = pos.row;
    t->glyph_.col = pos.col;
    t->glyph_.protect = info->protected_cell;
    t->glyph_.width = info->width;
    if (info->chars[1] == 0) learnWidth(info->chars[0], info->width);
    t->glyph_.inserted = std::exchange(t->insertScroll_, false);
    return 1;
  }
  static int movecursor(VTermPos, VTermPos, int, void*) { return 1; }
  static int scrollrect(VTermRect r, int down, int right, void* user) {
    auto* t = T(user);
    t->insertScroll_ = down == 0 && right < 0;
    t->scrollRect(r.start_row, r.end_row, r.start_col, r.end_col, down, right);
    return 1;
  }
  static int moverect(VTermRect dest, VTermRect src, void* user) {
    T(user)->moveRect(dest.start_row, dest.end_row, dest.start_col, dest.end_col, src.start_row, src.start_col);
    return 1;
  }
  static int erase(VTermRect r, int selective, void* user) {
    T(user)->eraseRect(r.start_row, r.end_row, r.start_col, r.end_col, selective != 0);
    return 1;
  }
  static int initpen(void* user) {
    T(user)->pen_ = {};
    return 1;
  }
  static int setpenattr(VTermAttr attr, VTermValue* val, void* user) {
    auto& p = T(user)->pen_;
    auto flag = [&](std::uint8_t bit, bool on) { p.attrs = std::uint8_t(on ? (p.attrs | bit) : (p.attrs & ~bit)); };
    switch (attr) {
      case VTERM_ATTR_BOLD: flag(kBold, val->boolean); break;
      case VTERM_ATTR_UNDERLINE: flag(kUnderline, val->number != 0); break;
      case VTERM_ATTR_ITALIC: flag(kItalic, val->boolean); break;
      case VTERM_ATTR_REVERSE: flag(kReverse, val->boolean); break;
      case VTERM_ATTR_STRIKE: flag(kStrike, val->boolean); break;
      case VTERM_ATTR_FOREGROUND: p.fg = encodeColor(val->color, true); break;
      case VTERM_ATTR_BACKGROUND: p.bg = encodeColor(val->color, false); break;
      default: break;
    }
    return 1;
  }
  static int settermprop(VTermProp prop, VTermValue* val, void* user) {
    auto* t = T(user);
    switch (prop) {
      case VTERM_PROP_CURSORVISIBLE: t->cursorVisible_ = val->boolean; break;
      case VTERM_PROP_ALTSCREEN:
        if (bool(val->boolean) != t->altScreen_) {
          t->altScreen_ = val->boolean;
          if (t->altScreen_) {
            t->scrollOffset_ = 0;
            for (auto& l : t->alt_) {
              t->blankLine(l, t->cols_);
              t->touch(l);
            }
          }
        }
        break;
      case VTERM_PROP_TITLE:
        if (val->string) t->title_ = val->string;
        break;
      default: break;
    }
    return 1;
  }
  static int bell(void*) { return 1; }
  static int resize(int rows, int cols, VTermPos* delta, void* user) {
    T(user)->resizeScreen(rows, cols, &delta->row);
    return 1;
  }
  static int setlineinfo(int, const VTermLineInfo*, const VTermLineInfo*, void*) { return 1; }
  static int osc(const char* cmd, std::size_t len, void* user) {
    T(user)->handleOSC(std::string_view(cmd, len));
    return 1;
  }
  static void output(const char* s, std::size_t len, void* user) { T(user)->vtOut_.append(s, len); }
};

namespace {
const VTermStateCallbacks kStateCallbacks = {
    &TerminalCallbacks::putglyph,    &TerminalCallbacks::movecursor, &TerminalCallbacks::scrollrect,
    &TerminalCallbacks::moverect,    &TerminalCallbacks::erase,      &TerminalCallbacks::initpen,
    &TerminalCallbacks::setpenattr,  &TerminalCallbacks::settermprop, &TerminalCallbacks::bell,
    &TerminalCallbacks::resize,      &TerminalCallbacks::setlineinfo,
};
const VTermParserCallbacks kFallbacks = {
    nullptr, nullptr, nullptr, nullptr, &TerminalCallbacks::osc, nullptr, nullptr,
};
}  // namespace

// ---- Life cycle ----

Terminal::Terminal(TerminalOptions opts) : opts_(std::move(opts)) {
  rows_ = std::max(1, opts_.Rows);
  cols_ = std::max(2, opts_.Cols);
  sbMax_ = std::size_t(std::max(0, opts_.ScrollbackLines));
  ring_.resize(sbMax_ + std::size_t(rows_));
  for (int r = 0; r < rows_; r++) blankLine(ring_[std::size_t(r)], cols_);
  alt_.resize(std::size_t(rows_));
  for (auto& l : alt_) blankLine(l, cols_);
  vt_ = vterm_new(rows_, cols_);
  vterm_set_utf8(vt_, 1);
  vterm_output_set_callback(vt_, &TerminalCallbacks::output, this);
  state_ = vterm_obtain_state(vt_);
  vterm_state_set_callbacks(state_, &kStateCallbacks, this);
  vterm_state_set_unrecognised_fallbacks(state_, &kFallbacks, this);
  vterm_state_reset(state_, 1);
}

core::Result<std::shared_ptr<Terminal>> Terminal::Create(TerminalOptions opts) {
  std::shared_ptr<TermSource> src = opts.Source;
  if (!src && opts.Conn) src = SourceFromPTY(opts.Conn);
  if (!src) {
    platform::LocalPTYOptions lo;
    lo.Shell = opts.Shell;
    lo.Args = opts.ShellArgs;
    lo.Dir = opts.StartDir;
    lo.Cols = std::max(2, opts.Cols);
    lo.Rows = std::max(1, opts.Rows);
    auto pty = platform::LocalPTY::Start(lo);
    if (!pty) return core::Fail(pty.error());
    src = SourceFromLocal(std::shared_ptr<platform::LocalPTY>(std::move(*pty)));
  }
  std::shared_ptr<Terminal> t(new Terminal(std::move(opts)));
  t->source_ = std::move(src);
  t->startThreads();
  return t;
}

std::shared_ptr<Terminal> Terminal::NewDetached(TerminalOptions opts) {
  return std::shared_ptr<Terminal>(new Terminal(std::move(opts)));
}

Terminal::~Terminal() {
  Close();
  if (vt_) vterm_free(vt_);
}

void Terminal::startThreads() {
  reader_ = std::thread([this] { readerLoop(); });
  writer_ = std::thread([this] { writerLoop(); });
}

void Terminal::Close() {
  if (!closed_.exchange(true)) {
    if (source_) (void)source_->Close();
    writeCv_.notify_all();
  }
  auto self = std::this_thread::get_id();
  if (reader_.joinable() && reader_.get_id() != self) reader_.join();
  if (writer_.joinable() && writer_.get_id() != self) writer_.join();
}

void Terminal::readerLoop() {
  std::vector<char> buf(64 * 1024);
  while (!closed_) {
    auto r = source_->Read(buf);
    if (!r || *r == 0) break;
    // A PTY hands over at most a few KiB per read: gather what is already
    // there so that the lock and the redraw are taken once per burst.
    std::size_t n = *r;
    while (n + 4096 <= buf.size() && !closed_) {
      std::size_t more = source_->ReadAvailable(std::span<char>(buf.data() + n, buf.size() - n));
      if (more == 0) break;
      n += more;
    }
    Feed(std::string_view(buf.data(), n));
    if (opts_.OnOutput) opts_.OnOutput();
  }
  exited_ = true;
  if (opts_.OnOutput) opts_.OnOutput();
}

void Terminal::writerLoop() {
  for (;;) {
    std::string chunk;
    {
      std::unique_lock l(wmu_);
      writeCv_.wait(l, [&] { return closed_ || !writeQ_.empty(); });
      if (closed_) return;
      chunk = std::move(writeQ_.front());
      writeQ_.pop_front();
    }
    if (!source_->Write(std::span<const char>(chunk.data(), chunk.size()))) {
      std::lock_guard l(wmu_);
      writeQ_.clear();
    }
  }
}

void Terminal::send(std::string bytes) {
  if (bytes.empty()) return;
  std::lock_guard l(wmu_);
  if (!source_) {
    capturedOut_ += bytes;
    return;
  }
  if (closed_) return;
  writeQ_.push_back(std::move(bytes));
  writeCv_.notify_one();
}

std::string Terminal::TakeOutput() {
  std::lock_guard l(wmu_);
  return std::exchange(capturedOut_, {});
}

void Terminal::QueueInput(std::string_view bytes) { send(std::string(bytes)); }

// ---- Parsing ----

void Terminal::Feed(std::string_view bytes) {
  std::string responses;
  {
    std::lock_guard l(mu_);
    feedLocked(bytes);
    responses = std::exchange(vtOut_, {});
  }
  send(std::move(responses));
}

void Terminal::feedVT(std::string_view data) {
  if (!data.empty()) vterm_input_write(vt_, data.data(), data.size());
}

// Follows the byte stream the way the parser does, closely enough to know
// where plain text may start and whether G0 still maps ASCII to itself.
// Being wrong only costs speed: fastText checks with libvterm itself.
void Terminal::scanByte(unsigned char b) {
  if (b == 0x18 || b == 0x1a) {
    scan_ = kScanGround;
    return;
  }
  switch (scan_) {
    case kScanGround:
      if (b >= 0xc0) utf8Lead_ = true;
      if (b == 0x1b) scan_ = kScanEsc;
      else if (b == 0x0e) shifted_ = true;
      else if (b == 0x0f) shifted_ = false;
      return;
    case kScanStringEsc:
      if (b == '\\') {
        scan_ = kScanGround;
        return;
      }
      scan_ = kScanEsc;
      [[fallthrough]];
    case kScanEsc:
      if (b == '[') scan_ = kScanCSI;
      else if (b == ']' || b == 'P' || b == '_' || b == '^' || b == 'X') scan_ = kScanString;
      else if (b >= 0x20 && b <= 0x2f) {
        escInter_ = char(b);
        scan_ = kScanEscInter;
      } else if (b == 0x1b || b < 0x20) {
        // another escape, or a control executed inside the sequence
      } else {
        if (b == 'n' || b == 'o') shifted_ = true;
        else if (b == 'c') g0Plain_ = true, shifted_ = false;
        else if (b == '8' && everNonASCII_) g0Plain_ = false;  // a restore may bring back another set
        scan_ = kScanGround;
      }
      return;
    case kScanEscInter:
      if (b == 0x1b) scan_ = kScanEsc;
      else if (b >= 0x30 && b <= 0x7e) {
        if (escInter_ == '(') {
          g0Plain_ = b == 'B';
          if (!g0Plain_) everNonASCII_ = true;
        }
        scan_ = kScanGround;
      }
      return;
    case kScanCSI:
      if (b == 0x1b) scan_ = kScanEsc;
      else if (b >= 0x40 && b <= 0x7e) {
        if ((b == 'u' || b == 'l') && everNonASCII_) g0Plain_ = false;
        scan_ = kScanGround;
      }
      return;
    case kScanString:
      if (b == 0x07) scan_ = kScanGround;
      else if (b == 0x1b) scan_ = kScanStringEsc;
      return;
  }
}

// Plain text is by far the most common output, and libvterm spends most of
// its time placing it one glyph at a time. A run of it is written straight
// into the line instead, once libvterm has shown that the run is text: its
// first character goes through libvterm (which must place it as a glyph,
// with the cursor just after it and no insert mode), then libvterm moves the
// cursor over the columns written here (which must land exactly: no margin
// on the way), and the character after them goes through libvterm again, so
// wrapping, combining marks and the pending-wrap state stay its business.
// Returns how much of `run` went to libvterm or the lines; the rest goes to
// libvterm in one write with what follows it (a combining mark after the run
// joins its last character only within one write).
std::size_t Terminal::fastText(std::string_view run) {
  std::size_t pos = 0;
  int misses = 0;
  std::uint32_t cp = 0;
  int w = 0;
  while (run.size() - pos >= kMinFastRun && misses < 2) {
    const int len0 = fastChar(run, pos, cp, w);
    const std::uint64_t serial = glyph_.serial;
    feedVT(run.substr(pos, std::size_t(len0)));
    pos += std::size_t(len0);
    if (glyph_.serial == serial || glyph_.ch != cp || glyph_.inserted) break;
    VTermPos cur;
    vterm_state_get_cursorpos(state_, &cur);
    if (cur.row != glyph_.row || cur.col != glyph_.col + glyph_.width) {
      misses++;  // the cursor waits at the margin: the next character wraps
      continue;
    }
    // The characters that fit before the last column, leaving at least one
    // for libvterm.
    const int room = cols_ - 1 - cur.col;
    std::size_t end = pos;
    int cells = 0;
    while (end < run.size()) {
      const int len = fastChar(run, end, cp, w);
      if (end + std::size_t(len) >= run.size() || cells + w > room) break;
      cells += w;
      end += std::size_t(len);
    }
    if (cells < 4) continue;
    char csi[16];
    feedVT(std::string_view(csi, std::size_t(csiMove(csi, cells, 'C'))));
    VTermPos after;
    vterm_state_get_cursorpos(state_, &after);
    if (after.row != cur.row || after.col != cur.col + cells) {
      if (after.row == cur.row && after.col > cur.col) {
        feedVT(std::string_view(csi, std::size_t(csiMove(csi, after.col - cur.col, 'D'))));
      }
      break;
    }
    writeText(cur.row, cur.col, run.substr(pos, end - pos), glyph_.protect);
    pos = end;
    misses = 0;
  }
  return pos;
}

void Terminal::writeToVT(std::string_view data) {
  std::size_t i = 0, from = 0;
  const std::size_t n = data.size();
  std::uint32_t cp;
  int w;
  while (i < n) {
    if (scan_ == kScanGround) {
      std::size_t j = i;
      while (j < n) {
        const auto b = static_cast<unsigned char>(data[j]);
        if (b >= 0x20 && b < 0x7f) {
          j++;
          continue;
        }
        const int len = b >= 0x80 ? fastCharSlow(data, j, cp, w) : 0;
        if (len == 0) break;
        j += std::size_t(len);
      }
      if (j > i) {
        // libvterm turns an unfinished UTF-8 sequence into U+FFFD only when
        // the byte after it comes in the same write, so after a stray lead
        // byte the text goes to it whole.
        if (j - i >= kMinFastRun && g0Plain_ && !shifted_ && !utf8Lead_) {
          feedVT(data.substr(from, i - from));
          from = i + fastText(data.substr(i, j - i));
        }
        utf8Lead_ = false;
        i = j;
        continue;
      }
    }
    scanByte(static_cast<unsigned char>(data[i]));
    i++;
  }
  feedVT(data.substr(from));
}

// libvterm 0.1.4 loses the start of an OSC string split across two writes,
// so an unterminated OSC is held back until its terminator arrives and then
// written whole. An OSC longer than 1 MiB is dropped.
void Terminal::feedLocked(std::string_view data) {
  std::string joined;
  std::size_t resume = 0;  // where the terminator search of a held OSC continues
  if (discardOSC_) {
    std::size_t e = findOSCEnd(data, 0);
    if (e == std::string_view::npos) return;
    discardOSC_ = false;
    data.remove_prefix(e);
  } else if (!pendingOSC_.empty()) {
    joined = std::move(pendingOSC_);
    pendingOSC_.clear();
    resume = std::max<std::size_t>(oscScanned_, 1);
    joined.append(data);
    data = joined;
  }
  std::size_t pos = 0, hold = std::string_view::npos;
  bool first = resume > 0;
  for (;;) {
    std::size_t s = first ? 0 : data.find('\x1b', pos);
    if (s == std::string_view::npos) break;
    if (s + 1 >= data.size()) {  // a lone ESC at the end may start an OSC
      hold = s;
      break;
    }
    if (data[s + 1] != ']') {
      pos = s + 1;
      first = false;
      continue;
    }
    std::size_t e = findOSCEnd(data, first ? std::max<std::size_t>(resume, s + 2) : s + 2);
    first = false;
    if (e == std::string_view::npos) {
      hold = s;
      break;
    }
    pos = e;
  }
  if (hold == std::string_view::npos) {
    writeToVT(data);
    return;
  }
  writeToVT(data.substr(0, hold));
  std::string_view rest = data.substr(hold);
  if (rest.size() > kMaxOSC) {
    discardOSC_ = true;
    oscScanned_ = 0;
    return;
  }
  pendingOSC_.assign(rest);
  // A terminator ESC may be the last byte: search again from there.
  oscScanned_ = pendingOSC_.size() > 2 ? pendingOSC_.size() - 1 : 1;
}

void Terminal::handleOSC(std::string_view cmd) {
  auto semi = cmd.find(';');
  std::string_view num = cmd.substr(0, semi);
  std::string_view arg = semi == std::string_view::npos ? std::string_view() : cmd.substr(semi + 1);
  for (char c : arg) {
    if (static_cast<unsigned char>(c) < 0x20) return;  // control characters have no place here
  }
  if (num == "7") {
    std::string_view u = arg;
    if (u.starts_with("file://")) {
      u.remove_prefix(7);
      auto slash = u.find('/');
      if (slash == std::string_view::npos) return;
      u.remove_prefix(slash);
    }
    if (!u.starts_with("/")) return;
    cwd_ = percentDecode(u);
  } else if (num == "52") {
    auto s2 = arg.find(';');
    if (s2 == std::string_view::npos) return;
    std::string_view sel = arg.substr(0, s2), data = arg.substr(s2 + 1);
    if (data == "?") {
      clipboardReads_ += sel.find('p') != std::string_view::npos ? 100 : 1;
    } else if (opts_.ClipboardWrites) {
      auto dec = core::Base64Decode(data);
      if (!dec) return;
      clipboardWrites_.emplace_back(reinterpret_cast<const char*>(dec->data()), dec->size());
    }
  }
}

// ---- Queries ----

long Terminal::totalLines() const { return dropped_ + long(sbCount_) + rows_; }

const Terminal::Line& Terminal::lineRef(long abs) const {
  if (abs < dropped_) return emptyLine();
  long i = abs - dropped_;
  if (i < long(sbCount_)) return const_cast<Terminal*>(this)->ringAt(std::size_t(i));
  i -= long(sbCount_);
  if (i < rows_) return row(int(i));
  return emptyLine();
}

Terminal::Line Terminal::lineAt(long abs) const { return lineRef(abs); }

std::string Terminal::lineText(const Line& l, std::vector<int>* colOfByte) const {
  std::string out;
  std::size_t extraIdx = 0;
  for (std::size_t col = 0; col < l.cells.size(); col++) {
    const auto& c = l.cells[col];
    if (c.ch == kContinuation) continue;
    std::size_t before = out.size();
    if (c.ch == 0) out += ' ';
    else appendUTF8(out, c.ch);
    while (extraIdx < l.extra.size() && l.extra[extraIdx].first < int(col)) extraIdx++;
    if (extraIdx < l.extra.size() && l.extra[extraIdx].first == int(col)) {
      for (char32_t e : l.extra[extraIdx].second) appendUTF8(out, e);
    }
    if (colOfByte) colOfByte->resize(out.size(), int(col));
    (void)before;
  }
  auto end = out.find_last_not_of(' ');
  out.resize(end == std::string::npos ? 0 : end + 1);
  if (colOfByte) colOfByte->resize(out.size());
  return out;
}

std::string Terminal::TextSnapshot() const {
  std::lock_guard l(mu_);
  std::vector<std::string> lines;
  for (int r = 0; r < rows_; r++) lines.push_back(lineText(row(r)));
  while (!lines.empty() && lines.back().empty()) lines.pop_back();
  std::string out;
  for (std::size_t i = 0; i < lines.size(); i++) {
    if (i) out += '\n';
    out += lines[i];
  }
  return out;
}

std::string Terminal::AllText() const {
  std::lock_guard l(mu_);
  std::vector<std::string> lines;
  for (long i = dropped_; i < totalLines(); i++) lines.push_back(lineText(lineRef(i)));
  while (!lines.empty() && lines.back().empty()) lines.pop_back();
  std::string out;
  for (std::size_t i = 0; i < lines.size(); i++) {
    if (i) out += '\n';
    out += lines[i];
  }
  return out;
}

std::size_t Terminal::ScrollbackLines() const {
  std::lock_guard l(mu_);
  return sbCount_;
}

std::pair<int, int> Terminal::CursorPos() const {
  std::lock_guard l(mu_);
  VTermPos p;
  vterm_state_get_cursorpos(state_, &p);
  return {p.row, p.col};
}

CellView Terminal::viewCell(const Line& l, int col, bool dark) const {
  const TerminalTheme& th = dark ? opts_.Themes.Dark : opts_.Themes.Light;
  CellView v;
  if (col < 0 || std::size_t(col) >= l.cells.size()) {
    v.Fg = th.Foreground;
    v.Bg = th.Background;
    v.Text.clear();
    return v;
  }
  const auto& c = l.cells[std::size_t(col)];
  auto resolve = [&](std::uint32_t enc, bool fg) {
    if (enc == 0) return fg ? th.Foreground : th.Background;
    if ((enc & 0xFF000000u) == kIndexed) {
      int idx = int(enc & 0xFF);
      return idx < 16 ? th.ANSI[std::size_t(idx)] : xterm256(idx);
    }
    return Color{std::uint8_t(enc >> 16), std::uint8_t(enc >> 8), std::uint8_t(enc), 255};
  };
  v.Fg = resolve(c.fg, true);
  v.Bg = resolve(c.bg, false);
  v.Bold = (c.attrs & kBold) != 0;
  v.Underline = (c.attrs & kUnderline) != 0;
  v.Italic = (c.attrs & kItalic) != 0;
  v.Reverse = (c.attrs & kReverse) != 0;
  v.Strike = (c.attrs & kStrike) != 0;
  if (v.Reverse) std::swap(v.Fg, v.Bg);
  v.Width = int(c.width);
  if (c.ch != 0 && c.ch != kContinuation) {
    appendUTF8(v.Text, c.ch);
    for (const auto& [ec, ex] : l.extra) {
      if (ec == col) for (char32_t e : ex) appendUTF8(v.Text, e);
    }
  }
  return v;
}

CellView Terminal::CellAt(int row, int col, bool dark) const {
  std::lock_guard l(mu_);
  if (row < 0 || row >= rows_) return {};
  return viewCell(this->row(row), col, dark);
}

std::string Terminal::WorkingDirectory() const {
  std::lock_guard l(mu_);
  return cwd_;
}
std::string Terminal::Title() const {
  std::lock_guard l(mu_);
  return title_;
}
std::string Terminal::LastClipboardWrite() const {
  std::lock_guard l(mu_);
  return lastClipboard_;
}

int Terminal::Cols() const {
  std::lock_guard l(mu_);
  return cols_;
}
int Terminal::Rows() const {
  std::lock_guard l(mu_);
  return rows_;
}

void Terminal::Resize(int cols, int rows) {
  cols = std::max(2, cols);
  rows = std::max(1, rows);
  {
    std::lock_guard l(mu_);
    if (cols == cols_ && rows == rows_) return;
    vterm_set_size(vt_, rows, cols);  // the resize callback lays the lines out again
  }
  if (source_) (void)source_->Resize(cols, rows);
}

int Terminal::ScrollOffset() const {
  std::lock_guard l(mu_);
  return scrollOffset_;
}
void Terminal::ScrollBy(int lines) {
  std::lock_guard l(mu_);
  if (altScreen_) return;
  scrollOffset_ = std::clamp(scrollOffset_ + lines, 0, int(sbCount_));
}

// ---- Appearance ----

void Terminal::SetThemes(const ThemePair& themes) {
  std::lock_guard l(mu_);
  opts_.Themes = themes;
}
void Terminal::SetFont(const TerminalFont& font) {
  std::lock_guard l(mu_);
  opts_.Font = font;
  zoomDelta_ = 0;
}
void Terminal::SetMinContrast(float ratio) {
  std::lock_guard l(mu_);
  opts_.MinContrast = ratio;
}
void Terminal::SetHooks(TerminalHooks hooks) {
  std::lock_guard l(mu_);
  opts_.Hooks = std::move(hooks);
}
ThemePair Terminal::Themes() const {
  std::lock_guard l(mu_);
  return opts_.Themes;
}
TerminalFont Terminal::Font() const {
  std::lock_guard l(mu_);
  return opts_.Font;
}
float Terminal::MinContrast() const {
  std::lock_guard l(mu_);
  return opts_.MinContrast;
}
float Terminal::EffectiveFontSize() const {
  std::lock_guard l(mu_);
  return std::clamp(opts_.Font.Size + zoomDelta_, 6.0f, 72.0f);
}

void Terminal::zoom(int steps, bool reset) {
  std::function<bool(int, bool)> hook;
  {
    std::lock_guard l(mu_);
    hook = opts_.Hooks.Zoom;
  }
  if (hook && hook(steps, reset)) return;
  std::lock_guard l(mu_);
  zoomDelta_ = reset ? 0 : zoomDelta_ + float(steps);
}

// ---- Selection and search ----

void Terminal::Select(long aLine, int aCol, long bLine, int bCol) {
  std::lock_guard l(mu_);
  selALine_ = aLine;
  selACol_ = aCol;
  selBLine_ = bLine;
  selBCol_ = bCol;
}

std::string Terminal::SelectionText() const {
  std::lock_guard l(mu_);
  if (selALine_ < 0) return {};
  long al = selALine_, bl = selBLine_;
  int ac = selACol_, bc = selBCol_;
  if (std::pair(bl, bc) < std::pair(al, ac)) {
    std::swap(al, bl);
    std::swap(ac, bc);
  }
  std::string out;
  for (long line = std::max(al, dropped_); line <= bl && line < totalLines(); line++) {
    const Line& ln = lineRef(line);
    int from = line == al ? ac : 0;
    int to = line == bl ? bc : int(ln.cells.size()) - 1;
    Line part;
    for (int c = from; c <= to && c < int(ln.cells.size()); c++) part.cells.push_back(ln.cells[std::size_t(c)]);
    for (const auto& [ec, ex] : ln.extra) {
      if (ec >= from && ec <= to) part.extra.emplace_back(ec - from, ex);
    }
    if (line != al) out += '\n';
    out += lineText(part);
  }
  return out;
}

void Terminal::runSearch(int direction) {
  if (direction == 0) {
    matches_.clear();
    searchSel_ = -1;
    if (searchText_.empty()) return;
    std::string needle = searchText_;
    for (auto& ch : needle) ch = char(std::tolower(static_cast<unsigned char>(ch)));
    for (long line = dropped_; line < totalLines(); line++) {
      std::vector<int> colOf;
      std::string text = lineText(lineRef(line), &colOf);
      for (auto& ch : text) ch = char(std::tolower(static_cast<unsigned char>(ch)));
      for (std::size_t p = text.find(needle); p != std::string::npos; p = text.find(needle, p + needle.size())) {
        int c0 = colOf[p];
        int c1 = p + needle.size() < colOf.size() ? colOf[p + needle.size()] : colOf.back() + 1;
        matches_.push_back(Match{line, c0, std::max(1, c1 - c0)});
      }
    }
    searchSel_ = matches_.empty() ? -1 : int(matches_.size()) - 1;
  } else if (!matches_.empty()) {
    int n = int(matches_.size());
    searchSel_ = ((searchSel_ < 0 ? 0 : searchSel_) + direction + n) % n;
  }
  if (searchSel_ >= 0) {
    // Bring the selected match into view.
    long top = dropped_ + long(sbCount_) - scrollOffset_;
    long line = matches_[std::size_t(searchSel_)].line;
    if (line < top || line >= top + rows_) {
      long liveTop = dropped_ + long(sbCount_);
      scrollOffset_ = int(std::clamp<long>(liveTop - line, 0, long(sbCount_)));
    }
  }
}

SearchStatus Terminal::statusLocked() const {
  SearchStatus st;
  st.Text = searchText_;
  st.Total = int(matches_.size());
  st.Selected = searchSel_ < 0 ? 0 : searchSel_ + 1;
  return st;
}

void Terminal::emitSearch(const SearchStatus& st) {
  std::function<void(const std::string&, int, int, bool)> hook;
  {
    std::lock_guard l(mu_);
    hook = opts_.Hooks.Search;
  }
  if (hook) hook(st.Text, st.Total, st.Selected, st.Searching);
}

SearchStatus Terminal::Search(const std::string& text) {
  SearchStatus st;
  {
    std::lock_guard l(mu_);
    searchText_ = text;
    runSearch(0);
    st = statusLocked();
  }
  emitSearch(st);
  return st;
}
SearchStatus Terminal::SearchNext() { return searchStep(+1); }
SearchStatus Terminal::SearchPrev() { return searchStep(-1); }
// Finds the matches again (the screen may have moved), keeps the selected
// one when it still exists and steps from it.
SearchStatus Terminal::searchStep(int direction) {
  SearchStatus st;
  {
    std::lock_guard l(mu_);
    int old = searchSel_;
    runSearch(0);
    if (old >= 0 && old < int(matches_.size())) searchSel_ = old;
    runSearch(direction);
    st = statusLocked();
  }
  emitSearch(st);
  return st;
}
void Terminal::ClearSearch() {
  {
    std::lock_guard l(mu_);
    searchText_.clear();
    matches_.clear();
    searchSel_ = -1;
  }
  emitSearch(SearchStatus{});
}

// ---- Input ----

void Terminal::PasteText(std::string_view text) {
  std::string body;
  body.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); i++) {
    if (text[i] == '\r' && i + 1 < text.size() && text[i + 1] == '\n') continue;
    body += text[i] == '\n' ? '\r' : text[i];
  }
  std::string out;
  {
    std::lock_guard l(mu_);
    scrollOffset_ = 0;
    vterm_keyboard_start_paste(vt_);
    bool bracketed = !vtOut_.empty();
    if (bracketed) {
      // The pasted text must not end the bracket itself.
      for (auto p = body.find("\x1b[201~"); p != std::string::npos; p = body.find("\x1b[201~", p)) body.erase(p, 6);
    }
    vtOut_ += body;
    vterm_keyboard_end_paste(vt_);
    out = std::exchange(vtOut_, {});
  }
  send(std::move(out));
}

void Terminal::HandleText(std::string_view utf8) {
  if (utf8.empty()) return;
  {
    std::lock_guard l(mu_);
    scrollOffset_ = 0;
  }
  send(std::string(utf8));
}

void Terminal::HandleKey(const KeyEvent& k) {
  const int sc = k.Scancode;
  if (opts_.IsShortcut && opts_.IsShortcut(sc, k.Ctrl, k.Shift, k.Alt)) return;
  if (k.Ctrl && k.Shift && sc == SDL_SCANCODE_C) return copySelection();
  if ((k.Ctrl && k.Shift && sc == SDL_SCANCODE_V) || (k.Shift && !k.Ctrl && sc == SDL_SCANCODE_INSERT)) return paste();
  if (k.Ctrl && !k.Alt) {
    if (sc == SDL_SCANCODE_EQUALS || sc == SDL_SCANCODE_KP_PLUS) return zoom(1, false);
    if (sc == SDL_SCANCODE_MINUS || sc == SDL_SCANCODE_KP_MINUS) return zoom(-1, false);
    if (sc == SDL_SCANCODE_0 || sc == SDL_SCANCODE_KP_0) return zoom(0, true);
  }
  if (k.Shift && !k.Ctrl && (sc == SDL_SCANCODE_PAGEUP || sc == SDL_SCANCODE_PAGEDOWN)) {
    int page = std::max(1, Rows() - 1);
    return ScrollBy(sc == SDL_SCANCODE_PAGEUP ? page : -page);
  }
  int mods = (k.Shift ? VTERM_MOD_SHIFT : 0) | (k.Alt ? VTERM_MOD_ALT : 0) | (k.Ctrl ? VTERM_MOD_CTRL : 0);
  VTermKey key = VTERM_KEY_NONE;
  switch (sc) {
    case SDL_SCANCODE_RETURN: case SDL_SCANCODE_KP_ENTER: key = VTERM_KEY_ENTER; break;
    case SDL_SCANCODE_TAB: key = VTERM_KEY_TAB; break;
    case SDL_SCANCODE_BACKSPACE: key = VTERM_KEY_BACKSPACE; break;
    case SDL_SCANCODE_ESCAPE: key = VTERM_KEY_ESCAPE; break;
    case SDL_SCANCODE_UP: key = VTERM_KEY_UP; break;
    case SDL_SCANCODE_DOWN: key = VTERM_KEY_DOWN; break;
    case SDL_SCANCODE_LEFT: key = VTERM_KEY_LEFT; break;
    case SDL_SCANCODE_RIGHT: key = VTERM_KEY_RIGHT; break;
    case SDL_SCANCODE_INSERT: key = VTERM_KEY_INS; break;
    case SDL_SCANCODE_DELETE: key = VTERM_KEY_DEL; break;
    case SDL_SCANCODE_HOME: key = VTERM_KEY_HOME; break;
    case SDL_SCANCODE_END: key = VTERM_KEY_END; break;
    case SDL_SCANCODE_PAGEUP: key = VTERM_KEY_PAGEUP; break;
    case SDL_SCANCODE_PAGEDOWN: key = VTERM_KEY_PAGEDOWN; break;
    default:
      if (sc >= SDL_SCANCODE_F1 && sc <= SDL_SCANCODE_F12) key = VTermKey(VTERM_KEY_FUNCTION(1 + sc - SDL_SCANCODE_F1));
      break;
  }
  std::string out;
  {
    std::lock_guard l(mu_);
    if (key != VTERM_KEY_NONE) {
      vterm_keyboard_key(vt_, key, VTermModifier(mods));
    } else if (k.Ctrl) {
      std::uint32_t ch = 0;
      if (sc >= SDL_SCANCODE_A && sc <= SDL_SCANCODE_Z) ch = std::uint32_t('a' + (sc - SDL_SCANCODE_A));
      else if (sc == SDL_SCANCODE_LEFTBRACKET) ch = '[';
      else if (sc == SDL_SCANCODE_BACKSLASH) ch = '\\';
      else if (sc == SDL_SCANCODE_RIGHTBRACKET) ch = ']';
      else if (sc == SDL_SCANCODE_SPACE || sc == SDL_SCANCODE_2) ch = ' ';
      if (ch) vterm_keyboard_unichar(vt_, ch, VTermModifier(mods & ~VTERM_MOD_SHIFT));
    }
    out = std::exchange(vtOut_, {});
    if (!out.empty()) scrollOffset_ = 0;
  }
  send(std::move(out));
}

void Terminal::copySelection() {
  std::string text = SelectionText();
  if (!text.empty() && ImGui::GetCurrentContext()) ImGui::SetClipboardText(text.c_str());
}

void Terminal::paste() {
  std::function<bool(const std::vector<ClipboardItem>&)> hook;
  {
    std::lock_guard l(mu_);
    hook = opts_.Hooks.Paste;
  }
  std::vector<ClipboardItem> items;
  std::string text;
  if (ImGui::GetCurrentContext()) {
    if (const char* t = ImGui::GetClipboardText()) text = t;
  }
  if (!text.empty()) items.push_back({"text/plain", text});
  if (hook && hook(items)) return;
  if (!text.empty()) PasteText(text);
}

void Terminal::openLink(const std::string& link) {
  std::function<bool(const std::string&)> hook;
  {
    std::lock_guard l(mu_);
    hook = opts_.Hooks.OpenLink;
  }
  if (hook && hook(link)) return;
  std::string lower = link;
  for (auto& c : lower) c = char(std::tolower(static_cast<unsigned char>(c)));
  if (!(lower.starts_with("http://") || lower.starts_with("https://") || lower.starts_with("mailto:"))) return;
  // The browser is started directly (no shell sees the address).
  pid_t pid = 0;
  const char* argv[] = {"xdg-open", link.c_str(), nullptr};
  if (posix_spawnp(&pid, "xdg-open", nullptr, nullptr, const_cast<char* const*>(argv), environ) == 0) {
    std::thread([pid] { waitpid(pid, nullptr, 0); }).detach();
  }
}

std::string ExtractLink(std::string_view text, std::size_t offset) {
  if (offset >= text.size()) return {};
  auto isDelim = [](char c) {
    return c == ' ' || c == '\t' || c == '"' || c == '\'' || c == '<' || c == '>' || c == '(' || c == ')' ||
           c == '[' || c == ']' || c == '{' || c == '}' || c == '`';
  };
  if (isDelim(text[offset])) return {};
  std::size_t b = offset, e = offset;
  while (b > 0 && !isDelim(text[b - 1])) b--;
  while (e < text.size() && !isDelim(text[e])) e++;
  std::string tok(text.substr(b, e - b));
  while (!tok.empty() && (tok.back() == '.' || tok.back() == ',' || tok.back() == ';' || tok.back() == '!' ||
                          tok.back() == '?')) {
    tok.pop_back();
  }
  std::string lower = tok;
  for (auto& c : lower) c = char(std::tolower(static_cast<unsigned char>(c)));
  if (lower.starts_with("http://") || lower.starts_with("https://") || lower.starts_with("mailto:") ||
      lower.starts_with("file://")) {
    return tok;
  }
  // A file reference: a path with a slash, or a name with an extension.
  if (tok.find('/') != std::string::npos) return tok;
  auto dot = tok.find('.');
  if (dot != std::string::npos && dot > 0 && dot + 1 < tok.size() && std::isalpha(static_cast<unsigned char>(tok[dot + 1]))) {
    return tok;
  }
  return {};
}

// ---- UI thread ----

void Terminal::InstallTextInputWatch() {
  static std::once_flag once;
  std::call_once(once, [] { SDL_AddEventWatch(&textWatch, nullptr); });
}

void Terminal::Poll() {
  std::vector<std::string> writes;
  int reads = 0;
  bool ask = false;
  std::function<void(ClipboardRequestPtr)> hook;
  {
    std::lock_guard l(mu_);
    writes.swap(clipboardWrites_);
    reads = std::exchange(clipboardReads_, 0);
    if (!writes.empty()) lastClipboard_ = writes.back();
    ask = opts_.AskClipboardRead;
    hook = opts_.Hooks.ClipboardRead;
  }
  if (!writes.empty() && ImGui::GetCurrentContext()) ImGui::SetClipboardText(writes.back().c_str());
  if (reads > 0) {
    auto req = std::make_shared<ClipboardRequest>();
    req->MimeTypes = {"text/plain"};
    req->Primary = reads >= 100;
    std::weak_ptr<Terminal> weak = weak_from_this();
    req->answer_ = [weak](bool allow) {
      auto t = weak.lock();
      if (!t) return;
      std::string data;
      if (allow && ImGui::GetCurrentContext()) {
        if (const char* c = ImGui::GetClipboardText()) data = c;
      }
      t->send("\x1b]52;c;" + core::Base64Encode(data) + "\x1b\\");
    };
    if (ask && hook) hook(req);
    else req->Deny();
  }
}

RenderResult Terminal::Render(const RenderArgs& a) {
  RenderResult res;
  Poll();
  ImGuiIO& io = ImGui::GetIO();
  g_frame = ImGui::GetFrameCount();
  ImFont* font = a.Font ? a.Font : ImGui::GetFont();
  ImFont* fallback = a.FallbackFont ? a.FallbackFont : font;
  TerminalFont tf;
  float padX, padY;
  {
    std::lock_guard l(mu_);
    tf = opts_.Font;
    padX = opts_.PadX;
    padY = opts_.PadY;
  }
  const float size = EffectiveFontSize();
  const float cellW = std::max(1.0f, font->CalcTextSizeA(size, FLT_MAX, 0, "M").x * std::max(0.5f, tf.CellWidth));
  const float lineH = std::max(1.0f, std::round(size * std::max(1.0f, tf.LineHeight)));
  const float w = a.Max.x - a.Min.x, h = a.Max.y - a.Min.y;
  // Small areas keep a little padding only.
  if (w < 2 * padX + 4 * cellW) padX = 2;
  if (h < 2 * padY + 2 * lineH) padY = 2;
  int cols = std::max(2, int((w - 2 * padX) / cellW));
  int rows = std::max(1, int((h - 2 * padY) / lineH));
  Resize(cols, rows);
  const ImVec2 origin(a.Min.x + padX, a.Min.y + padY);
  lastCell_ = ImVec2(cellW, lineH);

  // Mouse: selection, scrolling, links.
  res.Hovered = a.HandleMouse && ImGui::IsMouseHoveringRect(a.Min, a.Max) && ImGui::IsWindowHovered();
  auto cellUnder = [&](ImVec2 p, long top) {
    int col = std::clamp(int((p.x - origin.x) / cellW), 0, cols - 1);
    long line = top + std::clamp(long((p.y - origin.y) / lineH), 0L, long(rows - 1));
    return std::pair{line, col};
  };
  long top;
  {
    std::lock_guard l(mu_);
    top = dropped_ + long(sbCount_) - scrollOffset_;
  }
  if (res.Hovered) {
    if (io.MouseWheel != 0) ScrollBy(int(io.MouseWheel * 3));
    if (ImGui::IsMouseClicked(0)) {
      res.Clicked = true;
      auto [line, col] = cellUnder(io.MousePos, top);
      std::lock_guard l(mu_);
      selALine_ = selBLine_ = line;
      selACol_ = selBCol_ = col;
      selecting_ = true;
    }
  }
  if (selecting_ && ImGui::IsMouseDown(0)) {
    auto [line, col] = cellUnder(io.MousePos, top);
    std::lock_guard l(mu_);
    selBLine_ = line;
    selBCol_ = col;
  }
  if (selecting_ && ImGui::IsMouseReleased(0)) {
    bool single;
    long line;
    int col;
    {
      std::lock_guard l(mu_);
      selecting_ = false;
      single = selALine_ == selBLine_ && selACol_ == selBCol_;
      line = selALine_;
      col = selACol_;
      if (single) selALine_ = selBLine_ = -1;
    }
    if (single && io.KeyCtrl) {
      Line ln;
      {
        std::lock_guard l(mu_);
        ln = lineAt(line);
      }
      std::vector<int> colOf;
      std::string text = lineText(ln, &colOf);
      auto it = std::find(colOf.begin(), colOf.end(), col);
      if (it != colOf.end()) {
        std::string link = ExtractLink(text, std::size_t(it - colOf.begin()));
        if (!link.empty()) openLink(link);
      }
    }
  }

  // Keyboard and IME input.
  if (a.Focused) {
    Terminal::InstallTextInputWatch();
    std::string typed;
    std::vector<std::string> drops;
    {
      auto& q = inputQueue();
      std::lock_guard l(q.mu);
      if (q.textFrame >= g_frame - 1) typed = q.text;
      q.text.clear();
      if (q.dropFrame >= g_frame - 1) drops = q.drops;
      q.drops.clear();
    }
    if (!io.WantTextInput) {
      static const int keys[] = {
          SDL_SCANCODE_RETURN, SDL_SCANCODE_KP_ENTER, SDL_SCANCODE_TAB,     SDL_SCANCODE_BACKSPACE, SDL_SCANCODE_ESCAPE,
          SDL_SCANCODE_UP,     SDL_SCANCODE_DOWN,     SDL_SCANCODE_LEFT,    SDL_SCANCODE_RIGHT,     SDL_SCANCODE_INSERT,
          SDL_SCANCODE_DELETE, SDL_SCANCODE_HOME,     SDL_SCANCODE_END,     SDL_SCANCODE_PAGEUP,    SDL_SCANCODE_PAGEDOWN,
          SDL_SCANCODE_F1,     SDL_SCANCODE_F2,       SDL_SCANCODE_F3,      SDL_SCANCODE_F4,        SDL_SCANCODE_F5,
          SDL_SCANCODE_F6,     SDL_SCANCODE_F7,       SDL_SCANCODE_F8,      SDL_SCANCODE_F9,        SDL_SCANCODE_F10,
          SDL_SCANCODE_F11,    SDL_SCANCODE_F12};
      for (int sc : keys) {
        if (ImGui::IsKeyPressed(sc, true)) HandleKey({sc, io.KeyCtrl, io.KeyShift, io.KeyAlt});
      }
      if (io.KeyCtrl) {
        for (int sc = SDL_SCANCODE_A; sc <= SDL_SCANCODE_0; sc++) {
          if (ImGui::IsKeyPressed(sc, true)) HandleKey({sc, io.KeyCtrl, io.KeyShift, io.KeyAlt});
        }
        for (int sc : {SDL_SCANCODE_MINUS, SDL_SCANCODE_EQUALS, SDL_SCANCODE_LEFTBRACKET, SDL_SCANCODE_RIGHTBRACKET,
                       SDL_SCANCODE_BACKSLASH, SDL_SCANCODE_SPACE, SDL_SCANCODE_KP_PLUS, SDL_SCANCODE_KP_MINUS}) {
          if (ImGui::IsKeyPressed(sc, true)) HandleKey({sc, io.KeyCtrl, io.KeyShift, io.KeyAlt});
        }
      } else if (io.KeyShift && ImGui::IsKeyPressed(SDL_SCANCODE_INSERT, true)) {
        // handled in the key table above
      }
      if (!io.KeyCtrl) HandleText(typed);
    }
    if (!drops.empty()) {
      std::function<bool(const std::vector<std::string>&)> hook;
      {
        std::lock_guard l(mu_);
        hook = opts_.Hooks.Drop;
      }
      if (!(hook && hook(drops))) {
        std::string quoted;
        for (const auto& d : drops) quoted += shellQuote(d) + " ";
        PasteText(quoted);
      }
    }
  }

  // Draw.
  ImDrawList* dl = a.DL ? a.DL : ImGui::GetWindowDrawList();
  std::vector<Line>& lines = drawRows_;
  ThemePair themes;
  float minContrast;
  bool transparent, cursorVisible;
  int curRow = 0, curCol = 0, scrollOff = 0;
  long selAL, selBL;
  int selAC, selBC;
  std::vector<Match> matches;
  int searchSel;
  CursorShape shape;
  {
    std::lock_guard l(mu_);
    top = dropped_ + long(sbCount_) - scrollOffset_;
    // Only rows whose content changed since the last frame are copied.
    lines.resize(std::size_t(rows_));
    for (int r = 0; r < rows_; r++) {
      const Line& src = lineRef(top + r);
      Line& dst = lines[std::size_t(r)];
      if (dst.ver != src.ver || src.ver == 0) dst = src;
    }
    themes = opts_.Themes;
    minContrast = opts_.MinContrast;
    transparent = opts_.TransparentBackground;
    cursorVisible = cursorVisible_;
    VTermPos p;
    vterm_state_get_cursorpos(state_, &p);
    curRow = p.row;
    curCol = p.col;
    scrollOff = scrollOffset_;
    selAL = selALine_;
    selBL = selBLine_;
    selAC = selACol_;
    selBC = selBCol_;
    for (const auto& m : matches_) {
      if (m.line >= top && m.line < top + rows_) matches.push_back(m);
    }
    searchSel = searchSel_ >= 0 ? int(searchSel_) : -1;
    shape = opts_.Cursor;
    if (searchSel >= 0) {
      const Match& sm = matches_[std::size_t(searchSel)];
      searchSel = -1;
      for (std::size_t i = 0; i < matches.size(); i++) {
        if (matches[i].line == sm.line && matches[i].col == sm.col) searchSel = int(i);
      }
    }
  }
  const TerminalTheme& th = a.Dark ? themes.Dark : themes.Light;
  if (!transparent) dl->AddRectFilled(a.Min, a.Max, IM_COL32(th.Background.R, th.Background.G, th.Background.B, 255));
  if (std::pair(selBL, selBC) < std::pair(selAL, selAC)) {
    std::swap(selAL, selBL);
    std::swap(selAC, selBC);
  }
  auto inSel = [&](long line, int col) {
    if (selAL < 0 || (selAL == selBL && selAC == selBC)) return false;
    return std::pair(line, col) >= std::pair(selAL, selAC) && std::pair(line, col) <= std::pair(selBL, selBC);
  };
  static thread_local std::map<std::uint64_t, Color> contrastCache;
  if (contrastCache.size() > 4096) contrastCache.clear();
  auto contrasted = [&](Color fg, Color bg) {
    if (minContrast <= 1) return fg;
    std::uint64_t key = (std::uint64_t(fg.R) << 40) | (std::uint64_t(fg.G) << 32) | (std::uint64_t(fg.B) << 24) |
                        (std::uint64_t(bg.R) << 16) | (std::uint64_t(bg.G) << 8) | bg.B;
    key ^= std::uint64_t(std::lround(minContrast * 100)) << 48;
    auto it = contrastCache.find(key);
    if (it != contrastCache.end()) return it->second;
    Color c = EnsureContrast(fg, bg, minContrast);
    contrastCache[key] = c;
    return c;
  };
  auto col32 = [](Color c) { return IM_COL32(c.R, c.G, c.B, 255); };
  const float glyphY = (lineH - size) / 2;
  for (int r = 0; r < int(lines.size()); r++) {
    const Line& ln = lines[std::size_t(r)];
    const long abs = top + r;
    const float y = origin.y + float(r) * lineH;
    for (int c = 0; c < cols && std::size_t(c) < ln.cells.size(); c++) {
      const auto& cell = ln.cells[std::size_t(c)];
      if (cell.ch == kContinuation) continue;
      CellView v = viewCell(ln, c, a.Dark);
      bool isDefaultBg = cell.bg == 0 && !v.Reverse;
      int span = std::max(1, int(cell.width));
      for (std::size_t mi = 0; mi < matches.size(); mi++) {
        const auto& m = matches[mi];
        if (m.line == abs && c >= m.col && c < m.col + m.len) {
          bool sel = int(mi) == searchSel;
          v.Bg = sel ? th.SelectedSearchMatch : th.SearchMatch;
          v.Fg = sel ? th.SelectedSearchMatchText : th.SearchMatchText;
          isDefaultBg = false;
        }
      }
      if (inSel(abs, c)) {
        v.Bg = th.Selection;
        v.Fg = th.SelectionText;
        isDefaultBg = false;
      }
      const bool cursorHere = cursorVisible && scrollOff == 0 && r == curRow && c == curCol;
      if (cursorHere && shape == CursorShape::Block && a.Focused) {
        v.Bg = th.Cursor;
        v.Fg = th.CursorText;
        isDefaultBg = false;
      }
      const float x = origin.x + float(c) * cellW;
      if (!isDefaultBg) dl->AddRectFilled(ImVec2(x, y), ImVec2(x + cellW * float(span), y + lineH), col32(v.Bg));
      if (cell.ch > ' ' && cell.ch < 0x10000) {
        Color fg = contrasted(v.Fg, isDefaultBg ? th.Background : v.Bg);
        auto ch = ImWchar(cell.ch);
        ImFont* f = font->FindGlyphNoFallback(ch) ? font : (fallback->FindGlyphNoFallback(ch) ? fallback : font);
        float gx = x;
        if (span > 1) {
          float adv = f->CalcTextSizeA(size, FLT_MAX, 0, v.Text.c_str()).x;
          gx = x + std::max(0.0f, (cellW * float(span) - adv) / 2);
        }
        f->RenderChar(dl, size, ImVec2(gx, y + glyphY), col32(fg), ch);
        if (v.Bold) f->RenderChar(dl, size, ImVec2(gx + 0.6f, y + glyphY), col32(fg), ch);
        for (const auto& [ec, ex] : ln.extra) {
          if (ec != c) continue;
          for (char32_t e : ex) {
            // A mark neither face has is left out (no replacement box over the base).
            if (e >= 0x10000) continue;
            ImFont* ef = font->FindGlyphNoFallback(ImWchar(e)) ? font
                         : fallback->FindGlyphNoFallback(ImWchar(e)) ? fallback
                                                                      : nullptr;
            if (ef) ef->RenderChar(dl, size, ImVec2(gx, y + glyphY), col32(fg), ImWchar(e));
          }
        }
      }
      if (v.Underline) dl->AddLine(ImVec2(x, y + lineH - 2), ImVec2(x + cellW * float(span), y + lineH - 2), col32(v.Fg));
      if (v.Strike) dl->AddLine(ImVec2(x, y + lineH / 2), ImVec2(x + cellW * float(span), y + lineH / 2), col32(v.Fg));
    }
  }
  if (cursorVisible && scrollOff == 0 && curRow < rows && curCol < cols) {
    const float x = origin.x + float(curCol) * cellW, y = origin.y + float(curRow) * lineH;
    ImU32 cc = col32(th.Cursor);
    if (!a.Focused) dl->AddRect(ImVec2(x, y), ImVec2(x + cellW, y + lineH), cc);
    else if (shape == CursorShape::Bar) dl->AddRectFilled(ImVec2(x, y), ImVec2(x + 2, y + lineH), cc);
    else if (shape == CursorShape::Underline) dl->AddRectFilled(ImVec2(x, y + lineH - 2), ImVec2(x + cellW, y + lineH), cc);
  }
  return res;
}

}  // namespace widgets
