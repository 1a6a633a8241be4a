/*
 * Holds the sync layer's shared error values, its time type, its tolerant JSON reader and the JSON
 * layout of its records. On the way in, an ObjectReader wraps one parsed object and copies named
 * members into fields, and its first failure stops later reads, so a chain of calls needs just one
 * status check at the end. On the way out, the same fields() lists give the member names and
 * order. Times pass between seconds plus nanoseconds and RFC 3339 text. Functions near the end
 * derive a string that identifies a storage target and compare key envelopes.
 */
#include "internal/sync/provider.h"

#include <chrono>
#include <concepts>
#include <cstdio>
#include <limits>
#include <type_traits>

#include "internal/sync/record_fields.h"

namespace velsync {

// Each accessor returns a reference to one function-local static, built on the first call. This
// avoids any dependence on the initialization order of globals in other translation units, and C++
// makes that first construction thread-safe.
#define VELSYNC_SENTINEL(name, text)  \
  const core::Error& name() {         \
    static const core::Error e(text); \
    return e;                         \
  }

VELSYNC_SENTINEL(ErrWrongSyncKey, "sync: 同步口令或恢复密钥错误，或密钥信封已损坏")
VELSYNC_SENTINEL(ErrInvalidEnvelope, "sync: 密钥信封的参数无效")
VELSYNC_SENTINEL(ErrIntegrity, "sync: 密文完整性校验失败")
VELSYNC_SENTINEL(ErrSyncDisabled, "sync: 同步尚未启用")
VELSYNC_SENTINEL(ErrSyncLocked, "sync: 请用同步口令或恢复密钥解锁")
VELSYNC_SENTINEL(ErrTargetChanged, "sync: 同步目标已变更，请先解除原同步关联")
VELSYNC_SENTINEL(ErrPendingConflicts, "sync: 请先处理待解决的同步冲突")
VELSYNC_SENTINEL(ErrLocalChanged, "sync: 本地版本已更新，请核对后重新选择")
VELSYNC_SENTINEL(ErrKnownHostKeepBoth, "sync: 主机指纹按地址唯一，请选择本地或远端指纹")
VELSYNC_SENTINEL(ErrGroupConflictFirst, "sync: 请先处理此密钥所属分组的同步冲突")
VELSYNC_SENTINEL(ErrRemoteNotFound, "sync: 远端记录不存在")
VELSYNC_SENTINEL(ErrAuthExpired, "sync: 远端认证已失效")
VELSYNC_SENTINEL(ErrVersionChanged, "sync: 远端版本已变更")
VELSYNC_SENTINEL(ErrWeakETag, "sync: 存储端需要提供强 ETag 以保护并发写入")
VELSYNC_SENTINEL(ErrNoConditionalWrite, "sync: 存储端不支持条件写入，请使用支持 If-Match 和 If-None-Match 的服务")
VELSYNC_SENTINEL(ErrInvalidResponse, "sync: 远端响应格式或版本无效")
VELSYNC_SENTINEL(ErrResponseTooLarge, "sync: 远端响应超过大小限制")
VELSYNC_SENTINEL(ErrRemoteBusy, "sync: 另一台设备正在同步，请稍后重试")
VELSYNC_SENTINEL(ErrRemoteHasData,
                 "sync: 远端已有另一台设备的同步数据，但缺少它的密钥信封（envelope.json）；请把 envelope.json "
                 "恢复到同步目录后用原口令解锁，或选择一个新的同步位置")
VELSYNC_SENTINEL(ErrEnvelopeMissing,
                 "sync: 远端的密钥信封（envelope.json）不见了；请把它恢复到同步目录，或解除同步关联后选择新的同步位置")
VELSYNC_SENTINEL(ErrWritesLost,
                 "sync: 远端清单里缺少本设备刚推送并已被接受的记录：存储端或中间的代理没有遵守条件写入（If-Match），"
                 "另一台设备的写入覆盖了它们。已停止推送并将重新检测存储端；这些记录仍在本机，检测通过后会重新推送。"
                 "若检测不通过，请直接连接存储服务或换用遵守条件写入的服务")

#undef VELSYNC_SENTINEL

bool IsRemoteBackend(std::string_view backend) {
  // The comparison is exact, so a spelling that differs in letter case counts as not remote.
  return backend == BackendDodiRuvaz || backend == BackendS3 || backend == BackendWebDAV;
}

// ---- Time ----

namespace {

// Division that rounds down, for a positive b; plain C++ division rounds toward zero. For -1 and
// 1000, q is 0 with a remainder of -1, so the result becomes -1. The time code relies on this to
// keep remainders non-negative before 1970.
std::int64_t floorDiv(std::int64_t a, std::int64_t b) {
  std::int64_t q = a / b;
  return (a % b != 0 && ((a < 0) != (b < 0))) ? q - 1 : q;
}

// One shared error for both malformed time text and a JSON value of the wrong type.
const core::Error& badTime() {
  static const core::Error e("JSON: invalid RFC 3339 time");
  return e;
}

}  // namespace

// Truncates below a millisecond. Nsec counts forward from Sec even before 1970, so Sec -1 with
// Nsec 999000000 gives -1000 + 999 = -1.
std::int64_t Time::UnixMillis() const { return Sec * 1000 + Nsec / 1000000; }

// Inverse of UnixMillis. Rounding down keeps Nsec in 0..999000000: -1 ms becomes Sec -1 and Nsec
// 999000000, not a negative fraction. OffsetMin keeps its default.
Time Time::FromUnixMillis(std::int64_t ms) {
  Time t;
  t.Sec = floorDiv(ms, 1000);
  t.Nsec = static_cast<std::int32_t>((ms - t.Sec * 1000) * 1000000);
  return t;
}

// Reads the system clock, which can be set back, so two successive calls may give times that go
// backwards.
Time Time::Now() {
  auto ns =
      std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now().time_since_epoch()).count();
  Time t;
  t.Sec = floorDiv(ns, 1000000000);
  t.Nsec = static_cast<std::int32_t>(ns - t.Sec * 1000000000);
  return t;
}

// Orders by instant alone. OffsetMin takes no part, so 10:00+02:00 and 08:00Z on the same day
// compare as equal.
std::strong_ordering Time::Compare(const Time& o) const {
  if (auto c = Sec <=> o.Sec; c != 0) return c;
  return Nsec <=> o.Nsec;
}

// Writes the form ParseTime reads, in the time's own offset, with a fraction just when there is
// one.
std::string FormatTime(const Time& t) {
  using namespace std::chrono;
  // Sec counts from the epoch in UTC, while the printed clock is local, so the offset is added
  // here and ParseTime subtracts it again.
  const std::int64_t local = t.Sec + std::int64_t{t.OffsetMin} * 60;
  const std::int64_t days = floorDiv(local, 86400);
  // Lies in 0..86399 because days was rounded down. A local value of -1 gives day -1 and second
  // 86399, printed as 1969-12-31T23:59:59.
  const std::int64_t secOfDay = local - days * 86400;
  const year_month_day ymd{sys_days{std::chrono::days{days}}};
  char buf[64];
  std::snprintf(buf, sizeof buf, "%04d-%02u-%02uT%02d:%02d:%02d", static_cast<int>(ymd.year()),
                static_cast<unsigned>(ymd.month()), static_cast<unsigned>(ymd.day()), static_cast<int>(secOfDay / 3600),
                static_cast<int>(secOfDay / 60 % 60), static_cast<int>(secOfDay % 60));
  std::string out(buf);
  if (t.Nsec > 0) {
    std::snprintf(buf, sizeof buf, ".%09d", static_cast<int>(t.Nsec));
    // Trailing zeros are dropped, so 120000000 ns prints as ".12". Nsec is above zero here, so the
    // loop meets a nonzero digit before it could reach the dot.
    std::string frac(buf);
    while (frac.back() == '0') frac.pop_back();
    out += frac;
  }
  if (t.OffsetMin == 0) {
    out += 'Z';
  } else {
    // The sign is printed apart, so hours and minutes are taken from the absolute value: -330
    // becomes "-05:30", where dividing the negative number would put a minus in both parts.
    const int off = t.OffsetMin < 0 ? -t.OffsetMin : t.OffsetMin;
    std::snprintf(buf, sizeof buf, "%c%02d:%02d", t.OffsetMin < 0 ? '-' : '+', off / 60, off % 60);
    out += buf;
  }
  return out;
}

// Strict parser: fixed positions up to the seconds, then an optional fraction, then a mandatory
// zone and nothing after it. Any deviation gives the same error.
core::Result<Time> ParseTime(std::string_view s) {
  // YYYY-MM-DDTHH:MM:SS[.fraction](Z|+HH:MM|-HH:MM)
  auto digits = [&](std::size_t at, std::size_t n, int& out) {
    // The length is checked before any character is read, so callers may ask for positions past
    // the end of the text.
    if (at + n > s.size()) return false;
    out = 0;
    for (std::size_t i = at; i < at + n; ++i) {
      if (s[i] < '0' || s[i] > '9') return false;
      out = out * 10 + (s[i] - '0');
    }
    return true;
  };
  int y, mo, d, h, mi, se;
  // Twenty is the shortest valid length: 19 characters of date and time plus "Z". Checking it
  // first makes the fixed indexes up to 16 valid.
  if (s.size() < 20 || !digits(0, 4, y) || s[4] != '-' || !digits(5, 2, mo) || s[7] != '-' || !digits(8, 2, d) ||
      (s[10] != 'T' && s[10] != 't') || !digits(11, 2, h) || s[13] != ':' || !digits(14, 2, mi) || s[16] != ':' ||
      !digits(17, 2, se)) {
    return core::Fail(badTime());
  }
  using namespace std::chrono;
  const year_month_day ymd{year{y}, month{static_cast<unsigned>(mo)}, day{static_cast<unsigned>(d)}};
  // ok() knows month lengths and leap years, so February 30 is refused instead of rolling into
  // March. A leap second written as :60 is refused too.
  if (!ymd.ok() || h > 23 || mi > 59 || se > 59) return core::Fail(badTime());
  std::size_t i = 19;
  std::int32_t nsec = 0;
  if (i < s.size() && s[i] == '.') {
    ++i;
    std::size_t n = 0;
    std::int64_t frac = 0;
    while (i < s.size() && s[i] >= '0' && s[i] <= '9') {
      // Digits after the ninth are read but dropped, which truncates to nanoseconds and keeps frac
      // from overflowing on a long fraction.
      if (n < 9) frac = frac * 10 + (s[i] - '0');
      ++n;
      ++i;
    }
    if (n == 0) return core::Fail(badTime());
    // Scales a short fraction up to nine digits: ".12" gives 12, then seven more zeros make
    // 120000000.
    for (std::size_t k = n; k < 9; ++k) frac *= 10;
    nsec = static_cast<std::int32_t>(frac);
  }
  int offset = 0;
  if (i < s.size() && (s[i] == 'Z' || s[i] == 'z')) {
    ++i;
  } else if (i < s.size() && (s[i] == '+' || s[i] == '-')) {
    int oh, om;
    // Two digits after the sign may end the text exactly, so the length is tested again before the
    // colon is read.
    if (!digits(i + 1, 2, oh) || i + 3 >= s.size() || s[i + 3] != ':' || !digits(i + 4, 2, om) || oh > 23 || om > 59) {
      return core::Fail(badTime());
    }
    offset = (oh * 60 + om) * (s[i] == '-' ? -1 : 1);
    i += 6;
  } else {
    return core::Fail(badTime());
  }
  // Rejects trailing text, such as a second zone or a space after "Z".
  if (i != s.size()) return core::Fail(badTime());
  const std::int64_t days = sys_days{ymd}.time_since_epoch().count();
  Time t;
  // The fields are local time, so the offset is taken off to reach UTC: 08:00 at +08:00 has offset
  // 480 and loses 28800 seconds, giving 00:00Z. The offset is kept beside it for FormatTime.
  t.Sec = days * 86400 + h * 3600 + mi * 60 + se - std::int64_t{offset} * 60;
  t.Nsec = nsec;
  t.OffsetMin = offset;
  return t;
}

// ---- reading ----

ObjectReader::ObjectReader(const nlohmann::json& j, bool nullOK) {
  // Keeps a pointer into j, so the JSON value must outlive the reader. An accepted null leaves
  // obj_ unset with a good status: lookups then find nothing and the fields keep their values.
  if (j.is_object()) {
    obj_ = &j;
  } else if (!(nullOK && j.is_null())) {
    status_ = core::Fail("JSON: value is not an object");
  }
}

const nlohmann::json* ObjectReader::Find(std::string_view name) const {
  if (obj_ == nullptr) return nullptr;
  // The exact name wins over one that differs in case: with both "Rev" and "rev" present, asking
  // for "rev" gives the latter. Otherwise the first match in iteration order is taken, folding
  // ASCII letters alone.
  if (auto it = obj_->find(name); it != obj_->end()) return &*it;
  auto lower = [](char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; };
  for (auto it = obj_->begin(); it != obj_->end(); ++it) {
    const std::string& k = it.key();
    if (k.size() != name.size()) continue;
    bool same = true;
    for (std::size_t i = 0; i < k.size() && same; ++i) same = lower(k[i]) == lower(name[i]);
    if (same) return &*it;
  }
  return nullptr;
}

// Returns null for an absent member and also after an earlier failure, so the typed readers below
// handle both by leaving their output untouched.
const nlohmann::json* ObjectReader::member(std::string_view name) {
  if (!status_) return nullptr;
  return Find(name);
}

// Records st if it is the first failure; later ones don't replace it. The return value is true
// when st is a success, despite the name.
bool ObjectReader::fail(const core::Status& st) {
  if (!st && status_) status_ = st;
  return st.has_value();
}

namespace {

core::Status wrongType(std::string_view name, std::string_view want) {
  return core::Fail("JSON: " + std::string(name) + " is not " + std::string(want));
}

template <typename U>
core::Status readUnsigned(const nlohmann::json& m, std::string_view name, U& out) {
  // A non-negative number may be held as signed when the JSON value was built in code, so both
  // forms are accepted. Floating-point numbers are refused, even whole ones like 1.0.
  if (m.is_number_unsigned() || (m.is_number_integer() && m.get<std::int64_t>() >= 0)) {
    const auto v = m.get<std::uint64_t>();
    // Checked at full width before narrowing: 256 for an 8-bit field is an error and not 0, and
    // out stays unchanged.
    if (v <= std::numeric_limits<U>::max()) {
      out = static_cast<U>(v);
      return core::Ok();
    }
  }
  return wrongType(name, "an unsigned number in range");
}

}  // namespace

ObjectReader& ObjectReader::Str(std::string_view name, std::string& out) {
  const auto* m = member(name);
  if (m == nullptr || m->is_null()) return *this;
  // The comma records the failure and then returns the reader, so the chain goes on but later
  // reads do nothing.
  if (!m->is_string()) return fail(wrongType(name, "a string")), *this;
  out = m->get<std::string>();
  return *this;
}

ObjectReader& ObjectReader::I64(std::string_view name, std::int64_t& out) {
  const auto* m = member(name);
  if (m == nullptr || m->is_null()) return *this;
  // The unsigned test comes first because is_number_integer() is true for unsigned values as well.
  // Without the range check, 9223372036854775808 would wrap to a negative number.
  if (m->is_number_unsigned()) {
    if (m->get<std::uint64_t>() > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
      return fail(wrongType(name, "a 64-bit integer")), *this;
    }
    out = static_cast<std::int64_t>(m->get<std::uint64_t>());
  } else if (m->is_number_integer()) {
    out = m->get<std::int64_t>();
  } else {
    fail(wrongType(name, "an integer"));
  }
  return *this;
}

ObjectReader& ObjectReader::U32(std::string_view name, std::uint32_t& out) {
  const auto* m = member(name);
  if (m != nullptr && !m->is_null()) fail(readUnsigned(*m, name, out));
  return *this;
}

ObjectReader& ObjectReader::U8(std::string_view name, std::uint8_t& out) {
  const auto* m = member(name);
  if (m != nullptr && !m->is_null()) fail(readUnsigned(*m, name, out));
  return *this;
}

ObjectReader& ObjectReader::Bool(std::string_view name, bool& out) {
  const auto* m = member(name);
  if (m == nullptr || m->is_null()) return *this;
  if (!m->is_boolean()) return fail(wrongType(name, "a boolean")), *this;
  out = m->get<bool>();
  return *this;
}

ObjectReader& ObjectReader::TimeAt(std::string_view name, Time& out) {
  const auto* m = member(name);
  if (m != nullptr && !m->is_null()) fail(ReadJSON(*m, out));
  return *this;
}

// A null leaves v as it was, and v is assigned only after the whole text has parsed, so a failure
// never leaves a half-set time.
core::Status ReadJSON(const nlohmann::json& j, Time& v) {
  if (j.is_null()) return core::Ok();
  if (!j.is_string()) return core::Fail(badTime());
  auto t = ParseTime(j.get_ref<const std::string&>());
  if (!t) return core::Fail(t.error());
  v = *t;
  return core::Ok();
}

// ---- the records ----

// Each record's members in wire order (see record_fields.h).
template <Record<DodiRuvazConfig> V, typename F>
void fields(V& v, F&& f) {
  f("endpoint", v.Endpoint);
  f("web_url", v.WebURL, OmitEmpty{});
  f("user_id", v.UserID, OmitEmpty{});
  f("user_email", v.UserEmail, OmitEmpty{});
  f("device_id", v.DeviceID, OmitEmpty{});
  f("access_token_secret_id", v.AccessTokenSecretID, OmitEmpty{});
  f("refresh_token_secret_id", v.RefreshTokenSecretID, OmitEmpty{});
}

// The secret key and the session token are never written.
template <Record<S3Config> V, typename F>
void fields(V& v, F&& f) {
  f("endpoint", v.Endpoint, OmitEmpty{});
  f("region", v.Region, OmitEmpty{});
  f("bucket", v.Bucket);
  f("prefix", v.Prefix, OmitEmpty{});
  f("path_style", v.PathStyle, OmitEmpty{});
  f("access_key_id", v.AccessKeyID);
  f("secret_id", v.SecretID, OmitEmpty{});
  f("conditional_writes_checked", v.ConditionalWritesChecked, OmitEmpty{});
  f("conditional_etag_form", v.ConditionalETagForm, OmitEmpty{});
}

// The password and the bearer token are never written.
template <Record<WebDAVConfig> V, typename F>
void fields(V& v, F&& f) {
  f("endpoint", v.Endpoint);
  f("prefix", v.Prefix, OmitEmpty{});
  f("username", v.Username, OmitEmpty{});
  f("secret_id", v.SecretID, OmitEmpty{});
  f("conditional_writes_checked", v.ConditionalWritesChecked, OmitEmpty{});
  f("conditional_etag_form", v.ConditionalETagForm, OmitEmpty{});
}

template <Record<SyncConfig> V, typename F>
void fields(V& v, F&& f) {
  // The section for each backend is listed whichever backend is selected, so settings of the
  // others are kept through a save and load.
  f("backend", v.Backend);
  f("device_id", v.DeviceID, OmitEmpty{});
  f("auto_sync", v.AutoSync, OmitEmpty{});
  f("sync_interval_sec", v.SyncIntervalSec, OmitEmpty{});
  f("dodiruvaz", v.DodiRuvaz);
  f("s3", v.S3);
  f("webdav", v.WebDAV);
}

template <Record<KeyEnvelope> V, typename F>
void fields(V& v, F&& f) {
  // No member is tagged OmitEmpty, so the layout does not vary with the values, and a stored
  // envelope begins with key_version.
  f("key_version", v.KeyVersion);
  f("kdf", v.KDF);
  f("salt_b64", v.SaltB64);
  f("argon2_time", v.Argon2Time);
  f("argon2_memory_kib", v.Argon2MemoryKiB);
  f("argon2_threads", v.Argon2Threads);
  f("wrapped_dek_b64", v.WrappedDEKB64);
  f("dek_nonce_b64", v.DEKNonceB64);
  f("recovery_wrapped_dek_b64", v.RecoveryWrappedDEKB64);
  f("recovery_nonce_b64", v.RecoveryNonceB64);
  f("updated_at", v.UpdatedAt);
}

template <Record<SyncRecord> V, typename F>
void fields(V& v, F&& f) {
  f("entity_type", v.EntityType);
  f("entity_id", v.EntityID);
  f("rev", v.Rev);
  f("deleted", v.Deleted);
  f("updated_at_ms", v.UpdatedAtMS);
  f("device_id", v.DeviceID);
  f("nonce_b64", v.NonceB64);
  f("ciphertext_b64", v.CiphertextB64);
  f("content_hash", v.ContentHash);
}

template <Record<PushRecord> V, typename F>
void fields(V& v, F&& f) {
  f("entity_type", v.EntityType);
  f("entity_id", v.EntityID);
  // Unlike a SyncRecord, a push carries the revision the change was based on, 0 for a new entity,
  // and no device_id.
  f("base_rev", v.BaseRev);
  f("deleted", v.Deleted);
  f("updated_at_ms", v.UpdatedAtMS);
  f("nonce_b64", v.NonceB64);
  f("ciphertext_b64", v.CiphertextB64);
  f("content_hash", v.ContentHash);
}

template <Record<PullResponse> V, typename F>
void fields(V& v, F&& f) {
  f("server_rev", v.ServerRev);
  f("has_more", v.HasMore);
  f("records", v.Records);
}

template <Record<PushAccepted> V, typename F>
void fields(V& v, F&& f) {
  f("entity_type", v.EntityType);
  f("entity_id", v.EntityID);
  f("new_rev", v.NewRev);
}

template <Record<PushConflict> V, typename F>
void fields(V& v, F&& f) {
  f("entity_type", v.EntityType);
  f("entity_id", v.EntityID);
  f("client_base_rev", v.ClientBaseRev);
  // Can be empty: a push based on revision 3 of an entity the remote does not have conflicts
  // without a record to show.
  f("server_record", v.ServerRecord);
}

template <Record<PushResponse> V, typename F>
void fields(V& v, F&& f) {
  f("server_rev", v.ServerRev);
  f("accepted", v.Accepted);
  f("conflicts", v.Conflicts);
}

template <Record<SnapshotMeta> V, typename F>
void fields(V& v, F&& f) {
  f("id", v.ID);
  f("label", v.Label);
  f("server_rev", v.ServerRev);
  f("size_bytes", v.SizeBytes);
  f("entity_count", v.EntityCount);
  f("device_id", v.DeviceID);
  f("created_at", v.CreatedAt);
  f("expires_at", v.ExpiresAt);
}

template <Record<SnapshotPayload> V, typename F>
void fields(V& v, F&& f) {
  f("snapshot", v.Snapshot);
  f("nonce_b64", v.NonceB64);
  f("ciphertext_b64", v.CiphertextB64);
}

template <Record<CreateSnapshotRequest> V, typename F>
void fields(V& v, F&& f) {
  f("label", v.Label);
  f("server_rev", v.ServerRev);
  f("entity_count", v.EntityCount);
  f("nonce_b64", v.NonceB64);
  f("ciphertext_b64", v.CiphertextB64);
}

// A null where one of these records stands reads as the record left as it is.
#define VELSYNC_RECORD_JSON(T) VELSYNC_WIRE_RECORD(T, true)

// A new record type needs its fields() list above and its own line here.
VELSYNC_RECORD_JSON(DodiRuvazConfig)
VELSYNC_RECORD_JSON(S3Config)
VELSYNC_RECORD_JSON(WebDAVConfig)
VELSYNC_RECORD_JSON(SyncConfig)
VELSYNC_RECORD_JSON(KeyEnvelope)
VELSYNC_RECORD_JSON(SyncRecord)
VELSYNC_RECORD_JSON(PushRecord)
VELSYNC_RECORD_JSON(PullResponse)
VELSYNC_RECORD_JSON(PushAccepted)
VELSYNC_RECORD_JSON(PushConflict)
VELSYNC_RECORD_JSON(PushResponse)
VELSYNC_RECORD_JSON(SnapshotMeta)
VELSYNC_RECORD_JSON(SnapshotPayload)
VELSYNC_RECORD_JSON(CreateSnapshotRequest)

#undef VELSYNC_RECORD_JSON

void WriteJSON(core::JsonWriter& w, const Time& v) { w.String(FormatTime(v)); }

namespace {
// Marks made by an earlier probe, which never tried a replacement under the
// current ETag, do not count: such a target is probed again.
constexpr std::string_view kProbeGeneration = "current-etag";
}  // namespace

// Identifies where writes go, so a change of endpoint, region, bucket, prefix or addressing style
// gives a different string. Credentials are left out, so replacing a key does not. JSON quoting
// keeps neighbours apart: "a","bc" and "ab","c" differ, though both would join to "abc".
std::string ConditionalWriteTarget(const S3Config& cfg) {
  core::JsonWriter w;
  w.BeginArray()
      .String("s3")
      .String(cfg.Endpoint)
      .String(cfg.Region)
      .String(cfg.Bucket)
      .String(cfg.Prefix)
      .String(cfg.PathStyle ? "path" : "host")
      .String(kProbeGeneration)
      .EndArray();
  return w.Take();
}

// The leading "webdav" keeps this string distinct from an S3 target's. The user name is not part
// of it.
std::string ConditionalWriteTarget(const WebDAVConfig& cfg) {
  core::JsonWriter w;
  w.BeginArray().String("webdav").String(cfg.Endpoint).String(cfg.Prefix).String(kProbeGeneration).EndArray();
  return w.Take();
}

bool KeyEnvelope::SameEnvelope(const KeyEnvelope& o) const {
  // Works on copies because UpdatedAt is cleared on both sides before comparing: envelopes that
  // differ in nothing but that time count as the same, and neither original is changed.
  KeyEnvelope a = *this, b = o;
  a.UpdatedAt = Time{};
  b.UpdatedAt = Time{};
  return a == b;
}

}  // namespace velsync
