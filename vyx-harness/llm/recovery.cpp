#include "vyx-harness/llm/recovery.h"

#include <algorithm>
#include <atomic>
#include <set>

#include <fmt/format.h>
#include <re2/re2.h>

#include "base/json.h"
#include "base/text.h"
#include "base/utf8.h"

namespace vyx::llm {
namespace {

using base::Json;

constexpr std::string_view kBars = "｜｜DSML｜｜";
constexpr std::string_view kDsmlOpen = "<｜｜DSML｜｜";
constexpr std::string_view kDsmlClose = "</｜｜DSML｜｜";
constexpr std::string_view kDsmlBlock = "<｜｜DSML｜｜tool_calls>";

std::atomic<int64_t> call_counter{0};

// The patterns, compiled once and shared read-only. Each closing alternative is captured so that a
// match that ran to the end of the text (an empty closer) can be told apart.
struct Patterns {
  RE2 block{R"((?s)<｜｜DSML｜｜tool_calls>\s*(.*?)(</(?:｜｜DSML｜｜)?tool\w*\s*>?|$))"};
  RE2 single{R"((?s)<｜｜DSML｜｜tool_call>\s*(.*?)(</(?:｜｜DSML｜｜)?tool\w*\s*>?|$))"};
  RE2 invoke{R"re((?s)<｜｜DSML｜｜invoke\s+name\s*=\s*"([^"]+)"[^>]*>(.*?)(</｜｜DSML｜｜inv\w*\s*>?|$))re"};
  RE2 parameter{R"((?s)<｜｜DSML｜｜parameter\b([^>]*)>(.*?)(?:</｜｜DSML｜｜parameter>|$))"};
  RE2 attribute{R"re(([A-Za-z_][A-Za-z0-9_-]*)\s*=\s*"([^"]*)")re"};
  RE2 bars{R"([｜|]\s*[｜|]\s*DSML\s*[｜|]\s*[｜|])"};
  RE2 self_closing{R"((?s)<tool_call\b(.*?)/\s*>)"};
  RE2 attr_tag{R"((?s)<tool_call\b([^>]*)>)"};
  RE2 tag_block{R"((?s)<tool_call\s*>(.*?)</tool_call>)"};
  RE2 opening{R"(<tool_call\s*>)"};
  RE2 closer{
      R"(\s*</(?:(?:[｜|]\s*[｜|]\s*DSML\s*[｜|]\s*[｜|])?tool\w*|[｜|]\s*[｜|]\s*DSML\s*[｜|]\s*[｜|]\w+)\s*>?)"};
  RE2 name_attr{R"re(name\s*[:=]\s*["']?([A-Za-z0-9_.-]+))re"};
  RE2 args_attr{R"(arguments\s*[:=]\s*)"};
};

const Patterns& P() {
  static const Patterns* patterns = new Patterns();
  return *patterns;
}

// Whether markup that matched up to `end` may still grow with more text: it reached the end of
// the text without a final ">" (a closer such as "</tool" can go on into "</tool_call>").
bool MayGrow(std::string_view text, size_t end) { return end == text.size() && !text.ends_with('>'); }

struct Match {
  size_t begin = 0;
  size_t end = 0;
  std::string_view whole;
  std::vector<std::string_view> groups;  // groups[0] is group 1; empty when it did not take part
};

size_t RuneWidth(std::string_view text, size_t pos) {
  if (pos >= text.size()) return 1;
  int n = base::utf8::DecodeRune(text.substr(pos)).size;
  return n > 0 ? static_cast<size_t>(n) : 1;
}

// Every non-overlapping match, leftmost first; an empty match right after a previous match is
// skipped, as in the usual find-all rule.
std::vector<Match> FindAll(const RE2& re, std::string_view text) {
  std::vector<Match> out;
  const int n = re.NumberOfCapturingGroups();
  std::vector<re2::StringPiece> sub(static_cast<size_t>(n) + 1);
  size_t pos = 0;
  bool have_prev = false;
  size_t prev_end = 0;
  const re2::StringPiece piece(text.data(), text.size());
  while (pos <= text.size()) {
    if (!re.Match(piece, pos, text.size(), RE2::UNANCHORED, sub.data(), n + 1)) break;
    size_t b = static_cast<size_t>(sub[0].data() - text.data());
    size_t e = b + sub[0].size();
    if (e == b && have_prev && b == prev_end) {
      if (b >= text.size()) break;
      pos = b + RuneWidth(text, b);
      continue;
    }
    Match m;
    m.begin = b;
    m.end = e;
    m.whole = text.substr(b, e - b);
    for (int i = 1; i <= n; ++i) {
      const auto& g = sub[static_cast<size_t>(i)];
      m.groups.emplace_back(g.data() == nullptr ? std::string_view() : std::string_view(g.data(), g.size()));
    }
    out.push_back(std::move(m));
    have_prev = true;
    prev_end = e;
    if (e > b) {
      pos = e;
    } else {
      if (b >= text.size()) break;
      pos = b + RuneWidth(text, b);
    }
  }
  return out;
}

std::optional<Match> FindFirst(const RE2& re, std::string_view text) {
  const int n = re.NumberOfCapturingGroups();
  std::vector<re2::StringPiece> sub(static_cast<size_t>(n) + 1);
  if (!re.Match(re2::StringPiece(text.data(), text.size()), 0, text.size(), RE2::UNANCHORED, sub.data(),
                n + 1)) {
    return std::nullopt;
  }
  Match m;
  m.begin = static_cast<size_t>(sub[0].data() - text.data());
  m.end = m.begin + sub[0].size();
  m.whole = text.substr(m.begin, m.end - m.begin);
  for (int i = 1; i <= n; ++i) {
    const auto& g = sub[static_cast<size_t>(i)];
    m.groups.emplace_back(g.data() == nullptr ? std::string_view() : std::string_view(g.data(), g.size()));
  }
  return m;
}

// Removes the markup found in `text`: each span is a piece of `searched`, a copy of `text` (or
// `text` itself) that the patterns ran over. Where spans overlap, the one that starts first goes
// (the shortest of those that start together), and spans that began inside it are gone with it.
// One pass, so that many calls cost linear time.
void RemoveSpans(std::string& text, std::string_view searched, const std::vector<std::string_view>& spans) {
  std::vector<std::pair<size_t, size_t>> cuts;  // position, length
  for (std::string_view span : spans) {
    if (!span.empty()) cuts.emplace_back(static_cast<size_t>(span.data() - searched.data()), span.size());
  }
  if (cuts.empty()) return;
  std::sort(cuts.begin(), cuts.end());
  std::string out;
  out.reserve(text.size());
  size_t copied = 0;
  for (auto [at, length] : cuts) {
    if (at < copied) continue;
    out.append(text, copied, at - copied);
    copied = at + length;
  }
  out.append(text, copied);
  text = std::move(out);
}

bool EqualFoldAscii(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    char x = a[i], y = b[i];
    if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
    if (y >= 'A' && y <= 'Z') y = static_cast<char>(y - 'A' + 'a');
    if (x != y) return false;
  }
  return true;
}

// Numbers of generic values are double-precision values, so 1.0 writes as 1 and very large
// integers round, the same as every other reader of these arguments.
void NumbersToDouble(Json& j) {
  if (j.is_number_integer()) {
    j = static_cast<double>(j.is_number_unsigned() ? static_cast<double>(j.get<uint64_t>())
                                                   : static_cast<double>(j.get<int64_t>()));
  } else if (j.is_structured()) {
    for (auto& v : j) NumbersToDouble(v);
  }
}

std::optional<Json> ParseGeneric(std::string_view text) {
  auto j = base::ParseJson(text);
  if (!j) return std::nullopt;
  NumbersToDouble(*j);
  return std::move(*j);
}

std::string Compact(const Json& j) { return base::WriteJson(j); }

std::string TrimLeftBlanks(std::string_view s) {
  size_t i = 0;
  while (i < s.size() && (s[i] == ' ' || s[i] == '\t' || s[i] == '\r' || s[i] == '\n')) ++i;
  return std::string(s.substr(i));
}

std::string TrimChars(std::string_view s, std::string_view chars) {
  size_t b = s.find_first_not_of(chars);
  if (b == std::string_view::npos) return "";
  size_t e = s.find_last_not_of(chars);
  return std::string(s.substr(b, e - b + 1));
}

std::string CallKey(const FunctionCall& f) { return f.name + '\0' + base::TrimSpace(f.arguments); }

}  // namespace

// ---- BalancedJSONObject ----

std::string BalancedJSONObject(std::string_view text) {
  size_t start = text.find('{');
  if (start == std::string_view::npos) return "";
  int depth = 0;
  bool in_string = false;
  bool escaped = false;
  for (size_t i = start; i < text.size(); ++i) {
    char c = text[i];
    if (in_string) {
      if (escaped) {
        escaped = false;
      } else if (c == '\\') {
        escaped = true;
      } else if (c == '"') {
        in_string = false;
      }
      continue;
    }
    if (c == '"') {
      in_string = true;
    } else if (c == '{') {
      ++depth;
    } else if (c == '}') {
      if (--depth == 0) return std::string(text.substr(start, i - start + 1));
    }
  }
  return "";
}

// ---- DSML ----

std::map<std::string, std::string> DSMLAttrs(std::string_view text) {
  std::map<std::string, std::string> attrs;
  for (const Match& m : FindAll(P().attribute, text)) attrs[std::string(m.groups[0])] = std::string(m.groups[1]);
  return attrs;
}

std::optional<std::string> DSMLParams(std::string_view text) {
  Json obj = Json::object();
  for (const Match& m : FindAll(P().parameter, text)) {
    auto attrs = DSMLAttrs(m.groups[0]);
    auto name = attrs.find("name");
    if (name == attrs.end() || name->second.empty()) return std::nullopt;
    auto str = attrs.find("string");
    bool is_string = str != attrs.end() && EqualFoldAscii(str->second, "true");
    std::string_view value = m.groups[1];
    std::string trimmed = base::TrimSpace(value);
    if (trimmed.empty() && is_string) {
      obj[name->second] = "";
    } else if (is_string) {
      obj[name->second] = std::string(value);
    } else if (auto parsed = ParseGeneric(trimmed)) {
      obj[name->second] = std::move(*parsed);
    } else {
      obj[name->second] = std::string(value);
    }
  }
  return Compact(obj);
}

std::optional<FunctionCall> DSMLSingleCall(std::string_view body) {
  std::string trimmed = TrimLeftBlanks(body);
  std::string candidate(body);
  if (!trimmed.empty() && trimmed[0] == '{') {
    std::string obj = BalancedJSONObject(trimmed);
    if (!obj.empty()) candidate = std::move(obj);
  }
  if (auto j = ParseGeneric(candidate); j && j->is_object()) {
    auto name = j->find("name");
    if (name == j->end() || !name->is_string() || name->get<std::string>().empty()) return std::nullopt;
    FunctionCall call;
    call.name = name->get<std::string>();
    auto args = j->find("arguments");
    if (args != j->end() && args->is_object()) {
      call.arguments = Compact(*args);
    } else {
      Json rest = *j;
      rest.erase("name");
      call.arguments = Compact(rest);
    }
    return call;
  }
  auto params = DSMLParams(candidate);
  if (!params) return std::nullopt;
  auto j = ParseGeneric(*params);
  if (!j || !j->is_object()) return std::nullopt;
  auto name = j->find("name");
  if (name == j->end() || !name->is_string() || name->get<std::string>().empty()) return std::nullopt;
  FunctionCall call;
  call.name = name->get<std::string>();
  Json args = Json::object();
  auto a = j->find("arguments");
  if (a != j->end()) {
    if (a->is_object()) {
      args = *a;
    } else if (a->is_string()) {
      if (auto parsed = ParseGeneric(a->get<std::string>())) {
        args = std::move(*parsed);
      } else {
        args = *a;
      }
    }
  }
  call.arguments = Compact(args);
  return call;
}

Extracted ExtractDSMLCalls(std::string_view text) {
  std::string working(text);
  RE2::GlobalReplace(&working, P().bars, std::string(kBars));
  Extracted out;

  // Single calls.
  {
    const std::string searched = working;
    std::vector<std::string_view> found;
    for (const Match& m : FindAll(P().single, searched)) {
      if (auto call = DSMLSingleCall(m.groups[0])) {
        out.calls.push_back({std::move(*call), m.groups[1].empty()});
        found.push_back(m.whole);
        out.open_end = out.open_end || MayGrow(searched, m.end);
      }
    }
    RemoveSpans(working, searched, found);
  }
  // The invokes of a text that give calls, where they stand, and whether each may still grow. An
  // invoke that runs to the end of a text that may have been cut there is unclosed.
  struct Invoke {
    TextCall call;
    std::string_view whole;
    bool grows;
  };
  auto invokes = [](std::string_view searched, bool may_be_cut) {
    std::vector<Invoke> found;
    for (const Match& m : FindAll(P().invoke, searched)) {
      auto params = DSMLParams(m.groups[1]);
      if (!params) continue;
      bool unclosed = may_be_cut && m.groups[2].empty() && m.end == searched.size();
      found.push_back({{FunctionCall{std::string(m.groups[0]), std::move(*params)}, unclosed},
                       m.whole,
                       MayGrow(searched, m.end)});
    }
    return found;
  };
  // Blocks, with the calls of their invokes (which leave the text with their block). A block
  // begins at the last opener before its first call (before its end when it gives none): an
  // opener that the answer mentions earlier stays text, and so do the words after it, while one
  // that a call carries in a value is part of that call. A closed block is removed whether or not
  // it gives calls; one that runs to the end of the text only when it gives one: an opener
  // followed by no call is a mention, and the rest of the answer stays.
  std::vector<TextCall> block_calls;
  {
    const std::string searched = working;
    std::vector<std::string_view> found;
    for (const Match& m : FindAll(P().block, searched)) {
      std::string_view body = m.groups[0];
      bool unclosed = m.groups[1].empty();
      std::vector<Invoke> calls = invokes(body, unclosed);
      if (unclosed && calls.empty()) continue;
      const char* first = calls.empty() ? body.data() + body.size() : calls.front().whole.data();
      size_t begin =
          m.begin + std::string_view(m.whole.data(), first - m.whole.data()).rfind(kDsmlBlock);
      for (Invoke& c : calls) block_calls.push_back(std::move(c.call));
      found.push_back(std::string_view(searched).substr(begin, m.end - begin));
      out.open_end = out.open_end || unclosed || MayGrow(searched, m.end);
    }
    RemoveSpans(working, searched, found);
  }
  // Invokes outside blocks.
  {
    const std::string searched = working;
    std::vector<std::string_view> found;
    for (Invoke& c : invokes(searched, true)) {
      out.calls.push_back(std::move(c.call));
      found.push_back(c.whole);
      out.open_end = out.open_end || c.grows;
    }
    RemoveSpans(working, searched, found);
  }
  out.calls.insert(out.calls.end(), block_calls.begin(), block_calls.end());
  for (const TextCall& c : out.calls) out.open_end = out.open_end || c.unclosed;
  out.text = std::move(working);
  return out;
}

// ---- <tool_call> ----

std::optional<FunctionCall> BodyJSONCall(std::string_view text) {
  std::string obj = BalancedJSONObject(text);
  if (obj.empty()) return std::nullopt;
  auto members = base::RawJsonMembers(obj);
  if (!members) return std::nullopt;
  std::string name;
  std::optional<std::string_view> args;
  for (const base::RawMember& m : *members) {
    if (EqualFoldAscii(m.key, "name")) {
      auto v = base::ParseJson(m.raw);
      if (v && v->is_null()) continue;
      if (!v || !v->is_string()) return std::nullopt;
      name = v->get<std::string>();
    } else if (EqualFoldAscii(m.key, "arguments")) {
      args = m.raw;
    }
  }
  if (name.empty()) return std::nullopt;
  FunctionCall call;
  call.name = name;
  if (args && !base::TrimSpace(*args).empty()) {
    call.arguments = std::string(*args);
    return call;
  }
  std::map<std::string, std::string_view> rest;  // sorted keys; a later duplicate wins
  for (const base::RawMember& m : *members) rest[m.key] = m.raw;
  rest.erase("name");
  std::string out = "{";
  bool first = true;
  for (const auto& [key, raw] : rest) {
    if (!first) out += ',';
    first = false;
    out += base::JsonQuote(key);
    out += ':';
    out += base::CompactJson(raw);
  }
  out += '}';
  call.arguments = std::move(out);
  return call;
}

std::optional<FunctionCall> AttrToolCall(std::string_view attributes) {
  auto name = FindFirst(P().name_attr, attributes);
  if (!name) return std::nullopt;
  FunctionCall call;
  call.name = std::string(name->groups[0]);
  call.arguments = "{}";
  if (auto args = FindFirst(P().args_attr, attributes)) {
    std::string rest = base::TrimSpace(attributes.substr(args->end));
    if (!rest.empty() && rest[0] == '=') rest.erase(0, 1);
    rest = TrimChars(rest, "\"' ");
    std::string obj = BalancedJSONObject(rest);
    if (!obj.empty()) call.arguments = std::move(obj);
  }
  return call;
}

Extracted ExtractToolCalls(std::string_view text) {
  Extracted out;
  std::set<std::string_view> spans;  // the texts of markup that gave calls
  std::vector<std::string_view> found;  // the same, where they stand in the text

  // The first closer at or after a position; the last one found serves later positions up to its
  // start, so that many calls search the text once.
  std::optional<Match> closer;
  size_t closer_from = 0;
  bool searched = false;
  auto first_closer = [&](size_t from) -> const std::optional<Match>& {
    if (!searched || from < closer_from || (closer && from > closer_from + closer->begin)) {
      closer = FindFirst(P().closer, text.substr(from));
      closer_from = from;
      searched = true;
    }
    return closer;
  };
  for (const Match& m : FindAll(P().opening, text)) {
    size_t brace = text.find('{', m.end);
    if (brace == std::string_view::npos) continue;
    std::string obj = BalancedJSONObject(text.substr(brace));
    if (obj.empty()) continue;
    auto call = BodyJSONCall(obj);
    if (!call) continue;
    size_t span_end = brace + obj.size();
    bool closed = false;
    if (const auto& close = first_closer(span_end)) {
      span_end = closer_from + close->end;
      closed = true;
    }
    out.calls.push_back({std::move(*call), !closed});
    out.open_end = out.open_end || MayGrow(text, span_end);
    std::string_view span = text.substr(m.begin, span_end - m.begin);
    spans.insert(span);
    found.push_back(span);
  }
  // Markup whose text already gave a call is removed too, wherever it stands.
  for (const Match& m : FindAll(P().tag_block, text)) {
    if (spans.count(m.whole)) {
      found.push_back(m.whole);
      continue;
    }
    if (auto call = BodyJSONCall(base::TrimSpace(m.groups[0]))) {
      out.calls.push_back({std::move(*call), false});
      spans.insert(m.whole);
      found.push_back(m.whole);
    }
  }
  for (const RE2* re : {&P().self_closing, &P().attr_tag}) {
    for (const Match& m : FindAll(*re, text)) {
      std::string_view whole = m.whole;
      if (spans.count(whole)) {
        found.push_back(whole);
        continue;
      }
      if (base::HasSuffix(base::TrimSpace(whole), "</tool_call>")) continue;
      if (auto call = AttrToolCall(m.groups[0])) {
        out.calls.push_back({std::move(*call), false});
        spans.insert(whole);
        found.push_back(whole);
      }
    }
  }
  std::string cleaned(text);
  RemoveSpans(cleaned, text, found);
  for (const TextCall& c : out.calls) out.open_end = out.open_end || c.unclosed;
  out.text = std::move(cleaned);
  return out;
}

// ---- whole messages ----

bool FallbackContentToolCalls(Message& message) {
  std::vector<TextCall> found;
  for (std::string* field : {&message.content, &message.reasoning}) {
    if (field->find("DSML") != std::string::npos) {
      Extracted e = ExtractDSMLCalls(*field);
      found.insert(found.end(), e.calls.begin(), e.calls.end());
      *field = base::TrimSpace(e.text);
    }
    if (field->find("<tool_call") != std::string::npos) {
      Extracted e = ExtractToolCalls(*field);
      found.insert(found.end(), e.calls.begin(), e.calls.end());
      *field = base::TrimSpace(e.text);
    }
  }
  // A reply cut at the length limit inside markup: that call was never finished.
  if (message.finish_reason == "length") {
    std::erase_if(found, [](const TextCall& c) { return c.unclosed; });
  }
  if (found.empty()) return false;

  std::set<std::string> seen;
  for (const ToolCall& c : message.tool_calls) seen.insert(CallKey(c.function));
  std::vector<FunctionCall> keep;
  std::set<std::string> found_keys;
  for (TextCall& c : found) {
    std::string key = CallKey(c.function);
    if (!found_keys.insert(key).second) continue;
    if (seen.count(key)) continue;
    keep.push_back(std::move(c.function));
  }
  if (keep.empty()) return false;
  for (FunctionCall& f : keep) {
    ToolCall call;
    call.id = fmt::format("call_fallback_{}", ++call_counter);
    call.type = "function";
    call.function = std::move(f);
    message.tool_calls.push_back(std::move(call));
  }
  return true;
}

// ---- display ----

std::string HoldUnclosedTag(std::string_view text) {
  size_t cut = text.size();
  for (std::string_view marker : {kDsmlOpen, std::string_view("<tool_call"), kDsmlClose}) {
    size_t at = text.rfind(marker);
    if (at != std::string_view::npos && at < cut) cut = at;
  }
  // A block opener left in cleaned text begins an open block that gave no call yet: everything
  // after it belongs to the block and may still become one.
  cut = std::min(cut, text.find(kDsmlBlock));
  size_t dsml = text.rfind("DSML");
  if (dsml != std::string_view::npos && dsml > 0) {
    size_t lt = text.rfind('<', dsml - 1);
    if (lt != std::string_view::npos && dsml - lt < 16 && lt < cut) cut = lt;
  }
  if (cut < text.size()) return std::string(text.substr(0, cut));
  static constexpr std::string_view kMarkers[] = {"<tool_call", "</tool_call", kDsmlOpen, kDsmlClose,
                                                  "<||",        "<｜",          "</｜",     "</|"};
  size_t longest = 0;
  for (std::string_view m : kMarkers) longest = std::max(longest, m.size());
  for (size_t k = std::min(text.size(), longest); k >= 1; --k) {
    std::string_view tail = text.substr(text.size() - k);
    for (std::string_view m : kMarkers) {
      if (m.size() >= k && m.substr(0, k) == tail) return std::string(text.substr(0, text.size() - k));
    }
  }
  return std::string(text);
}

namespace {

// A "<" this close before a later "DSML" makes HoldUnclosedTag hold the text from it (16 bytes,
// and 4 more for a "DSML" split across the settling point).
constexpr size_t kQuietBytes = 20;
// An open tail up to this long is cleaned at every delta; a longer one once it has grown by half.
constexpr size_t kAlwaysClean = 4096;

struct Cleaned {
  std::string text;
  bool open_end = false;  // removed markup ran to the end of the text
};

// The text with the markup that gives calls (and closed DSML blocks) removed.
Cleaned CleanMarkup(std::string_view text) {
  Cleaned out{std::string(text)};
  if (out.text.find("DSML") != std::string::npos) {
    Extracted e = ExtractDSMLCalls(out.text);
    out.text = std::move(e.text);
    out.open_end = e.open_end;
  }
  if (out.text.find("<tool_call") != std::string::npos) {
    Extracted e = ExtractToolCalls(out.text);
    out.text = std::move(e.text);
    out.open_end = out.open_end || e.open_end;
  }
  return out;
}

// Whether the "<" at text[at] can begin no markup, whatever follows the text: it is followed
// neither by a bar (a DSML marker once the bars are normalised) nor by what may become
// "tool_call".
bool DeadAngle(std::string_view text, size_t at) {
  std::string_view rest = text.substr(at + 1);
  if (rest.empty() || rest[0] == '|' || rest[0] == '\xEF') return false;
  constexpr std::string_view kToolCall = "tool_call";
  return !rest.starts_with(kToolCall) && !kToolCall.starts_with(rest);
}

// A byte that may belong to a run of bars, white space and "DSML" that the normalisation of bars
// rewrites.
bool BarRunByte(char c) {
  return std::string_view("|\xEF\xBD\x9C \t\n\f\r\vDSML").find(c) != std::string_view::npos;
}

}  // namespace

std::string VisibleText(std::string_view text) { return HoldUnclosedTag(CleanMarkup(text).text); }

void DisplayFilter::Restart() {
  settled_ = 0;
  settled_size_ = 0;
  settled_end_.clear();
  cleaned_tail_ = 0;
  checked_tail_ = 0;
  held_ = false;
}

// Whether HoldUnclosedTag held `held` back as a partial marker at the very end (which the next
// bytes may complete or undo), rather than from a complete marker or a "<" before "DSML".
bool PartialMarkerHeld(std::string_view held) {
  return !held.starts_with("<tool_call") && !held.starts_with(kDsmlOpen) && !held.starts_with(kDsmlClose) &&
         held.size() < kDsmlClose.size() && held.find("DSML") == std::string_view::npos;
}

// Whether the text from `from` on, added after held-back markup, may let the display go on: only
// the end of a tag (">") completes markup, and bars or "DSML" may start more; anything else keeps
// what was held.
bool MayRelease(std::string_view tail, size_t from) {
  std::string_view added = tail.substr(from);
  if (added.find_first_of(">|") != std::string_view::npos) return true;
  // A fullwidth bar or "DSML", either of which may have begun just before.
  std::string_view around = tail.substr(from - std::min<size_t>(from, 3));
  return around.find("\xEF\xBD\x9C") != std::string_view::npos || around.find("DSML") != std::string_view::npos;
}

std::string DisplayFilter::Delta(std::string_view full) {
  if (full.size() < settled_) Restart();  // not an extension: start over
  std::string_view tail = full.substr(settled_);
  if (cleaned_tail_ > 0 && tail.size() >= cleaned_tail_) {
    // A long open tail is cleaned again once it has grown by half; a short one that holds markup
    // back when the added text may release it. What is held meanwhile shows a little later.
    if (cleaned_tail_ > kAlwaysClean) {
      if (tail.size() < cleaned_tail_ + cleaned_tail_ / 2) return "";
    } else if (held_ && !MayRelease(tail, checked_tail_)) {
      checked_tail_ = tail.size();
      return "";
    }
  }
  // Without "<" and "DSML" (which may begin before the settling point) nothing is cleaned or held.
  bool plain = tail.find('<') == std::string_view::npos &&
               full.substr(settled_ - std::min<size_t>(settled_, 3)).find("DSML") == std::string_view::npos;
  Cleaned cleaned;
  std::string visible;
  if (!plain) {
    cleaned = CleanMarkup(tail);
    visible = HoldUnclosedTag(cleaned.text);
  }
  std::string_view clean_view = plain ? tail : std::string_view(cleaned.text);
  std::string_view view = plain ? tail : std::string_view(visible);
  // The settled text is all shown, so shown_ >= settled_size_.
  size_t view_size = settled_size_ + view.size();
  std::string piece;
  if (view_size > shown_) piece = std::string(view.substr(shown_ - settled_size_));
  shown_ = view_size;
  if (view.size() == clean_view.size() && Settle(tail, tail.size(), clean_view, cleaned.open_end)) return piece;
  held_ = view.size() < clean_view.size() && !PartialMarkerHeld(clean_view.substr(view.size()));
  // Held back: the complete markup before the last "<" may still settle, so that the open part
  // alone is cleaned from now on.
  size_t last = tail.rfind('<');
  if (last != std::string_view::npos && last > 0 && last >= tail.size() / 2) {
    Cleaned before = CleanMarkup(tail.substr(0, last));
    if (view.starts_with(before.text) && Settle(tail, last, before.text, before.open_end)) {
      tail = full.substr(settled_);
    }
  }
  cleaned_tail_ = tail.size();
  checked_tail_ = tail.size();
  return piece;
}

std::string DisplayFilter::Flush(std::string_view full) {
  if (full.size() < settled_) Restart();
  std::string rest = CleanMarkup(full.substr(settled_)).text;
  std::string piece;
  if (settled_size_ + rest.size() > shown_) piece = rest.substr(shown_ - settled_size_);
  shown_ = std::max(shown_, settled_size_ + rest.size());
  return piece;
}

// Cleaning and holding the whole text give the settled part's cleaned form followed by what the
// rest alone gives, as long as no markup is open in the settled part, none of its "<" can still
// begin markup, and HoldUnclosedTag finds nothing to hold in it: its cleaned form has only dead
// "<", ends in kQuietBytes without "<" (the "DSML" rule looks back 16 bytes) and on no partial
// marker (the caller checked that nothing was held), and no run of bars reaches its end. Complete
// markup in it is final from then on.
bool DisplayFilter::Settle(std::string_view tail, size_t end, std::string_view cleaned, bool open_end) {
  if (open_end) return false;
  for (size_t at = cleaned.find('<'); at != std::string_view::npos; at = cleaned.find('<', at + 1)) {
    if (!DeadAngle(cleaned, at)) return false;
  }
  std::string quiet = settled_end_;
  quiet += cleaned.substr(cleaned.size() - std::min(cleaned.size(), kQuietBytes));
  quiet.erase(0, quiet.size() - std::min(quiet.size(), kQuietBytes));
  if (quiet.find('<') != std::string::npos) return false;
  // The run reaching the end; where it goes on into the settled text, that part holds no bar.
  std::string_view part = tail.substr(0, end);
  size_t run = part.size();
  while (run > 0 && BarRunByte(part[run - 1])) --run;
  if (part.substr(run).find_first_of("|\xEF") != std::string_view::npos) return false;
  settled_ += end;
  settled_size_ += cleaned.size();
  settled_end_ = std::move(quiet);
  cleaned_tail_ = 0;
  checked_tail_ = 0;
  held_ = false;
  return true;
}

}  // namespace vyx::llm
