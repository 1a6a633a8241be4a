/*
 * Reads pasted text byte by byte and turns it into lines of marked pieces for a preview, and
 * counts its lines. breakAt recognises a line break and trailingBreaks finds where the closing
 * ones begin; PasteLineCount and PastePieces both rest on these two, which keeps the count and the
 * uncut preview in agreement. A change to what counts as a break must be made in both helpers,
 * since trailingBreaks matches the bytes from the other end by itself.
 */
#include "internal/ui/kit/pastetext.h"

#include <algorithm>
#include <cstdio>

#include "internal/core/strings.h"

namespace workspace {

namespace {

// The length of the line break at text[i], 0 when none is there.
std::size_t breakAt(std::string_view text, std::size_t i) {
  const char ch = text[i];
  if (ch == '\n') return 1;
  // CR LF is one break of two bytes; a CR at the very end of the text is a break of one.
  if (ch == '\r') return i + 1 < text.size() && text[i + 1] == '\n' ? 2 : 1;
  // NEL is a C1 control: dropped from a paste, it ends no line.
  const std::string_view rest = text.substr(i);
  if (rest.starts_with("\xE2\x80\xA8") || rest.starts_with("\xE2\x80\xA9")) return 3;  // LS, PS
  return 0;
}

// Where the text's trailing line breaks begin.
std::size_t trailingBreaks(std::string_view text) {
  // Walking backwards by bytes cannot cut a character: in UTF-8 the CR and LF bytes never occur
  // inside a longer sequence.
  std::size_t end = text.size();
  for (;;) {
    if (end >= 1 && (text[end - 1] == '\n' || text[end - 1] == '\r')) {
      end--;
    } else if (end >= 3 && (text.substr(end - 3, 3) == "\xE2\x80\xA8" || text.substr(end - 3, 3) == "\xE2\x80\xA9")) {
      end -= 3;
    } else {
      return end;
    }
  }
}

// Characters that show as nothing, or as a space that is not one, to a shell.
bool invisible(char32_t cp) {
  return cp == 0xA0 || cp == 0xAD || cp == 0x34F || cp == 0x61C || cp == 0x115F || cp == 0x1160 || cp == 0x1680 ||
         cp == 0x180E || (cp >= 0x2000 && cp <= 0x200F) || (cp >= 0x202A && cp <= 0x202F) ||
         (cp >= 0x205F && cp <= 0x206F) || cp == 0x3000 || cp == 0x3164 || cp == 0xFEFF || cp == 0xFFA0 ||
         (cp >= 0xFFF9 && cp <= 0xFFFB) || (cp >= 0xE0000 && cp <= 0xE007F);
}

std::string codeName(char32_t cp) {
  char buf[16];
  // At least four digits, more when needed: "U+00A0", "U+E0001".
  std::snprintf(buf, sizeof buf, "U+%04X", unsigned(cp));
  return buf;
}

std::string byteName(unsigned char b) {
  char buf[8];
  std::snprintf(buf, sizeof buf, "0x%02X", b);
  return buf;
}

// The ASCII control characters by their names.
std::string controlName(unsigned char b) {
  static const char* const kNames[] = {"NUL", "SOH", "STX", "ETX", "EOT", "ENQ", "ACK", "BEL", "BS", "HT", "LF",
                                       "VT",  "FF",  "CR",  "SO",  "SI",  "DLE", "DC1", "DC2", "DC3", "DC4", "NAK",
                                       "SYN", "ETB", "CAN", "EM",  "SUB", "ESC", "FS",  "GS",  "RS",  "US"};
  // Only for bytes below 0x20 and 0x7F; any other byte would also be named "DEL".
  return b < 0x20 ? kNames[b] : "DEL";
}

std::string lineEndName(std::string_view brk) {
  if (brk == "\n") return "LF";
  if (brk == "\r") return "CR";
  if (brk == "\r\n") return "CRLF";
  return brk == "\xE2\x80\xA8" ? "U+2028" : "U+2029";
}

// A run of `n` spaces or tabs: a mark each, or a count for a long run.
std::string runOf(char ch, std::size_t n) {
  constexpr std::size_t kLongRun = 8;
  // Eight spaces still give eight dots, nine give "空格×9".
  if (n > kLongRun) return (ch == ' ' ? "空格×" : "Tab×") + std::to_string(n);
  std::string out;
  for (std::size_t i = 0; i < n; i++) out += ch == ' ' ? "\xC2\xB7" : "\xE2\x86\x92";  // · →
  return out;
}

}  // namespace

bool PasteHasLineBreak(std::string_view text) {
  for (std::size_t i = 0; i < text.size(); i++) {
    if (breakAt(text, i) > 0) return true;
  }
  return false;
}

int PasteLineCount(std::string_view text) {
  // Trailing breaks start no further line: "a\r\nb\n" counts 2, and both "" and "\n" count 1.
  text = text.substr(0, trailingBreaks(text));
  int lines = 1;
  for (std::size_t i = 0; i < text.size();) {
    const std::size_t n = breakAt(text, i);
    if (n > 0) lines++;
    i += n > 0 ? n : 1;
  }
  return lines;
}

PastePreviewText PastePieces(std::string_view text, std::size_t maxBytes, std::size_t maxLines) {
  PastePreviewText out;
  const std::size_t tail = trailingBreaks(text);
  out.Lines.emplace_back();
  auto add = [&](PasteMark mark, std::string_view shown) {
    PasteLine& line = out.Lines.back();
    // Neighbouring ordinary characters grow one piece, while each mark gets its own, so two ESC
    // bytes stay two labels.
    if (mark == PasteMark::Text && !line.empty() && line.back().Mark == PasteMark::Text) {
      line.back().Shown += shown;
    } else {
      line.push_back({mark, std::string(shown)});
    }
  };
  std::size_t i = 0;
  while (i < text.size()) {
    // The bound is tested only where a piece begins, so a character or run of spaces that starts
    // before it is still shown whole.
    if (i >= maxBytes) {
      out.Cut = true;
      break;
    }
    if (const std::size_t n = breakAt(text, i); n > 0) {
      add(PasteMark::LineEnd, lineEndName(text.substr(i, n)));
      i += n;
      // A new line opens only when something other than closing breaks follows. "a\n\n" has its
      // tail at 1, so both LF marks land on the line of "a".
      if (i < tail) {
        if (out.Lines.size() >= maxLines) {
          out.Cut = true;
          break;
        }
        out.Lines.emplace_back();
      }
      continue;
    }
    const char ch = text[i];
    if (ch == ' ' || ch == '\t') {
      std::size_t n = 0;
      while (i + n < text.size() && text[i + n] == ch) n++;
      if (ch == '\t') {
        add(PasteMark::Tab, runOf('\t', n));
      } else {
        // A lone space between two characters reads as one; any other is shown.
        const bool atStart = out.Lines.back().empty();
        // A space before a break or the end of the text would go unseen, so even a single one is
        // marked there.
        const bool atEnd = i + n >= text.size() || breakAt(text, i + n) > 0;
        if (n == 1 && !atStart && !atEnd) {
          add(PasteMark::Text, " ");
        } else {
          add(PasteMark::Space, runOf(' ', n));
        }
      }
      i += n;
      continue;
    }
    const auto b = static_cast<unsigned char>(ch);
    if (b < 0x20 || b == 0x7F) {
      add(PasteMark::Control, controlName(b));
      i++;
      continue;
    }
    if (b < 0x80) {
      add(PasteMark::Text, text.substr(i, 1));
      i++;
      continue;
    }
    std::size_t len = 0;
    const char32_t cp = core::DecodeUTF8At(text, i, &len);
    // At least one byte is consumed whatever the decoder reports, or the loop would not end.
    len = std::max<std::size_t>(len, 1);
    // U+FFFD is also the decoder's sign for bad input. Only when the bytes are not the real
    // encoding of U+FFFD is the byte shown by value.
    if (cp == 0xFFFD && text.substr(i, len) != "\xEF\xBF\xBD") {
      add(PasteMark::Control, byteName(b));
    } else if (cp >= 0x80 && cp < 0xA0) {
      add(PasteMark::Control, codeName(cp));
    } else if (invisible(cp)) {
      add(PasteMark::Code, codeName(cp));
    } else {
      add(PasteMark::Text, text.substr(i, len));
    }
    i += len;
  }
  return out;
}

}  // namespace workspace
