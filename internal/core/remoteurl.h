// The rules for addresses of remote services: which hosts are this computer
// (loopback), and which texts are usable base URLs of an HTTP(S) service.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace core {

// True when `host` names this computer: 127.0.0.0/8 in every spelling
// inet_aton reads ("127.1", "0x7f.0.0.1"), ::1 in every spelling ("::0001",
// "0:0:0:0:0:0:0:1"), ::ffff:127.x.x.x, "localhost" and names under
// ".localhost" (any case, one trailing dot allowed). IPv6 brackets and a
// zone ("%lo") are allowed. Anything else, the empty text and the
// unspecified addresses are not loopback.
bool IsLoopbackHost(std::string_view host);

// The pieces of a remote service's base URL.
struct RemoteURL {
  std::string scheme;  // "http" or "https", lower case
  std::string host;    // as written, IPv6 without brackets
  std::string port;    // the digits as written; empty when none was written
  std::string path;    // as written (still percent-encoded); empty or starting with "/"

  // The port number: the written one, else 80 or 443 by scheme.
  int PortNumber() const;
  // Plain http to a host other than this computer.
  bool PlainRemote() const { return scheme == "http" && !IsLoopbackHost(host); }
};

// Reads an absolute http(s) URL of a remote service. Refused (nullopt): any
// white space or control byte; another scheme; no "//" authority; user
// information ("@"); a query or fragment (even a bare "?" or "#"); an empty
// host; a host name with other characters than letters, digits and "-._~"; a
// bracketed host that is no IPv6 address; a port that fails ParsePort (an
// empty port too); a "%" in the path not
// followed by two hex digits. The text is not trimmed.
std::optional<RemoteURL> ParseRemoteURL(std::string_view text);

}  // namespace core
