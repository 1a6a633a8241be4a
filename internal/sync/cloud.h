// The client of the vendor's cloud sync service: a JSON REST API under a base
// URL ending in "/api/v1". Besides the eight remote operations it carries the
// account side (registration, sign-in, the browser sign-in's code exchange,
// refresh, sign-out, account and devices) and a server-sent event stream of
// new server revisions.
//
// One login session lives in memory. Every call but the four that create a
// session sends its access token as a Bearer token; a 401 with a known
// refresh token is answered by one refresh (one at a time, under a lock) and
// one retry of the call, and the refreshed session goes to a callback that
// stores it.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "internal/sync/http.h"
#include "internal/sync/provider.h"

namespace velsync {

struct AccountUser {
  std::string ID;
  std::string Email;
  std::string DisplayName;
  Time CreatedAt;
  bool operator==(const AccountUser&) const = default;
};

// Valid only with an access token, a refresh token and a device id.
struct AuthSession {
  vault::SecretString AccessToken;
  vault::SecretString RefreshToken;
  std::int64_t ExpiresInSec = 0;  // kept, never used for scheduling
  std::string DeviceID;
  AccountUser User;
  bool operator==(const AuthSession&) const = default;
};

struct AccountInfo {
  AccountUser User;
  std::string DeviceID;
};

struct DeviceInfo {
  std::string ID;
  std::string Name;
  std::string OS;
  Time LastSeenAt;
  Time CreatedAt;
  bool Current = false;
};

// The data of one "sync_changed" event.
struct SyncEvent {
  std::int64_t ServerRev = 0;
  std::string OriginDeviceID;
  bool operator==(const SyncEvent&) const = default;
};

void WriteJSON(core::JsonWriter& w, const AccountUser& v);
void WriteJSON(core::JsonWriter& w, const AuthSession& v);
void WriteJSON(core::JsonWriter& w, const AccountInfo& v);
void WriteJSON(core::JsonWriter& w, const DeviceInfo& v);
void WriteJSON(core::JsonWriter& w, const SyncEvent& v);
core::Status ReadJSON(const nlohmann::json& j, AccountUser& v);
core::Status ReadJSON(const nlohmann::json& j, AuthSession& v);
core::Status ReadJSON(const nlohmann::json& j, AccountInfo& v);
core::Status ReadJSON(const nlohmann::json& j, DeviceInfo& v);
core::Status ReadJSON(const nlohmann::json& j, SyncEvent& v);

// The operating-system word sent with every sign-in from this build.
inline constexpr std::string_view kCloudOSName = "linux";

// The receiving end of an event stream: capacity one, so the reader waits
// for the consumer and never drops an event it decoded. The queue owns the
// thread that reads the stream: Close (and the destructor) ends the stream
// and joins that thread.
class SyncEventQueue {
 public:
  SyncEventQueue() = default;
  ~SyncEventQueue();
  SyncEventQueue(const SyncEventQueue&) = delete;
  SyncEventQueue& operator=(const SyncEventQueue&) = delete;

  // The next event; nullopt once the stream has ended and nothing is left.
  std::optional<SyncEvent> Receive();
  enum class Wait { Event, TimedOut, Ended, Cancelled };
  // Waits for the next event until `deadline` (nullopt: no limit) or until
  // `ctx` ends, whichever comes first. Event: `out` holds it. Ended: the
  // stream has ended and nothing is left.
  Wait ReceiveUntil(const core::Context& ctx, std::optional<std::chrono::steady_clock::time_point> deadline,
                    SyncEvent& out);
  // Waits until the event is taken, the queue is closed or `ctx` ends.
  bool Send(const core::Context& ctx, SyncEvent ev);
  // Closes the queue, ends the stream's reader and waits for it. Safe more
  // than once; not from the reader itself.
  void Close();

  // Runs `read` on the queue's own thread with a context that ends with
  // `ctx` or at Close; the queue closes when `read` returns. Once per queue.
  void StartReader(const core::Context& ctx, std::function<void(const core::Context&)> read);

 private:
  void markClosed();

  std::mutex mu_;
  std::condition_variable cv_;
  std::optional<SyncEvent> slot_;
  bool closed_ = false;
  std::mutex readerMu_;  // over stop_ and reader_
  core::CancelFunc stop_;
  std::thread reader_;
};

class DodiRuvazProvider final : public RemoteProvider, public SessionDeviceSource {
 public:
  using RefreshCallback = std::function<core::Status(const core::Context&, const AuthSession&)>;

  // The endpoint must pass ParseEndpoint, and use https unless its host is a
  // loopback address (tokens travel with every call). "api/v1" is joined on
  // unless the path already ends in "/api/v1". Nothing is sent.
  static core::Result<std::shared_ptr<DodiRuvazProvider>> New(std::string_view endpoint, const HttpClient* client);

  const Url& base() const { return base_; }
  void SetSession(AuthSession s);
  AuthSession Session() const;
  void SetRefreshCallback(RefreshCallback cb);
  std::string SessionDeviceID() const override;

  core::Result<AuthSession> Register(const core::Context& ctx, std::string_view email, std::string_view password,
                                     std::string_view displayName, std::string_view deviceName,
                                     std::string_view osName);
  core::Result<AuthSession> Login(const core::Context& ctx, std::string_view email, std::string_view password,
                                  std::string_view deviceName, std::string_view osName);
  core::Result<AuthSession> ExchangeDesktopCode(const core::Context& ctx, std::string_view code,
                                                std::string_view codeVerifier, std::string_view deviceName,
                                                std::string_view osName);
  core::Result<AuthSession> Refresh(const core::Context& ctx, std::string_view refreshToken);
  core::Status Logout(const core::Context& ctx);
  core::Result<AccountInfo> Me(const core::Context& ctx);
  core::Result<std::vector<DeviceInfo>> ListDevices(const core::Context& ctx);
  core::Status RevokeDevice(const core::Context& ctx, std::string_view deviceID);

  core::Result<SnapshotMeta> CreateSnapshot(const core::Context& ctx, const CreateSnapshotRequest& req) override;
  core::Status DeleteSnapshot(const core::Context& ctx, std::string_view id) override;
  core::Result<KeyEnvelope> GetKeyEnvelope(const core::Context& ctx) override;
  core::Result<SnapshotPayload> GetSnapshot(const core::Context& ctx, std::string_view id) override;
  core::Result<std::vector<SnapshotMeta>> ListSnapshots(const core::Context& ctx) override;
  core::Result<PullResponse> Pull(const core::Context& ctx, std::int64_t since, int limit) override;
  core::Result<PushResponse> Push(const core::Context& ctx, const std::vector<PushRecord>& records) override;
  core::Result<KeyEnvelope> PutKeyEnvelope(const core::Context& ctx, const KeyEnvelope& env,
                                           std::int64_t expectedVersion) override;

  // The event stream: the queue receives every "sync_changed" event with a
  // server revision above 0 until `ctx` ends or the server closes it.
  core::Result<std::shared_ptr<SyncEventQueue>> SubscribeEvents(const core::Context& ctx);

  // Public for the constructor; use New.
  DodiRuvazProvider(Url base, std::shared_ptr<HttpClient> client, std::shared_ptr<HttpClient> eventClient);

 private:
  struct Call;
  core::Result<HttpResponse> request(const core::Context& ctx, const Call& call, std::string_view token);
  core::Result<HttpResponse> requestAuth(const core::Context& ctx, const Call& call);
  core::Status refreshExpired(const core::Context& ctx, const AuthSession& snapshot);
  core::Result<nlohmann::json> json(const core::Context& ctx, const Call& call);
  core::Result<AuthSession> readSession(const core::Context& ctx, const Call& call);
  core::Result<AuthSession> startSession(const core::Context& ctx, const Call& call);
  core::Result<AuthSession> refresh(const core::Context& ctx, std::string_view refreshToken);
  core::Result<HttpResponse> openStream(const core::Context& ctx, std::string_view token,
                                        const std::shared_ptr<SyncEventQueue>& queue);

  const Url base_;
  const std::shared_ptr<HttpClient> client_;
  const std::shared_ptr<HttpClient> eventClient_;
  mutable std::shared_mutex mu_;  // over session_ and onRefresh_
  std::mutex refreshMu_;          // one refresh at a time; taken before mu_
  AuthSession session_;
  RefreshCallback onRefresh_;
};

}  // namespace velsync
