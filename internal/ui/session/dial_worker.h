// Remote session tabs: opening a tab for a saved host, the dial worker that
// resolves the route, dials the chain and opens the PTY, terminal and SFTP
// service, the installation on the UI thread, reconnecting in place, cancel,
// the connection watcher, and closing tabs and sending commands.
//
// Every function here except the workers runs on the UI thread.
#pragma once

#include <atomic>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/core/context.h"
#include "internal/sftp/service.h"
#include "internal/ssh/dial.h"
#include "internal/ssh/pty.h"
#include "internal/ui/session/capsule.h"
#include "internal/ui/workspace/controller.h"
#include "internal/ui/workspace/question_gate.h"
#include "internal/ui/session/routes.h"

namespace workspace {

// The cancellation hook of a dial: closes the chain when the dial context
// ends before the installation took the chain over.
struct dialHook {
  core::DoneRegistration reg;
  std::atomic<int> state{0};  // 0 pending, 1 removed, 2 fired
  // True when the hook had neither fired nor been removed.
  bool remove() {
    int expected = 0;
    return state.compare_exchange_strong(expected, 1);
  }
};

// The SSH side of a remote tab.
struct TabDial {
  // The current dial: its context (identity: the same state) while set.
  std::optional<core::Context> dialContext;
  std::shared_ptr<ssh::DialResult> DialRes;
  // A second connection over the same route that carries the files and
  // telemetry, when the server allows one session channel per connection
  // (tinysshd) and the terminal holds it; none otherwise.
  std::shared_ptr<ssh::DialResult> FilesRes;
  std::shared_ptr<sftp::Service> SFTPSvc;
  std::vector<sftp::FileEntry> RemoteFiles;
  std::vector<bool> RemoteMenus;
  std::string SFTPError;
  // Set when the server refused a terminal (an SFTP-only account): the tab
  // is connected for its files alone and the stage shows this text.
  std::string NoTerminal;
  // The close confirmation drawn by the tab's own window.
  std::optional<PendingCloseGuardDialog> closeGuard;
  // Closes the live chain when the tab's background stop signal ends (tab
  // closed, reconnect, Controller closed).
  core::DoneRegistration stopReg;
};

// What a tab says in place of its terminal when the server offers none.
inline constexpr const char* kNoTerminalText = "此服务器不提供终端，仅可使用文件";

// Program-wide connect state of a Controller.
struct ConnectState {
  std::shared_ptr<QuestionGate> Gate;
  CommandHistoryState History;
  // The unsaved editor file of a tab (empty: nothing unsaved); set by the
  // remote editor.
  std::function<std::string(const SessionTab&)> unsavedEditor;
  // The find strip's query (kept while the strip is closed).
  std::string TermFindQuery;
};

// The Controller's connect state, made on first use (UI thread).
ConnectState& connectState(Controller& c);
TabDial& tabDial(SessionTab& tab);

// The Controller's catalogue, read in place (UI thread).
catalogView catalogOf(const Controller& c);
// What a background dial of `target` needs of the catalogue (UI thread).
dialCatalog makeDialCatalog(const Controller& c, const core::Connection& target);

// Opens (or focuses) a tab for a saved connection; returns the tab, or none
// when nothing was opened (vault locked).
SessionTabPtr connectSSH(Controller& c, const core::Connection& conn, bool newWindow);
inline SessionTabPtr ConnectSSH(Controller& c, const core::Connection& conn) { return connectSSH(c, conn, false); }
void startSSHDial(Controller& c, const SessionTabPtr& tab, const std::string& stepText);
bool isCurrentSSHDial(Controller& c, const SessionTab& tab, const core::Context& ctx);
void setSSHDialError(Controller& c, const SessionTabPtr& tab, const core::Context& ctx, const std::string& errorText,
                     const std::string& toastText);
// The connecting scene's cancel button.
void CancelSSHDial(Controller& c, const SessionTabPtr& tab);
void ReconnectSessionInPlace(Controller& c, const SessionTabPtr& tab);
bool IsConnectionDialing(const Controller& c, const std::string& connID);
int sessionTabIndex(const Controller& c, const SessionTab* tab);

// Stores a typed password as the connection's saved password (background
// task, 8 s); toasts the outcome.
void rememberInteractivePassword(Controller& c, const std::string& connID, const std::string& password);
// The keyboard-interactive dialog's answer: with "保存至本地保险箱" ticked the
// typed password is kept first; the typed text is wiped afterwards.
void answerInteractivePrompt(Controller& c, bool ok);

// ---- transfers of a tab ----
// Transfers of the session that are running or queued in the transfer queue.
int runningTransfers(Controller& c, const std::string& sessionID);
// The name-conflict question of a transfer of `tab`: queued first in, first
// out and shown by the window the tab lives in; blocks the transfer's worker
// until answered, its context ends, or the tab closes (answered "cancel").
sftp::ConflictResolver transferConflictResolver(Controller& c, const SessionTabPtr& tab);

// ---- closing tabs and sending commands ----
std::optional<PendingCloseGuardDialog> sessionCloseGuard(Controller& c, const SessionTabPtr& tab);
// "当前存在 ... ，关闭后未完成内容将丢失。" for the given transfers and editor.
std::string closeGuardMessage(int runningTransfers, const std::string& unsavedEditor);
void RequestCloseTab(Controller& c, int n);
void CloseTabForce(Controller& c, int n);
void closeSessionResources(Controller& c, SessionTab& tab);
int broadcastCount(const Controller& c);
// Sends a command line: to the broadcast set in broadcast mode, else to
// `target` (a pop-out window's own tab) or, when none, the active tab.
void SendCommandToSession(Controller& c, const std::string& line, const SessionTabPtr& target = nullptr);
void rememberCommand(Controller& c, std::string_view cmd);

}  // namespace workspace
