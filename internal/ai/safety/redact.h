// Text hygiene for everything the assistant sends to a model or shows:
// terminal escape stripping (terminal_text.cpp), secret and address redaction
// (redact.cpp), and the size-capped session context that goes with a chat
// request (session_context.cpp).
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace safety {

// One masked stretch, half-open byte offsets.
struct redactedSpan {
  std::size_t start = 0;
  std::size_t end = 0;
  std::string replacement;
  bool address = false;  // a network address under the privacy mask, not a secret

  bool operator==(const redactedSpan&) const = default;
};

struct redactedText {
  std::string text;
  std::vector<redactedSpan> spans;  // in the coordinates of `text`, ascending
};

// Finds secrets (and, with `privacy`, network addresses) in the whole of
// `text` and returns the part from `start` on with each masked stretch
// replaced by its marker. `start` is clamped to the text's length.
redactedText redactContext(std::string_view text, std::size_t start, bool privacy,
                           std::span<const std::string> secrets);

// StripANSI, then redactContext from offset 0; the text only.
std::string SanitizeContext(std::string_view text, bool privacy, std::span<const std::string> secrets = {});

// Removes terminal escape and control sequences; TAB, CR and LF survive.
std::string StripANSI(std::string_view text);

struct terminalRuneResult {
  char32_t cp;
  std::size_t size;
};
// The first character of a non-empty text; a lone byte 0x80-0x9F reads as
// that C1 control, other invalid bytes as U+FFFD, each with size 1.
terminalRuneResult terminalRune(std::string_view s);

struct ContextSnapshot {
  std::string SessionTitle;
  std::string HostLabel;
  std::string OSInfo;
  std::string CWD;
  std::string TerminalTail;
  std::string SelectedText;
  std::string ActiveFilePath;
  std::string ActiveFileSnippet;
  std::string LastErrorOutput;
  bool PrivacyMask = false;
  int MaxTailLines = 0;       // below 1: 120
  std::int64_t MaxBytes = 0;  // below 1: 12288
};

struct BuiltContext {
  std::string SystemContext;
  std::string PreviewSummary;
  int TailLines = 0;
  int RedactionCount = 0;
};

BuiltContext BuildContext(const ContextSnapshot& snapshot, std::span<const std::string> secrets = {});

// The [start, end) part of `text` that fits in `budget` bytes, counted from
// the end or the start, cut at character boundaries and never inside a span.
std::pair<std::size_t, std::size_t> contextBounds(std::string_view text, const std::vector<redactedSpan>& spans,
                                                  std::int64_t budget, bool fromEnd);

}  // namespace safety
