// The envelope vault: the one in-memory holder of the data key that seals and
// opens every stored secret. The data key reaches the disk only wrapped under
// a key-encryption key: the device key (a file in the data directory, device
// mode) or a key derived from the master password with Argon2id (password
// mode). The wrapped key and its parameters (Meta) are persisted by the store
// on the caller's behalf; the vault keeps no state on disk besides the device
// key file.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <shared_mutex>
#include <span>
#include <string>
#include <string_view>

#include "internal/core/error.h"
#include "internal/core/records.h"
#include "internal/core/secret.h"

namespace vault {

// The persisted protection parameters: row 1 of vault_meta.
using Meta = core::VaultMeta;

// Protection modes as stored in Meta::Mode.
inline constexpr std::string_view ModeDevice = "device";
inline constexpr std::string_view ModePassword = "password";

// Argon2id parameters written in password mode (and read for stored zeros).
inline constexpr std::uint32_t kArgon2Time = 3;
inline constexpr std::uint32_t kArgon2MemoryKiB = 64 * 1024;
inline constexpr std::uint8_t kArgon2Threads = 4;

// Sentinel errors, compared with core::Is through any wrapper.
// "vault: 凭据保险箱处于锁定状态" (the same object as core::ErrVaultLocked()).
const core::Error& ErrVaultLocked();
// "vault: 主密码错误或密文已损坏"
const core::Error& ErrWrongPassword();
// "vault: 密文完整性或 AAD 校验失败"
const core::Error& ErrSecretIntegrity();
// "vault: 主密码连续错误次数过多，处于退避冷却中"; always returned wrapped with
// the seconds to wait.
const core::Error& ErrCoolDown();
// The device key file does not exist: the error of loading it names the path
// and wraps this.
const core::Error& ErrDeviceKeyMissing();

// Writes a Meta to the store; called by the mode switches under the vault's
// write lock, so it must not call back into the vault.
using SaveMetaFn = std::function<core::Status(const Meta&)>;

// The outcome of SwitchToMasterPassword, which can fail after the switch has
// taken effect (the old device key file could not be removed): then `meta` is
// the new, already saved Meta and `status` holds the error.
struct SwitchResult {
  Meta meta;
  core::Status status;
};

// File name of the device key inside the data directory.
inline constexpr std::string_view kDeviceKeyFile = "device.kek.dpapi";

class EnvelopeVault final : public core::SecretSealer {
 public:
  using Clock = std::chrono::steady_clock;
  using TimePoint = Clock::time_point;

  // A locked vault in device mode with the last activity set to now.
  EnvelopeVault();
  ~EnvelopeVault() override;
  EnvelopeVault(const EnvelopeVault&) = delete;
  EnvelopeVault& operator=(const EnvelopeVault&) = delete;

  // Replaces the clock (tests). Call before the vault is shared.
  void SetClock(std::function<TimePoint()> now);

  // Records now as the last user activity (either mode).
  void TouchActivity();
  // In password mode with the vault unlocked, locks it once `idle` has passed
  // since the last activity. Returns true when this call locked the vault.
  bool CheckIdleTimeout(Clock::duration idle);
  bool IsLocked() const;
  // Wipes and drops the data key; the mode stays.
  void Lock();
  // The current protection mode, "device" or "password".
  std::string Mode() const;

  // First start: makes a new data key, wraps it under the device key (reusing
  // an existing key file, else creating one) and holds it unlocked. The
  // caller stores the returned Meta.
  core::Result<Meta> InitDeviceMode(const std::filesystem::path& data_dir);
  // Unwraps the stored data key with the device key. A missing key file is
  // reported (ErrDeviceKeyMissing) and not created.
  core::Status UnlockWithDevice(const std::filesystem::path& data_dir, const Meta& meta);
  // Unwraps the stored data key with the master password. Repeated wrong
  // passwords start a growing cool-down during which attempts are refused.
  core::Status UnlockWithPassword(std::string_view password, const Meta& meta);
  // Checks the master password against the stored parameters of an unlocked
  // vault without changing its state; wrong passwords count toward the same
  // cool-down as failed unlocks.
  core::Status VerifyPassword(std::string_view password, const Meta& meta);

  // Re-wraps the data key under a new master password, saves the new Meta
  // with `save`, then removes the device key file.
  SwitchResult SwitchToMasterPassword(std::string_view password, const std::filesystem::path& data_dir,
                                      std::int64_t lock_timeout_sec, const SaveMetaFn& save);
  // Re-wraps the data key under the device key (reusing or creating the key
  // file) and saves the new Meta with `save`.
  core::Result<Meta> SwitchToDeviceMode(const std::filesystem::path& data_dir, const SaveMetaFn& save);

  // Seals a secret under the data key with associated data "id:kind".
  core::Result<core::SealedSecret> Seal(std::string_view id, std::string_view kind,
                                        std::span<const std::uint8_t> plaintext) override;
  // Opens a sealed secret; any failure to authenticate is ErrSecretIntegrity.
  // The plaintext belongs to the caller (it wipes itself when dropped).
  core::Result<core::SecretBytes> Open(std::string_view id, std::string_view kind, std::span<const std::uint8_t> nonce,
                                       std::span<const std::uint8_t> ciphertext) override;

 private:
  TimePoint now() const;
  // Derives the key-encryption key and unwraps the data key, with the
  // cool-down bookkeeping of password attempts.
  core::Result<core::SecretBytes> openWithPassword(std::string_view password, const Meta& meta);
  bool lockedLocked() const { return dek_.size() != 32; }
  void installKey(core::SecretBytes key);

  mutable std::shared_mutex mu_;
  std::string mode_;
  core::SecretBytes dek_;
  TimePoint last_activity_;
  std::int64_t failed_attempts_ = 0;
  // Password unlocks that passed the cool-down check and are still deriving.
  std::int64_t attempts_in_flight_ = 0;
  TimePoint cooldown_until_{};
  std::function<TimePoint()> now_fn_;
};

// A new locked vault, for callers that share it between tasks.
std::shared_ptr<EnvelopeVault> New();

}  // namespace vault
