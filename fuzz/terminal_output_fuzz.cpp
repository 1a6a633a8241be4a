// Fuzzes the terminal's screen model with arbitrary shell output: the first
// bytes choose the size, how the output is cut into reads and whether the
// screen is resized half way. The output is fed whole, a byte at a time and
// in the chosen pieces: all three must show the same screen (every cell,
// the cursor, the title) and answer the same, and no byte may place more
// than a screen's worth of glyphs (libFuzzer's -timeout catches a loop).
// Then everything a view reads back (text, every line of the scrollback, a
// selection, a search) is read. The small scrollback makes the ring of
// lines wrap within one input.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include "internal/ui/widgets/terminal/screen.h"

namespace {

struct Fed {
  std::string state, answers;
  std::uint64_t glyphs = 0;
};

template <typename Cut>
Fed feed(int cols, int rows, bool resize, std::string_view out, Cut cut) {
  widgets::ScreenOptions o;
  o.Cols = cols;
  o.Rows = rows;
  o.ScrollbackLines = 64;
  widgets::Screen s(o);
  Fed r;
  // The resize comes at the same byte in every feed.
  const std::size_t half = resize ? out.size() / 2 : out.size();
  for (std::string_view part : {out.substr(0, half), out.substr(half)}) {
    for (std::size_t i = 0; i < part.size();) {
      const std::size_t n = std::min(part.size() - i, cut(i));
      r.answers += s.Feed(part.substr(i, n));
      i += n;
    }
    if (resize && part.data() == out.data()) (void)s.Resize(cols / 2 + 2, rows + 3);
  }
  r.state = widgets::StateDump(s);
  r.glyphs = s.GlyphsPlaced();
  (void)s.AllText();
  for (long l = s.FirstLine(); l < s.EndLine(); l++) (void)widgets::LineText(s.LineAt(l));
  s.Select(s.FirstLine(), 0, s.EndLine() - 1, s.Cols());
  (void)s.SelectionText();
  (void)s.Search("a");
  return r;
}

void fail(const char* what, const Fed& a, const Fed& b) {
  std::fprintf(stderr, "%s differs:\n--- whole\n%s%s\n--- split\n%s%s\n", what, a.state.c_str(), a.answers.c_str(),
               b.state.c_str(), b.answers.c_str());
  std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 4) return 0;
  const int cols = 2 + data[0] % 100, rows = 1 + data[1] % 40;
  std::uint32_t seed = data[2];
  const bool resize = (data[3] & 1) != 0;
  const std::string_view out(reinterpret_cast<const char*>(data + 4), size - 4);
  const Fed whole = feed(cols, rows, resize, out, [&](std::size_t) { return out.size(); });
  const Fed bytes = feed(cols, rows, resize, out, [](std::size_t) { return std::size_t(1); });
  if (bytes.state != whole.state || bytes.answers != whole.answers) fail("byte by byte", whole, bytes);
  const Fed pieces = feed(cols, rows, resize, out, [&](std::size_t) {
    seed = seed * 1103515245u + 12345u;
    return std::size_t(1 + (seed >> 16) % 64);
  });
  if (pieces.state != whole.state || pieces.answers != whole.answers) fail("in pieces", whole, pieces);
  // The most a few bytes can do is fill the screen (ESC # 8, a repeat).
  const std::uint64_t cells = std::uint64_t(std::max(cols, cols / 2 + 2)) * std::uint64_t(rows + 3);
  if (whole.glyphs > (out.size() + 1) * cells) {
    std::fprintf(stderr, "%llu glyphs for %zu bytes\n", static_cast<unsigned long long>(whole.glyphs), out.size());
    std::abort();
  }
  return 0;
}
