// The terminal manager with real shells on real pseudo-terminals (bash, or small scripts named by
// SHELL), bound in a running headless application whose events the tests read; and with a scripted
// terminal where a test needs reads of exact sizes.
#include "tavlo/internal/desktop/terminal/terminal_manager.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/socket.h>

#include <atomic>
#include <cstdlib>

#include "base/crypto.h"
#include "base/process.h"
#include "tavlo/tests/app_runner.h"
#include "tavlo/tests/support.h"
#include "testing/files.h"

namespace tavlo::desktop {
namespace {

using namespace std::chrono_literals;
using tavlo::testing::DesktopEvent;
using tavlo::testing::RunningApp;

// The helpers call the manager by its bound method names with JSON arguments, so these tests also
// cover the conversion of arguments and results. Output can be observed in two ways: as events
// while it arrives, or by reading the scroll-back, which also holds what came earlier.
class TerminalTest : public ::testing::Test {
 protected:
  // HOME, SHELL and the profile are in place before a session starts. Tests that need another
  // shell set SHELL again just before their own start; sessions already running keep theirs.
  void SetUp() override {
    base::IgnoreSigpipe();  // as the desktop process does
    ::setenv("HOME", home_.c_str(), 1);
    ::setenv("SHELL", "/bin/bash", 1);
    // A plain prompt and no bracketed-paste marks around command output.
    testutil::WriteFile(home_ + "/.bash_profile", "PS1='$ '\nbind 'set enable-bracketed-paste off'\n");
    app_ = std::make_unique<RunningApp>(std::vector<platform::Service>{GetTerminalManager().AsService()});
  }

  base::Result<std::string> Start(const std::string& dir, int cols = 80, int rows = 24) {
    VYX_ASSIGN_OR_RETURN(base::OrderedJson r, app_->Call("TerminalManager.StartTerm", base::Json::array({dir, cols, rows})));
    return r["id"].get<std::string>();
  }
  // A failed start is recorded but does not stop the test, which goes on with an empty id. The
  // error is read only when the expectation fails, so it exists whenever it is used.
  std::string MustStart(const std::string& dir = "") {
    auto id = Start(dir);
    EXPECT_TRUE(id.has_value()) << id.error().Message();
    return id.value_or("");
  }
  // The map drops the JSON reply, leaving callers only success or the error.
  base::Status Write(const std::string& id, const std::string& text) {
    return app_->Call("TerminalManager.WriteTerm", base::Json::array({id, text})).map([](auto&&) {});
  }
  // The data stays base64 here, as the binding delivers it; Output() and the tests decode it.
  base::Result<TermReadDTO> Read(const std::string& id, int64_t from) {
    VYX_ASSIGN_OR_RETURN(base::OrderedJson r, app_->Call("TerminalManager.ReadTerm", base::Json::array({id, from})));
    return TermReadDTO{r["from"].get<int64_t>(), r["to"].get<int64_t>(), r["data"].get<std::string>()};
  }
  // The whole scroll-back as text.
  std::string Output(const std::string& id) {
    // A failed read counts as no output, so a WaitOutput poll goes on until its limit.
    auto r = Read(id, 0);
    return r ? base::Base64Decode(r->data).value_or("") : "";
  }
  // Each poll searches the whole scroll-back again, so text printed before the call is found too.
  // The needle must differ from the echoed command line, or it would match before the command has
  // run.
  bool WaitOutput(const std::string& id, const std::string& needle) {
    return tavlo::testing::WaitFor([&] { return Output(id).find(needle) != std::string::npos; }, 60s);
  }
  // The exit code of the session's exit event, or nullopt when none came within 15 s.
  std::optional<int> WaitExit(const std::string& id) {
    std::optional<int> code;
    app_->WaitEvent(
        [&](const DesktopEvent& e) {
          // The session id is part of the event's name, so exits of other sessions are passed
          // over.
          if (e.name != "tavlo:term-exit:" + id) return false;
          code = e.datum.get<int>();
          return true;
        },
        15s);
    return code;
  }
  std::vector<TermInfoDTO> List() {
    auto r = app_->Call("TerminalManager.ListTerm", base::Json::array());
    std::vector<TermInfoDTO> out;
    for (const auto& j : r.value()) out.push_back({j["id"], j["cwd"], j["alive"]});
    return out;
  }
  // An executable script for SHELL (body with its "#!" line).
  std::string Script(const std::string& name, const std::string& body) {
    std::string path = tmp_ / name;
    testutil::WriteFile(path, body + "\n", 0755);
    return path;
  }

  // The order of these members matters: home_ is built from tmp_, and app_, declared last, is
  // destroyed before the folder is removed.
  testutil::TempDir tmp_{"term"};
  std::string home_ = tmp_ / "home";
  std::unique_ptr<RunningApp> app_;
};

TEST_F(TerminalTest, OutputArrivesAsEventsAndTheScrollBackCatchesUp) {
  std::string id = MustStart(tmp_.path());
  ASSERT_EQ(id.size(), 16u);
  EXPECT_EQ(id.find_first_not_of("0123456789abcdef"), std::string::npos);
  ASSERT_TRUE(Write(id, "echo h''i\n"));  // the echoed command line does not hold "hi"
  // The output line, after the echo of the command line.
  std::string seen;
  EXPECT_TRUE(app_->WaitEvent(
      [&](const DesktopEvent& e) {
        if (e.name != "tavlo:term-data:" + id) return false;
        std::string bytes = base::Base64Decode(e.datum.get<std::string>()).value();
        EXPECT_LE(bytes.size(), 4096u);
        // Output may be cut anywhere between events, even inside "hi\r\n", so the pieces are
        // joined before the search. The terminal turns the shell's "\n" into "\r\n".
        seen += bytes;
        return seen.find("hi\r\n") != std::string::npos;
      },
      15s))
      << seen;
  auto r = Read(id, 0);
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(r->from, 0);
  // At least, not equal: the next prompt may have reached the scroll-back after the last event
  // seen here.
  EXPECT_GE(r->to, static_cast<int64_t>(seen.size()));
  EXPECT_NE(base::Base64Decode(r->data).value().find("hi\r\n"), std::string::npos);
  ASSERT_EQ(List().size(), 1u);
  EXPECT_EQ(List()[0].cwd, tmp_.path());
  EXPECT_TRUE(List()[0].alive);
}

TEST_F(TerminalTest, SizesAreClampedAtStartAndResize) {
  struct Case {
    int cols, rows;
    std::string stty;  // what "stty size" prints: rows, then columns
  };
  // Columns are held to 10..500 and rows to 4..300. Thus 5x2 becomes 10 columns by 4 rows, printed
  // as "4 10", the limits themselves pass unchanged, and -7 ends at the lower limit instead of
  // wrapping to a large unsigned value.
  const Case cases[] = {{5, 2, "4 10"}, {1000, 400, "300 500"}, {10, 4, "4 10"}, {500, 300, "300 500"}, {-7, 0, "4 10"}};
  for (const Case& c : cases) {
    auto id = Start(tmp_.path(), c.cols, c.rows);
    ASSERT_TRUE(id.has_value());
    ASSERT_TRUE(Write(*id, "echo SIZE:$(stty size)\n"));
    EXPECT_TRUE(WaitOutput(*id, "SIZE:" + c.stty + "\r\n")) << c.cols << "x" << c.rows << ": " << Output(*id);
    ASSERT_TRUE(app_->Call("TerminalManager.KillTerm", base::Json::array({*id})));
  }
  std::string id = MustStart(tmp_.path());
  for (const Case& c : cases) {
    ASSERT_TRUE(app_->Call("TerminalManager.ResizeTerm", base::Json::array({id, c.cols, c.rows})));
    // Each answer carries a number of its own, so an earlier one cannot match.
    std::string n = std::to_string(c.cols + 5000);
    // The shell computes the number, so for 5 columns the echoed line holds "SIZE$((5005))" and
    // only the answer holds "SIZE5005:4 10".
    ASSERT_TRUE(Write(id, "echo SIZE$((" + n + ")):$(stty size)\n"));
    EXPECT_TRUE(WaitOutput(id, "SIZE" + n + ":" + c.stty + "\r\n")) << Output(id);
  }
}

TEST_F(TerminalTest, FolderMustExistAndEmptyMeansHome) {
  testutil::WriteFile(tmp_ / "file.txt", "x");
  // A path that exists but is a regular file is refused with the same message as a missing one.
  for (const std::string& bad : {tmp_ / "file.txt", tmp_ / "missing"}) {
    auto r = Start(bad);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().Message(), "工作目录不存在:" + bad);
  }
  // A refused start must leave no session behind.
  EXPECT_TRUE(List().empty());
  std::string id = MustStart("");
  ASSERT_TRUE(Write(id, "echo DIR:$(pwd)\n"));
  EXPECT_TRUE(WaitOutput(id, "DIR:" + home_ + "\r\n")) << Output(id);
  ASSERT_EQ(List().size(), 1u);
  EXPECT_EQ(List()[0].cwd, home_);
}

TEST_F(TerminalTest, ScrollBackKeepsTheNewest256KiB) {
  // Output processing off, so the 300,000 bytes arrive as written.
  ::setenv("SHELL",
           Script("burst.sh", "#!/bin/sh\nstty -opost; python3 -c 'import sys; sys.stdout.buffer.write(bytes(i % 251 for i in "
                              "range(300000)))'; exec sleep 60")
               .c_str(),
           1);
  std::string id = MustStart(tmp_.path());
  // The content is compared only after the whole burst has been read, because until then both ends
  // of the kept range still move. The script's final sleep keeps the session running meanwhile.
  ASSERT_TRUE(tavlo::testing::WaitFor([&] { return Read(id, 0).value().to == 300000; }, 60s)) << Read(id, 0)->to;
  std::string all;
  // The same pattern as the script writes. Its period of 251 divides no power of two, so a block
  // misplaced by 256 or 4096 bytes would show.
  for (int i = 0; i < 300000; ++i) all.push_back(static_cast<char>(i % 251));
  struct Case {
    int64_t cursor, from;
    size_t bytes;
  };
  // The oldest byte kept is 300000 - 262144 = 37856. Cursors before it, negative ones included,
  // are moved up to it; 100000 is within range and yields the remaining 200000 bytes; a cursor at
  // or past the end yields nothing and reports 300000.
  for (const Case& c : {Case{0, 37856, 262144}, Case{-5, 37856, 262144}, Case{100000, 100000, 200000},
                        Case{300000, 300000, 0}, Case{400000, 300000, 0}}) {
    auto r = Read(id, c.cursor);
    ASSERT_TRUE(r.has_value());
    EXPECT_EQ(r->from, c.from) << c.cursor;
    EXPECT_EQ(r->to, 300000) << c.cursor;
    std::string data = base::Base64Decode(r->data).value();
    EXPECT_EQ(data.size(), c.bytes) << c.cursor;
    // A plain comparison keeps a failure from printing hundreds of kilobytes of binary data.
    EXPECT_TRUE(data == all.substr(static_cast<size_t>(c.from))) << c.cursor;
  }
  EXPECT_TRUE(app_->Call("TerminalManager.KillTerm", base::Json::array({id})));
  // A killed session reports -1, unlike a shell that exits by itself.
  EXPECT_EQ(WaitExit(id), -1);
}

TEST_F(TerminalTest, ExitCodesAndTheClosedTerminal) {
  std::string id = MustStart(tmp_.path());
  ASSERT_TRUE(Write(id, "exit 3\n"));
  EXPECT_EQ(WaitExit(id), 3);
  // The exit event comes before the session is marked as ended, so the flag has to be polled.
  ASSERT_TRUE(tavlo::testing::WaitFor([&] { return !List().empty() && !List()[0].alive; }, 60s));
  EXPECT_TRUE(Read(id, 0).has_value());  // still readable
  // The reader closes the terminal right after it marked the session.
  EXPECT_TRUE(tavlo::testing::WaitFor(
      [&] {
        auto w = Write(id, "\n");
        return !w && w.error().Message() == "write /dev/ptmx: file already closed";
      },
      5s));
  // The write loop above has seen the terminal closed, so this error no longer depends on timing.
  auto rs = app_->Call("TerminalManager.ResizeTerm", base::Json::array({id, 80, 24}));
  ASSERT_FALSE(rs.has_value());
  EXPECT_EQ(rs.error().Message(), "ioctl /dev/ptmx: file already closed");
  // Killing an ended session reports the close error but still removes it, as the empty list below
  // shows.
  auto k = app_->Call("TerminalManager.KillTerm", base::Json::array({id}));
  ASSERT_FALSE(k.has_value());
  EXPECT_EQ(k.error().Message(), "close /dev/ptmx: file already closed");
  EXPECT_TRUE(List().empty());
}

// A background child keeps the terminal open after its shell is gone, so waiting for the terminal
// to close would leave the held session hanging. Both sessions must end alike, and the sleep is
// killed separately at the end because it can outlive its shell.
TEST_F(TerminalTest, KilledShellEndsItsSessionEvenWhenAChildHoldsTheTerminal) {
  std::string plain = MustStart(tmp_.path());
  std::string held = MustStart(tmp_.path());
  // The second "=" marks the end of the number for the parsing below.
  ASSERT_TRUE(Write(held, "sleep 1000 & echo pid=$!=\n"));
  ASSERT_TRUE(WaitOutput(held, "\r\npid="));
  std::string out = Output(held);
  // The 6 skips "\r\npid=", so "\r\npid=4321=" yields 4321. Requiring the line break rules out the
  // echoed command, where "echo " precedes "pid=".
  size_t at = out.find("\r\npid=") + 6;
  pid_t child = std::stoi(out.substr(at, out.find('=', at) - at));
  for (const std::string& id : {plain, held}) {
    ASSERT_TRUE(app_->Call("TerminalManager.KillTerm", base::Json::array({id})));
    EXPECT_EQ(WaitExit(id), -1);
    auto r = Read(id, 0);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().Message(), kNoTermSession);
  }
  EXPECT_TRUE(List().empty());
  ::kill(child, SIGKILL);
}

TEST_F(TerminalTest, TenExitedSessionsAreKeptAndRunningOnesNeverPruned) {
  // Started while SHELL is still bash, so this session stays alive while the later ones run
  // /bin/true and end at once. It is also the oldest, which makes it the first to go if pruning
  // went by age alone.
  std::string running = MustStart(tmp_.path());
  ::setenv("SHELL", "/bin/true", 1);
  std::vector<std::string> ended;
  // Eleven is one more than the number of ended sessions kept, so exactly one must be dropped: 12
  // sessions become 11 with the running one.
  for (int i = 0; i < 11; ++i) ended.push_back(MustStart(tmp_.path()));
  for (const std::string& id : ended) EXPECT_EQ(WaitExit(id), 0);
  // The last reader marks and prunes right after its event.
  ASSERT_TRUE(tavlo::testing::WaitFor([&] { return List().size() == 11; }, 60s)) << List().size();
  std::vector<TermInfoDTO> list = List();
  int exited = 0;
  for (size_t i = 0; i < list.size(); ++i) {
    if (i > 0) {
      // The list is sorted by id, and the strict comparison also rules out duplicates.
      EXPECT_LT(list[i - 1].id, list[i].id);
    }
    if (list[i].id == running) {
      EXPECT_TRUE(list[i].alive);
    } else {
      EXPECT_FALSE(list[i].alive);
      ++exited;
    }
  }
  EXPECT_EQ(exited, 10);
}

TEST_F(TerminalTest, UnknownIds) {
  // Killing an unknown id succeeds, so a repeated kill does no harm; the other calls need a
  // session and report that there is none.
  EXPECT_TRUE(app_->Call("TerminalManager.KillTerm", base::Json::array({"0123456789abcdef"})));
  for (auto r : {app_->Call("TerminalManager.ReadTerm", base::Json::array({"0123456789abcdef", 0})),
                 app_->Call("TerminalManager.WriteTerm", base::Json::array({"0123456789abcdef", "x"})),
                 app_->Call("TerminalManager.ResizeTerm", base::Json::array({"0123456789abcdef", 80, 24}))}) {
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().Message(), kNoTermSession);
  }
}

// SetUp ignores SIGPIPE in this process, and an ignored signal stays ignored across exec. Unless
// the start restores the default, yes would outlive head, fail its write and print an error
// instead of dying silently.
TEST_F(TerminalTest, BrokenPipesEndQuietly) {
  std::string id = MustStart(tmp_.path());
  // The marker is echoed after the pipeline, so an error message from it would already be in the
  // output. The echoed command holds "$((6*7))", not 42.
  ASSERT_TRUE(Write(id, "yes | head -1; echo MARK-$((6*7))\n"));
  ASSERT_TRUE(WaitOutput(id, "MARK-42"));
  EXPECT_EQ(Output(id).find("roken pipe"), std::string::npos) << Output(id);
}

TEST_F(TerminalTest, TheShellGetsOnlyTheStandardDescriptors) {
  // An exec would pass this socket on to the shell, so the script reports a fourth descriptor
  // unless the start closes or withholds it.
  int sock = ::socket(AF_INET, SOCK_STREAM, 0);  // deliberately without close-on-exec
  ASSERT_GE(sock, 0);
  // Python keeps no descriptor of its script, so what it finds open came from the start.
  ::setenv("SHELL",
           Script("fds.py",
                  "#!/usr/bin/env python3\nimport os, time\n"
                  "def is_open(fd):\n  try:\n    os.fstat(fd)\n    return True\n  except OSError:\n    return False\n"
                  "print('fds:', [fd for fd in range(1024) if is_open(fd)], flush=True)\ntime.sleep(60)")
               .c_str(),
           1);
  std::string id = MustStart(tmp_.path());
  EXPECT_TRUE(WaitOutput(id, "fds: [0, 1, 2]\r\n")) << Output(id);
  ::close(sock);
}

TEST_F(TerminalTest, AdapterStarts80x24AndReadsRawBytes) {
  // The adapter shares the manager with the bound service, so WaitOutput, which goes through the
  // application, sees the adapter's session.
  TermAdapter adapter(GetTerminalManager());
  auto id = adapter.NewTerm("");
  ASSERT_TRUE(id.has_value());
  ASSERT_TRUE(adapter.WriteTerm(*id, "echo SIZE:$(stty size)\n"));
  EXPECT_TRUE(WaitOutput(*id, "SIZE:24 80\r\n"));
  auto r = adapter.ReadTerm(*id, 0);
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(r->from, 0);
  // The data is raw here, not base64, so with from at 0 its size equals the end position.
  EXPECT_EQ(r->to, static_cast<int64_t>(r->data.size()));
  EXPECT_NE(r->data.find("SIZE:24 80\r\n"), std::string::npos);
  auto list = adapter.ListTerms();
  ASSERT_EQ(list.size(), 1u);
  EXPECT_EQ(list[0].id, *id);
  EXPECT_EQ(list[0].cwd, home_);
  EXPECT_TRUE(list[0].alive);
  EXPECT_TRUE(adapter.KillTerm(*id));
  EXPECT_TRUE(adapter.KillTerm(*id));  // gone: no error
  EXPECT_FALSE(adapter.ReadTerm(*id, 0).has_value());
}

// A terminal that hands out scripted reads, then ends as a shell that exited with 3 would.
class ScriptedPty : public TermPty {
 public:
  explicit ScriptedPty(std::vector<std::string> reads) : reads_(std::move(reads)) {}
  base::Result<size_t> Read(char* buf, size_t n) override {
    // Linux reports an input/output error on the master side once the last holder of the terminal
    // has closed it, so the script ends the same way and not with a read of zero bytes.
    if (next_ == reads_.size()) return base::Errf("read /dev/ptmx: input/output error");
    const std::string& r = reads_[next_++];
    // A scripted read is handed over whole, so it must fit the reader's buffer; the 5000-byte one
    // below thus needs a buffer of at least that size.
    EXPECT_LE(r.size(), n);
    r.copy(buf, n);
    return r.size();
  }
  base::Status Resize(uint16_t, uint16_t) override { return base::Ok(); }
  base::Status Terminate() override { return base::Ok(); }
  base::Status Write(std::string_view) override { return base::Ok(); }

 private:
  std::vector<std::string> reads_;
  size_t next_ = 0;
};

TEST(TerminalReaderTest, ReadsBecomeEventsOfAtMost4096BytesAfterTheScrollBack) {
  // The application needs its listener before the manager exists, so the listener goes through
  // this pointer. It is set before StartTerm, hence before a data event can arrive.
  TerminalManager* manager = nullptr;
  std::atomic<int> behind{0};  // events whose bytes the scroll-back did not hold yet
  int64_t emitted = 0;
  std::vector<size_t> sizes;
  RunningApp app({}, [&](const DesktopEvent& e) {
    if (!e.name.starts_with("tavlo:term-data:")) return;
    std::string bytes = base::Base64Decode(e.datum.get<std::string>()).value();
    sizes.push_back(bytes.size());
    emitted += static_cast<int64_t>(bytes.size());
    // 16 is the length of "tavlo:term-data:"; the session id follows it.
    auto r = manager->ReadTerm(e.name.substr(16), 0);
    // The scroll-back must already reach past the bytes of this event. Otherwise a client that
    // reads it on receiving the event could miss output.
    if (!r || r->to < emitted) ++behind;
  });
  TerminalManager m([](const std::string&, uint16_t, uint16_t) -> base::Result<StartedPty> {
    // The reads cover a block larger than one event, an empty read in the middle, which must
    // neither end the session nor send an event, and a short one. The second member supplies the
    // exit code, 3.
    return StartedPty{std::make_unique<ScriptedPty>(std::vector<std::string>{std::string(5000, 'a'), "", "bc"}),
                      [] { return 3; }};
  });
  manager = &m;
  auto id = m.StartTerm("/", 80, 24);
  ASSERT_TRUE(id.has_value());
  ASSERT_TRUE(app.WaitEvent([&](const DesktopEvent& e) { return e.name == "tavlo:term-exit:" + id->id; }, 60s));
  // 5000 bytes are split into 4096 and 904, and the rest is not held back to be merged with the
  // next read.
  EXPECT_EQ(sizes, (std::vector<size_t>{4096, 904, 2}));
  EXPECT_EQ(behind, 0);
  // The exit event must follow all the data events, so a client can take it as the end of the
  // output.
  EXPECT_EQ(app.Events().back().datum, 3);
  auto r = m.ReadTerm(id->id, 0);
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(base::Base64Decode(r->data).value(), std::string(5000, 'a') + "bc");
}

}  // namespace
}  // namespace tavlo::desktop
