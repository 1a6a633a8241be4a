#include "internal/core/records.h"

#include <gtest/gtest.h>

namespace core {
namespace {

// The stored names are in users' vaults, databases, backups and sync
// payloads: each kind keeps its name byte for byte, and a name reads back as
// the same kind.
TEST(SecretKind, StoredNamesRoundTrip) {
  struct Case {
    SecretKind kind;
    std::string_view name;
    bool syncable;
  } cases[] = {
      {SecretKind::Password, "password", true},
      {SecretKind::TOTPSeed, "totp_seed", true},
      {SecretKind::PrivateKey, "private_key", true},
      {SecretKind::KeyPassphrase, "key_passphrase", true},
      {SecretKind::ProxyPassword, "proxy_password", true},
      {SecretKind::AIAPIKey, "ai_api_key", true},
      {SecretKind::SyncKeyMaterial, "sync_key_material", false},
      {SecretKind::SyncAccessToken, "sync_access_token", false},
      {SecretKind::SyncRefreshToken, "sync_refresh_token", false},
      {SecretKind::SyncS3Secret, "sync_s3_secret", false},
      {SecretKind::SyncWebDAVPass, "sync_webdav_pass", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(SecretKindName(c.kind), c.name);
    auto back = ParseSecretKind(c.name);
    ASSERT_TRUE(back);
    EXPECT_EQ(*back, c.kind);
    EXPECT_EQ(IsSyncableSecretKind(c.kind), c.syncable);
  }
  EXPECT_EQ(SyncableSecretKindsSQL(),
            "('password','totp_seed','private_key','key_passphrase','proxy_password','ai_api_key')");
}

// A name that is not one of them, however close, is a clear error that names
// it (quoted, so control bytes cannot reach a log or the window).
TEST(SecretKind, UnknownNamesAreAnError) {
  for (std::string_view bad :
       {std::string_view(""), std::string_view("Password"), std::string_view("password "), std::string_view("sync_s3"),
        std::string_view("password\0", 9), std::string_view("\x1b[31m")}) {
    auto k = ParseSecretKind(bad);
    ASSERT_FALSE(k) << bad;
    EXPECT_TRUE(k.error().Is(ErrUnknownSecretKind()));
    EXPECT_TRUE(k.error().Message().starts_with("core: 未知的凭据类型 \"")) << k.error().Message();
    EXPECT_EQ(k.error().Message().find('\x1b'), std::string::npos);
  }
}

}  // namespace
}  // namespace core
