// The workspace snapshot and the preference documents.
#include "internal/core/json.h"
#include "internal/storage/store.h"

namespace storage {

namespace {

// Keeps the workspace snapshot and the preferences as JSON text in two tables. A snapshot is
// encoded and decoded member by member: absent members keep their defaults, while a member of the
// wrong type rejects the whole snapshot. Preferences are checked for valid JSON before they are
// written, and are read as raw text, through a caller's decoder, or merged over a prepared
// document. The read variants build on GetPreferenceText and the write variants on
// preferenceStatement, so absence and validation are treated alike in each group.
const core::Error& errSnapshotFormat() {
  static const core::Error e("storage: 工作区快照格式无效");
  return e;
}

// Typed member readers that refuse a value of the wrong type; a missing
// member or null leaves the destination as it is.
bool readBool(const nlohmann::json& j, const char* key, bool& out) {
  auto it = j.find(key);
  if (it == j.end() || it->is_null()) return true;
  if (!it->is_boolean()) return false;
  out = it->get<bool>();
  return true;
}

// Besides integers, accepts a float that holds a whole number: 3.0 is read as 3, while 3.5 is
// refused because casting it to 3 and back does not give the same value.
bool readInt(const nlohmann::json& j, const char* key, std::int64_t& out) {
  auto it = j.find(key);
  if (it == j.end() || it->is_null()) return true;
  if (it->is_number_integer()) {
    out = it->get<std::int64_t>();
    return true;
  }
  if (it->is_number_float()) {
    double d = it->get<double>();
    if (d != static_cast<double>(static_cast<std::int64_t>(d))) return false;
    out = static_cast<std::int64_t>(d);
    return true;
  }
  return false;
}

bool readString(const nlohmann::json& j, const char* key, std::string& out) {
  auto it = j.find(key);
  if (it == j.end() || it->is_null()) return true;
  if (!it->is_string()) return false;
  out = it->get<std::string>();
  return true;
}

// Merges `src` over `dst`: objects merge member by member, everything else
// replaces.
void mergeInto(nlohmann::json& dst, const nlohmann::json& src) {
  if (dst.is_object() && src.is_object()) {
    // Indexing creates a missing member as null, and the recursive call then replaces it. Merging
    // {"a":{"x":5}} over {"a":{"x":1,"y":2}} gives {"a":{"x":5,"y":2}}. Arrays are replaced whole,
    // and a null in src overwrites the value in dst.
    for (auto it = src.begin(); it != src.end(); ++it) mergeInto(dst[it.key()], it.value());
    return;
  }
  dst = src;
}

}  // namespace

std::string EncodeWorkspaceSnapshot(const WorkspaceSnapshot& s) {
  core::JsonWriter w;
  w.BeginObject().Key("tabs");
  // Unset tabs are written as null and an empty list as [], so the two remain distinct after
  // decoding.
  if (!s.Tabs) {
    w.Null();
  } else {
    w.BeginArray();
    for (const auto& t : *s.Tabs) {
      w.BeginObject()
          .Boolean("is_local", t.IsLocal)
          .Str("connection_id", t.ConnectionID)
          .Str("local_cwd", t.LocalCWD)
          .Str("remote_cwd", t.RemoteCWD)
          .I64("pane_count", t.PaneCount)
          .EndObject();
    }
    w.EndArray();
  }
  w.I64("active_tab_idx", s.ActiveTabIdx)
      .Boolean("show_wing", s.ShowWing)
      .I64("stage_mode", s.StageMode)
      .Boolean("sftp_right_side", s.SftpRightSide)
      .EndObject();
  return w.Take();
}

// Returns either a complete snapshot or an error, never a partly filled one, since the record is
// local until the last member has been read.
core::Result<WorkspaceSnapshot> DecodeWorkspaceSnapshot(std::string_view json) {
  auto j = core::ParseJSON(json);
  if (!j) return core::Fail(core::Wrap(j.error(), errSnapshotFormat().Message()));
  if (!j->is_object()) return core::Fail(errSnapshotFormat());
  WorkspaceSnapshot s;
  auto tabs = j->find("tabs");
  if (tabs != j->end() && !tabs->is_null()) {
    if (!tabs->is_array()) return core::Fail(errSnapshotFormat());
    std::vector<SnapshotTab> list;
    for (const auto& t : *tabs) {
      SnapshotTab tab;
      // A null entry becomes a tab with default values instead of being skipped, so later tabs
      // keep their positions and active_tab_idx still points at the same one.
      if (t.is_null()) {
        list.push_back(tab);
        continue;
      }
      // The object check must come first: looking up a key in any other JSON type finds nothing,
      // so the readers would take each member as missing and accept the entry as a default tab.
      if (!t.is_object() || !readBool(t, "is_local", tab.IsLocal) ||
          !readString(t, "connection_id", tab.ConnectionID) || !readString(t, "local_cwd", tab.LocalCWD) ||
          !readString(t, "remote_cwd", tab.RemoteCWD) || !readInt(t, "pane_count", tab.PaneCount)) {
        return core::Fail(errSnapshotFormat());
      }
      list.push_back(std::move(tab));
    }
    s.Tabs = std::move(list);
  }
  if (!readInt(*j, "active_tab_idx", s.ActiveTabIdx) || !readBool(*j, "show_wing", s.ShowWing) ||
      !readInt(*j, "stage_mode", s.StageMode) || !readBool(*j, "sftp_right_side", s.SftpRightSide)) {
    return core::Fail(errSnapshotFormat());
  }
  return s;
}

// There is a single row with the fixed id 'last', so each save replaces the previous snapshot.
core::Status Store::SaveWorkspaceSnapshot(const core::Context& ctx, const WorkspaceSnapshot& s) {
  return db_->Exec(ctx, Statement{"INSERT INTO workspace_snapshots (id, payload_json, updated_at) VALUES "
                                  "('last', ?, ?) ON CONFLICT(id) DO UPDATE SET payload_json=excluded.payload_json, "
                                  "updated_at=excluded.updated_at",
                                  {Text(EncodeWorkspaceSnapshot(s)), Int(NowMillis())}});
}

// An empty optional means no snapshot was ever saved; a stored text that does not decode is an
// error, so a caller can tell the two apart.
core::Result<std::optional<WorkspaceSnapshot>> Store::LoadWorkspaceSnapshot(const core::Context& ctx) {
  auto rows = db_->Query(ctx, "SELECT payload_json FROM workspace_snapshots WHERE id = 'last'");
  if (!rows) return core::Fail(rows.error());
  if (rows->empty()) return std::optional<WorkspaceSnapshot>{};
  auto snap = DecodeWorkspaceSnapshot(AsString(rows->front()[0]));
  if (!snap) return core::Fail(snap.error());
  return std::optional<WorkspaceSnapshot>(std::move(*snap));
}

// Returns the stored text without parsing it. A missing key is an empty optional, not a failure.
core::Result<std::optional<std::string>> Store::GetPreferenceText(const core::Context& ctx, std::string_view key) {
  auto rows = db_->Query(ctx, Statement{"SELECT value_json FROM preferences WHERE key = ?", {Text(key)}});
  if (!rows) return core::Fail(rows.error());
  if (rows->empty()) return std::optional<std::string>{};
  return std::optional<std::string>(AsString(rows->front()[0]));
}

core::Status Store::GetPreference(const core::Context& ctx, std::string_view key,
                                  const std::function<core::Status(std::string_view json)>& decode, bool* found) {
  // Cleared first, so a failed query leaves it false. It is set to true before decode runs, which
  // means a decode error comes back with found already true.
  if (found != nullptr) *found = false;
  auto text = GetPreferenceText(ctx, key);
  if (!text) return core::Fail(text.error());
  // A missing key is a success and decode is not called, so whatever defaults the caller prepared
  // remain.
  if (!*text) return core::Ok();
  if (found != nullptr) *found = true;
  return decode(**text);
}

// The caller fills dest with defaults and the stored document is laid over them, so members
// missing from the stored text keep their default.
core::Status Store::GetPreference(const core::Context& ctx, std::string_view key, nlohmann::json& dest, bool* found) {
  return GetPreference(
      ctx, key,
      [&](std::string_view json) -> core::Status {
        // Parsing finishes before the merge begins, so malformed text leaves dest unchanged.
        auto j = core::ParseJSON(json);
        if (!j) return core::Fail(j.error());
        mergeInto(dest, *j);
        return core::Ok();
      },
      found);
}

namespace {

// The preference upsert; only a well-formed document is stored, kept compact
// as given.
core::Result<Statement> preferenceStatement(std::string_view key, std::string_view valueJSON) {
  // The parsed tree serves only as a check and is dropped; the text itself is bound as it was
  // passed in.
  if (auto j = core::ParseJSON(valueJSON); !j) {
    return core::Fail(core::Wrap(j.error(), "storage: 设置内容不是有效的 JSON"));
  }
  return Statement{
      "INSERT INTO preferences (key, value_json, updated_at) VALUES (?, ?, ?) "
      "ON CONFLICT(key) DO UPDATE SET value_json=excluded.value_json, updated_at=excluded.updated_at",
      {Text(key), Text(valueJSON), Int(NowMillis())}};
}

}  // namespace

core::Status Store::SetPreference(const core::Context& ctx, std::string_view key, std::string_view valueJSON) {
  auto upsert = preferenceStatement(key, valueJSON);
  if (!upsert) return core::Fail(upsert.error());
  return db_->Exec(ctx, *upsert);
}

// Saves a preference and deletes a secret in one transaction, so a failure cannot leave the new
// document stored with the secret still present, or the secret gone under the old document.
// Without a secret id it is a plain save.
core::Status Store::SetPreferenceRemovingSecret(const core::Context& ctx, std::string_view key,
                                                std::string_view valueJSON, std::string_view secretID,
                                                core::SecretKind secretKind) {
  if (secretID.empty()) return SetPreference(ctx, key, valueJSON);
  auto upsert = preferenceStatement(key, valueJSON);
  if (!upsert) return core::Fail(upsert.error());
  // The kind is part of the condition, so an id that belongs to a secret of another kind deletes
  // nothing.
  return db_->ExecTx(ctx, {std::move(*upsert), Statement{"DELETE FROM secrets WHERE id = ? AND kind = ?",
                                                         {Text(secretID), Text(core::SecretKindName(secretKind))}}});
}

}  // namespace storage
