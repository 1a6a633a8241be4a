// Listing pending conflicts and applying the user's decision for one.

#include "internal/core/json.h"
#include "internal/sync/engine.h"

namespace velsync {

namespace {

// Wipes an opened copy when it goes.
struct openedEntity {
  // The destructor makes each early return in the functions below wipe the payload, so a path
  // added later needs no cleanup of its own for an entity held this way.
  storage::SyncEntity e;
  ~openedEntity() { wipeEntity(e); }
};

// A copy of a live local entity under a new "copy_" id, for keeping both.
core::Result<storage::SyncEntity> cloneEntity(const storage::SyncEntity& e) {
  storage::SyncEntity out;
  out.EntityType = e.EntityType;
  out.EntityID = storage::NewID("copy");
  std::string idJSON;
  core::AppendJSONString(idJSON, out.EntityID);
  // The payload carries its own "id" member, so it has to change along with EntityID; otherwise
  // the row and its payload would name two different entities.
  auto payload = withMember(e.Payload, "id", idJSON);
  if (!payload) return core::Fail(ErrIntegrity());
  out.Payload = std::move(*payload);
  out.UpdatedAt = storage::NowMillis();
  return out;
}

// The copy gets secrets of its own: every "…_secret_id" member that names
// a live local secret is pointed at a clone of that secret under a new id;
// one naming no live secret is emptied. Without this the copy and the
// original would share one secret, and a password set on one would change
// the other. Appends the clones' writes to `changes`.
core::Status ownSecrets(const syncView& v, storage::SyncEntity& copy, std::vector<storage::SyncChange>& changes) {
  auto members = rawMembers(copy.Payload);
  if (!members) return core::Fail(ErrIntegrity());
  // Edits collect in this working text and reach `copy` only after the loop, so a failure part-way
  // leaves `copy` as it came in.
  std::string payload = copy.Payload;
  bool changed = false;
  for (const auto& [name, raw] : *members) {
    if (!name.ends_with("_secret_id")) continue;
    auto id = core::ParseJSON(raw);
    // A member that does not parse, is no string or is already empty names no secret, and stays as
    // it is.
    if (!id || !id->is_string() || id->get<std::string>().empty()) continue;
    // Stays empty when the lookup below finds nothing or finds a deleted secret, and that empty id
    // is then written into the member.
    std::string newID;
    auto found = v.entities.find(keyOf("secret", id->get<std::string>()));
    if (found != v.entities.end() && !found->second.Deleted) {
      newID = storage::NewID("sec");
      std::string idJSON;
      core::AppendJSONString(idJSON, newID);
      auto clonedPayload = withMember(found->second.Payload, "id", idJSON);
      if (!clonedPayload) return core::Fail(ErrIntegrity());
      storage::SyncChange ch;
      ch.Before = storage::SyncEntity{};  // no row of the new id may exist
      ch.Before->EntityType = "secret";
      ch.Before->EntityID = newID;
      storage::SyncEntity clone;
      clone.EntityType = "secret";
      clone.EntityID = newID;
      clone.Payload = std::move(*clonedPayload);
      clone.UpdatedAt = storage::NowMillis();
      ch.Entity = std::move(clone);
      // A secret named by two members is cloned twice, once for each, so the members of the copy
      // do not share one either.
      changes.push_back(std::move(ch));
    }
    std::string idJSON;
    core::AppendJSONString(idJSON, newID);
    auto next = withMember(payload, name, idJSON);
    if (!next) return core::Fail(ErrIntegrity());
    payload = std::move(*next);
    changed = true;
  }
  // The raw values are copies of the payload's members and are wiped once the loop has read the
  // last of them.
  for (auto& [name, raw] : *members) core::Wipe(raw);
  if (changed) {
    // The old payload is wiped before it is replaced. Only Payload is filled in again, so this
    // counts on wipeEntity leaving the type, id and time in place.
    wipeEntity(copy);
    copy.Payload = std::move(payload);
  }
  return core::Ok();
}

}  // namespace

// Opens one sealed copy and encodes it again as readable JSON. A live secret is cut down to its
// kind first, so its value does not reach the list; other entities, and deleted secrets, are
// encoded as they were opened.
core::Result<std::string> Engine::conflictPreview(std::string_view sealID, std::string_view sealed) {
  auto opened = openConflict(vault_, sealID, sealed);
  if (!opened) return core::Fail(opened.error());
  openedEntity copy{std::move(*opened)};
  if (copy.e.EntityType == "secret" && !copy.e.Deleted) {
    auto m = rawMembers(copy.e.Payload);
    if (!m) return core::Fail(ErrIntegrity());
    // Starting from a JSON string lets a payload without a "kind" member pass the is_string check
    // below.
    std::string kindJSON = "\"\"";
    for (auto& [k, v] : *m) {
      if (k == "kind") kindJSON = v;
      core::Wipe(v);
    }
    auto kind = core::ParseJSON(kindJSON);
    if (!kind || !kind->is_string()) return core::Fail(ErrIntegrity());
    wipeEntity(copy.e);
    core::JsonWriter w;
    w.BeginObject().Str("kind", kind->get<std::string>()).EndObject();
    copy.e.Payload = w.Take();
  }
  return storage::EncodeSyncEntity(copy.e);
}

// Each row arrives with both sides sealed and leaves with previews in the same two fields. One
// copy that fails to open fails the whole list, not just its row.
core::Result<std::vector<storage::SyncConflict>> Engine::ListConflicts(const core::Context& ctx) {
  std::lock_guard lock(mu_);
  auto rows = store_->ListSyncConflicts(ctx);
  if (!rows) return core::Fail(rows.error());
  for (auto& row : *rows) {
    auto local = conflictPreview(localSealID(row.ID), row.LocalJSON);
    if (!local) return core::Fail(local.error());
    row.LocalJSON = std::move(*local);
    auto remote = conflictPreview(remoteSealID(row.ID), row.RemoteJSON);
    if (!remote) return core::Fail(remote.error());
    row.RemoteJSON = std::move(*remote);
  }
  return std::move(*rows);
}

// Works in three stages under the lock: find the conflict in the current view, make sure the user
// decided on the local version that still stands, then gather the writes for the choice and commit
// them in one call.
core::Status Engine::ResolveConflict(const core::Context& ctx, std::string_view conflictID, ConflictResolution choice) {
  if (choice != ConflictResolution::KeepLocal && choice != ConflictResolution::UseRemote &&
      choice != ConflictResolution::KeepBoth) {
    return core::Fail("sync: 无效的冲突处理选项");
  }
  std::lock_guard lock(mu_);
  auto state = activeState(ctx);
  if (!state) return core::Fail(state.error());
  auto dek = unlockedKey(ctx);
  if (!dek) return core::Fail(dek.error());
  auto v = view(ctx);
  if (!v) return core::Fail(v.error());
  const storage::SyncConflict* conflict = nullptr;
  // The map is keyed by entity, not by conflict id, so finding the id takes a scan.
  for (const auto& [k, c] : v->conflicts) {
    if (c.ID == conflictID) conflict = &c;
  }
  if (conflict == nullptr) return core::Fail(storage::ErrNotFound());
  const entityKey key = keyOf(conflict->EntityType, conflict->EntityID);
  openedEntity local{v->current(key)};

  auto openedLocal = openConflict(vault_, localSealID(conflict->ID), conflict->LocalJSON);
  if (!openedLocal) return core::Fail(openedLocal.error());
  openedEntity staged{std::move(*openedLocal)};
  // An opened copy must be of the entity its row names; the same check guards the remote copy
  // below.
  if (keyOf(staged.e) != key) return core::Fail(ErrIntegrity());
  auto stagedHash = fingerprint(dek->span(), staged.e);
  if (!stagedHash) return core::Fail(stagedHash.error());
  auto localHash = fingerprint(dek->span(), local.e);
  if (!localHash) return core::Fail(localHash.error());
  if (*stagedHash != *localHash) {
    // Edited since the conflict was staged: show the current version first.
    auto resealed = sealConflict(vault_, localSealID(conflict->ID), local.e);
    if (!resealed) return core::Fail(resealed.error());
    storage::SyncChange ch;
    ch.Before = local.e;
    // Starts from the stored conflict so that its id, remote side and revision carry over; only
    // the local side is replaced.
    ch.Conflict = *conflict;
    ch.Conflict->LocalJSON = std::move(*resealed);
    std::vector<storage::SyncChange> changes;
    changes.push_back(std::move(ch));
    auto st = store_->CommitSyncChanges(ctx, vault_, std::nullopt, changes);
    wipeChanges(changes);
    if (!st) return st;
    // Reported although the commit succeeded, because the choice itself was not applied. The
    // staged copy now matches the local entity, so a repeated call gets past this check unless
    // another edit comes between.
    return core::Fail(ErrLocalChanged());
  }

  auto openedRemote = openConflict(vault_, remoteSealID(conflict->ID), conflict->RemoteJSON);
  if (!openedRemote) return core::Fail(openedRemote.error());
  openedEntity remote{std::move(*openedRemote)};
  if (keyOf(remote.e) != key) return core::Fail(ErrIntegrity());
  auto remoteHash = fingerprint(dek->span(), remote.e);
  if (!remoteHash) return core::Fail(remoteHash.error());

  storage::SyncChange primary;
  primary.Before = local.e;
  // Whatever the choice, the remote revision and hash become the recorded base. Dirty starts false
  // and is raised below where the local content ends up different from that base.
  primary.Meta = storage::SyncEntityMeta{key.kind, key.id, conflict->RemoteRev, *remoteHash, false, remote.e.UpdatedAt};
  primary.DeleteConflictID = conflict->ID;
  std::optional<storage::SyncChange> copyChange;
  std::vector<storage::SyncChange> secretCopies;  // the copy's own secrets, written before it
  // Covers the returns between here and the commit, such as a refused known host or an unresolved
  // group. Once the list is moved into `changes` below, that vector's own wipe takes over.
  struct wipeOnExit {
    std::vector<storage::SyncChange>& list;
    ~wipeOnExit() { wipeChanges(list); }
  } wipeSecretCopies{secretCopies};
  if (choice == ConflictResolution::KeepLocal) {
    // When both sides have the same fingerprint the local version has nothing to push; otherwise
    // it is marked to go out over the remote one.
    primary.Meta->Dirty = *localHash != *remoteHash;
  } else {
    // With the local side deleted there is nothing to copy, so KeepBoth then acts like UseRemote.
    if (choice == ConflictResolution::KeepBoth && !local.e.Deleted) {
      if (key.kind == "known_host") return core::Fail(ErrKnownHostKeepBoth());
      auto copy = cloneEntity(local.e);
      if (!copy) return core::Fail(copy.error());
      if (auto st = ownSecrets(*v, *copy, secretCopies); !st) {
        wipeEntity(*copy);
        return st;
      }
      storage::SyncChange ch;
      ch.Before = storage::SyncEntity{};  // no row of the new id may exist
      ch.Before->EntityType = copy->EntityType;
      ch.Before->EntityID = copy->EntityID;
      ch.Entity = std::move(*copy);
      copyChange = std::move(ch);
    }
    primary.Entity = remote.e;
    auto group = referencedGroup(remote.e);
    if (!group) return core::Fail(group.error());
    if (!group->id.empty()) {
      auto g = v->entities.find(*group);
      if (g == v->entities.end() || g->second.Deleted) {
        // Taking the remote version would leave it pointing at a group that is not here. If that
        // group has a conflict of its own, or no sync record, the call stops until the group is
        // settled.
        if (v->conflicts.contains(*group) || !v->meta.contains(*group)) return core::Fail(ErrGroupConflictFirst());
        // The group was synchronised here and deleted since: keep the key
        // without a group and push it back in that form.
        auto repaired = withMember(remote.e.Payload, "group_id", "\"\"");
        if (!repaired) return core::Fail(ErrIntegrity());
        wipeEntity(*primary.Entity);
        primary.Entity->Payload = std::move(*repaired);
        primary.Meta->Dirty = true;
      }
    }
  }
  // The order is secrets, then the copy that names them, then the original entity.
  std::vector<storage::SyncChange> changes = std::move(secretCopies);
  if (copyChange) changes.push_back(std::move(*copyChange));
  changes.push_back(std::move(primary));
  auto st = store_->CommitSyncChanges(ctx, vault_, std::nullopt, changes);
  wipeChanges(changes);
  return st;
}

}  // namespace velsync
