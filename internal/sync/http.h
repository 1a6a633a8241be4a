// The HTTP layer under the remote providers (S3, WebDAV, the cloud service):
// URLs and their validation, the status error every provider reports and the
// error values it answers for, the one wording of a failed transport, bounded
// reading of bodies and JSON replies, per-object size limits, and the client
// itself (libcurl; one overall time limit per request, redirects never
// followed).
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "internal/core/context.h"
#include "internal/core/error.h"

namespace velsync {

// An absolute URL as the providers use it. `path` is the decoded path; the
// writer escapes it unless `rawPath` (an already escaped path) is set.
struct Url {
  std::string scheme;  // lower case
  std::string host;    // without IPv6 brackets
  std::string port;    // empty when none was written
  std::string path;
  std::string rawPath;

  // host, with brackets for IPv6, and ":port" when a port was written.
  std::string HostPort() const;
  std::string EscapedPath() const;
  std::string String() const;
};

// Every byte for which `keep` is false becomes "%" and two upper-case hex
// digits.
std::string PercentEncode(std::string_view text, bool (*keep)(unsigned char));

// Escapes a URL path: bytes a path cannot carry as they are (space, "%",
// "?", "#", non-ASCII, ...) become "%" and two upper-case hex digits.
std::string EscapeURLPath(std::string_view path);

// The trimmed text read by core::ParseRemoteURL, with its path decoded;
// else "sync: 请输入有效的 HTTP(S) 服务地址".
core::Result<Url> ParseEndpoint(std::string_view text);
// Refuses plain http to anything but a loopback host: the WebDAV and cloud
// providers send passwords and tokens with every request.
core::Status RequireSecureEndpoint(const Url& url);

// The storage prefix without leading and trailing "/" (possibly empty), or
// "sync: 存储目录前缀无效" when a segment is not safe.
core::Result<std::string> ObjectPrefix(std::string_view prefix);
// Not empty, not "." or "..", and none of "/", "\", NUL, CR, LF.
bool SafeSegment(std::string_view segment);
// `base` with `rel` appended to its path behind exactly one "/".
Url AtPath(const Url& base, std::string_view rel);

// Byte limit of one stored object: more for snapshots than for the rest.
inline constexpr std::size_t kSnapshotObjectLimit = 69970604;
inline constexpr std::size_t kObjectLimit = 33554432;
std::size_t ObjectLimit(std::string_view key);

// An HTTP status that the calling operation does not accept. Its error reads
// "sync: <operation> HTTP <status>"; 404 also answers as ErrRemoteNotFound,
// 401 as ErrAuthExpired, 409, 412 and 423 as ErrVersionChanged.
struct HTTPError {
  int StatusCode = 0;
  std::string operation;
};
core::Error MakeHTTPError(int status, std::string_view operation);
// The same text, answering for no error value at all: a status that must
// never be taken for one of them (a WebDAV collection answered 409).
core::Error MakePlainHTTPError(int status, std::string_view operation);
// The HTTPError that `err` is or wraps.
std::optional<HTTPError> AsHTTPError(const core::Error& err);

// The error of a request that could not be sent or whose body could not be
// read: the context's own error once it has ended; "sync: <op>: <deadline>"
// (still a deadline) when the client's time limit expired; otherwise
// "sync: <op> 网络请求失败" without the cause.
core::Error TransportError(const core::Context& ctx, std::string_view operation, const core::Error& failure);
// The failure a client reports when its own time limit expired.
const core::Error& ErrClientTimeout();

struct HttpHeader {
  std::string name;
  std::string value;
};

struct HttpRequest {
  std::string method;
  Url url;
  std::vector<HttpHeader> headers;  // sent in this order; "Host" overrides the URL's
  std::string body;

  // Sets a header, replacing every earlier value of that name.
  void Set(std::string_view name, std::string_view value);
  // The values of a header, in order (names compared without case).
  std::vector<std::string> Values(std::string_view name) const;
};

// A response with its body read to at most its limit plus one byte.
struct HttpResponse {
  int status = 0;
  std::vector<HttpHeader> headers;
  std::string body;
  bool bodyTooLarge = false;             // more than the limit arrived
  std::optional<core::Error> bodyError;  // reading the body failed

  // The first value of a header, or empty.
  std::string Header(std::string_view name) const;
  bool HasHeader(std::string_view name) const;
};

// A provider's HTTP client. Requests may run on several threads at once; they
// share one connection cache. Redirects are never followed: a 3xx comes back
// as the response.
class HttpClient {
 public:
  struct Options {
    // Overall limit per request; zero for none.
    std::chrono::milliseconds timeout{std::chrono::seconds(45)};
    // Where to connect instead of the URL's host, as libcurl's CONNECT_TO
    // entries ("HOST:PORT:CONNECT-HOST:CONNECT-PORT"); empty for none.
    std::vector<std::string> connectTo;
  };
  HttpClient();
  explicit HttpClient(Options opts);
  ~HttpClient();
  HttpClient(const HttpClient&) = delete;
  HttpClient& operator=(const HttpClient&) = delete;

  const Options& options() const { return opts_; }

  // Sends the request and reads the response. The body of a 2xx answer is
  // kept up to `bodyLimit` + 1 bytes, that of any other answer up to 64 KiB
  // + 1; beyond that the transfer stops and `bodyTooLarge` is set. A failure
  // before the response's headers arrived is TransportError(ctx, operation).
  core::Result<HttpResponse> Send(const core::Context& ctx, const HttpRequest& req, std::string_view operation,
                                  std::size_t bodyLimit);

  // Sends the request and hands the body of a 2xx answer to `onData` as it
  // arrives (return false to stop reading). `onHeaders` sees the response
  // without its body first and may return false to stop. The result is the
  // response (without body) or the transport error; a body that ends with a
  // failure is reported in `bodyError`.
  core::Result<HttpResponse> Stream(const core::Context& ctx, const HttpRequest& req, std::string_view operation,
                                    const std::function<bool(const HttpResponse&)>& onHeaders,
                                    const std::function<bool(std::string_view)>& onData);

 private:
  struct Shared;
  Options opts_;
  std::unique_ptr<Shared> shared_;
};

// The provider's client: a copy of `given`'s settings, or a new client with
// the 45-second limit.
std::shared_ptr<HttpClient> RemoteClient(const HttpClient* given);

// The body of `resp` within `limit`: ErrResponseTooLarge beyond it, the
// transport error of `operation` when reading failed.
core::Result<std::string> ReadBody(const core::Context& ctx, HttpResponse& resp, std::string_view operation,
                                   std::size_t limit);
// The body parsed as JSON within `limit`; text that does not parse, or is
// "null", gives ErrInvalidResponse.
core::Result<nlohmann::json> ReadJSONBody(const core::Context& ctx, HttpResponse& resp, std::string_view operation,
                                          std::size_t limit);

}  // namespace velsync
