/*
 * Keeps the process-wide service hosts, fills the gaps in a profile and holds the helpers the chat
 * clients share. Normalized asks for the hosts only when a profile has no URL of its own, so a
 * host change reaches profiles normalised later, not clients already built. NewClient builds the
 * HTTP core first, then moves it into the function for the profile's kind. For a streamed reply,
 * streamResponse joins a decoder to the caller's callback and runStream feeds it until the stream
 * stops. The remaining helpers collect message turns and write request JSON.
 */
#include <mutex>

#include "internal/ai/provider/clients.h"
#include "internal/ai/provider/provider.h"
#include "internal/core/snippets.h"

namespace provider {
namespace {

// A function-local static is built on first use, so code running during static initialisation in
// another file can already take the lock.
std::mutex& hostsMutex() {
  static std::mutex m;
  return m;
}
// Hands out the shared object itself; hold hostsMutex for as long as the reference is in use.
ServiceHosts& hostsValue() {
  static ServiceHosts h;
  return h;
}

// An unknown kind gives an empty string, so the profile's URL stays empty; newProviderHTTP refuses
// such a kind before it looks at the URL.
std::string defaultEndpoint(std::string_view kind, const ServiceHosts& h) {
  if (kind == kKindOpenAICompatible) return "https://" + h.openAI + "/v1";
  if (kind == kKindAnthropic) return "https://" + h.anthropic;
  if (kind == kKindGemini) return "https://" + h.gemini;
  if (kind == kKindOllama) return "http://127.0.0.1:11434";
  return {};
}

// Keeps a time-out in seconds that still fits a signed 64-bit count of
// nanoseconds.
constexpr std::int64_t kMaxTimeoutSec = 9223372036;

}  // namespace

// The copy is made before the lock is released, so the caller can read it without locking.
ServiceHosts CurrentServiceHosts() {
  std::lock_guard lock(hostsMutex());
  return hostsValue();
}

void SetServiceHosts(ServiceHosts hosts) {
  std::lock_guard lock(hostsMutex());
  hostsValue() = std::move(hosts);
}

ProviderProfile ProviderProfile::Normalized() const {
  ProviderProfile p = *this;
  p.BaseURL = std::string(core::TrimUnicodeSpace(p.BaseURL));
  while (!p.BaseURL.empty() && p.BaseURL.back() == '/') p.BaseURL.pop_back();
  if (p.BaseURL.empty()) p.BaseURL = defaultEndpoint(p.Kind, CurrentServiceHosts());
  p.Model = std::string(core::TrimUnicodeSpace(p.Model));
  // The limit is 2 for every kind here; resolveChat narrows it to 1 for Anthropic.
  p.Temperature = clampTemperature(p.Temperature, 2);
  if (p.MaxTokens <= 0) p.MaxTokens = 4096;
  if (p.TimeoutSec <= 0) p.TimeoutSec = 90;
  // 9223372036 s is 9223372036000000000 ns, just under the signed 64-bit maximum of
  // 9223372036854775807; one more second would overflow.
  if (p.TimeoutSec > kMaxTimeoutSec) p.TimeoutSec = kMaxTimeoutSec;
  return p;
}

std::vector<ProviderProfile> DefaultProviderPresets() {
  // One snapshot serves all presets, so a SetServiceHosts call in between cannot mix old and new
  // hosts.
  const ServiceHosts h = CurrentServiceHosts();
  auto preset = [](std::string id, std::string name, std::string_view kind, std::string url, std::string model) {
    ProviderProfile p;
    p.ID = std::move(id);
    p.Name = std::move(name);
    p.Kind = std::string(kind);
    p.BaseURL = std::move(url);
    p.Model = std::move(model);
    // Turns the token limit and time-out left at 0 into 4096 and 90.
    return p.Normalized();
  };
  return {
      preset("openai", "OpenAI", kKindOpenAICompatible, "https://" + h.openAI + "/v1", "gpt-4o-mini"),
      preset("deepseek", "DeepSeek", kKindOpenAICompatible, "https://" + h.deepSeek + "/v1", "deepseek-flash"),
      preset("anthropic", "Anthropic", kKindAnthropic, "https://" + h.anthropic, "claude-sonnet-4-6"),
      preset("gemini", "Google Gemini", kKindGemini, "https://" + h.gemini, "gemini-3.5-flash-lite"),
      preset("openrouter", "OpenRouter", kKindOpenAICompatible, "https://" + h.openRouter + "/api/v1",
             "openai/gpt-4o-mini"),
      preset("ollama", "Local Ollama", kKindOllama, "http://127.0.0.1:11434", "qwen3:8b"),
      preset("custom", "Custom OpenAI-Compatible", kKindOpenAICompatible, "http://127.0.0.1:8000/v1", ""),
  };
}

core::Result<std::unique_ptr<Client>> NewClient(const ProviderProfile& profile, vault::SecretString key,
                                                const HTTPClient* http) {
  auto core = newProviderHTTP(profile, std::move(key), http);
  if (!core) return core::Fail(core.error());
  // A copy, because the core is moved away in the calls below.
  const std::string kind = (*core)->profile.Kind;
  if (kind == kKindAnthropic) return newAnthropicClient(std::move(*core));
  if (kind == kKindGemini) return newGeminiClient(std::move(*core));
  if (kind == kKindOllama) return newOllamaClient(std::move(*core));
  // newProviderHTTP has refused unknown kinds, so only the OpenAI-compatible one is left.
  return newOpenAIClient(std::move(*core));
}

core::Status streamResponse(const providerHTTP& core, Response& resp, decoderMaker make, const StreamCallback& cb) {
  const core::Context& ctx = resp.context();
  // The emitter keeps a pointer to `cb`, so the decoder must not outlive this call.
  auto dec = make(core, streamEmitter(ctx, cb));
  return runStream(ctx, core, resp, *dec);
}

core::Result<std::vector<std::string>> listNames(const core::Context& ctx, const providerHTTP& core,
                                                 std::string_view path, std::string_view list,
                                                 const std::function<std::string(decoder&, const ojson&)>& name) {
  auto v = core.getJSON(ctx, path, {});
  if (!v) return core::Fail(v.error());
  decoder d;
  std::vector<std::string> names;
  if (const ojson* items = d.array(*v, list)) {
    for (const ojson& m : *items) {
      // A mismatch is only remembered here and the loop goes on; the status check below then fails
      // the whole list, so one bad entry is not silently skipped.
      d.record(m);
      names.push_back(name(d, m));
    }
  }
  if (auto st = d.status(); !st) return core::Fail(core.wrap(ctx, "decode model list", st.error()));
  return sortedModels(std::move(names));
}

core::Status runStream(const core::Context& ctx, const providerHTTP& core, Body& body, streamDecoder& dec) {
  auto stopped = core.readStream(ctx, body, dec.eventStream(), [&](std::string_view event, std::string_view data) {
    return dec.onData(event, data);
  });
  if (!stopped) return core::Fail(stopped.error());
  // The flag tells the decoder whether its handler asked to stop (true) or the input simply ended
  // (false).
  return dec.finish(ctx, *stopped);
}

// Consecutive messages of one role share a turn: user, user, assistant gives two turns, the first
// with the items of both user messages.
void appendTurn(std::vector<turn>& turns, const std::string& role, std::vector<std::string> items) {
  if (!turns.empty() && turns.back().role == role) {
    for (std::string& i : items) turns.back().items.push_back(std::move(i));
    return;
  }
  turns.push_back(turn{role, std::move(items)});
}

// The items are finished JSON texts, hence Raw. No items gives null, not an empty list.
void writeItems(core::JsonWriter& w, const std::vector<std::string>& items) {
  if (items.empty()) {
    w.Null();
    return;
  }
  w.BeginArray();
  for (const std::string& i : items) w.Raw(i);
  w.EndArray();
}

void writeFunctionTools(core::JsonWriter& w, const std::vector<ToolDef>& tools) {
  w.BeginArray();
  for (const ToolDef& t : tools) {
    w.BeginObject().Str("type", "function").Key("function").BeginObject();
    w.Str("name", t.Name).StrOmitEmpty("description", t.Description);
    if (t.Parameters.is_object() && !t.Parameters.empty()) {
      w.Key("parameters");
      writeValue(w, t.Parameters);
    }
    w.EndObject().EndObject();
  }
  w.EndArray();
}

}  // namespace provider
