/*
 * Collects telemetry from a host by running one shell script over a command session and parsing
 * its marker-separated output. CollectOnce picks the script, runs it on a helper thread while it
 * waits for the result or the context, and hands the text to ParseProbeOutput, which gives each
 * section to its own parser. PollerState links the calls: it holds the previous counters for
 * percentages and rates, the hardware found by the first full probe, and the failure count that
 * marks a host unsupported. Calls sharing a state must not overlap, as nothing here locks it.
 */
#include "internal/monitor/probe.h"

#include <algorithm>
#include <condition_variable>
#include <cstdio>
#include <mutex>
#include <thread>
#include <unordered_map>
#include <vector>

#include "internal/monitor/parse_util.h"

namespace monitor {

using core::HostMetricsSnapshot;
using namespace monitor::text;

namespace {

// Sections 0 to 10 on one line, each command followed by the marker echo.
// The short form is this line without its final marker echo.
constexpr std::string_view kProbeLine =
    "uname -srm 2>/dev/null; echo \"---VELM_SEC---\"; "
    "cat /proc/uptime 2>/dev/null; echo \"---VELM_SEC---\"; "
    "cat /proc/loadavg 2>/dev/null; echo \"---VELM_SEC---\"; "
    "head -n 1 /proc/stat 2>/dev/null; echo \"---VELM_SEC---\"; "
    "cat /proc/meminfo 2>/dev/null; echo \"---VELM_SEC---\"; "
    "cat /proc/net/dev 2>/dev/null; echo \"---VELM_SEC---\"; "
    "df -Pk 2>/dev/null | head -n 12; echo \"---VELM_SEC---\"; "
    "ps -eo pid,user,pcpu,pmem,comm 2>/dev/null | head -n 10; echo \"---VELM_SEC---\"; "
    "(hostname 2>/dev/null || uname -n 2>/dev/null); echo \"---VELM_SEC---\"; "
    "(. /etc/os-release 2>/dev/null && printf '%s\\n' \"${PRETTY_NAME:-$NAME}\") 2>/dev/null"
    " || sw_vers -productName 2>/dev/null || uname -s 2>/dev/null; echo \"---VELM_SEC---\"; "
    "(nproc 2>/dev/null || getconf _NPROCESSORS_ONLN 2>/dev/null || sysctl -n hw.ncpu 2>/dev/null)"
    " | head -n 1";

// This extra marker opens a twelfth section. Its presence is how ParseProbeOutput tells full
// output from short output.
constexpr std::string_view kFinalMarker = "; echo \"---VELM_SEC---\"\n";

// Section 11: hardware lines "key<TAB>value". The awk program keeps the first
// 8 distinct model names and the first 16 distinct implementer/part pairs.
constexpr std::string_view kHardwarePart =
    "if [ -r /proc/cpuinfo ]; then awk '"
    "{ i = index($0, \":\"); if (i == 0) next;"
    " k = substr($0, 1, i - 1); sub(/[ \\t]+$/, \"\", k);"
    " v = substr($0, i + 1); sub(/^[ \\t]+/, \"\", v); sub(/[ \\t]+$/, \"\", v);"
    " if (k == \"processor\") { imp = \"\" }"
    " else if (k == \"model name\" || k == \"Processor\") {"
    " if (v != \"\" && !(v in seen) && nm < 8) { seen[v] = 1; nm++; print \"cpu-model\\t\" v } }"
    " else if (k == \"CPU implementer\") { imp = v }"
    " else if (k == \"CPU part\") { pr = imp \" \" v;"
    " if (imp != \"\" && v != \"\" && !(pr in parts) && np < 16) { parts[pr] = 1; np++; print \"cpu-part\\t\" pr } }"
    " else if (k == \"Hardware\" && !hw) { hw = 1; print \"cpuinfo-hardware\\t\" v } }"
    "' /proc/cpuinfo 2>/dev/null;"
    " else printf 'cpu-model\\t%s\\n' \"$(sysctl -n machdep.cpu.brand_string 2>/dev/null)\"; fi\n"
    "if [ -r /sys/class/dmi/id/product_name ]; then"
    " p=$(head -n 1 /sys/class/dmi/id/product_name 2>/dev/null); v='';"
    " if [ -r /sys/class/dmi/id/sys_vendor ]; then v=$(head -n 1 /sys/class/dmi/id/sys_vendor 2>/dev/null); fi;"
    " printf 'system-vendor\\t%s\\nsystem-model\\t%s\\n' \"$v\" \"$p\"; fi\n"
    "if [ -r /proc/device-tree/model ]; then"
    " printf 'device-model\\t%s\\n' \"$(tr -d '\\000' 2>/dev/null </proc/device-tree/model)\";"
    " elif [ ! -r /proc/cpuinfo ]; then"
    " printf 'device-model\\t%s\\n' \"$(sysctl -n hw.model 2>/dev/null)\"; fi\n"
    ":\n";

// Built once and kept for the life of the process, so the view from ProbeScript stays valid.
const std::string& fullScript() {
  static const std::string s = std::string(kProbeLine) + std::string(kFinalMarker) + std::string(kHardwarePart);
  return s;
}

// Text with n markers gives n + 1 parts, the last one possibly empty. The parts keep their
// surrounding newlines, which ParseProbeOutput trims.
std::vector<std::string_view> splitSections(std::string_view out) {
  std::vector<std::string_view> parts;
  while (true) {
    size_t at = out.find(kSectionMarker);
    if (at == std::string_view::npos) {
      parts.push_back(out);
      break;
    }
    parts.push_back(out.substr(0, at));
    out.remove_prefix(at + kSectionMarker.size());
  }
  return parts;
}

// "Linux 6.1.0 x86_64" gives the release "Linux 6.1.0" and the architecture "x86_64". With fewer
// than three words the architecture cannot be told apart, so the whole text becomes the release.
void parseUname(HostMetricsSnapshot& s, std::string_view sec) {
  auto f = Fields(sec);
  if (f.size() > 2) {
    s.Arch = std::string(f.back());
    f.pop_back();
    s.OSRelease = Join(f, 0, " ");
  } else {
    s.OSRelease = std::string(sec);
  }
}

// Truncates toward zero; NaN, infinities and values out of range give 0.
std::int64_t truncSeconds(double v) {
  // Converting a double outside the int64 range is undefined behaviour; 9.2e18 lies just below the
  // limit of about 9.223e18.
  if (!std::isfinite(v) || v >= 9.2e18 || v <= -9.2e18) return 0;
  return static_cast<std::int64_t>(v);
}

void parseUptime(HostMetricsSnapshot& s, std::string_view sec) {
  auto f = Fields(sec);
  if (f.empty()) return;
  if (auto v = ParseFloat(f[0])) s.UptimeSec = truncSeconds(*v);
}

// Each readable figure is stored on its own, but LoadAvailable needs all three.
void parseLoad(HostMetricsSnapshot& s, std::string_view sec) {
  auto f = Fields(sec);
  if (f.size() <= 2) return;
  auto a = ParseFloat(f[0]);
  auto b = ParseFloat(f[1]);
  auto c = ParseFloat(f[2]);
  if (a) s.Load1 = *a;
  if (b) s.Load5 = *b;
  if (c) s.Load15 = *c;
  s.LoadAvailable = a && b && c;
}

// Reads the df -Pk columns: source, size, used, available, capacity, mount point. A row with
// unreadable or zero sizes is skipped whole. The first row kept is the main disk until "/"
// replaces it, and "/" does so even when the list is already full.
void parseDisks(HostMetricsSnapshot& s, std::string_view sec) {
  bool haveMain = false;
  for (auto line : Lines(sec)) {
    auto f = Fields(line);
    if (f.size() < 6) continue;
    if (EqualFold(f[0], "Filesystem")) continue;
    if (f[0].starts_with("map")) continue;
    if (isVirtualFS(f[0], f[5])) continue;
    auto total = ParseUint(f[1]);
    auto used = ParseUint(f[2]);
    if (!total || !used || *total == 0) continue;
    std::string_view cap = f[4];
    if (cap.ends_with('%')) cap.remove_suffix(1);
    auto usedBytes = KiBToBytes(*used);
    auto totalBytes = KiBToBytes(*total);
    if (!usedBytes || !totalBytes) continue;
    double pct = ParseFloat(cap).value_or(0);
    // A capacity such as "-" reads as 0, so the share is worked out from the sizes: 250 used of
    // 1000 gives 25. A true 0 with nothing used stays as it is.
    if (pct == 0 && *used != 0) pct = static_cast<double>(*used) / static_cast<double>(*total) * 100;
    core::DiskMountSnapshot d{std::string(f[5]), std::string(f[0]), *usedBytes, *totalBytes, ClampPercent(pct)};
    if (s.Disks.size() < 6) s.Disks.push_back(d);
    if (!haveMain || f[5] == "/") {
      haveMain = true;
      s.DiskMount = d.Mount;
      s.DiskUsedBytes = d.UsedBytes;
      s.DiskTotalBytes = d.TotalBytes;
      s.DiskUsedPct = d.UsedPct;
    }
  }
}

// Only the first row with at least five words may be the column header; after that, a row whose
// first word is not an integer is skipped. The command takes all words from the fifth on, since a
// process name may contain spaces.
void parseProcesses(HostMetricsSnapshot& s, std::string_view sec) {
  bool first = true;
  for (auto line : Lines(sec)) {
    if (s.Processes.size() >= kMaxProcessRows) break;
    auto f = Fields(line);
    if (f.size() < 5) continue;
    bool isFirst = first;
    first = false;
    if (isFirst && EqualFold(f[0], "PID")) continue;
    auto pid = ParseInt<int>(f[0]);
    if (!pid) continue;
    core::ProcessSnapshot p;
    p.PID = *pid;
    p.User = std::string(f[1]);
    // A process may use several CPUs (up to 100 % each); its share of
    // memory is at most the whole.
    p.CPUPct = std::max(0.0, ParseFloat(f[2]).value_or(0));
    // The max above already turns NaN into 0, because comparing with NaN is false; this line
    // catches infinity.
    if (!std::isfinite(p.CPUPct)) p.CPUPct = 0;
    p.MemPct = ClampPercent(ParseFloat(f[3]).value_or(0));
    p.Command = Join(f, 4, " ");
    s.Processes.push_back(std::move(p));
  }
}

// Strips whole runs of either quote character from both ends, without asking for a matching pair.
std::string trimQuotes(std::string_view v) {
  auto isQ = [](char c) { return c == '"' || c == '\''; };
  while (!v.empty() && isQ(v.front())) v.remove_prefix(1);
  while (!v.empty() && isQ(v.back())) v.remove_suffix(1);
  return std::string(v);
}

// A list that keeps the first occurrence of each value.
struct DistinctList {
  // Order of first appearance is kept, which fixes the order of names in the joined text. Each Add
  // searches linearly, which suits lists this short.
  std::vector<std::string> items;
  void Add(const std::string& v) {
    if (std::find(items.begin(), items.end(), v) == items.end()) items.push_back(v);
  }
  std::string Joined() const {
    std::string out;
    for (size_t i = 0; i < items.size(); ++i) {
      if (i) out += " / ";
      out += items[i];
    }
    return out;
  }
};

// Arm CPU parts that have a well-known name, keyed implementer * 4096 + part.
const std::unordered_map<std::uint32_t, std::string_view>& armPartNames() {
  static const std::unordered_map<std::uint32_t, std::string_view> table = {
      {0x41 * 4096 + 0xd03, "Arm Cortex-A53"},  {0x41 * 4096 + 0xd05, "Arm Cortex-A55"},
      {0x41 * 4096 + 0xd07, "Arm Cortex-A57"},  {0x41 * 4096 + 0xd08, "Arm Cortex-A72"},
      {0x41 * 4096 + 0xd0b, "Arm Cortex-A76"},  {0x41 * 4096 + 0xd0c, "Arm Neoverse-N1"},
      {0x41 * 4096 + 0xd0d, "Arm Cortex-A77"},  {0x41 * 4096 + 0xd40, "Arm Neoverse-V1"},
      {0x41 * 4096 + 0xd41, "Arm Cortex-A78"},  {0x41 * 4096 + 0xd44, "Arm Cortex-X1"},
      {0x41 * 4096 + 0xd46, "Arm Cortex-A510"}, {0x41 * 4096 + 0xd47, "Arm Cortex-A710"},
      {0x41 * 4096 + 0xd49, "Arm Neoverse-N2"}, {0x41 * 4096 + 0xd4f, "Arm Neoverse-V2"},
      {0x41 * 4096 + 0xd80, "Arm Cortex-A520"}, {0x41 * 4096 + 0xd81, "Arm Cortex-A720"},
      {0x41 * 4096 + 0xd84, "Arm Neoverse-V3"}, {0xc0 * 4096 + 0xac3, "Ampere-1"},
      {0xc0 * 4096 + 0xac4, "Ampere-1a"},       {0x6d * 4096 + 0xd49, "Microsoft Azure Cobalt 100"},
  };
  return table;
}

// An unsigned integer with automatic base ("0x" hex, leading "0" octal,
// otherwise decimal) that fits `bits` bits.
std::optional<std::uint32_t> parseAutoBase(std::string_view s, int bits) {
  int base = 10;
  if (s.size() > 2 && s[0] == '0' && (s[1] == 'x' || s[1] == 'X')) {
    base = 16;
    s.remove_prefix(2);
  } else if (s.size() > 1 && s[0] == '0') {
    base = 8;
    s.remove_prefix(1);
  }
  if (s.empty()) return std::nullopt;
  std::uint64_t v = 0;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v, base);
  if (ec != std::errc() || p != s.data() + s.size()) return std::nullopt;
  if (v >= (std::uint64_t{1} << bits)) return std::nullopt;
  return static_cast<std::uint32_t>(v);
}

// Waits for the remote command of CollectOnce; the command's task writes
// only these slots.
struct RunSlot {
  // mu guards done and result. The slot is shared by the waiting call, its thread and the context
  // callback, so it lives until the last of them lets go.
  std::mutex mu;
  std::condition_variable cv;
  bool done = false;
  std::optional<core::Result<std::string>> result;
};

}  // namespace

std::string_view ProbeScript() { return fullScript(); }
std::string_view ShortProbeScript() { return kProbeLine; }

// Cuts at the newline before trimming, so text that begins with a newline gives an empty string.
// That is why ParseProbeOutput passes sections that are already trimmed.
std::string firstLine(std::string_view t) {
  size_t nl = t.find('\n');
  if (nl != std::string_view::npos) t = t.substr(0, nl);
  return std::string(TrimSpace(t));
}

// Both lists match by prefix: "/dev" also covers "/dev/shm". The filesystem name is compared
// without case, the mount point with case. Callers may pass a mount's source or its type as the
// first argument.
bool isVirtualFS(std::string_view filesystem, std::string_view mount) {
  static constexpr std::string_view kFS[] = {"tmpfs",  "devtmpfs", "squashfs", "overlay", "udev", "efivarfs",
                                             "cgroup", "proc",     "sysfs",    "nsfs",    "shm"};
  const std::string fs = Lower(filesystem);
  for (auto p : kFS) {
    if (fs.starts_with(p)) return true;
  }
  static constexpr std::string_view kMounts[] = {"/snap/", "/run", "/dev", "/sys", "/proc"};
  for (auto p : kMounts) {
    if (mount.starts_with(p)) return true;
  }
  return false;
}

// Adds up the first eight counters, user to steal; the guest counters after them are already part
// of user and nice. Idle is field 4 plus field 5, the I/O wait. "cpu 100 0 50 800 50 0 0 0" gives
// total 1000 and idle 850. A counter that cannot be read adds 0.
std::optional<std::pair<std::uint64_t, std::uint64_t>> parseCPULine(std::string_view line) {
  auto f = Fields(line);
  if (f.size() < 5 || f[0] != "cpu") return std::nullopt;
  std::uint64_t total = 0, idle = 0;
  const size_t last = std::min<size_t>(8, f.size() - 1);
  for (size_t i = 1; i <= last; ++i) {
    std::uint64_t v = ParseUint(f[i]).value_or(0);
    total = SaturatingAdd(total, v);
    if (i == 4 || i == 5) idle = SaturatingAdd(idle, v);
  }
  return std::make_pair(total, idle);
}

// Takes the busy share of the time since the previous sample. From total 1000, idle 850 to total
// 1200, idle 950, half of the 200 ticks were idle, so the result is 50. A stored total of 0 means
// there is no earlier sample.
void applyCPUTimes(HostMetricsSnapshot& s, PollerState* st, std::uint64_t total, std::uint64_t idle) {
  if (st == nullptr) return;
  if (st->prevCPUTotal != 0 && total > st->prevCPUTotal && idle >= st->prevCPUIdle) {
    const double dTotal = static_cast<double>(total - st->prevCPUTotal);
    const double dIdle = static_cast<double>(idle - st->prevCPUIdle);
    if (dTotal > 0) {
      s.CPUPercent = std::clamp((1 - dIdle / dTotal) * 100, 0.0, 100.0);
      s.CPUAvailable = true;
    }
  }
  // The baseline moves even when no percentage was computed, so after counters restart at a reboot
  // the next sample works again.
  st->prevCPUTotal = total;
  st->prevCPUIdle = idle;
}

void applyMemInfo(HostMetricsSnapshot& s, std::string_view meminfo) {
  // Values are in KiB until they are stored. Keys are compared whole, so SwapCached is not taken
  // for Cached.
  std::uint64_t memTotal = 0, memFree = 0, memAvail = 0, buffers = 0, cached = 0, swapTotal = 0, swapFree = 0;
  bool haveAvail = false;
  for (auto line : Lines(meminfo)) {
    auto f = Fields(line);
    if (f.size() < 2) continue;
    auto v = ParseUint(f[1]);
    if (!v) continue;
    std::string_view key = f[0];
    if (key.ends_with(':')) key.remove_suffix(1);
    if (key == "MemTotal")
      memTotal = *v;
    else if (key == "MemFree")
      memFree = *v;
    else if (key == "MemAvailable")
      memAvail = *v, haveAvail = true;
    else if (key == "Buffers")
      buffers = *v;
    else if (key == "Cached")
      cached = *v;
    else if (key == "SwapTotal")
      swapTotal = *v;
    else if (key == "SwapFree")
      swapFree = *v;
  }
  // Values whose byte count does not fit in 64 bits are unreadable.
  if (auto total = KiBToBytes(memTotal); total && memTotal != 0) {
    s.MemTotalBytes = *total;
    std::uint64_t basis = memAvail;
    // Files without MemAvailable get an estimate from free, buffers and cached. The flag tells a
    // missing line from a real value of 0.
    if (!haveAvail) {
      basis = memFree;
      for (std::uint64_t part : {buffers, cached}) basis = SaturatingAdd(basis, part);
    }
    // With 8000 KiB total and 3000 available, 5000 KiB or 5120000 bytes are in use. The product
    // cannot overflow, because the larger total already fitted.
    if (basis < memTotal) s.MemUsedBytes = (memTotal - basis) * 1024;
  }
  if (auto total = KiBToBytes(swapTotal); total && swapTotal != 0) {
    s.SwapTotalBytes = *total;
    if (swapFree < swapTotal) s.SwapUsedBytes = (swapTotal - swapFree) * 1024;
  }
}

// Adds received bytes (field 0 after the colon) and sent bytes (field 8) over the accepted
// interfaces. Splitting at the colon also handles a counter printed directly after the name. An
// empty accept function lets through all interfaces but lo. NetInterface is the first one counted.
std::pair<std::uint64_t, std::uint64_t> sumNetDev(HostMetricsSnapshot& s, std::string_view netdev,
                                                  const std::function<bool(std::string_view)>& accept) {
  std::uint64_t rx = 0, tx = 0;
  for (auto line : Lines(netdev)) {
    size_t colon = line.find(':');
    if (colon == std::string_view::npos) continue;
    std::string_view name = TrimSpace(line.substr(0, colon));
    if (name == "lo") continue;
    auto f = Fields(line.substr(colon + 1));
    if (f.size() <= 8) continue;
    auto r = ParseUint(f[0]);
    auto t = ParseUint(f[8]);
    if (!r || !t) continue;
    if (accept && !accept(name)) continue;
    s.NetAvailable = true;
    rx = SaturatingAdd(rx, *r);
    tx = SaturatingAdd(tx, *t);
    if (s.NetInterface.empty()) s.NetInterface = std::string(name);
  }
  return {rx, tx};
}

// Expects sumNetDev to have set NetAvailable on the same snapshot. Rates are the growth in bytes
// divided by the elapsed seconds: 3000 more bytes after 2 seconds gives 1500.
void applyNetworkCounters(HostMetricsSnapshot& s, PollerState* st, SystemTime now, std::uint64_t rx, std::uint64_t tx) {
  if (!s.NetAvailable) {
    // Forgetting the sample time makes the next good sample a new baseline, so no rate spans the
    // gap.
    if (st) st->prevSampleTime = SystemTime{};
    return;
  }
  s.NetRxTotal = rx;
  s.NetTxTotal = tx;
  if (st == nullptr) return;
  // The wall clock can step back and counters can restart; either would give a zero or negative
  // divisor or a wrapped difference, so such a sample just replaces the baseline.
  if (st->prevSampleTime != SystemTime{} && now > st->prevSampleTime && rx >= st->prevRxBytes &&
      tx >= st->prevTxBytes) {
    const double secs = std::chrono::duration<double>(now - st->prevSampleTime).count();
    s.NetRxBps = static_cast<std::uint64_t>(static_cast<double>(rx - st->prevRxBytes) / secs);
    s.NetTxBps = static_cast<std::uint64_t>(static_cast<double>(tx - st->prevTxBytes) / secs);
    s.NetRateReady = true;
  }
  st->prevRxBytes = rx;
  st->prevTxBytes = tx;
  st->prevSampleTime = now;
}

std::string cleanHardwareValue(std::string_view value) {
  std::string out = Join(Fields(value), 0, " ");
  static constexpr std::string_view kPlaceholders[] = {"-",
                                                       "n/a",
                                                       "none",
                                                       "unknown",
                                                       "not available",
                                                       "not specified",
                                                       "default string",
                                                       "not applicable",
                                                       "system manufacturer",
                                                       "system product name",
                                                       "to be filled by o.e.m."};
  const std::string low = Lower(out);
  for (auto p : kPlaceholders) {
    // The whole value must equal a placeholder, so a real name that merely contains one of these
    // words is kept.
    if (low == p) return {};
  }
  return out;
}

// The vendor is put in front unless the model already starts with it: "Foo" and "X1" give "Foo
// X1", while "Foo" and "foo X1" give "foo X1". A vendor without a model gives nothing.
std::string systemModel(std::string_view vendor, std::string_view model) {
  const std::string v = cleanHardwareValue(vendor);
  const std::string m = cleanHardwareValue(model);
  if (v.empty() || m.empty()) return m;
  if (Lower(m).starts_with(Lower(v))) return m;
  return v + " " + m;
}

bool genericARMName(std::string_view name) {
  const std::string n = Lower(name);
  // "arm" must match in full, so a specific name such as "Arm Cortex-A53" is not taken as generic.
  return n == "aarch64" || n == "arm" || n.starts_with("armv") || n.starts_with("aarch64 processor") ||
         n.starts_with("arm processor");
}

// "0x41 0xd0c" gives the name "Arm Neoverse-N1" and the identifier "0x41:0xd0c". An unlisted part
// gives an empty name with its identifier, and a malformed pair gives two empty strings.
std::pair<std::string, std::string> armCoreIdentity(std::string_view value) {
  auto f = Fields(value);
  if (f.size() != 2) return {};
  auto impl = parseAutoBase(f[0], 8);
  auto part = parseAutoBase(f[1], 12);
  if (!impl || !part) return {};
  char id[32];
  std::snprintf(id, sizeof id, "0x%02x:0x%03x", *impl, *part);
  std::string name;
  auto& table = armPartNames();
  if (auto it = table.find(*impl * 4096 + *part); it != table.end()) name = std::string(it->second);
  return {name, id};
}

// Reads key, tab, value lines from the probe's last section or from the local sampler. Model
// names, core names and identifiers gather without repeats; for the other keys the last usable
// value wins. A core with a known name does not add its identifier.
HostHardware parseHostHardware(std::string_view section) {
  DistinctList models, cores, ids;
  std::string device, sysModel, sysVendor, cpuinfoHW;
  for (auto line : Lines(section)) {
    size_t tab = line.find('\t');
    if (tab == std::string_view::npos) continue;
    std::string_view key = line.substr(0, tab);
    std::string value = cleanHardwareValue(line.substr(tab + 1));
    // Placeholders are already empty here, so they can neither overwrite a good value nor win the
    // choice of system name below.
    if (value.empty()) continue;
    if (key == "cpu-part") {
      auto [name, id] = armCoreIdentity(value);
      if (!name.empty())
        cores.Add(name);
      else if (!id.empty())
        ids.Add(id);
    } else if (key == "cpu-model") {
      if (!genericARMName(value)) models.Add(value);
    } else if (key == "device-model") {
      device = value;
    } else if (key == "system-model") {
      sysModel = value;
    } else if (key == "system-vendor") {
      sysVendor = value;
    } else if (key == "cpuinfo-hardware") {
      cpuinfoHW = value;
    }
  }
  HostHardware hw;
  hw.model = models.Joined();
  hw.coreModels = cores.Joined();
  hw.identifiers = ids.Joined();
  // The firmware's product name comes first, then the device-tree model, then the cpuinfo Hardware
  // line. Vendor and model are joined after the loop, so their lines may come in either order.
  if (!sysModel.empty())
    hw.system = systemModel(sysVendor, sysModel);
  else if (!device.empty())
    hw.system = device;
  else
    hw.system = cpuinfoHW;
  return hw;
}

HostMetricsSnapshot ParseProbeOutput(std::string_view output, PollerState* state, SystemTime now) {
  HostMetricsSnapshot s;
  const auto raw = splitSections(output);
  // A section that truncated output never reached reads as empty, and its parser then leaves the
  // fields alone or empty.
  auto sec = [&](size_t i) -> std::string_view { return i < raw.size() ? TrimSpace(raw[i]) : std::string_view{}; };
  s.UpdatedAt = std::chrono::duration_cast<std::chrono::seconds>(now.time_since_epoch()).count();

  parseUname(s, sec(0));
  parseUptime(s, sec(1));
  parseLoad(s, sec(2));
  if (auto cpu = parseCPULine(firstLine(sec(3)))) applyCPUTimes(s, state, cpu->first, cpu->second);
  applyMemInfo(s, sec(4));
  auto [rx, tx] = sumNetDev(s, sec(5));
  applyNetworkCounters(s, state, now, rx, tx);
  parseDisks(s, sec(6));
  parseProcesses(s, sec(7));
  s.Hostname = firstLine(sec(8));
  s.PrettyOS = trimQuotes(firstLine(sec(9)));
  if (auto n = ParseInt<int>(firstLine(sec(10))); n && *n > 0) s.CPUCores = *n;

  std::optional<HostHardware> hw;
  // Twelve parts mean the full script ran, so its hardware replaces the stored one. Short output
  // has eleven and takes the hardware remembered in the state.
  if (raw.size() > 11) {
    hw = parseHostHardware(sec(11));
    if (state) state->hardware = hw;
  } else if (state && state->hardware) {
    hw = state->hardware;
  }
  if (hw) {
    s.CPUModel = hw->model;
    s.CPUCoreModels = hw->coreModels;
    s.CPUIdentifiers = hw->identifiers;
    s.SystemModel = hw->system;
  }
  return s;
}

// Shows the two largest units: 93784 seconds is 1 day and 2 hours, with the minutes dropped. Below
// an hour at least 1 minute is shown, so 30 seconds reads as 1. Zero or less means unknown.
std::string FormatUptime(std::int64_t seconds) {
  if (seconds <= 0) return "--";
  const std::int64_t d = seconds / 86400, h = (seconds % 86400) / 3600, m = (seconds % 3600) / 60;
  if (d > 0) return std::to_string(d) + " 天 " + std::to_string(h) + " 小时";
  if (h > 0) return std::to_string(h) + " 小时 " + std::to_string(m) + " 分";
  return std::to_string(std::max<std::int64_t>(m, 1)) + " 分钟";
}

const core::Error& ErrProbeOutputTooLarge() {
  static const core::Error e("telemetry: probe output exceeds 1 MiB");
  return e;
}

core::Result<HostMetricsSnapshot> CollectOnce(const core::Context& ctx, const SessionOpener& open, PollerState* state) {
  HostMetricsSnapshot unsupported;
  unsupported.Unsupported = true;
  // The mark is permanent for this state: later calls return here without opening a session.
  if (state && state->unsupported) return unsupported;

  auto session = open(ctx);
  if (!session) return core::Fail(session.error());
  std::shared_ptr<CommandSession> ch = std::move(*session);

  // The short script is enough once hardware is stored, even if all its fields came out empty. The
  // text is copied into a string that the thread captures by value.
  const std::string script(state && state->hardware ? ShortProbeScript() : ProbeScript());
  // The command runs on a thread of this call, which waits for the result
  // or the context; an ended context closes the channel, which ends the run,
  // and the thread is joined either way.
  auto slot = std::make_shared<RunSlot>();
  std::thread runner([slot, ch, script] {
    auto r = ch->Run(script);
    {
      std::lock_guard lock(slot->mu);
      slot->result = std::move(r);
      slot->done = true;
    }
    slot->cv.notify_all();
  });
  bool finished;
  {
    auto wake = ctx.OnDone([slot] {
      // Taking the mutex keeps this wake-up from falling between the waiter's check and its sleep,
      // where it would be lost. The callback is registered before this thread locks mu, so it can
      // run at once without blocking on it.
      std::lock_guard lock(slot->mu);
      slot->cv.notify_all();
    });
    std::unique_lock lock(slot->mu);
    slot->cv.wait(lock, [&] { return slot->done || ctx.Done(); });
    // A result that arrived together with the end of the context still counts.
    finished = slot->done;
  }
  ch->Close();
  runner.join();
  // An ended context is reported as an error and does not count as a failure of the host; neither
  // does a session that could not be opened.
  if (!finished) return core::Fail(ctx.Err());

  // No lock is needed, since the join above orders the thread's writes before this read.
  core::Result<std::string>& result = *slot->result;
  if (!result) {
    // The first failed run returns its error; a second one in a row marks the host unsupported.
    // Empty output further down adds to the same counter, so one of each is also enough.
    if (state != nullptr && ++state->failures >= 2) {
      state->unsupported = true;
      return unsupported;
    }
    return std::unexpected(std::move(result).error());
  }

  HostMetricsSnapshot snap = ParseProbeOutput(*result, state, std::chrono::system_clock::now());
  if (state) {
    // Either a memory total or a release name proves that the script ran on a host it understands,
    // and that clears earlier failures.
    if (snap.MemTotalBytes != 0 || !snap.OSRelease.empty()) {
      state->failures = 0;
    } else if (++state->failures >= 2) {
      state->unsupported = true;
      snap.Unsupported = true;
    }
  }
  return snap;
}

}  // namespace monitor
