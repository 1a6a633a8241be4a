// Reading a transfer's source one buffer ahead, on a thread of its own.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <optional>
#include <span>
#include <string_view>
#include <thread>
#include <vector>

#include "internal/sftp/service.h"

namespace sftp {

// Reads its source on a thread of its own, one buffer ahead of the copy
// loop, which takes the bytes where they were read (Lend). Without it, a
// large upload's transfer thread spends about half its time copying the
// file out of the page cache while the connection waits for requests.
class ReadAhead : public ByteReader {
 public:
  static constexpr std::size_t kBuffer = 256 * 1024;
  explicit ReadAhead(ByteReader& src) : src_(src) {}
  ~ReadAhead() override;
  ReadAhead(const ReadAhead&) = delete;
  ReadAhead& operator=(const ReadAhead&) = delete;

  // False when no thread could be started: the copy then reads the source
  // itself.
  bool Start();
  // Ends the reading: a Lend waiting for bytes returns at once.
  void Cancel();

  bool Lends() const override { return true; }
  core::Result<std::string_view> Lend() override;
  core::Result<std::size_t> Read(std::span<char> buf) override;

 private:
  struct Slot {
    std::vector<char> buf = std::vector<char>(kBuffer);
    std::size_t n = 0;
    bool full = false;
    std::optional<core::Error> err;
  };
  void run();

  ByteReader& src_;
  std::thread thread_;
  std::mutex mu_;
  std::condition_variable room_, data_;
  Slot slots_[2];
  int next_ = 0;   // the slot the copy loop takes next
  int lent_ = -1;  // the slot whose bytes are lent out, if any
  bool cancelled_ = false;
};

// Below this the thread costs more than the reading it takes over.
constexpr std::int64_t kReadAheadFrom = 4 << 20;

}  // namespace sftp
