// An HTTP server on 127.0.0.1 that records every request exactly as it
// arrived (method, request target, headers in order, body) and answers each
// with a handler of the test's choosing.
#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace httplib {
class Server;
}

namespace testsupport {

struct RecordedRequest {
  std::string method;
  std::string target;  // the request line's target, escapes as sent
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;

  // The first value of a header (name compared without case), or empty.
  std::string Header(const std::string& name) const;
  bool Has(const std::string& name) const;
};

struct CannedResponse {
  int status = 200;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
  std::string contentType = "application/octet-stream";
  int delayMs = 0;  // wait this long before answering
};

class RecordingHttpServer {
 public:
  using Handler = std::function<CannedResponse(const RecordedRequest&)>;
  // Without a handler every request is answered 200 with an empty body.
  explicit RecordingHttpServer(Handler handler = nullptr);
  ~RecordingHttpServer();

  int port() const { return port_; }
  std::string url() const { return "http://127.0.0.1:" + std::to_string(port_); }
  void SetHandler(Handler handler);
  std::vector<RecordedRequest> Requests() const;
  void Clear();

 private:
  std::unique_ptr<httplib::Server> server_;
  std::thread thread_;
  int port_ = 0;
  mutable std::mutex mu_;
  Handler handler_;
  std::vector<RecordedRequest> requests_;
};

}  // namespace testsupport
