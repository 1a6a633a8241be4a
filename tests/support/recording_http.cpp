/*
 * Records requests in a hook that runs before cpp-httplib's routing and answers them there, so no
 * routes are registered. The hook runs on the library's threads while the test reads from its own,
 * so the recorded list and the handler share one mutex.
 */
#include "tests/support/recording_http.h"

#include <httplib.h>
#include <strings.h>

#include <chrono>
#include <stdexcept>

namespace testsupport {

std::string RecordedRequest::Header(const std::string& name) const {
  for (const auto& [k, v] : headers) {
    if (strcasecmp(k.c_str(), name.c_str()) == 0) return v;
  }
  return {};
}

bool RecordedRequest::Has(const std::string& name) const {
  for (const auto& [k, v] : headers) {
    if (strcasecmp(k.c_str(), name.c_str()) == 0) return true;
  }
  return false;
}

RecordingHttpServer::RecordingHttpServer(Handler handler)
    : server_(std::make_unique<httplib::Server>()), handler_(std::move(handler)) {
  server_->set_pre_routing_handler([this](const httplib::Request& req, httplib::Response& res) {
    RecordedRequest r;
    r.method = req.method;
    r.target = req.target;
    r.body = req.body;
    for (const auto& [k, v] : req.headers) {
      // cpp-httplib adds the peer's addresses as pseudo headers.
      if (k == "REMOTE_ADDR" || k == "REMOTE_PORT" || k == "LOCAL_ADDR" || k == "LOCAL_PORT") continue;
      r.headers.emplace_back(k, v);
    }
    // The handler is copied under the lock and called outside it, so it may itself call
    // SetHandler() or Requests() without deadlock. Recording comes before the answer: a client
    // that has its response will find its request in the list.
    Handler h;
    {
      std::lock_guard lock(mu_);
      requests_.push_back(r);
      h = handler_;
    }
    CannedResponse c = h ? h(r) : CannedResponse{};
    if (c.delayMs > 0) std::this_thread::sleep_for(std::chrono::milliseconds(c.delayMs));
    res.status = c.status;
    for (const auto& [k, v] : c.headers) res.set_header(k, v);
    if (!c.body.empty()) res.set_content(c.body, c.contentType.c_str());
    return httplib::Server::HandlerResponse::Handled;
  });
  // Binding here, not in the thread, makes the port known to the caller and lets a failure throw
  // before a thread exists.
  port_ = server_->bind_to_any_port("127.0.0.1");
  if (port_ <= 0) throw std::runtime_error("recording HTTP server: cannot listen on 127.0.0.1");
  thread_ = std::thread([this] { server_->listen_after_bind(); });
  while (!server_->is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
}

RecordingHttpServer::~RecordingHttpServer() {
  // stop() makes listen_after_bind() return; without it the join would wait forever.
  server_->stop();
  if (thread_.joinable()) thread_.join();
}

void RecordingHttpServer::SetHandler(Handler handler) {
  std::lock_guard lock(mu_);
  handler_ = std::move(handler);
}

std::vector<RecordedRequest> RecordingHttpServer::Requests() const {
  std::lock_guard lock(mu_);
  return requests_;
}

void RecordingHttpServer::Clear() {
  std::lock_guard lock(mu_);
  requests_.clear();
}

}  // namespace testsupport
