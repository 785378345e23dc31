// Saved sessions against real files in a temporary root.
#include "vyx-harness/store/store.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>


#include <fmt/format.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>
#include <functional>
#include <memory>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "base/fs.h"
#include "base/text.h"
#include "base/unique_fd.h"
#include "testing/files.h"

namespace vyx::store {
namespace {

using TimePoint = std::chrono::system_clock::time_point;

// 2026-01-31 14:25:01 local time.
TimePoint LastOfJanuary() {
  // Fields of std::tm are offsets: tm_year counts from 1900, so 2026 is stored as 126, and tm_mon
  // counts from 0, so 0 is January.
  std::tm tm{};
  tm.tm_year = 2026 - 1900;
  tm.tm_mon = 0;
  tm.tm_mday = 31;
  tm.tm_hour = 14;
  tm.tm_min = 25;
  tm.tm_sec = 1;
  // With -1 mktime works out itself whether daylight saving applies. A fixed 0 or 1 could shift
  // the hour in some time zones, and the stamp "142501" that the tests expect in file names would
  // no longer match.
  tm.tm_isdst = -1;
  // mktime reads the fields as local time, the same way the store names its files, so the expected
  // names hold in whatever time zone the tests run.
  return std::chrono::system_clock::from_time_t(std::mktime(&tm));
}

// A clock that stands still. Every new file of the stores given it gets the same stamp, which
// forces them to compete for one name and makes the "-2", "-3" suffixes predictable.
Store::Clock Fixed(TimePoint t) {
  return [t] { return t; };
}

llm::Message Msg(std::string role, std::string content) {
  llm::Message m;
  m.role = std::move(role);
  m.content = std::move(content);
  return m;
}

// Reads an expected file from the source tree, with the folder the test runs in as the fallback
// root. A file that cannot be read is a non-fatal failure carrying its name; the empty text
// returned then makes the caller's comparison fail too.
std::string Golden(const std::string& name) {
  // getenv gives null for an unset variable, and a std::string must not be built from null, hence
  // the check in the next statement.
  const char* src = std::getenv("VYX_SOURCE_DIR");
  auto data = base::ReadFile(std::string(src != nullptr ? src : ".") +
                             "/vyx-harness/store/testdata/" + name);
  EXPECT_TRUE(data.has_value()) << name;
  return data.value_or("");
}

// The history behind testdata/session.golden.json.
std::vector<llm::Message> GoldenHistory() {
  // The order and the contents must stay in step with the golden file, and other tests rely on
  // positions: index 0 is the only system message and index 3 is the tool result. There are six
  // messages, five of them without the system one.
  std::vector<llm::Message> h;
  h.push_back(Msg("system", "You are <vyx> & friends"));
  h.push_back(Msg("user", "Fix the bug in a<b>\n  second line"));
  llm::Message call = Msg("assistant", "");
  call.reasoning = "think: x & y";
  // The arguments are a string that itself holds JSON, so the saved file has to escape its quotes.
  call.tool_calls.push_back({"call_1", "function", {"read", R"({"path":"a.go"})"}});
  call.finish_reason = "tool_calls";  // not stored
  h.push_back(call);
  llm::Message result = Msg("tool", "package main");
  result.tool_call_id = "call_1";
  result.name = "read";
  h.push_back(result);
  llm::Message image = Msg("user", "");
  // The text of this message lives in its parts while its plain content is empty. That makes it
  // the last user message without being the one the session title comes from.
  image.content_parts = {llm::TextPart("see image"), llm::ImagePart("data:image/png;base64,iVBO")};
  h.push_back(image);
  llm::Message done = Msg("assistant", "\u5b8c\u6210\u3002");
  done.finish_reason = "stop";
  h.push_back(done);
  return h;
}

// Gives every test a temporary folder of its own as the root, so names, sequences and locks of one
// test never meet those of another. The sessions folder is not made here: tests that need it
// missing, or something else in its place, depend on that.
class StoreTest : public ::testing::Test {
 protected:

  // Plants a file without going through a Store, so it gets no lock, no sequence from the store
  // and no record as the session written last. A failed ASSERT here ends only this helper; the
  // calling test goes on, though it is marked as failed.
  void Put(const std::string& name, const std::string& text) {
    ASSERT_TRUE(base::MkdirAll(dir_).has_value());
    ASSERT_TRUE(base::WriteFileAtomic(dir_ + "/" + name, text, 0600).has_value());
  }

  // Declared first on purpose: members are initialized in the order of declaration, and root_ is
  // built from this path and dir_ from root_.
  testutil::TempDir tmp_{"store"};
  std::string root_ = tmp_.path();
  std::string dir_ = root_ + "/.vyx/sessions";
};

// Follows one history through a save, the listing, a load, a second store and a resumed session,
// with the golden file as the fixed point. A change of key order, spacing or escaping in the
// format shows up here as a byte difference.
TEST_F(StoreTest, GoldenSessionSavesListsAndRestoresByteForByte) {
  Store store(root_, Fixed(LastOfJanuary()));
  store.SetCacheKey("vyx-cache-1");
  auto path = store.SaveSession(GoldenHistory());
  ASSERT_TRUE(path.has_value()) << path.error().Message();
  EXPECT_EQ(*path, dir_ + "/session-20260131-142501.json");
  std::string golden = Golden("session.golden.json");
  EXPECT_EQ(base::ReadFile(*path).value_or(""), golden);
  struct stat st;
  ASSERT_EQ(stat(path->c_str(), &st), 0);
  // The mask drops the file type bits of st_mode and keeps the permissions with the setuid, setgid
  // and sticky bits, so none of those may be set either.
  EXPECT_EQ(st.st_mode & 07777, 0600u);

  std::vector<SessionInfo> list = store.ListSessions(0);
  ASSERT_EQ(list.size(), 1u);
  EXPECT_EQ(list[0].name, "session-20260131-142501.json");
  EXPECT_EQ(list[0].path, *path);
  // The title skips the last user message, whose plain content is empty, and takes the first line
  // of the one before it; its second line is left out.
  EXPECT_EQ(list[0].title, "Fix the bug in a<b>");
  EXPECT_EQ(list[0].when, LastOfJanuary());

  auto loaded = LoadSessionFull(list[0].path);
  ASSERT_TRUE(loaded.has_value()) << loaded.error().Message();
  EXPECT_EQ(loaded->system, "You are <vyx> & friends");
  EXPECT_EQ(loaded->cache_key, "vyx-cache-1");
  std::vector<llm::Message> history = GoldenHistory();
  // A loaded session carries the system text in a field of its own, so the expected messages start
  // after the first one.
  std::vector<llm::Message> want(history.begin() + 1, history.end());
  // Finish reasons are not stored, so they must be cleared before the histories can compare equal.
  for (llm::Message& m : want) m.finish_reason.clear();
  EXPECT_EQ(loaded->messages, want);

  // Restored as a caller does (system text first) and saved by another store: the same bytes.
  std::vector<llm::Message> restored = {Msg("system", loaded->system)};
  restored.insert(restored.end(), loaded->messages.begin(), loaded->messages.end());
  // A different root means an empty sessions folder: the new file is the first of its folder again
  // and gets the same sequence as the original. In the same root the sequence would differ, and
  // with it the bytes.
  Store other(root_ + "/other", Fixed(LastOfJanuary()));
  other.SetCacheKey(loaded->cache_key);
  auto again = other.SaveSession(restored);
  ASSERT_TRUE(again.has_value());
  EXPECT_EQ(base::ReadFile(*again).value_or(""), golden);

  // Reads while the first store still has the file as its current one; loading takes no lock, so
  // that does not get in the way.
  auto latest = store.LatestSessionFull();
  ASSERT_TRUE(latest.has_value());
  EXPECT_EQ(latest->messages, want);
  EXPECT_EQ(latest->path, *path);

  // Resumed by a new store once the first is done with it, the conversation goes on in the file it
  // came from.
  store.ResetCurrent();
  // The lock of the file went with ResetCurrent above. Without that call Continue would return
  // false, and the save below would land in a second file.
  Store resumed(root_, Fixed(LastOfJanuary()));
  EXPECT_TRUE(resumed.Continue(*latest));
  // The history to save again is the system text, the loaded messages and the new one: the store
  // writes a whole history, not just what was added.
  restored.push_back(Msg("user", "and more"));
  auto continued = resumed.SaveSession(restored);
  ASSERT_TRUE(continued.has_value()) << continued.error().Message();
  EXPECT_EQ(*continued, *path);
  // One entry with the new title shows that the file was rewritten in place of the old one and not
  // joined by a second entry.
  ASSERT_EQ(resumed.ListSessions(0).size(), 1u);
  EXPECT_EQ(resumed.ListSessions(0)[0].title, "and more");
}

// Pins what the digest covers: the messages as a file can give them back, without system messages
// and finish reasons, and optionally just the first so many of them. This lets a loaded session be
// matched with a longer history in memory.
TEST(MessagesDigestTest, EqualForWhatAFileReadsBackAndForEveryHistoryThatBeginsWithIt) {
  std::vector<llm::Message> history = GoldenHistory();
  const std::string digest = MessagesDigest(history);
  auto loaded = DecodeSession(EncodeSession(history, "key"), "golden");
  ASSERT_TRUE(loaded) << loaded.error().Message();
  // The history in memory has finish reasons and a system message in the list, the loaded one has
  // neither, and the digests are still equal.
  EXPECT_EQ(MessagesDigest(loaded->messages), digest);

  std::vector<llm::Message> longer = history;
  longer.front().content = "another system text";
  longer.push_back(Msg("user", "next"));
  // The count leaves system messages out: the golden history has 6 messages, so 5 are counted. The
  // longer one has 6 such messages, of which the first 5 are the same, and its changed system text
  // makes no difference.
  EXPECT_EQ(MessagesDigest(longer, history.size() - 1), digest);
  EXPECT_NE(MessagesDigest(longer), digest);
  std::vector<llm::Message> edited = longer;
  // Index 3 is the tool result, the third message after the system text and so within the 5 that
  // are counted. Its call id is part of the digest.
  edited[3].tool_call_id = "call_2";
  EXPECT_NE(MessagesDigest(edited, history.size() - 1), digest);
  EXPECT_EQ(MessagesDigest({}), MessagesDigest(history, 0));
}

// Two stores with the same frozen clock claim names in one folder. The plain name goes to the
// first, "-2" to the second, and after a reset the first store gets "-3", since its own earlier
// file still occupies the plain name.
TEST_F(StoreTest, NamesInTheSameSecondGetSuffixesAndSavesStayInTheirFile) {
  Store a(root_, Fixed(LastOfJanuary()));
  Store b(root_, Fixed(LastOfJanuary()));
  auto pa = a.SaveSession({Msg("user", "a")});
  auto pb = b.SaveSession({Msg("user", "b")});
  ASSERT_TRUE(pa.has_value() && pb.has_value());
  EXPECT_EQ(base::BaseName(*pa), "session-20260131-142501.json");
  EXPECT_EQ(base::BaseName(*pb), "session-20260131-142501-2.json");

  // The name is chosen at the first save only; later ones reuse the current file even though the
  // clock would give a stamp that is already taken.
  auto pa2 = a.SaveSession({Msg("user", "a"), Msg("assistant", "more")});
  ASSERT_TRUE(pa2.has_value());
  EXPECT_EQ(*pa2, *pa);
  EXPECT_EQ(LoadSessionFull(*pa)->messages.size(), 2u);

  a.ResetCurrent();
  EXPECT_EQ(a.Current(), "");
  auto pa3 = a.SaveSession({Msg("user", "new")});
  ASSERT_TRUE(pa3.has_value());
  EXPECT_EQ(base::BaseName(*pa3), "session-20260131-142501-3.json");
  EXPECT_EQ(a.Current(), *pa3);

  std::vector<SessionInfo> list = a.ListSessions(0);
  ASSERT_EQ(list.size(), 3u);
  // The suffix only tells files of one second apart; it does not change the time read from the
  // name.
  for (const SessionInfo& info : list) EXPECT_EQ(info.when, LastOfJanuary()) << info.name;
}

// Uses the inode number to see whether a file was written: replacing a file whole puts another
// inode under the name, while a skipped save leaves it alone.
TEST_F(StoreTest, ASaveOfUnchangedBytesWritesNothingUnlessTheFileIsGone) {
  Store store(root_, Fixed(LastOfJanuary()));
  // Gives 0 when the path cannot be examined, so a missing file never looks like an unchanged one.
  auto inode = [](const std::string& path) {
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0 ? st.st_ino : ino_t{0};
  };
  auto path = store.SaveSession({Msg("user", "a")});
  ASSERT_TRUE(path.has_value());
  ino_t first = inode(*path);
  ASSERT_EQ(store.SaveSession({Msg("user", "a")}), *path);
  EXPECT_EQ(inode(*path), first) << "the same bytes again: not rewritten";
  ASSERT_EQ(store.SaveSession({Msg("user", "a"), Msg("assistant", "b")}), *path);
  ino_t second = inode(*path);
  EXPECT_NE(second, first) << "changed: written (a rename puts a new file in place)";
  // Takes the file away while the store still remembers having written exactly these bytes. A
  // comparison of the bytes alone would skip the next save and leave the session without a file.
  ASSERT_EQ(::unlink(path->c_str()), 0);
  // The file comes back under its old name: losing it does not end the session or cause a new name
  // to be claimed.
  ASSERT_EQ(store.SaveSession({Msg("user", "a"), Msg("assistant", "b")}), *path);
  EXPECT_EQ(LoadSessionFull(*path)->messages.size(), 2u) << "gone: written again";
}

// A step's save adds what the history gained to the file the store wrote; whatever happened to the
// history or the file in between, every save reads as the whole history saved at once.
TEST_F(StoreTest, StepSavesAddToTheFileAndReadAsTheWholeHistory) {
  // One store runs through all the steps below, so each step meets the file and the bookkeeping
  // that the previous one left. Their order matters.
  Store store(root_, Fixed(LastOfJanuary()));
  std::vector<llm::Message> h = {Msg("system", "sys"), Msg("user", "look <around> & see")};
  uint64_t generation = 1;
  std::string key = "key-1";
  // Captures by reference, so each call lends the history and the generation as the step has just
  // left them.
  Store::HistoryLender lend = [&](const Store::HistoryUse& use) { use(h, generation); };
  auto call = [](const std::string& id) {
    llm::Message m = Msg("assistant", "");
    m.reasoning = "why";
    m.tool_calls.push_back({id, "function", {"glob", R"({"pattern":"*"})"}});
    return m;
  };
  auto result = [](const std::string& id) {
    llm::Message m = Msg("tool", "a.txt\nb <b>.txt");
    m.tool_call_id = id;
    m.name = "glob";
    return m;
  };
  auto inode = [](const std::string& path) {
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0 ? st.st_ino : ino_t{0};
  };
  // One change of the history, the key or the file, followed by one save. The changes run when
  // their turn comes in the loop, not when the table is built.
  struct Step {
    const char* what;
    std::function<void()> change;
    bool turn;  // SaveTurn, else SaveStep
    bool same_file = false;  // nothing to write: the file stays as it was
  };
  // A file that another wrote meanwhile is left to it: the history goes on in a file of its own.
  std::string name = "session-20260131-142501.json";
  // The sequence is encoded in the file, so the expected bytes need it. It moves on only when the
  // history goes to a new file.
  uint64_t sequence = 1;
  const std::string outside = "{\"version\": 1, \"messages\": []}";
  const std::vector<Step> steps = {
      {"the first save", [] {}, false},
      {"a step's call and result", [&] { h.push_back(call("c1")), h.push_back(result("c1")); }, false},
      {"nothing new", [] {}, false, true},
      {"nothing new at the turn's end", [] {}, true, true},
      {"several messages at a turn's end", [&] { h.insert(h.end(), {call("c2"), result("c2"), Msg("assistant", "done")}); }, true},
      {"a message taken back", [&] { h.pop_back(), ++generation; }, false},
      {"rewritten, then grown past the length written",
       [&] {
         // Before this the file holds 6 messages, and the new history has 7. Judged by length
         // alone it would look as if one message had been added, and a single record would be
         // appended to a conversation that is no longer the same.
         h = {Msg("system", "sys"), Msg("user", "[conversation summary] s"), call("c3"), result("c3"), call("c4"),
              result("c4"), Msg("user", "more")};
         // The changed generation is what tells the store that the history did not simply grow,
         // and so makes it encode everything afresh.
         ++generation;
       },
       false},
      {"a system message added", [&] { h.push_back(Msg("system", "new sys")); }, false},
      {"another cache key", [&] { key = "key-2", h.push_back(Msg("user", "next")); }, false},
      {"the file replaced from outside",
       [&] {
         // Writes over the current file without taking its lock, as an outside program would. The
         // store must notice from the file's version, leave this text alone and claim "-2" with
         // the next sequence.
         ASSERT_TRUE(base::WriteFileAtomic(store.Current(), outside, 0600));
         h.push_back(Msg("assistant", "after"));
         name = "session-20260131-142501-2.json";
         sequence = 2;
       },
       false},
      {"the file removed", [&] { ASSERT_EQ(::unlink(store.Current().c_str()), 0), h.push_back(Msg("user", "x")); }, true},
  };
  for (const Step& step : steps) {
    // Taken before the change, since the change may replace or remove the file. Before the first
    // save there is no current file to look at.
    ino_t before = store.Current().empty() ? 0 : inode(store.Current());
    step.change();
    store.SetCacheKey(key);
    auto path = step.turn ? store.SaveTurn(lend) : store.SaveStep(lend);
    ASSERT_TRUE(path.has_value()) << step.what << ": " << path.error().Message();
    EXPECT_EQ(*path, dir_ + "/" + name) << step.what;
    // The whole history encoded at once is the yardstick for every step: whichever way a save
    // took, by adding records, copying or rewriting, its result must be the same to the byte.
    EXPECT_EQ(base::ReadFile(*path).value_or(""), EncodeSession(h, key, sequence)) << step.what;
    // Only steps with nothing to write say anything about the inode. For the others it is left
    // open whether the file under the name is another one.
    if (step.same_file) {
      EXPECT_EQ(inode(*path), before) << step.what;
    }
  }
  // Checked after all the steps, so the later saves, including the one that had to recreate a
  // removed file, did not touch the foreign text either.
  EXPECT_EQ(base::ReadFile(dir_ + "/session-20260131-142501.json").value_or(""), outside);
}

// A step's save keeps the file it replaced as a spare beside the current one and adds the next
// steps to it, rather than copying the whole file each step. Whatever becomes of the spare in
// between (swept as a stale temporary, rewritten by someone else, a link or a folder in its place),
// every save reads as the whole history, nothing outside is written, and a turn's end, a new or
// resumed session, a whole save and the store's end leave no spare behind.
TEST_F(StoreTest, StepSavesReuseTheFileTheyReplacedAndLeaveNoSpareBehind) {
  // Target of the link planted below. It lies outside the sessions folder, so a changed text here
  // would mean that a save had followed the link.
  const std::string outside = tmp_ / "outside.txt";
  ASSERT_TRUE(base::WriteFileAtomic(outside, "outside", 0600));
  // Collects the names that TemporaryTarget recognizes as temporaries. The session file itself,
  // lock files and the records of the session written last are not counted.
  auto hidden = [&] {
    std::vector<std::string> names;
    for (const std::string& name : testutil::FolderNames(dir_)) {
      if (!base::TemporaryTarget(name).empty()) names.push_back(name);
    }
    return names;
  };
  // Something that happens to the spare between two step saves, with what is expected afterwards.
  // At most one of the two flags is set: an entry someone else put there is neither written to nor
  // removed.
  struct Tamper {
    const char* what;
    std::function<void(const std::string& spare)> change;
    bool stays = false;  // what took the spare's place is not the store's to remove
    bool reused = false;  // the next step writes into the spare, which becomes the file
  };
  const std::vector<Tamper> tampers = {
      {"nothing", [](const std::string&) {}, false, true},
      {"swept", [](const std::string& spare) { ASSERT_EQ(::unlink(spare.c_str()), 0); }},
      {"rewritten by another writer",
       [](const std::string& spare) { ASSERT_TRUE(base::WriteFileAtomic(spare, "{\"version\": 1, \"messages\": []}", 0600)); },
       true},
      {"a link in its place",
       [&](const std::string& spare) {
         // The name must be free first, because symlink fails when something already exists there.
         ASSERT_EQ(::unlink(spare.c_str()), 0);
         ASSERT_EQ(::symlink(outside.c_str(), spare.c_str()), 0);
       },
       true},
      {"a folder in its place",
       [](const std::string& spare) {
         ASSERT_EQ(::unlink(spare.c_str()), 0);
         ASSERT_EQ(::mkdir(spare.c_str(), 0700), 0);
       },
       true},
  };
  // One way for a session to stop needing its spare. The store is passed as its unique_ptr so that
  // one of the ways can destroy it.
  struct End {
    const char* what;
    std::function<void(std::unique_ptr<Store>&, const Store::HistoryLender&)> end;
  };
  const std::vector<End> ends = {
      {"a turn's end", [](auto& store, const auto& lend) { ASSERT_TRUE(store->SaveTurn(lend)); }},
      {"a new session", [](auto& store, const auto&) { store->ResetCurrent(); }},
      {"a resumed one", [](auto& store, const auto&) { store->Continue(*LoadSessionFull(store->Current())); }},
      {"a whole save", [](auto& store, const auto& lend) {
         // Turns the lender of a history with its generation into one of messages alone: the inner
         // function receives both and passes on just the messages. They are still lent and not
         // copied.
         ASSERT_TRUE(store->SaveSession([&](const auto& use) { lend([&](const auto& h, uint64_t) { use(h); }); }));
       }},
      {"the store's end", [](auto& store, const auto&) { store.reset(); }},
  };
  // Each kind of tampering is combined with each ending, 5 times 5 runs, because cleaning up
  // depends on both: on what the store still knows of the spare and on the path by which it lets
  // go of it.
  for (const Tamper& tamper : tampers) {
    for (const End& end : ends) {
      SCOPED_TRACE(std::string(tamper.what) + ", ended by " + end.what);
      // With an empty folder each run starts again with the plain name and sequence 1, which the
      // comparisons below take for granted.
      ASSERT_TRUE(base::RemoveAll(dir_));
      auto store = std::make_unique<Store>(root_, Fixed(LastOfJanuary()));
      std::vector<llm::Message> h = {Msg("system", "sys"), Msg("user", "look <around>")};
      // The generation stays at 1 because the history only grows in this test; that is the
      // condition for adding records instead of encoding everything.
      Store::HistoryLender lend = [&](const Store::HistoryUse& use) { use(h, 1); };
      auto step = [&](int n) {
        // The current length goes into each text, so no two messages are alike and a record that
        // was lost, doubled or put in the wrong place changes the bytes.
        for (int i = 0; i < n; ++i) h.push_back(Msg(i % 2 ? "tool" : "assistant", fmt::format("step {} & more", h.size())));
        auto path = store->SaveStep(lend);
        ASSERT_TRUE(path.has_value()) << path.error().Message();
        EXPECT_EQ(base::ReadFile(*path).value_or(""), EncodeSession(h, "", 1));
      };
      // The first 0 creates the file with 2 messages, and the second 0 writes nothing and must
      // keep the spare usable. At the end the file holds 10 messages and the spare 8, so the next
      // step of 2 has to add messages 9 to 12 to the spare.
      for (int n : {0, 2, 1, 3, 0, 2}) step(n);
      std::vector<std::string> spares = hidden();
      ASSERT_EQ(spares.size(), 1u) << "one spare beside the file";
      // The spare held open across the next step: a step that reuses it writes its records into
      // it and swaps it in.
      base::UniqueFd held(::open((dir_ + "/" + spares[0]).c_str(), O_RDONLY | O_CLOEXEC));
      // The open descriptor also keeps the inode in use after an unlink. Its number cannot go to a
      // new file meanwhile, so equal numbers below really mean the same file.
      ASSERT_TRUE(held.valid());
      tamper.change(dir_ + "/" + spares[0]);
      step(2);
      struct stat was {}, now {};
      // fstat examines the file that was the spare, whatever its name refers to now, and stat the
      // file that is now current. They are one and the same only if the spare was swapped in.
      ASSERT_EQ(::fstat(held.get(), &was), 0);
      ASSERT_EQ(::stat(store->Current().c_str(), &now), 0);
      EXPECT_EQ(was.st_ino == now.st_ino, tamper.reused) << "the step's save wrote the spare";
      if (tamper.reused) {
        // Opening the descriptor's entry in /proc reads the held file from its start, independent
        // of names. It must hold the complete history and not only the added records.
        EXPECT_EQ(base::ReadFile("/proc/self/fd/" + std::to_string(held.get())).value_or(""), EncodeSession(h, "", 1));
      }
      // One more step after the tampering shows that the store goes on normally, whether it had to
      // give the old spare up or not.
      step(1);
      end.end(store, lend);
      // A foreign entry remains as the only temporary, under the name the spare had. In the other
      // cases nothing may remain, including spares made after the tampering.
      EXPECT_EQ(hidden(), tamper.stays ? spares : std::vector<std::string>{});
      EXPECT_EQ(base::ReadFile(outside).value_or(""), "outside");
      // The path is spelled out because, depending on the ending, the store has no current file
      // any more or no longer exists.
      EXPECT_EQ(base::ReadFile(dir_ + "/session-20260131-142501.json").value_or(""), EncodeSession(h, "", 1));
    }
  }
}

// Step saves write into the spare, which is a file that was current before. This test holds on to
// such a file and checks that its contents survive when it is reachable by another name or was
// synced by a turn's end.
TEST_F(StoreTest, StepSavesNeverWriteInPlaceIntoALinkedFileOrATurnsSyncedFile) {
  // (what a later step must leave as it is: a file that another name links, the file a turn's end
  // synced). Each is opened once it is there and read again after the steps.
  struct Case {
    const char* what;
    std::function<void(const std::string& current, std::unique_ptr<Store>&, const Store::HistoryLender&)> make;
  };
  // Lies outside the sessions folder, so clearing that folder between the cases does not remove it
  // and the loop has to unlink it itself; link would fail on a name that exists.
  const std::string backup = tmp_ / "backup.json";
  const std::vector<Case> cases = {
      {"a hard link", [&](const std::string& current, auto&, const auto&) {
         // Gives the current file a second name. Writing into it later would change what is read
         // through the backup as well.
         ASSERT_EQ(::link(current.c_str(), backup.c_str()), 0);
       }},
      {"a turn's end", [](const std::string&, auto& store, const auto& lend) { ASSERT_TRUE(store->SaveTurn(lend)); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ASSERT_TRUE(base::RemoveAll(dir_));
    ::unlink(backup.c_str());
    auto store = std::make_unique<Store>(root_, Fixed(LastOfJanuary()));
    std::vector<llm::Message> h = {Msg("system", "sys"), Msg("user", "look")};
    Store::HistoryLender lend = [&](const Store::HistoryUse& use) { use(h, 1); };
    auto step = [&] {
      h.push_back(Msg(h.size() % 2 ? "assistant" : "tool", fmt::format("step {}", h.size())));
      auto path = store->SaveStep(lend);
      ASSERT_TRUE(path.has_value()) << path.error().Message();
      EXPECT_EQ(base::ReadFile(*path).value_or(""), EncodeSession(h, "", 1));
    };
    // After three steps the store is past its first save and already works with a spare, so the
    // case meets the usual state between two steps.
    for (int i = 0; i < 3; ++i) step();
    c.make(store->Current(), store, lend);
    // Opened after the case has run, since a turn's end may itself put another file in place; the
    // one to watch is the file that is current now.
    base::UniqueFd kept(::open(store->Current().c_str(), O_RDONLY | O_CLOEXEC));
    ASSERT_TRUE(kept.valid());
    const std::string held = EncodeSession(h, "", 1);
    // One step would prove nothing: it only moves the watched file out of its place. The step
    // after that is the first that could write into it as the spare, and the remaining ones cover
    // further swaps.
    for (int i = 0; i < 4; ++i) step();
    // The 64 extra bytes make growth visible. With a buffer of exactly the expected size, records
    // appended behind the old end would be cut off and the comparison would still succeed.
    std::string now(held.size() + 64, '\0');
    ssize_t n = ::pread(kept.get(), now.data(), now.size(), 0);
    ASSERT_GE(n, 0);
    // Cut to what was read, so a file that became shorter differs in length instead of being
    // padded with zero bytes.
    now.resize(size_t(n));
    EXPECT_EQ(now, held);
  }
}

// Eight stores with the same frozen clock want the same name at once. Since each has its own
// mutex, only the exclusive claim in the file system can keep them apart.
TEST_F(StoreTest, ConcurrentFirstSavesNeverShareAFile) {
  constexpr int kStores = 8;
  // Sized before the threads start: each thread assigns only its own element and the vector never
  // reallocates, so no lock is needed.
  std::vector<std::string> paths(kStores);
  {
    // A jthread joins when it is destroyed, so the end of this block waits for all the saves
    // before the paths are read.
    std::vector<std::jthread> threads;
    for (int i = 0; i < kStores; ++i) {
      threads.emplace_back([&, i] {
        Store s(root_, Fixed(LastOfJanuary()));
        auto p = s.SaveSession({Msg("user", "store " + std::to_string(i))});
        if (p) paths[i] = *p;
      });
    }
  }
  std::set<std::string> distinct(paths.begin(), paths.end());
  EXPECT_EQ(distinct.size(), static_cast<size_t>(kStores));
  for (int i = 0; i < kStores; ++i) {
    auto loaded = LoadSessionFull(paths[i]);
    ASSERT_TRUE(loaded.has_value()) << paths[i];
    ASSERT_EQ(loaded->messages.size(), 1u);
    // Different paths alone would not show that nobody wrote over another's file, so each must
    // still hold the text of the store that reported it.
    EXPECT_EQ(loaded->messages[0].content, "store " + std::to_string(i));
  }
  // Nothing but the session files: no temporary left behind.
  EXPECT_EQ(Store(root_).ListSessions(0).size(), static_cast<size_t>(kStores));
}

// Covers what the file says about system messages and what a load makes of a session without any
// conversation in it.
TEST_F(StoreTest, SystemMessagesAndEmptyHistories) {
  Store store(root_, Fixed(LastOfJanuary()));
  store.SetCacheKey("k");
  auto p = store.SaveSession({Msg("system", "only")});
  ASSERT_TRUE(p.has_value());
  EXPECT_EQ(base::ReadFile(*p).value_or(""),
            "{\n \"version\": 1,\n \"sequence\": 1,\n \"system\": \"only\",\n \"cache_key\": \"k\",\n"
            " \"messages\": []\n}");
  auto loaded = LoadSessionFull(*p);
  ASSERT_TRUE(loaded.has_value());
  // Though the file has a system text and a key, a session without messages loads as an empty one,
  // so neither of them reaches a caller that would resume it.
  EXPECT_TRUE(loaded->messages.empty());
  EXPECT_EQ(loaded->system, "");
  EXPECT_EQ(loaded->cache_key, "");

  // The later system message wins, also when its content is empty.
  store.SetCacheKey("");
  // Same store, so this goes to the same file and the path from the first save remains valid for
  // the loads below.
  ASSERT_TRUE(store.SaveSession({Msg("system", "one"), Msg("user", "u"), Msg("system", "two")}));
  EXPECT_EQ(LoadSessionFull(*p)->system, "two");
  ASSERT_TRUE(store.SaveSession({Msg("system", "one"), Msg("user", "u"), Msg("system", "")}));
  // An empty system text and an empty key are left out of the file altogether. The sequence is
  // still 1, because it belongs to the file and not to the single save.
  EXPECT_EQ(base::ReadFile(*p).value_or(""),
            "{\n \"version\": 1,\n \"sequence\": 1,\n \"messages\": [\n  {\n   \"role\": \"user\",\n"
            "   \"content\": \"u\"\n  }\n ]\n}");
}

// Separates three outcomes that callers treat differently: no file, which is an empty session; a
// file with wrong contents, which is a parse error naming the path; and a path that cannot be
// read, which is a read error.
TEST_F(StoreTest, LoadErrors) {
  auto missing = LoadSessionFull(dir_ + "/none.json");
  ASSERT_TRUE(missing.has_value());
  EXPECT_TRUE(missing->messages.empty());

  Put("broken.json", "{");
  auto broken = LoadSessionFull(dir_ + "/broken.json");
  ASSERT_FALSE(broken.has_value());
  EXPECT_TRUE(base::HasPrefix(broken.error().Message(),
                              "解析会话 " + dir_ + "/broken.json: invalid JSON"))
      << broken.error().Message();

  // Valid JSON of the wrong shape: the role is a number. It is reported under the same prefix as
  // broken JSON, and the test leaves the wording of the cause open.
  Put("typed.json", R"({"messages": [{"role": 1}]})");
  auto typed = LoadSessionFull(dir_ + "/typed.json");
  ASSERT_FALSE(typed.has_value());
  EXPECT_TRUE(base::HasPrefix(typed.error().Message(), "解析会话 " + dir_ + "/typed.json: "));

  // A folder exists but cannot be read as a file, so it must not pass for a missing session.
  ASSERT_TRUE(base::MkdirAll(dir_ + "/folder").has_value());
  auto folder = LoadSessionFull(dir_ + "/folder");
  ASSERT_FALSE(folder.has_value());
  EXPECT_TRUE(base::HasPrefix(folder.error().Message(), "read " + dir_ + "/folder: "))
      << folder.error().Message();
}

TEST_F(StoreTest, FailedFirstSaveLeavesNoCurrentFile) {
  // Only the parent is made, so that a plain file can take the place of the sessions folder and
  // the first save has nowhere to go.
  ASSERT_TRUE(base::MkdirAll(root_ + "/.vyx").has_value());
  ASSERT_TRUE(base::WriteFileAtomic(dir_, "not a folder", 0600).has_value());
  Store store(root_, Fixed(LastOfJanuary()));
  EXPECT_FALSE(store.SaveSession({Msg("user", "x")}).has_value());
  EXPECT_EQ(store.Current(), "");
  ASSERT_TRUE(base::RemoveAll(dir_).has_value());
  // The same store recovers once the obstacle is gone, and it gets the plain name: the failed
  // attempt neither claimed a name nor left the store attached to one.
  auto p = store.SaveSession({Msg("user", "x")});
  ASSERT_TRUE(p.has_value());
  EXPECT_EQ(base::BaseName(*p), "session-20260131-142501.json");
}

// A command of the session may replace ".vyx" (or "sessions") with a link to another folder: the
// store refuses to write through it, also after its first save.
TEST_F(StoreTest, APlantedLinkInPlaceOfItsFoldersIsNeverWrittenThrough) {
  testutil::TempDir outside_dir("store-outside");
  const std::string& outside = outside_dir.path();
  Store store(root_, Fixed(LastOfJanuary()));
  // This save has to succeed first, so that the store already has a current file and a known
  // folder when the link appears. The check for links must be made again at later saves.
  ASSERT_TRUE(store.SaveSession({Msg("user", "x")}).has_value());
  // The link is tried at the inner folder first and then at the outer one.
  for (const std::string& planted : {dir_, root_ + "/.vyx"}) {
    // In the second round this also clears the link planted in the first. Only the link may go,
    // which the check of the outside folder after the loop confirms.
    ASSERT_TRUE(base::RemoveAll(root_ + "/.vyx").has_value());
    if (planted == dir_) {
      // For a link in place of "sessions" its parent has to be a real folder again.
      ASSERT_TRUE(base::MkdirAll(root_ + "/.vyx").has_value());
    }
    ASSERT_EQ(::symlink(outside.c_str(), planted.c_str()), 0);
    auto saved = store.SaveSession({Msg("user", "y")});
    ASSERT_FALSE(saved.has_value());
    EXPECT_EQ(saved.error().Message(), planted + " is not a folder of its own (a symbolic link there is never "
                                                 "followed); nothing is read or written there");
    // A store without a current file takes the path of a first save, which creates folders, and
    // must refuse the link just as well.
    Store fresh(root_, Fixed(LastOfJanuary()));
    EXPECT_FALSE(fresh.SaveSession({Msg("user", "z")}).has_value());
  }
  EXPECT_TRUE(base::IsDir(outside));
  EXPECT_EQ(testutil::FolderNames(outside), std::vector<std::string>{});
}

// A command may rename the whole root and put a link to another folder in its place: the store
// keeps to the folder it opened, under its new name.
TEST_F(StoreTest, ARootSwappedForALinkKeepsItsFilesWhereTheyWere) {
  testutil::TempDir outside_dir("store-outside");
  const std::string& outside = outside_dir.path();
  // The root is a subfolder of the temporary one, so the test can rename it and put a link under
  // its old name.
  Store store(root_ + "/ws", Fixed(LastOfJanuary()));
  ASSERT_TRUE(store.SaveSession({Msg("user", "first")}).has_value());
  ASSERT_EQ(::rename((root_ + "/ws").c_str(), (root_ + "/moved").c_str()), 0);
  ASSERT_EQ(::symlink(outside.c_str(), (root_ + "/ws").c_str()), 0);
  // The path of the root now leads elsewhere, but the store reaches its files through the folder
  // it has opened, which the rename does not affect.
  ASSERT_TRUE(store.SaveSession({Msg("user", "first"), Msg("assistant", "second")}).has_value());
  store.ResetCurrent();
  // After the reset this save claims a new name, so creating a file is shown to stay in the moved
  // folder as well as rewriting one.
  ASSERT_TRUE(store.SaveSession({Msg("user", "third")}).has_value());
  EXPECT_EQ(store.ListSessions(0).size(), 2u);
  auto latest = store.LatestSessionFull();
  ASSERT_TRUE(latest.has_value()) << latest.error().Message();
  ASSERT_EQ(latest->messages.size(), 1u);
  EXPECT_EQ(latest->messages[0].content, "third");
  EXPECT_EQ(testutil::FolderNames(outside), std::vector<std::string>{});
  // The two sessions, the record of the one written last (its name and its numbers) and the lock
  // of the current one.
  EXPECT_EQ(testutil::FolderNames(root_ + "/moved/.vyx/sessions").size(), 5u);
}

// A link (or a pipe) planted among the sessions is listed under its name and never read: loading
// it is refused, and a pipe stalls nothing.
TEST_F(StoreTest, APlantedSessionLinkIsNeverRead) {
  testutil::TempDir outside_dir("store-outside");
  std::string secret = outside_dir / "secret.json";
  // A well-formed session on purpose: if the link were followed, the load would succeed and the
  // title in the list would read "private words".
  testutil::WriteFile(secret, R"({"version":1,"messages":[{"role":"user","content":"private words"}]})");
  ASSERT_TRUE(base::MkdirAll(dir_).has_value());
  // The year 2999 puts both planted names ahead of any real session, so they are the first
  // candidates for the latest one.
  ASSERT_EQ(::symlink(secret.c_str(), (dir_ + "/session-29991231-235959.json").c_str()), 0);
  // Opening a pipe for reading normally blocks until someone opens it for writing. Nobody does
  // here, so a careless open would hang the test.
  ASSERT_EQ(::mkfifo((dir_ + "/session-29991231-235958.json").c_str(), 0600), 0);
  Store store(root_, Fixed(LastOfJanuary()));
  std::vector<SessionInfo> list = store.ListSessions(0);
  ASSERT_EQ(list.size(), 2u);
  EXPECT_EQ(list[0].title, "session-29991231-235959.json");
  EXPECT_EQ(list[1].title, "session-29991231-235958.json");
  for (const SessionInfo& info : list) {
    auto loaded = store.Load(info);
    ASSERT_FALSE(loaded.has_value());
    EXPECT_NE(loaded.error().Message().find(info.name), std::string::npos) << loaded.error().Message();
  }
  // Planted files leave no record of a session written last, so the names decide and the link
  // comes first. The result is an error and not a quiet step to the next file, which would pass
  // off another history as the latest.
  auto latest = store.LatestSessionFull();
  ASSERT_FALSE(latest.has_value());
  EXPECT_EQ(latest.error().Message(), dir_ + "/session-29991231-235959.json is a symbolic link; a link there is "
                                             "never followed, nothing was read");
}

// Tests the title rules on histories in memory, without a store or files.
TEST(SessionTitleTest, LastUserMessageWithText) {
  struct Case {
    const char* name;
    std::vector<llm::Message> history;
    std::string want;
  };
  // Ten characters over the limit of 60, so the expected title is 60 of them followed by the
  // ellipsis.
  std::string seventy(70, 'x');
  const Case cases[] = {
      {"blank first line",
       {Msg("user", "   \n  a short sentence  \nmore\nlines")},
       "a short sentence"},
      {"system notice skipped",
       {Msg("user", "real question"), Msg("assistant", "a"),
        Msg("user", "[system notice] background job finished")},
       "real question"},
      {"last user wins", {Msg("user", "first"), Msg("user", "second")}, "second"},
      {"blank user skipped", {Msg("user", "kept"), Msg("user", " \n\t")}, "kept"},
      {"long line clipped", {Msg("user", seventy)}, std::string(60, 'x') + "\u2026"},
      {"no user", {Msg("assistant", "hi")}, ""},
  };
  for (const Case& c : cases) EXPECT_EQ(SessionTitle(c.history), c.want) << c.name;
}

// A year the clock cannot hold still sorts by its name, newest first, but carries no time.
TEST_F(StoreTest, AStampPastTheClocksRangeSortsByNameWithoutATime) {
  Put("session-20260131-142501.json", R"({"version":1,"messages":[{"role":"user","content":"now"}]})");
  // A clock that counts 64-bit nanoseconds from 1970 ends in the year 2262. The stamp is well
  // formed, but converting it would overflow, so the entry keeps its place by name and carries no
  // time.
  Put("session-29991231-235959.json", R"({"version":1,"messages":[{"role":"user","content":"far"}]})");
  std::vector<SessionInfo> list = Store(root_).ListSessions(0);
  ASSERT_EQ(list.size(), 2u);
  EXPECT_EQ(list[0].title, "far");
  EXPECT_FALSE(list[0].when.has_value());
  EXPECT_EQ(list[1].title, "now");
  EXPECT_EQ(list[1].when, LastOfJanuary());
}

// Mixes readable, unreadable, oddly named and foreign entries in one folder, to fix both the order
// of the list and what is left out of it.
TEST_F(StoreTest, ListingOrderTimesAndOddFiles) {
  Put("session-20260131-142501.json", R"({"version":1,"messages":[{"role":"user","content":"old"}]})");
  Put("session-20260201-090000.json", R"({"version":1,"messages":[{"role":"user","content":"new"}]})");
  Put("session-20260131-142501-2.json", "{");  // unreadable: its name is the title
  Put("notes.json", R"({"messages":[{"role":"user","content":"n"}]})");
  Put("session-20261301-000000.json", "{}");  // month 13: no time
  Put("readme.txt", "ignored");
  ASSERT_TRUE(base::MkdirAll(dir_ + "/dir.json").has_value());  // folders are skipped

  Store store(root_);
  std::vector<SessionInfo> list = store.ListSessions(0);
  std::vector<std::string> names;
  for (const SessionInfo& info : list) names.push_back(info.name);
  // By the time in the name, then by the suffix ("-2" was claimed after the plain name), then the
  // names without a time.
  EXPECT_EQ(names, (std::vector<std::string>{
                       "session-20260201-090000.json", "session-20260131-142501-2.json",
                       "session-20260131-142501.json", "session-20261301-000000.json",
                       "notes.json"}));
  EXPECT_EQ(list[0].title, "new");
  EXPECT_EQ(list[1].title, "session-20260131-142501-2.json");
  EXPECT_EQ(list[1].when, LastOfJanuary());
  EXPECT_EQ(list[2].when, LastOfJanuary());
  // Month 13 matches the digits of the pattern but is no date, so this name is sorted with those
  // that carry no time. They go in descending byte order, which puts "session-..." before
  // "notes.json".
  EXPECT_FALSE(list[3].when.has_value());
  EXPECT_EQ(list[3].title, "session-20261301-000000.json");
  EXPECT_EQ(list[4].title, "n");
  EXPECT_FALSE(list[4].when.has_value());

  ASSERT_EQ(store.ListSessions(1).size(), 1u);
  EXPECT_EQ(store.ListSessions(1)[0].name, "session-20260201-090000.json");
  // A negative limit means no limit, like 0. The five are the JSON files; the text file and the
  // folder named "dir.json" are not counted.
  EXPECT_EQ(store.ListSessions(-1).size(), 5u);

  // The newest is the first of that order; notes.json only when nothing else is there.
  EXPECT_EQ(store.LatestSessionFull()->messages.at(0).content, "new");
  for (const char* name : {"session-20260201-090000.json", "session-20260131-142501.json",
                           "session-20260131-142501-2.json", "session-20261301-000000.json"}) {
    // Removed behind the store's back: the next call must look at the folder again and not rely on
    // an earlier listing.
    ASSERT_TRUE(base::RemoveAll(dir_ + "/" + name).has_value());
  }
  EXPECT_EQ(store.LatestSessionFull()->messages.at(0).content, "n");
}

// Sets the order of the names against the order of writing and checks that the record kept by the
// saves decides between them.
TEST_F(StoreTest, TheLatestSessionIsTheOneWrittenLastWhateverItsName) {
  // Local time went back between the two (another time zone, the repeated hour in autumn): the
  // session written last has the name that sorts first.
  auto later_clock = Fixed(LastOfJanuary() + std::chrono::hours(5));
  Store first(root_, later_clock);
  ASSERT_TRUE(first.SaveSession({Msg("user", "first")}));
  Store second(root_, Fixed(LastOfJanuary()));
  // Lends the same single message every time, so the later turn's save has nothing new to write.
  Store::HistoryLender lend = [](const Store::HistoryUse& use) { use({Msg("user", "second")}, 1); };
  ASSERT_TRUE(second.SaveStep(lend));
  EXPECT_EQ(Store(root_).LatestSessionFull()->messages.at(0).content, "second");
  // Going on in the first again makes it the last one written; a record whose file is gone leaves
  // the order to the names.
  ASSERT_TRUE(first.SaveSession({Msg("user", "first"), Msg("assistant", "again")}));
  EXPECT_EQ(Store(root_).LatestSessionFull()->messages.at(1).content, "again");
  // The file already holds this history, and the save still makes it the session written last.
  // Going on in a session counts, not whether its bytes changed.
  ASSERT_TRUE(second.SaveTurn(lend));
  EXPECT_EQ(Store(root_).LatestSessionFull()->messages.at(0).content, "second");
  // The record now names a file that is gone. It must not lead to an error or an empty history
  // while another session is there.
  ASSERT_EQ(::unlink(second.Current().c_str()), 0);
  EXPECT_EQ(Store(root_).LatestSessionFull()->messages.at(0).content, "first");
}

// Plays two processes with two stores in one: the lock has to keep them apart even within the same
// process.
TEST_F(StoreTest, ASessionAnotherStoreWritesIsNeverContinuedButGetsAFileOfItsOwn) {
  Store first(root_, Fixed(LastOfJanuary()));
  auto path = first.SaveSession({Msg("user", "one"), Msg("assistant", "first's answer")});
  ASSERT_TRUE(path.has_value());
  // A second vyxh resuming the same session while the first goes on with it.
  auto second = std::make_unique<Store>(root_, Fixed(LastOfJanuary()));
  // The file is unchanged since it was loaded, so the lock that the first store holds is the only
  // reason for the refusal.
  EXPECT_FALSE(second->Continue(*LoadSessionFull(*path)));
  EXPECT_EQ(second->Current(), "");
  Store::HistoryLender lend = [](const Store::HistoryUse& use) {
    use({Msg("user", "one"), Msg("assistant", "first's answer"), Msg("user", "second's turn")}, 1);
  };
  // Without a current file the step's save starts a new one and writes the whole history,
  // including the part that came from the other session.
  auto own = second->SaveStep(lend);
  ASSERT_TRUE(own.has_value());
  EXPECT_NE(*own, *path);
  // The first store is not disturbed by the refused attempt and goes on in its own file; the two
  // conversations part from here.
  ASSERT_TRUE(first.SaveSession({Msg("user", "one"), Msg("assistant", "first's answer"), Msg("user", "first's turn")}));
  EXPECT_EQ(LoadSessionFull(*path)->messages.back().content, "first's turn");
  EXPECT_EQ(LoadSessionFull(*own)->messages.back().content, "second's turn");
  // Once the first is done with it, it may be continued; no lock is left behind.
  first.ResetCurrent();
  // Moves the second store from its own file to this one, which gives up the lock of the former
  // and takes that of the latter.
  EXPECT_TRUE(second->Continue(*LoadSessionFull(*path)));
  EXPECT_FALSE(Store(root_).Continue(*LoadSessionFull(*path)));
  // Destroying the store releases its last lock. The first store is still alive but has no current
  // file, so no lock file has a reason to exist.
  second.reset();
  for (const std::string& name : testutil::FolderNames(dir_)) EXPECT_FALSE(base::HasSuffix(name, ".lock")) << name;
}

// Compared as text in descending order, "-2" would come before "-10"; compared as numbers, 10 is
// the newer. The time goes first, so "142459-3" is last in spite of its suffix.
TEST_F(StoreTest, SuffixesCountAsNumbersWithinOneSecond) {
  for (const char* name : {"session-20260131-142501.json", "session-20260131-142501-2.json",
                           "session-20260131-142501-10.json", "session-20260131-142459-3.json"}) {
    // Doubled braces are how fmt writes literal ones; the single pair takes the name. Each file
    // holds its own name as its message, which shows below which one was loaded.
    Put(name, fmt::format(R"({{"version":1,"messages":[{{"role":"user","content":"{}"}}]}})", name));
  }
  Store store(root_);
  std::vector<std::string> names;
  for (const SessionInfo& info : store.ListSessions(0)) names.push_back(info.name);
  EXPECT_EQ(names, (std::vector<std::string>{
                       "session-20260131-142501-10.json", "session-20260131-142501-2.json",
                       "session-20260131-142501.json", "session-20260131-142459-3.json"}));
  EXPECT_EQ(store.LatestSessionFull()->messages.at(0).content, "session-20260131-142501-10.json");
}

TEST_F(StoreTest, StaleTemporariesOfKilledSavesGoWhenTheFolderIsOpened) {
  // The three names have the same form, a dot, the target and ".new-" with 16 hex digits, so the
  // test depends only on the age and on the target.
  const std::string stale = ".session-20260131-142501.json.new-0123456789abcdef";
  const std::string fresh = ".session-20260131-142502.json.new-0123456789abcdef";
  const std::string foreign = ".notes.json.new-0123456789abcdef";
  for (const std::string& name : {stale, fresh, foreign}) Put(name, "{half");
  for (const std::string& name : {stale, foreign}) {
    // Two minutes back, past the limit of one minute. The pair sets the access time and the
    // modification time.
    struct timespec old[2] = {{time(nullptr) - 120, 0}, {time(nullptr) - 120, 0}};
    ASSERT_EQ(utimensat(AT_FDCWD, (dir_ + "/" + name).c_str(), old, 0), 0);
  }
  Store store(root_);
  // Listing opens the folder, and that first opening does the clean-up. None of the three
  // temporaries is taken for a session.
  EXPECT_TRUE(store.ListSessions(0).empty());
  EXPECT_FALSE(base::FileExists(dir_ + "/" + stale));
  EXPECT_TRUE(base::FileExists(dir_ + "/" + fresh)) << "a save in progress keeps its temporary";
  EXPECT_TRUE(base::FileExists(dir_ + "/" + foreign)) << "only the store's own names";
}

// Only a folder that is not there is no history: one that cannot be opened is an error, never an
// empty history that a caller would go on from and save over.
TEST_F(StoreTest, ASessionsFolderThatCannotBeOpenedIsAnError) {
  ASSERT_TRUE(base::MkdirAll(root_ + "/.vyx").has_value());
  testutil::WriteFile(dir_, "not a folder");
  Store store(root_);
  // Unlike a missing folder, this one must be reported, and the message has to name the path so
  // that the user can find the obstacle.
  auto latest = store.LatestSessionFull();
  ASSERT_FALSE(latest.has_value());
  EXPECT_NE(latest.error().Message().find(dir_), std::string::npos) << latest.error().Message();
  // The listing has no way to return an error, so the same folder gives an empty list here.
  EXPECT_TRUE(store.ListSessions(0).empty());
}

TEST_F(StoreTest, MissingFolderListsNothing) {
  // Not even the root exists. Asking for sessions must be answered with "none" and not with an
  // error, since that is the state before the first save.
  Store store(root_ + "/nowhere");
  EXPECT_TRUE(store.ListSessions(0).empty());
  auto latest = store.LatestSessionFull();
  ASSERT_TRUE(latest.has_value());
  EXPECT_TRUE(latest->messages.empty());
  EXPECT_EQ(store.SessionsDir(), root_ + "/nowhere/.vyx/sessions");
  EXPECT_EQ(Store("").SessionsDir(), ".vyx/sessions");
}

}  // namespace
}  // namespace vyx::store
