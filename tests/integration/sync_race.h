// What the sync peer tests share: a sync that must succeed, a device's
// catalogue as comparable text, and the fifteen-round race of two devices.
#pragma once

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "internal/sync/device_test.h"
#include "internal/sync/objectstore.h"
#include "tests/support/peers.h"
#include "tests/support/sync_peers.h"

namespace velsync::testing {

inline void sync(Device& d) {
  auto st = d.engine->SyncOnce(Bg());
  ASSERT_TRUE(st) << st.error().Message();
}

// Sets the remote up from `d`, pushes its catalogue and answers the
// recovery key (empty when set-up failed, which is reported).
inline std::string setUpRemote(Device& d) {
  std::string recovery;
  auto set = d.engine->Initialize(Bg(), kPassphrase, &recovery);
  EXPECT_TRUE(set) << set.error().Message();
  if (!set) return {};
  auto st = d.engine->SyncOnce(Bg());
  EXPECT_TRUE(st) << st.error().Message();
  return recovery;
}

// `d` unlocks the remote with the recovery key and pulls.
inline void join(Device& d, const std::string& recovery) {
  auto st = d.engine->UnlockWithRecoveryKey(Bg(), recovery);
  ASSERT_TRUE(st) << st.error().Message();
  sync(d);
}

// The synchronised catalogue of a device as comparable text.
inline std::set<std::string> catalogue(Device& d) {
  std::set<std::string> out;
  for (const auto& e : d.collect()) {
    out.insert(e.EntityType + "/" + e.EntityID + "/" + e.Payload + (e.Deleted ? "/deleted" : ""));
  }
  return out;
}

// Two devices add a host each and sync at the same instant, 15 rounds;
// a device whose sync lost every attempt to the other one syncs again.
// Afterwards a fresh third device unlocks and finds all 30 hosts: no
// accepted push was lost on the way.
inline void raceFifteenRounds(const std::function<std::shared_ptr<RemoteProvider>(const std::string& device)>& provider,
                       const std::string& backend) {
  Device a(provider("device-a"), backend), b(provider("device-b"), backend);
  const std::string recovery = setUpRemote(a);
  ASSERT_FALSE(recovery.empty());
  ASSERT_NO_FATAL_FAILURE(join(b, recovery));
  std::set<std::string> names;
  int retried = 0;
  for (int round = 0; round < 15; ++round) {
    for (auto [d, who] : {std::pair<Device*, const char*>{&a, "a"}, {&b, "b"}}) {
      core::Connection c;
      c.Name = std::string(who) + "-" + std::to_string(round);
      c.Host = c.Name + ".race.example";
      c.AuthType = "agent";
      ASSERT_TRUE(d->store->SaveConnection(Bg(), c));
      names.insert(c.Name);
    }
    std::vector<std::string> errors(2);
    auto run = [&](Device& d, std::string& err) {
      for (int attempt = 0; attempt < 10; ++attempt) {
        auto st = d.engine->SyncOnce(Bg());
        if (st) return;
        err += st.error().Message() + "\n";
        // Only a lost race, or the other device's write lock, may make a
        // sync try again.
        if (!st.error().Is(ErrVersionChanged()) && !st.error().Is(ErrRemoteBusy())) return;
      }
    };
    std::thread ta([&] { run(a, errors[0]); });
    std::thread tb([&] { run(b, errors[1]); });
    ta.join();
    tb.join();
    for (const auto& e : errors) {
      for (std::size_t at = 0; (at = e.find('\n', at)) != std::string::npos; ++at) ++retried;
      EXPECT_TRUE(e.empty() || e.find("远端版本已变更") != std::string::npos ||
                  e.find("另一台设备正在同步") != std::string::npos)
          << e;
    }
  }
  sync(a);
  sync(b);
  sync(a);
  Device fresh(provider("device-c"), backend);
  ASSERT_TRUE(fresh.engine->UnlockWithPassphrase(Bg(), kPassphrase));
  sync(fresh);
  std::set<std::string> seen;
  auto hosts = fresh.store->ListConnections(Bg());
  ASSERT_TRUE(hosts);
  for (const auto& h : *hosts) seen.insert(h.Name);
  EXPECT_EQ(seen, names);
  EXPECT_EQ(catalogue(fresh), catalogue(a));
  EXPECT_EQ(catalogue(fresh), catalogue(b));
  ::testing::Test::RecordProperty("syncs_retried", retried);
}

// One request on an object of the S3 test server, signed by curl's own
// signer and without a write condition, as anyone holding the bucket's
// credentials could send it; answers the HTTP status.
inline std::string s3Object(const testsupport::S3TestPeer& peer, const std::string& method, const std::string& key,
                            const std::string& body = "") {
  testsupport::TempDir tmp("velmora-s3-object");
  testsupport::WriteFile(tmp / "body", body);
  const auto& o = peer.options();
  std::string code;
  testsupport::RunCommand("curl -s -o /dev/null -w '%{http_code}' -X " + method +
                              (method == "PUT" ? " --data-binary @" + (tmp / "body").string() : std::string()) +
                              " -H 'x-amz-content-sha256: UNSIGNED-PAYLOAD' --aws-sigv4 'aws:amz:" + o.region +
                              ":s3' --user '" + o.accessKey + ":" + o.secretKey + "' '" + peer.endpoint() + "/" +
                              o.bucket + "/" + key + "'",
                          &code);
  return code;
}

// The S3 test server's bucket as a sync target.
inline S3Config s3Target(const testsupport::S3TestPeer& peer) {
  S3Config cfg;
  cfg.Endpoint = peer.endpoint();
  cfg.Bucket = peer.options().bucket;
  cfg.PathStyle = true;
  cfg.AccessKeyID = peer.options().accessKey;
  cfg.SecretKey = vault::SecretString(peer.options().secretKey);
  return cfg;
}

inline ObjectManifest manifestOf(const testsupport::S3TestPeer& peer) {
  ObjectManifest m;
  EXPECT_TRUE(DecodeJSONInto(peer.Objects().at(std::string(kManifestKey)), m));
  return m;
}

}  // namespace velsync::testing
