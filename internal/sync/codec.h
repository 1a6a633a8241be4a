// The record codec shared by pull, push, conflicts and snapshots: wire ids,
// the plaintext body of an entity and its content hash, the decoding and
// verification of a pulled record, and the vault-sealed conflict copies.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "internal/core/error.h"
#include "internal/core/records.h"
#include "internal/core/secret.h"
#include "internal/storage/sync.h"
#include "internal/sync/provider.h"

namespace velsync {

// The key of one entity in every map of the engine: entity type and local id,
// ordered byte by byte.
struct entityKey {
  std::string kind;
  std::string id;
  auto operator<=>(const entityKey&) const = default;
  bool operator==(const entityKey&) const = default;
};
inline entityKey keyOf(std::string_view kind, std::string_view id) { return {std::string(kind), std::string(id)}; }
inline entityKey keyOf(const storage::SyncEntity& e) { return {e.EntityType, e.EntityID}; }
struct entityKeyHash {
  std::size_t operator()(const entityKey& k) const noexcept;
};

// The members of one JSON object as raw, compact values in document order.
// Fails unless `text` passes core::CheckJSONObject (one object, no repeated
// member name, nothing after it).
core::Result<std::vector<std::pair<std::string, std::string>>> rawMembers(std::string_view text);
// The elements of one JSON array as raw, compact values; null gives none.
core::Result<std::vector<std::string>> rawElements(std::string_view text);
// The object re-encoded with its members in ascending byte order of their
// names (refused as rawMembers refuses), each value compact and unchanged
// otherwise, except that "<", ">", "&", U+2028 and U+2029 inside strings are
// escaped.
core::Result<std::string> canonicalObject(std::string_view text);
// The object with member `name` set to the raw JSON `value`, re-encoded as
// canonicalObject does.
core::Result<std::string> withMember(std::string_view text, std::string_view name, std::string_view rawValue);

// 64 lower-case hexadecimal digits: the id the remote sees for a local id.
std::string wireID(std::span<const std::uint8_t> dataKey, std::string_view entityType, std::string_view localID);
// The body: {"id","deleted"[,"ver"][,"payload"]} with the payload's members
// in byte order. A live entity whose payload is not an object gives
// ErrIntegrity. "ver", the entity's version counter, is written when
// `version` is above 0: a pushed body carries it inside the ciphertext, so
// the record's authentication covers it; the fingerprint's body leaves it
// out, so equal content has one hash whatever version carried it.
core::Result<core::SecretBytes> entityPlaintext(const storage::SyncEntity& e, std::int64_t version = 0);
// The content hash of the entity's body (without a version) under its wire id.
core::Result<std::string> fingerprint(std::span<const std::uint8_t> dataKey, const storage::SyncEntity& e);

struct decodedRecord {
  std::string Fingerprint;
  storage::SyncEntity Entity;
  std::int64_t Version = 0;  // 0: a body written before version counters
};
// Decrypts and verifies one pulled record: body, deleted flag, content hash
// and wire id must all agree, and a version must be a whole number of at
// least 0, else ErrIntegrity. The content hash is checked over the bytes as
// received; Fingerprint is computed afresh.
core::Result<decodedRecord> decodeRecord(std::span<const std::uint8_t> dataKey, const SyncRecord& rec);
// The body of one record as decodeRecord reads it after decryption.
struct recordBody {
  std::string ID;
  bool Deleted = false;
  bool HasPayload = false;
  std::string Payload;
  std::int64_t Version = 0;
};
core::Result<recordBody> parseRecordBody(std::string_view plaintext);

// A pulled record older than the version of that entity this device has
// already applied or pushed: a remote serving it again is rolling the entity
// back. Compared by identity; the error a sync returns wraps it with the
// record's name (rolledBackError).
const core::Error& ErrRolledBack();  // "sync: 远端送回了比本设备已同步版本更旧的记录，已拒绝"

// Whether a pulled version with counter `version` and fingerprint `hash`
// may be taken after `seen` (null: no counted version seen). A newer counter
// is taken; an equal one only with the content seen at it; an older one
// never. Counter 0 marks a record written before counters existed: taken
// only while no counted version has been seen.
bool versionAllowed(const storage::SyncSeenVersion* seen, std::int64_t version, std::string_view hash);
// The error of a refused older version, naming the record: its type, local id
// and, when the entity has one, its name or title.
core::Error rolledBackError(const storage::SyncEntity& named);

// The group an SSH key names: {"ssh_key_group", id}; two empty texts for
// other entities and deleted keys. ErrIntegrity for a payload that does not
// decode.
core::Result<entityKey> referencedGroup(const storage::SyncEntity& e);

// Conflict copies, sealed by the local vault under a seal id (conflict id and
// role tag) and the conflict-copy kind word.
std::string localSealID(std::string_view conflictID);
std::string remoteSealID(std::string_view conflictID);
core::Result<std::string> sealConflict(core::SecretSealer* vault, std::string_view sealID,
                                       const storage::SyncEntity& e);
core::Result<storage::SyncEntity> openConflict(core::SecretSealer* vault, std::string_view sealID,
                                               std::string_view text);

// A SyncEntity from its own JSON form (EncodeSyncEntity); ErrIntegrity when
// it does not decode.
core::Result<storage::SyncEntity> decodeSyncEntity(std::string_view text);

// Overwrites an entity's payload bytes (secrets carry plaintext in it).
void wipeEntity(storage::SyncEntity& e);
void wipeChanges(std::vector<storage::SyncChange>& changes);

}  // namespace velsync
