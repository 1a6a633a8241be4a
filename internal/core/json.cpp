/*
 * Writes JSON by appending to one string, and reads it through nlohmann-json with exceptions
 * turned off. On the way out, text is decoded as UTF-8 so that bad bytes can be replaced. Each
 * value or key first goes through beforeValue, which places commas from the state in hasElement_
 * and afterKey_; callers must pair Begin with End and give each Key one value. On the way in,
 * CheckJSONObject follows parser events without building a tree, while the member readers look up
 * a parsed value and fall back when it doesn't fit.
 */
#include "internal/core/json.h"

#include <charconv>
#include <unordered_set>
#include <cmath>

#include "internal/core/encoding.h"

namespace core {

namespace {

// Length of the valid UTF-8 sequence at s[i], or 0 when the byte there does
// not start one (overlong forms, surrogates and values above U+10FFFF are
// invalid).
size_t utf8SeqLen(std::string_view s, size_t i, char32_t* cp) {
  auto b = [&](size_t k) { return static_cast<unsigned char>(s[k]); };
  unsigned char c = b(i);
  size_t n = s.size() - i;
  if (c < 0x80) {
    *cp = c;
    return 1;
  }
  // The bound is tested before the byte is read, so a sequence cut off by the end of the text is
  // refused without reading past it.
  auto cont = [&](size_t k) { return k < s.size() && (b(k) & 0xC0) == 0x80; };
  // C0 and C1 could only start overlong forms, so the range begins at C2. C3 A9 decodes to (3 <<
  // 6) | 0x29 = 0xE9.
  if (c >= 0xC2 && c <= 0xDF) {
    if (n < 2 || !cont(i + 1)) return 0;
    *cp = ((c & 0x1F) << 6) | (b(i + 1) & 0x3F);
    return 2;
  }
  if (c >= 0xE0 && c <= 0xEF) {
    if (n < 3 || !cont(i + 1) || !cont(i + 2)) return 0;
    char32_t v = ((c & 0x0F) << 12) | ((b(i + 1) & 0x3F) << 6) | (b(i + 2) & 0x3F);
    // The lead byte alone can't rule these out: E0 80 80 decodes to 0, which is overlong, and ED
    // A0 80 to 0xD800, a surrogate.
    if (v < 0x800 || (v >= 0xD800 && v <= 0xDFFF)) return 0;
    *cp = v;
    return 3;
  }
  if (c >= 0xF0 && c <= 0xF4) {
    if (n < 4 || !cont(i + 1) || !cont(i + 2) || !cont(i + 3)) return 0;
    char32_t v = ((c & 0x07) << 18) | ((b(i + 1) & 0x3F) << 12) | ((b(i + 2) & 0x3F) << 6) | (b(i + 3) & 0x3F);
    // F0 can still start an overlong form, and F4 can go too high: F4 90 80 80 decodes to
    // 0x110000.
    if (v < 0x10000 || v > 0x10FFFF) return 0;
    *cp = v;
    return 4;
  }
  return 0;
}

constexpr std::string_view kReplacement = "\xEF\xBF\xBD";
constexpr char kHex[] = "0123456789abcdef";

}  // namespace

bool IsValidUTF8(std::string_view s) {
  char32_t cp;
  for (size_t i = 0; i < s.size();) {
    size_t n = utf8SeqLen(s, i, &cp);
    if (n == 0) return false;
    i += n;
  }
  return true;
}

std::string ToValidUTF8(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  char32_t cp;
  for (size_t i = 0; i < s.size();) {
    size_t n = utf8SeqLen(s, i, &cp);
    if (n == 0) {
      out.append(kReplacement);
      // Stepping one byte, not a whole presumed sequence, keeps a good character that follows a
      // bad byte. A truncated E4 B8 therefore gives two replacements.
      i += 1;
    } else {
      out.append(s.substr(i, n));
      i += n;
    }
  }
  return out;
}

void AppendJSONString(std::string& out, std::string_view s) {
  out.push_back('"');
  char32_t cp;
  for (size_t i = 0; i < s.size();) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    if (c < 0x80) {
      switch (c) {
        case '"': out.append("\\\""); break;
        case '\\': out.append("\\\\"); break;
        case '\b': out.append("\\b"); break;
        case '\t': out.append("\\t"); break;
        case '\n': out.append("\\n"); break;
        case '\f': out.append("\\f"); break;
        case '\r': out.append("\\r"); break;
        case '<': out.append("\\u003c"); break;
        case '>': out.append("\\u003e"); break;
        case '&': out.append("\\u0026"); break;
        default:
          if (c < 0x20) {
            out.append("\\u00");
            out.push_back(kHex[c >> 4]);
            out.push_back(kHex[c & 0xF]);
          } else {
            out.push_back(static_cast<char>(c));
          }
      }
      ++i;
      continue;
    }
    size_t n = utf8SeqLen(s, i, &cp);
    if (n == 0) {
      out.append(kReplacement);
      ++i;
      continue;
    }
    if (cp == 0x2028) {
      out.append("\\u2028");
    } else if (cp == 0x2029) {
      out.append("\\u2029");
    } else {
      out.append(s.substr(i, n));
    }
    i += n;
  }
  out.push_back('"');
}

namespace {
template <typename F>
std::string formatShortest(F v) {
  // Fixed form is used only for zero and for magnitudes from 1e-6 up to 1e21, so the shortest
  // digits, sign and point fit well within 64 characters.
  char buf[64];
  F a = v < 0 ? -v : v;
  // Zero is below 1e-6 too, but must print in fixed form.
  bool exp = a != 0 && (a < F(1e-6) || a >= F(1e21));
  auto r = std::to_chars(buf, buf + sizeof buf, v, exp ? std::chars_format::scientific : std::chars_format::fixed);
  std::string s(buf, r.ptr);
  if (exp) {
    // Two-digit exponents lose their leading zero: "1e-07" becomes "1e-7".
    auto pos = s.find('e');
    // In "1e-07" the e is at 1 and the size is 5 = 1 + 4, so the 0 at index 3 goes. "1e+21" has a
    // 2 there and stays, and "1e-100" is too long to match.
    if (pos != std::string::npos && s.size() == pos + 4 && s[pos + 2] == '0') s.erase(pos + 2, 1);
  }
  return s;
}
}  // namespace

std::string FormatFloat(double v, int bits) {
  if (std::isnan(v) || std::isinf(v)) return "null";  // not representable in JSON
  // The value is narrowed before formatting, since the shortest digits depend on the type: 0.1f
  // formatted as a double would give 0.10000000149011612.
  return bits == 32 ? formatShortest(static_cast<float>(v)) : formatShortest(v);
}

// A value straight after a key needs no comma, because the key itself came through here and was
// counted as the element. With no container open, nothing is written.
void JsonWriter::beforeValue() {
  if (afterKey_) {
    afterKey_ = false;
    return;
  }
  if (!hasElement_.empty()) {
    if (hasElement_.back()) out_.push_back(',');
    hasElement_.back() = true;
  }
}

JsonWriter& JsonWriter::BeginObject() {
  beforeValue();
  out_.push_back('{');
  hasElement_.push_back(false);
  return *this;
}
JsonWriter& JsonWriter::EndObject() {
  out_.push_back('}');
  // Uncovers the parent's flag, which BeginObject already set through beforeValue, so the next
  // sibling gets its comma. A container must be open here.
  hasElement_.pop_back();
  return *this;
}
JsonWriter& JsonWriter::BeginArray() {
  beforeValue();
  out_.push_back('[');
  hasElement_.push_back(false);
  return *this;
}
JsonWriter& JsonWriter::EndArray() {
  out_.push_back(']');
  hasElement_.pop_back();
  return *this;
}
JsonWriter& JsonWriter::Key(std::string_view key) {
  beforeValue();
  AppendJSONString(out_, key);
  out_.push_back(':');
  afterKey_ = true;
  return *this;
}
JsonWriter& JsonWriter::String(std::string_view v) {
  beforeValue();
  AppendJSONString(out_, v);
  return *this;
}
JsonWriter& JsonWriter::Int(std::int64_t v) {
  beforeValue();
  out_.append(std::to_string(v));
  return *this;
}
JsonWriter& JsonWriter::Uint(std::uint64_t v) {
  beforeValue();
  out_.append(std::to_string(v));
  return *this;
}
JsonWriter& JsonWriter::Double(double v) {
  beforeValue();
  out_.append(FormatFloat(v, 64));
  return *this;
}
JsonWriter& JsonWriter::Float(float v) {
  beforeValue();
  out_.append(FormatFloat(v, 32));
  return *this;
}
JsonWriter& JsonWriter::Bool(bool v) {
  beforeValue();
  out_.append(v ? "true" : "false");
  return *this;
}
JsonWriter& JsonWriter::Null() {
  beforeValue();
  out_.append("null");
  return *this;
}
JsonWriter& JsonWriter::Bytes(std::span<const std::uint8_t> v) {
  beforeValue();
  out_.push_back('"');
  out_.append(Base64Encode(v));
  out_.push_back('"');
  return *this;
}
// The text is not checked: it must be exactly one complete value, or the surrounding JSON breaks.
JsonWriter& JsonWriter::Raw(std::string_view json) {
  beforeValue();
  out_.append(json);
  return *this;
}
JsonWriter& JsonWriter::StringList(const std::optional<std::vector<std::string>>& v) {
  if (!v) return Null();
  return StringList(*v);
}
JsonWriter& JsonWriter::StringList(const std::vector<std::string>& v) {
  BeginArray();
  for (const auto& s : v) String(s);
  return EndArray();
}

Result<nlohmann::json> ParseJSON(std::string_view text) {
  // The parser takes a NUL byte for the end of its input, so "{}\0junk"
  // would pass; a NUL is never part of valid JSON text.
  if (text.find('\0') != std::string_view::npos) return Fail("invalid JSON");
  // The last argument turns exceptions off, so a syntax error comes back as a discarded value.
  auto j = nlohmann::json::parse(text.begin(), text.end(), nullptr, false);
  if (j.is_discarded()) return Fail("invalid JSON");
  return j;
}

namespace {

// Follows the parser's events: the top level must be an object, and each
// object's member names are kept until it ends.
class strictObject {
 public:
  using json = nlohmann::json;
  bool null() { return true; }
  bool boolean(bool) { return true; }
  bool number_integer(json::number_integer_t) { return true; }
  bool number_unsigned(json::number_unsigned_t) { return true; }
  bool number_float(json::number_float_t, const json::string_t&) { return true; }
  // Returning false stops the parse. Until the first "{" started_ is false, so a string or array
  // at the top level ends it at once.
  bool string(json::string_t&) { return started_; }
  bool binary(json::binary_t&) { return false; }
  bool start_object(std::size_t) {
    started_ = true;
    // Each open object has its own set of names, so siblings and nested objects may reuse a name.
    names_.emplace_back();
    return true;
  }
  bool end_object() {
    names_.pop_back();
    return true;
  }
  bool key(json::string_t& k) {
    if (!names_.back().insert(std::move(k)).second) {
      duplicate_ = true;
      return false;
    }
    return true;
  }
  bool start_array(std::size_t) { return started_; }
  bool end_array() { return true; }
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) { return false; }

  bool started() const { return started_; }
  bool duplicate() const { return duplicate_; }

 private:
  bool started_ = false;  // the top level began with "{"
  bool duplicate_ = false;
  std::vector<std::unordered_set<std::string>> names_;
};

}  // namespace

Status CheckJSONObject(std::string_view text) {
  // The parser takes a NUL byte for the end of its input.
  if (text.find('\0') != std::string_view::npos) return Fail("invalid JSON");
  // Empty or blank text finds nothing and is refused. So is a leading byte order mark, which the
  // parser itself would skip.
  std::size_t first = text.find_first_not_of(" \t\r\n");
  if (first == std::string_view::npos || text[first] != '{') return Fail("JSON: value is not an object");
  strictObject sax;
  const bool ok = nlohmann::json::sax_parse(text.begin(), text.end(), &sax);
  // Tested before ok, because a repeated name also makes the parse return false and would be
  // reported as plain invalid JSON.
  if (sax.duplicate()) return Fail("JSON: member name repeated");
  if (!ok || !sax.started()) return Fail("invalid JSON");
  return Ok();
}

namespace {
// The pointer refers into j and is good only while j lives unchanged. Null covers both a missing
// key and a j that is not an object.
const nlohmann::json* member(const nlohmann::json& j, std::string_view key) {
  if (!j.is_object()) return nullptr;
  auto it = j.find(key);
  if (it == j.end()) return nullptr;
  return &*it;
}
}  // namespace

std::string JStr(const nlohmann::json& j, std::string_view key, std::string_view fallback) {
  auto m = member(j, key);
  if (m && m->is_string()) return m->get<std::string>();
  return std::string(fallback);
}
std::int64_t JInt(const nlohmann::json& j, std::string_view key, std::int64_t fallback) {
  auto m = member(j, key);
  if (m && m->is_number_integer()) return m->get<std::int64_t>();
  // The fraction is cut toward zero: 2.9 gives 2.
  if (m && m->is_number_float()) return static_cast<std::int64_t>(m->get<double>());
  return fallback;
}
double JNum(const nlohmann::json& j, std::string_view key, double fallback) {
  auto m = member(j, key);
  if (m && m->is_number()) return m->get<double>();
  return fallback;
}
bool JBool(const nlohmann::json& j, std::string_view key, bool fallback) {
  auto m = member(j, key);
  if (m && m->is_boolean()) return m->get<bool>();
  return fallback;
}
std::vector<std::string> JStrList(const nlohmann::json& j, std::string_view key) {
  std::vector<std::string> out;
  auto m = member(j, key);
  if (m && m->is_array()) {
    for (const auto& e : *m) {
      // Elements of other types are skipped, so ["a",1,"b"] gives two entries and positions can
      // shift.
      if (e.is_string()) out.push_back(e.get<std::string>());
    }
  }
  return out;
}

}  // namespace core
