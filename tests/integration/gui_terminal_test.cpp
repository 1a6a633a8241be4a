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

#include <stb_image.h>

#include "internal/ui/theme/palette.h"
#include "internal/ui/widgets/terminal.h"
#include "tests/support/peers.h"
#include "tests/support/tempdir.h"

namespace {

namespace fs = std::filesystem;
using namespace testsupport;

// The build folder: from the environment, else two levels above this test binary.
std::string binaryDir() {
  if (const char* d = std::getenv("VELMORA_BINARY_DIR")) return d;
  std::error_code ec;
  auto exe = fs::read_symlink("/proc/self/exe", ec);
  return ec ? std::string("build") : exe.parent_path().parent_path().parent_path().string();
}

std::string velmora() { return binaryDir() + "/cmd/velmora/velmora"; }

int runUnderXvfb(const std::string& args, std::string* out) {
  static int counter = 0;
  int rc = -1;
  for (int attempt = 0; attempt < 5; attempt++) {
    int display = 600 + int(getpid() % 300) * 8 + (counter++ % 8);
    rc = RunCommand("xvfb-run -n " + std::to_string(display) + " -s '-screen 0 1920x1080x24 -nolisten tcp' " + args, out);
    if (out->find("Xvfb failed to start") == std::string::npos && out->find("already active") == std::string::npos) {
      return rc;
    }
  }
  return rc;
}

const char* kColouredText =
    "printf '\\033[1;31mRED\\033[0m \\033[42mGREEN\\033[0m \\344\\270\\255\\346\\226\\207 e\\314\\201 done\\n'";

int countNear(const std::vector<unsigned char>& px, int w, int x0, int y0, int x1, int y1, theme::Color c, int tol) {
  int n = 0;
  for (int y = y0; y < y1; y++) {
    for (int x = x0; x < x1; x++) {
      const unsigned char* p = &px[(std::size_t(y) * w + x) * 4];
      if (std::abs(p[0] - c.R) <= tol && std::abs(p[1] - c.G) <= tol && std::abs(p[2] - c.B) <= tol) n++;
    }
  }
  return n;
}

TEST(GuiTerminal, LocalShellShowsColouredWideAndCombiningText) {
  ASSERT_TRUE(fs::exists(velmora())) << "velmora executable not built: " << velmora();
  ASSERT_EQ(RunCommand("command -v xvfb-run"), 0) << "Xvfb (xvfb-run) is not installed; run scripts/setup";
  TempDir d("velmora-gui-term");
  // The user's shell for this run prints the text, then waits to be hung up.
  WriteFile(d / "shell.sh", std::string("#!/bin/sh\n") + kColouredText + "\nexec sleep 60\n", 0700);
  fs::path out = fs::path(binaryDir()) / "gui-smoke" / "terminal-local-shell.png";
  fs::create_directories(out.parent_path());
  fs::remove(out);
  std::string o;
  int rc = runUnderXvfb("env SHELL='" + (d / "shell.sh").string() + "' '" + velmora() + "' --local-shell --smoke-shot '" +
                            out.string() + "' --smoke-scene terminal --smoke-size 1360x840 --data-dir '" +
                            (d / "data").string() + "'",
                        &o);
  ASSERT_EQ(rc, 0) << o;
  int w = 0, h = 0, comp = 0;
  unsigned char* data = stbi_load(out.c_str(), &w, &h, &comp, 4);
  ASSERT_NE(data, nullptr) << "no PNG at " << out;
  std::vector<unsigned char> px(data, data + std::size_t(w) * h * 4);
  stbi_image_free(data);
  ASSERT_EQ(w, 1360);
  ASSERT_EQ(h, 840);
  // The derived dark theme takes its ANSI colours from Catppuccin Mocha:
  // red text and a green background block in the terminal area.
  auto mocha = widgets::LookupTheme("Catppuccin Mocha");
  ASSERT_TRUE(mocha);
  EXPECT_GT(countNear(px, w, 230, 100, 900, 200, mocha->ANSI[2], 6), 150) << "no green background block";
  EXPECT_GT(countNear(px, w, 230, 100, 900, 200, mocha->ANSI[1], 40), 10) << "no red text";
  // Wide characters draw ink to the right of the green block.
  const theme::Palette p = theme::WorkspacePalette(true, "jade");
  int ink = 0;
  for (int y = 100; y < 200; y++) {
    for (int x = 300; x < 700; x++) {
      const unsigned char* q = &px[(std::size_t(y) * w + x) * 4];
      if (q[0] > p.Island.R + 80 && q[1] > p.Island.G + 80 && q[2] > p.Island.B + 80) ink++;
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
  ASSERT_TRUE(waitFor([&] { return term->AllText().find("done") != std::string::npos &&
                                   term->AllText().find("RED GREEN") != std::string::npos; }))
      << term->AllText();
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
  term->QueueInput("clear; printf '\\033[2J\\033[HAAAAAAAAAA\\r\\nBBBBBBBBBB\\033[2;4H\\033[K\\033[1;3H\\033[2P\\033[5;1H'\r");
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
