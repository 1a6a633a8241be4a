// Free copy names ("name (1).ext") on either side, local name checks and
// POSIX shell quoting.
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <filesystem>

#include "internal/sftp/service.h"
#include "internal/ssh/pty.h"

namespace sftp {

namespace fs = std::filesystem;

namespace {

struct NameParts {
  std::string dir, stem, ext;
};

// Only the last dot splits the name: "/a/x.tar.gz" gives dir "/a", stem "x.tar" and ext ".gz". A
// name such as ".env" is all extension, so its first copy is " (1).env".
NameParts splitRemote(const std::string& path) {
  NameParts n;
  n.dir = RemoteParent(path);
  std::string_view s = path;
  while (s.size() > 1 && s.back() == '/') s.remove_suffix(1);
  std::string base;
  if (s == "/") {
    base = "/";
  } else if (s.empty()) {
    base = ".";
  } else {
    auto k = s.rfind('/');
    base = std::string(k == std::string_view::npos ? s : s.substr(k + 1));
  }
  auto dot = base.rfind('.');
  n.ext = dot == std::string::npos ? "" : base.substr(dot);
  n.stem = base.substr(0, base.size() - n.ext.size());
  return n;
}

}  // namespace

std::string RemoteCopyName(const std::string& path, int i) {
  NameParts n = splitRemote(path);
  return JoinRemote(n.dir, n.stem + " (" + std::to_string(i) + ")" + n.ext);
}

core::Result<std::string> Service::NextAvailableRemotePath(const core::Context& ctx, const std::string& path) {
  for (int i = 1; i <= 999; ++i) {
    std::string cand = RemoteCopyName(path, i);
    auto a = s_->Lstat(ctx, cand);
    // Success means the name is taken, even by a link whose target is missing. Only "no such file"
    // proves it free; another error ends the search instead of being read as free.
    if (a) continue;
    if (StatusOf(a.error()) == FX_NO_SUCH_FILE) return cand;
    return core::Fail(a.error());
  }
  return core::Fail(path + " 无可用的副本名称");
}

core::Result<std::string> NextAvailableLocalPath(const std::string& path) {
  fs::path p(path);
  std::string s = path;
  while (s.size() > 1 && s.back() == '/') s.pop_back();
  // With a trailing slash left on, filename() would be empty and the copy would lose its name.
  p = fs::path(s);
  fs::path dir = p.parent_path();
  // A bare name has an empty parent; "x.txt" then yields "./x (1).txt".
  if (dir.empty()) dir = ".";
  std::string base = p.filename().string();
  std::string ext;
  for (std::size_t i = base.size(); i-- > 0;) {
    if (base[i] == '/' || base[i] == '\\') break;
    if (base[i] == '.') {
      ext = base.substr(i);
      break;
    }
  }
  std::string stem = base.substr(0, base.size() - ext.size());
  for (int i = 1; i <= 999; ++i) {
    fs::path cand = dir / (stem + " (" + std::to_string(i) + ")" + ext);
    struct stat st {};
    if (::lstat(cand.c_str(), &st) == 0) continue;
    if (errno == ENOENT) return cand.string();
    return core::Fail(LocalError("lstat", cand.string(), errno));
  }
  return core::Fail(path + " 无可用的副本名称");
}

// Accepts a single path component only: a slash would lead into another directory, and a NUL would
// cut the name short in C calls.
bool LocalEntryName(std::string_view name) {
  if (name.empty() || name == "." || name == "..") return false;
  if (name.find('/') != std::string_view::npos || name.find('\0') != std::string_view::npos) return false;
  return true;
}

std::string ShellQuotePOSIX(std::string_view word) {
  // Left unquoted, an empty word would vanish from the command line.
  if (word.empty()) return "''";
  bool plain = std::all_of(word.begin(), word.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
           c == '/' || c == '_';
  });
  // Quoting is skipped only for words made wholly of ASCII letters, digits and "-./_", so
  // "a-b.txt" stays as it is, while "a b" or "~" goes through ssh::ShellQuote.
  return plain ? std::string(word) : ssh::ShellQuote(word);
}

std::string ShellQuoteJoin(const std::vector<std::string>& words) {
  std::string out;
  for (std::size_t i = 0; i < words.size(); ++i) {
    if (i > 0) out += ' ';
    out += ShellQuotePOSIX(words[i]);
  }
  return out;
}

}  // namespace sftp
