// Target settings: the backend choice, automatic sync, detaching, the S3 and
// WebDAV saves with their secrets, the binding rule, and the first key
// set-up with its one-time recovery key.
#include <algorithm>
#include <cctype>

#include "internal/core/strings.h"
#include "internal/storage/store.h"
#include "internal/sync/http.h"
#include "internal/sync/state.h"
#include "internal/ui/sync/sync.h"
#include "internal/ui/workspace/deskstate.h"
#include "internal/vault/vault.h"

namespace workspace {

namespace {

// How long a copied recovery key may stay on the clipboard before it is taken back.
constexpr auto kRecoveryClipboardHold = std::chrono::seconds(60);

// True when the saved sync state is tied to no backend, which leaves the choice of target open.
bool bindingFree(const std::string& binding) { return binding.empty() || binding == velsync::BackendOff; }

// Unlike the page's method of the same name it returns nothing: its callers received the text as
// an argument, and this clears the page's copy.
void takeSecret(SyncPageState& p, std::string& input) {
  core::Wipe(input);
  input.clear();
  p.secretEdit++;
}

}  // namespace

// Removes every trailing ch, so "data//" becomes "data" and "//" becomes empty.
std::string trimTrailing(std::string s, char ch) {
  while (!s.empty() && s.back() == ch) s.pop_back();
  return s;
}

// Changes the backend alone and keeps the settings and secret ids of the others, so going back
// needs no new input. The page shows the new choice once the job has saved it.
void SetSyncBackend(Controller& c, const std::string& backend) {
  auto& s = syncSide(c);
  auto& p = s.SyncSettings;
  // Also ignored while a new recovery key is on display, since the user may not have saved it yet.
  if (!syncCanStart(c) || !p.GeneratedRecoveryKey.empty() || backend == p.Backend) return;
  if (backend != velsync::BackendS3 && backend != velsync::BackendOff && backend != velsync::BackendWebDAV &&
      backend != velsync::BackendDodiRuvaz)
    return;
  // While records are tied to S3, choosing WebDAV is refused until they are detached. Off is
  // allowed, and so is going back from off to S3.
  if (backend != velsync::BackendOff && !bindingFree(s.syncBinding) && s.syncBinding != backend) {
    syncFailure(c, "", velsync::ErrTargetChanged());
    return;
  }
  s.pendingPKCE.wipe();
  p.clearSyncDrafts();
  auto cfg = s.syncCfg;
  cfg.Backend = backend;
  // An id is made once and then kept in the configuration, so later switches go on as the same
  // device. It is lost if this save fails, and the next try makes another.
  if (cfg.DeviceID.empty() && (backend == velsync::BackendS3 || backend == velsync::BackendWebDAV))
    cfg.DeviceID = storage::NewID("dev");
  std::weak_ptr<Controller> weak = c.weak_from_this();
  runSyncJob(c, syncJobKind::Plain, "正在切换同步后端…", "已切换同步后端", true,
             [weak, cfg](const core::Context& ctx) -> std::pair<syncApply, syncErrors> {
               auto self = weak.lock();
               if (!self) return {};
               // The empty id says that no stored secret is given up; the kind beside it then has
               // nothing to refer to.
               return saveSyncTarget(*self, ctx, "", core::SecretKind::SyncS3Secret, cfg, {});
             });
}

// The target stays the same, so this writes the preference directly and does not rebuild or probe
// the remote as saveSyncTarget would.
void SetSyncAutoSync(Controller& c, bool on) {
  auto& s = syncSide(c);
  if (!syncCanStart(c) || on == s.syncCfg.AutoSync || s.syncCfg.Backend == velsync::BackendOff) return;
  auto cfg = s.syncCfg;
  cfg.AutoSync = on;
  std::weak_ptr<Controller> weak = c.weak_from_this();
  runSyncJob(c, syncJobKind::Plain, "正在保存同步设置…", on ? "已开启自动同步" : "已关闭自动同步", !on,
             [weak, cfg, on](const core::Context& ctx) -> std::pair<syncApply, syncErrors> {
               auto self = weak.lock();
               if (!self) return {};
               // A failed write returns no closure, so the page and syncCfg keep the old value.
               if (auto st = self->Store->SetPreference(ctx, storage::PrefSyncConfig, velsync::EncodeJSON(cfg)); !st)
                 return {nullptr, {st.error()}};
               // Sets this one field instead of putting the captured configuration back as a
               // whole.
               return {[weak, on] {
                         if (auto self = weak.lock()) {
                           auto& s = syncSide(*self);
                           s.syncCfg.AutoSync = on;
                           s.SyncSettings.AutoSync = on;
                           publishSyncSummary(*self);
                         }
                       },
                       {}};
             });
}

// Only asks: nothing is detached until the dialog's callback runs. The number of conflicts is
// fixed here, because it is the number the user agrees to lose.
void requestDetachSync(Controller& c) {
  auto& s = syncSide(c);
  if (!syncCanStart(c) || !s.SyncSettings.Associated) return;
  // Pending conflicts would block the reset for good when the remote they
  // came from is gone or re-keyed: the user may drop them, knowing how many.
  const int conflicts = std::max(0, s.SyncSettings.ConflictCount);
  std::string message = "本机和远端的记录均会保留。重新关联时需解锁远端密钥并重新比对记录。";
  if (conflicts > 0)
    message += "\n" + std::to_string(conflicts) + " 个待解决的同步冲突将被丢弃：本机保留当前版本，远端版本不再保留。";
  std::weak_ptr<Controller> weak = c.weak_from_this();
  c.PendingCloseGuard = PendingCloseGuardDialog{
      "解除同步关联？", message, conflicts > 0 ? "丢弃冲突并解除关联" : "解除关联", [weak, conflicts] {
        auto self = weak.lock();
        if (!self) return;
        auto& s = syncSide(*self);
        // Configuration and remote are taken when the user confirms, not when the question was
        // put.
        auto cfg = s.syncCfg;
        auto remote = s.syncRemote;
        auto engine = newSyncEngine(*self, cfg, remote);
        runSyncJob(*self, syncJobKind::Plain, "正在解除同步关联…", "已解除同步关联", true,
                   [weak, cfg, remote, engine, conflicts](const core::Context& ctx) -> std::pair<syncApply, syncErrors> {
                     auto self = weak.lock();
                     if (!self) return {};
                     // Only as many conflicts as the user was told of are dropped.
                     auto pending = self->Store->ListSyncConflicts(ctx);
                     // Without a known count nothing may be dropped, so the job ends before the
                     // detaching.
                     if (!pending) return {nullptr, {pending.error()}};
                     syncErrors errs;
                     // If the user was told of 2 and there are now 3, it fails and drops none;
                     // with 1 left it goes ahead. Told of none, it passes false and so does not
                     // ask for conflicts to be dropped.
                     if (static_cast<int>(pending->size()) > conflicts) {
                       errs.push_back(velsync::ErrPendingConflicts());
                     } else if (auto st = velsync::DetachSync(ctx, *self->Store, conflicts > 0); !st) {
                       errs.push_back(st.error());
                     }
                     // Runs after a failure as well, so the page shows the state that really
                     // holds.
                     auto report = inspectSync(*self, ctx, *engine, remote, cfg, errs);
                     return {[weak, report = std::move(report)] {
                               if (auto self = weak.lock()) applySyncReport(*self, report);
                             },
                             std::move(errs)};
                   });
      }};
}

namespace {

}  // namespace

// Returns true if the remote was tested and cfg changed, false if no test was needed, and an error
// if the remote did not pass. The result is written to the caller's cfg, which therefore has to be
// saved afterwards.
core::Result<bool> probeSyncTarget(const core::Context& ctx, velsync::SyncConfig& cfg,
                                   const std::shared_ptr<velsync::RemoteProvider>& remote) {
  // Both point into cfg, so the test below serves either backend; they stay null for one that
  // needs no test.
  std::string* mark = nullptr;
  std::string* form = nullptr;
  std::string target;
  if (cfg.Backend == velsync::BackendS3) {
    mark = &cfg.S3.ConditionalWritesChecked;
    form = &cfg.S3.ConditionalETagForm;
    target = velsync::ConditionalWriteTarget(cfg.S3);
  } else if (cfg.Backend == velsync::BackendWebDAV) {
    mark = &cfg.WebDAV.ConditionalWritesChecked;
    form = &cfg.WebDAV.ConditionalETagForm;
    target = velsync::ConditionalWriteTarget(cfg.WebDAV);
  }
  // The mark holds the destination last tested. An edit that changes this text makes them differ
  // and brings a new test; otherwise the save goes on without asking the remote.
  if (!remote || mark == nullptr || *mark == target) return false;
  // On failure the mark stays as it was, so the next save tests again.
  if (auto st = remote->VerifyConditionalWrites(ctx); !st) return core::Fail(st.error());
  *mark = target;
  *form = remote->ConditionalETagForm();
  return true;
}

// The save is the dividing line. A failure before or in it returns no closure, which tells the
// caller that the old settings still hold. After it, errors are only gathered, and the closure is
// returned with them because the new settings are already stored.
std::pair<syncApply, syncErrors> saveSyncTarget(Controller& c, const core::Context& ctx, const std::string& oldSecretID,
                                                core::SecretKind oldSecretKind, velsync::SyncConfig cfg,
                                                const std::vector<std::function<core::Status()>>& followUps,
                                                const velsync::KnownSecrets& known) {
  auto remote = newSyncRemote(c, ctx, cfg, known);
  if (!remote) return {nullptr, {remote.error()}};
  // A new object-store destination is used only once it has refused writes
  // whose condition fails; the result stays with the target.
  if (auto st = probeSyncTarget(ctx, cfg, *remote); !st) return {nullptr, {st.error()}};
  // One store call takes the new settings together with the id of the secret they replace. It must
  // come after the probe, whose result is part of cfg.
  if (auto st = c.Store->SetPreferenceRemovingSecret(ctx, storage::PrefSyncConfig, velsync::EncodeJSON(cfg),
                                                     oldSecretID, oldSecretKind);
      !st)
    return {nullptr, {st.error()}};
  syncErrors errs;
  for (const auto& f : followUps)
    if (auto st = f(); !st) errs.push_back(st.error());
  // The inspection uses the new engine before it is installed; the page still works with the old
  // one until the closure runs.
  auto engine = newSyncEngine(c, cfg, *remote);
  auto report = inspectSync(c, ctx, *engine, *remote, cfg, errs);
  std::weak_ptr<Controller> weak = c.weak_from_this();
  // The order matters: the report's unlocked state depends on the remote that installSyncRemote
  // has just put in place.
  return {[weak, cfg, engine, remote = *remote, report = std::move(report)] {
            auto self = weak.lock();
            if (!self) return;
            applySyncConfig(*self, cfg);
            installSyncRemote(*self, engine, remote);
            applySyncReport(*self, report);
          },
          std::move(errs)};
}

namespace {

// The common end of the S3 and WebDAV saves; kind decides which half of cfg gets the secret id.
// The typed secret is shared by pointer, so copies of the job's closure do not multiply the plain
// text.
void saveSyncObjectConfig(Controller& c, const std::string& keptSecretID, const std::string& oldSecretID,
                          core::SecretKind kind, std::shared_ptr<const vault::SecretString> typed,
                          velsync::SyncConfig cfg, const std::string& success) {
  auto& s = syncSide(c);
  // Checked before the job starts, as a new secret could not be sealed nor a kept one read.
  if (!c.Vault || c.Vault->IsLocked()) {
    syncFailure(c, "", vault::ErrVaultLocked());
    return;
  }
  if (cfg.DeviceID.empty()) cfg.DeviceID = storage::NewID("dev");
  s.pendingPKCE.wipe();
  std::weak_ptr<Controller> weak = c.weak_from_this();
  runSyncJob(c, syncJobKind::Plain, "正在保存同步配置…", success, true,
             [weak, keptSecretID, oldSecretID, kind, typed, cfg](
                 const core::Context& ctx) mutable -> std::pair<syncApply, syncErrors> {
               auto self = weak.lock();
               if (!self) return {};
               std::string secretID = keptSecretID;
               std::string stored;
               if (typed && !typed->empty()) {
                 // The new secret gets an id of its own instead of overwriting the old one, so a
                 // save that fails later leaves the old settings with a secret that still fits
                 // them.
                 auto id = putSyncSecret(*self, ctx, "", kind, typed->Reveal());
                 if (!id) return {nullptr, {id.error()}};
                 secretID = stored = *id;
               }
               (kind == core::SecretKind::SyncS3Secret ? cfg.S3.SecretID : cfg.WebDAV.SecretID) = secretID;
               // With "a" kept and nothing typed both ids are "a" and nothing is removed. A typed
               // secret stored as "b" lets "a" go with the save, and so does a changed account
               // without a new password.
               std::string oldID = secretID == oldSecretID ? std::string() : oldSecretID;
               // The typed secret is sealed once above and goes to the
               // provider as typed, never read back.
               velsync::KnownSecrets known;
               if (typed) (kind == core::SecretKind::SyncS3Secret ? known.S3SecretKey : known.WebDAVPassword) = *typed;
               auto result = saveSyncTarget(*self, ctx, oldID, kind, cfg, {}, known);
               // No closure means the settings were not saved, so nothing refers to the new secret
               // and it is deleted. The job's context may be cancelled by then, hence the
               // background one.
               if (!result.first && !stored.empty())
                 (void)self->Store->DeleteSecret(core::Context::Background(), stored, kind);
               return result;
             });
}

}  // namespace

// Normalises the input, checks it against the binding and decides whether the stored secret may be
// reused, before saveSyncObjectConfig starts the job.
void SaveS3SyncConfigAsync(Controller& c, std::string endpoint, std::string region, std::string bucket,
                           std::string prefix, std::string accessKeyID, std::string secretKey, bool pathStyle) {
  auto& s = syncSide(c);
  auto& p = s.SyncSettings;
  // Done before the checks, so the typed secret leaves the page even if the save is refused and
  // must then be typed again.
  takeSecret(p, p.S3SecretInput);
  auto typed = std::make_shared<const vault::SecretString>(secretKey);
  core::Wipe(secretKey);
  if (!syncCanStart(c)) return;
  const auto cur = s.syncCfg.S3;
  velsync::S3Config n;
  n.Endpoint = trimTrailing(core::TrimmedCopy(endpoint), '/');
  n.Region = core::TrimmedCopy(region);
  n.Bucket = core::TrimmedCopy(bucket);
  // Slashes go from both ends, so "/a/b//" is stored as "a/b" and compares equal to it in the
  // binding check.
  std::string pre = core::TrimmedCopy(prefix);
  while (!pre.empty() && pre.front() == '/') pre.erase(pre.begin());
  n.Prefix = trimTrailing(pre, '/');
  n.PathStyle = pathStyle;
  n.AccessKeyID = core::TrimmedCopy(accessKeyID);
  n.ConditionalWritesChecked = cur.ConditionalWritesChecked;  // valid while the destination is the same
  // While bound to S3 the place of the data may not change, though the access key may. The region
  // counts only with an empty endpoint, where it helps to decide the destination: the same custom
  // endpoint with a new region passes, an empty one with a new region is refused. Bound to another
  // backend, it stays false.
  bool allowed = bindingFree(s.syncBinding);
  if (s.syncBinding == velsync::BackendS3)
    allowed = n.Endpoint == cur.Endpoint && n.Bucket == cur.Bucket && n.Prefix == cur.Prefix &&
              n.PathStyle == cur.PathStyle && (!cur.Endpoint.empty() || n.Region == cur.Region);
  if (!allowed) {
    syncFailure(c, "", velsync::ErrTargetChanged());
    return;
  }
  std::string kept;
  // A stored secret is reused only for the same endpoint and access key. Changing either means
  // typing it again, and it is not sent to a different server.
  if (n.Endpoint == cur.Endpoint && n.AccessKeyID == cur.AccessKeyID) kept = cur.SecretID;
  if (typed->empty() && kept.empty()) {
    syncFailure(c, "", core::Error("sync: 请输入 S3 Secret Access Key"));
    return;
  }
  // Starts from the full configuration, so the settings of the other backends survive the save.
  auto cfg = s.syncCfg;
  cfg.Backend = std::string(velsync::BackendS3);
  n.SecretID = kept;
  cfg.S3 = n;
  saveSyncObjectConfig(c, kept, cur.SecretID, core::SecretKind::SyncS3Secret, typed, cfg, "已保存 S3 配置");
}

// What the sync HTTP layer takes for a service address.
bool validSyncBaseURL(std::string_view text) { return velsync::ParseEndpoint(text).has_value(); }

// Follows the S3 save, but accepts an empty password with none stored, so a server without a login
// can be used.
void SaveWebDAVSyncConfigAsync(Controller& c, std::string url, std::string user, std::string password) {
  auto& s = syncSide(c);
  auto& p = s.SyncSettings;
  takeSecret(p, p.WebDAVPassInput);
  auto typed = std::make_shared<const vault::SecretString>(password);
  core::Wipe(password);
  if (!syncCanStart(c)) return;
  const auto cur = s.syncCfg.WebDAV;
  velsync::WebDAVConfig n;
  n.Endpoint = trimTrailing(core::TrimmedCopy(url), '/');
  // This form has no field for the prefix, so the stored one is carried over.
  n.Prefix = cur.Prefix;
  n.Username = core::TrimmedCopy(user);
  n.ConditionalWritesChecked = cur.ConditionalWritesChecked;  // valid while the destination is the same
  if (!validSyncBaseURL(n.Endpoint)) {
    syncFailure(c, "", core::Error("sync: 请输入有效的 WebDAV 地址"));
    return;
  }
  bool allowed = bindingFree(s.syncBinding);
  // The user name is part of the binding here, unlike the S3 access key: another user at the same
  // address is refused while records are tied to it.
  if (s.syncBinding == velsync::BackendWebDAV) allowed = n.Endpoint == cur.Endpoint && n.Username == cur.Username;
  if (!allowed) {
    syncFailure(c, "", velsync::ErrTargetChanged());
    return;
  }
  std::string kept;
  if (n.Endpoint == cur.Endpoint && n.Username == cur.Username) kept = cur.SecretID;
  n.SecretID = kept;
  auto cfg = s.syncCfg;
  cfg.Backend = std::string(velsync::BackendWebDAV);
  cfg.WebDAV = n;
  saveSyncObjectConfig(c, kept, cur.SecretID, core::SecretKind::SyncWebDAVPass, typed, cfg, "已保存 WebDAV 配置");
}

// Both drafts are wiped before the checks, so a refused call clears them too. The passphrase then
// lives in one shared buffer until the job's closure is gone.
void SetupSyncPassphraseAsync(Controller& c, std::string passphrase) {
  auto& s = syncSide(c);
  auto& p = s.SyncSettings;
  core::Wipe(p.PassphraseInput);
  p.PassphraseInput.clear();
  core::Wipe(p.PassphraseConfirm);
  p.PassphraseConfirm.clear();
  p.secretEdit++;
  auto secret = std::make_shared<core::SecretBytes>(passphrase);
  core::Wipe(passphrase);
  auto cfg = s.syncCfg;
  auto remote = s.syncRemote;
  // An existing envelope is not replaced: this is for the first set-up only.
  if (!requireSyncEngine(c) || p.EnvelopeInitialized) return;
  auto engine = s.syncEngine ? s.syncEngine : newSyncEngine(c, cfg, remote);
  std::weak_ptr<Controller> weak = c.weak_from_this();
  runSyncJob(c, syncJobKind::Unlock, "正在创建同步密钥…", "端到端加密已启用", false,
             [weak, cfg, remote, engine, secret](const core::Context& ctx) -> std::pair<syncApply, syncErrors> {
               auto self = weak.lock();
               if (!self) return {};
               syncErrors errs;
               std::string recovery;
               auto st = engine->Initialize(ctx, secret->view(), &recovery);
               if (!st) errs.push_back(st.error());
               // A version conflict means the remote changed meanwhile and may already have an
               // envelope, so it is asked again. In the other cases the local state is enough.
               const bool askRemote = !st && st.error().Is(velsync::ErrVersionChanged());
               auto report = inspectSync(*self, ctx, *engine, askRemote ? remote : nullptr, cfg, errs);
               return {[weak, report = std::move(report), recovery = std::move(recovery)]() mutable {
                         auto self = weak.lock();
                         if (!self) return;
                         applySyncReport(*self, report);
                         // The key is not empty only after a set-up that produced one. The
                         // settings page is opened so the user sees it, and the acknowledgement
                         // starts as false, which keeps it there until the user confirms.
                         if (!recovery.empty()) {
                           auto& p = syncSide(*self).SyncSettings;
                           self->SettingsOpen = true;
                           self->SettingsPage = SettingsPageKey::Sync;
                           p.GeneratedRecoveryKey = std::move(recovery);
                           p.RecoverySavedAck = false;
                           p.EnvelopeInitialized = true;
                           publishSyncSummary(*self);
                         }
                       },
                       std::move(errs)};
             });
}

// Does nothing while a key is shown and not yet acknowledged, since its text is wiped here.
void DismissGeneratedRecoveryKey(Controller& c) {
  auto& p = syncSide(c).SyncSettings;
  if (!p.GeneratedRecoveryKey.empty() && !p.RecoverySavedAck) return;
  core::Wipe(p.GeneratedRecoveryKey);
  p.GeneratedRecoveryKey.clear();
  p.RecoverySavedAck = false;
  // The inspection after a successful set-up left the remote out, so its devices and snapshots are
  // fetched now.
  if (p.SyncUnlocked) refreshSyncInventory(c);
}

// Returns false when there is no key or no clipboard to write to. Otherwise it copies the key and
// starts a task that takes it back after the hold time.
bool CopyRecoveryKey(Controller& c) {
  auto& s = syncSide(c);
  const std::string& key = s.SyncSettings.GeneratedRecoveryKey;
  if (key.empty() || !s.setClipboard) return false;
  s.setClipboard(key);
  std::weak_ptr<Controller> weak = c.weak_from_this();
  // Despite its name this is the key itself, not a hash. A copy is needed because the page's key
  // may be dismissed and wiped during the wait.
  auto digest = std::make_shared<core::SecretBytes>(std::string_view(key));
  c.Tasks.Go([weak, digest](const core::Context& ctx) {
    if (ctx.WaitFor(kRecoveryClipboardHold)) return;
    auto self = weak.lock();
    if (!self) return;
    // The controller is looked up again inside the posted call, as it may be gone by the time that
    // runs.
    self->PostUI([weak, digest] {
      auto self = weak.lock();
      if (!self) return;
      auto& s = syncSide(*self);
      if (!s.getClipboard || !s.setClipboard) return;
      std::string now = s.getClipboard();
      // Cleared only if the clipboard still holds this key; anything the user copied since stays.
      // What was read is wiped in both cases, as it may be the key.
      if (now == digest->view()) s.setClipboard("");
      core::Wipe(now);
    });
  });
  return true;
}

}  // namespace workspace
