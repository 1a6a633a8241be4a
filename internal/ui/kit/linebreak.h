// Line breaking for the views' wrapped text: breaks where the Unicode line
// breaking rules allow them (ICU), never before closing punctuation (no line
// of Chinese or Japanese starts with "。", "？", "」" or a small kana), and a
// token longer than the width cut where it must.
#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <vector>

namespace workspace {

// `text` broken into lines no wider than `width` by `measure` (a line whose
// first character alone is wider holds that character). Line feeds end a
// line; spaces at a break are dropped.
std::vector<std::string> BreakLines(std::string_view text, float width,
                                    const std::function<float(std::string_view)>& measure);

// The same breaking for one paragraph (no line feeds) as the byte offsets at
// which its lines start, the first 0: every byte stays on a line (the spaces
// at a break end the line before), as a text editor wraps.
std::vector<std::size_t> BreakOffsets(std::string_view para, float width,
                                      const std::function<float(std::string_view)>& measure);

// True for a character no line may start with: closing brackets and quotes,
// stops, commas, "？", "！", prolonged sound marks and small kana.
bool ClosingPunctuation(char32_t cp);

}  // namespace workspace
