// The questions of the connect road drawn as dialogs: the host-key and
// keyboard-interactive dialogs, drawn by the main window (tab == none) or by
// a tab's own window for that tab's questions; and the route line of a host row.
#pragma once

#include <imgui.h>

#include "internal/core/records.h"
#include "internal/ui/kit/frame.h"
#include "internal/ui/theme/palette.h"
#include "internal/ui/workspace/controller.h"

namespace workspace {

// The host-key and keyboard-interactive dialogs when their question belongs to this window.
void renderPendingHostKeyModal(Controller& c, Frame& f, const theme::Palette& p, const SessionTabPtr& windowTab);
void renderPendingAuthModal(Controller& c, Frame& f, const theme::Palette& p, const SessionTabPtr& windowTab);
// Both of them.
void renderConnectDialogs(Controller& c, Frame& f, const theme::Palette& p, const SessionTabPtr& windowTab);
// The route line of a host row at `pos`: "本机", the jump count and the
// port, with the masked jump hosts in its tooltip. Returns its width.
float renderHostRoute(Controller& c, Frame& f, const theme::Palette& p, const core::Connection& conn, bool live,
                      ImVec2 pos);

}  // namespace workspace
