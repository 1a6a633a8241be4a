// The multi-source import workflow: opening the dialog, the file and folder
// pickers, the scan task, and the import task that stores the chosen hosts
// with their identity keys (each key stored once, found again by its
// fingerprint).

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>

#include "internal/platform/folders.h"
#include "internal/ssh/keyfile.h"
#include "internal/ssh/keys.h"
#include "internal/ui/importer/imports.h"
#include "internal/vault/vault.h"
#include "internal/ui/workspace/post_to.h"

namespace workspace {

namespace {

// Goes by the start of the public line: "ecdsa-sha2-nistp256 ..." gives ECDSA, while "ssh-ed25519
// ..." matches neither prefix and takes the final return.
std::string keyAlgorithmLabel(std::string_view publicLine) {
  if (publicLine.starts_with("ssh-rsa")) return "RSA";
  if (publicLine.starts_with("ecdsa-")) return "ECDSA";
  return "Ed25519";
}

// Reads a key file after checking it: a regular file (links followed) of at
// most kMaxPrivateKeyFileBytes, read with a bound.
std::optional<core::SecretBytes> readIdentity(const std::string& path) {
  struct stat st {};
  if (path.empty() || ::stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode) ||
      st.st_size > static_cast<off_t>(ssh::kMaxPrivateKeyFileBytes)) {
    return std::nullopt;
  }
  // The path may have changed since the stat. O_NONBLOCK keeps the open from hanging on a FIFO,
  // and O_NOCTTY keeps a terminal from becoming the controlling one.
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK);
  if (fd < 0) return std::nullopt;
  struct stat fst {};
  // Asked again of the open descriptor, because only this answer is sure to be about the file that
  // is read below.
  if (::fstat(fd, &fst) != 0 || !S_ISREG(fst.st_mode)) {
    ::close(fd);
    return std::nullopt;
  }
  // One byte more than the limit, so that a file which grew after the stat shows itself: a full
  // buffer means got is the limit plus one, and the file is refused rather than cut short.
  core::SecretBytes buf(ssh::kMaxPrivateKeyFileBytes + 1);
  std::size_t got = 0;
  bool failed = false;
  while (got < buf.size()) {
    ssize_t n = ::read(fd, buf.data() + got, buf.size() - got);
    if (n < 0) {
      // A signal interrupted the read before any byte came, so it is tried again and not taken as
      // a failure.
      if (errno == EINTR) continue;
      failed = true;
      break;
    }
    if (n == 0) break;
    got += static_cast<std::size_t>(n);
  }
  ::close(fd);
  if (failed || got > ssh::kMaxPrivateKeyFileBytes) return std::nullopt;
  // Copies just the bytes read, so the length of the result is that of the file and not of the
  // buffer.
  core::SecretBytes out(buf.span().first(got));
  return out;
}

}  // namespace

// Ends in one of three ways. keyID is set when the key was stored or already known;
// needsPassphrase is set, with the file's bytes, when only the passphrase is lacking; both stay
// empty when the file can't be read, isn't a key or can't be stored. byFingerprint is read and
// added to, so ten hosts naming one key file store it once.
identityImport importIdentityFile(storage::Store& store, core::SecretSealer* vault, const std::string& path,
                                  const std::string& keyName, std::map<std::string, std::string>& byFingerprint) {
  identityImport out;
  auto bytes = readIdentity(path);
  if (!bytes) return out;
  if (!ssh::ValidatePrivateKeyCandidate(bytes->span())) return out;
  // Parsed with an empty passphrase, so an encrypted key comes back as ErrKeyPassphraseRequired,
  // which is told apart from a broken one below.
  auto parsed = ssh::ParsePrivateKeyAny(bytes->span(), {});
  if (!parsed) {
    if (core::Is(parsed.error(), ssh::ErrKeyPassphraseRequired())) {
      out.needsPassphrase = true;
      out.protectedBytes = std::move(*bytes);
    }
    return out;
  }
  auto known = byFingerprint.find(parsed->fingerprint);
  if (known != byFingerprint.end() && !known->second.empty()) {
    out.keyID = known->second;
    return out;
  }
  core::SSHKeyRecord rec;
  rec.Name = keyName + "-key";
  rec.Algorithm = keyAlgorithmLabel(parsed->publicLine);
  rec.Bits = parsed->bits;
  rec.FingerprintSHA256 = parsed->fingerprint;
  rec.PublicKey = parsed->publicLine;
  auto stored = store.CreateSSHKey(core::Context::Background(), vault, bytes->span(), rec, {});
  if (!stored) return out;
  // Noted only once the store has succeeded. After a failure the next host with this key tries
  // again instead of being given an ID that does not exist.
  byFingerprint[parsed->fingerprint] = stored->ID;
  out.keyID = stored->ID;
  return out;
}

// The hosts are saved as one batch, so an error counts all of them as failed. The caller passes
// `total` because the batch itself has been moved away by then.
void countImported(const core::Result<std::vector<storage::ImportedConnection>>& saved, std::size_t total,
                   importRunCounts& n) {
  if (!saved) {
    n.failed += static_cast<int>(total);
    return;
  }
  for (const auto& row : *saved) (row.Created ? n.created : n.updated)++;
}

// Records without a stored private key are left out, so importing such a key stores it in full
// instead of linking the host to a record that has only the public half. If two records share a
// fingerprint, the later one wins.
std::map<std::string, std::string> keyFingerprintMap(const std::vector<core::SSHKeyRecord>& keys) {
  std::map<std::string, std::string> out;
  for (const auto& k : keys) {
    if (!k.PrivateKeySecretID.empty()) out[k.FingerprintSHA256] = k.ID;
  }
  return out;
}

// ---- dialog state ----

CancellableRead::Started CancellableRead::Begin() {
  // Ends the read before it and moves `awaited` on, so the id handed out below differs from that
  // of the replaced read.
  Cancel();
  auto [ctx, stop] = core::WithCancel(core::Context::Background());
  cancel = stop;
  return Started{awaited, ctx, stop};
}

// Stopping the context can't call back a result that is already posted, so the number moves on as
// well. If a read began with id 5, this makes `awaited` 6 and a late Take(5) returns false. With
// no read under way, only the number changes.
void CancellableRead::Cancel() {
  if (cancel) cancel();
  cancel = nullptr;
  ++awaited;
}

// Accepts a result once: `cancel` is emptied here, so a second Take with the same id fails
// although `awaited` has not moved.
bool CancellableRead::Take(std::uint64_t id) {
  if (id != awaited || !cancel) return false;
  cancel = nullptr;
  return true;
}

// Rows lent to a running import are held in importingRows and are not changed here.
void MultiImportModalState::SelectAll(bool on) {
  for (auto& cand : Candidates) cand.Selected = on;
}

std::vector<importer::ImportedSession> MultiImportModalState::SelectedSessions() const {
  std::vector<importer::ImportedSession> out;
  for (const auto& cand : Candidates) {
    if (cand.Selected) out.push_back(cand.Session);
  }
  return out;
}

// Swaps the new rows and warnings in and returns the old ones, so that the caller chooses the
// thread on which a long list is destroyed.
std::pair<std::vector<MultiImportCandidate>, std::vector<std::string>> MultiImportModalState::ApplyBatchRows(
    const std::string& path, std::vector<MultiImportCandidate> rows, std::vector<std::string> warnings,
    std::int64_t filesScanned) {
  SourcePath = path;
  FilesScanned = filesScanned;
  std::swap(Warnings, warnings);
  std::swap(Candidates, rows);
  Scanning = false;
  ErrorMsg.clear();
  // The dialog uses this number as the id of its list, so new rows start with a fresh scroll
  // position, and to tell whether its masked warnings are out of date.
  batchVersion++;
  warningsExpanded = false;
  return {std::move(rows), std::move(warnings)};
}

// Leaves the dialog as ApplyBatchRows does, but copies from `res` and destroys the old rows on the
// calling thread. Each session starts ticked.
void MultiImportModalState::ApplyBatchResult(const std::string& path, const importer::ImportBatchResult& res) {
  SourcePath = path;
  FilesScanned = res.FilesScanned;
  Warnings = res.Warnings;
  Candidates.clear();
  for (const auto& s : res.Sessions) Candidates.push_back(MultiImportCandidate{s, true});
  Scanning = false;
  ErrorMsg.clear();
  batchVersion++;
  warningsExpanded = false;
}

// ---- actions ----

void OpenMultiImportModal(Controller& c) {
  auto& m = importsState(c).MultiImport;
  // An open dialog or a running task keeps its state, since the reset below would wipe the flags
  // and rows that the task still needs when it ends.
  if (m.Open || m.busy()) return;
  c.ShowTransfers = false;
  c.CmdPaletteOpen = false;
  m = MultiImportModalState{};
  m.Open = true;
  m.Kind = std::string(importer::KindAuto);
}

void PickMultiImportSource(Controller& c, const importer::ImportSourceKind& kind, bool directory) {
  auto& m = importsState(c).MultiImport;
  if (!c.Hooks.chooseFiles || m.busy()) return;
  m.picking = true;
  FileChooserRequest req;
  if (directory) {
    req.Title = "选择主机配置目录";
    req.Directories = true;
  } else {
    req.Title = "选择主机配置文件";
    req.Filters = {FileFilter{"主机配置文件", {"json", "xsh", "csv", "reg", "config"}}, FileFilter{"所有文件", {}}};
  }
  // The chooser may answer long after this call, so it holds the Controller weakly and checks that
  // it is still there and not closed.
  std::weak_ptr<Controller> weak = c.weak_from_this();
  c.Hooks.chooseFiles(req, [weak, kind](FileChooserResult res) {
    auto self = weak.lock();
    if (!self || self->Closed()) return;
    auto& m = importsState(*self).MultiImport;
    // Cleared before anything else, so that each way out below leaves the picker finished, and
    // because the scan starts nothing while busy() holds.
    m.picking = false;
    if (!res) {
      m.ErrorMsg = "打开文件选择器失败：" + res.error().Message();
      return;
    }
    // An empty answer starts no scan. Of several paths only the first is used.
    if (!res->empty()) ScanMultiImportPathAsync(*self, res->front(), kind);
  });
}

// Runs in three steps: the UI thread sets Scanning and begins a read, a task reads the files and
// builds the rows, and a posted function applies them if that read is still the awaited one.
void ScanMultiImportPathAsync(Controller& c, const std::string& path, const importer::ImportSourceKind& kind) {
  auto& st = importsState(c);
  auto& m = st.MultiImport;
  if (m.busy()) return;
  m.Kind = kind.empty() ? std::string(importer::KindAuto) : kind;
  m.Scanning = true;
  m.ErrorMsg.clear();
  auto read = st.multiImportRead.Begin();
  std::weak_ptr<Controller> weak = c.weak_from_this();
  const bool started = c.Tasks.Go([weak, path, kind = m.Kind, read](const core::Context& task) {
    // Closing the dialog stops the read, and so does the program closing.
    auto closing = task.OnDone(read.cancel);
    auto outcome = importer::ImportSessionsFromPath(read.ctx, path, kind);
    // A stopped read posts nothing. When the dialog was closed, CancelMultiImportScan has already
    // cleared Scanning.
    if (read.ctx.Done()) return;
    // The rows are made here: the UI thread only swaps them in.
    auto rows = std::make_shared<std::vector<MultiImportCandidate>>();
    if (!outcome.error) {
      rows->reserve(outcome.result.Sessions.size());
      for (auto& s : outcome.result.Sessions) rows->push_back(MultiImportCandidate{std::move(s), true});
      outcome.result.Sessions.clear();  // what is left of them goes here, not on the UI thread
    }
    // Held by shared_ptr, like the rows, so the posted function carries pointers and copying it
    // copies no sessions.
    auto result = std::make_shared<importer::ImportOutcome>(std::move(outcome));
    PostTo(weak, [id = read.id, path, rows, result](Controller& c) {
      auto& st = importsState(c);
      auto& m = st.MultiImport;
      if (!st.multiImportRead.Take(id) || !m.Scanning) return;  // cancelled or replaced
      // A failed scan leaves the rows and warnings of the scan before it in place and only sets
      // the message.
      if (result->error) {
        m.Scanning = false;
        m.ErrorMsg = "扫描失败：" + result->error->Message();
        return;
      }
      auto old = std::make_shared<std::pair<std::vector<MultiImportCandidate>, std::vector<std::string>>>(
          m.ApplyBatchRows(path, std::move(*rows), std::move(result->result.Warnings), result->result.FilesScanned));
      // What the last scan showed is let go of off the UI thread.
      if (!old->first.empty()) c.Tasks.Go([old](const core::Context&) { old->first.clear(); });
    });
  });
  // With no task nothing would ever be posted, and Scanning would keep the dialog busy for good.
  if (!started) CancelMultiImportScan(c);
}

// The dialog calls this on every close, also with no scan running.
void CancelMultiImportScan(Controller& c) {
  auto& st = importsState(c);
  st.multiImportRead.Cancel();
  st.MultiImport.Scanning = false;
}

void ScanLocalSSHConfigIntoMultiImport(Controller& c) {
  auto& m = importsState(c).MultiImport;
  if (m.busy()) return;
  std::string home = platform::UserHomeDir();
  if (home.empty()) {
    m.ErrorMsg = "无法找到本机 SSH 配置目录";
    return;
  }
  // The kind is given outright and not taken from the dialog. The scan stores it in m.Kind, so the
  // pills move to SSH Config too.
  ScanMultiImportPathAsync(c, home + "/.ssh/config", std::string(importer::KindSSHConfig));
}

namespace {

// Starts the import task over `rows` (their ticked sessions); when
// `restore`, the rows return to the dialog's candidates when it ends.
void startMultiImport(Controller& c, std::shared_ptr<std::vector<MultiImportCandidate>> rows, bool restore) {
  auto& m = importsState(c).MultiImport;
  m.Importing = true;
  m.ErrorMsg.clear();
  if (restore) m.importingRows = rows;
  std::weak_ptr<Controller> weak = c.weak_from_this();
  auto finish = [rows, restore](Controller& c) {
    auto& m = importsState(c).MultiImport;
    m.Importing = false;
    // The pointer tells whose rows the dialog is waiting for. If the state was reset meanwhile
    // they no longer match, and the new Candidates are left alone.
    if (restore && m.importingRows == rows) {
      m.Candidates = std::move(*rows);
      m.importingRows.reset();
    }
  };
  const bool started =
      c.Tasks.Go([weak, rows, finish, keys = c.SSHKeys, folder = c.ActiveFolderID](const core::Context&) {
        auto self = weak.lock();
        if (!self) return;
        auto& store = *self->Store;
        core::SecretSealer* vault = self->Vault.get();
        auto byFingerprint = keyFingerprintMap(keys);
        importRunCounts n;
        const auto bg = core::Context::Background();
        std::vector<core::Connection> batch;
        std::size_t total = 0;
        for (const auto& row : *rows) {
          if (!row.Selected) continue;
          const importer::ImportedSession& s = row.Session;
          ++total;
          core::Connection conn = s.ToConnection();
          conn.FolderID = folder;
          if (!s.IdentityFile.empty()) {
            // A path already worked out is used first; otherwise the name is resolved with the
            // help of the file it was read from.
            std::string path =
                s.IdentityPath.empty() ? importer::ResolveImportIdentity(s.IdentityFile, s.SourceFile) : s.IdentityPath;
            // The vault was checked before the task started but may have been locked since. The
            // host is then still imported, without its key.
            auto got = (!self->Vault || self->Vault->IsLocked())
                           ? identityImport{}
                           : importIdentityFile(store, vault, path, conn.Name, byFingerprint);
            conn.KeyID = got.keyID;
            if (!got.keyID.empty()) {
              conn.AuthType = std::string(core::AuthKey);
            } else {
              // Keys that need a passphrase are counted here too, since they come back with an
              // empty keyID.
              n.skippedKeys++;
            }
          }
          // Key login with no key could not work, so the host falls back to the agent. This also
          // covers hosts marked for key login that name no identity file.
          if (conn.AuthType == core::AuthKey && conn.KeyID.empty()) conn.AuthType = std::string(core::AuthAgent);
          batch.push_back(std::move(conn));
        }
        // One lookup pass and one transaction for every host of the run.
        countImported(store.UpsertImportedConnections(bg, std::move(batch)), total, n);
        // Both lists are read back in the task, which leaves the UI thread only to put them in
        // place.
        auto conns = store.ListConnections(bg);
        auto keyList = store.ListSSHKeys(bg);
        std::optional<KeyRefMap> refs;
        if (conns) refs = Controller::KeyRefsOf(*conns);
        char text[128];
        // With 3 new hosts, 2 updated and 1 key skipped, the text becomes "新增 3 / 更新 2 · 跳过 1
        // 项私钥".
        std::snprintf(text, sizeof text, "新增 %d / 更新 %d", n.created, n.updated);
        std::string msg = text;
        if (n.skippedKeys > 0) {
          std::snprintf(text, sizeof text, " · 跳过 %d 项私钥", n.skippedKeys);
          msg += text;
        }
        PostTo(weak, [conns = std::move(conns), keyList = std::move(keyList), refs = std::move(refs),
                      failed = n.failed, msg, finish](Controller& c) mutable {
          auto& m = importsState(c).MultiImport;
          // Runs before any return below, so Importing is cleared and the rows are back whatever
          // the outcome.
          finish(c);
          const bool readFailed = !conns || !keyList;
          if (conns || keyList) {
            if (conns) {
              // A list that could not be read is handed back as the Controller holds it, so one
              // failed read does not blank the other half of the catalog.
              c.applyHostCatalog(std::move(*conns), keyList ? std::move(*keyList) : std::move(c.SSHKeys), std::move(refs));
            } else {
              c.applyHostCatalog(std::move(c.Connections), std::move(*keyList), std::move(c.KeyRefCounts));
            }
          }
          if (failed > 0) {
            char part[64];
            std::snprintf(part, sizeof part, " / 失败 %d", failed);
            msg += part;
          }
          if (readFailed) msg += " · 列表刷新失败";
          // Either failure keeps the dialog open with the message in it. Skipped keys alone do
          // not: the run counts as done, and the toast gives their number.
          if (failed > 0 || readFailed) {
            m.ErrorMsg = msg;
            c.PushToast(ToastKind::Error, msg);
            return;
          }
          m.Open = false;
          c.PushToast(ToastKind::Success, "导入完成：" + msg);
        });
      });
  if (!started) finish(c);
}

// Keys cannot be stored while the vault is locked: the unlock is asked for
// rather than the hosts saved without their keys.
bool refuseLockedKeys(Controller& c, bool wantsKeys) {
  // Having no vault at all is treated like a locked one, but only when at least one chosen host
  // names an identity file.
  if (!wantsKeys || (c.Vault && !c.Vault->IsLocked())) return false;
  auto& m = importsState(c).MultiImport;
  m.ErrorMsg = "保险箱已锁定：请先解锁保险箱，再导入带私钥的主机";
  c.PushToast(ToastKind::Error, m.ErrorMsg);
  return true;
}

}  // namespace

void ConfirmMultiImportAsync(Controller& c, std::vector<importer::ImportedSession> sessions) {
  auto& m = importsState(c).MultiImport;
  if (sessions.empty() || m.busy()) return;
  const bool wantsKeys = std::any_of(sessions.begin(), sessions.end(),
                                     [](const importer::ImportedSession& s) { return !s.IdentityFile.empty(); });
  if (refuseLockedKeys(c, wantsKeys)) return;
  auto rows = std::make_shared<std::vector<MultiImportCandidate>>();
  rows->reserve(sessions.size());
  // Each session is marked as ticked because the import task passes over rows that are not.
  for (auto& s : sessions) rows->push_back(MultiImportCandidate{std::move(s), true});
  // These sessions are the caller's own and the dialog still has its rows, so nothing is to be
  // restored.
  startMultiImport(c, std::move(rows), false);
}

void ConfirmMultiImportSelectionAsync(Controller& c) {
  auto& m = importsState(c).MultiImport;
  if (m.busy()) return;
  bool any = false, wantsKeys = false;
  for (const auto& row : m.Candidates) {
    if (!row.Selected) continue;
    any = true;
    wantsKeys = wantsKeys || !row.Session.IdentityFile.empty();
  }
  // Must come before the move below: a refusal has to leave the rows and their ticks in the
  // dialog.
  if (!any || refuseLockedKeys(c, wantsKeys)) return;
  // The whole list is moved, unticked rows included, so that the dialog gets all of it back when
  // the run ends.
  startMultiImport(c, std::make_shared<std::vector<MultiImportCandidate>>(std::move(m.Candidates)), true);
  m.Candidates.clear();
}

}  // namespace workspace
