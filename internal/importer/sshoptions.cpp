/*
 * Decides whether ssh would accept one option line of its client configuration and, when it would
 * not, words the reason. checkSSHOption looks the keyword up in a constant table that gives its
 * Kind; the kind gives a Shape, and the shape picks checkOneWord, checkTwoWords or checkWordList
 * to test the words. Those return an empty string for an accepted value and a finished message for
 * a refused one. Words left over after a good value are refused last. The small parsers underneath
 * keep no state between calls, and their one outside lookup is the system's service database, for
 * ports given by name.
 */
#include "internal/importer/sshoptions.h"

#include <netdb.h>

#include <arpa/inet.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <unordered_map>

namespace importer {

namespace {

// A kind selects both the number of words an option takes (shapeOf) and the test they go through.
// A new kind needs a case in the check function of its shape and, if it takes more than one word,
// in shapeOf too. Without them it falls to the defaults, which accept any single word and also a
// missing one.
enum class Kind {
  Reader,   // Host, Match, Include, ProxyJump: checked by the reader
  Consume,  // read and ignored whatever the words (Protocol, deprecated and unsupported keywords)
  Command,  // the rest of the line (ProxyCommand and the like)
  Flag,
  Multi,
  ForwardAgent,
  Time,
  Int,
  String,
  Port,
  Ciphers,
  Macs,
  Kex,
  KeyAlgorithms,
  LogLevel,
  LogFacility,
  WordList,  // one or more words, "none" alone (LogVerbose, known hosts files)
  LocalForward,
  RemoteForward,
  DynamicForward,
  PermitRemoteOpen,
  EscapeChar,
  SendEnv,
  SetEnv,
  ControlPersist,
  TunnelDevice,
  IPQoS,
  RekeyLimit,
  CanonicalDomains,
  PermittedCNAMEs,
  StreamLocalBindMask,
  FingerprintHash,
  AddKeysToAgent,
  IdentityAgent,
};

using Words = std::vector<std::string_view>;

// The views in values do not own their text, so they must point at storage that lives as long as
// the table; string literals do.
struct Option {
  Kind kind;
  Words values = {};  // a Multi keyword's words
};

// Compared through oneOf, so case does not matter: "YES" passes as well as "yes".
const Words kFlag = {"true", "false", "yes", "no"};
const Words kYesNoAsk = {"true", "false", "yes", "no", "ask"};

// Keys are lower case and the lookup is exact, so callers must lower the keyword first:
// "ForwardX11" would not be found, "forwardx11" is. Old spellings have entries of their own with
// the kind of the newer name, such as dsaauthentication beside pubkeyauthentication.
const std::unordered_map<std::string_view, Option>& options() {
  // Built on the first call and kept for the rest of the program, so references into it stay
  // valid. Two entries copy kYesNoAsk, which means the first call must come after the namespace
  // constants above are initialised, not from another static initialiser.
  static const std::unordered_map<std::string_view, Option> table = {
      {"protocol", {Kind::Consume}},
      {"cipher", {Kind::Consume}},
      {"fallbacktorsh", {Kind::Consume}},
      {"globalknownhostsfile2", {Kind::Consume}},
      {"rhostsauthentication", {Kind::Consume}},
      {"userknownhostsfile2", {Kind::Consume}},
      {"useroaming", {Kind::Consume}},
      {"usersh", {Kind::Consume}},
      {"useprivilegedport", {Kind::Consume}},
      {"afstokenpassing", {Kind::Consume}},
      {"kerberosauthentication", {Kind::Consume}},
      {"kerberostgtpassing", {Kind::Consume}},
      {"rsaauthentication", {Kind::Consume}},
      {"rhostsrsaauthentication", {Kind::Consume}},
      {"compressionlevel", {Kind::Consume}},
      {"gssapiauthentication", {Kind::Flag}},
      {"gssapidelegatecredentials", {Kind::Flag}},
      {"pkcs11provider", {Kind::String}},
      {"smartcarddevice", {Kind::String}},
      {"forwardagent", {Kind::ForwardAgent}},
      {"forwardx11", {Kind::Flag}},
      {"forwardx11trusted", {Kind::Flag}},
      {"forwardx11timeout", {Kind::Time}},
      {"exitonforwardfailure", {Kind::Flag}},
      {"xauthlocation", {Kind::String}},
      {"gatewayports", {Kind::Flag}},
      {"passwordauthentication", {Kind::Flag}},
      {"kbdinteractiveauthentication", {Kind::Flag}},
      {"kbdinteractivedevices", {Kind::String}},
      {"challengeresponseauthentication", {Kind::Flag}},
      {"skeyauthentication", {Kind::Flag}},
      {"tisauthentication", {Kind::Flag}},
      {"pubkeyauthentication", {Kind::Multi, {"true", "false", "yes", "no", "unbound", "host-bound"}}},
      {"dsaauthentication", {Kind::Multi, {"true", "false", "yes", "no", "unbound", "host-bound"}}},
      {"hostbasedauthentication", {Kind::Flag}},
      {"identityfile", {Kind::String}},
      {"identityfile2", {Kind::String}},
      {"identitiesonly", {Kind::Flag}},
      {"certificatefile", {Kind::String}},
      {"addkeystoagent", {Kind::AddKeysToAgent}},
      {"identityagent", {Kind::IdentityAgent}},
      {"hostname", {Kind::String}},
      {"hostkeyalias", {Kind::String}},
      {"proxycommand", {Kind::Command}},
      {"port", {Kind::Port}},
      {"ciphers", {Kind::Ciphers}},
      {"macs", {Kind::Macs}},
      {"remoteforward", {Kind::RemoteForward}},
      {"localforward", {Kind::LocalForward}},
      {"permitremoteopen", {Kind::PermitRemoteOpen}},
      {"user", {Kind::String}},
      {"host", {Kind::Reader}},
      {"match", {Kind::Reader}},
      {"escapechar", {Kind::EscapeChar}},
      {"globalknownhostsfile", {Kind::WordList}},
      {"userknownhostsfile", {Kind::WordList}},
      {"connectionattempts", {Kind::Int}},
      {"batchmode", {Kind::Flag}},
      {"checkhostip", {Kind::Flag}},
      {"stricthostkeychecking", {Kind::Multi, {"true", "false", "yes", "no", "ask", "off", "accept-new"}}},
      {"compression", {Kind::Multi, {"yes", "no"}}},
      {"tcpkeepalive", {Kind::Flag}},
      {"keepalive", {Kind::Flag}},
      {"numberofpasswordprompts", {Kind::Int}},
      {"syslogfacility", {Kind::LogFacility}},
      {"loglevel", {Kind::LogLevel}},
      {"logverbose", {Kind::WordList}},
      {"dynamicforward", {Kind::DynamicForward}},
      {"preferredauthentications", {Kind::String}},
      {"hostkeyalgorithms", {Kind::KeyAlgorithms}},
      {"casignaturealgorithms", {Kind::KeyAlgorithms}},
      {"bindaddress", {Kind::String}},
      {"bindinterface", {Kind::String}},
      {"clearallforwardings", {Kind::Flag}},
      {"enablesshkeysign", {Kind::Flag}},
      {"verifyhostkeydns", {Kind::Multi, kYesNoAsk}},
      {"nohostauthenticationforlocalhost", {Kind::Flag}},
      {"rekeylimit", {Kind::RekeyLimit}},
      {"connecttimeout", {Kind::Time}},
      {"addressfamily", {Kind::Multi, {"inet", "inet6", "any"}}},
      {"serveraliveinterval", {Kind::Time}},
      {"serveralivecountmax", {Kind::Int}},
      {"sendenv", {Kind::SendEnv}},
      {"setenv", {Kind::SetEnv}},
      {"controlpath", {Kind::String}},
      {"controlmaster", {Kind::Multi, {"true", "yes", "false", "no", "auto", "ask", "autoask"}}},
      {"controlpersist", {Kind::ControlPersist}},
      {"hashknownhosts", {Kind::Flag}},
      {"include", {Kind::Reader}},
      {"tunnel", {Kind::Multi, {"ethernet", "point-to-point", "true", "yes", "false", "no"}}},
      {"tunneldevice", {Kind::TunnelDevice}},
      {"localcommand", {Kind::Command}},
      {"permitlocalcommand", {Kind::Flag}},
      {"remotecommand", {Kind::Command}},
      {"visualhostkey", {Kind::Flag}},
      {"kexalgorithms", {Kind::Kex}},
      {"ipqos", {Kind::IPQoS}},
      {"requesttty", {Kind::Multi, {"true", "yes", "false", "no", "force", "auto"}}},
      {"sessiontype", {Kind::Multi, {"none", "subsystem", "default"}}},
      {"stdinnull", {Kind::Flag}},
      {"forkafterauthentication", {Kind::Flag}},
      {"proxyusefdpass", {Kind::Flag}},
      {"canonicaldomains", {Kind::CanonicalDomains}},
      {"canonicalizefallbacklocal", {Kind::Flag}},
      {"canonicalizehostname", {Kind::Multi, {"true", "false", "yes", "no", "always"}}},
      {"canonicalizemaxdots", {Kind::Int}},
      {"canonicalizepermittedcnames", {Kind::PermittedCNAMEs}},
      {"streamlocalbindmask", {Kind::StreamLocalBindMask}},
      {"streamlocalbindunlink", {Kind::Flag}},
      {"revokedhostkeys", {Kind::String}},
      {"fingerprinthash", {Kind::FingerprintHash}},
      {"updatehostkeys", {Kind::Multi, kYesNoAsk}},
      {"hostbasedacceptedalgorithms", {Kind::KeyAlgorithms}},
      {"hostbasedkeytypes", {Kind::KeyAlgorithms}},
      {"pubkeyacceptedalgorithms", {Kind::KeyAlgorithms}},
      {"pubkeyacceptedkeytypes", {Kind::KeyAlgorithms}},
      {"ignoreunknown", {Kind::String}},
      {"proxyjump", {Kind::Reader}},
      {"securitykeyprovider", {Kind::String}},
      {"knownhostscommand", {Kind::Command}},
      {"requiredrsasize", {Kind::Int}},
      {"enableescapecommandline", {Kind::Flag}},
  };
  return table;
}

// Compares ASCII keywords without regard to case. The sizes are compared first because this form
// of std::equal reads as many characters from b as a has, and would run past a shorter b.
bool equalFold(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           // tolower is undefined for negative values other than EOF, and a plain char above 127
           // can be negative, hence the casts.
           return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
         });
}

// An empty word matches nothing, as no list here holds an empty entry. The log level and facility
// checks rely on that to refuse a missing value.
bool oneOf(std::string_view word, const Words& words) {
  return std::any_of(words.begin(), words.end(), [&](std::string_view w) { return equalFold(word, w); });
}

// strtonum(3): a whole decimal number (leading blanks and a sign allowed)
// within [lo, hi].
bool wholeNumber(const std::string& s, long long lo, long long hi, long long* out = nullptr) {
  if (s.empty()) return false;
  char* end = nullptr;
  // strtoll sets errno on overflow but does not clear it on success, so an old ERANGE would make a
  // good number look bad.
  errno = 0;
  long long n = std::strtoll(s.c_str(), &end, 10);
  // Refuses, in order, text with no digits, text after the number ("22x"), overflow, and values
  // outside the range. Both bounds are inclusive.
  if (end == s.c_str() || *end != '\0' || errno != 0 || n < lo || n > hi) return false;
  // Written on success alone; on failure the caller's variable keeps its value. Callers that want
  // just a yes or no leave out as null.
  if (out != nullptr) *out = n;
  return true;
}

// A port as ssh reads one: a number up to 65535 or a TCP service name; 0
// and below are refused by the callers that need a port.
long long port(const std::string& s) {
  long long n = 0;
  // Zero is returned as a valid number here, so that a remote listen port of 0 can be told apart
  // from a failure, which is -1. A number out of range, such as 70000, goes on to the service
  // lookup like any other word.
  if (wholeNumber(s, 0, 65535, &n)) return n;
  servent result{};
  servent* found = nullptr;
  char buf[1024];
  // The reentrant lookup puts its strings in buf instead of shared static storage. It can return 0
  // with nothing found, so found has to be tested as well as the return code.
  if (::getservbyname_r(s.c_str(), "tcp", &result, buf, sizeof buf, &found) == 0 && found != nullptr) {
    // s_port is held in network byte order; without ntohs, ssh would come out as 5632 on a
    // little-endian machine instead of 22.
    return ntohs(static_cast<std::uint16_t>(found->s_port));
  }
  return -1;
}

// ssh's time format: a sequence of numbers, each with an optional unit (s,
// m, h, d, w in either case), adding up to at most INT_MAX seconds.
bool timeValue(const std::string& s) {
  if (s.empty()) return false;
  const char* p = s.c_str();
  // Wider than int, so that adding a part cannot overflow before the total is compared with
  // INT_MAX. For "1h30m" the passes add 3600 and then 1800, giving 5400.
  long long total = 0;
  while (*p != '\0') {
    char* end = nullptr;
    errno = 0;
    long secs = std::strtol(p, &end, 10);
    // The end == p test refuses a unit with no number before it, as in "m" or "5mm", and it also
    // guarantees that each pass moves forward.
    if (end == p || errno == ERANGE || secs < 0) return false;
    long long mult = 1;
    switch (*end) {
      // A last number without a unit counts as seconds. end stays on the terminator, which stops
      // the loop.
      case '\0': break;
      case 's':
      case 'S': ++end; break;
      case 'm':
      case 'M': mult = 60, ++end; break;
      case 'h':
      case 'H': mult = 3600, ++end; break;
      case 'd':
      case 'D': mult = 86400, ++end; break;
      case 'w':
      case 'W': mult = 604800, ++end; break;
      default: return false;
    }
    // Dividing the limit avoids overflow in the product below. For weeks INT_MAX / 604800 is 3550,
    // so 3550w passes here and 3551w is refused.
    if (secs > INT_MAX / mult) return false;
    total += secs * mult;
    // Each part can fit while the sum does not: 3550w is 2147040000 seconds, and 6d more (518400)
    // goes past 2147483647.
    if (total > INT_MAX) return false;
    p = end;
  }
  return true;
}

// A comma-separated algorithm list as ssh checks it: after an optional "+"
// or "^" every name must be one this ssh offers ("-" lists are not
// checked); an empty item ends the list.
bool algorithmList(const std::string& value, const Words& known, bool wildcards) {
  if (value.starts_with('-')) return true;
  std::string_view list = value;
  // One prefix character is dropped, and it applies to the whole list, not to single names.
  if (list.starts_with('+') || list.starts_with('^')) list.remove_prefix(1);
  while (true) {
    // With no comma left, find gives npos and substr takes the rest of the list as the last name.
    std::size_t comma = list.find(',');
    std::string_view name = list.substr(0, comma);
    // Also reached by a trailing comma, and by a value that is nothing but "+" or "^"; all of them
    // pass.
    if (name.empty()) return true;
    bool ok = false;
    // Without wildcards set, a "*" is an ordinary character and the name fails the exact
    // comparison below.
    if (wildcards && name.find_first_of("*?") != std::string_view::npos) {
      // A pattern must match at least one known name.
      for (std::string_view k : known) {
        std::string_view p = name;
        // Matches a glob without recursion. si and pi are the positions in the known name and the
        // pattern, star is the place of the last "*" seen, and mark is where the text after that
        // "*" is currently tried.
        std::size_t si = 0, pi = 0, star = std::string_view::npos, mark = 0;
        while (si < k.size()) {
          if (pi < p.size() && (p[pi] == '?' || p[pi] == k[si])) {
            ++si, ++pi;
          } else if (pi < p.size() && p[pi] == '*') {
            // The "*" first stands for nothing; the branch below widens it one character at a time
            // when the rest does not fit.
            star = pi++, mark = si;
          } else if (star != std::string_view::npos) {
            // Goes back to just after the last "*" and lets it take one more character. With
            // "*256" on "rsa-sha2-256", the 2 of "sha2" matches but the next "-" is not 5, so the
            // search resumes one place further and then finds the final 256.
            pi = star + 1, si = ++mark;
          } else {
            break;
          }
        }
        while (si == k.size() && pi < p.size() && p[pi] == '*') ++pi;
        // Both sides must be used up, so the pattern covers the whole name: "rsa-sha2-?" does not
        // match "rsa-sha2-256". Trailing stars were skipped just above, so "ssh-rsa*" matches
        // "ssh-rsa".
        if (si == k.size() && pi == p.size()) {
          ok = true;
          break;
        }
      }
    } else {
      // Exact and case-sensitive, unlike the option words that go through oneOf.
      ok = std::find(known.begin(), known.end(), name) != known.end();
    }
    if (!ok) return false;
    if (comma == std::string_view::npos) return true;
    list.remove_prefix(comma + 1);
  }
}

// These lists are what makes an algorithm known: a name missing here gets its line refused, so
// they have to follow the ssh they stand for.
const Words kCiphers = {"3des-cbc",
                        "aes128-cbc",
                        "aes192-cbc",
                        "aes256-cbc",
                        "aes128-ctr",
                        "aes192-ctr",
                        "aes256-ctr",
                        "aes128-gcm@openssh.com",
                        "aes256-gcm@openssh.com",
                        "chacha20-poly1305@openssh.com"};
const Words kMacs = {"hmac-sha1",
                     "hmac-sha1-96",
                     "hmac-sha2-256",
                     "hmac-sha2-512",
                     "hmac-md5",
                     "hmac-md5-96",
                     "umac-64@openssh.com",
                     "umac-128@openssh.com",
                     "hmac-sha1-etm@openssh.com",
                     "hmac-sha1-96-etm@openssh.com",
                     "hmac-sha2-256-etm@openssh.com",
                     "hmac-sha2-512-etm@openssh.com",
                     "hmac-md5-etm@openssh.com",
                     "hmac-md5-96-etm@openssh.com",
                     "umac-64-etm@openssh.com",
                     "umac-128-etm@openssh.com"};
const Words kKex = {"diffie-hellman-group1-sha1",
                    "diffie-hellman-group14-sha1",
                    "diffie-hellman-group14-sha256",
                    "diffie-hellman-group16-sha512",
                    "diffie-hellman-group18-sha512",
                    "diffie-hellman-group-exchange-sha1",
                    "diffie-hellman-group-exchange-sha256",
                    "ecdh-sha2-nistp256",
                    "ecdh-sha2-nistp384",
                    "ecdh-sha2-nistp521",
                    "curve25519-sha256",
                    "curve25519-sha256@libssh.org",
                    "sntrup761x25519-sha512",
                    "sntrup761x25519-sha512@openssh.com"};
const Words kKeyAlgorithms = {"ssh-ed25519",
                              "ssh-ed25519-cert-v01@openssh.com",
                              "sk-ssh-ed25519@openssh.com",
                              "sk-ssh-ed25519-cert-v01@openssh.com",
                              "ecdsa-sha2-nistp256",
                              "ecdsa-sha2-nistp256-cert-v01@openssh.com",
                              "ecdsa-sha2-nistp384",
                              "ecdsa-sha2-nistp384-cert-v01@openssh.com",
                              "ecdsa-sha2-nistp521",
                              "ecdsa-sha2-nistp521-cert-v01@openssh.com",
                              "sk-ecdsa-sha2-nistp256@openssh.com",
                              "sk-ecdsa-sha2-nistp256-cert-v01@openssh.com",
                              "webauthn-sk-ecdsa-sha2-nistp256@openssh.com",
                              "ssh-dss",
                              "ssh-dss-cert-v01@openssh.com",
                              "ssh-rsa",
                              "ssh-rsa-cert-v01@openssh.com",
                              "rsa-sha2-256",
                              "rsa-sha2-256-cert-v01@openssh.com",
                              "rsa-sha2-512",
                              "rsa-sha2-512-cert-v01@openssh.com"};

// Accepts a class name in either case or a number from 0 to 255.
bool ipqos(const std::string& s) {
  static const Words names = {"none", "af11", "af12", "af13", "af21", "af22",     "af23",       "af31",       "af32",
                              "af33", "af41", "af42", "af43", "cs0",  "cs1",      "cs2",        "cs3",        "cs4",
                              "cs5",  "cs6",  "cs7",  "ef",   "le",   "lowdelay", "throughput", "reliability"};
  if (oneOf(s, names)) return true;
  if (s.empty()) return false;
  char* end = nullptr;
  // Base 0 lets the prefix choose the base: "0x10" is 16, "010" is 8 and "10" is 10. Overflow
  // needs no errno test because strtol then returns an extreme value that the range check refuses.
  long v = std::strtol(s.c_str(), &end, 0);
  return *end == '\0' && v >= 0 && v <= 255;
}

// A tunnel device: "any" or a number, optionally ":" and the remote one.
bool tunnelDevice(const std::string& s) {
  // Tests one side of the pair. An empty side is refused, since wholeNumber does not take empty
  // text, so "5:" fails.
  auto one = [](const std::string& t) { return equalFold(t, "any") || wholeNumber(t, 0, 0x7fffffff - 2); };
  std::size_t colon = s.find(':');
  if (colon == std::string::npos) return one(s);
  // Split at the first colon, so "1:2:3" leaves "2:3" on the right, which is not a number.
  return one(s.substr(0, colon)) && one(s.substr(colon + 1));
}

// A forwarding's listen side: [address:]port, or a socket path.
bool listenSpec(const std::string& s, bool remote) {
  // Any slash makes the word a socket path, and nothing more is checked about it.
  if (s.find('/') != std::string::npos) return true;
  std::string p = s;
  // The last colon separates the port, so "[::1]:8080" gives 8080. A word that is wholly
  // bracketed, such as "[::1]", has no port after it; it stays whole and then fails as a port.
  // Testing colon first also keeps back() away from an empty string.
  if (std::size_t colon = s.rfind(':'); colon != std::string::npos && !(s.starts_with('[') && s.back() == ']')) {
    p = s.substr(colon + 1);
  }
  const long long n = port(p);
  // A remote listener may ask for port 0, which lets the server choose one; a local one needs a
  // real port. A failed lookup is -1 and fails both tests.
  return remote ? n >= 0 : n > 0;
}

// A forwarding's target: host:port ([address]:port) or a socket path.
bool targetSpec(const std::string& s) {
  // A slash alone is not enough here: with a colon present the word is read as host:port.
  if (s.find('/') != std::string::npos && s.find(':') == std::string::npos) return true;
  std::size_t colon = s.rfind(':');
  // A colon in first place means that the host is empty.
  if (colon == std::string::npos || colon == 0) return false;
  return port(s.substr(colon + 1)) > 0;
}

// Letters, digits and underscores, not starting with a digit: "SSH_AUTH_SOCK" passes, "1A" and
// "A-B" do not. The empty test must come first, as front() needs a character.
bool validEnvName(std::string_view name) {
  if (name.empty() || std::isdigit(static_cast<unsigned char>(name.front()))) return false;
  return std::all_of(name.begin(), name.end(),
                     [](char c) { return std::isalnum(static_cast<unsigned char>(c)) || c == '_'; });
}

// An agent socket path: ${NAME} expansions must be closed and "$NAME" must
// name a variable.
bool agentPath(const std::string& s) {
  // Visits each "${" in turn, going on two characters after the last one found.
  for (std::size_t i = s.find("${"); i != std::string::npos; i = s.find("${", i + 2)) {
    std::size_t close = s.find('}', i + 2);
    // For "${HOME}/agent", i is 0 and close is 6, so the name is the 4 characters from position 2,
    // "HOME". An empty "${}" fails in validEnvName.
    if (close == std::string::npos || !validEnvName(std::string_view(s).substr(i + 2, close - i - 2))) return false;
  }
  // In the form without braces, all the text after "$" has to be the name, so "$HOME/agent" is
  // refused because of its slash. Words without a "$" pass as plain paths.
  if (s.size() > 1 && s[0] == '$' && s[1] != '{') return validEnvName(std::string_view(s).substr(1));
  return true;
}

// A domain of CanonicalDomains as ssh checks one.
bool validDomain(const std::string& s) {
  // Empty is tested before front(), which needs at least one character.
  if (s.empty() || s.size() > 255 || s.front() == '.') return false;
  return std::all_of(s.begin(), s.end(), [](char c) {
    const unsigned char u = static_cast<unsigned char>(c);
    return std::isalnum(u) || c == '-' || c == '.' || c == '_';
  });
}

// Scaled number of RekeyLimit: digits with an optional K, M or G.
bool scaledNumber(const std::string& s, long long& out) {
  char* end = nullptr;
  errno = 0;
  // Read as floating point, so a fraction may stand before the unit: "1.5K" becomes 1.5 * 1024 =
  // 1536.
  long double v = std::strtold(s.c_str(), &end);
  if (end == s.c_str() || errno != 0 || v < 0) return false;
  long double mult = 1;
  // Whatever follows the number must be nothing or a single unit letter in either case; B counts
  // as 1 and T is taken too. "10MB" leaves two characters and is refused.
  std::string unit(end);
  if (unit.size() == 1) {
    switch (std::toupper(static_cast<unsigned char>(unit[0]))) {
      case 'B': break;
      case 'K': mult = 1024.0L; break;
      case 'M': mult = 1024.0L * 1024; break;
      case 'G': mult = 1024.0L * 1024 * 1024; break;
      case 'T': mult = 1024.0L * 1024 * 1024 * 1024; break;
      default: return false;
    }
  } else if (!unit.empty()) {
    return false;
  }
  out = static_cast<long long>(v * mult);
  return true;
}

// Why ssh refuses the value of an option that takes one word, `first`
// (empty: it does not).
std::string checkOneWord(const Option& opt, const std::string& name, const std::string& first) {
  // Start of most messages below, using the spelling from the line, as in "Port abc is not a
  // port". An empty first stands for a missing value.
  const std::string value = name + " " + first;
  switch (opt.kind) {
    case Kind::Flag:
      if (first.empty()) return name + " has no value";
      if (!oneOf(first, kFlag)) return value + " is not yes or no";
      return {};
    case Kind::Multi:
      if (first.empty()) return name + " has no value";
      if (!oneOf(first, opt.values)) {
        std::string list;
        // Lists the allowed words in table order for the message, for example "yes, no" for
        // compression.
        for (std::string_view w : opt.values) list += (list.empty() ? "" : ", ") + std::string(w);
        return value + " is not one of (" + list + ")";
      }
      return {};
    case Kind::ForwardAgent:
      if (first.empty()) return name + " has no value";
      // The yes and no words are tried first, but agentPath takes any word without a "$", so in
      // practice a refusal here comes from a malformed variable.
      if (!oneOf(first, kFlag) && !agentPath(first)) return value + " is not yes, no or a socket path";
      return {};
    case Kind::IdentityAgent:
      if (first.empty()) return name + " has no value";
      if (!agentPath(first)) return value + " is not a socket path ssh can expand";
      return {};
    case Kind::Time:
      if (first.empty()) return name + " has no value";
      // "none" is compared exactly, while the unit letters inside a time may be in either case.
      if (first != "none" && !timeValue(first)) return value + " is not a time (such as 30, 90s or 5m)";
      return {};
    case Kind::Int:
      // No separate test for a missing value: wholeNumber refuses empty text.
      if (!wholeNumber(first, 0, INT_MAX)) return value + " is not a whole number";
      return {};
    case Kind::String:
      if (first.empty()) return name + " has no value";
      return {};
    case Kind::Port:
      if (first.empty()) return name + " has no value";
      // port gives 0 for "0" and -1 for an unknown name; neither can be connected to.
      if (port(first) <= 0) return value + " is not a port";
      return {};
    case Kind::Ciphers:
    case Kind::Macs:
    case Kind::Kex:
    case Kind::KeyAlgorithms: {
      if (first.empty()) return name + " has no value";
      // The list to check against follows from the kind, and KeyAlgorithms is the one that allows
      // patterns.
      const bool ok = opt.kind == Kind::Ciphers ? algorithmList(first, kCiphers, false)
                      : opt.kind == Kind::Macs  ? algorithmList(first, kMacs, false)
                      : opt.kind == Kind::Kex   ? algorithmList(first, kKex, false)
                                                : algorithmList(first, kKeyAlgorithms, true);
      if (!ok) return value + " names an algorithm ssh does not know";
      return {};
    }
    case Kind::LogLevel:
      if (!oneOf(first, {"quiet", "fatal", "error", "info", "verbose", "debug", "debug1", "debug2", "debug3"})) {
        return value + " is not a log level";
      }
      return {};
    case Kind::LogFacility:
      if (!oneOf(first, {"daemon", "user", "auth", "authpriv", "local0", "local1", "local2", "local3", "local4",
                         "local5", "local6", "local7"})) {
        return value + " is not a syslog facility";
      }
      return {};
    case Kind::DynamicForward:
      if (first.empty()) return name + " has no value";
      // Passing false asks for a local listener, so port 0 is refused.
      if (!listenSpec(first, false)) return value + " is not a forwarding ssh reads";
      return {};
    case Kind::EscapeChar:
      if (first.empty()) return name + " has no value";
      // The two-character form is "^" and a character from 64 to 127, such as "^[" with 91. The
      // casts keep bytes above 127 from comparing as negative numbers.
      if (!(first == "none" || first.size() == 1 ||
            (first.size() == 2 && first[0] == '^' && static_cast<unsigned char>(first[1]) >= 64 &&
             static_cast<unsigned char>(first[1]) < 128))) {
        return value + " is not one character, ^X or none";
      }
      return {};
    case Kind::ControlPersist:
      if (first.empty()) return name + " has no value";
      // The four words are compared exactly, so "Yes" goes on to timeValue and is refused.
      if (first != "yes" && first != "no" && first != "true" && first != "false" && !timeValue(first)) {
        return value + " is not yes, no or a time";
      }
      return {};
    case Kind::TunnelDevice:
      if (first.empty()) return name + " has no value";
      if (!tunnelDevice(first)) return value + " is not a tunnel device";
      return {};
    case Kind::StreamLocalBindMask: {
      if (first.empty()) return name + " has no value";
      char* end = nullptr;
      // Read in base 8, so "0177" is 127. The largest mask accepted is 0777, which is 511.
      long v = std::strtol(first.c_str(), &end, 8);
      if (end == first.c_str() || v < 0 || v > 0777) return value + " is not an octal mask";
      return {};
    }
    case Kind::FingerprintHash:
      if (first.empty()) return name + " has no value";
      if (!oneOf(first, {"md5", "sha1", "sha256", "sha384", "sha512"})) return value + " is not a hash";
      return {};
    default: return {};
  }
}

// Why ssh refuses the value of an option that takes any number of words
// (empty: it does not).
std::string checkWordList(Kind kind, const std::string& name, const std::vector<std::string>& args) {
  switch (kind) {
    case Kind::WordList:
      // The loop does not run for an empty argument list, so a line without words passes here.
      for (const std::string& a : args) {
        if (a.empty()) return name + " has an empty value";
        if (equalFold(a, "none") && args.size() > 1) return name + " none must stand alone";
      }
      return {};
    case Kind::PermitRemoteOpen:
      if (args.empty()) return name + " has no value";
      for (const std::string& a : args) {
        // "none" and "any" replace the whole list, so they cannot be mixed with host:port entries.
        if ((equalFold(a, "none") || equalFold(a, "any")) && args.size() > 1) return name + " " + a + " must stand alone";
        if (equalFold(a, "none") || equalFold(a, "any")) continue;
        // The last colon is taken, so an address with colons of its own, as in "[::1]:22", still
        // splits before the port.
        std::size_t colon = a.rfind(':');
        if (colon == std::string::npos || colon == 0) return name + " " + a + " is not host:port";
        const std::string p = a.substr(colon + 1);
        // "*" stands for every port and has to be let through before port(), which would look it
        // up as a service name.
        if (p != "*" && port(p) <= 0) return name + " " + a + " is not host:port";
      }
      return {};
    case Kind::SendEnv:
      for (const std::string& a : args) {
        // Assignments belong to SetEnv; here each word is just a name or a pattern for names, so
        // "=" is refused.
        if (a.empty() || a.find('=') != std::string::npos) return name + " " + a + " is not a variable name";
      }
      return {};
    case Kind::SetEnv:
      for (const std::string& a : args) {
        if (a.find('=') == std::string::npos) return name + " " + a + " is not NAME=value";
      }
      return {};
    case Kind::CanonicalDomains:
      for (const std::string& a : args) {
        if (a.empty()) return name + " has an empty value";
        if (equalFold(a, "none") && args.size() > 1) return name + " none must stand alone";
        // "none" is excused from the domain test because the line above has already made sure it
        // is alone.
        if (!equalFold(a, "none") && !validDomain(a)) return name + " " + a + " is not a domain";
      }
      return {};
    case Kind::PermittedCNAMEs:
      for (const std::string& a : args) {
        if (equalFold(a, "none")) {
          if (args.size() > 1) return name + " none must stand alone";
          continue;
        }
        if (a == "*") continue;
        // Something must follow the first colon: "*.a.example:" is refused,
        // "*.a.example:*.b.example" passes.
        std::size_t colon = a.find(':');
        if (colon == std::string::npos || colon + 1 == a.size()) return name + " " + a + " is not from:to";
      }
      return {};
    default: return {};
  }
}

// Why ssh refuses the value of an option that takes up to two words (empty:
// it does not).
std::string checkTwoWords(Kind kind, const std::string& name, const std::vector<std::string>& args) {
  // front() on an empty vector is undefined, so a missing first word becomes an empty string,
  // which each case below refuses.
  const std::string first = args.empty() ? std::string() : args.front();
  const std::string value = name + " " + first;
  switch (kind) {
    case Kind::LocalForward:
      // The size test comes first because args[1] is read right after it and again on the next
      // line.
      if (args.size() < 2 || args[1].empty()) return name + " has no target";
      if (!listenSpec(first, false) || !targetSpec(args[1])) return value + " is not a forwarding ssh reads";
      return {};
    case Kind::RemoteForward:
      if (first.empty()) return name + " has no value";
      // The target is optional: without one, ssh serves the remote port as a SOCKS proxy. Passing
      // true lets port 0 through.
      if (!listenSpec(first, true) || (args.size() > 1 && !args[1].empty() && !targetSpec(args[1]))) {
        return value + " is not a forwarding ssh reads";
      }
      return {};
    case Kind::IPQoS:
      // With one word it covers all sessions; a second, if given, must be a class too.
      if (!ipqos(first) || (args.size() > 1 && !ipqos(args[1]))) return value + " is not a QoS class";
      return {};
    case Kind::RekeyLimit: {
      if (first.empty()) return name + " has no value";
      long long n = 0;
      // Zero passes, but other amounts below 16 do not: "8" is refused, "16" and "1K" (1024) pass.
      if (first != "default" && (!scaledNumber(first, n) || (n != 0 && n < 16))) {
        return value + " is not a data amount ssh accepts";
      }
      // The optional second word is the time limit, so "512M 1h" passes.
      if (args.size() > 1 && args[1] != "none" && !timeValue(args[1])) return name + " " + args[1] + " is not a time";
      return {};
    }
    case Kind::AddKeysToAgent: {
      // Three forms pass: one of these words alone, "confirm" with a time, or a time alone. "yes
      // 5m" and a missing value both end in the last branch and are refused.
      const bool known = oneOf(first, {"true", "false", "yes", "no", "ask", "confirm"});
      if (known && equalFold(first, "confirm") && args.size() > 1) {
        if (!timeValue(args[1])) return name + " confirm " + args[1] + " is not a time";
      } else if (!known && args.size() == 1) {
        if (!timeValue(first)) return value + " is not yes, no, ask, confirm or a time";
      } else if (!known || args.size() > 1) {
        return value + " is not yes, no, ask, confirm or a time";
      }
      return {};
    }
    default: return {};
  }
}

// How many words of its line an option's value takes: one, up to two, or
// all of them.
enum class Shape { OneWord, TwoWords, List };

// Must agree with the check functions: a kind listed under the wrong shape reaches a function with
// no case for it and has its value accepted unchecked.
Shape shapeOf(Kind kind) {
  switch (kind) {
    case Kind::WordList:
    case Kind::PermitRemoteOpen:
    case Kind::SendEnv:
    case Kind::SetEnv:
    case Kind::CanonicalDomains:
    case Kind::PermittedCNAMEs: return Shape::List;
    case Kind::LocalForward:
    case Kind::RemoteForward:
    case Kind::IPQoS:
    case Kind::RekeyLimit:
    case Kind::AddKeysToAgent: return Shape::TwoWords;
    default: return Shape::OneWord;
  }
}

}  // namespace

// Uses the same table as checkSSHOption, so it is false exactly for the keywords that get the
// Unknown verdict there. Host, Match and the ignored keywords count as options.
bool isSSHOption(std::string_view keyword) { return options().count(keyword) != 0; }

// keyword is the lower-case form for the lookup, while written is the spelling on the line and is
// used just for messages. args holds the words after the keyword and may be empty.
SSHLineCheck checkSSHOption(std::string_view keyword, std::string_view written, const std::vector<std::string>& args) {
  using V = SSHLineCheck::Verdict;
  const auto& table = options();
  auto it = table.find(keyword);
  if (it == table.end()) return {V::Unknown, std::string(written) + " is not an option ssh knows"};
  const Option& opt = it->second;
  // Must come before the word count: a command such as "ProxyCommand nc %h %p" has several words,
  // which the one-word limit below would refuse.
  if (opt.kind == Kind::Reader || opt.kind == Kind::Consume || opt.kind == Kind::Command) return {};
  const std::string name(written);
  const Shape shape = shapeOf(opt.kind);
  // The number of words the value may use. A list takes all of them, so the test for extra words
  // cannot fire for it.
  const std::size_t words = shape == Shape::List ? args.size() : shape == Shape::TwoWords ? 2 : 1;
  // With no words on the line, the one-word check gets an empty string, which most kinds report as
  // "has no value".
  std::string why = shape == Shape::List       ? checkWordList(opt.kind, name, args)
                    : shape == Shape::TwoWords ? checkTwoWords(opt.kind, name, args)
                                               : checkOneWord(opt, name, args.empty() ? std::string() : args.front());
  // A bad value is reported ahead of extra words, so "Port abc 22" complains about abc.
  if (!why.empty()) return {V::Refused, std::move(why)};
  if (args.size() > words) {
    std::string extra;
    // "Port 22 23" has a good value but two words against a limit of one, and is refused with
    // "Port has words after its value (23)".
    for (std::size_t i = words; i < args.size(); ++i) extra += (extra.empty() ? "" : " ") + args[i];
    return {V::Refused, name + " has words after its value (" + extra + ")"};
  }
  return {};
}

}  // namespace importer
