// Fuzzes the telemetry parser with arbitrary probe output, twice over one
// poller state (so the second sample has counters to compare with): every
// percentage stays within its range and no number is NaN.
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "internal/monitor/probe.h"

namespace {

bool pct(double v) { return std::isfinite(v) && v >= 0 && v <= 100; }

void check(const core::HostMetricsSnapshot& s) {
  if (!pct(s.CPUPercent) || !pct(s.DiskUsedPct)) std::abort();
  for (const auto& d : s.Disks) {
    if (!pct(d.UsedPct)) std::abort();
  }
  for (const auto& p : s.Processes) {
    if (!pct(p.MemPct) || !std::isfinite(p.CPUPct) || p.CPUPct < 0) std::abort();
  }
  if (s.Disks.size() > 6 || s.Processes.size() > monitor::kMaxProcessRows) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  // The first half is the first sample, the rest the second.
  const std::size_t cut = text.find('\x01');
  monitor::PollerState st;
  const auto t0 = monitor::SystemTime(std::chrono::seconds(1'700'000'000));
  check(monitor::ParseProbeOutput(text.substr(0, cut), &st, t0));
  if (cut != std::string_view::npos) {
    check(monitor::ParseProbeOutput(text.substr(cut + 1), &st, t0 + std::chrono::seconds(3)));
  }
  check(monitor::ParseProbeOutput(text, nullptr, t0));
  return 0;
}
