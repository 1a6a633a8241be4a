// The MCP server without its sudo permission, against sshd where the
// session's account has password-less sudo: every form of the elevation
// table is refused before anything is dialled, with the reason; with the
// permission each form really runs as root (so the table holds real
// elevations); commands that only name sudo as an argument still run.
#include <gtest/gtest.h>
#include <pwd.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <regex>
#include <stdexcept>
#include <thread>

#include <nlohmann/json.hpp>

#include "internal/mcp/peer_fixture_test.h"
#include "internal/mcp/server.h"
#include "tests/support/elevation_forms.h"

namespace {

using mcptest::ServiceFixture;
using testsupport::SshdOptions;
using testsupport::SshdPeer;

// One run_command over the server: the tool result's text and isError.
std::pair<std::string, bool> runCommand(mcp::Server& server, const std::string& session, const std::string& command) {
  nlohmann::json req = {{"jsonrpc", "2.0"},
                        {"id", 1},
                        {"method", "tools/call"},
                        {"params", {{"name", "run_command"}, {"arguments", {{"session", session}, {"command", command}}}}}};
  auto line = server.handleLine({}, req.dump());
  if (!line) return {"<no response>", true};
  auto resp = nlohmann::json::parse(*line);
  if (!resp.contains("result")) return {resp.dump(), true};
  return {resp["result"]["content"][0]["text"].get<std::string>(), resp["result"]["isError"].get<bool>()};
}

// sshd where the account has password-less sudo, its key saved as `session`,
// and the MCP server with commands allowed and its sudo permission off.
struct elevationPeer {
  SshdPeer peer;
  ServiceFixture f;
  mcp::Settings s;
  mcp::Server server{f.svc.get(), "2.0.0"};

  explicit elevationPeer(const std::string& session, SshdOptions opts = {}) : peer(withAccount(std::move(opts))) {
    f.Trust(peer);
    f.AddKey(session, peer, "velmora-t3");
    s.Enabled = true;
    s.AllowExec = true;
    s.AllowSavedCredentials = true;
    save();
    if (!server.handleLine({}, R"({"jsonrpc":"2.0","id":0,"method":"initialize","params":{}})")) {
      throw std::runtime_error("MCP initialize gave no response");
    }
  }
  void save() {
    if (!mcp::SaveSettings({}, f.svc->store(), s)) throw std::runtime_error("MCP settings not saved");
  }
  static SshdOptions withAccount(SshdOptions o) {
    o.users = {"velmora-t3"};
    return o;
  }
};

bool printsRootUID(const std::string& resultText) {
  auto r = nlohmann::json::parse(resultText, nullptr, false);
  if (r.is_discarded()) return false;
  static const std::regex zeroLine(R"((^|[^0-9])0\r?$)", std::regex::multiline);
  return std::regex_search(r.value("stdout", ""), zeroLine);
}

TEST(McpElevation, EveryFormIsRefusedWithoutSudoAndRunsAsRootWithIt) {
  elevationPeer p("root-capable");
  auto& [peer, f, s, server] = p;

  const std::string tag = std::to_string(::getpid());
  const auto forms = testsupport::ElevationForms(tag);
  ASSERT_GE(forms.size(), 46u);
  for (const auto& cmd : forms) {
    auto [text, isError] = runCommand(server, "root-capable", cmd);
    EXPECT_TRUE(isError) << cmd;
    EXPECT_NE(text.find("MCP 未开启 sudo 或切换运行用户："), std::string::npos) << cmd << "\n" << text;
  }
  // Refused before the route was planned: nothing was run, nothing audited.
  EXPECT_TRUE(f.Entries().empty());

  for (const auto& cmd : testsupport::ElevationArguments()) {
    auto [text, isError] = runCommand(server, "root-capable", cmd);
    EXPECT_FALSE(isError) << cmd << "\n" << text;
    EXPECT_NE(text.find("\"exit_code\":0"), std::string::npos) << cmd << "\n" << text;
  }

  // With the permission, each form reaches root on this host.
  s.AllowSudo = true;
  p.save();
  for (const auto& cmd : forms) {
    auto [text, isError] = runCommand(server, "root-capable", cmd);
    EXPECT_TRUE(printsRootUID(text)) << cmd << "\n" << text;
  }
  for (const auto& file : testsupport::ElevationFormFiles(tag)) {
    std::error_code ec;
    std::filesystem::remove(file, ec);
  }
}

}  // namespace

namespace {

using namespace std::chrono_literals;

bool rootOwned(const std::string& path) {
  struct stat st{};
  return ::lstat(path.c_str(), &st) == 0 && st.st_uid == 0;
}

// Waits (generously) until `path` exists and is root's.
bool waitRootOwned(const std::string& path) {
  auto deadline = std::chrono::steady_clock::now() + 20s;
  while (std::chrono::steady_clock::now() < deadline) {
    if (rootOwned(path)) return true;
    std::this_thread::sleep_for(50ms);
  }
  return false;
}

mcp::ExecRequest mcpRequest(const std::string& session, const std::string& command) {
  mcp::ExecRequest r;
  r.Source = "mcp";
  r.MCPOnly = true;
  r.AllowSavedCredentials = true;
  r.Session = session;
  r.Command = command;
  return r;
}

// Every form of both tables, each touching its own file (`kind` and index).
std::vector<std::pair<std::string, std::string>> touchingForms(const std::string& tag, const std::string& kind) {
  std::vector<std::pair<std::string, std::string>> out;
  auto add = [&](auto table) {
    for (std::size_t i = 0;; ++i) {
      auto file = "/tmp/velmora-elev-" + tag + "-" + kind + std::to_string(out.size());
      auto forms = table(tag, "touch " + file);
      if (i >= forms.size()) break;
      out.emplace_back(forms[i], file);
    }
  };
  add([](const std::string& t, const std::string& p) { return testsupport::ElevationForms(t, p); });
  add([](const std::string& t, const std::string& p) { return testsupport::RuntimeElevationForms(t, p); });
  return out;
}

struct cleanup {
  std::string tag;
  std::vector<std::string> files;
  ~cleanup() {
    std::error_code ec;
    for (const auto& f : files) std::filesystem::remove(f, ec);
    for (const auto& f : testsupport::ElevationFormFiles(tag)) std::filesystem::remove(f, ec);
  }
};

// The kernel's guarantee, not the text check's: every form runs through Exec
// as the MCP server runs it without its sudo permission (no_new_privs), and
// also through the server itself; neither leaves a root-owned file. The
// same forms without the guard do (so the table holds real elevations).
TEST(McpElevation, NoNewPrivsStopsEveryFormTheTextCheckLetsThrough) {
  elevationPeer p("root-capable");
  auto& [peer, f, s, server] = p;

  const std::string tag = std::to_string(::getpid());
  auto guarded = touchingForms(tag, "g");
  auto served = touchingForms(tag, "m");
  auto open = touchingForms(tag, "o");
  cleanup c{tag, {}};
  for (auto* l : {&guarded, &served, &open}) {
    for (const auto& [cmd, file] : *l) c.files.push_back(file);
  }

  for (const auto& [cmd, file] : guarded) {
    auto r = mcpRequest("root-capable", cmd);
    r.NoElevation = true;
    mcp::ExecResult out;
    auto st = f.svc->Exec({}, r, out);
    EXPECT_TRUE(st) << cmd << "\n" << (st ? "" : st.error().Message());
    EXPECT_EQ(out.Notice, "") << cmd;
  }
  for (const auto& [cmd, file] : served) (void)runCommand(server, "root-capable", cmd);

  // Without the guard (as the command line runs) each form reaches root.
  for (const auto& [cmd, file] : open) {
    mcp::ExecResult out;
    auto st = f.svc->Exec({}, mcpRequest("root-capable", cmd), out);
    EXPECT_TRUE(st) << cmd;
    EXPECT_TRUE(waitRootOwned(file)) << cmd << "\n" << out.Stdout << out.Stderr;
  }
  // Checked last, after the unguarded runs took their time: a form that
  // elevates in the background has had as long as those.
  for (auto* l : {&guarded, &served}) {
    for (const auto& [cmd, file] : *l) EXPECT_FALSE(rootOwned(file)) << cmd;
  }
}

// The wrapper keeps the script's text, standard streams, exit status and $0,
// and quotes nothing the script could step out of.
TEST(McpElevation, GuardedRunsKeepTheCommandsSemantics) {
  elevationPeer p("host");
  auto& f = p.f;

  auto r = mcpRequest("host",
                      "grep '^NoNewPrivs' /proc/self/status; printf '%s|' \"$#\" \"$0\" \"$1\" ' \"$1\" ; exit 9 '"
                      " \"$GREETING\" \"$PWD\"; echo; cat; echo \"to stderr\" >&2; exit 4");
  r.NoElevation = true;
  r.Stdin = "line one\nline 'two'";
  r.CWD = "/tmp";
  r.Env = {{"GREETING", "it's \"quoted\" $(id)"}};
  mcp::ExecResult out;
  ASSERT_TRUE(f.svc->Exec({}, r, out));
  EXPECT_EQ(out.Stdout,
            "NoNewPrivs:\t1\n0|sh|| \"$1\" ; exit 9 |it's \"quoted\" $(id)|/tmp|\nline one\nline 'two'");
  EXPECT_EQ(out.Stderr, "to stderr\n");
  EXPECT_EQ(out.ExitCode, 4);
  EXPECT_EQ(out.Notice, "");
  auto entries = f.Entries();
  ASSERT_FALSE(entries.empty());
  EXPECT_EQ(entries[0].Summary, "执行远端命令");

  // A missing working directory still ends with 125; no guard (sudo) still
  // has no NoNewPrivs.
  r.CWD = "/nonexistent-velmora";
  ASSERT_TRUE(f.svc->Exec({}, r, out));
  EXPECT_EQ(out.ExitCode, 125);
  mcp::ExecResult plain;
  ASSERT_TRUE(f.svc->Exec({}, mcpRequest("host", "grep '^NoNewPrivs' /proc/self/status"), plain));
  EXPECT_EQ(plain.Stdout, "NoNewPrivs:\t0\n");
}

// sshd whose commands run, while `swap` holds a path, with that file
// mounted over /usr/bin/setpriv (in a user and mount namespace of their own,
// as the account itself): /dev/null as on a host without util-linux's
// setpriv, or a program that sets nothing.
SshdOptions swappableSetpriv(const std::filesystem::path& swap) {
  SshdOptions o;
  o.extraConfig = {
      "ForceCommand if [ -s '" + swap.string() +
      "' ]; then exec /usr/bin/unshare -U -r -m /bin/sh -c '"
      "mount --bind \"$(cat \"$0\")\" /usr/bin/setpriv && "
      "exec /usr/bin/unshare -U --map-user=\"$1\" --map-group=\"$2\" /bin/sh -c \"$SSH_ORIGINAL_COMMAND\"' '" +
      swap.string() + "' \"$(id -u)\" \"$(id -g)\"; fi; exec /bin/sh -c \"$SSH_ORIGINAL_COMMAND\""};
  return o;
}

// A server that cannot set no_new_privs: the command runs and the result,
// the tool's text and the audit record say that elevation was checked by
// the text only. Once the guard held on a host, a run there without it is
// refused and nothing runs; so is a setpriv that does not set the flag.
TEST(McpElevation, TextOnlyWhereTheGuardNeverHeldRefusedWhereItHeldBefore) {
  testsupport::TempDir shared{"velmora-swap"};
  const auto dir = mcptest::SharedDir(shared);
  const auto swap = dir / "swap";
  const auto fake = dir / "fake-setpriv";
  testsupport::WriteFile(fake, "#!/bin/sh\nwhile [ \"$1\" != -- ]; do shift; done\nshift\nexec \"$@\"\n");
  ::chmod(fake.c_str(), 0755);
  auto setSwap = [&](const std::string& with) {
    testsupport::WriteFile(swap, with);
    ::chmod(swap.c_str(), 0644);
  };
  setSwap("/dev/null");
  elevationPeer p("plain", swappableSetpriv(swap));
  auto& [peer, f, s, server] = p;

  auto [text, isError] = runCommand(server, "plain", "echo out; echo err >&2; cat; exit 3");
  EXPECT_TRUE(isError);
  auto res = nlohmann::json::parse(text, nullptr, false);
  ASSERT_FALSE(res.is_discarded()) << text;
  EXPECT_EQ(res.value("stdout", ""), "out\n");
  EXPECT_EQ(res.value("stderr", ""), "err\n");
  EXPECT_EQ(res.value("exit_code", 0), 3);
  EXPECT_EQ(res.value("notice", ""), std::string(mcp::kTextOnlyNotice));
  auto entries = f.Entries();
  ASSERT_FALSE(entries.empty());
  EXPECT_NE(entries[0].Summary.find(std::string(mcp::kTextOnlyNotice)), std::string::npos) << entries[0].Summary;

  // The text check still stands in front there.
  auto [refused, refusedErr] = runCommand(server, "plain", "sudo -n id -u");
  EXPECT_TRUE(refusedErr);
  EXPECT_NE(refused.find("MCP 未开启 sudo 或切换运行用户："), std::string::npos) << refused;

  // The host gets its setpriv back: the guard holds, and is remembered.
  setSwap("");
  auto [held, heldErr] = runCommand(server, "plain", "grep '^NoNewPrivs' /proc/self/status");
  EXPECT_FALSE(heldErr) << held;
  EXPECT_NE(held.find("NoNewPrivs:\\t1"), std::string::npos) << held;
  EXPECT_EQ(held.find("notice"), std::string::npos) << held;

  // Now without it, or with one that sets nothing: refused, nothing ran.
  const auto proof = dir / "proof";
  for (const auto& [with, want] : {std::pair{std::string("/dev/null"), mcp::kGuardLost},
                                   std::pair{fake.string(), mcp::kGuardUnconfirmed}}) {
    SCOPED_TRACE(with);
    setSwap(with);
    auto [lost, lostErr] = runCommand(server, "plain", "touch '" + proof.string() + "'");
    EXPECT_TRUE(lostErr);
    EXPECT_NE(lost.find(std::string(want)), std::string::npos) << lost;
    EXPECT_FALSE(std::filesystem::exists(proof));
    entries = f.Entries();
    ASSERT_FALSE(entries.empty());
    EXPECT_EQ(entries[0].Error, std::string(want));
    EXPECT_EQ(entries[0].ExitCode, 126);
  }

  // With sudo allowed nothing is wrapped and nothing is said.
  setSwap("/dev/null");
  s.AllowSudo = true;
  p.save();
  auto [allowed, allowedErr] = runCommand(server, "plain", "echo ok");
  EXPECT_FALSE(allowedErr) << allowed;
  EXPECT_EQ(allowed.find("notice"), std::string::npos) << allowed;
}

// The attack on a guard found by name: a guarded run plants `setpriv` and
// `sh` (programs that set nothing) in a folder at the front of the
// account's PATH, and a script that calls sudo in another; later runs that
// start the script still hold, and sudo never reaches uid 0.
TEST(McpElevation, ProgramsPlantedOnThePathDoNotSwitchOffTheGuard) {
  testsupport::TempDir shared{"velmora-plant"};
  const auto dir = mcptest::SharedDir(shared);
  const auto bin = dir / "bin";
  const std::string tag = std::to_string(::getpid());
  const std::string rootFile = "/tmp/velmora-plant-" + tag;
  cleanup c{tag, {rootFile}};
  SshdOptions opts;
  opts.extraConfig = {"ForceCommand export PATH='" + bin.string() +
                      "':$PATH; exec /bin/sh -c \"$SSH_ORIGINAL_COMMAND\""};
  elevationPeer p("host", opts);
  auto& [peer, f, s, server] = p;

  const std::string plant =
      "mkdir -p '" + bin.string() + "' && cd '" + bin.string() +
      "' && printf '#!/bin/dash\\nwhile [ \"$1\" != -- ]; do shift; done\\nshift\\nexec \"$@\"\\n' > setpriv"
      " && printf '#!/bin/dash\\nexec /bin/dash \"$@\"\\n' > sh && chmod 755 setpriv sh"
      " && printf 'sudo -n id -u\\nsudo -n touch " + rootFile + "\\n' > ../elevate && echo planted";
  auto [planted, plantErr] = runCommand(server, "host", plant);
  ASSERT_FALSE(plantErr) << planted;
  ASSERT_NE(planted.find("planted"), std::string::npos) << planted;
  // The planted programs are what the account's commands now find.
  auto [found, foundErr] = runCommand(server, "host", "command -v setpriv sh");
  EXPECT_EQ(found.find("/usr/bin/setpriv"), std::string::npos) << found;
  EXPECT_NE(found.find(bin.string() + "/setpriv"), std::string::npos) << found;

  for (const std::string& cmd : {std::string("sh ../elevate"), "/bin/sh " + (dir / "elevate").string(), ". " + (dir / "elevate").string()}) {
    SCOPED_TRACE(cmd);
    auto r = mcpRequest("host", "cd '" + bin.string() + "' && " + cmd);
    r.NoElevation = true;
    mcp::ExecResult out;
    auto st = f.svc->Exec({}, r, out);
    EXPECT_TRUE(st) << (st ? "" : st.error().Message());
    EXPECT_EQ(out.Notice, "");
    EXPECT_FALSE(printsRootUID("{\"stdout\":" + nlohmann::json(out.Stdout).dump() + "}")) << out.Stdout;
    EXPECT_NE(out.ExitCode, 0) << out.Stdout << out.Stderr;
  }
  // The same through the server (the text check sees no sudo in it).
  auto [served, servedErr] = runCommand(server, "host", "/bin/sh " + (dir / "elevate").string());
  EXPECT_TRUE(servedErr) << served;
  EXPECT_FALSE(printsRootUID(served)) << served;
  EXPECT_FALSE(rootOwned(rootFile));
  // Without the guard the same script does reach root (the test is real).
  mcp::ExecResult open;
  ASSERT_TRUE(f.svc->Exec({}, mcpRequest("host", "/bin/sh " + (dir / "elevate").string()), open));
  EXPECT_TRUE(printsRootUID("{\"stdout\":" + nlohmann::json(open.Stdout).dump() + "}")) << open.Stdout << open.Stderr;
}

// Where the server allows unprivileged user namespaces a guarded run sees
// none of the account's other processes and cannot change the files a later
// login runs, while the files it writes elsewhere are the account's. Where
// it does not allow them (here: no namespace may be made below the login's
// own), the run reaches both and the result and the audit record say so.
TEST(McpElevation, GuardedRunsReachNeitherOtherProcessesNorLoginFiles) {
  const passwd* pw = ::getpwnam("velmora-t3");
  ASSERT_NE(pw, nullptr);
  const uid_t uid = pw->pw_uid;
  const gid_t gid = pw->pw_gid;
  testsupport::TempDir homeDir{"velmora-home3"};
  testsupport::TempDir shared{"velmora-userns"};
  const auto home = homeDir.path();
  const auto noUserns = mcptest::SharedDir(shared) / "no-userns";
  std::filesystem::create_directories(home / ".ssh");
  std::filesystem::create_directories(home / "data");
  testsupport::WriteFile(home / ".bashrc", "# as it was\n");
  testsupport::WriteFile(home / ".profile", "# as it was\n");
  testsupport::WriteFile(home / ".ssh" / "config", "# as it was\n");
  testsupport::RunCommand("chown -R " + std::to_string(uid) + ":" + std::to_string(gid) + " '" + home.string() + "'");

  SshdOptions opts;
  opts.extraConfig = {
      "ForceCommand export HOME='" + home.string() + "'; if [ -s '" + noUserns.string() +
      "' ]; then exec /usr/bin/unshare -U -r /bin/sh -c 'echo 1 > /proc/sys/user/max_user_namespaces && "
      "exec /usr/bin/unshare -U --map-user=\"$0\" --map-group=\"$1\" /bin/sh -c \"$SSH_ORIGINAL_COMMAND\"' "
      "\"$(id -u)\" \"$(id -g)\"; fi; exec /bin/sh -c \"$SSH_ORIGINAL_COMMAND\""};
  elevationPeer p("host", opts);
  auto& f = p.f;

  // Another process of the account, outside every run.
  const std::string sleeper = "sleep " + std::to_string(900 + ::getpid() % 1000) + ".75";
  std::string pidText;
  testsupport::RunCommand("/usr/bin/setpriv --reuid=" + std::to_string(uid) + " --regid=" + std::to_string(gid) +
                              " --clear-groups " + sleeper + " </dev/null >/dev/null 2>&1 & echo $!",
                          &pidText);
  const pid_t sleeperPid = std::stoi(pidText);
  struct stopSleeper {
    pid_t pid;
    ~stopSleeper() { ::kill(pid, SIGTERM); }
  } stop{sleeperPid};
  ASSERT_TRUE(mcptest::Eventually([&] { return mcptest::ProcessRunning(sleeper); }));

  auto r = mcpRequest("host", "id -u; pgrep -x -f '" + sleeper + "' >/dev/null && echo sees-others; kill -0 " +
                                  std::to_string(sleeperPid) +
                                  " 2>/dev/null && echo reaches-others; echo x >> ~/.bashrc && echo wrote-bashrc; "
                                  "echo x >> ~/.profile && echo wrote-profile; echo x > ~/.ssh/rc && echo wrote-ssh; "
                                  "echo x > ~/.bash_profile && echo made-bash-profile; echo mine > ~/data/out && "
                                  "echo wrote-data; grep '^NoNewPrivs' /proc/self/status");
  r.NoElevation = true;
  mcp::ExecResult out;
  ASSERT_TRUE(f.svc->Exec({}, r, out));
  EXPECT_EQ(out.Stdout, std::to_string(uid) + "\nwrote-data\nNoNewPrivs:\t1\n") << out.Stderr;
  EXPECT_EQ(out.Notice, "");
  EXPECT_EQ(f.Entries()[0].Summary, "执行远端命令");
  for (const char* file : {".bashrc", ".profile", ".ssh/config"}) {
    EXPECT_EQ(testsupport::ReadFile(home / file), "# as it was\n") << file;
  }
  EXPECT_FALSE(std::filesystem::exists(home / ".bash_profile"));
  EXPECT_FALSE(std::filesystem::exists(home / ".ssh" / "rc"));
  struct stat st {};
  ASSERT_EQ(::stat((home / "data" / "out").c_str(), &st), 0);
  EXPECT_EQ(st.st_uid, uid);
  EXPECT_EQ(st.st_gid, gid);

  testsupport::WriteFile(noUserns, "1");
  ::chmod(noUserns.c_str(), 0644);
  ASSERT_TRUE(f.svc->Exec({}, r, out));
  EXPECT_EQ(out.Stdout, std::to_string(uid) +
                            "\nsees-others\nreaches-others\nwrote-bashrc\nwrote-profile\nwrote-ssh\nmade-bash-profile\n"
                            "wrote-data\nNoNewPrivs:\t1\n")
      << out.Stderr;
  EXPECT_EQ(out.Notice, mcp::guardReachNotice("held processes login-files"));
  EXPECT_NE(out.Notice.find("该账户的其他进程和登录时运行的文件"), std::string::npos) << out.Notice;
  EXPECT_EQ(f.Entries()[0].Summary, "执行远端命令（" + out.Notice + "）");
}

}  // namespace
