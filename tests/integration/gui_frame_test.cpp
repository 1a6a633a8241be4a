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
#include "tests/integration/gui_xdesk.h"
#include "tests/support/peers.h"
#include "tests/support/tempdir.h"

namespace {

using workspace::Controller;
using xdesk::framesShown;
using xdesk::openShell;
using xdesk::plainShell;
using xdesk::settleFrames;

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
    const guishot::Image screen = xdesk::ScreenOfWindow("Velmora", dir / "screen.png");
    ASSERT_TRUE(screen.ok) << "the window could not be read from the X server";
    // The program's picture now; its capture draws nothing new on the screen.
    auto after = d.Capture("partial-after");
    ASSERT_TRUE(after.ok) << after.error;
    ASSERT_EQ(screen.w, after.w);
    ASSERT_EQ(screen.h, after.h);
    // Right of the side tray (its load figures change by the second).
    const int x0 = 230;
    EXPECT_GT(xdesk::Differing(before, after, x0, after.w), 5000) << "the blocks did not change the picture";
    EXPECT_LT(xdesk::Differing(screen, after, x0, after.w), 200) << "the screen lacks what the frames drew: " << after.path;
  });
  ASSERT_TRUE(run.ok) << run.error;
}

}  // namespace
#endif
