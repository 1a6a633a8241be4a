#include "internal/mcp/service.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <span>

#include "internal/audit/audit.h"
#include "internal/core/json.h"
#include "internal/vault/startup.h"
#include "tests/support/tempdir.h"

namespace mcp {
namespace {

core::Connection conn(std::string id, std::string name, std::string host = "h", bool mcp = true,
                      std::vector<std::string> jumps = {}) {
  core::Connection c;
  c.ID = std::move(id);
  c.Name = std::move(name);
  c.Host = std::move(host);
  c.Port = 22;
  c.Username = "u";
  c.AuthType = "agent";
  c.AllowMCP = mcp;
  if (!jumps.empty()) c.JumpChain = std::move(jumps);
  return c;
}

std::vector<std::string> ids(const Route& r) {
  std::vector<std::string> out;
  for (const auto& c : r) out.push_back(c.ID.empty() ? "@" + c.Host : c.ID);
  return out;
}

TEST(MatchSession, IdBeforeNameCaseFoldingAndAmbiguity) {
  std::vector<core::Connection> cs = {conn("conn_a", "conn_b"), conn("conn_b", "Web"), conn("conn_c", "web"),
                                      conn("conn_d", "Ärger")};
  // An ID wins over another connection's name.
  EXPECT_EQ(matchSession(cs, "conn_b")->ID, "conn_b");
  auto amb = matchSession(cs, "WEB");
  ASSERT_FALSE(amb);
  EXPECT_EQ(amb.error().Message(), "匹配到多个会话，请指定会话 ID");
  EXPECT_EQ(matchSession(cs, "conn_c")->ID, "conn_c");
  EXPECT_EQ(matchSession(cs, "äRGER")->ID, "conn_d");

  auto blank = matchSession(cs, "  \t");
  ASSERT_FALSE(blank);
  EXPECT_EQ(blank.error().Message(), "请提供会话 ID 或名称");
  // Untrimmed: a trailing blank matches neither ID nor name.
  auto trailing = matchSession(cs, "conn_a ");
  ASSERT_FALSE(trailing);
  EXPECT_TRUE(core::Is(trailing.error(), storage::ErrNotFound()));
  EXPECT_EQ(trailing.error().Message(), "找不到会话: storage: 记录不存在");
}

TEST(ResolveRoute, JumpOrderHostMatchesOneOffsAndRefusals) {
  std::vector<core::Connection> cs = {
      conn("conn_a0", "a0", "10.0.0.1"),
      conn("conn_a", "A", "10.0.0.2", true, {"a0"}),
      conn("conn_b", "B", "10.0.0.3"),
      conn("conn_t", "T", "10.0.0.9", true, {"A", " ", "10.0.0.3"}),
  };
  auto r = resolveRoute(cs, true, cs[3]);
  ASSERT_TRUE(r) << r.error().Message();
  EXPECT_EQ(ids(*r), (std::vector<std::string>{"conn_a0", "conn_a", "conn_b", "conn_t"}));

  // A one-off jump address is allowed from the command line only.
  auto t = conn("conn_x", "X", "10.0.0.10", true, {"root@198.51.100.7:2222"});
  auto cli = resolveRoute(cs, false, t);
  ASSERT_TRUE(cli) << cli.error().Message();
  EXPECT_EQ(ids(*cli), (std::vector<std::string>{"@198.51.100.7", "conn_x"}));
  EXPECT_EQ((*cli)[0].Port, 2222);
  auto viaMcp = resolveRoute(cs, true, t);
  ASSERT_FALSE(viaMcp);
  EXPECT_EQ(viaMcp.error().Message(), "MCP 跳板须引用已保存且开启 MCP 访问的会话");

  struct Case {
    std::vector<core::Connection> extra;
    core::Connection target;
    bool mcpOnly;
    std::string want;
  };
  std::vector<Case> cases = {
      {{}, conn("conn_y", "Y", "h", true, {"conn_missing"}), false, "解析跳板配置失败: 跳板地址无效"},
      {{conn("conn_m", "M", "10.0.0.3")},
       conn("conn_y", "Y", "h", true, {"10.0.0.3"}),
       false,
       "解析跳板配置失败: 匹配到多个会话，请指定会话 ID"},
      {{conn("conn_n", "N", "10.1.1.1", false)},
       conn("conn_y", "Y", "h", true, {"N"}),
       true,
       "跳板会话未开启 MCP 访问"},
      {{}, conn("conn_y", "Y", "h", false), true, "该会话未开启 MCP 访问"},
      {{conn("conn_p", "P", "10.2.2.2", true, {"Q"}), conn("conn_q", "Q", "10.3.3.3", true, {"P"})},
       conn("conn_y", "Y", "h", true, {"P"}),
       false,
       "检测到循环 ProxyJump 跳板配置"},
  };
  for (const auto& c : cases) {
    auto all = cs;
    all.insert(all.end(), c.extra.begin(), c.extra.end());
    auto got = resolveRoute(all, c.mcpOnly, c.target);
    ASSERT_FALSE(got) << c.want;
    EXPECT_EQ(got.error().Message(), c.want);
  }
}

TEST(ResolveRoute, EightNodesAtMost) {
  auto chainOf = [](int n) {
    std::vector<core::Connection> cs;
    for (int i = 0; i < n; ++i) {
      std::vector<std::string> jumps;
      if (i > 0) jumps.push_back("conn_" + std::to_string(i - 1));
      cs.push_back(conn("conn_" + std::to_string(i), "n" + std::to_string(i), "h" + std::to_string(i), true, jumps));
    }
    return cs;
  };
  auto eight = chainOf(8);
  auto r = resolveRoute(eight, true, eight.back());
  ASSERT_TRUE(r) << r.error().Message();
  EXPECT_EQ(r->size(), 8u);
  auto nine = chainOf(9);
  auto r9 = resolveRoute(nine, true, nine.back());
  ASSERT_FALSE(r9);
  EXPECT_EQ(r9.error().Message(), "SSH 连接链最多支持 8 个节点");
}

TEST(Helpers, BoundedCutAndQuote) {
  EXPECT_EQ(bounded(0, 30, 300), 30);
  EXPECT_EQ(bounded(-5, 30, 300), 30);
  EXPECT_EQ(bounded(1000, 30, 300), 300);
  EXPECT_EQ(bounded(0, kOutputDefault, kOutputMax), 1048576);
  EXPECT_EQ(bounded(10 << 20, kOutputDefault, kOutputMax), 4194304);
  EXPECT_EQ(bounded(5 << 20, kReadBytesDefault, kReadBytesMax), 2097152);

  EXPECT_EQ(cutUTF8("a€b", 3), "a");  // € is 3 bytes: a cut inside drops it
  EXPECT_EQ(cutUTF8("a€b", 4), "a€");
  EXPECT_EQ(cutUTF8("a€b", 100), "a€b");
  EXPECT_EQ(cutUTF8("\xff\xfe", 2), "");
  EXPECT_EQ(cutUTF8("😀😀", 7), "😀");

  EXPECT_EQ(shellQuote(""), "''");
  EXPECT_EQ(shellQuote("/usr/bin-x_1.2"), "/usr/bin-x_1.2");
  EXPECT_EQ(shellQuote("it's a dir"), "'it'\\''s a dir'");
}

TEST(Redact, LongestSecretWinsAndPrivateKeyWithoutNewline) {
  operation op("", "exec", "执行远端命令");
  EXPECT_EQ(op.event.Source, "cli");
  EXPECT_EQ(op.redact("nothing known"), "nothing known");
  op.addSecret("pass");
  op.addSecret("password123");
  op.addSecret("");
  EXPECT_EQ(op.redact("x password123 pass passwor"), "x [REDACTED] [REDACTED] [REDACTED]wor");
  EXPECT_EQ(op.redact(""), "");
  // Secrets at both ends and side by side; an owned text keeps what holds none.
  EXPECT_EQ(op.redactOwned("passpass"), "[REDACTED][REDACTED]");
  EXPECT_EQ(op.redactOwned("password123\n"), "[REDACTED]\n");
  EXPECT_EQ(op.redactOwned("no secret in pas s"), "no secret in pas s");
  // The secret that starts first goes, though a longer one overlaps it.
  op.addSecret("sswordX");
  EXPECT_EQ(op.redact("passwordX password123 ssword"), "[REDACTED]wordX [REDACTED] ssword");
  // Megabytes of output, the secrets far apart.
  const std::string filler(1 << 20, 'p');
  EXPECT_EQ(op.redactOwned(filler + "pass" + filler + "password123"), filler + "[REDACTED]" + filler + "[REDACTED]");
}

TEST(CommandScript, DirectoryEnvironmentAndRefusals) {
  ExecRequest req;
  req.Command = "echo hi";
  req.CWD = "/tmp/it's here";
  req.Env = {{"B", "2"}, {"A", "x y"}, {"_x", ""}};
  auto s = commandScript({"A", "B", "_x"}, req);
  ASSERT_TRUE(s);
  EXPECT_EQ(*s, "cd -- '/tmp/it'\\''s here' || exit 125\nexport A='x y'\nexport B=2\nexport _x=''\necho hi");

  struct Case {
    std::string cmd, cwd, runAs;
    std::map<std::string, std::string> env;
    std::string want;
  };
  std::vector<Case> cases = {
      {" \n\t", "", "", {}, "请提供要执行的命令"},
      {std::string("a\0b", 3), "", "", {}, "命令、工作目录和运行用户须为无 NUL 字节的文本"},
      {"ls", std::string("/\0", 2), "", {}, "命令、工作目录和运行用户须为无 NUL 字节的文本"},
      {"ls", "", std::string("r\0", 2), {}, "命令、工作目录和运行用户须为无 NUL 字节的文本"},
      {"ls", "", "", {{"A", std::string("\0", 1)}}, "环境变量值须为无 NUL 字节的文本"},
  };
  for (const auto& c : cases) {
    ExecRequest r;
    r.Command = c.cmd;
    r.CWD = c.cwd;
    r.RunAs = c.runAs;
    r.Env = c.env;
    std::vector<std::string> names;
    for (auto& [k, v] : c.env) names.push_back(k);
    auto got = commandScript(names, r);
    ASSERT_FALSE(got) << c.want;
    EXPECT_EQ(got.error().Message(), c.want);
  }
}

TEST(Sudo, CommandLinesAndMarker) {
  auto m = newSudoMarker();
  ASSERT_EQ(m.size(), 15u + 26u + 2u);
  EXPECT_TRUE(m.starts_with("__velmora_sudo_") && m.ends_with("__"));
  for (char c : m.substr(15, 26)) EXPECT_TRUE((c >= 'A' && c <= 'Z') || (c >= '2' && c <= '7')) << m;
  EXPECT_NE(newSudoMarker(), m);

  auto noPw = sudoCommand("id", "", "", "MK", 0);
  EXPECT_EQ(noPw.command, "sudo -n -- sh -c 'printf '\\''%s\\n'\\'' MK >&2\nid'");
  EXPECT_FALSE(noPw.passwordLine);
  auto withPw = sudoCommand("id", "bob", "pw", "MK", 3);
  EXPECT_EQ(withPw.command,
            "sudo -S -p '' -u bob -- sh -c 'printf '\\''%s\\n'\\'' MK >&2\ncommand -p tail -c 3 | sh -c id'");
  EXPECT_EQ(withPw.passwordLine, "pw\n");
  auto noStdin = sudoCommand("id", "", "pw", "MK", 0);
  EXPECT_EQ(noStdin.command, "sudo -S -p '' -- sh -c 'printf '\\''%s\\n'\\'' MK >&2\nexec sh -c id </dev/null'");
}

TEST(Sudo, StatusWriterDropsTheMarkerLineAcrossWrites) {
  std::string got;
  sudoStatusWriter w([&](std::string_view b) { got.append(b); }, "__M__\n");
  w.Write("[sudo] pw\n__M");
  EXPECT_FALSE(w.started());
  w.Write("__\nerr1\n");
  EXPECT_TRUE(w.started());
  w.Write("err2\n");
  EXPECT_EQ(got, "[sudo] pw\nerr1\nerr2\n");

  std::string refused;
  sudoStatusWriter r([&](std::string_view b) { refused.append(b); }, "__M__\n");
  r.Write("sudo: a password is required\n");
  r.flush();
  EXPECT_FALSE(r.started());
  EXPECT_EQ(refused, "sudo: a password is required\n");
}

TEST(Guard, StatusLineIsTakenWhereverTheWritesSplitIt) {
  struct Case {
    std::vector<std::string> writes;
    std::string status, rest;
  };
  const std::vector<Case> cases = {
      {{"MK held\nerr\n"}, "held", "err\n"},
      {{"motd\nM", "K text-", "only\nerr"}, "text-only", "motd\nerr"},
      {{"MK", " lost", "\n"}, "lost", ""},
      // The script's own lines after the status pass as they are.
      {{"MK held\n", "MK lost\n"}, "held", "MK lost\n"},
      {{"no status at all\n"}, "", "no status at all\n"},
      // A prefix without a line end within reach is not a status line.
      {{"MK " + std::string(40, 'x')}, "", "MK " + std::string(40, 'x')},
  };
  for (const auto& c : cases) {
    std::string got;
    guardStatusWriter w([&](std::string_view b) { got.append(b); }, "MK");
    for (const auto& b : c.writes) w.Write(b);
    w.flush();
    EXPECT_EQ(w.status(), c.status) << c.writes[0];
    EXPECT_EQ(got, c.rest) << c.writes[0];
  }
  // Every program of the guard is named by its absolute path.
  const std::string cmd = noElevationCommand("id", "MK", true);
  EXPECT_TRUE(cmd.starts_with("/bin/sh -c ")) << cmd;
  EXPECT_NE(cmd.find("/usr/bin/setpriv"), std::string::npos);
  EXPECT_EQ(cmd.find(" sh -c"), std::string::npos) << cmd;
  EXPECT_EQ(cmd.find("exec setpriv"), std::string::npos) << cmd;
}

TEST(OutputCapture, SharedBudgetDropsTheExcess) {
  outputCapture cap(10);
  auto out = cap.stdoutWriter();
  auto err = cap.stderrWriter();
  out("123456");
  EXPECT_FALSE(cap.truncated());
  err("abcdef");
  out("zz");
  EXPECT_EQ(cap.takeStdout(), "123456");
  EXPECT_EQ(cap.takeStderr(), "abcd");
  EXPECT_TRUE(cap.truncated());
}

// Standard output in pieces of every size, as a connection hands it over:
// small output, output that grows into the budget's huge room, the budget
// shared with standard error, and what comes past the budget dropped.
TEST(OutputCapture, KeepsOutputOfEverySizeWithinTheBudget) {
  std::string source(5 << 20, '\0');
  for (std::size_t i = 0; i < source.size(); ++i) source[i] = static_cast<char>((i * 7919) >> 3);
  struct Case {
    std::size_t budget, sent, stderrFirst;
  };
  for (const Case c : {Case{100, 40, 0}, Case{3 << 20, 5 << 20, 0}, Case{3 << 20, 2 << 20, 0},
                       Case{1 << 20, 2 << 20, 1000}, Case{4 << 20, 4 << 20, 0}}) {
    outputCapture cap(static_cast<std::int64_t>(c.budget));
    if (c.stderrFirst > 0) cap.stderrWriter()(std::string(c.stderrFirst, 'e'));
    auto out = cap.stdoutWriter();
    for (std::size_t offered = 0, step = 1; offered < c.sent;) {
      step = step * 5 % 300007 + 1;
      const std::size_t n = std::min(c.sent - offered, step);
      out(std::string_view(source).substr(offered, n));
      offered += n;
    }
    const std::size_t kept = std::min(c.sent, c.budget - c.stderrFirst);
    const std::string got = cap.takeStdout();
    ASSERT_EQ(got.size(), kept) << c.budget;
    EXPECT_TRUE(got == source.substr(0, kept)) << c.budget;
    EXPECT_EQ(cap.truncated(), c.sent > kept) << c.budget;
    EXPECT_EQ(cap.takeStderr().size(), c.stderrFirst);
  }
}

TEST(PlaceNoReplace, RenameAndCopyFallbackNeverReplace) {
  testsupport::TempDir d;
  for (bool forceCopy : {false, true}) {
    auto src = (d / "src").string();
    auto dst = (d / (forceCopy ? "dst-copy" : "dst-rename")).string();
    testsupport::WriteFile(src, "payload");
    ASSERT_TRUE(placeNoReplace(src, dst, forceCopy));
    EXPECT_EQ(testsupport::ReadFile(dst), "payload");
    testsupport::WriteFile(src, "second");
    auto again = placeNoReplace(src, dst, forceCopy);
    ASSERT_FALSE(again);
    EXPECT_TRUE(again.error().Message().starts_with("本地目标已存在: ")) << again.error().Message();
    EXPECT_EQ(testsupport::ReadFile(dst), "payload");
  }
}

class ServiceTest : public ::testing::Test {
 protected:
  testsupport::TempDir dir{"velmora-mcp"};
  std::string data() const { return (dir / "data").string(); }
};

TEST_F(ServiceTest, FirstRunInitialisesDeviceModeAndPasswordModeNeedsTheEnvironment) {
  EXPECT_EQ(OpenService({}, "", {}).error().Message(), "请指定 Velmora 数据目录");
  {
    auto s = OpenService({}, data(), {});
    ASSERT_TRUE(s) << s.error().Message();
    EXPECT_TRUE(std::filesystem::exists(dir / "data" / "velmora.db"));
    auto meta = (*s)->store().LoadVaultMeta({});
    ASSERT_TRUE(meta && *meta);
    EXPECT_EQ((*meta)->Mode, "device");
    auto sessions = (*s)->ListSessions({}, false);
    ASSERT_TRUE(sessions);
    EXPECT_TRUE(sessions->empty());
    // Switch to a master password for the next opens.
    auto sw = (*s)->vault().SwitchToMasterPassword("master-pw", data(), 0, vault::StoreSaver((*s)->store(), {}));
    ASSERT_TRUE(sw.status) << sw.status.error().Message();
    ASSERT_TRUE((*s)->Close());
  }
  ::unsetenv("VELMORA_VAULT_PASSWORD");
  auto locked = OpenService({}, data(), {});
  ASSERT_FALSE(locked);
  EXPECT_EQ(locked.error().Message(), "凭据保险箱已设置主密码，请通过 VELMORA_VAULT_PASSWORD 提供解锁口令");
  ::setenv("VELMORA_VAULT_PASSWORD", "master-pw", 1);
  auto open = OpenService({}, data(), {});
  ::unsetenv("VELMORA_VAULT_PASSWORD");
  ASSERT_TRUE(open) << open.error().Message();
  EXPECT_FALSE((*open)->vault().IsLocked());
  ASSERT_TRUE((*open)->Close());
  EXPECT_TRUE((*open)->vault().IsLocked());
}

struct FailingSink : AuditSink {
  int calls = 0;
  core::Status Record(const AuditEvent&) override {
    ++calls;
    return core::Fail("disk full");
  }
};

TEST_F(ServiceTest, EveryFailureIsAuditedOnceAndAuditFailuresAreReported) {
  auto adapter = std::make_shared<AuditAdapter>(AuditPath(data()));
  auto s = OpenService({}, data(), {"", adapter, adapter});
  ASSERT_TRUE(s) << s.error().Message();
  auto& svc = **s;

  ReadFileRequest read;
  read.Source = "mcp";
  read.Session = "anything";
  ReadFileResult rr;
  EXPECT_EQ(svc.ReadRemoteTextFile({}, read, rr).error().Message(), "请提供远端文件路径");
  ExecRequest ex;
  ex.Session = "missing";
  ex.Command = "true";
  ex.Env = {{"OK", "1"}, {"1BAD", "x"}, {"A-B", "y"}};
  ExecResult er;
  EXPECT_EQ(svc.Exec({}, ex, er).error().Message(), "环境变量名须使用字母、数字或下划线，且以字母或下划线开头");
  ex.Env.clear();
  EXPECT_EQ(svc.Exec({}, ex, er).error().Message(), "找不到会话: storage: 记录不存在");

  auto q = audit::VerifyAndQuery(adapter->Path(), "", "", 0);
  ASSERT_TRUE(q.Result.Valid);
  ASSERT_EQ(q.Entries.size(), 3u);
  const auto& first = q.Entries[2];
  EXPECT_EQ(first.Source, "mcp");
  EXPECT_EQ(first.Action, "read_remote_text_file");
  EXPECT_EQ(first.Summary, "读取远端文本");
  EXPECT_EQ(first.SessionID, "");
  EXPECT_EQ(first.ExitCode, 1);
  EXPECT_EQ(first.Error, "请提供远端文件路径");
  EXPECT_EQ(q.Entries[1].EnvKeys, (std::vector<std::string>{"OK"}));
  EXPECT_EQ(q.Entries[0].Source, "cli");

  auto rows = svc.ReadAuditLog({}, "", 0, false);
  ASSERT_TRUE(rows);
  EXPECT_EQ(rows->size(), 3u);
  core::JsonWriter w;
  (*rows)[0].WriteJSON(w);
  EXPECT_TRUE(w.str().starts_with("{\"action\":\"exec\",\"env_keys\":[],\"error\":")) << w.str();
  // Only sessions with MCP access: none here.
  EXPECT_TRUE(svc.ReadAuditLog({}, "", 0, true)->empty());
  ASSERT_TRUE(svc.Close());

  // A sink that fails: the error says so, on failure and on success alike.
  auto failing = std::make_shared<FailingSink>();
  auto s2 = OpenService({}, data(), {"", failing, nullptr});
  ASSERT_TRUE(s2);
  EXPECT_EQ((*s2)->ReadRemoteTextFile({}, read, rr).error().Message(), "请提供远端文件路径\n保存审计日志失败");
  EXPECT_EQ(failing->calls, 1);
  operation ok("cli", "exec", "执行远端命令");
  std::optional<core::Error> none;
  (*s2)->finishOperation(ok, none);
  ASSERT_TRUE(none);
  EXPECT_EQ(none->Message(), "远端操作已结束，保存审计日志失败");
  EXPECT_EQ((*s2)->ReadAuditLog({}, "", 0, false).error().Message(), "尚未配置审计日志读取器");
}

TEST_F(ServiceTest, FinishOperationCleansSecretsAndUrlPasswords) {
  auto adapter = std::make_shared<AuditAdapter>(AuditPath(data()));
  auto s = OpenService({}, data(), {"", adapter, adapter});
  ASSERT_TRUE(s);
  operation op("cli", "exec", "执行远端命令");
  op.addSecret("hunter2");
  op.event.Host = "hunter2.example";
  std::optional<core::Error> err = core::Error("login hunter2 failed via https://u:pw@proxy");
  (*s)->finishOperation(op, err);
  ASSERT_TRUE(err);
  EXPECT_EQ(err->Message(), "login [REDACTED] failed via https://u:[REDACTED]@proxy");
  auto text = testsupport::ReadFile(adapter->Path());
  EXPECT_EQ(text.find("hunter2"), std::string::npos) << text;
}

TEST_F(ServiceTest, AuditReadOfAMissingAndOfATamperedLog) {
  auto adapter = std::make_shared<AuditAdapter>(AuditPath(dir.path().string()));
  auto rows = readAudit(adapter.get(), "", 0);
  ASSERT_TRUE(rows);
  EXPECT_TRUE(rows->empty());
  for (int i = 0; i < 3; ++i) {
    AuditEvent e;
    e.Source = "cli";
    e.Action = "exec";
    e.Summary = "执行远端命令";
    e.Host = "h" + std::to_string(i);
    ASSERT_TRUE(adapter->Record(e));
  }
  EXPECT_EQ(readAudit(adapter.get(), "h1", 0)->size(), 1u);
  auto text = testsupport::ReadFile(adapter->Path());
  auto pos = text.find("\"h2\"");
  ASSERT_NE(pos, std::string::npos);
  text.replace(pos, 4, "\"hX\"");
  testsupport::WriteFile(adapter->Path(), text);
  auto direct = adapter->Read("", 10);
  ASSERT_FALSE(direct);
  const std::string broken = "审计日志 " + adapter->Path() +
                             " 第 3 行校验失败（记录内容与其哈希不符，已被改动）：请把它移到别处保存以便核查，"
                             "其中第 3 行之前的记录仍然有效（下次操作会新建审计日志）";
  EXPECT_EQ(direct.error().Message(), broken);
  EXPECT_EQ(readAudit(adapter.get(), "", 0).error().Message(), "读取审计日志失败：" + broken);
  // The check before an operation names the same cause.
  EXPECT_EQ(adapter->Check().error().Message(), broken);
}

}  // namespace
}  // namespace mcp
