#include "internal/sync/codec.h"

#include <functional>
#include <map>

#include "internal/core/encoding.h"
#include "internal/core/json.h"
#include "internal/sync/crypto.h"
#include "internal/sync/crypto_labels.h"

namespace velsync {

std::size_t entityKeyHash::operator()(const entityKey& k) const noexcept {
  const std::size_t a = std::hash<std::string>{}(k.kind);
  const std::size_t b = std::hash<std::string>{}(k.id);
  return a ^ (b + 0x9e3779b97f4a7c15ULL + (a << 6) + (a >> 2));
}

namespace {

bool isWS(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

// Copies the string token at t[i] (a '"'), escaping "<", ">", "&", U+2028
// and U+2029; returns the index after its closing quote.
std::size_t copyString(std::string_view t, std::size_t i, std::string& out) {
  out += '"';
  ++i;
  while (i < t.size()) {
    const char c = t[i];
    if (c == '\\') {
      out += c;
      if (i + 1 < t.size()) out += t[i + 1];
      i += 2;
    } else if (c == '"') {
      out += c;
      return i + 1;
    } else if (c == '<') {
      out += "\\u003c";
      ++i;
    } else if (c == '>') {
      out += "\\u003e";
      ++i;
    } else if (c == '&') {
      out += "\\u0026";
      ++i;
    } else if (static_cast<unsigned char>(c) == 0xE2 && i + 2 < t.size() &&
               static_cast<unsigned char>(t[i + 1]) == 0x80 &&
               (static_cast<unsigned char>(t[i + 2]) == 0xA8 || static_cast<unsigned char>(t[i + 2]) == 0xA9)) {
      out += static_cast<unsigned char>(t[i + 2]) == 0xA8 ? "\\u2028" : "\\u2029";
      i += 3;
    } else {
      out += c;
      ++i;
    }
  }
  return i;
}

// Copies the value at t[i] compactly; returns the index after it. The text
// is known to be valid JSON.
std::size_t compactValue(std::string_view t, std::size_t i, std::string& out) {
  if (t[i] == '"') return copyString(t, i, out);
  if (t[i] != '{' && t[i] != '[') {
    std::size_t j = i;
    while (j < t.size() && t[j] != ',' && t[j] != '}' && t[j] != ']' && !isWS(t[j])) ++j;
    out.append(t.substr(i, j - i));
    return j;
  }
  int depth = 0;
  while (i < t.size()) {
    const char c = t[i];
    if (c == '"') {
      i = copyString(t, i, out);
      continue;
    }
    ++i;
    if (isWS(c)) continue;
    out += c;
    if (c == '{' || c == '[') {
      ++depth;
    } else if ((c == '}' || c == ']') && --depth == 0) {
      break;
    }
  }
  return i;
}

std::size_t skipWS(std::string_view t, std::size_t i) {
  while (i < t.size() && isWS(t[i])) ++i;
  return i;
}

const core::Error& notObject() {
  static const core::Error e("JSON: value is not an object");
  return e;
}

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

std::string encodeMembers(const std::map<std::string, std::string>& sorted) {
  std::string out = "{";
  bool first = true;
  for (const auto& [k, v] : sorted) {
    if (!first) out += ',';
    first = false;
    core::AppendJSONString(out, k);
    out += ':';
    out += v;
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
  if (j->is_number_unsigned() && j->get<std::uint64_t>() > static_cast<std::uint64_t>(INT64_MAX)) return false;
  out = j->get<std::int64_t>();
  return true;
}

}  // namespace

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
  for (auto& [k, v] : *m) core::Wipe(v);
  return e;
}

core::Result<members> rawMembers(std::string_view t) {
  if (!nlohmann::json::accept(t)) return core::Fail(notObject());
  std::size_t i = skipWS(t, 0);
  if (i >= t.size() || t[i] != '{') return core::Fail(notObject());
  members out;
  i = skipWS(t, i + 1);
  if (t[i] == '}') return out;
  while (i < t.size()) {
    i = skipWS(t, i);
    std::string rawKey;
    i = compactValue(t, i, rawKey);
    auto key = core::ParseJSON(rawKey);
    if (!key || !key->is_string()) return core::Fail(notObject());
    i = skipWS(t, i);
    ++i;  // ':'
    i = skipWS(t, i);
    std::string value;
    i = compactValue(t, i, value);
    out.emplace_back(key->get<std::string>(), std::move(value));
    i = skipWS(t, i);
    if (i >= t.size() || t[i] == '}') break;
    ++i;  // ','
  }
  return out;
}

core::Result<std::vector<std::string>> rawElements(std::string_view t) {
  if (!nlohmann::json::accept(t)) return core::Fail("JSON: value is not a list");
  std::size_t i = skipWS(t, 0);
  std::vector<std::string> out;
  if (t.substr(i, 4) == "null") return out;
  if (t[i] != '[') return core::Fail("JSON: value is not a list");
  i = skipWS(t, i + 1);
  if (t[i] == ']') return out;
  while (i < t.size()) {
    i = skipWS(t, i);
    std::string value;
    i = compactValue(t, i, value);
    out.push_back(std::move(value));
    i = skipWS(t, i);
    if (i >= t.size() || t[i] == ']') break;
    ++i;  // ','
  }
  return out;
}

core::Result<std::string> canonicalObject(std::string_view text) {
  auto m = rawMembers(text);
  if (!m) return core::Fail(m.error());
  std::map<std::string, std::string> sorted;
  for (auto& [k, v] : *m) sorted[k] = std::move(v);
  std::string out = encodeMembers(sorted);
  for (auto& [k, v] : sorted) core::Wipe(v);
  return out;
}

core::Result<std::string> withMember(std::string_view text, std::string_view name, std::string_view rawValue) {
  auto m = rawMembers(text);
  if (!m) return core::Fail(m.error());
  std::map<std::string, std::string> sorted;
  for (auto& [k, v] : *m) sorted[k] = std::move(v);
  std::string compact;
  compactValue(rawValue, skipWS(rawValue, 0), compact);
  sorted[std::string(name)] = std::move(compact);
  return encodeMembers(sorted);
}

std::string wireID(std::span<const std::uint8_t> dataKey, std::string_view entityType, std::string_view localID) {
  return wireIDHash(dataKey, entityType, localID);
}

core::Result<core::SecretBytes> entityPlaintext(const storage::SyncEntity& e) {
  std::string body = "{\"id\":";
  core::AppendJSONString(body, e.EntityID);
  body += e.Deleted ? ",\"deleted\":true" : ",\"deleted\":false";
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

core::Result<std::string> fingerprint(std::span<const std::uint8_t> dataKey, const storage::SyncEntity& e) {
  auto plain = entityPlaintext(e);
  if (!plain) return core::Fail(plain.error());
  return contentHash(dataKey, e.EntityType, wireID(dataKey, e.EntityType, e.EntityID), plain->span());
}

core::Result<decodedRecord> decodeRecord(std::span<const std::uint8_t> dataKey, const SyncRecord& rec) {
  auto plain = DecryptEntity(dataKey, rec.EntityType, rec.EntityID, rec.NonceB64, rec.CiphertextB64);
  if (!plain) return core::Fail(plain.error());
  auto m = rawMembers(plain->view());
  if (!m) return core::Fail(ErrIntegrity());
  struct wipeMembers {
    members& m;
    ~wipeMembers() {
      for (auto& [k, v] : m) core::Wipe(v);
    }
  } wipe{*m};
  decodedRecord out;
  storage::SyncEntity& e = out.Entity;
  if (!rawString(findRaw(*m, "id"), e.EntityID) || !rawBool(findRaw(*m, "deleted"), e.Deleted) ||
      e.EntityID.empty()) {
    return core::Fail(ErrIntegrity());
  }
  const std::string* payload = findRaw(*m, "payload");
  if (e.Deleted != rec.Deleted || (e.Deleted && payload != nullptr)) return core::Fail(ErrIntegrity());
  const std::string hash = contentHash(dataKey, rec.EntityType, rec.EntityID, plain->span());
  if (!constantTimeEqual(hash, rec.ContentHash)) return core::Fail(ErrIntegrity());
  e.EntityType = rec.EntityType;
  if (payload != nullptr) e.Payload = *payload;
  e.UpdatedAt = rec.UpdatedAtMS;
  if (wireID(dataKey, e.EntityType, e.EntityID) != rec.EntityID) {
    wipeEntity(e);
    return core::Fail(ErrIntegrity());
  }
  auto fp = fingerprint(dataKey, e);
  if (!fp) {
    wipeEntity(e);
    return core::Fail(fp.error());
  }
  out.Fingerprint = std::move(*fp);
  return out;
}

core::Result<entityKey> referencedGroup(const storage::SyncEntity& e) {
  if (e.EntityType != "ssh_key" || e.Deleted) return entityKey{};
  auto m = rawMembers(e.Payload);
  if (!m) return core::Fail(ErrIntegrity());
  std::string group;
  if (!rawString(findRaw(*m, "group_id"), group)) return core::Fail(ErrIntegrity());
  return entityKey{"ssh_key_group", std::move(group)};
}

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
  core::Wipe(plain);
  if (!sealed) return core::Fail(sealed.error());
  core::JsonWriter w;
  w.BeginObject().Key("nonce").Bytes(sealed->Nonce).Key("ciphertext").Bytes(sealed->Ciphertext).EndObject();
  return w.Take();
}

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

void wipeEntity(storage::SyncEntity& e) { core::Wipe(e.Payload); }

void wipeChanges(std::vector<storage::SyncChange>& changes) {
  for (auto& ch : changes) {
    if (ch.Before) wipeEntity(*ch.Before);
    if (ch.Entity) wipeEntity(*ch.Entity);
  }
}

}  // namespace velsync
