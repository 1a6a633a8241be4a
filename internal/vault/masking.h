// Text tools that keep secrets and personal details out of what the program
// shows, stores or sends.
#pragma once

#include <ostream>
#include <string>
#include <string_view>
#include <vector>

namespace vault {

// Replaces the password of every "scheme://user:password@" in `text` with
// "[REDACTED]". Scheme, user and everything after the "@" are kept. Applying
// it twice gives the same text as applying it once.
std::string SanitizeLogText(std::string_view text);

// Masks what must not be drawn while the privacy mask is on: the middle two
// numbers of every IPv4 dotted quad (loopback 127.x.x.x stays readable) and
// every given user name that is followed by "@". With `mask` off the text is
// returned unchanged.
std::string RedactDisplay(std::string_view text, bool mask, const std::vector<std::string>& user_names = {});

// What a printed secret shows instead of its value.
inline constexpr std::string_view kRedacted = "[REDACTED]";

// A secret text held in memory. It prints and logs as "[REDACTED]";
// only Reveal gives the value back.
class SecretString {
 public:
  SecretString() = default;
  explicit SecretString(std::string value) : value_(std::move(value)) {}
  SecretString(const SecretString&) = default;
  SecretString(SecretString&& o) noexcept;
  // The old value is wiped before it is replaced (and its buffer freed).
  SecretString& operator=(const SecretString& o);
  SecretString& operator=(SecretString&& o) noexcept;
  ~SecretString();

  std::string String() const { return std::string(kRedacted); }
  std::string LogValue() const { return std::string(kRedacted); }
  const std::string& Reveal() const { return value_; }
  bool empty() const { return value_.empty(); }

 private:
  std::string value_;
};

inline std::ostream& operator<<(std::ostream& os, const SecretString&) { return os << kRedacted; }

}  // namespace vault
