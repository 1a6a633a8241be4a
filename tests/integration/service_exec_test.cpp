// Remote commands through the operation service against real sshd peers:
// routes of three hops, MCP refusals, working directory, environment,
// standard input, deadline, output budget, sudo, secrets and audit records.
#include <gtest/gtest.h>

#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <string>

#include "internal/core/json.h"
#include "internal/mcp/peer_fixture_test.h"

namespace {

using namespace std::chrono_literals;
using mcptest::ServiceFixture;
using testsupport::SshdOptions;
using testsupport::SshdPeer;

mcp::ExecRequest req(const std::string& session, const std::string& command, bool mcp = false) {
  mcp::ExecRequest r;
  r.Source = mcp ? "mcp" : "cli";
  r.MCPOnly = mcp;
  r.AllowSavedCredentials = true;
  r.Session = session;
  r.Command = command;
  return r;
}

TEST(ServiceExec, ThreeHopRouteResolvesByIdAndNameAndHonoursMcpAccess) {
  SshdPeer p1, p2, p3;
  ServiceFixture f;
  for (auto* p : {&p1, &p2, &p3}) f.Trust(*p);
  auto h1 = f.AddKey("Bastion", p1);
  auto h2 = f.AddKey("Middle", p2, testsupport::kUser1, true, {"bastion"});
  auto target = f.AddPassword("Target", p3, testsupport::kUser1, testsupport::kUser1Password, true, {h2.ID});

  // By ID and by case-folded name, listing shows no secrets.
  EXPECT_EQ(f.svc->GetSession({}, target.ID, true)->Name, "Target");
  EXPECT_EQ(f.svc->GetSession({}, "tARGET", true)->ID, target.ID);
  auto sessions = f.svc->ListSessions({}, true);
  ASSERT_TRUE(sessions);
  core::JsonWriter w;
  w.BeginArray();
  for (auto& s : *sessions) s.WriteJSON(w);
  w.EndArray();
  EXPECT_EQ(w.str().find("sec_"), std::string::npos) << w.str();

  auto r = req("target", "echo \"$PWD|$GREETING|$(cat)\"; echo $SSH_CONNECTION >&2", true);
  r.CWD = "/tmp";
  r.Env = {{"GREETING", "hello world"}};
  r.Stdin = "abc";
  mcp::ExecResult out;
  auto st = f.svc->Exec({}, r, out);
  ASSERT_TRUE(st) << st.error().Message() << p1.log() << p3.log();
  EXPECT_EQ(out.Stdout, "/tmp|hello world|abc\n");
  EXPECT_NE(out.Stderr.find(" " + std::to_string(p3.port())), std::string::npos) << out.Stderr;
  EXPECT_EQ(out.ExitCode, 0);

  // The jump host loses MCP access: the route is refused, and audited with
  // the target's identity.
  h1.AllowMCP = false;
  ASSERT_TRUE(f.svc->store().SaveConnection({}, h1));
  auto refused = f.svc->Exec({}, r, out);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().Message(), "跳板会话未开启 MCP 访问");
  // The command line is not bound by MCP access.
  auto viaCli = req(target.ID, "true");
  ASSERT_TRUE(f.svc->Exec({}, viaCli, out));

  auto entries = f.Entries();
  ASSERT_EQ(entries.size(), 3u);
  EXPECT_EQ(entries[1].SessionID, target.ID);
  EXPECT_EQ(entries[1].Host, "127.0.0.1");
  EXPECT_EQ(entries[1].ExitCode, 1);
  EXPECT_EQ(entries[1].Error, "跳板会话未开启 MCP 访问");
  EXPECT_EQ(entries[2].EnvKeys, (std::vector<std::string>{"GREETING"}));
  EXPECT_EQ(entries[2].StdinBytes, 3);
  EXPECT_EQ(entries[2].Source, "mcp");
  EXPECT_EQ(entries[0].Source, "cli");
}

TEST(ServiceExec, ExitCodesDirectoryTimeoutBudgetAndRedaction) {
  SshdPeer p;
  ServiceFixture f;
  f.Trust(p);
  f.AddPassword("pw", p, testsupport::kUser1, testsupport::kUser1Password);
  mcp::ExecResult out;

  auto missing = req("pw", "pwd");
  missing.CWD = "/no/such dir/it's";
  ASSERT_TRUE(f.svc->Exec({}, missing, out));
  EXPECT_EQ(out.ExitCode, 125);

  ASSERT_TRUE(f.svc->Exec({}, req("pw", "echo partial; exit 7"), out));
  EXPECT_EQ(out.ExitCode, 7);
  EXPECT_EQ(out.Stdout, "partial\n");

  // 3 MiB of three-byte characters on each stream, default budget.
  auto big = req("pw",
                 "yes '€€€€€€€€€€€€€€€€€€€€€€€€€€€€€€€€€' | head -c 3145728; "
                 "yes '€€€€€€€€€€€€€€€€€€€€€€€€€€€€€€€€€' | head -c 3145728 >&2");
  ASSERT_TRUE(f.svc->Exec({}, big, out));
  EXPECT_TRUE(out.Truncated);
  EXPECT_LE(out.Stdout.size() + out.Stderr.size(), 1048576u);
  EXPECT_GT(out.Stdout.size() + out.Stderr.size(), 1048576u - 8);
  EXPECT_TRUE(core::IsValidUTF8(out.Stdout));
  EXPECT_TRUE(core::IsValidUTF8(out.Stderr));

  // The saved password printed by the command is masked; the longer secret
  // (the password itself) wins over nothing else known.
  ASSERT_TRUE(f.svc->Exec({}, req("pw", std::string("echo x") + testsupport::kUser1Password + "y"), out));
  EXPECT_EQ(out.Stdout, "x[REDACTED]y\n");

  // A command that outlives its deadline is ended on the server too.
  const std::string sleeper = "sleep " + std::to_string(20 + ::getpid() % 1000) + ".75";
  auto slow = req("pw", "echo started; " + sleeper);
  slow.TimeoutSec = 2;
  auto t0 = std::chrono::steady_clock::now();
  auto st = f.svc->Exec({}, slow, out);
  ASSERT_FALSE(st);
  EXPECT_TRUE(core::Is(st.error(), core::ErrDeadlineExceeded())) << st.error().Message();
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 15s);
  EXPECT_EQ(out.Stdout, "started\n");
  EXPECT_TRUE(mcptest::Eventually([&] { return !mcptest::ProcessRunning(sleeper); }))
      << "the timed-out command still runs on the server";

  auto entries = f.Entries();
  ASSERT_EQ(entries.size(), 5u);
  EXPECT_EQ(entries[0].ExitCode, 1);
  EXPECT_EQ(entries[0].Error, "context deadline exceeded");
  EXPECT_EQ(entries[3].ExitCode, 7);
  EXPECT_EQ(entries[3].Error, "远端命令退出码 7");
  EXPECT_EQ(entries[4].ExitCode, 125);
  // The saved password is nowhere in the data directory.
  EXPECT_EQ(f.AllDataBytes().find(testsupport::kUser1Password), std::string::npos);
}

// Megabytes of standard output, in whatever packets the server sends, beside
// a little standard error: every byte is kept, in order, through the switch
// from the small buffer to the budget's room.
TEST(ServiceExec, LargeOutputIsKeptWholeAndInOrder) {
  SshdPeer p;
  ServiceFixture f;
  f.Trust(p);
  f.AddPassword("pw", p, testsupport::kUser1, testsupport::kUser1Password);
  std::string want;
  for (int i = 1; i <= 500000; ++i) want += std::to_string(i) + "\n";
  auto r = req("pw", "seq 1 500000; echo done >&2");
  r.MaxOutputBytes = 4194304;
  mcp::ExecResult out;
  auto st = f.svc->Exec({}, r, out);
  ASSERT_TRUE(st) << st.error().Message();
  EXPECT_EQ(out.ExitCode, 0);
  EXPECT_FALSE(out.Truncated);
  EXPECT_EQ(out.Stderr, "done\n");
  ASSERT_EQ(out.Stdout.size(), want.size());
  EXPECT_TRUE(out.Stdout == want) << "the output differs at byte "
                                  << std::mismatch(want.begin(), want.end(), out.Stdout.begin()).first - want.begin();
}

TEST(ServiceExec, UnknownAndChangedHostKeysAreRefused) {
  SshdPeer p1, p2;
  ServiceFixture f;
  f.Trust(p2, "SHA256:notTheRightOne");
  f.AddKey("new", p1);
  f.AddKey("changed", p2);
  mcp::ExecResult out;
  auto a = f.svc->Exec({}, req("new", "true"), out);
  ASSERT_FALSE(a);
  EXPECT_NE(a.error().Message().find("主机 127.0.0.1:" + std::to_string(p1.port()) + " 的 SSH 指纹尚未受信（SHA256:"),
            std::string::npos)
      << a.error().Message();
  EXPECT_NE(a.error().Message().find("请先在 GUI 连接一次，核验并保存指纹"), std::string::npos);
  auto b = f.svc->Exec({}, req("changed", "true"), out);
  ASSERT_FALSE(b);
  EXPECT_NE(b.error().Message().find("的 SSH 指纹已变更（旧 SHA256:notTheRightOne，新 SHA256:"), std::string::npos)
      << b.error().Message();
  // Nothing was trusted on the way.
  auto kh = f.svc->store().GetKnownHost({}, "127.0.0.1:" + std::to_string(p1.port()));
  ASSERT_TRUE(kh);
  EXPECT_FALSE(*kh);
}

TEST(ServiceExec, SavedCredentialsForbiddenNeedAgentSessions) {
  SshdPeer p;
  ServiceFixture f;
  f.Trust(p);
  f.AddKey("k", p);
  auto r = req("k", "true", true);
  r.AllowSavedCredentials = false;
  mcp::ExecResult out;
  auto st = f.svc->Exec({}, r, out);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Message(), "当前操作禁止使用已保存凭据，请选择 SSH Agent 会话");
}

TEST(ServiceExec, SudoWithSavedPasswordWithoutPasswordAndRefused) {
  SshdOptions opts;
  opts.users = {testsupport::kUser1, testsupport::kUser2, "velmora-t3"};
  SshdPeer p(opts);
  ServiceFixture f;
  f.Trust(p);
  f.AddPassword("t1pw", p, testsupport::kUser1, testsupport::kUser1Password);
  f.AddKey("t1key", p, testsupport::kUser1);
  f.AddKey("t3", p, "velmora-t3");
  f.AddPassword("t2pw", p, testsupport::kUser2, testsupport::kUser2Password);
  mcp::ExecResult out;
  std::string captured;
  auto exec = [&](const mcp::ExecRequest& r) {
    auto st = f.svc->Exec({}, r, out);
    captured += out.Stdout + out.Stderr + (st ? "" : st.error().Message());
    return st;
  };

  auto sudo = [](const std::string& s, const std::string& cmd) {
    auto r = req(s, cmd);
    r.Sudo = true;
    r.AllowSudo = true;
    return r;
  };
  // Saved password: sudo reads it, the script gets exactly its own input.
  auto r = sudo("t1pw", "id -u; wc -c");
  r.Stdin = "xyz";
  ASSERT_TRUE(exec(r)) << out.Stderr;
  EXPECT_EQ(out.ExitCode, 0) << out.Stderr;
  EXPECT_EQ(out.Stdout, "0\n3\n");
  EXPECT_EQ(out.Stderr.find("__velmora_sudo_"), std::string::npos) << out.Stderr;
  ASSERT_TRUE(exec(sudo("t1pw", "wc -c")));
  EXPECT_EQ(out.Stdout, "0\n");  // empty input reads /dev/null
  auto runAs = sudo("t1pw", "id -un");
  runAs.Sudo = false;
  runAs.RunAs = testsupport::kUser2;
  ASSERT_TRUE(exec(runAs));
  EXPECT_EQ(out.Stdout, std::string(testsupport::kUser2) + "\n");
  // A command that fails by itself after sudo started keeps its status.
  ASSERT_TRUE(exec(sudo("t1pw", "exit 1")));
  EXPECT_EQ(out.ExitCode, 1);

  // No password needed.
  ASSERT_TRUE(exec(sudo("t3", "id -u")));
  EXPECT_EQ(out.ExitCode, 0) << out.Stderr;
  EXPECT_EQ(out.Stdout, "0\n");

  // No saved password, and a saved password that may not be handed over:
  // sudo refuses without asking.
  ASSERT_TRUE(exec(sudo("t1key", "id -u")));
  EXPECT_EQ(out.ExitCode, 126);
  EXPECT_NE(out.Stderr.find("sudo"), std::string::npos) << out.Stderr;
  EXPECT_EQ(out.Stderr.find("__velmora_sudo_"), std::string::npos);
  auto notAllowed = sudo("t1pw", "id -u");
  notAllowed.AllowSudo = false;
  ASSERT_TRUE(exec(notAllowed));
  EXPECT_EQ(out.ExitCode, 126);
  // An account without sudo rights is refused even with its password.
  ASSERT_TRUE(exec(sudo("t2pw", "id -u")));
  EXPECT_EQ(out.ExitCode, 126) << out.Stderr;

  auto entries = f.Entries();
  ASSERT_EQ(entries.size(), 8u);
  for (const auto& e : entries) EXPECT_EQ(e.Summary, "使用 sudo 执行远端命令");
  EXPECT_EQ(entries[0].Error, "远端命令退出码 126");
  // No password anywhere: output, audit, database, key files.
  std::string everything = f.AllDataBytes() + captured;
  for (const char* pw : {testsupport::kUser1Password, testsupport::kUser2Password}) {
    EXPECT_EQ(everything.find(pw), std::string::npos) << pw;
  }
}

}  // namespace

namespace {

// A sink that can be told to refuse its check or its records.
struct ScriptedSink : mcp::AuditSink {
  bool checkFails = false, recordFails = false;
  int records = 0;
  core::Status Check() override { return checkFails ? core::Fail("log unusable") : core::Ok(); }
  core::Status Record(const mcp::AuditEvent&) override {
    ++records;
    return recordFails ? core::Fail("disk full") : core::Ok();
  }
};

TEST(ServiceExec, NothingRunsUnlessItCanBeRecordedAndOutputOutlivesAFailedRecord) {
  SshdPeer p;
  ServiceFixture f;
  f.Trust(p);
  f.AddKey("k", p);
  const std::string dir = f.data();
  f.svc.reset();
  auto sink = std::make_shared<ScriptedSink>();
  auto opened = mcp::OpenService({}, dir, {"", sink, nullptr});
  ASSERT_TRUE(opened) << opened.error().Message();
  auto& svc = **opened;
  testsupport::TempDir shared{"velmora-proof"};
  const auto proof = mcptest::SharedDir(shared) / "proof";
  auto touch = req("k", "echo ran; touch '" + proof.string() + "'");

  sink->checkFails = true;
  mcp::ExecResult out;
  auto st = svc.Exec({}, touch, out);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Message(), "读取审计日志失败：log unusable");
  EXPECT_EQ(out.Stdout, "");
  EXPECT_FALSE(std::filesystem::exists(proof));
  EXPECT_EQ(sink->records, 1);  // the refusal is still offered to the log

  sink->checkFails = false;
  sink->recordFails = true;
  st = svc.Exec({}, touch, out);
  ASSERT_FALSE(st);
  EXPECT_TRUE(core::Is(st.error(), mcp::ErrAuditNotSaved())) << st.error().Message();
  EXPECT_EQ(out.Stdout, "ran\n");
  EXPECT_TRUE(std::filesystem::exists(proof));
}

}  // namespace
