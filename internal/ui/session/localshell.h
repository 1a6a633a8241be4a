// Local shell tabs, the options every terminal pane is created with, and the
// terminal hooks (zoom, clipboard reads, search, links, drops, paste).
#pragma once

#include <memory>
#include <string>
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
widgets::TerminalOptions buildTerminalOptions(Controller& c, const SessionTabPtr& tab,
                                              std::shared_ptr<ssh::PTYConn> conn, const std::string& startDir);
bool handleTerminalPaste(Controller& c, const SessionTabPtr& tab, const std::vector<widgets::ClipboardItem>& items);
bool handleTerminalOpenLink(Controller& c, const SessionTabPtr& tab, const std::string& link);

}  // namespace workspace
