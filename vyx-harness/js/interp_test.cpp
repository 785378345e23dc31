/*
 * Checks the script interpreter from outside: short scripts go in as source text, and the result
 * written as JSON, or the error text, is compared with an exact string. Table rows each get an
 * interpreter of their own, so nothing that one script declares reaches the next. Tests that look
 * at counters or at the global scope afterwards make the interpreter themselves. Where tasks run
 * beside the test, events, a condition variable and bounded waits fix the order, and whatever a
 * host function captures by reference has to outlive the tasks that may still call it.
 */
#include "vyx-harness/js/interp.h"

#include <atomic>
#include <chrono>
#include <thread>

#include <gtest/gtest.h>

#include "base/event.h"
#include "base/mutex.h"
#include "vyx-harness/js/thread.h"

namespace vyx::js {
namespace {

// The result as JSON (strings quoted), or "ERR " and the error's text.
std::string RunScript(const std::string& src, HostMap host = {},
                      std::vector<std::string>* log = nullptr) {
  // A new interpreter for each call: top-level declarations land in its global scope and would
  // otherwise be seen by the next script.
  auto in = New(std::move(host));
  // Set before the run, as LogOut requires. Without a log pointer it stays empty and printed lines
  // are dropped.
  if (log) in->LogOut = [log](const std::string& line) { log->push_back(line); };
  base::Result<Value> r = in->RunEvalCtx(base::Context::Background(), src);
  // A script's own text cannot be mistaken for a failure: JSONStringify puts it in quotes, so only
  // a real error starts with a bare ERR.
  if (!r) return "ERR " + r.error().Message();
  // NaN, infinities, functions and undefined all come out as null here, which is why many scripts
  // wrap their result in String(...) to tell them apart.
  return JSONStringify(*r);
}

// One table row. `want` is the text RunScript gives, so a script result that is a string carries
// its JSON quotes inside the C++ literal.
struct EvalCase {
  const char* src;
  const char* want;
};

// EXPECT rather than ASSERT lets the remaining rows run after a mismatch, and the source is
// printed because all rows share one line number.
void RunTable(const std::vector<EvalCase>& cases) {
  for (const EvalCase& c : cases) EXPECT_EQ(RunScript(c.src), c.want) << c.src;
}

// Several results differ from browser JavaScript on purpose of the table. Division by zero gives
// NaN, while a product that overflows gives +Inf. null equals undefined, also with ===, but not 0,
// '' or false. An array is not equal even to itself, yet an array compared with a string is
// compared by its text, so '1,2' == [1,2] holds. Two strings are ordered as text ('10' < '9'), a
// string and a number as numbers.
TEST(InterpTest, ValuesAndOperators) {
  // The last row shows where an assignment to an undeclared name lands: in the scope of the
  // function that runs it, not in the global one, so x is unknown once f has returned.
  RunTable({
      {"1 / 0", "null"},
      {"String(1 / 0)", "\"NaN\""},
      {"String(0 / 0) + String(5 % 0) + String(5 % -0)", "\"NaNNaNNaN\""},
      {"-7 % 3", "-1"},
      {"2 ** 10", "1024"},
      {"'a' + 1", "\"a1\""},
      {"1 + 'a'", "\"1a\""},
      {"'x' + null", "\"xundefined\""},
      {"null + 1", "1"},
      {"true + true", "2"},
      {"String([1,2] + 3)", "\"NaN\""},
      {"'s' + [1,2]", "\"s1,2\""},
      {"String(1e308 * 10)", "\"+Inf\""},
      {"String(1234567.5)", "\"1.2345675e+06\""},
      {"'10' < '9'", "true"},
      {"'10' < 9", "false"},
      {"['a' < 1, 'a' >= 1]", "[false,false]"},
      {"[null == undefined, null === undefined, 0 == '', '1' == 1, true == '1']",
       "[true,true,false,true,true]"},
      {"NaN = 0 / 0; NaN == NaN", "false"},
      {"[null == 0, null == '', null == false]", "[false,false,false]"},
      {"const a = [1]; [a === a, a == a]", "[false,false]"},
      {"({}) == ({})", "false"},
      {"['1,2' == [1,2], [1,2] == '1,2', '[object]' == {}]", "[true,true,true]"},
      {"let n = 0; for (const c of 'héllo') { n = n + 1 } n", "5"},
      {"let s = ''; for (const c of 'héllo') { s = s + c + '|' } s", "\"h|é|l|l|o|\""},
      {"for (const x of 5) {}", "ERR js: for..of expects an array or string, got number"},
      {"for (const x of {}) {}", "ERR js: for..of expects an array or string, got object"},
      {"for (const x of null) {}", "ERR js: cannot iterate null/undefined"},
      {"function f() { x = 1 } f(); try { x } catch (e) { e }", "\"js: x is not defined\""},
  });
}

// Strings and arrays behave as values: push gives a new array and += a new text, and growing in
// place must never show through another holder. In `a = a.push(a.length, a)` the arguments are
// read first: a is [0] by then, so the length 1 and the old array [0] are appended, giving
// [0,1,[0]]. The row that reads s.length before appending 'é' checks that the count is right
// afterwards: 2 characters, although the text is 3 bytes long.
TEST(InterpTest, AppendsGrowInPlaceOnlyWhereNothingElseHoldsTheValue) {
  RunTable({
      {"var s = ''; for (var i = 0; i < 5; i++) { s += 'ab'; } s", "\"ababababab\""},
      {"var s = 'ab'; var t = s; s += 'c'; [s, t]", "[\"abc\",\"ab\"]"},
      {"var s = 'ab'; s += s; s += s; s", "\"abababab\""},
      {"var out = []; for (var i = 0; i < 3; i++) { var s = 'x'; s += 'y'; out = out.push(s); } out",
       "[\"xy\",\"xy\",\"xy\"]"},
      {"var s = 'é'; s += 'a'; [s.length, s[1]]", "[2,\"a\"]"},
      {"var s = 'a'; s.length; s += 'é'; [s.length, s[1], s.indexOf('é')]", "[2,\"é\",1]"},
      {"var s = 'a'; s += 1; s", "\"a1\""},
      {"var a = [1]; var b = a; a = a.push(2); [a, b]", "[[1,2],[1]]"},
      {"var a = []; a = a.push(a.length); a = a.push(a.length, a); a", "[0,1,[0]]"},
      {"var a = [1]; var o = {k: a}; a = a.push(3); [a, o.k]", "[[1,3],[1]]"},
      {"var a = []; var f = () => a; a = a.push(1); f()", "[1]"},
      {"var a = []; for (var i = 0; i < 4; i++) { a = a.push(i); } a", "[0,1,2,3]"},
      {"var s = 'ab'; s = s.push(1)", "ERR js: property \"push\" not found on string"},
  });
}

// Every way a text grows stops at its cap, also where it grows in place.
TEST(InterpTest, StringsAndArraysStopAtTheirCaps) {
  // 8388608 is half of the 16777216-byte cap, so one doubling lands exactly on the cap and must
  // still succeed, and a single further byte must fail.
  const std::string half = "var s = 'a'.repeat(8388608); ";
  // repeat may fill the cap exactly. Each use of this text then needs only one more byte, a quote
  // or a second copy to go over.
  const std::string full = "var s = 'a'.repeat(16777216); ";
  // Also expected for '' + [s, s], where turning the array into text already passes the cap: the
  // message is that of the operation the script wrote, not that of String.
  const std::string concat = "ERR js: string concatenation exceeds 16777216-byte cap (memory guard)";
  // Owned strings instead of EvalCase, since these sources are put together at run time. The row
  // with `var t = s` gives the text a second holder, so its += has to build a new text and meet
  // the same cap there.
  const std::pair<std::string, std::string> cases[] = {
      {half + "s += s; s.length", "16777216"},
      {half + "s += s; s += 'b'; s.length", concat},
      {half + "var t = s; s += s; s += 'b'; s.length", concat},
      {full + "s = s + 'b'", concat},
      {full + "String([s, s]).length", "ERR js: String result exceeds 16777216-byte cap"},
      {full + "JSON.stringify([s]).length", "ERR js: JSON.stringify result exceeds 16777216-byte cap"},
      {full + "[s, s].join('').length", "ERR js: join result exceeds 16777216-byte cap"},
      {full + "('' + [s, s]).length", concat},
  };
  for (const auto& [src, want] : cases) EXPECT_EQ(RunScript(src), want) << src;
  // push (in place or not) and concat check the array's length with this before growing it; an
  // array at the cap takes seconds and a gigabyte to build, too much for a unit test.
  EXPECT_TRUE(ArrayCapCheck(kArrayCap));
  // The cap itself is allowed, so the first length that fails is one above it.
  auto over = ArrayCapCheck(kArrayCap + 1);
  ASSERT_FALSE(over);
  EXPECT_EQ(over.error().Message(), "js: array length exceeds 16777216-element cap (memory guard)");
}

// Four tasks of 2000 rounds append one element or character a round, so 8000 is reached only when
// no round is lost, and the exact length depends on timing. The result is therefore a pair of
// range checks. A throw inside a task comes out at its await and would turn the whole result into
// an error.
TEST(InterpTest, ParallelTasksAppendingToOneVariableStaySound) {
  // Unsynchronised appends may lose rounds, as any read-modify-write does, but every value read
  // stays whole: a text that another task holds is never grown under it.
  std::string r = RunScript(
      "var s = ''; var a = [];"
      "const w = async (c) => { for (var i = 0; i < 2000; i++) { s += c; a = a.push(c); var t = s;"
      "  if (t.length < 1) { throw 'lost' } } return 1 };"
      "const ps = [w('a'), w('b'), w('c'), w('d')];"
      "for (var k = 0; k < 4; k++) { await ps[k] }"
      "[s.length <= 8000 && s.length >= 2000, a.length <= 8000 && a.length >= 2000]");
  EXPECT_EQ(r, "[true,true]");
}

// The value of a run is that of its last statement: `let x = 5` gives 5, while a loop, an empty
// program and an untaken if give null. An if body has no scope of its own at top level, so its x
// is seen after it, whereas the y of a bare block is gone. A const can be assigned again. A
// function exists from the point where its declaration runs, so calling f above it fails. A break
// inside a function travels through the call and ends the caller's loop, which leaves n at 1.
TEST(InterpTest, Statements) {
  // Where the body also does i++, the first round starts at 0 and leaves 1, which its closure
  // keeps; the next copy starts from 1, the loop's own i++ makes it 2, and so the closures give 1,
  // 3 and 5. A finally block runs after a throw, also when the catch returns (g gives 2 and n is
  // 5), but a break or return in the try block passes it by, so n stays 0. A throw in finally
  // replaces the one under way. A thrown 42 is caught as the text '42'.
  RunTable({
      {"if (true) { let x = 1 } x", "1"},
      {"{ let y = 2 } y", "ERR js: y is not defined"},
      {"const a = 1; a = 2; a", "2"},
      {"let i = 0; while (i < 3) { i = i + 1; } i", "3"},
      {"let i = 0; while (i < 3) { i = i + 1; }", "null"},
      {"let out = []; for (let i = 0; i < 3; i++) { if (i == 1) { continue } out = out.push(i) } "
       "out",
       "[0,2]"},
      // Each iteration of a for loop has its own copy of the loop's variables, which takes
      // along what the body changed.
      {"let fs = []; for (let i = 0; i < 3; i++) { fs = fs.push(() => i) } fs.map((f) => f())",
       "[0,1,2]"},
      {"let fs = []; for (let i = 0; i < 6; i++) { fs = fs.push(() => i); i++ } fs.map((f) => f())",
       "[1,3,5]"},
      {"let fs = []; for (let i = 0; i < 3; i++) { { let j = i * 2; fs = fs.push(() => i + j) } } "
       "fs.map((f) => f())",
       "[0,3,6]"},
      {"let fs = []; for (let i = 0; i < 3; i++) { fs = fs.push(() => ++i) } [fs.length, "
       "fs.map((f) => f())]",
       "[3,[1,2,3]]"},
      {"let fs = []; for (let i = 0, n = 2; i < n; i++) { function f() { return [i, n] } "
       "fs = fs.push(f) } fs.map((f) => f())",
       "[[0,2],[1,2]]"},
      {"let fs = []; for (const i of [0, 1, 2]) { fs = fs.push(() => i) } fs.map((f) => f())",
       "[0,1,2]"},
      // So are the names a while body declares (also in its if branches), as a block's are on
      // each entry; a name declared outside the body stays one for all rounds.
      {"let fs = []; let i = 0; while (i < 3) { let j = i; fs = fs.concat([() => j]); i += 1 } "
       "fs.map((f) => f())",
       "[0,1,2]"},
      {"let fs = []; let i = 0; "
       "while (i < 3) { if (i >= 0) { const j = i * 2; fs = fs.push(() => j) } i++ } "
       "fs.map((f) => f())",
       "[0,2,4]"},
      {"let fs = []; let i = 0; "
       "while (i < 3) { const k = i; function f() { return k } fs = fs.push(f); i++ } "
       "fs.map((f) => f())",
       "[0,1,2]"},
      {"let fs = []; let i = 0; while (i < 3) { let j = i; fs = fs.push(async () => j); i++ } "
       "fs.map((f) => f())",
       "[0,1,2]"},
      {"let fs = []; let i = 0; while (i < 3) { fs = fs.push(() => i); i++ } fs.map((f) => f())",
       "[3,3,3]"},
      {"let i = 0; while (i < 2) { let j = i; i++ } try { j } catch (e) { e }",
       "\"js: j is not defined\""},
      // A var of the body, and a name it assigns without declaring, are the loop's, seen after it.
      {"let i = 0; while (i < 3) { let j = i; var last = j * 10; i++ } last", "20"},
      {"let i = 0; while (i < 3) { const j = i; if (j > 0) { found = j } i++ } found", "2"},
      {"let i = 0; while (i < 3) { var k = i; i++ } k", "2"},
      {"try { throw 'boom' } catch (e) { e + '!' }", "\"boom!\""},
      {"try { throw 'boom' } catch (e) { message }", "\"boom\""},
      {"try { nosuch } catch (e) { e }", "\"js: nosuch is not defined\""},
      {"try { throw Error('bad') } catch (e) { e }", "\"[object]\""},
      {"try { throw 42 } catch (e) { e }", "\"42\""},
      {"try { throw 1 } catch {}", "null"},
      {"let n = 0; try { throw 1 } finally { n = 1 }", "ERR 1"},
      {"let n = 0; try { try { throw 1 } finally { n = 1 } } catch {} n", "1"},
      {"let n = 0; for (const v of [1, 2]) { try { break } finally { n = 1 } } n", "0"},
      {"let n = 0; function f() { try { return 1 } finally { n = 1 } } [f(), n]", "[1,0]"},
      {"let n = 0; function g() { try { throw 1 } catch (e) { return 2 } finally { n = 5 } } "
       "[g(), n]",
       "[2,5]"},
      {"try { throw 1 } catch (e) { throw 2 } finally { throw 3 }", "ERR 3"},
      {"f(); function f() {}", "ERR js: f is not defined"},
      {"function f() { throw 'x' } let x = f(); let y = 2", "ERR x"},
      {"let x = 5", "5"},
      {"for (let i = 0; i < 2; i++) {}", "null"},
      {"", "null"},
      {"return;", "null"},
      {"return 1; 2;", "1"},
      {"break", "ERR break"},
      {"continue", "ERR continue"},
      {"function f() { break } let n = 0; for (const v of [1,2,3]) { n = n + 1; f() } n", "1"},
      {"let a = 1, b = 2; a + b", "3"},
      {"if (0) { 1 } else if ('') { 2 } else { 3 }", "3"},
      {"if (0) { 1 }", "null"},
      {"try { 7 } finally { 8 }", "7"},
  });
}

// Postfix ++ and -- give the new value, as the prefix forms do: from 5, --x makes 4 and x-- gives
// 3. Plain assignment creates a missing name, while += on one fails. `?.` guards its own step
// only, so o?.x.y still fails at .y when o is null. A fractional index is cut (1.7 reads element
// 1), and one out of range gives undefined. Of parameters with the same name the last wins, even
// when no argument reaches it. Surplus arguments are evaluated although nothing receives them,
// hence k ends at 3.
TEST(InterpTest, Expressions) {
  // The rows with `async () => 7` fix where a future is awaited without being asked: a template
  // and push take its value 7, while a script function's parameter and an array literal keep the
  // future itself. Such a future has typeof 'function' and is written as null in JSON.
  RunTable({
      {"let x = 1; x++", "2"},
      {"let x = 1; x++; x", "2"},
      {"let x = 1; x++; x += 'a'", "\"2a\""},
      {"let x = 5; --x; x--", "3"},
      {"y = 5; y", "5"},
      {"y += 1", "ERR js: y is not defined"},
      {"-'5'", "ERR js: unary - expects a number, got string"},
      {"+'5'", "5"},
      {"String(+'abc')", "\"NaN\""},
      {"+true", "1"},
      {"~5", "-6"},
      {"~'5'", "ERR js: ~ expects a number"},
      {"[typeof null, typeof [1], typeof (async () => 1)(), typeof {}, typeof 'a', typeof 1]",
       "[\"undefined\",\"object\",\"function\",\"object\",\"string\",\"number\"]"},
      {"typeof nosuch", "ERR js: nosuch is not defined"},
      {"[null ?? 5, 0 ?? 5, 0 || 5]", "[5,0,5]"},
      {"let called = false; const f = () => { called = true }; [0 && f(), called]", "[0,false]"},
      {"let o = null; o?.x", "null"},
      {"let o = null; o.x", "ERR js: cannot read \"x\" of null/undefined"},
      {"let o = null; o?.x.y", "ERR js: cannot read \"y\" of null/undefined"},
      {"[({a: 1}).length, [1, 2].length, 'héllo'.length]", "[null,2,5]"},
      {"'abc'.toUpperCase()", "\"ABC\""},
      {"'abc'.toUpperCase", "ERR js: property \"toUpperCase\" not found on string"},
      {"let s = 'a'; s?.trim()", "ERR js: value of type undefined is not callable"},
      {"Array.isArray([])", "ERR js: property \"isArray\" not found on function"},
      {"Object.keys({})", "ERR js: property \"keys\" not found on function"},
      {"console.error('x')", "ERR js: property \"error\" not found on object"},
      {"({f: (a) => a + 1}).f(1)", "2"},
      {"({n: 5}).n()", "ERR js: n is not a function (on object)"},
      {"[[10, 20][1.7], [10][5], [10][-1]]", "[20,null,null]"},
      {"[10]['0']", "ERR js: array index must be a number"},
      {"({'1': 'x'})[1]", "\"x\""},
      {"'héllo'[1]", "\"é\""},
      {"'abc'['1']", "ERR js: string index must be a number"},
      {"null[0]", "ERR js: cannot index null/undefined"},
      {"(5)[0]", "ERR js: cannot index number"},
      {"let n = 0; const h = () => { n = n + 1; return (x) => x }; [h()?.(3), n]", "[3,1]"},
      {"let u; u?.(1)", "ERR js: value is not a function"},
      {"5()", "ERR js: value of type number is not callable"},
      {"(1 < 2) ? 'y' : 'n'", "\"y\""},
      {"`a${1 + 1}b${'c'}`", "\"a2bc\""},
      {"`${}`", "\"undefined\""},
      {"const f = async () => 7; `v=${f()}`", "\"v=7\""},
      {"const f = async () => 7; [1].push(f())", "[1,7]"},
      {"const f = async () => 7; const g = (x) => typeof x; g(f())", "\"function\""},
      {"const f = async () => 7; [f()]", "[null]"},
      {"function F(a) { return a * 2 } new F(4)", "8"},
      {"let o = {a: 1, a: 2}; o.a", "2"},
      {"let agent = 1; agent", "1"},
      {"(function (a, b) { return b })(1)", "null"},
      {"((a) => a)(1, 2, 3)", "1"},
      {"((a, a) => a)(1, 2)", "2"},
      {"((a, a) => a)(1)", "null"},
      {"(function (a, b, a) { return [a, b] })(1, 2, 3, 4)", "[3,2]"},
      {"let k = 0; const f = (a) => a; [f(k++, k++, k++), k]", "[1,3]"},
  });
}

// parseInt reads the leading digits and ignores a radix, so '0x1A' gives 0 and '12px' with 16
// gives 12. Out-of-range input is clamped to the int64 ends: twenty nines become
// 9223372036854775807, which as a double prints as 9.223372036854776e+18. parseFloat wants the
// whole trimmed text to be a number, so '2.5x' fails where parseInt would not. Array(3) holds the
// one element 3, and Object ignores its argument. A built-in name can be declared over.
TEST(InterpTest, Globals) {
  RunTable({
      {"[Number(), String(Number('')), String(Number('12px')), Number(true)]",
       "[0,\"NaN\",\"NaN\",1]"},
      {"[String(), String(null), String([1, 2])]", "[\"\",\"undefined\",\"1,2\"]"},
      {"[Boolean(), Boolean('0'), Boolean(0 / 0)]", "[false,true,false]"},
      {"[isNaN(), isNaN('abc'), isNaN('12')]", "[false,true,false]"},
      {"[parseInt(' 42abc '), parseInt('-7.9'), parseInt('+5'), parseInt('0x1A'), "
       "parseInt('12px', 16)]",
       "[42,-7,5,0,12]"},
      {"[parseInt('abc'), parseInt(''), parseInt(null)]", "[null,null,null]"},
      {"parseInt('99999999999999999999')", "9.223372036854776e+18"},
      {"parseInt('-99999999999999999999') == -9223372036854775808", "true"},
      {"parseInt()", "ERR js: parseInt expects a string"},
      {"[parseFloat(' 2.5 '), parseFloat('2.5x'), parseFloat('1e400'), parseFloat('1_000')]",
       "[2.5,null,null,1000]"},
      {"[String(parseFloat('NaN')), String(parseFloat('-Infinity'))]", "[\"NaN\",\"-Inf\"]"},
      {"parseFloat()", "ERR js: parseFloat expects a string"},
      {"[Array(), Array(1, 'a'), Array(3)]", "[[],[1,\"a\"],[3]]"},
      {"[isArray([]), isArray('a'), isArray()]", "[true,false,false]"},
      {"Object({a: 1})", "{}"},
      {"[Error('bad').message, Error().message]", "[\"bad\",\"error\"]"},
      {"Error('bad').toString()", "ERR js: toString is not a function (on object)"},
      {"let Math = 1; Math", "1"},
  });
  // The values are joined with a space and each is turned into text as String does, so the inner
  // array prints as 2,3. The call's own result is undefined, hence null.
  std::vector<std::string> log;
  EXPECT_EQ(RunScript("console.log('a', 1, [2, 3])", {}, &log), "null");
  EXPECT_EQ(log, std::vector<std::string>{"a 1 2,3"});
  // With no sink set, printing must be harmless rather than call an empty function.
  EXPECT_EQ(RunScript("console.log('dropped')"), "null");
}

// push and concat leave the receiver alone and give a new array. Searching uses the script's ===,
// so neither NaN nor an equal inner array is found. String positions come in two units:
// indexOf('l') in 'héllo' gives 3 because it counts bytes and é takes two, while slice(2, 3)
// counts characters and gives the first l. join writes null as nothing, where String(null) is
// 'undefined'.
TEST(InterpTest, Methods) {
  // A text given for a number is not treated alike everywhere: as slice's start and as repeat's
  // count it acts as 0, as slice's end '2' acts as 2. split without a separator splits at commas.
  // replace takes its replacement literally, so '$&' is inserted as it stands.
  // 'ab'.repeat(9000000) would be 18000000 bytes and fails against the 16777216-byte cap.
  RunTable({
      {"[1, 2, 3].map((x, i, a) => x * 10 + i + a.length)", "[13,24,35]"},
      {"[0, 1, '', 'a', null].filter(Boolean)", "[1,\"a\"]"},
      {"[1, 2].map(async (x) => x)", "[1,2]"},
      {"[1, 2].map(String)", "[\"1\",\"2\"]"},
      {"[1, 2].map(5)", "ERR js: .map expects a function"},
      {"[1].forEach()", "ERR js: .forEach expects a function"},
      {"let s = 0; [1, 2, 3].forEach((x) => { s = s + x }); s", "6"},
      {"[[1, null, 2].join(), [1, [2, 3]].join('-'), [1, 2].join(undefined)]",
       "[\"1,,2\",\"1-2,3\",\"1,2\"]"},
      {"const a = [1, 2, 3, 4]; [a.slice(-2), a.slice(1, -1), a.slice(3, 1), a.slice('1'), "
       "a.slice(0, '2')]",
       "[[3,4],[2,3],[],[1,2,3,4],[1,2]]"},
      {"[[0 / 0].indexOf(0 / 0), [[1]].includes([1]), [undefined].indexOf(), [1, 2].indexOf(2)]",
       "[-1,false,0,1]"},
      {"let a = [1]; let b = a.push(2); [a, b]", "[[1],[1,2]]"},
      {"[1].push([2, 3])", "[1,[2,3]]"},
      {"[1].concat([2, 3], 4)", "[1,2,3,4]"},
      {"[[].some((x) => true), [].every((x) => false), [5, 6].find((x) => x > 5)]",
       "[false,true,6]"},
      {"let n = 0; [1, 2, 3].some((x) => { n = n + 1; return x == 2 }); n", "2"},
      {"['héllo'.indexOf('l'), 'héllo'.slice(2, 3)]", "[3,\"l\"]"},
      {"['a,b,,c'.split(','), 'abc'.split(), 'a,b'.split(), ''.split(''), ''.split(',')]",
       "[[\"a\",\"b\",\"\",\"c\"],[\"abc\"],[\"a\",\"b\"],[],[\"\"]]"},
      {"'hé'.split('')", "[\"h\",\"é\"]"},
      {"['aXbX'.replace('X', '-'), 'aXbX'.replaceAll('X', '-'), 'ab'.replaceAll('', '-'), "
       "'a'.replace('a', '$&')]",
       "[\"a-bX\",\"a-b-\",\"-a-b-\",\"$&\"]"},
      {"['x'.includes(), 'abc'.startsWith('ab'), 'abc'.endsWith('')]", "[true,true,true]"},
      {"['5'.padEnd(3, '0'), 'ab'.padEnd(1), 'a'.padEnd(3, ''), 'ab'.padEnd(4, 'xyz'), "
       "'a'.padEnd(3)]",
       "[\"500\",\"ab\",\"a\",\"abxyz\",\"a  \"]"},
      {"['ab'.repeat(3), 'ab'.repeat(0), 'ab'.repeat('3')]", "[\"ababab\",\"\",\"\"]"},
      {"'ab'.repeat(-1)", "ERR js: repeat count must be >= 0"},
      {"'ab'.repeat(9000000)", "ERR js: repeat result exceeds 16777216-byte cap"},
      {"'a'.padEnd(20000000, 'b')", "ERR js: padEnd result exceeds 16777216-byte cap"},
      {"'abc'.map((c) => c)", "ERR js: property \"map\" not found on string"},
      {"[1].trim()", "ERR js: property \"trim\" not found on object"},
      {"['  a \\t'.trim(), 'Straße'.toUpperCase(), 'ÄB'.toLowerCase(), 'x'.toString()]",
       "[\"a\",\"STRAßE\",\"äb\",\"x\"]"},
  });
}

// parse takes one value from the start and ignores what follows it, but the value must end
// cleanly: '12 abc' gives 12 and '12abc' fails. A repeated key keeps its last value. Keys are
// written in byte order, so B comes before a, and é last. Halves round away from zero (-2.5 gives
// -3), and -0.4 rounds to a zero that prints without a sign.
TEST(InterpTest, JsonAndMath) {
  // Stringify rows are escaped twice, because RunScript encodes the script's string result once
  // more. In the length row the script text is a"b\c, five characters; escaping the quote and the
  // backslash makes seven, and the enclosing quotes make nine.
  RunTable({
      {"JSON.stringify({b: 1, a: [true, null, 'x']})", "\"{\\\"a\\\":[true,null,\\\"x\\\"],\\\"b\\\":1}\""},
      {"JSON.stringify({B: 1, a: 2, 'é': 3})", "\"{\\\"B\\\":1,\\\"a\\\":2,\\\"é\\\":3}\""},
      {"JSON.stringify('a\"b\\\\c').length", "9"},
      {"JSON.stringify([0 / 0, 1 / 0, 1e21, 2.5, 100, -0])", "\"[null,null,1e+21,2.5,100,0]\""},
      {"JSON.stringify(undefined) + JSON.stringify(() => 1)", "\"nullnull\""},
      {"JSON.stringify()", "ERR js: JSON.stringify expects a value"},
      {"JSON.parse('[1,2]')", "[1,2]"},
      {"JSON.parse(5)", "5"},
      {"JSON.parse('[1, \"a\", null, {\"b\": true}]')", "[1,\"a\",null,{\"b\":true}]"},
      {"JSON.parse('{\"a\":1} trailing')", "{\"a\":1}"},
      {"JSON.parse('{\"a\":1,\"a\":2}')", "{\"a\":2}"},
      {"JSON.parse('\"\\\\u00e9\\\\ud83d\\\\ude00\"')", "\"é😀\""},
      {"try { JSON.parse('') } catch (e) { e.startsWith('invalid JSON: ') }", "true"},
      {"try { JSON.parse('{') } catch (e) { e.startsWith('invalid JSON: ') }", "true"},
      {"try { JSON.parse('12abc') } catch (e) { e.startsWith('invalid JSON: ') }", "true"},
      {"JSON.parse('12 abc')", "12"},
      {"JSON.parse()", "ERR js: JSON.parse expects a string"},
      {"JSON.keys", "ERR js: JSON.keys is not supported"},
      {"Math.pow(2, 3)", "ERR js: Math.pow is not supported"},
      {"[Math.round(2.5), Math.round(-2.5), String(Math.round(-0.4)), Math.floor(1.5), "
       "Math.ceil(1.2), Math.abs(-3)]",
       "[3,-3,\"0\",1,2,3]"},
      {"[Math.max(3, '7'), Math.max(1, 5, 9), Math.min(1, 2), String(Math.sqrt(-1))]",
       "[7,5,1,\"NaN\"]"},
      {"String(Math.max(1, 0 / 0))", "\"NaN\""},
      {"Math.max(1)", "ERR js: Math expects two number arguments"},
      {"Math.abs()", "ERR js: Math expects a number argument"},
      {"Math.PI", "3.141592653589793"},
      {"return {n: 1, s: 'ok'}", "{\"n\":1,\"s\":\"ok\"}"},
  });
  // Built in C++ to get a raw 0xff byte into the value. That byte is not valid UTF-8 and must come
  // out as the replacement character, so that the output stays valid JSON; the tab has a short
  // escape and byte 1 the numeric form.
  EXPECT_EQ(JSONStringify(Value::String("\t\x01\xff")), "\"\\t\\u0001\\ufffd\"");
  // Called directly on the test's own thread, not on a large stack, so nesting this deep has to be
  // refused with an error instead of using up the stack.
  auto deep = JSONParse(std::string(20000, '[') + std::string(20000, ']'));
  ASSERT_FALSE(deep);
  EXPECT_EQ(deep.error().Message(), "invalid JSON: nesting too deep");
  EXPECT_EQ(JSONParse("").error().Message(), "invalid JSON: unexpected end of JSON input");
}

// Spells out kMaxDepth, so a change of that constant has to be made here too.
constexpr const char* kNestingError =
    "ERR js: nesting depth exceeds 10000 levels, counting every call and every nested expression "
    "(runaway recursion or expression chain)";

TEST(InterpTest, Budgets) {
  // Ties the default budget to a literal, because everything below up to the nesting checks runs
  // with a smaller one.
  EXPECT_EQ(New()->StepBudget(), 20000000);
  // A small budget takes the same checks as the real one, quickly in every build.
  constexpr int64_t kBudget = 2000;
  // Each script gets a fresh interpreter in which only the step budget is lowered; memory,
  // computing time and print allowance keep their defaults.
  auto run = [](const char* src) {
    base::Result<Value> r = New({}, Limits{.steps = kBudget})->RunEvalCtx(base::Context::Background(), src);
    return r ? JSONStringify(*r) : "ERR " + r.error().Message();
  };
  EXPECT_EQ(run("while (true) {}"), "ERR js: script step budget exceeded (2000 steps); likely an infinite loop");
  // Every statement, loop iteration and call counts one step: the budget is hit exactly.
  auto in = New({}, Limits{.steps = kBudget});
  const char* exact = "let i = 0; let j = 0; while (i < 998) { i++ }";  // 4 + 2n steps
  auto r = in->RunEvalCtx(base::Context::Background(), exact);
  ASSERT_TRUE(r) << r.error().Message();
  // 4 + 2 * 998 is 2000. The last permitted step carries the number of the budget itself, since
  // Tick accepts s <= limits_.steps, so this run still succeeds.
  EXPECT_EQ(in->Steps(), kBudget);
  // The same interpreter runs again, which also shows that a run starts counting from zero. One
  // more round would need 4 + 2 * 999 = 2002 steps.
  r = in->RunEvalCtx(base::Context::Background(), "let i = 0; let j = 0; while (i < 999) { i++ }");
  ASSERT_FALSE(r);
  // The run stops at the first step past the budget, and that step is counted. The counter must
  // show it exactly, not the end of a chunk of kStepChunk steps that the thread took in advance.
  EXPECT_EQ(in->Steps(), kBudget + 1);
  // A caught budget failure fires again at the next step.
  EXPECT_EQ(run("try { while (true) {} } catch (e) { 1 }"),
            "ERR js: script step budget exceeded (2000 steps); likely an infinite loop");

  EXPECT_EQ(RunScript("function f(n) { return f(n + 1); } f(0)"), kNestingError);
  auto in2 = New();
  r = in2->RunEvalCtx(base::Context::Background(), "function f(n) { return f(n + 1); } f(0)");
  ASSERT_FALSE(r);
  // Every level entered must be left again while the error unwinds, and the spare units that the
  // thread held must be back in the shared depth; otherwise later runs would start with less room.
  EXPECT_EQ(in2->Depth(), 0);
  // Each level costs two (the call expression and the call); the deepest test `n == 0` adds two
  // more: f(4998) peaks at exactly 10000, f(4999) goes past it.
  EXPECT_EQ(RunScript("function f(n) { if (n == 0) { return 0 } return f(n - 1) } f(4998)"), "0");
  // f(4998) makes 4999 calls, down to n = 0, so 2 * 4999 + 2 = 10000 levels. One call more needs
  // 10002.
  EXPECT_EQ(RunScript("function f(n) { if (n == 0) { return 0 } return f(n - 1) } f(4999)"),
            kNestingError);
  // A long operator chain nests as deep as it is long.
  std::string chain = "1";
  // 20000 operators are twice the permitted depth. The expected error comes from evaluation, so
  // the parser has to get through the same chain without failing.
  for (int i = 0; i < 20000; ++i) chain += "+1";
  EXPECT_EQ(RunScript(chain), kNestingError);
}

TEST(InterpTest, CancellationMidLoop) {
  auto [ctx, cancel] = base::WithCancel(base::Context::Background());
  // The script cancels its own context through this function, so the cancellation falls in a known
  // round and does not depend on timing.
  auto in = New({{"stop", [&cancel](Interp&, const std::vector<Value>&) -> base::Result<Value> {
                   cancel();
                   return Value();
                 }}});
  auto r = in->RunEvalCtx(ctx, "let i = 0; while (true) { i++; if (i == 5000) { stop() } }");
  ASSERT_FALSE(r);
  // The context is looked at every kCancelCheckEvery steps. A round costs three steps (the round,
  // i++ and the if), so 5000 rounds are about 15000 steps; up to 1024 more may pass before the
  // next check, and 10 covers the call and the statements around the loop.
  EXPECT_EQ(r.error().Message(), "js: script cancelled: context canceled");
  // Found within 1024 steps of the cancellation.
  EXPECT_LE(in->Steps(), 3 * 5000 + 1024 + 10);
  // The global scope stays readable after a failed run. 1024 further steps at three a round are
  // about 341 rounds, within the 512 allowed.
  auto i = in->Global()->Get("i");
  EXPECT_LT(i->AsNumber(), 5000 + 512);
}

TEST(InterpTest, AsyncCallsRunInParallel) {
  // Each call waits for all three to have started: only parallel tasks can finish.
  base::Mutex mu;
  base::CondVar cv;
  int arrived = 0;
  HostMap host = {{"meet", [&](Interp&, const std::vector<Value>& a) -> base::Result<Value> {
                     base::MutexLock lock(mu);
                     ++arrived;
                     cv.NotifyAll();
                     // The time limit turns a lack of parallelism into an error: if calls ran one
                     // after another, the first would wait here for arrivals that cannot come. The
                     // predicate also covers a task that arrives after the others have already
                     // been notified.
                     if (!cv.WaitFor(mu, std::chrono::seconds(20), [&]() VYX_REQUIRES(mu) { return arrived >= 3; })) {
                       return base::Err(base::Error("not parallel"));
                     }
                     return Arg(a, 0);
                   }}};
  EXPECT_EQ(RunScript("const f = async (x) => meet(x) * 2;"
                      "const ps = [f(1), f(2), f(3)];"
                      "return [await ps[0], await ps[1], await ps[2]]",
                      host),
            "[2,4,6]");
  // A future can be awaited more than once and gives the same value. One that a function or the
  // run returns is awaited for the caller, and await on a plain value gives that value back.
  RunTable({
      {"const f = async () => 1; const p = f(); typeof p", "\"function\""},
      {"const f = async () => 1; const p = f(); await p", "1"},
      {"const f = async () => 1; const p = f(); [await p, await p]", "[1,1]"},
      {"const g = async () => 5; function f() { return g(); } f()", "5"},
      {"const g = async () => { throw 'no' }; try { await g() } catch (e) { e }", "\"no\""},
      {"const g = async () => 3; return g()", "3"},
      {"await 4", "4"},
  });
}

TEST(InterpTest, HostFunctionsAndCallValue) {
  HostMap host = {
      {"twice", [](Interp& in, const std::vector<Value>& a) -> base::Result<Value> {
         // An error from the callback leaves here as the host function's own error. CallValue
         // awaits a returned future, so x is a finished value before it is passed on; with the
         // async callback below, 1 becomes 2 and then 3.
         VYX_ASSIGN_OR_RETURN(Value x, in.CallValue(Arg(a, 0), {Arg(a, 1)}));
         return in.CallValue(Arg(a, 0), {x});
       }},
      {"agent", [](Interp&, const std::vector<Value>& a) -> base::Result<Value> {
         // Copied into the future's body by value, since that body may run after the call's
         // argument vector is gone.
         Value v = Arg(a, 0);
         return Value::MakeFuture(NewFuture([v]() -> base::Result<Value> {
           return Value::String("did " + ToString(v));
         }));
       }},
      {"fail", [](Interp&, const std::vector<Value>&) -> base::Result<Value> {
         return base::Err(base::Error("host broke"));
       }},
  };
  // One interpreter serves all the runs of this test, so declarations stay. The row `let twice =
  // 1` hides the host function from then on and has to come after the rows that call it.
  auto in = New(host);
  // Declared straight into the global scope, where scripts see it as an ordinary name: with n = 3,
  // twice takes 2 to 6 and then to 18.
  in->Global()->Declare("args", Value::MakeObject({{"n", Value::Number(3)}}));
  auto run = [&](const char* src) {
    auto r = in->RunEvalCtx(base::Context::Background(), src);
    return r ? JSONStringify(*r) : "ERR " + r.error().Message();
  };
  EXPECT_EQ(run("twice((x) => x * args.n, 2)"), "18");
  EXPECT_EQ(run("twice(async (x) => x + 1, 1)"), "3");
  EXPECT_EQ(run("return agent('x')"), "\"did x\"");
  // Only a future that is itself the result is awaited; one inside an array stays as it is and is
  // written as null.
  EXPECT_EQ(run("return [agent('x')]"), "[null]");
  EXPECT_EQ(run("fail()"), "ERR host broke");
  EXPECT_EQ(run("try { fail() } catch (e) { e }"), "\"host broke\"");
  EXPECT_EQ(run("let twice = 1; twice"), "1");
  // CallValue from a thread of the host's own.
  auto fn = in->RunEvalCtx(base::Context::Background(), "(a, b) => a + b");
  ASSERT_TRUE(fn);
  // The run that made fn has ended, yet the function stays callable, as fn and the interpreter are
  // both still held here.
  auto sum = in->CallValue(*fn, {Value::Number(2), Value::Number(3)});
  ASSERT_TRUE(sum);
  EXPECT_EQ(sum->AsNumber(), 5);
  EXPECT_EQ(in->CallValue(Value::Number(1), {}).error().Message(), "js: value is not a function");
  // Built-ins are ordinary values in the global scope, so the host can look one up and call it
  // like a script function.
  auto native = in->CallValue(*in->Global()->Get("String"), {Value::Number(7)});
  EXPECT_EQ(native->AsString(), "7");
  // Errors: a parse error runs nothing.
  EXPECT_EQ(run("let q = 1; let 2"), "ERR js: line 1: expected identifier in declaration, got \"2\"");
  // q is declared before the faulty statement, so finding it would mean that part of the source
  // had run.
  EXPECT_FALSE(in->Global()->Get("q").has_value());
}

TEST(InterpTest, TooManyTasksFailClearly) {
  // Tasks block until released, so they pile up to the cap; the next call fails at once instead
  // of starting yet another thread, and every started task still ends.
  base::Event release;
  // Captures the event by reference, so the test may not return before the last task has left this
  // function; the wait on LiveTasks below sees to that.
  HostMap host = {{"hold", [&](Interp&, const std::vector<Value>&) -> base::Result<Value> {
                     release.Wait();
                     return Value();
                   }}};
  auto in = New(host);
  std::string got;
  std::thread t([&] {
    auto r = in->RunEvalCtx(base::Context::Background(),
                            "const f = async () => hold(); let ps = [];"
                            "for (let i = 0; i < 1100; i++) { ps = ps.concat([f()]) } 1");
    got = r ? "ok" : r.error().Message();
    // Released only after the run has ended. The error must therefore arrive while the tasks are
    // still blocked: a call that waited for a free place would never return.
    release.Set();
  });
  t.join();
  EXPECT_EQ(got, "js: too many asynchronous tasks running (limit 1000)");
  // Nobody awaits the tasks, so they end some time after the release. The wait is bounded at 2000
  // * 5 ms, about 10 seconds, so a task that never ends fails the check instead of hanging the
  // test.
  for (int i = 0; i < 2000 && LiveTasks() > 0; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  EXPECT_EQ(LiveTasks(), 0);
}

TEST(InterpTest, InterpreterOutlivesUnawaitedTasks) {
  base::Event go;
  // Atomic because the task sets it on its own thread while the test polls it.
  std::atomic<bool> done{false};
  HostMap host = {{"wait", [&](Interp&, const std::vector<Value>&) -> base::Result<Value> {
                     go.Wait();
                     return Value();
                   }},
                  {"mark", [&](Interp&, const std::vector<Value>&) -> base::Result<Value> {
                     done = true;
                     return Value();
                   }}};
  {
    auto in = New(host);
    auto r = in->RunEvalCtx(base::Context::Background(),
                            "let n = 41; const f = async () => { wait(); n = n + 1; mark() }; f(); 1");
    ASSERT_TRUE(r);
  }  // the caller drops the interpreter while the task still runs
  // Set only after the block has dropped its reference. The task then still reads and writes n in
  // the global scope and calls mark, which works only if the task itself keeps the interpreter
  // alive.
  go.Set();
  for (int i = 0; i < 2000 && !done; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  EXPECT_TRUE(done);
}

// What a script drops is freed while it runs, also a scope that a function closed over and that
// holds the function in turn: a function made in every round and dropped leaves nothing behind,
// in every loop form and whatever held it meanwhile (its own scope, an array, a call's scope, the
// caller). Each script makes 100,000 or more under a memory budget of 4 MiB.
TEST(InterpTest, DroppedClosuresAreFreedAsTheScriptRuns) {
  // Each round adds i + 1 for i from 0 to 199999, that is 200000 * 200001 / 2.
  const char* sum = "20000100000";  // 1 + 2 + ... + 200000
  // The other totals: 0 + ... + 499 is 124750, times 200 batches gives 24950000; four tasks that
  // each add up 1 to 50000 give 4 * 1250025000 = 5000100000.
  const EvalCase cases[] = {
      {"let s = 0; for (let i = 0; i < 200000; i++) { const f = (x) => x + i; s = s + f(1) } s",
       sum},
      {"let s = 0; "
       "for (let i = 0; i < 200000; i++) { function f(x) { return x + i } s = s + f(1) } s",
       sum},
      {"let s = 0; for (var i = 0; i < 200000; i++) { const f = (x) => x + i; s = s + f(1) } s",
       sum},
      {"let s = 0; let i = 0; "
       "while (i < 200000) { let j = i; const f = () => j + 1; s = s + f(); i++ } s",
       sum},
      {"let s = 0; for (const c of 'x'.repeat(200000)) { const f = () => c; s = s + f().length } s",
       "200000"},
      {"let s = 0; "
       "for (let i = 0; i < 200000; i++) { const fs = [() => i + 1]; s = s + fs[0]() } s",
       sum},
      {"function g(i) { const h = () => i + 1; return h() } let s = 0; "
       "for (let i = 0; i < 200000; i++) { s = s + g(i) } s",
       sum},
      {"function mk(i) { const h = () => i + 1; return h } let s = 0; "
       "for (let i = 0; i < 200000; i++) { s = s + mk(i)() } s",
       sum},
      // 500 kept at a time, each seeing its own round, then dropped: 200 times; also in a task
      // while the caller waits for it.
      {"let s = 0; for (let k = 0; k < 200; k++) { let fs = []; "
       "for (let i = 0; i < 500; i++) { const f = () => i; fs = fs.push(f) } "
       "for (const f of fs) { s = s + f() } } s",
       "24950000"},
      {"const t = async () => { let s = 0; for (let k = 0; k < 200; k++) { let fs = []; "
       "for (let i = 0; i < 500; i++) { const f = () => i; fs = fs.push(f) } "
       "for (const f of fs) { s = s + f() } } return s }; await t()",
       "24950000"},
      // Tasks that run at once.
      {"const w = async (n) => { let s = 0; for (let i = 0; i < n; i++) { const f = () => i + 1; "
       "s = s + f() } return s }; const ps = [w(50000), w(50000), w(50000), w(50000)]; "
       "let t = 0; for (const p of ps) { t = t + await p } t",
       "5000100000"},
  };
  for (const EvalCase& c : cases) {
    // The memory budget covers an interpreter's whole life, so each script needs a new one. 4 MiB
    // over 200000 rounds is about 20 bytes a round, so a script that kept every round's scope and
    // function would fail with the budget's error.
    auto in = New({}, Limits{.memory = 4 << 20});
    base::Result<Value> r = in->RunEvalCtx(base::Context::Background(), c.src);
    EXPECT_EQ(r ? JSONStringify(*r) : "ERR " + r.error().Message(), c.want) << c.src;
  }
}

TEST(InterpTest, ClosureCyclesAreFreed) {
  // Weak, so that the test's own handle does not keep the scope alive.
  std::weak_ptr<Env> global;
  {
    auto in = New();
    auto r = in->RunEvalCtx(base::Context::Background(),
                            "function f() { return 1 } const g = () => f;"
                            "function mk(x) { return () => x } let h = mk(mk(1)); f()");
    ASSERT_TRUE(r);
    // The global scope holds f, g and h, and functions made at top level hold the global scope, so
    // reference counts alone would never reach zero. Once the block ends and the interpreter is
    // destroyed, the handle expires only if that cycle was broken.
    global = in->Global();
  }
  EXPECT_TRUE(global.expired());
}

}  // namespace
}  // namespace vyx::js
