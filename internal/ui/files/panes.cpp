// The two file panes of a tab: listings in the background whose stale
// results are dropped by serial number, the filtered view, entering folders
// and opening files, and the name prompt's actions.
#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <filesystem>

#include "internal/core/strings.h"
#include "internal/ui/files/files.h"
#include "internal/ui/kit/usertext.h"
#include "internal/ui/session/dial_worker.h"
#include "internal/vault/masking.h"

namespace workspace {

namespace {

std::string lower(std::string s) {
  std::transform(s.begin(), s.end(), s.begin(), [](unsigned char ch) { return char(std::tolower(ch)); });
  return s;
}

// Falls back to "." for a bare name, so the prompt always has a folder to join the new name to.
std::string localParent(const std::string& p) {
  std::filesystem::path path(p);
  auto parent = path.lexically_normal().parent_path();
  return parent.empty() ? std::string(".") : parent.string();
}

std::string localJoin(const std::string& dir, const std::string& name) {
  return (std::filesystem::path(dir) / name).lexically_normal().string();
}

// A rename that never replaces an existing entry.
core::Status renameLocalNoReplace(const std::string& from, const std::string& to) {
  if (::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0) return core::Ok();
  // Only these two errors mean that the flag or the call is unsupported. Others, such as EEXIST
  // for a taken name, are final and go back to the caller.
  if (errno != EINVAL && errno != ENOSYS) return core::Fail(sftp::LocalError("rename", from, errno));
  // File systems without the flag: refuse an existing name first.
  struct stat st {};
  // lstat looks at the name itself and does not follow a link, so a link whose target is gone
  // still counts as an existing entry.
  if (::lstat(to.c_str(), &st) == 0) return core::Fail(sftp::LocalError("rename", to, EEXIST));
  if (::rename(from.c_str(), to.c_str()) != 0) return core::Fail(sftp::LocalError("rename", from, errno));
  return core::Ok();
}

core::Status runLocalAction(const std::string& kind, const std::string& oldPath, const std::string& target) {
  if (kind == "mkdir") {
    if (::mkdir(target.c_str(), 0755) != 0) return core::Fail(sftp::LocalError("mkdir", target, errno));
    return core::Ok();
  }
  if (kind == "touch") {
    // O_EXCL makes an existing name fail with EEXIST instead of opening that file as if it were
    // new. The mode is still cut by the process umask: 0644 with a umask of 027 creates the file
    // as 0640.
    int fd = ::open(target.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
    if (fd < 0) return core::Fail(sftp::LocalError("open", target, errno));
    ::close(fd);
    return core::Ok();
  }
  if (kind == "rename") return renameLocalNoReplace(oldPath, target);
  return core::Fail(std::string("不支持的操作"));
}

core::Status runRemoteAction(const core::Context& ctx, sftp::Service& svc, const std::string& kind,
                             const std::string& oldPath, const std::string& target) {
  if (kind == "mkdir") return svc.MkdirRemote(ctx, target);
  if (kind == "touch") return svc.CreateEmptyRemoteFile(ctx, target);
  if (kind == "rename") return svc.RenameRemote(ctx, oldPath, target);
  if (kind == "delete") return svc.RemoveRemoteRecursive(ctx, oldPath);
  return core::Fail(std::string("不支持的操作"));
}

// A refused name action in words a reader can act on, or empty when the
// failure's own text says it best. Servers answer a taken name with a bare
// failure (SFTP has no "exists" status before version 4), so the target is
// looked at after such a failure.
std::string refusalText(const core::Context& ctx, sftp::Service* svc, const std::string& kind,
                        const std::string& target, const core::Error& err) {
  // A taken name is checked before the error's own kind, so it is reported even when the failure
  // was a refusal. Deleting skips the check, because its target is expected to exist. A null
  // service means that the action was local.
  if (kind != "delete") {
    bool taken = false;
    if (svc != nullptr) {
      taken = svc->StatRemote(ctx, target).has_value();
    } else {
      struct stat st {};
      taken = ::lstat(target.c_str(), &st) == 0;
    }
    if (taken) return kNameTakenText;
  }
  if (core::Is(err, sftp::ErrPermission())) return "没有权限执行此操作";
  if (core::Is(err, sftp::ErrNotExist())) return "文件或文件夹不存在";
  if (sftp::StatusOf(err) == std::optional<std::uint32_t>(4)) return "服务器拒绝了此操作";
  return {};
}

const char* verbOf(const std::string& kind) {
  if (kind == "rename") return "已重命名为";
  if (kind == "delete") return "已删除";
  return "已创建";
}

}  // namespace

// The file state is created on first use, so callers get a valid reference for any tab. Code that
// holds a const tab has to test Files for null instead, as the unsavedEditor hook does.
TabFiles& tabFiles(SessionTab& tab) {
  if (!tab.Files) tab.Files = std::make_shared<TabFiles>();
  return *tab.Files;
}

std::vector<sftp::FileEntry>& remoteFilesOf(SessionTab& tab) { return tabDial(tab).RemoteFiles; }
std::string& sftpErrorOf(SessionTab& tab) { return tabDial(tab).SFTPError; }
std::shared_ptr<sftp::Service> tabService(SessionTab& tab) { return tab.Dial ? tab.Dial->SFTPSvc : nullptr; }

// A local tab has only its local pane, whatever side is asked for. fileDirectory folds the flag in
// the same way, so the pane and the folder match when both get the same flag.
filePaneState& filePane(SessionTab& tab, bool remote) {
  auto& f = tabFiles(tab);
  return remote && !tab.IsLocal ? f.remoteFilePane : f.localFilePane;
}

std::string& fileDirectory(SessionTab& tab, bool remote) {
  return remote && !tab.IsLocal ? tab.RemoteCWD : tab.LocalCWD;
}

const std::vector<int>& filePaneState::visibleFiles(const std::vector<sftp::FileEntry>& entries,
                                                    const std::string& query, bool hidden) {
  if (entries.empty()) {
    filterSource = nullptr;
    filterLen = 0;
    visible.clear();
    return visible;
  }
  // The cached rows are reused only while the list's address, length and version, the query and
  // the hidden setting all match. The version catches a reread that fills the same vector with as
  // many entries, such as after a rename, where address and length alone would look unchanged.
  if (filterSource == &entries && filterLen == entries.size() && filterVersion == entriesVersion &&
      filterQuery == query && showHiddenCached == hidden)
    return visible;
  visible.clear();
  for (std::size_t i = 0; i < entries.size(); i++) {
    const auto& e = entries[i];
    // The ".." row passes before the hidden and query tests: its name starts with a dot and would
    // seldom match a query, yet the way up must remain.
    if (e.IsParent) {
      visible.push_back(int(i));
      continue;
    }
    if (!hidden && e.Name.starts_with('.')) continue;
    if (!query.empty() && lower(e.Name).find(query) == std::string::npos) continue;
    visible.push_back(int(i));
  }
  filterSource = &entries;
  filterLen = entries.size();
  filterVersion = entriesVersion;
  filterQuery = query;
  showHiddenCached = hidden;
  return visible;
}

// Lists the folder in a background task and applies the result in a closure posted to the tab's
// UI. The pane's folder and rows change only on success; a failure keeps both and stores a
// redacted message. A failure is always announced, while notify governs the success toast and the
// one for a missing service.
void readSFTPDirectory(Controller& c, const SessionTabPtr& tab, std::string dir, bool remote, bool notify) {
  if (!tab) return;
  remote = remote && !tab->IsLocal;
  auto& pane = filePane(*tab, remote);
  std::shared_ptr<sftp::Service> svc;
  if (remote) {
    svc = tabService(*tab);
    if (!svc) {
      if (notify) c.PushToast(ToastKind::Error, "SFTP 通道未就绪");
      return;
    }
    if (dir.empty()) dir = ".";
  }
  // The serial is taken only after the service check, so a request refused there does not
  // invalidate a read already running.
  const std::uint64_t serial = ++pane.readSerial;
  pane.loading = true;
  pane.targetDir = dir;
  std::weak_ptr<Controller> weak = c.weak_from_this();
  c.Tasks.Go([weak, tab, svc, dir, remote, notify, serial](const core::Context& ctx) {
    auto rows = remote ? svc->ListRemoteDir(ctx, dir) : sftp::ListLocalDir(dir);
    auto self = weak.lock();
    if (!self || self->Closed()) return;
    self->PostTabUI(tab, [weak, tab, dir, remote, notify, serial, rows = std::move(rows)]() mutable {
      auto c = weak.lock();
      if (!c || c->Closed()) return;
      auto& pane = filePane(*tab, remote);
      // If read 4 is overtaken by read 5, the result of 4 stops here, errors included. The loading
      // flag then stays set, because it now belongs to read 5.
      if (pane.readSerial != serial) return;  // a newer read was asked for
      pane.loading = false;
      if (!rows) {
        const std::string text = vault::RedactDisplay(vault::SanitizeLogText(rows.error().Message()), c->PrivacyMask);
        pane.readError = text;
        if (remote) sftpErrorOf(*tab) = text;
        c->PushToast(ToastKind::Error, "读取目录失败：" + text);
        return;
      }
      pane.readError.clear();
      std::string& cwd = fileDirectory(*tab, remote);
      // Selection and scroll position are reset only when the folder changes. A reread of the same
      // folder keeps them, which lets submitSFTPPrompt select a new entry before its row exists.
      if (dir != cwd) {
        pane.selectedPath.clear();
        pane.list = {};
      }
      // The count is taken before the rows are moved out, as it sizes the menu flags to one per
      // entry afterwards.
      const std::size_t n = rows->size();
      pane.entriesVersion++;
      if (remote) {
        sftpErrorOf(*tab).clear();
        tab->RemoteCWD = dir;
        remoteFilesOf(*tab) = std::move(*rows);
        tabDial(*tab).RemoteMenus.assign(n, false);
      } else {
        auto& f = tabFiles(*tab);
        tab->LocalCWD = dir;
        if (tab->IsLocal) {
          // The single pane of a local-shell tab draws the remote fields.
          tab->RemoteCWD = dir;
          // This has to be a copy, since the same rows are moved into the local list right after.
          remoteFilesOf(*tab) = *rows;
        }
        f.LocalFiles = std::move(*rows);
        f.LocalMenus.assign(n, false);
      }
      if (notify) c->PushToast(ToastKind::Success, "目录已刷新");
    });
  });
}

void NavigateRemoteDir(Controller& c, const SessionTabPtr& tab, const std::string& dir) {
  if (!tab) return;
  std::weak_ptr<Controller> weak = c.weak_from_this();
  // The read is started from the tab's UI queue rather than directly, because readSFTPDirectory
  // changes pane state as soon as it is called.
  c.PostTabUI(tab, [weak, tab, dir] {
    if (auto self = weak.lock(); self && !self->Closed()) readSFTPDirectory(*self, tab, dir, !tab->IsLocal, false);
  });
}

void NavigateLocalDir(Controller& c, const SessionTabPtr& tab, const std::string& dir) {
  if (!tab) return;
  std::weak_ptr<Controller> weak = c.weak_from_this();
  c.PostTabUI(tab, [weak, tab, dir] {
    if (auto self = weak.lock(); self && !self->Closed()) readSFTPDirectory(*self, tab, dir, false, false);
  });
}

void RefreshSFTPTab(Controller& c, const SessionTabPtr& tab) {
  if (!tab) return;
  auto& f = tabFiles(*tab);
  // One pane still loading holds back the refresh of both. Only one of the two reads is asked to
  // announce success, so a refresh shows a single success toast: from the local read on a local
  // tab, and from the remote one otherwise.
  if (f.localFilePane.loading || f.remoteFilePane.loading) return;
  readSFTPDirectory(c, tab, tab->LocalCWD, false, tab->IsLocal);
  if (!tab->IsLocal) readSFTPDirectory(c, tab, tab->RemoteCWD, true, true);
}

void openSFTPEntry(Controller& c, const SessionTabPtr& tab, bool remote, const sftp::FileEntry& entry) {
  if (!tab) return;
  if (entry.IsDir || entry.IsParent) {
    readSFTPDirectory(c, tab, entry.FullPath, remote, false);
    return;
  }
  OpenFileInEditorAt(c, tab, remote, 1, 1, entry);
}

void showSFTPPrompt(Controller& c, const SessionTabPtr& tab, const std::string& kind, bool remote,
                    const std::string& oldPath, const std::string& name) {
  if (!tab) return;
  remote = remote && !tab->IsLocal;
  auto st = std::make_shared<SFTPPromptState>();
  st->Open = true;
  st->Kind = kind;
  st->Tab = tab;
  st->IsRemote = remote;
  st->Dir = fileDirectory(*tab, remote);
  // The folder is fixed when the prompt opens, so moving the pane afterwards does not change where
  // the action lands. Renaming and deleting use the parent of the entry: "/srv/a.txt" gives
  // "/srv".
  if (kind == "rename" || kind == "delete") st->Dir = remote ? sftp::RemoteParent(oldPath) : localParent(oldPath);
  st->OldPath = oldPath;
  st->InputName = name;
  c.SFTPPromptModal = std::move(st);
}

std::optional<core::Error> validateSFTPEntryName(const std::string& name, bool remote) {
  // Trimming serves only the tests for an empty name, "." and "..", so " .. " is refused as well.
  // The name itself is not changed, and " a" keeps its space.
  const std::string t = core::TrimmedCopy(name);
  const core::Error refused("请输入单个文件或文件夹名称");
  if (t.empty() || t == "." || t == ".." || name.find('/') != std::string::npos || name.find('\0') != std::string::npos)
    return refused;
  // A local name is one element of this system's paths; a backslash is
  // refused too, since it reads as a separator on other systems.
  if (!remote && (!sftp::LocalEntryName(name) || name.find('\\') != std::string::npos)) return refused;
  return std::nullopt;
}

void submitSFTPPrompt(Controller& c, const std::shared_ptr<SFTPPromptState>& st) {
  // Busy blocks a second submit while the first is running. It is cleared when the result arrives,
  // and after a failure the prompt stays open with its error so the name can be corrected.
  if (!st || !st->Open || st->Busy || !st->Tab) return;
  st->ErrorDetail.clear();
  const bool remote = st->IsRemote && !st->Tab->IsLocal;
  if (!remote && st->Kind == "delete") return;  // not offered for local entries
  if (st->Kind != "delete") {
    if (auto err = validateSFTPEntryName(st->InputName, remote)) {
      st->Error = err->Message();
      return;
    }
  }
  std::shared_ptr<sftp::Service> svc;
  if (remote) {
    svc = tabService(*st->Tab);
    if (!svc) {
      st->Error = "SFTP 通道未就绪";
      return;
    }
  }
  st->Error.clear();
  st->Busy = true;
  const std::string target = remote ? sftp::JoinRemote(st->Dir, st->InputName) : localJoin(st->Dir, st->InputName);
  // An unchanged name closes the prompt as done. Sent on, the rename would find its own entry at
  // the target and could be reported as a taken name.
  if (st->Kind == "rename" && target == st->OldPath) {
    st->Busy = false;
    st->Open = false;
    return;
  }
  const std::string kind = st->Kind, oldPath = st->OldPath;
  std::weak_ptr<Controller> weak = c.weak_from_this();
  auto tab = st->Tab;
  c.Tasks.Go([weak, st, tab, svc, remote, kind, oldPath, target](const core::Context& ctx) {
    core::Status res =
        remote ? runRemoteAction(ctx, *svc, kind, oldPath, target) : runLocalAction(kind, oldPath, target);
    std::string plain;
    // The lookup behind this text can reach the server or the disk, so it runs in the task and not
    // in the posted closure.
    if (!res) plain = refusalText(ctx, remote ? svc.get() : nullptr, kind, target, res.error());
    auto self = weak.lock();
    if (!self || self->Closed()) return;
    self->PostTabUI(tab, [weak, st, tab, remote, kind, target, res = std::move(res), plain] {
      auto c = weak.lock();
      if (!c || c->Closed()) return;
      st->Busy = false;
      if (!res) {
        const std::string own = vault::RedactDisplay(vault::SanitizeLogText(res.error().Message()), c->PrivacyMask);
        // The plain wording is shown when there is one, with the redacted original kept as detail;
        // otherwise the original is the message and the detail stays empty. A prompt closed in the
        // meantime cannot show either, so a toast does.
        st->Error = plain.empty() ? own : plain;
        st->ErrorDetail = plain.empty() ? std::string() : own;
        if (!st->Open) c->PushToast(ToastKind::Error, "操作失败：" + st->Error);
        return;
      }
      st->Open = false;
      c->PushToast(ToastKind::Success,
                   std::string(verbOf(kind)) + " " + vault::RedactDisplay(st->InputName, c->PrivacyMask));
      auto& pane = filePane(*tab, remote);
      // The listing is read again only if the pane still shows the prompt's folder and is not on
      // its way to another. A reread during such a move would take a newer serial, drop the move's
      // result and hold the user in the old folder.
      if (st->Dir == fileDirectory(*tab, remote) && (!pane.loading || pane.targetDir == st->Dir)) {
        pane.selectedPath = kind == "delete" ? std::string() : target;
        readSFTPDirectory(*c, tab, st->Dir, remote, false);
      }
    });
  });
}

}  // namespace workspace
