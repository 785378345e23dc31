/*
 * Feeds the filter text cut at chosen points and compares what reaches the sink, then runs the
 * sanitizer on real files in a temporary folder. Expected texts are compared byte for byte, so
 * newlines and carriage returns count. The size limit is tested on both sides of its edge.
 */
#include "tavlo/pkg/vyxhserver/token_filter.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include "base/fs.h"
#include "testing/files.h"

namespace tavlo::vyxhserver {
namespace {

TEST(TokenLineFilterTest, Table) {
  // Each entry of writes is one Write call, so the points where a line is cut are part of the
  // case. With flush false, a partial last line stays inside the filter.
  struct Case {
    const char* name;
    std::vector<std::string> writes;
    bool flush;
    std::string want;
  };
  const Case cases[] = {
      {"three-blank token line among others", {"🚀 started\n   令牌: abc123\n   数据: /d\n"}, true,
       "🚀 started\n   数据: /d\n"},
      {"token line split over writes", {"a\n  令", "牌:", " t0k\nb\n"}, true, "a\nb\n"},
      {"no blank, tab, and a bare label kept", {"令牌:x\n\t令牌:\ty\n令牌:\nmy 令牌: z\n"}, true,
       "令牌:\nmy 令牌: z\n"},
      {"partial last line kept at Flush", {"one\ntwo"}, true, "one\ntwo"},
      {"partial last line held without Flush", {"one\ntwo"}, false, "one\n"},
      {"partial token line dropped at Flush", {"one\n 令牌: secret"}, true, "one\n"},
      {"empty lines and CRLF kept", {"\n\r\nx\r\n"}, true, "\n\r\nx\r\n"},
  };
  for (const auto& c : cases) {
    std::string out;
    TokenLineFilter f([&](std::string_view b) { out.append(b); });
    for (const auto& w : c.writes) f.Write(w);
    if (c.flush) f.Flush();
    EXPECT_EQ(out, c.want) << c.name;
  }
  // 65,537 bytes without a newline are written as they are; 65,536 wait for the line's end.
  std::string out;
  TokenLineFilter f([&](std::string_view b) { out.append(b); });
  f.Write(std::string(65537, 'x'));
  EXPECT_EQ(out, std::string(65537, 'x'));
  // The same filter is used again, so the next checks also show that the long text left nothing
  // pending.
  out.clear();
  std::string line(65536, 'y');
  f.Write(line);
  EXPECT_EQ(out, "");
  // The newline completes the held line, which then goes out through the line loop as 65,537
  // bytes, newline included.
  f.Write("\n");
  line.push_back('\n');
  EXPECT_EQ(out, line);
}

TEST(SanitizeServerLogTest, OldTokenLinesGo) {
  testutil::TempDir tmp("sanitize");
  const std::string& dir = tmp.path();
  const std::string log = dir + "/server.log";
  struct Case {
    const char* name;
    std::string before, after;
  };
  const Case cases[] = {
      {"none: untouched", "x\n令牌:\n", "x\n令牌:\n"},
      {"token line of an earlier start", "🚀 a\n   令牌: /d/token\n   数据: /d\nGET /\n", "🚀 a\n   数据: /d\nGET /\n"},
      {"last line without newline", "x\n令牌: t", "x"},
  };
  for (const auto& c : cases) {
    ASSERT_TRUE(base::WriteFileAtomic(log, c.before, 0644));
    ASSERT_TRUE(SanitizeServerLog(log)) << c.name;
    EXPECT_EQ(*base::ReadFile(log), c.after) << c.name;
  }
  // The mode check relies on the last case having a token line: the file was written as 0644 and
  // then replaced. A last case without one would leave 0644 here.
  struct stat st;
  ASSERT_EQ(::stat(log.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);  // replaced by the desktop's atomic write
  // A missing log counts as success and is not created.
  EXPECT_TRUE(SanitizeServerLog(dir + "/missing.log"));
  EXPECT_FALSE(base::FileExists(dir + "/missing.log"));
}

}  // namespace
}  // namespace tavlo::vyxhserver
