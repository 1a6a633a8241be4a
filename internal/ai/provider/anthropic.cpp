// The Anthropic messages protocol.
#include "internal/ai/provider/clients.h"

namespace provider {
namespace {

// Turns chat requests into Anthropic message bodies, and the streamed reply back into
// StreamEvents. StreamChat resolves the request, has anthropicChatBody build the JSON and posts it
// with newAnthropicStream as the decoder. The decoder forwards text and thinking at once, but
// holds each tool call under its content block index until that block stops. message_stop makes
// onData return true, and finish then passes on the stop reason and token counts gathered along
// the way. Listing models is a separate path over plain JSON pages.
struct anthropicBlock {
  std::string type, text, thinking, id, name, input;
};

// Gathers one tool call while its arguments arrive in pieces. A single piece need not be valid
// JSON, so nothing is parsed before complete().
struct anthropicCallBuilder {
  anthropicBlock block;
  std::string fragments;

  core::Result<ToolCall> complete() const {
    std::string args = fragments;
    // The input from the block's start counts only when no fragment came: a start with {} followed
    // by the fragments {"a": and 1} gives {"a":1}. A literal null counts as no input.
    if (args.empty() && block.input != "null") args = block.input;
    auto [obj, isObject] = jsonObject(args);
    if (!isObject || block.id.empty() || block.name.empty()) {
      return core::Fail("Anthropic stream returned an incomplete tool call");
    }
    return ToolCall{block.id, block.name, std::move(obj)};
  }
};

class anthropicStream final : public streamDecoder {
 public:
  anthropicStream(const providerHTTP& core, Emit emit) : core_(core), emit_(std::move(emit)) {}
  bool eventStream() const override { return true; }

  // Returns true once the message is complete. The fields are read before the type is looked at,
  // so the one status check below covers them and a malformed field fails the event before
  // anything is emitted from it.
  core::Result<bool> onData(std::string_view event, std::string_view data) override {
    auto v = parseJSON(data);
    if (!v) return core::Fail(v.error());
    decoder d;
    d.record(*v);
    std::string type = d.str(*v, "type");
    // Data without a type of its own falls back to the name of the server-sent event.
    if (type.empty()) type = std::string(event);
    const std::int64_t index = d.integer(*v, "index");
    anthropicBlock block;
    if (const ojson* b = d.object(*v, "content_block")) {
      block = {d.str(*b, "type"), d.str(*b, "text"), d.str(*b, "thinking"),
               d.str(*b, "id"),   d.str(*b, "name"), d.raw(*b, "input")};
      // These two values are dropped; they are read only so that the status check covers them too.
      d.str(*b, "tool_use_id");
      d.str(*b, "content");
    }
    std::string deltaType, deltaText, deltaThinking, partialJSON, stopReason;
    if (const ojson* delta = d.object(*v, "delta")) {
      deltaType = d.str(*delta, "type");
      deltaText = d.str(*delta, "text");
      deltaThinking = d.str(*delta, "thinking");
      partialJSON = d.str(*delta, "partial_json");
      stopReason = d.str(*delta, "stop_reason");
    }
    const ojson* usage = d.get(*v, "usage");
    // message_start nests its usage inside the message, so a usage member at the top level is
    // ignored for this type.
    if (type == "message_start") {
      const ojson* message = d.object(*v, "message");
      usage = message != nullptr ? d.get(*message, "usage") : nullptr;
    }
    if (auto st = d.status(); !st) return core::Fail(st.error());
    // Comes before the dispatch on type, so the generic message for "error" below is reached only
    // when no error could be read from the event.
    if (auto apiErr = streamAPIError(d.get(*v, "error"))) return core::Fail(*apiErr);

    bool stop = false;
    if (type == "content_block_start") {
      if (block.type == "text" && !block.text.empty())
        emitDelta(std::move(block.text), "");
      else if (block.type == "thinking" && !block.thinking.empty())
        emitDelta("", std::move(block.thinking));
      else if (block.type == "tool_use")
        builders_[index] = anthropicCallBuilder{std::move(block), ""};
    } else if (type == "content_block_delta") {
      if (deltaType == "text_delta" && !deltaText.empty())
        emitDelta(std::move(deltaText), "");
      else if (deltaType == "thinking_delta" && !deltaThinking.empty())
        emitDelta("", std::move(deltaThinking));
      else if (deltaType == "input_json_delta") {
        // Fragments for an index with no open tool call are ignored.
        if (auto it = builders_.find(index); it != builders_.end()) it->second.fragments += partialJSON;
      }
    } else if (type == "content_block_stop") {
      // Text and thinking blocks stop as well, but have no builder, so nothing happens for them.
      // Erasing the finished builder matters: message_stop takes any that is left for an
      // incomplete call.
      if (auto it = builders_.find(index); it != builders_.end()) {
        auto call = it->second.complete();
        if (!call) return core::Fail(call.error());
        builders_.erase(it);
        StreamEvent ev;
        ev.ToolCall = std::move(*call);
        emit_(std::move(ev));
      }
    } else if (type == "message_delta") {
      if (!stopReason.empty()) stopReason_ = stopReason;
    } else if (type == "message_stop") {
      if (!builders_.empty()) return core::Fail("Anthropic stream ended with an incomplete tool call");
      stop = true;
    } else if (type == "error") {
      return core::Fail("Anthropic reported a stream error");
    }

    // Counts replace earlier ones and are not added up; an absent count keeps its value. After
    // input 10 and output 1, a later usage with only output 25 leaves 10 and 25.
    if (usage != nullptr) {
      decoder u;
      if (u.record(*usage)) {
        std::int64_t* fields[] = {&input_, &output_, &cacheRead_, &cacheCreation_};
        const char* keys[] = {"input_tokens", "output_tokens", "cache_read_input_tokens",
                              "cache_creation_input_tokens"};
        for (int i = 0; i < 4; ++i) {
          if (auto n = u.optInteger(*usage, keys[i])) *fields[i] = *n;
        }
      }
      if (auto st = u.status(); !st) return core::Fail(st.error());
      usageSeen_ = true;
    }
    return stop;
  }

  // A stream cut off before message_stop is an error, even if text was already emitted. Usage
  // stays unset when none was reported, which keeps "unknown" apart from zero.
  core::Status finish(const core::Context& ctx, bool stopped) override {
    if (!stopped) return core::Fail(core_.failure("Anthropic stream ended before message_stop"));
    std::optional<Usage> usage;
    if (usageSeen_) {
      Usage u;
      // input_tokens leaves out cached tokens, so they are added here: 10 input, 200 read and 30
      // created make 240 prompt tokens, and with 25 output the total is 265.
      u.PromptTokens = input_ + cacheRead_ + cacheCreation_;
      u.CompletionTokens = output_;
      u.TotalTokens = u.PromptTokens + u.CompletionTokens;
      usage = u;
    }
    return finishStream(ctx, emit_, stopReason_, usage);
  }

 private:
  void emitDelta(std::string text, std::string reasoning) {
    StreamEvent ev;
    ev.DeltaText = std::move(text);
    ev.DeltaReasoning = std::move(reasoning);
    emit_(std::move(ev));
  }

  const providerHTTP& core_;
  Emit emit_;
  // Tool calls still open, by content block index.
  std::map<std::int64_t, anthropicCallBuilder> builders_;
  std::string stopReason_;
  bool usageSeen_ = false;
  std::int64_t input_ = 0, output_ = 0, cacheRead_ = 0, cacheCreation_ = 0;
};

const std::vector<std::string>& fallbackModels() {
  static const std::vector<std::string> models = {"claude-haiku-4-5", "claude-opus-4-6", "claude-sonnet-4-6"};
  return models;
}

class anthropicClient final : public protocolClient {
 public:
  using protocolClient::protocolClient;

  // Fetches one page: the model IDs, and the cursor for the next page, which stays empty on the
  // last one.
  core::Result<ModelPage> modelsPage(const core::Context& ctx, const std::string& cursor) const {
    Query q;
    if (!cursor.empty()) q["after_id"] = {cursor};
    auto v = core_->getJSON(ctx, core_->versionedPath("/v1", "/models"), q);
    if (!v) return core::Fail(v.error());
    decoder d;
    ModelPage page;
    if (const ojson* data = d.array(*v, "data")) {
      for (const ojson& m : *data) {
        d.record(m);
        page.first.push_back(d.str(m, "id"));
      }
    }
    bool hasMore = d.boolean(*v, "has_more");
    std::string last = d.str(*v, "last_id");
    if (auto st = d.status(); !st) return core::Fail(core_->wrap(ctx, "decode model list", st.error()));
    if (hasMore) {
      // Without this check, an empty cursor would pass for the end of the list and cut it short.
      if (last.empty()) return core::Fail(core_->failure("Anthropic model list omitted a pagination cursor"));
      page.second = last;
    }
    return page;
  }

  // The built-in list stands in only when the first page fails with 404, 405 or 501, as from a
  // server without this endpoint. Other errors, such as 401, and failures on later pages are
  // returned. The empty cursor marks the fallback as the last page.
  core::Result<std::vector<std::string>> ListModels(const core::Context& ctx) const override {
    return core_->listModelPages(ctx,
                                 [this](const core::Context& c, const std::string& cursor) -> core::Result<ModelPage> {
                                   auto page = modelsPage(c, cursor);
                                   if (!page && cursor.empty()) {
                                     std::optional<int> code = APIStatusCode(page.error());
                                     if (code == 404 || code == 405 || code == 501)
                                       return ModelPage{fallbackModels(), ""};
                                   }
                                   return page;
                                 });
  }

  core::Status StreamChat(const core::Context& ctx, const ChatRequest& req, const StreamCallback& cb) const override {
    auto chat = core_->resolveChat(req);
    if (!chat) return core::Fail(chat.error());
    // Messages that cannot be expressed in the protocol fail here, before anything is posted.
    auto body = anthropicChatBody(*core_, *chat);
    if (!body) return core::Fail(body.error());
    return postChat(ctx, core_->versionedPath("/v1", "/messages"), {}, *body, "text/event-stream", newAnthropicStream,
                    cb);
  }

  // The first page only, without the fallback list.
  core::Status TestConnection(const core::Context& ctx) const override { return statusOf(modelsPage(ctx, "")); }
};

}  // namespace

// System messages leave the conversation, wherever they stand, and are joined in order into the
// top-level system text: "A" and "B" become "A", a blank line, "B". The rest become turns. Tool
// results go in as user turns, since the protocol has no tool role.
core::Result<std::string> anthropicChatBody(const providerHTTP& core, const resolvedChat& chat) {
  std::vector<std::string> systems;
  std::vector<turn> turns;
  for (const Message& m : *chat.messages) {
    if (m.Role == "system") {
      systems.push_back(m.Content);
    } else if (m.Role == "tool") {
      if (m.ToolCallID.empty()) return core::Fail(core.failure("Anthropic tool result requires a tool call ID"));
      core::JsonWriter b;
      b.BeginObject().Str("type", "tool_result").Str("tool_use_id", m.ToolCallID).Str("content", m.Content).EndObject();
      appendTurn(turns, "user", {b.Take()});
    } else if (m.Role == "user" || m.Role == "assistant") {
      std::vector<std::string> blocks;
      // An assistant message that only calls tools has empty content and gets no text block, as
      // the API refuses empty ones.
      if (!m.Content.empty()) {
        core::JsonWriter b;
        b.BeginObject().Str("type", "text").Str("text", m.Content).EndObject();
        blocks.push_back(b.Take());
      }
      for (const ToolCall& c : m.ToolCalls) {
        // The input is written raw, as an object and not as a quoted string, so the arguments must
        // parse as one first.
        auto [args, isObject] = jsonObject(c.Arguments);
        if (!isObject || c.ID.empty() || c.Name.empty()) {
          return core::Fail(core.failure("Anthropic tool calls require an ID, a name, and JSON object arguments"));
        }
        core::JsonWriter b;
        b.BeginObject().Str("type", "tool_use").Str("id", c.ID).Str("name", c.Name);
        b.Key("input").Raw(compactJSON(args)).EndObject();
        blocks.push_back(b.Take());
      }
      appendTurn(turns, m.Role, std::move(blocks));
    } else {
      return core::Fail(core.failure("unsupported Anthropic message role"));
    }
  }
  std::string system;
  for (std::size_t i = 0; i < systems.size(); ++i) {
    if (i > 0) system += "\n\n";
    system += systems[i];
  }
  core::JsonWriter w;
  w.BeginObject().Str("model", chat.model).StrOmitEmpty("system", system).Key("messages");
  // Reached with no turns when, for example, there are only system messages.
  if (turns.empty()) {
    w.Null();
  } else {
    w.BeginArray();
    for (const turn& t : turns) {
      w.BeginObject().Str("role", t.role).Key("content");
      writeItems(w, t.items);
      w.EndObject();
    }
    w.EndArray();
  }
  if (!chat.tools->empty()) {
    w.Key("tools").BeginArray();
    for (const ToolDef& t : *chat.tools) {
      w.BeginObject().Str("name", t.Name).StrOmitEmpty("description", t.Description).Key("input_schema");
      // The API requires a schema for each tool, so a missing or empty one becomes a bare object
      // type.
      if (t.Parameters.is_object() && !t.Parameters.empty())
        writeValue(w, t.Parameters);
      else
        w.BeginObject().Str("type", "object").EndObject();
      w.EndObject();
    }
    w.EndArray();
  }
  // max_tokens is mandatory in this protocol and is written every time; temperature only when it
  // is set.
  w.I64("max_tokens", chat.maxTokens);
  if (chat.temperature) w.Key("temperature").Double(*chat.temperature);
  w.Boolean("stream", true).EndObject();
  return w.Take();
}

// The decoder keeps a reference to core, which must outlive it.
std::unique_ptr<streamDecoder> newAnthropicStream(const providerHTTP& core, Emit emit) {
  return std::make_unique<anthropicStream>(core, std::move(emit));
}
std::unique_ptr<Client> newAnthropicClient(std::shared_ptr<const providerHTTP> core) {
  return std::make_unique<anthropicClient>(std::move(core));
}

}  // namespace provider
