// Keys against xterm: every key of testdata/xterm/keys.tsv (recorded from
// xterm with real X key presses, see record_keys.py there), alone and with
// Shift, Ctrl and Alt, in the default and the application cursor and keypad
// modes, goes through the view's input path as SDL delivers it (the press,
// the text it types, the release, back to back in one frame) and must send
// xterm's bytes.
#include <SDL.h>
#include <gtest/gtest.h>
#include <imgui.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <map>
#include <sstream>
#include <string>

#include "internal/ui/theme/glyphs.h"
#include "internal/ui/widgets/terminal/terminal.h"

namespace widgets {
namespace {

std::string fixture(const std::string& name) {
  const char* src = std::getenv("VELMORA_SOURCE_DIR");
  std::ifstream f(std::string(src ? src : ".") + "/internal/ui/widgets/terminal/testdata/xterm/" + name);
  std::stringstream ss;
  ss << f.rdbuf();
  return ss.str();
}

std::string unescapeHex(const std::string& s) {
  std::string out;
  for (std::size_t i = 0; i < s.size(); i++) {
    if (s[i] == '\\' && i + 1 < s.size() && s[i + 1] == '\\') {
      out += '\\';
      i++;
    } else if (s[i] == '\\' && i + 3 < s.size() && s[i + 1] == 'x') {
      out += char(std::stoi(s.substr(i + 2, 2), nullptr, 16));
      i += 3;
    } else {
      out += s[i];
    }
  }
  return out;
}

std::string printable(const std::string& s) {
  std::string out;
  char buf[8];
  for (unsigned char c : s) {
    if (c > 0x20 && c < 0x7f) {
      out += char(c);
    } else {
      std::snprintf(buf, sizeof buf, "\\x%02x", c);
      out += buf;
    }
  }
  return out;
}

// A key as X names it: the SDL scan code, the character it types on a US
// keyboard (0: none) and whether that needs Shift.
struct XKey {
  SDL_Scancode sc;
  char ch = 0;
  bool shifted = false;
};

const std::map<std::string, XKey>& xkeys() {
  static const std::map<std::string, XKey> keys = [] {
    std::map<std::string, XKey> m = {
        {"Return", {SDL_SCANCODE_RETURN}},
        {"BackSpace", {SDL_SCANCODE_BACKSPACE}},
        {"Tab", {SDL_SCANCODE_TAB}},
        {"Escape", {SDL_SCANCODE_ESCAPE}},
        {"space", {SDL_SCANCODE_SPACE, ' '}},
        {"Up", {SDL_SCANCODE_UP}},
        {"Down", {SDL_SCANCODE_DOWN}},
        {"Left", {SDL_SCANCODE_LEFT}},
        {"Right", {SDL_SCANCODE_RIGHT}},
        {"Home", {SDL_SCANCODE_HOME}},
        {"End", {SDL_SCANCODE_END}},
        {"Insert", {SDL_SCANCODE_INSERT}},
        {"Delete", {SDL_SCANCODE_DELETE}},
        {"Prior", {SDL_SCANCODE_PAGEUP}},
        {"Next", {SDL_SCANCODE_PAGEDOWN}},
        {"bracketleft", {SDL_SCANCODE_LEFTBRACKET, '['}},
        {"backslash", {SDL_SCANCODE_BACKSLASH, '\\'}},
        {"bracketright", {SDL_SCANCODE_RIGHTBRACKET, ']'}},
        {"slash", {SDL_SCANCODE_SLASH, '/'}},
        {"grave", {SDL_SCANCODE_GRAVE, '`'}},
        {"period", {SDL_SCANCODE_PERIOD, '.'}},
        {"minus", {SDL_SCANCODE_MINUS, '-'}},
        {"underscore", {SDL_SCANCODE_MINUS, '_', true}},
        {"asciicircum", {SDL_SCANCODE_6, '^', true}},
        {"at", {SDL_SCANCODE_2, '@', true}},
        {"question", {SDL_SCANCODE_SLASH, '?', true}},
        // The keypad as X names its keys with NumLock off; with it on they
        // type what the second name says.
        {"KP_Home", {SDL_SCANCODE_KP_7, '7'}},
        {"KP_Up", {SDL_SCANCODE_KP_8, '8'}},
        {"KP_Prior", {SDL_SCANCODE_KP_9, '9'}},
        {"KP_Left", {SDL_SCANCODE_KP_4, '4'}},
        {"KP_Begin", {SDL_SCANCODE_KP_5, '5'}},
        {"KP_Right", {SDL_SCANCODE_KP_6, '6'}},
        {"KP_End", {SDL_SCANCODE_KP_1, '1'}},
        {"KP_Down", {SDL_SCANCODE_KP_2, '2'}},
        {"KP_Next", {SDL_SCANCODE_KP_3, '3'}},
        {"KP_Insert", {SDL_SCANCODE_KP_0, '0'}},
        {"KP_Delete", {SDL_SCANCODE_KP_PERIOD, '.'}},
        {"KP_Enter", {SDL_SCANCODE_KP_ENTER}},
        {"KP_Add", {SDL_SCANCODE_KP_PLUS, '+'}},
        {"KP_Subtract", {SDL_SCANCODE_KP_MINUS, '-'}},
        {"KP_Multiply", {SDL_SCANCODE_KP_MULTIPLY, '*'}},
        {"KP_Divide", {SDL_SCANCODE_KP_DIVIDE, '/'}},
    };
    for (int i = 0; i < 26; i++) {
      m[std::string(1, char('a' + i))] = {SDL_Scancode(SDL_SCANCODE_A + i), char('a' + i)};
      m[std::string(1, char('A' + i))] = {SDL_Scancode(SDL_SCANCODE_A + i), char('A' + i), true};
    }
    for (int i = 0; i < 9; i++) m[std::string(1, char('1' + i))] = {SDL_Scancode(SDL_SCANCODE_1 + i), char('1' + i)};
    for (int i = 0; i < 12; i++) m["F" + std::to_string(i + 1)] = {SDL_Scancode(SDL_SCANCODE_F1 + i)};
    return m;
  }();
  return keys;
}

const std::map<char, char>& unshifted() {
  static const std::map<char, char> m = {{'_', '-'}, {'^', '6'}, {'@', '2'}, {'?', '/'}};
  return m;
}

// What SDL delivers for one press of `name` (xdotool's spelling): the key
// down, the text it types (X types none under Ctrl for the keys here), the
// key up.
struct Press {
  SDL_Event down{}, text{}, up{};
  bool typed = false;
};

bool pressOf(const std::string& spec, Press& p) {
  std::string name = spec;
  Uint16 mod = KMOD_NONE;
  if (name.starts_with("numlock:")) {
    mod |= KMOD_NUM;
    name = name.substr(8);
  }
  for (std::size_t at; (at = name.find('+')) != std::string::npos && at > 0;) {
    const std::string m = name.substr(0, at);
    name = name.substr(at + 1);
    if (m == "ctrl") mod |= KMOD_LCTRL;
    if (m == "shift") mod |= KMOD_LSHIFT;
    if (m == "alt") mod |= KMOD_LALT;
  }
  auto it = xkeys().find(name);
  if (it == xkeys().end()) return false;
  const XKey& k = it->second;
  if (k.shifted) mod |= KMOD_LSHIFT;
  const bool keypadDigit = k.sc >= SDL_SCANCODE_KP_1 && k.sc <= SDL_SCANCODE_KP_PERIOD;
  p.down.type = SDL_KEYDOWN;
  p.down.key.state = SDL_PRESSED;
  p.down.key.keysym.scancode = k.sc;
  p.down.key.keysym.mod = mod;
  char base = k.ch;
  if (k.shifted && unshifted().count(k.ch)) base = unshifted().at(k.ch);
  if (k.shifted && k.ch >= 'A' && k.ch <= 'Z') base = char(k.ch - 'A' + 'a');
  p.down.key.keysym.sym = k.ch != 0 ? SDL_Keycode(base) : SDL_SCANCODE_TO_KEYCODE(k.sc);
  p.up = p.down;
  p.up.type = SDL_KEYUP;
  p.up.key.state = SDL_RELEASED;
  char typed = k.ch;
  if (keypadDigit && (mod & KMOD_NUM) == 0) typed = 0;
  if ((mod & KMOD_CTRL) != 0) typed = 0;
  if (typed != 0) {
    p.typed = true;
    p.text.type = SDL_TEXTINPUT;
    p.text.text.text[0] = typed;
  }
  return true;
}

// An ImGui context standing in for the window whose frames hand the input
// to the terminal.
struct Window {
  ImGuiContext* ctx = ImGui::CreateContext();
  Window() {
    ImGuiIO& io = ImGui::GetIO();
    io.IniFilename = nullptr;
    io.DisplaySize = ImVec2(800, 600);
    io.Fonts->AddFontDefault();
    unsigned char* px = nullptr;
    int w = 0, h = 0;
    io.Fonts->GetTexDataAsRGBA32(&px, &w, &h);
  }
  ~Window() { ImGui::DestroyContext(ctx); }
  void frame(Terminal& t) {
    ImGui::GetIO().DeltaTime = 1.0f / 60;
    ImGui::NewFrame();
    t.TakeInput(true, true);
    ImGui::Render();
  }
};

// Where the view deliberately differs from xterm.
const std::map<std::string, std::string>& differences() {
  static const std::map<std::string, std::string> m = {
      // xterm keeps Alt+Enter for its full-screen toggle; here it is ESC CR.
      {"alt+Return", "\x1b\r"},
      {"ctrl+alt+Return", "\x1b\r"},
  };
  return m;
}

TEST(TerminalKeys, EveryKeySendsWhatXtermSends) {
  const std::map<std::string, std::string> setModes = {
      {"normal", ""}, {"appcursor", "\x1b[?1h"}, {"appkeypad", "\x1b="}, {"appboth", "\x1b[?1h\x1b="}};
  std::map<std::string, std::shared_ptr<Terminal>> terms;
  Window w;
  std::istringstream table(fixture("keys.tsv"));
  std::string line;
  int checked = 0;
  while (std::getline(table, line)) {
    if (line.empty() || line[0] == '#') continue;
    const auto t1 = line.find('\t'), t2 = line.find('\t', t1 + 1);
    ASSERT_NE(t2, std::string::npos) << line;
    const std::string mode = line.substr(0, t1), key = line.substr(t1 + 1, t2 - t1 - 1);
    std::string want = unescapeHex(line.substr(t2 + 1));
    if (auto d = differences().find(key); d != differences().end()) want = d->second;
    auto& term = terms[mode];
    if (!term) {
      term = Terminal::NewDetached({});
      term->Feed(setModes.at(mode));
      ASSERT_EQ(term->TakeOutput(), "");
    }
    Press p;
    ASSERT_TRUE(pressOf(key, p)) << "no SDL key for " << key;
    Terminal::NoteInputEvent(p.down);
    if (p.typed) Terminal::NoteInputEvent(p.text);
    Terminal::NoteInputEvent(p.up);
    w.frame(*term);
    EXPECT_EQ(printable(term->TakeOutput()), printable(want)) << mode << " " << key;
    checked++;
  }
  EXPECT_GT(checked, 800) << "the recorded table is missing";
}

// The same presses as fast as a macro tool sends them: many keys, each
// pressed and released back to back, all within one frame.
TEST(TerminalKeys, KeysTappedWithinOneFrameAllArrive) {
  auto term = Terminal::NewDetached({});
  Window w;
  std::string want;
  for (const char* spec : {"Up", "Escape", "F5", "KP_Home", "alt+b", "ctrl+Left", "numlock:KP_End", "BackSpace"}) {
    Press p;
    ASSERT_TRUE(pressOf(spec, p));
    Terminal::NoteInputEvent(p.down);
    if (p.typed) Terminal::NoteInputEvent(p.text);
    Terminal::NoteInputEvent(p.up);
  }
  w.frame(*term);
  EXPECT_EQ(printable(term->TakeOutput()), printable("\x1b[A\x1b\x1b[15~\x1b[H\x1b" "b\x1b[1;5D1\x7f"));
}

// On layouts where the right Alt is AltGr it types characters: those are
// sent as typed, with no ESC before them.
TEST(TerminalKeys, AltGrTypesItsCharacter) {
  auto term = Terminal::NewDetached({});
  Window w;
  SDL_Event down{};
  down.type = SDL_KEYDOWN;
  down.key.keysym.scancode = SDL_SCANCODE_Q;
  down.key.keysym.sym = SDLK_q;
  down.key.keysym.mod = KMOD_RALT;
  SDL_Event text{};
  text.type = SDL_TEXTINPUT;
  std::snprintf(text.text.text, sizeof text.text.text, "@");
  Terminal::NoteInputEvent(down);
  Terminal::NoteInputEvent(text);
  w.frame(*term);
  EXPECT_EQ(term->TakeOutput(), "@");
}

}  // namespace
}  // namespace widgets

namespace widgets {
namespace {

// The view hands the pointer to an application that asked for it (vim's
// mouse=a, tmux, mc): presses, releases and wheel steps become reports,
// Shift keeps the click for the local selection.
TEST(TerminalMouse, TheViewReportsClicksAndWheelUnlessShiftIsHeld) {
  TerminalOptions o;
  o.PadX = o.PadY = 0;
  auto term = Terminal::NewDetached(o);
  term->Feed("\x1b[?1002h\x1b[?1006h");
  Window w;
  bool hovered = false;
  auto frame = [&] {
    ImGui::GetIO().DeltaTime = 1.0f / 60;
    ImGui::NewFrame();
    ImGui::SetNextWindowPos(ImVec2(0, 0));
    ImGui::SetNextWindowSize(ImVec2(800, 600));
    ImGui::PushStyleVar(ImGuiStyleVar_WindowPadding, ImVec2(0, 0));
    ImGui::Begin("term", nullptr, ImGuiWindowFlags_NoDecoration | ImGuiWindowFlags_NoMove);
    ImGui::PopStyleVar();
    RenderArgs ra;
    ra.Min = ImVec2(0, 0);
    ra.Max = ImVec2(800, 600);
    auto res = term->Render(ra);
    hovered = res.Hovered;
    ImGui::End();
    ImGui::Render();
    ImGui::GetIO().MouseWheel = 0;
  };
  ImGuiIO& io = ImGui::GetIO();
  io.MousePos = ImVec2(2, 2);
  frame();
  frame();
  ASSERT_TRUE(hovered);
  io.MouseDown[0] = true;
  frame();
  io.MouseDown[0] = false;
  frame();
  io.MouseWheel = -1;
  frame();
  io.MouseDown[1] = true;  // right
  frame();
  io.MouseDown[1] = false;
  frame();
  EXPECT_EQ(printable(term->TakeOutput()), printable("\x1b[<0;1;1M\x1b[<0;1;1m\x1b[<65;1;1M\x1b[<2;1;1M\x1b[<2;1;1m"));
  // A drag with Shift selects here and reports nothing.
  term->Feed("abcdefghijklmnopqrstuvwxyz");
  io.KeyShift = true;
  io.MouseDown[0] = true;
  frame();
  io.MousePos = ImVec2(300, 2);
  frame();
  io.MouseDown[0] = false;
  frame();
  io.KeyShift = false;
  frame();
  EXPECT_EQ(term->TakeOutput(), "");
  EXPECT_EQ(term->SelectionText(), "abcdefghijklmnopqrstuvwxyz");
  // Without the mode the wheel scrolls and nothing is sent.
  term->Feed("\x1b[?1002l");
  io.MouseWheel = 1;
  frame();
  EXPECT_EQ(term->TakeOutput(), "");
}

}  // namespace
}  // namespace widgets

namespace widgets {
namespace {

// Accents written as combining marks (NFD file names, Vietnamese stacks,
// Thai vowel signs) stay with their base: drawn over it (asked of the font
// atlas when it lacks them) and copied with it.
TEST(TerminalMarks, CombiningMarksAreDrawnAndCopied) {
  TerminalOptions o;
  o.Cols = 40;
  auto term = Terminal::NewDetached(o);
  const std::string text = "cafe\u0301 nai\u0308ve Vie\u0323\u0302t \u0e01\u0e34";
  term->Feed(text);
  EXPECT_EQ(term->TextSnapshot(), text);
  term->Select(0, 0, 0, 39);
  EXPECT_EQ(term->SelectionText(), text);
  EXPECT_EQ(term->CellAt(0, 3).Text, "e\u0301");
  Window w;
  ImGui::GetIO().DeltaTime = 1.0f / 60;
  ImGui::NewFrame();
  ImGui::Begin("marks");
  RenderArgs ra;
  ra.Min = ImVec2(0, 0);
  ra.Max = ImVec2(600, 200);
  term->Render(ra);
  ImGui::End();
  ImGui::Render();
  // The default face has none of them: the atlas is asked for each.
  const auto wanted = theme::GlyphWants::Shared().All();
  for (char32_t mark : {U'\u0301', U'\u0308', U'\u0323', U'\u0302', U'\u0e34'})
    EXPECT_NE(std::find(wanted.begin(), wanted.end(), mark), wanted.end()) << std::hex << std::uint32_t(mark);
}

}  // namespace
}  // namespace widgets

namespace widgets {
namespace {

TEST(TerminalColours, QueriesAreAnsweredWithTheThemeShown) {
  auto term = Terminal::NewDetached({});
  const Color bg = BuiltinDarkTheme().Background;
  char want[64];
  std::snprintf(want, sizeof want, "\x1b]11;rgb:%02x%02x/%02x%02x/%02x%02x\a", bg.R, bg.R, bg.G, bg.G, bg.B, bg.B);
  term->Feed("\x1b]11;?\a");
  EXPECT_EQ(term->TakeOutput(), want);
  Window w;
  ImGui::GetIO().DeltaTime = 1.0f / 60;
  ImGui::NewFrame();
  ImGui::Begin("light");
  RenderArgs ra;
  ra.Min = ImVec2(0, 0);
  ra.Max = ImVec2(400, 200);
  ra.Dark = false;
  term->Render(ra);
  ImGui::End();
  ImGui::Render();
  const Color lbg = BuiltinLightTheme().Background;
  std::snprintf(want, sizeof want, "\x1b]11;rgb:%02x%02x/%02x%02x/%02x%02x\a", lbg.R, lbg.R, lbg.G, lbg.G, lbg.B,
                lbg.B);
  term->Feed("\x1b]11;?\a");
  EXPECT_EQ(term->TakeOutput(), want);
}

}  // namespace
}  // namespace widgets

namespace widgets {
namespace {

// While output streams (it changed again since a frame that saw it change),
// the rows drawn are refreshed at most every 90 ms and the view asks for the
// frame that shows the rest; output after a quiet frame, or a frame with no
// clock, is drawn at once.
TEST(TerminalStream, StreamingOutputIsDrawnEveryNinetyMilliseconds) {
  TerminalOptions o;
  o.Cols = 20;
  o.Rows = 4;
  o.PadX = o.PadY = 0;
  auto term = Terminal::NewDetached(o);
  Window w;
  // The vertices one frame at `now` draws, and the frame it asks for.
  auto frame = [&](double now, double* redrawAt = nullptr) {
    ImGui::GetIO().DeltaTime = 1.0f / 60;
    ImGui::NewFrame();
    ImGui::Begin("stream");
    ImDrawList* dl = ImGui::GetWindowDrawList();
    const int before = dl->VtxBuffer.Size;
    RenderArgs ra;
    ra.DL = dl;
    ra.Min = ImVec2(0, 0);
    ra.Max = ImVec2(400, 200);
    ra.Now = now;
    const RenderResult res = term->Render(ra);
    const int drawn = dl->VtxBuffer.Size - before;
    ImGui::End();
    ImGui::Render();
    if (redrawAt != nullptr) *redrawAt = res.RedrawAt;
    return drawn;
  };
  term->Feed("ab");
  const int two = frame(1.0);
  term->Feed("cd");
  double redrawAt = 0;
  EXPECT_EQ(frame(1.02, &redrawAt), two) << "the stream's second frame shows the first one's rows";
  EXPECT_NEAR(redrawAt, 1.09, 1e-9);
  const int four = frame(1.1);
  EXPECT_GT(four, two) << "the frame asked for shows the rest";
  EXPECT_EQ(frame(1.12), four);

  term->Feed("ef");
  const int six = frame(1.13);
  EXPECT_GT(six, four) << "output after a quiet frame is drawn at once";
  // A stream's frame after the hold shows everything and asks for the frame
  // of the next refresh (output read until then wakes no frame of its own).
  term->Feed("\r\nxy");
  redrawAt = 0;
  const int eight = frame(1.3, &redrawAt);
  EXPECT_GT(eight, six);
  EXPECT_NEAR(redrawAt, 1.39, 1e-9);
  EXPECT_EQ(frame(1.4), eight) << "no change: the stream is over";
  redrawAt = 0;
  term->Feed("zw");
  EXPECT_GT(frame(1.41, &redrawAt), eight) << "output after a quiet frame is drawn at once";
  EXPECT_TRUE(std::isinf(redrawAt));
  term->Feed("gh");
  EXPECT_GT(frame(0), six) << "a frame with no clock draws everything";
}

}  // namespace
}  // namespace widgets
