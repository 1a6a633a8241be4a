// The object-store protocol: a remote with revisions, conflict detection and
// snapshots over any store that gets, puts and deletes whole objects by key
// and honours ETag preconditions (an S3 bucket, a WebDAV collection).
//
// Layout under the store's prefix: "envelope.json" (the key envelope),
// "manifest.json" (head revision, one head per entity, the snapshot list),
// "records/<32 hex>.json" (one record version each) and
// "snapshots/<32 hex>.json" (one snapshot each). Records and snapshots are
// written once under fresh random names; the manifest and the envelope are
// replaced only under If-Match with the ETag just read, or created under
// If-None-Match: *, so of two writers exactly one wins.
#pragma once

#include <atomic>
#include <chrono>
#include <map>
#include <cstdint>
#include <limits>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "internal/sync/http.h"
#include "internal/sync/provider.h"

namespace velsync {

// What a store offers the protocol. Keys are relative to the store's prefix.
class ObjectStore {
 public:
  struct Object {
    std::string bytes;
    std::string etag;  // the "ETag" header exactly as received, or empty
  };
  virtual ~ObjectStore() = default;
  virtual core::Status Delete(const core::Context& ctx, std::string_view key) = 0;
  // A missing object answers as ErrRemoteNotFound. At most ObjectLimit(key)
  // bytes are read.
  virtual core::Result<Object> Get(const core::Context& ctx, std::string_view key) = 0;
  // Writes the object as "application/json" under ObjectCondition: a failed
  // precondition answers as ErrVersionChanged.
  virtual core::Status Put(const core::Context& ctx, std::string_view key, std::string_view bytes,
                           std::string_view expectedETag) = 0;
  // Whether Get may be called from several threads at once.
  virtual bool ConcurrentReads() const { return false; }
};

// The two objects every device rewrites (the others get new names).
inline constexpr std::string_view kEnvelopeKey = "envelope.json";
inline constexpr std::string_view kManifestKey = "manifest.json";

// The write condition of every PUT: "If-Match" with the expected ETag as
// received, or "If-None-Match: *" when none is expected (create only).
struct WriteCondition {
  std::string header;
  std::string value;
};
WriteCondition ObjectCondition(std::string_view expectedETag);

// Helpers of the HTTP stores. The object path of a key: the prefix, "/" and
// the key, without leading "/".
std::string ObjectPath(std::string_view prefix, std::string_view key);
// A PUT's "Content-Type" and write condition.
void SetPutHeaders(HttpRequest& req, std::string_view expectedETag);
// The object a store's GET answered: the body within ObjectLimit(key) and
// the ETag as received.
core::Result<ObjectStore::Object> ObjectFromResponse(const core::Context& ctx, core::Result<HttpResponse> resp,
                                                     std::string_view downloadOperation, std::string_view key);

// A double quote first and last and none, nor CR or LF, between them.
bool StrongETag(std::string_view etag);
// 32 hexadecimal digits, either case.
bool ValidObjectID(std::string_view id);

// One entity's latest revision in the manifest.
struct ManifestHead {
  std::string EntityType;
  std::string EntityID;
  std::int64_t Rev = 0;
  std::string Blob;  // object id of the record object
  bool operator==(const ManifestHead&) const = default;
};

// "manifest.json".
struct ObjectManifest {
  std::int64_t ServerRev = 0;
  std::vector<ManifestHead> Records;
  std::vector<SnapshotMeta> Snapshots;  // in order of creation, expired ones included
};
void WriteJSON(core::JsonWriter& w, const ManifestHead& v);
void WriteJSON(core::JsonWriter& w, const ObjectManifest& v);
core::Status ReadJSON(const nlohmann::json& j, ManifestHead& v);
core::Status ReadJSON(const nlohmann::json& j, ObjectManifest& v);

// How a store wants the ETag of an "If-Match": as it sent it (quoted, as
// HTTP says), or without its quotes (Ceph's S3 gateway refuses a quoted one
// that is current).
inline constexpr std::string_view kETagAsReceived = "";
inline constexpr std::string_view kETagUnquoted = "unquoted";

// The eight remote operations over one store. Every call starts from a
// fresh read; the only state kept between calls is whether the store has
// shown that it honours conditional writes, and in which ETag form.
//
// A store is trusted with no write of the protocol (push, envelope,
// snapshots) until it has shown, in a probe, all three behaviours the
// protocol needs: a second create-only write of one object refused, a
// replacement under a stale ETag refused, and a replacement under the
// object's current ETag accepted. A store that ignores either condition
// would let two devices overwrite each other's manifest and lose accepted
// records without a trace; one that refuses the current ETag would never
// sync. The probe runs once per provider, before its first such write,
// unless the target was probed before (TrustConditionalWrites).
//
// A weak ETag where a replacement needs a strong one (Apache gives weak ones
// for about a second after a write) is waited out: the object is read again
// every `weakETagInterval`, at most `weakETagRetries` times (250 ms and 12:
// three seconds), before ErrWeakETag.
class ObjectProvider : public RemoteProvider {
 public:
  static constexpr int kAttempts = 4;
  static constexpr int kWeakETagRetries = 12;
  static constexpr std::chrono::milliseconds kWeakETagInterval{250};
  static constexpr std::chrono::milliseconds kBusyWait{400};

  ObjectProvider(std::shared_ptr<ObjectStore> objects, std::string deviceID);

  // The probe: writes one object of its own create-only, writes it
  // create-only again and replaces it under a stale ETag (both must fail as
  // a version change), then replaces it under its current ETag, which must
  // succeed, quoted or else unquoted (a stale unquoted one must then fail
  // too). The object is removed again whatever the outcome.
  core::Status VerifyConditionalWrites(const core::Context& ctx) override;
  std::string ConditionalETagForm() const override;
  // Takes a probe made earlier of this very target, and the ETag form it
  // found, as done.
  void TrustConditionalWrites(std::string_view etagForm = kETagAsReceived) {
    unquoted_ = etagForm == kETagUnquoted;
    verified_ = true;
  }
  bool ConditionalWritesVerified() const { return verified_; }
  void SetWeakETagRetry(int retries, std::chrono::milliseconds interval) {
    weakETagRetries_ = retries;
    weakETagInterval_ = interval;
  }

  core::Result<SnapshotMeta> CreateSnapshot(const core::Context& ctx, const CreateSnapshotRequest& req) override;
  core::Status DeleteSnapshot(const core::Context& ctx, std::string_view id) override;
  core::Result<KeyEnvelope> GetKeyEnvelope(const core::Context& ctx) override;
  core::Result<SnapshotPayload> GetSnapshot(const core::Context& ctx, std::string_view id) override;
  core::Result<std::vector<SnapshotMeta>> ListSnapshots(const core::Context& ctx) override;
  core::Result<PullResponse> Pull(const core::Context& ctx, std::int64_t since, int limit) override;
  core::Result<PushResponse> Push(const core::Context& ctx, const std::vector<PushRecord>& records) override;
  core::Result<KeyEnvelope> PutKeyEnvelope(const core::Context& ctx, const KeyEnvelope& env,
                                           std::int64_t expectedVersion) override;

  const std::string& deviceID() const { return deviceID_; }

  // Every manifest read checks that the heads this provider wrote are
  // still there (or replaced by later revisions); one that is missing, or
  // whose revision names another record object, was lost to a writer that
  // ignored the write condition: the read fails with ErrWritesLost, the
  // lost records are handed to the engine, and the store is probed again
  // before the next write.
  std::vector<LostWrite> TakeLostWrites() override;
  // A push costs one manifest write whatever its size: all of a sync's
  // records go in one, up to 64 MiB of them.
  static constexpr std::size_t kPushBytes = 64 * 1024 * 1024;
  PushBatchLimits PushLimits() const override { return {std::numeric_limits<std::size_t>::max(), kPushBytes}; }
  // Record objects read at once by a pull, when the store allows it.
  static constexpr std::size_t kReadAhead = 16;

 private:
  struct ManifestRead {
    ObjectManifest manifest;
    std::string etag;
  };
  core::Result<ManifestRead> readManifest(const core::Context& ctx, bool requireStrong);
  // Reads `key` again while its ETag is weak, within the bounds above.
  core::Result<ObjectStore::Object> getStrong(const core::Context& ctx, std::string_view key);
  // The probe, once, before the first write that relies on a condition.
  core::Status requireConditionalWrites(const core::Context& ctx);
  core::Status probe(const core::Context& ctx, const std::string& key);
  // Writes the manifest under its condition; a server error (then told in
  // `serverError`) is settled by reading it again: stored, lost to another
  // writer, or the error.
  core::Status writeManifest(const core::Context& ctx, const ObjectManifest& m, std::string_view expectedETag,
                             const std::set<std::string>& blobs = {}, bool* notStored = nullptr);
  // Writes a new object under a fresh random name, create-only; a refusal
  // that the object now holds these very bytes is taken as its own write.
  core::Status putFresh(const core::Context& ctx, std::string_view key, const std::string& bytes);
  // Whether a write that failed with `why` is certainly not stored.
  static bool definitelyRefused(const core::Error& why);
  // The expected ETag in the form the store takes.
  std::string conditionETag(std::string_view etag) const;
  core::Result<SyncRecord> readRecord(const core::Context& ctx, const ManifestHead& head);
  // Whether a manifest write that failed with `err` is tried again: a lost
  // race at once, a remote busy with another device's write after a wait
  // (`last` then keeps it, to be reported if every attempt meets it).
  // Removes the record objects of a push attempt that the store refused.
  void discard(const std::vector<std::string>& keys, const std::optional<core::Error>& why);
  static bool tryAgain(const core::Context& ctx, const core::Error& err, int attempt, std::optional<core::Error>& last);

  void rememberPushed(const ObjectManifest& m, const std::vector<PushRecord>& records, const PushResponse& out);
  core::Status checkPushed(const ObjectManifest& m);
  void raiseSeen(std::int64_t rev);

  struct pushedHead {
    std::int64_t baseRev = 0;
    std::int64_t rev = 0;
    std::string blob;
  };
  std::mutex pushedMu_;
  std::map<std::pair<std::string, std::string>, pushedHead> pushed_;  // by entity type and wire id
  std::vector<LostWrite> lost_;
  std::atomic<std::int64_t> seenRev_{0};  // the highest "server_rev" written, or read to write on

  std::shared_ptr<ObjectStore> objects_;
  std::string deviceID_;
  std::atomic<bool> verified_{false};
  std::atomic<bool> unquoted_{false};  // the store takes If-Match ETags without quotes
  std::mutex probeMu_;  // one probe at a time
  int weakETagRetries_ = kWeakETagRetries;
  std::chrono::milliseconds weakETagInterval_ = kWeakETagInterval;
};

}  // namespace velsync
