/*
 * Pins down how script values convert and how scopes resolve names. The first tests compare text
 * and number conversions against fixed tables, including the odd edges; the next builds a very
 * deep array to show that printing and freeing it work without recursion. The last three deal with
 * scopes: plain chaining and shadowing, then lookups that share one misleading hint, then one
 * scope used by several threads at once. Each test builds its own values and scopes, so nothing
 * carries over between them.
 */
#include "vyx-harness/js/value.h"

#include <cmath>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "vyx-harness/js/interp.h"

namespace vyx::js {
namespace {

TEST(ValueTest, NumberToString) {
  // The table fixes where exponent form begins. A whole number stays plain at 999999999999999 but
  // not at 1e15, while a number with a fraction is plain at 123456.5 and already exponential at
  // 1234567.5. Negative zero loses its sign, and 1e308 * 10 overflows to infinity.
  const std::pair<double, const char*> cases[] = {
      {3, "3"},
      {-5, "-5"},
      {-0.0, "0"},
      {0.1, "0.1"},
      {1e15, "1e+15"},
      {999999999999999, "999999999999999"},
      {1234567.5, "1.2345675e+06"},
      {123456.5, "123456.5"},
      {0.00001, "1e-05"},
      {0.0001, "0.0001"},
      {-0.5, "-0.5"},
      {1e21, "1e+21"},
      {2.5, "2.5"},
      {1.5e-7, "1.5e-07"},
      {1e100, "1e+100"},
      {std::nan(""), "NaN"},
      {1e308 * 10, "+Inf"},
      {-1e308 * 10, "-Inf"},
  };
  for (auto [d, want] : cases) EXPECT_EQ(ToString(Value::Number(d)), want) << want;
}

TEST(ValueTest, ToStringOfValues) {
  Value nested = Value::MakeArray(
      {Value::Number(1), Value::MakeArray({Value::Number(2), Value::Number(3)}), Value()});
  // Inner arrays add no brackets, so nesting is invisible in the text, and an undefined element
  // prints as its word.
  EXPECT_EQ(ToString(nested), "1,2,3,undefined");
  EXPECT_EQ(ToString(Value::MakeArray({})), "");
  EXPECT_EQ(ToString(Value::MakeObject({})), "[object]");
  EXPECT_EQ(ToString(Value::Ns(Namespace::kMath)), "[object]");
  EXPECT_EQ(ToString(NativeFn("f", nullptr)), "[function]");
  EXPECT_EQ(ToString(Value()), "undefined");
  EXPECT_EQ(ToString(Value::Bool(false)), "false");
}

TEST(ValueTest, ToNumber) {
  auto num = [](const char* s) { return ToNumber(Value::String(s)); };
  EXPECT_EQ(num(" 42 "), 42);
  EXPECT_EQ(num("4e2"), 400);
  EXPECT_EQ(num("Infinity"), HUGE_VAL);
  EXPECT_EQ(num("-inf"), -HUGE_VAL);
  // Hexadecimal needs the p exponent: 0x1p-2 is 1 * 2^-2 = 0.25, while plain 0x10 is among the
  // rejected texts below.
  EXPECT_EQ(num("0x1p-2"), 0.25);
  // Underflow gives 0, but overflow (1e400 below) gives NaN rather than infinity.
  EXPECT_EQ(num("1e-400"), 0);
  EXPECT_EQ(num("\u00a05\u3000"), 5);
  for (const char* bad : {"1e400", "", "12px", "1,5", "0x10", "NaN", "1_000", "."}) {
    EXPECT_TRUE(std::isnan(num(bad))) << bad;
  }
  // An array is not converted by way of its text, although that text would be "5".
  EXPECT_TRUE(std::isnan(ToNumber(Value::MakeArray({Value::Number(5)}))));
  EXPECT_EQ(ToNumber(Value()), 0);
  EXPECT_EQ(ToNumber(Value::Bool(true)), 1);
}

TEST(ValueTest, DeepValuesFreeAndPrintWithoutRecursion) {
  // A value nested 200000 levels deep, as a loop can build, must not exhaust the stack.
  Value v = Value::MakeArray({});
  for (int i = 0; i < 200000; ++i) v = Value::MakeArray({v});
  EXPECT_EQ(ToString(v), "");
  // The first array plus 200000 wrappers make 200001 pairs of brackets, hence 400002 characters.
  EXPECT_EQ(JSONStringify(v).size(), 400002u);
  // Dropping the outermost value releases the whole chain, which is where a destructor calling
  // itself once per level would run out of stack.
  v = Value();
}

TEST(ValueTest, ScopesAndDeclare) {
  EnvPtr g = NewEnv(nullptr);
  EnvPtr inner = NewEnv(g);
  g->Declare("x", Value::Number(1));
  inner->Set("x", Value::Number(2));  // reaches the outer x
  EXPECT_EQ(g->Get("x")->AsNumber(), 2);
  inner->Set("y", Value::Number(3));  // no scope has y: defined here
  EXPECT_FALSE(g->Get("y").has_value());
  inner->Declare("x", Value::Number(4));  // shadows
  EXPECT_EQ(inner->Get("x")->AsNumber(), 4);
  EXPECT_EQ(g->Get("x")->AsNumber(), 2);
  for (int i = 0; i < 100; ++i) g->Declare("v" + std::to_string(i), Value::Number(i));
  EXPECT_EQ(inner->Get("v77")->AsNumber(), 77);
  EXPECT_EQ(Arg({}, 0).kind(), Kind::kUndefined);
}

TEST(ValueTest, LookupHintsAreOnlyHints) {
  // One use site's hint shared across two large scopes and several names, as a race between
  // threads could leave it: every lookup still finds its own name.
  EnvPtr a = NewEnv(nullptr);
  EnvPtr b = NewEnv(nullptr);
  // b is filled in reverse, so b0 holds 139 and b39 holds 100; in general b's entry k holds 139 -
  // k. Equal positions in the two scopes thus belong to different numbers.
  for (int i = 0; i < 40; ++i) {
    a->Declare("a" + std::to_string(i), Value::Number(i));
    b->Declare("b" + std::to_string(39 - i), Value::Number(100 + i));
  }
  std::atomic<uint32_t> hint{12345};
  for (int round = 0; round < 3; ++round) {
    for (int i = 0; i < 40; i += 7) {
      std::string an = "a" + std::to_string(i), bn = "b" + std::to_string(i);
      Value v;
      ASSERT_TRUE(a->Lookup(an, Env::Hash(an), &hint, v));
      EXPECT_EQ(v.AsNumber(), i);
      ASSERT_TRUE(b->Lookup(bn, Env::Hash(bn), &hint, v));
      EXPECT_EQ(v.AsNumber(), 139 - i);
      // The hint has just served b, yet a name that b lacks must still be reported as missing.
      EXPECT_FALSE(b->Lookup(an, Env::Hash(an), &hint, v));
      b->Set(bn, Env::Hash(bn), Value::Number(-i), &hint);
      EXPECT_EQ(b->Get(bn)->AsNumber(), -i);
      b->Set(bn, Env::Hash(bn), Value::Number(139 - i), &hint);
    }
  }
}

TEST(ValueTest, SharedScopeUnderReadersAndWriters) {
  // Readers backing off from a writer must never leave the lock stuck; every read sees a whole
  // value.
  EnvPtr g = NewEnv(nullptr);
  g->Declare("x", Value::String("start"));
  std::vector<std::thread> threads;
  // Threads 0 and 3 write, the other four read.
  for (int t = 0; t < 6; ++t) {
    threads.emplace_back([g, t] {
      for (int i = 0; i < 20000; ++i) {
        if (t % 3 == 0) {
          g->Set("x", Value::String("w" + std::to_string(i)));
        } else {
          std::optional<Value> v = g->Get("x");
          ASSERT_TRUE(v && v->IsString());
        }
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_TRUE(g->Get("x")->IsString());
}

}  // namespace
}  // namespace vyx::js
