#include "vyx-harness/js/budget.h"

#include <malloc.h>

#include <atomic>
#include <chrono>
#include <new>
#include <thread>

#include <gtest/gtest.h>

#include "base/event.h"
#include "vyx-harness/js/interp.h"
#include "vyx-harness/js/lexer.h"
#include "vyx-harness/js/parser.h"

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
#include <sanitizer/allocator_interface.h>
#endif

namespace vyx::js {
namespace {

constexpr int64_t kSmallBudget = int64_t{8} << 20;
constexpr const char* kSpent = "js: script memory budget exceeded (its values held more than 8 MiB at once)";

std::string Outcome(const base::Result<Value>& r) { return r ? JSONStringify(*r) : "ERR " + r.error().Message(); }

TEST(MemAccountTest, ClaimsAreCountedGivenBackAndOutliveTheCreator) {
  MemAccount* account = MemAccount::New(1000);
  MemClaim outlives;
  {
    MemBinding bound(account);
    MemClaim a;
    ASSERT_TRUE(a.Add(600));
    EXPECT_GE(account->Used(), 600);
    EXPECT_FALSE(a.Add(600));  // would pass the limit: nothing is added, and the account is spent
    EXPECT_EQ(a.bytes(), 600);
    EXPECT_TRUE(account->Spent());
    a.Reset();
    MemClaim b;
    EXPECT_FALSE(b.Add(10));  // spent for good, even with room again
    b.SetExactly(10);         // memory already taken is still counted
    EXPECT_EQ(b.bytes(), 10);
    outlives = std::move(b);
  }
  EXPECT_EQ(account->Used(), 10);
  EXPECT_EQ(account->Peak(), 610);
  account->Release();  // the claim keeps the account; giving it back frees it (under ASan: no leak)
  outlives.Reset();

  MemClaim unbound;  // a thread without an account counts nothing
  EXPECT_TRUE(unbound.Add(int64_t{1} << 40));
  EXPECT_EQ(unbound.bytes(), 0);
}

// Scripts that take ever more memory each end with the budget error, the values they held
// staying within the budget (and the one value made when it ran out, counted after it was made);
// they are the cases that once took the machine's memory, made small.
TEST(InterpBudgetTest, ScriptsThatHoldTooMuchEndWithTheBudgetError) {
  const char* cases[] = {
      "let a = []; let s = 'z'.repeat(65536); while (true) { a = a.push(s + a.length); }",
      "let s = 'z'.repeat(65536); let parts = [s, s, s, s]; let keep = [];"
      "while (true) { keep = keep.push(parts.join('-')); }",
      "let s = 'z'.repeat(65536); let a = [1, 2, 3, 4]; let keep = [];"
      "while (true) { keep = keep.push(a.map((x) => s + x)); }",
      "let s = 'ab'.repeat(4000000); s.split('')",
      "let s = 'ab'.repeat(400000); s.split('b')",
      "let a = ['z']; while (true) { a = a.concat(a); }",
      "let s = ''; while (true) { s += 'z'.repeat(65536); }",
      "let t = 'z'.repeat(65536); let keep = []; while (true) { keep = keep.push(`${t}${keep.length}`); }",
      "let o = []; while (true) { o = o.push({a: 'x'.repeat(1000), b: [1, 2]}); }",
      "let fs = []; function mk(i) { return () => i } let i = 0; while (true) { fs = fs.push(mk(i)); i++ }",
      "JSON.parse('[' + '1,'.repeat(3000000) + '1]')",
      "JSON.parse('[' + '{\"a\":1},'.repeat(500000) + '{}]')",
      "let a = []; for (let i = 0; i < 300000; i++) { a = a.push(i) } let keep = []; while (true) { keep = keep.push(a.slice(1)); }",
  };
  for (const char* src : cases) {
    auto in = New({}, Limits{.memory = kSmallBudget});
    auto r = in->RunEvalCtx(base::Context::Background(), src);
    EXPECT_EQ(Outcome(r), std::string("ERR ") + kSpent) << src;
    EXPECT_LE(in->MemoryPeak(), kSmallBudget + 4096) << src;
  }
}

TEST(InterpBudgetTest, SharedValuesCountOnceAndFreedOnesComeBack) {
  auto in = New({}, Limits{.memory = kSmallBudget});
  // A 1 MiB text held by 2000 array places, and made and dropped 100 times.
  auto r = in->RunEvalCtx(base::Context::Background(),
                          "let s = 'z'.repeat(1048576); let a = [];"
                          "for (let i = 0; i < 2000; i++) { a = a.push(s) }"
                          "for (let i = 0; i < 100; i++) { let t = s + i; }"
                          "a.length");
  EXPECT_EQ(Outcome(r), "2000");
  EXPECT_LT(in->MemoryPeak(), 4 << 20);
  int64_t held = in->MemoryUsed();
  r = in->RunEvalCtx(base::Context::Background(), "a = 0; s = 0; 1");
  EXPECT_EQ(Outcome(r), "1");
  EXPECT_LT(in->MemoryUsed(), held - (1048576));
  // A caught budget error does not let the script go on.
  auto spent = New({}, Limits{.memory = kSmallBudget});
  r = spent->RunEvalCtx(base::Context::Background(),
                        "let a = []; try { while (true) { a = a.push('z'.repeat(65536) + 1) } } catch (e) { a = [] }"
                        "'went on'");
  EXPECT_EQ(Outcome(r), std::string("ERR ") + kSpent);
}

// The bytes the heap has handed out and not taken back (the sanitizers' allocators count theirs).
int64_t HeapInUse() {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
  return static_cast<int64_t>(__sanitizer_get_current_allocated_bytes());
#else
  struct mallinfo2 m = mallinfo2();
  return static_cast<int64_t>(m.uordblks + m.hblkhd);
#endif
}

// What parsing holds is claimed on the run's budget: the claims of the tokens (their list and
// texts) and of the tree (its nodes, lists and texts) cover the heap they take. Texts of 31
// characters are read a character at a time into a buffer of 60 bytes.
TEST(ParseBudgetTest, ClaimsCoverTheHeapOfTheTokensAndTheTree) {
  std::string texts, negations = "[", increments = "let a = 0;\n";
  for (int i = 0; i < 20000; ++i) {
    texts += "'" + std::string(31, char('a' + i % 26)) + "'\n";
    negations += "-" + std::to_string(i) + ",";
    increments += "a++\n";
  }
  negations += "0]";
  MemAccount* account = MemAccount::New(int64_t{1} << 40);
  {
    MemBinding bound(account);
    for (const std::string& src : {texts, negations, increments}) {
      SCOPED_TRACE(src.substr(0, 40));
      ParseBudget budget({});
      int64_t before = HeapInUse();
      auto toks = Lex(src, budget);
      ASSERT_TRUE(toks) << toks.error().Message();
      int64_t held = HeapInUse() - before;
      ASSERT_GT(held, 0) << "the heap's figures are not read here";
      // The allocator's own bytes per block differ a little from the claim's.
      EXPECT_GE(toks->claim.bytes(), held * 9 / 10) << held;
      toks = Tokens{};
      before = HeapInUse();
      auto prog = Parse(src);
      ASSERT_TRUE(prog) << prog.error().Message();
      held = HeapInUse() - before;
      EXPECT_GE((*prog)->claim.bytes(), held * 9 / 10) << held;
    }
  }
  account->Release();
}

// Parsing has a run's bounds: the memory of its decoded text, tokens and tree counts on the run's
// budget, and its time on the run's computing time and cancellation.
TEST(InterpBudgetTest, ParsingHasTheBoundsOfARun) {
  auto flat = [](int n) {
    std::string src = "let a = [";
    for (int i = 0; i < n; ++i) src += "1,";
    return src + "1]; a.length";
  };
  const std::string too_large = "ERR js: script too large: parsing it needs more than the memory budget (8 MiB)";
  auto in = New({}, Limits{.memory = kSmallBudget});
  EXPECT_EQ(Outcome(in->RunEvalCtx(base::Context::Background(), flat(1000000))), too_large);
  EXPECT_LE(in->MemoryPeak(), kSmallBudget + 4096);
  in = New({}, Limits{.memory = kSmallBudget});
  EXPECT_EQ(Outcome(in->RunEvalCtx(base::Context::Background(), flat(10000))), "10001");

  // A comment of 3 MiB has few tokens and no tree, but its text decoded takes 12 MiB; one of
  // 1 MiB fits.
  for (int mib : {3, 1}) {
    in = New({}, Limits{.memory = kSmallBudget});
    EXPECT_EQ(Outcome(in->RunEvalCtx(base::Context::Background(), "// " + std::string(mib << 20, 'x') + "\n1")),
              mib == 3 ? too_large : "1");
    EXPECT_LE(in->MemoryPeak(), kSmallBudget + 4096);
  }

  // Statements of two tokens and three nodes ("a++" is an assignment of a number): their tokens
  // fit in the budget, and the tree made beside them does not.
  std::string increments = "let a = 0;\n";
  for (int i = 0; i < 32000; ++i) increments += "a++\n";
  MemAccount* account = MemAccount::New(kSmallBudget);
  {
    MemBinding bound(account);
    ParseBudget budget({});
    auto toks = Lex(increments, budget);
    EXPECT_TRUE(toks) << toks.error().Message();
  }
  account->Release();
  in = New({}, Limits{.memory = kSmallBudget});
  EXPECT_EQ(Outcome(in->RunEvalCtx(base::Context::Background(), increments + "a")), too_large);
  EXPECT_LE(in->MemoryPeak(), kSmallBudget + 4096);

  auto [cancelled, cancel] = base::WithCancel(base::Context::Background());
  cancel();
  EXPECT_EQ(Outcome(New({})->RunEvalCtx(cancelled, flat(10000))),
            "ERR js: script cancelled: context canceled");
  EXPECT_EQ(Outcome(New({}, Limits{.compute = std::chrono::nanoseconds(0)})
                        ->RunEvalCtx(base::Context::Background(), flat(10000))),
            "ERR js: script computing time limit exceeded (0s) while parsing it");
}

// Work is counted by the bytes that operations copy or scan: each round of these loops moves
// 1 MiB, 4096 steps' worth, so a budget of 100,000 steps ends them within about 25 rounds.
TEST(InterpBudgetTest, WorkCountsTheBytesCopied) {
  const char* loops[] = {
      "let s = 'z'.repeat(1048576); while (true) { let t = s + '!'; n++ }",
      "let s = 'z'.repeat(1048576); while (true) { s.indexOf('y'); n++ }",
      "let s = 'z'.repeat(1048576); while (true) { let t = s === s + ''; n++ }",
      "let s = 'z'.repeat(1048576); while (true) { let t = s.toUpperCase(); n++ }",
      "let s = 'z'.repeat(1048576); while (true) { let t = `${s}`; n++ }",
      "let s = 'z'.repeat(1048576); while (true) { let t = JSON.stringify(s); n++ }",
      "let a = []; for (let i = 0; i < 32768; i++) { a = a.push(i) } while (true) { let t = a.slice(0); n++ }",
  };
  for (const char* src : loops) {
    auto in = New({}, Limits{.steps = 100000});
    in->Global()->Declare("n", Value::Number(0));
    auto r = in->RunEvalCtx(base::Context::Background(), src);
    EXPECT_EQ(Outcome(r), "ERR js: script step budget exceeded (100000 steps); likely an infinite loop") << src;
    EXPECT_LT(in->Global()->Get("n")->AsNumber(), 60) << src;
  }
}

TEST(InterpBudgetTest, ComputingTimeIsLimitedAndWaitingIsNot) {
  auto busy = New({}, Limits{.steps = int64_t{1} << 60, .compute = std::chrono::milliseconds(50)});
  EXPECT_EQ(Outcome(busy->RunEvalCtx(base::Context::Background(), "while (true) {}")),
            "ERR js: script computing time limit exceeded (50ms); likely an endless computation");
  // A task that waits far longer than the limit, as a script waits for sub-agents.
  HostMap host = {{"slow", [](Interp&, const std::vector<Value>&) -> base::Result<Value> {
                     return Value::MakeFuture(NewFuture([]() -> base::Result<Value> {
                       std::this_thread::sleep_for(std::chrono::milliseconds(300));
                       return Value::Number(1);
                     }));
                   }}};
  auto waiting = New(host, Limits{.compute = std::chrono::milliseconds(50)});
  EXPECT_EQ(Outcome(waiting->RunEvalCtx(base::Context::Background(), "await slow() + await slow()")), "2");
}

TEST(InterpBudgetTest, PrintingStopsAtTheCap) {
  auto in = New({}, Limits{.print = 100});
  std::vector<std::string> lines;
  in->LogOut = [&](const std::string& line) { lines.push_back(line); };
  auto r = in->RunEvalCtx(base::Context::Background(),
                          "for (let i = 0; i < 1000; i++) { console.log('line ' + (10 + i)) } 1");
  EXPECT_EQ(Outcome(r), "1");
  ASSERT_EQ(lines.size(), 15u);  // 14 lines of 7 bytes, then 2 bytes of the next and the note
  EXPECT_EQ(lines[13], "line 23");
  EXPECT_EQ(lines[14], "li… [output cap reached: the script printed more than 100 bytes; the rest is dropped]");
  // Each run may print again.
  r = in->RunEvalCtx(base::Context::Background(), "console.log('again'); 2");
  EXPECT_EQ(lines.back(), "again");
}

// A budget spent where the run does not see it fail (in a task whose result is dropped, or caught
// with no step after it) still fails the run; the host hears of it once, while the run goes on.
TEST(InterpBudgetTest, ABudgetSpentAnywhereFailsTheRunAndTellsTheHostOnce) {
  const std::string steps =
      "ERR js: script step budget exceeded (100000 steps); likely an infinite loop";
  const std::string memory = std::string("ERR ") + kSpent;
  struct Case {
    const char* src;
    std::string want;
  } cases[] = {
      {"try { while (true) {} } catch (e) {}", steps},
      {"aside(() => { while (true) {} }); 5", steps},
      {"aside(() => { try { while (true) {} } catch (e) { return 1 } }); 5", steps},
      {"aside(() => { let a = []; while (true) { a = a.push('z'.repeat(65536) + a.length) } }); 5",
       memory},
      {"const p = (async () => { while (true) {} })(); told() ? 5 : 'not told'", steps},
      {"const p = (async () => 'z'.repeat(16777216))(); told() ? 5 : 'not told'", memory},
      {"aside(() => 1); 5", "5"},
  };
  for (const Case& c : cases) {
    std::atomic<int> told{0};
    base::Event spent;
    HostMap host = {
        // Calls its function on a thread of its own and drops the result, as parallel() drops a
        // failed item.
        {"aside",
         [](Interp& in, const std::vector<Value>& args) -> base::Result<Value> {
           std::thread([&in, fn = Arg(args, 0)] { (void)in.CallValue(fn, {}); }).join();
           return Value();
         }},
        // Waits until the host has been told.
        {"told",
         [&spent](Interp&, const std::vector<Value>&) -> base::Result<Value> {
           return Value::Bool(spent.WaitFor(std::chrono::seconds(60)));
         }},
    };
    auto in = New(host, Limits{.steps = 100000, .memory = kSmallBudget});
    in->OnBudgetSpent = [&] {
      ++told;
      spent.Set();
    };
    EXPECT_EQ(Outcome(in->RunEvalCtx(base::Context::Background(), c.src)), c.want) << c.src;
    EXPECT_EQ(told, c.want == "5" ? 0 : 1) << c.src;
  }
}

TEST(InterpBudgetTest, AFailedAllocationEndsTheRunNotTheProcess) {
  HostMap host = {{"grab", [](Interp&, const std::vector<Value>&) -> base::Result<Value> { throw std::bad_alloc(); }}};
  const char* cases[] = {
      "grab()",
      "const f = async () => grab(); await f()",
      "try { grab() } catch (e) { 1 }",
  };
  for (const char* src : cases) {
    auto in = New(host);
    EXPECT_EQ(Outcome(in->RunEvalCtx(base::Context::Background(), src)),
              "ERR js: out of memory: an allocation of the script failed")
        << src;
  }
  auto in = New(host);
  auto fn = in->RunEvalCtx(base::Context::Background(), "() => grab()");
  ASSERT_TRUE(fn);
  EXPECT_EQ(in->CallValue(*fn, {}).error().Message(), "js: out of memory: an allocation of the script failed");
}

}  // namespace
}  // namespace vyx::js
