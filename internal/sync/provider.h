// The contract between the sync engine and a remote store: the records that
// cross it (key envelope, pulled and pushed records, snapshot shapes), the
// stored sync settings, the package's error values and the eight operations
// every remote provider implements. Also the JSON rules every one of these
// records follows: compact writing in declared member order, reading that
// matches member names without regard to letter case, ignores undeclared
// members, leaves a destination unchanged for null and refuses a value of
// another type.
#pragma once

#include <compare>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "internal/core/context.h"
#include "internal/core/error.h"
#include "internal/core/json.h"
#include "internal/vault/masking.h"

namespace velsync {

// Error values, compared by identity (core::Is) through any wrapper.
const core::Error& ErrWrongSyncKey();        // "sync: 同步口令或恢复密钥错误，或密钥信封已损坏"
const core::Error& ErrInvalidEnvelope();     // "sync: 密钥信封的参数无效"
const core::Error& ErrIntegrity();           // "sync: 密文完整性校验失败"
const core::Error& ErrSyncDisabled();        // "sync: 同步尚未启用"
const core::Error& ErrSyncLocked();          // "sync: 请用同步口令或恢复密钥解锁"
const core::Error& ErrTargetChanged();       // "sync: 同步目标已变更，请先解除原同步关联"
const core::Error& ErrPendingConflicts();    // "sync: 请先处理待解决的同步冲突"
const core::Error& ErrLocalChanged();        // "sync: 本地版本已更新，请核对后重新选择"
const core::Error& ErrKnownHostKeepBoth();   // "sync: 主机指纹按地址唯一，请选择本地或远端指纹"
const core::Error& ErrGroupConflictFirst();  // "sync: 请先处理此密钥所属分组的同步冲突"
const core::Error& ErrRemoteNotFound();      // "sync: 远端记录不存在"
const core::Error& ErrAuthExpired();         // "sync: 远端认证已失效"
const core::Error& ErrVersionChanged();      // "sync: 远端版本已变更"
const core::Error& ErrWeakETag();            // "sync: 存储端需要提供强 ETag 以保护并发写入"
const core::Error&
ErrNoConditionalWrite();  // "sync: 存储端不支持条件写入，请使用支持 If-Match 和 If-None-Match 的服务"
const core::Error& ErrInvalidResponse();   // "sync: 远端响应格式或版本无效"
const core::Error& ErrResponseTooLarge();  // "sync: 远端响应超过大小限制"
// Another device holds the remote's write lock; the texts that wrap it say
// how long to wait.
const core::Error& ErrRemoteBusy();
// Set-up found a manifest or records but no key envelope.
const core::Error& ErrRemoteHasData();
// The envelope this device was set up with is gone from the remote.
const core::Error& ErrEnvelopeMissing();
// The manifest no longer names records this device pushed and the remote
// accepted: a writer that ignored the write conditions replaced it.
const core::Error& ErrWritesLost();

// The remote kind.
using BackendMode = std::string;
inline constexpr std::string_view BackendOff = "off";
inline constexpr std::string_view BackendDodiRuvaz = "dodiruvaz";
inline constexpr std::string_view BackendS3 = "s3";
inline constexpr std::string_view BackendWebDAV = "webdav";
// True for the three remote kinds.
bool IsRemoteBackend(std::string_view backend);

// A point in time as the wire carries it: an RFC 3339 text with its zone.
// The zero value is the zero time, 0001-01-01T00:00:00Z.
struct Time {
  static constexpr std::int64_t kZeroSec = -62135596800;  // 0001-01-01T00:00:00Z
  std::int64_t Sec = kZeroSec;                            // seconds since the Unix epoch
  std::int32_t Nsec = 0;                                  // 0 to 999,999,999
  std::int32_t OffsetMin = 0;                             // zone offset east of UTC, minutes

  bool IsZero() const { return Sec == kZeroSec && Nsec == 0; }
  std::int64_t UnixMillis() const;
  static Time FromUnixMillis(std::int64_t ms);
  static Time Now();  // UTC
  // The same instant in UTC.
  Time UTC() const { return Time{Sec, Nsec, 0}; }
  Time AddSeconds(std::int64_t s) const { return Time{Sec + s, Nsec, OffsetMin}; }
  // Instants compare by time alone; == also asks for the same zone.
  std::strong_ordering Compare(const Time& o) const;
  bool Before(const Time& o) const { return Compare(o) < 0; }
  bool After(const Time& o) const { return Compare(o) > 0; }
  bool operator==(const Time&) const = default;
};
// RFC 3339 with fractional seconds only as far as needed and "Z" for UTC.
std::string FormatTime(const Time& t);
core::Result<Time> ParseTime(std::string_view text);

// Secrets held in memory compare by value, so that settings holding them
// still compare as a whole.
inline bool operator==(const vault::SecretString& a, const vault::SecretString& b) { return a.Reveal() == b.Reveal(); }

// Settings of the cloud sync service backend.
struct DodiRuvazConfig {
  std::string Endpoint;
  std::string WebURL;
  std::string UserID;
  std::string UserEmail;
  std::string DeviceID;
  std::string AccessTokenSecretID;
  std::string RefreshTokenSecretID;
  bool operator==(const DodiRuvazConfig&) const = default;
};

// Settings of an S3-compatible bucket. SecretKey and SessionToken are filled
// in memory only and never written.
struct S3Config {
  std::string Endpoint;
  std::string Region;
  std::string Bucket;
  std::string Prefix;
  bool PathStyle = false;
  std::string AccessKeyID;
  std::string SecretID;
  vault::SecretString SecretKey;
  vault::SecretString SessionToken;
  // The destination (ConditionalWriteTarget) that last showed it honours
  // If-Match and If-None-Match; empty when none has.
  std::string ConditionalWritesChecked;
  // The form of the ETag that destination takes in If-Match ("" as
  // received, "unquoted").
  std::string ConditionalETagForm;
  bool operator==(const S3Config&) const = default;
};

// Settings of a WebDAV collection. Password and BearerToken are filled in
// memory only and never written.
struct WebDAVConfig {
  std::string Endpoint;
  std::string Prefix;
  std::string Username;
  std::string SecretID;
  vault::SecretString Password;
  vault::SecretString BearerToken;
  // As in S3Config.
  std::string ConditionalWritesChecked;
  std::string ConditionalETagForm;
  bool operator==(const WebDAVConfig&) const = default;
};

// The destination of an object-store target as one text: what decides
// whether a probe of its conditional writes still holds. Any change of
// endpoint, bucket, prefix or addressing gives another text.
std::string ConditionalWriteTarget(const S3Config& cfg);
std::string ConditionalWriteTarget(const WebDAVConfig& cfg);

// The "sync_config" preference. It names secrets by id only.
struct SyncConfig {
  BackendMode Backend;
  std::string DeviceID;
  bool AutoSync = false;
  std::int64_t SyncIntervalSec = 0;
  DodiRuvazConfig DodiRuvaz;
  S3Config S3;
  WebDAVConfig WebDAV;
  bool operator==(const SyncConfig&) const = default;
};

// The one key envelope of a remote: the data key wrapped under the
// passphrase key and under the recovery key's key.
struct KeyEnvelope {
  std::int64_t KeyVersion = 0;
  std::string KDF;
  std::string SaltB64;
  std::uint32_t Argon2Time = 0;
  std::uint32_t Argon2MemoryKiB = 0;
  std::uint8_t Argon2Threads = 0;
  std::string WrappedDEKB64;
  std::string DEKNonceB64;
  std::string RecoveryWrappedDEKB64;
  std::string RecoveryNonceB64;
  Time UpdatedAt;

  // Every member but UpdatedAt equal.
  bool SameEnvelope(const KeyEnvelope& o) const;
  bool operator==(const KeyEnvelope&) const = default;
};

// One version of one entity as the remote returns it. EntityID is the wire
// id, never the local id.
struct SyncRecord {
  std::string EntityType;
  std::string EntityID;
  std::int64_t Rev = 0;
  bool Deleted = false;
  std::int64_t UpdatedAtMS = 0;
  std::string DeviceID;
  std::string NonceB64;
  std::string CiphertextB64;
  std::string ContentHash;
  bool operator==(const SyncRecord&) const = default;
};

// One local change offered to the remote.
struct PushRecord {
  std::string EntityType;
  std::string EntityID;
  std::int64_t BaseRev = 0;
  bool Deleted = false;
  std::int64_t UpdatedAtMS = 0;
  std::string NonceB64;
  std::string CiphertextB64;
  std::string ContentHash;
  bool operator==(const PushRecord&) const = default;
};

struct PullResponse {
  std::int64_t ServerRev = 0;
  bool HasMore = false;
  std::vector<SyncRecord> Records;  // an empty list is written as null
  bool operator==(const PullResponse&) const = default;
};

struct PushAccepted {
  std::string EntityType;
  std::string EntityID;
  std::int64_t NewRev = 0;
  bool operator==(const PushAccepted&) const = default;
};

struct PushConflict {
  std::string EntityType;
  std::string EntityID;
  std::int64_t ClientBaseRev = 0;
  std::optional<SyncRecord> ServerRecord;  // null when the remote holds none
  bool operator==(const PushConflict&) const = default;
};

struct PushResponse {
  std::int64_t ServerRev = 0;
  std::vector<PushAccepted> Accepted;
  std::vector<PushConflict> Conflicts;
  bool operator==(const PushResponse&) const = default;
};

struct SnapshotMeta {
  std::string ID;
  std::string Label;  // sealed on the wire
  std::int64_t ServerRev = 0;
  std::int64_t SizeBytes = 0;
  std::int64_t EntityCount = 0;
  std::string DeviceID;
  Time CreatedAt;
  Time ExpiresAt;
  bool operator==(const SnapshotMeta&) const = default;
};

struct SnapshotPayload {
  SnapshotMeta Snapshot;
  std::string NonceB64;
  std::string CiphertextB64;
  bool operator==(const SnapshotPayload&) const = default;
};

struct CreateSnapshotRequest {
  std::string Label;
  std::int64_t ServerRev = 0;
  std::int64_t EntityCount = 0;
  std::string NonceB64;
  std::string CiphertextB64;
  bool operator==(const CreateSnapshotRequest&) const = default;
};

// The remote store of one configured backend. Every operation takes the
// caller's context first; ending it ends the operation with the context's
// error. Failures are the context's error, one of the errors above (or an
// error that answers as one through core::Is), an HTTP status or transport
// error, or an error of the provider's own.
class RemoteProvider {
 public:
  virtual ~RemoteProvider() = default;

  // Stores a snapshot; returns its metadata with the id the remote assigned.
  virtual core::Result<SnapshotMeta> CreateSnapshot(const core::Context& ctx, const CreateSnapshotRequest& req) = 0;
  virtual core::Status DeleteSnapshot(const core::Context& ctx, std::string_view id) = 0;
  // The envelope as last stored; ErrRemoteNotFound when there is none.
  virtual core::Result<KeyEnvelope> GetKeyEnvelope(const core::Context& ctx) = 0;
  virtual core::Result<SnapshotPayload> GetSnapshot(const core::Context& ctx, std::string_view id) = 0;
  virtual core::Result<std::vector<SnapshotMeta>> ListSnapshots(const core::Context& ctx) = 0;
  // The records above `since` in ascending revision order, at most `limit`,
  // none above the reply's ServerRev; HasMore when more follow, and then the
  // page holds at least one record.
  virtual core::Result<PullResponse> Pull(const core::Context& ctx, std::int64_t since, int limit) = 0;
  // Each offered record appears once in the reply: accepted with a fresh
  // revision, or refused as a conflict.
  virtual core::Result<PushResponse> Push(const core::Context& ctx, const std::vector<PushRecord>& records) = 0;
  // Stores the envelope only while the remote's key version equals
  // `expectedVersion` (0: no envelope yet), else ErrVersionChanged; returns
  // the envelope as stored, with the remote's update time.
  virtual core::Result<KeyEnvelope> PutKeyEnvelope(const core::Context& ctx, const KeyEnvelope& env,
                                                   std::int64_t expectedVersion) = 0;
  // Shows that the remote refuses a write whose condition fails, before it
  // is trusted with any; a remote with revisions of its own (the cloud
  // service) needs no such proof. ErrNoConditionalWrite, with what the
  // remote ignored, when it accepted such a write.
  virtual core::Status VerifyConditionalWrites(const core::Context& ctx) {
    (void)ctx;
    return core::Ok();
  }
  // One record this device pushed, that the remote accepted and then lost
  // (ErrWritesLost): its entity (wire id) and the revision it was based on.
  struct LostWrite {
    std::string EntityType;
    std::string EntityID;
    std::int64_t BaseRev = 0;
  };
  // The lost records since the last call, once each.
  virtual std::vector<LostWrite> TakeLostWrites() { return {}; }
  // How many records, and how many bytes of them, one Push may carry. The
  // engine's default bounds each call; a remote that commits a push by
  // rewriting one whole index (the object stores' manifest) takes all of a
  // sync's records at once, so that the index is written once per sync.
  struct PushBatchLimits {
    std::size_t records = 200;
    std::size_t bytes = 8388608;
  };
  virtual PushBatchLimits PushLimits() const { return {}; }
  // The ETag form that proof found ("" as received, "unquoted"), to be
  // kept with the checked destination.
  virtual std::string ConditionalETagForm() const { return {}; }
};

// Implemented beside RemoteProvider by a provider whose login session assigns
// this device an id (the cloud service); the engine then uses that id.
class SessionDeviceSource {
 public:
  virtual ~SessionDeviceSource() = default;
  // The session's device id, or empty when there is no session or no id.
  virtual std::string SessionDeviceID() const = 0;
};

// Reads the members of one JSON object by the rules above. The first failure
// is kept and reported by Status(); later reads are skipped.
class ObjectReader {
 public:
  // `j` must outlive the reader; a value that is not an object (null
  // included) fails, except that null is accepted when `nullOK`.
  explicit ObjectReader(const nlohmann::json& j, bool nullOK = false);

  // The member of that name: the exact name first, else one that differs
  // only in ASCII letter case. Null when absent.
  const nlohmann::json* Find(std::string_view name) const;

  ObjectReader& Str(std::string_view name, std::string& out);
  ObjectReader& I64(std::string_view name, std::int64_t& out);
  ObjectReader& U32(std::string_view name, std::uint32_t& out);
  ObjectReader& U8(std::string_view name, std::uint8_t& out);
  ObjectReader& Bool(std::string_view name, bool& out);
  ObjectReader& TimeAt(std::string_view name, Time& out);
  // A nested record read with its ReadJSON overload.
  template <typename T>
  ObjectReader& Obj(std::string_view name, T& out) {
    if (const auto* m = member(name); m != nullptr && !m->is_null()) fail(ReadJSON(*m, out));
    return *this;
  }
  template <typename T>
  ObjectReader& Opt(std::string_view name, std::optional<T>& out) {
    const auto* m = member(name);
    if (m == nullptr) return *this;
    if (m->is_null()) {
      out.reset();
      return *this;
    }
    T v = out.value_or(T{});
    if (fail(ReadJSON(*m, v))) out = std::move(v);
    return *this;
  }
  // A list; null leaves it unchanged, an array replaces it.
  template <typename T>
  ObjectReader& List(std::string_view name, std::vector<T>& out) {
    const auto* m = member(name);
    if (m == nullptr || m->is_null()) return *this;
    if (!m->is_array()) {
      fail(core::Fail("JSON: " + std::string(name) + " is not a list"));
      return *this;
    }
    std::vector<T> list;
    list.reserve(m->size());
    for (const auto& e : *m) {
      T v{};
      if (!e.is_null() && !fail(ReadJSON(e, v))) return *this;
      list.push_back(std::move(v));
    }
    out = std::move(list);
    return *this;
  }

  core::Status Status() const { return status_; }
  bool IsNull() const { return obj_ == nullptr; }

 private:
  // The member when reading goes on, else null.
  const nlohmann::json* member(std::string_view name);
  // Keeps the first failure; true when `st` succeeded.
  bool fail(const core::Status& st);

  const nlohmann::json* obj_ = nullptr;
  core::Status status_;
};

// Writing and reading of every record above. ReadJSON decodes over what the
// destination already holds.
void WriteJSON(core::JsonWriter& w, const DodiRuvazConfig& v);
void WriteJSON(core::JsonWriter& w, const S3Config& v);
void WriteJSON(core::JsonWriter& w, const WebDAVConfig& v);
void WriteJSON(core::JsonWriter& w, const SyncConfig& v);
void WriteJSON(core::JsonWriter& w, const KeyEnvelope& v);
void WriteJSON(core::JsonWriter& w, const SyncRecord& v);
void WriteJSON(core::JsonWriter& w, const PushRecord& v);
void WriteJSON(core::JsonWriter& w, const PullResponse& v);
void WriteJSON(core::JsonWriter& w, const PushAccepted& v);
void WriteJSON(core::JsonWriter& w, const PushConflict& v);
void WriteJSON(core::JsonWriter& w, const PushResponse& v);
void WriteJSON(core::JsonWriter& w, const SnapshotMeta& v);
void WriteJSON(core::JsonWriter& w, const SnapshotPayload& v);
void WriteJSON(core::JsonWriter& w, const CreateSnapshotRequest& v);
void WriteJSON(core::JsonWriter& w, const Time& v);

core::Status ReadJSON(const nlohmann::json& j, DodiRuvazConfig& v);
core::Status ReadJSON(const nlohmann::json& j, S3Config& v);
core::Status ReadJSON(const nlohmann::json& j, WebDAVConfig& v);
core::Status ReadJSON(const nlohmann::json& j, SyncConfig& v);
core::Status ReadJSON(const nlohmann::json& j, KeyEnvelope& v);
core::Status ReadJSON(const nlohmann::json& j, SyncRecord& v);
core::Status ReadJSON(const nlohmann::json& j, PushRecord& v);
core::Status ReadJSON(const nlohmann::json& j, PullResponse& v);
core::Status ReadJSON(const nlohmann::json& j, PushAccepted& v);
core::Status ReadJSON(const nlohmann::json& j, PushConflict& v);
core::Status ReadJSON(const nlohmann::json& j, PushResponse& v);
core::Status ReadJSON(const nlohmann::json& j, SnapshotMeta& v);
core::Status ReadJSON(const nlohmann::json& j, SnapshotPayload& v);
core::Status ReadJSON(const nlohmann::json& j, CreateSnapshotRequest& v);
core::Status ReadJSON(const nlohmann::json& j, Time& v);

// A list of records as a JSON array (null when empty).
template <typename T>
void WriteJSONList(core::JsonWriter& w, const std::vector<T>& list) {
  if (list.empty()) {
    w.Null();
    return;
  }
  w.BeginArray();
  for (const auto& v : list) WriteJSON(w, v);
  w.EndArray();
}

template <typename T>
std::string EncodeJSON(const T& v) {
  core::JsonWriter w;
  WriteJSON(w, v);
  return w.Take();
}

// Decodes `text` over `out`. A top-level null leaves `out` unchanged.
template <typename T>
core::Status DecodeJSONInto(std::string_view text, T& out) {
  auto j = core::ParseJSON(text);
  if (!j) return core::Fail(j.error());
  if (j->is_null()) return core::Ok();
  return ReadJSON(*j, out);
}

// Decodes a remote's reply: text that does not decode, or that is null,
// gives ErrInvalidResponse.
template <typename T>
core::Result<T> DecodeReply(std::string_view text) {
  auto j = core::ParseJSON(text);
  if (!j || j->is_null()) return core::Fail(ErrInvalidResponse());
  T out{};
  if (auto st = ReadJSON(*j, out); !st) return core::Fail(ErrInvalidResponse());
  return out;
}

}  // namespace velsync
