// The MCP server without its sudo permission, against sshd where the
// session's account has password-less sudo: every form of the elevation
// table is refused before anything is dialled, with the reason; with the
// permission each form really runs as root (so the table holds real
// elevations); commands that only name sudo as an argument still run.
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <regex>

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

bool printsRootUID(const std::string& resultText) {
  auto r = nlohmann::json::parse(resultText, nullptr, false);
  if (r.is_discarded()) return false;
  static const std::regex zeroLine(R"((^|[^0-9])0\r?$)", std::regex::multiline);
  return std::regex_search(r.value("stdout", ""), zeroLine);
}

TEST(McpElevation, EveryFormIsRefusedWithoutSudoAndRunsAsRootWithIt) {
  SshdOptions opts;
  opts.users = {"velmora-t3"};
  SshdPeer peer(opts);
  ServiceFixture f;
  f.Trust(peer);
  f.AddKey("root-capable", peer, "velmora-t3");
  mcp::Settings s;
  s.Enabled = true;
  s.AllowExec = true;
  s.AllowSavedCredentials = true;
  ASSERT_TRUE(mcp::SaveSettings({}, f.svc->store(), s));
  mcp::Server server(f.svc.get(), "2.0.0");
  ASSERT_TRUE(server.handleLine({}, R"({"jsonrpc":"2.0","id":0,"method":"initialize","params":{}})"));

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
  ASSERT_TRUE(mcp::SaveSettings({}, f.svc->store(), s));
  for (const auto& cmd : forms) {
    auto [text, isError] = runCommand(server, "root-capable", cmd);
    EXPECT_TRUE(printsRootUID(text)) << cmd << "\n" << text;
  }
  for (const char* suffix : {"-lock", "-link", "-script"}) {
    std::error_code ec;
    std::filesystem::remove("/tmp/velmora-elev-" + tag + suffix, ec);
  }
}

}  // namespace
