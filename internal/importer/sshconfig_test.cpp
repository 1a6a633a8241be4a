#include "internal/importer/sshconfig.h"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <map>
#include <random>

#include "internal/platform/folders.h"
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

TEST(SSHConfig, BlocksDefaultsAndValues) {
  auto hosts = ParseSSHConfigText(
      "User early\n"  // before the first Host line: a "*" default
      "Host web db\n"
      "  HostName shared.example #comment\n"
      "  Match exec true\n"
      "  Port 2200\n"
      "  Port 2300\n"
      "Host web\n  User second\n"
      "Host *.example.com stage? !prod\n  User wild\n"
      "Host lonely\n"
      "Host ports\n  Port 0\n"
      "Host ports2\n  Port 70000\n"
      "Host ports3\n  Port 22a\n"
      "Host hash\n  HostName h#x\n"
      "Host key\n  IdentityFile \"~/.ssh/id_test\"\n  ProxyJump a@j1:2200 , j2,,\n"
      "Host rel\n  IdentityFile keys/id\n  ProxyJump NONE\n"
      "Host *\n  User admin\n  IdentityFile ~/.ssh/default\n"
      "Host deploy\n  User deploy\n");
  std::map<std::string, SSHConfigHost> by;
  std::vector<std::string> order;
  for (auto& h : hosts) {
    order.push_back(h.Alias);
    by[h.Alias] = h;
    EXPECT_EQ(h.SourceFile, "memory");
  }
  // "lonely" is directly followed by another Host line and leaves no trace.
  EXPECT_EQ(order,
            (std::vector<std::string>{"web", "db", "ports", "ports2", "ports3", "hash", "key", "rel", "deploy"}));
  EXPECT_EQ(by["web"].HostName, "shared.example");
  EXPECT_EQ(by["web"].User, "early");  // the first "*" default wins, the second block adds nothing
  EXPECT_EQ(by["web"].Port, 2200);     // Match does not end the block; the first value wins
  EXPECT_EQ(by["db"].HostName, "shared.example");
  EXPECT_EQ(by["ports"].Port, 22);
  EXPECT_EQ(by["ports2"].Port, 22);
  EXPECT_EQ(by["ports3"].Port, 22);
  EXPECT_EQ(by["hash"].HostName, "h#x");
  EXPECT_EQ(by["key"].IdentityFile, home() + "/.ssh/id_test");
  EXPECT_EQ(by["key"].ProxyJump, (std::vector<std::string>{"a@j1:2200", "j2"}));
  EXPECT_EQ(by["rel"].IdentityFile, "keys/id");
  EXPECT_TRUE(by["rel"].ProxyJump.empty());
  EXPECT_EQ(by["deploy"].User, "deploy");
  EXPECT_EQ(by["deploy"].IdentityFile, home() + "/.ssh/default");
}

TEST(SSHConfig, HostWithoutSettingsLeavesNoTrace) {
  auto hosts = ParseSSHConfigText("Host web\nHost db\n  HostName d\n");
  ASSERT_EQ(hosts.size(), 1u);
  EXPECT_EQ(hosts[0].Alias, "db");
  EXPECT_EQ(hosts[0].User, "root");
  EXPECT_EQ(hosts[0].Port, 22);
  EXPECT_TRUE(ParseSSHConfigText("Host *\n  User x\n").empty());
}

TEST(SSHConfig, StarBlockBeforeOrAfterNeverOverridesTheHostsOwnValue) {
  for (const char* text :
       {"Host *\n User admin\nHost web\n User deploy\n", "Host web\n User deploy\nHost *\n User admin\n"}) {
    auto hosts = ParseSSHConfigText(text);
    ASSERT_EQ(hosts.size(), 1u);
    EXPECT_EQ(hosts[0].User, "deploy");
  }
}

TEST(SSHConfig, LongLineEndsReading) {
  std::string text = "Host a\n HostName a1\nHost b\n HostName " + std::string(70000, 'x') + "\nHost c\n HostName c1\n";
  auto hosts = ParseSSHConfigText(text);
  ASSERT_EQ(hosts.size(), 1u);  // "b" has no property left, "c" comes after the cut
  EXPECT_EQ(hosts[0].Alias, "a");
}

TEST(SSHConfig, IncludesRelativeGlobsVisitedOnceAndMissingFiles) {
  TempDir d;
  fs::create_directories(d / "conf.d");
  WriteFile(d / "config",
            "Include conf.d/*\nInclude missing/*.conf\nInclude config\n"
            "Host main\n  HostName m\nHost *\n  User admin\n");
  WriteFile(d / "conf.d" / "b", "Host b1\n  HostName b\nInclude ../config\n");
  WriteFile(d / "conf.d" / "a", "Host a1\n  HostName a\nHost *\n  Port 2022\n");
  auto hosts = ParseSSHConfigFile((d / "config").string());
  ASSERT_TRUE(hosts) << hosts.error().Message();
  std::vector<std::string> got;
  for (auto& h : *hosts) got.push_back(h.Alias + "|" + h.User + "|" + std::to_string(h.Port) + "|" + h.SourceFile);
  std::string dir = d.path().string();
  EXPECT_EQ(got, (std::vector<std::string>{"a1|root|2022|" + dir + "/conf.d/a", "b1|root|22|" + dir + "/conf.d/b",
                                           "main|admin|22|" + dir + "/config"}));

  auto missing = ParseSSHConfigFile((d / "nope").string());
  EXPECT_FALSE(missing);
  // In memory, Include has no effect.
  EXPECT_TRUE(ParseSSHConfigText("Include " + dir + "/config\n").empty());
}

TEST(SSHConfig, IncludeSkipsFIFOs) {
  TempDir d;
  fs::create_directories(d / "inc");
  ASSERT_EQ(mkfifo((d / "inc" / "a-fifo").c_str(), 0600), 0);
  WriteFile(d / "inc" / "b", "Host b\n HostName b\n");
  WriteFile(d / "config", "Include inc/*\n");
  auto hosts = ParseSSHConfigFile((d / "config").string());
  ASSERT_TRUE(hosts);
  ASSERT_EQ(hosts->size(), 1u);
  EXPECT_EQ((*hosts)[0].Alias, "b");
}

// ---- Agreement with OpenSSH's own parser ----------------------------------

struct SSHG {
  std::string hostname, user, port, identity, proxyjump;
};

// Runs `ssh -G -F file alias` and keeps the fields compared below.
std::optional<SSHG> sshG(const std::string& file, const std::string& alias, std::string& err) {
  std::string cmd = "ssh -G -F '" + file + "' '" + alias + "' 2>&1 </dev/null";
  FILE* p = ::popen(cmd.c_str(), "r");
  if (p == nullptr) {
    err = "popen failed";
    return std::nullopt;
  }
  std::string out;
  char buf[4096];
  while (std::size_t n = std::fread(buf, 1, sizeof buf, p)) out.append(buf, n);
  int status = ::pclose(p);
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    err = out;
    return std::nullopt;
  }
  SSHG g;
  std::size_t pos = 0;
  while (pos < out.size()) {
    std::size_t nl = out.find('\n', pos);
    std::string line = out.substr(pos, nl == std::string::npos ? std::string::npos : nl - pos);
    pos = nl == std::string::npos ? out.size() : nl + 1;
    std::size_t sp = line.find(' ');
    if (sp == std::string::npos) continue;
    std::string k = line.substr(0, sp), v = line.substr(sp + 1);
    if (k == "hostname") g.hostname = v;
    if (k == "user") g.user = v;
    if (k == "port") g.port = v;
    if (k == "identityfile" && g.identity.empty()) g.identity = v;  // ssh lists every one; ours is the first
    if (k == "proxyjump") g.proxyjump = v;
  }
  return g;
}

std::string expandForCompare(const std::string& p) { return p.starts_with("~/") ? home() + p.substr(1) : p; }

std::string joined(const std::vector<std::string>& v) {
  std::string out;
  for (const auto& s : v) out += (out.empty() ? "" : ",") + s;
  return out;
}

// OpenSSH reads a relative Include from ~/.ssh whatever file holds it, and
// this reader from the including file's folder: the two agree for a file
// that lies in ~/.ssh, so the fixtures are written there under a unique name
// and removed afterwards.
class SSHDirFixture {
 public:
  SSHDirFixture() {
    fs::path ssh = fs::path(home()) / ".ssh";
    createdSSH_ = !fs::exists(ssh);
    fs::create_directories(ssh);
    fs::permissions(ssh, fs::perms::owner_all);
    std::random_device rd;
    stem_ = "velmora-test-" + std::to_string(getpid()) + "-" + std::to_string(rd());
    main_ = ssh / (stem_ + ".conf");
    dir_ = ssh / (stem_ + ".d");
    fs::create_directories(dir_);
  }
  ~SSHDirFixture() {
    std::error_code ec;
    fs::remove(main_, ec);
    fs::remove_all(dir_, ec);
    if (createdSSH_) fs::remove(main_.parent_path(), ec);
  }
  const std::string& stem() const { return stem_; }
  fs::path main() const { return main_; }
  fs::path dir() const { return dir_; }

 private:
  bool createdSSH_ = false;
  std::string stem_;
  fs::path main_, dir_;
};

TEST(SSHConfig, AgreesWithOpenSSH) {
  ASSERT_EQ(std::system("command -v ssh >/dev/null 2>&1"), 0) << "OpenSSH's ssh client is needed (openssh-client)";
  SSHDirFixture fx;
  const std::string inc = fx.stem() + ".d";
  fs::create_directories(fx.dir() / "more");
  // Included files name every compared value themselves: OpenSSH applies a
  // file's "*" blocks to every host read after them, this reader keeps each
  // file's defaults to that file.
  WriteFile(fx.dir() / "10-app.conf", "Include ~/.ssh/" + inc +
                                          "/more/*.conf\n"
                                          "Host app1 app2\n  HostName app.internal\n  User appuser\n  Port 2201\n"
                                          "  IdentityFile ~/.ssh/app_key\n  ProxyJump bastion\n");
  WriteFile(fx.dir() / "20-db.conf",
            "Host db\n  HostName db.internal\n  User dba\n  Port 5022\n  IdentityFile keys/db_key\n"
            "  ProxyJump ops@jump1:2222,jump2\n");
  WriteFile(fx.dir() / "more" / "x.conf",
            "Host deep\n HostName deep.internal\n User deep\n Port 2200\n IdentityFile /opt/keys/deep\n");
  WriteFile(fx.dir() / "ignored.txt", "Host nope\n HostName nope\n");
  WriteFile(fx.main(),
            "# top of file\n"
            "Include " +
                inc +
                "/*.conf\n"
                "Host web web-alt\n"
                "  HostName web.example.org # the public name\n"
                "  User = deploy\n"
                "  Port 2222\n"
                "  Port 3333\n"
                "  IdentityFile \"~/.ssh/id web\"\n"
                "Host web\n"
                "  HostName other.example.org\n"
                "  User other\n"
                "  Port 4444\n"
                "  IdentityFile ~/.ssh/other\n"
                "Host *.corp.example stage?\n"
                "  User wildcard\n"
                "Host plain\n"
                "  ProxyJump none\n"
                "Host jumpy\n"
                "  HostName 10.1.2.3\n"
                "  ProxyJump a@hop1:2200,b@hop2,hop3\n"
                "Host *\n"
                "  User fallback\n"
                "  IdentityFile ~/.ssh/fallback_key\n"
                "  Port 2022\n");
  auto hosts = ParseSSHConfigFile(fx.main().string());
  ASSERT_TRUE(hosts) << hosts.error().Message();
  std::vector<std::string> aliases;
  for (const auto& h : *hosts) aliases.push_back(h.Alias);
  EXPECT_EQ(aliases, (std::vector<std::string>{"deep", "app1", "app2", "db", "web", "web-alt", "plain", "jumpy"}));
  for (const auto& h : *hosts) {
    SCOPED_TRACE(h.Alias);
    std::string err;
    auto g = sshG(fx.main().string(), h.Alias, err);
    ASSERT_TRUE(g) << err;
    EXPECT_EQ(h.HostName, g->hostname);
    EXPECT_EQ(h.User, g->user);
    EXPECT_EQ(std::to_string(h.Port), g->port);
    EXPECT_EQ(h.IdentityFile, expandForCompare(g->identity));
    EXPECT_EQ(joined(h.ProxyJump), g->proxyjump);
  }
}

}  // namespace
}  // namespace importer
