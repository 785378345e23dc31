/*
 * Checks Bind from end to end: a method is made from a lambda or a member function, called with
 * arguments parsed from JSON text, and its JSON or error message compared. One table covers the
 * argument readers and their messages, another the ways a result type is written. The last test
 * covers the ways a bound member function can hold its object.
 */
#include "tavlo/internal/desktop/bind.h"

#include <gtest/gtest.h>

#include <memory>

namespace tavlo::desktop {
namespace {

using base::Json;
using base::OrderedJson;

base::Result<OrderedJson> CallWith(const platform::Method& m, const char* args) { return m.call(Json::parse(args)); }

struct Rec {
  std::string id;
};
// Encode finds this by argument-dependent lookup, since Rec lies in the same namespace and has no
// ToJson member.
OrderedJson ToJson(const Rec& r) { return OrderedJson{{"id", r.id}}; }

// Has a ToJson member and no free function, so Encode takes its WritesItself branch.
struct SelfWriting {
  int64_t n = 0;
  OrderedJson ToJson() const { return OrderedJson{{"n", n}}; }
};

// Add is non-const and Named is const, so both kinds of member pointer pass through Params; total_
// shows whether calls share one object.
class Counter {
 public:
  int64_t Add(int64_t by) { return total_ += by; }
  base::Result<Rec> Named(const std::string& id) const {
    if (id.empty()) return base::Errf("no id");
    return Rec{id};
  }

 private:
  int64_t total_ = 0;
};

TEST(Bind, ReadsEachArgumentByItsParameterType) {
  auto m = Bind("Echo", [](const std::string& s, int64_t n, bool b, const Json& obj) {
    return OrderedJson{{"s", s}, {"n", n}, {"b", b}, {"k", obj.at("k")}};
  });
  EXPECT_EQ(m.name, "Echo");
  // The fifth argument has no parameter, so Call never reads it: its indexes stop at 3.
  auto ok = CallWith(m, R"(["a", -3, true, {"k": 1}, "extra"])");
  ASSERT_TRUE(ok) << ok.error().Message();
  EXPECT_EQ(ok->dump(), R"({"s":"a","n":-3,"b":true,"k":1})");

  // The first argument that cannot be read is the failure, numbered from 1.
  struct Case {
    const char* args;
    const char* error;
  } cases[] = {
      {R"([])", "argument 1: expected a text"},
      {R"([1, 2, true, {}])", "argument 1: expected a text"},
      {R"(["a", 1.5, true, {}])", "argument 2: expected a whole number"},
      {R"(["a", 18446744073709551615, true, {}])", "argument 2: number out of range"},
      {R"(["a", 2, "yes", 3])", "argument 3: expected a flag"},
      {R"(["a", 2, false, []])", "argument 4: expected an object"},
      {R"(["a", 2, false])", "argument 4: expected an object"},
      {R"({"0": "a"})", "argument 1: expected a text"},
  };
  // In ["a", 2, "yes", 3] both the third and the fourth argument are bad, and the message names
  // the third.
  for (const Case& c : cases) {
    auto r = CallWith(m, c.args);
    ASSERT_FALSE(r) << c.args;
    EXPECT_EQ(r.error().Message(), c.error) << c.args;
  }
}

TEST(Bind, WritesTheResultByItsType) {
  struct Case {
    platform::Method method;
    const char* want;  // JSON, or "error: ..." for a failure
  } cases[] = {
      {Bind("Void", [] {}), "null"},
      {Bind("Ok", [] { return base::Ok(); }), "null"},
      {Bind("Failed", []() -> base::Status { return base::Errf("broken"); }), "error: broken"},
      {Bind("Flag", [] { return true; }), "true"},
      {Bind("Int", [] { return 7; }), "7"},
      {Bind("Text", [] { return std::string("t"); }), R"("t")"},
      {Bind("TextOrError", [] { return base::Result<std::string>("t"); }), R"("t")"},
      {Bind("ErrorOfText", [] { return base::Result<std::string>(base::Errf("no text")); }), "error: no text"},
      {Bind("Record", [] { return Rec{"r"}; }), R"({"id":"r"})"},
      {Bind("SelfWriting", [] { return SelfWriting{3}; }), R"({"n":3})"},
      {Bind("List", [] { return std::vector<Rec>{{"a"}, {"b"}}; }), R"([{"id":"a"},{"id":"b"}])"},
      {Bind("EmptyList", [] { return base::Result<std::vector<Rec>>(std::vector<Rec>{}); }), "[]"},
      {Bind("Json", [] { return OrderedJson{{"z", 1}, {"a", 2}}; }), R"({"z":1,"a":2})"},
  };
  for (const Case& c : cases) {
    auto r = CallWith(c.method, "[]");
    // A failure is folded into the same string form as a success, so one column can state either
    // outcome.
    std::string got = r ? r->dump() : "error: " + r.error().Message();
    EXPECT_EQ(got, c.want) << c.method.name;
  }
}

TEST(Bind, CallsAMemberOfAPointerASharedPointerOrAKeptCopy) {
  Counter counter;
  // The method holds a pointer, so both calls reach this counter: 0 + 2 = 2, then 2 + 3 = 5.
  auto add = Bind("Add", &counter, &Counter::Add);
  ASSERT_TRUE(CallWith(add, "[2]"));
  auto total = CallWith(add, "[3]");
  ASSERT_TRUE(total);
  EXPECT_EQ(total->dump(), "5");  // the same object each call

  auto shared = std::make_shared<const Counter>();
  auto named = Bind("Named", shared, &Counter::Named);
  auto r = CallWith(named, R"(["x"])");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->dump(), R"({"id":"x"})");
  auto bad = CallWith(named, R"([""])");
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().Message(), "no id");

  // The temporary is moved into the method, which then owns it. A held value is const inside the
  // bound call, so a const member such as Named fits here and Add would not compile.
  auto copied = Bind("Named", Counter(), &Counter::Named);
  auto c = CallWith(copied, R"(["y"])");
  ASSERT_TRUE(c);
  EXPECT_EQ(c->dump(), R"({"id":"y"})");
}

}  // namespace
}  // namespace tavlo::desktop
