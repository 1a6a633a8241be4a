// `velmora mcp serve` driven over pipes by a client of our own: the JSON-RPC
// envelope, line limits, ending on EOF and on a signal, and tools against a
// real sshd.
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>

#include <chrono>
#include <thread>

#include "internal/mcp/peer_fixture_test.h"
#include "internal/mcp/server.h"

namespace {

using namespace std::chrono_literals;
using mcptest::Child;
using mcptest::ServiceFixture;
using testsupport::SshdPeer;

// The global `--data-dir` option comes before the subcommand. Each test passes the directory of
// its own fixture, so the server finds the sessions and settings that the fixture stored there.
std::vector<std::string> serveArgs(const std::string& dir) { return {"--data-dir", dir, "mcp", "serve"}; }

// `params` is pasted in unquoted, so it has to be valid JSON already; when empty, the member is
// left out altogether. The final newline is what ends the message: request(2, "tools/list") gives
// {"jsonrpc":"2.0","id":2,"method":"tools/list"} and a line break.
std::string request(int id, const std::string& method, const std::string& params = "") {
  return "{\"jsonrpc\":\"2.0\",\"id\":" + std::to_string(id) + ",\"method\":\"" + method + "\"" +
         (params.empty() ? "" : ",\"params\":" + params) + "}\n";
}

TEST(McpStdio, EnvelopeOverPipesAndEndOfInput) {
  ServiceFixture f;
  std::string dir = f.data();
  // The fixture gives up its own service before the child starts on the same data directory.
  f.svc.reset();
  Child c(serveArgs(dir));
  // Blank lines must get no answer. A reply to one of them would turn up in the next ReadLine, in
  // place of the error for the batch.
  c.Write("\n   \n");
  c.Write("[{\"jsonrpc\":\"2.0\",\"id\":1,\"method\":\"ping\"}]\n");
  EXPECT_EQ(c.ReadLine(), R"({"jsonrpc":"2.0","id":null,"error":{"code":-32600,"message":"Invalid request"}})");
  // The id comes back as it was written, -0 and not 0, and "\r\n" ends a line as well as "\n"
  // does.
  c.Write("{\"jsonrpc\":\"2.0\",\"id\":-0,\"method\":\"ping\"}\r\n");
  EXPECT_EQ(c.ReadLine(), R"({"jsonrpc":"2.0","id":-0,"result":{}})");
  // Without an id this is a notification: it gets no reply and does not open the session either,
  // so the request after it still fails with -32002.
  c.Write("{\"jsonrpc\":\"2.0\",\"method\":\"initialize\"}\n");
  c.Write(request(2, "tools/list"));
  EXPECT_EQ(c.ReadLine(),
            R"({"jsonrpc":"2.0","id":2,"error":{"code":-32002,"message":"MCP session is not initialized"}})");
  c.Write(request(3, "initialize", "{}"));
  EXPECT_NE(c.ReadLine().find("\"protocolVersion\":\"2025-11-25\""), std::string::npos);
  // An unknown tool is a JSON-RPC error, unlike a tool that ran and failed, which gives a result
  // with isError set.
  c.Write(request(4, "tools/call", R"({"name":"nope"})"));
  EXPECT_EQ(c.ReadLine(),
            R"({"jsonrpc":"2.0","id":4,"error":{"code":-32602,"message":"Invalid or unknown tool name"}})");
  // A message of 4 MiB with "\r\n" still fits.
  std::string prefix = "{\"jsonrpc\":\"2.0\",\"id\":5,\"method\":\"ping\",\"pad\":\"";
  // The 2 stands for the closing quote and brace, which brings the message to exactly 4 * 1024 *
  // 1024 = 4194304 bytes. The line ending comes on top of that.
  std::string big = prefix + std::string(4194304 - prefix.size() - 2, 'x') + "\"}";
  ASSERT_EQ(big.size(), 4194304u);
  c.Write(big + "\r\n");
  EXPECT_EQ(c.ReadLine(), R"({"jsonrpc":"2.0","id":5,"result":{}})");
  c.CloseInput();
  std::string out, err;
  EXPECT_EQ(c.Wait(&out, &err), 0);
  EXPECT_EQ(out, "");
  EXPECT_EQ(err, "");
}

TEST(McpStdio, OverLongLineFailsAndSignalsEndQuietly) {
  ServiceFixture f;
  std::string dir = f.data();
  f.svc.reset();
  {
    Child c(serveArgs(dir));
    // One byte more than the longest line accepted above, which was 4194304 bytes and a "\r"
    // before its "\n".
    c.Write(std::string(4194306, 'x') + "\n");
    c.CloseInput();
    std::string out, err;
    EXPECT_EQ(c.Wait(&out, &err), 1);
    EXPECT_TRUE(err.starts_with("MCP stdio 失败：")) << err;
    EXPECT_EQ(out, "");
  }
  for (int sig : {SIGINT, SIGTERM}) {
    Child c(serveArgs(dir));
    c.Write(request(1, "ping"));
    // The reply shows that the server is up and reading. A signal sent earlier could arrive before
    // its handlers are in place and kill the process, which would not give exit code 0.
    EXPECT_EQ(c.ReadLine(), R"({"jsonrpc":"2.0","id":1,"result":{}})");
    std::this_thread::sleep_for(100ms);
    ::kill(c.pid(), sig);
    std::string out, err;
    EXPECT_EQ(c.Wait(&out, &err), 0) << sig;
    EXPECT_EQ(err, "");
  }
}

// Starts the server with standard streams closed; its exit code, or -1 when
// it did not end within a minute (it is killed then).
int serveWithClosed(const std::vector<std::string>& args, std::initializer_list<int> closed) {
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  // The descriptors are closed in the child only; the test keeps its own streams.
  for (int fd : closed) posix_spawn_file_actions_addclose(&fa, fd);
  std::string bin = mcptest::VelmoraBinary();
  // The array borrows the characters of `bin` and `args`, so both must outlive the spawn call. It
  // also has to end with a null pointer.
  std::vector<char*> argv{bin.data()};
  for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  pid_t pid = -1;
  int rc = posix_spawn(&pid, bin.c_str(), &fa, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&fa);
  // A failed start gives -2, to tell it from the -1 of a server that did not end.
  if (rc != 0) return -2;
  int status = 0;
  for (int i = 0; i < 600; ++i) {
    // WNOHANG makes waitpid return 0 while the child runs, so 600 rounds of 100 ms make up the
    // minute. Death by a signal is reported as in a shell, for example 128 + 15 = 143 for SIGTERM.
    if (::waitpid(pid, &status, WNOHANG) == pid)
      return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    std::this_thread::sleep_for(100ms);
  }
  ::kill(pid, SIGKILL);
  ::waitpid(pid, &status, 0);
  return -1;
}

TEST(McpStdio, ClosedStandardInputIsAnEndedInput) {
  ServiceFixture f;
  std::string dir = f.data();
  f.svc.reset();
  // `mcp serve <&-`: the pipe that carries the interrupt and termination
  // signals must not become the input (it never ends, and a signal's byte
  // would be read as input instead of stopping the server).
  EXPECT_EQ(serveWithClosed(serveArgs(dir), {0}), 0);
  // With all three closed, the first descriptors the server opens get the numbers 0, 1 and 2,
  // since the lowest free number is always used.
  EXPECT_EQ(serveWithClosed(serveArgs(dir), {0, 1, 2}), 0);
}

TEST(McpStdio, ToolsAgainstSshd) {
  SshdPeer peer;
  ServiceFixture f;
  f.Trust(peer);
  auto web = f.AddPassword("web", peer, testsupport::kUser1, testsupport::kUser1Password);
  // The last argument keeps this session out of MCP: it is missing from the list below, and asking
  // for it by name is refused.
  f.AddPassword("hidden", peer, testsupport::kUser1, testsupport::kUser1Password, false);
  testsupport::TempDir remote{"velmora-mcp-remote"};
  testsupport::WriteFile(remote / "notes.txt", "one\ntwo\n", 0644);
  ::chmod(remote.path().c_str(), 0755);
  // File transfer and sudo are not switched on here; calls 6 and 8 rely on that for their
  // refusals.
  mcp::Settings s;
  s.Enabled = true;
  s.AllowExec = true;
  s.AllowSavedCredentials = true;
  ASSERT_TRUE(mcp::SaveSettings({}, f.svc->store(), s));
  std::string dir = f.data();
  f.svc.reset();

  Child c(serveArgs(dir));
  c.Write(request(1, "initialize"));
  c.ReadLine();
  // Sends one call and reads one line, so replies stay paired with requests only while each call
  // is answered before the next is made.
  auto call = [&](int id, const std::string& name, const std::string& args) {
    c.Write(request(id, "tools/call", "{\"name\":\"" + name + "\",\"arguments\":" + args + "}"));
    return c.ReadLine();
  };
  auto sessions = call(2, "list_sessions", "{}");
  EXPECT_NE(sessions.find(web.ID), std::string::npos) << sessions;
  EXPECT_EQ(sessions.find("hidden"), std::string::npos) << sessions;
  EXPECT_NE(call(3, "get_session", R"({"session":"hidden"})").find("该会话未开启 MCP 访问"), std::string::npos);

  // The name is matched without regard to case. The output "y\nin" shows that both the environment
  // variable and the standard input arrived; its newline is escaped twice because the result is
  // JSON inside a JSON string.
  auto ok = call(4, "run_command", R"({"session":"WEB","command":"echo $X; cat","env":{"X":"y"},"stdin":"in"})");
  EXPECT_EQ(
      ok,
      R"({"jsonrpc":"2.0","id":4,"result":{"content":[{"type":"text","text":"{\"stdout\":\"y\\nin\",\"stderr\":\"\",\"exit_code\":0,\"truncated\":false}"}],"isError":false}})");
  // A command that ends with a non-zero code is marked as an error but still reports its result.
  auto two = call(5, "run_command", R"({"session":"web","command":"exit 2"})");
  EXPECT_NE(two.find(R"(\"exit_code\":2)"), std::string::npos) << two;
  EXPECT_NE(two.find(R"("isError":true)"), std::string::npos) << two;
  EXPECT_NE(
      call(6, "run_command", R"({"session":"web","command":"id","sudo":true})").find("MCP 未开启 sudo 或切换运行用户"),
      std::string::npos);
  // Of "one\ntwo\n" only the first line is returned: 4 bytes with its newline, and `truncated`
  // because a second line was left.
  auto read = call(7, "read_remote_text_file",
                   "{\"session\":\"web\",\"remote_path\":\"" + (remote / "notes.txt").string() + "\",\"max_lines\":1}");
  EXPECT_NE(read.find(R"(\"content\":\"one\\n\",\"bytes\":4,\"lines\":1,\"truncated\":true)"), std::string::npos)
      << read;
  EXPECT_NE(call(8, "upload_file", R"({"session":"web","local_path":"/etc/hostname","remote_dir":"/tmp"})")
                .find("MCP 未开启文件传输"),
            std::string::npos);
  auto audit = call(9, "list_audit_log", "{}");
  // Four audited operations on the MCP session (the refused sudo never ran).
  EXPECT_NE(audit.find(R"(\"action\":\"read_remote_text_file\")"), std::string::npos) << audit;
  c.CloseInput();
  std::string out, err;
  EXPECT_EQ(c.Wait(&out, &err), 0) << err;
  EXPECT_EQ(out.find(testsupport::kUser1Password), std::string::npos);
}

}  // namespace
