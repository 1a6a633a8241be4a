// A channel's calls from any thread: they queue work for the connection's
// owner thread and wait on the channel's state for what it did.
#include "internal/ssh/connection.h"

#include <libssh/libssh.h>

#include <algorithm>
#include <mutex>
#include <utility>

#include "internal/ssh/channel_state.h"
#include "internal/ssh/waiter.h"

namespace ssh {

Channel::Channel(std::shared_ptr<Client> client, std::shared_ptr<State> st)
    : client_(std::move(client)), st_(std::move(st)) {}

Channel::~Channel() { (void)Close(); }

core::Status Channel::request(const core::Context& ctx, std::function<int(ssh_channel)> step, std::string refused) {
  std::shared_ptr<Waiter> w;
  {
    std::lock_guard lock(st_->mu);
    if (st_->localClosed) return core::Fail(ErrChannelClosed());
    if (st_->remoteClosed) return core::Fail(ErrChannelClosed());
    w = st_->requests.Push(std::move(step), std::move(refused));
  }
  if (!client_->Alive()) {
    st_->requests.Fail(ErrClientClosed());
  }
  client_->Wake();
  return w->Wait(ctx);
}

namespace {
// The terminal modes every pty-req carries (RFC 4254 section 8): echo on and
// 115200 baud both ways, each a one-byte opcode and a four-byte big-endian
// value, ended by TTY_OP_END. Fixed, so the remote terminal never depends on
// the local one the client happens to run under.
constexpr unsigned char kPtyModes[] = {
    53,  0, 0, 0,    1,     // ECHO = 1
    128, 0, 1, 0xC2, 0x00,  // TTY_OP_ISPEED = 115200
    129, 0, 1, 0xC2, 0x00,  // TTY_OP_OSPEED = 115200
    0,                      // TTY_OP_END
};
}  // namespace

core::Status Channel::RequestPty(const core::Context& ctx, const std::string& term, int cols, int rows) {
  return request(
      ctx,
      [term, cols, rows](ssh_channel ch) {
        return ssh_channel_request_pty_size_modes(ch, term.c_str(), cols, rows, kPtyModes, sizeof kPtyModes);
      },
      "ssh: pty-req failed");
}

core::Status Channel::RequestShell(const core::Context& ctx) {
  return request(
      ctx, [](ssh_channel ch) { return ssh_channel_request_shell(ch); }, "ssh: shell failed");
}

core::Status Channel::RequestExec(const core::Context& ctx, const std::string& command) {
  return request(
      ctx, [command](ssh_channel ch) { return ssh_channel_request_exec(ch, command.c_str()); }, "ssh: exec failed");
}

core::Status Channel::RequestSubsystem(const core::Context& ctx, const std::string& name) {
  return request(
      ctx, [name](ssh_channel ch) { return ssh_channel_request_subsystem(ch, name.c_str()); },
      "ssh: subsystem request failed");
}

core::Status Channel::ChangePtySize(int cols, int rows) {
  // No reply is wanted, but the request still queues behind earlier ones so
  // that requests on one channel never overlap.
  std::shared_ptr<Waiter> w;
  {
    std::lock_guard lock(st_->mu);
    if (st_->localClosed || st_->remoteClosed) return core::Fail(ErrChannelClosed());
    w = st_->requests.Push([cols, rows](ssh_channel ch) { return ssh_channel_change_pty_size(ch, cols, rows); },
                           "ssh: window-change failed");
  }
  if (!client_->Alive()) st_->requests.Fail(ErrClientClosed());
  client_->Wake();
  return w->Wait(core::Context());
}

core::Result<std::size_t> Channel::Read(std::span<char> buf, bool stderrStream, const core::Context& ctx) {
  if (buf.empty()) return 0;
  const int s = stderrStream ? 1 : 0;
  // Declared before the lock: taking the callback back waits for one that
  // is running, and that one needs the lock.
  core::DoneRegistration reg;
  std::unique_lock lock(st_->mu);
  auto ready = [&] {
    return !st_->in[s].empty() || st_->remoteEof || st_->remoteClosed || st_->localClosed || ctx.Done();
  };
  std::size_t landed = 0;
  if (!ready()) {
    lock.unlock();
    reg = ctx.OnDone([this] {
      std::lock_guard l(st_->mu);
      st_->inCv.notify_all();
    });
    lock.lock();
    // While it waits on the empty queue the buffer is lent to the loop,
    // which copies what arrives straight into it (one reader at a time).
    State::Landing& land = st_->landing[s];
    const bool lends = land.buf == nullptr && !ready();
    if (lends) land = {buf.data(), buf.size(), 0};
    st_->inWaiters++;
    st_->inCv.wait(lock, [&] { return (lends && land.got > 0) || ready(); });
    st_->inWaiters--;
    if (lends) {
      landed = land.got;
      land = {};
    }
  }
  if (st_->localClosed) return core::Fail(ErrChannelClosed());
  // Bytes that landed come before anything queued after them.
  if (landed > 0) return landed;
  if (!st_->in[s].empty()) {
    std::size_t n = st_->in[s].take(buf.data(), buf.size());
    if (st_->inFull[s] && st_->in[s].size() < kInboundCap / 2) {
      st_->inFull[s] = false;
      lock.unlock();
      client_->Wake();
    }
    return n;
  }
  if (st_->remoteEof || st_->remoteClosed) return 0;
  return core::Fail(ctx.Err());
}

core::Status Channel::Write(std::span<const char> data, const core::Context& ctx) {
  core::DoneRegistration reg;
  bool watching = false;
  std::size_t off = 0;
  while (off < data.size()) {
    {
      std::unique_lock lock(st_->mu);
      auto ready = [&] {
        return st_->outQueued() < kOutboundCap || st_->localClosed || st_->remoteClosed || ctx.Done();
      };
      if (!ready()) {
        lock.unlock();
        if (!watching) {
          watching = true;
          reg = ctx.OnDone([this] {
            std::lock_guard l(st_->mu);
            st_->outCv.notify_all();
          });
        }
        lock.lock();
        st_->outWaiters++;
        st_->outCv.wait(lock, ready);
        st_->outWaiters--;
      }
      if (st_->localClosed || st_->eofWanted) return core::Fail(ErrChannelClosed());
      if (st_->remoteClosed) return core::Fail(client_->Alive() ? ErrChannelClosed() : ErrClientClosed());
      if (ctx.Done()) return core::Fail(ctx.Err());
      std::size_t n = std::min(data.size() - off, kOutboundCap - st_->outQueued());
      st_->out.append(data.data() + off, n);
      off += n;
    }
    client_->Wake();
  }
  return core::Ok();
}

core::Status Channel::Queue(std::initializer_list<std::string_view> parts) {
  {
    std::lock_guard lock(st_->mu);
    if (st_->localClosed || st_->eofWanted) return core::Fail(ErrChannelClosed());
    if (st_->remoteClosed) return core::Fail(client_->Alive() ? ErrChannelClosed() : ErrClientClosed());
    for (std::string_view p : parts) st_->out.append(p.data(), p.size());
  }
  client_->Wake();
  return core::Ok();
}

bool Channel::Receive(std::function<void(std::string_view)> receive) {
  // Installed on the owner thread, so that nothing arriving meanwhile can
  // pass the bytes already buffered.
  auto install = [st = st_, receive = std::move(receive)](ssh_session s) mutable {
    std::string queued;
    bool ended;
    {
      std::lock_guard lock(st->mu);
      while (!st->in[0].empty()) {
        std::string_view f = st->in[0].front();
        queued.append(f);
        st->in[0].drop(f.size());
      }
      st->inFull[0] = false;
      ended = s == nullptr || st->remoteEof || st->remoteClosed || st->localClosed;
    }
    st->receiver = std::move(receive);
    st->receiverEnded = false;
    if (!queued.empty()) st->receiver(queued);
    if (ended) st->EndReceiver();
  };
  if (client_->OnOwnerThread()) {
    if (!client_->Alive()) return false;
    install(client_->session_);
    return true;
  }
  return client_->Post(std::move(install));
}

core::Status Channel::SendEof() {
  {
    std::lock_guard lock(st_->mu);
    if (st_->localClosed) return core::Fail(ErrChannelClosed());
    st_->eofWanted = true;
  }
  client_->Wake();
  return core::Ok();
}

core::Status Channel::Close() {
  {
    std::lock_guard lock(st_->mu);
    if (st_->localClosed) return core::Ok();
    st_->localClosed = true;
  }
  st_->inCv.notify_all();
  st_->outCv.notify_all();
  client_->Wake();
  return core::Ok();
}

void Channel::MergeStderr() {
  std::lock_guard lock(st_->mu);
  st_->mergeStderr = true;
}

bool Channel::RemoteClosed() const {
  std::lock_guard lock(st_->mu);
  return st_->remoteClosed;
}

bool Channel::RemoteEof() const {
  std::lock_guard lock(st_->mu);
  return st_->remoteEof || st_->remoteClosed;
}

bool Channel::WaitRemoteClosed(const core::Context& ctx) const {
  auto reg = ctx.OnDone([this] {
    std::lock_guard lock(st_->mu);
    st_->outCv.notify_all();
  });
  std::unique_lock lock(st_->mu);
  st_->outWaiters++;
  st_->outCv.wait(lock, [&] { return st_->remoteClosed || st_->localClosed || ctx.Done(); });
  st_->outWaiters--;
  return st_->remoteClosed;
}

std::optional<int> Channel::ExitStatus() const {
  std::lock_guard lock(st_->mu);
  return st_->exitStatus;
}

std::optional<std::string> Channel::ExitSignal() const {
  std::lock_guard lock(st_->mu);
  return st_->exitSignal;
}

core::Status Channel::Signal(const std::string& name) {
  // No reply is wanted; the call returns once the request has been sent, so
  // that closing the channel or the connection right after cannot drop it.
  std::shared_ptr<Waiter> w;
  {
    std::lock_guard lock(st_->mu);
    if (st_->localClosed || st_->remoteClosed) return core::Fail(ErrChannelClosed());
    w = st_->requests.Push([name](ssh_channel ch) { return ssh_channel_request_send_signal(ch, name.c_str()); },
                           "ssh: signal failed");
  }
  if (!client_->Alive()) st_->requests.Fail(ErrClientClosed());
  client_->Wake();
  return w->Wait(core::Context());
}

}  // namespace ssh
