// Turning a stored sync target into its provider, so that the desktop hands
// over the target and never builds (or names) a concrete provider itself.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string_view>
#include <vector>

#include "internal/core/records.h"
#include "internal/sync/cloud.h"
#include "internal/sync/provider.h"
#include "internal/vault/masking.h"

namespace velsync {

// Secrets of the target already in memory (just typed, or just received):
// used as they are instead of being read back from the vault.
struct KnownSecrets {
  vault::SecretString S3SecretKey;
  vault::SecretString WebDAVPassword;
  vault::SecretString AccessToken;
  vault::SecretString RefreshToken;
};

// Unseals the secret stored under `id` of `kind`.
using SecretReader = std::function<core::Result<vault::SecretString>(std::string_view id, core::SecretKind kind)>;
// Keeps the tokens of a session the cloud service refreshed.
using SessionSaver = DodiRuvazProvider::RefreshCallback;

struct ProviderOptions {
  const HttpClient* Client = nullptr;  // lends its settings; none: a 45-second limit
  SessionSaver OnRefresh;
};

// The provider of `cfg`'s backend; null when the target has none yet (off,
// an S3 target without bucket or secret, a WebDAV target without endpoint,
// a cloud target without sign-in). A secret the target needs comes from
// `known` when it is there, else from `read` (an empty id reads as empty).
// Nothing is sent.
core::Result<std::shared_ptr<RemoteProvider>> NewTargetProvider(const SyncConfig& cfg, const KnownSecrets& known,
                                                                const SecretReader& read,
                                                                const ProviderOptions& opts = {});

// The cloud service behind `remote`, for its account calls; null for every
// other remote.
std::shared_ptr<DodiRuvazProvider> CloudOf(const std::shared_ptr<RemoteProvider>& remote);
// The sign-in behind `remote`; nullopt unless it is the cloud service.
std::optional<AuthSession> SessionOf(const std::shared_ptr<RemoteProvider>& remote);
// The devices of the account behind `remote`; nullopt unless it is the cloud
// service.
std::optional<core::Result<std::vector<DeviceInfo>>> ListDevicesOf(const core::Context& ctx,
                                                                   const std::shared_ptr<RemoteProvider>& remote);

}  // namespace velsync
