// The storage side of synchronisation: the tracking records (the single sync
// state row, per-entity metadata, pending conflicts), the uniform entity form
// of every synchronisable row, and one unit of a guarded sync commit.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/core/error.h"

namespace storage {

class Store;

// Row 1 of sync_state. An empty Backend is stored as "off".
struct SyncState {
  std::string Backend;
  std::int64_t ServerRev = 0;
  std::string DeviceID;
  std::int64_t LastSyncAt = 0;  // Unix ms
  std::string LastError;        // stored sanitised
  bool operator==(const SyncState&) const = default;
};

// One row of sync_entity_meta, keyed by (EntityType, EntityID).
struct SyncEntityMeta {
  std::string EntityType;
  std::string EntityID;
  std::int64_t BaseRev = 0;
  std::string ContentHash;
  bool Dirty = false;
  std::int64_t UpdatedAt = 0;  // Unix ms
  bool operator==(const SyncEntityMeta&) const = default;
};

// One pending conflict (sync_conflicts); the two JSON texts are opaque here.
struct SyncConflict {
  std::string ID;
  std::string EntityType;
  std::string EntityID;
  std::string LocalJSON;
  std::string RemoteJSON;
  std::int64_t RemoteRev = 0;
  std::int64_t CreatedAt = 0;  // Unix ms
  bool operator==(const SyncConflict&) const = default;
};

// One row of sync_seen_versions: the newest version counter of one remote
// entity that this device has applied or pushed, with the content hash of
// that version. Keyed by (EntityType, WireID); a later row never lowers it.
struct SyncSeenVersion {
  std::string EntityType;
  std::string WireID;  // the id the remote knows the entity by
  std::int64_t Version = 0;
  std::string ContentHash;
  bool operator==(const SyncSeenVersion&) const = default;
};

// One synchronisable row in uniform form. Payload is one raw JSON object
// (empty for a deleted entity). Entities collected from the database also
// carry a row token, a snapshot of the row that a later commit compares.
class SyncEntity {
 public:
  std::string EntityType;
  std::string EntityID;
  bool Deleted = false;
  std::string Payload;
  std::int64_t UpdatedAt = 0;  // Unix ms

  // The row as the database saw it at collection; empty for an entity built
  // elsewhere.
  const std::string& RowToken() const { return rowToken_; }

 private:
  friend class Store;
  std::string rowToken_;
};

// The entity as the sync engine serialises it: "entity_type", "entity_id",
// "deleted", "payload" (left out when empty) and "updated_at_ms" (left out
// when 0).
std::string EncodeSyncEntity(const SyncEntity& e);

// One unit of a sync commit.
struct SyncChange {
  std::optional<SyncEntity> Before;  // must still match the database
  std::optional<SyncEntity> Entity;  // to write or delete
  std::optional<SyncEntityMeta> Meta;
  std::optional<SyncConflict> Conflict;
  std::string DeleteConflictID;
  std::optional<SyncSeenVersion> Seen;  // raises the entity's counter, never lowers it
};

// True exactly for the nine synchronisable entity types.
bool IsSyncableEntityType(std::string_view entityType);

}  // namespace storage
