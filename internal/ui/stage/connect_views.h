// Views of the connect road on the stage: the connecting card with its cancel
// button and the disconnected card with its reconnect button, and the
// command capsule.
#pragma once

#include <imgui.h>

#include <string>

#include "internal/ui/theme/palette.h"
#include "internal/ui/workspace/controller.h"
#include "internal/ui/kit/frame.h"

namespace workspace {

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

}  // namespace workspace
