// The telemetry probe on the real host behind an OpenSSH sshd.
#include <unistd.h>

#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "internal/monitor/local.h"
#include "internal/monitor/probe.h"
#include "internal/monitor/process_session.h"
#include "internal/platform/sysmetrics.h"
#include "tests/support/peers.h"

namespace monitor {
namespace {

using namespace std::chrono_literals;

// The OpenSSH client running the probe as one remote command.
SessionOpener OpenSshOpener(const testsupport::SshdPeer& peer, const std::string& user) {
  return ProcessOpener({"ssh", "-F", "none", "-o", "BatchMode=yes", "-o", "StrictHostKeyChecking=no", "-o",
                        "UserKnownHostsFile=/dev/null", "-o", "LogLevel=ERROR", "-i", peer.clientKey().string(), "-p",
                        std::to_string(peer.port()), user + "@127.0.0.1"});
}

TEST(MonitorProbeOnSshd, FillsEveryFieldTheHostHas) {
  testsupport::SshdPeer peer;
  PollerState st;
  auto open = OpenSshOpener(peer, testsupport::kUser1);

  auto a = CollectOnce(core::Context::Background(), open, &st);
  ASSERT_TRUE(a) << "probe over sshd failed: " << a.error().Message() << "\n" << peer.log();
  ASSERT_FALSE(a->Unsupported);
  auto local = CollectLocal(nullptr);  // the same machine, read directly

  EXPECT_EQ(a->Hostname, local.Hostname);
  EXPECT_EQ(a->OSRelease, local.OSRelease);
  EXPECT_EQ(a->Arch, local.Arch);
  EXPECT_EQ(a->PrettyOS, local.PrettyOS);
  // The remote side counts with nproc, the CPUs sshd's session may use (it
  // inherits this process's); the local reading counts those online.
  EXPECT_EQ(a->CPUCores, testsupport::UsableCPUs());
  EXPECT_GE(local.CPUCores, a->CPUCores);
  EXPECT_EQ(a->CPUModel, local.CPUModel);
  EXPECT_EQ(a->SystemModel, local.SystemModel);
  EXPECT_EQ(a->MemTotalBytes, local.MemTotalBytes);
  EXPECT_EQ(a->SwapTotalBytes, local.SwapTotalBytes);
  EXPECT_NEAR(static_cast<double>(a->UptimeSec), static_cast<double>(local.UptimeSec), 30);
  EXPECT_TRUE(a->LoadAvailable);
  EXPECT_GT(a->MemUsedBytes, 0u);
  EXPECT_FALSE(a->Processes.empty());
  EXPECT_LE(a->Processes.size(), 9u);
  EXPECT_GT(a->Processes[0].PID, 0);
  EXPECT_FALSE(a->Processes[0].User.empty());
  EXPECT_EQ(a->NetAvailable, local.NetAvailable);
  EXPECT_FALSE(a->CPUAvailable);
  EXPECT_FALSE(a->NetRateReady);
  ASSERT_TRUE(st.hardware.has_value());
  EXPECT_EQ(st.failures, 0);

  std::this_thread::sleep_for(500ms);
  auto b = CollectOnce(core::Context::Background(), open, &st);  // the short form now
  ASSERT_TRUE(b) << b.error().Message();
  EXPECT_TRUE(b->CPUAvailable);
  EXPECT_EQ(b->NetRateReady, b->NetAvailable);
  EXPECT_EQ(b->CPUModel, a->CPUModel);
  EXPECT_EQ(b->Hostname, a->Hostname);
  EXPECT_GE(b->UpdatedAt, a->UpdatedAt);
}

TEST(MonitorProbeOnSshd, RefusedLoginsMakeTheHostUnsupported) {
  testsupport::SshdPeer peer;
  PollerState st;
  // An account sshd does not allow: the OpenSSH client exits with 255.
  auto open = OpenSshOpener(peer, "nobody");
  auto first = CollectOnce(core::Context::Background(), open, &st);
  ASSERT_FALSE(first);
  EXPECT_EQ(first.error().Message(), "Process exited with status 255");
  auto second = CollectOnce(core::Context::Background(), open, &st);
  ASSERT_TRUE(second);
  EXPECT_TRUE(second->Unsupported);
  EXPECT_TRUE(st.unsupported);
}

}  // namespace
}  // namespace monitor
