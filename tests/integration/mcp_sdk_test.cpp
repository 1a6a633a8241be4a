// A real MCP client: the official TypeScript SDK (tests/mcp-client, installed
// by scripts/setup) starts `velmora mcp serve`, initialises, lists the tools
// and calls list_sessions, run_command and read_remote_text_file on sshd.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>

#include "internal/mcp/peer_fixture_test.h"
#include "internal/mcp/server.h"

namespace {

namespace fs = std::filesystem;
using mcptest::ServiceFixture;
using testsupport::SshdPeer;

TEST(McpSdk, OfficialClientDrivesTheServer) {
  const char* src = std::getenv("VELMORA_SOURCE_DIR");
  fs::path client = fs::path(src ? src : ".") / "tests" / "mcp-client";
  ASSERT_TRUE(fs::exists(client / "node_modules" / "@modelcontextprotocol" / "sdk"))
      << "the MCP SDK client is not installed in " << client << ": run scripts/setup (npm ci there)";
  SshdPeer peer;
  ServiceFixture f;
  f.Trust(peer);
  f.AddPassword("sdk-host", peer, testsupport::kUser1, testsupport::kUser1Password);
  mcp::Settings s;
  s.Enabled = true;
  s.AllowExec = true;
  ASSERT_TRUE(mcp::SaveSettings({}, f.svc->store(), s));
  testsupport::TempDir remote{"velmora-sdk-remote"};
  ::chmod(remote.path().c_str(), 0755);
  testsupport::WriteFile(remote / "hello.txt", "hello from sshd\n", 0644);
  const std::string dir = f.data();
  f.svc.reset();

  std::string cmd = "cd '" + client.string() + "' && VELMORA_BIN='" + mcptest::VelmoraBinary() +
                    "' VELMORA_DATA_DIR='" + dir + "' VELMORA_SESSION=sdk-host VELMORA_REMOTE_FILE='" +
                    (remote / "hello.txt").string() + "' VELMORA_REMOTE_TEXT='hello from sshd\n' node client.mjs 2>&1";
  std::string out;
  int rc = testsupport::RunCommand(cmd, &out);
  EXPECT_EQ(rc, 0) << out;
  EXPECT_NE(out.find("{\"ok\":true,\"problems\":[]}"), std::string::npos) << out;
  // Two audited operations from the SDK client.
  EXPECT_EQ(f.Entries().size(), 2u);
}

}  // namespace
