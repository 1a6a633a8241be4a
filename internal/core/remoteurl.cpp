/*
 * Decides whether a host is this computer, and splits a base URL into checked parts.
 * IsLoopbackHost strips brackets, then sends a host with a colon to the IPv6 test and others to
 * the IPv4 and name tests. ParseRemoteURL looks for forbidden characters first, then checks
 * scheme, authority, port and path escapes, and gives up at the first mismatch. PortNumber and
 * PlainRemote work on the parts it stores.
 */
#include "internal/core/remoteurl.h"

#include <arpa/inet.h>
#include <netinet/in.h>

#include <algorithm>
#include <cctype>

#include "internal/core/hostport.h"

namespace core {

namespace {

bool isHex(char c) { return std::isxdigit(static_cast<unsigned char>(c)) != 0; }

std::string lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

// A name of letters, digits and "-", in labels separated by single dots.
bool plainName(std::string_view s) {
  if (s.empty() || s.front() == '.' || s.back() == '.' || s.find("..") != std::string_view::npos) return false;
  return std::all_of(s.begin(), s.end(), [](char c) {
    return std::isalnum(static_cast<unsigned char>(c)) != 0 || c == '-' || c == '.' || c == '_';
  });
}

bool loopbackV4(const std::string& h) {
  // inet_aton stops at white space and takes the rest for a comment; only
  // the characters of its number forms may appear.
  if (h.empty() ||
      !std::all_of(h.begin(), h.end(), [](char c) { return isHex(c) || c == '.' || c == 'x' || c == 'X'; }))
    return false;
  in_addr a{};
  // inet_aton stores network order; after ntohl the top byte is the first octet. "2130706433" is
  // 0x7f000001, so it counts as 127.0.0.1.
  return ::inet_aton(h.c_str(), &a) != 0 && (ntohl(a.s_addr) >> 24) == 127;
}

bool loopbackV6(std::string h) {
  // inet_pton takes no zone, so it is cut off first; "::1%" with nothing after the sign is
  // refused.
  if (auto zone = h.find('%'); zone != std::string::npos) {
    if (zone + 1 == h.size()) return false;
    h.resize(zone);
  }
  in6_addr a{};
  if (::inet_pton(AF_INET6, h.c_str(), &a) != 1) return false;
  if (IN6_IS_ADDR_LOOPBACK(&a)) return true;
  // A mapped address keeps its IPv4 part in bytes 12 to 15, so byte 12 is the 127 of
  // ::ffff:127.0.0.1.
  return IN6_IS_ADDR_V4MAPPED(&a) && a.s6_addr[12] == 127;
}

bool validIPv6Literal(std::string_view h) {
  std::string_view addr = h.substr(0, h.find('%'));
  if (addr.size() < h.size()) {
    std::string_view zone = h.substr(addr.size() + 1);
    // "fe80::1%25eth0" leaves the zone "eth0". A zone of just "25" becomes empty and is refused.
    if (zone.starts_with("25")) zone.remove_prefix(2);  // "%25" written for "%"
    if (zone.empty() || !std::all_of(zone.begin(), zone.end(), [](char c) {
          return std::isalnum(static_cast<unsigned char>(c)) != 0 || c == '-' || c == '.' || c == '_' || c == '~';
        }))
      return false;
  }
  in6_addr a{};
  return ::inet_pton(AF_INET6, std::string(addr).c_str(), &a) == 1;
}

}  // namespace

bool IsLoopbackHost(std::string_view host) {
  std::string_view h = host;
  if (h.size() >= 2 && h.front() == '[' && h.back() == ']') h = h.substr(1, h.size() - 2);
  if (h.empty()) return false;
  if (h.find(':') != std::string_view::npos) return loopbackV6(std::string(h));
  std::string name = lower(h);
  if (loopbackV4(name)) return true;
  // An empty h has returned earlier, so name has a last character to look at.
  if (name.back() == '.') name.pop_back();  // a fully qualified name
  return name == "localhost" || (name.ends_with(".localhost") && plainName(name));
}

int RemoteURL::PortNumber() const {
  if (port.empty()) return scheme == "https" ? 443 : 80;
  // 0 stands for a port text that ParsePort refuses, which ParseRemoteURL does not let through.
  return int(ParsePort(port).value_or(0));
}

std::optional<RemoteURL> ParseRemoteURL(std::string_view text) {
  if (std::any_of(text.begin(), text.end(), [](char c) {
        const auto u = static_cast<unsigned char>(c);
        return u <= 0x20 || u == 0x7f;
      }))
    return std::nullopt;
  if (text.find_first_of("?#") != std::string_view::npos) return std::nullopt;
  const std::size_t sep = text.find("://");
  if (sep == std::string_view::npos) return std::nullopt;
  RemoteURL u;
  u.scheme = lower(text.substr(0, sep));
  if (u.scheme != "http" && u.scheme != "https") return std::nullopt;
  std::string_view rest = text.substr(sep + 3);
  const std::size_t slash = rest.find('/');
  std::string_view authority = rest.substr(0, slash);
  std::string_view path = slash == std::string_view::npos ? std::string_view() : rest.substr(slash);
  if (authority.find('@') != std::string_view::npos) return std::nullopt;
  std::string_view host, port;
  bool hasPort = false;
  // Brackets are handled first because the colons inside them would otherwise be taken for the one
  // before the port.
  if (authority.starts_with("[")) {
    const std::size_t close = authority.find(']');
    if (close == std::string_view::npos) return std::nullopt;
    host = authority.substr(1, close - 1);
    std::string_view after = authority.substr(close + 1);
    if (!after.empty()) {
      if (after.front() != ':') return std::nullopt;
      port = after.substr(1);
      hasPort = true;
    }
    if (!validIPv6Literal(host)) return std::nullopt;
  } else {
    // An IPv6 address without brackets does not get through here: "::1" has an empty host before
    // its first colon.
    const std::size_t colon = authority.find(':');
    host = authority.substr(0, colon);
    if (colon != std::string_view::npos) {
      port = authority.substr(colon + 1);
      hasPort = true;
    }
    if (host.empty() || !std::all_of(host.begin(), host.end(), [](char c) {
          return std::isalnum(static_cast<unsigned char>(c)) != 0 || c == '-' || c == '.' || c == '_' || c == '~';
        }))
      return std::nullopt;
  }
  if (host.empty()) return std::nullopt;
  // A URL's port is at most five digits.
  if (hasPort && (port.size() > 5 || !ParsePort(port))) return std::nullopt;
  for (std::size_t i = 0; i < path.size(); ++i) {
    if (path[i] != '%') continue;
    // Two more characters must follow: in "/a%4" i is 2 and the size is 4, so the escape is cut
    // short and refused.
    if (i + 2 >= path.size() || !isHex(path[i + 1]) || !isHex(path[i + 2])) return std::nullopt;
  }
  // The views point into text; these copies let the result outlive it.
  u.host = std::string(host);
  u.port = std::string(port);
  u.path = std::string(path);
  return u;
}

}  // namespace core
