/*
 * Shows a message through the first outlet that works: the installed backend, then zenity, then
 * kdialog, and at last standard error. Each stage before the last returns a bool, and true ends
 * the search. The backend is shared state guarded by g_mu, while the dialogs themselves run
 * outside that lock.
 */
#include "internal/platform/msgbox.h"

#include <spawn.h>
#include <sys/wait.h>

#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <vector>

extern char** environ;

namespace platform {

namespace {

std::mutex g_mu;
MessageBoxBackend g_backend;

// Runs a dialog tool with an argument vector (no shell); true when it ran.
bool runTool(const std::vector<std::string>& argv) {
  std::vector<char*> args;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  pid_t pid = 0;
  if (posix_spawnp(&pid, args[0], nullptr, nullptr, args.data(), environ) != 0) return false;
  int status = 0;
  while (waitpid(pid, &status, 0) < 0) {
  }
  // Status 127 is how a child reports that its program could not be executed. Other exit codes
  // still count as shown, since a dialog tool may exit with 1 when the user just closes the
  // window.
  return WIFEXITED(status) && WEXITSTATUS(status) != 127;
}

bool fallbackDialog(MessageKind kind, const std::string& title, const std::string& message, const std::string& detail) {
  const char* display = std::getenv("DISPLAY");
  const char* wayland = std::getenv("WAYLAND_DISPLAY");
  // A variable that is set but empty counts as no display.
  if ((display == nullptr || !*display) && (wayland == nullptr || !*wayland)) return false;
  std::string text = detail.empty() ? message : message + "\n\n" + detail;
  const char* zkind = kind == MessageKind::Error ? "--error" : kind == MessageKind::Warning ? "--warning" : "--info";
  std::string t = title.empty() ? "Velmora" : title;
  if (runTool({"zenity", zkind, "--no-markup", "--title", t, "--text", text})) return true;
  const char* kkind = kind == MessageKind::Error ? "--error" : kind == MessageKind::Warning ? "--sorry" : "--msgbox";
  return runTool({"kdialog", "--title", t, kkind, text});
}

}  // namespace

void SetMessageBoxBackend(MessageBoxBackend backend) {
  std::lock_guard lock(g_mu);
  g_backend = std::move(backend);
}

void ShowMessageBox(MessageKind kind, const std::string& title, const std::string& message, const std::string& detail) {
  MessageBoxBackend backend;
  {
    std::lock_guard lock(g_mu);
    // The copy lets the backend run unlocked: a box can stay open for long, and a backend that
    // calls SetMessageBoxBackend would otherwise deadlock.
    backend = g_backend;
  }
  if (backend && backend(kind, title, message, detail)) return;
  if (fallbackDialog(kind, title, message, detail)) return;
  std::fprintf(stderr, "%s%s%s\n", message.c_str(), detail.empty() ? "" : ": ", detail.c_str());
}

}  // namespace platform
