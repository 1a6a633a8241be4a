// The fixed texts mixed into every keyed hash and every associated data of
// sync. Two devices read each other's data only when these are identical, so
// they never change; the test vectors in crypto_test.cpp pin them.
#pragma once

#include <string_view>

namespace velsync::labels {

// Prefix of every label and associated data below.
inline constexpr std::string_view kPrefix = "velmora.sync:";

// Keyed-hash words.
inline constexpr std::string_view kRecoveryKey = "recovery-key";  // prefix + word
inline constexpr std::string_view kEntityID = "entity-id";        // prefix + word + ":" + entity type
inline constexpr std::string_view kContent = "content";           // prefix + word + ":" + type + ":" + wire id

// Wrapped data key: prefix + word + ":" + role + ":" + key version.
inline constexpr std::string_view kEnvelope = "envelope";
inline constexpr std::string_view kRolePassphrase = "passphrase";
inline constexpr std::string_view kRoleRecovery = "recovery";

// Snapshots: prefix + type word + ":" + identifier, like a record's
// associated data (prefix + entity type + ":" + wire id). The label uses a
// fixed version identifier; the body uses the sealed label text.
inline constexpr std::string_view kSnapshotLabel = "snapshot-label";
inline constexpr std::string_view kSnapshotLabelVersion = "m1";
inline constexpr std::string_view kSnapshotBody = "snapshot-body";

// Conflict copies, sealed by the local vault: the kind word (no secret kind
// uses it) and the role tags appended to the conflict id to make the seal id.
inline constexpr std::string_view kConflictCopyKind = "sync_conflict_copy";
inline constexpr std::string_view kConflictLocalTag = "#local";
inline constexpr std::string_view kConflictRemoteTag = "#remote";

}  // namespace velsync::labels
