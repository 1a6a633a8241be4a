// The terminal under Xvfb and over a real local shell: "velmora --local-shell"
// in screenshot mode shows a shell whose coloured, wide and combining output
// is checked in the picture, and a view over /bin/sh is typed into (printf of
// the same text and a cursor/erase fixture) and checked through its text
// snapshot.
#include <gtest/gtest.h>

#if __has_include(<imgui.h>) && __has_include(<vterm.h>)

#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <thread>

#include "internal/ui/theme/palette.h"
#include "internal/ui/widgets/terminal/terminal.h"
#include "tests/integration/gui_cli.h"
#include "tests/support/peers.h"
#include "tests/support/tempdir.h"

namespace {

namespace fs = std::filesystem;
using namespace testsupport;

using namespace guicli;

const char* kColouredText =
    "printf '\\033[1;31mRED\\033[0m \\033[42mGREEN\\033[0m \\344\\270\\255\\346\\226\\207 e\\314\\201 done\\n'";

TEST(GuiTerminal, LocalShellShowsColouredWideAndCombiningText) {
  RequireDesktop();
  TempDir d("velmora-gui-term");
  // The user's shell for this run prints the text, then waits to be hung up.
  WriteFile(d / "shell.sh", std::string("#!/bin/sh\n") + kColouredText + "\nexec sleep 60\n", 0700);
  fs::path out = fs::path(BinaryDir()) / "gui-smoke" / "terminal-local-shell.png";
  fs::create_directories(out.parent_path());
  fs::remove(out);
  std::string o;
  int rc = RunUnderXvfb("env SHELL='" + (d / "shell.sh").string() + "' '" + Velmora() +
                            "' --local-shell --smoke-shot '" + out.string() +
                            "' --smoke-scene terminal --smoke-size 1360x840 --data-dir '" + (d / "data").string() + "'",
                        &o);
  ASSERT_EQ(rc, 0) << o;
  const Image img = LoadPNG(out);
  ASSERT_GT(img.w, 0) << "no PNG at " << out;
  ASSERT_EQ(img.w, 1360);
  ASSERT_EQ(img.h, 840);
  // The derived dark theme takes its ANSI colours from Catppuccin Mocha:
  // red text and a green background block in the terminal area.
  auto mocha = widgets::LookupTheme("Catppuccin Mocha");
  ASSERT_TRUE(mocha);
  EXPECT_GT(img.CountNear(230, 100, 900, 200, mocha->ANSI[2], 6), 150) << "no green background block";
  EXPECT_GT(img.CountNear(230, 100, 900, 200, mocha->ANSI[1], 40), 10) << "no red text";
  // Wide characters draw ink to the right of the green block.
  const theme::Palette p = theme::WorkspacePalette(true, "jade");
  int ink = 0;
  for (int y = 100; y < 200; y++) {
    for (int x = 300; x < 700; x++) {
      const theme::Color q = img.At(x, y);
      if (q.R > p.Island.R + 80 && q.G > p.Island.G + 80 && q.B > p.Island.B + 80) ink++;
    }
  }
  EXPECT_GT(ink, 100) << "no text drawn in the terminal";
}

TEST(GuiTerminal, TypedPrintfAndFixtureReachTheViewsSnapshot) {
  widgets::TerminalOptions opt;
  opt.Shell = "/bin/sh";
  opt.ShellArgs = {"sh"};
  opt.Cols = 60;
  opt.Rows = 12;
  auto t = widgets::Terminal::Create(opt);
  ASSERT_TRUE(t) << t.error().Message();
  auto term = *t;
  auto waitFor = [&](auto pred) {
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (!pred() && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return pred();
  };
  term->QueueInput("PS1='$ '; clear\r");
  ASSERT_TRUE(waitFor([&] { return term->TextSnapshot() == "$"; })) << term->TextSnapshot();
  term->QueueInput(std::string(kColouredText) + "\r");
  ASSERT_TRUE(waitFor([&] {
    return term->AllText().find("done") != std::string::npos && term->AllText().find("RED GREEN") != std::string::npos;
  })) << term->AllText();
  // Find the output row and check its cells.
  std::string snap = term->TextSnapshot();
  int row = 0;
  for (std::size_t p = 0, next; (next = snap.find('\n', p)) != std::string::npos; p = next + 1, row++) {
    if (snap.compare(p, 3, "RED") == 0) break;
  }
  EXPECT_EQ(term->CellAt(row, 0).Text, "R");
  EXPECT_TRUE(term->CellAt(row, 0).Bold);
  EXPECT_EQ(term->CellAt(row, 10).Text, "中");
  EXPECT_EQ(term->CellAt(row, 10).Width, 2);
  EXPECT_EQ(term->CellAt(row, 15).Text, "e\xcc\x81");
  EXPECT_NE(snap.find("RED GREEN 中文 e\xcc\x81 done"), std::string::npos) << snap;
  // A cursor and erase fixture printed by the shell renders as expected.
  term->QueueInput(
      "clear; printf '\\033[2J\\033[HAAAAAAAAAA\\r\\nBBBBBBBBBB\\033[2;4H\\033[K\\033[1;3H\\033[2P\\033[5;1H'\r");
  EXPECT_TRUE(waitFor([&] { return term->TextSnapshot().rfind("AAAAAAAA\nBBB", 0) == 0; })) << term->TextSnapshot();
  term->Close();
  EXPECT_TRUE(term->Exited());
}

}  // namespace

#else

TEST(GuiTerminal, NeedsTheDesktopBuild) {
  GTEST_SKIP() << "the desktop front end is not built (configure with -DVELMORA_BUILD_GUI=ON)";
}

#endif
