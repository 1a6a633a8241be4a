#include "internal/importer/jsonvalue.h"

#include <algorithm>
#include <cstdint>

#include "internal/core/json.h"

namespace importer {

namespace {

bool isJSONSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }
bool isDigit(char c) { return c >= '0' && c <= '9'; }

void appendRune(std::string& out, std::uint32_t cp) {
  if (cp < 0x80) {
    out += static_cast<char>(cp);
  } else if (cp < 0x800) {
    out += static_cast<char>(0xC0 | cp >> 6);
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else if (cp < 0x10000) {
    out += static_cast<char>(0xE0 | cp >> 12);
    out += static_cast<char>(0x80 | (cp >> 6 & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | cp >> 18);
    out += static_cast<char>(0x80 | (cp >> 12 & 0x3F));
    out += static_cast<char>(0x80 | (cp >> 6 & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  }
}

// Thrown inside the reader only; ReadJSONDocument turns it into an error.
struct Failure {
  bool incomplete;
  std::size_t at;
  bool tooDeep = false;
};

class Reader {
 public:
  explicit Reader(std::string_view in) : in_(in) {}

  JsonValue Document() {
    skipSpace();
    JsonValue v = value(0);
    return v;
  }
  bool Rest() {
    skipSpace();
    return pos_ < in_.size();
  }

 private:
  [[noreturn]] void fail() const { throw Failure{pos_ >= in_.size(), pos_ + 1}; }
  [[noreturn]] void failDepth() const { throw Failure{false, pos_ + 1, true}; }
  char peek() const {
    if (pos_ >= in_.size()) fail();
    return in_[pos_];
  }
  void skipSpace() {
    while (pos_ < in_.size() && isJSONSpace(in_[pos_])) ++pos_;
  }
  void expect(char c) {
    if (peek() != c) fail();
    ++pos_;
  }

  JsonValue value(int depth) {
    JsonValue v;
    char c = peek();
    switch (c) {
      case '{': return object(depth + 1);
      case '[': return array(depth + 1);
      case '"':
        v.kind = JsonValue::Kind::String;
        v.text = string();
        return v;
      case 't':
        literal("true");
        v.kind = JsonValue::Kind::Bool;
        v.text = "true";
        return v;
      case 'f':
        literal("false");
        v.kind = JsonValue::Kind::Bool;
        v.text = "false";
        return v;
      case 'n': literal("null"); return v;
      default:
        if (c == '-' || isDigit(c)) {
          v.kind = JsonValue::Kind::Number;
          v.text = number();
          return v;
        }
        fail();
    }
  }

  void literal(std::string_view word) {
    for (char w : word) expect(w);
  }

  std::string number() {
    std::size_t start = pos_;
    if (peek() == '-') ++pos_;
    if (peek() == '0') {
      ++pos_;
    } else if (isDigit(peek())) {
      while (pos_ < in_.size() && isDigit(in_[pos_])) ++pos_;
    } else {
      fail();
    }
    if (pos_ < in_.size() && in_[pos_] == '.') {
      ++pos_;
      if (!isDigit(peek())) fail();
      while (pos_ < in_.size() && isDigit(in_[pos_])) ++pos_;
    }
    if (pos_ < in_.size() && (in_[pos_] == 'e' || in_[pos_] == 'E')) {
      ++pos_;
      if (peek() == '+' || peek() == '-') ++pos_;
      if (!isDigit(peek())) fail();
      while (pos_ < in_.size() && isDigit(in_[pos_])) ++pos_;
    }
    return std::string(in_.substr(start, pos_ - start));
  }

  std::uint32_t hex4() {
    std::uint32_t v = 0;
    for (int i = 0; i < 4; ++i) {
      char c = peek();
      std::uint32_t d;
      if (c >= '0' && c <= '9') {
        d = static_cast<std::uint32_t>(c - '0');
      } else if (c >= 'a' && c <= 'f') {
        d = static_cast<std::uint32_t>(c - 'a' + 10);
      } else if (c >= 'A' && c <= 'F') {
        d = static_cast<std::uint32_t>(c - 'A' + 10);
      } else {
        fail();
      }
      v = v << 4 | d;
      ++pos_;
    }
    return v;
  }

  std::string string() {
    expect('"');
    std::string raw;  // may hold invalid UTF-8 until the end
    while (true) {
      char c = peek();
      if (c == '"') {
        ++pos_;
        break;
      }
      if (static_cast<unsigned char>(c) < 0x20) fail();
      if (c != '\\') {
        std::size_t end = pos_;
        while (end < in_.size() && in_[end] != '"' && in_[end] != '\\' &&
               static_cast<unsigned char>(in_[end]) >= 0x20) {
          ++end;
        }
        raw.append(in_.substr(pos_, end - pos_));
        pos_ = end;
        continue;
      }
      ++pos_;
      char e = peek();
      ++pos_;
      switch (e) {
        case '"': raw += '"'; break;
        case '\\': raw += '\\'; break;
        case '/': raw += '/'; break;
        case 'b': raw += '\b'; break;
        case 'f': raw += '\f'; break;
        case 'n': raw += '\n'; break;
        case 'r': raw += '\r'; break;
        case 't': raw += '\t'; break;
        case 'u': {
          std::uint32_t cp = hex4();
          if (cp >= 0xD800 && cp < 0xDC00 && pos_ + 1 < in_.size() && in_[pos_] == '\\' && in_[pos_ + 1] == 'u') {
            std::size_t save = pos_;
            pos_ += 2;
            std::uint32_t lo = hex4();
            if (lo >= 0xDC00 && lo < 0xE000) {
              cp = 0x10000 + ((cp - 0xD800) << 10) + (lo - 0xDC00);
            } else {
              pos_ = save;  // the second escape is read on its own
            }
          }
          if (cp >= 0xD800 && cp < 0xE000) cp = 0xFFFD;
          appendRune(raw, cp);
          break;
        }
        default: --pos_; fail();
      }
    }
    return core::ToValidUTF8(raw);
  }

  JsonValue array(int depth) {
    if (depth > kMaxJSONDepth) failDepth();
    expect('[');
    JsonValue v;
    v.kind = JsonValue::Kind::Array;
    v.items = std::make_unique<std::vector<JsonValue>>();
    skipSpace();
    if (peek() == ']') {
      ++pos_;
      return v;
    }
    while (true) {
      skipSpace();
      v.items->push_back(value(depth));
      skipSpace();
      if (peek() == ',') {
        ++pos_;
        continue;
      }
      expect(']');
      return v;
    }
  }

  JsonValue object(int depth) {
    if (depth > kMaxJSONDepth) failDepth();
    expect('{');
    JsonValue v;
    v.kind = JsonValue::Kind::Object;
    v.members = std::make_unique<std::vector<JsonValue::Member>>();
    skipSpace();
    if (peek() == '}') {
      ++pos_;
      return v;
    }
    while (true) {
      skipSpace();
      if (peek() != '"') fail();
      std::string key = string();
      skipSpace();
      expect(':');
      skipSpace();
      v.members->emplace_back(std::move(key), value(depth));
      skipSpace();
      if (peek() == ',') {
        ++pos_;
        continue;
      }
      expect('}');
      break;
    }
    // Sorted by key; of members with equal keys the last one written stays.
    auto& m = *v.members;
    std::stable_sort(m.begin(), m.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
    std::vector<JsonValue::Member> unique;
    unique.reserve(m.size());
    for (auto& member : m) {
      if (!unique.empty() && unique.back().first == member.first) {
        unique.back().second = std::move(member.second);
      } else {
        unique.push_back(std::move(member));
      }
    }
    m = std::move(unique);
    return v;
  }

  std::string_view in_;
  std::size_t pos_ = 0;
};

}  // namespace

JsonValue::JsonValue() = default;
JsonValue::~JsonValue() = default;
JsonValue::JsonValue(JsonValue&&) noexcept = default;
JsonValue& JsonValue::operator=(JsonValue&&) noexcept = default;

const JsonValue* JsonValue::Find(std::string_view key) const {
  if (kind != Kind::Object || !members) return nullptr;
  auto it = std::lower_bound(members->begin(), members->end(), key,
                             [](const Member& m, std::string_view k) { return m.first < k; });
  if (it == members->end() || it->first != key) return nullptr;
  return &it->second;
}

core::Result<JsonValue> ReadJSONDocument(std::string_view bytes) {
  Reader r(bytes);
  try {
    JsonValue v = r.Document();
    if (r.Rest()) return core::Fail("unexpected data after JSON document");
    return v;
  } catch (const Failure& f) {
    if (f.tooDeep) {
      return core::Fail("JSON nests more than " + std::to_string(kMaxJSONDepth) + " arrays and objects at byte " +
                        std::to_string(f.at));
    }
    if (f.incomplete) return core::Fail("invalid or incomplete JSON document");
    return core::Fail("invalid JSON at byte " + std::to_string(f.at));
  }
}

}  // namespace importer
