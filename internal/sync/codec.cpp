/*
 * Turns sync entities into the exact bytes that get hashed, and received records back into checked
 * entities. JSON goes through one scanner that compacts values without reinterpreting them, so
 * numbers and nested order keep their written form. On the way out, entityPlaintext builds a body
 * around the payload from canonicalObject, and fingerprint hashes it. On the way in, decodeRecord
 * decrypts, parses with parseRecordBody and accepts the entity only if deleted flag, hash and id
 * agree. The conflict functions seal and open whole entities through the vault. No mutable state
 * is shared between calls.
 */
#include "internal/sync/codec.h"

#include <algorithm>
#include <functional>

#include "internal/core/encoding.h"
#include "internal/core/json.h"
#include "internal/sync/crypto.h"
#include "internal/sync/crypto_labels.h"

namespace velsync {

// Shifts of the first hash are mixed in so that order counts: kind "a" with id "b" generally lands
// elsewhere than kind "b" with id "a", which a plain XOR would map to one value.
std::size_t entityKeyHash::operator()(const entityKey& k) const noexcept {
  const std::size_t a = std::hash<std::string>{}(k.kind);
  const std::size_t b = std::hash<std::string>{}(k.id);
  return a ^ (b + 0x9e3779b97f4a7c15ULL + (a << 6) + (a >> 2));
}

namespace {

bool isWS(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

bool isDigit(char c) { return c >= '0' && c <= '9'; }
bool isHex(char c) { return isDigit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

// One pass over JSON text that checks its grammar and copies each value
// compactly: white space outside strings dropped, string escapes kept as
// written, except that "<", ">", "&", U+2028 and U+2029 are escaped. The
// text is known to be valid UTF-8.
class scanner {
 public:
  explicit scanner(std::string_view t) : t_(t) {}

  void skipWS() {
    while (i_ < t_.size() && isWS(t_[i_])) ++i_;
  }
  bool at(char c) const { return i_ < t_.size() && t_[i_] == c; }
  bool eat(char c) {
    skipWS();
    if (!at(c)) return false;
    ++i_;
    return true;
  }
  bool atEnd() {
    skipWS();
    return i_ == t_.size();
  }

  // Appends one string token, quotes included, and expects the opening quote at the current
  // position. On false, out and the position are left part way, so callers give up the whole scan.
  bool string(std::string& out) {
    if (!at('"')) return false;
    out += '"';
    ++i_;
    while (i_ < t_.size()) {
      // Plain bytes are copied in one run.
      std::size_t run = i_;
      // The run stops at each byte that needs a decision below. 0xE2 is one because it leads the
      // three-byte forms of U+2028 and U+2029. For another character such as the euro sign, E2 82
      // AC, the last branch copies E2 alone and the next run picks up 82 AC.
      while (run < t_.size()) {
        const auto b = static_cast<unsigned char>(t_[run]);
        if (b == '"' || b == '\\' || b < 0x20 || b == '<' || b == '>' || b == '&' || b == 0xE2) break;
        ++run;
      }
      out.append(t_.substr(i_, run - i_));
      i_ = run;
      if (i_ >= t_.size()) break;
      const char c = t_[i_];
      const auto u = static_cast<unsigned char>(c);
      if (c == '"') {
        out += c;
        ++i_;
        return true;
      }
      if (u < 0x20) return false;
      if (c == '\\') {
        if (i_ + 1 >= t_.size()) return false;
        const char e = t_[i_ + 1];
        if (e == 'u') {
          // The escape takes six bytes: with the backslash at 10, bytes 10 to 15 must exist, so a
          // text of 15 bytes fails.
          if (i_ + 6 > t_.size()) return false;
          for (std::size_t k = i_ + 2; k < i_ + 6; ++k) {
            if (!isHex(t_[k])) return false;
          }
          out.append(t_.substr(i_, 6));
          i_ += 6;
          continue;
        }
        if (e != '"' && e != '\\' && e != '/' && e != 'b' && e != 'f' && e != 'n' && e != 'r' && e != 't') {
          return false;
        }
        out += c;
        out += e;
        i_ += 2;
      } else if (c == '<') {
        out += "\\u003c";
        ++i_;
      } else if (c == '>') {
        out += "\\u003e";
        ++i_;
      } else if (c == '&') {
        out += "\\u0026";
        ++i_;
      } else if (u == 0xE2 && i_ + 2 < t_.size() && static_cast<unsigned char>(t_[i_ + 1]) == 0x80 &&
                 (static_cast<unsigned char>(t_[i_ + 2]) == 0xA8 || static_cast<unsigned char>(t_[i_ + 2]) == 0xA9)) {
        out += static_cast<unsigned char>(t_[i_ + 2]) == 0xA8 ? "\\u2028" : "\\u2029";
        i_ += 3;
      } else {
        out += c;
        ++i_;
      }
    }
    return false;
  }

  // Appends one value and stops just behind it. What follows is for the caller to check: "nullx"
  // passes here as null and fails when the caller finds the x where a comma, a bracket or the end
  // should be.
  bool value(std::string& out) {
    skipWS();
    if (i_ >= t_.size()) return false;
    const char c = t_[i_];
    if (c == '"') return string(out);
    if (c == '{' || c == '[') {
      // Bounds the recursion through object and array, so deeply nested input cannot exhaust the
      // stack: 512 levels pass and the next fails. The outer bracket that rawMembers, rawElements
      // and canonicalObject eat themselves is not counted.
      if (++depth_ > kMaxDepth) return false;
      const bool ok = c == '{' ? object(out) : array(out);
      --depth_;
      return ok;
    }
    if (c == '-' || isDigit(c)) return number(out);
    for (std::string_view word : {"true", "false", "null"}) {
      if (t_.substr(i_, word.size()) == word) {
        out.append(word);
        i_ += word.size();
        return true;
      }
    }
    return false;
  }

 private:
  static constexpr int kMaxDepth = 512;

  bool digits() {
    const std::size_t from = i_;
    while (i_ < t_.size() && isDigit(t_[i_])) ++i_;
    return i_ > from;
  }

  // The text is copied as written, so 1, 1.0 and 1e0 stay three different values to a hash. After
  // a leading zero no further digit is taken: "01" leaves the 1 behind, and the caller refuses it.
  bool number(std::string& out) {
    const std::size_t from = i_;
    if (at('-')) ++i_;
    if (at('0')) {
      ++i_;
    } else if (!digits()) {
      return false;
    }
    if (at('.')) {
      ++i_;
      if (!digits()) return false;
    }
    if (at('e') || at('E')) {
      ++i_;
      if (at('+') || at('-')) ++i_;
      if (!digits()) return false;
    }
    out.append(t_.substr(from, i_ - from));
    return true;
  }

  bool object(std::string& out) {
    ++i_;
    out += '{';
    if (eat('}')) {
      out += '}';
      return true;
    }
    while (true) {
      skipWS();
      if (!string(out) || !eat(':')) return false;
      out += ':';
      if (!value(out)) return false;
      // Going round again demands another name, so a trailing comma as in {"a":1,} fails.
      if (eat(',')) {
        out += ',';
        continue;
      }
      if (!eat('}')) return false;
      out += '}';
      return true;
    }
  }

  bool array(std::string& out) {
    ++i_;
    out += '[';
    if (eat(']')) {
      out += ']';
      return true;
    }
    while (true) {
      if (!value(out)) return false;
      if (eat(',')) {
        out += ',';
        continue;
      }
      if (!eat(']')) return false;
      out += ']';
      return true;
    }
  }

  std::string_view t_;
  std::size_t i_ = 0;
  int depth_ = 0;
};

const core::Error& notObject() {
  static const core::Error e("JSON: value is not an object");
  return e;
}

// Folds only A to Z; other letters, such as É, must match byte for byte.
bool foldEqual(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    char x = a[i], y = b[i];
    if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
    if (y >= 'A' && y <= 'Z') y = static_cast<char>(y - 'A' + 'a');
    if (x != y) return false;
  }
  return true;
}

using members = std::vector<std::pair<std::string, std::string>>;

// The raw value of a member: the exact name first, else one that differs in
// letter case; the last occurrence wins. Null when absent.
const std::string* findRaw(const members& m, std::string_view name) {
  // Both pointers refer into the list, so the result goes stale once the list changes. With
  // Name=1, name=2, NAME=3 a search for "name" gives 2; without the exact match it gives 3.
  const std::string* folded = nullptr;
  const std::string* exact = nullptr;
  for (const auto& [k, v] : m) {
    if (k == name) {
      exact = &v;
    } else if (foldEqual(k, name)) {
      folded = &v;
    }
  }
  return exact != nullptr ? exact : folded;
}

// The members in ascending byte order of their names; of repeated names the
// last one written wins.
std::string encodeMembers(members& m) {
  // Stability keeps repeated names in written order, which lets the loop drop all but the last:
  // a=1, b=2, a=3 becomes {"a":3,"b":2}. The caller's list is left reordered.
  std::stable_sort(m.begin(), m.end(), [](const auto& x, const auto& y) { return x.first < y.first; });
  std::string out = "{";
  bool first = true;
  for (std::size_t i = 0; i < m.size(); ++i) {
    if (i + 1 < m.size() && m[i + 1].first == m[i].first) continue;
    if (!first) out += ',';
    first = false;
    core::AppendJSONString(out, m[i].first);
    out += ':';
    out += m[i].second;
  }
  out += '}';
  return out;
}

// A raw value read as a string or a boolean; null leaves the default.
bool rawString(const std::string* raw, std::string& out) {
  if (raw == nullptr || *raw == "null") return true;
  auto j = core::ParseJSON(*raw);
  if (!j || !j->is_string()) return false;
  out = j->get<std::string>();
  return true;
}
bool rawBool(const std::string* raw, bool& out) {
  if (raw == nullptr || *raw == "null") return true;
  if (*raw == "true" || *raw == "false") {
    out = *raw == "true";
    return true;
  }
  return false;
}
bool rawInt(const std::string* raw, std::int64_t& out) {
  if (raw == nullptr || *raw == "null") return true;
  auto j = core::ParseJSON(*raw);
  if (!j || !j->is_number_integer()) return false;
  // 9223372036854775808 parses as an unsigned integer and would turn negative in the conversion
  // below, so it is refused. A fraction such as 1.0 has already failed as a non-integer.
  if (j->is_number_unsigned() && j->get<std::uint64_t>() > static_cast<std::uint64_t>(INT64_MAX)) return false;
  out = j->get<std::int64_t>();
  return true;
}

}  // namespace

// The payload stays raw JSON text: an absent one leaves the field as it was, and a null one is
// stored as the text null. A field of the wrong type fails the whole entity.
core::Result<storage::SyncEntity> decodeSyncEntity(std::string_view text) {
  auto m = rawMembers(text);
  if (!m) return core::Fail(ErrIntegrity());
  storage::SyncEntity e;
  const std::string* payload = findRaw(*m, "payload");
  if (!rawString(findRaw(*m, "entity_type"), e.EntityType) || !rawString(findRaw(*m, "entity_id"), e.EntityID) ||
      !rawBool(findRaw(*m, "deleted"), e.Deleted) || !rawInt(findRaw(*m, "updated_at_ms"), e.UpdatedAt)) {
    return core::Fail(ErrIntegrity());
  }
  if (payload != nullptr) e.Payload = *payload;
  // The payload pointer refers to one of these values, so the wipe has to come after the copy into
  // e.
  for (auto& [k, v] : *m) core::Wipe(v);
  return e;
}

// Lists the members in written order with repeats kept; choosing among repeats is left to findRaw
// and encodeMembers. Names are decoded, values stay raw.
core::Result<members> rawMembers(std::string_view t) {
  if (!core::IsValidUTF8(t) || !core::CheckJSONObject(t)) return core::Fail(notObject());
  scanner sc(t);
  members out;
  if (!sc.eat('{')) return core::Fail(notObject());
  if (!sc.eat('}')) {
    while (true) {
      sc.skipWS();
      std::string rawKey, value;
      if (!sc.string(rawKey) || !sc.eat(':') || !sc.value(value)) return core::Fail(notObject());
      std::string key;
      // The scanner has already escaped "<", ">" and "&", so a name such as "a<b" arrives with a
      // backslash and is decoded back here. A name without one only needs its quotes removed.
      if (rawKey.find('\\') == std::string::npos) {
        key = rawKey.substr(1, rawKey.size() - 2);
      } else {
        auto decoded = core::ParseJSON(rawKey);
        if (!decoded || !decoded->is_string()) return core::Fail(notObject());
        key = decoded->get<std::string>();
      }
      out.emplace_back(std::move(key), std::move(value));
      if (sc.eat(',')) continue;
      if (!sc.eat('}')) return core::Fail(notObject());
      break;
    }
  }
  if (!sc.atEnd()) return core::Fail(notObject());
  return out;
}

core::Result<std::vector<std::string>> rawElements(std::string_view t) {
  static const core::Error notList("JSON: value is not a list");
  if (!core::IsValidUTF8(t)) return core::Fail(notList);
  scanner sc(t);
  std::vector<std::string> out;
  sc.skipWS();
  // null counts as an empty list, so the result does not tell it from []. Anything after the word,
  // as in "null 1", fails.
  if (sc.at('n')) {
    std::string v;
    if (!sc.value(v) || v != "null" || !sc.atEnd()) return core::Fail(notList);
    return out;
  }
  if (!sc.eat('[')) return core::Fail(notList);
  if (!sc.eat(']')) {
    while (true) {
      std::string value;
      if (!sc.value(value)) return core::Fail(notList);
      out.push_back(std::move(value));
      if (sc.eat(',')) continue;
      if (!sc.eat(']')) return core::Fail(notList);
      break;
    }
  }
  if (!sc.atEnd()) return core::Fail(notList);
  return out;
}

// Sorts the outer members by decoded name and leaves nested objects in their written order:
// {"b":{"z":1,"y":2},"a":3} becomes {"a":3,"b":{"z":1,"y":2}}. Payloads that differ only in outer
// member order or white space therefore hash alike.
core::Result<std::string> canonicalObject(std::string_view t) {
  // Every payload of every run passes here, so the members are compacted back
  // to back into one buffer and sorted as spans of it.
  if (!core::IsValidUTF8(t) || !core::CheckJSONObject(t)) return core::Fail(notObject());
  // Offsets rather than views, because buf can move when it grows: escaping "<" alone turns one
  // byte into six.
  struct span {
    std::size_t keyAt, keyLen, valueAt, valueLen;
    int decoded;  // index into `decoded` for a key written with escapes, else -1
  };
  std::string buf;
  buf.reserve(t.size() + 16);
  struct wipeBuf {
    std::string& b;
    ~wipeBuf() { core::Wipe(b); }
  } wipe{buf};
  std::vector<span> spans;
  std::vector<std::string> decoded;
  scanner sc(t);
  if (!sc.eat('{')) return core::Fail(notObject());
  if (!sc.eat('}')) {
    while (true) {
      sc.skipWS();
      const std::size_t keyToken = buf.size();
      if (!sc.string(buf)) return core::Fail(notObject());
      // With "id" as the first token buf holds four bytes, so keyAt is 1 and keyLen is 2. The
      // quotes lie just outside the span, and the plain branch below takes them back in by
      // starting at keyAt - 1.
      span m{keyToken + 1, buf.size() - keyToken - 2, 0, 0, -1};
      if (std::string_view(buf).substr(m.keyAt, m.keyLen).find('\\') != std::string_view::npos) {
        // At this point the rest of buf is the name token alone. Once the value is appended, the
        // same slice would hold more than the name.
        auto key = core::ParseJSON(std::string_view(buf).substr(keyToken));
        if (!key || !key->is_string()) return core::Fail(notObject());
        m.decoded = static_cast<int>(decoded.size());
        decoded.push_back(key->get<std::string>());
      }
      if (!sc.eat(':')) return core::Fail(notObject());
      m.valueAt = buf.size();
      if (!sc.value(buf)) return core::Fail(notObject());
      m.valueLen = buf.size() - m.valueAt;
      spans.push_back(m);
      if (sc.eat(',')) continue;
      if (!sc.eat('}')) return core::Fail(notObject());
      break;
    }
  }
  if (!sc.atEnd()) return core::Fail(notObject());
  const auto name = [&](const span& m) -> std::string_view {
    return m.decoded >= 0 ? std::string_view(decoded[static_cast<std::size_t>(m.decoded)])
                          : std::string_view(buf).substr(m.keyAt, m.keyLen);
  };
  std::stable_sort(spans.begin(), spans.end(), [&](const span& x, const span& y) { return name(x) < name(y); });
  std::string out;
  out.reserve(buf.size() + 2);
  out += '{';
  bool first = true;
  for (std::size_t i = 0; i < spans.size(); ++i) {
    if (!first) out += ',';
    first = false;
    // Written afresh from the decoded name, so the output does not depend on which escapes the
    // input used.
    if (spans[i].decoded >= 0) {
      core::AppendJSONString(out, name(spans[i]));
    } else {
      out.append(buf, spans[i].keyAt - 1, spans[i].keyLen + 2);  // plain characters: written as read
    }
    out += ':';
    out.append(buf, spans[i].valueAt, spans[i].valueLen);
  }
  out += '}';
  return out;
}

// Adds the member or replaces it: the new one goes last, and encodeMembers keeps the last of equal
// names. A name that differs in letter case stays beside it. rawValue must be exactly one JSON
// value, so "1 2" fails.
core::Result<std::string> withMember(std::string_view text, std::string_view name, std::string_view rawValue) {
  auto m = rawMembers(text);
  if (!m) return core::Fail(m.error());
  std::string compact;
  scanner sc(rawValue);
  if (!sc.value(compact) || !sc.atEnd()) return core::Fail("JSON: invalid member value");
  m->emplace_back(std::string(name), std::move(compact));
  return encodeMembers(*m);
}

std::string wireID(std::span<const std::uint8_t> dataKey, std::string_view entityType, std::string_view localID) {
  return wireIDHash(dataKey, entityType, localID);
}

// The member order is fixed because contentHash runs over these bytes, and another layout would
// change the hashes. A deleted entity "a1" at version 3 gives {"id":"a1","deleted":true,"ver":3};
// a version of 0 or less leaves "ver" out. Type and update time are not part of the body.
core::Result<core::SecretBytes> entityPlaintext(const storage::SyncEntity& e, std::int64_t version) {
  std::string body = "{\"id\":";
  core::AppendJSONString(body, e.EntityID);
  body += e.Deleted ? ",\"deleted\":true" : ",\"deleted\":false";
  if (version > 0) body += ",\"ver\":" + std::to_string(version);
  if (!e.Deleted) {
    auto payload = canonicalObject(e.Payload);
    if (!payload) return core::Fail(ErrIntegrity());
    body += ",\"payload\":";
    body += *payload;
    core::Wipe(*payload);
  }
  body += '}';
  core::SecretBytes out(body);
  core::Wipe(body);
  return out;
}

// The type is missing from the body, so it is passed to the hash separately. The update time is in
// neither, so an entity with only a new time keeps its fingerprint.
core::Result<std::string> fingerprint(std::span<const std::uint8_t> dataKey, const storage::SyncEntity& e) {
  auto plain = entityPlaintext(e);
  if (!plain) return core::Fail(plain.error());
  return contentHash(dataKey, e.EntityType, wireID(dataKey, e.EntityType, e.EntityID), plain->span());
}

// An empty id or a negative version is refused. HasPayload records presence, not content:
// "payload":null sets it too, which is enough for decodeRecord to refuse a deleted record.
core::Result<recordBody> parseRecordBody(std::string_view plaintext) {
  auto m = rawMembers(plaintext);
  if (!m) return core::Fail(ErrIntegrity());
  // Declared after m, so it runs on each return while m still exists; by then the payload has been
  // copied into out.
  struct wipeMembers {
    members& m;
    ~wipeMembers() {
      for (auto& [k, v] : m) core::Wipe(v);
    }
  } wipe{*m};
  recordBody out;
  if (!rawString(findRaw(*m, "id"), out.ID) || !rawBool(findRaw(*m, "deleted"), out.Deleted) || out.ID.empty() ||
      !rawInt(findRaw(*m, "ver"), out.Version) || out.Version < 0) {
    return core::Fail(ErrIntegrity());
  }
  if (const std::string* payload = findRaw(*m, "payload"); payload != nullptr) {
    out.HasPayload = true;
    out.Payload = *payload;
  }
  return out;
}

// Returns an entity only when the outer fields checked here agree with the decrypted body. Once
// the payload has moved into out, each failing return wipes it first.
core::Result<decodedRecord> decodeRecord(std::span<const std::uint8_t> dataKey, const SyncRecord& rec) {
  auto plain = DecryptEntity(dataKey, rec.EntityType, rec.EntityID, rec.NonceB64, rec.CiphertextB64);
  if (!plain) return core::Fail(plain.error());
  auto body = parseRecordBody(plain->view());
  if (!body) return core::Fail(body.error());
  decodedRecord out;
  storage::SyncEntity& e = out.Entity;
  e.EntityID = std::move(body->ID);
  e.Deleted = body->Deleted;
  e.Payload = std::move(body->Payload);
  out.Version = body->Version;
  if (e.Deleted != rec.Deleted || (e.Deleted && body->HasPayload)) {
    wipeEntity(e);
    return core::Fail(ErrIntegrity());
  }
  // Taken over the bytes as decrypted, version included. The fingerprint further down is a
  // separate hash, over a body built anew from the entity.
  const std::string hash = contentHash(dataKey, rec.EntityType, rec.EntityID, plain->span());
  if (!constantTimeEqual(hash, rec.ContentHash)) {
    wipeEntity(e);
    return core::Fail(ErrIntegrity());
  }
  e.EntityType = rec.EntityType;
  e.UpdatedAt = rec.UpdatedAtMS;
  // Needs the EntityType set just above. Deriving the wire id again from the local id inside the
  // body ties the two together, so a body that names another entity is refused even when its
  // content hash matches.
  if (wireID(dataKey, e.EntityType, e.EntityID) != rec.EntityID) {
    wipeEntity(e);
    return core::Fail(ErrIntegrity());
  }
  // Encoding the entity again also checks its payload: a live record without one has an empty text
  // here, which canonicalObject refuses.
  auto fp = fingerprint(dataKey, e);
  if (!fp) {
    wipeEntity(e);
    return core::Fail(fp.error());
  }
  out.Fingerprint = std::move(*fp);
  return out;
}

const core::Error& ErrRolledBack() {
  static const core::Error e("sync: 远端送回了比本设备已同步版本更旧的记录，已拒绝");
  return e;
}

// With version 4 and hash h already seen, 5 passes, 4 passes only with hash h, as when the same
// record is delivered again, and 3 fails. With no seen version above 0 there is nothing to compare
// against, so the record passes.
bool versionAllowed(const storage::SyncSeenVersion* seen, std::int64_t version, std::string_view hash) {
  if (seen == nullptr || seen->Version <= 0) return true;
  if (version > seen->Version) return true;
  return version == seen->Version && hash == seen->ContentHash;
}

// Type and id are in the text in every case. The name is an extra, so a payload that does not
// parse or has no name just leaves it out.
core::Error rolledBackError(const storage::SyncEntity& named) {
  std::string text = std::string(ErrRolledBack().Message()) + "：" + named.EntityType + " " + named.EntityID;
  // The name a user knows the entity by; a secret's payload is never read.
  if (!named.Deleted && named.EntityType != "secret") {
    if (auto m = rawMembers(named.Payload)) {
      std::string name;
      const std::string* raw = findRaw(*m, named.EntityType == "snippet" ? "title" : "name");
      if (rawString(raw, name) && !name.empty()) text += " “" + name + "”";
    }
  }
  return core::WrapText(ErrRolledBack(), std::move(text));
}

// An ssh_key without a group still returns the kind "ssh_key_group", with an empty id, so callers
// must test the id to learn whether a group is referenced. A payload that cannot be read is an
// error, not a missing group.
core::Result<entityKey> referencedGroup(const storage::SyncEntity& e) {
  if (e.EntityType != "ssh_key" || e.Deleted) return entityKey{};
  auto m = rawMembers(e.Payload);
  if (!m) return core::Fail(ErrIntegrity());
  std::string group;
  if (!rawString(findRaw(*m, "group_id"), group)) return core::Fail(ErrIntegrity());
  return entityKey{"ssh_key_group", std::move(group)};
}

// The vault receives this id both when sealing and when opening, so a copy has to be opened with
// the id it was sealed under.
std::string localSealID(std::string_view conflictID) {
  return std::string(conflictID) + std::string(labels::kConflictLocalTag);
}
std::string remoteSealID(std::string_view conflictID) {
  return std::string(conflictID) + std::string(labels::kConflictRemoteTag);
}

core::Result<std::string> sealConflict(core::SecretSealer* vault, std::string_view sealID,
                                       const storage::SyncEntity& e) {
  if (vault == nullptr) return core::Fail(core::ErrVaultLocked());
  std::string plain = storage::EncodeSyncEntity(e);
  auto sealed = vault->Seal(sealID, labels::kConflictCopyKind, core::AsBytes(plain));
  // Wiped before the result is checked, so the failing path clears it as well.
  core::Wipe(plain);
  if (!sealed) return core::Fail(sealed.error());
  core::JsonWriter w;
  w.BeginObject().Key("nonce").Bytes(sealed->Nonce).Key("ciphertext").Bytes(sealed->Ciphertext).EndObject();
  return w.Take();
}

// The text is checked before the vault, so damaged text gives ErrIntegrity even when the vault is
// null, and ErrVaultLocked means that the nonce and ciphertext at least decoded.
core::Result<storage::SyncEntity> openConflict(core::SecretSealer* vault, std::string_view sealID,
                                               std::string_view text) {
  auto j = core::ParseJSON(text);
  if (!j) return core::Fail(ErrIntegrity());
  std::string nonceB64, ctB64;
  if (!ObjectReader(*j).Str("nonce", nonceB64).Str("ciphertext", ctB64).Status()) return core::Fail(ErrIntegrity());
  auto nonce = core::Base64Decode(nonceB64);
  auto ct = core::Base64Decode(ctB64);
  if (!nonce || !ct) return core::Fail(ErrIntegrity());
  if (vault == nullptr) return core::Fail(core::ErrVaultLocked());
  auto plain = vault->Open(sealID, labels::kConflictCopyKind, *nonce, *ct);
  if (!plain) return core::Fail(plain.error());
  return decodeSyncEntity(plain->view());
}

// Clears the payload alone; type, id, deleted flag and time stay readable.
void wipeEntity(storage::SyncEntity& e) { core::Wipe(e.Payload); }

// The changes stay in the list with their payloads cleared. Either side of a change may be absent
// and is then skipped.
void wipeChanges(std::vector<storage::SyncChange>& changes) {
  for (auto& ch : changes) {
    if (ch.Before) wipeEntity(*ch.Before);
    if (ch.Entity) wipeEntity(*ch.Entity);
  }
}

}  // namespace velsync
