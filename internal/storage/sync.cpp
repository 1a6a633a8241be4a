// Sync tracking, collection of synchronisable entities and the guarded sync
// commit. Table and column names in SQL texts come only from the fixed table
// list below; every value from a payload is bound.

#include <array>

#include "internal/core/json.h"
#include "internal/core/logtext.h"
#include "internal/storage/store.h"

namespace storage {

namespace {

// Describes how one table is synchronised. Both directions are generated from it: the SELECT that
// collects rows and the upsert or delete that applies an incoming entity, so a column added here
// is read and written without further SQL.
struct syncTable {
  const char* entityType;
  const char* table;
  const char* idColumn;
  // Names as the payload spells them; storedColumn gives the database name where the two differ.
  std::vector<std::string> columns;  // payload columns, id column first
  // Without it updateExpr supplies a substitute, and syncWrite stores no write time for the row.
  bool hasUpdatedAt;
  // Without it a deletion removes the row physically, so collection can't report a deleted entity
  // for that table.
  bool hasDeletedAt;
};

// The position in this list becomes the first sort key of collectSQL, so reordering the entries
// changes the order in which entities are collected. Rows that others refer to, such as folders,
// secrets and proxies, come before the connections that name them.
const std::vector<syncTable>& syncTables() {
  static const std::vector<syncTable> tables = {
      {"folder", "folders", "id", {"id", "parent_id", "name", "sort_order", "created_at"}, false, false},
      {"ssh_key_group", "ssh_key_groups", "id", {"id", "name"}, false, false},
      {"secret", "secrets", "id", {"id", "kind"}, true, true},
      {"proxy",
       "proxies",
       "id",
       {"id", "name", "protocol", "host", "port", "username", "password_secret_id"},
       true,
       true},
      {"ssh_key",
       "ssh_keys",
       "id",
       {"id", "group_id", "name", "algorithm", "bits", "fingerprint_sha256", "public_key", "private_key_secret_id",
        "passphrase_secret_id", "created_at"},
       true,
       true},
      {"connection",
       "connections",
       "id",
       {"id",
        "folder_id",
        "group_name",
        "name",
        "host",
        "port",
        "username",
        "auth_type",
        "credential_secret_id",
        "key_id",
        "totp_secret_id",
        "totp_prompt_hint",
        "jump_chain",
        "proxy_id",
        "tags",
        "favorite",
        "sort_order",
        "initial_dir",
        "keep_alive_sec",
        "allow_legacy_crypto",
        "monitor_enabled",
        "allow_mcp",
        "last_connected_at"},
       true,
       true},
      {"known_host",
       "known_hosts",
       "host_port",
       {"host_port", "key_type", "fingerprint_sha256", "public_key_base64", "first_seen_at"},
       true,
       false},
      {"port_forward",
       "port_forwards",
       "id",
       {"id", "connection_id", "name", "kind", "bind_addr", "bind_port", "target_host", "target_port", "auto_start",
        "standalone"},
       true,
       true},
      {"snippet",
       "snippets",
       "id",
       {"id", "category", "title", "template", "require_confirm", "auto_enter", "sort_order"},
       true,
       true},
  };
  return tables;
}

// A parenthesised SQL list, built once and pasted directly after "kind IN" or "kind NOT IN".
const std::string& syncableKinds() {
  static const std::string sql = core::SyncableSecretKindsSQL();
  return sql;
}

enum class FieldType { Text, Integer, Boolean, List };

// A column found in no list counts as Text. A new numeric or boolean column must therefore be
// entered here too: payloadSQL would otherwise emit it as a bare number, and syncValue would
// refuse that number because it expects a string.
FieldType syncFieldType(std::string_view column) {
  static constexpr std::array<std::string_view, 9> ints = {"bits",          "port",           "bind_port",
                                                           "sort_order",    "created_at",     "target_port",
                                                           "first_seen_at", "keep_alive_sec", "last_connected_at"};
  static constexpr std::array<std::string_view, 8> bools = {"favorite",        "allow_mcp",          "standalone",
                                                            "auto_enter",      "auto_start",         "monitor_enabled",
                                                            "require_confirm", "allow_legacy_crypto"};
  for (auto c : ints)
    if (c == column) return FieldType::Integer;
  for (auto c : bools)
    if (c == column) return FieldType::Boolean;
  if (column == "tags" || column == "jump_chain") return FieldType::List;
  return FieldType::Text;
}

// The stored column of a payload member.
std::string storedColumn(const std::string& column) {
  // Lists are kept as JSON text under a suffixed name: "tags" is stored in tags_json, "host" stays
  // host.
  if (syncFieldType(column) == FieldType::List) return column + "_json";
  return column;
}

bool isSecret(const syncTable& t) { return std::string_view(t.entityType) == "secret"; }
bool isSSHKey(const syncTable& t) { return std::string_view(t.entityType) == "ssh_key"; }

// Builds the SQL expression that renders a row as its payload object. For ssh_key_group it yields
// json_object('id',id,'name',name). The output has to keep to the types syncValue accepts, since a
// payload collected on one side is decoded by that function on the other.
std::string payloadSQL(const syncTable& t) {
  std::string out = "json_object(";
  bool first = true;
  for (const auto& col : t.columns) {
    if (!first) out += ",";
    first = false;
    out += "'" + col + "',";
    switch (syncFieldType(col)) {
      // SQLite holds booleans as numbers; wrapping the literal in json() makes the member a real
      // true or false instead of 1, 0 or a quoted string.
      case FieldType::Boolean: out += "json(CASE WHEN " + col + "<>0 THEN 'true' ELSE 'false' END)"; break;
      case FieldType::List: {
        // Text that is not valid JSON, or whose first non-blank character is not "[", becomes
        // null, so one bad cell doesn't fail the whole query. json() embeds the array as an array
        // rather than as a quoted string.
        std::string stored = storedColumn(col);
        out += "json(CASE WHEN json_valid(" + stored + ") AND substr(ltrim(" + stored + "),1,1)='[' THEN " + stored +
               " ELSE 'null' END)";
        break;
      }
      // A key outside any group has a NULL group_id. It travels as an empty string, because
      // syncValue refuses null for text; syncWrite turns it back into NULL.
      default: out += (isSSHKey(t) && col == "group_id") ? "COALESCE(group_id,'')" : col;
    }
  }
  return out + ")";
}

// Folders offer their creation time in place of a modification time, and key groups have neither,
// so they report 0.
std::string updateExpr(const syncTable& t) {
  if (t.hasUpdatedAt) return "updated_at";
  if (std::string_view(t.entityType) == "folder") return "created_at";
  return "0";
}

std::string deleteExpr(const syncTable& t) { return t.hasDeletedAt ? "deleted_at" : "0"; }

// Builds a text fingerprint of the whole row: payload, times and, for secrets, the sealed bytes,
// so sealing the same plaintext again also counts as a change. The blobs go through hex() because
// SQLite's JSON functions don't accept BLOB values. Collection and syncGuard must use this same
// expression, as the two texts are compared for equality.
std::string rowTokenSQL(const syncTable& t) {
  std::string out = "json_array(" + payloadSQL(t) + "," + updateExpr(t) + "," + deleteExpr(t);
  if (isSecret(t)) out += ",cipher_version,hex(nonce),hex(ciphertext)";
  return out + ")";
}

// Joins all tables into one statement, so every entity comes from the same database snapshot.
// Result columns, counted from 0: table position, type, id, update time, deletion time, payload,
// row token, nonce, ciphertext, cipher version. CollectSyncableEntities reads them by these
// indexes.
const std::string& collectSQL() {
  static const std::string sql = [] {
    std::string out;
    const auto& tables = syncTables();
    for (std::size_t p = 0; p < tables.size(); ++p) {
      const auto& t = tables[p];
      if (p > 0) out += " UNION ALL ";
      // Tables other than secrets fill the last three columns with NULL,NULL,0, since the parts of
      // a UNION ALL need equal column counts.
      out += "SELECT " + std::to_string(p) + ",'" + t.entityType + "'," + t.idColumn + "," + updateExpr(t) + "," +
             deleteExpr(t) + "," + payloadSQL(t) + "," + rowTokenSQL(t) + "," +
             (isSecret(t) ? "nonce,ciphertext,cipher_version" : "NULL,NULL,0") + " FROM " + t.table;
      // Secrets of device-local kinds are left out here and so don't enter the entity list.
      if (isSecret(t)) out += std::string(" WHERE kind IN ") + syncableKinds();
    }
    // ORDER BY counts from 1: table position first, then entity id.
    return out + " ORDER BY 1,3";
  }();
  return sql;
}

// The pointer leads into the static table list and stays valid for the life of the process. An
// unlisted type fails, which keeps names from a payload out of the SQL text.
core::Result<const syncTable*> syncTableFor(std::string_view entityType) {
  for (const auto& t : syncTables()) {
    if (entityType == t.entityType) return &t;
  }
  return core::Fail("storage: 不支持的同步实体类型");
}

// The state lives in the single row with id 1. An empty backend is stored as "off", the value
// LoadSyncState also reports when there is no row. The error text is sanitised before it is kept.
Statement syncStateStatement(const SyncState& s) {
  return Statement{
      "INSERT INTO sync_state (id, backend, server_rev, device_id, last_sync_at, last_error) VALUES (1, ?, ?, ?, ?, ?) "
      "ON CONFLICT(id) DO UPDATE SET backend=excluded.backend, server_rev=excluded.server_rev, "
      "device_id=excluded.device_id, last_sync_at=excluded.last_sync_at, last_error=excluded.last_error",
      {Text(s.Backend.empty() ? "off" : s.Backend), Int(s.ServerRev), Text(s.DeviceID), Int(s.LastSyncAt),
       Text(core::SanitizeLogText(s.LastError))}};
}

Statement syncMetaStatement(const SyncEntityMeta& m) {
  return Statement{
      "INSERT INTO sync_entity_meta (entity_type, entity_id, base_rev, content_hash, dirty, updated_at) "
      "VALUES (?, ?, ?, ?, ?, ?) ON CONFLICT(entity_type, entity_id) DO UPDATE SET base_rev=excluded.base_rev, "
      "content_hash=excluded.content_hash, dirty=excluded.dirty, updated_at=excluded.updated_at",
      {Text(m.EntityType), Text(m.EntityID), Int(m.BaseRev), Text(m.ContentHash), Bool(m.Dirty), Int(m.UpdatedAt)}};
}

// Writing an id that already exists replaces only the two documents and the remote revision. The
// creation time stays, so the conflict keeps its place in ListSyncConflicts.
Statement syncConflictStatement(const SyncConflict& c) {
  return Statement{
      "INSERT INTO sync_conflicts (id, entity_type, entity_id, local_json, remote_json, remote_rev, created_at) "
      "VALUES (?, ?, ?, ?, ?, ?, ?) ON CONFLICT(id) DO UPDATE SET local_json=excluded.local_json, "
      "remote_json=excluded.remote_json, remote_rev=excluded.remote_rev",
      {Text(c.ID), Text(c.EntityType), Text(c.EntityID), Text(c.LocalJSON), Text(c.RemoteJSON), Int(c.RemoteRev),
       Int(c.CreatedAt)}};
}

// Raises the seen counter; an equal or lower one leaves the row as it is.
Statement syncSeenStatement(const SyncSeenVersion& v) {
  // With version 7 stored, an incoming 5 changes nothing, and an incoming 7 with another hash
  // leaves the first hash in place; 8 replaces both fields.
  return Statement{
      "INSERT INTO sync_seen_versions (entity_type, wire_id, version, content_hash) VALUES (?, ?, ?, ?) "
      "ON CONFLICT(entity_type, wire_id) DO UPDATE SET version=excluded.version, content_hash=excluded.content_hash "
      "WHERE excluded.version > sync_seen_versions.version",
      {Text(v.EntityType), Text(v.WireID), Int(v.Version), Text(v.ContentHash)}};
}

// A check written as an insert. If the row's present token equals the collected one, the SELECT
// yields nothing and the statement has no effect. Otherwise it tries to insert id 0 into
// sync_state, which fails a CHECK constraint and rolls the transaction back. A missing row reads
// as '', so an empty token in `before` demands that the row still be absent. The id is bound
// before the token, matching the order of the placeholders.
Statement syncGuard(const syncTable& t, const SyncEntity& before) {
  return Statement{std::string("INSERT INTO sync_state(id) SELECT 0 WHERE COALESCE((SELECT ") + rowTokenSQL(t) +
                       " FROM " + t.table + " WHERE " + t.idColumn + "=?),'') != ?",
                   {Text(before.EntityID), Text(before.RowToken())}};
}

// Fails the transaction in the same way when the id already belongs to a local secret of a kind
// that isn't synchronised. Without it the upsert in syncWrite, which conflicts on id alone, would
// overwrite that secret. An unused id passes.
Statement secretKindGuard(const SyncEntity& e) {
  return Statement{std::string("INSERT INTO sync_state(id) SELECT 0 WHERE EXISTS(SELECT 1 FROM secrets WHERE id=? AND "
                               "kind NOT IN ") +
                       syncableKinds() + ")",
                   {Text(e.EntityID)}};
}

// A secret in plain form as a payload carries it. Members of the wrong type
// fail the decoding; a missing member keeps its zero value.
struct decodedSecret {
  std::string id;
  std::string kind;
  core::SecretBytes plaintext;
  // Tells an absent plaintext member from an empty or null one: the first makes syncWrite refuse
  // the record, the others stand for an empty secret.
  bool hasPlaintext = false;
};

// Overwrites the Base64 plaintext held by a parsed secret payload.
void wipePlaintext(nlohmann::json& j) {
  // Works on the string inside the JSON value by reference; a copy would leave the original text
  // in memory.
  if (!j.is_object()) return;
  auto it = j.find("plaintext");
  if (it != j.end() && it->is_string()) core::Wipe(it->get_ref<std::string&>());
}

// Serves both directions: payloads from outside with plaintext, and rows just collected, which
// carry only id and kind. Hence a missing plaintext is not an error here, and unknown members are
// ignored.
core::Result<decodedSecret> decodeSecretRecord(std::string_view payload) {
  static const core::Error bad("invalid secret record");
  auto j = core::ParseJSON(payload);
  if (!j || !j->is_object()) return core::Fail(bad);
  // Runs on every return below, including the failures. It is declared after j and so destroyed
  // first, while the JSON value still exists.
  struct WipeOnExit {
    nlohmann::json& j;
    ~WipeOnExit() { wipePlaintext(j); }
  } wipe{*j};
  decodedSecret out;
  for (auto it = j->begin(); it != j->end(); ++it) {
    const auto& v = it.value();
    if (it.key() == "id" || it.key() == "kind") {
      if (v.is_null()) continue;
      if (!v.is_string()) return core::Fail(bad);
      (it.key() == "id" ? out.id : out.kind) = v.get<std::string>();
    } else if (it.key() == "plaintext") {
      // Set before the null test, so "plaintext": null counts as present and empty.
      out.hasPlaintext = true;
      if (v.is_null()) continue;
      if (!v.is_string()) return core::Fail(bad);
      auto bytes = core::Base64Decode(v.get_ref<const std::string&>());
      if (!bytes) return core::Fail(bad);
      out.plaintext = core::SecretBytes(std::span<const std::uint8_t>(*bytes));
      // The intermediate decoded buffer is cleared as soon as the result has been built from it.
      core::Wipe(*bytes);
    } else if (it.key() == "updated_at") {
      // Only the type is checked; the write time is taken from the entity, not from this member.
      if (!v.is_null() && !v.is_number_integer()) return core::Fail(bad);
    }
  }
  return out;
}

const core::Error& fieldMissing() {
  static const core::Error e("storage: 同步记录缺少字段");
  return e;
}

// The value to bind for one payload member, by the column's kind.
core::Result<Value> syncValue(std::string_view column, const nlohmann::json* raw) {
  // Converts strictly, with no coercion: a boolean sent as 1 or a port sent as "22" fails. A null
  // pointer stands for a member the payload lacks.
  if (raw == nullptr) return core::Fail(fieldMissing());
  FieldType type = syncFieldType(column);
  if (raw->is_null() && type != FieldType::List) return core::Fail(fieldMissing());
  static const core::Error wrongType("wrong JSON type");
  switch (type) {
    case FieldType::List: {
      // Stores the JSON text null. payloadSQL turns that back into null on the next collection, so
      // the value survives a round trip.
      if (raw->is_null()) return Text("null");
      if (!raw->is_array()) return core::Fail(wrongType);
      std::vector<std::string> list;
      for (const auto& e : *raw) {
        if (!e.is_string()) return core::Fail(wrongType);
        list.push_back(e.get<std::string>());
      }
      // Writing the list out again gives the stored text one uniform form, whatever spacing the
      // payload used.
      core::JsonWriter w;
      w.StringList(list);
      return Text(w.str());
    }
    case FieldType::Boolean:
      if (!raw->is_boolean()) return core::Fail(wrongType);
      return Bool(raw->get<bool>());
    case FieldType::Integer:
      if (!raw->is_number_integer()) return core::Fail(wrongType);
      // The parser keeps non-negative integers as unsigned. A value such as 9223372036854775808,
      // one above INT64_MAX, would turn negative in the conversion below, so it is refused.
      if (raw->is_number_unsigned() && raw->get<std::uint64_t>() > static_cast<std::uint64_t>(INT64_MAX)) {
        return core::Fail(wrongType);
      }
      return Int(raw->get<std::int64_t>());
    case FieldType::Text:
      if (!raw->is_string()) return core::Fail(wrongType);
      return Text(raw->get<std::string>());
  }
  return core::Fail(wrongType);
}

// The payload's members, after checking that it is an object whose id member
// names the entity.
core::Result<nlohmann::json> decodeSyncFields(const syncTable& t, const SyncEntity& e) {
  static const core::Error bad("storage: 同步记录标识或内容无效");
  auto j = core::ParseJSON(e.Payload);
  if (!j || !j->is_object()) return core::Fail(bad);
  // Guards and deletions go by EntityID while the upsert binds the id found in the payload.
  // Requiring both to be equal ensures that the row checked is the row written. For known hosts
  // the member is host_port.
  auto id = j->find(t.idColumn);
  if (id == j->end() || !id->is_string() || id->get_ref<const std::string&>() != e.EntityID) return core::Fail(bad);
  return std::move(*j);
}

// Turns one entity into one statement without touching the database, so CommitSyncChanges can
// reject a bad entity before its transaction starts. There are four outcomes: mark as deleted,
// delete the row, upsert a sealed secret, or upsert a plain record.
core::Result<Statement> syncWrite(core::SecretSealer* vault, const syncTable& t, const SyncEntity& e) {
  if (e.EntityID.empty()) return core::Fail("storage: 同步记录缺少标识");
  // A time below 1 is replaced by the current time. This matters for deletions: deleted_at=0 means
  // a live row, so writing 0 would leave the row undeleted.
  const std::int64_t writeTime = e.UpdatedAt >= 1 ? e.UpdatedAt : NowMillis();
  if (e.Deleted) {
    if (t.hasDeletedAt) {
      std::string sql = std::string("UPDATE ") + t.table + " SET deleted_at=?,updated_at=? WHERE " + t.idColumn + "=?";
      // Keeps a remote deletion from reaching a secret of a device-local kind.
      if (isSecret(t)) sql += std::string(" AND kind IN ") + syncableKinds();
      // A row already marked as deleted keeps its first deletion time, and an unknown id updates
      // nothing.
      sql += " AND deleted_at=0";
      return Statement{std::move(sql), {Int(writeTime), Int(writeTime), Text(e.EntityID)}};
    }
    return Statement{std::string("DELETE FROM ") + t.table + " WHERE " + t.idColumn + "=?", {Text(e.EntityID)}};
  }
  auto fields = decodeSyncFields(t, e);
  if (!fields) return core::Fail(fields.error());

  if (isSecret(t)) {
    // The generic parse was needed only for the id check; the secret is decoded separately below,
    // so this copy of its plaintext is cleared at once.
    wipePlaintext(*fields);
    auto rec = decodeSecretRecord(e.Payload);
    // Starts out as a failure, so an undecodable record and an unknown kind both end in the same
    // error below.
    core::Result<core::SecretKind> kind = core::Fail(core::ErrUnknownSecretKind());
    if (rec) kind = core::ParseSecretKind(rec->kind);
    if (!rec || !rec->hasPlaintext || !kind || !core::IsSyncableSecretKind(*kind)) {
      return core::Fail("storage: 同步凭据的类型或内容无效");
    }
    // Reached only for live secrets; deletions have returned above and need no vault.
    if (vault == nullptr) return core::Fail(core::ErrVaultLocked());
    // Sealed under the entity id and kind, the same pair CollectSyncableEntities passes when
    // opening it.
    auto sealed = vault->Seal(e.EntityID, rec->kind, rec->plaintext.span());
    // Cleared before the result is examined, so a failed sealing doesn't leave the plaintext
    // behind.
    rec->plaintext.Reset();
    if (!sealed) return core::Fail(sealed.error());
    // Replacing an existing row also sets deleted_at back to 0, which revives a deleted secret.
    // Cipher version 1 is the one that collection accepts.
    return Statement{
        "INSERT INTO secrets (id, kind, cipher_version, nonce, ciphertext, updated_at, deleted_at) "
        "VALUES (?, ?, 1, ?, ?, ?, 0) ON CONFLICT(id) DO UPDATE SET kind=excluded.kind, cipher_version=1, "
        "nonce=excluded.nonce, ciphertext=excluded.ciphertext, updated_at=excluded.updated_at, deleted_at=0",
        {Text(e.EntityID), Text(rec->kind), BlobOf(sealed->Nonce), BlobOf(sealed->Ciphertext), Int(writeTime)}};
  }

  std::string cols, places, updates;
  Statement st;
  // Extends the column list, the placeholders, the update list and the arguments together. Every
  // place must hold exactly one "?", or the bound values would shift against their columns.
  auto add = [&](const std::string& col, const std::string& place, Value v, bool update) {
    if (!cols.empty()) {
      cols += ",";
      places += ",";
    }
    cols += col;
    places += place;
    if (update) {
      if (!updates.empty()) updates += ",";
      updates += col + "=excluded." + col;
    }
    st.args.push_back(std::move(v));
  };
  // Every listed column must be present in the payload; extra members are ignored. A key group
  // gives INSERT INTO ssh_key_groups(id,name) VALUES (?,?) ON CONFLICT(id) DO UPDATE SET
  // name=excluded.name.
  for (const auto& col : t.columns) {
    auto it = fields->find(col);
    auto v = syncValue(col, it == fields->end() ? nullptr : &*it);
    if (!v) return core::Fail("storage: 同步字段 " + col + " 格式无效");
    const bool nullableGroup = isSSHKey(t) && col == "group_id";
    // The id column is left out of the update list, since it is what the conflict matched on.
    add(storedColumn(col), nullableGroup ? "NULLIF(?,'')" : "?", std::move(*v), col != t.idColumn);
  }
  if (t.hasUpdatedAt) add("updated_at", "?", Int(writeTime), true);
  // A live entity clears the deletion mark, so an update arriving for a deleted row brings it
  // back.
  if (t.hasDeletedAt) add("deleted_at", "?", Int(0), true);
  st.sql = std::string("INSERT INTO ") + t.table + "(" + cols + ") VALUES (" + places + ") ON CONFLICT(" + t.idColumn +
           ") DO UPDATE SET " + updates;
  return st;
}

}  // namespace

bool IsSyncableEntityType(std::string_view entityType) { return syncTableFor(entityType).has_value(); }

// The payload is inserted as it stands and must already be valid JSON. An empty one, as collected
// for deleted entities, leaves the member out altogether.
std::string EncodeSyncEntity(const SyncEntity& e) {
  core::JsonWriter w;
  w.BeginObject().Str("entity_type", e.EntityType).Str("entity_id", e.EntityID).Boolean("deleted", e.Deleted);
  if (!e.Payload.empty()) w.Key("payload").Raw(e.Payload);
  w.I64OmitEmpty("updated_at_ms", e.UpdatedAt).EndObject();
  return w.Take();
}

core::Result<SyncState> Store::LoadSyncState(const core::Context& ctx) {
  auto rows =
      db_->Query(ctx, "SELECT backend, server_rev, device_id, last_sync_at, last_error FROM sync_state WHERE id = 1");
  if (!rows) return core::Fail(rows.error());
  SyncState s;
  // A device that has never saved a state reads as switched off, not as an error.
  if (rows->empty()) {
    s.Backend = "off";
    return s;
  }
  const Row& r = rows->front();
  s.Backend = AsString(r[0]);
  s.ServerRev = AsInt64(r[1]);
  s.DeviceID = AsString(r[2]);
  s.LastSyncAt = AsInt64(r[3]);
  s.LastError = AsString(r[4]);
  return s;
}

core::Status Store::SaveSyncState(const core::Context& ctx, const SyncState& s) {
  return db_->Exec(ctx, syncStateStatement(s));
}

core::Result<std::vector<SyncEntityMeta>> Store::ListSyncEntityMeta(const core::Context& ctx) {
  auto rows = db_->Query(ctx,
                         "SELECT entity_type, entity_id, base_rev, content_hash, dirty, updated_at "
                         "FROM sync_entity_meta ORDER BY entity_type, entity_id");
  if (!rows) return core::Fail(rows.error());
  std::vector<SyncEntityMeta> out;
  out.reserve(rows->size());
  for (const auto& r : *rows) {
    out.push_back(
        SyncEntityMeta{AsString(r[0]), AsString(r[1]), AsInt64(r[2]), AsString(r[3]), AsBool(r[4]), AsInt64(r[5])});
  }
  return out;
}

// Oldest conflict first; the id settles equal times so the order is stable.
core::Result<std::vector<SyncConflict>> Store::ListSyncConflicts(const core::Context& ctx) {
  auto rows = db_->Query(ctx,
                         "SELECT id, entity_type, entity_id, local_json, remote_json, remote_rev, created_at "
                         "FROM sync_conflicts ORDER BY created_at, id");
  if (!rows) return core::Fail(rows.error());
  std::vector<SyncConflict> out;
  out.reserve(rows->size());
  for (const auto& r : *rows) {
    out.push_back(SyncConflict{AsString(r[0]), AsString(r[1]), AsString(r[2]), AsString(r[3]), AsString(r[4]),
                               AsInt64(r[5]), AsInt64(r[6])});
  }
  return out;
}

core::Result<std::vector<SyncSeenVersion>> Store::ListSyncSeenVersions(const core::Context& ctx) {
  auto rows = db_->Query(ctx,
                         "SELECT entity_type, wire_id, version, content_hash FROM sync_seen_versions "
                         "ORDER BY entity_type, wire_id");
  if (!rows) return core::Fail(rows.error());
  std::vector<SyncSeenVersion> out;
  out.reserve(rows->size());
  for (const auto& r : *rows) {
    out.push_back(SyncSeenVersion{AsString(r[0]), AsString(r[1]), AsInt64(r[2]), AsString(r[3])});
  }
  return out;
}

// Order matters here: the optional removal of conflicts has to precede the check, and the check
// must pass before any tracking is dropped. If it fails, the transaction undoes everything.
core::Status Store::ResetSyncTracking(const core::Context& ctx, bool discardConflicts) {
  ExecInfo info;
  std::vector<Statement> stmts;
  if (discardConflicts) stmts.push_back(Statement{"DELETE FROM sync_conflicts", {}});
  // Attempts the forbidden id 0 if a conflict is left, the same device syncGuard uses. With no
  // conflicts it inserts nothing.
  stmts.push_back(Statement{"INSERT INTO sync_state(id) SELECT 0 WHERE EXISTS(SELECT 1 FROM sync_conflicts)", {}});
  stmts.push_back(Statement{"DELETE FROM sync_entity_meta", {}});
  stmts.push_back(Statement{"DELETE FROM sync_state", {}});
  stmts.push_back(
      Statement{"DELETE FROM secrets WHERE kind=?", {Text(core::SecretKindName(core::SecretKind::SyncKeyMaterial))}});
  auto st = db_->ExecTx(ctx, stmts, &info);
  // A cancelled context keeps the original error, so that a cancellation isn't reported as pending
  // conflicts.
  if (!st && info.code == kConstraintCheck && !ctx.Done()) return core::Fail(ErrUnresolvedConflicts());
  return st;
}

// One secret that can't be opened fails the whole collection; a partial list is not returned.
core::Result<std::vector<SyncEntity>> Store::CollectSyncableEntities(const core::Context& ctx,
                                                                     core::SecretSealer* vault) {
  auto rows = db_->Query(ctx, collectSQL());
  if (!rows) return core::Fail(rows.error());
  std::vector<SyncEntity> out;
  out.reserve(rows->size());
  for (const auto& r : *rows) {
    SyncEntity e;
    e.EntityType = AsString(r[1]);
    e.EntityID = AsString(r[2]);
    e.UpdatedAt = AsInt64(r[3]);
    e.Deleted = AsInt64(r[4]) > 0;
    // Kept for deleted rows as well, so that a later commit can guard them too.
    e.rowToken_ = AsString(r[6]);
    // Deleted entities carry no payload, and a deleted secret is not opened.
    if (!e.Deleted) {
      e.Payload = AsString(r[5]);
      if (e.EntityType == "secret") {
        // Checked per row, so a missing vault is no obstacle as long as no live synchronised
        // secret exists.
        if (vault == nullptr) return core::Fail(core::ErrVaultLocked());
        if (AsInt64(r[9]) != 1) return core::Fail("storage: 不支持的本地凭据加密版本");
        // The collected payload holds only id and kind at this point; the kind is needed to open
        // the sealed bytes.
        auto rec = decodeSecretRecord(e.Payload);
        if (!rec) return core::Fail("storage: 本地凭据格式无效");
        auto plain = vault->Open(e.EntityID, rec->kind, AsBytes(r[7]), AsBytes(r[8]));
        if (!plain) return core::Fail(plain.error());
        core::JsonWriter w;
        // Replaces the payload with one that includes the plaintext. Its updated_at is fixed at 0
        // because the real time travels in e.UpdatedAt, so touching a row doesn't alter the
        // payload.
        w.BeginObject()
            .Str("id", rec->id)
            .Str("kind", rec->kind)
            .Key("plaintext")
            .Bytes(plain->span())
            .I64("updated_at", 0)
            .EndObject();
        plain->Reset();
        e.Payload = w.Take();
      }
    }
    out.push_back(std::move(e));
  }
  return out;
}

// Builds every statement first and returns on the first error, so an invalid entity or a locked
// vault leaves the database untouched. The statements are then run as one transaction.
core::Status Store::CommitSyncChanges(const core::Context& ctx, core::SecretSealer* vault,
                                      const std::optional<SyncState>& state, const std::vector<SyncChange>& changes) {
  // Listed in execution order. Guards come first, because the writes would change the tokens they
  // compare. Groups are written before the keys that may name them and deleted after those keys
  // have been updated. Tracking rows come last.
  std::vector<Statement> guards, groups, entities, groupDeletes, tracking;
  for (const auto& ch : changes) {
    // A change may carry Before without Entity: the row is then only required to be unchanged
    // while its tracking data is written.
    if (ch.Before) {
      auto t = syncTableFor(ch.Before->EntityType);
      if (!t) return core::Fail(t.error());
      guards.push_back(syncGuard(**t, *ch.Before));
    }
    if (ch.Entity) {
      auto t = syncTableFor(ch.Entity->EntityType);
      if (!t) return core::Fail(t.error());
      if (isSecret(**t)) guards.push_back(secretKindGuard(*ch.Entity));
      auto st = syncWrite(vault, **t, *ch.Entity);
      if (!st) return core::Fail(st.error());
      if (std::string_view((*t)->entityType) == "ssh_key_group") {
        (ch.Entity->Deleted ? groupDeletes : groups).push_back(std::move(*st));
      } else {
        entities.push_back(std::move(*st));
      }
    }
    if (ch.Meta) tracking.push_back(syncMetaStatement(*ch.Meta));
    // Removed before a new conflict of the same change is inserted. If both have the same id, the
    // new row is a fresh insert with its own creation time.
    if (!ch.DeleteConflictID.empty()) {
      tracking.push_back(Statement{"DELETE FROM sync_conflicts WHERE id=?", {Text(ch.DeleteConflictID)}});
    }
    if (ch.Conflict) tracking.push_back(syncConflictStatement(*ch.Conflict));
    if (ch.Seen) tracking.push_back(syncSeenStatement(*ch.Seen));
  }
  if (state) tracking.push_back(syncStateStatement(*state));

  // Without guards a CHECK failure can't mean a concurrent change, so it is then returned
  // unaltered.
  const bool guarded = !guards.empty();
  std::vector<Statement> all;
  all.reserve(guards.size() + groups.size() + entities.size() + groupDeletes.size() + tracking.size());
  for (auto* list : {&guards, &groups, &entities, &groupDeletes, &tracking}) {
    for (auto& st : *list) all.push_back(std::move(st));
  }
  // No changes and no state means no transaction is opened.
  if (all.empty()) return core::Ok();
  ExecInfo info;
  auto st = db_->ExecTx(ctx, all, &info);
  // Translates a guard's failure into the error callers compare by identity. A cancelled context
  // keeps its own error.
  if (!st && guarded && info.code == kConstraintCheck && !ctx.Done()) return core::Fail(ErrChangedDuringSync());
  return st;
}

}  // namespace storage
