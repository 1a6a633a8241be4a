// A text field that is empty in most records (a saved host's folder, key,
// secret and proxy ids, TOTP hint, initial directory). It reads like a
// const std::string but is one pointer wide, where a std::string takes 32
// bytes, and allocates nothing until it holds text: with 100,000 saved hosts
// that is about 2.3 MiB less for each such field.
//
// Copying an empty value allocates nothing; a moved-from value is empty.
// Text is kept in one heap string that later assignments (copies and moves)
// reuse, so a `const std::string&` taken from a value that holds text stays
// valid, and sees the new text, while the value is assigned, as it would for
// a string.
#pragma once

#include <compare>
#include <cstddef>
#include <memory>
#include <ostream>
#include <string>
#include <string_view>

namespace core {

class SparseText {
 public:
  SparseText() = default;
  SparseText(std::string s) { assign(std::move(s)); }             // NOLINT: reads like a std::string
  SparseText(std::string_view s) { assign(std::string(s)); }      // NOLINT
  SparseText(const char* s) { assign(s ? std::string(s) : ""); }  // NOLINT
  SparseText(const SparseText& o) {
    if (!o.empty()) p_ = std::make_unique<std::string>(*o.p_);
  }
  SparseText(SparseText&&) noexcept = default;
  SparseText& operator=(const SparseText& o) {
    if (this != &o) assign(o.str());
    return *this;
  }
  SparseText& operator=(SparseText&& o) noexcept {
    if (this == &o) return *this;
    if (!p_) {
      p_ = std::move(o.p_);
    } else if (o.p_) {
      p_->swap(*o.p_);
      o.p_->clear();
    } else {
      p_->clear();
    }
    return *this;
  }
  SparseText& operator=(std::string s) {
    assign(std::move(s));
    return *this;
  }
  SparseText& operator=(std::string_view s) {
    assign(std::string(s));
    return *this;
  }
  // A null pointer (as from `= {}`) clears.
  SparseText& operator=(const char* s) {
    assign(s ? std::string(s) : "");
    return *this;
  }

  const std::string& str() const { return p_ ? *p_ : emptyText(); }
  operator const std::string&() const { return str(); }  // NOLINT: reads like a std::string
  operator std::string_view() const { return str(); }    // NOLINT
  bool empty() const { return !p_ || p_->empty(); }
  std::size_t size() const { return p_ ? p_->size() : 0; }
  std::size_t length() const { return size(); }
  const char* c_str() const { return str().c_str(); }
  const char* data() const { return str().data(); }
  void clear() {
    if (p_) p_->clear();
  }

  friend bool operator==(const SparseText& a, const SparseText& b) { return a.str() == b.str(); }
  friend bool operator==(const SparseText& a, const std::string& b) { return a.str() == b; }
  friend bool operator==(const SparseText& a, std::string_view b) { return std::string_view(a.str()) == b; }
  friend bool operator==(const SparseText& a, const char* b) { return a.str() == b; }
  friend std::strong_ordering operator<=>(const SparseText& a, const SparseText& b) { return a.str() <=> b.str(); }
  friend std::string operator+(const SparseText& a, const SparseText& b) { return a.str() + b.str(); }
  friend std::string operator+(const SparseText& a, std::string_view b) { return a.str() + std::string(b); }
  friend std::string operator+(std::string_view a, const SparseText& b) { return std::string(a) + b.str(); }
  friend std::string operator+(const SparseText& a, const std::string& b) { return a.str() + b; }
  friend std::string operator+(const std::string& a, const SparseText& b) { return a + b.str(); }
  friend std::string operator+(const SparseText& a, const char* b) { return a.str() + b; }
  friend std::string operator+(const char* a, const SparseText& b) { return a + b.str(); }
  friend std::ostream& operator<<(std::ostream& os, const SparseText& t) { return os << t.str(); }

 private:
  static const std::string& emptyText() {
    static const std::string empty;
    return empty;
  }
  void assign(std::string s) {
    if (p_) {
      *p_ = std::move(s);
    } else if (!s.empty()) {
      p_ = std::make_unique<std::string>(std::move(s));
    }
  }

  std::unique_ptr<std::string> p_;  // null until it first holds text
};

}  // namespace core
