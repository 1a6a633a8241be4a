#include "internal/sync/s3.h"

#include <pugixml.hpp>

#include <chrono>

#include "internal/sync/sigv4.h"

namespace velsync {

namespace {

constexpr std::string_view kOp = "S3";
constexpr std::string_view kDownloadOp = "S3 下载";
constexpr std::size_t kErrorDocumentLimit = 4096;

// True when a 400 answer's XML error document names "NotImplemented".
bool notImplemented(const std::string& body) {
  std::string_view doc = std::string_view(body).substr(0, kErrorDocumentLimit);
  pugi::xml_document xml;
  if (!xml.load_buffer(doc.data(), doc.size())) return false;
  return std::string_view(xml.child("Error").child("Code").text().as_string()) == "NotImplemented";
}

class S3Objects final : public ObjectStore {
 public:
  S3Objects(Url base, std::string prefix, S3Config cfg, std::shared_ptr<HttpClient> client)
      : base_(std::move(base)), prefix_(std::move(prefix)), cfg_(std::move(cfg)), client_(std::move(client)) {}

  core::Result<Object> Get(const core::Context& ctx, std::string_view key) override {
    return ObjectFromResponse(ctx, request(ctx, "GET", key, "", ""), kDownloadOp, key);
  }

  core::Status Put(const core::Context& ctx, std::string_view key, std::string_view bytes,
                   std::string_view expectedETag) override {
    auto resp = request(ctx, "PUT", key, expectedETag, bytes);
    if (!resp) return core::Fail(resp.error());
    return core::Ok();
  }

  bool ConcurrentReads() const override { return true; }

  core::Status Delete(const core::Context& ctx, std::string_view key) override {
    auto resp = request(ctx, "DELETE", key, "", "");
    if (!resp) return core::Fail(resp.error());
    return core::Ok();
  }

 private:
  core::Result<HttpResponse> request(const core::Context& ctx, const std::string& method, std::string_view key,
                                     std::string_view expectedETag, std::string_view body) {
    HttpRequest req;
    req.method = method;
    req.url = AtPath(base_, ObjectPath(prefix_, key));
    req.url.rawPath = AwsURIEncode(req.url.path, true);
    req.body = std::string(body);
    if (method == "PUT") SetPutHeaders(req, expectedETag);
    SignV4(req, req.body, std::chrono::system_clock::now(), cfg_);
    auto resp = client_->Send(ctx, req, kOp, method == "GET" ? ObjectLimit(key) : kErrorDocumentLimit);
    if (!resp) return core::Fail(resp.error());
    if (resp->status >= 200 && resp->status <= 299) return resp;
    if (method == "PUT" && (resp->status == 501 || (resp->status == 400 && notImplemented(resp->body)))) {
      return core::Fail(ErrNoConditionalWrite());
    }
    return core::Fail(MakeHTTPError(resp->status, kOp));
  }

  const Url base_;
  const std::string prefix_;
  const S3Config cfg_;
  const std::shared_ptr<HttpClient> client_;
};

bool validBucket(std::string_view bucket) {
  return SafeSegment(bucket) && bucket.find_first_of(":?#@ %") == std::string_view::npos;
}

}  // namespace

core::Result<std::shared_ptr<S3Provider>> NewS3Provider(std::string deviceID, const HttpClient* client, S3Config cfg) {
  if (!validBucket(cfg.Bucket) || cfg.AccessKeyID.empty() || cfg.SecretKey.empty()) {
    return core::Fail("sync: S3 的桶名或访问凭据缺失或无效");
  }
  const bool probed = !cfg.ConditionalWritesChecked.empty() && cfg.ConditionalWritesChecked == ConditionalWriteTarget(cfg);
  const std::string etagForm = cfg.ConditionalETagForm;
  if (cfg.Region.empty()) cfg.Region = "us-east-1";
  if (cfg.Endpoint.empty()) {
    std::string e(kDefaultS3Endpoint);
    e.replace(e.find("{region}"), 8, cfg.Region);
    cfg.Endpoint = e;
  }
  auto endpoint = ParseEndpoint(cfg.Endpoint);
  if (!endpoint) return core::Fail(endpoint.error());
  auto prefix = ObjectPrefix(cfg.Prefix);
  if (!prefix) return core::Fail(prefix.error());
  Url base;
  if (cfg.PathStyle) {
    base = AtPath(*endpoint, cfg.Bucket);
  } else {
    if (endpoint->host.find(':') != std::string::npos) return core::Fail("sync: IPv6 S3 地址请使用路径式访问");
    base = *endpoint;
    base.host = cfg.Bucket + "." + endpoint->host;
  }
  auto objects = std::make_shared<S3Objects>(std::move(base), std::move(*prefix), cfg, RemoteClient(client));
  auto provider = std::make_shared<S3Provider>(std::move(objects), std::move(deviceID));
  if (probed) provider->TrustConditionalWrites(etagForm);
  return provider;
}

}  // namespace velsync
