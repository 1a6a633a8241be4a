// The four protocol clients behind Client: their request bodies and their
// stream decoders, which turn the data lines of a reply into StreamEvents.
// The decoders know nothing of HTTP, so tests and the fuzzer drive them over
// a body held in memory.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <utility>

#include "internal/ai/provider/providerhttp.h"

namespace provider {

class streamDecoder {
 public:
  virtual ~streamDecoder() = default;
  virtual bool eventStream() const = 0;
  // One data line with its event name; true stops reading.
  virtual core::Result<bool> onData(std::string_view event, std::string_view data) = 0;
  // After the lines ran out (stopped false) or onData asked to stop.
  virtual core::Status finish(const core::Context& ctx, bool stopped) = 0;
};

std::unique_ptr<streamDecoder> newOpenAIStream(const providerHTTP& core, Emit emit);
std::unique_ptr<streamDecoder> newOllamaStream(const providerHTTP& core, Emit emit);
std::unique_ptr<streamDecoder> newAnthropicStream(const providerHTTP& core, Emit emit);
std::unique_ptr<streamDecoder> newGeminiStream(const providerHTTP& core, Emit emit);

using decoderMaker = std::unique_ptr<streamDecoder> (*)(const providerHTTP&, Emit);
// Streams an open reply through a new decoder to `cb`, under the reply's own
// context.
core::Status streamResponse(const providerHTTP& core, Response& resp, decoderMaker make, const StreamCallback& cb);
// The model names of a one-page list: `name` picks each entry's name from
// the list member `list`; sorted.
core::Result<std::vector<std::string>> listNames(const core::Context& ctx, const providerHTTP& core,
                                                 std::string_view path, std::string_view list,
                                                 const std::function<std::string(decoder&, const ojson&)>& name);

// Reads `body` through `dec` and finishes it.
core::Status runStream(const core::Context& ctx, const providerHTTP& core, Body& body, streamDecoder& dec);

// Request bodies as JSON text.
core::Result<std::string> openAIChatBody(const providerHTTP& core, const resolvedChat& chat, bool streamOptions);
core::Result<std::string> ollamaChatBody(const providerHTTP& core, const resolvedChat& chat);
core::Result<std::string> anthropicChatBody(const providerHTTP& core, const resolvedChat& chat);
core::Result<std::string> geminiChatBody(const providerHTTP& core, const resolvedChat& chat);

// Neutral ids of Gemini tool calls, which carry the wire id and the thought
// signature through the caller's conversation.
std::string geminiToolID(std::string_view wireID, std::string_view signature);
std::pair<std::string, std::string> geminiWireToolID(std::string_view neutralID);

// A conversation turn being built: its role and its encoded blocks (or
// parts). Consecutive messages of one role share a turn.
struct turn {
  std::string role;
  std::vector<std::string> items;
};
void appendTurn(std::vector<turn>& turns, const std::string& role, std::vector<std::string> items);
// The encoded items as a list, or null when there are none.
void writeItems(core::JsonWriter& w, const std::vector<std::string>& items);

// The tools of a request in the "function" form that both the OpenAI and the
// Ollama protocols use.
void writeFunctionTools(core::JsonWriter& w, const std::vector<ToolDef>& tools);

// What the four clients share: their core, and sending a chat body whose
// reply is streamed through a new decoder.
class protocolClient : public Client {
 public:
  explicit protocolClient(std::shared_ptr<const providerHTTP> core) : core_(std::move(core)) {}

 protected:
  core::Status postChat(const core::Context& ctx, const std::string& path, const Query& query, const std::string& body,
                        std::string_view accept, decoderMaker make, const StreamCallback& cb) const {
    auto resp = core_->request(ctx, "POST", path, query, &body, accept);
    if (!resp) return core::Fail(resp.error());
    return streamResponse(*core_, **resp, make, cb);
  }
  template <typename T>
  static core::Status statusOf(const core::Result<T>& r) {
    if (!r) return core::Fail(r.error());
    return core::Ok();
  }

  std::shared_ptr<const providerHTTP> core_;
};

std::unique_ptr<Client> newOpenAIClient(std::shared_ptr<const providerHTTP> core);
std::unique_ptr<Client> newOllamaClient(std::shared_ptr<const providerHTTP> core);
std::unique_ptr<Client> newAnthropicClient(std::shared_ptr<const providerHTTP> core);
std::unique_ptr<Client> newGeminiClient(std::shared_ptr<const providerHTTP> core);

}  // namespace provider
