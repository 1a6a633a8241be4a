// Local shell tabs, the options every terminal pane is created with, and the
// terminal hooks (zoom, clipboard reads, search, links, drops, paste).
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "internal/ui/widgets/terminal/terminal.h"
#include "internal/ui/workspace/controller.h"

namespace ssh {
class PTYConn;
}

namespace workspace {

// Opens a local shell tab in `dir` (the preference's directory when empty);
// returns the tab, or none when the shell could not be started.
SessionTabPtr OpenLocalShellTab(Controller& c, const std::string& dir);
// The same off the UI thread, with a loading toast while the shell starts;
// `done` runs with the tab (none on failure or when the Controller closed),
// on the UI thread once the tab is shown.
void OpenLocalShellTabAsync(Controller& c, const std::string& dir, std::function<void(SessionTabPtr)> done = nullptr);
// A local shell started ahead of its tab: the shell runs and its output is
// read from the start, the tab joins the session list later
// (InstallStartedLocalShell on the UI thread) or is dropped
// (DropStartedLocalShell). Called where nothing else uses the Controller
// yet (while it is built); none when the shell could not be started.
SessionTabPtr StartLocalShellAhead(Controller& c);
// Shows a tab StartLocalShellAhead made (drops it if the Controller closed).
void InstallStartedLocalShell(Controller& c, const SessionTabPtr& tab);
void DropStartedLocalShell(const SessionTabPtr& tab);
widgets::TerminalOptions buildTerminalOptions(Controller& c, const SessionTabPtr& tab,
                                              std::shared_ptr<ssh::PTYConn> conn, const std::string& startDir);
bool handleTerminalPaste(Controller& c, const SessionTabPtr& tab, const std::vector<widgets::ClipboardItem>& items);
// The terminal's clipboard read for a paste: read in the task group (the
// owner, another program, may be slow or send a large text in pieces), then
// `done` on the UI thread with the text (and, for a remote tab, file lists
// and pictures). A text over the bound or an owner that does not answer ends
// in an error toast and nothing is pasted.
void readClipboardForPaste(Controller& c, const SessionTabPtr& tab,
                           std::function<void(std::vector<widgets::ClipboardItem>)> done);
// The toast shown when the clipboard's text is over the bound.
std::string clipboardTooLargeText();
bool handleTerminalOpenLink(Controller& c, const SessionTabPtr& tab, const std::string& link);
bool handleTerminalDrop(Controller& c, const SessionTabPtr& tab, const std::vector<std::string>& paths);
// Uploads local files and folders into the remote tab's directory ("/tmp"
// when it has none); with `pastePaths` each uploaded path is pasted, quoted.
void uploadDroppedOrPastedPaths(Controller& c, const SessionTabPtr& tab, const std::shared_ptr<widgets::Terminal>& term,
                                const std::vector<std::string>& paths, bool pastePaths);

// A file reference of terminal output: "path", "path:line", "path:line:col".
struct FileRef {
  std::string Path;
  int Line = 1, Col = 1;
};
FileRef splitFileLineCol(std::string_view text);

}  // namespace workspace
