// A cloud sync service of our own for the tests, on 127.0.0.1: accounts,
// devices, sessions with refresh, the desktop sign-in page and its code
// exchange, the key envelope, the revisioned record stream, snapshots and
// the "sync_changed" event stream, all under "/api/v1". It shares no code
// with the client: replies are written with nlohmann-json.
//
// Choices the service leaves open: tokens are random hex, valid until
// refreshed or signed out; a refresh rotates both tokens; errors answer
// {"error": "<word>"}.
#pragma once

#include <atomic>
#include <memory>
#include <string>

namespace testsupport {

class CloudTestService {
 public:
  // Faults switched on by the tests.
  struct Faults {
    std::atomic<int> unauthorized{0};             // the next n authenticated calls answer 401
    std::atomic<bool> refreshOtherDevice{false};  // a refresh answers a session of another device
    std::atomic<int> refreshDelayMs{0};           // a refresh waits this long first
    std::atomic<bool> cutEvents{false};           // the event stream stops in the middle of an event
    std::atomic<bool> wrongEventType{false};      // the event stream is served as text/plain
    std::atomic<long> oversized{0};               // GET replies are padded to this many bytes
    std::atomic<bool> redirect{false};            // every API call answers 307 to another path
  };

  CloudTestService();
  ~CloudTestService();
  CloudTestService(const CloudTestService&) = delete;
  CloudTestService& operator=(const CloudTestService&) = delete;

  int port() const;
  std::string url() const;  // the endpoint without "/api/v1"
  Faults& faults();

  // The account that agrees on the desktop sign-in page (registered first).
  void AgreeAs(const std::string& email);
  // Ends every access token, as their expiry would; refresh tokens stay.
  void ExpireAccessTokens();
  // How many refresh requests arrived.
  int refreshCount() const;
  // A raw line-level script for the next event stream: sent as it is, then
  // the stream ends (empty: normal events).
  void ScriptEvents(const std::string& raw);

 private:
  struct State;
  std::unique_ptr<State> state_;
};

}  // namespace testsupport
