/*
 * Drives the MCP server with single JSON-RPC lines and compares the replies as text, mostly whole,
 * so member order and escaping are checked too. The fixture opens a service on a temporary data
 * directory and puts a server on top of it; its helpers send a raw line, wrap a tool call and
 * build the expected tool reply. Tool calls are answered with an error until an initialize request
 * has been sent, so the permission test starts with one. That test then writes settings into the
 * service's store and calls the same server again.
 */
#include "internal/mcp/server.h"

#include <gtest/gtest.h>

#include "tests/support/tempdir.h"

namespace mcp {
namespace {

// Members are destroyed in reverse order: first the server, which was given a raw pointer to the
// service, then the service, then the directory. Keep dir declared first and server last.
class ServerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The empty options supply no audit reader; the list_audit_log case with limit 0 expects the
    // error for that.
    auto s = OpenService({}, (dir / "data").string(), {});
    // A fatal failure in SetUp makes gtest skip the test body, so no test goes on with a null svc
    // or server.
    ASSERT_TRUE(s) << s.error().Message();
    svc = std::move(*s);
    server = std::make_unique<Server>(svc.get(), "2.0.0");
  }
  // The placeholder marks "no reply at all", which an empty string could not tell apart from an
  // empty reply.
  std::string call(const std::string& line) { return server->handleLine({}, line).value_or("<none>"); }
  // args is spliced in as raw JSON, so a case can send null or an array; an empty args leaves the
  // "arguments" member out altogether.
  std::string tool(const std::string& name, const std::string& args) {
    return call(R"({"jsonrpc":"2.0","id":7,"method":"tools/call","params":{"name":")" + name + "\"" +
                (args.empty() ? "" : ",\"arguments\":" + args) + "}}");
  }
  // A refused tool call is still a JSON-RPC result, with the error flag inside it. The id 7 must
  // match the one tool() sends.
  std::string toolText(const std::string& text, bool isError) {
    return R"({"jsonrpc":"2.0","id":7,"result":)" + textResult(text, isError) + "}";
  }

  testsupport::TempDir dir{"velmora-mcpserver"};
  std::unique_ptr<Service> svc;
  std::unique_ptr<Server> server;
};

TEST_F(ServerTest, EnvelopeRules) {
  const std::string invalid = R"({"jsonrpc":"2.0","id":null,"error":{"code":-32600,"message":"Invalid request"}})";
  const std::string notInit =
      R"({"jsonrpc":"2.0","id":3,"error":{"code":-32002,"message":"MCP session is not initialized"}})";
  EXPECT_EQ(call(""), "<none>");
  EXPECT_EQ(call("   \t"), "<none>");
  // A batch array is refused as a whole: one error with a null id, not one answer per element.
  EXPECT_EQ(call("[{\"jsonrpc\":\"2.0\",\"id\":1,\"method\":\"ping\"}]"), invalid);
  EXPECT_EQ(call(R"({"jsonrpc":"1.0","id":1,"method":"ping"})"), invalid);
  // An explicit null id is an invalid request, while a missing id makes the message a notification
  // (see initialize below).
  EXPECT_EQ(call(R"({"jsonrpc":"2.0","id":null,"method":"ping"})"), invalid);
  // Only strings and integers pass as ids: 1.5 and 1e3 are valid JSON numbers but are refused, and
  // the bad id is not echoed.
  for (const char* id : {"1.5", "1e3", "true", "{}", "[]"}) {
    EXPECT_EQ(call(std::string(R"({"jsonrpc":"2.0","method":"ping","id":)") + id + "}"), invalid) << id;
  }
  EXPECT_EQ(call(R"({"jsonrpc":"2.0","id":1,"method":""})"), invalid);
  EXPECT_EQ(call(R"({"jsonrpc":"2.0","id":1,"method":5})"), invalid);
  // Two JSON values on one line are a parse error (-32700), not an invalid request (-32600).
  EXPECT_EQ(call("{\"a\":1} {}"), R"({"jsonrpc":"2.0","id":null,"error":{"code":-32700,"message":"Parse error"}})");
  // The byte 0xFF never occurs in UTF-8.
  EXPECT_EQ(call("{\"a\":\"\xff\"}"), R"({"jsonrpc":"2.0","id":null,"error":{"code":-32700,"message":"Parse error"}})");
  // A NUL byte does not end the message: what follows it is not white space.
  for (std::string tail : {std::string("\0garbage", 8), std::string(1, '\0'), std::string("\0 ", 2)}) {
    // The tails are built with explicit lengths, because a std::string made from a plain literal
    // would stop at the NUL and test nothing.
    EXPECT_EQ(call(R"({"jsonrpc":"2.0","id":1,"method":"ping"})" + tail),
              R"({"jsonrpc":"2.0","id":null,"error":{"code":-32700,"message":"Parse error"}})");
  }
  // Ids echoed as sent; member names in any case.
  EXPECT_EQ(call(R"({"JSONRPC":"2.0","Id":-0,"METHOD":"ping"})"), R"({"jsonrpc":"2.0","id":-0,"result":{}})");
  // An empty string is a real id and gets an answer; unknown members such as "extra" are ignored.
  EXPECT_EQ(call(R"({"jsonrpc":"2.0","id":"","method":"ping","extra":[1]})"),
            R"({"jsonrpc":"2.0","id":"","result":{}})");
  // This id fits neither 64 bits nor a double exactly, so it must be carried as text to come back
  // digit for digit.
  EXPECT_EQ(call(R"({"jsonrpc":"2.0","id":123456789012345678901234567890,"method":"ping"})"),
            R"({"jsonrpc":"2.0","id":123456789012345678901234567890,"result":{}})");
  EXPECT_EQ(call(R"({"jsonrpc":"2.0","id":"<a&b>","method":"ping"})"),
            R"({"jsonrpc":"2.0","id":"\u003ca\u0026b\u003e","result":{}})");
  // Notifications get nothing, initialize included.
  EXPECT_EQ(call(R"({"jsonrpc":"2.0","method":"initialize"})"), "<none>");
  // The initialize notification above did not open the session: tools/list is still refused.
  EXPECT_EQ(call(R"({"jsonrpc":"2.0","id":3,"method":"tools/list"})"), notInit);
  EXPECT_EQ(call(R"({"jsonrpc":"2.0","id":3,"method":"tools/call","params":{}})"), notInit);
  // An unknown method is reported as such even before initialize.
  EXPECT_EQ(call(R"({"jsonrpc":"2.0","id":9,"method":"resources/list"})"),
            R"({"jsonrpc":"2.0","id":9,"error":{"code":-32601,"message":"Method not found"}})");
  const std::string init =
      R"({"jsonrpc":"2.0","id":1,"result":{"capabilities":{"tools":{}},"protocolVersion":"2025-11-25","serverInfo":{"name":"velmora","version":"2.0.0"}}})";
  // The server answers with its own protocol version whatever the client asks for, and a second
  // initialize is accepted.
  EXPECT_EQ(call(R"({"jsonrpc":"2.0","id":1,"method":"initialize","params":{"protocolVersion":"1999"}})"), init);
  EXPECT_EQ(call(R"({"jsonrpc":"2.0","id":1,"method":"initialize"})"), init);
  auto list = call(R"({"jsonrpc":"2.0","id":2,"method":"tools/list"})");
  for (const char* n : {"list_sessions", "get_session", "run_command", "list_remote_files", "read_remote_text_file",
                        "upload_file", "download_file", "list_audit_log"}) {
    EXPECT_NE(list.find(std::string("\"name\":\"") + n + "\""), std::string::npos) << n;
  }
  EXPECT_NE(
      list.find(
          R"("limit":{"type":"integer","description":"Maximum recent events to read.","minimum":1,"default":50})"),
      std::string::npos);
  EXPECT_NE(
      list.find(
          R"("overwrite":{"type":"boolean","description":"Replace an existing local file at the destination.","default":false})"),
      std::string::npos);
  const std::string unknown =
      R"({"jsonrpc":"2.0","id":7,"error":{"code":-32602,"message":"Invalid or unknown tool name"}})";
  // Tool names are case-sensitive, unlike member names.
  EXPECT_EQ(tool("List_Sessions", "{}"), unknown);
  EXPECT_EQ(call(R"({"jsonrpc":"2.0","id":7,"method":"tools/call"})"), unknown);
  EXPECT_EQ(call(R"({"jsonrpc":"2.0","id":7,"method":"tools/call","params":[1]})"), unknown);
}

TEST_F(ServerTest, PermissionsAndArgumentChecks) {
  // Each test gets a fresh server, so without this every tool call would return the "not
  // initialized" error.
  call(R"({"jsonrpc":"2.0","id":1,"method":"initialize"})");
  // Off by default: every tool answers the same.
  for (const char* n : {"list_sessions", "run_command", "list_audit_log", "upload_file"}) {
    // The arguments lack required members, yet the answer is about the closed MCP switch: that
    // check comes before the arguments are examined.
    EXPECT_EQ(tool(n, "{}"), toolText("MCP 已关闭，请在 GUI 设置中开启", true)) << n;
  }
  Settings s;
  s.Enabled = true;
  // Settings are saved behind the running server, and the next call must already follow them.
  ASSERT_TRUE(SaveSettings({}, svc->store(), s));
  EXPECT_EQ(tool("run_command", R"({"session":"x","command":"ls"})"), toolText("MCP 未开启命令执行", true));
  EXPECT_EQ(tool("download_file", "{}"), toolText("MCP 未开启文件传输", true));
  s.AllowExec = true;
  s.AllowFileTransfer = true;
  ASSERT_TRUE(SaveSettings({}, svc->store(), s));

  EXPECT_EQ(tool("list_sessions", "{}"), toolText("[]", false));
  // Missing arguments count as an empty object; an explicit null, below, does not.
  EXPECT_EQ(tool("list_sessions", ""), toolText("[]", false));
  EXPECT_EQ(tool("list_sessions", R"({"x":1})"), toolText("工具参数与 inputSchema 不匹配", true));
  EXPECT_EQ(tool("list_sessions", "null"), toolText("工具参数须为 JSON 对象", true));
  EXPECT_EQ(tool("list_sessions", "[1]"), toolText("工具参数须为 JSON 对象", true));
  EXPECT_EQ(tool("run_command", R"({"session":"x","command":"ls","sudo":true})"),
            toolText("MCP 未开启 sudo 或切换运行用户", true));
  EXPECT_EQ(tool("run_command", R"({"session":"x","command":"ls","run_as":"root"})"),
            toolText("MCP 未开启 sudo 或切换运行用户", true));
  // Without sudo permission, a command that elevates by itself is refused
  // before the session is even looked up, however the wrapper is spelled.
  for (const char* cmd :
       {R"(sudo -n id -u)", R"(s\\udo id)", R"('sudo' id)", R"(\"su\"do id)", R"(/usr/bin/doas id)", R"(su -c id root)",
        R"(pkexec id)", R"(run0 id)", R"(echo id | sudo sh)", R"(true && { sudo id; })", R"(echo $(sudo id))",
        R"(sh -c 'sudo id')", R"(env FOO=1 sudo id)", R"(nice -n 5 sudo id)", R"(find . -exec sudo id \\;)",
        R"(eval sudo id)", R"($'\\x73udo' id)"}) {
    // "su -c" is searched for because plain "su" would also match sudo; whatever matches nothing
    // is expected to be reported as sudo.
    const std::string name = std::string(cmd).find("doas") != std::string::npos    ? "doas"
                             : std::string(cmd).find("su -c") != std::string::npos ? "su"
                             : std::string(cmd).find("pkexec") != std::string::npos ? "pkexec"
                             : std::string(cmd).find("run0") != std::string::npos   ? "run0"
                                                                                     : "sudo";
    EXPECT_EQ(tool("run_command", std::string(R"({"session":"x","command":")") + cmd + "\"}"),
              toolText("MCP 未开启 sudo 或切换运行用户：命令位置出现提权程序 " + name, true))
        << cmd;
  }
  // Text nested too deep to be read is not trusted either.
  EXPECT_EQ(
      tool("run_command", R"({"session":"x","command":")" + std::string(32, '(') + "ls" + std::string(32, ')') + "\"}"),
      toolText("MCP 未开启 sudo 或切换运行用户：命令嵌套过深，无法核对是否提权", true));
  // Here the program names are only arguments or parts of words. Passing the check shows in the
  // next failure, the lookup of session "x".
  for (const char* cmd : {"grep sudo /var/log/auth.log", "echo su", "ls /usr/bin/pkexec", "cat sudoers"}) {
    EXPECT_EQ(tool("run_command", std::string(R"({"session":"x","command":")") + cmd + "\"}"),
              toolText("找不到会话: storage: 记录不存在", true))
        << cmd;
  }
  // A negative integer has the right type and gets the range message; wrong types and unknown
  // members below get the schema message.
  EXPECT_EQ(tool("run_command", R"({"session":"x","command":"ls","timeout_sec":-1})"),
            toolText("超时和字节上限须为非负整数", true));
  EXPECT_EQ(tool("run_command", R"({"session":"x","command":"ls","timeout":5})"),
            toolText("工具参数与 inputSchema 不匹配", true));
  EXPECT_EQ(tool("run_command", R"({"session":"x","command":"ls","timeout_sec":1.5})"),
            toolText("工具参数与 inputSchema 不匹配", true));
  EXPECT_EQ(tool("run_command", R"({"session":"x","command":"ls","env":{"A":1}})"),
            toolText("工具参数与 inputSchema 不匹配", true));
  EXPECT_EQ(tool("run_command", R"({"Session":"nobody","command":"ls"})"),
            toolText("找不到会话: storage: 记录不存在", true));
  // The missing directory is reported although session "x" does not exist either, so this check
  // precedes the lookup.
  EXPECT_EQ(tool("list_remote_files", R"({"session":"x"})"), toolText("请提供远端目录", true));
  EXPECT_EQ(tool("read_remote_text_file", R"({"session":"x","remote_path":"/a","max_lines":-2})"),
            toolText("字节和行数上限须为非负整数", true));
  EXPECT_EQ(tool("list_audit_log", R"({"limit":-3})"), toolText("审计条数上限须为非负整数", true));
  // Zero passes the range check and reaches the reader, which this fixture does not have.
  EXPECT_EQ(tool("list_audit_log", R"({"limit":0})"), toolText("尚未配置审计日志读取器", true));

  // A stored record that cannot be read is reported per call.
  ASSERT_TRUE(svc->store().SetPreference({}, "mcp_settings", R"({"enabled":"yes"})"));
  // An unreadable record gives an error, not a fall back to the defaults or to the settings saved
  // earlier.
  EXPECT_EQ(tool("list_sessions", "{}"), toolText("读取 MCP 设置失败", true));
}

TEST_F(ServerTest, SettingsDefaultsAndCaseInsensitiveMembers) {
  auto d = LoadSettings({}, svc->store());
  ASSERT_TRUE(d);
  // Least privilege: nothing is allowed until the stored settings say so.
  EXPECT_EQ(*d, (Settings{false, false, false, false, false}));
  ASSERT_TRUE(svc->store().SetPreference({}, "mcp_settings", R"({"Enabled":true,"ALLOW_SUDO":true,"other":1})"));
  EXPECT_EQ(*LoadSettings({}, svc->store()), (Settings{true, false, false, false, true}));
  // The new record replaces the old one whole: sudo, allowed a moment ago, is false again because
  // it is absent here.
  ASSERT_TRUE(svc->store().SetPreference({}, "mcp_settings", R"({"enabled":true,"allow_saved_credentials":true})"));
  EXPECT_EQ(*LoadSettings({}, svc->store()), (Settings{true, true, false, false, false}));
  EXPECT_EQ(
      EncodeSettings(Settings{}),
      R"({"enabled":false,"allow_saved_credentials":false,"allow_exec":false,"allow_file_transfer":false,"allow_sudo":false})");
}

}  // namespace
}  // namespace mcp
