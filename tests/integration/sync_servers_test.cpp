// Sync against storage servers nobody here wrote: Ceph's S3 gateway and
// lighttpd's WebDAV are used; nginx's dav module and `rclone serve webdav`
// ignore write conditions and are refused at set-up. Also what a device
// meets when a remote loses its envelope, serves an old manifest again, or
// keeps the lock of a device that died holding it.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <map>
#include <set>
#include <thread>

#include <nlohmann/json.hpp>

#include "internal/sync/device_test.h"
#include "internal/sync/objectstore.h"
#include "internal/sync/s3.h"
#include "internal/sync/webdav.h"
#include "tests/integration/sync_race.h"
#include "tests/support/child.h"
#include "tests/support/peers.h"
#include "tests/support/sync_peers.h"

namespace velsync::testing {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

S3Config cephTarget(const testsupport::CephS3Peer& ceph) {
  S3Config cfg;
  cfg.Endpoint = ceph.endpoint();
  cfg.Bucket = testsupport::CephS3Peer::kBucket;
  cfg.PathStyle = true;
  cfg.AccessKeyID = testsupport::CephS3Peer::kAccessKey;
  cfg.SecretKey = vault::SecretString(testsupport::CephS3Peer::kSecretKey);
  return cfg;
}

WebDAVConfig lighttpdTarget(const testsupport::LighttpdDavPeer& dav, const std::string& endpoint = "") {
  WebDAVConfig cfg;
  cfg.Endpoint = endpoint.empty() ? dav.url("/dav/") : endpoint;
  cfg.Prefix = "velmora";
  cfg.Username = dav.user();
  cfg.Password = vault::SecretString(dav.password());
  return cfg;
}

// Every regular file under `root`, relative to it, with its size.
std::map<std::string, std::uintmax_t> filesUnder(const fs::path& root) {
  std::map<std::string, std::uintmax_t> out;
  for (const auto& e : fs::recursive_directory_iterator(root)) {
    if (e.is_regular_file()) out[fs::relative(e.path(), root).string()] = e.file_size();
  }
  return out;
}

// Ceph's gateway takes a write under If-Match only with the ETag unquoted:
// the probe finds that form, the provider built from the saved mark uses it,
// and two devices racing for fifteen rounds lose nothing.
TEST(CephS3Gateway, ProbeFindsTheETagFormAndARaceLosesNothing) {
  testsupport::CephS3Peer ceph;
  ::testing::Test::RecordProperty("ceph_start_seconds", std::to_string(ceph.startSeconds()));
  std::printf("Ceph cluster with S3 gateway ready in %.1f s\n", ceph.startSeconds());
  S3Config cfg = cephTarget(ceph);
  auto probe = NewS3Provider("device-a", nullptr, cfg);
  ASSERT_TRUE(probe) << probe.error().Message();
  auto st = (*probe)->VerifyConditionalWrites(Bg());
  ASSERT_TRUE(st) << st.error().Message();
  EXPECT_EQ((*probe)->ConditionalETagForm(), std::string(kETagUnquoted));
  cfg.ConditionalWritesChecked = ConditionalWriteTarget(cfg);
  cfg.ConditionalETagForm = (*probe)->ConditionalETagForm();
  raceFifteenRounds(
      [&](const std::string& dev) {
        auto p = *NewS3Provider(dev, nullptr, cfg);
        EXPECT_TRUE(p->ConditionalWritesVerified());
        return std::shared_ptr<RemoteProvider>(p);
      },
      "s3");
  if (HasFailure()) std::printf("%s\n", ceph.gatewayLog().c_str());
}

// A provider built without a mark probes on its first write and finds the
// form by itself.
TEST(CephS3Gateway, UnprobedProviderProbesBeforeItsFirstWrite) {
  testsupport::CephS3Peer ceph;
  const S3Config cfg = cephTarget(ceph);
  Device a(*NewS3Provider("device-a", nullptr, cfg));
  a.fillCatalogue();
  const std::string recovery = setUpRemote(a);
  ASSERT_FALSE(recovery.empty());
  core::Snippet sn;
  sn.Title = "second write";
  sn.Template = "uptime";
  ASSERT_TRUE(a.store->SaveSnippet(Bg(), sn));
  sync(a);  // replaces the manifest under If-Match
  Device b(*NewS3Provider("device-b", nullptr, cfg));
  ASSERT_NO_FATAL_FAILURE(join(b, recovery));
  EXPECT_EQ(catalogue(b), catalogue(a));
}

// lighttpd makes an empty file of a name that is LOCKed before it exists.
// Set-up still writes the envelope and the first manifest, and leaves no
// empty object anywhere.
TEST(LighttpdWebDAV, SetUpLeavesNoEmptyObjectAndARaceLosesNothing) {
  testsupport::LighttpdDavPeer dav;
  const WebDAVConfig cfg = lighttpdTarget(dav);
  {
    auto p = NewWebDAVProvider("device-a", nullptr, cfg);
    ASSERT_TRUE(p) << p.error().Message();
    auto st = (*p)->VerifyConditionalWrites(Bg());
    ASSERT_TRUE(st) << st.error().Message();
    EXPECT_EQ((*p)->ConditionalETagForm(), std::string(kETagAsReceived));
    Device a(*p, "webdav"), b(*NewWebDAVProvider("device-b", nullptr, cfg), "webdav");
    a.fillCatalogue();
    const std::string recovery = setUpRemote(a);
    ASSERT_FALSE(recovery.empty());
    ASSERT_NO_FATAL_FAILURE(join(b, recovery));
    EXPECT_EQ(catalogue(b), catalogue(a));
    for (const auto& [name, size] : filesUnder(dav.root() / "dav")) EXPECT_GT(size, 0u) << name;
  }
  const WebDAVConfig race = [&] {
    WebDAVConfig r = cfg;
    r.Prefix = "race";
    return r;
  }();
  raceFifteenRounds([&](const std::string& dev) { return *NewWebDAVProvider(dev, nullptr, race); }, "webdav");
  for (const auto& [name, size] : filesUnder(dav.root() / "dav")) EXPECT_GT(size, 0u) << name;

  // What a device dying under its first lock leaves behind: an empty
  // envelope, and an empty manifest still locked (it died between its LOCK,
  // which made the file, and the lease it writes next). Both count as none:
  // set-up and the first sync replace them at once.
  WebDAVConfig leftover = cfg;
  leftover.Prefix = "leftover";
  fs::create_directories(dav.root() / "dav/leftover");
  testsupport::WriteFile(dav.root() / "dav/leftover/envelope.json", "", 0644);
  std::string status;
  testsupport::RunCommand(
      "curl -s -o /dev/null -w '%{http_code}' -u '" + dav.user() + ":" + dav.password() +
          "' -X LOCK -H 'Depth: 0' -H 'Content-Type: application/xml' --data '<?xml version=\"1.0\"?><D:lockinfo "
          "xmlns:D=\"DAV:\"><D:lockscope><D:exclusive/></D:lockscope><D:locktype><D:write/></D:locktype></D:lockinfo>' '" +
          dav.url("/dav/leftover/manifest.json") + "'",
      &status);
  ASSERT_TRUE(status == "200" || status == "201") << status;
  ASSERT_TRUE(fs::exists(dav.root() / "dav/leftover/manifest.json"));
  Device d(*NewWebDAVProvider("device-d", nullptr, leftover), "webdav");
  d.fillCatalogue();
  const std::string recovery = setUpRemote(d);
  ASSERT_FALSE(recovery.empty());
  for (const auto& [name, size] : filesUnder(dav.root() / "dav/leftover")) EXPECT_GT(size, 0u) << name;
  Device e(*NewWebDAVProvider("device-e", nullptr, leftover), "webdav");
  ASSERT_NO_FATAL_FAILURE(join(e, recovery));
  EXPECT_EQ(catalogue(e), catalogue(d));
}

// A loopback TCP relay in front of a server that holds back, without
// answering, the first PUT of the manifest that passes through it: the
// device behind it then holds the manifest's lock and waits.
class StallingRelay {
 public:
  explicit StallingRelay(int upstreamPort) : upstream_(upstreamPort) {
    listener_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(listener_, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    socklen_t len = sizeof addr;
    ::getsockname(listener_, reinterpret_cast<sockaddr*>(&addr), &len);
    port_ = ntohs(addr.sin_port);
    ::listen(listener_, 16);
    accepter_ = std::thread([this] { accept(); });
  }
  ~StallingRelay() {
    stop_ = true;
    ::shutdown(listener_, SHUT_RDWR);
    ::close(listener_);
    accepter_.join();
    for (auto& t : pumps_) t.join();
  }
  int port() const { return port_; }
  bool stalled() const { return stalled_; }

 private:
  void accept() {
    while (!stop_) {
      int client = ::accept(listener_, nullptr, nullptr);
      if (client < 0) return;
      int server = ::socket(AF_INET, SOCK_STREAM, 0);
      sockaddr_in addr{};
      addr.sin_family = AF_INET;
      addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      addr.sin_port = htons(static_cast<std::uint16_t>(upstream_));
      if (::connect(server, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
        ::close(client);
        ::close(server);
        continue;
      }
      pumps_.emplace_back([this, client, server] { pump(client, server); });
    }
  }

  void pump(int client, int server) {
    bool holding = false;
    char buf[65536];
    while (!stop_) {
      pollfd fds[2] = {{client, holding ? short(0) : short(POLLIN), 0}, {server, POLLIN, 0}};
      if (::poll(fds, 2, 100) < 0) break;
      if (fds[0].revents & (POLLIN | POLLHUP)) {
        ssize_t n = ::read(client, buf, sizeof buf);
        if (n <= 0) break;
        std::string_view chunk(buf, static_cast<std::size_t>(n));
        auto line = chunk.substr(0, chunk.find('\n'));
        if (!stalled_ && line.starts_with("PUT ") && line.find("manifest.json") != std::string_view::npos) {
          stalled_ = true;
          holding = true;
          continue;
        }
        if (::write(server, buf, static_cast<std::size_t>(n)) != n) break;
      }
      if (fds[1].revents & (POLLIN | POLLHUP)) {
        ssize_t n = ::read(server, buf, sizeof buf);
        if (n <= 0) break;
        if (::write(client, buf, static_cast<std::size_t>(n)) != n) break;
      }
    }
    ::close(client);
    ::close(server);
  }

  int upstream_;
  int listener_ = -1;
  int port_ = 0;
  std::atomic<bool> stop_{false};
  std::atomic<bool> stalled_{false};
  std::thread accepter_;
  std::vector<std::thread> pumps_;
};

// A device killed (SIGKILL) while it holds the manifest's lock: lighttpd
// never lets a lock lapse, so the lock's lease decides. The other device is
// told that another device is syncing and how long to wait, and syncs
// within that time.
TEST(LighttpdWebDAV, ADeviceKilledHoldingTheLockStopsOthersOnlyForTheStatedTime) {
  testsupport::LighttpdDavPeer dav;
  const WebDAVConfig cfg = lighttpdTarget(dav);
  Device b(*NewWebDAVProvider("device-b", nullptr, cfg), "webdav");
  const std::string recovery = setUpRemote(b);
  ASSERT_FALSE(recovery.empty());

  StallingRelay relay(dav.port());
  const WebDAVConfig viaRelay = lighttpdTarget(dav, "http://127.0.0.1:" + std::to_string(relay.port()) + "/dav/");
  testsupport::ForkedChild holder([&]() -> std::string {
    auto p = NewWebDAVProvider("device-dead", nullptr, viaRelay);
    if (!p) return p.error().Message();
    PushRecord r{"snippet", std::string(64, 'd'), 0, false, 1, "AAAAAAAAAAAAAAAA", "Y2lwaGVy", std::string(64, 'c')};
    auto pushed = (*p)->Push(Bg(), {r});
    return pushed ? "the held write went through" : pushed.error().Message();
  });
  const auto deadline = std::chrono::steady_clock::now() + 60s;
  while (!relay.stalled() && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(20ms);
  ASSERT_TRUE(relay.stalled()) << "the device never wrote the manifest";
  ASSERT_EQ(::kill(holder.pid(), SIGKILL), 0);
  const auto killed = std::chrono::steady_clock::now();
  EXPECT_EQ(holder.Wait(), "child killed by signal 9");

  core::Snippet sn;
  sn.Title = "after the crash";
  sn.Template = "echo alive";
  ASSERT_TRUE(b.store->SaveSnippet(Bg(), sn));
  // The dead device's lease was written before it was killed, so it lapses
  // at most kLockSeconds (and the grace of the server's whole-second clock)
  // after the kill: a sync that starts later must go through, however long
  // each attempt takes on a busy machine.
  const auto lapsed = killed + std::chrono::seconds(WebDAVProvider::kLockSeconds + 5);
  std::string firstError;
  for (;;) {
    const auto attempt = std::chrono::steady_clock::now();
    auto st = b.engine->SyncOnce(Bg());
    if (st) break;
    ASSERT_TRUE(st.error().Is(ErrRemoteBusy())) << st.error().Message();
    if (firstError.empty()) firstError = st.error().Message();
    ASSERT_LT(attempt, lapsed) << "still locked after the stated time: " << st.error().Message();
    std::this_thread::sleep_for(500ms);
  }
  const double waited = std::chrono::duration<double>(std::chrono::steady_clock::now() - killed).count();
  ::testing::Test::RecordProperty("seconds_locked_after_kill", std::to_string(waited));
  std::printf("the dead device's lock held the other one off for %.1f s\n", waited);
  // The wait the text states is the lease's rest: at most the lock's time.
  const std::string before = "另一台设备正在同步，请在 ", after = " 秒后重试（WebDAV HTTP 423）";
  ASSERT_EQ(firstError.rfind("sync: " + before, 0), 0u) << firstError;
  const auto end = firstError.find(after);
  ASSERT_NE(end, std::string::npos) << firstError;
  const std::string stated = firstError.substr(6 + before.size(), end - 6 - before.size());
  EXPECT_LE(std::stoi(stated), WebDAVProvider::kLockSeconds + 3) << firstError;

  Device c(*NewWebDAVProvider("device-c", nullptr, cfg), "webdav");
  ASSERT_NO_FATAL_FAILURE(join(c, recovery));
  EXPECT_EQ(catalogue(c), catalogue(b));
}

// nginx's dav module and rclone's WebDAV server overwrite an existing
// object under "If-None-Match: *": both are refused at set-up, with what
// they ignored named, and keep no probe object.
TEST(WebDAVServersThatIgnoreConditions, AreRefusedAtSetUp) {
  testsupport::NginxDavPeer nginx;
  testsupport::RcloneDavPeer rclone;
  for (auto [endpoint, root] : {std::pair{nginx.url("/dav/"), nginx.root() / "dav"},
                                std::pair{rclone.url("/dav/"), rclone.root() / "dav"}}) {
    SCOPED_TRACE(endpoint);
    WebDAVConfig cfg;
    cfg.Endpoint = endpoint;
    auto p = NewWebDAVProvider("device-a", nullptr, cfg);
    ASSERT_TRUE(p) << p.error().Message();
    auto st = (*p)->VerifyConditionalWrites(Bg());
    ASSERT_FALSE(st);
    EXPECT_TRUE(st.error().Is(ErrNoConditionalWrite()));
    EXPECT_EQ(st.error().Message(),
              "sync: 存储端忽略了条件写入（If-None-Match: *），请使用支持 If-Match 和 If-None-Match 的服务");
    EXPECT_TRUE(filesUnder(root).empty());
  }
}

// A WebDAV folder that does not exist is named as such at set-up, with the
// server's status in brackets: lighttpd (and Apache) answer 409, rclone 404.
TEST(WebDAVServersThatIgnoreConditions, AMissingFolderIsNamedAtSetUp) {
  testsupport::LighttpdDavPeer lighttpd;
  testsupport::RcloneDavPeer rclone;
  WebDAVConfig viaLighttpd = lighttpdTarget(lighttpd, lighttpd.url("/dav/missing/"));
  WebDAVConfig viaRclone;
  viaRclone.Endpoint = rclone.url("/dav/missing/");
  for (auto [cfg, status] : {std::pair{viaLighttpd, 409}, std::pair{viaRclone, 404}}) {
    auto p = NewWebDAVProvider("device-a", nullptr, cfg);
    ASSERT_TRUE(p);
    auto st = (*p)->VerifyConditionalWrites(Bg());
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().Message(), "sync: 同步目录或存储桶不存在，请先在服务器上创建它，或检查地址和目录前缀（WebDAV HTTP " +
                                        std::to_string(status) + "）");
  }
}


// The envelope deleted on the server: a fresh device is not given a second
// key over the first one's data, and the first device is told what is gone
// and how to go on; restoring the envelope lets it sync again.
TEST(ARemoteThatLostItsEnvelope, IsNotGivenASecondKey) {
  testsupport::S3TestPeer peer;
  const S3Config cfg = s3Target(peer);
  Device a(*NewS3Provider("device-a", nullptr, cfg));
  a.fillCatalogue();
  ASSERT_FALSE(setUpRemote(a).empty());
  const std::string envelope = peer.Objects().at(std::string(kEnvelopeKey));
  ASSERT_EQ(s3Object(peer, "DELETE", std::string(kEnvelopeKey)), "204");

  Device b(*NewS3Provider("device-b", nullptr, cfg));
  std::string second;
  auto set = b.engine->Initialize(Bg(), "another passphrase", &second);
  ASSERT_FALSE(set);
  EXPECT_TRUE(set.error().Is(ErrRemoteHasData()));
  EXPECT_EQ(set.error().Message(),
            "sync: 远端已有另一台设备的同步数据，但缺少它的密钥信封（envelope.json）；请把 envelope.json "
            "恢复到同步目录后用原口令解锁，或选择一个新的同步位置");
  EXPECT_TRUE(second.empty());
  EXPECT_FALSE(peer.Objects().contains(std::string(kEnvelopeKey)));

  auto synced = a.engine->SyncOnce(Bg());
  ASSERT_FALSE(synced);
  EXPECT_TRUE(synced.error().Is(ErrEnvelopeMissing()));
  EXPECT_EQ(synced.error().Message(), std::string(ErrEnvelopeMissing().Message()) + "（S3 HTTP 404）");
  auto unlock = b.engine->UnlockWithPassphrase(Bg(), kPassphrase);
  ASSERT_FALSE(unlock);
  EXPECT_NE(unlock.error().Message().find("远端没有密钥信封（envelope.json）"), std::string::npos)
      << unlock.error().Message();
  EXPECT_NE(unlock.error().Message().find("（S3 HTTP 404）"), std::string::npos);

  ASSERT_EQ(s3Object(peer, "PUT", std::string(kEnvelopeKey), envelope), "200");
  sync(a);
  ASSERT_TRUE(b.engine->UnlockWithPassphrase(Bg(), kPassphrase));
  sync(b);
  EXPECT_EQ(catalogue(b), catalogue(a));
}

// Envelope and manifest deleted and the remote set up again by another
// device under a passphrase of its own: the first device is told so, not
// that its (correct) passphrase is wrong, on sync and on unlock alike.
TEST(ARemoteSetUpAgain, IsNamedAndNotTakenForAWrongPassphrase) {
  testsupport::S3TestPeer peer;
  const S3Config cfg = s3Target(peer);
  Device a(*NewS3Provider("device-a", nullptr, cfg));
  a.fillCatalogue();
  ASSERT_FALSE(setUpRemote(a).empty());
  ASSERT_EQ(s3Object(peer, "DELETE", std::string(kEnvelopeKey)), "204");
  ASSERT_EQ(s3Object(peer, "DELETE", std::string(kManifestKey)), "204");
  Device b(*NewS3Provider("device-b", nullptr, cfg));
  std::string second;
  ASSERT_TRUE(b.engine->Initialize(Bg(), "another passphrase", &second));

  const std::string said =
      "sync: 远端已被重新设置，换用了另一个同步密钥（密钥信封 envelope.json 已更换），本设备原来的同步口令和恢复密钥不再适用；"
      "请解除同步关联后用新设置的口令解锁，或把原来的 envelope.json 和 manifest.json 恢复到同步目录";
  auto synced = a.engine->SyncOnce(Bg());
  ASSERT_FALSE(synced);
  EXPECT_TRUE(synced.error().Is(ErrSyncLocked()));
  EXPECT_EQ(synced.error().Message(), said);
  auto unlock = a.engine->UnlockWithPassphrase(Bg(), kPassphrase);
  ASSERT_FALSE(unlock);
  EXPECT_TRUE(unlock.error().Is(ErrWrongSyncKey()));
  EXPECT_EQ(unlock.error().Message(), said);
  EXPECT_EQ(a.store->ListConnections(Bg())->size(), 1u);  // nothing local lost
}

// Two bad answers for the manifest, each read again and then refused with
// its cause and way out, never taken for a changed target or built upon:
// an empty body, and an older manifest than the device has read (a cache
// that serves an old copy). Nothing local changes; the honest manifest
// back, the device syncs on.
TEST(ABadManifestAnswer, IsRefusedAndNotTakenForANewTarget) {
  testsupport::S3TestPeer peer;
  const S3Config cfg = s3Target(peer);
  auto provider = *NewS3Provider("device-a", nullptr, cfg);
  provider->SetWeakETagRetry(2, std::chrono::milliseconds(10));
  Device a(provider);
  a.fillCatalogue();
  ASSERT_FALSE(setUpRemote(a).empty());
  const std::string old = peer.Objects().at(std::string(kManifestKey));
  core::Snippet sn;
  sn.Title = "second";
  sn.Template = "uptime";
  ASSERT_TRUE(a.store->SaveSnippet(Bg(), sn));
  sync(a);
  const std::string honest = peer.Objects().at(std::string(kManifestKey));
  const auto before = catalogue(a);
  for (const auto& [body, said] : {std::pair<std::string, std::string>{"", "远端送回了空的同步清单（manifest.json）"},
                                   {old, "远端送回了比本设备刚读到的更旧的同步清单"}}) {
    ASSERT_EQ(s3Object(peer, "PUT", std::string(kManifestKey), body), "200");
    auto st = a.engine->SyncOnce(Bg());
    ASSERT_FALSE(st);
    EXPECT_TRUE(st.error().Is(ErrInvalidResponse()));
    EXPECT_NE(st.error().Message().find(said), std::string::npos) << st.error().Message();
    EXPECT_NE(st.error().Message().find("本机数据未改动"), std::string::npos);
    EXPECT_EQ(peer.Objects().at(std::string(kManifestKey)), body);  // nothing written over it
    EXPECT_EQ(catalogue(a), before);
    ASSERT_EQ(s3Object(peer, "PUT", std::string(kManifestKey), honest), "200");
    sync(a);
  }
}

// An old manifest served again with its revision raised above the newest:
// refused as an older version, before anything is applied or the revision
// is taken; the honest manifest back, the device syncs on (it is not asked
// to detach).
TEST(AManifestServedAgain, WithARaisedRevisionIsRefused) {
  testsupport::S3TestPeer peer;
  const S3Config cfg = s3Target(peer);
  Device a(*NewS3Provider("device-a", nullptr, cfg));
  Device b(*NewS3Provider("device-b", nullptr, cfg));
  core::Snippet sn;
  sn.Title = "部署";
  sn.Template = "echo v1-old";
  auto saved = a.store->SaveSnippet(Bg(), sn);
  ASSERT_TRUE(saved);
  const std::string recovery = setUpRemote(a);
  ASSERT_FALSE(recovery.empty());
  const ObjectManifest old = manifestOf(peer);
  saved->Template = "echo v2-current";
  ASSERT_TRUE(a.store->SaveSnippet(Bg(), *saved));
  sync(a);
  ASSERT_NO_FATAL_FAILURE(join(b, recovery));
  const std::string honest = peer.Objects().at(std::string(kManifestKey));
  const std::int64_t seen = b.store->LoadSyncState(Bg())->ServerRev;

  ObjectManifest replay = old;
  replay.ServerRev = manifestOf(peer).ServerRev + 5;
  ASSERT_EQ(s3Object(peer, "PUT", std::string(kManifestKey), EncodeJSON(replay)), "200");
  for (Device* d : {&b, &a}) {
    auto st = d->engine->SyncOnce(Bg());
    ASSERT_FALSE(st);
    EXPECT_TRUE(st.error().Is(ErrRolledBack()));
    EXPECT_EQ(st.error().Message(), "sync: 远端送回了比本设备已同步版本更旧的同步清单，已拒绝：清单修订号 " +
                                        std::to_string(replay.ServerRev) + " 没有对应的记录，请检查存储端是否被回滚或篡改");
    EXPECT_EQ(d->snippetTemplate(saved->ID), "echo v2-current");
  }
  EXPECT_EQ(b.store->LoadSyncState(Bg())->ServerRev, seen);

  ASSERT_EQ(s3Object(peer, "PUT", std::string(kManifestKey), honest), "200");
  sync(b);
  sync(a);
  EXPECT_EQ(catalogue(a), catalogue(b));
}

// A push the store refuses half way takes back the record objects it
// wrote, so retries leave none behind; a device with nothing new to push
// sends no write at all.
TEST(PushRefusedHalfWay, LeavesNoRecordObjectsBehind) {
  testsupport::S3TestPeer peer;
  const S3Config cfg = s3Target(peer);
  Device a(*NewS3Provider("device-a", nullptr, cfg));
  a.fillCatalogue();
  std::string recovery;
  ASSERT_TRUE(a.engine->Initialize(Bg(), kPassphrase, &recovery));
  auto records = [&] {
    int n = 0;
    for (const auto& [k, v] : peer.Objects()) n += k.starts_with("records/") ? 1 : 0;
    return n;
  };
  // The record writes of the push are create-only: the third is answered
  // 409 after two went through.
  peer.SetMode("{\"put_conflicts\": 1, \"conflicts_after\": 2}");
  auto first = a.engine->SyncOnce(Bg());
  ASSERT_FALSE(first);
  EXPECT_EQ(records(), 0);
  peer.SetMode("{}");
  sync(a);
  EXPECT_EQ(records(), static_cast<int>(manifestOf(peer).Records.size()));

  const std::size_t before = nlohmann::json::parse(peer.Log()).size();
  sync(a);
  int writes = 0;
  auto log = nlohmann::json::parse(peer.Log());
  for (std::size_t i = before; i < log.size(); ++i) writes += log[i]["method"] == "PUT" ? 1 : 0;
  EXPECT_EQ(writes, 0);
}

}  // namespace
}  // namespace velsync::testing
