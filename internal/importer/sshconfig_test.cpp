#include "internal/importer/sshconfig.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <map>
#include <regex>
#include <set>
#include <sstream>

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
    std::string hostname, user, port, proxyCommand;
    std::vector<std::string> identities, jumps;
  };

  View Of(const fs::path& config, const std::string& alias) {
    View v;
    std::string out;
    const std::string base = prefix() + "ssh -F " + shellQuote(config.string()) + " ";
    int rc = run(base + "-G " + shellQuote(alias), out);
    EXPECT_EQ(rc, 0) << out;
    v.hostname = one(out, "hostname");
    v.user = one(out, "user");
    v.port = one(out, "port");
    std::string jump = one(out, "proxyjump");
    std::string command = one(out, "proxycommand");
    if (!jump.empty() && jump != "none") {
      std::stringstream hops(jump);
      for (std::string hop; std::getline(hops, hop, ',');) v.jumps.push_back(Normalize(hop));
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

  // One jump hop as ssh writes it back.
  std::string Normalize(const std::string& hop) {
    if (auto it = hops_.find(hop); it != hops_.end()) return it->second;
    std::string out;
    run(prefix() + "ssh -G -F /dev/null -o ProxyJump=" + shellQuote(hop) + " velmora-jump-probe", out);
    return hops_[hop] = one(out, "proxyjump");
  }

 private:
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
  std::map<std::string, std::string> hops_;
};

// Every concrete alias a case names in a Host line, less those whose block
// ssh never applies to them ("# absent:" in the case).
std::set<std::string> namedAliases(const testsupport::SSHConfigCase& c) {
  std::set<std::string> out;
  for (const auto& [path, text] : c.files) {
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) {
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

TEST(SSHConfig, AgreesWithOpenSSHOnTheCorpus) {
  ASSERT_EQ(std::system("command -v ssh >/dev/null 2>&1"), 0) << "OpenSSH's ssh client is needed (openssh-client)";
  auto corpus = testsupport::LoadSSHConfigCorpus();
  ASSERT_GE(corpus.size(), 10u);
  for (const auto& c : corpus) {
    SCOPED_TRACE(c.name);
    TempDir h;
    fs::path config = testsupport::WriteSSHConfigCase(c, h.path());
    OpenSSH ssh(h.path());
    auto hosts = ParseSSHConfigFile(config.string(), envWithHome(h.path()));
    ASSERT_TRUE(hosts) << hosts.error().Message();
    std::set<std::string> aliases;
    for (const auto& host : *hosts) {
      SCOPED_TRACE(host.Alias);
      aliases.insert(host.Alias);
      EXPECT_EQ(!host.Warnings.empty(), c.warns.count(host.Alias) == 1) << ::testing::PrintToString(host.Warnings);
      if (c.mayDiffer.count(host.Alias)) continue;
      auto want = ssh.Of(config, host.Alias);
      EXPECT_EQ(host.HostName, want.hostname);
      EXPECT_EQ(host.User, want.user);
      EXPECT_EQ(std::to_string(host.Port), want.port);
      EXPECT_EQ(host.IdentityFiles, want.identities);
      EXPECT_EQ(host.IdentityFile, want.identities.empty() ? std::string() : want.identities.front());
      EXPECT_EQ(host.ProxyCommand, want.proxyCommand);
      if (want.proxyCommand.empty()) {
        std::vector<std::string> jumps;
        for (const auto& hop : host.ProxyJump) jumps.push_back(ssh.Normalize(hop));
        EXPECT_EQ(jumps, want.jumps);
      }
    }
    EXPECT_EQ(aliases, namedAliases(c));
  }
}

}  // namespace
}  // namespace importer
