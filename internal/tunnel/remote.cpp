#include "internal/tunnel/remote.h"

#include <libssh/libssh.h>

#include <algorithm>
#include <chrono>
#include <utility>
#include <condition_variable>
#include <deque>
#include <map>
#include <mutex>
#include <optional>
#include <vector>

#include "internal/ssh/connection.h"

namespace tunnel {

namespace {

const core::Error& errListenerClosed() {
  static const core::Error e("use of closed network connection");
  return e;
}

std::string sessionError(ssh_session s, const std::string& fallback) {
  const char* e = s ? ssh_get_error(s) : nullptr;
  if (e != nullptr && *e != '\0') return std::string("ssh: ") + e;
  return fallback;
}

struct ListenerState {
  std::mutex mu;
  std::condition_variable cv;
  std::deque<std::shared_ptr<ssh::Channel>> pending;
  bool closed = false;
  bool dead = false;  // the connection ended
};

struct ListenWaiter {
  std::mutex mu;
  std::condition_variable cv;
  bool done = false;
  bool abandoned = false;
  std::optional<core::Error> err;
  int bound = 0;
  std::shared_ptr<ListenerState> listener;
};

// A global request in flight; libssh handles one at a time per session.
struct GlobalOp {
  bool cancel = false;
  std::string addr;
  int port = 0;
  std::shared_ptr<ListenWaiter> waiter;  // listen only
};

struct Dispatcher {
  std::mutex mu;
  std::deque<GlobalOp> ops;
  std::map<int, std::shared_ptr<ListenerState>> listeners;  // by bound port
  bool finished = false;
  // Owner thread only. While ops are queued, keep-alives are held back; the
  // head op is sent once the slot is free and the last keep-alive has had
  // time to be answered, and it is in flight until its reply is taken.
  bool holding = false;
  bool opInFlight = false;
  bool firstCall = false;
  bool staleTaken = false;  // the head op already took one stale reply back
  int keepAlivesSeen = -1;
  std::chrono::steady_clock::time_point lastKeepAlive{};
};

// How long a keep-alive's reply is given to arrive before a request of ours
// may take the slot.
constexpr auto kKeepAliveSettle = std::chrono::milliseconds(500);

std::mutex registryMu;
std::map<const ssh::Client*, std::shared_ptr<Dispatcher>> registry;

void unregister(const ssh::Client* key, const std::shared_ptr<Dispatcher>& d) {
  std::lock_guard lock(registryMu);
  auto it = registry.find(key);
  if (it != registry.end() && it->second == d) registry.erase(it);
}

void endAll(Dispatcher& d) {
  std::deque<GlobalOp> ops;
  std::map<int, std::shared_ptr<ListenerState>> listeners;
  {
    std::lock_guard lock(d.mu);
    d.finished = true;
    ops.swap(d.ops);
    listeners.swap(d.listeners);
  }
  for (auto& op : ops) {
    if (!op.waiter) continue;
    {
      std::lock_guard lock(op.waiter->mu);
      op.waiter->done = true;
      op.waiter->err = ssh::ErrClientClosed();
    }
    op.waiter->cv.notify_all();
  }
  for (auto& [port, l] : listeners) {
    {
      std::lock_guard lock(l->mu);
      l->dead = true;
    }
    l->cv.notify_all();
  }
}

// The owner-thread step of one connection's dispatcher.
bool dispatch(const std::shared_ptr<Dispatcher>& d, ssh::Client* key, ssh_session s) {
  if (s == nullptr) {
    if (d->holding) key->HoldGlobalRequests(false);
    endAll(*d);
    unregister(key, d);
    return true;
  }
  // The global request at the head of the queue.
  std::optional<GlobalOp> op;
  {
    std::lock_guard lock(d->mu);
    if (!d->ops.empty()) op = d->ops.front();
  }
  // libssh has one slot for global requests, shared with keep-alives: a
  // request sent while a keep-alive's reply is outstanding would get that
  // reply instead of its own.
  if (op && !d->opInFlight) {
    const auto now = std::chrono::steady_clock::now();
    if (!d->holding) {
      key->HoldGlobalRequests(true);
      d->holding = true;
    }
    const int sent = key->KeepAlivesSent();
    if (sent != d->keepAlivesSeen) {
      d->keepAlivesSeen = sent;
      d->lastKeepAlive = now;
    }
    if (key->GlobalRequestSlotFree() && (sent == 0 || now - d->lastKeepAlive >= kKeepAliveSettle)) {
      d->opInFlight = true;
      d->firstCall = true;
      d->staleTaken = false;
    } else {
      op.reset();
    }
  }
  if (op) {
    int bound = 0;
    int rc = op->cancel ? ssh_channel_cancel_forward(s, op->addr.c_str(), op->port)
                        : ssh_channel_listen_forward(s, op->addr.c_str(), op->port, &bound);
    const bool first = std::exchange(d->firstCall, false);
    // A keep-alive's late reply may have been waiting in the slot, and then
    // this call only took it back and our request goes out on the next turn.
    // Servers answer keep-alives with a failure, so only a failure can be that
    // reply (or a success without the port the server picked); a success is
    // our own request's, answered within this first call. Asking again after
    // a failure that was our own gets the same answer; asking again after a
    // success would have the server refuse its own listener.
    const bool maybeStale = rc == SSH_ERROR || (rc == SSH_OK && !op->cancel && op->port == 0 && bound == 0);
    if (first && maybeStale && d->keepAlivesSeen > 0 && !d->staleTaken) {
      d->firstCall = true;
      d->staleTaken = true;
      rc = SSH_AGAIN;
    }
    if (rc != SSH_AGAIN) {
      d->opInFlight = false;
      std::lock_guard lock(d->mu);
      d->ops.pop_front();
      if (d->ops.empty()) {
        key->HoldGlobalRequests(false);
        d->holding = false;
      }
    }
    if (rc != SSH_AGAIN && !op->cancel) {
      auto& w = *op->waiter;
      if (rc == SSH_OK) {
        if (op->port != 0 || bound == 0) bound = op->port;
        auto l = std::make_shared<ListenerState>();
        bool abandoned;
        {
          std::lock_guard lock(w.mu);
          abandoned = w.abandoned;
          w.done = true;
          w.bound = bound;
          w.listener = l;
        }
        std::lock_guard lock(d->mu);
        if (abandoned) {
          d->ops.push_back({true, op->addr, bound, nullptr});
        } else {
          d->listeners[bound] = l;
        }
      } else {
        std::lock_guard lock(w.mu);
        w.done = true;
        w.err = core::Error(sessionError(s, "ssh: tcpip-forward request denied by peer"));
      }
      w.cv.notify_all();
    }
  }
  // Connections the server forwards to us.
  for (;;) {
    int dport = 0, oport = 0;
    char* originator = nullptr;
    ssh_channel ch = ssh_channel_open_forward_port(s, 0, &dport, &originator, &oport);
    if (originator != nullptr) ssh_string_free_char(originator);
    if (ch == nullptr) break;
    std::shared_ptr<ListenerState> l;
    {
      std::lock_guard lock(d->mu);
      if (auto it = d->listeners.find(dport); it != d->listeners.end()) l = it->second;
    }
    bool taken = false;
    if (l) {
      std::lock_guard lock(l->mu);
      if (!l->closed) {
        // Read, written and closed by the connection's own channel machinery.
        if (auto c = key->AdoptChannel(ch)) {
          l->pending.push_back(std::move(c));
          taken = true;
        }
      }
    }
    if (!taken) {
      ssh_channel_close(ch);
      ssh_channel_free(ch);
      continue;
    }
    l->cv.notify_all();
  }

  {
    std::lock_guard lock(d->mu);
    if (!d->ops.empty() || !d->listeners.empty()) return false;
    d->finished = true;
  }
  unregister(key, d);
  return true;
}

class RemoteListener : public Listener {
 public:
  RemoteListener(std::shared_ptr<Dispatcher> d, std::shared_ptr<ListenerState> l, std::shared_ptr<ssh::Client> client,
                 std::string bindAddr, int bound)
      : d_(std::move(d)), l_(std::move(l)), client_(std::move(client)), bindAddr_(std::move(bindAddr)), bound_(bound) {}
  ~RemoteListener() override { Close(); }

  core::Result<std::unique_ptr<Stream>> Accept() override {
    std::unique_lock lock(l_->mu);
    l_->cv.wait(lock, [&] { return !l_->pending.empty() || l_->closed || l_->dead; });
    if (l_->closed) return core::Fail(errListenerClosed());
    if (l_->dead) return core::Fail(ssh::ErrClientClosed());
    auto c = std::move(l_->pending.front());
    l_->pending.pop_front();
    return std::make_unique<ChannelStream>(std::move(c));
  }

  void Close() override {
    std::deque<std::shared_ptr<ssh::Channel>> unaccepted;
    {
      std::lock_guard lock(l_->mu);
      if (l_->closed) return;
      l_->closed = true;
      unaccepted.swap(l_->pending);
    }
    l_->cv.notify_all();
    for (auto& c : unaccepted) (void)c->Close();
    {
      std::lock_guard lock(d_->mu);
      auto it = d_->listeners.find(bound_);
      if (it != d_->listeners.end() && it->second == l_) d_->listeners.erase(it);
      if (!d_->finished) d_->ops.push_back({true, bindAddr_, bound_, nullptr});
    }
    client_->Wake();
  }

  std::string Addr() const override { return JoinHostPort(bindAddr_, bound_); }

 private:
  std::shared_ptr<Dispatcher> d_;
  std::shared_ptr<ListenerState> l_;
  std::shared_ptr<ssh::Client> client_;
  std::string bindAddr_;
  int bound_;
};

}  // namespace

core::Result<std::unique_ptr<Listener>> ListenRemote(const core::Context& ctx,
                                                     const std::shared_ptr<ssh::Client>& client,
                                                     const std::string& bindAddr, int port) {
  if (auto st = ctx.Check(); !st) return core::Fail(st.error());
  auto waiter = std::make_shared<ListenWaiter>();
  std::shared_ptr<Dispatcher> d;
  bool start = false;
  {
    std::lock_guard lock(registryMu);
    auto it = registry.find(client.get());
    if (it != registry.end()) {
      std::lock_guard lock2(it->second->mu);
      if (!it->second->finished) {
        d = it->second;
        d->ops.push_back({false, bindAddr, port, waiter});
      }
    }
    if (!d) {
      d = std::make_shared<Dispatcher>();
      d->ops.push_back({false, bindAddr, port, waiter});
      registry[client.get()] = d;
      start = true;
    }
  }
  if (start) {
    ssh::Client* key = client.get();
    if (!client->Drive([d, key](ssh_session s) { return dispatch(d, key, s); })) {
      unregister(key, d);
      return core::Fail(ssh::ErrClientClosed());
    }
  } else {
    client->Wake();
  }

  auto reg = ctx.OnDone([waiter] {
    std::lock_guard lock(waiter->mu);
    waiter->cv.notify_all();
  });
  std::unique_lock lock(waiter->mu);
  waiter->cv.wait(lock, [&] { return waiter->done || ctx.Done(); });
  if (!waiter->done) {
    waiter->abandoned = true;  // a late success is cancelled by the owner thread
    return core::Fail(ctx.Err());
  }
  if (waiter->err) return core::Fail(*waiter->err);
  return std::unique_ptr<Listener>(
      std::make_unique<RemoteListener>(d, waiter->listener, client, bindAddr, waiter->bound));
}

}  // namespace tunnel
