/*
 * Keeps stale copies of secret bytes from staying in memory as a buffer shrinks or grows, and
 * compares secrets by content.
 */
#include "internal/core/secret.h"

#include <openssl/crypto.h>

namespace core {

void Wipe(void* p, std::size_t n) {
  if (p != nullptr && n > 0) OPENSSL_cleanse(p, n);
}

void SecretBytes::resize(std::size_t n) {
  if (n <= data_.capacity()) {
    // Shrinking a vector leaves the cut bytes in its buffer: going from 10 to 4 zeroes bytes 4 to
    // 9 first.
    if (n < data_.size()) Wipe(data_.data() + n, data_.size() - n);
    data_.resize(n);
    return;
  }
  // Growing would reallocate and leave a copy behind: move by hand.
  std::vector<std::uint8_t> bigger(n);
  std::copy(data_.begin(), data_.end(), bigger.begin());
  // Zeroes the old buffer before the assignment frees it.
  Reset();
  data_ = std::move(bigger);
}

void SecretBytes::append(std::span<const std::uint8_t> b) {
  std::size_t old = data_.size();
  resize(old + b.size());
  std::copy(b.begin(), b.end(), data_.begin() + static_cast<std::ptrdiff_t>(old));
}

bool SecretBytes::operator==(const SecretBytes& o) const {
  // Only differing lengths end early; CRYPTO_memcmp takes the same time wherever the bytes differ.
  return data_.size() == o.data_.size() &&
         (data_.empty() || CRYPTO_memcmp(data_.data(), o.data_.data(), data_.size()) == 0);
}

}  // namespace core
