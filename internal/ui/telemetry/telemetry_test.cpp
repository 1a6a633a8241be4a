/*
 * Checks the telemetry formats, the metrics loop and the telemetry views. The loop tests run the
 * real background task against a clock moved by hand and a scripted sampler: the test advances the
 * clock, the task wakes, samples, posts its result to the UI queue and sleeps again, and the tab
 * changes when that queue is run. Because sampling and applying are separate steps, a test can
 * alter the tab between them and check that a late result is dropped. The view tests draw frames
 * without a window, look widgets up by key in the registry and click them.
 */
#include "internal/ui/telemetry/telemetry.h"

#include <atomic>
#include <cmath>
#include <deque>
#include <limits>
#include <thread>

#include <gtest/gtest.h>

#include "tests/support/controller_fixture.h"
#include "tests/support/headless_ui.h"

namespace workspace {
namespace {

using namespace std::chrono_literals;
using testsupport::HeadlessUI;

const theme::Palette kPal = theme::WorkspacePalette(true, "jade");
constexpr std::uint64_t MiB = 1ull << 20, GiB = 1ull << 30;

// ---- formats ----

TEST(TelemetryFormats, SizesUsagesAndRates) {
  EXPECT_EQ(compactBytes(512), "512 B");
  // The unit is picked before rounding: 1048575 bytes is still below 1 MiB, so it is divided by
  // 1024, and 1023.999 prints as 1024.0 KiB.
  EXPECT_EQ(compactBytes(MiB - 1), "1024.0 KiB");
  EXPECT_EQ(compactBytes(MiB), "1 MiB");
  EXPECT_EQ(compactBytes(3 * GiB / 2), "1.5 GiB");
  // A total of 0 means unknown and gives the dash whatever `used` holds. A shared unit is written
  // once, as in "3.0 / 8.0 GiB"; with different units both sides keep their own.
  struct {
    std::uint64_t used, total;
    const char* want;
  } usages[] = {
      {0, 0, "—"},
      {5, 0, "—"},
      {0, 8 * GiB, "0 B / 8.0 GiB"},
      {3 * GiB, 8 * GiB, "3.0 / 8.0 GiB"},
      {512 * MiB, 2 * GiB, "512 MiB / 2.0 GiB"},
  };
  for (const auto& u : usages) EXPECT_EQ(usageValue(u.used, u.total), u.want) << u.used << "/" << u.total;
  // An unknown total gives 0 instead of a division by zero.
  EXPECT_EQ(percent(1, 0), 0);
  EXPECT_DOUBLE_EQ(percent(13, 10), 130);  // not clamped

  // The number is set before its flag, so the dash shows that the flag decides and not the value.
  // The rate below follows the same rule with NetRateReady.
  core::HostMetricsSnapshot m;
  m.CPUPercent = 12.345;
  EXPECT_EQ(sampledCPU(m), "—");
  m.CPUAvailable = true;
  EXPECT_EQ(sampledCPU(m), "12.3%");
  EXPECT_EQ(sampledNetworkRate(m, 2048), "—");
  m.NetRateReady = true;
  EXPECT_EQ(sampledNetworkRate(m, 2048), "2.0 KiB/s");
}

TEST(TelemetryFormats, ThresholdColours) {
  // Both thresholds belong to the higher band: 72 is already amber and 88 already vermilion. NaN
  // fails every ordered comparison and has to end on the accent colour, like a low reading.
  const theme::Color amber = theme::RGB(0xF59E0B);
  EXPECT_EQ(metricBarColor(71.99, kPal), kPal.Accent);
  EXPECT_EQ(metricBarColor(72, kPal), amber);
  EXPECT_EQ(metricBarColor(87.9, kPal), amber);
  EXPECT_EQ(metricBarColor(88, kPal), kPal.Vermilion);
  EXPECT_EQ(metricBarColor(130, kPal), kPal.Vermilion);
  EXPECT_EQ(metricBarColor(std::nan(""), kPal), kPal.Accent);
}

TEST(TelemetryFormats, FilesystemSourcesUnderTheMask) {
  EXPECT_EQ(displayMetricFilesystem("//nas.example.test/share/x", false), "//nas.example.test/share/x");
  // The mask replaces the host but keeps the leading slashes and the share name, so a reader can
  // still tell the mounts apart.
  const std::string share = displayMetricFilesystem("//nas.example.test/share", true);
  EXPECT_TRUE(share.starts_with("//")) << share;
  EXPECT_TRUE(share.ends_with("/share")) << share;
  EXPECT_EQ(share.find("nas.example.test"), std::string::npos) << share;
  const std::string nfs = displayMetricFilesystem("192.0.2.7:/export", true);
  EXPECT_TRUE(nfs.ends_with(":/export")) << nfs;
  EXPECT_EQ(nfs.find("192.0.2.7"), std::string::npos) << nfs;
  // A local device path names no host, so the mask leaves it alone.
  EXPECT_EQ(displayMetricFilesystem("/dev/sda1", true), "/dev/sda1");
}

TEST(TelemetryFormats, StatusSentenceFirstMatchWins) {
  SessionTab t;
  // A sample time and the unsupported mark are both set from the start, so the first two sentences
  // can only win because the connection state is looked at before either of them.
  t.Metrics.UpdatedAt = 100;
  t.Metrics.Unsupported = true;
  t.State = SessionState::Connecting;
  EXPECT_EQ(metricStatus(t), "正在连接");
  t.State = SessionState::Disconnected;
  EXPECT_EQ(metricStatus(t), "连接已断开");
  t.State = SessionState::Connected;
  EXPECT_EQ(metricStatus(t), "当前环境未提供性能数据");
  // Clearing the metrics resets UpdatedAt to 0, which stands for "never sampled"; the value 1
  // below is already enough to show the numbers.
  t.Metrics = {};
  EXPECT_EQ(metricStatus(t), "正在等待采样");
  t.Metrics.UpdatedAt = 1;
  EXPECT_EQ(metricStatus(t), "");
}

// ---- summary text ----

SessionTab remoteTab() {
  // A connected remote tab that has been sampled, but with CPU model, CPU figure and swap left
  // unset. The summary tests count on those gaps, so filling one in here changes the text they
  // expect.
  SessionTab t;
  t.ID = "sess_1";
  t.Title = "生产网关";
  t.State = SessionState::Connected;
  t.ConnCfg.Username = "ops";
  t.ConnCfg.Host = "192.0.2.10";
  t.ConnCfg.Port = 2222;
  t.RTTText = "38ms";
  auto& m = t.Metrics;
  m.UpdatedAt = 1700000000;
  m.Hostname = "gw-1";
  m.OSRelease = "Linux 6.1.0";
  m.PrettyOS = "Debian GNU/Linux 12 (bookworm)";
  m.Arch = "x86_64";
  m.CPUCores = 4;
  // 86400 + 3600 + 60 + 1 seconds: one day, one hour, one minute and one second. The summary
  // prints the two largest units only.
  m.UptimeSec = 90061;
  m.LoadAvailable = true;
  m.Load1 = 0.5;
  m.Load5 = 0.25;
  // 0.125 is exact in binary, so two decimals are a true tie, which goes to the even digit: 0.12.
  m.Load15 = 0.125;
  m.MemUsedBytes = 512 * MiB;
  m.MemTotalBytes = 2 * GiB;
  // The second mount has a total of 0, so its usage is the dash and the summary must leave its
  // line out.
  m.Disks = {{"/", "/dev/vda1", 3 * GiB, 8 * GiB, 37.5}, {"/srv", "192.0.2.7:/export", 0, 0, 0}};
  m.NetAvailable = true;
  m.NetRxTotal = 2048;
  m.NetTxTotal = 3 * MiB;
  return t;
}

TEST(TelemetrySummary, SkipsEmptyDashAndNotProvidedLines) {
  SessionTab t = remoteTab();
  // No CPU model and no core models on a sampled host: "系统未提供" in the
  // dialog, no line in the text; no swap and no CPU figure: no lines either.
  EXPECT_EQ(serverHardwareRows(false, t.Metrics)[0].value, "系统未提供");
  // The whole text is compared, so the order of the lines and the missing line break at the end
  // are fixed here too.
  EXPECT_EQ(formatServerSummaryText(false, &t),
            "会话: 生产网关\n"
            "逻辑处理器: 4\n"
            "CPU 架构: x86_64\n"
            "主机名: gw-1\n"
            "连接端点: ops@192.0.2.10:2222\n"
            "操作系统: Debian GNU/Linux 12 (bookworm)\n"
            "内核版本: Linux 6.1.0\n"
            "运行时长: 1 天 1 小时\n"
            "负载 1/5/15 分: 0.50 / 0.25 / 0.12\n"
            "内存: 512 MiB / 2.0 GiB\n"
            "存储 /: 3.0 / 8.0 GiB\n"
            "握手延迟: 38ms\n"
            "累计接收: 2.0 KiB\n"
            "累计发送: 3 MiB");
  EXPECT_EQ(formatServerSummaryText(false, nullptr), "");
}

TEST(TelemetrySummary, LocalTabAndMask) {
  SessionTab t = remoteTab();
  t.IsLocal = true;
  t.Metrics.CPUAvailable = true;
  t.Metrics.CPUPercent = 7;
  // Only the swap total is set. With a known total, 0 used is a real reading and is printed as "0
  // B", not taken for a missing value.
  t.Metrics.SwapTotalBytes = GiB;
  t.Metrics.CPUModel = "Example CPU";
  const std::string text = formatServerSummaryText(false, &t);
  EXPECT_NE(text.find("连接端点: 本机 Shell\n"), std::string::npos) << text;
  EXPECT_NE(text.find("处理器占用: 7.0%\n"), std::string::npos) << text;
  EXPECT_NE(text.find("交换空间: 0 B / 1.0 GiB"), std::string::npos) << text;
  EXPECT_NE(text.find("CPU 型号: Example CPU\n"), std::string::npos) << text;
  // RTTText still holds "38ms" from remoteTab(), so it is IsLocal that removes the line.
  EXPECT_EQ(text.find("握手延迟"), std::string::npos) << text;
  // Masked: the remote endpoint gives nothing away.
  SessionTab r = remoteTab();
  const std::string masked = formatServerSummaryText(true, &r);
  EXPECT_EQ(masked.find("192.0.2.10"), std::string::npos) << masked;
  // Not sampled yet: the CPU model row stays empty rather than "系统未提供".
  core::HostMetricsSnapshot none;
  EXPECT_EQ(serverHardwareRows(false, none)[0].value, "");
}

// ---- the metrics loop ----

// A clock moved by the test. A loop waiting on it is a "sleeper" with a
// sequence number, so the test knows when the loop has settled.
class ManualClock final : public MetricsClock {
 public:
  TimePoint Now() override {
    std::lock_guard l(mu_);
    return now_;
  }
  void WaitUntil(std::unique_lock<std::mutex>& lk, std::condition_variable& cv, TimePoint deadline,
                 const std::function<bool()>& wake) override {
    // The caller's mutex is held here, and `mu_` is taken inside it. That order, caller's mutex
    // first and `mu_` second, is the one Advance() must not reverse.
    auto s = std::make_shared<sleeper>();
    s->mu = lk.mutex();
    s->cv = &cv;
    s->deadline = deadline;
    {
      std::lock_guard l(mu_);
      // The number is given before the wait begins and stays the same when a notification wakes
      // the thread too early, so a new number means a new call of WaitUntil.
      s->seq = ++seq_;
      sleepers_.push_back(s);
    }
    while (!wake() && Now() < deadline) cv.wait(lk);
    // `cv.wait` has taken the caller's mutex again by now. Leaving the list before returning keeps
    // Sleeping() from reporting a loop that is already working.
    std::lock_guard l(mu_);
    std::erase(sleepers_, s);
  }
  // The deadline of a loop asleep after `afterSeq` (none yet: nullopt).
  std::optional<std::pair<std::uint64_t, std::chrono::milliseconds>> Sleeping(std::uint64_t afterSeq) {
    std::lock_guard l(mu_);
    // Numbers start at 1, so an `afterSeq` of 0 matches any sleeper. The delay is counted from the
    // current manual time: a loop that sleeps again without the clock moving reports the same
    // remaining time.
    for (auto& s : sleepers_) {
      if (s->seq > afterSeq)
        return std::make_pair(s->seq, std::chrono::duration_cast<std::chrono::milliseconds>(s->deadline - now_));
    }
    return std::nullopt;
  }
  void Advance(std::chrono::milliseconds d) {
    // The list is copied so that `mu_` is free before a sleeper's mutex is taken. WaitUntil()
    // takes the two the other way round, and holding both here could deadlock.
    std::vector<std::shared_ptr<sleeper>> ss;
    {
      std::lock_guard l(mu_);
      now_ += d;
      ss = sleepers_;
    }
    for (auto& s : ss) {
      // Notifying under the sleeper's mutex closes a gap: the loop holds it from its look at the
      // clock until it waits, so the notification cannot fall between the two and get lost.
      std::lock_guard g(*s->mu);
      s->cv->notify_all();
    }
  }

 private:
  // One call of WaitUntil in progress. The mutex and the condition variable are borrowed from the
  // caller, not owned.
  struct sleeper {
    std::mutex* mu = nullptr;
    std::condition_variable* cv = nullptr;
    TimePoint deadline;
    std::uint64_t seq = 0;
  };
  std::mutex mu_;
  TimePoint now_{};
  std::uint64_t seq_ = 0;
  std::vector<std::shared_ptr<sleeper>> sleepers_;
};

using testsupport::FakeWindow;

// One sampler call as the loop made it.
struct SampleCall {
  // `hadBaseline` and `unsupported` are read from the poller state on entry, so they show what the
  // loop handed over and not what the sample made of it.
  MetricsClock::TimePoint at;
  bool hadBaseline = false;
  bool unsupported = false;
};

// One connected tab whose loop uses the manual clock and the scripted sampler. `calls` is shared
// with the loop's task under `mu`; `seq` belongs to the test thread and holds the last sleep it
// has seen. The tab starts off screen until show(true).
struct LoopFixture {
  testsupport::TempDir dir;
  std::shared_ptr<Controller> c = testsupport::NewTestController(dir);
  std::shared_ptr<ManualClock> clock = std::make_shared<ManualClock>();
  SessionTabPtr tab = std::make_shared<SessionTab>();
  std::uint64_t seq = 0;
  std::mutex mu;
  std::vector<SampleCall> calls;
  // What the next samples return (front first); empty: a good sample.
  std::deque<std::string> script;  // "ok", "fail", "unsupported"
  std::int64_t stamp = 0;
  std::atomic<double> cpu{0};  // the CPU reading of the next good samples

  LoopFixture() {
    // The clock has to be in place before start(), because it is picked up by loops started from
    // then on.
    telemetryState(*c).clock = clock;
    tab->ID = "sess_t";
    tab->State = SessionState::Connected;
    // The tab's stop signal is derived from the Controller's closed signal, so the loop can be
    // ended for this tab alone or together with the Controller.
    auto [stop, cancel] = core::WithCancel(c->ClosedSignal());
    tab->StopBg = stop;
    tab->StopBgCancel = cancel;
    c->Sessions.push_back(tab);
  }
  ~LoopFixture() { c->Close(); }

  MetricsSampler sampler() {
    return [this](const core::Context&, monitor::PollerState* st) -> core::Result<core::HostMetricsSnapshot> {
      std::lock_guard l(mu);
      // Recorded before the state is touched below. A previous CPU total other than 0 means that
      // an earlier sample left something to compute rates from.
      calls.push_back({clock->Now(), st->prevCPUTotal != 0, st->unsupported});
      std::string what = script.empty() ? "ok" : script.front();
      if (!script.empty()) script.pop_front();
      // A failure returns without setting prevCPUTotal, so a failed first sample leaves the loop
      // without a baseline.
      if (what == "fail") return core::Fail(std::string("probe failed"));
      core::HostMetricsSnapshot m;
      if (what == "unsupported") {
        // The mark goes into the poller state, which the loop keeps between samples, and into the
        // snapshot, which reaches the tab.
        st->unsupported = true;
        m.Unsupported = true;
        return m;
      }
      st->prevCPUTotal = 100;
      // Only good samples raise the stamp, so UpdatedAt on the tab tells which good sample was
      // applied last.
      m.UpdatedAt = ++stamp;
      m.CPUPercent = cpu;
      return m;
    };
  }
  void start(bool remote) { startSessionMetricsWith(*c, tab, remote, sampler()); }
  std::size_t callCount() {
    std::lock_guard l(mu);
    return calls.size();
  }
  SampleCall call(std::size_t i) {
    std::lock_guard l(mu);
    return calls.at(i);
  }
  // Runs the UI queue until the loop sleeps again; returns its delay.
  std::chrono::milliseconds settle() {
    std::optional<std::pair<std::uint64_t, std::chrono::milliseconds>> s;
    // The queue is run while waiting, and only a sleep newer than `seq` counts, so the sleep the
    // loop was in before the call cannot be mistaken for the next one.
    EXPECT_TRUE(testsupport::PumpUntil(c->UI, [&] { return (s = clock->Sleeping(seq)).has_value(); }));
    // No sleep was seen in time. A negative delay matches none of the expected ones, so the
    // caller's comparison fails as well.
    if (!s) return -1ms;
    seq = s->first;
    // The sleep may be noticed before the loop's last post has run; draining once more applies it
    // before the test looks at the tab.
    c->UI.Drain();
    return s->second;
  }
  // Waits until the loop sleeps again without running what it posted.
  void sleptAgain() {
    // A limit in real time, since the manual clock does not move by itself. The queue is left
    // alone on purpose: the caller wants to change something between the sample and its result.
    const auto end = std::chrono::steady_clock::now() + 30s;
    std::optional<std::pair<std::uint64_t, std::chrono::milliseconds>> s;
    while (!(s = clock->Sleeping(seq)) && std::chrono::steady_clock::now() < end) std::this_thread::yield();
    ASSERT_TRUE(s.has_value());
    seq = s->first;
  }
  // Moves the clock to the loop's deadline and waits for the next sleep.
  std::chrono::milliseconds tick(std::chrono::milliseconds d) {
    // `d` has to reach the deadline. After a shorter step the loop stays in the same wait under
    // its old number, and settle() would find no new sleep.
    clock->Advance(d);
    return settle();
  }
  void show(bool on) { c->visibleMetrics.store(on ? tab.get() : nullptr); }
  std::vector<std::string> toasts() {
    std::vector<std::string> out;
    // The newest toast comes first, which is why the tests read the latest one with front().
    for (const auto& t : c->Toasts) out.push_back(t.Text);
    return out;
  }
};

TEST(TelemetryLoop, HiddenTabNeverSamplesAndShownTabFollowsUp) {
  LoopFixture fx;
  fx.start(true);
  // The first delay applies whether or not the tab is on screen; visibility is looked at when the
  // tick comes.
  EXPECT_EQ(fx.settle(), 120ms);
  // Not on screen: every tick re-arms at the SSH period and takes nothing.
  EXPECT_EQ(fx.tick(120ms), 3000ms);
  EXPECT_EQ(fx.tick(3000ms), 3000ms);
  EXPECT_EQ(fx.callCount(), 0u);
  // Shown: the next tick is a first sample (no baseline), 350 ms later the
  // sample that can compute rates, then the period.
  fx.show(true);
  EXPECT_EQ(fx.tick(3000ms), 350ms);
  ASSERT_EQ(fx.callCount(), 1u);
  EXPECT_FALSE(fx.call(0).hadBaseline);
  EXPECT_EQ(fx.tab->Metrics.UpdatedAt, 1);
  // The follow-up happens once: its sample already has a baseline, so the next delay is the full
  // period.
  EXPECT_EQ(fx.tick(350ms), 3000ms);
  ASSERT_EQ(fx.callCount(), 2u);
  EXPECT_TRUE(fx.call(1).hadBaseline);
  EXPECT_EQ(fx.tab->Metrics.UpdatedAt, 2);
  // An idle tick forgets the baseline: shown again, it starts over.
  fx.show(false);
  EXPECT_EQ(fx.tick(3000ms), 3000ms);
  fx.show(true);
  EXPECT_EQ(fx.tick(3000ms), 350ms);
  ASSERT_EQ(fx.callCount(), 3u);
  EXPECT_FALSE(fx.call(2).hadBaseline);
}

TEST(TelemetryLoop, LocalPeriodAndAutomaticFailuresShowNothing) {
  LoopFixture fx;
  fx.show(true);
  fx.script = {"fail"};
  fx.start(false);
  EXPECT_EQ(fx.settle(), 120ms);
  // A failed first sample leaves no baseline: the period follows.
  EXPECT_EQ(fx.tick(120ms), 2500ms);
  EXPECT_EQ(fx.callCount(), 1u);
  // The failure changes neither the metrics nor the toasts, because nobody asked for this sample.
  // A failed manual refresh does show a toast.
  EXPECT_EQ(fx.tab->Metrics.UpdatedAt, 0);
  EXPECT_TRUE(fx.c->Toasts.empty());
  EXPECT_EQ(fx.tick(2500ms), 350ms);
  EXPECT_EQ(fx.tab->Metrics.UpdatedAt, 1);
  // A result that arrives after the tab stopped being shown is dropped.
  fx.clock->Advance(350ms);
  fx.sleptAgain();
  // The failed one, the first good one and the late one. The late sample carries stamp 2, so a tab
  // still at 1 proves that visibility is checked again when the result is applied.
  EXPECT_EQ(fx.callCount(), 3u);
  fx.show(false);
  fx.c->UI.Drain();
  EXPECT_EQ(fx.tab->Metrics.UpdatedAt, 1);
}

TEST(TelemetryLoop, ManualRefreshIsServedAtOnceAndKeepsTheTimer) {
  LoopFixture fx;
  fx.start(true);
  EXPECT_EQ(fx.settle(), 120ms);
  EXPECT_TRUE(canRefreshMetrics(fx.tab));
  RefreshSessionMetricsNow(*fx.c, fx.tab);
  EXPECT_TRUE(fx.tab->RefreshingVitals);
  EXPECT_FALSE(canRefreshMetrics(fx.tab));
  RefreshSessionMetricsNow(*fx.c, fx.tab);  // at most one outstanding
  // Served although the tab is not on screen; the timer keeps its 120 ms.
  EXPECT_EQ(fx.settle(), 120ms);
  ASSERT_TRUE(testsupport::PumpUntil(fx.c->UI, [&] { return !fx.tab->RefreshingVitals; }));
  // Two requests but one sample: the second came while RefreshingVitals was set and was not
  // queued.
  EXPECT_EQ(fx.callCount(), 1u);
  EXPECT_EQ(fx.tab->Metrics.UpdatedAt, 1);
  EXPECT_EQ(fx.toasts(), std::vector<std::string>{"已更新服务器信息"});

  fx.script = {"fail"};
  RefreshSessionMetricsNow(*fx.c, fx.tab);
  ASSERT_TRUE(testsupport::PumpUntil(fx.c->UI, [&] { return !fx.tab->RefreshingVitals; }));
  EXPECT_EQ(fx.tab->Metrics.UpdatedAt, 1);  // kept
  EXPECT_EQ(fx.toasts().front(), "刷新服务器信息失败");
}

TEST(TelemetryLoop, UnsupportedHostIsRetriedOnlyByHand) {
  LoopFixture fx;
  fx.show(true);
  // One entry for the automatic tick and one for the first manual refresh. The script is then
  // empty, so the second manual refresh gets a good sample.
  fx.script = {"unsupported", "unsupported"};
  fx.start(true);
  fx.settle();
  // An unsupported host leaves no baseline, so there is no 350 ms follow-up.
  EXPECT_EQ(fx.tick(120ms), 3000ms);
  EXPECT_TRUE(fx.tab->Metrics.Unsupported);
  EXPECT_EQ(metricStatus(*fx.tab), "当前环境未提供性能数据");
  // Automatic ticks leave it alone.
  EXPECT_EQ(fx.tick(3000ms), 3000ms);
  EXPECT_EQ(fx.callCount(), 1u);
  // A manual refresh clears the mark first and tries again.
  RefreshSessionMetricsNow(*fx.c, fx.tab);
  ASSERT_TRUE(testsupport::PumpUntil(fx.c->UI, [&] { return !fx.tab->RefreshingVitals; }));
  ASSERT_EQ(fx.callCount(), 2u);
  EXPECT_FALSE(fx.call(1).unsupported);
  EXPECT_EQ(fx.toasts().front(), "当前环境未提供性能数据");
  RefreshSessionMetricsNow(*fx.c, fx.tab);
  ASSERT_TRUE(testsupport::PumpUntil(fx.c->UI, [&] { return !fx.tab->RefreshingVitals; }));
  EXPECT_FALSE(fx.tab->Metrics.Unsupported);
  EXPECT_EQ(fx.toasts().front(), "已更新服务器信息");
}

TEST(TelemetryLoop, ResultsOfAReplacedLoopOrALeftSessionAreDropped) {
  LoopFixture fx;
  fx.start(true);
  fx.settle();
  RefreshSessionMetricsNow(*fx.c, fx.tab);
  // The sample has been taken, but its result still waits in the UI queue. settle() would have
  // applied it here.
  fx.sleptAgain();
  ASSERT_EQ(fx.callCount(), 1u);
  // A reconnect starts a new loop before the old result is applied.
  auto [stop, cancel] = core::WithCancel(fx.c->ClosedSignal());
  // The old loop is cancelled before the tab's signal is overwritten; afterwards the tab no longer
  // holds the means to stop it.
  fx.tab->StopBgCancel();
  fx.tab->StopBg = stop;
  fx.tab->StopBgCancel = cancel;
  fx.start(true);
  // Now the old loop's result runs. The tab is connected and good stamp 1 is waiting, so only its
  // belonging to a replaced loop can keep UpdatedAt at 0.
  fx.c->UI.Drain();
  EXPECT_EQ(fx.tab->Metrics.UpdatedAt, 0);
  EXPECT_FALSE(fx.tab->RefreshingVitals);
  EXPECT_TRUE(fx.c->Toasts.empty());
  // A manual result for a tab that left "connected" is dropped too, and the
  // refresh does not stay in flight.
  fx.settle();
  RefreshSessionMetricsNow(*fx.c, fx.tab);
  fx.sleptAgain();
  ASSERT_EQ(fx.callCount(), 2u);
  fx.tab->State = SessionState::Disconnected;
  fx.c->UI.Drain();
  EXPECT_EQ(fx.tab->Metrics.UpdatedAt, 0);
  EXPECT_FALSE(fx.tab->RefreshingVitals);
  EXPECT_FALSE(canRefreshMetrics(fx.tab));
}

TEST(TelemetryLoop, HiddenOrMinimisedWindowStopsSamplingUnlessCapturing) {
  LoopFixture fx;
  auto win = std::make_shared<FakeWindow>();
  fx.c->Win = win;
  fx.show(true);
  win->minimized = true;
  fx.start(true);
  fx.settle();
  EXPECT_EQ(fx.tick(120ms), 3000ms);
  win->minimized = false;
  // No longer minimised but hidden: either condition alone is enough to stop sampling.
  win->visible = false;
  EXPECT_EQ(fx.tick(3000ms), 3000ms);
  EXPECT_EQ(fx.callCount(), 0u);
  fx.c->CaptureMetrics = true;
  EXPECT_EQ(fx.tick(3000ms), 350ms);
  EXPECT_EQ(fx.callCount(), 1u);
  fx.c->CaptureMetrics = false;
  win->visible = true;
  // The sample taken while capturing counts as the baseline, so this one completes the pair and
  // the period follows.
  EXPECT_EQ(fx.tick(350ms), 3000ms);
  EXPECT_EQ(fx.callCount(), 2u);
  fx.c->Win = nullptr;
}

TEST(TelemetryLoop, ASampleThatReadsAsTheLastRedrawsNothing) {
  LoopFixture fx;
  auto win = std::make_shared<FakeWindow>();
  fx.c->Win = win;
  fx.show(true);
  fx.start(true);
  fx.settle();
  // Counted from here, because starting the loop may already have asked for a redraw.
  const int before = win->invalidated;
  EXPECT_EQ(fx.tick(120ms), 350ms);  // the first sample shows
  EXPECT_EQ(win->invalidated, before + 1);
  EXPECT_EQ(fx.tick(350ms), 3000ms);  // the same readings at a later time
  // The new time is stored although nothing is redrawn: a changed UpdatedAt alone does not count
  // as a changed reading.
  EXPECT_EQ(fx.tab->Metrics.UpdatedAt, 2);
  EXPECT_EQ(win->invalidated, before + 1);
  fx.cpu = 12.5;
  EXPECT_EQ(fx.tick(3000ms), 3000ms);
  EXPECT_EQ(fx.tab->Metrics.CPUPercent, 12.5);
  EXPECT_EQ(win->invalidated, before + 2);
  fx.c->Win = nullptr;
}

TEST(TelemetryLoop, StopsWithTheTabsBackgroundWork) {
  LoopFixture fx;
  fx.start(true);
  fx.settle();
  fx.tab->StopBgCancel();
  // The clock is never advanced here, so the cancellation itself has to wake the loop out of its
  // 120 ms wait.
  ASSERT_TRUE(testsupport::PumpUntil(fx.c->UI, [&] { return !fx.clock->Sleeping(0).has_value(); }));
}

TEST(TelemetryPanel, SegmentSwitchSetsTheSlideDirection) {
  testsupport::TempDir dir;
  auto c = testsupport::NewTestController(dir);
  auto& st = telemetryState(*c);
  SwitchPerfPanelTab(*c, 2);
  EXPECT_EQ(st.PerfPanelTab, 2);
  // From segment 0 to 2 gives +1: the direction is the sign of the change, not its distance.
  // Choosing the current segment again below keeps the last direction.
  EXPECT_EQ(st.PerfSlideDir, 1);
  SwitchPerfPanelTab(*c, 0);
  EXPECT_EQ(st.PerfSlideDir, -1);
  SwitchPerfPanelTab(*c, 0);
  EXPECT_EQ(st.PerfSlideDir, -1);
  EXPECT_EQ(st.PerfPanelTab, 0);
  c->Close();
}

// ---- views ----

struct ViewFixture {
  // A sampled remote tab on screen with no metrics loop behind it, so `metricRefresh` is null
  // until a test sets one.
  testsupport::TempDir dir;
  std::shared_ptr<Controller> c = testsupport::NewTestController(dir);
  SessionTabPtr tab = std::make_shared<SessionTab>(remoteTab());
  ViewFixture() {
    c->Sessions.push_back(tab);
    c->SwitchActiveTab(1);
  }
  ~ViewFixture() { c->Close(); }
  HeadlessUI::DrawFn dialog() {
    return [this](Frame& f) { renderServerInfoModal(*c, f, kPal); };
  }
};

TEST(ServerInfoDialog, ClosesItselfOnTheHub) {
  ViewFixture fx;
  HeadlessUI ui;
  fx.c->SwitchActiveTab(0);
  fx.c->ServerInfoModalOpen = true;
  ui.Frame(fx.dialog());
  EXPECT_FALSE(fx.c->ServerInfoModalOpen);
  EXPECT_TRUE(ui.registry.Dialogs.empty());
}

TEST(ServerInfoDialog, PanelsRefreshAndCopy) {
  ViewFixture fx;
  HeadlessUI ui(800, 800);
  auto draw = fx.dialog();
  std::string copied;
  telemetryState(*fx.c).copyText = [&](const std::string& t) { copied = t; };
  // A panel other than the overview is chosen before opening, so the reset has something to undo.
  telemetryState(*fx.c).ServerInfoPanel = 2;
  fx.c->ServerInfoModalOpen = true;
  ui.Frames(2, draw);
  // Every opening starts on the overview.
  EXPECT_EQ(telemetryState(*fx.c).ServerInfoPanel, 0);
  // Without a metrics loop the refresh is disabled.
  ASSERT_NE(ui.registry.Find("srv-info-refresh"), nullptr);
  EXPECT_TRUE(ui.registry.Find("srv-info-refresh")->Disabled);
  const auto* updated = ui.registry.Find("srv-info-updated");
  ASSERT_NE(updated, nullptr);
  EXPECT_EQ(updated->Text, "更新于 " + sampleClockText(1700000000));
  // Storage: one keyed card per mount.
  ASSERT_TRUE(ui.Click("srv-section-1", draw));
  ui.Frame(draw);
  EXPECT_NE(ui.registry.Find("srv-disk-0"), nullptr);
  EXPECT_NE(ui.registry.Find("srv-disk-1"), nullptr);
  // Copy: the summary text and a toast.
  ASSERT_TRUE(ui.Click("srv-info-copy", draw));
  EXPECT_EQ(copied, formatServerSummaryText(false, fx.tab.get()));
  EXPECT_EQ(fx.c->Toasts.front().Text, "已复制服务器信息");
  // With a loop and no refresh in flight the refresh is enabled; while one
  // runs it shows the spinner and is disabled.
  fx.tab->metricRefresh = std::make_shared<MetricsRefresh>();
  ui.Frame(draw);
  EXPECT_FALSE(ui.registry.Find("srv-info-refresh")->Disabled);
  ASSERT_TRUE(ui.Click("srv-info-refresh", draw));
  EXPECT_TRUE(fx.tab->RefreshingVitals);
  EXPECT_TRUE(fx.tab->metricRefresh->pending);
  ui.Frame(draw);
  EXPECT_TRUE(ui.registry.Find("srv-info-refresh")->Disabled);
  EXPECT_TRUE(ui.registry.Find("srv-info-refresh")->Spinner);
  ASSERT_TRUE(ui.Click("srv-info-close", draw));
  EXPECT_FALSE(fx.c->ServerInfoModalOpen);
}

TEST(ServerInfoDialog, NarrowWindowHidesTheUpdateTime) {
  ViewFixture fx;
  // At 420 px the time gives way while the copy button stays; the test above finds the time at 800
  // px.
  HeadlessUI ui(420, 700);
  fx.c->ServerInfoModalOpen = true;
  ui.Frames(2, fx.dialog());
  EXPECT_EQ(ui.registry.Find("srv-info-updated"), nullptr);
  EXPECT_NE(ui.registry.Find("srv-info-copy"), nullptr);
}

TEST(PerformanceDock, StatusSentenceAndSegments) {
  ViewFixture fx;
  HeadlessUI ui(400, 600);
  // A `bottom` of -1 places the dock downwards from `min` instead of ending it at a given edge.
  auto draw = [&](Frame& f) { renderSessionBottomLeftDock(*fx.c, f, fx.tab, kPal, ImVec2(10, 10), 220, -1); };
  fx.tab->State = SessionState::Connecting;
  ui.Frame(draw);
  ASSERT_NE(ui.registry.Find("sess-perf-card"), nullptr);
  EXPECT_EQ(ui.registry.Find("sess-perf-card")->Text, "正在连接");
  fx.tab->State = SessionState::Connected;
  ui.Frame(draw);
  // An empty sentence means that the card shows the numbers.
  EXPECT_EQ(ui.registry.Find("sess-perf-card")->Text, "");
  ASSERT_TRUE(ui.Click("perf-seg-2", draw));
  EXPECT_EQ(telemetryState(*fx.c).PerfPanelTab, 2);
  EXPECT_EQ(telemetryState(*fx.c).PerfSlideDir, 1);
  ASSERT_TRUE(ui.Click("sess-server-info-btn", draw));
  EXPECT_TRUE(fx.c->ServerInfoModalOpen);
}

}  // namespace
}  // namespace workspace
