/*
 * Runs the vault against real key files in temporary folders, and in two tests also passes the
 * Meta and a secret through the store. The password tests share one password-mode Meta, built on
 * first use, and edit copies of it. Where only a failure is wanted, those copies often carry cheap
 * Argon2 parameters, which derive a different key and so fail quickly. Tests of cool-downs and
 * idle locking install a clock they move by hand instead of sleeping.
 */
#include "internal/vault/vault.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <atomic>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "internal/core/context.h"
#include "internal/core/encoding.h"
#include "internal/platform/dataprotect.h"
#include "internal/storage/store.h"
#include "internal/vault/devicekey.h"
#include "tests/support/tempdir.h"

namespace vault {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;
using testsupport::TempDir;

constexpr std::string_view kPassword = "correct horse battery staple";

// Returns -1 when the path cannot be read, which matches no expected mode. The mask drops the file
// type bits, so a regular file with st_mode 0100600 gives 0600.
int ModeOf(const fs::path& p) {
  struct stat st {};
  if (::stat(p.c_str(), &st) != 0) return -1;
  return static_cast<int>(st.st_mode & 07777);
}

// A clock the test moves by hand.
struct FakeClock {
  // Starts at 1000 s, later than the vault's default cool-down end at the clock's zero, so no
  // attempt is refused at the outset. Atomic because several threads read it in the parallel test.
  std::atomic<std::int64_t> ns{1'000'000'000'000};
  EnvelopeVault::TimePoint Now() const { return EnvelopeVault::TimePoint(std::chrono::nanoseconds(ns.load())); }
  void Advance(std::chrono::nanoseconds d) { ns += d.count(); }
  // The vault keeps a callback to this object, so the clock must stay alive and in place for as
  // long as the vault asks for the time.
  void Install(EnvelopeVault& v) {
    v.SetClock([this] { return Now(); });
  }
};

// Turns a failure into text instead of asserting, so a comparison with the expected plaintext
// prints the reason.
std::string OpenText(EnvelopeVault& v, std::string_view id, std::string_view kind, const core::SealedSecret& s) {
  auto r = v.Open(id, kind, s.Nonce, s.Ciphertext);
  if (!r) return "<error: " + r.error().Message() + ">";
  return std::string(r->view());
}

// One expensive password switch shared by the tests that need a password-mode
// Meta: the data key behind it, a secret sealed under that key, and the Meta.
struct PasswordSetup {
  TempDir dir{"vault-pw"};
  Meta meta;
  // Sealed as id "sec_1" and kind "password"; opening it needs the same pair.
  core::SealedSecret sealed;
};

// The static initialiser runs once, even with several threads, so the costly derivation is paid a
// single time. The object is shared by reference: tests copy the Meta before they edit it.
PasswordSetup& SharedPasswordSetup() {
  // Kept to the end of the process, whose exit removes its folder.
  static const std::unique_ptr<PasswordSetup> setup = [] {
    auto s = std::make_unique<PasswordSetup>();
    EnvelopeVault v;
    // EXPECT is used because ASSERT returns without a value, which does not compile in a lambda
    // that returns one.
    EXPECT_TRUE(v.InitDeviceMode(s->dir.path()));
    auto sealed = v.Seal("sec_1", "password", core::AsBytes("hunter2"));
    EXPECT_TRUE(sealed);
    s->sealed = *sealed;
    // The save callback accepts the Meta without storing it. The switch also removes the device
    // key file, so afterwards this Meta opens with kPassword alone.
    auto r = v.SwitchToMasterPassword(kPassword, s->dir.path(), 600, [](const Meta&) { return core::Ok(); });
    EXPECT_TRUE(r.status) << r.status.error().Message();
    s->meta = r.meta;
    return s;
  }();
  return *setup;
}

TEST(EnvelopeVault, FirstStartWritesDeviceMetaAndRestartUnlocksToSameKey) {
  TempDir tmp("vault-first");
  // Neither folder exists yet, so the initialisation has to create both levels; their modes are
  // checked below.
  const fs::path data = tmp / "nested/data";
  const auto ctx = core::Context::Background();

  EnvelopeVault v;
  EXPECT_TRUE(v.IsLocked());
  EXPECT_EQ(v.Mode(), "device");
  auto meta = v.InitDeviceMode(data);
  ASSERT_TRUE(meta) << meta.error().Message();
  EXPECT_FALSE(v.IsLocked());
  EXPECT_EQ(meta->Mode, "device");
  // 48 bytes are the 32-byte data key plus the 16-byte authentication tag.
  EXPECT_EQ(meta->WrappedDEK.size(), 48u);
  EXPECT_EQ(meta->DEKNonce.size(), 12u);
  // Device mode derives nothing from a password, so the password fields must stay at their
  // defaults.
  EXPECT_TRUE(meta->Argon2Salt.empty());
  EXPECT_EQ(meta->Argon2Time, 0u);
  EXPECT_EQ(meta->Argon2Memory, 0u);
  EXPECT_EQ(meta->Argon2Threads, 0u);
  EXPECT_EQ(meta->LockTimeoutSec, 0);
  EXPECT_EQ(ModeOf(data / "device.kek.dpapi"), 0600);
  EXPECT_EQ(ModeOf(data), 0700);
  EXPECT_EQ(ModeOf(tmp / "nested"), 0700);

  // Declared outside the block so that the id outlives the first store, which is dropped at the
  // closing brace before the database is opened again.
  std::string secret_id;
  {
    auto store = storage::Store::Open(ctx, (data / "velmora.db").string());
    ASSERT_TRUE(store) << store.error().Message();
    ASSERT_TRUE((*store)->SaveVaultMeta(ctx, *meta));
    auto id = (*store)->PutSecret(ctx, &v, "", core::SecretKind::Password, core::AsBytes("hunter2"));
    ASSERT_TRUE(id) << id.error().Message();
    secret_id = *id;
  }

  // Restart: a new vault reads the row back and unlocks with the key file.
  auto store = storage::Store::Open(ctx, (data / "velmora.db").string());
  ASSERT_TRUE(store);
  auto loaded = (*store)->LoadVaultMeta(ctx);
  ASSERT_TRUE(loaded && loaded->has_value());
  // The first star unwraps the result, the second the optional row. Comparing the whole Meta
  // catches a field the store loses.
  EXPECT_EQ(**loaded, *meta);
  EnvelopeVault v2;
  ASSERT_TRUE(v2.UnlockWithDevice(data, **loaded));
  EXPECT_EQ(v2.Mode(), "device");
  // Opening the old secret is the real proof that both vaults hold the same data key; a successful
  // unlock alone would not show it.
  auto plain = (*store)->GetSecret(ctx, &v2, secret_id, core::SecretKind::Password);
  ASSERT_TRUE(plain) << plain.error().Message();
  EXPECT_EQ(plain->view(), "hunter2");
}

TEST(EnvelopeVault, DeviceKeyFileIsReusedNeverReplaced) {
  TempDir tmp("vault-kek");
  // Creates the key file before any vault exists, so the initialisation below meets one it did not
  // write.
  auto kek = LoadOrCreateDeviceKEK(tmp.path());
  ASSERT_TRUE(kek);
  // The raw file bytes are compared later, so even rewriting the same key in a new protected form
  // would be noticed.
  const std::string before = testsupport::ReadFile(tmp / "device.kek.dpapi");
  ASSERT_FALSE(before.empty());

  EnvelopeVault v;
  auto meta = v.InitDeviceMode(tmp.path());
  ASSERT_TRUE(meta);
  EXPECT_EQ(testsupport::ReadFile(tmp / "device.kek.dpapi"), before);

  // The key loaded from the file is the one that wraps the data key.
  EnvelopeVault v2;
  EXPECT_TRUE(v2.UnlockWithDevice(tmp.path(), *meta));

  // An exclusive create over the existing file fails and leaves it alone.
  auto again = SaveNewDeviceKEK(DeviceKEKPath(tmp.path()), core::AsBytes("other"));
  ASSERT_FALSE(again);
  // The caller can tell a file that already exists from other write errors.
  EXPECT_TRUE(IsFileExists(again.error()));
  EXPECT_EQ(testsupport::ReadFile(tmp / "device.kek.dpapi"), before);
}

TEST(EnvelopeVault, DeviceUnlockFailures) {
  TempDir tmp("vault-dev");
  EnvelopeVault v;
  auto meta = v.InitDeviceMode(tmp.path());
  ASSERT_TRUE(meta);
  const fs::path file = tmp / "device.kek.dpapi";
  // Kept so the file can be put back for the cases that need a working device key.
  const std::string good = testsupport::ReadFile(file);

  // Missing file: the file system's error, and nothing is created.
  fs::remove(file);
  // One vault goes through all the failures below, which shows that none of them unlocks it or
  // stops the final unlock.
  EnvelopeVault v2;
  auto st = v2.UnlockWithDevice(tmp.path(), *meta);
  ASSERT_FALSE(st);
  EXPECT_TRUE(core::Is(st.error(), ErrDeviceKeyMissing())) << st.error().Message();
  EXPECT_FALSE(fs::exists(file));
  EXPECT_TRUE(v2.IsLocked());

  // A protected payload of the wrong length is a damaged key, and neither the
  // unlock nor a new initialisation replaces the file.
  auto short_blob = platform::ProtectData(core::AsBytes(std::string(16, 'k')));
  ASSERT_TRUE(short_blob);
  testsupport::WriteFile(file, std::string(short_blob->view()));
  st = v2.UnlockWithDevice(tmp.path(), *meta);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Message(), "设备密钥损坏");
  auto init = v2.InitDeviceMode(tmp.path());
  ASSERT_FALSE(init);
  EXPECT_EQ(init.error().Message(), "设备密钥损坏");
  EXPECT_EQ(testsupport::ReadFile(file), std::string(short_blob->view()));

  // A file that cannot be unprotected is not replaced either.
  testsupport::WriteFile(file, "garbage that is no blob of ours");
  EXPECT_FALSE(v2.UnlockWithDevice(tmp.path(), *meta));
  // A replacement key here would make every data key wrapped under the old one unrecoverable, so
  // the initialisation must fail instead.
  EXPECT_FALSE(v2.InitDeviceMode(tmp.path()));
  EXPECT_EQ(testsupport::ReadFile(file), "garbage that is no blob of ours");

  // A wrapped key that does not open under the device key.
  testsupport::WriteFile(file, good);
  Meta bad = *meta;
  // One flipped bit breaks the authentication although the device key is right again.
  bad.WrappedDEK[0] ^= 1;
  st = v2.UnlockWithDevice(tmp.path(), bad);
  ASSERT_FALSE(st);
  EXPECT_TRUE(st.error().Message().starts_with("设备密钥解封失败: ")) << st.error().Message();
  bad = *meta;
  // Leaves 11 of the 12 nonce bytes. This fails before authentication, with its own text behind
  // the same prefix.
  bad.DEKNonce.pop_back();
  st = v2.UnlockWithDevice(tmp.path(), bad);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Message(), "设备密钥解封失败: invalid nonce length");
  EXPECT_TRUE(v2.IsLocked());
  // The untouched Meta still opens: failed device unlocks start no cool-down.
  EXPECT_TRUE(v2.UnlockWithDevice(tmp.path(), *meta));
}

TEST(EnvelopeVault, SealAndOpenBindIdAndKind) {
  TempDir tmp("vault-seal");
  EnvelopeVault v;
  ASSERT_TRUE(v.InitDeviceMode(tmp.path()));

  auto s = v.Seal("sec_a", "password", core::AsBytes("p4ss"));
  ASSERT_TRUE(s);
  EXPECT_EQ(s->Nonce.size(), 12u);
  // The ciphertext is as long as the plaintext, followed by the 16-byte tag.
  EXPECT_EQ(s->Ciphertext.size(), 4u + 16u);
  EXPECT_EQ(OpenText(v, "sec_a", "password", *s), "p4ss");

  // Two seals of the same text differ (fresh nonce).
  auto s2 = v.Seal("sec_a", "password", core::AsBytes("p4ss"));
  ASSERT_TRUE(s2);
  EXPECT_NE(s->Nonce, s2->Nonce);

  // Takes the nonce and ciphertext separately so each case can spoil one input and keep the others
  // valid. An ASSERT in here leaves just the lambda, so the remaining cases still run.
  auto expect_integrity = [&](std::string_view id, std::string_view kind, const core::Bytes& nonce,
                              const core::Bytes& ct, const char* what) {
    auto r = v.Open(id, kind, nonce, ct);
    ASSERT_FALSE(r) << what;
    EXPECT_TRUE(core::Is(r.error(), ErrSecretIntegrity())) << what << ": " << r.error().Message();
    EXPECT_EQ(r.error().Message(), "vault: 密文完整性或 AAD 校验失败");
  };
  expect_integrity("sec_a", "totp_seed", s->Nonce, s->Ciphertext, "other kind");
  expect_integrity("sec_b", "password", s->Nonce, s->Ciphertext, "other id");
  // "id:kind" is the associated data: moving the colon must not collide.
  expect_integrity("sec", "a:password", s->Nonce, s->Ciphertext, "shifted separator");
  core::Bytes short_nonce(s->Nonce.begin(), s->Nonce.end() - 1);
  expect_integrity("sec_a", "password", short_nonce, s->Ciphertext, "11-byte nonce");
  core::Bytes tampered = s->Ciphertext;
  tampered[0] ^= 0x80;
  expect_integrity("sec_a", "password", s->Nonce, tampered, "tampered body");
  tampered = s->Ciphertext;
  // The tag sits at the end, so this changes the tag and leaves the body intact.
  tampered.back() ^= 1;
  expect_integrity("sec_a", "password", s->Nonce, tampered, "tampered tag");
  // Five bytes cannot hold a 16-byte tag, so the length has to be checked before a body size is
  // worked out.
  expect_integrity("sec_a", "password", s->Nonce, core::Bytes(5), "shorter than a tag");

  // Empty plaintext round-trips.
  auto e = v.Seal("sec_e", "ai_api_key", {});
  ASSERT_TRUE(e);
  // With no plaintext the tag is all that remains, and it still authenticates the id and kind.
  EXPECT_EQ(e->Ciphertext.size(), 16u);
  EXPECT_EQ(OpenText(v, "sec_e", "ai_api_key", *e), "");

  // A second vault with another data key cannot open it.
  TempDir tmp2("vault-seal2");
  EnvelopeVault other;
  ASSERT_TRUE(other.InitDeviceMode(tmp2.path()));
  // Id, kind, nonce and ciphertext all match the seal, so the different data key is the sole cause
  // of the failure.
  EXPECT_FALSE(other.Open("sec_a", "password", s->Nonce, s->Ciphertext));
}

TEST(EnvelopeVault, LockedVaultRefusesSecretsAndSwitches) {
  TempDir tmp("vault-locked");
  EnvelopeVault v;
  ASSERT_TRUE(v.InitDeviceMode(tmp.path()));
  auto s = v.Seal("sec_a", "password", core::AsBytes("x"));
  ASSERT_TRUE(s);
  v.Lock();
  EXPECT_TRUE(v.IsLocked());
  EXPECT_EQ(v.Mode(), "device");

  // Stays false if the switches refuse before they call save; otherwise a locked vault could
  // overwrite the stored Meta.
  bool saved = false;
  auto save = [&](const Meta&) {
    saved = true;
    return core::Ok();
  };
  auto seal = v.Seal("sec_a", "password", core::AsBytes("x"));
  ASSERT_FALSE(seal);
  EXPECT_TRUE(core::Is(seal.error(), ErrVaultLocked()));
  // Callers in other modules compare with the core sentinel, so both accessors have to match.
  EXPECT_TRUE(core::Is(seal.error(), core::ErrVaultLocked()));
  EXPECT_EQ(seal.error().Message(), "vault: 凭据保险箱处于锁定状态");
  auto open = v.Open("sec_a", "password", s->Nonce, s->Ciphertext);
  ASSERT_FALSE(open);
  EXPECT_TRUE(core::Is(open.error(), ErrVaultLocked()));
  auto sw = v.SwitchToMasterPassword("pw", tmp.path(), 0, save);
  ASSERT_FALSE(sw.status);
  EXPECT_TRUE(core::Is(sw.status.error(), ErrVaultLocked()));
  // A refusal before the save returns an empty Meta, unlike a failed cleanup, which returns the
  // saved one.
  EXPECT_TRUE(sw.meta.Mode.empty());
  auto dev = v.SwitchToDeviceMode(tmp.path(), save);
  ASSERT_FALSE(dev);
  EXPECT_TRUE(core::Is(dev.error(), ErrVaultLocked()));
  // The empty password is refused before the lock is looked at.
  sw = v.SwitchToMasterPassword("", tmp.path(), 0, save);
  ASSERT_FALSE(sw.status);
  EXPECT_EQ(sw.status.error().Message(), "主密码不能为空");
  EXPECT_FALSE(saved);
  // The refused switch must not have reached the removal; without this file the vault could not be
  // unlocked again.
  EXPECT_TRUE(fs::exists(tmp / "device.kek.dpapi"));
}

TEST(EnvelopeVault, SwitchToPasswordAndBackWithTheStore) {
  TempDir tmp("vault-switch");
  const auto ctx = core::Context::Background();
  auto store = storage::Store::Open(ctx, (tmp / "velmora.db").string());
  ASSERT_TRUE(store);
  storage::Store& st = **store;
  auto save = [&](const Meta& m) { return st.SaveVaultMeta(ctx, m); };

  EnvelopeVault v;
  auto meta = v.InitDeviceMode(tmp.path());
  ASSERT_TRUE(meta);
  ASSERT_TRUE(st.SaveVaultMeta(ctx, *meta));
  auto id = st.PutSecret(ctx, &v, "", core::SecretKind::Password, core::AsBytes("hunter2"));
  ASSERT_TRUE(id);

  // A failing save keeps device mode and the key file.
  auto failed = v.SwitchToMasterPassword(kPassword, tmp.path(), 300,
                                         [](const Meta&) { return core::Status(core::Fail("disk full")); });
  ASSERT_FALSE(failed.status);
  EXPECT_EQ(failed.status.error().Message(), "保存主密码保护失败: disk full");
  EXPECT_EQ(v.Mode(), "device");
  EXPECT_TRUE(fs::exists(tmp / "device.kek.dpapi"));

  auto pw = v.SwitchToMasterPassword(kPassword, tmp.path(), 300, save);
  ASSERT_TRUE(pw.status) << pw.status.error().Message();
  EXPECT_EQ(v.Mode(), "password");
  EXPECT_FALSE(v.IsLocked());
  EXPECT_FALSE(fs::exists(tmp / "device.kek.dpapi"));
  EXPECT_EQ(pw.meta.Mode, "password");
  EXPECT_EQ(pw.meta.WrappedDEK.size(), 48u);
  EXPECT_EQ(pw.meta.DEKNonce.size(), 12u);
  EXPECT_EQ(pw.meta.Argon2Salt.size(), 16u);
  EXPECT_EQ(pw.meta.Argon2Time, 3u);
  EXPECT_EQ(pw.meta.Argon2Memory, 65536u);
  EXPECT_EQ(pw.meta.Argon2Threads, 4u);
  EXPECT_EQ(pw.meta.LockTimeoutSec, 300);
  auto stored = st.LoadVaultMeta(ctx);
  ASSERT_TRUE(stored && stored->has_value());
  // What the caller gets back and what the callback stored must be the same Meta, or the next
  // start would unlock with other parameters.
  EXPECT_EQ(**stored, pw.meta);
  // Same data key: the old secret still opens.
  auto plain = st.GetSecret(ctx, &v, *id, core::SecretKind::Password);
  ASSERT_TRUE(plain);
  EXPECT_EQ(plain->view(), "hunter2");

  // Restart in password mode: locked until the password is given.
  EnvelopeVault v2;
  EXPECT_TRUE(v2.IsLocked());
  // One failure is below the cool-down threshold of three, so the right password is evaluated
  // straight away.
  EXPECT_TRUE(core::Is(v2.UnlockWithPassword("wrong", **stored).error(), ErrWrongPassword()));
  ASSERT_TRUE(v2.UnlockWithPassword(kPassword, **stored));
  EXPECT_EQ(v2.Mode(), "password");
  plain = st.GetSecret(ctx, &v2, *id, core::SecretKind::Password);
  ASSERT_TRUE(plain);
  EXPECT_EQ(plain->view(), "hunter2");

  // A failing save of the way back keeps password mode and makes no promise
  // about the key file beyond leaving it reusable.
  auto dev_failed = v2.SwitchToDeviceMode(tmp.path(), [](const Meta&) { return core::Status(core::Fail("io")); });
  ASSERT_FALSE(dev_failed);
  EXPECT_EQ(dev_failed.error().Message(), "保存设备保护失败: io");
  EXPECT_EQ(v2.Mode(), "password");

  // Reuses the key file left by the failed attempt above.
  auto dev = v2.SwitchToDeviceMode(tmp.path(), save);
  ASSERT_TRUE(dev) << dev.error().Message();
  EXPECT_EQ(v2.Mode(), "device");
  EXPECT_EQ(dev->Mode, "device");
  EXPECT_EQ(dev->WrappedDEK.size(), 48u);
  // Salt, parameters and timeout of password mode must not be carried over into the device Meta.
  EXPECT_TRUE(dev->Argon2Salt.empty());
  EXPECT_EQ(dev->Argon2Time, 0u);
  EXPECT_EQ(dev->Argon2Memory, 0u);
  EXPECT_EQ(dev->Argon2Threads, 0u);
  EXPECT_EQ(dev->LockTimeoutSec, 0);
  EXPECT_EQ(ModeOf(tmp / "device.kek.dpapi"), 0600);

  // Restart in device mode.
  stored = st.LoadVaultMeta(ctx);
  ASSERT_TRUE(stored && stored->has_value());
  // v3 shares no memory with the earlier vaults, so the secret opens through the stored row and
  // the key file alone.
  EnvelopeVault v3;
  ASSERT_TRUE(v3.UnlockWithDevice(tmp.path(), **stored));
  plain = st.GetSecret(ctx, &v3, *id, core::SecretKind::Password);
  ASSERT_TRUE(plain);
  EXPECT_EQ(plain->view(), "hunter2");
}

TEST(EnvelopeVault, PasswordSwitchReportsFailedKeyCleanupAfterTakingEffect) {
  TempDir tmp("vault-cleanup");
  EnvelopeVault v;
  ASSERT_TRUE(v.InitDeviceMode(tmp.path()));
  // Replace the key file by a non-empty directory so that it cannot be removed.
  auto kek = LoadDeviceKEK(tmp.path());
  ASSERT_TRUE(kek);
  Meta saved;
  // The callback runs after the data key has been wrapped and before the key file is removed,
  // which is the one moment to swap the file without disturbing the earlier steps.
  auto r = v.SwitchToMasterPassword(kPassword, tmp.path(), 0, [&](const Meta& m) {
    saved = m;
    fs::remove(tmp / "device.kek.dpapi");
    // The child "x" keeps the folder from being empty, so a plain remove fails on it.
    fs::create_directories(tmp / "device.kek.dpapi" / "x");
    return core::Ok();
  });
  ASSERT_FALSE(r.status);
  EXPECT_TRUE(r.status.error().Message().starts_with("已启用主密码，但清理旧设备密钥失败: "))
      << r.status.error().Message();
  // Despite the error the returned Meta is the saved one; a caller that dropped it would keep
  // working with the device parameters.
  EXPECT_EQ(r.meta, saved);
  EXPECT_EQ(r.meta.Mode, "password");
  EXPECT_EQ(v.Mode(), "password");
  EXPECT_FALSE(v.IsLocked());
}

TEST(EnvelopeVault, PasswordParameters) {
  PasswordSetup& setup = SharedPasswordSetup();
  // Stored zeros read as 3 passes, 64 MiB and 4 lanes.
  Meta zeros = setup.meta;
  zeros.Argon2Time = 0;
  zeros.Argon2Memory = 0;
  zeros.Argon2Threads = 0;
  EnvelopeVault v;
  ASSERT_TRUE(v.UnlockWithPassword(kPassword, zeros));
  EXPECT_EQ(OpenText(v, "sec_1", "password", setup.sealed), "hunter2");

  struct Case {
    const char* what;
    // The edits capture nothing, so the lambdas convert to plain function pointers.
    void (*edit)(Meta&);
  };
  const Case invalid[] = {
      {"7-byte salt", [](Meta& m) { m.Argon2Salt.resize(7); }},
      {"time 13", [](Meta& m) { m.Argon2Time = 13; }},
      {"memory 262145", [](Meta& m) { m.Argon2Memory = 262145; }},
      {"memory 31 with 4 threads",
       [](Meta& m) {
         // Four threads need at least 8 * 4 = 32 KiB, so 31 is the largest refused value.
         m.Argon2Memory = 31;
         m.Argon2Threads = 4;
       }},
      {"17 threads", [](Meta& m) { m.Argon2Threads = 17; }},
  };
  // The same vault takes every invalid case in turn. If they counted as failures, the fourth would
  // meet a cool-down instead of the parameter error.
  EnvelopeVault fresh;
  for (const auto& c : invalid) {
    Meta m = setup.meta;
    c.edit(m);
    auto st = fresh.UnlockWithPassword(kPassword, m);
    ASSERT_FALSE(st) << c.what;
    EXPECT_EQ(st.error().Message(), "保险箱的主密码保护参数无效") << c.what;
  }
  // None of those counted: two wrong passwords still bring no cool-down, and
  // the third attempt is evaluated.
  Meta cheap = setup.meta;
  // These values pass the range check, as 64 KiB is above the 8 KiB one thread needs, but they
  // derive another key, so even the right password would fail with them.
  cheap.Argon2Time = 1;
  cheap.Argon2Memory = 64;
  cheap.Argon2Threads = 1;
  // The third failure starts a cool-down but is itself still reported as a wrong password.
  for (int i = 0; i < 3; ++i) {
    auto st = fresh.UnlockWithPassword("nope", cheap);
    ASSERT_FALSE(st);
    EXPECT_TRUE(core::Is(st.error(), ErrWrongPassword())) << "attempt " << i + 1 << ": " << st.error().Message();
  }
  EXPECT_TRUE(fresh.IsLocked());
}

TEST(EnvelopeVault, CoolDownSchedule) {
  PasswordSetup& setup = SharedPasswordSetup();
  // Wrong attempts derive with cheap parameters; they fail the same way.
  Meta cheap = setup.meta;
  cheap.Argon2Time = 1;
  cheap.Argon2Memory = 64;
  cheap.Argon2Threads = 1;
  EnvelopeVault v;
  FakeClock clock;
  // Installed before the first attempt, so cool-down ends are set and compared on the same clock.
  clock.Install(v);

  auto wrong = [&] { return v.UnlockWithPassword("wrong", cheap); };
  // Returns the refusal text itself, or a description of what happened instead, so a mismatch
  // shows which outcome occurred.
  auto refused_secs = [&]() -> std::string {
    auto st = v.UnlockWithPassword("wrong", cheap);
    if (st) return "unlocked";
    if (!core::Is(st.error(), ErrCoolDown())) return "not refused: " + st.error().Message();
    return st.error().Message();
  };
  auto msg = [](int secs) {
    return "vault: 主密码连续错误次数过多，处于退避冷却中（请等待 " + std::to_string(secs) + " 秒后重试）";
  };

  for (int n = 1; n <= 2; ++n) {
    auto st = wrong();
    ASSERT_FALSE(st);
    EXPECT_TRUE(core::Is(st.error(), ErrWrongPassword()));
    EXPECT_EQ(st.error().Message(), "vault: 主密码错误或密文已损坏");
  }
  ASSERT_TRUE(core::Is(wrong().error(), ErrWrongPassword()));  // 3rd: 1 s
  clock.Advance(500ms);
  // The 0.5 s left are announced as 1 second.
  EXPECT_EQ(refused_secs(), msg(1));
  EXPECT_EQ(refused_secs(), msg(1));  // refusals do not count
  // Exactly at its end the cool-down is over, because an attempt is refused only while the time is
  // earlier than the end.
  clock.Advance(500ms);
  ASSERT_TRUE(core::Is(wrong().error(), ErrWrongPassword()));  // 4th: 2 s, not 4
  EXPECT_EQ(refused_secs(), msg(2));
  clock.Advance(2s);
  ASSERT_TRUE(core::Is(wrong().error(), ErrWrongPassword()));  // 5th: 4 s
  EXPECT_EQ(refused_secs(), msg(4));
  // 4 s less 1.7 s leaves 2.3 s, announced as 3.
  clock.Advance(1700ms);  // 2.3 s left
  EXPECT_EQ(refused_secs(), msg(3));
  clock.Advance(2250ms);  // 0.05 s left
  EXPECT_EQ(refused_secs(), msg(1));
  clock.Advance(50ms);
  ASSERT_TRUE(core::Is(wrong().error(), ErrWrongPassword()));  // 6th: 8 s
  EXPECT_EQ(refused_secs(), msg(8));
  clock.Advance(8s);
  ASSERT_TRUE(core::Is(wrong().error(), ErrWrongPassword()));  // 7th: 15 s
  EXPECT_EQ(refused_secs(), msg(15));
  clock.Advance(15s);
  ASSERT_TRUE(core::Is(wrong().error(), ErrWrongPassword()));  // 8th: 15 s, capped
  EXPECT_EQ(refused_secs(), msg(15));
  // Waiting does not reset the count; a correct password does.
  clock.Advance(15s);
  // Uses the unedited Meta, since the cheap copy cannot open with any of its derived keys.
  ASSERT_TRUE(v.UnlockWithPassword(kPassword, setup.meta));
  EXPECT_FALSE(v.IsLocked());
  EXPECT_EQ(v.Mode(), "password");
  // All three are evaluated because the count restarted at zero. Had it stayed at 8, the first
  // would have begun another 15 s wait and the second would be refused.
  for (int n = 1; n <= 3; ++n) {
    auto st = wrong();
    ASSERT_FALSE(st);
    EXPECT_TRUE(core::Is(st.error(), ErrWrongPassword())) << n << ": " << st.error().Message();
  }
  // A wrong password does not lock an unlocked vault.
  EXPECT_FALSE(v.IsLocked());
}

TEST(EnvelopeVault, ParallelWrongPasswordsCannotShareOneCheck) {
  PasswordSetup& setup = SharedPasswordSetup();
  // Real parameters so that the attempts overlap while they derive.
  EnvelopeVault v;
  FakeClock clock;  // frozen: a cool-down, once started, stays
  clock.Install(v);
  // More than the three attempts the schedule admits, so some have to be refused.
  constexpr int kAttempts = 8;
  // Each thread adds to exactly one counter; other takes an unexpected unlock as well as any
  // unexpected error.
  std::atomic<int> wrong{0}, cooled{0}, other{0};
  std::atomic<bool> go{false};
  std::vector<std::thread> threads;
  for (int i = 0; i < kAttempts; ++i) {
    threads.emplace_back([&] {
      while (!go.load()) std::this_thread::yield();
      // The outcome depends on the order in which threads take the lock, but the totals do not. A
      // failing attempt leaves the in-flight count and joins the failure count, so their sum never
      // falls and stops at three.
      auto st = v.UnlockWithPassword("wrong", setup.meta);
      if (st) {
        ++other;
      } else if (core::Is(st.error(), ErrWrongPassword())) {
        ++wrong;
      } else if (core::Is(st.error(), ErrCoolDown())) {
        ++cooled;
      } else {
        ++other;
      }
    });
  }
  go = true;
  for (auto& t : threads) t.join();
  // Exactly the attempts the schedule allows before its first cool-down.
  EXPECT_EQ(wrong.load(), 3);
  // Refused either because attempts are still deriving or, once the third has failed, by the
  // cool-down the frozen clock never ends.
  EXPECT_EQ(cooled.load(), kAttempts - 3);
  EXPECT_EQ(other.load(), 0);
}

TEST(EnvelopeVault, IdleLock) {
  TempDir tmp("vault-idle");
  PasswordSetup& setup = SharedPasswordSetup();

  // Device mode never locks itself.
  EnvelopeVault dev;
  FakeClock dclock;
  dclock.Install(dev);
  ASSERT_TRUE(dev.InitDeviceMode(tmp.path()));
  // A day against a limit of one second, so the mode alone can keep the vault open.
  dclock.Advance(24h);
  EXPECT_FALSE(dev.CheckIdleTimeout(1s));
  EXPECT_FALSE(dev.IsLocked());

  EnvelopeVault v;
  FakeClock clock;
  clock.Install(v);
  ASSERT_TRUE(v.UnlockWithPassword(kPassword, setup.meta));
  clock.Advance(1h);
  // Zero and negative limits switch the idle lock off, even with an hour gone by.
  EXPECT_FALSE(v.CheckIdleTimeout(0s));
  EXPECT_FALSE(v.CheckIdleTimeout(-5s));
  EXPECT_FALSE(v.IsLocked());

  // Clears the hour that has built up, which would otherwise trip the first 300 s check.
  v.TouchActivity();
  clock.Advance(299s);
  EXPECT_FALSE(v.CheckIdleTimeout(300s));
  v.TouchActivity();  // postpones
  clock.Advance(299s);
  EXPECT_FALSE(v.CheckIdleTimeout(300s));
  // 299 s + 1 s reaches the limit, and reaching it is enough to lock.
  clock.Advance(1s);  // exactly the idle duration
  EXPECT_TRUE(v.CheckIdleTimeout(300s));
  EXPECT_TRUE(v.IsLocked());
  EXPECT_EQ(v.Mode(), "password");
  // The return value reports a change of state, so a second call says false although the vault is
  // locked.
  EXPECT_FALSE(v.CheckIdleTimeout(300s));  // already locked
  // The secret is valid, so the error has to name the lock and not a failed integrity check.
  EXPECT_TRUE(
      core::Is(v.Open("sec_1", "password", setup.sealed.Nonce, setup.sealed.Ciphertext).error(), ErrVaultLocked()));
}

TEST(EnvelopeVault, ErrorTextsNeverCarrySecrets) {
  // Distinctive values that must not show up in any error text.
  const std::string plaintext = "PLAINTEXT-zq81";
  const std::string password = "PASSWORD-xk42";
  // The plaintext is searched for in hex as well, in case a message prints raw bytes in that form.
  const std::string hex_needle = core::HexEncode(core::AsBytes(plaintext));
  PasswordSetup& setup = SharedPasswordSetup();
  TempDir tmp("vault-leak");
  std::vector<core::Error> errors;
  // Generic because the calls return different result types. Successes are skipped silently, which
  // is why the number of errors is checked at the end.
  auto collect = [&](const auto& r) {
    if (!r) errors.push_back(r.error());
  };

  EnvelopeVault v;
  FakeClock clock;
  clock.Install(v);
  ASSERT_TRUE(v.InitDeviceMode(tmp.path()));
  auto s = v.Seal("sec_x", "password", core::AsBytes(plaintext));
  ASSERT_TRUE(s);
  collect(v.Open("sec_x", "totp_seed", s->Nonce, s->Ciphertext));
  collect(v.Open("sec_x", "password", core::Bytes(3), s->Ciphertext));
  Meta cheap = setup.meta;
  cheap.Argon2Time = 1;
  cheap.Argon2Memory = 64;
  cheap.Argon2Threads = 1;
  // Three wrong passwords followed by one cool-down refusal, so both texts are collected.
  for (int i = 0; i < 4; ++i) collect(v.UnlockWithPassword(password, cheap));
  Meta bad = cheap;
  bad.Argon2Salt.clear();
  // Moves past the 1 s cool-down. That check comes first and would hide the error about the empty
  // salt.
  clock.Advance(1h);
  collect(v.UnlockWithPassword(password, bad));
  // The vault is still unlocked in device mode, so the password is really used for a derivation
  // before the save fails.
  auto sw = v.SwitchToMasterPassword(password, tmp.path(), 0,
                                     [](const Meta&) { return core::Status(core::Fail("write failed")); });
  collect(sw.status);
  // The plaintext becomes the protected content of the key file, so an error quoting what it
  // unprotected would give it away.
  testsupport::WriteFile(tmp / "device.kek.dpapi",
                         std::string(platform::ProtectData(core::AsBytes(plaintext))->view()));
  collect(v.UnlockWithDevice(tmp.path(), cheap));
  // Loads the same damaged key file, this time on the way to wrapping instead of unwrapping.
  collect(v.SwitchToDeviceMode(tmp.path(), [](const Meta&) { return core::Ok(); }));
  v.Lock();
  collect(v.Seal("sec_x", "password", core::AsBytes(plaintext)));
  collect(v.SwitchToMasterPassword(password, tmp.path(), 0, [](const Meta&) { return core::Ok(); }).status);

  // Guards against an empty search: twelve failing calls are made above, and too few errors would
  // let the loop pass without proving anything.
  ASSERT_GE(errors.size(), 10u);
  for (const auto& e : errors) {
    // Follows the causes too, since a wrapped error keeps inner messages that could be logged on
    // their own.
    for (const core::Error* cur = &e; cur != nullptr; cur = cur->Cause()) {
      const std::string& m = cur->Message();
      EXPECT_EQ(m.find(plaintext), std::string::npos) << m;
      EXPECT_EQ(m.find(password), std::string::npos) << m;
      EXPECT_EQ(m.find(hex_needle), std::string::npos) << m;
    }
  }
}

}  // namespace
}  // namespace vault
