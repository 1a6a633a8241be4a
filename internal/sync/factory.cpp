/*
 * Picks the backend named by a stored sync target, gathers its secrets and returns the provider
 * behind the common remote type. Each branch checks first that the target is set up, then resolves
 * the secrets and builds the provider last, so a half-configured target gives a null provider
 * without a secret being read. Errors from reading or building come back as failures, distinct
 * from that null success. The functions after it go the other way and recover the cloud provider
 * from a remote by its runtime type.
 */
#include "internal/sync/factory.h"

#include "internal/sync/s3.h"
#include "internal/sync/webdav.h"

namespace velsync {

namespace {

// A secret in memory wins even when an id is given. Without an id or a reader the result is an
// empty secret, not an error, which lets a WebDAV target without a password go through.
core::Result<vault::SecretString> secretOf(const vault::SecretString& known, const std::string& id,
                                           core::SecretKind kind, const SecretReader& read) {
  if (!known.empty()) return known;
  if (id.empty() || !read) return vault::SecretString();
  return read(id, kind);
}

}  // namespace

core::Result<std::shared_ptr<RemoteProvider>> NewTargetProvider(const SyncConfig& cfg, const KnownSecrets& known,
                                                                const SecretReader& read,
                                                                const ProviderOptions& opts) {
  using Remote = std::shared_ptr<RemoteProvider>;
  if (cfg.Backend == BackendDodiRuvaz) {
    const auto& d = cfg.DodiRuvaz;
    // Both ids are required even if `known` carries the tokens: tokens without ids still count as
    // signed out.
    if (d.AccessTokenSecretID.empty() || d.RefreshTokenSecretID.empty()) return Remote();
    auto access = secretOf(known.AccessToken, d.AccessTokenSecretID, core::SecretKind::SyncAccessToken, read);
    if (!access) return core::Fail(access.error());
    auto refresh = secretOf(known.RefreshToken, d.RefreshTokenSecretID, core::SecretKind::SyncRefreshToken, read);
    if (!refresh) return core::Fail(refresh.error());
    auto p = DodiRuvazProvider::New(d.Endpoint, opts.Client);
    if (!p) return core::Fail(p.error());
    AuthSession session;
    session.AccessToken = std::move(*access);
    session.RefreshToken = std::move(*refresh);
    session.DeviceID = d.DeviceID;
    session.User.ID = d.UserID;
    session.User.Email = d.UserEmail;
    (*p)->SetSession(std::move(session));
    if (opts.OnRefresh) (*p)->SetRefreshCallback(opts.OnRefresh);
    return Remote(*p);
  }
  if (cfg.Backend == BackendS3) {
    if (cfg.S3.Bucket.empty() || (cfg.S3.SecretID.empty() && known.S3SecretKey.empty())) return Remote();
    auto secret = secretOf(known.S3SecretKey, cfg.S3.SecretID, core::SecretKind::SyncS3Secret, read);
    if (!secret) return core::Fail(secret.error());
    S3Config s3 = cfg.S3;
    s3.SecretKey = std::move(*secret);
    s3.SessionToken = {};
    auto p = NewS3Provider(cfg.DeviceID, opts.Client, std::move(s3));
    if (!p) return core::Fail(p.error());
    return Remote(*p);
  }
  if (cfg.Backend == BackendWebDAV) {
    if (cfg.WebDAV.Endpoint.empty()) return Remote();
    auto pass = secretOf(known.WebDAVPassword, cfg.WebDAV.SecretID, core::SecretKind::SyncWebDAVPass, read);
    if (!pass) return core::Fail(pass.error());
    WebDAVConfig dav = cfg.WebDAV;
    dav.Password = std::move(*pass);
    dav.BearerToken = {};
    auto p = NewWebDAVProvider(cfg.DeviceID, opts.Client, std::move(dav));
    if (!p) return core::Fail(p.error());
    return Remote(*p);
  }
  return Remote();
}

std::shared_ptr<DodiRuvazProvider> CloudOf(const std::shared_ptr<RemoteProvider>& remote) {
  // A null remote casts to null; otherwise the result shares ownership with `remote`.
  return std::dynamic_pointer_cast<DodiRuvazProvider>(remote);
}

std::optional<AuthSession> SessionOf(const std::shared_ptr<RemoteProvider>& remote) {
  if (auto cloud = CloudOf(remote)) return cloud->Session();
  return std::nullopt;
}

std::optional<core::Result<std::vector<DeviceInfo>>> ListDevicesOf(const core::Context& ctx,
                                                                   const std::shared_ptr<RemoteProvider>& remote) {
  // An empty outer optional means another kind of remote; a failed call is a filled optional
  // holding the error.
  if (auto cloud = CloudOf(remote)) return cloud->ListDevices(ctx);
  return std::nullopt;
}

}  // namespace velsync
