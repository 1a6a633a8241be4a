// Known hosts, port-forward rules, proxies and snippets.
#include "internal/storage/store.h"

namespace storage {

namespace {

// Columns are taken by position, so a query that uses this helper must select host_port, key_type,
// fingerprint_sha256, public_key_base64, first_seen_at and updated_at in that order. Moving a
// column in one SELECT alone would put a value into the wrong field.
core::KnownHostRecord knownHostFromRow(const Row& r) {
  return core::KnownHostRecord{AsString(r[0]), AsString(r[1]), AsString(r[2]),
                               AsString(r[3]), AsInt64(r[4]),  AsInt64(r[5])};
}

// Marks a row as deleted and leaves it in place; the list queries then pass over it because they
// ask for deleted_at = 0. The table name is pasted into the SQL, so it has to be a literal from
// this code, while the id is bound as a parameter. An id that matches no row changes nothing and
// is not an SQL error.
core::Status softDelete(DB& db, const core::Context& ctx, const char* table, std::string_view id) {
  // One reading of the clock serves both columns, so the deletion time and the update time of the
  // row are equal.
  std::int64_t now = NowMillis();
  return db.Exec(ctx, Statement{std::string("UPDATE ") + table + " SET deleted_at = ?, updated_at = ? WHERE id = ?",
                                {Int(now), Int(now), Text(id)}});
}

}  // namespace

// Known hosts.

core::Result<std::optional<core::KnownHostRecord>> Store::GetKnownHost(const core::Context& ctx,
                                                                       std::string_view hostPort) {
  // The lookup compares the whole host_port text, port and brackets included; nothing is folded or
  // trimmed here.
  auto rows = db_->Query(ctx, Statement{"SELECT host_port, key_type, fingerprint_sha256, public_key_base64, "
                                        "first_seen_at, updated_at FROM known_hosts WHERE host_port = ?",
                                        {Text(hostPort)}});
  if (!rows) return core::Fail(rows.error());
  // A host that was never recorded is a successful answer holding an empty optional, so callers
  // have to test the Result first and the optional second.
  if (rows->empty()) return std::optional<core::KnownHostRecord>{};
  return std::optional<core::KnownHostRecord>(knownHostFromRow(rows->front()));
}

core::Result<std::vector<core::KnownHostRecord>> Store::ListKnownHosts(const core::Context& ctx) {
  auto rows = db_->Query(ctx,
                         "SELECT host_port, key_type, fingerprint_sha256, public_key_base64, first_seen_at, "
                         "updated_at FROM known_hosts ORDER BY updated_at DESC");
  if (!rows) return core::Fail(rows.error());
  std::vector<core::KnownHostRecord> out;
  out.reserve(rows->size());
  for (const auto& r : *rows) out.push_back(knownHostFromRow(r));
  return out;
}

// Builds the upsert without running it, which lets UpsertKnownHost execute it alone and
// RestoreBackup put it in a larger transaction. On a conflict first_seen_at is left out of the
// update, so the stored first sighting survives a changed key. Example: a row first seen at 42 and
// saved again with 0 at time 1000 keeps 42 in the table, while the returned record says 1000.
std::pair<core::KnownHostRecord, Statement> Store::knownHostStatement(core::KnownHostRecord r) const {
  std::int64_t now = NowMillis();
  // Zero stands for "not known yet"; a value brought by the caller, such as one from a backup, is
  // kept when the row is new.
  if (r.FirstSeenAt == 0) r.FirstSeenAt = now;
  r.UpdatedAt = now;
  Statement st{
      "INSERT INTO known_hosts (host_port, key_type, fingerprint_sha256, public_key_base64, first_seen_at, "
      "updated_at) VALUES (?, ?, ?, ?, ?, ?) ON CONFLICT(host_port) DO UPDATE SET key_type=excluded.key_type, "
      "fingerprint_sha256=excluded.fingerprint_sha256, public_key_base64=excluded.public_key_base64, "
      "updated_at=excluded.updated_at",
      {Text(r.HostPort), Text(r.KeyType), Text(r.FingerprintSHA256), Text(r.PublicKeyBase64), Int(r.FirstSeenAt),
       Int(r.UpdatedAt)}};
  return {std::move(r), std::move(st)};
}

// The completed record is dropped and only the status comes back; a caller that needs the stored
// times has to read the row again.
core::Status Store::UpsertKnownHost(const core::Context& ctx, core::KnownHostRecord r) {
  auto [done, st] = knownHostStatement(std::move(r));
  return db_->Exec(ctx, st);
}

// Removes the row itself, unlike the soft deletes below. The first-seen time goes with it, so a
// later upsert of the same host starts a new one.
core::Status Store::DeleteKnownHost(const core::Context& ctx, std::string_view hostPort) {
  return db_->Exec(ctx, Statement{"DELETE FROM known_hosts WHERE host_port = ?", {Text(hostPort)}});
}

// Port forwards.

core::Result<std::vector<core::PortForwardRule>> Store::ListPortForwards(const core::Context& ctx) {
  auto rows = db_->Query(ctx,
                         "SELECT id, connection_id, name, kind, bind_addr, bind_port, target_host, target_port, "
                         "auto_start, standalone, updated_at FROM port_forwards WHERE deleted_at = 0 "
                         "ORDER BY updated_at DESC");
  if (!rows) return core::Fail(rows.error());
  std::vector<core::PortForwardRule> out;
  out.reserve(rows->size());
  for (const auto& r : *rows) {
    // The initialiser follows the order of the SELECT list above; a new column has to be added at
    // the same place in both.
    out.push_back(core::PortForwardRule{AsString(r[0]), AsString(r[1]), AsString(r[2]), AsString(r[3]), AsString(r[4]),
                                        AsInt64(r[5]), AsString(r[6]), AsInt64(r[7]), AsBool(r[8]), AsBool(r[9]),
                                        AsInt64(r[10])});
  }
  return out;
}

// Completes a rule and builds its upsert, for a single save and for a restore alike. An empty ID
// means a new row; a given ID inserts or overwrites the row of that ID. Both branches write
// deleted_at = 0, so saving a deleted rule brings it back.
std::pair<core::PortForwardRule, Statement> Store::portForwardStatement(core::PortForwardRule r) const {
  if (r.ID.empty()) r.ID = NewID("tun");
  // Without an address the rule gets loopback, so it does not ask to listen on the machine's
  // outside interfaces.
  if (r.BindAddr.empty()) r.BindAddr = "127.0.0.1";
  // The caller's time is overwritten, so a restored rule counts as changed at the time of the
  // restore and moves up in the list.
  r.UpdatedAt = NowMillis();
  Statement st{
      "INSERT INTO port_forwards (id, connection_id, name, kind, bind_addr, bind_port, target_host, target_port, "
      "auto_start, standalone, updated_at, deleted_at) VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, 0) "
      "ON CONFLICT(id) DO UPDATE SET connection_id=excluded.connection_id, name=excluded.name, "
      "kind=excluded.kind, bind_addr=excluded.bind_addr, bind_port=excluded.bind_port, "
      "target_host=excluded.target_host, target_port=excluded.target_port, auto_start=excluded.auto_start, "
      "standalone=excluded.standalone, updated_at=excluded.updated_at, deleted_at=0",
      {Text(r.ID), Text(r.ConnectionID), Text(r.Name), Text(r.Kind), Text(r.BindAddr), Int(r.BindPort),
       Text(r.TargetHost), Int(r.TargetPort), Bool(r.AutoStart), Bool(r.Standalone), Int(r.UpdatedAt)}};
  return {std::move(r), std::move(st)};
}

// Returns the rule as completed by portForwardStatement. The caller needs its ID: saving the
// original once more with an empty ID would create a second row.
core::Result<core::PortForwardRule> Store::SavePortForward(const core::Context& ctx, core::PortForwardRule r) {
  auto [done, st] = portForwardStatement(std::move(r));
  if (auto e = db_->Exec(ctx, st); !e) return core::Fail(e.error());
  return done;
}

core::Status Store::DeletePortForward(const core::Context& ctx, std::string_view id) {
  return softDelete(*db_, ctx, "port_forwards", id);
}

// Proxies.

core::Result<std::vector<core::ProxyConfig>> Store::ListProxies(const core::Context& ctx) {
  // Only the id of the password's secret is selected; the password itself is not part of this
  // result.
  auto rows = db_->Query(ctx,
                         "SELECT id, name, protocol, host, port, username, password_secret_id, updated_at "
                         "FROM proxies WHERE deleted_at = 0 ORDER BY updated_at DESC");
  if (!rows) return core::Fail(rows.error());
  std::vector<core::ProxyConfig> out;
  out.reserve(rows->size());
  for (const auto& r : *rows) {
    out.push_back(core::ProxyConfig{AsString(r[0]), AsString(r[1]), AsString(r[2]), AsString(r[3]), AsInt64(r[4]),
                                    AsString(r[5]), AsString(r[6]), AsInt64(r[7])});
  }
  return out;
}

// Works as portForwardStatement does, with new IDs under "prx" and revival on conflict. Protocol,
// host and port get no defaults, so an empty protocol and port 0 are stored as they come.
std::pair<core::ProxyConfig, Statement> Store::proxyStatement(core::ProxyConfig p) const {
  if (p.ID.empty()) p.ID = NewID("prx");
  p.UpdatedAt = NowMillis();
  Statement st{
      "INSERT INTO proxies (id, name, protocol, host, port, username, password_secret_id, updated_at, deleted_at) "
      "VALUES (?, ?, ?, ?, ?, ?, ?, ?, 0) ON CONFLICT(id) DO UPDATE SET name=excluded.name, "
      "protocol=excluded.protocol, host=excluded.host, port=excluded.port, username=excluded.username, "
      "password_secret_id=excluded.password_secret_id, updated_at=excluded.updated_at, deleted_at=0",
      {Text(p.ID), Text(p.Name), Text(p.Protocol), Text(p.Host), Int(p.Port), Text(p.Username),
       Text(p.PasswordSecretID), Int(p.UpdatedAt)}};
  return {std::move(p), std::move(st)};
}

core::Result<core::ProxyConfig> Store::SaveProxy(const core::Context& ctx, core::ProxyConfig p) {
  auto [done, st] = proxyStatement(std::move(p));
  if (auto e = db_->Exec(ctx, st); !e) return core::Fail(e.error());
  return done;
}

// Only the proxies table is named in the update; connections that refer to this proxy keep its id.
core::Status Store::DeleteProxy(const core::Context& ctx, std::string_view id) {
  return softDelete(*db_, ctx, "proxies", id);
}

// Snippets.

core::Result<std::vector<core::Snippet>> Store::ListSnippets(const core::Context& ctx) {
  // The lowest sort_order comes first, and among equal ones the latest saved. With orders 1, 2 and
  // 2, the newer of the two 2s is listed second.
  auto rows = db_->Query(ctx,
                         "SELECT id, category, title, template, require_confirm, auto_enter, sort_order, "
                         "updated_at FROM snippets WHERE deleted_at = 0 ORDER BY sort_order ASC, updated_at DESC");
  if (!rows) return core::Fail(rows.error());
  std::vector<core::Snippet> out;
  out.reserve(rows->size());
  for (const auto& r : *rows) {
    out.push_back(core::Snippet{AsString(r[0]), AsString(r[1]), AsString(r[2]), AsString(r[3]), AsBool(r[4]),
                                AsBool(r[5]), AsInt64(r[6]), AsInt64(r[7])});
  }
  return out;
}

// Category is always among the inserted values, so an empty one is stored as empty and the
// column's own default does not come into play. An existing ID is overwritten and revived.
std::pair<core::Snippet, Statement> Store::snippetStatement(core::Snippet s) const {
  if (s.ID.empty()) s.ID = NewID("snip");
  s.UpdatedAt = NowMillis();
  Statement st{
      "INSERT INTO snippets (id, category, title, template, require_confirm, auto_enter, sort_order, updated_at, "
      "deleted_at) VALUES (?, ?, ?, ?, ?, ?, ?, ?, 0) ON CONFLICT(id) DO UPDATE SET category=excluded.category, "
      "title=excluded.title, template=excluded.template, require_confirm=excluded.require_confirm, "
      "auto_enter=excluded.auto_enter, sort_order=excluded.sort_order, updated_at=excluded.updated_at, "
      "deleted_at=0",
      {Text(s.ID), Text(s.Category), Text(s.Title), Text(s.Template), Bool(s.RequireConfirm), Bool(s.AutoEnter),
       Int(s.SortOrder), Int(s.UpdatedAt)}};
  return {std::move(s), std::move(st)};
}

core::Result<core::Snippet> Store::SaveSnippet(const core::Context& ctx, core::Snippet s) {
  auto [done, st] = snippetStatement(std::move(s));
  if (auto e = db_->Exec(ctx, st); !e) return core::Fail(e.error());
  return done;
}

core::Status Store::DeleteSnippet(const core::Context& ctx, std::string_view id) {
  return softDelete(*db_, ctx, "snippets", id);
}

}  // namespace storage
