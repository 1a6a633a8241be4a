/*
 * Checks the request bodies and stream decoders of the four chat protocols against canned text
 * held in memory. Most tests get a providerHTTP from coreOf, then either build a chat with msg and
 * chatOf and compare its encoded body, or pass a reply to run, which collects the emitted events
 * and the final status in a streamRun. Bodies are mostly compared as exact text, so member order,
 * omitted members and escaping are part of what is fixed here. Failure cases mostly compare the
 * whole message, including whether it has the "read chat stream: " prefix.
 */
#include "internal/ai/provider/clients.h"

#include <gtest/gtest.h>

namespace provider {
namespace {

std::shared_ptr<const providerHTTP> coreOf(std::string kind, std::string url) {
  ProviderProfile p;
  p.Kind = std::move(kind);
  p.BaseURL = std::move(url);
  p.Model = "m";
  // The key text matters: the OpenAI end rules feed an error message containing it and expect
  // [REDACTED] in its place.
  auto c = newProviderHTTP(p, vault::SecretString("sk-unit"), nullptr);
  EXPECT_TRUE(c);
  return *c;
}

const std::vector<ToolDef>& noTools() {
  // The list is static because chatOf stores its address; a temporary default argument would be
  // gone before the chat is encoded.
  static const std::vector<ToolDef> none;
  return none;
}

// The chat refers to `messages` and `tools`, which must outlive it.
resolvedChat chatOf(const std::vector<Message>& messages, const std::vector<ToolDef>& tools = noTools()) {
  resolvedChat c;
  c.model = "m";
  c.messages = &messages;
  c.tools = &tools;
  // This limit is the 100 in the expected bodies, under a different member name per protocol. The
  // temperature stays unset unless a test sets it, so bodies normally leave it out.
  c.maxTokens = 100;
  return c;
}

Message msg(std::string role, std::string content, std::vector<ToolCall> calls = {}, std::string callID = "",
            std::string toolName = "") {
  // The braces fill Message by position, so reordering its fields would silently swap strings such
  // as the call ID and the tool name.
  return Message{std::move(role), std::move(content), std::move(calls), std::move(callID), std::move(toolName)};
}

// Runs a decoder over a body and keeps what reached the caller.
struct streamRun {
  // Kept in arrival order. Tests rely on a completed reply ending with the Done event, with the
  // usage event right before it.
  std::vector<StreamEvent> events;
  core::Status status;

  std::string text() const {
    // Joining the deltas lets a test check the full text without fixing how it was split into
    // events.
    std::string t;
    for (const StreamEvent& e : events) t += e.DeltaText;
    return t;
  }
  std::string reasoning() const {
    std::string t;
    for (const StreamEvent& e : events) t += e.DeltaReasoning;
    return t;
  }
  std::vector<ToolCall> calls() const {
    // Calls stay in the order they were emitted, so comparing the whole list also checks their
    // order.
    std::vector<ToolCall> c;
    for (const StreamEvent& e : events) {
      if (e.ToolCall) c.push_back(*e.ToolCall);
    }
    return c;
  }
};

using decoderFactory = std::unique_ptr<streamDecoder> (*)(const providerHTTP&, Emit);

// Feeds a canned body through a new decoder the way a real reply would be read, without HTTP. The
// result, callback and context are declared before the decoder, so they are still alive whenever
// it emits. A failed status does not discard the events that came before it.
streamRun run(decoderFactory make, const providerHTTP& core, std::string body) {
  streamRun r;
  StreamCallback cb = [&](const StreamEvent& e) { r.events.push_back(e); };
  core::Context ctx;
  auto dec = make(core, streamEmitter(ctx, cb));
  StringBody b(std::move(body), 5);
  r.status = runStream(ctx, core, b, *dec);
  return r;
}

std::string sse(std::initializer_list<std::string> data) {
  std::string out;
  // The blank line ends each event. An item must not contain a newline, because just its first
  // line would get the "data: " prefix.
  for (const std::string& d : data) out += "data: " + d + "\n\n";
  return out;
}

// ---- OpenAI-compatible ----

TEST(OpenAIBody, MessagesToolsAndHostSwitches) {
  // A loopback host is the plain case: the limit is called max_tokens and no host-specific member
  // appears. An empty user message keeps "content":"", and stream_options follows the last
  // argument.
  auto local = coreOf("openai_compatible", "http://127.0.0.1:8000/v1");
  std::vector<Message> plain = {msg("user", "")};
  EXPECT_EQ(*openAIChatBody(*local, chatOf(plain), true),
            R"({"model":"m","messages":[{"role":"user","content":""}],"max_tokens":100,"stream":true,)"
            R"("stream_options":{"include_usage":true}})");

  // Blank arguments are sent as the string "{}", and an assistant message that has calls but no
  // text gets null content instead of "".
  std::vector<Message> withCall = {msg("assistant", "", {{"c1", "run", "  "}})};
  EXPECT_EQ(*openAIChatBody(*local, chatOf(withCall), false),
            R"({"model":"m","messages":[{"role":"assistant","content":null,"tool_calls":[{"id":"c1","type":"function",)"
            R"("function":{"name":"run","arguments":"{}"}}]}],"max_tokens":100,"stream":true})");

  // The host decides the name of the limit. The second search is sound because
  // "max_completion_tokens" does not contain "max_tokens".
  auto openai = coreOf("openai_compatible", "https://api.openai.com/v1");
  std::string b = *openAIChatBody(*openai, chatOf(plain), true);
  EXPECT_NE(b.find(R"("max_completion_tokens":100)"), std::string::npos);
  EXPECT_EQ(b.find("max_tokens"), std::string::npos);

  // For this host a chat without tools gets no thinking member at all; one that involves tools
  // gets it switched off.
  auto deepseek = coreOf("openai_compatible", "https://api.deepseek.com/v1");
  EXPECT_EQ(openAIChatBody(*deepseek, chatOf(plain), true)->find("thinking"), std::string::npos);
  const std::string disabled = R"("thinking":{"type":"disabled"})";
  std::vector<ToolDef> tools = {{"run", "", nullptr}};
  std::vector<Message> toolResult = {msg("tool", "ok", {}, "c1")};
  // Each pair holds one trigger alone: tools offered with a plain message, an earlier call in the
  // history, or an earlier tool result. The last two offer no tools, so looking at the offered
  // list would not be enough.
  for (const auto& [messages, offered] : std::vector<std::pair<std::vector<Message>, std::vector<ToolDef>>>{
           {plain, tools}, {withCall, {}}, {toolResult, {}}}) {
    EXPECT_TRUE(openAIChatBody(*deepseek, chatOf(messages, offered), true)->ends_with(disabled + "}"));
  }
}

// Fragments are joined by index, not by arrival. Index 1 opens first with "[1" and later gets "]",
// giving "[1]". Index 0 collects "", then {"x": and then 1}, the last from a fragment with no
// index, which counts as 0. The repeated id and name of call 0 must not be doubled, and the calls
// come out in index order.
TEST(OpenAIStream, AssemblesToolCallFragments) {
  auto core = coreOf("openai_compatible", "http://127.0.0.1/v1");
  streamRun r = run(
      newOpenAIStream, *core,
      sse({R"({"choices":[{"delta":{"role":"assistant","content":"Hel","reasoning":"r1"}}]})",
           R"({"choices":[{"delta":{"content":"lo","reasoning_content":"r2","reasoning":"ignored"}}]})",
           R"({"choices":[{"delta":{"tool_calls":[{"index":1,"id":"b","function":{"name":"second","arguments":"[1"}}]}}]})",
           R"({"choices":[{"delta":{"tool_calls":[{"index":0,"id":"a","type":"function","function":{"name":"first","arguments":""}}]}}]})",
           R"({"choices":[{"delta":{"tool_calls":[{"index":0,"id":"a","function":{"name":"first","arguments":"{\"x\":"}},{"index":1,"function":{"arguments":"]"}}]}}]})",
           R"({"choices":[{"delta":{"tool_calls":[{"function":{"arguments":"1}"}}]},"finish_reason":"tool_calls"}]})",
           R"({"choices":[{"delta":{},"finish_reason":""}]})",
           R"({"choices":[],"usage":{"prompt_tokens":3,"completion_tokens":4,"total_tokens":0}})", "[DONE]"}));
  ASSERT_TRUE(r.status) << r.status.error().Message();
  EXPECT_EQ(r.text(), "Hello");
  // The second chunk carries both reasoning members; reasoning_content wins, so "ignored" must not
  // show up.
  EXPECT_EQ(r.reasoning(), "r1r2");
  EXPECT_EQ(r.calls(), (std::vector<ToolCall>{{"a", "first", "{\"x\":1}"}, {"b", "second", "[1]"}}));
  // This must stop the test, because size() is unsigned and subtracting 2 from a shorter list
  // would wrap to a huge index.
  ASSERT_GE(r.events.size(), 2u);
  // The reported total of 0 is replaced by the sum, 3 + 4 = 7. The usage chunk has an empty
  // choices list and must still be read.
  EXPECT_EQ(r.events[r.events.size() - 2].Usage, (Usage{3, 4, 7}));
  EXPECT_TRUE(r.events.back().Done);
  // A later chunk has an empty finish_reason, which must not wipe out the reason already stored.
  EXPECT_EQ(r.events.back().StopReason, "tool_calls");
}

TEST(OpenAIStream, EndRules) {
  auto core = coreOf("openai_compatible", "http://127.0.0.1/v1");
  // A finish reason without [DONE] completes; a call without an id gets one.
  streamRun ok = run(
      newOpenAIStream, *core,
      sse({R"({"choices":[{"delta":{"tool_calls":[{"function":{"name":"f","arguments":" "}}]},"finish_reason":"stop"}]})"}));
  ASSERT_TRUE(ok.status);
  ASSERT_EQ(ok.calls().size(), 1u);
  EXPECT_TRUE(ok.calls()[0].ID.starts_with("call_"));
  // The single space sent as arguments counts as blank and becomes an empty object.
  EXPECT_EQ(ok.calls()[0].Arguments, "{}");

  // With neither a finish reason nor [DONE] the reply counts as cut off. Text already delivered
  // stays with the caller, but no Done event may follow it.
  streamRun cut = run(newOpenAIStream, *core, sse({R"({"choices":[{"delta":{"content":"part"}}]})"}));
  ASSERT_FALSE(cut.status);
  EXPECT_EQ(cut.status.error().Message(), "OpenAI-compatible stream ended before completion");
  EXPECT_EQ(cut.text(), "part");
  EXPECT_FALSE(cut.events.back().Done);

  // Call 0 stops at an unclosed "{". The [DONE] line does not excuse that, and neither call may
  // reach the caller.
  streamRun bad = run(
      newOpenAIStream, *core,
      sse({R"({"choices":[{"delta":{"tool_calls":[{"index":0,"function":{"name":"f","arguments":"{"}},{"index":1,"function":{"name":"g"}}]}}]})",
           "[DONE]"}));
  ASSERT_FALSE(bad.status);
  EXPECT_EQ(bad.status.error().Message(), "OpenAI-compatible stream returned an incomplete tool call");
  EXPECT_TRUE(bad.calls().empty());

  // An error object inside the stream ends it with the provider's own message, after the key has
  // been masked.
  streamRun apiErr = run(newOpenAIStream, *core, sse({R"({"error":{"message":"rate limited for sk-unit"}})"}));
  ASSERT_FALSE(apiErr.status);
  EXPECT_EQ(apiErr.status.error().Message(), "read chat stream: rate limited for [REDACTED]");

  // The line parses as JSON, but choices is a string instead of a list. A wrong member type also
  // fails as a read error; the test leaves the detail after the prefix open.
  streamRun notJSON = run(newOpenAIStream, *core, sse({R"({"choices":"x"})"}));
  ASSERT_FALSE(notJSON.status);
  EXPECT_TRUE(notJSON.status.error().Message().starts_with("read chat stream: "));
}

// ---- Ollama ----

TEST(OllamaBody, ToolNamesIndexesAndOptions) {
  auto core = coreOf("ollama", "http://127.0.0.1:11434");
  // Unlike the OpenAI body, arguments are sent as a JSON object rather than a string, with spaces
  // removed and < escaped. The index is left out for call 0 and written as 1 for the next. The
  // result refers to "c2", from which the encoder finds the name "cat".
  std::vector<Message> m = {msg("assistant", "", {{"c1", "ls", ""}, {"c2", "cat", R"( {"path": "a<b"} )"}}),
                            msg("tool", "out", {}, "c2")};
  resolvedChat chat = chatOf(m);
  chat.temperature = 0.5;
  EXPECT_EQ(
      *ollamaChatBody(*core, chat),
      R"({"model":"m","messages":[{"role":"assistant","content":"","tool_calls":[)"
      R"({"type":"function","function":{"name":"ls","arguments":{}}},)"
      R"({"type":"function","function":{"index":1,"name":"cat","arguments":{"path":"a\u003cb"}}}]},)"
      R"({"role":"tool","content":"out","tool_name":"cat"}],"options":{"temperature":0.5,"num_predict":100},"stream":true})");

  // There is no tool name here and no earlier call with this ID, so no tool_name can be worked out
  // and encoding has to fail.
  std::vector<Message> orphan = {msg("tool", "out", {}, "nope")};
  EXPECT_EQ(ollamaChatBody(*core, chatOf(orphan)).error().Message(),
            "Ollama tool result requires a name or a matching tool call ID");
  // Valid JSON is not enough; a list is refused because the arguments must be an object.
  std::vector<Message> badArgs = {msg("assistant", "", {{"c1", "ls", "[1]"}})};
  EXPECT_EQ(ollamaChatBody(*core, chatOf(badArgs)).error().Message(),
            "Ollama tool calls require a name and JSON object arguments");
}

// This protocol sends one bare JSON object per line, without the "data: " prefix, so the body is
// written out here instead of going through sse.
TEST(OllamaStream, DeltasToolCallsUsageAndDone) {
  auto core = coreOf("ollama", "http://127.0.0.1:11434");
  streamRun r = run(
      newOllamaStream, *core,
      R"({"message":{"role":"assistant","content":"Hi","thinking":"hm"},"done":false})"
      "\n"
      R"({"message":{"role":"assistant","content":"","tool_calls":[{"function":{"name":"ls","arguments":{"b":1,"a":2}}},{"id":"x9","function":{"name":"cat"}}]},"done":false})"
      "\n"
      R"({"message":{"role":"assistant","content":""},"done":true,"done_reason":"stop","prompt_eval_count":5,"eval_count":6})"
      "\n");
  ASSERT_TRUE(r.status) << r.status.error().Message();
  EXPECT_EQ(r.text(), "Hi");
  EXPECT_EQ(r.reasoning(), "hm");
  auto calls = r.calls();
  ASSERT_EQ(calls.size(), 2u);
  // The first call came without an ID and gets a generated one, while the second keeps its own
  // "x9".
  EXPECT_TRUE(calls[0].ID.starts_with("ollama_"));
  // The arguments keep the order in which they arrived, b before a, rather than being sorted by
  // key.
  EXPECT_EQ(calls[0].Arguments, R"({"b":1,"a":2})");
  EXPECT_EQ(calls[1], (ToolCall{"x9", "cat", "{}"}));
  // The reply gives no total, so it is the sum 5 + 6 = 11.
  EXPECT_EQ(r.events[r.events.size() - 2].Usage, (Usage{5, 6, 11}));
  EXPECT_EQ(r.events.back().StopReason, "stop");

  // Text alone does not complete a reply; a chunk with done set to true must arrive before the
  // lines run out.
  streamRun cut = run(newOllamaStream, *core, R"({"message":{"content":"Hi"},"done":false})");
  EXPECT_EQ(cut.status.error().Message(), "Ollama stream ended before the final done chunk");
  // An explicit null is refused, although leaving arguments out, as "cat" does above, gives an
  // empty object.
  streamRun bad =
      run(newOllamaStream, *core, R"({"message":{"tool_calls":[{"function":{"name":"ls","arguments":null}}]}})");
  EXPECT_EQ(bad.status.error().Message(), "read chat stream: Ollama stream returned an incomplete tool call");
}

// ---- Anthropic ----

TEST(AnthropicBody, SystemTurnsAndTools) {
  auto core = coreOf("anthropic", "https://api.anthropic.com");
  // Seven messages become three turns. Both system texts move out of the list and are joined by a
  // blank line, and the two tool results share a user turn with the "more" that follows them.
  std::vector<Message> m = {
      msg("system", "one"),        msg("user", "hi"),
      msg("system", "two"),        msg("assistant", "", {{"t1", "ls", ""}, {"t2", "cat", R"({"p":"x"})"}}),
      msg("tool", "r1", {}, "t1"), msg("tool", "", {}, "t2"),
      msg("user", "more")};
  // A tool without a schema still gets input_schema with type object, while its empty description
  // is left out.
  std::vector<ToolDef> tools = {{"ls", "", nullptr}};
  EXPECT_EQ(
      *anthropicChatBody(*core, chatOf(m, tools)),
      R"({"model":"m","system":"one\n\ntwo","messages":[)"
      R"({"role":"user","content":[{"type":"text","text":"hi"}]},)"
      R"({"role":"assistant","content":[{"type":"tool_use","id":"t1","name":"ls","input":{}},{"type":"tool_use","id":"t2","name":"cat","input":{"p":"x"}}]},)"
      R"({"role":"user","content":[{"type":"tool_result","tool_use_id":"t1","content":"r1"},{"type":"tool_result","tool_use_id":"t2","content":""},{"type":"text","text":"more"}]}],)"
      R"("tools":[{"name":"ls","input_schema":{"type":"object"}}],"max_tokens":100,"stream":true})");

  // Without system messages the system member disappears. Empty user text yields no block, so the
  // content is null rather than an empty list.
  std::vector<Message> noSystem = {msg("user", "")};
  EXPECT_EQ(*anthropicChatBody(*core, chatOf(noSystem)),
            R"({"model":"m","messages":[{"role":"user","content":null}],"max_tokens":100,"stream":true})");
  // The third case puts a call on a user message: calls are checked there too, not just on
  // assistant messages.
  struct Case {
    Message m;
    std::string want;
  } cases[] = {
      {msg("tool", "x"), "Anthropic tool result requires a tool call ID"},
      {msg("assistant", "", {{"", "ls", "{}"}}),
       "Anthropic tool calls require an ID, a name, and JSON object arguments"},
      {msg("user", "", {{"t", "ls", "[]"}}), "Anthropic tool calls require an ID, a name, and JSON object arguments"},
      {msg("robot", "x"), "unsupported Anthropic message role"},
  };
  for (const Case& c : cases) {
    // A named list is needed because the chat keeps a pointer to it while the body is built.
    std::vector<Message> one = {c.m};
    EXPECT_EQ(anthropicChatBody(*core, chatOf(one)).error().Message(), c.want);
  }
}

// Writes each event with its name taken from the type member of its own data, or "x" if there is
// none. Items must be valid JSON. Tests that need an event name without a matching type write the
// text by hand.
std::string anthropicEvents(std::initializer_list<std::string> events) {
  std::string out;
  for (const std::string& e : events) {
    auto v = ojson::parse(e);
    out += "event: " + v.value("type", std::string("x")) + "\ndata: " + e + "\n\n";
  }
  return out;
}

// One reply with a thinking block, a text block and two tool calls. Text given in
// content_block_start counts as the first delta, so "plan" plus " more" and "He" plus "llo" must
// each join up, and the ping between them must have no effect.
TEST(AnthropicStream, EventTableAndUsage) {
  auto core = coreOf("anthropic", "https://api.anthropic.com");
  streamRun r = run(
      newAnthropicStream, *core,
      anthropicEvents(
          {R"({"type":"message_start","message":{"usage":{"input_tokens":10,"cache_read_input_tokens":5,"output_tokens":1}}})",
           R"({"type":"content_block_start","index":0,"content_block":{"type":"thinking","thinking":"plan"}})",
           R"({"type":"content_block_delta","index":0,"delta":{"type":"thinking_delta","thinking":" more"}})",
           R"({"type":"content_block_stop","index":0})",
           R"({"type":"content_block_start","index":1,"content_block":{"type":"text","text":"He"}})",
           R"({"type":"content_block_delta","index":1,"delta":{"type":"text_delta","text":"llo"}})",
           R"({"type":"ping"})",
           R"({"type":"content_block_start","index":2,"content_block":{"type":"tool_use","id":"t1","name":"ls","input":{"dir":"/"}}})",
           R"({"type":"content_block_stop","index":2})",
           R"({"type":"content_block_start","index":3,"content_block":{"type":"tool_use","id":"t2","name":"cat","input":{}}})",
           R"({"type":"content_block_delta","index":3,"delta":{"type":"input_json_delta","partial_json":""}})",
           R"({"type":"content_block_delta","index":3,"delta":{"type":"input_json_delta","partial_json":"{\"p\": "}})",
           R"({"type":"content_block_delta","index":3,"delta":{"type":"input_json_delta","partial_json":"\"x\"}"}})",
           R"({"type":"content_block_stop","index":3})",
           R"({"type":"message_delta","delta":{"stop_reason":"tool_use"},"usage":{"output_tokens":7}})",
           R"({"type":"message_stop"})"}));
  ASSERT_TRUE(r.status) << r.status.error().Message();
  EXPECT_EQ(r.reasoning(), "plan more");
  EXPECT_EQ(r.text(), "Hello");
  // Call t1 gets no fragments, so the input from its start event is used. Call t2 starts with an
  // empty object, which its three fragments replace; their text is joined as sent, so the space
  // after the colon survives.
  EXPECT_EQ(r.calls(), (std::vector<ToolCall>{{"t1", "ls", R"({"dir":"/"})"}, {"t2", "cat", R"({"p": "x"})"}}));
  // Cached input counts towards the prompt, 10 + 5 = 15. The later output count of 7 replaces the
  // earlier 1 instead of adding to it, and the total is 22.
  EXPECT_EQ(r.events[r.events.size() - 2].Usage, (Usage{15, 7, 22}));
  EXPECT_EQ(r.events.back().StopReason, "tool_use");
}

// A stop reason alone does not complete this protocol; message_stop is required, and no tool block
// may still be open by then. Arguments of "[1]" fail as they are not an object. An error event
// passes on its message, or a fixed text when it has none.
TEST(AnthropicStream, EndRules) {
  auto core = coreOf("anthropic", "https://api.anthropic.com");
  struct Case {
    std::string body, want;
  } cases[] = {
      {anthropicEvents({R"({"type":"message_delta","delta":{"stop_reason":"end_turn"}})"}),
       "Anthropic stream ended before message_stop"},
      {anthropicEvents(
           {R"({"type":"content_block_start","index":0,"content_block":{"type":"tool_use","id":"t","name":"x"}})",
            R"({"type":"message_stop"})"}),
       "read chat stream: Anthropic stream ended with an incomplete tool call"},
      {anthropicEvents(
           {R"({"type":"content_block_start","index":0,"content_block":{"type":"tool_use","id":"t","name":"x","input":null}})",
            R"({"type":"content_block_delta","index":0,"delta":{"type":"input_json_delta","partial_json":"[1]"}})",
            R"({"type":"content_block_stop","index":0})"}),
       "read chat stream: Anthropic stream returned an incomplete tool call"},
      {"event: error\ndata: {\"error\":{\"type\":\"overloaded_error\",\"message\":\"Overloaded\"}}\n\n",
       "read chat stream: Overloaded"},
      {"event: error\ndata: {}\n\n", "read chat stream: Anthropic reported a stream error"},
  };
  for (const Case& c : cases) {
    streamRun r = run(newAnthropicStream, *core, c.body);
    ASSERT_FALSE(r.status) << c.want;
    EXPECT_EQ(r.status.error().Message(), c.want);
    // Events may have been delivered before the failure, but the last one must not claim
    // completion. The empty check comes first because back() needs an element.
    EXPECT_TRUE(r.events.empty() || !r.events.back().Done);
  }
}

// ---- Gemini ----

TEST(GeminiBody, RolesToolResultsAndNeutralIDs) {
  auto core = coreOf("gemini", "https://generativelanguage.googleapis.com");
  const std::string neutral = geminiToolID("wire-7", "sig==");
  // These six messages become one system instruction and three turns, since the three tool results
  // in a row share a user turn. The first result finds its name "ls" through the neutral ID, and
  // the last has no ID and brings its own name.
  std::vector<Message> m = {
      msg("system", "s1"),
      msg("user", ""),
      msg("assistant", "ok", {{neutral, "ls", ""}, {"plain", "cat", R"({"p":1})"}}),
      msg("tool", R"( {"files":[]} )", {}, neutral),
      msg("tool", "not json", {}, "plain"),
      msg("tool", "", {}, "", "named"),
  };
  std::vector<ToolDef> tools = {{"ls", "list", nlohmann::json{{"type", "object"}}}};
  resolvedChat chat = chatOf(m, tools);
  chat.temperature = 1.5;
  // The neutral ID is split again: its signature goes beside functionCall, and the result repeats
  // just the wire ID. A result that is a JSON object is sent as it is, while "not json" and the
  // empty text are wrapped under "output".
  EXPECT_EQ(
      *geminiChatBody(*core, chat),
      R"({"systemInstruction":{"parts":[{"text":"s1"}]},"contents":[)"
      R"({"role":"user","parts":[{}]},)"
      R"({"role":"model","parts":[{"text":"ok"},{"thoughtSignature":"sig==","functionCall":{"id":"wire-7","name":"ls","args":{}}},)"
      R"({"functionCall":{"id":"plain","name":"cat","args":{"p":1}}}]},)"
      R"({"role":"user","parts":[{"functionResponse":{"id":"wire-7","name":"ls","response":{"files":[]}}},)"
      R"({"functionResponse":{"id":"plain","name":"cat","response":{"output":"not json"}}},)"
      R"({"functionResponse":{"name":"named","response":{"output":""}}}]}],)"
      R"("tools":[{"functionDeclarations":[{"name":"ls","description":"list","parameters":{"type":"object"}}]}],)"
      R"("generationConfig":{"temperature":1.5,"maxOutputTokens":100}})");

  struct Case {
    Message m;
    std::string want;
  } cases[] = {
      {msg("tool", "x", {}, "unknown"), "Gemini tool result requires a name or a matching tool call ID"},
      {msg("assistant", "", {{"c", "", "{}"}}), "Gemini function calls require a name and JSON object arguments"},
      {msg("assistant", "", {{"c", "f", "1"}}), "Gemini function calls require a name and JSON object arguments"},
      {msg("robot", "x"), "unsupported Gemini message role"},
  };
  for (const Case& c : cases) {
    std::vector<Message> one = {c.m};
    EXPECT_EQ(geminiChatBody(*core, chatOf(one)).error().Message(), c.want);
  }
}

TEST(GeminiIDs, NeutralIDsCarryWireIDAndSignature) {
  // With nothing to carry, an ID is still generated so that a result can be matched to its call.
  // The count of two colons shows that the generated part contains none itself.
  std::string bare = geminiToolID("", "");
  EXPECT_TRUE(bare.starts_with("velmora_gemini_"));
  EXPECT_EQ(std::count(bare.begin(), bare.end(), ':'), 2);
  EXPECT_EQ(geminiWireToolID(bare), (std::pair<std::string, std::string>{"", ""}));
  EXPECT_EQ(geminiToolID("w1", ""), "w1");
  // Both halves contain a colon. The wire ID is encoded, which hides its colon, and the signature
  // is whatever follows the second separator, so neither breaks the split.
  std::string both = geminiToolID("w:1", "s:ig");
  EXPECT_EQ(geminiWireToolID(both), (std::pair<std::string, std::string>{"w:1", "s:ig"}));
  // "!!" does not decode, so the whole text is taken as a wire ID. The next check has a middle
  // that could decode but a foreign prefix, with the same outcome.
  EXPECT_EQ(geminiWireToolID("velmora_gemini_X:!!:s"),
            (std::pair<std::string, std::string>{"velmora_gemini_X:!!:s", ""}));
  EXPECT_EQ(geminiWireToolID("other:AA:s"), (std::pair<std::string, std::string>{"other:AA:s", ""}));
}

// Covers the three kinds of call ID: none from the provider, a wire ID alone that passes through
// unchanged, and a signature alone that forces a generated ID. The placeholder finish reason in
// the first chunk must not count.
TEST(GeminiStream, PartsCallsReasonsAndUsage) {
  auto core = coreOf("gemini", "https://g.example");
  streamRun r = run(
      newGeminiStream, *core,
      sse({R"({"candidates":[{"content":{"role":"model","parts":[{"text":"think","thought":true},{"text":"Hi"}]},"finishReason":"FINISH_REASON_UNSPECIFIED"}],"usageMetadata":{"promptTokenCount":10,"totalTokenCount":0}})",
           R"({"candidates":[{"content":{"parts":[{"functionCall":{"name":"ls"}},{"functionCall":{"id":"w","name":"cat","args":{"p":1}}},{"functionCall":{"name":"rm","args":{}},"thoughtSignature":"s"}]},"finishReason":"STOP"}],"usageMetadata":{"toolUsePromptTokenCount":2,"candidatesTokenCount":5,"thoughtsTokenCount":3}})"}));
  ASSERT_TRUE(r.status) << r.status.error().Message();
  EXPECT_EQ(r.reasoning(), "think");
  EXPECT_EQ(r.text(), "Hi");
  auto calls = r.calls();
  ASSERT_EQ(calls.size(), 3u);
  EXPECT_TRUE(calls[0].ID.starts_with("velmora_gemini_"));
  EXPECT_EQ(calls[0].Arguments, "{}");
  EXPECT_EQ(calls[1], (ToolCall{"w", "cat", R"({"p":1})"}));
  EXPECT_EQ(geminiWireToolID(calls[2].ID), (std::pair<std::string, std::string>{"", "s"}));
  // Counts are gathered across chunks: prompt 10 from the first plus 2 from the second is 12,
  // output 5 + 3 is 8, and the total of 0 gives way to 20.
  EXPECT_EQ(r.events[r.events.size() - 2].Usage, (Usage{12, 8, 20}));
  EXPECT_EQ(r.events.back().StopReason, "STOP");

  // A blocked prompt brings no candidates, yet it is a normal end with the block reason as stop
  // reason, not an error.
  streamRun blocked = run(newGeminiStream, *core, sse({R"({"promptFeedback":{"blockReason":"SAFETY"}})"}));
  ASSERT_TRUE(blocked.status);
  EXPECT_EQ(blocked.events.back().StopReason, "SAFETY");

  // Both placeholder reasons are ignored, so the stream ends without a real one and fails.
  streamRun unspecified =
      run(newGeminiStream, *core,
          sse({R"({"candidates":[{"content":{"parts":[{"text":"a"}]},"finishReason":"FINISH_REASON_UNSPECIFIED"}]})",
               R"({"promptFeedback":{"blockReason":"BLOCK_REASON_UNSPECIFIED"}})"}));
  EXPECT_EQ(unspecified.status.error().Message(), "Gemini stream ended before a stop reason");

  // An explicit end marker is enough without a stop reason, which then stays empty.
  streamRun done = run(newGeminiStream, *core, sse({"[DONE]"}));
  ASSERT_TRUE(done.status);
  EXPECT_EQ(done.events.back().StopReason, "");

  streamRun bad = run(newGeminiStream, *core,
                      sse({R"({"candidates":[{"content":{"parts":[{"functionCall":{"name":"x","args":[1]}}]}}]})"}));
  EXPECT_EQ(bad.status.error().Message(), "read chat stream: Gemini stream returned an incomplete function call");
}

TEST(GeminiClient, ModelNameRules) {
  ProviderProfile p;
  p.Kind = "gemini";
  p.BaseURL = "http://127.0.0.1:1";
  // Both requests below are refused before anything is sent, so no server is needed and the
  // callback can be null.
  auto client = NewClient(p, vault::SecretString());
  ASSERT_TRUE(client);
  ChatRequest req;
  EXPECT_EQ((*client)->StreamChat(core::Context(), req, nullptr).error().Message(), "a chat model is required");
  // This name is not empty and passes the general model check; it becomes empty once the client
  // removes the "models/" prefix.
  req.Model = "models/";
  EXPECT_EQ((*client)->StreamChat(core::Context(), req, nullptr).error().Message(), "a Gemini model is required");
}

}  // namespace
}  // namespace provider
