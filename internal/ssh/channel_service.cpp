#include "internal/ssh/channel_service.h"

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <deque>
#include <utility>

#include "internal/ssh/session_checks.h"

namespace ssh {

namespace {

void onExitSignal(ssh_session, ssh_channel, const char* signal, int /*core*/, const char* /*errmsg*/,
                  const char* /*lang*/, void* userdata) {
  static_cast<Channel::State*>(userdata)->exitSignalSeen = signal != nullptr && *signal != '\0' ? signal : "?";
}

// The data callback queues a stream's bytes where the library hands them
// over, as far as the queue has room, or hands standard output to its
// receiver: one copy, and no read call per packet. What it leaves (the
// queue is full, the loop or the library holds bytes of the stream that
// came before) stays in the library's buffer for the loop's reads, which
// keep the order. A waiting reader is woken here once a batch is ready
// for it (see BatchReady), so that it takes that batch while the loop
// takes in the next; smaller amounts are announced after the turn (see
// announceInput).
int onData(ssh_session, ssh_channel, void* data, std::uint32_t len, int isStderr, void* userdata) {
  auto& st = *static_cast<Channel::State*>(userdata);
  st.activity = true;
  if (len == 0) return 0;
  st.lastPacket = len >= kFullPacket ? Channel::State::Packet::full : Channel::State::Packet::shorter;
  const int stream = isStderr == 0 ? 0 : 1;
  if (st.inHeld || st.libHolds[stream]) {
    st.libHolds[stream] = true;
    return 0;
  }
  if (stream == 0 && st.receiver) {
    // Handed over where it arrives: no buffering, no reader to wake. The
    // receiver only queues work (it never calls the library).
    st.receiver(std::string_view(static_cast<const char*>(data), len));
    return static_cast<int>(len);
  }
  std::size_t took;
  bool wake;
  {
    std::lock_guard lock(st.mu);
    const int into = st.mergeStderr || isStderr == 0 ? 0 : 1;
    ChunkQueue& q = st.in[into];
    // What a waiting reader's buffer takes does not count against the queue.
    const auto& l = st.landing[into];
    const std::size_t lent = l.buf != nullptr && q.empty() ? l.cap - l.got : 0;
    took = std::min<std::size_t>(len, lent + (q.size() < kInboundCap ? kInboundCap - q.size() : 0));
    const bool ready = st.BatchReady();
    st.Deliver(into, static_cast<const char*>(data), took);
    if (q.size() >= kInboundCap) st.inFull[into] = true;
    wake = st.inWaiters > 0 && !ready && st.BatchReady();
  }
  if (wake) {
    st.inUnannounced = 0;
    st.inCv.notify_all();
  } else {
    st.inUnannounced += took;
  }
  if (took < len) st.libHolds[stream] = true;
  return static_cast<int>(took);
}
void onEofOrClose(ssh_session, ssh_channel, void* userdata) { static_cast<Channel::State*>(userdata)->activity = true; }
int onWindow(ssh_session, ssh_channel, std::uint32_t, void* userdata) {
  static_cast<Channel::State*>(userdata)->activity = true;
  return 0;
}

}  // namespace

void WatchChannel(Channel::State& st) {
  st.callbacks = {};
  st.callbacks.userdata = &st;
  st.callbacks.channel_exit_signal_function = onExitSignal;
  st.callbacks.channel_data_function = onData;
  st.callbacks.channel_eof_function = onEofOrClose;
  st.callbacks.channel_close_function = onEofOrClose;
  st.callbacks.channel_write_wontblock_function = onWindow;
  ssh_callbacks_init(&st.callbacks);
  ssh_add_channel_callbacks(st.ch, &st.callbacks);
}

namespace {

// A channel closed on this side: its requests fail, its receiver ends and
// the library's channel is closed and freed.
void closeLocally(Channel::State& st, std::atomic<int>& openCount) {
  st.requests.Fail(ErrChannelClosed());
  st.EndReceiver();
  ssh_channel ch = st.ch;
  if (ch == nullptr) return;
  ssh_channel_close(ch);
  // The library keeps a freed channel until the peer's close arrives and
  // would then call callbacks that live in this state: take them back.
  ssh_remove_channel_callbacks(ch, &st.callbacks);
  ssh_channel_free(ch);
  st.ch = nullptr;
  openCount.fetch_sub(1);
}

enum class Sent { all, some, failed };

// Writes a piece taken from the output queue as far as the peer's window
// allows, moving its head past what left.
Sent sendPiece(ssh_channel ch, ChunkQueue::Piece& p, bool& progress) {
  while (p.head < p.chunk.size()) {
    const std::string_view f = p.bytes();
    const std::size_t n = std::min<std::size_t>(f.size(), ssh_channel_window_size(ch));
    if (n == 0) return Sent::some;
    const int w = ssh_channel_write(ch, f.data(), static_cast<std::uint32_t>(n));
    if (w < 0) return Sent::failed;
    if (w == 0) return Sent::some;
    progress = true;
    p.head += static_cast<std::size_t>(w);
    if (static_cast<std::size_t>(w) < n) return Sent::some;
  }
  return Sent::all;
}

// Sends queued output as far as the peer's window allows, then the EOF once
// everything before it has left. The library is never called under the
// channel's lock: each chunk is taken out of the queue, written, and what
// did not leave is put back in front of what writers appended meanwhile.
// Returns whether writers waiting for room are to be woken.
bool writeOutput(Channel::State& st, bool& progress) {
  bool wake = false;
  for (;;) {
    ChunkQueue::Piece p;
    {
      std::lock_guard lock(st.mu);
      if (st.out.empty() || st.remoteClosed) break;
      p = st.out.takeFront();
      st.outSending = p.bytes().size();
    }
    const Sent sent = sendPiece(st.ch, p, progress);
    {
      std::lock_guard lock(st.mu);
      st.outSending = 0;
      if (sent == Sent::failed) {
        st.out.clear();
        wake = true;
      } else {
        st.out.putFront(std::move(p));
      }
    }
    if (sent != Sent::all) break;
  }
  bool sendEof = false;
  {
    std::lock_guard lock(st.mu);
    // Writers wait only for room; they may have filled the queue while a
    // piece was out, so whoever waits now is woken when there is room.
    if (st.outWaiters > 0 && st.outQueued() < kOutboundCap) wake = true;
    if (st.out.empty() && st.eofWanted && !st.eofSent) {
      st.eofSent = true;
      sendEof = true;
    }
  }
  // Writers refuse to queue once the EOF is wanted: nothing can pass it.
  if (sendEof) ssh_channel_send_eof(st.ch);
  return wake;
}

// Wakes the readers for what the data callback queued. That is no work
// for the loop itself: a reader that makes room wakes it. In the middle of
// a burst (see Channel::State::burstAt) a reader whose buffer has less
// than a batch is left waiting for more; the loop comes back to it
// kBurstHold after the burst's latest packet at the latest.
void announceInput(Channel::State& st) {
  if (st.inUnannounced == 0) return;
  bool wake;
  {
    std::lock_guard lock(st.mu);
    if (st.burstAt && st.inWaiters > 0 && !st.BatchReady()) return;
    wake = st.inWaiters > 0;
  }
  st.inUnannounced = 0;
  if (wake) st.inCv.notify_all();
}
// Reads out what the library holds for a channel's streams (see libHolds),
// until a buffer is full or the library holds nothing more. The socket is
// not read here (the loop takes it in, see takeInSocket): most bytes reach
// the queues and the receiver through the data callback as packets come
// in, and only what it left is read. What the callback queued is announced
// to the readers once per turn, or every kReadChunk bytes: a bulk stream
// costs a wake-up per batch, not per packet.
// What libssh holds is always read out whole (only a full queue stops
// that): each read opens libssh's window again, however little it took,
// so stopping halfway would let its buffer grow without bound. A read
// that finds a stream's buffer empty (a new channel's first) polls the
// socket, and the packets that takes in can leave bytes for the other
// stream: both are read again while either delivered bytes.
void readInput(Channel::State& st, std::span<char> scratch, bool& progress) {
  ssh_channel ch = st.ch;
  char* const buf = scratch.data();
  for (bool more = true; more && (st.libHolds[0] || st.libHolds[1]);) {
    more = false;
    for (int stream = 1; stream >= 0; --stream) {
      if (!st.libHolds[stream]) continue;
      // Whether standard output is handed over is looked at each time: a
      // receiver may end (or be installed) while this turn runs.
      auto handOver = [&] { return stream == 0 && st.receiver != nullptr; };
      const int into = st.mergeStderr ? 0 : stream;
      // Queues or hands over what `buf` holds; false when the queue is full.
      std::size_t fill = 0;
      auto deliver = [&] {
        if (fill == 0) return true;
        const std::size_t n = std::exchange(fill, 0);
        more = true;
        progress = true;
        if (handOver()) {
          st.receiver(std::string_view(buf, n));
          return true;
        }
        bool wake, full;
        {
          std::lock_guard lock(st.mu);
          st.Deliver(into, buf, n);
          wake = st.inWaiters > 0;
          full = st.in[into].size() >= kInboundCap;
          if (full) st.inFull[into] = true;
        }
        // At once, outside the lock: the reader copies this batch while
        // the next one is read.
        if (wake) st.inCv.notify_all();
        return !full;
      };
      if (!handOver()) {
        std::lock_guard lock(st.mu);
        if (st.in[into].size() >= kInboundCap) {
          st.inFull[into] = true;
          continue;
        }
      }
      for (;;) {
        st.inHeld = fill > 0;
        const int n = ssh_channel_read_nonblocking(ch, buf + fill, kReadChunk, stream);
        st.inHeld = false;
        if (st.inUnannounced >= kReadChunk) announceInput(st);
        if (n < 0) {
          // The end of the stream, or a failed session: nothing to read.
          st.libHolds[stream] = false;
          break;
        }
        fill += static_cast<std::size_t>(n);
        // A read takes what the buffer holds, up to what was asked: a
        // shorter one emptied it.
        if (static_cast<std::size_t>(n) < kReadChunk) {
          st.libHolds[stream] = false;
          break;
        }
        if (!deliver()) break;
      }
      deliver();
    }
  }
  announceInput(st);
}

// Who is to be woken at the end of a channel's turn.
struct Wakes {
  bool in = false;
  bool out = false;
};

// Takes note of the peer's EOF and close (with the exit status and signal).
// A close counts once the data the library still holds has been read.
// Returns whether the library has seen the close.
bool noteRemoteEnd(Channel::State& st, Wakes& wakes) {
  ssh_channel ch = st.ch;
  const bool eof = ssh_channel_is_eof(ch) != 0;
  const bool closed = ssh_channel_is_closed(ch) != 0;
  bool known;
  {
    std::lock_guard lock(st.mu);
    known = st.remoteClosed;
  }
  // The remote-close flag is written on this thread only: it cannot change
  // between the look above and the update below.
  const bool ends = closed && !known && ssh_channel_poll(ch, 0) <= 0 && ssh_channel_poll(ch, 1) <= 0;
  int status = -1;
  uint32_t code = 0;
  if (ends && ssh_channel_get_exit_state(ch, &code, nullptr, nullptr) == SSH_OK) status = static_cast<int>(code);
  std::lock_guard lock(st.mu);
  if (eof && !st.remoteEof) {
    st.remoteEof = true;
    wakes.in = true;
  }
  if (ends) {
    st.remoteClosed = true;
    st.remoteEof = true;
    if (status >= 0) st.exitStatus = status;
    if (!st.exitSignalSeen.empty()) st.exitSignal = st.exitSignalSeen;
    wakes.in = wakes.out = true;
  }
  return closed;
}

// After the peer's end: the receiver is told, and the requests that can no
// longer be answered fail.
void finishRemoteEnd(Channel::State& st, ssh_session s, bool closedByLibrary) {
  bool ended, closed;
  {
    std::lock_guard lock(st.mu);
    ended = st.remoteEof || st.remoteClosed;
    closed = st.remoteClosed;
  }
  if (st.receiver && ended) st.EndReceiver();
  if (closed && closedByLibrary) {
    // The reads can take in the reply to a pending request together with
    // the close that follows it (a short command answers, prints and ends
    // in one burst): those replies are delivered first.
    st.requests.Run(st.ch, s);
    st.requests.Fail(ErrChannelClosed());
  }
}

// Wakes the readers and writers that wait for what changed.
void wakeWaiters(Channel::State& st, Wakes wakes, bool& progress) {
  if (!wakes.in && !wakes.out) return;
  progress = true;
  {
    std::lock_guard lock(st.mu);
    wakes.in = wakes.in && st.inWaiters > 0;
    wakes.out = wakes.out && st.outWaiters > 0;
  }
  // Outside the lock: a woken reader does not wait for it first.
  if (wakes.in) st.inCv.notify_all();
  if (wakes.out) st.outCv.notify_all();
}

}  // namespace

bool ServiceChannel(Channel::State& st, ssh_session s, std::span<char> scratch, std::atomic<int>& openCount,
                    std::chrono::steady_clock::time_point now, bool& progress) {
  bool localClosed;
  {
    std::lock_guard lock(st.mu);
    localClosed = st.localClosed;
  }
  if (localClosed) {
    closeLocally(st, openCount);
    return false;
  }
  bool moved = st.activity;
  st.activity = false;  // whatever arrived until now is handled below
  if (st.lastPacket != Channel::State::Packet::none) {
    if (st.lastPacket == Channel::State::Packet::full) {
      st.burstAt = now;
    } else {
      st.burstAt.reset();
    }
    st.lastPacket = Channel::State::Packet::none;
  } else if (st.burstAt && now - *st.burstAt >= kBurstHold) {
    st.burstAt.reset();
  }
  bool turned = false;  // this channel's own progress in this turn
  if (st.requests.Run(st.ch, s)) turned = true;
  Wakes wakes;
  wakes.out = writeOutput(st, turned);
  readInput(st, scratch, turned);
  const bool closed = noteRemoteEnd(st, wakes);
  finishRemoteEnd(st, s, closed);
  wakeWaiters(st, wakes, turned);
  if (turned) progress = true;
  ReleaseRestingSpares(st, now, moved || turned);
  return true;
}

void ReleaseRestingSpares(Channel::State& st, std::chrono::steady_clock::time_point now, bool moved) {
  std::array<std::vector<std::string>, 3> freed;
  {
    std::lock_guard lock(st.mu);
    const bool holds = st.out.spares() > 1 || st.in[0].spares() > 1 || st.in[1].spares() > 1;
    if (!holds) {
      st.quietSince.reset();
      return;
    }
    if (moved || !st.quietSince) {
      st.quietSince = now;
      return;
    }
    if (now - *st.quietSince < kSpareHold) return;
    freed = {st.out.takeSpares(1), st.in[0].takeSpares(1), st.in[1].takeSpares(1)};
    st.quietSince.reset();
  }
  // Freed here, outside the lock the channel's readers and writers take.
}

bool NeedsService(Channel::State& st) {
  if (st.ch == nullptr) return false;
  std::unique_lock lock(st.mu);
  if (st.localClosed || st.requests.Unsent()) return true;
  if (st.remoteClosed) return false;
  if (st.eofWanted && !st.eofSent) return true;
  // Bytes the library holds for a stream that has room (or a receiver).
  for (int stream = 0; stream < 2; ++stream) {
    const int into = st.mergeStderr ? 0 : stream;
    if (st.libHolds[stream] && ((stream == 0 && st.receiver) || st.in[into].size() < kInboundCap)) return true;
  }
  if (st.out.empty()) return false;
  lock.unlock();
  return ssh_channel_window_size(st.ch) > 0;
}

void EndChannel(Channel::State& st, bool byClose, std::atomic<int>& openCount) {
  if (st.ch != nullptr) ssh_remove_channel_callbacks(st.ch, &st.callbacks);
  if (byClose && st.ch != nullptr) {
    ssh_channel_close(st.ch);
    ssh_channel_free(st.ch);
    st.ch = nullptr;
    openCount.fetch_sub(1);
  }
  st.requests.Fail(ErrClientClosed());
  st.EndReceiver();
  {
    std::lock_guard lock(st.mu);
    st.remoteEof = true;
    st.remoteClosed = true;
  }
  st.inCv.notify_all();
  st.outCv.notify_all();
}

}  // namespace ssh
