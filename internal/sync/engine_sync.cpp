// One sync run: pull the remote's new revisions into the store, then push
// the sealed local changes in batches.

#include <algorithm>
#include <limits>
#include <map>
#include <optional>

#include "internal/core/id.h"
#include "internal/core/logtext.h"
#include "internal/sync/crypto.h"
#include "internal/sync/engine.h"

namespace velsync {

struct Engine::queuedRecord {
  entityKey key;
  PushRecord wire;
  std::string baselineHash;
  std::string fingerprint;  // the content hash the tracking row keeps (the wire's covers the version too)
  std::int64_t version = 0;
};

namespace {

// Wipes the entities of a list of changes when it goes.
struct changeList {
  std::vector<storage::SyncChange> items;
  ~changeList() { wipeChanges(items); }
};

std::size_t recordSize(const PushRecord& r) {
  return r.NonceB64.size() + r.CiphertextB64.size() + r.EntityID.size() + r.EntityType.size() + 256;
}

// The error for a pulled version older than the one seen, naming the local
// entity (or the pulled one when there is no live local row). Both copies
// are wiped.
core::Error refuseOlder(const syncView& v, storage::SyncEntity& incoming) {
  storage::SyncEntity local = v.current(keyOf(incoming));
  core::Error err = rolledBackError(local.Deleted ? incoming : local);
  wipeEntity(local);
  wipeEntity(incoming);
  return err;
}

// The seen counter a staged remote version leaves behind; none for a body
// without a counter.
std::optional<storage::SyncSeenVersion> seenOf(const SyncRecord& rec, const decodedRecord& dec) {
  if (dec.Version <= 0) return std::nullopt;
  return storage::SyncSeenVersion{rec.EntityType, rec.EntityID, dec.Version, dec.Fingerprint};
}

}  // namespace

core::Status Engine::SyncOnce(const core::Context& ctx) {
  std::lock_guard lock(mu_);
  if (backend_.empty() || backend_ == BackendOff) return core::Ok();
  auto state = activeState(ctx);
  if (!state) return core::Fail(state.error());
  // From here on a failure is recorded, unless the caller ended the run.
  auto recordFailure = [&](const core::Error& err) -> core::Status {
    if (!ctx.Done()) {
      state->LastError = core::SanitizeLogText(err.Message());
      (void)store_->SaveSyncState(ctx, *state);
    }
    return core::Fail(err);
  };
  auto dek = unlockedKey(ctx);
  if (!dek) return recordFailure(dek.error());
  if (auto st = pull(ctx, dek->span(), *state); !st) {
    return recordFailure(forgetLostWrites(ctx, dek->span(), *state, st.error()));
  }
  if (auto st = push(ctx, dek->span(), *state); !st) {
    return recordFailure(forgetLostWrites(ctx, dek->span(), *state, st.error()));
  }
  state->LastSyncAt = storage::NowMillis();
  state->LastError.clear();
  return store_->SaveSyncState(ctx, *state);
}

core::Error Engine::forgetLostWrites(const core::Context& ctx, std::span<const std::uint8_t> dek,
                                     storage::SyncState& state, const core::Error& err) {
  if (!err.Is(ErrWritesLost())) return err;
  auto lost = remote_->TakeLostWrites();
  if (lost.empty()) return err;
  std::map<std::pair<std::string, std::string>, std::int64_t> base;
  for (const auto& l : lost) base[{l.EntityType, l.EntityID}] = l.BaseRev;
  auto v = view(ctx);
  if (!v) return err;
  std::vector<storage::SyncChange> changes;
  for (const auto& [key, meta] : v->meta) {
    auto it = base.find({key.kind, wireID(dek, key.kind, key.id)});
    if (it == base.end()) continue;
    storage::SyncChange ch;
    ch.Meta = meta;
    ch.Meta->BaseRev = it->second;
    ch.Meta->Dirty = true;
    changes.push_back(std::move(ch));
  }
  // Pulled again from the start: what the writer that replaced the
  // manifest brought is below the revision this device had reached.
  storage::SyncState next = state;
  next.ServerRev = 0;
  if (store_->CommitSyncChanges(ctx, vault_, next, changes)) state.ServerRev = 0;
  return err;
}

core::Status Engine::pull(const core::Context& ctx, std::span<const std::uint8_t> dek, storage::SyncState& state) {
  std::int64_t cursor = state.ServerRev;
  std::int64_t floor = state.ServerRev;
  std::int64_t lastServerRev = state.ServerRev;
  std::vector<SyncRecord> collected;
  while (true) {
    auto page = remote_->Pull(ctx, cursor, kPullPageSize);
    if (!page) return core::Fail(page.error());
    if (page->ServerRev < floor) return core::Fail(ErrTargetChanged());
    for (auto& rec : page->Records) {
      if (rec.Rev <= cursor || rec.Rev > page->ServerRev) return core::Fail(ErrInvalidResponse());
      cursor = rec.Rev;
      if (storage::IsSyncableEntityType(rec.EntityType)) collected.push_back(std::move(rec));
    }
    lastServerRev = page->ServerRev;
    if (!page->HasMore) break;
    if (page->Records.empty() || cursor >= page->ServerRev) return core::Fail(ErrInvalidResponse());
    floor = page->ServerRev;
  }
  if (lastServerRev == state.ServerRev) return core::Ok();
  // On an object store the newest revision always belongs to a record the
  // manifest still lists, so a pull that reaches a higher revision ends
  // with that record. A manifest that raised its revision over older
  // entries (an old manifest served again) gives none: refused like an old
  // record served again, before anything of it is applied.
  if ((backend_ == BackendS3 || backend_ == BackendWebDAV) && cursor != lastServerRev) {
    return core::Fail(core::WrapText(
        ErrRolledBack(), "sync: 远端送回了比本设备已同步版本更旧的同步清单，已拒绝：清单修订号 " +
                             std::to_string(lastServerRev) +
                             " 没有对应的记录，请检查存储端是否被回滚或篡改"));
  }

  // Only the newest version of each entity counts; revisions ascend, so it
  // is the last one received.
  std::map<std::pair<std::string, std::string>, std::int64_t> newest;
  for (const auto& rec : collected) newest[{rec.EntityType, rec.EntityID}] = rec.Rev;
  std::vector<const SyncRecord*> counted;
  counted.reserve(newest.size());
  for (const auto& rec : collected) {
    if (newest[{rec.EntityType, rec.EntityID}] == rec.Rev) counted.push_back(&rec);
  }
  std::stable_partition(counted.begin(), counted.end(),
                        [](const SyncRecord* r) { return r->EntityType == "ssh_key_group"; });

  auto v = view(ctx);
  if (!v) return core::Fail(v.error());
  changeList changes;
  for (const SyncRecord* rec : counted) {
    auto dec = decodeRecord(dek, *rec);
    if (!dec) return core::Fail(dec.error());
    const entityKey key = keyOf(dec->Entity);
    if (auto m = v->meta.find(key); m != v->meta.end() && m->second.BaseRev >= rec->Rev) {
      wipeEntity(dec->Entity);
      continue;
    }
    if (auto c = v->conflicts.find(key); c != v->conflicts.end() && c->second.RemoteRev >= rec->Rev) {
      wipeEntity(dec->Entity);
      continue;
    }
    // A version older than one already applied or pushed here is a remote
    // serving an old ciphertext again: refused, and the pull with it.
    if (!versionAllowed(v->seenVersion(rec->EntityType, rec->EntityID), dec->Version, dec->Fingerprint)) {
      return core::Fail(refuseOlder(*v, dec->Entity));
    }
    auto ch = stageIncoming(dek, *v, dec->Entity, dec->Fingerprint, rec->Rev);
    wipeEntity(dec->Entity);
    if (!ch) return core::Fail(ch.error());
    ch->Seen = seenOf(*rec, *dec);
    if (key.kind == "ssh_key_group" && ch->Entity) {
      // Keys staged after the group must see it.
      if (ch->Entity->Deleted) {
        v->entities.erase(key);
      } else {
        v->entities.insert_or_assign(key, *ch->Entity);
      }
    }
    changes.items.push_back(std::move(*ch));
  }
  storage::SyncState next = state;
  next.ServerRev = lastServerRev;
  if (auto st = store_->CommitSyncChanges(ctx, vault_, next, changes.items); !st) return st;
  state.ServerRev = lastServerRev;
  return core::Ok();
}

core::Result<storage::SyncChange> Engine::stageIncoming(std::span<const std::uint8_t> dek, const syncView& v,
                                                        const storage::SyncEntity& incoming,
                                                        const std::string& incomingHash, std::int64_t remoteRev) {
  const entityKey key = keyOf(incoming);
  storage::SyncEntity local = v.current(key);
  auto localHash = fingerprint(dek, local);
  if (!localHash) {
    wipeEntity(local);
    return core::Fail(localHash.error());
  }
  storage::SyncEntityMeta next{key.kind, key.id, remoteRev, incomingHash, false, incoming.UpdatedAt};
  const auto meta = v.meta.find(key);
  const bool tracked = meta != v.meta.end();
  const bool localChanged =
      tracked ? (meta->second.Dirty || *localHash != meta->second.ContentHash) : v.entities.contains(key);
  bool missingGroup = false;
  if (incoming.EntityType == "ssh_key" && !incoming.Deleted) {
    auto group = referencedGroup(incoming);
    if (!group) {
      wipeEntity(local);
      return core::Fail(group.error());
    }
    if (!group->id.empty()) {
      auto g = v.entities.find(*group);
      missingGroup = g == v.entities.end() || g->second.Deleted;
    }
  }
  const auto pending = v.conflicts.find(key);
  const bool hasConflict = pending != v.conflicts.end();

  storage::SyncChange ch;
  if (*localHash == incomingHash || (tracked && incomingHash == meta->second.ContentHash)) {
    // Both sides agree, or the remote still holds what was last synced here
    // (a changed local copy is then pushed later).
    if (*localHash != incomingHash) next.Dirty = localChanged;
    ch.Before = std::move(local);
    ch.Meta = std::move(next);
    if (hasConflict) ch.DeleteConflictID = pending->second.ID;
    return ch;
  }
  if (!localChanged && !hasConflict && !missingGroup) {
    ch.Before = std::move(local);
    ch.Entity = incoming;
    ch.Meta = std::move(next);
    return ch;
  }
  storage::SyncConflict row;
  if (hasConflict) {
    row = pending->second;
  } else {
    row.ID = "conf_" + wireID(dek, key.kind, key.id);
    row.EntityType = key.kind;
    row.EntityID = key.id;
    row.CreatedAt = storage::NowMillis();
  }
  row.RemoteRev = remoteRev;
  auto localCopy = sealConflict(vault_, localSealID(row.ID), local);
  if (!localCopy) {
    wipeEntity(local);
    return core::Fail(localCopy.error());
  }
  auto remoteCopy = sealConflict(vault_, remoteSealID(row.ID), incoming);
  if (!remoteCopy) {
    wipeEntity(local);
    return core::Fail(remoteCopy.error());
  }
  row.LocalJSON = std::move(*localCopy);
  row.RemoteJSON = std::move(*remoteCopy);
  ch.Before = std::move(local);
  ch.Conflict = std::move(row);
  return ch;
}

core::Status Engine::push(const core::Context& ctx, std::span<const std::uint8_t> dek, storage::SyncState& state) {
  auto v = view(ctx);
  if (!v) return core::Fail(v.error());
  const std::vector<entityKey> keys = v->syncedKeys();

  // Never above the engine's own bounds per record; the remote may take
  // larger batches than the default.
  RemoteProvider::PushBatchLimits limits = remote_->PushLimits();
  limits.records = std::max<std::size_t>(limits.records, 1);
  limits.bytes = std::max(limits.bytes, kPushBatchBytes);
  std::vector<queuedRecord> batch;
  std::size_t batchBytes = 0;
  for (const auto& key : keys) {
    if (v->conflicts.contains(key)) continue;
    // The view's own entity (no copy), or a tombstone for a tracked row that
    // is gone.
    const auto found = v->entities.find(key);
    const storage::SyncEntity tomb = found == v->entities.end() ? v->current(key) : storage::SyncEntity{};
    const storage::SyncEntity& e = found == v->entities.end() ? tomb : found->second;
    auto plain = entityPlaintext(e);
    if (!plain) return core::Fail(plain.error());
    const std::string wid = wireID(dek, key.kind, key.id);
    const std::string hash = contentHash(dek, key.kind, wid, plain->span());
    plain->Reset();
    const auto meta = v->meta.find(key);
    const bool tracked = meta != v->meta.end();
    if (tracked && hash == meta->second.ContentHash && !meta->second.Dirty) continue;
    // The pushed version is one above the newest seen of this entity, so
    // every device that has seen an older one takes it.
    const storage::SyncSeenVersion* seen = v->seenVersion(key.kind, wid);
    const std::int64_t seenVersion = seen != nullptr ? std::max<std::int64_t>(seen->Version, 0) : 0;
    if (seenVersion == std::numeric_limits<std::int64_t>::max()) return core::Fail(ErrInvalidResponse());
    const std::int64_t version = seenVersion + 1;
    auto body = entityPlaintext(e, version);
    if (!body) return core::Fail(body.error());
    if (backend_ == BackendDodiRuvaz && body->size() + 16 > kCloudRecordPlaintext) {
      return core::Fail("sync: 单条记录超过 DodiRuvaz 推送大小限制");
    }
    std::string wireHash = contentHash(dek, key.kind, wid, body->span());
    auto sealed = seal(dek, entityAAD(key.kind, wid), body->span());
    body->Reset();
    if (!sealed) return core::Fail(sealed.error());
    PushRecord rec;
    rec.EntityType = key.kind;
    rec.EntityID = wid;
    rec.BaseRev = tracked ? meta->second.BaseRev : 0;
    rec.Deleted = e.Deleted;
    rec.UpdatedAtMS = e.UpdatedAt > 0 ? e.UpdatedAt : storage::NowMillis();
    rec.NonceB64 = std::move(sealed->NonceB64);
    rec.CiphertextB64 = std::move(sealed->CiphertextB64);
    rec.ContentHash = std::move(wireHash);
    const std::size_t size = recordSize(rec);
    if (size > kPushBatchBytes) return core::Fail("sync: 单条记录超过推送大小限制");
    if (batch.size() >= limits.records || batchBytes + size > limits.bytes) {
      if (auto st = pushBatch(ctx, dek, state, batch); !st) return st;
      batch.clear();
      batchBytes = 0;
    }
    batch.push_back(
        queuedRecord{key, std::move(rec), tracked ? meta->second.ContentHash : std::string(), hash, version});
    batchBytes += size;
  }
  if (!batch.empty()) return pushBatch(ctx, dek, state, batch);
  return core::Ok();
}

core::Status Engine::pushBatch(const core::Context& ctx, std::span<const std::uint8_t> dek, storage::SyncState& state,
                               std::vector<queuedRecord>& batch) {
  // In flight: marked dirty before the remote hears of it, so a lost answer
  // leaves every record marked for another push.
  std::vector<storage::SyncChange> marks;
  marks.reserve(batch.size());
  for (const auto& q : batch) {
    storage::SyncChange ch;
    ch.Meta = storage::SyncEntityMeta{q.key.kind, q.key.id, q.wire.BaseRev, q.baselineHash, true, q.wire.UpdatedAtMS};
    marks.push_back(std::move(ch));
  }
  if (auto st = store_->CommitSyncChanges(ctx, vault_, std::nullopt, marks); !st) return st;

  std::vector<PushRecord> records;
  records.reserve(batch.size());
  for (const auto& q : batch) records.push_back(q.wire);
  auto resp = remote_->Push(ctx, records);
  if (!resp) return core::Fail(resp.error());
  if (resp->ServerRev < state.ServerRev) return core::Fail(ErrTargetChanged());

  std::map<std::pair<std::string, std::string>, std::size_t> index;
  for (std::size_t i = 0; i < batch.size(); ++i) index[{batch[i].wire.EntityType, batch[i].wire.EntityID}] = i;
  std::vector<bool> answered(batch.size(), false);
  auto claim = [&](const std::string& type, const std::string& id) -> std::optional<std::size_t> {
    auto it = index.find({type, id});
    if (it == index.end() || answered[it->second]) return std::nullopt;
    answered[it->second] = true;
    return it->second;
  };

  changeList changes;
  std::vector<std::int64_t> newRevs;
  for (const auto& acc : resp->Accepted) {
    auto i = claim(acc.EntityType, acc.EntityID);
    if (!i) return core::Fail(ErrInvalidResponse());
    const queuedRecord& q = batch[*i];
    if (acc.NewRev <= q.wire.BaseRev || acc.NewRev <= state.ServerRev || acc.NewRev > resp->ServerRev) {
      return core::Fail(ErrInvalidResponse());
    }
    storage::SyncChange ch;
    ch.Meta = storage::SyncEntityMeta{q.key.kind, q.key.id, acc.NewRev, q.fingerprint, false, q.wire.UpdatedAtMS};
    ch.Seen = storage::SyncSeenVersion{q.wire.EntityType, q.wire.EntityID, q.version, q.fingerprint};
    changes.items.push_back(std::move(ch));
    newRevs.push_back(acc.NewRev);
  }
  if (!resp->Conflicts.empty()) {
    auto v = view(ctx);
    if (!v) return core::Fail(v.error());
    for (const auto& c : resp->Conflicts) {
      auto i = claim(c.EntityType, c.EntityID);
      if (!i || c.ClientBaseRev != batch[*i].wire.BaseRev) return core::Fail(ErrInvalidResponse());
      const queuedRecord& q = batch[*i];
      storage::SyncEntity remote;
      std::string remoteHash;
      std::int64_t remoteRev = 0;
      std::optional<storage::SyncSeenVersion> remoteSeen;
      if (c.ServerRecord) {
        const SyncRecord& sr = *c.ServerRecord;
        if (sr.EntityType != c.EntityType || sr.EntityID != c.EntityID || sr.Rev < 1 || sr.Rev == c.ClientBaseRev ||
            sr.Rev > resp->ServerRev) {
          return core::Fail(ErrInvalidResponse());
        }
        auto dec = decodeRecord(dek, sr);
        if (!dec) return core::Fail(ErrIntegrity());
        if (keyOf(dec->Entity) == q.key &&
            !versionAllowed(v->seenVersion(sr.EntityType, sr.EntityID), dec->Version, dec->Fingerprint)) {
          return core::Fail(refuseOlder(*v, dec->Entity));
        }
        remoteSeen = seenOf(sr, *dec);
        remote = std::move(dec->Entity);
        remoteHash = std::move(dec->Fingerprint);
        remoteRev = sr.Rev;
      } else {
        if (c.ClientBaseRev == 0) return core::Fail(ErrInvalidResponse());
        remote.EntityType = q.key.kind;
        remote.EntityID = q.key.id;
        remote.Deleted = true;
        auto h = fingerprint(dek, remote);
        if (!h) return core::Fail(h.error());
        remoteHash = std::move(*h);
      }
      if (keyOf(remote) != q.key) {
        wipeEntity(remote);
        return core::Fail(ErrIntegrity());
      }
      auto ch = stageIncoming(dek, *v, remote, remoteHash, remoteRev);
      wipeEntity(remote);
      if (!ch) return core::Fail(ch.error());
      ch->Seen = std::move(remoteSeen);
      changes.items.push_back(std::move(*ch));
    }
  }
  if (std::find(answered.begin(), answered.end(), false) != answered.end()) return core::Fail(ErrInvalidResponse());

  std::sort(newRevs.begin(), newRevs.end());
  if (std::adjacent_find(newRevs.begin(), newRevs.end()) != newRevs.end()) return core::Fail(ErrInvalidResponse());
  std::int64_t serverRev = state.ServerRev;
  for (std::int64_t r : newRevs) {
    if (r == serverRev + 1) serverRev = r;
  }
  storage::SyncState next = state;
  next.ServerRev = serverRev;
  if (auto st = store_->CommitSyncChanges(ctx, vault_, next, changes.items); !st) return st;
  state.ServerRev = serverRev;
  return core::Ok();
}

}  // namespace velsync
