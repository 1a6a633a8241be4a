// The size-capped session context that goes with a chat request: the
// terminal's tail and the other parts, stripped, redacted and cut to fit.
#include <algorithm>
#include <cstdio>
#include <string>
#include <string_view>

#include "internal/ai/safety/redact.h"
#include "internal/ai/safety/text.h"
#include "internal/core/snippets.h"

namespace safety {

// Chooses the byte range [start, end) of s that fits the budget, keeping the end of the text when
// fromEnd is set and its beginning otherwise. Equal bounds mean that nothing fits.
std::pair<std::size_t, std::size_t> contextBounds(std::string_view s, const std::vector<redactedSpan>& spans,
                                                  std::int64_t budget, bool fromEnd) {
  if (budget < 1) return {0, 0};
  const std::size_t len = s.size();
  if (static_cast<std::uint64_t>(budget) >= len) return {0, len};
  const auto b = static_cast<std::size_t>(budget);
  // UTF-8 continuation bytes have the form 10xxxxxx. Both cuts move off them towards the kept
  // side, so a character is dropped whole and the range only shrinks.
  auto continuation = [&](std::size_t k) { return (static_cast<unsigned char>(s[k]) & 0xC0) == 0x80; };
  std::size_t start = 0, end = len;
  if (fromEnd) {
    start = len - b;
    while (start < len && continuation(start)) ++start;
  } else {
    end = b;
    while (end > 0 && continuation(end)) --end;
  }
  // A cut inside a redacted span drops the span entirely: with a span at [5, 9), a start of 6
  // becomes 9. Moving outwards would break the budget.
  for (const redactedSpan& sp : spans) {
    if (sp.start < start && start < sp.end) start = sp.end;
    if (sp.start < end && end < sp.end) end = sp.start;
  }
  // Keeps end from falling below start, so callers can subtract without wrapping.
  return {start, std::max(start, end)};
}

namespace {

// Each run of bytes that is not valid UTF-8 becomes one U+FFFD.
std::string validUTF8Runs(std::string&& s) {
  if (text::ValidUTF8(s)) return std::move(s);
  std::string out;
  out.reserve(s.size());
  bool inRun = false;
  std::size_t i = 0;
  while (i < s.size()) {
    const text::Rune r = text::DecodeRune(s.substr(i));
    if (!r.valid) {
      // Only the first bad byte of a run writes the replacement; decoding then retries one byte
      // further on.
      if (!inRun) out += "\xEF\xBF\xBD";
      inRun = true;
      i += 1;
      continue;
    }
    inRun = false;
    out.append(s.substr(i, r.size));
    i += r.size;
  }
  return out;
}

// Line breaks at the very end do not count as lines. For "a\nb\nc\n" and 2 lines, the second break
// from the end is at 1, so the tail starts at 2 with "b\nc". Shorter text starts at 0.
std::size_t tailStart(std::string_view s, int lines) {
  std::size_t end = s.size();
  while (end > 0 && (s[end - 1] == '\r' || s[end - 1] == '\n')) --end;
  int count = 0;
  for (std::size_t i = end; i-- > 0;) {
    if (s[i] == '\n' && ++count == lines) return i + 1;
  }
  return 0;
}

std::string format(const char* fmt, int n) {
  char buf[128];
  std::snprintf(buf, sizeof buf, fmt, n);
  return buf;
}

}  // namespace

BuiltContext BuildContext(const ContextSnapshot& snap, std::span<const std::string> secrets) {
  const int maxTail = snap.MaxTailLines < 1 ? 120 : snap.MaxTailLines;
  const std::int64_t maxBytes = snap.MaxBytes < 1 ? 12288 : snap.MaxBytes;
  struct section {
    const char* label;
    const std::string* field;
    bool tail;
  };
  // Order is priority: each section spends from the same byte budget, and the terminal tail gets
  // what is left.
  const section sections[] = {
      {"Session", &snap.SessionTitle, false},
      {"Host", &snap.HostLabel, false},
      {"OS", &snap.OSInfo, false},
      {"CWD", &snap.CWD, false},
      {"Active file", &snap.ActiveFilePath, false},
      {"Last error", &snap.LastErrorOutput, false},
      {"Selected text", &snap.SelectedText, false},
      {"Active file snippet", &snap.ActiveFileSnippet, false},
      {"Terminal tail", &snap.TerminalTail, true},
  };

  BuiltContext built;
  std::string& out = built.SystemContext;
  bool sawAddress = false;
  for (const section& sec : sections) {
    if (static_cast<std::int64_t>(out.size()) >= maxBytes) break;
    // Stripping and UTF-8 repair come before redaction because the spans are offsets into the
    // redacted text and later edits would shift them.
    const std::string cleaned = validUTF8Runs(StripANSI(*sec.field));
    const std::size_t begin = sec.tail ? tailStart(cleaned, maxTail) : 0;
    redactedText red = redactContext(cleaned, begin, snap.PrivacyMask, secrets);
    std::string& body = red.text;
    while (!body.empty() && (body.back() == '\r' || body.back() == '\n')) body.pop_back();
    if (core::TrimUnicodeSpace(body).empty()) continue;

    std::string header = out.empty() ? "" : "\n\n";
    header += sec.label;
    header += ":\n";
    const std::int64_t written = static_cast<std::int64_t>(out.size());
    // The header is paid for first: with 12288 allowed, 100 written and "\n\nOS:\n" taking 6, the
    // body may use 12182 bytes.
    auto [s, e] =
        contextBounds(body, red.spans, maxBytes - written - static_cast<std::int64_t>(header.size()), sec.tail);
    if (s == e) {
      // Once something is written, a section that does not fit is skipped, and a later one may
      // still fit. With nothing written yet, the body is tried without its header: a limit of 8
      // cannot hold "Session:\n", but can hold 8 bytes of the title.
      if (!out.empty()) continue;
      std::tie(s, e) = contextBounds(body, red.spans, maxBytes - written, sec.tail);
      if (s == e) continue;
      header.clear();
    }
    out += header;
    const std::string_view part = std::string_view(body).substr(s, e - s);
    out += part;
    // Counts only the spans that made it into the output, not those cut away.
    for (const redactedSpan& sp : red.spans) {
      if (sp.start >= s && sp.end <= e) {
        ++built.RedactionCount;
        sawAddress = sawAddress || sp.address;
      }
    }
    // Counted after the byte cut, so it can be lower than maxTail.
    if (sec.tail) built.TailLines = static_cast<int>(std::count(part.begin(), part.end(), '\n')) + 1;
  }

  if (built.TailLines > 0) {
    built.PreviewSummary = format("已附带 %d 行终端输出", built.TailLines);
  } else {
    built.PreviewSummary = out.empty() ? "未附带会话上下文" : "已附带会话上下文";
  }
  if (built.RedactionCount > 0) {
    built.PreviewSummary += format(" · 已脱敏 %d 处", built.RedactionCount);
    // The word for credentials is added only if no counted span is an address.
    if (!sawAddress) built.PreviewSummary += "凭据";
  }
  return built;
}

}  // namespace safety
