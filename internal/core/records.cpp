#include "internal/core/records.h"

namespace core {

bool IsSyncableSecretKind(std::string_view kind) {
  return kind == SecretPassword || kind == SecretPrivateKey || kind == SecretKeyPassphrase || kind == SecretTOTPSeed ||
         kind == SecretProxyPassword || kind == SecretAIAPIKey;
}

const Error& ErrVaultLocked() {
  static const Error e("vault: 凭据保险箱处于锁定状态");
  return e;
}

}  // namespace core
