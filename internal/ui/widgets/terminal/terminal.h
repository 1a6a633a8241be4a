// The terminal view: it feeds the shell's output to a screen model (see
// screen.h), draws the model with ImGui (colours, attributes, wide
// characters, cursor, selection, search matches, links) and turns keyboard
// and IME input into bytes for the shell. The bytes come from a remote PTY
// channel or a local shell through TermSource.
//
// Threads: a reader thread parses output under the view's lock; a writer
// thread sends queued input in order. Render and the hooks run on the UI
// thread; the setters and queries may be called from any thread.
#pragma once

#include <atomic>
#include <cmath>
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
#include "internal/ui/theme/glyphs.h"
#include "internal/ui/widgets/terminal/screen.h"
#include "internal/ui/widgets/terminal/termtheme.h"

union SDL_Event;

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
  // Reads the clipboard for a paste (Ctrl+Shift+V, Shift+Insert) without
  // holding the UI thread: calls `done` later, on the UI thread, with what
  // it read (then Paste runs as above), or never when nothing is to be
  // pasted. Without it the view reads the toolkit's clipboard at once.
  std::function<void(std::function<void(std::vector<ClipboardItem>)> done)> ReadClipboard;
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

// What Render draws into and where.
struct RenderArgs {
  ImDrawList* DL = nullptr;
  ImVec2 Min, Max;
  ImFont* Font = nullptr;          // monospace face
  ImFont* FallbackFont = nullptr;  // for glyphs the monospace face lacks (CJK)
  // Characters above U+FFFF (emoji); null: they are drawn as boxes.
  theme::AstralGlyphs* Astral = nullptr;
  bool Dark = true;
  bool Focused = false;  // drawn as the window's keyboard target (the cursor)
  bool HandleMouse = true;
  double Now = 0;  // the frame's time in seconds (a blinking cursor's clock)
};

struct RenderResult {
  bool Clicked = false;
  bool Hovered = false;
  // The frame time at which the view looks different with no new output
  // (a blinking cursor's next change); infinity: never.
  double RedrawAt = INFINITY;
};

// One cell as the tests see it: text, resolved colours, attributes.
struct CellView {
  std::string Text;  // UTF-8, with combining marks; empty for a blank cell
  int Width = 1;
  Color Fg, Bg;
  bool Bold = false, Underline = false, Italic = false, Reverse = false, Strike = false;
  bool Dim = false, Conceal = false, Blink = false;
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
  void SetCursorBlink(bool blink);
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
    // NumLock is on: the keypad's keys type their digits (as typed text)
    // rather than moving the cursor.
    bool NumLock = false;
    // The key code of the keyboard's layout (SDL_Keycode); 0: the key's
    // character on a US keyboard.
    int Sym = 0;
  };
  // What the text typed by the same key press becomes.
  enum class KeyText { Keep, Drop, Meta };
  // Keys send what xterm sends in its default and application modes (with
  // Alt sending ESC first); the text a key types comes separately.
  KeyText HandleKey(const KeyEvent& k);
  void HandleText(std::string_view utf8);
  // Notes a key press, typed text (IME included) or a dropped file for the
  // window whose ImGui context is current, in the order the events come.
  // The shell calls it for every event it hands to a window.
  static void NoteInputEvent(const SDL_Event& e);
  // Run at the end of a frame in which the view was drawn (see
  // workspace::Frame::OfferKeyboard): when `free` (no dialog, drawer or
  // popup held the window's keyboard), the wheel scrolls a hovered view and,
  // when `focused`, what was typed for this frame goes to the shell in the
  // order it was typed, keys and text interleaved. Otherwise it is dropped.
  void TakeInput(bool free, bool focused);
  // The terminal that took the keys at the end of the last frame of the
  // window whose context is current, with its cursor's cell on the screen
  // (where an input method's composition is drawn and its candidates
  // shown); nothing when no terminal had them. Keys that move the window's
  // focus (Tab) then belong to it.
  struct KeyboardCaret {
    const void* Owner = nullptr;
    ImVec2 Min, Max;
  };
  static std::optional<KeyboardCaret> KeyboardFocus();

 private:
  explicit Terminal(TerminalOptions opts);
  // The cursor's cell as the last Render laid it out (UI thread).
  ImVec2 caretMin_, caretMax_;
  void startThreads();
  void readerLoop();
  void parserLoop();
  void writerLoop();
  // A new search for `text` (step 0) or a step to the next (+1) or previous
  // (-1) match, reported to the Search hook.
  SearchStatus searchStep(int step, const std::string& text);
  void emitSearch(const SearchStatus& st);
  void send(std::string bytes);
  CellView viewCell(const ScreenLine& l, int col, bool dark, const Screen::Palette& palette) const;
  // Render's steps (UI thread): the grid over the area, the mouse on it, the
  // screen as this frame draws it, the blinking cursor, the cells, the cursor.
  struct renderGrid;
  struct renderFrame;
  renderGrid layoutGrid(const RenderArgs& a);
  void handleMouse(const RenderArgs& a, const renderGrid& g, RenderResult& res);
  void reportMouse(const RenderArgs& a, const renderGrid& g, RenderResult& res);
  // At frame time `now`; `streaming`: output changed again since a frame
  // that saw it change (the rows shown may then stay as they were: see the
  // definition).
  renderFrame takeRenderFrame(double now, bool& streaming);
  void blinkCursor(const RenderArgs& a, renderFrame& fr, RenderResult& res);
  // Returns whether blinking text is shown.
  bool drawCells(ImDrawList* dl, const RenderArgs& a, const renderGrid& g, const renderFrame& fr) const;
  static void drawCursor(ImDrawList* dl, const RenderArgs& a, const renderGrid& g, const renderFrame& fr);
  void zoom(int steps, bool reset);
  void openLink(const std::string& link);
  void copySelection();
  void paste();
  void pasteItems(const std::vector<ClipboardItem>& items);

  TerminalOptions opts_;
  std::shared_ptr<TermSource> source_;
  mutable std::mutex mu_;
  Screen screen_;           // under mu_
  bool selecting_ = false;  // a mouse drag is selecting (UI thread)
  std::string lastClipboard_;
  float zoomDelta_ = 0;
  std::string capturedOut_;  // output with no source

  std::mutex wmu_;
  std::deque<std::string> writeQ_;
  std::condition_variable writeCv_;
  std::atomic<bool> closed_{false}, exited_{false};
  // Output read from the source and not yet parsed: the reader appends, the
  // parser takes all of it at once, so reading and parsing overlap.
  std::mutex inMu_;
  std::condition_variable inData_, inRoom_;
  std::string inBuf_;   // under inMu_
  bool inEnd_ = false;  // under inMu_: the source ended
  std::thread reader_, parser_, writer_;
  // Render's copy of the rows on screen, refreshed only where a row changed.
  std::vector<ScreenLine> drawRows_;
  // While output streams the rows shown are refreshed at most every
  // kStreamRefresh seconds (UI thread): the content version the last frame
  // saw and whether it had changed then, and what the last refresh showed.
  std::uint64_t seenVersion_ = 0;
  bool changedBefore_ = false;
  double shownAt_ = -1;
  long shownTop_ = 0;
  int shownRow_ = 0, shownCol_ = 0, shownScroll_ = 0;
  bool shownCursor_ = true;
  // While output streams the frame that shows its next refresh is asked for:
  // until then (steady clock, nanoseconds) output read does not wake the
  // window for frames that would show nothing new.
  std::atomic<std::int64_t> quietUntil_{0};
  ImVec2 lastCell_{0, 0};
  // A blinking cursor's period starts where it last moved (UI thread).
  std::pair<int, int> blinkAt_{-1, -1};
  double blinkFrom_ = 0;
  float pendingWheel_ = 0;  // wheel over the view this frame (UI thread)
  bool shownDark_ = true;   // under mu_: the theme last drawn is the dark one
  // Reported to an application (UI thread): the buttons pressed over the
  // view (bit per ImGui button) and the wheel short of a whole step.
  int mouseDown_ = 0;
  float wheelSteps_ = 0;
};

}  // namespace widgets
