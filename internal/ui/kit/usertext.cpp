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

}  // namespace

std::string displayError(std::string_view text) { return vault::SanitizeLogText(text); }

std::string displayError(const core::Error& err) { return displayError(err.Message()); }

std::string UserErrorText(std::string_view text) {
  const std::string clean = displayError(text);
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

}  // namespace workspace
