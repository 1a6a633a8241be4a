// JSON writing that is exact to the byte (compact, declared member order, the
// escaping rules audit and sync hashes depend on), and reading helpers over
// nlohmann-json that never throw.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "internal/core/error.h"

namespace core {

// Appends `s` as a quoted JSON string: `"` and `\` escaped, \b \t \n \f \r,
// other control bytes as \u00xx, "<" ">" "&" as \u003c \u003e \u0026,
// U+2028/U+2029 escaped, each invalid UTF-8 byte replaced by U+FFFD.
void AppendJSONString(std::string& out, std::string_view s);
// Replaces each byte that is not part of valid UTF-8 by U+FFFD.
std::string ToValidUTF8(std::string_view s);
bool IsValidUTF8(std::string_view s);

class JsonWriter {
 public:
  JsonWriter& BeginObject();
  JsonWriter& EndObject();
  JsonWriter& BeginArray();
  JsonWriter& EndArray();
  JsonWriter& Key(std::string_view key);

  JsonWriter& String(std::string_view v);
  JsonWriter& Int(std::int64_t v);
  JsonWriter& Uint(std::uint64_t v);
  JsonWriter& Double(double v);  // shortest form, as 64-bit float
  JsonWriter& Float(float v);    // shortest form, as 32-bit float
  JsonWriter& Bool(bool v);
  JsonWriter& Null();
  JsonWriter& Bytes(std::span<const std::uint8_t> v);  // padded standard Base64
  JsonWriter& Raw(std::string_view json);              // already-encoded JSON
  // A list of strings; an absent list is null.
  JsonWriter& StringList(const std::optional<std::vector<std::string>>& v);
  JsonWriter& StringList(const std::vector<std::string>& v);

  // Member shorthands: Key(k) then the value.
  template <typename F>
  JsonWriter& Member(std::string_view k, F&& writeValue) {
    Key(k);
    writeValue(*this);
    return *this;
  }
  JsonWriter& Str(std::string_view k, std::string_view v) { return Key(k).String(v); }
  JsonWriter& I64(std::string_view k, std::int64_t v) { return Key(k).Int(v); }
  JsonWriter& Boolean(std::string_view k, bool v) { return Key(k).Bool(v); }
  // Omit-when-empty forms.
  JsonWriter& StrOmitEmpty(std::string_view k, std::string_view v) { return v.empty() ? *this : Str(k, v); }
  JsonWriter& I64OmitEmpty(std::string_view k, std::int64_t v) { return v == 0 ? *this : I64(k, v); }
  JsonWriter& BoolOmitEmpty(std::string_view k, bool v) { return v ? Boolean(k, v) : *this; }

  const std::string& str() const { return out_; }
  std::string Take() { return std::move(out_); }

 private:
  void beforeValue();
  std::string out_;
  // One entry per open container: true when it already holds an element.
  std::vector<bool> hasElement_;
  bool afterKey_ = false;
};

// Go-style float formatting used by the writer (shortest round-trip digits,
// exponent form below 1e-6 and from 1e21 on).
std::string FormatFloat(double v, int bits);

// Parses JSON text without throwing.
Result<nlohmann::json> ParseJSON(std::string_view text);

// The strict rule for a JSON object read from a file, a store or a peer: the
// text is one object (white space around it allowed), every object in it
// names each member once, and nothing follows it. Invalid text, another
// top-level value, a repeated member name at any depth, trailing bytes and a
// NUL byte are refused; the error never quotes the text.
Status CheckJSONObject(std::string_view text);
// CheckJSONObject, then the parsed object (in `J`, e.g. nlohmann::ordered_json).
template <typename J = nlohmann::json>
Result<J> ParseJSONObject(std::string_view text) {
  if (auto st = CheckJSONObject(text); !st) return Fail(st.error());
  J j = J::parse(text.begin(), text.end(), nullptr, false);
  if (j.is_discarded()) return Fail("invalid JSON");
  return j;
}

// Lenient member readers: a missing member or one of another type gives the
// fallback.
std::string JStr(const nlohmann::json& j, std::string_view key, std::string_view fallback = "");
std::int64_t JInt(const nlohmann::json& j, std::string_view key, std::int64_t fallback = 0);
double JNum(const nlohmann::json& j, std::string_view key, double fallback = 0);
bool JBool(const nlohmann::json& j, std::string_view key, bool fallback = false);
std::vector<std::string> JStrList(const nlohmann::json& j, std::string_view key);

}  // namespace core
