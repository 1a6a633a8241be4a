// Two devices, each with its own data directory, synchronising through the
// real peers: the S3 test server, Apache mod_dav and the cloud test service.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <set>
#include <thread>

#include <nlohmann/json.hpp>

#include "internal/core/encoding.h"
#include "internal/sync/cloud.h"
#include "internal/sync/device_test.h"
#include "internal/sync/objectstore.h"
#include "internal/sync/s3.h"
#include "internal/sync/webdav.h"
#include "tests/support/cloud_service.h"
#include "tests/support/peers.h"
#include "tests/support/sync_peers.h"
#include "tests/integration/sync_race.h"

namespace velsync::testing {
namespace {

using namespace std::chrono_literals;

// What must never reach a remote in the clear.
const std::vector<std::string> kClearTexts = {"db.internal.example",
                                              "deploy-operator",
                                              "Pa55w0rd-of-the-host",
                                              "s3cr3t-pass",
                                              "JBSWY3DPEHPK3PXP",
                                              "PRIVATE KEY",
                                              "proxy-pw",
                                              "10.0.0.5"};

void addNamedHost(Device& d) {
  core::Connection c;
  c.Name = "billing";
  c.Host = "db.internal.example";
  c.Port = 22;
  c.Username = "deploy-operator";
  c.AuthType = "password";
  auto saved = d.store->SaveConnectionWithCredentials(Bg(), &d.vault, core::AsBytes("Pa55w0rd-of-the-host"), c, {});
  ASSERT_TRUE(saved) << saved.error().Message();
}

std::vector<std::string> keysInOrder(const std::string& text) {
  std::vector<std::string> keys;
  auto j = nlohmann::ordered_json::parse(text);
  for (auto it = j.begin(); it != j.end(); ++it) keys.push_back(it.key());
  return keys;
}

// The layout of a store after set-up and one sync: the bare envelope, the
// manifest with its keys in order and one record object per head, and no
// catalogue text anywhere.
void checkLayout(const std::map<std::string, std::string>& objects, std::size_t entities) {
  ASSERT_TRUE(objects.contains("envelope.json"));
  ASSERT_TRUE(objects.contains("manifest.json"));
  EXPECT_EQ(keysInOrder(objects.at("envelope.json")),
            (std::vector<std::string>{"key_version", "kdf", "salt_b64", "argon2_time", "argon2_memory_kib",
                                      "argon2_threads", "wrapped_dek_b64", "dek_nonce_b64", "recovery_wrapped_dek_b64",
                                      "recovery_nonce_b64", "updated_at"}));
  EXPECT_EQ(keysInOrder(objects.at("manifest.json")), (std::vector<std::string>{"server_rev", "records", "snapshots"}));
  ObjectManifest m;
  ASSERT_TRUE(DecodeJSONInto(objects.at("manifest.json"), m));
  EXPECT_EQ(m.Records.size(), entities);
  EXPECT_EQ(m.ServerRev, static_cast<std::int64_t>(entities));
  std::set<std::string> records;
  for (const auto& [k, v] : objects) {
    if (k.starts_with("records/")) records.insert(k);
  }
  EXPECT_EQ(records.size(), entities);
  for (const auto& h : m.Records) {
    EXPECT_TRUE(records.contains("records/" + h.Blob + ".json")) << h.Blob;
    EXPECT_EQ(h.Blob.size(), 32u);
    EXPECT_EQ(h.EntityID.size(), 64u);
  }
  for (const auto& [k, v] : objects) {
    for (const auto& text : kClearTexts) {
      EXPECT_EQ(v.find(text), std::string::npos) << text << " in " << k;
      EXPECT_EQ(k.find(text), std::string::npos) << text << " in a key";
    }
  }
}

std::map<std::string, std::string> filesUnder(const std::filesystem::path& root) {
  std::map<std::string, std::string> out;
  for (const auto& e : std::filesystem::recursive_directory_iterator(root)) {
    if (e.is_regular_file()) out[std::filesystem::relative(e.path(), root).string()] = testsupport::ReadFile(e.path());
  }
  return out;
}

WebDAVConfig davTarget(const testsupport::ApacheDavPeer& dav, const std::string& prefix) {
  WebDAVConfig cfg;
  cfg.Endpoint = dav.url("/dav/");
  cfg.Prefix = prefix;
  cfg.Username = dav.user();
  cfg.Password = vault::SecretString(dav.password());
  return cfg;
}

// Device A sets the remote up and pushes its catalogue; device B unlocks
// with the recovery key and pulls it; B renames a host and A pulls that.
// `beforeEditSync` runs with B after its edit, before the sync that pushes it.
void setUpSyncAndEdit(Device& a, Device& b, const std::function<void()>& checkStore,
                      const std::function<void(Device&)>& beforeEditSync = nullptr) {
  a.fillCatalogue();
  addNamedHost(a);
  const std::string recovery = setUpRemote(a);
  ASSERT_FALSE(recovery.empty());
  ASSERT_NO_FATAL_FAILURE(join(b, recovery));
  EXPECT_EQ(catalogue(b), catalogue(a));
  if (checkStore) checkStore();

  auto hosts = b.store->ListConnections(Bg());
  ASSERT_TRUE(hosts && !hosts->empty());
  core::Connection c = hosts->front();
  c.Name = "renamed on b";
  ASSERT_TRUE(b.store->SaveConnection(Bg(), c));
  if (beforeEditSync) beforeEditSync(b);
  sync(b);
  sync(a);
  EXPECT_EQ(catalogue(a), catalogue(b));
}

TEST(TwoDevicesThroughS3, SetUpSyncAndEdit) {
  testsupport::S3TestPeer peer;
  const S3Config cfg = s3Target(peer);
  Device a(*NewS3Provider("device-a", nullptr, cfg));
  Device b(*NewS3Provider("device-b", nullptr, cfg));
  setUpSyncAndEdit(a, b, [&] { checkLayout(peer.Objects(), a.collect().size()); });
}

TEST(TwoDevicesThroughWebDAV, SetUpSyncAndEdit) {
  testsupport::ApacheDavPeer dav;
  const WebDAVConfig cfg = davTarget(dav, "velmora");
  Device a(*NewWebDAVProvider("device-a", nullptr, cfg));
  Device b(*NewWebDAVProvider("device-b", nullptr, cfg));
  const auto manifest = dav.root() / "dav/velmora/manifest.json";
  setUpSyncAndEdit(
      a, b, [&] { checkLayout(filesUnder(dav.root() / "dav/velmora"), a.collect().size()); },
      [&](Device& d) {
        // Within a second of the manifest's last write Apache's ETag is weak:
        // the push is refused with the weak-ETag error and the change stays
        // local; a sync after that second goes through.
        std::filesystem::last_write_time(manifest, std::filesystem::file_time_type::clock::now() + 1h);
        auto weak = d.engine->SyncOnce(Bg());
        ASSERT_FALSE(weak);
        EXPECT_EQ(weak.error().Message(), "sync: 存储端需要提供强 ETag 以保护并发写入");
        std::filesystem::last_write_time(manifest, std::filesystem::file_time_type::clock::now() - 1h);
      });
}

TEST(TwoDevicesThroughCloud, SetUpSyncAndEdit) {
  testsupport::CloudTestService svc;
  auto pa = *DodiRuvazProvider::New(svc.url(), nullptr);
  auto pb = *DodiRuvazProvider::New(svc.url(), nullptr);
  ASSERT_TRUE(pa->Register(Bg(), "two@example.com", "pw", "Two", "laptop", kCloudOSName));
  ASSERT_TRUE(pb->Login(Bg(), "two@example.com", "pw", "desktop", kCloudOSName));
  Device a(pa, std::string(BackendDodiRuvaz));
  Device b(pb, std::string(BackendDodiRuvaz));
  setUpSyncAndEdit(a, b, nullptr);
}

TEST(FifteenRoundRace, ThroughS3) {
  testsupport::S3TestPeer peer;
  const S3Config cfg = s3Target(peer);
  raceFifteenRounds([&](const std::string& dev) { return *NewS3Provider(dev, nullptr, cfg); }, "s3");
}

TEST(FifteenRoundRace, ThroughApacheWebDAV) {
  testsupport::ApacheDavPeer dav;
  const WebDAVConfig cfg = davTarget(dav, "race");
  raceFifteenRounds([&](const std::string& dev) { return *NewWebDAVProvider(dev, nullptr, cfg); }, "webdav");
}

TEST(FifteenRoundRace, ThroughTheCloudService) {
  testsupport::CloudTestService svc;
  bool registered = false;
  raceFifteenRounds(
      [&](const std::string& dev) {
        auto p = *DodiRuvazProvider::New(svc.url(), nullptr);
        auto st = registered ? p->Login(Bg(), "race@example.com", "pw", dev, kCloudOSName)
                             : p->Register(Bg(), "race@example.com", "pw", "Race", dev, kCloudOSName);
        EXPECT_TRUE(st);
        registered = true;
        return std::shared_ptr<RemoteProvider>(p);
      },
      std::string(BackendDodiRuvaz));
}

// One object written through the S3 API with SigV4 (curl's signer) and no
// write condition, as anyone holding the bucket's credentials (or the
// service itself) could write it.
void putObject(const testsupport::S3TestPeer& peer, const std::string& key, const std::string& body) {
  ASSERT_EQ(s3Object(peer, "PUT", key, body), "200") << key;
}

// A hostile store: device A writes v1, then v2 of a snippet; device B applies
// v2. The store then serves v1's record object again above its head revision. B refuses
// it with an error naming the snippet and keeps v2; A does not roll its own
// write back either, and neither pushes anything over it.
TEST(TwoDevicesThroughS3, AnOlderRecordServedAgainIsRefused) {
  testsupport::S3TestPeer peer;
  const S3Config cfg = s3Target(peer);
  Device a(*NewS3Provider("device-a", nullptr, cfg));
  Device b(*NewS3Provider("device-b", nullptr, cfg));

  core::Snippet sn;
  sn.Title = "部署";
  sn.Template = "echo v1-old";
  auto saved = a.store->SaveSnippet(Bg(), sn);
  ASSERT_TRUE(saved) << saved.error().Message();
  std::string recovery;
  ASSERT_TRUE(a.engine->Initialize(Bg(), kPassphrase, &recovery));
  ASSERT_TRUE(a.engine->SyncOnce(Bg()));
  const ObjectManifest first = manifestOf(peer);
  ASSERT_EQ(first.Records.size(), 1u);
  const std::string v1Object = peer.Objects().at("records/" + first.Records[0].Blob + ".json");

  saved->Template = "echo v2-current";
  ASSERT_TRUE(a.store->SaveSnippet(Bg(), *saved));
  ASSERT_TRUE(a.engine->SyncOnce(Bg()));
  ASSERT_TRUE(b.engine->UnlockWithRecoveryKey(Bg(), recovery));
  ASSERT_TRUE(b.engine->SyncOnce(Bg()));
  ASSERT_EQ(b.snippetTemplate(saved->ID), "echo v2-current");

  // The hostile step: v1's ciphertext under a new object and a higher
  // revision, and a manifest whose head points at it.
  ObjectManifest m = manifestOf(peer);
  ASSERT_EQ(m.Records.size(), 1u);
  m.ServerRev += 1;
  m.Records[0].Rev = m.ServerRev;
  m.Records[0].Blob = "0123456789abcdef0123456789abcdef";
  auto replay = nlohmann::json::parse(v1Object);
  replay["rev"] = m.ServerRev;
  putObject(peer, "records/" + m.Records[0].Blob + ".json", replay.dump());
  putObject(peer, std::string(kManifestKey), EncodeJSON(m));
  const auto served = peer.Objects();

  const std::string named = "sync: 远端送回了比本设备已同步版本更旧的记录，已拒绝：snippet " + saved->ID + " “部署”";
  for (Device* d : {&b, &a}) {
    auto st = d->engine->SyncOnce(Bg());
    ASSERT_FALSE(st);
    EXPECT_TRUE(st.error().Is(ErrRolledBack()));
    EXPECT_EQ(st.error().Message(), named);
    EXPECT_EQ(d->snippetTemplate(saved->ID), "echo v2-current");
    EXPECT_EQ(d->store->LoadSyncState(Bg())->LastError, named);
  }
  EXPECT_EQ(peer.Objects(), served);  // nothing pushed over the replay
}

// s3rver answers 200 to writes whose condition fails: two devices would
// overwrite each other's manifest. The remote is refused before the first
// write, and nothing of the catalogue reaches it.
TEST(ConditionalWriteProbe, S3rverIsRefusedBeforeAnythingIsWritten) {
  testsupport::S3rverPeer peer;
  S3Config cfg;
  cfg.Endpoint = peer.endpoint();
  cfg.Bucket = testsupport::S3rverPeer::kBucket;
  cfg.PathStyle = true;
  cfg.AccessKeyID = testsupport::S3rverPeer::kKey;
  cfg.SecretKey = vault::SecretString(testsupport::S3rverPeer::kKey);
  auto provider = NewS3Provider("device-a", nullptr, cfg);
  ASSERT_TRUE(provider) << provider.error().Message();
  auto probe = (*provider)->VerifyConditionalWrites(Bg());
  ASSERT_FALSE(probe);
  EXPECT_TRUE(probe.error().Is(ErrNoConditionalWrite()));
  EXPECT_EQ(probe.error().Message(),
            "sync: 存储端忽略了条件写入（If-None-Match: *），请使用支持 If-Match 和 If-None-Match 的服务");
  EXPECT_TRUE(peer.Files().empty());

  // The engine never gets as far as the envelope or a push.
  Device a(*provider);
  a.fillCatalogue();
  std::string recovery;
  auto set = a.engine->Initialize(Bg(), kPassphrase, &recovery);
  ASSERT_FALSE(set);
  EXPECT_TRUE(set.error().Is(ErrNoConditionalWrite()));
  EXPECT_TRUE(recovery.empty());
  EXPECT_TRUE(peer.Files().empty()) << peer.Files().front();
  auto pushed = (*provider)->Push(Bg(), {PushRecord{"connection", std::string(64, 'a'), 0, false, 1, "AAAAAAAAAAAAAAAA",
                                                    "Y2lwaGVy", std::string(64, 'c')}});
  ASSERT_FALSE(pushed);
  EXPECT_TRUE(pushed.error().Is(ErrNoConditionalWrite()));
  EXPECT_TRUE(peer.Files().empty());
}

}  // namespace
}  // namespace velsync::testing
