#include "internal/sftp/service.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unicode/uchar.h>
#include <unicode/utf8.h>
#include <unistd.h>

#include <algorithm>
#include <climits>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <mutex>
#include <vector>
#include <thread>
#include <system_error>
#include <optional>
#include <condition_variable>

#include "internal/core/atomicfile.h"
#include "internal/core/slashpath.h"
#include "internal/core/timer.h"

namespace sftp {

namespace fs = std::filesystem;

const core::Error& ErrNotRegularFile() {
  static const core::Error e("请选择普通文件");
  return e;
}
const core::Error& ErrTransferStalled() {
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
  if (err == EACCES || err == EPERM) return core::WrapText(ErrLocalPermission(), text);
  return core::Error(text);
}

// ---- texts -----------------------------------------------------------------------------

std::string FormatIECBytes(std::int64_t n) {
  char buf[64];
  if (n >= (std::int64_t(1) << 30)) {
    std::snprintf(buf, sizeof buf, "%.2f GiB", static_cast<double>(n) / double(1 << 30));
  } else if (n >= (std::int64_t(1) << 20)) {
    std::snprintf(buf, sizeof buf, "%.1f MiB", static_cast<double>(n) / double(1 << 20));
  } else if (n < 1024) {
    std::snprintf(buf, sizeof buf, "%lld B", static_cast<long long>(n));
  } else {
    std::snprintf(buf, sizeof buf, "%.1f KiB", static_cast<double>(n) / 1024.0);
  }
  return buf;
}

std::string ModeText(std::uint32_t mode) {
  std::string out;
  const std::uint32_t type = mode & kTypeMask;
  if (type == kTypeDir) out += 'd';
  if (type == kTypeLink) out += 'L';
  if (type == kTypeBlk || type == kTypeChr) out += 'D';
  if (type == kTypeFifo) out += 'p';
  if (type == kTypeSock) out += 'S';
  if (mode & 04000) out += 'u';
  if (mode & 02000) out += 'g';
  if (type == kTypeChr) out += 'c';
  if (mode & 01000) out += 't';
  if (out.empty()) out = "-";
  const char* rwx = "rwxrwxrwx";
  for (int i = 0; i < 9; ++i) out += (mode & (1u << (8 - i))) ? rwx[i] : '-';
  return out;
}

std::string ShortTimeText(TimePoint t, TimePoint now) {
  std::time_t tt = std::chrono::system_clock::to_time_t(t);
  std::tm tm{};
  localtime_r(&tt, &tm);
  char buf[16];
  if (now - t > std::chrono::hours(24)) {
    std::snprintf(buf, sizeof buf, "%02d-%02d", tm.tm_mon + 1, tm.tm_mday);
  } else {
    std::snprintf(buf, sizeof buf, "%02d:%02d", tm.tm_hour, tm.tm_min);
  }
  return buf;
}

namespace {

std::string extensionOf(std::string_view name) {
  for (std::size_t i = name.size(); i-- > 0;) {
    char c = name[i];
    if (c == '/' || c == '\\') return {};
    if (c == '.') return std::string(name.substr(i));
  }
  return {};
}

std::string lowerASCII(std::string s) {
  for (auto& c : s) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return s;
}

// Simple Unicode lower-case mapping, character by character.
std::string lowerUnicode(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  std::int32_t i = 0;
  const auto n = static_cast<std::int32_t>(s.size());
  const auto* p = reinterpret_cast<const std::uint8_t*>(s.data());
  while (i < n) {
    std::int32_t start = i;
    UChar32 c;
    U8_NEXT(p, i, n, c);
    if (c < 0) {
      out.append(s.substr(static_cast<std::size_t>(start), static_cast<std::size_t>(i - start)));
      continue;
    }
    UChar32 l = u_tolower(c);
    char buf[4];
    std::int32_t k = 0;
    UBool err = false;
    U8_APPEND(reinterpret_cast<std::uint8_t*>(buf), k, 4, l, err);
    if (err) {
      out.append(s.substr(static_cast<std::size_t>(start), static_cast<std::size_t>(i - start)));
    } else {
      out.append(buf, static_cast<std::size_t>(k));
    }
  }
  return out;
}

}  // namespace

bool IsCodeName(std::string_view name) {
  static const char* const exts[] = {".conf", ".yml", ".yaml", ".json", ".toml", ".env",     ".sh",  ".go",
                                     ".py",   ".js",  ".ts",   ".md",   ".ini",  ".service", ".log", ".txt"};
  std::string e = lowerASCII(extensionOf(name));
  if (e.empty()) return false;
  e = lowerUnicode(extensionOf(name));
  for (const char* x : exts) {
    if (e == x) return true;
  }
  return false;
}

void SortEntries(std::vector<FileEntry>& rows) {
  std::vector<std::pair<std::string, std::size_t>> keys;
  keys.reserve(rows.size());
  for (std::size_t i = 0; i < rows.size(); ++i) keys.emplace_back(lowerUnicode(rows[i].Name), i);
  std::vector<std::size_t> order(rows.size());
  for (std::size_t i = 0; i < order.size(); ++i) order[i] = i;
  std::stable_sort(order.begin(), order.end(), [&](std::size_t a, std::size_t b) {
    const FileEntry& x = rows[a];
    const FileEntry& y = rows[b];
    if (x.IsParent != y.IsParent) return x.IsParent;
    if (x.IsDir != y.IsDir) return x.IsDir;
    return keys[a].first < keys[b].first;
  });
  std::vector<FileEntry> out;
  out.reserve(rows.size());
  for (auto i : order) out.push_back(std::move(rows[i]));
  rows = std::move(out);
}

// ---- "/" paths -----------------------------------------------------------------------

std::string CleanRemotePath(std::string_view p) { return core::CleanSlashPath(p); }

std::string JoinRemote(std::string_view dir, std::string_view name) {
  std::string s(dir);
  if (!s.empty() && !name.empty()) s += '/';
  s += name;
  return CleanRemotePath(s);
}

std::string RemoteParent(std::string_view p) {
  std::string_view s = p;
  while (s.size() > 1 && s.back() == '/') s.remove_suffix(1);
  if (s == "/") return "/";
  auto k = s.rfind('/');
  if (k == std::string_view::npos) return ".";
  std::string_view d = s.substr(0, k);
  while (!d.empty() && d.back() == '/') d.remove_suffix(1);
  if (d.empty()) return "/";
  return CleanRemotePath(d);
}

bool IsPermissionDeniedError(const std::optional<core::Error>& err) {
  if (!err) return false;
  if (err->Is(ErrLocalPermission()) || err->Is(ErrPermission())) return true;
  if (StatusOf(*err) == FX_PERMISSION_DENIED) return true;
  std::string t = lowerASCII(err->Message());
  return t.find("permission denied") != std::string::npos || t.find("eacces") != std::string::npos;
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
  e.IsDir = (mode & kTypeMask) == kTypeDir;
  e.IsCode = !e.IsDir && IsCodeName(name);
  e.IsExec = !e.IsDir && (mode & 0111) != 0;
  e.SizeBytes = size;
  e.SizeText = e.IsDir ? "—" : FormatIECBytes(size);
  e.PermText = ModeText(mode);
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
  if (abs.has_filename() == false && abs != abs.root_path()) abs = abs.parent_path();
  std::vector<std::string> names;
  {
    fs::directory_iterator it(abs, ec);
    if (ec) return core::Fail(LocalError("open", abs.string(), ec.value()));
    for (; it != fs::directory_iterator(); it.increment(ec)) {
      if (ec) return core::Fail(LocalError("readdir", abs.string(), ec.value()));
      names.push_back(it->path().filename().string());
    }
    if (ec) return core::Fail(LocalError("readdir", abs.string(), ec.value()));
  }
  std::sort(names.begin(), names.end());
  std::vector<FileEntry> rows;
  if (abs.parent_path() != abs) rows.push_back(parentRow(abs.parent_path().string(), false));
  const auto now = std::chrono::system_clock::now();
  for (const auto& n : names) {
    fs::path full = abs / n;
    struct stat st {};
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
  a.flags = ATTR_PERMISSIONS;
  a.perm = mode;
  return s_->SetStat(ctx, path, a);
}

core::Status Service::MkdirRemote(const core::Context& ctx, const std::string& path) {
  return s_->Mkdir(ctx, path, FileAttrs{});
}

core::Status Service::MkdirAllRemote(const core::Context& ctx, const std::string& path) {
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
  auto h = s_->OpenFile(ctx, path, FXF_WRITE | FXF_CREAT | FXF_EXCL, FileAttrs{});
  if (!h) return core::Fail(h.error());
  return s_->CloseHandle(ctx, *h);
}

core::Status Service::RemoveRemote(const core::Context& ctx, const std::string& path) {
  auto st = s_->Remove(ctx, path);
  if (st) return st;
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
  if (depth > 32) return core::Fail(std::string("sftp: 删除目录层级超过安全上限 (32 层)"));
  auto a = s_->Lstat(ctx, path);
  if (!a) return core::Fail(a.error());
  if (!a->IsDir() || a->IsSymlink()) return RemoveRemote(ctx, path);
  auto entries = s_->ReadDirAll(ctx, path);
  if (!entries) return core::Fail(entries.error());
  for (const auto& e : *entries) {
    if (e.name == "." || e.name == "..") continue;
    if (auto st = removeRemoteDepth(ctx, JoinRemote(path, e.name), depth + 1); !st) return st;
  }
  return s_->Rmdir(ctx, path);
}

core::Status Service::replaceRemote(const core::Context& ctx, const std::string& from, const std::string& to) {
  if (HasPosixRename()) return s_->PosixRename(ctx, from, to);
  return s_->Rename(ctx, from, to);
}

// ---- the copy loop ----------------------------------------------------------------------

namespace {
std::int64_t nowNs() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
      .count();
}
}  // namespace

namespace {

// The watchdog of one copy, on the shared timer queue: every tick it checks
// that bytes moved within the stall limit, and it stops the copy (through
// `abort`) when they did not or when the context ends. Stop() returns once
// no callback can call `abort` any more.
class StallWatch : public std::enable_shared_from_this<StallWatch> {
 public:
  StallWatch(std::function<void()> abort, std::int64_t limitNs, std::chrono::nanoseconds tick)
      : abort_(std::move(abort)), limitNs_(limitNs), tick_(tick) {}

  void Start(const core::Context& ctx) {
    std::weak_ptr<StallWatch> weak = weak_from_this();
    {
      std::lock_guard lock(mu_);
      timer_ = core::TimerQueue::Shared().After(std::chrono::duration_cast<std::chrono::milliseconds>(tick_), [weak] {
        if (auto w = weak.lock()) w->check();
      });
    }
    reg_ = ctx.OnDone([this] { fire(); });
  }
  void Moved() { last_.store(nowNs(), std::memory_order_relaxed); }
  bool Stalled() const { return stalled_.load(); }

  void Stop() {
    {
      std::lock_guard lock(mu_);
      finished_ = true;
      core::TimerQueue::Shared().Cancel(timer_);
    }
    reg_.Release();
  }

 private:
  void check() {
    std::lock_guard lock(mu_);
    if (finished_) return;
    if (nowNs() - last_.load(std::memory_order_relaxed) > limitNs_) {
      stalled_ = true;
      finished_ = true;
      if (abort_) abort_();
      return;
    }
    std::weak_ptr<StallWatch> weak = weak_from_this();
    timer_ = core::TimerQueue::Shared().After(std::chrono::duration_cast<std::chrono::milliseconds>(tick_), [weak] {
      if (auto w = weak.lock()) w->check();
    });
  }
  void fire() {
    std::lock_guard lock(mu_);
    if (finished_) return;
    finished_ = true;
    core::TimerQueue::Shared().Cancel(timer_);
    if (abort_) abort_();
  }

  std::function<void()> abort_;
  const std::int64_t limitNs_;
  const std::chrono::nanoseconds tick_;
  std::atomic<std::int64_t> last_{nowNs()};
  std::atomic<bool> stalled_{false};
  std::mutex mu_;  // held while `abort_` runs, so Stop waits for it
  bool finished_ = false;
  core::TimerQueue::Id timer_ = 0;
  core::DoneRegistration reg_;
};

}  // namespace

core::Status copyWithStallWatchdog(const core::Context& ctx, ByteWriter& w, ByteReader& r, std::int64_t done,
                                   std::int64_t total, const std::function<void()>& abort, const ProgressFunc& progress,
                                   StallLimits limits) {
  auto watch = std::make_shared<StallWatch>(
      abort, std::chrono::duration_cast<std::chrono::nanoseconds>(limits.limit).count(), limits.tick);
  watch->Start(ctx);
  auto finish = [&](core::Status st) {
    watch->Stop();
    return st;
  };
  auto failWith = [&](const core::Error& e) -> core::Status {
    if (watch->Stalled()) return core::Fail(ErrTransferStalled());
    return core::Fail(e);
  };

  const bool lends = r.Lends();
  std::vector<char> buf(lends ? 0 : 65536);
  if (progress) progress(done, total);
  for (;;) {
    if (ctx.Done()) return finish(core::Fail(ctx.Err()));
    std::string_view chunk;
    if (lends) {
      auto v = r.Lend();
      if (!v) return finish(failWith(v.error()));
      chunk = *v;
    } else {
      auto n = r.Read(std::span<char>(buf.data(), buf.size()));
      if (!n) return finish(failWith(n.error()));
      chunk = std::string_view(buf.data(), *n);
    }
    if (chunk.empty()) break;
    // Never more than the size stated at the start: a source that grew, or
    // a server that sends past its file's end, is cut there and fails.
    const bool past = static_cast<std::int64_t>(chunk.size()) > total - done;
    if (past) chunk = chunk.substr(0, static_cast<std::size_t>(std::max<std::int64_t>(total - done, 0)));
    watch->Moved();
    auto wr = w.Write(std::span<const char>(chunk.data(), chunk.size()));
    watch->Moved();
    std::size_t written = wr ? *wr : 0;
    done += static_cast<std::int64_t>(written);
    if (progress) progress(done, total);
    if (!wr) return finish(failWith(wr.error()));
    if (written < chunk.size()) return finish(core::Fail(std::string("short write")));
    if (past) return finish(core::Fail(ErrSourceSizeChanged()));
  }
  if (auto st = w.Finish(); !st) return finish(failWith(st.error()));
  watch->Moved();
  if (done != total) return finish(core::Fail(ErrSourceSizeChanged()));
  return finish(core::Ok());
}

// ---- local and remote ends ---------------------------------------------------------------

namespace {

struct FdReader : ByteReader {
  int fd;
  std::string path;
  FdReader(int f, std::string p) : fd(f), path(std::move(p)) {}
  core::Result<std::size_t> Read(std::span<char> buf) override {
    for (;;) {
      ssize_t n = ::read(fd, buf.data(), buf.size());
      if (n >= 0) return static_cast<std::size_t>(n);
      if (errno == EINTR) continue;
      return core::Fail(LocalError("read", path, errno));
    }
  }
};

struct FdWriter : ByteWriter {
  int fd;
  std::string path;
  FdWriter(int f, std::string p) : fd(f), path(std::move(p)) {}
  core::Result<std::size_t> Write(std::span<const char> data) override {
    std::size_t off = 0;
    while (off < data.size()) {
      ssize_t n = ::write(fd, data.data() + off, data.size() - off);
      if (n < 0) {
        if (errno == EINTR) continue;
        if (off > 0) return off;
        return core::Fail(LocalError("write", path, errno));
      }
      if (n == 0) break;
      off += static_cast<std::size_t>(n);
    }
    return off;
  }
};

// The reply's bytes go to the file from where they landed.
struct RemoteReadEnd : ByteReader {
  RemoteReader& r;
  explicit RemoteReadEnd(RemoteReader& x) : r(x) {}
  core::Result<std::size_t> Read(std::span<char> buf) override { return r.Read(buf); }
  bool Lends() const override { return true; }
  core::Result<std::string_view> Lend() override { return r.Next(); }
};

// At the end of the data the file's mode and its CLOSE follow the last
// writes at once, so the server's replies to all of them come back together.
struct RemoteWriteEnd : ByteWriter {
  RemoteWriter& w;
  Session& s;
  const Handle& h;
  std::optional<std::uint32_t> finalMode;
  std::shared_ptr<Call> close;
  RemoteWriteEnd(RemoteWriter& x, Session& sess, const Handle& handle, std::optional<std::uint32_t> mode)
      : w(x), s(sess), h(handle), finalMode(mode) {}
  core::Result<std::size_t> Write(std::span<const char> data) override { return w.Write(data); }
  core::Status Finish() override {
    if (finalMode) {
      FileAttrs mode;
      mode.flags = ATTR_PERMISSIONS;
      mode.perm = *finalMode;
      (void)s.SendFSetStat(h, mode);  // best effort, as chmod after a copy
    }
    close = s.SendClose(h);
    return w.Flush();
  }
};

struct BytesReader : ByteReader {
  std::string_view b;
  std::size_t pos = 0;
  explicit BytesReader(std::string_view x) : b(x) {}
  core::Result<std::size_t> Read(std::span<char> buf) override {
    std::size_t n = std::min(buf.size(), b.size() - pos);
    std::memcpy(buf.data(), b.data() + pos, n);
    pos += n;
    return n;
  }
};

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
// Reads its source on a thread of its own, one buffer ahead of the copy
// loop, which takes the bytes where they were read (Lend). Without it, a
// large upload's transfer thread spends about half its time copying the
// file out of the page cache while the connection waits for requests.
class ReadAhead : public ByteReader {
 public:
  static constexpr std::size_t kBuffer = 64 * 1024;
  explicit ReadAhead(ByteReader& src) : src_(src) {}
  ~ReadAhead() override {
    Cancel();
    if (thread_.joinable()) thread_.join();
  }
  ReadAhead(const ReadAhead&) = delete;
  ReadAhead& operator=(const ReadAhead&) = delete;

  // False when no thread could be started: the copy then reads the source
  // itself.
  bool Start() {
    try {
      thread_ = std::thread([this] { run(); });
      return true;
    } catch (const std::system_error&) {
      return false;
    }
  }
  // Ends the reading: a Lend waiting for bytes returns at once.
  void Cancel() {
    {
      std::lock_guard lock(mu_);
      cancelled_ = true;
    }
    room_.notify_all();
    data_.notify_all();
  }

  bool Lends() const override { return true; }
  core::Result<std::string_view> Lend() override {
    std::unique_lock lock(mu_);
    if (lent_ >= 0) {
      // The bytes lent last time have been used: the buffer is free again.
      slots_[lent_].full = false;
      lent_ = -1;
      room_.notify_all();
    }
    Slot& s = slots_[next_];
    data_.wait(lock, [&] { return s.full || cancelled_; });
    if (!s.full) return core::Fail(ErrAborted());
    if (s.err) return core::Fail(*s.err);
    if (s.n == 0) return std::string_view();  // the end, for every later call too
    lent_ = next_;
    next_ ^= 1;
    return std::string_view(s.buf.data(), s.n);
  }
  core::Result<std::size_t> Read(std::span<char> buf) override {
    auto v = Lend();
    if (!v) return core::Fail(v.error());
    // The copy loop lends; a caller that reads gets whole pieces only.
    if (v->size() > buf.size()) return core::Fail(std::string("read-ahead: buffer too small"));
    std::memcpy(buf.data(), v->data(), v->size());
    return v->size();
  }

 private:
  struct Slot {
    std::vector<char> buf = std::vector<char>(kBuffer);
    std::size_t n = 0;
    bool full = false;
    std::optional<core::Error> err;
  };
  void run() {
    for (int i = 0;; i ^= 1) {
      Slot& s = slots_[i];
      {
        std::unique_lock lock(mu_);
        room_.wait(lock, [&] { return !s.full || cancelled_; });
        if (cancelled_) return;
      }
      // Only this thread touches a buffer that is not full.
      auto n = src_.Read(std::span<char>(s.buf.data(), s.buf.size()));
      bool last;
      {
        std::lock_guard lock(mu_);
        s.err.reset();
        s.n = 0;
        if (n) {
          s.n = *n;
        } else {
          s.err = n.error();
        }
        s.full = true;
        last = !n || *n == 0;
      }
      data_.notify_all();
      if (last) return;
    }
  }

  ByteReader& src_;
  std::thread thread_;
  std::mutex mu_;
  std::condition_variable room_, data_;
  Slot slots_[2];
  int next_ = 0;   // the slot the copy loop takes next
  int lent_ = -1;  // the slot whose bytes are lent out, if any
  bool cancelled_ = false;
};

// Below this the thread costs more than the reading it takes over.
constexpr std::int64_t kReadAheadFrom = 4 << 20;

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
