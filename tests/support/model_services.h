// Fake model services for tests: HTTP servers on 127.0.0.1 that speak the
// published wire formats of the OpenAI chat-completions protocol (server-sent
// events at /v1/chat/completions, the list at /v1/models), the Ollama chat
// protocol (newline-delimited JSON at /api/chat, the list at /api/tags), the
// Anthropic messages protocol (server-sent events at /v1/messages, pages at
// /v1/models) and the Gemini content-generation protocol (server-sent events
// at /v1beta/models/<model>:streamGenerateContent?alt=sse, pages at
// /v1beta/models).
//
// Every request is captured (method, target, headers, body). Replies are
// scripted: queue the next chat replies, give any path a fixed reply (a
// redirect, an error), or let the fake answer with its protocol's standard
// streamed reply. Bodies go out as HTTP chunks, one per scripted piece, with
// an optional pause between pieces, and a reply can stay open after its last
// piece until the client leaves.
#pragma once

#include <chrono>
#include <cstddef>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace testsupport {

struct CapturedRequest {
  std::string method;
  std::string path;    // without the query
  std::string target;  // path and query as sent
  std::string body;
  std::vector<std::pair<std::string, std::string>> headers;  // as sent, in name order

  // The header lines "Name: value\r\n" in name order (case-insensitive), the
  // names spelt as the client sent them.
  std::string HeaderBlock() const;
  // The value of a header (name matched without regard to case), or "".
  std::string Header(const std::string& name) const;
};

struct FakeReply {
  int status = 200;
  std::string contentType = "application/json";
  std::vector<std::pair<std::string, std::string>> headers;
  std::vector<std::string> chunks;   // the body, one HTTP chunk per piece
  std::chrono::milliseconds gap{0};  // pause before every piece after the first
  bool holdOpen = false;             // after the last piece, wait for the client to leave

  static FakeReply JSON(int status, std::string body);
  static FakeReply Redirect(int status, std::string location);
  // The same body re-cut into pieces of at most `n` bytes, so that lines and
  // events straddle chunk boundaries.
  FakeReply SplitEvery(std::size_t n) const;
  std::string Body() const;
};

enum class ModelProtocol { OpenAI, Ollama, Anthropic, Gemini };

// A tool call in a standard reply; the arguments go out in these pieces
// (joined where the protocol sends them whole).
struct FakeToolCall {
  std::string id;
  std::string name;
  std::vector<std::string> argumentPieces;
};

// The token counts a standard reply reports.
struct FakeUsage {
  int prompt = 11;
  int completion = 7;
};

class ModelServiceFake {
 public:
  explicit ModelServiceFake(ModelProtocol protocol);
  ~ModelServiceFake();
  ModelServiceFake(const ModelServiceFake&) = delete;
  ModelServiceFake& operator=(const ModelServiceFake&) = delete;

  int port() const { return port_; }
  // What a profile sets as its base URL: "http://<host>:<port>", with "/v1"
  // for the OpenAI protocol.
  std::string BaseURL(const std::string& host = "127.0.0.1") const;
  // "http://<host>:<port>" followed by `path`.
  std::string URL(const std::string& path, const std::string& host = "127.0.0.1") const;

  // The next chat requests get these replies, in order; once they are used
  // up, the standard reply.
  void QueueChat(FakeReply reply);
  // Every request to exactly `path` gets this reply (before anything else).
  void Route(const std::string& path, FakeReply reply);
  // The model list, cut into pages that the protocol's cursor walks through
  // (the OpenAI and Ollama lists have no pages: all names come at once).
  void SetModelPages(std::vector<std::vector<std::string>> pages);
  // For the Anthropic and Gemini lists: the page after the last one names a
  // cursor that was already given (a broken service).
  void RepeatLastCursor(bool on);

  std::vector<CapturedRequest> Requests() const;
  std::size_t RequestCount() const;

  // The protocol's standard streamed reply: text in pieces, then optionally a
  // tool call, then the stop reason and the usage.
  FakeReply StandardReply(const std::vector<std::string>& textPieces, const std::optional<FakeToolCall>& call,
                          FakeUsage usage = {}) const;
  // The default reply: text "Hello, world" in three pieces and one tool call
  // "run_command" with {"command":"ls -la"} in three pieces.
  FakeReply DefaultReply() const;

 private:
  FakeReply modelsReply(const std::string& cursor) const;
  struct Impl;
  ModelProtocol protocol_;
  int port_ = 0;
  std::unique_ptr<Impl> impl_;
};

}  // namespace testsupport
