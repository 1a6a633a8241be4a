/*
 * Carries the HTTP side of a client, from checking the profile to reading replies as JSON, as a
 * stream of lines or as error text. newProviderHTTP builds the core that the requests run on;
 * request puts the key into the header its kind expects and turns a reply outside 2xx into an
 * error. The decoder remembers its first type mismatch, so a caller can read many members and ask
 * for the status once at the end. Cancellation is checked before other failures are worded, so it
 * comes back as itself. Text quoted from a server is cut and has the key masked by
 * boundedErrorDetail before it enters an error.
 */
#include "internal/core/strings.h"
#include "internal/ai/provider/providerhttp.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <set>

#include "internal/core/httpstatus.h"
#include "internal/core/id.h"
#include "internal/core/remoteurl.h"
#include "internal/core/secret.h"
#include "internal/core/snippets.h"
#include "internal/vault/masking.h"

namespace provider {
namespace {

constexpr std::size_t kDetailLimit = 512;
// One byte more than kDetailLimit, so that boundedErrorDetail can tell a body that was cut from
// one of exactly 512 bytes.
constexpr std::size_t kErrorBodyLimit = 513;
constexpr std::size_t kModelListLimit = 32 * 1024 * 1024;
// Deeper values are refused before parsing, so that nothing recursive (the
// writer, the value's own printing) runs out of stack on hostile input.
constexpr int kMaxJSONDepth = 512;

// Marks errors made from an HTTP status: apiStatusError wraps it and APIStatusCode looks for it as
// a direct cause.
const core::Error& statusSentinel() {
  static const core::Error e("provider reply status");
  return e;
}

// The casts matter: std::tolower is undefined for negative values, which a signed char gives for
// bytes from 0x80 up.
bool equalFold(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (std::tolower(static_cast<unsigned char>(a[i])) != std::tolower(static_cast<unsigned char>(b[i]))) return false;
  }
  return true;
}

// The rune at s[i] and its length; an invalid byte gives (U+FFFD, 1, false).
struct rune {
  char32_t cp;
  std::size_t len;
  bool valid;
};
// Needs i < s.size(). For example E2 82 AC gives 0x2000 | 0x80 | 0x2C = U+20AC with length 3.
rune decodeRune(std::string_view s, std::size_t i) {
  auto b = [&](std::size_t k) { return static_cast<unsigned char>(s[k]); };
  unsigned char c = b(i);
  std::size_t n = s.size() - i;
  auto cont = [&](std::size_t k) { return (b(k) & 0xC0) == 0x80; };
  if (c < 0x80) return {c, 1, true};
  if (c >= 0xC2 && c <= 0xDF && n >= 2 && cont(i + 1)) return {char32_t((c & 0x1F) << 6 | (b(i + 1) & 0x3F)), 2, true};
  if (c >= 0xE0 && c <= 0xEF && n >= 3 && cont(i + 1) && cont(i + 2)) {
    char32_t v = (c & 0x0F) << 12 | (b(i + 1) & 0x3F) << 6 | (b(i + 2) & 0x3F);
    // Refuses overlong forms and the surrogate range, neither of which is valid UTF-8.
    if (v >= 0x800 && (v < 0xD800 || v > 0xDFFF)) return {v, 3, true};
  }
  if (c >= 0xF0 && c <= 0xF4 && n >= 4 && cont(i + 1) && cont(i + 2) && cont(i + 3)) {
    char32_t v = (c & 0x07) << 18 | (b(i + 1) & 0x3F) << 12 | (b(i + 2) & 0x3F) << 6 | (b(i + 3) & 0x3F);
    if (v >= 0x10000 && v <= 0x10FFFF) return {v, 4, true};
  }
  return {0xFFFD, 1, false};
}

// Runs of white space become one space, none at the ends.
std::string collapseSpace(std::string_view s) {
  std::string out;
  for (std::string_view field : core::SplitUnicodeFields(s)) {
    if (!out.empty()) out.push_back(' ');
    out.append(field);
  }
  return out;
}

std::string dropInvalidUTF8(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size();) {
    rune r = decodeRune(s, i);
    // Tests `valid`, not the code point, so a U+FFFD really present in the text is kept. An
    // invalid byte has length 1, so the loop still moves on.
    if (r.valid) out.append(s.substr(i, r.len));
    i += r.len;
  }
  return out;
}


bool unreserved(unsigned char c) { return std::isalnum(c) || c == '-' || c == '_' || c == '.' || c == '~'; }

std::string percent(unsigned char c) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  return {'%', kHex[c >> 4], kHex[c & 15]};
}

// Refuses nesting deeper than kMaxJSONDepth (strings are skipped).
bool depthOK(std::string_view text) {
  // Only the depth is counted, not whether brackets match; a stray closing bracket just makes it
  // negative, and the parser has to refuse such text.
  int depth = 0;
  bool inString = false, escaped = false;
  for (char c : text) {
    if (inString) {
      if (escaped)
        escaped = false;
      else if (c == '\\')
        escaped = true;
      else if (c == '"')
        inString = false;
      continue;
    }
    if (c == '"')
      inString = true;
    else if (c == '[' || c == '{') {
      // The 512th open bracket still passes and the 513th is refused.
      if (++depth > kMaxJSONDepth) return false;
    } else if (c == ']' || c == '}') {
      --depth;
    }
  }
  return true;
}

std::optional<std::string> queryUnescape(std::string_view s) {
  std::string out;
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '+') {
      out.push_back(' ');
    } else if (s[i] == '%') {
      // Both digits are checked first because std::stoi would throw on "zz" and would accept a
      // sign or a leading space. A cut escape such as "a%2" also gives nullopt.
      if (i + 2 >= s.size() || !std::isxdigit(static_cast<unsigned char>(s[i + 1])) ||
          !std::isxdigit(static_cast<unsigned char>(s[i + 2]))) {
        return std::nullopt;
      }
      out.push_back(static_cast<char>(std::stoi(std::string(s.substr(i + 1, 2)), nullptr, 16)));
      i += 2;
    } else {
      out.push_back(s[i]);
    }
  }
  return out;
}

std::string hostPort(const URLParts& u) { return u.port.empty() ? u.host : u.host + ":" + u.port; }

}  // namespace

// ---- reading replies leniently ----

core::Result<ojson> parseJSON(std::string_view text) {
  if (!depthOK(text)) return core::Fail("JSON nested too deeply");
  return core::ParseJSONObject<ojson>(text);
}

namespace {
// An exact name wins over one that differs in case: for "id", {"ID":1,"id":2} gives 2. Without an
// exact match the first case-insensitive one is taken. The pointer leads into `o` and is good only
// while `o` lives unchanged.
const ojson* findMember(const ojson& o, std::string_view key) {
  if (!o.is_object()) return nullptr;
  const ojson* found = nullptr;
  if (auto it = o.find(std::string(key)); it != o.end()) {
    found = &*it;
  } else {
    for (auto it2 = o.begin(); it2 != o.end(); ++it2) {
      if (equalFold(it2.key(), key)) {
        found = &it2.value();
        break;
      }
    }
  }
  return found;
}
}  // namespace

// A null member counts as absent, so the typed readers return their default for it without
// recording a mismatch.
const ojson* decoder::get(const ojson& o, std::string_view key) {
  const ojson* found = findMember(o, key);
  if (found == nullptr || found->is_null()) return nullptr;
  return found;
}

// Unlike get, this tells an explicit null ("null") from an absent member (empty string). The
// replace handler keeps dump from throwing on strings with invalid UTF-8.
std::string decoder::raw(const ojson& o, std::string_view key) {
  const ojson* found = findMember(o, key);
  if (found == nullptr) return {};
  return found->dump(-1, ' ', false, ojson::error_handler_t::replace);
}

void decoder::mismatch(std::string_view key, std::string_view want) {
  // Later mismatches are dropped, so the error names the first one met.
  if (!err_) err_ = "cannot decode member \"" + std::string(key) + "\" as " + std::string(want);
}

std::string decoder::str(const ojson& o, std::string_view key) {
  const ojson* v = get(o, key);
  if (v == nullptr) return {};
  if (!v->is_string()) {
    mismatch(key, "text");
    return {};
  }
  return v->get<std::string>();
}

std::optional<std::int64_t> decoder::optInteger(const ojson& o, std::string_view key) {
  const ojson* v = get(o, key);
  if (v == nullptr) return std::nullopt;
  // The unsigned test must come first, since is_number_integer is true for unsigned values too.
  // 9223372036854775808 would turn negative in the cast and is refused; a float such as 3.0 is a
  // mismatch as well.
  if (v->is_number_unsigned()) {
    auto u = v->get<std::uint64_t>();
    if (u > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
      mismatch(key, "an integer");
      return std::nullopt;
    }
    return static_cast<std::int64_t>(u);
  }
  if (v->is_number_integer()) return v->get<std::int64_t>();
  mismatch(key, "an integer");
  return std::nullopt;
}

// Absent, null and mistyped members all give 0; only status() tells the mistyped one apart.
std::int64_t decoder::integer(const ojson& o, std::string_view key) { return optInteger(o, key).value_or(0); }

bool decoder::boolean(const ojson& o, std::string_view key) {
  const ojson* v = get(o, key);
  if (v == nullptr) return false;
  if (!v->is_boolean()) {
    mismatch(key, "a boolean");
    return false;
  }
  return v->get<bool>();
}

const ojson* decoder::object(const ojson& o, std::string_view key) {
  const ojson* v = get(o, key);
  if (v != nullptr && !v->is_object()) {
    mismatch(key, "an object");
    return nullptr;
  }
  return v;
}

const ojson* decoder::array(const ojson& o, std::string_view key) {
  const ojson* v = get(o, key);
  if (v != nullptr && !v->is_array()) {
    mismatch(key, "a list");
    return nullptr;
  }
  return v;
}

bool decoder::record(const ojson& v) {
  // Null passes as an object without members, and get finds nothing in it.
  if (v.is_object() || v.is_null()) return true;
  if (!err_) err_ = std::string("cannot decode a JSON ") + v.type_name() + " as an object";
  return false;
}

core::Status decoder::status() const {
  if (err_) return core::Fail(*err_);
  return core::Ok();
}

// ---- writing request bodies ----

void writeValue(core::JsonWriter& w, const nlohmann::json& v) {
  switch (v.type()) {
    case nlohmann::json::value_t::boolean: w.Bool(v.get<bool>()); break;
    // Has its own case because values above the signed 64-bit maximum would not survive w.Int.
    case nlohmann::json::value_t::number_integer: w.Int(v.get<std::int64_t>()); break;
    case nlohmann::json::value_t::number_unsigned: w.Uint(v.get<std::uint64_t>()); break;
    case nlohmann::json::value_t::number_float: w.Double(v.get<double>()); break;
    case nlohmann::json::value_t::string: w.String(v.get_ref<const std::string&>()); break;
    case nlohmann::json::value_t::array:
      w.BeginArray();
      for (const auto& e : v) writeValue(w, e);
      w.EndArray();
      break;
    case nlohmann::json::value_t::object:
      w.BeginObject();
      for (auto it = v.begin(); it != v.end(); ++it) {
        w.Key(it.key());
        writeValue(w, it.value());
      }
      w.EndObject();
      break;
    // Besides null itself, binary and discarded values end here.
    default: w.Null(); break;
  }
}

std::string compactJSON(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  bool inString = false, escaped = false;
  for (std::size_t i = 0; i < s.size(); ++i) {
    char c = s[i];
    if (!inString) {
      if (c == ' ' || c == '\t' || c == '\n' || c == '\r') continue;
      if (c == '"') inString = true;
      out.push_back(c);
      continue;
    }
    // The character after a backslash is copied as it stands, so an escaped quote does not end the
    // string.
    if (escaped) {
      escaped = false;
      out.push_back(c);
    } else if (c == '\\') {
      escaped = true;
      out.push_back(c);
    } else if (c == '"') {
      inString = false;
      out.push_back(c);
    } else if (c == '<') {
      out += "\\u003c";
    } else if (c == '>') {
      out += "\\u003e";
    } else if (c == '&') {
      // U+2028 and U+2029 are E2 80 A8 and E2 80 A9 in UTF-8; all three bytes are replaced
      // together.
      out += "\\u0026";
    } else if (c == '\xE2' && i + 2 < s.size() && s[i + 1] == '\x80' && (s[i + 2] == '\xA8' || s[i + 2] == '\xA9')) {
      out += s[i + 2] == '\xA8' ? "\\u2028" : "\\u2029";
      i += 2;
    } else {
      out.push_back(c);
    }
  }
  return out;
}

// ---- small rules ----

bool jsonValueOK(std::string_view text) {
  // The order counts: the library's parser takes a NUL as the end of its input, so anything behind
  // one would go unchecked, and the depth must be known to be bounded before accept runs.
  return text.find('\0') == std::string_view::npos && depthOK(text) && ojson::accept(text);
}

// Blank text stands for an empty object. On failure the trimmed text comes back with false, so the
// caller can still use it.
std::pair<std::string, bool> jsonObject(std::string_view text) {
  std::string t(core::TrimUnicodeSpace(text));
  if (t.empty()) t = "{}";
  bool ok = depthOK(t) && core::CheckJSONObject(t).has_value();
  return {std::move(t), ok};
}

bool isSSEDone(std::string_view data) { return data == "[DONE]"; }

std::map<std::string, std::string> modelToolNames(const std::vector<Message>& messages) {
  std::map<std::string, std::string> names;
  for (const Message& m : messages) {
    for (const ToolCall& c : m.ToolCalls) {
      // When an ID occurs twice, the later call's name wins.
      if (!c.ID.empty()) names[c.ID] = c.Name;
    }
  }
  return names;
}

std::string newToolCallID(std::string_view prefix) {
  static constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZ234567";
  core::Bytes b = core::RandomBytes(26);
  std::string id(prefix);
  id.push_back('_');
  // The alphabet has 32 characters, so the low five bits of a byte pick each with equal chance: 90
  // & 31 = 26 gives '2'. 26 characters carry 130 random bits.
  for (std::uint8_t x : b) id.push_back(kAlphabet[x & 31]);
  return id;
}

double clampTemperature(double v, double max) {
  // NaN needs its own test: it fails both comparisons and would otherwise be returned unchanged.
  if (std::isnan(v) || v < 0) return 0;
  return v > max ? max : v;
}

std::vector<std::string> sortedModels(std::vector<std::string> names) {
  std::erase_if(names, [](const std::string& n) { return n.empty(); });
  // std::unique drops only neighbouring duplicates, so the sort has to come first: {"b", "", "a",
  // "b"} ends as {"a", "b"}.
  std::sort(names.begin(), names.end());
  names.erase(std::unique(names.begin(), names.end()), names.end());
  return names;
}

// Form encoding: "a b/c" becomes "a+b%2Fc".
std::string queryEscape(std::string_view s) {
  std::string out;
  for (unsigned char c : s) {
    if (unreserved(c))
      out.push_back(static_cast<char>(c));
    else if (c == ' ')
      out.push_back('+');
    else
      out += percent(c);
  }
  return out;
}

// A slash becomes %2F, so a name put into a path stays one segment, and a space becomes %20
// because '+' is literal here.
std::string pathEscape(std::string_view s) {
  std::string out;
  for (unsigned char c : s) {
    bool keep = unreserved(c) || c == '$' || c == '&' || c == '+' || c == ':' || c == '=' || c == '@';
    if (keep)
      out.push_back(static_cast<char>(c));
    else
      out += percent(c);
  }
  return out;
}

// ---- error hygiene ----

std::vector<std::string> keySpellings(std::string_view key) {
  // An empty key must give no spellings: an empty pattern matches everywhere, and
  // boundedErrorDetail subtracts 1 from each spelling's length.
  if (key.empty()) return {};
  std::string quoted;
  core::AppendJSONString(quoted, key);
  // The JSON form loses its surrounding quotes, since inside a longer string the key appears
  // without them: a"b is searched for as a\"b.
  return {std::string(key), quoted.substr(1, quoted.size() - 2), queryEscape(key), pathEscape(key)};
}

std::string safeErrorText(std::string_view text, std::string_view key) {
  std::string out(text);
  // The exact spellings are replaced first, while the text is still unchanged by the general
  // masking.
  for (const std::string& spelling : keySpellings(key)) core::ReplaceAll(out, spelling, vault::kRedacted);
  return vault::SanitizeLogText(out);
}

std::string boundedErrorDetail(std::string_view detail, std::string_view key) {
  std::string cut(detail);
  // The cut may fall inside a key and leave a beginning that no whole spelling matches. So the
  // longest tail that starts some spelling is replaced too: with key "abcdef", a text cut after
  // "abc" loses those three bytes and gets the mask instead.
  if (cut.size() > kDetailLimit) {
    cut.resize(kDetailLimit);
    std::size_t longest = 0;
    for (const std::string& spelling : keySpellings(key)) {
      // Whole spellings are left to safeErrorText, so the search starts one byte shorter.
      std::size_t top = std::min(spelling.size() - 1, kDetailLimit);
      for (std::size_t i = top; i > longest; --i) {
        if (std::string_view(cut).ends_with(std::string_view(spelling).substr(0, i))) {
          longest = i;
          break;
        }
      }
    }
    if (longest > 0) {
      cut.resize(cut.size() - longest);
      cut += vault::kRedacted;
    }
  }
  std::string out = collapseSpace(safeErrorText(cut, key));
  // Masking can lengthen the text, hence the second cut. It may split a character, whose leftover
  // bytes dropInvalidUTF8 then removes.
  if (out.size() > kDetailLimit) out.resize(kDetailLimit);
  // Dropping bytes can join the two halves of a key around an invalid byte:
  // mask once more.
  return safeErrorText(dropInvalidUTF8(out), key);
}

core::Error apiStatusError(int code, std::string text) {
  (void)code;  // the text starts with "HTTP <code>"; APIStatusCode reads it back
  return core::WrapText(statusSentinel(), std::move(text));
}

// Walks the chain to the error whose direct cause is the sentinel and reads the number back from
// its text, so "HTTP 404 Not Found" gives 404. The wording in readAPIError and the parsing here
// must change together.
std::optional<int> APIStatusCode(const core::Error& err) {
  for (const core::Error* e = &err; e != nullptr; e = e->Cause()) {
    const core::Error* cause = e->Cause();
    if (cause == nullptr || !cause->SameAs(statusSentinel())) continue;
    std::string_view text = e->Message();
    if (!text.starts_with("HTTP ")) return std::nullopt;
    int code = 0;
    for (std::size_t i = 5; i < text.size() && std::isdigit(static_cast<unsigned char>(text[i])); ++i) {
      code = code * 10 + (text[i] - '0');
      if (code > 999) return std::nullopt;
    }
    return code;
  }
  return std::nullopt;
}

core::Error readAPIError(Body& body, int code, std::string_view key) {
  std::string data;
  char buf[kErrorBodyLimit];
  while (data.size() < kErrorBodyLimit) {
    auto n = body.Read(buf, kErrorBodyLimit - data.size());
    // A failed read only shortens the detail; the status is still reported.
    if (!n || *n == 0) break;
    data.append(buf, *n);
  }
  std::string detail = boundedErrorDetail(data, key);
  core::Wipe(data);
  std::string text = "HTTP " + std::to_string(code);
  if (std::string_view reason = core::HTTPStatusText(code); !reason.empty()) text += " " + std::string(reason);
  if (!detail.empty()) text += ": " + detail;
  // The joined text is masked once more, as a match may span the joins.
  return apiStatusError(code, safeErrorText(text, key));
}

// The result keeps only text, not `err` as its cause, so APIStatusCode finds nothing in it. That
// is also why cancellation and deadline errors are returned as themselves: wrapped here, callers
// could no longer recognise them.
core::Error wrapError(const core::Context& ctx, std::string_view op, const core::Error& err, std::string_view key) {
  if (ctx.Done()) return ctx.Err();
  if (err.Is(core::ErrDeadlineExceeded())) return core::ErrDeadlineExceeded();
  if (err.Is(core::ErrCanceled())) return core::ErrCanceled();
  std::string text(op);
  text += ": ";
  text += boundedErrorDetail(err.Message(), key);
  return core::Error(safeErrorText(text, key));
}

// Any value other than null counts as an error, even an empty object or a number; those get the
// general message. The server's message is not masked here: wrapError does it once a data handler
// returns this error to readStream.
std::optional<core::Error> streamAPIError(const ojson* raw) {
  if (raw == nullptr || raw->is_null()) return std::nullopt;
  if (raw->is_object()) {
    decoder d;
    std::string message = d.str(*raw, "message");
    if (d.status() && !message.empty()) return core::Error(message);
  } else if (raw->is_string() && !raw->get_ref<const std::string&>().empty()) {
    return core::Error(raw->get<std::string>());
  }
  return core::Error("provider reported a stream error");
}

// ---- streams ----

Emit streamEmitter(const core::Context& ctx, const StreamCallback& cb) {
  // Only the address is kept, so the callback must outlive the emitter; the context is copied.
  const StreamCallback* target = &cb;
  return [ctx, target](StreamEvent ev) {
    if (!*target || ctx.Done()) return;
    (*target)(ev);
  };
}

core::Status finishStream(const core::Context& ctx, const Emit& emit, const std::string& stopReason,
                          const std::optional<Usage>& usage) {
  if (usage) {
    StreamEvent ev;
    ev.Usage = usage;
    emit(std::move(ev));
  }
  // The usage callback may have cancelled the context. The emitter would then drop the final event
  // silently, and returning Ok would report a finished chat that never sent it.
  if (ctx.Done()) return core::Fail(ctx.Err());
  StreamEvent done;
  done.Done = true;
  done.StopReason = stopReason;
  emit(std::move(done));
  return core::Ok();
}

// Returns true when `onData` asked to stop and false when the body ended. `buf` holds the bytes
// from `start` on that are not yet handled; it changes only once no full line is left, so the
// views passed to `onData` stay valid during the call.
core::Result<bool> readStream(const core::Context& ctx, Body& body, bool eventStream, const DataHandler& onData,
                              std::string_view key) {
  std::string buf;
  buf.reserve(4096);
  std::size_t start = 0;
  std::string event;
  bool eof = false;
  char chunk[16384];
  for (;;) {
    std::size_t nl = buf.find('\n', start);
    std::string_view line;
    if (nl != std::string::npos) {
      line = std::string_view(buf).substr(start, nl - start);
      start = nl + 1;
    } else if (eof) {
      // A last line without a newline is still handled, then the next round ends here.
      if (start >= buf.size()) return false;
      line = std::string_view(buf).substr(start);
      start = buf.size();
    } else {
      // Moves the unfinished line to the front, once per read rather than once per line.
      if (start > 0) {
        buf.erase(0, start);
        start = 0;
      }
      // The buffer is full without a newline. Without this check the read below would ask for 0
      // bytes.
      if (buf.size() >= kMaxStreamLine) {
        return core::Fail(
            wrapError(ctx, "read chat stream",
                      core::Error("stream line longer than " + std::to_string(kMaxStreamLine - 1) + " bytes"), key));
      }
      auto n = body.Read(chunk, std::min(sizeof chunk, kMaxStreamLine - buf.size()));
      if (!n) return core::Fail(wrapError(ctx, "read chat stream", n.error(), key));
      if (*n == 0)
        eof = true;
      else
        buf.append(chunk, *n);
      continue;
    }
    // Asked for each line, so lines already buffered are not delivered after a cancellation.
    if (ctx.Done()) return core::Fail(ctx.Err());
    if (line.ends_with('\r')) line.remove_suffix(1);
    line = core::TrimUnicodeSpace(line);
    std::string_view data;
    if (eventStream) {
      // A blank line ends an event, so its name must not carry over to the next.
      if (line.empty()) {
        event.clear();
        continue;
      }
      if (line.starts_with("event:")) {
        event = std::string(core::TrimUnicodeSpace(line.substr(6)));
        continue;
      }
      // Comment lines and other fields such as "id:" are skipped. Each data line is delivered by
      // itself, not joined with others of the same event.
      if (!line.starts_with("data:")) continue;
      data = core::TrimUnicodeSpace(line.substr(5));
    } else {
      data = line;
    }
    if (data.empty()) continue;
    core::Result<bool> r = onData(event, data);
    if (!r) return core::Fail(wrapError(ctx, "read chat stream", r.error(), key));
    if (*r) return true;
  }
}

// ---- the core of one client ----

core::Error providerHTTP::failure(std::string_view text) const { return core::Error(safeErrorText(text, keyText())); }

// Avoids a doubled version: with "/v1" and "/models", a base path ending in "/v1" gives "/models",
// any other gives "/v1/models".
std::string providerHTTP::versionedPath(std::string_view version, std::string_view path) const {
  if (std::string_view(base.path).ends_with(version)) return std::string(path);
  return std::string(version) + std::string(path);
}

core::Result<resolvedChat> providerHTTP::resolveChat(const ChatRequest& req) const {
  resolvedChat r;
  r.model = std::string(core::TrimUnicodeSpace(req.Model));
  if (r.model.empty()) r.model = profile.Model;
  if (r.model.empty()) return core::Fail(failure("a chat model is required"));
  r.maxTokens = req.MaxTokens >= 1 ? req.MaxTokens : profile.MaxTokens;
  // A request's explicit 0 is sent, whereas a profile's 0 means that none is.
  if (req.Temperature || profile.Temperature != 0) {
    // For Anthropic a value of 1.5 becomes 1.
    double max = profile.Kind == kKindAnthropic ? 1 : 2;
    r.temperature = clampTemperature(req.Temperature.value_or(profile.Temperature), max);
  }
  // These point into `req`, which must outlive the result.
  r.messages = &req.Messages;
  r.tools = &req.Tools;
  return r;
}

core::Result<std::unique_ptr<Response>> providerHTTP::request(const core::Context& ctx, std::string_view method,
                                                              std::string_view path, const Query& query,
                                                              const std::string* body, std::string_view accept) const {
  if (ctx.Done()) return core::Fail(ctx.Err());
  HTTPRequest req;
  req.method = std::string(method);
  req.url = profile.BaseURL + std::string(path);
  if (!query.empty()) {
    // The key belongs in a header only. A name or value that contains it is refused before
    // anything is sent, since URLs are easily copied into logs and messages.
    std::string_view k = keyText();
    std::string encoded;
    for (const auto& [name, values] : query) {
      if (!k.empty() && name.find(k) != std::string::npos) {
        return core::Fail(failure("provider request contains a credential in its query"));
      }
      for (const std::string& v : values) {
        if (!k.empty() && v.find(k) != std::string::npos) {
          return core::Fail(failure("provider request contains a credential in its query"));
        }
        // Each value makes its own pair, so name a with values 1 and 2 gives "a=1&a=2".
        if (!encoded.empty()) encoded.push_back('&');
        encoded += queryEscape(name) + "=" + queryEscape(v);
      }
    }
    if (!encoded.empty()) req.url += "?" + encoded;
  }
  req.headers.push_back("Accept: " + std::string(accept));
  // A null pointer means no body; an empty string still sends the content type.
  if (body != nullptr) {
    req.headers.push_back("Content-Type: application/json");
    req.body = *body;
  }
  if (profile.Kind == kKindAnthropic) {
    req.headers.push_back("Anthropic-Version: 2023-06-01");
    if (!key.empty()) req.headers.push_back("X-Api-Key: " + key.Reveal());
  } else if (profile.Kind == kKindGemini) {
    if (!key.empty()) req.headers.push_back("X-Goog-Api-Key: " + key.Reveal());
  } else if (!key.empty()) {
    req.headers.push_back("Authorization: Bearer " + key.Reveal());
  }
  auto resp = Do(ctx, client, std::move(req));
  if (!resp) return core::Fail(wrap(ctx, "send request", resp.error()));
  int code = (*resp)->status();
  // A redirect that the rule declined to follow also arrives here, and its 3xx status becomes an
  // error.
  if (code >= 200 && code <= 299) return resp;
  core::Error err = readAPIError(**resp, code, keyText());
  // Asked after the error body was read: a cancellation during that read must win over a status
  // error with a shortened text.
  if ((*resp)->context().Done()) return core::Fail((*resp)->context().Err());
  return core::Fail(err);
}

core::Result<ojson> providerHTTP::getJSON(const core::Context& ctx, std::string_view path, const Query& query) const {
  auto resp = request(ctx, "GET", path, query, nullptr, "application/json");
  if (!resp) return core::Fail(resp.error());
  std::string data;
  char buf[16384];
  for (;;) {
    auto n = (*resp)->Read(buf, sizeof buf);
    if (!n) return core::Fail(wrap((*resp)->context(), "decode model list", n.error()));
    if (*n == 0) break;
    data.append(buf, *n);
    // Checked after each chunk, so memory use passes the limit by less than 16 KiB before the list
    // is refused.
    if (data.size() > kModelListLimit) {
      return core::Fail(wrap(ctx, "decode model list", core::Error("model list larger than 32 MiB")));
    }
  }
  auto v = parseJSON(data);
  if (!v) return core::Fail(wrap(ctx, "decode model list", v.error()));
  decoder d;
  if (!d.record(*v)) return core::Fail(wrap(ctx, "decode model list", d.status().error()));
  return v;
}

// Calls `page` with an empty cursor first, then with the one each page returns, until that is
// empty. A failure on any page discards the names gathered so far.
core::Result<std::vector<std::string>> providerHTTP::listModelPages(const core::Context& ctx,
                                                                    const PageFn& page) const {
  std::vector<std::string> names;
  std::set<std::string> seen;
  std::string cursor;
  for (;;) {
    auto p = page(ctx, cursor);
    if (!p) return core::Fail(p.error());
    names.insert(names.end(), p->first.begin(), p->first.end());
    if (p->second.empty()) return sortedModels(std::move(names));
    // Any cursor seen before is refused, not just the last: the sequence a, b, a would otherwise
    // loop forever.
    if (!seen.insert(p->second).second) return core::Fail(failure("provider repeated the model list cursor"));
    cursor = p->second;
  }
}

core::Result<std::shared_ptr<const providerHTTP>> newProviderHTTP(const ProviderProfile& profile,
                                                                  vault::SecretString key, const HTTPClient* http) {
  auto p = std::make_shared<providerHTTP>();
  p->profile = profile.Normalized();
  // The key is stored before the first check because failure() masks it in the messages.
  p->key = std::move(key);
  const ProviderProfile& prof = p->profile;
  if (prof.Kind != kKindOpenAICompatible && prof.Kind != kKindAnthropic && prof.Kind != kKindGemini &&
      prof.Kind != kKindOllama) {
    return core::Fail(p->failure("unsupported provider kind"));
  }
  const core::Error badURL =
      p->failure("provider base URL must be an absolute HTTP(S) URL without credentials, query, or fragment");
  const std::string& url = prof.BaseURL;
  auto remote = core::ParseRemoteURL(url);
  auto parts = remote ? ParseURL(url) : std::nullopt;
  if (!parts) return core::Fail(badURL);
  // A key must not cross the network in clear text.
  if (!p->key.empty() && remote->PlainRemote()) {
    return core::Fail(
        p->failure("provider base URL must use https to send an API key to a host other than this computer"));
  }
  p->base = *parts;

  if (http != nullptr) p->client = *http;
  // Normalized caps the seconds at 9223372036, which fits as milliseconds; the test keeps the
  // multiplication from overflowing even without that cap.
  const std::chrono::milliseconds profileTimeout(prof.TimeoutSec > std::numeric_limits<std::int64_t>::max() / 1000
                                                     ? std::numeric_limits<std::int64_t>::max()
                                                     : prof.TimeoutSec * 1000);
  // With a profile limit of 90 s, a client limit of 5 s stays, while 0 (none) or 120 s becomes 90
  // s.
  if (p->client.timeout.count() <= 0 || p->client.timeout > profileTimeout) p->client.timeout = profileTimeout;
  RedirectRule previous = std::move(p->client.checkRedirect);
  // A plain pointer, because a shared_ptr held by the rule, which the object itself owns, would
  // form a cycle and never be freed. The rule must therefore not run after the object is gone.
  const providerHTTP* self = p.get();
  p->client.checkRedirect = [self, previous](std::string_view next, int followed) -> core::Result<bool> {
    auto u = ParseURL(next);
    // Follows only to the same scheme, host and port, so the key header is not carried to another
    // server.
    if (!u || u->scheme != self->base.scheme || !equalFold(hostPort(*u), hostPort(self->base)) || u->hasUser) {
      return false;
    }
    std::string_view k = self->keyText();
    if (!k.empty()) {
      for (const std::string& spelling : keySpellings(k)) {
        if (next.find(spelling) != std::string_view::npos) return false;
      }
      // The spellings above miss other encodings: with key "abc", "%61bc" matches none of them. So
      // each query name and value is decoded and searched again.
      std::string_view query;
      if (std::size_t q = next.find('?'); q != std::string_view::npos) query = next.substr(q + 1);
      if (std::size_t h = query.find('#'); h != std::string_view::npos) query = query.substr(0, h);
      while (!query.empty()) {
        std::size_t amp = query.find('&');
        std::string_view pair = query.substr(0, amp);
        query = amp == std::string_view::npos ? std::string_view() : query.substr(amp + 1);
        std::size_t eq = pair.find('=');
        for (std::string_view part :
             {pair.substr(0, eq), eq == std::string_view::npos ? std::string_view() : pair.substr(eq + 1)}) {
          auto decoded = queryUnescape(part);
          bool hit = decoded && decoded->find(k) != std::string::npos;
          if (decoded) core::Wipe(*decoded);
          if (hit) return false;
        }
      }
    }
    // The caller's rule is asked last and cannot permit what was refused above. It also replaces
    // the limit of 10, which applies only when there is no such rule.
    if (previous) return previous(next, followed);
    if (followed >= 10) return core::Fail("stopped after 10 redirects");
    return true;
  };
  return std::shared_ptr<const providerHTTP>(std::move(p));
}

}  // namespace provider
