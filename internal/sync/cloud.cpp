/*
 * Talks JSON over HTTP to the sync service and turns its server-sent event stream into a blocking
 * queue. A request method describes its request in a Call, and json sends it, checks the status
 * and parses the reply, which is then decoded into a record. Calls with a bearer token go through
 * requestAuth, which answers a 401 by refreshing the session and trying once more. The session is
 * shared between threads under mu_, while refreshMu_ lets one refresh run at a time. For events,
 * SubscribeEvents starts a reader thread that feeds the stream through EventReader into a
 * SyncEventQueue, from which the consumer takes one event at a time.
 */
#include "internal/sync/cloud.h"

#include <cctype>
#include <future>
#include <thread>

#include "internal/core/secret.h"
#include "internal/core/strings.h"
#include "internal/sync/record_fields.h"

namespace velsync {

namespace {

// Counts the line end too: 65535 bytes plus the newline just fit.
constexpr std::size_t kEventLineLimit = 65536;
// Counts the newline stored after each data line. As a single line is already bounded by
// kEventLineLimit, this bounds events made of many data lines.
constexpr std::size_t kEventDataLimit = 65536;
constexpr std::string_view kEventsOp = "DodiRuvaz 同步通知";

// The media type of a Content-Type value, lower case, without parameters.
std::string mediaType(std::string_view contentType) {
  // Without a semicolon, find gives npos and the whole value is kept. "Text/Event-Stream;
  // charset=utf-8" becomes "text/event-stream".
  std::string m = core::TrimmedCopy(contentType.substr(0, contentType.find(';')));
  // The cast to unsigned char is needed because tolower is undefined for negative values other
  // than EOF.
  for (char& c : m) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return m;
}

// Turns any decoding failure into ErrInvalidResponse, so callers see one error for every malformed
// reply.
template <typename T>
core::Result<T> decodeAs(const nlohmann::json& j) {
  T out{};
  if (!ReadJSON(j, out)) return core::Fail(ErrInvalidResponse());
  return out;
}

// Adds members to an object the caller has already opened and must close.
void writeDevice(core::JsonWriter& w, std::string_view deviceName, std::string_view osName) {
  w.Str("device_name", deviceName).Str("os", osName);
}

// Reads server-sent events and offers every "sync_changed" event with data
// and a server revision above 0.
class EventReader {
 public:
  // Keeps references only, so the context and the queue must outlive the reader.
  EventReader(const core::Context& ctx, SyncEventQueue& queue) : ctx_(ctx), queue_(queue) {}

  // False once the stream must end.
  bool Feed(std::string_view chunk) {
    // Chunks may split a line anywhere, so the unfinished tail stays in pending_ and is completed
    // by a later chunk.
    pending_.append(chunk);
    std::size_t start = 0;
    while (true) {
      std::size_t nl = pending_.find('\n', start);
      if (nl == std::string::npos) break;
      if (nl - start + 1 > kEventLineLimit) return false;
      // The view points into pending_, which is why consumed lines are erased only after the loop
      // and not one by one.
      std::string_view line(pending_.data() + start, nl - start);
      if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
      if (!handle(line)) return false;
      start = nl + 1;
    }
    pending_.erase(0, start);
    // A line that can no longer fit with its line end.
    return pending_.size() < kEventLineLimit;
  }

 private:
  // An empty line ends the event. In "event: sync_changed" the field is "event" and one space is
  // dropped before the value. A line without a colon is all field name, and one that starts with a
  // colon has an empty name and is ignored.
  bool handle(std::string_view line) {
    if (line.empty()) return dispatch();
    std::size_t colon = line.find(':');
    std::string_view field = line.substr(0, colon);
    std::string_view value = colon == std::string_view::npos ? std::string_view() : line.substr(colon + 1);
    if (!value.empty() && value.front() == ' ') value.remove_prefix(1);
    if (field == "data") {
      // The extra 1 is for the newline appended below.
      if (data_.size() + value.size() + 1 > kEventDataLimit) return false;
      data_.append(value);
      data_.push_back('\n');
    } else if (field == "event") {
      event_ = std::string(value);
    }
    return true;
  }

  // Events with another name, no data, undecodable data or a revision of 0 or less are dropped and
  // the stream goes on. Only a failed Send returns false and ends it.
  bool dispatch() {
    bool ok = true;
    if (event_ == "sync_changed" && !data_.empty()) {
      SyncEvent ev;
      if (auto st = DecodeJSONInto(data_, ev); st && ev.ServerRev > 0) ok = queue_.Send(ctx_, ev);
    }
    // Both are cleared even for a dropped event, or its name and data would leak into the next
    // one.
    event_.clear();
    data_.clear();
    return ok;
  }

  const core::Context& ctx_;
  SyncEventQueue& queue_;
  std::string pending_, event_, data_;
};

}  // namespace

// ---- Records ----

template <Record<AccountUser> V, typename F>
void fields(V& v, F&& f) {
  // The strings are the member names on the wire and have to match the server, whatever the C++
  // members are called.
  f("id", v.ID);
  f("email", v.Email);
  f("display_name", v.DisplayName);
  f("created_at", v.CreatedAt);
}

template <Record<AuthSession> V, typename F>
void fields(V& v, F&& f) {
  f("access_token", v.AccessToken);
  f("refresh_token", v.RefreshToken);
  f("expires_in_sec", v.ExpiresInSec);
  f("device_id", v.DeviceID);
  f("user", v.User);
}

template <Record<AccountInfo> V, typename F>
void fields(V& v, F&& f) {
  f("user", v.User);
  f("device_id", v.DeviceID);
}

template <Record<DeviceInfo> V, typename F>
void fields(V& v, F&& f) {
  f("id", v.ID);
  f("name", v.Name);
  f("os", v.OS);
  f("last_seen_at", v.LastSeenAt);
  f("created_at", v.CreatedAt);
  f("current", v.Current);
}

template <Record<SyncEvent> V, typename F>
void fields(V& v, F&& f) {
  f("server_rev", v.ServerRev);
  f("origin_device_id", v.OriginDeviceID);
}


VELSYNC_WIRE_RECORD(AccountUser, false)
VELSYNC_WIRE_RECORD(AuthSession, false)
VELSYNC_WIRE_RECORD(AccountInfo, false)
VELSYNC_WIRE_RECORD(DeviceInfo, false)
VELSYNC_WIRE_RECORD(SyncEvent, false)

// ---- The event queue ----

SyncEventQueue::~SyncEventQueue() { Close(); }

// Blocks until there is an event or the queue is closed. An event still in the slot at closing is
// handed out first; the next call then returns an empty optional.
std::optional<SyncEvent> SyncEventQueue::Receive() {
  std::unique_lock lock(mu_);
  cv_.wait(lock, [&] { return slot_.has_value() || closed_; });
  std::optional<SyncEvent> v = std::move(slot_);
  // Moving from an optional leaves it engaged, so without the reset the slot would still look full
  // and Send would go on waiting.
  slot_.reset();
  cv_.notify_all();
  return v;
}

// Cancellation is tested before the slot, so a cancelled wait leaves a pending event where it is.
// Without a deadline it waits for an event, closing or cancellation. out is written only when
// Wait::Event is returned.
SyncEventQueue::Wait SyncEventQueue::ReceiveUntil(const core::Context& ctx,
                                                  std::optional<std::chrono::steady_clock::time_point> deadline,
                                                  SyncEvent& out) {
  // Taking mu_ in the callback keeps a cancellation from falling between a waiter's check of
  // ctx.Done() and its sleep, where the wake-up would be lost. Registration comes before mu_ is
  // locked here, so a callback that runs at once does not block on this thread's own lock.
  auto reg = ctx.OnDone([this] {
    std::lock_guard lock(mu_);
    cv_.notify_all();
  });
  std::unique_lock lock(mu_);
  const auto ready = [&] { return slot_.has_value() || closed_ || ctx.Done(); };
  if (deadline) {
    // The predicate is checked once more at the deadline, so an event that arrives just then is
    // still delivered.
    if (!cv_.wait_until(lock, *deadline, ready)) return Wait::TimedOut;
  } else {
    cv_.wait(lock, ready);
  }
  if (ctx.Done()) return Wait::Cancelled;
  if (!slot_) return Wait::Ended;
  out = std::move(*slot_);
  slot_.reset();
  cv_.notify_all();
  return Wait::Event;
}

// Hands over one event through the single slot: waits for the slot to be empty, fills it, then
// waits until it is taken. False means the queue was closed or the context cancelled, which does
// not prove that the event went undelivered, since it may have been taken or may still be in the
// slot for Receive.
bool SyncEventQueue::Send(const core::Context& ctx, SyncEvent ev) {
  auto reg = ctx.OnDone([this] {
    std::lock_guard lock(mu_);
    cv_.notify_all();
  });
  std::unique_lock lock(mu_);
  cv_.wait(lock, [&] { return !slot_.has_value() || closed_ || ctx.Done(); });
  if (closed_ || ctx.Done()) return false;
  slot_ = std::move(ev);
  cv_.notify_all();
  // The reader waits until the consumer has taken it.
  cv_.wait(lock, [&] { return !slot_.has_value() || closed_ || ctx.Done(); });
  return !closed_ && !ctx.Done();
}

// Separate from Close because the reader thread calls it on itself when it finishes, and a thread
// cannot join itself.
void SyncEventQueue::markClosed() {
  std::lock_guard lock(mu_);
  closed_ = true;
  cv_.notify_all();
}

// The order matters: marking the queue closed releases a reader blocked in Send, stop_ then
// cancels the context its stream runs under, and only after that can the join finish. The reader
// does not take readerMu_, so holding it during the join cannot deadlock. It must not be called
// from the reader thread.
void SyncEventQueue::Close() {
  markClosed();
  std::lock_guard lock(readerMu_);
  if (stop_) stop_();
  if (reader_.joinable()) reader_.join();
}

// Runs read on a context derived from ctx, so Close can stop the reader without cancelling the
// caller's context. Call it once per queue: assigning to a std::thread that is still joinable
// terminates the program.
void SyncEventQueue::StartReader(const core::Context& ctx, std::function<void(const core::Context&)> read) {
  auto [rctx, stop] = core::WithCancel(ctx);
  std::lock_guard lock(readerMu_);
  stop_ = stop;
  reader_ = std::thread([this, rctx, read = std::move(read)] {
    read(rctx);
    // Lets consumers see the end of the queue when the stream ends by itself, without anyone
    // calling Close.
    markClosed();
  });
}

// ---- The client ----

struct DodiRuvazProvider::Call {
  // Callers fill these members by position, as in {"GET", "auth/me", op, true, 200, std::nullopt,
  // true}, so their order must not change without changing every call.
  std::string method;
  std::string path;
  // A view, so the text must outlive the call; the callers pass string literals.
  std::string_view op;
  // False sends no Authorization header and also skips the refresh after a 401.
  bool bearer = true;
  // Compared exactly: a 200 where 201 or 204 is expected counts as an error.
  int expected = 200;
  std::optional<std::string> body;
  bool reply = true;  // decode the reply
};

DodiRuvazProvider::DodiRuvazProvider(Url base, std::shared_ptr<HttpClient> client,
                                     std::shared_ptr<HttpClient> eventClient)
    : base_(std::move(base)), client_(std::move(client)), eventClient_(std::move(eventClient)) {}

core::Result<std::shared_ptr<DodiRuvazProvider>> DodiRuvazProvider::New(std::string_view endpoint,
                                                                        const HttpClient* client) {
  auto u = ParseEndpoint(endpoint);
  if (!u) return core::Fail(u.error());
  if (auto st = RequireSecureEndpoint(*u); !st) return core::Fail(st.error());
  // Trailing slashes are removed only from this view, for the test below. A path "/api/v1/" is
  // thus recognised and the URL kept as given, while "/team" has "api/v1" added by AtPath.
  std::string_view p = u->path;
  while (!p.empty() && p.back() == '/') p.remove_suffix(1);
  Url base = p.ends_with("/api/v1") ? *u : AtPath(*u, "api/v1");
  auto ordinary = RemoteClient(client);
  HttpClient::Options events = ordinary->options();
  // An event stream stays open far longer than an ordinary exchange, so it gets a client of its
  // own. The options are a copy, and the ordinary client keeps its timeout.
  events.timeout = std::chrono::milliseconds(0);
  return std::make_shared<DodiRuvazProvider>(std::move(base), std::move(ordinary),
                                             std::make_shared<HttpClient>(events));
}

void DodiRuvazProvider::SetSession(AuthSession s) {
  std::unique_lock lock(mu_);
  session_ = std::move(s);
}

// Returns a copy, so a caller works with tokens and IDs from one and the same session and holds no
// lock during network calls.
AuthSession DodiRuvazProvider::Session() const {
  std::shared_lock lock(mu_);
  return session_;
}

std::string DodiRuvazProvider::SessionDeviceID() const { return Session().DeviceID; }

// Only refreshExpired invokes the callback. Login, Register, ExchangeDesktopCode and Refresh
// return the new session to their caller instead.
void DodiRuvazProvider::SetRefreshCallback(RefreshCallback cb) {
  std::unique_lock lock(mu_);
  onRefresh_ = std::move(cb);
}

// Sends once, without a retry or a look at the status; an empty token leaves out the Authorization
// header.
core::Result<HttpResponse> DodiRuvazProvider::request(const core::Context& ctx, const Call& call,
                                                      std::string_view token) {
  HttpRequest req;
  req.method = call.method;
  req.url = AtPath(base_, call.path);
  if (call.body) {
    req.body = *call.body;
    req.Set("Content-Type", "application/json");
  }
  if (!token.empty()) req.Set("Authorization", "Bearer " + std::string(token));
  req.Set("Accept", "application/json");
  // The slash matters: "snapshots/ID" gets the snapshot limit, the list at "snapshots" the
  // ordinary one. json repeats this test, and the two must agree.
  std::size_t limit = call.method == "GET" && call.path.starts_with("snapshots/") ? kSnapshotObjectLimit : kObjectLimit;
  auto resp = client_->Send(ctx, req, call.op, limit);
  // The headers may hold the bearer token. They are wiped after Send has used them, on failure as
  // well as on success.
  for (auto& h : req.headers) core::Wipe(h.value);
  return resp;
}

// Retries at most once: a second 401 is returned as it is. Transport errors, other statuses and a
// session without a refresh token return the first result.
core::Result<HttpResponse> DodiRuvazProvider::requestAuth(const core::Context& ctx, const Call& call) {
  AuthSession snapshot = Session();
  auto resp = request(ctx, call, snapshot.AccessToken.Reveal());
  if (!resp || resp->status != 401 || snapshot.RefreshToken.empty()) return resp;
  if (auto st = refreshExpired(ctx, snapshot); !st) return core::Fail(st.error());
  // Reads the session again because the new tokens may come from another thread's refresh.
  return request(ctx, call, Session().AccessToken.Reveal());
}

// Renews the session the caller saw fail. If two calls get a 401 with the same tokens, the first
// refreshes while the second waits on refreshMu_; the second then finds tokens that differ from
// its snapshot, for the same device and user, and returns without a request of its own.
core::Status DodiRuvazProvider::refreshExpired(const core::Context& ctx, const AuthSession& snapshot) {
  std::lock_guard refreshing(refreshMu_);
  AuthSession current = Session();
  if (current.AccessToken != snapshot.AccessToken || current.RefreshToken != snapshot.RefreshToken) {
    // Another call has refreshed already, or the session was replaced.
    if (!current.AccessToken.empty() && current.DeviceID == snapshot.DeviceID && current.User.ID == snapshot.User.ID) {
      return core::Ok();
    }
    // The session was cleared or belongs to another device or user, so repeating the request would
    // run it under the wrong account.
    return core::Fail(ErrAuthExpired());
  }
  // The private refresh neither locks refreshMu_, which is held here already, nor stores the
  // session, which must first pass the checks below.
  auto fresh = refresh(ctx, snapshot.RefreshToken.Reveal());
  if (!fresh) return core::Fail(fresh.error());
  // A refresh must not change the device or the user. An ID that is empty in the snapshot is not
  // compared.
  if ((!snapshot.DeviceID.empty() && fresh->DeviceID != snapshot.DeviceID) ||
      (!snapshot.User.ID.empty() && fresh->User.ID != snapshot.User.ID)) {
    return core::Fail(ErrInvalidResponse());
  }
  RefreshCallback cb;
  {
    std::unique_lock lock(mu_);
    // SetSession and Logout do not take refreshMu_, so the session may have changed during the
    // request. Storing the fresh one then would undo a logout or a new login.
    if (!(session_ == current)) return core::Fail(ErrAuthExpired());
    session_ = *fresh;
    // Copied under the lock and called outside it, so the callback can use Session(). refreshMu_
    // is still held during the call, so the callback must not call Refresh.
    cb = onRefresh_;
  }
  if (cb) {
    // The new tokens are already in session_ at this point, so later calls use them even though
    // this one reports the failed save.
    if (auto st = cb(ctx, *fresh); !st) return core::Fail("sync: 登录已刷新，本地凭据保存失败");
  }
  return core::Ok();
}

// A transport error is reported first, then an unexpected status, and only then is the body
// parsed.
core::Result<nlohmann::json> DodiRuvazProvider::json(const core::Context& ctx, const Call& call) {
  auto resp = call.bearer ? requestAuth(ctx, call) : request(ctx, call, "");
  if (!resp) return core::Fail(resp.error());
  if (resp->status != call.expected) return core::Fail(MakeHTTPError(resp->status, call.op));
  // A null value stands for success here; callers that set reply to false look only at the error.
  if (!call.reply) return nlohmann::json();
  std::size_t limit = call.method == "GET" && call.path.starts_with("snapshots/") ? kSnapshotObjectLimit : kObjectLimit;
  return ReadJSONBody(ctx, *resp, call.op, limit);
}

// Rejects a reply without both tokens and a device ID, because later requests and refreshes depend
// on them. Storing the session is left to the caller.
core::Result<AuthSession> DodiRuvazProvider::readSession(const core::Context& ctx, const Call& call) {
  auto j = json(ctx, call);
  if (!j) return core::Fail(j.error());
  auto s = decodeAs<AuthSession>(*j);
  if (!s) return core::Fail(s.error());
  if (s->AccessToken.empty() || s->RefreshToken.empty() || s->DeviceID.empty()) {
    return core::Fail(ErrInvalidResponse());
  }
  return s;
}

// A failed attempt leaves the previous session in place.
core::Result<AuthSession> DodiRuvazProvider::startSession(const core::Context& ctx, const Call& call) {
  auto s = readSession(ctx, call);
  if (s) SetSession(*s);
  return s;
}

core::Result<AuthSession> DodiRuvazProvider::Register(const core::Context& ctx, std::string_view email,
                                                      std::string_view password, std::string_view displayName,
                                                      std::string_view deviceName, std::string_view osName) {
  core::JsonWriter w;
  w.BeginObject().Str("email", email).Str("password", password);
  writeDevice(w, deviceName, osName);
  w.Str("display_name", displayName).EndObject();
  std::string body = w.Take();
  auto s = startSession(ctx, {"POST", "auth/register", "DodiRuvaz 注册", false, 201, body, true});
  // The text contains the password, so it is wiped whether or not the registration succeeded.
  core::Wipe(body);
  return s;
}

core::Result<AuthSession> DodiRuvazProvider::Login(const core::Context& ctx, std::string_view email,
                                                   std::string_view password, std::string_view deviceName,
                                                   std::string_view osName) {
  core::JsonWriter w;
  w.BeginObject().Str("email", email).Str("password", password);
  writeDevice(w, deviceName, osName);
  w.EndObject();
  std::string body = w.Take();
  auto s = startSession(ctx, {"POST", "auth/login", "DodiRuvaz 登录", false, 200, body, true});
  core::Wipe(body);
  return s;
}

// Works like Login, with the code and its verifier in place of email and password.
core::Result<AuthSession> DodiRuvazProvider::ExchangeDesktopCode(const core::Context& ctx, std::string_view code,
                                                                 std::string_view codeVerifier,
                                                                 std::string_view deviceName, std::string_view osName) {
  core::JsonWriter w;
  w.BeginObject().Str("code", code).Str("code_verifier", codeVerifier);
  writeDevice(w, deviceName, osName);
  w.EndObject();
  std::string body = w.Take();
  auto s = startSession(ctx, {"POST", "auth/desktop/exchange", "DodiRuvaz 桌面授权", false, 200, body, true});
  core::Wipe(body);
  return s;
}

core::Result<AuthSession> DodiRuvazProvider::refresh(const core::Context& ctx, std::string_view refreshToken) {
  core::JsonWriter w;
  w.BeginObject().Str("refresh_token", refreshToken).EndObject();
  std::string body = w.Take();
  // The refresh token travels in the body and bearer is false. With a bearer call, a 401 here
  // would lead through requestAuth back into refreshExpired.
  auto s = readSession(ctx, {"POST", "auth/refresh", "DodiRuvaz 刷新登录", false, 200, body, true});
  core::Wipe(body);
  return s;
}

core::Result<AuthSession> DodiRuvazProvider::Refresh(const core::Context& ctx, std::string_view refreshToken) {
  // A refreshExpired waiting on this lock then finds the new tokens and need not refresh again.
  std::lock_guard refreshing(refreshMu_);
  auto s = refresh(ctx, refreshToken);
  if (s) SetSession(*s);
  return s;
}

// The local session is cleared only after the server has answered 204, so after a failure the
// tokens are still there for another try.
core::Status DodiRuvazProvider::Logout(const core::Context& ctx) {
  auto r = json(ctx, {"POST", "auth/logout", "DodiRuvaz 退出登录", true, 204, std::nullopt, false});
  if (!r) return core::Fail(r.error());
  SetSession({});
  return core::Ok();
}

core::Result<AccountInfo> DodiRuvazProvider::Me(const core::Context& ctx) {
  auto j = json(ctx, {"GET", "auth/me", "DodiRuvaz 账号", true, 200, std::nullopt, true});
  if (!j) return core::Fail(j.error());
  return decodeAs<AccountInfo>(*j);
}

core::Result<std::vector<DeviceInfo>> DodiRuvazProvider::ListDevices(const core::Context& ctx) {
  auto j = json(ctx, {"GET", "devices", "DodiRuvaz 设备列表", true, 200, std::nullopt, true});
  if (!j) return core::Fail(j.error());
  std::vector<DeviceInfo> out;
  // The list sits in a "devices" member of the reply object; if reading it fails, the caller gets
  // an error and no partial list.
  if (!ObjectReader(*j).List("devices", out).Status()) return core::Fail(ErrInvalidResponse());
  return out;
}

core::Status DodiRuvazProvider::RevokeDevice(const core::Context& ctx, std::string_view deviceID) {
  // The ID becomes part of the URL path, so one that is not a plain segment is reported as not
  // found without sending a request.
  if (!SafeSegment(deviceID)) return core::Fail(ErrRemoteNotFound());
  auto r =
      json(ctx, {"DELETE", "devices/" + std::string(deviceID), "DodiRuvaz 撤销设备", true, 204, std::nullopt, false});
  if (!r) return core::Fail(r.error());
  return core::Ok();
}

core::Result<KeyEnvelope> DodiRuvazProvider::GetKeyEnvelope(const core::Context& ctx) {
  auto j = json(ctx, {"GET", "vault/key-envelope", "DodiRuvaz 下载密钥信封", true, 200, std::nullopt, true});
  if (!j) return core::Fail(j.error());
  KeyEnvelope env;
  if (!ObjectReader(*j).Obj("envelope", env).Status()) return core::Fail(ErrInvalidResponse());
  return env;
}

// Returns the envelope from the server's reply and not env itself, so callers should go on with
// the returned one.
core::Result<KeyEnvelope> DodiRuvazProvider::PutKeyEnvelope(const core::Context& ctx, const KeyEnvelope& env,
                                                            std::int64_t expectedVersion) {
  core::JsonWriter w;
  w.BeginObject().Key("envelope");
  WriteJSON(w, env);
  w.I64("expected_version", expectedVersion).EndObject();
  auto j = json(ctx, {"PUT", "vault/key-envelope", "DodiRuvaz 上传密钥信封", true, 200, w.Take(), true});
  if (!j) return core::Fail(j.error());
  KeyEnvelope out;
  if (!ObjectReader(*j).Obj("envelope", out).Status()) return core::Fail(ErrInvalidResponse());
  return out;
}

// Fetches one batch and keeps no position: the caller passes the revision to continue from. limit
// is sent as given, without a range check.
core::Result<PullResponse> DodiRuvazProvider::Pull(const core::Context& ctx, std::int64_t since, int limit) {
  core::JsonWriter w;
  w.BeginObject().I64("since_rev", since).I64("limit", limit).EndObject();
  auto j = json(ctx, {"POST", "sync/pull", "DodiRuvaz 拉取", true, 200, w.Take(), true});
  if (!j) return core::Fail(j.error());
  return decodeAs<PullResponse>(*j);
}

// An empty vector is not treated specially and still sends a request.
core::Result<PushResponse> DodiRuvazProvider::Push(const core::Context& ctx, const std::vector<PushRecord>& records) {
  core::JsonWriter w;
  w.BeginObject().Key("records");
  WriteJSONList(w, records);
  w.EndObject();
  auto j = json(ctx, {"POST", "sync/push", "DodiRuvaz 推送", true, 200, w.Take(), true});
  if (!j) return core::Fail(j.error());
  return decodeAs<PushResponse>(*j);
}

core::Result<std::vector<SnapshotMeta>> DodiRuvazProvider::ListSnapshots(const core::Context& ctx) {
  auto j = json(ctx, {"GET", "snapshots", "DodiRuvaz 快照列表", true, 200, std::nullopt, true});
  if (!j) return core::Fail(j.error());
  std::vector<SnapshotMeta> out;
  if (!ObjectReader(*j).List("snapshots", out).Status()) return core::Fail(ErrInvalidResponse());
  return out;
}

core::Result<SnapshotMeta> DodiRuvazProvider::CreateSnapshot(const core::Context& ctx,
                                                             const CreateSnapshotRequest& req) {
  auto j = json(ctx, {"POST", "snapshots", "DodiRuvaz 创建快照", true, 201, EncodeJSON(req), true});
  if (!j) return core::Fail(j.error());
  SnapshotMeta out;
  if (!ObjectReader(*j).Obj("snapshot", out).Status()) return core::Fail(ErrInvalidResponse());
  return out;
}

core::Result<SnapshotPayload> DodiRuvazProvider::GetSnapshot(const core::Context& ctx, std::string_view id) {
  if (!SafeSegment(id)) return core::Fail(ErrRemoteNotFound());
  // The "snapshots/" prefix also selects the size limit in request and json, so changing this path
  // means changing both tests.
  auto j = json(ctx, {"GET", "snapshots/" + std::string(id), "DodiRuvaz 下载快照", true, 200, std::nullopt, true});
  if (!j) return core::Fail(j.error());
  return decodeAs<SnapshotPayload>(*j);
}

core::Status DodiRuvazProvider::DeleteSnapshot(const core::Context& ctx, std::string_view id) {
  if (!SafeSegment(id)) return core::Fail(ErrRemoteNotFound());
  auto r = json(ctx, {"DELETE", "snapshots/" + std::string(id), "DodiRuvaz 删除快照", true, 204, std::nullopt, false});
  if (!r) return core::Fail(r.error());
  return core::Ok();
}

// ---- Events ----

core::Result<HttpResponse> DodiRuvazProvider::openStream(const core::Context& ctx, std::string_view token,
                                                         const std::shared_ptr<SyncEventQueue>& queue) {
  HttpRequest req;
  req.method = "GET";
  req.url = AtPath(base_, "sync/events");
  if (!token.empty()) req.Set("Authorization", "Bearer " + std::string(token));
  req.Set("Accept", "text/event-stream");
  // Carries the first outcome from the reader thread to openStream. Later ones are ignored, since
  // setting a promise twice throws.
  struct Verdict {
    std::mutex mu;
    bool given = false;
    std::promise<core::Result<HttpResponse>> promise;
    void give(core::Result<HttpResponse> r) {
      std::lock_guard lock(mu);
      if (given) return;
      given = true;
      promise.set_value(std::move(r));
    }
  };
  // Shared with the reader thread, which goes on using it after openStream has returned.
  auto verdict = std::make_shared<Verdict>();
  auto answer = verdict->promise.get_future();
  // The queue owns the reader: closing it ends the stream and joins it.
  SyncEventQueue* q = queue.get();
  // Captures the queue as a plain pointer: a shared_ptr held by the queue's own thread would keep
  // the queue alive and its destructor from running. The client is captured by value, so the
  // thread does not need the provider.
  queue->StartReader(ctx, [req = std::move(req), q, verdict, client = eventClient_](const core::Context& rctx) mutable {
    EventReader reader(rctx, *q);
    bool streaming = false;
    auto result = client->Stream(
        rctx, req, kEventsOp,
        [&](const HttpResponse& resp) {
          // Anything other than a 200 event stream is still passed on as the answer, but false is
          // returned so that its body is not read as events.
          streaming = resp.status == 200 && mediaType(resp.Header("Content-Type")) == "text/event-stream";
          verdict->give(resp);
          return streaming;
        },
        [&](std::string_view chunk) { return reader.Feed(chunk); });
    for (auto& h : req.headers) core::Wipe(h.value);
    if (!result) verdict->give(core::Fail(result.error()));
    // Has no effect if an answer was given. Otherwise it keeps answer.get() from blocking forever
    // when Stream ends without delivering headers.
    verdict->give(core::Fail(TransportError(rctx, kEventsOp, core::Error("no answer"))));
  });
  // Waits for the response headers or a failure, not for the end of the stream.
  return answer.get();
}

// Opens the stream and, after a 401, refreshes and opens it once more, like requestAuth. The
// caller must keep the returned queue, because destroying it stops the reader; cancelling ctx ends
// the wait for events too.
core::Result<std::shared_ptr<SyncEventQueue>> DodiRuvazProvider::SubscribeEvents(const core::Context& ctx) {
  AuthSession snapshot = Session();
  auto queue = std::make_shared<SyncEventQueue>();
  auto resp = openStream(ctx, snapshot.AccessToken.Reveal(), queue);
  if (resp && resp->status == 401 && !snapshot.RefreshToken.empty()) {
    if (auto st = refreshExpired(ctx, snapshot); !st) return core::Fail(st.error());
    // A queue takes only one reader, so the second attempt needs a new one. The assignment
    // destroys the old queue, which joins its reader.
    queue = std::make_shared<SyncEventQueue>();
    resp = openStream(ctx, Session().AccessToken.Reveal(), queue);
  }
  if (!resp) return core::Fail(resp.error());
  if (resp->status != 200) return core::Fail(MakeHTTPError(resp->status, kEventsOp));
  // Repeats the reader's own test: with another media type the reader has already stopped, and the
  // queue would yield no events.
  if (mediaType(resp->Header("Content-Type")) != "text/event-stream") return core::Fail(ErrInvalidResponse());
  return queue;
}

}  // namespace velsync
