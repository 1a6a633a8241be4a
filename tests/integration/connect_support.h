// Shared by the integration tests that drive a workspace Controller against
// real peers: the test thread standing in for the UI thread, and cutting the
// sshd peer's live sessions.
#pragma once

#include <signal.h>
#include <sys/types.h>

#include <deque>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <mutex>
#include <sstream>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "internal/core/context.h"
#include "internal/ui/root/views.h"
#include "internal/ui/session/localshell.h"
#include "internal/ui/workspace/controller.h"
#include "tests/support/tempdir.h"

namespace connecttest {

// Kills every process below `root` (the peer's per-connection sshd
// processes), found by their parent ids; the listener itself stays up.
inline void KillDescendants(pid_t root) {
  std::vector<std::pair<pid_t, pid_t>> procs;  // pid, parent
  for (const auto& e : std::filesystem::directory_iterator("/proc")) {
    const std::string name = e.path().filename().string();
    if (name.empty() || name.find_first_not_of("0123456789") != std::string::npos) continue;
    std::ifstream in(e.path() / "stat");
    std::string line;
    if (!std::getline(in, line)) continue;
    auto close = line.rfind(')');
    if (close == std::string::npos) continue;
    std::istringstream rest(line.substr(close + 1));
    std::string state;
    pid_t ppid = 0;
    rest >> state >> ppid;
    procs.emplace_back(pid_t(std::stoi(name)), ppid);
  }
  std::vector<pid_t> found{root};
  for (std::size_t i = 0; i < found.size(); ++i) {
    for (const auto& [pid, ppid] : procs) {
      if (ppid == found[i]) found.push_back(pid);
    }
  }
  for (std::size_t i = 1; i < found.size(); ++i) ::kill(found[i], SIGKILL);
}

// A Controller over a fresh data folder whose UI-thread posts queue up here;
// the test thread plays the UI thread and runs them with RunPosted.
struct UIThread {
  testsupport::TempDir dir;
  std::shared_ptr<workspace::Controller> c;

  explicit UIThread(const std::string& tempPrefix) : dir(tempPrefix) {
    auto r = workspace::NewController(core::Context::Background(), (dir.path() / "data").string());
    if (!r) throw std::runtime_error("controller: " + r.error().Message());
    c = *r;
    workspace::InstallFeatures(*c);
  }
  UIThread(const UIThread&) = delete;
  UIThread& operator=(const UIThread&) = delete;

  // Runs what was posted so far.
  void RunPosted() { c->UI.Drain(); }
};

}  // namespace connecttest
