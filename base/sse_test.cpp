#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "base/http_client.h"
#include "base/sse.h"

namespace base::http {
namespace {

// Feeds the input split at every possible single point and in one piece; all must agree.
std::vector<std::string> Lines(const std::string& input, size_t max_line = 1024) {
  std::vector<std::string> whole;
  {
    LineReader r(max_line);
    EXPECT_TRUE(r.Feed(input, [&](std::string_view l) { whole.emplace_back(l); }));
    r.Finish([&](std::string_view l) { whole.emplace_back(l); });
  }
  for (size_t cut = 0; cut <= input.size(); ++cut) {
    std::vector<std::string> split;
    LineReader r(max_line);
    EXPECT_TRUE(r.Feed(input.substr(0, cut), [&](std::string_view l) { split.emplace_back(l); }));
    EXPECT_TRUE(r.Feed(input.substr(cut), [&](std::string_view l) { split.emplace_back(l); }));
    r.Finish([&](std::string_view l) { split.emplace_back(l); });
    EXPECT_EQ(split, whole) << "cut at " << cut;
  }
  return whole;
}

TEST(LineReaderTest, SplitsOnLfAndCrLfAcrossFeeds) {
  using V = std::vector<std::string>;
  EXPECT_EQ(Lines("a\nb\r\n\nc"), (V{"a", "b", "", "c"}));
  EXPECT_EQ(Lines("one\r\ntwo\r\n"), (V{"one", "two"}));
  EXPECT_EQ(Lines(""), V{});
  EXPECT_EQ(Lines("x\ry\n"), V{"x\ry"});  // a lone CR inside a line is data
  EXPECT_EQ(Lines("last\r"), V{"last"});
}

TEST(LineReaderTest, OverlongLineIsAnError) {
  std::vector<std::string> got;
  auto add = [&](std::string_view l) { got.emplace_back(l); };
  {
    LineReader r(4);
    EXPECT_TRUE(r.Feed("abcd\r\n", add));  // exactly the limit, CR not counted
    auto st = r.Feed("abcde\n", add);
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().Message(), "line longer than 4 bytes");
  }
  {
    LineReader r(4);  // a line that never ends fails as soon as it passes the limit
    EXPECT_TRUE(r.Feed("abc", add));
    EXPECT_FALSE(r.Feed("de", add));
  }
  EXPECT_EQ(got, std::vector<std::string>{"abcd"});
}

std::vector<SseEvent> Events(const std::string& input) {
  std::vector<SseEvent> out;
  SseParser p;
  EXPECT_TRUE(p.Feed(input, [&](const SseEvent& e) { out.push_back(e); }));
  p.Finish([&](const SseEvent& e) { out.push_back(e); });
  return out;
}

TEST(SseParserTest, Fields) {
  auto ev = Events(
      ": a comment\n"
      "event: message\n"
      "id:7\n"
      "data: {\"a\":1}\n"
      "data:  two spaces keep one\n"
      "retry: 100\n"
      "\n"
      "data\n"  // a field without a colon has an empty value
      "\r\n"
      "event: lonely\n"
      "\n"  // no data: no event
      "data: [DONE]\n"
      "\n");
  ASSERT_EQ(ev.size(), 3u);
  EXPECT_EQ(ev[0].event, "message");
  EXPECT_EQ(ev[0].id, "7");
  EXPECT_EQ(ev[0].data, "{\"a\":1}\n two spaces keep one");
  EXPECT_EQ(ev[1].event, "");
  EXPECT_EQ(ev[1].data, "");
  EXPECT_EQ(ev[2].data, "[DONE]");
}

TEST(SseParserTest, FinalEventWithoutBlankLineStillCounts) {
  auto ev = Events("data: a\r\n\r\ndata: b\r\ndata: c");
  ASSERT_EQ(ev.size(), 2u);
  EXPECT_EQ(ev[0].data, "a");
  EXPECT_EQ(ev[1].data, "b\nc");
}

TEST(SseParserTest, OverlongLineFails) {
  SseParser p(8);
  EXPECT_FALSE(p.Feed("data: 0123456789\n", [](const SseEvent&) {}));
}

TEST(SseParserTest, EventWhoseLinesTogetherPassTheLimitFails) {
  std::vector<std::string> got;
  auto add = [&](const SseEvent& e) { got.push_back(e.data); };
  SseParser p(16);
  // Exactly the limit: "01234567" "\n" "0123456" is 16 bytes.
  EXPECT_TRUE(p.Feed("data: 01234567\ndata: 0123456\n\n", add));
  // Short lines that never end their event: the error comes once the data passes the limit, and
  // stays; nothing after it is delivered, not even at the end of the stream.
  EXPECT_TRUE(p.Feed("data: 01234567\n", add));
  auto st = p.Feed("data: 01234567\n\ndata: next\n\n", add);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Message(), "event longer than 16 bytes");
  EXPECT_FALSE(p.Feed("\n", add));
  p.Finish(add);
  EXPECT_EQ(got, std::vector<std::string>{"01234567\n0123456"});
}

}  // namespace
}  // namespace base::http
