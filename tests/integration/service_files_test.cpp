// Remote file operations through the operation service against a real sshd:
// listing, reading with limits and redaction, uploads and downloads with
// every refusal, and one audit record per operation.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>

#include "internal/core/json.h"
#include "internal/mcp/peer_fixture_test.h"
#include "internal/sftp/service.h"

namespace {

namespace fs = std::filesystem;
using mcptest::ServiceFixture;
using testsupport::SshdPeer;

// Fills the fields that the list, read and transfer requests have in common, so each test adds
// only its paths and limits. The upload test later overrides Source and MCPOnly to repeat its
// refusals as the command line.
template <typename R>
R request(const std::string& session) {
  R r;
  r.Source = "mcp";
  r.MCPOnly = true;
  r.AllowSavedCredentials = true;
  r.Session = session;
  return r;
}

// Members are destroyed in reverse order, so the service fixture goes away before the sshd it
// talks to. Keep peer declared ahead of f.
class ServiceFiles : public ::testing::Test {
 protected:
  void SetUp() override {
    f.Trust(peer);
    // "files" is the session name that the tests pass to request(), so the two must stay equal.
    f.AddPassword("files", peer, testsupport::kUser1, testsupport::kUser1Password);
    remote = mcptest::SharedDir(remoteDir);
    // Uploads take their source from this folder and downloads land in it. It has to exist
    // beforehand, because a download accepts only an existing local directory.
    fs::create_directories(local.path() / "in");
  }
  SshdPeer peer;
  ServiceFixture f;
  testsupport::TempDir remoteDir{"velmora-remote"};
  testsupport::TempDir local{"velmora-local"};
  fs::path remote;
};

TEST_F(ServiceFiles, ListAndReadWithLimitsAndRedaction) {
  std::string lines;
  for (int i = 0; i < 600; ++i) lines += "line " + std::to_string(i) + "\n";
  testsupport::WriteFile(remote / "many.txt", lines, 0644);
  testsupport::WriteFile(remote / "last.txt", "a\nb", 0644);
  testsupport::WriteFile(remote / "secret.txt", std::string("pw=") + testsupport::kUser1Password + "\n", 0644);
  std::string wide;
  for (int i = 0; i < 800000; ++i) wide += "€";  // 2.4 MB without a line break
  testsupport::WriteFile(remote / "wide.txt", wide, 0644);
  fs::create_directory(remote / "sub");

  auto list = request<mcp::ListFilesRequest>("files");
  list.RemotePath = remote.string();
  std::vector<sftp::FileEntry> rows;
  auto st = f.svc->ListRemoteFiles({}, list, rows);
  ASSERT_TRUE(st) << st.error().Message();
  // The parent row, the folder "sub" and the four files written above. The parent comes first and
  // folders precede files.
  ASSERT_EQ(rows.size(), 6u);
  EXPECT_TRUE(rows[0].IsParent);
  EXPECT_EQ(rows[1].Name, "sub");
  core::JsonWriter w;
  // The prefix check pins both the key spelling and the key order of the JSON.
  mcp::WriteFileEntryJSON(w, rows[1]);
  EXPECT_TRUE(w.str().starts_with("{\"Name\":\"sub\",\"FullPath\":")) << w.str();

  auto read = request<mcp::ReadFileRequest>("files");
  mcp::ReadFileResult r;
  read.RemotePath = (remote / "many.txt").string();
  ASSERT_TRUE(f.svc->ReadRemoteTextFile({}, read, r));
  EXPECT_EQ(r.Lines, 500);
  EXPECT_TRUE(r.Truncated);
  EXPECT_TRUE(r.Content.ends_with("line 499\n"));
  EXPECT_EQ(r.Bytes, static_cast<std::int64_t>(r.Content.size()));

  read.RemotePath = (remote / "last.txt").string();
  ASSERT_TRUE(f.svc->ReadRemoteTextFile({}, read, r));
  // The final "b" has no line break and still counts as a line.
  EXPECT_EQ(r.Lines, 2);
  EXPECT_FALSE(r.Truncated);

  read.RemotePath = (remote / "secret.txt").string();
  ASSERT_TRUE(f.svc->ReadRemoteTextFile({}, read, r));
  EXPECT_EQ(r.Content, "pw=[REDACTED]\n");
  // Bytes counts the text after redaction, not the file: 3 for "pw=", 10 for the marker and 1 for
  // the line break.
  EXPECT_EQ(r.Bytes, 14);

  read.RemotePath = (remote / "wide.txt").string();
  // More than the whole file needs, so the truncation below can come only from the service's own 2
  // MiB cap, which a request can't raise.
  read.MaxBytes = 5 << 20;
  ASSERT_TRUE(f.svc->ReadRemoteTextFile({}, read, r));
  // Each character takes 3 bytes: 699050 of them fill 2097150, and the 2 bytes left under 2097152
  // can't hold another.
  EXPECT_EQ(r.Bytes, 2097150);  // 2 MiB cut back to a whole character
  EXPECT_TRUE(r.Truncated);
  EXPECT_EQ(r.Lines, 1);

  read.RemotePath = "";
  EXPECT_EQ(f.svc->ReadRemoteTextFile({}, read, r).error().Message(), "请提供远端文件路径");

  // Records come newest first: index 0 is the read refused for its empty path, index 5 the
  // listing. One listing and five reads make six, so a refused call is recorded too, without a
  // session id.
  auto entries = f.Entries();
  ASSERT_EQ(entries.size(), 6u);
  EXPECT_EQ(entries[0].SessionID, "");
  EXPECT_EQ(entries[0].ExitCode, 1);
  EXPECT_EQ(entries[5].Action, "list_remote_files");
  EXPECT_EQ(entries[5].Summary, "列出远端目录");
  EXPECT_EQ(entries[4].Summary, "读取远端文本");
  EXPECT_EQ(entries[4].ExitCode, 0);
}

TEST_F(ServiceFiles, UploadAndItsRefusals) {
  testsupport::WriteFile(local / "in" / "report.txt", "report body");
  auto up = request<mcp::TransferRequest>("files");
  up.LocalPath = (local / "in" / "report.txt").string();
  // The remote path names a folder; the service appends the local file's name, as the result's
  // RemotePath shows.
  up.RemotePath = remote.string() + "/";
  mcp::TransferFileResult res;
  auto st = f.svc->UploadFile({}, up, res);
  ASSERT_TRUE(st) << st.error().Message();
  EXPECT_EQ(res.RemotePath, (remote / "report.txt").string());
  EXPECT_EQ(res.Bytes, 11);
  EXPECT_EQ(testsupport::ReadFile(remote / "report.txt"), "report body");

  struct Case {
    std::string localPath, remotePath, want;
  };
  std::vector<Case> cases = {
      {up.LocalPath, "", "请提供远端目录"},
      {(local / "in").string(), remote.string(), "请选择普通文件"},
      {(local / "nothing").string(), remote.string(),
       "stat " + (local / "nothing").string() + ": No such file or directory"},
      // The store, the device key and the audit log never leave.
      {f.data() + "/velmora.db", remote.string(), "本地路径位于 Velmora 数据目录内，已拒绝访问"},
  };
  // Also through a link that points into the data directory.
  fs::create_symlink(f.data() + "/device.kek.dpapi", local / "link");
  // The refusal is the same as for a direct path, so the check has to follow the link before it
  // compares locations.
  cases.push_back({(local / "link").string(), remote.string(), "本地路径位于 Velmora 数据目录内，已拒绝访问"});
  // And through a hard link placed anywhere else, from the command line too.
  fs::create_hard_link(f.data() + "/velmora.db", local / "db");
  // A hard link's own path lies outside the data directory and there is no link to resolve, so
  // this needs a check on the file itself and has its own message. Creating it requires both
  // temporary directories to be on one filesystem.
  cases.push_back({(local / "db").string(), remote.string(), "本地路径指向 Velmora 数据目录中的文件，已拒绝访问"});
  // Every refusal must hold for both sources, with the same text.
  for (bool mcp : {true, false}) {
    up.Source = mcp ? "mcp" : "cli";
    up.MCPOnly = mcp;
    for (const auto& c : cases) {
      up.LocalPath = c.localPath;
      up.RemotePath = c.remotePath;
      auto r = f.svc->UploadFile({}, up, res);
      ASSERT_FALSE(r) << c.want;
      EXPECT_EQ(r.error().Message(), c.want);
    }
  }
  EXPECT_FALSE(fs::exists(remote / "db"));
  EXPECT_FALSE(fs::exists(remote / "velmora.db"));
  auto entries = f.Entries();
  // The one successful upload plus six cases for each of two sources gives 13. That upload is the
  // oldest record, hence back() below.
  ASSERT_EQ(entries.size(), 1 + 2 * cases.size());
  for (const auto& e : entries) EXPECT_EQ(e.Action, "upload_file");
  EXPECT_EQ(entries.back().ExitCode, 0);
}

TEST_F(ServiceFiles, DownloadPlacesTheFileWithoutReplacingUnlessAsked) {
  testsupport::WriteFile(remote / "app.log", "new log", 0644);
  auto in = local.path() / "in";
  auto down = request<mcp::TransferRequest>("files");
  down.RemotePath = (remote / "app.log").string();
  down.LocalPath = in.string();
  mcp::TransferFileResult res;
  auto st = f.svc->DownloadFile({}, down, res);
  ASSERT_TRUE(st) << st.error().Message();
  EXPECT_EQ(res.LocalPath, (in / "app.log").string());
  EXPECT_EQ(res.Bytes, 7);
  EXPECT_EQ(testsupport::ReadFile(in / "app.log"), "new log");

  // Different content on purpose: it shows that the refused download left the file alone and that
  // the overwriting one replaced it.
  testsupport::WriteFile(in / "app.log", "old");
  auto again = f.svc->DownloadFile({}, down, res);
  ASSERT_FALSE(again);
  EXPECT_TRUE(again.error().Message().starts_with("本地目标已存在: ")) << again.error().Message();
  EXPECT_EQ(testsupport::ReadFile(in / "app.log"), "old");
  down.Overwrite = true;
  ASSERT_TRUE(f.svc->DownloadFile({}, down, res));
  EXPECT_EQ(testsupport::ReadFile(in / "app.log"), "new log");

  struct Case {
    std::string remotePath, localPath;
    bool overwrite;
    std::string want;
  };
  fs::create_directory(in / "adir");
  // The same folder name on both sides lets one case hit a local directory even with overwrite
  // set, while the other, aimed at the parent folder, finds no local target and gets as far as the
  // transfer.
  fs::create_directory(remote / "adir");
  // The first three remote paths yield no usable local name: the root has none, CON is a reserved
  // device name on Windows, and a colon is not allowed in Windows file names. The paths are copied
  // here, so reusing down in the loop doesn't alter later cases.
  std::vector<Case> cases = {
      {"/", in.string(), false, "远端文件名无效"},
      {"/srv/CON.txt", in.string(), false, "远端文件名无效"},
      {"/srv/a:b", in.string(), false, "远端文件名无效"},
      {down.RemotePath, (in / "app.log").string(), false, "请选择已存在的本地目录"},
      {down.RemotePath, f.data(), false, "本地路径位于 Velmora 数据目录内，已拒绝访问"},
      {(remote / "adir").string(), in.string(), true, "请选择普通文件"},  // local target is a directory
      {(remote / "adir").string() + "/", local.path().string(), false, "请选择普通文件"},  // the transfer refuses it
  };
  for (const auto& c : cases) {
    down.RemotePath = c.remotePath;
    down.LocalPath = c.localPath;
    down.Overwrite = c.overwrite;
    auto r = f.svc->DownloadFile({}, down, res);
    ASSERT_FALSE(r) << c.want;
    EXPECT_EQ(r.error().Message(), c.want) << c.remotePath;
  }
  // No temporary directory is left behind.
  for (auto& e : fs::directory_iterator(local.path())) {
    // Both folders are searched because the cases download into each of them.
    EXPECT_FALSE(e.path().filename().string().starts_with(".velmora-download-")) << e.path();
  }
  for (auto& e : fs::directory_iterator(in)) {
    EXPECT_FALSE(e.path().filename().string().starts_with(".velmora-download-")) << e.path();
  }
  auto entries = f.Entries();
  // Three downloads before the table (placed, refused, overwritten) and seven cases make ten
  // records.
  EXPECT_EQ(entries.size(), 3u + cases.size());
  // SetUp saved this password and the downloads logged in with it, yet its plain text must not
  // turn up in the stored data.
  EXPECT_EQ(f.AllDataBytes().find(testsupport::kUser1Password), std::string::npos);
}

}  // namespace
