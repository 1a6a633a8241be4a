// The transfer queue: one item and one background worker per upload or
// download, with pause (a cancel the worker reads as a pause), cancel,
// resume, retry and the name-conflict questions of single files.
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>

#include "internal/core/id.h"
#include "internal/ui/files/files.h"
#include "internal/ui/session/dial_worker.h"

namespace workspace {

namespace {

using Clock = std::chrono::steady_clock;

std::string baseName(const std::string& p) {
  std::string s = p;
  while (s.size() > 1 && s.back() == '/') s.pop_back();
  auto slash = s.rfind('/');
  return slash == std::string::npos ? s : s.substr(slash + 1);
}

// What a worker needs of its Controller: posting to the UI thread and the
// transfer list. It never keeps the Controller alive.
struct xfEnv {
  std::weak_ptr<Controller> weak;
  std::shared_ptr<TransferQueue> q;

  void post(std::function<void()> fn) const {
    if (auto c = weak.lock(); c && !c->Closed()) c->PostUI(std::move(fn));
  }
  // Runs `fn` with the Controller on the UI thread.
  void onUI(std::function<void(Controller&)> fn) const {
    auto w = weak;
    post([w, fn = std::move(fn)] {
      if (auto c = w.lock(); c && !c->Closed()) fn(*c);
    });
  }
  void redraw() const {
    post([] {});
  }
};

// The item update under the lock; true when a redraw is wanted.
bool applyUpdate(TransferQueue& q, const std::string& id, TransferUpdate u) {
  std::lock_guard l(q.Mu);
  auto it = std::find_if(q.Items.begin(), q.Items.end(), [&](const TransferItem& t) { return t.ID == id; });
  if (it == q.Items.end()) return false;
  const auto now = Clock::now();
  bool redraw = u.status != it->Status || u.status != TransferStatus::Running ||
                now - q.ProgressDraw >= std::chrono::milliseconds(100);
  if (redraw) q.ProgressDraw = now;
  if (u.doneBytes > 0 || u.status == TransferStatus::Done) it->DoneBytes = u.doneBytes;
  if (u.totalBytes > 0) it->TotalBytes = u.totalBytes;
  if (u.totalFiles > 0) it->TotalFiles = u.totalFiles;
  if (u.doneFiles >= 0) it->DoneFiles = u.doneFiles;
  it->CurrentFile = std::move(u.currentFile);
  it->SpeedBps = u.speed;
  it->Status = u.status;
  it->ErrorMsg = std::move(u.message);
  it->Paused = false;
  if (u.resumed) it->Resumed = true;
  return redraw;
}

void update(const xfEnv& env, const std::string& id, TransferUpdate u) {
  if (applyUpdate(*env.q, id, std::move(u))) env.redraw();
}

// A failed or canceled single file: the item keeps its sizes.
TransferUpdate ended(TransferStatus status, std::string message) {
  return {.status = status, .message = std::move(message)};
}

// A single file's progress: `done` of `total` bytes copied.
TransferUpdate fileProgress(std::int64_t done, std::int64_t total, std::int64_t speed = 0, bool resumed = false) {
  return {.doneBytes = done, .totalBytes = total, .totalFiles = 1, .speed = speed, .resumed = resumed};
}

// A single file counted whole: copied, or skipped over a name conflict.
TransferUpdate wholeFile(TransferStatus status, std::int64_t size, bool resumed, std::string message = {}) {
  return {.status = status,
          .doneBytes = size,
          .totalBytes = size,
          .doneFiles = 1,
          .totalFiles = 1,
          .resumed = resumed,
          .message = std::move(message)};
}

// A report of a folder transfer.
TransferUpdate treeUpdate(const sftp::TreeProgress& tp, TransferStatus status, std::int64_t speed, bool resumed,
                          std::string message = {}) {
  return {.status = status,
          .doneBytes = tp.DoneBytes,
          .totalBytes = tp.TotalBytes,
          .doneFiles = tp.DoneFiles,
          .totalFiles = tp.TotalFiles,
          .speed = speed,
          .resumed = resumed,
          .currentFile = tp.CurrentFile,
          .message = std::move(message)};
}

void markPaused(const xfEnv& env, const std::string& id) {
  {
    std::lock_guard l(env.q->Mu);
    for (auto& t : env.q->Items) {
      if (t.ID != id) continue;
      t.Status = TransferStatus::Paused;
      t.Paused = true;
      t.SpeedBps = 0;
      t.ErrorMsg = "已暂停";
      break;
    }
  }
  env.redraw();
}

void recordPath(TransferQueue& q, const std::string& id, const std::string& local, const std::string& remote) {
  std::lock_guard l(q.Mu);
  for (auto& t : q.Items) {
    if (t.ID != id) continue;
    if (!local.empty()) t.LocalPath = local;
    if (!remote.empty()) t.RemotePath = remote;
    break;
  }
}

bool pauseRequested(TransferControl& ctrl) {
  std::lock_guard l(ctrl.mu);
  return ctrl.pauseRequested;
}

std::function<void()> wakeLock(const xfEnv& env) {
  bool on;
  {
    std::lock_guard l(env.q->Mu);
    on = env.q->KeepAwakeOnTransfer;
  }
  auto c = env.weak.lock();
  if (!on || !c || !c->KeepAwake) return [] {};
  return c->KeepAwake->Acquire();
}

struct releaseOnExit {
  std::function<void()> fn;
  ~releaseOnExit() {
    if (fn) fn();
  }
};

// Asks the name-conflict question of a single file; the answer, or an
// error when the transfer's context ended while it waited.
core::Result<sftp::ConflictAnswer> askConflict(const sftp::ConflictResolver& resolver, const core::Context& ctx,
                                               const sftp::ConflictPrompt& prompt) {
  if (!resolver) return sftp::ConflictAnswer{sftp::kConflictCancel, false};
  return resolver(ctx, prompt);
}

// The source fingerprint of a single transfer: the first start records it,
// a resume compares with it. True when the partial may be continued.
bool sourceUnchanged(TransferControl& ctrl, bool known, std::int64_t size, sftp::TimePoint mtime, bool firstStart) {
  std::lock_guard l(ctrl.mu);
  if (firstStart || !ctrl.sourceKnown) {
    ctrl.sourceKnown = known;
    ctrl.sourceSize = size;
    ctrl.sourceMTime = mtime;
    return true;
  }
  return known && size == ctrl.sourceSize && mtime == ctrl.sourceMTime;
}

sftp::TimePoint localMTime(const struct stat& st) {
  return sftp::TimePoint(std::chrono::duration_cast<sftp::TimePoint::duration>(
      std::chrono::seconds(st.st_mtim.tv_sec) + std::chrono::nanoseconds(st.st_mtim.tv_nsec)));
}

core::Context cleanupContext(core::CancelFunc* cancel) {
  auto [ctx, c] = core::WithTimeout(core::Context::Background(), std::chrono::seconds(15));
  *cancel = c;
  return ctx;
}

struct singleArgs {
  std::string id;
  std::string source;  // local file (upload) or remote file (download)
  std::string target;  // remote file (upload) or local file (download)
  std::int64_t size = 0;
  sftp::TimePoint mtime{};
  bool resume = false;
  bool fallback = false;
  UploadDone done;
};

// What a single transfer knows of a file on one side: whether it could be
// read, and its size and time.
struct fileFacts {
  bool known = false;
  bool dir = false;
  std::int64_t size = 0;
  sftp::TimePoint mtime{};
};

// What a single transfer finds of its source now: the local file of an
// upload, the remote file of a download.
fileFacts sourceFacts(bool up, const core::Context& ctx, sftp::Service& svc, const std::string& source) {
  fileFacts src;
  if (up) {
    struct stat st {};
    if (::stat(source.c_str(), &st) == 0) src = {true, false, std::int64_t(st.st_size), localMTime(st)};
  } else if (auto rs = svc.StatRemote(ctx, source)) {
    src = {true, false, rs->Size(), rs->ModTime()};
  }
  return src;
}

// What a single transfer finds of its target now: missing is fine; an
// upload that may fall back to /tmp goes on where the folder refuses even
// a look. Any other failure to look ends the transfer.
core::Result<fileFacts> targetFacts(bool up, bool fallback, const core::Context& ctx, sftp::Service& svc,
                                    const std::string& target) {
  fileFacts dst;
  if (up) {
    auto rst = svc.StatRemote(ctx, target);
    if (rst) {
      dst = {true, rst->IsDir(), rst->Size(), rst->ModTime()};
    } else if (!rst.error().Is(sftp::ErrNotExist()) && !(fallback && sftp::IsPermissionDeniedError(rst.error()))) {
      return core::Fail(rst.error());
    }
  } else {
    struct stat st {};
    if (::stat(target.c_str(), &st) == 0) {
      dst = {true, S_ISDIR(st.st_mode), std::int64_t(st.st_size), localMTime(st)};
    } else if (errno != ENOENT) {
      return core::Fail(sftp::LocalError("stat", target, errno));
    }
  }
  return dst;
}

// The size of the partial file an earlier copy to `target` left when it
// never ended (the program was killed), when it is shorter than the
// source's `size`; else -1.
std::int64_t lonePartialSize(bool up, const core::Context& ctx, sftp::Service& svc, const std::string& target,
                             std::int64_t size) {
  std::int64_t lonePartial = -1;
  const std::string partial = target + ".velmpart";
  if (up) {
    if (auto ps = svc.StatRemote(ctx, partial); ps && !ps->IsDir()) lonePartial = ps->Size();
  } else {
    struct stat st {};
    if (::lstat(partial.c_str(), &st) == 0 && S_ISREG(st.st_mode)) lonePartial = std::int64_t(st.st_size);
  }
  if (lonePartial <= 0 || lonePartial >= size) lonePartial = -1;
  return lonePartial;
}

// The name question of a single transfer about `suffix` added to its
// target, whose other side has `otherSize` and `otherMTime`.
sftp::ConflictPrompt namePrompt(sftp::TransferDirection dir, const singleArgs& a, const std::string& target,
                                std::string_view suffix, std::int64_t otherSize, sftp::TimePoint otherMTime) {
  const bool up = dir == sftp::TransferDirection::Upload;
  const std::string targetName = target + std::string(suffix);
  sftp::ConflictPrompt p;
  p.Direction = dir;
  p.RelPath = baseName(target) + std::string(suffix);
  p.LocalPath = up ? a.source : targetName;
  p.RemotePath = up ? targetName : a.source;
  p.LocalSize = up ? a.size : otherSize;
  p.RemoteSize = up ? otherSize : a.size;
  p.LocalMTime = up ? a.mtime : otherMTime;
  p.RemoteMTime = up ? otherMTime : a.mtime;
  return p;
}

// Asks a name question and acts on the answer: paused while the question
// was open (asked again on resume), skipped (the row says `skipped`), or a
// rename to a free name, which moves `target`. The answer when the
// transfer goes on.
std::optional<sftp::ConflictAnswer> settleName(const xfEnv& env, const core::Context& ctx, TransferControl& ctrl,
                                               sftp::Service& svc, const sftp::ConflictResolver& resolver,
                                               const sftp::ConflictPrompt& p, const singleArgs& a, std::string& target,
                                               std::string_view skipped) {
  const bool up = p.Direction == sftp::TransferDirection::Upload;
  auto ans = askConflict(resolver, ctx, p);
  if (!ans && pauseRequested(ctrl)) {
    markPaused(env, a.id);
    return std::nullopt;
  }
  if (!ans || ans->Action == sftp::kConflictSkip || ans->Action == sftp::kConflictCancel) {
    update(env, a.id, wholeFile(TransferStatus::Canceled, a.size, false, std::string(skipped)));
    return std::nullopt;
  }
  if (ans->Action == sftp::kConflictRename) {
    auto next = up ? svc.NextAvailableRemotePath(ctx, target) : sftp::NextAvailableLocalPath(target);
    if (!next) {
      update(env, a.id, ended(TransferStatus::Failed, next.error().Message()));
      return std::nullopt;
    }
    target = *next;
    recordPath(*env.q, a.id, up ? "" : target, up ? target : "");
  }
  return *ans;
}

// The copy of a single transfer, with its progress on the row. An upload
// the target folder refused may try once more in /tmp, under a name that
// is free there; then `target` moves there and `usedTmp` is set.
sftp::TransferResult copySingle(const xfEnv& env, const core::Context& ctx, sftp::Service& svc, const singleArgs& a,
                                bool up, bool resume, std::string& target, bool& usedTmp) {
  ProgressGate gate(Clock::now());
  const std::string id = a.id;
  bool resumedCopy = resume;
  auto progress = [&env, &gate, id, &resumedCopy](std::int64_t done, std::int64_t total) {
    std::int64_t speed = 0;
    if (!gate.Accept(done, total, Clock::now(), &speed)) return;
    update(env, id, fileProgress(done, total, speed, resumedCopy));
  };
  auto res = up ? svc.UploadFileOpts(ctx, a.source, target, {resume, true}, progress)
                : svc.DownloadFileOpts(ctx, a.source, target, {resume, true}, progress);
  usedTmp = false;
  if (up && !res && a.fallback && sftp::IsPermissionDeniedError(res.Status.error()) &&
      sftp::RemoteParent(target) != "/tmp" && !ctx.Done()) {
    // The folder refused the file: one more try in /tmp, under a name that
    // is free there.
    std::string tmp = sftp::JoinRemote("/tmp", baseName(a.source));
    if (auto exists = svc.StatRemote(ctx, tmp); exists) {
      auto next = svc.NextAvailableRemotePath(ctx, tmp);
      tmp = next ? *next : std::string();
    }
    if (!tmp.empty()) {
      resumedCopy = false;
      auto second = svc.UploadFileOpts(ctx, a.source, tmp, {false, true}, progress);
      if (second) {
        recordPath(*env.q, a.id, "", tmp);
        target = tmp;
        usedTmp = true;
        res = second;
      }
    }
  }
  return res;
}

// The end of a single transfer on its row and in a toast: done (the pane
// of the target side read again), paused, cancelled (no partial file left
// behind) or failed.
void finishSingle(const xfEnv& env, const core::Context& ctx, TransferControl& ctrl, const SessionTabPtr& tab,
                  sftp::Service& svc, const singleArgs& a, bool up, const sftp::TransferResult& res,
                  const std::string& target, bool usedTmp) {
  const std::string name = baseName(up ? a.source : target);
  if (res) {
    update(env, a.id, wholeFile(TransferStatus::Done, a.size, res.Resumed));
    env.onUI([tab, name, target, usedTmp, up, done = a.done](Controller& c) {
      if (up) {
        readSFTPDirectory(c, tab, tab->RemoteCWD, !tab->IsLocal, false);
        c.PushToast(ToastKind::Success, "上传完成：" + name);
        if (done) done(target, usedTmp);
      } else {
        readSFTPDirectory(c, tab, tab->LocalCWD, false, false);
        c.PushToast(ToastKind::Success, "下载完成：" + name);
      }
    });
    return;
  }
  if (pauseRequested(ctrl)) {
    markPaused(env, a.id);
    return;
  }
  if (ctx.Done()) {
    // A cancel leaves no partial file behind.
    if (up) {
      core::CancelFunc cancel;
      auto cctx = cleanupContext(&cancel);
      (void)svc.RemoveRemote(cctx, target + ".velmpart");
      cancel();
    } else {
      ::unlink((target + ".velmpart").c_str());
    }
    update(env, a.id, ended(TransferStatus::Canceled, "已取消"));
    return;
  }
  update(env, a.id, ended(TransferStatus::Failed, res.Status.error().Message()));
  env.onUI([name, up](Controller& c) { c.PushToast(ToastKind::Error, (up ? "上传失败: " : "下载失败: ") + name); });
}

// A single file's transfer in either direction: the source is the local
// file of an upload or the remote file of a download, the target the other.
void execSingle(const xfEnv& env, const core::Context& ctx, const std::shared_ptr<TransferControl>& ctrl,
                const SessionTabPtr& tab, const std::shared_ptr<sftp::Service>& svc,
                const sftp::ConflictResolver& resolver, singleArgs a, sftp::TransferDirection dir) {
  const bool up = dir == sftp::TransferDirection::Upload;
  releaseOnExit wake{wakeLock(env)};
  const bool firstStart = !a.resume;
  // The source now; a resume continues the partial file only when the
  // source still has the size and time of the first start.
  const fileFacts src = sourceFacts(up, ctx, *svc, a.source);
  if (src.known) {
    a.size = src.size;
    a.mtime = src.mtime;
  }
  if (!sourceUnchanged(*ctrl, src.known, src.size, src.mtime, firstStart)) a.resume = false;
  if (src.known) update(env, a.id, fileProgress(0, a.size));
  std::string target = a.target;
  bool resume = a.resume;

  auto dst = targetFacts(up, a.fallback, ctx, *svc, target);
  if (!dst) {
    update(env, a.id, ended(TransferStatus::Failed, dst.error().Message()));
    return;
  }
  if (dst->known && dst->dir) {
    update(env, a.id, ended(TransferStatus::Failed, "目标已是文件夹"));
    return;
  }
  // No target, but the partial file of an earlier copy that never ended:
  // it is offered for resume, as a taken name is, before a fresh start
  // would replace it. The copy itself continues it only after checking its
  // bytes.
  std::int64_t lonePartial = -1;
  if (!dst->known && firstStart && src.known && a.size > 0)
    lonePartial = lonePartialSize(up, ctx, *svc, target, a.size);
  if (lonePartial > 0) {
    const auto p = namePrompt(dir, a, target, ".velmpart", lonePartial, a.mtime);
    auto ans = settleName(env, ctx, *ctrl, *svc, resolver, p, a, target, "已跳过未完成的传输");
    if (!ans) return;
    resume = ans->Action == sftp::kConflictResume;
  }
  if (dst->known) {
    const auto p = namePrompt(dir, a, target, "", dst->size, dst->mtime);
    auto ans = settleName(env, ctx, *ctrl, *svc, resolver, p, a, target, "已跳过同名文件");
    if (!ans) return;
    if (ans->Action == sftp::kConflictResume) {
      // Resuming continues the partial only while the source is the one
      // the partial was copied from.
      resume = firstStart || a.resume;
    } else {
      resume = false;
    }
  }

  bool usedTmp = false;
  const auto res = copySingle(env, ctx, *svc, a, up, resume, target, usedTmp);
  finishSingle(env, ctx, *ctrl, tab, *svc, a, up, res, target, usedTmp);
}

struct treeArgs {
  std::string id;
  bool upload = true;
  std::string local, remote;
  std::string name;  // for the toast
  bool retried = false;
  TreeDone done;
};

void execTree(const xfEnv& env, const core::Context& ctx, const std::shared_ptr<TransferControl>& ctrl,
              const SessionTabPtr& tab, const std::shared_ptr<sftp::Service>& svc,
              const sftp::ConflictResolver& resolver, const treeArgs& a) {
  releaseOnExit wake{wakeLock(env)};
  ProgressGate gate(Clock::now());
  const std::string id = a.id;
  const bool retried = a.retried;
  auto progress = [&env, &gate, id, retried](const sftp::TreeProgress& tp) {
    std::int64_t speed = 0;
    if (retried) {
      // A retried folder writes every report and shows no speed.
      update(env, id, treeUpdate(tp, TransferStatus::Running, 0, true));
      return;
    }
    if (!gate.Accept(tp.DoneBytes, tp.TotalBytes, Clock::now(), &speed)) return;
    update(env, id, treeUpdate(tp, TransferStatus::Running, speed, tp.ResumedAny));
  };
  const sftp::TransferOptions opts{true, true};
  auto res = a.upload ? svc->UploadTree(ctx, a.local, a.remote, opts, resolver, progress)
                      : svc->DownloadTree(ctx, a.remote, a.local, opts, resolver, progress);
  const auto& tp = res.Progress;
  if (!res) {
    if (pauseRequested(*ctrl)) {
      update(env, id, treeUpdate(tp, TransferStatus::Running, 0, tp.ResumedAny));
      markPaused(env, id);
      return;
    }
    // A cancel, or the conflict dialog's "cancel" answer for the whole folder.
    if (ctx.Done() || res.Status.error().Is(core::ErrCanceled())) {
      update(env, id, treeUpdate(tp, TransferStatus::Canceled, 0, tp.ResumedAny, "已取消"));
      return;
    }
    update(env, id, treeUpdate(tp, TransferStatus::Failed, 0, tp.ResumedAny, res.Status.error().Message()));
    return;
  }
  std::string note;
  if (a.upload && !a.retried && tp.SkippedSymlinks > 0) {
    char buf[64];
    std::snprintf(buf, sizeof buf, "跳过 %d 个循环软链", tp.SkippedSymlinks);
    note = buf;
  }
  update(env, id,
         {.status = TransferStatus::Done,
          .doneBytes = tp.TotalBytes,
          .totalBytes = tp.TotalBytes,
          .doneFiles = tp.TotalFiles,
          .totalFiles = tp.TotalFiles,
          .resumed = tp.ResumedAny,
          .message = note});
  const bool upload = a.upload;
  const std::string name = a.name, remote = a.remote;
  env.onUI([tab, upload, retried, name, remote, done = a.done](Controller& c) {
    if (upload) {
      readSFTPDirectory(c, tab, tab->RemoteCWD, !tab->IsLocal, false);
    } else {
      readSFTPDirectory(c, tab, tab->LocalCWD, false, false);
    }
    if (retried) return;
    c.PushToast(ToastKind::Success, (upload ? "文件夹上传完成：" : "文件夹下载完成：") + name);
    if (upload && done) done(remote);
  });
}

// Registration: the item goes to the front of the list with a new control.
std::pair<core::Context, std::shared_ptr<TransferControl>> registerTransferItem(Controller& c, TransferItem item,
                                                                                const SessionTabPtr& tab) {
  auto [ctx, cancel] = core::WithCancel(c.ClosedSignal());
  auto ctrl = std::make_shared<TransferControl>();
  ctrl->cancel = cancel;
  ctrl->tab = tab;
  {
    std::lock_guard l(c.Transfers->Mu);
    // The workers read the keep-awake preference as it was at their start.
    c.Transfers->KeepAwakeOnTransfer = c.Prefs.KeepAwakeOnTransfer;
    const std::string id = item.ID;
    c.Transfers->Items.insert(c.Transfers->Items.begin(), std::move(item));
    c.Transfers->Ctrl[id] = ctrl;
  }
  std::weak_ptr<Controller> weak = c.weak_from_this();
  c.PostUI([weak] {
    if (auto self = weak.lock()) self->ShowTransfers = true;
  });
  return {ctx, ctrl};
}

bool canTransfer(const SessionTabPtr& tab) { return tab && !tab->IsLocal && tabService(*tab); }

TransferItem newItem(const SessionTab& tab, const char* prefix, TransferDirection direction, bool dir) {
  TransferItem it;
  it.ID = core::NewID(prefix);
  it.SessionID = tab.ID;
  it.HostName = tab.Title;
  it.Direction = direction;
  it.IsDir = dir;
  it.Status = TransferStatus::Running;
  it.TotalFiles = dir ? 0 : 1;
  return it;
}

xfEnv envOf(Controller& c) { return xfEnv{c.weak_from_this(), c.Transfers}; }

}  // namespace

bool ProgressGate::Accept(std::int64_t done, std::int64_t total, Clock::time_point now, std::int64_t* speed) {
  if (!base_) base_ = done;
  if (last_ && now - *last_ < std::chrono::milliseconds(160) && done < total) return false;
  last_ = now;
  const double secs = std::max(std::chrono::duration<double>(now - start_).count(), 0.05);
  *speed = std::int64_t(double(std::max<std::int64_t>(done - *base_, 0)) / secs);
  return true;
}

void updateTransferFull(Controller& c, const std::string& id, TransferUpdate u) { update(envOf(c), id, std::move(u)); }

void updateTransferPaused(Controller& c, const std::string& id) { markPaused(envOf(c), id); }

void recordTransferPath(Controller& c, const std::string& id, const std::string& local, const std::string& remote) {
  recordPath(*c.Transfers, id, local, remote);
}

std::function<void()> acquireTransferWakeLock(Controller& c) { return wakeLock(envOf(c)); }

void setKeepAwakeOnTransfer(Controller& c, bool on) {
  {
    std::lock_guard l(c.Transfers->Mu);
    c.Transfers->KeepAwakeOnTransfer = on;
    c.Prefs.KeepAwakeOnTransfer = on;
  }
  if (!c.Closed()) c.SavePrefsAsync();
}

std::vector<TransferItem> transferSnapshot(Controller& c) {
  std::lock_guard l(c.Transfers->Mu);
  return c.Transfers->Items;
}

void StartUploadFileToTab(Controller& c, const SessionTabPtr& tab, const std::string& localFile,
                          const std::string& remoteDir, bool fallback, UploadDone done) {
  if (!canTransfer(tab)) return;
  TransferItem it = newItem(*tab, "xf", TransferDirection::Upload, false);
  it.Name = baseName(localFile);
  it.LocalPath = localFile;
  it.RemotePath = sftp::JoinRemote(remoteDir, baseName(localFile));
  singleArgs a{it.ID, it.LocalPath, it.RemotePath, 0, {}, false, fallback, std::move(done)};
  auto [ctx, ctrl] = registerTransferItem(c, std::move(it), tab);
  auto svc = tabService(*tab);
  auto resolver = transferConflictResolver(c, tab);
  xfEnv env = envOf(c);
  c.Tasks.Go([env, ctx, ctrl, tab, svc, resolver, a = std::move(a)](const core::Context&) mutable {
    execSingle(env, ctx, ctrl, tab, svc, resolver, std::move(a), sftp::TransferDirection::Upload);
  });
}

void StartUploadTreeToTab(Controller& c, const SessionTabPtr& tab, const std::string& localDir,
                          const std::string& remoteDir, TreeDone done) {
  if (!canTransfer(tab)) return;
  TransferItem it = newItem(*tab, "xftree", TransferDirection::Upload, true);
  it.Name = baseName(localDir);
  it.LocalPath = localDir;
  it.RemotePath = remoteDir;
  treeArgs a{it.ID, true, localDir, remoteDir, baseName(localDir), false, std::move(done)};
  auto [ctx, ctrl] = registerTransferItem(c, std::move(it), tab);
  auto svc = tabService(*tab);
  auto resolver = transferConflictResolver(c, tab);
  xfEnv env = envOf(c);
  c.Tasks.Go([env, ctx, ctrl, tab, svc, resolver, a = std::move(a)](const core::Context&) {
    execTree(env, ctx, ctrl, tab, svc, resolver, a);
  });
}

void DownloadRemoteFileFromTab(Controller& c, const SessionTabPtr& tab, const std::string& localPath,
                               const sftp::FileEntry& entry) {
  if (!canTransfer(tab)) return;
  if (entry.IsDir) {
    StartDownloadTreeFromTab(c, tab, localPath, entry);
    return;
  }
  TransferItem it = newItem(*tab, "xf", TransferDirection::Download, false);
  it.Name = entry.Name;
  it.LocalPath = localPath;
  it.RemotePath = entry.FullPath;
  it.TotalBytes = entry.SizeBytes;
  singleArgs a{it.ID, entry.FullPath, localPath, entry.SizeBytes, entry.ModTime, false, false, nullptr};
  auto [ctx, ctrl] = registerTransferItem(c, std::move(it), tab);
  auto svc = tabService(*tab);
  auto resolver = transferConflictResolver(c, tab);
  xfEnv env = envOf(c);
  c.Tasks.Go([env, ctx, ctrl, tab, svc, resolver, a = std::move(a)](const core::Context&) mutable {
    execSingle(env, ctx, ctrl, tab, svc, resolver, std::move(a), sftp::TransferDirection::Download);
  });
}

void StartDownloadTreeFromTab(Controller& c, const SessionTabPtr& tab, const std::string& localDir,
                              const sftp::FileEntry& entry) {
  if (!canTransfer(tab)) return;
  TransferItem it = newItem(*tab, "xftree", TransferDirection::Download, true);
  it.Name = entry.Name;
  it.LocalPath = localDir;
  it.RemotePath = entry.FullPath;
  treeArgs a{it.ID, false, localDir, entry.FullPath, entry.Name, false, nullptr};
  auto [ctx, ctrl] = registerTransferItem(c, std::move(it), tab);
  auto svc = tabService(*tab);
  auto resolver = transferConflictResolver(c, tab);
  xfEnv env = envOf(c);
  c.Tasks.Go([env, ctx, ctrl, tab, svc, resolver, a = std::move(a)](const core::Context&) {
    execTree(env, ctx, ctrl, tab, svc, resolver, a);
  });
}

void PauseTransfer(Controller& c, const std::string& id) {
  std::shared_ptr<TransferControl> ctrl;
  {
    std::lock_guard l(c.Transfers->Mu);
    auto it = c.Transfers->Ctrl.find(id);
    if (it == c.Transfers->Ctrl.end()) return;
    ctrl = it->second;
  }
  core::CancelFunc cancel;
  {
    std::lock_guard l(ctrl->mu);
    ctrl->pauseRequested = true;
    cancel = ctrl->cancel;
  }
  if (cancel) cancel();
}

void CancelTransfer(Controller& c, const std::string& id) {
  std::shared_ptr<TransferControl> ctrl;
  std::optional<TransferItem> pausedSingle;
  {
    std::lock_guard l(c.Transfers->Mu);
    auto it = c.Transfers->Ctrl.find(id);
    if (it == c.Transfers->Ctrl.end()) return;
    ctrl = it->second;
    for (auto& t : c.Transfers->Items) {
      if (t.ID != id || t.Status != TransferStatus::Paused) continue;
      if (!t.IsDir) pausedSingle = t;
      t.Status = TransferStatus::Canceled;
      t.Paused = false;
      t.ErrorMsg = "已取消";
    }
  }
  core::CancelFunc cancel;
  {
    std::lock_guard l(ctrl->mu);
    ctrl->pauseRequested = false;
    cancel = ctrl->cancel;
  }
  if (cancel) cancel();
  if (!pausedSingle) return;
  // A paused single file has no worker left: its partial file goes in the
  // background.
  c.PostUI([] {});
  if (pausedSingle->Direction == TransferDirection::Download) {
    const std::string part = pausedSingle->LocalPath + ".velmpart";
    c.Tasks.Go([part](const core::Context&) { ::unlink(part.c_str()); });
    return;
  }
  auto svc = ctrl->tab ? tabService(*ctrl->tab) : nullptr;
  if (!svc) return;
  const std::string part = pausedSingle->RemotePath + ".velmpart";
  c.Tasks.Go([svc, part](const core::Context&) {
    core::CancelFunc cancel;
    auto ctx = cleanupContext(&cancel);
    (void)svc->RemoveRemote(ctx, part);
    cancel();
  });
}

void ResumeOrRetryTransfer(Controller& c, const std::string& id) {
  std::optional<TransferItem> item;
  std::shared_ptr<TransferControl> old;
  {
    std::lock_guard l(c.Transfers->Mu);
    for (const auto& t : c.Transfers->Items) {
      if (t.ID == id) {
        item = t;
        break;
      }
    }
    if (auto it = c.Transfers->Ctrl.find(id); it != c.Transfers->Ctrl.end()) old = it->second;
  }
  if (!item || (item->Status != TransferStatus::Paused && item->Status != TransferStatus::Failed) || !old) return;
  SessionTabPtr tab = old->tab;
  auto svc = tab ? tabService(*tab) : nullptr;
  if (!svc) return;
  auto [ctx, cancel] = core::WithCancel(c.ClosedSignal());
  auto ctrl = std::make_shared<TransferControl>();
  ctrl->cancel = cancel;
  ctrl->tab = tab;
  {
    std::lock_guard l(old->mu);
    ctrl->sourceKnown = old->sourceKnown;
    ctrl->sourceSize = old->sourceSize;
    ctrl->sourceMTime = old->sourceMTime;
  }
  {
    std::lock_guard l(c.Transfers->Mu);
    c.Transfers->KeepAwakeOnTransfer = c.Prefs.KeepAwakeOnTransfer;
    c.Transfers->Ctrl[id] = ctrl;
    for (auto& t : c.Transfers->Items) {
      if (t.ID != id) continue;
      t.Status = TransferStatus::Running;
      t.Paused = false;
      t.ErrorMsg.clear();
      t.SpeedBps = 0;
    }
  }
  c.PostUI([] {});
  auto resolver = transferConflictResolver(c, tab);
  xfEnv env = envOf(c);
  const auto now = std::chrono::system_clock::now();
  if (item->IsDir) {
    treeArgs a{
        id, item->Direction == TransferDirection::Upload, item->LocalPath, item->RemotePath, item->Name, true, nullptr};
    c.Tasks.Go([env, ctx, ctrl, tab, svc, resolver, a = std::move(a)](const core::Context&) {
      execTree(env, ctx, ctrl, tab, svc, resolver, a);
    });
  } else if (item->Direction == TransferDirection::Upload) {
    singleArgs a{id, item->LocalPath, item->RemotePath, item->TotalBytes, now, true, false, nullptr};
    c.Tasks.Go([env, ctx, ctrl, tab, svc, resolver, a = std::move(a)](const core::Context&) mutable {
      execSingle(env, ctx, ctrl, tab, svc, resolver, std::move(a), sftp::TransferDirection::Upload);
    });
  } else {
    singleArgs a{id, item->RemotePath, item->LocalPath, item->TotalBytes, now, true, false, nullptr};
    c.Tasks.Go([env, ctx, ctrl, tab, svc, resolver, a = std::move(a)](const core::Context&) mutable {
      execSingle(env, ctx, ctrl, tab, svc, resolver, std::move(a), sftp::TransferDirection::Download);
    });
  }
}

void ClearFinishedTransfers(Controller& c) {
  std::lock_guard l(c.Transfers->Mu);
  auto& items = c.Transfers->Items;
  for (auto it = items.begin(); it != items.end();) {
    if (transferFinished(it->Status)) {
      c.Transfers->Ctrl.erase(it->ID);
      it = items.erase(it);
    } else {
      ++it;
    }
  }
}

}  // namespace workspace
