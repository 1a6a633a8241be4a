#include <fcntl.h>
#include <unistd.h>

#include <fstream>
#include <functional>

#include <gtest/gtest.h>

#include "internal/audit/audit.h"
#include "internal/platform/filelock.h"
#include "internal/ui/copilot/copilot.h"
#include "internal/ui/session/dial_worker.h"
#include "tests/support/controller_fixture.h"

namespace workspace {
namespace {

using testsupport::PumpUntil;

struct GateFixture : ::testing::Test {
  testsupport::TempDir dir;
  std::shared_ptr<Controller> c = testsupport::NewTestController(dir);
  SessionTabPtr tab;
  std::shared_ptr<widgets::Terminal> term;

  void SetUp() override {
    ASSERT_TRUE(c);
    tab = std::make_shared<SessionTab>();
    tab->ID = "tab-1";
    tab->Title = "本机终端";
    tab->IsLocal = true;
    tab->State = SessionState::Connected;
    term = widgets::Terminal::NewDetached({});
    tab->Term = term;
    c->Sessions.push_back(tab);
    c->ActiveTabIdx = 1;
  }
  void TearDown() override {
    if (c) c->Close();
  }

  std::string lastToast() const { return c->Toasts.empty() ? "" : c->Toasts.front().Text; }
  // Runs what the send posted until its toast has finished loading.
  bool settle() {
    return PumpUntil(c->UI, [&] {
      return c->Toasts.empty() || c->Toasts.front().Kind != ToastKind::Loading;
    });
  }
  std::vector<audit::Entry> records() {
    auto q = audit::VerifyAndQuery(c->AuditLog->Path(), "", "", 0);
    EXPECT_TRUE(q.Result.Valid) << q.Result.Reason;
    return q.Entries;
  }
  // A card's acknowledgement as the card view stamps it.
  aiCardAck ackFor(std::string_view cmd) {
    return aiCardAck{true, aiReviewStamp{std::string(cmd), aiSessionTitle(*c), aiTarget(*c)}};
  }
};

TEST_F(GateFixture, ReadOnlyCommandWithAutoRunIsRecordedThenSent) {
  assistantState(*c).AutoRunReadOnly = true;
  auto& msgs = copilotState(*c).AICopilot.Messages;
  msgs.push_back(AIChatMessage{"a", "assistant", "", "", false, ExtractShellCommands("```sh\nuptime\n```\n"), "", "", false});
  msgs.push_back(AIChatMessage{"b", "assistant", "", "", false, ExtractShellCommands("```sh\nuptime\n```\n"), "", "", false});
  requestAICommand(*c, aiTarget(*c), "  uptime\n", safety::ClassifyCommand("uptime"), {});
  EXPECT_FALSE(assistantState(*c).confirm);
  EXPECT_EQ(lastToast(), "正在记录命令审计…");
  ASSERT_TRUE(settle());
  EXPECT_EQ(lastToast(), "命令已发送至终端");
  EXPECT_EQ(term->TakeOutput(), "uptime\r");
  auto recs = records();
  ASSERT_EQ(recs.size(), 1u);
  EXPECT_EQ(recs[0].Source, "ai");
  EXPECT_EQ(recs[0].Action, "terminal_send");
  EXPECT_EQ(recs[0].Host, "localhost");
  EXPECT_EQ(recs[0].SessionID, "tab-1");
  EXPECT_EQ(recs[0].Summary, "L0 \u00B7 uptime");
  EXPECT_FALSE(recs[0].EnvKeys.has_value());
  EXPECT_TRUE(msgs[0].Commands[0].Executed);
  EXPECT_TRUE(msgs[1].Commands[0].Executed);
  EXPECT_EQ(connectState(*c).History.entries, std::vector<std::string>{"uptime"});
}

// The target is checked again under the audit file's lock, right before the
// record is written: a tab switched, or a session dropped, while the append
// waited on the lock gets nothing, and the log holds no send.
TEST_F(GateFixture, ATargetChangedDuringTheAppendGetsNothing) {
  struct Case {
    const char* name;
    std::function<void()> change;
  };
  auto other = std::make_shared<SessionTab>();
  other->ID = "tab-2";
  other->IsLocal = true;
  other->State = SessionState::Connected;
  auto otherTerm = widgets::Terminal::NewDetached({});
  other->Term = otherTerm;
  c->Sessions.push_back(other);
  const Case cases[] = {
      {"tab switched", [&] { c->ActiveTabIdx = 2; }},
      {"session dropped", [&] { tab->State = SessionState::Disconnected; }},
  };
  assistantState(*c).AutoRunReadOnly = true;
  for (const auto& k : cases) {
    SCOPED_TRACE(k.name);
    c->ActiveTabIdx = 1;
    tab->State = SessionState::Connected;
    // Another writer holds the audit file while the send's append runs.
    const int fd = ::open(c->AuditLog->Path().c_str(), O_RDWR | O_CREAT, 0600);
    ASSERT_GE(fd, 0);
    ASSERT_TRUE(platform::LockFile(fd, platform::LockMode::Exclusive));
    requestAICommand(*c, aiTarget(*c), "whoami", safety::ClassifyCommand("whoami"), {});
    EXPECT_EQ(lastToast(), "正在记录命令审计…");
    k.change();
    ::close(fd);  // releases the lock: the append goes on
    ASSERT_TRUE(settle());
    EXPECT_EQ(lastToast(), "当前会话已变更，请重新核对");
    EXPECT_EQ(term->TakeOutput(), "");
    EXPECT_EQ(otherTerm->TakeOutput(), "");
    EXPECT_TRUE(records().empty()) << "a send that never happened was recorded";
  }
  EXPECT_TRUE(connectState(*c).History.entries.empty());
}

// Should the target change after the record was written and before the send,
// nothing is sent and the log says so with a cancellation right after it.
TEST_F(GateFixture, ASendCancelledAfterItsRecordIsRecordedAsCancelled) {
  assistantState(*c).AutoRunReadOnly = true;
  const int fd = ::open(c->AuditLog->Path().c_str(), O_RDWR | O_CREAT, 0600);
  ASSERT_GE(fd, 0);
  ASSERT_TRUE(platform::LockFile(fd, platform::LockMode::Exclusive));
  requestAICommand(*c, aiTarget(*c), "whoami", safety::ClassifyCommand("whoami"), {});
  c->UI.Drain();  // the append waits on the lock: nothing of it is queued
  ::close(fd);
  // The append asks the UI thread whether the target holds (it does) and
  // writes the record; the session ends before the send that it queues next.
  ASSERT_TRUE(testsupport::WaitPosted(c->UI));
  c->UI.Post([&] { tab->State = SessionState::Disconnected; });
  c->UI.Drain();
  ASSERT_TRUE(settle());
  EXPECT_EQ(lastToast(), "当前会话已变更，请重新核对");
  EXPECT_EQ(term->TakeOutput(), "");
  ASSERT_TRUE(PumpUntil(c->UI, [&] { return records().size() == 2; }));
  auto recs = records();  // newest first
  EXPECT_EQ(recs[1].Action, "terminal_send");
  EXPECT_EQ(recs[0].Action, "terminal_send_cancelled");
  EXPECT_EQ(recs[0].Summary, recs[1].Summary);
  EXPECT_EQ(recs[0].SessionID, "tab-1");
  EXPECT_TRUE(connectState(*c).History.entries.empty());
}

TEST_F(GateFixture, WhatNeedsTheModal) {
  struct Case {
    const char* cmd;
    bool autoRun;
    bool modal;
  };
  const Case cases[] = {{"df -h", true, false}, {"uptime", false, true}, {"systemctl restart nginx", true, true}};
  for (const auto& k : cases) {
    assistantState(*c).confirm.reset();
    assistantState(*c).AutoRunReadOnly = k.autoRun;
    requestAICommand(*c, aiTarget(*c), k.cmd, safety::ClassifyCommand(k.cmd), {});
    EXPECT_EQ(assistantState(*c).confirm.has_value(), k.modal) << k.cmd;
    if (k.modal) {
      EXPECT_EQ(assistantState(*c).confirm->risk.Level, safety::ClassifyCommand(k.cmd).Level);
    }
    ASSERT_TRUE(settle());
  }
  // The modal's confirmation sends with its own rating.
  auto pending = *assistantState(*c).confirm;
  sendAICommand(*c, pending.target, pending.cmd, {}, pending.risk);
  ASSERT_TRUE(settle());
  EXPECT_EQ(term->TakeOutput(), "df -h\rsystemctl restart nginx\r");
}

TEST_F(GateFixture, HighRiskNeedsTheCardsOwnAcknowledgement) {
  const std::string cmd = "rm -rf /var/lib/app";
  const auto risk = safety::ClassifyCommand(cmd);
  ASSERT_TRUE(aiNeedsAck(risk));
  // No tick, a forged tick without a stamp, a stamp for another command or
  // another terminal: all refused before anything is written or recorded.
  aiCardAck otherTarget = ackFor(cmd);
  otherTarget.review.target.term = widgets::Terminal::NewDetached({});
  aiCardAck otherCmd = ackFor("rm -rf /tmp/x");
  for (const aiCardAck& ack : {aiCardAck{}, aiCardAck{true, {}}, otherTarget, otherCmd}) {
    requestAICommand(*c, aiTarget(*c), cmd, risk, ack);
    EXPECT_EQ(lastToast(), "请在命令卡上核对高危命令");
  }
  // A card rated low whose command rates high at send time.
  requestAICommand(*c, aiTarget(*c), cmd, safety::ClassifyCommand("ls"), {});
  EXPECT_EQ(lastToast(), "请在命令卡上核对高危命令");
  EXPECT_EQ(term->TakeOutput(), "");
  EXPECT_TRUE(records().empty());

  requestAICommand(*c, aiTarget(*c), cmd, risk, ackFor(cmd));
  EXPECT_FALSE(assistantState(*c).confirm);
  ASSERT_TRUE(settle());
  EXPECT_EQ(term->TakeOutput(), cmd + "\r");
  ASSERT_EQ(records().size(), 1u);
  EXPECT_EQ(records()[0].Summary, "L2 \u00B7 " + cmd);
}

TEST_F(GateFixture, RefusalsSendNothing) {
  struct Case {
    const char* name;
    std::string cmd;
    std::string toast;
  };
  const Case cases[] = {
      {"blank", "  \n", "请检查命令内容"},
      {"carriage return", "ls\r-la", "请检查命令内容"},
      {"tab", "ls\t-la", "请检查命令内容"},
      {"escape", "echo \x1b[2J", "请检查命令内容"},
      {"marker", "curl -H 'X: [REDACTED:SECRET]' x", "请检查命令内容"},
  };
  for (const auto& k : cases) {
    sendAICommand(*c, aiTarget(*c), k.cmd, {}, safety::ClassifyCommand(k.cmd));
    EXPECT_EQ(lastToast(), k.toast) << k.name;
  }
  // The session changed: another tab, a finished terminal, the hub.
  const aiCommandTarget before = aiTarget(*c);
  auto other = std::make_shared<SessionTab>();
  other->State = SessionState::Connected;
  other->Term = widgets::Terminal::NewDetached({});
  c->Sessions.push_back(other);
  c->ActiveTabIdx = 2;
  sendAICommand(*c, before, "ls", {}, safety::ClassifyCommand("ls"));
  EXPECT_EQ(lastToast(), "当前会话已变更，请重新核对");
  c->ActiveTabIdx = 0;
  EXPECT_FALSE(aiTarget(*c).term);
  c->ActiveTabIdx = 1;
  tab->State = SessionState::Disconnected;
  EXPECT_FALSE(aiTarget(*c).term);
  tab->State = SessionState::Connected;
  // Inner line feeds are kept, with one carriage return at the end.
  sendAICommand(*c, aiTarget(*c), "\n cd /srv\nls \n", {}, safety::ClassifyCommand("cd /srv\nls"));
  ASSERT_TRUE(settle());
  EXPECT_EQ(term->TakeOutput(), "cd /srv\nls\r");
}

TEST_F(GateFixture, ABrokenChainRefusesTheSend) {
  sendAICommand(*c, aiTarget(*c), "uptime", {}, safety::ClassifyCommand("uptime"));
  ASSERT_TRUE(settle());
  EXPECT_EQ(term->TakeOutput(), "uptime\r");
  {
    std::ofstream out(c->AuditLog->Path(), std::ios::app);
    out << "{\"seq\":7,\"forged\":true}\n";
  }
  sendAICommand(*c, aiTarget(*c), "hostname", {}, safety::ClassifyCommand("hostname"));
  ASSERT_TRUE(settle());
  EXPECT_EQ(lastToast(), "审计日志未就绪");
  EXPECT_EQ(term->TakeOutput(), "");

  c->AuditLog.reset();
  sendAICommand(*c, aiTarget(*c), "hostname", {}, safety::ClassifyCommand("hostname"));
  EXPECT_EQ(lastToast(), "审计日志未就绪");
  EXPECT_EQ(term->TakeOutput(), "");
}

TEST_F(GateFixture, InsertFillsTheCommandBarOnly) {
  c->FocusMode = true;
  c->StageMode = 1;
  InsertAICommand(*c, "ls\r-la");
  EXPECT_EQ(c->CommandInput, "");
  EXPECT_TRUE(c->Toasts.empty());
  InsertAICommand(*c, " df -h ");
  EXPECT_EQ(c->CommandInput, " df -h ");
  EXPECT_EQ(c->StageMode, 0);
  EXPECT_FALSE(c->FocusMode);
  EXPECT_EQ(lastToast(), "已填入命令栏");
  EXPECT_EQ(term->TakeOutput(), "");
}

TEST_F(GateFixture, ThePrivacyMaskHidesAddressesFromCommandsButNotFromTheRecord) {
  tab->IsLocal = false;
  tab->ConnCfg.ID = "conn-1";
  tab->ConnCfg.Host = "db01.example.test";
  tab->ConnCfg.Username = "ops";
  c->PrivacyMask = true;
  EXPECT_FALSE(aiCommandVisible(*c, "ssh db01.example.test uptime"));
  EXPECT_FALSE(aiCommandVisible(*c, "ping 192.0.2.7"));
  EXPECT_TRUE(aiCommandVisible(*c, "uptime"));
  sendAICommand(*c, aiTarget(*c), "ping 192.0.2.7", {}, safety::ClassifyCommand("ping 192.0.2.7"));
  EXPECT_EQ(lastToast(), "请检查命令内容");
  sendAICommand(*c, aiTarget(*c), "uptime", {}, safety::ClassifyCommand("uptime"));
  ASSERT_TRUE(settle());
  auto recs = records();
  ASSERT_EQ(recs.size(), 1u);
  EXPECT_EQ(recs[0].Host, "db01.example.test");
  EXPECT_EQ(recs[0].SessionID, "conn-1");
}

}  // namespace
}  // namespace workspace
