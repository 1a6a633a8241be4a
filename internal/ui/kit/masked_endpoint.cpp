/*
 * Builds the text shown for hosts, endpoints, connection names and jump references with the
 * privacy mask on or off. displayHost decides how much of a host stays readable, and the endpoint
 * functions add port and user on top of it. displayConnectionName takes a free-form name apart:
 * when it spells the connection's own address it is rebuilt in masked form, otherwise
 * redactEndpointLabel judges the label as a whole. Jump references are first looked up among the
 * saved connections, then parsed as addresses.
 */
#include "internal/ui/kit/masked_endpoint.h"

#include <arpa/inet.h>

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <cstring>

#include "internal/core/hostport.h"
#include "internal/core/quickconnect.h"
#include "internal/vault/masking.h"
#include "internal/ui/kit/textfold.h"

namespace workspace {
namespace {

// Each side is handled on its own and loses at most one bracket, so "[::1" becomes "::1" too.
std::string_view stripBrackets(std::string_view s) {
  if (!s.empty() && s.front() == '[') s.remove_prefix(1);
  if (!s.empty() && s.back() == ']') s.remove_suffix(1);
  return s;
}

std::string_view trimAllBrackets(std::string_view s) {
  while (!s.empty() && (s.front() == '[' || s.front() == ']')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == '[' || s.back() == ']')) s.remove_suffix(1);
  return s;
}

}  // namespace

std::string displayHost(std::string_view host, bool mask) {
  std::string h(stripBrackets(trimWS(host)));
  if (!mask || h.empty() || equalFold(h, "localhost")) return h;
  in_addr v4{};
  if (h.find(':') == std::string::npos && ::inet_pton(AF_INET, h.c_str(), &v4) == 1) {
    auto* b = reinterpret_cast<const unsigned char*>(&v4.s_addr);
    if (b[0] == 127 || (b[0] == 0 && b[1] == 0 && b[2] == 0 && b[3] == 0)) return h;
    char out[64];
    std::snprintf(out, sizeof out, "%d.%s.%d", b[0], std::string(kMaskGlyph).c_str(), b[3]);
    return out;
  }
  // inet_pton accepts no zone, so "fe80::1%eth0" is tested as "fe80::1"; without a '%' the whole
  // string is kept.
  std::string noZone = h.substr(0, h.find('%'));
  in6_addr v6{};
  if (::inet_pton(AF_INET6, noZone.c_str(), &v6) == 1) {
    if (h.find('%') == std::string::npos && (IN6_IS_ADDR_LOOPBACK(&v6) || IN6_IS_ADDR_UNSPECIFIED(&v6))) return h;
    return std::string(kMaskGlyph);
  }
  return std::string(kMaskGlyph);
}

std::string displayNetworkEndpoint(std::string_view host, std::int64_t port, bool mask) {
  std::string s = displayHost(host, mask);
  if (port <= 0) return s;
  // An IPv6 host needs brackets, or its last group could not be told from the port: "::1" with
  // 2200 gives "[::1]:2200".
  if (s.find(':') != std::string::npos) return "[" + s + "]:" + std::to_string(port);
  return s + ":" + std::to_string(port);
}

std::string displayConnectionEndpoint(std::string_view host, std::int64_t port, bool mask) {
  std::string s = displayHost(host, mask);
  // Masking that changed nothing means displayHost let the host through, so it is replaced here.
  if (mask && !s.empty() && s == displayHost(host, false)) s = std::string(kMaskGlyph);
  // The mask is off here because `s` is already masked; a second pass would not parse "10.•••.5"
  // as an address and would reduce it to the bare glyph.
  return displayNetworkEndpoint(s, port, false);
}

std::string maskEndpoint(std::string_view user, std::string_view host, std::int64_t port, bool mask) {
  std::string e = displayConnectionEndpoint(host, port == 22 ? 0 : port, mask);
  if (user.empty()) return e;
  return (mask ? std::string(kMaskGlyph) : std::string(user)) + "@" + e;
}

std::string redactEndpointLabel(std::string_view label, std::string_view user, std::string_view host) {
  std::string l = lower(label);
  // A match anywhere in the label counts, ignoring case: user "root" hides all of "root-box".
  if (!user.empty() && l.find(lower(user)) != std::string::npos) return std::string(kMaskGlyph);
  if (!host.empty() && l.find(lower(host)) != std::string::npos) return std::string(kMaskGlyph);
  return vault::RedactDisplay(label, true);
}

std::string displayConnectionName(const core::Connection& conn, bool mask) {
  if (!mask || conn.Host.empty()) return conn.Name;
  std::string_view name = trimWS(conn.Name);
  std::string userPart, rest;
  bool hasAt = false;
  if (auto at = name.find('@'); at != std::string_view::npos) {
    hasAt = true;
    userPart = std::string(name.substr(0, at));
    rest = std::string(name.substr(at + 1));
  } else {
    rest = std::string(name);
  }
  std::int64_t port = 0;
  if (auto hp = core::SplitHostPort(rest)) {
    // A port that does not parse becomes 0, which leaves it out of the result.
    port = core::ParsePort(hp->second, core::PortZero::Allowed).value_or(0);
    rest = std::string(hp->first);
  }
  if (!equalFold(trimAllBrackets(rest), trimAllBrackets(trimWS(conn.Host)))) {
    return redactEndpointLabel(conn.Name, conn.Username, stripBrackets(conn.Host));
  }
  std::string m = displayConnectionEndpoint(rest, port, true);
  if (hasAt && !userPart.empty()) return std::string(kMaskGlyph) + "@" + m;
  return m;
}

std::string displaySessionName(const core::Connection& connCfg, std::string_view title, bool mask) {
  core::Connection c = connCfg;
  c.Name = std::string(title);
  return displayConnectionName(c, mask);
}

std::string displayJumpRef(std::string_view ref, const std::vector<core::Connection>& conns, bool mask) {
  if (!mask) return std::string(ref);
  // The first match wins; ids and hosts must match exactly, names in any case.
  for (const auto& c : conns) {
    if (c.ID == ref || c.Host == ref || equalFold(c.Name, ref)) return maskEndpoint(c.Username, c.Host, c.Port, true);
  }
  auto parsed = core::ParseQuickConnect(ref);
  if (!parsed) return std::string(kMaskGlyph);
  return maskEndpoint(parsed->Username, parsed->Host, parsed->Port, true);
}

std::string hostRouteTooltip(const core::Connection& conn, const std::vector<core::Connection>& conns, bool mask) {
  std::string out = "本机 → ";
  if (conn.JumpChain && !conn.JumpChain->empty()) {
    bool first = true;
    for (const auto& j : *conn.JumpChain) {
      if (!first) out += " → ";
      first = false;
      out += displayJumpRef(j, conns, mask);
    }
    out += " → ";
  }
  return out + ":" + std::to_string(conn.Port);
}

}  // namespace workspace
