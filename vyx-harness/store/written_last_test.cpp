// Which session was written last, against real files: what the data says decides, the folder's
// record is a hint checked against it.
#include "vyx-harness/store/written_last.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <ctime>
#include <functional>
#include <string>
#include <vector>

#include "base/fs.h"
#include "base/text.h"
#include "base/unique_fd.h"
#include "testing/files.h"
#include "vyx-harness/store/session_file.h"
#include "vyx-harness/store/store.h"

namespace vyx::store {
namespace {

llm::Message Said(std::string role, std::string content) {
  llm::Message m;
  m.role = std::move(role);
  m.content = std::move(content);
  return m;
}

// A clock that names files as if the local time were `hours` off (a time zone changed, or the
// clock jumped): names then say nothing of which file was written last.
Store::Clock HoursOff(int hours) {
  return [hours] { return std::chrono::system_clock::now() + std::chrono::hours(hours); };
}

class WrittenLastTest : public ::testing::Test {
 protected:
  // The content of the first message of the session written last, or the load's error.
  std::string Latest() {
    auto latest = Store(root_).LatestSessionFull();
    if (!latest) return "error: " + latest.error().Message();
    return latest->messages.empty() ? "" : latest->messages[0].content;
  }
  // Sets a file's time of writing `seconds` from now, so that the order of writing is clear on a
  // file system whose clock is coarse.
  void Written(const std::string& path, int seconds) {
    struct timespec at[2] = {{time(nullptr) + seconds, 0}, {time(nullptr) + seconds, 0}};
    ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), at, AT_SYMLINK_NOFOLLOW), 0) << path;
  }
  std::string Record() { return dir_ + "/" + kLastWritten; }

  testutil::TempDir tmp_{"written-last"};
  std::string root_ = tmp_.path();
  std::string dir_ = root_ + "/.vyx/sessions";
};

TEST(SequenceInHeadTest, OnlyAWholeSequenceWhereEncodeSessionPutsIt) {
  const std::vector<llm::Message> h = {Said("user", "u")};
  const std::string file = EncodeSession(h, "key", 12345);
  EXPECT_EQ(SequenceInHead(file.substr(0, kSequenceHeadBytes)), 12345u);
  EXPECT_EQ(DecodeSession(file, "f")->sequence, 12345u);
  EXPECT_EQ(SequenceInHead(EncodeSession(h, "key")), 0u);
  EXPECT_EQ(SequenceInHead(EncodeSession(h, "key", 18446744073709551615u).substr(0, kSequenceHeadBytes)),
            18446744073709551615u);
  // Cut within its digits: no sequence rather than a smaller one.
  EXPECT_EQ(SequenceInHead(file.substr(0, file.find("12345") + 3)), 0u);
  EXPECT_EQ(SequenceInHead("{\"version\": 1, \"sequence\": 7, \"messages\": []}"), 0u);
  // A file of the builds before sequences reads as before.
  EXPECT_EQ(DecodeSession(EncodeSession(h, "key"), "f")->sequence, 0u);
}

// A record that cannot be used (a kill left it half made, a command or an older tool put something
// in its place) must neither stall the load nor make it take another history, nor end it with an
// error while the files can tell.
TEST_F(WrittenLastTest, WhatStandsInPlaceOfTheRecordLeavesTheChoiceToTheFiles) {
  Store first(root_, HoursOff(5));
  ASSERT_TRUE(first.SaveSession({Said("user", "first")}));
  const std::string first_name = base::BaseName(first.Current());
  first.ResetCurrent();
  Store second(root_, HoursOff(0));
  ASSERT_TRUE(second.SaveSession({Said("user", "second")}));
  second.ResetCurrent();
  ASSERT_EQ(Latest(), "second");
  const std::string other = root_ + "/other-record";
  testutil::WriteFile(other, first_name + "\n1\n1\n");
  struct Case {
    const char* what;
    std::function<void()> put;
  };
  const std::vector<Case> cases = {
      {"none", [] {}},
      {"a folder", [&] { ASSERT_EQ(::mkdir(Record().c_str(), 0700), 0); }},
      {"a pipe", [&] { ASSERT_EQ(::mkfifo(Record().c_str(), 0600), 0); }},
      {"a link to a record of the first", [&] { ASSERT_EQ(::symlink(other.c_str(), Record().c_str()), 0); }},
      {"too long", [&] { testutil::WriteFile(Record(), first_name + "\n1\n" + std::string(5000, '1') + "\n"); }},
      {"broken", [&] { testutil::WriteFile(Record(), first_name.substr(0, 9)); }},
      {"naming the first with another sequence", [&] { testutil::WriteFile(Record(), first_name + "\n7\n7\n"); }},
      {"naming a file that is gone", [&] { testutil::WriteFile(Record(), "session-20000101-000000.json\n9\n9\n"); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ASSERT_TRUE(base::RemoveAll(Record()));
    c.put();
    EXPECT_EQ(Latest(), "second");
  }
}

// A kill during a new session's first save: whatever it cut off, the next load takes the newer
// session where there is one. The record is written before the file appears; a kill between the
// two (in either order) leaves a state a load reads right.
TEST_F(WrittenLastTest, AKillAroundTheRecordsWriteLosesNoNewerSession) {
  Store older(root_, HoursOff(5));
  ASSERT_TRUE(older.SaveSession({Said("user", "older")}));
  const std::string older_record = base::ReadFile(Record()).value_or("");
  ASSERT_FALSE(older_record.empty());
  older.ResetCurrent();
  // The record written, the file not yet.
  testutil::WriteFile(Record(), "session-20000101-000000.json\n2\n2\n");
  EXPECT_EQ(Latest(), "older");
  ASSERT_TRUE(base::WriteFileAtomic(Record(), older_record, 0600));
  // The file written, the record not yet (as saves wrote them before); named older than the first.
  Store newer(root_, HoursOff(0));
  ASSERT_TRUE(newer.SaveSession({Said("user", "newer")}));
  newer.ResetCurrent();
  ASSERT_TRUE(base::WriteFileAtomic(Record(), older_record, 0600));
  EXPECT_EQ(Latest(), "newer");
  // And the record's half-made temporary beside it.
  testutil::WriteFile(dir_ + "/.last-written.new-0123456789abcdef", "sess");
  EXPECT_EQ(Latest(), "newer");
}

// An older build (no sequence, no record, no lock) went on in the folder after this one: its turn is
// in the next load, whether it went on in the file this build wrote or in one of its own.
TEST_F(WrittenLastTest, WhatAnOlderBuildWroteAfterwardsIsTheLatest) {
  Store store(root_, HoursOff(0));
  ASSERT_TRUE(store.SaveSession({Said("user", "q"), Said("assistant", "new build's answer")}));
  const std::string ours = store.Current();
  store.ResetCurrent();
  Written(ours, -20);
  // An old session of that build, written before: no part in it.
  const std::string ancient = dir_ + "/session-29990101-000000.json";
  testutil::WriteFile(ancient, EncodeSession({Said("user", "ancient")}, ""), 0600);
  Written(ancient, -30);
  EXPECT_EQ(Latest(), "q");
  // Its own file, under a name that sorts before ours (its clock was behind).
  const std::string its = dir_ + "/session-20000101-000000.json";
  testutil::WriteFile(its, EncodeSession({Said("user", "old build's session")}, ""), 0600);
  Written(its, -10);
  EXPECT_EQ(Latest(), "old build's session");
  // Going on in ours, as its -resume does: the whole file written again, without a sequence.
  testutil::WriteFile(ours, EncodeSession({Said("user", "q"), Said("assistant", "old build's turn")}, ""), 0600);
  Written(ours, 0);
  auto latest = Store(root_).LatestSessionFull();
  ASSERT_TRUE(latest) << latest.error().Message();
  EXPECT_EQ(latest->messages.back().content, "old build's turn");
  // This build writes again: its file is the latest once more.
  Store again(root_, HoursOff(0));
  ASSERT_TRUE(again.SaveSession({Said("user", "later")}));
  Written(again.Current(), 5);
  EXPECT_EQ(Latest(), "later");
}

// An older vyxh (which takes no lock) goes on in the file this one goes on in: neither overwrites
// the other's turn; this one goes on in a file of its own from the moment it finds the file
// changed.
TEST_F(WrittenLastTest, AnOlderVyxhGoingOnInTheSameFileKeepsItsTurn) {
  const std::vector<llm::Message> h = {Said("system", "sys"), Said("user", "q"), Said("assistant", "a")};
  std::string path;
  auto start = [&] {
    ASSERT_TRUE(base::RemoveAll(dir_));
    Store first(root_, HoursOff(0));
    ASSERT_TRUE(first.SaveSession(h));
    path = first.Current();
  };
  auto old_turn = [&] {
    testutil::WriteFile(path, EncodeSession({Said("user", "q"), Said("assistant", "a"), Said("user", "old build's turn")}, ""),
                        0600);
  };
  struct Case {
    const char* what;
    std::function<void(Store&, const Store::HistoryLender&)> save;
  };
  const std::vector<Case> cases = {
      {"a step's save", [](Store& s, const auto& lend) { ASSERT_TRUE(s.SaveStep(lend)); }},
      {"a turn's save", [](Store& s, const auto& lend) { ASSERT_TRUE(s.SaveTurn(lend)); }},
      {"a whole save",
       [](Store& s, const auto& lend) {
         ASSERT_TRUE(s.SaveSession([&](const auto& use) { lend([&](const auto& m, uint64_t) { use(m); }); }));
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    start();
    auto loaded = LoadSessionFull(path);
    ASSERT_TRUE(loaded);
    std::vector<llm::Message> mine = {Said("system", "sys")};
    mine.insert(mine.end(), loaded->messages.begin(), loaded->messages.end());
    Store store(root_, HoursOff(0));
    ASSERT_TRUE(store.Continue(*loaded));
    Store::HistoryLender lend = [&](const Store::HistoryUse& use) { use(mine, 1); };
    mine.push_back(Said("user", "new build's step"));
    c.save(store, lend);
    ASSERT_EQ(store.Current(), path);
    old_turn();  // after this one's first save in it
    mine.push_back(Said("assistant", "new build's answer"));
    c.save(store, lend);
    EXPECT_NE(store.Current(), path);
    EXPECT_EQ(LoadSessionFull(path)->messages.back().content, "old build's turn");
    EXPECT_EQ(LoadSessionFull(store.Current())->messages.back().content, "new build's answer");
  }
  // Changed between the load and going on with it: left to its writer at once.
  start();
  auto loaded = Store(root_).LatestSessionFull();
  ASSERT_TRUE(loaded);
  old_turn();
  Store late(root_);
  EXPECT_FALSE(late.Continue(*loaded));
  EXPECT_EQ(late.Current(), "");
}

// The release before sequences reads the record whole as a file name (a name of the folder ending
// in ".json", without "/"), and falls back to the names when it names no file: the record must
// read so to it after every kind of save, or that release continues another session.
TEST_F(WrittenLastTest, TheRecordReadsAsTheReleaseBeforeReadsIt) {
  auto old_reader = [&]() -> std::string {
    auto text = base::ReadFile(Record());
    if (!text || !base::HasSuffix(*text, ".json") || text->find('/') != std::string::npos) return "";
    return ::access((dir_ + "/" + *text).c_str(), F_OK) == 0 ? *text : "";
  };
  Store older(root_, HoursOff(0));
  ASSERT_TRUE(older.SaveSession({Said("user", "older")}));
  auto older_loaded = LoadSessionFull(older.Current());
  ASSERT_TRUE(older_loaded);
  EXPECT_EQ(old_reader(), base::BaseName(older.Current()));
  older.ResetCurrent();
  Store newer(root_, HoursOff(-5));
  std::vector<llm::Message> h = {Said("user", "newer")};
  Store::HistoryLender lend = [&](const Store::HistoryUse& use) { use(h, 1); };
  ASSERT_TRUE(newer.SaveStep(lend));
  EXPECT_EQ(old_reader(), base::BaseName(newer.Current()));
  newer.ResetCurrent();
  // Going on in the older one, by its number.
  Store again(root_, HoursOff(0));
  ASSERT_TRUE(again.Continue(*older_loaded));
  h = older_loaded->messages;
  h.push_back(Said("assistant", "answer"));
  ASSERT_TRUE(again.SaveTurn(lend));
  EXPECT_EQ(old_reader(), base::BaseName(older_loaded->path));
  EXPECT_EQ(Latest(), "older");
  // That release then writes the name alone again (of a file of its own, without a sequence): this
  // build takes it, and hands out sequences above every one handed out before.
  const std::string its = dir_ + "/session-20000101-000000.json";
  testutil::WriteFile(its, EncodeSession({Said("user", "its own")}, ""), 0600);
  ASSERT_TRUE(base::WriteFileAtomic(Record(), base::BaseName(its), 0600));
  EXPECT_EQ(Latest(), "its own");
  base::UniqueFd dir(::open(dir_.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  ASSERT_TRUE(dir.valid());
  EXPECT_EQ(*NextSequence(dir.get(), dir_), 3u);
}

// Without a record (removed, or never written by the build that wrote the files), a new file's
// sequence goes above the files' own, so the load still takes the file written last.
TEST_F(WrittenLastTest, WithoutARecordANewFilesSequenceGoesAboveTheFilesOwn) {
  for (int i = 0; i < 3; ++i) {
    Store s(root_, HoursOff(5 - i));
    ASSERT_TRUE(s.SaveSession({Said("user", "old " + std::to_string(i))}));
  }
  ASSERT_TRUE(base::RemoveAll(Record()));
  ASSERT_TRUE(base::RemoveAll(dir_ + "/" + kWrittenSequences));
  Store next(root_, HoursOff(-5));
  ASSERT_TRUE(next.SaveSession({Said("user", "new")}));
  EXPECT_EQ(next.Sequence(), 4u);
  ASSERT_TRUE(base::RemoveAll(Record()));
  ASSERT_TRUE(base::RemoveAll(dir_ + "/" + kWrittenSequences));
  EXPECT_EQ(Latest(), "new");
}

}  // namespace
}  // namespace vyx::store
