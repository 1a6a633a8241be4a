// Restoring an opened backup: one upsert per record, all in one transaction.

#include <set>

#include "internal/storage/store.h"

namespace storage {

namespace {

constexpr const char* kBackupKinds =
    "('password','private_key','key_passphrase','totp_seed','proxy_password','ai_api_key')";

}  // namespace

core::Result<RestoreOutcome> Store::RestoreBackup(const core::Context& ctx, core::SecretSealer* vault,
                                                  const BackupAssets& assets) {
  RestoreOutcome out;
  std::vector<Statement> stmts;

  // Secrets kept on this device only are never replaced by a bundle's, nor
  // does an existing row change from one class of kinds to the other.
  std::set<std::string> localOnly;
  if (!assets.Secrets.empty()) {
    auto rows = db_->Query(ctx, std::string("SELECT id FROM secrets WHERE kind NOT IN ") + kBackupKinds);
    if (!rows) return core::Fail(core::Wrap(rows.error(), "恢复备份失败"));
    for (const auto& r : *rows) localOnly.insert(AsString(r[0]));
  }
  for (const auto& s : assets.Secrets) {
    if (s.ID.empty()) return core::Fail("恢复凭据缺少标识");
    if (!s.Kind || !core::IsSyncableSecretKind(*s.Kind) || localOnly.contains(s.ID)) {
      ++out.SkippedSecrets;
      continue;
    }
    auto st = encryptedSecretStatement(vault, s.ID, *s.Kind, s.Plaintext.span());
    if (!st) return core::Fail(core::Wrap(st.error(), "准备恢复凭据"));
    // The same guard inside the transaction: a device-local row that appeared
    // meanwhile stays as it is.
    st->sql += std::string(" WHERE secrets.kind IN ") + kBackupKinds;
    stmts.push_back(std::move(*st));
  }
  for (const auto& f : assets.Folders) stmts.push_back(folderStatement(f).second);
  if (assets.SSHKeyGroups) {
    for (const auto& g : *assets.SSHKeyGroups) {
      auto st = keyGroupStatement(g.ID, g.Name);
      if (!st) return core::Fail(core::Wrap(st.error(), "准备恢复密钥分组"));
      stmts.push_back(std::move(st->second));
    }
  }
  const bool keepGroups = !assets.SSHKeyGroups.has_value();
  for (const auto& k : assets.SSHKeys) stmts.push_back(sshKeyStatement(keepGroups, k).first);
  for (const auto& h : assets.KnownHosts) stmts.push_back(knownHostStatement(h).second);
  for (const auto& p : assets.Proxies) stmts.push_back(proxyStatement(p).second);
  for (const auto& c : assets.Connections) stmts.push_back(connectionStatement(c).second);
  for (const auto& r : assets.PortForwards) stmts.push_back(portForwardStatement(r).second);
  for (const auto& s : assets.Snippets) stmts.push_back(snippetStatement(s).second);

  if (stmts.empty()) return out;
  if (auto st = db_->ExecTx(ctx, stmts); !st) return core::Fail(core::Wrap(st.error(), "恢复备份失败"));
  return out;
}

}  // namespace storage
