// The file service of one live SSH connection: directory listings of the
// remote and the local side as display rows, the small remote operations of a
// file browser, single-file transfers through a ".velmpart" partial file with
// resume, progress, cancellation and a stall watchdog, the editor's text
// files (textfile.cpp) and directory trees (tree.cpp).
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/core/context.h"
#include "internal/core/error.h"
#include "internal/sftp/client.h"
#include "internal/ssh/connection.h"

namespace sftp {

// Fixed errors of the file service, compared by identity.
const core::Error& ErrNotRegularFile();   // "请选择普通文件"
const core::Error& ErrTransferStalled();  // "sftp: 连续 20 秒无字节进展，看门狗已熔断僵死通道"
// The source ended before, or went on past, the size read when the
// transfer began; no more than that size is ever written.
const core::Error& ErrSourceSizeChanged();  // "传输期间源文件大小发生变化"
const core::Error& ErrFileTooLarge();     // "文件超过 10 MiB 文本编辑上限"
const core::Error& ErrBinaryFile();       // "二进制文件，请用对应的外部应用打开"
// A save found the file changed since it was loaded (see TextConflictError).
const core::Error& ErrTextConflict();  // "文件已被外部修改，请核对差异"

// A local file name that the file system cannot hold (over 255 bytes), or,
// `withPartial`, whose ".velmpart" partial file it cannot hold, gets a clear
// error before anything is created.
core::Status CheckLocalFileName(std::string_view name, bool withPartial);

using TimePoint = std::chrono::system_clock::time_point;

// One display row of a directory listing.
struct FileEntry {
  std::string Name;
  std::string FullPath;
  bool IsParent = false;
  bool IsDir = false;
  bool IsCode = false;
  bool IsExec = false;
  std::int64_t SizeBytes = 0;
  std::string SizeText;
  std::string PermText;
  // The nine permission bits; meaningful only when ModeKnown (a server may
  // list an entry without its permissions).
  int Octal = 0;
  // The setuid, setgid and sticky bits (04000, 02000, 01000) when ModeKnown.
  int Special = 0;
  bool ModeKnown = false;
  TimePoint ModTime{};
  std::string ModText;
};

// "%d B", "%.1f KiB", "%.1f MiB" or "%.2f GiB".
std::string FormatIECBytes(std::int64_t n);

struct TransferOptions {
  bool Resume = false;            // continue an existing partial file
  bool KeepPartOnCancel = false;  // leave the partial file when the transfer fails
};

// Progress of a single transfer: (bytes done, total); may be empty.
using ProgressFunc = std::function<void(std::int64_t done, std::int64_t total)>;

// The outcome of a single transfer: whether it continued a partial file, and
// its status.
struct TransferResult {
  bool Resumed = false;
  core::Status Status;
  explicit operator bool() const { return Status.has_value(); }
};

// Where an upload with the /tmp fallback ended up.
struct FallbackUpload {
  std::string Path;      // remote path written
  bool UsedTmp = false;  // the /tmp fallback was taken
};

// ---- editor text files ---------------------------------------------------------

inline constexpr std::int64_t kTextFileLimit = 10 * 1024 * 1024;

struct RemoteTextSnapshot {
  std::string RemotePath;
  std::string Content;
  std::string LineEnding;  // "CRLF" or "LF"
  std::uint32_t Mode = 0;  // permission bits
  TimePoint ModTime{};
};

struct LocalTextSnapshot {
  std::string Path;
  std::string Content;
  std::string LineEnding;
};

// What a save that met a changed file found there. The save's error is
// ErrTextConflict (compare with core::Is); the details are handed back
// through the save's `conflict` argument.
struct TextConflictError {
  std::string RemotePath;  // empty for local files
  std::string LatestContent;
  TimePoint LatestModTime{};  // zero for local files
  std::string Error() const { return "文件已被外部修改，请核对差异"; }
};

// ---- trees -----------------------------------------------------------------------

struct TreeProgress {
  std::int64_t DoneBytes = 0;
  std::int64_t TotalBytes = 0;
  int DoneFiles = 0;
  int TotalFiles = 0;
  std::string CurrentFile;
  int SkippedSymlinks = 0;
  bool ResumedAny = false;
};

enum class TransferDirection { Upload, Download };

struct ConflictPrompt {
  TransferDirection Direction = TransferDirection::Upload;
  std::string RelPath;
  std::string LocalPath;
  std::string RemotePath;
  std::int64_t LocalSize = 0;
  std::int64_t RemoteSize = 0;
  TimePoint LocalMTime{};
  TimePoint RemoteMTime{};
};

// The answer to a name that exists at the destination: replace it, skip the
// file, write under a new name, continue a partial copy, or stop the transfer.
enum class ConflictAction { Overwrite, Skip, Rename, Resume, Cancel };
inline constexpr ConflictAction kConflictOverwrite = ConflictAction::Overwrite;
inline constexpr ConflictAction kConflictSkip = ConflictAction::Skip;
inline constexpr ConflictAction kConflictRename = ConflictAction::Rename;
inline constexpr ConflictAction kConflictResume = ConflictAction::Resume;
inline constexpr ConflictAction kConflictCancel = ConflictAction::Cancel;

struct ConflictAnswer {
  ConflictAction Action = kConflictOverwrite;
  bool ApplyToAll = false;
};
using ConflictResolver = std::function<core::Result<ConflictAnswer>(const core::Context&, const ConflictPrompt&)>;
using TreeProgressFunc = std::function<void(const TreeProgress&)>;

struct TreeResult {
  TreeProgress Progress;
  core::Status Status;
  explicit operator bool() const { return Status.has_value(); }
};

// One entry found by a tree scan.
struct ScannedNode {
  std::string relSlash;
  std::string fullPath;
  bool isDir = false;
  std::int64_t size = 0;
  TimePoint modTime{};
  // Remote scans: the entry's attributes as listed (or of a link's target).
  std::optional<FileAttrs> attrs;
};
struct TreeScan {
  std::vector<ScannedNode> nodes;
  std::int64_t totalBytes = 0;
  int totalFiles = 0;
  int skipped = 0;
};

// ---- the service -----------------------------------------------------------------

class Service {
 public:
  // Opens the SFTP session on an SSH subsystem channel of `conn`.
  static core::Result<std::unique_ptr<Service>> New(const core::Context& ctx, const std::shared_ptr<ssh::Client>& conn);
  explicit Service(std::shared_ptr<Session> session) : s_(std::move(session)) {}
  ~Service();
  Service(const Service&) = delete;
  Service& operator=(const Service&) = delete;

  core::Status Close();
  Session& session() { return *s_; }

  // Every remote call below waits for the server or the end of `ctx`; an
  // ended context gives up the request and leaves the session usable.

  // The server's canonical form of ".".
  core::Result<std::string> Getwd(const core::Context& ctx);
  core::Result<std::vector<FileEntry>> ListRemoteDir(const core::Context& ctx, const std::string& path);
  core::Result<FileAttrs> StatRemote(const core::Context& ctx, const std::string& path);
  core::Status ChmodRemote(const core::Context& ctx, const std::string& path, std::uint32_t mode);
  core::Status MkdirRemote(const core::Context& ctx, const std::string& path);
  // Creates a directory and its missing ancestors.
  core::Status MkdirAllRemote(const core::Context& ctx, const std::string& path);
  // A plain rename: never replaces an existing target.
  core::Status RenameRemote(const core::Context& ctx, const std::string& from, const std::string& to);
  core::Status CreateEmptyRemoteFile(const core::Context& ctx, const std::string& path);
  core::Status RemoveRemote(const core::Context& ctx, const std::string& path);
  core::Status RemoveRemoteRecursive(const core::Context& ctx, const std::string& path);
  // Moves `from` onto `to`, replacing it when the server offers
  // posix-rename.
  core::Status replaceRemote(const core::Context& ctx, const std::string& from, const std::string& to);
  bool HasPosixRename() const { return s_->HasExtension("posix-rename@openssh.com"); }

  TransferResult UploadFileOpts(const core::Context& ctx, const std::string& local, const std::string& remote,
                                TransferOptions opts, const ProgressFunc& progress);
  TransferResult DownloadFileOpts(const core::Context& ctx, const std::string& remote, const std::string& local,
                                  TransferOptions opts, const ProgressFunc& progress);
  core::Status UploadFile(const core::Context& ctx, const std::string& local, const std::string& remote,
                          const ProgressFunc& progress);
  TransferResult DownloadFile(const core::Context& ctx, const std::string& remote, const std::string& local,
                              const ProgressFunc& progress);
  core::Result<FallbackUpload> UploadBytesWithTmpFallback(const core::Context& ctx, std::string_view bytes,
                                                          const std::string& dir, const std::string& name);
  core::Result<FallbackUpload> UploadFileWithTmpFallback(const core::Context& ctx, const std::string& local,
                                                         const std::string& dir, const ProgressFunc& progress);

  // Editor text files.
  core::Result<RemoteTextSnapshot> LoadRemoteTextFile(const core::Context& ctx, const std::string& path);
  // On success the new snapshot; on a conflict ErrTextConflict with the
  // details in `*conflict` (when given).
  core::Result<RemoteTextSnapshot> SaveRemoteTextFile(const core::Context& ctx, const RemoteTextSnapshot& snap,
                                                      std::string_view text, bool force,
                                                      TextConflictError* conflict = nullptr);

  // Trees.
  TreeResult UploadTree(const core::Context& ctx, const std::string& localRoot, const std::string& remoteRoot,
                        TransferOptions opts, const ConflictResolver& resolver, const TreeProgressFunc& progress);
  TreeResult DownloadTree(const core::Context& ctx, const std::string& remoteRoot, const std::string& localRoot,
                          TransferOptions opts, const ConflictResolver& resolver, const TreeProgressFunc& progress);
  core::Result<TreeScan> scanRemoteTree(const core::Context& ctx, const std::string& root);
  core::Result<std::string> NextAvailableRemotePath(const core::Context& ctx, const std::string& path);

  // The upload of any byte source through a partial file, without resume.
  core::Status uploadBytes(const core::Context& ctx, std::string_view bytes, const std::string& target,
                           const ProgressFunc& progress);

 private:
  // How a tree chains its uploads, one file's last request riding with the
  // next file's first ones.
  struct UploadChain {
    // Runs once the partial file is open, before its first byte is sent. A
    // failure stops the upload: the partial's handle is closed and a fresh
    // partial removed, without waiting for either, and the failure is the
    // upload's.
    std::function<core::Status()> beforeData;
    // Set: the move of the finished partial onto the target is only sent,
    // and its call left here for awaitReplace.
    std::shared_ptr<Call>* replace = nullptr;
  };
  // An upload; `makeParent` creates the target's folder first (a tree
  // makes its folders itself).
  TransferResult uploadFile(const core::Context& ctx, const std::string& local, const std::string& target,
                            TransferOptions opts, const ProgressFunc& progress, bool makeParent,
                            const UploadChain* chain = nullptr);
  // replaceRemote, sent without waiting.
  std::shared_ptr<Call> sendReplace(const std::string& from, const std::string& to);
  // The result of a request that was sent: when `ctx` ends first, its reply
  // is still awaited for a short grace (the request may well have been
  // carried out), and the context's error comes back only when none came.
  static core::Status awaitReplace(const core::Context& ctx, Call& call);
  // A download; `known` is the source's attributes when a scan has just
  // read them (no STAT then).
  TransferResult downloadFile(const core::Context& ctx, const std::string& source, const std::string& target,
                              TransferOptions opts, const ProgressFunc& progress, const FileAttrs* known);
  core::Status removeRemoteDepth(const core::Context& ctx, const std::string& path, int depth);
  // Runs `first` on dir/name; when that is refused for permissions (and
  // dir is not /tmp), `write` fills a fresh partial file in /tmp instead.
  core::Result<FallbackUpload> uploadWithTmpFallback(
      const core::Context& ctx, const std::string& dir, const std::string& name,
      const std::function<core::Status(const std::string& target)>& first,
      const std::function<core::Status(const std::string& partial, const Handle& h)>& write);

  // Removes the stale editor temporaries among `entries` of `dir` (see
  // IsStaleEditTemp), except `keep`; returns the names removed.
  std::vector<std::string> removeStaleEdits(const core::Context& ctx, const std::string& dir,
                                            const std::vector<DirEntry>& entries, std::uint32_t uid,
                                            std::int64_t serverNow, std::string_view keep = {});

  std::shared_ptr<Session> s_;
  // Learnt from the editor's own temporary file: the account's uid on the
  // server (-1 unknown) and the server's clock minus ours, in seconds.
  std::atomic<std::int64_t> editUID_{-1};
  std::atomic<std::int64_t> editSkew_{0};
};

// How long a save of the editor may take. Its temporary file beside the
// target is named ".velmora-edit-" and 26 base32 characters; one older than
// this (by the server's clock) was left by a save that died.
inline constexpr std::chrono::minutes kEditSaveTimeout{10};
bool IsEditTempName(std::string_view name);
// A temporary of ours left behind: the name, a regular file with mode 0600
// owned by `uid`, last written more than kEditSaveTimeout before
// `serverNow`. Anything else in the folder is never touched.
bool IsStaleEditTemp(const DirEntry& e, std::uint32_t uid, std::int64_t serverNow);

core::Result<std::vector<FileEntry>> ListLocalDir(const std::string& path);

// Rows and helpers shared by the listings (exposed for tests).
std::string ModeText(std::uint32_t mode);  // POSIX type and mode bits
std::string ShortTimeText(TimePoint t, TimePoint now);
bool IsCodeName(std::string_view name);
void SortEntries(std::vector<FileEntry>& rows);
// "/" paths: lexical clean, join, parent ("/" stays "/", nothing left is ".").
std::string CleanRemotePath(std::string_view p);
std::string JoinRemote(std::string_view dir, std::string_view name);
std::string RemoteParent(std::string_view p);

// True for permission errors: ErrPermission / EACCES, or a text containing
// "permission denied" or "eacces".
bool IsPermissionDeniedError(const std::optional<core::Error>& err);
inline bool IsPermissionDeniedError(const core::Error& err) { return IsPermissionDeniedError(std::optional(err)); }

// A local error in the form "<op> <path>: <strerror>" wrapping the system's
// permission error for EACCES / EPERM.
core::Error LocalError(const std::string& op, const std::string& path, int err);
// The system's permission error (EACCES / EPERM), as a sentinel.
const core::Error& ErrLocalPermission();  // "permission denied"

// Reader and writer ends of the copy loop.
struct ByteReader {
  virtual ~ByteReader() = default;
  virtual core::Result<std::size_t> Read(std::span<char> buf) = 0;  // 0 at end
  // A reader that holds the bytes already lends them instead (no copy into
  // the loop's buffer): Lends is true, and Lend gives the next bytes (empty
  // at the end), valid until the next call.
  virtual bool Lends() const { return false; }
  virtual core::Result<std::string_view> Lend() { return std::string_view(); }
};
struct ByteWriter {
  virtual ~ByteWriter() = default;
  virtual core::Result<std::size_t> Write(std::span<const char> data) = 0;
  // Called once at the end of the data, still under the watchdog: waits
  // for writes in flight.
  virtual core::Status Finish() { return core::Ok(); }
};

// How long a copy may move no byte before its watchdog stops it, and how
// often the watchdog looks.
struct StallLimits {
  std::chrono::milliseconds limit{20'000};
  std::chrono::milliseconds tick{1'000};
};

// The copy loop shared by every transfer: moves bytes from `r` to `w` in
// 64 KiB steps starting at `done`, calls `progress`, and runs a watchdog
// that calls `abort` when the context ends or when no byte moved for
// `limits.limit`.
core::Status copyWithStallWatchdog(const core::Context& ctx, ByteWriter& w, ByteReader& r, std::int64_t done,
                                   std::int64_t total, const std::function<void()>& abort, const ProgressFunc& progress,
                                   StallLimits limits = {});

// Editor helpers.
core::Status checkEditableFile(bool regular, std::int64_t size);
std::string textLineEnding(std::string_view bytes);
std::string textPayload(std::string_view text, std::string_view lineEnding);
core::Status checkEditableBytes(std::string_view bytes);

core::Result<LocalTextSnapshot> LoadLocalTextFile(const std::string& path);
core::Result<LocalTextSnapshot> SaveLocalTextFile(const LocalTextSnapshot& snap, std::string_view text,
                                                  TextConflictError* conflict = nullptr);

// Trees and names.
core::Result<TreeScan> scanLocalTree(const std::string& root);
// Creates a local directory and its missing ancestors with 0755.
core::Status mkdirAllLocal(const std::string& dir);
core::Result<std::string> NextAvailableLocalPath(const std::string& path);
// The n-th copy name of a remote path: "dir/stem (n).ext".
std::string RemoteCopyName(const std::string& path, int n);
bool LocalEntryName(std::string_view name);
std::string ShellQuotePOSIX(std::string_view word);
std::string ShellQuoteJoin(const std::vector<std::string>& words);

}  // namespace sftp
