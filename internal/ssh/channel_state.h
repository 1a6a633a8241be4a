// What a channel holds between the threads that use it and the connection's
// owner thread, which services it (see channel_service.h).
#pragma once

#include <libssh/callbacks.h>
#include <libssh/libssh.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "internal/ssh/chunk_queue.h"
#include "internal/ssh/connection.h"
#include "internal/ssh/request_queue.h"

namespace ssh {

constexpr std::size_t kInboundCap = 1 << 20;   // per stream, before reads pause
constexpr std::size_t kOutboundCap = 1 << 20;  // before Write blocks
static_assert(std::max(kInboundCap, kOutboundCap) / ChunkQueue::kChunk + 2 <= ChunkQueue::kSpares,
              "a queue filled to its cap and drained again must find all its chunks among the spares");
constexpr std::size_t kReadChunk = 256 * 1024;
// The data packet size libssh announces for its channels: a server that
// sends one this large had more queued than a packet holds.
constexpr std::size_t kFullPacket = 32 * 1024;
// How long after a full-sized packet the next one is waited for before a
// reader is woken for what it has (see Channel::State::burstAt).
constexpr std::chrono::milliseconds kBurstHold{1};
// How long a channel's queues keep more than one emptied chunk each once
// nothing moves through the channel: a stream keeps its memory while it
// runs, and a channel that rests after a burst gives it back.
constexpr std::chrono::seconds kSpareHold{2};

struct Channel::State {
  std::mutex mu;
  // Readers wait on inCv, everyone else (writers, closers) on outCv; each
  // is signalled only when something it waits for changed and someone waits.
  std::condition_variable inCv;
  std::condition_variable outCv;
  int inWaiters = 0;
  int outWaiters = 0;
  // Owner thread only.
  ssh_channel ch = nullptr;
  bool registered = false;
  // Set by the library's callbacks when a packet for the channel (data, a
  // window adjustment, EOF, close) was taken in, by whichever call read the
  // socket; cleared when the loop services the channel.
  bool activity = false;
  // Requests, with a lock of their own (taken inside mu, never around it).
  RequestQueue requests;
  // Under mu.
  std::array<ChunkQueue, 2> in;
  std::array<bool, 2> inFull{false, false};
  // A reader waiting on an empty queue lends its buffer here: bytes that
  // arrive for that queue while it is still empty are copied straight into
  // it (`got` bytes so far) instead of being queued and copied out again.
  // Set and cleared by the reader, filled by the owner thread, both under mu.
  struct Landing {
    char* buf = nullptr;
    std::size_t cap = 0;
    std::size_t got = 0;
  };
  std::array<Landing, 2> landing{};
  ChunkQueue out;
  // Bytes the loop took out of `out` to write: they still count against
  // the writers' cap until they are written or put back.
  std::size_t outSending = 0;
  bool eofWanted = false;
  bool eofSent = false;
  bool localClosed = false;
  bool remoteEof = false;
  bool remoteClosed = false;
  bool mergeStderr = false;
  std::optional<int> exitStatus;
  std::optional<std::string> exitSignal;
  // Owner thread only: the "exit-signal" request as it arrives, and the
  // callbacks that receive it (they must live as long as the channel).
  std::string exitSignalSeen;
  ssh_channel_callbacks_struct callbacks{};
  // Owner thread only: who takes standard output as it arrives (see
  // Channel::Receive), and whether it has been told of the end.
  std::function<void(std::string_view)> receiver;
  bool receiverEnded = false;
  // Owner thread only: bytes the data callback queued since the readers
  // were last woken, and whether the loop holds bytes it read but has not
  // queued yet (the callback then leaves new ones where they are, so that
  // nothing overtakes them).
  std::size_t inUnannounced = 0;
  bool inHeld = false;
  // Owner thread only: the turn of the loop that first saw the channel's
  // latest data packet, if it was full-sized. A stream that comes in full
  // packets is in the middle of a burst, more of it on its way: a reader
  // waiting on it is woken once its buffer holds a batch (kReadChunk, or
  // all it has room for), once a shorter packet ends the burst, or
  // kBurstHold after the latest packet, rather than once for each packet.
  // The data callback notes each packet's size in `lastPacket` and the
  // loop turns that into `burstAt` at the start of its next turn (one
  // clock reading a turn, none a packet).
  enum class Packet : std::uint8_t { none, shorter, full };
  Packet lastPacket = Packet::none;
  std::optional<std::chrono::steady_clock::time_point> burstAt;
  // Owner thread only: since when nothing has moved through the channel
  // while its queues keep spare chunks beyond one each (see kSpareHold).
  std::optional<std::chrono::steady_clock::time_point> quietSince;
  // Owner thread only: whether the library's buffer of a stream may hold
  // bytes, which the loop then reads out: what the data callback left, and
  // for a new channel whatever came before its callbacks were set.
  std::array<bool, 2> libHolds{true, true};

  // Puts bytes for queue `into` where its reader takes them (under mu): into
  // a waiting reader's lent buffer as far as it has room and nothing is
  // queued before them, the rest at the back of the queue.
  void Deliver(int into, const char* p, std::size_t n) {
    Landing& l = landing[into];
    if (l.buf != nullptr && in[into].empty()) {
      const std::size_t k = std::min(n, l.cap - l.got);
      std::memcpy(l.buf + l.got, p, k);
      l.got += k;
      p += k;
      n -= k;
    }
    if (n > 0) in[into].append(p, n);
  }

  // Whether a waiting reader has a batch to take (under mu): bytes queued,
  // or as much as it asked for, or a batch, in its lent buffer.
  bool BatchReady() const {
    for (int s = 0; s < 2; ++s) {
      if (!in[s].empty()) return true;
      const Landing& l = landing[s];
      if (l.buf != nullptr && l.got >= std::min(l.cap, kReadChunk)) return true;
    }
    return false;
  }

  // Output not yet handed to the library (under mu).
  std::size_t outQueued() const { return out.size() + outSending; }

  // Tells the receiver, once, that the stream has ended (owner thread).
  void EndReceiver() {
    if (!receiver || receiverEnded) return;
    receiverEnded = true;
    auto r = std::move(receiver);
    receiver = nullptr;
    r(std::string_view());
  }
};

}  // namespace ssh
