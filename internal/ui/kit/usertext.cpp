#include "internal/ui/kit/usertext.h"

#include <algorithm>
#include <array>
#include <optional>
#include <vector>

#include "internal/vault/masking.h"

namespace workspace {

namespace {

// The prefixes of this program's own packages. Other words before a colon
// ("read: ", "connect: ") belong to the system's message: they stay unless
// the sentence after them is said in the window's words (below).
constexpr std::array<std::string_view, 17> kPackages = {
    "storage", "vault",  "audit",   "backup",   "sync",    "sftp", "ssh",   "ppk",  "tunnel",
    "importer", "import", "platform", "telemetry", "monitor", "mcp", "webdav", "core"};

// The length of the package prefix ("name: ") at the start of `s`, or 0.
std::size_t prefixAt(std::string_view s) {
  for (auto name : kPackages) {
    if (s.size() > name.size() + 1 && s.substr(0, name.size()) == name && s[name.size()] == ':' &&
        s[name.size() + 1] == ' ')
      return name.size() + 2;
  }
  return 0;
}

// What the system says (errno and resolver texts, in the words strerror and
// gai_strerror use) and the wallpaper checks' own sentences, as the window
// says them. Matched without regard to ASCII case, as a whole segment.
struct SystemText {
  std::string_view en, zh;
};
constexpr SystemText kSystemTexts[] = {
    {"no such file or directory", "文件或目录不存在"},
    {"permission denied", "没有权限"},
    {"operation not permitted", "不允许此操作"},
    {"address already in use", "地址已被占用"},
    {"cannot assign requested address", "无法使用所请求的地址"},
    {"connection refused", "连接被拒绝"},
    {"connection reset by peer", "连接被对方重置"},
    {"connection timed out", "连接超时"},
    {"network is unreachable", "网络不可达"},
    {"no route to host", "没有通往主机的路由"},
    {"broken pipe", "连接已被对方关闭"},
    {"no space left on device", "磁盘空间不足"},
    {"disk quota exceeded", "超出磁盘配额"},
    {"read-only file system", "文件系统为只读"},
    {"is a directory", "这是一个目录"},
    {"not a directory", "不是目录"},
    {"directory not empty", "目录不为空"},
    {"file exists", "文件已存在"},
    {"file name too long", "文件名过长"},
    {"too many open files", "打开的文件过多"},
    {"input/output error", "读写错误"},
    {"i/o error", "读写错误"},
    {"name or service not known", "无法解析该主机名"},
    {"temporary failure in name resolution", "域名解析暂时失败"},
};

// The system calls whose names the errors above carry in front of them
// ("read: ", "stat /path: "): the window drops the name and keeps the path.
constexpr std::string_view kCalls[] = {"read", "write",  "connect", "dial",  "bind",  "listen", "open",
                                       "stat", "lstat",  "mkdir",   "rename", "remove", "unlink", "poll",
                                       "accept", "fsync", "close",   "chmod", "readlink", "lookup"};

bool equalsFolded(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); i++) {
    auto lower = [](char ch) { return ch >= 'A' && ch <= 'Z' ? char(ch - 'A' + 'a') : ch; };
    if (lower(a[i]) != lower(b[i])) return false;
  }
  return true;
}

// `segment` (text after a joining colon, or the whole text) in the window's
// words, or empty when it is not one of the sentences above.
std::string systemSentence(std::string_view segment) {
  for (const auto& t : kSystemTexts) {
    if (equalsFolded(segment, t.en)) return std::string(t.zh);
  }
  // The wallpaper checks name the file in the middle of the sentence.
  auto around = [&](std::string_view head, std::string_view tail) -> std::optional<std::string_view> {
    if (segment.size() <= head.size() + tail.size() || !segment.starts_with(head) || !segment.ends_with(tail))
      return std::nullopt;
    return segment.substr(head.size(), segment.size() - head.size() - tail.size());
  };
  if (auto name = around("wallpaper destination ", " is not a regular file"))
    return "壁纸存放位置 " + std::string(*name) + " 不是普通文件";
  if (auto name = around("wallpaper ", " is not a regular file")) return "壁纸 " + std::string(*name) + " 不是普通文件";
  if (auto name = around("wallpaper ", " exceeds the 25 MiB limit"))
    return "壁纸 " + std::string(*name) + " 超过 25 MiB 上限";
  if (auto size = around("wallpaper image dimensions ", " exceed the supported range"))
    return "壁纸图片尺寸 " + std::string(*size) + " 超出支持范围";
  if (auto format = around("unsupported wallpaper image format ", "")) return "不支持的壁纸图片格式 " + std::string(*format);
  return {};
}

// The length of the colon that joins a context to what it wraps at the start
// of `s` ("：" or ": "), or 0.
std::size_t joinAt(std::string_view s) {
  constexpr std::string_view wide = "\xEF\xBC\x9A";  // U+FF1A "："
  if (s.starts_with(wide)) return wide.size();
  if (s.starts_with(": ")) return 2;
  return 0;
}

// `text` with its closing sentence in the window's words, when it is one of
// the above (after a joining colon, or the whole text), and the call name in
// front of it dropped.
std::string inOwnWords(std::string text) {
  std::vector<std::size_t> starts{0};
  for (std::size_t at = 0; at < text.size();) {
    const std::size_t n = joinAt(std::string_view(text).substr(at));
    if (n == 0) {
      at++;
      continue;
    }
    at += n;
    starts.push_back(at);
  }
  for (std::size_t k = 0; k < starts.size(); k++) {
    std::string said = systemSentence(std::string_view(text).substr(starts[k]));
    if (said.empty()) continue;
    std::string head = text.substr(0, starts[k]);
    if (k > 0) {
      // "read: " goes; "stat /path: " keeps the path.
      const std::size_t from = starts[k - 1];
      const std::string_view seg = std::string_view(head).substr(from);
      for (auto call : kCalls) {
        if (!seg.starts_with(call) || seg.size() <= call.size()) continue;
        if (seg.substr(call.size()) == ": ") {
          head.erase(from);
        } else if (seg[call.size()] == ' ') {
          head.erase(from, call.size() + 1);
        } else {
          continue;
        }
        break;
      }
    }
    return head + said;
  }
  return text;
}

// What a library or the system says, as a cause the window names and the
// way out it offers. Needles are matched in the raw text without regard to
// ASCII case; the first cause that matches wins, so the narrow ones stand
// before the broad ones (an SSH "Permission denied (publickey)" is a failed
// login, not a file's permissions).
struct Cause {
  std::array<std::string_view, 8> needles;
  std::string_view sentence;
};
constexpr Cause kCauses[] = {
    {{"未检测到 ssh agent", "无法连接 ssh agent", "ssh_auth_sock", "ssh agent: connection closed"},
     "没有连上 SSH Agent（SSH_AUTH_SOCK 未设置，或它指向的 agent 没有运行）。请启动 ssh-agent 并用 ssh-add 加入密钥，"
     "或把认证方式改为 SSH 密钥或密码。"},
    {{"unable to authenticate", "authentication failed", "permission denied (publickey", "permission denied (password",
      "no supported methods remain", "no acceptable authentication"},
     "服务器没有接受这组登录凭据。请检查用户名、密码或密钥，以及服务器允许的认证方式。"},
    {{"no match for method", "kex error", "no matching key exchange", "no matching host key", "no matching cipher"},
     "无法与服务器商定加密算法，服务器只提供本机未启用的算法。可在主机设置的“高级”中开启“兼容旧版加密算法”后重试。"},
    {{"context deadline exceeded", "i/o timeout", "timed out", "timeout connecting", "连接超时"},
     "对方没有在限定时间内应答。请检查主机地址、端口和网络，稍后重试。"},
    {{"context canceled", "operation canceled", "operation cancelled"}, "操作已取消。"},
    {{"address already in use", "地址已被占用"},
     "端口已被占用，本机已有程序在监听这个端口。请换一个端口，或先停止占用它的程序。"},
    {{"cannot assign requested address", "无法使用所请求的地址"},
     "本机没有这个监听地址。请改用 127.0.0.1、0.0.0.0 或本机网卡上的地址。"},
    {{"connection refused", "连接被拒绝"},
     "连接被拒绝，目标端口上没有服务在监听。请确认端口正确、服务已启动，且防火墙放行。"},
    {{"network is unreachable", "no route to host", "网络不可达", "没有通往主机的路由"},
     "网络不可达，本机找不到通往目标主机的路由。请检查网络连接、VPN 或代理设置。"},
    {{"name or service not known", "temporary failure in name resolution", "could not resolve", "no such host",
      "无法解析该主机名", "域名解析暂时失败"},
     "无法解析主机名。请检查主机地址的拼写和本机的 DNS 设置。"},
    {{"connection reset by peer", "broken pipe", "ssh_fx_connection_lost", "ssh_fx_no_connection", "unexpected eof",
      "unexpected end of stream", "session closed"},
     "连接被对方中断。请检查网络后重试；若反复出现，请查看服务器的日志。"},
    {{"ssh_fx_no_such_file", "no such file or directory", "file does not exist", "文件或目录不存在"},
     "文件或目录不存在，可能已被移动或删除。请检查路径后重试。"},
    {{"ssh_fx_permission_denied", "permission denied", "operation not permitted", "没有权限", "不允许此操作"},
     "没有权限，当前账户不能执行这个操作。请检查文件或目录的权限，或换用有权限的账户。"},
    {{"no space left on device", "disk quota exceeded", "磁盘空间不足", "超出磁盘配额"},
     "磁盘空间不足。请清理空间后重试。"},
    {{"read-only file system", "文件系统为只读"}, "文件系统为只读。请换一个可以写入的位置。"},
    {{"file exists", "文件已存在"}, "同名文件或目录已存在。请换一个名称，或先删除原有的。"},
    {{"directory not empty", "目录不为空"}, "目录不为空。请先清空目录再删除。"},
    {{"ssh_fx_op_unsupported"}, "服务器不支持这个文件操作。"},
    {{"ssh_fx_failure", "sftp: failure"},
     "服务器拒绝了这个文件操作：同名文件或目录可能已存在，也可能是权限不足或磁盘已满。请检查后重试。"},
};

// The fallback for a library text the window has no words for.
constexpr std::string_view kUnknown = "出现了未预期的错误。请重试；若仍然失败，可展开“详情”查看原始信息。";

std::string asciiLower(std::string_view s) {
  std::string out(s);
  for (char& ch : out)
    if (ch >= 'A' && ch <= 'Z') ch = char(ch - 'A' + 'a');
  return out;
}

// True when `s` holds a CJK character (a sentence of the program's own).
bool hasCJK(std::string_view s) {
  for (std::size_t i = 0; i < s.size(); i++) {
    const auto b = static_cast<unsigned char>(s[i]);
    // Three-byte UTF-8 sequences from U+2E80 to U+9FFF and the full-width forms.
    if (((b >= 0xE2 && b <= 0xE9) || b == 0xEF) && i + 2 < s.size()) {
      const unsigned cp = ((b & 0x0F) << 12) | ((static_cast<unsigned char>(s[i + 1]) & 0x3F) << 6) |
                          (static_cast<unsigned char>(s[i + 2]) & 0x3F);
      if ((cp >= 0x2E80 && cp <= 0x9FFF) || (cp >= 0xFF00 && cp <= 0xFFEF)) return true;
    }
  }
  return false;
}

bool hasLetters(std::string_view s) {
  return std::any_of(s.begin(), s.end(), [](char ch) { return (ch >= 'a' && ch <= 'z') || (ch >= 'A' && ch <= 'Z'); });
}

// `text` split at the colons that join a context to what it wraps, each
// piece without the package prefixes at its start.
struct Segment {
  std::size_t begin = 0;  // in `text`
  std::string_view body;
};
std::vector<Segment> segmentsOf(std::string_view text) {
  std::vector<Segment> out;
  std::size_t at = 0;
  while (true) {
    while (std::size_t n = prefixAt(text.substr(at))) at += n;
    const std::size_t start = at;
    std::size_t n = 0;
    while (at < text.size() && (n = joinAt(text.substr(at))) == 0) at++;
    out.push_back({start, text.substr(start, at - start)});
    if (at >= text.size()) break;
    at += n;
  }
  return out;
}

// `text` without control characters (escape sequences lose their
// introducer): C0 other than tab and line feed, DEL and C1.
std::string withoutControls(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); i++) {
    const auto b = static_cast<unsigned char>(text[i]);
    if ((b < 0x20 && b != '\t' && b != '\n') || b == 0x7F) continue;
    if (b == 0xC2 && i + 1 < text.size() && static_cast<unsigned char>(text[i + 1]) >= 0x80 &&
        static_cast<unsigned char>(text[i + 1]) < 0xA0) {
      i++;
      continue;
    }
    out += text[i];
  }
  return out;
}

// The context the views put in front of an error ("保存失败"): the leading
// pieces, before piece `upTo`, that are the program's own words.
std::string contextBefore(const std::vector<Segment>& segs, std::size_t upTo) {
  std::string head;
  for (std::size_t i = 0; i < upTo && i < segs.size(); i++) {
    if (!hasCJK(segs[i].body)) break;
    if (!head.empty()) head += "：";
    head += segs[i].body;
  }
  return head;
}

// The text with its package prefixes gone and the system's sentences in the
// window's words (the program's own sentences pass unchanged).
std::string ownWords(std::string_view clean) {
  std::string out;
  out.reserve(clean.size());
  std::string_view rest = clean;
  bool boundary = true;  // at the start, or right after a joining colon
  while (!rest.empty()) {
    if (boundary) {
      if (std::size_t n = prefixAt(rest)) {
        rest.remove_prefix(n);
        continue;
      }
      boundary = false;
    }
    if (std::size_t n = joinAt(rest)) {
      out += rest.substr(0, n);
      rest.remove_prefix(n);
      boundary = true;
      continue;
    }
    out += rest.front();
    rest.remove_prefix(1);
  }
  return inOwnWords(std::move(out));
}

}  // namespace

ShownError ExplainError(std::string_view raw) {
  ShownError shown;
  const std::string clean = withoutControls(vault::SanitizeLogText(raw));
  if (clean.empty()) return shown;
  const std::string lower = asciiLower(clean);
  const auto segs = segmentsOf(clean);
  for (const auto& cause : kCauses) {
    std::size_t at = std::string::npos;
    for (auto needle : cause.needles) {
      if (needle.empty()) continue;
      at = std::min(at, lower.find(needle));
    }
    if (at == std::string::npos) continue;
    std::size_t seg = 0;
    while (seg + 1 < segs.size() && segs[seg + 1].begin <= at) seg++;
    const std::string head = contextBefore(segs, seg);
    shown.Sentence = head.empty() ? std::string(cause.sentence) : head + "：" + std::string(cause.sentence);
    shown.Detail = clean;
    return shown;
  }
  shown.Sentence = ownWords(clean);
  // A closing piece in a library's words that the window cannot say better.
  const auto said = segmentsOf(shown.Sentence);
  const std::string_view last = said.back().body;
  if (!hasCJK(last) && hasLetters(last)) {
    const std::string head = contextBefore(said, said.size() - 1);
    shown.Sentence = head.empty() ? std::string(kUnknown) : head + "：" + std::string(kUnknown);
    shown.Detail = clean;
    shown.Unknown = true;
  }
  return shown;
}

}  // namespace workspace
