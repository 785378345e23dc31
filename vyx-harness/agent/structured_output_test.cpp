/*
 * Pins down the schema validator, the value comparison and the search for JSON in text. Two of the
 * tests loop over tables whose schemas and values are written as JSON and decoded by J. They
 * compare whole error messages and whole compact output, so a reworded message or a changed order
 * of checks makes a row fail. The tests share no state.
 */
#include "vyx-harness/agent/structured_output.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace vyx::agent {
namespace {

using base::Json;

// Bad JSON in a test is recorded as a failure, and a null value is returned so that the test can
// go on. Note that a null schema accepts everything, so look at this failure first when later ones
// seem odd.
Json J(std::string_view text) {
  auto v = base::ParseJson(text);
  EXPECT_TRUE(v) << text;
  return v ? *v : Json();
}

// Each row runs one value against one schema. The rows also fix which keyword forms are ignored,
// such as a type list or an enum that is not an array, and which of several violations is
// reported.
TEST(ValidateSchemaTest, TableOfSchemasAndDocuments) {
  // Shared by several rows. Its description key shows that this keyword passes the key check
  // without affecting the result.
  const char* person =
      R"({"type":"object","properties":{"name":{"type":"string"}},"required":["name"],)"
      R"("description":"ignored"})";
  struct Case {
    // Both texts go through J, so "null" here is the JSON null and not a missing schema.
    const char* schema;
    const char* value;
    const char* error;  // "" when valid
  } cases[] = {
      {"null", R"([1,"x"])", ""},
      {"{}", "null", ""},
      {person, R"({"name":"Ada"})", ""},
      {person, R"({"name":7})", R"(property "name": expected string, got number)"},
      {person, "{}", R"(missing required property "name")"},
      {person, "[]", "expected object, got array"},
      {R"({"type":"object","properties":{"name":{"type":"string"}}})", "{}", ""},
      // Unknown keys refuse the whole schema, before any other test.
      {R"({"type":"string","pattern":"^a"})", "5",
       R"(schema key "pattern" is not allowed (only type/properties/required/additionalProperties/items/enum/const/oneOf))"},
      {R"({"minimum":1})", "2",
       R"(schema key "minimum" is not allowed (only type/properties/required/additionalProperties/items/enum/const/oneOf))"},
      {R"({"type":"object","properties":{"a":{"title":"x"}}})", R"({"a":1})",
       R"(property "a": schema key "title" is not allowed (only type/properties/required/additionalProperties/items/enum/const/oneOf))"},
      {R"({"type":"integer"})", "3", ""},
      {R"({"type":"integer"})", "3.0", ""},
      {R"({"type":"integer"})", "-9223372036854775808", ""},
      {R"({"type":"integer"})", "3.5", "expected integer, got number"},
      {R"({"type":"integer"})", "1e19", "expected integer, got number"},
      {R"({"type":"integer"})", "9223372036854775808", "expected integer, got number"},
      {R"({"type":"number"})", "1e19", ""},
      {R"({"type":"number"})", "3.5", ""},
      {R"({"type":"number"})", R"("3")", "expected number, got string"},
      {R"({"type":"null"})", "false", "expected null, got boolean"},
      {R"({"type":"boolean"})", "null", "expected boolean, got null"},
      {R"({"type":"string"})", "{}", "expected string, got object"},
      {R"({"type":"date"})", R"("x")", R"(unsupported schema type "date")"},
      {R"({"type":["string","null"]})", "5", ""},  // a type list is ignored
      {R"({"oneOf":[{"type":"number"},{"type":"integer"}]})", "2",
       "value matches 2 oneOf branches (need exactly 1)"},
      {R"({"oneOf":[true,{"type":"integer"}]})", "2", ""},
      {R"({"oneOf":[{"type":"string"}]})", "2", "value matches 0 oneOf branches (need exactly 1)"},
      {R"({"properties":{"a":{},"b":{}},"additionalProperties":false})", R"({"a":1,"c":2})",
       R"(additional property "c" is not allowed)"},
      {R"({"properties":{"a":{},"b":{}},"additionalProperties":false})", R"({"a":1})", ""},
      {R"({"additionalProperties":false})", R"({"a":1})", R"(additional property "a" is not allowed)"},
      {R"({"additionalProperties":{"type":"string"}})", R"({"a":1})", ""},
      {R"({"additionalProperties":false})", "1", "additionalProperties requires an object value"},
      {R"({"items":{"type":"string"}})", R"(["a",1])", "item 1: expected string, got number"},
      {R"({"items":{"type":"string"}})", R"({"a":1})", "items requires an array value"},
      {R"({"items":[{"type":"string"}]})", R"([1])", ""},
      {R"({"properties":{"a":{"items":{"properties":{"b":{"type":"null"}}}}}})",
       R"({"a":[{},{"b":1}]})", R"(property "a": item 1: property "b": expected null, got number)"},
      {R"({"properties":{}})", "[]", "properties requires an object value"},
      {R"({"required":["a",5]})", R"({"a":1})", R"(missing required property "")"},
      {R"({"required":["a"]})", "3", "required requires an object value"},
      {R"({"enum":[{"a":1,"b":2},"x"]})", R"({"b":2,"a":1})", ""},
      {R"({"enum":[[1,2]]})", "[2,1]", "value not in enum"},
      {R"({"enum":[1]})", "1.0", ""},
      {R"({"enum":"abc"})", "5", ""},  // not an array: ignored
      {R"({"const":null})", "null", ""},
      {R"({"const":null})", "0", "value does not equal const"},
      {R"({"const":{"a":[1,{"b":"c"}]}})", R"({"a":[1.0,{"b":"c"}]})", ""},
      // Earlier steps win: const before type.
      {R"({"const":"x","type":"number"})", "5", "value does not equal const"},
      {R"({"type":"object","required":["a"],"additionalProperties":false})", "{}",
       R"(missing required property "a")"},
  };
  for (const Case& c : cases) {
    // ValidateSchema takes the value first, the reverse of the field order in Case.
    auto st = ValidateSchema(J(c.value), J(c.schema));
    // An empty text marks a row that must validate.
    if (*c.error == '\0') {
      EXPECT_TRUE(st) << c.schema << " / " << c.value << ": " << st.error().Message();
    } else {
      // ASSERT rather than EXPECT, because the next line reads the error, which exists only when
      // validation failed. It also ends the test, so the rows after a wrongly accepted one do not
      // run.
      ASSERT_FALSE(st) << c.schema << " / " << c.value;
      EXPECT_EQ(st.error().Message(), c.error) << c.schema << " / " << c.value;
    }
  }
}

// Covers each branch of the comparison: numbers, objects, arrays and values of different types.
TEST(JSONEqualTest, NumbersByValueObjectsByMembersArraysByOrder) {
  EXPECT_TRUE(JSONEqual(J("1"), J("1.0")));
  // 10^19 is above the int64 maximum of about 9.22 * 10^18 and is written once as an integer and
  // once as a float. A double holds it exactly, so the two compare equal.
  EXPECT_TRUE(JSONEqual(J("10000000000000000000"), J("1e19")));
  // The members are in a different order and a is 1 on one side and 1.0 on the other, so number
  // comparison must also apply inside objects.
  EXPECT_TRUE(JSONEqual(J(R"({"a":1,"b":[true,null]})"), J(R"({"b":[true,null],"a":1.0})")));
  EXPECT_FALSE(JSONEqual(J("[1,2]"), J("[2,1]")));
  // Every member of the first object is found in the second, so only the size test tells them
  // apart.
  EXPECT_FALSE(JSONEqual(J(R"({"a":1})"), J(R"({"a":1,"b":1})")));
  // No conversion takes place between a string and a number, nor between null and false below.
  EXPECT_FALSE(JSONEqual(J(R"("1")"), J("1")));
  EXPECT_FALSE(JSONEqual(J("null"), J("false")));
}

// Rows hold more than one possible object, or a broken one, to show which candidate is taken and
// when the search gives up.
TEST(ExtractJSONForSchemaTest, CandidateOrder) {
  // An empty schema accepts every value, so rows using it test the search alone.
  const Json any = J("{}");
  // Asks only that ok is present, with a value of any type, so a row can make one candidate fail
  // and the next one pass.
  const Json needs_ok = J(R"({"required":["ok"]})");
  struct Case {
    std::string text;
    // A reference, so the rows share the two schemas above. One row binds it to a temporary from
    // J, which brace initialisation of the aggregate keeps alive as long as cases.
    const Json& schema;
    const char* want;  // compact JSON, or nullptr for nothing found
  } cases[] = {
      // The fenced object wins over a balanced object in the prose before it.
      {"Here {\"draft\":1} is my answer:\n```json\n{\"n\": 2}\n```\nDone.", any, R"({"n":2})"},
      {"  {\"n\": 1}  ", any, R"({"n":1})"},
      {"[1, 2]", any, nullptr},
      {"```json\n[1]\n```", any, nullptr},
      {"```json\n{\"ok\":false\n```\n```json\n{\"ok\":true}\n```", needs_ok, R"({"ok":true})"},
      {"```json\n{\"n\":1}\n```\n```\n{\"ok\":1}\n```", needs_ok, R"({"ok":1})"},
      // The whole text comes first, even when a fenced block would also qualify.
      {"{\"ok\":\"whole\", \"note\":\"```{\\\"ok\\\":\\\"fenced\\\"}```\"}", needs_ok,
       R"({"note":"```{\"ok\":\"fenced\"}```","ok":"whole"})"},
      // Without a fence, the first balanced object of the text.
      {"Result: {\"ok\": \"}\"} and {\"ok\": 2}", needs_ok, R"({"ok":"}"})"},
      // A balanced object that fails the schema gives nothing, though a later one would pass.
      {"Result: {\"no\": 1} then {\"ok\": 2}", needs_ok, nullptr},
      {"{\"ok\":1}", J(R"({"pattern":"x"})"), nullptr},
      {"no json at all", any, nullptr},
      {"{\"unclosed\": 1", any, nullptr},
  };
  for (const Case& c : cases) {
    auto got = ExtractJSONForSchema(c.text, c.schema);
    if (c.want == nullptr) {
      // The text is printed only if something was found, since an empty optional must not be
      // dereferenced.
      EXPECT_FALSE(got) << c.text << " gave " << (got ? got->dump() : "");
    } else {
      ASSERT_TRUE(got) << c.text;
      // dump() writes object members in key order, so want has to list them sorted: the row whose
      // text has ok before note expects note first.
      EXPECT_EQ(got->dump(), c.want) << c.text;
    }
  }
}

// The first text splits into seven pieces. Two are blank and one starts with an upper-case JSON,
// which is not taken as a marker, so four remain. The first of these is not valid JSON as a whole,
// which shows that parsing is left to the caller.
TEST(FencedJSONBlocksTest, PiecesBetweenFences) {
  // Pieces outside fences count too, and only the shape of the ends is looked at.
  EXPECT_THAT(FencedJSONBlocks("{\"a\":1} text {\"z\":0}```json\n {\"b\":2} \n``` ```JSON\n{\"c\":3}\n``` "
                               "```\n{\"d\":4}\n```json{\"e\":5}"),
              ::testing::ElementsAre("{\"a\":1} text {\"z\":0}", "{\"b\":2}", "{\"d\":4}",
                                     "{\"e\":5}"));
  // The first piece starts with "say" and the second, from an unclosed fence, ends in 2 instead of
  // a closing brace.
  EXPECT_THAT(FencedJSONBlocks("say {\"a\":1}\n```json\n{\"b\":2"), ::testing::IsEmpty());
  EXPECT_THAT(FencedJSONBlocks("no fences"), ::testing::IsEmpty());
  // Dropping the json marker from "jsonl" leaves a piece that starts with the letter l, so it is
  // refused although an object follows.
  EXPECT_THAT(FencedJSONBlocks("```jsonl\n{}\n```"), ::testing::IsEmpty());
}

}  // namespace
}  // namespace vyx::agent
