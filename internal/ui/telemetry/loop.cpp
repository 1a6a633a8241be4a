// The metrics loop of a session tab: samples the tab's host while its numbers
// are on screen, at once on a manual refresh, and hands each sample to the UI
// thread, where a result of a replaced loop or of a tab that left "connected"
// is dropped.
#include <memory>
#include <utility>

#include "internal/monitor/local.h"
#include "internal/monitor/ssh_session.h"
#include "internal/ui/telemetry/telemetry.h"

namespace workspace {

namespace {

class steadyClock final : public MetricsClock {
 public:
  TimePoint Now() override { return std::chrono::steady_clock::now(); }
  void WaitUntil(std::unique_lock<std::mutex>& lk, std::condition_variable& cv, TimePoint deadline,
                 const std::function<bool()>& wake) override {
    cv.wait_until(lk, deadline, wake);
  }
};

struct loopArgs {
  std::weak_ptr<Controller> ctl;
  SessionTabPtr tab;
  bool remote = false;
  std::shared_ptr<Window> win;
  core::Context stop;
  std::shared_ptr<MetricsRefresh> refresh;
  std::shared_ptr<MetricsClock> clock;
  MetricsSampler sample;
};

bool baselinePresent(const monitor::PollerState& st) {
  return st.prevCPUTotal != 0 || st.prevSampleTime != monitor::SystemTime{};
}

// The tab's numbers are not on screen: another tab (or none) is the target,
// or the main window is hidden or minimised outside the screenshot mode.
bool loopIdle(const loopArgs& a) {
  auto c = a.ctl.lock();
  if (!c || c->Closed()) return true;
  if (c->visibleMetrics.load() != a.tab.get()) return true;
  if (c->CaptureMetrics.load() || !a.win) return false;
  // The window's state belongs to the UI thread: ask there.
  auto shown = std::make_shared<bool>(false);
  auto win = a.win;
  if (!c->UI.RunOnUI([shown, win] { *shown = !win->Destroyed() && win->Visible() && !win->Minimized(); })) return true;
  return !*shown;
}

// True when the views would show `next` otherwise than `cur`: any reading
// differs (the sample time shows only as sampled or not yet).
bool metricsChanged(const core::HostMetricsSnapshot& cur, const core::HostMetricsSnapshot& next) {
  core::HostMetricsSnapshot a = cur, b = next;
  a.UpdatedAt = a.UpdatedAt != 0;
  b.UpdatedAt = b.UpdatedAt != 0;
  return !(a == b);
}

// Applies a sample; returns whether anything shown changed.
bool applyMetricsResult(Controller& c, const SessionTabPtr& tab, const std::shared_ptr<MetricsRefresh>& refresh,
                        bool manual, const core::Result<core::HostMetricsSnapshot>& res) {
  if (tab->metricRefresh != refresh) return false;
  if (tab->State != SessionState::Connected) {
    // The refresh ended with the session; its spinner must not stay.
    if (manual) tab->RefreshingVitals = false;
    return manual;
  }
  if (!manual && c.visibleMetrics.load() != tab.get()) return false;
  bool changed = false;
  if (res) {
    changed = metricsChanged(tab->Metrics, *res);
    tab->Metrics = *res;
  }
  if (!manual) return changed;
  tab->RefreshingVitals = false;
  if (res && res->Unsupported) {
    c.PushToast(ToastKind::Error, "当前环境未提供性能数据");
  } else if (!res) {
    c.PushToast(ToastKind::Error, "刷新服务器信息失败");
  } else {
    c.PushToast(ToastKind::Success, "已更新服务器信息");
  }
  return true;
}

void takeSample(const loopArgs& a, monitor::PollerState& st, bool manual, const core::Context& ctx) {
  if (manual && st.unsupported) st.ClearUnsupported();
  auto res = a.sample(ctx, &st);
  if (!manual && !res) return;
  auto c = a.ctl.lock();
  if (!c || c->Closed()) return;
  // A sample that reads as the last one changes nothing on the screen.
  c->PostUIWhenChanged(a.tab, [weak = a.ctl, tab = a.tab, refresh = a.refresh, manual, res = std::move(res)] {
    auto c = weak.lock();
    if (!c || c->Closed()) return false;
    return applyMetricsResult(*c, tab, refresh, manual, res);
  });
}

void runSessionMetricsLoop(const loopArgs& a, const core::Context& taskCtx) {
  MetricsRefresh& q = *a.refresh;
  auto wake = [&q] {
    std::lock_guard lock(q.mu);
    q.stopped = true;
    q.cv.notify_all();
  };
  core::DoneRegistration onStop = a.stop.OnDone(wake);
  core::DoneRegistration onClose = taskCtx.OnDone(wake);
  monitor::PollerState state;
  const auto period = a.remote ? kMetricsPeriodSSH : kMetricsPeriodLocal;
  MetricsClock::TimePoint deadline = a.clock->Now() + kMetricsFirstDelay;
  for (;;) {
    bool manual = false;
    {
      std::unique_lock lock(q.mu);
      a.clock->WaitUntil(lock, q.cv, deadline, [&q] { return q.stopped || q.pending; });
      if (q.stopped) return;
      manual = q.pending;
      q.pending = false;
    }
    if (manual) {
      // Served at once; the timer keeps its time.
      takeSample(a, state, true, taskCtx);
      continue;
    }
    if (loopIdle(a)) {
      // Off screen: the next shown sample starts a new baseline.
      state.ForgetBaseline();
      deadline = a.clock->Now() + period;
      continue;
    }
    if (state.unsupported) {
      deadline = a.clock->Now() + period;
      continue;
    }
    const bool first = !baselinePresent(state);
    takeSample(a, state, false, taskCtx);
    deadline = a.clock->Now() + (first && baselinePresent(state) ? kMetricsFollowUp : period);
  }
}

}  // namespace

std::shared_ptr<MetricsClock> SteadyMetricsClock() {
  static auto clock = std::make_shared<steadyClock>();
  return clock;
}

bool MetricsRefresh::Offer() {
  std::lock_guard lock(mu);
  if (pending) return false;
  pending = true;
  cv.notify_all();
  return true;
}

MetricsSampler DefaultMetricsSampler(std::shared_ptr<ssh::Client> client) {
  if (client) {
    return [client](const core::Context& ctx, monitor::PollerState* st) {
      auto [dctx, cancel] = core::WithTimeout(ctx, kMetricsRemoteDeadline);
      auto r = monitor::CollectOnce(dctx, client, st);
      cancel();
      return r;
    };
  }
  return [](const core::Context&, monitor::PollerState* st) -> core::Result<core::HostMetricsSnapshot> {
    return monitor::CollectLocal(st);
  };
}

void startSessionMetricsWith(Controller& c, const SessionTabPtr& tab, bool remote, MetricsSampler sample) {
  if (!tab || c.Closed()) return;
  auto& st = telemetryState(c);
  auto q = std::make_shared<MetricsRefresh>();
  tab->metricRefresh = q;
  tab->RefreshingVitals = false;
  tab->Metrics = {};
  loopArgs a;
  a.ctl = c.weak_from_this();
  a.tab = tab;
  a.remote = remote;
  a.win = c.Win;
  a.stop = tab->StopBg;
  a.refresh = q;
  a.clock = st.clock ? st.clock : SteadyMetricsClock();
  a.sample = std::move(sample);
  c.Tasks.Go([a = std::move(a)](const core::Context& ctx) { runSessionMetricsLoop(a, ctx); });
}

void startSessionMetrics(Controller& c, const SessionTabPtr& tab, std::shared_ptr<ssh::Client> client) {
  const bool remote = client != nullptr;
  startSessionMetricsWith(c, tab, remote, DefaultMetricsSampler(std::move(client)));
}

bool canRefreshMetrics(const SessionTabPtr& tab) {
  return tab && tab->metricRefresh && tab->State == SessionState::Connected && !tab->RefreshingVitals;
}

void RefreshSessionMetricsNow(Controller& c, const SessionTabPtr& tab) {
  (void)c;
  if (!canRefreshMetrics(tab)) return;
  tab->RefreshingVitals = true;
  tab->metricRefresh->Offer();
}

void SwitchPerfPanelTab(Controller& c, int index) {
  auto& st = telemetryState(c);
  if (index == st.PerfPanelTab) return;
  st.PerfSlideDir = index > st.PerfPanelTab ? 1.0f : -1.0f;
  st.PerfPanelTab = index;
}

void openServerInfo(Controller& c) {
  telemetryState(c).ServerInfoPanel = 0;
  c.ServerInfoModalOpen = true;
}

TelemetryState& telemetryState(Controller& c) {
  if (!c.Telemetry) c.Telemetry = std::make_shared<TelemetryState>();
  return *c.Telemetry;
}

}  // namespace workspace
