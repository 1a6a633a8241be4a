// Installing the sync side into a Controller, and the desktop's browser
// opener.
#include <spawn.h>
#include <sys/wait.h>

#include "internal/ui/sync/settings_sync.h"
#include "internal/ui/sync/sync.h"
#include "internal/ui/workspace/deskstate.h"

extern char** environ;

namespace workspace {

namespace {

// Hands the URL to the desktop's opener (xdg-open) as one argument; no shell
// sees it.
core::Status openInBrowser(const std::string& url) {
  // The prefix test is case-sensitive and comes before any process starts, so other schemes, or
  // text that xdg-open would read as an option, are refused.
  if (!(url.starts_with("https://") || url.starts_with("http://"))) return core::Fail("sync: 打开浏览器失败");
  std::string prog = "xdg-open";
  char* argv[] = {prog.data(), const_cast<char*>(url.c_str()), nullptr};
  pid_t pid = 0;
  if (posix_spawnp(&pid, prog.c_str(), nullptr, nullptr, argv, environ) != 0) return core::Fail("sync: 打开浏览器失败");
  int status = 0;
  // Blocks until xdg-open exits, which also reaps the child. Death by a signal or a nonzero exit
  // code counts as failure.
  if (waitpid(pid, &status, 0) < 0 || !WIFEXITED(status) || WEXITSTATUS(status) != 0)
    return core::Fail("sync: 打开浏览器失败");
  return core::Ok();
}

}  // namespace

// Dereferences without a check: InstallSync must have run first.
SyncSide& syncSide(Controller& c) { return *c.Sync; }

void InstallSync(Controller& c) {
  // A second call keeps the existing side and its state.
  if (c.Sync) return;
  c.Sync = std::make_shared<SyncSide>();
  c.Sync->openBrowser = openInBrowser;
  // The side must exist by now, because the sync functions reach their state through syncSide.
  LoadSyncSetup(c, core::Context::Background());
  std::weak_ptr<Controller> weak = c.weak_from_this();
  c.Hooks.openSyncConflicts = [weak] {
    if (auto self = weak.lock()) OpenSyncConflictsModal(*self);
  };
  c.Hooks.vaultLocked = [weak] {
    if (auto self = weak.lock()) syncVaultLocked(*self);
  };
  c.Hooks.vaultUnlocked = [weak] {
    if (auto self = weak.lock()) RefreshSyncStateAsync(*self);
  };
  c.Hooks.windowReady = [weak] {
    if (auto self = weak.lock()) RefreshSyncStateAsync(*self);
  };
  c.Hooks.deepLink = [weak](const std::string& url) {
    if (auto self = weak.lock()) HandleDeepLinkURL(*self, url);
  };
  // The views come last, as they store their clipboard functions in the side created above.
  InstallSyncViews(c);
}

}  // namespace workspace
