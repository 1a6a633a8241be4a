// Forwarded connections and the next hop of a jump chain: a channel bridged
// to a stream socket, pumped by the connection's owner thread with no thread
// of its own.
#pragma once

#include <libssh/libssh.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

#include "internal/ssh/channel_state.h"
#include "internal/ssh/waiter.h"

namespace ssh {

// A channel bridged to a stream socket: one end of a socket pair (the next
// hop's transport) or a forwarded connection. Bytes move between the socket
// and the channel's buffers; the channel itself is serviced like any other.
struct ForwardBridge {
  std::shared_ptr<Channel::State> st;
  int fd = -1;
  short events = 0;     // registered with the event loop
  bool fdEof = false;   // the socket's side stopped sending (or failed)
  bool shutWr = false;  // the channel's EOF was passed on
  // The socket failed: what it had sent may still leave, for a few seconds.
  std::optional<std::chrono::steady_clock::time_point> giveUpAt;
  std::atomic<std::int64_t>* moved = nullptr;  // bytes carried, both ways
  std::shared_ptr<Waiter> done;                // finished when the bridge ends
};

// Moves bytes between the socket and the channel's buffers and passes the
// end of either side on to the other as a half-close; false when the bridge
// is finished (both sides ended, the socket failed and its last bytes had
// their few seconds, or the channel was closed): the socket is closed then,
// the channel marked for the loop to close, and `done` finished.
bool PumpBridge(ssh_event ev, ForwardBridge& b, bool& progress);

// The connection has ended: every bridge's socket is taken off the event
// and closed, and its waiter fails with ErrClientClosed.
void EndBridges(ssh_event ev, std::vector<ForwardBridge>& bridges);

}  // namespace ssh
