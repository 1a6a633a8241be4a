// Encrypted snapshots: sealed labels, sealed bodies of every synchronised
// entity, listing, creation and restore.

#include <set>

#include "internal/core/encoding.h"
#include "internal/core/json.h"
#include "internal/sync/crypto.h"
#include "internal/sync/crypto_labels.h"
#include "internal/sync/engine.h"
#include "internal/vault/crypto.h"

namespace velsync {

namespace {

constexpr std::string_view kLabelPrefix = "m1.";
constexpr std::size_t kSealedLabelMaxChars = 504;

std::string labelAAD() {
  return std::string(labels::kPrefix) + std::string(labels::kSnapshotLabel) + ":" +
         std::string(labels::kSnapshotLabelVersion);
}

std::string bodyAAD(std::string_view sealedLabel) {
  return std::string(labels::kPrefix) + std::string(labels::kSnapshotBody) + ":" + std::string(sealedLabel);
}

}  // namespace

core::Result<std::string> snapshotLabel(std::span<const std::uint8_t> dataKey, std::string_view label) {
  if (label.size() > kSnapshotLabelMax) return core::Fail("sync: 快照名称最多为 350 字节");
  auto sealed = seal(dataKey, labelAAD(), core::AsBytes(label));
  if (!sealed) return core::Fail(sealed.error());
  auto nonce = core::Base64Decode(sealed->NonceB64);
  auto ct = core::Base64Decode(sealed->CiphertextB64);
  if (!nonce || !ct) return core::Fail(ErrIntegrity());
  core::Bytes joined = std::move(*nonce);
  joined.insert(joined.end(), ct->begin(), ct->end());
  return std::string(kLabelPrefix) + core::Base64Encode(joined, core::B64::URLRaw);
}

core::Result<std::string> openSnapshotLabel(std::span<const std::uint8_t> dataKey, std::string_view sealed) {
  if (sealed.size() <= 2 || !sealed.starts_with(kLabelPrefix)) return core::Fail(ErrIntegrity());
  const std::string_view rest = sealed.substr(kLabelPrefix.size());
  if (rest.size() > kSealedLabelMaxChars) return core::Fail(ErrIntegrity());
  auto raw = core::Base64Decode(rest, core::B64::URLRaw);
  if (!raw || raw->size() <= 27) return core::Fail(ErrIntegrity());
  const std::span<const std::uint8_t> all(*raw);
  auto plain = vault::AeadOpen(dataKey, all.first(vault::kGCMNonceSize), all.subspan(vault::kGCMNonceSize), labelAAD());
  if (!plain) return core::Fail(ErrIntegrity());
  return std::string(plain->view());  // `plain` wipes itself
}

core::Result<std::vector<SnapshotMeta>> Engine::ListSnapshots(const core::Context& ctx) {
  std::lock_guard lock(mu_);
  auto state = activeState(ctx);
  if (!state) return core::Fail(state.error());
  auto dek = unlockedKey(ctx);
  if (!dek) return core::Fail(dek.error());
  auto list = remote_->ListSnapshots(ctx);
  if (!list) return core::Fail(list.error());
  for (auto& meta : *list) {
    auto label = openSnapshotLabel(dek->span(), meta.Label);
    if (!label) return core::Fail(label.error());
    meta.Label = std::move(*label);
  }
  return std::move(*list);
}

core::Result<SnapshotMeta> Engine::CreateSnapshot(const core::Context& ctx, std::string_view label) {
  std::lock_guard lock(mu_);
  auto state = activeState(ctx);
  if (!state) return core::Fail(state.error());
  auto dek = unlockedKey(ctx);
  if (!dek) return core::Fail(dek.error());
  auto v = view(ctx);
  if (!v) return core::Fail(v.error());

  const std::vector<entityKey> keys = v->syncedKeys();

  core::JsonWriter w;
  w.BeginObject().I64("version", 1).Key("entities");
  if (keys.empty()) {
    w.Null();
  } else {
    w.BeginArray();
    for (const auto& k : keys) {
      storage::SyncEntity e = v->current(k);
      if (e.Deleted) e.Payload.clear();
      std::string one = storage::EncodeSyncEntity(e);
      w.Raw(one);
      core::Wipe(one);
      wipeEntity(e);
    }
    w.EndArray();
  }
  w.EndObject();
  core::SecretBytes body(w.str());
  {
    std::string spent = w.Take();
    core::Wipe(spent);
  }
  if (body.size() + 16 > kSnapshotBodyMax) return core::Fail("sync: 快照超过 50 MiB");

  auto sealedLabel = snapshotLabel(dek->span(), label);
  if (!sealedLabel) return core::Fail(sealedLabel.error());
  auto sealedBody = seal(dek->span(), bodyAAD(*sealedLabel), body.span());
  body.Reset();
  if (!sealedBody) return core::Fail(sealedBody.error());

  CreateSnapshotRequest req;
  req.Label = *sealedLabel;
  req.ServerRev = state->ServerRev;
  req.EntityCount = static_cast<std::int64_t>(keys.size());
  req.NonceB64 = std::move(sealedBody->NonceB64);
  req.CiphertextB64 = std::move(sealedBody->CiphertextB64);
  auto meta = remote_->CreateSnapshot(ctx, req);
  if (!meta) return core::Fail(meta.error());
  meta->Label = std::string(label);
  return std::move(*meta);
}

core::Status Engine::RestoreSnapshot(const core::Context& ctx, std::string_view snapshotID) {
  std::lock_guard lock(mu_);
  auto state = activeState(ctx);
  if (!state) return core::Fail(state.error());
  auto dek = unlockedKey(ctx);
  if (!dek) return core::Fail(dek.error());
  auto payload = remote_->GetSnapshot(ctx, snapshotID);
  if (!payload) return core::Fail(payload.error());
  if (payload->Snapshot.ID != snapshotID) return core::Fail(ErrInvalidResponse());
  auto body = openCiphertext(dek->span(), bodyAAD(payload->Snapshot.Label), payload->NonceB64, payload->CiphertextB64);
  if (!body) return core::Fail(ErrIntegrity());

  auto members = rawMembers(body->view());
  if (!members) return core::Fail(ErrIntegrity());
  std::string version = "0", entitiesJSON = "null";
  for (auto& [k, val] : *members) {
    if (k == "version") version = val;
    if (k == "entities") entitiesJSON = std::move(val);
    core::Wipe(val);
  }
  body->Reset();
  auto elements = rawElements(entitiesJSON);
  core::Wipe(entitiesJSON);
  if (version != "1" || !elements || static_cast<std::int64_t>(elements->size()) != payload->Snapshot.EntityCount) {
    if (elements) {
      for (auto& e : *elements) core::Wipe(e);
    }
    return core::Fail(ErrIntegrity());
  }
  std::vector<storage::SyncEntity> entities;
  entities.reserve(elements->size());
  bool ok = true;
  for (auto& text : *elements) {
    auto e = ok ? decodeSyncEntity(text) : core::Result<storage::SyncEntity>(core::Fail(ErrIntegrity()));
    core::Wipe(text);
    if (!e) {
      ok = false;
      continue;
    }
    entities.push_back(std::move(*e));
  }
  struct wipeAll {
    std::vector<storage::SyncEntity>& list;
    ~wipeAll() {
      for (auto& e : list) wipeEntity(e);
    }
  } wipe{entities};
  if (!ok) return core::Fail(ErrIntegrity());

  auto v = view(ctx);
  if (!v) return core::Fail(v.error());
  std::set<entityKey> seen;
  std::vector<storage::SyncChange> changes;
  for (auto& e : entities) {
    const entityKey key = keyOf(e);
    if (e.EntityID.empty() || !storage::IsSyncableEntityType(e.EntityType) || !seen.insert(key).second) {
      wipeChanges(changes);
      return core::Fail(ErrIntegrity());
    }
    if (v->conflicts.contains(key)) {
      wipeChanges(changes);
      return core::Fail(ErrPendingConflicts());
    }
    storage::SyncEntity local = v->current(key);
    const auto meta = v->meta.find(key);
    const bool tracked = meta != v->meta.end();
    if (local.Deleted && e.Deleted && !tracked) continue;
    auto fp = fingerprint(dek->span(), e);
    if (!fp) {
      wipeEntity(local);
      wipeChanges(changes);
      return core::Fail(fp.error());
    }
    storage::SyncChange ch;
    ch.Before = std::move(local);
    ch.Entity = e;
    const std::string baseline = tracked ? meta->second.ContentHash : std::string();
    ch.Meta = storage::SyncEntityMeta{key.kind, key.id,          tracked ? meta->second.BaseRev : 0,
                                      baseline, *fp != baseline, e.UpdatedAt};
    changes.push_back(std::move(ch));
  }
  auto st = store_->CommitSyncChanges(ctx, vault_, std::nullopt, changes);
  wipeChanges(changes);
  return st;
}

}  // namespace velsync
