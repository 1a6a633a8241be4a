// Feeds arbitrary bytes to escape stripping, redaction and context building:
// no crash or hang, no escape byte left behind, markers never cut, and the
// context never exceeds its byte cap.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "internal/ai/safety/redact.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  // First byte: flags and a known-secret length; the rest is the text.
  const std::uint8_t flags = data[0];
  const std::string_view text(reinterpret_cast<const char*>(data + 1), size - 1);
  const bool privacy = (flags & 1) != 0;
  std::vector<std::string> secrets;
  const std::size_t secretLen = (flags >> 1) & 0x0F;
  if (secretLen > 0 && secretLen <= text.size()) secrets.emplace_back(text.substr(text.size() - secretLen));

  const std::string stripped = safety::StripANSI(text);
  if (stripped.find('\x1b') != std::string::npos) std::abort();
  if (safety::StripANSI(stripped) != stripped) std::abort();

  const std::string clean = safety::SanitizeContext(text, privacy, secrets);
  (void)clean;

  const std::size_t start = text.empty() ? 0 : flags % (text.size() + 1);
  const safety::redactedText r = safety::redactContext(text, start, privacy, secrets);
  std::size_t prevEnd = 0;
  for (const auto& sp : r.spans) {
    if (sp.start < prevEnd || sp.end <= sp.start || sp.end > r.text.size()) std::abort();
    if (r.text.compare(sp.start, sp.end - sp.start, sp.replacement) != 0) std::abort();
    prevEnd = sp.end;
  }

  safety::ContextSnapshot snap;
  snap.TerminalTail = std::string(text);
  snap.SelectedText = std::string(text.substr(0, text.size() / 3));
  snap.PrivacyMask = privacy;
  snap.MaxBytes = 1 + (flags >> 5) * 97;
  snap.MaxTailLines = 1 + (flags & 7);
  const safety::BuiltContext b = safety::BuildContext(snap, secrets);
  if (static_cast<std::int64_t>(b.SystemContext.size()) > snap.MaxBytes) std::abort();
  if (b.PreviewSummary.empty()) std::abort();
  return 0;
}
