// Texts from outside made safe to show on a terminal.
#include <cstdio>

#include "internal/mcp/service.h"

namespace mcp {

namespace {

// Covers the C0 and C1 controls, DEL, the bidirectional marks, embeddings and isolates, the line
// and paragraph separators and the byte order mark. Printed raw, these can move the cursor or
// reorder the visible text.
bool hiddenOrControl(char32_t c) {
  return c < 0x20 || c == 0x7F || (c >= 0x80 && c <= 0x9F) || c == 0x061C || c == 0x200E || c == 0x200F ||
         (c >= 0x2028 && c <= 0x202E) || (c >= 0x2066 && c <= 0x2069) || c == 0xFEFF;
}

void appendHex(std::string& out, const char* form, unsigned v) {
  char buf[16];
  std::snprintf(buf, sizeof buf, form, v);
  out += buf;
}

}  // namespace

std::string Printable(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  std::size_t i = 0;
  while (i < text.size()) {
    const auto b = static_cast<unsigned char>(text[i]);
    if (b < 0x80) {
      switch (b) {
        case '\n': out += "\\n"; break;
        case '\r': out += "\\r"; break;
        case '\t': out += "\\t"; break;
        default:
          if (hiddenOrControl(b)) {
            appendHex(out, "\\x%02x", b);
          } else {
            out.push_back(static_cast<char>(b));
          }
      }
      ++i;
      continue;
    }
    // One UTF-8 sequence, or a stray byte.
    std::size_t len = b >= 0xF0 && b <= 0xF4 ? 4 : b >= 0xE0 && b <= 0xEF ? 3 : b >= 0xC2 && b <= 0xDF ? 2 : 0;
    char32_t c = len == 4 ? b & 0x07 : len == 3 ? b & 0x0F : b & 0x1F;
    bool ok = len != 0 && i + len <= text.size();
    for (std::size_t k = 1; ok && k < len; ++k) {
      const auto cb = static_cast<unsigned char>(text[i + k]);
      if ((cb & 0xC0) != 0x80) ok = false;
      c = (c << 6) | (cb & 0x3F);
    }
    if (ok) {
      // Over-long forms, surrogates and code points past U+10FFFF.
      ok = !(len == 3 && (c < 0x800 || (c >= 0xD800 && c <= 0xDFFF))) && !(len == 4 && (c < 0x10000 || c > 0x10FFFF));
    }
    if (!ok) {
      // Only the lead byte is escaped and the scan moves on by one, so the bytes behind it are
      // judged afresh. E2 followed by A gives \xe2A, and a valid character after a broken sequence
      // is kept.
      appendHex(out, "\\x%02x", b);
      ++i;
      continue;
    }
    if (hiddenOrControl(c)) {
      appendHex(out, "\\u%04x", static_cast<unsigned>(c));
    } else {
      out.append(text.substr(i, len));
    }
    i += len;
  }
  return out;
}

}  // namespace mcp
