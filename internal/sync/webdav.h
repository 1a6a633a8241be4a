// The WebDAV backend: an object store over one collection of a WebDAV
// server (GET, PUT, DELETE, MKCOL for the collections an object's path
// needs, and LOCK/UNLOCK around writes of the manifest and the key envelope,
// with PROPFIND and PROPPATCH for the locks' leases; it never lists a
// collection).
#pragma once

#include <memory>
#include <mutex>
#include <set>
#include <string>

#include "internal/sync/http.h"
#include "internal/sync/objectstore.h"
#include "internal/sync/provider.h"

namespace velsync {

class WebDAVProvider final : public ObjectProvider {
 public:
  using ObjectProvider::ObjectProvider;
  // How long a write lock on the manifest or the envelope holds without
  // being refreshed: a device that dies holding one stops the others for
  // at most this long (and a few seconds of the server's clock).
  static constexpr int kLockSeconds = 20;
};

// Builds the provider; `client` lends its settings (none: a 45-second limit).
// A bearer token wins over Basic credentials; with neither, none is sent.
// Plain http is refused unless the host is a loopback address.
core::Result<std::shared_ptr<WebDAVProvider>> NewWebDAVProvider(std::string deviceID, const HttpClient* client,
                                                                WebDAVConfig cfg);

}  // namespace velsync
