// The telemetry probe over the project's own SSH connection to a real sshd.
#include <thread>

#include <gtest/gtest.h>

#include "internal/monitor/local.h"
#include "internal/monitor/ssh_session.h"
#include "tests/support/dial.h"
#include "tests/support/peers.h"

namespace monitor {
namespace {

using namespace std::chrono_literals;

using testsupport::Dial;

TEST(MonitorOverSshConnection, TwoSamplesWhileTheConnectionCarriesOtherWork) {
  testsupport::SshdPeer peer;
  auto client = Dial(peer);
  PollerState st;
  auto [ctx, cancel] = core::WithTimeout(core::Context::Background(), 20s);
  auto a = CollectOnce(ctx, client, &st);
  ASSERT_TRUE(a) << a.error().Message();
  auto local = CollectLocal(nullptr);
  EXPECT_EQ(a->Hostname, local.Hostname);
  EXPECT_EQ(a->OSRelease, local.OSRelease);
  EXPECT_EQ(a->MemTotalBytes, local.MemTotalBytes);
  EXPECT_EQ(a->CPUModel, local.CPUModel);
  EXPECT_FALSE(a->Processes.empty());
  EXPECT_TRUE(st.hardware.has_value());

  // A second sample while another command runs on the same connection.
  std::thread other([&] {
    auto ch = client->OpenSession(ctx);
    ASSERT_TRUE(ch);
    ASSERT_TRUE((*ch)->RequestExec(ctx, "sleep 1; echo done"));
    (*ch)->WaitRemoteClosed(ctx);
  });
  std::this_thread::sleep_for(300ms);
  auto b = CollectOnce(ctx, client, &st);
  other.join();
  ASSERT_TRUE(b) << b.error().Message();
  EXPECT_TRUE(b->CPUAvailable);
  EXPECT_EQ(b->CPUModel, a->CPUModel);

  // A command that fails counts; the second failure gives up.
  PollerState failing;
  auto failOpen = [&](const core::Context& c) -> core::Result<std::shared_ptr<CommandSession>> {
    auto s = SshOpener(client)(c);
    if (!s) return s;
    struct Exit3 : CommandSession {
      std::shared_ptr<CommandSession> inner;
      core::Result<std::string> Run(const std::string&) override { return inner->Run("exit 3"); }
      void Close() override { inner->Close(); }
    };
    auto e = std::make_shared<Exit3>();
    e->inner = *s;
    return std::shared_ptr<CommandSession>(e);
  };
  auto f1 = CollectOnce(ctx, failOpen, &failing);
  ASSERT_FALSE(f1);
  EXPECT_EQ(f1.error().Message(), "Process exited with status 3");
  auto f2 = CollectOnce(ctx, failOpen, &failing);
  ASSERT_TRUE(f2);
  EXPECT_TRUE(f2->Unsupported);

  // A deadline that ends first closes the channel and leaves the state alone.
  PollerState slow;
  auto slowOpen = [&](const core::Context& c) -> core::Result<std::shared_ptr<CommandSession>> {
    auto s = SshOpener(client)(c);
    if (!s) return s;
    struct Sleepy : CommandSession {
      std::shared_ptr<CommandSession> inner;
      core::Result<std::string> Run(const std::string&) override { return inner->Run("sleep 30"); }
      void Close() override { inner->Close(); }
    };
    auto e = std::make_shared<Sleepy>();
    e->inner = *s;
    return std::shared_ptr<CommandSession>(e);
  };
  auto [short_ctx, short_cancel] = core::WithTimeout(core::Context::Background(), 500ms);
  const auto start = std::chrono::steady_clock::now();
  auto late = CollectOnce(short_ctx, slowOpen, &slow);
  short_cancel();
  ASSERT_FALSE(late);
  EXPECT_TRUE(core::Is(late.error(), core::ErrDeadlineExceeded()));
  EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);
  EXPECT_EQ(slow.failures, 0);

  // The connection still works after the abandoned command.
  auto c2 = CollectOnce(ctx, client, nullptr);
  ASSERT_TRUE(c2) << c2.error().Message();
  cancel();
  client->Close();
}

// A host that answers with 20 MB is refused once 1 MiB has arrived, and the
// connection stays usable for the next sample.
TEST(MonitorOverSshConnection, HugeReplyIsRefusedAndTheConnectionLivesOn) {
  testsupport::SshdPeer peer;
  auto client = Dial(peer);
  auto [ctx, cancel] = core::WithTimeout(core::Context::Background(), 120s);
  auto session = SshOpener(client)(ctx);
  ASSERT_TRUE(session) << session.error().Message();
  auto r = (*session)->Run("head -c 20000000 /dev/zero | tr '\\0' a");
  (*session)->Close();
  ASSERT_FALSE(r);
  EXPECT_TRUE(core::Is(r.error(), ErrProbeOutputTooLarge())) << r.error().Message();
  PollerState st;
  auto next = CollectOnce(ctx, client, &st);
  ASSERT_TRUE(next) << next.error().Message();
  EXPECT_FALSE(next->Hostname.empty());
  cancel();
  client->Close();
}

}  // namespace
}  // namespace monitor
