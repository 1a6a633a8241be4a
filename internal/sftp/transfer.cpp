// One file at a time: uploads and downloads (partial files, resume,
// replacement), uploads of byte blocks and the /tmp fallback.
#include "internal/sftp/service.h"

#include <sys/stat.h>

#include <fcntl.h>
#include <unistd.h>
#include <algorithm>
#include <atomic>
#include <cerrno>
#include <climits>
#include <condition_variable>
#include <cstring>
#include <filesystem>
#include <mutex>
#include <optional>
#include <system_error>
#include <thread>
#include <vector>

#include "internal/core/atomicfile.h"
#include "internal/sftp/ends.h"
#include "internal/sftp/readahead.h"
#include "internal/sftp/reader.h"
#include "internal/sftp/writer.h"

namespace sftp {

namespace fs = std::filesystem;

namespace {

// Reads exactly n bytes at off from a local file.
bool preadAll(int fd, std::string& out, std::size_t n, off_t off) {
  out.resize(n);
  std::size_t got = 0;
  while (got < n) {
    ssize_t k = ::pread(fd, out.data() + got, n - got, off + static_cast<off_t>(got));
    if (k < 0 && errno == EINTR) continue;
    if (k <= 0) return false;
    got += static_cast<std::size_t>(k);
  }
  return true;
}

// Reads exactly n bytes at off from a remote handle.
bool remoteReadAll(const core::Context& ctx, Session& s, const Handle& h, std::string& out, std::size_t n,
                   std::uint64_t off) {
  out.clear();
  while (out.size() < n) {
    auto len = static_cast<std::uint32_t>(std::min<std::size_t>(32768, n - out.size()));
    auto d = s.ReadAt(ctx, h, off + out.size(), len);
    if (!d || d->empty()) return false;
    out += *d;
  }
  return out.size() == n;
}

constexpr std::size_t kResumeCheck = 64 * 1024;

// Whether the local file `fd` and the remote file `h` hold the same bytes in
// the last kResumeCheck (or fewer) before offset `p`: a partial file is
// continued only when it ends like the source at that offset.
bool sameBytesBefore(const core::Context& ctx, int fd, Session& s, const Handle& h, std::int64_t p) {
  const std::size_t k = static_cast<std::size_t>(std::min<std::int64_t>(p, kResumeCheck));
  std::string mine, theirs;
  return preadAll(fd, mine, k, static_cast<off_t>(p - static_cast<std::int64_t>(k))) &&
         remoteReadAll(ctx, s, h, theirs, k, static_cast<std::uint64_t>(p) - k) && mine == theirs;
}

// Starts a remote partial file afresh: whatever has the name is removed (a
// link is removed itself, never followed) and the file is created
// exclusively, owner-only, so nothing planted under the name is written
// through.
core::Result<Handle> openFreshRemotePartial(const core::Context& ctx, Session& s, const std::string& partial) {
  FileAttrs create;
  create.flags = ATTR_PERMISSIONS;
  create.perm = 0600;
  // The REMOVE and the exclusive OPEN go out together (servers answer one
  // request after the other); should the OPEN still find the old name, the
  // two are repeated one after the other.
  s.RemoveAsync(partial);
  auto h = s.OpenFile(ctx, partial, FXF_WRITE | FXF_CREAT | FXF_EXCL, create);
  if (h || ctx.Done()) return h;
  (void)s.Remove(ctx, partial);
  return s.OpenFile(ctx, partial, FXF_WRITE | FXF_CREAT | FXF_EXCL, create);
}

// The process's file-creation mask, read without changing it (umask() can
// only be read by setting it, which races with other threads creating files).
// Opens a local transfer source. The open does not wait (a named pipe
// would block an ordinary open until someone writes to it); blocking
// reads are switched back on once the caller has seen a regular file.
int openSource(const std::string& path) { return ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK); }
void blockingReads(int fd) { ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) & ~O_NONBLOCK); }

// How a copy into a remote handle ended.
struct RemoteCopy {
  core::Status copied = core::Ok();
  core::Status closed = core::Ok();
  bool aborted = false;     // the watchdog or the context stopped it
  std::uint64_t acked = 0;  // end of the bytes the server confirmed without a gap
};

// Copies `src` into the open remote handle `h` from `offset` under the stall
// watchdog, then closes the handle: without waiting when the copy was
// aborted, else after giving a finished copy the permissions `finalMode`
// (when set).
RemoteCopy copyToRemote(const core::Context& ctx, Session& s, const Handle& h, ByteReader& src, std::int64_t offset,
                        std::int64_t total, const ProgressFunc& progress, std::optional<std::uint32_t> finalMode) {
  RemoteWriter writer(h, static_cast<std::uint64_t>(offset));
  std::optional<ReadAhead> ahead;
  if (!src.Lends() && total - offset >= kReadAheadFrom) {
    ahead.emplace(src);
    if (!ahead->Start()) ahead.reset();
  }
  std::atomic<bool> aborted{false};
  auto abort = [&] {
    aborted = true;
    writer.Abort();
    if (ahead) ahead->Cancel();
  };
  RemoteWriteEnd dst(writer, s, h, finalMode);
  RemoteCopy r;
  r.copied = copyWithStallWatchdog(ctx, dst, ahead ? static_cast<ByteReader&>(*ahead) : src, offset, total, abort,
                                   progress);
  r.aborted = aborted.load();
  if (dst.close) {
    // The CLOSE went out with the last writes.
    if (r.aborted) {
      (void)dst.close->Abandon();
    } else if (!dst.close->Wait(ctx) && dst.close->Abandon()) {
      r.closed = core::Fail(ctx.Err());
    } else {
      r.closed = Session::StatusResult(*dst.close);
    }
  } else if (r.aborted) {
    s.CloseHandleAsync(h);
  } else {
    r.closed = s.CloseHandle(ctx, h);
  }
  r.acked = writer.Acked();
  return r;
}

// A transfer's outcome: the end of the context first, then a failed copy,
// then a failed close.
core::Status transferOutcome(const core::Context& ctx, const core::Status& copied, const core::Status& closed) {
  if (ctx.Done()) return core::Fail(ctx.Err());
  if (!copied) return copied;
  return closed;
}

// Fills a fresh partial file of the /tmp fallback; a failed copy removes it.
core::Status fillTmpPartial(const core::Context& ctx, Session& s, const std::string& partial, const Handle& h,
                            ByteReader& src, std::int64_t total, const ProgressFunc& progress) {
  auto sent = copyToRemote(ctx, s, h, src, 0, total, progress, std::nullopt);
  auto outcome = transferOutcome(ctx, sent.copied, sent.closed);
  if (!outcome) (void)s.Remove(core::Context(), partial);  // even after the context ended
  return outcome;
}

}  // namespace

core::Status CheckLocalFileName(std::string_view name, bool withPartial) {
  constexpr std::size_t kNameMax = NAME_MAX;
  if (name.size() > kNameMax) {
    return core::Fail("本地文件名长 " + std::to_string(name.size()) + " 字节，超过 " + std::to_string(kNameMax) +
                      " 字节上限");
  }
  constexpr std::string_view kPartial = ".velmpart";
  if (withPartial && name.size() + kPartial.size() > kNameMax) {
    return core::Fail("本地文件名长 " + std::to_string(name.size()) + " 字节，加上传输中的 .velmpart 后缀超过 " +
                      std::to_string(kNameMax) + " 字节上限");
  }
  return core::Ok();
}

core::Status mkdirAllLocal(const std::string& path) {
  const fs::path dir(path);
  if (dir.empty()) return core::Ok();
  struct stat st {};
  if (stat(dir.c_str(), &st) == 0) {
    if (S_ISDIR(st.st_mode)) return core::Ok();
    return core::Fail(LocalError("mkdir", dir.string(), ENOTDIR));
  }
  fs::path parent = dir.parent_path();
  if (!parent.empty() && parent != dir) {
    if (auto r = mkdirAllLocal(parent); !r) return r;
  }
  if (::mkdir(dir.c_str(), 0755) != 0 && errno != EEXIST) return core::Fail(LocalError("mkdir", dir.string(), errno));
  return core::Ok();
}

TransferResult Service::UploadFileOpts(const core::Context& ctx, const std::string& local, const std::string& target,
                                       TransferOptions opts, const ProgressFunc& progress) {
  return uploadFile(ctx, local, target, opts, progress, true);
}

std::shared_ptr<Call> Service::sendReplace(const std::string& from, const std::string& to) {
  return HasPosixRename() ? s_->SendPosixRename(from, to) : s_->SendRename(from, to);
}

core::Status Service::awaitReplace(const core::Context& ctx, Call& call) {
  constexpr std::chrono::seconds kGrace{5};
  if (!call.Wait(ctx)) {
    auto [grace, cancel] = core::WithTimeout(core::Context::Background(), kGrace);
    const bool answered = call.Wait(grace);
    cancel();
    if (!answered && call.Abandon()) return core::Fail(ctx.Err());
  }
  return Session::StatusResult(call);
}

TransferResult Service::uploadFile(const core::Context& ctx, const std::string& local, const std::string& target,
                                   TransferOptions opts, const ProgressFunc& progress, bool makeParent,
                                   const UploadChain* chain) {
  TransferResult res;
  int fd = openSource(local);
  if (fd < 0) {
    res.Status = core::Fail(LocalError("open", local, errno));
    return res;
  }
  struct Closer {
    int fd;
    ~Closer() { ::close(fd); }
  } closer{fd};
  struct stat st {};
  if (fstat(fd, &st) != 0) {
    res.Status = core::Fail(LocalError("stat", local, errno));
    return res;
  }
  if (!S_ISREG(st.st_mode)) {
    res.Status = core::Fail(ErrNotRegularFile());
    return res;
  }
  blockingReads(fd);
  const std::int64_t total = st.st_size;
  if (makeParent) (void)MkdirAllRemote(ctx, RemoteParent(target));
  const std::string partial = target + ".velmpart";
  std::int64_t offset = 0;
  if (opts.Resume) {
    auto pa = s_->Lstat(ctx, partial);  // a link in its place is never continued
    if (pa && pa->IsRegular() && pa->Size() > 0 && pa->Size() < total &&
        ::lseek(fd, pa->Size(), SEEK_SET) == pa->Size()) {
      // The partial must end with the same bytes as the source at that
      // offset; a partial of another file starts over.
      const std::int64_t p = pa->Size();
      bool same = false;
      auto h = s_->OpenFile(ctx, partial, FXF_READ, FileAttrs{});
      if (h) {
        same = sameBytesBefore(ctx, fd, *s_, *h, p);
        (void)s_->CloseHandle(ctx, *h);
      }
      if (same) {
        offset = p;
        res.Resumed = true;
      }
    }
    if (!res.Resumed) ::lseek(fd, 0, SEEK_SET);
  }
  auto h = res.Resumed ? s_->OpenFile(ctx, partial, FXF_WRITE | FXF_APPEND, FileAttrs{})
                       : openFreshRemotePartial(ctx, *s_, partial);
  if (!h) {
    res.Resumed = false;
    res.Status = core::Fail(h.error());
    return res;
  }
  if (chain != nullptr && chain->beforeData) {
    if (auto st = chain->beforeData(); !st) {
      s_->CloseHandleAsync(*h);
      if (!res.Resumed) s_->RemoveAsync(partial);
      res.Resumed = false;
      res.Status = st;
      return res;
    }
  }
  FdReader src(fd, local);
  auto sent = copyToRemote(ctx, *s_, *h, src, offset, total, progress, static_cast<std::uint32_t>(st.st_mode) & 0777);
  core::Status outcome = transferOutcome(ctx, sent.copied, sent.closed);
  if (!outcome) {
    const bool stalled = outcome.error().Is(ErrTransferStalled());
    if (!opts.KeepPartOnCancel) {
      if (stalled) {
        // The server stopped answering: ask for the removal without waiting.
        s_->RemoveAsync(partial);
      } else {
        (void)s_->Remove(core::Context(), partial);
      }
    } else if (!sent.aborted && !stalled) {
      // A write that failed in the middle may leave a gap: keep only the
      // confirmed prefix, so a later resume continues from sound bytes.
      FileAttrs sz;
      sz.flags = ATTR_SIZE;
      sz.size = sent.acked;
      (void)s_->SetStat(core::Context(), partial, sz);
    }
    res.Status = outcome;
    return res;
  }
  if (chain != nullptr && chain->replace != nullptr) {
    *chain->replace = sendReplace(partial, target);
    res.Status = core::Ok();
    return res;
  }
  res.Status = replaceRemote(ctx, partial, target);
  return res;
}

core::Status Service::UploadFile(const core::Context& ctx, const std::string& local, const std::string& remote,
                                 const ProgressFunc& progress) {
  return UploadFileOpts(ctx, local, remote, TransferOptions{}, progress).Status;
}

TransferResult Service::DownloadFile(const core::Context& ctx, const std::string& remote, const std::string& local,
                                     const ProgressFunc& progress) {
  return DownloadFileOpts(ctx, remote, local, TransferOptions{true, true}, progress);
}

TransferResult Service::DownloadFileOpts(const core::Context& ctx, const std::string& source, const std::string& target,
                                         TransferOptions opts, const ProgressFunc& progress) {
  return downloadFile(ctx, source, target, opts, progress, nullptr);
}

TransferResult Service::downloadFile(const core::Context& ctx, const std::string& source, const std::string& target,
                                     TransferOptions opts, const ProgressFunc& progress, const FileAttrs* known) {
  TransferResult res;
  // The STAT comes first: opening what is not a regular file (a named pipe)
  // could block the server. A tree already knows its regular files.
  std::optional<FileAttrs> a;
  if (known != nullptr) {
    a = *known;
  } else {
    auto st = s_->Stat(ctx, source);
    if (!st) {
      res.Status = core::Fail(st.error());
      return res;
    }
    a = *st;
  }
  if (!a->IsRegular()) {
    res.Status = core::Fail(ErrNotRegularFile());
    return res;
  }
  auto h = s_->OpenFile(ctx, source, FXF_READ, FileAttrs{});
  if (!h) {
    res.Status = core::Fail(h.error());
    return res;
  }
  const std::int64_t total = a->Size();
  std::atomic<bool> aborted{false};
  // A read handle's CLOSE is not waited for: nothing of the copy depends on it.
  struct RemoteCloser {
    Session& s;
    const Handle& h;
    ~RemoteCloser() { s.CloseHandleAsync(h); }
  } remoteCloser{*s_, *h};

  const fs::path targetPath(target);
  if (auto st = CheckLocalFileName(targetPath.filename().string(), true); !st) {
    res.Status = st;
    return res;
  }
  if (auto st = mkdirAllLocal(targetPath.parent_path()); !st) {
    res.Status = st;
    return res;
  }
  const std::string partial = target + ".velmpart";
  std::int64_t offset = 0;
  // The partial file is private while it grows: it is created anew with
  // O_EXCL|O_NOFOLLOW (a name planted beforehand, a link included, is never
  // opened), and a resume continues only a regular file of this user that
  // nobody else can reach. The final mode is set when the copy is complete.
  int fd = -1;
  if (opts.Resume) {
    fd = ::open(partial.c_str(), O_RDWR | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK);
    struct stat pst {};
    if (fd >= 0 && ::fstat(fd, &pst) == 0 && S_ISREG(pst.st_mode) && pst.st_uid == ::geteuid() &&
        (pst.st_mode & 077) == 0 && pst.st_size > 0 && pst.st_size < total &&
        sameBytesBefore(ctx, fd, *s_, *h, pst.st_size) && ::lseek(fd, 0, SEEK_END) == pst.st_size) {
      offset = pst.st_size;
      res.Resumed = true;
    } else if (fd >= 0) {
      ::close(fd);
      fd = -1;
    }
  }
  if (fd < 0) {
    if (::unlink(partial.c_str()) != 0 && errno != ENOENT) {
      res.Status = core::Fail(LocalError("remove", partial, errno));
      return res;
    }
    fd = ::open(partial.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK, 0600);
  }
  if (fd < 0) {
    res.Status = core::Fail(LocalError("open", partial, errno));
    return res;
  }
  RemoteReader reader(*h, static_cast<std::uint64_t>(offset), static_cast<std::uint64_t>(total));
  auto abort = [&] {
    aborted = true;
    reader.Abort();
  };
  RemoteReadEnd src(reader);
  FdWriter dst(fd, partial);
  auto copied = copyWithStallWatchdog(ctx, dst, src, offset, total, abort, progress);
  core::Status closed = core::Ok();
  // Never wider for group and others than the remote file or the umask.
  if (copied && ::fchmod(fd, static_cast<mode_t>(((0644 & a->ModeBits()) & ~core::CurrentUmask()) | 0600)) != 0) {
    closed = core::Fail(LocalError("chmod", partial, errno));
  }
  if (::close(fd) != 0 && closed) closed = core::Fail(LocalError("close", partial, errno));
  core::Status outcome = transferOutcome(ctx, copied, closed);
  if (!outcome) {
    if (!opts.KeepPartOnCancel) ::unlink(partial.c_str());
    res.Status = outcome;
    return res;
  }
  if (::rename(partial.c_str(), target.c_str()) != 0) {
    res.Status = core::Fail(LocalError("rename", partial, errno));
    return res;
  }
  return res;
}

// ---- uploads of byte blocks and the /tmp fallback ------------------------------------------

core::Status Service::uploadBytes(const core::Context& ctx, std::string_view bytes, const std::string& target,
                                  const ProgressFunc& progress) {
  (void)MkdirAllRemote(ctx, RemoteParent(target));
  const std::string partial = target + ".velmpart";
  auto h = openFreshRemotePartial(ctx, *s_, partial);
  if (!h) return core::Fail(h.error());
  BytesReader src(bytes);
  auto sent = copyToRemote(ctx, *s_, *h, src, 0, static_cast<std::int64_t>(bytes.size()), progress, 0644);
  core::Status outcome = transferOutcome(ctx, sent.copied, sent.closed);
  if (!outcome) {
    if (sent.aborted) {
      s_->RemoveAsync(partial);
    } else {
      (void)s_->Remove(core::Context(), partial);
    }
    return outcome;
  }
  return replaceRemote(ctx, partial, target);
}

// The /tmp fallback in its safe form: /tmp is shared with every user, so
// the partial file is created exclusively (an existing name, a link
// included, is never opened) with mode 0600, a taken target name moves on
// to the next free copy name, and the finished file is moved with a plain
// rename, which never replaces anything. Whatever stops the fallback, the
// error reported is the first attempt's.
core::Result<FallbackUpload> Service::uploadWithTmpFallback(
    const core::Context& ctx, const std::string& dir, const std::string& name,
    const std::function<core::Status(const std::string& target)>& first,
    const std::function<core::Status(const std::string& partial, const Handle& h)>& write) {
  const std::string d = dir.empty() ? "." : dir;
  const std::string target = JoinRemote(d, name);
  auto firstTry = first(target);
  if (firstTry) return FallbackUpload{target, false};
  if (!IsPermissionDeniedError(firstTry.error()) || d == "/tmp") return core::Fail(firstTry.error());
  const std::string base = JoinRemote("/tmp", name);
  if (RemoteParent(base) != "/tmp") return core::Fail(firstTry.error());
  for (int n = 0; n < 1000; ++n) {
    if (!ctx.Check()) return core::Fail(firstTry.error());
    const std::string cand = n == 0 ? base : RemoteCopyName(base, n);
    if (s_->Lstat(ctx, cand)) continue;  // taken
    const std::string partial = cand + ".velmpart";
    FileAttrs create;
    create.flags = ATTR_PERMISSIONS;
    create.perm = 0600;
    auto h = s_->OpenFile(ctx, partial, FXF_WRITE | FXF_CREAT | FXF_EXCL, create);
    if (!h) {
      if (s_->Lstat(ctx, partial)) continue;  // someone else's name
      return core::Fail(firstTry.error());
    }
    if (!write(partial, *h)) return core::Fail(firstTry.error());
    if (!s_->Rename(ctx, partial, cand)) {
      (void)s_->Remove(core::Context(), partial);
      return core::Fail(firstTry.error());
    }
    return FallbackUpload{cand, true};
  }
  return core::Fail(firstTry.error());
}

core::Result<FallbackUpload> Service::UploadBytesWithTmpFallback(const core::Context& ctx, std::string_view bytes,
                                                                 const std::string& dir, const std::string& name) {
  return uploadWithTmpFallback(
      ctx, dir, name, [&](const std::string& target) { return uploadBytes(ctx, bytes, target, nullptr); },
      [&](const std::string& partial, const Handle& h) {
        BytesReader src(bytes);
        return fillTmpPartial(ctx, *s_, partial, h, src, static_cast<std::int64_t>(bytes.size()), nullptr);
      });
}

core::Result<FallbackUpload> Service::UploadFileWithTmpFallback(const core::Context& ctx, const std::string& local,
                                                                const std::string& dir, const ProgressFunc& progress) {
  const std::string name = fs::path(local).filename().string();
  return uploadWithTmpFallback(
      ctx, dir, name,
      [&](const std::string& target) { return UploadFileOpts(ctx, local, target, TransferOptions{}, progress).Status; },
      [&](const std::string& partial, const Handle& h) -> core::Status {
        int fd = openSource(local);
        if (fd < 0) return core::Fail(LocalError("open", local, errno));
        struct Closer {
          int fd;
          ~Closer() { ::close(fd); }
        } closer{fd};
        struct stat st {};
        if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) return core::Fail(ErrNotRegularFile());
        blockingReads(fd);
        FdReader src(fd, local);
        return fillTmpPartial(ctx, *s_, partial, h, src, st.st_size, progress);
      });
}

}  // namespace sftp
