#include "internal/platform/folders.h"

#include <pwd.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <vector>

namespace platform {

namespace {

std::string absoluteEnv(const char* name) {
  const char* v = std::getenv(name);
  if (v == nullptr || v[0] != '/') return {};
  return v;
}

}  // namespace

std::string UserHomeDir() {
  const char* h = std::getenv("HOME");
  if (h != nullptr && h[0] != 0) return h;
  long n = sysconf(_SC_GETPW_R_SIZE_MAX);
  std::vector<char> buf(n > 0 ? std::size_t(n) : 16384);
  passwd pw{};
  passwd* res = nullptr;
  if (getpwuid_r(getuid(), &pw, buf.data(), buf.size(), &res) == 0 && res != nullptr && res->pw_dir != nullptr) {
    return res->pw_dir;
  }
  return {};
}

std::string UserConfigDir() {
  std::string v = absoluteEnv("XDG_CONFIG_HOME");
  if (!v.empty()) return v;
  std::string home = UserHomeDir();
  return home.empty() ? std::string() : home + "/.config";
}

std::string UserDataDir() {
  std::string v = absoluteEnv("XDG_DATA_HOME");
  if (!v.empty()) return v;
  std::string home = UserHomeDir();
  return home.empty() ? std::string() : home + "/.local/share";
}

std::string UserCacheDir() {
  std::string v = absoluteEnv("XDG_CACHE_HOME");
  if (!v.empty()) return v;
  std::string home = UserHomeDir();
  return home.empty() ? std::string() : home + "/.cache";
}

std::string UserRuntimeDir() { return absoluteEnv("XDG_RUNTIME_DIR"); }

std::string ExecutablePath() {
  std::error_code ec;
  auto p = std::filesystem::read_symlink("/proc/self/exe", ec);
  return ec ? std::string() : p.string();
}

std::string ExecutableDir() {
  std::string exe = ExecutablePath();
  if (exe.empty()) return {};
  return std::filesystem::path(exe).parent_path().string();
}

std::string ResolveDataDir(const std::string& option) {
  if (!option.empty()) return option;
  std::string exeDir = ExecutableDir();
  if (!exeDir.empty()) {
    std::error_code ec;
    if (std::filesystem::exists(std::filesystem::path(exeDir) / "portable.flag", ec)) {
      return (std::filesystem::path(exeDir) / "data").string();
    }
  }
  std::string cfg = UserConfigDir();
  if (!cfg.empty()) return (std::filesystem::path(cfg) / "Velmora").string();
  return (std::filesystem::path(UserHomeDir()) / ".velmora").string();
}

}  // namespace platform
