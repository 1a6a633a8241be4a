/*
 * Runs one HTTP exchange on a libcurl multi handle that the calling thread drives itself. Do
 * starts a Transfer for each hop, pumps it until the final headers are in, decides on a redirect
 * and then hands the Transfer to the Response. Response::Read drains what the write callback
 * stored and pumps further only when nothing is left. Both use the exchange's context, whose end
 * wakes a waiting poll. ParseURL stands apart and needs only libcurl's URL parser.
 */
#include "internal/ai/provider/http.h"

#include <curl/curl.h>

#include <algorithm>
#include <cctype>
#include <charconv>
#include <cstring>
#include <mutex>

#include "internal/core/secret.h"
#include "internal/core/strings.h"
#include "internal/platform/libcurl.h"

namespace provider {
namespace {

// A reply body is handed over as it arrives; past this much unread data the
// transfer pauses until the reader catches up.
constexpr std::size_t kPauseAt = 256 * 1024;
constexpr int kMaxRedirects = 10;

const platform::CurlAPI& curlLib() { return platform::curl(); }

std::string lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

// `location` resolved against `current`; nullopt when it is no usable URL.
std::optional<std::string> resolveURL(const std::string& current, const std::string& location) {
  CURLU* u = curlLib().url();
  if (u == nullptr) return std::nullopt;
  std::optional<std::string> out;
  char* text = nullptr;
  if (curlLib().url_set(u, CURLUPART_URL, current.c_str(), 0) == CURLUE_OK &&
      curlLib().url_set(u, CURLUPART_URL, location.c_str(), 0) == CURLUE_OK &&
      curlLib().url_get(u, CURLUPART_URL, &text, 0) == CURLUE_OK) {
    out = text;
  }
  curlLib().free(text);
  curlLib().url_cleanup(u);
  return out;
}

// Other 3xx codes, such as 304, go back to the caller as ordinary replies.
bool isRedirect(int code) { return code == 301 || code == 302 || code == 303 || code == 307 || code == 308; }

}  // namespace

// With ten bytes held and a piece size of 4, reads of 8 return 4, 4, 2 and then 0.
core::Result<std::size_t> StringBody::Read(char* buf, std::size_t n) {
  std::size_t left = data_.size() - off_;
  std::size_t take = std::min(n, left);
  if (piece_ > 0) take = std::min(take, piece_);
  std::memcpy(buf, data_.data() + off_, take);
  off_ += take;
  return take;
}

HTTPRequest::~HTTPRequest() {
  for (std::string& h : headers) core::Wipe(h);
}

// While `easy` lives, libcurl holds pointers to this object and its error buffer and body, so it
// must keep its address. Moving the unique_ptr that owns it is fine.
struct Response::Transfer {
  CURLM* multi = nullptr;
  CURL* easy = nullptr;
  curl_slist* headerList = nullptr;
  HTTPRequest req;
  char errbuf[CURL_ERROR_SIZE] = {};
  // The unread bytes are those from `off` to the end of `pending`.
  std::string pending;
  std::size_t off = 0;
  bool paused = false;
  bool finished = false;
  CURLcode result = CURLE_OK;
  int status = 0;
  bool headersDone = false;
  std::multimap<std::string, std::string> headers;
  core::DoneRegistration wake;

  ~Transfer() {
    // The wake callback uses `multi`, so it is released first; the easy handle must also leave
    // `multi` before that is cleaned up.
    wake.Release();
    dropEasy();
    if (multi != nullptr) curlLib().multi_cleanup(multi);
  }

  void dropEasy() {
    if (easy != nullptr) {
      curlLib().multi_remove_handle(multi, easy);
      curlLib().easy_cleanup(easy);
      easy = nullptr;
    }
    // The list holds libcurl's own copies of the header lines, which wiping the request does not
    // reach. They are wiped before the list is freed, and after the easy handle that refers to it
    // is gone.
    for (curl_slist* p = headerList; p != nullptr; p = p->next) core::Wipe(p->data, std::strlen(p->data));
    curlLib().slist_free_all(headerList);
    headerList = nullptr;
  }

  static std::size_t onHeader(char* b, std::size_t size, std::size_t n, void* ud) {
    auto* t = static_cast<Transfer*>(ud);
    std::string_view line = core::TrimSpace(std::string_view(b, size * n));
    // A status line opens a new header block, so whatever an interim reply left is dropped.
    // "HTTP/1.1 200 OK" has its first space at 8 and yields 200; an unreadable code leaves 0.
    if (line.starts_with("HTTP/")) {
      t->headers.clear();
      t->headersDone = false;
      t->status = 0;
      std::size_t sp = line.find(' ');
      if (sp != std::string_view::npos) {
        std::string_view code = line.substr(sp + 1, 3);
        std::from_chars(code.data(), code.data() + code.size(), t->status);
      }
    } else if (line.empty()) {
      // A 1xx block also ends in an empty line but is not the final reply: after 103 the wait goes
      // on until the block of, say, a 200 has ended.
      if (t->status >= 200) t->headersDone = true;
    } else if (std::size_t colon = line.find(':'); colon != std::string_view::npos) {
      t->headers.emplace(lower(core::TrimSpace(line.substr(0, colon))),
                         std::string(core::TrimSpace(line.substr(colon + 1))));
    }
    return size * n;
  }

  static std::size_t onWrite(char* b, std::size_t size, std::size_t n, void* ud) {
    auto* t = static_cast<Transfer*>(ud);
    t->headersDone = true;
    // The test comes before the append, so the buffer can pass the limit by one chunk: at 262,143
    // unread bytes a 16,384-byte chunk still goes in. A refused chunk is not stored, since libcurl
    // delivers it again after the pause.
    if (t->pending.size() - t->off >= kPauseAt) {
      t->paused = true;
      return CURL_WRITEFUNC_PAUSE;
    }
    // Bytes already read are cut off here; otherwise the buffer would grow with the whole body.
    if (t->off > 0) {
      t->pending.erase(0, t->off);
      t->off = 0;
    }
    t->pending.append(b, size * n);
    return size * n;
  }

  // Runs once per hop. It clears all state of the previous reply but keeps `multi`, so an open
  // connection can be used again.
  core::Status start() {
    dropEasy();
    pending.clear();
    off = 0;
    paused = finished = headersDone = false;
    status = 0;
    result = CURLE_OK;
    headers.clear();
    errbuf[0] = '\0';
    easy = curlLib().easy_init();
    if (easy == nullptr) return core::Fail("cannot create an HTTP transfer");
    for (const std::string& h : req.headers) headerList = curlLib().slist_append(headerList, h.c_str());
    // No "Expect: 100-continue" round trip before a body.
    headerList = curlLib().slist_append(headerList, "Expect:");
    curlLib().easy_setopt(easy, CURLOPT_URL, req.url.c_str());
    curlLib().easy_setopt(easy, CURLOPT_NOSIGNAL, 1L);
    curlLib().easy_setopt(easy, CURLOPT_FOLLOWLOCATION, 0L);
    // A redirect to another scheme, such as file:, fails in libcurl even when the client's rule
    // accepts it.
    curlLib().easy_setopt(easy, CURLOPT_PROTOCOLS_STR, "http,https");
    curlLib().easy_setopt(easy, CURLOPT_TCP_KEEPALIVE, 1L);
    curlLib().easy_setopt(easy, CURLOPT_HTTPHEADER, headerList);
    curlLib().easy_setopt(easy, CURLOPT_HEADERFUNCTION, &Transfer::onHeader);
    curlLib().easy_setopt(easy, CURLOPT_HEADERDATA, this);
    curlLib().easy_setopt(easy, CURLOPT_WRITEFUNCTION, &Transfer::onWrite);
    curlLib().easy_setopt(easy, CURLOPT_WRITEDATA, this);
    curlLib().easy_setopt(easy, CURLOPT_ERRORBUFFER, errbuf);
    if (req.method == "GET" && !req.body) {
      curlLib().easy_setopt(easy, CURLOPT_HTTPGET, 1L);
    } else {
      // POSTFIELDS already makes the request a POST, so only other methods need their name set.
      // Libcurl does not copy that data but reads it from `req.body` while sending; the explicit
      // size lets it contain zero bytes.
      if (req.method != "POST") curlLib().easy_setopt(easy, CURLOPT_CUSTOMREQUEST, req.method.c_str());
      if (req.body) {
        curlLib().easy_setopt(easy, CURLOPT_POSTFIELDS, req.body->data());
        curlLib().easy_setopt(easy, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(req.body->size()));
      } else if (req.method == "POST") {
        curlLib().easy_setopt(easy, CURLOPT_POSTFIELDS, "");
      }
    }
    if (curlLib().multi_add_handle(multi, easy) != CURLM_OK) return core::Fail("cannot start an HTTP transfer");
    return core::Ok();
  }

  // Drives the transfer on this thread until `ready` holds or the transfer
  // ends; the context's end interrupts the wait at once.
  template <typename Pred>
  core::Status pumpUntil(const core::Context& ctx, Pred ready) {
    for (;;) {
      if (ctx.Done()) return core::Fail(ctx.Err());
      int running = 0;
      CURLMcode mc = curlLib().multi_perform(multi, &running);
      if (mc != CURLM_OK) return core::Fail(curlLib().multi_strerror(mc));
      int queued = 0;
      while (CURLMsg* m = curlLib().multi_info_read(multi, &queued)) {
        if (m->msg == CURLMSG_DONE && m->easy_handle == easy) {
          finished = true;
          result = m->data.result;
        }
      }
      // Ok also covers a transfer that ended in failure, so callers must look at `finished` and
      // `result` or at what they waited for.
      if (ready() || finished) return core::Ok();
      if (ctx.Done()) return core::Fail(ctx.Err());
      // Returns on socket activity, on the wakeup from the context's end, or after 1000 ms at the
      // latest.
      mc = curlLib().multi_poll(multi, nullptr, 0, 1000, nullptr);
      if (mc != CURLM_OK) return core::Fail(curlLib().multi_strerror(mc));
    }
  }

  std::string transportError() const {
    if (errbuf[0] != '\0') return errbuf;
    return curlLib().easy_strerror(result);
  }
};

Response::~Response() {
  // The Transfer goes before the cancel, because its destructor releases the wake callback that
  // the end of the context would run.
  t_.reset();
  if (cancel_) cancel_();
}

std::optional<std::string> Response::header(std::string_view lowerName) const {
  auto it = headers_.find(std::string(lowerName));
  if (it == headers_.end()) return std::nullopt;
  return it->second;
}

core::Result<std::size_t> Response::Read(char* buf, std::size_t n) {
  Transfer& t = *t_;
  for (;;) {
    // Buffered bytes are handed out first, even when the context or the transfer has ended; an
    // error shows only once they are used up.
    if (t.off < t.pending.size()) {
      std::size_t take = std::min(n, t.pending.size() - t.off);
      std::memcpy(buf, t.pending.data() + t.off, take);
      t.off += take;
      if (t.off == t.pending.size()) {
        t.pending.clear();
        t.off = 0;
      }
      return take;
    }
    if (ctx_.Done()) return core::Fail(ctx_.Err());
    if (t.paused) {
      // Cleared before the call, because resuming may run onWrite at once and that may pause
      // again.
      t.paused = false;
      curlLib().easy_pause(t.easy, CURLPAUSE_CONT);
      continue;
    }
    if (t.finished) {
      // A broken transfer gives an error and not 0, so a cut-off body is not taken for a complete
      // one.
      if (t.result != CURLE_OK) return core::Fail(t.transportError());
      return std::size_t{0};
    }
    auto st = t.pumpUntil(ctx_, [&] { return t.off < t.pending.size() || t.paused; });
    if (!st) return core::Fail(st.error());
  }
}

core::Result<std::unique_ptr<Response>> Do(const core::Context& ctx, const HTTPClient& client, HTTPRequest req) {
  if (auto st = platform::LoadCurl(); !st) return core::Fail(st.error());
  std::unique_ptr<Response> resp(new Response());
  // The time-out also bounds later body reads, which use this same context. Zero or less means no
  // limit of its own.
  if (client.timeout.count() > 0) {
    std::tie(resp->ctx_, resp->cancel_) = core::WithTimeout(ctx, client.timeout);
  } else {
    std::tie(resp->ctx_, resp->cancel_) = core::WithCancel(ctx);
  }
  auto t = std::make_unique<Response::Transfer>();
  t->req = std::move(req);
  t->multi = curlLib().multi_init();
  if (t->multi == nullptr) return core::Fail("cannot create an HTTP transfer");
  CURLM* multi = t->multi;
  t->wake = resp->ctx_.OnDone([multi] { curlLib().multi_wakeup(multi); });

  int followed = 0;
  for (;;) {
    if (auto st = t->start(); !st) return core::Fail(st.error());
    if (auto st = t->pumpUntil(resp->ctx_, [&] { return t->headersDone; }); !st) return core::Fail(st.error());
    // The pump also stops when the transfer ends, so missing headers here mean that it failed
    // before a reply.
    if (!t->headersDone) return core::Fail(t->transportError());
    if (!isRedirect(t->status)) break;
    auto loc = t->headers.find("location");
    // Without a usable location, the redirect reply itself is returned to the caller.
    if (loc == t->headers.end()) break;
    std::optional<std::string> next = resolveURL(t->req.url, loc->second);
    if (!next) break;
    core::Result<bool> follow = true;
    // `followed` counts the hops already taken, so the default rule allows ten and fails at the
    // eleventh redirect. A client rule may fail, accept, or return false to receive the redirect
    // reply as it is.
    if (client.checkRedirect) {
      follow = client.checkRedirect(*next, followed);
    } else if (followed >= kMaxRedirects) {
      follow = core::Fail("stopped after 10 redirects");
    }
    if (!follow) return core::Fail(follow.error());
    if (!*follow) break;
    ++followed;
    // A POST answered with 302 goes on as a GET without body or content type; after 307 or 308 it
    // is sent again unchanged.
    if (t->status != 307 && t->status != 308) {
      // The body goes only with a redirect that keeps the method.
      if (t->req.method != "GET" && t->req.method != "HEAD") t->req.method = "GET";
      t->req.body.reset();
      std::erase_if(t->req.headers, [](std::string& h) {
        if (!lower(h).starts_with("content-type:")) return false;
        core::Wipe(h);
        return true;
      });
    }
    t->req.url = *next;
  }
  resp->status_ = t->status;
  resp->headers_ = t->headers;
  resp->t_ = std::move(t);
  return resp;
}

std::optional<URLParts> ParseURL(std::string_view url) {
  if (!platform::LoadCurl()) return std::nullopt;
  CURLU* u = curlLib().url();
  if (u == nullptr) return std::nullopt;
  std::optional<URLParts> out;
  std::string text(url);
  // The flag lets schemes unknown to libcurl parse too, so the caller can judge them by `scheme`.
  if (curlLib().url_set(u, CURLUPART_URL, text.c_str(), CURLU_NON_SUPPORT_SCHEME) == CURLUE_OK) {
    URLParts p;
    auto get = [&](CURLUPart part, std::string& dst) {
      char* v = nullptr;
      CURLUcode rc = curlLib().url_get(u, part, &v, 0);
      if (rc == CURLUE_OK && v != nullptr) dst = v;
      curlLib().free(v);
      return rc == CURLUE_OK;
    };
    get(CURLUPART_SCHEME, p.scheme);
    p.scheme = lower(p.scheme);
    get(CURLUPART_HOST, p.host);
    // "[::1]" becomes "::1".
    if (p.host.size() >= 2 && p.host.front() == '[' && p.host.back() == ']')
      p.host = p.host.substr(1, p.host.size() - 2);
    get(CURLUPART_PORT, p.port);
    get(CURLUPART_PATH, p.path);
    std::string user, password;
    // The password is fetched only when there is no user name, just to learn whether it exists,
    // and is then wiped.
    p.hasUser = get(CURLUPART_USER, user) || get(CURLUPART_PASSWORD, password);
    core::Wipe(password);
    out = std::move(p);
  }
  curlLib().url_cleanup(u);
  return out;
}

}  // namespace provider
