// Outbound proxies for the first hop: SOCKS5 (RFC 1928, user name and
// password per RFC 1929) and HTTP CONNECT.
#pragma once

#include <string>
#include <string_view>

#include "internal/core/context.h"
#include "internal/core/error.h"
#include "internal/core/httpstatus.h"

namespace ssh {

// The largest proxy reply (status line and headers) that is read.
inline constexpr std::size_t kHTTPConnectReplyLimit = 64 * 1024;
// Sent as the User-Agent of a CONNECT request.
inline constexpr const char* kHTTPUserAgent = "Velmora/2.0.0";

// Connects to the SOCKS5 proxy at proxyHost:proxyPort (12 s TCP limit) and
// asks it to connect to targetHost:targetPort. User name and password are
// offered only when `user` is not empty. An IP address goes to the proxy as
// an address, any other host as a name that the proxy resolves. Returns the
// connected socket (owned by the caller).
core::Result<int> DialSOCKS5(const core::Context& ctx, std::string_view proxyHost, int proxyPort,
                             const std::string& user, const std::string& password, std::string_view targetHost,
                             int targetPort);

// The HTTP CONNECT exchange to `target` (an address as from JoinHostPort) over
// the proxy at proxyHost:proxyPort. The reply is read up to the end of its
// headers and never further, so bytes the proxy sends after it (the SSH
// server's identification, possibly in the same segment) stay in the socket
// for the SSH session. Fails with "HTTP CONNECT 代理返回 %d %s" for a status
// other than 200.
core::Result<int> DialHTTPConnect(const core::Context& ctx, std::string_view proxyHost, int proxyPort,
                                  const std::string& user, const std::string& password, const std::string& target);

// The standard reason phrase of an HTTP status code ("" when unknown).
using core::HTTPStatusText;

}  // namespace ssh
