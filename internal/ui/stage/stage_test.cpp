// The session stage's decisions (header, body, find strip, capsule, file
// dock), the find strip over a real terminal, and the connecting signal.
#include <filesystem>

#include <gtest/gtest.h>

#include "tests/support/tempdir.h"

#include "internal/ui/stage/connect_scene.h"
#include "internal/ui/session/dial_worker.h"
#include "internal/ui/stage/stage_layout.h"
#include "internal/ui/stage/stage_view.h"

namespace workspace {
namespace {

StageInputs live(float width, int mode) {
  StageInputs in;
  in.windowWidth = width;
  in.stageMode = mode;
  in.state = SessionState::Connected;
  in.hasPrimaryTerminal = true;
  in.termFindOpen = true;
  in.showWing = false;
  return in;
}

TEST(SessionStage, NarrowAndWideLayouts) {
  // 819: compact header; files alone without find strip or capsule.
  auto p = planSessionStage(live(819, 1));
  EXPECT_EQ(p.header, StageHeader::Compact);
  EXPECT_EQ(p.files, FileDock::Sheet);
  EXPECT_FALSE(p.findStrip);
  EXPECT_FALSE(p.capsule);
  p = planSessionStage(live(819, 0));
  EXPECT_TRUE(p.findStrip);
  EXPECT_TRUE(p.capsule);
  EXPECT_FALSE(planSessionStage(live(819, 2)).capsule);
  // 820: the full header returns; files dock beside the terminal.
  auto in = live(820, 1);
  in.sftpRightSide = true;
  p = planSessionStage(in);
  EXPECT_EQ(p.header, StageHeader::Full);
  EXPECT_EQ(p.files, FileDock::Right);
  EXPECT_TRUE(p.findStrip);
  EXPECT_TRUE(p.capsule);
  // The assistant squeezing the stage makes it condensed (compact header).
  in.copilotOpen = true;
  p = planSessionStage(in);
  EXPECT_TRUE(p.condensed);
  EXPECT_EQ(p.header, StageHeader::Compact);
  EXPECT_EQ(p.files, FileDock::Bottom);
  // No find strip without a primary terminal.
  in = live(1360, 0);
  in.hasPrimaryTerminal = false;
  EXPECT_FALSE(planSessionStage(in).findStrip);
}

TEST(SessionStage, FileDockRules) {
  struct Case {
    float width;
    bool wing, copilot, focus, rightSide;
    FileDock want;
  } cases[] = {
      {1360, true, false, false, true, FileDock::Right},  // 1360-220 = 1140 >= 756
      {1360, true, true, false, true, FileDock::Right},   // 1360-220-352 = 788
      {1300, true, true, false, true, FileDock::Bottom},  // 728: the assistant takes the room
      {976, true, false, false, true, FileDock::Right},   // exactly 756 left
      {975, true, false, false, true, FileDock::Bottom},
      {900, false, false, true, true, FileDock::Right},     // focus mode, assistant closed
      {830, true, false, true, true, FileDock::Right},      // focus mode: however little room
      {830, true, true, true, true, FileDock::Bottom},      // focus mode with the assistant open
      {1360, true, false, false, false, FileDock::Bottom},  // bottom preferred
  };
  for (const auto& k : cases) {
    auto in = live(k.width, 1);
    in.showWing = k.wing;
    in.copilotOpen = k.copilot;
    in.focusMode = k.focus;
    in.sftpRightSide = k.rightSide;
    EXPECT_EQ(planSessionStage(in).files, k.want)
        << k.width << " wing " << k.wing << " copilot " << k.copilot << " focus " << k.focus;
  }
  EXPECT_TRUE(canDockFilesRight(1360, true, true, true));  // 788
  EXPECT_FALSE(canDockFilesRight(1300, true, true, true));
  EXPECT_TRUE(canDockFilesRight(976, true, false, true));  // a pop-out window counts neither tray nor assistant
  EXPECT_FALSE(canDockFilesRight(819, false, true, false));
}

TEST(SessionStage, SplitterLimits) {
  // Right dock: 360..640, terminal keeps 380.
  EXPECT_EQ(clampDockSize(200, 1200, kRightDockTerminalMin, kRightDockMin, kRightDockMax), 360);
  EXPECT_EQ(clampDockSize(900, 1200, kRightDockTerminalMin, kRightDockMin, kRightDockMax), 640);
  EXPECT_EQ(clampDockSize(600, 900, kRightDockTerminalMin, kRightDockMin, kRightDockMax), 520);
  EXPECT_EQ(clampDockSize(476, 1200, kRightDockTerminalMin, kRightDockMin, kRightDockMax), 476);
  // Bottom dock: 165..440, terminal keeps 180.
  EXPECT_EQ(clampDockSize(100, 800, kBottomDockTerminalMin, kBottomDockMin, kBottomDockMax), 165);
  EXPECT_EQ(clampDockSize(500, 800, kBottomDockTerminalMin, kBottomDockMin, kBottomDockMax), 440);
  EXPECT_EQ(clampDockSize(400, 500, kBottomDockTerminalMin, kBottomDockMin, kBottomDockMax), 320);
  EXPECT_EQ(clampDockSize(248, 100, kBottomDockTerminalMin, kBottomDockMin, kBottomDockMax), 0);
}

TEST(SessionStage, StatesFocusAndPopOut) {
  auto in = live(1360, 0);
  in.state = SessionState::Connecting;
  auto p = planSessionStage(in);
  EXPECT_EQ(p.body, StageBody::Connecting);
  EXPECT_FALSE(p.capsule);
  EXPECT_FALSE(p.findStrip);
  in.state = SessionState::Disconnected;
  EXPECT_EQ(planSessionStage(in).body, StageBody::Disconnected);
  // Focus mode: slim header, no capsule.
  in = live(1360, 0);
  in.focusMode = true;
  p = planSessionStage(in);
  EXPECT_EQ(p.header, StageHeader::Focus);
  EXPECT_FALSE(p.capsule);
  // A pop-out window ignores focus mode and the assistant, shows no broadcast
  // banner, and its capsule sends to its own tab.
  in.broadcastMode = true;
  in.copilotOpen = true;
  in.clipboardRequest = true;
  in.popOut = true;
  p = planSessionStage(in);
  EXPECT_EQ(p.header, StageHeader::Full);
  EXPECT_FALSE(p.broadcastBanner);
  EXPECT_TRUE(p.clipboardPrompt);
  EXPECT_TRUE(p.capsule);
  EXPECT_TRUE(p.capsuleForTab);
  in.popOut = false;
  in.focusMode = false;
  p = planSessionStage(in);
  EXPECT_TRUE(p.broadcastBanner);
  EXPECT_FALSE(p.capsuleForTab);
}

TEST(SessionStage, StageWidthForTheAssistant) {
  EXPECT_EQ(aiStageWidth(1360, true, false, true), 1360 - 20 - 220 - 352);
  EXPECT_EQ(aiStageWidth(1360, true, true, false), 1340);  // focus mode hides the tray
  EXPECT_EQ(aiStageWidth(700, true, false, true), 680);    // narrow: neither panel counts
  EXPECT_FALSE(aiCondensedStage(1360, true, false, false));
  EXPECT_TRUE(aiCondensedStage(1000, true, false, true));   // 408
  EXPECT_FALSE(aiCondensedStage(1200, true, false, true));  // 608
}

TEST(SessionStage, MonoFaceCoverage) {
  EXPECT_TRUE(monoCovers("ops@10.0.0.5:/var/log…"));
  EXPECT_TRUE(monoCovers("café → ok"));
  EXPECT_FALSE(monoCovers("演示服务器"));
  EXPECT_FALSE(monoCovers("SSH 连接已断开"));
  EXPECT_FALSE(monoCovers("bad \xE6\xBC"));  // cut sequence
}

using Tmp = testsupport::TempDir;

TEST(SessionStage, FindStripSearchesTheTerminal) {
  Tmp dir;
  auto r = NewController(core::Context::Background(), (dir.path() / "data").string());
  ASSERT_TRUE(r);
  auto c = *r;
  auto term = widgets::Terminal::NewDetached({});
  term->Feed("alpha beta\r\nbeta gamma\r\nBETA\r\n");
  auto& q = connectState(*c).TermFindQuery;
  q = "beta";
  termFindQueryChanged(*c, term);
  EXPECT_GE(c->TermFindStatus.Total, 2);
  int total = c->TermFindStatus.Total;
  termFindNext(*c, term);
  EXPECT_EQ(c->TermFindStatus.Total, total);
  EXPECT_GE(c->TermFindStatus.Selected, 1);
  // Blanks end the search and hide the counter.
  q = "  \t";
  EXPECT_FALSE(findQueryActive(q));
  termFindQueryChanged(*c, term);
  EXPECT_EQ(c->TermFindStatus.Total, 0);
  EXPECT_EQ(term->SearchNext().Total, 0);
  // Closing ends the search but keeps the query for the next opening.
  q = "gamma";
  stageState(*c).TermFindOpen = true;
  termFindQueryChanged(*c, term);
  EXPECT_EQ(c->TermFindStatus.Total, 1);
  termFindClose(*c, term);
  EXPECT_FALSE(stageState(*c).TermFindOpen);
  EXPECT_EQ(c->TermFindStatus.Total, 0);
  EXPECT_EQ(connectState(*c).TermFindQuery, "gamma");
  // The header's toggle: opening keeps the query, closing ends the search.
  auto tab = std::make_shared<SessionTab>();
  tab->Term = term;
  toggleTermFind(*c, tab);
  EXPECT_TRUE(stageState(*c).TermFindOpen);
  termFindQueryChanged(*c, term);
  EXPECT_EQ(term->SearchNext().Total, 1);
  toggleTermFind(*c, tab);
  EXPECT_FALSE(stageState(*c).TermFindOpen);
  EXPECT_EQ(term->SearchNext().Total, 0);
  c->Close();
}

TEST(ConnectScene, SignalPhases) {
  PictureRect pic = fitConnectPicture(0, 0, 320, 140);
  ASSERT_GT(pic.w, 0);
  const theme::Color live{40, 200, 160, 255};
  EXPECT_TRUE(paintConnectSignal(pic, 0, live).empty());
  auto mid = paintConnectSignal(pic, 0.5f, live);
  ASSERT_EQ(mid.size(), 4u);                        // two dots, glow and core each
  EXPECT_NEAR(mid[1].d, 2.7f * pic.w / 320, 1e-3);  // trailing core first
  EXPECT_NEAR(mid[3].d, 3.5f * pic.w / 320, 1e-3);
  EXPECT_EQ(mid[3].color.A, 255);
  // 0.75: the leading dot is gone, the trailing one ends its way, the pulse is full.
  auto land = paintConnectSignal(pic, 0.75f, live);
  ASSERT_EQ(land.size(), 5u);
  EXPECT_NEAR(land[2].cx, pic.x + pic.w * 1736 / kConnectDesignW, 1e-3);
  EXPECT_EQ(land[4].color.A, colorAtOpacity(signalHeadColor(live), 0.88f).A);
  EXPECT_TRUE(paintConnectSignal(pic, 0.95f, live).empty());
  EXPECT_TRUE(paintConnectSignal(PictureRect{}, 0.5f, live).empty());
}

TEST(ConnectScene, PictureFitAndColours) {
  // A box narrower than the picture keeps its aspect and centres vertically.
  PictureRect p = fitConnectPicture(10, 20, 190, 140);
  EXPECT_FLOAT_EQ(p.w, 190);
  EXPECT_NEAR(p.h, 190 * 332.0f / 760, 1e-3);
  EXPECT_NEAR(p.y, 20 + (140 - p.h) / 2, 1e-3);
  EXPECT_EQ(fitConnectPicture(0, 0, 0, 140).w, 0);
  EXPECT_EQ(colorAtOpacity({1, 2, 3, 255}, 0.23f).A, 59);  // 58.65 rounds up
  EXPECT_EQ(colorAtOpacity({1, 2, 3, 255}, 0).A, 0);
  EXPECT_EQ(colorAtOpacity({1, 2, 3, 255}, 1.5f).A, 255);
  theme::Color h = signalHeadColor({0, 0, 0, 255});
  EXPECT_EQ(h.R, 120);  // 0xD7 * 0.56 = 120.4
  EXPECT_EQ(h.G, 143);
  EXPECT_EQ(h.A, 255);
}

}  // namespace
}  // namespace workspace
