/*
 * Obtains the data key of a remote, keeps it in a vault secret between calls, and gathers the
 * store's sync tables into one in-memory view. Initialize makes a new envelope and the two unlock
 * calls open an existing one; both paths run activeState first, then cacheKey, and save the sync
 * state last, so a state is stored only once a key is cached. Later work gets the key from
 * readCache, and cachedKeyForEnvelope refuses it when the remote's envelope is no longer the
 * cached one. ErrSyncLocked means that no usable key is held here, and callers test for it to tell
 * that case from a real failure.
 */
#include "internal/sync/engine.h"

#include <algorithm>

#include "internal/core/encoding.h"
#include "internal/core/json.h"
#include "internal/sync/crypto.h"

namespace velsync {

syncView::~syncView() {
  for (auto& [k, e] : entities) {
    if (e.EntityType == "secret") wipeEntity(e);
  }
}

// The result is a copy that the view's destructor does not reach, so a caller that asks for a
// secret has its own payload to wipe.
storage::SyncEntity syncView::current(const entityKey& k) const {
  if (auto it = entities.find(k); it != entities.end()) return it->second;
  storage::SyncEntity tomb;
  tomb.EntityType = k.kind;
  tomb.EntityID = k.id;
  tomb.Deleted = true;
  return tomb;
}

// The pointer leads into the map and is good only while the view lives and the entry stays in it.
const storage::SyncSeenVersion* syncView::seenVersion(std::string_view entityType, std::string_view wireID) const {
  auto it = seen.find(keyOf(entityType, wireID));
  return it == seen.end() ? nullptr : &it->second;
}

std::vector<entityKey> syncView::syncedKeys() const {
  std::vector<entityKey> keys;
  keys.reserve(entities.size() + meta.size());
  for (const auto& [k, e] : entities) keys.push_back(k);
  for (const auto& [k, m] : meta) {
    // With entities A and B and tracking rows B and C, the result is A, B, C: B is not added
    // twice, and C has no row left, so current() gives a tombstone for it.
    if (storage::IsSyncableEntityType(k.kind) && !entities.contains(k)) keys.push_back(k);
  }
  // Hash map order is unspecified; sorting gives the same order for the same set of keys.
  return sortedKeys(std::move(keys));
}

std::vector<entityKey> sortedKeys(std::vector<entityKey> keys) {
  std::sort(keys.begin(), keys.end());
  return keys;
}

// The store and vault are borrowed, the remote is shared. A null remote is accepted here and
// answered later with ErrSyncDisabled.
Engine::Engine(storage::Store* store, vault::EnvelopeVault* vault, BackendMode backend, std::string deviceID,
               std::shared_ptr<RemoteProvider> remote)
    : store_(store),
      vault_(vault),
      backend_(std::move(backend)),
      deviceID_(std::move(deviceID)),
      remote_(std::move(remote)) {}

core::Result<storage::SyncState> Engine::activeState(const core::Context& ctx) {
  if (!IsRemoteBackend(backend_) || !remote_) return core::Fail(ErrSyncDisabled());
  if (vault_ == nullptr || vault_->IsLocked()) return core::Fail(core::ErrVaultLocked());
  auto state = store_->LoadSyncState(ctx);
  if (!state) return core::Fail(state.error());
  // A stored backend of BackendOff means no link yet and is taken over. A state saved for S3 and
  // opened by a WebDAV engine stops here, before its revisions could be applied to the wrong
  // remote.
  if (state->Backend != BackendOff && state->Backend != backend_) return core::Fail(ErrTargetChanged());
  state->Backend = backend_;
  // The device id comes from the first of these that is not empty: the remote's session, the
  // constructor argument, the stored state, a new id. The change is made to the returned state
  // only, so a new id lasts only if the caller saves it.
  if (!deviceID_.empty()) state->DeviceID = deviceID_;
  if (const auto* session = dynamic_cast<const SessionDeviceSource*>(remote_.get()); session != nullptr) {
    if (std::string id = session->SessionDeviceID(); !id.empty()) state->DeviceID = std::move(id);
  }
  if (state->DeviceID.empty()) state->DeviceID = storage::NewID("dev");
  return state;
}

// ---- key cache ----

core::Result<core::SecretBytes> Engine::readCache(const core::Context& ctx, KeyEnvelope* env) {
  auto secret = store_->GetSecret(ctx, vault_, kKeyCacheSecretID, core::SecretKind::SyncKeyMaterial);
  if (!secret) {
    // A missing cache and a malformed one both give ErrSyncLocked, which lets cacheKey write a
    // fresh one over them. Other store errors pass through, so a failed read is not mistaken for
    // an absent key.
    if (secret.error().Is(storage::ErrNotFound())) return core::Fail(ErrSyncLocked());
    return core::Fail(secret.error());
  }
  auto j = core::ParseJSON(secret->view());
  secret->Reset();
  if (!j) return core::Fail(ErrSyncLocked());
  KeyEnvelope cached;
  std::string dekB64;
  const bool ok = ObjectReader(*j).Obj("envelope", cached).Str("dek", dekB64).Status().has_value();
  // The parsed tree holds its own copy of the key text, apart from dekB64, so it is wiped
  // separately, even when reading the fields failed.
  if (j->is_object()) {
    if (auto it = j->find("dek"); it != j->end() && it->is_string()) core::Wipe(it->get_ref<std::string&>());
  }
  auto raw = ok ? core::Base64Decode(dekB64) : std::nullopt;
  core::Wipe(dekB64);
  if (!raw) return core::Fail(ErrSyncLocked());
  core::SecretBytes dek{std::span<const std::uint8_t>(*raw)};
  core::Wipe(*raw);
  if (dek.size() != 32) return core::Fail(ErrSyncLocked());
  // The envelope is written only on full success; callers must not read it after an error.
  if (env != nullptr) *env = std::move(cached);
  return dek;
}

// Replaces the cached envelope only under the same data key, as after a passphrase change. A
// different key fails with ErrTargetChanged, so the key in use is never overwritten.
core::Status Engine::cacheKey(const core::Context& ctx, std::span<const std::uint8_t> dek, const KeyEnvelope& env) {
  auto cached = readCache(ctx, nullptr);
  if (cached) {
    const bool same = constantTimeEqual(cached->span(), dek);
    cached->Reset();
    if (!same) return core::Fail(ErrTargetChanged());
  } else if (!cached.error().Is(ErrSyncLocked())) {
    return core::Fail(cached.error());
  }
  KeyEnvelope stored = env;
  // The cached envelope carries no update time, so nothing that reads the cache can rely on that
  // field.
  stored.UpdatedAt = Time{};
  core::JsonWriter w;
  w.BeginObject().Key("envelope");
  WriteJSON(w, stored);
  w.Key("dek").Bytes(dek).EndObject();
  std::string text = w.Take();
  auto put = store_->PutSecret(ctx, vault_, kKeyCacheSecretID, core::SecretKind::SyncKeyMaterial, core::AsBytes(text));
  // The text contains the data key; wiping it before the result is checked covers success and
  // failure alike.
  core::Wipe(text);
  if (!put) return core::Fail(put.error());
  return core::Ok();
}

namespace {

// An envelope that is not the cached one and whose key version did not
// grow was not made from the cached one (a new passphrase keeps the data
// key and raises the version): the remote was set up again, under a key of
// its own. This device's passphrase and recovery key no longer apply.
bool setUpAgain(const KeyEnvelope& cached, const KeyEnvelope& remote) {
  // With version 3 cached, a different envelope at version 4 is a passphrase change and needs an
  // unlock, while one at version 1 or 3 counts as set up again.
  return !cached.SameEnvelope(remote) && remote.KeyVersion <= cached.KeyVersion;
}

core::Error setUpAgainError(const core::Error& as) {
  return core::WrapText(as, "sync: 远端已被重新设置，换用了另一个同步密钥（密钥信封 envelope.json 已更换），"
                            "本设备原来的同步口令和恢复密钥不再适用；请解除同步关联后用新设置的口令解锁，"
                            "或把原来的 envelope.json 和 manifest.json 恢复到同步目录");
}

}  // namespace

core::Result<core::SecretBytes> Engine::cachedKeyForEnvelope(const core::Context& ctx, const KeyEnvelope& env) {
  KeyEnvelope cachedEnv;
  auto dek = readCache(ctx, &cachedEnv);
  if (!dek) return core::Fail(dek.error());
  // Both mismatches answer with ErrSyncLocked; a remote that was set up again only gets a longer
  // message.
  if (!cachedEnv.SameEnvelope(env)) {
    dek->Reset();
    if (setUpAgain(cachedEnv, env)) return core::Fail(setUpAgainError(ErrSyncLocked()));
    return core::Fail(ErrSyncLocked());
  }
  return dek;
}

namespace {

// The envelope a remote does not have: gone from under a device that holds
// its key, or never written. The store's own words (the HTTP status) follow
// in brackets.
core::Error envelopeNotFound(const core::Error& err, bool keyHeld) {
  std::string detail = err.Message();
  // Drops the six characters of the prefix, so that it does not appear a second time inside the
  // brackets.
  if (detail.starts_with("sync: ")) detail.erase(0, 6);
  if (keyHeld) {
    std::string text(ErrEnvelopeMissing().Message());
    return core::WrapText(ErrEnvelopeMissing(), text + "（" + detail + "）");
  }
  return core::WrapText(err, "sync: 远端没有密钥信封（envelope.json）：若它被删除，请把它恢复到同步目录；"
                             "否则请先在一台设备上设置同步口令（" +
                                 detail + "）");
}

}  // namespace

// Fetches the envelope on each call, so a replaced one is noticed before the cached key is used.
// The remote must not be null, which activeState checks.
core::Result<core::SecretBytes> Engine::unlockedKey(const core::Context& ctx) {
  auto env = remote_->GetKeyEnvelope(ctx);
  if (!env) {
    if (env.error().Is(ErrRemoteNotFound())) {
      // Only whether a key can be read matters here; any failure to read it counts as not held.
      auto held = readCache(ctx, nullptr);
      if (held) held->Reset();
      return core::Fail(envelopeNotFound(env.error(), held.has_value()));
    }
    return core::Fail(env.error());
  }
  return cachedKeyForEnvelope(ctx, *env);
}

// True does not promise that the key fits the remote: unlockedKey can still fail if the envelope
// was replaced.
core::Result<bool> Engine::HasCachedKey(const core::Context& ctx) {
  auto dek = readCache(ctx, nullptr);
  if (dek) return true;
  if (dek.error().Is(ErrSyncLocked())) return false;
  return core::Fail(dek.error());
}

core::Result<KeyStatusResult> Engine::KeyStatus(const core::Context& ctx) {
  if (!remote_) return core::Fail(ErrSyncDisabled());
  auto env = remote_->GetKeyEnvelope(ctx);
  if (!env) {
    // A remote without an envelope is a normal answer with both flags false, even if this device
    // still caches a key.
    if (env.error().Is(ErrRemoteNotFound())) return KeyStatusResult{};
    return core::Fail(env.error());
  }
  auto dek = cachedKeyForEnvelope(ctx, *env);
  if (!dek) {
    if (dek.error().Is(ErrSyncLocked())) return KeyStatusResult{true, false};
    return core::Fail(dek.error());
  }
  return KeyStatusResult{true, true};
}

// ---- set-up and unlock ----

core::Status Engine::Initialize(const core::Context& ctx, std::string_view passphrase, std::string* recoveryKey) {
  // The mutex is not recursive, so the helpers called below must not lock it themselves.
  std::lock_guard lock(mu_);
  auto state = activeState(ctx);
  if (!state) return core::Fail(state.error());
  if (auto cached = readCache(ctx, nullptr); cached) {
    return core::Fail(ErrTargetChanged());  // set-up never overwrites a key in use
  } else if (!cached.error().Is(ErrSyncLocked())) {
    return core::Fail(cached.error());
  }
  // An object store without an envelope but with a manifest or records
  // holds another device's data, sealed under a key that a new envelope
  // would not carry: that device would be told its passphrase is wrong and
  // this one could read nothing. Set-up stops and says how to go on.
  if (backend_ == BackendS3 || backend_ == BackendWebDAV) {
    if (auto env = remote_->GetKeyEnvelope(ctx); !env) {
      if (!env.error().Is(ErrRemoteNotFound())) return core::Fail(env.error());
      auto page = remote_->Pull(ctx, 0, 1);
      if (!page) return core::Fail(page.error());
      // One record is enough to prove that data exists, and a revision above 0 counts even when
      // the page is empty. Snapshots are checked next, since they can exist without records.
      if (page->ServerRev > 0 || !page->Records.empty()) return core::Fail(ErrRemoteHasData());
      auto snaps = remote_->ListSnapshots(ctx);
      if (!snaps) return core::Fail(snaps.error());
      if (!snaps->empty()) return core::Fail(ErrRemoteHasData());
    }
  }
  auto made = CreateKeyEnvelope(passphrase);
  if (!made) return core::Fail(made.error());
  auto stored = remote_->PutKeyEnvelope(ctx, made->Envelope, 0);
  if (!stored) return core::Fail(stored.error());
  // The remote already holds the envelope, and the only other copy of this text is wiped next.
  // Handing it over before the remaining steps means a failure in them does not lose it.
  if (recoveryKey != nullptr) *recoveryKey = made->RecoveryKey;
  core::Wipe(made->RecoveryKey);
  // A key cached with an envelope other than the one it was made for would not match later, so a
  // differing reply ends set-up before anything is stored locally.
  if (!stored->SameEnvelope(made->Envelope)) return core::Fail(ErrInvalidResponse());
  if (auto st = cacheKey(ctx, made->DataKey.span(), *stored); !st) return st;
  return store_->SaveSyncState(ctx, *state);
}

// Shared by both unlock calls, which differ only in `unwrap`; it runs while the mutex is held and
// must not call back into a locking method.
core::Status Engine::unlock(const core::Context& ctx,
                            const std::function<core::Result<core::SecretBytes>(const KeyEnvelope&)>& unwrap) {
  std::lock_guard lock(mu_);
  auto state = activeState(ctx);
  if (!state) return core::Fail(state.error());
  auto env = remote_->GetKeyEnvelope(ctx);
  if (!env) {
    if (env.error().Is(ErrRemoteNotFound())) return core::Fail(envelopeNotFound(env.error(), false));
    return core::Fail(env.error());
  }
  auto dek = unwrap(*env);
  if (!dek) {
    if (dek.error().Is(ErrWrongSyncKey())) {
      // The right passphrase of a remote that was set up again since.
      KeyEnvelope cachedEnv;
      if (auto held = readCache(ctx, &cachedEnv); held) {
        held->Reset();
        // A mistyped passphrase on an unchanged envelope fails this test and keeps the plain
        // ErrWrongSyncKey.
        if (setUpAgain(cachedEnv, *env)) return core::Fail(setUpAgainError(ErrWrongSyncKey()));
      }
    }
    return core::Fail(dek.error());
  }
  // Even a correct passphrase ends in ErrTargetChanged here if the cache still holds another data
  // key.
  if (auto st = cacheKey(ctx, dek->span(), *env); !st) return st;
  return store_->SaveSyncState(ctx, *state);
}

core::Status Engine::UnlockWithPassphrase(const core::Context& ctx, std::string_view passphrase) {
  // The namespace is spelled out because the bare name would find this member function instead of
  // the free one.
  return unlock(ctx, [&](const KeyEnvelope& env) { return velsync::UnlockWithPassphrase(passphrase, env); });
}

core::Status Engine::UnlockWithRecoveryKey(const core::Context& ctx, std::string_view recoveryKey) {
  return unlock(ctx, [&](const KeyEnvelope& env) { return velsync::UnlockWithRecoveryKey(recoveryKey, env); });
}

// ---- local state ----

core::Result<syncView> Engine::view(const core::Context& ctx) {
  auto entities = store_->CollectSyncableEntities(ctx, vault_);
  if (!entities) return core::Fail(entities.error());
  auto meta = store_->ListSyncEntityMeta(ctx);
  if (!meta) {
    // Until the entities are moved into a syncView no destructor wipes them, so each early return
    // does it by hand.
    for (auto& e : *entities) wipeEntity(e);
    return core::Fail(meta.error());
  }
  auto conflicts = store_->ListSyncConflicts(ctx);
  if (!conflicts) {
    for (auto& e : *entities) wipeEntity(e);
    return core::Fail(conflicts.error());
  }
  auto seen = store_->ListSyncSeenVersions(ctx);
  if (!seen) {
    for (auto& e : *entities) wipeEntity(e);
    return core::Fail(seen.error());
  }
  syncView v;
  v.entities.reserve(entities->size());
  for (auto& e : *entities) {
    // The key is built first, because the move on the next line may empty the strings it is made
    // from.
    entityKey k = keyOf(e);
    v.entities.emplace(std::move(k), std::move(e));
  }
  v.meta.reserve(meta->size());
  for (auto& m : *meta) {
    entityKey k = keyOf(m.EntityType, m.EntityID);
    v.meta.emplace(std::move(k), std::move(m));
  }
  v.conflicts.reserve(conflicts->size());
  for (auto& c : *conflicts) {
    entityKey k = keyOf(c.EntityType, c.EntityID);
    v.conflicts.emplace(std::move(k), std::move(c));
  }
  v.seen.reserve(seen->size());
  for (auto& sv : *seen) {
    // Keyed by wire id, unlike the three maps above, so a lookup with a local id would miss;
    // seenVersion takes the wire id.
    entityKey k = keyOf(sv.EntityType, sv.WireID);
    v.seen.emplace(std::move(k), std::move(sv));
  }
  return v;
}

}  // namespace velsync
