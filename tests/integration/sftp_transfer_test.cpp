// Single-file transfers and directory trees against a real sshd
// (internal-sftp): partial files, resume with the same-source check,
// cancellation, permissions, the stall watchdog, and conflict answers.
#include <signal.h>
#include <sys/stat.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <thread>

#include <gtest/gtest.h>

#include "tests/integration/sftp_support.h"

namespace sftp {
namespace {

using namespace sftptest;

class SftpTransfer : public PeerServiceTest {
 protected:
  testsupport::TempDir local_;
};

std::int64_t fileSize(const std::string& p) {
  struct stat st {};
  if (stat(p.c_str(), &st) != 0) return -1;
  return st.st_size;
}

// The size of a file the SFTP server may still be writing: write requests
// already sent when a transfer is cancelled are still carried out by the
// server after the call returns, so wait until the size holds still.
std::int64_t settledFileSize(const std::string& p) {
  std::int64_t last = fileSize(p);
  for (int i = 0; i < 50; i++) {
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    std::int64_t now = fileSize(p);
    if (now == last) return now;
    last = now;
  }
  return last;
}

TEST_F(SftpTransfer, RoundTripProgressAndPermissions) {
  RemoteDir d;
  const std::string data = RandomBytes(8 << 20, 7);
  testsupport::WriteFile(local_ / "up.bin", data, 0640);
  std::vector<std::int64_t> seen;
  auto up = svc_->UploadFileOpts(core::Context(), (local_ / "up.bin").string(), d / "sub/dir/up.bin", {},
                                 [&](std::int64_t done, std::int64_t total) {
                                   EXPECT_EQ(total, static_cast<std::int64_t>(data.size()));
                                   seen.push_back(done);
                                 });
  ASSERT_TRUE(up) << up.Status.error().Message();
  EXPECT_FALSE(up.Resumed);
  EXPECT_EQ(Slurp(d / "sub/dir/up.bin"), data);
  EXPECT_FALSE(fs::exists(d / "sub/dir/up.bin.velmpart"));
  ASSERT_FALSE(seen.empty());
  EXPECT_EQ(seen.front(), 0);
  EXPECT_EQ(seen.back(), static_cast<std::int64_t>(data.size()));
  EXPECT_TRUE(std::is_sorted(seen.begin(), seen.end()));
  struct stat st {};
  ASSERT_EQ(stat((d / "sub/dir/up.bin").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0640u);  // the source's mode

  // A download never gets wider group/other permissions than the remote file.
  d.Write("secret.txt", "s3cret", 0600);
  d.Write("shared.sh", "#!/bin/sh\n", 0755);
  ASSERT_TRUE(
      svc_->DownloadFileOpts(core::Context(), d / "secret.txt", (local_ / "x/secret.txt").string(), {}, nullptr));
  ASSERT_TRUE(svc_->DownloadFileOpts(core::Context(), d / "shared.sh", (local_ / "x/shared.sh").string(), {}, nullptr));
  ASSERT_EQ(stat((local_ / "x/secret.txt").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 077, 0u);
  ASSERT_EQ(stat((local_ / "x/shared.sh").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777 & ~0644u, 0u);
  EXPECT_EQ(testsupport::ReadFile(local_ / "x/secret.txt"), "s3cret");
  auto back = svc_->DownloadFile(core::Context(), d / "sub/dir/up.bin", (local_ / "back.bin").string(), nullptr);
  ASSERT_TRUE(back) << back.Status.error().Message();
  EXPECT_EQ(testsupport::ReadFile(local_ / "back.bin"), data);

  // Sources that are not regular files.
  mkfifo((local_ / "fifo").c_str(), 0600);
  auto f = svc_->UploadFileOpts(core::Context(), (local_ / "fifo").string(), d / "fifo", {}, nullptr);
  ASSERT_FALSE(f);
  EXPECT_TRUE(core::Is(f.Status.error(), ErrNotRegularFile()));
  auto dd = svc_->DownloadFileOpts(core::Context(), d.path(), (local_ / "dir").string(), {}, nullptr);
  ASSERT_FALSE(dd);
  EXPECT_TRUE(core::Is(dd.Status.error(), ErrNotRegularFile()));
  EXPECT_FALSE(fs::exists(local_ / "dir.velmpart"));
}

// Cancels a transfer once `after` bytes moved; returns its result.
template <typename Run>
TransferResult cancelAfter(std::int64_t after, Run run) {
  auto [ctx, cancel] = core::WithCancel(core::Context());
  std::atomic<bool> fired{false};
  auto r = run(ctx, [&, c = cancel](std::int64_t done, std::int64_t) {
    if (done >= after && !fired.exchange(true)) c();
  });
  cancel();
  return r;
}

// A remote name that the server's file system holds can still be too long
// here with the partial file's suffix: the download says so before anything
// is made (it used to fail with "remove ...: File name too long"); the
// longest name that fits with the suffix downloads.
TEST_F(SftpTransfer, NamesTooLongForThePartialFileAreRefusedClearly) {
  RemoteDir d;
  const std::string tooLong(250, 'n'), longest(255 - std::string_view(".velmpart").size(), 'm');
  d.Write(tooLong, "data");
  d.Write(longest, "data");
  auto r = svc_->DownloadFile(core::Context(), d / tooLong, (local_ / tooLong).string(), nullptr);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.Status.error().Message(), "本地文件名长 250 字节，加上传输中的 .velmpart 后缀超过 255 字节上限");
  EXPECT_TRUE(fs::is_empty(local_.path()));
  auto ok = svc_->DownloadFile(core::Context(), d / longest, (local_ / longest).string(), nullptr);
  ASSERT_TRUE(ok) << ok.Status.error().Message();
  EXPECT_EQ(Slurp((local_ / longest).string()), "data");
}

TEST_F(SftpTransfer, ResumeAfterCancelBothWays) {
  RemoteDir d;
  const std::int64_t total = 96 << 20;
  const std::string data = RandomBytes(static_cast<std::size_t>(total), 11);
  testsupport::WriteFile(local_ / "big.bin", data, 0644);
  const std::string target = d / "big.bin";

  // Upload: cancelled with KeepPartOnCancel, then resumed.
  auto first = cancelAfter(8 << 20, [&](const core::Context& ctx, ProgressFunc p) {
    return svc_->UploadFileOpts(ctx, (local_ / "big.bin").string(), target, {true, true}, p);
  });
  ASSERT_FALSE(first);
  EXPECT_EQ(first.Status.error().Message(), "context canceled");
  EXPECT_FALSE(fs::exists(target));
  const std::int64_t part = settledFileSize(target + ".velmpart");
  ASSERT_GT(part, 0);
  ASSERT_LT(part, total);
  std::vector<std::int64_t> seen;
  auto second = svc_->UploadFileOpts(core::Context(), (local_ / "big.bin").string(), target, {true, true},
                                     [&](std::int64_t done, std::int64_t) { seen.push_back(done); });
  ASSERT_TRUE(second) << second.Status.error().Message();
  EXPECT_TRUE(second.Resumed);
  ASSERT_FALSE(seen.empty());
  EXPECT_EQ(seen.front(), part);
  EXPECT_TRUE(Slurp(target) == data);
  EXPECT_FALSE(fs::exists(target + ".velmpart"));

  // Download: the same.
  const std::string ltarget = (local_ / "down/big.bin").string();
  auto d1 = cancelAfter(8 << 20, [&](const core::Context& ctx, ProgressFunc p) {
    return svc_->DownloadFileOpts(ctx, target, ltarget, {true, true}, p);
  });
  ASSERT_FALSE(d1);
  EXPECT_EQ(d1.Status.error().Message(), "context canceled");
  const std::int64_t lpart = fileSize(ltarget + ".velmpart");
  ASSERT_GT(lpart, 0);
  ASSERT_LT(lpart, total);
  seen.clear();
  auto d2 = svc_->DownloadFileOpts(core::Context(), target, ltarget, {true, true},
                                   [&](std::int64_t done, std::int64_t) { seen.push_back(done); });
  ASSERT_TRUE(d2) << d2.Status.error().Message();
  EXPECT_TRUE(d2.Resumed);
  EXPECT_EQ(seen.front(), lpart);
  EXPECT_TRUE(testsupport::ReadFile(ltarget) == data);

  // Without KeepPartOnCancel nothing is left.
  auto d3 = cancelAfter(4 << 20, [&](const core::Context& ctx, ProgressFunc p) {
    return svc_->DownloadFileOpts(ctx, target, (local_ / "gone.bin").string(), {true, false}, p);
  });
  ASSERT_FALSE(d3);
  EXPECT_FALSE(fs::exists(local_ / "gone.bin.velmpart"));
  auto u3 = cancelAfter(4 << 20, [&](const core::Context& ctx, ProgressFunc p) {
    return svc_->UploadFileOpts(ctx, (local_ / "big.bin").string(), d / "gone.bin", {true, false}, p);
  });
  ASSERT_FALSE(u3);
  EXPECT_FALSE(fs::exists(d / "gone.bin.velmpart"));
}

TEST_F(SftpTransfer, PartialOfAnotherSourceOrWrongSizeStartsOver) {
  RemoteDir d;
  const std::string data = RandomBytes(1000, 3);
  testsupport::WriteFile(local_ / "src", data, 0644);
  struct Case {
    std::string partial;
    bool resumed;
    std::int64_t firstProgress;
  } cases[] = {
      {data.substr(0, 100), true, 100},  // the same source: 900 bytes appended
      {RandomBytes(100, 99), false, 0},  // another source
      {"", false, 0},                    // empty
      {data, false, 0},                  // as large as the source
      {data + "more", false, 0},         // larger
  };
  for (const auto& c : cases) {
    // Upload.
    d.Write("t.velmpart", c.partial);
    std::vector<std::int64_t> seen;
    auto r = svc_->UploadFileOpts(core::Context(), (local_ / "src").string(), d / "t", {true, true},
                                  [&](std::int64_t done, std::int64_t) { seen.push_back(done); });
    ASSERT_TRUE(r) << r.Status.error().Message();
    EXPECT_EQ(r.Resumed, c.resumed) << c.partial.size();
    EXPECT_EQ(seen.front(), c.firstProgress);
    EXPECT_TRUE(Slurp(d / "t") == data);
    // Download (a partial of this user that nobody else can read).
    testsupport::WriteFile(local_ / "t.velmpart", c.partial, 0600);
    seen.clear();
    auto dl = svc_->DownloadFileOpts(core::Context(), d / "t", (local_ / "t").string(), {true, true},
                                     [&](std::int64_t done, std::int64_t) { seen.push_back(done); });
    ASSERT_TRUE(dl) << dl.Status.error().Message();
    EXPECT_EQ(dl.Resumed, c.resumed);
    EXPECT_EQ(seen.front(), c.firstProgress);
    EXPECT_TRUE(testsupport::ReadFile(local_ / "t") == data);
  }
}

// Another account plants the partial name beforehand: a link to a file of
// ours, or a partial of its own that looks like the start of the source. No
// transfer writes through the link or continues the other account's file; in
// a shared sticky folder, where the name cannot be removed, the upload fails
// instead of writing through it.
TEST_F(SftpTransfer, PartialsPlantedByAnotherAccountAreNeverFollowedOrReused) {
  const std::string data = RandomBytes(1000, 5);
  testsupport::WriteFile(local_ / "src", data, 0644);
  const uid_t other = UidOf(testsupport::kUser2);

  // Remote, in the login account's own folder and in a root-owned sticky one.
  RemoteDir d;
  d.Write("victim", "precious", 0644);
  fs::create_directories(d / "shared");
  ASSERT_EQ(::chmod((d / "shared").c_str(), 01777), 0);
  for (const bool shared : {false, true}) {
    const std::string dir = shared ? d / "shared" : d.path();
    SCOPED_TRACE(shared ? "shared sticky folder" : "own folder");
    for (const bool resume : {false, true}) {
      const std::string target = dir + "/t";
      fs::remove(target);
      fs::remove(target + ".velmpart");
      fs::create_symlink(d / "victim", target + ".velmpart");
      ASSERT_EQ(::lchown((target + ".velmpart").c_str(), other, other), 0);
      auto r = svc_->UploadFileOpts(core::Context(), (local_ / "src").string(), target, {resume, false}, nullptr);
      EXPECT_EQ(Slurp(d / "victim"), "precious");
      if (shared) {
        EXPECT_FALSE(r);  // the other account's name stays; nothing is written through it
      } else {
        ASSERT_TRUE(r) << r.Status.error().Message();
        EXPECT_FALSE(r.Resumed);
        EXPECT_TRUE(Slurp(target) == data);
        EXPECT_FALSE(fs::is_symlink(target));
      }
    }
  }

  // Local, in a sticky folder shared with the other account.
  const fs::path shared = local_ / "shared";
  fs::create_directories(shared);
  ASSERT_EQ(::chmod(shared.c_str(), 01777), 0);
  testsupport::WriteFile(local_ / "victim", "precious", 0644);
  const std::string remote = d / "src";
  d.Write("src", data);
  struct Case {
    const char* what;
    std::function<void(const fs::path&)> plant;
  } cases[] = {
      {"link to a file of ours",
       [&](const fs::path& p) {
         fs::create_symlink(local_ / "victim", p);
         ASSERT_EQ(::lchown(p.c_str(), other, other), 0);
       }},
      {"the other account's partial with the source's first bytes",
       [&](const fs::path& p) {
         testsupport::WriteFile(p, data.substr(0, 100), 0666);
         ASSERT_EQ(::chown(p.c_str(), other, other), 0);
       }},
      {"our own partial that others can read",
       [&](const fs::path& p) { testsupport::WriteFile(p, data.substr(0, 100), 0644); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    for (const bool resume : {false, true}) {
      const fs::path target = shared / "t";
      fs::remove(target);
      c.plant(fs::path(target.string() + ".velmpart"));
      auto r = svc_->DownloadFileOpts(core::Context(), remote, target.string(), {resume, false}, nullptr);
      ASSERT_TRUE(r) << r.Status.error().Message();
      EXPECT_FALSE(r.Resumed);
      EXPECT_EQ(testsupport::ReadFile(local_ / "victim"), "precious");
      EXPECT_TRUE(testsupport::ReadFile(target) == data);
      struct stat st {};
      ASSERT_EQ(::lstat(target.c_str(), &st), 0);
      EXPECT_TRUE(S_ISREG(st.st_mode));
      EXPECT_EQ(st.st_uid, ::geteuid());
      EXPECT_EQ(st.st_mode & 0777, 0644u);
    }
  }
}

TEST_F(SftpTransfer, TreeUploadAndDownloadWithEachConflictAnswer) {
  RemoteDir d;
  testsupport::TempDir src;
  testsupport::WriteFile(src / "a.txt", "A-local");
  fs::create_directories(src / "sub/deeper");
  testsupport::WriteFile(src / "sub/b.txt", "B-local");
  testsupport::WriteFile(src / "sub/deeper/c.txt", "C-local");
  fs::create_directories(src / "empty");
  testsupport::WriteFile(src / "skipme.velmpart", "x");
  const std::string root = d / "up";

  // No conflicts, no resolver.
  std::vector<TreeProgress> calls;
  auto r = svc_->UploadTree(core::Context(), src.path().string(), root, {true, true}, nullptr,
                            [&](const TreeProgress& p) { calls.push_back(p); });
  ASSERT_TRUE(r) << r.Status.error().Message();
  EXPECT_EQ(r.Progress.TotalFiles, 3);
  EXPECT_EQ(r.Progress.DoneFiles, 3);
  EXPECT_EQ(r.Progress.TotalBytes, 21);
  EXPECT_EQ(r.Progress.DoneBytes, 21);
  EXPECT_EQ(calls.front().DoneBytes, 0);
  EXPECT_EQ(calls.front().CurrentFile, "");
  EXPECT_EQ(Slurp(root + "/sub/deeper/c.txt"), "C-local");
  EXPECT_TRUE(fs::is_directory(root + "/empty"));
  EXPECT_FALSE(fs::exists(root + "/skipme.velmpart"));

  auto answer = [](ConflictAction a, bool all, int* asked) {
    return ConflictResolver([=](const core::Context&, const ConflictPrompt& p) -> core::Result<ConflictAnswer> {
      ++*asked;
      EXPECT_FALSE(p.RelPath.empty());
      return ConflictAnswer{a, all};
    });
  };
  // Skip with apply to all: asked once, every file counted as done.
  d.Write("up/a.txt", "A-remote");
  int asked = 0;
  r = svc_->UploadTree(core::Context(), src.path().string(), root, {true, true}, answer(kConflictSkip, true, &asked),
                       nullptr);
  ASSERT_TRUE(r);
  EXPECT_EQ(asked, 1);
  EXPECT_EQ(r.Progress.DoneFiles, 3);
  EXPECT_EQ(r.Progress.DoneBytes, 21);
  EXPECT_EQ(Slurp(root + "/a.txt"), "A-remote");
  // New name: a (1).txt exists, so a (2).txt is written.
  d.Write("up/a (1).txt", "taken");
  asked = 0;
  r = svc_->UploadTree(core::Context(), src.path().string(), root, {true, true}, answer(kConflictRename, false, &asked),
                       nullptr);
  ASSERT_TRUE(r);
  EXPECT_EQ(asked, 3);
  EXPECT_EQ(Slurp(root + "/a (2).txt"), "A-local");
  EXPECT_EQ(Slurp(root + "/a.txt"), "A-remote");
  EXPECT_EQ(Slurp(root + "/sub/b (1).txt"), "B-local");
  // Cancel with apply to all: stops at once and remembers nothing.
  asked = 0;
  r = svc_->UploadTree(core::Context(), src.path().string(), root, {true, true}, answer(kConflictCancel, true, &asked),
                       nullptr);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.Status.error().Message(), "context canceled");
  EXPECT_EQ(asked, 1);
  // Resume: a matching partial of a.txt is continued.
  d.Write("up/a.txt.velmpart", "A-lo");
  asked = 0;
  r = svc_->UploadTree(core::Context(), src.path().string(), root, {false, true}, answer(kConflictResume, true, &asked),
                       nullptr);
  ASSERT_TRUE(r) << r.Status.error().Message();
  EXPECT_TRUE(r.Progress.ResumedAny);
  EXPECT_EQ(Slurp(root + "/a.txt"), "A-local");
  // Overwrite.
  d.Write("up/a.txt", "A-remote-again");
  r = svc_->UploadTree(core::Context(), src.path().string(), root, {true, true},
                       answer(kConflictOverwrite, true, &asked), nullptr);
  ASSERT_TRUE(r);
  EXPECT_EQ(Slurp(root + "/a.txt"), "A-local");

  // Download the remote tree into a local folder, with conflicts there.
  testsupport::TempDir dst;
  const std::string lroot = (dst / "down").string();
  fs::create_directories(dst / "down");
  testsupport::WriteFile(dst / "down/a.txt", "mine");
  asked = 0;
  auto dr =
      svc_->DownloadTree(core::Context(), root, lroot, {true, true}, answer(kConflictSkip, true, &asked), nullptr);
  ASSERT_TRUE(dr) << dr.Status.error().Message();
  EXPECT_EQ(asked, 1);
  EXPECT_EQ(testsupport::ReadFile(dst / "down/a.txt"), "mine");
  EXPECT_EQ(testsupport::ReadFile(dst / "down/sub/deeper/c.txt"), "C-local");
  EXPECT_EQ(dr.Progress.TotalFiles, 7);  // a, a (1), a (2), b, b (1), c, c (1)
  asked = 0;
  dr = svc_->DownloadTree(core::Context(), root, lroot, {true, true}, answer(kConflictRename, true, &asked), nullptr);
  ASSERT_TRUE(dr);
  // a (1).txt and a (2).txt came down in the first run: the next free name.
  EXPECT_EQ(testsupport::ReadFile(dst / "down/a (3).txt"), "A-local");
  dr = svc_->DownloadTree(core::Context(), root, lroot, {true, true}, nullptr, nullptr);  // overwrite
  ASSERT_TRUE(dr);
  EXPECT_EQ(testsupport::ReadFile(dst / "down/a.txt"), "A-local");
  dr = svc_->DownloadTree(core::Context(), root, lroot, {true, true}, answer(kConflictCancel, false, &asked), nullptr);
  ASSERT_FALSE(dr);
  EXPECT_EQ(dr.Status.error().Message(), "context canceled");

  // A resolver error stops the transfer with it.
  auto failing = [](const core::Context&, const ConflictPrompt&) -> core::Result<ConflictAnswer> {
    return core::Fail(std::string("dialog closed"));
  };
  dr = svc_->DownloadTree(core::Context(), root, lroot, {true, true}, failing, nullptr);
  ASSERT_FALSE(dr);
  EXPECT_EQ(dr.Status.error().Message(), "dialog closed");

  // A remote named pipe is listed as a file and fails when its turn comes.
  mkfifo((root + "/zz-pipe").c_str(), 0644);
  d.Own(root + "/zz-pipe");
  dr = svc_->DownloadTree(core::Context(), root, (dst / "again").string(), {true, true}, nullptr, nullptr);
  ASSERT_FALSE(dr);
  EXPECT_TRUE(core::Is(dr.Status.error(), ErrNotRegularFile()));

  // Remote links: a cycle back to the root is skipped once.
  fs::remove(root + "/zz-pipe");
  fs::create_directory_symlink(root, root + "/sub/loop");
  d.Own(root + "/sub/loop");
  auto scan = svc_->scanRemoteTree(core::Context(), root);
  ASSERT_TRUE(scan) << scan.error().Message();
  EXPECT_EQ(scan->skipped, 1);
}

// Each file's done step comes after its own progress and before anything
// of the next file, and DoneFiles rises by one per file, although a file's
// last request is only answered while the next one opens.
TEST_F(SftpTransfer, TreeUploadReportsEachFileAfterTheOneBefore) {
  RemoteDir d;
  testsupport::TempDir src;
  fs::create_directories(src / "x");
  fs::create_directories(src / "y");
  testsupport::WriteFile(src / "x/1.bin", RandomBytes(5000, 1));
  testsupport::WriteFile(src / "x/2.bin", RandomBytes(200000, 2));  // several steps of its own
  testsupport::WriteFile(src / "y/3.bin", "3");
  testsupport::WriteFile(src / "z.bin", "");
  const std::vector<std::string> files = {"x/1.bin", "x/2.bin", "y/3.bin", "z.bin"};
  std::vector<TreeProgress> calls;
  auto r = svc_->UploadTree(core::Context(), src.path().string(), d / "up", {}, nullptr,
                            [&](const TreeProgress& p) { calls.push_back(p); });
  ASSERT_TRUE(r) << r.Status.error().Message();
  EXPECT_EQ(r.Progress.DoneFiles, 4);
  EXPECT_EQ(r.Progress.DoneBytes, 205001);
  std::size_t k = 0;  // files done so far
  std::int64_t bytes = 0;
  for (std::size_t i = 1; i < calls.size(); ++i) {
    const TreeProgress& p = calls[i];
    ASSERT_LT(k, files.size()) << "a call after the last file was done";
    ASSERT_EQ(p.CurrentFile, files[k]) << "call " << i;
    ASSERT_TRUE(p.DoneFiles == int(k) || p.DoneFiles == int(k) + 1) << "call " << i << ": " << p.DoneFiles;
    EXPECT_GE(p.DoneBytes, bytes) << "call " << i;
    bytes = p.DoneBytes;
    if (p.DoneFiles == int(k) + 1) ++k;
  }
  EXPECT_EQ(k, files.size());
  for (const auto& f : files) EXPECT_EQ(Slurp(d / ("up/" + f)), testsupport::ReadFile(src / f)) << f;
}

// A file that cannot take its target's place (here a folder stands there)
// stops the tree with that file's error and is not counted, even though the
// next file's first requests went out before the failure was known: the
// next file is dropped before any of its bytes move, its partial is
// removed and its target left as it was, and no question is asked about it.
TEST_F(SftpTransfer, TreeUploadStopsAtAFileWhoseTargetRefusesIt) {
  struct Case {
    const char* name;
    bool nextExists;  // c.txt stands at the target already (a conflict)
    bool failedIsLast;
  };
  for (Case k : {Case{"next file free", false, false}, Case{"next file in conflict", true, false},
                 Case{"failed file is the last", false, true}}) {
    SCOPED_TRACE(k.name);
    RemoteDir d;
    testsupport::TempDir src;
    testsupport::WriteFile(src / "a.txt", "local a");
    testsupport::WriteFile(src / "b.txt", "local b");
    if (!k.failedIsLast) testsupport::WriteFile(src / "c.txt", "local c");
    d.Write("up/b.txt/keep", "inside");
    if (k.nextExists) d.Write("up/c.txt", "remote c");
    int asked = 0;
    std::vector<TreeProgress> calls;
    auto r = svc_->UploadTree(
        core::Context(), src.path().string(), d / "up", {},
        [&](const core::Context&, const ConflictPrompt&) -> core::Result<ConflictAnswer> {
          ++asked;
          return ConflictAnswer{kConflictOverwrite, false};
        },
        [&](const TreeProgress& p) { calls.push_back(p); });
    ASSERT_FALSE(r);
    // The same refusal as moving the finished partial by hand.
    auto byHand = svc_->replaceRemote(core::Context(), d / "up/b.txt.velmpart", d / "up/b.txt");
    ASSERT_FALSE(byHand);
    EXPECT_EQ(r.Status.error().Message(), byHand.error().Message());
    EXPECT_EQ(Slurp(d / "up/b.txt.velmpart"), "local b");
    EXPECT_EQ(r.Progress.CurrentFile, "b.txt");
    EXPECT_EQ(r.Progress.DoneFiles, 1);
    EXPECT_EQ(r.Progress.DoneBytes, 7);
    EXPECT_EQ(calls.back().DoneFiles, 1);
    EXPECT_EQ(asked, 0);
    // The server has carried out what the tree sent once a later request is answered.
    ASSERT_TRUE(svc_->StatRemote(core::Context(), d / "up"));
    EXPECT_FALSE(fs::exists(d / "up/c.txt.velmpart"));
    if (k.nextExists) {
      EXPECT_EQ(Slurp(d / "up/c.txt"), "remote c");
    } else {
      EXPECT_FALSE(fs::exists(d / "up/c.txt"));
    }
    EXPECT_EQ(Slurp(d / "up/a.txt"), "local a");
    EXPECT_EQ(Slurp(d / "up/b.txt/keep"), "inside");
  }
}

// The watchdog against a server whose process is stopped mid-transfer. Its
// own peer, because the stop freezes every channel of that connection.
TEST(SftpStall, WatchdogTripsWithin21SecondsBothWays) {
  testsupport::SshdPeer peer;
  auto client = Dial(peer);
  auto svc = OpenService(client, peer);
  RemoteDir d;
  testsupport::TempDir local;
  const std::int64_t size = 1LL << 30;
  // Sparse files: nothing to write up front, plenty to move.
  {
    std::ofstream(local / "up.bin").close();
    fs::resize_file(local / "up.bin", static_cast<std::uintmax_t>(size));
    std::ofstream(d / "down.bin").close();
    fs::resize_file(d / "down.bin", static_cast<std::uintmax_t>(size));
    d.Own(d / "down.bin");
  }
  std::atomic<std::int64_t> upDone{0}, downDone{0};
  TransferResult up, down;
  std::chrono::steady_clock::time_point upEnd, downEnd;
  std::thread tu([&] {
    up = svc->UploadFileOpts(core::Context(), (local / "up.bin").string(), d / "up.bin", {false, false},
                             [&](std::int64_t done, std::int64_t) { upDone = done; });
    upEnd = std::chrono::steady_clock::now();
  });
  std::thread td([&] {
    down = svc->DownloadFileOpts(core::Context(), d / "down.bin", (local / "down.bin").string(), {false, false},
                                 [&](std::int64_t done, std::int64_t) { downDone = done; });
    downEnd = std::chrono::steady_clock::now();
  });
  for (int i = 0; i < 600 && (upDone < (8 << 20) || downDone < (8 << 20)); ++i) std::this_thread::sleep_for(50ms);
  auto pids = DescendantsOwnedBy(peer.process().pid(), UidOf(testsupport::kUser1));
  ASSERT_FALSE(pids.empty()) << "no sftp session process of the sshd peer found";
  for (pid_t p : pids) kill(p, SIGSTOP);
  const auto stopped = std::chrono::steady_clock::now();
  tu.join();
  td.join();
  for (pid_t p : pids) kill(p, SIGCONT);
  ASSERT_FALSE(up) << "the upload finished before the server stopped";
  ASSERT_FALSE(down) << "the download finished before the server stopped";
  EXPECT_TRUE(core::Is(up.Status.error(), ErrTransferStalled())) << up.Status.error().Message();
  EXPECT_TRUE(core::Is(down.Status.error(), ErrTransferStalled())) << down.Status.error().Message();
  // Between 20 and 21 s after the last byte moved; the stop came a moment
  // after that, so allow a little slack on a loaded machine.
  for (auto end : {upEnd, downEnd}) {
    EXPECT_GE(end - stopped, 19s);
    EXPECT_LE(end - stopped, 23s);
  }
  EXPECT_FALSE(fs::exists(local / "down.bin.velmpart"));
  svc->Close();
  client->Close();
}

// A request given up through its context returns at once with the
// context's error while the server is frozen; the session stays usable, and
// the late replies (a handle among them) are dropped once it thaws.
TEST(SftpCancel, OneRequestGivesUpAndTheSessionGoesOn) {
  testsupport::SshdPeer peer;
  auto client = Dial(peer);
  auto svc = OpenService(client, peer);
  RemoteDir d;
  d.Write("f", "hello");
  auto pids = DescendantsOwnedBy(peer.process().pid(), UidOf(testsupport::kUser1));
  ASSERT_FALSE(pids.empty()) << "no sftp session process of the sshd peer found";
  for (pid_t p : pids) kill(p, SIGSTOP);
  auto [ctx, cancel] = core::WithCancel(core::Context::Background());
  core::Result<FileAttrs> st = core::Fail(std::string("not run"));
  core::Result<Handle> h = core::Fail(std::string("not run"));
  std::thread a([&, c = ctx] { st = svc->StatRemote(c, d / "f"); });
  std::thread b([&, c = ctx] { h = svc->session().OpenFile(c, d / "f", FXF_READ, FileAttrs{}); });
  std::this_thread::sleep_for(50ms);  // mostly lets both requests go out first; either way they must fail
  cancel();
  a.join();
  b.join();
  for (pid_t p : pids) kill(p, SIGCONT);
  ASSERT_FALSE(st);
  EXPECT_TRUE(core::Is(st.error(), core::ErrCanceled())) << st.error().Message();
  ASSERT_FALSE(h);
  EXPECT_TRUE(core::Is(h.error(), core::ErrCanceled())) << h.error().Message();
  EXPECT_FALSE(svc->session().Closed());
  auto again = svc->StatRemote(core::Context(), d / "f");
  ASSERT_TRUE(again) << again.error().Message();
  EXPECT_EQ(again->Size(), 5);
  auto text = svc->LoadRemoteTextFile(core::Context(), d / "f");
  ASSERT_TRUE(text) << text.error().Message();
  EXPECT_EQ(text->Content, "hello");
  svc->Close();
  client->Close();
}

}  // namespace
}  // namespace sftp
