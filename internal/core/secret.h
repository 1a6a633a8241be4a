// Secret bytes that are overwritten with zeros when they are no longer needed.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace core {

// Overwrites memory with zeros in a way the compiler cannot drop.
void Wipe(void* p, std::size_t n);
// Overwrite the whole buffer, not only the bytes in use (a string that once
// held a longer value still has it past its end), and empty the container; its
// buffer stays allocated for reuse.
inline void Wipe(std::string& s) {
  s.resize(s.capacity());
  Wipe(s.data(), s.size());
  s.clear();
}
inline void Wipe(std::vector<std::uint8_t>& v) {
  v.resize(v.capacity());
  Wipe(v.data(), v.size());
  v.clear();
}

// Owns secret bytes; zeroes them on destruction, reset and reassignment.
// Copies are explicit (Clone) so secrets are not duplicated by accident.
class SecretBytes {
 public:
  SecretBytes() = default;
  explicit SecretBytes(std::size_t n) : data_(n) {}
  explicit SecretBytes(std::span<const std::uint8_t> b) : data_(b.begin(), b.end()) {}
  explicit SecretBytes(std::string_view s) : data_(s.begin(), s.end()) {}
  SecretBytes(SecretBytes&& o) noexcept : data_(std::move(o.data_)) { o.data_.clear(); }
  SecretBytes& operator=(SecretBytes&& o) noexcept {
    if (this != &o) {
      Reset();
      data_ = std::move(o.data_);
      o.data_.clear();
    }
    return *this;
  }
  SecretBytes(const SecretBytes&) = delete;
  SecretBytes& operator=(const SecretBytes&) = delete;
  ~SecretBytes() { Reset(); }

  SecretBytes Clone() const { return SecretBytes(std::span<const std::uint8_t>(data_)); }
  void Reset() { Wipe(data_); }

  std::uint8_t* data() { return data_.data(); }
  const std::uint8_t* data() const { return data_.data(); }
  std::size_t size() const { return data_.size(); }
  bool empty() const { return data_.empty(); }
  std::span<const std::uint8_t> span() const { return data_; }
  std::span<std::uint8_t> mutable_span() { return data_; }
  std::string_view view() const { return {reinterpret_cast<const char*>(data_.data()), data_.size()}; }
  void resize(std::size_t n);
  void append(std::span<const std::uint8_t> b);
  void append(std::string_view s) { append({reinterpret_cast<const std::uint8_t*>(s.data()), s.size()}); }

  bool operator==(const SecretBytes& o) const;

 private:
  std::vector<std::uint8_t> data_;
};

}  // namespace core
