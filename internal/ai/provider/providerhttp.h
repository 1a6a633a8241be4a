// The HTTP core the four protocol clients share: request building with the
// authentication headers of each kind, model-list paging, the line reader of
// event streams and newline-delimited JSON, the end-of-stream events, and the
// error hygiene that keeps the API key out of every error text.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "internal/ai/provider/http.h"
#include "internal/ai/provider/provider.h"
#include "internal/core/context.h"
#include "internal/core/error.h"
#include "internal/core/json.h"

namespace provider {

// Replies keep the member order they came with, so raw values (tool-call
// arguments) go back out as they were.
using ojson = nlohmann::ordered_json;

// ---- reading replies leniently ----

// Parses one reply object by the strict rule (core::ParseJSONObject).
core::Result<ojson> parseJSON(std::string_view text);

// Typed member access where a member name matches without regard to case,
// a missing or null member reads as the empty value, and a member of another
// type is a decoding error (the first one is kept).
class decoder {
 public:
  // The member, or nullptr when `o` is no object or the member is missing or null.
  const ojson* get(const ojson& o, std::string_view key);
  // A raw member as JSON text, "null" included; empty when missing.
  std::string raw(const ojson& o, std::string_view key);
  std::string str(const ojson& o, std::string_view key);
  std::int64_t integer(const ojson& o, std::string_view key);
  std::optional<std::int64_t> optInteger(const ojson& o, std::string_view key);
  bool boolean(const ojson& o, std::string_view key);
  const ojson* object(const ojson& o, std::string_view key);  // an object or nullptr
  const ojson* array(const ojson& o, std::string_view key);   // an array or nullptr
  // Checks that a whole decoded value is an object (or null).
  bool record(const ojson& v);
  core::Status status() const;

 private:
  void mismatch(std::string_view key, std::string_view want);
  std::optional<std::string> err_;
};

// ---- writing request bodies ----

// Writes any JSON value with the writer's escaping; object members in
// sorted order.
void writeValue(core::JsonWriter& w, const nlohmann::json& v);
// Valid JSON text made compact, with "<", ">", "&", U+2028 and U+2029 in
// strings escaped; the order of members is kept.
std::string compactJSON(std::string_view valid);

// ---- small rules ----

// Valid JSON text of any kind, nested no deeper than replies may be.
bool jsonValueOK(std::string_view text);
// Trimmed text ("{}" when empty), and whether it is a JSON object.
std::pair<std::string, bool> jsonObject(std::string_view text);
bool isSSEDone(std::string_view data);
// Tool-call id to tool name over every call with an id; a later call wins.
std::map<std::string, std::string> modelToolNames(const std::vector<Message>& messages);
// prefix + "_" + 26 random base32 characters.
std::string newToolCallID(std::string_view prefix);
double clampTemperature(double v, double max);
std::vector<std::string> sortedModels(std::vector<std::string> names);
std::string queryEscape(std::string_view s);
std::string pathEscape(std::string_view s);

// ---- error hygiene ----

// The key, its JSON-string form, its query-escaped and path-escaped forms.
std::vector<std::string> keySpellings(std::string_view key);
std::string safeErrorText(std::string_view text, std::string_view key);
std::string boundedErrorDetail(std::string_view detail, std::string_view key);
// The error of a reply outside 2xx: "HTTP <code> <reason>: <detail>".
core::Error apiStatusError(int code, std::string text);
core::Error readAPIError(Body& body, int code, std::string_view key);
core::Error wrapError(const core::Context& ctx, std::string_view op, const core::Error& err, std::string_view key);
// The error a stream event's raw "error" member carries, if any.
std::optional<core::Error> streamAPIError(const ojson* raw);

// ---- streams ----

using Emit = std::function<void(StreamEvent)>;
// Hands an event to `cb`; drops it when `cb` is empty or `ctx` has ended.
Emit streamEmitter(const core::Context& ctx, const StreamCallback& cb);
// The usage event (when there is one), then the context's error when it has
// ended, else the final event.
core::Status finishStream(const core::Context& ctx, const Emit& emit, const std::string& stopReason,
                          const std::optional<Usage>& usage);

// Data of one line (event-stream "data:" or one NDJSON line) with the current
// event name; returns true to stop reading.
using DataHandler = std::function<core::Result<bool>(std::string_view event, std::string_view data)>;
inline constexpr std::size_t kMaxStreamLine = 2 * 1024 * 1024;
// Reads `body` line by line. Returns whether `onData` asked to stop; errors
// come wrapped as "read chat stream: ...".
core::Result<bool> readStream(const core::Context& ctx, Body& body, bool eventStream, const DataHandler& onData,
                              std::string_view key);

// ---- the core of one client ----

using Query = std::map<std::string, std::vector<std::string>>;

struct resolvedChat {
  std::string model;
  const std::vector<Message>* messages = nullptr;
  const std::vector<ToolDef>* tools = nullptr;
  std::optional<double> temperature;
  std::int64_t maxTokens = 0;
};

// One page of a model list: the names and the next cursor (empty: last page).
using ModelPage = std::pair<std::vector<std::string>, std::string>;
using PageFn = std::function<core::Result<ModelPage>(const core::Context& ctx, const std::string& cursor)>;

class providerHTTP {
 public:
  ProviderProfile profile;  // normalised
  vault::SecretString key;
  URLParts base;
  HTTPClient client;

  std::string_view keyText() const { return key.Reveal(); }
  core::Error failure(std::string_view text) const;
  core::Error wrap(const core::Context& ctx, std::string_view op, const core::Error& err) const {
    return wrapError(ctx, op, err, keyText());
  }
  std::string versionedPath(std::string_view version, std::string_view path) const;
  core::Result<resolvedChat> resolveChat(const ChatRequest& req) const;
  // The open response of a 2xx reply. `body` is encoded JSON, or nullptr.
  core::Result<std::unique_ptr<Response>> request(const core::Context& ctx, std::string_view method,
                                                  std::string_view path, const Query& query, const std::string* body,
                                                  std::string_view accept) const;
  core::Result<ojson> getJSON(const core::Context& ctx, std::string_view path, const Query& query) const;
  core::Result<std::vector<std::string>> listModelPages(const core::Context& ctx, const PageFn& page) const;
  core::Result<bool> readStream(const core::Context& ctx, Body& body, bool eventStream,
                                const DataHandler& onData) const {
    return provider::readStream(ctx, body, eventStream, onData, keyText());
  }
};

// Builds the core of a client (used by NewClient and by tests that drive the
// stream decoders without a network).
core::Result<std::shared_ptr<const providerHTTP>> newProviderHTTP(const ProviderProfile& profile,
                                                                  vault::SecretString key, const HTTPClient* http);

}  // namespace provider
