// The chat-completions protocol (OpenAI and the services that copy it) and
// the Ollama chat protocol.
#include <algorithm>
#include <cctype>

#include "internal/ai/provider/clients.h"

namespace provider {
namespace {

// Empty text counts as blank too, so absent tool arguments are treated like whitespace.
bool blank(std::string_view s) {
  return std::all_of(s.begin(), s.end(), [](char c) { return std::isspace(static_cast<unsigned char>(c)) != 0; });
}

// Earlier tool calls or tool results in the history count even when this request offers no tools.
bool toolsInPlay(const resolvedChat& chat) {
  if (!chat.tools->empty()) return true;
  return std::any_of(chat.messages->begin(), chat.messages->end(),
                     [](const Message& m) { return !m.ToolCalls.empty() || m.Role == "tool"; });
}

// The message is lower-cased first, so the match does not depend on how the server writes it.
bool mentionsStreamOptions(const core::Error& err) {
  std::string text = err.Message();
  for (char& c : text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return text.find("stream_options") != std::string::npos || text.find("include_usage") != std::string::npos;
}

// One tool call put together from the fragments that share its index.
struct openAICallBuilder {
  std::string id;
  std::string name;
  std::string arguments;
};

// Text and reasoning are emitted as they arrive, while tool calls are gathered in `builders_` and
// emitted by finish, because their arguments come in pieces. The decoder keeps a reference to the
// provider core, which must outlive it.
class openAIStream final : public streamDecoder {
 public:
  openAIStream(const providerHTTP& core, Emit emit) : core_(core), emit_(std::move(emit)) {}
  bool eventStream() const override { return true; }

  core::Result<bool> onData(std::string_view, std::string_view data) override {
    // True reports the end of the stream; false asks for more events.
    if (isSSEDone(data)) return true;
    auto v = parseJSON(data);
    if (!v) return core::Fail(v.error());
    // Failed reads are collected in the decoder and checked once below, before anything is stored
    // or emitted, so a malformed event leaves the stream's state as it was.
    decoder d;
    d.record(*v);
    std::optional<core::Error> apiErr = streamAPIError(d.get(*v, "error"));
    std::optional<Usage> usage;
    if (const ojson* u = d.object(*v, "usage")) {
      usage = Usage{d.integer(*u, "prompt_tokens"), d.integer(*u, "completion_tokens"), d.integer(*u, "total_tokens")};
    }
    struct fragment {
      std::int64_t index;
      std::string id, name, arguments;
    };
    std::string finish, content, reasoning;
    std::vector<fragment> fragments;
    const ojson* choices = d.array(*v, "choices");
    // The event that carries the usage can have an empty choices array, which is no error. Only
    // the first choice is used.
    if (choices != nullptr && !choices->empty()) {
      const ojson& c0 = (*choices)[0];
      d.record(c0);
      finish = d.str(c0, "finish_reason");
      if (const ojson* delta = d.object(c0, "delta")) {
        content = d.str(*delta, "content");
        reasoning = d.str(*delta, "reasoning_content");
        std::string plain = d.str(*delta, "reasoning");
        // Services differ in the field name; "reasoning_content" wins when both are filled.
        if (reasoning.empty()) reasoning = std::move(plain);
        if (const ojson* calls = d.array(*delta, "tool_calls")) {
          std::int64_t pos = 0;
          for (const ojson& f : *calls) {
            d.record(f);
            // A fragment without an index takes its position in the array, so the second one gets
            // 1.
            fragment fr{d.optInteger(f, "index").value_or(pos), d.str(f, "id"), "", ""};
            d.str(f, "type");
            if (const ojson* fn = d.object(f, "function")) {
              fr.name = d.str(*fn, "name");
              fr.arguments = d.str(*fn, "arguments");
            }
            fragments.push_back(std::move(fr));
            ++pos;
          }
        }
      }
    }
    // A decoding failure is reported ahead of an error the server sent in the same event.
    if (auto st = d.status(); !st) return core::Fail(st.error());
    if (apiErr) return core::Fail(*apiErr);
    if (usage) {
      // A missing total is summed up: 12 prompt and 5 completion tokens give 17.
      if (usage->TotalTokens == 0) usage->TotalTokens = usage->PromptTokens + usage->CompletionTokens;
      usage_ = usage;
    }
    // Later events without a reason, such as the one with the usage, must not clear the one
    // already seen.
    if (!finish.empty()) stopReason_ = finish;
    if (!content.empty() || !reasoning.empty()) {
      StreamEvent ev;
      ev.DeltaText = std::move(content);
      ev.DeltaReasoning = std::move(reasoning);
      emit_(std::move(ev));
    }
    for (fragment& f : fragments) {
      // The first fragment with an index creates its builder, so fragments of several calls may
      // arrive interleaved.
      openAICallBuilder& b = builders_[f.index];
      // Some servers repeat the whole id or name in each fragment, others split it. A repeat equal
      // to the text so far is skipped, so "search" twice stays "search", while "get_" and "time"
      // join to "get_time".
      if (f.id != b.id) b.id += f.id;
      if (f.name != b.name) b.name += f.name;
      // Arguments are appended without that test, since two equal pieces in a row can both belong
      // to the JSON text.
      b.arguments += f.arguments;
    }
    return false;
  }

  core::Status finish(const core::Context& ctx, bool stopped) override {
    // Either the end marker or a finish reason proves completion, so a server that closes after
    // the reason without sending the marker is accepted.
    if (!stopped && stopReason_.empty())
      return core::Fail(core_.failure("OpenAI-compatible stream ended before completion"));
    // All calls are checked before the first is emitted, so one incomplete call means that none
    // goes out. The map yields them in ascending index order.
    std::vector<ToolCall> calls;
    for (auto& [index, b] : builders_) {
      // A tool without parameters may come with no argument text at all, which stands for an empty
      // object.
      std::string args = blank(b.arguments) ? "{}" : b.arguments;
      if (b.name.empty() || !jsonValueOK(args)) {
        return core::Fail(core_.failure("OpenAI-compatible stream returned an incomplete tool call"));
      }
      // A call without an id gets a new one, so that its result can later refer to it.
      calls.push_back(ToolCall{b.id.empty() ? newToolCallID("call") : b.id, b.name, std::move(args)});
    }
    for (ToolCall& c : calls) {
      StreamEvent ev;
      ev.ToolCall = std::move(c);
      emit_(std::move(ev));
    }
    return finishStream(ctx, emit_, stopReason_, usage_);
  }

 private:
  const providerHTTP& core_;
  Emit emit_;
  std::map<std::int64_t, openAICallBuilder> builders_;
  // Stays empty when the server sends no usage.
  std::optional<Usage> usage_;
  std::string stopReason_;
};

class openAIClient final : public protocolClient {
 public:
  using protocolClient::protocolClient;

  core::Result<std::vector<std::string>> ListModels(const core::Context& ctx) const override {
    return listNames(ctx, *core_, "/models", "data", [](decoder& d, const ojson& m) { return d.str(m, "id"); });
  }

  core::Status StreamChat(const core::Context& ctx, const ChatRequest& req, const StreamCallback& cb) const override {
    // Resolved once, since both attempts below build their body from it.
    auto chat = core_->resolveChat(req);
    if (!chat) return core::Fail(chat.error());
    auto body = openAIChatBody(*core_, *chat, true);
    if (!body) return core::Fail(body.error());
    auto resp = core_->request(ctx, "POST", "/chat/completions", {}, &*body, "text/event-stream");
    if (resp) return streamResponse(*core_, **resp, newOpenAIStream, cb);
    // A server that does not know "stream_options" is asked once more without it.
    std::optional<int> code = APIStatusCode(resp.error());
    // An error without a status code matches neither number and is returned as it is, like a 401.
    // The second attempt cannot repeat output, because the first failed before any reply was
    // streamed to `cb`.
    if (!(code == 400 || code == 422) || !mentionsStreamOptions(resp.error())) return core::Fail(resp.error());
    body = openAIChatBody(*core_, *chat, false);
    if (!body) return core::Fail(body.error());
    return postChat(ctx, "/chat/completions", {}, *body, "text/event-stream", newOpenAIStream, cb);
  }

  // Listing the models tests the address and the key without starting a chat.
  core::Status TestConnection(const core::Context& ctx) const override { return statusOf(ListModels(ctx)); }
};

// ---- Ollama ----

class ollamaStream final : public streamDecoder {
 public:
  ollamaStream(const providerHTTP& core, Emit emit) : core_(core), emit_(std::move(emit)) {}
  // The reply is a sequence of plain JSON objects, not server-sent events.
  bool eventStream() const override { return false; }

  // Each tool call arrives whole in one chunk, so it is emitted here and not gathered until finish
  // as in openAIStream.
  core::Result<bool> onData(std::string_view, std::string_view data) override {
    auto v = parseJSON(data);
    if (!v) return core::Fail(v.error());
    decoder d;
    d.record(*v);
    std::optional<core::Error> apiErr = streamAPIError(d.get(*v, "error"));
    std::string content, thinking;
    struct call {
      std::string id, name, arguments;
    };
    std::vector<call> calls;
    if (const ojson* m = d.object(*v, "message")) {
      d.str(*m, "role");
      content = d.str(*m, "content");
      thinking = d.str(*m, "thinking");
      d.str(*m, "tool_name");
      if (const ojson* tcs = d.array(*m, "tool_calls")) {
        for (const ojson& tc : *tcs) {
          d.record(tc);
          call c{d.str(tc, "id"), "", ""};
          d.str(tc, "type");
          if (const ojson* fn = d.object(tc, "function")) {
            d.integer(*fn, "index");
            c.name = d.str(*fn, "name");
            // Kept as raw JSON text because Ollama sends an object here, where the OpenAI protocol
            // sends a string.
            c.arguments = d.raw(*fn, "arguments");
          }
          calls.push_back(std::move(c));
        }
      }
    }
    bool done = d.boolean(*v, "done");
    std::string doneReason = d.str(*v, "done_reason");
    std::optional<std::int64_t> promptCount = d.optInteger(*v, "prompt_eval_count");
    std::optional<std::int64_t> evalCount = d.optInteger(*v, "eval_count");
    if (auto st = d.status(); !st) return core::Fail(st.error());
    if (apiErr) return core::Fail(*apiErr);
    if (!content.empty() || !thinking.empty()) {
      StreamEvent ev;
      ev.DeltaText = std::move(content);
      ev.DeltaReasoning = std::move(thinking);
      emit_(std::move(ev));
    }
    for (call& c : calls) {
      // The arguments must be a JSON object; an array or a bare string ends the stream with an
      // error.
      auto [args, isObject] = jsonObject(c.arguments);
      if (!isObject || c.name.empty()) return core::Fail("Ollama stream returned an incomplete tool call");
      StreamEvent ev;
      ev.ToolCall = ToolCall{c.id.empty() ? newToolCallID("ollama") : c.id, c.name, std::move(args)};
      emit_(std::move(ev));
    }
    // A count missing from this chunk keeps its earlier value, and the total is formed anew: 20
    // prompt tokens, then 7 evaluated ones, make 27.
    if (promptCount || evalCount) {
      if (!usage_) usage_ = Usage{};
      if (promptCount) usage_->PromptTokens = *promptCount;
      if (evalCount) usage_->CompletionTokens = *evalCount;
      usage_->TotalTokens = usage_->PromptTokens + usage_->CompletionTokens;
    }
    // Each chunk overwrites the reason, so the one that counts is that of the last chunk.
    stopReason_ = doneReason;
    return done;
  }

  core::Status finish(const core::Context& ctx, bool stopped) override {
    // Only the done flag proves completion here; a reason alone is not enough, unlike in
    // openAIStream.
    if (!stopped) return core::Fail(core_.failure("Ollama stream ended before the final done chunk"));
    return finishStream(ctx, emit_, stopReason_, usage_);
  }

 private:
  const providerHTTP& core_;
  Emit emit_;
  std::optional<Usage> usage_;
  std::string stopReason_;
};

class ollamaClient final : public protocolClient {
 public:
  using protocolClient::protocolClient;

  core::Result<std::vector<std::string>> ListModels(const core::Context& ctx) const override {
    return listNames(ctx, *core_, core_->versionedPath("/api", "/tags"), "models", [](decoder& d, const ojson& m) {
      std::string name = d.str(m, "name");
      std::string model = d.str(m, "model");
      // The "model" field is the fallback for entries without a name.
      return name.empty() ? model : name;
    });
  }

  core::Status StreamChat(const core::Context& ctx, const ChatRequest& req, const StreamCallback& cb) const override {
    auto chat = core_->resolveChat(req);
    if (!chat) return core::Fail(chat.error());
    auto body = ollamaChatBody(*core_, *chat);
    if (!body) return core::Fail(body.error());
    return postChat(ctx, core_->versionedPath("/api", "/chat"), {}, *body, "application/x-ndjson", newOllamaStream, cb);
  }

  core::Status TestConnection(const core::Context& ctx) const override { return statusOf(ListModels(ctx)); }
};

}  // namespace

// `streamOptions` is false only for the second attempt, after a server has rejected that field.
core::Result<std::string> openAIChatBody(const providerHTTP& core, const resolvedChat& chat, bool streamOptions) {
  const ServiceHosts hosts = CurrentServiceHosts();
  core::JsonWriter w;
  w.BeginObject().Str("model", chat.model).Key("messages").BeginArray();
  for (const Message& m : *chat.messages) {
    w.BeginObject().Str("role", m.Role).Key("content");
    // An assistant turn that only calls tools has null as its content, which tells it apart from a
    // turn with empty text.
    if (m.Role == "assistant" && m.Content.empty() && !m.ToolCalls.empty())
      w.Null();
    else
      w.String(m.Content);
    if (!m.ToolCalls.empty()) {
      w.Key("tool_calls").BeginArray();
      for (const ToolCall& c : m.ToolCalls) {
        w.BeginObject().StrOmitEmpty("id", c.ID).Str("type", "function").Key("function").BeginObject();
        // The arguments go out as a string holding JSON text, and that text must not be blank.
        w.Str("name", c.Name).Str("arguments", blank(c.Arguments) ? "{}" : c.Arguments);
        w.EndObject().EndObject();
      }
      w.EndArray();
    }
    w.StrOmitEmpty("tool_call_id", m.ToolCallID).EndObject();
  }
  w.EndArray();
  if (!chat.tools->empty()) {
    w.Key("tools");
    writeFunctionTools(w, *chat.tools);
  }
  // Presence is tested and not the value, so a temperature of 0 is still sent.
  if (chat.temperature) w.Key("temperature").Double(*chat.temperature);
  // OpenAI's own host gets the limit as "max_completion_tokens", the services that copy the
  // protocol as "max_tokens"; a request carries at most one of them.
  const bool openAIHost = core.base.host == hosts.openAI;
  if (!openAIHost) w.I64OmitEmpty("max_tokens", chat.maxTokens);
  if (openAIHost) w.I64OmitEmpty("max_completion_tokens", chat.maxTokens);
  w.Boolean("stream", true);
  if (streamOptions) w.Key("stream_options").BeginObject().Boolean("include_usage", true).EndObject();
  // Thinking is switched off for this host as soon as tools appear in the request or its history.
  if (core.base.host == hosts.deepSeek && toolsInPlay(chat)) {
    w.Key("thinking").BeginObject().Str("type", "disabled").EndObject();
  }
  w.EndObject();
  return w.Take();
}

core::Result<std::string> ollamaChatBody(const providerHTTP& core, const resolvedChat& chat) {
  // Maps the ids of the tool calls in the history to their tool names.
  const std::map<std::string, std::string> names = modelToolNames(*chat.messages);
  core::JsonWriter w;
  w.BeginObject().Str("model", chat.model).Key("messages").BeginArray();
  for (const Message& m : *chat.messages) {
    std::string toolName;
    if (m.Role == "tool") {
      toolName = m.ToolName;
      // Ollama matches a result by tool name and not by id. A result with id "call_1" and no name
      // of its own takes "search" if the call with that id was named so; without a match the whole
      // request fails.
      if (toolName.empty()) {
        if (auto it = names.find(m.ToolCallID); it != names.end()) toolName = it->second;
      }
      if (toolName.empty())
        return core::Fail(core.failure("Ollama tool result requires a name or a matching tool call ID"));
    }
    w.BeginObject().Str("role", m.Role).Str("content", m.Content);
    if (!m.ToolCalls.empty()) {
      w.Key("tool_calls").BeginArray();
      for (std::size_t i = 0; i < m.ToolCalls.size(); ++i) {
        const ToolCall& c = m.ToolCalls[i];
        // Checked before writing, because the arguments are inserted below as raw JSON and not as
        // a quoted string.
        auto [args, isObject] = jsonObject(c.Arguments);
        if (!isObject || c.Name.empty()) {
          return core::Fail(core.failure("Ollama tool calls require a name and JSON object arguments"));
        }
        w.BeginObject().Str("type", "function").Key("function").BeginObject();
        // The first call has index 0, which is left out as empty; the second carries 1.
        w.I64OmitEmpty("index", static_cast<std::int64_t>(i))
            .Str("name", c.Name)
            .Key("arguments")
            .Raw(compactJSON(args));
        w.EndObject().EndObject();
      }
      w.EndArray();
    }
    w.StrOmitEmpty("tool_name", toolName).EndObject();
  }
  w.EndArray();
  if (!chat.tools->empty()) {
    w.Key("tools");
    writeFunctionTools(w, *chat.tools);
  }
  w.Key("options").BeginObject();
  if (chat.temperature) w.Key("temperature").Double(*chat.temperature);
  // Written even when it is zero, unlike the token limit in openAIChatBody.
  w.I64("num_predict", chat.maxTokens).EndObject();
  w.Boolean("stream", true).EndObject();
  return w.Take();
}

// Passed as a function, so that each reply gets its own decoder with empty state; the second
// attempt in StreamChat relies on this too.
std::unique_ptr<streamDecoder> newOpenAIStream(const providerHTTP& core, Emit emit) {
  return std::make_unique<openAIStream>(core, std::move(emit));
}
std::unique_ptr<streamDecoder> newOllamaStream(const providerHTTP& core, Emit emit) {
  return std::make_unique<ollamaStream>(core, std::move(emit));
}
// The client shares ownership of the core, which its decoders refer to only by reference.
std::unique_ptr<Client> newOpenAIClient(std::shared_ptr<const providerHTTP> core) {
  return std::make_unique<openAIClient>(std::move(core));
}
std::unique_ptr<Client> newOllamaClient(std::shared_ptr<const providerHTTP> core) {
  return std::make_unique<ollamaClient>(std::move(core));
}

}  // namespace provider
