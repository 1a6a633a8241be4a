#include "internal/ui/widgets/terminal/terminal.h"

#include <spawn.h>
#include <sys/wait.h>

#include <SDL.h>
#include <imgui_internal.h>

#include <algorithm>
#include <cfloat>
#include <chrono>
#include <cmath>
#include <map>
#include <tuple>

#include "internal/core/encoding.h"
#include "internal/core/timer.h"
#include "internal/platform/clipboard.h"
#include "internal/platform/localpty.h"
#include "internal/ssh/pty.h"
#include "internal/ui/theme/glyphs.h"
#include "internal/ui/widgets/terminal/cellglyphs.h"

extern char** environ;

namespace widgets {

// ---- Sources ----

namespace {

// A terminal's byte source over a PTY: a remote one (ssh::PTYConn) or a
// local one (platform::LocalPTY), which answer the same calls.
template <typename PTY>
class PTYSource : public TermSource {
 public:
  explicit PTYSource(std::shared_ptr<PTY> p) : pty_(std::move(p)) {}
  core::Result<std::size_t> Read(std::span<char> buf) override { return pty_->Read(buf); }
  core::Status Write(std::span<const char> data) override {
    auto r = pty_->Write(data);
    if (!r) return core::Fail(r.error());
    return core::Ok();
  }
  core::Status Resize(int cols, int rows) override { return pty_->Resize(cols, rows); }
  core::Status Close() override { return pty_->Close(); }

 private:
  std::shared_ptr<PTY> pty_;
};

Color xterm256(int idx) {
  if (idx < 232) {
    static const int lv[6] = {0, 95, 135, 175, 215, 255};
    int i = idx - 16;
    return Color{std::uint8_t(lv[i / 36]), std::uint8_t(lv[(i / 6) % 6]), std::uint8_t(lv[i % 6]), 255};
  }
  auto g = std::uint8_t(8 + 10 * (idx - 232));
  return Color{g, g, g, 255};
}

// What was typed into or dropped on a window, in the order the events came:
// one log per window (per ImGui context), stamped with the frame count at
// the time it came, taken by the terminal that holds the window's keyboard
// at the end of the next frame. Left untaken (no terminal focused, or a
// dialog held the keyboard) it is dropped, never delivered later.
struct TypedEvent {
  enum Kind { Key, Text, Drop } kind = Key;
  int scancode = 0, sym = 0;
  bool ctrl = false, shift = false, alt = false, numLock = false;
  std::string text;  // typed text, or the dropped path
  int frame = 0;
};
struct TypedLogs {
  std::mutex mu;
  std::map<const ImGuiContext*, std::vector<TypedEvent>> byWindow;
};
TypedLogs& typedLogs() {
  static TypedLogs logs;
  return logs;
}

// The events noted before the current frame began, taken out of the log of
// the current window (older, stale ones are dropped with them).
std::vector<TypedEvent> takeTyped() {
  const ImGuiContext* ctx = ImGui::GetCurrentContext();
  const int frame = ImGui::GetFrameCount();
  auto& logs = typedLogs();
  std::lock_guard l(logs.mu);
  auto it = logs.byWindow.find(ctx);
  if (it == logs.byWindow.end()) return {};
  std::vector<TypedEvent> fresh;
  auto& log = it->second;
  std::size_t keep = 0;
  for (auto& e : log) {
    if (e.frame == frame) {
      log[keep++] = std::move(e);  // came during this frame: the next frame's
    } else if (e.frame == frame - 1) {
      fresh.push_back(std::move(e));
    }
  }
  log.resize(keep);
  return fresh;
}

std::string shellQuote(std::string_view s) {
  std::string out = "'";
  for (char c : s) {
    if (c == '\'')
      out += "'\\''";
    else
      out += c;
  }
  return out + "'";
}

}  // namespace

std::shared_ptr<TermSource> SourceFromPTY(std::shared_ptr<ssh::PTYConn> pty) {
  return std::make_shared<PTYSource<ssh::PTYConn>>(std::move(pty));
}
std::shared_ptr<TermSource> SourceFromLocal(std::shared_ptr<platform::LocalPTY> pty) {
  return std::make_shared<PTYSource<platform::LocalPTY>>(std::move(pty));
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

// What colour queries are answered with: the theme in use.
ReportColours reportColours(const TerminalTheme& th) {
  auto rgb = [](Color c) { return std::uint32_t(c.R) << 16 | std::uint32_t(c.G) << 8 | c.B; };
  ReportColours rc;
  rc.Fg = rgb(th.Foreground);
  rc.Bg = rgb(th.Background);
  rc.Cursor = rgb(th.Cursor);
  for (int i = 0; i < 16; i++) rc.ANSI[i] = rgb(th.ANSI[i]);
  return rc;
}

}  // namespace

// ---- Life cycle ----

Terminal::Terminal(TerminalOptions opts)
    : opts_(std::move(opts)),
      screen_(ScreenOptions{.Cols = opts_.Cols,
                            .Rows = opts_.Rows,
                            .ScrollbackLines = opts_.ScrollbackLines,
                            .ClipboardWrites = opts_.ClipboardWrites}) {
  screen_.SetReportColours(reportColours(opts_.Themes.Dark));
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

Terminal::~Terminal() { Close(); }

void Terminal::startThreads() {
  reader_ = std::thread([this] { readerLoop(); });
  parser_ = std::thread([this] { parserLoop(); });
  writer_ = std::thread([this] { writerLoop(); });
}

void Terminal::Close() {
  if (!closed_.exchange(true)) {
    if (source_) (void)source_->Close();
    writeCv_.notify_all();
    {
      std::lock_guard l(inMu_);  // a waiter has seen closed_ or is waiting
    }
    inData_.notify_all();
    inRoom_.notify_all();
  }
  auto self = std::this_thread::get_id();
  if (reader_.joinable() && reader_.get_id() != self) reader_.join();
  if (parser_.joinable() && parser_.get_id() != self) parser_.join();
  if (writer_.joinable() && writer_.get_id() != self) writer_.join();
}

// Reads the source as fast as it delivers. A PTY holds only a few KiB, so a
// writer waits whenever its reader is busy: the parsing is done on its own
// thread while the next bytes are read. At most kMaxUnparsed bytes wait.
void Terminal::readerLoop() {
  constexpr std::size_t kMaxUnparsed = 1 << 20;
  std::vector<char> buf(64 * 1024);
  while (!closed_) {
    auto r = source_->Read(buf);
    if (!r || *r == 0) break;
    bool wake = false;
    {
      std::unique_lock l(inMu_);
      inRoom_.wait(l, [&] { return closed_ || inBuf_.size() < kMaxUnparsed; });
      if (closed_) break;
      // The parser waits only for an empty buffer to fill.
      wake = inBuf_.empty();
      inBuf_.append(buf.data(), *r);
    }
    if (wake) inData_.notify_one();
  }
  {
    std::lock_guard l(inMu_);
    inEnd_ = true;
  }
  inData_.notify_one();
}

// Parses what the reader gathered, all of it at once, and tells the view.
// The terminal has exited once the source ended and everything is parsed.
void Terminal::parserLoop() {
  constexpr std::size_t kStreamBatch = 16 * 1024;
  std::string batch;
  while (!closed_) {
    {
      std::unique_lock l(inMu_);
      inData_.wait(l, [&] { return closed_ || inEnd_ || !inBuf_.empty(); });
      if (closed_ || inBuf_.empty()) break;
      batch.swap(inBuf_);  // the reader goes on in the other buffer
    }
    inRoom_.notify_one();
    // In slices, each under the lock on its own, so that a frame can copy
    // the screen between them rather than wait for the whole batch. A slice
    // may end inside a character or a sequence: the screen keeps that part
    // until the next one brings the rest, and each slice costs time in
    // proportion to its bytes, so Close waits at most for one.
    constexpr std::size_t kSlice = 64 * 1024;
    for (std::size_t at = 0; at < batch.size() && !closed_; at += kSlice) {
      Feed(std::string_view(batch).substr(at, kSlice));
      std::this_thread::yield();
    }
    if (opts_.OnOutput && core::SteadyNanos() >= quietUntil_.load(std::memory_order_relaxed)) opts_.OnOutput();
    // While output streams (a large batch, and little read since), a short
    // pause lets the next batch gather: a stream is parsed in large pieces
    // rather than one wake-up for every read of the PTY. Interactive output
    // comes in small pieces and is parsed at once.
    const bool streaming = batch.size() >= kStreamBatch;
    batch.clear();
    if (streaming && !closed_) {
      bool little = false;
      {
        std::lock_guard l(inMu_);
        little = !inEnd_ && inBuf_.size() < kStreamBatch * 4;
      }
      if (little) std::this_thread::sleep_for(std::chrono::microseconds(500));
    }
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
    responses = screen_.Feed(bytes);
  }
  send(std::move(responses));
}

// ---- Queries ----

std::string Terminal::TextSnapshot() const {
  std::lock_guard l(mu_);
  return screen_.TextSnapshot();
}

std::string Terminal::AllText() const {
  std::lock_guard l(mu_);
  return screen_.AllText();
}

std::size_t Terminal::ScrollbackLines() const {
  std::lock_guard l(mu_);
  return screen_.ScrollbackLines();
}

std::pair<int, int> Terminal::CursorPos() const {
  std::lock_guard l(mu_);
  return screen_.CursorPos();
}

CellView Terminal::viewCell(const ScreenLine& l, int col, bool dark, const Screen::Palette& palette) const {
  const TerminalTheme& th = dark ? opts_.Themes.Dark : opts_.Themes.Light;
  ScreenCell c = CellOf(l, col);
  auto resolve = [&](const CellColor& cc, bool fg) {
    switch (cc.Type) {
      case CellColor::Kind::Default: return fg ? th.Foreground : th.Background;
      case CellColor::Kind::Indexed:
        // A colour the application set (OSC 4) over the theme's.
        if (const std::int32_t set = palette[cc.Index]; set >= 0)
          return Color{std::uint8_t(set >> 16), std::uint8_t(set >> 8), std::uint8_t(set), 255};
        return cc.Index < 16 ? th.ANSI[cc.Index] : xterm256(cc.Index);
      case CellColor::Kind::RGB: break;
    }
    return Color{cc.R, cc.G, cc.B, 255};
  };
  CellView v;
  v.Text = std::move(c.Text);
  v.Width = c.Width;
  v.Fg = resolve(c.Fg, true);
  v.Bg = resolve(c.Bg, false);
  v.Bold = c.Bold;
  v.Underline = c.Underline;
  v.Italic = c.Italic;
  v.Reverse = c.Reverse;
  v.Strike = c.Strike;
  v.Dim = c.Dim;
  v.Conceal = c.Conceal;
  v.Blink = c.Blink;
  if (v.Reverse) std::swap(v.Fg, v.Bg);
  return v;
}

CellView Terminal::CellAt(int row, int col, bool dark) const {
  std::lock_guard l(mu_);
  if (row < 0 || row >= screen_.Rows()) return {};
  return viewCell(screen_.Row(row), col, dark, screen_.Colours());
}

std::string Terminal::WorkingDirectory() const {
  std::lock_guard l(mu_);
  return screen_.WorkingDirectory();
}
std::string Terminal::Title() const {
  std::lock_guard l(mu_);
  return screen_.Title();
}
std::string Terminal::LastClipboardWrite() const {
  std::lock_guard l(mu_);
  return lastClipboard_;
}

int Terminal::Cols() const {
  std::lock_guard l(mu_);
  return screen_.Cols();
}
int Terminal::Rows() const {
  std::lock_guard l(mu_);
  return screen_.Rows();
}

void Terminal::Resize(int cols, int rows) {
  {
    std::lock_guard l(mu_);
    if (!screen_.Resize(cols, rows)) return;
    cols = screen_.Cols();
    rows = screen_.Rows();
  }
  if (source_) (void)source_->Resize(cols, rows);
}

int Terminal::ScrollOffset() const {
  std::lock_guard l(mu_);
  return screen_.ScrollOffset();
}
void Terminal::ScrollBy(int lines) {
  std::lock_guard l(mu_);
  screen_.ScrollBy(lines);
}

// ---- Appearance ----

void Terminal::SetThemes(const ThemePair& themes) {
  std::lock_guard l(mu_);
  opts_.Themes = themes;
  screen_.SetReportColours(reportColours(shownDark_ ? themes.Dark : themes.Light));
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
void Terminal::SetCursorBlink(bool blink) {
  std::lock_guard l(mu_);
  opts_.CursorBlink = blink;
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
  screen_.Select(aLine, aCol, bLine, bCol);
}

std::string Terminal::SelectionText() const {
  std::lock_guard l(mu_);
  return screen_.SelectionText();
}

void Terminal::emitSearch(const SearchStatus& st) {
  std::function<void(const std::string&, int, int, bool)> hook;
  {
    std::lock_guard l(mu_);
    hook = opts_.Hooks.Search;
  }
  if (hook) hook(st.Text, st.Total, st.Selected, st.Searching);
}

SearchStatus Terminal::Search(const std::string& text) { return searchStep(0, text); }
SearchStatus Terminal::SearchNext() { return searchStep(+1, {}); }
SearchStatus Terminal::SearchPrev() { return searchStep(-1, {}); }

SearchStatus Terminal::searchStep(int step, const std::string& text) {
  SearchStatus st;
  {
    std::lock_guard l(mu_);
    st = step == 0 ? screen_.Search(text) : step > 0 ? screen_.SearchNext() : screen_.SearchPrev();
  }
  emitSearch(st);
  return st;
}

void Terminal::ClearSearch() {
  {
    std::lock_guard l(mu_);
    screen_.ClearSearch();
  }
  emitSearch(SearchStatus{});
}

// ---- Input ----

void Terminal::PasteText(std::string_view text) {
  std::string out;
  {
    std::lock_guard l(mu_);
    screen_.ScrollToBottom();
    out = screen_.Paste(text);
  }
  send(std::move(out));
}

void Terminal::HandleText(std::string_view utf8) {
  if (utf8.empty()) return;
  {
    std::lock_guard l(mu_);
    screen_.ScrollToBottom();
  }
  send(std::string(utf8));
}

namespace {

// The character a key types on a US keyboard without Shift (for the
// control characters Ctrl makes), 0 for other keys.
int usChar(int sc) {
  if (sc >= SDL_SCANCODE_A && sc <= SDL_SCANCODE_Z) return 'a' + (sc - SDL_SCANCODE_A);
  if (sc >= SDL_SCANCODE_1 && sc <= SDL_SCANCODE_9) return '1' + (sc - SDL_SCANCODE_1);
  switch (sc) {
    case SDL_SCANCODE_0: return '0';
    case SDL_SCANCODE_SPACE: return ' ';
    case SDL_SCANCODE_MINUS: return '-';
    case SDL_SCANCODE_EQUALS: return '=';
    case SDL_SCANCODE_LEFTBRACKET: return '[';
    case SDL_SCANCODE_RIGHTBRACKET: return ']';
    case SDL_SCANCODE_BACKSLASH: return '\\';
    case SDL_SCANCODE_SEMICOLON: return ';';
    case SDL_SCANCODE_APOSTROPHE: return '\'';
    case SDL_SCANCODE_GRAVE: return '`';
    case SDL_SCANCODE_COMMA: return ',';
    case SDL_SCANCODE_PERIOD: return '.';
    case SDL_SCANCODE_SLASH: return '/';
    default: return 0;
  }
}

// The control character xterm sends for Ctrl with the key that types `c`
// (unshifted), -1 when Ctrl makes none and the key types its text.
int controlChar(int c, bool shift) {
  if (c >= 'a' && c <= 'z') return c & 0x1f;
  if (shift) {
    switch (c) {
      case '2': return 0x00;  // @
      case '6': return 0x1e;  // ^
      case '-': return 0x1f;  // _
      case '/': return 0x7f;  // ?
      case ' ': return 0x00;
      default: return -1;
    }
  }
  switch (c) {
    case ' ':
    case '2':
    case '`': return 0x00;
    case '[':
    case '3': return 0x1b;
    case '\\':
    case '4': return 0x1c;
    case ']':
    case '5': return 0x1d;
    case '6': return 0x1e;
    case '/':
    case '7': return 0x1f;
    case '8': return 0x7f;
    default: return -1;
  }
}

// The keypad's 5 with NumLock off (X's Begin), which no other key sends.
constexpr int kBeginKey = SDL_NUM_SCANCODES;

// The keypad's keys with NumLock off: the editing keys printed on them.
int keypadEditingKey(int sc) {
  switch (sc) {
    case SDL_SCANCODE_KP_7: return SDL_SCANCODE_HOME;
    case SDL_SCANCODE_KP_8: return SDL_SCANCODE_UP;
    case SDL_SCANCODE_KP_9: return SDL_SCANCODE_PAGEUP;
    case SDL_SCANCODE_KP_4: return SDL_SCANCODE_LEFT;
    case SDL_SCANCODE_KP_5: return kBeginKey;
    case SDL_SCANCODE_KP_6: return SDL_SCANCODE_RIGHT;
    case SDL_SCANCODE_KP_1: return SDL_SCANCODE_END;
    case SDL_SCANCODE_KP_2: return SDL_SCANCODE_DOWN;
    case SDL_SCANCODE_KP_3: return SDL_SCANCODE_PAGEDOWN;
    case SDL_SCANCODE_KP_0: return SDL_SCANCODE_INSERT;
    case SDL_SCANCODE_KP_PERIOD: return SDL_SCANCODE_DELETE;
    default: return 0;
  }
}

bool isKeypad(int sc) { return sc >= SDL_SCANCODE_KP_DIVIDE && sc <= SDL_SCANCODE_KP_PERIOD; }

// The bytes xterm sends for a key press (empty: the key only types its
// text), in the modes the application set.
std::string encodeKey(const Terminal::KeyEvent& k, const InputModes& modes) {
  // xterm's modifier parameter: 1 plus Shift 1, Alt 2, Ctrl 4.
  const int mod = 1 + (k.Shift ? 1 : 0) + (k.Alt ? 2 : 0) + (k.Ctrl ? 4 : 0);
  const std::string meta = k.Alt ? "\x1b" : "";
  const std::string m = std::to_string(mod);
  // Cursor keys: SS3 or CSI with the final byte alone, CSI 1;m with modifiers.
  auto cursor = [&](char final, bool app) {
    if (mod == 1) return std::string(app ? "\x1bO" : "\x1b[") + final;
    return "\x1b[1;" + m + final;
  };
  auto tilde = [&](int n) { return "\x1b[" + std::to_string(n) + (mod == 1 ? "" : ";" + m) + "~"; };
  // The keypad in application mode: SS3, with the modifier before the final.
  auto keypad = [&](char final) { return "\x1bO" + (mod == 1 ? "" : m) + final; };
  // As xterm with NumLock on: the keypad types its characters whatever the
  // application set, and sends its application sequences with NumLock off.
  const bool appKeypad = modes.AppKeypad && !k.NumLock;
  int sc = k.Scancode;
  if (!k.NumLock && keypadEditingKey(sc) != 0) sc = keypadEditingKey(sc);
  switch (sc) {
    case SDL_SCANCODE_RETURN: return meta + "\r";
    case SDL_SCANCODE_KP_ENTER: return appKeypad ? keypad('M') : meta + "\r";
    case SDL_SCANCODE_BACKSPACE: return meta + (k.Ctrl ? "\x08" : "\x7f");
    case SDL_SCANCODE_TAB: return meta + (k.Shift ? "\x1b[Z" : "\t");
    case SDL_SCANCODE_ESCAPE: return meta + "\x1b";
    case SDL_SCANCODE_UP: return cursor('A', modes.AppCursor);
    case SDL_SCANCODE_DOWN: return cursor('B', modes.AppCursor);
    case SDL_SCANCODE_RIGHT: return cursor('C', modes.AppCursor);
    case SDL_SCANCODE_LEFT: return cursor('D', modes.AppCursor);
    case SDL_SCANCODE_HOME: return cursor('H', modes.AppCursor);
    case SDL_SCANCODE_END: return cursor('F', modes.AppCursor);
    case kBeginKey: return cursor('E', modes.AppCursor);
    case SDL_SCANCODE_INSERT: return tilde(2);
    case SDL_SCANCODE_DELETE: return tilde(3);
    case SDL_SCANCODE_PAGEUP: return tilde(5);
    case SDL_SCANCODE_PAGEDOWN: return tilde(6);
    case SDL_SCANCODE_KP_PLUS: return appKeypad ? keypad('k') : "";
    case SDL_SCANCODE_KP_MINUS: return appKeypad ? keypad('m') : "";
    case SDL_SCANCODE_KP_MULTIPLY: return appKeypad ? keypad('j') : "";
    case SDL_SCANCODE_KP_DIVIDE: return appKeypad ? keypad('o') : "";
    default: break;
  }
  if (sc >= SDL_SCANCODE_F1 && sc <= SDL_SCANCODE_F4) return cursor(char('P' + (sc - SDL_SCANCODE_F1)), true);
  if (sc >= SDL_SCANCODE_F5 && sc <= SDL_SCANCODE_F12) {
    static constexpr int kNum[] = {15, 17, 18, 19, 20, 21, 23, 24};
    return tilde(kNum[sc - SDL_SCANCODE_F5]);
  }
  if (k.Ctrl) {
    // The layout's character where it is ASCII (Ctrl+C stays ^C on a
    // Russian layout through the key's US character).
    int c = k.Sym > 0 && k.Sym < 0x7f ? k.Sym : usChar(sc);
    if (c >= 'A' && c <= 'Z') c += 'a' - 'A';
    const int cc = controlChar(c, k.Shift);
    if (cc >= 0) return meta + char(cc);
  }
  return {};
}

}  // namespace

Terminal::KeyText Terminal::HandleKey(const KeyEvent& k) {
  const int sc = k.Scancode;
  // The window's shortcuts and the view's own keys type nothing.
  if (opts_.IsShortcut && opts_.IsShortcut(sc, k.Ctrl, k.Shift, k.Alt)) return KeyText::Drop;
  if (k.Ctrl && k.Shift && sc == SDL_SCANCODE_C) {
    copySelection();
    return KeyText::Drop;
  }
  if ((k.Ctrl && k.Shift && sc == SDL_SCANCODE_V) || (k.Shift && sc == SDL_SCANCODE_INSERT)) {
    paste();
    return KeyText::Drop;
  }
  // Zoom: Ctrl with =, + (Shift and =), - and 0 (Ctrl+_ stays ^_).
  if (k.Ctrl && !k.Alt) {
    if (sc == SDL_SCANCODE_EQUALS || sc == SDL_SCANCODE_KP_PLUS) return zoom(1, false), KeyText::Drop;
    if (!k.Shift && (sc == SDL_SCANCODE_MINUS || sc == SDL_SCANCODE_KP_MINUS)) return zoom(-1, false), KeyText::Drop;
    if (!k.Shift && (sc == SDL_SCANCODE_0 || (sc == SDL_SCANCODE_KP_0 && k.NumLock))) return zoom(0, true), KeyText::Drop;
  }
  if (k.Shift && (sc == SDL_SCANCODE_PAGEUP || sc == SDL_SCANCODE_PAGEDOWN)) {
    int page = std::max(1, Rows() - 1);
    ScrollBy(sc == SDL_SCANCODE_PAGEUP ? page : -page);
    return KeyText::Drop;
  }
  std::string out;
  {
    std::lock_guard l(mu_);
    out = encodeKey(k, screen_.Modes());
    if (!out.empty()) screen_.ScrollToBottom();
  }
  if (out.empty()) return k.Alt ? KeyText::Meta : KeyText::Keep;
  send(std::move(out));
  // A keypad key that sent its own bytes does not type its character too.
  return isKeypad(sc) ? KeyText::Drop : KeyText::Keep;
}

void Terminal::copySelection() {
  std::string text = SelectionText();
  if (!text.empty() && ImGui::GetCurrentContext()) ImGui::SetClipboardText(text.c_str());
}

void Terminal::paste() {
  std::function<bool(const std::vector<ClipboardItem>&)> hook;
  std::function<void(std::function<void(std::vector<ClipboardItem>)>)> read;
  {
    std::lock_guard l(mu_);
    hook = opts_.Hooks.Paste;
    read = opts_.Hooks.ReadClipboard;
  }
  if (read) {
    std::weak_ptr<Terminal> weak = weak_from_this();
    read([weak](std::vector<ClipboardItem> items) {
      if (auto t = weak.lock()) t->pasteItems(items);
    });
    return;
  }
  std::vector<ClipboardItem> items;
  if (ImGui::GetCurrentContext()) {
    if (const char* t = ImGui::GetClipboardText(); t && *t) items.push_back({"text/plain", t});
  }
  // File lists and pictures, for a hook that can upload them.
  if (hook) {
    for (auto& extra : platform::ReadClipboardExtras()) items.push_back({extra.Mime, std::move(extra.Data)});
  }
  pasteItems(items);
}

void Terminal::pasteItems(const std::vector<ClipboardItem>& items) {
  std::function<bool(const std::vector<ClipboardItem>&)> hook;
  {
    std::lock_guard l(mu_);
    hook = opts_.Hooks.Paste;
  }
  if (hook && hook(items)) return;
  for (const auto& it : items) {
    if (it.Mime == "text/plain" && !it.Data.empty()) return PasteText(it.Data);
  }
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

// ---- UI thread ----

void Terminal::NoteInputEvent(const SDL_Event& e) {
  TypedEvent t;
  switch (e.type) {
    case SDL_KEYDOWN: {
      t.kind = TypedEvent::Key;
      t.scancode = e.key.keysym.scancode;
      const Uint16 mod = e.key.keysym.mod;
      t.ctrl = (mod & KMOD_CTRL) != 0;
      t.shift = (mod & KMOD_SHIFT) != 0;
      t.sym = e.key.keysym.sym;
      // The right Alt is AltGr on many layouts, where it types characters:
      // it counts as Alt only for keys that type nothing.
      const bool types = (t.sym & SDLK_SCANCODE_MASK) == 0 && t.sym >= ' ';
      t.alt = (mod & KMOD_LALT) != 0 || ((mod & KMOD_RALT) != 0 && !types);
      t.numLock = (mod & KMOD_NUM) != 0;
      break;
    }
    case SDL_TEXTINPUT:
      t.kind = TypedEvent::Text;
      t.text = e.text.text;
      break;
    case SDL_DROPFILE:
      if (e.drop.file == nullptr) return;
      t.kind = TypedEvent::Drop;
      t.text = e.drop.file;
      break;
    default: return;
  }
  const ImGuiContext* ctx = ImGui::GetCurrentContext();
  if (ctx == nullptr) return;
  t.frame = ImGui::GetFrameCount();
  auto& logs = typedLogs();
  std::lock_guard l(logs.mu);
  auto& log = logs.byWindow[ctx];
  // What no frame took in time is gone (and so is a log of an earlier window
  // whose context had the same address).
  std::erase_if(log, [&](const TypedEvent& old) { return old.frame < t.frame - 1 || old.frame > t.frame; });
  log.push_back(std::move(t));
}

namespace {

struct keyboardOwners {
  std::mutex mu;
  // By window: the frame in which a terminal took its keys, and its caret.
  std::map<const ImGuiContext*, std::pair<int, Terminal::KeyboardCaret>> byWindow;
};
keyboardOwners& owners() {
  static keyboardOwners o;
  return o;
}

}  // namespace

std::optional<Terminal::KeyboardCaret> Terminal::KeyboardFocus() {
  const ImGuiContext* ctx = ImGui::GetCurrentContext();
  if (ctx == nullptr) return std::nullopt;
  auto& o = owners();
  std::lock_guard l(o.mu);
  auto it = o.byWindow.find(ctx);
  if (it == o.byWindow.end() || it->second.first != ImGui::GetFrameCount()) return std::nullopt;
  return it->second.second;
}

void Terminal::TakeInput(bool free, bool focused) {
  const float wheel = std::exchange(pendingWheel_, 0.0f);
  if (free && wheel != 0) ScrollBy(int(wheel * 3));
  if (!focused) return;
  std::vector<TypedEvent> events = takeTyped();
  if (!free) return;
  // A text field of the window (the find strip, the command bar) takes the keys.
  const ImGuiContext& g = *ImGui::GetCurrentContext();
  if (ImGui::GetIO().WantTextInput || (g.ActiveId != 0 && g.ActiveId == g.InputTextState.ID)) return;
  {
    auto& o = owners();
    std::lock_guard l(o.mu);
    o.byWindow[&g] = {ImGui::GetFrameCount(), KeyboardCaret{this, caretMin_, caretMax_}};
  }
  std::vector<std::string> drops;
  // The text a key press typed comes right after the press.
  KeyText textUse = KeyText::Keep;
  for (const auto& e : events) {
    switch (e.kind) {
      case TypedEvent::Key:
        textUse = HandleKey({e.scancode, e.ctrl, e.shift, e.alt, e.numLock, e.sym});
        continue;
      case TypedEvent::Text:
        if (textUse == KeyText::Meta)
          HandleText("\x1b" + e.text);
        else if (textUse != KeyText::Drop)
          HandleText(e.text);
        break;
      case TypedEvent::Drop: drops.push_back(e.text); break;
    }
    textUse = KeyText::Keep;
  }
  if (drops.empty()) return;
  std::function<bool(const std::vector<std::string>&)> hook;
  {
    std::lock_guard l(mu_);
    hook = opts_.Hooks.Drop;
  }
  if (hook && hook(drops)) return;
  std::string quoted;
  for (const auto& d : drops) quoted += shellQuote(d) + " ";
  PasteText(quoted);
}

void Terminal::Poll() {
  std::vector<std::string> writes;
  ClipboardReads reads;
  bool ask = false;
  std::function<void(ClipboardRequestPtr)> hook;
  {
    std::lock_guard l(mu_);
    writes = screen_.TakeClipboardWrites();
    reads = screen_.TakeClipboardReads();
    if (!writes.empty()) lastClipboard_ = writes.back();
    ask = opts_.AskClipboardRead;
    hook = opts_.Hooks.ClipboardRead;
  }
  if (!writes.empty() && ImGui::GetCurrentContext()) ImGui::SetClipboardText(writes.back().c_str());
  if (reads.Count > 0) {
    auto req = std::make_shared<ClipboardRequest>();
    req->MimeTypes = {"text/plain"};
    req->Primary = reads.Primary;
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
    if (ask && hook)
      hook(req);
    else
      req->Deny();
  }
}

// The character grid Render lays out over its area.
struct Terminal::renderGrid {
  ImFont* font = nullptr;
  ImFont* fallback = nullptr;
  float size = 0;  // the font size in pixels
  float cellW = 1, lineH = 1;
  int cols = 2, rows = 1;
  ImVec2 origin;  // the top left corner of the first cell

  // The line and column under a point, with `top` the first line shown.
  std::pair<long, int> cellUnder(ImVec2 p, long top) const {
    int col = std::clamp(int((p.x - origin.x) / cellW), 0, cols - 1);
    long line = top + std::clamp(long((p.y - origin.y) / lineH), 0L, long(rows - 1));
    return std::pair{line, col};
  }
};

// What a frame draws of the screen, copied under the lock (the rows are in
// drawRows_).
struct Terminal::renderFrame {
  long top = 0;
  ThemePair themes;
  float minContrast = 1;
  bool transparent = false, cursorVisible = false, blink = false;
  bool reverse = false;  // the whole screen in reverse video (DECSCNM)
  int curRow = 0, curCol = 0, scrollOff = 0;
  // The selection, its start before its end.
  long selAL = -1, selBL = -1;
  int selAC = 0, selBC = 0;
  std::vector<ScreenMatch> matches;  // the search matches on screen
  int searchSel = -1;                // the selected one among them
  CursorShape shape = CursorShape::Block;
  Screen::Palette palette;  // the application's colours (OSC 4)
};

Terminal::renderGrid Terminal::layoutGrid(const RenderArgs& a) {
  renderGrid g;
  g.font = a.Font ? a.Font : ImGui::GetFont();
  g.fallback = a.FallbackFont ? a.FallbackFont : g.font;
  TerminalFont tf;
  float padX, padY;
  {
    std::lock_guard l(mu_);
    tf = opts_.Font;
    padX = opts_.PadX;
    padY = opts_.PadY;
  }
  g.size = EffectiveFontSize();
  g.cellW = std::max(1.0f, g.font->CalcTextSizeA(g.size, FLT_MAX, 0, "M").x * std::max(0.5f, tf.CellWidth));
  g.lineH = std::max(1.0f, std::round(g.size * std::max(1.0f, tf.LineHeight)));
  const float w = a.Max.x - a.Min.x, h = a.Max.y - a.Min.y;
  // Small areas keep a little padding only.
  if (w < 2 * padX + 4 * g.cellW) padX = 2;
  if (h < 2 * padY + 2 * g.lineH) padY = 2;
  g.cols = std::max(2, int((w - 2 * padX) / g.cellW));
  g.rows = std::max(1, int((h - 2 * padY) / g.lineH));
  Resize(g.cols, g.rows);
  g.origin = ImVec2(a.Min.x + padX, a.Min.y + padY);
  lastCell_ = ImVec2(g.cellW, g.lineH);
  return g;
}

void Terminal::handleMouse(const RenderArgs& a, const renderGrid& g, RenderResult& res) {
  ImGuiIO& io = ImGui::GetIO();
  res.Hovered = a.HandleMouse && ImGui::IsMouseHoveringRect(a.Min, a.Max) && ImGui::IsWindowHovered();
  long top;
  {
    std::lock_guard l(mu_);
    top = screen_.ViewTop();
  }
  // An application that asked for the mouse gets its presses, releases,
  // moves and wheel as reports; with Shift the mouse stays the user's.
  bool reporting = false;
  {
    std::lock_guard l(mu_);
    reporting = screen_.MouseReporting();
  }
  if (reporting && !io.KeyShift && !selecting_) {
    reportMouse(a, g, res);
    return;
  }
  if (res.Hovered) {
    // Scrolled at the end of the frame, unless a dialog holds the window.
    if (io.MouseWheel != 0) pendingWheel_ += io.MouseWheel;
    if (ImGui::IsMouseClicked(0)) {
      res.Clicked = true;
      auto [line, col] = g.cellUnder(io.MousePos, top);
      std::lock_guard l(mu_);
      screen_.Select(line, col, line, col);
      selecting_ = true;
    }
  }
  if (selecting_ && ImGui::IsMouseDown(0)) {
    auto [line, col] = g.cellUnder(io.MousePos, top);
    std::lock_guard l(mu_);
    screen_.ExtendSelection(line, col);
  }
  if (selecting_ && ImGui::IsMouseReleased(0)) {
    bool single;
    long line;
    int col;
    {
      std::lock_guard l(mu_);
      selecting_ = false;
      const ScreenSelection& sel = screen_.Selection();
      single = sel.ALine == sel.BLine && sel.ACol == sel.BCol;
      line = sel.ALine;
      col = sel.ACol;
      if (single) screen_.ClearSelection();
    }
    // Ctrl and a click without a drag open the link under the pointer.
    if (single && io.KeyCtrl) {
      ScreenLine ln;
      {
        std::lock_guard l(mu_);
        ln = screen_.LineAt(line);
      }
      std::vector<int> colOf;
      std::string text = LineText(ln, &colOf);
      auto it = std::find(colOf.begin(), colOf.end(), col);
      if (it != colOf.end()) {
        std::string link = ExtractLink(text, std::size_t(it - colOf.begin()));
        if (!link.empty()) openLink(link);
      }
    }
  }
}

void Terminal::reportMouse(const RenderArgs& a, const renderGrid& g, RenderResult& res) {
  ImGuiIO& io = ImGui::GetIO();
  const ImVec2 p = io.MousePos;
  const int col = std::clamp(int(std::floor((p.x - g.origin.x) / g.cellW)), 0, g.cols - 1);
  const int row = std::clamp(int(std::floor((p.y - g.origin.y) / g.lineH)), 0, g.rows - 1);
  const bool alt = io.KeyAlt, ctrl = io.KeyCtrl;
  std::string out;
  std::unique_lock l(mu_);
  // ImGui's buttons: 0 left, 1 right, 2 middle; the reports': 0 left,
  // 1 middle, 2 right.
  static constexpr int kButton[3] = {0, 2, 1};
  for (int b = 0; b < 3; b++) {
    if (ImGui::IsMouseReleased(b) && (mouseDown_ & (1 << b)) != 0) {
      mouseDown_ &= ~(1 << b);
      out += screen_.Mouse(MouseAction::Release, kButton[b], row, col, false, alt, ctrl);
    }
  }
  if (mouseDown_ != 0 || (res.Hovered && ImGui::IsMousePosValid(&p)))
    out += screen_.Mouse(MouseAction::Move, 0, row, col, false, alt, ctrl);
  if (res.Hovered) {
    for (int b = 0; b < 3; b++) {
      if (!ImGui::IsMouseClicked(b)) continue;
      if (b == 0) res.Clicked = true;
      mouseDown_ |= 1 << b;
      out += screen_.Mouse(MouseAction::Press, kButton[b], row, col, false, alt, ctrl);
    }
    // Whole wheel steps, each a press of button 4 (up) or 5 (down).
    wheelSteps_ += io.MouseWheel;
    for (; wheelSteps_ >= 1; wheelSteps_ -= 1)
      out += screen_.Mouse(MouseAction::WheelUp, 0, row, col, false, alt, ctrl);
    for (; wheelSteps_ <= -1; wheelSteps_ += 1)
      out += screen_.Mouse(MouseAction::WheelDown, 0, row, col, false, alt, ctrl);
  }
  (void)a;
  l.unlock();
  send(std::move(out));
}

namespace {
// While output streams, the rows shown are refreshed this often (seconds).
constexpr double kStreamRefresh = 0.09;
}  // namespace

// A frame whose output changed again since a frame that also saw it change
// (a stream: cat of a large file, a build's log) shows the rows of the last
// refresh until kStreamRefresh has passed since it, and asks for a frame at
// that time: every picture of a stream is drawn in full (it scrolls), so the
// window draws half as many while a person could not read them anyway. A
// change after a frame that saw none (typing, a prompt), a scroll of the
// view or a frame with no clock (Now 0) shows everything at once.
Terminal::renderFrame Terminal::takeRenderFrame(double now, bool& streaming) {
  renderFrame fr;
  std::vector<ScreenLine>& lines = drawRows_;
  std::lock_guard l(mu_);
  const int screenRows = screen_.Rows();
  const std::uint64_t version = screen_.ContentVersion();
  const bool changed = version != seenVersion_;
  streaming = now > 0 && changed && changedBefore_;
  const bool held = streaming && now - shownAt_ < kStreamRefresh && now >= shownAt_ &&
                    screen_.ScrollOffset() == shownScroll_ && lines.size() == std::size_t(screenRows);
  seenVersion_ = version;
  changedBefore_ = changed;
  if (held) {
    fr.top = shownTop_;
  } else {
    fr.top = screen_.ViewTop();
    // Only rows whose content changed since the last frame are copied.
    lines.resize(std::size_t(screenRows));
    for (int r = 0; r < screenRows; r++) {
      const ScreenLine& src = screen_.LineAt(fr.top + r);
      ScreenLine& dst = lines[std::size_t(r)];
      if (dst.ver != src.ver || src.ver == 0) dst = src;
    }
    shownAt_ = now;
    shownTop_ = fr.top;
    shownScroll_ = screen_.ScrollOffset();
    std::tie(shownRow_, shownCol_) = screen_.CursorPos();
    shownCursor_ = screen_.CursorVisible();
  }
  fr.themes = opts_.Themes;
  fr.minContrast = opts_.MinContrast;
  fr.transparent = opts_.TransparentBackground;
  fr.cursorVisible = shownCursor_;
  fr.reverse = screen_.ReverseScreen();
  if (fr.reverse) {
    std::swap(fr.themes.Dark.Foreground, fr.themes.Dark.Background);
    std::swap(fr.themes.Light.Foreground, fr.themes.Light.Background);
  }
  fr.blink = opts_.CursorBlink;
  fr.palette = screen_.Colours();
  // The application's cursor colour (OSC 12) over the theme's.
  if (const std::int32_t c = screen_.CursorColour(); c >= 0) {
    const Color cc{std::uint8_t(c >> 16), std::uint8_t(c >> 8), std::uint8_t(c), 255};
    fr.themes.Dark.Cursor = fr.themes.Light.Cursor = cc;
  }
  fr.curRow = shownRow_;
  fr.curCol = shownCol_;
  fr.scrollOff = shownScroll_;
  const ScreenSelection& sel = screen_.Selection();
  fr.selAL = sel.ALine;
  fr.selBL = sel.BLine;
  fr.selAC = sel.ACol;
  fr.selBC = sel.BCol;
  if (std::pair(fr.selBL, fr.selBC) < std::pair(fr.selAL, fr.selAC)) {
    std::swap(fr.selAL, fr.selBL);
    std::swap(fr.selAC, fr.selBC);
  }
  const auto& all = screen_.Matches();
  for (const auto& m : all) {
    if (m.Line >= fr.top && m.Line < fr.top + screenRows) fr.matches.push_back(m);
  }
  fr.searchSel = screen_.SelectedMatch();
  fr.shape = opts_.Cursor;
  // The application's cursor style (DECSCUSR) over the view's own.
  if (const int style = screen_.CursorStyle(); style != 0) {
    fr.shape = style <= 2 ? CursorShape::Block : style <= 4 ? CursorShape::Underline : CursorShape::Bar;
    fr.blink = style % 2 == 1;
  }
  // Mode 12 after that (cvvis, cnorm), or the blinking DECSCUSR set.
  if (const int b = screen_.CursorBlink(); b >= 0) fr.blink = b == 1;
  if (fr.searchSel >= 0) {
    const ScreenMatch& sm = all[std::size_t(fr.searchSel)];
    fr.searchSel = -1;
    for (std::size_t i = 0; i < fr.matches.size(); i++) {
      if (fr.matches[i].Line == sm.Line && fr.matches[i].Col == sm.Col) fr.searchSel = int(i);
    }
  }
  return fr;
}

// A blinking cursor shows for the first half of each period, counted from
// where it last moved, and asks for the frame of its next change.
void Terminal::blinkCursor(const RenderArgs& a, renderFrame& fr, RenderResult& res) {
  if (!fr.blink || !a.Focused || !fr.cursorVisible || fr.scrollOff != 0) return;
  constexpr double kHalf = 0.6;
  if (std::pair(fr.curRow, fr.curCol) != blinkAt_ || a.Now < blinkFrom_) {
    blinkAt_ = {fr.curRow, fr.curCol};
    blinkFrom_ = a.Now;
  }
  const double phase = std::fmod(a.Now - blinkFrom_, 2 * kHalf);
  fr.cursorVisible = phase < kHalf;
  res.RedrawAt = a.Now + (fr.cursorVisible ? kHalf : 2 * kHalf) - phase;
}

namespace {

ImU32 col32(Color c) { return IM_COL32(c.R, c.G, c.B, 255); }

// `fg` raised to the minimum contrast against `bg` (remembered per pair).
Color contrasted(Color fg, Color bg, float minContrast) {
  if (minContrast <= 1) return fg;
  static thread_local std::map<std::uint64_t, Color> contrastCache;
  if (contrastCache.size() > 4096) contrastCache.clear();
  std::uint64_t key = (std::uint64_t(fg.R) << 40) | (std::uint64_t(fg.G) << 32) | (std::uint64_t(fg.B) << 24) |
                      (std::uint64_t(bg.R) << 16) | (std::uint64_t(bg.G) << 8) | bg.B;
  key ^= std::uint64_t(std::lround(minContrast * 100)) << 48;
  auto it = contrastCache.find(key);
  if (it != contrastCache.end()) return it->second;
  Color c = EnsureContrast(fg, bg, minContrast);
  contrastCache[key] = c;
  return c;
}

// The variation selector (U+FE0E text, U+FE0F emoji) among the combining
// marks of column `c`, else 0.
char32_t selectorOf(const ScreenLine& ln, int c) {
  for (const auto& [ec, ex] : ln.extra) {
    if (ec != c) continue;
    for (char32_t e : ex) {
      if (e == 0xFE0E || e == 0xFE0F) return e;
    }
  }
  return 0;
}

// Whether the cell's character comes from the window's glyph cache, and as
// what: characters above U+FFFF, and emoji of the Basic Multilingual Plane
// shown as pictures (by default, or with U+FE0F). A range test first (most
// cells are ASCII and pay one comparison), then the emoji tables; only an
// emoji looks for a selector among the line's combining marks.
bool fromGlyphCache(const ScreenLine& ln, int c, char32_t ch, theme::Presentation& style) {
  if (ch < 0xA9) return false;
  if (ch >= 0x10000) {
    style = theme::PresentationOf(ln.extra.empty() ? 0 : selectorOf(ln, c));
    return true;
  }
  const bool byDefault = theme::EmojiByDefault(ch);
  if (!byDefault && !theme::EmojiWithSelector(ch)) return false;
  style = theme::Presentation::Emoji;
  return ln.extra.empty() ? byDefault : theme::ShownAsEmoji(ch, selectorOf(ln, c));
}

// The combining marks of column `c` (accents, Vietnamese, Thai and Indic
// signs) over or under its base: each mark's ink centred on the cell, at
// the height its face gives it. Faces place a mark either on a zero
// advance left of the pen or in a cell of its own, so its ink tells where
// it is. A mark the atlas lacks is asked for and drawn once it is there;
// never a replacement box over the base.
void drawMarks(ImDrawList* dl, const ScreenLine& ln, int c, ImVec2 cellMin, ImVec2 cellMax, float glyphTop, float size,
               ImFont* font, ImFont* fallback, ImU32 colour, bool bold) {
  const float centre = (cellMin.x + cellMax.x) / 2;
  for (const auto& [ec, ex] : ln.extra) {
    if (ec != c) continue;
    for (char32_t e : ex) {
      if (e >= 0x10000 || e == 0x200D || (e >= 0xFE00 && e <= 0xFE0F)) continue;  // joiners and selectors
      ImFont* f = font->FindGlyphNoFallback(ImWchar(e)) ? font : fallback;
      const ImFontGlyph* g = f->FindGlyphNoFallback(ImWchar(e));
      if (g == nullptr) {
        theme::GlyphWants::Shared().Want(e);
        continue;
      }
      const float k = size / f->FontSize;
      const float x = centre - (g->X0 + g->X1) / 2 * k;
      f->RenderChar(dl, size, ImVec2(x, glyphTop), colour, ImWchar(e));
      if (bold) f->RenderChar(dl, size, ImVec2(x + 0.6f, glyphTop), colour, ImWchar(e));
    }
  }
}

}  // namespace

namespace {
// xterm's blinking text: shown 0.8 s, hidden 0.4 s.
constexpr double kTextBlinkOn = 0.8, kTextBlinkOff = 0.4;
}  // namespace

bool Terminal::drawCells(ImDrawList* dl, const RenderArgs& a, const renderGrid& g, const renderFrame& fr) const {
  bool blinking = false;
  const bool blinkHidden = std::fmod(a.Now, kTextBlinkOn + kTextBlinkOff) >= kTextBlinkOn;
  const TerminalTheme& th = a.Dark ? fr.themes.Dark : fr.themes.Light;
  auto inSel = [&](long line, int col) {
    if (fr.selAL < 0 || (fr.selAL == fr.selBL && fr.selAC == fr.selBC)) return false;
    return std::pair(line, col) >= std::pair(fr.selAL, fr.selAC) &&
           std::pair(line, col) <= std::pair(fr.selBL, fr.selBC);
  };
  const float cellW = g.cellW, lineH = g.lineH, size = g.size;
  ImFont* font = g.font;
  ImFont* fallback = g.fallback;
  const float glyphY = (lineH - size) / 2;
  const std::vector<ScreenLine>& lines = drawRows_;
  for (int r = 0; r < int(lines.size()); r++) {
    const ScreenLine& ln = lines[std::size_t(r)];
    const long abs = fr.top + r;
    const float y = g.origin.y + float(r) * lineH;
    for (int c = 0; c < g.cols && std::size_t(c) < ln.cells.size(); c++) {
      const auto& cell = ln.cells[std::size_t(c)];
      if (cell.ch == ScreenLine::kContinuation) continue;
      CellView v = viewCell(ln, c, a.Dark, fr.palette);
      if (fr.reverse) {
        // The default colours trade places (the frame's theme has them so).
        const bool defFg = (cell.fg & ScreenLine::kColourBits) == 0, defBg = cell.bg == 0;
        if (defFg) (v.Reverse ? v.Bg : v.Fg) = th.Foreground;
        if (defBg) (v.Reverse ? v.Fg : v.Bg) = th.Background;
      }
      bool isDefaultBg = cell.bg == 0 && !v.Reverse;
      int span = std::max(1, int(cell.width));
      for (std::size_t mi = 0; mi < fr.matches.size(); mi++) {
        const auto& m = fr.matches[mi];
        if (m.Line == abs && c >= m.Col && c < m.Col + m.Len) {
          bool sel = int(mi) == fr.searchSel;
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
      const bool cursorHere = fr.cursorVisible && fr.scrollOff == 0 && r == fr.curRow && c == fr.curCol;
      if (cursorHere && fr.shape == CursorShape::Block && a.Focused) {
        v.Bg = th.Cursor;
        v.Fg = th.CursorText;
        isDefaultBg = false;
      }
      const float x = g.origin.x + float(c) * cellW;
      if (!isDefaultBg) dl->AddRectFilled(ImVec2(x, y), ImVec2(x + cellW * float(span), y + lineH), col32(v.Bg));
      const ImVec2 cellMin(x, y), cellMax(x + cellW * float(span), y + lineH);
      // The glyph's colour, raised to the minimum contrast (only for cells
      // that draw one); faint text half way to its background after that.
      // Text in its own background colour stays hidden, as the application
      // meant.
      auto glyphColor = [&] {
        const Color bg = isDefaultBg ? th.Background : v.Bg;
        if (v.Fg.R == bg.R && v.Fg.G == bg.G && v.Fg.B == bg.B) return bg;
        Color fg = contrasted(v.Fg, bg, fr.minContrast);
        if (v.Dim) {
          auto mid = [](std::uint8_t a, std::uint8_t b) { return std::uint8_t((int(a) + int(b)) / 2); };
          fg = Color{mid(fg.R, bg.R), mid(fg.G, bg.G), mid(fg.B, bg.B), 255};
        }
        return fg;
      };
      // The replacement box, never a question mark.
      auto missingBox = [&] {
        const float inset = std::max(1.0f, std::floor(cellW / 7));
        dl->AddRect(ImVec2(cellMin.x + inset, cellMin.y + inset * 2), ImVec2(cellMax.x - inset, cellMax.y - inset * 2),
                    col32(glyphColor()));
      };
      theme::Presentation style = theme::Presentation::Default;
      bool picture = false;  // drawn from the glyph cache (marks are part of it)
      if (v.Blink && cell.ch > ' ') blinking = true;
      if (v.Conceal || (v.Blink && blinkHidden)) {
        continue;  // concealed text (SGR 8), and blinking text in its off time: only the background shows
      } else if (IsCellGeometry(cell.ch)) {
        DrawCellGeometry(dl, cell.ch, cellMin, cellMax, col32(glyphColor()));
      } else if (a.Astral != nullptr && fromGlyphCache(ln, c, cell.ch, style)) {
        // Beyond U+FFFF, and emoji pictures: from the window's glyph cache,
        // centred in its cells and never wider than they are.
        picture = true;
        const theme::AstralGlyph& ag = a.Astral->Find(cell.ch, size, true, style);
        const float spanW = cellW * float(span);
        float k = size / ag.Em;
        if (ag.Advance * k > spanW) k = spanW / ag.Advance;
        const float gx = x + std::max(0.0f, (spanW - ag.Advance * k) / 2);
        const float base = y + glyphY + a.Astral->Baseline(font) * size / font->FontSize;
        if (ag.Texture == nullptr) {
          missingBox();
        } else if (ag.X1 > ag.X0) {
          const ImU32 tint = ag.Colour ? IM_COL32_WHITE : col32(glyphColor());
          const ImVec2 qa(gx + ag.X0 * k, base + ag.Y0 * k), qb(gx + ag.X1 * k, base + ag.Y1 * k);
          dl->AddImage(ag.Texture, qa, qb, ImVec2(ag.U0, ag.V0), ImVec2(ag.U1, ag.V1), tint);
          if (v.Bold && !ag.Colour) {
            dl->AddImage(ag.Texture, ImVec2(qa.x + 0.6f, qa.y), ImVec2(qb.x + 0.6f, qb.y), ImVec2(ag.U0, ag.V0),
                         ImVec2(ag.U1, ag.V1), tint);
          }
        }
      } else if (cell.ch > ' ' && (cell.ch >= 0x10000 || (!font->FindGlyphNoFallback(ImWchar(cell.ch)) &&
                                                          !fallback->FindGlyphNoFallback(ImWchar(cell.ch))))) {
        // No face has it (yet: the atlas loads it for a later frame).
        theme::GlyphWants::Shared().Want(cell.ch);
        missingBox();
      } else if (cell.ch > ' ') {
        const Color fg = glyphColor();
        auto ch = ImWchar(cell.ch);
        ImFont* f = font->FindGlyphNoFallback(ch) ? font : fallback;
        float gx = x;
        if (span > 1) {
          float adv = f->CalcTextSizeA(size, FLT_MAX, 0, v.Text.c_str()).x;
          gx = x + std::max(0.0f, (cellW * float(span) - adv) / 2);
        }
        const int firstVtx = dl->VtxBuffer.Size;
        f->RenderChar(dl, size, ImVec2(gx, y + glyphY), col32(fg), ch);
        if (v.Bold) f->RenderChar(dl, size, ImVec2(gx + 0.6f, y + glyphY), col32(fg), ch);
        // Italic: the glyph slanted about its baseline (the faces have no
        // italic of their own).
        if (v.Italic) {
          const float base = y + glyphY + size * 0.8f;
          for (int i = firstVtx; i < dl->VtxBuffer.Size; i++) dl->VtxBuffer[i].pos.x += (base - dl->VtxBuffer[i].pos.y) * 0.2f;
        }
      }
      if (!ln.extra.empty() && !picture) {
        drawMarks(dl, ln, c, cellMin, cellMax, y + glyphY, size, font, fallback, col32(glyphColor()), v.Bold);
      }
      if (v.Underline)
        dl->AddLine(ImVec2(x, y + lineH - 2), ImVec2(x + cellW * float(span), y + lineH - 2), col32(v.Fg));
      if (v.Strike) dl->AddLine(ImVec2(x, y + lineH / 2), ImVec2(x + cellW * float(span), y + lineH / 2), col32(v.Fg));
    }
  }
  return blinking;
}

// The cursor's outline (unfocused), bar or underline; the focused block is
// drawn with its cell.
void Terminal::drawCursor(ImDrawList* dl, const RenderArgs& a, const renderGrid& g, const renderFrame& fr) {
  if (!fr.cursorVisible || fr.scrollOff != 0 || fr.curRow >= g.rows || fr.curCol >= g.cols) return;
  const TerminalTheme& th = a.Dark ? fr.themes.Dark : fr.themes.Light;
  const float x = g.origin.x + float(fr.curCol) * g.cellW, y = g.origin.y + float(fr.curRow) * g.lineH;
  ImU32 cc = col32(th.Cursor);
  if (!a.Focused)
    dl->AddRect(ImVec2(x, y), ImVec2(x + g.cellW, y + g.lineH), cc);
  else if (fr.shape == CursorShape::Bar)
    dl->AddRectFilled(ImVec2(x, y), ImVec2(x + 2, y + g.lineH), cc);
  else if (fr.shape == CursorShape::Underline)
    dl->AddRectFilled(ImVec2(x, y + g.lineH - 2), ImVec2(x + g.cellW, y + g.lineH), cc);
}

RenderResult Terminal::Render(const RenderArgs& a) {
  RenderResult res;
  Poll();
  {
    // Colour queries are answered with the theme the view shows.
    std::lock_guard l(mu_);
    if (a.Dark != shownDark_) {
      shownDark_ = a.Dark;
      screen_.SetReportColours(reportColours(a.Dark ? opts_.Themes.Dark : opts_.Themes.Light));
    }
  }
  const renderGrid g = layoutGrid(a);
  handleMouse(a, g, res);
  ImDrawList* dl = a.DL ? a.DL : ImGui::GetWindowDrawList();
  bool streaming = false;
  renderFrame fr = takeRenderFrame(a.Now, streaming);
  caretMin_ = ImVec2(g.origin.x + float(fr.curCol) * g.cellW, g.origin.y + float(fr.curRow) * g.lineH);
  caretMax_ = ImVec2(caretMin_.x + g.cellW, caretMin_.y + g.lineH);
  blinkCursor(a, fr, res);
  if (streaming) {
    // The frame of the next refresh is asked for, so output read until then
    // need not wake the window.
    const double next = shownAt_ + kStreamRefresh;
    res.RedrawAt = std::min(res.RedrawAt, next);
    quietUntil_.store(core::SteadyNanos() + std::int64_t((next - a.Now) * 1e9), std::memory_order_relaxed);
  } else {
    quietUntil_.store(0, std::memory_order_relaxed);
  }
  if (!fr.transparent || fr.reverse) {
    const TerminalTheme& th = a.Dark ? fr.themes.Dark : fr.themes.Light;
    dl->AddRectFilled(a.Min, a.Max, IM_COL32(th.Background.R, th.Background.G, th.Background.B, 255));
  }
  if (drawCells(dl, a, g, fr)) {
    // Blinking text (SGR 5) is shown for 0.8 s and hidden for 0.4 s, as
    // xterm blinks it; the frame of its next change is asked for.
    const double phase = std::fmod(a.Now, kTextBlinkOn + kTextBlinkOff);
    res.RedrawAt = std::min(res.RedrawAt, a.Now + (phase < kTextBlinkOn ? kTextBlinkOn : kTextBlinkOn + kTextBlinkOff) - phase);
  }
  drawCursor(dl, a, g, fr);
  return res;
}

}  // namespace widgets
