// Feeds arbitrary bytes to the command risk rating: it must never crash, hang
// or return an incomplete assessment.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "internal/ai/safety/risk.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const safety::RiskAssessment r = safety::ClassifyCommand(text);
  const bool known = r.Level == "L0" || r.Level == "L1" || r.Level == "L2";
  if (!known || r.Label.empty() || r.Reason.empty() || r.MatchedRules.empty() ||
      r.RequireDoubleConfirm != (r.Level == "L2")) {
    std::abort();
  }
  if (r.Level == "L0" && (r.MatchedRules.size() != 1 || r.MatchedRules[0] != "read-only-allowlist")) std::abort();
  (void)safety::sqlRisk(text);
  return 0;
}
