#include "internal/ui/sync/sync.h"

#include <gtest/gtest.h>

#include "internal/storage/store.h"
#include "internal/sync/factory.h"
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
      // A bare status says its cause and the way out, with the status in
      // brackets; an error that already says more keeps its words.
      {{velsync::MakeHTTPError(500, "WebDAV")}, "存储服务暂时出错，请稍后重试；若一直如此，请检查服务器（WebDAV HTTP 500）"},
      {{velsync::MakeHTTPError(503, "S3")}, "存储服务暂时出错，请稍后重试；若一直如此，请检查服务器（S3 HTTP 503）"},
      {{velsync::MakeHTTPError(307, "WebDAV")},
       "服务器把请求转到了别的地址，请在同步设置中填写转到后的最终地址（WebDAV HTTP 307）"},
      {{velsync::MakeHTTPError(404, "S3")}, "远端找不到同步所需的文件或目录，请检查地址、存储桶和目录前缀（S3 HTTP 404）"},
      {{velsync::MakePlainHTTPError(409, "WebDAV")},
       "WebDAV 同步目录的上级目录不存在，请先在服务器上创建同步目录，或检查地址和目录前缀（WebDAV HTTP 409）"},
      {{velsync::MakeHTTPError(412, "S3")}, "远端版本已变更（另一台设备刚刚写入），请重新同步（S3 HTTP 412）"},
      {{velsync::MakeHTTPError(423, "WebDAV")}, "另一台设备正在同步，请稍后重试（WebDAV HTTP 423）"},
      {{velsync::MakeHTTPError(413, "WebDAV")}, "存储端拒绝了过大的上传，请提高服务器的上传大小限制（WebDAV HTTP 413）"},
      {{velsync::MakeHTTPError(400, "S3")}, "存储端拒绝了请求，请检查同步设置（S3 HTTP 400）"},
      {{velsync::ErrRemoteHasData()},
       "远端已有另一台设备的同步数据，但缺少它的密钥信封（envelope.json）；请把 envelope.json "
       "恢复到同步目录后用原口令解锁，或选择一个新的同步位置"},
      {{core::WrapText(velsync::MakeHTTPError(404, "S3"), "sync: 远端没有密钥信封（S3 HTTP 404）")},
       "远端没有密钥信封（S3 HTTP 404）"},
      {{core::Wrap(core::ErrDeadlineExceeded(), "sync: pull")}, "同步请求超时，请重试"},
      // The bare answers say their cause and the way out.
      {{velsync::ErrVersionChanged()},
       "远端版本已变更：另一台设备在本次同步的同时写入了同步清单，本次推送未生效，请再同步一次；"
       "若一直如此，请检查是否有其他程序或代理在改写同步目录"},
      {{velsync::ErrInvalidResponse()},
       "远端响应格式或版本无效：存储端或中间的代理送回了无法识别的内容，本机数据未改动，请稍后再同步；"
       "若一直如此，请检查同步地址是否直达存储服务（而非网页或代理的错误页），以及同步目录里的文件是否被其他程序改动"},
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

// A Controller over a fresh data directory with the sync side installed.
class SyncState : public ::testing::Test {
 protected:
  void SetUp() override {
    c = testsupport::NewTestController(dir, &posts);
    ASSERT_TRUE(c);
    InstallSync(*c);
  }
  void TearDown() override {
    if (c) c->Close();
  }
  testsupport::TempDir dir{"velmora-sync-unit"};
  testsupport::PostQueue posts;
  std::shared_ptr<Controller> c;
};

TEST_F(SyncState, StartsOffWithoutConfig) {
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
}

// The restore confirmation keeps its title, message and button, and says in
// its detail line that a restore is the deliberate way back.
TEST_F(SyncState, RestoreConfirmationSaysItIsTheWayBack) {
  requestRestoreSyncSnapshot(*c, "snap_1");
  ASSERT_TRUE(c->PendingCloseGuard.has_value());
  const auto& g = *c->PendingCloseGuard;
  EXPECT_EQ(g.Title, "恢复快照？");
  EXPECT_EQ(g.Message, "快照中的记录将写回此设备。快照创建之后新增的记录会保留。");
  EXPECT_EQ(g.ConfirmLabel, "恢复快照");
  EXPECT_EQ(g.Detail,
            "同步会拒绝远端送回的旧版本记录；恢复快照是有意回到旧版本的唯一方式，写回的记录将作为新版本同步到其他设备。");
  EXPECT_TRUE(g.OnConfirm);
}

// A locked vault is an answer of its own: the remote is refused with the
// locked error (shown as such), never taken for sync that is not set up, and
// saving a target while locked stores nothing.
TEST_F(SyncState, LockedVaultIsItsOwnError) {
  const auto ctx = core::Context::Background();
  velsync::SyncConfig off;
  off.Backend = std::string(velsync::BackendOff);
  velsync::SyncConfig s3;
  s3.Backend = std::string(velsync::BackendS3);
  s3.DeviceID = "dev_1";
  s3.S3.Endpoint = "http://127.0.0.1:9";
  s3.S3.Region = "us-east-1";
  s3.S3.Bucket = "b";
  s3.S3.AccessKeyID = "AK";
  velsync::KnownSecrets known;
  known.S3SecretKey = vault::SecretString("sk");

  auto open = newSyncRemote(*c, ctx, s3, known);
  ASSERT_TRUE(open) << open.error().Message();
  EXPECT_TRUE(*open);

  c->Vault->Lock();
  for (const auto* cfg : {&off, &s3}) {
    auto r = newSyncRemote(*c, ctx, *cfg, known);
    if (cfg == &off) {
      ASSERT_TRUE(r);
      EXPECT_FALSE(*r);  // sync that is off needs no vault
      continue;
    }
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().Is(vault::ErrVaultLocked()));
    EXPECT_EQ(syncActionError(r.error()), "请先解锁保险箱");
  }
  auto [apply, errs] = saveSyncTarget(*c, ctx, "", core::SecretKind::SyncS3Secret, s3, {}, known);
  EXPECT_FALSE(apply);
  ASSERT_EQ(errs.size(), 1u);
  EXPECT_TRUE(errs[0].Is(vault::ErrVaultLocked()));
  auto stored = c->Store->GetPreferenceText(ctx, storage::PrefSyncConfig);
  ASSERT_TRUE(stored);
  EXPECT_FALSE(stored->has_value());
}

}  // namespace
}  // namespace workspace
