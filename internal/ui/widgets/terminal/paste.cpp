/*
 * Filters pasted text and counts its lines, keeping no state between calls. PasteBody filters
 * through InertPaste before it rewrites line ends, while PastedLineCount and HasLineBreak read the
 * text as given.
 */
#include "internal/ui/widgets/terminal/paste.h"

#include <algorithm>

#include "internal/core/strings.h"

namespace widgets {

std::string InertPaste(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size();) {
    const auto b = static_cast<unsigned char>(text[i]);
    if (b < 0x80) {
      if (b >= 0x20 ? b != 0x7f : (b == '\t' || b == '\n' || b == '\r')) out += char(b);
      i++;
      continue;
    }
    std::size_t len = 0;
    const char32_t cp = core::DecodeUTF8At(text, i, &len);
    // U+FFFD may also be in the text itself; only its own three bytes count as real.
    const bool bad = cp == 0xFFFD && text.substr(i, len) != "\xEF\xBF\xBD";
    if (!bad && (cp < 0x80 || cp >= 0xA0)) out.append(text.substr(i, len));
    // Moves at least one byte, so the loop ends even if len is 0.
    i += std::max<std::size_t>(len, 1);
  }
  return out;
}

int PastedLineCount(std::string_view text) {
  while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.remove_suffix(1);
  int lines = 1;
  for (std::size_t i = 0; i < text.size(); i++) {
    // The CR of a CR LF is passed over and its LF counted: "a\r\nb" is 2 lines.
    if (text[i] == '\n' || (text[i] == '\r' && (i + 1 >= text.size() || text[i + 1] != '\n'))) lines++;
  }
  return lines;
}

bool HasLineBreak(std::string_view text) { return text.find_first_of("\r\n") != std::string_view::npos; }

std::string PasteBody(std::string_view text) {
  const std::string inert = InertPaste(text);
  std::string body;
  body.reserve(inert.size());
  for (std::size_t i = 0; i < inert.size(); i++) {
    // Drops the CR of a CR LF; the LF then becomes the one CR sent.
    if (inert[i] == '\r' && i + 1 < inert.size() && inert[i + 1] == '\n') continue;
    body += inert[i] == '\n' ? '\r' : inert[i];
  }
  return body;
}

}  // namespace widgets
