/*
 * Turns a file or a directory tree into imported sessions. ImportSessionsFromPath validates the
 * request through readPath, where a Scan reads one file or walks a directory; each file's bytes
 * pass through parseImportFile to dispatch, which picks a parser by requested kind, extension or
 * first meaningful line. The Scan gathers sessions, warnings and the file count, and drops
 * duplicates across files. Failures inside a walk mostly become warnings, while those of the path
 * itself become the outcome's error. The helpers at the end normalize ports, authentication,
 * protocols and lists.
 */
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstring>
#include <set>
#include <tuple>

#include "internal/core/slashpath.h"
#include "internal/importer/csv.h"
#include "internal/importer/files.h"
#include "internal/importer/importer.h"
#include "internal/importer/sshconfig.h"
#include "internal/importer/text.h"
#include "internal/platform/folders.h"

namespace importer {

namespace {

constexpr std::int64_t kMaxFilesPerScan = 2000;
// The root is depth 0, so directories at depth 8 are still listed and those below them are not.
constexpr int kMaxDirDepth = 8;

bool validKind(std::string_view kind) {
  for (auto k : {KindAuto, KindXshell, KindPuTTYReg, KindFinalShell, KindTermiusJSON, KindTermiusCSV, KindSSHConfig}) {
    if (kind == k) return true;
  }
  return false;
}

// `err` is passed in as a value so that errno is captured before the string building here can
// change it.
std::string sysText(std::string_view op, const std::string& path, int err) {
  return std::string(op) + " " + path + ": " + std::strerror(err);
}

using SessionKey = std::tuple<std::string, std::string, std::string, std::int64_t>;

// State of one import, shared by all files it reads. It keeps a reference to the context, which
// must outlive it.
class Scan {
 public:
  Scan(const core::Context& ctx, std::string_view kind) : ctx_(ctx), kind_(kind) {}

  ImportBatchResult result;

  // Keeps the first of equal sessions. They are compared as the connections they would become, so
  // defaults count: port 0 equals 22 and a blank user equals root. What is stored is the session
  // itself, without those defaults.
  void TakeIn(std::vector<ImportedSession>& sessions) {
    for (auto& s : sessions) {
      core::Connection c = s.ToConnection();
      // ssh tells aliases apart by their exact bytes ("Host Q4 q4" names
      // two hosts), so the name of an OpenSSH host is compared as written.
      std::string name = s.Source == KindSSHConfig ? c.Name : Lower(c.Name);
      if (seen_.insert({Lower(c.Host), c.Username, std::move(name), c.Port}).second) {
        result.Sessions.push_back(std::move(s));
      }
    }
  }

  // One regular file; the error is the file's own.
  std::optional<core::Error> ScanFile(const std::string& path, const struct stat& st) {
    auto bytes = readImportFile(path, st);
    if (!bytes) return bytes.error();
    ParsedFile parsed = parseImportFile(*bytes, path, kind_, ctx_);
    // Warnings and sessions are taken in even when the parse also reports an error, so a partly
    // readable file still contributes.
    result.Warnings.insert(result.Warnings.end(), parsed.warnings.begin(), parsed.warnings.end());
    TakeIn(parsed.sessions);
    return parsed.error;
  }

  // Walks `dir` (`depth` path components below the root). Returns false once
  // the walk must end; `rootError` is set when the root cannot be listed.
  bool Walk(const std::string& root, const std::string& dir, int depth, std::optional<core::Error>& rootError) {
    // Names are collected and the directory closed before descending, so nested levels do not each
    // hold a directory open.
    std::vector<std::string> names;
    DIR* d = ::opendir(dir.c_str());
    if (d == nullptr) {
      std::string text = sysText("open", dir, errno);
      if (depth == 0) {
        rootError = core::Error(text);
        return false;
      }
      result.Warnings.push_back(text);
      return true;
    }
    // readdir returns null both at the end and on failure; only errno tells them apart, so it must
    // be zero beforehand.
    errno = 0;
    while (dirent* e = ::readdir(d)) {
      std::string_view n = e->d_name;
      if (n != "." && n != "..") names.emplace_back(n);
    }
    if (errno != 0) {
      std::string text = sysText("readdirent", dir, errno);
      if (depth == 0) {
        ::closedir(d);
        rootError = core::Error(text);
        return false;
      }
      // Below the root a failed listing is not fatal: the names read so far are still scanned.
      result.Warnings.push_back(text);
    }
    ::closedir(d);
    // A fixed order makes it predictable which of two duplicate sessions is kept and which files
    // fall within the scan limit.
    std::sort(names.begin(), names.end());
    for (const std::string& name : names) {
      if (ctx_.Done()) return false;  // stopped: the caller drops what was read
      std::string path = dir + "/" + name;
      struct stat st {};
      // lstat does not follow symbolic links. A link is thus neither a directory nor a regular
      // file and is skipped below, which also keeps link cycles out of the walk.
      if (::lstat(path.c_str(), &st) != 0) {
        result.Warnings.push_back(sysText("lstat", path, errno));
        continue;
      }
      if (S_ISDIR(st.st_mode)) {
        if (depth + 1 > kMaxDirDepth) {
          // One warning covers the whole scan, however many directories are too deep.
          if (!warnedDepth_) {
            warnedDepth_ = true;
            result.Warnings.push_back(root + ": skipped directories deeper than " + std::to_string(kMaxDirDepth) +
                                      " levels");
          }
          continue;
        }
        // A false result passes up through every level, so a stop or the file limit ends the
        // entire walk.
        if (!Walk(root, path, depth + 1, rootError)) return false;
        continue;
      }
      if (!S_ISREG(st.st_mode)) continue;
      // Checked before the file is counted: 2000 files are read, and meeting one more ends the
      // walk with a warning.
      if (result.FilesScanned >= kMaxFilesPerScan) {
        result.Warnings.push_back(root + ": stopped at the " + std::to_string(kMaxFilesPerScan) + " file scan limit");
        return false;
      }
      ++result.FilesScanned;
      if (auto err = ScanFile(path, st)) result.Warnings.push_back(path + ": " + err->Message());
    }
    return true;
  }

 private:
  const core::Context& ctx_;
  std::string kind_;
  std::set<SessionKey> seen_;
  bool warnedDepth_ = false;
};

// Looks for the dot after the last separator of either style, so "/a.d/key" has no extension and
// "X.CSV" gives ".csv".
std::string extensionLower(std::string_view path) {
  std::size_t sep = path.find_last_of("/\\");
  std::string_view base = sep == std::string_view::npos ? path : path.substr(sep + 1);
  std::size_t dot = base.rfind('.');
  return dot == std::string_view::npos ? std::string() : Lower(base.substr(dot));
}

// Expects a line already in lower case, as the names are compared exactly. One known host column
// is enough, but a line without a comma never qualifies.
bool isCSVHeaderLine(std::string_view line) {
  if (line.find(',') == std::string_view::npos) return false;
  CSVReader r(line);
  CSVRecord rec;
  std::optional<std::string> err;
  if (!r.Next(rec, err) || err) return false;
  for (const auto& f : rec.fields) {
    auto t = TrimSpace(f);
    if (t == "hostname/ip" || t == "host" || t == "address" || t == "hostname") return true;
  }
  return false;
}

// A session without a host is dropped, while its warnings and error are kept.
ParsedFile single(ParsedSession p) {
  ParsedFile out;
  if (!p.session.Host.empty()) out.sessions.push_back(std::move(p.session));
  out.warnings = std::move(p.warnings);
  out.error = std::move(p.error);
  return out;
}

// With the automatic kind, a known extension decides before the content is looked at. A kind asked
// for explicitly skips both guesses.
ParsedFile dispatch(std::string_view bytes, std::string_view path, std::string kind, const core::Context& ctx) {
  if (kind == KindAuto) {
    std::string ext = extensionLower(path);
    if (ext == ".csv") kind = KindTermiusCSV;
    if (ext == ".reg") kind = KindPuTTYReg;
    if (ext == ".xsh") kind = KindXshell;
    if (ext == ".json") return parseImportJSON(bytes, path, KindAuto);
  }
  if (kind == KindXshell) return single(ParseXshellXSH(bytes, path));
  if (kind == KindPuTTYReg) return ParsePuTTYReg(bytes, path);
  if (kind == KindFinalShell || kind == KindTermiusJSON) return parseImportJSON(bytes, path, kind);
  if (kind == KindTermiusCSV) return ParseTermiusCSV(bytes, path);

  // An OpenSSH configuration is read as ssh reads it: bytes, whatever their
  // encoding (a byte-order mark is the reader's to tell about); only UTF-16,
  // which ssh cannot read at all, is decoded first.
  if (kind == KindSSHConfig && !importTextUTF16(bytes)) return parseImportedSSHConfig(bytes, path, ctx);
  auto text = decodeImportText(bytes);
  if (!text) {
    ParsedFile out;
    out.error = text.error();
    return out;
  }
  if (kind == KindAuto) {
    // Only the first line that is neither blank nor a comment is judged. If it matches nothing,
    // the text is read as an OpenSSH configuration.
    for (std::string_view raw : SplitLines(*text)) {
      std::string line = Lower(TrimSpace(raw));
      if (line.empty() || line.starts_with('#') || line.starts_with(';')) continue;
      if (line.starts_with("windows registry editor version ") || line == "regedit4")
        return parsePuTTYText(*text, path);
      if (line.starts_with("[") && std::string_view(line).substr(1).starts_with(PuTTYSessionsKey)) {
        return parsePuTTYText(*text, path);
      }
      if (line == "[connection]" || line == "[sessioninfo]" || line.starts_with("[connection:")) {
        return single(parseXshellText(*text, path));
      }
      // Must follow the section tests above: registry and Xshell headings also begin with "[" and
      // would otherwise be taken for JSON.
      if (line.starts_with("{") || line.starts_with("[")) return parseImportJSON(*text, path, KindAuto);
      // The check sees the lower-cased line, but the parser gets the text as written.
      if (isCSVHeaderLine(line)) return ParseTermiusCSV(*text, path);
      break;
    }
  }
  return parseImportedSSHConfig(*text, path, ctx);
}

}  // namespace

// Fills the gaps of an imported session: a blank name becomes the host, a blank user root, and a
// port outside 1 to 65535, such as 0 or 70000, becomes 22.
core::Connection ImportedSession::ToConnection() const {
  core::Connection c;
  c.Name = firstImportValue({Name, TrimSpace(Host)});
  std::string_view group = TrimSpace(GroupName);
  c.GroupName = group.empty() ? std::string("默认分组") : std::string(group);
  c.Host = TrimSpace(Host);
  c.Port = Port >= 1 && Port <= 65535 ? Port : 22;
  std::string_view user = TrimSpace(Username);
  c.Username = user.empty() ? std::string("root") : std::string(user);
  if (AuthType == core::AuthKey || AuthType == core::AuthAgent || AuthType == core::AuthPassword) {
    c.AuthType = AuthType;
  } else {
    // With no recognized method, a named identity file implies key authentication; otherwise the
    // agent is used.
    c.AuthType = TrimSpace(IdentityFile).empty() ? core::AuthAgent : core::AuthKey;
  }
  c.JumpChain = JumpChain;
  c.Tags = Tags;
  c.InitialDir = InitialDir;
  c.KeepAliveSec = KeepAliveSec > 0 ? KeepAliveSec : 15;
  c.MonitorEnabled = true;
  return c;
}

// A relative identity is resolved against the directory of the file that named it: "keys/id" in
// "/home/u/s/a.xsh" gives "/home/u/s/keys/id". The result is empty for a blank identity, or for a
// "~" path when the home directory is unknown.
std::string ResolveImportIdentity(std::string_view identityFile, std::string_view sourceFile) {
  if (TrimSpace(identityFile).empty()) return {};
  std::string path;
  if (identityFile.starts_with("~/") || identityFile.starts_with("~\\")) {
    std::string home = platform::UserHomeDir();
    if (home.empty()) return {};
    path = home + "/" + std::string(identityFile.substr(2));
  } else if (!identityFile.starts_with('/') && !sourceFile.empty()) {
    std::string dir(sourceFile);
    std::size_t slash = dir.rfind('/');
    // A slash at index 0 is kept, so "/a.xsh" gives "/" and not an empty directory; a bare file
    // name gives ".".
    dir = slash == std::string::npos ? "." : dir.substr(0, slash == 0 ? 1 : slash);
    path = dir + "/" + std::string(identityFile);
  } else {
    path = identityFile;
  }
  auto abs = absolutePath(path);
  return abs ? *abs : core::CleanSlashPath(path);
}

// `st` must describe `path`. It rejects the wrong type or size before anything is read, and the
// same limit and messages go on to the read itself.
core::Result<std::string> readImportFile(const std::string& path, const struct stat& st) {
  constexpr std::string_view notRegular = "session import requires a regular file";
  constexpr std::string_view tooLarge = "file exceeds the 16 MiB session import limit";
  if (!S_ISREG(st.st_mode)) return core::Fail(std::string(notRegular));
  if (static_cast<std::uint64_t>(st.st_size) > kImportFileLimit) return core::Fail(std::string(tooLarge));
  return readRegularFile(path, kImportFileLimit, notRegular, tooLarge);
}

ParsedFile parseImportFile(std::string_view bytes, std::string_view path, std::string_view kind,
                           const core::Context& ctx) {
  ParsedFile out = dispatch(bytes, path, std::string(kind), ctx);
  // Done here for every format, so the parsers need only record the identity as written and its
  // source file.
  for (auto& s : out.sessions) s.IdentityPath = ResolveImportIdentity(s.IdentityFile, s.SourceFile);
  return out;
}

namespace {

ImportOutcome readPath(const core::Context& ctx, std::string_view rawPath, std::string_view kind) {
  ImportOutcome out;
  if (!validKind(kind)) {
    out.error = core::Error("unknown session import source");
    return out;
  }
  if (rawPath.empty()) {
    out.error = core::Error("missing session import path");
    return out;
  }
  std::string path = core::CleanSlashPath(expandHome(rawPath));
  struct stat st {};
  // stat follows links, so the path given may itself be a symbolic link, unlike entries met during
  // the walk.
  if (::stat(path.c_str(), &st) != 0) {
    out.error = core::Error(sysText("stat", path, errno));
    return out;
  }
  Scan scan(ctx, kind);
  if (S_ISDIR(st.st_mode)) {
    std::optional<core::Error> rootError;
    // The return value is not needed: a walk ended by the file limit still delivers its sessions
    // and warning, and only `rootError` makes the import fail.
    scan.Walk(path, path, 0, rootError);
    if (rootError) {
      out.error = std::move(rootError);
      return out;
    }
    out.result = std::move(scan.result);
    return out;
  }
  if (!S_ISREG(st.st_mode)) {
    out.error = core::Error(path + ": session import requires a regular file");
    return out;
  }
  scan.result.FilesScanned = 1;
  // For a single file the error belongs to the outcome, but sessions and warnings parsed before it
  // are still returned.
  if (auto err = scan.ScanFile(path, st)) out.error = core::Wrap(*err, path);
  out.result = std::move(scan.result);
  return out;
}

}  // namespace

ImportOutcome ImportSessionsFromPath(const core::Context& ctx, std::string_view path, std::string_view kind) {
  ImportOutcome out = readPath(ctx, path, kind);
  // A read stopped part way gives nothing: what it gathered is not the file.
  if (ctx.Done()) {
    // Cancellation replaces whatever the read produced, even an error of its own.
    out = ImportOutcome{};
    out.error = ctx.Err();
  }
  return out;
}

// Empty text gives 0, meaning no port was stated. The 16-bit target makes values above 65535 fail,
// and the whole text must be digits of `base`: "16" in base 16 is 22, while "22 " and "0" are
// errors.
core::Result<std::int64_t> parseImportPort(std::string_view text, int base) {
  if (text.empty()) return 0;
  std::uint16_t v = 0;
  auto [p, ec] = std::from_chars(text.data(), text.data() + text.size(), v, base);
  if (ec != std::errc() || p != text.data() + text.size() || v == 0) return core::Fail(std::string(ErrInvalidPort));
  return v;
}

// A recognized label wins. Any other text falls back to the evidence: an identity file first, then
// a password, then the agent.
core::AuthMethod importAuth(std::string_view auth, std::string_view identityFile, bool hasPassword) {
  std::string a = Lower(auth);
  if (a == "key" || a == "publickey" || a == "public key" || a == "public-key" || a == "public_key") {
    return std::string(core::AuthKey);
  }
  if (a == "agent" || a == "ssh-agent" || a == "ssh_agent") return std::string(core::AuthAgent);
  if (a == "password" || a == "keyboard-interactive") return std::string(core::AuthPassword);
  if (!TrimSpace(identityFile).empty()) return std::string(core::AuthKey);
  if (hasPassword) return std::string(core::AuthPassword);
  return std::string(core::AuthAgent);
}

// An empty protocol counts as SSH, so entries that state none are kept.
bool isImportSSH(std::string_view protocol) {
  std::string p = Lower(protocol);
  return p.empty() || p == "ssh" || p == "ssh1" || p == "ssh2";
}

std::string firstImportValue(std::initializer_list<std::string_view> values) {
  for (auto v : values) {
    auto t = TrimSpace(v);
    if (!t.empty()) return std::string(t);
  }
  return {};
}

// Splits at commas and semicolons and drops blank pieces: "a, ;b" gives a and b. Without a further
// separator, substr takes the rest and the loop ends.
std::vector<std::string> splitImportList(std::string_view text) {
  std::vector<std::string> out;
  while (true) {
    std::size_t sep = text.find_first_of(",;");
    auto piece = TrimSpace(text.substr(0, sep));
    if (!piece.empty()) out.emplace_back(piece);
    if (sep == std::string_view::npos) return out;
    text.remove_prefix(sep + 1);
  }
}

}  // namespace importer
