// A small reader of OpenSSH client configuration files: the concrete Host
// entries with the host name, user, port, identity file and jump hosts that
// apply to each, following Include lines when it reads from a file. Every
// other directive is read and ignored.
#pragma once

#include <cstdint>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "internal/core/error.h"

namespace importer {

// One concrete host of a configuration.
struct SSHConfigHost {
  std::string Alias;         // the Host pattern that named it
  std::string HostName;      // else the alias
  std::string User;          // else "root"
  std::int64_t Port = 22;    // 1..65535, else 22
  std::string IdentityFile;  // unquoted, "~/" expanded; relative stays relative
  std::vector<std::string> ProxyJump;
  std::string SourceFile;  // absolute path of the file, or "memory"

  bool operator==(const SSHConfigHost&) const = default;
};

// The absolute paths already read during one top-level parse.
using SSHConfigVisited = std::set<std::string>;

// Reads the file at `path` ("~/" expanded, relative to the working directory)
// and the files it includes. Only the top-level file can fail.
core::Result<std::vector<SSHConfigHost>> ParseSSHConfigFile(std::string_view path);
// Reads configuration text held in memory; Include lines are not followed.
std::vector<SSHConfigHost> ParseSSHConfigText(std::string_view text);

core::Result<std::vector<SSHConfigHost>> parseSSHConfigRecursive(std::string_view path, SSHConfigVisited& visited);
// `baseDir` empty: text without a file, whose Include lines have no effect.
std::vector<SSHConfigHost> parseSSHConfigContent(std::string_view text, const std::string& source,
                                                 const std::string& baseDir, SSHConfigVisited& visited);

// "Keyword value", "Keyword=value" and "Keyword = value" alike; both empty
// when the line has no value.
std::pair<std::string, std::string> splitDirective(std::string_view line);

// A leading "~/" or "~\" becomes the user's home directory (the result
// cleaned); anything else, or no known home, is returned unchanged.
std::string expandHome(std::string_view path);

}  // namespace importer
