// Pasted text as the paste question shows it before it is sent: its lines as
// a shell reads them, and every character a person could not otherwise see
// (runs of spaces, tabs, control characters, invisible and look-alike
// characters) made visible. The title's line count and the preview's lines
// come from the same reading.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace workspace {

enum class PasteMark : std::uint8_t {
  Text,     // the characters themselves
  Space,    // spaces of a run, or at a line's start or end: "·" each; "空格×N" for a long run
  Tab,      // "→" each; "Tab×N" for a long run
  Control,  // a control character by name ("ESC", "DEL"), a C1 control by code ("U+009B"), a byte that is
            // not UTF-8 by value ("0xFF")
  Code,     // an invisible or look-alike character by code: "U+200B", "U+00A0"
  LineEnd,  // where a line ends and how: "LF", "CR", "CRLF", "U+2028", "U+2029"
};

// True for the marks drawn as a label in a box (a name or a count), not as
// characters.
inline bool PasteMarkIsLabel(PasteMark m, std::string_view shown) {
  return m == PasteMark::Control || m == PasteMark::Code || m == PasteMark::LineEnd ||
         ((m == PasteMark::Space || m == PasteMark::Tab) && shown.find("\xC3\x97") != std::string_view::npos);
}

struct PastePiece {
  PasteMark Mark = PasteMark::Text;
  std::string Shown;  // UTF-8
};

// One line: its pieces, ended by LineEnd pieces (the last line also carries
// the text's trailing line breaks, so lines and count agree).
using PasteLine = std::vector<PastePiece>;

struct PastePreviewText {
  std::vector<PasteLine> Lines;
  // The text went on past the bound: more follows what is shown.
  bool Cut = false;
};

// True when the text holds a line break: CR, LF, U+2028 or U+2029 (NEL, a
// C1 control, is dropped from a paste and shown as a control).
bool PasteHasLineBreak(std::string_view text);
// Its lines: every break ends one (CR LF counts once), the breaks at the end
// of the text excepted; at least 1.
int PasteLineCount(std::string_view text);
// The pieces of the characters that begin in the text's first `maxBytes`
// bytes, in at most `maxLines` lines.
PastePreviewText PastePieces(std::string_view text, std::size_t maxBytes = 16384, std::size_t maxLines = 1000);

}  // namespace workspace
