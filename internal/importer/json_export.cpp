// FinalShell and Termius JSON exports.
#include <charconv>

#include <algorithm>

#include "internal/importer/importer.h"
#include "internal/importer/text.h"

namespace importer {

namespace {

// A number's literal text, a string trimmed, nothing for anything else.
std::string importString(const JsonValue* v) {
  if (v == nullptr) return {};
  if (v->kind == JsonValue::Kind::Number) return v->text;
  if (v->kind == JsonValue::Kind::String) return std::string(TrimSpace(v->text));
  return {};
}

// The first non-empty `importString` of the object's members `keys`.
std::string text(const JsonValue* obj, std::initializer_list<std::string_view> keys) {
  if (obj == nullptr) return {};
  for (auto k : keys) {
    std::string s = importString(obj->Find(k));
    if (!s.empty()) return s;
  }
  return {};
}

bool hasAny(const JsonValue& obj, std::initializer_list<std::string_view> keys) {
  for (auto k : keys) {
    if (obj.Has(k)) return true;
  }
  return false;
}

bool hasImportedSecret(const JsonValue* obj, std::string_view key) {
  const JsonValue* v = obj == nullptr ? nullptr : obj->Find(key);
  if (v == nullptr || v->IsNull()) return false;
  return !(v->kind == JsonValue::Kind::String && TrimSpace(v->text).empty());
}

void addImportGroups(std::map<std::string, std::string>& table, const JsonValue& v) {
  if (v.IsObject()) {
    for (const auto& [id, value] : *v.members) {
      std::string name = importString(&value);
      if (name.empty() && value.IsObject()) name = text(&value, {"label", "name"});
      if (!name.empty()) table[id] = name;
    }
  } else if (v.IsArray()) {
    for (const auto& e : *v.items) {
      if (!e.IsObject()) continue;
      std::string id = text(&e, {"id", "group_id"});
      std::string name = text(&e, {"label", "name"});
      if (!id.empty() && !name.empty()) table[id] = name;
    }
  }
}

std::string baseNameLower(std::string_view path) {
  std::size_t sep = path.find_last_of("/\\");
  return Lower(sep == std::string_view::npos ? path : path.substr(sep + 1));
}

struct ImportRecord {
  ImportedSession session;
  std::string protocol;
  std::string auth;
  const JsonValue* port = nullptr;
  bool hasPassword = false;
};

ImportRecord finalShellImportRecord(const JsonValue& o) {
  ImportRecord r;
  r.protocol = text(&o, {"conection_type", "connection_type", "protocol", "type"});
  if (r.protocol == "100") r.protocol = "ssh";
  r.auth = text(&o, {"authentication_type"});
  if (r.auth == "1") r.auth = "password";
  if (r.auth == "2") r.auth = "key";
  r.hasPassword = hasImportedSecret(&o, "password");
  r.session.Name = text(&o, {"name"});
  r.session.Host = text(&o, {"host"});
  r.session.Username = text(&o, {"user_name", "username"});
  r.session.GroupName = text(&o, {"parent_name", "folder_name"});
  r.session.IdentityFile = text(&o, {"secret_key_path", "private_key"});
  r.session.InitialDir = text(&o, {"init_path"});
  r.session.Notes = text(&o, {"description"});
  r.port = o.Find("port");
  return r;
}

std::int64_t decimalOrZero(std::string_view s) {
  if (s.starts_with('+')) s.remove_prefix(1);
  std::int64_t v = 0;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v, 10);
  if (s.empty() || ec != std::errc() || p != s.data() + s.size()) return 0;
  return v;
}

ImportRecord termiusImportRecord(const JsonValue& o, const std::map<std::string, std::string>& groups) {
  const JsonValue* nestedValue = o.Find("ssh_config");
  const JsonValue* nested = nestedValue != nullptr && nestedValue->IsObject() ? nestedValue : nullptr;
  auto lookup = [&](std::initializer_list<std::string_view> keys) {
    return firstImportValue({text(&o, keys), text(nested, keys)});
  };
  ImportRecord r;
  const JsonValue* port = o.Find("port");
  if (port == nullptr || port->IsNull() || (port->kind == JsonValue::Kind::String && port->text.empty()) ||
      importString(port) == "0") {
    port = nested == nullptr ? nullptr : nested->Find("port");
    if (importString(port) == "0") port = nullptr;
  }
  r.port = port;

  std::string groupID = text(&o, {"group_id"});
  std::string tableName;
  if (auto it = groups.find(groupID); !groupID.empty() && it != groups.end()) tableName = it->second;
  r.session.GroupName = firstImportValue(
      {tableName, text(&o, {"group_label", "group_name", "group"}), text(o.Find("group"), {"label", "name"})});

  std::vector<std::string> jumps = importStringList(o.Find("jump_chain"));
  if (jumps.empty() && nested != nullptr) jumps = importStringList(nested->Find("jump_chain"));
  if (jumps.empty()) {
    std::string v = lookup({"proxy_jump", "proxyjump", "jump_host"});
    if (!EqualFoldASCII(v, "none")) jumps = splitImportList(v);
  }
  if (!jumps.empty()) r.session.JumpChain = std::move(jumps);
  r.session.KeepAliveSec = decimalOrZero(lookup({"keep_alive_sec", "server_alive_interval"}));
  r.protocol = lookup({"protocol"});
  r.auth = lookup({"auth_type", "authentication_method"});
  r.hasPassword = hasImportedSecret(&o, "password") || hasImportedSecret(nested, "password");
  r.session.Name = lookup({"label", "name"});
  r.session.Host = lookup({"address", "host", "hostname"});
  r.session.Username = lookup({"username", "user"});
  r.session.IdentityFile = lookup({"identity_file", "key_path", "identityfile"});
  if (auto tags = importStringList(o.Find("tags")); !tags.empty()) r.session.Tags = std::move(tags);
  r.session.InitialDir = lookup({"initial_dir", "init_path"});
  r.session.Notes = lookup({"notes", "description"});
  return r;
}

bool isKeyMaterial(std::string_view s) {
  return s.find_first_of(std::string_view("\r\n\0", 3)) != std::string_view::npos || s.starts_with("-----BEGIN ") ||
         s.starts_with("PuTTY-User-Key-File-");
}

}  // namespace

std::vector<std::string> importStringList(const JsonValue* v) {
  std::vector<std::string> out;
  if (v == nullptr) return out;
  if (v->IsArray()) {
    for (const auto& e : *v->items) {
      std::string s = e.IsObject() ? text(&e, {"label", "name"}) : importString(&e);
      if (!s.empty()) out.push_back(std::move(s));
    }
    return out;
  }
  if (v->kind == JsonValue::Kind::String || v->kind == JsonValue::Kind::Number) return splitImportList(v->text);
  return out;
}

core::Result<ImportJSONDocument> readImportJSON(const JsonValue& document) {
  ImportJSONDocument doc;
  const JsonValue* v = &document;
  while (true) {
    if (v->IsArray()) {
      for (const auto& e : *v->items) doc.records.push_back(&e);
      return doc;
    }
    if (!v->IsObject()) return core::Fail("expected a JSON session object or array");
    if (const JsonValue* groups = v->Find("groups")) {
      doc.hint = KindTermiusJSON;
      addImportGroups(doc.groups, *groups);
    }
    const JsonValue* container = nullptr;
    std::string_view containerKey;
    for (std::string_view k : {"hosts", "sessions", "connections", "configs", "data", "items", "list"}) {
      if ((container = v->Find(k)) != nullptr) {
        containerKey = k;
        break;
      }
    }
    if (container == nullptr) {
      if (hasAny(*v, {"host", "address", "hostname", "ssh_config", "name", "label", "type", "conection_type"})) {
        doc.records.push_back(v);
        return doc;
      }
      return core::Fail("JSON contains no session records");
    }
    if (containerKey == "connections" || containerKey == "configs") {
      doc.hint = KindFinalShell;
    } else if (doc.hint.empty()) {
      doc.hint = KindTermiusJSON;
    }
    v = container;
  }
}

std::string detectImportJSON(const ImportJSONDocument& doc, std::string_view path) {
  std::string base = baseNameLower(path);
  if (base.ends_with("_connect_config.json")) return std::string(KindFinalShell);
  for (const JsonValue* r : doc.records) {
    if (!r->IsObject()) continue;
    if (hasAny(*r, {"user_name", "authentication_type", "conection_type", "secret_key_path", "parent_name",
                    "folder_name"})) {
      return std::string(KindFinalShell);
    }
    if (hasAny(*r, {"label", "address", "hostname", "ssh_config", "group_id"})) return std::string(KindTermiusJSON);
  }
  if (base.find("finalshell") != std::string::npos) return std::string(KindFinalShell);
  if (base.find("termius") != std::string::npos) return std::string(KindTermiusJSON);
  if (!doc.hint.empty()) return doc.hint;
  return std::string(KindFinalShell);
}

core::Result<std::int64_t> parseJSONImportPort(const JsonValue* v) {
  if (v == nullptr || v->IsNull()) return 0;
  if (v->kind == JsonValue::Kind::Number) return parseImportPort(v->text, 10);
  if (v->kind == JsonValue::Kind::String) return parseImportPort(TrimSpace(v->text), 10);
  return core::Fail(std::string(ErrInvalidPort));
}

namespace {

// A zero character (written \u0000) in a text the catalogue keeps: the
// store would keep the bytes while SQL reads the text only up to it. The
// identity file is left to the key-material test.
bool holdsNUL(const ImportedSession& s) {
  auto has = [](std::string_view t) { return t.find('\0') != std::string_view::npos; };
  auto anyOf = [&](const std::optional<std::vector<std::string>>& list) {
    return list && std::any_of(list->begin(), list->end(), [&](const std::string& t) { return has(t); });
  };
  return has(s.Name) || has(s.GroupName) || has(s.Host) || has(s.Username) || has(s.InitialDir) || has(s.Notes) ||
         anyOf(s.JumpChain) || anyOf(s.Tags);
}

}  // namespace

ParsedFile parseImportJSON(std::string_view bytes, std::string_view path, std::string_view kindIn) {
  ParsedFile out;
  // UTF-16 (a byte-order mark, or the zero bytes of its ASCII) is decoded
  // as the text formats are.
  std::string decoded;
  if (importTextUTF16(bytes)) {
    auto text = decodeImportText(bytes);
    if (!text) {
      out.error = text.error();
      return out;
    }
    decoded = std::move(*text);
    bytes = decoded;
  }
  if (bytes.starts_with("\xEF\xBB\xBF")) bytes.remove_prefix(3);
  auto document = ReadJSONDocument(bytes);
  if (!document) {
    out.error = document.error();
    return out;
  }
  auto doc = readImportJSON(*document);
  if (!doc) {
    out.error = doc.error();
    return out;
  }
  std::string kind(kindIn);
  if (kind == KindAuto) kind = detectImportJSON(*doc, path);
  int number = 0;
  for (const JsonValue* record : doc->records) {
    ++number;
    auto warn = [&](std::string_view msg) {
      out.warnings.push_back(std::string(path) + ": session " + std::to_string(number) + ": " + std::string(msg));
    };
    if (!record->IsObject()) {
      warn("skipped invalid session record");
      continue;
    }
    ImportRecord r =
        kind == KindFinalShell ? finalShellImportRecord(*record) : termiusImportRecord(*record, doc->groups);
    if (!isImportSSH(r.protocol)) {
      warn(WarnNonSSH);
      continue;
    }
    if (r.session.Host.empty()) {
      warn(WarnNoHost);
      continue;
    }
    auto port = parseJSONImportPort(r.port);
    if (!port) {
      warn(port.error().Message());
      continue;
    }
    if (holdsNUL(r.session)) {
      warn(WarnNUL);
      continue;
    }
    ImportedSession s = std::move(r.session);
    s.Port = *port;
    s.Source = kind;
    s.SourceFile = path;
    s.Name = firstImportValue({s.Name, s.Host});
    s.AuthType = importAuth(r.auth, s.IdentityFile, r.hasPassword);
    if (isKeyMaterial(s.IdentityFile)) {
      s.IdentityFile.clear();
      warn(WarnInlineKey);
    }
    if (r.hasPassword) warn(kind == KindFinalShell ? WarnEncryptedPassword : WarnPassword);
    out.sessions.push_back(std::move(s));
  }
  return out;
}

}  // namespace importer
