/*
 * Checks the forwarding feature from the draft up to the drawn dialog. The draft tests call the
 * checks directly, while the others run a real controller on a store in a temporary directory.
 * Work that ends in a background task reports through the UI queue, so those tests pump the queue
 * until the state changes and only then look at toasts and lists. Refusals are decided before any
 * task starts and are checked straight after the call.
 */
#include "internal/ui/hub/forwards/forwards.h"

#include <sqlite3.h>

#include <cerrno>
#include <cstring>

#include <gtest/gtest.h>

#include "internal/storage/store.h"
#include "internal/ui/workspace/controller.h"
#include "tests/support/headless_ui.h"
#include "tests/support/tempdir.h"
#include "tests/support/ui_pump.h"

namespace workspace {
namespace {

// The directory is declared before the controller and so outlives it: the destructor closes the
// controller first, then the members go in reverse order.
struct Fixture {
  testsupport::TempDir dir{"velmora-forwards"};
  std::shared_ptr<Controller> c;

  Fixture() {
    auto r = NewController(core::Context::Background(), (dir.path() / "data").string());
    // Throws because a fatal gtest assertion cannot be used in a constructor; the test then fails
    // with the error's text.
    if (!r) throw std::runtime_error(r.error().Message());
    c = *r;
    InstallForwardHooks(*c);
  }
  ~Fixture() { c->Close(); }
  // Results posted by tasks take effect only while the queue is pumped, so a test that waits
  // without this would not see them.
  bool pumpUntil(const std::function<bool()>& pred) { return testsupport::PumpUntil(c->UI, pred); }
  core::Connection saveHost(const std::string& name) {
    core::Connection conn;
    conn.Name = name;
    conn.Host = "10.1.0.5";
    conn.Port = 22;
    conn.Username = "ops";
    conn.AuthType = std::string(core::AuthAgent);
    auto r = c->Store->SaveConnection(core::Context::Background(), conn);
    if (!r) throw std::runtime_error(r.error().Message());
    // The host was written straight to the store, so the catalogue is loaded again for the
    // controller to know it.
    c->LoadCatalogNow(core::Context::Background());
    return *r;
  }
  TunnelDraft& draft() { return forwardsState(*c).TunnelModal; }
  // Compares the whole text and looks through all toasts, so neither their order nor older ones
  // matter.
  bool hasToast(ToastKind kind, const std::string& text) const {
    for (const auto& t : c->Toasts)
      if (t.Kind == kind && t.Text == text) return true;
    return false;
  }
};

// The host is the one thing the defaults lack. The ID need not exist, because rule() only checks
// that it is not empty; looking the host up is left to saveTunnelDraft.
TunnelDraft validDraft() {
  TunnelDraft d = newTunnelDraft({});
  d.ConnectionID = "conn_1";
  return d;
}

TEST(TunnelDraft, NewAndEditedDrafts) {
  auto d = newTunnelDraft({});
  EXPECT_TRUE(d.Open);
  EXPECT_EQ(d.Name, "Local-Forward");
  EXPECT_EQ(d.KindIdx, 0);
  EXPECT_EQ(d.BindAddr, "127.0.0.1");
  EXPECT_EQ(d.BindPort, "15432");
  EXPECT_EQ(d.TargetHost, "127.0.0.1");
  EXPECT_EQ(d.TargetPort, "5432");
  EXPECT_FALSE(d.AutoStart || d.Standalone || d.Busy || d.Removing || d.AllowExposed);

  // A stored rule with an empty listen address and both ports 0, to show which of these the draft
  // replaces.
  core::PortForwardRule socks{"tun_1", "conn_1", "socks", "D", "", 0, "", 0, true, true, 5};
  d = newTunnelDraft(socks);
  EXPECT_EQ(d.EditingID, "tun_1");
  EXPECT_EQ(d.KindIdx, 1);
  EXPECT_EQ(d.BindAddr, "127.0.0.1");  // empty bind address
  EXPECT_EQ(d.BindPort, "0");
  EXPECT_EQ(d.TargetPort, "");
  EXPECT_TRUE(d.AutoStart && d.Standalone);
  // Neither value would pass for "L" or "R"; "D" must accept the draft and leave both out of the
  // rule.
  d.TargetHost = "junk host";
  d.TargetPort = "99999";
  auto r = d.rule();
  ASSERT_TRUE(r) << r.error().Message();
  EXPECT_EQ(r->Kind, "D");
  EXPECT_EQ(r->TargetHost, "");
  EXPECT_EQ(r->TargetPort, 0);
  EXPECT_EQ(r->ID, "tun_1");

  socks.Kind = "X";
  // An unknown kind falls back to the first entry, while "R" is found at index 2.
  EXPECT_EQ(newTunnelDraft(socks).KindIdx, 0);
  socks.Kind = "R";
  EXPECT_EQ(newTunnelDraft(socks).KindIdx, 2);

  auto rm = removeTunnelDraft(socks);
  EXPECT_TRUE(rm.Open && rm.Removing);
  EXPECT_EQ(rm.EditingID, "tun_1");
  EXPECT_EQ(rm.Name, "socks");
  // The removal draft does not copy the addresses.
  EXPECT_TRUE(rm.BindAddr.empty());
}

// Each case changes one fresh valid draft and names the message expected first, so swapping two
// checks in rule() can make a case fail.
TEST(TunnelDraft, ChecksInOrder) {
  struct Case {
    const char* what;
    std::function<void(TunnelDraft&)> edit;
    const char* want;  // empty: accepted
  };
  const Case cases[] = {
      {"defaults", [](TunnelDraft&) {}, ""},
      {"blank name", [](TunnelDraft& d) { d.Name = "   "; }, "请输入规则名称"},
      {"kind out of range", [](TunnelDraft& d) { d.KindIdx = 3; }, "请选择转发类型"},
      {"negative kind", [](TunnelDraft& d) { d.KindIdx = -1; }, "请选择转发类型"},
      {"no host before bad addresses",
       [](TunnelDraft& d) {
         // Host, listen address and target would all be refused here; the host's message has to
         // win because it is checked first.
         d.ConnectionID.clear();
         d.BindAddr = "a b";
         d.TargetHost = "/";
       },
       "请选择承载主机"},
      {"blank in listen address", [](TunnelDraft& d) { d.BindAddr = "db host"; }, "请输入有效的监听地址"},
      {"slash in listen address", [](TunnelDraft& d) { d.BindAddr = "a/b"; }, "请输入有效的监听地址"},
      {"empty brackets", [](TunnelDraft& d) { d.BindAddr = "[]"; }, "请输入有效的监听地址"},
      {"empty listen address", [](TunnelDraft& d) { d.BindAddr = ""; }, "请输入有效的监听地址"},
      {"listen port 0", [](TunnelDraft& d) { d.BindPort = "0"; }, ""},
      {"listen port 65535", [](TunnelDraft& d) { d.BindPort = "65535"; }, ""},
      {"listen port with a plus sign", [](TunnelDraft& d) { d.BindPort = "+80"; }, ""},
      {"target port with a plus sign", [](TunnelDraft& d) { d.TargetPort = "+80"; }, "目标端口应为 1–65535"},
      {"listen port 65536", [](TunnelDraft& d) { d.BindPort = "65536"; }, "监听端口应为 0–65535"},
      {"negative listen port", [](TunnelDraft& d) { d.BindPort = "-1"; }, "监听端口应为 0–65535"},
      {"letters", [](TunnelDraft& d) { d.BindPort = "80a"; }, "监听端口应为 0–65535"},
      {"empty listen port", [](TunnelDraft& d) { d.BindPort = " "; }, "监听端口应为 0–65535"},
      {"huge listen port", [](TunnelDraft& d) { d.BindPort = "99999999999999999999"; }, "监听端口应为 0–65535"},
      {"bad target", [](TunnelDraft& d) { d.TargetHost = "x y"; }, "请输入有效的目标地址"},
      {"target port 0", [](TunnelDraft& d) { d.TargetPort = "0"; }, "目标端口应为 1–65535"},
      {"empty target port", [](TunnelDraft& d) { d.TargetPort = ""; }, "目标端口应为 1–65535"},
      {"D skips the target",
       [](TunnelDraft& d) {
         // The same kind of target values are refused in the cases above, where the kind is "L".
         d.KindIdx = 1;
         d.TargetHost = "x y";
         d.TargetPort = "0";
       },
       ""},
      {"unicode host names", [](TunnelDraft& d) { d.TargetHost = "数据库-01.内网_a"; }, ""},
      {"IPv6 with a zone", [](TunnelDraft& d) { d.TargetHost = "fe80::1%eth0"; }, ""},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.what);
    auto d = validDraft();
    k.edit(d);
    auto r = d.rule();
    // An empty expected text means the draft must be accepted.
    if (*k.want == 0) {
      EXPECT_TRUE(r) << r.error().Message();
    } else {
      // Fatal on purpose: reading the error of a rule that was accepted would make no sense.
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().Message(), k.want);
    }
  }
  // What the built rule holds.
  auto d = validDraft();
  // Blanks around name, address and ports are dropped, and the brackets of the IPv6 address go
  // too.
  d.Name = "  db  ";
  d.BindAddr = " [::1] ";
  d.BindPort = " 15432 ";
  d.TargetPort = "  22 ";
  d.KindIdx = 2;
  d.AutoStart = true;
  auto r = d.rule();
  ASSERT_TRUE(r);
  // Compares the whole rule. The ID is empty because the draft is new, and the target host is the
  // untouched default.
  EXPECT_EQ(*r, (core::PortForwardRule{"", "conn_1", "db", "R", "::1", 15432, "127.0.0.1", 22, true, false, 0}));
}

TEST(TunnelDraft, LoopbackListenAddresses) {
  // Covers short and written-out forms such as 127.1 and 0:0:0:0:0:0:0:1, mixed case, blanks, and
  // a name below localhost.
  for (const char* a : {"127.0.0.1", "127.3.4.5", "::1", "[::1]", "localhost", "LocalHost", " 127.0.0.1 ", "", "127.1",
                        "::0001", "0:0:0:0:0:0:0:1", "db.localhost"})
    EXPECT_TRUE(isLoopbackBind(a)) << a;
  for (const char* a : {"0.0.0.0", "::", "192.168.1.10", "db.internal", "127.example.com", "[::]"})
    EXPECT_FALSE(isLoopbackBind(a)) << a;
}

TEST(ForwardRoute, ListenSideTargetAndMask) {
  Fixture f;
  core::PortForwardRule r{"tun_1", "conn_1", "db", "L", "127.0.0.1", 0, "10.1.0.5", 5432, false, false, 0};
  // Without an address from the manager the port reads as automatic, since the rule says 0; once
  // the manager reports 40123, that is shown.
  EXPECT_EQ(forwardRoute(*f.c, "", r), "本机 127.0.0.1:自动端口 → 远端 10.1.0.5:5432");
  EXPECT_EQ(forwardRoute(*f.c, "127.0.0.1:40123", r), "本机 127.0.0.1:40123 → 远端 10.1.0.5:5432");
  r.Kind = "R";
  r.BindPort = 8080;
  // For "R" the two sides change places: the listener is remote and the target local.
  EXPECT_EQ(forwardRoute(*f.c, "", r), "远端 127.0.0.1:8080 → 本机 10.1.0.5:5432");
  r.Kind = "D";
  // The left rule still holds a target and port 8080. Equal texts show that "D" leaves the target
  // out and that the reported address replaces the stored one.
  EXPECT_EQ(forwardRoute(*f.c, "[::1]:1080", r),
            forwardRoute(*f.c, "", {"", "", "", "D", "::1", 1080, "", 0, false, false, 0}));
  f.c->PrivacyMask = true;
  r.Kind = "L";
  const auto masked = forwardRoute(*f.c, "", r);
  // The mask must hide the target but leave the loopback listener readable.
  EXPECT_EQ(masked.find("10.1.0.5"), std::string::npos) << masked;
  EXPECT_NE(masked.find("127.0.0.1:8080"), std::string::npos) << masked;
}

TEST(ForwardRow, StatusTexts) {
  Fixture f;
  core::PortForwardRule r{"tun_1", "conn_1", "db", "L", "127.0.0.1", 15432, "10.1.0.5", 5432, false, false, 0};
  tunnel::ForwardStats s;
  // Default statistics, neither running nor with an error, count as stopped.
  auto st = forwardRowStatus(*f.c, r, s);
  EXPECT_EQ(st.text, "已停止");
  EXPECT_EQ(st.kind, forwardStatus::Stopped);
  // The manager's text keeps the system's sentence; the row says it in the
  // window's words, with the way out, and keeps the raw text as its details.
  s.lastError = "端口 :15432 监听失败：listen tcp 127.0.0.1:15432: bind: " + std::string(std::strerror(EADDRINUSE));
  // The raw text was built with strerror, so the test follows the wording of the system it runs
  // on.
  EXPECT_EQ(forwardRowStatus(*f.c, r, s).text,
            "端口 :15432 监听失败：端口已被占用，本机已有程序在监听这个端口。请换一个端口，或先停止占用它的程序。");
  EXPECT_EQ(forwardRowStatus(*f.c, r, s).detail, s.lastError);
  EXPECT_EQ(forwardRowStatus(*f.c, r, s).kind, forwardStatus::Failed);
  f.c->PrivacyMask = true;
  // Under the mask only the port is left of the failure; the address in the raw text is not shown.
  EXPECT_EQ(forwardRowStatus(*f.c, r, s).text, "转发异常 · :15432");
  f.c->PrivacyMask = false;
  // Three connections, 5 MiB and 100 bytes in total, and 2048 bytes a second: the extra 100 bytes
  // vanish in rounding to 5.0 MiB.
  s = {true, 3, 5 * 1024 * 1024 + 100, 2048, "127.0.0.1:15432", ""};
  EXPECT_EQ(forwardRowStatus(*f.c, r, s).text, "3 连接 · 2.0 KiB/s · 累计 5.0 MiB");
  EXPECT_EQ(forwardRowStatus(*f.c, r, s).kind, forwardStatus::Running);
  // The statistics still say running, yet the transition mark takes precedence.
  f.c->ConnectingTunnels["tun_1"] = true;
  EXPECT_EQ(forwardRowStatus(*f.c, r, s).text, "处理中…");
}

TEST(SaveTunnelDraft, RefusalsKeepTheDialogOpen) {
  Fixture f;
  auto host = f.saveHost("db-host");
  // A failed check.
  f.draft() = newTunnelDraft({});
  f.draft().Name = " ";
  f.draft().ConnectionID = host.ID;
  saveTunnelDraft(*f.c);
  EXPECT_EQ(f.draft().ErrorMsg, "请输入规则名称");
  EXPECT_FALSE(f.draft().Busy);
  // A host deleted meanwhile.
  f.draft() = newTunnelDraft({});
  // Not empty, so rule() accepts it; the refusal comes from the lookup of the host.
  f.draft().ConnectionID = "conn_gone";
  saveTunnelDraft(*f.c);
  EXPECT_EQ(f.draft().ErrorMsg, "请选择有效的承载主机");
  // A listener others can reach needs the user's consent.
  f.draft() = newTunnelDraft({});
  f.draft().ConnectionID = host.ID;
  f.draft().KindIdx = 1;
  // The address itself is valid and AllowExposed is false by default, so only the consent check is
  // left to refuse it.
  f.draft().BindAddr = "0.0.0.0";
  saveTunnelDraft(*f.c);
  EXPECT_EQ(f.draft().ErrorMsg, "监听地址不是本机回环地址，请先确认允许其他设备连接");
  EXPECT_FALSE(f.draft().Busy);
  // A running rule cannot be edited; a starting one not removed either.
  core::PortForwardRule rule{"tun_x", host.ID, "db", "L", "127.0.0.1", 1, "127.0.0.1", 2, false, false, 0};
  // Makes the rule look running without opening a listener.
  forwardsState(*f.c).statsOverride = [](const std::string&) {
    return tunnel::ForwardStats{true, 0, 0, 0, "127.0.0.1:1", ""};
  };
  f.draft() = newTunnelDraft(rule);
  saveTunnelDraft(*f.c);
  EXPECT_EQ(f.draft().ErrorMsg, "请先停止转发");
  // Takes the fake figures away, so that the next refusal can come only from the transition mark.
  forwardsState(*f.c).statsOverride = nullptr;
  f.c->ConnectingTunnels["tun_x"] = true;
  f.draft() = removeTunnelDraft(rule);
  saveTunnelDraft(*f.c);
  EXPECT_EQ(f.draft().ErrorMsg, "请先停止转发");
  auto stored = f.c->Store->ListPortForwards(core::Context::Background());
  ASSERT_TRUE(stored);
  // None of the refused drafts reached the store.
  EXPECT_TRUE(stored->empty());
}

TEST(SaveTunnelDraft, SavesEditsAndRemoves) {
  Fixture f;
  auto host = f.saveHost("db-host");
  f.draft() = newTunnelDraft({});
  f.draft().ConnectionID = host.ID;
  f.draft().KindIdx = 1;
  f.draft().BindAddr = "0.0.0.0";
  f.draft().AllowExposed = true;
  f.draft().Name = " socks ";
  saveTunnelDraft(*f.c);
  // Busy is set before the task starts and cleared only from the UI queue, which has not been
  // pumped yet, so this check does not race with the task.
  EXPECT_TRUE(f.draft().Busy);
  ASSERT_TRUE(f.pumpUntil([&] { return !f.draft().Busy; }));
  EXPECT_FALSE(f.draft().Open) << f.draft().ErrorMsg;
  EXPECT_TRUE(f.hasToast(ToastKind::Success, "已保存转发：socks"));
  ASSERT_EQ(f.c->ForwardRules.size(), 1u);
  const auto saved = f.c->ForwardRules.front();
  // The draft had no ID; the saved rule comes back with one.
  EXPECT_TRUE(saved.ID.starts_with("tun_"));
  EXPECT_EQ(saved.Kind, "D");
  EXPECT_EQ(saved.BindAddr, "0.0.0.0");
  // The draft still held the default target port 5432, which "D" drops.
  EXPECT_EQ(saved.TargetPort, 0);

  // The removal is a question answered from the keyboard: Enter answers
  // "取消" until Tab moves the focus to "删除规则".
  testsupport::HeadlessUI ui;
  const auto pal = f.c->workspacePalette(true);
  auto draw = [&](Frame& fr) { renderNewTunnelModal(*f.c, fr, pal); };
  f.draft() = removeTunnelDraft(saved);
  ui.Frames(2, draw);
  ASSERT_NE(ui.registry.Find("tun-cancel"), nullptr);
  EXPECT_TRUE(ui.registry.Find("tun-cancel")->Focused);
  // Closes the dialog without starting a task, so the rule must still be listed.
  ui.Press(ImGuiKey_Enter, draw);
  EXPECT_FALSE(f.draft().Open);
  EXPECT_FALSE(f.draft().Busy);
  EXPECT_EQ(f.c->ForwardRules.size(), 1u);
  f.draft() = removeTunnelDraft(saved);
  ui.Frames(2, draw);
  ui.Press(ImGuiKey_Tab, draw);
  ui.Frame(draw);
  EXPECT_TRUE(ui.registry.Find("tun-save")->Focused);
  ui.Press(ImGuiKey_Enter, draw);
  // This wait would also end at once if Enter had started nothing; the checks below show that the
  // removal really ran.
  ASSERT_TRUE(f.pumpUntil([&] { return !f.draft().Busy; }));
  EXPECT_FALSE(f.draft().Open);
  EXPECT_TRUE(f.hasToast(ToastKind::Success, "已删除转发：socks"));
  EXPECT_TRUE(f.c->ForwardRules.empty());
}

TEST(ForwardRuntime, RuleWithoutItsHost) {
  Fixture f;
  core::PortForwardRule rule{"tun_x", "conn_gone", "db", "L", "127.0.0.1", 1, "127.0.0.1", 2, false, false, 0};
  ToggleTunnelRule(*f.c, rule);
  // The refusal comes before any task, so the toast is there without pumping and no transition
  // mark is left behind.
  ASSERT_EQ(f.c->Toasts.size(), 1u);
  EXPECT_EQ(f.c->Toasts.front().Kind, ToastKind::Error);
  EXPECT_EQ(f.c->Toasts.front().Text, "请选择有效的承载主机");
  EXPECT_TRUE(f.c->ConnectingTunnels.empty());
  EXPECT_FALSE(f.c->Hooks.ruleRunning("tun_x"));
}

TEST(ProxyRow, DeleteReportsTheOutcome) {
  Fixture f;
  core::ProxyConfig p;
  p.Name = "corp";
  p.Protocol = "socks5";
  p.Host = "127.0.0.1";
  p.Port = 1080;
  auto saved = f.c->Store->SaveProxy(core::Context::Background(), p);
  ASSERT_TRUE(saved);
  f.c->LoadCatalogNow(core::Context::Background());
  ASSERT_EQ(f.c->Proxies.size(), 1u);
  deleteProxyFromRow(*f.c, *saved);
  ASSERT_TRUE(f.pumpUntil([&] { return f.c->Proxies.empty(); }));
  // A deleted proxy is reported as information, where a removed rule gives a success toast.
  EXPECT_TRUE(f.hasToast(ToastKind::Info, "已删除代理：corp"));
  // A store that refuses: the failure is reported, not a success.
  sqlite3* db = nullptr;
  ASSERT_EQ(sqlite3_open(f.c->Store->Path().c_str(), &db), SQLITE_OK);
  // Dropping the table through a second connection makes the controller's own store fail on its
  // next delete.
  ASSERT_EQ(sqlite3_exec(db, "DROP TABLE proxies", nullptr, nullptr, nullptr), SQLITE_OK) << sqlite3_errmsg(db);
  sqlite3_close(db);
  deleteProxyFromRow(*f.c, *saved);
  // The toast of the first deletion may still be in front, so the wait looks at the kind and not
  // at the count.
  ASSERT_TRUE(f.pumpUntil([&] { return f.c->Toasts.front().Kind == ToastKind::Error; }));
  EXPECT_TRUE(f.c->Toasts.front().Text.starts_with("删除代理失败：")) << f.c->Toasts.front().Text;
}

}  // namespace
}  // namespace workspace
