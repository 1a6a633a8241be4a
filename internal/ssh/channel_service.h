// The connection's owner thread services each open channel once a turn:
// requests out and their replies in, queued output out as the peer's window
// allows, input into the channel's buffers (or to its receiver), the peer's
// EOF and close, and waking the threads that wait for any of it.
#pragma once

#include <libssh/libssh.h>

#include <atomic>
#include <chrono>
#include <span>

#include "internal/ssh/channel_state.h"

namespace ssh {

// Installs the channel's callbacks: they remember the signal that ended the
// remote command (the library keeps only an exit status), take its data in
// where the library hands it over, and note every packet taken in for the
// channel: libssh reads the socket inside any call, so the poll alone would
// miss it.
void WatchChannel(Channel::State& st);

// Moves data between one channel and its buffers; returns false when the
// channel is finished (closed on this side, and then freed) and can be
// dropped from the loop. `scratch` holds 2 * kReadChunk bytes; `openCount`
// is the connection's count of open channels; `now` is when the turn began.
bool ServiceChannel(Channel::State& st, ssh_session s, std::span<char> scratch, std::atomic<int>& openCount,
                    std::chrono::steady_clock::time_point now, bool& progress);

// Lets the spare chunks of the channel's queues go, all but one each, once
// the turns have moved nothing through it for kSpareHold (`moved`: this
// turn did). The loop wakes for that moment (`quietSince`).
void ReleaseRestingSpares(Channel::State& st, std::chrono::steady_clock::time_point now, bool moved);

// True when the loop has something to do for the channel without new input
// from the socket: queued output the window lets out, an EOF or a close to
// send, requests. libssh polls every descriptor of the event (the wake-up
// descriptor among them) inside reads and writes, so a wake-up can be used
// up there; the loop looks at this before it sleeps.
bool NeedsService(Channel::State& st);

// The connection has ended: the channel's callbacks are taken back (and, on
// Close, the channel closed and freed), its requests fail, its receiver is
// told, and every thread waiting on it is woken to find it closed.
void EndChannel(Channel::State& st, bool byClose, std::atomic<int>& openCount);

}  // namespace ssh
