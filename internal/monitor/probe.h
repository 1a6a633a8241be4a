// Remote host telemetry: one POSIX shell probe script run as a single remote
// command, and the parser that turns its output into a HostMetricsSnapshot.
// A per-session PollerState carries the previous counters between samples
// (CPU percentage, network rates), counts failed probes and caches the
// host's hardware identification, after which the short script runs.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "internal/core/context.h"
#include "internal/core/error.h"
#include "internal/core/telemetry.h"

namespace monitor {

using SystemTime = std::chrono::system_clock::time_point;

// The marker line between the probe's sections.
inline constexpr std::string_view kSectionMarker = "---VELM_SEC---";

// The full probe: sections 0 to 10, then the hardware lines (section 11).
std::string_view ProbeScript();
// The short form: a prefix of the full script that stops before the marker
// that follows section 10, so it yields sections 0 to 10 only.
std::string_view ShortProbeScript();

// The host's hardware identification, read once per session.
struct HostHardware {
  std::string model;        // CPU model names joined with " / "
  std::string coreModels;   // named Arm core types joined with " / "
  std::string identifiers;  // unnamed core identifiers joined with " / "
  std::string system;       // vendor and product of the machine or board

  bool operator==(const HostHardware&) const = default;
};

// The per-session state of the metrics loop. One caller owns it and passes it
// to every collection; it is never used by two calls at once.
struct PollerState {
  std::uint64_t prevCPUTotal = 0;  // 0 = no previous sample
  std::uint64_t prevCPUIdle = 0;
  std::uint64_t prevRxBytes = 0;
  std::uint64_t prevTxBytes = 0;
  SystemTime prevSampleTime{};  // the zero time = no previous network sample
  int failures = 0;             // consecutive failed probes
  bool unsupported = false;     // telemetry given up for this host
  std::optional<HostHardware> hardware;

  // A manual refresh tries an unsupported host again.
  void ClearUnsupported() {
    unsupported = false;
    failures = 0;
  }
  // While the session is off screen: the next sample starts without a CPU
  // percentage and without rates.
  void ForgetBaseline() {
    prevCPUTotal = 0;
    prevSampleTime = SystemTime{};
  }
};

// The most output a probe run may return. The script prints a few KiB; a
// reply beyond this is refused before it is held in memory whole.
inline constexpr std::size_t kMaxProbeOutput = 1 << 20;
// The most process rows a sample keeps (the script's own listing holds 9).
inline constexpr std::size_t kMaxProcessRows = 9;
// "telemetry: probe output exceeds 1 MiB"
const core::Error& ErrProbeOutputTooLarge();

// One session channel able to run one command.
class CommandSession {
 public:
  virtual ~CommandSession() = default;
  // Runs `command` and returns its standard output and standard error
  // together. A channel error, a non-zero exit status or more output than
  // kMaxProbeOutput (ErrProbeOutputTooLarge) is an error.
  virtual core::Result<std::string> Run(const std::string& command) = 0;
  // Closes the channel; a Run in progress ends soon after. Safe from any
  // thread and more than once.
  virtual void Close() = 0;
};

// Opens a new session channel on the connection that telemetry rides on.
using SessionOpener = std::function<core::Result<std::shared_ptr<CommandSession>>(const core::Context& ctx)>;

// Runs the probe once over a fresh session channel and parses its output.
// With a state: an unsupported host answers at once with only Unsupported
// set; two failures in a row mark it unsupported. A context that ends first
// closes the channel and returns the context's error, leaving the state as
// it was. A channel that cannot be opened returns the opener's error.
core::Result<core::HostMetricsSnapshot> CollectOnce(const core::Context& ctx, const SessionOpener& open,
                                                    PollerState* state);

// Turns probe output into a sample taken at `now`. Never fails: unparsable
// numbers leave their fields 0 and their flags clear.
core::HostMetricsSnapshot ParseProbeOutput(std::string_view output, PollerState* state, SystemTime now);

// "--", "%d 分钟", "%d 小时 %d 分" or "%d 天 %d 小时".
std::string FormatUptime(std::int64_t seconds);

// ---- Rules shared with the local sampler and used by the parser ----

// Sets the totals and, against the state's previous counters, the rates.
void applyNetworkCounters(core::HostMetricsSnapshot& snap, PollerState* state, SystemTime now, std::uint64_t rxTotal,
                          std::uint64_t txTotal);
// Applies the CPU rule to a total and idle time read now.
void applyCPUTimes(core::HostMetricsSnapshot& snap, PollerState* state, std::uint64_t total, std::uint64_t idle);
// The total and idle time of a "cpu ..." line of /proc/stat; nullopt when the
// line is not one.
std::optional<std::pair<std::uint64_t, std::uint64_t>> parseCPULine(std::string_view line);
// Fills memory and swap from /proc/meminfo text.
void applyMemInfo(core::HostMetricsSnapshot& snap, std::string_view meminfo);
// Sums the byte counters of /proc/net/dev text (loopback skipped), names the
// first interface and sets NetAvailable. Returns (received, sent); when
// `accept` is given, only interfaces it accepts count.
std::pair<std::uint64_t, std::uint64_t> sumNetDev(core::HostMetricsSnapshot& snap, std::string_view netdev,
                                                  const std::function<bool(std::string_view)>& accept = {});

bool isVirtualFS(std::string_view filesystem, std::string_view mount);
std::string firstLine(std::string_view text);
HostHardware parseHostHardware(std::string_view section);
std::string cleanHardwareValue(std::string_view value);
std::string systemModel(std::string_view vendor, std::string_view model);
bool genericARMName(std::string_view name);
// (core name, identifier "0x%02x:0x%03x"); both empty for a bad value.
std::pair<std::string, std::string> armCoreIdentity(std::string_view value);

}  // namespace monitor
