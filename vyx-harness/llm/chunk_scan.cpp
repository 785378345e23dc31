/*
 * Turns one streamed chunk into a StreamChunk, either straight from its text or from a parsed JSON
 * tree. ScanChunk moves a single Scanner cursor through the payload: Object and Array check the
 * punctuation, and their callbacks must consume exactly one value before returning true, or the
 * next comma or bracket is misread. A false anywhere unwinds the whole scan and becomes nullopt.
 * Fields are filled while scanning, so a repeated member first has to clear what the earlier one
 * left; ChunkFromJson starts from a finished tree and looks each member up once.
 */
#include "vyx-harness/llm/chunk_scan.h"

#include "base/json.h"
#include "base/utf8.h"

namespace vyx::llm {
namespace {

using base::Json;

// Deeper payloads go to the general reader, which refuses them beyond base::kMaxJsonDepth; the
// margin keeps this reader from taking what that one refuses.
constexpr int kMaxDepth = 200;
// The 10 allows for levels opened before SkipValue begins to count. An unknown member of a tool
// call's function already sits inside seven objects and arrays, yet its value is counted from 2.
static_assert(kMaxDepth + 10 < base::kMaxJsonDepth);

// A validating JSON scanner over one payload. Every method returns false when the input is not
// what it expects; the caller then gives up on the fast path.
class Scanner {
 public:
  // Keeps pointers into the text, so the payload must outlive the scanner.
  explicit Scanner(std::string_view s) : p_(s.data()), end_(s.data() + s.size()) {}

  void Ws() {
    while (p_ < end_ && (*p_ == ' ' || *p_ == '\t' || *p_ == '\n' || *p_ == '\r')) ++p_;
  }
  bool AtEnd() {
    Ws();
    return p_ == end_;
  }
  bool Peek(char c) {
    Ws();
    return p_ < end_ && *p_ == c;
  }
  // On a mismatch only whitespace has been consumed, so the caller can still try another reading
  // at the same place.
  bool Eat(char c) {
    Ws();
    if (p_ < end_ && *p_ == c) {
      ++p_;
      return true;
    }
    return false;
  }
  // Does not look at what follows the word: in "nullx" this succeeds, and the stray x fails at the
  // caller's next Eat or AtEnd.
  bool Null() {
    Ws();
    if (end_ - p_ >= 4 && std::string_view(p_, 4) == "null") {
      p_ += 4;
      return true;
    }
    return false;
  }

  // Reads a string into out (replacing it); invalid UTF-8 becomes U+FFFD. With as_sent, invalid
  // bytes stay and an escaped surrogate without its other half is kept in its three-byte form:
  // a delta's text, whose cut character the next delta may complete.
  bool String(std::string& out, bool as_sent = false) {
    Ws();
    if (p_ >= end_ || *p_ != '"') return false;
    ++p_;
    out.clear();
    // Start of the bytes not yet copied. Plain stretches are appended in one piece at the next
    // escape or at the closing quote, so run must be moved past each escape.
    const char* run = p_;
    bool ascii = true;
    while (p_ < end_) {
      unsigned char c = static_cast<unsigned char>(*p_);
      if (c == '"') {
        out.append(run, p_);
        ++p_;
        // Only raw bytes from 0x80 up can make the text invalid, since without as_sent a lone
        // surrogate escape has already become U+FFFD. Plain ASCII input therefore skips the check.
        if (!ascii && !as_sent && !base::utf8::Valid(out)) out = base::utf8::Sanitize(out);
        return true;
      }
      // JSON allows control characters in a string only as escapes, so a raw tab or newline ends
      // the fast path.
      if (c < 0x20) return false;
      if (c >= 0x80) ascii = false;
      if (c == '\\') {
        out.append(run, p_);
        ++p_;
        if (p_ >= end_) return false;
        switch (*p_++) {
          case '"': out += '"'; break;
          case '\\': out += '\\'; break;
          case '/': out += '/'; break;
          case 'b': out += '\b'; break;
          case 'f': out += '\f'; break;
          case 'n': out += '\n'; break;
          case 'r': out += '\r'; break;
          case 't': out += '\t'; break;
          case 'u': {
            uint32_t cp = 0;
            if (!Hex4(cp)) return false;
            bool lone = cp >= 0xDC00 && cp < 0xE000;
            if (cp >= 0xD800 && cp < 0xDC00) {
              uint32_t lo = 0;
              const char* save = p_;
              lone = true;
              if (end_ - p_ >= 6 && p_[0] == '\\' && p_[1] == 'u') {
                p_ += 2;
                if (!Hex4(lo)) return false;
                if (lo >= 0xDC00 && lo < 0xE000) {
                  cp = 0x10000 + ((cp - 0xD800) << 10) + (lo - 0xDC00);
                  lone = false;
                } else {
                  p_ = save;
                }
              }
            }
            if (lone && as_sent) {
              base::utf8::AppendSurrogate(out, static_cast<char16_t>(cp));
            } else {
              base::utf8::AppendRune(out, lone ? base::utf8::kReplacement : static_cast<char32_t>(cp));
            }
            break;
          }
          default:
            return false;
        }
        run = p_;
        continue;
      }
      ++p_;
    }
    return false;
  }

  // A string or null (read as empty). Each read replaces what an earlier member of the same
  // name gave: of repeated keys the last one counts, as with the general reader.
  bool StringOrNull(std::string& out, bool as_sent = false) {
    if (Null()) {
      out.clear();
      return true;
    }
    return String(out, as_sent);
  }

  // A JSON number; `integer` tells whether it had neither fraction nor exponent.
  bool Number(const char*& begin, bool& integer) {
    Ws();
    begin = p_;
    integer = true;
    if (p_ < end_ && *p_ == '-') ++p_;
    if (p_ >= end_) return false;
    // A leading zero must stand alone. For 01 this stops after the 0, and the caller then finds a
    // 1 where it needs a comma or a bracket.
    if (*p_ == '0') {
      ++p_;
    } else if (*p_ >= '1' && *p_ <= '9') {
      while (p_ < end_ && *p_ >= '0' && *p_ <= '9') ++p_;
    } else {
      return false;
    }
    if (p_ < end_ && *p_ == '.') {
      integer = false;
      ++p_;
      if (p_ >= end_ || *p_ < '0' || *p_ > '9') return false;
      while (p_ < end_ && *p_ >= '0' && *p_ <= '9') ++p_;
    }
    if (p_ < end_ && (*p_ == 'e' || *p_ == 'E')) {
      integer = false;
      ++p_;
      if (p_ < end_ && (*p_ == '+' || *p_ == '-')) ++p_;
      if (p_ >= end_ || *p_ < '0' || *p_ > '9') return false;
      while (p_ < end_ && *p_ >= '0' && *p_ <= '9') ++p_;
    }
    return true;
  }

  // An integer that fits in 64 bits, or null (read as 0); the last of repeated keys counts.
  bool IntOrNull(int64_t& out) {
    if (Null()) {
      out = 0;
      return true;
    }
    const char* begin = nullptr;
    bool integer = false;
    // Even 1.0 and 1e3 are refused here, as they are written with a fraction or an exponent.
    if (!Number(begin, integer) || !integer) return false;
    bool neg = *begin == '-';
    const char* q = neg ? begin + 1 : begin;
    // With at most 18 digits the largest value is 999999999999999999, which is below the 64-bit
    // limit, so the loop below cannot overflow.
    if (p_ - q > 18) return false;  // leave the rare huge values to the general reader
    int64_t v = 0;
    for (; q < p_; ++q) v = v * 10 + (*q - '0');
    out = neg ? -v : v;
    return true;
  }

  // Steps over one value of any kind while still checking its syntax, choosing by the first
  // character. The depth limit bounds the recursion. Strings and keys land in scratch_, which
  // nested calls may overwrite because nobody reads it afterwards.
  bool SkipValue(int depth) {
    if (depth > kMaxDepth) return false;
    Ws();
    if (p_ >= end_) return false;
    switch (*p_) {
      case '"':
        return String(scratch_);
      case '{': {
        ++p_;
        if (Eat('}')) return true;
        // A key or value must follow every comma, so a trailing comma as in {"a":1,} fails at the
        // next String.
        do {
          if (!String(scratch_) || !Eat(':') || !SkipValue(depth + 1)) return false;
        } while (Eat(','));
        return Eat('}');
      }
      case '[': {
        ++p_;
        if (Eat(']')) return true;
        do {
          if (!SkipValue(depth + 1)) return false;
        } while (Eat(','));
        return Eat(']');
      }
      case 't':
        return Word("true");
      case 'f':
        return Word("false");
      case 'n':
        return Word("null");
      default: {
        const char* begin = nullptr;
        bool integer = false;
        return Number(begin, integer);
      }
    }
  }

  // Walks the members of an object (or accepts null); on_member(key) reads or skips the value.
  template <typename F>
  bool Object(F&& on_member, bool* was_null = nullptr) {
    if (Null()) {
      if (was_null) *was_null = true;
      return true;
    }
    if (was_null) *was_null = false;
    if (!Eat('{')) return false;
    if (Eat('}')) return true;
    // Each object has its own key. scratch_ would not do, as on_member holds a reference to the
    // key while SkipValue may be writing to scratch_.
    std::string key;
    do {
      if (!String(key) || !Eat(':') || !on_member(key)) return false;
    } while (Eat(','));
    return Eat('}');
  }

  // Walks the elements of an array (or accepts null).
  template <typename F>
  bool Array(F&& on_element) {
    if (Null()) return true;
    if (!Eat('[')) return false;
    if (Eat(']')) return true;
    size_t i = 0;
    do {
      if (!on_element(i++)) return false;
    } while (Eat(','));
    return Eat(']');
  }

 private:
  // Builds the value from the highest digit down: 00e9 becomes 0xE9. After a bad digit the cursor
  // is left inside the escape, which is fine only because the caller abandons the scan.
  bool Hex4(uint32_t& v) {
    if (end_ - p_ < 4) return false;
    v = 0;
    for (int i = 0; i < 4; ++i) {
      char c = *p_++;
      v <<= 4;
      if (c >= '0' && c <= '9') {
        v |= static_cast<uint32_t>(c - '0');
      } else if (c >= 'a' && c <= 'f') {
        v |= static_cast<uint32_t>(c - 'a' + 10);
      } else if (c >= 'A' && c <= 'F') {
        v |= static_cast<uint32_t>(c - 'A' + 10);
      } else {
        return false;
      }
    }
    return true;
  }
  bool Word(std::string_view w) {
    if (static_cast<size_t>(end_ - p_) >= w.size() && std::string_view(p_, w.size()) == w) {
      p_ += w.size();
      return true;
    }
    return false;
  }

  const char* p_;
  const char* end_;
  // Kept as a member so that skipped strings can reuse one buffer's memory.
  std::string scratch_;
};

// Collects into a local value and stores it only at the end, so a second usage object replaces the
// first instead of merging with it, and a null one removes it. A failed scan leaves usage as it
// was.
bool ScanUsage(Scanner& s, std::optional<UsageInfo>& usage) {
  UsageInfo u;
  bool was_null = false;
  bool ok = s.Object(
      [&](const std::string& key) {
        if (key == "prompt_tokens") return s.IntOrNull(u.prompt_tokens);
        if (key == "completion_tokens") return s.IntOrNull(u.completion_tokens);
        if (key == "prompt_tokens_details") {
          UsageInfo::PromptTokensDetails d;
          bool null_details = false;
          if (!s.Object([&](const std::string& k) { return k == "cached_tokens" ? s.IntOrNull(d.cached_tokens) : s.SkipValue(1); },
                        &null_details)) {
            return false;
          }
          // Missing details and null details end up alike, without a value; an empty object gives
          // details with their default count.
          if (null_details) {
            u.prompt_tokens_details.reset();
          } else {
            u.prompt_tokens_details = d;
          }
          return true;
        }
        return s.SkipValue(1);
      },
      &was_null);
  if (!ok) return false;
  if (was_null) {
    usage.reset();
  } else {
    usage = u;
  }
  return true;
}

// A null element counts as a fragment with default fields, because Object accepts null and the
// fragment is pushed all the same. This keeps the list as long as the one ChunkFromJson builds.
bool ScanToolCalls(Scanner& s, std::vector<ToolFragment>& out) {
  out.clear();
  return s.Array([&](size_t) {
    ToolFragment f;
    bool was_null = false;
    bool ok = s.Object(
        [&](const std::string& key) {
          if (key == "index") return s.IntOrNull(f.index);
          if (key == "id") return s.StringOrNull(f.id);
          if (key == "function") {
            // A second function member replaces the first one whole. After
            // {"name":"n","arguments":"{"} and then {"arguments":"}"}, the name is empty and the
            // arguments are "}".
            f.name.clear();
            f.arguments.clear();
            return s.Object([&](const std::string& k) {
              if (k == "name") return s.StringOrNull(f.name, true);
              if (k == "arguments") return s.StringOrNull(f.arguments, true);
              return s.SkipValue(2);
            });
          }
          return s.SkipValue(1);
        },
        &was_null);
    if (ok) out.push_back(std::move(f));
    return ok;
  });
}

// Choices after the first are read into a throwaway chunk: their syntax and kinds are still
// checked, but nothing of them reaches c.
bool ScanChoice(Scanner& s, StreamChunk& c, bool keep) {
  StreamChunk scratch;
  StreamChunk& dst = keep ? c : scratch;
  return s.Object([&](const std::string& key) {
    if (key == "finish_reason") return s.StringOrNull(dst.finish_reason);
    if (key == "delta") {
      // Cleared before the value is known, so a repeated delta that is null also wipes the texts
      // of the earlier one.
      dst.content.clear();
      dst.reasoning_content.clear();
      dst.reasoning.clear();
      dst.tool_calls.clear();
      return s.Object([&](const std::string& k) {
        if (k == "content") return s.StringOrNull(dst.content, true);
        if (k == "reasoning_content") return s.StringOrNull(dst.reasoning_content, true);
        if (k == "reasoning") return s.StringOrNull(dst.reasoning, true);
        if (k == "tool_calls") return ScanToolCalls(s, dst.tool_calls);
        return s.SkipValue(2);
      });
    }
    return s.SkipValue(1);
  });
}

// Reads a string member of a stream chunk: absent or null is empty; another kind spoils the chunk.
bool ChunkString(const Json& obj, const char* key, std::string& out) {
  auto it = obj.find(key);
  // Leaves out untouched, so it must come in empty, as the fresh chunk and fragments in
  // ChunkFromJson do.
  if (it == obj.end() || it->is_null()) return true;
  if (!it->is_string()) return false;
  out = it->get_ref<const std::string&>();
  return true;
}

}  // namespace

std::optional<StreamChunk> ChunkFromJson(const Json& j) {
  if (!j.is_object()) return std::nullopt;
  StreamChunk c;
  if (auto u = j.find("usage"); u != j.end() && !u->is_null()) {
    auto usage = UsageFromJson(*u);
    if (!usage) return std::nullopt;
    c.usage = std::move(*usage);
  }
  auto choices = j.find("choices");
  // A chunk without choices is still a result, since it may carry the usage alone.
  if (choices == j.end() || choices->is_null()) return c;
  if (!choices->is_array()) return std::nullopt;
  if (choices->empty()) return c;
  const Json& choice = (*choices)[0];
  // A null first choice counts as present but empty. ScanChunk agrees: it sets has_choice before
  // reading the choice, and Object accepts null.
  if (choice.is_null()) {
    c.has_choice = true;
    return c;
  }
  if (!choice.is_object()) return std::nullopt;
  c.has_choice = true;
  if (!ChunkString(choice, "finish_reason", c.finish_reason)) return std::nullopt;
  auto delta = choice.find("delta");
  if (delta == choice.end() || delta->is_null()) return c;
  if (!delta->is_object()) return std::nullopt;
  if (!ChunkString(*delta, "content", c.content) || !ChunkString(*delta, "reasoning_content", c.reasoning_content) ||
      !ChunkString(*delta, "reasoning", c.reasoning)) {
    return std::nullopt;
  }
  auto calls = delta->find("tool_calls");
  if (calls != delta->end() && !calls->is_null()) {
    if (!calls->is_array()) return std::nullopt;
    for (const Json& f : *calls) {
      if (f.is_null()) {
        c.tool_calls.emplace_back();
        continue;
      }
      if (!f.is_object()) return std::nullopt;
      ToolFragment frag;
      if (auto idx = f.find("index"); idx != f.end() && !idx->is_null()) {
        if (!idx->is_number_integer()) return std::nullopt;
        frag.index = idx->get<int64_t>();
      }
      if (!ChunkString(f, "id", frag.id)) return std::nullopt;
      if (auto fn = f.find("function"); fn != f.end() && !fn->is_null()) {
        if (!fn->is_object()) return std::nullopt;
        if (!ChunkString(*fn, "name", frag.name) || !ChunkString(*fn, "arguments", frag.arguments)) {
          return std::nullopt;
        }
      }
      c.tool_calls.push_back(std::move(frag));
    }
  }
  return c;
}

std::optional<StreamChunk> ScanChunk(std::string_view payload) {
  Scanner s(payload);
  StreamChunk c;
  // Object would accept a bare null as well, so the opening brace is required here first.
  if (!s.Peek('{')) return std::nullopt;
  bool ok = s.Object([&](const std::string& key) {
    if (key == "error") return false;  // the general reader reports it
    if (key == "usage") return ScanUsage(s, c.usage);
    if (key == "choices") {
      // A second choices list starts from nothing: without these resets, content from the first
      // list would survive beside reasoning from the second. has_choice is set again only if the
      // new list has an element.
      c.has_choice = false;
      c.finish_reason.clear();
      c.content.clear();
      c.reasoning_content.clear();
      c.reasoning.clear();
      c.tool_calls.clear();
      return s.Array([&](size_t i) {
        if (i == 0) c.has_choice = true;
        return ScanChoice(s, c, i == 0);
      });
    }
    return s.SkipValue(1);
  });
  // Text after the closing brace, other than whitespace, spoils the payload.
  if (!ok || !s.AtEnd()) return std::nullopt;
  return c;
}

}  // namespace vyx::llm
