#include "vyx-harness/weixin/ledger.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <set>

#include "testing/files.h"

namespace vyx::weixin {
namespace {

// A flood's bound small enough for a test; the age keeps everything meanwhile.
constexpr size_t kRecentIds = 1000;
constexpr Retention kFlood{std::chrono::hours(1), kRecentIds};

class LedgerTest : public ::testing::Test {
 protected:
  void SetUp() override { setenv("VYX_HOME", dir_.path().c_str(), 1); }
  void TearDown() override { unsetenv("VYX_HOME"); }

  // One poll's reply with messages of these ids, taken and closed.
  std::vector<Ticket> Poll(Ledger& ledger, const std::string& cursor, const std::vector<std::string>& ids) {
    uint64_t poll = ledger.Open(cursor);
    std::vector<Ticket> taken;
    for (size_t i = 0; i < ids.size(); ++i) {
      if (auto t = ledger.Take(poll, ids[i])) taken.push_back(*t);
    }
    ledger.Close(poll);
    return taken;
  }

  testutil::TempDir dir_{"weixin"};
};

TEST_F(LedgerTest, TheSavedCursorPassesOnlyFinishedOrPromisedPolls) {
  State start{"T", "https://b", "", "", "c0", {}, {}, {}};
  ASSERT_TRUE(SaveState(start));
  Ledger ledger(start);
  auto first = Poll(ledger, "c1", {"1", "2"});
  auto second = Poll(ledger, "c2", {"3"});
  EXPECT_TRUE(Poll(ledger, "", {}).empty());  // a reply without a cursor
  EXPECT_EQ(ledger.Cursor(), "c2");           // the next poll goes on from the newest
  EXPECT_EQ(LoadState().get_updates_buf, "c0");
  ledger.Finish({second[0]});
  EXPECT_EQ(LoadState().get_updates_buf, "c0");  // the older poll holds it back
  ledger.Finish({first[0]});
  EXPECT_EQ(LoadState().get_updates_buf, "c0");  // "2" is in flight
  // Promised, it is the outbox's to answer: the cursor passes it, its id stays known.
  uint64_t promise = ledger.Promise({first[1]}, Outgoing{"u", "C", "id-1", "答复", {}, {}});
  State saved = LoadState();
  EXPECT_EQ(saved.get_updates_buf, "c2");
  ASSERT_EQ(saved.outbox.size(), 1u);
  EXPECT_EQ(saved.outbox[0], (Outgoing{"u", "C", "id-1", "答复", {"2"}, {}}));
  EXPECT_EQ(saved.handled_ids, (std::vector<std::string>{"3", "1", "2"}));
  EXPECT_TRUE(Poll(ledger, "c3", {"2"}).empty());
  ledger.Keep(promise);
  saved = LoadState();
  EXPECT_EQ(saved.get_updates_buf, "c3");
  EXPECT_TRUE(saved.outbox.empty());
  EXPECT_EQ(saved.handled_ids, (std::vector<std::string>{"3", "1", "2"}));
  EXPECT_EQ(saved.bot_token, "T");
}

TEST_F(LedgerTest, AMessageDeliveredAgainIsTakenOnce) {
  Ledger ledger(State{});
  auto taken = Poll(ledger, "c1", {"7", "7", "8"});
  ASSERT_EQ(taken.size(), 2u);
  EXPECT_TRUE(Poll(ledger, "c2", {"7"}).empty());  // in flight
  ledger.Finish(taken);
  EXPECT_TRUE(Poll(ledger, "c3", {"7"}).empty());  // finished
  // Across a restart too.
  Ledger next(LoadState());
  EXPECT_TRUE(Poll(next, "c4", {"7"}).empty());
  EXPECT_EQ(Poll(next, "c5", {"9"}).size(), 1u);
}

TEST_F(LedgerTest, AnUnfinishedMessageIsLeftForTheNextStart) {
  // Neither answered nor told (a stop whose notice could not go): taken again after a restart.
  Ledger ledger(State{});
  auto taken = Poll(ledger, "c1", {"1"});
  ASSERT_EQ(taken.size(), 1u);
  State saved = LoadState();
  EXPECT_EQ(saved.get_updates_buf, "");
  EXPECT_TRUE(saved.outbox.empty());
  // The next start takes it again when the service delivers it again.
  Ledger next(saved);
  EXPECT_EQ(Poll(next, "c1", {"1"}).size(), 1u);
}

TEST_F(LedgerTest, WhatWasPromisedIsSentAfterAKill) {
  {
    Ledger ledger(State{});
    auto taken = Poll(ledger, "c1", {"1", "2"});
    ledger.Promise(taken, Outgoing{"u", "C", "id-1", "答复", {}, {}});
  }  // killed: neither kept nor broken
  Ledger next(LoadState());
  auto unsent = next.Unsent();
  ASSERT_EQ(unsent.size(), 1u);
  EXPECT_EQ(unsent[0].second, (Outgoing{"u", "C", "id-1", "答复", {"1", "2"}, {}}));
  EXPECT_TRUE(Poll(next, "c1", {"1", "2"}).empty());  // being answered: not taken again
  next.Keep(unsent[0].first);
  State saved = LoadState();
  EXPECT_TRUE(saved.outbox.empty());
  EXPECT_EQ(saved.handled_ids, (std::vector<std::string>{"1", "2"}));
}

TEST_F(LedgerTest, OldIdsGoOnlyOnceTheCursorPassedThem) {
  Ledger ledger(State{}, kFlood);
  auto stuck = Poll(ledger, "c1", {"stuck"});
  std::vector<std::string> many;
  for (size_t i = 0; i < kRecentIds + 5; ++i) many.push_back(std::to_string(i));
  ledger.Finish(Poll(ledger, "c2", many));
  // Nothing passed: every id stays, so a restart skips all of them.
  EXPECT_EQ(LoadState().held_ids.size(), kRecentIds + 5);
  ledger.Finish(stuck);
  State saved = LoadState();
  EXPECT_EQ(saved.handled_ids.size(), kRecentIds);
  EXPECT_EQ(saved.handled_ids.back(), "stuck");
  EXPECT_EQ(saved.get_updates_buf, "c2");
}

TEST_F(LedgerTest, IdsTheCursorHasNotPassedOutliveARestart) {
  // One message holds the cursor while more than kRecentIds others are answered.
  std::vector<std::string> many;
  for (size_t i = 0; i < kRecentIds + 100; ++i) many.push_back(std::to_string(i));
  {
    Ledger ledger(State{}, kFlood);
    auto stuck = Poll(ledger, "c1", {"stuck"});
    ledger.Finish(Poll(ledger, "c2", many));
  }  // killed
  State saved = LoadState();
  EXPECT_EQ(saved.get_updates_buf, "");
  EXPECT_EQ(saved.held_ids.size(), kRecentIds + 100);
  // The service delivers everything after the saved cursor again, in more than one poll; what
  // else is finished meanwhile does not cut the ids it has still to deliver.
  Ledger next(saved, kFlood);
  auto again = Poll(next, "c1", {"stuck"});
  ASSERT_EQ(again.size(), 1u);
  next.Finish(again);
  for (size_t from = 0; from < many.size(); from += 50) {
    std::vector<std::string> part(many.begin() + from, many.begin() + std::min(from + 50, many.size()));
    EXPECT_TRUE(Poll(next, "c2-" + std::to_string(from), part).empty()) << from;
  }
  // Passed now: the oldest go.
  saved = LoadState();
  EXPECT_EQ(saved.get_updates_buf, "c2-1050");
  EXPECT_TRUE(saved.held_ids.empty());
  EXPECT_EQ(saved.handled_ids.size(), kRecentIds);
}

TEST_F(LedgerTest, AMessageWithoutAnIdIsKnownByWhatItCarries) {
  base::Json a = {{"from_user_id", "u"}, {"context_token", "C1"}, {"item_list", {{{"type", 1}}}}};
  base::Json b = a;
  b["context_token"] = "C2";
  EXPECT_EQ(MessageKey(a), MessageKey(base::Json(a)));
  EXPECT_NE(MessageKey(a), MessageKey(b));
  EXPECT_EQ(MessageKey(a).front(), '~');
  a["message_id"] = nullptr;
  EXPECT_EQ(MessageKey(a).front(), '~');
  a["message_id"] = 42;
  EXPECT_EQ(MessageKey(a), "42");
}

TEST_F(LedgerTest, MessageIDs) {
  EXPECT_EQ(MessageID(base::Json{{"message_id", 7012345678901234567LL}}), "7012345678901234567");
  EXPECT_EQ(MessageID(base::Json{{"message_id", "m-1"}}), "m-1");
  EXPECT_EQ(MessageID(base::Json{{"message_id", 12.0}}), "12");
  EXPECT_EQ(MessageID(base::Json{{"message_id", 1.5}}), "");
  EXPECT_EQ(MessageID(base::Json{{"message_id", nullptr}}), "");
  EXPECT_EQ(MessageID(base::Json::object()), "");
}

TEST_F(LedgerTest, AResentAnswerKeepsItsIdUntilTheCursorPassedIt) {
  // A run is killed while one message holds the saved cursor, more than kRecentIds others have
  // been answered behind it, and the answer of one is promised but not known to have gone.
  std::vector<std::string> many;
  for (size_t i = 0; i < kRecentIds + 100; ++i) many.push_back(std::to_string(i));
  Outgoing answer;
  answer.to = "u";
  answer.context_token = "C";
  answer.client_id = "id-p";
  answer.text = "答复";
  {
    Ledger ledger(State{}, kFlood);
    auto stuck = Poll(ledger, "c1", {"stuck"});
    ledger.Promise(Poll(ledger, "c2", {"p"}), answer);
    ledger.Finish(Poll(ledger, "c3", many));
  }
  State killed = LoadState();
  // The same as an earlier version left it: the promised id in no list.
  State earlier = killed;
  std::erase(earlier.handled_ids, "p");
  std::erase(earlier.held_ids, "p");
  for (const State& saved : {killed, earlier}) {
    Ledger next(saved, kFlood);
    auto unsent = next.Unsent();
    ASSERT_EQ(unsent.size(), 1u);
    next.Keep(unsent[0].first);  // the resend went out
    // The service delivers everything after the saved cursor again: the answered one stays answered.
    EXPECT_EQ(Poll(next, "c1", {"stuck"}).size(), 1u);
    EXPECT_TRUE(Poll(next, "c2", {"p"}).empty());
    ASSERT_TRUE(SaveState(killed));
  }
}

TEST_F(LedgerTest, IdsAreKnownAsReceived) {
  // Ids that read the same once half an emoji is U+FFFD, once a long integer is a double, or once
  // a fraction is one, stay two; a number beyond a double elsewhere in a message changes nothing.
  const std::string digits(401, '9');
  const std::string body = R"({"ret":0,"msgs":[{"message_id":"a\ud83d","x":1},{"message_id":"a\ud83e"},)"
                           R"({"message_id":"a\ufffd"},{"message_id":)" + digits + R"(1},{"message_id":)" + digits +
                           R"(2},{"message_id":123456789012345678901234},{"message_id":123456789012345678901235},)"
                           R"({"message_id":9007199254740993.0},{"message_id":9007199254740992.0},)"
                           R"({"message_id":0},{"message_id":1e-400},)"
                           R"({"message_id":7,"create_time_ms":1e400},5,{"message_id":12.0}]})";
  Page page = ReadPage(Client::Updates{body, {}, false});
  std::vector<std::string> keys;
  for (const auto& in : page.msgs) keys.push_back(in.key);
  ASSERT_EQ(keys.size(), 14u);
  EXPECT_EQ(std::set<std::string>(keys.begin(), keys.begin() + 11).size(), 11u);
  EXPECT_TRUE(keys[0].starts_with("~x")) << keys[0];
  EXPECT_EQ(keys[2], "a\uFFFD");  // written as U+FFFD: read exactly
  EXPECT_EQ(keys[3], CompactKey(digits + "1"));
  EXPECT_EQ(keys[5], "123456789012345678901234");
  EXPECT_EQ(keys[7], "9007199254740993");
  EXPECT_EQ(keys[10], "1e-400");
  EXPECT_EQ(keys[11], "7");
  EXPECT_EQ(keys[12], "");
  EXPECT_EQ(keys[13], "12");
}

TEST_F(LedgerTest, AMessageThatCannotBeReadCostsItselfAlone) {
  // Nested past the limit, a raw NUL and tab in a text, a text cut for its size: each is told by
  // its fault, with its sender where that can be read; the others read as ever.
  std::string deep = std::string(1001, '[') + std::string(1001, ']');
  std::string body = R"({"get_updates_buf":"c9","msgs":[{"message_id":1,"from_user_id":"u","context_token":"C","x":)" +
                     deep + R"(},{"message_id":2,"from_user_id":"v","context_token":"D","item_list":"a)" +
                     std::string("\0\tb", 4) + R"("},{"message_id":3},{"message_id":4,"from_user_id":"w","t":")";
  base::JsonSieve sieve(64, 1 << 20);
  ASSERT_TRUE(sieve.Feed(body));
  ASSERT_TRUE(sieve.Feed(std::string(100, 'y') + R"("},"tail"],"ret":0})"));
  Page page = ReadPage(Client::Updates{sieve.Text(), sieve.Cuts(), sieve.Full()});
  EXPECT_TRUE(page.whole);
  EXPECT_EQ(page.cursor, "c9");
  ASSERT_EQ(page.msgs.size(), 5u);
  EXPECT_FALSE(page.msgs[0].msg);
  EXPECT_NE(page.msgs[0].fault.find("nesting deeper than 1000 levels"), std::string::npos) << page.msgs[0].fault;
  EXPECT_EQ(page.msgs[0].from, "u");
  EXPECT_EQ(page.msgs[0].context_token, "C");
  EXPECT_EQ(page.msgs[0].key, "1");
  EXPECT_FALSE(page.msgs[1].msg);
  EXPECT_NE(page.msgs[1].fault.find("NUL"), std::string::npos) << page.msgs[1].fault;
  EXPECT_EQ(page.msgs[1].from, "v");
  ASSERT_TRUE(page.msgs[2].msg);
  EXPECT_EQ(page.msgs[2].key, "3");
  EXPECT_FALSE(page.msgs[3].msg);
  EXPECT_NE(page.msgs[3].fault.find("字节的文字"), std::string::npos) << page.msgs[3].fault;
  EXPECT_EQ(page.msgs[3].from, "w");
  EXPECT_EQ(page.msgs[4].key, "");  // no object

  // A page that breaks off: what came before is read, and it says it is not whole.
  page = ReadPage(Client::Updates{R"({"get_updates_buf":"c9","msgs":[{"message_id":1},{"message_id":2,"x":"ab)", {}, true});
  EXPECT_FALSE(page.whole);
  EXPECT_EQ(page.cursor, "c9");
  ASSERT_EQ(page.msgs.size(), 1u);
  EXPECT_EQ(page.msgs[0].key, "1");
}

TEST_F(LedgerTest, FinishedIdsOutliveAThousandMore) {
  // The service moves the cursor back past 1,500 answered messages: every one is known still.
  Ledger ledger(State{});
  std::vector<std::string> ids;
  for (int i = 0; i < 1500; ++i) ids.push_back(std::to_string(i));
  ledger.Finish(Poll(ledger, "c1", ids));
  EXPECT_TRUE(Poll(ledger, "", ids).empty());
  // A hostile long id costs a digest, and is still known by it.
  const std::string hostile(10240, 'h');
  ledger.Finish(Poll(ledger, "c2", {CompactKey(hostile)}));
  EXPECT_TRUE(Poll(ledger, "c3", {CompactKey(hostile)}).empty());
  EXPECT_EQ(CompactKey(hostile).size(), 65u);
  Ledger next(LoadState());
  EXPECT_TRUE(Poll(next, "", ids).empty());
}

}  // namespace
}  // namespace vyx::weixin
