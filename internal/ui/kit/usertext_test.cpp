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
      {"read: unexpected end of stream", "read: unexpected end of stream"},
      {"端口 :1080 监听失败：address family not supported", "端口 :1080 监听失败：address family not supported"},
      {"backup:no space", "backup:no space"},
      {"主机 vault: 的指纹", "主机 vault: 的指纹"},
      {"", ""},
  };
  for (const auto& k : cases) EXPECT_EQ(UserErrorText(k.in), k.want) << k.in;
}

// The system's sentences are said in the window's words, after the context
// that wraps them; the call's name goes, a path stays. A sentence inside
// other text, or a longer one, is left as it stands.
TEST(UserErrorText, SaysTheSystemsSentencesInChinese) {
  struct Case {
    const char* in;
    const char* want;
  } cases[] = {
      {"端口 :1080 监听失败：address already in use", "端口 :1080 监听失败：地址已被占用"},
      {"read: connection reset by peer", "连接被对方重置"},
      {"ssh: connect: Connection refused", "连接被拒绝"},
      {"导入失败: stat /home/u/a b.png: no such file or directory", "导入失败: /home/u/a b.png: 文件或目录不存在"},
      {"lookup db.example: Name or service not known", "db.example: 无法解析该主机名"},
      {"Permission denied", "没有权限"},
      {"导入壁纸失败：wallpaper \"/tmp/big.png\" exceeds the 25 MiB limit", "导入壁纸失败：壁纸 \"/tmp/big.png\" 超过 25 MiB 上限"},
      {"wallpaper \"/tmp/a: b\" is not a regular file", "壁纸 \"/tmp/a: b\" 不是普通文件"},
      {"wallpaper destination \"/d/x.png\" is not a regular file", "壁纸存放位置 \"/d/x.png\" 不是普通文件"},
      {"wallpaper image dimensions 9000×9000 exceed the supported range", "壁纸图片尺寸 9000×9000 超出支持范围"},
      {"reader: permission denied twice", "reader: permission denied twice"},
      {"opener: permission denied", "opener: 没有权限"},
  };
  for (const auto& c : cases) EXPECT_EQ(UserErrorText(c.in), c.want) << c.in;
}

// The plain display form keeps the package prefix and, like UserErrorText,
// never shows the password of a URL.
TEST(UserErrorText, DisplayErrorKeepsPrefixes) {
  const std::string raw = "sftp: 打开 https://user:pw@dav.example/x 失败";
  EXPECT_EQ(displayError(core::Error(raw)), displayError(raw));
  const std::string shown = displayError(raw);
  EXPECT_EQ(shown, "sftp: 打开 https://user:[REDACTED]@dav.example/x 失败");
  EXPECT_EQ(UserErrorText(raw), shown.substr(std::string_view("sftp: ").size()));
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
