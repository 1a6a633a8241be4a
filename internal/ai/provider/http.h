// One HTTP exchange over libcurl with a body that is read as it arrives.
// Redirects are decided here, hop by hop, by the client's rule (libcurl never
// follows one by itself); the exchange's time-out and the caller's context
// both end a transfer at once, wherever it waits.
#pragma once

#include <cstddef>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "internal/ai/provider/provider.h"
#include "internal/core/context.h"
#include "internal/core/error.h"

namespace provider {

// A body read in pieces.
class Body {
 public:
  virtual ~Body() = default;
  // Up to `n` bytes into `buf`; 0 at the end of the body.
  virtual core::Result<std::size_t> Read(char* buf, std::size_t n) = 0;
};

// A body held in memory (tests, fuzzing).
class StringBody : public Body {
 public:
  explicit StringBody(std::string data, std::size_t piece = 0) : data_(std::move(data)), piece_(piece) {}
  core::Result<std::size_t> Read(char* buf, std::size_t n) override;

 private:
  std::string data_;
  std::size_t off_ = 0;
  std::size_t piece_;  // largest read, 0: any
};

struct HTTPRequest {
  std::string method;
  std::string url;
  // Header lines "Name: value"; wiped when the request goes (they may carry
  // the API key).
  std::vector<std::string> headers;
  std::optional<std::string> body;

  HTTPRequest() = default;
  HTTPRequest(const HTTPRequest&) = delete;
  HTTPRequest& operator=(const HTTPRequest&) = delete;
  HTTPRequest(HTTPRequest&&) = default;
  HTTPRequest& operator=(HTTPRequest&&) = default;
  ~HTTPRequest();
};

class Response : public Body {
 public:
  ~Response() override;
  int status() const { return status_; }
  // Header values by lower-case name.
  std::optional<std::string> header(std::string_view lowerName) const;
  core::Result<std::size_t> Read(char* buf, std::size_t n) override;
  // The exchange's own context: the caller's, bounded by the client's
  // time-out.
  const core::Context& context() const { return ctx_; }

 private:
  friend core::Result<std::unique_ptr<Response>> Do(const core::Context&, const HTTPClient&, HTTPRequest);
  struct Transfer;
  Response() = default;
  int status_ = 0;
  std::multimap<std::string, std::string> headers_;
  core::Context ctx_;
  core::CancelFunc cancel_;
  std::unique_ptr<Transfer> t_;
};

// Sends `req` and returns once the final reply's status and headers are in.
// A transport failure and a refused redirect are plain errors (the redirect
// rule's own error text); the context's end gives its own condition.
core::Result<std::unique_ptr<Response>> Do(const core::Context& ctx, const HTTPClient& client, HTTPRequest req);

// URL pieces as libcurl parses them; nullopt when it cannot.
struct URLParts {
  std::string scheme;  // lower case
  std::string host;    // as written, IPv6 without brackets
  std::string port;    // as written, empty when none
  std::string path;
  bool hasUser = false;
};
std::optional<URLParts> ParseURL(std::string_view url);

}  // namespace provider
