// The pipelined reader of a remote file.
#include "internal/sftp/reader.h"

#include <algorithm>
#include <cstring>

#include "internal/sftp/packet.h"
#include "internal/sftp/pipeline.h"

namespace sftp {

namespace {

// How many replies a reader waits for at once, and for how long at most.
constexpr std::size_t kWaitBatch = 8;
constexpr std::chrono::microseconds kBatchWait{10000};

}  // namespace

RemoteReader::RemoteReader(Handle h, std::uint64_t offset, std::uint64_t expectedSize, std::uint32_t chunk,
                           std::size_t depth)
    : h_(std::move(h)),
      next_(offset),
      expected_(expectedSize),
      chunk_(chunk),
      depth_(std::max<std::size_t>(depth, 1)),
      memory_((depth_ + kMaxRun + 1) * std::size_t(chunk)) {
  for (std::size_t i = 0; i < depth_ + kMaxRun + 1; ++i) free_.push_back(memory_.data() + i * chunk_);
}

RemoteReader::~RemoteReader() {
  // No late reply may land in the slots once they are gone.
  std::lock_guard lock(mu_);
  for (auto& r : q_) (void)r.call->Abandon();
}

bool RemoteReader::send(std::uint64_t off, std::uint32_t len, bool front) {
  if (free_.empty()) return false;
  char* slot = free_.front();
  free_.pop_front();
  Req r{off, len, h_.session().SendRead(h_, off, len, std::span<char>(slot, chunk_)), slot};
  if (front) {
    q_.push_front(std::move(r));
  } else {
    q_.push_back(std::move(r));
  }
  return true;
}

void RemoteReader::fill() {
  // Requests past the expected end go out one at a time: they mostly
  // answer EOF, unless the file grew. Otherwise they go out in batches of
  // an eighth of the depth, so the connection is woken once per batch.
  std::lock_guard lock(mu_);
  if (!q_.empty() && q_.size() + std::max<std::size_t>(1, depth_ / 8) > depth_) return;
  while (!eof_ && q_.size() < depth_) {
    if (next_ >= expected_ && !q_.empty()) break;
    if (!send(next_, chunk_, false)) break;
    next_ += chunk_;
  }
}

core::Result<std::string_view> RemoteReader::Next() {
  for (;;) {
    if (aborted_.load()) return core::Fail(ErrAborted());
    if (eof_) return std::string_view();
    fill();
    Req front;
    std::shared_ptr<Call> later;
    {
      std::lock_guard lock(mu_);
      if (q_.empty()) return std::string_view();
      front = q_.front();
      const std::size_t k = std::min(q_.size(), kWaitBatch);
      if (k > 1) later = q_[k - 1].call;
    }
    // Replies come in the order of their requests. Waiting for the front
    // one alone would cost a hand-off between threads per reply; while it
    // is not in, this waits for the last of a batch instead, so that one
    // wake-up hands out the batch. The wait is bounded: on a slow link
    // each reply is still handed out soon after it came.
    if (later != nullptr) {
      bool frontIn;
      {
        std::lock_guard lock(front.call->mu);
        frontIn = front.call->done;
      }
      if (!frontIn) (void)later->WaitFor(kBatchWait);
    }
    front.call->Wait(core::Context());
    if (aborted_.load()) return core::Fail(ErrAborted());
    {
      std::lock_guard lock(mu_);
      if (!q_.empty()) q_.pop_front();
      // The slots lent out before are free again; this one is lent now.
      for (char* p : lent_) free_.push_back(p);
      lent_.assign(1, front.slot);
    }
    Call& c = *front.call;
    if (c.err) return core::Fail(*c.err);
    if (isEOF(c)) {
      eof_ = true;
      std::lock_guard lock(mu_);
      for (auto& r : q_) (void)r.call->Abandon();
      q_.clear();
      return std::string_view();
    }
    std::string_view data;
    if (c.direct) {
      data = std::string_view(front.slot, c.got);
    } else {
      if (auto e = replyError(c, FXP_DATA)) return core::Fail(*e);
      auto d = wire::ParseData(c.body);
      if (!d) return core::Fail(d.error());
      data = *d;
    }
    if (data.size() > front.len) return core::Fail(badReply());
    if (data.empty()) {
      eof_ = true;
      std::lock_guard lock(mu_);
      for (auto& r : q_) (void)r.call->Abandon();
      q_.clear();
      return std::string_view();
    }
    const std::uint64_t end = front.off + data.size();
    const bool reachesEnd = end >= expected_;
    if (end > expected_) expected_ = end;
    if (data.size() < front.len && reachesEnd) {
      // A short reply that reaches the size the caller gave is the end of
      // the file: no second request to hear EOF.
      eof_ = true;
      std::lock_guard lock(mu_);
      for (auto& r : q_) (void)r.call->Abandon();
      q_.clear();
    } else if (data.size() < front.len) {
      // A short reply before the end: the remainder is asked for again and
      // comes before everything already in flight.
      std::lock_guard lock(mu_);
      (void)send(end, front.len - static_cast<std::uint32_t>(data.size()), true);
    } else if (c.direct && data.size() == chunk_ && !reachesEnd) {
      data = std::string_view(data.data(), data.size() + extend(front.slot + chunk_, end));
    }
    return data;
  }
}

std::size_t RemoteReader::extend(char* slotEnd, std::uint64_t end) {
  std::size_t added = 0;
  std::lock_guard lock(mu_);
  while (lent_.size() < kMaxRun && !q_.empty()) {
    const Req& r = q_.front();
    if (r.slot != slotEnd || r.off != end || r.len != chunk_) break;
    {
      std::lock_guard l(r.call->mu);
      // Whole replies only: whatever else the next one is (not in yet,
      // short, an error, the end) the next call takes it as it comes.
      if (!r.call->done || r.call->err || !r.call->direct || r.call->got != chunk_) break;
    }
    if (end + chunk_ >= expected_) break;
    lent_.push_back(r.slot);
    q_.pop_front();
    slotEnd += chunk_;
    end += chunk_;
    added += chunk_;
  }
  return added;
}

core::Result<std::size_t> RemoteReader::Read(std::span<char> buf) {
  if (buf.empty()) return 0;
  if (cur_.empty()) {
    auto next = Next();
    if (!next) return core::Fail(next.error());
    cur_ = *next;
    if (cur_.empty()) return 0;
  }
  const std::size_t n = std::min(buf.size(), cur_.size());
  std::memcpy(buf.data(), cur_.data(), n);
  cur_.remove_prefix(n);
  return n;
}

void RemoteReader::Abort() { abortQueued(aborted_, mu_, q_); }

}  // namespace sftp
