/*
 * Runs many SFTP version 3 requests at once over one SSH channel. Each request gets an id and a
 * Call in the pending map before it is queued; the channel's receive callback finds the Call by
 * the id in the reply and completes it, which wakes whoever waits. Data for a read can go straight
 * into the reader's memory while the packet is still arriving. A watcher thread fails requests
 * that stay unanswered too long. The session's mu_ guards the pending map and the end error, each
 * Call has its own lock, and Calls are completed with mu_ released.
 */
#include "internal/sftp/client.h"

#include <algorithm>
#include <cstring>

#include "internal/sftp/packet.h"

namespace sftp {

// Four keep-alive intervals, so 15 seconds give a minute; with keep-alive off (zero or less) two
// minutes apply.
std::chrono::milliseconds ReplyDeadline(std::chrono::milliseconds keepAlive) {
  if (keepAlive.count() <= 0) return std::chrono::minutes(2);
  return 4 * keepAlive;
}

namespace {

// "N 秒" for a deadline, rounded up to whole seconds.
std::string secondsText(std::chrono::milliseconds d) { return std::to_string((d.count() + 999) / 1000) + " 秒"; }

}  // namespace

// ---- Call -------------------------------------------------------------------------

bool Call::Complete(std::uint8_t t, std::string b, std::optional<core::Error> e) {
  {
    // The first completion wins and later ones change nothing. False means that the waiter has
    // given up, which tells the caller that nobody will use the result.
    std::lock_guard lock(mu);
    if (done) return !abandoned;
    done = true;
    type = t;
    body = std::move(b);
    err = std::move(e);
    if (abandoned) return false;
  }
  cv.notify_all();
  return true;
}

// Copies a whole reply into the reader's memory. The caller must have checked that the data fits
// `into`; there is no check here.
bool Call::CompleteInto(std::string_view data) {
  {
    std::lock_guard lock(mu);
    if (done) return !abandoned;
    done = true;
    if (abandoned) return false;  // `into` may be gone
    type = FXP_DATA;
    std::memcpy(into.data(), data.data(), data.size());
    got = data.size();
    direct = true;
  }
  cv.notify_all();
  return true;
}

// The copy is made under mu, so Abandon cannot return in the middle of it. Once Abandon has
// returned true the reader may free its memory. The caller keeps at plus the piece within `into`.
void Call::FillInto(std::size_t at, std::string_view piece) {
  std::lock_guard lock(mu);
  if (done || abandoned) return;  // `into` may be gone
  std::memcpy(into.data() + at, piece.data(), piece.size());
}

// Ends a call whose bytes FillInto has already put in place; only the count is recorded.
bool Call::CompleteFilled(std::size_t n) {
  {
    std::lock_guard lock(mu);
    if (done) return !abandoned;
    done = true;
    if (abandoned) return false;
    type = FXP_DATA;
    got = n;
    direct = true;
  }
  cv.notify_all();
  return true;
}

// Gives the call up unless it is already done. False means a result is there and may be read.
bool Call::Abandon() {
  std::lock_guard lock(mu);
  if (done) return false;
  abandoned = true;
  return true;
}

// True when the call is done, false when the context ended first. A false return does not withdraw
// the call: its reply can still write to `into` until Abandon is called, as await does.
bool Call::Wait(const core::Context& ctx) {
  // Declared before the lock: taking the callback back waits for one that
  // is running, and that one needs the lock.
  core::DoneRegistration reg;
  std::unique_lock lock(mu);
  if (done) return true;
  // A context without state can never end, so only the completion is waited for.
  if (!ctx.state()) {
    cv.wait(lock, [&] { return done; });
    return true;
  }
  // The callback locks mu itself, so it must not be held while registering. A reply or an end that
  // comes in this gap is not missed, since the wait below tests both conditions before it sleeps.
  lock.unlock();
  reg = ctx.OnDone([this] {
    std::lock_guard l(mu);
    cv.notify_all();
  });
  lock.lock();
  cv.wait(lock, [&] { return done || ctx.Done(); });
  return done;
}

// Returns whether the call is done within d; on a timeout the call stays pending and can be waited
// for again.
bool Call::WaitFor(std::chrono::microseconds d) {
  std::unique_lock lock(mu);
  return cv.wait_for(lock, d, [&] { return done; });
}

// ---- Session ------------------------------------------------------------------------

Session::Session(std::shared_ptr<ssh::Client> conn, std::shared_ptr<ssh::Channel> ch)
    : conn_(std::move(conn)), ch_(std::move(ch)) {}

Session::~Session() { (void)Close(); }

// Opens the channel, starts the subsystem and negotiates the version with direct reads; only then
// is the channel switched to the receive callback and the watcher started. Each failure on the way
// closes the channel.
core::Result<std::shared_ptr<Session>> Session::Open(const core::Context& ctx,
                                                     const std::shared_ptr<ssh::Client>& conn) {
  if (!conn) return core::Fail(ErrSessionClosed());
  auto ch = conn->OpenSession(ctx);
  if (!ch) return core::Fail(ch.error());
  if (auto st = (*ch)->RequestSubsystem(ctx, "sftp"); !st) {
    (void)(*ch)->Close();
    return core::Fail(st.error());
  }
  std::shared_ptr<Session> s(new Session(conn, *ch));
  const auto deadline = ReplyDeadline(conn->KeepAliveInterval());
  s->replyDeadline_.store(deadline);
  {
    // A server that never tells its version fails like an unanswered request.
    auto [hctx, cancel] = core::WithTimeout(ctx, deadline);
    auto st = s->handshake(hctx);
    // True only when the time limit ended the handshake and not the caller's own context, whose
    // error is passed on unchanged. It has to be read before cancel(), which ends hctx as well.
    const bool late = !st && hctx.Done() && !ctx.Done();
    cancel();
    if (!st) {
      (void)(*ch)->Close();
      if (late) return core::Fail(core::WrapText(ErrNoReply(), "sftp: 服务器 " + secondsText(deadline) + "内未回应版本协商"));
      return core::Fail(st.error());
    }
  }
  // The callback holds the shared inbox and not the session. A delivery after Close then finds a
  // null pointer, and the channel does not keep the session alive.
  s->inbox_->s = s.get();
  if (!(*ch)->Receive([inbox = s->inbox_](std::string_view in) {
        std::lock_guard lock(inbox->mu);
        if (inbox->s != nullptr) inbox->s->receive(in);
      })) {
    s->inbox_->s = nullptr;
    (void)(*ch)->Close();
    return core::Fail(ErrSessionClosed());
  }
  {
    std::lock_guard lock(s->mu_);
    s->lastReply_ = std::chrono::steady_clock::now();
  }
  // The thread gets a plain pointer, so it does not keep the session alive.
  s->watcher_ = std::thread([p = s.get()] { p->watchReplies(); });
  return s;
}

// Wakes the watcher, which may be asleep for up to a second, so that its next round uses the new
// value.
void Session::SetReplyDeadline(std::chrono::milliseconds d) {
  replyDeadline_.store(d);
  std::lock_guard lock(mu_);
  watchCv_.notify_all();
}

// Looks for overdue calls about four times per deadline, within 10 ms and 1 s: two minutes give a
// look every second, 20 ms one every 10 ms.
void Session::watchReplies() {
  using namespace std::chrono_literals;
  std::unique_lock lock(mu_);
  while (!closed_.load()) {
    const auto deadline = replyDeadline_.load();
    watchCv_.wait_for(lock, std::clamp<std::chrono::milliseconds>(deadline / 4, 10ms, 1s));
    if (closed_.load()) return;
    const auto now = std::chrono::steady_clock::now();
    std::vector<std::shared_ptr<Call>> late;
    for (auto it = pending_.begin(); it != pending_.end();) {
      // Counted from the later of the sending and the last reply of the session, so a server that
      // works through a long queue is not taken for a silent one. With a 60 s deadline, a call
      // sent at 0 s and a last reply at 50 s, the call is late after 110 s.
      if (now - std::max(it->second->sent, lastReply_) > deadline) {
        late.push_back(std::move(it->second));
        it = pending_.erase(it);
      } else {
        ++it;
      }
    }
    if (late.empty()) continue;
    // The overdue calls have left the map, so they can be failed without mu_ while other requests
    // go on.
    lock.unlock();
    const auto err = core::WrapText(ErrNoReply(), "sftp: 服务器 " + secondsText(deadline) + "内未回应请求");
    for (auto& c : late) c->Complete(0, {}, err);
    lock.lock();
  }
}

core::Status Session::handshake(const core::Context& ctx) {
  std::string pkt;
  // The length counts what follows it: one type byte and the four bytes of version 3.
  putU32(pkt, 5);
  pkt.push_back(static_cast<char>(FXP_INIT));
  putU32(pkt, 3);
  if (auto st = ch_->Write(pkt, ctx); !st) return st;
  // Read the VERSION packet.
  std::string buf;
  // Reads until buf holds at least n bytes. A read may bring more than asked, which the last check
  // of the handshake looks at.
  auto need = [&](std::size_t n) -> core::Status {
    char tmp[4096];
    while (buf.size() < n) {
      auto r = ch_->Read(std::span<char>(tmp, sizeof tmp), false, ctx);
      if (!r) return core::Fail(r.error());
      if (*r == 0) return core::Fail(std::string("sftp: the server closed the subsystem channel"));
      buf.append(tmp, *r);
    }
    return core::Ok();
  };
  if (auto st = need(4); !st) return st;
  Reader hr{std::string_view(buf).substr(0, 4)};
  std::uint32_t len = hr.u32();
  // Five bytes are the least for a type and a version; the upper limit bounds what a bad length
  // can make this side buffer.
  if (len < 5 || len > 256 * 1024) return core::Fail(std::string("sftp: bad version packet from the server"));
  if (auto st = need(4 + len); !st) return st;
  auto ext = wire::ParseVersion(std::string_view(buf).substr(4, len));
  if (!ext) return core::Fail(ext.error());
  extensions_ = std::move(*ext);
  // Nothing has been requested yet, so no reply can be due. The bytes would also be lost, since
  // the framer starts empty.
  if (buf.size() > 4 + len) {
    return core::Fail(std::string("sftp: unexpected data after the version packet"));
  }
  return core::Ok();
}

core::Status Session::Close() {
  // Only the first caller does the work; the destructor's call after an explicit Close returns
  // here.
  if (closed_.exchange(true)) return core::Ok();
  {
    // Waits for a delivery under way; none comes after this.
    std::lock_guard lock(inbox_->mu);
    inbox_->s = nullptr;
  }
  {
    std::lock_guard lock(mu_);
    // Set before the channel closes, so that enqueue refuses new requests from here on. An earlier
    // error is kept.
    if (!endErr_) endErr_ = ErrSessionClosed();
    watchCv_.notify_all();
  }
  if (watcher_.joinable()) {
    if (watcher_.get_id() == std::this_thread::get_id()) {
      watcher_.detach();
    } else {
      watcher_.join();
    }
  }
  (void)ch_->Close();
  // Wakes everyone still waiting; with endErr_ set, no new call can join the map afterwards.
  failAll(ErrSessionClosed());
  return core::Ok();
}

// Three separate loads, so the numbers may be a reply apart from each other.
Session::ReplyStats Session::Stats() const {
  return {replies_.load(), slowReplies_.load(), std::chrono::microseconds(longestMicros_.load())};
}

// Ends the session for requests: later ones get the first error recorded, those pending now get e.
// The map is swapped out under the lock and its calls completed after it.
void Session::failAll(const core::Error& e) {
  std::map<std::uint32_t, std::shared_ptr<Call>> calls;
  {
    std::lock_guard lock(mu_);
    if (!endErr_) endErr_ = e;
    calls.swap(pending_);
  }
  for (auto& [id, c] : calls) c->Complete(0, {}, e);
}

// Takes the next piece of the byte stream, which may hold part of a packet or several. It runs
// under the inbox's lock, so framer_, incoming_ and broken_ need none of their own. An empty piece
// is treated as the end of the stream.
void Session::receive(std::string_view in) {
  if (broken_) return;
  if (in.empty()) {
    failAll(ErrSessionClosed());
    return;
  }
  while (!in.empty()) {
    // A DATA reply already begun owns the next bytes; giving them to the framer would make it read
    // file content as a packet length.
    if (incoming_) {
      in.remove_prefix(continueData(in));
      continue;
    }
    // Only at a packet boundary can the next bytes be read as a header.
    if (framer_.Idle()) {
      if (const std::size_t k = beginData(in); k > 0) {
        in.remove_prefix(k);
        continue;
      }
    }
    // Whole packets are taken where they lie; the packet the piece ends in
    // is the framer's to gather, unless it is a DATA reply begun above.
    std::string_view feed = in;
    if (framer_.Idle() && in.size() >= 4) {
      const auto* p = reinterpret_cast<const unsigned char*>(in.data());
      const std::size_t len =
          (std::size_t(p[0]) << 24) | (std::size_t(p[1]) << 16) | (std::size_t(p[2]) << 8) | std::size_t(p[3]);
      // Cuts the feed to one packet when more follows, so that the next one gets its chance in
      // beginData. With a length of 20 in a piece of 60 bytes, 24 are fed and 36 are left for the
      // next round.
      if (len >= 5 && len <= wire::kMaxPacket && in.size() > 4 + len) feed = in.substr(0, 4 + len);
    }
    if (!framer_.Feed(feed, [this](std::string_view pkt) { dispatch(pkt); })) {
      // After a framing error the packet boundaries are lost, so everything that arrives later is
      // ignored.
      broken_ = true;
      failAll(ErrSessionClosed());
      (void)ch_->Close();
      return;
    }
    in.remove_prefix(feed.size());
  }
}

// Starts a DATA reply that is only partly here, so that its bytes need not be gathered first.
// Returns the bytes used, or 0 to leave the packet to the framer, which covers every doubtful
// case.
std::size_t Session::beginData(std::string_view in) {
  // Length, type, id and the data's length: 13 bytes.
  constexpr std::size_t kHead = 13;
  if (in.size() <= kHead) return 0;
  Reader r{in};
  const std::uint32_t len = r.u32();
  if (len > wire::kMaxPacket || 4 + std::size_t(len) <= in.size()) return 0;  // malformed, or whole here
  if (static_cast<std::uint8_t>(in[4]) != FXP_DATA) return 0;
  r.b.remove_prefix(1);
  const std::uint32_t id = r.u32();
  const std::uint32_t size = r.u32();
  // The length must be exactly the type, the id, the size field and the data: 32768 bytes of data
  // need 32777.
  if (std::size_t(len) != 9 + std::size_t(size)) return 0;
  std::shared_ptr<Call> call;
  {
    std::lock_guard lock(mu_);
    auto it = pending_.find(id);
    if (it == pending_.end()) return 0;
    // The call stays in the map until its last byte is in, so the watcher and failAll can still
    // end it.
    call = it->second;
  }
  // Without memory from the reader, or with more data than it holds, the reply is gathered and
  // ends up in the call's body.
  if (call->into.data() == nullptr || size > call->into.size()) return 0;
  incoming_ = Incoming{std::move(call), id, size, 0};
  return kHead + continueData(in.substr(kHead));
}

std::size_t Session::continueData(std::string_view in) {
  Incoming& d = *incoming_;
  // Never takes more than the reply still lacks. With 30000 of 32768 bytes in and a piece of 5000,
  // it takes 2768 and leaves 2232 for the packets behind it.
  const std::size_t k = std::min(in.size(), d.size - d.got);
  d.call->FillInto(d.got, in.substr(0, k));
  d.got += k;
  if (d.got == d.size) {
    // The call may have ended meanwhile (the reply deadline, an abort):
    // then its reply is dropped like any late one.
    if (takeCall(d.id) == d.call) (void)d.call->CompleteFilled(d.size);
    incoming_.reset();
  }
  return k;
}

// Handles one whole packet, given without its length field. A reply whose id is not pending is
// dropped.
void Session::dispatch(std::string_view pkt) {
  auto type = static_cast<std::uint8_t>(pkt[0]);
  Reader pr{pkt.substr(1)};
  std::uint32_t id = pr.u32();
  std::shared_ptr<Call> call = takeCall(id);
  if (!call) return;
  if (type == FXP_DATA && call->into.data() != nullptr) {
    // A READ's data is parsed where it lies and copied once, to the
    // memory its reader gave it.
    Reader r{pr.b};
    std::string_view data = r.str();
    if (r.ok && data.size() <= call->into.size()) {
      call->CompleteInto(data);
      return;
    }
  }
  // What is left after the id is the body. If an open was abandoned, the server still holds the
  // handle it reports here, so it is closed at once.
  if (!call->Complete(type, std::string(pr.b), std::nullopt) && type == FXP_HANDLE) closeLateHandle(pr.b);
}

// Removes the call from the map, so a second reply with the same id finds nothing. It also
// restarts the silence clock the watcher uses and updates the counters.
std::shared_ptr<Call> Session::takeCall(std::uint32_t id) {
  std::shared_ptr<Call> call;
  {
    std::lock_guard lock(mu_);
    auto it = pending_.find(id);
    if (it == pending_.end()) return nullptr;
    call = std::move(it->second);
    pending_.erase(it);
    lastReply_ = std::chrono::steady_clock::now();
  }
  const auto waited =
      std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now() - call->sent);
  replies_.fetch_add(1, std::memory_order_relaxed);
  if (waited > std::chrono::milliseconds(20)) slowReplies_.fetch_add(1, std::memory_order_relaxed);
  call->waited = waited;
  // Raises the maximum without a lock. A failed exchange reloads l, and the loop ends once the
  // stored value is at least as large.
  for (auto l = longestMicros_.load();
       waited.count() > l && !longestMicros_.compare_exchange_weak(l, waited.count());) {
  }
  return call;
}

// Returns a Call in every case; when the request cannot go out, it comes back already completed
// with the error, so callers have one path to check.
std::shared_ptr<Call> Session::enqueue(std::uint8_t type, std::string_view payload, std::string_view data,
                                       std::span<char> into) {
  auto call = std::make_shared<Call>();
  call->into = into;
  std::uint32_t id;
  {
    std::unique_lock lock(mu_);
    // Checked under the lock that also covers the insertion: a call cannot enter the map after
    // failAll has emptied it and then wait for nothing.
    if (endErr_) {
      auto e = *endErr_;
      lock.unlock();
      call->Complete(0, {}, e);
      return call;
    }
    id = nextId_++;
    // When the counter wraps round, 0 is skipped.
    if (nextId_ == 0) nextId_ = 1;
    call->sent = std::chrono::steady_clock::now();
    // Entered before the packet is queued, since the reply may arrive before Queue returns.
    pending_[id] = call;
  }
  // Length, type and id: nine bytes, held in the string's own storage.
  std::string head;
  // The five extra bytes are the type and the id: a payload of 20 with 100 bytes of data gives
  // 125.
  putU32(head, static_cast<std::uint32_t>(payload.size() + data.size() + 5));
  head.push_back(static_cast<char>(type));
  putU32(head, id);
  // This call is in the map by now, so it fails along with the others.
  if (!ch_->Queue({head, payload, data})) failAll(ErrSessionClosed());
  return call;
}

std::shared_ptr<Call> Session::Send(std::uint8_t type, std::string_view payload) { return enqueue(type, payload); }

// Asks for len bytes at off without waiting. The memory behind `into` must stay valid until the
// call is done or abandoned.
std::shared_ptr<Call> Session::SendRead(const Handle& h, std::uint64_t off, std::uint32_t len, std::span<char> into) {
  std::string p;
  // Beyond the handle: 4 bytes for its length, 8 for the offset and 4 for the count.
  p.reserve(h.raw().size() + 16);
  putStr(p, h.raw());
  putU64(p, off);
  putU32(p, len);
  // Memory smaller than the request is not used at all; the reply then lands in the call's body.
  return enqueue(FXP_READ, p, {}, into.size() >= len ? into : std::span<char>());
}

std::shared_ptr<Call> Session::SendWrite(const Handle& h, std::uint64_t off, std::string_view data) {
  // The data goes into the send queue without a copy of its own.
  std::string p;
  p.reserve(h.raw().size() + 16);
  putStr(p, h.raw());
  putU64(p, off);
  // Only the length goes into the payload; the bytes follow as a separate piece of the same
  // packet.
  putU32(p, static_cast<std::uint32_t>(data.size()));
  return enqueue(FXP_WRITE, p, data);
}

// For requests answered by a bare status. A session error comes first, then a reply of the wrong
// type, then the server's own code.
core::Status Session::StatusResult(Call& c) {
  if (c.err) return core::Fail(*c.err);
  if (c.type != FXP_STATUS) return core::Fail(unexpected(c.type));
  if (auto e = wire::ParseStatus(c.body)) return core::Fail(*e);
  return core::Ok();
}

// True when the call holds a result. False means it is abandoned, and its fields must not be read.
bool Session::await(const core::Context& ctx, Call& c) {
  if (c.Wait(ctx)) return true;
  // The reply may have come in meanwhile; then it is used after all.
  return !c.Abandon();
}

void Session::closeLateHandle(std::string_view body) {
  // Called from the receive path, so the close is only queued. A body that does not parse gives no
  // handle to close.
  Reader r{body};
  std::string_view h = r.str();
  if (!r.ok) return;
  std::string p;
  putStr(p, h);
  (void)Send(FXP_CLOSE, p);
}

// Sends one request and waits for its reply. An ended context is caught before anything is sent.
// Success means only that some reply came: it may be a status with an error, so callers still
// check its type.
core::Result<std::shared_ptr<Call>> Session::roundTrip(const core::Context& ctx, std::uint8_t type,
                                                       std::string_view payload) {
  if (auto st = ctx.Check(); !st) return core::Fail(st.error());
  auto c = Send(type, payload);
  if (!await(ctx, *c)) return core::Fail(ctx.Err());
  if (c->err) return core::Fail(*c->err);
  return c;
}

core::Result<FileAttrs> Session::AttrsResult(Call& call) {
  if (call.err) return core::Fail(*call.err);
  if (auto e = replyError(call, FXP_ATTRS)) return core::Fail(*e);
  return wire::ParseAttrs(call.body);
}

core::Result<FileAttrs> Session::attrsReply(const core::Context& ctx, std::uint8_t type, std::string_view payload) {
  auto c = roundTrip(ctx, type, payload);
  if (!c) return core::Fail(c.error());
  return AttrsResult(**c);
}

core::Status Session::statusReply(const core::Context& ctx, std::uint8_t type, std::string_view payload) {
  auto c = roundTrip(ctx, type, payload);
  if (!c) return core::Fail(c.error());
  return StatusResult(**c);
}

// Turns an open reply into a Handle, which is given a shared pointer to this session along with
// the server's raw handle.
core::Result<Handle> Session::HandleResult(Call& call) {
  if (call.err) return core::Fail(*call.err);
  if (auto e = replyError(call, FXP_HANDLE)) return core::Fail(*e);
  auto h = wire::ParseHandle(call.body);
  if (!h) return core::Fail(h.error());
  return Handle(shared_from_this(), std::move(*h));
}

core::Result<Handle> Session::handleReply(const core::Context& ctx, std::uint8_t type, std::string_view payload) {
  auto c = roundTrip(ctx, type, payload);
  if (!c) return core::Fail(c.error());
  return HandleResult(**c);
}

// Like the other Send methods, this returns before the reply, so several requests can be under way
// together. The matching Result method reads the outcome once the call is done.
std::shared_ptr<Call> Session::SendStat(const std::string& path) {
  std::string p;
  putStr(p, path);
  return Send(FXP_STAT, p);
}

std::shared_ptr<Call> Session::SendOpen(const std::string& path, std::uint32_t pflags, const FileAttrs& a) {
  std::string p;
  putStr(p, path);
  putU32(p, pflags);
  putAttrs(p, a);
  return Send(FXP_OPEN, p);
}

std::shared_ptr<Call> Session::SendFSetStat(const Handle& h, const FileAttrs& a) {
  std::string p;
  putStr(p, h.raw());
  putAttrs(p, a);
  return Send(FXP_FSETSTAT, p);
}

std::shared_ptr<Call> Session::SendClose(const Handle& h) {
  std::string p;
  putStr(p, h.raw());
  return Send(FXP_CLOSE, p);
}

// The reply is a name list. The first name is the answer, and an empty list counts as a bad reply.
core::Result<std::string> Session::RealPath(const core::Context& ctx, const std::string& path) {
  std::string p;
  putStr(p, path);
  auto c = roundTrip(ctx, FXP_REALPATH, p);
  if (!c) return core::Fail(c.error());
  Call& call = **c;
  if (auto e = replyError(call, FXP_NAME)) return core::Fail(*e);
  Reader r{call.body};
  std::uint32_t n = r.u32();
  if (!r.ok || n == 0) return core::Fail(badReply());
  std::string name(r.str());
  if (!r.ok) return core::Fail(badReply());
  return name;
}

core::Result<FileAttrs> Session::Stat(const core::Context& ctx, const std::string& path) {
  std::string p;
  putStr(p, path);
  return attrsReply(ctx, FXP_STAT, p);
}

// Unlike STAT, LSTAT describes a symbolic link itself and not what it points to.
core::Result<FileAttrs> Session::Lstat(const core::Context& ctx, const std::string& path) {
  std::string p;
  putStr(p, path);
  return attrsReply(ctx, FXP_LSTAT, p);
}

core::Result<FileAttrs> Session::Fstat(const core::Context& ctx, const Handle& h) {
  std::string p;
  putStr(p, h.raw());
  return attrsReply(ctx, FXP_FSTAT, p);
}

core::Status Session::SetStat(const core::Context& ctx, const std::string& path, const FileAttrs& a) {
  std::string p;
  putStr(p, path);
  putAttrs(p, a);
  return statusReply(ctx, FXP_SETSTAT, p);
}

core::Status Session::FSetStat(const core::Context& ctx, const Handle& h, const FileAttrs& a) {
  std::string p;
  putStr(p, h.raw());
  putAttrs(p, a);
  return statusReply(ctx, FXP_FSETSTAT, p);
}

// If the context ends before the reply, the call is abandoned and dispatch closes the handle when
// it comes in.
core::Result<Handle> Session::OpenFile(const core::Context& ctx, const std::string& path, std::uint32_t pflags,
                                       const FileAttrs& a) {
  std::string p;
  putStr(p, path);
  putU32(p, pflags);
  putAttrs(p, a);
  return handleReply(ctx, FXP_OPEN, p);
}

core::Result<Handle> Session::OpenDir(const core::Context& ctx, const std::string& path) {
  std::string p;
  putStr(p, path);
  return handleReply(ctx, FXP_OPENDIR, p);
}

// One READDIR round. The end of the directory is returned as an empty list, not as an error.
core::Result<std::vector<DirEntry>> Session::ReadDirBatch(const core::Context& ctx, const Handle& h) {
  std::string p;
  putStr(p, h.raw());
  auto c = roundTrip(ctx, FXP_READDIR, p);
  if (!c) return core::Fail(c.error());
  Call& call = **c;
  if (isEOF(call)) return std::vector<DirEntry>();
  if (auto e = replyError(call, FXP_NAME)) return core::Fail(*e);
  return wire::ParseNames(call.body);
}

// Reads batches until an empty one. On a failed read or a listing over the limits the handle is
// closed without waiting, and the partial list is dropped.
core::Result<std::vector<DirEntry>> Session::ReadDirAll(const core::Context& ctx, const std::string& path) {
  auto h = OpenDir(ctx, path);
  if (!h) return core::Fail(h.error());
  std::vector<DirEntry> all;
  std::size_t nameBytes = 0;
  for (;;) {
    auto batch = ReadDirBatch(ctx, *h);
    if (!batch) {
      CloseHandleAsync(*h);
      return core::Fail(batch.error());
    }
    if (batch->empty()) break;
    for (auto& e : *batch) {
      if (e.name == "." || e.name == "..") continue;
      nameBytes += e.name.size();
      // Tested before the entry is added, with its name already counted, so neither limit is
      // exceeded. They bound the memory a server can make this side use.
      if (all.size() == kMaxDirEntries || nameBytes > kMaxDirNameBytes) {
        CloseHandleAsync(*h);
        return core::Fail(ErrListingTooLarge());
      }
      all.push_back(std::move(e));
    }
  }
  if (auto st = CloseHandle(ctx, *h); !st) return core::Fail(st.error());
  return all;
}

core::Status Session::CloseHandle(const core::Context& ctx, const Handle& h) {
  // Sent even when ctx has ended, so that no handle stays open.
  std::string p;
  putStr(p, h.raw());
  auto c = Send(FXP_CLOSE, p);
  if (!await(ctx, *c)) return core::Fail(ctx.Err());
  return StatusResult(*c);
}

// Nobody waits for the status; the map keeps the call until the reply or the deadline removes it.
void Session::CloseHandleAsync(const Handle& h) {
  std::string p;
  putStr(p, h.raw());
  (void)Send(FXP_CLOSE, p);
}

core::Status Session::Mkdir(const core::Context& ctx, const std::string& path, const FileAttrs& a) {
  std::string p;
  putStr(p, path);
  putAttrs(p, a);
  return statusReply(ctx, FXP_MKDIR, p);
}

core::Status Session::Rmdir(const core::Context& ctx, const std::string& path) {
  std::string p;
  putStr(p, path);
  return statusReply(ctx, FXP_RMDIR, p);
}

core::Status Session::Remove(const core::Context& ctx, const std::string& path) {
  std::string p;
  putStr(p, path);
  return statusReply(ctx, FXP_REMOVE, p);
}

void Session::RemoveAsync(const std::string& path) {
  std::string p;
  putStr(p, path);
  (void)Send(FXP_REMOVE, p);
}

namespace {
// An extended request carries its extension name as the first string; a plain rename has just the
// two paths.
std::string renamePayload(std::string_view extension, const std::string& from, const std::string& to) {
  std::string p;
  if (!extension.empty()) putStr(p, extension);
  putStr(p, from);
  putStr(p, to);
  return p;
}
}  // namespace

core::Status Session::Rename(const core::Context& ctx, const std::string& from, const std::string& to) {
  return statusReply(ctx, FXP_RENAME, renamePayload({}, from, to));
}

// A plain version 3 rename is an error when the target exists; this OpenSSH extension replaces it.
// Support is not checked here, so a server without it answers with an error status.
core::Status Session::PosixRename(const core::Context& ctx, const std::string& from, const std::string& to) {
  return statusReply(ctx, FXP_EXTENDED, renamePayload("posix-rename@openssh.com", from, to));
}

std::shared_ptr<Call> Session::SendRename(const std::string& from, const std::string& to) {
  return Send(FXP_RENAME, renamePayload({}, from, to));
}

std::shared_ptr<Call> Session::SendPosixRename(const std::string& from, const std::string& to) {
  return Send(FXP_EXTENDED, renamePayload("posix-rename@openssh.com", from, to));
}

// Gives no memory of its own, so the data arrives in the call's body. An empty string means the
// end of the file, and a server may return fewer than len bytes.
core::Result<std::string> Session::ReadAt(const core::Context& ctx, const Handle& h, std::uint64_t off,
                                          std::uint32_t len) {
  if (auto st = ctx.Check(); !st) return core::Fail(st.error());
  auto c = SendRead(h, off, len);
  if (!await(ctx, *c)) return core::Fail(ctx.Err());
  if (c->err) return core::Fail(*c->err);
  if (isEOF(*c)) return std::string();
  if (auto e = replyError(*c, FXP_DATA)) return core::Fail(*e);
  auto data = wire::ParseData(c->body);
  if (!data) return core::Fail(data.error());
  return std::string(*data);
}

core::Status Session::WriteAt(const core::Context& ctx, const Handle& h, std::uint64_t off, std::string_view data) {
  // Checked first, so an ended context sends nothing. If it ends later, the write is already
  // queued and may still take effect on the server.
  if (auto st = ctx.Check(); !st) return core::Fail(st.error());
  auto c = SendWrite(h, off, data);
  if (!await(ctx, *c)) return core::Fail(ctx.Err());
  return StatusResult(*c);
}

}  // namespace sftp
