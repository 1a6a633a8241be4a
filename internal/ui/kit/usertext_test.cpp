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

// What the window says for a raw error: the program's own sentences as they
// stand (package prefixes gone), library and system texts as a cause with a
// way out after the context a view put in front of them, and the raw text
// behind "详情" only where the sentence replaced it.
TEST(ExplainError, SaysEveryErrorAsASentenceWithItsDetails) {
  constexpr std::string_view kTimeout = "对方没有在限定时间内应答。请检查主机地址、端口和网络，稍后重试。";
  constexpr std::string_view kInUse = "端口已被占用，本机已有程序在监听这个端口。请换一个端口，或先停止占用它的程序。";
  constexpr std::string_view kRefused =
      "连接被拒绝，目标端口上没有服务在监听。请确认端口正确、服务已启动，且防火墙放行。";
  constexpr std::string_view kSFTPFailure =
      "服务器拒绝了这个文件操作：同名文件或目录可能已存在，也可能是权限不足或磁盘已满。请检查后重试。";
  constexpr std::string_view kLogin = "服务器没有接受这组登录凭据。请检查用户名、密码或密钥，以及服务器允许的认证方式。";
  constexpr std::string_view kUnknown = "出现了未预期的错误。请重试；若仍然失败，可展开“详情”查看原始信息。";
  const std::string agentRaw = "组装 agent-host 认证参数失败: 未检测到 SSH Agent：环境变量 SSH_AUTH_SOCK 未设置，"
                               "请启动 ssh-agent（eval \"$(ssh-agent -s)\"）并用 ssh-add 加入密钥";
  struct Case {
    std::string in, sentence;
    bool detail;
  } cases[] = {
      // The program's own sentences.
      {"vault: 主密码错误或密文已损坏", "主密码错误或密文已损坏", false},
      {"保存密钥失败：vault: 凭据保险箱处于锁定状态", "保存密钥失败：凭据保险箱处于锁定状态", false},
      {"sync: webdav: 远端响应格式或版本无效", "远端响应格式或版本无效", false},
      {"扫描失败: storage: 记录不存在", "扫描失败: 记录不存在", false},
      {"主机 vault: 的指纹", "主机 vault: 的指纹", false},
      {"导入壁纸失败：wallpaper \"/tmp/big.png\" exceeds the 25 MiB limit",
       "导入壁纸失败：壁纸 \"/tmp/big.png\" 超过 25 MiB 上限", false},
      {"wallpaper image dimensions 9000×9000 exceed the supported range", "壁纸图片尺寸 9000×9000 超出支持范围", false},
      {"", "", false},
      // Library and system texts, alone and after a view's context.
      {"context deadline exceeded", std::string(kTimeout), true},
      {"ssh: handshake failed: Timeout connecting to 10.0.0.9", std::string(kTimeout), true},
      {"启动转发失败: context canceled", "启动转发失败：操作已取消。", true},
      {"listen tcp 127.0.0.1:8080: address already in use", std::string(kInUse), true},
      {"端口 :1080 监听失败：address already in use", "端口 :1080 监听失败：" + std::string(kInUse), true},
      {"SSH 握手 prod 失败: ssh: handshake failed: Connection refused", "SSH 握手 prod 失败：" + std::string(kRefused),
       true},
      {"新建文件夹失败：sftp: \"Failure\" (SSH_FX_FAILURE)", "新建文件夹失败：" + std::string(kSFTPFailure), true},
      {"ssh: unable to authenticate, attempted methods [publickey], no supported methods remain", std::string(kLogin),
       true},
      {"Permission denied (publickey,password).", std::string(kLogin), true},
      {"导入失败: stat /home/u/a b.png: no such file or directory",
       "导入失败：文件或目录不存在，可能已被移动或删除。请检查路径后重试。", true},
      {"lookup db.example: Name or service not known", "无法解析主机名。请检查主机地址的拼写和本机的 DNS 设置。", true},
      {"opener: permission denied",
       "没有权限，当前账户不能执行这个操作。请检查文件或目录的权限，或换用有权限的账户。", true},
      // A text the window has no words for keeps the view's context.
      {"read: unexpected end of stream", "连接被对方中断。请检查网络后重试；若反复出现，请查看服务器的日志。", true},
      {"保存失败：ssh: bcrypt_pbkdf failed", "保存失败：" + std::string(kUnknown), true},
      {"backup:no space", std::string(kUnknown), true},
  };
  for (const auto& k : cases) {
    const ShownError e = ExplainError(k.in);
    EXPECT_EQ(e.Sentence, k.sentence) << k.in;
    EXPECT_EQ(!e.Detail.empty(), k.detail) << k.in;
  }
  // On this system the agent is reached through SSH_AUTH_SOCK: the sentence
  // says so and never names the Windows pipe.
  const ShownError agent = ExplainError(agentRaw);
  EXPECT_TRUE(agent.Sentence.starts_with("组装 agent-host 认证参数失败：没有连上 SSH Agent")) << agent.Sentence;
  EXPECT_NE(agent.Sentence.find("SSH_AUTH_SOCK"), std::string::npos);
  EXPECT_EQ(agent.Sentence.find("pipe"), std::string::npos);
  EXPECT_EQ(agent.Sentence.find("Windows"), std::string::npos);
}

// The details never show the password of a URL, nor control characters.
TEST(ExplainError, DetailsAreSafeToShow) {
  const ShownError e = ExplainError("sftp: 打开 https://user:pw@dav.example/x 失败: connection refused\x1b[31m");
  EXPECT_EQ(e.Detail.find("pw@"), std::string::npos) << e.Detail;
  EXPECT_NE(e.Detail.find("[REDACTED]"), std::string::npos) << e.Detail;
  EXPECT_EQ(e.Detail.find('\x1b'), std::string::npos);
  EXPECT_TRUE(e.Sentence.starts_with("打开 https://user:[REDACTED]@dav.example/x 失败：连接被拒绝")) << e.Sentence;
}

// Every error of the vault, backup, sync, SFTP and import paths, as the
// window shows it (alone and wrapped in the context the views add): no
// lower-case ASCII word with a colon ahead of the sentence.
TEST(ExplainError, NoErrorPathShowsAPackagePrefix) {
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
      const std::string text = ExplainError(shown).Sentence;
      EXPECT_FALSE(std::regex_search(text, prefix)) << text;
      EXPECT_FALSE(text.empty()) << shown;
    }
  }
}

}  // namespace
}  // namespace workspace
