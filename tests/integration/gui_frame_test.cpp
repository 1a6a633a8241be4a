// The wide frame (top bar with the tab strip, side tray) on a real window under
// Xvfb: the hub and three session tabs (connecting, connected, disconnected),
// dark and light, at 1360 px and at 820 px, the narrowest wide layout.
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <sstream>
#include <string>

#include <gtest/gtest.h>

#if defined(VELMORA_HAVE_WORKSPACE)
#include "internal/ui/session/localshell.h"
#include "internal/ui/session/panes.h"
#include "internal/ui/workspace/controller.h"
#include "internal/ui/workspace/session.h"
#include "internal/ui/chrome/topbar.h"
#include "tests/integration/gui_shot.h"
#include "tests/support/peers.h"
#include "tests/support/tempdir.h"

namespace {

using workspace::Controller;

// A remote tab in the given state without a dial behind it.
workspace::SessionTabPtr fakeRemoteTab(const std::string& name, workspace::SessionState state,
                                       const std::string& host) {
  auto t = std::make_shared<workspace::SessionTab>();
  t->ID = "sess_" + name;
  t->Title = name;
  t->State = state;
  t->ConnCfg.ID = "conn_" + name;
  t->ConnCfg.Name = name;
  t->ConnCfg.Host = host;
  t->ConnCfg.Port = 22;
  t->ConnCfg.Username = "ops";
  if (state == workspace::SessionState::Connecting) {
    t->StepText = "正在连接";
    t->ConnectProgress = 0.4f;
  } else {
    t->ErrorMsg = "连接已断开";
  }
  return t;
}

int countNear(const guishot::Image& img, int y0, int y1, theme::Color c) {
  return img.CountNear(0, y0, img.w, y1, c, 12);
}

void shootFrame(int width) {
  testsupport::TempDir dir("velmora-gui-frame");
  const int height = 760;
  auto run = guishot::RunDesktop(dir.path().string(), width, height, [&](guishot::Driver& d) {
    const std::string w = std::to_string(width);
    // The hub, before any session tab exists.
    for (bool dark : {true, false}) {
      theme::Palette pal;
      d.OnUI([&](Controller& c) {
        workspace::SetDarkMode(c, false, dark);
        pal = c.workspacePalette(dark);
      });
      auto hub = d.Capture(std::string("frame-hub-") + (dark ? "dark-" : "light-") + w);
      ASSERT_TRUE(hub.ok) << hub.error;
      EXPECT_EQ(hub.w, width);
      EXPECT_EQ(hub.h, height);
      // The bar sits on the chassis, and nothing there is marked red.
      EXPECT_GT(countNear(hub, 0, 42, pal.Chassis), width * 42 / 3) << hub.path;
      EXPECT_EQ(countNear(hub, 0, 42, pal.Vermilion), 0) << hub.path;
      // The status panel at the bottom of the tray.
      EXPECT_GT(hub.CountNear(0, height - 140, 220, height, pal.Island, 6), 4000) << hub.path;
    }

    // Three tabs: connecting, connected (a local shell) and disconnected.
    bool opened = false;
    d.OnUI([&](Controller& c) {
      c.Sessions.push_back(fakeRemoteTab("db-primary", workspace::SessionState::Connecting, "10.20.0.11"));
      opened = OpenLocalShellTab(c, "") != nullptr;
      c.Sessions.push_back(fakeRemoteTab("edge-cache", workspace::SessionState::Disconnected, "10.20.0.12"));
      c.SwitchActiveTab(2);
    });
    ASSERT_TRUE(opened) << "the local shell tab did not open";
    ASSERT_TRUE(d.WaitUI([](Controller& c) { return c.Sessions.size() == 3 && c.ActiveTabIdx == 2; }));
    for (bool dark : {true, false}) {
      theme::Palette pal;
      d.OnUI([&](Controller& c) {
        workspace::SetDarkMode(c, false, dark);
        pal = c.workspacePalette(dark);
      });
      auto tabs =
          d.Capture(std::string("frame-tabs-") + (dark ? "dark-" : "light-") + w, std::chrono::milliseconds(1200));
      ASSERT_TRUE(tabs.ok) << tabs.error;
      EXPECT_EQ(tabs.w, width);
      EXPECT_EQ(tabs.h, height);
      // The disconnected tab's red dot and the connected tab's green one.
      EXPECT_GT(countNear(tabs, 0, 42, pal.Vermilion), 4) << tabs.path;
      EXPECT_GT(countNear(tabs, 0, 42, pal.Live), 4) << tabs.path;
      // The session sidebar marks the selected row with its red bar.
      EXPECT_GT(tabs.CountNear(0, 42, 30, height, pal.Vermilion, 12), 10) << tabs.path;
    }
  });
  ASSERT_TRUE(run.ok) << run.error;
}

TEST(GuiFrame, WideAndNarrowestWideLayouts) {
  shootFrame(1360);
  shootFrame(820);
}

// Frames put on the screen (read on the UI thread).
std::uint64_t framesShown(guishot::Driver& d) {
  std::uint64_t n = 0;
  d.OnUI([&](Controller&) { n = d.App().FramesPresented(); });
  return n;
}

// While it lives, local shells are a plain POSIX shell: the account's own
// bash start-up files may run tools that wait on locks of their own (a
// version manager's rehash lock left by a killed shell holds every new bash
// for a minute), which has nothing to do with what these tests look at.
class plainShell {
 public:
  plainShell() {
    if (const char* old = std::getenv("SHELL")) saved_ = old;
    ::setenv("SHELL", "/bin/sh", 1);
  }
  ~plainShell() { saved_ ? (void)::setenv("SHELL", saved_->c_str(), 1) : (void)::unsetenv("SHELL"); }

 private:
  std::optional<std::string> saved_;
};

// Waits until half a second passes without a frame; the frames shown then.
std::uint64_t settleFrames(guishot::Driver& d) {
  std::uint64_t last = framesShown(d);
  for (int i = 0; i < 60; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    const std::uint64_t now = framesShown(d);
    if (now == last) break;
    last = now;
  }
  return last;
}

// A local shell tab in `dir`, once its shell has printed something; none
// when it did not open or print.
workspace::SessionTabPtr openShell(guishot::Driver& d, const std::filesystem::path& dir) {
  workspace::SessionTabPtr tab;
  d.OnUI([&](Controller& c) { tab = OpenLocalShellTab(c, dir.string()); });
  if (!tab || !tab->Term || !d.WaitUI([&](Controller&) { return !tab->Term->TextSnapshot().empty(); })) return nullptr;
  return tab;
}

TEST(GuiFrame, ARestingWindowDrawsNothingAndABlinkingCursorOnlyItsChanges) {
  testsupport::TempDir dir("velmora-gui-rest");
  plainShell shell;
  auto run = guishot::RunDesktop(dir.path().string(), 1360, 840, [&](guishot::Driver& d) {
    workspace::SessionTabPtr tab = openShell(d, dir.path());
    ASSERT_TRUE(tab && tab->Term);
    // Whatever the start still shows (the prompt, a toast) settles first.
    // Work posted to the UI thread that changes nothing draws nothing, though
    // the view runs for it. On a busy machine something the start left (a
    // toast running out) may still draw in the window watched, so a frame
    // there only sends the test back to settle again, a few times.
    bool rested = false;
    std::uint64_t drawnAfterPosts = 0;
    for (int attempt = 0; attempt < 5 && !rested; ++attempt) {
      const std::uint64_t last = settleFrames(d);
      for (int i = 0; i < 5; ++i) d.OnUI([](Controller& c) { c.PostUI([] {}); });
      std::this_thread::sleep_for(std::chrono::milliseconds(300));
      drawnAfterPosts = framesShown(d) - last;
      rested = drawnAfterPosts == 0;
    }
    EXPECT_TRUE(rested) << drawnAfterPosts << " frames drawn for posted work that changed nothing";
    // A blinking cursor draws once per change (every 0.6 s), and nothing
    // else: the frames counted are bounded by the changes in the time that
    // actually passed, however slowly the machine ran.
    settleFrames(d);
    const auto began = std::chrono::steady_clock::now();
    const std::uint64_t from = framesShown(d);
    d.OnUI([&](Controller&) { tab->Term->SetCursorBlink(true); });
    EXPECT_TRUE(d.WaitUI([&](Controller&) { return d.App().FramesPresented() >= from + 3; }))
        << "the cursor did not blink";
    std::this_thread::sleep_until(began + std::chrono::seconds(3));
    const std::uint64_t blinked = framesShown(d) - from;
    const auto passed = std::chrono::steady_clock::now() - began;
    const auto changes = static_cast<std::uint64_t>(passed / std::chrono::milliseconds(600));
    EXPECT_LE(blinked, changes + 2) << "in " << std::chrono::duration_cast<std::chrono::milliseconds>(passed).count()
                                    << " ms";
    d.OnUI([&](Controller&) { tab->Term->SetCursorBlink(false); });
  });
  ASSERT_TRUE(run.ok) << run.error;
}

// The window as the X server shows it (read back from the server, not from
// the program's GL buffers); empty when it cannot be read.
guishot::Image screenOfWindow(const std::string& title, const std::filesystem::path& out) {
  guishot::Image img;
  std::string tree;
  if (testsupport::RunCommand("xwininfo -root -tree", &tree) != 0) return img;
  std::istringstream lines(tree);
  int x = -1, y = -1, w = 0, h = 0;
  for (std::string line; std::getline(lines, line);) {
    if (line.find("\"" + title + "\"") == std::string::npos) continue;
    // 0x... "Title": ("class" "class")  WxH+rx+ry  +X+Y: the size, then the place on the screen.
    const auto geo = line.rfind(')');
    if (geo != std::string::npos && std::sscanf(line.c_str() + geo + 1, " %dx%d%*d%*d +%d+%d", &w, &h, &x, &y) == 4)
      break;
    x = y = -1;
  }
  if (x < 0 || w <= 0) return img;
  if (testsupport::RunCommand("import -window root '" + out.string() + "'") != 0) return img;
  guicli::Image root = guicli::LoadPNG(out);
  if (root.w < x + w || root.h < y + h) return img;
  img.w = w;
  img.h = h;
  img.px.resize(std::size_t(w) * h * 4);
  for (int r = 0; r < h; r++)
    std::copy_n(&root.px[(std::size_t(y + r) * root.w + x) * 4], std::size_t(w) * 4, &img.px[std::size_t(r) * w * 4]);
  img.ok = true;
  return img;
}

// Pixels of [x0,x1)×[0,h) that differ between two pictures of one size.
int differing(const guishot::Image& a, const guishot::Image& b, int x0, int x1) {
  int n = 0;
  for (int y = 0; y < std::min(a.h, b.h); y++)
    for (int x = x0; x < std::min({x1, a.w, b.w}); x++) n += !a.Near(x, y, b.At(x, y), 2);
  return n;
}

// A frame that redraws only the terminal puts that part on the screen: what
// the X server shows equals the program's own picture, before and after.
TEST(GuiFrame, AFrameThatChangedOnlyTheTerminalReachesTheScreen) {
  if (testsupport::RunCommand("command -v import >/dev/null && command -v xwininfo >/dev/null") != 0)
    GTEST_SKIP() << "ImageMagick's import and xwininfo are not installed; run scripts/setup";
  testsupport::TempDir dir("velmora-gui-partial");
  plainShell shell;
  auto run = guishot::RunDesktop(dir.path().string(), 1360, 840, [&](guishot::Driver& d) {
    workspace::SessionTabPtr tab = openShell(d, dir.path());
    ASSERT_TRUE(tab && tab->Term);
    auto before = d.Capture("partial-before");
    ASSERT_TRUE(before.ok) << before.error;
    // Blocks on the terminal's screen, each drawn by a frame of its own: red,
    // then narrower green ones in their place (the second frame changes the
    // same commands, within the same rectangle, over the same backdrop).
    for (int round = 0; round < 2; round++) {
      std::string blocks = "\x1b[H\x1b[2J";
      for (int i = 0; i < 6; i++)
        blocks += (round == 0 ? "\x1b[41m" : "\x1b[42m") + std::string(round == 0 ? 40 : 30, ' ') + "\x1b[0m\r\n";
      const std::uint64_t from = framesShown(d);
      d.OnUI([&](Controller&) { tab->Term->Feed(blocks); });
      ASSERT_TRUE(d.WaitUI([&](Controller&) { return d.App().FramesPresented() > from; }));
    }
    settleFrames(d);
    const guishot::Image screen = screenOfWindow("Velmora", dir / "screen.png");
    ASSERT_TRUE(screen.ok) << "the window could not be read from the X server";
    // The program's picture now; its capture draws nothing new on the screen.
    auto after = d.Capture("partial-after");
    ASSERT_TRUE(after.ok) << after.error;
    ASSERT_EQ(screen.w, after.w);
    ASSERT_EQ(screen.h, after.h);
    // Right of the side tray (its load figures change by the second).
    const int x0 = 230;
    EXPECT_GT(differing(before, after, x0, after.w), 5000) << "the blocks did not change the picture";
    EXPECT_LT(differing(screen, after, x0, after.w), 200) << "the screen lacks what the frames drew: " << after.path;
  });
  ASSERT_TRUE(run.ok) << run.error;
}

}  // namespace
#endif
