// JSON of the script language: the JSON namespace, the reader behind JSON.parse and the writer
// behind JSON.stringify. The writer differs from the project's general JSON writer on purpose
// (no HTML escapes, NaN as null, numbers as ToString writes them).
#include <cmath>

#include "base/json.h"
#include "base/utf8.h"
#include "vyx-harness/js/build.h"
#include "vyx-harness/js/thread.h"
#include "vyx-harness/js/interp.h"

namespace vyx::js {

namespace {

// Appends s as a quoted JSON string. ASCII goes byte by byte, with quotes, backslashes and control
// characters escaped; longer sequences are decoded so that only well-formed UTF-8 is copied
// through.
void WriteString(std::string& out, std::string_view s) {
  static const char kHex[] = "0123456789abcdef";
  out += '"';
  while (!s.empty()) {
    unsigned char c = static_cast<unsigned char>(s[0]);
    if (c < 0x80) {
      switch (c) {
        case '"':
          out += "\\\"";
          break;
        case '\\':
          out += "\\\\";
          break;
        case '\b':
          out += "\\b";
          break;
        case '\t':
          out += "\\t";
          break;
        case '\n':
          out += "\\n";
          break;
        case '\f':
          out += "\\f";
          break;
        case '\r':
          out += "\\r";
          break;
        default:
          if (c < 0x20) {
            out += "\\u00";
            out += kHex[c >> 4];
            out += kHex[c & 15];
          } else {
            out += static_cast<char>(c);
          }
      }
      s.remove_prefix(1);
      continue;
    }
    base::utf8::Decoded d = base::utf8::DecodeRune(s);
    // The size is part of the test because the replacement character can also stand in the input
    // itself. There it decodes with a size of three and is copied like other text; only a size of
    // one marks a broken byte.
    if (d.rune == base::utf8::kReplacement && d.size == 1) {
      out += "\\ufffd";  // a byte that is not UTF-8 never reaches the output raw
    } else {
      out.append(s.substr(0, d.size));
    }
    s.remove_prefix(d.size);
  }
  out += '"';
}

// Writes a value that holds no others; WriteJSON opens arrays and objects itself. A kind without a
// case of its own becomes null, so every value leaves some text and the commas and colons around
// it stay valid.
void WriteScalar(std::string& out, const Value& v) {
  switch (v.kind()) {
    case Kind::kBool:
      out += v.AsBool() ? "true" : "false";
      break;
    case Kind::kNumber:
      if (std::isfinite(v.AsNumber())) {
        out += NumberToString(v.AsNumber());
      } else {
        out += "null";
      }
      break;
    case Kind::kString:
      WriteString(out, v.AsString());
      break;
    default:
      out += "null";
  }
}

}  // namespace

// Walks with an explicit stack: values built by loops can nest far deeper than the C++ stack.
void WriteJSON(std::string& out, const Value& root) {
  // One array or object still being written. v points into the tree under root, which must stay
  // unchanged until the walk ends. In arrays next is the index of the coming element; in objects
  // it only tells whether a comma is due, and the iterator holds the position.
  struct Frame {
    const Value* v;
    size_t next = 0;
    Object::const_iterator it;
  };
  std::vector<Frame> stack;
  // Starts a value: a container gets its opening bracket and a frame, a scalar is written out at
  // once and leaves the stack alone.
  auto open = [&](const Value& v) {
    if (v.IsArray()) {
      out += '[';
      stack.push_back({&v, 0, {}});
    } else if (v.IsObject()) {
      out += '{';
      stack.push_back({&v, 0, v.AsObject().begin()});
    } else {
      WriteScalar(out, v);
    }
  };
  // The text is claimed on the run's memory budget as it grows; once that is spent it stops
  // growing, as at the cap, and the run ends at its next step.
  MemClaim claim;
  // Starts at the present size, so text that was already in out is not charged again.
  size_t counted = out.size();
  // Charges the bytes added since the last call, then raises the memory claim if the buffer has
  // grown. While the capacity fits the claim it returns early. It gives false only when an account
  // exists and is spent; without an account the text is held only by the cap.
  auto account = [&] {
    Interp::Spend(static_cast<int64_t>(out.size() - counted));
    counted = out.size();
    if (out.capacity() <= static_cast<size_t>(claim.bytes())) return true;
    claim.SetExactly(static_cast<int64_t>(out.capacity()));
    return !(CurrentAccount() != nullptr && CurrentAccount()->Spent());
  };
  open(root);
  // Both limits are tested between steps, so one long string can carry the text past the cap
  // before the loop ends. Leaving early keeps the unfinished text in out, and callers have to
  // check the size.
  while (!stack.empty() && out.size() <= kStringCap && account()) {
    Frame& f = stack.back();
    if (f.v->IsArray()) {
      const Array& a = f.v->AsArray();
      if (f.next == a.size()) {
        out += ']';
        stack.pop_back();
        continue;
      }
      if (f.next > 0) out += ',';
      // The index moves on before open is called, because open may push a frame and reallocate the
      // stack, after which f no longer refers to anything. The element itself lives in the tree
      // and is not affected.
      const Value& e = a[f.next++];
      open(e);
    } else {
      const Object& o = f.v->AsObject();
      if (f.it == o.end()) {
        out += '}';
        stack.pop_back();
        continue;
      }
      if (f.next++ > 0) out += ',';
      const auto& [k, e] = *f.it;
      // Advanced before open for the same reason as the array index: f may dangle afterwards,
      // while k and e refer to the object's own entry.
      ++f.it;
      WriteString(out, k);
      out += ':';
      open(e);
    }
  }
  // Charges what the last step added. For a scalar root the loop never runs, so this is the only
  // charge.
  account();
}

std::string JSONStringify(const Value& v) {
  std::string out;
  WriteJSON(out, v);
  return out;
}

namespace {

using base::kMaxJsonDepth;

// Recursive descent over s_ with one shared cursor. Each Read method starts with pos_ on the first
// character of its item and leaves it just past the end. On a bad character pos_ stays on it, so
// that the message can name it.
class JsonReader {
 public:
  explicit JsonReader(std::string_view s) : s_(s) {}

  base::Result<Value> ReadTop() {
    SkipSpace();
    VYX_ASSIGN_OR_RETURN(Value v, ReadValue(0));
    if (!v.IsArray() && !v.IsObject() && pos_ < s_.size() && !IsSpace(s_[pos_])) {
      return Fail(fmt::format("invalid character {} after top-level value", CharText()));
    }
    return v;
  }

 private:
  static bool IsSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }
  void SkipSpace() {
    while (pos_ < s_.size() && IsSpace(s_[pos_])) ++pos_;
  }
  // Quotes the character at pos_ for an error message. It indexes without a check, so callers must
  // have ruled out the end of the text first.
  std::string CharText() const {
    char c = s_[pos_];
    if (c == '\'') return "'\\''";
    if (static_cast<unsigned char>(c) < 0x20) return fmt::format("'\\x{:02x}'", c);
    return fmt::format("'{}'", c);
  }
  tl::unexpected<base::Error> Fail(std::string why) const {
    return base::Err(base::Error("invalid JSON: " + why));
  }
  tl::unexpected<base::Error> End() const { return Fail("unexpected end of JSON input"); }
  // The values read are counted on the run's memory budget as they are made: stop once it is spent.
  base::Status CheckBudget() const {
    if (account_ != nullptr && account_->Spent()) return base::Err(account_->SpentError());
    return base::Ok();
  }

  // Picks the reader from the first character; white space must have been skipped by the caller.
  // depth is the number of containers around this value, so the outermost array gets 1, and
  // scalars never count towards the limit.
  base::Result<Value> ReadValue(int depth) {
    if (pos_ >= s_.size()) return End();
    char c = s_[pos_];
    switch (c) {
      case '{':
        return ReadObject(depth + 1);
      case '[':
        return ReadArray(depth + 1);
      case '"': {
        VYX_ASSIGN_OR_RETURN(std::string str, ReadString());
        return Value::String(std::move(str));
      }
      case 't':
        return ReadWord("true", Value::Bool(true));
      case 'f':
        return ReadWord("false", Value::Bool(false));
      case 'n':
        return ReadWord("null", Value());
      default:
        if (c == '-' || (c >= '0' && c <= '9')) return ReadNumber();
        return Fail(fmt::format("invalid character {} looking for beginning of value", CharText()));
    }
  }

  // Compares letter by letter so that the error names the first wrong one: trux fails at x, while
  // tru reports the end of input. What follows the word is left to the caller.
  base::Result<Value> ReadWord(std::string_view word, Value v) {
    for (char w : word) {
      if (pos_ >= s_.size()) return End();
      if (s_[pos_] != w) {
        return Fail(fmt::format("invalid character {} in literal {}", CharText(), word));
      }
      ++pos_;
    }
    return v;
  }

  // Scans the JSON number grammar first and converts afterwards, so ParseNumber sees only text of
  // that form.
  base::Result<Value> ReadNumber() {
    size_t start = pos_;
    auto digits = [&] {
      size_t from = pos_;
      while (pos_ < s_.size() && s_[pos_] >= '0' && s_[pos_] <= '9') ++pos_;
      return pos_ - from;
    };
    if (s_[pos_] == '-') ++pos_;
    if (pos_ >= s_.size()) return End();
    // A leading zero stands alone. In [012] the number ends after 0, and ReadArray then rejects
    // the 1 as an invalid character after an array element.
    if (s_[pos_] == '0') {
      ++pos_;
    } else if (digits() == 0) {
      return Fail(fmt::format("invalid character {} in numeric literal", CharText()));
    }
    if (pos_ < s_.size() && s_[pos_] == '.') {
      ++pos_;
      if (pos_ >= s_.size()) return End();
      if (digits() == 0) {
        return Fail(fmt::format("invalid character {} after decimal point in numeric literal",
                                CharText()));
      }
    }
    if (pos_ < s_.size() && (s_[pos_] == 'e' || s_[pos_] == 'E')) {
      ++pos_;
      if (pos_ < s_.size() && (s_[pos_] == '+' || s_[pos_] == '-')) ++pos_;
      if (pos_ >= s_.size()) return End();
      if (digits() == 0) {
        return Fail(
            fmt::format("invalid character {} in exponent of numeric literal", CharText()));
      }
    }
    std::string_view text = s_.substr(start, pos_ - start);
    std::optional<double> d = ParseNumber(text);
    if (!d) return Fail(fmt::format("number {} out of range", text));
    return Value::Number(*d);
  }

  // Reads the four hex digits of an escape, with pos_ already past the u. Each digit shifts the
  // earlier ones up four bits, so 0041 gives 0x41.
  base::Result<uint32_t> Hex4() {
    if (pos_ + 4 > s_.size()) return End();
    uint32_t v = 0;
    for (int i = 0; i < 4; ++i) {
      char c = s_[pos_++];
      v <<= 4;
      if (c >= '0' && c <= '9') {
        v |= c - '0';
      } else if (c >= 'a' && c <= 'f') {
        v |= c - 'a' + 10;
      } else if (c >= 'A' && c <= 'F') {
        v |= c - 'A' + 10;
      } else {
        // The digit was consumed when it was read, so step back to let the message show it.
        --pos_;
        return Fail(fmt::format("invalid character {} in \\u hexadecimal character escape",
                                CharText()));
      }
    }
    return v;
  }

  // Returns the decoded text without its quotes. Raw control characters are refused, and bytes
  // that are not UTF-8 become the replacement character instead of an error.
  base::Result<std::string> ReadString() {
    ++pos_;  // opening quote
    std::string out;
    for (;;) {
      if (pos_ >= s_.size()) return End();
      unsigned char c = static_cast<unsigned char>(s_[pos_]);
      if (c == '"') {
        ++pos_;
        return out;
      }
      if (c < 0x20) return Fail(fmt::format("invalid character {} in string literal", CharText()));
      if (c == '\\') {
        if (++pos_ >= s_.size()) return End();
        char e = s_[pos_++];
        switch (e) {
          case '"':
          case '\\':
          case '/':
            out += e;
            break;
          case 'b':
            out += '\b';
            break;
          case 'f':
            out += '\f';
            break;
          case 'n':
            out += '\n';
            break;
          case 'r':
            out += '\r';
            break;
          case 't':
            out += '\t';
            break;
          case 'u': {
            VYX_ASSIGN_OR_RETURN(uint32_t u, Hex4());
            // A high surrogate needs a second escape for its other half. The length test comes
            // before the indexing and makes sure that all six characters of that escape are there.
            if (u >= 0xD800 && u < 0xDC00 && pos_ + 6 <= s_.size() && s_[pos_] == '\\' &&
                s_[pos_ + 1] == 'u') {
              size_t save = pos_;
              pos_ += 2;
              VYX_ASSIGN_OR_RETURN(uint32_t lo, Hex4());
              if (lo >= 0xDC00 && lo < 0xE000) {
                u = 0x10000 + ((u - 0xD800) << 10) + (lo - 0xDC00);
              } else {
                pos_ = save;
              }
            }
            // A surrogate left without its partner is no character and has no UTF-8 form.
            if (u >= 0xD800 && u < 0xE000) u = base::utf8::kReplacement;
            base::utf8::AppendRune(out, u);
            break;
          }
          default:
            --pos_;
            return Fail(fmt::format("invalid character {} in string escape code", CharText()));
        }
        continue;
      }
      if (c < 0x80) {
        out += static_cast<char>(c);
        ++pos_;
        continue;
      }
      base::utf8::Decoded d = base::utf8::DecodeRune(s_.substr(pos_));
      if (d.rune == base::utf8::kReplacement && d.size == 1) {
        base::utf8::AppendRune(out, d.rune);
      } else {
        out.append(s_.substr(pos_, d.size));
      }
      pos_ += d.size;
    }
  }

  base::Result<Value> ReadArray(int depth) {
    if (depth > kMaxJsonDepth) return Fail("nesting too deep");
    ++pos_;
    ItemsBuilder items;
    SkipSpace();
    // An empty array is accepted only here. After a comma the loop demands a value, so [1,] fails
    // at the closing bracket.
    if (pos_ < s_.size() && s_[pos_] == ']') {
      ++pos_;
      return std::move(items).Take();
    }
    for (;;) {
      // Tested before every element, so a long array stops soon after the budget is spent instead
      // of being read to its end.
      VYX_RETURN_IF_ERROR(CheckBudget());
      SkipSpace();
      VYX_ASSIGN_OR_RETURN(Value v, ReadValue(depth));
      VYX_RETURN_IF_ERROR(items.Push(std::move(v)));
      SkipSpace();
      if (pos_ >= s_.size()) return End();
      if (s_[pos_] == ',') {
        ++pos_;
        continue;
      }
      if (s_[pos_] == ']') {
        ++pos_;
        return std::move(items).Take();
      }
      return Fail(fmt::format("invalid character {} after array element", CharText()));
    }
  }

  base::Result<Value> ReadObject(int depth) {
    if (depth > kMaxJsonDepth) return Fail("nesting too deep");
    ++pos_;
    Object entries;
    MemClaim claim;  // of the entries, as they are added
    SkipSpace();
    if (pos_ < s_.size() && s_[pos_] == '}') {
      ++pos_;
      return Value::MakeObject(std::move(entries));
    }
    for (;;) {
      VYX_RETURN_IF_ERROR(CheckBudget());
      SkipSpace();
      if (pos_ >= s_.size()) return End();
      if (s_[pos_] != '"') {
        return Fail(
            fmt::format("invalid character {} looking for beginning of object key string",
                        CharText()));
      }
      VYX_ASSIGN_OR_RETURN(std::string key, ReadString());
      SkipSpace();
      if (pos_ >= s_.size()) return End();
      if (s_[pos_] != ':') {
        return Fail(fmt::format("invalid character {} after object key", CharText()));
      }
      ++pos_;
      SkipSpace();
      VYX_ASSIGN_OR_RETURN(Value v, ReadValue(depth));
      // Claimed before the insertion, since key is moved from on the next line and its size would
      // be lost.
      VYX_RETURN_IF_ERROR(claim.Add(static_cast<int64_t>(sizeof(Object::value_type) + key.size())));
      // A repeated key replaces the earlier value: {"a":1,"a":2} gives an object whose a is 2.
      entries.insert_or_assign(std::move(key), std::move(v));
      SkipSpace();
      if (pos_ >= s_.size()) return End();
      if (s_[pos_] == ',') {
        ++pos_;
        continue;
      }
      if (s_[pos_] == '}') {
        ++pos_;
        // The claim moves into the object together with the entries it accounts for.
        return Value::MakeObject(std::move(entries), std::move(claim));
      }
      return Fail(fmt::format("invalid character {} after object key:value pair", CharText()));
    }
  }

  std::string_view s_;
  size_t pos_ = 0;
  // Looked up once, when the reader is built. Null means there is no account, and CheckBudget then
  // always passes.
  MemAccount* const account_ = CurrentAccount();
};

}  // namespace

base::Result<Value> JSONParse(std::string_view text) {
  // The reader recurses once per nesting level (up to kMaxJsonDepth), so it runs on a large stack.
  Interp::Spend(static_cast<int64_t>(text.size()));
  // Stays empty until the lambda has run. If RunOnLargeStack itself fails, its error is returned
  // and out is never dereferenced.
  std::optional<base::Result<Value>> out;
  VYX_RETURN_IF_ERROR(RunOnLargeStack([&] { out = JsonReader(text).ReadTop(); }));
  return std::move(*out);
}

// Resolves a member of the JSON namespace by name. Each lookup of a known name makes a native
// function; other names are an error.
base::Result<Value> JsonMember(const std::string& name) {
  using R = base::Result<Value>;
  if (name == "stringify") {
    return NativeFn("JSON.stringify", [](Interp&, const std::vector<Value>& a) -> R {
      if (a.empty()) return base::Err(RtErr("JSON.stringify expects a value"));
      std::string text = JSONStringify(a[0]);
      // WriteJSON stops once it has passed the cap, so a text longer than this is cut off and must
      // not be handed to the script.
      if (text.size() > kStringCap) return base::Err(RtErr("JSON.stringify result exceeds {}-byte cap", kStringCap));
      return Value::String(std::move(text));
    });
  }
  if (name == "parse") {
    return NativeFn("JSON.parse", [](Interp&, const std::vector<Value>& a) -> R {
      if (a.empty()) return base::Err(RtErr("JSON.parse expects a string"));
      // The argument goes through ToString, so a value that is not a string is parsed from its
      // text form.
      base::Result<Value> v = JSONParse(ToString(a[0]));
      // Runtime errors pass through unchanged; other errors, such as the reader's syntax messages,
      // are turned into a thrown error whose value is the message string.
      if (!v && AsRuntimeError(v.error()) == nullptr) {
        return base::Err(MakeThrownError(Value::String(v.error().Message())));
      }
      return v;
    });
  }
  return base::Err(RtErr("JSON.{} is not supported", name));
}

}  // namespace vyx::js
