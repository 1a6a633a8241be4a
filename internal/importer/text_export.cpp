// Text session exports: Xshell session files, PuTTY registry exports, Termius
// CSV and OpenSSH client configuration.
#include <algorithm>
#include <cctype>
#include <set>

#include "internal/importer/csv.h"
#include "internal/importer/importer.h"
#include "internal/importer/sshconfig.h"
#include "internal/importer/text.h"

namespace importer {

namespace {

using Entries = std::map<std::string, std::string>;

std::string entry(const Entries& e, std::string_view key) {
  auto it = e.find(std::string(key));
  return it == e.end() ? std::string() : it->second;
}

// The registry export's string escapes: "\\" and "\"".
std::string unescapeRegistry(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size(); ++i) {
    // A pair is consumed whole, so its second backslash cannot start another escape: C:\\keys
    // becomes C:\keys. A backslash before another character, or at the end, is kept.
    if (s[i] == '\\' && i + 1 < s.size() && (s[i + 1] == '\\' || s[i + 1] == '"')) {
      out += s[i + 1];
      ++i;
    } else {
      out += s[i];
    }
  }
  return out;
}

// A registry value read as text: a quoted string, unescaped and trimmed;
// anything else (a dword, hex data, no value) reads as empty.
std::string registryString(const Entries& e, std::string_view valueName) {
  // visitImportSections stores a value name lower-cased and with its quotes, so the lookup key is
  // built the same way.
  std::string quoted = "\"" + Lower(valueName) + "\"";
  std::string v = entry(e, quoted);
  if (v.size() < 2 || v.front() != '"' || v.back() != '"') return {};
  return std::string(TrimSpace(unescapeRegistry(std::string_view(v).substr(1, v.size() - 2))));
}

// The last element of a slash path; "" for "." and "/".
std::string_view lastElement(std::string_view p) {
  while (p.size() > 1 && p.ends_with('/')) p.remove_suffix(1);
  // An empty path gives "." and a path of slashes alone gives "/"; parseXshellText tests for both
  // before it uses the result as a name.
  if (p.empty()) return ".";
  if (p == "/") return "/";
  std::size_t slash = p.rfind('/');
  return slash == std::string_view::npos ? p : p.substr(slash + 1);
}

}  // namespace

// Collects one section at a time and hands it over once the next header or the end of the text
// shows that it is complete. The name and the map are reused, so a visitor must copy what it
// keeps. A section that occurs twice is visited twice.
void visitImportSections(
    std::string_view text,
    const std::function<void(std::string_view, const std::map<std::string, std::string>&)>& visit) {
  std::optional<std::string> name;
  Entries entries;
  for (std::string_view raw : SplitLines(text)) {
    std::string_view line = TrimSpace(raw);
    if (line.empty() || line.starts_with(';') || line.starts_with('#')) continue;
    if (line.size() >= 2 && line.starts_with('[') && line.ends_with(']')) {
      if (name) visit(*name, entries);
      name = std::string(TrimSpace(line.substr(1, line.size() - 2)));
      entries.clear();
      continue;
    }
    // The first "=" splits the line, so a value may contain more of them. Entries ahead of the
    // first header are dropped; a repeated key keeps its last value.
    std::size_t eq = line.find('=');
    if (!name || eq == std::string_view::npos) continue;
    entries[Lower(TrimSpace(line.substr(0, eq)))] = std::string(TrimSpace(line.substr(eq + 1)));
  }
  if (name) visit(*name, entries);
}

ParsedSession ParseXshellXSH(std::string_view bytes, std::string_view path) {
  auto text = decodeImportText(bytes);
  if (!text) {
    ParsedSession out;
    out.error = text.error();
    return out;
  }
  return parseXshellText(*text, path);
}

// Gathers the sections first, in whatever order they occur, then builds the session. A missing
// section or host, or a refused port, sets error; another protocol sets a warning and leaves
// session unfilled, so callers have to look at both.
ParsedSession parseXshellText(std::string_view text, std::string_view path) {
  ParsedSession out;
  std::optional<Entries> conn;
  Entries auth;
  Entries info;
  visitImportSections(text, [&](std::string_view name, const Entries& e) {
    std::string n = Lower(name);
    // The map is cleared for the next section, hence the copies. Of a repeated section the last
    // one counts.
    if (n == "connection") conn = e;
    if (n == "connection:authentication") auth = e;
    if (n == "sessioninfo") info = e;
  });
  if (!conn) {
    out.error = core::Error("missing Xshell [CONNECTION] section");
    return out;
  }
  if (!isImportSSH(entry(*conn, "protocol"))) {
    out.warnings.push_back(std::string(path) + ": " + std::string(WarnNonSSH));
    return out;
  }
  std::string host = entry(*conn, "host");
  if (host.empty()) {
    out.error = core::Error("missing Xshell host");
    return out;
  }
  auto port = parseImportPort(entry(*conn, "port"), 10);
  if (!port) {
    out.error = port.error();
    return out;
  }
  // Name and group come from the path, with both kinds of slash treated alike:
  // Sessions\Prod\web.xsh gives the base name web and the group Prod. file and dir are views into
  // slashed, which must stay unchanged after this loop.
  std::string slashed(path);
  for (char& c : slashed) {
    if (c == '\\') c = '/';
  }
  std::string_view file = lastElement(slashed);
  std::string baseName;
  if (file != "." && file != "/") baseName = file.substr(0, file.rfind('.'));
  std::string group;
  std::size_t slash = slashed.rfind('/');
  if (slash != std::string::npos) {
    // For /web.xsh the slash is at 0, and taking one character keeps "/" instead of an empty path.
    // That gives no group, and neither does C:\web.xsh, whose directory ends in a colon.
    std::string_view dir = lastElement(std::string_view(slashed).substr(0, slash == 0 ? 1 : slash));
    if (dir != "." && dir != "/" && !dir.ends_with(':')) group = dir;
  }
  std::string method = entry(auth, "method");
  if (method == "0") method = "password";
  if (method == "1") method = "key";
  std::string identity = entry(auth, "userkey");
  // Just the presence of a stored password matters, for the authentication type and the warning;
  // its text does not enter the session.
  bool hasPassword = !entry(auth, "password").empty();

  ImportedSession& s = out.session;
  s.Source = KindXshell;
  s.SourceFile = path;
  s.Name = firstImportValue({entry(*conn, "name"), entry(info, "name"), baseName, host});
  s.GroupName = group;
  s.Host = host;
  s.Port = *port;
  s.Username = firstImportValue({entry(auth, "username"), entry(*conn, "username")});
  s.AuthType = importAuth(method, identity, hasPassword);
  s.IdentityFile = identity;
  s.Notes = firstImportValue({entry(info, "description"), entry(*conn, "description")});
  if (hasPassword) out.warnings.push_back(std::string(path) + ": " + std::string(WarnEncryptedPassword));
  return out;
}

ParsedFile ParsePuTTYReg(std::string_view bytes, std::string_view path) {
  auto text = decodeImportText(bytes);
  if (!text) {
    ParsedFile out;
    out.error = text.error();
    return out;
  }
  return parsePuTTYText(*text, path);
}

namespace {

bool hexDigits(std::string_view s) {
  // isxdigit needs a value in the range of unsigned char, hence the cast. An empty string passes,
  // so the caller checks the length itself.
  return std::all_of(s.begin(), s.end(), [](char c) { return std::isxdigit(static_cast<unsigned char>(c)) != 0; });
}

// Whether a line of a registry export is whole: a key in brackets, a value
// name in quotes with "=" and a value that ends as its type does (a closed
// string, eight hexadecimal digits, binary data not continued), or nothing.
bool wholeRegistryLine(std::string_view line) {
  line = TrimSpace(line);
  if (line.empty() || line.starts_with(';')) return true;
  if (line.starts_with('[')) return line.ends_with(']');
  std::size_t eq = 0;
  if (line.starts_with("@=")) {
    eq = 1;
  } else if (line.starts_with('"')) {
    // A backslash takes the next character with it, so an escaped quote does not end the name. i
    // may then pass the end, which the size check catches before line[i + 1] is read.
    std::size_t i = 1;
    while (i < line.size() && line[i] != '"') i += line[i] == '\\' ? 2 : 1;
    if (i + 1 >= line.size() || line[i + 1] != '=') return false;
    eq = i + 1;
  } else {
    return false;
  }
  std::string_view value = line.substr(eq + 1);
  if (value == "-") return true;
  if (value.starts_with('"')) {
    std::size_t i = 1;
    while (i < value.size() && value[i] != '"') i += value[i] == '\\' ? 2 : 1;
    // The closing quote must be the last character: for "ab" with its quotes i stops at 3 and the
    // size is 4. An unclosed string leaves i at the size or beyond and fails.
    return i + 1 == value.size();
  }
  // The prefix has 6 characters and the number 8, hence 14; dword:0000 has 10 and counts as cut.
  if (HasPrefixFoldASCII(value, "dword:")) return value.size() == 14 && hexDigits(value.substr(6));
  if (HasPrefixFoldASCII(value, "hex")) return !value.ends_with(',') && !value.ends_with('\\');
  return false;
}

}  // namespace

// Settles first whether the text was cut, and shortens it if so, then reads the sessions section
// by section. A session that cannot be used costs a warning, not the file.
ParsedFile parsePuTTYText(std::string_view text, std::string_view path) {
  ParsedFile out;
  bool found = false;
  int number = 0;
  // A file that ends in the middle of a line was cut short: the section it
  // ends in is not read (its values may be cut too), and the file says so.
  std::string_view cutSection;
  // A final line feed counts as proof of a complete last line. Without one the form of that line
  // decides, so an export that merely lacks the line feed is read in full.
  if (!text.empty() && !text.ends_with('\n')) {
    const std::size_t lastLine = text.rfind('\n') == std::string_view::npos ? 0 : text.rfind('\n') + 1;
    if (!wholeRegistryLine(text.substr(lastLine))) {
      std::size_t header = std::string_view::npos;
      for (std::size_t at = 0; at < text.size();) {
        const std::size_t nl = text.find('\n', at);
        std::string_view l =
            TrimSpace(text.substr(at, nl == std::string_view::npos ? std::string_view::npos : nl - at));
        if (l.size() >= 2 && l.starts_with('[') && l.ends_with(']')) header = at;
        if (nl == std::string_view::npos) break;
        at = nl + 1;
      }
      std::string_view whole = text.substr(0, header == std::string_view::npos ? lastLine : header);
      if (header != std::string_view::npos) {
        // The last line is not whole and so is no header. The header found is therefore followed
        // by a line feed, and find cannot return npos here.
        std::string_view l = TrimSpace(text.substr(header, text.find('\n', header) - header));
        // This view still points into the full buffer after text is narrowed below, so the name
        // can be reported at the end.
        cutSection = l.substr(1, l.size() - 2);
      }
      text = whole;
      out.warnings.push_back(std::string(path) + ": the file ends in the middle of a line: it was cut short");
    }
  }
  visitImportSections(text, [&](std::string_view name, const Entries& e) {
    if (EqualFoldASCII(name, PuTTYSessionsKey)) {
      found = true;
      return;
    }
    // The prefix must be followed by a backslash, else a sibling key ending in SessionsOld would
    // match. The size test comes first to keep the index in range.
    if (!HasPrefixFoldASCII(name, PuTTYSessionsKey) || name.size() == PuTTYSessionsKey.size() ||
        name[PuTTYSessionsKey.size()] != '\\') {
      return;
    }
    found = true;
    // Counted before the checks, so a warning gives the position in the file; skipped sessions,
    // Default Settings included, take a number too.
    ++number;
    auto warn = [&](std::string_view msg) {
      out.warnings.push_back(std::string(path) + ": PuTTY session " + std::to_string(number) + ": " + std::string(msg));
    };
    std::string_view encoded = name.substr(PuTTYSessionsKey.size() + 1);
    std::string decoded;
    // A further backslash means a key below the session. The name is percent-encoded: web%20one
    // decodes to web one.
    if (encoded.find('\\') != std::string_view::npos || !PercentDecode(encoded, decoded) || decoded.empty()) {
      warn("skipped invalid PuTTY session name");
      return;
    }
    if (EqualFoldASCII(decoded, "Default Settings")) return;
    if (!isImportSSH(registryString(e, "Protocol"))) {
      warn(WarnNonSSH);
      return;
    }
    std::string host = registryString(e, "HostName");
    if (host.empty()) {
      warn(WarnNoHost);
      return;
    }
    std::int64_t port = 0;
    // registryString reads a dword as empty, so the raw entry is used. dword:00000016 is
    // hexadecimal and gives port 22; a missing entry leaves 0.
    if (std::string raw = Lower(entry(e, "\"portnumber\"")); !raw.empty()) {
      if (!raw.starts_with("dword:") || raw.size() == 6) {
        warn("skipped invalid PuTTY PortNumber DWORD");
        return;
      }
      auto p = parseImportPort(std::string_view(raw).substr(6), 16);
      if (!p) {
        warn(p.error().Message());
        return;
      }
      port = *p;
    }
    std::string identity = registryString(e, "PublicKeyFile");
    ImportedSession s;
    s.Source = KindPuTTYReg;
    s.SourceFile = path;
    s.Name = decoded;
    s.Host = host;
    s.Port = port;
    s.Username = registryString(e, "UserName");
    s.AuthType = importAuth("", identity, false);
    s.IdentityFile = identity;
    out.sessions.push_back(std::move(s));
  });
  // The cut section was taken out of the text, so it is reported here. It follows those visited,
  // which makes it number + 1, and setting found keeps a file with nothing else from failing as
  // one without the key.
  if (!cutSection.empty() && HasPrefixFoldASCII(TrimSpace(cutSection), PuTTYSessionsKey)) {
    found = true;
    std::string_view name = TrimSpace(cutSection);
    if (name.size() > PuTTYSessionsKey.size() && name[PuTTYSessionsKey.size()] == '\\') {
      out.warnings.push_back(std::string(path) + ": PuTTY session " + std::to_string(number + 1) +
                             ": the file is cut short in this session; it is not imported");
    }
  }
  if (!found) {
    out.error = core::Error("missing PuTTY Sessions registry key");
  }
  return out;
}

ParsedFile ParseTermiusCSV(std::string_view bytes, std::string_view path) {
  ParsedFile out;
  // Decoded as the other text formats are: UTF-16 either way, else UTF-8
  // without zero bytes.
  auto text = decodeImportText(bytes);
  if (!text) {
    out.error = text.error();
    return out;
  }
  CSVReader reader(*text);
  CSVRecord header;
  std::optional<std::string> err;
  if (!reader.Next(header, err)) err = "EOF";
  if (err) {
    out.error = core::Error("invalid Termius CSV header: " + *err);
    return out;
  }
  std::map<std::string, std::size_t> columns;
  // Names are stored trimmed and lower-cased, so the names looked up below must be lower-case.
  // try_emplace keeps the first of two equal columns.
  for (std::size_t i = 0; i < header.fields.size(); ++i) columns.try_emplace(Lower(TrimSpace(header.fields[i])), i);
  const std::initializer_list<std::string_view> hostColumns = {"hostname/ip", "host", "address", "hostname"};
  bool hasHost = false;
  for (auto h : hostColumns) hasHost = hasHost || columns.contains(std::string(h));
  if (!hasHost) {
    out.error = core::Error("Termius CSV requires a Hostname/IP, Host, or Address column");
    return out;
  }
  CSVRecord rec;
  while (reader.Next(rec, err)) {
    if (err) {
      out.warnings.push_back(std::string(path) + ": skipped CSV record: " + *err);
      continue;
    }
    auto field = [&](std::initializer_list<std::string_view> names) -> std::string {
      for (auto n : names) {
        auto it = columns.find(std::string(n));
        if (it == columns.end()) continue;
        auto v = TrimSpace(rec.fields[it->second]);
        if (!v.empty()) return std::string(v);
      }
      return {};
    };
    auto warn = [&](std::string_view msg) {
      out.warnings.push_back(std::string(path) + ": CSV line " + std::to_string(rec.line) + ": " + std::string(msg));
    };
    if (!isImportSSH(field({"protocol"}))) {
      warn(WarnNonSSH);
      continue;
    }
    std::string host = field(hostColumns);
    if (host.empty()) {
      warn(WarnNoHost);
      continue;
    }
    auto port = parseImportPort(field({"port"}), 10);
    if (!port) {
      warn(port.error().Message());
      continue;
    }
    // The password itself is not carried into the session; its presence sets the type and a
    // warning, and the row is still imported.
    bool hasPassword = !field({"password"}).empty();
    if (hasPassword) warn(WarnPassword);
    ImportedSession s;
    s.Source = KindTermiusCSV;
    s.SourceFile = path;
    s.Name = firstImportValue({field({"label", "name"}), host});
    s.GroupName = field({"groups", "group"});
    s.Host = host;
    s.Port = *port;
    s.Username = field({"username", "user"});
    s.AuthType = std::string(hasPassword ? core::AuthPassword : core::AuthAgent);
    if (auto tags = splitImportList(field({"tags"})); !tags.empty()) s.Tags = std::move(tags);
    out.sessions.push_back(std::move(s));
  }
  return out;
}

// Turns the hosts of ParseSSHConfigSource into sessions, then scans the text itself to tell a
// configuration that yields no host from a file of another format.
ParsedFile parseImportedSSHConfig(std::string_view text, std::string_view path, const core::Context& ctx) {
  ParsedFile out;
  const SSHConfigEnv env = SSHConfigEnv::Current();
  std::set<std::string> told;
  for (SSHConfigHost& h : ParseSSHConfigSource(text, std::string(path), env, ctx)) {
    ImportedSession s;
    s.Source = KindSSHConfig;
    s.SourceFile = path;
    s.GroupName = "SSH Config";
    s.Name = h.Alias;
    s.Host = h.HostName;
    s.Port = h.Port;
    s.Username = h.User;
    s.AuthType = std::string(h.IdentityFile.empty() ? core::AuthAgent : core::AuthKey);
    s.IdentityFile = h.IdentityFile;
    if (!h.ProxyJump.empty()) s.JumpChain = std::move(h.ProxyJump);
    // A problem of the file travels with every host; the batch names it once.
    for (const auto& w : h.Warnings) {
      if (told.insert(w).second) out.warnings.push_back(w);
    }
    // Moved after the loop above, which still reads these strings.
    s.Warnings = std::move(h.Warnings);
    out.sessions.push_back(std::move(s));
  }
  bool hostLine = false;
  bool includeLine = false;
  std::string_view body = text;
  // A mark left here would stick to the first keyword and hide a Host on the first line.
  if (body.starts_with("\xEF\xBB\xBF")) body.remove_prefix(3);
  for (std::string_view line : SplitLines(body)) {
    auto [keyword, value] = splitDirective(line);
    if (value.empty()) continue;
    hostLine = hostLine || EqualFoldASCII(keyword, "host");
    includeLine = includeLine || EqualFoldASCII(keyword, "include");
  }
  // One Host or Include line with a value is enough to accept the file, even if it yields no
  // session.
  if (out.sessions.empty() && !hostLine && !includeLine) {
    out.error = core::Error("unrecognized session export format");
  }
  return out;
}

}  // namespace importer
