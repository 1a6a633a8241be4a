// The file service against an SFTP server that misbehaves on purpose (run as
// sshd's sftp subsystem): it lies about a file's size and never stops
// sending, answers with request ids it was never sent, and lists a folder
// without end. Every download and listing ends with a clear error, bounded
// in the bytes written and in time.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <iterator>

#include "internal/sftp/service.h"
#include "tests/integration/sftp_support.h"
#include "tests/support/tempdir.h"

namespace sftp {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

class HostileServerTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    testsupport::SshdOptions o;
    o.sftpSubsystem = testsupport::HostileSftpSubsystem();
    peer_ = new testsupport::SshdPeer(o);
  }
  static void TearDownTestSuite() {
    delete peer_;
    peer_ = nullptr;
  }
  void SetUp() override {
    client_ = testsupport::Dial(*peer_);
    // The requests' reply deadline follows the connection's keep-alive.
    client_->StartKeepAlive(kKeepAlive);
    svc_ = sftptest::OpenService(client_, *peer_);
  }
  void TearDown() override {
    svc_->Close();
    client_->Close();
  }

  static constexpr auto kKeepAlive = 500ms;
  static inline testsupport::SshdPeer* peer_ = nullptr;
  std::shared_ptr<ssh::Client> client_;
  std::unique_ptr<Service> svc_;
};

TEST_F(HostileServerTest, ReplyDeadlineFollowsTheKeepAlive) {
  EXPECT_EQ(svc_->session().ReplyDeadlineOf(), 2000ms);
  EXPECT_EQ(ReplyDeadline(15s), 60s);
  EXPECT_EQ(ReplyDeadline(0ms), 120s);
}

// A file said to be 10 bytes whose reads never end: the download writes 10
// bytes at most and fails with the size-changed error; nothing is left.
TEST_F(HostileServerTest, DownloadStopsAtTheStatedSize) {
  testsupport::TempDir local;
  const std::string target = (local / "got").string();
  std::int64_t last = -1;
  for (bool resume : {false, true}) {
    SCOPED_TRACE(resume);
    TransferOptions opts;
    opts.Resume = resume;
    auto r = svc_->DownloadFileOpts(core::Context(), "/lie/file", target, opts,
                                    [&](std::int64_t done, std::int64_t) { last = done; });
    ASSERT_FALSE(r.Status);
    EXPECT_TRUE(core::Is(r.Status.error(), ErrSourceSizeChanged())) << r.Status.error().Message();
    EXPECT_EQ(last, 10);
    EXPECT_TRUE(fs::is_empty(local.path()));
  }
  // Kept for a resume, the partial file holds the 10 bytes and no more.
  TransferOptions keep;
  keep.KeepPartOnCancel = true;
  auto r = svc_->DownloadFileOpts(core::Context(), "/lie/file", target, keep, nullptr);
  ASSERT_FALSE(r.Status);
  EXPECT_EQ(fs::file_size(target + ".velmpart"), 10u);
  EXPECT_FALSE(fs::exists(target));
}

// Replies cut anywhere across the channel's packets (inside a header,
// inside the data, the end of one with the start of the next) come out
// whole and in order, through the pipelined download and the editor's load.
TEST_F(HostileServerTest, RepliesSplitAnywhereArriveWhole) {
  std::string want(300000, '\0');
  for (std::size_t i = 0; i < want.size(); ++i) want[i] = static_cast<char>(i % 251);
  testsupport::TempDir local;
  const std::string target = (local / "got").string();
  auto r = svc_->DownloadFileOpts(core::Context(), "/trickle/file", target, {}, nullptr);
  ASSERT_TRUE(r.Status) << r.Status.error().Message();
  std::ifstream in(target, std::ios::binary);
  const std::string got((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  EXPECT_TRUE(got == want) << got.size();
  auto h = svc_->session().OpenFile(core::Context(), "/trickle/file", FXF_READ, FileAttrs{});
  ASSERT_TRUE(h) << h.error().Message();
  std::string read;
  for (;;) {
    auto d = svc_->session().ReadAt(core::Context(), *h, read.size(), 32768);
    ASSERT_TRUE(d) << d.error().Message();
    if (d->empty()) break;
    read += *d;
  }
  EXPECT_TRUE(read == want) << read.size();
}

// A server whose every third READ answers short: each remainder is asked
// for again ahead of the requests in flight, the whole replies between
// them are written out together, and the file arrives whole and in order.
TEST_F(HostileServerTest, ShortRepliesAmongWholeOnesArriveInOrder) {
  std::string want(2000000, '\0');
  for (std::size_t i = 0; i < want.size(); ++i) want[i] = static_cast<char>(i * 7 % 253);
  testsupport::TempDir local;
  const std::string target = (local / "got").string();
  auto r = svc_->DownloadFileOpts(core::Context(), "/short/file", target, {}, nullptr);
  ASSERT_TRUE(r.Status) << r.Status.error().Message();
  std::ifstream in(target, std::ios::binary);
  const std::string got((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  EXPECT_TRUE(got == want) << got.size();
}

// Replies that carry ids never sent are dropped; the requests they should
// have answered fail once the deadline passed, and the session goes on.
TEST_F(HostileServerTest, RepliesWithWrongIdsEndInAClearError) {
  testsupport::TempDir local;
  struct Case {
    std::string name;
    std::function<std::optional<core::Error>()> run;
  };
  auto err = [](const auto& r) -> std::optional<core::Error> {
    if (r) return std::nullopt;
    return r.error();
  };
  const std::vector<Case> cases = {
      {"stat", [&] { return err(svc_->StatRemote(core::Context(), "/wrongid/file")); }},
      {"listing", [&] { return err(svc_->ListRemoteDir(core::Context(), "/wrongid")); }},
      {"download",
       [&] {
         auto r = svc_->DownloadFileOpts(core::Context(), "/wrongid/file", (local / "w").string(), {}, nullptr);
         return err(r.Status);
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto start = Clock::now();
    auto e = c.run();
    const auto took = Clock::now() - start;
    ASSERT_TRUE(e.has_value());
    EXPECT_TRUE(core::Is(*e, ErrNoReply())) << e->Message();
    EXPECT_EQ(e->Message(), "sftp: 服务器 2 秒内未回应请求");
    EXPECT_GE(took, 2s);
    EXPECT_LT(took, 60s);
  }
  EXPECT_TRUE(fs::is_empty(local.path()));
  auto a = svc_->StatRemote(core::Context(), "/lie/file");
  ASSERT_TRUE(a) << a.error().Message();
  EXPECT_EQ(a->Size(), 10);
}

TEST_F(HostileServerTest, EndlessListingStopsAtTheCap) {
  auto rows = svc_->ListRemoteDir(core::Context(), "/endless");
  ASSERT_FALSE(rows);
  EXPECT_TRUE(core::Is(rows.error(), ErrListingTooLarge())) << rows.error().Message();
  // The tree scan and the recursive removal list through the same cap.
  auto removed = svc_->RemoveRemoteRecursive(core::Context(), "/endless");
  ASSERT_FALSE(removed);
  EXPECT_TRUE(core::Is(removed.error(), ErrListingTooLarge())) << removed.error().Message();
}

}  // namespace
}  // namespace sftp
