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
// The sealed and hashed body: {"id","deleted"[,"payload"]} with the payload's
// members in byte order. A live entity whose payload is not an object gives
// ErrIntegrity.
core::Result<core::SecretBytes> entityPlaintext(const storage::SyncEntity& e);
// The content hash of the entity's body under its wire id.
core::Result<std::string> fingerprint(std::span<const std::uint8_t> dataKey, const storage::SyncEntity& e);

struct decodedRecord {
  std::string Fingerprint;
  storage::SyncEntity Entity;
};
// Decrypts and verifies one pulled record: body, deleted flag, content hash
// and wire id must all agree, else ErrIntegrity.
core::Result<decodedRecord> decodeRecord(std::span<const std::uint8_t> dataKey, const SyncRecord& rec);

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
