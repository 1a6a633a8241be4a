// Remote file operations over one SFTP service on the dialled chain: listing,
// reading text, uploading and downloading single files.
#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>

#include "internal/audit/audit.h"
#include "internal/core/fdcopy.h"
#include "internal/core/id.h"
#include "internal/mcp/service.h"
#include "internal/platform/folders.h"
#include "internal/sftp/service.h"

namespace mcp {

namespace fs = std::filesystem;

namespace {

// One shared error that copyFileExclusive wraps and placeNoReplace looks for with core::Is, so a
// taken target can be told apart from other failures.
const core::Error& errExist() {
  static const core::Error e("file already exists");
  return e;
}

core::Error targetExists() { return core::Wrap(errExist(), "本地目标已存在"); }

// The last element of a "/" path (local or remote): trailing separators
// dropped, "." for an empty path and "/" for a path of separators only.
std::string baseName(std::string_view p) {
  if (p.empty()) return ".";
  while (p.size() > 1 && p.back() == '/') p.remove_suffix(1);
  if (p == "/") return "/";
  // For "/srv/logs//" the loop above leaves "/srv/logs"; the last separator is at index 4, so
  // "logs" is returned. A path without a separator comes back whole.
  auto k = p.rfind('/');
  return std::string(k == std::string_view::npos ? p : p.substr(k + 1));
}

// Changes ASCII letters only, without the locale, so the bytes of UTF-8 names pass through
// unchanged.
std::string upper(std::string_view s) {
  std::string out(s);
  for (auto& c : out) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  }
  return out;
}

// A name the local side can take as one plain file name (also on Windows,
// where the same data directory may be synchronised).
bool plainLocalName(std::string_view name) {
  if (name.empty() || name == "." || name == "..") return false;
  if (name.find_first_of("/\\:") != std::string_view::npos) return false;
  // Windows reserves device names even with an extension, so only the part before the first dot
  // counts: "nul.tar.gz" gives "NUL", and "con .txt" gives "CON" once the trailing space is
  // dropped.
  std::string stem = upper(name.substr(0, name.find('.')));
  while (!stem.empty() && (stem.back() == ' ')) stem.pop_back();
  static const char* kReserved[] = {"CON", "PRN", "AUX", "NUL", "CONIN$", "CONOUT$"};
  for (const char* r : kReserved) {
    if (stem == r) return false;
  }
  // The length test limits this to one digit from 1 to 9: "COM1.log" is refused, while "COM0" and
  // "COM10" pass.
  if (stem.size() == 4 && (stem.starts_with("COM") || stem.starts_with("LPT")) && stem[3] >= '1' && stem[3] <= '9') {
    return false;
  }
  return true;
}

// Compares whole path components, so "/data2/x" is not within "/data"; the root itself counts as
// within. The test is purely textual, so both paths must already be resolved by realPath.
bool within(const fs::path& p, const fs::path& root) {
  auto pi = p.begin();
  for (auto ri = root.begin(); ri != root.end(); ++ri, ++pi) {
    if (ri->empty()) continue;  // trailing separator of the root
    if (pi == p.end() || *pi != *ri) return false;
  }
  return true;
}

core::Status copyFileExclusive(const std::string& src, const std::string& dst) {
  int in = ::open(src.c_str(), O_RDONLY | O_CLOEXEC);
  if (in < 0) return core::Fail(sftp::LocalError("open", src, errno));
  struct stat st {};
  ::fstat(in, &st);
  // O_EXCL makes the existence test and the creation one step, so a file that appears at the last
  // moment is not overwritten. The mode bits of the source are passed on, still subject to the
  // umask.
  int out = ::open(dst.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, st.st_mode & 07777);
  if (out < 0) {
    // Saved first because the close below may change errno.
    int e = errno;
    ::close(in);
    if (e == EEXIST)
      return core::Fail(core::WrapText(errExist(), "本地目标已存在: " + sftp::LocalError("open", dst, e).Message()));
    return core::Fail(sftp::LocalError("open", dst, e));
  }
  core::Status result = core::Ok();
  if (auto e = core::CopyFdToEnd(in, out)) {
    result = core::Fail(e->reading ? sftp::LocalError("read", src, e->err) : sftp::LocalError("write", dst, e->err));
  }
  // Flushing brings delayed write errors to light while the copy can still be reported as failed.
  // It is skipped after a failed copy, so the first error is the one kept.
  if (result && ::fsync(out) != 0) result = core::Fail(sftp::LocalError("sync", dst, errno));
  // The close stands on the left of the condition so that it runs in every case; its error is used
  // only if nothing failed before.
  if (::close(out) != 0 && result) result = core::Fail(sftp::LocalError("close", dst, errno));
  ::close(in);
  // We created the target: a failed copy leaves nothing behind.
  if (!result) ::unlink(dst.c_str());
  return result;
}

}  // namespace

// Moves `src` to `dst` unless `dst` exists; where the file system cannot
// rename without replacing, the file is created exclusively and copied.
core::Status placeNoReplace(const std::string& src, const std::string& dst, bool forceCopy) {
  if (!forceCopy) {
    // The kernel checks and renames in one step, so no other process can create dst in between.
    if (::renameat2(AT_FDCWD, src.c_str(), AT_FDCWD, dst.c_str(), RENAME_NOREPLACE) == 0) return core::Ok();
    int e = errno;
    if (e == EEXIST) return core::Fail(targetExists());
    // These codes can mean that the flag or the call is not supported here, so the copy is tried.
    // Other errors are returned at once, including EXDEV for a move across file systems.
    if (e != EINVAL && e != ENOSYS && e != ENOTSUP && e != EPERM) {
      return core::Fail(sftp::LocalError("rename", dst, e));
    }
  }
  // Unlike the rename, the copy leaves src in place; removing it is up to the caller.
  auto st = copyFileExclusive(src, dst);
  if (!st && core::Is(st.error(), errExist())) return core::Fail(targetExists());
  return st;
}

void WriteFileEntryJSON(core::JsonWriter& w, const sftp::FileEntry& e) {
  auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(e.ModTime.time_since_epoch()).count();
  std::int64_t sec = ns / 1000000000;
  std::int64_t nsec = ns % 1000000000;
  // Division truncates towards zero, so times before 1970 need a correction: -1500000000 ns gives
  // sec -1 and nsec -500000000, which become -2 and 500000000. The nanoseconds thus stay in the
  // range 0 to 999999999.
  if (nsec < 0) {
    nsec += 1000000000;
    --sec;
  }
  w.BeginObject()
      .Str("Name", e.Name)
      .Str("FullPath", e.FullPath)
      .Boolean("IsParent", e.IsParent)
      .Boolean("IsDir", e.IsDir)
      .Boolean("IsCode", e.IsCode)
      .Boolean("IsExec", e.IsExec)
      .I64("SizeBytes", e.SizeBytes)
      .Str("SizeText", e.SizeText)
      .Str("PermText", e.PermText)
      .I64("Octal", e.Octal)
      .Str("ModTime", audit::FormatTimestamp(sec, nsec))
      .Str("ModText", e.ModText);
  w.EndObject();
}

namespace {

// The path with every symbolic link of its existing part resolved, made
// absolute and cleaned; the part that does not exist yet is kept as written.
core::Result<fs::path> realPath(const std::string& p) {
  std::error_code ec;
  fs::path abs = fs::absolute(p, ec);
  // The weak form accepts a path whose last parts do not exist, which a download target needs. It
  // runs only if the first call succeeded, so the earlier error is not lost.
  if (!ec) abs = fs::weakly_canonical(abs, ec);
  if (ec) return core::Fail(sftp::LocalError("stat", p, ec.value()));
  return abs;
}

// A name component that hides a file or folder ("." and ".." are resolved
// away by then).
bool hiddenBelow(const fs::path& p, const fs::path& root) {
  // Steps past the components of root first, so a dot name in the root's own path does not count.
  // This is only meaningful when p lies within root.
  auto pi = p.begin();
  for (auto ri = root.begin(); ri != root.end() && pi != p.end(); ++ri) {
    if (!ri->empty()) ++pi;
  }
  for (; pi != p.end(); ++pi) {
    const std::string name = pi->string();
    if (name.size() > 1 && name[0] == '.') return true;
  }
  return false;
}

// An outside agent reaches only the user's home folder, without the hidden
// files and folders below it (keys, shell start-up files, configuration),
// and the system's temporary folder. Checked on the resolved path before
// anything else, so that nothing is learnt about other paths.
core::Status confineAgentPath(const fs::path& real) {
  const std::string home = platform::UserHomeDir();
  auto realHome = realPath(home.empty() ? "/nonexistent" : home);
  // Being inside the home folder settles the answer here. A temporary folder that lies under a
  // hidden folder of the home is therefore refused and never reaches the test below.
  if (!home.empty() && realHome && within(real, *realHome)) {
    if (hiddenBelow(real, *realHome)) return core::Fail("MCP 不能访问主目录下的隐藏文件或目录");
    return core::Ok();
  }
  std::error_code ec;
  auto tmp = realPath(fs::temp_directory_path(ec).string());
  if (!ec && tmp && within(real, *tmp)) return core::Ok();
  return core::Fail("MCP 只能访问主目录或系统临时目录内的本地路径");
}

}  // namespace

// Expects a path already resolved by realPath. If the data directory itself cannot be resolved,
// the request is refused, since there is nothing to compare with.
core::Status Service::checkLocalPath(const fs::path& real) {
  auto root = realPath(dataDir_);
  if (!root) return core::Fail(root.error());
  if (within(real, *root)) return core::Fail("本地路径位于 Velmora 数据目录内，已拒绝访问");
  // The same file or folder under another name (a hard link, a bind mount)
  // is the data directory's as well.
  struct stat st {};
  if (::stat(real.c_str(), &st) != 0) return core::Ok();
  std::error_code ec;
  // Device and inode numbers together identify a file whatever its name. lstat looks at a link
  // inside the data directory itself, not at what it points to.
  auto same = [&](const fs::path& p) {
    struct stat o {};
    return ::lstat(p.c_str(), &o) == 0 && o.st_dev == st.st_dev && o.st_ino == st.st_ino;
  };
  if (same(*root)) return core::Fail("本地路径指向 Velmora 数据目录中的文件，已拒绝访问");
  // Walks the tree until a match, so the cost grows with the number of files in the data
  // directory.
  for (fs::recursive_directory_iterator it(*root, ec), end; !ec && it != end; it.increment(ec)) {
    if (same(it->path())) return core::Fail("本地路径指向 Velmora 数据目录中的文件，已拒绝访问");
  }
  return core::Ok();
}

// Runs the local check and the audit check before dialling, so a refused path or a failing audit
// costs no connection. The step therefore can rely on values that localCheck filled in. A null
// localCheck is skipped.
core::Status Service::withSFTP(const core::Context& ctx, operation& op, const RequestBase& req,
                               const std::function<core::Status()>& localCheck,
                               const std::function<core::Status(sftp::Service&)>& step) {
  auto route = planRoute(ctx, op, req.Session, req.MCPOnly);
  if (!route) return core::Fail(route.error());
  if (localCheck) {
    if (auto st = localCheck(); !st) return st;
  }
  if (auto st = checkAudit(); !st) return st;
  auto chain = dial(ctx, op, *route, req.AllowSavedCredentials);
  if (!chain) return core::Fail(chain.error());
  auto svc = sftp::Service::New(ctx, (*chain)->clientPtr());
  if (!svc) {
    (*chain)->Close();
    return core::Fail(contextError(ctx, svc.error()));
  }
  op.acted = true;
  // The result is held while the service and then the chain beneath it are closed, so both are
  // closed after a failed step too.
  auto st = step(**svc);
  (void)(*svc)->Close();
  (*chain)->Close();
  if (!st) return core::Fail(contextError(ctx, st.error()));
  return core::Ok();
}

core::Status Service::ListRemoteFiles(const core::Context& ctx, const ListFilesRequest& req,
                                      std::vector<sftp::FileEntry>& out) {
  out.clear();
  operation op(req.Source, "list_remote_files", "列出远端目录");
  // A stalled server must not hold the caller forever: the listing gets the
  // default command deadline, whose end closes the chain.
  auto [dctx, cancel] = core::WithTimeout(ctx, std::chrono::seconds(kExecTimeoutDefault));
  // The same deadline context serves route, dialling and listing, so the limit covers them
  // together and not each one separately.
  auto st = withSFTP(dctx, op, req, nullptr, [&](sftp::Service& s) -> core::Status {
    auto rows = s.ListRemoteDir(dctx, req.RemotePath);
    if (!rows) return core::Fail(rows.error());
    for (auto& r : *rows) {
      r.Name = op.redact(r.Name);
      r.FullPath = op.redact(r.FullPath);
    }
    out = std::move(*rows);
    return core::Ok();
  });
  cancel();
  return finishWith(op, st);
}

core::Status Service::ReadRemoteTextFile(const core::Context& ctx, const ReadFileRequest& req, ReadFileResult& out) {
  out = ReadFileResult{};
  operation op(req.Source, "read_remote_text_file", "读取远端文本");
  // Collects the early returns in one lambda, so that every outcome, including an empty path,
  // passes through finishWith.
  auto run = [&]() -> core::Status {
    if (req.RemotePath.empty()) return core::Fail("请提供远端文件路径");
    auto [dctx, cancel] = core::WithTimeout(ctx, std::chrono::seconds(kExecTimeoutDefault));
    auto st = withSFTP(dctx, op, req, nullptr, [&](sftp::Service& s) -> core::Status {
      auto snap = s.LoadRemoteTextFile(dctx, req.RemotePath);
      if (!snap) return core::Fail(snap.error());
      // Redaction comes before the cut: a secret split by the limit would no longer match as a
      // whole, and its first part would be returned.
      std::string content = op.redact(snap->Content);
      std::string cut =
          cutUTF8(content, static_cast<std::size_t>(bounded(req.MaxBytes, kReadBytesDefault, kReadBytesMax)));
      const std::int64_t maxLines = req.MaxLines <= 0 ? kReadLinesDefault : req.MaxLines;
      std::size_t pos = 0;
      std::int64_t lines = 0;
      // Moves pos just past each newline. With "a\nb\nc" and a limit of 2, pos goes to 2 and then
      // 4, which keeps "a\nb\n". A last line without a newline counts as a line.
      while (pos < cut.size() && lines < maxLines) {
        auto nl = cut.find('\n', pos);
        pos = nl == std::string::npos ? cut.size() : nl + 1;
        ++lines;
      }
      cut.resize(pos);
      out.RemotePath = op.redact(snap->RemotePath);
      out.Bytes = static_cast<std::int64_t>(cut.size());
      out.Lines = lines;
      // Compared with the whole redacted text, so it covers both the byte and the line limit. It
      // must be set before cut is moved away below.
      out.Truncated = cut.size() < content.size();
      out.Content = std::move(cut);
      return core::Ok();
    });
    cancel();
    return st;
  };
  return finishWith(op, run());
}

core::Status Service::UploadFile(const core::Context& ctx, const TransferRequest& req, TransferFileResult& out) {
  out = TransferFileResult{};
  operation op(req.Source, "upload_file", "上传文件");
  auto run = [&]() -> core::Status {
    if (req.RemotePath.empty()) return core::Fail("请提供远端目录");
    // The remote name comes from the path as the caller wrote it. A link "latest" is uploaded as
    // "latest", though the bytes are read from the file it resolves to.
    const std::string target = sftp::JoinRemote(req.RemotePath, baseName(req.LocalPath));
    // The file is read under its real name, the one that was checked.
    fs::path real;
    // Runs inside withSFTP before the step and fills in real, which the step then opens.
    auto check = [&]() -> core::Status {
      auto r = realPath(req.LocalPath);
      if (!r) return core::Fail(r.error());
      real = std::move(*r);
      if (req.MCPOnly) {
        if (auto c = confineAgentPath(real); !c) return c;
      }
      struct stat st {};
      if (::stat(real.c_str(), &st) != 0) return core::Fail(sftp::LocalError("stat", req.LocalPath, errno));
      if (!S_ISREG(st.st_mode)) return core::Fail(sftp::ErrNotRegularFile());
      return checkLocalPath(real);
    };
    std::int64_t bytes = 0;
    auto st = withSFTP(ctx, op, req, check, [&](sftp::Service& s) -> core::Status {
      auto r = s.UploadFileOpts(ctx, real.string(), target, sftp::TransferOptions{},
                                [&bytes](std::int64_t done, std::int64_t) { bytes = done; });
      return r.Status;
    });
    // The result fields are filled only after success; on failure out keeps the defaults set at
    // the start.
    if (!st) return st;
    out.LocalPath = op.redact(req.LocalPath);
    out.RemotePath = op.redact(target);
    out.Bytes = bytes;
    return core::Ok();
  };
  return finishWith(op, run());
}

core::Status Service::DownloadFile(const core::Context& ctx, const TransferRequest& req, TransferFileResult& out) {
  out = TransferFileResult{};
  operation op(req.Source, "download_file", "下载文件");
  auto run = [&]() -> core::Status {
    const std::string name = baseName(req.RemotePath);
    // An empty remote path yields "." and one ending in "/.." yields "..". Both are refused here,
    // so the joined path stays directly inside the chosen folder.
    if (!plainLocalName(name)) return core::Fail("远端文件名无效");
    if (auto st = sftp::CheckLocalFileName(name, false); !st) return st;
    const std::string target = (fs::path(req.LocalPath) / name).string();
    // The file is written under the real name of the folder, the one that
    // was checked.
    fs::path realDir;
    std::string realTarget;
    auto check = [&]() -> core::Status {
      auto r = realPath(req.LocalPath);
      if (!r) return core::Fail(r.error());
      realDir = std::move(*r);
      realTarget = (realDir / name).string();
      if (req.MCPOnly) {
        // The file name is included in the test, so a download called ".profile" straight into the
        // home folder is refused as hidden.
        if (auto c = confineAgentPath(realDir / name); !c) return c;
      }
      struct stat st {};
      if (::stat(realDir.c_str(), &st) != 0) return core::Fail(sftp::LocalError("stat", req.LocalPath, errno));
      if (!S_ISDIR(st.st_mode)) return core::Fail("请选择已存在的本地目录");
      if (auto s = checkLocalPath(realDir); !s) return s;
      struct stat tst {};
      // lstat sees a symbolic link as itself, so even a dangling link counts as an existing
      // target.
      if (::lstat(realTarget.c_str(), &tst) != 0) {
        if (errno == ENOENT) return core::Ok();
        return core::Fail(sftp::LocalError("lstat", target, errno));
      }
      // Saves a useless transfer; the final decision falls in placeNoReplace, as the target may
      // still appear meanwhile.
      if (!req.Overwrite) return core::Fail(targetExists());
      if (!S_ISREG(tst.st_mode)) return core::Fail(sftp::ErrNotRegularFile());
      return checkLocalPath(realTarget);
    };
    std::int64_t bytes = 0;
    auto st = withSFTP(ctx, op, req, check, [&](sftp::Service& s) -> core::Status {
      // The temporary folder lies inside the target folder, which keeps the final rename on one
      // file system and keeps a partial download from showing under the final name.
      std::string tmpl = (realDir / ".velmora-download-XXXXXX").string();
      if (::mkdtemp(tmpl.data()) == nullptr) return core::Fail(sftp::LocalError("mkdtemp", tmpl, errno));
      // Removes the folder on every way out of the step, with or without the file in it. The error
      // code overload keeps a failed removal from throwing out of the destructor.
      struct removeDir {
        std::string p;
        ~removeDir() {
          std::error_code ec;
          fs::remove_all(p, ec);
        }
      } cleanup{tmpl};
      const std::string tmpFile = (fs::path(tmpl) / "download").string();
      auto r = s.DownloadFileOpts(ctx, req.RemotePath, tmpFile, sftp::TransferOptions{},
                                  [&bytes](std::int64_t done, std::int64_t) { bytes = done; });
      if (!r.Status) return r.Status;
      // Last look at cancellation before the target is touched.
      if (ctx.Done()) return core::Fail(ctx.Err());
      if (req.Overwrite) {
        // Replaces the old file in one step, so a reader finds either the old content or the new.
        if (::rename(tmpFile.c_str(), realTarget.c_str()) != 0) {
          return core::Fail(sftp::LocalError("rename", target, errno));
        }
        return core::Ok();
      }
      return placeNoReplace(tmpFile, realTarget, false);
    });
    if (!st) return st;
    out.LocalPath = op.redact(target);
    out.RemotePath = op.redact(req.RemotePath);
    out.Bytes = bytes;
    return core::Ok();
  };
  return finishWith(op, run());
}

}  // namespace mcp
