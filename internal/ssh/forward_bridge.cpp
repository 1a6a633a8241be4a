/*
 * Carries bytes between a stream socket and a channel's buffers without blocking a thread. The
 * owner calls PumpBridge repeatedly; each call reads the socket into st.out, sends st.in[0] to the
 * socket, then registers the poll events the next step needs. Channel state is touched only under
 * st.mu, while the bridge's own fields are used without a lock and so belong to the calling
 * thread. A bridge ends through freeBridge, or through EndBridges when the whole connection goes.
 */
#include "internal/ssh/forward_bridge.h"

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <mutex>
#include <utility>

namespace ssh {

namespace {

int bridgeCallback(socket_t /*fd*/, int /*revents*/, void* /*userdata*/) { return 0; }

// The descriptor is removed and added again on a change, so b.events must mirror what is
// registered. Call it with 0 before closing the descriptor, or the event would keep polling a
// closed or reused number.
void setBridgeEvents(ssh_event ev, ForwardBridge& b, short want) {
  if (want == b.events) return;
  if (b.events != 0) ssh_event_remove_fd(ev, b.fd);
  if (want != 0) ssh_event_add_fd(ev, b.fd, want, bridgeCallback, nullptr);
  b.events = want;
}

void freeBridge(ssh_event ev, ForwardBridge& b, std::optional<core::Error> why = std::nullopt) {
  setBridgeEvents(ev, b, 0);
  if (b.fd >= 0) {
    close(b.fd);
    b.fd = -1;
  }
  {
    std::lock_guard lock(b.st->mu);
    b.st->localClosed = true;  // the loop closes the channel
  }
  if (b.done) b.done->Finish(std::move(why));
}

constexpr auto kBridgeDrain = std::chrono::seconds(5);

void bridgeBroken(ForwardBridge& b, Channel::State& st) {
  b.fdEof = true;
  st.eofWanted = true;  // under st.mu
  // Set once, so a second failure can't extend the time limit.
  if (!b.giveUpAt) b.giveUpAt = std::chrono::steady_clock::now() + kBridgeDrain;
}

}  // namespace

bool PumpBridge(ssh_event ev, ForwardBridge& b, bool& progress) {
  Channel::State& st = *b.st;
  char buf[kReadChunk];
  bool remoteDone, drained, localClosed;
  {
    std::lock_guard lock(st.mu);
    localClosed = st.localClosed;
  }
  if (localClosed) {
    freeBridge(ev, b);
    return false;
  }
  // Socket to channel.
  while (!b.fdEof) {
    std::size_t room;
    {
      std::lock_guard lock(st.mu);
      // Reading stops at kOutboundCap, which leaves further data in the socket and so slows its
      // sender down.
      room = st.outQueued() < kOutboundCap ? kOutboundCap - st.outQueued() : 0;
    }
    if (room == 0) break;
    ssize_t n = read(b.fd, buf, std::min(room, sizeof buf));
    if (n > 0) {
      std::lock_guard lock(st.mu);
      st.out.append(buf, static_cast<std::size_t>(n));
      if (b.moved != nullptr) b.moved->fetch_add(n, std::memory_order_relaxed);
      progress = true;
      continue;
    }
    if (n == 0) {
      // A clean end closes this direction only; data from the channel still flows to the socket.
      b.fdEof = true;
      std::lock_guard lock(st.mu);
      st.eofWanted = true;
    } else if (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) {
      std::lock_guard lock(st.mu);
      bridgeBroken(b, st);
    }
    break;
  }
  // Channel to socket.
  bool pending;
  {
    std::lock_guard lock(st.mu);
    while (!st.in[0].empty()) {
      std::string_view f = st.in[0].front();
      if (b.giveUpAt) {
        st.in[0].clear();  // nobody reads it any more
        break;
      }
      // MSG_NOSIGNAL turns a write to a closed peer into an error instead of a SIGPIPE that would
      // end the process.
      ssize_t n = send(b.fd, f.data(), f.size(), MSG_NOSIGNAL);
      if (n > 0) {
        st.in[0].drop(static_cast<std::size_t>(n));
        if (b.moved != nullptr) b.moved->fetch_add(n, std::memory_order_relaxed);
        continue;
      }
      if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) {
        st.in[0].clear();  // the socket's side is gone
        bridgeBroken(b, st);
      }
      break;
    }
    // The socket has a single stream, so the second inbound queue is discarded.
    st.in[1].clear();
    pending = !st.in[0].empty();
    remoteDone = st.remoteEof;
    drained = st.in[0].empty();
    // Lifted only below half the cap, so the flag doesn't flip with every few bytes.
    if (st.inFull[0] && st.in[0].size() < kInboundCap / 2) st.inFull[0] = false;
  }
  // The half-close waits until in[0] is empty, or the last bytes could no longer be sent.
  if (remoteDone && drained && !b.shutWr) {
    shutdown(b.fd, SHUT_WR);
    b.shutWr = true;
  }
  bool remoteClosed;
  {
    std::lock_guard lock(st.mu);
    remoteClosed = st.remoteClosed;
  }
  if ((remoteClosed && drained) || (b.fdEof && remoteClosed) ||
      (b.giveUpAt && std::chrono::steady_clock::now() >= *b.giveUpAt)) {
    freeBridge(ev, b);
    return false;
  }
  short want = 0;
  bool roomOut;
  {
    std::lock_guard lock(st.mu);
    roomOut = st.outQueued() < kOutboundCap;
  }
  if (!b.fdEof && roomOut) want |= POLLIN;
  // POLLOUT is asked for only with data waiting, since a writable socket would otherwise wake the
  // loop constantly. A broken bridge ends up with no events, so its time limit takes effect only
  // when PumpBridge is called again.
  if (pending) want |= POLLOUT;
  setBridgeEvents(ev, b, want);
  return true;
}

void EndBridges(ssh_event ev, std::vector<ForwardBridge>& bridges) {
  // All descriptors leave the event before the first one is closed.
  for (auto& b : bridges) setBridgeEvents(ev, b, 0);
  for (auto& b : bridges) {
    if (b.fd >= 0) close(b.fd);
    if (b.done) b.done->Finish(ErrClientClosed());
  }
  bridges.clear();
}

}  // namespace ssh
