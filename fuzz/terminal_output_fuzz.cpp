// Fuzzes the terminal's screen model with arbitrary shell output: the first
// bytes choose the size, the piece size the output arrives in and whether
// the screen is resized half way; then everything a view reads back (text,
// every line of the scrollback, a selection, a search) is read. The small
// scrollback makes the ring of lines wrap within one input.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "internal/ui/widgets/terminal/screen.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 4) return 0;
  const int cols = 2 + data[0] % 100, rows = 1 + data[1] % 40;
  const std::size_t piece = 1 + std::size_t(data[2]) * 16;
  const bool resize = (data[3] & 1) != 0;
  widgets::ScreenOptions o;
  o.Cols = cols;
  o.Rows = rows;
  o.ScrollbackLines = 64;
  widgets::Screen s(o);
  const std::string_view out(reinterpret_cast<const char*>(data + 4), size - 4);
  bool resized = false;
  for (std::size_t i = 0; i < out.size(); i += piece) {
    (void)s.Feed(out.substr(i, piece));
    if (resize && !resized && i >= out.size() / 2) {
      resized = true;
      (void)s.Resize(cols / 2 + 2, rows + 3);
    }
  }
  (void)s.AllText();
  for (long l = s.FirstLine(); l < s.EndLine(); l++) (void)widgets::LineText(s.LineAt(l));
  s.Select(s.FirstLine(), 0, s.EndLine() - 1, s.Cols());
  (void)s.SelectionText();
  (void)s.Search("a");
  return 0;
}
