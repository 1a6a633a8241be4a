// What the session stage of one tab shows and where the file sheet docks:
// plain decisions over the window width and the Controller's flags, kept
// apart from the drawing so that they can be checked without a window.
#pragma once

#include <string>
#include <string_view>

#include "internal/ui/workspace/session.h"

namespace workspace {

// Width left to the session stage by the side tray and the assistant panel.
float aiStageWidth(float windowWidth, bool showWing, bool focusMode, bool copilotOpen);
// The assistant panel squeezes the stage so much that the compact header and
// the condensed capsule are used.
bool aiCondensedStage(float windowWidth, bool showWing, bool focusMode, bool copilotOpen);
// Whether the file sheet may dock at the right of the terminal.
bool canDockFilesRight(float windowWidth, bool showWing, bool inMainWindow, bool copilotOpen);

enum class StageHeader { Focus, Compact, Full };
enum class StageBody { Connecting, Disconnected, Live };
enum class FileDock { None, Sheet, Right, Bottom };

struct StageInputs {
  float windowWidth = 0;
  bool popOut = false;  // drawn in the tab's own window
  bool focusMode = false;
  bool broadcastMode = false;
  bool showWing = true;
  bool copilotOpen = false;
  bool termFindOpen = false;
  int stageMode = 0;
  SessionState state = SessionState::Connecting;  // the tab's State
  bool hasPrimaryTerminal = false;
  bool clipboardRequest = false;
  bool sftpRightSide = false;
};

struct StagePlan {
  bool narrow = false, condensed = false, focusHeader = false;
  StageHeader header = StageHeader::Full;
  StageBody body = StageBody::Live;
  bool broadcastBanner = false;
  bool clipboardPrompt = false;
  bool findStrip = false;
  bool capsule = false;
  bool capsuleForTab = false;  // the capsule is drawn for (and sends to) the tab
  FileDock files = FileDock::None;
  bool editor = false;
};

StagePlan planSessionStage(const StageInputs& in);

// The size of a splitter's second part (the file sheet) inside `total`:
// `want` kept between `lo` and `hi`, and never leaving the first part less
// than `minFirst` (the sheet then gives way, down to nothing).
float clampDockSize(float want, float total, float minFirst, float lo, float hi);

// Limits of the file sheet docked at the right and at the bottom.
inline constexpr float kRightDockMin = 360, kRightDockMax = 640, kRightDockTerminalMin = 380;
inline constexpr float kBottomDockMin = 165, kBottomDockMax = 440, kBottomDockTerminalMin = 180;

// The find strip's counter and search decisions.
// True when the query has a non-blank character (a search runs).
bool findQueryActive(const std::string& query);

// Whether the monospace face (Latin and symbols only) has every character of
// `text`; names and messages with other scripts are drawn in the UI face.
bool monoCovers(std::string_view text);

}  // namespace workspace
