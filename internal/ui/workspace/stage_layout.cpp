/*
 * Turns window widths and session flags into layout decisions, without drawing or keeping state.
 * planSessionStage makes the whole plan; it asks aiCondensedStage whether the header must shrink
 * and canDockFilesRight whether the file panel fits beside the terminal. Both subtract the side
 * panels from the window width and compare the rest with a fixed minimum.
 */
#include "internal/ui/workspace/stage_layout.h"

#include <algorithm>

#include "internal/ui/workspace/session.h"

namespace workspace {

namespace {
constexpr float kNarrowWidth = 820;
constexpr float kTrayWidth = 220;
constexpr float kCopilotWidth = 352;
}  // namespace

float aiStageWidth(float windowWidth, bool showWing, bool focusMode, bool copilotOpen) {
  float w = windowWidth - 20;
  if (showWing && windowWidth >= kNarrowWidth && !focusMode) w -= kTrayWidth;
  if (copilotOpen && windowWidth >= kNarrowWidth) w -= kCopilotWidth;
  return w;
}

bool aiCondensedStage(float windowWidth, bool showWing, bool focusMode, bool copilotOpen) {
  if (!copilotOpen || windowWidth < kNarrowWidth) return false;
  // With tray and copilot open, a width of 1000 leaves 1000 - 20 - 220 - 352 = 408 and condenses;
  // with the tray hidden it leaves 628 and does not.
  return aiStageWidth(windowWidth, showWing, focusMode, copilotOpen) < 500;
}

bool canDockFilesRight(float windowWidth, bool showWing, bool inMainWindow, bool copilotOpen) {
  if (windowWidth < kNarrowWidth) return false;
  float room = windowWidth;
  if (showWing && inMainWindow) room -= kTrayWidth;
  if (inMainWindow && copilotOpen) room -= kCopilotWidth;
  // With both panels open in the main window, 1328 is the smallest width that passes.
  return room >= 756;
}

StagePlan planSessionStage(const StageInputs& in) {
  StagePlan p;
  p.narrow = in.windowWidth < kNarrowWidth;
  p.condensed = !in.popOut && aiCondensedStage(in.windowWidth, in.showWing, in.focusMode, in.copilotOpen);
  p.focusHeader = in.focusMode && !in.popOut;
  p.header = p.focusHeader ? StageHeader::Focus : (p.narrow || p.condensed) ? StageHeader::Compact : StageHeader::Full;
  p.broadcastBanner = in.broadcastMode && !in.popOut;
  p.clipboardPrompt = in.clipboardRequest;
  if (in.state == kStateConnecting) {
    p.body = StageBody::Connecting;
    // Returning here leaves the find strip, files, editor and capsule at the defaults of
    // StagePlan.
    return p;
  }
  if (in.state == kStateDisconnected) {
    p.body = StageBody::Disconnected;
    return p;
  }
  p.body = StageBody::Live;
  p.findStrip = in.termFindOpen && (in.stageMode == 0 || (in.stageMode == 1 && !p.narrow)) && in.hasPrimaryTerminal;
  if (in.stageMode == 1) {
    if (p.narrow) {
      p.files = FileDock::Sheet;
    } else {
      // Under the focus header with the copilot closed the width test is skipped; narrow windows
      // have already taken the sheet.
      bool right = in.sftpRightSide &&
                   ((p.focusHeader && !in.copilotOpen) ||
                    canDockFilesRight(in.windowWidth, in.showWing, !in.popOut, in.copilotOpen));
      p.files = right ? FileDock::Right : FileDock::Bottom;
    }
  }
  p.editor = in.stageMode == 2;
  p.capsule = !p.focusHeader && (!p.narrow || in.stageMode == 0);
  p.capsuleForTab = in.popOut;
  return p;
}

float clampDockSize(float want, float total, float minFirst, float lo, float hi) {
  float size = std::clamp(want, lo, hi);
  // Room for the first part wins over lo: want 150, lo 120, total 300 and minFirst 200 give 100.
  // If total is below minFirst the result is 0.
  return std::max(0.0f, std::min(size, total - minFirst));
}

bool findQueryActive(const std::string& query) {
  return std::any_of(query.begin(), query.end(),
                     [](char ch) { return ch != ' ' && ch != '\t' && ch != '\n' && ch != '\r' && ch != '\v' && ch != '\f'; });
}

}  // namespace workspace
