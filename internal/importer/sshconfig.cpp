#include "internal/importer/sshconfig.h"

#include <glob.h>

#include <algorithm>
#include <charconv>
#include <map>

#include "internal/core/slashpath.h"
#include "internal/core/snippets.h"
#include "internal/importer/files.h"
#include "internal/importer/text.h"
#include "internal/platform/folders.h"

namespace importer {

namespace {

constexpr std::size_t kMaxLine = 65535;

struct RawBlock {
  std::vector<std::string> patterns;
  std::map<std::string, std::string> props;  // keyword (lower case) -> first value
};

// Every existing path matching one file-name pattern, in byte order.
std::vector<std::string> globFiles(const std::string& pattern) {
  glob_t g{};
  std::vector<std::string> out;
  if (::glob(pattern.c_str(), 0, nullptr, &g) == 0) {
    for (std::size_t i = 0; i < g.gl_pathc; ++i) out.emplace_back(g.gl_pathv[i]);
  }
  ::globfree(&g);
  std::sort(out.begin(), out.end());
  return out;
}

std::string directoryOf(const std::string& path) {
  std::size_t slash = path.rfind('/');
  if (slash == std::string::npos) return ".";
  if (slash == 0) return "/";
  return path.substr(0, slash);
}

std::int64_t configPort(std::string_view v) {
  if (!v.empty() && v.front() == '+') v.remove_prefix(1);
  std::int64_t port = 0;
  auto [p, ec] = std::from_chars(v.data(), v.data() + v.size(), port, 10);
  if (v.empty() || ec != std::errc() || p != v.data() + v.size() || port < 1 || port > 65535) return 22;
  return port;
}

std::vector<std::string> jumpList(std::string_view v) {
  std::vector<std::string> out;
  if (v.empty() || EqualFoldASCII(v, "none")) return out;
  while (true) {
    std::size_t comma = v.find(',');
    auto item = TrimSpace(v.substr(0, comma));
    if (!item.empty()) out.emplace_back(item);
    if (comma == std::string_view::npos) return out;
    v.remove_prefix(comma + 1);
  }
}

}  // namespace

std::string expandHome(std::string_view path) {
  if (!(path.starts_with("~/") || path.starts_with("~\\"))) return std::string(path);
  std::string home = platform::UserHomeDir();
  if (home.empty()) return std::string(path);
  return core::CleanSlashPath(home + "/" + std::string(path.substr(2)));
}

std::pair<std::string, std::string> splitDirective(std::string_view line) {
  line = TrimSpace(line);
  std::size_t eq = line.find('=');
  std::size_t ws = line.find_first_of(" \t");
  if (eq != std::string_view::npos && eq > 0 && (ws == std::string_view::npos || eq < ws)) {
    return {std::string(TrimSpace(line.substr(0, eq))), std::string(TrimSpace(line.substr(eq + 1)))};
  }
  if (ws != std::string_view::npos && ws > 0) {
    std::string_view rest = TrimSpace(line.substr(ws));
    if (rest.starts_with("=")) rest = TrimSpace(rest.substr(1));
    return {std::string(TrimSpace(line.substr(0, ws))), std::string(rest)};
  }
  return {};
}

std::vector<SSHConfigHost> parseSSHConfigContent(std::string_view text, const std::string& source,
                                                 const std::string& baseDir, SSHConfigVisited& visited) {
  std::vector<SSHConfigHost> included;
  std::vector<RawBlock> blocks;
  RawBlock current{{"*"}, {}};
  while (!text.empty()) {
    std::size_t nl = text.find('\n');
    std::string_view line = text.substr(0, nl);
    text.remove_prefix(nl == std::string_view::npos ? text.size() : nl + 1);
    if (line.size() > kMaxLine) break;
    if (line.ends_with('\r')) line.remove_suffix(1);
    line = TrimSpace(line);
    if (line.empty() || line.starts_with('#')) continue;
    if (std::size_t c = line.find(" #"); c != std::string_view::npos && c > 0) line = TrimSpace(line.substr(0, c));
    auto [keyword, value] = splitDirective(line);
    if (keyword.empty() || value.empty()) continue;
    keyword = Lower(keyword);
    if (keyword == "include" && !baseDir.empty()) {
      std::string pattern = expandHome(value);
      if (!pattern.starts_with('/')) pattern = baseDir + "/" + pattern;
      for (const std::string& file : globFiles(pattern)) {
        auto hosts = parseSSHConfigRecursive(file, visited);
        if (hosts) included.insert(included.end(), hosts->begin(), hosts->end());
      }
      continue;
    }
    if (keyword == "host") {
      if (!current.props.empty()) blocks.push_back(std::move(current));
      current = RawBlock{};
      for (auto p : core::SplitUnicodeFields(value)) current.patterns.emplace_back(p);
      continue;
    }
    current.props.try_emplace(keyword, value);
  }
  if (!current.props.empty()) blocks.push_back(std::move(current));

  std::map<std::string, std::string> defaults;
  for (const RawBlock& b : blocks) {
    if (b.patterns.size() == 1 && b.patterns[0] == "*") {
      for (const auto& [k, v] : b.props) defaults.try_emplace(k, v);
    }
  }
  std::vector<SSHConfigHost> out = std::move(included);
  std::set<std::string> seen;
  for (const RawBlock& b : blocks) {
    auto value = [&](const std::string& key) -> std::string {
      if (auto it = b.props.find(key); it != b.props.end()) return it->second;
      if (auto it = defaults.find(key); it != defaults.end()) return it->second;
      return {};
    };
    for (const std::string& alias : b.patterns) {
      if (alias.find_first_of("*?!") != std::string::npos || !seen.insert(alias).second) continue;
      SSHConfigHost h;
      h.Alias = alias;
      h.HostName = value("hostname");
      if (h.HostName.empty()) h.HostName = alias;
      h.User = value("user");
      if (h.User.empty()) h.User = "root";
      h.Port = configPort(value("port"));
      std::string identity = value("identityfile");
      std::size_t first = identity.find_first_not_of('"');
      identity = first == std::string::npos ? std::string()
                                            : identity.substr(first, identity.find_last_not_of('"') - first + 1);
      h.IdentityFile = expandHome(identity);
      h.ProxyJump = jumpList(value("proxyjump"));
      h.SourceFile = source;
      out.push_back(std::move(h));
    }
  }
  return out;
}

core::Result<std::vector<SSHConfigHost>> parseSSHConfigRecursive(std::string_view path, SSHConfigVisited& visited) {
  auto abs = absolutePath(expandHome(path));
  if (!abs) return core::Fail(abs.error());
  if (!visited.insert(*abs).second) return std::vector<SSHConfigHost>{};
  auto text = readRegularFile(*abs, kImportFileLimit, "OpenSSH configuration is not a regular file",
                              "OpenSSH configuration exceeds the 16 MiB limit");
  if (!text) return core::Fail(text.error());
  return parseSSHConfigContent(*text, *abs, directoryOf(*abs), visited);
}

core::Result<std::vector<SSHConfigHost>> ParseSSHConfigFile(std::string_view path) {
  SSHConfigVisited visited;
  return parseSSHConfigRecursive(path, visited);
}

std::vector<SSHConfigHost> ParseSSHConfigText(std::string_view text) {
  SSHConfigVisited visited;
  return parseSSHConfigContent(text, "memory", "", visited);
}

}  // namespace importer
