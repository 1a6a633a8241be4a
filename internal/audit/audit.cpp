#include "internal/audit/audit.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <ctime>
#include <functional>
#include <limits>

#include <openssl/evp.h>

#include "internal/core/encoding.h"
#include "internal/core/json.h"
#include "internal/core/snippets.h"
#include "internal/platform/filelock.h"
#include "internal/vault/masking.h"

namespace audit {

namespace {

constexpr std::string_view kTruncated = "truncated JSONL record";
constexpr std::string_view kInvalidEntry = "invalid JSONL entry";
constexpr std::string_view kSeqDiscontinuity = "sequence discontinuity";
constexpr std::string_view kPrevHashMismatch = "previous hash mismatch";
constexpr std::string_view kEntryHashMismatch = "entry hash mismatch";

core::Error sysError(std::string_view op, const std::string& path, int err) {
  return core::Error(std::string(op) + " " + path + ": " + std::strerror(err));
}

// Owns a descriptor; closing it also releases its lock.
class FD {
 public:
  explicit FD(int fd) : fd_(fd) {}
  FD(const FD&) = delete;
  FD& operator=(const FD&) = delete;
  ~FD() {
    if (fd_ >= 0) ::close(fd_);
  }
  int get() const { return fd_; }
  void reset(int fd) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = fd;
  }

 private:
  int fd_;
};

// The first bad record of a chain: its position and the reason.
struct ChainIssue {
  std::uint64_t seq;
  std::string reason;
};

// What a step of the walk can end with besides success.
struct WalkStop {
  std::optional<ChainIssue> issue;
  std::optional<core::Error> err;
};
using WalkStatus = std::optional<WalkStop>;

WalkStatus issueAt(std::uint64_t seq, std::string_view reason) {
  return WalkStop{ChainIssue{seq, std::string(reason)}, std::nullopt};
}

// A source of bytes for the walk: a descriptor, or nothing (a missing file).
using ReadFn = std::function<core::Result<size_t>(char* buf, size_t n)>;

// The record as one compact object; the hash form leaves "hash" out.
void writeEntry(core::JsonWriter& w, const Entry& e, bool withHash) {
  w.BeginObject();
  w.Key("seq").Uint(e.Seq);
  w.Str("timestamp", e.Timestamp);
  w.Str("source", e.Source);
  w.Str("action", e.Action);
  w.Str("session_id", e.SessionID);
  w.Str("host", e.Host);
  w.Str("summary", e.Summary);
  w.Key("env_keys").StringList(e.EnvKeys);
  w.I64("stdin_bytes", e.StdinBytes);
  w.I64("exit_code", e.ExitCode);
  w.Str("error", e.Error);
  w.Str("prev_hash", e.PrevHash);
  if (withHash) w.StrOmitEmpty("hash", e.Hash);
  w.EndObject();
}

// Decodes one record straight from the parser's events, the way a strict
// decoder fills a record: only the thirteen members, null leaves the zero
// value, a value of another type (or a nested object) refuses the line.
class EntryDecoder {
 public:
  using json = nlohmann::json;
  explicit EntryDecoder(Entry& out) : out_(out) {}

  bool null() {
    if (inList_) return pushItem("");
    if (field_ == Field::EnvKeys) out_.EnvKeys.reset();
    return depth_ == 1;
  }
  bool boolean(bool) { return false; }
  bool number_integer(json::number_integer_t v) {
    if (depth_ != 1 || inList_) return false;
    if (field_ == Field::Seq && v >= 0) {
      out_.Seq = static_cast<std::uint64_t>(v);
      return true;
    }
    return setInt(v);
  }
  bool number_unsigned(json::number_unsigned_t v) {
    if (depth_ != 1 || inList_) return false;
    if (field_ == Field::Seq) {
      out_.Seq = v;
      return true;
    }
    if (v > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) return false;
    return setInt(static_cast<std::int64_t>(v));
  }
  bool number_float(json::number_float_t, const json::string_t&) { return false; }
  bool string(json::string_t& v) {
    if (inList_) return pushItem(std::move(v));
    if (depth_ != 1) return false;
    std::string* target = textField();
    if (target == nullptr) return false;
    *target = std::move(v);
    return true;
  }
  bool binary(json::binary_t&) { return false; }
  bool start_object(std::size_t) { return depth_++ == 0; }
  bool end_object() {
    --depth_;
    return true;
  }
  bool key(json::string_t& k) {
    field_ = lookup(k);
    return field_ != Field::None;
  }
  bool start_array(std::size_t) {
    if (depth_ != 1 || inList_ || field_ != Field::EnvKeys) return false;
    inList_ = true;
    out_.EnvKeys.emplace();
    return true;
  }
  bool end_array() {
    inList_ = false;
    return true;
  }
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) { return false; }

 private:
  enum class Field {
    None,
    Seq,
    Timestamp,
    Source,
    Action,
    SessionID,
    Host,
    Summary,
    EnvKeys,
    StdinBytes,
    ExitCode,
    Error,
    PrevHash,
    Hash
  };
  static Field lookup(std::string_view k) {
    static constexpr std::pair<std::string_view, Field> kFields[] = {
        {"seq", Field::Seq},
        {"timestamp", Field::Timestamp},
        {"source", Field::Source},
        {"action", Field::Action},
        {"session_id", Field::SessionID},
        {"host", Field::Host},
        {"summary", Field::Summary},
        {"env_keys", Field::EnvKeys},
        {"stdin_bytes", Field::StdinBytes},
        {"exit_code", Field::ExitCode},
        {"error", Field::Error},
        {"prev_hash", Field::PrevHash},
        {"hash", Field::Hash},
    };
    for (const auto& [name, f] : kFields) {
      if (name == k) return f;
    }
    return Field::None;
  }
  std::string* textField() {
    switch (field_) {
      case Field::Timestamp: return &out_.Timestamp;
      case Field::Source: return &out_.Source;
      case Field::Action: return &out_.Action;
      case Field::SessionID: return &out_.SessionID;
      case Field::Host: return &out_.Host;
      case Field::Summary: return &out_.Summary;
      case Field::Error: return &out_.Error;
      case Field::PrevHash: return &out_.PrevHash;
      case Field::Hash: return &out_.Hash;
      default: return nullptr;
    }
  }
  bool setInt(std::int64_t v) {
    if (field_ == Field::StdinBytes)
      out_.StdinBytes = v;
    else if (field_ == Field::ExitCode)
      out_.ExitCode = v;
    else
      return false;
    return true;
  }
  bool pushItem(std::string v) {
    out_.EnvKeys->push_back(std::move(v));
    return true;
  }

  Entry& out_;
  int depth_ = 0;
  bool inList_ = false;
  Field field_ = Field::None;
};

bool isJSONSpace(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }

// Decodes one line: a single JSON object with only the thirteen members,
// white space allowed around it.
std::optional<Entry> decodeLine(std::string_view line) {
  size_t b = 0, e = line.size();
  while (b < e && isJSONSpace(line[b])) ++b;
  while (e > b && isJSONSpace(line[e - 1])) --e;
  if (b == e || line[b] != '{') return std::nullopt;
  // The parser stops at a NUL byte as if the input ended there; whatever
  // follows would go unchecked.
  if (line.find('\0') != std::string_view::npos) return std::nullopt;
  Entry out;
  EntryDecoder decoder(out);
  if (!nlohmann::json::sax_parse(line.begin() + b, line.begin() + e, &decoder)) return std::nullopt;
  return out;
}

// Hands every decoded record to `fn`, reading 4096 bytes at a time; a line
// may be of any length. Line numbers count from 1 and are the positions the
// records must have.
WalkStatus walkEntries(const ReadFn& read, const std::function<WalkStatus(Entry&&)>& fn) {
  char buf[4096];
  std::string line;
  std::uint64_t lineNo = 0;
  while (true) {
    auto n = read(buf, sizeof buf);
    if (!n) return WalkStop{std::nullopt, n.error()};
    if (*n == 0) break;
    std::string_view chunk(buf, *n);
    while (!chunk.empty()) {
      size_t lf = chunk.find('\n');
      if (lf == std::string_view::npos) {
        line.append(chunk);
        break;
      }
      line.append(chunk.substr(0, lf + 1));
      chunk.remove_prefix(lf + 1);
      ++lineNo;
      auto e = decodeLine(line);
      line.clear();
      if (!e) return issueAt(lineNo, kInvalidEntry);
      if (auto stop = fn(std::move(*e))) return stop;
    }
  }
  if (!line.empty()) return issueAt(lineNo + 1, kTruncated);
  return std::nullopt;
}

struct VerifyOutput {
  VerifyResult result;
  std::string lastHash;
  std::optional<core::Error> err;
};

VerifyOutput verify(const ReadFn& read, const std::function<void(const Entry&)>& onEntry) {
  std::int64_t count = 0;
  std::string expectedPrev(kGenesisHash);
  auto stop = walkEntries(read, [&](Entry&& e) -> WalkStatus {
    std::uint64_t pos = static_cast<std::uint64_t>(count) + 1;
    if (e.Seq != pos) return issueAt(pos, kSeqDiscontinuity);
    if (e.PrevHash != expectedPrev) return issueAt(pos, kPrevHashMismatch);
    if (EntryHash(e) != e.Hash) return issueAt(pos, kEntryHashMismatch);
    ++count;
    expectedPrev = e.Hash;
    if (onEntry) onEntry(e);
    return std::nullopt;
  });
  VerifyOutput out;
  out.result.Count = count;
  out.lastHash = count == 0 ? std::string(kGenesisHash) : expectedPrev;
  if (!stop) {
    out.result.Valid = true;
  } else if (stop->issue) {
    out.result.BrokenAtSeq = stop->issue->seq;
    out.result.Reason = stop->issue->reason;
  } else {
    out.err = stop->err;
  }
  return out;
}

ReadFn fdReader(int fd, const std::string& path) {
  return [fd, &path](char* buf, size_t n) -> core::Result<size_t> {
    while (true) {
      ssize_t r = ::read(fd, buf, n);
      if (r >= 0) return static_cast<size_t>(r);
      if (errno != EINTR) return core::Fail(sysError("read", path, errno));
    }
  };
}

// Runs `fn` over the file under the shared lock; a missing file is an empty
// input, read without a lock.
std::optional<core::Error> readAuditFile(const std::string& path, const std::function<void(const ReadFn&)>& fn) {
  int raw = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (raw < 0) {
    if (errno == ENOENT) {
      fn([](char*, size_t) -> core::Result<size_t> { return 0; });
      return std::nullopt;
    }
    return sysError("open", path, errno);
  }
  FD fd(raw);
  if (auto st = platform::LockFile(fd.get(), platform::LockMode::Shared); !st) return st.error();
  fn(fdReader(fd.get(), path));
  return std::nullopt;
}

// Keeps the matching records, only the newest `limit` of them when limit > 0.
class EntryWindow {
 public:
  EntryWindow(std::string_view host, std::string_view source, std::int64_t limit)
      : host_(host), source_(source), limit_(limit) {}

  void add(const Entry& e) {
    if (!host_.empty() && host_ != e.Host) return;
    if (!source_.empty() && source_ != e.Source) return;
    if (limit_ > 0 && static_cast<std::int64_t>(kept_.size()) == limit_) {
      kept_[next_] = e;
      next_ = (next_ + 1) % kept_.size();
      return;
    }
    kept_.push_back(e);
  }

  std::vector<Entry> newest() const {
    std::vector<Entry> out;
    out.reserve(kept_.size());
    // Oldest kept record is at next_; walk backwards from the one before it.
    for (size_t i = 0; i < kept_.size(); ++i) {
      size_t idx = (next_ + kept_.size() - 1 - i) % kept_.size();
      out.push_back(kept_[idx]);
    }
    return out;
  }

 private:
  std::string host_, source_;
  std::int64_t limit_;
  std::vector<Entry> kept_;
  size_t next_ = 0;
};

std::optional<std::vector<std::string>> cleanEnvKeys(const std::optional<std::vector<std::string>>& keys) {
  if (!keys) return std::nullopt;
  std::vector<std::string> out;
  for (const auto& k : *keys) {
    std::string_view name = k;
    if (size_t eq = name.find('='); eq != std::string_view::npos) name = name.substr(0, eq);
    name = core::TrimUnicodeSpace(name);
    if (!name.empty()) out.push_back(core::ToValidUTF8(name));
  }
  if (out.empty()) return std::nullopt;
  return out;
}

}  // namespace

const core::Error& ErrBrokenChain() {
  static const core::Error e("audit chain broken");
  return e;
}

std::string EntryHashForm(const Entry& e) {
  core::JsonWriter w;
  writeEntry(w, e, false);
  return w.Take();
}

std::string EntryHash(const Entry& e) {
  std::string form = EntryHashForm(e);
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  EVP_Digest(form.data(), form.size(), md, &len, EVP_sha256(), nullptr);
  return core::HexEncode(std::span<const std::uint8_t>(md, len));
}

std::string FormatTimestamp(std::int64_t sec, std::int64_t nsec) {
  std::time_t t = static_cast<std::time_t>(sec);
  std::tm tm{};
  gmtime_r(&t, &tm);
  char buf[64];
  size_t n = std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%S", &tm);
  std::string out(buf, n);
  if (nsec > 0 && nsec < 1000000000) {
    char frac[32];
    std::snprintf(frac, sizeof frac, ".%09lld", static_cast<long long>(nsec));
    std::string f(frac);
    while (f.back() == '0') f.pop_back();
    out += f;
  }
  out += 'Z';
  return out;
}

namespace {

// Opens the file for appending (created 0600 when missing), takes the
// exclusive lock and verifies the whole chain; the descriptor is at the end.
core::Result<VerifyOutput> openForAppend(const std::string& path, FD& fd, off_t& end) {
  int raw = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  if (raw < 0) return core::Fail(sysError("open", path, errno));
  fd.reset(raw);
  if (auto st = platform::LockFile(fd.get(), platform::LockMode::Exclusive); !st) {
    return std::unexpected(st.error());
  }
  VerifyOutput v = verify(fdReader(fd.get(), path), nullptr);
  if (v.err) return std::unexpected(*v.err);
  if (!v.result.Valid) {
    return std::unexpected(core::WrapText(
        ErrBrokenChain(), "audit entry " + std::to_string(v.result.BrokenAtSeq) + ": " + v.result.Reason));
  }
  end = ::lseek(fd.get(), 0, SEEK_END);
  if (end < 0) return core::Fail(sysError("seek", path, errno));
  return v;
}

}  // namespace

core::Status Logger::CheckAppend(std::size_t room) const {
  FD fd(-1);
  off_t end = 0;
  auto v = openForAppend(path_, fd, end);
  if (!v) return core::Fail(v.error());
  // The blocks for the next record are allocated past the end of the file
  // without changing its size, so the append that follows writes into them.
  if (::fallocate(fd.get(), FALLOC_FL_KEEP_SIZE, end, static_cast<off_t>(room)) == 0) return core::Ok();
  int err = errno;
  if (err != EOPNOTSUPP && err != ENOSYS) return core::Fail(sysError("reserve", path_, err));
  // A file system that cannot preallocate: look at the free space instead.
  struct statvfs fs {};
  if (::fstatvfs(fd.get(), &fs) != 0) return core::Fail(sysError("statvfs", path_, errno));
  if (static_cast<unsigned long long>(fs.f_bavail) * fs.f_frsize < room) {
    return core::Fail(sysError("reserve", path_, ENOSPC));
  }
  return core::Ok();
}

core::Result<Entry> Logger::Append(Entry e) const {
  FD fd(-1);
  off_t end = 0;
  auto opened = openForAppend(path_, fd, end);
  if (!opened) return std::unexpected(opened.error());
  const VerifyOutput& v = *opened;

  timespec now{};
  clock_gettime(CLOCK_REALTIME, &now);
  e.Seq = static_cast<std::uint64_t>(v.result.Count) + 1;
  e.PrevHash = v.lastHash;
  e.Timestamp = FormatTimestamp(now.tv_sec, now.tv_nsec);
  // The record returned is the record as a reader will decode it, so every
  // text is made valid UTF-8 the way the writer would.
  e.Source = core::ToValidUTF8(e.Source);
  e.Action = core::ToValidUTF8(e.Action);
  e.SessionID = core::ToValidUTF8(e.SessionID);
  e.Host = core::ToValidUTF8(e.Host);
  e.Summary = core::ToValidUTF8(vault::SanitizeLogText(e.Summary));
  e.Error = core::ToValidUTF8(vault::SanitizeLogText(e.Error));
  e.EnvKeys = cleanEnvKeys(e.EnvKeys);
  e.Hash.clear();
  e.Hash = EntryHash(e);

  core::JsonWriter w;
  writeEntry(w, e, true);
  std::string line = w.Take();
  line.push_back('\n');

  // One write of the whole line; should it or the flush fail, the file is cut
  // back to its old length so that a failed append leaves no partial record
  // behind (which would block every later append).
  auto undo = [&](std::string_view op, int err) {
    (void)!::ftruncate(fd.get(), end);
    return core::Fail(sysError(op, path_, err));
  };
  size_t off = 0;
  while (off < line.size()) {
    ssize_t n = ::write(fd.get(), line.data() + off, line.size() - off);
    if (n < 0) {
      if (errno == EINTR) continue;
      return undo("write", errno);
    }
    if (n == 0) return undo("write", EIO);
    off += static_cast<size_t>(n);
  }
  if (::fsync(fd.get()) != 0) return undo("sync", errno);
  return e;
}

Verification VerifyChain(const std::string& path) {
  Verification out;
  auto err = readAuditFile(path, [&](const ReadFn& read) {
    VerifyOutput v = verify(read, nullptr);
    out.Result = v.result;
    out.Err = v.err;
  });
  if (err) {
    out.Result = VerifyResult{};
    out.Err = err;
  }
  return out;
}

QueryResult VerifyAndQuery(const std::string& path, std::string_view hostFilter, std::string_view sourceFilter,
                           std::int64_t limit) {
  QueryResult out;
  EntryWindow window(hostFilter, sourceFilter, limit);
  auto err = readAuditFile(path, [&](const ReadFn& read) {
    VerifyOutput v = verify(read, [&](const Entry& e) { window.add(e); });
    out.Result = v.result;
    out.Err = v.err;
  });
  if (err) {
    out.Result = VerifyResult{};
    out.Err = err;
  }
  out.Entries = window.newest();
  return out;
}

}  // namespace audit
