// Remote and local text files for the editor: loads refuse what is not an
// editable text, saves go through a temporary file beside the target and
// check that nobody changed the file meanwhile.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <climits>
#include <cstdlib>
#include <filesystem>

#include "internal/core/atomicfile.h"
#include "internal/core/encoding.h"
#include "internal/core/id.h"
#include "internal/sftp/reader.h"
#include "internal/sftp/service.h"
#include "internal/sftp/writer.h"

namespace sftp {

namespace fs = std::filesystem;

namespace {

// Loads and saves the editor's text files on the server and on the local disk. A load follows
// links to the real file, refuses what is not a regular, small enough UTF-8 text, and returns a
// snapshot with the content, path and line ending. A save takes that snapshot back, writes the new
// text to a temporary file, loads the target again and replaces it when path and content still
// match. The snapshot a save returns is the base for the next one. Remote saves also clear away
// temporaries that earlier saves left in the same directory.
const core::Error& errRealPathChanged() {
  static const core::Error e("目标已变为符号链接，请重新打开后编辑");
  return e;
}

// Decodes each sequence to its code point, because the bit patterns alone would let overlong forms
// and surrogates through. An empty text is valid.
bool validUTF8(std::string_view s) {
  const auto* p = reinterpret_cast<const unsigned char*>(s.data());
  std::size_t i = 0, n = s.size();
  while (i < n) {
    unsigned char c = p[i];
    if (c < 0x80) {
      ++i;
      continue;
    }
    std::size_t len;
    std::uint32_t cp;
    if ((c & 0xE0) == 0xC0) {
      len = 2;
      cp = c & 0x1F;
    } else if ((c & 0xF0) == 0xE0) {
      len = 3;
      cp = c & 0x0F;
    } else if ((c & 0xF8) == 0xF0) {
      len = 4;
      cp = c & 0x07;
    } else {
      // A continuation byte with no lead, or a byte from 0xF8 up.
      return false;
    }
    // A sequence cut off by the end of the text; this must come before the loop below reads its
    // bytes.
    if (i + len > n) return false;
    for (std::size_t k = 1; k < len; ++k) {
      if ((p[i + k] & 0xC0) != 0x80) return false;
      cp = (cp << 6) | (p[i + k] & 0x3F);
    }
    // Refuses overlong forms: C0 80 decodes to 0, which belongs in one byte and not in two.
    if ((len == 2 && cp < 0x80) || (len == 3 && cp < 0x800) || (len == 4 && cp < 0x10000)) return false;
    // ED A0 80 decodes to 0xD800, the first surrogate, which UTF-8 does not allow.
    if (cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return false;
    i += len;
  }
  return true;
}

std::string remoteDir(const std::string& p) { return RemoteParent(p); }

// Used both to make names and to recognise them for removal, so the two stay in step.
constexpr std::string_view kEditTempPrefix = ".velmora-edit-";

std::string randomName() {
  // 17 bytes are 136 bits, and 26 characters of 5 bits use 130 of them. With 16 bytes the last
  // character would not be fully random.
  auto b = core::RandomBytes(17);
  std::string s = core::Base32Encode(b, false);
  return std::string(kEditTempPrefix) + s.substr(0, 26);
}

std::int64_t localSeconds() {
  return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
}

}  // namespace

// Accepts exactly what randomName makes: the 14 character prefix and 26 characters of the Base32
// alphabet, 40 in all. Files are deleted on the strength of this match, so a change to one
// function needs the same change in the other.
bool IsEditTempName(std::string_view name) {
  if (name.size() != kEditTempPrefix.size() + 26 || !name.starts_with(kEditTempPrefix)) return false;
  return std::all_of(name.begin() + kEditTempPrefix.size(), name.end(),
                     [](char c) { return (c >= 'A' && c <= 'Z') || (c >= '2' && c <= '7'); });
}

// Decides whether a listed file may be deleted as the remains of an earlier save. Each test has to
// pass, and an entry whose server sent no owner, mode or times is kept.
bool IsStaleEditTemp(const DirEntry& e, std::uint32_t uid, std::int64_t serverNow) {
  const FileAttrs& a = e.attrs;
  const std::uint32_t need = ATTR_UIDGID | ATTR_PERMISSIONS | ATTR_ACMODTIME;
  if (!IsEditTempName(e.name) || (a.flags & need) != need) return false;
  // Temporaries are created with 0600 under the user's own uid; anything else is left alone.
  if (!a.IsRegular() || a.ModeBits() != 0600 || a.uid != uid) return false;
  const auto timeout = std::chrono::duration_cast<std::chrono::seconds>(kEditSaveTimeout).count();
  // Both times come from the server, so a wrong local clock does no harm. The sum is made in 64
  // bits, where the 32 bit mtime cannot wrap. A file exactly as old as the timeout is still kept.
  return static_cast<std::int64_t>(a.mtime) + timeout < serverNow;
}

std::vector<std::string> Service::removeStaleEdits(const core::Context& ctx, const std::string& dir,
                                                   const std::vector<DirEntry>& entries, std::uint32_t uid,
                                                   std::int64_t serverNow, std::string_view keep) {
  std::vector<std::string> removed;
  for (const auto& e : entries) {
    // keep is the temporary of the save now running, which would otherwise be at risk if its time
    // looked old.
    if (e.name == keep || !IsStaleEditTemp(e, uid, serverNow)) continue;
    // A failed removal is passed over; the returned names are those really removed.
    if (s_->Remove(ctx, JoinRemote(dir, e.name))) removed.push_back(e.name);
  }
  return removed;
}

core::Status checkEditableFile(bool regular, std::int64_t size) {
  if (!regular) return core::Fail(ErrNotRegularFile());
  if (size > kTextFileLimit) return core::Fail(ErrFileTooLarge());
  return core::Ok();
}

core::Status checkEditableBytes(std::string_view bytes) {
  if (static_cast<std::int64_t>(bytes.size()) > kTextFileLimit) return core::Fail(ErrFileTooLarge());
  // NUL is valid UTF-8, so it needs its own search.
  if (bytes.find('\0') != std::string_view::npos || !validUTF8(bytes)) return core::Fail(ErrBinaryFile());
  return core::Ok();
}

std::string textLineEnding(std::string_view bytes) {
  return bytes.find("\r\n") != std::string_view::npos ? "CRLF" : "LF";
}

std::string textPayload(std::string_view text, std::string_view lineEnding) {
  // Other endings leave the text as it is, so pairs the user typed or pasted stay.
  if (lineEnding != "CRLF") return std::string(text);
  std::string out;
  // Room for one extra byte per 16, which suits lines of about that length or longer; shorter
  // lines just make the string grow.
  out.reserve(text.size() + text.size() / 16);
  for (std::size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    if (c == '\r' && i + 1 < text.size() && text[i + 1] == '\n') continue;  // the pair becomes one line feed
    if (c == '\n') {
      out += "\r\n";
    } else {
      out += c;
    }
  }
  return out;
}

// ---- remote -------------------------------------------------------------------------------

core::Result<RemoteTextSnapshot> Service::LoadRemoteTextFile(const core::Context& ctx, const std::string& path) {
  // Lstat looks at the path itself, which is how a link is noticed.
  auto own = s_->Lstat(ctx, path);
  if (!own) return core::Fail(own.error());
  std::string real = path;
  FileAttrs a = *own;
  if (own->IsSymlink()) {
    auto rp = s_->RealPath(ctx, path);
    if (!rp) return core::Fail(rp.error());
    auto ta = s_->Stat(ctx, *rp);
    if (!ta) return core::Fail(ta.error());
    // From here on the link's target is meant, so a later save replaces that file and leaves the
    // link in place.
    real = *rp;
    a = *ta;
  }
  if (auto st = checkEditableFile(a.IsRegular(), a.Size()); !st) return core::Fail(st.error());
  auto h = s_->OpenFile(ctx, real, FXF_READ, FileAttrs{});
  if (!h) return core::Fail(h.error());
  std::string content;
  core::Status readSt = core::Ok();
  {
    RemoteReader r(*h, 0, a.size, 32768, 16);
    std::vector<char> buf(65536);
    // The size was checked before the open, but the file may have grown since. Reading stops at
    // most one buffer past the limit, and checkEditableBytes then refuses the content.
    while (static_cast<std::int64_t>(content.size()) <= kTextFileLimit) {
      auto n = r.Read(std::span<char>(buf.data(), buf.size()));
      if (!n) {
        // Kept for later instead of returned here, so that the handle is closed first.
        readSt = core::Fail(n.error());
        break;
      }
      if (*n == 0) break;
      content.append(buf.data(), *n);
    }
  }
  (void)s_->CloseHandle(ctx, *h);
  if (!readSt) return core::Fail(readSt.error());
  if (auto st = checkEditableBytes(content); !st) return core::Fail(st.error());
  RemoteTextSnapshot snap;
  // The resolved path is stored, and a save compares against it to notice a target that has moved.
  snap.RemotePath = real;
  snap.LineEnding = textLineEnding(content);
  snap.Content = std::move(content);
  snap.Mode = a.perm & 0777;
  snap.ModTime = a.ModTime();
  return snap;
}

core::Result<RemoteTextSnapshot> Service::SaveRemoteTextFile(const core::Context& ctx, const RemoteTextSnapshot& snap,
                                                             std::string_view text, bool force,
                                                             TextConflictError* conflict) {
  const std::string payload = textPayload(text, snap.LineEnding);
  if (static_cast<std::int64_t>(payload.size()) > kTextFileLimit) return core::Fail(ErrFileTooLarge());
  // In the target's own directory, where the finished file is to take its place.
  const std::string temp = JoinRemote(remoteDir(snap.RemotePath), randomName());
  FileAttrs create;
  create.flags = ATTR_PERMISSIONS;
  // Private until the content has been checked against the target; the stale test also looks for
  // this mode.
  create.perm = 0600;
  // With EXCL the open fails if the name exists, so no other file can be overwritten.
  auto h = s_->OpenFile(ctx, temp, FXF_WRITE | FXF_CREAT | FXF_EXCL, create);
  if (!h) return core::Fail(h.error());
  // The new file tells who we are on the server and the server's time:
  // with them, temporaries that earlier saves left behind are removed.
  if (auto a = s_->Fstat(ctx, *h); a && (a->flags & (ATTR_UIDGID | ATTR_ACMODTIME)) == (ATTR_UIDGID | ATTR_ACMODTIME)) {
    editUID_ = a->uid;
    // Server time minus local time: a server at 1000 while this machine says 940 gives 60, to be
    // added to local time later.
    editSkew_ = static_cast<std::int64_t>(a->mtime) - localSeconds();
    const std::string dir = remoteDir(snap.RemotePath);
    // If the directory cannot be listed the cleaning is left out and the save goes on.
    if (auto entries = s_->ReadDirAll(ctx, dir)) {
      // The part after the last slash is the running save's own name. Without a slash rfind gives
      // npos, and adding 1 wraps to 0, which takes the whole name.
      removeStaleEdits(ctx, dir, *entries, a->uid, a->mtime, std::string_view(temp).substr(temp.rfind('/') + 1));
    }
  }
  // Every failure after the temporary exists has to leave through here, or the file stays on the
  // server.
  auto failed = [&](const core::Error& e) -> core::Result<RemoteTextSnapshot> {
    (void)s_->Remove(core::Context(), temp);  // even after the context ended
    return core::Fail(e);
  };
  core::Status wrote = core::Ok();
  {
    RemoteWriter w(*h, 0);
    auto n = w.Write(std::span<const char>(payload.data(), payload.size()));
    if (!n) wrote = core::Fail(n.error());
    // Flushed even when Write failed; the line below keeps the first error and takes this one only
    // if there was none.
    auto fl = w.Flush();
    if (wrote && !fl) wrote = fl;
  }
  auto closed = s_->CloseHandle(ctx, *h);
  if (!wrote) return failed(wrote.error());
  if (!closed) return failed(closed.error());
  // Read again after the upload, so that changes made during a long transfer are seen too.
  auto now = LoadRemoteTextFile(ctx, snap.RemotePath);
  if (!now) return failed(now.error());
  // Checked before the content and not lifted by force: force accepts foreign text, not a
  // different file.
  if (now->RemotePath != snap.RemotePath) return failed(errRealPathChanged());
  if (now->Content != snap.Content && !force) {
    if (conflict != nullptr) {
      conflict->RemotePath = snap.RemotePath;
      conflict->LatestContent = now->Content;
      conflict->LatestModTime = now->ModTime;
    }
    return failed(ErrTextConflict());
  }
  FileAttrs mode;
  mode.flags = ATTR_PERMISSIONS;
  // The mode as it is now and not as it was at loading, so a chmod made meanwhile survives.
  mode.perm = now->Mode;
  // Set before the replacement, so that the target does not appear with 0600 even for a moment.
  if (auto st = s_->SetStat(ctx, temp, mode); !st) return failed(st.error());
  if (auto st = replaceRemote(ctx, temp, snap.RemotePath); !st) return failed(st.error());
  RemoteTextSnapshot out = snap;
  out.Content = payload;
  out.Mode = now->Mode;
  // If this fails the save still counts as done, and the snapshot keeps its earlier time.
  if (auto a = s_->Stat(ctx, snap.RemotePath)) out.ModTime = a->ModTime();
  return out;
}

// ---- local --------------------------------------------------------------------------------

namespace {

core::Result<std::string> readLocalText(const std::string& path) {
  // Without O_NONBLOCK, opening a named pipe that has no writer would hang.
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) return core::Fail(LocalError("open", path, errno));
  struct stat fst {};
  // The path may have changed since the caller's stat, so the type is checked again on the open
  // descriptor.
  if (::fstat(fd, &fst) != 0 || !S_ISREG(fst.st_mode)) {
    ::close(fd);
    return core::Fail(ErrNotRegularFile());
  }
  ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) & ~O_NONBLOCK);
  std::string content;
  std::vector<char> buf(65536);
  core::Status st = core::Ok();
  while (static_cast<std::int64_t>(content.size()) <= kTextFileLimit) {
    ssize_t n = ::read(fd, buf.data(), buf.size());
    if (n < 0) {
      // A signal interrupted the read before any data came; nothing is lost by trying again.
      if (errno == EINTR) continue;
      st = core::Fail(LocalError("read", path, errno));
      break;
    }
    if (n == 0) break;
    content.append(buf.data(), static_cast<std::size_t>(n));
  }
  ::close(fd);
  if (!st) return core::Fail(st.error());
  if (auto c = checkEditableBytes(content); !c) return core::Fail(c.error());
  return content;
}

}  // namespace

core::Result<LocalTextSnapshot> LoadLocalTextFile(const std::string& path) {
  char resolved[PATH_MAX];
  // Resolves links, so the snapshot names the real file and a later save writes there. It also
  // fails for a path that does not exist.
  if (::realpath(path.c_str(), resolved) == nullptr) return core::Fail(LocalError("realpath", path, errno));
  struct stat st {};
  if (::stat(resolved, &st) != 0) return core::Fail(LocalError("stat", resolved, errno));
  if (auto c = checkEditableFile(S_ISREG(st.st_mode), st.st_size); !c) return core::Fail(c.error());
  auto content = readLocalText(resolved);
  if (!content) return core::Fail(content.error());
  LocalTextSnapshot snap;
  snap.Path = resolved;
  snap.LineEnding = textLineEnding(*content);
  snap.Content = std::move(*content);
  return snap;
}

core::Result<LocalTextSnapshot> SaveLocalTextFile(const LocalTextSnapshot& snap, std::string_view text,
                                                  TextConflictError* conflict) {
  const std::string payload = textPayload(text, snap.LineEnding);
  if (static_cast<std::int64_t>(payload.size()) > kTextFileLimit) return core::Fail(ErrFileTooLarge());
  // The new text keeps the file's mode and takes its place only while the
  // file still holds what the editor loaded.
  struct stat st {};
  // Supplies the mode for the new file and stops the save early if the target is gone.
  if (::stat(snap.Path.c_str(), &st) != 0) return core::Fail(LocalError("stat", snap.Path, errno));
  core::AtomicWriteOptions opts;
  opts.Mode = st.st_mode & 0777;
  opts.TempStem = "velmora-edit";
  opts.MakeError = [](std::string_view op, const std::string& at, int err) {
    return LocalError(std::string(op), at, err);
  };
  // The lambda refers to locals of this function, which is sound because it is used within the
  // WriteFileAtomic call below.
  opts.BeforeCommit = [&]() -> core::Status {
    auto now = LoadLocalTextFile(snap.Path);
    if (!now) return core::Fail(now.error());
    // A link put in the file's place resolves to another path, even if the content there is the
    // same.
    if (now->Path != snap.Path) return core::Fail(errRealPathChanged());
    if (now->Content != snap.Content) {
      if (conflict != nullptr) {
        *conflict = TextConflictError{};
        // The caller gets the foreign text to show beside its own; passing no conflict object is
        // allowed.
        conflict->LatestContent = now->Content;
      }
      return core::Fail(ErrTextConflict());
    }
    return core::Ok();
  };
  if (auto written = core::WriteFileAtomic(snap.Path, payload, opts); !written) return core::Fail(written.error());
  LocalTextSnapshot out = snap;
  // The text as written, with its line endings converted. Storing the editor's text instead would
  // make the next save see a conflict with itself.
  out.Content = payload;
  return out;
}

}  // namespace sftp
