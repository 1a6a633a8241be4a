#include "internal/importer/sshconfig.h"

#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <functional>
#include <map>
#include <regex>
#include <set>
#include <sstream>

#include "internal/importer/importer.h"
#include "internal/importer/text.h"
#include "internal/platform/folders.h"
#include "tests/support/sshconfig_corpus.h"
#include "tests/support/tempdir.h"

namespace importer {
namespace {

namespace fs = std::filesystem;
using testsupport::TempDir;
using testsupport::WriteFile;

std::string home() { return platform::UserHomeDir(); }

TEST(SSHConfig, SplitDirectiveForms) {
  using P = std::pair<std::string, std::string>;
  EXPECT_EQ(splitDirective("  Port 2222 "), (P{"Port", "2222"}));
  EXPECT_EQ(splitDirective("Port=2222"), (P{"Port", "2222"}));
  EXPECT_EQ(splitDirective("Port = 2222"), (P{"Port", "2222"}));
  EXPECT_EQ(splitDirective("Port\t=  2222"), (P{"Port", "2222"}));
  EXPECT_EQ(splitDirective("LocalCommand echo a=b"), (P{"LocalCommand", "echo a=b"}));
  EXPECT_EQ(splitDirective("Host"), (P{"", ""}));
}

TEST(SSHConfig, ExpandHome) {
  EXPECT_EQ(expandHome(""), "");
  EXPECT_EQ(expandHome("~/keys/../id"), home() + "/id");
  EXPECT_EQ(expandHome("~\\id"), home() + "/id");
  EXPECT_EQ(expandHome("~"), "~");
  EXPECT_EQ(expandHome("~other/id"), "~other/id");
  EXPECT_EQ(expandHome("rel/id"), "rel/id");
}

TEST(SSHConfig, ProxyCommandsThatAreJumpsThroughSSH) {
  struct Case {
    const char* command;
    std::vector<std::string> jumps;  // empty: not a jump
  };
  const Case cases[] = {
      {"ssh -W web.example:22 gate", {"gate"}},
      {"exec ssh -q -W web.example:22 ops@gate", {"ops@gate"}},
      {"/usr/bin/ssh -W [web.example]:22 -l u -p 2022 gate", {"u@gate:2022"}},
      {"ssh gate -W web.example:22", {"gate"}},
      {"ssh -W web.example:22 ssh://u@gate:2200", {"u@gate:2200"}},
      {"ssh -l override -W web.example:22 u@gate", {"override@gate"}},
      // The first user and port given win, the destination's included.
      {"ssh gwu@gw2 -l other -W web.example:22", {"gwu@gw2"}},
      {"ssh -W web.example:22 ssh://u@gate:2200 -p 2022", {"u@gate:2200"}},
      {"ssh -p 2022 -W web.example:22 ssh://u@gate:2200", {"u@gate:2022"}},
      {"ssh -J a,b@c:2201 -W web.example:22 gate", {"a", "b@c:2201", "gate"}},
      {"ssh -o StrictHostKeyChecking=no -W web.example:22 gate", {"gate"}},
      {"ssh -W other.example:22 gate", {}},  // forwards somewhere else
      {"ssh -W web.example:2222 gate", {}},  // another port
      {"ssh -i key -W web.example:22 gate", {}},
      {"ssh -o ProxyCommand=x -W web.example:22 gate", {}},
      {"ssh gate nc web.example 22", {}},
      {"nc -X 5 -x proxy:1080 web.example 22", {}},
      {"ssh -W web.example:22", {}},
      {"ssh -W web.example:22 'unterminated", {}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(proxyCommandJumps(c.command, "web.example", 22), c.jumps) << c.command;
  }
  EXPECT_EQ(proxyCommandJumps("ssh -W [fe80::1]:22 gate", "fe80::1", 22), (std::vector<std::string>{"gate"}));
}

SSHConfigEnv envWithHome(const fs::path& h) {
  SSHConfigEnv env = SSHConfigEnv::Current();
  env.Home = h.string();
  return env;
}

TEST(SSHConfig, IncludesAreReadOnceAndBadOnesOnlyWarn) {
  TempDir d;
  fs::create_directories(d / ".ssh" / "inc");
  ASSERT_EQ(mkfifo((d / ".ssh" / "inc" / "a-fifo").c_str(), 0600), 0);
  WriteFile(d / ".ssh" / "inc" / "b", "Host b\n HostName b.example\nInclude config\n");
  WriteFile(d / ".ssh" / "config", "Include inc/* missing/*.conf\nHost main\n HostName m\n");
  auto hosts = ParseSSHConfigFile((d / ".ssh" / "config").string(), envWithHome(d.path()));
  ASSERT_TRUE(hosts) << hosts.error().Message();
  ASSERT_EQ(hosts->size(), 2u);
  EXPECT_EQ((*hosts)[0].Alias, "b");
  EXPECT_EQ((*hosts)[0].SourceFile, (d / ".ssh" / "inc" / "b").string());
  EXPECT_EQ((*hosts)[1].Alias, "main");
  // The FIFO is refused without blocking, the loop ends at ssh's depth
  // limit; both are told on the first row.
  std::string all;
  for (const auto& w : (*hosts)[0].Warnings) all += w + "\n";
  EXPECT_NE(all.find("a-fifo: included file skipped"), std::string::npos) << all;
  EXPECT_NE(all.find("deeper than 16 levels"), std::string::npos) << all;

  EXPECT_FALSE(ParseSSHConfigFile((d / "nope").string(), envWithHome(d.path())));
  // Text held in memory follows no Include line.
  auto text = ParseSSHConfigText("Include " + (d / ".ssh" / "config").string() + "\nHost t\n User u\n");
  ASSERT_EQ(text.size(), 1u);
  EXPECT_EQ(text[0].SourceFile, "memory");
}

// Lines ssh refuses are named on every row; past 20, a row names the first
// 20 and where the rest are, and the first row names them all.
TEST(SSHConfig, ManyRefusedLinesAreNamedOnTheFirstRow) {
  std::string text = "Host a\n  HostName a.example\nHost b\n  HostName b.example\n";
  for (int i = 0; i < 30; ++i) text += "  UseKeychain yes\n";
  auto hosts = ParseSSHConfigText(text);
  ASSERT_EQ(hosts.size(), 2u);
  auto count = [](const SSHConfigHost& h, std::string_view what) {
    return std::count_if(h.Warnings.begin(), h.Warnings.end(),
                         [&](const std::string& w) { return w.find(what) != std::string::npos; });
  };
  EXPECT_EQ(count(hosts[0], "UseKeychain is not an option ssh knows"), 30);
  EXPECT_EQ(count(hosts[1], "UseKeychain is not an option ssh knows"), 20);
  EXPECT_EQ(count(hosts[1], "memory: b: 10 more lines ssh refuses are named on the row of a"), 1);
  EXPECT_EQ(hosts[1].HostName, "b.example");
}

// ---- Agreement with OpenSSH -----------------------------------------------

std::string shellQuote(const std::string& s) {
  std::string out = "'";
  for (char c : s) out += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return out + "'";
}

// Runs a shell command line, returning its exit status and output (both
// streams).
int run(const std::string& cmd, std::string& out) {
  out.clear();
  FILE* p = ::popen((cmd + " 2>&1 </dev/null").c_str(), "r");
  if (p == nullptr) return -1;
  char buf[4096];
  while (std::size_t n = std::fread(buf, 1, sizeof buf, p)) out.append(buf, n);
  int status = ::pclose(p);
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// One jump hop as [user@]host[:port] (an address in brackets); the user and
// port empty when not written.
struct HopTriple {
  std::string user, host, port;
  bool operator==(const HopTriple&) const = default;
};
std::ostream& operator<<(std::ostream& o, const HopTriple& t) { return o << t.user << "@" << t.host << ":" << t.port; }

HopTriple splitHop(std::string hop) {
  HopTriple t;
  if (hop.starts_with("ssh://")) hop = hop.substr(6);
  if (auto at = hop.rfind('@'); at != std::string::npos) {
    t.user = hop.substr(0, at);
    hop = hop.substr(at + 1);
  }
  if (hop.starts_with('[')) {
    auto close = hop.find(']');
    t.host = hop.substr(1, close - 1);
    if (close + 1 < hop.size()) t.port = hop.substr(close + 2);
  } else if (auto colon = hop.find(':'); colon != std::string::npos && hop.find(':', colon + 1) == std::string::npos) {
    t.host = hop.substr(0, colon);
    t.port = hop.substr(colon + 1);
  } else {
    t.host = hop;
  }
  return t;
}

// What ssh itself makes of one alias: `ssh -G` for the settings, and a
// verbose start with a proxy that runs nothing for the paths of the
// identity files and the proxy command after token expansion. SHELL is
// /bin/false, so no proxy command and no Match exec command ever runs, and
// HOME is the test's own, so only the case's files are read.
class OpenSSH {
 public:
  explicit OpenSSH(fs::path home) : home_(std::move(home)) {
    std::string out;
    EXPECT_EQ(run(prefix() + "ssh -G -F /dev/null velmora-default-probe", out), 0) << out;
    defaults_ = field(out, "identityfile");
  }

  struct View {
    bool accepted = true;
    std::string hostname, user, port, proxyCommand;
    std::vector<std::string> identities, jumps;
  };

  // ssh's reading of the whole configuration: 0 when it reads it.
  int Probe(const fs::path& config, std::string& out) {
    return run(prefix() + "ssh -F " + shellQuote(config.string()) + " -G velmora-probe", out);
  }

  View Of(const fs::path& config, const std::string& alias) {
    View v;
    std::string out;
    const std::string base = prefix() + "ssh -F " + shellQuote(config.string()) + " ";
    int rc = run(base + "-G " + shellQuote(alias), out);
    if (rc != 0) {
      v.accepted = false;
      return v;
    }
    v.hostname = one(out, "hostname");
    v.user = one(out, "user");
    v.port = one(out, "port");
    std::string jump = one(out, "proxyjump");
    std::string command = one(out, "proxycommand");
    if (!jump.empty() && jump != "none") {
      std::stringstream hops(jump);
      for (std::string hop; std::getline(hops, hop, ',');) v.jumps.push_back(hop);
    } else if (!command.empty() && command != "none") {
      std::string verbose;
      run(base + "-v -o BatchMode=yes " + shellQuote(alias), verbose);
      std::smatch m;
      static const std::regex executing("Executing proxy command: exec (.*)");
      if (std::regex_search(verbose, m, executing)) v.proxyCommand = m[1];
      EXPECT_FALSE(v.proxyCommand.empty()) << verbose;
    }
    if (field(out, "identityfile") != defaults_) {
      std::string verbose;
      run(base + "-v -o BatchMode=yes -o ProxyCommand=none-at-all " + shellQuote(alias), verbose);
      static const std::regex identity("debug1: identity file (.*) type -?[0-9]+");
      for (std::sregex_iterator it(verbose.begin(), verbose.end(), identity), end; it != end; ++it) {
        std::string path = (*it)[1];
        if (!path.ends_with("-cert")) v.identities.push_back(path);
      }
    }
    return v;
  }

  using Route = std::optional<std::vector<HopTriple>>;

  // Every host ssh goes through for a ProxyJump list, as ssh dials them:
  // "ProxyJump h1,...,hn" runs `ssh -J h1,...,hn-1 -l user -p port hn`, and
  // that ssh does the same inward, so every hop but the first is dialled
  // with -J before it, which puts its own route aside; the first is dialled
  // plainly, with its own route before it. Nothing when ssh refuses a hop
  // (a "jumphost loop") or the routes lead back into each other, so that
  // ssh never connects. `seen`: the hosts whose routes are being followed.
  Route Hops(const fs::path& config, const std::vector<std::string>& jumps, std::set<std::string>& seen) {
    std::vector<HopTriple> out;
    std::string before;
    for (std::size_t i = 0; i < jumps.size(); ++i) {
      HopTriple t = splitHop(jumps[i]);
      if (i == 0) {
        auto first = FirstHop(config, t, seen);
        if (!first) return std::nullopt;
        out = std::move(*first);
      } else {
        std::string got;
        if (run(dial(config, t, "-J " + shellQuote(before) + " -G"), got) != 0) return std::nullopt;
        out.push_back({one(got, "user"), one(got, "hostname"), one(got, "port")});
      }
      before += (before.empty() ? "" : ",") + jumps[i];
    }
    return out;
  }
  Route Hops(const fs::path& config, const std::vector<std::string>& jumps) {
    std::set<std::string> seen;
    return Hops(config, jumps, seen);
  }

  // The hops of a proxy command that runs ssh: the command itself run with
  // -G, reading the case's configuration as the user's own ssh reads theirs.
  // Its destination is dialled plainly: its -J hops, else its own route,
  // come before it.
  Route ProxyCommandHops(const fs::path& config, const std::string& command, std::set<std::string>& seen) {
    std::string program = command.substr(0, command.find(' '));
    std::string got;
    if (run(prefix() + program + " -G -F " + shellQuote(config.string()) + command.substr(program.size()), got) != 0) {
      return std::nullopt;
    }
    return Behind(
        config, got, [&] { return std::string(); }, seen);
  }
  Route ProxyCommandHops(const fs::path& config, const std::string& command) {
    std::set<std::string> seen;
    return ProxyCommandHops(config, command, seen);
  }

 private:
  // `ssh -F config <options> [-l user] [-p port] host`.
  std::string dial(const fs::path& config, const HopTriple& t, const std::string& options) const {
    std::string cmd = prefix() + "ssh -F " + shellQuote(config.string()) + " " + options;
    if (!t.user.empty()) cmd += " -l " + shellQuote(t.user);
    if (!t.port.empty()) cmd += " -p " + shellQuote(t.port);
    return cmd + " " + shellQuote(t.host);
  }

  // The first hop of a chain, dialled plainly: its own route, then itself.
  Route FirstHop(const fs::path& config, const HopTriple& t, std::set<std::string>& seen) {
    std::string got;
    if (run(dial(config, t, "-G"), got) != 0) return std::nullopt;
    return Behind(
        config, got, [&] { return verboseProxyCommand(dial(config, t, "-v -o BatchMode=yes")); }, seen);
  }

  // The route before a host ssh printed with -G (`got`), then the host;
  // `command` gives the proxy command ssh would run for it.
  Route Behind(const fs::path& config, const std::string& got, const std::function<std::string()>& command,
               std::set<std::string>& seen) {
    HopTriple me{one(got, "user"), one(got, "hostname"), one(got, "port")};
    const std::string key = me.user + "@" + me.host + ":" + me.port;
    if (!seen.insert(key).second) return std::nullopt;
    Route route = std::vector<HopTriple>{};
    const std::string jump = one(got, "proxyjump"), proxy = one(got, "proxycommand");
    if (!jump.empty() && jump != "none") {
      std::vector<std::string> hops;
      std::stringstream in(jump);
      for (std::string hop; std::getline(in, hop, ',');) hops.push_back(hop);
      route = Hops(config, hops, seen);
    } else if (!proxy.empty() && proxy != "none") {
      const std::string cmd = command();
      route = cmd.empty() ? std::nullopt : ProxyCommandHops(config, cmd, seen);
    }
    seen.erase(key);
    if (route) route->push_back(me);
    return route;
  }

  // The proxy command a verbose start of `cmd` runs (tokens expanded).
  std::string verboseProxyCommand(const std::string& cmd) {
    std::string verbose;
    run(cmd, verbose);
    std::smatch m;
    static const std::regex executing("Executing proxy command: exec (.*)");
    return std::regex_search(verbose, m, executing) ? std::string(m[1]) : std::string();
  }

  std::string prefix() const { return "HOME=" + shellQuote(home_.string()) + " SHELL=/bin/false "; }

  static std::vector<std::string> field(const std::string& out, const std::string& key) {
    std::vector<std::string> values;
    std::istringstream in(out);
    for (std::string line; std::getline(in, line);) {
      if (line.starts_with(key + " ")) values.push_back(line.substr(key.size() + 1));
    }
    return values;
  }
  static std::string one(const std::string& out, const std::string& key) {
    auto v = field(out, key);
    return v.empty() ? std::string() : v.front();
  }

  fs::path home_;
  std::vector<std::string> defaults_;
};

// Every concrete alias a case names in a Host line, less those whose block
// ssh never applies to them ("# absent:" in the case).
std::set<std::string> namedAliases(const testsupport::SSHConfigCase& c) {
  std::set<std::string> out;
  for (const auto& [path, text] : c.files) {
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) {
      if (line.starts_with("\xEF\xBB\xBF")) line.erase(0, 3);  // the reader leaves a byte-order mark out
      std::istringstream words(line);
      std::string keyword;
      words >> keyword;
      if (keyword != "Host") continue;
      for (std::string w; words >> w;) {
        if (w.front() == '"' && w.back() == '"') w = w.substr(1, w.size() - 2);
        if (w.find_first_of("*?!") == std::string::npos && !c.absent.count(w)) out.insert(w);
      }
    }
  }
  return out;
}

// A line ssh refuses: the file as ssh names it and the line number.
struct Refused {
  std::string file;
  int line = 0;
};

// Leaves the lines ssh refuses out of the case's files (a byte-order mark
// is taken off its line, a Host or Match line becomes a block that never
// applies), as the reader does, until ssh reads them; returns what was
// left out.
std::vector<Refused> repairForOpenSSH(const std::function<int(std::string&)>& probe) {
  std::vector<Refused> out;
  for (int round = 0; round < 8; ++round) {
    std::string text;
    if (probe(text) == 0) break;
    static const std::regex bad(R"(^(.*?):? line ([0-9]+): )");
    bool any = false;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) {
      std::smatch m;
      if (!std::regex_search(line, m, bad)) continue;
      Refused r{m[1], std::stoi(m[2])};
      std::string body = testsupport::ReadFile(r.file);
      std::vector<std::string> lines;
      std::istringstream bodyIn(body);
      for (std::string l; std::getline(bodyIn, l);) lines.push_back(l);
      if (r.line < 1 || std::size_t(r.line) > lines.size()) continue;
      std::string& target = lines[std::size_t(r.line) - 1];
      std::istringstream words(target);
      std::string keyword;
      words >> keyword;
      if (r.line == 1 && target.starts_with("\xEF\xBB\xBF")) {
        target = target.substr(3);
      } else if (EqualFoldASCII(keyword, "host") || EqualFoldASCII(keyword, "match")) {
        // Nothing under a block line ssh refuses applies.
        target = "Match !all";
      } else {
        target.clear();
      }
      std::string rebuilt;
      for (const auto& l : lines) rebuilt += l + "\n";
      WriteFile(r.file, rebuilt);
      out.push_back(r);
      any = true;
    }
    if (!any) {
      ADD_FAILURE() << "ssh refuses the configuration without naming a line: " << text;
      break;
    }
  }
  return out;
}

// The multi-source import of the same file, as rows comparable with the
// reader's: the driver reads HOME for "~", so it is pointed at the case.
std::vector<SSHConfigHost> throughDriver(const fs::path& config, const fs::path& home) {
  const char* old = std::getenv("HOME");
  const std::string saved = old ? old : "";
  ::setenv("HOME", home.c_str(), 1);
  auto outcome = ImportSessionsFromPath(core::Context::Background(), config.string(), KindSSHConfig);
  ::setenv("HOME", saved.c_str(), 1);
  EXPECT_FALSE(outcome.error) << outcome.error->Message();
  std::vector<SSHConfigHost> out;
  for (const auto& s : outcome.result.Sessions) {
    SSHConfigHost h;
    h.Alias = s.Name;
    h.HostName = s.Host;
    h.User = s.Username;
    h.Port = s.Port;
    h.IdentityFile = s.IdentityFile;
    h.ProxyJump = s.JumpChain.value_or(std::vector<std::string>{});
    h.Warnings = s.Warnings;
    out.push_back(std::move(h));
  }
  return out;
}

// Both import paths against OpenSSH itself: for every case, the reader's rows
// and the multi-source import's rows are the same, and every value is the
// one `ssh -G` gives (jump hosts as ssh dials them, a proxy command's jump
// as its own ssh reads it). Lines ssh refuses are left out and named on
// every row; a name ssh refuses warns on its row.
TEST(SSHConfig, AgreesWithOpenSSHOnTheCorpus) {
  ASSERT_EQ(std::system("command -v ssh >/dev/null 2>&1"), 0) << "OpenSSH's ssh client is needed (openssh-client)";
  auto corpus = testsupport::LoadSSHConfigCorpus();
  ASSERT_GE(corpus.size(), 20u);
  for (const auto& c : corpus) {
    SCOPED_TRACE(c.name);
    TempDir h;
    fs::path config = testsupport::WriteSSHConfigCase(c, h.path());
    OpenSSH ssh(h.path());
    auto hosts = ParseSSHConfigFile(config.string(), envWithHome(h.path()));
    ASSERT_TRUE(hosts) << hosts.error().Message();

    // The second path gives the same rows.
    auto driven = throughDriver(config, h.path());
    ASSERT_EQ(driven.size(), hosts->size());
    for (std::size_t i = 0; i < driven.size(); ++i) {
      const auto& a = (*hosts)[i];
      const auto& b = driven[i];
      SCOPED_TRACE(a.Alias);
      EXPECT_EQ(b.Alias, a.Alias);
      EXPECT_EQ(b.HostName, a.HostName);
      EXPECT_EQ(b.User, a.User);
      EXPECT_EQ(b.Port, a.Port);
      EXPECT_EQ(b.IdentityFile, a.IdentityFile);
      EXPECT_EQ(b.ProxyJump, a.ProxyJump);
      EXPECT_EQ(b.Warnings, a.Warnings);
    }

    const auto refused = repairForOpenSSH([&](std::string& out) { return ssh.Probe(config, out); });
    std::map<std::string, const SSHConfigHost*> byAlias;
    for (const auto& host : *hosts) byAlias[host.Alias] = &host;
    std::set<std::string> aliases;
    for (const auto& host : *hosts) {
      SCOPED_TRACE(host.Alias);
      aliases.insert(host.Alias);
      std::string all;
      for (const auto& w : host.Warnings) all += w + "\n";
      for (const auto& r : refused) {
        EXPECT_NE(all.find(r.file + " line " + std::to_string(r.line) + ":"), std::string::npos) << all;
      }
      if (refused.empty()) {
        EXPECT_EQ(!host.Warnings.empty(), c.warns.count(host.Alias) == 1) << all;
      }
      if (c.mayDiffer.count(host.Alias)) continue;
      auto want = ssh.Of(config, host.Alias);
      if (!want.accepted) {
        // ssh refuses the name itself.
        EXPECT_FALSE(host.Warnings.empty());
        continue;
      }
      EXPECT_EQ(host.HostName, want.hostname);
      EXPECT_EQ(host.User, want.user);
      EXPECT_EQ(std::to_string(host.Port), want.port);
      EXPECT_EQ(host.IdentityFiles, want.identities);
      EXPECT_EQ(host.IdentityFile, want.identities.empty() ? std::string() : want.identities.front());
      EXPECT_EQ(host.ProxyCommand, want.proxyCommand);
      // Each jump host as it is dialled: a host of the file by its own
      // values and, as the dialler does, behind its own route; any other by
      // what the entry carries.
      std::vector<HopTriple> ours;
      bool circular = false;  // the dialler refuses routes that lead into each other
      std::function<void(const std::vector<std::string>&, int)> walk = [&](const std::vector<std::string>& hops,
                                                                           int depth) {
        if (depth >= 10) {
          circular = true;
          return;
        }
        for (const auto& hop : hops) {
          if (auto it = byAlias.find(hop); it != byAlias.end()) {
            walk(it->second->ProxyJump, depth + 1);
            ours.push_back({it->second->User, it->second->HostName, std::to_string(it->second->Port)});
          } else {
            HopTriple t = splitHop(hop);
            if (t.port.empty()) t.port = "22";
            ours.push_back(t);
          }
        }
      };
      walk(host.ProxyJump, 0);
      OpenSSH::Route theirs = std::vector<HopTriple>{};
      if (want.proxyCommand.empty()) {
        theirs = ssh.Hops(config, want.jumps);
      } else if (!host.ProxyJump.empty()) {
        theirs = ssh.ProxyCommandHops(config, want.proxyCommand);
      }
      if (!theirs || circular) {
        // ssh never gets through this route, nor the dialler; the row says so.
        EXPECT_FALSE(host.Warnings.empty());
        if (circular) {
          EXPECT_FALSE(theirs) << "ssh gets through a route the dialler refuses";
        }
        continue;
      }
      EXPECT_EQ(ours, *theirs);
    }
    EXPECT_EQ(aliases, namedAliases(c));
  }
}

// ---- Users' forms, one row each, against ssh -G -------------------------------

// Runs `ssh -F config -G alias` itself, without a shell, with HOME pointed at
// the row's own folder and SHELL at /bin/false (no Match exec or proxy
// command can run); the status, and the output of both streams.
int sshG(const fs::path& home, const fs::path& config, const std::string& alias, std::string& out) {
  out.clear();
  int pipefd[2];
  if (::pipe(pipefd) != 0) return -1;
  const std::string homeVar = "HOME=" + home.string();
  const char* path = std::getenv("PATH");
  const std::string pathVar = std::string("PATH=") + (path ? path : "/usr/bin:/bin");
  std::vector<std::string> args = {"ssh", "-F", config.string(), "-G", alias};
  pid_t pid = ::fork();
  if (pid == 0) {
    ::dup2(pipefd[1], 1);
    ::dup2(pipefd[1], 2);
    ::close(pipefd[0]);
    ::close(pipefd[1]);
    int devnull = ::open("/dev/null", O_RDONLY);
    if (devnull >= 0) ::dup2(devnull, 0);
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    std::string shell = "SHELL=/bin/false";
    std::vector<char*> envp = {const_cast<char*>(homeVar.c_str()), const_cast<char*>(pathVar.c_str()), shell.data(),
                               nullptr};
    ::execvpe("ssh", argv.data(), envp.data());
    ::_exit(127);
  }
  ::close(pipefd[1]);
  char buf[4096];
  for (ssize_t n; (n = ::read(pipefd[0], buf, sizeof buf)) > 0;) out.append(buf, std::size_t(n));
  ::close(pipefd[0]);
  int status = 0;
  ::waitpid(pid, &status, 0);
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// One value of a host as the reader gives it, by ssh -G's key.
std::string readerValue(const SSHConfigHost& h, const std::string& key) {
  if (key == "hostname") return h.HostName;
  if (key == "user") return h.User;
  if (key == "port") return std::to_string(h.Port);
  if (key == "identityfile") return h.IdentityFile;
  if (key == "proxyjump") {
    std::string out;
    for (const auto& hop : h.ProxyJump) out += (out.empty() ? "" : ",") + hop;
    return out;
  }
  ADD_FAILURE() << "unknown key " << key;
  return {};
}

// Forms users write that ssh refuses or reads in its own way: every row is
// read by the reader and by `ssh -G`. A row ssh refuses must warn; the
// value is then what ssh gives once the lines it names are left out (a
// refused Host or Match line becomes a block that never applies), which
// must be the row's expected value, never the refused one.
TEST(SSHConfig, UsersFormsAgainstOpenSSH) {
  ASSERT_EQ(std::system("command -v ssh >/dev/null 2>&1"), 0) << "OpenSSH's ssh client is needed (openssh-client)";
  struct Row {
    const char* name;
    const char* config;
    const char* alias;
    const char* key;
    const char* expected;  // "~/" stands for the account's home
    bool warned;
  };
  const Row rows[] = {
      // macOS's keychain line: unknown to ssh here, unless an IgnoreUnknown
      // obtained before it names it.
      {"usekeychain", "Host mac\n  HostName mac.example\n  UseKeychain yes\n  AddKeysToAgent yes\n", "mac", "hostname",
       "mac.example", true},
      {"usekeychain-ignored",
       "Host *\n  IgnoreUnknown UseKeychain\nHost mac\n  HostName mac.example\n  UseKeychain yes\n", "mac", "hostname",
       "mac.example", false},
      {"usekeychain-ignored-pattern",
       "IgnoreUnknown AddKeysToAgent,Use*\nHost mac\n  UseKeychain yes\n  HostName mac.example\n", "mac", "hostname",
       "mac.example", false},
      {"usekeychain-ignored-after",
       "Host mac\n  UseKeychain yes\n  HostName mac.example\nHost *\n  IgnoreUnknown UseKeychain\n", "mac", "hostname",
       "mac.example", true},
      {"usekeychain-ignored-elsewhere",
       "Host other\n  IgnoreUnknown UseKeychain\nHost mac\n  HostName mac.example\n  UseKeychain yes\n", "mac",
       "hostname", "mac.example", true},
      {"usekeychain-ignored-here",
       "Host other\n  IgnoreUnknown UseKeychain\nHost other\n  UseKeychain yes\n  HostName other.example\n", "other",
       "hostname", "other.example", false},
      // A misspelled keyword.
      {"misspelled", "Host web\n  Usr deploy\n  HostName web.example\nHost *\n  User fallback\n", "web", "user",
       "fallback", true},
      {"misspelled-hostname", "Host web\n  Hostnme web.example\n", "web", "hostname", "web", true},
      // Bad values of keywords the import does not read.
      {"bad-interval", "Host web\n  ServerAliveInterval 30x\n  User u1\n", "web", "user", "u1", true},
      {"good-interval", "Host web\n  ServerAliveInterval 5m30s\n  User u1\n", "web", "user", "u1", false},
      {"bad-compression", "Host web\n  Compression maybe\n  User u1\n", "web", "user", "u1", true},
      {"bad-stricthostkey", "Host web\n  StrictHostKeyChecking perhaps\n  Port 2201\n", "web", "port", "2201", true},
      {"good-stricthostkey", "Host web\n  StrictHostKeyChecking accept-new\n  Port 2201\n", "web", "port", "2201",
       false},
      {"bad-cipher", "Host web\n  Ciphers aes128-ctr,aes999-ctr\n  Port 2201\n", "web", "port", "2201", true},
      {"good-cipher", "Host web\n  Ciphers +aes128-cbc\n  HostKeyAlgorithms ssh-ed25519*,rsa-sha2-*\n  Port 2201\n",
       "web", "port", "2201", false},
      {"bad-forward", "Host web\n  LocalForward 8080\n  Port 2201\n", "web", "port", "2201", true},
      {"good-forward",
       "Host web\n  LocalForward 8080 localhost:80\n  RemoteForward 9000\n  DynamicForward 1080\n  Port 2201\n", "web",
       "port", "2201", false},
      {"bad-connect-timeout", "Host web\n  ConnectTimeout -5\n  Port 2201\n", "web", "port", "2201", true},
      {"bad-escape", "Host web\n  EscapeChar ab\n  Port 2201\n", "web", "port", "2201", true},
      {"bad-sendenv", "Host web\n  SendEnv LANG=C\n  Port 2201\n", "web", "port", "2201", true},
      {"good-multiword",
       "Host web\n  SendEnv LANG LC_*\n  SetEnv A=1 B=2\n  UserKnownHostsFile ~/.ssh/a ~/.ssh/b\n  Port 2201\n", "web",
       "port", "2201", false},
      {"bad-loglevel", "Host web\n  LogLevel LOUD\n  Port 2201\n", "web", "port", "2201", true},
      {"bad-match", "Match hots web\n  User never\nHost web\n  User u1\n", "web", "user", "u1", true},
      {"bad-match-settings-left-out", "Host web\n  User u1\nMatch hots web\n  Port 2299\n", "web", "port", "22", true},
      // Words after a value ssh reads one word of: the line is refused, the
      // value never stored.
      {"hostname-extra", "Host bv1\n  HostName bv1.example extra.example\n", "bv1", "hostname", "bv1", true},
      {"user-extra", "Host bob\n  User bob smith\nHost *\n  User fallback\n", "bob", "user", "fallback", true},
      {"identity-extra", "Host k\n  IdentityFile ~/.ssh/id_a ~/.ssh/id_b\n  HostName k.example\n", "k", "identityfile",
       "", true},
      {"port-extra", "Host p\n  Port 2222 2223\n", "p", "port", "22", true},
      // A host whose only line ssh refuses is still a row, and says so.
      {"only-line-refused", "Host lone\n  UseKeychain yes\n", "lone", "hostname", "lone", true},
      // Two aliases that differ only in case: the hop is the exact one.
      {"case-hop",
       "Host Bastion\n  HostName upper.example\nHost bastion\n  HostName lower.example\nHost app\n  ProxyJump "
       "bastion\n",
       "app", "proxyjump", "bastion", false},
      // Match host compares the host name obtained so far, which a block
      // read earlier in the same pass sets.
      {"match-host-after-hostname",
       "Host x\n  HostName 10.1.2.3\nMatch host 10.1.2.*\n  Port 2345\nMatch host 10.9.*\n  Port 2999\n", "x", "port",
       "2345", false},
      {"match-host-token", "Host y\n  HostName %h.EXAMPLE\nMatch host *.example,!z*\n  User ex\n", "y", "user", "ex",
       false},
      {"match-originalhost-prefix", "Match originalhost web-*\n  User w\nHost web-1 db-1\n  Port 2201\n", "web-1",
       "user", "w", false},
      // A jump host's own warnings reach the row.
      {"hop-match-exec",
       "Host gw\n  HostName gw.example\nMatch originalhost gw exec \"test -e /\"\n  User execuser\nHost app\n  "
       "ProxyJump gw\n",
       "app", "proxyjump", "gw", true},
      {"hop-canonicalize",
       "Host gw2\n  CanonicalizeHostname always\n  CanonicalDomains example.com\nHost app2\n  ProxyJump gw2\n", "app2",
       "proxyjump", "gw2", true},
  };
  const std::string userHome = SSHConfigEnv::Current().UserHome;
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    TempDir h;
    fs::create_directories(h / ".ssh");
    fs::permissions(h / ".ssh", fs::perms::owner_all);
    const fs::path config = h / ".ssh" / "config";
    WriteFile(config, row.config);
    std::string expected = row.expected;
    if (expected.starts_with("~/")) expected = userHome + expected.substr(1);

    auto hosts = ParseSSHConfigFile(config.string(), envWithHome(h.path()));
    ASSERT_TRUE(hosts) << hosts.error().Message();
    const SSHConfigHost* host = nullptr;
    for (const auto& x : *hosts) {
      if (x.Alias == row.alias) host = &x;
    }
    ASSERT_NE(host, nullptr) << "no row for " << row.alias;
    std::string warnings;
    for (const auto& w : host->Warnings) warnings += w + "\n";
    EXPECT_EQ(readerValue(*host, row.key), expected);
    EXPECT_EQ(!host->Warnings.empty(), row.warned) << warnings;

    // ssh: refused as a whole, or read; once the lines it names are left
    // out, the value is the row's.
    std::string out;
    int rc = sshG(h.path(), config, row.alias, out);
    if (rc != 0) {
      EXPECT_TRUE(row.warned) << "ssh refuses it: " << out;
    }
    for (int round = 0; rc != 0 && round < 8; ++round) {
      static const std::regex bad(R"(^(.*?):? line ([0-9]+): )");
      std::vector<std::string> lines;
      {
        std::istringstream in(testsupport::ReadFile(config));
        for (std::string l; std::getline(in, l);) lines.push_back(l);
      }
      bool any = false;
      std::istringstream in(out);
      for (std::string line; std::getline(in, line);) {
        std::smatch m;
        if (!std::regex_search(line, m, bad)) continue;
        const int n = std::stoi(m[2]);
        if (n < 1 || std::size_t(n) > lines.size()) continue;
        EXPECT_NE(warnings.find("line " + std::to_string(n) + ":"), std::string::npos)
            << "the row does not name line " << n << ": " << warnings;
        std::string& target = lines[std::size_t(n) - 1];
        std::istringstream words(target);
        std::string keyword;
        words >> keyword;
        target = EqualFoldASCII(keyword, "host") || EqualFoldASCII(keyword, "match") ? "Match !all" : "";
        any = true;
      }
      ASSERT_TRUE(any) << "ssh refuses the file without naming a line: " << out;
      std::string rebuilt;
      for (const auto& l : lines) rebuilt += l + "\n";
      WriteFile(config, rebuilt);
      rc = sshG(h.path(), config, row.alias, out);
    }
    ASSERT_EQ(rc, 0) << out;
    std::string theirs;
    {
      std::istringstream in(out);
      for (std::string line; std::getline(in, line);) {
        if (line.starts_with(std::string(row.key) + " ")) {
          theirs = line.substr(std::strlen(row.key) + 1);
          break;
        }
      }
    }
    if (std::string(row.key) == "identityfile") {
      // ssh -G prints ssh's default files when none is configured, and the
      // configured ones as written.
      if (std::string(row.expected).empty()) {
        EXPECT_TRUE(theirs.starts_with("~/.ssh/id_")) << theirs;
        continue;
      }
      if (theirs.starts_with("~/")) theirs = userHome + theirs.substr(1);
    }
    if (std::string(row.key) == "proxyjump" && theirs == "none") theirs.clear();
    EXPECT_EQ(theirs, expected) << out;
  }
}

// A configuration whose wildcard and Match blocks grow with it is read
// through its index of literal pattern parts: a sample of its hosts read as
// ssh -G reads them.
TEST(SSHConfig, EstateAgreesWithOpenSSH) {
  ASSERT_EQ(std::system("command -v ssh >/dev/null 2>&1"), 0) << "OpenSSH's ssh client is needed (openssh-client)";
  TempDir h;
  fs::create_directories(h / ".ssh");
  fs::permissions(h / ".ssh", fs::perms::owner_all);
  const fs::path config = h / ".ssh" / "config";
  constexpr int kHosts = 300;
  WriteFile(config, testsupport::EstateSSHConfig(kHosts));
  auto hosts = ParseSSHConfigFile(config.string(), envWithHome(h.path()));
  ASSERT_TRUE(hosts) << hosts.error().Message();
  ASSERT_EQ(hosts->size(), std::size_t(kHosts));
  const std::string userHome = SSHConfigEnv::Current().UserHome;
  for (std::size_t i = 0; i < hosts->size(); i += 7) {
    const SSHConfigHost& host = (*hosts)[i];
    SCOPED_TRACE(host.Alias);
    EXPECT_TRUE(host.Warnings.empty());
    std::string out;
    ASSERT_EQ(sshG(h.path(), config, host.Alias, out), 0) << out;
    auto value = [&](const std::string& key) {
      std::istringstream in(out);
      for (std::string line; std::getline(in, line);) {
        if (line.starts_with(key + " ")) return line.substr(key.size() + 1);
      }
      return std::string();
    };
    EXPECT_EQ(host.HostName, value("hostname"));
    EXPECT_EQ(host.User, value("user"));
    EXPECT_EQ(std::to_string(host.Port), value("port"));
    std::string identity = value("identityfile");
    if (identity.starts_with("~/.ssh/site_")) {
      EXPECT_EQ(host.IdentityFile, userHome + identity.substr(1));
    } else {
      EXPECT_EQ(host.IdentityFile, "");
    }
  }
}

}  // namespace
}  // namespace importer
