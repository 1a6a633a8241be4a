// What the local telemetry sampler reads of this machine: small system files
// (/proc, /sys, /etc), the kernel's identity, processor count, uptime,
// filesystem sizes, the mount table and the network interfaces with their
// flags. Every call reports failure as an empty result, never as an error.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace platform {

// The whole content of a small system file; nullopt when it cannot be read.
// Reads at most `limit` bytes.
std::optional<std::string> ReadSystemFile(const std::string& path, std::size_t limit = 1 << 20);

struct KernelIdentity {
  std::string sysname;  // "Linux"
  std::string release;  // "6.1.0-18-amd64"
  std::string machine;  // "x86_64", "aarch64"
};
std::optional<KernelIdentity> Kernel();

// The host name; empty on failure.
std::string HostName();
// Logical processors online; 0 when unknown.
int OnlineProcessors();
// Time since boot, suspend included, in milliseconds; 0 when unknown.
std::int64_t UptimeMillis();

struct FilesystemSize {
  std::uint64_t totalBytes = 0;
  std::uint64_t freeBytes = 0;  // free blocks, including those kept for root
};
std::optional<FilesystemSize> StatFilesystem(const std::string& path);
// The device id of the filesystem holding `path`.
std::optional<std::uint64_t> DeviceOf(const std::string& path);

struct MountEntry {
  std::string source;      // device or source name
  std::string mountPoint;  // octal escapes of the table decoded
  std::string fsType;
};
// The mount table of this process, in its order; empty when unreadable.
std::vector<MountEntry> Mounts();

struct NetInterface {
  std::string name;
  bool up = false;  // administratively up and with a carrier
  bool loopback = false;
};
// The network interfaces; nullopt when the list cannot be read.
std::optional<std::vector<NetInterface>> NetInterfaces();

}  // namespace platform
