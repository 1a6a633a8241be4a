// How entries are shown and ordered: sizes, modes and times as text, code file
// names, the sort of a listing, and the remote side's "/" paths.
#include "internal/sftp/service.h"

#include <unicode/uchar.h>
#include <unicode/utf8.h>

#include <algorithm>
#include <cstdio>
#include <ctime>

#include "internal/core/slashpath.h"

namespace sftp {

// ---- texts -----------------------------------------------------------------------------

std::string FormatIECBytes(std::int64_t n) {
  char buf[64];
  // Units switch on the raw byte count, before rounding, so 1048575 still prints as "1024.0 KiB"
  // and 1048576 as "1.0 MiB". A negative count prints in plain bytes, such as "-5 B".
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
  // The text has no fixed width: letters for the type and special bits come first, then nine
  // permission characters. A directory with 0755 gives "drwxr-xr-x", one with 01777 gives
  // "dtrwxrwxrwx", and a plain file with 04755 gives "urwxr-xr-x", without a dash in front.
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
  if (out.empty()) out += '-';  // += rather than =: g++ 12 warns falsely (-Wrestrict) on the assignment
  const char* rwx = "rwxrwxrwx";
  for (int i = 0; i < 9; ++i) out += (mode & (1u << (8 - i))) ? rwx[i] : '-';
  return out;
}

std::string ShortTimeText(TimePoint t, TimePoint now) {
  std::time_t tt = std::chrono::system_clock::to_time_t(t);
  std::tm tm{};
  localtime_r(&tt, &tm);
  char buf[16];
  // Only an age of more than 24 hours shows month and day; exactly 24 hours, or a time ahead of
  // now, shows the clock time. Both forms use the local time zone.
  if (now - t > std::chrono::hours(24)) {
    std::snprintf(buf, sizeof buf, "%02d-%02d", tm.tm_mon + 1, tm.tm_mday);
  } else {
    std::snprintf(buf, sizeof buf, "%02d:%02d", tm.tm_hour, tm.tm_min);
  }
  return buf;
}

namespace {

// Scans from the end and keeps the dot: "a.tar.gz" gives ".gz" and ".env" gives ".env". A slash or
// backslash stops the scan, so a dot in a directory name does not count.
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
      // U8_NEXT reports an ill-formed sequence as a negative c with i already past it; those bytes
      // are copied unchanged and the loop moves on.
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

// Sorts indexes rather than rows, so each name is lowered once instead of at every comparison. The
// parent row comes first, then directories, then the rest, each group by lowered name; the stable
// sort keeps the given order for names that differ only in case.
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
  // Rows are moved only after the sort, because the comparator reads them; each index occurs once,
  // so no row is moved twice.
  for (auto i : order) out.push_back(std::move(rows[i]));
  rows = std::move(out);
}

// ---- "/" paths -----------------------------------------------------------------------

std::string CleanRemotePath(std::string_view p) { return core::CleanSlashPath(p); }

std::string JoinRemote(std::string_view dir, std::string_view name) {
  std::string s(dir);
  // Without the check on dir, an empty one would turn the relative name "x" into "/x".
  if (!s.empty() && !name.empty()) s += '/';
  s += name;
  return CleanRemotePath(s);
}

// Slashes are dropped before and after the cut: "/a/b/" gives "/a", "/a" gives "/", and a bare "a"
// or an empty path gives ".".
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

// Known error values and the status code are tried first; the message text is the fallback,
// lowered so that "Permission denied" and "EACCES" both match.
bool IsPermissionDeniedError(const std::optional<core::Error>& err) {
  if (!err) return false;
  if (err->Is(ErrLocalPermission()) || err->Is(ErrPermission())) return true;
  if (StatusOf(*err) == FX_PERMISSION_DENIED) return true;
  std::string t = lowerASCII(err->Message());
  return t.find("permission denied") != std::string::npos || t.find("eacces") != std::string::npos;
}

}  // namespace sftp
