// The main window under a window manager, used through the X server as a
// person uses it: resized, maximised and made full screen by the manager,
// typed into and clicked with XTEST input. What is checked is what the X
// server shows and what reached the shell or the store, not widget state.
#include <SDL.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#if defined(VELMORA_HAVE_WORKSPACE)
#include "internal/ui/assistant/assistant.h"
#include "internal/ui/copilot/copilot.h"
#include "internal/ui/workspace/controller.h"
#include "internal/ui/workspace/session.h"
#include "tests/integration/gui_input.h"
#include "tests/integration/gui_shot.h"
#include "tests/integration/gui_xdesk.h"
#include "tests/integration/sftp_support.h"
#include "tests/support/model_services.h"
#include "tests/support/peers.h"
#include "tests/support/tempdir.h"

namespace {

using namespace std::chrono_literals;
using workspace::Controller;

std::pair<int, int> windowSize(guishot::Driver& d) {
  std::pair<int, int> size{0, 0};
  d.OnUI([&](Controller&) {
    if (SDL_Window* w = SDL_GL_GetCurrentWindow()) SDL_GetWindowSize(w, &size.first, &size.second);
  });
  return size;
}

// Waits until the window's size has been the same for half a second and
// `pred` holds for it; the size then.
std::pair<int, int> settledSize(guishot::Driver& d, const std::function<bool(std::pair<int, int>)>& pred) {
  const auto end = std::chrono::steady_clock::now() + 60s;
  std::pair<int, int> last = windowSize(d);
  auto since = std::chrono::steady_clock::now();
  while (std::chrono::steady_clock::now() < end) {
    std::this_thread::sleep_for(100ms);
    const auto now = windowSize(d);
    if (now != last) {
      last = now;
      since = std::chrono::steady_clock::now();
      continue;
    }
    if (pred(now) && std::chrono::steady_clock::now() - since >= 500ms) return now;
  }
  return last;
}

// Whatever the window manager does to the window, the process lives on and
// the screen shows the whole of the next frame, in place: what the X server
// shows equals the program's own picture, top to bottom.
TEST(GuiWindow, ResizedMaximisedAndFullScreenByTheWindowManagerItStaysWholeAndInPlace) {
  if (testsupport::RunCommand("command -v import >/dev/null && command -v xwininfo >/dev/null") != 0)
    GTEST_SKIP() << "ImageMagick's import and xwininfo are not installed; run scripts/setup";
  ASSERT_EQ(xdesk::EnsureWindowManager(), "");
  testsupport::TempDir dir("velmora-gui-resize");
  xdesk::plainShell shell;
  auto run = guishot::RunDesktop(dir.path().string(), 1360, 840, [&](guishot::Driver& d) {
    workspace::SessionTabPtr tab = xdesk::openShell(d, dir.path());
    ASSERT_TRUE(tab && tab->Term);
    unsigned long win = 0;
    for (int i = 0; i < 200 && win == 0; i++, std::this_thread::sleep_for(50ms)) win = xdesk::WindowOf("Velmora");
    ASSERT_NE(win, 0UL) << "the window manager does not show the window";
    const std::string id = std::to_string(win);
    const std::pair<int, int> first = settledSize(d, [](auto) { return true; });

    struct Step {
      std::string name;
      std::string command;
      std::function<bool(std::pair<int, int> before, std::pair<int, int> now)> reached;
    };
    auto exactly = [](int w, int h) {
      return [w, h](std::pair<int, int>, std::pair<int, int> now) { return now == std::pair{w, h}; };
    };
    auto larger = [](std::pair<int, int> before, std::pair<int, int> now) {
      return now.first > before.first && now.second > before.second;
    };
    auto smaller = [](std::pair<int, int> before, std::pair<int, int> now) {
      return now.first < before.first && now.second < before.second;
    };
    const std::vector<Step> steps = {
        {"taller", "xdotool windowsize " + id + " 1360 900", exactly(1360, 900)},
        {"larger", "xdotool windowsize " + id + " 1500 950", exactly(1500, 950)},
        {"largest", "xdotool windowsize " + id + " 1600 1000", exactly(1600, 1000)},
        {"smaller", "xdotool windowsize " + id + " 1000 700", exactly(1000, 700)},
        {"maximised", "wmctrl -i -r " + id + " -b add,maximized_vert,maximized_horz", larger},
        {"restored", "wmctrl -i -r " + id + " -b remove,maximized_vert,maximized_horz", smaller},
        {"full screen", "wmctrl -i -r " + id + " -b add,fullscreen", larger},
        {"windowed", "wmctrl -i -r " + id + " -b remove,fullscreen", smaller},
        {"narrow", "xdotool windowsize " + id + " 820 640", exactly(820, 640)},
        {"back", "xdotool windowsize " + id + " " + std::to_string(first.first) + " " + std::to_string(first.second),
         exactly(first.first, first.second)},
    };
    for (const auto& step : steps) {
      const auto before = windowSize(d);
      ASSERT_EQ(xdesk::X(step.command), 0) << step.name;
      const auto now = settledSize(d, [&](std::pair<int, int> s) { return step.reached(before, s); });
      ASSERT_TRUE(step.reached(before, now)) << step.name << ": the window is " << now.first << "x" << now.second;
      // Something new on the terminal: a frame that changes part of the window.
      d.OnUI([&](Controller&) { tab->Term->Feed("\x1b[H\x1b[2J\x1b[42m" + step.name + "\x1b[0m\r\n"); });
      xdesk::settleFrames(d);
      const guishot::Image screen = xdesk::ScreenOfWindow("Velmora", dir.path() / "screen.png");
      ASSERT_TRUE(screen.ok) << step.name << ": the window could not be read from the X server";
      auto picture = d.Capture("resize-" + std::to_string(&step - steps.data()), 0ms);
      ASSERT_TRUE(picture.ok) << picture.error;
      ASSERT_EQ(screen.w, picture.w) << step.name;
      ASSERT_EQ(screen.h, picture.h) << step.name;
      // Right of the side tray (its load figures change by the second).
      const int x0 = std::min(230, picture.w / 3);
      EXPECT_LT(xdesk::Differing(screen, picture, x0, picture.w), 400)
          << step.name << ": the screen does not show the frame (" << picture.path << ")";
    }
  });
  ASSERT_TRUE(run.ok) << run.error;
}

// The window under the window manager, with the keyboard.
unsigned long shownWindow(guishot::Driver& d) {
  unsigned long win = 0;
  for (int i = 0; i < 200 && win == 0; i++, std::this_thread::sleep_for(50ms)) win = xdesk::WindowOf("Velmora");
  if (win != 0 && !xdesk::Activate(win)) return 0;
  // The window manager names the window active a moment before the X
  // server's keyboard focus reaches it; keys pressed in between reach no
  // window. Wait until the window has been told it has the keyboard.
  if (win != 0 && !d.WaitUI([](Controller&) { return SDL_GetKeyboardFocus() != nullptr; }, 30s)) return 0;
  guiinput::waitFrames(d, 2);
  return win;
}

// The middle of the element the last frame drew under `key`, clicked
// through the X server; false when it was not drawn.
bool clickElement(guishot::Driver& d, unsigned long win, std::string_view key) {
  auto e = d.Element(key);
  if (!e || e->Disabled) {
    ADD_FAILURE() << "no enabled element " << key << " to click";
    return false;
  }
  xdesk::ClickIn(win, int((e->Min.x + e->Max.x) / 2), int((e->Min.y + e->Max.y) / 2));
  return true;
}

std::string readFile(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

// Sets how the X server repeats a held key: after `delayMs`, every
// `intervalMs`; with `was`, what it did before.
bool setKeyRepeat(unsigned delayMs, unsigned intervalMs, std::pair<unsigned, unsigned>* was = nullptr);

// Waits until `p` holds a line ending in a newline (a shell has finished
// writing it).
bool waitForLine(const std::filesystem::path& p, std::chrono::seconds limit = 120s) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < end) {
    const std::string s = readFile(p);
    if (!s.empty() && s.back() == '\n') return true;
    std::this_thread::sleep_for(50ms);
  }
  return false;
}

// The copilot's side panel at 1360 px, with real key presses and clicks: it
// shows the conversation it holds, and whatever has the keyboard after a
// click is what gets the keys: nothing typed into the panel runs in the
// terminal.
TEST(GuiWindow, TheCopilotPanelShowsItsConversationAndKeepsItsKeys) {
  ASSERT_EQ(xdesk::EnsureWindowManager(), "");
  testsupport::SshdPeer peer;
  sftptest::RemoteDir remote;
  testsupport::ModelServiceFake fake(testsupport::ModelProtocol::OpenAI);
  testsupport::TempDir data("velmora-gui-window-wing");
  auto run = guishot::RunDesktop((data.path() / "data").string(), 1360, 840, [&](guishot::Driver& d) {
    workspace::SessionTabPtr tab = guiinput::connectTab(d, peer);
    ASSERT_TRUE(tab);
    d.OnUI([&](Controller& c) {
      provider::ProviderProfile profile;
      profile.ID = "fake";
      profile.Name = "fake";
      profile.Kind = std::string(provider::kKindOpenAICompatible);
      profile.BaseURL = fake.BaseURL();
      profile.Model = "m1";
      profile.Enabled = true;
      workspace::assistantState(c).activeProfile = [profile] { return std::optional(profile); };
      c.StageMode = 0;
    });
    const unsigned long win = shownWindow(d);
    ASSERT_NE(win, 0UL) << "the window manager does not show the window";
    auto replied = [&](std::size_t requests) {
      return d.WaitUI(
          [&](Controller& c) {
            return fake.RequestCount() >= requests && !workspace::copilotState(c).AICopilot.Streaming;
          },
          60s);
    };
    auto terminalMiddle = [&] {
      auto t = d.Element("ai-copilot-wing");
      return std::pair{t ? int(t->Min.x) / 2 + 120 : 500, 500};
    };

    // Opened by its shortcut, the panel's input has the keyboard.
    xdesk::Key("ctrl+shift+a");
    if (!guiinput::waitElement(d, "ai-copilot-input", 30s)) {
      bool open = false, keyboard = false;
      d.OnUI([&](Controller& c) {
        open = c.AICopilotOpen;
        keyboard = SDL_GetKeyboardFocus() != nullptr;
      });
      const auto input = d.Element("ai-copilot-input");
      FAIL() << "no side panel at 1360 px (panel open: " << open << ", its input drawn: " << bool(input)
             << ", disabled: " << (input && input->Disabled) << ", window has the keyboard: " << keyboard << ")";
    }
    xdesk::Type("touch " + (remote / "leak-opened"));
    xdesk::Key("Return");
    ASSERT_TRUE(replied(1)) << "the model service never got the prompt";
    xdesk::settleFrames(d);
    // The conversation is on the screen: the prompt's bubble and the reply.
    theme::Palette pal;
    d.OnUI([&](Controller& c) { pal = c.workspacePalette(c.isDark()); });
    auto conv = d.Element("ai-conversation");
    ASSERT_TRUE(conv);
    std::filesystem::create_directories(guishot::ShotDir());
    const auto shot = guishot::ShotDir() / "wing-screen.png";
    const guishot::Image screen = xdesk::ScreenOfWindow("Velmora", shot);
    ASSERT_TRUE(screen.ok);
    // Bubbles and their text cover the panel's background where the
    // conversation is drawn.
    const int area = int(conv->Max.x - conv->Min.x) * int(conv->Max.y - conv->Min.y);
    const int background =
        screen.CountNear(int(conv->Min.x), int(conv->Min.y), int(conv->Max.x), int(conv->Max.y), pal.SubSheet, 3);
    EXPECT_GT(area - background, 3000) << "the screen shows no conversation in the panel (" << shot.string() << ")";

    // A click on the terminal gives it the keys; a click into the panel's
    // input takes them back, and Enter there sends.
    const auto [tx, ty] = terminalMiddle();
    xdesk::ClickIn(win, tx, ty);
    xdesk::Type("touch " + (remote / "typed-between") + "\n");
    ASSERT_TRUE(guiinput::waitForFile(remote / "typed-between")) << "typing never reached the shell";
    ASSERT_TRUE(clickElement(d, win, "ai-copilot-input"));
    xdesk::Type("touch " + (remote / "leak-clicked"));
    xdesk::Key("Return");
    ASSERT_TRUE(replied(2)) << "the prompt typed after a click did not reach the model";
    // The shell runs what it gets in order: once this file is there, any
    // leaked line before it would have run too.
    xdesk::ClickIn(win, tx, ty);
    xdesk::Type("touch " + (remote / "typed-last") + "\n");
    ASSERT_TRUE(guiinput::waitForFile(remote / "typed-last")) << "typing after the panel never reached the shell";
    std::vector<std::string> leaked;
    for (const auto& e : std::filesystem::directory_iterator(remote.path()))
      if (e.path().filename().string().starts_with("leak")) leaked.push_back(e.path().filename().string());
    EXPECT_EQ(leaked, std::vector<std::string>{}) << "a prompt typed into the panel ran on the server";
  });
  ASSERT_TRUE(run.ok) << run.error;
}

// Typing as fast as a person or a paste tool does: every character reaches
// the shell once, in order; a click between fields moves the typing there
// at once.
TEST(GuiWindow, FastTypingLosesNothingAndFollowsClicks) {
  ASSERT_EQ(xdesk::EnsureWindowManager(), "");
  testsupport::TempDir dir("velmora-gui-window-typing");
  xdesk::plainShell shell;
  auto run = guishot::RunDesktop((dir.path() / "data").string(), 1360, 840, [&](guishot::Driver& d) {
    workspace::SessionTabPtr tab = xdesk::openShell(d, dir.path());
    ASSERT_TRUE(tab && tab->Term);
    const unsigned long win = shownWindow(d);
    ASSERT_NE(win, 0UL);
    // 2,000 characters with every key of the main block, at 1 ms a key.
    std::string line;
    const std::string keys = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789-=[];,./";
    for (int i = 0; line.size() < 2000; i++) line += keys[(i * 7) % keys.size()];
    const auto proof = dir.path() / "typed.txt";
    xdesk::Type("printf '%s\\n' '" + line + "' > " + proof.string() + "\n", 1);
    ASSERT_TRUE(waitForLine(proof)) << "the typed line never ran; the terminal shows:\n" << tab->Term->TextSnapshot();
    EXPECT_EQ(readFile(proof), line + "\n");

    // The host editor: a long name typed quickly, then each field clicked
    // and typed into while keys may still be queued.
    xdesk::Key("ctrl+n");
    ASSERT_TRUE(guiinput::waitElement(d, "hf-name", 30s));
    std::string name;
    for (int i = 0; name.size() < 300; i++) name += keys[(i * 11) % 62];
    ASSERT_TRUE(clickElement(d, win, "hf-name"));
    xdesk::Type(name, 2);
    ASSERT_TRUE(clickElement(d, win, "hf-host"));
    xdesk::Type("10.9.8.7", 2);
    ASSERT_TRUE(clickElement(d, win, "hf-port"));
    xdesk::Key("ctrl+a");
    xdesk::Type("2222", 2);
    ASSERT_TRUE(clickElement(d, win, "hf-user"));
    xdesk::Key("ctrl+a");
    xdesk::Type("deploy", 2);
    ASSERT_TRUE(clickElement(d, win, "hf-save"));
    // What reached the store.
    std::optional<core::Connection> saved;
    const auto until = std::chrono::steady_clock::now() + 60s;
    while (!saved && std::chrono::steady_clock::now() < until) {
      std::this_thread::sleep_for(100ms);
      storage::Store* store = nullptr;
      d.OnUI([&](Controller& c) { store = c.Store.get(); });
      auto all = store->ListConnections(core::Context::Background());
      if (all && !all->empty()) saved = all->front();
    }
    ASSERT_TRUE(saved) << "the host was never saved";
    EXPECT_EQ(saved->Name, name);
    EXPECT_EQ(saved->Host, "10.9.8.7");
    EXPECT_EQ(saved->Port, 2222);
    EXPECT_EQ(saved->Username, "deploy");
  });
  ASSERT_TRUE(run.ok) << run.error;
}

// Shortcuts held down through the X server: a key held for less than the
// keyboard's repeat delay acts once however many frames it spans, and a key
// held past it repeats as the keyboard repeats it. Holding Ctrl+K opens and
// closes the palette again and again; holding Ctrl+J opens the snippet
// drawer once and leaves it open.
TEST(GuiWindow, HeldShortcutsRepeatAsTheKeyboardRepeats) {
  ASSERT_EQ(xdesk::EnsureWindowManager(), "");
  testsupport::TempDir dir("velmora-gui-window-held");
  auto run = guishot::RunDesktop((dir.path() / "data").string(), 1360, 840, [&](guishot::Driver& d) {
    const unsigned long win = shownWindow(d);
    ASSERT_NE(win, 0UL);
    // Two seconds before the keyboard repeats a held key, then 25 a second:
    // far from the half a second a key is held below, on a busy machine too.
    std::pair<unsigned, unsigned> was{660, 40};
    ASSERT_TRUE(setKeyRepeat(2000, 40, &was)) << "the X server did not take the repeat rate";
    struct restore {
      std::pair<unsigned, unsigned> rate;
      ~restore() { setKeyRepeat(rate.first, rate.second); }
    } restoreRate{was};
    // Holds `chord` for `secs` (one xdotool, so its own sleep times the
    // hold) while the drawn frames are watched for `key`; the times it came
    // and went, and whether it is drawn at the end.
    struct watched {
      int changes = 0;
      bool shown = false;
    };
    auto hold = [&](const std::string& chord, double secs, std::string_view key) {
      watched w;
      w.shown = bool(d.Element(key));
      std::thread keys([&] {
        xdesk::X("xdotool keydown " + chord + " sleep " + std::to_string(secs) + " keyup " + chord);
      });
      const auto until = std::chrono::steady_clock::now() + std::chrono::duration<double>(secs) + 60s;
      std::atomic<bool> done = false;
      std::thread watcher([&] {
        while (!done && std::chrono::steady_clock::now() < until) {
          const bool now = bool(d.Element(key));
          if (now != w.shown) w.changes++, w.shown = now;
          std::this_thread::sleep_for(2ms);
        }
      });
      keys.join();
      xdesk::settleFrames(d);
      done = true;
      watcher.join();
      w.shown = bool(d.Element(key));
      return w;
    };
    const watched brief = hold("ctrl+k", 0.5, "ws-cp-in");
    EXPECT_EQ(brief.changes, 1) << "Ctrl+K held for half a second did not open the palette once";
    EXPECT_TRUE(brief.shown);
    xdesk::Key("Escape");
    ASSERT_TRUE(d.WaitUI([](Controller& c) { return !c.CmdPaletteOpen; }, 30s));
    xdesk::settleFrames(d);
    const watched held = hold("ctrl+k", 3.5, "ws-cp-in");
    EXPECT_GE(held.changes, 4) << "holding Ctrl+K past the repeat delay did not open and close the palette again";
    const watched drawer = hold("ctrl+j", 3.5, "snippets-close");
    EXPECT_EQ(drawer.changes, 1) << "holding Ctrl+J opened and closed the snippet drawer again";
    EXPECT_TRUE(drawer.shown);
  });
  ASSERT_TRUE(run.ok) << run.error;
}

// Tab in a terminal belongs to the shell: it never moves the keyboard to a
// field of the window.
TEST(GuiWindow, TabInTheTerminalReachesTheShell) {
  ASSERT_EQ(xdesk::EnsureWindowManager(), "");
  testsupport::TempDir dir("velmora-gui-window-tab");
  xdesk::plainShell shell;
  auto run = guishot::RunDesktop((dir.path() / "data").string(), 1360, 840, [&](guishot::Driver& d) {
    workspace::SessionTabPtr tab = xdesk::openShell(d, dir.path());
    ASSERT_TRUE(tab && tab->Term);
    const unsigned long win = shownWindow(d);
    ASSERT_NE(win, 0UL);
    const auto proof = dir.path() / "tab.txt";
    // The plain shell edits no line: a Tab it gets is a character of the line.
    xdesk::Type("printf '%s\\n' \"a");
    xdesk::Key("Tab");
    xdesk::Type("b\" > " + proof.string() + "\n");
    ASSERT_TRUE(waitForLine(proof)) << "the line never ran; the terminal shows:\n" << tab->Term->TextSnapshot();
    EXPECT_EQ(readFile(proof), "a\tb\n");
    // Shift+Tab goes to the shell too (xterm's back-tab, which this shell
    // does not know: the line is cleared by the terminal's kill key).
    xdesk::Key("shift+Tab");
    xdesk::Key("ctrl+u");
    xdesk::Type("echo after >> " + proof.string() + "\n");
    ASSERT_TRUE(d.WaitUI([&](Controller&) { return readFile(proof).ends_with("after\n"); }, 60s))
        << "typing after Shift+Tab did not reach the shell: " << readFile(proof);
  });
  ASSERT_TRUE(run.ok) << run.error;
}

// A Chinese input method as most of this product's users have it (fcitx5's
// pinyin): the composition is drawn at the terminal's cursor and never sent
// to the shell, its commit reaches the shell exactly once, and a
// composition left pending when the keyboard moves to another tab stays
// with the tab it was typed in instead of landing in the other shell.
TEST(GuiWindow, ChineseInputComposesAtTheCursorAndStaysWithItsTab) {
  xdesk::plainShell shell;
  // One input method on one bus for the whole test: the D-Bus library keeps
  // the first session bus address a process uses, so every window of this
  // process reaches that bus.
  xdesk::InputMethod im;
  ASSERT_EQ(im.Error(), "");
  // A window whose input context SDL could not make (see On) is started
  // again, a few times at most.
  bool noContext = true;
  std::string state;
  for (int attempt = 0; attempt < 4 && noContext; attempt++) {
    noContext = false;
    testsupport::TempDir dir("velmora-gui-window-im");
    auto run = guishot::RunDesktop((dir.path() / "data").string(), 1360, 840, [&](guishot::Driver& d) {
      workspace::SessionTabPtr a = xdesk::openShell(d, dir.path());
      workspace::SessionTabPtr b = xdesk::openShell(d, dir.path());
      ASSERT_TRUE(a && a->Term && b && b->Term);
      const unsigned long win = shownWindow(d);
      ASSERT_NE(win, 0UL);
      auto lastLine = [](const workspace::SessionTabPtr& t) {
        std::string all = t->Term->TextSnapshot();
        while (!all.empty() && (all.back() == '\n' || all.back() == ' ')) all.pop_back();
        const auto nl = all.rfind('\n');
        return nl == std::string::npos ? all : all.substr(nl + 1);
      };
      auto waitLineEnds = [&](const workspace::SessionTabPtr& t, const std::string& tail) {
        return d.WaitUI([&](Controller&) { return lastLine(t).ends_with(tail); }, 60s);
      };
      // fcitx5's pinyin reads its dictionaries at the first key it composes,
      // and SDL waits 300 ms for the answer to a key before typing it
      // itself: the engine is warmed up in B first, and B's line cleared.
      if (!im.On()) {
        noContext = true;
        state = im.State();
        return;
      }
      xdesk::Type("ni", 60);
      xdesk::Key("Escape");
      ASSERT_TRUE(im.Off());
      xdesk::Key("ctrl+c");
      xdesk::settleFrames(d);
      // B: a line begun with the input method off.
      xdesk::Type("printf '%s\\n' 'B");
      ASSERT_TRUE(waitLineEnds(b, "'B")) << lastLine(b);
      // A: the same, then pinyin.
      ASSERT_TRUE(clickElement(d, win, "sess-sel-" + a->ID));
      ASSERT_TRUE(d.WaitUI([&](Controller& c) { return c.ActiveSession() == a; }, 30s));
      xdesk::settleFrames(d);
      xdesk::Type("printf '%s\\n' 'A");
      ASSERT_TRUE(waitLineEnds(a, "'A")) << lastLine(a);
      xdesk::settleFrames(d);
      const auto before = xdesk::ScreenOfWindow("Velmora", dir.path() / "before.png");
      ASSERT_TRUE(im.On());
      xdesk::Type("nihao", 60);
      xdesk::settleFrames(d);
      const auto composing = xdesk::ScreenOfWindow("Velmora", dir.path() / "composing.png");
      ASSERT_TRUE(before.ok && composing.ok);
      // Shown on the screen, not sent: the shell's line is as it was.
      EXPECT_GT(xdesk::Differing(before, composing, 230, composing.w), 40) << "the composition is shown nowhere";
      EXPECT_TRUE(lastLine(a).ends_with("'A")) << "the composition reached the shell: " << lastLine(a);
      xdesk::Key("space");
      ASSERT_TRUE(waitLineEnds(a, "'A你好")) << lastLine(a);
      ASSERT_TRUE(im.Off());
      xdesk::Type("' > " + (dir.path() / "a.txt").string() + "\n");
      ASSERT_TRUE(waitForLine(dir.path() / "a.txt"));
      EXPECT_EQ(readFile(dir.path() / "a.txt"), "A你好\n");

      // Pending in A, then a click on B's tab: the composition does not
      // follow the keyboard into B's shell.
      xdesk::Type("printf '%s\\n' 'A");
      ASSERT_TRUE(waitLineEnds(a, "'A")) << lastLine(a);
      ASSERT_TRUE(im.On());
      xdesk::Type("nihao", 60);
      xdesk::settleFrames(d);
      ASSERT_TRUE(clickElement(d, win, "sess-sel-" + b->ID));
      ASSERT_TRUE(d.WaitUI([&](Controller& c) { return c.ActiveSession() == b; }, 30s));
      xdesk::settleFrames(d);
      xdesk::Key("space");
      ASSERT_TRUE(im.Off());
      xdesk::Type("' > " + (dir.path() / "b.txt").string() + "\n");
      ASSERT_TRUE(waitForLine(dir.path() / "b.txt"));
      EXPECT_EQ(readFile(dir.path() / "b.txt").find("你好"), std::string::npos)
          << "a composition typed in another tab landed here: " << readFile(dir.path() / "b.txt");
    });
    ASSERT_TRUE(run.ok) << run.error;
  }
  EXPECT_FALSE(noContext) << "the input method never took Ctrl+Space in the window\n" << state;
}

}  // namespace

// Last: Xlib defines names such as Status and None as macros.
#include <X11/XKBlib.h>
#include <X11/Xlib.h>

namespace {

bool setKeyRepeat(unsigned delayMs, unsigned intervalMs, std::pair<unsigned, unsigned>* was) {
  Display* dpy = XOpenDisplay(nullptr);
  if (dpy == nullptr) return false;
  if (was != nullptr) (void)XkbGetAutoRepeatRate(dpy, XkbUseCoreKbd, &was->first, &was->second);
  const bool ok = XkbSetAutoRepeatRate(dpy, XkbUseCoreKbd, delayMs, intervalMs) != 0;
  XSync(dpy, False);
  XCloseDisplay(dpy);
  return ok;
}

}  // namespace
#endif
