// JSON reading and the project's JSON writer.
// Parsing uses nlohmann::json. Writing follows the project's output rules, which differ from
// nlohmann's dump(): "<", ">" and "&" escaped as \u003c \u003e \u0026 (unless turned off), invalid
// UTF-8 written as U+FFFD, numbers in the shortest form that reads back (integers without ".0"),
// objects in their stored order, and the indentation the caller asks for. Control characters are
// \b \f \n \r \t or \u00XX, U+2028/U+2029 are escaped; floats use plain decimals unless the
// exponent is below -6 or at least 21 ("1e-7", "1e+21"); NaN and infinities are written as null.
// Records are built as OrderedJson in the order their format lists the keys; free maps are built
// from Json (whose keys are kept sorted by bytes) or inserted in sorted order.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/error.h"

namespace base {

using Json = nlohmann::json;                // objects sorted by key bytes
using OrderedJson = nlohmann::ordered_json;  // objects in insertion order

// The deepest nesting of arrays and objects that any reader of outside JSON accepts. Values within
// it can be copied, compared and walked recursively on an ordinary thread stack (8 MiB, even under
// the sanitizers); deeper text would overflow it.
inline constexpr int kMaxJsonDepth = 1000;

struct JsonStyle {
  int indent = -1;              // -1 compact; otherwise spaces per level
  bool escape_html = true;      // \u003c \u003e \u0026
  bool trailing_newline = false;
};

// The writer keeps its own stack, so any value can be written whatever its depth.
std::string WriteJson(const OrderedJson& value, const JsonStyle& style = {});
std::string WriteJson(const Json& value, const JsonStyle& style = {});
// A JSON string literal with the writer's escapes.
std::string JsonQuote(std::string_view text, bool escape_html = true);
// The same literal appended to `out`: for writers that put large texts straight into their output.
void AppendJsonQuote(std::string& out, std::string_view text, bool escape_html = true);

// Parses a whole JSON document; trailing non-space text (after a NUL byte too) and nesting deeper
// than kMaxJsonDepth are errors ("invalid JSON: ..." with the line and column, never quoting the
// document, which may hold secrets). Invalid UTF-8 inside strings reads as U+FFFD, and so does an
// escaped surrogate without its other half ("\ud83d" alone). A number beyond the range of a double
// (1e400, a 400-digit integer) is valid JSON that no number node holds: it reads as a RawJson node
// of its text, which the writer writes back as it came, which is no number to is_number() (a reader
// that wants a number skips it as a value of another kind) and which JsonNumberValue and JsonKind
// read as the number it is.
Result<Json> ParseJson(std::string_view text);
Result<OrderedJson> ParseOrderedJson(std::string_view text);
// A JSON document that is one string, decoded straight into the returned text (the parser would
// hold the text twice more while it reads: its token and its value): for texts of many megabytes.
// The same text ParseJson gives; nullopt for any other document, valid or not, and for text that is
// not valid UTF-8 (ParseJson tells what it is).
std::optional<std::string> ParseJsonString(std::string_view text);
// A JSON string literal whose text is itself JSON (a tool's answer inside an envelope), decoded
// with each escaped surrogate without its other half kept as its escape: inside the text's own
// strings, the only place where one can stand, it then reads as the sender wrote it. nullopt as
// for ParseJsonString.
std::optional<std::string> JsonStringAsJsonText(std::string_view literal);
// Whether a JSON string literal (quotes included) reads as exactly what it was written as: it holds
// neither invalid UTF-8 nor an escaped surrogate without its other half, which both read as U+FFFD
// (so that two texts that differ there read the same).
bool JsonStringExact(std::string_view literal);

// ---- Values kept as written ----
// Some records keep a member exactly as its sender wrote it (a request's "input", a tool choice).
// These helpers split valid JSON text into such raw values and write them back.

// A node that WriteJson writes as the JSON text `raw` (which must be valid JSON): white space
// between tokens dropped (or laid out by the style's indentation), numbers and string contents
// kept as written, except that "<", ">", "&" (when the style escapes them) and U+2028/U+2029 inside
// strings become \u escapes and invalid UTF-8 becomes \ufffd. Blank text is written as null.
OrderedJson RawJson(std::string_view raw);
// The text of a RawJson node (also of a parsed number beyond a double); nullopt for every other
// value.
std::optional<std::string> RawJsonText(const OrderedJson& value);
std::optional<std::string> RawJsonText(const Json& value);
// A number as a double: a number node's value, or, for a number kept as its text because it is
// beyond a double, infinity of its sign (for readers that only show or compare it); nullopt for
// every other value.
std::optional<double> JsonNumberValue(const Json& value);
// `raw` (valid JSON) written as a RawJson node is written in compact form.
std::string CompactJson(std::string_view raw, bool escape_html = true);

// An object of values kept as written (valid JSON texts, such as those of RawJsonMembers), keys in
// byte order, laid out by style: each value's text changes only in white space and the escapes that
// RawJson names (nested key order and number spellings such as 1.50 stay). For rewriting a file
// whose other keys belong to other programs or versions.
std::string WriteRawObject(const std::map<std::string, std::string>& members, const JsonStyle& style);

struct RawMember {
  std::string key;      // decoded
  std::string_view raw; // the value's text within the parsed document
};
// The members of a JSON object in document order (a repeated key appears again), values as they
// stand in text. The literal null reads as no members. Fails with "invalid JSON: ..." for text
// that is not JSON, and "cannot unmarshal KIND into NAME" for another kind of value, where NAME
// says what the object was read for.
Result<std::vector<RawMember>> RawJsonMembers(std::string_view text, std::string_view name = "object");
// The elements of a JSON array as they stand in text; null reads as no elements. Errors as above.
Result<std::vector<std::string_view>> RawJsonElements(std::string_view text,
                                                      std::string_view name = "list");
// The text of the member `key` of a JSON object's text as it stands (of a repeated key the last,
// which is the one the parser keeps); nullopt when the text is no object or has no such member.
std::optional<std::string_view> RawJsonMember(std::string_view text, std::string_view key);
// "string", "number", "bool", "array", "object" or "null": the kind of a JSON value, as error
// texts name it.
std::string_view JsonKind(const Json& value);

// ---- Reading past what cannot be used ----
// A peer's document of many parts (a page of messages, a list of records) where one part may be
// unusable: nested too deep, a raw control byte in a string, a text cut for its size. Its parts are
// found by quotes and brackets alone, whatever they hold, so that each can be parsed on its own and
// one that cannot be read costs that part only.

// The members of an object's text, values as they stand (not checked), as far as they can be
// found: `whole` is false when the text breaks off or is no object there (nothing at all is found
// when it does not begin as an object). A value that breaks off is the rest of the text.
struct LooseObject {
  std::vector<RawMember> members;
  bool whole = false;
};
LooseObject LooseMembers(std::string_view text);
// The elements of an array's text likewise.
struct LooseArray {
  std::vector<std::string_view> elements;
  bool whole = false;
};
LooseArray LooseElements(std::string_view text);

// A JSON text kept as it arrives with each string cut after `max_string` bytes of its text (its
// closing quote kept, never inside an escape) and the whole cut after `max_total` bytes: a peer's
// one huge text costs `max_string`, not its size. Where strings were cut is told by offsets into
// the kept text, so that a reader can tell which part lost what.
class JsonSieve {
 public:
  JsonSieve(size_t max_string, size_t max_total);
  // False once the whole has reached max_total (what comes after is not kept).
  bool Feed(std::string_view chunk);
  const std::string& Text() const { return text_; }
  // The offsets in Text() of the strings that were cut (each the place of its first lost byte).
  const std::vector<size_t>& Cuts() const { return cuts_; }
  bool Full() const { return full_; }

 private:
  size_t max_string_;
  size_t max_total_;
  std::string text_;
  std::vector<size_t> cuts_;
  bool full_ = false;
  bool in_string_ = false;
  bool escape_ = false;
  bool cutting_ = false;
  size_t length_ = 0;  // of the current string's text so far
};

}  // namespace base
