/*
 * Runs provider creation over a table of targets and checks for each row whether it succeeds,
 * whether a provider comes out, and which secrets were asked for in which order. The rows start
 * from one filled-in target, edited where needed, and a recording reader stands in for the vault.
 * For cloud rows with a provider the session is read back through the accessors to see which
 * access token reached it.
 */
#include "internal/sync/factory.h"

#include <functional>

#include <gtest/gtest.h>

namespace velsync {
namespace {

// Fills settings for the three backends but no secret id, so `Backend` alone picks the one in use
// and each row adds the ids it needs. With BackendS3 unedited there is a bucket but no secret,
// hence no provider.
SyncConfig target(std::string_view backend) {
  SyncConfig c;
  c.Backend = std::string(backend);
  c.DeviceID = "dev_1";
  c.S3.Bucket = "bucket";
  c.S3.AccessKeyID = "AK";
  c.S3.Endpoint = "http://127.0.0.1:9000";
  c.S3.PathStyle = true;
  c.WebDAV.Endpoint = "https://dav.example/remote";
  c.WebDAV.Username = "me";
  c.DodiRuvaz.Endpoint = "https://sync.example";
  c.DodiRuvaz.DeviceID = "dev_c";
  c.DodiRuvaz.UserID = "u1";
  c.DodiRuvaz.UserEmail = "a@b.example";
  return c;
}

vault::SecretString secret(std::string_view s) { return vault::SecretString(std::string(s)); }

KnownSecrets known(std::function<void(KnownSecrets&)> fill) {
  KnownSecrets k;
  fill(k);
  return k;
}

TEST(NewTargetProvider, EachBackendFromItsTargetAndSecrets) {
  using Reads = std::vector<std::pair<std::string, std::string>>;
  struct Case {
    std::string name;
    SyncConfig cfg;
    KnownSecrets known;
    // True with `provider` false is the target that is not set up; when this is false, `provider`
    // is not compared.
    bool ok;
    bool provider;
    Reads reads;
    std::string access{};  // the cloud session's access token
  };
  auto with = [](SyncConfig c, auto edit) {
    edit(c);
    return c;
  };
  const Case cases[] = {
      {"off", target(BackendOff), {}, true, false, {}},
      {"s3 without secret", target(BackendS3), {}, true, false, {}},
      {"s3 without bucket", with(target(BackendS3), [](SyncConfig& c) { c.S3.Bucket.clear(); c.S3.SecretID = "s"; }),
       {}, true, false, {}},
      {"s3 from the vault", with(target(BackendS3), [](SyncConfig& c) { c.S3.SecretID = "s"; }), {}, true, true,
       {{"s", "sync_s3_secret"}}},
      {"s3 typed", with(target(BackendS3), [](SyncConfig& c) { c.S3.SecretID = "s"; }), known([](KnownSecrets& k) { k.S3SecretKey = secret("SK"); }),
       true, true, {}},
      {"s3 unreadable", with(target(BackendS3), [](SyncConfig& c) { c.S3.SecretID = "bad"; }), {}, false, false,
       {{"bad", "sync_s3_secret"}}},
      {"webdav from the vault", with(target(BackendWebDAV), [](SyncConfig& c) { c.WebDAV.SecretID = "d"; }), {}, true,
       true, {{"d", "sync_webdav_pass"}}},
      {"webdav typed", with(target(BackendWebDAV), [](SyncConfig& c) { c.WebDAV.SecretID = "d"; }),
       known([](KnownSecrets& k) { k.WebDAVPassword = secret("pw"); }), true, true, {}},
      {"webdav without password", target(BackendWebDAV), {}, true, true, {}},
      {"webdav without endpoint", with(target(BackendWebDAV), [](SyncConfig& c) { c.WebDAV.Endpoint.clear(); }), {},
       true, false, {}},
      {"webdav over plain http", with(target(BackendWebDAV), [](SyncConfig& c) { c.WebDAV.Endpoint = "http://dav.example"; }),
       {}, false, false, {}},
      {"cloud signed out", target(BackendDodiRuvaz), {}, true, false, {}},
      {"cloud from the vault",
       with(target(BackendDodiRuvaz),
            [](SyncConfig& c) {
              c.DodiRuvaz.AccessTokenSecretID = "a";
              c.DodiRuvaz.RefreshTokenSecretID = "r";
            }),
       {}, true, true, {{"a", "sync_access_token"}, {"r", "sync_refresh_token"}}, "vault:a"},
      {"cloud just signed in",
       with(target(BackendDodiRuvaz),
            [](SyncConfig& c) {
              // The ids are set although the tokens are in memory, since without them the target
              // would count as signed out. The empty read list shows that the reader is left
              // alone.
              c.DodiRuvaz.AccessTokenSecretID = "a";
              c.DodiRuvaz.RefreshTokenSecretID = "r";
            }),
       known([](KnownSecrets& k) {
         k.AccessToken = secret("fresh-a");
         k.RefreshToken = secret("fresh-r");
       }), true, true, {}, "fresh-a"},
  };
  for (const auto& c : cases) {
    Reads reads;
    SecretReader read = [&](std::string_view id, core::SecretKind kind) -> core::Result<vault::SecretString> {
      // Recorded before the failure below, so the unreadable row still lists its one read.
      reads.emplace_back(id, core::SecretKindName(kind));
      if (id == "bad") return core::Fail("vault: locked");
      // The answer carries the id, so "vault:a" in the session proves that its access token came
      // from the read of "a".
      return secret("vault:" + std::string(id));
    };
    auto p = NewTargetProvider(c.cfg, c.known, read);
    ASSERT_EQ(p.has_value(), c.ok) << c.name;
    EXPECT_EQ(reads, c.reads) << c.name;
    // A failed result holds no value, so `*p` must not be touched.
    if (!c.ok) continue;
    EXPECT_EQ(*p != nullptr, c.provider) << c.name;
    const bool cloud = c.cfg.Backend == BackendDodiRuvaz && c.provider;
    EXPECT_EQ(CloudOf(*p) != nullptr, cloud) << c.name;
    auto session = SessionOf(*p);
    ASSERT_EQ(session.has_value(), cloud) << c.name;
    if (!cloud) continue;
    EXPECT_EQ(session->AccessToken.Reveal(), c.access) << c.name;
    EXPECT_EQ(session->DeviceID, "dev_c");
    EXPECT_EQ(session->User.Email, "a@b.example");
  }
  // A null remote, as a target that is not set up yields, counts as no cloud service.
  EXPECT_FALSE(SessionOf(nullptr).has_value());
  EXPECT_FALSE(ListDevicesOf(core::Context::Background(), nullptr).has_value());
}

}  // namespace
}  // namespace velsync
