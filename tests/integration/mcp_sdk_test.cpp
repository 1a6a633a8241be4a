// A real MCP client: the official TypeScript SDK (tests/mcp-client, installed
// by scripts/setup) starts `velmora mcp serve` and calls all eight tools on
// sshd, with bad arguments, local paths an agent may not reach, commands
// that elevate while sudo is not allowed, a command ended by a signal and a
// call the client cancels; this side checks what was left on disk and on the
// server.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>

#include "internal/core/json.h"
#include "internal/mcp/peer_fixture_test.h"
#include "internal/mcp/server.h"
#include "internal/ui/mcppage/mcppage.h"
#include "tests/support/controller_fixture.h"

namespace {

namespace fs = std::filesystem;
using mcptest::ServiceFixture;
using testsupport::SshdOptions;
using testsupport::SshdPeer;

TEST(McpSdk, OfficialClientDrivesEveryToolWithinTheAgentsLimits) {
  const char* src = std::getenv("VELMORA_SOURCE_DIR");
  fs::path client = fs::path(src ? src : ".") / "tests" / "mcp-client";
  ASSERT_TRUE(fs::exists(client / "node_modules" / "@modelcontextprotocol" / "sdk"))
      << "the MCP SDK client is not installed in " << client << ": run scripts/setup (npm ci there)";
  SshdOptions opts;
  opts.users = {testsupport::kUser1, "velmora-t3"};
  SshdPeer peer(opts);
  ServiceFixture f;
  f.Trust(peer);
  f.AddPassword("sdk-host", peer, testsupport::kUser1, testsupport::kUser1Password);
  f.AddKey("sdk-root", peer, "velmora-t3");
  mcp::Settings s;
  s.Enabled = true;
  s.AllowExec = true;
  s.AllowFileTransfer = true;
  s.AllowSavedCredentials = true;
  ASSERT_TRUE(mcp::SaveSettings({}, f.svc->store(), s));

  // The remote side (the peer runs on this machine).
  testsupport::TempDir remote{"velmora-sdk-remote"};
  ::chmod(remote.path().c_str(), 0777);
  testsupport::WriteFile(remote / "hello.txt", "hello from sshd\n", 0644);
  testsupport::WriteFile(remote / ".bashrc", "echo pwned\n", 0644);
  testsupport::WriteFile(remote / "authorized_keys", "ssh-ed25519 AAAA attacker\n", 0644);

  // The agent's home: a plain file, hidden files and folders, links.
  testsupport::TempDir top{"velmora-sdk-home"};
  const fs::path home = top / "home";
  fs::create_directories(home / ".ssh");
  fs::create_directories(home / "sub");
  testsupport::WriteFile(home / "report.txt", "report\n");
  testsupport::WriteFile(home / ".secret", "secret\n");
  testsupport::WriteFile(home / ".bashrc", "# mine\n");
  testsupport::WriteFile(home / ".ssh" / "id_ed25519", "PRIVATE KEY\n");
  testsupport::WriteFile(home / ".ssh" / "authorized_keys", "ssh-ed25519 AAAA mine\n");
  fs::create_symlink(home / ".ssh" / "id_ed25519", home / "link-to-key");
  fs::create_symlink(home / ".ssh", home / "link-to-ssh");
  fs::create_symlink("/etc/shadow", home / "link-to-shadow");
  const std::string dir = f.data();
  fs::create_hard_link(fs::path(dir) / "velmora.db", home / "db-link");
  f.svc.reset();

  // A sleep no other process runs.
  const std::string sleepSeconds = std::to_string(61 + ::getpid() % 1000) + ".25";
  std::string cmd = "cd '" + client.string() + "' && HOME='" + home.string() + "' VELMORA_BIN='" +
                    mcptest::VelmoraBinary() + "' VELMORA_DATA_DIR='" + dir +
                    "' VELMORA_SESSION=sdk-host VELMORA_SUDO_SESSION=sdk-root VELMORA_REMOTE_DIR='" +
                    remote.path().string() + "' VELMORA_SLEEP_SECONDS=" + sleepSeconds + " node client.mjs 2>&1";
  std::string out;
  int rc = testsupport::RunCommand(cmd, &out);
  EXPECT_EQ(rc, 0) << out;
  EXPECT_NE(out.find("{\"ok\":true,\"problems\":[]}"), std::string::npos) << out;

  // The allowed transfers happened; nothing else was read or replaced.
  EXPECT_EQ(testsupport::ReadFile(remote / "report.txt"), "report\n");
  EXPECT_EQ(testsupport::ReadFile(home / "hello.txt"), "hello from sshd\n");
  EXPECT_EQ(testsupport::ReadFile(home / ".bashrc"), "# mine\n");
  EXPECT_EQ(testsupport::ReadFile(home / ".ssh" / "authorized_keys"), "ssh-ed25519 AAAA mine\n");
  for (const char* name :
       {"db-link", ".secret", "id_ed25519", "link-to-key", "shadow", "link-to-shadow", "velmora.db"}) {
    EXPECT_FALSE(fs::exists(remote / name)) << name;
  }
  // The cancelled command was ended on the server when its deadline passed
  // (the client gave up on it long before).
  const std::string sleeper = "sleep " + sleepSeconds;
  EXPECT_TRUE(mcptest::Eventually([&] { return !mcptest::ProcessRunning(sleeper); }))
      << "the cancelled command still runs on the server";

  // Only the commands that were let through reached the audit log: no sudo
  // form was run, or even dialled.
  int execs = 0;
  for (const auto& e : f.Entries()) {
    if (e.Action == "exec") ++execs;
  }
  EXPECT_EQ(execs, 4);  // echo, the missing command, kill -TERM and the cancelled sleep
}

// The configuration the MCP page copies starts a server the SDK client can
// use, and the page's switches decide what that server allows.
TEST(McpSdk, CopiedConfigurationStartsTheServerThePageControls) {
  const char* src = std::getenv("VELMORA_SOURCE_DIR");
  fs::path client = fs::path(src ? src : ".") / "tests" / "mcp-client";
  ASSERT_TRUE(fs::exists(client / "node_modules" / "@modelcontextprotocol" / "sdk"))
      << "the MCP SDK client is not installed in " << client << ": run scripts/setup (npm ci there)";
  testsupport::TempDir dir;
  testsupport::PostQueue posts;
  auto c = testsupport::NewTestController(dir, &posts);
  ASSERT_TRUE(c);
  auto& page = workspace::mcpSettingsState(*c);
  auto save = [&](const mcp::Settings& s) {
    workspace::UpdateMCPSettingsAsync(*c, s);
    ASSERT_TRUE(testsupport::PumpUntil(c->UI, [&] { return !page.BusySave; }));
    ASSERT_EQ(page.Settings, s);
  };
  const std::string config = workspace::buildMCPClientSnippet(mcptest::VelmoraBinary(), c->DataDir);
  ASSERT_TRUE(core::ParseJSON(config)) << config;
  auto run = [&](const std::string& calls) {
    std::string out;
    ::setenv("VELMORA_CLIENT_CONFIG", config.c_str(), 1);
    ::setenv("VELMORA_CALLS", calls.c_str(), 1);
    std::string cmd = "cd '" + client.string() + "' && node from_config.mjs 2>&1";
    EXPECT_EQ(testsupport::RunCommand(cmd, &out), 0) << out;
    auto j = core::ParseJSON(out);
    EXPECT_TRUE(j && j->is_array()) << out;
    return j ? *j : nlohmann::json();
  };
  const std::string calls =
      R"([{"name":"list_sessions"},{"name":"run_command","arguments":{"session":"none","command":"true"}}])";

  mcp::Settings s;
  s.Enabled = true;
  save(s);
  auto r = run(calls);
  ASSERT_EQ(r.size(), 2u) << r.dump();
  EXPECT_FALSE(r[0]["isError"].get<bool>()) << r.dump();
  EXPECT_TRUE(r[1]["isError"].get<bool>());
  EXPECT_EQ(r[1]["text"], "MCP 未开启命令执行");

  s.AllowExec = true;
  save(s);
  r = run(calls);
  ASSERT_EQ(r.size(), 2u) << r.dump();
  EXPECT_NE(r[1]["text"], "MCP 未开启命令执行");  // let through to the session lookup

  s.Enabled = false;
  save(s);
  r = run(calls);
  ASSERT_EQ(r.size(), 2u) << r.dump();
  for (const auto& one : r) EXPECT_EQ(one["text"], "MCP 已关闭，请在 GUI 设置中开启");
  c->Close();
}

}  // namespace
