#include "internal/audit/audit.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <ctime>
#include <functional>
#include <limits>
#include <map>
#include <mutex>
#include <optional>
#include <thread>
#include <utility>
#include <vector>

#include <openssl/evp.h>

#include "internal/core/encoding.h"
#include "internal/core/json.h"
#include "internal/core/snippets.h"
#include "internal/vault/masking.h"

namespace audit {

namespace {

constexpr std::string_view kTruncated = "truncated JSONL record";
constexpr std::string_view kInvalidEntry = "invalid JSONL entry";
constexpr std::string_view kSeqDiscontinuity = "sequence discontinuity";
constexpr std::string_view kPrevHashMismatch = "previous hash mismatch";
constexpr std::string_view kEntryHashMismatch = "entry hash mismatch";
constexpr std::string_view kOversized = "oversized JSONL record";

core::Error sysError(std::string_view op, const std::string& path, int err) {
  return core::Error(std::string(op) + " " + path + ": " + std::strerror(err));
}

// Set by InterruptWaits: lock waits give up instead of waiting.
std::atomic<bool>& interrupted() {
  static std::atomic<bool> b{false};
  return b;
}

// `s` cut to at most `n` bytes without splitting a UTF-8 sequence.
void cutText(std::string& s, std::size_t n) {
  if (s.size() <= n) return;
  while (n > 0 && (static_cast<unsigned char>(s[n]) & 0xC0) == 0x80) --n;
  s.resize(n);
}

// Opens the audit file itself, never through a link, never blocking on a
// FIFO: it must be a regular file owned by this user. nullopt with `missing`
// set when it does not exist (read only).
core::Result<int> openAuditFile(const std::string& path, bool write, bool* missing) {
  const int flags = (write ? O_RDWR | O_CREAT : O_RDONLY) | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK;
  int fd = ::open(path.c_str(), flags, 0600);
  if (fd < 0) {
    const int err = errno;
    if (err == ENOENT && missing != nullptr) *missing = true;
    if (err == ELOOP) {
      return core::Fail(core::WrapText(ErrNotRegularFile(), "审计日志 " + path +
                                                                " 是符号链接：请用链接所指的文件本身替换它，"
                                                                "或把它移走（下次操作会新建审计日志）"));
    }
    return core::Fail(sysError("open", path, err));
  }
  struct stat st {};
  std::optional<core::Error> bad;
  if (::fstat(fd, &st) != 0) {
    bad = sysError("stat", path, errno);
  } else if (!S_ISREG(st.st_mode)) {
    const char* what = S_ISFIFO(st.st_mode) ? "命名管道（FIFO）" : S_ISDIR(st.st_mode) ? "目录" : "设备或套接字";
    bad = core::WrapText(ErrNotRegularFile(), "审计日志 " + path + " 是" + what +
                                                  "，不是普通文件：请把它移走（下次操作会新建审计日志）");
  } else if (st.st_uid != ::geteuid()) {
    bad = core::WrapText(ErrNotRegularFile(), "审计日志 " + path + " 属于另一个用户（uid " +
                                                  std::to_string(st.st_uid) +
                                                  "）：请以该用户运行，或由管理员用 chown 把它交还当前用户");
  } else if (int fl = ::fcntl(fd, F_GETFL); fl < 0 || ::fcntl(fd, F_SETFL, fl & ~O_NONBLOCK) != 0) {
    bad = sysError("fcntl", path, errno);
  }
  if (bad) {
    ::close(fd);
    return core::Fail(*bad);
  }
  return fd;
}

// Waits for the lock on the first byte, trying again every few
// milliseconds, until it is granted or InterruptWaits is called; after that
// it goes on for `grace` more (0: it is tried once only).
core::Status lockAuditFile(int fd, bool exclusive, const std::string& path,
                           std::chrono::milliseconds grace = std::chrono::milliseconds(0)) {
  struct flock fl {};
  fl.l_type = exclusive ? F_WRLCK : F_RDLCK;
  fl.l_whence = SEEK_SET;
  fl.l_start = 0;
  fl.l_len = 1;
  auto pause = std::chrono::milliseconds(1);
  std::optional<std::chrono::steady_clock::time_point> giveUpAt;
  for (;;) {
    if (::fcntl(fd, F_OFD_SETLK, &fl) == 0) return core::Ok();
    if (errno != EAGAIN && errno != EACCES && errno != EINTR) return core::Fail(sysError("lock", path, errno));
    if (interrupted().load()) {
      if (grace.count() <= 0) return core::Fail(ErrInterrupted());
      const auto now = std::chrono::steady_clock::now();
      if (!giveUpAt) giveUpAt = now + grace;
      if (now >= *giveUpAt) return core::Fail(ErrInterruptedOutcome());
    }
    std::this_thread::sleep_for(pause);
    pause = std::min(pause * 2, std::chrono::milliseconds(50));
  }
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
  if (!core::CheckJSONObject(line.substr(b, e - b))) return std::nullopt;
  Entry out;
  EntryDecoder decoder(out);
  if (!nlohmann::json::sax_parse(line.begin() + b, line.begin() + e, &decoder)) return std::nullopt;
  return out;
}

// Hands every line (with its line feed) to `fn`, reading 64 KiB at a time. A
// line longer than kMaxRecordLine ends the walk as soon as that much of it
// is read. Line numbers count from 1 and are the positions the records must
// have.
WalkStatus walkLines(const ReadFn& read, const std::function<WalkStatus(std::string_view, std::uint64_t)>& fn) {
  std::vector<char> buf(64 * 1024);
  std::string carry;  // the start of a line that runs past the buffer
  std::uint64_t lineNo = 0;
  while (true) {
    auto n = read(buf.data(), buf.size());
    if (!n) return WalkStop{std::nullopt, n.error()};
    if (*n == 0) break;
    std::string_view chunk(buf.data(), *n);
    while (!chunk.empty()) {
      size_t lf = chunk.find('\n');
      if (lf == std::string_view::npos) {
        if (carry.size() + chunk.size() >= kMaxRecordLine) return issueAt(lineNo + 1, kOversized);
        carry.append(chunk);
        break;
      }
      if (carry.size() + lf + 1 > kMaxRecordLine) return issueAt(lineNo + 1, kOversized);
      ++lineNo;
      WalkStatus stop;
      if (carry.empty()) {
        stop = fn(chunk.substr(0, lf + 1), lineNo);
      } else {
        carry.append(chunk.substr(0, lf + 1));
        stop = fn(carry, lineNo);
        carry.clear();
      }
      if (stop) return stop;
      chunk.remove_prefix(lf + 1);
    }
  }
  if (!carry.empty()) return issueAt(lineNo + 1, kTruncated);
  return std::nullopt;
}

// Recognises a line written exactly as the writer writes a record: the
// members in order, no white space, every text valid UTF-8 with exactly the
// writer's escapes, numbers in plain decimal, one line feed at the end. Such
// a line decodes to a record whose hash form is the line itself up to the
// "hash" member, so the hash can be checked over those bytes without
// re-encoding. Anything else (members in another order, other escapes, white
// space) goes through the full decoder.
class CanonicalLine {
 public:
  // The parts verification needs; the texts point into the line.
  std::uint64_t seq = 0;
  std::string_view prevHash;
  std::string_view hash;
  std::string_view hashForm;  // the line up to the "hash" member, without "}"

  // Fills `out` with the decoded record as well when given.
  bool Parse(std::string_view line, Entry* out) {
    s_ = line;
    i_ = 0;
    if (s_.empty() || s_.back() != '\n') return false;
    s_.remove_suffix(1);
    std::string_view text;
    if (!lit("{\"seq\":") || !unsignedNumber(seq)) return false;
    if (out) out->Seq = seq;
    static constexpr std::string_view kTexts[] = {
        ",\"timestamp\":", ",\"source\":", ",\"action\":", ",\"session_id\":", ",\"host\":", ",\"summary\":"};
    std::string* targets[] = {nullptr, nullptr, nullptr, nullptr, nullptr, nullptr};
    if (out) {
      targets[0] = &out->Timestamp;
      targets[1] = &out->Source;
      targets[2] = &out->Action;
      targets[3] = &out->SessionID;
      targets[4] = &out->Host;
      targets[5] = &out->Summary;
    }
    for (int k = 0; k < 6; ++k) {
      if (!lit(kTexts[k]) || !str(targets[k], text)) return false;
    }
    if (!lit(",\"env_keys\":")) return false;
    if (lit("null")) {
      if (out) out->EnvKeys.reset();
    } else {
      if (!lit("[")) return false;
      if (out) out->EnvKeys.emplace();
      if (!lit("]")) {
        while (true) {
          std::string item;
          if (!str(out ? &item : nullptr, text)) return false;
          if (out) out->EnvKeys->push_back(std::move(item));
          if (lit("]")) break;
          if (!lit(",")) return false;
        }
      }
    }
    std::int64_t v = 0;
    if (!lit(",\"stdin_bytes\":") || !signedNumber(v)) return false;
    if (out) out->StdinBytes = v;
    if (!lit(",\"exit_code\":") || !signedNumber(v)) return false;
    if (out) out->ExitCode = v;
    if (!lit(",\"error\":") || !str(out ? &out->Error : nullptr, text)) return false;
    if (!lit(",\"prev_hash\":") || !str(nullptr, prevHash) || prevHash.find('\\') != std::string_view::npos) {
      return false;
    }
    if (out) out->PrevHash = std::string(prevHash);
    hashForm = s_.substr(0, i_);
    if (!lit(",\"hash\":\"")) return false;
    if (s_.size() - i_ != 66 || s_.substr(i_ + 64) != "\"}") return false;
    // Not checked here: a hash that equals the one computed is hex digits.
    hash = s_.substr(i_, 64);
    if (out) out->Hash = std::string(hash);
    return true;
  }

 private:
  bool lit(std::string_view l) {
    if (s_.substr(i_, l.size()) != l) return false;
    i_ += l.size();
    return true;
  }
  bool digits(std::uint64_t& v, std::uint64_t max) {
    size_t b = i_;
    v = 0;
    while (i_ < s_.size() && s_[i_] >= '0' && s_[i_] <= '9') {
      std::uint64_t d = static_cast<std::uint64_t>(s_[i_] - '0');
      if (v > (max - d) / 10) return false;
      v = v * 10 + d;
      ++i_;
    }
    if (i_ == b) return false;
    return !(s_[b] == '0' && i_ - b > 1);  // no leading zeros
  }
  bool unsignedNumber(std::uint64_t& v) { return digits(v, std::numeric_limits<std::uint64_t>::max()); }
  bool signedNumber(std::int64_t& v) {
    bool neg = lit("-");
    std::uint64_t mag = 0;
    std::uint64_t max = static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()) + (neg ? 1 : 0);
    if (!digits(mag, max)) return false;
    if (neg && mag == 0) return false;  // the writer never writes -0
    v = neg ? static_cast<std::int64_t>(0 - mag) : static_cast<std::int64_t>(mag);
    return true;
  }
  static int hexValue(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    return -1;  // the writer writes lower-case digits only
  }
  // ASCII the writer copies unescaped.
  static constexpr auto kPlain = [] {
    std::array<bool, 256> t{};
    for (int c = 0x20; c < 0x80; ++c) t[std::size_t(c)] = c != '"' && c != '\\' && c != '<' && c != '>' && c != '&';
    return t;
  }();
  // A string as the writer writes it; `raw` is its text between the quotes.
  bool str(std::string* out, std::string_view& raw) {
    if (!lit("\"")) return false;
    size_t b = i_;
    if (out) out->clear();
    while (true) {
      // Runs of characters written as they are, in one step.
      size_t j = i_;
      while (j < s_.size() && kPlain[static_cast<unsigned char>(s_[j])]) ++j;
      if (out) out->append(s_.data() + i_, j - i_);
      i_ = j;
      if (i_ >= s_.size()) return false;
      unsigned char c = static_cast<unsigned char>(s_[i_]);
      if (c == '"') break;
      if (c == '\\') {
        if (i_ + 1 >= s_.size()) return false;
        char e = s_[i_ + 1];
        char dec = 0;
        switch (e) {
          case '"': dec = '"'; break;
          case '\\': dec = '\\'; break;
          case 'b': dec = '\b'; break;
          case 't': dec = '\t'; break;
          case 'n': dec = '\n'; break;
          case 'f': dec = '\f'; break;
          case 'r': dec = '\r'; break;
          case 'u': {
            if (i_ + 6 > s_.size()) return false;
            std::string_view u = s_.substr(i_ + 2, 4);
            if (u == "2028" || u == "2029") {
              if (out) out->append(u == "2028" ? "\xE2\x80\xA8" : "\xE2\x80\xA9");
              i_ += 6;
              continue;
            }
            if (u[0] != '0' || u[1] != '0') return false;
            int hi = hexValue(u[2]), lo = hexValue(u[3]);
            if (hi < 0 || lo < 0) return false;
            int cp = hi * 16 + lo;
            bool escaped = cp == '<' || cp == '>' || cp == '&' ||
                           (cp < 0x20 && cp != '\b' && cp != '\t' && cp != '\n' && cp != '\f' && cp != '\r');
            if (!escaped) return false;
            if (out) out->push_back(static_cast<char>(cp));
            i_ += 6;
            continue;
          }
          default: return false;
        }
        if (out) out->push_back(dec);
        i_ += 2;
        continue;
      }
      if (c < 0x80) return false;  // a character the writer escapes
      size_t n = utf8Len(i_);
      if (n == 0) return false;
      if (n == 3 && c == 0xE2 && static_cast<unsigned char>(s_[i_ + 1]) == 0x80 &&
          (static_cast<unsigned char>(s_[i_ + 2]) == 0xA8 || static_cast<unsigned char>(s_[i_ + 2]) == 0xA9)) {
        return false;  // U+2028 and U+2029 are always escaped
      }
      if (out) out->append(s_.substr(i_, n));
      i_ += n;
    }
    raw = s_.substr(b, i_ - b);
    ++i_;
    return true;
  }
  // The length of the valid UTF-8 sequence of a non-ASCII lead byte at `i`,
  // 0 when it is not one (overlong forms and surrogates included).
  size_t utf8Len(size_t i) const {
    auto b = [&](size_t k) { return k < s_.size() ? static_cast<unsigned char>(s_[k]) : 0u; };
    auto cont = [&](size_t k) { return (b(k) & 0xC0) == 0x80; };
    unsigned c = b(i);
    if (c >= 0xC2 && c <= 0xDF) return cont(i + 1) ? 2 : 0;
    if (c >= 0xE0 && c <= 0xEF) {
      if (!cont(i + 1) || !cont(i + 2)) return 0;
      unsigned v = ((c & 0x0F) << 12) | ((b(i + 1) & 0x3F) << 6);
      if (v < 0x800 || (v >= 0xD800 && v <= 0xDFFF)) return 0;
      return 3;
    }
    if (c >= 0xF0 && c <= 0xF4) {
      if (!cont(i + 1) || !cont(i + 2) || !cont(i + 3)) return 0;
      unsigned v = ((c & 0x07) << 18) | ((b(i + 1) & 0x3F) << 12);
      if (v < 0x10000 || v > 0x10FFFF) return 0;
      return 4;
    }
    return 0;
  }

  std::string_view s_;
  size_t i_ = 0;
};

// SHA-256 in lower-case hex, reusing one digest context.
class Hasher {
 public:
  Hasher() : ctx_(EVP_MD_CTX_new()) {}
  static const EVP_MD* sha256() {
    // Fetched once: the implicit fetch of every digest takes locks.
    static EVP_MD* md = EVP_MD_fetch(nullptr, "SHA256", nullptr);
    return md != nullptr ? md : EVP_sha256();
  }
  ~Hasher() { EVP_MD_CTX_free(ctx_); }
  Hasher(const Hasher&) = delete;
  Hasher& operator=(const Hasher&) = delete;

  // The hash of `a` followed by `b`, as 64 hex digits in `out`.
  void Hex(std::string_view a, std::string_view b, char out[64]) {
    unsigned char md[EVP_MAX_MD_SIZE];
    unsigned int len = 0;
    EVP_DigestInit_ex(ctx_, sha256(), nullptr);
    EVP_DigestUpdate(ctx_, a.data(), a.size());
    EVP_DigestUpdate(ctx_, b.data(), b.size());
    EVP_DigestFinal_ex(ctx_, md, &len);
    static constexpr char kHex[] = "0123456789abcdef";
    for (unsigned int k = 0; k < 32 && k < len; ++k) {
      out[2 * k] = kHex[md[k] >> 4];
      out[2 * k + 1] = kHex[md[k] & 0xF];
    }
  }

 private:
  EVP_MD_CTX* ctx_;
};

struct VerifyOutput {
  VerifyResult result;
  std::string lastHash;
  std::optional<core::Error> err;
};

// Checks the chain line by line. A line in the writer's exact form is
// checked over its own bytes; any other line is decoded and re-encoded.
VerifyOutput verify(const ReadFn& read, const std::function<void(const Entry&)>& onEntry) {
  std::int64_t count = 0;
  std::string expectedPrev(kGenesisHash);
  CanonicalLine canon;
  Hasher hasher;
  Entry e;
  auto stop = walkLines(read, [&](std::string_view line, std::uint64_t lineNo) -> WalkStatus {
    std::uint64_t pos = static_cast<std::uint64_t>(count) + 1;
    // The fast path only ever accepts; whatever it would refuse is decided
    // by the decoder, so both reach the same verdict on any line.
    bool accepted = false;
    if (canon.Parse(line, onEntry ? &e : nullptr) && canon.seq == pos && canon.prevHash == expectedPrev) {
      char hex[64];
      hasher.Hex(canon.hashForm, "}", hex);
      accepted = std::memcmp(hex, canon.hash.data(), 64) == 0;
    }
    if (accepted) {
      expectedPrev.assign(canon.hash);
    } else {
      auto decoded = decodeLine(line);
      if (!decoded) return issueAt(lineNo, kInvalidEntry);
      e = std::move(*decoded);
      if (e.Seq != pos) return issueAt(pos, kSeqDiscontinuity);
      if (e.PrevHash != expectedPrev) return issueAt(pos, kPrevHashMismatch);
      if (EntryHash(e) != e.Hash) return issueAt(pos, kEntryHashMismatch);
      expectedPrev = e.Hash;
    }
    ++count;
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
std::optional<core::Error> readAuditFile(const std::string& path, const std::function<void(int, const ReadFn&)>& fn) {
  bool missing = false;
  auto raw = openAuditFile(path, false, &missing);
  if (!raw) {
    if (missing) {
      fn(-1, [](char*, size_t) -> core::Result<size_t> { return 0; });
      return std::nullopt;
    }
    return raw.error();
  }
  FD fd(*raw);
  if (auto st = lockAuditFile(fd.get(), false, path); !st) return st.error();
  fn(fd.get(), fdReader(fd.get(), path));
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

// What this process last verified of each audit file, by device and inode:
// the file's size and change time then, and the chain's count and last hash.
// The change time is set by the kernel on every write and cannot be set back,
// so a file whose size and change time are unchanged holds the same bytes;
// any other file is verified whole again.
struct Verified {
  off_t size = 0;
  timespec ctim{};
  std::int64_t count = 0;
  std::string lastHash;
};

struct VerifiedFiles {
  std::mutex mu;
  std::map<std::pair<dev_t, ino_t>, Verified> files;
};

VerifiedFiles& verifiedFiles() {
  static VerifiedFiles v;
  return v;
}

bool sameStat(const struct stat& a, const struct stat& b) {
  return a.st_dev == b.st_dev && a.st_ino == b.st_ino && a.st_size == b.st_size &&
         a.st_ctim.tv_sec == b.st_ctim.tv_sec && a.st_ctim.tv_nsec == b.st_ctim.tv_nsec;
}

std::optional<VerifyOutput> recalled(const struct stat& st) {
  auto& v = verifiedFiles();
  std::lock_guard lock(v.mu);
  auto it = v.files.find({st.st_dev, st.st_ino});
  if (it == v.files.end()) return std::nullopt;
  const Verified& known = it->second;
  if (known.size != st.st_size || known.ctim.tv_sec != st.st_ctim.tv_sec || known.ctim.tv_nsec != st.st_ctim.tv_nsec) {
    v.files.erase(it);
    return std::nullopt;
  }
  VerifyOutput out;
  out.result.Valid = true;
  out.result.Count = known.count;
  out.lastHash = known.lastHash;
  return out;
}

void remember(const struct stat& st, std::int64_t count, const std::string& lastHash) {
  auto& v = verifiedFiles();
  std::lock_guard lock(v.mu);
  v.files[{st.st_dev, st.st_ino}] = Verified{st.st_size, st.st_ctim, count, lastHash};
}

void forget(int fd) {
  struct stat st {};
  if (::fstat(fd, &st) != 0) return;
  auto& v = verifiedFiles();
  std::lock_guard lock(v.mu);
  v.files.erase({st.st_dev, st.st_ino});
}

// Verifies the open, locked file from its start, or recalls an earlier
// verification of the same unchanged file. A valid result is remembered
// only when the file did not change while it was read.
VerifyOutput verifyFile(int fd, const std::string& path, const std::function<void(const Entry&)>& onEntry) {
  struct stat before {};
  bool stated = ::fstat(fd, &before) == 0;
  if (stated && !onEntry) {
    if (auto known = recalled(before)) return *known;
  }
  VerifyOutput v = verify(fdReader(fd, path), onEntry);
  struct stat after {};
  if (stated && v.result.Valid && ::fstat(fd, &after) == 0 && sameStat(before, after)) {
    remember(after, v.result.Count, v.lastHash);
  }
  return v;
}

// Opens the file for appending (created 0600 when missing), takes the
// exclusive lock and verifies the whole chain (or recalls that the unchanged
// file was verified); the descriptor is at the end.
core::Result<VerifyOutput> openForAppend(const std::string& path, FD& fd, off_t& end,
                                        std::chrono::milliseconds grace = std::chrono::milliseconds(0)) {
  auto raw = openAuditFile(path, true, nullptr);
  if (!raw) return std::unexpected(raw.error());
  fd.reset(*raw);
  if (auto st = lockAuditFile(fd.get(), true, path, grace); !st) return std::unexpected(st.error());
  VerifyOutput v = verifyFile(fd.get(), path, nullptr);
  if (v.err) return std::unexpected(*v.err);
  if (!v.result.Valid) {
    return std::unexpected(core::WrapText(
        ErrBrokenChain(), "audit entry " + std::to_string(v.result.BrokenAtSeq) + ": " + v.result.Reason));
  }
  end = ::lseek(fd.get(), 0, SEEK_END);
  if (end < 0) return core::Fail(sysError("seek", path, errno));
  return v;
}

// After a change of our own under the exclusive lock: the file now holds the
// verified chain of `count` records ending in `lastHash`.
void rememberOwnChange(int fd, std::int64_t count, const std::string& lastHash) {
  struct stat st {};
  if (::fstat(fd, &st) == 0) remember(st, count, lastHash);
}

}  // namespace

const core::Error& ErrNotRegularFile() {
  static const core::Error e("audit: 审计日志必须是当前用户的普通文件");
  return e;
}

const core::Error& ErrWithdrawn() {
  static const core::Error e("audit: 记录已撤回");
  return e;
}

const core::Error& ErrInterrupted() {
  static const core::Error e("audit: 等待审计日志的锁时收到中断信号，已放弃");
  return e;
}

const core::Error& ErrInterruptedOutcome() {
  static const core::Error e(core::WrapText(
      ErrInterrupted(), "audit: 收到中断信号后 " + std::to_string(kOutcomeGrace.count()) +
                            " 秒内仍未取得审计日志的锁（另一个进程一直占用它），已放弃"));
  return e;
}

void InterruptWaits() { interrupted().store(true); }

void ResumeWaits() { interrupted().store(false); }

const core::Error& ErrRecordTooLarge() {
  static const core::Error e("audit: 审计记录超过 1 MiB 上限");
  return e;
}

void ForgetVerifiedFiles() {
  auto& v = verifiedFiles();
  std::lock_guard lock(v.mu);
  v.files.clear();
}

core::Status Logger::CheckAppend(std::size_t room) const {
  FD fd(-1);
  off_t end = 0;
  auto v = openForAppend(path_, fd, end);
  if (!v) return core::Fail(v.error());
  // The blocks for the next record are allocated past the end of the file
  // without changing its size, so the append that follows writes into them.
  if (::fallocate(fd.get(), FALLOC_FL_KEEP_SIZE, end, static_cast<off_t>(room)) == 0) {
    rememberOwnChange(fd.get(), v->result.Count, v->lastHash);
    return core::Ok();
  }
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

core::Result<Entry> Logger::Append(Entry e) const { return Append(std::move(e), nullptr); }

core::Result<Entry> Logger::Append(Entry e, const std::function<bool()>& stillWanted) const {
  return append(std::move(e), stillWanted, std::chrono::milliseconds(0));
}

core::Result<Entry> Logger::AppendOutcome(Entry e) const {
  return append(std::move(e), nullptr, std::chrono::duration_cast<std::chrono::milliseconds>(kOutcomeGrace));
}

core::Result<Entry> Logger::append(Entry e, const std::function<bool()>& stillWanted,
                                   std::chrono::milliseconds grace) const {
  FD fd(-1);
  off_t end = 0;
  auto opened = openForAppend(path_, fd, end, grace);
  if (!opened) return std::unexpected(opened.error());
  if (stillWanted && !stillWanted()) return core::Fail(ErrWithdrawn());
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
  cutText(e.Summary, kMaxTextBytes);
  cutText(e.Error, kMaxTextBytes);
  e.EnvKeys = cleanEnvKeys(e.EnvKeys);
  e.Hash.clear();
  e.Hash = EntryHash(e);

  core::JsonWriter w;
  writeEntry(w, e, true);
  std::string line = w.Take();
  line.push_back('\n');
  if (line.size() > kMaxRecordLine) return core::Fail(ErrRecordTooLarge());

  // One write of the whole line; should it or the flush fail, the file is cut
  // back to its old length so that a failed append leaves no partial record
  // behind (which would block every later append).
  auto undo = [&](std::string_view op, int err) {
    forget(fd.get());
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
  rememberOwnChange(fd.get(), static_cast<std::int64_t>(e.Seq), e.Hash);
  return e;
}

Verification VerifyChain(const std::string& path) {
  Verification out;
  auto err = readAuditFile(path, [&](int fd, const ReadFn& read) {
    VerifyOutput v = fd < 0 ? verify(read, nullptr) : verifyFile(fd, path, nullptr);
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
  auto err = readAuditFile(path, [&](int fd, const ReadFn& read) {
    auto add = [&](const Entry& e) { window.add(e); };
    VerifyOutput v = fd < 0 ? verify(read, add) : verifyFile(fd, path, add);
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
