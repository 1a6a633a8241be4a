// Sync jobs: the one-job gate, the job runner and its completion, the
// failure report, the engine actions, the state refresh and the reaction to
// a vault lock.
#include "internal/storage/store.h"
#include "internal/ui/sync/sync.h"
#include "internal/ui/workspace/deskstate.h"
#include "internal/vault/vault.h"

namespace workspace {

namespace {

// A controller without a vault counts as locked.
bool vaultLocked(Controller& c) { return !c.Vault || c.Vault->IsLocked(); }

bool anyIs(const syncErrors& errs, const core::Error& target) {
  for (const auto& e : errs)
    if (e.Is(target)) return true;
  return false;
}

// Waits until `done` has ended or `ctx` ends.
void waitEnded(const core::Context& done, const core::Context& ctx) {
  while (!done.Done() && !ctx.Done()) (void)done.WaitFor(std::chrono::milliseconds(50));
}

void openSyncPage(Controller& c) {
  c.SettingsOpen = true;
  c.SettingsPage = SettingsPageKey::Sync;
}

}  // namespace

// A non-null syncJobCancel is the busy mark of the one-job gate. The sync context must also exist
// and still be live, and the controller must not be closed.
bool syncCanStart(Controller& c) {
  auto& s = syncSide(c);
  const auto& sc = deskState(c).syncContext;
  return deskState(c).syncCancel && !sc.Done() && !s.syncJobCancel && !c.Closed();
}

// Only asks the watcher to end and does not wait for it; runSyncJob waits on syncSSEDone where
// that matters. A queued automatic sync is dropped even when no watcher runs.
void stopSyncSSEWatcher(Controller& c) {
  auto& s = syncSide(c);
  if (s.syncSSECancel) {
    s.syncSSECancel();
    s.syncSSECancel = nullptr;
  }
  s.syncAutoQueued = false;
}

// Takes the gate and sets the page's busy flags, then hands `work` to the task runner. What `work`
// returns is posted back through PostUI, where its apply function may touch UI state. False means
// that the job did not start.
bool runSyncJob(Controller& c, syncJobKind kind, std::string loading, std::string success, bool stopWatcher,
                syncWork work) {
  auto& s = syncSide(c);
  if (!syncCanStart(c)) return false;
  std::optional<core::Context> watcherDone;
  if (stopWatcher) {
    stopSyncSSEWatcher(c);
    watcherDone = s.syncSSEDone;
  }
  const core::Context syncCtx = deskState(c).syncContext;
  // The job context is a child of the sync context. Ending the parent discards the result
  // altogether, while cancelling only the job still lets the completion run and free the gate.
  auto [jobCtx, jobCancel] = core::WithCancel(syncCtx);
  s.syncJobCancel = jobCancel;
  auto& p = s.SyncSettings;
  p.BusyAuth = kind == syncJobKind::Auth;
  p.BusyUnlock = kind == syncJobKind::Unlock;
  // Plain, Sync and Conflict jobs share the Syncing flag; only Auth and Unlock have their own.
  p.Syncing = kind == syncJobKind::Plain || kind == syncJobKind::Sync || kind == syncJobKind::Conflict;
  p.StatusText.clear();
  p.StatusIsError = false;
  p.needsDetach = false;
  std::string toastID;
  if (!loading.empty()) toastID = c.PushToast(ToastKind::Loading, loading);
  publishSyncSummary(c);

  std::weak_ptr<Controller> weak = c.weak_from_this();
  auto task = [weak, syncCtx, jobCtx, jobCancel, watcherDone, work = std::move(work), toastID,
               success = std::move(success)](const core::Context&) mutable {
    // The wait happens inside the task, so the caller is not held up; cancelling the job ends it
    // early.
    if (watcherDone) waitEnded(*watcherDone, jobCtx);
    auto [apply, errs] = work(jobCtx);
    // Tested here and again in the posted completion, because the sync context can end while that
    // is still queued.
    if (syncCtx.Done()) return;
    auto self = weak.lock();
    if (!self) return;
    self->PostUI([weak, syncCtx, jobCtx, jobCancel, toastID, success, apply = std::move(apply),
                  errs = std::move(errs)] {
      auto self = weak.lock();
      if (!self || syncCtx.Done()) return;
      Controller& c = *self;
      auto& s = syncSide(c);
      auto& p = s.SyncSettings;
      // Must be read before jobCancel() below, which ends jobCtx and would make every finished job
      // look cancelled.
      const bool cancelled = jobCtx.Done();
      jobCancel();
      // The gate opens before the follow-ups below, so that a refresh or a held callback can start
      // a job of its own.
      s.syncJobCancel = nullptr;
      p.BusyAuth = p.BusyUnlock = p.Syncing = false;
      s.SyncConflict.BusyID.clear();
      // Runs before the vault check, so if the vault was locked during the job, a remote that
      // apply has just installed is taken out again.
      if (apply) apply();
      if (vaultLocked(c)) {
        installSyncRemote(c, nullptr, nullptr);
        p.SyncUnlocked = false;
        s.SyncConflict.Items.clear();
        if (s.SyncConflict.Open) s.SyncConflict.ErrorMsg = "请先解锁保险箱";
      } else if (velsync::CloudOf(s.syncRemote) && anyIs(errs, velsync::ErrAuthExpired())) {
        stopSyncSSEWatcher(c);
        // An expired login drops the remote but keeps the engine.
        installSyncRemote(c, s.syncEngine, nullptr);
        p.SyncUnlocked = false;
      }
      // A cancelled job reports neither success nor its errors; its loading toast just goes away.
      if (cancelled) {
        if (!toastID.empty()) c.DismissToast(toastID);
      } else if (!errs.empty()) {
        syncFailure(c, toastID, errs);
      } else if (!toastID.empty()) {
        c.FinishToast(toastID, ToastKind::Success, success);
      }
      publishSyncSummary(c);
      if (s.syncRefreshNeeded) {
        // Cleared before the call, because RefreshSyncStateAsync sets it again if it finds the
        // gate taken.
        s.syncRefreshNeeded = false;
        RefreshSyncStateAsync(c);
      }
      // The refresh above may have taken the gate. The callback then stays held until that job
      // completes and reaches this point.
      if (s.heldCallback && syncCanStart(c)) {
        auto [state, code] = std::move(*s.heldCallback);
        // Emptied before the call, so a callback stored anew during it is not erased.
        s.heldCallback.reset();
        takeBrowserCallback(c, std::move(state), std::move(code));
      }
      if (canAutoSync(c)) {
        startSyncSSEWatcher(c);
        runQueuedAutoSync(c);
      } else {
        stopSyncSSEWatcher(c);
      }
    });
  };
  // The completion will never run for a refused task, so everything set above is undone here;
  // otherwise the gate would stay shut.
  if (!c.Tasks.Go(std::move(task))) {
    jobCancel();
    s.syncJobCancel = nullptr;
    p.BusyAuth = p.BusyUnlock = p.Syncing = false;
    if (!toastID.empty()) c.DismissToast(toastID);
    publishSyncSummary(c);
    return false;
  }
  return true;
}

// The page and the toast show the same text, already passed through the privacy mask. Callers
// without a toast pass an empty toastID. needsDetach is set by a changed target alone and reset
// when the next job starts.
void syncFailure(Controller& c, const std::string& toastID, const syncErrors& errs) {
  auto& p = syncSide(c).SyncSettings;
  const std::string text = syncDisplayText(syncActionError(errs), c.PrivacyMask);
  p.StatusText = text;
  p.StatusIsError = true;
  p.needsDetach = anyIs(errs, velsync::ErrTargetChanged());
  c.FinishToast(toastID, ToastKind::Error, text);
  publishSyncSummary(c);
}

void syncFailure(Controller& c, const std::string& toastID, const core::Error& err) {
  syncFailure(c, toastID, syncErrors{err});
}

// A busy gate or a generated recovery key still held by the page refuses silently; the other
// refusals are reported through syncFailure. Only the remote is required, since runEngineAction
// can build a missing engine.
bool requireSyncEngine(Controller& c) {
  auto& s = syncSide(c);
  if (!syncCanStart(c) || !s.SyncSettings.GeneratedRecoveryKey.empty()) return false;
  if (vaultLocked(c)) {
    syncFailure(c, "", vault::ErrVaultLocked());
    return false;
  }
  if (s.syncRemote) return true;
  if (s.syncCfg.Backend == velsync::BackendOff || s.syncCfg.Backend.empty())
    syncFailure(c, "", velsync::ErrSyncDisabled());
  else
    syncFailure(c, "", core::Error("sync: 请先登录或保存同步后端配置"));
  return false;
}

bool runEngineAction(Controller& c, syncJobKind kind, std::string loading, std::string success, bool reloadCatalog,
                     bool inspectWithRemote,
                     std::function<core::Status(const core::Context&, velsync::Engine&)> work) {
  if (!requireSyncEngine(c)) return false;
  auto& s = syncSide(c);
  // Engine, remote and configuration are copied before the job starts, so it works on one
  // consistent set even if the side's own are replaced meanwhile.
  auto engine = s.syncEngine;
  auto remote = s.syncRemote;
  auto cfg = s.syncCfg;
  const auto revBefore = s.SyncSettings.ServerRev;
  if (!engine) engine = newSyncEngine(c, cfg, remote);
  std::weak_ptr<Controller> weak = c.weak_from_this();
  return runSyncJob(
      c, kind, std::move(loading), std::move(success), false,
      [weak, kind, engine, remote, cfg, revBefore, reloadCatalog, inspectWithRemote,
       work = std::move(work)](const core::Context& ctx) -> std::pair<syncApply, syncErrors> {
        auto self = weak.lock();
        if (!self) return {};
        syncErrors errs;
        std::optional<core::Error> actionErr;
        if (auto st = work(ctx, *engine); !st) actionErr = st.error();
        // The remote is also consulted when the action failed because sync was locked or the
        // remote was not found, even if the caller did not ask for it.
        const bool askRemote = inspectWithRemote || (actionErr && (actionErr->Is(velsync::ErrSyncLocked()) ||
                                                                   actionErr->Is(velsync::ErrRemoteNotFound())));
        if (actionErr) errs.push_back(*actionErr);
        // The inspection runs after a failed action too, and adds its own errors to the same list.
        auto report = inspectSync(*self, ctx, *engine, askRemote ? remote : nullptr, cfg, errs);
        // A Sync job reloads the catalog only if the revision moved: 41 before and 41 after skips
        // it, 41 to 42 reloads. The other kinds reload whenever the caller asks.
        const bool reload = reloadCatalog && (kind != syncJobKind::Sync ||
                                              (report.hasState && report.state.ServerRev != revBefore));
        std::optional<workspaceCatalog> cat;
        if (reload) {
          std::optional<core::Error> catErr;
          auto read = self->readWorkspaceCatalog(ctx, &catErr);
          // A failed read leaves `cat` empty, so the catalog on screen stays as it was.
          if (catErr)
            errs.push_back(*catErr);
          else
            cat = std::move(read);
        }
        auto apply = [weak, report = std::move(report), actionErr, kind, cat = std::move(cat)]() mutable {
          auto self = weak.lock();
          if (!self) return;
          applySyncReport(*self, report);
          auto& s = syncSide(*self);
          // Comes after applySyncReport so that the lock error has the last word over the report.
          if (actionErr && actionErr->Is(velsync::ErrSyncLocked())) s.SyncSettings.SyncUnlocked = false;
          // The failure is put into the conflict dialog as well, beside the page status and toast
          // set by syncFailure.
          if (kind == syncJobKind::Conflict && actionErr) s.SyncConflict.ErrorMsg = syncActionError(*actionErr);
          if (cat) self->applyWorkspaceCatalog(std::move(*cat));
          publishSyncSummary(*self);
        };
        return {std::move(apply), std::move(errs)};
      });
}

void syncNow(Controller& c, bool silent) {
  auto& s = syncSide(c);
  if (!s.SyncSettings.SyncUnlocked) {
    // A silent sync on a locked page does nothing at all, while an explicit one opens the settings
    // page.
    if (silent) return;
    openSyncPage(c);
    // requireSyncEngine reports its own refusals, so the lock message is added only when it found
    // nothing else wrong.
    if (requireSyncEngine(c)) syncFailure(c, "", velsync::ErrSyncLocked());
    return;
  }
  // Empty texts suppress the loading and success toasts; a failure is still reported.
  runEngineAction(c, syncJobKind::Sync, silent ? "" : "正在同步…", silent ? "" : "同步完成", true, false,
                  [](const core::Context& ctx, velsync::Engine& e) { return e.SyncOnce(ctx); });
}

void SyncNowAsync(Controller& c) { syncNow(c, false); }

void UnlockSyncPassphraseAsync(Controller& c, std::string passphrase) {
  auto& p = syncSide(c).SyncSettings;
  // The input is wiped before it is cleared, as clear() alone leaves the characters in the buffer.
  // This happens even if the action is then refused, so the passphrase must be typed again.
  core::Wipe(p.PassphraseInput);
  p.PassphraseInput.clear();
  p.secretEdit++;
  // The secret must be built before the parameter is wiped. It is shared because std::function
  // needs a copyable closure, and copying the pointer makes no further copy of the passphrase.
  auto secret = std::make_shared<core::SecretBytes>(passphrase);
  core::Wipe(passphrase);
  runEngineAction(c, syncJobKind::Unlock, "正在解锁同步…", "同步已解锁", false, true,
                  [secret](const core::Context& ctx, velsync::Engine& e) {
                    return e.UnlockWithPassphrase(ctx, secret->view());
                  });
}

// The recovery key gets the same treatment: page input and parameter are wiped, and the shared
// secret lives as long as the job's closure.
void UnlockSyncRecoveryAsync(Controller& c, std::string recoveryKey) {
  auto& p = syncSide(c).SyncSettings;
  core::Wipe(p.RecoveryInput);
  p.RecoveryInput.clear();
  p.secretEdit++;
  auto secret = std::make_shared<core::SecretBytes>(recoveryKey);
  core::Wipe(recoveryKey);
  runEngineAction(c, syncJobKind::Unlock, "正在验证恢复密钥…", "同步已解锁", false, true,
                  [secret](const core::Context& ctx, velsync::Engine& e) {
                    return e.UnlockWithRecoveryKey(ctx, secret->view());
                  });
}

void CreateSyncSnapshotAsync(Controller& c) {
  // Built before the job starts, so the label carries the time of the request.
  const std::string label = "工作区 · " + syncDate(velsync::Time::Now().UnixMillis());
  runEngineAction(c, syncJobKind::Plain, "正在创建加密快照…", "已创建加密快照", false, true,
                  [label](const core::Context& ctx, velsync::Engine& e) -> core::Status {
                    auto m = e.CreateSnapshot(ctx, label);
                    if (!m) return core::Fail(m.error());
                    return core::Ok();
                  });
}

PendingCloseGuardDialog restoreSnapshotConfirmation(std::function<void()> onConfirm) {
  // Sync refuses any record older than what this device has applied; the
  // detail says that this is the one way back on purpose.
  return PendingCloseGuardDialog{"恢复快照？", "快照中的记录将写回此设备。快照创建之后新增的记录会保留。",
                                 "恢复快照", std::move(onConfirm),
                                 "同步会拒绝远端送回的旧版本记录；恢复快照是有意回到旧版本的唯一方式，"
                                 "写回的记录将作为新版本同步到其他设备。"};
}

// Only stores the confirmation. The restore checks the gate again on confirming, since another job
// may have started while the dialog was open.
void requestRestoreSyncSnapshot(Controller& c, const std::string& snapshotID) {
  if (snapshotID.empty() || !syncCanStart(c)) return;
  std::weak_ptr<Controller> weak = c.weak_from_this();
  c.PendingCloseGuard = restoreSnapshotConfirmation([weak, snapshotID] {
    if (auto self = weak.lock()) RestoreSyncSnapshotAsync(*self, snapshotID);
  });
}

void RestoreSyncSnapshotAsync(Controller& c, const std::string& snapshotID) {
  // The catalog is reloaded because the restore writes records back to this device.
  runEngineAction(c, syncJobKind::Plain, "正在恢复加密快照…", "已恢复快照", true, false,
                  [snapshotID](const core::Context& ctx, velsync::Engine& e) {
                    return e.RestoreSnapshot(ctx, snapshotID);
                  });
}

void RevokeSyncDeviceAsync(Controller& c, const std::string& deviceID) {
  auto cloud = velsync::CloudOf(syncSide(c).syncRemote);
  // The session's own device can't be revoked here; that case, an empty ID and a backend without a
  // cloud provider all return without a message.
  if (!cloud || deviceID.empty() || deviceID == cloud->Session().DeviceID) return;
  runEngineAction(c, syncJobKind::Plain, "正在撤销设备授权…", "已撤销设备授权", false, true,
                  [cloud, deviceID](const core::Context& ctx, velsync::Engine&) {
                    return cloud->RevokeDevice(ctx, deviceID);
                  });
}

void ResolveSyncConflictAsync(Controller& c, const std::string& conflictID, velsync::ConflictResolution choice) {
  if (conflictID.empty()) return;
  if (!runEngineAction(c, syncJobKind::Conflict, "正在处理同步冲突…", "已处理同步冲突", true, false,
                       [conflictID, choice](const core::Context& ctx, velsync::Engine& e) {
                         return e.ResolveConflict(ctx, conflictID, choice);
                       }))
    return;
  auto& k = syncSide(c).SyncConflict;
  // Set only after the job has started, so a refusal leaves the decisions enabled. The completion
  // in runSyncJob clears it.
  k.BusyID = conflictID;
  k.ErrorMsg.clear();
}

void RefreshSyncStateAsync(Controller& c) {
  auto& s = syncSide(c);
  if (s.syncCfg.Backend == velsync::BackendOff || s.syncCfg.Backend.empty() || vaultLocked(c)) return;
  if (!syncCanStart(c)) {
    // Requests made while the gate is shut fold into this one flag, and the completion of the
    // running job starts a single refresh.
    s.syncRefreshNeeded = true;
    return;
  }
  std::weak_ptr<Controller> weak = c.weak_from_this();
  // Runs without toasts and stops the watcher first, because the job replaces the remote; the
  // completion starts it again if canAutoSync allows.
  runSyncJob(c, syncJobKind::Plain, "", "", true,
             [weak, cfg = s.syncCfg](const core::Context& ctx) -> std::pair<syncApply, syncErrors> {
               auto self = weak.lock();
               if (!self) return {};
               syncErrors errs;
               // Stays null if the provider can't be built for a reason other than a locked vault.
               // The error is recorded, and the steps below go on with the null remote.
               std::shared_ptr<velsync::RemoteProvider> remote;
               if (auto r = newSyncRemote(*self, ctx, cfg); r)
                 remote = *r;
               else if (r.error().Is(vault::ErrVaultLocked()))
                 return {nullptr, {r.error()}};  // locked since the refresh began: nothing to inspect
               else
                 errs.push_back(r.error());
               // A destination whose mark an older probe made is proved again
               // once, and the new mark kept, so later providers trust it.
               velsync::SyncConfig next = cfg;
               bool reprobed = false;
               if (auto probed = probeSyncTarget(ctx, next, remote); !probed) {
                 errs.push_back(probed.error());
               } else if (*probed) {
                 // The new configuration is saved first; only a successful save sets `reprobed`,
                 // which lets the apply step put it into use.
                 if (auto st = self->Store->SetPreference(ctx, storage::PrefSyncConfig, velsync::EncodeJSON(next)); st)
                   reprobed = true;
                 else
                   errs.push_back(st.error());
               }
               auto engine = newSyncEngine(*self, cfg, remote);
               auto report = inspectSync(*self, ctx, *engine, remote, cfg, errs);
               return {[weak, engine, remote, reprobed, next, report = std::move(report)] {
                         if (auto self = weak.lock()) {
                           if (reprobed) applySyncConfig(*self, next);
                           installSyncRemote(*self, engine, remote);
                           applySyncReport(*self, report);
                         }
                       },
                       std::move(errs)};
             });
}

// Lighter than RefreshSyncStateAsync: it inspects through the installed engine and remote, builds
// no provider, probes nothing and leaves the watcher running.
void refreshSyncInventory(Controller& c) {
  auto& s = syncSide(c);
  if (!s.syncEngine || !s.syncRemote) return;
  std::weak_ptr<Controller> weak = c.weak_from_this();
  runSyncJob(c, syncJobKind::Plain, "", "", false,
             [weak, engine = s.syncEngine, remote = s.syncRemote,
              cfg = s.syncCfg](const core::Context& ctx) -> std::pair<syncApply, syncErrors> {
               auto self = weak.lock();
               if (!self) return {};
               syncErrors errs;
               auto report = inspectSync(*self, ctx, *engine, remote, cfg, errs);
               return {[weak, report = std::move(report)] {
                         if (auto self = weak.lock()) applySyncReport(*self, report);
                       },
                       std::move(errs)};
             });
}

void syncVaultLocked(Controller& c) {
  auto& s = syncSide(c);
  s.pendingPKCE.wipe();
  s.heldCallback.reset();
  stopSyncSSEWatcher(c);
  // Only requests cancellation. syncJobCancel stays set until the job's completion frees the gate,
  // so no new job overlaps the one still ending.
  if (s.syncJobCancel) s.syncJobCancel();
  // The completion of a cancelled job repeats this cleanup if the vault is still locked, which
  // covers a remote installed late by its apply step.
  installSyncRemote(c, nullptr, nullptr);
  s.SyncSettings.SyncUnlocked = false;
  s.SyncConflict.Items.clear();
  if (s.SyncConflict.Open) s.SyncConflict.ErrorMsg = "请先解锁保险箱";
  publishSyncSummary(c);
}

void OpenSyncConflictsModal(Controller& c) {
  auto& s = syncSide(c);
  auto& k = s.SyncConflict;
  const auto& p = s.SyncSettings;
  c.ShowTransfers = false;
  k.Open = true;
  // With a decision in progress the dialog just reopens, keeping the message and the busy item.
  if (!k.BusyID.empty()) return;
  k.ErrorMsg.clear();
  // An explanation is needed only when conflicts are counted but sync is locked. The first
  // obstacle wins, in the order vault, backend, sign-in, sync unlock.
  if (p.ConflictCount <= 0 || p.SyncUnlocked) return;
  // Narrower than vaultLocked: with no vault, or with an empty Mode, the later messages are tried
  // instead.
  if (c.Vault && c.VaultCfg.Mode != "" && c.Vault->IsLocked())
    k.ErrorMsg = "请先解锁保险箱";
  else if (p.Backend == velsync::BackendOff)
    k.ErrorMsg = "请先启用原同步后端";
  else if (p.Backend == velsync::BackendDodiRuvaz && !p.SignedIn)
    k.ErrorMsg = "请先登录 DodiRuvaz";
  else
    k.ErrorMsg = "请在云端同步设置中解锁";
}

void OpenSyncSettingsPage(Controller& c) { openSyncPage(c); }

}  // namespace workspace
