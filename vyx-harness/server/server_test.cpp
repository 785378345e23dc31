// The conversation store on a temporary data folder with real harnesses and the fake provider:
// token file, creation, lazy loading, listing, response ids and snapshots, history override.
#include "vyx-harness/server/server.h"

#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

#include <re2/re2.h>

#include "base/event.h"
#include "base/fs.h"
#include "base/scope_exit.h"
#include "vyx-harness/server/api.h"
#include "testing/files.h"
#include "vyx-harness/server/testing_util.h"

namespace vyx::server {
namespace {

using testing::ReadText;
using testing::ServerTest;
using testing::TempDir;
using testing::WriteText;

// Masks off the file type bits so a result compares directly with 0600. The zeroed struct makes a
// failed stat give 0, which matches no mode the tests expect.
int Mode(const std::string& path) {
  struct stat st {};
  ::stat(path.c_str(), &st);
  return st.st_mode & 0777;
}

// Joins type and message so one comparison checks both, as in "not_found|session is archived". An
// error of another kind gets a prefix no expected text has, so the comparison fails and still
// shows its message.
std::string ApiMessage(const base::Error& e) {
  const ApiError* api = AsApiError(e);
  return api ? api->type + "|" + api->message : "no api error: " + e.Message();
}

TEST(TokenTest, CreatedReadAndReplacedWhenBlank) {
  TempDir dir;
  std::string path = dir / "token";
  auto made = LoadOrCreateToken(path);
  ASSERT_TRUE(made);
  EXPECT_TRUE(RE2::FullMatch(*made, "[0-9a-f]{48}"));
  EXPECT_EQ(ReadText(path), *made);
  EXPECT_EQ(Mode(path), 0600);
  EXPECT_EQ(*LoadOrCreateToken(path), *made) << "read back as it is";

  WriteText(path, " \n\t");
  ::chmod(path.c_str(), 0644);
  auto fresh = LoadOrCreateToken(path);
  ASSERT_TRUE(fresh);
  EXPECT_TRUE(RE2::FullMatch(*fresh, "[0-9a-f]{48}"));
  EXPECT_EQ(Mode(path), 0600) << "a blank older file with a wider mode is replaced";

  // Surrounding white space is not part of the token: the file holds four bytes, the token is the
  // first three.
  WriteText(path, "abc\n");
  EXPECT_EQ(*LoadOrCreateToken(path), "abc");
}

TEST(TokenTest, NewTakesAGivenTokenWithoutTouchingTheFile) {
  TempDir dir;
  auto srv = Server::New(dir.path(), "given");
  ASSERT_TRUE(srv);
  EXPECT_EQ((*srv)->Token(), "given");
  EXPECT_FALSE(base::FileExists(dir / "token"));
  EXPECT_TRUE(base::IsDir(dir / "conversations"));
  // One server a data folder: a second one is refused while the first lives.
  auto second = Server::New(dir.path(), "given");
  ASSERT_FALSE(second);
  EXPECT_EQ(second.error().Message(), "数据目录 " + dir.path() + " 正由另一个 vyxh server 使用");
  // Destroying the server gives the data folder up. Without this the next New would be refused
  // just as the second one was.
  srv->reset();
  auto read = Server::New(dir.path(), "");
  ASSERT_TRUE(read);
  EXPECT_EQ((*read)->Token().size(), 48u);
  EXPECT_EQ((*read)->DataDir(), dir.path());
}

TEST_F(ServerTest, DefaultClientIsTheSettingsActiveConnection) {
  // Clears variables that the surrounding environment may set, so that the settings file written
  // next is what decides the client.
  for (const char* var : {"VYX_MODEL", "OPENAI_BASE_URL", "OPENAI_API_KEY"}) ::unsetenv(var);
  WriteText(home_ / "settings.json",
            R"({"plugins": [], "default": "fake/m1", "providers": {"fake": {"base_url": ")" + fake_.BaseUrl() +
                R"(", "api_key": "k", "models": ["m1"]}}})");
  auto client = DefaultClient();
  ASSERT_TRUE(client) << client.error().Message();
  EXPECT_EQ((*client)->ModelRef(), "fake/m1");
  // The fingerprint is used here only by comparison: it differs from 0 while the file exists,
  // changes with the content even if that no longer parses, and is 0 once the file is gone.
  int64_t fp = SettingsFingerprint();
  EXPECT_NE(fp, 0);
  WriteText(home_ / "settings.json", "{broken");
  EXPECT_NE(SettingsFingerprint(), fp);
  EXPECT_FALSE(DefaultClient());
  srv_->SetClientFactory(DefaultClient);
  auto s = srv_->NewSession(base::Context::Background(), nullptr);
  ASSERT_FALSE(s);
  // rfind with position 0 is a test for a prefix. Only the prefix is fixed, because what follows
  // comes from the settings error.
  EXPECT_EQ(s.error().Message().rfind("构建模型客户端: ", 0), 0u) << s.error().Message();
  std::remove((home_ / "settings.json").c_str());
  EXPECT_EQ(SettingsFingerprint(), 0);
}

TEST_F(ServerTest, NewConversationFolderMetaAndWorkspaceRule) {
  TempDir elsewhere;
  VyxSessionConfig cfg;
  cfg.workspace = elsewhere.path();
  cfg.system_prompt = "sp";
  cfg.policy = "write-workspace";
  cfg.max_steps = 7;
  auto s = MustCreate(&cfg);
  ASSERT_TRUE(s);
  EXPECT_TRUE(ValidSID(s->ID()));
  EXPECT_EQ(s->Meta().workspace, elsewhere.path());
  EXPECT_EQ(s->Root()->MaxSteps(), 7);
  EXPECT_EQ(s->Harness()->Policy(), "write-workspace");
  std::string meta = ReadText(s->Dir() + "/meta.json");
  // A full match also pins the key order and the one-space indent, and shows that a new
  // conversation writes no further key, such as an archived mark.
  EXPECT_TRUE(RE2::FullMatch(meta, "\\{\n \"id\": \"[0-9a-f]{16}\",\n \"created_at\": \"[^\"]+\",\n \"workspace\": \"[^\"]+\",\n"
                                   " \"system_prompt\": \"sp\",\n \"policy\": \"write-workspace\",\n \"max_steps\": 7\n\\}"))
      << meta;
  EXPECT_EQ(Mode(s->Dir() + "/meta.json"), 0600);
  EXPECT_TRUE(base::IsDir(s->Dir() + "/responses"));

  // A path that does not exist and one that is a plain file: neither can serve as a workspace, so
  // the conversation gets a folder of its own instead of an error.
  for (std::string named : {elsewhere / "missing", std::string("/etc/hostname")}) {
    VyxSessionConfig bad;
    bad.workspace = named;
    auto t = MustCreate(&bad);
    ASSERT_TRUE(t);
    EXPECT_EQ(t->Meta().workspace, t->Dir() + "/workspace") << named;
    EXPECT_TRUE(base::IsDir(t->Dir() + "/workspace"));
  }
  // One conversation with the named workspace and two that fell back to their own.
  EXPECT_EQ(srv_->ListConversations().value().size(), 3u);
}

TEST_F(ServerTest, ConcurrentFirstLoadsBuildOneHarness) {
  std::string id = MustCreateAnswered()->ID();
  auto fresh = Restart();
  // Read after the first conversation was made and the server restarted, so the difference below
  // counts only the builds of the two racing lookups.
  int before = builds_;
  std::shared_ptr<Session> a, b;
  std::thread t1([&] { a = fresh->GetSession(id).value_or(nullptr); });
  std::thread t2([&] { b = fresh->GetSession(id).value_or(nullptr); });
  t1.join();
  t2.join();
  ASSERT_TRUE(a);
  EXPECT_EQ(a, b);
  EXPECT_EQ(builds_ - before, 1);
  // A later lookup hands out the loaded session again, the same pointer and not an equal copy.
  EXPECT_EQ(*fresh->GetSession(id), a);
}

TEST_F(ServerTest, AConversationLookedUpWhileItIsMadeIsTheOneBeingMade) {
  // The conversation is listed once its meta is written, before its harness is built: a lookup
  // then must wait for it, not load a second copy of the same folder.
  base::Event building, go_on;
  // Atomic because a lookup that wrongly built its own harness would call the factory from a
  // second thread.
  std::atomic<int> calls{0};
  srv_->SetClientFactory([&]() -> base::Result<std::shared_ptr<llm::Client>> {
    // Only the first call blocks. A second build would run straight through and show up as another
    // pointer and a count of 2, not as a hang.
    if (calls++ == 0) {
      building.Set();
      go_on.Wait();
    }
    return llm::NewClient("fake", fake_.BaseUrl(), "k", "fake-model");
  });
  std::shared_ptr<Session> made, found;
  std::thread maker([&] { made = MustCreate(); });
  // Once the factory has been entered, the meta file is on disk but the harness is not built. That
  // is the window in which the listing below must find exactly one conversation.
  building.Wait();
  std::vector<SessionMeta> listed = srv_->ListConversations().value();
  ASSERT_EQ(listed.size(), 1u);
  std::thread looker([&] { found = srv_->GetSession(listed[0].id).value_or(nullptr); });
  // (Before the fix the lookup built its own copy at once; give it the chance, then let the maker go.)
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  // Has to come before the joins: the maker is blocked on this event, and the lookup waits for the
  // maker.
  go_on.Set();
  maker.join();
  looker.join();
  ASSERT_TRUE(made);
  EXPECT_EQ(found.get(), made.get());
  EXPECT_EQ(calls, 1) << "one harness";
}

TEST_F(ServerTest, ABurstOfNewConversationsIsMadeAFewAtATime) {
  // At most DiskWorkSlots() makers build at once, the others wait their turn, and so does a load;
  // a maker whose request has ended makes nothing.
  const int slots = static_cast<int>(Server::DiskWorkSlots());
  // Made and then left on disk by the restart, so the later GetSession has to build a harness and
  // competes with the makers for a slot.
  std::string unloaded = MustCreateAnswered()->ID();
  Restart();
  // Shared between the factory calls and the test. The factory counts itself in and out under the
  // mutex, and waiting on the condition releases that mutex, so other builds can still enter and
  // be counted.
  struct Gate {
    base::Mutex mu;
    base::CondVar cv;
    int entered VYX_GUARDED_BY(mu) = 0;  // harness builds begun
    int inside VYX_GUARDED_BY(mu) = 0;
    // The highest value `inside` ever reached, which is the number of builds that really
    // overlapped.
    int most VYX_GUARDED_BY(mu) = 0;
    bool go VYX_GUARDED_BY(mu) = false;
  } gate;
  srv_->SetClientFactory([&]() -> base::Result<std::shared_ptr<llm::Client>> {
    base::MutexLock lock(gate.mu);
    // With 4 slots, calls 1 to 4 are held and call 5 would pass. Were the limit not kept, the
    // fifth call would still raise `entered`, and the check below would see it.
    bool held = ++gate.entered <= slots;  // the first ones stay until the test lets them go
    gate.most = std::max(gate.most, ++gate.inside);
    gate.cv.NotifyAll();
    if (held) gate.cv.Wait(gate.mu, [&]() VYX_REQUIRES(gate.mu) { return gate.go; });
    --gate.inside;
    return llm::NewClient("fake", fake_.BaseUrl(), "k", "fake-model");
  });
  std::vector<std::thread> threads;
  // Two makers more than there are slots, so that exactly two are left waiting while the first
  // ones are held.
  for (int i = 0; i < slots + 2; ++i) threads.emplace_back([&] { MustCreate(); });
  base::Event loaded;
  std::shared_ptr<Session> found;
  {
    base::MutexLock lock(gate.mu);
    // The 30 seconds are only an upper bound: the wait ends as soon as every slot is taken by a
    // held build. The load is started after that, so it cannot get a slot first.
    EXPECT_TRUE(gate.cv.WaitFor(gate.mu, std::chrono::seconds(30),
                                [&]() VYX_REQUIRES(gate.mu) { return gate.entered >= slots; }));
    threads.emplace_back([&] {
      found = srv_->GetSession(unloaded).value_or(nullptr);
      loaded.Set();
    });
    // (Before, every maker and the load built at once: give them the chance.)
    EXPECT_FALSE(gate.cv.WaitFor(gate.mu, std::chrono::milliseconds(200),
                                 [&]() VYX_REQUIRES(gate.mu) { return gate.entered > slots; }));
  }
  EXPECT_FALSE(loaded.IsSet());
  // Polls the server's own count until it is exactly n, so each step below starts from a known
  // queue and not from a guess about thread timing.
  auto await_waiting = [&](size_t n) {
    while (srv_->DiskWorkWaiting() != n) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  };
  await_waiting(3);  // the two makers beyond the slots and the load
  // A maker whose request ended before it came makes nothing, and neither does one whose request
  // ends while it waits: it leaves the queue then, so the turns given back go to the others.
  auto [ended, end] = base::WithCancel(base::Context::Background());
  end();
  base::Result<std::shared_ptr<Session>> came_late = srv_->NewSession(ended, nullptr);
  // Turns either outcome into text, so that a conversation made by mistake is named in the failure
  // message and no error is read from a success.
  EXPECT_EQ(came_late ? std::string("made ") + (*came_late)->ID() : came_late.error().Message(), "context canceled");
  auto [ctx, cancel] = base::WithCancel(base::Context::Background());
  // Starts as a success holding a null pointer. The check for failure after the joins can
  // therefore pass only if the thread stored its error.
  base::Result<std::shared_ptr<Session>> gave_up = nullptr;
  // The init-capture gives the thread its own copy of the context. C++17 does not let a lambda
  // capture the name of a structured binding directly.
  threads.emplace_back([&, ctx = ctx] { gave_up = srv_->NewSession(ctx, nullptr); });
  // The three from before and this maker. Cancelling earlier could end the request before it had
  // queued, which is the case already checked above.
  await_waiting(4);
  cancel();
  // Read once without polling: the count must be back from 4 to 3 when cancel() returns, not only
  // when the thread gets to run.
  EXPECT_EQ(srv_->DiskWorkWaiting(), 3u) << "the maker whose request ended still waits for a turn";
  {
    // The flag changes under the mutex, so a factory call cannot test it, miss the notification
    // and then sleep for good.
    base::MutexLock lock(gate.mu);
    gate.go = true;
    gate.cv.NotifyAll();
  }
  // `gave_up` and `found` are written by the threads without a lock, so they may be read only
  // after the joins.
  for (auto& t : threads) t.join();
  ASSERT_FALSE(gave_up);
  EXPECT_EQ(gave_up.error().Message(), "context canceled");
  ASSERT_TRUE(found);
  EXPECT_EQ(found->ID(), unloaded);
  base::MutexLock lock(gate.mu);
  // Equality checks both sides: the builds never went over the limit, and they did fill it.
  EXPECT_EQ(gate.most, slots);
  // The slots + 2 makers and the conversation made at the start. The two cancelled requests add
  // nothing.
  EXPECT_EQ(srv_->ListConversations().value().size(), static_cast<size_t>(slots) + 3);
}

// A create that fails leaves no conversation behind, also when its folder cannot be removed at once
// (here a file system mounted inside it; under descriptor pressure, the removal's own opens): it is
// neither listed nor loaded, and goes later.
TEST_F(ServerTest, AFailedCreateWhoseFolderCannotGoAtOnceIsHiddenAndRemovedLater) {
  if (::geteuid() != 0) GTEST_SKIP() << "mounting a file system needs root";
  std::string dir, mounted;
  // The factory runs when the new conversation's folder already exists, which lets the test mount
  // something inside it before the create fails. A mount point cannot be removed, so the clean-up
  // is refused.
  srv_->SetClientFactory([&]() -> base::Result<std::shared_ptr<llm::Client>> {
    std::vector<std::string> made = testutil::FolderNames(data_ / "conversations");
    if (made.size() == 1) dir = data_ / ("conversations/" + made[0]);
    if (!dir.empty() && ::mount("tmpfs", (dir + "/workspace").c_str(), "tmpfs", 0, "size=64k") == 0) {
      mounted = dir + "/workspace";
    }
    return base::Errf("no model client");
  });
  // Covers the early returns of failed assertions too; a mount left behind would also keep the
  // temporary data folder from being deleted.
  auto unmount = base::ScopeExit([&] {
    if (!mounted.empty()) ::umount(mounted.c_str());
  });
  auto made = srv_->NewSession(base::Context::Background(), nullptr);
  ASSERT_FALSE(made);
  if (mounted.empty()) GTEST_SKIP() << "no file system could be mounted here";
  const std::string id = base::BaseName(dir);
  ASSERT_TRUE(base::IsDir(dir)) << "the removal was refused";
  EXPECT_TRUE(srv_->ListConversations().value().empty());
  EXPECT_EQ(ApiMessage(srv_->GetSession(id).error()), "not_found|unknown session " + id);

  ASSERT_EQ(::umount(mounted.c_str()), 0);
  // Tells the scope exit that there is nothing left to unmount.
  mounted.clear();
  srv_->SetLoadLimits(Server::kMaxLoaded, Server::kIdleLimit);  // the unloading task looks now
  auto deadline = std::chrono::steady_clock::now() + std::chrono::minutes(1);
  while (base::IsDir(dir) && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_FALSE(base::IsDir(dir));
}

TEST_F(ServerTest, LookupErrors) {
  // ValidSID refuses each of these: the upper-case one has the right 16 characters but the wrong
  // alphabet, the others have 3, 15, 15 and 17 characters.
  for (std::string id : {"abc", "0123456789ABCDEF", "0123456789abcde", "../../etc/passw", "0123456789abcdef0"}) {
    auto r = srv_->GetSession(id);
    ASSERT_FALSE(r);
    EXPECT_EQ(ApiMessage(r.error()), "not_found|unknown session " + id);
    EXPECT_FALSE(srv_->HasLoadLock(id)) << id;
  }
  // Well formed, but no such folder exists. The answer is the same as for a malformed id.
  auto missing = srv_->GetSession("0123456789abcdef");
  EXPECT_EQ(ApiMessage(missing.error()), "not_found|unknown session 0123456789abcdef");
  EXPECT_FALSE(srv_->HasLoadLock("0123456789abcdef")) << "a finished lookup leaves no lock behind";

  // A conversation folder without any meta.json counts as corrupt, not as unknown.
  ASSERT_TRUE(base::MkdirAll(data_ / "conversations/00000000000000aa"));
  auto corrupt = srv_->GetSession("00000000000000aa");
  ASSERT_FALSE(corrupt);
  EXPECT_EQ(ApiMessage(corrupt.error()).rfind("invalid_request|corrupt session meta: ", 0), 0u)
      << ApiMessage(corrupt.error());
  WriteText(data_ / "conversations/00000000000000bb/meta.json", "{\"id\": ");
  auto unparsed = srv_->GetSession("00000000000000bb");
  ASSERT_FALSE(unparsed);
  EXPECT_EQ(ApiMessage(unparsed.error()).rfind("invalid_request|corrupt session meta: ", 0), 0u);
  // A record that cannot be read is no fault of the stored data.
  ASSERT_TRUE(base::MkdirAll(data_ / "conversations/00000000000000dd/meta.json"));
  // Here meta.json is a folder, so the read itself fails. That is reported as a server error,
  // unlike the missing and the cut-off record above.
  auto unread = srv_->GetSession("00000000000000dd");
  ASSERT_FALSE(unread);
  EXPECT_EQ(ApiMessage(unread.error()).rfind("server_error|load session: ", 0), 0u) << ApiMessage(unread.error());
  EXPECT_FALSE(srv_->HasLoadLock("00000000000000dd"));
  EXPECT_TRUE(srv_->ListConversations().value().empty());

  auto original = MustCreate();
  ASSERT_TRUE(base::MkdirAll(data_ / "conversations/00000000000000cc"));
  // The copied record still carries the original's id, which differs from the name of the folder
  // it now lies in.
  WriteText(data_ / "conversations/00000000000000cc/meta.json", ReadText(original->Dir() + "/meta.json"));
  auto copied = srv_->GetSession("00000000000000cc");
  ASSERT_FALSE(copied);
  EXPECT_EQ(ApiMessage(copied.error()),
            "invalid_request|corrupt session meta: meta.json names conversation \"" + original->ID() + "\"");
  EXPECT_EQ(srv_->ListConversations().value().size(), 1u) << "the copy is not listed";
  // Takes the original out of memory and off the disk, so that the count of 1 at the end can only
  // be the archived conversation.
  srv_->DropSession(original->ID());
  ASSERT_TRUE(base::RemoveAll(original->Dir()));

  auto s = MustCreate();
  ASSERT_TRUE(s->Archive());
  EXPECT_EQ(ApiMessage(srv_->GetSession(s->ID()).error()), "not_found|session is archived");
  // After a restart nothing is left in memory, so the refusal must come from the archived mark
  // that Archive wrote to meta.json.
  EXPECT_EQ(ApiMessage(Restart()->GetSession(s->ID()).error()), "not_found|session is archived");
  EXPECT_EQ(srv_->ListConversations().value().size(), 1u) << "archived conversations are listed";
}

TEST_F(ServerTest, ListIsNewestFirst) {
  auto a = MustCreate();
  auto b = MustCreate();
  // This is 08:00 UTC, an hour before b, although its text sorts after b's. Ordering by the raw
  // strings would put a first.
  a->Meta().created_at = "2026-01-01T10:00:00+02:00";
  b->Meta().created_at = "2026-01-01T09:00:00Z";  // later than a
  ASSERT_TRUE(WriteMeta(a->Dir(), a->Meta()));
  ASSERT_TRUE(WriteMeta(b->Dir(), b->Meta()));
  auto list = srv_->ListConversations().value();
  ASSERT_EQ(list.size(), 2u);
  EXPECT_EQ(list[0].id, b->ID());
  EXPECT_EQ(list[1].id, a->ID());
}

TEST_F(ServerTest, DropSessionForgetsAndLoadsAgain) {
  auto s = MustCreate();
  srv_->DropSession(s->ID());
  auto again = srv_->GetSession(s->ID());
  ASSERT_TRUE(again);
  // The test still holds the old session, so its address cannot be reused and different pointers
  // do mean a second load.
  EXPECT_NE(*again, s);
  srv_->DropSession("0000000000000000");  // not loaded: nothing
}

// Two policy changes at once: the meta file ends with the policy the conversation runs under.
TEST_F(ServerTest, ConcurrentPolicyChangesLeaveTheFileWithThePolicyInForce) {
  auto s = MustCreate();
  for (int round = 0; round < 50; ++round) {
    std::atomic<int> ready{0};
    auto change = [&](const char* policy) {
      // Each thread spins until all four have arrived, so that their changes really overlap.
      ++ready;
      while (ready.load() < 4) std::this_thread::yield();
      for (int i = 0; i < 10; ++i) ASSERT_TRUE(s->ChangePolicy(policy, true));
    };
    std::vector<std::thread> changes;
    for (const char* policy : {"off", "write-workspace", "off", "write-workspace"}) changes.emplace_back(change, policy);
    for (auto& t : changes) t.join();
    auto meta = ReadMeta(s->Dir());
    ASSERT_TRUE(meta) << meta.error().Message();
    // This holds because ChangePolicy keeps one lock over both the harness change and the file
    // write. With the write outside it, the file could end with the policy of the thread that
    // changed first.
    ASSERT_EQ(meta->policy, s->Harness()->Policy()) << "round " << round;
  }
}

TEST_F(ServerTest, ResponseIdsRollbackAndSnapshots) {
  auto s = MustCreate();
  std::string sid = s->ID();
  EXPECT_EQ(s->CurRespID(), "");
  std::string first = *s->NextResp();
  EXPECT_EQ(first, "resp_" + sid + "_0001");
  s->RollbackResp(first);
  EXPECT_EQ(s->CurRespID(), "");
  // The number comes back because it was neither stored nor retired; that it was already recorded
  // as issued does not matter within the same process.
  EXPECT_EQ(*s->NextResp(), first);

  ResponseResource r;
  r.id = first;
  r.status = "completed";
  ASSERT_TRUE(s->SaveSnap(r));
  EXPECT_EQ(Mode(s->SnapPath(1)), 0600);
  // Leading zeros and a plus sign are accepted, so all three spellings parse to 1 and lead to the
  // same snapshot file.
  for (std::string spelled : {"resp_" + sid + "_1", "resp_" + sid + "_0001", "resp_" + sid + "_+01"}) {
    auto parsed = ParseRespID(spelled);
    ASSERT_TRUE(parsed) << spelled;
    EXPECT_EQ(parsed->first, sid);
    EXPECT_EQ(s->LoadSnap(parsed->second)->id, first);
  }
  for (std::string bad : {"resp_" + sid, "resp_" + sid + "_0", "resp_" + sid + "_-1", "resp_" + sid + "_x",
                          "rsp_" + sid + "_1", std::string("resp_ABC_1"), "resp_" + sid + "_1_2"}) {
    EXPECT_EQ(ParseRespID(bad).error().Message(), "malformed response id") << bad;
  }

  // A number whose snapshot exists is never handed out again; a rollback returns the tail to what
  // it was before, skipped numbers included.
  WriteText(s->SnapPath(2), "{}");
  // The tail is 1 and number 2 has a file, so NextResp moves on to 3. The rollback then restores
  // the remembered tail 1, not 3 - 1 = 2.
  std::string third = *s->NextResp();
  EXPECT_EQ(third, "resp_" + sid + "_0003");
  s->RollbackResp(third);
  EXPECT_EQ(s->CurRespID(), first);
  s->RollbackResp("resp_" + sid + "_0009");  // not the tail: nothing
  EXPECT_EQ(s->CurRespID(), first);

  // A failed background turn is stored before its rollback: its number is skipped as any stored one.
  std::string failed = *s->NextResp();
  ResponseResource f;
  f.id = failed;
  f.status = "failed";
  ASSERT_TRUE(s->SaveSnap(f));
  s->RollbackResp(failed);
  EXPECT_EQ(s->CurRespID(), first);
  // Counting restarts from tail 1: 2 and 3 both have snapshots now, so 4 is the first free number.
  EXPECT_EQ(*s->NextResp(), "resp_" + sid + "_0004");
  EXPECT_EQ(s->LoadSnap(3)->status, "failed");
  EXPECT_FALSE(s->LoadSnap(9));

  // A retired id (its stream announced it) is never handed out again; the tail goes back.
  std::string retired = *s->NextResp();
  EXPECT_EQ(retired, "resp_" + sid + "_0005");
  // Raises the reuse floor to 5 as well as moving the tail back to 4. The next number is max(4, 5)
  // + 1 = 6, where a plain rollback would have given 5 again.
  s->RetireResp(retired);
  EXPECT_EQ(s->CurRespID(), "resp_" + sid + "_0004");
  EXPECT_EQ(*s->NextResp(), "resp_" + sid + "_0006");
}

TEST_F(ServerTest, SnapshotFailuresAreLoggedAndForeignIdsIgnored) {
  auto s = MustCreate();
  ResponseResource foreign;
  foreign.id = "not-a-response-id";
  // The id is parsed before anything is staged, so a foreign one fails without touching the
  // responses folder.
  EXPECT_FALSE(s->SaveSnap(foreign));
  EXPECT_EQ(s->MaxSnapSeq(), 0);

  ResponseResource r;
  // Must precede the removal: NextResp records the issued number inside the responses folder and
  // would fail without it.
  r.id = *s->NextResp();
  ASSERT_TRUE(base::RemoveAll(s->Dir() + "/responses"));
  WriteText(s->Dir() + "/responses", "a file where the folder was");
  ::testing::internal::CaptureStderr();
  EXPECT_FALSE(s->SaveSnap(r));
  std::string log = ::testing::internal::GetCapturedStderr();
  EXPECT_NE(log.find("server: response snapshot " + r.id + " not saved: "), std::string::npos) << log;
  EXPECT_EQ(ReadText(s->Dir() + "/responses"), "a file where the folder was");
}

TEST_F(ServerTest, NumberingContinuesAfterTheGreatestSnapshot) {
  auto s = MustCreate();
  WriteText(s->SnapPath(7), "{}");
  WriteText(s->Dir() + "/responses/notes.txt", "x");
  auto fresh = Restart();
  auto loaded = fresh->GetSession(s->ID());
  ASSERT_TRUE(loaded);
  // The scan takes the greatest number, gaps included, and skips names such as notes.txt that are
  // not digits throughout once .json is cut off.
  EXPECT_EQ((*loaded)->MaxSnapSeq(), 7);
  EXPECT_EQ((*loaded)->CurRespID(), "resp_" + s->ID() + "_0007");
  EXPECT_EQ(*(*loaded)->NextResp(), "resp_" + s->ID() + "_0008");
  // Four digits are a minimum width, so greater numbers simply get longer and are not cut.
  EXPECT_EQ((*loaded)->SnapPath(10000), s->Dir() + "/responses/10000.json");
}

TEST_F(ServerTest, HistoryOverrideAcceptsOnlyPrefixes) {
  auto s = MustCreate();
  fake_.Script(nlohmann::json::array({{{"content", "hi there"}}}));
  ASSERT_TRUE(s->Root()->RunTurn(base::Context::Background(), "hello", true));
  std::vector<llm::Message> history = s->Root()->History();
  // One message ahead of the user's, the user's own, and the answer.
  ASSERT_EQ(history.size(), 3u);
  std::vector<std::string> wire;
  for (const auto& m : history) wire.push_back(base::WriteJson(llm::ToJson(m)));

  auto whole = s->HistoryCut(wire);
  ASSERT_TRUE(whole) << whole.error().Message();
  EXPECT_EQ(whole->size(), 3u);

  std::vector<std::string> longer = wire;
  longer.push_back(wire.back());
  // The length is compared before any content, so the error speaks of 4 against 3 and not of a
  // message that differs.
  EXPECT_EQ(s->HistoryCut(longer).error().Message(), "长度 4 超过当前历史 3 条");

  // Keys in another order, values equal: accepted; cut back to the user message. The history
  // stays as it is until a turn puts the cut in place.
  std::vector<std::string> reordered = {wire[0], R"({"content":"hello","role":"user"})"};
  auto cut = s->HistoryCut(reordered);
  ASSERT_TRUE(cut) << cut.error().Message();
  EXPECT_EQ(cut->back().content, "hello");
  // HistoryCut parses into a new list and leaves the root's history alone.
  EXPECT_EQ(s->Root()->History().size(), 3u);
  EXPECT_EQ(s->Harness()->Store()->Current(), "");

  // An empty "content" where the current message has none (its wire form leaves the key out).
  fake_.Script(nlohmann::json::array({{{"tool_calls", {{{"id", "c1"}, {"name", "todo_write"}, {"arguments", R"({"todos":[]})"}}}}},
                                      {{"content", "done"}}}));
  ASSERT_TRUE(s->Root()->RunTurn(base::Context::Background(), "again", true));
  auto now = s->Root()->History();
  size_t call_at = 0;
  for (size_t i = 0; i < now.size(); ++i) {
    if (!now[i].tool_calls.empty()) call_at = i;
  }
  // Index 0 would also mean that no message with tool calls was found.
  ASSERT_GT(call_at, 0u);
  std::vector<std::string> prefix;
  for (size_t i = 0; i < call_at; ++i) prefix.push_back(base::WriteJson(llm::ToJson(now[i])));
  auto call = llm::ToJson(now[call_at]);
  ASSERT_FALSE(call.contains("content"));
  // The comparison looks at the keys as well: an empty "content" is not the same as none. All
  // earlier entries match, so the error must name this one, counted from 1.
  call["content"] = "";
  prefix.push_back(base::WriteJson(call));
  EXPECT_EQ(s->HistoryCut(prefix).error().Message(),
            fmt::format("第 {} 条与当前历史不一致（必须是当前历史的前缀）", call_at + 1));
}

TEST(WireMessageTest, ContentFormsAndErrors) {
  auto text = WireToMessage(R"({"role":"user","content":"hi","name":"n"})");
  ASSERT_TRUE(text);
  EXPECT_EQ(text->content, "hi");
  EXPECT_EQ(text->name, "n");
  auto parts = WireToMessage(R"({"role":"user","content":[{"type":"text","text":"a"},{"type":"image_url","image_url":{"url":"data:,"}}]})");
  ASSERT_TRUE(parts);
  ASSERT_EQ(parts->content_parts.size(), 2u);
  EXPECT_EQ(parts->content_parts[1].image_url->url, "data:,");
  // A null content is accepted and leaves the text empty, while the tool calls are still read.
  auto calls = WireToMessage(R"({"role":"assistant","content":null,"tool_calls":[{"id":"c","type":"function","function":{"name":"f","arguments":"{}"}}]})");
  ASSERT_TRUE(calls);
  EXPECT_EQ(calls->tool_calls.at(0).Name(), "f");
  EXPECT_EQ(calls->content, "");
  // The first character picks the branch: "[" means a list of parts, anything else must be a
  // string or null. The error prefix tells which branch refused the value.
  EXPECT_EQ(WireToMessage(R"({"content":5})").error().Message().rfind("content 字符串: ", 0), 0u);
  EXPECT_EQ(WireToMessage(R"({"content":[5]})").error().Message().rfind("content 数组: ", 0), 0u);
  EXPECT_FALSE(WireToMessage("[]"));

  // All numbers are widened to doubles before comparing, so 1, 1.0 and 1e0 are equal. Key order
  // and spacing are lost in parsing.
  EXPECT_TRUE(JsonSemanticallyEqual(R"({"a":1,"b":[1.0,"x"]})", R"( { "b" : [1, "x"], "a" : 1e0 } )"));
  EXPECT_FALSE(JsonSemanticallyEqual(R"({"a":1})", R"({"a":1,"b":null})"));
  // Text that does not parse equals nothing, not even the identical text.
  EXPECT_FALSE(JsonSemanticallyEqual("{", "{"));
}

}  // namespace
}  // namespace vyx::server
