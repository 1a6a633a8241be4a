// Local host telemetry: the same HostMetricsSnapshot as the remote probe, for
// the machine the program runs on (local shell tabs). Names, versions,
// architecture and models are read once per process; counters on every call.
// The CPU percentage and network rates follow the remote probe's rules.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "internal/core/telemetry.h"
#include "internal/monitor/probe.h"

namespace monitor {

// Never fails: a source that cannot be read leaves its fields empty. Uses
// only the CPU and network fields of the state.
core::HostMetricsSnapshot CollectLocal(PollerState* state);

// ---- Rules of the local sampler, independent of the system it runs on ----

// One fixed drive or mounted filesystem with its sizes.
struct DriveUsage {
  std::string root;  // "C:\" or a mount point
  std::string filesystem;
  std::uint64_t totalBytes = 0;
  std::uint64_t freeBytes = 0;
};
// Fills Disks (at most 6, in order) and the main disk: the first drive
// counted, replaced by a later one whose root is `preferredRoot` (compared
// without case). Drives with a total of 0 are not counted.
void applyDrives(core::HostMetricsSnapshot& snap, const std::vector<DriveUsage>& drives,
                 std::string_view preferredRoot);

// The display name of an os-release file: PRETTY_NAME, else NAME; empty when
// neither is set.
std::string osReleaseName(std::string_view osRelease);

// The hardware lines that the probe's awk program prints for this cpuinfo.
std::string cpuinfoHardwareLines(std::string_view cpuinfo);

// Windows: the memory status record (its length field set to 64).
struct MemoryStatusEx {
  std::uint32_t dwLength = 64;
  std::uint32_t dwMemoryLoad = 0;
  std::uint64_t ullTotalPhys = 0;
  std::uint64_t ullAvailPhys = 0;
  std::uint64_t ullTotalPageFile = 0;
  std::uint64_t ullAvailPageFile = 0;
  std::uint64_t ullTotalVirtual = 0;
  std::uint64_t ullAvailVirtual = 0;
  std::uint64_t ullAvailExtendedVirtual = 0;
};
// Memory from physical figures; swap as the commit beyond physical memory.
void applyMemoryStatus(core::HostMetricsSnapshot& snap, const MemoryStatusEx& m);
// Windows: (pretty name, release) from the CurrentVersion values; a build of
// 22000 or later names "Windows 10" as "Windows 11".
std::pair<std::string, std::string> windowsVersionNames(std::string_view productName, std::string_view displayVersion,
                                                        std::string_view buildNumber);
// The native machine type of the process: 0x8664 "x86_64", 0xAA64 "arm64",
// anything else "x86_64".
std::string nativeArch(std::uint16_t machine);

}  // namespace monitor
