/*
 * Builds the URLs, requests, errors and libcurl transfers for sync traffic. A request goes through
 * Send or Stream into one blocking routine, which drives a fresh libcurl handle while two
 * callbacks fill a Transfer with status, headers and body. Transfers of one client share DNS,
 * connection and TLS session caches under a lock per kind of data. An HTTP error status still
 * comes back as a response, and a body that broke off or grew too large is reported when ReadBody
 * takes it. Status errors live in one process-wide table, which is how they are recognised again
 * inside wrappers.
 */
#include "internal/sync/http.h"

#include <arpa/inet.h>
#include <curl/curl.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cctype>
#include <cstring>
#include <map>
#include <mutex>

#include "internal/core/logtext.h"
#include "internal/core/remoteurl.h"
#include "internal/core/secret.h"
#include "internal/core/strings.h"
#include "internal/platform/libcurl.h"
#include "internal/sync/provider.h"

namespace velsync {

namespace {

bool equalFold(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    // The casts matter: std::tolower is undefined for negative values, which a plain char of 0x80
    // or above may be.
    if (std::tolower(static_cast<unsigned char>(a[i])) != std::tolower(static_cast<unsigned char>(b[i]))) return false;
  }
  return true;
}

int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Strict decoding: a cut-off or non-hex escape fails the whole text, and '+' stays a plus. "%41"
// gives "A".
std::optional<std::string> percentDecode(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (s[i] != '%') {
      out.push_back(s[i]);
      continue;
    }
    // Both digits must exist: in "a%4" the '%' is at index 1 and 1 + 2 reaches the size of 3, so
    // it fails.
    if (i + 2 >= s.size()) return std::nullopt;
    int hi = hexValue(s[i + 1]), lo = hexValue(s[i + 2]);
    if (hi < 0 || lo < 0) return std::nullopt;
    out.push_back(static_cast<char>(hi * 16 + lo));
    i += 2;
  }
  return out;
}

const core::Error& errBadEndpoint() {
  static const core::Error e("sync: 请输入有效的 HTTP(S) 服务地址");
  return e;
}

}  // namespace

// ---- URLs ----

std::string PercentEncode(std::string_view text, bool (*keep)(unsigned char)) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(text.size());
  // Iterating as unsigned char keeps `c >> 4` within 0 to 15 for high bytes too. A two-byte UTF-8
  // letter C3 A9 comes out as "%C3%A9".
  for (unsigned char c : text) {
    if (keep(c)) {
      out.push_back(static_cast<char>(c));
    } else {
      out.push_back('%');
      out.push_back(kHex[c >> 4]);
      out.push_back(kHex[c & 15]);
    }
  }
  return out;
}

// Expects a decoded path: '%' is not in the kept set, so text already escaped would be escaped
// twice ("%20" to "%2520"). Slashes are kept, so the segments stay apart, while '?' and '#' are
// escaped and cannot end the path.
std::string EscapeURLPath(std::string_view path) {
  return PercentEncode(path, [](unsigned char c) {
    return std::isalnum(c) != 0 ||
           std::string_view("-_.~$&+,/:;=@").find(static_cast<char>(c)) != std::string_view::npos;
  });
}

// A colon in the host marks an IPv6 address, which needs brackets to keep its colons apart from
// the port: "::1" with port 9000 gives "[::1]:9000".
std::string Url::HostPort() const {
  std::string out = host.find(':') != std::string::npos ? "[" + host + "]" : host;
  if (!port.empty()) out += ":" + port;
  return out;
}

// A set `rawPath` is used exactly as it stands; only without one is the decoded path escaped.
std::string Url::EscapedPath() const { return rawPath.empty() ? EscapeURLPath(path) : rawPath; }

std::string Url::String() const { return scheme + "://" + HostPort() + EscapedPath(); }

// The path is stored decoded and `rawPath` stays empty, so a "%20" in the input is held as a space
// and escaped again when the URL is written. A bad URL and a bad escape give the same error.
core::Result<Url> ParseEndpoint(std::string_view text) {
  auto remote = core::ParseRemoteURL(core::TrimSpace(text));
  if (!remote) return core::Fail(errBadEndpoint());
  auto decoded = percentDecode(remote->path);
  if (!decoded) return core::Fail(errBadEndpoint());
  Url u;
  u.scheme = std::move(remote->scheme);
  u.host = std::move(remote->host);
  u.port = std::move(remote->port);
  u.path = std::move(*decoded);
  return u;
}

core::Status RequireSecureEndpoint(const Url& url) {
  if (url.scheme == "https" || core::IsLoopbackHost(url.host)) return core::Ok();
  return core::Fail("sync: 服务地址须使用 HTTPS（仅本机地址可使用 HTTP）");
}

bool SafeSegment(std::string_view segment) {
  if (segment.empty() || segment == "." || segment == "..") return false;
  // The explicit length of 5 is needed because the set contains a NUL, at which a view built from
  // the literal alone would end.
  return segment.find_first_of(std::string_view("/\\\0\r\n", 5)) == std::string_view::npos;
}

// Slashes at the ends are dropped, then each segment must pass SafeSegment: "/a/b/" gives "a/b",
// while "a//b" fails on its empty middle segment. An empty prefix, or one of slashes only, is
// valid and gives an empty string.
core::Result<std::string> ObjectPrefix(std::string_view prefix) {
  while (!prefix.empty() && prefix.front() == '/') prefix.remove_prefix(1);
  while (!prefix.empty() && prefix.back() == '/') prefix.remove_suffix(1);
  if (prefix.empty()) return std::string();
  std::string_view rest = prefix;
  while (true) {
    std::size_t slash = rest.find('/');
    if (!SafeSegment(rest.substr(0, slash))) return core::Fail("sync: 存储目录前缀无效");
    if (slash == std::string_view::npos) break;
    rest.remove_prefix(slash + 1);
  }
  return std::string(prefix);
}

// Joins with exactly one slash whatever the two sides bring: "/dav/" and "/x" give "/dav/x", and
// an empty base path gives "/x". `rel` is decoded text.
Url AtPath(const Url& base, std::string_view rel) {
  Url out = base;
  std::string_view p = base.path;
  while (!p.empty() && p.back() == '/') p.remove_suffix(1);
  while (!rel.empty() && rel.front() == '/') rel.remove_prefix(1);
  out.path = std::string(p) + "/" + std::string(rel);
  // A raw path left over from `base` would win in EscapedPath and hide the joined path.
  out.rawPath.clear();
  return out;
}

std::size_t ObjectLimit(std::string_view key) {
  return key.starts_with("snapshots/") ? kSnapshotObjectLimit : kObjectLimit;
}

// ---- Errors ----

namespace {

// Every status error is one interned value per (operation, status, kind), so
// that AsHTTPError finds it again by identity through any wrapper.
struct StatusErrors {
  std::mutex mu;
  // The stored error is the one handed out, and the HTTPError beside it is what AsHTTPError
  // returns.
  std::map<std::string, std::pair<core::Error, HTTPError>> byText;  // key: kind + text
};

// Allocated once and never freed, so it can still be used while other static objects are being
// destroyed.
StatusErrors& statusErrors() {
  static StatusErrors* s = new StatusErrors;
  return *s;
}

core::Error internStatus(int status, std::string_view operation, bool sentinels) {
  std::string text = core::SanitizeLogText("sync: " + std::string(operation) + " HTTP " + std::to_string(status));
  // The leading letter keeps the two kinds apart, since both have the same text but only one may
  // wrap a sentinel.
  std::string key = (sentinels ? "s" : "p") + text;
  auto& reg = statusErrors();
  std::lock_guard lock(reg.mu);
  // Repeating the same call must return the stored value: a newly built error with equal text
  // would not be the same one for AsHTTPError.
  if (auto it = reg.byText.find(key); it != reg.byText.end()) return it->second.first;
  const core::Error* answers = nullptr;
  if (sentinels) {
    if (status == 404) answers = &ErrRemoteNotFound();
    if (status == 401) answers = &ErrAuthExpired();
    // 423: the object is locked by another writer (WebDAV).
    if (status == 409 || status == 412 || status == 423) answers = &ErrVersionChanged();
  }
  // A status without a matching sentinel, such as 500, gets a plain error with no cause.
  core::Error e = answers != nullptr ? core::WrapText(*answers, text) : core::Error(text);
  reg.byText.emplace(key, std::make_pair(e, HTTPError{status, std::string(operation)}));
  return e;
}

}  // namespace

// Wraps a sentinel where the status has one, so a 404 also answers to ErrRemoteNotFound;
// MakePlainHTTPError gives the same text without that link.
core::Error MakeHTTPError(int status, std::string_view operation) { return internStatus(status, operation, true); }
core::Error MakePlainHTTPError(int status, std::string_view operation) {
  return internStatus(status, operation, false);
}

// Walks from the error down its causes. The message finds the candidate under either kind, and the
// identity check then rejects a foreign error that merely has the same text.
std::optional<HTTPError> AsHTTPError(const core::Error& err) {
  auto& reg = statusErrors();
  std::lock_guard lock(reg.mu);
  for (const core::Error* e = &err; e != nullptr; e = e->Cause()) {
    for (const char* kind : {"s", "p"}) {
      auto it = reg.byText.find(kind + e->Message());
      if (it != reg.byText.end() && it->second.first.SameAs(*e)) return it->second.second;
    }
  }
  return std::nullopt;
}

// Marks the client's own time limit, apart from a deadline of the context; TransportError maps
// both to the deadline error.
const core::Error& ErrClientTimeout() {
  static const core::Error e("client time limit exceeded");
  return e;
}

core::Error TransportError(const core::Context& ctx, std::string_view operation, const core::Error& failure) {
  // The context comes first: once it is done, whatever libcurl reported is likely a consequence of
  // that, so the caller gets the context's error.
  if (ctx.Done()) return ctx.Err();
  std::string op = core::SanitizeLogText(operation);
  if (failure.Is(core::ErrDeadlineExceeded()) || failure.Is(ErrClientTimeout())) {
    return core::Wrap(core::ErrDeadlineExceeded(), "sync: " + op);
  }
  return core::Error(core::SanitizeLogText("sync: " + std::string(operation) + " 网络请求失败"));
}

// ---- Requests and responses ----

void HttpRequest::Set(std::string_view name, std::string_view value) {
  // Removes every header of that name in any letter case, so the new value replaces the old ones
  // and moves to the end.
  std::erase_if(headers, [&](const HttpHeader& h) { return equalFold(h.name, name); });
  headers.push_back({std::string(name), std::string(value)});
}

std::vector<std::string> HttpRequest::Values(std::string_view name) const {
  std::vector<std::string> out;
  for (const auto& h : headers) {
    if (equalFold(h.name, name)) out.push_back(h.value);
  }
  return out;
}

// Gives the first match. An absent header and an empty one both read as empty; HasHeader tells
// them apart.
std::string HttpResponse::Header(std::string_view name) const {
  for (const auto& h : headers) {
    if (equalFold(h.name, name)) return h.value;
  }
  return {};
}

bool HttpResponse::HasHeader(std::string_view name) const {
  return std::any_of(headers.begin(), headers.end(), [&](const HttpHeader& h) { return equalFold(h.name, name); });
}

// Takes the body out of the response, so it can be read only once. A broken transfer is reported
// before the size is looked at, and `limit` may be tighter than the one used for the transfer.
core::Result<std::string> ReadBody(const core::Context& ctx, HttpResponse& resp, std::string_view operation,
                                   std::size_t limit) {
  std::string body = std::move(resp.body);
  resp.body.clear();
  if (resp.bodyError) return core::Fail(TransportError(ctx, operation, *resp.bodyError));
  if (resp.bodyTooLarge || body.size() > limit) return core::Fail(ErrResponseTooLarge());
  return body;
}

core::Result<nlohmann::json> ReadJSONBody(const core::Context& ctx, HttpResponse& resp, std::string_view operation,
                                          std::size_t limit) {
  auto body = ReadBody(ctx, resp, operation, limit);
  if (!body) return core::Fail(body.error());
  auto j = core::ParseJSON(*body);
  // A JSON null parses but counts as invalid, so callers never get a null document.
  if (!j || j->is_null()) return core::Fail(ErrInvalidResponse());
  return std::move(*j);
}

// ---- The client ----

namespace {

constexpr std::size_t kErrorBodyLimit = 64 * 1024;

const platform::CurlAPI& curlLib() { return platform::curl(); }

// One transfer in progress.
struct Transfer {
  const core::Context* ctx = nullptr;
  HttpResponse resp;
  // Set at the blank line that ends a final response's headers. From then on a failure concerns
  // the body, and perform still returns the response.
  bool headersDone = false;
  bool stopped = false;  // we ended the transfer on purpose
  std::size_t limit = 0;
  const std::function<bool(const HttpResponse&)>* onHeaders = nullptr;
  const std::function<bool(std::string_view)>* onData = nullptr;

  // An error response is kept only up to 64 KiB even when the caller allows more; a smaller limit
  // still holds, so 1000 stays 1000.
  std::size_t bodyCap() const {
    return resp.status >= 200 && resp.status < 300 ? limit : std::min(limit, kErrorBodyLimit);
  }
};

// libcurl hands over one header line per call, and a return value other than its full size aborts
// the transfer.
std::size_t onHeaderLine(char* data, std::size_t size, std::size_t n, void* userp) {
  auto* t = static_cast<Transfer*>(userp);
  std::string_view line(data, size * n);
  std::string_view trimmed = core::TrimSpace(line);
  if (line.starts_with("HTTP/")) {
    // A new status line: interim (1xx) responses are forgotten.
    t->resp.headers.clear();
    std::size_t sp = line.find(' ');
    // Takes the three characters after the first space, so "HTTP/1.1 200 OK" gives 200. The copy
    // is needed because atoi wants a terminated string and the view has none.
    t->resp.status = sp == std::string_view::npos ? 0 : std::atoi(std::string(line.substr(sp + 1, 3)).c_str());
    return size * n;
  }
  if (trimmed.empty()) {
    // The blank line after an interim response is skipped, so `onHeaders` sees only the final one.
    if (t->resp.status >= 200) {
      t->headersDone = true;
      if (t->onHeaders != nullptr && *t->onHeaders && !(*t->onHeaders)(t->resp)) {
        t->stopped = true;
        // Returning 0 makes libcurl report an error; `stopped` tells perform that the end was
        // intended.
        return 0;
      }
    }
    return size * n;
  }
  std::size_t colon = trimmed.find(':');
  if (colon != std::string_view::npos) {
    t->resp.headers.push_back({std::string(core::TrimSpace(trimmed.substr(0, colon))),
                               std::string(core::TrimSpace(trimmed.substr(colon + 1)))});
  }
  return size * n;
}

std::size_t onBody(char* data, std::size_t size, std::size_t n, void* userp) {
  auto* t = static_cast<Transfer*>(userp);
  std::string_view chunk(data, size * n);
  bool ok2xx = t->resp.status >= 200 && t->resp.status < 300;
  // Only a 2xx body goes to `onData`; an error body is collected below, so the caller can read it
  // from the response.
  if (t->onData != nullptr && ok2xx) {
    if (!(*t->onData)(chunk)) {
      t->stopped = true;
      return 0;
    }
    return chunk.size();
  }
  std::size_t cap = t->bodyCap();
  // Leaves room for one byte past the cap, which is how overflow shows. With cap 10 and 8 bytes
  // held the room is 3: a chunk of 5 brings the body to 11 and marks it too large, while a chunk
  // of 2 ends at exactly 10 and passes.
  std::size_t room = cap + 1 - std::min(cap + 1, t->resp.body.size());
  t->resp.body.append(chunk.substr(0, room));
  if (t->resp.body.size() > cap) {
    t->resp.bodyTooLarge = true;
    t->stopped = true;
    return 0;
  }
  return chunk.size();
}

}  // namespace

// Caches that outlive single transfers, so a later request can reuse a connection. libcurl holds
// this object's address as user data, so it must not move, and every transfer using it must have
// ended before it is destroyed.
struct HttpClient::Shared {
  CURLSH* share = nullptr;
  std::array<std::mutex, CURL_LOCK_DATA_LAST> locks;

  Shared() {
    // Without libcurl every request fails with the reason (see perform).
    if (!platform::LoadCurl()) return;
    share = curlLib().share_init();
    curlLib().share_setopt(
        share, CURLSHOPT_LOCKFUNC,
        +[](CURL*, curl_lock_data d, curl_lock_access, void* p) { static_cast<Shared*>(p)->locks[d].lock(); });
    curlLib().share_setopt(
        share, CURLSHOPT_UNLOCKFUNC,
        +[](CURL*, curl_lock_data d, void* p) { static_cast<Shared*>(p)->locks[d].unlock(); });
    curlLib().share_setopt(share, CURLSHOPT_USERDATA, this);
    curlLib().share_setopt(share, CURLSHOPT_SHARE, CURL_LOCK_DATA_DNS);
    curlLib().share_setopt(share, CURLSHOPT_SHARE, CURL_LOCK_DATA_CONNECT);
    curlLib().share_setopt(share, CURLSHOPT_SHARE, CURL_LOCK_DATA_SSL_SESSION);
  }
  ~Shared() {
    // Runs while the mutexes still exist, as members are destroyed after this body. The handle is
    // null if libcurl could not be loaded.
    if (share != nullptr) curlLib().share_cleanup(share);
  }
};

HttpClient::HttpClient() : HttpClient(Options{}) {}
HttpClient::HttpClient(Options opts) : opts_(opts), shared_(std::make_unique<Shared>()) {}
HttpClient::~HttpClient() = default;

// Copies only the options: the new client has its own caches, and `given` may be gone afterwards.
std::shared_ptr<HttpClient> RemoteClient(const HttpClient* given) {
  return std::make_shared<HttpClient>(given != nullptr ? given->options() : HttpClient::Options{});
}

namespace {

// Runs one request to its end on the calling thread. It fails if no final headers arrived or if
// the loop was cut short, as by cancellation; otherwise it returns the response, with `bodyError`
// set if the body broke off.
core::Result<HttpResponse> perform(CURLSH* share, const HttpClient::Options& opts, const core::Context& ctx,
                                   const HttpRequest& req, std::string_view operation, Transfer& t) {
  if (ctx.Done()) return core::Fail(ctx.Err());
  if (auto st = platform::LoadCurl(); !st) return core::Fail(TransportError(ctx, operation, st.error()));
  CURL* easy = curlLib().easy_init();
  CURLM* multi = curlLib().multi_init();
  if (easy == nullptr || multi == nullptr) {
    if (easy != nullptr) curlLib().easy_cleanup(easy);
    if (multi != nullptr) curlLib().multi_cleanup(multi);
    return core::Fail(TransportError(ctx, operation, core::Error("curl init")));
  }
  std::string url = req.url.String();
  curlLib().easy_setopt(easy, CURLOPT_SHARE, share);
  curlLib().easy_setopt(easy, CURLOPT_URL, url.c_str());
  curlLib().easy_setopt(easy, CURLOPT_PROTOCOLS_STR, "http,https");
  // Redirects are not followed, so a 3xx status reaches the caller.
  curlLib().easy_setopt(easy, CURLOPT_FOLLOWLOCATION, 0L);
  curlLib().easy_setopt(easy, CURLOPT_PATH_AS_IS, 1L);  // the path sent is the path signed
  curlLib().easy_setopt(easy, CURLOPT_NOSIGNAL, 1L);
  // The limit covers the whole transfer, including a streamed body; zero or less sets none.
  if (opts.timeout.count() > 0)
    curlLib().easy_setopt(easy, CURLOPT_TIMEOUT_MS, static_cast<long>(opts.timeout.count()));
  if (req.method == "GET") {
    curlLib().easy_setopt(easy, CURLOPT_HTTPGET, 1L);
  } else {
    curlLib().easy_setopt(easy, CURLOPT_CUSTOMREQUEST, req.method.c_str());
    // PUT and POST take this path even when empty, so that they are sent with a body of length
    // zero.
    if (!req.body.empty() || req.method == "PUT" || req.method == "POST") {
      // libcurl does not copy this buffer, so `req.body` must stay unchanged until the transfer
      // ends. The explicit size below lets it contain NUL bytes.
      curlLib().easy_setopt(easy, CURLOPT_POSTFIELDS, req.body.data());
      curlLib().easy_setopt(easy, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(req.body.size()));
    }
  }
  curl_slist* connectTo = nullptr;
  for (const auto& c : opts.connectTo) connectTo = curlLib().slist_append(connectTo, c.c_str());
  if (connectTo != nullptr) curlLib().easy_setopt(easy, CURLOPT_CONNECT_TO, connectTo);
  curl_slist* headers = nullptr;
  bool hasHost = false, hasContentType = false, hasAccept = false;
  for (const auto& h : req.headers) {
    hasHost = hasHost || equalFold(h.name, "Host");
    hasContentType = hasContentType || equalFold(h.name, "Content-Type");
    hasAccept = hasAccept || equalFold(h.name, "Accept");
    std::string line;
    // Reserving the full length up front keeps the appends from reallocating, which would leave an
    // unwiped copy behind.
    line.reserve(h.name.size() + h.value.size() + 2);
    // "Name;" is libcurl's form for sending a header with an empty value; "Name:" would leave the
    // header out.
    line.append(h.name).append(h.value.empty() ? ";" : ": ").append(h.value);
    headers = curlLib().slist_append(headers, line.c_str());
    core::Wipe(line);  // it may carry credentials
  }
  if (!hasHost) headers = curlLib().slist_append(headers, ("Host: " + req.url.HostPort()).c_str());
  // No "Expect: 100-continue" round trip, and no form content type that
  // libcurl would add to a body on its own.
  headers = curlLib().slist_append(headers, "Expect:");
  if (!hasContentType) headers = curlLib().slist_append(headers, "Content-Type:");
  if (!hasAccept) headers = curlLib().slist_append(headers, "Accept:");
  curlLib().easy_setopt(easy, CURLOPT_HTTPHEADER, headers);
  curlLib().easy_setopt(easy, CURLOPT_HEADERFUNCTION, onHeaderLine);
  curlLib().easy_setopt(easy, CURLOPT_HEADERDATA, &t);
  curlLib().easy_setopt(easy, CURLOPT_WRITEFUNCTION, onBody);
  curlLib().easy_setopt(easy, CURLOPT_WRITEDATA, &t);
  // Without this libcurl would wait for the body that a HEAD response announces but never sends.
  if (req.method == "HEAD") curlLib().easy_setopt(easy, CURLOPT_NOBODY, 1L);

  curlLib().multi_add_handle(multi, easy);
  std::atomic<bool> cancelled = false;
  // The callback may run on another thread, hence the atomic flag. multi_wakeup may be called from
  // there and ends the poll below early.
  auto reg = ctx.OnDone([&] {
    cancelled = true;
    curlLib().multi_wakeup(multi);
  });
  CURLcode result = CURLE_OK;
  bool finished = false;
  while (!finished) {
    int running = 0;
    CURLMcode mc = curlLib().multi_perform(multi, &running);
    if (mc != CURLM_OK) {
      result = CURLE_SEND_ERROR;
      break;
    }
    int queued = 0;
    while (CURLMsg* m = curlLib().multi_info_read(multi, &queued)) {
      if (m->msg == CURLMSG_DONE) {
        result = m->data.result;
        finished = true;
      }
    }
    // Completion is checked before cancellation, so a transfer that has just finished keeps its
    // result.
    if (finished) break;
    if (cancelled) break;
    curlLib().multi_poll(multi, nullptr, 0, 1000, nullptr);
    if (cancelled) break;
  }
  // The registration goes first because its callback uses `multi`, which is freed below.
  reg.Release();
  curlLib().multi_remove_handle(multi, easy);
  curlLib().easy_cleanup(easy);
  curlLib().multi_cleanup(multi);
  // The header lines may carry credentials: zeroed before they are freed.
  for (curl_slist* n = headers; n != nullptr; n = n->next) core::Wipe(n->data, std::strlen(n->data));
  curlLib().slist_free_all(headers);
  curlLib().slist_free_all(connectTo);

  if (!finished) {
    // Ended by the context.
    return core::Fail(ctx.Done() ? ctx.Err() : TransportError(ctx, operation, core::Error("aborted")));
  }
  // A deliberate stop after the headers counts as success although libcurl reports an error; an
  // oversized body is still flagged in the response.
  if (result == CURLE_OK || (t.stopped && t.headersDone)) return std::move(t.resp);
  core::Error failure =
      result == CURLE_OPERATION_TIMEDOUT ? ErrClientTimeout() : core::Error(curlLib().easy_strerror(result));
  if (!t.headersDone) return core::Fail(TransportError(ctx, operation, failure));
  // The headers arrived but the body broke off: the caller reports it with
  // the operation name of its download.
  t.resp.bodyError = failure;
  return std::move(t.resp);
}

}  // namespace

// Collects the body in the response. Any HTTP status counts as success here, so the caller must
// check it.
core::Result<HttpResponse> HttpClient::Send(const core::Context& ctx, const HttpRequest& req,
                                            std::string_view operation, std::size_t bodyLimit) {
  Transfer t;
  t.ctx = &ctx;
  t.limit = bodyLimit;
  return perform(shared_->share, opts_, ctx, req, operation, t);
}

// Pieces may already have gone to `onData` when the transfer breaks, so the caller must check
// `bodyError` before treating the data as complete.
core::Result<HttpResponse> HttpClient::Stream(const core::Context& ctx, const HttpRequest& req,
                                              std::string_view operation,
                                              const std::function<bool(const HttpResponse&)>& onHeaders,
                                              const std::function<bool(std::string_view)>& onData) {
  Transfer t;
  t.ctx = &ctx;
  t.limit = kErrorBodyLimit;
  t.onHeaders = &onHeaders;
  t.onData = &onData;
  return perform(shared_->share, opts_, ctx, req, operation, t);
}

}  // namespace velsync
