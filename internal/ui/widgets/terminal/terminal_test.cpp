#include "internal/ui/widgets/terminal/terminal.h"

#include <SDL.h>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <future>
#include <map>
#include <mutex>
#include <thread>
#include <tuple>

#include <gtest/gtest.h>
#include <imgui.h>
#include <imgui_internal.h>
#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include "internal/core/strings.h"
#include "internal/platform/localpty.h"
#include "internal/ui/widgets/terminal/cellglyphs.h"

namespace widgets {
namespace {

std::shared_ptr<Terminal> detached(int cols = 20, int rows = 6) {
  TerminalOptions o;
  o.Cols = cols;
  o.Rows = rows;
  o.ScrollbackLines = 100;
  return Terminal::NewDetached(o);
}

TEST(TerminalView, CellsResolveTheirColoursThroughTheTheme) {
  auto t = detached(20, 4);
  t->Feed("\x1b[1;31mR\x1b[0m\x1b[38;5;208mO\x1b[48;2;1;2;3mB\x1b[0m\x1b[4;7mU\x1b[0m\x1b[38;5;244mG");
  const auto& dark = BuiltinDarkTheme();
  auto r = t->CellAt(0, 0);
  EXPECT_EQ(r.Text, "R");
  EXPECT_TRUE(r.Bold);
  EXPECT_EQ(r.Fg, dark.ANSI[1]);
  EXPECT_EQ(r.Bg, dark.Background);
  EXPECT_EQ(t->CellAt(0, 1).Fg, (Color{255, 135, 0, 255}));
  EXPECT_EQ(t->CellAt(0, 2).Bg, (Color{1, 2, 3, 255}));
  auto u = t->CellAt(0, 3);
  EXPECT_TRUE(u.Underline);
  EXPECT_TRUE(u.Reverse);
  EXPECT_EQ(u.Bg, dark.Foreground);                            // reversed
  EXPECT_EQ(t->CellAt(0, 4).Fg, (Color{128, 128, 128, 255}));  // grey ramp
  // Past the written cells: blank in the theme's colours.
  auto blank = t->CellAt(0, 10);
  EXPECT_EQ(blank.Text, "");
  EXPECT_EQ(blank.Bg, dark.Background);
  // The light theme resolves the same cell with its own palette.
  EXPECT_EQ(t->CellAt(0, 0, false).Fg, BuiltinLightTheme().ANSI[1]);
}

TEST(TerminalView, OSC52WritesAndReadRequestsGoThroughTheHook) {
  TerminalOptions o;
  ClipboardRequestPtr got;
  o.Hooks.ClipboardRead = [&](ClipboardRequestPtr r) { got = std::move(r); };
  auto t = Terminal::NewDetached(o);
  // 100 KB OSC 52 in 4 KiB reads.
  std::string payload(75000, 'q');
  std::string b64 = "\x1b]52;c;" + std::string(100000, 'c') + "\a";
  (void)payload;
  for (std::size_t i = 0; i < b64.size(); i += 4096) t->Feed(std::string_view(b64).substr(i, 4096));
  t->Poll();
  EXPECT_EQ(t->LastClipboardWrite().size(), 75000u);
  t->Feed("\x1b]52;c;?\x1b\\");
  t->Poll();
  ASSERT_TRUE(got);
  EXPECT_FALSE(got->Primary);
  got->Deny();
  got->Allow();  // only the first answer counts
  EXPECT_EQ(t->TakeOutput(), "\x1b]52;c;\x1b\\");
  // Without a hook the request is denied at once.
  auto t2 = detached();
  t2->Feed("\x1b]52;p;?\a");
  t2->Poll();
  EXPECT_EQ(t2->TakeOutput(), "\x1b]52;c;\x1b\\");
}

TEST(TerminalView, SearchReportsToTheHook) {
  std::vector<std::tuple<std::string, int, int>> seen;
  TerminalOptions o;
  o.Cols = 30;
  o.Rows = 5;
  o.Hooks.Search = [&](const std::string& text, int total, int sel, bool) { seen.emplace_back(text, total, sel); };
  auto t = Terminal::NewDetached(o);
  for (int i = 0; i < 20; i++) t->Feed("line " + std::to_string(i) + " Error error\r\n");
  auto st = t->Search("error");
  EXPECT_EQ(st.Total, 40);
  EXPECT_EQ(t->SearchNext().Selected, 1);  // wraps
  EXPECT_GT(t->ScrollOffset(), 0);         // the match in the scrollback was brought into view
  EXPECT_EQ(t->SearchPrev().Selected, 40);
  EXPECT_EQ(seen,
            (std::vector<std::tuple<std::string, int, int>>{{"error", 40, 40}, {"error", 40, 1}, {"error", 40, 40}}));
  t->ClearSearch();
  EXPECT_EQ(seen.back(), (std::tuple<std::string, int, int>{"", 0, 0}));
}

TEST(TerminalView, PasteAndTypedTextGoToTheShellAndScrollToTheBottom) {
  auto t = detached(10, 3);
  for (int i = 0; i < 10; i++) t->Feed("n" + std::to_string(i) + "\r\n");
  t->ScrollBy(4);
  EXPECT_EQ(t->ScrollOffset(), 4);
  t->PasteText("ls\nrm x\U0001F680\U0002000B\r\n");
  EXPECT_EQ(t->TakeOutput(), "ls\rrm x\U0001F680\U0002000B\r");
  EXPECT_EQ(t->ScrollOffset(), 0);
  t->ScrollBy(2);
  t->HandleText("x");
  EXPECT_EQ(t->TakeOutput(), "x");
  EXPECT_EQ(t->ScrollOffset(), 0);
}

TEST(TerminalView, KeysBecomeBytesAndZoomGoesToTheHook) {
  std::vector<std::pair<int, bool>> zooms;
  TerminalOptions o;
  o.Hooks.Zoom = [&](int steps, bool reset) {
    zooms.emplace_back(steps, reset);
    return true;
  };
  auto t = Terminal::NewDetached(o);
  t->HandleKey({SDL_SCANCODE_UP});
  t->HandleKey({SDL_SCANCODE_C, true});
  t->HandleKey({SDL_SCANCODE_RETURN});
  t->HandleKey({SDL_SCANCODE_F5});
  t->HandleText("你好");
  EXPECT_EQ(t->TakeOutput(), "\x1b[A\x03\r\x1b[15~你好");
  t->Feed("\x1b[?1h");  // application cursor keys
  t->HandleKey({SDL_SCANCODE_UP});
  EXPECT_EQ(t->TakeOutput(), "\x1bOA");
  t->HandleKey({SDL_SCANCODE_EQUALS, true});
  t->HandleKey({SDL_SCANCODE_MINUS, true});
  t->HandleKey({SDL_SCANCODE_0, true});
  EXPECT_EQ(zooms, (std::vector<std::pair<int, bool>>{{1, false}, {-1, false}, {0, true}}));
  EXPECT_FLOAT_EQ(t->EffectiveFontSize(), 12.5f);  // the hook handled it
  auto own = detached();
  own->HandleKey({SDL_SCANCODE_EQUALS, true});
  EXPECT_FLOAT_EQ(own->EffectiveFontSize(), 13.5f);
  own->SetFont(TerminalFont{});  // a new font cancels the widget's own zoom
  EXPECT_FLOAT_EQ(own->EffectiveFontSize(), 12.5f);
}

// Hands out its bytes in 64 KiB reads, then the end of the stream (or, when
// told to, waits for Close like a live shell).
class StreamSource : public TermSource {
 public:
  StreamSource(std::string data, bool endless) : data_(std::move(data)), endless_(endless) {}
  core::Result<std::size_t> Read(std::span<char> buf) override {
    std::unique_lock l(mu_);
    if (pos_ == data_.size()) {
      cv_.wait(l, [&] { return closed_ || !endless_; });
      return std::size_t(0);
    }
    const std::size_t n = std::min({buf.size(), data_.size() - pos_, std::size_t(64 * 1024)});
    std::copy_n(data_.data() + pos_, n, buf.data());
    pos_ += n;
    cv_.notify_all();
    return n;
  }
  bool WaitDelivered(std::size_t n) {
    std::unique_lock l(mu_);
    return cv_.wait_for(l, std::chrono::seconds(60), [&] { return pos_ >= n; });
  }
  core::Status Write(std::span<const char>) override { return core::Ok(); }
  core::Status Resize(int, int) override { return core::Ok(); }
  core::Status Close() override {
    std::lock_guard l(mu_);
    closed_ = true;
    cv_.notify_all();
    return core::Ok();
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::string data_;
  std::size_t pos_ = 0;
  bool endless_, closed_ = false;
};

// Output is read while earlier output is parsed, with a bounded amount
// waiting: a stalled parser holds the reader back, nothing is lost or
// reordered, the view is exited only once everything is parsed, and Close
// ends a reader that waits for room.
TEST(TerminalView, OutputReadAheadOfTheParserArrivesWholeAndInOrder) {
  for (bool closeEarly : {false, true}) {
    SCOPED_TRACE(closeEarly ? "closed while the reader waits" : "read to the end");
    std::string data;
    const int lines = 400000;  // 3.6 MB
    char line[16];
    for (int i = 0; i < lines; i++) {
      std::snprintf(line, sizeof line, "%07d\r\n", i);
      data += line;
    }
    auto src = std::make_shared<StreamSource>(data, closeEarly);
    std::promise<void> gate;
    std::shared_future<void> opened = gate.get_future().share();
    std::atomic<int> calls{0};
    TerminalOptions o;
    o.Cols = 20;
    o.Rows = 5;
    o.ScrollbackLines = 50;
    o.Source = src;
    o.OnOutput = [&] {
      if (calls++ == 0) opened.wait();  // the parser stalls on its first batch
    };
    auto t = Terminal::Create(o);
    ASSERT_TRUE(t) << t.error().Message();
    auto term = *t;
    // The reader gets about a mebibyte ahead of the stalled parser.
    ASSERT_TRUE(src->WaitDelivered(std::size_t(1) << 20));
    EXPECT_FALSE(term->Exited());
    gate.set_value();
    if (closeEarly) {
      term->Close();
      EXPECT_TRUE(term->Exited());
      continue;
    }
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (!term->Exited() && std::chrono::steady_clock::now() < deadline)
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    ASSERT_TRUE(term->Exited());
    // The scrollback and the screen hold the last lines, in order.
    std::string want;
    for (int i = lines - 50; i < lines; i++) {
      std::snprintf(line, sizeof line, "\n%07d", i);
      want += line;
    }
    std::string text = term->AllText();
    while (!text.empty() && text.back() == '\n') text.pop_back();
    EXPECT_TRUE(text.ends_with(want)) << text;
    term->Close();
  }
}

// Reads of 64 KiB and the parser's slices cut long Chinese output inside
// characters and sequences: the screen shows every character whole. A
// repeat after a lone combining mark (which once made the parser spin for
// good) is shown like any output, and Close returns.
TEST(TerminalView, OutputCutInsideCharactersArrivesWhole) {
  std::string data, line;
  for (int i = 0; i < 30; i++) line += "\xe4\xb8\xad";  // 中
  const int lines = 1500;  // about 140 KB in 64 KiB reads
  for (int i = 0; i < lines; i++) data += "\x1b[3" + std::to_string(i % 8) + "m" + line + "\x1b[m\r\n";
  data += "x\x1b[b\xcc\x81\x1b[b\r\nend";
  auto src = std::make_shared<StreamSource>(data, true);
  TerminalOptions o;
  o.Cols = 80;
  o.Rows = 5;
  o.ScrollbackLines = 2000;
  o.Source = src;
  auto t = Terminal::Create(o);
  ASSERT_TRUE(t) << t.error().Message();
  auto term = *t;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (term->TextSnapshot().find("end") == std::string::npos && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  const std::string text = term->AllText();
  EXPECT_EQ(text.find("\xef\xbf\xbd"), std::string::npos);
  std::string want;
  for (int i = 0; i < lines; i++) want += line + "\n";
  want += "xx\xcc\x81x\xcc\x81\nend";
  EXPECT_EQ(text, want);
  term->Close();
  EXPECT_TRUE(term->Exited());
}

TEST(TerminalTheme, CatalogueAndMinimumContrast) {
  auto mocha = LookupTheme("Catppuccin Mocha");
  ASSERT_TRUE(mocha);
  EXPECT_EQ(mocha->Background, theme::RGB(0x1E1E2E));
  EXPECT_EQ(mocha->ANSI[1], theme::RGB(0xF38BA8));
  for (const char* n : {"Catppuccin Latte", "TokyoNight", "Rose Pine", "iTerm2 Solarized Light"}) {
    EXPECT_TRUE(LookupTheme(n)) << n;
  }
  EXPECT_FALSE(LookupTheme("Tokyo Night"));
  Color bg = theme::RGB(0x1E1E2E), dim = theme::RGB(0x45475A);
  EXPECT_LT(ContrastRatio(dim, bg), 4.8);
  Color fixed = EnsureContrast(dim, bg, 4.8);
  EXPECT_GE(ContrastRatio(fixed, bg), 4.8);
  EXPECT_LT(ContrastRatio(fixed, bg), 5.2);  // no brighter than needed
  EXPECT_EQ(EnsureContrast(dim, bg, 1), dim);
  EXPECT_NEAR(ContrastRatio(Color{0, 0, 0, 255}, Color{255, 255, 255, 255}), 21, 0.01);
}

TEST(LocalShell, RunsInTheDirectoryResizesAndClosesInOrder) {
  auto dir = std::filesystem::temp_directory_path();
  TerminalOptions o;
  o.Shell = "/bin/sh";
  o.ShellArgs = {"sh"};
  o.StartDir = dir.string();
  o.Cols = 40;
  o.Rows = 10;
  std::atomic<int> wakes{0};
  o.OnOutput = [&] { wakes++; };
  auto t = Terminal::Create(o);
  ASSERT_TRUE(t) << t.error().Message();
  auto term = *t;
  term->QueueInput("printf 'cwd=%s\\n' \"$PWD\"; stty size\r");
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  auto waitFor = [&](const std::string& s) {
    while (term->AllText().find(s) == std::string::npos && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return term->AllText().find(s) != std::string::npos;
  };
  EXPECT_TRUE(waitFor("cwd=" + dir.string())) << term->AllText();
  EXPECT_TRUE(waitFor("10 40")) << term->AllText();
  term->Resize(50, 12);
  term->QueueInput("stty size\r");
  EXPECT_TRUE(waitFor("12 50")) << term->AllText();
  // Typed text and keys are queued for the shell as they are handled.
  term->HandleText("echo ty''ped");
  term->HandleKey({SDL_SCANCODE_RETURN});
  EXPECT_TRUE(waitFor("typed")) << term->AllText();
  EXPECT_GT(wakes.load(), 0);
  term->Close();
  EXPECT_TRUE(term->Exited());
}

// An ImGui context standing in for a window, with the frames the shell
// draws: what is noted between two frames is that frame's input.
struct TypingWindow {
  ImGuiContext* ctx = ImGui::CreateContext();
  TypingWindow() {
    ImGuiIO& io = ImGui::GetIO();
    io.IniFilename = nullptr;
    io.DisplaySize = ImVec2(800, 600);
    io.Fonts->AddFontDefault();
    unsigned char* px = nullptr;
    int w = 0, h = 0;
    io.Fonts->GetTexDataAsRGBA32(&px, &w, &h);
  }
  ~TypingWindow() { ImGui::DestroyContext(ctx); }
  void text(const char* s) {
    SDL_Event e{};
    e.type = SDL_TEXTINPUT;
    std::snprintf(e.text.text, sizeof e.text.text, "%s", s);
    Terminal::NoteInputEvent(e);
  }
  void key(SDL_Scancode sc) {
    SDL_Event e{};
    e.type = SDL_KEYDOWN;
    e.key.keysym.scancode = sc;
    Terminal::NoteInputEvent(e);
  }
  // One frame whose end hands the input to `t`.
  void frame(Terminal& t, bool free) {
    ImGui::GetIO().DeltaTime = 1.0f / 60;
    ImGui::NewFrame();
    t.TakeInput(free, true);
    ImGui::Render();
  }
};

// Keys and text of one frame reach the shell's PTY in the order they were
// typed (characters beyond U+FFFF intact), and what a frame held for a
// dialog never arrives later.
TEST(TerminalInput, OneFramesKeysAndTextArriveInTypedOrder) {
  std::filesystem::path out = std::filesystem::temp_directory_path() / ("velmora-typed-" + std::to_string(getpid()));
  std::filesystem::remove(out);
  TerminalOptions o;
  o.Shell = "/bin/sh";
  o.ShellArgs = {"sh", "-c", "stty raw -echo; printf ready; exec cat > '" + out.string() + "'"};
  auto t = Terminal::Create(o);
  ASSERT_TRUE(t) << t.error().Message();
  auto term = *t;
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  // The PTY is raw before anything is typed.
  while (term->AllText().find("ready") == std::string::npos && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  ASSERT_NE(term->AllText().find("ready"), std::string::npos);
  TypingWindow w;
  w.frame(*term, true);
  // A frame held by a dialog: typed, then dropped.
  w.text("held");
  w.key(SDL_SCANCODE_RETURN);
  w.frame(*term, false);
  w.frame(*term, true);
  // One frame holding text, Enter, more text and Enter.
  w.text("seq 1 5");
  w.key(SDL_SCANCODE_RETURN);
  w.text("less /etc/services");
  w.key(SDL_SCANCODE_RETURN);
  w.text("\U0001F680\U0002000B");
  w.frame(*term, true);
  const std::string want = "seq 1 5\rless /etc/services\r\U0001F680\U0002000B";
  std::string got;
  while (std::chrono::steady_clock::now() < deadline) {
    std::ifstream in(out, std::ios::binary);
    got.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    if (got.size() >= want.size()) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_EQ(got, want);
  term->Close();
  std::filesystem::remove(out);
}

TEST(LocalShell, HangUpEndsAShellThatIgnoresIt) {
  platform::LocalPTYOptions o;
  o.Shell = "/bin/sh";
  o.Args = {"sh", "-c", "trap '' HUP; sleep 30"};
  o.Dir = "/nonexistent-dir";
  auto p = platform::LocalPTY::Start(o);
  ASSERT_TRUE(p) << p.error().Message();
  auto start = std::chrono::steady_clock::now();
  ASSERT_TRUE((*p)->Close());
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(10));
  auto st = (*p)->ExitStatus();
  ASSERT_TRUE(st);
  EXPECT_TRUE(WIFSIGNALED(*st));
  EXPECT_FALSE((*p)->Write(std::span<const char>("x", 1)));
  char buf[16];
  auto r = (*p)->Read(buf);
  ASSERT_TRUE(r);
  EXPECT_EQ(*r, 0u);
}

// The shell leads a session of its own whose controlling terminal is the
// terminal, and starts with default signal handling and nothing blocked,
// whatever the program that starts it ignores or blocks; a shell that
// cannot be started is an error, not a tab that ends at once.
TEST(LocalShell, TheShellOwnsASessionOnItsTerminalWithDefaultSignals) {
  struct sigaction ignore {}, oldUsr1 {};
  ignore.sa_handler = SIG_IGN;
  ASSERT_EQ(sigaction(SIGUSR1, &ignore, &oldUsr1), 0);
  sigset_t usr2, oldMask;
  sigemptyset(&usr2);
  sigaddset(&usr2, SIGUSR2);
  ASSERT_EQ(pthread_sigmask(SIG_BLOCK, &usr2, &oldMask), 0);
  platform::LocalPTYOptions o;
  o.Shell = "/bin/sh";
  o.Args = {"sh", "-c",
            "echo pid=$$; echo sid=$(cut -d' ' -f6 /proc/$$/stat); echo tty=$(tty); "
            ": </dev/tty && echo ctty=yes; grep -E '^Sig(Blk|Ign):' /proc/$$/status"};
  auto p = platform::LocalPTY::Start(o);
  pthread_sigmask(SIG_SETMASK, &oldMask, nullptr);
  sigaction(SIGUSR1, &oldUsr1, nullptr);
  ASSERT_TRUE(p) << p.error().Message();
  std::string out;
  char buf[4096];
  for (;;) {
    auto n = (*p)->Read(buf);
    ASSERT_TRUE(n) << n.error().Message();
    if (*n == 0) break;
    out.append(buf, *n);
  }
  const std::string pid = std::to_string((*p)->Pid());
  EXPECT_NE(out.find("pid=" + pid + "\r\n"), std::string::npos) << out;
  EXPECT_NE(out.find("sid=" + pid + "\r\n"), std::string::npos) << out;
  EXPECT_NE(out.find("tty=/dev/pts/"), std::string::npos) << out;
  EXPECT_NE(out.find("ctty=yes"), std::string::npos) << out;
  // Masks of signals 1-64 in hexadecimal. The C library keeps its two
  // signals of its own (32 and 33) to itself; the standard ones are what
  // counts.
  auto mask = [&](const std::string& field) -> std::uint64_t {
    const auto at = out.find(field + ":\t");
    if (at == std::string::npos) return ~std::uint64_t{0};
    return std::stoull(out.substr(at + field.size() + 2, 16), nullptr, 16);
  };
  EXPECT_EQ(mask("SigBlk"), 0u) << out;
  EXPECT_EQ(mask("SigIgn") & 0x7FFFFFFFu, 0u) << out;
  (void)(*p)->Close();

  o.Shell = "/nonexistent/velmora-shell";
  o.Args = {};
  auto missing = platform::LocalPTY::Start(o);
  ASSERT_FALSE(missing);
  EXPECT_NE(missing.error().Message().find("/nonexistent/velmora-shell"), std::string::npos)
      << missing.error().Message();
}

}  // namespace
}  // namespace widgets

namespace widgets {
namespace {

// Every character of the DEC special graphics set (ESC ( 0, as vttest and
// curses' line drawing use it) is drawn: the lines, corners, scan lines and
// control pictures as strokes inside their cell (few faces have the scan
// lines and control pictures), the rest from any text face. The scan lines
// stand one above another, 1 at the top and 9 at the bottom.
TEST(TerminalView, SpecialGraphicsAreDrawnNotBoxes) {
  Screen s(ScreenOptions{.Cols = 40, .Rows = 2});
  std::string all = "\x1b(0";
  for (char c = 0x60; c <= 0x7e; c++) all += c;
  s.Feed(all);
  ImDrawListSharedData shared;
  const std::u32string fromFaces = U"\u25C6\u00B0\u00B1\u2264\u2265\u03C0\u2260\u00A3\u00B7";
  const ImVec2 a(100, 200), b(110, 222);
  std::map<char32_t, std::pair<float, float>> scanY;
  for (int col = 0; col <= 0x7e - 0x60; col++) {
    const std::string text = s.CellAt(0, col).Text;
    std::size_t len = 0;
    const char32_t cp = core::DecodeUTF8At(text, 0, &len);
    SCOPED_TRACE(testing::Message() << "0x" << std::hex << 0x60 + col << " U+" << std::uint32_t(cp));
    ImDrawList dl(&shared);
    dl._ResetForNewFrame();
    dl.PushClipRectFullScreen();
    const bool drawn = DrawCellGeometry(&dl, cp, a, b, IM_COL32_WHITE);
    EXPECT_EQ(drawn, IsCellGeometry(cp));
    if (!drawn) {
      EXPECT_NE(fromFaces.find(cp), std::u32string::npos) << "neither drawn nor a common character";
      continue;
    }
    ASSERT_GT(dl.VtxBuffer.Size, 0);
    float y0 = 1e9f, y1 = -1e9f;
    for (const ImDrawVert& v : dl.VtxBuffer) {
      EXPECT_GE(v.pos.x, a.x - 1);
      EXPECT_LE(v.pos.x, b.x + 1);
      EXPECT_GE(v.pos.y, a.y - 1);
      EXPECT_LE(v.pos.y, b.y + 1);
      y0 = std::min(y0, v.pos.y);
      y1 = std::max(y1, v.pos.y);
    }
    if (cp >= 0x23BA && cp <= 0x23BD) scanY[cp] = {y0, y1};
  }
  ASSERT_EQ(scanY.size(), 4u);
  EXPECT_FLOAT_EQ(scanY[0x23BA].first, a.y);
  EXPECT_FLOAT_EQ(scanY[0x23BD].second, b.y);
  EXPECT_LT(scanY[0x23BA].second, scanY[0x23BB].first + 0.01f);
  EXPECT_LT(scanY[0x23BB].second, scanY[0x23BC].first);
  EXPECT_LT(scanY[0x23BC].second, scanY[0x23BD].first + 0.01f);
}

}  // namespace
}  // namespace widgets
