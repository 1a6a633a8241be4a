// Single instance of the desktop program: a second start hands its arguments
// to the running one over the private socket and exits 0; "--local-shell"
// opens a local shell tab there. The first instance runs under Xvfb with its
// own HOME and XDG folders.
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <thread>

#include <gtest/gtest.h>

#include "internal/core/context.h"
#include "internal/storage/store.h"
#include "tests/integration/gui_cli.h"
#include "tests/support/peers.h"
#include "tests/support/tempdir.h"

namespace {

namespace fs = std::filesystem;
using namespace testsupport;

template <typename F>
bool waitFor(std::chrono::seconds limit, F ok) {
  auto end = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < end) {
    if (ok()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  return ok();
}

TEST(GuiInstance, SecondStartHandsOverLocalShell) {
  ASSERT_TRUE(fs::exists(guicli::Velmora())) << "velmora executable not built: " << guicli::Velmora();
  const std::string xerr = guicli::EnsureDisplay();
  ASSERT_TRUE(xerr.empty()) << xerr;
  TempDir t("velmora-gui-instance");
  for (const char* sub : {"home", "run", "config", "data"}) fs::create_directories(t.path() / sub);
  ::chmod((t.path() / "run").c_str(), 0700);
  std::vector<std::string> env = {
      "HOME=" + (t.path() / "home").string(), "XDG_RUNTIME_DIR=" + (t.path() / "run").string(),
      "XDG_CONFIG_HOME=" + (t.path() / "config").string(), "XDG_DATA_HOME=" + (t.path() / "data").string()};
  std::vector<std::string> argv = {"/usr/bin/env"};
  argv.insert(argv.end(), env.begin(), env.end());
  // A session bus of its own that ends with it (without one, the D-Bus
  // library would start one for the display that outlives the test).
  for (std::string a : {std::string("dbus-run-session"), std::string("--"), guicli::Velmora()}) argv.push_back(a);
  Process first(argv, t.path() / "first.log");

  const fs::path sock = t.path() / "run" / "velmora" / "instance.sock";
  const fs::path db = t.path() / "config" / "Velmora" / "velmora.db";
  ASSERT_TRUE(waitFor(std::chrono::seconds(30), [&] { return fs::exists(sock) && fs::exists(db); }))
      << "first instance did not start: " << ReadFile(t.path() / "first.log");
  struct stat st {};
  ASSERT_EQ(::stat(sock.parent_path().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  // The URL scheme handler was registered for this user.
  std::string entry = ReadFile(t.path() / "data" / "applications" / "velmora-url-handler.desktop");
  EXPECT_NE(entry.find("MimeType=x-scheme-handler/velmora;"), std::string::npos);

  std::string envPrefix = "env";
  for (const auto& e : env) envPrefix += " '" + e + "'";
  std::string out;
  auto started = std::chrono::steady_clock::now();
  int rc = RunCommand(envPrefix + " '" + guicli::Velmora() + "' --local-shell", &out);
  EXPECT_EQ(rc, 0) << out;
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(20));

  // The running instance opened a local shell tab; its snapshot says so.
  bool seen = waitFor(std::chrono::seconds(20), [&] {
    auto store = storage::Store::Open(core::Context::Background(), db.string());
    if (!store) return false;
    auto snap = (*store)->LoadWorkspaceSnapshot(core::Context::Background());
    (void)(*store)->Close();
    return snap && snap->has_value() && (*snap)->Tabs && !(*snap)->Tabs->empty() && (*snap)->Tabs->at(0).IsLocal;
  });
  EXPECT_TRUE(seen) << "no local shell tab in the running instance: " << ReadFile(t.path() / "first.log");
  EXPECT_TRUE(first.Running());
  first.Stop();
}

// Whether a process runs (a zombie waiting for its reaper does not).
bool processRuns(pid_t pid) {
  const std::string stat = ReadFile("/proc/" + std::to_string(pid) + "/stat");
  const auto close = stat.rfind(')');
  return close != std::string::npos && close + 2 < stat.size() && stat[close + 2] != 'Z';
}

// "--local-shell" on a first start: the shell runs (it starts while the
// window opens), its tab is shown and saved, and it ends with the desktop.
TEST(GuiInstance, FirstStartOpensTheLocalShellAndEndsItOnExit) {
  const std::string xerr = guicli::EnsureDisplay();
  ASSERT_TRUE(xerr.empty()) << xerr;
  TempDir t("velmora-gui-local-shell");
  const fs::path data = t.path() / "data", pidFile = t.path() / "shell.pid", shell = t.path() / "shell.sh";
  {
    std::ofstream f(shell);
    f << "#!/bin/sh\necho $$ > '" << (t.path() / "shell.tmp").string() << "'\nmv '" << (t.path() / "shell.tmp").string()
      << "' '" << pidFile.string() << "'\nexec sleep 600\n";
  }
  fs::permissions(shell, fs::perms::owner_all);
  Process desk({"/usr/bin/env", "SHELL=" + shell.string(), "dbus-run-session", "--", guicli::Velmora(), "--data-dir",
                data.string(), "--local-shell"},
               t.path() / "desk.log");
  ASSERT_TRUE(waitFor(std::chrono::seconds(30), [&] { return fs::exists(pidFile); }))
      << "the local shell did not start: " << ReadFile(t.path() / "desk.log");
  const pid_t shellPid = std::stoi(ReadFile(pidFile));
  EXPECT_TRUE(waitFor(std::chrono::seconds(20),
                      [&] {
                        auto store = storage::Store::Open(core::Context::Background(), (data / "velmora.db").string());
                        if (!store) return false;
                        auto snap = (*store)->LoadWorkspaceSnapshot(core::Context::Background());
                        (void)(*store)->Close();
                        return snap && snap->has_value() && (*snap)->Tabs && (*snap)->Tabs->size() == 1 &&
                               (*snap)->Tabs->at(0).IsLocal;
                      }))
      << "no local shell tab in the desktop: " << ReadFile(t.path() / "desk.log");
  EXPECT_TRUE(processRuns(shellPid)) << "the shell ended while the desktop runs";
  desk.Stop();
  EXPECT_TRUE(waitFor(std::chrono::seconds(20), [&] { return !processRuns(shellPid); }))
      << "the shell outlived the desktop";
}

}  // namespace
