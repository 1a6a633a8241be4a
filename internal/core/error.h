// Errors as values: a message, an optional wrapped cause, and identity for
// sentinel errors that callers compare through any number of wrappers.
#pragma once

#include <expected>
#include <memory>
#include <string>
#include <string_view>

namespace core {

class Error {
 public:
  // A fresh error with its own identity. Sentinels are errors created once
  // (usually as function-local statics) and compared with Is().
  explicit Error(std::string message);

  // The full text, including the texts of wrapped errors.
  const std::string& Message() const { return node_->message; }
  const char* what() const { return node_->message.c_str(); }

  // The wrapped error, or nullptr.
  const Error* Cause() const { return node_->cause.get(); }

  // True when this error, or any error it wraps, is `target` itself.
  bool Is(const Error& target) const;

  bool SameAs(const Error& other) const { return node_ == other.node_; }

 private:
  struct Node {
    std::string message;
    std::shared_ptr<const Error> cause;
  };
  Error(std::shared_ptr<const Node> node) : node_(std::move(node)) {}
  friend Error WrapText(const Error& inner, std::string text);
  std::shared_ptr<const Node> node_;
};

// "context: inner text", keeping `inner` comparable with Is().
Error Wrap(const Error& inner, std::string_view context);
// An error whose whole text is `text` and which wraps `inner`; for wrappers
// whose format is not "context: inner" (e.g. full-width colons).
Error WrapText(const Error& inner, std::string text);

inline bool Is(const Error& err, const Error& target) { return err.Is(target); }

template <typename T>
using Result = std::expected<T, Error>;
using Status = std::expected<void, Error>;

inline std::unexpected<Error> Fail(Error e) { return std::unexpected<Error>(std::move(e)); }
inline std::unexpected<Error> Fail(std::string message) { return std::unexpected<Error>(Error(std::move(message))); }
inline Status Ok() { return {}; }

}  // namespace core
