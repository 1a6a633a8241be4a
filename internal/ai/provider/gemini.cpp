// The Gemini content-generation protocol.
#include "internal/ai/provider/clients.h"
#include "internal/core/encoding.h"

namespace provider {
namespace {

// Used both to make neutral IDs and to recognise them. If it changed, IDs already held in a
// caller's conversation would no longer be split and would be sent whole as wire IDs.
constexpr std::string_view kNeutralPrefix = "velmora_gemini";

// Empty text gives the part {}, so an empty user message still contributes a part to its turn.
std::string textPart(std::string_view text) {
  core::JsonWriter w;
  w.BeginObject().StrOmitEmpty("text", text).EndObject();
  return w.Take();
}

// Decodes one reply. Text and calls are emitted as their chunk is read, while the stop reason and
// token counts build up until finish reports them.
class geminiStream final : public streamDecoder {
 public:
  geminiStream(const providerHTTP& core, Emit emit) : core_(core), emit_(std::move(emit)) {}
  bool eventStream() const override { return true; }

  core::Result<bool> onData(std::string_view, std::string_view data) override {
    // Returning true reaches finish as stopped, which lifts the need for a stop reason.
    if (isSSEDone(data)) return true;
    auto v = parseJSON(data);
    if (!v) return core::Fail(v.error());
    decoder d;
    d.record(*v);
    struct part {
      std::string text;
      bool thought = false;
      std::string signature;
      bool hasCall = false;
      std::string callID, callName, callArgs;
    };
    // The chunk is first copied out in full and emitted further down, so a member of the wrong
    // type is found before any part of that chunk reaches the caller.
    std::vector<part> parts;
    bool hasCandidate = false;
    std::string finishReason, blockReason;
    if (const ojson* cands = d.array(*v, "candidates"); cands != nullptr && !cands->empty()) {
      hasCandidate = true;
      // Further candidates are ignored; the caller gets a single answer.
      const ojson& c0 = (*cands)[0];
      d.record(c0);
      finishReason = d.str(c0, "finishReason");
      if (const ojson* content = d.object(c0, "content")) {
        d.str(*content, "role");
        if (const ojson* ps = d.array(*content, "parts")) {
          for (const ojson& p : *ps) {
            d.record(p);
            part x;
            x.text = d.str(p, "text");
            x.thought = d.boolean(p, "thought");
            x.signature = d.str(p, "thoughtSignature");
            if (const ojson* call = d.object(p, "functionCall")) {
              x.hasCall = true;
              x.callID = d.str(*call, "id");
              x.callName = d.str(*call, "name");
              x.callArgs = d.raw(*call, "args");
            }
            parts.push_back(std::move(x));
          }
        }
      }
    }
    if (const ojson* fb = d.object(*v, "promptFeedback")) blockReason = d.str(*fb, "blockReason");
    const ojson* usage = d.get(*v, "usageMetadata");
    if (auto st = d.status(); !st) return core::Fail(st.error());
    if (auto apiErr = streamAPIError(d.get(*v, "error"))) return core::Fail(*apiErr);
    if (usage != nullptr) {
      // Usage has its own decoder, checked after the API error, so a malformed count cannot hide
      // the provider's own message.
      decoder u;
      if (u.record(*usage)) {
        // The two lists are matched by position and must keep the same order and length as the
        // loop bound.
        std::int64_t* fields[] = {&prompt_, &candidates_, &thoughts_, &toolUsePrompt_, &total_};
        const char* keys[] = {"promptTokenCount", "candidatesTokenCount", "thoughtsTokenCount",
                              "toolUsePromptTokenCount", "totalTokenCount"};
        for (int i = 0; i < 5; ++i) {
          // A count missing from this chunk keeps its earlier value, so numbers spread over
          // several chunks still add up in finish.
          if (auto n = u.optInteger(*usage, keys[i])) *fields[i] = *n;
        }
      }
      if (auto st = u.status(); !st) return core::Fail(st.error());
      usageSeen_ = true;
    }
    if (hasCandidate) {
      // The placeholder must not overwrite a reason from an earlier chunk or let a cut stream pass
      // as complete.
      if (!finishReason.empty() && finishReason != "FINISH_REASON_UNSPECIFIED") stopReason_ = finishReason;
      for (part& p : parts) {
        // Text goes out before the call of the same part, and a part may carry both.
        if (!p.text.empty()) {
          StreamEvent ev;
          (p.thought ? ev.DeltaReasoning : ev.DeltaText) = std::move(p.text);
          emit_(std::move(ev));
        }
        if (!p.hasCall) continue;
        // A call without args yields an empty object; a list such as [1] is refused. Parts emitted
        // before the bad one stay delivered.
        auto [args, isObject] = jsonObject(p.callArgs);
        if (!isObject || p.callName.empty()) return core::Fail("Gemini stream returned an incomplete function call");
        StreamEvent ev;
        ev.ToolCall = ToolCall{geminiToolID(p.callID, p.signature), p.callName, std::move(args)};
        emit_(std::move(ev));
      }
    } else if (!blockReason.empty() && blockReason != "BLOCK_REASON_UNSPECIFIED") {
      // Reached when the chunk has no candidate, so a block reason never competes with a finish
      // reason from the same chunk.
      stopReason_ = blockReason;
    }
    // Reading goes on even after a stop reason, since later chunks may still bring usage.
    return false;
  }

  core::Status finish(const core::Context& ctx, bool stopped) override {
    if (!stopped && stopReason_.empty()) return core::Fail(core_.failure("Gemini stream ended before a stop reason"));
    std::optional<Usage> usage;
    if (usageSeen_) {
      Usage u;
      u.PromptTokens = prompt_ + toolUsePrompt_;
      u.CompletionTokens = candidates_ + thoughts_;
      // A total of 0 counts as not reported. With prompt 10, tool use 2, candidates 5 and thoughts
      // 3, the result is 12 + 8 = 20.
      u.TotalTokens = total_ != 0 ? total_ : u.PromptTokens + u.CompletionTokens;
      usage = u;
    }
    return finishStream(ctx, emit_, stopReason_, usage);
  }

 private:
  // Held by reference, so the core must outlive the decoder.
  const providerHTTP& core_;
  Emit emit_;
  std::string stopReason_;
  bool usageSeen_ = false;
  std::int64_t prompt_ = 0, candidates_ = 0, thoughts_ = 0, toolUsePrompt_ = 0, total_ = 0;
};

class geminiClient final : public protocolClient {
 public:
  using protocolClient::protocolClient;

  // Fetches one page. An empty cursor asks for the first page, and the second half of the result
  // is the cursor for the next.
  core::Result<ModelPage> modelsPage(const core::Context& ctx, const std::string& cursor) const {
    Query q;
    if (!cursor.empty()) q["pageToken"] = {cursor};
    auto v = core_->getJSON(ctx, core_->versionedPath("/v1beta", "/models"), q);
    if (!v) return core::Fail(v.error());
    decoder d;
    ModelPage page;
    if (const ojson* models = d.array(*v, "models")) {
      for (const ojson& m : *models) {
        d.record(m);
        std::string name = d.str(m, "name");
        if (name.starts_with("models/")) name.erase(0, 7);
        page.first.push_back(std::move(name));
      }
    }
    page.second = d.str(*v, "nextPageToken");
    // The decoder gathers errors during the loop and is asked once here, so a page with a
    // malformed entry is refused as a whole.
    if (auto st = d.status(); !st) return core::Fail(core_->wrap(ctx, "decode model list", st.error()));
    return page;
  }

  core::Result<std::vector<std::string>> ListModels(const core::Context& ctx) const override {
    return core_->listModelPages(
        ctx, [this](const core::Context& c, const std::string& cursor) { return modelsPage(c, cursor); });
  }

  core::Status StreamChat(const core::Context& ctx, const ChatRequest& req, const StreamCallback& cb) const override {
    auto chat = core_->resolveChat(req);
    if (!chat) return core::Fail(chat.error());
    // Names are accepted with or without the prefix, since the path below adds its own. A bare
    // "models/" becomes empty here, after resolveChat has accepted it, hence the second check.
    if (chat->model.starts_with("models/")) chat->model.erase(0, 7);
    if (chat->model.empty()) return core::Fail(core_->failure("a Gemini model is required"));
    auto body = geminiChatBody(*core_, *chat);
    if (!body) return core::Fail(body.error());
    // The model name alone is escaped; the slash before it and the colon of the method must stay
    // literal.
    std::string path = core_->versionedPath("/v1beta", "/models/" + pathEscape(chat->model) + ":streamGenerateContent");
    // The alt=sse parameter asks for server-sent events, which is the form the decoder declares in
    // eventStream.
    return postChat(ctx, path, Query{{"alt", {"sse"}}}, *body, "text/event-stream", newGeminiStream, cb);
  }

  // Reading the first page of models is enough to try the URL and key, and needs no chat model.
  core::Status TestConnection(const core::Context& ctx) const override { return statusOf(modelsPage(ctx, "")); }
};

}  // namespace

// A wire ID without a signature is used as it is. Otherwise the ID is generated, with the wire ID
// encoded so that it cannot contain the colon used as separator, and the signature last.
std::string geminiToolID(std::string_view wireID, std::string_view signature) {
  if (!wireID.empty() && signature.empty()) return std::string(wireID);
  return newToolCallID(kNeutralPrefix) + ":" + core::Base64Encode(wireID, core::B64::URLRaw) + ":" +
         std::string(signature);
}

// Undoes geminiToolID. An ID that fails any step, such as a foreign prefix, a missing colon or a
// middle that does not decode, is returned whole as the wire ID with no signature.
std::pair<std::string, std::string> geminiWireToolID(std::string_view neutralID) {
  if (neutralID.starts_with(std::string(kNeutralPrefix) + "_")) {
    std::size_t first = neutralID.find(':');
    if (first != std::string_view::npos) {
      std::string_view rest = neutralID.substr(first + 1);
      std::size_t second = rest.find(':');
      if (second != std::string_view::npos) {
        if (auto wire = core::Base64Decode(rest.substr(0, second), core::B64::URLRaw)) {
          return {std::string(core::AsText(*wire)), std::string(rest.substr(second + 1))};
        }
      }
    }
  }
  return {std::string(neutralID), ""};
}

core::Result<std::string> geminiChatBody(const providerHTTP& core, const resolvedChat& chat) {
  // Maps the IDs of earlier calls to tool names, for results that carry just an ID.
  const std::map<std::string, std::string> names = modelToolNames(*chat.messages);
  std::vector<std::string> system;
  bool hasSystem = false;
  std::vector<turn> turns;
  for (const Message& m : *chat.messages) {
    if (m.Role == "system") {
      hasSystem = true;
      system.push_back(textPart(m.Content));
    } else if (m.Role == "user") {
      appendTurn(turns, "user", {textPart(m.Content)});
    } else if (m.Role == "tool") {
      std::string name = m.ToolName;
      if (name.empty()) {
        if (auto it = names.find(m.ToolCallID); it != names.end()) name = it->second;
      }
      if (name.empty())
        return core::Fail(core.failure("Gemini tool result requires a name or a matching tool call ID"));
      auto [obj, isObject] = jsonObject(m.Content);
      std::string response;
      // Blank text has to be tested separately, because jsonObject takes it for an empty object;
      // without this an empty result would be sent as {} instead of {"output":""}.
      const bool blankText = m.Content.find_first_not_of(" \t\r\n") == std::string::npos;
      if (isObject && !blankText) {
        response = compactJSON(obj);
      } else {
        core::JsonWriter r;
        r.BeginObject().Str("output", m.Content).EndObject();
        response = r.Take();
      }
      core::JsonWriter p;
      p.BeginObject().Key("functionResponse").BeginObject();
      p.StrOmitEmpty("id", geminiWireToolID(m.ToolCallID).first).Str("name", name).Key("response").Raw(response);
      p.EndObject().EndObject();
      appendTurn(turns, "user", {p.Take()});
    } else if (m.Role == "assistant") {
      std::vector<std::string> parts;
      // Empty text is skipped here, unlike for user messages, so a message with calls alone does
      // not start with an empty part.
      if (!m.Content.empty()) parts.push_back(textPart(m.Content));
      for (const ToolCall& c : m.ToolCalls) {
        auto [args, isObject] = jsonObject(c.Arguments);
        if (!isObject || c.Name.empty()) {
          return core::Fail(core.failure("Gemini function calls require a name and JSON object arguments"));
        }
        auto [wire, signature] = geminiWireToolID(c.ID);
        core::JsonWriter p;
        // The signature belongs to the part, next to functionCall and not inside it.
        p.BeginObject().StrOmitEmpty("thoughtSignature", signature).Key("functionCall").BeginObject();
        p.StrOmitEmpty("id", wire).Str("name", c.Name).Key("args").Raw(compactJSON(args));
        p.EndObject().EndObject();
        parts.push_back(p.Take());
      }
      appendTurn(turns, "model", std::move(parts));
    } else {
      return core::Fail(core.failure("unsupported Gemini message role"));
    }
  }
  auto writeParts = [](core::JsonWriter& w, const std::vector<std::string>& parts) {
    w.Key("parts");
    writeItems(w, parts);
  };
  core::JsonWriter w;
  w.BeginObject();
  if (hasSystem) {
    w.Key("systemInstruction").BeginObject();
    writeParts(w, system);
    w.EndObject();
  }
  w.Key("contents");
  // Happens when the chat is empty or holds system messages alone; contents is then null.
  if (turns.empty()) {
    w.Null();
  } else {
    w.BeginArray();
    for (const turn& t : turns) {
      w.BeginObject().Str("role", t.role);
      writeParts(w, t.items);
      w.EndObject();
    }
    w.EndArray();
  }
  if (!chat.tools->empty()) {
    // All functions go into one tools entry, as a single list of declarations.
    w.Key("tools").BeginArray().BeginObject().Key("functionDeclarations").BeginArray();
    for (const ToolDef& t : *chat.tools) {
      w.BeginObject().Str("name", t.Name).StrOmitEmpty("description", t.Description);
      // A null or empty schema is left out instead of being sent as an empty object.
      if (t.Parameters.is_object() && !t.Parameters.empty()) {
        w.Key("parameters");
        writeValue(w, t.Parameters);
      }
      w.EndObject();
    }
    w.EndArray().EndObject().EndArray();
  }
  w.Key("generationConfig").BeginObject();
  // An unset temperature is omitted, leaving the choice to the service, while the token limit is
  // written either way.
  if (chat.temperature) w.Key("temperature").Double(*chat.temperature);
  w.I64("maxOutputTokens", chat.maxTokens).EndObject();
  w.EndObject();
  return w.Take();
}

std::unique_ptr<streamDecoder> newGeminiStream(const providerHTTP& core, Emit emit) {
  return std::make_unique<geminiStream>(core, std::move(emit));
}
std::unique_ptr<Client> newGeminiClient(std::shared_ptr<const providerHTTP> core) {
  return std::make_unique<geminiClient>(std::move(core));
}

}  // namespace provider
