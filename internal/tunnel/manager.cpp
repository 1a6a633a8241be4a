/*
 * Runs each forward rule as one accept-loop task plus one task per accepted connection, which
 * pairs the accepted stream with an SSH channel or a dialled socket and copies both ways. Start
 * claims the rule ID in `active` before it listens, and the entry also settles who ends a rule:
 * whoever removes it under `mu` decides which error is remembered. An accept loop that finds its
 * entry gone therefore leaves quietly. Cancelling a rule's context closes its streams through
 * OnDone watchers, which frees the tasks blocked on them.
 */
#include "internal/tunnel/manager.h"

#include <arpa/inet.h>
#include <fcntl.h>

#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

#include "internal/core/context.h"
#include "internal/core/taskgroup.h"
#include "internal/ssh/connection.h"
#include "internal/tunnel/netio.h"
#include "internal/tunnel/remote.h"
#include "internal/tunnel/socks.h"

namespace tunnel {

namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

constexpr auto kChannelOpenTimeout = 12s;
constexpr auto kLocalDialTimeout = 8s;
// One limit for the whole negotiation, not for each read. The channel open that follows has its
// own 12 seconds, so the two add up to 27.
constexpr auto kSocksHandshakeTimeout = 15s;
constexpr auto kDrainTimeout = 5s;
// 262,144 bytes for each direction, so a connection on the two-thread path holds 512 KiB.
constexpr std::size_t kCopyBuffer = 256 * 1024;

// One running forward.
struct RunningTunnel {
  // Filled in by Start before the accept loop exists and not written again, so connection tasks
  // read it without a lock.
  core::PortForwardRule rule;
  std::shared_ptr<ssh::Client> client;
  core::Context ctx;
  core::CancelFunc cancel;
  std::atomic<std::int64_t> conns{0};
  // Both directions add to this one counter.
  std::atomic<std::int64_t> totalBytes{0};
  // The rate of the last finished window; Stats is what updates it.
  std::atomic<std::int64_t> bps{0};
  // Under the manager's lock.
  std::int64_t lastBytes = 0;
  Clock::time_point lastTick;

  // Hands out a shared reference, so the listener stays valid for the caller after the lock is
  // dropped. Null while Start is still listening.
  std::shared_ptr<Listener> Listening() {
    std::lock_guard lock(lmu);
    return listener;
  }
  void SetListener(std::shared_ptr<Listener> l) {
    std::lock_guard lock(lmu);
    listener = std::move(l);
  }
  // Ends every connection (through the context's watchers) and the listener.
  void stop() {
    cancel();
    // The listener may still be absent here. The cancel above then ends a pending remote listen,
    // and Start closes whatever listener it got once it sees that its entry is gone.
    if (auto l = Listening()) l->Close();
  }

 private:
  // Start and Stats take this while holding the manager's `mu`, so code that holds it must not
  // take `mu`.
  std::mutex lmu;
  std::shared_ptr<Listener> listener;  // absent until listening succeeded
};

// Copies src to dst until src ends or dst fails, then half-closes dst.
void copyStream(Stream& src, Stream& dst, std::atomic<std::int64_t>& counter) {
  std::vector<char> buf(kCopyBuffer);
  for (;;) {
    auto n = src.Read(buf);
    if (!n || *n == 0) break;
    if (!dst.Write(std::span<const char>(buf.data(), *n))) break;
    // Counted only after the write succeeded. Relaxed order is enough because no other data is
    // published through the counter.
    counter.fetch_add(static_cast<std::int64_t>(*n), std::memory_order_relaxed);
  }
  dst.CloseWrite();
}

// Copies both ways until both directions have ended. Bytes that an SSH
// channel has taken but not yet sent are let out before the caller closes it
// (bounded by `ctx` and a few seconds). A socket and a channel (every pair
// the forwards make) are bridged on the connection's own thread instead,
// with the same half-closes and counting, and no copy threads.
void pipeBidirectional(const core::Context& ctx, Stream& a, Stream& b, std::atomic<std::int64_t>& counter) {
  // "L" and "D" pass the socket first; "R" passes the channel first, so a failed match is tried
  // again with the sides swapped.
  auto* sa = dynamic_cast<SocketStream*>(&a);
  auto* cb = dynamic_cast<ChannelStream*>(&b);
  if (sa == nullptr || cb == nullptr) {
    sa = dynamic_cast<SocketStream*>(&b);
    cb = dynamic_cast<ChannelStream*>(&a);
  }
  if (sa != nullptr && cb != nullptr) {
    // The bridge gets a descriptor of its own: the stream's Close (the
    // forward's watcher) shuts the socket down, which ends the bridge, but
    // the number stays valid until the bridge closes its copy.
    int fd = fcntl(sa->fd(), F_DUPFD_CLOEXEC, 0);
    // Without a spare descriptor (fcntl gives -1, as at the process limit) the copy threads below
    // do the work.
    if (fd >= 0) {
      (void)cb->channel().Bridge(fd, &counter);
      return;
    }
  }
  // The lambda borrows the caller's streams and counter, so the join must come before this
  // function returns.
  std::thread back([&] { copyStream(b, a, counter); });
  copyStream(a, b, counter);
  back.join();
  // One 5-second limit covers both drains together; a socket's Drain returns at once, so the
  // channel can use nearly all of it.
  auto [dctx, cancel] = core::WithTimeout(ctx, kDrainTimeout);
  a.Drain(dctx);
  b.Drain(dctx);
  cancel();
}

// Checked before a port is narrowed to int: -1 and 65536 are refused. 0 passes, which for a local
// listener lets the system choose a port.
bool validPort(std::int64_t p) { return p >= 0 && p <= 65535; }

}  // namespace

// State shared by the manager and its tasks. Tasks hold a shared_ptr to it, which is why
// acceptLoop needs shared_from_this.
struct Manager::Impl : std::enable_shared_from_this<Manager::Impl> {
  // Every accept loop and connection runs here; the manager's end joins them.
  core::TaskGroup tasks;
  // Guards both maps and each tunnel's rate window. Listening and closing are done without it, so
  // a slow server does not hold up other rules.
  std::mutex mu;
  // A rule is here from before its listen begins. Since an ID can be stopped and started again,
  // later checks compare the pointer and not just the ID.
  std::map<std::string, std::shared_ptr<RunningTunnel>> active;
  std::map<std::string, std::string> errMemo;

  void acceptLoop(const std::shared_ptr<RunningTunnel>& t, const std::shared_ptr<Listener>& l);
  void handleConn(const std::shared_ptr<RunningTunnel>& t, std::shared_ptr<Stream> conn);
  void handleSOCKS5Conn(const std::shared_ptr<RunningTunnel>& t, const std::shared_ptr<Stream>& conn);
  void pipeToTarget(const std::shared_ptr<RunningTunnel>& t, Stream& accepted, std::shared_ptr<Stream> out);
};

Manager::Manager() : impl_(std::make_shared<Impl>()) {}
Manager::~Manager() {
  // Must come before the join: it makes blocked accepts, reads and writes return, and without that
  // the tasks would not finish.
  StopAll();
  impl_->tasks.Close();
}

// Works in three steps: claim the ID under the lock, listen without it, then lock again and
// publish the listener if the claim still stands. A second Start on the same client returns Ok
// even while the first is still listening.
core::Status Manager::Start(const std::shared_ptr<ssh::Client>& client, const core::PortForwardRule& rule) {
  if (!client) return core::Fail(kErrNoClient);
  auto t = std::make_shared<RunningTunnel>();
  {
    std::lock_guard lock(impl_->mu);
    if (auto it = impl_->active.find(rule.ID); it != impl_->active.end()) {
      if (it->second->client == client) return core::Ok();
      return core::Fail(kErrOtherClient);
    }
    t->rule = rule;
    t->client = client;
    auto [ctx, cancel] = core::WithCancel(impl_->tasks.Ctx());
    t->ctx = ctx;
    t->cancel = cancel;
    t->lastTick = Clock::now();
    impl_->active[rule.ID] = t;
    impl_->errMemo.erase(rule.ID);
  }

  // An empty address becomes loopback. Passed on as it is, it would make ListenTCP bind every
  // interface.
  const std::string bindAddr = rule.BindAddr.empty() ? "127.0.0.1" : rule.BindAddr;
  core::Result<std::unique_ptr<Listener>> l = core::Fail("");
  if (!validPort(rule.BindPort)) {
    l = core::Fail("listen tcp " + JoinHostPort(bindAddr, rule.BindPort) + ": invalid port");
  } else if (rule.Kind == "L" || rule.Kind == "D") {
    l = ListenTCP(bindAddr, static_cast<int>(rule.BindPort));
  } else if (rule.Kind == "R") {
    auto [lctx, lcancel] = core::WithTimeout(t->ctx, kRemoteListenTimeout);
    l = ListenRemote(lctx, client, bindAddr, static_cast<int>(rule.BindPort));
    // Only a timeout of this request gets the explanatory text; if the rule's own context has
    // ended, the rule was stopped and the original error stays.
    if (!l && !t->ctx.Done() && core::Is(l.error(), core::ErrDeadlineExceeded())) {
      l = core::Fail(kErrRemoteListenTimeout);
    }
    lcancel();
  } else {
    l = core::Fail("未知转发类型: " + rule.Kind);
  }

  std::unique_lock lock(impl_->mu);
  auto it = impl_->active.find(rule.ID);
  // The rule may have been stopped, or stopped and started anew, during the listen. The new
  // listener then belongs to nobody and is closed here.
  if (it == impl_->active.end() || it->second != t) {
    lock.unlock();
    if (l) (*l)->Close();
    return core::Fail(core::ErrCanceled());
  }
  if (!l) {
    impl_->active.erase(it);
    impl_->errMemo[rule.ID] = "端口 :" + std::to_string(rule.BindPort) + " 监听失败：" + l.error().Message();
    lock.unlock();
    t->cancel();
    return core::Fail(l.error());
  }
  std::shared_ptr<Listener> listener(std::move(*l));
  // Published under `mu`: a Stop that removes the entry later is sure to find the listener, and
  // one that came earlier was caught by the check above.
  t->SetListener(listener);
  lock.unlock();
  if (!impl_->tasks.Go([impl = impl_, t, listener](const core::Context&) { impl->acceptLoop(t, listener); })) {
    listener->Close();
    return core::Fail(core::ErrCanceled());
  }
  return core::Ok();
}

void Manager::Impl::acceptLoop(const std::shared_ptr<RunningTunnel>& t, const std::shared_ptr<Listener>& l) {
  core::Error failure("");
  for (;;) {
    auto c = l->Accept();
    if (!c) {
      failure = c.error();
      break;
    }
    std::shared_ptr<Stream> conn(std::move(*c));
    // Counted before the task starts; handleConn takes it back at its end, or the branch below
    // does if the task is refused.
    t->conns.fetch_add(1);
    if (!tasks.Go([self = shared_from_this(), t, conn](const core::Context&) { self->handleConn(t, conn); })) {
      t->conns.fetch_sub(1);
      conn->Close();
      break;
    }
  }
  std::unique_lock lock(mu);
  auto it = active.find(t->rule.ID);
  if (it == active.end() || it->second != t) return;  // stopped by a caller
  active.erase(it);
  // A remote listener dies with its SSH connection: report that, as
  // StopClient would.
  errMemo[t->rule.ID] = core::Is(failure, ssh::ErrClientClosed()) ? kErrConnectionLost : kErrListenerGone;
  lock.unlock();
  // Connections still open on this rule end together with its listener.
  t->stop();
}

void Manager::Impl::handleConn(const std::shared_ptr<RunningTunnel>& t, std::shared_ptr<Stream> conn) {
  {
    // Reads and writes on the stream do not watch the context, so closing the stream is what
    // unblocks them on a stop.
    auto watch = t->ctx.OnDone([conn] { conn->Close(); });
    const auto& r = t->rule;
    if (r.Kind == "D") {
      handleSOCKS5Conn(t, conn);
    } else if (r.Kind == "L") {
      // With a bad target port or a channel that does not open, nothing is piped and the client
      // just sees its connection close.
      auto [dctx, cancel] = core::WithTimeout(t->ctx, kChannelOpenTimeout);
      auto ch = validPort(r.TargetPort) ? t->client->OpenDirectTCPIP(dctx, r.TargetHost, static_cast<int>(r.TargetPort))
                                        : core::Result<std::shared_ptr<ssh::Channel>>(core::Fail("invalid port"));
      cancel();
      if (ch) pipeToTarget(t, *conn, std::make_shared<ChannelStream>(std::move(*ch)));
    } else if (r.Kind == "R") {
      auto s = validPort(r.TargetPort)
                   ? DialTCP(t->ctx, r.TargetHost, static_cast<int>(r.TargetPort), kLocalDialTimeout)
                   : core::Result<std::unique_ptr<SocketStream>>(core::Fail("invalid port"));
      if (s) pipeToTarget(t, *conn, std::shared_ptr<Stream>(std::move(*s)));
    }
  }
  conn->Close();
  t->conns.fetch_sub(1);
}

void Manager::Impl::pipeToTarget(const std::shared_ptr<RunningTunnel>& t, Stream& accepted,
                                 std::shared_ptr<Stream> out) {
  {
    // The watcher in handleConn covers only the accepted stream; the outgoing one needs its own.
    auto watch = t->ctx.OnDone([out] { out->Close(); });
    pipeBidirectional(t->ctx, accepted, *out, t->totalBytes);
  }
  out->Close();
}

void Manager::Impl::handleSOCKS5Conn(const std::shared_ptr<RunningTunnel>& t, const std::shared_ptr<Stream>& conn) {
  // The handshake needs reads with a deadline, which SocketStream has and Stream does not.
  auto* sock = dynamic_cast<SocketStream*>(conn.get());
  if (sock == nullptr) return;
  const auto deadline = Clock::now() + kSocksHandshakeTimeout;
  // ReadFull takes exactly the bytes asked for, so data a client sends right after its request
  // stays in the socket for the copy.
  const SocksIO io{
      [&](char* p, std::size_t n) { return bool(sock->ReadFull(std::span<char>(p, n), deadline)); },
      [&](const char* p, std::size_t n) { return bool(sock->Write(std::span<const char>(p, n))); }};
  auto target = ReadSOCKS5Request(io);
  if (!target) return;

  auto [dctx, cancel] = core::WithTimeout(t->ctx, kChannelOpenTimeout);
  auto ch = t->client->OpenDirectTCPIP(dctx, target->host, target->port);
  cancel();
  if (!ch) {
    ReplySOCKS5(io, false);
    return;
  }
  auto out = std::make_shared<ChannelStream>(std::move(*ch));
  {
    auto watch = t->ctx.OnDone([out] { out->Close(); });
    // The reply has to reach the client before any byte of the target. If it cannot be written,
    // the channel is closed without piping.
    if (ReplySOCKS5(io, true)) pipeBidirectional(t->ctx, *conn, *out, t->totalBytes);
  }
  out->Close();
}

void Manager::Stop(const std::string& ruleID) {
  std::shared_ptr<RunningTunnel> t;
  {
    std::lock_guard lock(impl_->mu);
    if (auto it = impl_->active.find(ruleID); it != impl_->active.end()) {
      t = it->second;
      impl_->active.erase(it);
    }
    impl_->errMemo.erase(ruleID);
  }
  if (t) t->stop();
}

void Manager::StopAll() {
  std::map<std::string, std::shared_ptr<RunningTunnel>> all;
  {
    std::lock_guard lock(impl_->mu);
    // Emptying the map first means the accept loops find no entry and record no error for a
    // deliberate stop.
    all.swap(impl_->active);
  }
  for (auto& [id, t] : all) t->stop();
}

void Manager::StopClient(const ssh::Client* client) {
  std::vector<std::shared_ptr<RunningTunnel>> stopped;
  {
    std::lock_guard lock(impl_->mu);
    for (auto it = impl_->active.begin(); it != impl_->active.end();) {
      // The pointer is only compared, not dereferenced. The error is set before the stop below,
      // and the accept loop will not overwrite it because its entry is gone.
      if (it->second->client.get() == client) {
        stopped.push_back(it->second);
        impl_->errMemo[it->first] = kErrConnectionLost;
        it = impl_->active.erase(it);
      } else {
        ++it;
      }
    }
  }
  for (auto& t : stopped) t->stop();
}

// Callers drive the rate: a window closes at the first call at least half a second after the last
// one closed. A rule that is still listening is reported as not running.
ForwardStats Manager::Stats(const std::string& ruleID) {
  std::lock_guard lock(impl_->mu);
  if (auto it = impl_->active.find(ruleID); it != impl_->active.end()) {
    RunningTunnel& t = *it->second;
    if (auto l = t.Listening()) {
      const auto now = Clock::now();
      const std::int64_t total = t.totalBytes.load();
      const double elapsed = std::chrono::duration<double>(now - t.lastTick).count();
      if (elapsed >= 0.5) {
        // With 3,000,000 bytes now, 1,000,000 at the last tick and 2 seconds between, the rate is
        // 1,000,000 bytes per second. A call 0.2 seconds later repeats that figure.
        t.bps = static_cast<std::int64_t>(static_cast<double>(total - t.lastBytes) / elapsed);
        t.lastBytes = total;
        t.lastTick = now;
      }
      return {true, t.conns.load(), total, t.bps.load(), l->Addr(), ""};
    }
  }
  ForwardStats s;
  if (auto e = impl_->errMemo.find(ruleID); e != impl_->errMemo.end()) s.lastError = e->second;
  return s;
}

}  // namespace tunnel
