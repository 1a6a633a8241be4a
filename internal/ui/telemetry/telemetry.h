// Server telemetry of the session tabs: the metrics loop that samples the
// host of the tab on screen (the remote probe over the tab's connection, this
// machine for a local shell), the performance dock of the session sidebar and
// navigation sheet, and the server information dialog.
//
// The loop runs as a background task per tab; everything else here runs on
// the UI thread.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "internal/core/context.h"
#include "internal/core/error.h"
#include "internal/core/telemetry.h"
#include "internal/monitor/probe.h"
#include "internal/ui/kit/frame.h"
#include "internal/ui/theme/palette.h"
#include "internal/ui/workspace/controller.h"

namespace ssh {
class Client;
}

namespace workspace {

// ---- timings of the metrics loop ----
inline constexpr std::chrono::milliseconds kMetricsFirstDelay{120};
inline constexpr std::chrono::milliseconds kMetricsPeriodSSH{3000};
inline constexpr std::chrono::milliseconds kMetricsPeriodLocal{2500};
inline constexpr std::chrono::milliseconds kMetricsFollowUp{350};
inline constexpr std::chrono::milliseconds kMetricsRemoteDeadline{4500};

// The clock the loop waits on; tests put in one they move by hand.
class MetricsClock {
 public:
  using TimePoint = std::chrono::steady_clock::time_point;
  virtual ~MetricsClock() = default;
  virtual TimePoint Now() = 0;
  // With `lk` held on `mu`: waits on `cv` until `wake()` holds or the clock
  // reaches `deadline`. Whoever makes `wake()` true notifies `cv` under `mu`.
  virtual void WaitUntil(std::unique_lock<std::mutex>& lk, std::condition_variable& cv, TimePoint deadline,
                         const std::function<bool()>& wake) = 0;
};
// The steady clock.
std::shared_ptr<MetricsClock> SteadyMetricsClock();

// The manual-refresh queue of one metrics loop (capacity 1), and the loop's
// wake-up for its stop signals.
struct MetricsRefresh {
  std::mutex mu;
  std::condition_variable cv;
  bool pending = false;  // a manual sample is asked for
  bool stopped = false;  // the tab's loops or the Controller ended
  // Queues one request; false when one is already waiting.
  bool Offer();
};

// Takes one sample with the loop's poller state. Runs on the loop's task.
using MetricsSampler =
    std::function<core::Result<core::HostMetricsSnapshot>(const core::Context& ctx, monitor::PollerState* state)>;
// The remote probe over `client` (4.5 s deadline), or this machine when null.
MetricsSampler DefaultMetricsSampler(std::shared_ptr<ssh::Client> client);

// The feature's state on the Controller.
struct TelemetryState {
  // The selected dock segment: 0 core, 1 storage, 2 network.
  int PerfPanelTab = 0;
  // Direction of the last segment change: -1, 0 or +1.
  float PerfSlideDir = 0;
  // The server information dialog's panel: 0 overview, 1 storage, 2 network.
  int ServerInfoPanel = 0;
  // The dialog was open in the previous frame (an opening starts on the
  // overview, whichever button opened it).
  bool serverInfoWasOpen = false;
  // Test seam: the clock of loops started from now on (steady when none).
  std::shared_ptr<MetricsClock> clock;
  // Test seam: the text copied to the clipboard (the toolkit's otherwise).
  std::function<void(const std::string&)> copyText;
};
TelemetryState& telemetryState(Controller& c);

// Fills the hooks: the loop's start, the dock and the server information
// dialog.
void InstallTelemetry(Controller& c);

// ---- the loop (UI thread unless said otherwise) ----
// A new refresh queue, Metrics and RefreshingVitals cleared, and the loop
// started as a background task; a previous loop of the tab is left to its
// stop signal and its results are dropped.
void startSessionMetrics(Controller& c, const SessionTabPtr& tab, std::shared_ptr<ssh::Client> client);
// The same with a sampler of the caller's; `remote` picks the SSH period.
void startSessionMetricsWith(Controller& c, const SessionTabPtr& tab, bool remote, MetricsSampler sample);
bool canRefreshMetrics(const SessionTabPtr& tab);
void RefreshSessionMetricsNow(Controller& c, const SessionTabPtr& tab);
void SwitchPerfPanelTab(Controller& c, int index);
void openServerInfo(Controller& c);

// ---- formats ----
std::string compactBytes(std::uint64_t n);
std::string usageValue(std::uint64_t used, std::uint64_t total);
double percent(std::uint64_t used, std::uint64_t total);
std::string sampledCPU(const core::HostMetricsSnapshot& m);
std::string sampledNetworkRate(const core::HostMetricsSnapshot& m, std::uint64_t rate);
// The sentence shown in place of the numbers; empty when they can be shown.
std::string metricStatus(const SessionTab& tab);
theme::Color metricBarColor(double pct, const theme::Palette& p);
std::string displayMetricFilesystem(std::string_view source, bool mask);
// "HH:MM:SS" of a Unix time in local time.
std::string sampleClockText(std::int64_t unixSeconds);

// One labelled fact of the dialog and of the summary text.
struct serverInfoRow {
  std::string label;
  std::string value;  // empty when unknown
};
std::vector<serverInfoRow> serverHardwareRows(bool mask, const core::HostMetricsSnapshot& m);
std::vector<serverInfoRow> serverIdentityRows(bool mask, const SessionTab& tab, const core::HostMetricsSnapshot& m);
// The plain-text summary for the clipboard; empty without a tab.
std::string formatServerSummaryText(bool mask, const SessionTab* tab);

// ---- views ----
// The performance dock and its server information button, `width` wide at
// `min` (or ending at `bottom` when that is 0 or more); returns its height.
float renderSessionBottomLeftDock(Controller& c, Frame& f, const SessionTabPtr& tab, const theme::Palette& p,
                                  ImVec2 min, float width, float bottom);
void renderServerInfoModal(Controller& c, Frame& f, const theme::Palette& p);
// The dialog's copy action: the summary text to the clipboard and a toast.
void CopyServerSummary(Controller& c, const SessionTab& tab);

}  // namespace workspace
