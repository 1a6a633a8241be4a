// A JSON reader for session exports that keeps every number as the literal
// text written in the file, so that ports and counts are judged on what the
// export says rather than on a floating-point reading of it.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "internal/core/error.h"

namespace importer {

struct JsonValue {
  enum class Kind { Null, Bool, Number, String, Array, Object };
  using Member = std::pair<std::string, JsonValue>;

  JsonValue();
  ~JsonValue();
  JsonValue(JsonValue&&) noexcept;
  JsonValue& operator=(JsonValue&&) noexcept;

  Kind kind = Kind::Null;
  // A number's literal text, a string's decoded text, "true" or "false".
  std::string text;
  std::unique_ptr<std::vector<JsonValue>> items;  // Array
  std::unique_ptr<std::vector<Member>> members;   // Object: sorted by key, keys unique (the last one written wins)

  bool IsNull() const { return kind == Kind::Null; }
  bool IsObject() const { return kind == Kind::Object; }
  bool IsArray() const { return kind == Kind::Array; }
  // The member named `key` of an object; nullptr when absent or not an object.
  const JsonValue* Find(std::string_view key) const;
  bool Has(std::string_view key) const { return Find(key) != nullptr; }
};

// The most containers one document may nest.
inline constexpr int kMaxJSONDepth = 1000;

// Decodes exactly one JSON value followed only by white space. Fails with
// "invalid JSON at byte N" (N counts the bytes read up to and including the
// offending one), "invalid or incomplete JSON document" (empty or cut-short
// input) or "unexpected data after JSON document". Bytes of strings that
// are not valid UTF-8 become U+FFFD.
core::Result<JsonValue> ReadJSONDocument(std::string_view bytes);

}  // namespace importer
