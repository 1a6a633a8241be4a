// Connections and folders of the host directory.
#include <algorithm>
#include <optional>
#include <set>
#include <unordered_map>

#include "internal/core/json.h"
#include "internal/storage/store.h"
#include "internal/storage/text.h"

namespace storage {

namespace {

// Maps rows to connection and folder records and back, and merges a batch of imported hosts into
// the stored list. Connection writes go through connectionStatement and folder writes through
// folderStatement; both fill in defaults and return the finished record beside an upsert that has
// not run yet, so a caller can run it alone or in a transaction. An import loads the live list
// into an ImportIndex, announces the batch's names, then matches, merges and re-indexes record by
// record before one transaction writes the result. Connections are deleted by stamping deleted_at,
// and saving the same id again clears the stamp.
constexpr const char* kDefaultGroup = "默认分组";

// The order is a contract: connectionFromRow reads these 24 columns as r[0] to r[23], and
// connectionStatement binds its arguments in the same sequence. A column added or moved here must
// change in both.
const char* const kConnectionColumns =
    "id, folder_id, group_name, name, host, port, username, auth_type, credential_secret_id, key_id, "
    "totp_secret_id, totp_prompt_hint, jump_chain_json, proxy_id, tags_json, favorite, sort_order, "
    "initial_dir, keep_alive_sec, allow_legacy_crypto, monitor_enabled, allow_mcp, last_connected_at, "
    "updated_at";

// A JSON array of strings as stored in a row; anything else is an absent list.
// The plain lists the store itself writes (texts of printable ASCII without
// escapes, no blanks) are split directly; anything else goes to the parser.
std::optional<std::optional<std::vector<std::string>>> decodePlainList(std::string_view t) {
  // The two optionals mean different things: an empty outer one says "not plain, ask the parser",
  // while an empty inner one is the answer itself, a stored null.
  if (t == "null") return std::optional<std::vector<std::string>>{};
  if (t.size() < 2 || t.front() != '[' || t.back() != ']') return std::nullopt;
  std::vector<std::string> out;
  std::size_t i = 1;
  if (t.size() == 2) return std::optional<std::vector<std::string>>{std::move(out)};
  // Commas inside a text are counted too, so this is an upper bound: ["a,b"] reserves two places
  // and fills one.
  out.reserve(static_cast<std::size_t>(std::count(t.begin(), t.end(), ',')) + 1);
  while (true) {
    if (i >= t.size() || t[i] != '"') return std::nullopt;
    std::size_t b = ++i;
    while (i < t.size() && t[i] != '"') {
      auto c = static_cast<unsigned char>(t[i]);
      if (c < 0x20 || c >= 0x7F || c == '\\') return std::nullopt;
      ++i;
    }
    if (i >= t.size()) return std::nullopt;
    out.emplace_back(t.substr(b, i - b));
    ++i;
    // For ["a","b"], nine characters long, the second text closes at index 7 and i becomes 8, the
    // last index, where the bracket ends the list. A bracket earlier than that falls through to
    // the comma check and is refused.
    if (i + 1 == t.size() && t[i] == ']') return std::optional<std::vector<std::string>>{std::move(out)};
    if (i >= t.size() || t[i] != ',') return std::nullopt;
    ++i;
  }
}

// Yields no list for null, malformed JSON or a value that is not an array. One element that is not
// a string discards the whole list rather than just that element.
std::optional<std::vector<std::string>> decodeStringList(const std::string& text) {
  if (auto plain = decodePlainList(text)) return std::move(*plain);
  auto j = core::ParseJSON(text);
  if (!j || !j->is_array()) return std::nullopt;
  std::vector<std::string> out;
  out.reserve(j->size());
  for (const auto& e : *j) {
    if (!e.is_string()) return std::nullopt;
    out.push_back(e.get<std::string>());
  }
  return out;
}

std::string encodeStringList(const std::optional<std::vector<std::string>>& list) {
  core::JsonWriter w;
  w.StringList(list);
  std::string s = w.Take();
  // The column is read back as JSON, so empty writer output is stored as an empty array, which
  // decodes to a present list without elements.
  return s.empty() ? "[]" : s;
}

// Text columns are moved out of the row rather than copied.
std::string takeString(Value& v) {
  // The cell's text is gone after this, so a column may be taken only once per row.
  if (auto* s = std::get_if<std::string>(&v)) return std::move(*s);
  return AsString(v);
}

core::Connection connectionFromRow(Row& r) {
  core::Connection c;
  c.ID = takeString(r[0]);
  c.FolderID = takeString(r[1]);
  c.GroupName = takeString(r[2]);
  c.Name = takeString(r[3]);
  c.Host = takeString(r[4]);
  c.Port = AsInt64(r[5]);
  c.Username = takeString(r[6]);
  c.AuthType = takeString(r[7]);
  c.CredentialSecretID = takeString(r[8]);
  c.KeyID = takeString(r[9]);
  c.TOTPSecretID = takeString(r[10]);
  c.TOTPPromptHint = takeString(r[11]);
  c.JumpChain = decodeStringList(AsString(r[12]));
  c.ProxyID = takeString(r[13]);
  c.Tags = decodeStringList(AsString(r[14]));
  c.Favorite = AsBool(r[15]);
  c.SortOrder = AsInt64(r[16]);
  c.InitialDir = takeString(r[17]);
  c.KeepAliveSec = AsInt64(r[18]);
  c.AllowLegacyCrypto = AsBool(r[19]);
  c.MonitorEnabled = AsBool(r[20]);
  c.AllowMCP = AsBool(r[21]);
  c.LastConnectedAt = AsInt64(r[22]);
  c.UpdatedAt = AsInt64(r[23]);
  return c;
}

}  // namespace

// A limit of 0 stands for no limit, so this returns the whole live list.
core::Result<std::vector<core::Connection>> Store::ListConnections(const core::Context& ctx) {
  return ListConnections(ctx, 0);
}

core::Result<std::vector<core::Connection>> Store::ListConnections(const core::Context& ctx, std::size_t limit) {
  Statement st{std::string("SELECT ") + kConnectionColumns +
                   " FROM connections WHERE deleted_at = 0 "
                   "ORDER BY favorite DESC, sort_order ASC, last_connected_at DESC, updated_at DESC",
               {}};
  if (limit > 0) {
    st.sql += " LIMIT ?";
    st.args.push_back(Int(static_cast<std::int64_t>(limit)));
  }
  std::vector<core::Connection> out;
  // The whole list is sized from a count first: a list grown by doubling
  // would keep up to half its records' room unused and copy every record on
  // each growth. The count is only a hint; a row added meanwhile still fits.
  if (limit == 0) {
    auto n = db_->Query(ctx, "SELECT COUNT(*) FROM connections WHERE deleted_at = 0");
    if (!n) return core::Fail(n.error());
    // A negative count is raised to 0 first, because cast to an unsigned size it would ask for an
    // enormous reservation.
    if (!n->empty() && !n->front().empty())
      out.reserve(static_cast<std::size_t>(std::max<std::int64_t>(0, AsInt64(n->front()[0]))));
  }
  // The callback gets the row as mutable because connectionFromRow moves the texts out of it.
  auto s = db_->QueryEach(ctx, st, [&](Row& r) { out.push_back(connectionFromRow(r)); });
  if (!s) return core::Fail(s.error());
  return out;
}

// Completes the record and builds its upsert without touching the database. Callers must keep the
// returned record, since the id, group, port and update time may differ from what they passed in.
// The conflict branch sets deleted_at to 0, so saving a deleted id brings the row back.
std::pair<core::Connection, Statement> Store::connectionStatement(core::Connection c) const {
  if (c.ID.empty()) c.ID = NewID("conn");
  if (c.GroupName.empty()) c.GroupName = kDefaultGroup;
  if (c.Port < 1) c.Port = 22;
  c.UpdatedAt = NowMillis();
  Statement st;
  st.sql = std::string("INSERT INTO connections (") + kConnectionColumns +
           ", deleted_at) VALUES (?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,0) "
           "ON CONFLICT(id) DO UPDATE SET folder_id=excluded.folder_id, group_name=excluded.group_name, "
           "name=excluded.name, host=excluded.host, port=excluded.port, username=excluded.username, "
           "auth_type=excluded.auth_type, credential_secret_id=excluded.credential_secret_id, "
           "key_id=excluded.key_id, totp_secret_id=excluded.totp_secret_id, "
           "totp_prompt_hint=excluded.totp_prompt_hint, jump_chain_json=excluded.jump_chain_json, "
           "proxy_id=excluded.proxy_id, tags_json=excluded.tags_json, favorite=excluded.favorite, "
           "sort_order=excluded.sort_order, initial_dir=excluded.initial_dir, "
           "keep_alive_sec=excluded.keep_alive_sec, allow_legacy_crypto=excluded.allow_legacy_crypto, "
           "monitor_enabled=excluded.monitor_enabled, allow_mcp=excluded.allow_mcp, "
           "last_connected_at=excluded.last_connected_at, updated_at=excluded.updated_at, deleted_at=0";
  st.args = {Text(c.ID),
             Text(c.FolderID),
             Text(c.GroupName),
             Text(c.Name),
             Text(c.Host),
             Int(c.Port),
             Text(c.Username),
             Text(c.AuthType),
             Text(c.CredentialSecretID),
             Text(c.KeyID),
             Text(c.TOTPSecretID),
             Text(c.TOTPPromptHint),
             Text(encodeStringList(c.JumpChain)),
             Text(c.ProxyID),
             Text(encodeStringList(c.Tags)),
             Bool(c.Favorite),
             Int(c.SortOrder),
             Text(c.InitialDir),
             Int(c.KeepAliveSec),
             Bool(c.AllowLegacyCrypto),
             Bool(c.MonitorEnabled),
             Bool(c.AllowMCP),
             Int(c.LastConnectedAt),
             Int(c.UpdatedAt)};
  return {std::move(c), std::move(st)};
}

core::Result<core::Connection> Store::SaveConnection(const core::Context& ctx, core::Connection c) {
  // This has to come before connectionStatement, which gives the record an id and so hides that it
  // is new. An existing connection saved with 0 keeps 0.
  if (c.ID.empty() && c.KeepAliveSec == 0) c.KeepAliveSec = 15;
  auto [done, st] = connectionStatement(std::move(c));
  if (auto r = db_->Exec(ctx, st); !r) return core::Fail(r.error());
  return done;
}

namespace {

// The live catalogue indexed for import matching: by name, and by address
// and port, each bucket in list order.
class ImportIndex {
 public:
  // Buckets hold positions in list_ rather than pointers, so they stay valid when Put makes the
  // vector grow.
  explicit ImportIndex(std::vector<core::Connection> list) : list_(std::move(list)) {
    for (std::size_t i = 0; i < list_.size(); ++i) add(i);
  }

  // The best match for an imported record under the same ranks as
  // UpsertImportedConnection; nothing when none.
  //
  // Two imported hosts stay two hosts: a row this batch already wrote is
  // never matched again, and a match by address alone (or by name alone)
  // never takes a row whose name another host of the batch carries, nor a
  // row with another jump chain, so an import never turns one listed host into
  // another. Among equal names the one written exactly alike wins.
  std::optional<std::pair<std::size_t, int>> Match(const core::Connection& c) const {
    // Applies the same default as connectionStatement, so an imported host without a port finds
    // the row that was stored with 22.
    const std::int64_t port = c.Port < 1 ? 22 : c.Port;
    const std::string name = FoldKey(TrimSpace(c.Name));
    // A row found by both address and name appears once here, and the set's ordering by position
    // makes the earlier row win among equal ranks.
    std::set<std::size_t> candidates;
    if (auto it = byAddress_.find(addressKey(c.Host, c.Username, port)); it != byAddress_.end()) {
      candidates.insert(it->second.begin(), it->second.end());
    }
    if (auto it = byName_.find(name); it != byName_.end()) candidates.insert(it->second.begin(), it->second.end());
    std::optional<std::pair<std::size_t, int>> best;
    std::optional<std::size_t> folded;
    for (std::size_t i : candidates) {  // in list order
      if (written_.count(i)) continue;
      const core::Connection& e = list_[i];
      const std::string otherName = FoldKey(TrimSpace(e.Name));
      const bool nameMatch = otherName == name;
      // The port is left out on purpose: a row found by name may share host and user but listen
      // elsewhere, which still counts for rank 1 below.
      const bool addrMatch = FoldKey(e.Host) == FoldKey(c.Host) && e.Username == c.Username;
      const bool fullMatch = addrMatch && e.Port == port;
      int rank = 0;
      // Rank 3 is the same name, host, user and port. Rank 1 is the same name with the same host
      // and user, or the same name in the "SSH Config" group whatever its address. Rank 2 is the
      // same endpoint under another name. An imported "web" on port 2222 thus meets a stored "web"
      // on port 22 of the same host and user with rank 1.
      if (fullMatch && nameMatch) {
        rank = 3;
      } else if (nameMatch && (addrMatch || e.GroupName == "SSH Config")) {
        rank = 1;
      } else if (fullMatch && sameRoute(e, c) && !batchNames_.count(otherName)) {
        rank = 2;  // unless another host of this batch carries its name
      }
      if (rank == 3) {
        if (TrimSpace(e.Name) == TrimSpace(c.Name)) return std::make_pair(i, 3);
        // Names that agree only after folding are held back, since a later candidate may be
        // spelled exactly alike. The first one held is used if none is.
        if (!folded) folded = i;
        continue;
      }
      // Rank 2 replaces an earlier rank 1, but an equal rank never replaces the one already found.
      if (rank == 2 && (!best || best->second < 2)) {
        best = std::make_pair(i, 2);
      } else if (rank == 1 && !best) {
        best = std::make_pair(i, 1);
      }
    }
    if (folded) return std::make_pair(*folded, 3);
    return best;
  }

  // The names the whole batch carries.
  void Expect(const std::vector<core::Connection>& batch) {
    // Must run before the first Match, or a row could be taken by address although a later host of
    // the batch carries its name. A record's own name does no harm here, because rank 2 is reached
    // only when the names differ.
    for (const auto& c : batch) batchNames_.insert(FoldKey(TrimSpace(c.Name)));
  }

  // The reference lasts only until the next Put, which may overwrite the element or reallocate the
  // vector.
  const core::Connection& At(std::size_t i) const { return list_[i]; }
  // A row written by the batch: it replaces the row it matched, or joins
  // the end of the list.
  void Put(std::optional<std::size_t> at, core::Connection c) {
    if (at) {
      // The old keys are computed from the stored record, so they must be removed before it is
      // overwritten; afterwards the stale entries could no longer be found.
      remove(*at);
      list_[*at] = std::move(c);
      add(*at);
      written_.insert(*at);
    } else {
      list_.push_back(std::move(c));
      add(list_.size() - 1);
      written_.insert(list_.size() - 1);
    }
  }

 private:
  static std::string addressKey(std::string_view host, std::string_view user, std::int64_t port) {
    // The zero bytes keep the parts apart: without them host "ab" with user "c" and host "a" with
    // user "bc" would share a key. The user is added unfolded, matching the exact comparison in
    // Match.
    std::string key = FoldKey(host);
    key += '\0';
    key += user;
    key += '\0';
    key += std::to_string(port);
    return key;
  }
  void add(std::size_t i) {
    const auto& e = list_[i];
    byAddress_[addressKey(e.Host, e.Username, e.Port)].insert(i);
    byName_[FoldKey(TrimSpace(e.Name))].insert(i);
  }
  void remove(std::size_t i) {
    const auto& e = list_[i];
    byAddress_[addressKey(e.Host, e.Username, e.Port)].erase(i);
    byName_[FoldKey(TrimSpace(e.Name))].erase(i);
  }

  // The same jump chain (none and an empty one alike).
  static bool sameRoute(const core::Connection& a, const core::Connection& b) {
    static const std::vector<std::string> direct;
    // Vectors compare element by element, so the same jumps in another order are a different
    // route.
    return a.JumpChain.value_or(direct) == b.JumpChain.value_or(direct);
  }

  // Positions serve as identities in both maps and in written_, so elements are replaced or
  // appended but never erased or reordered.
  std::vector<core::Connection> list_;
  std::unordered_map<std::string, std::set<std::size_t>> byAddress_, byName_;
  std::set<std::size_t> written_;
  std::set<std::string> batchNames_;
};

// Carries the stored row's settings into the imported record c. Name, host, port, user and jump
// chain stay as imported. Taking the id turns the later upsert into an update of the matched row,
// and also keeps a stored keep-alive of 0 from being treated as a new record's missing value.
void mergeInto(core::Connection& c, const core::Connection& m, int rank) {
  c.ID = m.ID;
  c.FolderID = m.FolderID;
  c.GroupName = m.GroupName;
  c.Favorite = m.Favorite;
  c.Tags = m.Tags;
  c.SortOrder = m.SortOrder;
  c.InitialDir = m.InitialDir;
  c.KeepAliveSec = m.KeepAliveSec;
  c.MonitorEnabled = m.MonitorEnabled;
  c.AllowMCP = m.AllowMCP;
  if (c.ProxyID.empty()) c.ProxyID = m.ProxyID;
  // From rank 2 up, host, user and port are known to agree. A rank 1 match may point to another
  // address, so the stored credentials are not carried over to it.
  if (rank >= 2) {
    c.LastConnectedAt = m.LastConnectedAt;
    c.AllowLegacyCrypto = m.AllowLegacyCrypto;
    // The three fields move together, because the auth type describes which credential is used. An
    // import that brings its own key or password reference keeps its own auth type.
    if (c.CredentialSecretID.empty() && c.KeyID.empty()) {
      c.AuthType = m.AuthType;
      c.CredentialSecretID = m.CredentialSecretID;
      c.KeyID = m.KeyID;
    }
    if (c.TOTPSecretID.empty()) {
      c.TOTPSecretID = m.TOTPSecretID;
      c.TOTPPromptHint = m.TOTPPromptHint;
    }
  }
}

}  // namespace

core::Result<std::vector<ImportedConnection>> Store::UpsertImportedConnections(const core::Context& ctx,
                                                                                std::vector<core::Connection> batch) {
  auto list = ListConnections(ctx);
  if (!list) return core::Fail(list.error());
  ImportIndex index(std::move(*list));
  index.Expect(batch);
  std::vector<ImportedConnection> out;
  std::vector<Statement> stmts;
  out.reserve(batch.size());
  stmts.reserve(batch.size());
  for (core::Connection& c : batch) {
    // Records are handled in order against an index that already contains the earlier ones, so two
    // hosts of one batch cannot claim the same row.
    auto match = index.Match(c);
    if (match) mergeInto(c, index.At(match->first), match->second);
    // Runs after the merge, so only a record that still has no id counts as new and gets the
    // default.
    if (c.ID.empty() && c.KeepAliveSec == 0) c.KeepAliveSec = 15;
    auto [done, st] = connectionStatement(std::move(c));
    stmts.push_back(std::move(st));
    // The index receives a copy of the completed record, including a generated id; the original is
    // moved into the result on the next line. Swapping the two would index an emptied record.
    index.Put(match ? std::optional<std::size_t>(match->first) : std::nullopt, done);
    out.push_back(ImportedConnection{std::move(done), !match});
  }
  if (!stmts.empty()) {
    // One transaction for the batch: if a statement fails, none of the hosts are stored and the
    // caller gets the error instead of a partial result.
    if (auto st = db_->ExecTx(ctx, stmts); !st) return core::Fail(st.error());
  }
  return out;
}

// Runs a batch of one, so the matching rules are identical. The batch call returns one entry per
// input, which is why front() exists on success.
core::Result<ImportedConnection> Store::UpsertImportedConnection(const core::Context& ctx, core::Connection c) {
  std::vector<core::Connection> one;
  one.push_back(std::move(c));
  auto done = UpsertImportedConnections(ctx, std::move(one));
  if (!done) return core::Fail(done.error());
  return std::move(done->front());
}

// Returns the time it wrote, so a caller can update its own copy without reading the row again. An
// id without a row changes nothing and still returns the time.
core::Result<std::int64_t> Store::TouchConnectionConnected(const core::Context& ctx, std::string_view id) {
  std::int64_t now = NowMillis();
  if (auto st = db_->Exec(ctx, Statement{"UPDATE connections SET last_connected_at = ?, updated_at = ? WHERE id = ?",
                                         {Int(now), Int(now), Text(id)}});
      !st) {
    return core::Fail(st.error());
  }
  return now;
}

// Only stamps the row; ListConnections then leaves it out, and the secrets it refers to are not
// touched here.
core::Status Store::DeleteConnection(const core::Context& ctx, std::string_view id) {
  std::int64_t now = NowMillis();
  return db_->Exec(ctx, Statement{"UPDATE connections SET deleted_at = ?, updated_at = ? WHERE id = ?",
                                  {Int(now), Int(now), Text(id)}});
}

// The result is flat: nesting is expressed by the parent id alone, and the sort order is global,
// so a child may come before its parent.
core::Result<std::vector<core::Folder>> Store::ListFolders(const core::Context& ctx) {
  auto rows = db_->Query(ctx,
                         "SELECT id, parent_id, name, sort_order, created_at FROM folders "
                         "ORDER BY sort_order ASC, created_at ASC");
  if (!rows) return core::Fail(rows.error());
  std::vector<core::Folder> out;
  out.reserve(rows->size());
  for (const auto& r : *rows) {
    out.push_back(core::Folder{AsString(r[0]), AsString(r[1]), AsString(r[2]), AsInt64(r[3]), AsInt64(r[4])});
  }
  return out;
}

// The conflict branch leaves created_at out, so renaming or moving a folder keeps the creation
// time of the stored row.
std::pair<core::Folder, Statement> Store::folderStatement(core::Folder f) const {
  if (f.ID.empty()) f.ID = NewID("fld");
  if (f.CreatedAt == 0) f.CreatedAt = NowMillis();
  Statement st{
      "INSERT INTO folders (id, parent_id, name, sort_order, created_at) VALUES (?, ?, ?, ?, ?) "
      "ON CONFLICT(id) DO UPDATE SET parent_id=excluded.parent_id, name=excluded.name, "
      "sort_order=excluded.sort_order",
      {Text(f.ID), Text(f.ParentID), Text(f.Name), Int(f.SortOrder), Int(f.CreatedAt)}};
  return {std::move(f), std::move(st)};
}

core::Result<core::Folder> Store::SaveFolder(const core::Context& ctx, core::Folder f) {
  auto [done, st] = folderStatement(std::move(f));
  if (auto r = db_->Exec(ctx, st); !r) return core::Fail(r.error());
  return done;
}

}  // namespace storage
