#include "internal/sync/webdav.h"

#include "internal/core/encoding.h"
#include "internal/core/secret.h"

namespace velsync {

namespace {

constexpr std::string_view kOp = "WebDAV";
constexpr std::string_view kDownloadOp = "WebDAV 下载";
constexpr std::size_t kErrorBodyLimit = 4096;
constexpr int kLockSeconds = 60;
constexpr std::string_view kLockInfo =
    "<?xml version=\"1.0\" encoding=\"utf-8\"?>\n"
    "<D:lockinfo xmlns:D=\"DAV:\"><D:lockscope><D:exclusive/></D:lockscope>"
    "<D:locktype><D:write/></D:locktype></D:lockinfo>";

class WebDAVObjects final : public ObjectStore {
 public:
  WebDAVObjects(Url base, std::string prefix, WebDAVConfig cfg, std::shared_ptr<HttpClient> client)
      : base_(std::move(base)), prefix_(std::move(prefix)), cfg_(std::move(cfg)), client_(std::move(client)) {}

  core::Result<Object> Get(const core::Context& ctx, std::string_view key) override {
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
    // writer is answered 423, a version change, and reads again.
    std::string token;
    if (sharedObject(key)) {
      auto locked = lock(ctx, p, expectedETag);
      if (!locked) return core::Fail(locked.error());
      token = std::move(*locked);
    }
    std::vector<HttpHeader> extra;
    if (!token.empty()) extra.push_back({"If", "(<" + token + ">)"});
    auto resp = request(ctx, "PUT", p, expectedETag, bytes, kErrorBodyLimit, extra);
    if (!token.empty()) unlock(p, token);
    if (!resp) {
      // A missing collection: create every collection again next time.
      if (auto h = AsHTTPError(resp.error()); h && h->StatusCode == 409) {
        std::lock_guard lock(mu_);
        dirs_.clear();
      }
      return core::Fail(resp.error());
    }
    return core::Ok();
  }

  core::Status Delete(const core::Context& ctx, std::string_view key) override {
    auto resp = request(ctx, "DELETE", path(key), "", "", kErrorBodyLimit);
    if (!resp) return core::Fail(resp.error());
    return core::Ok();
  }

 private:
  std::string path(std::string_view key) const { return ObjectPath(prefix_, key); }

  core::Result<HttpResponse> request(const core::Context& ctx, const std::string& method, std::string_view objectPath,
                                     std::string_view expectedETag, std::string_view body, std::size_t limit,
                                     const std::vector<HttpHeader>& extra = {}) {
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
    if (method == "PUT") SetPutHeaders(req, expectedETag);
    auto resp = client_->Send(ctx, req, kOp, limit);
    for (auto& h : req.headers) core::Wipe(h.value);
    if (!resp) return core::Fail(resp.error());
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

  static bool sharedObject(std::string_view key) { return key == kManifestKey || key == kEnvelopeKey; }

  // Takes an exclusive write lock on `objectPath` under the write's own
  // condition, so a lost race is seen before anything is sent. Answers the
  // lock token, or "" when the server keeps no locks (the write then relies
  // on its condition alone).
  core::Result<std::string> lock(const core::Context& ctx, const std::string& objectPath,
                                 std::string_view expectedETag) {
    {
      std::lock_guard guard(mu_);
      if (noLocks_) return std::string();
    }
    WriteCondition cond = ObjectCondition(expectedETag);
    auto resp = request(ctx, "LOCK", objectPath, "", kLockInfo, kErrorBodyLimit,
                        {{"Content-Type", "application/xml; charset=utf-8"},
                         {"Depth", "0"},
                         {"Timeout", "Second-" + std::to_string(kLockSeconds)},
                         {cond.header, cond.value}});
    if (!resp) {
      auto h = AsHTTPError(resp.error());
      // No status (the network, the context), a refused login, a lost race
      // (412) or another writer's lock (423) end the write here.
      if (!h || h->StatusCode == 401 || h->StatusCode == 412 || h->StatusCode == 423) return core::Fail(resp.error());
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
    return token.substr(1, token.size() - 2);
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
  auto objects =
      std::make_shared<WebDAVObjects>(std::move(*endpoint), std::move(*prefix), std::move(cfg), RemoteClient(client));
  auto provider = std::make_shared<WebDAVProvider>(std::move(objects), std::move(deviceID));
  if (probed) provider->TrustConditionalWrites();
  return provider;
}

}  // namespace velsync
