// The sync set-up: loading it at start-up, the remote of each backend, the
// inspection and its report, and the display texts of failed actions.
#include <ctime>

#include "internal/platform/sysmetrics.h"
#include "internal/sftp/service.h"
#include "internal/sync/factory.h"
#include "internal/ui/sync/sync.h"
#include "internal/ui/workspace/deskstate.h"
#include "internal/vault/masking.h"
#include "internal/vault/vault.h"

namespace workspace {

namespace {

// One budget for all the remote calls of an inspection together, not for each; the reads of the
// local store run under the caller's own context.
constexpr auto kInspectDeadline = std::chrono::seconds(15);
// Shared by the two token writes of one refresh, so a slow first write leaves less time for the
// second.
constexpr auto kRefreshSaveDeadline = std::chrono::seconds(5);

}  // namespace

// When all six fields are empty it returns before the counter moves, so secretKey keeps giving the
// same names. If even one holds text, all are cleared and the counter goes up once.
void SyncPageState::clearSyncDrafts() {
  if (PasswordInput.empty() && PassphraseInput.empty() && PassphraseConfirm.empty() && RecoveryInput.empty() &&
      S3SecretInput.empty() && WebDAVPassInput.empty())
    return;
  for (auto* s : {&PasswordInput, &PassphraseInput, &PassphraseConfirm, &RecoveryInput, &S3SecretInput,
                  &WebDAVPassInput}) {
    // Wipe has to come first: clear only sets the length to zero and would leave the typed bytes
    // in the buffer.
    core::Wipe(*s);
    s->clear();
  }
  secretEdit++;
}

// The counter is part of the name, so a name made before a clearing differs from one made after
// it: "sync-pass-3" becomes "sync-pass-4".
std::string SyncPageState::secretKey(std::string_view name) const {
  return "sync-" + std::string(name) + "-" + std::to_string(secretEdit);
}

// The returned string is plain text and belongs to the caller, who has to wipe it after use.
std::string SyncPageState::takeSecret(std::string& field) {
  std::string out = std::move(field);
  // A short text lives in the string itself, and moving it out leaves its
  // bytes behind there: zero the whole buffer, not just what is in use.
  field.resize(field.capacity());
  core::Wipe(field);
  secretEdit++;
  return out;
}

// Drops the pending exchange with the addresses and device name it was begun for, so no later step
// can go on with values of an earlier target.
void syncPKCE::wipe() {
  for (auto* s : {&verifier, &state, &serverURL, &webURL, &deviceName}) {
    core::Wipe(*s);
    s->clear();
  }
  expires = {};
}

// Settings are read and shown first, then the remote and engine are built, and last the local
// state is inspected. If the settings cannot be read it stops at once, leaving the configuration,
// engine and remote as they were.
void LoadSyncSetup(Controller& c, const core::Context& ctx) {
  auto& s = syncSide(c);
  auto& page = s.SyncSettings;
  // The defaults are in place before the read, so they stand when no settings have been stored.
  velsync::SyncConfig cfg;
  cfg.Backend = std::string(velsync::BackendOff);
  cfg.SyncIntervalSec = 60;
  bool found = false;
  auto read = c.Store->GetPreference(
      ctx, storage::PrefSyncConfig, [&](std::string_view json) { return velsync::DecodeJSONInto(json, cfg); }, &found);
  if (!read) {
    page.StatusText = "读取同步设置失败";
    page.StatusIsError = true;
    publishSyncSummary(c);
    return;
  }
  // Stored values can be unusable too: an empty backend becomes off, and an interval of 0 or -5
  // becomes 60.
  if (cfg.Backend.empty()) cfg.Backend = std::string(velsync::BackendOff);
  if (cfg.SyncIntervalSec < 1) cfg.SyncIntervalSec = 60;
  page.DeviceName = platform::HostName();
  if (page.DeviceName.empty()) page.DeviceName = "Velmora";
  applySyncConfig(c, cfg);

  syncErrors errs;
  std::shared_ptr<velsync::RemoteProvider> remote;
  if (auto r = newSyncRemote(c, ctx, cfg); r)
    remote = *r;
  else if (!r.error().Is(vault::ErrVaultLocked()))  // the refresh after the unlock builds it
    errs.push_back(r.error());
  auto engine = newSyncEngine(c, cfg, remote);
  // Goes before applySyncReport, which calls the page unlocked only if a remote is installed.
  installSyncRemote(c, engine, remote);
  // Start-up never asks the remote: the first refresh does, once the window is up.
  auto report = inspectSync(c, ctx, *engine, nullptr, cfg, errs);
  applySyncReport(c, report);
  // Comes after the report, so an actual error replaces the general "last sync" text that
  // applySyncReport may have set.
  if (!errs.empty()) {
    page.StatusText = syncActionError(errs);
    page.StatusIsError = true;
  }
  publishSyncSummary(c);
}

// Keeps the full configuration in syncCfg, from which later saves start, and copies the editable
// parts to the page.
void applySyncConfig(Controller& c, const velsync::SyncConfig& cfg) {
  auto& s = syncSide(c);
  auto& p = s.SyncSettings;
  s.syncCfg = cfg;
  p.Backend = cfg.Backend;
  p.AutoSync = cfg.AutoSync;
  p.SyncIntervalSec = cfg.SyncIntervalSec;
  p.ServerURL = cfg.DodiRuvaz.Endpoint;
  p.WebURL = cfg.DodiRuvaz.WebURL;
  p.S3Endpoint = cfg.S3.Endpoint;
  p.S3Region = cfg.S3.Region;
  p.S3Bucket = cfg.S3.Bucket;
  p.S3Prefix = cfg.S3.Prefix;
  p.S3AccessKey = cfg.S3.AccessKeyID;
  p.S3PathStyle = cfg.S3.PathStyle;
  p.WebDAVURL = cfg.WebDAV.Endpoint;
  p.WebDAVUser = cfg.WebDAV.Username;
  // The page learns from the id whether a secret is stored; the secret itself is not read here.
  p.S3HasSecret = !cfg.S3.SecretID.empty();
  p.WebDAVHasPass = !cfg.WebDAV.SecretID.empty();
  publishSyncSummary(c);
}

// Engine and remote are replaced as a pair, because the engine is built around that same remote.
void installSyncRemote(Controller& c, std::shared_ptr<velsync::Engine> engine,
                       std::shared_ptr<velsync::RemoteProvider> remote) {
  auto& s = syncSide(c);
  auto& p = s.SyncSettings;
  // Compares before the moves below, while the old remote is still there. It compares pointers, so
  // a provider rebuilt for the same target also empties both lists until a report fills them
  // again.
  if (remote != s.syncRemote) {
    p.Devices.clear();
    p.Snapshots.clear();
  }
  s.syncEngine = std::move(engine);
  s.syncRemote = std::move(remote);
  // Reset first: a remote without a session then shows as signed out, with no address left from
  // the one before.
  p.SignedIn = false;
  p.UserEmail.clear();
  if (auto session = velsync::SessionOf(s.syncRemote)) {
    p.SignedIn = !session->AccessToken.empty();
    p.UserEmail = session->User.Email;
  }
  publishSyncSummary(c);
}

// An empty id is a success with an empty secret and touches neither store nor vault, so a target
// without a stored secret is not taken for a failed read.
core::Result<vault::SecretString> readSyncSecret(Controller& c, const core::Context& ctx, std::string_view id,
                                                 core::SecretKind kind) {
  if (id.empty()) return vault::SecretString();
  auto plain = c.Store->GetSecret(ctx, c.Vault.get(), id, kind);
  if (!plain) return core::Fail(plain.error());
  std::string text(plain->view());  // the SecretBytes wipe themselves
  vault::SecretString out(text);
  core::Wipe(text);
  return out;
}

// Returns the id the secret is stored under. saveSyncObjectConfig passes an empty id and takes the
// returned one as that of the new secret.
core::Result<std::string> putSyncSecret(Controller& c, const core::Context& ctx, std::string_view id,
                                        core::SecretKind kind, std::string_view text) {
  core::SecretBytes buf(text);
  return c.Store->PutSecret(ctx, c.Vault.get(), id, kind, buf.span());
}

// Has three outcomes callers must tell apart: an error, a success holding a null pointer when sync
// is off, and a success holding a provider. Off is tested before the vault, so a locked vault does
// not fail a set-up that needs no secrets.
core::Result<std::shared_ptr<velsync::RemoteProvider>> newSyncRemote(Controller& c, const core::Context& ctx,
                                                                     const velsync::SyncConfig& cfg,
                                                                     const velsync::KnownSecrets& known) {
  if (cfg.Backend.empty() || cfg.Backend == velsync::BackendOff) return std::shared_ptr<velsync::RemoteProvider>();
  // The target's secrets are in the vault: a locked one is its own answer,
  // never the empty one of a target that is not set up.
  if (!c.Vault || c.Vault->IsLocked()) return core::Fail(vault::ErrVaultLocked());
  velsync::ProviderOptions opts;
  if (cfg.Backend == velsync::BackendDodiRuvaz) opts.OnRefresh = bindSyncRefresh(c, cfg.DodiRuvaz);
  return velsync::NewTargetProvider(
      cfg, known, [&](std::string_view id, core::SecretKind kind) { return readSyncSecret(c, ctx, id, kind); }, opts);
}

// The provider keeps this callback while the controller keeps the provider, so a strong pointer
// here would tie them in a cycle. The configuration is captured by value: the secret ids are those
// of the time the remote was built.
velsync::SessionSaver bindSyncRefresh(Controller& c, const velsync::DodiRuvazConfig& cloud) {
  std::weak_ptr<Controller> weak = c.weak_from_this();
  return [weak, cloud](const core::Context&, const velsync::AuthSession& session) -> core::Status {
    auto self = weak.lock();
    if (!self) return core::Fail("sync: 工作区已关闭");
    // The new tokens are saved even when the request that refreshed them is
    // cancelled meanwhile.
    auto [ctx, cancel] = core::WithTimeout(core::Context::Background(), kRefreshSaveDeadline);
    // The refresh token goes first. If its save fails, the stored access token is left alone; if
    // the second save fails, the new refresh token is already kept.
    auto refresh = putSyncSecret(*self, ctx, cloud.RefreshTokenSecretID, core::SecretKind::SyncRefreshToken,
                                 session.RefreshToken.Reveal());
    if (!refresh) {
      cancel();
      return core::Fail(refresh.error());
    }
    auto access = putSyncSecret(*self, ctx, cloud.AccessTokenSecretID, core::SecretKind::SyncAccessToken,
                                session.AccessToken.Reveal());
    cancel();
    if (!access) return core::Fail(access.error());
    return core::Ok();
  };
}

// The engine gets plain pointers to the store and vault and does not keep them alive, so whoever
// runs it must hold the controller meanwhile, as the jobs do by locking their weak pointer.
std::shared_ptr<velsync::Engine> newSyncEngine(Controller& c, const velsync::SyncConfig& cfg,
                                               std::shared_ptr<velsync::RemoteProvider> remote) {
  return std::make_shared<velsync::Engine>(c.Store.get(), c.Vault.get(), cfg.Backend, cfg.DeviceID,
                                           std::move(remote));
}

namespace {

// Without the key the label is replaced by a fixed text; revision, count, size and date are shown
// either way. A zero time gives an empty text.
SyncSnapshotView snapshotView(const velsync::SnapshotMeta& m, bool unlocked) {
  SyncSnapshotView v;
  v.ID = m.ID;
  v.Label = unlocked ? m.Label : "加密快照";
  v.ServerRev = m.ServerRev;
  v.EntityCount = m.EntityCount;
  v.SizeText = sftp::FormatIECBytes(m.SizeBytes);
  v.CreatedAt = m.CreatedAt.IsZero() ? std::string() : syncDate(m.CreatedAt.UnixMillis());
  return v;
}

}  // namespace

// Collects everything into a report and changes nothing on the page. Apart from the first read, a
// failed step does not stop the others: its error is noted and its "read" flag stays false. A null
// remote limits it to local data.
syncReport inspectSync(Controller& c, const core::Context& ctx, velsync::Engine& engine,
                       const std::shared_ptr<velsync::RemoteProvider>& remote, const velsync::SyncConfig& cfg,
                       syncErrors& errs) {
  syncReport r;
  auto state = c.Store->LoadSyncState(ctx);
  if (!state) {
    errs.push_back(state.error());
    return r;
  }
  r.state = *state;
  r.hasState = true;
  auto [rctx, release] = core::WithTimeout(ctx, kInspectDeadline);
  const bool locked = !c.Vault || c.Vault->IsLocked();
  std::optional<core::Error> keyErr, metaErr, conflictErr, deviceErr, snapErr;
  // The local answer: a key set-up is assumed when the saved state belongs to the configured
  // backend. State of S3 with WebDAV configured gives false.
  r.initialized = r.state.Backend == cfg.Backend && cfg.Backend != velsync::BackendOff;
  if (r.initialized && !locked) {
    if (auto has = engine.HasCachedKey(ctx); has)
      r.unlocked = *has;
    else
      keyErr = has.error();
  }
  // The remote's answer overrides the local one and cancels a local key error. If it fails, the
  // local values stay and its error takes the place of the earlier one.
  if (remote && !locked) {
    if (auto ks = engine.KeyStatus(rctx); ks) {
      r.initialized = ks->HasEnvelope;
      r.unlocked = ks->KeyCached;
      keyErr.reset();
    } else {
      keyErr = ks.error();
    }
  }
  if (auto meta = c.Store->ListSyncEntityMeta(ctx); meta) {
    for (const auto& m : *meta) r.pending += m.Dirty ? 1 : 0;
  } else {
    metaErr = meta.error();
  }
  // With a locked vault the conflicts are counted but not previewed: three of them give a count of
  // 3 and an empty list.
  if (locked) {
    if (auto list = c.Store->ListSyncConflicts(ctx); list) {
      r.conflictCount = int(list->size());
      r.conflictsRead = true;
    } else {
      conflictErr = list.error();
    }
  } else if (auto list = engine.ListConflicts(ctx); list) {
    for (const auto& k : *list) r.conflicts.push_back(syncConflictPreview(k));
    r.conflictCount = int(r.conflicts.size());
    r.conflictsRead = true;
  } else {
    conflictErr = list.error();
  }
  if (auto devices = velsync::ListDevicesOf(rctx, remote)) {
    if (*devices) {
      r.devicesRead = true;
      const auto self = velsync::SessionOf(remote)->DeviceID;
      // A device is the current one if the remote marks it or its id is the session's. The test
      // for an empty id keeps a device without an id from matching a session without one.
      for (const auto& d : **devices)
        r.devices.push_back(SyncDeviceView{d.ID, d.Name, d.OS,
                                           d.LastSeenAt.IsZero() ? std::string() : syncDate(d.LastSeenAt.UnixMillis()),
                                           d.Current || (!self.empty() && d.ID == self)});
    } else {
      deviceErr = devices->error();
    }
  }
  // With the key the engine lists the snapshots. Without it one backend is still asked directly
  // and its labels stay hidden; for the others the flag stays false and the page keeps its list.
  if (remote) {
    std::optional<core::Result<std::vector<velsync::SnapshotMeta>>> snaps;
    if (r.unlocked)
      snaps = engine.ListSnapshots(rctx);
    else if (cfg.Backend == velsync::BackendDodiRuvaz)
      snaps = remote->ListSnapshots(rctx);
    if (snaps) {
      if (*snaps) {
        r.snapshotsRead = true;
        for (const auto& m : **snaps) r.snapshots.push_back(snapshotView(m, r.unlocked));
      } else {
        snapErr = snaps->error();
      }
    }
  }
  release();
  // Errors are added in this fixed order, behind those the caller had already gathered.
  for (auto* e : {&keyErr, &metaErr, &conflictErr, &deviceErr, &snapErr})
    if (*e) errs.push_back(**e);
  return r;
}

// Overwrites only what the report really read, so a failed part leaves the earlier values on the
// page. Where a new remote belongs to the report, installSyncRemote must run before this.
void applySyncReport(Controller& c, const syncReport& r) {
  auto& s = syncSide(c);
  auto& p = s.SyncSettings;
  if (r.hasState) {
    s.syncBinding = r.state.Backend;
    p.Associated = !r.state.Backend.empty() && r.state.Backend != velsync::BackendOff;
    p.ServerRev = r.state.ServerRev;
    p.PendingChanges = r.pending;
    p.LastSyncText.clear();
    if (r.state.LastSyncAt > 0) p.LastSyncText = syncDate(r.state.LastSyncAt);
    p.EnvelopeInitialized = r.initialized;
    p.SyncUnlocked = r.unlocked && s.syncRemote != nullptr;
    // A status text already there is more specific and is kept.
    if (!r.state.LastError.empty() && p.StatusText.empty()) {
      p.StatusText = "上次同步未完成";
      p.StatusIsError = true;
    }
  }
  if (r.conflictsRead) {
    p.ConflictCount = r.conflictCount;
    s.SyncConflict.Items = r.conflicts;
  }
  if (r.devicesRead) p.Devices = r.devices;
  if (r.snapshotsRead) p.Snapshots = r.snapshots;
  publishSyncSummary(c);
}

// The desk has its own copy of these fields, so code that changes one of them on the page must
// call this afterwards. It does nothing while either side does not exist.
void publishSyncSummary(Controller& c) {
  if (!c.Desk || !c.Sync) return;
  const auto& p = syncSide(c).SyncSettings;
  auto& bar = deskState(c).SyncSettings;
  bar.Backend = p.Backend;
  bar.SyncUnlocked = p.SyncUnlocked;
  bar.LastSyncText = p.LastSyncText;
  bar.StatusIsError = p.StatusIsError;
  bar.PendingChanges = p.PendingChanges;
  bar.Syncing = p.Syncing;
  bar.ConflictCount = p.ConflictCount;
  bar.SignedIn = p.SignedIn;
}

}  // namespace workspace
