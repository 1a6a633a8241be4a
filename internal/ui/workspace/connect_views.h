// Views of the connect road: the host-key and keyboard-interactive dialogs,
// the connecting card with its cancel button and the disconnected card with
// its reconnect button. Drawn by the main window (tab == none) or by a tab's
// own window for that tab's questions.
#pragma once

#include <imgui.h>

#include <string>

#include "internal/ui/theme/palette.h"
#include "internal/ui/workspace/controller.h"
#include "internal/ui/workspace/frame.h"

namespace workspace {

// The host-key and keyboard-interactive dialogs that belong to this window.
void renderConnectDialogs(Controller& c, Frame& f, const theme::Palette& p, const SessionTabPtr& windowTab);
// The connecting card in [a, b]: progress, step text and "取消连接".
void renderConnectingCard(Controller& c, Frame& f, const SessionTabPtr& tab, const theme::Palette& p, ImVec2 a,
                          ImVec2 b);
// The connecting card's illustration, `width` wide and 140 high at `a`.
void renderConnectingScene(Frame& f, const std::string& tabID, const theme::Palette& p, ImVec2 a, float width);
// The disconnected card in [a, b]: the error and "重新连接".
void renderDisconnectedCard(Controller& c, Frame& f, const SessionTabPtr& tab, const theme::Palette& p, ImVec2 a,
                            ImVec2 b);
// The command capsule in [a, b] (capsule_view.cpp); `tab` only in a pop-out
// window, whose capsule sends to that tab.
void renderCommandCapsule(Controller& c, Frame& f, const SessionTabPtr& tab, const theme::Palette& p, ImVec2 a,
                          ImVec2 b);
// The route line of a host row at `pos`: "本机", the jump count and the
// port, with the masked jump hosts in its tooltip. Returns its width.
float renderHostRoute(Controller& c, Frame& f, const theme::Palette& p, const core::Connection& conn, bool live,
                      ImVec2 pos);
// Overwrites ImGui's own copy of the text being edited (and its undo
// memory) so that a typed secret does not outlive its dialog.
void wipeImGuiInputState();

}  // namespace workspace
