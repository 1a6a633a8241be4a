#include "internal/ui/sync/sync.h"

#include <gtest/gtest.h>

#include "internal/sync/http.h"
#include "internal/vault/vault.h"
#include "tests/support/controller_fixture.h"

namespace workspace {
namespace {

TEST(SyncTexts, ActionError) {
  struct Case {
    syncErrors errs;
    std::string want;
  };
  const std::vector<Case> cases = {
      {{}, "同步操作失败，请重试"},
      {{core::Error("storage: disk")}, "同步操作失败，请重试"},
      {{core::Error("storage: disk"), velsync::ErrSyncLocked()}, "同步操作失败，请重试"},
      {{core::Wrap(vault::ErrVaultLocked(), "sync")}, "请先解锁保险箱"},
      {{velsync::ErrAuthExpired()}, "DodiRuvaz 登录已失效，请重新登录"},
      {{velsync::MakeHTTPError(401, "DodiRuvaz 同步通知")}, "DodiRuvaz 登录已失效，请重新登录"},
      // A credential refusal names the remote that refused it.
      {{velsync::MakeHTTPError(401, "WebDAV")}, "WebDAV 服务器拒绝了用户名或密码，请检查 WebDAV 设置"},
      {{core::Wrap(velsync::MakeHTTPError(401, "WebDAV 下载"), "sync: pull")},
       "WebDAV 服务器拒绝了用户名或密码，请检查 WebDAV 设置"},
      {{velsync::MakeHTTPError(403, "WebDAV")}, "WebDAV 服务器拒绝访问，请检查此账号对同步目录的权限"},
      {{velsync::MakeHTTPError(403, "S3")}, "S3 存储拒绝了访问凭据，请检查 Access Key ID、Secret Access Key 和桶的权限"},
      {{velsync::MakeHTTPError(401, "S3")}, "S3 存储拒绝了访问凭据，请检查 Access Key ID、Secret Access Key 和桶的权限"},
      {{velsync::MakeHTTPError(500, "WebDAV")}, "WebDAV HTTP 500"},
      {{core::Wrap(core::ErrDeadlineExceeded(), "sync: pull")}, "同步请求超时，请重试"},
      {{core::Error("sync: pull HTTP 503")}, "pull HTTP 503"},
      {{core::Error("sync: GET https://user:hunter2@example.com/x HTTP 500")},
       "GET https://user:[REDACTED]@example.com/x HTTP 500"},
  };
  for (const auto& c : cases) EXPECT_EQ(syncActionError(c.errs), c.want);
  EXPECT_EQ(syncEntityLabel("connection"), "主机");
  EXPECT_EQ(syncEntityLabel("unknown"), "记录");
}

TEST(SyncTexts, ServerAndURLs) {
  SyncSide s;
  s.defaultServer = "https://sync.example.com";
  EXPECT_EQ(normalizeSyncServer(s, ""), "https://sync.example.com");
  EXPECT_EQ(normalizeSyncServer(s, " https://a.example/api/v1/ "), "https://a.example");
  EXPECT_EQ(normalizeSyncServer(s, "/api/v1"), "");
  EXPECT_EQ(syncWebURL(s, "https://a.example", " https://web.example// "), "https://web.example");
  EXPECT_EQ(syncWebURL(s, "https://a.example/api/v1", ""), "https://a.example");
  for (const char* ok : {"http://dav.example", "https://dav.example/remote.php/webdav", "http://[::1]:8080/x"})
    EXPECT_TRUE(validSyncBaseURL(ok)) << ok;
  for (const char* bad : {"", "ftp://dav.example", "https://u:p@dav.example", "https://dav.example/?a",
                          "https://dav.example#f", "https:///path", "dav.example"})
    EXPECT_FALSE(validSyncBaseURL(bad)) << bad;
}

TEST(SyncState, StartsOffWithoutConfig) {
  testsupport::TempDir dir("velmora-sync-unit");
  testsupport::PostQueue posts;
  auto c = testsupport::NewTestController(dir, &posts);
  ASSERT_TRUE(c);
  InstallSync(*c);
  auto& s = syncSide(*c);
  EXPECT_EQ(s.syncCfg.Backend, "off");
  EXPECT_EQ(s.syncCfg.SyncIntervalSec, 60);
  EXPECT_FALSE(s.syncRemote);
  EXPECT_FALSE(s.SyncSettings.Associated);
  EXPECT_FALSE(s.SyncSettings.DeviceName.empty());
  // Engine actions explain why they cannot run.
  CreateSyncSnapshotAsync(*c);
  EXPECT_EQ(s.SyncSettings.StatusText, "同步尚未启用");
  // A deep link without a pending sign-in does nothing.
  HandleDeepLinkURL(*c, "velmora://auth/callback?state=a&code=b");
  posts.Drain();
  EXPECT_EQ(s.SyncSettings.StatusText, "同步尚未启用");
  c->Close();
}

// The restore confirmation keeps its title, message and button, and says in
// its detail line that a restore is the deliberate way back.
TEST(SyncState, RestoreConfirmationSaysItIsTheWayBack) {
  testsupport::TempDir dir("velmora-sync-unit");
  testsupport::PostQueue posts;
  auto c = testsupport::NewTestController(dir, &posts);
  ASSERT_TRUE(c);
  InstallSync(*c);
  requestRestoreSyncSnapshot(*c, "snap_1");
  ASSERT_TRUE(c->PendingCloseGuard.has_value());
  const auto& g = *c->PendingCloseGuard;
  EXPECT_EQ(g.Title, "恢复快照？");
  EXPECT_EQ(g.Message, "快照中的记录将写回此设备。快照创建之后新增的记录会保留。");
  EXPECT_EQ(g.ConfirmLabel, "恢复快照");
  EXPECT_EQ(g.Detail,
            "同步会拒绝远端送回的旧版本记录；恢复快照是有意回到旧版本的唯一方式，写回的记录将作为新版本同步到其他设备。");
  EXPECT_TRUE(g.OnConfirm);
  c->Close();
}

}  // namespace
}  // namespace workspace
