// The S3 backend: an object store over one bucket of Amazon S3 or any
// service that speaks its object API (GET, PUT and DELETE of one object, no
// listing), every request signed with AWS Signature Version 4.
#pragma once

#include <memory>
#include <string>

#include "internal/sync/http.h"
#include "internal/sync/objectstore.h"
#include "internal/sync/provider.h"

namespace velsync {

// The endpoint used when none is configured; "{region}" stands for the region.
inline constexpr std::string_view kDefaultS3Endpoint = "https://s3.{region}.amazonaws.com";

class S3Provider final : public ObjectProvider {
 public:
  using ObjectProvider::ObjectProvider;
};

// Builds the provider; `client` lends its settings (none: a 45-second limit).
// Plain http is allowed: SigV4 sends no secret.
core::Result<std::shared_ptr<S3Provider>> NewS3Provider(std::string deviceID, const HttpClient* client, S3Config cfg);

}  // namespace velsync
