/*
 * Exercises the two channels on their own, then identifiers and secret buffers. The queue checks
 * run on one thread with a value or a close already in place, so no call blocks; only the context
 * check needs a second thread.
 */
#include "internal/core/queue.h"

#include <gtest/gtest.h>

#include <thread>

#include "internal/core/id.h"
#include "internal/core/secret.h"

namespace core {
namespace {

using namespace std::chrono_literals;

TEST(OneSlotQueue, NewestWinsAndCloseDrains) {
  OneSlotQueue<int> q;
  q.Put(1);
  q.Put(2);
  EXPECT_EQ(q.TryTake(), 2);
  EXPECT_EQ(q.TryTake(), std::nullopt);
  q.Put(3);
  q.Close();
  EXPECT_FALSE(q.Put(4));
  // Close keeps the pending 3 for one more Take; the refused 4 never reaches the slot.
  EXPECT_EQ(q.Take(), 3);
  EXPECT_EQ(q.Take(), std::nullopt);
}

TEST(ReplyChan, FirstSendWinsAndReceiveEndsWithContext) {
  ReplyChan<int> ch;
  EXPECT_TRUE(ch.Send(1));
  EXPECT_FALSE(ch.Send(2));
  EXPECT_EQ(ch.Receive(Context::Background()), 1);

  // Nothing is sent here, so only the cancel from the thread can end Receive.
  ReplyChan<int> never;
  auto [ctx, cancel] = WithCancel(Context::Background());
  std::thread t([c = cancel] {
    std::this_thread::sleep_for(20ms);
    c();
  });
  EXPECT_EQ(never.Receive(ctx), std::nullopt);
  t.join();
}

TEST(NewID, FormatIsPrefixUnderscoreSixteenHex) {
  for (int i = 0; i < 50; ++i) {
    std::string id = NewID("fld");
    // "fld" is 3 characters, plus "_" and 16 digits: 20.
    ASSERT_EQ(id.size(), 20u);
    EXPECT_EQ(id.substr(0, 4), "fld_");
    for (char c : id.substr(4)) EXPECT_TRUE((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f')) << id;
  }
  EXPECT_EQ(NewID("conn").size(), 21u);
  EXPECT_NE(NewID("x"), NewID("x"));
}

TEST(SecretBytes, GrowsAndMovesWithoutLosingBytes) {
  SecretBytes s(std::string_view("abc"));
  s.append(std::string_view("defghijklmnopqrstuvwxyz"));
  EXPECT_EQ(s.view(), "abcdefghijklmnopqrstuvwxyz");
  SecretBytes t = std::move(s);
  EXPECT_TRUE(s.empty());
  EXPECT_EQ(t.Clone(), t);
  t.Reset();
  EXPECT_TRUE(t.empty());
}

}  // namespace
}  // namespace core
