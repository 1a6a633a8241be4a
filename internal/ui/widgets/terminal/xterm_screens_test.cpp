// The screen model against xterm: the output of vim, tmux, mc, less and
// vttest's menus, and a script of the alternate screen's modes and of
// saving and restoring the cursor, recorded in a pseudo-terminal inside
// xterm, is fed to the model, and at each point where xterm's screen was recorded the model must
// show the same text in the same colours and attributes, with the cursor in
// the same place, however the output is split.
//
// The recordings are testdata/xterm/screens/NAME.bin (the program's output)
// and NAME.screens (xterm's screens). To record them again (after changing a
// program's script, or with a newer xterm):
//
//     python3 internal/ui/widgets/terminal/testdata/xterm/record_screens.py [NAME...]
//
// which needs Xvfb, xterm and the programs (scripts/setup installs them).
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <unicode/normalizer2.h>
#include <unicode/unistr.h>

#include "internal/ui/widgets/terminal/screen.h"

namespace widgets {
namespace {

std::string readFixture(const std::string& name) {
  const char* src = std::getenv("VELMORA_SOURCE_DIR");
  std::ifstream f(std::string(src ? src : ".") + "/internal/ui/widgets/terminal/testdata/xterm/screens/" + name,
                  std::ios::binary);
  std::stringstream ss;
  ss << f.rdbuf();
  return ss.str();
}

struct Shot {
  std::size_t offset = 0;
  int row = 0, col = 0;
  int top = 0, bottom = 23;  // the rows xterm showed (its dump holds the scroll region's)
  std::string rows;  // the lines of the rows with content, as in the file
};

std::vector<Shot> readShots(const std::string& text) {
  std::vector<Shot> shots;
  std::istringstream in(text);
  for (std::string l; std::getline(in, l);) {
    if (l.empty() || l[0] == '#') continue;
    if (l.starts_with("screen ")) {
      Shot s;
      std::sscanf(l.c_str(), "screen %zu %d %d %d %d", &s.offset, &s.row, &s.col, &s.top, &s.bottom);
      shots.push_back(s);
    } else if (!shots.empty()) {
      shots.back().rows += l + "\n";
    }
  }
  return shots;
}

// xterm's colours: its 16 defaults, the 6x6x6 cube and the grey ramp; the
// default foreground black and background white (as recorded).
void rgbOf(const CellColor& c, bool fg, double out[3]) {
  std::uint32_t v = fg ? 0x000000 : 0xFFFFFF;
  if (c.Type == CellColor::Kind::RGB) {
    v = std::uint32_t(c.R) << 16 | std::uint32_t(c.G) << 8 | c.B;
  } else if (c.Type == CellColor::Kind::Indexed) {
    const int i = c.Index;
    if (i < 16) {
      v = ReportColours{}.ANSI[i];
    } else if (i < 232) {
      static const int lv[6] = {0, 95, 135, 175, 215, 255};
      v = std::uint32_t(lv[(i - 16) / 36] << 16 | lv[((i - 16) / 6) % 6] << 8 | lv[(i - 16) % 6]);
    } else {
      const auto g = std::uint32_t(8 + 10 * (i - 232));
      v = g << 16 | g << 8 | g;
    }
  }
  out[0] = double(v >> 16 & 0xFF);
  out[1] = double(v >> 8 & 0xFF);
  out[2] = double(v & 0xFF);
}

std::string percent(const double c[3]) {
  char buf[64];
  std::snprintf(buf, sizeof buf, "%.2f/%.2f/%.2f", c[0] * 100 / 255, c[1] * 100 / 255, c[2] * 100 / 255);
  return buf;
}

// A cell's style as xterm's dump writes it: blinking text is white on red,
// faint text has two thirds of its foreground, and then reverse video swaps
// the colours.
std::string styleOf(const ScreenCell& c) {
  double fg[3], bg[3];
  rgbOf(c.Fg, true, fg);
  rgbOf(c.Bg, false, bg);
  if (c.Blink) {
    fg[0] = fg[1] = fg[2] = bg[0] = 255;
    bg[1] = bg[2] = 0;
  }
  if (c.Dim)
    for (double& v : fg) v = v * 2 / 3;
  if (c.Reverse) std::swap(fg, bg);
  return percent(fg) + "," + percent(bg) + "," + (c.Bold ? "b" : "") + (c.Underline ? "u" : "") +
         (c.Italic ? "i" : "") + (c.Strike ? "s" : "");
}

std::string escaped(const std::string& t) {
  std::string out;
  for (char c : t) out += c == '\\' ? "\\\\" : c == '\t' ? "\\t" : std::string(1, c);
  return out;
}

// The model's rows in the form of the .screens file.
std::string rowsOf(const Screen& s) {
  static const std::string plain = "0.00/0.00/0.00,100.00/100.00/100.00,";
  std::string out;
  for (int r = 0; r < s.Rows(); r++) {
    std::vector<std::pair<std::string, std::string>> spans;
    for (int c = 0; c < s.Cols(); c++) {
      const ScreenCell cell = s.CellAt(r, c);
      if (cell.Width == 1 && c > 0 && s.CellAt(r, c - 1).Width == 2) continue;  // right half of a wide one
      std::string text = cell.Text.empty() ? " " : cell.Text;
      if (cell.Conceal) text.assign(std::size_t(cell.Width), ' ');
      if (text == "\u00a0") text = " ";
      const std::string st = styleOf(cell);
      if (!spans.empty() && spans.back().first == st)
        spans.back().second += text;
      else
        spans.emplace_back(st, text);
    }
    while (!spans.empty() && spans.back().first == plain && spans.back().second.ends_with(' ')) {
      auto& t = spans.back().second;
      t.erase(t.find_last_not_of(' ') + 1);
      if (t.empty()) spans.pop_back();
    }
    if (spans.empty()) continue;
    out += std::to_string(r);
    for (const auto& [st, t] : spans) out += "\t" + st + "\t" + escaped(t);
    out += "\n";
  }
  return out;
}

// xterm joins a character and its combining marks into one where Unicode
// has one (é for e and U+0301); the model keeps them as written. Both are
// compared composed.
std::string composed(const std::string& s) {
  UErrorCode err = U_ZERO_ERROR;
  const icu::Normalizer2* nfc = icu::Normalizer2::getNFCInstance(err);
  if (U_FAILURE(err)) return s;
  std::string out;
  nfc->normalize(icu::UnicodeString::fromUTF8(s), err).toUTF8String(out);
  return U_FAILURE(err) ? s : out;
}

// Each row that differs, xterm's and the model's.
void expectSameRows(const std::string& got, const Shot& want, std::size_t shot) {
  auto byRow = [](const std::string& text) {
    std::vector<std::string> rows(24);
    std::istringstream in(composed(text));
    for (std::string l; std::getline(in, l);) {
      const int r = std::atoi(l.c_str());
      if (r >= 0 && r < 24) rows[std::size_t(r)] = l;
    }
    return rows;
  };
  const auto g = byRow(got), w = byRow(want.rows);
  for (std::size_t r = std::size_t(want.top); r <= std::size_t(want.bottom) && r < 24; r++) {
    EXPECT_EQ(g[r], w[r]) << "screen " << shot << ", row " << r;
  }
}

TEST(TerminalScreen, ShowsWhatXtermShows) {
  for (const char* name : {"modes", "less", "vim", "tmux", "mc", "vttest"}) {
    SCOPED_TRACE(name);
    const std::string out = readFixture(std::string(name) + ".bin");
    const std::vector<Shot> shots = readShots(readFixture(std::string(name) + ".screens"));
    ASSERT_FALSE(out.empty()) << "recording missing";
    ASSERT_FALSE(shots.empty()) << "screens missing";
    // Whole (up to each recorded screen), a byte at a time, and in random
    // pieces of up to 300 bytes.
    for (int split = 0; split < 4; split++) {
      SCOPED_TRACE(split == 0 ? "whole" : split == 1 ? "byte by byte" : "random pieces");
      Screen s(ScreenOptions{.Cols = 80, .Rows = 24, .ScrollbackLines = 100});
      std::uint32_t seed = std::uint32_t(split) * 7919u;
      std::size_t at = 0;
      for (std::size_t k = 0; k < shots.size(); k++) {
        const Shot& shot = shots[k];
        while (at < shot.offset) {
          std::size_t n = shot.offset - at;
          if (split == 1) n = 1;
          if (split >= 2) {
            seed = seed * 1103515245u + 12345u;
            n = std::min<std::size_t>(n, 1 + (seed >> 8) % ((seed >> 20) % 4 == 0 ? 300 : 7));
          }
          s.Feed(std::string_view(out).substr(at, n));
          at += n;
        }
        expectSameRows(rowsOf(s), shot, k);
        EXPECT_EQ(s.CursorPos(), std::make_pair(shot.row, shot.col)) << "screen " << k;
        if (::testing::Test::HasFailure()) return;
      }
    }
  }
}

}  // namespace
}  // namespace widgets
