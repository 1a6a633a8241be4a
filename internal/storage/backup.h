// What an opened backup bundle carries for the store: the catalogue's records
// and its secrets in plain form, merged back by Store::RestoreBackup.
#pragma once

#include <cstdint>
#include <optional>
#include <vector>

#include "internal/core/records.h"

namespace storage {

struct BackupAssets {
  std::vector<core::Folder> Folders;
  std::vector<core::Connection> Connections;
  // Absent when the bundle had no "ssh_key_groups" (or null): the keys'
  // groups are then left as they are.
  std::optional<std::vector<core::SSHKeyGroup>> SSHKeyGroups;
  std::vector<core::SSHKeyRecord> SSHKeys;
  std::vector<core::KnownHostRecord> KnownHosts;
  std::vector<core::PortForwardRule> PortForwards;
  std::vector<core::ProxyConfig> Proxies;
  std::vector<core::Snippet> Snippets;
  std::vector<core::DecryptedSecretRecord> Secrets;
};

// What a restore left out.
struct RestoreOutcome {
  // Bundle secrets not written: their id names a secret kept on this device
  // only (sync credentials and key cache), or their kind is not one that a
  // backup carries.
  std::int64_t SkippedSecrets = 0;
};

}  // namespace storage
