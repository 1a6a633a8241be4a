#include "internal/sync/webdav.h"

#include "internal/core/encoding.h"
#include "internal/core/secret.h"

namespace velsync {

namespace {

constexpr std::string_view kOp = "WebDAV";
constexpr std::string_view kDownloadOp = "WebDAV 下载";
constexpr std::size_t kErrorBodyLimit = 4096;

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
    auto resp = request(ctx, "PUT", p, expectedETag, bytes, kErrorBodyLimit);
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
                                     std::string_view expectedETag, std::string_view body, std::size_t limit) {
    HttpRequest req;
    req.method = method;
    req.url = AtPath(base_, objectPath);
    req.body = std::string(body);
    if (!cfg_.BearerToken.empty()) {
      req.Set("Authorization", "Bearer " + cfg_.BearerToken);
    } else if (!cfg_.Username.empty() || !cfg_.Password.empty()) {
      core::SecretBytes pair;
      pair.append(cfg_.Username);
      pair.append(":");
      pair.append(cfg_.Password);
      req.Set("Authorization", "Basic " + core::Base64Encode(pair.span()));
    }
    if (method == "PUT") SetPutHeaders(req, expectedETag);
    auto resp = client_->Send(ctx, req, kOp, limit);
    for (auto& h : req.headers) core::Wipe(h.value);
    if (!resp) return core::Fail(resp.error());
    if (resp->status >= 200 && resp->status <= 299) return resp;
    // A collection answered 409 lacks its parent (or the endpoint's own
    // collection is missing): that is no lost race, so it must not read as
    // a version change.
    if (method == "MKCOL" && resp->status == 409) return core::Fail(MakePlainHTTPError(409, kOp));
    return core::Fail(MakeHTTPError(resp->status, kOp));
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
};

}  // namespace

core::Result<std::shared_ptr<WebDAVProvider>> NewWebDAVProvider(std::string deviceID, const HttpClient* client,
                                                                WebDAVConfig cfg) {
  auto endpoint = ParseEndpoint(cfg.Endpoint);
  if (!endpoint) return core::Fail(endpoint.error());
  if (auto st = RequireSecureEndpoint(*endpoint); !st) return core::Fail(st.error());
  auto prefix = ObjectPrefix(cfg.Prefix);
  if (!prefix) return core::Fail(prefix.error());
  auto objects =
      std::make_shared<WebDAVObjects>(std::move(*endpoint), std::move(*prefix), std::move(cfg), RemoteClient(client));
  return std::make_shared<WebDAVProvider>(std::move(objects), std::move(deviceID));
}

}  // namespace velsync
