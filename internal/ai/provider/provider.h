// Streaming chat clients for the model services the assistant talks to
// (OpenAI-compatible, Anthropic, Gemini, Ollama): the profile of a configured
// service, the neutral chat types, and the factory that turns a profile and
// its API key into a Client.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "internal/core/context.h"
#include "internal/core/error.h"
#include "internal/vault/masking.h"

namespace provider {

// The protocol a profile speaks; compared exactly.
using ProviderKind = std::string;
inline constexpr std::string_view kKindOpenAICompatible = "openai_compatible";
inline constexpr std::string_view kKindAnthropic = "anthropic";
inline constexpr std::string_view kKindGemini = "gemini";
inline constexpr std::string_view kKindOllama = "ollama";

// "system", "user", "assistant" or "tool".
using Role = std::string;

// Host names of the vendors' public API endpoints. They are settings: the
// kinds' default endpoints, the presets and the request-body switches of the
// OpenAI-compatible client all read them.
struct ServiceHosts {
  std::string openAI = "api.openai.com";
  std::string deepSeek = "api.deepseek.com";
  std::string anthropic = "api.anthropic.com";
  std::string gemini = "generativelanguage.googleapis.com";
  std::string openRouter = "openrouter.ai";
};
ServiceHosts CurrentServiceHosts();
void SetServiceHosts(ServiceHosts hosts);

// One configured model service. The API key itself never stands here, only
// the id of the vault secret that holds it.
struct ProviderProfile {
  std::string ID;
  std::string Name;
  ProviderKind Kind;
  std::string BaseURL;
  std::string Model;
  std::string APIKeySecretID;
  double Temperature = 0;  // 0: none is sent
  std::int64_t MaxTokens = 0;
  std::int64_t TimeoutSec = 0;  // limit of one whole exchange
  bool Enabled = false;

  // A copy with the URL trimmed (or the kind's default endpoint), the model
  // trimmed and the numbers brought into range.
  ProviderProfile Normalized() const;
  void Normalize() { *this = Normalized(); }
  bool operator==(const ProviderProfile&) const = default;
};

// The seven built-in presets, each normalised.
std::vector<ProviderProfile> DefaultProviderPresets();

struct ToolCall {
  std::string ID;
  std::string Name;
  std::string Arguments;  // JSON text
  bool operator==(const ToolCall&) const = default;
};

struct Message {
  std::string Role;
  std::string Content;
  std::vector<ToolCall> ToolCalls;
  std::string ToolCallID;  // on a "tool" message: the call it answers
  std::string ToolName;    // on a "tool" message: the tool's name
};

struct ToolDef {
  std::string Name;
  std::string Description;
  nlohmann::json Parameters;  // a JSON schema object; null or {} when none
};

struct Usage {
  std::int64_t PromptTokens = 0;
  std::int64_t CompletionTokens = 0;
  std::int64_t TotalTokens = 0;
  bool operator==(const Usage&) const = default;
};

struct ChatRequest {
  std::string Model;  // empty: the profile's
  std::vector<Message> Messages;
  std::vector<ToolDef> Tools;
  std::optional<double> Temperature;  // absent: the profile's rule
  std::int64_t MaxTokens = 0;         // below 1: the profile's
};

// One of: a delta (text, reasoning or both), one completed tool call, the
// usage, or the final event (Done with the stop reason).
struct StreamEvent {
  std::string DeltaText;
  std::string DeltaReasoning;
  std::optional<provider::ToolCall> ToolCall;
  std::optional<provider::Usage> Usage;
  bool Done = false;
  std::string StopReason;
};

using StreamCallback = std::function<void(const StreamEvent&)>;

// The chat client of one profile. It never changes after NewClient, so one
// client may serve several tasks at once. Cancellation and deadlines come
// back as core::ErrCanceled / core::ErrDeadlineExceeded themselves.
class Client {
 public:
  virtual ~Client() = default;
  virtual core::Result<std::vector<std::string>> ListModels(const core::Context& ctx) const = 0;
  // Calls `onEvent` on the caller's thread, in stream order, never after it
  // returned; after an error no final event is emitted.
  virtual core::Status StreamChat(const core::Context& ctx, const ChatRequest& req,
                                  const StreamCallback& onEvent) const = 0;
  virtual core::Status TestConnection(const core::Context& ctx) const = 0;
};

// Decides whether a redirect to `url` is followed after `followed` earlier
// ones: true follows it, false hands back the redirect reply itself as the
// response, an error ends the request.
using RedirectRule = std::function<core::Result<bool>(std::string_view url, int followed)>;

// Settings of the HTTP client a Client is built on.
struct HTTPClient {
  std::chrono::milliseconds timeout{0};  // the whole exchange; 0: none
  RedirectRule checkRedirect;            // empty: follow up to 10
};

// Builds the client of `profile` (normalised first). An empty key sends no
// authentication header. `http`, when given, is copied: its redirect rule is
// kept behind this client's own, and its time-out is kept when it is shorter
// than the profile's.
core::Result<std::unique_ptr<Client>> NewClient(const ProviderProfile& profile, vault::SecretString key,
                                                const HTTPClient* http = nullptr);

// The HTTP status of a reply outside 2xx, when `err` is (or wraps) one.
std::optional<int> APIStatusCode(const core::Error& err);

}  // namespace provider
