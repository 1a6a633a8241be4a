/*
 * Packs the store's folders, connections, keys, hosts, forwards, proxies, snippets and secrets
 * into one passphrase-encrypted file, and restores them from it. Export gathers the lists, turns
 * them into JSON, derives a key with Argon2id from the passphrase and a random salt, and seals the
 * JSON behind a short clear header. Import runs the same path backwards and hands the decoded
 * assets to the store. Both directions need an unlocked vault. Decrypted secrets pass through
 * several buffers on the way, so the order of the wipe calls and early returns matters.
 */
#include "internal/backup/bundle.h"

#include <algorithm>
#include <cctype>

#include "internal/core/encoding.h"
#include "internal/core/json.h"
#include "internal/storage/store.h"
#include "internal/vault/crypto.h"
#include "internal/vault/vault.h"

namespace backup {

// The function-local static is built on the first call and then lives on, so the returned
// reference stays valid for callers that hold it.
const core::Error& ErrNotBackupFile() {
  static const core::Error e("backup: 不是有效的 Velmora .vlb 加密备份文件");
  return e;
}

// One message covers both causes because authenticated decryption fails in the same way for a
// wrong key and for altered data.
const core::Error& ErrWrongBackupPassphrase() {
  static const core::Error e("backup: 备份解锁口令错误或备份文件已被篡改");
  return e;
}

const core::Error& ErrNewerBackupVersion() {
  static const core::Error e("backup: 此备份由更新版本的 Velmora 制作，请升级后再恢复");
  return e;
}

// Takes the leading bytes and the full file size separately, so five bytes of content are enough
// to judge a file. The version is compared before the length: a file with a higher version byte is
// reported as newer even if it is very short. Version 0 counts as no backup at all.
std::optional<core::Error> CheckBundleHeader(std::span<const std::uint8_t> head, std::uint64_t total) {
  if (head.size() < 5 || core::AsText(head.first(4)) != kBundleMagic || head[4] == 0) return ErrNotBackupFile();
  if (head[4] > kBundleVersion) return ErrNewerBackupVersion();
  // The size must exceed header plus tag, so at least one byte of encrypted payload is present.
  // The fixed-offset slices taken when opening rely on this check.
  if (total <= kHeaderSize + kTagSize) return ErrNotBackupFile();
  return std::nullopt;
}

namespace {

bool isDeviceLocalKind(core::SecretKind kind) {
  return !core::IsSyncableSecretKind(kind);  // the sync credentials stay on the device
}

// Clears only the plaintexts; the records, their ids and the list length stay usable afterwards.
void wipeSecrets(std::vector<core::DecryptedSecretRecord>& secrets) {
  for (auto& s : secrets) s.Plaintext.Reset();
}

// ---- writing ----

template <typename T, typename F>
void writeList(core::JsonWriter& w, std::string_view key, const std::vector<T>& list, F&& one) {
  // An empty list is written as an empty array, not as null. The callback must write exactly one
  // complete JSON value per item.
  w.Key(key).BeginArray();
  for (const auto& item : list) one(w, item);
  w.EndArray();
}

// The member names here and in the writers below form the file format and must match those read in
// DecodePayload. A name changed on one side raises no error: the reader treats the key as absent
// and leaves the field at its default.
void writeFolder(core::JsonWriter& w, const core::Folder& f) {
  w.BeginObject()
      .Str("id", f.ID)
      .Str("parent_id", f.ParentID)
      .Str("name", f.Name)
      .I64("sort_order", f.SortOrder)
      .I64("created_at", f.CreatedAt)
      .EndObject();
}

void writeConnection(core::JsonWriter& w, const core::Connection& c) {
  w.BeginObject()
      .Str("id", c.ID)
      .Str("folder_id", c.FolderID)
      .Str("group_name", c.GroupName)
      .Str("name", c.Name)
      .Str("host", c.Host)
      .I64("port", c.Port)
      .Str("username", c.Username)
      .Str("auth_type", c.AuthType)
      .Str("credential_secret_id", c.CredentialSecretID)
      .Str("key_id", c.KeyID)
      .Str("totp_secret_id", c.TOTPSecretID)
      .Str("totp_prompt_hint", c.TOTPPromptHint);
  // The two string lists go through Key and StringList because they are optional lists rather than
  // plain members, which is why the chain of calls is interrupted here.
  w.Key("jump_chain").StringList(c.JumpChain);
  w.Str("proxy_id", c.ProxyID);
  w.Key("tags").StringList(c.Tags);
  w.Boolean("favorite", c.Favorite)
      .I64("sort_order", c.SortOrder)
      .Str("initial_dir", c.InitialDir)
      .I64("keep_alive_sec", c.KeepAliveSec)
      .Boolean("allow_legacy_crypto", c.AllowLegacyCrypto)
      .Boolean("monitor_enabled", c.MonitorEnabled)
      .Boolean("allow_mcp", c.AllowMCP)
      .I64("last_connected_at", c.LastConnectedAt)
      .I64("updated_at", c.UpdatedAt)
      .EndObject();
}

void writeKeyGroup(core::JsonWriter& w, const core::SSHKeyGroup& g) {
  w.BeginObject().Str("id", g.ID).Str("name", g.Name).EndObject();
}

void writeKey(core::JsonWriter& w, const core::SSHKeyRecord& k) {
  w.BeginObject()
      .Str("id", k.ID)
      .Str("group_id", k.GroupID)
      .Str("name", k.Name)
      .Str("algorithm", k.Algorithm)
      .I64("bits", k.Bits)
      .Str("fingerprint_sha256", k.FingerprintSHA256)
      .Str("public_key", k.PublicKey)
      .Str("private_key_secret_id", k.PrivateKeySecretID)
      .Str("passphrase_secret_id", k.PassphraseSecretID)
      .I64("created_at", k.CreatedAt)
      .I64("updated_at", k.UpdatedAt)
      .EndObject();
}

void writeKnownHost(core::JsonWriter& w, const core::KnownHostRecord& h) {
  w.BeginObject()
      .Str("host_port", h.HostPort)
      .Str("key_type", h.KeyType)
      .Str("fingerprint_sha256", h.FingerprintSHA256)
      .Str("public_key_base64", h.PublicKeyBase64)
      .I64("first_seen_at", h.FirstSeenAt)
      .I64("updated_at", h.UpdatedAt)
      .EndObject();
}

void writeForward(core::JsonWriter& w, const core::PortForwardRule& r) {
  w.BeginObject()
      .Str("id", r.ID)
      .Str("connection_id", r.ConnectionID)
      .Str("name", r.Name)
      .Str("kind", r.Kind)
      .Str("bind_addr", r.BindAddr)
      .I64("bind_port", r.BindPort)
      .Str("target_host", r.TargetHost)
      .I64("target_port", r.TargetPort)
      .Boolean("auto_start", r.AutoStart)
      .Boolean("standalone", r.Standalone)
      .I64("updated_at", r.UpdatedAt)
      .EndObject();
}

void writeProxy(core::JsonWriter& w, const core::ProxyConfig& p) {
  w.BeginObject()
      .Str("id", p.ID)
      .Str("name", p.Name)
      .Str("protocol", p.Protocol)
      .Str("host", p.Host)
      .I64("port", p.Port)
      .Str("username", p.Username)
      .Str("password_secret_id", p.PasswordSecretID)
      .I64("updated_at", p.UpdatedAt)
      .EndObject();
}

void writeSnippet(core::JsonWriter& w, const core::Snippet& s) {
  w.BeginObject()
      .Str("id", s.ID)
      .Str("category", s.Category)
      .Str("title", s.Title)
      .Str("template", s.Template)
      .Boolean("require_confirm", s.RequireConfirm)
      .Boolean("auto_enter", s.AutoEnter)
      .I64("sort_order", s.SortOrder)
      .I64("updated_at", s.UpdatedAt)
      .EndObject();
}

// A record without a kind is still written, with an empty kind name, so it is not lost from the
// list. The plaintext must come out as the Base64 text that objectReader::bytes decodes.
void writeSecret(core::JsonWriter& w, const core::DecryptedSecretRecord& s) {
  w.BeginObject().Str("id", s.ID).Str("kind", s.Kind ? core::SecretKindName(*s.Kind) : std::string_view());
  w.Key("plaintext").Bytes(s.Plaintext.span());
  w.I64("updated_at", s.UpdatedAt).EndObject();
}

// ---- reading ----

// Reads one JSON object's members by name, without regard to letter case;
// the first type error is kept.
class objectReader {
 public:
  // Keeps a reference to the object and a view of the name, so both must outlive the reader. The
  // name serves only to build error texts.
  objectReader(const nlohmann::json& obj, std::string_view what) : obj_(obj), what_(what) {}

  const nlohmann::json* find(std::string_view key) const {
    // A non-object has no members. readList lets null elements through, and for those each lookup
    // ends here, leaving an item with default values.
    if (!obj_.is_object()) return nullptr;
    const nlohmann::json* hit = nullptr;
    for (auto it = obj_.begin(); it != obj_.end(); ++it) {
      const std::string& k = it.key();
      // An exact match wins wherever it stands. With both "ID" and "id" in the object, looking up
      // "id" gives the value of "id", even if "ID" was met first and remembered in hit.
      if (k == key) return &it.value();
      // The lengths are compared first because std::equal walks the key as far as the member name
      // reaches and would read past a shorter one. The casts to unsigned char are needed since
      // std::tolower is undefined for negative char values.
      if (hit == nullptr && k.size() == key.size() &&
          std::equal(k.begin(), k.end(), key.begin(), [](char a, char b) {
            return std::tolower(static_cast<unsigned char>(a)) == std::tolower(static_cast<unsigned char>(b));
          })) {
        hit = &it.value();
      }
    }
    return hit;
  }

  // Shares its contract with the other readers: an absent or null member leaves the output
  // untouched and is no error, while a wrong type is recorded through fail and also leaves the
  // output untouched.
  void str(std::string_view key, std::string& out) {
    const auto* v = find(key);
    if (v == nullptr || v->is_null()) return;
    if (!v->is_string()) return fail(key, "string");
    out = v->get<std::string>();
  }
  void str(std::string_view key, core::SparseText& out) {
    std::string text = out;  // an absent or null key leaves the value as it was
    str(key, text);
    out = std::move(text);
  }
  void i64(std::string_view key, std::int64_t& out) {
    const auto* v = find(key);
    if (v == nullptr || v->is_null()) return;
    // Unsigned values are tested first because the JSON library also reports them as integers, and
    // a plain conversion would wrap large ones. 9223372036854775807 is accepted, while
    // 9223372036854775808 is refused.
    if (v->is_number_unsigned()) {
      if (v->get<std::uint64_t>() > static_cast<std::uint64_t>(INT64_MAX)) return fail(key, "int64");
      out = static_cast<std::int64_t>(v->get<std::uint64_t>());
      return;
    }
    // Numbers with a fraction or exponent are held as floating point and refused here, so 22.0 is
    // not accepted where 22 is.
    if (!v->is_number_integer()) return fail(key, "int64");
    out = v->get<std::int64_t>();
  }
  void boolean(std::string_view key, bool& out) {
    const auto* v = find(key);
    if (v == nullptr || v->is_null()) return;
    if (!v->is_boolean()) return fail(key, "bool");
    out = v->get<bool>();
  }
  void strings(std::string_view key, std::optional<std::vector<std::string>>& out) {
    const auto* v = find(key);
    if (v == nullptr || v->is_null()) return;
    if (!v->is_array()) return fail(key, "[]string");
    // Collected in a local list first, so a bad element leaves the output as it was. An empty
    // array sets an empty list, whereas null or an absent key leaves the optional unset in a new
    // item.
    std::vector<std::string> list;
    for (const auto& e : *v) {
      if (!e.is_string()) return fail(key, "string");
      list.push_back(e.get<std::string>());
    }
    out = std::move(list);
  }
  // A secret kind by its stored name; none for an absent, null or unknown
  // name (the restore passes such a secret over and counts it).
  void secretKind(std::string_view key, std::optional<core::SecretKind>& out) {
    std::string name;
    str(key, name);
    auto kind = core::ParseSecretKind(name);
    out = kind ? std::optional(*kind) : std::nullopt;
  }
  // Padded standard Base64 into secret bytes.
  void bytes(std::string_view key, core::SecretBytes& out) {
    const auto* v = find(key);
    if (v == nullptr || v->is_null()) return;
    if (!v->is_string()) return fail(key, "[]uint8");
    auto decoded = core::Base64Decode(v->get_ref<const std::string&>());
    if (!decoded) {
      if (!err_) err_ = "illegal base64 data in " + std::string(what_) + "." + std::string(key);
      return;
    }
    out = core::SecretBytes(std::span<const std::uint8_t>(*decoded));
    // The decoded buffer is a second copy of the secret and is overwritten once the SecretBytes
    // has been built from it.
    core::Wipe(*decoded);
  }

  const std::optional<std::string>& error() const { return err_; }

 private:
  // Later failures are dropped, so a caller may read all members in a row and check error() once
  // at the end; the message names the first member that failed.
  void fail(std::string_view key, std::string_view type) {
    if (!err_) err_ = "cannot read " + std::string(what_) + "." + std::string(key) + " as " + std::string(type);
  }
  const nlohmann::json& obj_;
  std::string_view what_;
  std::optional<std::string> err_;
};

core::Error jsonError(std::string_view text) { return core::Error("backup json: " + std::string(text)); }

// Reads the list under `key` with `one`; null or absent gives `present` false.
template <typename T, typename F>
core::Status readList(const objectReader& top, std::string_view key, std::vector<T>& out, bool* present, F&& one) {
  const auto* v = top.find(key);
  // Set to false before the checks, so a caller that gets an error or a missing list does not see
  // a stale true.
  if (present) *present = false;
  if (v == nullptr || v->is_null()) return core::Ok();
  if (!v->is_array()) return core::Fail(jsonError("cannot read " + std::string(key) + " as a list"));
  if (present) *present = true;
  out.reserve(v->size());
  for (const auto& e : *v) {
    if (!e.is_object() && !e.is_null()) {
      return core::Fail(jsonError("cannot read an element of " + std::string(key) + " as an object"));
    }
    // Value-initialised, so members absent from the JSON end up empty, zero or false rather than
    // undefined.
    T item{};
    objectReader r(e, key);
    one(r, item);
    // Reading stops at the first bad element, but the elements before it remain in out. A caller
    // whose list holds secrets must wipe them on failure.
    if (r.error()) return core::Fail(jsonError(*r.error()));
    out.push_back(std::move(item));
  }
  return core::Ok();
}

// Overwrites the Base64 plaintexts of a parsed payload.
void wipeParsedSecrets(nlohmann::json& doc) {
  if (!doc.is_object()) return;
  // Goes through each top-level array instead of only "secrets", because the reader finds that
  // list under any letter case. Only direct members of the array's objects are examined, which is
  // the depth at which writeSecret puts the plaintext.
  for (auto it = doc.begin(); it != doc.end(); ++it) {
    if (!it.value().is_array()) continue;
    for (auto& e : it.value()) {
      if (!e.is_object()) continue;
      for (auto m = e.begin(); m != e.end(); ++m) {
        if (m.value().is_string()) {
          // Member names are lowered for the same reason: "Plaintext" is read as the plaintext
          // too, so it has to be wiped as well. get_ref gives the string stored in the document,
          // so the original is overwritten and not a copy.
          std::string lower = m.key();
          std::transform(lower.begin(), lower.end(), lower.begin(),
                         [](unsigned char ch) { return static_cast<char>(std::tolower(ch)); });
          if (lower == "plaintext") core::Wipe(m.value().get_ref<std::string&>());
        }
      }
    }
  }
}

}  // namespace

// Used on export and again on import, so device-bound credentials found in a file are not restored
// either. Order is kept among the remaining records.
void omitSyncCredentials(std::vector<core::DecryptedSecretRecord>& secrets) {
  std::vector<core::DecryptedSecretRecord> kept;
  kept.reserve(secrets.size());
  for (auto& s : secrets) {
    // Records with no known kind are kept; the restore deals with them and counts them. Dropped
    // records have their plaintext cleared at once.
    if (s.Kind && isDeviceLocalKind(*s.Kind)) {
      s.Plaintext.Reset();
      continue;
    }
    kept.push_back(std::move(s));
  }
  secrets = std::move(kept);
}

// The returned string contains the secrets in readable form, so the caller has to wipe it after
// use.
std::string EncodePayload(const BundlePayload& p) {
  const auto& a = p.Assets;
  core::JsonWriter w;
  w.BeginObject().I64("exported_at", p.ExportedAt).Str("app_version", p.AppVersion);
  writeList(w, "folders", a.Folders, writeFolder);
  writeList(w, "connections", a.Connections, writeConnection);
  // Null says that the groups were not given, an empty array says that there are none.
  // DecodePayload keeps the two apart.
  if (a.SSHKeyGroups) {
    writeList(w, "ssh_key_groups", *a.SSHKeyGroups, writeKeyGroup);
  } else {
    w.Key("ssh_key_groups").Null();
  }
  writeList(w, "ssh_keys", a.SSHKeys, writeKey);
  writeList(w, "known_hosts", a.KnownHosts, writeKnownHost);
  writeList(w, "port_forwards", a.PortForwards, writeForward);
  writeList(w, "proxies", a.Proxies, writeProxy);
  writeList(w, "snippets", a.Snippets, writeSnippet);
  writeList(w, "secrets", a.Secrets, writeSecret);
  w.EndObject();
  return w.Take();
}

// Tolerant of gaps, strict on types: unknown members are ignored, and an input of {} decodes to an
// empty payload without error, but one member of the wrong type fails the whole decode.
core::Result<BundlePayload> DecodePayload(std::string_view json) {
  auto parsed = core::ParseJSON(json);
  if (!parsed) return core::Fail(core::Wrap(parsed.error(), "backup json"));
  // Wipes the parsed document on every return below, including the error paths. It is declared
  // after parsed, so its destructor runs while the document still exists.
  struct WipeOnExit {
    nlohmann::json& j;
    ~WipeOnExit() { wipeParsedSecrets(j); }
  } wipe{*parsed};
  if (!parsed->is_object()) return core::Fail(jsonError("the payload is not a JSON object"));

  BundlePayload out;
  objectReader top(*parsed, "payload");
  top.i64("exported_at", out.ExportedAt);
  top.str("app_version", out.AppVersion);
  if (top.error()) return core::Fail(jsonError(*top.error()));
  auto& a = out.Assets;

  core::Status st = readList(top, "folders", a.Folders, nullptr, [](objectReader& r, core::Folder& f) {
    r.str("id", f.ID);
    r.str("parent_id", f.ParentID);
    r.str("name", f.Name);
    r.i64("sort_order", f.SortOrder);
    r.i64("created_at", f.CreatedAt);
  });
  if (!st) return core::Fail(st.error());
  st = readList(top, "connections", a.Connections, nullptr, [](objectReader& r, core::Connection& c) {
    r.str("id", c.ID);
    r.str("folder_id", c.FolderID);
    r.str("group_name", c.GroupName);
    r.str("name", c.Name);
    r.str("host", c.Host);
    r.i64("port", c.Port);
    r.str("username", c.Username);
    r.str("auth_type", c.AuthType);
    r.str("credential_secret_id", c.CredentialSecretID);
    r.str("key_id", c.KeyID);
    r.str("totp_secret_id", c.TOTPSecretID);
    r.str("totp_prompt_hint", c.TOTPPromptHint);
    r.strings("jump_chain", c.JumpChain);
    r.str("proxy_id", c.ProxyID);
    r.strings("tags", c.Tags);
    r.boolean("favorite", c.Favorite);
    r.i64("sort_order", c.SortOrder);
    r.str("initial_dir", c.InitialDir);
    r.i64("keep_alive_sec", c.KeepAliveSec);
    r.boolean("allow_legacy_crypto", c.AllowLegacyCrypto);
    r.boolean("monitor_enabled", c.MonitorEnabled);
    r.boolean("allow_mcp", c.AllowMCP);
    r.i64("last_connected_at", c.LastConnectedAt);
    r.i64("updated_at", c.UpdatedAt);
  });
  if (!st) return core::Fail(st.error());
  std::vector<core::SSHKeyGroup> groups;
  bool groupsPresent = false;
  // Read into a local list, because the target is optional and must stay unset when the key is
  // null or absent. Only a real array, even an empty one, sets it.
  st = readList(top, "ssh_key_groups", groups, &groupsPresent, [](objectReader& r, core::SSHKeyGroup& g) {
    r.str("id", g.ID);
    r.str("name", g.Name);
  });
  if (!st) return core::Fail(st.error());
  if (groupsPresent) a.SSHKeyGroups = std::move(groups);
  st = readList(top, "ssh_keys", a.SSHKeys, nullptr, [](objectReader& r, core::SSHKeyRecord& k) {
    r.str("id", k.ID);
    r.str("group_id", k.GroupID);
    r.str("name", k.Name);
    r.str("algorithm", k.Algorithm);
    r.i64("bits", k.Bits);
    r.str("fingerprint_sha256", k.FingerprintSHA256);
    r.str("public_key", k.PublicKey);
    r.str("private_key_secret_id", k.PrivateKeySecretID);
    r.str("passphrase_secret_id", k.PassphraseSecretID);
    r.i64("created_at", k.CreatedAt);
    r.i64("updated_at", k.UpdatedAt);
  });
  if (!st) return core::Fail(st.error());
  st = readList(top, "known_hosts", a.KnownHosts, nullptr, [](objectReader& r, core::KnownHostRecord& h) {
    r.str("host_port", h.HostPort);
    r.str("key_type", h.KeyType);
    r.str("fingerprint_sha256", h.FingerprintSHA256);
    r.str("public_key_base64", h.PublicKeyBase64);
    r.i64("first_seen_at", h.FirstSeenAt);
    r.i64("updated_at", h.UpdatedAt);
  });
  if (!st) return core::Fail(st.error());
  st = readList(top, "port_forwards", a.PortForwards, nullptr, [](objectReader& r, core::PortForwardRule& f) {
    r.str("id", f.ID);
    r.str("connection_id", f.ConnectionID);
    r.str("name", f.Name);
    r.str("kind", f.Kind);
    r.str("bind_addr", f.BindAddr);
    r.i64("bind_port", f.BindPort);
    r.str("target_host", f.TargetHost);
    r.i64("target_port", f.TargetPort);
    r.boolean("auto_start", f.AutoStart);
    r.boolean("standalone", f.Standalone);
    r.i64("updated_at", f.UpdatedAt);
  });
  if (!st) return core::Fail(st.error());
  st = readList(top, "proxies", a.Proxies, nullptr, [](objectReader& r, core::ProxyConfig& p) {
    r.str("id", p.ID);
    r.str("name", p.Name);
    r.str("protocol", p.Protocol);
    r.str("host", p.Host);
    r.i64("port", p.Port);
    r.str("username", p.Username);
    r.str("password_secret_id", p.PasswordSecretID);
    r.i64("updated_at", p.UpdatedAt);
  });
  if (!st) return core::Fail(st.error());
  st = readList(top, "snippets", a.Snippets, nullptr, [](objectReader& r, core::Snippet& s) {
    r.str("id", s.ID);
    r.str("category", s.Category);
    r.str("title", s.Title);
    r.str("template", s.Template);
    r.boolean("require_confirm", s.RequireConfirm);
    r.boolean("auto_enter", s.AutoEnter);
    r.i64("sort_order", s.SortOrder);
    r.i64("updated_at", s.UpdatedAt);
  });
  if (!st) return core::Fail(st.error());
  // Read last, so a failure in one of the earlier lists returns before any secret has been decoded
  // into the payload.
  st = readList(top, "secrets", a.Secrets, nullptr, [](objectReader& r, core::DecryptedSecretRecord& s) {
    r.str("id", s.ID);
    r.secretKind("kind", s.Kind);
    r.bytes("plaintext", s.Plaintext);
    r.i64("updated_at", s.UpdatedAt);
  });
  if (!st) {
    // If the third secret is malformed, the first two are already decoded in the list; they are
    // cleared before the error is returned.
    wipeSecrets(a.Secrets);
    return core::Fail(st.error());
  }
  return out;
}

// The cost settings are constants that are not stored in the file. Changing any of them yields a
// different key for the same passphrase and salt, so existing backups would no longer open.
core::Result<core::SecretBytes> DeriveBundleKey(std::string_view passphrase, std::span<const std::uint8_t> salt) {
  return vault::DeriveArgon2id(passphrase, salt, kKDFTime, kKDFMemoryKiB, kKDFLanes);
}

// Builds magic, version byte, salt, nonce and ciphertext, in that order. The salt and nonce must
// have exactly kSaltSize and kNonceSize bytes, since the opening code finds each part by fixed
// offset and no lengths are stored. A nonce must not be used twice with the same key.
core::Result<core::Bytes> SealBundle(std::string_view passphrase, std::span<const std::uint8_t> salt,
                                     std::span<const std::uint8_t> nonce, std::string_view json) {
  auto key = DeriveBundleKey(passphrase, salt);
  if (!key) return core::Fail(key.error());
  auto sealed = vault::AeadSealWithNonce(key->span(), nonce, core::AsBytes(json), kBundleLabel);
  // Cleared before the result is checked, so the key is gone on the failure path too.
  key->Reset();
  if (!sealed) return core::Fail(sealed.error());
  core::Bytes out;
  out.reserve(kHeaderSize + sealed->Ciphertext.size());
  out.insert(out.end(), kBundleMagic.begin(), kBundleMagic.end());
  out.push_back(kBundleVersion);
  out.insert(out.end(), salt.begin(), salt.end());
  out.insert(out.end(), nonce.begin(), nonce.end());
  out.insert(out.end(), sealed->Ciphertext.begin(), sealed->Ciphertext.end());
  return out;
}

// Lets a caller that already holds the derived key open the file without repeating the slow
// derivation. It checks the header itself because it can be called without OpenBundle.
core::Result<core::SecretBytes> OpenBundleWithKey(std::span<const std::uint8_t> file,
                                                  std::span<const std::uint8_t> key) {
  if (auto bad = CheckBundleHeader(file, file.size())) return core::Fail(*bad);
  // The nonce follows 4 magic bytes, 1 version byte and the salt; everything from kHeaderSize on
  // is ciphertext with its tag. The label has to equal the one used in SealBundle, or
  // authentication fails.
  auto opened = vault::AeadOpen(key, file.subspan(5 + kSaltSize, kNonceSize), file.subspan(kHeaderSize), kBundleLabel);
  if (!opened) return core::Fail(ErrWrongBackupPassphrase());
  return std::move(*opened);
}

core::Result<core::SecretBytes> OpenBundle(std::span<const std::uint8_t> file, std::string_view passphrase) {
  // Checked before deriving, so a file of another type is turned away without the cost of
  // Argon2id, and the salt slice below stays within the file.
  if (auto bad = CheckBundleHeader(file, file.size())) return core::Fail(*bad);
  auto key = DeriveBundleKey(passphrase, file.subspan(5, kSaltSize));
  if (!key) return core::Fail(key.error());
  auto opened = OpenBundleWithKey(file, key->span());
  key->Reset();
  return opened;
}

// Any list that cannot be read aborts the export, so a partial backup is not produced. The
// passphrase and vault checks come before the store is read.
core::Result<core::Bytes> ExportBundle(const core::Context& ctx, storage::Store& store, vault::EnvelopeVault* vault,
                                       std::string_view passphrase) {
  if (passphrase.size() < 4) return core::Fail("请设置至少 4 位备份加密口令");
  if (vault == nullptr || vault->IsLocked()) return core::Fail(core::ErrVaultLocked());

  BundlePayload p;
  auto& a = p.Assets;
  auto folders = store.ListFolders(ctx);
  if (!folders) return core::Fail(folders.error());
  a.Folders = std::move(*folders);
  auto conns = store.ListConnections(ctx);
  if (!conns) return core::Fail(conns.error());
  a.Connections = std::move(*conns);
  auto groups = store.ListSSHKeyGroups(ctx);
  if (!groups) return core::Fail(groups.error());
  a.SSHKeyGroups = std::move(*groups);
  auto keys = store.ListSSHKeys(ctx);
  if (!keys) return core::Fail(keys.error());
  a.SSHKeys = std::move(*keys);
  auto known = store.ListKnownHosts(ctx);
  if (!known) return core::Fail(known.error());
  a.KnownHosts = std::move(*known);
  auto forwards = store.ListPortForwards(ctx);
  if (!forwards) return core::Fail(forwards.error());
  a.PortForwards = std::move(*forwards);
  auto proxies = store.ListProxies(ctx);
  if (!proxies) return core::Fail(proxies.error());
  a.Proxies = std::move(*proxies);
  auto snippets = store.ListSnippets(ctx);
  if (!snippets) return core::Fail(snippets.error());
  a.Snippets = std::move(*snippets);
  // Fetched after all other lists, so an earlier failure returns with no decrypted secret in
  // memory. Between here and the wipe below there is no return once the fetch has succeeded.
  auto secrets = store.ListDecryptedSecrets(ctx, vault);
  if (!secrets) return core::Fail(secrets.error());
  a.Secrets = std::move(*secrets);
  omitSyncCredentials(a.Secrets);

  p.ExportedAt = storage::NowMillis();
  p.AppVersion = std::string(kAppVersion);
  std::string json = EncodePayload(p);
  // The records are no longer needed once encoded. From here on json still carries the secrets,
  // and each way out below has to wipe it.
  wipeSecrets(a.Secrets);

  // Drawn anew for each export, so two backups made with the same passphrase get different keys.
  // The nonce is drawn only if the salt succeeded, and rnd then holds whichever error came up.
  core::Bytes salt(kSaltSize), nonce(kNonceSize);
  core::Status rnd = vault::FillRandom(salt);
  if (rnd) rnd = vault::FillRandom(nonce);
  if (!rnd) {
    core::Wipe(json);
    return core::Fail(rnd.error());
  }
  auto file = SealBundle(passphrase, salt, nonce, json);
  // Wiped before returning whether sealing worked or not; a sealing error is passed on unchanged
  // in file.
  core::Wipe(json);
  return file;
}

// The lock test comes first, so a locked vault is reported without running the slow key
// derivation. The store is touched only after the file has been authenticated and fully decoded,
// so a wrong passphrase or malformed payload changes nothing there.
core::Result<ImportStats> ImportBundle(const core::Context& ctx, storage::Store& store, vault::EnvelopeVault* vault,
                                       std::span<const std::uint8_t> file, std::string_view passphrase) {
  if (vault == nullptr || vault->IsLocked()) return core::Fail(core::ErrVaultLocked());
  auto opened = OpenBundle(file, passphrase);
  if (!opened) return core::Fail(opened.error());
  auto payload = DecodePayload(opened->view());
  // The parsed document has its own strings, so the decrypted text can be cleared right away,
  // before the decode result is examined.
  opened->Reset();
  if (!payload) return core::Fail(payload.error());
  auto& a = payload->Assets;
  omitSyncCredentials(a.Secrets);

  auto restored = store.RestoreBackup(ctx, vault, a);
  // Comes before the error check so that the plaintexts are cleared after a failed restore as
  // well.
  wipeSecrets(a.Secrets);
  if (!restored) return core::Fail(restored.error());

  ImportStats stats;
  // These counts are the sizes of the decoded lists, so two entries with the same id count as two.
  // Only the number of skipped secrets is reported by the store.
  stats.Connections = static_cast<std::int64_t>(a.Connections.size());
  stats.Folders = static_cast<std::int64_t>(a.Folders.size());
  // Groups that were not given and an empty group list both count as 0.
  stats.SSHKeyGroups = a.SSHKeyGroups ? static_cast<std::int64_t>(a.SSHKeyGroups->size()) : 0;
  stats.SSHKeys = static_cast<std::int64_t>(a.SSHKeys.size());
  stats.PortForwards = static_cast<std::int64_t>(a.PortForwards.size());
  stats.Proxies = static_cast<std::int64_t>(a.Proxies.size());
  stats.Snippets = static_cast<std::int64_t>(a.Snippets.size());
  stats.SkippedSecrets = restored->SkippedSecrets;
  return stats;
}

}  // namespace backup
