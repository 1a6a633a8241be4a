/*
 * Takes readings of the local machine through POSIX and Linux calls and turns each failure into an
 * empty result: nullopt, an empty string or vector, or 0. The functions share no state, so they
 * can be called in any order. Mounts builds on ReadSystemFile and decodes the escaped fields,
 * while NetInterfaces folds repeated list entries into one per name.
 */
#include "internal/platform/sysmetrics.h"

#include <fcntl.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/utsname.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <map>
#include <sstream>

namespace platform {

std::optional<std::string> ReadSystemFile(const std::string& path, std::size_t limit) {
  int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::nullopt;
  std::string out;
  char buf[8192];
  bool ok = true;
  // Content longer than `limit` is cut there and still counts as success. With a limit of 10000, a
  // full first chunk of 8192 leaves at most 1808 bytes to ask for.
  while (out.size() < limit) {
    ssize_t n = read(fd, buf, std::min(sizeof buf, limit - out.size()));
    if (n > 0) {
      out.append(buf, static_cast<std::size_t>(n));
    } else if (n < 0 && errno == EINTR) {
      continue;
    } else {
      // A result of 0 is the end of the file; a real error discards the bytes already read.
      ok = n == 0;
      break;
    }
  }
  close(fd);
  if (!ok) return std::nullopt;
  return out;
}

std::optional<KernelIdentity> Kernel() {
  utsname u{};
  if (uname(&u) != 0) return std::nullopt;
  return KernelIdentity{u.sysname, u.release, u.machine};
}

std::string HostName() {
  char buf[256] = {};
  // Offering one byte less than the zeroed buffer keeps a terminating zero even when a long name
  // is cut.
  if (gethostname(buf, sizeof buf - 1) != 0) return {};
  return buf;
}

int OnlineProcessors() {
  long n = sysconf(_SC_NPROCESSORS_ONLN);
  return n > 0 ? static_cast<int>(n) : 0;
}

std::int64_t UptimeMillis() {
  timespec ts{};
  if (clock_gettime(CLOCK_BOOTTIME, &ts) != 0) return 0;
  return static_cast<std::int64_t>(ts.tv_sec) * 1000 + ts.tv_nsec / 1'000'000;
}

std::optional<FilesystemSize> StatFilesystem(const std::string& path) {
  struct statvfs v {};
  if (statvfs(path.c_str(), &v) != 0) return std::nullopt;
  // Block counts are in units of f_frsize; f_bsize stands in when that is 0. 1000 blocks of 4096
  // give 4096000 bytes.
  const std::uint64_t unit = v.f_frsize ? v.f_frsize : v.f_bsize;
  return FilesystemSize{static_cast<std::uint64_t>(v.f_blocks) * unit, static_cast<std::uint64_t>(v.f_bfree) * unit};
}

std::optional<std::uint64_t> DeviceOf(const std::string& path) {
  struct stat st {};
  if (stat(path.c_str(), &st) != 0) return std::nullopt;
  return static_cast<std::uint64_t>(st.st_dev);
}

namespace {

// The mount table writes space, tab, newline and backslash as \ooo.
std::string unescapeMountField(const std::string& s) {
  std::string out;
  for (std::size_t i = 0; i < s.size(); ++i) {
    // A first digit of at most 3 keeps the value within a byte: \040 gives 0*64 + 4*8 + 0 = 32, a
    // space. Any other backslash is copied as it stands.
    if (s[i] == '\\' && i + 3 < s.size() && s[i + 1] >= '0' && s[i + 1] <= '3' && s[i + 2] >= '0' && s[i + 2] <= '7' &&
        s[i + 3] >= '0' && s[i + 3] <= '7') {
      out += static_cast<char>((s[i + 1] - '0') * 64 + (s[i + 2] - '0') * 8 + (s[i + 3] - '0'));
      i += 3;
    } else {
      out += s[i];
    }
  }
  return out;
}

}  // namespace

std::vector<MountEntry> Mounts() {
  std::vector<MountEntry> out;
  auto text = ReadSystemFile("/proc/self/mounts", 4 << 20);
  if (!text) return out;
  std::istringstream in(*text);
  std::string line;
  while (std::getline(in, line)) {
    // Fields are split before they are decoded, since a decoded space would break a mount point in
    // two.
    std::istringstream f(line);
    std::string source, mount, type;
    if (!(f >> source >> mount >> type)) continue;
    out.push_back({unescapeMountField(source), unescapeMountField(mount), type});
  }
  return out;
}

std::optional<std::vector<NetInterface>> NetInterfaces() {
  ifaddrs* list = nullptr;
  if (getifaddrs(&list) != 0) return std::nullopt;
  std::vector<NetInterface> out;
  // getifaddrs lists an interface once per address, so `seen` maps each name to its index in
  // `out`.
  std::map<std::string, std::size_t> seen;
  for (ifaddrs* a = list; a != nullptr; a = a->ifa_next) {
    if (a->ifa_name == nullptr) continue;
    const unsigned flags = a->ifa_flags;
    NetInterface ni{a->ifa_name, (flags & IFF_UP) != 0 && (flags & IFF_RUNNING) != 0, (flags & IFF_LOOPBACK) != 0};
    if (auto it = seen.find(ni.name); it != seen.end()) {
      out[it->second].up = out[it->second].up || ni.up;
      continue;
    }
    // The name is recorded before the move below empties `ni`.
    seen.emplace(ni.name, out.size());
    out.push_back(std::move(ni));
  }
  freeifaddrs(list);
  return out;
}

}  // namespace platform
