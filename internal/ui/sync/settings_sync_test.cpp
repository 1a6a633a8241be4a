#include "internal/ui/sync/settings_sync.h"

#include <cstdlib>
#include <ctime>

#include <gtest/gtest.h>

#include "internal/ui/kit/primitives.h"
#include "internal/ui/theme/palette.h"
#include "tests/support/headless_ui.h"

namespace workspace {
namespace {

const std::string kDot = "\xE2\x80\xA2";
std::string dots(int n) {
  std::string s;
  for (int i = 0; i < n; i++) s += kDot;
  return s;
}

TEST(SyncTexts, DisplayTextMasksAddressesAndAccounts) {
  struct Case {
    std::string in;
    bool mask;
    std::string want;
  };
  const std::vector<Case> cases = {
      {"同步完成 api.example.com 198.51.100.7", false, "同步完成 api.example.com 198.51.100.7"},
      {"\x1b[31m上传失败\x1b[0m", false, "上传失败"},
      {"GET https://ops:hunter2@192.0.2.10:8443/api/v1?x=1 HTTP 500", true,
       "GET https://192." + dots(1) + "." + dots(1) + ".10:8443 HTTP 500"},
      {"打开 https://sync.example.com/console", true, "打开 https://" + dots(3)},
      {"账号 oncall@example.test 已登录", true, "账号 " + dots(6) + "@" + dots(3) + " 已登录"},
      {"host=db01:5432 拒绝连接", true, "host=" + dots(3) + ":5432 拒绝连接"},
      {"主机地址：198.51.100.7", true, "主机地址：198." + dots(2) + "." + dots(3) + ".7"},
      {"连接 api.example.com 超时", true, "连接 " + dots(3) + " 超时"},
      {"对端 203.0.113.9 无响应", true, "对端 203." + dots(1) + "." + dots(3) + ".9 无响应"},
      {"同步完成", true, "同步完成"},
  };
  for (const auto& c : cases) EXPECT_EQ(syncDisplayText(c.in, c.mask), c.want) << c.in;
  EXPECT_EQ(syncMaskedAccount("  ops@192.0.2.1 "), dots(3) + "@192." + dots(1) + "." + dots(1) + ".1");
  EXPECT_EQ(syncMaskedAccount("no-at-sign"), dots(3));
  EXPECT_EQ(syncMaskedHost("localhost"), dots(3));
}

TEST(SyncTexts, DateIsLocalMonthDayHourMinute) {
  const char* old = std::getenv("TZ");
  std::string saved = old ? old : "";
  setenv("TZ", "UTC", 1);
  tzset();
  EXPECT_EQ(syncDate(0), "");
  EXPECT_EQ(syncDate(1783069620000), "07-03 09:07");  // 2026-07-03 09:07 UTC
  if (old)
    setenv("TZ", saved.c_str(), 1);
  else
    unsetenv("TZ");
  tzset();
}

TEST(SyncTexts, ConflictSummaries) {
  struct Case {
    std::string type, json;
    std::string label, host, summary;
  };
  const std::vector<Case> cases = {
      {"connection",
       R"({"deleted":false,"payload":{"name":"DB.example.test","host":"db.example.test","port":22,"username":"ops","auth_type":"key"},"updated_at_ms":0})",
       "DB.example.test", "db.example.test", "主机：DB.example.test\n主机地址：ops@db.example.test:22\n认证：key"},
      {"connection", R"({"payload":{"name":"跳板","host":"2001:db8::1","port":2222,"auth_type":"agent"}})", "跳板",
       "2001:db8::1", "主机地址：[2001:db8::1]:2222\n认证：agent"},
      {"port_forward",
       R"({"payload":{"name":"转发 127.0.0.1","kind":"local","bind_addr":"127.0.0.1","bind_port":0,"target_host":"db","target_port":5432}})",
       "转发 127.0.0.1", "127.0.0.1", "local  ·  监听地址：127.0.0.1\n主机地址：db:5432"},
      {"snippet", R"({"payload":{"title":"日志","template":"journalctl -n 5"}})", "日志", "", "日志\njournalctl -n 5"},
      {"secret", R"({"payload":{"kind":"password"}})", "", "", "凭据类型：password"},
      {"proxy", R"({"deleted":true,"updated_at_ms":5})", "", "", "已删除"},
      {"connection", "not json", "", "", ""},
  };
  for (const auto& c : cases) {
    auto v = syncConflictVersion(c.type, c.json);
    EXPECT_EQ(v.label, c.label) << c.json;
    EXPECT_EQ(v.host, c.host) << c.json;
    EXPECT_EQ(v.summary, c.summary) << c.json;
  }
  // The label falls back to the cloud version, then to the type label.
  storage::SyncConflict k{"cf", "snippet", "s1", "broken", R"({"payload":{"title":"远端"}})", 7, 0};
  auto item = syncConflictPreview(k);
  EXPECT_EQ(item.EntityLabel, "远端");
  EXPECT_EQ(item.LocalSummary, "");
  EXPECT_EQ(item.RemoteRev, 7);
  k.RemoteJSON = "broken";
  EXPECT_EQ(syncConflictPreview(k).EntityLabel, "命令片段");
  // Under the mask a forward named after its listening address is hidden.
  SyncConflictViewItem fwd;
  fwd.EntityLabel = "转发 192.0.2.5";
  fwd.labelHost = "192.0.2.5";
  EXPECT_EQ(syncConflictLabel(fwd, true), dots(3));
  EXPECT_EQ(syncConflictLabel(fwd, false), "转发 192.0.2.5");
  EXPECT_EQ(syncVersionFooter("12-06 18:27", 42, false), "12-06 18:27 · 版本 42");
  EXPECT_EQ(syncVersionFooter("", 3, false), "版本 3");
  EXPECT_EQ(syncVersionFooter("12-06 18:27", 0, false), "12-06 18:27");
}

TEST(SyncSettingsState, SecretInputRules) {
  SyncPageState s;
  EXPECT_EQ(s.secretKey("recovery-input"), "sync-recovery-input-0");
  s.S3SecretInput = "s3cr3t";
  // Nothing of a taken secret stays in the field's buffer (a short one is
  // kept inside the string itself).
  const char* buffer = s.S3SecretInput.data();
  const std::size_t room = s.S3SecretInput.capacity();
  EXPECT_EQ(s.takeSecret(s.S3SecretInput), "s3cr3t");
  EXPECT_TRUE(s.S3SecretInput.empty());
  ASSERT_EQ(s.S3SecretInput.data(), buffer);
  EXPECT_EQ(std::string_view(buffer, room), std::string(room, '\0'));
  EXPECT_EQ(s.secretKey("s3-secret"), "sync-s3-secret-1");
  s.clearSyncDrafts();  // nothing typed: no change
  EXPECT_EQ(s.secretEdit, 1u);
  s.PassphraseInput = "pass";
  s.RecoveryInput = "VELM";
  s.EmailInput = "a@b.test";
  s.GeneratedRecoveryKey = "VELM-KEY";
  s.clearSyncDrafts();
  EXPECT_EQ(s.secretEdit, 2u);
  EXPECT_TRUE(s.PassphraseInput.empty() && s.RecoveryInput.empty());
  EXPECT_EQ(s.EmailInput, "a@b.test");
  EXPECT_EQ(s.GeneratedRecoveryKey, "VELM-KEY");
}

TEST(SyncSettingsState, DerivedFlagsAndTexts) {
  SyncPageState s;
  s.Backend = "ftp";
  auto fl = syncDerivedFlags(s);
  EXPECT_EQ(fl.backend, "off");
  EXPECT_EQ(fl.pill, 0);
  s.Backend = "webdav";
  s.WebDAVURL = "https://dav.example.test";  // typed, not saved
  EXPECT_TRUE(syncDerivedFlags(s).configured);
  s.Backend = "s3";
  s.S3Bucket = "b";
  EXPECT_FALSE(syncDerivedFlags(s).configured);
  s.S3HasSecret = true;
  s.EnvelopeInitialized = s.SyncUnlocked = true;
  EXPECT_TRUE(syncDerivedFlags(s).ready);
  s.Syncing = true;
  EXPECT_FALSE(syncDerivedFlags(s).ready);

  // The status line never shows a typed secret or the new recovery key.
  s.StatusText = "上传失败：Zq9secret 与 VELM-AAAA-BBBB 不符";
  s.S3SecretInput = "Zq9secret";
  s.GeneratedRecoveryKey = "VELM-AAAA-BBBB";
  EXPECT_EQ(syncFeedbackText(s, false), "上传失败：[REDACTED] 与 [REDACTED] 不符");
  EXPECT_EQ(s.StatusText, "上传失败：Zq9secret 与 VELM-AAAA-BBBB 不符");
  s.StatusText.clear();
  EXPECT_EQ(syncFeedbackText(s, false), "");

  SyncPageState a;
  EXPECT_EQ(syncActivitySummary(a, false), "");
  a.PendingChanges = 3;
  a.ServerRev = 12;
  a.LastSyncText = "12-06 18:29";
  EXPECT_EQ(syncActivitySummary(a, false), "已排队 3 项 · 云端版本 12 · 上次同步 12-06 18:29");

  a.S3Region = "us-east-1";
  EXPECT_FALSE(syncInputMasked("sync-s3-region", a, true));
  a.S3Region = "10.0.0.1";
  EXPECT_TRUE(syncInputMasked("sync-s3-region", a, true));
  EXPECT_TRUE(syncInputMasked("sync-webdav-user", a, true));
  EXPECT_FALSE(syncInputMasked("sync-webdav-user", a, false));
}

// ---- the page ----

struct PageFixture {
  testsupport::HeadlessUI ui{1000, 1400};
  SyncPageState s;
  SyncSettingsCallbacks cb;
  theme::Palette pal = theme::DarkPalette();
  std::vector<std::string> calls;
  testsupport::HeadlessUI::DrawFn draw = [this](Frame& f) {
    RenderSyncSettingsPage(f, &s, pal, cb, ImVec2(10, 10), 560);
  };
  PageFixture() {
    cb.OnSetBackend = [this](const std::string& b) { calls.push_back("backend " + b); };
    cb.OnSaveS3 = [this](const std::string& e, const std::string& r, const std::string& b, const std::string& pr,
                         const std::string& a, const std::string& sec, bool ps) {
      calls.push_back("s3 " + e + "|" + r + "|" + b + "|" + pr + "|" + a + "|" + sec + "|" + (ps ? "1" : "0"));
    };
    cb.OnRevokeDevice = [this](const std::string& id) { calls.push_back("revoke " + id); };
    cb.OnDismissRecoveryKey = [this] { calls.push_back("dismiss"); };
    cb.OnDetach = [this] { calls.push_back("detach"); };
    cb.OnSyncNow = [this] { calls.push_back("sync"); };
  }
  const ElementRecord* el(std::string_view key) { return ui.registry.Find(key); }
};

TEST(SyncSettingsPage, BackendPills) {
  PageFixture t;
  t.ui.Frame(t.draw);
  ASSERT_TRUE(t.ui.Click("sync-backend-0", t.draw));  // the selected one
  EXPECT_TRUE(t.calls.empty());
  t.s.Syncing = true;
  t.ui.Frame(t.draw);
  t.ui.Click("sync-backend-2", t.draw);
  EXPECT_TRUE(t.calls.empty());
  t.s.Syncing = false;
  t.ui.Frame(t.draw);
  ASSERT_TRUE(t.ui.Click("sync-backend-3", t.draw));
  EXPECT_EQ(t.calls, std::vector<std::string>{"backend webdav"});
  // "off": no key section; the detach button only while associated.
  EXPECT_EQ(t.el("sync-now"), nullptr);
  EXPECT_EQ(t.el("sync-detach"), nullptr);
  t.s.Associated = true;
  t.ui.Frame(t.draw);
  EXPECT_NE(t.el("sync-detach"), nullptr);
}

TEST(SyncSettingsPage, RecoveryKeyCardAloneUntilAcknowledged) {
  PageFixture t;
  t.s.Backend = "dodiruvaz";
  t.s.SignedIn = true;
  t.s.EnvelopeInitialized = true;
  t.s.StatusText = "端到端加密已启用";
  t.s.GeneratedRecoveryKey = "VELM-AAAA-BBBB-CCCC";
  t.ui.Frame(t.draw);
  EXPECT_NE(t.el("sync-copy-recovery"), nullptr);
  for (const char* gone : {"sync-now", "sync-console", "sync-setup", "sync-auto"})
    EXPECT_EQ(t.el(gone), nullptr) << gone;
  EXPECT_TRUE(t.el("sync-backend-1")->Disabled);
  ASSERT_TRUE(t.el("sync-recovery-done")->Disabled);
  t.ui.Click("sync-recovery-done", t.draw);
  EXPECT_EQ(t.s.GeneratedRecoveryKey, "VELM-AAAA-BBBB-CCCC");
  ASSERT_TRUE(t.ui.Click("sync-copy-recovery", t.draw));  // no clipboard handler
  EXPECT_EQ(t.s.recoveryCopyNote, "复制失败，请重试");
  ASSERT_TRUE(t.ui.Click("sync-recovery-ack", t.draw));
  EXPECT_TRUE(t.s.RecoverySavedAck);
  ASSERT_TRUE(t.ui.Click("sync-recovery-done", t.draw));
  EXPECT_TRUE(t.s.GeneratedRecoveryKey.empty());
  EXPECT_FALSE(t.s.RecoverySavedAck);
  EXPECT_TRUE(t.s.recoveryCopyNote.empty());
  EXPECT_EQ(t.calls, std::vector<std::string>{"dismiss"});
  t.ui.Frame(t.draw);
  EXPECT_NE(t.el("sync-now"), nullptr);
}

TEST(SyncSettingsPage, S3SaveTakesTheSecret) {
  PageFixture t;
  t.s.Backend = "s3";
  t.ui.Frame(t.draw);
  EXPECT_NE(t.el("sync-s3-secret-0"), nullptr);
  EXPECT_TRUE(t.el("sync-save-s3")->Disabled);  // blank bucket
  t.s.S3Bucket = "  backups ";
  t.s.S3Region = " auto ";
  t.s.S3SecretInput = " k3y ";
  t.ui.Frame(t.draw);
  ASSERT_TRUE(t.ui.Click("sync-save-s3", t.draw));
  EXPECT_EQ(t.calls, std::vector<std::string>{"s3 |auto|backups||| k3y |0"});
  EXPECT_TRUE(t.s.S3SecretInput.empty());
  t.ui.Frame(t.draw);
  EXPECT_NE(t.el("sync-s3-secret-1"), nullptr);
  // An endpoint with a query is refused.
  t.s.S3Endpoint = "https://s3.example.test/?x";
  t.ui.Frame(t.draw);
  EXPECT_TRUE(t.el("sync-save-s3")->Disabled);
  // Without a stored secret the key section stays disabled.
  EXPECT_TRUE(t.el("sync-setup")->Disabled);
}

TEST(SyncSettingsPage, DevicesAndSyncButtons) {
  PageFixture t;
  t.s.Backend = "dodiruvaz";
  t.s.SignedIn = true;
  t.s.EnvelopeInitialized = true;
  t.s.DeviceName = "本机";
  t.s.ConflictCount = 2;
  t.s.Devices = {{"d1", "", "Linux", "12-06 18:29", true}, {"d2", "", "macOS", "", false}};
  t.ui.Frame(t.draw);
  EXPECT_NE(t.el("sync-unlock-passphrase"), nullptr);
  EXPECT_EQ(t.el("0:d1")->Text, "本机\nLinux · 12-06 18:29");
  EXPECT_EQ(t.el("1:d2")->Text, "未命名设备\nmacOS");
  EXPECT_TRUE(t.el("sync-now")->Disabled);             // locked
  EXPECT_TRUE(t.el("sync-open-conflicts")->Disabled);  // no handler
  ASSERT_TRUE(t.ui.Click("revoke", t.draw));
  EXPECT_EQ(t.calls, std::vector<std::string>{"revoke d2"});
  t.s.SyncUnlocked = true;
  t.ui.Frame(t.draw);
  ASSERT_FALSE(t.el("sync-now")->Disabled);
  t.s.Syncing = true;
  t.ui.Frame(t.draw);
  EXPECT_TRUE(t.el("revoke")->Disabled);
}

// ---- the conflict dialog ----

TEST(SyncConflictDialog, DecisionsAndClosing) {
  testsupport::HeadlessUI ui(1000, 800);
  SyncConflictModalState st;
  st.Open = true;
  st.Items = {{"c1", "connection", "生产", "a", "b", "12-06 18:24", "", 42, "", ""},
              {"c2", "snippet", "日志", "", "已删除", "", "", 0, "", ""}};
  std::vector<std::string> resolved;
  int closed = 0;
  SyncConflictCallbacks cb;
  cb.Palette = theme::DarkPalette();
  cb.OnResolve = [&](const std::string& id, velsync::ConflictResolution choice) {
    resolved.push_back(id + (choice == velsync::ConflictResolution::UseRemote ? " use_remote" : " other"));
  };
  cb.OnClose = [&] { closed++; };
  auto draw = [&](Frame& f) {
    beginModalLayer();
    RenderSyncConflictModal(f, &st, cb);
    endModalLayer();
  };
  ui.Frames(4, draw);                         // the dialog settles on its content's height
  ASSERT_TRUE(ui.Click("use_remote", draw));  // the last card's
  EXPECT_EQ(resolved, std::vector<std::string>{"c2 use_remote"});
  st.BusyID = "c1";
  ui.Frame(draw);
  EXPECT_TRUE(ui.registry.Find("keep_both")->Disabled);
  int spinners = 0;
  for (const auto& e : ui.registry.Elements) spinners += e.Key == "resolving";
  EXPECT_EQ(spinners, 1);
  ASSERT_TRUE(ui.Click("sync-conflict-close", draw));
  EXPECT_FALSE(st.Open);
  EXPECT_EQ(closed, 1);
  st = {};
  st.Open = true;
  cb.OnResolve = nullptr;
  st.Items = {{"c3", "proxy", "p", "", "", "", "", 0, "", ""}};
  ui.Frame(draw);
  EXPECT_TRUE(ui.registry.Find("keep_local")->Disabled);
}

}  // namespace
}  // namespace workspace
