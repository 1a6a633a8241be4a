// The repository over velmora.db: opening and migrating the schema, the host
// catalogue (connections, folders, known hosts, forwards, proxies, snippets),
// the workspace snapshot and preference documents, sealed secrets, SSH keys
// and key groups, and the vault's metadata row.
//
// Store holds no lock of its own: the database connection runs one operation
// at a time, and multi-statement writes run as one BEGIN IMMEDIATE transaction.
// Every operation takes a cancellation context; ending it makes a waiting
// operation give up and interrupts a running statement.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "internal/core/context.h"
#include "internal/core/error.h"
#include "internal/core/records.h"
#include "internal/storage/backup.h"
#include "internal/storage/sqlite.h"
#include "internal/storage/sync.h"

namespace storage {

// Errors compared by identity.
const core::Error& ErrNotFound();             // "storage: 记录不存在"
const core::Error& ErrKeyInUse();             // "密钥仍被主机引用"
const core::Error& ErrChangedDuringSync();    // "storage: 同步期间本地记录已更改，请重试"
const core::Error& ErrUnresolvedConflicts();  // "storage: 请先处理待解决的同步冲突"

inline constexpr std::int64_t kSchemaVersion = 5;

// Preference keys.
inline constexpr std::string_view PrefUI = "ui_prefs";
inline constexpr std::string_view PrefWorkbenchLayout = "workbench_layout";
inline constexpr std::string_view PrefAIConfig = "ai_config";
inline constexpr std::string_view PrefMCPSettings = "mcp_settings";
inline constexpr std::string_view PrefSyncConfig = "sync_config";

// One tab of the saved workspace.
struct SnapshotTab {
  bool IsLocal = false;
  std::string ConnectionID;
  std::string LocalCWD;
  std::string RemoteCWD;
  std::int64_t PaneCount = 0;
  bool operator==(const SnapshotTab&) const = default;
};

// The open tabs and layout flags kept for restoring the workspace.
struct WorkspaceSnapshot {
  std::optional<std::vector<SnapshotTab>> Tabs;  // absent = null
  std::int64_t ActiveTabIdx = 0;
  bool ShowWing = false;
  std::int64_t StageMode = 0;
  bool SftpRightSide = false;
  bool operator==(const WorkspaceSnapshot&) const = default;
};

std::string EncodeWorkspaceSnapshot(const WorkspaceSnapshot& s);
core::Result<WorkspaceSnapshot> DecodeWorkspaceSnapshot(std::string_view json);

// The outcome of merging an imported host into the catalogue.
struct ImportedConnection {
  core::Connection Conn;
  bool Created = false;  // a new row was made
};

using core::DecryptedSecretRecord;

// A new identifier: prefix, "_" and 16 lower-case hexadecimal digits.
std::string NewID(std::string_view prefix);
// Splits a migration script at every ";" and drops empty pieces.
std::vector<std::string> splitSQLStatements(std::string_view text);
// Trims spaces, tabs, carriage returns and line feeds from both ends.
std::string_view trimASCII(std::string_view s);
// Copies a file to `dst` (created or truncated with mode 0600) and flushes it.
core::Status copyFile(const std::string& src, const std::string& dst);

class Store {
 public:
  // Creates the parent directory (0700), opens or creates the file (0600) and
  // brings the schema to the current version. No Store on any failure.
  static core::Result<std::unique_ptr<Store>> Open(const core::Context& ctx, const std::string& path);
  ~Store();
  Store(const Store&) = delete;
  Store& operator=(const Store&) = delete;

  core::Status Close();
  // Gives back the database cache's unused pages; see DB::ReleaseMemory.
  void ReleaseMemory() {
    if (db_) db_->ReleaseMemory();
  }
  const std::string& Path() const { return path_; }
  core::Result<std::int64_t> SchemaVersion(const core::Context& ctx);

  // Connections and folders.
  core::Result<std::vector<core::Connection>> ListConnections(const core::Context& ctx);
  // The first `limit` connections in the same order (what a first screen shows).
  core::Result<std::vector<core::Connection>> ListConnections(const core::Context& ctx, std::size_t limit);
  core::Result<core::Connection> SaveConnection(const core::Context& ctx, core::Connection c);
  std::pair<core::Connection, Statement> connectionStatement(core::Connection c) const;
  core::Result<ImportedConnection> UpsertImportedConnection(const core::Context& ctx, core::Connection c);
  // Merges a batch of imported hosts as UpsertImportedConnection does one at
  // a time, each host seeing the ones before it, with one listing, one index
  // of it and one transaction for every write: all are written or none.
  core::Result<std::vector<ImportedConnection>> UpsertImportedConnections(const core::Context& ctx,
                                                                           std::vector<core::Connection> batch);
  // Stamps the host as connected now; returns the stamp.
  core::Result<std::int64_t> TouchConnectionConnected(const core::Context& ctx, std::string_view id);
  core::Status DeleteConnection(const core::Context& ctx, std::string_view id);
  core::Result<std::vector<core::Folder>> ListFolders(const core::Context& ctx);
  core::Result<core::Folder> SaveFolder(const core::Context& ctx, core::Folder f);
  std::pair<core::Folder, Statement> folderStatement(core::Folder f) const;

  // Known hosts, port forwards, proxies and snippets.
  core::Result<std::optional<core::KnownHostRecord>> GetKnownHost(const core::Context& ctx, std::string_view hostPort);
  core::Result<std::vector<core::KnownHostRecord>> ListKnownHosts(const core::Context& ctx);
  core::Status UpsertKnownHost(const core::Context& ctx, core::KnownHostRecord r);
  std::pair<core::KnownHostRecord, Statement> knownHostStatement(core::KnownHostRecord r) const;
  core::Status DeleteKnownHost(const core::Context& ctx, std::string_view hostPort);

  core::Result<std::vector<core::PortForwardRule>> ListPortForwards(const core::Context& ctx);
  core::Result<core::PortForwardRule> SavePortForward(const core::Context& ctx, core::PortForwardRule r);
  std::pair<core::PortForwardRule, Statement> portForwardStatement(core::PortForwardRule r) const;
  core::Status DeletePortForward(const core::Context& ctx, std::string_view id);

  core::Result<std::vector<core::ProxyConfig>> ListProxies(const core::Context& ctx);
  core::Result<core::ProxyConfig> SaveProxy(const core::Context& ctx, core::ProxyConfig p);
  std::pair<core::ProxyConfig, Statement> proxyStatement(core::ProxyConfig p) const;
  core::Status DeleteProxy(const core::Context& ctx, std::string_view id);

  core::Result<std::vector<core::Snippet>> ListSnippets(const core::Context& ctx);
  core::Result<core::Snippet> SaveSnippet(const core::Context& ctx, core::Snippet s);
  std::pair<core::Snippet, Statement> snippetStatement(core::Snippet s) const;
  core::Status DeleteSnippet(const core::Context& ctx, std::string_view id);

  // Workspace snapshot and preferences.
  core::Status SaveWorkspaceSnapshot(const core::Context& ctx, const WorkspaceSnapshot& s);
  // The snapshot, or nothing when none was saved.
  core::Result<std::optional<WorkspaceSnapshot>> LoadWorkspaceSnapshot(const core::Context& ctx);
  // The stored JSON text of a preference, or nothing when the key is absent.
  core::Result<std::optional<std::string>> GetPreferenceText(const core::Context& ctx, std::string_view key);
  // Decodes the stored document with `decode` (whose destination keeps its
  // defaults for members the document lacks). Returns found; a document that
  // fails to decode reports found through `found` and the decoding error.
  core::Status GetPreference(const core::Context& ctx, std::string_view key,
                             const std::function<core::Status(std::string_view json)>& decode, bool* found);
  // Merges the stored JSON document over `dest`: object members merge
  // recursively, every other value replaces the default.
  core::Status GetPreference(const core::Context& ctx, std::string_view key, nlohmann::json& dest, bool* found);
  // Stores the JSON document `valueJSON` under `key`; when `secretID` is not
  // empty, removes that secret (matching id and kind) in the same transaction.
  core::Status SetPreferenceRemovingSecret(const core::Context& ctx, std::string_view key, std::string_view valueJSON,
                                           std::string_view secretID, core::SecretKind secretKind);
  core::Status SetPreference(const core::Context& ctx, std::string_view key, std::string_view valueJSON);

  // Vault metadata (row 1 of vault_meta).
  core::Result<std::optional<core::VaultMeta>> LoadVaultMeta(const core::Context& ctx);
  core::Status SaveVaultMeta(const core::Context& ctx, const core::VaultMeta& m);
  // Writes `m` as row 1 of vault_meta only when no row exists, and returns
  // the row as stored afterwards (another process's, when it was first), all
  // in one write transaction.
  core::Result<core::VaultMeta> CreateVaultMetaIfAbsent(const core::Context& ctx, const core::VaultMeta& m);

  // Sealed secrets. `vault` may be null, which reads as a locked vault.
  core::Result<std::string> PutSecret(const core::Context& ctx, core::SecretSealer* vault, std::string_view id,
                                      core::SecretKind kind, std::span<const std::uint8_t> plaintext);
  core::Result<core::SecretBytes> GetSecret(const core::Context& ctx, core::SecretSealer* vault, std::string_view id,
                                            core::SecretKind kind);
  core::Status DeleteSecret(const core::Context& ctx, std::string_view id, core::SecretKind kind);
  core::Result<std::vector<DecryptedSecretRecord>> ListDecryptedSecrets(const core::Context& ctx,
                                                                        core::SecretSealer* vault);
  core::Result<Statement> encryptedSecretStatement(core::SecretSealer* vault, std::string_view id,
                                                   core::SecretKind kind,
                                                   std::span<const std::uint8_t> plaintext) const;

  // SSH keys and key groups.
  core::Result<std::vector<core::SSHKeyRecord>> ListSSHKeys(const core::Context& ctx);
  core::Result<core::SSHKeyRecord> CreateSSHKey(const core::Context& ctx, core::SecretSealer* vault,
                                                std::span<const std::uint8_t> privateKey, core::SSHKeyRecord rec,
                                                std::span<const std::uint8_t> passphrase);
  core::Status DeleteSSHKey(const core::Context& ctx, std::string_view id);
  // The names of the live connections that use the key, in byte order.
  core::Result<std::vector<std::string>> CountKeyReferences(const core::Context& ctx, std::string_view id);
  core::Result<std::vector<core::SSHKeyGroup>> ListSSHKeyGroups(const core::Context& ctx);
  core::Result<core::SSHKeyGroup> SaveSSHKeyGroup(const core::Context& ctx, std::string_view id, std::string_view name);
  core::Status DeleteSSHKeyGroup(const core::Context& ctx, std::string_view id);
  core::Status MoveSSHKey(const core::Context& ctx, std::string_view keyID, std::string_view groupID);
  std::pair<Statement, core::SSHKeyRecord> sshKeyStatement(bool keepGroup, core::SSHKeyRecord rec) const;
  core::Result<std::pair<core::SSHKeyGroup, Statement>> keyGroupStatement(std::string_view id,
                                                                          std::string_view name) const;

  // A record and its secrets in one transaction; sealing happens before it.
  core::Result<core::Connection> SaveConnectionWithCredentials(const core::Context& ctx, core::SecretSealer* vault,
                                                               std::span<const std::uint8_t> password,
                                                               core::Connection c,
                                                               std::span<const std::uint8_t> totpSeed);
  // Saves `copy` as a new connection (its id is replaced). The password and
  // TOTP secrets it refers to are opened and sealed again under new ids in
  // the same transaction, so the copy shares no secret row with the record it
  // was made from; a secret id whose row is gone is dropped. The key
  // reference stays shared.
  core::Result<core::Connection> CloneConnection(const core::Context& ctx, core::SecretSealer* vault,
                                                 core::Connection copy);
  core::Result<core::ProxyConfig> SaveProxyWithPassword(const core::Context& ctx, core::SecretSealer* vault,
                                                        std::span<const std::uint8_t> password, core::ProxyConfig p);

  // Sync tracking. The vault may be null (no vault); it is needed only for
  // live secrets.
  core::Result<SyncState> LoadSyncState(const core::Context& ctx);
  core::Status SaveSyncState(const core::Context& ctx, const SyncState& s);
  core::Result<std::vector<SyncEntityMeta>> ListSyncEntityMeta(const core::Context& ctx);
  core::Result<std::vector<SyncConflict>> ListSyncConflicts(const core::Context& ctx);
  core::Result<std::vector<SyncSeenVersion>> ListSyncSeenVersions(const core::Context& ctx);
  // Detaches the device from sync; ErrUnresolvedConflicts while any conflict
  // is pending, unless `discardConflicts` (the user confirmed dropping them:
  // the local rows keep their local versions) removes them in the same
  // transaction. The seen version counters stay (they are keyed by wire id,
  // which belongs to one data key).
  core::Status ResetSyncTracking(const core::Context& ctx, bool discardConflicts = false);
  // Every row of the synchronisable tables as entities, table by table in a
  // fixed order and by id within a table; live synchronised secrets carry
  // their plaintext.
  core::Result<std::vector<SyncEntity>> CollectSyncableEntities(const core::Context& ctx, core::SecretSealer* vault);
  // Applies all changes in one transaction or none; a guarded row that changed
  // since collection gives ErrChangedDuringSync.
  core::Status CommitSyncChanges(const core::Context& ctx, core::SecretSealer* vault,
                                 const std::optional<SyncState>& state, const std::vector<SyncChange>& changes);

  // Merges an opened backup into the catalogue in one transaction: every
  // record inserted or replaced by its id (deleted ones revived), each
  // secret sealed again under the current data key; nothing is deleted.
  // Fails as a whole, writing nothing.
  core::Result<RestoreOutcome> RestoreBackup(const core::Context& ctx, core::SecretSealer* vault,
                                             const BackupAssets& assets);

  // The database connection (for the repositories of this package and tests).
  DB& db() { return *db_; }

 private:
  Store(std::unique_ptr<DB> db, std::string path) : db_(std::move(db)), path_(std::move(path)) {}
  core::Status migrate(const core::Context& ctx);
  void ensureListIndexes(const core::Context& ctx);
  core::Status seedDefaultSnippets(const core::Context& ctx);

  std::unique_ptr<DB> db_;
  std::string path_;
};

// The current wall-clock time in Unix milliseconds.
std::int64_t NowMillis();

}  // namespace storage
