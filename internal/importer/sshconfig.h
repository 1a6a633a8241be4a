// A reader of OpenSSH client configuration files (the format of
// ~/.ssh/config) that gives, for every concrete Host alias, the values that
// `ssh <alias>` itself would use for the fields a saved host keeps: host
// name, user, port, identity files, and the jump chain or proxy command.
//
// Each alias is evaluated as ssh evaluates it: the first obtained value of a
// keyword wins; Host patterns with "*", "?" and "!" negation; Match blocks
// (host, originalhost, user, localuser, all, canonical, final; exec is never
// run); Include with globs, relative to ~/.ssh, also inside Host and Match
// blocks; the % tokens ssh expands in these fields; quoted values and "="
// separators; a second, final pass when the file asks for one. What cannot be
// represented (a Match exec that could apply, a proxy command that is not a
// jump through another ssh, more than one identity file, hostname
// canonicalisation through DNS) becomes a warning on that host's row.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "internal/core/context.h"
#include "internal/core/error.h"

namespace importer {

// One concrete host of a configuration.
struct SSHConfigHost {
  std::string Alias;         // the Host pattern that named it
  std::string HostName;      // as ssh connects to it (tokens expanded, lower-cased unless an address)
  std::string User;          // else the local user name
  std::int64_t Port = 22;    // 1..65535
  std::string IdentityFile;  // the first identity file ssh offers; empty when none is configured
  std::vector<std::string> IdentityFiles;  // every configured one, "~" and tokens expanded
  std::vector<std::string> ProxyJump;      // jump hosts, first hop first, as [user@]host[:port]
  // The proxy command ssh would run (tokens expanded), when the configuration
  // sets one; when it is a jump through another ssh, ProxyJump holds it too.
  std::string ProxyCommand;
  std::string SourceFile;  // absolute path of the file that named the alias, or "memory"
  std::vector<std::string> Warnings;  // English texts, each beginning with SourceFile

  bool operator==(const SSHConfigHost&) const = default;
};

// What the evaluation takes from the machine it runs on.
struct SSHConfigEnv {
  std::string Home;       // $HOME: the "~" of Include patterns (ssh's glob)
  std::string UserHome;   // the account's home: "~" and %d of identity files
  std::string LocalUser;  // %u, Match localuser and the default user
  std::string UID;        // %i
  std::string LocalHost;  // %l; %L is its first label

  static SSHConfigEnv Current();
  // An environment variable as ssh sees it (${NAME} in file names); HOME
  // is Home.
  std::optional<std::string> Var(std::string_view name) const;
};

// Reads the file at `path` ("~/" expanded, relative to the working
// directory) and the files it includes. Only the top-level file can fail.
core::Result<std::vector<SSHConfigHost>> ParseSSHConfigFile(std::string_view path);
core::Result<std::vector<SSHConfigHost>> ParseSSHConfigFile(std::string_view path, const SSHConfigEnv& env);
// The same, ending early with the context's error once it is done.
core::Result<std::vector<SSHConfigHost>> ParseSSHConfigFile(std::string_view path, const SSHConfigEnv& env,
                                                            const core::Context& ctx);
// Configuration text already read from `source` (an absolute path); its
// Include lines are followed. Once `ctx` is done the evaluation ends early
// with what it has (the caller asks `ctx`).
std::vector<SSHConfigHost> ParseSSHConfigSource(std::string_view text, const std::string& source,
                                                const SSHConfigEnv& env, const core::Context& ctx);
// Configuration text held in memory; Include lines are not followed.
std::vector<SSHConfigHost> ParseSSHConfigText(std::string_view text);

// "Keyword value", "Keyword=value" and "Keyword = value" alike; both empty
// when the line has no value.
std::pair<std::string, std::string> splitDirective(std::string_view line);

// A leading "~/" or "~\" becomes the user's home directory (the result
// cleaned); anything else, or no known home, is returned unchanged.
std::string expandHome(std::string_view path);

// The jump chain of a proxy command of the form `ssh [options] -W %h:%p
// [user@]jump` (also with -J, -l, -p and ssh:// destinations), already
// token-expanded for `host` and `port`; empty when the command is anything
// else.
std::vector<std::string> proxyCommandJumps(std::string_view command, std::string_view host, std::int64_t port);

}  // namespace importer
