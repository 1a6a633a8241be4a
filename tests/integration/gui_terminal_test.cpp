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

// "velmora --local-shell" in screenshot mode with `d`/shell.sh as the user's
// shell: the picture (empty when the run failed, which is reported).
Image shootLocalShell(const TempDir& d, const std::string& name) {
  fs::path out = fs::path(BinaryDir()) / "gui-smoke" / name;
  fs::create_directories(out.parent_path());
  fs::remove(out);
  std::string o;
  int rc = RunUnderXvfb("env SHELL='" + (d / "shell.sh").string() + "' '" + Velmora() +
                            "' --local-shell --smoke-shot '" + out.string() +
                            "' --smoke-scene terminal --smoke-size 1360x840 --data-dir '" + (d / "data").string() + "'",
                        &o);
  EXPECT_EQ(rc, 0) << o;
  Image img = LoadPNG(out);
  EXPECT_GT(img.w, 0) << "no PNG at " << out;
  return img;
}

TEST(GuiTerminal, LocalShellShowsColouredWideAndCombiningText) {
  RequireDesktop();
  TempDir d("velmora-gui-term");
  // The user's shell for this run prints the text, then waits to be hung up.
  WriteFile(d / "shell.sh", std::string("#!/bin/sh\n") + kColouredText + "\nexec sleep 60\n", 0700);
  const Image img = shootLocalShell(d, "terminal-local-shell.png");
  ASSERT_GT(img.w, 0);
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

// Box drawing and block elements are drawn as cell-filling geometry: a
// tmux-like frame has unbroken lines across cell edges and rows, and the
// Greek, Cyrillic, CJK and check-mark text beside it draws ink.
TEST(GuiTerminal, BoxDrawingJoinsAcrossCellsAndRows) {
  RequireDesktop();
  TempDir d("velmora-gui-box");
  WriteFile(d / "shell.sh",
            "#!/bin/sh\ncat <<'X'\n"
            "┌──────────────────────────────┐\n"
            "│ αβγ Привет 中文 ✓ █▌▚        │\n"
            "│                              │\n"
            "└──────────────────────────────┘\n"
            "████████████████████\n"
            "X\nexec sleep 60\n",
            0700);
  const Image img = shootLocalShell(d, "terminal-box-drawing.png");
  ASSERT_EQ(img.w, 1360);
  const theme::Palette p = theme::WorkspacePalette(true, "jade");
  auto ink = [&](int x, int y) {
    const theme::Color q = img.At(x, y);
    return q.R > p.Island.R + 80 && q.G > p.Island.G + 80 && q.B > p.Island.B + 80;
  };
  // The longest unbroken horizontal and vertical runs of ink in the upper
  // part of the terminal.
  int longestRow = 0, longestCol = 0;
  for (int y = 60; y < 400; y++) {
    for (int x = 200, run = 0; x < 1300; x++) {
      run = ink(x, y) ? run + 1 : 0;
      longestRow = std::max(longestRow, run);
    }
  }
  for (int x = 200; x < 1300; x++) {
    for (int y = 60, run = 0; y < 400; y++) {
      run = ink(x, y) ? run + 1 : 0;
      longestCol = std::max(longestCol, run);
    }
  }
  // 32 cells of 7.5 px make the frame's top edge; its sides span four rows
  // of 17 px.
  EXPECT_GE(longestRow, 30 * 7) << "the frame's edge is broken between cells";
  EXPECT_GE(longestCol, 3 * 16) << "the frame's side is broken between rows";
}

// Emoji beyond U+FFFF and emoji of the Basic Multilingual Plane shown as
// pictures (✅ ⭐ ☕ ⌛, ❤ with U+FE0F) come from the window's glyph cache in
// their own colours: the dark theme's text is grey, so saturated pixels in
// the terminal are the emoji's. Each kind is on a line of its own, a blank
// line between them: two bands of coloured rows.
TEST(GuiTerminal, EmojiAreDrawnInColour) {
  RequireDesktop();
  if (!fs::exists("/usr/share/fonts/truetype/noto/NotoColorEmoji.ttf")) GTEST_SKIP() << "no colour emoji font";
  TempDir d("velmora-gui-emoji");
  std::string astral, basic;
  for (int i = 0; i < 6; i++) {
    astral += "\\360\\237\\232\\200 \\360\\237\\216\\211 ";
    basic += "\\342\\234\\205 \\342\\255\\220 \\342\\230\\225 \\342\\214\\233 \\342\\235\\244\\357\\270\\217 ";
  }
  WriteFile(d / "shell.sh", "#!/bin/sh\nprintf '" + astral + "ok\\n\\n" + basic + "ok\\n'\nexec sleep 60\n", 0700);
  const Image img = shootLocalShell(d, "terminal-emoji.png");
  ASSERT_EQ(img.w, 1360);
  std::vector<int> bands;  // coloured pixels of each band of rows
  bool inBand = false;
  for (int y = 60; y < 300; y++) {
    int row = 0;
    for (int x = 200; x < 900; x++) {
      const theme::Color q = img.At(x, y);
      row += std::max({q.R, q.G, q.B}) - std::min({q.R, q.G, q.B}) > 90;
    }
    // The cursor's bar (two pixels of the accent) makes no band.
    const bool coloured = row > 4;
    if (coloured && !inBand) bands.push_back(0);
    if (coloured) bands.back() += row;
    inBand = coloured;
  }
  ASSERT_EQ(bands.size(), 2u) << "want a band of astral emoji and one of emoji of the Basic Multilingual Plane";
  EXPECT_GT(bands[0], 300) << "no colour emoji beyond U+FFFF in the terminal";
  EXPECT_GT(bands[1], 300) << "no colour emoji of the Basic Multilingual Plane in the terminal";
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
