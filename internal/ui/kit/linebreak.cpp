#include "internal/ui/kit/linebreak.h"

#include <algorithm>
#include <memory>

#include <unicode/ubrk.h>
#include <unicode/utext.h>
#include <unicode/utf8.h>

namespace workspace {

namespace {

char32_t charAt(std::string_view s, std::size_t i) {
  UChar32 c = 0;
  int32_t at = int32_t(i);
  U8_NEXT(reinterpret_cast<const uint8_t*>(s.data()), at, int32_t(s.size()), c);
  return c < 0 ? 0xFFFD : char32_t(c);
}

std::size_t nextChar(std::string_view s, std::size_t i) {
  int32_t at = int32_t(i);
  U8_FWD_1(reinterpret_cast<const uint8_t*>(s.data()), at, int32_t(s.size()));
  return std::size_t(at);
}

std::size_t prevChar(std::string_view s, std::size_t i) {
  int32_t at = int32_t(i);
  U8_BACK_1(reinterpret_cast<const uint8_t*>(s.data()), 0, at);
  return std::size_t(at);
}

std::string_view trimEnd(std::string_view s) {
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r')) s.remove_suffix(1);
  return s;
}

struct breakIterDeleter {
  void operator()(UBreakIterator* b) const { ubrk_close(b); }
};

bool isIdeograph(char32_t cp) {
  return (cp >= 0x3400 && cp <= 0x4DBF) || (cp >= 0x4E00 && cp <= 0x9FFF) || (cp >= 0xF900 && cp <= 0xFAFF) ||
         (cp >= 0x20000 && cp <= 0x3FFFF);
}

bool hasIdeograph(std::string_view s) {
  for (std::size_t i = 0; i < s.size(); i = nextChar(s, i))
    if (static_cast<unsigned char>(s[i]) >= 0xE3 && isIdeograph(charAt(s, i))) return true;
  return false;
}

bool isDigit(char ch) { return ch >= '0' && ch <= '9'; }
bool isLetter(char ch) { return (ch >= 'a' && ch <= 'z') || (ch >= 'A' && ch <= 'Z'); }

// True when a line ending before byte `b` would part a number from its unit:
// the number's last digit, the spaces after it, then a short run of letters
// ("MiB", "ms", "KB/s"), a percent sign or an ideograph (a measure word).
bool numberAndUnit(std::string_view s, std::size_t b) {
  std::size_t i = b;
  while (i > 0 && s[i - 1] == ' ') i--;
  if (i == 0 || !isDigit(s[i - 1]) || i + 3 < b) return false;
  const char next = s[b];
  if (next == '%') return true;
  if (isLetter(next)) {
    std::size_t n = b;
    while (n < s.size() && isLetter(s[n])) n++;
    return n - b <= 3 && (n == s.size() || !isDigit(s[n]));
  }
  return static_cast<unsigned char>(next) >= 0xE3 && isIdeograph(charAt(s, b));
}

// The boundaries ICU's `kind` rules (word or line) find in `para`, its start
// (0) first; empty when the rules could not be loaded.
std::vector<std::size_t> icuBoundaries(UBreakIteratorType kind, std::string_view para) {
  std::vector<std::size_t> out;
  thread_local std::unique_ptr<UBreakIterator, breakIterDeleter> words, lines;
  auto& iter = kind == UBRK_WORD ? words : lines;
  UErrorCode err = U_ZERO_ERROR;
  if (!iter) {
    iter.reset(ubrk_open(kind, "zh", nullptr, 0, &err));
    if (U_FAILURE(err)) iter.reset();
  }
  err = U_ZERO_ERROR;
  UText* ut = iter ? utext_openUTF8(nullptr, para.data(), int64_t(para.size()), &err) : nullptr;
  if (ut != nullptr && U_SUCCESS(err)) {
    ubrk_setUText(iter.get(), ut, &err);
    if (U_SUCCESS(err)) {
      for (int32_t b = ubrk_first(iter.get()); b != UBRK_DONE; b = ubrk_next(iter.get())) out.push_back(std::size_t(b));
    }
  }
  if (ut != nullptr) utext_close(ut);
  return out;
}

// The word boundaries of `para` (ICU's dictionary segmentation of Chinese).
std::vector<std::size_t> wordBounds(std::string_view para) {
  std::vector<std::size_t> out = icuBoundaries(UBRK_WORD, para);
  // Without the rules every character is a word of its own.
  if (out.empty()) {
    for (std::size_t i = 0; i <= para.size(); i = i < para.size() ? nextChar(para, i) : para.size() + 1) out.push_back(i);
  }
  return out;
}

// Byte offsets after which a line may end, ascending, ending with the
// paragraph's end. Without ICU's rules (they failed to load), spaces.
std::vector<std::size_t> opportunities(std::string_view para) {
  std::vector<std::size_t> out = icuBoundaries(UBRK_LINE, para);
  if (!out.empty()) out.erase(out.begin());  // the paragraph's start ends no line
  if (out.empty()) {
    for (std::size_t i = 0; i < para.size(); i++) {
      if (para[i] == ' ' && (i + 1 == para.size() || para[i + 1] != ' ')) out.push_back(i + 1);
    }
  }
  // Kinsoku: never a break in front of closing punctuation, whatever the
  // rules' line-breaking class of the character.
  std::erase_if(out, [&](std::size_t b) { return b < para.size() && ClosingPunctuation(charAt(para, b)); });
  // A number keeps its unit ("50.7 MiB", "3 个", "12ms"), and a Chinese
  // word stays whole ("占用", "连接"): a break only between words.
  std::erase_if(out, [&](std::size_t b) { return b < para.size() && numberAndUnit(para, b); });
  if (hasIdeograph(para)) {
    const std::vector<std::size_t> words = wordBounds(para);
    std::erase_if(out, [&](std::size_t b) {
      if (b >= para.size() || b == 0) return false;
      if (!isIdeograph(charAt(para, b)) || !isIdeograph(charAt(para, prevChar(para, b)))) return false;
      return !std::binary_search(words.begin(), words.end(), b);
    });
  }
  if (out.empty() || out.back() != para.size()) out.push_back(para.size());
  return out;
}

}  // namespace

std::vector<std::size_t> BreakOffsets(std::string_view para, float width,
                                      const std::function<float(std::string_view)>& measure) {
  std::vector<std::size_t> out{0};
  if (para.empty() || measure(trimEnd(para)) <= width) return out;
  const std::vector<std::size_t> ops = opportunities(para);
  std::size_t pos = 0, first = 0;  // ops[first] is the first opportunity past pos
  while (pos < para.size()) {
    while (first < ops.size() && ops[first] <= pos) first++;
    auto fits = [&](std::size_t end) { return measure(trimEnd(para.substr(pos, end - pos))) <= width; };
    // The last opportunity whose line fits (the widths grow with the line).
    std::size_t lo = first, hi = ops.size();
    while (lo < hi) {
      std::size_t mid = (lo + hi) / 2;
      if (fits(ops[mid])) {
        lo = mid + 1;
      } else {
        hi = mid;
      }
    }
    std::size_t end;
    if (lo > first) {
      end = ops[lo - 1];
    } else {
      // A token wider than the line: as many characters as fit, one at
      // least, and never a closing mark first on the next line.
      std::size_t stop = first < ops.size() ? ops[first] : para.size();
      end = nextChar(para, pos);
      while (end < stop) {
        std::size_t next = nextChar(para, end);
        if (!fits(next)) break;
        end = next;
      }
      std::size_t back = end;
      while (back < stop && back > nextChar(para, pos) && ClosingPunctuation(charAt(para, back))) {
        back = prevChar(para, back);
      }
      if (back < stop && !ClosingPunctuation(charAt(para, back))) {
        end = back;
      } else {
        // Nothing but closing marks to cut before: they hang past the width.
        while (end < stop && ClosingPunctuation(charAt(para, end))) end = nextChar(para, end);
      }
    }
    pos = end;
    while (pos < para.size() && para[pos] == ' ') pos++;
    if (pos < para.size()) out.push_back(pos);
  }
  return out;
}

namespace {

void breakParagraph(std::string_view para, float width, const std::function<float(std::string_view)>& measure,
                    std::vector<std::string>& out) {
  const std::vector<std::size_t> starts = BreakOffsets(para, width, measure);
  for (std::size_t i = 0; i < starts.size(); i++) {
    const std::size_t end = i + 1 < starts.size() ? starts[i + 1] : para.size();
    out.emplace_back(trimEnd(para.substr(starts[i], end - starts[i])));
  }
}

}  // namespace

bool ClosingPunctuation(char32_t cp) {
  // Written as code points: these are rules, not texts the interface shows.
  static constexpr char32_t kClosing[] = {
      // ASCII closers and stops
      0x0021, 0x0029, 0x002C, 0x002E, 0x003A, 0x003B, 0x003F, 0x005D, 0x007D, 0x00BB,
      // quotes, ellipses, per mille, degree Celsius
      0x2019, 0x201D, 0x2025, 0x2026, 0x2030, 0x2103,
      // ideographic comma and stop, iteration marks, closing brackets
      0x3001, 0x3002, 0x3005, 0x3009, 0x300B, 0x300D, 0x300F, 0x3011, 0x3015, 0x3017, 0x3019, 0x301B, 0x301F,
      0x303B,
      // small hiragana, iteration marks
      0x3041, 0x3043, 0x3045, 0x3047, 0x3049, 0x3063, 0x3083, 0x3085, 0x3087, 0x308E, 0x3095, 0x3096, 0x309D,
      0x309E,
      // small katakana, middle dot, prolonged sound mark, iteration marks
      0x30A1, 0x30A3, 0x30A5, 0x30A7, 0x30A9, 0x30C3, 0x30E3, 0x30E5, 0x30E7, 0x30EE, 0x30F5, 0x30F6, 0x30FB,
      0x30FC, 0x30FD, 0x30FE,
      // fullwidth forms
      0xFF01, 0xFF05, 0xFF09, 0xFF0C, 0xFF0E, 0xFF1A, 0xFF1B, 0xFF1F, 0xFF3D, 0xFF5D, 0xFF60, 0xFF65};
  return std::binary_search(std::begin(kClosing), std::end(kClosing), cp);
}

std::vector<std::string> BreakLines(std::string_view text, float width,
                                    const std::function<float(std::string_view)>& measure) {
  std::vector<std::string> out;
  std::size_t start = 0;
  while (true) {
    std::size_t nl = text.find('\n', start);
    breakParagraph(text.substr(start, nl == std::string_view::npos ? std::string_view::npos : nl - start), width,
                   measure, out);
    if (nl == std::string_view::npos) break;
    start = nl + 1;
  }
  return out;
}

}  // namespace workspace
