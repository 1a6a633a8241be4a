// The model-service clients against fake services that speak each protocol's
// published wire format on loopback.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <future>
#include <thread>

#include "internal/ai/provider/provider.h"
#include "tests/support/model_services.h"
#include "tests/support/tempdir.h"

namespace {

namespace fs = std::filesystem;
using provider::ChatRequest;
using provider::Message;
using provider::ProviderProfile;
using provider::StreamEvent;
using testsupport::FakeReply;
using testsupport::ModelProtocol;
using testsupport::ModelServiceFake;

// The key is both sent and searched for: it must be present in request headers and absent from
// error messages.
constexpr const char* kKey = "sk-test-secret-key";

// A JSON fixture loses its one final newline, because request bodies are compared byte for byte
// and end without one. Header fixtures keep theirs, as the last header line ends with it. A
// missing file fails the test here but still returns an empty string.
std::string fixture(const std::string& name) {
  const char* root = std::getenv("VELMORA_SOURCE_DIR");
  std::string text = testsupport::ReadFile(fs::path(root != nullptr ? root : ".") / "tests" / "integration" /
                                           "testdata" / "ai_provider" / name);
  EXPECT_FALSE(text.empty()) << "missing fixture " << name;
  if (name.ends_with(".json") && !text.empty() && text.back() == '\n') text.pop_back();
  return text;
}

// The search goes on after the inserted text, so a `to` that contains `from` is not replaced
// again. `from` must not be empty: it would match at every position and the loop would not end.
void replaceAll(std::string& s, const std::string& from, const std::string& to) {
  for (std::size_t pos = 0; (pos = s.find(from, pos)) != std::string::npos; pos += to.size())
    s.replace(pos, from.size(), to);
}

// One row per protocol: what the client is given and what the tests expect of it. `name` also
// becomes part of the GoogleTest name, so it may hold only letters, digits and underscores.
struct Protocol {
  ModelProtocol fake;
  std::string kind;
  std::string model;
  std::string name;  // fixture prefix
  std::string chatPath;
  // Expected just as the service spells it; the client does not map the four spellings to a common
  // one.
  std::string stopReason;
};

// GoogleTest uses this to print the parameter in its messages instead of dumping the raw bytes of
// the struct.
std::ostream& operator<<(std::ostream& os, const Protocol& p) { return os << p.name; }

// The Gemini model already carries its "models/" prefix, and the expected path shows that it must
// not be added a second time.
const Protocol kProtocols[] = {
    {ModelProtocol::OpenAI, "openai_compatible", "gpt-test", "openai", "/v1/chat/completions", "tool_calls"},
    {ModelProtocol::Ollama, "ollama", "qwen-test", "ollama", "/api/chat", "stop"},
    {ModelProtocol::Anthropic, "anthropic", "claude-test", "anthropic", "/v1/messages", "tool_use"},
    {ModelProtocol::Gemini, "gemini", "models/gemini-test", "gemini",
     "/v1beta/models/gemini-test:streamGenerateContent", "STOP"},
};

// The conversation every fixture was written for.
ChatRequest sampleChat() {
  ChatRequest req;
  // The tool message answers the assistant's call through the id call_1. The angle brackets, the
  // ampersand and the space inside the arguments are details that JSON encoders may write
  // differently, so a change to any of this text also needs new request fixtures for all four
  // protocols.
  req.Messages = {
      Message{"system", "You are a shell helper.", {}, "", ""},
      Message{"user", "List files <here> & now", {}, "", ""},
      Message{"assistant", "", {{"call_1", "run_command", R"({"command": "ls -la"})"}}, "", ""},
      Message{"tool", "total 0", {}, "call_1", ""},
      Message{"user", "Thanks", {}, "", ""},
  };
  req.Tools = {{"run_command", "Run a shell command",
                nlohmann::json::parse(
                    R"({"type":"object","properties":{"command":{"type":"string"}},"required":["command"]})")}};
  req.Temperature = 0.2;
  req.MaxTokens = 256;
  return req;
}

// Keeps the final status apart from the events, since a stream that fails may already have
// delivered text that a test wants to look at.
struct Outcome {
  core::Status status;
  std::vector<StreamEvent> events;

  std::string text() const {
    std::string t;
    for (const StreamEvent& e : events) t += e.DeltaText;
    return t;
  }
  std::vector<provider::ToolCall> calls() const {
    std::vector<provider::ToolCall> c;
    for (const StreamEvent& e : events) {
      if (e.ToolCall) c.push_back(*e.ToolCall);
    }
    return c;
  }
  // True only when the last event is the closing one. A stream that was cancelled or timed out
  // leaves its text without it.
  bool finished() const { return !events.empty() && events.back().Done; }
};

// Each TEST_P runs once per row of kProtocols, with a new fake service every time. A test queues
// replies on `fake_`, runs a client against it through stream(), and then checks the outcome and
// the requests the fake recorded.
class ModelService : public testing::TestWithParam<Protocol> {
 protected:
  ProviderProfile profile(const ModelServiceFake& fake) const {
    ProviderProfile p;
    p.ID = "test";
    p.Kind = GetParam().kind;
    p.BaseURL = fake.BaseURL();
    p.Model = GetParam().model;
    // Far longer than a passing test takes, so an early end must have another cause.
    // TimeoutCoversTheWholeExchange overrides it through its own HTTPClient.
    p.TimeoutSec = 120;
    return p;
  }

  std::unique_ptr<provider::Client> client(const ModelServiceFake& fake, const provider::HTTPClient* http = nullptr) {
    auto c = provider::NewClient(profile(fake), vault::SecretString(kKey), http);
    EXPECT_TRUE(c) << c.error().Message();
    return c ? std::move(*c) : nullptr;
  }

  // `also` runs inside the event callback, after the event has been stored, and so on the thread
  // that runs the stream. That lets a test react while the reply is still arriving.
  Outcome stream(const provider::Client& c, const core::Context& ctx = core::Context(),
                 std::function<void(const StreamEvent&)> also = nullptr) {
    Outcome o;
    o.status = c.StreamChat(ctx, sampleChat(), [&](const StreamEvent& e) {
      o.events.push_back(e);
      if (also) also(e);
    });
    return o;
  }

  // GetParam() can be used in this initializer because GoogleTest sets the parameter before it
  // constructs the fixture.
  ModelServiceFake fake_{GetParam().fake};
};

TEST_P(ModelService, StreamsTextAndToolCallAndSendsTheFixtureRequest) {
  // Pieces of 7 cut through lines, field names and JSON values, so the client has to reassemble
  // the stream and cannot count on one event per read.
  fake_.QueueChat(fake_.DefaultReply().SplitEvery(7));
  auto c = client(fake_);
  Outcome o = stream(*c);
  ASSERT_TRUE(o.status) << o.status.error().Message();

  EXPECT_EQ(o.text(), "Hello, world");
  auto calls = o.calls();
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0].Name, "run_command");
  const Protocol& p = GetParam();
  if (p.fake == ModelProtocol::OpenAI || p.fake == ModelProtocol::Anthropic) {
    // Fragments are joined exactly as they came.
    EXPECT_EQ(calls[0].ID, "call_1");
    EXPECT_EQ(calls[0].Arguments, R"({"command": "ls -la"})");
  } else {
    // These two services send the arguments as a JSON object, not as text. The client writes it
    // out again, which is why the space after the colon is gone, and it makes up the call id
    // itself with a prefix of its own.
    EXPECT_EQ(calls[0].Arguments, R"({"command":"ls -la"})");
    EXPECT_TRUE(calls[0].ID.starts_with(p.fake == ModelProtocol::Ollama ? "ollama_" : "velmora_gemini_"))
        << calls[0].ID;
  }
  ASSERT_GE(o.events.size(), 2u);
  // Usage has its place in the event just before the closing one: 11 tokens in, 7 out and 18 in
  // total.
  EXPECT_EQ(o.events[o.events.size() - 2].Usage, (provider::Usage{11, 7, 18}));
  ASSERT_TRUE(o.finished());
  EXPECT_EQ(o.events.back().StopReason, p.stopReason);

  auto reqs = fake_.Requests();
  ASSERT_EQ(reqs.size(), 1u);
  const std::string body = fixture(p.name + "_request.json");
  EXPECT_EQ(reqs[0].body, body);
  // The header fixture has placeholders for the two values that vary: the body length, taken from
  // the body fixture, and the port the fake was given.
  std::string head = fixture(p.name + "_request_headers.txt");
  replaceAll(head, "{length}", std::to_string(body.size()));
  replaceAll(head, "{port}", std::to_string(fake_.port()));
  std::string got = reqs[0].method + " " + reqs[0].target + "\n" + reqs[0].HeaderBlock();
  replaceAll(got, "\r\n", "\n");
  EXPECT_EQ(got, head);
}

TEST_P(ModelService, ErrorReplyNamesStatusAndHidesTheKey) {
  // The service echoes the key and spreads its JSON over two lines. The expected message has
  // [REDACTED] for the key and a single space where the line break and indentation were.
  fake_.QueueChat(FakeReply::JSON(401, std::string(R"({"error":{"message":"Incorrect API key provided: )") + kKey +
                                           "\",\n  \"type\": \"invalid_request_error\"}}"));
  auto c = client(fake_);
  Outcome o = stream(*c);
  ASSERT_FALSE(o.status);
  EXPECT_EQ(
      o.status.error().Message(),
      R"(HTTP 401 Unauthorized: {"error":{"message":"Incorrect API key provided: [REDACTED]", "type": "invalid_request_error"}})");
  EXPECT_EQ(provider::APIStatusCode(o.status.error()), 401);
  EXPECT_TRUE(o.events.empty());
}

TEST_P(ModelService, RedirectsFollowOnlyTheSameOrigin) {
  // The target would answer properly if it were asked, so the count of zero below proves that
  // neither the conversation nor the key was sent there. The redirect itself is then reported as
  // the error.
  ModelServiceFake other(GetParam().fake);
  // Another host name for the same machine: a different origin.
  fake_.QueueChat(FakeReply::Redirect(307, other.URL(GetParam().chatPath, "localhost")));
  auto c = client(fake_);
  Outcome away = stream(*c);
  ASSERT_FALSE(away.status);
  EXPECT_TRUE(away.status.error().Message().starts_with("HTTP 307 Temporary Redirect"))
      << away.status.error().Message();
  EXPECT_EQ(other.RequestCount(), 0u);

  // A relative target stays on the same origin and is followed. Together with the refused attempt
  // that makes three requests: 0 is the first call, 1 the redirected one and 2 the one that was
  // followed, with the same body and the key sent again.
  fake_.QueueChat(FakeReply::Redirect(308, "/moved/here"));
  fake_.Route("/moved/here", fake_.DefaultReply());
  Outcome moved = stream(*c);
  ASSERT_TRUE(moved.status) << moved.status.error().Message();
  EXPECT_EQ(moved.text(), "Hello, world");
  auto reqs = fake_.Requests();
  ASSERT_EQ(reqs.size(), 3u);
  EXPECT_EQ(reqs[2].path, "/moved/here");
  EXPECT_EQ(reqs[2].body, reqs[1].body);
  EXPECT_NE(reqs[2].HeaderBlock().find(kKey), std::string::npos);
}

TEST_P(ModelService, CancellingEndsTheStreamAtOnce) {
  // The protocols open a stream with different numbers of chunks before any text, so the cut keeps
  // 4 for Anthropic, 2 for OpenAI and 1 for the others. That is enough to deliver "first" and
  // nothing after it.
  FakeReply first = fake_.StandardReply({"first"}, std::nullopt);
  // The reply stops after its first text and stays open.
  first.chunks.resize(GetParam().fake == ModelProtocol::Anthropic ? 4
                      : GetParam().fake == ModelProtocol::OpenAI  ? 2
                                                                  : 1);
  first.holdOpen = true;
  fake_.QueueChat(first);
  auto c = client(fake_);
  auto [ctx, cancel] = core::WithCancel(core::Context());
  std::promise<void> gotText;
  // A promise can be set only once; a second set_value would throw, so later text must not reach
  // it.
  bool signalled = false;
  // The stream needs a thread of its own, because this one has to cancel it halfway. The context
  // is copied into the lambda, and cancelling still reaches the copy. The future is declared after
  // everything the lambda refers to: if the wait below fails, its destructor blocks until the
  // stream has ended, while those objects still exist.
  std::future<Outcome> result = std::async(std::launch::async, [&, ctx = ctx] {
    return stream(*c, ctx, [&](const StreamEvent& e) {
      if (!e.DeltaText.empty() && !signalled) {
        signalled = true;
        gotText.set_value();
      }
    });
  });
  // The minute only bounds a stream that never delivers; normally the wait ends with the first
  // text.
  ASSERT_EQ(gotText.get_future().wait_for(std::chrono::seconds(60)), std::future_status::ready);
  cancel();
  Outcome o = result.get();
  ASSERT_FALSE(o.status);
  // The profile's two-minute limit did not end it: the cancellation did.
  EXPECT_TRUE(o.status.error().SameAs(core::ErrCanceled())) << o.status.error().Message();
  EXPECT_EQ(o.text(), "first");
  EXPECT_FALSE(o.finished());
}

TEST_P(ModelService, TimeoutCoversTheWholeExchange) {
  // Text keeps coming, but the exchange as a whole outlasts the limit.
  std::vector<std::string> pieces(400, "tick ");
  FakeReply slow = fake_.StandardReply(pieces, std::nullopt);
  // With 400 pieces the reply takes about 20 s, against a limit of 1.5 s. The pauses of 50 ms are
  // far shorter than that limit, so a timeout that started again with every read would not fire.
  slow.gap = std::chrono::milliseconds(50);
  fake_.QueueChat(slow);
  provider::HTTPClient http;
  http.timeout = std::chrono::milliseconds(1500);
  auto c = client(fake_, &http);
  Outcome o = stream(*c);
  ASSERT_FALSE(o.status);
  EXPECT_TRUE(o.status.error().SameAs(core::ErrDeadlineExceeded())) << o.status.error().Message();
  // What arrived before the deadline has been handed on and stays with the caller.
  EXPECT_FALSE(o.text().empty());
  EXPECT_FALSE(o.finished());
}

TEST_P(ModelService, ListsModelsAcrossPages) {
  // The pages are unsorted and share b-model; the client must return each name once, in order.
  fake_.SetModelPages({{"b-model", "a-model"}, {"d-model", "c-model", "b-model"}});
  auto c = client(fake_);
  auto models = c->ListModels(core::Context());
  ASSERT_TRUE(models) << models.error().Message();
  EXPECT_EQ(*models, (std::vector<std::string>{"a-model", "b-model", "c-model", "d-model"}));
  ASSERT_TRUE(c->TestConnection(core::Context()));

  auto reqs = fake_.Requests();
  const Protocol& p = GetParam();
  if (p.fake == ModelProtocol::Anthropic) {
    // Two pages for the list and one more request for TestConnection.
    ASSERT_EQ(reqs.size(), 3u);
    EXPECT_EQ(reqs[0].target, "/v1/models");
    // The cursor is the last id of the first page as it was sent, before any sorting.
    EXPECT_EQ(reqs[1].target, "/v1/models?after_id=a-model");
    EXPECT_EQ(reqs[0].Header("X-Api-Key"), kKey);
    EXPECT_EQ(reqs[0].Header("Accept"), "application/json");
  } else if (p.fake == ModelProtocol::Gemini) {
    ASSERT_EQ(reqs.size(), 3u);
    EXPECT_EQ(reqs[0].target, "/v1beta/models");
    EXPECT_EQ(reqs[1].target, "/v1beta/models?pageToken=page-1");
  } else {
    // These two have no paging in the client: one request for the list and one for TestConnection.
    ASSERT_EQ(reqs.size(), 2u);
    EXPECT_EQ(reqs[0].target, p.fake == ModelProtocol::OpenAI ? "/v1/models" : "/api/tags");
  }

  if (p.fake == ModelProtocol::Anthropic || p.fake == ModelProtocol::Gemini) {
    // A service that keeps handing out the same cursor would have the client fetch pages forever,
    // so the repetition has to end in an error.
    fake_.RepeatLastCursor(true);
    auto repeated = c->ListModels(core::Context());
    ASSERT_FALSE(repeated);
    EXPECT_EQ(repeated.error().Message(), "provider repeated the model list cursor");
  }
}

// The generated names end in the protocol, such as
// Protocols/ModelService.ListsModelsAcrossPages/gemini, which allows one protocol to be run by
// filter.
INSTANTIATE_TEST_SUITE_P(Protocols, ModelService, testing::ValuesIn(kProtocols),
                         [](const testing::TestParamInfo<Protocol>& info) { return info.param.name; });

// ---- rules of one protocol ----

ProviderProfile openAIProfile(const ModelServiceFake& fake) {
  ProviderProfile p;
  p.Kind = "openai_compatible";
  p.BaseURL = fake.BaseURL();
  p.Model = "gpt-test";
  return p;
}

TEST(OpenAICompatible, RetriesOnceWithoutStreamOptions) {
  ModelServiceFake fake(ModelProtocol::OpenAI);
  // Only the first reply is queued; the retry gets the fake's default answer.
  fake.QueueChat(
      FakeReply::JSON(400, R"({"error":{"message":"Unrecognized request argument supplied: stream_options"}})"));
  auto c = *provider::NewClient(openAIProfile(fake), vault::SecretString(kKey));
  ChatRequest req = sampleChat();
  std::string text;
  ASSERT_TRUE(c->StreamChat(core::Context(), req, [&](const StreamEvent& e) { text += e.DeltaText; }));
  EXPECT_EQ(text, "Hello, world");
  auto reqs = fake.Requests();
  ASSERT_EQ(reqs.size(), 2u);
  EXPECT_NE(reqs[0].body.find("stream_options"), std::string::npos);
  std::string without = fixture("openai_request.json");
  // Apart from the missing member, the retry has to match the original request byte for byte.
  replaceAll(without, R"(,"stream_options":{"include_usage":true})", "");
  EXPECT_EQ(reqs[1].body, without);

  const std::string rejection = R"({"detail":"Extra inputs are not permitted: include_usage"})";
  // Naming include_usage counts as the same complaint. Both attempts are refused, so the error is
  // returned after the second one. The total of 4 also shows that the client tried the options
  // again, although the earlier call had to drop them.
  fake.QueueChat(FakeReply::JSON(422, rejection));
  fake.QueueChat(FakeReply::JSON(422, rejection));
  auto again = c->StreamChat(core::Context(), req, nullptr);
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().Message(), "HTTP 422 Unprocessable Entity: " + rejection);
  EXPECT_EQ(fake.RequestCount(), 4u);

  // A 400 that does not mention these options is final: one request more, 5 in all.
  fake.QueueChat(FakeReply::JSON(400, R"({"error":{"message":"bad model"}})"));
  EXPECT_FALSE(c->StreamChat(core::Context(), req, nullptr));
  EXPECT_EQ(fake.RequestCount(), 5u);
}

TEST(OpenAICompatible, StopsAfterTenRedirects) {
  ModelServiceFake fake(ModelProtocol::OpenAI);
  // The first request and the hops 1 to 10 make 11 requests. The redirect from /hop/10 would be
  // the eleventh, and it is not followed. /hop/11 holds a good reply, so a client that went one
  // step too far would succeed and fail this test.
  fake.QueueChat(FakeReply::Redirect(307, "/hop/1"));
  for (int i = 1; i <= 10; ++i)
    fake.Route("/hop/" + std::to_string(i), FakeReply::Redirect(307, "/hop/" + std::to_string(i + 1)));
  fake.Route("/hop/11", fake.DefaultReply());
  auto c = *provider::NewClient(openAIProfile(fake), vault::SecretString(kKey));
  auto r = c->StreamChat(core::Context(), sampleChat(), nullptr);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Message(), "send request: stopped after 10 redirects");
  EXPECT_EQ(fake.RequestCount(), 11u);
}

TEST(OpenAICompatible, LinesUpToTwoMebibytes) {
  ModelServiceFake fake(ModelProtocol::OpenAI);
  // 1.5 MiB of text stays below the limit even with the JSON around it; the 3 MiB line further
  // down is over it.
  const std::string big(1536 * 1024, 'y');
  fake.QueueChat(fake.StandardReply({big}, std::nullopt).SplitEvery(100 * 1000));
  FakeReply huge;
  huge.contentType = "text/event-stream";
  huge.chunks = {"data: " + std::string(3 * 1024 * 1024, 'x') + "\n\n", "data: [DONE]\n\n"};
  fake.QueueChat(huge.SplitEvery(256 * 1024));
  auto c = *provider::NewClient(openAIProfile(fake), vault::SecretString());
  std::string text;
  ASSERT_TRUE(c->StreamChat(core::Context(), sampleChat(), [&](const StreamEvent& e) { text += e.DeltaText; }));
  EXPECT_EQ(text, big);
  // The proper end marker after the oversized line does not save the stream: the call fails and
  // does not skip the line.
  auto r = c->StreamChat(core::Context(), sampleChat(), nullptr);
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().Message().starts_with("read chat stream: ")) << r.error().Message();
}

TEST(Anthropic, ModelListFallsBackWhenTheServiceHasNone) {
  ModelServiceFake fake(ModelProtocol::Anthropic);
  ProviderProfile p;
  p.Kind = "anthropic";
  p.BaseURL = fake.BaseURL();
  auto c = *provider::NewClient(p, vault::SecretString(kKey));
  fake.Route("/v1/models",
             FakeReply::JSON(404, R"({"type":"error","error":{"type":"not_found_error","message":"Not found"}})"));
  // A 404 on the list gives a built-in set of names in place of an error. TestConnection has no
  // such fallback and reports the 404, and a 401 is passed on by ListModels too, so a rejected key
  // is not hidden behind the built-in names.
  auto models = c->ListModels(core::Context());
  ASSERT_TRUE(models) << models.error().Message();
  EXPECT_EQ(*models, (std::vector<std::string>{"claude-haiku-4-5", "claude-opus-4-6", "claude-sonnet-4-6"}));
  EXPECT_EQ(c->TestConnection(core::Context()).error().Message(),
            R"(HTTP 404 Not Found: {"type":"error","error":{"type":"not_found_error","message":"Not found"}})");
  fake.Route("/v1/models", FakeReply::JSON(401, R"({"type":"error"})"));
  EXPECT_EQ(c->ListModels(core::Context()).error().Message(), R"(HTTP 401 Unauthorized: {"type":"error"})");
}

TEST(Ollama, BaseURLWithOrWithoutApiReachesTheSameChat) {
  ModelServiceFake fake(ModelProtocol::Ollama);
  // The base address may already end in /api/; the client must not append a second /api, and both
  // forms have to reach /api/chat.
  for (std::string base : {fake.BaseURL(), fake.BaseURL() + "/api/"}) {
    ProviderProfile p;
    p.Kind = "ollama";
    p.BaseURL = base;
    p.Model = "qwen-test";
    auto c = *provider::NewClient(p, vault::SecretString());
    ASSERT_TRUE(c->StreamChat(core::Context(), sampleChat(), nullptr));
  }
  auto reqs = fake.Requests();
  ASSERT_EQ(reqs.size(), 2u);
  EXPECT_EQ(reqs[0].target, "/api/chat");
  EXPECT_EQ(reqs[1].target, "/api/chat");
  EXPECT_EQ(reqs[0].Header("Authorization"), "");
}

}  // namespace
