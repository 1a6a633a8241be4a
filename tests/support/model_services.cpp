/*
 * Runs an HTTP server on a loopback port and answers it from scripted state. The constructor's
 * handler records a request, then picks a reply in a fixed order: a route for the path, the chat
 * queue or the default stream, the model list, and last a 404. Impl::send then streams the chosen
 * pieces after the handler has returned. Test threads and server threads share the state in Impl
 * under one mutex, which is not held while a reply is built or written. The destructor raises a
 * stop flag that ends pauses and held replies, so that the server thread can be joined.
 */
#include "tests/support/model_services.h"

#include <httplib.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <stdexcept>
#include <thread>

#include <nlohmann/json.hpp>

namespace testsupport {
namespace {

using ojson = nlohmann::ordered_json;

// The cast to unsigned char matters: std::tolower is undefined for negative values, which a plain
// char can hold for bytes above 127.
std::string lower(std::string s) {
  for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

std::string joined(const std::vector<std::string>& pieces) {
  std::string s;
  for (const std::string& p : pieces) s += p;
  return s;
}

// dump() without an indent writes a single line and escapes newlines inside strings, so one
// "data:" line holds the whole value. The blank line ends the event.
std::string sseData(const ojson& v) { return "data: " + v.dump() + "\n\n"; }
std::string sseEvent(const std::string& name, const ojson& v) {
  return "event: " + name + "\ndata: " + v.dump() + "\n\n";
}

// httplib adds the peer's addresses to the request headers.
bool pseudoHeader(const std::string& name) {
  // These names are compared exactly, and the handler drops them so that a captured request lists
  // what the client sent.
  return name == "REMOTE_ADDR" || name == "REMOTE_PORT" || name == "LOCAL_ADDR" || name == "LOCAL_PORT";
}

}  // namespace

std::string CapturedRequest::HeaderBlock() const {
  std::string out;
  for (const auto& [name, value] : headers) out += name + ": " + value + "\r\n";
  return out;
}

// With duplicate headers the first one in the list wins. A missing header and one with an empty
// value both give "".
std::string CapturedRequest::Header(const std::string& name) const {
  for (const auto& [n, v] : headers) {
    if (lower(n) == lower(name)) return v;
  }
  return {};
}

// The body goes out as a single piece and is not checked for being valid JSON. The content type is
// the struct's default.
FakeReply FakeReply::JSON(int status, std::string body) {
  FakeReply r;
  r.status = status;
  r.chunks = {std::move(body)};
  return r;
}

FakeReply FakeReply::Redirect(int status, std::string location) {
  FakeReply r;
  r.status = status;
  r.contentType = "text/plain";
  r.headers = {{"Location", std::move(location)}};
  r.chunks = {"moved"};
  return r;
}

// Status, headers, gap and holdOpen are kept, so a gap now falls between the new pieces. The old
// cuts vanish first: {"Hel", "lo"} with n = 2 becomes "He", "ll", "o". The cut counts bytes and
// can split a UTF-8 character. `n` must be above zero, since the loop advances by it.
FakeReply FakeReply::SplitEvery(std::size_t n) const {
  FakeReply r = *this;
  std::string body = Body();
  r.chunks.clear();
  for (std::size_t i = 0; i < body.size(); i += n) r.chunks.push_back(body.substr(i, n));
  return r;
}

std::string FakeReply::Body() const { return joined(chunks); }

struct ModelServiceFake::Impl {
  httplib::Server server;
  std::thread thread;
  // Guards the fields below it, which tests write while server threads read them. It is not
  // recursive: wait() and modelsReply() take it themselves and must be called without it.
  mutable std::mutex mu;
  std::condition_variable stopped;
  bool stopping = false;
  std::vector<CapturedRequest> requests;
  std::deque<FakeReply> chatQueue;
  std::map<std::string, FakeReply> routes;
  std::vector<std::vector<std::string>> pages;
  bool repeatLastCursor = false;

  void send(const FakeReply& r, httplib::Response& res) {
    res.status = r.status;
    for (const auto& [n, v] : r.headers) res.set_header(n.c_str(), v);
    // The provider below runs after the handler has returned and its reply is gone, so it needs
    // its own copy of the pieces. The shared pointer keeps copies of the callback cheap.
    auto chunks = std::make_shared<std::vector<std::string>>(r.chunks);
    const auto gap = r.gap;
    const bool hold = r.holdOpen;
    // One call writes the whole body. Returning false breaks the response off without the closing
    // chunk; sink.done() ends it properly.
    res.set_chunked_content_provider(r.contentType, [this, chunks, gap, hold](std::size_t, httplib::DataSink& sink) {
      for (std::size_t i = 0; i < chunks->size(); ++i) {
        // No pause comes before the first piece. A true result means the fake is stopping, so the
        // rest of the body is given up.
        if (i > 0 && gap.count() > 0 && wait(gap)) return false;
        const std::string& c = (*chunks)[i];
        // A chunk of size zero marks the end of a chunked body, so an empty piece is skipped
        // instead of written.
        if (!c.empty() && !sink.write(c.data(), c.size())) return false;
      }
      // Looks every 20 ms whether the client has left or the fake is stopping. Both ways out
      // return false, so a held reply never gets its closing chunk.
      while (hold) {
        if (!sink.is_writable() || wait(std::chrono::milliseconds(20))) return false;
      }
      sink.done();
      return true;
    });
  }

  // Sleeps up to `d`; true when the fake is stopping.
  bool wait(std::chrono::milliseconds d) {
    std::unique_lock lock(mu);
    // The lock is released during the wait. The predicate covers spurious wakeups and a stop
    // signalled before the wait began.
    return stopped.wait_for(lock, d, [&] { return stopping; });
  }
};

ModelServiceFake::ModelServiceFake(ModelProtocol protocol) : protocol_(protocol), impl_(std::make_unique<Impl>()) {
  auto handle = [this](const httplib::Request& req, httplib::Response& res) {
    CapturedRequest c;
    c.method = req.method;
    c.path = req.path;
    c.target = req.target;
    c.body = req.body;
    for (const auto& [n, v] : req.headers) {
      if (!pseudoHeader(n)) c.headers.emplace_back(n, v);
    }
    std::optional<FakeReply> reply;
    {
      // The request is recorded before any reply is sent, so a test that has its answer also finds
      // the request in Requests(). The route's reply is copied, so a later Route() call cannot
      // change it halfway through.
      std::lock_guard lock(impl_->mu);
      impl_->requests.push_back(c);
      if (auto it = impl_->routes.find(req.path); it != impl_->routes.end()) {
        reply = it->second;
      }
    }
    if (!reply) {
      const std::string& p = req.path;
      // The OpenAI and Gemini checks look at the end of the path, so any prefix or model name in
      // front is accepted; Ollama and Anthropic paths must match in full. The query is not part of
      // req.path.
      const bool chat =
          req.method == "POST" && (protocol_ == ModelProtocol::OpenAI      ? p.ends_with("/chat/completions")
                                   : protocol_ == ModelProtocol::Ollama    ? p == "/api/chat"
                                   : protocol_ == ModelProtocol::Anthropic ? p == "/v1/messages"
                                                                           : p.ends_with(":streamGenerateContent"));
      const bool models = req.method == "GET" && (protocol_ == ModelProtocol::OpenAI      ? p.ends_with("/models")
                                                  : protocol_ == ModelProtocol::Ollama    ? p == "/api/tags"
                                                  : protocol_ == ModelProtocol::Anthropic ? p == "/v1/models"
                                                                                          : p == "/v1beta/models");
      if (chat) {
        // A queued reply is used up by a chat request that no route answered. Other requests leave
        // the queue alone.
        std::lock_guard lock(impl_->mu);
        if (!impl_->chatQueue.empty()) {
          reply = impl_->chatQueue.front();
          impl_->chatQueue.pop_front();
        }
      }
      if (chat && !reply) reply = DefaultReply();
      if (models) {
        // A missing parameter reads as "", which stands for the first page.
        std::string cursor = protocol_ == ModelProtocol::Anthropic ? req.get_param_value("after_id")
                             : protocol_ == ModelProtocol::Gemini  ? req.get_param_value("pageToken")
                                                                   : "";
        reply = modelsReply(cursor);
      }
    }
    if (!reply) reply = FakeReply::JSON(404, R"({"error":{"message":"no such endpoint"}})");
    impl_->send(*reply, res);
  };
  impl_->server.Get(".*", handle);
  impl_->server.Post(".*", handle);
  // Binding happens before the thread starts, so the port is known, and a failure can throw while
  // there is no running thread to clean up.
  port_ = impl_->server.bind_to_any_port("127.0.0.1");
  if (port_ <= 0) throw std::runtime_error("model service fake: cannot listen on 127.0.0.1");
  impl_->thread = std::thread([this] { impl_->server.listen_after_bind(); });
  // stop() is a no-op until the loop runs: a fake destroyed before its thread
  // got going would otherwise be joined forever.
  while (!impl_->server.is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
}

// The order matters. The flag and the wakeup come first, because a reply in a long gap or held
// open would keep its server thread busy and the join waiting. The flag is set under the mutex so
// that a waiter cannot miss it between its check and its sleep.
ModelServiceFake::~ModelServiceFake() {
  {
    std::lock_guard lock(impl_->mu);
    impl_->stopping = true;
  }
  impl_->stopped.notify_all();
  impl_->server.stop();
  if (impl_->thread.joinable()) impl_->thread.join();
}

// For the other protocols the client's path already holds everything the handler matches, such as
// "/v1/messages", so nothing is added to the address.
std::string ModelServiceFake::BaseURL(const std::string& host) const {
  return URL(protocol_ == ModelProtocol::OpenAI ? "/v1" : "", host);
}

std::string ModelServiceFake::URL(const std::string& path, const std::string& host) const {
  return "http://" + host + ":" + std::to_string(port_) + path;
}

void ModelServiceFake::QueueChat(FakeReply reply) {
  std::lock_guard lock(impl_->mu);
  impl_->chatQueue.push_back(std::move(reply));
}

// A second call for the same path replaces the first. The reply is not used up, and a routed chat
// path leaves the chat queue untouched.
void ModelServiceFake::Route(const std::string& path, FakeReply reply) {
  std::lock_guard lock(impl_->mu);
  impl_->routes[path] = std::move(reply);
}

void ModelServiceFake::SetModelPages(std::vector<std::vector<std::string>> pages) {
  std::lock_guard lock(impl_->mu);
  impl_->pages = std::move(pages);
}

void ModelServiceFake::RepeatLastCursor(bool on) {
  std::lock_guard lock(impl_->mu);
  impl_->repeatLastCursor = on;
}

// Returns a copy, so the caller can walk it while the server goes on adding requests.
std::vector<CapturedRequest> ModelServiceFake::Requests() const {
  std::lock_guard lock(impl_->mu);
  return impl_->requests;
}

std::size_t ModelServiceFake::RequestCount() const {
  std::lock_guard lock(impl_->mu);
  return impl_->requests.size();
}

FakeReply ModelServiceFake::modelsReply(const std::string& cursor) const {
  std::vector<std::vector<std::string>> pages;
  bool repeat = false;
  {
    // Copies the state and lets go of the lock before building JSON.
    std::lock_guard lock(impl_->mu);
    pages = impl_->pages;
    repeat = impl_->repeatLastCursor;
  }
  // No pages set means one empty page, so that index 0 is in range and the client gets an empty
  // list instead of a 400.
  if (pages.empty()) pages = {{}};
  ojson body;
  switch (protocol_) {
    case ModelProtocol::OpenAI: {
      body = {{"object", "list"}, {"data", ojson::array()}};
      for (const auto& page : pages) {
        for (const std::string& id : page) {
          body["data"].push_back({{"id", id}, {"object", "model"}, {"created", 1700000000}, {"owned_by", "system"}});
        }
      }
      break;
    }
    case ModelProtocol::Ollama: {
      body = {{"models", ojson::array()}};
      for (const auto& page : pages) {
        for (const std::string& id : page) {
          body["models"].push_back({{"name", id},
                                    {"model", id},
                                    {"modified_at", "2025-05-04T17:37:44.706015396-07:00"},
                                    {"size", 4683075271},
                                    {"digest", "a2af6cc3eb7f"}});
        }
      }
      break;
    }
    case ModelProtocol::Anthropic: {
      // after_id names the last id of the previous page.
      std::size_t index = 0;
      if (!cursor.empty()) {
        // Starts out of range so that an unknown cursor ends in the 400 below. With pages {a, b}
        // and {c}, after_id "b" matches page 0 and gives index 1; "c" gives index 2, which is also
        // past the end.
        index = pages.size();
        for (std::size_t i = 0; i < pages.size(); ++i) {
          if (!pages[i].empty() && pages[i].back() == cursor) index = i + 1;
        }
      }
      if (index >= pages.size())
        return FakeReply::JSON(
            400, R"({"type":"error","error":{"type":"invalid_request_error","message":"unknown after_id"}})");
      const auto& page = pages[index];
      body = {{"data", ojson::array()}};
      for (const std::string& id : page) {
        body["data"].push_back(
            {{"type", "model"}, {"id", id}, {"display_name", id}, {"created_at", "2025-02-19T00:00:00Z"}});
      }
      // With repeat on, the last page still claims that more follows.
      const bool more = index + 1 < pages.size() || (repeat && index + 1 == pages.size());
      body["has_more"] = more;
      body["first_id"] = page.empty() ? ojson(nullptr) : ojson(page.front());
      std::string last = page.empty() ? "" : page.back();
      // The last page repeats the cursor that led to it. With pages {a, b} and {c}, the page for
      // "b" reports last_id "b" again, so a client that follows it blindly asks for the same page
      // forever.
      if (repeat && index + 1 == pages.size() && index > 0) last = pages[index - 1].back();
      body["last_id"] = last.empty() ? ojson(nullptr) : ojson(last);
      break;
    }
    case ModelProtocol::Gemini: {
      // pageToken "page-<n>" names page n.
      std::size_t index = 0;
      // "page-1" gives index 1. A cursor without the prefix, the empty one included, gives the
      // first page.
      if (cursor.starts_with("page-")) index = std::stoul(cursor.substr(5));
      if (index >= pages.size())
        return FakeReply::JSON(400, R"({"error":{"code":400,"message":"bad page token","status":"INVALID_ARGUMENT"}})");
      body = {{"models", ojson::array()}};
      for (const std::string& id : pages[index]) {
        body["models"].push_back({{"name", "models/" + id},
                                  {"version", "001"},
                                  {"displayName", id},
                                  {"supportedGenerationMethods", {"generateContent", "countTokens"}}});
      }
      // With two pages, page 0 names "page-1". Page 1 names no token, which ends the list, unless
      // repeat is on: then it names "page-1", itself.
      if (index + 1 < pages.size())
        body["nextPageToken"] = "page-" + std::to_string(index + 1);
      else if (repeat && index > 0)
        body["nextPageToken"] = "page-" + std::to_string(index);
      break;
    }
  }
  return FakeReply::JSON(200, body.dump());
}

FakeReply ModelServiceFake::StandardReply(const std::vector<std::string>& textPieces,
                                          const std::optional<FakeToolCall>& call, FakeUsage usage) const {
  FakeReply r;
  switch (protocol_) {
    case ModelProtocol::OpenAI: {
      r.contentType = "text/event-stream";
      // The extra braces around the choice make "choices" an array with one object. `finish` stays
      // null until the chunk that ends the answer.
      auto chunk = [](ojson delta, ojson finish) {
        return ojson{{"id", "chatcmpl-1"},
                     {"object", "chat.completion.chunk"},
                     {"created", 1700000000},
                     {"model", "gpt-test"},
                     {"choices", {{{"index", 0}, {"delta", std::move(delta)}, {"finish_reason", std::move(finish)}}}}};
      };
      r.chunks.push_back(sseData(chunk({{"role", "assistant"}, {"content", ""}}, nullptr)));
      for (const std::string& t : textPieces) r.chunks.push_back(sseData(chunk({{"content", t}}, nullptr)));
      if (call) {
        // The id and name go out once, with empty arguments. The fragments that follow carry just
        // the index, by which the client ties them to this call.
        r.chunks.push_back(sseData(chunk({{"tool_calls",
                                           {{{"index", 0},
                                             {"id", call->id},
                                             {"type", "function"},
                                             {"function", {{"name", call->name}, {"arguments", ""}}}}}}},
                                         nullptr)));
        for (const std::string& a : call->argumentPieces) {
          r.chunks.push_back(
              sseData(chunk({{"tool_calls", {{{"index", 0}, {"function", {{"arguments", a}}}}}}}, nullptr)));
        }
      }
      r.chunks.push_back(sseData(chunk(ojson::object(), call ? "tool_calls" : "stop")));
      // The usage chunk has an empty "choices" array, so a client must not reach for the first
      // choice unchecked. With the default counts the total is 11 + 7 = 18.
      r.chunks.push_back(sseData({{"id", "chatcmpl-1"},
                                  {"object", "chat.completion.chunk"},
                                  {"choices", ojson::array()},
                                  {"usage",
                                   {{"prompt_tokens", usage.prompt},
                                    {"completion_tokens", usage.completion},
                                    {"total_tokens", usage.prompt + usage.completion}}}}));
      // This end marker is plain text, not JSON, and has to be recognised before parsing.
      r.chunks.push_back("data: [DONE]\n\n");
      break;
    }
    case ModelProtocol::Ollama: {
      r.contentType = "application/x-ndjson";
      auto line = [](ojson message, bool done) {
        return ojson{{"model", "qwen-test"},
                     {"created_at", "2025-05-04T17:37:44Z"},
                     {"message", std::move(message)},
                     {"done", done}};
      };
      for (const std::string& t : textPieces)
        r.chunks.push_back(line({{"role", "assistant"}, {"content", t}}, false).dump() + "\n");
      if (call) {
        // The arguments go out as a JSON object, not as text, so the joined pieces must be valid
        // JSON or parse() throws. The call's id is not sent.
        ojson msg = {
            {"role", "assistant"},
            {"content", ""},
            {"tool_calls",
             {{{"function", {{"name", call->name}, {"arguments", ojson::parse(joined(call->argumentPieces))}}}}}}};
        r.chunks.push_back(line(std::move(msg), false).dump() + "\n");
      }
      // The closing line has empty content and carries the counts. Its reason is "stop" even after
      // a tool call, so the call must be noticed from the message itself.
      ojson last = line({{"role", "assistant"}, {"content", ""}}, true);
      last["done_reason"] = "stop";
      last["total_duration"] = 4883583458LL;
      last["prompt_eval_count"] = usage.prompt;
      last["eval_count"] = usage.completion;
      r.chunks.push_back(last.dump() + "\n");
      break;
    }
    case ModelProtocol::Anthropic: {
      r.contentType = "text/event-stream";
      // Usage is split over two events: the input tokens come here with an output count of 1, and
      // message_delta brings the final output count.
      r.chunks.push_back(
          sseEvent("message_start", {{"type", "message_start"},
                                     {"message",
                                      {{"id", "msg_1"},
                                       {"type", "message"},
                                       {"role", "assistant"},
                                       {"content", ojson::array()},
                                       {"model", "claude-test"},
                                       {"stop_reason", nullptr},
                                       {"usage", {{"input_tokens", usage.prompt}, {"output_tokens", 1}}}}}}));
      // The text block is opened and closed even when there are no text pieces, so a tool call is
      // always block 1.
      r.chunks.push_back(sseEvent(
          "content_block_start",
          {{"type", "content_block_start"}, {"index", 0}, {"content_block", {{"type", "text"}, {"text", ""}}}}));
      // An event without content in the middle of the block, which a client has to pass over.
      r.chunks.push_back(sseEvent("ping", {{"type", "ping"}}));
      for (const std::string& t : textPieces) {
        r.chunks.push_back(sseEvent(
            "content_block_delta",
            {{"type", "content_block_delta"}, {"index", 0}, {"delta", {{"type", "text_delta"}, {"text", t}}}}));
      }
      r.chunks.push_back(sseEvent("content_block_stop", {{"type", "content_block_stop"}, {"index", 0}}));
      if (call) {
        // The input starts as an empty object. The arguments follow as partial_json strings that
        // make valid JSON only once joined.
        r.chunks.push_back(
            sseEvent("content_block_start",
                     {{"type", "content_block_start"},
                      {"index", 1},
                      {"content_block",
                       {{"type", "tool_use"}, {"id", call->id}, {"name", call->name}, {"input", ojson::object()}}}}));
        for (const std::string& a : call->argumentPieces) {
          r.chunks.push_back(
              sseEvent("content_block_delta", {{"type", "content_block_delta"},
                                               {"index", 1},
                                               {"delta", {{"type", "input_json_delta"}, {"partial_json", a}}}}));
        }
        r.chunks.push_back(sseEvent("content_block_stop", {{"type", "content_block_stop"}, {"index", 1}}));
      }
      r.chunks.push_back(sseEvent(
          "message_delta", {{"type", "message_delta"},
                            {"delta", {{"stop_reason", call ? "tool_use" : "end_turn"}, {"stop_sequence", nullptr}}},
                            {"usage", {{"output_tokens", usage.completion}}}}));
      r.chunks.push_back(sseEvent("message_stop", {{"type", "message_stop"}}));
      break;
    }
    case ModelProtocol::Gemini: {
      r.contentType = "text/event-stream";
      auto chunk = [](ojson parts) {
        return ojson{{"candidates", {{{"content", {{"parts", std::move(parts)}, {"role", "model"}}}, {"index", 0}}}},
                     {"modelVersion", "gemini-test"}};
      };
      // Lines end in CRLF here, unlike the bare LF of sseData(), so a client's event parser has to
      // take both.
      auto data = [](const ojson& v) { return "data: " + v.dump() + "\r\n\r\n"; };
      for (const std::string& t : textPieces) r.chunks.push_back(data(chunk({{{"text", t}}})));
      // The last event holds either the whole call, with its arguments parsed into an object, or
      // an empty text part. The finish reason is "STOP" in both cases, and the call's id is not
      // sent.
      ojson last = chunk(
          call ? ojson{{{"functionCall", {{"name", call->name}, {"args", ojson::parse(joined(call->argumentPieces))}}}}}
               : ojson{{{"text", ""}}});
      last["candidates"][0]["finishReason"] = "STOP";
      last["usageMetadata"] = {{"promptTokenCount", usage.prompt},
                               {"candidatesTokenCount", usage.completion},
                               {"totalTokenCount", usage.prompt + usage.completion}};
      r.chunks.push_back(data(last));
      break;
    }
  }
  return r;
}

FakeReply ModelServiceFake::DefaultReply() const {
  // The argument cuts fall inside the key ("comm" + "and") and inside the value ("ls" + " -la"),
  // so no piece parses alone and a client must join them first.
  return StandardReply({"Hello", ", wor", "ld"},
                       FakeToolCall{"call_1", "run_command", {"{\"comm", "and\": \"ls", " -la\"}"}});
}

}  // namespace testsupport
