// Formats of the telemetry views and the facts of the server information
// dialog and its summary text. Pure functions of their inputs.
#include <cmath>
#include <cstdio>
#include <ctime>

#include "internal/monitor/probe.h"
#include "internal/sftp/service.h"
#include "internal/ui/kit/masked_endpoint.h"
#include "internal/ui/telemetry/telemetry.h"
#include "internal/vault/masking.h"

namespace workspace {

namespace {

// Binary units kept as doubles, so the divisions below keep their fraction and the size tests need
// no integer casts back.
constexpr double kMiB = 1024.0 * 1024.0;
constexpr double kGiB = 1024.0 * 1024.0 * 1024.0;

// The format must take exactly one double. Output longer than 63 characters is cut, not overrun.
std::string printf1(const char* fmt, double v) {
  char buf[64];
  std::snprintf(buf, sizeof buf, fmt, v);
  return buf;
}

}  // namespace

// The unit is chosen before rounding, so one byte under 1 GiB prints as "1024 MiB", while 1.5 GiB
// prints as "1.5 GiB". Whole MiB are enough in the middle range; only GiB keeps a decimal.
std::string compactBytes(std::uint64_t n) {
  if (double(n) < kMiB) return sftp::FormatIECBytes(std::int64_t(n));
  if (double(n) < kGiB) return printf1("%.0f MiB", double(n) / kMiB);
  return printf1("%.1f GiB", double(n) / kGiB);
}

// A zero total counts as "no reading" and gives the dash that formatServerSummaryText filters out.
// If either side is under 1 GiB each number carries its own unit, as in "512 MiB / 8.0 GiB";
// otherwise they share one, as in "3.5 / 8.0 GiB".
std::string usageValue(std::uint64_t used, std::uint64_t total) {
  if (total == 0) return "—";
  if (double(used) < kGiB || double(total) < kGiB) return compactBytes(used) + " / " + compactBytes(total);
  char buf[96];
  std::snprintf(buf, sizeof buf, "%.1f / %.1f GiB", double(used) / kGiB, double(total) / kGiB);
  return buf;
}

// Zero total yields 0 instead of a division by zero. Multiplying as double avoids integer
// overflow, and the result is not clamped: used above total gives more than 100.
double percent(std::uint64_t used, std::uint64_t total) {
  if (total == 0) return 0;
  return double(used) * 100.0 / double(total);
}

std::string sampledCPU(const core::HostMetricsSnapshot& m) {
  return m.CPUAvailable ? printf1("%.1f%%", m.CPUPercent) : "—";
}

std::string sampledNetworkRate(const core::HostMetricsSnapshot& m, std::uint64_t rate) {
  return m.NetRateReady ? sftp::FormatIECBytes(std::int64_t(rate)) + "/s" : "—";
}

// The order matters: a tab that is connecting or disconnected reports that first, whatever its
// last sample says. An empty result means there is nothing to report, and the dialog then draws no
// status line.
std::string metricStatus(const SessionTab& tab) {
  if (tab.State == SessionState::Connecting) return "正在连接";
  if (tab.State == SessionState::Disconnected) return "连接已断开";
  if (tab.Metrics.Unsupported) return "当前环境未提供性能数据";
  if (tab.Metrics.UpdatedAt == 0) return "正在等待采样";
  return {};
}

// Limits are inclusive and tested from the top: 88 gives Vermilion, 87.9 the fixed middle colour,
// 71.9 the accent.
theme::Color metricBarColor(double pct, const theme::Palette& p) {
  if (pct >= 88) return p.Vermilion;
  if (pct >= 72) return theme::RGB(0xF59E0B);
  return p.Accent;
}

// With masking on, network sources have only their host part passed to displayHost: "//nas/share"
// masks "nas" and keeps "/share". The "//" form is tested first, so a later ":/" inside its path
// cannot be taken for the end of a host.
std::string displayMetricFilesystem(std::string_view source, bool mask) {
  if (mask) {
    if (source.starts_with("//")) {
      std::string_view rest = source.substr(2);
      auto slash = rest.find('/');
      if (slash == std::string_view::npos) return "//" + displayHost(rest, true);
      return "//" + displayHost(rest.substr(0, slash), true) + "/" + std::string(rest.substr(slash + 1));
    }
    // For "nas:/export" the split is at index 3; the two separator characters are skipped and
    // written back around the masked host.
    if (auto at = source.find(":/"); at != std::string_view::npos) {
      return displayHost(source.substr(0, at), true) + ":/" + std::string(source.substr(at + 2));
    }
  }
  return vault::RedactDisplay(source, mask);
}

// Uses the time zone of the machine running the UI, not that of the sampled host. A time that
// localtime_r cannot convert gives an empty string.
std::string sampleClockText(std::int64_t unixSeconds) {
  std::time_t t = std::time_t(unixSeconds);
  std::tm tm{};
  if (localtime_r(&t, &tm) == nullptr) return {};
  char buf[16];
  std::snprintf(buf, sizeof buf, "%02d:%02d:%02d", tm.tm_hour, tm.tm_min, tm.tm_sec);
  return buf;
}

std::vector<serverInfoRow> serverHardwareRows(bool mask, const core::HostMetricsSnapshot& m) {
  std::string model = vault::RedactDisplay(m.CPUModel, mask);
  // The placeholder needs a supported sample that has arrived without any model. Before the first
  // sample the value stays empty, so the row is hidden instead of claiming the system gave
  // nothing. formatServerSummaryText compares against this exact text; change both together.
  if (model.empty() && m.CPUCoreModels.empty() && m.UpdatedAt != 0 && !m.Unsupported) model = "系统未提供";
  return {
      {"CPU 型号", model},
      {"CPU 核心型号", m.CPUCoreModels},
      {"CPU 标识", m.CPUIdentifiers},
      {"逻辑处理器", m.CPUCores > 0 ? std::to_string(m.CPUCores) : std::string()},
      {"CPU 架构", m.Arch},
      {"设备型号", vault::RedactDisplay(m.SystemModel, mask)},
  };
}

std::vector<serverInfoRow> serverIdentityRows(bool mask, const SessionTab& tab, const core::HostMetricsSnapshot& m) {
  std::vector<serverInfoRow> rows;
  rows.push_back({"主机名", displayHost(m.Hostname, mask)});
  rows.push_back({"连接端点", tab.IsLocal
                                  ? std::string("本机 Shell")
                                  : maskEndpoint(tab.ConnCfg.Username, tab.ConnCfg.Host, tab.ConnCfg.Port, mask)});
  // Without a pretty name this row falls back to the release string, so it then equals the kernel
  // row below.
  rows.push_back({"操作系统", !m.PrettyOS.empty() ? m.PrettyOS : m.OSRelease});
  rows.push_back({"内核版本", m.OSRelease});
  if (m.UptimeSec > 0) rows.push_back({"运行时长", monitor::FormatUptime(m.UptimeSec)});
  // Gated by a flag rather than by value, because a load of 0.00 is a valid reading.
  if (m.LoadAvailable) {
    char buf[96];
    std::snprintf(buf, sizeof buf, "%.2f / %.2f / %.2f", m.Load1, m.Load5, m.Load15);
    rows.push_back({"负载 1/5/15 分", buf});
  }
  return rows;
}

// Collects the same rows the dialog shows, then filters them in one place, so the row builders may
// hand over empty values freely. A null tab gives an empty text.
std::string formatServerSummaryText(bool mask, const SessionTab* tab) {
  if (tab == nullptr) return {};
  const core::HostMetricsSnapshot& m = tab->Metrics;
  std::vector<serverInfoRow> rows;
  rows.push_back({"会话", displayHost(tab->Title, mask)});
  for (auto& r : serverHardwareRows(mask, m)) rows.push_back(std::move(r));
  for (auto& r : serverIdentityRows(mask, *tab, m)) rows.push_back(std::move(r));
  rows.push_back({"处理器占用", sampledCPU(m)});
  rows.push_back({"内存", usageValue(m.MemUsedBytes, m.MemTotalBytes)});
  for (const auto& d : m.Disks) {
    rows.push_back({"存储 " + vault::RedactDisplay(d.Mount, mask), usageValue(d.UsedBytes, d.TotalBytes)});
  }
  rows.push_back({"交换空间", usageValue(m.SwapUsedBytes, m.SwapTotalBytes)});
  if (!tab->IsLocal) rows.push_back({"握手延迟", tab->RTTText});
  if (m.NetAvailable) {
    rows.push_back({"累计接收", compactBytes(m.NetRxTotal)});
    rows.push_back({"累计发送", compactBytes(m.NetTxTotal)});
  }
  std::string out;
  for (const auto& r : rows) {
    // Compares whole values, so a partly filled one such as "0 B / 8.0 GiB" would stay. The
    // literals must match those made by usageValue, sampledCPU and serverHardwareRows.
    if (r.value.empty() || r.value == "—" || r.value == "系统未提供") continue;
    // The break goes before every line but the first, so the text has no trailing newline.
    if (!out.empty()) out += "\n";
    out += r.label + ": " + r.value;
  }
  return out;
}

}  // namespace workspace
