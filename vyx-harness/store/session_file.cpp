#include "vyx-harness/store/session_file.h"

#include <charconv>

#include <fmt/format.h>

#include "base/crypto.h"
#include "base/json.h"

namespace vyx::store {

using base::Json;

namespace {

constexpr char kSequenceKey[] = "sequence";
// How EncodeSession's file begins when it carries a sequence: the sequence's digits follow.
constexpr std::string_view kSequenceHead = "{\n \"version\": 1,\n \"sequence\": ";

// The file's layout (compact JSON but one line a member, one space a level) written straight from
// the messages: a tree of the history would hold every text of it once more.
class FileWriter {
 public:
  explicit FileWriter(std::string& out) : out_(out) {}
  // A writer that goes on inside `depth` brackets that already hold something.
  FileWriter(std::string& out, size_t depth) : out_(out), empty_(depth, false) {}

  // An object or array, as the value of the member just named or at the top.
  void Open(char bracket) {
    out_ += bracket;
    empty_.push_back(true);
  }
  void Close(char bracket) {
    bool empty = empty_.back();
    empty_.pop_back();
    if (!empty) Newline();
    out_ += bracket;
  }
  // The next member's key; its value follows.
  void Key(std::string_view key) {
    Element();
    base::AppendJsonQuote(out_, key);
    out_ += ": ";
  }
  void Text(std::string_view key, std::string_view value) {
    Key(key);
    base::AppendJsonQuote(out_, value);
  }
  // The next element of an array; its value follows.
  void Element() {
    if (!empty_.back()) out_ += ',';
    empty_.back() = false;
    Newline();
  }
 private:
  void Newline() {
    out_ += '\n';
    out_.append(empty_.size(), ' ');
  }

  std::string& out_;
  std::vector<bool> empty_;  // per open bracket: nothing in it yet
};

void WriteRecord(FileWriter& w, const llm::Message& m) {
  w.Open('{');
  w.Text("role", m.role);
  if (!m.content.empty()) w.Text("content", m.content);
  if (!m.content_parts.empty()) {
    w.Key("content_parts");
    w.Open('[');
    for (const llm::Part& p : m.content_parts) {
      w.Element();
      w.Open('{');
      w.Text("type", p.type);
      if (!p.text.empty()) w.Text("text", p.text);
      if (p.image_url) {
        w.Key("image_url");
        w.Open('{');
        w.Text("url", p.image_url->url);
        w.Close('}');
      }
      w.Close('}');
    }
    w.Close(']');
  }
  if (!m.reasoning.empty()) w.Text("reasoning", m.reasoning);
  if (!m.tool_calls.empty()) {
    w.Key("tool_calls");
    w.Open('[');
    for (const llm::ToolCall& c : m.tool_calls) {
      w.Element();
      w.Open('{');
      w.Text("id", c.id);
      w.Text("type", c.type);
      w.Key("function");
      w.Open('{');
      w.Text("name", c.function.name);
      w.Text("arguments", c.function.arguments);
      w.Close('}');
      w.Close('}');
    }
    w.Close(']');
  }
  if (!m.tool_call_id.empty()) w.Text("tool_call_id", m.tool_call_id);
  if (!m.name.empty()) w.Text("name", m.name);
  w.Close('}');
}

// Reads obj[key] as text when present and not null.
base::Status ReadText(const Json& obj, const char* key, std::string* out) {
  auto it = obj.find(key);
  if (it == obj.end() || it->is_null()) return base::Ok();
  if (!it->is_string()) return base::Errf("{}: expected a string, got {}", key, it->type_name());
  *out = it->get<std::string>();
  return base::Ok();
}

// The list at obj[key] (absent and null give an empty one).
base::Result<const Json*> ReadList(const Json& obj, const char* key) {
  static const Json kEmpty = Json::array();
  auto it = obj.find(key);
  if (it == obj.end() || it->is_null()) return &kEmpty;
  if (!it->is_array()) return base::Errf("{}: expected a list, got {}", key, it->type_name());
  return &*it;
}

base::Result<llm::Message> ReadRecord(const Json& j) {
  if (j.is_null()) return llm::Message{};
  if (!j.is_object()) return base::Errf("messages: expected an object, got {}", j.type_name());
  llm::Message m;
  VYX_RETURN_IF_ERROR(ReadText(j, "role", &m.role));
  VYX_RETURN_IF_ERROR(ReadText(j, "content", &m.content));
  VYX_ASSIGN_OR_RETURN(const Json* parts, ReadList(j, "content_parts"));
  for (const Json& p : *parts) {
    VYX_ASSIGN_OR_RETURN(llm::Part part, llm::PartFromJson(p));
    m.content_parts.push_back(std::move(part));
  }
  VYX_RETURN_IF_ERROR(ReadText(j, "reasoning", &m.reasoning));
  VYX_ASSIGN_OR_RETURN(const Json* calls, ReadList(j, "tool_calls"));
  for (const Json& c : *calls) {
    VYX_ASSIGN_OR_RETURN(llm::ToolCall call, llm::ToolCallFromJson(c));
    m.tool_calls.push_back(std::move(call));
  }
  VYX_RETURN_IF_ERROR(ReadText(j, "tool_call_id", &m.tool_call_id));
  VYX_RETURN_IF_ERROR(ReadText(j, "name", &m.name));
  return m;
}

base::Result<LoadedSession> Decode(const Json& j) {
  LoadedSession s;
  if (j.is_null()) return s;
  if (!j.is_object()) return base::Errf("session: expected an object, got {}", j.type_name());
  if (auto it = j.find("version"); it != j.end() && !it->is_null() && !it->is_number_integer()) {
    return base::Errf("version: expected an integer, got {}", it->type_name());
  }
  std::string system;
  std::string cache_key;
  uint64_t sequence = 0;
  if (auto it = j.find(kSequenceKey); it != j.end() && it->is_number_unsigned()) sequence = it->get<uint64_t>();
  VYX_RETURN_IF_ERROR(ReadText(j, "system", &system));
  VYX_RETURN_IF_ERROR(ReadText(j, "cache_key", &cache_key));
  VYX_ASSIGN_OR_RETURN(const Json* records, ReadList(j, "messages"));
  if (records->empty()) return s;  // nothing to resume, whatever else the file holds
  for (const Json& r : *records) {
    VYX_ASSIGN_OR_RETURN(llm::Message m, ReadRecord(r));
    s.messages.push_back(std::move(m));
  }
  s.system = std::move(system);
  s.cache_key = std::move(cache_key);
  s.sequence = sequence;
  return s;
}

}  // namespace

std::string EncodeSession(const std::vector<llm::Message>& messages, std::string_view cache_key, uint64_t sequence) {
  const std::string* system = nullptr;
  size_t size = cache_key.size() + 64;
  for (const llm::Message& m : messages) {
    if (m.role == "system") system = &m.content;  // the last one wins, also when empty
    size += llm::WrittenSizeHint(m);
  }
  std::string out;
  out.reserve(size);
  FileWriter w(out);
  w.Open('{');
  w.Key("version");
  out += '1';
  if (sequence != 0) {
    w.Key(kSequenceKey);
    out += std::to_string(sequence);
  }
  if (system != nullptr && !system->empty()) w.Text("system", *system);
  if (!cache_key.empty()) w.Text("cache_key", cache_key);
  w.Key("messages");
  w.Open('[');
  for (const llm::Message& m : messages) {
    if (m.role == "system") continue;
    w.Element();
    WriteRecord(w, m);
  }
  w.Close(']');
  w.Close('}');
  return out;
}

std::string MessagesDigest(const std::vector<llm::Message>& messages, size_t count) {
  size_t size = 64;
  for (const llm::Message& m : messages) size += llm::WrittenSizeHint(m);
  std::string out;
  out.reserve(size);
  FileWriter w(out);
  w.Open('[');
  for (const llm::Message& m : messages) {
    if (count == 0) break;
    if (m.role == "system") continue;
    w.Element();
    WriteRecord(w, m);
    --count;
  }
  w.Close(']');
  return base::Sha256Hex(out);
}

std::string EncodeAddedRecords(std::span<const llm::Message> added) {
  size_t size = kSessionFileEnd.size();
  for (const llm::Message& m : added) size += llm::WrittenSizeHint(m) + 8;
  std::string out;
  out.reserve(size);
  FileWriter w(out, 2);  // in the file's object and its list of messages
  for (const llm::Message& m : added) {
    w.Element();
    WriteRecord(w, m);
  }
  w.Close(']');
  w.Close('}');
  return out;
}

uint64_t SequenceInHead(std::string_view head) {
  if (!head.starts_with(kSequenceHead)) return 0;
  head.remove_prefix(kSequenceHead.size());
  uint64_t n = 0;
  auto [end, ec] = std::from_chars(head.data(), head.data() + head.size(), n);
  // The member ends there: cut short, the number could be longer.
  if (ec != std::errc() || end == head.data() + head.size() || *end != ',') return 0;
  return n;
}

base::Result<LoadedSession> DecodeSession(std::string_view text, std::string_view path) {
  auto parsed = base::ParseJson(text);
  if (!parsed) return base::Err(base::Wrap(parsed.error(), "解析会话 {}", path));
  auto session = Decode(*parsed);
  if (!session) return base::Err(base::Wrap(session.error(), "解析会话 {}", path));
  return session;
}

}  // namespace vyx::store
