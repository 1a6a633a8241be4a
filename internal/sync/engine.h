// The sync engine of one configured remote: the state check that opens every
// operation, the vault-sealed cache of the data key, set-up and unlock, sync
// runs (pull, then push), conflict listing and resolution, and encrypted
// snapshots. The engine keeps nothing in memory between calls: what lasts is
// the store's sync tables and the key cache secret. One mutex serialises
// every public operation except HasCachedKey and KeyStatus, remote calls
// included; the engine starts no tasks of its own.
//
// The store and the vault must outlive the engine. The user interface builds
// a new engine whenever the configuration or the remote changes.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <string_view>
#include <functional>
#include <unordered_map>
#include <vector>

#include "internal/core/context.h"
#include "internal/core/error.h"
#include "internal/core/secret.h"
#include "internal/storage/store.h"
#include "internal/sync/codec.h"
#include "internal/sync/provider.h"
#include "internal/vault/vault.h"

namespace velsync {

// Id and kind of the vault secret that caches the data key on this device.
inline constexpr std::string_view kKeyCacheSecretID = "apstvqo.cfjr.rni";

// A user's decision for one conflict.
enum class ConflictResolution { KeepLocal, UseRemote, KeepBoth };

// Limits of a sync run.
inline constexpr int kPullPageSize = 200;
inline constexpr std::size_t kPushBatchRecords = 200;
inline constexpr std::size_t kPushBatchBytes = 8388608;
inline constexpr std::size_t kCloudRecordPlaintext = 262144;
// Snapshot limits.
inline constexpr std::size_t kSnapshotLabelMax = 350;
inline constexpr std::size_t kSnapshotBodyMax = 52428800;

// What view() reads in one call: local entities, tracking rows and pending
// conflicts, each by entity key.
struct syncView {
  std::unordered_map<entityKey, storage::SyncEntity, entityKeyHash> entities;
  std::unordered_map<entityKey, storage::SyncEntityMeta, entityKeyHash> meta;
  std::unordered_map<entityKey, storage::SyncConflict, entityKeyHash> conflicts;
  // The newest version counters applied or pushed, keyed by entity type and
  // wire id (not the local id).
  std::unordered_map<entityKey, storage::SyncSeenVersion, entityKeyHash> seen;

  syncView() = default;
  syncView(syncView&&) = default;
  syncView& operator=(syncView&&) = default;
  ~syncView();  // wipes the secrets' payloads

  // The local entity, or a tombstone (type, id, deleted) without a row.
  storage::SyncEntity current(const entityKey& k) const;
  // The seen counter of a remote entity, or null.
  const storage::SyncSeenVersion* seenVersion(std::string_view entityType, std::string_view wireID) const;
  // Every local entity and every tracked entity of a synchronisable type,
  // sorted (a tracked entity without a row is a deletion to send).
  std::vector<entityKey> syncedKeys() const;
};

// The keys in ascending order of entity type, then id, byte by byte.
std::vector<entityKey> sortedKeys(std::vector<entityKey> keys);

struct KeyStatusResult {
  bool HasEnvelope = false;  // the remote is set up
  bool KeyCached = false;    // the cached key belongs to the remote's envelope
};

class Engine {
 public:
  Engine(storage::Store* store, vault::EnvelopeVault* vault, BackendMode backend, std::string deviceID,
         std::shared_ptr<RemoteProvider> remote);
  Engine(const Engine&) = delete;
  Engine& operator=(const Engine&) = delete;

  // First set-up of the remote. Once the remote holds the new envelope,
  // `recoveryKey` receives the recovery key text whatever the result, and the
  // caller shows it; it is never stored.
  core::Status Initialize(const core::Context& ctx, std::string_view passphrase, std::string* recoveryKey);
  core::Status UnlockWithPassphrase(const core::Context& ctx, std::string_view passphrase);
  core::Status UnlockWithRecoveryKey(const core::Context& ctx, std::string_view recoveryKey);
  // Whether a well-formed key cache exists; does not ask the remote.
  core::Result<bool> HasCachedKey(const core::Context& ctx);
  core::Result<KeyStatusResult> KeyStatus(const core::Context& ctx);

  // One run: pull the remote's new revisions, then push local changes.
  core::Status SyncOnce(const core::Context& ctx);

  // Pending conflicts with both copies as previews (a live secret shows
  // only its kind).
  core::Result<std::vector<storage::SyncConflict>> ListConflicts(const core::Context& ctx);
  core::Status ResolveConflict(const core::Context& ctx, std::string_view conflictID, ConflictResolution choice);

  core::Result<std::vector<SnapshotMeta>> ListSnapshots(const core::Context& ctx);
  core::Result<SnapshotMeta> CreateSnapshot(const core::Context& ctx, std::string_view label);
  core::Status RestoreSnapshot(const core::Context& ctx, std::string_view snapshotID);

  const BackendMode& Backend() const { return backend_; }

 private:
  core::Result<storage::SyncState> activeState(const core::Context& ctx);
  core::Result<core::SecretBytes> unlockedKey(const core::Context& ctx);
  core::Result<core::SecretBytes> readCache(const core::Context& ctx, KeyEnvelope* env);
  core::Status cacheKey(const core::Context& ctx, std::span<const std::uint8_t> dek, const KeyEnvelope& env);
  core::Result<core::SecretBytes> cachedKeyForEnvelope(const core::Context& ctx, const KeyEnvelope& env);
  core::Status unlock(const core::Context& ctx,
                      const std::function<core::Result<core::SecretBytes>(const KeyEnvelope&)>& unwrap);
  core::Result<syncView> view(const core::Context& ctx);

  core::Status pull(const core::Context& ctx, std::span<const std::uint8_t> dek, storage::SyncState& state);
  // After ErrWritesLost: the records the remote lost are marked for another
  // push from the revision they were based on, and the next pull starts
  // from the beginning. Answers `err`.
  core::Error forgetLostWrites(const core::Context& ctx, std::span<const std::uint8_t> dek,
                               storage::SyncState& state, const core::Error& err);
  core::Status push(const core::Context& ctx, std::span<const std::uint8_t> dek, storage::SyncState& state);
  struct queuedRecord;
  core::Status pushBatch(const core::Context& ctx, std::span<const std::uint8_t> dek, storage::SyncState& state,
                         std::vector<queuedRecord>& batch);
  core::Result<storage::SyncChange> stageIncoming(std::span<const std::uint8_t> dek, const syncView& v,
                                                  const storage::SyncEntity& incoming, const std::string& incomingHash,
                                                  std::int64_t remoteRev);
  core::Result<std::string> conflictPreview(std::string_view sealID, std::string_view sealed);

  std::mutex mu_;
  storage::Store* store_;
  vault::EnvelopeVault* vault_;
  BackendMode backend_;
  std::string deviceID_;
  std::shared_ptr<RemoteProvider> remote_;
};

// A sealed snapshot label: "m1." and the unpadded URL-safe Base64 of nonce
// and ciphertext.
core::Result<std::string> snapshotLabel(std::span<const std::uint8_t> dataKey, std::string_view label);
core::Result<std::string> openSnapshotLabel(std::span<const std::uint8_t> dataKey, std::string_view sealed);

}  // namespace velsync
