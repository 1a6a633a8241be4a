/*
 * Decides from plain values what the stage shows and how much room the side panels leave it.
 * planSessionStage is the main entry and leans on the width helpers for the condensed header and
 * the file dock, while the splitter clamp and the two text checks stand alone. No state is kept,
 * so equal input gives an equal answer.
 */
#include "internal/ui/stage/stage_layout.h"

#include <algorithm>
#include <cstdint>

#include "internal/ui/kit/primitives.h"
#include "internal/ui/workspace/session.h"

namespace workspace {

namespace {
constexpr float kTrayWidth = 220;
constexpr float kCopilotWidth = 352;
}  // namespace

float aiStageWidth(float windowWidth, bool showWing, bool focusMode, bool copilotOpen) {
  float w = windowWidth - 20;
  // Focus mode gives back the tray's width but not the assistant's. At 1360 with both panels open,
  // 1360 - 20 - 220 - 352 leaves 768.
  if (showWing && windowWidth >= kNarrowWidth && !focusMode) w -= kTrayWidth;
  if (copilotOpen && windowWidth >= kNarrowWidth) w -= kCopilotWidth;
  return w;
}

bool aiCondensedStage(float windowWidth, bool showWing, bool focusMode, bool copilotOpen) {
  if (!copilotOpen || windowWidth < kNarrowWidth) return false;
  return aiStageWidth(windowWidth, showWing, focusMode, copilotOpen) < 500;
}

bool canDockFilesRight(float windowWidth, bool showWing, bool inMainWindow, bool copilotOpen) {
  if (windowWidth < kNarrowWidth) return false;
  float room = windowWidth;
  if (showWing && inMainWindow) room -= kTrayWidth;
  if (inMainWindow && copilotOpen) room -= kCopilotWidth;
  return room >= 756;
}

StagePlan planSessionStage(const StageInputs& in) {
  StagePlan p;
  p.narrow = in.windowWidth < kNarrowWidth;
  p.condensed = !in.popOut && aiCondensedStage(in.windowWidth, in.showWing, in.focusMode, in.copilotOpen);
  p.focusHeader = in.focusMode && !in.popOut;
  // Focus mode wins over the narrow and condensed layouts.
  p.header = p.focusHeader ? StageHeader::Focus : (p.narrow || p.condensed) ? StageHeader::Compact : StageHeader::Full;
  p.broadcastBanner = in.broadcastMode && !in.popOut;
  p.clipboardPrompt = in.clipboardRequest;
  if (in.state == SessionState::Connecting) {
    p.body = StageBody::Connecting;
    // Returning here leaves the find strip, files, editor and capsule at their defaults, which are
    // off.
    return p;
  }
  if (in.state == SessionState::Disconnected) {
    p.body = StageBody::Disconnected;
    return p;
  }
  p.body = StageBody::Live;
  p.findStrip = in.termFindOpen && (in.stageMode == 0 || (in.stageMode == 1 && !p.narrow)) && in.hasPrimaryTerminal;
  if (in.stageMode == 1) {
    if (p.narrow) {
      p.files = FileDock::Sheet;
    } else {
      // In focus mode with the assistant closed the room is not checked.
      bool right = in.sftpRightSide && ((p.focusHeader && !in.copilotOpen) ||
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
  // The first part's minimum outranks lo: a wish of 248 in a total of 100 with minFirst 180 gives
  // -80, raised to 0.
  return std::max(0.0f, std::min(size, total - minFirst));
}

bool findQueryActive(const std::string& query) {
  return std::any_of(query.begin(), query.end(), [](char ch) {
    return ch != ' ' && ch != '\t' && ch != '\n' && ch != '\r' && ch != '\v' && ch != '\f';
  });
}

bool monoCovers(std::string_view text) {
  for (std::size_t i = 0; i < text.size();) {
    auto b = static_cast<unsigned char>(text[i]);
    std::uint32_t cp = 0;
    int n = 1;
    if (b < 0x80)
      cp = b;
    else if (b >= 0xF0) {
      cp = b & 0x07u;
      n = 4;
    } else if (b >= 0xE0) {
      cp = b & 0x0Fu;
      n = 3;
    } else if (b >= 0xC0) {
      cp = b & 0x1Fu;
      n = 2;
    } else
      return false;
    // A sequence cut off at the end fails here, before its missing bytes would be read.
    if (i + std::size_t(n) > text.size()) return false;
    // Each following byte adds six bits: E2 80 A6 gives 0x2, then 0x80, then 0x2026, the ellipsis.
    for (int k = 1; k < n; ++k) cp = cp << 6 | (static_cast<unsigned char>(text[i + std::size_t(k)]) & 0x3Fu);
    i += std::size_t(n);
    bool ok = (cp >= 0x20 && cp <= 0xFF) || (cp >= 0x2010 && cp <= 0x2027) || (cp >= 0x2190 && cp <= 0x21FF);
    if (!ok) return false;
  }
  return true;
}

}  // namespace workspace
