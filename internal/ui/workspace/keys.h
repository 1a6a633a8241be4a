// What the features share of the managed SSH keys: the key dialog's state
// (opened by the keys page, the host editor, dropped key files and the
// session import), the key-group view and selection of the keys page, the
// key-file checks and the import routine that stores one private key.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "internal/core/error.h"
#include "internal/core/secret.h"
#include "internal/ssh/keyfile.h"
#include "internal/ui/kit/asset_widgets.h"

namespace workspace {

class Controller;

// The SSH key dialog (Controller field KeyModal). Opened by writing a whole
// state; closed by clearing Open (the dialog then wipes and resets it).
struct KeyModalState {
  bool Open = false;
  int ModeIdx = 0;  // 0 generate, 1 import
  std::string Name;
  std::string GroupID;
  int AlgoIdx = 0;  // 0 Ed25519, 1 ECDSA P-256, 2 RSA 4096
  std::string Passphrase;
  std::string RawKeyText;
  // A key file waiting for its passphrase; imported instead of RawKeyText.
  core::SecretBytes PendingFileBytes;
  bool Busy = false;
  std::string ErrorMsg;
};

// The largest key file we read.
inline constexpr std::uintmax_t kMaxKeyFileBytes = ssh::kMaxPrivateKeyFileBytes;

// Overwrites a typed secret (its whole buffer) and empties it.
void WipeText(std::string& s);
// Wipes the dialog's typed secrets and pending bytes and resets it to closed.
void ResetKeyModal(Controller& c);
// Opens the key dialog with `st` (the previous state is wiped first).
void OpenKeyModal(Controller& c, KeyModalState st);

// The user message for bytes that are no private key we can import (empty,
// too large, binary, a public key, an unknown format); none when acceptable.
std::optional<std::string> ValidatePrivateKeyCandidate(std::span<const std::uint8_t> data);
// Reads a key file after checking it without following links: a regular
// file of 1 to kMaxKeyFileBytes bytes.
core::Result<core::SecretBytes> ReadKeyFile(const std::filesystem::path& path);
// The algorithm shown for a public key line: "RSA", "ECDSA", "Ed25519",
// "DSA", else the key's type word.
std::string KeyAlgorithmLabel(std::string_view publicLine);

// The key-group choices: ("*", "全部分组") when `withAll`, ("", "未分组"),
// then every group in catalogue order.
std::vector<assetChoice> keyGroupChoices(const Controller& c, bool withAll);
// The name of a group; "未分组" for an unknown or empty id.
std::string keyGroupName(const Controller& c, std::string_view id);
// Selects a key of SSHKeys on the keys page; the group view follows it
// unless it shows all keys.
void selectManagedKey(Controller& c, std::string_view keyID);
// The group a new key joins: the viewed group when it exists, else none.
std::string keyGroupForNewKey(const Controller& c);

// Validates, parses and stores one private key (the bytes as given, still
// encrypted when they were); reports through PostUI and returns the new
// key's id, empty when nothing was stored. A key that needs a passphrase
// reopens the key dialog in import mode with a copy of the bytes. Any
// thread; touches no Controller field. The caller wipes its own bytes.
std::string importPrivateKeyInGroup(Controller& c, const std::string& name, const std::string& group,
                                    std::span<const std::uint8_t> key, std::span<const std::uint8_t> passphrase);

}  // namespace workspace
