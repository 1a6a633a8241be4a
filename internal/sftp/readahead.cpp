#include "internal/sftp/readahead.h"

#include <cstring>
#include <string>
#include <system_error>

namespace sftp {

ReadAhead::~ReadAhead() {
  Cancel();
  if (thread_.joinable()) thread_.join();
}

bool ReadAhead::Start() {
  try {
    thread_ = std::thread([this] { run(); });
    return true;
  } catch (const std::system_error&) {
    return false;
  }
}

void ReadAhead::Cancel() {
  {
    std::lock_guard lock(mu_);
    cancelled_ = true;
  }
  room_.notify_all();
  data_.notify_all();
}

core::Result<std::string_view> ReadAhead::Lend() {
  std::unique_lock lock(mu_);
  if (lent_ >= 0) {
    // The bytes lent last time have been used: the buffer is free again.
    slots_[lent_].full = false;
    lent_ = -1;
    room_.notify_all();
  }
  Slot& s = slots_[next_];
  data_.wait(lock, [&] { return s.full || cancelled_; });
  if (!s.full) return core::Fail(ErrAborted());
  if (s.err) return core::Fail(*s.err);
  if (s.n == 0) return std::string_view();  // the end, for every later call too
  lent_ = next_;
  next_ ^= 1;
  return std::string_view(s.buf.data(), s.n);
}

core::Result<std::size_t> ReadAhead::Read(std::span<char> buf) {
  auto v = Lend();
  if (!v) return core::Fail(v.error());
  // The copy loop lends; a caller that reads gets whole pieces only.
  if (v->size() > buf.size()) return core::Fail(std::string("read-ahead: buffer too small"));
  std::memcpy(buf.data(), v->data(), v->size());
  return v->size();
}

void ReadAhead::run() {
  for (int i = 0;; i ^= 1) {
    Slot& s = slots_[i];
    {
      std::unique_lock lock(mu_);
      room_.wait(lock, [&] { return !s.full || cancelled_; });
      if (cancelled_) return;
    }
    // Only this thread touches a buffer that is not full.
    auto n = src_.Read(std::span<char>(s.buf.data(), s.buf.size()));
    bool last;
    {
      std::lock_guard lock(mu_);
      s.err.reset();
      s.n = 0;
      if (n) {
        s.n = *n;
      } else {
        s.err = n.error();
      }
      s.full = true;
      last = !n || *n == 0;
    }
    data_.notify_all();
    if (last) return;
  }
}

}  // namespace sftp
