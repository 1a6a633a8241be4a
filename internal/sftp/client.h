// A small SFTP version 3 client spoken over an "sftp" subsystem channel of a
// live SSH connection.
//
// Any number of tasks may have requests in flight at once; each waits only
// for its own reply. A request packet goes straight into the channel's send
// queue from the caller's thread; replies are taken apart on the
// connection's owner thread where the channel's bytes arrive, and each
// completes its call there (a reply body is copied once, out of the
// channel's read buffer). Nothing on the owner thread ever waits, so a slow
// or stopped server never stalls the connection's other channels. Files can
// keep many READ or WRITE requests in flight (RemoteReader in reader.h,
// RemoteWriter in writer.h), which is what makes transfers fast.
#pragma once

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "internal/core/context.h"
#include "internal/core/error.h"
#include "internal/ssh/connection.h"

namespace sftp {

// Status 2 of the server ("does not exist") and status 3 (a permission
// error) are reported as these errors.
const core::Error& ErrNotExist();    // "file does not exist"
const core::Error& ErrPermission();  // "permission denied"
// The SFTP session ended (channel closed, connection lost, Close called).
const core::Error& ErrSessionClosed();  // "sftp: session closed"
// A request was abandoned because its file was aborted.
const core::Error& ErrAborted();  // "sftp: file handle closed"
// The server left a request unanswered past the session's reply deadline
// (see ReplyDeadline); the errors wrap this with the seconds waited.
const core::Error& ErrNoReply();  // "sftp: 服务器未在限定时间内回应请求"
// A directory listing with more entries (or more bytes of names) than a
// listing may hold.
const core::Error& ErrListingTooLarge();

// The most entries, and bytes of names, that one directory listing keeps.
inline constexpr std::size_t kMaxDirEntries = 200000;
inline constexpr std::size_t kMaxDirNameBytes = 64 * 1024 * 1024;

// How long a request may wait for its reply while no other reply of the
// session arrives either: four keep-alive intervals of the connection (a
// server that answers keep-alives but not its requests is stuck), two
// minutes when keep-alives are off.
std::chrono::milliseconds ReplyDeadline(std::chrono::milliseconds keepAlive);

// Request and status codes of the protocol (draft-ietf-secsh-filexfer-02).
enum StatusCode : std::uint32_t {
  FX_OK = 0,
  FX_EOF = 1,
  FX_NO_SUCH_FILE = 2,
  FX_PERMISSION_DENIED = 3,
  FX_FAILURE = 4,
  FX_BAD_MESSAGE = 5,
  FX_NO_CONNECTION = 6,
  FX_CONNECTION_LOST = 7,
  FX_OP_UNSUPPORTED = 8,
};

enum OpenFlag : std::uint32_t {
  FXF_READ = 0x01,
  FXF_WRITE = 0x02,
  FXF_APPEND = 0x04,
  FXF_CREAT = 0x08,
  FXF_TRUNC = 0x10,
  FXF_EXCL = 0x20,
};

enum AttrFlag : std::uint32_t {
  ATTR_SIZE = 0x1,
  ATTR_UIDGID = 0x2,
  ATTR_PERMISSIONS = 0x4,
  ATTR_ACMODTIME = 0x8,
  ATTR_EXTENDED = 0x80000000u,
};

// POSIX file-type bits as carried in the permissions field.
inline constexpr std::uint32_t kTypeMask = 0170000;
inline constexpr std::uint32_t kTypeDir = 0040000;
inline constexpr std::uint32_t kTypeReg = 0100000;
inline constexpr std::uint32_t kTypeLink = 0120000;
inline constexpr std::uint32_t kTypeChr = 0020000;
inline constexpr std::uint32_t kTypeBlk = 0060000;
inline constexpr std::uint32_t kTypeFifo = 0010000;
inline constexpr std::uint32_t kTypeSock = 0140000;

struct FileAttrs {
  std::uint32_t flags = 0;
  std::uint64_t size = 0;
  std::uint32_t uid = 0, gid = 0;
  std::uint32_t perm = 0;  // type and mode bits
  std::uint32_t atime = 0, mtime = 0;

  std::uint32_t Type() const { return perm & kTypeMask; }
  bool IsDir() const { return Type() == kTypeDir; }
  bool IsRegular() const { return Type() == kTypeReg; }
  bool IsSymlink() const { return Type() == kTypeLink; }
  std::uint32_t ModeBits() const { return perm & 07777; }
  std::int64_t Size() const { return static_cast<std::int64_t>(size); }
  std::chrono::system_clock::time_point ModTime() const {
    return std::chrono::system_clock::time_point(std::chrono::seconds(mtime));
  }
};

struct DirEntry {
  std::string name;
  FileAttrs attrs;
};

// An SFTP server's STATUS reply other than OK, as an error text
// "sftp: <message> (SSH_FX_...)". Status 2 and 3 map to ErrNotExist and
// ErrPermission (with the same texts as those).
core::Error StatusError(std::uint32_t code, const std::string& message);
// The status code an error carries (FX_FAILURE for anything not from a
// status reply); nullopt when it is not a status error at all.
std::optional<std::uint32_t> StatusOf(const core::Error& err);

// The client's reading of what the server sends, apart from any
// connection (the session uses these; so do the fuzz target and tests).
namespace wire {

// Replies larger than this end the session.
inline constexpr std::size_t kMaxPacket = 4 * 1024 * 1024;

// Splits the server's byte stream, arriving in pieces of any size, into
// packets (type, request id and body, without the length), each handed to
// `onPacket` as it completes. Whole packets are handed out from where they
// lie; only a packet split across pieces is copied.
class Framer {
 public:
  // False once a packet's length was malformed (under 5 or over
  // kMaxPacket); nothing further is taken then.
  template <typename F>
  bool Feed(std::string_view in, F&& onPacket);
  // Whether no packet is begun: the next byte fed starts one.
  bool Idle() const { return partial_.empty(); }

 private:
  static std::size_t lengthOf(std::string_view b);
  std::string partial_;
  bool broken_ = false;
};

// The parts of one packet; ok is false when it is too short for its id.
struct Reply {
  std::uint8_t type = 0;
  std::uint32_t id = 0;
  std::string_view body;  // after the id
  bool ok = false;
};
Reply SplitReply(std::string_view packet);

// The VERSION packet (type, version, extensions): the extensions, or why
// it is refused (not VERSION, a version below 3).
core::Result<std::map<std::string, std::string>> ParseVersion(std::string_view packet);
// A STATUS body: none for OK, else its error.
std::optional<core::Error> ParseStatus(std::string_view body);
// The bodies of ATTRS, HANDLE, NAME and DATA replies.
core::Result<FileAttrs> ParseAttrs(std::string_view body);
core::Result<std::string> ParseHandle(std::string_view body);
core::Result<std::vector<DirEntry>> ParseNames(std::string_view body);
core::Result<std::string_view> ParseData(std::string_view body);

inline std::size_t Framer::lengthOf(std::string_view b) {
  const auto* p = reinterpret_cast<const unsigned char*>(b.data());
  const std::size_t len =
      (std::size_t(p[0]) << 24) | (std::size_t(p[1]) << 16) | (std::size_t(p[2]) << 8) | std::size_t(p[3]);
  return len < 5 || len > kMaxPacket ? 0 : len;
}

template <typename F>
bool Framer::Feed(std::string_view in, F&& onPacket) {
  if (broken_) return false;
  auto bad = [&] {
    broken_ = true;
    partial_.clear();
    return false;
  };
  while (!in.empty()) {
    if (!partial_.empty()) {
      // Complete the packet begun by earlier bytes: its header first.
      if (partial_.size() < 4) {
        std::size_t k = std::min(4 - partial_.size(), in.size());
        partial_.append(in.substr(0, k));
        in.remove_prefix(k);
        if (partial_.size() < 4) return true;
      }
      const std::size_t len = lengthOf(partial_);
      if (len == 0) return bad();
      std::size_t k = std::min(4 + len - partial_.size(), in.size());
      partial_.append(in.substr(0, k));
      in.remove_prefix(k);
      if (partial_.size() < 4 + len) return true;
      onPacket(std::string_view(partial_).substr(4));
      partial_.clear();
      continue;
    }
    if (in.size() < 4) {
      partial_.assign(in);
      return true;
    }
    const std::size_t len = lengthOf(in);
    if (len == 0) return bad();
    if (in.size() < 4 + len) {
      partial_.reserve(4 + len);
      partial_.assign(in);
      return true;
    }
    onPacket(in.substr(4, len));
    in.remove_prefix(4 + len);
  }
  return true;
}

}  // namespace wire

class Session;

// One open remote file or directory handle.
class Handle {
 public:
  Handle(std::shared_ptr<Session> s, std::string h) : s_(std::move(s)), h_(std::move(h)) {}
  const std::string& raw() const { return h_; }
  Session& session() const { return *s_; }
  const std::shared_ptr<Session>& sessionPtr() const { return s_; }

 private:
  std::shared_ptr<Session> s_;
  std::string h_;
};

// A request in flight. Complete() is called once when the reply arrives (on
// the connection's owner thread), or by Abort / the end of the session.
struct Call {
  std::mutex mu;
  std::condition_variable cv;
  bool done = false;
  bool abandoned = false;  // the caller stopped waiting
  std::uint8_t type = 0;
  std::chrono::steady_clock::time_point sent{};
  std::chrono::microseconds waited{0};  // from sending to the reply
  std::string body;                     // reply after the request id
  std::optional<core::Error> err;
  // A READ's destination, set before it is sent: a DATA reply that fits is
  // copied there straight from the channel's bytes (`got` bytes, `body`
  // stays empty) while the call is neither done nor abandoned.
  std::span<char> into;
  std::size_t got = 0;
  bool direct = false;

  // Returns false when the call had been abandoned.
  bool Complete(std::uint8_t t, std::string b, std::optional<core::Error> e);
  // Completes a READ with `data` copied into `into` (data.size() <= into.size()).
  bool CompleteInto(std::string_view data);
  // A DATA reply that arrives in pieces: each piece is copied to `into` at
  // `at` while the call is neither done nor abandoned, then the call is
  // completed with the `n` bytes put there.
  void FillInto(std::size_t at, std::string_view piece);
  bool CompleteFilled(std::size_t n);
  // Waits for the reply; returns false when `ctx` ended first.
  bool Wait(const core::Context& ctx);
  // Waits for the reply for at most `d`; returns whether it is in.
  bool WaitFor(std::chrono::microseconds d);
  // Marks the call given up unless its reply is already in; true when it was.
  bool Abandon();
};

class Session : public std::enable_shared_from_this<Session> {
 public:
  // Opens a session channel on `conn`, asks for the "sftp" subsystem and
  // exchanges versions.
  static core::Result<std::shared_ptr<Session>> Open(const core::Context& ctx,
                                                     const std::shared_ptr<ssh::Client>& conn);
  ~Session();
  Session(const Session&) = delete;
  Session& operator=(const Session&) = delete;

  // Ends the channel; requests in flight fail with ErrSessionClosed.
  // Idempotent.
  core::Status Close();
  bool Closed() const { return closed_.load(); }

  // How long requests waited for their replies.
  struct ReplyStats {
    std::uint64_t replies = 0;
    std::uint64_t over20ms = 0;  // replies that came more than 20 ms after their request
    std::chrono::microseconds longest{0};
  };
  ReplyStats Stats() const;

  // Extensions announced in the server's VERSION reply (name to data).
  bool HasExtension(std::string_view name) const { return extensions_.contains(std::string(name)); }

  // The reply deadline of this session's requests (ReplyDeadline of the
  // connection's keep-alive unless set here). A request fails with
  // ErrNoReply once it, and the session's latest reply, are both older.
  std::chrono::milliseconds ReplyDeadlineOf() const { return replyDeadline_.load(); }
  void SetReplyDeadline(std::chrono::milliseconds d);

  // --- single requests (blocking until the reply) --------------------------------
  // Each waits for its reply or the end of `ctx`, whichever comes first; a
  // request given up that way leaves the session usable (its late reply is
  // dropped, and a handle it opened is closed).
  core::Result<std::string> RealPath(const core::Context& ctx, const std::string& path);
  core::Result<FileAttrs> Stat(const core::Context& ctx, const std::string& path);
  core::Result<FileAttrs> Lstat(const core::Context& ctx, const std::string& path);
  core::Result<FileAttrs> Fstat(const core::Context& ctx, const Handle& h);
  core::Status SetStat(const core::Context& ctx, const std::string& path, const FileAttrs& a);
  core::Status FSetStat(const core::Context& ctx, const Handle& h, const FileAttrs& a);
  core::Result<Handle> OpenFile(const core::Context& ctx, const std::string& path, std::uint32_t pflags,
                                const FileAttrs& a);
  core::Result<Handle> OpenDir(const core::Context& ctx, const std::string& path);
  // One batch of a directory; an empty batch at the end.
  core::Result<std::vector<DirEntry>> ReadDirBatch(const core::Context& ctx, const Handle& h);
  core::Result<std::vector<DirEntry>> ReadDirAll(const core::Context& ctx, const std::string& path);
  core::Status CloseHandle(const core::Context& ctx, const Handle& h);
  // Queues a CLOSE without waiting for its reply.
  void CloseHandleAsync(const Handle& h);
  core::Status Mkdir(const core::Context& ctx, const std::string& path, const FileAttrs& a);
  core::Status Rmdir(const core::Context& ctx, const std::string& path);
  core::Status Remove(const core::Context& ctx, const std::string& path);
  // Queues a REMOVE without waiting for its reply.
  void RemoveAsync(const std::string& path);
  core::Status Rename(const core::Context& ctx, const std::string& from, const std::string& to);
  core::Status PosixRename(const core::Context& ctx, const std::string& from, const std::string& to);
  // One READ; empty result at end of file.
  core::Result<std::string> ReadAt(const core::Context& ctx, const Handle& h, std::uint64_t off, std::uint32_t len);
  core::Status WriteAt(const core::Context& ctx, const Handle& h, std::uint64_t off, std::string_view data);

  // --- asynchronous requests -------------------------------------------------------
  // Sends a request whose payload (after the id) is `payload`; the reply
  // completes the returned call.
  std::shared_ptr<Call> Send(std::uint8_t type, std::string_view payload);
  // Sends a READ / WRITE without waiting. A READ given `into` (at least
  // `len` bytes, alive until the call is done or abandoned) has its data
  // copied there as it arrives.
  std::shared_ptr<Call> SendRead(const Handle& h, std::uint64_t off, std::uint32_t len, std::span<char> into = {});
  std::shared_ptr<Call> SendWrite(const Handle& h, std::uint64_t off, std::string_view data);
  // Requests sent without waiting, for callers that keep several of one
  // file's requests in flight; the *Result functions read their replies.
  std::shared_ptr<Call> SendStat(const std::string& path);
  std::shared_ptr<Call> SendOpen(const std::string& path, std::uint32_t pflags, const FileAttrs& a);
  std::shared_ptr<Call> SendFSetStat(const Handle& h, const FileAttrs& a);
  std::shared_ptr<Call> SendClose(const Handle& h);
  std::shared_ptr<Call> SendRename(const std::string& from, const std::string& to);
  std::shared_ptr<Call> SendPosixRename(const std::string& from, const std::string& to);
  // Turns a finished call into a status result (STATUS OK, else its error).
  static core::Status StatusResult(Call& c);
  static core::Result<FileAttrs> AttrsResult(Call& c);
  core::Result<Handle> HandleResult(Call& c);

 private:
  Session(std::shared_ptr<ssh::Client> conn, std::shared_ptr<ssh::Channel> ch);
  // Registers a call and queues its packet: the header (length, type, id),
  // `payload`, then `data` (a WRITE's bytes, copied once, into the
  // channel's send queue).
  std::shared_ptr<Call> enqueue(std::uint8_t type, std::string_view payload, std::string_view data = {},
                                std::span<char> into = {});
  core::Status handshake(const core::Context& ctx);
  // The channel's bytes as they arrive (owner thread); empty at the end.
  void receive(std::string_view in);
  void dispatch(std::string_view pkt);
  // Takes the call of reply `id` out of the pending ones, noting how long
  // it waited; null when none waits.
  std::shared_ptr<Call> takeCall(std::uint32_t id);
  // A DATA reply that does not end within `in` (which starts with it) and
  // whose READ gave it memory: its bytes are copied there as they arrive,
  // not gathered first. Returns the bytes of `in` taken, 0 when the reply
  // is not one of those.
  std::size_t beginData(std::string_view in);
  // Bytes of the DATA reply under way; returns how many of `in` it took.
  std::size_t continueData(std::string_view in);
  void failAll(const core::Error& e);
  // Fails the requests past the reply deadline, every so often, until Close.
  void watchReplies();
  core::Result<std::shared_ptr<Call>> roundTrip(const core::Context& ctx, std::uint8_t type, std::string_view payload);
  // Waits for `c`; when ctx ends first the call is given up.
  bool await(const core::Context& ctx, Call& c);
  void closeLateHandle(std::string_view body);
  core::Result<FileAttrs> attrsReply(const core::Context& ctx, std::uint8_t type, std::string_view payload);
  core::Status statusReply(const core::Context& ctx, std::uint8_t type, std::string_view payload);
  core::Result<Handle> handleReply(const core::Context& ctx, std::uint8_t type, std::string_view payload);

  std::shared_ptr<ssh::Client> conn_;
  std::shared_ptr<ssh::Channel> ch_;
  std::map<std::string, std::string> extensions_;

  std::mutex mu_;  // guards pending_, nextId_, endErr_, lastReply_
  std::map<std::uint32_t, std::shared_ptr<Call>> pending_;
  std::chrono::steady_clock::time_point lastReply_{};
  std::atomic<std::chrono::milliseconds> replyDeadline_{std::chrono::minutes(2)};
  std::condition_variable watchCv_;  // wakes the watcher early (Close, a new deadline)
  std::thread watcher_;
  std::uint32_t nextId_ = 1;
  std::atomic<bool> closed_{false};
  std::optional<core::Error> endErr_;
  std::atomic<std::uint64_t> replies_{0};
  std::atomic<std::uint64_t> slowReplies_{0};
  std::atomic<std::int64_t> longestMicros_{0};

  // What the channel's receiver reaches: this session until Close (which
  // waits for a delivery under way).
  struct Inbox {
    std::mutex mu;
    Session* s = nullptr;
  };
  std::shared_ptr<Inbox> inbox_ = std::make_shared<Inbox>();
  // Owner thread only: the packets of the channel's bytes; `broken_` once
  // a malformed packet ended the session.
  wire::Framer framer_;
  bool broken_ = false;
  // Owner thread only: the DATA reply being copied to its READ's memory.
  struct Incoming {
    std::shared_ptr<Call> call;
    std::uint32_t id = 0;
    std::size_t size = 0;  // the data's length
    std::size_t got = 0;   // bytes copied so far
  };
  std::optional<Incoming> incoming_;
};

}  // namespace sftp
