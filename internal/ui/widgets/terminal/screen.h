// The terminal's screen model, with no window, thread or byte source:
// libvterm's state layer interprets the shell's output and the model keeps
// the screen and a bounded scrollback in its grid of lines (see grid.h),
// with what the output set (working directory, title, clipboard
// requests) and what is marked on it (scroll position, selection, search
// matches). The terminal view draws it and feeds it; tests and tools use it
// on its own.
//
// Not thread-safe: the owner serialises every call (the view does so under
// its lock).
#pragma once

#include <vterm_keycodes.h>

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "internal/ui/widgets/terminal/grid.h"
#include "internal/ui/widgets/terminal/parser.h"
#include "internal/ui/widgets/terminal/paste.h"

struct VTerm;
struct VTermState;

namespace widgets {

struct ScreenOptions {
  int Cols = 80, Rows = 24;
  int ScrollbackLines = 10000;
  // Clipboard texts that applications set (OSC 52) are kept for
  // TakeClipboardWrites; without this they are ignored.
  bool ClipboardWrites = true;
};

struct SearchStatus {
  std::string Text;
  int Total = 0;
  int Selected = 0;  // 1-based; 0 when nothing is selected
  bool Searching = false;
};

// Positions are absolute lines: scrollback first, then the screen rows;
// lines dropped off the top of the scrollback keep their numbers.
struct ScreenMatch {
  long Line;
  int Col, Len;
};

// From (ALine, ACol) to (BLine, BCol) inclusive, in either order; none when
// ALine < 0.
struct ScreenSelection {
  long ALine = -1, BLine = -1;
  int ACol = 0, BCol = 0;
};

// What the application asked of the keyboard and the mouse.
struct InputModes {
  bool AppCursor = false;  // DECCKM: cursor keys send SS3
  bool AppKeypad = false;  // DECKPAM: the keypad sends SS3
  // Mouse tracking: 0 none, 9 (X10: presses only), 1000 (presses and
  // releases), 1002 (and motion with a button held), 1003 (all motion).
  int Mouse = 0;
  // How reports are encoded: 0 xterm's bytes, 1005 UTF-8, 1006 SGR, 1015 urxvt.
  int MouseEncoding = 0;
};

// The colours a colour query (OSC 4, 10, 11, 12) is answered with, as
// 0xRRGGBB: the theme's foreground, background, cursor and 16 ANSI colours.
struct ReportColours {
  std::uint32_t Fg = 0xFFFFFF, Bg = 0x000000, Cursor = 0xFFFFFF;
  std::uint32_t ANSI[16] = {0x000000, 0xCD0000, 0x00CD00, 0xCDCD00, 0x0000EE, 0xCD00CD, 0x00CDCD, 0xE5E5E5,
                            0x7F7F7F, 0xFF0000, 0x00FF00, 0xFFFF00, 0x5C5CFF, 0xFF00FF, 0x00FFFF, 0xFFFFFF};
};

enum class MouseAction : std::uint8_t { Press, Release, Move, WheelUp, WheelDown };

// Reads of the clipboard that applications asked for (OSC 52 with "?").
struct ClipboardReads {
  int Count = 0;
  bool Primary = false;  // one of them named the primary selection
};

class Screen : private ParserSink {
 public:
  explicit Screen(const ScreenOptions& opts);
  ~Screen();
  Screen(const Screen&) = delete;
  Screen& operator=(const Screen&) = delete;

  // Parses `bytes` as output of the shell; returns what the terminal answers
  // (device reports), to be sent back to the shell. A character or sequence
  // cut off at the end waits for the rest, so the screen is the same however
  // the output is split.
  std::string Feed(std::string_view bytes);

  // ---- Input: the bytes to send to the shell ----
  std::string Key(VTermKey key, VTermModifier mods);
  std::string Char(std::uint32_t ch, VTermModifier mods);
  // The mouse report of a press or release of `button` (0 left, 1 middle,
  // 2 right), a move or a wheel step over screen cell (row, col), as xterm
  // sends it in the modes the application set; empty when they ask for
  // none. With Shift the mouse is the user's (selection, scrolling) and
  // nothing is reported.
  std::string Mouse(MouseAction a, int button, int row, int col, bool shift, bool alt, bool ctrl);
  bool MouseReporting() const { return modes_.Mouse != 0; }
  void SetReportColours(const ReportColours& c) { colours_ = c; }
  // The cursor style the application chose (DECSCUSR): 0 none (the view's
  // own), 1 blinking block, 2 block, 3 blinking underline, 4 underline,
  // 5 blinking bar, 6 bar.
  int CursorStyle() const { return cursorStyle_; }
  // Whether the application last asked for a blinking cursor (mode 12 or
  // DECSCUSR): 1 yes, 0 no, -1 it did not ask.
  int CursorBlink() const { return cursorBlink_; }
  // Colours the application set (OSC 4 for the 256 indexed colours, OSC 12
  // for the cursor) as 0xRRGGBB over the theme's; -1 where it set none
  // (or reset them: OSC 104, OSC 112, a full reset).
  using Palette = std::array<std::int32_t, 256>;
  const Palette& Colours() const { return palette_; }
  std::int32_t CursorColour() const { return cursorColour_; }
  // The text as PasteBody prepares it, bracketed when the application asked
  // for it.
  std::string Paste(std::string_view text);

  // Changes whenever the content of a line (screen or scrollback) does.
  std::uint64_t ContentVersion() const { return grid_.Version(); }
  // Glyphs placed so far: a measure of the work the output caused.
  std::uint64_t GlyphsPlaced() const { return glyphs_; }

  // ---- Size ----
  // Clamped to at least 2 by 1; false when the size does not change.
  bool Resize(int cols, int rows);
  int Cols() const { return grid_.Cols(); }
  int Rows() const { return grid_.Rows(); }

  // ---- What the output set ----
  const std::string& WorkingDirectory() const { return cwd_; }
  const std::string& Title() const { return title_; }
  bool CursorVisible() const { return cursorVisible_; }
  bool AltScreen() const { return grid_.AltScreen(); }
  // Reverse video of the whole screen (DECSCNM, a visual bell's flash).
  bool ReverseScreen() const { return reverseScreen_; }
  const InputModes& Modes() const { return modes_; }
  std::pair<int, int> CursorPos() const;  // row, col
  std::vector<std::string> TakeClipboardWrites() { return std::exchange(clipboardWrites_, {}); }
  ClipboardReads TakeClipboardReads() { return std::exchange(clipboardReads_, {}); }

  // ---- Snapshots ----
  // The screen as text: one line per row, trailing blanks removed, rows
  // joined by "\n", trailing empty rows dropped.
  std::string TextSnapshot() const;
  // Scrollback then screen, the same way.
  std::string AllText() const;
  std::size_t ScrollbackLines() const { return grid_.ScrollbackLines(); }
  ScreenCell CellAt(int row, int col) const;
  // Screen row `r` (0 <= r < Rows()).
  const ScreenLine& Row(int r) const { return grid_.Row(r); }
  // An absolute line; blank outside [FirstLine(), EndLine()).
  const ScreenLine& LineAt(long abs) const { return grid_.LineAt(abs); }
  long FirstLine() const { return grid_.FirstLine(); }
  long EndLine() const { return grid_.EndLine(); }
  // The absolute line shown at the top (after scrolling back).
  long ViewTop() const { return grid_.ViewTop(); }

  // ---- Scrolling: lines above the live screen (0 = at the bottom) ----
  int ScrollOffset() const { return grid_.ScrollOffset(); }
  void ScrollBy(int lines) { grid_.ScrollBy(lines); }
  void ScrollToBottom() { grid_.ScrollToBottom(); }

  // ---- Selection ----
  void Select(long aLine, int aCol, long bLine, int bCol);
  void ExtendSelection(long bLine, int bCol);
  void ClearSelection() { sel_ = {}; }
  const ScreenSelection& Selection() const { return sel_; }
  std::string SelectionText() const;

  // ---- Search (case-insensitive, in the scrollback and the screen) ----
  // The selected match is brought into view.
  SearchStatus Search(const std::string& text);
  // Finds the matches again (the screen may have moved), keeps the selected
  // one when it still exists and steps from it, wrapping round.
  SearchStatus SearchNext() { return searchStep(+1); }
  SearchStatus SearchPrev() { return searchStep(-1); }
  void ClearSearch();
  const std::vector<ScreenMatch>& Matches() const { return matches_; }
  int SelectedMatch() const { return searchSel_; }  // index into Matches(), or -1

 private:
  using Line = ScreenLine;
  // The parser's actions (see parser.h).
  void Text(std::string_view text) override;
  void Shift(bool g1) override;
  void Mark(std::uint32_t cp, bool adjacent) override;
  void Escape(std::string_view seq, bool intermediates) override;
  void Control(const ControlSequence& cs) override;
  void String(char kind, std::string_view seq, bool bel) override;
  void Dropped() override;

  void applyText(std::string_view text);
  void asXtermGraphics(std::string_view text);
  void repeat(int count);
  void feedVT(std::string_view data);
  std::size_t fastText(std::string_view run, bool ascii, bool crNext);
  void handleOSC(std::string_view cmd);
  void noteModes(std::string_view params, bool set);
  void setPrivateModes(std::string_view seq);
  void saveOrRestoreRendition(bool save);
  void answerColour(int which, int index);
  void resetColours();
  void clearScrollback();
  void windowOps(std::string_view seq, int op);
  void noteRendition(std::string_view seq);

  void putGlyph(const std::uint32_t* chars, int width, int r, int c, bool protect);

  void runSearch(int direction);
  SearchStatus searchStep(int direction);
  SearchStatus status() const;

  friend struct ScreenCallbacks;

  bool clipboardWritesOn_ = true;
  VTerm* vt_ = nullptr;
  VTermState* state_ = nullptr;
  Grid grid_;
  Pen pen_;
  // The last glyph libvterm placed (the plain-text fast path checks it).
  struct LastGlyph {
    std::uint64_t serial = 0;
    std::uint32_t ch = 0;
    int row = 0, col = 0, width = 1;
    bool protect = false, inserted = false;
  } glyph_;
  bool insertScroll_ = false;
  // The glyph libvterm last placed from text, with the marks attached to it
  // here: what a combining mark joins and what a repeat (REP) repeats.
  struct TextGlyph {
    std::uint32_t chars[6] = {};
    int n = 0, width = 1, row = 0, col = 0;
    bool protect = false;
  } lastText_;
  bool feedingText_ = false;  // what libvterm is given is text
  Parser parser_{*this};
  std::string inSet_;  // text as shown in the character set in use
  // What the fast path must know of the byte stream: character sets.
  bool g0Plain_ = true, shifted_ = false, everNonASCII_ = false;
  // The character sets designated to G0 and G1 and whether G1 is shifted
  // in (SO), now and as DECSC saved them.
  struct charsets {
    char g0 = 'B', g1 = 'B';
    bool shiftOut = false;
  } sets_, savedSets_;
  // Left and right margins may be in use (DECLRMM was set at some point):
  // a carriage return may then stop at the left margin.
  bool lrMargins_ = false;
  // libvterm placed a run's first character as plain text, and has been
  // given nothing since that could change how it places the next one.
  bool plainSince_ = false;
  std::uint64_t glyphs_ = 0;
  std::string vtOut_;
  std::string cwd_, title_;
  std::vector<std::string> clipboardWrites_;
  ClipboardReads clipboardReads_;
  bool cursorVisible_ = true;
  int altMode_ = 0;  // the alternate screen's mode being set or reset
  bool keepAltScreen_ = false;  // libvterm's erase on entering it is left out
  std::uint32_t savedRendition_ = 0;  // faint and concealed, as DECSC saved them
  bool reverseScreen_ = false;
  InputModes modes_;
  ReportColours colours_;
  int cursorStyle_ = 0;
  int cursorBlink_ = -1;
  Palette palette_;
  std::int32_t cursorColour_ = -1;
  std::vector<std::string> titles_;  // pushed by CSI 22 t
  bool stringBel_ = false;  // the string being performed ended with BEL
  // The button held since its reported press (-1 none) and the cell of the
  // last report (a move within it is not reported again).
  int mouseHeld_ = -1, mouseRow_ = -1, mouseCol_ = -1;
  ScreenSelection sel_;
  std::string searchText_;
  std::vector<ScreenMatch> matches_;
  int searchSel_ = -1;
};

// Everything the view shows, as text: every cell of the scrollback and the
// screen (text, width, colours, attributes), the cursor, the title, the
// directory and the modes. Two screens that show the same give the same.
std::string StateDump(const Screen& t);


// The link (web address or file reference) around byte `offset` of a line's
// text, or empty when there is none.
std::string ExtractLink(std::string_view lineText, std::size_t offset);

}  // namespace widgets
