// The terminal view: libvterm's state layer interprets the shell's output and
// the view keeps the screen and a bounded scrollback in its own ring of lines
// (see terminal.cpp), and draws them with ImGui (colours, attributes,
// wide characters, cursor, selection, search matches, links) and turns
// keyboard and IME input into bytes for the shell. The bytes come from a
// remote PTY channel or a local shell through TermSource.
//
// Threads: a reader thread parses output under the view's lock; a writer
// thread sends queued input in order. Render and the hooks run on the UI
// thread; the setters and queries may be called from any thread.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <imgui.h>

#include "internal/core/error.h"
#include "internal/ui/widgets/terminal/termtheme.h"

struct VTerm;
struct VTermState;

namespace ssh {
class PTYConn;
}
namespace platform {
class LocalPTY;
}

namespace widgets {

// Where the view's bytes come from and go to.
class TermSource {
 public:
  virtual ~TermSource() = default;
  // Blocks until output arrives; 0 at the end of the stream.
  virtual core::Result<std::size_t> Read(std::span<char> buf) = 0;
  // Takes what has already arrived without waiting (0 when nothing has), so
  // a burst is parsed in one go rather than in the pipe's small pieces.
  virtual std::size_t ReadAvailable(std::span<char> buf) {
    (void)buf;
    return 0;
  }
  virtual core::Status Write(std::span<const char> data) = 0;
  virtual core::Status Resize(int cols, int rows) = 0;
  // Ends the stream; a blocked Read returns.
  virtual core::Status Close() = 0;
};

std::shared_ptr<TermSource> SourceFromPTY(std::shared_ptr<ssh::PTYConn> pty);
std::shared_ptr<TermSource> SourceFromLocal(std::shared_ptr<platform::LocalPTY> pty);

enum class CursorShape { Block, Bar, Underline };

// A remote application's request to read the clipboard (OSC 52 with "?").
// Exactly one of Allow or Deny takes effect; later calls do nothing.
class ClipboardRequest {
 public:
  std::vector<std::string> MimeTypes;
  bool List = false;
  bool Primary = false;
  std::string Text;
  void Allow();
  void Deny();
  bool Answered() const { return answered_; }

 private:
  friend class Terminal;
  std::function<void(bool)> answer_;
  bool answered_ = false;
};
using ClipboardRequestPtr = std::shared_ptr<ClipboardRequest>;

struct ClipboardItem {
  std::string Mime;  // "text/plain", "image/png", "text/uri-list"
  std::string Data;
};

// Hooks into the workspace; all are called on the UI thread. A hook that
// returns true has handled the event and the view does nothing more.
struct TerminalHooks {
  std::function<bool(int steps, bool reset)> Zoom;
  std::function<void(ClipboardRequestPtr)> ClipboardRead;
  std::function<void(const std::string& text, int total, int selected, bool searching)> Search;
  std::function<bool(const std::string& link)> OpenLink;
  std::function<bool(const std::vector<std::string>& paths)> Drop;
  std::function<bool(const std::vector<ClipboardItem>& items)> Paste;
};

struct TerminalOptions {
  // The remote PTY. Without it (and without Source) the view starts the
  // user's shell in a local PTY.
  std::shared_ptr<ssh::PTYConn> Conn;
  // Any other byte source (tests, benchmarks).
  std::shared_ptr<TermSource> Source;
  std::string StartDir;
  // The local program and its argv (empty: the user's login shell).
  std::string Shell;
  std::vector<std::string> ShellArgs;
  TerminalFont Font;
  ThemePair Themes{BuiltinLightTheme(), BuiltinDarkTheme()};
  CursorShape Cursor = CursorShape::Bar;
  bool CursorBlink = false;
  // Remote clipboard reads go to the ClipboardRead hook (else they are denied).
  bool AskClipboardRead = true;
  bool ClipboardWrites = true;
  bool TransparentBackground = false;
  float PadX = 18, PadY = 14;
  float MinContrast = 1;
  int Cols = 80, Rows = 24;
  int ScrollbackLines = 10000;
  TerminalHooks Hooks;
  // Key presses the window keeps for itself (its shortcuts); they never
  // reach the shell.
  std::function<bool(int scancode, bool ctrl, bool shift, bool alt)> IsShortcut;
  // Called on the reader thread after new output was parsed (wakes the UI).
  std::function<void()> OnOutput;
};

struct SearchStatus {
  std::string Text;
  int Total = 0;
  int Selected = 0;  // 1-based; 0 when nothing is selected
  bool Searching = false;
};

// What Render draws into and where.
struct RenderArgs {
  ImDrawList* DL = nullptr;
  ImVec2 Min, Max;
  ImFont* Font = nullptr;          // monospace face
  ImFont* FallbackFont = nullptr;  // for glyphs the monospace face lacks (CJK)
  bool Dark = true;
  bool Focused = false;            // takes keyboard and IME input
  bool HandleMouse = true;
};

struct RenderResult {
  bool Clicked = false;
  bool Hovered = false;
};

// One cell as the tests see it: text, resolved colours, attributes.
struct CellView {
  std::string Text;  // UTF-8, with combining marks; empty for a blank cell
  int Width = 1;
  Color Fg, Bg;
  bool Bold = false, Underline = false, Italic = false, Reverse = false, Strike = false;
};

class Terminal : public std::enable_shared_from_this<Terminal> {
 public:
  static core::Result<std::shared_ptr<Terminal>> Create(TerminalOptions opts);
  // A view with no source: output is given with Feed and input collects for
  // TakeOutput (snapshots, tests, previews).
  static std::shared_ptr<Terminal> NewDetached(TerminalOptions opts);
  ~Terminal();
  Terminal(const Terminal&) = delete;
  Terminal& operator=(const Terminal&) = delete;

  // Parses `bytes` as output of the shell (used by the reader thread; tests
  // and views without a source call it directly).
  void Feed(std::string_view bytes);

  // ---- Operations ----
  // Pastes text: bracketed when the application asked for it, line feeds
  // sent as carriage returns otherwise.
  void PasteText(std::string_view text);
  // Queues bytes for the shell exactly as given.
  void QueueInput(std::string_view bytes);
  std::string WorkingDirectory() const;
  std::string Title() const;
  SearchStatus Search(const std::string& text);
  SearchStatus SearchNext();
  SearchStatus SearchPrev();
  void ClearSearch();
  void SetThemes(const ThemePair& themes);
  void SetFont(const TerminalFont& font);
  void SetMinContrast(float ratio);
  void SetHooks(TerminalHooks hooks);
  ThemePair Themes() const;
  TerminalFont Font() const;
  float MinContrast() const;
  // The size in use after the widget's own zoom (when no hook handled it).
  float EffectiveFontSize() const;
  void Resize(int cols, int rows);
  int Cols() const;
  int Rows() const;
  // Ends the source; the local shell is hung up and reaped. Idempotent.
  void Close();
  bool Closed() const { return closed_; }
  // True once the source reported its end (the shell exited).
  bool Exited() const { return exited_; }

  // ---- Snapshots ----
  // The screen as text: one line per row, trailing blanks removed, rows
  // joined by "\n", trailing empty rows dropped.
  std::string TextSnapshot() const;
  // Scrollback then screen, the same way.
  std::string AllText() const;
  std::size_t ScrollbackLines() const;
  CellView CellAt(int row, int col, bool dark = true) const;
  std::pair<int, int> CursorPos() const;  // row, col
  std::string SelectionText() const;
  // Selects from (line, col) to (line, col) in absolute lines (scrollback
  // first, then the screen rows).
  void Select(long a_line, int a_col, long b_line, int b_col);
  // Bytes that the view wrote to the shell and were not yet taken by a
  // source (tests without a source read them here).
  std::string TakeOutput();
  // The last clipboard text an application set (OSC 52).
  std::string LastClipboardWrite() const;
  // Scroll position: lines above the live screen (0 = at the bottom).
  int ScrollOffset() const;
  void ScrollBy(int lines);

  // ---- UI thread ----
  // Delivers what the reader queued (clipboard requests and writes).
  void Poll();
  RenderResult Render(const RenderArgs& args);
  // Handles a key press of this frame when focused (exposed for tests):
  // returns the bytes it queued.
  struct KeyEvent {
    int Scancode = 0;
    bool Ctrl = false, Shift = false, Alt = false;
  };
  void HandleKey(const KeyEvent& k);
  void HandleText(std::string_view utf8);
  // The SDL text-input queue the views read (IME and typed text).
  static void InstallTextInputWatch();

  struct Line;

 private:
  explicit Terminal(TerminalOptions opts);
  void startThreads();
  void readerLoop();
  void writerLoop();
  void feedLocked(std::string_view data);
  void writeToVT(std::string_view data);
  void feedVT(std::string_view data);
  std::size_t fastText(std::string_view run);
  void scanByte(unsigned char b);
  void handleOSC(std::string_view cmd);

  // Screen buffer (see the comment at its implementation).
  Line& row(int r);
  const Line& row(int r) const;
  Line& ringAt(std::size_t i);
  void blankLine(Line& l, int cols) const;
  void touch(Line& l);
  void putGlyph(const std::uint32_t* chars, int width, int r, int c, bool protect);
  void writeText(int r, int c, std::string_view text, bool protect);
  void eraseRect(int r0, int r1, int c0, int c1, bool selective);
  void moveRect(int dr0, int dr1, int dc0, int dc1, int sr0, int sc0);
  void scrollRect(int r0, int r1, int c0, int c1, int down, int right);
  void pushTop();
  void resizeScreen(int rows, int cols, int* deltaRow);

  const Line& lineRef(long abs) const;
  Line lineAt(long abs) const;
  long totalLines() const;
  std::string lineText(const Line& l, std::vector<int>* colOfByte = nullptr) const;
  void runSearch(int direction);
  SearchStatus searchStep(int direction);
  SearchStatus statusLocked() const;
  void emitSearch(const SearchStatus& st);
  void send(std::string bytes);
  CellView viewCell(const Line& l, int col, bool dark) const;
  void zoom(int steps, bool reset);
  void openLink(const std::string& link);
  void copySelection();
  void paste();

  friend struct TerminalCallbacks;

  TerminalOptions opts_;
  std::shared_ptr<TermSource> source_;
  mutable std::mutex mu_;
  VTerm* vt_ = nullptr;
  VTermState* state_ = nullptr;
  int rows_ = 24, cols_ = 80;
  // The primary screen and its scrollback share one ring of lines: sbCount_
  // scrollback lines from ring index base_, then rows_ screen rows.
  std::vector<Line> ring_;
  std::size_t base_ = 0, sbCount_ = 0, sbMax_ = 0;
  std::vector<Line> alt_;  // the alternate screen
  std::vector<Line> scratch_;
  long dropped_ = 0;  // scrollback lines dropped off the top for good
  std::uint64_t verSeq_ = 0;
  struct Pen {
    std::uint32_t fg = 0, bg = 0;
    std::uint8_t attrs = 0;
  } pen_;
  // The last glyph libvterm placed (the plain-text fast path checks it).
  struct LastGlyph {
    std::uint64_t serial = 0;
    std::uint32_t ch = 0;
    int row = 0, col = 0, width = 1;
    bool protect = false, inserted = false;
  } glyph_;
  bool insertScroll_ = false;
  // What the fast path must know of the byte stream: parser state and
  // character sets.
  std::uint8_t scan_ = 0;
  char escInter_ = 0;
  bool g0Plain_ = true, shifted_ = false, everNonASCII_ = false;
  bool utf8Lead_ = false;  // a UTF-8 lead byte went to libvterm outside a run of text
  std::string vtOut_;
  std::string pendingOSC_;
  std::size_t oscScanned_ = 0;
  bool discardOSC_ = false;
  std::string cwd_, title_;
  bool cursorVisible_ = true;
  bool altScreen_ = false;
  int scrollOffset_ = 0;
  // Selection in absolute lines; none when selA_ < 0.
  long selALine_ = -1, selBLine_ = -1;
  int selACol_ = 0, selBCol_ = 0;
  bool selecting_ = false;
  // Search.
  struct Match {
    long line;
    int col, len;
  };
  std::string searchText_;
  std::vector<Match> matches_;
  int searchSel_ = -1;
  // Queued for the UI thread.
  std::vector<std::string> clipboardWrites_;
  int clipboardReads_ = 0;
  std::string lastClipboard_;
  float zoomDelta_ = 0;
  std::string capturedOut_;  // output with no source

  std::mutex wmu_;
  std::deque<std::string> writeQ_;
  std::condition_variable writeCv_;
  std::atomic<bool> closed_{false}, exited_{false};
  std::thread reader_, writer_;
  // Render's copy of the rows on screen, refreshed only where a row changed.
  std::vector<Line> drawRows_;
  ImVec2 lastCell_{0, 0};
};

// The link (web address or file reference) around byte `offset` of a line's
// text, or empty when there is none.
std::string ExtractLink(std::string_view lineText, std::size_t offset);

}  // namespace widgets
