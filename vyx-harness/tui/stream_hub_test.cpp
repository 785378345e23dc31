/*
 * Exercises the hub's rules for opening, ending, marking and sealing segments, its wake-ups, and
 * then how Chat treats blocks, the hub and queued requests. Durations come from a clock moved by
 * hand, so the expected seconds are exact. Tests that do not look at wake-ups pass a null queue,
 * which turns Ping into a no-op.
 */
#include "vyx-harness/tui/stream_hub.h"

#include <gtest/gtest.h>

#include <chrono>
#include <memory>

#include "vyx-harness/tui/chat.h"

namespace vyx::tui {
namespace {

using namespace std::chrono_literals;

// A clock that moves only when a test changes now. The function from fn() keeps a pointer to this
// object, so the clock must be declared before the hub that uses it and must not be moved.
struct FakeClock {
  std::chrono::steady_clock::time_point now = std::chrono::steady_clock::time_point{} + 1000s;
  StreamHub::Clock fn() {
    return [this] { return now; };
  }
};

TEST(StreamHubTest, AlternatingKindsOpenSegmentsAndCloseThePreviousOne) {
  FakeClock clk;
  auto wake = std::make_shared<base::Chan<char>>(1);
  StreamHub hub(wake, clk.fn());
  hub.Reasoning("a");
  clk.now += 1500ms;
  hub.Content("b");
  clk.now += 1s;
  hub.Reasoning("c");
  clk.now += 3s;
  auto views = hub.SegViews();
  ASSERT_EQ(views.size(), 3u);
  EXPECT_TRUE(views[0].think);
  EXPECT_FALSE(views[1].think);
  EXPECT_TRUE(views[2].think);
  EXPECT_EQ(views[0].text, "a");
  EXPECT_EQ(views[1].text, "b");
  EXPECT_EQ(views[2].text, "c");
  // The first two ended when the next kind started; the third runs on to now.
  EXPECT_FALSE(views[0].live);
  EXPECT_FALSE(views[1].live);
  EXPECT_TRUE(views[2].live);
  // The first segment lasted 1500 ms, which truncates to 1.
  EXPECT_EQ(views[0].secs, 1);
  EXPECT_EQ(views[1].secs, 1);
  EXPECT_EQ(views[2].secs, 3);
}

TEST(StreamHubTest, SameKindExtendsOneSegmentCountingCodePoints) {
  StreamHub hub(nullptr);
  hub.Content("你");
  hub.Content("好");
  hub.Content("ok🚀");
  auto views = hub.SegViews();
  ASSERT_EQ(views.size(), 1u);
  EXPECT_EQ(views[0].text, "你好ok🚀");
  // Two Chinese characters, two letters and one emoji are five code points, although the text
  // takes 12 bytes in UTF-8.
  EXPECT_EQ(views[0].chars, 5);
  EXPECT_TRUE(views[0].live);
}

TEST(StreamHubTest, ABreakStartsANewSegmentOfTheSameKind) {
  StreamHub hub(nullptr);
  hub.Break();  // nothing to end
  hub.Content("goal set");
  hub.Break();
  // The second break finds the segment already ended and changes nothing, so no empty block
  // appears between the two answers.
  hub.Break();
  hub.Content("ok");
  auto blocks = hub.Seal();
  ASSERT_EQ(blocks.size(), 2u);
  EXPECT_EQ(blocks[0].text, "goal set");
  EXPECT_EQ(blocks[1].text, "ok");
}

TEST(StreamHubTest, ASealUpToAMarkLeavesTheLaterTextLive) {
  StreamHub hub(nullptr);
  hub.Content("before");
  uint64_t first = hub.Mark();
  hub.Content("after");
  hub.Reasoning("hmm");
  EXPECT_TRUE(hub.Seal(0).empty());  // a mark before every segment takes nothing
  // The mark is 1, as one segment had been opened when it was taken, so exactly that one leaves.
  auto blocks = hub.Seal(first);
  ASSERT_EQ(blocks.size(), 1u);
  EXPECT_EQ(blocks[0].text, "before");
  auto views = hub.SegViews();
  ASSERT_EQ(views.size(), 2u);
  EXPECT_EQ(views[0].text, "after");
  EXPECT_TRUE(views[1].live);
  // Marks count on across seals and a new run.
  uint64_t second = hub.Mark();
  // One segment was sealed and two are held, so second is 3. Begin raises the taken count to 3,
  // and the next fragment makes third 4.
  hub.Begin();
  hub.Content("next run");
  uint64_t third = hub.Mark();
  EXPECT_EQ(third, second + 1);
  // The old mark equals the taken count, so it leaves the new run's text alone.
  EXPECT_TRUE(hub.Seal(second).empty());
  blocks = hub.Seal(third);
  ASSERT_EQ(blocks.size(), 1u);
  EXPECT_EQ(blocks[0].text, "next run");
}

TEST(StreamHubTest, SealDropsEmptySegments) {
  StreamHub hub(nullptr);
  hub.Reasoning("");
  hub.Content("");
  // Empty fragments do open segments; they are dropped only when blocks are made, and sealing
  // still removes them from the hub.
  EXPECT_EQ(hub.SegViews().size(), 2u);
  EXPECT_TRUE(hub.Seal().empty());
  EXPECT_TRUE(hub.SegViews().empty());
}

TEST(StreamHubTest, SealMakesBlocksInOrderWithWholeSeconds) {
  FakeClock clk;
  StreamHub hub(nullptr, clk.fn());
  hub.Reasoning("想一想");
  clk.now += 2900ms;
  auto blocks = hub.Seal();
  ASSERT_EQ(blocks.size(), 1u);
  EXPECT_EQ(blocks[0].kind, BlockKind::kThink);
  // 2900 ms shows as 2s, and the count is of characters, not bytes.
  EXPECT_EQ(blocks[0].text, "💭 思考 2s，3 字（Ctrl+O 展开）");
  EXPECT_EQ(blocks[0].think, "想一想");

  hub.Content("answer");
  clk.now += 1s;
  hub.Reasoning("r");
  hub.Content("more");
  blocks = hub.Seal();
  ASSERT_EQ(blocks.size(), 3u);
  EXPECT_EQ(blocks[0].kind, BlockKind::kText);
  EXPECT_EQ(blocks[0].text, "answer");
  // The clock did not move between "r" and "more", so the reasoning lasted 0 seconds.
  EXPECT_EQ(blocks[1].text, "💭 思考 0s，1 字（Ctrl+O 展开）");
  EXPECT_EQ(blocks[2].text, "more");
}

TEST(StreamHubTest, BeginEmptiesAndAFragmentAfterSealOpensANewSegment) {
  StreamHub hub(nullptr);
  EXPECT_TRUE(hub.SegViews().empty());
  hub.Content("x");
  (void)hub.Seal();
  hub.Reasoning("late");
  ASSERT_EQ(hub.SegViews().size(), 1u);
  // Sealing left no segment to extend, so the late fragment had to open its own.
  EXPECT_TRUE(hub.SegViews()[0].live);
  hub.Begin();
  EXPECT_TRUE(hub.SegViews().empty());
}

TEST(StreamHubTest, PingNeverBlocksAndCoalesces) {
  auto wake = std::make_shared<base::Chan<char>>(1);
  StreamHub hub(wake);
  hub.Ping();
  hub.Ping();  // already pending: returns at once, queues nothing more
  // Each append pings, yet the queue of capacity 1 still holds a single wake-up afterwards.
  for (int i = 0; i < 1000; ++i) hub.Content("x");
  EXPECT_EQ(wake->Size(), 1u);
  EXPECT_TRUE(wake->TryRecv().has_value());
  EXPECT_FALSE(wake->TryRecv().has_value());
  hub.Content("y");  // a wake-up after the loop took the last one is not lost
  EXPECT_EQ(wake->Size(), 1u);
  wake->Close();
  hub.Content("z");  // a closed wake-up never blocks a streaming turn either
  // The 1000 fragments plus "y" and "z" all extended one segment: closing the queue loses the
  // signal but not the text.
  EXPECT_EQ(hub.SegViews()[0].chars, 1002);
}

Block TextBlock(BlockKind kind, std::string text) {
  Block b;
  b.kind = kind;
  b.text = std::move(text);
  return b;
}

TEST(ChatTest, AddBlockClosesToolGroupOnlyForThinkingAndScrollsDown) {
  Chat chat;
  Block tool;
  tool.kind = BlockKind::kTool;
  chat.AddBlock(tool);
  // A nonzero offset, so that the return to 0 below proves the scroll.
  chat.scroll_up = 7;
  chat.AddBlock(TextBlock(BlockKind::kText, "reply"));
  EXPECT_FALSE(chat.blocks[0].tool_done);
  EXPECT_EQ(chat.scroll_up, 0);
  chat.AddBlock(tool);
  chat.AddBlock(TextBlock(BlockKind::kThink, "💭"));
  // Index 2 is the second tool block, the one directly before the thinking block.
  EXPECT_TRUE(chat.blocks[2].tool_done);
  chat.CloseToolGroup();  // last is not a tool group: nothing
  EXPECT_EQ(chat.blocks.size(), 4u);
}

TEST(ChatTest, HubWakesTheLoopAndEventsHoldRequestsByReference) {
  Chat chat;
  chat.hub.Content("x");
  // A default Chat has its hub already wired to its own wake-up queue.
  EXPECT_TRUE(chat.wake->TryRecv().has_value());
  auto req = std::make_shared<ToolApproveRequest>();
  req->name = "bash";
  ASSERT_TRUE(chat.events->TrySend(req));
  auto msg = chat.events->TryRecv();
  ASSERT_TRUE(msg.has_value());
  auto* got = std::get_if<std::shared_ptr<ToolApproveRequest>>(&*msg);
  ASSERT_NE(got, nullptr);
  // The queue carried a shared pointer, so an answer sent through the received copy arrives at the
  // original request.
  ASSERT_TRUE((*got)->resp.TrySend({true, ""}));
  EXPECT_TRUE(req->resp.TryRecv()->approved);
  chat.events->Close();
  // A closed queue refuses the message at once instead of blocking the sender.
  EXPECT_FALSE(chat.events->TrySend(NoticeMsg{"late"}));
}

}  // namespace
}  // namespace vyx::tui
