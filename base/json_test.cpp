/*
 * Pins down the exact text, values and error messages that the JSON writer, the parsers, the
 * raw-value helpers, the loose splitters and the sieve have to give. Most tests run a small table
 * of literal inputs and compare results byte for byte, so a change of even one escape or column
 * shows up. Several cross-check two routes to the same answer, such as ParseJsonString or
 * RawJsonMembers against ParseJson, to keep the direct path from drifting away from the parser.
 * The tests share no state and can run in any order. ASSERT guards precede most dereferences,
 * since reading the value of a failed result would hide the real failure.
 */
#include "base/json.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <optional>

#include "base/json_record.h"
#include "base/utf8.h"

namespace base {
namespace {

// JsonQuote and WriteJson are held to the same table, so a string quoted alone and one written as
// a node cannot come out differently.
TEST(JsonTest, StringEscapes) {
  struct Case {
    std::string in;
    bool html;
    std::string want;
  };
  const Case cases[] = {
      {"plain", true, R"("plain")"},
      {"<a href=\"x\">&</a>", true, R"("\u003ca href=\"x\"\u003e\u0026\u003c/a\u003e")"},
      {"<&>", false, R"("<&>")"},
      {std::string("\x00\x01\x1f\x7f", 4), true, "\"\\u0000\\u0001\\u001f\x7f\""},
      {"\b\f\n\r\t\"\\/", true, R"("\b\f\n\r\t\"\\/")"},
      {"\xff", true, R"("\ufffd")"},
      {"a\xe2\x82", true, R"("a\ufffd\ufffd")"},      // truncated sequence: one per byte
      {"\xed\xa0\x80", true, R"("\ufffd\ufffd\ufffd")"},  // surrogate
      {"\xc0\xaf", true, R"("\ufffd\ufffd")"},          // overlong
      {"\xe2\x80\xa8|\xe2\x80\xa9", true, R"("\u2028|\u2029")"},
      {"中文 é 😀 \xef\xbf\xbd", true, "\"中文 é 😀 \xef\xbf\xbd\""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(JsonQuote(c.in, c.html), c.want) << c.in;
    // The node holds the bytes unchecked, so the replacement of invalid UTF-8 has to happen in the
    // writer; nlohmann's own dump() throws on such a string by default.
    EXPECT_EQ(WriteJson(Json(c.in), {.escape_html = c.html}), c.want);
  }
  // Free maps come out in byte order of their keys.
  EXPECT_EQ(WriteJson(Json{{"é", 1}, {"z", 2}, {"Z", 3}, {"a", 4}}), R"({"Z":3,"a":4,"z":2,"é":1})");
  // Keys get the same escapes.
  EXPECT_EQ(WriteJson(Json{{"<k>", 1}}), R"({"\u003ck\u003e":1})");
}

// The node's type matters as much as its value: integers have to keep all 64 bits, while doubles
// take the shortest digits that read back.
TEST(JsonTest, Numbers) {
  struct Case {
    Json in;
    std::string want;
  };
  // The rows stand on both sides of each switch of notation: 1e20 is still written out in full and
  // 1e21 is not, 0.000001 is plain and 0.0000001 becomes 1e-7. The integer extremes would lose
  // digits if they passed through a double, and negative zero keeps its sign.
  const Case cases[] = {
      {0, "0"},
      {-42, "-42"},
      {std::numeric_limits<int64_t>::min(), "-9223372036854775808"},
      {std::numeric_limits<uint64_t>::max(), "18446744073709551615"},
      {1.0, "1"},
      {-0.0, "-0"},
      {1.5, "1.5"},
      {0.1, "0.1"},
      {100.0, "100"},
      {123456789.125, "123456789.125"},
      {1e20, "100000000000000000000"},
      {1e21, "1e+21"},
      {1.5e300, "1.5e+300"},
      {0.000001, "0.000001"},
      {0.0000001, "1e-7"},
      {-1.25e-7, "-1.25e-7"},
      {1e-10, "1e-10"},
      {5e-324, "5e-324"},
      {1.7976931348623157e308, "1.7976931348623157e+308"},
      {std::nan(""), "null"},
      {std::numeric_limits<double>::infinity(), "null"},
  };
  for (const auto& c : cases) EXPECT_EQ(WriteJson(c.in), c.want) << c.want;
}

TEST(JsonTest, LayoutsKeepOrderAndIndent) {
  // The keys are inserted as z, a, b, c, so a writer that sorted them would fail the first
  // comparison.
  OrderedJson rec;
  rec["z"] = "last-key-first";
  rec["a"] = Json::array();
  rec["b"] = Json::object();
  // A braced list of pairs that each begin with a string is taken by nlohmann as an object, which
  // is why an array holding such an object is spelled with OrderedJson::array.
  rec["c"] = OrderedJson::array({1, OrderedJson{{"d", nullptr}, {"e", true}}});
  EXPECT_EQ(WriteJson(rec), R"({"z":"last-key-first","a":[],"b":{},"c":[1,{"d":null,"e":true}]})");
  // Empty containers stay on one line as [] and {} even when indenting, and the trailing newline
  // comes once, after the outermost value.
  EXPECT_EQ(WriteJson(rec, {.indent = 2, .trailing_newline = true}),
            "{\n"
            "  \"z\": \"last-key-first\",\n"
            "  \"a\": [],\n"
            "  \"b\": {},\n"
            "  \"c\": [\n"
            "    1,\n"
            "    {\n"
            "      \"d\": null,\n"
            "      \"e\": true\n"
            "    }\n"
            "  ]\n"
            "}\n");
  // Json sorts its keys, so "a" comes first here although the text has "b" first.
  EXPECT_EQ(WriteJson(Json::parse(R"({"b":[1],"a":"x"})"), {.indent = 1}),
            "{\n \"a\": \"x\",\n \"b\": [\n  1\n ]\n}");
  EXPECT_EQ(WriteJson(Json::object(), {.indent = 2}), "{}");
  EXPECT_EQ(WriteJson(Json("x"), {.indent = 2, .trailing_newline = true}), "\"x\"\n");
}

TEST(JsonTest, ParseRoundTripsAndRejectsJunk) {
  auto ordered = ParseOrderedJson(R"( {"b": 1, "a": [2.5, "x"], "c": 12345678901234567890} )");
  ASSERT_TRUE(ordered.has_value());
  // 12345678901234567890 is above the int64 maximum but fits in uint64, so it must come back digit
  // for digit and not rounded as a double.
  EXPECT_EQ(WriteJson(*ordered), R"({"b":1,"a":[2.5,"x"],"c":12345678901234567890})");
  auto sorted = ParseJson(R"({"b": 1, "a": 2})");
  ASSERT_TRUE(sorted.has_value());
  EXPECT_EQ(WriteJson(*sorted), R"({"a":2,"b":1})");

  // Invalid bytes inside strings read as U+FFFD instead of failing the document.
  auto bad_utf8 = ParseJson("{\"k\":\"a\xff\"}");
  ASSERT_TRUE(bad_utf8.has_value());
  EXPECT_EQ((*bad_utf8)["k"], "a\xef\xbf\xbd");

  // Covers empty text, a document cut short, text after the end, a trailing comma, a partial
  // literal and a missing colon.
  for (std::string_view junk : {"", "{", "{} x", "[1,]", "nul", "{\"a\" 1}"}) {
    auto r = ParseJson(junk);
    ASSERT_FALSE(r.has_value()) << junk;
    EXPECT_TRUE(r.error().Message().starts_with("invalid JSON: ")) << r.error().Message();
  }
  // Errors give the position but never quote the document (it may hold keys).
  for (std::string_view secret : {"{\"k\": \"sk-secret\\q\"}", "{\"k\": sk-secret}",
                                  "{\"k\": \"sk-secret"}) {
    auto r = ParseJson(secret);
    ASSERT_FALSE(r.has_value()) << secret;
    // nlohmann's own messages quote the last token read, so passing them through unchanged would
    // put part of the document into the error text.
    EXPECT_EQ(r.error().Message().find("secret"), std::string::npos) << r.error().Message();
    EXPECT_NE(r.error().Message().find("column"), std::string::npos) << r.error().Message();
  }
}

TEST(JsonTest, AnEscapedSurrogateWithoutItsOtherHalfReadsAsTheReplacementCharacter) {
  // Half of an emoji cut by a peer costs that character, not the document.
  const std::string r = "\uFFFD";
  struct Case {
    std::string_view text;
    std::string want;
  };
  for (const Case& c : std::vector<Case>{
           {R"({"k":"\ud83d"})", r},
           {R"({"k":"a\ude00b"})", "a" + r + "b"},
           {R"({"k":"\ud83d\ud83d\ude00"})", r + "😀"},
           {R"({"k":"\ud83dx\ude00"})", r + "x" + r},
           {R"({"k":"\ud83d\u0041"})", r + "A"},
           {R"({"k":"\ud83d\ude00"})", "😀"},
           {R"({"k":"\\ud83d"})", "\\ud83d"},  // an escaped backslash, no escape
           {R"({"k":"\"\ud83d"})", "\"" + r},
       }) {
    auto parsed = ParseJson(c.text);
    ASSERT_TRUE(parsed.has_value()) << c.text << ": " << parsed.error().Message();
    EXPECT_EQ((*parsed)["k"], c.want) << c.text;
    // Both parsers run on the same text, because they build different node types and must agree on
    // the repair.
    auto ordered = ParseOrderedJson(c.text);
    ASSERT_TRUE(ordered.has_value()) << c.text;
    EXPECT_EQ((*ordered)["k"], c.want) << c.text;
  }
  // In a key, and in the raw readers.
  auto key = ParseJson(R"({"\udc00":1})");
  ASSERT_TRUE(key.has_value());
  EXPECT_EQ((*key)[r], 1);
  // The member's key is decoded, so the lone half in it reads as U+FFFD, while the value stays a
  // view of the text as written.
  auto members = RawJsonMembers(R"({"\ud800":"\ud83d"})");
  ASSERT_TRUE(members.has_value()) << members.error().Message();
  ASSERT_EQ(members->size(), 1u);
  EXPECT_EQ((*members)[0].key, r);
  EXPECT_EQ(ParseJsonString(R"("x\ud83d")"), "x" + r);
}

TEST(JsonTest, NumbersBeyondADoubleReadAsTheirText) {
  // Valid JSON that no double holds: one such number in a peer's document costs nothing else.
  const std::string digits(401, '7');
  const double inf = std::numeric_limits<double>::infinity();
  // The list varies sign, exponent spelling and length. 0.0000001e400 amounts to 1e393, so a small
  // mantissa does not bring it back into range.
  for (const std::string& number : {std::string("1e400"), std::string("-1E+400"), digits, "-" + digits,
                                    std::string("12345e99999"), std::string("0.0000001e400")}) {
    const std::string doc = R"({"a": [1, )" + number + R"(, "1e400", {"1e999": true, "n": null}], "k": )" + number + "}";
    auto r = ParseJson(doc);
    ASSERT_TRUE(r.has_value()) << number << ": " << r.error().Message();
    // The number must come back in its own spelling, such as -1E+400, and the string "1e400" and
    // the key "1e999" must remain strings, not be taken for numbers.
    EXPECT_EQ(WriteJson(*r), R"({"a":[1,)" + number + R"(,"1e400",{"1e999":true,"n":null}],"k":)" + number + "}");
    const Json& k = (*r)["k"];
    // Code that asks is_number() before get<double>() passes such a node by; RawJsonText, JsonKind
    // and JsonNumberValue are the ways to recognize it.
    EXPECT_FALSE(k.is_number());
    EXPECT_EQ(RawJsonText(k), number);
    EXPECT_EQ(JsonKind(k), "number");
    EXPECT_EQ(JsonNumberValue(k), number.starts_with('-') ? -inf : inf);
    EXPECT_EQ((*r)["a"][2], "1e400");
    auto ordered = ParseOrderedJson(doc);
    ASSERT_TRUE(ordered.has_value());
    // The document's keys are already in byte order, which is the only reason the sorted and the
    // ordered forms can be compared as equal text.
    EXPECT_EQ(WriteJson(*ordered), WriteJson(*r));
    // OrderedValue goes through written text and parses it again, so this also shows that a kept
    // number survives a second reading.
    EXPECT_EQ(WriteJson(OrderedValue(*r)), WriteJson(*r));
    auto members = RawJsonMembers(doc);
    ASSERT_TRUE(members.has_value()) << members.error().Message();
    EXPECT_EQ(members->back().raw, number);
    EXPECT_EQ(RawJsonMember(doc, "k"), number);
  }
  // One that is only too small reads as zero, as before; ordinary numbers stay numbers.
  auto tiny = ParseJson(R"([1e-400, 2.5, 1e308])");
  ASSERT_TRUE(tiny.has_value());
  // 1e-400 underflows to a zero double and so stays an ordinary number node, written as 0; 1e308
  // still fits and takes the exponent form.
  EXPECT_EQ(WriteJson(*tiny), "[0,2.5,1e+308]");
  EXPECT_EQ(JsonNumberValue((*tiny)[1]), 2.5);
  EXPECT_EQ(JsonNumberValue(Json("1e400")), std::nullopt);
  // A document that is invalid besides is refused with the parser's words, without the number.
  for (std::string_view bad : {"[1e400", "[1e400,]", "{\"k\": 1e400 1}"}) {
    // Accepting the oversized number must not hide the syntax fault after it: an unclosed array, a
    // trailing comma, and a second value without a comma.
    auto r = ParseJson(bad);
    ASSERT_FALSE(r.has_value()) << bad;
    EXPECT_EQ(r.error().Message().find("1e400"), std::string::npos) << r.error().Message();
    EXPECT_FALSE(RawJsonMembers(bad).has_value()) << bad;
  }
}

TEST(JsonTest, StringsThatReadExactlyAndMembersAsWritten) {
  for (std::string_view exact : {R"("")", R"("a\u0041 😀 \ud83d\ude00 \ufffd")", R"("\\ud83d")"}) {
    EXPECT_TRUE(JsonStringExact(exact)) << exact;
  }
  for (std::string_view lossy : {R"("a\ud83d")", R"("\ude00")", R"("\ud83d\u0041")", "\"\xff\""}) {
    EXPECT_FALSE(JsonStringExact(lossy)) << lossy;
  }
  const std::string doc = R"({"a": 1, "t": "x\ud83d", "a": [2, 3]})";
  EXPECT_EQ(RawJsonMember(doc, "t"), R"("x\ud83d")");
  EXPECT_EQ(RawJsonMember(doc, "a"), "[2, 3]");  // the last, as the parser keeps it
  EXPECT_EQ(RawJsonMember(doc, "b"), std::nullopt);
  EXPECT_EQ(RawJsonMember("[1]", "a"), std::nullopt);
}

TEST(JsonTest, NulByteEndsNothing) {
  // The parser alone would stop at the NUL and accept the text before it.
  for (std::string_view text : {std::string_view("{\"a\":1}\0garbage", 16), std::string_view("[1]\0", 4),
                                std::string_view("{\"a\":\"x\0y\"}", 12), std::string_view("\0", 1)}) {
    // The inputs are string_views with explicit lengths, because one built from a plain literal
    // would stop at the first NUL and leave nothing to test.
    auto r = ParseJson(text);
    ASSERT_FALSE(r.has_value()) << text;
    EXPECT_TRUE(r.error().Message().starts_with("invalid JSON: parse error at line 1, column ")) << r.error().Message();
    EXPECT_FALSE(ParseOrderedJson(text).has_value());
  }
  EXPECT_EQ(ParseJson(std::string_view("{\"a\":1,\n\0}", 10)).error().Message(),
            "invalid JSON: parse error at line 2, column 1: NUL byte in the text");
  // An escaped NUL is an ordinary character.
  EXPECT_EQ((*ParseJson(R"({"a":"x\u0000y"})"))["a"], std::string("x\0y", 3));
}

TEST(JsonTest, AStringDocumentDecodesStraightAsTheParserReadsIt) {
  // Whatever the parser reads as a string, the direct decoder gives the same text; everything else
  // (other values, faults, invalid UTF-8) it leaves to the parser.
  for (std::string_view text : std::vector<std::string_view>{
           R"("")", R"(  "plain text" )", "\n\t\"a\"\r\n", R"("\" \\ \/ \b \f \n \r \t")",
           R"("\u0041\u00e9\u4e2d\uFFFF\u0000")", R"("\ud83d\ude00 \uD834\uDD1E")", "\"中文 é 😀\"\n",
           R"("\ud83d")", R"("\ude00")", R"("\ud83d\u0041")", R"("\ud83dx")", R"("\u12")", R"("\u12G4")", R"("\x")",
           R"("a\")", R"("open)", "\"tab\there\"", "\"line\nfeed\"", std::string_view("\"nul\0\"", 6),
           std::string_view("\"a\"\0", 4), R"("a" "b")", R"("a" x)", R"("a",)", "\"bad \xff byte\"", R"(["a"])",
           "42", "null", "", "  ",
       }) {
    std::optional<std::string> direct = ParseJsonString(text);
    Result<Json> parsed = ParseJson(text);
    // The parser decides what is expected, so a row added to the list needs no answer of its own.
    // The UTF-8 check is separate because ParseJson accepts a bad byte as U+FFFD, while
    // ParseJsonString must return nullopt for it.
    if (parsed && parsed->is_string() && utf8::Valid(text)) {
      ASSERT_TRUE(direct.has_value()) << text;
      EXPECT_EQ(*direct, parsed->get<std::string>()) << text;
    } else {
      EXPECT_FALSE(direct.has_value()) << text;
    }
  }
  // Every kind of run and escape, at any length.
  std::string big = "\"";
  std::string want;
  // Each round adds 14 bytes of JSON that decode to 8, so 20000 rounds turn about 280 KB of text
  // into 160000 bytes.
  for (int i = 0; i < 20000; ++i) {
    big += "x\\\"\\u00e9\\n中";
    want += "x\"\u00e9\n中";
  }
  big += "\"";
  EXPECT_EQ(ParseJsonString(big), want);
}

TEST(JsonTest, NestingBeyondTheLimitIsRefused) {
  auto nested = [](int depth, std::string_view open, std::string_view close) {
    std::string s;
    for (int i = 0; i < depth; ++i) s += open;
    s += "1";
    for (int i = 0; i < depth; ++i) s += close;
    return s;
  };
  // At the limit the value reads, copies, compares and writes back.
  for (auto [open, close] : {std::pair{"[", "]"}, std::pair{"{\"k\":", "}"}}) {
    std::string text = nested(kMaxJsonDepth, open, close);
    auto at_limit = ParseJson(text);
    ASSERT_TRUE(at_limit.has_value()) << at_limit.error().Message();
    // Copying and comparing recurse once per level, so they show that a value at the limit fits on
    // the stack, not merely that it parses.
    Json copy = *at_limit;
    EXPECT_EQ(copy, *at_limit);
    OrderedJson ordered = *ParseOrderedJson(text);
    EXPECT_EQ(WriteJson(ordered), text);
  }
  struct Case {
    std::string text;
    int column;  // of the bracket one level too deep
  };
  // The column is that of the 1001st open bracket. With {"a": each level takes 5 characters, so
  // 1000 levels fill 5000 columns and the next brace is at 5001. In the last row the prefix [" [[[
  // ", counted without spaces, is 7 characters and opens one level, so the 1000th inner bracket is
  // the one too deep, at 7 + 1000 = 1007.
  const Case cases[] = {
      {nested(kMaxJsonDepth + 1, "[", "]"), 1001},
      {nested(1000000, "[", "]"), 1001},
      {nested(1000000, "{\"a\":", "}"), 5001},
      {"[\"[[[\"," + nested(kMaxJsonDepth, "[", "]") + "]", 1007},
  };
  for (const Case& c : cases) {
    auto r = ParseJson(c.text);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().Message(), "invalid JSON: parse error at line 1, column " + std::to_string(c.column) +
                                       ": nesting deeper than 1000 levels");
    EXPECT_FALSE(ParseOrderedJson(c.text).has_value());
  }
  // Brackets inside strings are text, however many.
  std::string brackets = "[\"" + std::string(5000, '[') + "\\\"" + std::string(5000, '{') + "\"]";
  // The escaped quote between the two runs matters: a depth scan that took it for the end of the
  // string would count the 5000 braces after it.
  EXPECT_TRUE(ParseJson(brackets).has_value());
}

TEST(JsonTest, WriterHasNoDepthLimit) {
  // Values built in code are not bounded by the readers' limit; the writer keeps its own stack.
  constexpr int kDepth = 1000000;
  Json v = Json::array();
  // Starts from 1 because the empty array above is already the first level. Each value is moved
  // into its wrapper; copying it would recurse through the whole depth.
  for (int i = 1; i < kDepth; ++i) {
    Json outer = Json::array();
    outer.push_back(std::move(v));
    v = std::move(outer);
  }
  std::string written = WriteJson(v);
  EXPECT_EQ(written, std::string(kDepth, '[') + std::string(kDepth, ']'));
  OrderedJson o = OrderedJson::object();
  // Three wraps around an empty object give four levels, the innermost written as {}.
  for (int i = 0; i < 3; ++i) o = OrderedJson{{"k", std::move(o)}};
  EXPECT_EQ(WriteJson(o, {.indent = 1}), "{\n \"k\": {\n  \"k\": {\n   \"k\": {}\n  }\n }\n}");
}

}  // namespace
}  // namespace base

namespace base {
namespace {

TEST(JsonRawTest, RawNodesKeepTokensAndFollowTheLayout) {
  OrderedJson j;
  j["a"] = RawJson(" { \"k\" : [ 1.50 , 1E2, \"<x>\\u0041\" ] , \"e\": {} , \"f\" : [ ] } ");
  j["blank"] = RawJson("  ");
  EXPECT_EQ(WriteJson(j), R"({"a":{"k":[1.50,1E2,"\u003cx\u003e\u0041"],"e":{},"f":[]},"blank":null})");
  EXPECT_EQ(WriteJson(j, JsonStyle{.indent = 1}),
            "{\n \"a\": {\n  \"k\": [\n   1.50,\n   1E2,\n   \"\\u003cx\\u003e\\u0041\"\n  ],\n"
            "  \"e\": {},\n  \"f\": []\n },\n \"blank\": null\n}");
  // Turning off the HTML escapes does not turn off the other two: the invalid byte and U+2028 are
  // still written as escapes.
  EXPECT_EQ(CompactJson("\"a\xff\xe2\x80\xa8\"", false), "\"a\\ufffd\\u2028\"");
  // Plain runs, escapes and multi-byte text side by side, at the ends of the string too.
  EXPECT_EQ(CompactJson(R"(["\"a\\", "x文<&>y\n", "文", ""])", false), R"(["\"a\\","x文<&>y\n","文",""])");
  EXPECT_EQ(CompactJson(R"(["\"a\\", "x文<&>y\n", "文", ""])", true),
            R"(["\"a\\","x文\u003c\u0026\u003ey\n","文",""])");
  // The node holds the sender's text untouched, leading space included; white space is dropped
  // only on writing.
  EXPECT_EQ(RawJsonText(j["a"]).value_or("none").substr(0, 3), " { ");
  EXPECT_FALSE(RawJsonText(OrderedJson("x")).has_value());
}

TEST(JsonRawTest, RawObjectSortsKeysAndReindentsValues) {
  // The map orders by bytes, so "Beta" comes before "alpha". The keys inside zeta's value are not
  // sorted: "b" stays ahead of "a".
  std::map<std::string, std::string> members{
      {"zeta", R"({"b": 1.50,   "a": [ ],"c":{"y":2,"x":"<"}})"}, {"alpha", "true"}, {"Beta", "1E2"}};
  EXPECT_EQ(WriteRawObject(members, JsonStyle{.indent = 2, .escape_html = false, .trailing_newline = true}),
            "{\n  \"Beta\": 1E2,\n  \"alpha\": true,\n  \"zeta\": {\n    \"b\": 1.50,\n    \"a\": [],\n"
            "    \"c\": {\n      \"y\": 2,\n      \"x\": \"<\"\n    }\n  }\n}\n");
  EXPECT_EQ(WriteRawObject({}, JsonStyle{.indent = 2}), "{}");
}

TEST(JsonRawTest, LongStringsAreJudgedAsTheParserJudgesThem) {
  // Long strings are checked without the parser's copies of them: every document still passes or
  // fails as the parser has it, with the parser's words.
  const std::string pad(5000, 'x');
  // With 5000 bytes of padding, the interesting part stands at the far end of a long string. The
  // case ending in a lone backslash escapes the quote that should close the string, so the string
  // runs on into what follows.
  for (const std::string& inner : std::vector<std::string>{
           pad, pad + R"(\" \\ \/ \b \f \n \r \t \u00e9 \ud83d\ude00 中)", pad + "\\ud83d", pad + "\\ude00",
           pad + "\\ud83d\\u0041", pad + "\\q", pad + "\\u12", pad + "\t", pad + "\\", pad + "\xff"}) {
    // The same string is placed as a value, as a key and as an array element, then before a stray
    // token, trailing text and a missing brace, and after a number beyond a double.
    for (const std::string& text : std::vector<std::string>{
             "{\"k\":\"" + inner + "\"}", "{\"" + inner + "\":1, \"b\":[\"" + inner + "\", 2]}",
             "{\"k\":\"" + inner + "\" 1}", "{\"k\":\"" + inner + "\"} x", "{\"k\":\"" + inner + "\"",
             "{\"a\":1e999, \"k\":\"" + inner + "\"}"}) {
      Result<Json> parsed = ParseJson(text);
      auto members = RawJsonMembers(text);
      // The failure label starts at offset 5000 to skip most of the padding and show the end,
      // where the cases differ.
      ASSERT_EQ(members.has_value(), parsed.has_value()) << text.substr(5000);
      if (!parsed) {
        EXPECT_EQ(members.error().Message(), parsed.error().Message()) << text.substr(5000);
      }
    }
  }
  const std::string list = "[\"" + pad + "\", \"short\"]";
  auto e = RawJsonElements(list);
  ASSERT_TRUE(e);
  ASSERT_EQ(e->size(), 2u);
  EXPECT_EQ((*e)[0], "\"" + pad + "\"");
}

TEST(JsonRawTest, MembersAndElementsAsWritten) {
  auto m = RawJsonMembers(R"( {"a" : 1.0, "b\u0041":{"x":[1, 2]}, "a":"s"} )");
  ASSERT_TRUE(m) << m.error().Message();
  // The repeated "a" counts twice here, unlike in a parsed object, so a caller that wants one
  // value per key has to choose.
  ASSERT_EQ(m->size(), 3u);
  EXPECT_EQ((*m)[0].key, "a");
  EXPECT_EQ((*m)[0].raw, "1.0");
  EXPECT_EQ((*m)[1].key, "bA");
  EXPECT_EQ((*m)[1].raw, R"({"x":[1, 2]})");
  EXPECT_EQ((*m)[2].raw, R"("s")");
  EXPECT_TRUE(RawJsonMembers("null")->empty());
  EXPECT_TRUE(RawJsonMembers("{}")->empty());
  // The caller's name goes into the message as the target; without one the defaults "object" and
  // "list" are used.
  EXPECT_EQ(RawJsonMembers("[1]", "request").error().Message(), "cannot unmarshal array into request");
  EXPECT_FALSE(RawJsonMembers("{\"a\":}"));
  // Empty text is an error, although the literal null reads as no members.
  EXPECT_FALSE(RawJsonMembers(""));

  // The comma in "a,b" and the bracket in "]" lie inside strings and must not split or end the
  // array.
  auto e = RawJsonElements(R"([ "a,b" , {"k":"]"} ,3 ])");
  ASSERT_TRUE(e);
  ASSERT_EQ(e->size(), 3u);
  EXPECT_EQ((*e)[0], R"("a,b")");
  EXPECT_EQ((*e)[1], R"({"k":"]"})");
  EXPECT_EQ((*e)[2], "3");
  EXPECT_TRUE(RawJsonElements("[]")->empty());
  EXPECT_EQ(RawJsonElements("{}").error().Message(), "cannot unmarshal object into list");
}

TEST(JsonLooseTest, PartsFoundWhateverTheyHold) {
  // A raw NUL and tab in a string, nesting past the limit: each part stands as written, for its
  // reader to parse (and refuse) alone.
  const std::string deep = std::string(1001, '[') + std::string(1001, ']');
  // The length 20 covers the prefix with its raw NUL; without it the text would end inside the
  // first string.
  const std::string text = std::string("{\"a\": \"x\0\ty\", \"b\" : ", 20) + deep + R"(, "c":[1, {"k": "]\""}]})";
  LooseObject o = LooseMembers(text);
  EXPECT_TRUE(o.whole);
  ASSERT_EQ(o.members.size(), 3u);
  EXPECT_EQ(o.members[0].raw, std::string("\"x\0\ty\"", 6));
  EXPECT_EQ(o.members[1].raw, deep);
  LooseArray c = LooseElements(o.members[2].raw);
  EXPECT_TRUE(c.whole);
  ASSERT_EQ(c.elements.size(), 2u);
  // The value holds a bracket and an escaped quote; taking either as structure would end the
  // element too early.
  EXPECT_EQ(c.elements[1], R"({"k": "]\""})");
  // Broken off: the parts before the break, the broken one as the rest of the text.
  o = LooseMembers(R"({"a":1,"b":[2,{"c":)");
  EXPECT_FALSE(o.whole);
  ASSERT_EQ(o.members.size(), 2u);
  EXPECT_EQ(o.members[1].raw, R"([2,{"c":)");
  // The unfinished value can be split further: 2 is complete and is found, the object broken off
  // after it is not listed, and whole tells the caller that something is lacking.
  c = LooseElements(o.members[1].raw);
  EXPECT_FALSE(c.whole);
  EXPECT_EQ(c.elements, std::vector<std::string_view>{"2"});
  EXPECT_TRUE(LooseMembers("{}").whole);
  EXPECT_FALSE(LooseMembers("[1]").whole);
  EXPECT_TRUE(LooseMembers("[1]").members.empty());
}

TEST(JsonLooseTest, ASieveKeepsEachTextToItsLimit) {
  // Fed a byte at a time and all at once alike: a long text cut (never inside an escape), its
  // place told; short ones and escaped quotes kept whole.
  const std::string text = R"({"k":"abcdefgh\"ij","s":"ab","t":"\\\\\\\\\\"})";
  // Feeding single bytes puts chunk borders inside strings and escapes, so the sieve has to carry
  // its state from one Feed to the next.
  for (size_t step : {size_t(1), text.size()}) {
    JsonSieve sieve(4, 1 << 20);
    for (size_t i = 0; i < text.size(); i += step) sieve.Feed(std::string_view(text).substr(i, step));
    EXPECT_EQ(sieve.Text(), R"({"k":"abcd","s":"ab","t":"\\\\"})") << step;
    // The offsets count in the kept text. {"k":"abcd is 10 bytes, so the first loss is at 10. The
    // limit counts bytes as written, so two escaped backslashes use up all 4 in "t", whose cut
    // falls at 30.
    EXPECT_EQ(sieve.Cuts(), (std::vector<size_t>{10, 30})) << step;
    EXPECT_FALSE(sieve.Full());
    EXPECT_TRUE(ParseJson(sieve.Text())) << sieve.Text();
  }
  JsonSieve full(100, 8);
  // The chunk is 17 bytes and the total limit is 8, so one Feed is enough to fill the sieve.
  EXPECT_FALSE(full.Feed(R"({"a":[1,2,3,4,5]})"));
  EXPECT_TRUE(full.Full());
}

TEST(JsonLooseTest, AStringHoldingJsonKeepsHalvesOfEmojiAsEscapes) {
  auto text = JsonStringAsJsonText(R"("{\"t\":\"a\ud83d b\udc00 \ud83d\ude00 \u4e2d\"}")");
  ASSERT_TRUE(text);
  EXPECT_EQ(*text, "{\"t\":\"a\\ud83d b\\udc00 \U0001F600 \u4e2d\"}");
  // The lone halves are still escapes in the decoded text, so a later check can see them; had they
  // been decoded to U+FFFD, the string would pass as exact.
  EXPECT_FALSE(JsonStringExact(*RawJsonMember(*text, "t")));
  EXPECT_FALSE(JsonStringAsJsonText("{}"));
}

}  // namespace
}  // namespace base
