/*
 * Answers envelope, record and snapshot calls from members guarded by one mutex. Pull and Push
 * work in two stages: they check the arguments under the lock and release it so that a hook may
 * answer, then take it again for pullLocked or pushLocked, which hold the paging and conflict
 * rules. PullDirect and PushDirect enter at the second stage. Revisions come from one counter that
 * pushLocked raises for each accepted record, and heads_ keeps one record per entity type and id.
 * Arguments that break the contract go through violation(), which records them and yields the
 * error to return.
 */
#include "tests/support/sync/memory_remote.h"

#include <algorithm>
#include <set>

#include "internal/core/encoding.h"
#include "internal/core/id.h"
#include "internal/core/json.h"
#include "internal/storage/sync.h"

namespace testsupport {

using namespace velsync;

namespace {

bool lowerHex64(std::string_view s) {
  return s.size() == 64 && s.find_first_not_of("0123456789abcdef") == std::string_view::npos;
}

// Twelve bytes make exactly 16 Base64 characters with no padding, so both the length of the text
// and the decoded size are fixed.
bool nonceText(std::string_view s) {
  auto b = core::Base64Decode(s);
  return s.size() == 16 && b && b->size() == 12;
}

// The flat 256 is added per record: a nonce of 16, a ciphertext of 1000, an id of 64 and a type of
// 4 characters count as 1340.
std::size_t recordSize(const PushRecord& r) {
  return r.NonceB64.size() + r.CiphertextB64.size() + r.EntityID.size() + r.EntityType.size() + 256;
}

}  // namespace

// The caller must hold mu_: violations_ is changed here without locking, and a second lock of this
// non-recursive mutex in the same thread could deadlock.
core::Error MemoryRemote::violation(std::string what) {
  violations_.push_back(what);
  return core::Error("memory remote: caller broke the contract: " + what);
}

std::vector<std::string> MemoryRemote::Violations() const {
  std::lock_guard lock(mu_);
  return violations_;
}

std::int64_t MemoryRemote::ServerRev() const {
  std::lock_guard lock(mu_);
  return serverRev_;
}

std::vector<SyncRecord> MemoryRemote::Heads() const {
  std::lock_guard lock(mu_);
  std::vector<SyncRecord> out;
  for (const auto& [k, r] : heads_) out.push_back(r);
  // The map is ordered by type and id, so order by revision has to be made here.
  std::sort(out.begin(), out.end(), [](const SyncRecord& a, const SyncRecord& b) { return a.Rev < b.Rev; });
  return out;
}

std::vector<std::pair<std::size_t, std::size_t>> MemoryRemote::PushBatches() const {
  std::lock_guard lock(mu_);
  return pushBatches_;
}

std::size_t MemoryRemote::PullCalls() const {
  std::lock_guard lock(mu_);
  return pullCalls_;
}

std::string MemoryRemote::Dump() const {
  std::lock_guard lock(mu_);
  core::JsonWriter w;
  w.BeginObject().Key("envelope");
  if (envelope_) {
    WriteJSON(w, *envelope_);
  } else {
    w.Null();
  }
  w.I64("server_rev", serverRev_).Key("records").BeginArray();
  for (const auto& [k, r] : heads_) WriteJSON(w, r);
  w.EndArray().Key("snapshots").BeginArray();
  for (const auto& s : snapshots_) WriteJSON(w, s);
  w.EndArray().EndObject();
  return w.Take();
}

// An entity whose latest record is above `rev` vanishes entirely, as no earlier record of it is
// kept. With heads at 3, 5 and 7, RollBack(5) leaves 3 and 5, and the next accepted push gets 6
// again.
void MemoryRemote::RollBack(std::int64_t rev) {
  std::lock_guard lock(mu_);
  std::erase_if(heads_, [&](const auto& kv) { return kv.second.Rev > rev; });
  serverRev_ = rev;
}

// The map is rebuilt from the edited list with keys taken from the records, so of two records with
// the same type and id the later one stays. serverRev_ is unchanged. The callback runs under mu_
// and must not call this object's locking methods.
void MemoryRemote::EditHeads(const std::function<void(std::vector<SyncRecord>&)>& edit) {
  std::lock_guard lock(mu_);
  std::vector<SyncRecord> list;
  for (const auto& [k, r] : heads_) list.push_back(r);
  edit(list);
  heads_.clear();
  for (auto& r : list) heads_[{r.EntityType, r.EntityID}] = r;
}

void MemoryRemote::EditSnapshots(const std::function<void(std::vector<SnapshotPayload>&)>& edit) {
  std::lock_guard lock(mu_);
  edit(snapshots_);
}

void MemoryRemote::EditEnvelope(const std::function<void(std::optional<KeyEnvelope>&)>& edit) {
  std::lock_guard lock(mu_);
  edit(envelope_);
}

core::Result<KeyEnvelope> MemoryRemote::GetKeyEnvelope(const core::Context& ctx) {
  if (ctx.Done()) return core::Fail(ctx.Err());
  std::lock_guard lock(mu_);
  if (!envelope_) return core::Fail(ErrRemoteNotFound());
  return *envelope_;
}

core::Result<KeyEnvelope> MemoryRemote::PutKeyEnvelope(const core::Context& ctx, const KeyEnvelope& env,
                                                       std::int64_t expectedVersion) {
  if (ctx.Done()) return core::Fail(ctx.Err());
  std::lock_guard lock(mu_);
  if (expectedVersion < 0) return core::Fail(violation("negative expected key version"));
  if (env.KeyVersion <= 0 || env.KDF != "argon2id" || env.WrappedDEKB64.size() != 64 ||
      env.RecoveryWrappedDEKB64.size() != 64 || !nonceText(env.DEKNonceB64) || !nonceText(env.RecoveryNonceB64) ||
      !core::Base64Decode(env.SaltB64)) {
    return core::Fail(violation("malformed key envelope"));
  }
  // Version 0 stands for no envelope yet. With version 3 stored, only an expected 3 with a new
  // version of 4 or more is accepted.
  const std::int64_t current = envelope_ ? envelope_->KeyVersion : 0;
  if (current != expectedVersion || env.KeyVersion <= expectedVersion) return core::Fail(ErrVersionChanged());
  envelope_ = env;
  envelope_->UpdatedAt = Time::Now();
  return *envelope_;
}

// Needs mu_ held, because `after` points into heads_. `since` is exclusive, and ServerRev is the
// head revision even when the page ends below it.
PullResponse MemoryRemote::pullLocked(std::int64_t since, int limit) const {
  std::vector<const SyncRecord*> after;
  for (const auto& [k, r] : heads_) {
    if (r.Rev > since) after.push_back(&r);
  }
  std::sort(after.begin(), after.end(), [](const SyncRecord* a, const SyncRecord* b) { return a->Rev < b->Rev; });
  PullResponse out;
  out.ServerRev = serverRev_;
  const std::size_t page = (limit >= 1 && limit <= 200) ? static_cast<std::size_t>(limit) : 200;
  for (const auto* r : after) {
    // HasMore needs a record beyond the page: 200 matches with a limit of 200 leave it false.
    if (out.Records.size() == page) {
      out.HasMore = true;
      break;
    }
    out.Records.push_back(*r);
  }
  return out;
}

PullResponse MemoryRemote::PullDirect(std::int64_t since, int limit) {
  std::lock_guard lock(mu_);
  return pullLocked(since, limit);
}

core::Result<PullResponse> MemoryRemote::Pull(const core::Context& ctx, std::int64_t since, int limit) {
  if (ctx.Done()) return core::Fail(ctx.Err());
  {
    std::lock_guard lock(mu_);
    ++pullCalls_;
    if (since < 0) return core::Fail(violation("negative pull revision"));
    if (limit < 1 || limit > 200) return core::Fail(violation("pull limit outside 1 to 200"));
  }
  // The lock is released by now, so the hook may call PullDirect or PushDirect, which take it
  // themselves. An empty optional falls through to the stored data.
  if (OnPull) {
    if (auto r = OnPull(since, limit)) return *r;
  }
  std::lock_guard lock(mu_);
  return pullLocked(since, limit);
}

// Records are decided one by one, so a conflict does not hold back the others. For a head at 7, a
// base of 5 conflicts and returns the head, while a base of 7 is stored under the next revision. A
// new entity needs base 0.
PushResponse MemoryRemote::pushLocked(const std::vector<PushRecord>& records) {
  PushResponse out;
  for (const auto& rec : records) {
    auto it = heads_.find({rec.EntityType, rec.EntityID});
    const std::int64_t current = it == heads_.end() ? 0 : it->second.Rev;
    if (rec.BaseRev != current) {
      PushConflict c{rec.EntityType, rec.EntityID, rec.BaseRev, std::nullopt};
      if (it != heads_.end()) c.ServerRecord = it->second;
      out.Conflicts.push_back(std::move(c));
      continue;
    }
    SyncRecord stored{rec.EntityType, rec.EntityID, ++serverRev_,      rec.Deleted,    rec.UpdatedAtMS,
                      "memory",       rec.NonceB64, rec.CiphertextB64, rec.ContentHash};
    heads_[{rec.EntityType, rec.EntityID}] = stored;
    out.Accepted.push_back({rec.EntityType, rec.EntityID, stored.Rev});
  }
  out.ServerRev = serverRev_;
  return out;
}

PushResponse MemoryRemote::PushDirect(const std::vector<PushRecord>& records) {
  std::lock_guard lock(mu_);
  return pushLocked(records);
}

core::Result<PushResponse> MemoryRemote::Push(const core::Context& ctx, const std::vector<PushRecord>& records) {
  if (ctx.Done()) return core::Fail(ctx.Err());
  {
    std::lock_guard lock(mu_);
    std::size_t bytes = 0;
    std::set<std::pair<std::string, std::string>> seen;
    if (records.empty() || records.size() > 200) return core::Fail(violation("push of 0 or more than 200 records"));
    // The whole batch is checked before anything is stored, so one bad record rejects the push
    // without a partial write.
    for (const auto& r : records) {
      bytes += recordSize(r);
      if (!storage::IsSyncableEntityType(r.EntityType)) return core::Fail(violation("unknown entity type"));
      if (!lowerHex64(r.EntityID) || !lowerHex64(r.ContentHash))
        return core::Fail(violation("malformed wire id or hash"));
      if (r.BaseRev < 0 || r.UpdatedAtMS <= 0) return core::Fail(violation("negative base revision or no update time"));
      if (!seen.insert({r.EntityType, r.EntityID}).second) return core::Fail(violation("entity repeated in one push"));
      auto ct = core::Base64Decode(r.CiphertextB64);
      if (!nonceText(r.NonceB64) || !ct || ct->size() < 16)
        return core::Fail(violation("malformed nonce or ciphertext"));
    }
    if (bytes > 8388608) return core::Fail(violation("push batch above 8 MiB"));
    // Recorded ahead of the hook, so a batch whose reply the hook replaces is still counted.
    pushBatches_.emplace_back(records.size(), bytes);
  }
  if (OnPush) {
    if (auto r = OnPush(records)) return *r;
  }
  std::lock_guard lock(mu_);
  return pushLocked(records);
}

core::Result<SnapshotMeta> MemoryRemote::CreateSnapshot(const core::Context& ctx, const CreateSnapshotRequest& req) {
  if (ctx.Done()) return core::Fail(ctx.Err());
  std::lock_guard lock(mu_);
  auto ct = core::Base64Decode(req.CiphertextB64);
  if (!req.Label.starts_with("m1.") || !ct || !nonceText(req.NonceB64) || req.EntityCount < 0 || req.ServerRev < 0) {
    return core::Fail(violation("malformed snapshot request"));
  }
  SnapshotPayload p;
  p.Snapshot.ID = core::HexEncode(core::RandomBytes(16));
  p.Snapshot.Label = req.Label;
  p.Snapshot.ServerRev = req.ServerRev;
  p.Snapshot.SizeBytes = static_cast<std::int64_t>(ct->size());
  p.Snapshot.EntityCount = req.EntityCount;
  p.Snapshot.DeviceID = "memory";
  p.Snapshot.CreatedAt = Time::Now();
  p.Snapshot.ExpiresAt = p.Snapshot.CreatedAt.AddSeconds(30 * 24 * 3600);
  p.NonceB64 = req.NonceB64;
  p.CiphertextB64 = req.CiphertextB64;
  snapshots_.push_back(p);
  return p.Snapshot;
}

core::Status MemoryRemote::DeleteSnapshot(const core::Context& ctx, std::string_view id) {
  if (ctx.Done()) return core::Fail(ctx.Err());
  std::lock_guard lock(mu_);
  // The number erased tells an unknown id from a successful delete.
  const auto n = std::erase_if(snapshots_, [&](const SnapshotPayload& p) { return p.Snapshot.ID == id; });
  if (n == 0) return core::Fail(ErrRemoteNotFound());
  return core::Ok();
}

core::Result<SnapshotPayload> MemoryRemote::GetSnapshot(const core::Context& ctx, std::string_view id) {
  if (ctx.Done()) return core::Fail(ctx.Err());
  std::lock_guard lock(mu_);
  if (id.empty()) return core::Fail(violation("empty snapshot id"));
  for (const auto& p : snapshots_) {
    if (p.Snapshot.ID == id) return p;
  }
  return core::Fail(ErrRemoteNotFound());
}

core::Result<std::vector<SnapshotMeta>> MemoryRemote::ListSnapshots(const core::Context& ctx) {
  if (ctx.Done()) return core::Fail(ctx.Err());
  std::lock_guard lock(mu_);
  std::vector<SnapshotMeta> out;
  // CreateSnapshot appends, so walking backwards lists the newest first.
  for (auto it = snapshots_.rbegin(); it != snapshots_.rend(); ++it) out.push_back(it->Snapshot);
  return out;
}

}  // namespace testsupport
