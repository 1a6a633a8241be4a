// One connection used from many threads at once: a PTY, repeated exec
// channels, four streaming channels, resizes and keep-alive, for 30 s
// (VELMORA_STRESS_SECONDS changes it). Meant to run under ThreadSanitizer as
// well: scripts/build tsan ssh_concurrency_test, then run
// build-tsan/tests/integration/ssh_concurrency_test.
#include <gtest/gtest.h>
#include <libssh/libssh.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <thread>

#include "internal/ssh/dial.h"
#include "internal/ssh/pty.h"
#include "tests/support/dial.h"
#include "tests/support/peers.h"

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// Progress of one worker: the last time it moved, and whether it failed.
struct Progress {
  std::atomic<std::int64_t> lastNs{0};
  std::atomic<std::int64_t> units{0};
  std::string failure;
  std::atomic<bool> failed{false};
  void Fail(std::string why) {
    failure = std::move(why);
    failed = true;
  }
  void Tick() {
    units++;
    lastNs = Clock::now().time_since_epoch().count();
  }
};

TEST(SshConcurrency, PtyExecAndFourChannelsShareOneConnection) {
  int seconds = 30;
  if (const char* s = std::getenv("VELMORA_STRESS_SECONDS")) seconds = std::max(1, std::atoi(s));
  testsupport::SshdPeer sshd;
  std::vector<ssh::ResolvedHop> hops(1);
  hops[0].Conn.Name = "stress";
  hops[0].Conn.Host = sshd.host();
  hops[0].Conn.Port = sshd.port();
  hops[0].Conn.Username = testsupport::kUser1;
  hops[0].Conn.KeepAliveSec = 1;
  hops[0].PrivateKey = core::SecretBytes(std::string_view(testsupport::ReadFile(sshd.clientKey())));
  auto dr = ssh::DialChain(core::Context(), hops, testsupport::AcceptAnyHostKey(), nullptr);
  ASSERT_TRUE(dr) << dr.error().Message();
  auto client = dr->Client;
  auto pty = ssh::OpenPTYSession(client, 100, 30, "");
  ASSERT_TRUE(pty) << pty.error().Message();

  std::atomic<bool> stop{false};
  constexpr int kStreams = 4;
  Progress ptyIn, ptyOut, exec, resize;
  std::vector<Progress> streams(kStreams);
  std::vector<std::thread> workers;

  // PTY: one writer, one reader, one resizer.
  workers.emplace_back([&] {
    for (int i = 0; !stop; ++i) {
      auto w = (*pty)->Write("echo tick" + std::to_string(i) + "\r");
      if (!w) {
        ptyIn.Fail(w.error().Message());
        return;
      }
      ptyIn.Tick();
      std::this_thread::sleep_for(20ms);
    }
  });
  workers.emplace_back([&] {
    char buf[8192];
    for (;;) {
      auto n = (*pty)->Read(buf);
      if (!n || *n == 0) return;  // closed at the end
      if (std::string_view(buf, *n).find("tick") != std::string_view::npos) ptyOut.Tick();
    }
  });
  workers.emplace_back([&] {
    for (int i = 0; !stop; ++i) {
      if (auto st = (*pty)->Resize(80 + i % 40, 24 + i % 10); !st) {
        resize.Fail(st.error().Message());
        return;
      }
      resize.Tick();
      std::this_thread::sleep_for(100ms);
    }
  });
  // Exec channels opened and closed one after another.
  workers.emplace_back([&] {
    core::Context ctx;
    while (!stop) {
      auto ch = client->OpenSession(ctx);
      if (!ch) {
        exec.Fail(ch.error().Message());
        return;
      }
      if (auto st = (*ch)->RequestExec(ctx, "echo exec-ok"); !st) {
        exec.Fail(st.error().Message());
        return;
      }
      std::string out;
      char buf[256];
      for (;;) {
        auto n = (*ch)->Read(buf);
        if (!n || *n == 0) break;
        out.append(buf, *n);
      }
      (void)(*ch)->Close();
      if (out != "exec-ok\n") {
        exec.Fail("unexpected output: " + out);
        return;
      }
      exec.Tick();
    }
  });
  // Four channels echoing a stream through cat.
  for (int k = 0; k < kStreams; ++k) {
    workers.emplace_back([&, k] {
      Progress& p = streams[static_cast<std::size_t>(k)];
      core::Context ctx;
      auto ch = client->OpenSession(ctx);
      if (!ch) {
        p.Fail(ch.error().Message());
        return;
      }
      if (auto st = (*ch)->RequestExec(ctx, "cat"); !st) {
        p.Fail(st.error().Message());
        return;
      }
      std::atomic<std::int64_t> sent{0};
      std::thread reader([&] {
        char buf[65536];
        std::int64_t got = 0;
        for (;;) {
          auto n = (*ch)->Read(buf);
          if (!n || *n == 0) break;
          for (std::size_t i = 0; i < *n; ++i) {
            if (buf[i] != static_cast<char>('a' + (got + static_cast<std::int64_t>(i)) % 26)) {
              p.Fail("stream corrupted at byte " + std::to_string(got + static_cast<std::int64_t>(i)));
              return;
            }
          }
          got += static_cast<std::int64_t>(*n);
          p.Tick();
        }
      });
      std::string chunk(32768, '\0');
      std::int64_t off = 0;
      while (!stop) {
        for (std::size_t i = 0; i < chunk.size(); ++i) {
          chunk[i] = static_cast<char>('a' + (off + static_cast<std::int64_t>(i)) % 26);
        }
        if (auto st = (*ch)->Write(std::string_view(chunk)); !st) {
          p.Fail(st.error().Message());
          break;
        }
        off += static_cast<std::int64_t>(chunk.size());
        sent = off;
      }
      (void)(*ch)->SendEof();
      reader.join();
      (void)(*ch)->Close();
    });
  }

  // Every worker keeps moving. How fast is the machine's business, not the
  // connection's: a step of one channel can wait behind the other channels'
  // bulk data and behind process starts on the server, so no time per step
  // is asserted. What the connection promises is that no channel is left
  // behind: after the run, every worker still takes one more step. A lost
  // reply, close or wake-up leaves its worker without one; the bound only
  // keeps such a failure from hanging the test.
  std::vector<std::pair<std::string, Progress*>> all = {
      {"pty write", &ptyIn}, {"pty read", &ptyOut}, {"resize", &resize}, {"exec", &exec}};
  for (int k = 0; k < kStreams; ++k)
    all.emplace_back("stream " + std::to_string(k), &streams[static_cast<std::size_t>(k)]);
  std::this_thread::sleep_for(std::chrono::seconds(seconds));
  std::vector<std::int64_t> atEnd;
  for (auto& [name, p] : all) atEnd.push_back(p->units.load());
  std::string stall;
  const auto liveness = Clock::now() + 120s;
  for (;;) {
    stall.clear();
    for (std::size_t i = 0; i < all.size(); ++i) {
      if (all[i].second->units.load() <= atEnd[i] && !all[i].second->failed) stall = all[i].first;
    }
    if (stall.empty() || Clock::now() > liveness) break;
    std::this_thread::sleep_for(100ms);
  }
  stop = true;
  (void)(*pty)->Close();
  for (auto& t : workers) t.join();
  EXPECT_TRUE(stall.empty()) << "no further step within 120 s after the run: " << stall;
  for (auto& [name, p] : all) {
    EXPECT_TRUE(p->failure.empty()) << name << ": " << p->failure;
    EXPECT_GT(p->units.load(), 0) << name;
  }
  EXPECT_GE(client->KeepAlivesSent(), seconds / 2);
  EXPECT_TRUE(client->Alive());
  EXPECT_TRUE(dr->CloseAll());
  EXPECT_EQ(client->OpenChannelCount(), 0);
}

}  // namespace
