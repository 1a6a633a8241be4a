#include "internal/ui/kit/usertext.h"

#include <gtest/gtest.h>

#include <regex>

#include "internal/backup/bundle.h"
#include "internal/sftp/client.h"
#include "internal/sftp/service.h"
#include "internal/storage/store.h"
#include "internal/sync/codec.h"
#include "internal/sync/provider.h"
#include "internal/vault/vault.h"

namespace workspace {
namespace {

TEST(UserErrorText, DropsPackagePrefixesWhereverAContextJoinsThem) {
  struct Case {
    const char *in, *want;
  } cases[] = {
      {"vault: 主密码错误或密文已损坏", "主密码错误或密文已损坏"},
      {"保存密钥失败：vault: 凭据保险箱处于锁定状态", "保存密钥失败：凭据保险箱处于锁定状态"},
      {"sync: webdav: 远端响应格式或版本无效", "远端响应格式或版本无效"},
      {"扫描失败: storage: 记录不存在", "扫描失败: 记录不存在"},
      // The system's own words before a colon, and words inside a sentence, stay.
      {"read: connection reset by peer", "read: connection reset by peer"},
      {"端口 :1080 监听失败：address already in use", "端口 :1080 监听失败：address already in use"},
      {"backup:no space", "backup:no space"},
      {"主机 vault: 的指纹", "主机 vault: 的指纹"},
      {"", ""},
  };
  for (const auto& k : cases) EXPECT_EQ(UserErrorText(k.in), k.want) << k.in;
}

// Every error of the vault, backup, sync, SFTP and import paths, as the
// window shows it (alone and wrapped in the context the views add): no
// lower-case ASCII word with a colon ahead of the sentence.
TEST(UserErrorText, NoErrorPathShowsAPackagePrefix) {
  const core::Error errors[] = {
      vault::ErrVaultLocked(),
      vault::ErrWrongPassword(),
      vault::ErrSecretIntegrity(),
      vault::ErrCoolDown(),
      vault::ErrDeviceKeyMissing(),
      backup::ErrNotBackupFile(),
      backup::ErrWrongBackupPassphrase(),
      backup::ErrNewerBackupVersion(),
      core::Error("backup: 备份文件超过 64 MiB 上限，无法恢复"),
      velsync::ErrRolledBack(),
      velsync::ErrWrongSyncKey(),
      velsync::ErrInvalidEnvelope(),
      velsync::ErrIntegrity(),
      velsync::ErrSyncDisabled(),
      velsync::ErrSyncLocked(),
      velsync::ErrTargetChanged(),
      velsync::ErrPendingConflicts(),
      velsync::ErrLocalChanged(),
      velsync::ErrKnownHostKeepBoth(),
      velsync::ErrGroupConflictFirst(),
      velsync::ErrRemoteNotFound(),
      velsync::ErrAuthExpired(),
      velsync::ErrVersionChanged(),
      velsync::ErrWeakETag(),
      velsync::ErrInvalidResponse(),
      velsync::ErrResponseTooLarge(),
      sftp::ErrSessionClosed(),
      sftp::ErrAborted(),
      sftp::ErrNoReply(),
      sftp::ErrListingTooLarge(),
      sftp::ErrTransferStalled(),
      sftp::ErrTextConflict(),
      storage::ErrNotFound(),
      storage::ErrChangedDuringSync(),
      storage::ErrUnresolvedConflicts(),
  };
  const std::regex prefix(R"((^|：|: )[a-z][a-z0-9_]*: )");
  for (const auto& e : errors) {
    for (const std::string& shown :
         {e.Message(), "扫描失败：" + e.Message(), "导入失败: " + e.Message(), "保存私钥失败：" + e.Message()}) {
      const std::string text = UserErrorText(shown);
      EXPECT_FALSE(std::regex_search(text, prefix)) << text;
      EXPECT_FALSE(text.empty()) << shown;
    }
  }
}

}  // namespace
}  // namespace workspace
