// A paste of a large clipboard through the real desktop under Xvfb: another
// program (xclip) holds about 10 MB of text in CLIPBOARD, the user presses
// Ctrl+Shift+V in a local shell tab, the multi-line question shows the whole
// count, and "原样粘贴" sends every byte to the shell (checked in the file
// that `cat` wrote). The owner ends its transfer and exits.
#include <gtest/gtest.h>

#if defined(VELMORA_HAVE_WORKSPACE) && __has_include(<imgui.h>) && __has_include(<X11/Xlib.h>)

#include <SDL.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>

#include "internal/ui/session/localshell.h"
#include "tests/integration/gui_input.h"
#include "tests/integration/gui_shot.h"
#include "tests/support/peers.h"
#include "tests/support/tempdir.h"

#include <X11/Xlib.h>

namespace workspace {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

// About 10 MB in 102,000 lines, with characters of several bytes, a tab and
// a run of spaces in every line.
std::string bigText() {
  std::string text;
  for (int i = 0; i < 102000; i++) {
    text += "echo 行 " + std::to_string(i) + "\t   ";
    text.append(88, char('a' + i % 26));
    text += "\n";
  }
  return text;
}

bool waitClipboardOwned() {
  Display* dpy = XOpenDisplay(nullptr);
  if (dpy == nullptr) return false;
  const Atom clip = XInternAtom(dpy, "CLIPBOARD", False);
  bool owned = false;
  for (int i = 0; i < 400 && !owned; i++) {
    owned = XGetSelectionOwner(dpy, clip) != 0;
    if (!owned) std::this_thread::sleep_for(25ms);
  }
  XCloseDisplay(dpy);
  return owned;
}

bool waitExit(testsupport::Process& p, std::chrono::seconds limit) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (p.Running()) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(20ms);
  }
  return true;
}

TEST(GuiPaste, TenMegabytesFromAnotherProgramReachTheShellWhole) {
  if (!fs::exists("/usr/bin/xclip")) GTEST_SKIP() << "xclip is not installed; run scripts/setup";
  testsupport::TempDir dir("velmora-gui-paste");
  const std::string text = bigText();
  ASSERT_GT(text.size(), 10000000u);
  testsupport::WriteFile(dir / "clip.txt", text);
  const fs::path out = dir / "pasted.txt";
  // The user's shell for the tab.
  setenv("SHELL", "/bin/sh", 1);
  auto run = guishot::RunDesktop((dir.path() / "data").string(), 1360, 840, [&](guishot::Driver& d) {
    SessionTabPtr tab;
    d.OnUI([&](Controller& c) { OpenLocalShellTabAsync(c, dir.path().string(), [&](SessionTabPtr t) { tab = t; }); });
    ASSERT_TRUE(d.WaitUI([&](Controller&) { return tab && tab->Term; }, 60s)) << "the local shell tab did not open";
    // The shell writes what it reads into a file, without echoing it.
    guiinput::typeLine(d, "stty -echo; cat > '" + out.string() + "'");
    ASSERT_TRUE(guiinput::waitForFile(out.string())) << "typing never reached the shell";

    // One transfer of the text, in pieces (xclip does not count the list of
    // formats it gives).
    testsupport::Process xclip({"/usr/bin/xclip", "-selection", "clipboard", "-quiet", "-loops", "1",
                                (dir / "clip.txt").string()},
                               dir / "xclip.log");
    ASSERT_TRUE(waitClipboardOwned()) << testsupport::ReadFile(dir / "xclip.log");
    guiinput::pressKey(d, SDL_SCANCODE_V, KMOD_CTRL | KMOD_SHIFT);
    int lines = 0;
    std::size_t size = 0;
    ASSERT_TRUE(d.WaitUI(
        [&](Controller& c) {
          if (!c.PendingPaste) return false;
          lines = c.PendingPaste->LineCount;
          size = c.PendingPaste->RawText.size();
          return true;
        },
        120s))
        << "no question after the paste";
    EXPECT_EQ(lines, 102000);
    EXPECT_EQ(size, text.size());
    auto shot = d.Capture("paste-10mb-1360");
    EXPECT_TRUE(shot.ok) << shot.error;
    ASSERT_TRUE(guiinput::waitElement(d, "mlp-raw"));
    ASSERT_TRUE(guiinput::click(d, "mlp-raw"));
    const auto end = std::chrono::steady_clock::now() + 180s;
    while (std::chrono::steady_clock::now() < end) {
      std::error_code ec;
      if (fs::file_size(out, ec) >= text.size()) break;
      std::this_thread::sleep_for(50ms);
    }
    EXPECT_TRUE(testsupport::ReadFile(out) == text)
        << "the shell got " << testsupport::ReadFile(out).size() << " of " << text.size() << " bytes";
    EXPECT_TRUE(waitExit(xclip, 30s)) << "xclip is stuck mid-transfer";
    guiinput::pressKey(d, SDL_SCANCODE_D, KMOD_CTRL);
  });
  ASSERT_TRUE(run.ok) << run.error;
}

}  // namespace
}  // namespace workspace

#else

TEST(GuiPaste, NeedsTheDesktopBuild) { GTEST_SKIP() << "the desktop front end or libX11 is not built here"; }

#endif
