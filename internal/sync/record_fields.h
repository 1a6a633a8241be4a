// Wire records described once. A record type gets an overload
//
//   template <Record<T> V, typename F> void fields(V& v, F&& f);
//
// that calls f(name, member) for every member in wire order, with
// OmitEmpty{} after a member that writing leaves out while it holds its zero
// value. WriteRecord and ReadRecord both walk it, so a member's name, order
// and rules are stated in one place for both directions.
#pragma once

#include <concepts>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "internal/core/secret.h"
#include "internal/sync/provider.h"
#include "internal/vault/masking.h"

namespace velsync {

// A member left out of the written object while it holds its zero value.
struct OmitEmpty {};

template <typename V, typename T>
concept Record = std::same_as<std::remove_const_t<V>, T>;

namespace recordfields {

template <typename T>
inline constexpr bool isList = false;
template <typename T>
inline constexpr bool isList<std::vector<T>> = true;
template <typename T>
inline constexpr bool isOptional = false;
template <typename T>
inline constexpr bool isOptional<std::optional<T>> = true;

// Writes one member: a secret as its text, a list as WriteJSONList writes it,
// an absent optional record as null, a nested record or time with its
// WriteJSON overload.
struct memberWriter {
  core::JsonWriter& w;

  template <typename T, typename... Rule>
  void operator()(std::string_view name, const T& v, Rule...) const {
    constexpr bool omitEmpty = (std::same_as<Rule, OmitEmpty> || ...);
    if constexpr (std::same_as<T, std::string>) {
      omitEmpty ? w.StrOmitEmpty(name, v) : w.Str(name, v);
    } else if constexpr (std::same_as<T, vault::SecretString>) {
      static_assert(!omitEmpty, "a secret on the wire is always written");
      w.Str(name, v.Reveal());
    } else if constexpr (std::same_as<T, std::int64_t>) {
      omitEmpty ? w.I64OmitEmpty(name, v) : w.I64(name, v);
    } else if constexpr (std::same_as<T, bool>) {
      omitEmpty ? w.BoolOmitEmpty(name, v) : w.Boolean(name, v);
    } else {
      static_assert(!omitEmpty, "only texts, integers and booleans are left out when empty");
      w.Key(name);
      if constexpr (std::same_as<T, std::uint32_t> || std::same_as<T, std::uint8_t>) {
        w.Uint(v);
      } else if constexpr (isList<T>) {
        WriteJSONList(w, v);
      } else if constexpr (isOptional<T>) {
        if (v) {
          WriteJSON(w, *v);
        } else {
          w.Null();
        }
      } else {
        WriteJSON(w, v);
      }
    }
  }
};

// Reads one member by the reader's rules; omission plays no part. A secret
// is read through a text that is wiped after.
struct memberReader {
  ObjectReader& r;

  template <typename T, typename... Rule>
  void operator()(std::string_view name, T& v, Rule...) const {
    if constexpr (std::same_as<T, std::string>) {
      r.Str(name, v);
    } else if constexpr (std::same_as<T, vault::SecretString>) {
      std::string text;
      r.Str(name, text);
      v = vault::SecretString(text);
      core::Wipe(text);
    } else if constexpr (std::same_as<T, std::int64_t>) {
      r.I64(name, v);
    } else if constexpr (std::same_as<T, bool>) {
      r.Bool(name, v);
    } else if constexpr (std::same_as<T, std::uint32_t>) {
      r.U32(name, v);
    } else if constexpr (std::same_as<T, std::uint8_t>) {
      r.U8(name, v);
    } else if constexpr (isList<T>) {
      r.List(name, v);
    } else if constexpr (isOptional<T>) {
      r.Opt(name, v);
    } else {
      r.Obj(name, v);
    }
  }
};

}  // namespace recordfields

template <typename T>
void WriteRecord(core::JsonWriter& w, const T& v) {
  w.BeginObject();
  fields(v, recordfields::memberWriter{w});
  w.EndObject();
}

// Reads `j` over `v`; a null `j` leaves `v` as it is when `nullOK`, and fails
// otherwise, as does any other value that is not an object.
template <typename T>
core::Status ReadRecord(const nlohmann::json& j, T& v, bool nullOK) {
  ObjectReader r(j, nullOK);
  fields(v, recordfields::memberReader{r});
  return r.Status();
}

}  // namespace velsync

// Defines WriteJSON and ReadJSON for record T by its fields.
#define VELSYNC_WIRE_RECORD(T, NULL_OK)                                     \
  void WriteJSON(core::JsonWriter& w, const T& v) { WriteRecord(w, v); } \
  core::Status ReadJSON(const nlohmann::json& j, T& v) { return ReadRecord(j, v, NULL_OK); }
