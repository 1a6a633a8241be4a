/*
 * Samples the machine the program runs on into a HostMetricsSnapshot. CollectLocal copies names
 * and models that are cached after the first call, then reads CPU times, memory, disks and network
 * counters afresh and passes them through apply functions, several of them shared with the remote
 * probe. The caller's PollerState holds the previous CPU and network counters, so a percentage or
 * a rate needs two calls with the same state. The remaining functions turn drive lists, os-release
 * and cpuinfo text and Windows figures into snapshot values without touching the system.
 */
#include "internal/monitor/local.h"

#include <algorithm>
#include <mutex>
#include <set>
#include <unordered_set>

#include "internal/monitor/parse_util.h"
#include "internal/platform/sysmetrics.h"

namespace monitor {

using core::HostMetricsSnapshot;
using namespace monitor::text;

namespace {

// The two OS names start as "Linux", so an unreadable kernel record or os-release file still
// leaves something to show; the other fields start empty.
struct StaticInfo {
  std::string hostname;
  std::string prettyOS = "Linux";
  std::string osRelease = "Linux";
  std::string arch;
  std::string cpuModel;
  std::string systemModel;
};

// A file that could not be read gives an empty string, and parseHostHardware skips a line with an
// empty value.
std::string firstLineOf(const std::optional<std::string>& text) { return text ? firstLine(*text) : std::string(); }

// call_once makes concurrent first callers wait for one fill. After that the record is only read,
// so the returned reference needs no lock.
const StaticInfo& localStaticInfo() {
  static StaticInfo info;
  static std::once_flag once;
  std::call_once(once, [] {
    info.hostname = platform::HostName();
    if (auto k = platform::Kernel()) {
      info.osRelease = k->sysname + " " + k->release;
      info.arch = k->machine;
    }
    std::string name;
    // The second path is tried when the first cannot be read, not when the first is readable but
    // holds no name; then the default name stays.
    if (auto osr = platform::ReadSystemFile("/etc/os-release"))
      name = osReleaseName(*osr);
    else if (auto osr2 = platform::ReadSystemFile("/usr/lib/os-release"))
      name = osReleaseName(*osr2);
    if (!name.empty()) info.prettyOS = name;

    // The same hardware lines the remote probe prints, through the same rules.
    std::string lines;
    if (auto cpuinfo = platform::ReadSystemFile("/proc/cpuinfo", 4 << 20)) lines += cpuinfoHardwareLines(*cpuinfo);
    if (auto product = platform::ReadSystemFile("/sys/class/dmi/id/product_name")) {
      lines += "system-vendor\t" + firstLineOf(platform::ReadSystemFile("/sys/class/dmi/id/sys_vendor")) + "\n";
      lines += "system-model\t" + firstLine(*product) + "\n";
    }
    if (auto model = platform::ReadSystemFile("/proc/device-tree/model")) {
      std::string m = *model;
      // Device-tree strings end in a NUL byte, which would otherwise become part of the model
      // name.
      m.erase(std::remove(m.begin(), m.end(), '\0'), m.end());
      lines += "device-model\t" + m + "\n";
    }
    // The cpu-part lines are parsed too, but the local sampler keeps just the model and system
    // names from the result.
    HostHardware hw = parseHostHardware(lines);
    info.cpuModel = hw.model;
    info.systemModel = hw.system;
  });
  return info;
}

// Puts "/" first, then adds real filesystems in mount order until six are held, the same limit
// that applyDrives sets for its list. The device set lets one filesystem in once: if /data and
// /srv share a device, the one mounted first is listed.
void collectDisks(HostMetricsSnapshot& s) {
  std::vector<DriveUsage> drives;
  std::set<std::uint64_t> devices;
  std::string rootSource;
  const auto mounts = platform::Mounts();
  for (const auto& m : mounts) {
    if (m.mountPoint == "/") rootSource = m.source;  // the last mount on "/" is the visible one
  }
  // "/" is the main disk whatever it is mounted from (an overlay in a container).
  if (auto fs = platform::StatFilesystem("/")) {
    drives.push_back({"/", rootSource, fs->totalBytes, fs->freeBytes});
    // Claiming the root device here keeps bind mounts of the root filesystem out of the loop
    // below.
    if (auto dev = platform::DeviceOf("/")) devices.insert(*dev);
  }
  for (const auto& m : mounts) {
    if (drives.size() >= 6) break;
    if (m.mountPoint == "/") continue;
    // Source and type are both tested because a mount can carry a free-form source name while its
    // type gives it away, as with a tmpfs.
    if (isVirtualFS(m.source, m.mountPoint) || isVirtualFS(m.fsType, m.mountPoint)) continue;
    auto dev = platform::DeviceOf(m.mountPoint);
    if (!dev || !devices.insert(*dev).second) continue;  // bind mounts of a filesystem already listed
    auto fs = platform::StatFilesystem(m.mountPoint);
    if (!fs || fs->totalBytes == 0) continue;
    drives.push_back({m.mountPoint, m.source, fs->totalBytes, fs->freeBytes});
  }
  applyDrives(s, drives, "/");
}

// A rate is computed only when the interface list and the counters were both read. Returning early
// keeps the old baseline, so the next good sample averages over the longer gap instead of starting
// again.
void collectNetwork(HostMetricsSnapshot& s, PollerState* state, SystemTime now) {
  auto ifaces = platform::NetInterfaces();
  auto netdev = platform::ReadSystemFile("/proc/net/dev");
  if (!ifaces || !netdev) return;  // the state's network fields stay as they were
  std::unordered_set<std::string> counted;
  for (const auto& i : *ifaces) {
    // Interfaces that are down or loopback stay out of the sums; if none is left,
    // applyNetworkCounters clears the baseline time.
    if (i.up && !i.loopback) counted.insert(i.name);
  }
  auto [rx, tx] = sumNetDev(s, *netdev, [&](std::string_view name) { return counted.contains(std::string(name)); });
  applyNetworkCounters(s, state, now, rx, tx);
}

}  // namespace

HostMetricsSnapshot CollectLocal(PollerState* state) {
  const StaticInfo& info = localStaticInfo();
  // One timestamp serves both UpdatedAt and the network rate interval.
  const SystemTime now = std::chrono::system_clock::now();
  HostMetricsSnapshot s;
  s.UpdatedAt = std::chrono::duration_cast<std::chrono::seconds>(now.time_since_epoch()).count();
  s.Hostname = info.hostname;
  s.PrettyOS = info.prettyOS;
  s.OSRelease = info.osRelease;
  s.Arch = info.arch;
  s.CPUModel = info.cpuModel;
  s.SystemModel = info.systemModel;
  s.CPUCores = platform::OnlineProcessors();
  if (auto ms = platform::UptimeMillis(); ms > 0) s.UptimeSec = ms / 1000;

  if (auto stat = platform::ReadSystemFile("/proc/stat", 64 << 10)) {
    // The aggregate "cpu" line comes first in /proc/stat; the per-core lines after it are not
    // needed.
    if (auto cpu = parseCPULine(firstLine(*stat))) applyCPUTimes(s, state, cpu->first, cpu->second);
  }
  if (auto meminfo = platform::ReadSystemFile("/proc/meminfo")) applyMemInfo(s, *meminfo);
  collectDisks(s);
  collectNetwork(s, state, now);
  return s;
}

void applyDrives(HostMetricsSnapshot& s, const std::vector<DriveUsage>& drives, std::string_view preferredRoot) {
  bool haveMain = false;
  for (const auto& d : drives) {
    if (d.totalBytes == 0) continue;
    // Free space at or beyond the total counts as 0 used, since the unsigned subtraction would
    // wrap. With 1000 total and 250 free, used is 750 and the percentage 75.
    const std::uint64_t used = d.freeBytes < d.totalBytes ? d.totalBytes - d.freeBytes : 0;
    const double pct = static_cast<double>(used) / static_cast<double>(d.totalBytes) * 100;
    // The limit applies to the list alone; a preferred root in eighth place still becomes the main
    // disk below.
    if (s.Disks.size() < 6) s.Disks.push_back({d.root, d.filesystem, used, d.totalBytes, pct});
    if (!haveMain || EqualFold(d.root, preferredRoot)) {
      haveMain = true;
      s.DiskMount = d.root;
      s.DiskUsedBytes = used;
      s.DiskTotalBytes = d.totalBytes;
      s.DiskUsedPct = pct;
    }
  }
}

std::string osReleaseName(std::string_view text) {
  std::string pretty, name;
  for (auto raw : Lines(text)) {
    std::string_view line = TrimSpace(raw);
    if (line.empty() || line.front() == '#') continue;
    size_t eq = line.find('=');
    if (eq == std::string_view::npos) continue;
    std::string_view key = line.substr(0, eq);
    std::string_view v = line.substr(eq + 1);
    std::string value;
    // Quotes are removed only as a matching pair around the whole value, so a lone or unbalanced
    // quote stays in the text.
    if (v.size() >= 2 && (v.front() == '"' || v.front() == '\'') && v.back() == v.front()) {
      const char q = v.front();
      v = v.substr(1, v.size() - 2);
      for (size_t i = 0; i < v.size(); ++i) {
        // The backslash is dropped and the next character kept as it is; a backslash at the very
        // end has nothing to escape and stays.
        if (q == '"' && v[i] == '\\' && i + 1 < v.size()) ++i;  // shell escapes inside double quotes
        value += v[i];
      }
    } else {
      value = std::string(v);
    }
    if (key == "PRETTY_NAME")
      pretty = value;
    else if (key == "NAME")
      name = value;
  }
  // An empty PRETTY_NAME counts as unset. When a key is repeated, its last value wins.
  return pretty.empty() ? name : pretty;
}

// Must give the same output as the awk program in the probe script, including its limits of 8
// models and 16 parts, so a change to either belongs in both.
std::string cpuinfoHardwareLines(std::string_view cpuinfo) {
  std::string out, implementer;
  std::vector<std::string> models, parts;
  bool hardware = false;
  for (auto line : Lines(cpuinfo)) {
    size_t colon = line.find(':');
    if (colon == std::string_view::npos) continue;
    std::string_view key = line.substr(0, colon);
    while (!key.empty() && (key.back() == ' ' || key.back() == '\t')) key.remove_suffix(1);
    std::string_view value = line.substr(colon + 1);
    while (!value.empty() && (value.front() == ' ' || value.front() == '\t')) value.remove_prefix(1);
    while (!value.empty() && (value.back() == ' ' || value.back() == '\t')) value.remove_suffix(1);
    if (key == "processor") {
      // Each "processor" line starts a new CPU block. Without the reset, a part number in a block
      // that lacks an implementer would be paired with the previous CPU's.
      implementer.clear();
    } else if (key == "model name" || key == "Processor") {
      std::string v(value);
      if (!v.empty() && models.size() < 8 && std::find(models.begin(), models.end(), v) == models.end()) {
        models.push_back(v);
        out += "cpu-model\t" + v + "\n";
      }
    } else if (key == "CPU implementer") {
      implementer = std::string(value);
    } else if (key == "CPU part") {
      std::string pair = implementer + " " + std::string(value);
      if (!implementer.empty() && !value.empty() && parts.size() < 16 &&
          std::find(parts.begin(), parts.end(), pair) == parts.end()) {
        parts.push_back(pair);
        out += "cpu-part\t" + pair + "\n";
      }
    } else if (key == "Hardware" && !hardware) {
      // The first Hardware line wins even when its value is empty; the flag, not the value, blocks
      // later ones.
      hardware = true;
      out += "cpuinfo-hardware\t" + std::string(value) + "\n";
    }
  }
  return out;
}

// The page-file figures include physical memory, so swap is what lies beyond it. With 16000
// physical, 6000 available, 20000 page total and 7000 page available, 10000 is in use, the commit
// is 13000, and swap is 3000 of 4000.
void applyMemoryStatus(HostMetricsSnapshot& s, const MemoryStatusEx& m) {
  s.MemTotalBytes = m.ullTotalPhys;
  if (m.ullAvailPhys < m.ullTotalPhys) s.MemUsedBytes = m.ullTotalPhys - m.ullAvailPhys;
  if (m.ullTotalPageFile > m.ullTotalPhys) s.SwapTotalBytes = m.ullTotalPageFile - m.ullTotalPhys;
  const std::uint64_t commit = m.ullAvailPageFile < m.ullTotalPageFile ? m.ullTotalPageFile - m.ullAvailPageFile : 0;
  // The commit can exceed memory in use by more than the swap total, hence the cap.
  if (s.MemUsedBytes < commit) s.SwapUsedBytes = std::min(commit - s.MemUsedBytes, s.SwapTotalBytes);
}

std::pair<std::string, std::string> windowsVersionNames(std::string_view productName, std::string_view displayVersion,
                                                        std::string_view buildNumber) {
  std::string product(productName);
  // A build that is not a whole number leaves the product name unchanged.
  if (auto build = ParseInt<long long>(buildNumber); build && *build >= 22000) {
    if (size_t at = product.find("Windows 10"); at != std::string::npos) product.replace(at, 10, "Windows 11");
  }
  std::string pretty = "Microsoft Windows", release = "Windows NT";
  if (!product.empty()) pretty = product;
  if (!displayVersion.empty()) pretty = product + " (" + std::string(displayVersion) + ")";
  if (!buildNumber.empty()) release = "Windows NT Build " + std::string(buildNumber);
  return {pretty, release};
}

std::string nativeArch(std::uint16_t machine) { return machine == 0xAA64 ? "arm64" : "x86_64"; }

}  // namespace monitor
