// Sync through what may stand between a device and its storage server: a
// stock reverse proxy (nginx) that sends a write again when it lost the
// first reply, and a hop that strips the write conditions. Whatever the
// answers, a fresh device pulls everything every other device pushed.
#include <gtest/gtest.h>

#include <filesystem>
#include <nlohmann/json.hpp>
#include <set>
#include <string>

#include "internal/sync/device_test.h"
#include "internal/sync/objectstore.h"
#include "internal/sync/s3.h"
#include "internal/sync/webdav.h"
#include "tests/integration/sync_race.h"
#include "tests/support/peers.h"
#include "tests/support/sync_peers.h"

namespace velsync::testing {
namespace {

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

WebDAVConfig davTarget(const std::string& endpoint, const std::string& user, const std::string& password) {
  WebDAVConfig cfg;
  cfg.Endpoint = endpoint;
  cfg.Prefix = "velmora";
  cfg.Username = user;
  cfg.Password = vault::SecretString(password);
  return cfg;
}

// The same target reached through `hop` (which listens on 127.0.0.1).
WebDAVConfig through(WebDAVConfig cfg, const std::string& hopEndpoint) {
  const std::string path = cfg.Endpoint.substr(cfg.Endpoint.find('/', std::string("http://").size()));
  cfg.Endpoint = hopEndpoint + path;
  return cfg;
}

void addHost(Device& d, const std::string& name) {
  core::Connection c;
  c.Name = name;
  c.Host = name + ".proxy.example";
  c.AuthType = "agent";
  ASSERT_TRUE(d.store->SaveConnection(Bg(), c));
}

std::set<std::string> hostNames(Device& d) {
  std::set<std::string> out;
  auto hosts = d.store->ListConnections(Bg());
  EXPECT_TRUE(hosts);
  if (hosts) {
    for (const auto& h : *hosts) out.insert(h.Name);
  }
  return out;
}

// Through `proxy` the reply to each kind of write is lost once, after the
// store kept it, and nginx sends the write again: the first envelope, the
// first manifest (If-None-Match: *, the repeat answered 412), a record
// object, and a replacement of the manifest (If-Match, the repeat answered
// 412). Every sync succeeds, the recovery key shown opens the envelope
// stored, nothing the manifest names is deleted, and a fresh device pulls
// every host.
void loseEveryKindOfReply(const S3Config& direct, testsupport::RetryingProxyPeer& proxy) {
  S3Config cfg = direct;
  cfg.Endpoint = proxy.endpoint();
  auto provider = [&](const std::string& dev) { return std::shared_ptr<RemoteProvider>(*NewS3Provider(dev, nullptr, cfg)); };
  Device a(provider("device-a"));
  a.fillCatalogue();
  ASSERT_NO_FATAL_FAILURE(addHost(a, "first"));

  proxy.LoseReplies("PUT", "", "/envelope.json", 1);
  std::string recovery;
  auto set = a.engine->Initialize(Bg(), kPassphrase, &recovery);
  ASSERT_TRUE(set) << set.error().Message();
  EXPECT_EQ(proxy.RepliesLost(), 1);

  proxy.LoseReplies("PUT", "", "/manifest.json", 1);
  ASSERT_NO_FATAL_FAILURE(sync(a));
  EXPECT_EQ(proxy.RepliesLost(), 2);

  ASSERT_NO_FATAL_FAILURE(addHost(a, "second"));
  proxy.LoseReplies("PUT", "/records/", ".json", 1);
  ASSERT_NO_FATAL_FAILURE(sync(a));
  EXPECT_EQ(proxy.RepliesLost(), 3);

  ASSERT_NO_FATAL_FAILURE(addHost(a, "third"));
  proxy.LoseReplies("PUT", "", "/manifest.json", 1);
  ASSERT_NO_FATAL_FAILURE(sync(a));
  EXPECT_EQ(proxy.RepliesLost(), 4);
  ASSERT_NO_FATAL_FAILURE(sync(a));

  // A second device joins with the recovery key that was shown, through the
  // proxy; a third, fresh one, with the passphrase and straight to the store.
  Device b(provider("device-b"));
  ASSERT_NO_FATAL_FAILURE(join(b, recovery));
  ASSERT_NO_FATAL_FAILURE(addHost(b, "from-b"));
  proxy.LoseReplies("PUT", "", "/manifest.json", 1);
  ASSERT_NO_FATAL_FAILURE(sync(b));
  ASSERT_NO_FATAL_FAILURE(sync(a));
  Device fresh(*NewS3Provider("device-c", nullptr, direct));
  ASSERT_TRUE(fresh.engine->UnlockWithPassphrase(Bg(), kPassphrase));
  ASSERT_NO_FATAL_FAILURE(sync(fresh));
  EXPECT_EQ(hostNames(fresh), (std::set<std::string>{"first", "second", "third", "from-b", "db\u2028 01"}));
  EXPECT_EQ(catalogue(fresh), catalogue(a));
  EXPECT_EQ(catalogue(fresh), catalogue(b));
  // nginx really sent the writes again.
  EXPECT_NE(proxy.nginxErrorLog().find("upstream prematurely closed connection"), std::string::npos)
      << proxy.nginxErrorLog();
}

TEST(ARetryingProxy, InFrontOfTheS3TestServerLosesNoWrite) {
  testsupport::S3TestPeer peer;
  testsupport::RetryingProxyPeer proxy(peer.port());
  ASSERT_NO_FATAL_FAILURE(loseEveryKindOfReply(s3Target(peer), proxy));
  if (HasFailure()) std::printf("%s\n", proxy.nginxErrorLog().c_str());
}

TEST(ARetryingProxy, InFrontOfCephLosesNoWrite) {
  testsupport::CephS3Peer ceph;
  testsupport::RetryingProxyPeer proxy(ceph.port());
  S3Config cfg = cephTarget(ceph);
  ASSERT_NO_FATAL_FAILURE(loseEveryKindOfReply(cfg, proxy));
  if (HasFailure()) std::printf("%s\n%s\n", proxy.nginxErrorLog().c_str(), ceph.gatewayLog().c_str());
}

// A fresh device whose every look at the manifest is answered "none" (a
// stale cache in between) still writes it only under a condition: its
// first write is refused as a lost race, it reads the real manifest and
// adds its host to it. Nothing of the other device is replaced.
void freshDeviceSeesNoManifest(const WebDAVConfig& direct, testsupport::RetryingProxyPeer& hop) {
  auto davDevice = [](const WebDAVConfig& cfg, const std::string& dev) {
    return std::shared_ptr<RemoteProvider>(*NewWebDAVProvider(dev, nullptr, cfg));
  };
  Device a(davDevice(direct, "device-a"), std::string(BackendWebDAV));
  a.fillCatalogue();
  std::set<std::string> names = {"db\u2028 01"};
  for (int i = 0; i < 5; ++i) {
    names.insert("a-" + std::to_string(i));
    ASSERT_NO_FATAL_FAILURE(addHost(a, "a-" + std::to_string(i)));
  }
  ASSERT_FALSE(setUpRemote(a).empty());

  Device c(davDevice(through(direct, hop.hopEndpoint()), "device-c"), std::string(BackendWebDAV));
  ASSERT_NO_FATAL_FAILURE(addHost(c, "from-c"));
  names.insert("from-c");
  ASSERT_TRUE(c.engine->UnlockWithPassphrase(Bg(), kPassphrase));
  // The pull's read, the push's read and the look under the lock.
  hop.HideObjects("GET", "/manifest.json", 3);
  ASSERT_NO_FATAL_FAILURE(sync(c));
  ASSERT_NO_FATAL_FAILURE(sync(c));
  ASSERT_NO_FATAL_FAILURE(sync(a));

  Device fresh(davDevice(direct, "device-d"), std::string(BackendWebDAV));
  ASSERT_TRUE(fresh.engine->UnlockWithPassphrase(Bg(), kPassphrase));
  ASSERT_NO_FATAL_FAILURE(sync(fresh));
  EXPECT_EQ(hostNames(fresh), names);
  EXPECT_EQ(catalogue(fresh), catalogue(a));
  EXPECT_EQ(catalogue(fresh), catalogue(c));
}

TEST(AManifestWrite, OnApacheAlwaysCarriesACondition) {
  testsupport::ApacheDavPeer dav;
  testsupport::RetryingProxyPeer hop(dav.port());
  ASSERT_NO_FATAL_FAILURE(freshDeviceSeesNoManifest(davTarget(dav.url("/dav/"), dav.user(), dav.password()), hop));
  if (HasFailure()) std::printf("%s\n", dav.errorLog().c_str());
}

TEST(AManifestWrite, OnLighttpdAlwaysCarriesACondition) {
  testsupport::LighttpdDavPeer dav;
  testsupport::RetryingProxyPeer hop(dav.port());
  ASSERT_NO_FATAL_FAILURE(freshDeviceSeesNoManifest(davTarget(dav.url("/dav/"), dav.user(), dav.password()), hop));
}

// A writer that ignores the conditions replaces the manifest with the one
// it read before this device's push. The device's next sync says so and
// stops; while the hop strips the conditions the store is refused at the
// probe; once they pass again the device pushes its lost records anew and
// a fresh device pulls everything.
TEST(ConditionsStrippedAfterSetUp, LoseNoWriteSilently) {
  testsupport::LighttpdDavPeer dav;
  testsupport::RetryingProxyPeer hop(dav.port());
  const WebDAVConfig direct = davTarget(dav.url("/dav/"), dav.user(), dav.password());
  const WebDAVConfig viaHop = through(direct, hop.hopEndpoint());
  Device a(*NewWebDAVProvider("device-a", nullptr, viaHop), std::string(BackendWebDAV));
  Device b(*NewWebDAVProvider("device-b", nullptr, direct), std::string(BackendWebDAV));
  a.fillCatalogue();
  const std::string recovery = setUpRemote(a);
  ASSERT_FALSE(recovery.empty());
  ASSERT_NO_FATAL_FAILURE(join(b, recovery));
  const fs::path manifest = dav.root() / "dav/velmora" / std::string(kManifestKey);
  const std::string before = testsupport::ReadFile(manifest);
  std::set<std::string> names = hostNames(a);
  for (const char* n : {"lost-1", "lost-2", "lost-3"}) {
    ASSERT_NO_FATAL_FAILURE(addHost(a, n));
    names.insert(n);
  }
  ASSERT_NO_FATAL_FAILURE(sync(a));
  ASSERT_NO_FATAL_FAILURE(addHost(b, "from-b"));
  names.insert("from-b");
  ASSERT_NO_FATAL_FAILURE(sync(b));
  // The other device's write as it lands when its condition is ignored:
  // built on the manifest from before the three hosts, with its own host.
  ObjectManifest other, now;
  ASSERT_TRUE(DecodeJSONInto(before, other));
  ASSERT_TRUE(DecodeJSONInto(testsupport::ReadFile(manifest), now));
  for (const auto& h : now.Records) {
    if (h.Rev > now.ServerRev - 1) other.Records.push_back(h);
  }
  other.ServerRev = now.ServerRev;
  testsupport::WriteFile(manifest, EncodeJSON(other), 0644);

  auto lost = a.engine->SyncOnce(Bg());
  ASSERT_FALSE(lost);
  EXPECT_TRUE(lost.error().Is(ErrWritesLost())) << lost.error().Message();
  EXPECT_EQ(a.store->LoadSyncState(Bg())->LastError, lost.error().Message());

  hop.StripConditions(true);
  auto refused = a.engine->SyncOnce(Bg());
  ASSERT_FALSE(refused);
  EXPECT_TRUE(refused.error().Is(ErrNoConditionalWrite())) << refused.error().Message();
  EXPECT_GT(hop.ConditionsStripped(), 0);
  EXPECT_EQ(testsupport::ReadFile(manifest), EncodeJSON(other));

  hop.StripConditions(false);
  ASSERT_NO_FATAL_FAILURE(sync(a));
  Device fresh(*NewWebDAVProvider("device-f", nullptr, direct), std::string(BackendWebDAV));
  ASSERT_TRUE(fresh.engine->UnlockWithPassphrase(Bg(), kPassphrase));
  ASSERT_NO_FATAL_FAILURE(sync(fresh));
  EXPECT_EQ(hostNames(fresh), names);
  EXPECT_EQ(catalogue(fresh), catalogue(a));
  ASSERT_NO_FATAL_FAILURE(sync(b));
  EXPECT_EQ(catalogue(fresh), catalogue(b));
}

}  // namespace
}  // namespace velsync::testing
