// The desktop at rest: the real window, root view and features with one idle
// SSH tab (to a local sshd peer) and one idle local shell tab, the SSH tab on
// screen and the side tray closed (no telemetry on screen). Measured for N
// seconds (default 60) after both prompts are up: the process's CPU time as
// a share of one core, context switches, the frames put on the screen and
// the view passes, with the cursor steady (the terminal's cursor does not
// blink). Goals: under 1 % of a core and no frame. Runs under xvfb-run when
// no display is set. Usage: rest_bench [--seconds N] [--wing] (--wing: the
// side tray open, so the SSH tab's telemetry samples every 3 s).
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "internal/ui/root/views.h"
#include "internal/ui/session/dial_worker.h"
#include "internal/ui/session/localshell.h"
#include "internal/ui/shell/app.h"
#include "internal/ui/workspace/controller.h"
#include "internal/ui/workspace/question_gate.h"
#include "internal/vault/vault.h"
#include "tests/support/peers.h"
#include "tests/support/tempdir.h"
#include "bench/common.h"

namespace {

using namespace std::chrono_literals;

struct Reading {
  std::chrono::steady_clock::time_point at;
  double cpu = 0;  // user + system seconds of every thread
  long switches = 0;
  std::uint64_t frames = 0, views = 0;
};

int measure(int seconds, bool wing) {
  testsupport::SshdPeer peer;
  testsupport::TempDir dir("velmora-rest-bench");
  auto built = workspace::NewController(core::Context::Background(), (dir.path() / "data").string());
  if (!built) {
    std::fprintf(stderr, "controller: %s\n", built.error().what());
    return 1;
  }
  auto c = *built;
  workspace::InstallFeatures(*c);
  core::Connection host;
  host.Name = "rest";
  host.Host = peer.host();
  host.Port = peer.port();
  host.Username = testsupport::kUser1;
  host.AuthType = std::string(core::AuthPassword);
  const std::string pw = testsupport::kUser1Password;
  auto saved = c->Store->SaveConnectionWithCredentials(
      core::Context::Background(), c->Vault.get(), {reinterpret_cast<const std::uint8_t*>(pw.data()), pw.size()},
      host, {});
  if (!saved) {
    std::fprintf(stderr, "save host: %s\n", saved.error().what());
    return 1;
  }
  c->LoadCatalogNow(core::Context::Background());
  c->SkipWorkspaceSnapshots = true;

  auto app = workspace::App::Create();
  if (!app) {
    std::fprintf(stderr, "app: %s\n", app.error().what());
    return 1;
  }
  workspace::App& a = **app;
  std::atomic<std::uint64_t> views{0};
  workspace::SessionTabPtr sshTab, localTab;
  int rc = 0;
  std::thread driver;
  auto st = a.Run([&] {
    auto win = a.CreateMainWindow(
        {},
        [&](workspace::Frame& f) {
          views++;
          auto& gate = *workspace::connectState(*c).Gate;
          if (gate.PendingHostKey) gate.answerHostKey(ssh::kHostKeyAcceptAndSave);
          workspace::View(*c, f);
        },
        [&] { c->Close(); });
    if (!win) {
      std::fprintf(stderr, "window: %s\n", win.error().what());
      rc = 1;
      a.Quit();
      return;
    }
    c->Win = *win;
    c->AttachToLoop(a.Loop());
    c->ShowWing = wing;
    c->Win->Show();
    localTab = workspace::OpenLocalShellTab(*c, dir.path().string());
    sshTab = workspace::connectSSH(*c, *saved, false);
    driver = std::thread([&] {
      auto onUI = [&](auto fn) { return a.Loop().RunOnUI(fn); };
      auto ready = [&] {
        bool ok = false;
        onUI([&] {
          ok = sshTab && sshTab->State == workspace::SessionState::Connected && sshTab->Term && localTab &&
               localTab->Term && !sshTab->Term->TextSnapshot().empty() && !localTab->Term->TextSnapshot().empty();
        });
        return ok;
      };
      const auto giveUp = std::chrono::steady_clock::now() + 60s;
      while (!ready() && std::chrono::steady_clock::now() < giveUp) std::this_thread::sleep_for(100ms);
      if (!ready()) {
        onUI([&] {
          std::fprintf(stderr, "the tabs did not come up: SSH tab %s (%s%s), its prompt %s, the local prompt %s\n",
                       sshTab && sshTab->State == workspace::SessionState::Connected ? "connected" : "not connected",
                       sshTab ? sshTab->StepText.c_str() : "", sshTab ? sshTab->ErrorMsg.c_str() : "",
                       sshTab && sshTab->Term && !sshTab->Term->TextSnapshot().empty() ? "shown" : "missing",
                       localTab && localTab->Term && !localTab->Term->TextSnapshot().empty() ? "shown" : "missing");
        });
        rc = 1;
        a.Quit();
        return;
      }
      auto read = [&] {
        Reading r;
        onUI([&] { r.frames = a.FramesPresented(); });
        r.views = views.load();
        r.at = std::chrono::steady_clock::now();
        rusage ru{};
        getrusage(RUSAGE_SELF, &ru);
        r.cpu = double(ru.ru_utime.tv_sec + ru.ru_stime.tv_sec) + double(ru.ru_utime.tv_usec + ru.ru_stime.tv_usec) / 1e6;
        r.switches = ru.ru_nvcsw + ru.ru_nivcsw;
        return r;
      };
      auto phase = [&](const char* what, const char* goal) {
        std::this_thread::sleep_for(3s);  // the prompts' last frames and the dial's toasts are gone
        Reading r0 = read();
        std::this_thread::sleep_for(std::chrono::seconds(seconds));
        Reading r1 = read();
        const double wall = std::chrono::duration<double>(r1.at - r0.at).count();
        std::printf(
            "rest: %-16s %5.0f s: CPU %.2f %% of a core, %.1f context switches/s, %llu frames drawn (%.2f/s), "
            "%llu view passes; goal: %s; load %s\n",
            what, wall, (r1.cpu - r0.cpu) / wall * 100, double(r1.switches - r0.switches) / wall,
            static_cast<unsigned long long>(r1.frames - r0.frames), double(r1.frames - r0.frames) / wall,
            static_cast<unsigned long long>(r1.views - r0.views), goal, loadAverage().c_str());
        std::fflush(stdout);
      };
      phase("cursor steady", "< 1 % and 0 frames");
      a.Quit();
    });
  });
  if (driver.joinable()) driver.join();
  c->Close();
  if (!st) {
    std::fprintf(stderr, "run: %s\n", st.error().what());
    return 1;
  }
  return rc;
}

}  // namespace

int main(int argc, char** argv) {
  int seconds = 60;
  bool wing = false;
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    if (a == "--seconds" && i + 1 < argc) seconds = std::max(1, std::atoi(argv[++i]));
    if (a == "--wing") wing = true;
  }
  if (int rc = rerunUnderXvfb(argc, argv); rc >= 0) return rc;
  return measure(seconds, wing);
}
