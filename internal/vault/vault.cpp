/*
 * Keeps one 32-byte data key in memory behind a shared mutex and hands out only wrapped copies of
 * it for storage. The unlock paths obtain a key-encryption key and open the wrapped data key
 * without holding the lock, then take the write lock to install the result. The mode switches
 * instead hold the write lock from the locked check through the save, so the key they wrap stays
 * the key in use. Unlocking and verifying by password both go through openWithPassword and so
 * share one failure count and one cool-down.
 */
#include "internal/vault/vault.h"

#include <algorithm>
#include <mutex>
#include <string>

#include "internal/vault/crypto.h"
#include "internal/vault/devicekey.h"

namespace vault {
namespace {

// Associated data of the wrapped data key, one label per protection mode so
// a wrap made for one mode never opens as the other.
constexpr std::string_view kDeviceWrapLabel = "velmora/device-kek";      // 18 bytes
constexpr std::string_view kPasswordWrapLabel = "velmora/password-kek";  // 20 bytes
// The labels are authenticated along with wraps already stored, so a changed byte would make those
// wraps fail to open. The lengths are pinned here.
static_assert(kDeviceWrapLabel.size() == 18 && kPasswordWrapLabel.size() == 20);

// lockedLocked() in the header compares against the same 32, so a key of another size would read
// as locked.
constexpr std::size_t kDataKeySize = 32;
constexpr std::size_t kSaltSize = 16;

// For id "sec_a" and kind "password" the result is "sec_a:password". Seal and Open must build
// identical bytes, so a new format would make stored secrets unreadable.
std::string SecretAAD(std::string_view id, std::string_view kind) {
  std::string aad;
  aad.reserve(id.size() + 1 + kind.size());
  aad.append(id).append(":").append(kind);
  return aad;
}

// Cool-down after the n-th consecutive wrong password: none for 1 and 2,
// then 1, 2, 4, 8 and from the 7th on 15 seconds.
std::chrono::seconds CoolDownFor(std::int64_t n) {
  if (n < 3) return std::chrono::seconds(0);
  // Capping the exponent keeps the shift small however high the count climbs. For n = 7 it is 4,
  // and 1 << 4 = 16 is then cut to 15.
  const std::int64_t exp = std::min<std::int64_t>(n - 3, 4);
  return std::chrono::seconds(std::min<std::int64_t>(std::int64_t{1} << exp, 15));
}

core::Error CoolDownError(std::chrono::nanoseconds remaining) {
  const double secs = std::chrono::duration<double>(remaining).count();
  // Adding 0.9 before truncating rounds 2.3 s up to 3. With 0.05 s left the sum truncates to 0,
  // and the lower bound of 1 keeps the message from announcing no wait.
  const std::int64_t wait = std::max<std::int64_t>(1, static_cast<std::int64_t>(secs + 0.9));
  return core::WrapText(ErrCoolDown(), ErrCoolDown().Message() + "（请等待 " + std::to_string(wait) + " 秒后重试）");
}

struct Argon2Params {
  std::uint32_t time, memory, threads;
};

// Zeros are replaced before the range check, since a stored memory of 0 would otherwise fail it.
// Memory is in KiB, so the ceiling is 256 MiB, and each lane needs at least 8 KiB: 4 threads with
// 31 KiB are refused, with 32 accepted. Nothing is derived from a Meta that yields nullopt.
std::optional<Argon2Params> EffectiveParams(const Meta& meta) {
  Argon2Params p{meta.Argon2Time == 0 ? kArgon2Time : meta.Argon2Time,
                 meta.Argon2Memory == 0 ? kArgon2MemoryKiB : meta.Argon2Memory,
                 meta.Argon2Threads == 0 ? kArgon2Threads : meta.Argon2Threads};
  if (meta.Argon2Salt.size() < 8 || p.time > 12 || p.memory < 8 * p.threads || p.memory > 262144 || p.threads > 16) {
    return std::nullopt;
  }
  return p;
}

}  // namespace

const core::Error& ErrVaultLocked() { return core::ErrVaultLocked(); }

const core::Error& ErrWrongPassword() {
  static const core::Error e("vault: 主密码错误或密文已损坏");
  return e;
}

const core::Error& ErrSecretIntegrity() {
  static const core::Error e("vault: 密文完整性或 AAD 校验失败");
  return e;
}

const core::Error& ErrCoolDown() {
  static const core::Error e("vault: 主密码连续错误次数过多，处于退避冷却中");
  return e;
}

const core::Error& ErrDeviceKeyMissing() {
  static const core::Error e("no such file or directory");
  return e;
}

EnvelopeVault::EnvelopeVault() : mode_(ModeDevice), last_activity_(Clock::now()) {}

EnvelopeVault::~EnvelopeVault() = default;

std::shared_ptr<EnvelopeVault> New() { return std::make_shared<EnvelopeVault>(); }

void EnvelopeVault::SetClock(std::function<TimePoint()> now) {
  std::unique_lock lock(mu_);
  now_fn_ = std::move(now);
  // Runs after now_fn_ is replaced, so the stamp comes from the new clock; readings of two clocks
  // cannot be subtracted. The parameter hides the member function, hence this->.
  last_activity_ = this->now();
}

// Reads now_fn_ without locking; callers hold mu_.
EnvelopeVault::TimePoint EnvelopeVault::now() const { return now_fn_ ? now_fn_() : Clock::now(); }

// The caller holds the write lock. The old key is wiped before the new one moves in.
void EnvelopeVault::installKey(core::SecretBytes key) {
  dek_.Reset();
  dek_ = std::move(key);
}

void EnvelopeVault::TouchActivity() {
  std::unique_lock lock(mu_);
  last_activity_ = now();
}

bool EnvelopeVault::CheckIdleTimeout(Clock::duration idle) {
  if (idle <= Clock::duration::zero()) return false;
  // The write lock covers the checks as well as the wipe, so a TouchActivity cannot slip in
  // between and be ignored.
  std::unique_lock lock(mu_);
  if (mode_ != ModePassword || lockedLocked()) return false;
  if (now() - last_activity_ < idle) return false;
  dek_.Reset();
  return true;
}

bool EnvelopeVault::IsLocked() const {
  std::shared_lock lock(mu_);
  return lockedLocked();
}

void EnvelopeVault::Lock() {
  // Waits for running Seal and Open calls, which read the key under the shared lock. The failure
  // count and any cool-down survive locking.
  std::unique_lock lock(mu_);
  dek_.Reset();
}

std::string EnvelopeVault::Mode() const {
  std::shared_lock lock(mu_);
  return mode_;
}

core::Result<Meta> EnvelopeVault::InitDeviceMode(const std::filesystem::path& data_dir) {
  core::SecretBytes dek(kDataKeySize);
  if (auto st = FillRandom(dek.mutable_span()); !st) return core::Fail(st.error());
  auto kek = LoadOrCreateDeviceKEK(data_dir);
  if (!kek) return core::Fail(kek.error());  // `dek` wipes itself on every early return
  auto wrapped = AeadSeal(kek->span(), dek.span(), kDeviceWrapLabel);
  kek->Reset();
  if (!wrapped) return core::Fail(wrapped.error());
  {
    // Reached only once the wrap exists, so an earlier failure leaves the previous key and mode in
    // place.
    std::unique_lock lock(mu_);
    installKey(std::move(dek));
    mode_ = ModeDevice;
  }
  // The Argon2 fields and the lock timeout keep their defaults. Unless this Meta is stored, the
  // data key cannot be recovered after the vault drops it.
  Meta meta;
  meta.Mode = ModeDevice;
  meta.WrappedDEK = std::move(wrapped->Ciphertext);
  meta.DEKNonce = std::move(wrapped->Nonce);
  return meta;
}

core::Status EnvelopeVault::UnlockWithDevice(const std::filesystem::path& data_dir, const Meta& meta) {
  auto kek = LoadDeviceKEK(data_dir);
  if (!kek) return core::Fail(kek.error());
  auto dek = AeadOpen(kek->span(), meta.DEKNonce, meta.WrappedDEK, kDeviceWrapLabel);
  kek->Reset();
  if (!dek) return core::Fail(core::Wrap(dek.error(), "设备密钥解封失败"));
  // An authentic key of another length would be installed yet count as locked, so the call would
  // report success on a locked vault.
  if (dek->size() != kDataKeySize)
    return core::Fail(core::Wrap(core::Error("invalid data key length"), "设备密钥解封失败"));
  std::unique_lock lock(mu_);
  installKey(std::move(*dek));
  mode_ = ModeDevice;
  return core::Ok();
}

// Works in three steps: admit the attempt under the lock, derive and open without it, then record
// the outcome under the lock again. Callers must not hold mu_, which is not recursive.
core::Result<core::SecretBytes> EnvelopeVault::openWithPassword(std::string_view password, const Meta& meta) {
  std::optional<Argon2Params> params;
  {
    std::unique_lock lock(mu_);
    const TimePoint t = now();
    if (t < cooldown_until_) return core::Fail(CoolDownError(cooldown_until_ - t));
    // Attempts still deriving count as failures until they report: once the
    // next attempt would only be allowed after a cool-down that one of them
    // may start, it is refused, so parallel attempts cannot share one check.
    if (attempts_in_flight_ > 0 && failed_attempts_ + attempts_in_flight_ >= 3) {
      return core::Fail(CoolDownError(CoolDownFor(failed_attempts_ + attempts_in_flight_)));
    }
    // Checked before the attempt is counted, so unusable parameters cost the user nothing.
    params = EffectiveParams(meta);
    if (!params) return core::Fail("保险箱的主密码保护参数无效");
    ++attempts_in_flight_;
  }

  auto kek = DeriveArgon2id(password, meta.Argon2Salt, params->time, params->memory, params->threads);
  std::optional<core::SecretBytes> dek;
  if (kek) {
    auto opened = AeadOpen(kek->span(), meta.DEKNonce, meta.WrappedDEK, kPasswordWrapLabel);
    kek->Reset();
    if (opened && opened->size() == kDataKeySize) dek = std::move(*opened);
  }

  std::unique_lock lock(mu_);
  // Comes before the returns below; a count left raised would go on refusing later attempts.
  --attempts_in_flight_;
  if (!kek) return core::Fail(kek.error());  // the derivation itself failed: not the password's fault
  if (!dek) {
    ++failed_attempts_;
    // The wait starts when the failure is recorded, not when the attempt began, so a slow
    // derivation does not eat into it.
    if (failed_attempts_ >= 3) cooldown_until_ = now() + CoolDownFor(failed_attempts_);
    return core::Fail(ErrWrongPassword());
  }
  failed_attempts_ = 0;
  cooldown_until_ = TimePoint{};
  return std::move(*dek);
}

core::Status EnvelopeVault::UnlockWithPassword(std::string_view password, const Meta& meta) {
  auto dek = openWithPassword(password, meta);
  if (!dek) return core::Fail(dek.error());
  std::unique_lock lock(mu_);
  installKey(std::move(*dek));
  mode_ = ModePassword;
  // Starts the idle period at the unlock; with an old stamp the next CheckIdleTimeout could lock
  // the vault at once.
  last_activity_ = now();
  return core::Ok();
}

core::Status EnvelopeVault::VerifyPassword(std::string_view password, const Meta& meta) {
  {
    std::shared_lock lock(mu_);
    if (lockedLocked()) return core::Fail(ErrVaultLocked());
  }
  auto dek = openWithPassword(password, meta);
  if (!dek) return core::Fail(dek.error());
  std::shared_lock lock(mu_);
  // Checked again because the derivation ran without the lock and Lock() may have wiped the key
  // meanwhile.
  if (lockedLocked()) return core::Fail(ErrVaultLocked());
  // The stored parameters must wrap the key in use, not an older one.
  if (!(*dek == dek_)) return core::Fail(ErrWrongPassword());
  return core::Ok();
}

// The data key itself does not change, so secrets sealed earlier still open. The write lock is
// held through the derivation and the save, which makes Seal and Open wait that long.
SwitchResult EnvelopeVault::SwitchToMasterPassword(std::string_view password, const std::filesystem::path& data_dir,
                                                   std::int64_t lock_timeout_sec, const SaveMetaFn& save) {
  if (password.empty()) return {{}, core::Fail("主密码不能为空")};
  std::unique_lock lock(mu_);
  if (lockedLocked()) return {{}, core::Fail(ErrVaultLocked())};

  Meta meta;
  meta.Argon2Salt.resize(kSaltSize);
  if (auto st = FillRandom(meta.Argon2Salt); !st) return {{}, core::Fail(st.error())};
  auto kek = DeriveArgon2id(password, meta.Argon2Salt, kArgon2Time, kArgon2MemoryKiB, kArgon2Threads);
  if (!kek) return {{}, core::Fail(kek.error())};
  auto wrapped = AeadSeal(kek->span(), dek_.span(), kPasswordWrapLabel);
  kek->Reset();
  if (!wrapped) return {{}, core::Fail(wrapped.error())};

  meta.Mode = ModePassword;
  meta.WrappedDEK = std::move(wrapped->Ciphertext);
  meta.DEKNonce = std::move(wrapped->Nonce);
  meta.Argon2Time = kArgon2Time;
  meta.Argon2Memory = kArgon2MemoryKiB;
  meta.Argon2Threads = kArgon2Threads;
  meta.LockTimeoutSec = lock_timeout_sec;
  // Saving precedes the mode change and the file removal: if it fails, the device wrap and its key
  // file still work together.
  if (auto st = save(meta); !st) return {{}, core::Fail(core::Wrap(st.error(), "保存主密码保护失败"))};

  mode_ = ModePassword;
  last_activity_ = now();
  if (auto st = RemoveDeviceKEK(data_dir); !st) {
    return {std::move(meta), core::Fail(core::Wrap(st.error(), "已启用主密码，但清理旧设备密钥失败"))};
  }
  return {std::move(meta), core::Ok()};
}

core::Result<Meta> EnvelopeVault::SwitchToDeviceMode(const std::filesystem::path& data_dir, const SaveMetaFn& save) {
  std::unique_lock lock(mu_);
  if (lockedLocked()) return core::Fail(ErrVaultLocked());
  // A key file created here stays behind if the save fails, and the next switch reuses it.
  auto kek = LoadOrCreateDeviceKEK(data_dir);
  if (!kek) return core::Fail(kek.error());
  auto wrapped = AeadSeal(kek->span(), dek_.span(), kDeviceWrapLabel);
  kek->Reset();
  if (!wrapped) return core::Fail(wrapped.error());
  Meta meta;
  meta.Mode = ModeDevice;
  meta.WrappedDEK = std::move(wrapped->Ciphertext);
  meta.DEKNonce = std::move(wrapped->Nonce);
  if (auto st = save(meta); !st) return core::Fail(core::Wrap(st.error(), "保存设备保护失败"));
  mode_ = ModeDevice;
  return meta;
}

core::Result<core::SealedSecret> EnvelopeVault::Seal(std::string_view id, std::string_view kind,
                                                     std::span<const std::uint8_t> plaintext) {
  std::shared_lock lock(mu_);
  if (lockedLocked()) return core::Fail(ErrVaultLocked());
  return AeadSeal(dek_.span(), plaintext, SecretAAD(id, kind));
}

core::Result<core::SecretBytes> EnvelopeVault::Open(std::string_view id, std::string_view kind,
                                                    std::span<const std::uint8_t> nonce,
                                                    std::span<const std::uint8_t> ciphertext) {
  // Held through the decryption so that Lock() cannot wipe the key while it is being read.
  std::shared_lock lock(mu_);
  if (lockedLocked()) return core::Fail(ErrVaultLocked());
  auto plain = AeadOpen(dek_.span(), nonce, ciphertext, SecretAAD(id, kind));
  if (!plain) return core::Fail(ErrSecretIntegrity());
  return plain;
}

}  // namespace vault
