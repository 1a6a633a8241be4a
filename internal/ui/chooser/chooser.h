// The file chooser the dialogs share through the chooseFiles hook: the
// desktop portal when one answers, else the workspace's own file dialog.
#pragma once

#include <functional>
#include <optional>

#include "internal/ui/chooser/filedialog.h"
#include "internal/ui/kit/frame.h"
#include "internal/ui/theme/palette.h"
#include "internal/ui/workspace/controller.h"

namespace workspace {

// How the portal is asked; tests put a fake in its place. An empty function
// means no portal: the own dialog opens at once.
using PortalFn = std::function<core::Result<std::optional<std::vector<std::string>>>(const core::Context&,
                                                                                     const FileChooserRequest&)>;

struct ChooserState {
  PortalFn portal;
  // The own dialog while it is open, and who gets its answer.
  std::optional<FileDialog> dialog;
  FileChooserDone done;
  bool asking = false;  // a portal call is running
  // The folder the last own dialog ended in: where the next one starts when
  // its request names no folder.
  std::string lastDir;
  // The path field: its text, and the folder it was last filled from.
  std::string typed, typedFor;
  // A save dialog asks before it replaces a file: the path it asks about.
  std::string replacing;
};

ChooserState& chooserState(Controller& c);

// Fills c.Hooks.chooseFiles. A request while another is open is answered
// as cancelled.
void InstallFileChooser(Controller& c, PortalFn portal);
// Answers the open dialog: the chosen paths, or cancelled.
void AcceptFileDialog(Controller& c);
void CancelFileDialog(Controller& c);
// Draws the own dialog while it is open.
void RenderFileChooser(Controller& c, Frame& f, const theme::Palette& p);

}  // namespace workspace
