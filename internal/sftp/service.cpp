/*
 * Serves directory listings and the small remote operations of a file browser over one SFTP
 * session, and defines the shared error objects. Remote methods forward to the session in s_ and
 * hand its errors back. Both listings read the whole directory first, turn entries into rows
 * through toFileEntry, add a parentRow unless at the root, and finish with SortEntries. A remote
 * listing can also delete: once editUID_ is known, stale editor temporaries go before rows are
 * built. Recursive mkdir and removal consist of single requests, so a failure midway leaves the
 * finished steps in place.
 */
#include "internal/sftp/service.h"

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <system_error>
#include <vector>

namespace sftp {

namespace fs = std::filesystem;

// The function-local static gives one object for the whole program, which comparison by identity
// relies on; returning a copy would break that.
const core::Error& ErrNotRegularFile() {
  static const core::Error e("请选择普通文件");
  return e;
}
const core::Error& ErrTransferStalled() {
  // The 20 seconds repeat the default of StallLimits::limit, so the two must change together.
  static const core::Error e("sftp: 连续 20 秒无字节进展，看门狗已熔断僵死通道");
  return e;
}
const core::Error& ErrSourceSizeChanged() {
  static const core::Error e("传输期间源文件大小发生变化");
  return e;
}
const core::Error& ErrFileTooLarge() {
  static const core::Error e("文件超过 10 MiB 文本编辑上限");
  return e;
}
const core::Error& ErrBinaryFile() {
  static const core::Error e("二进制文件，请用对应的外部应用打开");
  return e;
}
const core::Error& ErrTextConflict() {
  static const core::Error e("文件已被外部修改，请核对差异");
  return e;
}
const core::Error& ErrLocalPermission() {
  static const core::Error e("permission denied");
  return e;
}

core::Error LocalError(const std::string& op, const std::string& path, int err) {
  std::string text = op + " " + path + ": " + std::strerror(err);
  // Wrapping keeps the sentinel recognisable while the text still names the operation and path;
  // other errno values give a plain error.
  if (err == EACCES || err == EPERM) return core::WrapText(ErrLocalPermission(), text);
  return core::Error(text);
}

// ---- the service ------------------------------------------------------------------------

core::Result<std::unique_ptr<Service>> Service::New(const core::Context& ctx,
                                                    const std::shared_ptr<ssh::Client>& conn) {
  auto s = Session::Open(ctx, conn);
  if (!s) return core::Fail(s.error());
  return std::make_unique<Service>(*s);
}

Service::~Service() { (void)Close(); }

core::Status Service::Close() {
  if (!s_) return core::Ok();
  // s_ stays set after closing, so the destructor calls Session::Close again after an explicit
  // Close.
  return s_->Close();
}

core::Result<std::string> Service::Getwd(const core::Context& ctx) { return s_->RealPath(ctx, "."); }

namespace {

FileEntry parentRow(std::string full, bool remote) {
  FileEntry e;
  e.Name = "..";
  e.FullPath = std::move(full);
  e.IsParent = true;
  e.IsDir = true;
  e.SizeText = "—";
  e.PermText = remote ? "drwxr-xr-x" : "local";
  // The mode is a fixed display value, not read from the parent directory.
  e.Octal = 0755;
  e.ModeKnown = true;
  e.ModText = "上级";
  return e;
}

FileEntry toFileEntry(const std::string& name, std::string full, std::uint32_t mode, bool modeKnown, std::int64_t size,
                      TimePoint mtime, TimePoint now) {
  FileEntry e;
  e.Name = name;
  e.FullPath = std::move(full);
  // The whole type field is compared because POSIX types share bits: a block device (060000)
  // contains the directory bit (040000).
  e.IsDir = (mode & kTypeMask) == kTypeDir;
  e.IsCode = !e.IsDir && IsCodeName(name);
  e.IsExec = !e.IsDir && (mode & 0111) != 0;
  e.SizeBytes = size;
  e.SizeText = e.IsDir ? "—" : FormatIECBytes(size);
  e.PermText = ModeText(mode);
  // A mode of 0104755 splits into Octal 0755 and Special 04000; without a known mode both stay 0.
  e.Octal = modeKnown ? static_cast<int>(mode & 0777) : 0;
  e.Special = modeKnown ? static_cast<int>(mode & 07000) : 0;
  e.ModeKnown = modeKnown;
  e.ModTime = mtime;
  e.ModText = ShortTimeText(mtime, now);
  return e;
}

TimePoint statTime(const struct stat& st) {
  return TimePoint(std::chrono::duration_cast<TimePoint::duration>(std::chrono::seconds(st.st_mtim.tv_sec) +
                                                                   std::chrono::nanoseconds(st.st_mtim.tv_nsec)));
}

}  // namespace

core::Result<std::vector<FileEntry>> Service::ListRemoteDir(const core::Context& ctx, const std::string& path) {
  const std::string p = path.empty() ? "." : path;
  auto entries = s_->ReadDirAll(ctx, p);
  if (!entries) return core::Fail(entries.error());
  // Once a save has shown who we are on the server, a listing removes the
  // editor temporaries that died with their saves (and does not show them).
  if (const std::int64_t uid = editUID_; uid >= 0) {
    // The server's clock is estimated from ours: with a skew of -30, local second 1000 becomes
    // 970, so a wrong local clock does not make a fresh temporary look old.
    const std::int64_t serverNow =
        std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count() +
        editSkew_;
    const auto gone = removeStaleEdits(ctx, p, *entries, static_cast<std::uint32_t>(uid), serverNow);
    std::erase_if(*entries, [&](const DirEntry& e) { return std::find(gone.begin(), gone.end(), e.name) != gone.end(); });
  }
  std::vector<FileEntry> rows;
  rows.reserve(entries->size() + 1);
  if (p != "/") rows.push_back(parentRow(RemoteParent(p), true));
  const auto now = std::chrono::system_clock::now();
  for (auto& e : *entries) {
    rows.push_back(toFileEntry(e.name, JoinRemote(p, e.name), e.attrs.perm, (e.attrs.flags & ATTR_PERMISSIONS) != 0,
                               e.attrs.Size(), e.attrs.ModTime(), now));
  }
  SortEntries(rows);
  return rows;
}

core::Result<std::vector<FileEntry>> ListLocalDir(const std::string& path) {
  std::string p = path;
  if (p.empty()) {
    const char* home = std::getenv("HOME");
    p = (home != nullptr && *home != '\0') ? home : ".";
  }
  std::error_code ec;
  fs::path abs = fs::absolute(p, ec);
  if (ec) return core::Fail(LocalError("abs", p, ec.value()));
  // Lexically clean so the parent of "a/." is right.
  abs = abs.lexically_normal();
  // A trailing slash survives normalisation: "/a/b/" has an empty filename and its parent is
  // "/a/b". Stripping it here makes the parent row point to "/a" instead of the directory itself.
  if (abs.has_filename() == false && abs != abs.root_path()) abs = abs.parent_path();
  std::vector<std::string> names;
  {
    fs::directory_iterator it(abs, ec);
    if (ec) return core::Fail(LocalError("open", abs.string(), ec.value()));
    for (; it != fs::directory_iterator(); it.increment(ec)) {
      if (ec) return core::Fail(LocalError("readdir", abs.string(), ec.value()));
      names.push_back(it->path().filename().string());
    }
    // A failed increment turns the iterator into the end iterator, so the loop stops and the error
    // is caught here rather than passing as a short listing.
    if (ec) return core::Fail(LocalError("readdir", abs.string(), ec.value()));
  }
  std::sort(names.begin(), names.end());
  std::vector<FileEntry> rows;
  if (abs.parent_path() != abs) rows.push_back(parentRow(abs.parent_path().string(), false));
  const auto now = std::chrono::system_clock::now();
  for (const auto& n : names) {
    fs::path full = abs / n;
    struct stat st {};
    // An entry that vanished since the names were read is left out instead of failing the listing.
    // lstat describes a link itself, so a link to a directory is not a directory row.
    if (lstat(full.c_str(), &st) != 0) continue;
    FileEntry e = toFileEntry(n, full.string(), static_cast<std::uint32_t>(st.st_mode), true,
                              static_cast<std::int64_t>(st.st_size), statTime(st), now);
    e.PermText = e.IsDir ? "dir" : "file";
    rows.push_back(std::move(e));
  }
  SortEntries(rows);
  return rows;
}

core::Result<FileAttrs> Service::StatRemote(const core::Context& ctx, const std::string& path) {
  return s_->Stat(ctx, path);
}

core::Status Service::ChmodRemote(const core::Context& ctx, const std::string& path, std::uint32_t mode) {
  FileAttrs a;
  // The flags tell the server which fields are present, so only the permissions are changed.
  a.flags = ATTR_PERMISSIONS;
  a.perm = mode;
  return s_->SetStat(ctx, path, a);
}

core::Status Service::MkdirRemote(const core::Context& ctx, const std::string& path) {
  return s_->Mkdir(ctx, path, FileAttrs{});
}

core::Status Service::MkdirAllRemote(const core::Context& ctx, const std::string& path) {
  // Stat follows links, so a link to a directory counts as existing. Any Stat error is treated as
  // missing. With only "/a" present, "/a/b/c" recurses to "/a/b", finds "/a", then creates "/a/b"
  // and "/a/b/c" on the way back.
  auto st = s_->Stat(ctx, path);
  if (st) {
    if (st->IsDir()) return core::Ok();
    return core::Fail("sftp: " + path + " exists and is not a directory");
  }
  std::string parent = RemoteParent(path);
  if (parent != path && parent != "." && parent != "/") {
    if (auto r = MkdirAllRemote(ctx, parent); !r) return r;
  }
  if (auto r = s_->Mkdir(ctx, path, FileAttrs{}); !r) {
    // Another client may have created the directory since the Stat; that counts as success,
    // otherwise the original Mkdir error is returned.
    auto again = s_->Lstat(ctx, path);
    if (again && again->IsDir()) return core::Ok();
    return r;
  }
  return core::Ok();
}

core::Status Service::RenameRemote(const core::Context& ctx, const std::string& from, const std::string& to) {
  return s_->Rename(ctx, from, to);
}

core::Status Service::CreateEmptyRemoteFile(const core::Context& ctx, const std::string& path) {
  // FXF_EXCL makes the open fail when the name exists, so an existing file is never emptied.
  auto h = s_->OpenFile(ctx, path, FXF_WRITE | FXF_CREAT | FXF_EXCL, FileAttrs{});
  if (!h) return core::Fail(h.error());
  return s_->CloseHandle(ctx, *h);
}

core::Status Service::RemoveRemote(const core::Context& ctx, const std::string& path) {
  auto st = s_->Remove(ctx, path);
  if (st) return st;
  // A missing path ends here; other failures may mean the path is a directory, which only Rmdir
  // can remove.
  if (StatusOf(st.error()) == FX_NO_SUCH_FILE) return st;
  if (auto d = s_->Rmdir(ctx, path); d)
    return d;
  else
    return d;
}

core::Status Service::RemoveRemoteRecursive(const core::Context& ctx, const std::string& path) {
  return removeRemoteDepth(ctx, path, 0);
}

core::Status Service::removeRemoteDepth(const core::Context& ctx, const std::string& path, int depth) {
  // The starting path has depth 0, so entries down to depth 32 are handled and one at 33 fails.
  // Siblings removed before that stay removed.
  if (depth > 32) return core::Fail(std::string("sftp: 删除目录层级超过安全上限 (32 层)"));
  auto a = s_->Lstat(ctx, path);
  if (!a) return core::Fail(a.error());
  // Lstat does not follow links, so a link is removed itself and the tree it points to is left
  // alone.
  if (!a->IsDir() || a->IsSymlink()) return RemoveRemote(ctx, path);
  auto entries = s_->ReadDirAll(ctx, path);
  if (!entries) return core::Fail(entries.error());
  for (const auto& e : *entries) {
    if (e.name == "." || e.name == "..") continue;
    if (auto st = removeRemoteDepth(ctx, JoinRemote(path, e.name), depth + 1); !st) return st;
  }
  // Rmdir needs an empty directory, hence the children go first and the first failure among them
  // stops the removal.
  return s_->Rmdir(ctx, path);
}

core::Status Service::replaceRemote(const core::Context& ctx, const std::string& from, const std::string& to) {
  if (HasPosixRename()) return s_->PosixRename(ctx, from, to);
  return s_->Rename(ctx, from, to);
}

}  // namespace sftp
