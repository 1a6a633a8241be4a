// The desktop's sync side through the Controller against real peers: the S3
// test server, the cloud sync test service, and a second velmora process
// that hands a sign-in callback over the single-instance socket.
#include <gtest/gtest.h>
#include <httplib.h>
#include <sys/stat.h>

#include <atomic>
#include <future>

#include <nlohmann/json.hpp>

#include "internal/platform/single_instance.h"
#include "internal/platform/urlscheme.h"
#include "internal/ui/sync/sync.h"
#include "tests/support/cloud_service.h"
#include "tests/support/controller_fixture.h"
#include "tests/support/peers.h"
#include "tests/support/sync_peers.h"

namespace workspace {
namespace {

using namespace testsupport;
namespace fs = std::filesystem;

std::string velmoraBinary() {
  const char* d = std::getenv("VELMORA_BINARY_DIR");
  return std::string(d ? d : "build") + "/cmd/velmora/velmora";
}

struct Device {
  TempDir dir{"velmora-sync-desk"};
  PostQueue posts;
  std::shared_ptr<Controller> c;
  Device() {
    c = NewTestController(dir, &posts);
    InstallSync(*c);
  }
  ~Device() {
    if (c) c->Close();
  }
  SyncSide& s() { return syncSide(*c); }
  // Pumps the UI queue until no sync job runs.
  bool settle() {
    return PumpUntil(c->UI, [&] { return !s().syncJobCancel; });
  }
  bool hasSnippet(const std::string& title) {
    for (const auto& sn : c->Snippets)
      if (sn.Title == title) return true;
    return false;
  }
  void addSnippet(const std::string& title) {
    core::Snippet sn;
    sn.Title = title;
    sn.Template = "echo " + title;
    ASSERT_TRUE(c->Store->SaveSnippet(core::Context::Background(), sn));
  }
};

void saveS3(Device& d, const S3TestPeer& s3, const std::string& secret) {
  const auto& o = s3.options();
  SaveS3SyncConfigAsync(*d.c, s3.endpoint() + "/", o.region, o.bucket, "/team/", o.accessKey, secret, true);
  ASSERT_TRUE(d.settle());
}

// Sets `d` up with a new key on its installed remote, acknowledged and
// dismissed, and waits until it is unlocked.
void setUpKey(Device& d, const std::string& passphrase) {
  SetupSyncPassphraseAsync(*d.c, passphrase);
  ASSERT_TRUE(d.settle());
  ASSERT_FALSE(d.s().SyncSettings.GeneratedRecoveryKey.empty()) << d.s().SyncSettings.StatusText;
  d.s().SyncSettings.RecoverySavedAck = true;
  DismissGeneratedRecoveryKey(*d.c);
  ASSERT_TRUE(d.settle());
  RefreshSyncStateAsync(*d.c);
  ASSERT_TRUE(d.settle());
  ASSERT_TRUE(d.s().SyncSettings.SyncUnlocked) << d.s().SyncSettings.StatusText;
}

void unlock(Device& d, const std::string& passphrase) {
  UnlockSyncPassphraseAsync(*d.c, passphrase);
  ASSERT_TRUE(d.settle());
}

void syncOK(Device& d) {
  SyncNowAsync(*d.c);
  ASSERT_TRUE(d.settle());
  ASSERT_FALSE(d.s().SyncSettings.StatusIsError) << d.s().SyncSettings.StatusText;
}

// `a` sets the bucket up, `b` joins it; both synced.
void pairOverS3(Device& a, Device& b, const S3TestPeer& s3) {
  saveS3(a, s3, s3.options().secretKey);
  setUpKey(a, "first key of the pair");
  saveS3(b, s3, s3.options().secretKey);
  unlock(b, "first key of the pair");
  ASSERT_TRUE(b.s().SyncSettings.SyncUnlocked) << b.s().SyncSettings.StatusText;
  syncOK(a);
  syncOK(b);
}

core::Snippet snippetNamed(Device& d, const std::string& title) {
  auto list = d.c->Store->ListSnippets(core::Context::Background());
  EXPECT_TRUE(list);
  for (const auto& sn : *list)
    if (sn.Title == title) return sn;
  ADD_FAILURE() << "no snippet " << title;
  return {};
}

core::Connection hostNamed(const std::vector<core::Connection>& hosts, const std::string& id) {
  for (const auto& h : hosts)
    if (h.ID == id) return h;
  return {};
}

TEST(SyncDesktop, TwoDevicesOverS3) {
  S3TestPeer s3;
  Device a, b;
  EXPECT_EQ(a.s().syncCfg.Backend, "off");
  EXPECT_FALSE(a.s().syncRemote);

  // No secret at all: refused before any job.
  SaveS3SyncConfigAsync(*a.c, s3.endpoint(), "us-east-1", "velmora-sync", "", "AKIA", "", true);
  EXPECT_EQ(a.s().SyncSettings.StatusText, "请输入 S3 Secret Access Key");
  EXPECT_FALSE(a.s().syncJobCancel);

  saveS3(a, s3, s3.options().secretKey);
  ASSERT_TRUE(a.s().syncRemote) << a.s().SyncSettings.StatusText;
  EXPECT_EQ(a.s().syncCfg.S3.Endpoint, s3.endpoint());
  EXPECT_EQ(a.s().syncCfg.S3.Prefix, "team");
  EXPECT_TRUE(a.s().SyncSettings.S3HasSecret);
  EXPECT_FALSE(a.s().syncCfg.DeviceID.empty());

  // A manual sync before the key exists asks for it.
  SyncNowAsync(*a.c);
  EXPECT_EQ(a.s().SyncSettings.StatusText, "请用同步口令或恢复密钥解锁");
  EXPECT_EQ(a.c->SettingsPage, SettingsPageKey::Sync);

  SetupSyncPassphraseAsync(*a.c, "correct horse battery staple");
  ASSERT_TRUE(a.settle());
  ASSERT_FALSE(a.s().SyncSettings.GeneratedRecoveryKey.empty()) << a.s().SyncSettings.StatusText;
  EXPECT_TRUE(a.s().SyncSettings.EnvelopeInitialized);
  // Not dismissed until acknowledged; engine actions wait meanwhile.
  DismissGeneratedRecoveryKey(*a.c);
  EXPECT_FALSE(a.s().SyncSettings.GeneratedRecoveryKey.empty());
  a.s().SyncSettings.RecoverySavedAck = true;
  DismissGeneratedRecoveryKey(*a.c);
  EXPECT_TRUE(a.s().SyncSettings.GeneratedRecoveryKey.empty());
  ASSERT_TRUE(a.settle());
  RefreshSyncStateAsync(*a.c);
  ASSERT_TRUE(a.settle());
  ASSERT_TRUE(a.s().SyncSettings.SyncUnlocked) << a.s().SyncSettings.StatusText;

  a.addSnippet("deploy-notes");
  SyncNowAsync(*a.c);
  // One job at a time: a second start is refused silently, a refresh waits.
  const auto toasts = a.c->Toasts.size();
  SyncNowAsync(*a.c);
  EXPECT_EQ(a.c->Toasts.size(), toasts);
  RefreshSyncStateAsync(*a.c);
  EXPECT_TRUE(a.s().syncRefreshNeeded);
  ASSERT_TRUE(a.settle());
  ASSERT_TRUE(a.settle());
  EXPECT_FALSE(a.s().SyncSettings.StatusIsError) << a.s().SyncSettings.StatusText;
  EXPECT_TRUE(a.s().SyncSettings.Associated);
  EXPECT_EQ(a.s().SyncSettings.PendingChanges, 0);
  EXPECT_GT(a.s().SyncSettings.ServerRev, 0);

  // The second device binds to the same bucket, unlocks and pulls.
  saveS3(b, s3, s3.options().secretKey);
  EXPECT_TRUE(b.s().SyncSettings.EnvelopeInitialized);
  EXPECT_FALSE(b.s().SyncSettings.SyncUnlocked);
  UnlockSyncPassphraseAsync(*b.c, "wrong passphrase");
  ASSERT_TRUE(b.settle());
  EXPECT_FALSE(b.s().SyncSettings.SyncUnlocked);
  EXPECT_TRUE(b.s().SyncSettings.StatusIsError);
  UnlockSyncPassphraseAsync(*b.c, "correct horse battery staple");
  ASSERT_TRUE(b.settle());
  ASSERT_TRUE(b.s().SyncSettings.SyncUnlocked) << b.s().SyncSettings.StatusText;
  SyncNowAsync(*b.c);
  ASSERT_TRUE(b.settle());
  EXPECT_TRUE(b.hasSnippet("deploy-notes")) << b.s().SyncSettings.StatusText;

  // Bound to S3: another backend is refused until detached; "off" is fine.
  SetSyncBackend(*b.c, "webdav");
  EXPECT_EQ(b.s().SyncSettings.StatusText, "同步目标已变更，请先解除原同步关联");
  EXPECT_TRUE(b.s().SyncSettings.needsDetach);
  // Another bucket is another destination.
  SaveS3SyncConfigAsync(*b.c, s3.endpoint(), "us-east-1", "other-bucket", "team", s3.options().accessKey, "x", true);
  EXPECT_EQ(b.s().SyncSettings.StatusText, "同步目标已变更，请先解除原同步关联");

  // Detaching keeps the records and unbinds the tracking.
  requestDetachSync(*b.c);
  ASSERT_TRUE(b.c->PendingCloseGuard);
  b.c->PendingCloseGuard->OnConfirm();
  ASSERT_TRUE(b.settle());
  EXPECT_FALSE(b.s().SyncSettings.Associated) << b.s().SyncSettings.StatusText;
  EXPECT_TRUE(b.hasSnippet("deploy-notes"));

  // A lock while a job runs ends it silently and removes the remote.
  a.c->Toasts.clear();
  SyncNowAsync(*a.c);
  ASSERT_TRUE(a.s().syncJobCancel);
  a.c->Vault->Lock();
  syncVaultLocked(*a.c);
  ASSERT_TRUE(a.settle());
  EXPECT_FALSE(a.s().syncRemote);
  EXPECT_FALSE(a.s().SyncSettings.SyncUnlocked);
  for (const auto& t : a.c->Toasts) EXPECT_NE(t.Kind, ToastKind::Error) << t.Text;
}

// The sign-in page of the test service answers with a redirect to the
// program's URL scheme; the opener follows it as a browser would, up to the
// scheme URL, which it keeps.
struct FakeBrowser {
  std::mutex mu;
  std::string callback;
  int opened = 0;
  core::Status Open(const CloudTestService& svc, const std::string& url) {
    const std::string base = svc.url();
    if (!url.starts_with(base)) return core::Fail("unexpected URL " + url);
    httplib::Client cl("127.0.0.1", svc.port());
    auto res = cl.Get(url.substr(base.size()));
    if (!res || res->status != 302) return core::Fail("sign-in page failed");
    std::lock_guard lock(mu);
    callback = res->get_header_value("Location");
    opened++;
    return core::Ok();
  }
  std::string take() {
    std::lock_guard lock(mu);
    return std::exchange(callback, "");
  }
};

void registerAccount(const CloudTestService& svc, const std::string& email, const std::string& password) {
  auto p = velsync::DodiRuvazProvider::New(svc.url(), nullptr);
  ASSERT_TRUE(p);
  ASSERT_TRUE((*p)->Register(core::Context::Background(), email, password, "Ana", "setup", velsync::kCloudOSName));
}

void startBrowserLogin(Device& d, FakeBrowser& browser) {
  const int before = [&] {
    std::lock_guard lock(browser.mu);
    return browser.opened;
  }();
  StartDodiRuvazBrowserLogin(*d.c);
  ASSERT_TRUE(PumpUntil(d.c->UI, [&] {
    std::lock_guard lock(browser.mu);
    return browser.opened > before && !d.s().syncJobCancel && !d.s().pendingPKCE.state.empty();
  })) << d.s().SyncSettings.StatusText;
}

TEST(SyncDesktop, BrowserSignInThroughSecondProcess) {
  ASSERT_TRUE(fs::exists(velmoraBinary())) << velmoraBinary();
  CloudTestService svc;
  registerAccount(svc, "ana@example.com", "pw-ana");
  svc.AgreeAs("ana@example.com");
  Device a;
  FakeBrowser browser;
  a.s().openBrowser = [&](const std::string& url) { return browser.Open(svc, url); };
  auto clock = std::make_shared<std::atomic<std::int64_t>>(0);
  a.s().now = [clock] { return std::chrono::system_clock::now() + std::chrono::seconds(clock->load()); };
  a.s().SyncSettings.ServerURL = svc.url() + "/api/v1/";

  // A pending sign-in expires after 10 minutes.
  startBrowserLogin(a, browser);
  std::string late = browser.take();
  ASSERT_TRUE(late.starts_with("velmora://auth/callback?")) << late;
  clock->store(10 * 60 + 1);
  HandleDeepLinkURL(*a.c, late);
  ASSERT_TRUE(PumpUntil(a.c->UI, [&] { return a.s().pendingPKCE.state.empty(); }));
  EXPECT_EQ(a.s().SyncSettings.StatusText, "浏览器授权已过期，请重新登录");
  clock->store(0);

  // Callbacks that are not exactly one state and one code are ignored.
  startBrowserLogin(a, browser);
  std::string good = browser.take();
  const std::string state = a.s().pendingPKCE.state;
  for (const std::string& bad : {"velmora://auth/callback?state=" + state + "&state=x&code=abc",
                                 "velmora://auth/callback?state=" + state + "&code=",
                                 "velmora://auth/callback/?state=" + state + "&code=abc",
                                 "velmora://other/callback?state=" + state + "&code=abc",
                                 "velmora:auth/callback?state=" + state + "&code=abc",
                                 "velmora://auth/callback?state=" + state + "&code=abc#frag",
                                 "velmora://auth/callback?state=" + state + "&code=" + std::string(9000, 'a')}) {
    HandleDeepLinkURL(*a.c, bad);
  }
  a.posts.Drain();
  EXPECT_EQ(a.s().pendingPKCE.state, state);
  EXPECT_FALSE(a.s().syncJobCancel);
  // A wrong state is reported and leaves the sign-in pending.
  HandleDeepLinkURL(*a.c, "velmora://auth/callback?state=not-it&code=abc");
  a.posts.Drain();
  EXPECT_EQ(a.s().SyncSettings.StatusText, "浏览器授权状态不匹配，请返回原授权页面");
  EXPECT_EQ(a.s().pendingPKCE.state, state);

  // The right callback arrives while a job runs: it is held and taken up
  // when the job ends. It comes from a second velmora process over the
  // single-instance socket.
  TempDir run("velmora-sync-run");
  ::chmod(run.path().c_str(), 0700);
  auto dir = platform::InstanceDir(run.path().string());
  ASSERT_TRUE(dir) << dir.error().Message();
  auto acquired = platform::SingleInstance::Acquire(*dir, {});
  ASSERT_TRUE(acquired && acquired->primary);
  std::weak_ptr<Controller> weak = a.c;
  std::atomic<int> handedOver{0};
  acquired->primary->Listen([weak, &handedOver](platform::InstanceMessage msg) {
    auto c = weak.lock();
    if (!c) return;
    for (const auto& url : platform::SchemeURLArgs(msg.Args, "velmora")) {
      HandleDeepLinkURL(*c, url);
      handedOver++;
    }
  });
  std::promise<void> release;
  auto released = release.get_future().share();
  ASSERT_TRUE(runSyncJob(*a.c, syncJobKind::Plain, "", "", false, [released](const core::Context&) {
    released.wait();
    return std::pair<syncApply, syncErrors>{};
  }));
  std::string out;
  EXPECT_EQ(RunCommand("env 'XDG_RUNTIME_DIR=" + run.path().string() + "' '" + velmoraBinary() + "' '" + good + "'",
                       &out),
            0)
      << out;
  ASSERT_TRUE(PumpUntil(a.c->UI, [&] { return a.s().heldCallback.has_value(); }));
  EXPECT_EQ(handedOver.load(), 1);
  EXPECT_FALSE(a.s().SyncSettings.SignedIn);
  release.set_value();
  ASSERT_TRUE(PumpUntil(a.c->UI, [&] { return a.s().SyncSettings.SignedIn && !a.s().syncJobCancel; }))
      << a.s().SyncSettings.StatusText;
  acquired->primary->Close();
  EXPECT_EQ(a.s().SyncSettings.UserEmail, "ana@example.com");
  EXPECT_EQ(a.s().syncCfg.Backend, "dodiruvaz");
  EXPECT_EQ(a.s().syncCfg.DodiRuvaz.Endpoint, svc.url());
  EXPECT_TRUE(a.s().pendingPKCE.state.empty());
  EXPECT_EQ(a.c->SettingsPage, SettingsPageKey::Sync);

  // The tokens live in the vault; a restart builds the signed-in remote
  // again without any request.
  auto cfg = a.s().syncCfg;
  EXPECT_FALSE(cfg.DodiRuvaz.AccessTokenSecretID.empty());
  a.c->Close();
  a.c = NewTestController(a.dir, &a.posts);
  InstallSync(*a.c);
  EXPECT_TRUE(a.s().SyncSettings.SignedIn);
  EXPECT_EQ(a.s().syncCfg, cfg);

  // Sign-out removes both tokens and keeps the user id.
  DodiRuvazLogoutAsync(*a.c);
  ASSERT_TRUE(a.settle());
  EXPECT_FALSE(a.s().SyncSettings.SignedIn) << a.s().SyncSettings.StatusText;
  EXPECT_TRUE(a.s().syncCfg.DodiRuvaz.AccessTokenSecretID.empty());
  EXPECT_EQ(a.s().syncCfg.DodiRuvaz.UserID, cfg.DodiRuvaz.UserID);
  EXPECT_FALSE(a.c->Store->GetSecret(core::Context::Background(), a.c->Vault.get(), cfg.DodiRuvaz.AccessTokenSecretID,
                                     core::SecretKind::SyncAccessToken));
}

TEST(SyncDesktop, AutomaticSyncFollowsTheOtherDevice) {
  CloudTestService svc;
  registerAccount(svc, "bo@example.com", "pw-bo");
  Device a, b;
  for (Device* d : {&a, &b}) {
    DirectDodiRuvazLoginAsync(*d->c, svc.url(), "bo@example.com", "pw-bo");
    ASSERT_TRUE(d->settle());
    ASSERT_TRUE(d->s().SyncSettings.SignedIn) << d->s().SyncSettings.StatusText;
  }
  SetupSyncPassphraseAsync(*a.c, "tide pool lantern");
  ASSERT_TRUE(a.settle());
  a.s().SyncSettings.RecoverySavedAck = true;
  DismissGeneratedRecoveryKey(*a.c);
  ASSERT_TRUE(a.settle());
  RefreshSyncStateAsync(*b.c);
  ASSERT_TRUE(b.settle());
  UnlockSyncPassphraseAsync(*b.c, "tide pool lantern");
  ASSERT_TRUE(b.settle());
  ASSERT_TRUE(b.s().SyncSettings.SyncUnlocked) << b.s().SyncSettings.StatusText;

  SetSyncAutoSync(*b.c, true);
  ASSERT_TRUE(b.settle());
  EXPECT_TRUE(b.s().syncCfg.AutoSync);
  ASSERT_TRUE(b.s().syncSSECancel);  // the watcher runs
  // Its first connection triggers one sync; let it finish.
  ASSERT_TRUE(PumpUntil(b.c->UI, [&] { return !b.s().syncJobCancel && !b.s().syncAutoQueued; }));

  RefreshSyncStateAsync(*a.c);
  ASSERT_TRUE(a.settle());
  ASSERT_TRUE(a.s().SyncSettings.SyncUnlocked) << a.s().SyncSettings.StatusText;
  a.addSnippet("from-device-a");
  SyncNowAsync(*a.c);
  ASSERT_TRUE(a.settle());
  ASSERT_FALSE(a.s().SyncSettings.StatusIsError) << a.s().SyncSettings.StatusText;
  const auto pushed = std::chrono::steady_clock::now();
  // The tick is 60 s away: only the event can bring the change this early.
  ASSERT_TRUE(PumpUntil(b.c->UI, [&] { return b.hasSnippet("from-device-a"); }, std::chrono::seconds(45)))
      << b.s().SyncSettings.StatusText;
  const auto took = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - pushed);
  RecordProperty("event_to_sync_ms", std::to_string(took.count()));
  std::printf("change picked up %lld ms after the push\n", static_cast<long long>(took.count()));

  // Switching automatic sync off stops the watcher.
  SetSyncAutoSync(*b.c, false);
  ASSERT_TRUE(b.settle());
  EXPECT_FALSE(b.s().syncSSECancel);
}

// s3rver accepts writes whose condition fails: its set-up is refused with
// the missing support named, "sync_config" stays as it was and the bucket
// stays empty.
TEST(SyncDesktop, AServerThatIgnoresConditionalWritesIsRefusedAtSetUp) {
  S3rverPeer s3rver;
  Device a;
  SaveS3SyncConfigAsync(*a.c, s3rver.endpoint(), "us-east-1", S3rverPeer::kBucket, "team", S3rverPeer::kKey,
                        S3rverPeer::kKey, true);
  ASSERT_TRUE(a.settle());
  EXPECT_EQ(a.s().SyncSettings.StatusText,
            "存储端忽略了条件写入（If-None-Match: *），请使用支持 If-Match 和 If-None-Match 的服务");
  EXPECT_EQ(a.s().syncCfg.Backend, "off");
  EXPECT_FALSE(a.s().syncRemote);
  EXPECT_TRUE(s3rver.Files().empty());
  // The secret typed for it is gone again.
  auto secrets = a.c->Store->db().Query(core::Context::Background(),
                                        "SELECT COUNT(*) FROM secrets WHERE kind='sync_s3_secret'");
  ASSERT_TRUE(secrets);
  EXPECT_EQ(storage::AsInt64((*secrets)[0][0]), 0);

  // A server that honours them is probed once, when the target is saved;
  // the mark stays with the target and the next save of it asks nothing.
  S3TestPeer s3;
  saveS3(a, s3, s3.options().secretKey);
  ASSERT_TRUE(a.s().syncRemote) << a.s().SyncSettings.StatusText;
  EXPECT_EQ(a.s().syncCfg.S3.ConditionalWritesChecked, velsync::ConditionalWriteTarget(a.s().syncCfg.S3));
  auto probes = [&] {
    int n = 0;
    for (const auto& e : nlohmann::json::parse(s3.Log()))
      n += e["path"].get<std::string>().find("conditional-write-probe-") != std::string::npos;
    return n;
  };
  EXPECT_EQ(probes(), 6);  // four writes, a read and the removal
  EXPECT_EQ(a.s().syncCfg.S3.ConditionalETagForm, "");
  saveS3(a, s3, "");
  EXPECT_EQ(probes(), 6);
  EXPECT_TRUE(s3.Objects().empty());
}

// A first sync of 254 hosts through Apache: the second push batch meets the
// weak ETag of the first one's manifest and waits it out.
TEST(SyncDesktop, ApacheFirstLargeSyncCompletesInOneRun) {
  ApacheDavPeer dav;
  Device a;
  SaveWebDAVSyncConfigAsync(*a.c, dav.url("/dav/"), dav.user(), dav.password());
  ASSERT_TRUE(a.settle());
  ASSERT_TRUE(a.s().syncRemote) << a.s().SyncSettings.StatusText;
  setUpKey(a, "apache large first sync");
  for (int i = 0; i < 254; ++i) {
    core::Connection c;
    c.Name = "host-" + std::to_string(i);
    c.Host = "10.1." + std::to_string(i / 200) + "." + std::to_string(i % 200);
    c.AuthType = "agent";
    ASSERT_TRUE(a.c->Store->SaveConnection(core::Context::Background(), c));
  }
  syncOK(a);
  EXPECT_EQ(a.s().SyncSettings.PendingChanges, 0);
  EXPECT_GE(a.s().SyncSettings.ServerRev, 254);
}

// A wrong WebDAV password is refused in the WebDAV's own words, not as an
// expired cloud sign-in.
TEST(SyncDesktop, AWebDAVCredentialRefusalNamesWebDAV) {
  ApacheDavPeer dav;
  Device a;
  SaveWebDAVSyncConfigAsync(*a.c, dav.url("/dav/"), dav.user(), "not-the-password");
  ASSERT_TRUE(a.settle());
  EXPECT_EQ(a.s().SyncSettings.StatusText, "WebDAV 服务器拒绝了用户名或密码，请检查 WebDAV 设置");
  ASSERT_FALSE(a.c->Toasts.empty());
  EXPECT_EQ(a.c->Toasts.front().Text, "WebDAV 服务器拒绝了用户名或密码，请检查 WebDAV 设置");
  EXPECT_EQ(a.s().syncCfg.Backend, "off");
}

// The remote a device was bound to is emptied and set up anew by another
// device while this one holds a conflict: resolving asks to unlock, the new
// key belongs to another target, and detaching, after a confirmation that
// says how many conflicts go, is the way out, also with the backend off.
TEST(SyncDesktop, ARecreatedRemoteWithAPendingConflictCanBeDetached) {
  S3TestPeer s3;
  Device a, b;
  pairOverS3(a, b, s3);
  a.addSnippet("shared");
  syncOK(a);
  syncOK(b);
  for (auto [d, text] : {std::pair<Device*, const char*>{&a, "echo from a"}, {&b, "echo from b"}}) {
    auto sn = snippetNamed(*d, "shared");
    sn.Template = text;
    ASSERT_TRUE(d->c->Store->SaveSnippet(core::Context::Background(), sn));
    syncOK(*d);
  }
  ASSERT_EQ(b.s().SyncSettings.ConflictCount, 1);
  ASSERT_EQ(b.s().SyncConflict.Items.size(), 1u);
  const std::string conflictID = b.s().SyncConflict.Items.front().ID;

  s3.Reset();
  Device c;
  saveS3(c, s3, s3.options().secretKey);
  setUpKey(c, "the new key");

  RefreshSyncStateAsync(*b.c);
  ASSERT_TRUE(b.settle());
  EXPECT_FALSE(b.s().SyncSettings.SyncUnlocked);
  ResolveSyncConflictAsync(*b.c, conflictID, velsync::ConflictResolution::KeepLocal);
  ASSERT_TRUE(b.settle());
  // Told that the remote was set up again, not only to unlock.
  EXPECT_EQ(b.s().SyncSettings.StatusText,
            "远端已被重新设置，换用了另一个同步密钥（密钥信封 envelope.json 已更换），本设备原来的同步口令和恢复密钥不再适用；"
            "请解除同步关联后用新设置的口令解锁，或把原来的 envelope.json 和 manifest.json 恢复到同步目录");
  unlock(b, "the new key");
  EXPECT_EQ(b.s().SyncSettings.StatusText, "同步目标已变更，请先解除原同步关联");
  EXPECT_TRUE(b.s().SyncSettings.needsDetach);

  SetSyncBackend(*b.c, "off");
  ASSERT_TRUE(b.settle());
  EXPECT_TRUE(b.s().SyncSettings.Associated);
  requestDetachSync(*b.c);
  ASSERT_TRUE(b.c->PendingCloseGuard);
  EXPECT_NE(b.c->PendingCloseGuard->Message.find("1 个待解决的同步冲突将被丢弃"), std::string::npos)
      << b.c->PendingCloseGuard->Message;
  EXPECT_EQ(b.c->PendingCloseGuard->ConfirmLabel, "丢弃冲突并解除关联");
  auto confirm = std::move(b.c->PendingCloseGuard->OnConfirm);
  b.c->PendingCloseGuard.reset();
  confirm();
  ASSERT_TRUE(b.settle());
  EXPECT_FALSE(b.s().SyncSettings.StatusIsError) << b.s().SyncSettings.StatusText;
  EXPECT_FALSE(b.s().SyncSettings.Associated);
  EXPECT_EQ(b.s().SyncSettings.ConflictCount, 0);

  // Bound to nothing now: the new remote is joined and b's own version of
  // the snippet, kept locally, reaches it.
  SetSyncBackend(*b.c, "s3");
  ASSERT_TRUE(b.settle());
  unlock(b, "the new key");
  ASSERT_TRUE(b.s().SyncSettings.SyncUnlocked) << b.s().SyncSettings.StatusText;
  syncOK(b);
  EXPECT_EQ(snippetNamed(b, "shared").Template, "echo from b");
  syncOK(c);
  EXPECT_EQ(snippetNamed(c, "shared").Template, "echo from b");
}

// "Keep both" through the conflict dialog: the copy holds secrets of its own,
// so a new password on the copy leaves the original's alone, on both devices.
TEST(SyncDesktop, KeepBothCopiesOwnTheirSecrets) {
  S3TestPeer s3;
  Device a, b;
  pairOverS3(a, b, s3);
  const auto bg = core::Context::Background();
  core::Connection h;
  h.Name = "billing";
  h.Host = "db.internal.example";
  h.AuthType = "password";
  auto saved = a.c->Store->SaveConnectionWithCredentials(bg, a.c->Vault.get(), core::AsBytes("shared-pw"), h,
                                                         core::AsBytes("JBSWY3DPEHPK3PXP"));
  ASSERT_TRUE(saved);
  const std::string id = saved->ID;
  syncOK(a);
  syncOK(b);
  for (auto [d, name] : {std::pair<Device*, const char*>{&a, "billing (a)"}, {&b, "billing (b)"}}) {
    auto hosts = d->c->Store->ListConnections(bg);
    auto mine = hostNamed(*hosts, id);
    mine.Name = name;
    ASSERT_TRUE(d->c->Store->SaveConnection(bg, mine));
    syncOK(*d);
  }
  ASSERT_EQ(b.s().SyncConflict.Items.size(), 1u);
  OpenSyncConflictsModal(*b.c);
  ResolveSyncConflictAsync(*b.c, b.s().SyncConflict.Items.front().ID, velsync::ConflictResolution::KeepBoth);
  ASSERT_TRUE(b.settle());
  EXPECT_FALSE(b.s().SyncSettings.StatusIsError) << b.s().SyncSettings.StatusText;
  EXPECT_EQ(b.s().SyncSettings.ConflictCount, 0);

  auto hosts = *b.c->Store->ListConnections(bg);
  ASSERT_EQ(hosts.size(), 2u);
  const auto original = hostNamed(hosts, id);
  const auto copy = hosts[0].ID == id ? hosts[1] : hosts[0];
  EXPECT_EQ(original.Name, "billing (a)");
  EXPECT_EQ(copy.Name, "billing (b)");
  EXPECT_NE(std::string(copy.CredentialSecretID), std::string(original.CredentialSecretID));
  EXPECT_NE(std::string(copy.TOTPSecretID), std::string(original.TOTPSecretID));
  ASSERT_TRUE(b.c->Store->SaveConnectionWithCredentials(bg, b.c->Vault.get(), core::AsBytes("copy-pw"), copy, {}));
  auto password = [&](Device& d, const std::string& secretID) {
    auto pw = d.c->Store->GetSecret(bg, d.c->Vault.get(), secretID, core::SecretKind::Password);
    return pw ? std::string(pw->view()) : pw.error().Message();
  };
  EXPECT_EQ(password(b, original.CredentialSecretID), "shared-pw");
  EXPECT_EQ(password(b, copy.CredentialSecretID), "copy-pw");

  syncOK(b);
  syncOK(a);
  auto onA = *a.c->Store->ListConnections(bg);
  ASSERT_EQ(onA.size(), 2u);
  EXPECT_EQ(password(a, hostNamed(onA, id).CredentialSecretID), "shared-pw");
  EXPECT_EQ(password(a, hostNamed(onA, copy.ID).CredentialSecretID), "copy-pw");
}

}  // namespace
}  // namespace workspace
