// The pipelined writer of a remote file.
#include "internal/sftp/writer.h"

#include <algorithm>

#include "internal/sftp/packet.h"

namespace sftp {

namespace {
// Writes kept unanswered before the link's round trip is known, and at the
// least: 512 KiB, which a loopback or LAN server drains in well under the
// time it takes to answer them.
constexpr std::size_t kWriteDepthFloor = 16;
}  // namespace

RemoteWriter::RemoteWriter(Handle h, std::uint64_t offset, std::uint32_t chunk, std::size_t depth)
    : h_(std::move(h)), next_(offset), acked_(offset), chunk_(chunk), depth_(kWriteDepthFloor, depth, chunk) {}

RemoteWriter::~RemoteWriter() = default;

core::Status RemoteWriter::reapOne() {
  Req front;
  {
    std::lock_guard lock(mu_);
    if (q_.empty()) return core::Ok();
    front = q_.front();
  }
  front.call->Wait(core::Context());
  if (aborted_.load()) return core::Fail(ErrAborted());
  {
    std::lock_guard lock(mu_);
    if (!q_.empty()) q_.pop_front();
  }
  auto st = Session::StatusResult(*front.call);
  if (!st) {
    if (!failed_) failed_ = st.error();
    return st;
  }
  depth_.Answered(front.len, front.call->waited, front.call->sent + front.call->waited);
  if (!failed_ && front.off == acked_) acked_ += front.len;
  return core::Ok();
}

core::Result<std::size_t> RemoteWriter::Write(std::span<const char> data) {
  std::size_t done = 0;
  while (done < data.size()) {
    if (aborted_.load()) return core::Fail(ErrAborted());
    if (failed_) return core::Fail(*failed_);
    std::size_t inFlight;
    {
      std::lock_guard lock(mu_);
      inFlight = q_.size();
    }
    if (inFlight >= depth_.Limit()) {
      // Full: sleep until a quarter of the writes in flight are answered,
      // not each one, so that a stream of replies costs one wake-up per
      // batch rather than one per reply.
      const std::size_t batch = std::max<std::size_t>(1, depth_.Limit() / 4);
      std::shared_ptr<Call> last;
      {
        std::lock_guard lock(mu_);
        if (q_.size() >= batch) last = q_[batch - 1].call;
      }
      if (last) last->Wait(core::Context());
      for (std::size_t i = 0; i < batch; ++i) {
        if (auto st = reapOne(); !st) return core::Fail(st.error());
      }
      continue;
    }
    std::size_t n = std::min<std::size_t>(chunk_, data.size() - done);
    auto call = h_.session().SendWrite(h_, next_, std::string_view(data.data() + done, n));
    {
      std::lock_guard lock(mu_);
      q_.push_back({next_, n, std::move(call)});
    }
    next_ += n;
    done += n;
  }
  // Collect replies that are already in without waiting.
  for (;;) {
    std::shared_ptr<Call> c;
    {
      std::lock_guard lock(mu_);
      if (q_.empty()) break;
      c = q_.front().call;
    }
    {
      std::lock_guard l(c->mu);
      if (!c->done) break;
    }
    if (auto st = reapOne(); !st) return core::Fail(st.error());
  }
  return done;
}

core::Status RemoteWriter::Flush() {
  for (;;) {
    if (aborted_.load()) return core::Fail(ErrAborted());
    {
      std::lock_guard lock(mu_);
      if (q_.empty()) break;
    }
    if (auto st = reapOne(); !st) return st;
  }
  if (failed_) return core::Fail(*failed_);
  return core::Ok();
}

void RemoteWriter::Abort() { abortQueued(aborted_, mu_, q_); }

}  // namespace sftp
