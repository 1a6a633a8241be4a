#include "internal/platform/folders.h"

#include <pwd.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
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

std::string UserDownloadsDir() {
  std::string home = UserHomeDir();
  if (home.empty()) return {};
  std::string config = UserConfigDir();
  if (FILE* fp = config.empty() ? nullptr : std::fopen((config + "/user-dirs.dirs").c_str(), "r")) {
    char buf[4096];
    std::string found;
    while (std::fgets(buf, sizeof buf, fp) != nullptr) {
      std::string line(buf);
      while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.pop_back();
      static const std::string key = "XDG_DOWNLOAD_DIR=\"";
      if (!line.starts_with(key) || line.size() < key.size() + 1 || line.back() != '"') continue;
      std::string value = line.substr(key.size(), line.size() - key.size() - 1);
      if (value.starts_with("$HOME/")) {
        found = home + value.substr(5);
      } else if (value == "$HOME") {
        found = home;
      } else if (value.starts_with("/")) {
        found = value;
      }
    }
    std::fclose(fp);
    if (!found.empty()) return found;
  }
  return home + "/Downloads";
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

namespace {
std::string& handedOverPath() {
  static std::string path;
  return path;
}
}  // namespace

void SetExecutablePath(std::string path) { handedOverPath() = std::move(path); }

std::string ExecutablePath() {
  if (!handedOverPath().empty()) return handedOverPath();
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
