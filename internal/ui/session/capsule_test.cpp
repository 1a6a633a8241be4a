/*
 * Drives the history and key functions on plain state, with no window or Controller. The cases
 * cover walking through entries, what gets stored, and when Enter sends.
 */
#include "internal/ui/session/capsule.h"

#include <gtest/gtest.h>

namespace workspace {
namespace {

// Three entries put the newest at index 2. The steps run past both ends: Up at "A" stays there and
// is still consumed, while Down after leaving the history is not.
TEST(CommandCapsule, HistoryWalk) {
  CommandHistoryState h;
  for (auto c : {"A", "B", "C"}) rememberCommand(h, c);
  std::string in = "typed";
  struct Step {
    CapsuleKey key;
    bool consumed;
    std::string input;
    int cursor;
  };
  const Step steps[] = {
      {CapsuleKey::Up, true, "C", 2},   {CapsuleKey::Up, true, "B", 1},    {CapsuleKey::Up, true, "A", 0},
      {CapsuleKey::Up, true, "A", 0},   {CapsuleKey::Down, true, "B", 1},  {CapsuleKey::Down, true, "C", 2},
      {CapsuleKey::Down, true, "", -1}, {CapsuleKey::Down, false, "", -1}, {CapsuleKey::Other, false, "", -1},
  };
  int i = 0;
  for (const auto& s : steps) {
    SCOPED_TRACE(i++);
    auto r = capsuleKey(h, in, s.key, false);
    EXPECT_EQ(r.consumed, s.consumed);
    EXPECT_EQ(in, s.input);
    EXPECT_EQ(h.cursor, s.cursor);
  }
  // With no history neither arrow is consumed, and the typed text survives.
  CommandHistoryState empty;
  std::string x = "keep";
  EXPECT_FALSE(capsuleKey(empty, x, CapsuleKey::Up, false).consumed);
  EXPECT_FALSE(capsuleKey(empty, x, CapsuleKey::Down, false).consumed);
  EXPECT_EQ(x, "keep");
}

TEST(CommandCapsule, RememberRules) {
  CommandHistoryState h;
  rememberCommand(h, "C");
  rememberCommand(h, "C");
  EXPECT_EQ(h.entries.size(), 1u);
  // Simulates browsing, to show that storing a command resets the cursor.
  h.cursor = 0;
  rememberCommand(h, "D");
  EXPECT_EQ(h.cursor, -1);
  // "C", "D" and 100 more make 102 entries, so the two oldest are dropped.
  for (int i = 0; i < 100; ++i) rememberCommand(h, "cmd" + std::to_string(i));
  ASSERT_EQ(h.entries.size(), 100u);
  EXPECT_EQ(h.entries.front(), "cmd0");  // "C" and "D" were pushed out
  EXPECT_EQ(h.entries.back(), "cmd99");
  // Not consecutive: a repeat further back is stored again.
  rememberCommand(h, "cmd0");
  EXPECT_EQ(h.entries.back(), "cmd0");
  EXPECT_EQ(h.entries.front(), "cmd1");
}

// Blank input swallows Enter without sending; a modifier leaves both key and text alone.
TEST(CommandCapsule, EnterKey) {
  CommandHistoryState h;
  std::string in = "   ";
  auto r = capsuleKey(h, in, CapsuleKey::Enter, false);
  EXPECT_TRUE(r.consumed);
  EXPECT_FALSE(r.send);
  EXPECT_EQ(in, "   ");
  in = "  ls -la ";
  r = capsuleKey(h, in, CapsuleKey::Enter, true);
  EXPECT_FALSE(r.consumed);
  EXPECT_EQ(in, "  ls -la ");
  r = capsuleKey(h, in, CapsuleKey::Enter, false);
  EXPECT_TRUE(r.consumed && r.send);
  EXPECT_EQ(r.sendText, "ls -la");
  EXPECT_EQ(in, "");
}

}  // namespace
}  // namespace workspace
