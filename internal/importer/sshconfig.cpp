#include "internal/importer/sshconfig.h"

#include <glob.h>
#include <netdb.h>
#include <openssl/sha.h>
#include <pwd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <arpa/inet.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <functional>
#include <iterator>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <unordered_map>

#include "internal/core/slashpath.h"
#include "internal/importer/files.h"
#include "internal/importer/sshoptions.h"
#include "internal/importer/text.h"
#include "internal/platform/folders.h"

namespace importer {

namespace {

// ssh stops at this depth of nested Include lines.
constexpr int kMaxIncludeDepth = 16;
// The most jump hosts a saved host's route may have (the dialler's limit:
// eight hosts with the destination).
constexpr std::size_t kMaxRouteHops = 7;
// A row names at most this many of the lines ssh refuses; the first row
// names them all.
constexpr std::size_t kRowRefusals = 20;
// At most this many distinct files, and this many bytes in all, are read
// for one configuration.
constexpr std::size_t kMaxConfigFiles = 512;
constexpr std::size_t kMaxConfigBytes = 32 * 1024 * 1024;

constexpr std::string_view kWhitespace = " \t\r\n";

bool isBlank(char c) { return c == ' ' || c == '\t'; }

std::string asciiLower(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

// ---- lines ----------------------------------------------------------------

// The words of a value as ssh splits them: blanks separate, single and double
// quotes group, a backslash escapes a quote, a backslash or (outside quotes)
// a blank, and a word beginning with "#" ends the line. Nothing on an
// unterminated quote.
std::optional<std::vector<std::string>> splitWords(std::string_view s) {
  std::vector<std::string> out;
  std::size_t i = 0;
  while (i < s.size()) {
    if (isBlank(s[i])) {
      ++i;
      continue;
    }
    if (s[i] == '#') break;
    std::string word;
    char quote = 0;
    for (; i < s.size(); ++i) {
      char ch = s[i];
      if (ch == '\\' && i + 1 < s.size() &&
          (s[i + 1] == '\'' || s[i + 1] == '"' || s[i + 1] == '\\' || (quote == 0 && s[i + 1] == ' '))) {
        word += s[++i];
      } else if (quote == 0 && isBlank(ch)) {
        break;
      } else if (quote == 0 && (ch == '"' || ch == '\'')) {
        quote = ch;
      } else if (quote != 0 && ch == quote) {
        quote = 0;
      } else {
        word += ch;
      }
    }
    if (quote != 0) return std::nullopt;
    out.push_back(std::move(word));
  }
  return out;
}

// One token as ssh's keyword splitter takes it from `s` at `pos`: up to white
// space, a double-quoted part, or one "=" (with blanks around it). Moves
// `pos` past the separator; false on an unterminated quote.
bool nextToken(std::string_view s, std::size_t& pos, std::string& token) {
  std::size_t q = s.find_first_of(" \t\r\n\"=", pos);
  if (q == std::string_view::npos) {
    token = std::string(s.substr(pos));
    pos = s.size();
    return true;
  }
  auto skipWS = [&](std::size_t p) {
    while (p < s.size() && kWhitespace.find(s[p]) != std::string_view::npos) ++p;
    return p;
  };
  if (s[q] == '"') {
    std::size_t close = s.find('"', q + 1);
    if (close == std::string_view::npos) return false;
    token = std::string(s.substr(pos, q - pos)) + std::string(s.substr(q + 1, close - q - 1));
    pos = skipWS(close + 1);
    return true;
  }
  const bool equals = s[q] == '=';
  token = std::string(s.substr(pos, q - pos));
  std::size_t p = skipWS(q + 1);
  if (!equals && p < s.size() && s[p] == '=') p = skipWS(p + 1);
  pos = p;
  return true;
}

std::vector<std::string> allTokens(std::string_view s) {
  std::vector<std::string> out;
  std::size_t pos = 0;
  std::string t;
  while (pos < s.size() && nextToken(s, pos, t) && !t.empty()) out.push_back(t);
  return out;
}

struct ConfigFile;

struct Directive {
  std::string keyword;  // lower case
  std::vector<std::string> args;
  std::string rest;  // the text after the keyword and its separator, as written
  int line = 0;
  std::vector<const ConfigFile*> includes;
  std::vector<std::string> criteria;  // a Match line's words, split once
  bool hasBody = false;               // a Host line followed by a setting of its own
  // A keyword ssh does not know: refused unless an IgnoreUnknown obtained
  // before it names it; the index of its text in the tree's refusals.
  int unknown = -1;
  bool refused = false;  // a line ssh refuses: left out, still part of its block
};

struct ConfigFile {
  std::string path;  // absolute, or "memory"
  std::vector<Directive> directives;
};

// Every file of one configuration, each read once.
struct ConfigTree {
  const SSHConfigEnv* env = nullptr;
  bool followIncludes = false;
  std::map<std::string, std::unique_ptr<ConfigFile>> files;
  std::size_t bytesRead = 0;
  const core::Context* ctx = nullptr;  // ends the evaluation early once done
  std::string source;                  // the top-level file: every warning begins with it
  std::vector<std::string> warnings;   // problems that concern no single host

  // Lines ssh refuses (it reads no host of such a configuration); the rest
  // of the file is read without them, and every host carries these.
  std::vector<std::string> refusals;
  // Whether any line sets IgnoreUnknown: then whether a line with an unknown
  // keyword is refused depends on the host (the IgnoreUnknown obtained
  // before it), and those lines are told per host.
  bool ignoreUnknown = false;
  std::vector<bool> unknownRefusal;  // which refusals are of unknown keywords (by index)

  std::string where(const std::string& file, const std::string& text) const {
    return file == source ? file + text : source + ": " + file + text;
  }
  // A problem of `file` (the top-level one or one it includes).
  void warn(const std::string& file, const std::string& text) { warnings.push_back(where(file, text)); }
  void refuse(const std::string& file, int line, const std::string& text) {
    refusals.push_back(where(file, " line " + std::to_string(line) + ": " + text +
                                       "; ssh refuses this configuration, the line is left out"));
  }
  std::size_t refusedUnknown(const std::string& file, int line, const std::string& text) {
    unknownRefusal.resize(refusals.size() + 1, false);
    unknownRefusal.back() = true;
    refusals.push_back(where(file, " line " + std::to_string(line) + ": " + text +
                                       "; ssh refuses this configuration unless an IgnoreUnknown line before it names "
                                       "it, the line is left out"));
    return refusals.size() - 1;
  }
  const ConfigFile* root = nullptr;
};

std::string stripTrailing(std::string_view line) {
  while (!line.empty() && (kWhitespace.find(line.back()) != std::string_view::npos || line.back() == '\f')) {
    line.remove_suffix(1);
  }
  return std::string(line);
}

const ConfigFile* loadFile(ConfigTree& tree, const std::string& path, std::string_view text);
std::int64_t configPort(const std::string& v);
std::optional<std::vector<std::string>> jumpHops(std::string_view value);

// The value of a ProxyJump line as ssh takes it: the first word as written,
// quotes included, cut at a "#".
std::string proxyJumpValue(const std::string& rest) {
  std::string value = rest.substr(0, rest.find_first_of(" \t"));
  if (std::size_t hash = value.find('#'); hash != std::string::npos) value.erase(hash);
  return stripTrailing(value);
}

// What ssh refuses in a Match line's criteria; empty when it reads them.
std::string matchRefusal(const std::vector<std::string>& tokens) {
  int attributes = 0;
  for (std::size_t i = 0; i < tokens.size(); ++i) {
    std::string attrib = tokens[i];
    if (attrib.starts_with('#')) break;
    if (attrib.starts_with('!')) attrib.erase(0, 1);
    attrib = asciiLower(attrib);
    if (attrib == "all") {
      if (attributes > 1 || (i + 1 < tokens.size() && !tokens[i + 1].empty() && !tokens[i + 1].starts_with('#'))) {
        return "Match all cannot be combined with other criteria";
      }
      return {};
    }
    ++attributes;
    if (attrib == "canonical" || attrib == "final") continue;
    if (i + 1 >= tokens.size() || tokens[i + 1].empty() || tokens[i + 1].starts_with('#')) {
      return "Match " + tokens[i] + " has no value";
    }
    ++i;
    if (attrib != "host" && attrib != "originalhost" && attrib != "user" && attrib != "localuser" && attrib != "exec") {
      return "Match " + tokens[i - 1] + " is not a criterion ssh knows";
    }
  }
  if (attributes == 0) return "Match has no criteria";
  return {};
}

// What ssh refuses in a line whatever host it reads the file for; empty
// when the line is sound.
std::string refusal(const Directive& d, std::string_view keyword) {
  if (d.args.empty()) return std::string(keyword) + " has no value";
  if (d.keyword == "host" || d.keyword == "include") {
    for (const std::string& arg : d.args) {
      if (arg.empty()) return std::string(keyword) + " has an empty value";
    }
    return {};
  }
  if (d.keyword == "match") return matchRefusal(d.criteria);
  if (d.keyword == "proxyjump") {
    std::string value = proxyJumpValue(d.rest);
    if (value.empty()) return std::string(keyword) + " has no value";
    if (!EqualFoldASCII(value, "none") && !jumpHops(value)) {
      return "ProxyJump " + value + " is not a list of [user@]host[:port] (an IPv6 address goes in brackets)";
    }
    return {};
  }
  auto check = checkSSHOption(d.keyword, keyword, d.args);
  return check.verdict == SSHLineCheck::Verdict::Refused ? check.why : std::string();
}

std::vector<std::string> globFiles(const std::string& pattern, const std::string& home) {
  // ssh hands the pattern to glob(3) with tilde expansion, which takes "~"
  // from $HOME; the expansion is done here so that the home is the one given.
  std::string p = pattern;
  if (p == "~" || p.starts_with("~/")) p = home + p.substr(1);
  glob_t g{};
  std::vector<std::string> out;
  if (::glob(p.c_str(), GLOB_TILDE, nullptr, &g) == 0) {
    for (std::size_t i = 0; i < g.gl_pathc; ++i) out.emplace_back(g.gl_pathv[i]);
  }
  ::globfree(&g);
  std::sort(out.begin(), out.end());
  return out;
}

void parseLines(ConfigTree& tree, ConfigFile& file, std::string_view text) {
  int lineNo = 0;
  if (text.starts_with("\xEF\xBB\xBF")) {
    text.remove_prefix(3);
    tree.refuse(file.path, 1, "the file begins with a UTF-8 byte-order mark");
  }
  while (!text.empty()) {
    std::size_t nl = text.find('\n');
    std::string_view raw = text.substr(0, nl);
    text.remove_prefix(nl == std::string_view::npos ? text.size() : nl + 1);
    ++lineNo;
    std::string line = stripTrailing(raw);
    std::size_t pos = 0;
    while (pos < line.size() && kWhitespace.find(line[pos]) != std::string::npos) ++pos;
    if (pos >= line.size() || line[pos] == '#') continue;
    Directive d;
    d.line = lineNo;
    std::string keyword;
    if (!nextToken(line, pos, keyword) || keyword.empty() || keyword.front() == '#') continue;
    d.keyword = asciiLower(keyword);
    d.rest = line.substr(std::min(pos, line.size()));
    auto words = splitWords(d.rest);
    if (!words) {
      tree.refuse(file.path, lineNo, keyword + " has an unterminated quote");
      continue;
    }
    d.args = std::move(*words);
    if (d.keyword == "match") d.criteria = allTokens(d.rest);
    if (!d.args.empty() && !isSSHOption(d.keyword)) {
      // Refused unless an IgnoreUnknown names it; kept in its block (a
      // Host line followed only by it still names a host) and never applied.
      d.unknown = int(tree.refusedUnknown(file.path, lineNo, keyword + " is not an option ssh knows"));
      file.directives.push_back(std::move(d));
      continue;
    }
    if (std::string why = refusal(d, keyword); !why.empty()) {
      tree.refuse(file.path, lineNo, why);
      if (d.keyword == "host" || d.keyword == "match") {
        // ssh applies nothing under a line it refuses: the block never
        // matches.
        d.keyword = "match";
        d.criteria = {"!all"};
      } else {
        d.refused = true;
      }
      file.directives.push_back(std::move(d));
      continue;
    }
    if (d.keyword == "ignoreunknown") tree.ignoreUnknown = true;
    if (d.keyword == "include") {
      if (!tree.followIncludes) continue;
      for (const std::string& arg : d.args) {
        if (arg.empty()) continue;
        std::string pattern = arg.starts_with('/') || arg.starts_with('~') ? arg : "~/.ssh/" + arg;
        for (const std::string& match : globFiles(pattern, tree.env->Home)) {
          if (auto it = tree.files.find(match); it != tree.files.end()) {
            d.includes.push_back(it->second.get());
            continue;
          }
          if (tree.files.size() >= kMaxConfigFiles || tree.bytesRead >= kMaxConfigBytes) {
            tree.warn(file.path, ": more than " + std::to_string(kMaxConfigFiles) +
                                     " included files or 32 MiB in all; the rest are not read");
            break;
          }
          auto read = readRegularFile(match, std::min(kImportFileLimit, kMaxConfigBytes - tree.bytesRead),
                                      "not a regular file", "exceeds the size limit");
          if (!read) {
            // ssh itself gives up on a file it cannot read.
            tree.warn(match, ": included file skipped: " + read.error().Message());
            continue;
          }
          tree.bytesRead += read->size();
          d.includes.push_back(loadFile(tree, match, *read));
        }
      }
    }
    file.directives.push_back(std::move(d));
  }
  // A Host line directly followed by another Host or Match line (or by
  // nothing) names no host of its own.
  for (std::size_t i = 0; i < file.directives.size(); ++i) {
    auto& d = file.directives[i];
    d.hasBody = d.keyword == "host" && i + 1 < file.directives.size() && file.directives[i + 1].keyword != "host" &&
                file.directives[i + 1].keyword != "match";
  }
}

const ConfigFile* loadFile(ConfigTree& tree, const std::string& path, std::string_view text) {
  auto owned = std::make_unique<ConfigFile>();
  ConfigFile* file = owned.get();
  file->path = path;
  tree.files.emplace(path, std::move(owned));  // first, so that a loop finds it
  parseLines(tree, *file, text);
  return file;
}

// ---- patterns -------------------------------------------------------------

// "*" and "?" wildcards, compared byte for byte.
bool matchPattern(std::string_view s, std::string_view p) {
  std::size_t si = 0, pi = 0, star = std::string_view::npos, mark = 0;
  while (si < s.size()) {
    if (pi < p.size() && (p[pi] == '?' || p[pi] == s[si])) {
      ++si;
      ++pi;
    } else if (pi < p.size() && p[pi] == '*') {
      star = pi++;
      mark = si;
    } else if (star != std::string_view::npos) {
      pi = star + 1;
      si = ++mark;
    } else {
      return false;
    }
  }
  while (pi < p.size() && p[pi] == '*') ++pi;
  return pi == p.size();
}

// A comma-separated list of patterns, each possibly negated with "!":
// 1 for a match, -1 when a negated pattern matches, 0 otherwise.
int matchPatternList(std::string_view s, std::string_view list, bool lower) {
  bool positive = false;
  std::size_t i = 0;
  while (i <= list.size()) {
    bool negated = i < list.size() && list[i] == '!';
    if (negated) ++i;
    std::size_t comma = list.find(',', i);
    std::string_view sub = list.substr(i, comma == std::string_view::npos ? std::string_view::npos : comma - i);
    std::string pattern = lower ? asciiLower(sub) : std::string(sub);
    if (matchPattern(s, pattern)) {
      if (negated) return -1;
      positive = true;
    }
    if (comma == std::string_view::npos) break;
    i = comma + 1;
  }
  return positive ? 1 : 0;
}

bool matchHostname(std::string_view host, std::string_view list) {
  return matchPatternList(asciiLower(host), list, true) == 1;
}

bool isConcreteAlias(std::string_view pattern) {
  return !pattern.empty() && pattern.find_first_of("*?!@%") == std::string_view::npos && pattern.front() != '-' &&
         pattern.find_first_of(" \t\r\n\"'\\") == std::string_view::npos;
}

bool isAddress(const std::string& host) {
  addrinfo hints{};
  hints.ai_flags = AI_NUMERICHOST;
  hints.ai_family = AF_UNSPEC;
  addrinfo* res = nullptr;
  if (::getaddrinfo(host.c_str(), nullptr, &hints, &res) != 0) return false;
  ::freeaddrinfo(res);
  return true;
}

// ---- values ---------------------------------------------------------------

// A port as ssh reads one: a decimal number (sign and leading blanks allowed)
// or a TCP service name; 0 when neither names a port from 1 to 65535.
std::int64_t configPort(const std::string& v) {
  if (!v.empty()) {
    char* end = nullptr;
    errno = 0;
    long long n = std::strtoll(v.c_str(), &end, 10);
    if (end != v.c_str() && *end == '\0' && errno == 0) return n >= 1 && n <= 65535 ? n : 0;
  }
  servent result{};
  servent* found = nullptr;
  char buf[1024];
  if (::getservbyname_r(v.c_str(), "tcp", &result, buf, sizeof buf, &found) == 0 && found != nullptr) {
    return ntohs(static_cast<std::uint16_t>(found->s_port));
  }
  return 0;
}

// Expands "%x" tokens from `values`, and "${NAME}" from the environment
// when `env` is given; nothing when a token is unknown, a variable unset or
// a "%" ends the text (ssh refuses all three).
std::optional<std::string> expandTokens(std::string_view s, const std::map<char, std::string>& values,
                                        const SSHConfigEnv* env = nullptr) {
  std::string out;
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (env != nullptr && s[i] == '$' && i + 1 < s.size() && s[i + 1] == '{') {
      std::size_t close = s.find('}', i + 2);
      if (close == std::string_view::npos) return std::nullopt;
      auto value = env->Var(s.substr(i + 2, close - i - 2));
      if (!value) return std::nullopt;
      out += *value;
      i = close;
      continue;
    }
    if (s[i] != '%') {
      out += s[i];
      continue;
    }
    if (++i >= s.size()) return std::nullopt;
    if (s[i] == '%') {
      out += '%';
      continue;
    }
    auto it = values.find(s[i]);
    if (it == values.end()) return std::nullopt;
    out += it->second;
  }
  return out;
}

std::optional<std::string> homeOf(const std::string& user) {
  long n = ::sysconf(_SC_GETPW_R_SIZE_MAX);
  std::vector<char> buf(n > 0 ? std::size_t(n) : 16384);
  passwd pw{};
  passwd* res = nullptr;
  if (::getpwnam_r(user.c_str(), &pw, buf.data(), buf.size(), &res) != 0 || res == nullptr || !res->pw_dir) {
    return std::nullopt;
  }
  return std::string(res->pw_dir);
}

// ssh's "~" in file names: "~/x" and "~x" below the account's home, "~user/x"
// below that user's home; nothing for an unknown user.
std::optional<std::string> tildeExpand(const std::string& path, const std::string& userHome) {
  if (!path.starts_with('~')) return path;
  std::string rest = path.substr(1);
  std::string dir = userHome;
  std::size_t slash = rest.find('/');
  if (slash != std::string::npos && slash > 0) {
    auto other = homeOf(rest.substr(0, slash));
    if (!other) return std::nullopt;
    dir = *other;
  }
  if (slash != std::string::npos) rest = rest.substr(slash + 1);
  const char* sep = !dir.empty() && dir.back() == '/' ? "" : "/";
  return dir + sep + rest;
}

std::string sha1Hex(std::string_view s) {
  unsigned char md[SHA_DIGEST_LENGTH];
  ::SHA1(reinterpret_cast<const unsigned char*>(s.data()), s.size(), md);
  static constexpr char hex[] = "0123456789abcdef";
  std::string out;
  for (unsigned char b : md) {
    out += hex[b >> 4];
    out += hex[b & 15];
  }
  return out;
}

struct HopParts {
  std::string user, host, port;  // port as written; empty when none
};

// One hop of a ProxyJump value or an ssh destination: [user@]host[:port],
// with a bracketed address, or an "ssh://" form; nothing when malformed.
std::optional<HopParts> parseHop(std::string_view hop, bool allowPort) {
  HopParts out;
  std::string_view rest = hop;
  const bool uri = rest.starts_with("ssh://");
  if (uri) {
    rest.remove_prefix(6);
    if (rest.ends_with('/')) rest.remove_suffix(1);
    allowPort = true;
  }
  if (std::size_t at = rest.rfind('@'); at != std::string_view::npos) {
    out.user = std::string(rest.substr(0, at));
    rest.remove_prefix(at + 1);
    if (out.user.empty()) return std::nullopt;
  }
  if (rest.starts_with('[')) {
    std::size_t close = rest.find(']');
    if (close == std::string_view::npos) return std::nullopt;
    out.host = std::string(rest.substr(1, close - 1));
    rest.remove_prefix(close + 1);
    if (rest.starts_with(':') && allowPort) {
      out.port = std::string(rest.substr(1));
    } else if (!rest.empty()) {
      return std::nullopt;
    }
  } else if (std::size_t colon = rest.find(':'); colon != std::string_view::npos && allowPort) {
    if (rest.find(':', colon + 1) != std::string_view::npos) return std::nullopt;
    out.host = std::string(rest.substr(0, colon));
    out.port = std::string(rest.substr(colon + 1));
  } else {
    out.host = std::string(rest);
  }
  if (out.host.empty() || out.host.find_first_of("/%@\"'") != std::string::npos ||
      out.user.find_first_of("\"'") != std::string::npos) {
    return std::nullopt;
  }
  if (!out.port.empty() && configPort(out.port) == 0) return std::nullopt;
  return out;
}

std::string formatHop(const HopParts& h) {
  std::string out;
  if (!h.user.empty()) out = h.user + "@";
  out += h.host.find(':') != std::string::npos ? "[" + h.host + "]" : h.host;
  if (!h.port.empty()) out += ":" + std::to_string(configPort(h.port));
  return out;
}

std::optional<std::string> jumpHop(std::string_view hop) {
  auto parts = parseHop(hop, true);
  if (!parts) return std::nullopt;
  return formatHop(*parts);
}

std::optional<std::vector<std::string>> jumpHops(std::string_view value) {
  std::vector<std::string> out;
  while (true) {
    std::size_t comma = value.find(',');
    auto hop = jumpHop(value.substr(0, comma));
    if (!hop) return std::nullopt;
    out.push_back(std::move(*hop));
    if (comma == std::string_view::npos) return out;
    value.remove_prefix(comma + 1);
  }
}

// ---- evaluation -----------------------------------------------------------

// ---- the configuration unrolled once ---------------------------------------

// What a block's head line matches against: the name Host lines match
// (the alias, then the host name in a final pass), the alias itself (Match
// originalhost) or the host name obtained so far (Match host).
enum class Target : std::uint8_t { Host, Alias, HostName };

// A literal part of a pattern that a name must have for the pattern to
// match it: the whole name, its beginning or its end. Keys of the Match
// targets are lower-cased, as those patterns are compared.
struct IndexKey {
  Target target = Target::Host;
  enum class Kind : std::uint8_t { Literal, Prefix, Suffix } kind = Kind::Literal;
  std::string text;
};

// The key of one pattern (no "!"): nothing when it has no literal end.
std::optional<IndexKey> patternKey(Target target, std::string_view pattern) {
  std::string p = target == Target::Host ? std::string(pattern) : asciiLower(pattern);
  const std::size_t first = p.find_first_of("*?");
  if (first == std::string::npos) return IndexKey{target, IndexKey::Kind::Literal, std::move(p)};
  const std::size_t last = p.find_last_of("*?");
  std::string prefix = p.substr(0, first), suffix = p.substr(last + 1);
  if (prefix.empty() && suffix.empty()) return std::nullopt;
  if (prefix.size() >= suffix.size()) return IndexKey{target, IndexKey::Kind::Prefix, std::move(prefix)};
  return IndexKey{target, IndexKey::Kind::Suffix, std::move(suffix)};
}

// One stretch of directives that share their activeness: the lines before a
// file's first Host line, a Host or Match block, or the rest of a block
// after one of its Include lines.
struct Block {
  enum class Kind : std::uint8_t { Inherit, Host, Match };
  Kind kind = Kind::Inherit;
  int parent = -1;  // the block whose activeness gates this one (an Include's block); -1: none
  int keys = -1;    // the names it can apply to (an index into Compiled::keySets); -1: any; -2: none
  const ConfigFile* file = nullptr;
  const Directive* head = nullptr;  // the Host or Match line
  std::vector<const Directive*> settings;
};

// The configuration as ssh reads it for any host, unrolled once into blocks
// in reading order (an included file's blocks at its Include line). A block
// whose head can only match names with a literal part (a name, a pattern
// with a fixed beginning or end; for a Match line one host or originalhost
// criterion of such patterns) is indexed under those parts; a block inside
// an included file that has none takes its Include line's block's. Only
// the rest (a "*" block, "Match all", a criterion on the user) is visited
// for every name. One evaluation therefore costs the blocks that can apply
// to the name, not the whole file.
struct Compiled {
  std::vector<Block> blocks;
  std::vector<std::vector<IndexKey>> keySets;
  std::vector<int> generic;
  // Per target and kind: key text to the blocks, in reading order.
  struct Index {
    std::unordered_map<std::string, std::vector<int>> literal, prefix, suffix;
    std::vector<std::size_t> prefixLengths, suffixLengths;  // the distinct lengths, ascending
  };
  Index index[3];
  // Every line with a keyword ssh does not know, in reading order, and
  // their indices by keyword (only when some line sets IgnoreUnknown).
  struct UnknownAt {
    int block = 0, setting = 0;
    const Directive* d = nullptr;
  };
  std::vector<UnknownAt> unknowns;
  std::map<std::string, std::vector<int>> unknownByKeyword;
  std::size_t budget = 0;  // directives still allowed to be unrolled
  bool tooDeep = false, tooLarge = false;
  std::string deepFile;

  // At most this many directives, counting every repetition of a file
  // included more than once.
  static constexpr std::size_t kMaxUnrolled = std::size_t(1) << 23;

  explicit Compiled(const ConfigFile& root) : budget(kMaxUnrolled) {
    unroll(root, -1, -1, 0);
    std::set<std::size_t> lengths[3][2];
    for (std::size_t i = 0; i < blocks.size(); ++i) {
      const int k = blocks[i].keys;
      if (k == -1) {
        generic.push_back(int(i));
        continue;
      }
      if (k < 0) continue;
      for (const IndexKey& key : keySets[std::size_t(k)]) {
        Index& ix = index[std::size_t(key.target)];
        auto& map = key.kind == IndexKey::Kind::Literal  ? ix.literal
                    : key.kind == IndexKey::Kind::Prefix ? ix.prefix
                                                         : ix.suffix;
        auto& list = map[key.text];
        if (list.empty() || list.back() != int(i)) list.push_back(int(i));
        if (key.kind != IndexKey::Kind::Literal) {
          lengths[std::size_t(key.target)][key.kind == IndexKey::Kind::Suffix].insert(key.text.size());
        }
      }
    }
    for (std::size_t t = 0; t < 3; ++t) {
      index[t].prefixLengths.assign(lengths[t][0].begin(), lengths[t][0].end());
      index[t].suffixLengths.assign(lengths[t][1].begin(), lengths[t][1].end());
    }
  }

  // Appends the blocks indexed for `name` as `target` (unsorted, possibly
  // repeated).
  void Candidates(Target target, std::string_view name, std::vector<int>& out) const {
    const Index& ix = index[std::size_t(target)];
    std::string lowered;
    if (target != Target::Host) {
      lowered = asciiLower(name);
      name = lowered;
    }
    auto add = [&](const std::unordered_map<std::string, std::vector<int>>& map, std::string_view key) {
      if (map.empty()) return;
      if (auto it = map.find(std::string(key)); it != map.end())
        out.insert(out.end(), it->second.begin(), it->second.end());
    };
    add(ix.literal, name);
    for (std::size_t n : ix.prefixLengths) {
      if (n > name.size()) break;
      add(ix.prefix, name.substr(0, n));
    }
    for (std::size_t n : ix.suffixLengths) {
      if (n > name.size()) break;
      add(ix.suffix, name.substr(name.size() - n));
    }
  }

 private:
  int add(Block::Kind kind, int parent, int keys, const ConfigFile& file, const Directive* head) {
    blocks.push_back(Block{kind, parent, keys, &file, head, {}});
    return int(blocks.size()) - 1;
  }

  int addKeys(std::vector<IndexKey> keys) {
    keySets.push_back(std::move(keys));
    return int(keySets.size()) - 1;
  }

  // The keys of a Host line: its positive patterns when each has a literal
  // part (-2 when it has none at all: it never matches); else `inherited`.
  int hostKeys(const Directive& d, int inherited) {
    std::vector<IndexKey> keys;
    for (const std::string& arg : d.args) {
      if (arg.starts_with('!')) continue;
      auto key = patternKey(Target::Host, arg);
      if (!key) return inherited;
      keys.push_back(std::move(*key));
    }
    if (keys.empty()) return -2;
    return addKeys(std::move(keys));
  }

  // The keys of a Match line: those of its first host or originalhost
  // criterion (not negated) whose patterns all have a literal part; else
  // `inherited`.
  int matchKeys(const Directive& d, int inherited) {
    const auto& tokens = d.criteria;
    for (std::size_t i = 0; i < tokens.size(); ++i) {
      if (tokens[i].starts_with('#')) break;
      const std::string attrib = asciiLower(tokens[i]);
      if (attrib == "all" || attrib == "!all") break;
      if (attrib == "canonical" || attrib == "final" || attrib == "!canonical" || attrib == "!final") continue;
      if (i + 1 >= tokens.size()) break;
      const std::string& arg = tokens[++i];
      if (attrib != "host" && attrib != "originalhost") continue;
      const Target target = attrib == "host" ? Target::HostName : Target::Alias;
      std::vector<IndexKey> keys;
      bool usable = true;
      std::string_view list = arg;
      while (usable) {
        const std::size_t comma = list.find(',');
        std::string_view item = list.substr(0, comma);
        if (!item.starts_with('!')) {
          auto key = patternKey(target, item);
          if (key) {
            keys.push_back(std::move(*key));
          } else {
            usable = false;
          }
        }
        if (comma == std::string_view::npos) break;
        list.remove_prefix(comma + 1);
      }
      if (usable && !keys.empty()) return addKeys(std::move(keys));
    }
    return inherited;
  }

  static bool asksFinal(const Directive& d) {
    for (const std::string& t : d.criteria) {
      if (EqualFoldASCII(t, "final") || EqualFoldASCII(t, "!final")) return true;
    }
    return false;
  }

  void unroll(const ConfigFile& file, int parent, int keys, int depth) {
    int cur = add(Block::Kind::Inherit, parent, keys, file, nullptr);
    for (const Directive& d : file.directives) {
      if (budget == 0) {
        tooLarge = true;
        return;
      }
      --budget;
      if (d.keyword == "host") {
        cur = add(Block::Kind::Host, parent, keys == -2 ? -2 : hostKeys(d, keys), file, &d);
      } else if (d.keyword == "match") {
        // "Match final" asks for the second pass even where it cannot apply.
        cur = add(Block::Kind::Match, parent, asksFinal(d) ? -1 : keys == -2 ? -2 : matchKeys(d, keys), file, &d);
      } else if (d.keyword == "include") {
        const int holder = cur;
        for (const ConfigFile* child : d.includes) {
          if (depth + 1 > kMaxIncludeDepth) {
            if (!tooDeep) deepFile = file.path;
            tooDeep = true;
            break;
          }
          unroll(*child, holder, blocks[std::size_t(holder)].keys, depth + 1);
        }
        cur = add(Block::Kind::Inherit, holder, blocks[std::size_t(holder)].keys, file, nullptr);
      } else {
        auto& settings = blocks[std::size_t(cur)].settings;
        if (d.unknown >= 0) {
          unknownByKeyword[d.keyword].push_back(int(unknowns.size()));
          unknowns.push_back(UnknownAt{cur, int(settings.size()), &d});
        }
        settings.push_back(&d);
      }
    }
  }
};

// The values obtained so far for one host; the first one of each wins.
struct Obtained {
  std::optional<std::string> hostName, user, hostKeyAlias, proxyCommand, jump;
  std::optional<std::int64_t> port;
  std::vector<std::string> identities;
  std::optional<std::string> canonicalize;
  std::optional<std::vector<std::string>> canonicalDomains;
  std::optional<int> canonicalMaxDots;
  std::optional<std::string> ignoreUnknown;
  std::pair<int, int> ignoreAt;  // where it was obtained: block, setting
};

class HostEvaluation {
 public:
  // `stamps` holds, per block, the pass in which it was last active; it is
  // shared by the evaluations of one configuration so that nothing is
  // cleared between them.
  HostEvaluation(const ConfigTree& tree, const Compiled& compiled, std::vector<std::uint32_t>& stamps,
                 std::uint32_t& pass, const std::string& alias)
      : tree_(tree), compiled_(compiled), stamps_(stamps), pass_(pass), alias_(alias), host_(alias) {}

  // What ssh would use for `host` as a jump host: `ssh -l user -p port
  // host` with the same configuration (user and port empty when not given).
  void Hop(const std::string& user, const std::string& port, SSHConfigHost& out) {
    if (!user.empty()) got_.user = user;
    if (!port.empty()) got_.port = configPort(port);
    requireOwnBlock_ = false;
    Run(out);
  }

  // Evaluates the configuration for the alias as ssh does; false when no
  // Host line naming the alias applies to it.
  bool Run(SSHConfigHost& out) {
    visit();
    if (requireOwnBlock_ && !ownBlock_) return false;
    if (tree_.ignoreUnknown) refuseUnknown();
    const SSHConfigEnv& env = *tree_.env;
    std::string host = alias_;
    if (got_.hostName) {
      auto expanded = expandTokens(*got_.hostName, {{'h', alias_}});
      if (expanded) {
        host = *expanded;
      } else {
        warn("HostName " + *got_.hostName + " has a %-token ssh does not accept; kept as written");
        host = *got_.hostName;
      }
    }
    if (!isAddress(host)) host = asciiLower(host);
    const bool direct = (!got_.proxyCommand || *got_.proxyCommand == "none") && (!got_.jump || *got_.jump == "none");
    if (got_.canonicalize && *got_.canonicalize != "no") {
      const int maxDots = got_.canonicalMaxDots.value_or(1);
      const auto dots = std::count(host.begin(), host.end(), '.');
      if (got_.canonicalDomains && !got_.canonicalDomains->empty() && (direct || *got_.canonicalize == "always") &&
          !isAddress(host) && dots <= maxDots && !host.ends_with('.')) {
        warn("CanonicalizeHostname looks the name up in DNS; imported as " + host);
      }
      wantFinal_ = true;
    }
    if (wantFinal_) {
      finalPass_ = true;
      host_ = host;
      got_.hostName = host;
      visit();
    }
    out.Alias = alias_;
    out.HostName = host;
    out.User = got_.user.value_or(env.LocalUser);
    out.Port = got_.port.value_or(22);
    const std::string port = std::to_string(out.Port);
    std::string shortHost = env.LocalHost.substr(0, env.LocalHost.find('.'));
    const std::map<char, std::string> fileTokens = {
        {'C', sha1Hex(env.LocalHost + host + port + out.User)},
        {'L', shortHost},
        {'i', env.UID},
        {'k', got_.hostKeyAlias.value_or(alias_)},
        {'l', env.LocalHost},
        {'n', alias_},
        {'p', port},
        {'r', out.User},
        {'u', env.LocalUser},
        {'d', env.UserHome},
        {'h', host},
    };
    for (const std::string& raw : got_.identities) {
      // "none" offers no file (and, like any IdentityFile, none of ssh's
      // default ones).
      if (EqualFoldASCII(raw, "none")) continue;
      auto path = tildeExpand(raw, env.UserHome);
      std::optional<std::string> expanded = path ? expandTokens(*path, fileTokens, &env) : std::nullopt;
      if (!expanded) {
        warn("IdentityFile " + raw + " cannot be expanded as ssh would; not imported");
        continue;
      }
      out.IdentityFiles.push_back(*expanded);
    }
    if (!out.IdentityFiles.empty()) out.IdentityFile = out.IdentityFiles.front();
    if (out.IdentityFiles.size() > 1) {
      warn("ssh offers " + std::to_string(out.IdentityFiles.size()) + " identity files; only the first (" +
           out.IdentityFile + ") is imported");
    }
    routeWarningsFrom = warnings_.size();
    if (got_.jump && *got_.jump != "none") {
      if (auto hops = jumpHops(*got_.jump)) {
        out.ProxyJump = std::move(*hops);
      } else {
        warn("ProxyJump " + *got_.jump + " is not a list of [user@]host[:port]; imported without it");
      }
    } else if (got_.proxyCommand && *got_.proxyCommand != "none") {
      auto cmd = expandTokens(
          *got_.proxyCommand,
          {{'h', host}, {'k', got_.hostKeyAlias.value_or(alias_)}, {'n', alias_}, {'p', port}, {'r', out.User}});
      out.ProxyCommand = cmd.value_or(*got_.proxyCommand);
      if (cmd) out.ProxyJump = proxyCommandJumps(*cmd, host, out.Port);
      if (out.ProxyJump.empty()) {
        warn("ProxyCommand " + out.ProxyCommand + " is not a jump through ssh; imported without it");
      }
    }
    for (auto& w : warnings_) out.Warnings.push_back(std::move(w));
    return true;
  }

 private:
  // The lines with unknown keywords ssh refuses when it reads the file for
  // this host: all but those after the IgnoreUnknown it obtained that names
  // them. Only the first pass counts: ssh stops at its end.
  void refuseUnknown() {
    for (const auto& [keyword, lines] : compiled_.unknownByKeyword) {
      std::size_t end = lines.size();
      if (got_.ignoreUnknown && matchPatternList(keyword, *got_.ignoreUnknown, true) == 1) {
        const auto at = got_.ignoreAt;
        end = std::size_t(std::partition_point(lines.begin(), lines.end(),
                                               [&](int i) {
                                                 const auto& u = compiled_.unknowns[std::size_t(i)];
                                                 return std::pair(u.block, u.setting) < at;
                                               }) -
                          lines.begin());
      }
      for (std::size_t i = 0; i < end; ++i)
        unknownRefusals.push_back(compiled_.unknowns[std::size_t(lines[i])].d->unknown);
    }
    std::sort(unknownRefusals.begin(), unknownRefusals.end());
    unknownRefusals.erase(std::unique(unknownRefusals.begin(), unknownRefusals.end()), unknownRefusals.end());
  }

 public:
  // Indices into the tree's refusals of the unknown-keyword lines ssh
  // refuses for this host (only when the configuration has IgnoreUnknown).
  std::vector<int> unknownRefusals;
  // Where the warnings about the host's own route begin in its Warnings.
  std::size_t routeWarningsFrom = 0;

 private:
  // Begins with the top-level file, so that every warning of one parse does.
  void warn(const std::string& message) {
    std::string text = tree_.source + ": " + alias_ + ": " + message;
    if (std::find(warnings_.begin(), warnings_.end(), text) == warnings_.end()) warnings_.push_back(text);
  }

  // The host name Match host compares: the one obtained so far, else the
  // name being read.
  std::string hostForMatch() const {
    return got_.hostName ? expandTokens(*got_.hostName, {{'h', host_}}).value_or(*got_.hostName) : host_;
  }

  // One pass over the blocks that can apply, in reading order: those that
  // can apply to any name, and those indexed under `host_`, the alias and
  // the host name obtained so far (which a HostName line met during the
  // pass changes: the blocks indexed under the new one are added from there
  // on).
  void visit() {
    const std::uint32_t pass = ++pass_;
    std::vector<int>& list = candidates_;
    list.assign(compiled_.generic.begin(), compiled_.generic.end());
    compiled_.Candidates(Target::Host, host_, list);
    compiled_.Candidates(Target::Alias, alias_, list);
    compiled_.Candidates(Target::HostName, hostForMatch(), list);
    std::sort(list.begin(), list.end());
    list.erase(std::unique(list.begin(), list.end()), list.end());
    bool hadHostName = got_.hostName.has_value();
    for (std::size_t at = 0; at < list.size(); ++at) {
      const int b = list[at];
      const Block& block = compiled_.blocks[std::size_t(b)];
      const bool parentActive = block.parent < 0 || stamps_[std::size_t(block.parent)] == pass;
      bool active = parentActive;
      if (block.kind == Block::Kind::Host) {
        active = parentActive && hostMatches(*block.head);
      } else if (block.kind == Block::Kind::Match) {
        // Evaluated even where it cannot apply: "final" asks for the
        // second pass wherever it is met.
        const bool value = match(*block.file, *block.head, !parentActive);
        active = parentActive && value;
      }
      if (!active) continue;
      stamps_[std::size_t(b)] = pass;
      for (std::size_t k = 0; k < block.settings.size(); ++k) apply(*block.file, *block.settings[k], b, int(k));
      if (!hadHostName && got_.hostName) {
        hadHostName = true;
        std::vector<int> more;
        compiled_.Candidates(Target::HostName, hostForMatch(), more);
        std::erase_if(more, [&](int i) { return i <= b; });
        if (!more.empty()) {
          list.insert(list.end(), more.begin(), more.end());
          const auto rest = list.begin() + std::ptrdiff_t(at) + 1;
          std::sort(rest, list.end());
          list.erase(std::unique(rest, list.end()), list.end());
        }
      }
    }
  }

  bool hostMatches(const Directive& d) {
    bool active = false, literal = false;
    for (const std::string& arg : d.args) {
      const bool negated = arg.starts_with('!');
      std::string_view pattern = negated ? std::string_view(arg).substr(1) : std::string_view(arg);
      if (!matchPattern(host_, pattern)) continue;
      if (negated) return false;
      active = true;
      literal = literal || pattern == alias_;
    }
    if (active && literal && d.hasBody && !finalPass_) ownBlock_ = true;
    return active;
  }

  // A Match line, as ssh reads its criteria. An exec criterion is never run:
  // the block is skipped, and when the other criteria hold, the host is told.
  bool match(const ConfigFile& file, const Directive& d, bool quiet) {
    const std::vector<std::string>& tokens = d.criteria;
    const SSHConfigEnv& env = *tree_.env;
    const std::string hostForMatch = this->hostForMatch();
    const std::string remoteUser = got_.user.value_or(env.LocalUser);
    bool result = true, exec = false, bad = false, any = false;
    int attributes = 0;
    for (std::size_t i = 0; i < tokens.size(); ++i) {
      std::string attrib = tokens[i];
      if (attrib.starts_with('#')) break;
      const bool negate = attrib.starts_with('!');
      if (negate) attrib.erase(0, 1);
      attrib = asciiLower(attrib);
      any = true;
      if (attrib == "all") {
        if (attributes > 1 || (i + 1 < tokens.size() && !tokens[i + 1].starts_with('#'))) bad = true;
        if (negate) result = false;
        break;
      }
      ++attributes;
      if (attrib == "canonical" || attrib == "final") {
        if (attrib == "final") wantFinal_ = true;
        if (finalPass_ == negate) result = false;
        continue;
      }
      if (i + 1 >= tokens.size() || tokens[i + 1].starts_with('#')) {
        bad = true;
        break;
      }
      const std::string& arg = tokens[++i];
      bool r = false;
      if (attrib == "host") {
        r = matchHostname(hostForMatch, arg);
      } else if (attrib == "originalhost") {
        r = matchHostname(alias_, arg);
      } else if (attrib == "user") {
        r = matchPatternList(remoteUser, arg, false) == 1;
      } else if (attrib == "localuser") {
        r = matchPatternList(env.LocalUser, arg, false) == 1;
      } else if (attrib == "exec") {
        exec = true;
        continue;
      } else {
        bad = true;
        break;
      }
      if (r == negate) result = false;
    }
    const std::string where = file.path + " line " + std::to_string(d.line);
    if (bad || !any) {
      if (!quiet) warn("Match at " + where + " is not understood; its block is skipped");
      return false;
    }
    if (exec) {
      if (result && !quiet) warn("Match exec at " + where + " was not run; the settings of its block are not applied");
      return false;
    }
    return result;
  }

  void apply(const ConfigFile& file, const Directive& d, int block, int setting) {
    if (d.refused || d.unknown >= 0) return;
    const std::string& first = d.args.empty() ? std::string() : d.args.front();
    if (d.keyword == "ignoreunknown") {
      if (!got_.ignoreUnknown) {
        got_.ignoreUnknown = first;
        got_.ignoreAt = {block, setting};
      }
    } else if (d.keyword == "hostname") {
      if (!got_.hostName) got_.hostName = first;
    } else if (d.keyword == "user") {
      if (!got_.user) got_.user = first;
    } else if (d.keyword == "port") {
      std::int64_t port = configPort(first);
      if (port == 0) {
        warn("Port " + first + " at " + file.path + " line " + std::to_string(d.line) + " is not a port; ignored");
      } else if (!got_.port) {
        got_.port = port;
      }
    } else if (d.keyword == "identityfile") {
      if (!first.empty() && std::find(got_.identities.begin(), got_.identities.end(), first) == got_.identities.end()) {
        got_.identities.push_back(first);
      }
    } else if (d.keyword == "proxyjump") {
      // ssh takes the first word of the line as written, quotes included,
      // and cuts it at a "#".
      std::string value = proxyJumpValue(d.rest);
      if (got_.proxyCommand || got_.jump) return;
      if (EqualFoldASCII(value, "none")) {
        got_.jump = "none";
      } else {
        got_.jump = value;
        got_.proxyCommand = "none";
      }
    } else if (d.keyword == "proxycommand") {
      // "ProxyJump none" leaves room for a proxy command; a jump does not.
      if (got_.proxyCommand) return;
      std::string_view rest = d.rest;
      while (!rest.empty() && (kWhitespace.find(rest.front()) != std::string_view::npos || rest.front() == '=')) {
        rest.remove_prefix(1);
      }
      got_.proxyCommand = std::string(rest);
    } else if (d.keyword == "hostkeyalias") {
      if (!got_.hostKeyAlias) got_.hostKeyAlias = first;
    } else if (d.keyword == "canonicalizehostname") {
      // ssh reads "true" as "yes" and "false" as "no".
      if (!got_.canonicalize) {
        const std::string v = asciiLower(first);
        got_.canonicalize = v == "true" ? "yes" : v == "false" ? "no" : v;
      }
    } else if (d.keyword == "canonicaldomains") {
      if (!got_.canonicalDomains) got_.canonicalDomains = d.args;
    } else if (d.keyword == "canonicalizemaxdots") {
      if (!got_.canonicalMaxDots) got_.canonicalMaxDots = std::atoi(first.c_str());
    }
  }

  const ConfigTree& tree_;
  const Compiled& compiled_;
  std::vector<std::uint32_t>& stamps_;
  std::uint32_t& pass_;
  bool requireOwnBlock_ = true;
  std::string alias_;
  std::string host_;  // what Host lines match: the alias, then the host name in the final pass
  bool finalPass_ = false;
  bool wantFinal_ = false;
  bool ownBlock_ = false;
  Obtained got_;
  std::vector<std::string> warnings_;
  std::vector<int> candidates_;  // the blocks of the current pass
};

// Every concrete Host pattern of the tree in the order met, with the file
// that first names it.
struct AliasLine {
  std::string alias, file;
  int line = 0;
};

void collectAliases(const ConfigFile& file, std::vector<AliasLine>& out, std::set<std::string>& seen,
                    std::set<const ConfigFile*>& visited) {
  if (!visited.insert(&file).second) return;
  for (const Directive& d : file.directives) {
    if (d.keyword == "host") {
      for (const std::string& arg : d.args) {
        if (isConcreteAlias(arg) && seen.insert(arg).second) out.push_back(AliasLine{arg, file.path, d.line});
      }
    } else if (d.keyword == "include") {
      for (const ConfigFile* child : d.includes) collectAliases(*child, out, seen, visited);
    }
  }
}

// A name ssh refuses as a destination ("hostname contains invalid
// characters").
bool sshRefusesName(std::string_view name) {
  if (name.starts_with('-')) return true;
  for (unsigned char c : name) {
    if (std::string_view("'`\"$\\;&<>|(){},").find(char(c)) != std::string_view::npos || std::isspace(c) ||
        std::iscntrl(c)) {
      return true;
    }
  }
  return false;
}

class Evaluator {
 public:
  explicit Evaluator(ConfigTree& tree) : tree_(tree), compiled_(*tree.root), stamps_(compiled_.blocks.size(), 0) {
    std::set<std::string> seen;
    std::set<const ConfigFile*> visited;
    collectAliases(*tree.root, aliases_, seen, visited);
    for (const auto& a : aliases_) names_.insert(a.alias);
  }

  std::vector<SSHConfigHost> Run() {
    if (compiled_.tooDeep) {
      tree_.refusals.push_back(tree_.where(compiled_.deepFile, " nests Include deeper than " +
                                                                   std::to_string(kMaxIncludeDepth) +
                                                                   " levels; ssh refuses such a configuration"));
    }
    if (compiled_.tooLarge) {
      tree_.warn(tree_.source, ": the configuration repeats its included files too often; the rest is not read");
    }
    // Lines ssh refuses whichever host it reads the file for.
    std::vector<int> everyHost;
    for (std::size_t i = 0; i < tree_.refusals.size(); ++i) {
      const bool perHost = tree_.ignoreUnknown && i < tree_.unknownRefusal.size() && tree_.unknownRefusal[i];
      if (!perHost) everyHost.push_back(int(i));
    }
    std::vector<SSHConfigHost> out;
    std::vector<std::vector<int>> refused;  // per row: indices into the refusals
    out.reserve(aliases_.size());
    std::size_t n = 0;
    for (const auto& [alias, source, line] : aliases_) {
      if ((++n & 255) == 0 && tree_.ctx != nullptr && tree_.ctx->Done()) return {};
      HostEvaluation e(tree_, compiled_, stamps_, pass_, alias);
      SSHConfigHost h;
      if (!e.Run(h)) continue;
      if (tree_.ignoreUnknown) {
        std::vector<int> mine;
        std::merge(everyHost.begin(), everyHost.end(), e.unknownRefusals.begin(), e.unknownRefusals.end(),
                   std::back_inserter(mine));
        refused.push_back(std::move(mine));
      }
      h.SourceFile = source;
      if (sshRefusesName(alias)) {
        h.Warnings.insert(h.Warnings.begin(),
                          source + ": " + alias + ": line " + std::to_string(line) + ": ssh refuses " + alias +
                              " as a host name (it holds a character such as \",\" or \"$\"); a Host line "
                              "separates its names with blanks");
      }
      resolveJumps(h);
      out.push_back(std::move(h));
    }
    for (std::size_t r = 0; r < out.size(); ++r) {
      // Lines ssh refuses concern every host they are refused for. Past a
      // few, a row names the first of them and the first row names all.
      const std::vector<int>& lines = tree_.ignoreUnknown ? refused[r] : everyHost;
      std::vector<std::string> texts;
      const std::size_t shown = r == 0 ? lines.size() : std::min(lines.size(), kRowRefusals);
      texts.reserve(shown + 1);
      for (std::size_t i = 0; i < shown; ++i) texts.push_back(tree_.refusals[std::size_t(lines[i])]);
      if (shown < lines.size()) {
        texts.push_back(out[r].SourceFile + ": " + out[r].Alias + ": " + std::to_string(lines.size() - shown) +
                        " more lines ssh refuses are named on the row of " + out.front().Alias);
      }
      auto& w = out[r].Warnings;
      w.insert(w.begin(), std::make_move_iterator(texts.begin()), std::make_move_iterator(texts.end()));
    }
    if (!tree_.warnings.empty() && !out.empty()) {
      // Problems of the files themselves travel with the first host, so that
      // they reach the user whichever dialog shows the result.
      auto& w = out.front().Warnings;
      w.insert(w.begin(), tree_.warnings.begin(), tree_.warnings.end());
    }
    return out;
  }

 private:
  // Each jump host as ssh dials it. ssh turns "ProxyJump h1,...,hn" into
  // `ssh -J h1,...,hn-1 -W target hn`, and that ssh does the same inward:
  // every hop but the first is dialled with -J, which puts the hop's own
  // route in the configuration aside, and each hop with the user and port
  // its entry gives, else its own. The first hop alone is dialled as plain
  // `ssh [-l user] [-p port] h1`, so its own route (resolved the same way)
  // comes before it. A hop that is a host of this file stays its name when
  // the saved host is dialled as ssh dials the hop (the imported host
  // carries its key and, as the first hop, its route); any other hop is
  // written as user@host[:port], and what an entry cannot hold is told on
  // the row.
  void resolveJumps(SSHConfigHost& h) {
    if (h.ProxyJump.empty()) return;
    std::vector<std::string> seen{routeKey(h.User, h.HostName, h.Port)};
    auto warn = [&](const std::string& text) { h.Warnings.push_back(h.SourceFile + ": " + h.Alias + ": " + text); };
    h.ProxyJump = resolveChain(h.ProxyJump, h, seen, warn);
    if (h.ProxyJump.size() > kMaxRouteHops) {
      warn("ssh goes through " + std::to_string(h.ProxyJump.size()) + " jump hosts; Velmora dials at most " +
           std::to_string(kMaxRouteHops));
    }
  }

  // The route a chain of jump entries gives to `target`, first hop first;
  // `seen` holds the hosts whose routes are being resolved around it.
  std::vector<std::string> resolveChain(const std::vector<std::string>& chain, const SSHConfigHost& target,
                                        std::vector<std::string>& seen,
                                        const std::function<void(const std::string&)>& warn) {
    std::vector<std::string> out;
    std::vector<std::string> route;  // the first hop's own route
    for (std::size_t i = 0; i < chain.size(); ++i) {
      const std::string& written = chain[i];
      auto parts = parseHop(written, true);
      if (!parts) {
        out.push_back(written);
        continue;
      }
      HostEvaluation e(tree_, compiled_, stamps_, pass_, parts->host);
      SSHConfigHost hop;
      e.Hop(parts->user, parts->port, hop);
      auto hopWarn = [&](const std::string& text) { warn("jump host " + written + ": " + text); };
      // What ssh does to the hop that the import cannot (a Match exec not
      // run, a name looked up in DNS) concerns this row too; the hop's own
      // route is told below where ssh follows it.
      const std::string hopPrefix = tree_.source + ": " + parts->host + ": ";
      for (std::size_t k = 0; k < std::min(e.routeWarningsFrom, hop.Warnings.size()); ++k) {
        const std::string& w = hop.Warnings[k];
        hopWarn(w.starts_with(hopPrefix) ? w.substr(hopPrefix.size()) : w);
      }
      // ssh refuses a hop that is the very host it leads to: "jumphost
      // loop".
      const SSHConfigHost* next = nullptr;
      SSHConfigHost nextHop;
      if (i + 1 < chain.size()) {
        if (auto np = parseHop(chain[i + 1], true)) {
          HostEvaluation ne(tree_, compiled_, stamps_, pass_, np->host);
          ne.Hop(np->user, np->port, nextHop);
          next = &nextHop;
        }
      } else {
        next = &target;
      }
      if (next != nullptr && parts->host == next->HostName &&
          (parts->port.empty() ? 22 : configPort(parts->port)) == next->Port &&
          (parts->user.empty() || parts->user == next->User)) {
        hopWarn("ssh refuses the route (jumphost loop via " + parts->host + ")");
      }
      const bool named = parts->user.empty() && parts->port.empty() && names_.count(parts->host) != 0;
      const bool ownRoute = !hop.ProxyJump.empty() || !hop.ProxyCommand.empty();
      if (named && (i == 0 || !ownRoute)) {
        out.push_back(written);
      } else {
        HopParts resolved{hop.User, hop.HostName, hop.Port == 22 ? std::string() : std::to_string(hop.Port)};
        out.push_back(formatHop(resolved));
        if (!hop.IdentityFiles.empty()) {
          hopWarn("ssh offers it the identity file " + hop.IdentityFile + ", which a jump entry cannot carry" +
                  (named ? "; here ssh dials it without its own route, as the saved host would not"
                         : "; import that host to use the key"));
        }
      }
      if (i != 0 || !ownRoute) continue;
      // The first hop's own route.
      if (hop.ProxyJump.empty()) {
        hopWarn("ssh reaches it through " + hop.ProxyCommand + ", which is not imported");
        continue;
      }
      const std::string key = routeKey(hop.User, hop.HostName, hop.Port);
      if (std::find(seen.begin(), seen.end(), key) != seen.end()) {
        hopWarn("ssh reaches it through " + joinHops(hop.ProxyJump) + ", which leads back to it; ssh never connects");
        continue;
      }
      if (seen.size() > kMaxRouteHops) {
        hopWarn("ssh reaches it through " + joinHops(hop.ProxyJump) + ", more than " + std::to_string(kMaxRouteHops) +
                " jump hosts deep; not imported");
        continue;
      }
      seen.push_back(key);
      auto own = resolveChain(hop.ProxyJump, hop, seen, hopWarn);
      seen.pop_back();
      // A saved host of the file brings its own route when it is dialled.
      if (!named) route = std::move(own);
    }
    route.insert(route.end(), std::make_move_iterator(out.begin()), std::make_move_iterator(out.end()));
    return route;
  }

  static std::string routeKey(const std::string& user, const std::string& host, std::int64_t port) {
    return user + "@" + host + ":" + std::to_string(port);
  }

  static std::string joinHops(const std::vector<std::string>& hops) {
    std::string out;
    for (const auto& hop : hops) out += (out.empty() ? "" : ",") + hop;
    return out;
  }

  ConfigTree& tree_;
  Compiled compiled_;
  std::vector<std::uint32_t> stamps_;
  std::uint32_t pass_ = 0;
  std::vector<AliasLine> aliases_;
  std::set<std::string> names_;
};

std::vector<SSHConfigHost> evaluate(ConfigTree& tree) { return Evaluator(tree).Run(); }

}  // namespace

SSHConfigEnv SSHConfigEnv::Current() {
  SSHConfigEnv env;
  long n = ::sysconf(_SC_GETPW_R_SIZE_MAX);
  std::vector<char> buf(n > 0 ? std::size_t(n) : 16384);
  passwd pw{};
  passwd* res = nullptr;
  if (::getpwuid_r(::getuid(), &pw, buf.data(), buf.size(), &res) == 0 && res != nullptr) {
    if (res->pw_dir) env.UserHome = res->pw_dir;
    if (res->pw_name) env.LocalUser = res->pw_name;
  }
  env.Home = platform::UserHomeDir();
  if (env.Home.empty()) env.Home = env.UserHome;
  if (env.UserHome.empty()) env.UserHome = env.Home;
  if (env.LocalUser.empty()) env.LocalUser = "root";
  env.UID = std::to_string(::getuid());
  char host[256] = {};
  if (::gethostname(host, sizeof host - 1) == 0) env.LocalHost = host;
  return env;
}

std::optional<std::string> SSHConfigEnv::Var(std::string_view name) const {
  if (name == "HOME") return Home;
  const char* v = std::getenv(std::string(name).c_str());
  if (v == nullptr) return std::nullopt;
  return std::string(v);
}

std::string expandHome(std::string_view path) {
  if (!(path.starts_with("~/") || path.starts_with("~\\"))) return std::string(path);
  std::string home = platform::UserHomeDir();
  if (home.empty()) return std::string(path);
  return core::CleanSlashPath(home + "/" + std::string(path.substr(2)));
}

std::pair<std::string, std::string> splitDirective(std::string_view line) {
  std::string trimmed = stripTrailing(line);
  std::size_t pos = 0;
  while (pos < trimmed.size() && kWhitespace.find(trimmed[pos]) != std::string::npos) ++pos;
  std::string keyword;
  if (pos >= trimmed.size() || !nextToken(trimmed, pos, keyword) || keyword.empty()) return {};
  std::string value = std::string(TrimSpace(std::string_view(trimmed).substr(std::min(pos, trimmed.size()))));
  if (value.empty()) return {};
  return {keyword, value};
}

namespace {

std::vector<SSHConfigHost> parseTree(std::string_view text, const std::string& source, const SSHConfigEnv& env,
                                     const core::Context& ctx) {
  ConfigTree tree;
  tree.env = &env;
  tree.followIncludes = source != "memory";
  tree.source = source;
  tree.bytesRead = text.size();
  tree.ctx = &ctx;
  tree.root = loadFile(tree, source, text);
  return evaluate(tree);
}

}  // namespace

std::vector<SSHConfigHost> ParseSSHConfigSource(std::string_view text, const std::string& source,
                                                const SSHConfigEnv& env, const core::Context& ctx) {
  return parseTree(text, source, env, ctx);
}

std::vector<SSHConfigHost> ParseSSHConfigText(std::string_view text) {
  SSHConfigEnv env = SSHConfigEnv::Current();
  return ParseSSHConfigSource(text, "memory", env, core::Context::Background());
}

core::Result<std::vector<SSHConfigHost>> ParseSSHConfigFile(std::string_view path, const SSHConfigEnv& env,
                                                            const core::Context& ctx) {
  auto abs = absolutePath(expandHome(path));
  if (!abs) return core::Fail(abs.error());
  auto text = readRegularFile(*abs, kImportFileLimit, "OpenSSH configuration is not a regular file",
                              "OpenSSH configuration exceeds the 16 MiB limit");
  if (!text) return core::Fail(text.error());
  auto hosts = parseTree(*text, *abs, env, ctx);
  if (ctx.Done()) return core::Fail(ctx.Err());
  return hosts;
}

core::Result<std::vector<SSHConfigHost>> ParseSSHConfigFile(std::string_view path, const SSHConfigEnv& env) {
  return ParseSSHConfigFile(path, env, core::Context::Background());
}

core::Result<std::vector<SSHConfigHost>> ParseSSHConfigFile(std::string_view path) {
  return ParseSSHConfigFile(path, SSHConfigEnv::Current());
}

std::vector<std::string> proxyCommandJumps(std::string_view command, std::string_view host, std::int64_t port) {
  auto words = splitWords(command);
  if (!words || words->empty()) return {};
  std::vector<std::string>& w = *words;
  std::size_t i = 0;
  if (w[i] == "exec") ++i;
  if (i >= w.size()) return {};
  const std::string& program = w[i++];
  if (program != "ssh" && !program.ends_with("/ssh")) return {};
  // Options that take no value and change nothing of the route.
  static const std::string_view plain = "46AaCgKkNnqTtvXxYy";
  // ssh keeps the first user and the first port it is given, in the order
  // of its arguments, the destination's own included.
  std::string user, jumpPort, forward, destination;
  std::optional<HopParts> last;
  std::vector<std::string> via;
  for (; i < w.size(); ++i) {
    const std::string& a = w[i];
    if (a.size() < 2 || a[0] != '-') {
      if (!destination.empty()) return {};  // a remote command: not a plain forward
      destination = a;
      last = parseHop(destination, false);
      if (!last) return {};
      if (user.empty()) user = last->user;
      if (jumpPort.empty()) jumpPort = last->port;
      continue;
    }
    for (std::size_t k = 1; k < a.size(); ++k) {
      char opt = a[k];
      if (plain.find(opt) != std::string_view::npos) continue;
      std::string value = a.substr(k + 1);
      if (value.empty()) {
        if (++i >= w.size()) return {};
        value = w[i];
      }
      switch (opt) {
        case 'W': forward = value; break;
        case 'l':
          if (user.empty()) user = value;
          break;
        case 'p':
          if (jumpPort.empty()) jumpPort = value;
          break;
        case 'J': {
          auto hops = jumpHops(value);
          if (!hops) return {};
          via = std::move(*hops);
          break;
        }
        case 'o': {
          // Options that only change how the jump host is checked or logged.
          std::string key = asciiLower(value.substr(0, value.find_first_of("= ")));
          static const std::set<std::string> harmless = {"stricthostkeychecking",
                                                         "userknownhostsfile",
                                                         "loglevel",
                                                         "batchmode",
                                                         "connecttimeout",
                                                         "serveraliveinterval",
                                                         "serveralivecountmax",
                                                         "compression",
                                                         "exitonforwardfailure",
                                                         "controlmaster",
                                                         "controlpath",
                                                         "controlpersist",
                                                         "forwardagent",
                                                         "tcpkeepalive"};
          if (!harmless.count(key)) return {};
          break;
        }
        default: return {};  // -i, -F and the rest change more than the route
      }
      break;
    }
  }
  if (destination.empty() || forward.empty()) return {};
  const std::string target =
      host.find(':') != std::string_view::npos ? "[" + std::string(host) + "]" : std::string(host);
  const std::string portText = std::to_string(port);
  if (forward != target + ":" + portText && forward != "[" + std::string(host) + "]:" + portText) return {};
  last->user = user;
  last->port = jumpPort;
  if (!jumpPort.empty() && configPort(jumpPort) == 0) return {};
  std::string hop = formatHop(*last);
  via.push_back(hop);
  return via;
}

}  // namespace importer
