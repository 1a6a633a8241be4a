// Telemetry samples of a host (remote probe or the local machine). They live
// in memory only: the metrics loop copies the newest one into its tab and the
// telemetry views draw it.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace core {

// One mounted filesystem of a sample.
struct DiskMountSnapshot {
  std::string Mount;
  std::string Filesystem;  // the device or source name (df's first column)
  std::uint64_t UsedBytes = 0;
  std::uint64_t TotalBytes = 0;
  double UsedPct = 0;  // 0 to 100

  bool operator==(const DiskMountSnapshot&) const = default;
};

// One row of the process listing, as the listing prints it.
struct ProcessSnapshot {
  int PID = 0;
  std::string User;
  double CPUPct = 0;
  double MemPct = 0;
  std::string Command;

  bool operator==(const ProcessSnapshot&) const = default;
};

// One telemetry sample. A field that could not be read stays empty and its
// availability flag clear.
struct HostMetricsSnapshot {
  std::string Hostname;
  std::string OSRelease;       // kernel name and release
  std::string PrettyOS;        // the distribution's display name
  std::string Arch;            // machine architecture
  std::string CPUModel;        // distinct CPU model names joined with " / "
  std::string CPUCoreModels;   // distinct named Arm core types joined with " / "
  std::string CPUIdentifiers;  // distinct unnamed core ids ("0x41:0xfff") joined with " / "
  int CPUCores = 0;            // logical processors online
  std::string SystemModel;     // vendor and product of the machine or board
  std::int64_t UptimeSec = 0;
  double Load1 = 0;
  double Load5 = 0;
  double Load15 = 0;
  double CPUPercent = 0;  // busy share of all CPUs since the previous sample
  std::uint64_t MemUsedBytes = 0;
  std::uint64_t MemTotalBytes = 0;
  std::uint64_t SwapUsedBytes = 0;
  std::uint64_t SwapTotalBytes = 0;
  std::string DiskMount;  // the main disk
  std::uint64_t DiskUsedBytes = 0;
  std::uint64_t DiskTotalBytes = 0;
  double DiskUsedPct = 0;
  std::vector<DiskMountSnapshot> Disks;  // at most 6, in listing order
  std::string NetInterface;              // the first interface counted
  std::uint64_t NetRxBps = 0;
  std::uint64_t NetTxBps = 0;
  std::uint64_t NetRxTotal = 0;
  std::uint64_t NetTxTotal = 0;
  std::vector<ProcessSnapshot> Processes;  // in listing order
  std::int64_t UpdatedAt = 0;              // Unix seconds
  bool Unsupported = false;                // no usable telemetry; all else empty
  bool CPUAvailable = false;
  bool LoadAvailable = false;
  bool NetAvailable = false;
  bool NetRateReady = false;

  bool operator==(const HostMetricsSnapshot&) const = default;
};

}  // namespace core
