#include "internal/ai/provider/providerhttp.h"

#include <gtest/gtest.h>

#include <cmath>
#include <thread>

namespace provider {
namespace {

std::shared_ptr<const providerHTTP> coreOf(ProviderProfile p, std::string key = "", const HTTPClient* http = nullptr) {
  auto c = newProviderHTTP(p, vault::SecretString(std::move(key)), http);
  EXPECT_TRUE(c) << (c ? "" : c.error().Message());
  return c ? *c : nullptr;
}

ProviderProfile profileOf(std::string kind, std::string url) {
  ProviderProfile p;
  p.Kind = std::move(kind);
  p.BaseURL = std::move(url);
  p.Model = "m";
  return p;
}

TEST(Normalized, TrimsAndFillsDefaults) {
  ProviderProfile p;
  p.Kind = "openai_compatible";
  p.BaseURL = " http://127.0.0.1:8000/v1//";
  p.Model = "  gpt  ";
  p.Temperature = 3.5;
  p.TimeoutSec = -5;
  ProviderProfile n = p.Normalized();
  EXPECT_EQ(n.BaseURL, "http://127.0.0.1:8000/v1");
  EXPECT_EQ(n.Model, "gpt");
  EXPECT_EQ(n.Temperature, 2);
  EXPECT_EQ(n.MaxTokens, 4096);
  EXPECT_EQ(n.TimeoutSec, 90);

  p.Temperature = -1;
  p.TimeoutSec = 1'000'000'000'000;
  EXPECT_EQ(p.Normalized().Temperature, 0);
  EXPECT_EQ(p.Normalized().TimeoutSec, 9223372036);
  p.Temperature = std::nan("");
  EXPECT_EQ(p.Normalized().Temperature, 0);

  EXPECT_EQ(profileOf("ollama", "").Normalized().BaseURL, "http://127.0.0.1:11434");
  EXPECT_EQ(profileOf("openai_compatible", "").Normalized().BaseURL, "https://api.openai.com/v1");
  EXPECT_EQ(profileOf("mystery", "").Normalized().BaseURL, "");
}

TEST(Presets, SevenNormalisedPresetsInOrder) {
  std::vector<ProviderProfile> presets = DefaultProviderPresets();
  ASSERT_EQ(presets.size(), 7u);
  std::vector<std::string> ids;
  for (const ProviderProfile& p : presets) {
    ids.push_back(p.ID);
    EXPECT_EQ(p.MaxTokens, 4096);
    EXPECT_EQ(p.TimeoutSec, 90);
    EXPECT_FALSE(p.Enabled);
    EXPECT_TRUE(p.APIKeySecretID.empty());
  }
  EXPECT_EQ(ids,
            (std::vector<std::string>{"openai", "deepseek", "anthropic", "gemini", "openrouter", "ollama", "custom"}));
  EXPECT_EQ(presets[1].BaseURL, "https://api.deepseek.com/v1");
  EXPECT_EQ(presets[4].BaseURL, "https://openrouter.ai/api/v1");
  EXPECT_EQ(presets[6].BaseURL, "http://127.0.0.1:8000/v1");
  EXPECT_EQ(presets[6].Model, "");
}

TEST(NewClient, RefusesUnusableProfiles) {
  const std::string badURL =
      "provider base URL must be an absolute HTTP(S) URL without credentials, query, or fragment";
  struct Case {
    std::string kind, url, key, want;
  } cases[] = {
      {"Anthropic", "https://x.example", "", "unsupported provider kind"},
      {"", "https://x.example", "", "unsupported provider kind"},
      {"openai_compatible", "https://x.example/v1?", "", badURL},
      {"openai_compatible", "https://x.example/v1?a=b", "", badURL},
      {"openai_compatible", "https://x.example/v1#frag", "", badURL},
      {"openai_compatible", "https://user:pw@x.example/v1", "", badURL},
      {"openai_compatible", "ftp://x.example/v1", "", badURL},
      {"openai_compatible", "x.example/v1", "", badURL},
      {"openai_compatible", "http:///v1", "", badURL},
      {"openai_compatible", "http://x.example/v1", "sk-1",
       "provider base URL must use https to send an API key to a host other than this computer"},
  };
  for (const Case& c : cases) {
    auto client = NewClient(profileOf(c.kind, c.url), vault::SecretString(c.key));
    ASSERT_FALSE(client) << c.url;
    EXPECT_EQ(client.error().Message(), c.want) << c.kind << " " << c.url;
  }
  // A key over plain http stays on this computer; without a key any host will do.
  for (std::string url :
       {"http://127.0.0.1:8000/v1", "http://localhost:11434", "http://[::1]:1/v1", "HTTP://127.0.0.2"}) {
    EXPECT_TRUE(NewClient(profileOf("openai_compatible", url), vault::SecretString("sk-1"))) << url;
  }
  EXPECT_TRUE(NewClient(profileOf("ollama", "http://gpu-box.lan:11434"), vault::SecretString()));
}

TEST(NewClient, TimeoutIsTheShorterOfClientAndProfile) {
  ProviderProfile p = profileOf("openai_compatible", "http://127.0.0.1:1/v1");
  using std::chrono::milliseconds;
  struct Case {
    milliseconds given, want;
  } cases[] = {{milliseconds(30'000), milliseconds(30'000)},
               {milliseconds(0), milliseconds(90'000)},
               {milliseconds(300'000), milliseconds(90'000)}};
  for (const Case& c : cases) {
    HTTPClient http;
    http.timeout = c.given;
    EXPECT_EQ(coreOf(p, "", &http)->client.timeout, c.want);
  }
}

TEST(NewClient, RedirectRuleFollowsOnlyTheSameOrigin) {
  int delegated = 0;
  HTTPClient http;
  http.checkRedirect = [&](std::string_view, int) -> core::Result<bool> {
    ++delegated;
    return true;
  };
  auto withOld = coreOf(profileOf("anthropic", "https://api.example:8443"), "k3y/+ z", &http);
  auto plain = coreOf(profileOf("anthropic", "https://api.example:8443"), "k3y/+ z");
  struct Case {
    std::string url;
    bool follow;
  } cases[] = {
      {"https://API.example:8443/v1/messages", true},
      {"https://api.example:8443/v1/messages?after=1", true},
      {"http://api.example:8443/v1/messages", false},
      {"https://api.example/v1/messages", false},
      {"https://other.example:8443/v1/messages", false},
      {"https://u:p@api.example:8443/v1/messages", false},
      {"https://api.example:8443/v1/messages?k=k3y%2F%2B+z", false},
      {"https://api.example:8443/v1/messages?k3y%2F%2B%20z=1", false},
  };
  for (const Case& c : cases) {
    auto r = plain->client.checkRedirect(c.url, 0);
    ASSERT_TRUE(r) << c.url;
    EXPECT_EQ(*r, c.follow) << c.url;
  }
  EXPECT_TRUE(*withOld->client.checkRedirect("https://api.example:8443/x", 50));
  EXPECT_EQ(delegated, 1);
  EXPECT_TRUE(*plain->client.checkRedirect("https://api.example:8443/x", 9));
  auto stop = plain->client.checkRedirect("https://api.example:8443/x", 10);
  ASSERT_FALSE(stop);
  EXPECT_EQ(stop.error().Message(), "stopped after 10 redirects");
}

TEST(ResolveChat, ModelTokensAndTemperature) {
  ProviderProfile p = profileOf("anthropic", "https://a.example");
  p.Model = "";
  auto core = coreOf(p);
  ChatRequest req;
  auto none = core->resolveChat(req);
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().Message(), "a chat model is required");

  req.Model = "  claude  ";
  req.Temperature = 1.5;
  auto r = core->resolveChat(req);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->model, "claude");
  EXPECT_EQ(r->temperature, 1.0);
  EXPECT_EQ(r->maxTokens, 4096);

  p = profileOf("gemini", "https://g.example");
  p.Temperature = 0;
  ChatRequest seven;
  seven.MaxTokens = 7;
  auto g = coreOf(p)->resolveChat(seven);
  EXPECT_FALSE(g->temperature);
  EXPECT_EQ(g->maxTokens, 7);
  p.Temperature = 1.7;
  EXPECT_EQ(coreOf(p)->resolveChat(ChatRequest{})->temperature, 1.7);
}

TEST(VersionedPath, AddsTheVersionOnce) {
  EXPECT_EQ(coreOf(profileOf("ollama", "http://127.0.0.1:11434"))->versionedPath("/api", "/chat"), "/api/chat");
  EXPECT_EQ(coreOf(profileOf("ollama", "http://127.0.0.1:11434/api"))->versionedPath("/api", "/chat"), "/chat");
  EXPECT_EQ(coreOf(profileOf("gemini", "https://g.example/v1beta"))->versionedPath("/v1beta", "/models"), "/models");
}

TEST(ErrorHygiene, EverySpellingOfTheKeyIsMasked) {
  const std::string key = "sk a/b\"<c>+";
  std::vector<std::string> sp = keySpellings(key);
  ASSERT_EQ(sp.size(), 4u);
  EXPECT_EQ(sp[1], "sk a/b\\\"\\u003cc\\u003e+");
  EXPECT_EQ(sp[2], "sk+a%2Fb%22%3Cc%3E%2B");
  EXPECT_EQ(sp[3], "sk%20a%2Fb%22%3Cc%3E+");
  for (const std::string& s : sp) {
    EXPECT_EQ(safeErrorText("x " + s + " y", key), "x [REDACTED] y") << s;
  }
  EXPECT_TRUE(keySpellings("").empty());
  EXPECT_EQ(safeErrorText("see https://bob:hunter2@h.example/", ""), "see https://bob:[REDACTED]@h.example/");
}

TEST(ErrorHygiene, BoundedDetailNeverKeepsPartOfAKeyAtTheCut) {
  const std::string key(40, 'K');
  std::string detail = std::string(500, 'a') + key + std::string(60, 'b');
  EXPECT_EQ(boundedErrorDetail(detail, key), std::string(500, 'a') + "[REDACTED]");

  std::string spaced;
  for (int i = 0; i < 500; ++i) spaced += "ab \n\t ";
  std::string out = boundedErrorDetail(spaced, "");
  EXPECT_LE(out.size(), 512u);
  EXPECT_EQ(out.find("  "), std::string::npos);
  EXPECT_EQ(out.find('\n'), std::string::npos);
  EXPECT_NE(out.back(), ' ');

  // A character cut in two at byte 512 is dropped, and dropping an invalid
  // byte never joins the halves of a key.
  std::string han = std::string(511, 'x') + "\xE4\xB8\xAD";
  EXPECT_EQ(boundedErrorDetail(han, ""), std::string(511, 'x'));
  EXPECT_EQ(boundedErrorDetail("sk-ab\xFF"
                               "cd",
                               "sk-abcd"),
            "[REDACTED]");
}

TEST(ErrorHygiene, ReadAPIErrorNamesStatusReasonAndDetail) {
  StringBody body(R"({"error":{"message":"Incorrect API key provided: sk-live-123"}})");
  core::Error e = readAPIError(body, 401, "sk-live-123");
  EXPECT_EQ(e.Message(), R"(HTTP 401 Unauthorized: {"error":{"message":"Incorrect API key provided: [REDACTED]"}})");
  EXPECT_EQ(APIStatusCode(e), 401);
  EXPECT_EQ(APIStatusCode(core::Wrap(e, "outer")), 401);
  EXPECT_EQ(APIStatusCode(core::Error("HTTP 401 lookalike")), std::nullopt);

  StringBody empty("");
  EXPECT_EQ(readAPIError(empty, 599, "").Message(), "HTTP 599");
  StringBody big(std::string(2000, 'z'));
  EXPECT_EQ(readAPIError(big, 500, "").Message(), "HTTP 500 Internal Server Error: " + std::string(512, 'z'));
}

TEST(ErrorHygiene, WrapErrorKeepsContextConditions) {
  core::Context bg;
  EXPECT_TRUE(wrapError(bg, "send request", core::Wrap(core::ErrDeadlineExceeded(), "x"), "")
                  .SameAs(core::ErrDeadlineExceeded()));
  EXPECT_TRUE(wrapError(bg, "send request", core::ErrCanceled(), "").SameAs(core::ErrCanceled()));
  EXPECT_EQ(wrapError(bg, "send request", core::Error("boom  with\nkey K"), "K").Message(),
            "send request: boom with key [REDACTED]");
  auto [ctx, cancel] = core::WithCancel(bg);
  cancel();
  EXPECT_TRUE(wrapError(ctx, "send request", core::Error("boom"), "").SameAs(core::ErrCanceled()));
}

TEST(ErrorHygiene, StreamErrorMember) {
  auto err = [](std::string raw) -> std::optional<std::string> {
    ojson v = ojson::parse("{\"error\":" + raw + "}");
    decoder d;
    auto e = streamAPIError(d.get(v, "error"));
    if (!e) return std::nullopt;
    return e->Message();
  };
  EXPECT_EQ(err("null"), std::nullopt);
  EXPECT_EQ(err(R"({"message":"overloaded"})"), "overloaded");
  EXPECT_EQ(err(R"({"Message":"case"})"), "case");
  EXPECT_EQ(err(R"({"message":""})"), "provider reported a stream error");
  EXPECT_EQ(err(R"({"message":5})"), "provider reported a stream error");
  EXPECT_EQ(err(R"("quota exceeded")"), "quota exceeded");
  EXPECT_EQ(err(R"("")"), "provider reported a stream error");
  EXPECT_EQ(err("false"), "provider reported a stream error");
}

struct lineLog {
  std::vector<std::pair<std::string, std::string>> seen;
  DataHandler handler() {
    return [this](std::string_view ev, std::string_view data) -> core::Result<bool> {
      seen.emplace_back(ev, data);
      return data == "stop";
    };
  }
};

TEST(ReadStream, EventStreamLines) {
  const std::string text =
      ": comment\r\n"
      "event: first\r\n"
      "data: one\r\n"
      "data:two\r\n"
      "id: 7\r\n"
      "\r\n"
      "data: three\n"
      "DATA: ignored\n"
      "event:second\n"
      "data:\n"
      "data: four";
  for (std::size_t piece : {0, 1, 3}) {
    lineLog log;
    StringBody body(text, piece);
    auto r = readStream(core::Context(), body, true, log.handler(), "");
    ASSERT_TRUE(r);
    EXPECT_FALSE(*r);
    EXPECT_EQ(log.seen, (std::vector<std::pair<std::string, std::string>>{
                            {"first", "one"}, {"first", "two"}, {"", "three"}, {"second", "four"}}));
  }
}

TEST(ReadStream, LineModeStopAndErrors) {
  lineLog log;
  StringBody body("  {\"a\":1}  \n\n stop \nlater\n");
  auto r = readStream(core::Context(), body, false, log.handler(), "");
  ASSERT_TRUE(r);
  EXPECT_TRUE(*r);
  EXPECT_EQ(log.seen.size(), 2u);
  EXPECT_EQ(log.seen[0].second, "{\"a\":1}");

  StringBody failing("x\n");
  auto e = readStream(
      core::Context(), failing, false,
      [](std::string_view, std::string_view) -> core::Result<bool> { return core::Fail("bad chunk with K"); }, "K");
  ASSERT_FALSE(e);
  EXPECT_EQ(e.error().Message(), "read chat stream: bad chunk with [REDACTED]");
}

TEST(ReadStream, LineLimitIsTwoMebibytes) {
  lineLog fits;
  StringBody ok("data: " + std::string(kMaxStreamLine - 7, 'x') + "\ndata: next\n", 65536);
  ASSERT_TRUE(readStream(core::Context(), ok, true, fits.handler(), ""));
  EXPECT_EQ(fits.seen.size(), 2u);

  lineLog tooLong;
  StringBody big("data: " + std::string(kMaxStreamLine, 'x') + "\n");
  auto r = readStream(core::Context(), big, true, tooLong.handler(), "");
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().Message().starts_with("read chat stream: ")) << r.error().Message();
  EXPECT_TRUE(tooLong.seen.empty());
}

TEST(ReadStream, EndedContextStopsBeforeTheNextLine) {
  auto [ctx, cancel] = core::WithCancel(core::Context());
  lineLog log;
  StringBody body("data: a\ndata: b\n");
  auto r = readStream(
      ctx, body, true,
      [&](std::string_view ev, std::string_view data) -> core::Result<bool> {
        cancel();
        return log.handler()(ev, data);
      },
      "");
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().SameAs(core::ErrCanceled()));
  EXPECT_EQ(log.seen.size(), 1u);
}

TEST(ModelPages, RepeatedCursorAndSorting) {
  auto core = coreOf(profileOf("gemini", "https://g.example"));
  std::vector<std::string> cursors = {"A", "B", "A"};
  std::size_t call = 0;
  auto r =
      core->listModelPages(core::Context(), [&](const core::Context&, const std::string&) -> core::Result<ModelPage> {
        return ModelPage{{"m" + std::to_string(call)}, cursors[call++]};
      });
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Message(), "provider repeated the model list cursor");

  EXPECT_EQ(sortedModels({"b", "", "a", "b", "B"}), (std::vector<std::string>{"B", "a", "b"}));
}

TEST(SmallRules, JSONObjectToolIDsAndEmitter) {
  EXPECT_EQ(jsonObject("  "), (std::pair<std::string, bool>{"{}", true}));
  EXPECT_EQ(jsonObject(" {\"a\":1} "), (std::pair<std::string, bool>{"{\"a\":1}", true}));
  EXPECT_FALSE(jsonObject("[1]").second);
  EXPECT_FALSE(jsonObject("{\"a\":").second);
  EXPECT_FALSE(jsonObject("null").second);
  EXPECT_EQ(compactJSON("{ \"a\" : [1, \"x <y> & \xE2\x80\xA8\" ] }"),
            "{\"a\":[1,\"x \\u003cy\\u003e \\u0026 \\u2028\"]}");

  std::string id = newToolCallID("call");
  ASSERT_EQ(id.size(), 5u + 26u);
  EXPECT_TRUE(id.starts_with("call_"));
  EXPECT_EQ(id.find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZ234567", 5), std::string::npos);
  EXPECT_NE(id, newToolCallID("call"));

  std::vector<Message> msgs(2);
  msgs[0].ToolCalls = {{"c1", "first", "{}"}, {"", "anon", "{}"}};
  msgs[1].ToolCalls = {{"c1", "second", "{}"}};
  EXPECT_EQ(modelToolNames(msgs), (std::map<std::string, std::string>{{"c1", "second"}}));

  int seen = 0;
  StreamCallback cb = [&](const StreamEvent&) { ++seen; };
  auto [ctx, cancel] = core::WithCancel(core::Context());
  Emit emit = streamEmitter(ctx, cb);
  emit(StreamEvent{});
  cancel();
  emit(StreamEvent{});
  EXPECT_EQ(seen, 1);
  StreamCallback none;
  streamEmitter(core::Context(), none)(StreamEvent{});
  EXPECT_TRUE(finishStream(core::Context(), streamEmitter(core::Context(), cb), "stop", Usage{1, 2, 3}));
  EXPECT_EQ(seen, 3);
  auto ended = finishStream(ctx, emit, "stop", std::nullopt);
  ASSERT_FALSE(ended);
  EXPECT_TRUE(ended.error().SameAs(core::ErrCanceled()));
}

}  // namespace
}  // namespace provider
