#include "internal/sync/webdav.h"

#include <pugixml.hpp>
#include <time.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <ctime>
#include <sstream>
#include <thread>

#include "internal/core/encoding.h"
#include "internal/core/secret.h"

namespace velsync {

namespace {

constexpr std::string_view kOp = "WebDAV";
constexpr std::string_view kDownloadOp = "WebDAV 下载";
constexpr std::size_t kErrorBodyLimit = 4096;
constexpr std::size_t kPropfindLimit = 65536;
constexpr std::string_view kLockInfoHead =
    "<?xml version=\"1.0\" encoding=\"utf-8\"?>\n"
    "<D:lockinfo xmlns:D=\"DAV:\"><D:lockscope><D:exclusive/></D:lockscope>"
    "<D:locktype><D:write/></D:locktype><D:owner>";
constexpr std::string_view kLockInfoTail = "</D:owner></D:lockinfo>";
// The lease of a lock, until when (the server's clock, in seconds since
// the epoch) its holder is known alive, in a dead property of the locked
// object: "<lease word> <token> <expiry>". It is written as "pending" just
// before the LOCK (the token is not known yet), with the token right after
// it, and again whenever the lock is refreshed; the lock's owner carries
// it too, for servers that show the owner (lighttpd does not).
constexpr std::string_view kLeaseWord = "velmora-sync-lease";
constexpr std::string_view kLeaseNS = "urn:velmora:sync";
// A lease counts as lapsed only this long after its expiry (the server's
// clock has whole seconds).
constexpr int kLeaseGraceSeconds = 2;

std::string leasePropfind() {
  return "<?xml version=\"1.0\" encoding=\"utf-8\"?>\n<D:propfind xmlns:D=\"DAV:\" xmlns:V=\"" + std::string(kLeaseNS) +
         "\"><D:prop><D:lockdiscovery/><D:getcontentlength/><V:lease/></D:prop></D:propfind>";
}

std::string leaseProppatch(std::string_view lease) {
  return "<?xml version=\"1.0\" encoding=\"utf-8\"?>\n<D:propertyupdate xmlns:D=\"DAV:\" xmlns:V=\"" +
         std::string(kLeaseNS) + "\"><D:set><D:prop><V:lease>" + std::string(lease) +
         "</V:lease></D:prop></D:set></D:propertyupdate>";
}

// The text of an element and everything inside it.
std::string allText(const pugi::xml_node& n) {
  std::string out;
  for (const auto& d : n.select_nodes(".//text()")) out += d.node().value();
  return out;
}

std::string_view localName(std::string_view name) {
  auto colon = name.rfind(':');
  return colon == std::string_view::npos ? name : name.substr(colon + 1);
}

pugi::xml_node findLocal(const pugi::xml_node& from, std::string_view name) {
  return from.find_node([&](const pugi::xml_node& n) { return localName(n.name()) == name; });
}

std::string trim(std::string s) {
  auto b = s.find_first_not_of(" \t\r\n");
  auto e = s.find_last_not_of(" \t\r\n");
  return b == std::string::npos ? std::string() : s.substr(b, e - b + 1);
}

// The expiry of a lease text ("<word> [<token>] <expiry>") for `token`
// (or "pending"; empty: any), or -1.
std::int64_t leaseExpiry(std::string_view text, std::string_view token) {
  std::istringstream in{std::string(text)};
  std::vector<std::string> words;
  for (std::string w; in >> w;) words.push_back(w);
  if (words.size() < 2 || words.front() != kLeaseWord) return -1;
  if (!token.empty() && (words.size() != 3 || (words[1] != token && words[1] != "pending"))) return -1;
  try {
    return std::stoll(words.back());
  } catch (...) {
    return -1;
  }
}

// Seconds since the epoch of an HTTP date ("Wed, 16 Dec 2026 13:19:24 GMT"),
// or -1. Read without the locale: the names are English whatever it is.
std::int64_t httpDate(const std::string& text) {
  static constexpr std::string_view kMonths = "JanFebMarAprMayJunJulAugSepOctNovDec";
  char month[4] = {};
  std::tm tm{};
  if (std::sscanf(text.c_str(), "%*3s, %d %3s %d %d:%d:%d GMT", &tm.tm_mday, month, &tm.tm_year, &tm.tm_hour,
                  &tm.tm_min, &tm.tm_sec) != 6)
    return -1;
  auto at = kMonths.find(month);
  if (std::string_view(month).size() != 3 || at == std::string_view::npos || at % 3 != 0) return -1;
  tm.tm_mon = static_cast<int>(at / 3);
  tm.tm_year -= 1900;
  return static_cast<std::int64_t>(timegm(&tm));
}

std::int64_t localNow() {
  return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// "Another device is syncing": the 423 that says so, with the wait.
core::Error busyError(std::int64_t waitSeconds) {
  return core::WrapText(ErrRemoteBusy(), "sync: 另一台设备正在同步，请在 " + std::to_string(waitSeconds) +
                                             " 秒后重试（WebDAV HTTP 423）");
}

class WebDAVObjects final : public ObjectStore {
 public:
  WebDAVObjects(Url base, std::string prefix, WebDAVConfig cfg, std::shared_ptr<HttpClient> client)
      : base_(std::move(base)), prefix_(std::move(prefix)), cfg_(std::move(cfg)), client_(std::move(client)) {}

  core::Result<Object> Get(const core::Context& ctx, std::string_view key) override {
    // An empty manifest or envelope (a LOCK on a missing name may leave
    // one: lighttpd keeps it after UNLOCK) is judged by the protocol.
    return ObjectFromResponse(ctx, request(ctx, "GET", path(key), "", "", ObjectLimit(key)), kDownloadOp, key);
  }

  core::Status Put(const core::Context& ctx, std::string_view key, std::string_view bytes,
                   std::string_view expectedETag) override {
    std::string p = path(key);
    if (auto st = ensureCollections(ctx, p); !st) return st;
    // The objects every device rewrites are written under a write lock: a
    // server may check If-Match / If-None-Match and write in two steps
    // (Apache's mod_dav_fs does), so two PUTs racing on one ETag could both
    // succeed and one accepted push would be lost. Under the lock the second
    // writer is answered 423 and told that another device is syncing.
    if (!sharedObject(key)) return finishPut(put(ctx, p, bytes, expectedETag, ""));
    auto locked = lock(ctx, p, expectedETag);
    if (!locked) return core::Fail(locked.error());
    const std::string token = std::move(*locked);
    if (token.empty()) return finishPut(put(ctx, p, bytes, expectedETag, ""));
    core::Status result = core::Ok();
    {
      leaseKeeper keeper(*this, p, token);
      result = putLocked(ctx, p, bytes, expectedETag, token);
    }
    unlock(p, token);
    return result;
  }

  bool ConcurrentReads() const override { return true; }

  core::Status Delete(const core::Context& ctx, std::string_view key) override {
    auto resp = request(ctx, "DELETE", path(key), "", "", kErrorBodyLimit);
    if (!resp) return core::Fail(resp.error());
    return core::Ok();
  }

  static constexpr int kLockSeconds = WebDAVProvider::kLockSeconds;

 private:
  // Keeps a lock alive while a write runs: every third of the lock's time
  // it refreshes the lock and its lease.
  class leaseKeeper {
   public:
    leaseKeeper(WebDAVObjects& store, std::string objectPath, std::string token)
        : store_(store), path_(std::move(objectPath)), token_(std::move(token)) {
      thread_ = std::thread([this] { run(); });
    }
    ~leaseKeeper() {
      {
        std::lock_guard g(mu_);
        stop_ = true;
      }
      cv_.notify_all();
      thread_.join();
    }

   private:
    void run() {
      std::unique_lock g(mu_);
      while (!cv_.wait_for(g, std::chrono::seconds(kLockSeconds / 3), [this] { return stop_; })) {
        g.unlock();
        store_.refresh(path_, token_);
        g.lock();
      }
    }
    WebDAVObjects& store_;
    const std::string path_, token_;
    std::mutex mu_;
    std::condition_variable cv_;
    bool stop_ = false;
    std::thread thread_;
  };

  std::string path(std::string_view key) const { return ObjectPath(prefix_, key); }

  static bool sharedObject(std::string_view key) { return key == kManifestKey || key == kEnvelopeKey; }

  core::Status finishPut(core::Result<HttpResponse> resp) {
    if (resp) return core::Ok();
    // A missing collection: create every collection again next time.
    if (auto h = AsHTTPError(resp.error()); h && h->StatusCode == 409) {
      std::lock_guard lock(mu_);
      dirs_.clear();
    }
    return core::Fail(resp.error());
  }

  core::Result<HttpResponse> put(const core::Context& ctx, const std::string& objectPath, std::string_view bytes,
                                 std::string_view expectedETag, const std::string& token, bool conditional = true) {
    std::vector<HttpHeader> extra;
    if (!token.empty()) extra.push_back({"If", "(<" + token + ">)"});
    return request(ctx, "PUT", objectPath, expectedETag, bytes, kErrorBodyLimit, extra, conditional);
  }

  // The write under the lock, always under a condition as well: the lock
  // keeps out devices that lock, the condition everything else (a device
  // whose check was answered by a stale cache, a server or a proxy that
  // lost the lock). A replacement keeps its If-Match. A creation looks
  // first: a server may have made an empty resource of the locked name
  // (lighttpd does, as RFC 4918 allows), or a device that died holding a
  // lock may have left one. An object with content is another device's, a
  // lost race; an empty one is replaced under If-Match with its own ETag;
  // none is created under If-None-Match: *. A write that fails leaves no
  // empty resource behind.
  core::Status putLocked(const core::Context& ctx, const std::string& objectPath, std::string_view bytes,
                         std::string_view expectedETag, const std::string& token) {
    if (!expectedETag.empty()) return finishPut(put(ctx, objectPath, bytes, expectedETag, token));
    auto current = placeholder(ctx, objectPath);
    if (!current) return core::Fail(current.error());
    auto written = put(ctx, objectPath, bytes, *current, token);
    if (!written && !current->empty()) {
      auto [cleanup, cancel] = core::WithTimeout(core::Context(), std::chrono::seconds(10));
      (void)request(cleanup, "DELETE", objectPath, *current, "", kErrorBodyLimit, {{"If", "(<" + token + ">)"}},
                    true, "If-Match");
      cancel();
    }
    return finishPut(std::move(written));
  }

  // The ETag of the empty resource at `objectPath`, "" when there is none,
  // or ErrVersionChanged when the object has content. A weak ETag (Apache
  // gives one for about a second after a write) is waited out.
  core::Result<std::string> placeholder(const core::Context& ctx, const std::string& objectPath) {
    for (int waited = 0;; ++waited) {
      auto current = request(ctx, "GET", objectPath, "", "", kErrorBodyLimit);
      if (!current) {
        if (current.error().Is(ErrRemoteNotFound())) return std::string();
        return core::Fail(current.error());
      }
      if (!current->body.empty() || current->bodyTooLarge) return core::Fail(ErrVersionChanged());
      std::string etag = current->Header("ETag");
      if (StrongETag(etag)) return etag;
      if (waited >= ObjectProvider::kWeakETagRetries) return core::Fail(ErrWeakETag());
      if (ctx.WaitFor(ObjectProvider::kWeakETagInterval)) return core::Fail(ctx.Err());
    }
  }

  core::Result<HttpResponse> request(const core::Context& ctx, const std::string& method, std::string_view objectPath,
                                     std::string_view expectedETag, std::string_view body, std::size_t limit,
                                     const std::vector<HttpHeader>& extra = {}, bool conditional = true,
                                     std::string_view conditionHeader = "") {
    HttpRequest req;
    req.method = method;
    req.url = AtPath(base_, objectPath);
    req.body = std::string(body);
    for (const auto& h : extra) req.Set(h.name, h.value);
    // The header's value is built in one buffer, wiped once it is copied:
    // no temporary with the password (or its Base64) is left in freed memory.
    if (!cfg_.BearerToken.empty()) {
      core::SecretBytes value;
      value.append("Bearer ");
      value.append(cfg_.BearerToken.Reveal());
      req.Set("Authorization", value.view());
    } else if (!cfg_.Username.empty() || !cfg_.Password.empty()) {
      core::SecretBytes pair;
      pair.append(cfg_.Username);
      pair.append(":");
      pair.append(cfg_.Password.Reveal());
      std::string encoded = core::Base64Encode(pair.span());
      core::SecretBytes value;
      value.append("Basic ");
      value.append(encoded);
      core::Wipe(encoded);
      req.Set("Authorization", value.view());
    }
    if (method == "PUT") {
      if (conditional) {
        SetPutHeaders(req, expectedETag);
      } else {
        req.Set("Content-Type", "application/json");
      }
    } else if (conditional && !conditionHeader.empty() && !expectedETag.empty()) {
      req.Set(std::string(conditionHeader), std::string(expectedETag));
    }
    auto resp = client_->Send(ctx, req, kOp, limit);
    for (auto& h : req.headers) core::Wipe(h.value);
    if (!resp) return core::Fail(resp.error());
    if (std::int64_t date = httpDate(resp->Header("Date")); date > 0) {
      std::lock_guard g(mu_);
      clockOffset_ = date - localNow();
    }
    // A write refused by a lock on its collection comes back as 207 with the
    // 423 inside: it wrote nothing.
    if (resp->status == 207 && (method == "PUT" || method == "DELETE")) return core::Fail(MakeHTTPError(423, kOp));
    if (resp->status >= 200 && resp->status <= 299) return resp;
    // A collection answered 409 lacks its parent (or the endpoint's own
    // collection is missing): that is no lost race, so it must not read as
    // a version change.
    if (method == "MKCOL" && resp->status == 409) return core::Fail(MakePlainHTTPError(409, kOp));
    return core::Fail(MakeHTTPError(resp->status, kOp));
  }

  // The server's clock as this store last saw it.
  std::int64_t serverNow() {
    std::lock_guard g(mu_);
    return localNow() + clockOffset_;
  }

  // Takes an exclusive write lock on `objectPath` for kLockSeconds; a
  // replacement takes it under its own condition, so a lost race is seen
  // before anything is sent. Answers the lock token, or "" when the server
  // keeps no locks (the write then relies on its condition alone). A lock
  // held by another device whose lease has lapsed (it died holding it, on
  // a server that never lets locks lapse) is broken once.
  core::Result<std::string> lock(const core::Context& ctx, const std::string& objectPath,
                                 std::string_view expectedETag) {
    {
      std::lock_guard guard(mu_);
      if (noLocks_) return std::string();
    }
    for (int attempt = 0;; ++attempt) {
      const std::string expiry = std::to_string(serverNow() + kLockSeconds);
      const std::string owner = std::string(kLeaseWord) + " " + expiry;
      // Refused (the object is locked, or missing) without harm.
      (void)request(ctx, "PROPPATCH", objectPath, "", leaseProppatch(std::string(kLeaseWord) + " pending " + expiry),
                    kErrorBodyLimit, {{"Content-Type", "application/xml; charset=utf-8"}});
      std::vector<HttpHeader> headers = {{"Content-Type", "application/xml; charset=utf-8"},
                                         {"Depth", "0"},
                                         {"Timeout", "Second-" + std::to_string(kLockSeconds)}};
      if (!expectedETag.empty()) headers.push_back({"If-Match", std::string(expectedETag)});
      auto resp = request(ctx, "LOCK", objectPath, "",
                          std::string(kLockInfoHead) + owner + std::string(kLockInfoTail), kErrorBodyLimit, headers);
      if (!resp) {
        auto h = AsHTTPError(resp.error());
        if (h && h->StatusCode == 423) {
          auto held = heldLock(ctx, objectPath);
          if (held.wait <= 0 && attempt == 0) {
            // Lapsed, or given back meanwhile: take it (once).
            if (!held.token.empty()) breakLock(objectPath, held.token);
            continue;
          }
          return core::Fail(busyError(held.wait > 0 ? held.wait : kLockSeconds));
        }
        // No status (the network, the context), a refused login or a lost
        // race (412) end the write here.
        if (!h || h->StatusCode == 401 || h->StatusCode == 412) return core::Fail(resp.error());
        // A server without locks (or whose locks fail) still takes the
        // conditional write; one that does not know the method never will.
        if (h->StatusCode == 405 || h->StatusCode == 501) {
          std::lock_guard guard(mu_);
          noLocks_ = true;
        }
        return std::string();
      }
      std::string token = resp->Header("Lock-Token");
      if (token.size() < 3 || token.front() != '<' || token.back() != '>') {
        std::lock_guard guard(mu_);
        noLocks_ = true;
        return std::string();
      }
      token = token.substr(1, token.size() - 2);
      writeLease(ctx, objectPath, token);
      return token;
    }
  }

  struct heldLockInfo {
    std::string token;  // the lock's token, when the server shows it
    std::int64_t wait = 0;  // seconds until its lease lapses; 0 when it has
  };

  // Who holds the lock on `objectPath`, and until when: the later of the
  // lease in the lock's owner and the refreshed lease of its token. A lock
  // without a lease of ours lapses on the server's own timer, except one on
  // an empty resource: that is the LOCK of a device that died creating the
  // object before it wrote its lease (lighttpd, whose locks never lapse,
  // made the empty resource). It counts as lapsed; should its holder still
  // live, its write under the broken token is refused and judged again.
  heldLockInfo heldLock(const core::Context& ctx, const std::string& objectPath) {
    heldLockInfo out;
    out.wait = kLockSeconds;
    auto resp = request(ctx, "PROPFIND", objectPath, "", leasePropfind(), kPropfindLimit,
                        {{"Content-Type", "application/xml; charset=utf-8"}, {"Depth", "0"}});
    if (!resp || resp->bodyTooLarge) return out;
    pugi::xml_document doc;
    if (!doc.load_buffer(resp->body.data(), resp->body.size())) return out;
    auto active = findLocal(doc, "activelock");
    if (!active) {
      out.wait = 0;
      return out;
    }
    out.token = trim(allText(findLocal(active, "locktoken")));
    const std::int64_t expiry = std::max(leaseExpiry(trim(allText(findLocal(active, "owner"))), ""),
                                         leaseExpiry(trim(allText(findLocal(doc, "lease"))), out.token));
    if (expiry < 0) {
      if (trim(allText(findLocal(doc, "getcontentlength"))) == "0") out.wait = 0;
      return out;
    }
    std::int64_t now = httpDate(resp->Header("Date"));
    if (now < 0) now = serverNow();
    out.wait = std::max<std::int64_t>(0, expiry + kLeaseGraceSeconds - now);
    return out;
  }

  void breakLock(const std::string& objectPath, const std::string& token) {
    auto [ctx, cancel] = core::WithTimeout(core::Context(), std::chrono::seconds(10));
    (void)request(ctx, "UNLOCK", objectPath, "", "", kErrorBodyLimit, {{"Lock-Token", "<" + token + ">"}});
    cancel();
  }

  void writeLease(const core::Context& ctx, const std::string& objectPath, const std::string& token) {
    const std::string lease =
        std::string(kLeaseWord) + " " + token + " " + std::to_string(serverNow() + kLockSeconds);
    (void)request(ctx, "PROPPATCH", objectPath, "", leaseProppatch(lease), kErrorBodyLimit,
                  {{"If", "(<" + token + ">)"}, {"Content-Type", "application/xml; charset=utf-8"}});
  }

  // Extends the lock and its lease by kLockSeconds from now.
  void refresh(const std::string& objectPath, const std::string& token) {
    auto [ctx, cancel] = core::WithTimeout(core::Context(), std::chrono::seconds(kLockSeconds / 3));
    (void)request(ctx, "LOCK", objectPath, "", "", kErrorBodyLimit,
                  {{"If", "(<" + token + ">)"}, {"Timeout", "Second-" + std::to_string(kLockSeconds)}});
    writeLease(ctx, objectPath, token);
    cancel();
  }

  // Gives the lock back, also when the write's context has ended; a lock
  // that cannot be given back lapses after kLockSeconds.
  void unlock(const std::string& objectPath, const std::string& token) {
    auto [ctx, cancel] = core::WithTimeout(core::Context(), std::chrono::seconds(10));
    (void)request(ctx, "UNLOCK", objectPath, "", "", kErrorBodyLimit, {{"Lock-Token", "<" + token + ">"}});
    cancel();
  }

  // Sends MKCOL once per collection that `objectPath` needs, left to right;
  // 405 means it exists.
  core::Status ensureCollections(const core::Context& ctx, const std::string& objectPath) {
    for (std::size_t slash = objectPath.find('/'); slash != std::string::npos;
         slash = objectPath.find('/', slash + 1)) {
      std::string dir = objectPath.substr(0, slash + 1);
      {
        std::lock_guard lock(mu_);
        if (dirs_.contains(dir)) continue;
      }
      auto resp = request(ctx, "MKCOL", dir, "", "", kErrorBodyLimit);
      // Apache answers 403 when another client created the same collection
      // in the same instant (its mkdir failed as "exists"); asked again, it
      // answers 405 for a collection that now exists, and a real refusal
      // stays a refusal.
      if (!resp) {
        if (auto h = AsHTTPError(resp.error()); h && h->StatusCode == 403) {
          resp = request(ctx, "MKCOL", dir, "", "", kErrorBodyLimit);
        }
      }
      if (!resp) {
        auto h = AsHTTPError(resp.error());
        if (!h || h->StatusCode != 405) return core::Fail(resp.error());
      }
      std::lock_guard lock(mu_);
      dirs_.insert(dir);
    }
    return core::Ok();
  }

  const Url base_;
  const std::string prefix_;
  const WebDAVConfig cfg_;
  const std::shared_ptr<HttpClient> client_;
  std::mutex mu_;
  std::set<std::string> dirs_;  // collections known to exist, each with its trailing "/"
  bool noLocks_ = false;        // the server answered a LOCK as unknown
  std::int64_t clockOffset_ = 0;  // the server's clock minus ours, in seconds
};

}  // namespace

core::Result<std::shared_ptr<WebDAVProvider>> NewWebDAVProvider(std::string deviceID, const HttpClient* client,
                                                                WebDAVConfig cfg) {
  auto endpoint = ParseEndpoint(cfg.Endpoint);
  if (!endpoint) return core::Fail(endpoint.error());
  if (auto st = RequireSecureEndpoint(*endpoint); !st) return core::Fail(st.error());
  auto prefix = ObjectPrefix(cfg.Prefix);
  if (!prefix) return core::Fail(prefix.error());
  const bool probed = !cfg.ConditionalWritesChecked.empty() && cfg.ConditionalWritesChecked == ConditionalWriteTarget(cfg);
  const std::string etagForm = cfg.ConditionalETagForm;
  auto objects =
      std::make_shared<WebDAVObjects>(std::move(*endpoint), std::move(*prefix), std::move(cfg), RemoteClient(client));
  auto provider = std::make_shared<WebDAVProvider>(std::move(objects), std::move(deviceID));
  if (probed) provider->TrustConditionalWrites(etagForm);
  return provider;
}

}  // namespace velsync
